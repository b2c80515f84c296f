// Sine and cosine of a column of phases in a loop that vectorises, for the time factors of RF
// fields read for a block of particles at once. The phase is reduced by the nearest multiple q of
// pi/2 in three parts (Cody and Waite; each part of pi/2 has at most 33 bits, so q p_i is exact
// for |q| < 2^20) and the Taylor series of sin and cos, to the terms below 1e-19 on |r| <= pi/4,
// are evaluated by Horner's rule: within about 2 units in the last place of the library's sin and
// cos. Phases beyond 2^20 pi/2 (or not finite) take the library's functions.
#pragma once

#include <cstddef>

// c[k] = cos(theta[k]), s[k] = sin(theta[k]) for k < n; the arrays may not overlap.
void sincos_columns(size_t n, const double *theta, double *c, double *s);
