// Inner loop of the cooling-force table fill: one row of nodes (one v_perp, all v_par) summed
// over the electron sample, four nodes at a time with AVX when the processor has it, else two at
// a time with SSE2. The vector and the plain forms perform the same IEEE operations in the same
// order (nothing contracted or reassociated), so the tables do not depend on the instruction set
// or on the thread count.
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
    double vperp_u, vperp_m;        // [c] the row's v_perp on the unmagnetized and magnetized grids
    const double *vpar_u, *vpar_m;  // [c] the v_par nodes of the two grids
    size_t n_vpar;                  // nodes per row
    double T;                       // acceptance threshold [c^-2]
  };

  // Adds the electrons k = 0 ... n - 1 (velocities vx, vy, vz [c]) in order to the sums of every
  // node of the row: U unmagnetized, I magnetized intermediate, L magnetized large.
  void accumulate_row(const RowInput &in, const double *vx, const double *vy, const double *vz, size_t n,
                      RowSums &U, RowSums &I, RowSums &L);
}
