#include "TSpaceCharge_Field.hh"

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

namespace {
  using Clock = std::chrono::steady_clock;
  double seconds_since(Clock::time_point &t0)
  {
    const Clock::time_point t1 = Clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    t0 = t1;
    return s;
  }

  using Series3 = TPSA<3, 6>;  // 84 coefficients: the multipoles of degree <= 6 in (x, y, z)
  using Series2 = TPSA<2, 6>;  // 28 coefficients in (x, y)
  constexpr size_t n_moments_3d = Series3::S;
  constexpr size_t n_moments_2d = Series2::S;
  constexpr int max_degree = 6;

  // Node count of one axis: 0 gives the default; fewer than min_nodes leave no room for the
  // three cells of margin on each side of the particles (the box divides by (N - 1) - 6).
  size_t node_count(size_t n, const char *axis, size_t default_nodes, size_t min_nodes)
  {
    if (n == 0)
      return default_nodes;
    if (n < min_nodes)
      throw std::invalid_argument(std::string("SpaceCharge_Field: ") + axis + " = " + std::to_string(n) +
                                  " nodes is too few: a mesh axis needs at least " + std::to_string(min_nodes) +
                                  " nodes (0 gives " + std::to_string(default_nodes) + ")");
    return n;
  }

  // z-plane of a node coordinate w: the nearest node, halves away from zero.
  inline long plane_of(double w) { return long(std::round(w)); }

  // Taylor coefficients, in the order of the power-series tables, of the unit-source fields
  // about an offset d: d/|d|^3 in three dimensions (a point charge) and d/|d|^2 in two (a line
  // charge), to the degree of the moments. With h the displacement, |d + h|^2 = r^2 (1 + t),
  // t = (2 d.h + h.h)/r^2 a series without constant term, so
  //   |d + h|^-p = r^-p sum_n binom(-p/2, n) t^n,   n <= degree,
  // summed by Horner's rule; multiplying by t only shifts coefficients by one or two powers of
  // one variable, so each step costs a few operations per coefficient instead of a full series
  // product. Then (d + h)_v |d + h|^-p: the value d_v times the series plus the series shifted
  // by one power of variable v.
  template <typename Series, size_t NV>
  struct UnitFieldSeries {
    static constexpr size_t S = Series::S;
    std::array<std::array<int, NV>, S> down{};  // index of E[k] minus one power of v, or -1

    UnitFieldSeries()
    {
      for (size_t k = 0; k < S; ++k)
        for (size_t v = 0; v < NV; ++v) {
          auto e = Series::E[k];
          if (e[v] == 0) {
            down[k][v] = -1;
            continue;
          }
          --e[v];
          down[k][v] = int(Series::find(e));
        }
    }

    // out[v][k]: coefficient k of component v of (d + h)/|d + h|^p (p = 3: NV = 3; p = 2: NV = 2).
    void evaluate(const double *d, double p, std::array<std::array<double, S>, NV> &out) const
    {
      double r2 = 0.0;
      for (size_t v = 0; v < NV; ++v)
        r2 += d[v] * d[v];
      const double a = 1.0 / r2;
      double lin[NV];  // coefficients of t: 2 d_v / r^2 (linear) and 1/r^2 (squares)
      for (size_t v = 0; v < NV; ++v)
        lin[v] = 2.0 * d[v] * a;
      std::array<double, S> P{}, T{};
      // binom(-p/2, n), n = 0 ... max_degree
      double c[max_degree + 1];
      c[0] = 1.0;
      for (int n = 1; n <= max_degree; ++n)
        c[n] = c[n - 1] * (-0.5 * p - double(n - 1)) / double(n);
      P[0] = c[max_degree];
      for (int n = max_degree - 1; n >= 0; --n) {
        for (size_t k = 0; k < S; ++k) {
          double sum = 0.0;
          for (size_t v = 0; v < NV; ++v) {
            const int k1 = down[k][v];
            if (k1 < 0)
              continue;
            sum += lin[v] * P[size_t(k1)];
            const int k2 = down[size_t(k1)][v];
            if (k2 >= 0)
              sum += a * P[size_t(k2)];
          }
          T[k] = sum;
        }
        T[0] += c[n];
        P = T;
      }
      const double scale = std::pow(r2, -0.5 * p);  // r^-p
      for (size_t v = 0; v < NV; ++v)
        for (size_t k = 0; k < S; ++k) {
          const int k1 = down[k][v];
          out[v][k] = scale * (d[v] * P[k] + (k1 >= 0 ? P[size_t(k1)] : 0.0));
        }
    }
  };

  const UnitFieldSeries<Series3, 3> &point_series()
  {
    static const UnitFieldSeries<Series3, 3> table;
    return table;
  }
  const UnitFieldSeries<Series2, 2> &line_series()
  {
    static const UnitFieldSeries<Series2, 2> table;
    return table;
  }

  // Convolves the four deposits (the charge and its three current components) with the kernel
  // set on the convolution and stores them as the components of the potential mesh.
  void convolve_components(HockneyConvolution &convolution, const std::array<TMesh3d<double>, 4> &rho,
                           TMesh3d_CINT<StaticVector<4>> &potential, size_t nthreads)
  {
    const size_t Nx = potential.nx, Ny = potential.ny, Nz = potential.nz;
    const size_t px = convolution.source_pitch_x(), py = convolution.source_pitch_y();
    for (size_t c = 0; c < 4; ++c) {
      convolution.clear_source();
      double *charge = convolution.source();
      const double *dense = rho[c].data.data();
      parallel_for(nthreads, size_t(0), Nx, [&](size_t, size_t a, size_t e) {
        for (size_t i = a; i < e; ++i)
          for (size_t j = 0; j < Ny; ++j)
            std::copy_n(dense + Nz * (j + Ny * i), Nz, charge + i * px + j * py);
      });
      convolution.convolve();
      parallel_for(nthreads, size_t(0), Nx, [&](size_t, size_t a, size_t e) {
        for (size_t i = a; i < e; ++i)
          for (size_t j = 0; j < Ny; ++j) {
            const double *line = charge + i * px + j * py;
            for (size_t k = 0; k < Nz; ++k)
              potential.elem(i, j, k)[c] = line[k];
          }
      });
    }
  }

  // (E, B) of a rest-frame field (E', B') seen from the lab, the frame moving with -beta:
  // E = g (E' - b x B') - g^2/(1 + g) (b.E') b, B = g (B' + b x E') - g^2/(1 + g) (b.B') b.
  // The grounded conductor around the bunch: a pipe's radius [mm] (0 for other kernels), the
  // plates' half gap [mm] (0 for other kernels).
  template <typename K>
  double pipe_radius(const K &) { return 0.0; }
  inline double pipe_radius(const GreensFunction::IntegratedCoulomb_LongCylinder &k) { return k.radius; }
  template <typename K>
  double plates_half_gap(const K &) { return 0.0; }
  inline double plates_half_gap(const GreensFunction::IntegratedCoulomb_HorizontalPlates &k) { return k.half_gap; }

  inline void boost_to_lab(const StaticVector<3> &b, double g, const StaticVector<3> &Er, const StaticVector<3> &Br,
                           StaticVector<3> &E, StaticVector<3> &B)
  {
    const double g2 = g * g / (1.0 + g);
    E += g * (Er - cross(b, Br)) - (g2 * dot(b, Er)) * b;
    B += g * (Br + cross(b, Er)) - (g2 * dot(b, Br)) * b;
  }
}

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

template <typename G>
bool TSpaceCharge_Field<G>::inside_box(double x, double y, double z) const
{
  const double u = x - x0, v = y - y0, w = z - z0;
  return 0.0 <= u && u <= Lx && 0.0 <= v && v <= Ly && 0.0 <= w && w <= Lz;
}

template <typename G>
bool TSpaceCharge_Field<G>::beyond_wall(double x, double y) const
{
  if constexpr (std::is_same_v<G, GreensFunction::IntegratedCoulomb_LongCylinder>) {
    const double R = kernel.radius;
    return GreensFunction::is_wall_distance(R) && !(std::hypot(x, y) < R);
  } else if constexpr (std::is_same_v<G, GreensFunction::IntegratedCoulomb_HorizontalPlates>) {
    const double h = kernel.half_gap;
    return GreensFunction::is_wall_distance(h) && !(std::fabs(y) < h);
  } else {
    (void)x, (void)y;
    return false;
  }
}

template <typename G>
void TSpaceCharge_Field<G>::pipe_mode_field(const V_SLICE &sl, double x, double y, double zeta, bool ahead,
                                            StaticVector<3> &Er, StaticVector<3> &Br) const
{
  // Gradient of each potential component: d/drho, (1/rho) d/dphi and d/dz' of
  // norm J_m(k rho) Re(C e^{i m phi}) exp(-k zeta), with J_m' = (J_{m-1} - J_{m+1})/2 and
  // m J_m(x)/x = (J_{m-1} + J_{m+1})/2 (regular on the axis).
  const double rho = std::hypot(x, y), phi = std::atan2(y, x);
  const double cphi = std::cos(phi), sphi = std::sin(phi);
  const auto &C = ahead ? sl.pipe_ahead : sl.pipe_behind;
  const auto &W = ahead ? sl.pipe_weight_ahead : sl.pipe_weight_behind;
  const double dz_sign = ahead ? -1.0 : 1.0;  // d/dz' of exp(-k zeta)
  // Bounds of the modes' shares at the point (|J_m| <= 1), up to where even the lowest mode's
  // bound would fall below pipe_mode_precision of it.
  const double last = pipe_modes.front().k * zeta - std::log(pipe_mode_precision);
  double largest = 0.0;
  size_t q_end = 0;
  for (; q_end < pipe_modes.size() && !(pipe_modes[q_end].k * zeta > last); ++q_end)
    largest = std::max(largest, W[q_end] * std::exp(-pipe_modes[q_end].k * zeta));
  const double cut = pipe_mode_precision * largest;
  StaticVector<3> grad[4];
  for (size_t q = 0; q < q_end; ++q) {
    const PipeMode &mode = pipe_modes[q];
    const double decay = std::exp(-mode.k * zeta);
    if (!(W[q] * decay >= cut) || W[q] == 0.0)
      continue;
    const double x_arg = mode.k * rho;
    const int m = mode.m;
    // J_{m-1} by the (stable) downward recurrence J_{m-1} = (2m/x) J_m - J_{m+1}; J_{-1} = -J_1.
    const double Jm = gsl_sf_bessel_Jn(m, x_arg), Jp = gsl_sf_bessel_Jn(m + 1, x_arg);
    const double Jl = m == 0 ? -Jp : x_arg > 0.0 ? 2.0 * m / x_arg * Jm - Jp : (m == 1 ? 1.0 : 0.0);
    const double d_rho = 0.5 * (Jl - Jp), d_phi = m == 0 ? 0.0 : 0.5 * (Jl + Jp);
    const double a = mode.norm * decay;
    const std::complex<double> e = std::polar(1.0, double(m) * phi);
    for (size_t c = 0; c < 4; ++c) {
      const std::complex<double> Z = C[q][c] * e;
      const double gr = a * mode.k * d_rho * Z.real(), gp = -a * mode.k * d_phi * Z.imag();
      grad[c] += StaticVector<3>(gr * cphi - gp * sphi, gr * sphi + gp * cphi, dz_sign * a * mode.k * Jm * Z.real());
    }
  }
  Er = -grad[0];
  Br = StaticVector<3>(grad[3][1] - grad[2][2], grad[1][2] - grad[3][0], grad[2][0] - grad[1][1]);
}

template <typename G>
bool TSpaceCharge_Field<G>::plates_mode_field(const V_SLICE &sl, double a, double y, double b, StaticVector<3> &Er,
                                              StaticVector<3> &Br) const
{
  // Gradient of each potential component: d/dy, d/dD and (1/D) d/dtheta of
  // eps_m/(2 pi h) sin(k (y + h)) K_m(k D) Re(P e^{i m theta}), with
  // K_m' = -(K_{m-1} + K_{m+1})/2 and m K_m(x)/x = (K_{m+1} - K_{m-1})/2.
  constexpr size_t M = plates_orders;
  const double h = plates_half_gap(kernel);
  const double D = std::hypot(a, b), theta = std::atan2(b, a), ct = std::cos(theta), st = std::sin(theta);
  StaticVector<3> grad[4];
  double K[M + 2];
  double first = 0.0, first_decay = 0.0;  // size of mode 1's share, its decay
  for (size_t n = 0; n < plates_modes; ++n) {
    const double k = double(n + 1) * M_PI / (2.0 * h), x = k * D;
    const double decay = std::exp(-k * (D - sl.plate_reach));  // I K = (I e^{-k reach}) (K e^{x}) decay
    if (n == 0)
      first_decay = decay;
    else if (decay < pipe_mode_precision * first_decay)
      break;  // mode n and beyond fall below 1e-7 of mode 1
    gsl_sf_bessel_Kn_scaled_array(0, int(M + 1), x, K);
    const std::array<std::complex<double>, 4> *P = sl.plate_moments.data() + n * (M + 1);
    const double s = std::sin(k * (y + h)), cy = std::cos(k * (y + h));
    double size_n = 0.0, last = 0.0;
    for (size_t m = 0; m <= M; ++m) {
      const double A = (m == 0 ? 1.0 : 2.0) / (2.0 * M_PI * h) * decay;
      const double Km = K[m], Kl = m == 0 ? K[1] : K[m - 1], Kp = K[m + 1];
      const double dK = -0.5 * (Kl + Kp), mK = m == 0 ? 0.0 : 0.5 * (Kp - Kl);
      const std::complex<double> e = std::polar(1.0, double(m) * theta);
      for (size_t c = 0; c < 4; ++c) {
        const std::complex<double> Z = P[m][c] * e;
        const double gD = A * s * k * dK * Z.real(), gT = -A * s * k * mK * Z.imag();
        grad[c] += StaticVector<3>(gD * ct - gT * st, A * k * cy * Km * Z.real(), gD * st + gT * ct);
      }
      const double t = A * k * std::abs(Km) * (std::abs(P[m][0]) + std::abs(P[m][1]) + std::abs(P[m][2]) + std::abs(P[m][3]));
      size_n += t;
      if (m == M)
        last = t;
    }
    if (n == 0)
      first = size_n;
    if (last > pipe_mode_precision * first)
      return false;  // the orders have not converged at this distance
  }
  Er = -grad[0];
  Br = StaticVector<3>(grad[3][1] - grad[2][2], grad[1][2] - grad[3][0], grad[2][0] - grad[1][1]);
  return true;
}

template <typename G>
std::pair<StaticVector<3>, StaticVector<3>> TSpaceCharge_Field<G>::field_at(double x, double y, double z) const
{
  StaticVector<3> E, B;
  if (empty || slices.empty())
    return {E, B};
  // The bunch's mesh serves its inner part; its outer cells and one and a half of its three
  // margin cells, where the spline's stencil reaches the face and takes one-sided weights, are
  // left to the near zone's mesh when there is one.
  const bool near_zone = !slices.empty() && std::all_of(slices.begin(), slices.end(), [](const V_SLICE &sl) {
    return sl.empty || sl.has_near;
  });
  const double inset = near_zone ? face_inset_cells : 0.0;
  const double u0 = (x - x0) / hx, v0 = (y - y0) / hy, w0 = (z - z0) / hz;
  const bool in_core = inset <= u0 && u0 <= double(Nx - 1) - inset && inset <= v0 && v0 <= double(Ny - 1) - inset &&
                       inset <= w0 && w0 <= double(Nz - 1) - inset;
  if (in_core || (!near_zone && inside_box(x, y, z)))
    return mesh_field(x, y, z);

  // Outside the box: the near zone's mesh; beyond it nothing in or behind a grounded conductor,
  // the pipe's modes ahead of or behind a slice inside a pipe, else free-space forms per slice.
  const bool walled_off = beyond_wall(x, y);
  bool in_near_zone = false;
  StaticVector<3> E_wall, B_wall;
  for (const V_SLICE &sl : slices) {
    if (sl.empty)
      continue;
    // Inside a pipe, R/2 or more ahead of or behind the slice's sources, its modes: the near
    // zone's mesh, whose pipe kernel screens each source about its own axis and misses the
    // exponentially small remainder there by a few per cent of the bunch's own field, gives way
    // to them.
    if (!sl.pipe_ahead.empty() && !walled_off) {
      const double dz = sl.gamma * (z - sl.centroid[2]), R = pipe_radius(kernel);
      const double ahead = dz - sl.front, behind = sl.back - dz;
      if (ahead >= pipe_mode_reach * R || behind >= pipe_mode_reach * R) {
        StaticVector<3> Er, Br, Es, Bs;
        pipe_mode_field(sl, x, y, ahead >= 0.0 ? ahead : behind, ahead >= 0.0, Er, Br);
        boost_to_lab(sl.beta, sl.gamma, Er, Br, Es, Bs);
        E += Es / eps0_e_mm;
        B += Bs / eps0_e_mm_c;
        continue;
      }
    }
    if (!sl.plate_moments.empty() && !walled_off) {
      const double a = x - sl.centroid[0], b = sl.gamma * (z - sl.centroid[2]);
      StaticVector<3> Er, Br;
      if (std::hypot(a, b) >= sl.plate_reach + plates_mode_reach * plates_half_gap(kernel) &&
          plates_mode_field(sl, a, y, b, Er, Br)) {
        StaticVector<3> Es, Bs;
        boost_to_lab(sl.beta, sl.gamma, Er, Br, Es, Bs);
        E += Es / eps0_e_mm;
        B += Bs / eps0_e_mm_c;
        continue;
      }
    }
    // The displaced bunch's images along its planes; beyond the near zone between plates the
    // slow slices image their charge in the plates themselves instead (below).
    const bool plate_images = !sl.plate_moments.empty();
    if (!plate_images)
      add_wall_images(sl, x, y, z, E_wall, B_wall);
    if (sl.has_near) {
      const double u = (x - sl.near_origin[0]) / sl.near_step[0], v = (y - sl.near_origin[1]) / sl.near_step[1],
                   w = (z - sl.near_origin[2]) / sl.near_step[2];
      const double um = double(Nx - 1), vm = double(Ny - 1), wm = double(Nz - 1);
      const double in = near_inset();
      if (in <= u && u <= um - in && in <= v && v <= vm - in && in <= w && w <= wm - in) {
        const double uu = std::min(u, um), vv = std::min(v, vm), ww = std::min(w, wm);
        const StaticVector<4> Px = sl.near_potential.deriv_x(uu, vv, ww) / sl.near_step[0];
        const StaticVector<4> Py = sl.near_potential.deriv_y(uu, vv, ww) / sl.near_step[1];
        const StaticVector<4> Pz = sl.near_potential.deriv_z(uu, vv, ww) / (sl.gamma * sl.near_step[2]);
        const StaticVector<3> Er(-Px[0], -Py[0], -Pz[0]);
        const StaticVector<3> Br(Py[3] - Pz[2], Pz[1] - Px[3], Px[2] - Py[1]);
        StaticVector<3> Es, Bs;
        boost_to_lab(sl.beta, sl.gamma, Er, Br, Es, Bs);
        E += Es / eps0_e_mm;
        B += Bs / eps0_e_mm_c;
        in_near_zone = true;
        if (plate_images)
          add_wall_images(sl, x, y, z, E_wall, B_wall);
        continue;
      }
    }
    if (walled_off)
      continue;
    if (gamma_2d_threshold > sl.gamma) {
      const StaticVector<3> d(x - sl.centroid[0], y - sl.centroid[1], sl.gamma * (z - sl.centroid[2]));
      StaticVector<3> Er, Br;
      if (far_factor * norm(d) > sl.rmax) {
        // Taylor series of the unit-charge field d/|d|^3 about d; the moments turn it into the
        // field of the sources (sum of q (d - delta)/|d - delta|^3) and of their currents.
        std::array<std::array<double, n_moments_3d>, 3> Sv;
        point_series().evaluate(d.data(), 3.0, Sv);
        for (size_t j = n_moments_3d; j-- > 0;) {
          const StaticVector<4> &m = sl.moments[j];
          const StaticVector<3> S(Sv[0][j], Sv[1][j], Sv[2][j]);
          Er += m[0] * S;
          Br += cross(StaticVector<3>(m[1], m[2], m[3]), S);
        }
      } else {
        for (const SOURCE_3D &o : sl.sources) {
          const StaticVector<3> e(d[0] - o.dx, d[1] - o.dy, d[2] - o.dz);
          const double r2 = dot(e, e);
          if (r2 == 0.0)
            continue;
          const double inv_r3 = 1.0 / (r2 * std::sqrt(r2));
          Er += (o.q * inv_r3) * e;
          Br += cross(StaticVector<3>(o.qvx, o.qvy, o.qvz), e) * inv_r3;
        }
      }
      if (plate_images) {
        // Between plates, nearer than the plates' modes serve: the images of the slice's charge,
        // taken at its centroid, in the plates at +-h: charges (-1)^n Q at heights
        // (-1)^n cy + 2 n h, n != 0, summed in pairs of n and -n to 40 with half the next pair
        // for the alternating tail.
        const double h = plates_half_gap(kernel), Q = sl.moments[0][0], cy = sl.centroid[1];
        auto pair = [&](int n) {
          StaticVector<3> f;
          for (const int m : {n, -n}) {
            const double yn = (m % 2 ? -cy : cy) + 2.0 * m * h;
            const StaticVector<3> e(d[0], y - yn, d[2]);
            const double r2 = dot(e, e);
            f += e / (r2 * std::sqrt(r2));
          }
          return (n % 2 ? -Q : Q) * f;
        };
        constexpr int pairs = 40;
        for (int n = 1; n <= pairs; ++n)
          Er += pair(n);
        Er += 0.5 * pair(pairs + 1);
      }
      StaticVector<3> Es, Bs;
      boost_to_lab(sl.beta, sl.gamma, Er, Br, Es, Bs);
      E += Es / four_pi_eps0_e_mm;
      B += Bs / four_pi_eps0_e_mm_c;
    } else {
      add_far_field_2d(sl, x, y, z, E, B);
    }
  }
  if (walled_off && !in_near_zone)
    return {E, B};
  return {E + E_wall, B + B_wall};
}


// Wall images of a displaced slice, along the bunch's planes, inside the walls (E [V/m], B [T]):
// added to each slice's field but where its conductor's modes serve (they hold the images).
template <typename G>
void TSpaceCharge_Field<G>::add_wall_images(const V_SLICE &sl, double x, double y, double z, StaticVector<3> &E_wall,
                                            StaticVector<3> &B_wall) const
{
  if (sl.empty || sl.wall_terms == 0)
    return;
  const double w_plane = (z - z0) / hz;
  if (!(w_plane >= 0.0 && w_plane <= double(Nz - 1)))
    return;
  const std::complex<double> u = sl.wall_factor * (std::complex<double>(x, y) - sl.wall_centre);
  if (std::is_same_v<G, GreensFunction::IntegratedCoulomb_LongCylinder> && !(std::norm(u) < 1.0))
    return;
  // Between plates the series in u converges only for 2 |u| below pi/2 less the centre's
  // shift (about one half gap from the centre); beyond, the displaced bunch's images are left out.
  if (std::is_same_v<G, GreensFunction::IntegratedCoulomb_HorizontalPlates> &&
      !(2.0 * std::abs(u) < 0.5 * M_PI - 2.0 * sl.wall_factor * std::fabs(sl.wall_centre.imag())))
    return;
  const size_t kz = std::min(size_t(w_plane), Nz - 1);
  const double f = w_plane - double(kz);
  auto horner = [&](size_t plane) {
    const std::complex<double> *M = sl.wall_series.data() + plane * sl.wall_terms;
    std::complex<double> sum = 0.0;
    for (size_t t = sl.wall_terms; t-- > 0;)
      sum = sum * u + M[t];
    return sum;
  };
  std::complex<double> Ec = (1.0 - f) * horner(kz);
  if (kz + 1 < Nz)
    Ec += f * horner(kz + 1);
  Ec *= sl.wall_scale;
  StaticVector<3> Es, Bs;
  boost_to_lab(sl.beta, sl.gamma, StaticVector<3>(Ec.real(), -Ec.imag(), 0.0), StaticVector<3>(), Es, Bs);
  E_wall += Es / eps0_e_mm;
  B_wall += Bs / eps0_e_mm_c;
}

// Inside the bunch's mesh: every slice's potentials differentiated by the spline and boosted to
// the lab, and the wall images.
template <typename G>
std::pair<StaticVector<3>, StaticVector<3>> TSpaceCharge_Field<G>::mesh_field(double x, double y, double z) const
{
  StaticVector<3> E, B;
  // Node coordinates, kept on the mesh against rounding at the far faces.
  const double u = std::min((x - x0) / hx, double(Nx - 1));
  const double v = std::min((y - y0) / hy, double(Ny - 1));
  const double w = std::min((z - z0) / hz, double(Nz - 1));
  for (const V_SLICE &sl : slices) {
    if (sl.empty)
      continue;
    const StaticVector<4> Px = sl.potential.deriv_x(u, v, w) / hx;
    const StaticVector<4> Py = sl.potential.deriv_y(u, v, w) / hy;
    const StaticVector<4> Pz = sl.potential.deriv_z(u, v, w) / (sl.gamma * hz);  // rest-frame dz' = gamma dz
    // E' = -grad phi, B' = curl A (rest frame, unscaled).
    const StaticVector<3> Er(-Px[0], -Py[0], -Pz[0]);
    const StaticVector<3> Br(Py[3] - Pz[2], Pz[1] - Px[3], Px[2] - Py[1]);
    boost_to_lab(sl.beta, sl.gamma, Er, Br, E, B);
  }
  StaticVector<3> E_wall, B_wall;
  for (const V_SLICE &sl : slices)
    add_wall_images(sl, x, y, z, E_wall, B_wall);
  return {E / eps0_e_mm + E_wall, B / eps0_e_mm_c + B_wall};
}

// Beyond the near zone, an ultra-relativistic slice: each z-plane is a sheet of line charges
// q/hz [e/mm], whose field is two-dimensional; B = beta x E / c in the lab.
template <typename G>
void TSpaceCharge_Field<G>::add_far_field_2d(const V_SLICE &sl, double x, double y, double z, StaticVector<3> &E,
                                             StaticVector<3> &B) const
{
  const double kz = std::round((z - z0) / hz);
  if (!(kz >= 0.0 && kz < double(Nz)))
    return;
  const size_t k = size_t(kz);
  const double dx = x - sl.plane_centroids[k][0], dy = y - sl.plane_centroids[k][1];
  double fx = 0.0, fy = 0.0;
  if (far_factor * std::hypot(dx, dy) > sl.plane_rmax[k]) {
    std::array<std::array<double, n_moments_2d>, 2> T;
    const double dv[2] = {dx, dy};
    line_series().evaluate(dv, 2.0, T);
    const std::valarray<double> &m = sl.plane_moments[k];
    for (size_t j = n_moments_2d; j-- > 0;) {
      fx += m[j] * T[0][j];
      fy += m[j] * T[1][j];
    }
  } else {
    for (const auto &o : sl.plane_sources[k]) {
      const double ex = dx - o.dx, ey = dy - o.dy, r2 = ex * ex + ey * ey;
      if (r2 == 0.0)
        continue;
      fx += o.q * ex / r2;
      fy += o.q * ey / r2;
    }
  }
  if constexpr (std::is_same_v<G, GreensFunction::IntegratedCoulomb_HorizontalPlates>) {
    // Between plates the plane's charge Q, taken at its centroid midway between plates at
    // its own height +-h (the kernel's images; the walls' images above add the displacement),
    // gives Ex - i Ey = Q (pi/2h)/sinh(pi u/2h), u = w - centroid: the free-space Q/u plus
    // the images' field, which is added here (the higher moments' images are left out).
    const double h = kernel.half_gap, a = M_PI / (2.0 * h);
    const std::complex<double> u(dx, dy);
    const std::complex<double> D = sl.plane_moments[k][0] * (a / std::sinh(a * u) - 1.0 / u);
    if (std::isfinite(D.real()) && std::isfinite(D.imag())) {
      fx += D.real();
      fy -= D.imag();
    }
  }
  const StaticVector<3> Ef = StaticVector<3>(fx, fy, 0.0) / (hz * two_pi_eps0_e_mm);
  E += Ef;
  B += cross(sl.beta, Ef) / c_light;
}

template <typename G>
double TSpaceCharge_Field<G>::get_Q(double x, double y, double z) const
{
  const double cell = hx * hy * hz;  // [mm^3]
  if (!(cell > 0.0) || !inside_box(x, y, z))
    return 0.0;
  const double u = std::min((x - x0) / hx, double(Nx - 1));
  const double v = std::min((y - y0) / hy, double(Ny - 1));
  const double w = std::min((z - z0) / hz, double(Nz - 1));
  return Q_mesh(u, v, w) / cell;
}

template <typename G>
StaticVector<3> TSpaceCharge_Field<G>::get_V(double x, double y, double z) const
{
  if (!(hx * hy * hz > 0.0) || !inside_box(x, y, z))
    return StaticVector<3>();
  const double u = std::min((x - x0) / hx, double(Nx - 1));
  const double v = std::min((y - y0) / hy, double(Ny - 1));
  const double w = std::min((z - z0) / hz, double(Nz - 1));
  return V_mesh(u, v, w);
}

namespace {
  // Common frame of the vector probes: the length check and the error policy (every failure
  // surfaces as Quolvar::TRACKING_FAILURE, except the user's interrupt and memory refused).
  template <typename Fn>
  void vector_probe(const VectorNd &x, const VectorNd &y, const VectorNd &z, Fn &&fn)
  {
    if (x.size() != y.size() || x.size() != z.size()) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "the vectors 'x', 'y', and 'z' must have the same number of elements.\n";
      throw Quolvar::TRACKING_FAILURE;
    }
    try {
      fn(size_t(x.size()));
    } catch (const Quolvar::Interrupted &) {
      throw;
    } catch (const std::bad_alloc &) {
      throw;
    } catch (...) {
      throw Quolvar::TRACKING_FAILURE;
    }
  }
}

template <typename G>
VectorNd TSpaceCharge_Field<G>::get_Q(const VectorNd &x, const VectorNd &y, const VectorNd &z) const
{
  VectorNd result;
  vector_probe(x, y, z, [&](size_t N) {
    result = VectorNd(N);
    parallel_for(Quolvar::effective_threads(), size_t(0), N, [&](size_t, size_t a, size_t b) {
      for (size_t i = a; i < b; ++i) {
        const Eigen::Index k = Eigen::Index(i);
        result[k] = get_Q(x[k], y[k], z[k]);
      }
    });
  });
  return result;
}

template <typename G>
MatrixNd TSpaceCharge_Field<G>::get_V(const VectorNd &x, const VectorNd &y, const VectorNd &z) const
{
  MatrixNd result;
  vector_probe(x, y, z, [&](size_t N) {
    result = MatrixNd(N, 3);
    parallel_for(Quolvar::effective_threads(), size_t(0), N, [&](size_t, size_t a, size_t b) {
      for (size_t i = a; i < b; ++i) {
        const Eigen::Index k = Eigen::Index(i);
        const StaticVector<3> V = get_V(x[k], y[k], z[k]);
        for (int c = 0; c < 3; ++c)
          result(k, c) = V[size_t(c)];
      }
    });
  });
  return result;
}

template class TSpaceCharge_Field<GreensFunction::IntegratedCoulomb>;
template class TSpaceCharge_Field<GreensFunction::IntegratedCoulomb_LongCylinder>;
template class TSpaceCharge_Field<GreensFunction::IntegratedCoulomb_HorizontalPlates>;
