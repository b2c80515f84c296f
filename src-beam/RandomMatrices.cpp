/*
 * Produces matrices of random numbers with one sample per row. randu draws from a local Mersenne
 * Twister seeded once from the shared generator. qrand fills rows from a GSL quasi-random sequence
 * chosen by name. qrandn maps each column of a qrand matrix through a tabulated standard normal by
 * randPDF.
 */
#include "RandomMatrices.hh"

#include <cmath>
#include <cstdint>
#include <random>

#include <gsl/gsl_qrng.h>

#include "Profiles.hh"
#include "SizeCheck.hh"
#include "messages.hh"
#include "rng.hh"

namespace {
  constexpr double two_32 = 4294967296.0;                  // 2^32
  constexpr double two_64 = 18446744073709551616.0;        // 2^64
  constexpr double below_one = 0.99999999999999988898;     // largest double below 1

  const gsl_qrng_type *sequence_type(const std::string &name)
  {
    if (name == "halton")
      return gsl_qrng_halton;
    if (name == "reversehalton")
      return gsl_qrng_reversehalton;
    if (name == "niederreiter")
      return gsl_qrng_niederreiter_2;
    if (name == "sobol")
      return gsl_qrng_sobol;
    Quolvar::error(Quolvar::ErrorKind::Argument) << "'" << name
                     << "' distribution is unknown, using 'halton' instead. Alternative options are 'reversehalton', 'niederreiter', and 'sobol'.\n";
    return gsl_qrng_halton;
  }
}

MatrixNd randu(size_t rows, size_t cols)
{
  Quolvar::check_size("randu", "rows", rows, "cols", cols, sizeof(double));
  std::mt19937 engine(uint32_t(Quolvar::rng_get_value()));
  MatrixNd U(rows, cols);
  // Column-major fill: column j starts at draw 2*rows*j of the seeded engine.
  for (size_t j = 0; j < cols; ++j)
    for (size_t i = 0; i < rows; ++i) {
      const double a = double(engine());
      const double b = double(engine());
      // a + b*2^32 is an integer below 2^64, but a = b = 2^32 - 1 rounds to 2^64 in double, giving
      // u = 1, which the next line maps to below_one.
      const double u = (a + b * two_32) / two_64;
      U(i, j) = u < 1.0 ? u : below_one;
    }
  return U;
}

MatrixNd qrand(size_t rows, size_t dim, const std::string &name)
{
  Quolvar::check_size("qrand", "rows", rows, "dim", dim, sizeof(double));
  const gsl_qrng_type *type = sequence_type(name);
  // Returns before any sequence is created.
  if (dim == 0)
    return MatrixNd(rows, 0);
  // GSL does not refuse a dimension beyond its tables on its own.
  if (dim > type->max_dimension) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "qrand() the '" << type->name << "' sequence supports at most " << type->max_dimension
        << " dimensions, " << dim << " were asked for\n";
    return MatrixNd();
  }
  gsl_qrng *q = gsl_qrng_alloc(type, unsigned(dim));
  if (!q) {
    Quolvar::error(Quolvar::ErrorKind::Runtime) << "qrand() cannot create the '" << type->name << "' sequence\n";
    return MatrixNd();
  }
  MatrixNd M(rows, dim);
  for (size_t i = 0; i < rows; ++i)
    gsl_qrng_get(q, M.data() + i * dim);  // row-major: row i is contiguous
  gsl_qrng_free(q);
  return M;
}

MatrixNd qrandn(size_t rows, size_t dim, const std::string &name)
{
  Quolvar::check_size("qrandn", "rows", rows, "dim", dim, sizeof(double));
  // Spacing 0.01 on [-5, 5]: deviates never exceed 5 in magnitude.
  const MatrixNd T = gauss(1.0, 5.0, 1001);
  MatrixNd Q = qrand(rows, dim, name);
  // When qrand refuses the dimension, Q is empty, this loop does nothing, and the empty matrix is
  // returned.
  for (size_t c = 0; c < size_t(Q.cols()); ++c) {
    // Without shift, each quasi-random value maps straight through the inverse distribution.
    const VectorNd g = randPDF(T, Q, c, false);
    for (size_t i = 0; i < size_t(Q.rows()); ++i)
      Q(i, c) = g[i];
  }
  return Q;
}
