#include "Static_Electric_FieldMap.hh"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fftw3.h>

#include "KahanSum.hh"
#include "ParticleColumns.hh"
#include "StaticMapChecks.hh"
#include "StaticMapFFT.hh"
#include "TricubicGradient.hh"
#include "interrupt.hh"
#include "parallel_for.hh"

namespace {
  constexpr double pi = 3.14159265358979323846;

  double mean(const Mesh3d &m)
  {
    KahanSum s;
    for (double v : m.data)
      s += v;
    return s.value() / double(m.data.size());
  }

  // E = E0 - grad(phi) [V/m] from the gradient of the potential per node unit [V].
  inline StaticVector<3> potential_field(double di, double dj, double dk, const MeshPlacement &g,
                                         const StaticVector<3> &E0)
  {
    StaticVector<3> E = E0;
    E[0] -= StaticMaps::mm_per_m * di / g.hx;  // V/mm -> V/m
    E[1] -= StaticMaps::mm_per_m * dj / g.hy;
    E[2] -= StaticMaps::mm_per_m * dk / g.hz;
    return E;
  }

  // The column loop of the points on the inner pieces (TricubicGradient.hh); E as get_field
  // forms it, B zero.
  QUOLVAR_COLUMN_KERNEL void inner_field_columns(const TMesh3d<double, fftwAllocator<double>> &Phi,
                                                 const StaticMapGrid3d &grid, const StaticVector<3> &E0, size_t n,
                                                 const double *on, const double *x, const double *y, const double *z,
                                                 double *__restrict Ex, double *__restrict Ey, double *__restrict Ez,
                                                 double *__restrict Bx, double *__restrict By, double *__restrict Bz,
                                                 unsigned char *general)
  {
    const MeshPlacement g = grid.placement;
    const StaticVector<3> E_uniform = E0;
    StaticMaps::inner_gradient_columns(Phi, grid, n, on, x, y, z, general, [&](size_t j, double di, double dj, double dk) {
      const StaticVector<3> E = potential_field(di, dj, dk, g, E_uniform);
      Ex[j] = E[0], Ey[j] = E[1], Ez[j] = E[2];
      Bx[j] = By[j] = Bz[j] = 0.0;
    });
  }
}

Static_Electric_FieldMap::Static_Electric_FieldMap(const Mesh3d &Phi_, double x0, double y0, double hx, double hy,
                                                   double hz, double length)
{
  StaticMaps::require_nonempty(Phi_, "Static_Electric_FieldMap()");
  StaticMaps::require_no_infinite_sample(Phi_, "Static_Electric_FieldMap()", "Phi");
  StaticMaps::require_geometry(x0, y0, hx, hy, hz, length, "Static_Electric_FieldMap()");
  Phi = TMesh3d_CINT<double, fftwAllocator<double>>(Phi_.nx, Phi_.ny, Phi_.nz);
  std::copy(Phi_.data.begin(), Phi_.data.end(), Phi.data.begin());
  grid.set(x0, y0, hx, hy, hz);
  set_nsteps(int(Phi.nz) - 1);
  set_length(length);
}

Static_Electric_FieldMap::Static_Electric_FieldMap(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double x0,
                                                   double y0, double hx, double hy, double hz, double length,
                                                   double cutoff)
{
  StaticMaps::require_geometry(x0, y0, hx, hy, hz, length, "Static_Electric_FieldMap()");
  grid.set(x0, y0, hx, hy, hz);
  set_Ex_Ey_Ez(Ex, Ey, Ez, cutoff);
  set_nsteps(int(Ex.nz) - 1);
  set_length(length);
}

std::pair<StaticVector<3>, StaticVector<3>> Static_Electric_FieldMap::get_field(double x, double y, double z,
                                                                               double) const
{
  if (!StaticMaps::finite_point(x, y, z))
    return StaticMaps::lost_field();
  double i, j, k;
  if (!grid.to_nodes(x, y, z, Phi.nx, Phi.ny, Phi.nz, i, j, k))
    return {};
  StaticVector<3> E = static_Efield;
  // Past the last node plane (a window longer than the mesh) only the uniform part remains.
  if (k <= double(Phi.nz) - 1.0) {
    double di, dj, dk;  // [V per node]
    StaticMaps::tricubic_gradient(Phi, i, j, k, di, dj, dk);
    E = potential_field(di, dj, dk, grid.placement, static_Efield);
  }
  return {E, StaticVector<3>()};
}

void Static_Electric_FieldMap::get_field_columns(size_t n, const double *on, const double *x, const double *y,
                                                 const double *z, double t, double *Ex, double *Ey, double *Ez,
                                                 double *Bx, double *By, double *Bz) const
{
  StaticMaps::field_columns_in_blocks(
      n, Ex, Ey, Ez, Bx, By, Bz,
      [&](size_t first, size_t m, unsigned char *general) {
        inner_field_columns(Phi, grid, static_Efield, m, on + first, x + first, y + first, z + first, Ex + first,
                            Ey + first, Ez + first, Bx + first, By + first, Bz + first, general);
      },
      [&](size_t j) { return Static_Electric_FieldMap::get_field(x[j], y[j], z[j], t); });
}

Mesh3d Static_Electric_FieldMap::get_Phi() const
{
  Mesh3d m(Phi.nx, Phi.ny, Phi.nz);
  std::copy(Phi.data.begin(), Phi.data.end(), m.data.begin());
  return m;
}

namespace {
  // [V] the integrals of one component along the edges of an axis of N nodes spaced h [mm]: the
  // integral over [n, n + 1] of the cubic through the four nearest samples (one-sided at the
  // ends; the quadratic or the trapezoid on an axis of three or two nodes), times 1e-3 (V/m mm).
  // f(n) reads sample n of the line; edge(n, value) receives the integral over [n, n + 1].
  template <class F, class G>
  void edge_integrals(size_t N, double h, F &&f, G &&edge)
  {
    const double w = 1e-3 * h;
    if (N == 2) {
      edge(0, w * 0.5 * (f(0) + f(1)));
      return;
    }
    if (N == 3) {
      edge(0, w * (5.0 * f(0) + 8.0 * f(1) - f(2)) / 12.0);
      edge(1, w * (-f(0) + 8.0 * f(1) + 5.0 * f(2)) / 12.0);
      return;
    }
    for (size_t n = 0; n + 1 < N; ++n) {
      double v;
      if (n == 0)
        v = 9.0 * f(0) + 19.0 * f(1) - 5.0 * f(2) + f(3);
      else if (n + 2 == N)
        v = f(N - 4) - 5.0 * f(N - 3) + 19.0 * f(N - 2) + 9.0 * f(N - 1);
      else
        v = -f(n - 1) + 13.0 * f(n) + 13.0 * f(n + 1) - f(n + 2);
      edge(n, w * v / 24.0);
    }
  }
}

namespace {
  // Drops the cosine modes (a, b, c) of the DCT-II spectrum W of an (Nx, Ny, Nz) mesh whose wave
  // number pi m / (N h) exceeds cutoff pi / h on some axis, and scales the rest for the inverse
  // transform (FFTW's pair multiplies by 2N per axis).
  template <class Work>
  void low_pass(Work &W, size_t Nx, size_t Ny, size_t Nz, const MeshPlacement &g, double cutoff)
  {
    // band limits [rad/mm]: cutoff times the Nyquist wave number pi / h of each axis
    const double kx_max = ((2.0 * cutoff) * pi * 0.5) / g.hx;
    const double ky_max = ((2.0 * cutoff) * pi * 0.5) / g.hy;
    const double kz_max = ((2.0 * cutoff) * pi * 0.5) / g.hz;
    const double scale = 1.0 / (8.0 * double(Nx) * double(Ny) * double(Nz));
    for (size_t a = 0; a < Nx; ++a) {
      const bool x_in = (double(a) * pi) / (double(Nx) * g.hx) <= kx_max;
      for (size_t b = 0; b < Ny; ++b) {
        const bool xy_in = x_in && (double(b) * pi) / (double(Ny) * g.hy) <= ky_max;
        for (size_t c = 0; c < Nz; ++c) {
          double &Wn = W[c + Nz * (b + Ny * a)];
          Wn = xy_in && (double(c) * pi) / (double(Nz) * g.hz) <= kz_max ? Wn * scale : 0.0;
        }
      }
    }
  }
}

namespace {
  // The arguments of set_Ex_Ey_Ez, checked before the map changes (std::invalid_argument).
  void check_field_samples(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double cutoff,
                           const MeshPlacement &g, const std::string &where)
  {
    StaticMaps::require_finite_cutoff(cutoff, where);
    StaticMaps::require_same_shape(Ex, Ey, Ez, where);
    StaticMaps::require_nonempty(Ex, where);
    for (const auto &[m, name] : {std::pair{&Ex, "Ex"}, std::pair{&Ey, "Ey"}, std::pair{&Ez, "Ez"}})
      StaticMaps::require_no_infinite_sample(*m, where, name);
    StaticMaps::require_spacings(g.hx, g.hy, g.hz, where);
    StaticMaps::require_fftw_size(Ex.nx, where.c_str());
    StaticMaps::require_fftw_size(Ex.ny, where.c_str());
    StaticMaps::require_fftw_size(Ex.nz, where.c_str());
  }

  // The three components as the potential computation reads them. A node where any component is
  // not a number marks a region without field: it enters the means and the integrals as zero and
  // gets a NaN potential, which stops the particles that read it (the magnetic map's rule).
  // Copies are made only when there is such a node, or when the samples are filtered.
  struct FieldSamples {
    const Mesh3d *E[3];
    Mesh3d cleaned[3];
    std::vector<unsigned char> invalid;  // one flag per node; empty when every node has a field

    FieldSamples(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez) : E{&Ex, &Ey, &Ez}
    {
      const size_t nodes = Ex.data.size();
      for (size_t n = 0; n < nodes && invalid.empty(); ++n)
        if (std::isnan(Ex.data[n]) || std::isnan(Ey.data[n]) || std::isnan(Ez.data[n]))
          invalid.assign(nodes, 0);
      if (invalid.empty())
        return;
      for (int c = 0; c < 3; ++c)
        cleaned[c] = *E[c], E[c] = &cleaned[c];
      for (size_t n = 0; n < nodes; ++n)
        if (std::isnan(Ex.data[n]) || std::isnan(Ey.data[n]) || std::isnan(Ez.data[n])) {
          invalid[n] = 1;
          for (Mesh3d &m : cleaned)
            m.data[n] = 0.0;
        }
    }
    FieldSamples(const FieldSamples &) = delete;
    FieldSamples &operator=(const FieldSamples &) = delete;
  };

  // The samples' cosine modes beyond the band limits dropped, component by component (W and phi
  // as work arrays of the plans).
  template <class Work>
  void filter_samples(FieldSamples &E, Work &W, double *phi, fftw_plan forward, fftw_plan backward, size_t Nx,
                      size_t Ny, size_t Nz, const MeshPlacement &g, double cutoff)
  {
    const size_t nodes = W.size();
    for (int c = 0; c < 3; ++c) {
      Quolvar::check_interrupt();
      if (E.E[c] != &E.cleaned[c])
        E.cleaned[c] = *E.E[c], E.E[c] = &E.cleaned[c];
      std::copy(E.cleaned[c].data.begin(), E.cleaned[c].data.end(), W.begin());
      fftw_execute(forward);
      low_pass(W, Nx, Ny, Nz, g, cutoff);
      fftw_execute(backward);
      std::copy(phi, phi + nodes, E.cleaned[c].data.begin());
    }
  }

  // The right-hand side, axis by axis: each edge integral of the non-uniform part enters its two
  // nodes, + at its start, - at its end, over h^2. The lines along an axis are shared among the
  // threads (each line writes only its own nodes, in the same order at any thread count).
  template <class Work>
  void edge_right_hand_side(Work &W, const FieldSamples &E, const StaticVector<3> &E0, size_t Nx, size_t Ny,
                            size_t Nz, const MeshPlacement &g)
  {
    const size_t nodes = W.size();
    const size_t stride[3] = {Ny * Nz, Nz, 1}, count[3] = {Nx, Ny, Nz};
    const double h[3] = {g.hx, g.hy, g.hz};
    for (int axis = 0; axis < 3; ++axis) {
      const size_t N = count[axis], step = stride[axis];
      if (N < 2)
        continue;
      const double *e = E.E[axis]->data.data();
      const double e0 = E0[axis], w = 1.0 / (h[axis] * h[axis]);
      // line L starts at the node whose index along the axis is 0
      parallel_for(Quolvar::number_of_threads, size_t(0), nodes / N, [&](size_t, size_t lo, size_t hi) {
        for (size_t line = lo; line < hi; ++line) {
          Quolvar::poll_interrupt();
          const size_t n0 = (line / step) * (N * step) + line % step;
          edge_integrals(
              N, h[axis], [&](size_t n) { return e[n0 + n * step] - e0; },
              [&](size_t n, double G) {
                W[n0 + n * step] += w * G;
                W[n0 + (n + 1) * step] -= w * G;
              });
        }
      });
    }
  }

  // The spectrum of the right-hand side divided by the Laplacian's eigenvalues (mode 0, the
  // mean, set to 0), scaled for the inverse transform: FFTW's REDFT10 then REDFT01 multiply by
  // 2N per axis.
  template <class Work>
  void divide_by_laplacian(Work &W, size_t Nx, size_t Ny, size_t Nz, const MeshPlacement &g)
  {
    auto eigenvalue = [](size_t m, size_t N, double hh) {
      const double s = std::sin(pi * double(m) / (2.0 * double(N)));
      return 4.0 * s * s / (hh * hh);
    };
    const double scale = 1.0 / (8.0 * double(Nx) * double(Ny) * double(Nz));
    parallel_for(Quolvar::number_of_threads, size_t(0), Nx, [&](size_t, size_t lo, size_t hi) {
      for (size_t a = lo; a < hi; ++a) {
        Quolvar::poll_interrupt();
        const double lx = eigenvalue(a, Nx, g.hx);
        for (size_t b = 0; b < Ny; ++b) {
          const double ly = eigenvalue(b, Ny, g.hy);
          for (size_t c = 0; c < Nz; ++c) {
            double &Wn = W[c + Nz * (b + Ny * a)];
            if (a == 0 && b == 0 && c == 0) {
              Wn = 0.0;
              continue;
            }
            Wn *= scale / (lx + ly + eigenvalue(c, Nz, g.hz));
          }
        }
      }
    });
  }
}

// The non-uniform part of the samples is the field of the potential phi whose differences along
// the edges of the mesh come nearest (least squares) to minus the integrals of the field along
// them: a vacuum field, whose edge integrals are the differences of its own potential to the
// quadrature's fourth order, comes back at the nodes whatever its values on the faces (a field
// that does not repeat across the mesh included). The normal equations are the mesh's Laplacian
// with reflecting ends,
//   sum over axes (2 phi_n - phi_{n-1} - phi_{n+1}) / h^2 = sum over axes (G_n - G_{n-1}) / h^2,
// G_n the integral over the edge from node n to n + 1 (terms beyond the ends left out), which
// the cosine transform (DCT-II, FFTW's REDFT10) diagonalises: mode (a, b, c) has the wave
// numbers (pi a / (Nx hx), ...) and the eigenvalue sum of 4 sin^2(pi a / (2 Nx)) / hx^2; the
// mean of phi is 0. A cutoff below 1 first low-pass filters the samples: their cosine modes
// (the samples mirrored at the faces, free of jumps) beyond cutoff times the Nyquist wave number
// pi / h of an axis are dropped, so that the potential is that of the field left (cutoff <= 0:
// the means alone, a zero potential).
void Static_Electric_FieldMap::set_Ex_Ey_Ez(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double cutoff)
{
  const std::string where = "Static_Electric_FieldMap::set_Ex_Ey_Ez()";
  const MeshPlacement &g = grid.placement;
  check_field_samples(Ex, Ey, Ez, cutoff, g, where);
  const size_t Nx = Ex.nx, Ny = Ex.ny, Nz = Ex.nz, nodes = Ex.data.size();
  FieldSamples E(Ex, Ey, Ez);
  const StaticVector<3> E0(mean(*E.E[0]), mean(*E.E[1]), mean(*E.E[2]));

  // The potential is made aside and replaces the map's only when it is complete (an interrupted
  // call leaves the map as it was); a transform that cannot be planned leaves a defined map, the
  // uniform part alone.
  TMesh3d_CINT<double, fftwAllocator<double>> phi_mesh(Nx, Ny, Nz);
  std::vector<double, fftwAllocator<double>> W(nodes);  // the right-hand side, then its spectrum
  double *phi = phi_mesh.data.data();
  // One thread per transform: FFTW's threads made these cosine transforms several times slower
  // in CPU and in wall time (200^3 nodes: 5 s against 1 s of CPU at 4 threads).
  StaticMaps::PlanSet plans(1);
  const fftw_plan forward = plans.add([&] {
    return fftw_plan_r2r_3d(int(Nx), int(Ny), int(Nz), W.data(), W.data(), FFTW_REDFT10, FFTW_REDFT10, FFTW_REDFT10,
                            Quolvar::fftw_fixed_planning);
  });
  const fftw_plan backward = plans.add([&] {
    return fftw_plan_r2r_3d(int(Nx), int(Ny), int(Nz), W.data(), phi, FFTW_REDFT01, FFTW_REDFT01, FFTW_REDFT01,
                            Quolvar::fftw_fixed_planning);
  });
  // the nodes without field keep their NaN potential whatever else the cutoff leaves (a
  // transform that cannot be planned included)
  auto mark_no_field = [&] {
    for (size_t n = 0; n < E.invalid.size(); ++n)
      if (E.invalid[n])
        phi_mesh.data[n] = StaticMaps::NaN;
  };
  if (!plans.ok() || !(cutoff > 0.0)) {  // the means alone
    mark_no_field();
    Phi = std::move(phi_mesh);
    static_Efield = E0;
    if (!plans.ok())
      StaticMaps::report_plan_failure();
    return;
  }
  if (cutoff < 1.0) {
    filter_samples(E, W, phi, forward, backward, Nx, Ny, Nz, g, cutoff);
    std::fill(W.begin(), W.end(), 0.0);
  }
  Quolvar::check_interrupt();
  edge_right_hand_side(W, E, E0, Nx, Ny, Nz, g);
  Quolvar::check_interrupt();
  fftw_execute(forward);
  divide_by_laplacian(W, Nx, Ny, Nz, g);
  Quolvar::check_interrupt();
  fftw_execute(backward);
  mark_no_field();
  Phi = std::move(phi_mesh);
  static_Efield = E0;
}
