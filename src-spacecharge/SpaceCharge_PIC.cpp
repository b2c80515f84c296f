#include "SpaceCharge_PIC.hh"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "fftw_planner.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace {
  // e / eps0 [V m]: turns Q [e] times a potential gradient of (charge [e] x kernel [1/mm]) per mm
  // into a force in MeV/m (e = 1.602176565e-19 C, eps0 = 1 / (4 pi 1e-7 c^2)).
  constexpr double e_over_eps0 = 1.8095127390584238e-8;
  constexpr double mm_per_m = 1e3;
  constexpr double min_extent = 0.001;  // [mm] floor of a box side (flat or line-like bunches)
  constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();

  // Adds the seconds since `start` to `total` and restarts the clock.
  struct PhaseClock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    void lap(double &total)
    {
      const auto now = std::chrono::steady_clock::now();
      total += std::chrono::duration<double>(now - start).count();
      start = now;
    }
  };

  inline StaticVector<3> position_of(const ParticleT &p) { return StaticVector<3>(p.X, p.Y, p.Z); }
}

template <typename G>
void SpaceCharge_PIC<G>::set_defaults()
{
  velocity_slices = 1;
  smooth = 0.0;
  mirror_charge_tolerance = 0.01;
  mirror = Frame(Vector3d(not_a_number, not_a_number, not_a_number), Rotation());
}

template <typename G>
void SpaceCharge_PIC<G>::destroy_plans()
{
  std::lock_guard<std::mutex> lock(Quolvar::fftw_planner_mutex());
  if (plan_r2c)
    fftw_destroy_plan(plan_r2c);
  if (plan_c2r)
    fftw_destroy_plan(plan_c2r);
  plan_r2c = plan_c2r = nullptr;
}

template <typename G>
SpaceCharge_PIC<G>::SpaceCharge_PIC(size_t nx, size_t ny, size_t nz)
{
  set_defaults();
  init_pic(nx, ny, nz);
}

template <typename G>
SpaceCharge_PIC<G>::SpaceCharge_PIC(const SpaceCharge_PIC &other) : SpaceCharge()
{
  set_defaults();
  copy_settings_from(other);
}

template <typename G>
void SpaceCharge_PIC<G>::copy_settings_from(const SpaceCharge_PIC &other)
{
  init_pic(other.Nx, other.Ny, other.Nz);
  mirror = other.mirror;
  green = other.green;
  mirror_charge_tolerance = other.mirror_charge_tolerance;
  velocity_slices = other.velocity_slices;
  set_smooth(other.smooth);
}

template <typename G>
SpaceCharge_PIC<G> &SpaceCharge_PIC<G>::operator=(const SpaceCharge_PIC &other)
{
  if (this == &other)
    return *this;
  destroy_plans();
  copy_settings_from(other);
  return *this;
}

template <typename G>
SpaceCharge_PIC<G>::~SpaceCharge_PIC()
{
  destroy_plans();
}

template <typename G>
bool SpaceCharge_PIC<G>::init_pic(size_t nx, size_t ny, size_t nz)
{
  Nx = nx ? nx : 16;
  Ny = ny ? ny : 16;
  Nz = nz ? nz : 16;
  destroy_plans();
  work_mesh = RealMesh(2 * Nx, 2 * Ny, 2 * Nz);
  green_mesh = RealMesh(2 * Nx, 2 * Ny, 2 * Nz);
  work_spectrum = ComplexMesh(2 * Nx, 2 * Ny, Nz + 1);
  green_spectrum = ComplexMesh(2 * Nx, 2 * Ny, Nz + 1);
  smooth_spectrum = ComplexMesh(2 * Nx, 2 * Ny, Nz + 1);
  potential_mesh = TMesh3d_CINT<StaticVector<4>>(Nx, Ny, Nz);
  {
    std::lock_guard<std::mutex> lock(Quolvar::fftw_planner_mutex());
    Quolvar::fftw_set_planner_threads(Quolvar::effective_threads());
    auto *spectrum = reinterpret_cast<fftw_complex *>(work_spectrum.data.data());
    plan_r2c = fftw_plan_dft_r2c_3d(int(2 * Nx), int(2 * Ny), int(2 * Nz), work_mesh.data.data(), spectrum, FFTW_MEASURE);
    if (plan_r2c)
      plan_c2r = fftw_plan_dft_c2r_3d(int(2 * Nx), int(2 * Ny), int(2 * Nz), spectrum, work_mesh.data.data(), FFTW_MEASURE);
    if (plan_r2c && !plan_c2r) {
      fftw_destroy_plan(plan_r2c);
      plan_r2c = nullptr;
    }
  }
  if (!has_plans())
    return false;
  set_smooth(smooth);  // planning with FFTW_MEASURE overwrote the arrays
  return true;
}

template <typename G>
void SpaceCharge_PIC<G>::set_smooth(double s)
{
  if (!std::isfinite(s)) {
    Quolvar::error() << "smoothing width must be finite\n";
    return;
  }
  smooth = s;
  if (s == 0.0 || !has_plans()) {
    std::fill(smooth_spectrum.data.begin(), smooth_spectrum.data.end(), std::complex<double>(1.0, 0.0));
    return;
  }
  // exp(-r^2/s^2) in cell units at every signed offset |i| < Nx, |j| < Ny, |k| < Nz, an offset -i
  // stored at 2Nx - i; the nodes Nx, Ny, Nz stay 0. Normalised to unit sum, so the filter keeps
  // the total charge (its zero-frequency value is 1).
  std::fill(work_mesh.data.begin(), work_mesh.data.end(), 0.0);
  const size_t nx2 = 2 * Nx, ny2 = 2 * Ny, nz2 = 2 * Nz;
  for (size_t a = 0; a < nx2; ++a) {
    if (a == Nx)
      continue;
    const double i = a < Nx ? double(a) : double(a) - double(nx2);
    for (size_t b = 0; b < ny2; ++b) {
      if (b == Ny)
        continue;
      const double j = b < Ny ? double(b) : double(b) - double(ny2);
      for (size_t c = 0; c < nz2; ++c) {
        if (c == Nz)
          continue;
        const double k = c < Nz ? double(c) : double(c) - double(nz2);
        const double u = i / s, v = j / s, w = k / s;
        work_mesh.data[c + nz2 * (b + ny2 * a)] = std::exp(-(u * u + v * v + w * w));
      }
    }
  }
  double sum = 0.0;
  for (double v : work_mesh.data)
    sum += v;
  for (double &v : work_mesh.data)
    v /= sum;
  fftw_execute(plan_r2c);
  smooth_spectrum = work_spectrum;
}

template <typename G>
void SpaceCharge_PIC<G>::set_mirror_charge_tolerance(double t)
{
  if (!std::isfinite(t) || t < 0.0) {
    Quolvar::error() << "mirror-charge tolerance must be finite and non-negative\n";
    return;
  }
  mirror_charge_tolerance = t;
}

template <typename G>
void SpaceCharge_PIC<G>::set_mirror(double z)
{
  mirror = Frame(Vector3d(0.0, 0.0, mm_per_m * z), Rotation());
}

template <typename G>
void SpaceCharge_PIC<G>::set_mirror(double x, double y, double z)
{
  mirror = Frame(Vector3d(mm_per_m * x, mm_per_m * y, mm_per_m * z), Rotation());
}

template <typename G>
void SpaceCharge_PIC<G>::set_mirror(double x, double y, double z, double a, double b, double c)
{
  mirror = Frame(Vector3d(mm_per_m * x, mm_per_m * y, mm_per_m * z), Rotation(a, c, b));
}

template <typename G>
void SpaceCharge_PIC<G>::set_mirror(const MatrixNd &M)
{
  const Eigen::Index n = M.size();
  if (n == 1) {
    set_mirror(M(0, 0));
    return;
  }
  if (n != 7) {
    Quolvar::error() << "set_mirror() expects a 1-element (z [m]) or a 7-element (x0, y0, z0 [mm], q0, q1, q2, q3) argument\n";
    return;
  }
  const double *p = M.data();  // 1 x 7 or 7 x 1: storage order is the element order
  mirror = Frame(Vector3d(p[0], p[1], p[2]), Rotation(Quaternion(p[3], p[4], p[5], p[6])));
}

template <typename G>
MatrixNd SpaceCharge_PIC<G>::get_mirror() const
{
  MatrixNd M(1, 7);
  const auto a = mirror.to_array();
  for (int i = 0; i < 7; ++i)
    M(0, i) = a[i];
  return M;
}

template <typename G>
void SpaceCharge_PIC<G>::change_reference_frame_cathode(const Bunch6dT &bunch, const StaticVector<3> &beta,
                                                        const ParticleSelector &selector)
{
  const Frame m = mirror;
  auto to_lab = [&m](ParticleT p, StaticVector<3> &r, StaticVector<3> &v) {
    r = position_of(p) / m;
    const StaticVector<3> P = StaticVector<3>(p.Px, p.Py, p.Pz) / m.rotation;
    p.Px = P[0], p.Py = P[1], p.Pz = P[2];
    v = p.get_Vx_Vy_Vz();
  };
  change_reference_frame_(bunch, bunch.coasting(), beta, selector, to_lab);
}

template <typename G>
void SpaceCharge_PIC<G>::compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector)
{
  compute_force_(F, bunch, selector);
}

template <typename G>
void SpaceCharge_PIC<G>::compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector)
{
  compute_force_(F, bunch, selector);
}

template <typename G>
template <typename BunchT>
void SpaceCharge_PIC<G>::compute_force_(MatrixNd &F, const BunchT &bunch, const ParticleSelector &selector)
{
  constexpr bool time_based = std::is_same_v<BunchT, Bunch6dT>;
  timings = SpaceCharge_PIC_Timings();
  PhaseClock clock;
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  F.resize(Eigen::Index(N), 3);
  F.setZero();
  if (N == 0)
    return;
  if (!has_plans()) {
    Quolvar::error() << "space-charge engine without FFT plans: forces set to zero\n";
    return;
  }
  if (Nx < 2 || Ny < 2 || Nz < 2) {
    Quolvar::error() << "space-charge mesh of " << Nx << " x " << Ny << " x " << Nz
                     << " nodes: at least 2 nodes per axis are needed, forces set to zero\n";
    return;
  }
  const size_t nthreads = Quolvar::effective_threads();

  // Lab velocities and acceptance, once per call.
  lab_velocities.resize(N);
  accepted.resize(N);
  parallel_for(nthreads, size_t(0), N, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      accepted[i] = selector(particles[i]) ? 1 : 0;
      if (accepted[i])
        lab_velocities[i] = particles[i].get_Vx_Vy_Vz();
    }
  });
  size_t n_accepted = 0;
  double v_min = inf, v_max = -inf;
  for (size_t i = 0; i < N; ++i)
    if (accepted[i]) {
      ++n_accepted;
      const double bz = lab_velocities[i][2];
      if (bz < v_min) v_min = bz;
      if (bz > v_max) v_max = bz;
    }
  if (n_accepted < 2)
    return;

  bool mirror_in_use = false;
  if constexpr (time_based)
    mirror_in_use = !std::isnan(mirror.origin[0]);

  // Slice edges: half-open [b_s, b_s+1), the last one closed, so every particle with a finite
  // beta_z belongs to exactly one slice. One velocity: one slice. More slices than particles
  // would only add empty ones (one field solve each): at most one per accepted particle.
  const size_t n_slices = (v_min == v_max) ? 1 : std::min(velocity_slices, n_accepted);
  auto edge = [&](size_t s) {
    return n_slices == 1 ? (s == 0 ? v_min : v_max)
                         : (double(s) * v_max + double(n_slices - s) * v_min) / double(n_slices);
  };
  // Coasting period: a Bunch6dT's in z [mm], a Bunch6d's in arrival time [mm/c] (below).
  const double coasting = bunch.coasting();
  const double cell_norm = 1.0 / double(8 * Nx * Ny * Nz);
  const size_t nx2 = 2 * Nx, ny2 = 2 * Ny, nz2 = 2 * Nz, nzc = Nz + 1;
  const size_t n_spectrum = nx2 * ny2 * nzc;

  for (size_t s = 0; s < n_slices; ++s) {
    const double b_lo = edge(s), b_hi = edge(s + 1);
    const bool last = s + 1 == n_slices;
    // With a single configured slice every accepted particle is a source (a NaN beta_z included).
    auto in_slice = [&](size_t i) {
      if (!accepted[i])
        return false;
      if (velocity_slices == 1)
        return true;
      const double bz = lab_velocities[i][2];
      return b_lo <= bz && (bz < b_hi || (last && bz <= b_hi));
    };
    auto in_velocity_range = [&](size_t i) {
      const double bz = lab_velocities[i][2];
      return accepted[i] && b_lo <= bz && (bz < b_hi || (last && bz <= b_hi));
    };

    // Mean velocity of the slice (N-weighted).
    StaticVector<3> sum_v;
    double sum_N = 0.0;
    size_t weighted = 0;  // members with N != 0
    for (size_t i = 0; i < N; ++i)
      if (in_velocity_range(i) && particles[i].N != 0.0) {
        ++weighted;
        sum_v += particles[i].N * lab_velocities[i];
        sum_N += particles[i].N;
      }
    if (weighted == 0)
      continue;  // nothing of this slice can act
    const StaticVector<3> beta_s = sum_N != 0.0 ? sum_v / sum_N : StaticVector<3>();
    const double beta2 = dot(beta_s, beta_s);
    if (!(beta2 < 1.0))
      continue;  // no rest frame
    const double gamma_s = 1.0 / std::sqrt(1.0 - beta2);
    // Spatial period in the lab [mm]. A Bunch6d's period in arrival time becomes a length with
    // the slice's mean beta_z, the speed with which its particles are carried from their
    // arrival times to a common time (z = beta_z (t_mean - t)).
    const double z_period = time_based ? coasting : std::fabs(beta_s[2]) * coasting;

    if constexpr (time_based) {
      if (mirror_in_use)
        change_reference_frame_cathode(bunch, beta_s, selector);
      else
        change_reference_frame(bunch, beta_s, selector);
    } else {
      change_reference_frame(bunch, beta_s, selector);
    }

    // Box around every accepted particle (all slices: each receives this slice's field).
    StaticVector<3> lo(inf, inf, inf), hi(-inf, -inf, -inf);
    for (size_t i = 0; i < N; ++i)
      if (accepted[i])
        for (int c = 0; c < 3; ++c) {
          const double x = rest_positions[i][c];
          if (x < lo[c]) lo[c] = x;
          if (x > hi[c]) hi[c] = x;
        }
    if (hi[0] == lo[0] && hi[1] == lo[1] && hi[2] == lo[2])
      return;  // all at one point: no field can be resolved
    double ext[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};

    // Cathode images: a bunch close to the plane, relative to its size, sees its mirror image.
    bool images = false;
    double z_top = 0.0;
    if (mirror_in_use) {
      images = mirror_charge_tolerance == 0.0 ||
               GreensFunction::hypot3(ext[0], ext[1], ext[2]) >=
                 2.0 * std::max(lo[2], 0.0) * std::sqrt(mirror_charge_tolerance);
      if (images) {
        z_top = hi[2];
        lo[2] = -hi[2];
        ext[2] = 2.0 * hi[2];
      }
    }
    const double Lx = std::max(min_extent, ext[0]), Ly = std::max(min_extent, ext[1]), Lz = std::max(min_extent, ext[2]);
    const double hx = Lx / double(Nx - 1), hy = Ly / double(Ny - 1), hz = Lz / double(Nz - 1);  // [mm]
    const double sx = double(Nx - 1) / Lx, sy = double(Ny - 1) / Ly, sz = double(Nz - 1) / Lz;  // [1/mm]
    auto inside = [&](const StaticVector<3> &r) {
      const double x = r[0] - lo[0], y = r[1] - lo[1], z = r[2] - lo[2];
      return 0.0 <= x && x <= Lx && 0.0 <= y && y <= Ly && 0.0 <= z && z <= Lz;
    };

    // Green spectrum for this slice's cells and rest-frame period, with the smoothing folded in.
    clock.lap(timings.frame);
    GreensFunction::compute_mesh(green, green_mesh, hx, hy, hz, gamma_s * z_period);
    clock.lap(timings.green);
    fftw_execute_dft_r2c(plan_r2c, green_mesh.data.data(), reinterpret_cast<fftw_complex *>(green_spectrum.data.data()));
    parallel_for(nthreads, size_t(0), n_spectrum, [&](size_t, size_t a, size_t b) {
      for (size_t q = a; q < b; ++q)
        green_spectrum.data[q] *= smooth_spectrum.data[q];
    });

    // Four sources: charge, and charge times the rest-frame vx, vy, vz.
    clock.lap(timings.fft);
    for (int p = 0; p < 4; ++p) {
      std::fill(work_mesh.data.begin(), work_mesh.data.end(), 0.0);
      for (size_t k = 0; k < N; ++k) {
        if (!in_slice(k))
          continue;
        const auto &P = particles[k];
        if (P.Q == 0.0 || P.N == 0.0)
          continue;
        const StaticVector<3> &r = rest_positions[k];
        const StaticVector<3> &v = rest_velocities[k];
        if (images && r[2] < 0.0) {  // behind the cathode: reported, not deposited
          F(Eigen::Index(k), 0) = F(Eigen::Index(k), 1) = F(Eigen::Index(k), 2) = not_a_number;
          continue;
        }
        if (!inside(r))
          continue;
        const double QN = P.Q * P.N;
        const double w = p == 0 ? QN : QN * v[p - 1];
        const double u = (r[0] - lo[0]) * sx, vv = (r[1] - lo[1]) * sy;
        work_mesh.add_value(u, vv, (r[2] - lo[2]) * sz, w);
        if (images) {  // charge -QN at (x, y, -z) moving with (vx, vy, -vz)
          const double d = z_top - r[2];
          if (0.0 <= d && d <= Lz)
            work_mesh.add_value(u, vv, d * sz, p == 3 ? w : -w);
        }
      }
      clock.lap(timings.deposit);
      fftw_execute(plan_r2c);
      parallel_for(nthreads, size_t(0), n_spectrum, [&](size_t, size_t a, size_t b) {
        for (size_t q = a; q < b; ++q)
          work_spectrum.data[q] *= green_spectrum.data[q];
      });
      fftw_execute(plan_c2r);
      clock.lap(timings.fft);
      parallel_for(nthreads, size_t(0), Nx, [&](size_t, size_t a, size_t b) {
        for (size_t i = a; i < b; ++i)
          for (size_t j = 0; j < Ny; ++j)
            for (size_t k = 0; k < Nz; ++k)
              potential_mesh.data[k + Nz * (j + Ny * i)][p] = work_mesh.data[k + nz2 * (j + ny2 * i)] * cell_norm;
      });
      clock.lap(timings.field);
    }

    // Rest-frame fields at every accepted particle, back to the lab, Lorentz force.
    const StaticVector<3> b = beta_s;
    const double g = gamma_s, g2 = g * g / (1.0 + g);
    parallel_for(nthreads, size_t(0), N, [&](size_t, size_t a, size_t e) {
      for (size_t k = a; k < e; ++k) {
        if (!accepted[k] || std::isnan(F(Eigen::Index(k), 0)))
          continue;
        const StaticVector<3> &r = rest_positions[k];
        if (!inside(r))
          continue;
        const double u = (r[0] - lo[0]) * sx, v = (r[1] - lo[1]) * sy, w = (r[2] - lo[2]) * sz;
        const StaticVector<4> Dx = potential_mesh.deriv_x(u, v, w) * sx;
        const StaticVector<4> Dy = potential_mesh.deriv_y(u, v, w) * sy;
        const StaticVector<4> Dz = potential_mesh.deriv_z(u, v, w) * sz;
        const StaticVector<3> E_rest(-Dx[0], -Dy[0], -Dz[0]);
        const StaticVector<3> B_rest(Dy[3] - Dz[2], Dz[1] - Dx[3], Dx[2] - Dy[1]);
        const StaticVector<3> E = g * (E_rest - cross(b, B_rest)) - (g2 * dot(b, E_rest)) * b;
        const StaticVector<3> B = g * (B_rest + cross(b, E_rest)) - (g2 * dot(b, B_rest)) * b;
        const StaticVector<3> force = (particles[k].Q * e_over_eps0) * (E + cross(lab_velocities[k], B));
        for (int c = 0; c < 3; ++c)
          F(Eigen::Index(k), c) += force[c];
      }
    });
    clock.lap(timings.field);
  }

  if (mirror_in_use) {  // forces were computed in the mirror's axes
    const Rotation q = mirror.rotation;
    parallel_for(nthreads, size_t(0), N, [&](size_t, size_t a, size_t e) {
      for (size_t k = a; k < e; ++k) {
        if (!accepted[k] || std::isnan(F(Eigen::Index(k), 0)))
          continue;
        const StaticVector<3> f = q * StaticVector<3>(F(Eigen::Index(k), 0), F(Eigen::Index(k), 1), F(Eigen::Index(k), 2));
        for (int c = 0; c < 3; ++c)
          F(Eigen::Index(k), c) = f[c];
      }
    });
  }
}

template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;
template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder>;
template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates>;
