// The box of an element's field along its axis, shared by the elements with hard ends: the
// field is the element's on 0 <= z <= L [mm], both faces included (the element's own integration
// over [0, L] reads the exit face as the last stage of a step, and its effects count a particle
// on either face as inside), and zero elsewhere. A NaN z is outside, as in every box test of the
// library: the comparisons are written so that NaN fails them.
#pragma once

#include <cstddef>

inline bool in_field_box(double z, double L_mm) { return z >= 0.0 && z <= L_mm; }

// Node coordinate zm / h [nodes] of the map coordinate zm [mm] on an axis of n nodes spaced h
// [mm]. A point on the exit face that is the last node reaches it through conversions between m
// and mm and a division, each rounded: up to a few ulps beyond the last node it reads that node,
// not the empty space past the samples (the last half kick of a fixed-step integrator).
inline double node_coordinate(double zm, double h, size_t n)
{
  constexpr double slack = 16.0 * 2.220446049250313e-16;
  const double u = zm / h, last = double(n) - 1.0;
  return u > last && u <= last + slack * last ? last : u;
}

// The length [mm] of a box of L_mm as an element's grid reaches its exit face, mm per m times the
// length in m (L_mm / 1000 * 1000), which may round an ulp beyond L_mm: the larger of the two.
inline double grid_box_length(double L_mm)
{
  constexpr double mm_per_m = 1e3;
  const double grid = L_mm / mm_per_m * mm_per_m;
  return grid > L_mm ? grid : L_mm;
}
