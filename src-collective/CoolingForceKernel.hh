// Inner loop of the fill of the magnetized cooling-force tables: one row of nodes (one v_perp, all
// v_par) summed over the electron sample, four nodes at a time with AVX when the processor has it,
// else two at a time with SSE2. The magnetized integrands see only the electrons' longitudinal
// velocities, so only those are read. The vector and the plain forms perform the same IEEE
// operations in the same order (nothing contracted or reassociated), so the tables do not depend
// on the instruction set or on the thread count. (The unmagnetized table is not a sample mean: it
// is filled by a quadrature of its own.)
#pragma once

#include <cstddef>
#include <vector>

namespace cooling_kernel {
  // Compensated running sums of one row of nodes and the counts of accepted electrons.
  struct RowSums {
    std::vector<double> s0, c0, s1, c1, count;
    explicit RowSums(size_t n) : s0(n, 0.0), c0(n, 0.0), s1(n, 0.0), c1(n, 0.0), count(n, 0.0) {}
  };

  struct RowInput {
    double vperp;         // [c] the row's v_perp on the magnetized grid
    const double *vpar;   // [c] the v_par nodes of the magnetized grid
    size_t n_vpar;        // nodes per row
    double T;             // acceptance threshold [c^-2]: an integrand component at or above it is not summed
  };

  // Adds the electrons k = 0 ... n - 1 (longitudinal velocities vz [c]) in order to the sums of
  // every node of the row: I the magnetized intermediate integrand (v_perp, w)/r^3, L the
  // magnetized large one ((v_perp^2 - w^2) v_perp/(2 r^5), v_perp^2 w/r^5), w = v_par - vz,
  // r = |(v_perp, w)|.
  void accumulate_row(const RowInput &in, const double *vz, size_t n, RowSums &I, RowSums &L);
}
