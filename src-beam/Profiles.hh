// Tabulated one-dimensional profiles and their inverse-cumulative sampling.
//
// A profile is an n x 2 table: column 0 holds evenly spaced abscissae from lo to hi (both
// ends exact), column 1 the density, normalised so that its integral in index units (unit
// spacing between rows; composite Simpson rule, the last interval of an even-sized table by
// the three-point one-interval rule) is 1. randPDF accumulates its cumulative distribution by
// the same rule, so a profile's cumulative distribution ends at 1 and every uniform number
// in [0, 1) maps inside the table. The "h" forms are half profiles on [0, hi].
#pragma once

#include <cstddef>

#include "MatrixNd.hh"

// Integral of a density column in index units (see above); 0 for fewer than two values.
double profile_table_integral(const MatrixNd &pdf, size_t column = 1);

// Truncated Gaussian of rms sigma on [-cut*sigma, cut*sigma].
MatrixNd gauss(double sigma, double cut, size_t n);
MatrixNd hgauss(double sigma, double cut, size_t n);
// exp(-(|x|/a)^power) with a = sqrt(2)*sigma; power 2 is the Gaussian.
MatrixNd generalized_gauss(double sigma, double cut, double power, size_t n);
MatrixNd generalized_hgauss(double sigma, double cut, double power, size_t n);
// Flat on [-h, h] (uniform) or on [0, h] (huniform).
MatrixNd uniform(double h, size_t n);
MatrixNd huniform(double h, size_t n);
// Flat top of full length L with Fermi-like edges of rise length r, tabulated on [-2L, 2L];
// r = 0 gives the sharp-edged limit (half height exactly at |x| = L/2).
MatrixNd plateau(double L, double r, size_t n);
MatrixNd hplateau(double L, double r, size_t n);
// 3 (1 - (x/a)^2) / (4 a) on [-a, a] with a = sqrt(5)*sigma: rms sigma.
MatrixNd parabola(double sigma, size_t n);
MatrixNd hparabola(double sigma, size_t n);

// Maps column `column` of the uniform numbers Q through the inverse cumulative distribution
// of the table pdf (a natural cubic spline through the thinned points (F_k, x_k)). With
// shift, the column is first rotated modulo 1 so that row 0 becomes 0.5 (the median).
// Uniform numbers outside the tabulated cumulative range are clamped to it. A table that
// cannot be inverted (fewer than two columns, fewer than three distinct cumulative values,
// a cumulative distribution that is not finite and increasing) or a column outside Q is
// refused with an error line and an empty result.
VectorNd randPDF(const MatrixNd &pdf, const MatrixNd &Q, size_t column = 0, bool shift = false);
