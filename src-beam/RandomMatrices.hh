// Matrices of uniform pseudo-random, uniform quasi-random and normal quasi-random numbers:
// one sample per row, one dimension per column.
#pragma once

#include <cstddef>
#include <string>

#include "MatrixNd.hh"

// rows x cols numbers in [0, 1) from a local mt19937 seeded by one draw of Quolvar::rng,
// filled column by column; each value takes 64 bits of the engine.
MatrixNd randu(size_t rows = 1, size_t cols = 1);

// Row i is point i of a fresh dim-dimensional quasi-random sequence: "halton",
// "reversehalton", "niederreiter" or "sobol" (case-sensitive). An unknown name is reported
// and replaced by "halton"; a dimension beyond what the sequence supports is refused with
// an error line and an empty matrix. Equal arguments give equal matrices.
MatrixNd qrand(size_t rows = 1, size_t dim = 1, const std::string &name = "halton");

// qrand with every column mapped through the standard normal tabulated on [-5, 5].
MatrixNd qrandn(size_t rows = 1, size_t dim = 1, const std::string &name = "halton");
