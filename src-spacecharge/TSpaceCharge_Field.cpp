#include "TSpaceCharge_Field.hh"
#include "TSpaceCharge_Field_parts.hh"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>

#include <gsl/gsl_sf_bessel.h>

#include "Exception.hh"
#include "HockneyConvolution.hh"
#include "Lorentz.hh"
#include "Quolvar.hh"
#include "SizeCheck.hh"
#include "interrupt.hh"
#include "TPSA.hh"
#include "VelocitySlices.hh"
#include "messages.hh"
#include "parallel_for.hh"

SpaceCharge_Field_Timings &spacecharge_field_timings()
{
  thread_local SpaceCharge_Field_Timings t;
  return t;
}

using namespace tsc_detail;

template <typename G>
TSpaceCharge_Field<G>::TSpaceCharge_Field(const Bunch6dT &bunch, size_t Nx_, size_t Ny_, size_t Nz_,
                                          size_t velocity_slices_, const G &kernel_)
  : kernel(kernel_), velocity_slices(velocity_slices_)
{
  Nx = node_count(Nx_, "Nx", default_nodes, min_nodes);
  Ny = node_count(Ny_, "Ny", default_nodes, min_nodes);
  Nz = node_count(Nz_, "Nz", default_nodes, min_nodes);
  // The lab meshes, the deposits, the doubled mesh of the convolution and one potential per
  // slice take about this many bytes per node; refused before anything is allocated.
  constexpr size_t bytes_per_node = 8 + 24 + 24 + 4 * 8 + 2 * 8 + 4 * 16 + 8 + 32;
  Quolvar::check_size("SpaceCharge_Field", "Nx", Nx, "Ny", Ny, "Nz", Nz, bytes_per_node);
  Q_mesh = TMesh3d_CINT<double>(Nx, Ny, Nz);
  V_mesh = TMesh3d_CINT<StaticVector<3>>(Nx, Ny, Nz);
  init_field_from_bunch(bunch);
}

template <typename G>
TSpaceCharge_Field<G>::TSpaceCharge_Field(const Bunch6dT &bunch, size_t Nx_, size_t Ny_, size_t Nz_,
                                          size_t velocity_slices_)
  : TSpaceCharge_Field(bunch, Nx_, Ny_, Nz_, velocity_slices_, G{})
{
}

// The state the phases of a build share: the particles that take part, their node coordinates
// and lab velocities, the members of the slice being solved and their rest-frame velocities,
// and the convolution's work space (kept from slice to slice).
template <typename G>
struct TSpaceCharge_Field<G>::Build {
  const std::vector<ParticleT> &P;
  const size_t n;
  const size_t nthreads;
  SpaceCharge_Field_Timings &timings;
  Clock::time_point clock;
  std::vector<char> part;                      // taking part: good, finite position, momentum and charge
  std::vector<StaticVector<3>> node, velocity;  // node coordinates on the bunch's mesh; lab velocity [c]
  const VelocitySlices *cut = nullptr;
  std::vector<char> member;                    // of the slice being solved
  std::vector<StaticVector<3>> rest_velocity;  // [c] in that slice's rest frame
  HockneyConvolution convolution;              // on the doubled mesh
  TMesh3d<double> green_octant;
  std::array<TMesh3d<double>, 4> rho;  // deposits of Q N and Q N u_x, u_y, u_z
  const std::vector<double> no_filter;
  double fft_norm = 0.0;  // inverse FFT of the doubled mesh

  Build(const std::vector<ParticleT> &P_, SpaceCharge_Field_Timings &timings_)
    : P(P_), n(P_.size()), nthreads(Quolvar::effective_threads()), timings(timings_), clock(Clock::now())
  {
  }
  double weight(size_t i) const { return P[i].Q * P[i].N; }  // [e]
  // A source of the slice being solved: a member that carries charge.
  bool is_source(size_t i) const { return member[i] && P[i].Q != 0.0 && P[i].N != 0.0; }
  // Adds the time since the last phase ended to a phase's total.
  void lap(double &phase) { phase += seconds_since(clock); }
};

template <typename G>
void TSpaceCharge_Field<G>::init_field_from_bunch(const Bunch6dT &bunch)
{
  SpaceCharge_Field_Timings &timings = spacecharge_field_timings();
  timings = SpaceCharge_Field_Timings{};
  Build b(bunch.get_particles(), timings);

  empty = select_particles(b) == 0;
  if (empty)
    return;  // zero field, zero box, no slices
  set_box(b);
  deposit_lab_meshes(b);
  b.lap(timings.deposit);

  // FFT convolution on the doubled mesh; without plans there is no field to build.
  if (!b.convolution.resize(Nx, Ny, Nz, true)) {
    Quolvar::error(Quolvar::ErrorKind::Runtime)
        << "SpaceCharge_Field: FFTW could not plan the transforms of a " << Nx << " x " << Ny << " x " << Nz
        << " mesh; the field is left empty\n";
    empty = true;
    return;
  }
  b.lap(timings.fft);

  // Velocity slices (the one edge rule shared with the particle-in-cell engines).
  constexpr double inf = std::numeric_limits<double>::infinity();
  double b_min = inf, b_max = -inf;
  for (size_t i = 0; i < b.n; ++i)
    if (b.part[i]) {
      b_min = std::min(b_min, b.velocity[i][2]);
      b_max = std::max(b_max, b.velocity[i][2]);
    }
  const VelocitySlices cut(velocity_slices, b_min, b_max, 0);
  b.cut = &cut;
  slices.assign(cut.count(), V_SLICE());
  find_pipe_modes();

  b.member.assign(b.n, 0);
  b.rest_velocity.resize(b.n);
  b.green_octant = TMesh3d<double>(Nx + 1, Ny + 1, Nz + 1);
  b.fft_norm = 1.0 / (8.0 * double(Nx) * double(Ny) * double(Nz));
  for (auto &m : b.rho)
    m = TMesh3d<double>(Nx, Ny, Nz);
  for (size_t s = 0; s < slices.size(); ++s) {
    V_SLICE &sl = slices[s];
    if (!select_slice(sl, s, b))
      continue;
    slice_centroids(sl, b);
    b.lap(timings.deposit);
    if (gamma_2d_threshold > sl.gamma)
      slice_moments_3d(sl, b);
    else
      slice_moments_2d(sl, b);
    b.lap(timings.moments);
    slice_potential(sl, b);
    slice_wall_images(sl, b);
    slice_near_zone(sl, b);
    slice_pipe_moments(sl, b);
    slice_plate_moments(sl, b);
  }
}

// Particles taking part: good ones with a finite position and momentum (a NaN or an infinity
// would put the box, the deposit indices and every slice out of reach). Returns their number.
template <typename G>
size_t TSpaceCharge_Field<G>::select_particles(Build &b) const
{
  b.part.assign(b.n, 0);
  size_t n_part = 0, n_bad = 0;
  for (size_t i = 0; i < b.n; ++i) {
    const ParticleT &p = b.P[i];
    if (!p.is_valid())
      continue;
    if (!(std::isfinite(p.X) && std::isfinite(p.Y) && std::isfinite(p.Z) && std::isfinite(p.Px) &&
          std::isfinite(p.Py) && std::isfinite(p.Pz) && std::isfinite(p.Q) && std::isfinite(p.N))) {
      ++n_bad;
      continue;
    }
    b.part[i] = 1;
    ++n_part;
  }
  if (n_bad > 0)
    Quolvar::warning() << "SpaceCharge_Field: " << n_bad
                       << " particles with a non-finite position, momentum or charge take no part in the field\n";
  return n_part;
}

// Box: the particles fill N - 7 cells, three cells of margin on each side. An axis without
// extent (one particle, a sheet, a line) is widened to the largest extent of the other two
// (1 mm when all are 0), centred on the particles.
template <typename G>
void TSpaceCharge_Field<G>::set_box(const Build &b)
{
  constexpr double inf = std::numeric_limits<double>::infinity();
  StaticVector<3> lo(inf, inf, inf), hi(-inf, -inf, -inf);
  for (size_t i = 0; i < b.n; ++i)
    if (b.part[i]) {
      const double r[3] = {b.P[i].X, b.P[i].Y, b.P[i].Z};
      for (int c = 0; c < 3; ++c) {
        lo[c] = std::min(lo[c], r[c]);
        hi[c] = std::max(hi[c], r[c]);
      }
    }
  constexpr double fallback_extent = 1.0;  // [mm] a single point
  const double widest = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  const size_t nodes[3] = {Nx, Ny, Nz};
  double origin[3], step[3], extent[3];
  for (int c = 0; c < 3; ++c) {
    double ext = hi[c] - lo[c];
    const double mid = (hi[c] + lo[c]) * 0.5;
    if (!(ext > 0.0))
      ext = widest > 0.0 ? widest : fallback_extent;
    const double N1 = double(nodes[c] - 1);
    constexpr double margin_cells = 6.0;  // three per side
    const double L = N1 / (N1 - margin_cells) * ext;
    extent[c] = L;
    step[c] = L / N1;
    origin[c] = mid - L * 0.5;
  }
  x0 = origin[0], y0 = origin[1], z0 = origin[2];
  hx = step[0], hy = step[1], hz = step[2];
  Lx = extent[0], Ly = extent[1], Lz = extent[2];
}

// Node coordinates and lab velocities [c] of the particles taking part (kept for every slice),
// and the lab meshes: deposited charge and charge-weighted velocity.
template <typename G>
void TSpaceCharge_Field<G>::deposit_lab_meshes(Build &b)
{
  const std::vector<ParticleT> &P = b.P;
  b.node.resize(b.n), b.velocity.resize(b.n);
  const double sx = 1.0 / hx, sy = 1.0 / hy, sz = 1.0 / hz;
  for (size_t i = 0; i < b.n; ++i)
    if (b.part[i]) {
      b.node[i] = StaticVector<3>((P[i].X - x0) * sx, (P[i].Y - y0) * sy, (P[i].Z - z0) * sz);
      b.velocity[i] = P[i].get_Vx_Vy_Vz();
    }

  TMesh3d<StaticVector<3>> J(Nx, Ny, Nz);
  for (size_t i = 0; i < b.n; ++i)
    if (b.part[i] && P[i].Q != 0.0 && P[i].N != 0.0) {
      const double w = b.weight(i);
      const StaticVector<3> &r = b.node[i];
      Q_mesh.add_value(r[0], r[1], r[2], w);
      J.add_value(r[0], r[1], r[2], w * b.velocity[i]);
    }
  parallel_for(b.nthreads, size_t(0), Nx, [&](size_t, size_t a, size_t e) {
    for (size_t i = a; i < e; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k) {
          const double q = Q_mesh.elem(i, j, k);
          V_mesh.elem(i, j, k) = q != 0.0 ? J.elem(i, j, k) / q : StaticVector<3>();
        }
  });
}

// The grounded pipe's modes that matter pipe_mode_reach R beyond a slice's sources: all those
// with exp(-j_mn pipe_mode_reach) above pipe_mode_precision, by increasing j_mn.
template <typename G>
void TSpaceCharge_Field<G>::find_pipe_modes()
{
  pipe_modes.clear();
  if constexpr (std::is_same_v<G, GreensFunction::IntegratedCoulomb_LongCylinder>) {
    const double R = kernel.radius;
    if (GreensFunction::is_wall_distance(R)) {
      const double j_cut = -std::log(pipe_mode_precision) / pipe_mode_reach;
      for (int m = 0;; ++m) {
        bool any = false;
        for (unsigned n = 1;; ++n) {
          const double j = m == 0 ? gsl_sf_bessel_zero_J0(n) : gsl_sf_bessel_zero_Jnu(double(m), n);
          if (!(j <= j_cut))
            break;
          any = true;
          const double Jm1 = gsl_sf_bessel_Jn(m + 1, j);
          const double k = j / R;
          pipe_modes.push_back(PipeMode{m, k, (m == 0 ? 1.0 : 2.0) / (2.0 * M_PI * k * R * R * Jm1 * Jm1)});
        }
        if (!any)
          break;
      }
      std::stable_sort(pipe_modes.begin(), pipe_modes.end(), [](const PipeMode &a, const PipeMode &b) { return a.k < b.k; });
    }
  }
}

// The members of slice s, its frame (the N-weighted mean beta_z of its particles) and their
// rest-frame velocities; false for a slice without a particle of N != 0.
template <typename G>
bool TSpaceCharge_Field<G>::select_slice(V_SLICE &sl, size_t s, Build &b) const
{
  const std::vector<ParticleT> &P = b.P;
  const bool select_all = velocity_slices <= 1;
  double sum_N = 0.0, sum_N_beta = 0.0;
  bool any_N = false;
  for (size_t i = 0; i < b.n; ++i) {
    b.member[i] = b.part[i] && (select_all || b.cut->contains(s, b.velocity[i][2]));
    if (b.member[i]) {
      sum_N += P[i].N;
      sum_N_beta += P[i].N * b.velocity[i][2];
      any_N = any_N || P[i].N != 0.0;
    }
  }
  sl.empty = !any_N;
  if (sl.empty)
    return false;
  const double bz = sum_N != 0.0 ? sum_N_beta / sum_N : 0.0;
  sl.beta = StaticVector<3>(0.0, 0.0, bz);
  sl.gamma = Quolvar::lorentz_gamma(sl.beta);
  const double g = sl.gamma;
  sl.potential = TMesh3d_CINT<StaticVector<4>>(Nx, Ny, Nz);

  // Rest-frame velocities [c] (boost along z): u_perp = v_perp/(g (1 - b v_z)),
  // u_z = (v_z - b)/(1 - b v_z).
  parallel_for(b.nthreads, size_t(0), b.n, [&](size_t, size_t a, size_t e) {
    for (size_t i = a; i < e; ++i) {
      if (!b.member[i]) {
        b.rest_velocity[i] = StaticVector<3>();
        continue;
      }
      const StaticVector<3> &v = b.velocity[i];
      const double d = (1.0 - bz) + bz * (1.0 - v[2]);  // 1 - b v_z without cancellation as b, v_z -> 1
      b.rest_velocity[i] = StaticVector<3>(v[0] / (g * d), v[1] / (g * d), (v[2] - bz) / d);
    }
  });
  return true;
}

// Centroids, Q N-weighted: of the slice, and transverse per z-plane.
template <typename G>
void TSpaceCharge_Field<G>::slice_centroids(V_SLICE &sl, const Build &b) const
{
  const std::vector<ParticleT> &P = b.P;
  sl.plane_centroids.assign(Nz, StaticVector<2>());
  std::vector<double> plane_weight(Nz, 0.0);
  StaticVector<3> centroid;
  for (size_t i = 0; i < b.n; ++i)
    if (b.is_source(i)) {
      const double w = b.weight(i);
      const long k = plane_of(b.node[i][2]);
      centroid += w * StaticVector<3>(P[i].X, P[i].Y, P[i].Z);
      if (k >= 0 && size_t(k) < Nz) {
        sl.plane_centroids[size_t(k)] += w * StaticVector<2>(P[i].X, P[i].Y);
        plane_weight[size_t(k)] += w;
      }
    }
  double W = 0.0;
  for (double w : plane_weight)
    W += w;
  if (W != 0.0)
    centroid *= 1.0 / W;
  sl.centroid = centroid;
  for (size_t k = 0; k < Nz; ++k)
    if (plane_weight[k] != 0.0)
      sl.plane_centroids[k] *= 1.0 / plane_weight[k];
}

// Far-field data of a three-dimensional slice: its point sources and their multipole moments
// about the centroid.
template <typename G>
void TSpaceCharge_Field<G>::slice_moments_3d(V_SLICE &sl, const Build &b) const
{
  const std::vector<ParticleT> &P = b.P;
  const double g = sl.gamma;
  const StaticVector<3> &centroid = sl.centroid;
  sl.moments = std::valarray<StaticVector<4>>(StaticVector<4>(), n_moments_3d);
  sl.sources.reserve(b.n);
  for (size_t i = 0; i < b.n; ++i)
    if (b.is_source(i)) {
      const double w = b.weight(i);
      const double dx = P[i].X - centroid[0], dy = P[i].Y - centroid[1], dz = (P[i].Z - centroid[2]) * g;
      sl.rmax = std::max(sl.rmax, std::hypot(dx, dy, dz));
      const StaticVector<3> &u = b.rest_velocity[i];
      sl.sources.push_back(SOURCE_3D{dx, dy, dz, w, w * u[0], w * u[1], w * u[2]});
    }
  // moment(a, b, c) = sum of w (-dx)^a (-dy)^b (-dz)^c (1, u): sums per block of a fixed number
  // of sources, added in block order, so that the bits do not depend on the thread count.
  const auto &E = Series3::E;
  constexpr size_t block = 1024;
  const std::vector<SOURCE_3D> &src = sl.sources;
  const size_t nblocks = (src.size() + block - 1) / block;
  std::vector<std::array<StaticVector<4>, n_moments_3d>> partial(nblocks);
  parallel_for(b.nthreads, size_t(0), nblocks, [&](size_t, size_t b0, size_t b1) {
    for (size_t blk = b0; blk < b1; ++blk) {
      auto &acc = partial[blk];
      for (size_t q = blk * block, e = std::min(src.size(), (blk + 1) * block); q < e; ++q) {
        const SOURCE_3D &o = src[q];
        double px[max_degree + 1], py[max_degree + 1], pz[max_degree + 1];
        px[0] = py[0] = pz[0] = 1.0;
        for (int m = 1; m <= max_degree; ++m) {
          px[m] = px[m - 1] * -o.dx;
          py[m] = py[m - 1] * -o.dy;
          pz[m] = pz[m - 1] * -o.dz;
        }
        const StaticVector<4> w(o.q, o.qvx, o.qvy, o.qvz);
        for (size_t j = 0; j < n_moments_3d; ++j)
          acc[j] += (px[size_t(E[j][0])] * py[size_t(E[j][1])] * pz[size_t(E[j][2])]) * w;
      }
    }
  });
  for (size_t blk = 0; blk < nblocks; ++blk)
    for (size_t j = 0; j < n_moments_3d; ++j)
      sl.moments[j] += partial[blk][j];
}

// Far-field data of an ultra-relativistic slice: the line charges of each z plane and their
// two-dimensional moments about the plane's centroid.
template <typename G>
void TSpaceCharge_Field<G>::slice_moments_2d(V_SLICE &sl, const Build &b) const
{
  const std::vector<ParticleT> &P = b.P;
  sl.plane_moments.assign(Nz, std::valarray<double>(0.0, n_moments_2d));
  sl.plane_rmax.assign(Nz, 0.0);
  sl.plane_sources.assign(Nz, {});
  for (size_t i = 0; i < b.n; ++i)
    if (b.is_source(i)) {
      const long kl = plane_of(b.node[i][2]);
      if (kl < 0 || size_t(kl) >= Nz)
        continue;
      const size_t k = size_t(kl);
      const double dx = P[i].X - sl.plane_centroids[k][0], dy = P[i].Y - sl.plane_centroids[k][1];
      sl.plane_rmax[k] = std::max(sl.plane_rmax[k], std::hypot(dx, dy));
      sl.plane_sources[k].push_back(typename V_SLICE::SOURCE_2D{dx, dy, P[i].Q * P[i].N});
    }
  // One plane per task: each plane's sum runs in source order whatever the thread count.
  const auto &E = Series2::E;
  parallel_for(b.nthreads, size_t(0), size_t(Nz), [&](size_t, size_t a, size_t e) {
    for (size_t k = a; k < e; ++k)
      for (const auto &o : sl.plane_sources[k]) {
        double px[max_degree + 1], py[max_degree + 1];
        px[0] = py[0] = 1.0;
        for (int m = 1; m <= max_degree; ++m) {
          px[m] = px[m - 1] * -o.dx;
          py[m] = py[m - 1] * -o.dy;
        }
        for (size_t j = 0; j < n_moments_2d; ++j)
          sl.plane_moments[k][j] += o.q * (px[size_t(E[j][0])] * py[size_t(E[j][1])]);
      }
  });
}

// Rest-frame potentials: the charge and the three rest-frame current densities on the lab
// nodes, convolved with the Green's function of the rest-frame grid (hx, hy, gamma hz).
template <typename G>
void TSpaceCharge_Field<G>::slice_potential(V_SLICE &sl, Build &b) const
{
  for (auto &m : b.rho)
    std::fill(m.data.begin(), m.data.end(), 0.0);
  for (size_t i = 0; i < b.n; ++i)
    if (b.is_source(i)) {
      const double w = b.weight(i);
      const StaticVector<3> &r = b.node[i];
      const StaticVector<3> &u = b.rest_velocity[i];
      b.rho[0].add_value(r[0], r[1], r[2], w);
      for (int c = 0; c < 3; ++c)
        b.rho[size_t(c + 1)].add_value(r[0], r[1], r[2], w * u[size_t(c)]);
    }
  b.lap(b.timings.deposit);
  GreensFunction::compute_octant(kernel, b.green_octant, hx, hy, sl.gamma * hz, 0.0);
  b.convolution.set_kernel(b.green_octant.data, b.no_filter, b.fft_norm);
  convolve_components(b.convolution, b.rho, sl.potential, b.nthreads);
  b.lap(b.timings.fft);
}

// Wall images of a displaced slice (see SpaceCharge_PIC for the series): moments of each
// z plane's line charges, with linear shares of the two nearest planes.
template <typename G>
void TSpaceCharge_Field<G>::slice_wall_images(V_SLICE &sl, const Build &b) const
{
  if constexpr (std::is_same_v<G, GreensFunction::IntegratedCoulomb_LongCylinder> ||
                std::is_same_v<G, GreensFunction::IntegratedCoulomb_HorizontalPlates>) {
    const std::vector<ParticleT> &P = b.P;
    constexpr bool pipe = std::is_same_v<G, GreensFunction::IntegratedCoulomb_LongCylinder>;
    constexpr double precision = 1e-6, max_ratio = 0.8;
    constexpr size_t max_terms = 96;
    constexpr double inf = std::numeric_limits<double>::infinity();
    double R = 0.0, h = 0.0;
    if constexpr (pipe)
      R = kernel.radius;
    else
      h = kernel.half_gap;
    sl.wall_centre = pipe ? std::complex<double>(0.0) : std::complex<double>(x0 + 0.5 * Lx, y0 + 0.5 * Ly);
    sl.wall_factor = pipe ? 1.0 / R : M_PI / (4.0 * h);
    double reach = 0.0;  // pipe: largest |a|/R inside; plates: largest |a - c| [mm]
    for (size_t i = 0; i < b.n; ++i)
      if (b.is_source(i)) {
        const double d = std::abs(std::complex<double>(P[i].X, P[i].Y) - sl.wall_centre);
        if (!pipe || d < R)
          reach = std::max(reach, pipe ? d / R : d);
      }
    double ratio = pipe ? reach * reach : 0.0;
    if (!pipe) {
      const double k = sl.wall_factor, t = 2.0 * k * reach, shift = 2.0 * k * std::fabs(sl.wall_centre.imag());
      ratio = shift < 0.5 * M_PI ? std::max(t / (0.5 * M_PI), t / (0.5 * M_PI - shift)) : inf;
      if (!(ratio <= max_ratio)) {
        Quolvar::warning() << "SpaceCharge_Field between plates: the bunch is too wide, or too close to a plate, for the "
                              "images of its displacement; only the images of a source on the midplane act\n";
        ratio = 0.0;
      }
    }
    if (!(ratio > 0.0 && std::isfinite(ratio) && ratio < 1.0))
      return;
    const size_t Pw = size_t(std::clamp(std::ceil(std::log(precision) / std::log(ratio)), 1.0, double(max_terms))) + 1;
    sl.wall_terms = Pw;
    sl.wall_series.assign(Nz * Pw, 0.0);
    for (size_t i = 0; i < b.n; ++i)
      if (b.is_source(i)) {
        const std::complex<double> pos(P[i].X, P[i].Y);
        const std::complex<double> a = pipe ? std::conj(pos) / R : sl.wall_factor * (pos - sl.wall_centre);
        if (pipe && !(std::norm(a) < 1.0))
          continue;
        const double w = b.node[i][2];
        if (!(w >= 0.0 && w <= double(Nz - 1)))
          continue;
        const size_t kz = std::min(size_t(w), Nz - 1);
        const double f = w - double(kz);
        std::complex<double> power = pipe ? (P[i].Q * P[i].N) * a : std::complex<double>(P[i].Q * P[i].N);
        for (size_t t = 0; t < Pw; ++t) {
          sl.wall_series[kz * Pw + t] += (1.0 - f) * power;
          if (kz + 1 < Nz)
            sl.wall_series[(kz + 1) * Pw + t] += f * power;
          power *= a;
        }
      }
    if (!pipe) {
      std::vector<std::complex<double>> tau0, tau1, D(Pw);
      GreensFunction::tanh_series(0.0, Pw, tau0);
      GreensFunction::tanh_series(std::complex<double>(0.0, 2.0 * sl.wall_factor * sl.wall_centre.imag()), Pw, tau1);
      for (size_t k = 0; k < Nz; ++k) {
        std::complex<double> *A = sl.wall_series.data() + k * Pw;
        for (size_t p = 0; p < Pw; ++p) {
          std::complex<double> sum = 0.0;
          double binomial = 1.0;
          for (size_t j = 0; p + j < Pw; ++j) {
            sum += (j % 2 ? -binomial : binomial) * (tau0[p + j] * A[j] - tau1[p + j] * std::conj(A[j]));
            binomial = binomial * double(p + j + 1) / double(j + 1);
          }
          D[p] = sum;
        }
        std::copy(D.begin(), D.end(), A);
      }
    }
    // Rest-frame line density q / (gamma hz) per plane: pipe 1 / (2 pi gamma hz R), plates
    // k / (2 pi gamma hz).
    const double g = sl.gamma;
    sl.wall_scale = pipe ? 1.0 / (2.0 * M_PI * g * hz * R) : sl.wall_factor / (2.0 * M_PI * g * hz);
  } else {
    (void)sl, (void)b;
  }
}

// The near zone's mesh (three-dimensional slices): a box centred on the centroid, 1.05 times
// the sphere of the multipoles' reach (z shrunk by gamma in the lab), and at least the box of
// the bunch.
template <typename G>
void TSpaceCharge_Field<G>::slice_near_zone(V_SLICE &sl, Build &b) const
{
  const double g = sl.gamma;
  if (!(gamma_2d_threshold > g && sl.rmax > 0.0))
    return;
  const std::vector<ParticleT> &P = b.P;
  const double reach = 1.05 * sl.rmax / far_factor;  // [mm] rest frame
  const double half[3] = {reach, reach, reach / g};
  const double box_lo[3] = {x0, y0, z0}, box_hi[3] = {x0 + Lx, y0 + Ly, z0 + Lz};
  const size_t nodes[3] = {Nx, Ny, Nz};
  double step[3];
  for (int c = 0; c < 3; ++c) {
    double a = std::min(sl.centroid[c] - half[c], box_lo[c]), e = std::max(sl.centroid[c] + half[c], box_hi[c]);
    // With walls the mesh is grown by near_inset() cells per side, which the field leaves
    // to the forms beyond it: there the spline's one-sided weights at the face miss the
    // walls' long-range images by up to ~15 %.
    const double N1 = double(nodes[c] - 1), inset = near_inset();
    const double grown = (e - a) / (N1 - 2.0 * inset);
    a -= inset * grown, e += inset * grown;
    sl.near_origin[c] = a;
    sl.near_extent[c] = e - a;
    step[c] = (e - a) / N1;
    sl.near_step[c] = step[c];
  }
  for (auto &m : b.rho)
    std::fill(m.data.begin(), m.data.end(), 0.0);
  for (size_t i = 0; i < b.n; ++i)
    if (b.is_source(i)) {
      const double w = b.weight(i);
      const double u = (P[i].X - sl.near_origin[0]) / step[0], v = (P[i].Y - sl.near_origin[1]) / step[1],
                   t = (P[i].Z - sl.near_origin[2]) / step[2];
      const StaticVector<3> &rv = b.rest_velocity[i];
      b.rho[0].add_value(u, v, t, w);
      for (int c = 0; c < 3; ++c)
        b.rho[size_t(c + 1)].add_value(u, v, t, w * rv[size_t(c)]);
    }
  sl.near_potential = TMesh3d_CINT<StaticVector<4>>(Nx, Ny, Nz);
  GreensFunction::compute_octant(kernel, b.green_octant, step[0], step[1], g * step[2], 0.0);
  b.convolution.set_kernel(b.green_octant.data, b.no_filter, b.fft_norm);
  convolve_components(b.convolution, b.rho, sl.near_potential, b.nthreads);
  sl.has_near = true;
  b.lap(b.timings.fft);
}

// Pipe modes of the slice's sources inside the pipe, for points ahead of its front source
// and behind its back one; one task per mode, each summing its sources in order.
template <typename G>
void TSpaceCharge_Field<G>::slice_pipe_moments(V_SLICE &sl, Build &b) const
{
  if (pipe_modes.empty() || !(gamma_2d_threshold > sl.gamma) || sl.sources.empty())
    return;
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double R = pipe_radius(kernel);
  sl.front = -inf, sl.back = inf;
  for (const SOURCE_3D &o : sl.sources) {
    sl.front = std::max(sl.front, o.dz);
    sl.back = std::min(sl.back, o.dz);
  }
  const size_t M = pipe_modes.size();
  sl.pipe_ahead.assign(M, {});
  sl.pipe_behind.assign(M, {});
  sl.pipe_weight_ahead.assign(M, 0.0);
  sl.pipe_weight_behind.assign(M, 0.0);
  const std::vector<SOURCE_3D> &src = sl.sources;
  const StaticVector<3> c = sl.centroid;
  parallel_for(b.nthreads, size_t(0), M, [&](size_t, size_t a, size_t e) {
    for (size_t q = a; q < e; ++q) {
      const PipeMode &mode = pipe_modes[q];
      std::array<std::complex<double>, 4> ahead{}, behind{};
      for (const SOURCE_3D &o : src) {
        const double X = c[0] + o.dx, Y = c[1] + o.dy, rho = std::hypot(X, Y);
        if (!(rho < R))
          continue;  // on or beyond the wall: grounded
        const double J = gsl_sf_bessel_Jn(mode.m, mode.k * rho);
        const std::complex<double> phase = std::polar(J, -double(mode.m) * std::atan2(Y, X));
        const std::complex<double> fa = phase * std::exp(-mode.k * (sl.front - o.dz));
        const std::complex<double> fb = phase * std::exp(-mode.k * (o.dz - sl.back));
        const double w[4] = {o.q, o.qvx, o.qvy, o.qvz};
        for (size_t k = 0; k < 4; ++k) {
          ahead[k] += w[k] * fa;
          behind[k] += w[k] * fb;
        }
      }
      sl.pipe_ahead[q] = ahead;
      sl.pipe_behind[q] = behind;
      double wa = 0.0, wb = 0.0;
      for (size_t k = 0; k < 4; ++k)
        wa += std::abs(ahead[k]), wb += std::abs(behind[k]);
      sl.pipe_weight_ahead[q] = mode.norm * mode.k * wa;
      sl.pipe_weight_behind[q] = mode.norm * mode.k * wb;
    }
  });
  b.lap(b.timings.moments);
}

// Plates' modes of the slice's sources between the plates, about its centroid in (x, z');
// one task per mode n, each summing its sources in order.
template <typename G>
void TSpaceCharge_Field<G>::slice_plate_moments(V_SLICE &sl, Build &b) const
{
  if constexpr (std::is_same_v<G, GreensFunction::IntegratedCoulomb_HorizontalPlates>) {
    const double h = kernel.half_gap;
    if (!(GreensFunction::is_wall_distance(h) && gamma_2d_threshold > sl.gamma && !sl.sources.empty()))
      return;
    const std::vector<SOURCE_3D> &src = sl.sources;
    const StaticVector<3> c = sl.centroid;
    double reach = 0.0;
    for (const SOURCE_3D &o : src)
      reach = std::max(reach, std::hypot(o.dx, o.dz));
    sl.plate_reach = reach;
    constexpr size_t M = plates_orders;
    sl.plate_moments.assign(plates_modes * (M + 1), {});
    parallel_for(b.nthreads, size_t(0), plates_modes, [&](size_t, size_t a, size_t e) {
      double I[M + 1];
      for (size_t n = a; n < e; ++n) {
        const double k = double(n + 1) * M_PI / (2.0 * h);
        std::array<std::complex<double>, 4> *P = sl.plate_moments.data() + n * (M + 1);
        for (const SOURCE_3D &o : src) {
          const double Y = c[1] + o.dy;
          if (!(std::fabs(Y) < h))
            continue;  // on or beyond a plate: grounded
          const double delta = std::hypot(o.dx, o.dz), theta = std::atan2(o.dz, o.dx);
          gsl_sf_bessel_In_scaled_array(0, int(M), k * delta, I);  // I_m e^{-k delta}
          const double f = std::sin(k * (Y + h)) * std::exp(-k * (reach - delta));
          const double w[4] = {o.q, o.qvx, o.qvy, o.qvz};
          for (size_t m = 0; m <= M; ++m) {
            const std::complex<double> t = std::polar(f * I[m], -double(m) * theta);
            for (size_t q = 0; q < 4; ++q)
              P[m][q] += w[q] * t;
          }
        }
      }
    });
    b.lap(b.timings.moments);
  } else {
    (void)sl, (void)b;
  }
}

template class TSpaceCharge_Field<GreensFunction::IntegratedCoulomb>;
template class TSpaceCharge_Field<GreensFunction::IntegratedCoulomb_LongCylinder>;
template class TSpaceCharge_Field<GreensFunction::IntegratedCoulomb_HorizontalPlates>;
