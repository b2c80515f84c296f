// Green's functions of the FFT space-charge convolutions (Hockney's method on a doubled mesh).
//
// A Green mesh of 2Nx x 2Ny x 2Nz nodes holds the potential of a unit source at every signed
// node offset: node a of an axis of 2N nodes and step h stands for the offset a*h when a <= N
// and (a - 2N)*h when a > N. Values are normalised so that a point source in free space gives
// 1/(4 pi r), r in mm (values in 1/mm); neither 1/eps0, nor the unit charge, nor the 1/(8 Nx Ny Nz)
// of the inverse FFT is included: every convolution applies those itself.
//
// Only the first octant 0 <= i <= Nx, 0 <= j <= Ny, 0 <= k <= Nz is computed; each value is
// copied to its mirror nodes 2Nx - i, 2Ny - j, 2Nz - k (the kernels depend on |offset| per
// axis), so the stored mesh is even in every coordinate.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Quolvar.hh"
#include "interrupt.hh"
#include "parallel_for.hh"

namespace GreensFunction {

  // Kernel tags, passed by value; lengths in mm.
  struct IntegratedCoulomb {};  // free space
  struct IntegratedCoulomb_LongCylinder {
    double radius = 1.0;  // [mm] radius of the grounded round pipe around the z axis
  };
  struct IntegratedCoulomb_HorizontalPlates {
    double half_gap = 1.0;  // [mm] distance from the source plane to either grounded plate (y = +-h)
  };
  struct Yukawa {
    double screening_length = 1.0;  // [mm] lambda of exp(-r/lambda)/(4 pi r)
  };

  // A wall at distance d [mm] (pipe radius, plates' half gap) gives finite image fields only
  // when d is positive and finite and so is 1/d, the scale of the image series.
  inline bool is_wall_distance(double d) { return d > 0.0 && std::isfinite(d) && std::isfinite(1.0 / d); }
  // The text refusing such a distance, given in m by the caller.
  inline std::string wall_refusal(const char *who, const char *what, double value_m)
  {
    std::ostringstream text;
    text << who << ": the " << what << " = " << value_m << " m must be positive and finite";
    return text.str();
  }
  // A wall distance given in m, returned in mm; std::invalid_argument with the refusal otherwise
  // (for constructors: no field is built around an impossible wall).
  inline double checked_wall_mm(const char *who, const char *what, double value_m)
  {
    constexpr double mm_per_m = 1e3;
    if (!is_wall_distance(value_m * mm_per_m))
      throw std::invalid_argument(wall_refusal(who, what, value_m));
    return value_m * mm_per_m;
  }

  constexpr double four_pi = 12.566370614359172;

  // Overflow-safe length of (a, b, c): m sqrt((a/m)^2 + (b/m)^2 + (c/m)^2), m the largest
  // magnitude; 0 when all three are 0.
  double hypot3(double a, double b, double c);

  // 1/(4 pi |(a, b, c)|), and 0 at distance 0 (a copy or image that falls on the node itself).
  double point_potential(double a, double b, double c);

  // Antiderivative F of 1/r: d^3 F / dx dy dz = 1/r, with its limits where coordinates vanish.
  double coulomb_antiderivative(double x, double y, double z);

  // Mean of 1/(4 pi r) over the cell hx x hy x hz centred at (x, y, z) [mm], from the eight cell
  // corners of F (the integrated Green's function). Finite at the origin.
  double coulomb_cell_average(double x, double y, double z, double hx, double hy, double hz);

  // Cells at least this many times longer in z than across count as elongated (see
  // elongated_cell_average); below it the corner sum keeps at least 11 digits.
  constexpr double long_cell_ratio = 16.0;

  // Mean of 1/(4 pi r) over the cell hx x hy x hz centred at (x, y, z), for cells long in z (the
  // node at z = 0 or at |z| >= hz), without the cancellation of the corner sum of F (which
  // subtracts terms of order hz^2 from each other): the z integral in closed form, averaged over
  // the transverse cell by 4 x 4 Gauss-Legendre points. Off the source plane it is
  // (1/(4 pi hz)) ln((Z+ + r+)/(Z- + r-)), Z+- = |z| +- hz/2, r+- = sqrt(rho^2 + Z+-^2), analytic
  // within hz/2 of the cell; on it, the logarithm of rho is split off and averaged exactly (the
  // line-charge form). For hz >= long_cell_ratio max(hx, hy) the rule is exact to about (hx/hz)^8.
  double elongated_cell_average(double x, double y, double z, double hx, double hy, double hz);

  // elongated_cell_average at the nodes (x, y, k hz), k = 0 ... Nz, into out[k]: the same rule,
  // with the ends of neighbouring cells shared along the row (far nodes then differ from
  // elongated_cell_average by rounding only, about 1e-13 relative for rows of 64 cells).
  void elongated_row(double x, double y, double hx, double hy, double hz, size_t Nz, double *out);

  // Cells within this many of the largest cell side of a point are averaged exactly by
  // distant_cell_average; beyond, the second-order cell correction leaves below 1e-6.
  constexpr double near_cell_count = 12.0;

  // Mean of 1/(4 pi r) over the cell hx x hy x hz centred at (x, y, z) [mm], for a copy or an
  // image of a source: exactly within near_cell_count cells (the corner sum, or with `elongated`
  // elongated_cell_average), else the point value with its second-order cell correction
  // (h^2/24) d^2/dx^2 (1/(4 pi r)) per axis.
  double distant_cell_average(double x, double y, double z, double hx, double hy, double hz, bool elongated = false);

  // Taylor coefficients of tanh(z0 + t) in t, to the power n - 1 (n >= 1), into tau.
  void tanh_series(std::complex<double> z0, size_t n, std::vector<std::complex<double>> &tau);

  // Mean of exp(-r/lambda)/(4 pi r) over the cell hx x hy x hz centred at the origin [1/mm].
  double yukawa_cell_average(double hx, double hy, double hz, double lambda);

  // -ln(x^2 + y^2)/(4 pi hz) averaged over the transverse cell at (x, y): the potential of a line
  // charge 1/hz per mm (reference radius 1 mm). The logarithmic part of the source-plane node of
  // a long cell (elongated_cell_average); never a kernel by itself.
  double line_cell_average(double x, double y, double hx, double hy, double hz);

  // Free-space Green's function of a coasting beam: the unit source and its copies at every
  // z + n L (n any integer), each averaged over the source cell like the own one. The plain sum
  // diverges like the logarithm of the number of copies (far away, a line of copies is a line
  // charge 1/L per mm); the sum used is the limit of the copies |n| <= N minus ln(2 N L)/(2 pi L),
  // which tends to the two-dimensional line potential -ln(rho^2)/(4 pi L) (reference radius 1 mm)
  // far from the axis. A constant does not change any force.
  //   - copies n = 1 ... M on either side explicitly: the exact cell average (corners of F) when
  //     the copy is closer than near_cells cells, else the point value with its second-order cell
  //     correction (h^2/24) d^2/dx^2 (1/(4 pi r)) per axis (the fourth-order rest is below 1e-6);
  //   - the rest |n| > M from the Euler-Maclaurin formula (midpoint form): the integral over a
  //     continuous line of copies (with the same cell correction), plus the f' and f''' terms.
  // M is at least 8 and so large that the rest starts 8 periods beyond the farthest node and
  // beyond the cell-average reach. Where that takes more than max_copies copies of a period
  // shorter than a quarter of the transverse cell, the copies are a continuous line charge at
  // every node (its periodic part falls as exp(-2 pi rho / L)): the line potential averaged over
  // the transverse cell, the same at every z.
  class PeriodicCoulomb {
  public:
    static constexpr double near_cells = near_cell_count;
    static constexpr size_t max_copies = 128;
    static constexpr size_t max_copies_resolved = 65536;  // periods of a quarter cell or more
    // Cell hx x hy x hz and period L [mm]; z_max [mm] the largest |z| asked for.
    PeriodicCoulomb(double hx, double hy, double hz, double L, double z_max);
    size_t copies() const { return M; }
    double value(double x, double y, double z) const;  // [1/mm]
    bool is_line() const { return line; }
    // [1/mm]: with cells long in z, a copy within the near reach that lies off the node's own
    // plane by a cell or more is averaged along its length exactly (elongated_cell_average), not by
    // the corner sum, which cancels to a few digits there.
    double copy(double x, double y, double c) const
    {
      return elongated_copy(x * x + y * y + c * c, c) ? elongated_cell_average(x, y, c, hx, hy, hz)
                                                      : distant_cell_average(x, y, c, hx, hy, hz);
    }
    // Before add_copies_row on a mesh of (Nx + 1) x (Ny + 1) x (Nz + 1) first-octant nodes: F (the
    // antiderivative of 1/r) at the cell corners of each copy that some node has within its near
    // reach, shared by the neighbouring nodes as the own cell's corner table shares them (a near
    // copy's exact cell average costs eight corners of three logarithms and three arctangents).
    // Tables beyond twice the own corner table's size are not built (periods far shorter than the
    // near reach): those copies take their corners node by node.
    void tabulate_near_copies(size_t Nx, size_t Ny, size_t Nz);
    // It also sorts each node k's copies: those that every node of the mesh sees alike (rho^2
    // below 1e-4 of their distance squared, and beyond the near reach or, with long cells, a cell
    // or more off the node's plane) are summed once, for all rows, as power series in rho^2 (the
    // point form with its cell correction, or the elongated form); the others are summed one by
    // one in each row, and only those of them across the node's plane take corner tables when the
    // cells are long. The rest beyond M copies (tail) is taken to first order in rho^2 where that
    // keeps it exact to rounding.
    // The copies |n| >= 1 alone (value less the own cell's average) at the nodes (i hx, j hy, k hz),
    // k = 0 ... Nz, added to out[k] [1/mm]: value's copies, each near copy from its corner table, the
    // far ones from their series; not for the line form.
    void add_copies_row(size_t i, size_t j, size_t Nz, double *out) const;

  private:
    double tail(double x, double y, double z) const;  // copies |n| > M
    // Whether the copy at c, at distance^2 r2 from the node, takes elongated_cell_average.
    bool elongated_copy(double r2, double c) const { return long_cells && std::fabs(c) >= hz && r2 < near2; }
    // The far copies' series and the tail's first-order form for each node k (see
    // tabulate_near_copies).
    void plan_far_copies(size_t Nx, size_t Ny, size_t Nz);
    // Powers of rho^2 kept in the far copies' series: the first one dropped is below 1e-16 of the
    // copy's value where rho^2 <= far_ratio c^2.
    static constexpr size_t series_terms = 4;
    static constexpr double far_ratio = 1e-4;
    // The tail's second-order terms in rho^2/w^2 are below 1e-16 of its own where
    // rho^2 <= tail_ratio w^2 (w the distance of its first copy).
    static constexpr double tail_ratio = 1e-8;
    struct NodePlan {
      size_t first = 0, count = 0;  // the copies summed one by one: near_list[first ... first + count - 1]
      // Sum of the far copies: sum_m (A[m] + X B[m]) rho^(2m), X = hx^2 x^2 + hy^2 y^2 [1/mm].
      double A[series_terms] = {}, B[series_terms] = {};
      double tail0 = 0.0, tail_rho2 = 0.0, tail_X = 0.0;  // tail = tail0 + tail_rho2 rho^2 + tail_X X
    };
    // With long cells, adds the series of an elongated copy at distance a >= hz [mm] along z to
    // plan; false (nothing added) where the series would not hold to rounding.
    bool add_elongated_series(double a, double rho2_max, NodePlan &plan) const;
    std::vector<NodePlan> plans;
    std::vector<unsigned> near_list;  // copy indices q = 2 (n - 1) + (side > 0), c = n L + side k hz
    bool tail_linear = false;         // the tail from tail0, tail_rho2 and tail_X
    // F at ((t - 1/2) hx, (u - 1/2) hy, n L + side (v - 1/2) hz) [mm^2], v = v0 ... v0 + nv - 1.
    struct NearCopy {
      size_t n = 0;
      int side = -1;
      size_t v0 = 0, nv = 0;
      std::vector<double> F;
    };
    std::vector<NearCopy> near_copies;
    std::vector<int> near_index;  // 2 (n - 1) + (side > 0): the copy's table in near_copies, or -1
    size_t nt = 0, nu = 0;        // corners across: Nx + 2, Ny + 2
    double hx, hy, hz, L;  // [mm]
    bool long_cells = false;  // hz >= long_cell_ratio max(hx, hy)
    double near2 = 0.0;       // [mm^2] the square of the near reach, near_cells cells
    size_t M = 8;
    bool line = false;     // the copies as one line charge (period far below the cell)
    double tail_constant = 0.0;  // 2 (ln(M + 1/2) + Euler gamma - H_M)
  };

  // Grounded round pipe of radius R around the z axis, unit source on the axis. The pipe's
  // Green's function minus the free-space 1/(4 pi r) is the field of the induced wall charge: smooth
  // inside the pipe. It is
  //   -1/(2 pi^2) int_0^inf K0(kR)/I0(kR) I0(k rho) cos(k z) dk           (near the source plane)
  //   sum_n J0(j_n rho/R) exp(-j_n |z|/R) / (2 pi R j_n J1(j_n)^2) - 1/(4 pi r)  (|z| >= R/4)
  // with j_n the zeros of J0. Both forms are used on fixed nodes (a log-spaced trapezoid rule in
  // k, and 64 series terms), so a mesh fill builds per-row and per-z tables and sums products.
  // rho beyond the wall is treated as on the wall (offsets between particles inside the pipe
  // reach 2R, where the on-axis image no longer applies).
  class PipeImage {
  public:
    static constexpr size_t n_series = 64;
    explicit PipeImage(double R);
    double radius() const { return R; }
    double z_switch() const { return 0.25 * R; }  // [mm] series for |z| >= z_switch
    size_t n_quadrature() const { return s.size(); }

    // Per-z factors: for |z| >= z_switch the n_series terms exp(-j_n |z|/R)/(2 pi R j_n J1^2);
    // otherwise the quadrature weights times cos(s_m z/R) times -1/(2 pi^2 R).
    void z_factors(double z, std::vector<double> &out) const;
    // Per-rho factors: J0(j_n rho/R) for the series, and I0(s_m rho/R) K0(s_m)/I0(s_m) for the
    // quadrature (scaled to stay finite), in two arrays.
    void rho_factors(double rho, std::vector<double> &series, std::vector<double> &quad) const;
    // Image correction at (rho, z) from the two sets of factors.
    double correction(double rho, double z, const std::vector<double> &zf, const std::vector<double> &series,
                      const std::vector<double> &quad) const;
    // Convenience form (builds its own tables).
    double correction(double rho, double z) const;
    // Mean of the image correction over the cell |z' - z| <= hz/2 at rho, for cells of at least
    // 2 z_switch (half a radius): the series integrated in closed form, and the source's own cell
    // from the two-dimensional Green's function of the disc less the tails beyond the cell.
    // `series` are the rho factors of the series (rho_factors).
    double cell_mean_correction(double rho, double z, double hz, const std::vector<double> &series) const;

  private:
    double R;                    // [mm]
    std::vector<double> kn;      // j_n / R [1/mm]
    std::vector<double> an;      // 1 / (2 pi R j_n J1(j_n)^2) [1/mm]
    std::vector<double> s;       // quadrature nodes in k R
    std::vector<double> weight;  // trapezoid weights in ln s, times s K0(s)/I0(s) (scaled)
  };

  // Copies the first-octant values of one (i, j) row (k = 0 ... Nz) to the row and its mirrors.
  template <typename Mesh>
  inline void store_mirrored(Mesh &mesh, size_t i, size_t j, const double *row)
  {
    const size_t nx2 = mesh.nx, ny2 = mesh.ny, nz2 = mesh.nz;
    const size_t Nz = nz2 / 2;
    const size_t is[2] = {i, nx2 - i}, js[2] = {j, ny2 - j};
    for (int a = 0; a < 2; ++a) {
      if (is[a] >= nx2 || (a == 1 && is[1] == is[0]))
        continue;
      for (int b = 0; b < 2; ++b) {
        if (js[b] >= ny2 || (b == 1 && js[1] == js[0]))
          continue;
        double *p = mesh.data.data() + nz2 * (js[b] + ny2 * is[a]);
        for (size_t k = 0; k <= Nz && k < nz2; ++k) {
          p[k] = row[k];
          const size_t km = nz2 - k;
          if (km < nz2 && km != k)
            p[km] = row[k];
        }
      }
    }
  }

  // The common front end: one parallel loop over i = 0 ... Nx; for each (i, j) the callable
  // row(chunk, i, j, out) writes the Nz + 1 values of k = 0 ... Nz into out.
  template <typename Mesh, typename RowFn>
  void fill_mirrored(Mesh &mesh, RowFn &&row)
  {
    const size_t Nx = mesh.nx / 2, Ny = mesh.ny / 2, Nz = mesh.nz / 2;
    const size_t nthreads = Quolvar::effective_threads();
    parallel_for(nthreads, size_t(0), Nx + 1, [&](size_t chunk, size_t lo, size_t hi) {
      std::vector<double> out(Nz + 1);
      for (size_t i = lo; i < hi; ++i)
        for (size_t j = 0; j <= Ny; ++j) {
          Quolvar::poll_interrupt();  // a row of a periodic or walled kernel takes milliseconds
          row(chunk, i, j, out.data());
          store_mirrored(mesh, i, j, out.data());
        }
    });
  }

  // The octant alone: a mesh of (Nx + 1) x (Ny + 1) x (Nz + 1) nodes, node (i, j, k) holding the
  // value of the offset (i hx, j hy, k hz). The FFT solvers transform it with cosine transforms
  // (the doubled mesh is even in every coordinate), so they never need the mirrored copies.
  template <typename Mesh, typename RowFn>
  void fill_octant(Mesh &mesh, RowFn &&row)
  {
    const size_t Nx = mesh.nx - 1, Ny = mesh.ny - 1, Nz = mesh.nz - 1;
    const size_t nthreads = Quolvar::effective_threads();
    parallel_for(nthreads, size_t(0), Nx + 1, [&](size_t chunk, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        for (size_t j = 0; j <= Ny; ++j) {
          Quolvar::poll_interrupt();  // a row of a periodic or walled kernel takes milliseconds
          row(chunk, i, j, mesh.data.data() + (Nz + 1) * (j + (Ny + 1) * i));
        }
    });
  }

  // Half sizes Nx, Ny, Nz of a doubled mesh (Octant = false) or of an octant mesh (true).
  template <bool Octant>
  inline size_t half_size(size_t nodes)
  {
    return Octant ? nodes - 1 : nodes / 2;
  }

  template <bool Octant, typename Mesh, typename RowFn>
  void fill_nodes(Mesh &mesh, RowFn &&row)
  {
    if constexpr (Octant)
      fill_octant(mesh, row);
    else
      fill_mirrored(mesh, row);
  }

  // Process-wide table of F at the cell corners, for the three-dimensional free-space form.
  // Filled and read only by compute_mesh on the calling thread's loops (never two fills at once).
  std::vector<double> &corner_table();

  // The free-space cell average of the own cell's offsets, row by row: row(i, j, out) writes the
  // Nz + 1 values of k = 0 ... Nz. The three-dimensional cell average comes from the corner table
  // (filled here, before any row is asked for), except for cells much longer along one axis than
  // across (h >= long_cell_ratio times the others), where the corner sum cancels to a few digits:
  // there every node takes the transverse mean of the exact integral along the long axis
  // (elongated_cell_average). (A two-dimensional line-charge form for long cells would fix the
  // longitudinal field by the arbitrary reference radius of the line potential instead of by the
  // bunch, so it is not used.)
  class OwnCellRows {
  public:
    OwnCellRows(double hx_, double hy_, double hz_, size_t Nx, size_t Ny, size_t Nz_)
      : hx(hx_), hy(hy_), hz(hz_), Nz(Nz_)
    {
      const double ax = std::fabs(hx), ay = std::fabs(hy), az = std::fabs(hz);
      if (az >= long_cell_ratio * std::max(ax, ay))
        form = Form::long_z;
      else if (ax >= long_cell_ratio * std::max(ay, az))
        form = Form::long_x;
      else if (ay >= long_cell_ratio * std::max(ax, az))
        form = Form::long_y;
      if (form != Form::corners)
        return;
      // F at the corners ((t - 1/2) hx, (u - 1/2) hy, (v - 1/2) hz), each shared by up to 8 cells.
      nt = Nx + 2, nu = Ny + 2, nv = Nz + 2;
      std::vector<double> &T = corner_table();
      T.resize(nt * nu * nv);
      const double norm = 1.0 / (four_pi * hx * hy * hz);
      parallel_for(Quolvar::effective_threads(), size_t(0), nt, [&](size_t, size_t lo, size_t hi) {
        for (size_t t = lo; t < hi; ++t)
          for (size_t u = 0; u < nu; ++u)
            for (size_t v = 0; v < nv; ++v)
              T[v + nv * (u + nu * t)] =
                coulomb_antiderivative((double(t) - 0.5) * hx, (double(u) - 0.5) * hy, (double(v) - 0.5) * hz) * norm;
      });
      table = T.data();
    }
    void operator()(size_t i, size_t j, double *out) const
    {
      switch (form) {
        case Form::long_z:
          elongated_row(double(i) * hx, double(j) * hy, hx, hy, hz, Nz, out);
          return;
        case Form::long_x:  // the same rule with x as the long axis (the mean of 1/(4 pi r) does
                            // not depend on which axis is called z)
          for (size_t k = 0; k <= Nz; ++k)
            out[k] = elongated_cell_average(double(j) * hy, double(k) * hz, double(i) * hx, hy, hz, hx);
          return;
        case Form::long_y:
          for (size_t k = 0; k <= Nz; ++k)
            out[k] = elongated_cell_average(double(k) * hz, double(i) * hx, double(j) * hy, hz, hx, hy);
          return;
        case Form::corners:
          break;
      }
      auto at = [this](size_t t, size_t u, size_t v) { return table[v + nv * (u + nu * t)]; };
      for (size_t k = 0; k <= Nz; ++k)
        out[k] = at(i + 1, j + 1, k + 1) + at(i, j, k + 1) + at(i, j + 1, k) + at(i + 1, j, k) - at(i, j + 1, k + 1) -
                 at(i + 1, j, k + 1) - at(i + 1, j + 1, k) - at(i, j, k);
    }
    bool long_along_z() const { return form == Form::long_z; }

  private:
    enum class Form { corners, long_z, long_x, long_y };
    Form form = Form::corners;
    double hx, hy, hz;  // [mm]
    size_t Nz;
    size_t nt = 0, nu = 0, nv = 0;
    const double *table = nullptr;
  };

  // Free space: the own cell's average at every node (OwnCellRows) and, when L != 0, the
  // period's copies (PeriodicCoulomb) added to it; a period far below the cell takes the copies
  // as one line charge instead.
  template <bool Octant, typename Mesh>
  void fill_kernel(IntegratedCoulomb, Mesh &mesh, double hx, double hy, double hz, double L)
  {
    const size_t Nx = half_size<Octant>(mesh.nx), Ny = half_size<Octant>(mesh.ny), Nz = half_size<Octant>(mesh.nz);
    if (L != 0.0) {
      PeriodicCoulomb periodic(hx, hy, hz, L, double(Nz) * std::fabs(hz));
      if (periodic.is_line()) {
        fill_nodes<Octant>(mesh, [&](size_t, size_t i, size_t j, double *out) {
          const double x = double(i) * hx, y = double(j) * hy;
          for (size_t k = 0; k <= Nz; ++k)
            out[k] = periodic.value(x, y, double(k) * hz);
        });
        return;
      }
      const OwnCellRows own(hx, hy, hz, Nx, Ny, Nz);
      periodic.tabulate_near_copies(Nx, Ny, Nz);
      fill_nodes<Octant>(mesh, [&](size_t, size_t i, size_t j, double *out) {
        own(i, j, out);
        periodic.add_copies_row(i, j, Nz, out);
      });
      return;
    }
    const OwnCellRows own(hx, hy, hz, Nx, Ny, Nz);
    fill_nodes<Octant>(mesh, [&](size_t, size_t i, size_t j, double *out) { own(i, j, out); });
  }

  // Screened potential exp(-d/lambda)/(4 pi d) at the node offsets, with the period's copies at
  // z +- n L (n = 1 ... 8) when L != 0; the origin node, where the point value is infinite,
  // takes the mean over its own cell (yukawa_cell_average). lambda = 0 gives a mesh of zeros.
  template <bool Octant, typename Mesh>
  void fill_kernel(Yukawa kernel, Mesh &mesh, double hx, double hy, double hz, double L)
  {
    const size_t Nz = half_size<Octant>(mesh.nz);
    const double lambda = kernel.screening_length;
    auto Y = [lambda](double a, double b, double c) {
      const double d = hypot3(a, b, c);
      return d == 0.0 ? 0.0 : std::exp(-d / lambda) / (four_pi * d);
    };
    const double origin = lambda == 0.0 ? 0.0 : yukawa_cell_average(hx, hy, hz, lambda);
    fill_nodes<Octant>(mesh, [&](size_t, size_t i, size_t j, double *out) {
      const double x = double(i) * hx, y = double(j) * hy;
      for (size_t k = 0; k <= Nz; ++k) {
        if (lambda == 0.0) {
          out[k] = 0.0;
          continue;
        }
        const double z = double(k) * hz;
        double v = i == 0 && j == 0 && k == 0 ? origin : Y(x, y, z);
        if (L != 0.0)
          for (int n = 1; n <= 8; ++n)
            v += Y(x, y, n * L + z) + Y(x, y, n * L - z);
        out[k] = v;
      }
    });
  }

  // Grounded round pipe: the free-space cell term plus the smooth image correction of the pipe
  // (PipeImage), at the node or averaged over the cell. With a period L != 0, the copies at
  // z +- m L are added until they have died out (the pipe screens each copy exponentially, over a
  // length ~ R/2.405); at least 8 on either side. Each copy is the pipe's potential of a cell like
  // the node's own: the free-space part cell-averaged where the copy is near (PeriodicCoulomb),
  // the image correction as at the node (a copy a few cells away sees the same cell as its
  // neighbours).
  template <bool Octant, typename Mesh>
  void fill_kernel(IntegratedCoulomb_LongCylinder kernel, Mesh &mesh, double hx, double hy, double hz, double L)
  {
    const size_t Nx = half_size<Octant>(mesh.nx), Ny = half_size<Octant>(mesh.ny), Nz = half_size<Octant>(mesh.nz);
    (void)Nx, (void)Ny;
    const PipeImage pipe(kernel.radius);
    // Distinct z values: the node offsets and, with a period, the copies m L -+ z.
    size_t ncopies = 0;
    if (L != 0.0) {
      const double reach = double(Nz) * std::fabs(hz) + 12.0 * pipe.radius();
      const double need = std::ceil(reach / std::fabs(L));
      ncopies = std::isfinite(need) ? size_t(std::min(std::max(need, 8.0), 256.0)) : 8;
    }
    const size_t nzv = (Nz + 1) * (1 + 2 * ncopies);
    std::vector<std::vector<double>> zf(nzv);
    std::vector<double> zval(nzv);
    for (size_t k = 0; k <= Nz; ++k) {
      const double z = double(k) * hz;
      zval[k] = z;
      for (size_t m = 1; m <= ncopies; ++m) {
        zval[(Nz + 1) * (2 * m - 1) + k] = double(m) * L - z;
        zval[(Nz + 1) * (2 * m) + k] = double(m) * L + z;
      }
    }
    parallel_for(Quolvar::effective_threads(), size_t(0), nzv, [&](size_t, size_t lo, size_t hi) {
      for (size_t q = lo; q < hi; ++q)
        pipe.z_factors(zval[q], zf[q]);
    });
    // Cells as long as half the radius or more take the image correction's mean over the cell
    // (it varies over R/2.4 along z); shorter ones its value at the node. Cells much longer
    // than wide take the free-space mean without the corner sum's cancellation.
    const bool cells_past_wall = std::fabs(hz) >= 2.0 * pipe.z_switch();
    const bool long_cells = std::fabs(hz) >= long_cell_ratio * std::max(std::fabs(hx), std::fabs(hy));
    const double ax = std::fabs(hx), ay = std::fabs(hy), az = std::fabs(hz);  // [mm]
    fill_nodes<Octant>(mesh, [&](size_t, size_t i, size_t j, double *out) {
      const double x = double(i) * hx, y = double(j) * hy;
      const double rho = std::hypot(x, y);
      std::vector<double> series, quad;  // once per (i, j) row
      pipe.rho_factors(rho, series, quad);
      auto correction = [&](size_t q) {
        return cells_past_wall ? pipe.cell_mean_correction(rho, zval[q], hz, series)
                               : pipe.correction(rho, zval[q], zf[q], series, quad);
      };
      for (size_t k = 0; k <= Nz; ++k) {
        const double z = zval[k];
        const double free = long_cells ? elongated_cell_average(x, y, z, hx, hy, hz) : coulomb_cell_average(x, y, z, hx, hy, hz);
        double v = free + correction(k);
        for (size_t m = 1; m <= ncopies; ++m) {
          const size_t a = (Nz + 1) * (2 * m - 1) + k, b = (Nz + 1) * (2 * m) + k;
          const double ga = distant_cell_average(x, y, zval[a], ax, ay, az) + correction(a);
          const double gb = distant_cell_average(x, y, zval[b], ax, ay, az) + correction(b);
          v += ga + gb;
        }
        out[k] = v;
      }
    });
  }

  // Two grounded plates at y = +-h: the free-space cell term (at the origin too) plus the image
  // pairs of alternating sign at y offsets +-2 n h: 32 pairs, and the rest of the alternating
  // series by the Euler-Boole formula, sum over n > M of (-1)^n f(n) = (-1)^(M+1) [f(M+1)/2 -
  // f'(M+1)/4 + ...], f' by a central difference (the next term, a third derivative over 48, is
  // below 1e-6 of the free-space value on the plate). Each image is averaged over the cell as the
  // free-space term is (so that they cancel on the plate): a cell long against the distance to an
  // image (a bunch long in its rest frame) would otherwise see the image of one point instead of
  // a line.
  // With a period L != 0, copies on either side until the plates have screened them (over
  // 2h/pi), 8 to 32, each with its own images, the free-space part cell-averaged where near.
  template <bool Octant, typename Mesh>
  void fill_kernel(IntegratedCoulomb_HorizontalPlates kernel, Mesh &mesh, double hx, double hy, double hz,
                    double L)
  {
    const size_t Nz = half_size<Octant>(mesh.nz);
    const double h = kernel.half_gap;
    constexpr int pairs = 32;
    const double cell_z = std::fabs(hz);  // [mm]
    const double ax = std::fabs(hx), ay = std::fabs(hy);  // [mm]
    const bool long_cells = cell_z >= long_cell_ratio * std::max(std::fabs(hx), std::fabs(hy));
    int ncopies = 0;
    if (L != 0.0) {
      const double need = std::ceil((double(Nz) * cell_z + 12.0 * h) / std::fabs(L));
      ncopies = std::isfinite(need) ? int(std::clamp(need, 8.0, 32.0)) : 8;
    }
    fill_nodes<Octant>(mesh, [&](size_t, size_t i, size_t j, double *out) {
      const double x = double(i) * hx, y = double(j) * hy;
      // Each image averaged over the cell as the free-space term is (exactly where near).
      auto image = [&](double yi, double zeta) { return distant_cell_average(x, yi, zeta, hx, hy, hz, long_cells); };
      auto add_images = [&](double &v, double zeta) {
        auto pair = [&](int n) { return image(y + 2.0 * n * h, zeta) + image(2.0 * n * h - y, zeta); };
        for (int n = 1; n <= pairs; ++n)
          v += (n % 2 ? -pair(n) : pair(n));
        const double tail = 0.5 * pair(pairs + 1) - 0.125 * (pair(pairs + 2) - pair(pairs));
        v += (pairs % 2 ? tail : -tail);  // sign (-1)^(pairs + 1)
      };
      for (size_t k = 0; k <= Nz; ++k) {
        const double z = double(k) * hz;
        double v = coulomb_cell_average(x, y, z, hx, hy, hz);
        add_images(v, z);
        for (int m = 1; m <= ncopies; ++m) {
          double a = distant_cell_average(x, y, m * L + z, ax, ay, cell_z);
          double b = distant_cell_average(x, y, m * L - z, ax, ay, cell_z);
          add_images(a, m * L + z);
          add_images(b, m * L - z);
          v += a + b;
        }
        out[k] = v;
      }
    });
  }

  // Fills the doubled Green mesh of 2Nx x 2Ny x 2Nz nodes (every node written) for one kernel.
  template <typename Kernel, typename Mesh>
  void compute_mesh(Kernel kernel, Mesh &mesh, double hx, double hy, double hz, double L)
  {
    fill_kernel<false>(kernel, mesh, hx, hy, hz, L);
  }

  // Fills only the first octant, a mesh of (Nx + 1) x (Ny + 1) x (Nz + 1) nodes, with the same
  // values as compute_mesh gives the nodes 0 ... Nx, 0 ... Ny, 0 ... Nz of the doubled mesh.
  template <typename Kernel, typename Mesh>
  void compute_octant(Kernel kernel, Mesh &mesh, double hx, double hy, double hz, double L)
  {
    fill_kernel<true>(kernel, mesh, hx, hy, hz, L);
  }
}
