#include "LaserBeam.hh"

#include <algorithm>
#include <cmath>
#include <memory>

#include "Exception.hh"
#include "KahanSum.hh"
#include "chunk_random.hh"
#include "interrupt.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "messages.hh"
#include "parallel_for.hh"
#include "rng.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double mrad_per_rad = 1e3;
  constexpr double eV_per_MeV = 1e6;
  constexpr double mm_per_ps = Quolvar::clight / 1e9;   // c times one picosecond [mm]
  constexpr double hc_eV_nm = 1239.8419843320025;       // photon energy [eV] times wavelength [nm]
  constexpr double eV_per_mJ = 6241509074460763.0;      // 1 mJ / e
  constexpr double pi_times_1e6 = 3141592.653589793;    // pi R^2 / wavelength with R [mm], wavelength [nm] -> [mm]
  constexpr double sqrt_2_pi = 2.5066282746310002;      // sqrt(2 pi), normalisation of a Gaussian profile
  constexpr double gaussian_cutoff = 5.0;               // [rms] extent of the Gaussian profiles
  // [zR] the light counts up to this distance from the focal plane: beyond it a particle riding
  // with the pulse would meet at most 2 / (pi 200) = 0.3 % of its photons
  constexpr double rayleigh_reach = 200.0;
  constexpr double max_slices = 1e7;                    // most slices of one pulse passage

  double rayleigh_length(double R, double M2, double wavelength) { return (pi_times_1e6 * R) * R / (M2 * wavelength); }

  Vector3d unit_or_zero(const Vector3d &v)
  {
    const double n = Quolvar::scaled_norm(v[0], v[1], v[2]);
    return n > 0.0 ? v / n : Vector3d(0.0, 0.0, 0.0);
  }

  // Longitudinal velocity of a particle [c]: |Pc|/E along its direction (xp, yp, 1000).
  double beta_z(const Particle &p) { return (std::fabs(p.Pc) / p.get_total_energy()) * 1000.0 / p.get_direction_norm(); }

  // Completes a pair of per-plane values (NaN: unset): one set value serves both planes; with
  // neither set both take the common value. False when that is unset too.
  bool complete_pair(double &x, double &y, double common)
  {
    if (!std::isnan(x)) {
      if (std::isnan(y))
        y = x;
      return true;
    }
    if (!std::isnan(y)) {
      x = y;
      return true;
    }
    x = y = common;
    return !std::isnan(common);
  }
}

LaserBeam::LaserBeam() : LaserBeam(0.0) {}

LaserBeam::LaserBeam(double length_) : TimeDependent_Field(length_), length(length_)
{
  nsteps = 21;
}

bool LaserBeam::check_R() const
{
  if (complete_pair(Rx, Ry, R))
    return true;
  Quolvar::error(Quolvar::ErrorKind::Argument)
      << "LaserBeam(), uninitialized laser spot radius. You need to provide either R, or a pair Rx, Ry\n";
  return false;
}

bool LaserBeam::check_M2() const
{
  if (complete_pair(M2x, M2y, M2))
    return true;
  Quolvar::error(Quolvar::ErrorKind::Argument) << "LaserBeam(), uninitialized M2 parameter.\n";
  return false;
}

double LaserBeam::get_zR() const
{
  check_R();
  check_M2();
  return rayleigh_length(R, M2, wavelength);
}

double LaserBeam::get_zRx() const
{
  check_R();
  check_M2();
  return rayleigh_length(Rx, M2x, wavelength);
}

double LaserBeam::get_zRy() const
{
  check_R();
  check_M2();
  return rayleigh_length(Ry, M2y, wavelength);
}

// The quality factor giving the Rayleigh length: M2 = pi R^2 / (zR wavelength).
void LaserBeam::set_direction(double x, double y, double z)
{
  // the light needs a direction: its length is free, but not zero, and each component a number
  const double n = std::hypot(x, y, z);
  if (!(std::isfinite(n) && n > 0.0)) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "LaserBeam::set_direction(): the direction (" << x << ", " << y << ", " << z
        << ") must be finite and not zero; the direction is not changed\n";
    return;
  }
  direction = StaticVector<3>(x, y, z);
}

void LaserBeam::set_zR(double zR)
{
  check_R();
  M2 = rayleigh_length(R, zR, wavelength);
}

void LaserBeam::set_zRx(double zRx)
{
  check_R();
  M2x = rayleigh_length(Rx, zRx, wavelength);
}

void LaserBeam::set_zRy(double zRy)
{
  check_R();
  M2y = rayleigh_length(Ry, zRy, wavelength);
}

void LaserBeam::unset_t0()
{
  TimeDependent_Field::unset_t0();
  tLaser_IP = std::numeric_limits<double>::quiet_NaN();
}

LaserBeam::Pulse_Setup LaserBeam::get_pulse_setup() const
{
  Pulse_Setup s;
  s.n = unit_or_zero(Vector3d(direction[0], direction[1], direction[2]));
  s.e1 = unit_or_zero(Vector3d(s.n[2], 0.0, -s.n[0]));  // y x n
  if (norm_sqr(s.e1) == 0.0)                             // light along +-y: the horizontal axis x
    s.e1 = Vector3d(1.0, 0.0, 0.0);
  s.e2 = unit_or_zero(cross(s.n, s.e1));
  s.position_mm = Vector3d(position[0], position[1], position[2]) * mm_per_m;
  s.sigma_z = std::fabs(pulse_length) * mm_per_ps;
  s.zRx = rayleigh_length(Rx, M2x, wavelength);
  s.zRy = rayleigh_length(Ry, M2y, wavelength);
  s.E_gamma = hc_eV_nm / wavelength;
  s.N_gamma = pulse_energy / s.E_gamma * eV_per_mJ;
  s.length = get_length();
  return s;
}

namespace {
  // What one particle needs to know of the laser in one slice (read-only, shared by threads).
  struct SliceContext {
    const LaserBeam::Pulse_Setup &setup;
    double t_p;     // [mm/c] pulse time
    double S;       // [m] slice start from the entrance
    double dz;      // [mm] slice length
    double pulse_length, Rx, Ry;  // [ps], [mm], [mm]
    Compton::Polarisation pol;
    size_t n_weighted;  // weighted samples per slice; 0: always at random
    double Nmin;
  };

  // How fast a particle's place in the pulse changes along its path, per mm of z: its velocity
  // beta [c], and the rates of the distance from the pulse centre along the light (zeta), of the
  // distance from the focal plane (xi) and of the two transverse offsets (u1, u2). Relative to
  // the pulse centre a particle moves by (beta - n) c dt = (beta - n) dz / beta_z.
  struct PathRates {
    Vector3d beta;
    double beta_z;
    double zeta, xi, u1, u2;  // [1]
  };
  PathRates path_rates(const Particle &p, const LaserBeam::Pulse_Setup &s)
  {
    PathRates r;
    r.beta = Vector3d(p.xp, p.yp, 1000.0) * (p.get_beta() / p.get_direction_norm());
    r.beta_z = r.beta[2];
    const double bn = dot(r.beta, s.n);
    r.zeta = (bn - 1.0) / r.beta_z;
    r.xi = bn / r.beta_z;
    r.u1 = dot(r.beta, s.e1) / r.beta_z;
    r.u2 = dot(r.beta, s.e2) / r.beta_z;
    return r;
  }

  // Narrows [lo, hi] to the s where |c0 + rate s| < half.
  void keep_inside(double c0, double rate, double half, double &lo, double &hi)
  {
    if (rate == 0.0) {
      if (!(std::fabs(c0) < half))
        hi = lo;
      return;
    }
    const double s1 = (-half - c0) / rate, s2 = (half - c0) / rate;
    lo = std::max(lo, std::min(s1, s2));
    hi = std::min(hi, std::max(s1, s2));
  }

  // Density [1/mm] of one transverse axis of the spot at the offset u [mm], for the radius R set
  // [mm] (< 0: flat-top) and the width it has grown to here [mm]. A flat-top narrows [lo, hi],
  // the part of the slice inside its edges (the offset changes at `rate` per mm of z).
  double spot_density(double u, double R, double width, double rate, double &lo, double &hi)
  {
    if (R < 0.0) {
      keep_inside(u, rate, width, lo, hi);
      return 0.5 / width;
    }
    const double a = u / width;
    if (!(std::fabs(a) < gaussian_cutoff))
      return 0.0;
    return std::exp(-a * a / 2.0) / (sqrt_2_pi * width);
  }

  // Photons per mm^3 at the mid-slice point (zeta, xi, u1, u2 [mm]), per photon of the pulse: the
  // product of the longitudinal and the two transverse profiles, each edge of a flat-top taken
  // with the share of the slice on its inner side.
  double photon_density(const SliceContext &c, const PathRates &v, double zeta, double xi, double u1, double u2)
  {
    const LaserBeam::Pulse_Setup &ps = c.setup;
    if (c.pulse_length == 0.0 || c.Rx == 0.0 || c.Ry == 0.0)
      return 0.0;
    double lo = -c.dz / 2.0, hi = c.dz / 2.0;  // [mm of z] around the mid-slice point
    double f;
    if (c.pulse_length > 0.0) {
      const double a = zeta / ps.sigma_z;
      if (!(std::fabs(a) < gaussian_cutoff))
        return 0.0;
      f = std::exp(-a * a / 2.0) / (sqrt_2_pi * ps.sigma_z);
    } else {
      keep_inside(zeta, v.zeta, ps.sigma_z, lo, hi);
      f = 0.5 / ps.sigma_z;
    }
    const double wx = std::fabs(c.Rx) * std::hypot(1.0, xi / ps.zRx), wy = std::fabs(c.Ry) * std::hypot(1.0, xi / ps.zRy);
    f *= spot_density(u1, c.Rx, wx, v.u1, lo, hi);
    f *= spot_density(u2, c.Ry, wy, v.u2, lo, hi);
    if (!(hi > lo && f > 0.0))
      return 0.0;
    return f * ((hi - lo) / c.dz);
  }

  // Mean free path [mm of z] of a particle of four-momentum p among photons of local unit
  // direction k_hat and density n [1/mm^3 per photon of the pulse]: it meets them at the rate
  // sigma N_gamma n (1 - beta.k_hat) per unit c t, that is per dz / beta_z.
  double mean_free_path(const FourMomentum &p, const Vector3d &k_hat, double sigma, double n, const SliceContext &c)
  {
    const double closing = 1.0 - (p.Px * k_hat[0] + p.Py * k_hat[1] + p.Pz * k_hat[2]) / p.E;
    const double beta_z = std::fabs(p.Pz) / p.E;
    return Compton::cross_section_scale * beta_z / (sigma * c.setup.N_gamma * n * closing);
  }

  // A photon macro-particle from the scattered photon k, emitted at the mid-slice point
  // (x_m, y_m, z_m [mm], t_m [mm/c]) and carried straight to the element's exit.
  Particle photon_at_exit(const FourMomentum &k, double x_m, double y_m, double z_m, double t_m, double weight,
                          int id, double length)
  {
    const double rem = length - z_m / mm_per_m;  // [m] to the exit
    Particle g;
    g.xp = mrad_per_rad * k.Px / k.Pz;
    g.yp = mrad_per_rad * k.Py / k.Pz;
    g.x = x_m + g.xp * rem;
    g.y = y_m + g.yp * rem;
    g.t = t_m + rem * Quolvar::scaled_norm(1000.0, g.xp, g.yp);  // at the speed of light
    g.mass = 0.0;
    g.Q = 0.0;
    g.N = weight;
    g.Pc = k.E;
    g.set_id(id);
    return g;
  }

  // Where the particle is in the slice's middle, and the laser photon it meets there.
  struct MidSlice {
    double x, y, z, t;  // [mm], [mm/c]
    double density;     // [1/mm^3] per photon of the pulse
    FourMomentum k;     // [MeV] the laser photon
    Vector3d k_hat;
  };
  bool meet_the_pulse(const Particle &part, const SliceContext &c, MidSlice &m)
  {
    const LaserBeam::Pulse_Setup &ps = c.setup;
    const PathRates v = path_rates(part, ps);
    if (!(v.beta_z > 0.0))
      return false;
    const double dS = c.dz / mm_per_m;  // [m]
    m.x = part.x + part.xp * dS / 2.0, m.y = part.y + part.yp * dS / 2.0;
    m.z = mm_per_m * c.S + c.dz / 2.0;
    m.t = part.t + (c.dz / 2.0) / v.beta_z;

    // position relative to the pulse centre, along the light and across it; xi is the distance
    // from the focal plane, over which the spot grows and the wavefronts curve
    const Vector3d r = Vector3d(m.x, m.y, m.z) - (ps.position_mm + ps.n * (m.t - c.t_p));
    const double zeta = dot(r, ps.n), xi = zeta + (m.t - c.t_p);
    const Vector3d r_perp = r - zeta * ps.n;
    const double u1 = dot(ps.e1, r_perp), u2 = dot(ps.e2, r_perp);
    m.density = photon_density(c, v, zeta, xi, u1, u2);
    if (!(m.density > 0.0))
      return false;

    // local photon direction: normal to the wavefronts, of radius xi + zR^2 / xi
    const double theta1 = std::isinf(ps.zRx) ? 0.0 : u1 * xi / (xi * xi + ps.zRx * ps.zRx);
    const double theta2 = std::isinf(ps.zRy) ? 0.0 : u2 * xi / (xi * xi + ps.zRy * ps.zRy);
    m.k_hat = unit_or_zero(ps.n + theta1 * ps.e1 + theta2 * ps.e2);
    const Vector3d kv = (ps.E_gamma / eV_per_MeV) * m.k_hat;
    m.k = FourMomentum(norm(kv), kv[0], kv[1], kv[2], 0.0);
    return true;
  }

  // The scatterings of one good massive particle in one slice (its drift over the slice is
  // done by the caller). Returns without change when the particle is outside the pulse.
  void interact(LaserBeam::Thread_State &state, Particle &part, const SliceContext &c)
  {
    MidSlice m;
    if (!meet_the_pulse(part, c, m))
      return;
    const FourMomentum &k = m.k;
    const double h = part.get_direction_norm();
    const double Pz = 1000.0 * part.Pc / h, Px = part.xp * Pz / 1000.0, Py = part.yp * Pz / 1000.0;
    const double mass2 = part.mass * part.mass;
    FourMomentum p(std::sqrt(mass2 + Px * Px + Py * Py + Pz * Pz), Px, Py, Pz, mass2);

    double sigma = Compton::cross_section(part.mass, part.Q, c.pol, p, k, Compton::rest_frame_energy(p, k),
                                          state.polarised_dropped);
    if (!(sigma > 0.0 && std::isfinite(sigma)))
      return;
    double lambda = mean_free_path(p, m.k_hat, sigma, m.density, c);  // [mm]
    if (!(lambda > 0.0))
      return;

    const double length = c.setup.length;
    FourMomentum p_new, k_new;
    if (lambda < c.dz || c.n_weighted == 0) {
      // at random: free paths drawn one after the other until the slice is crossed
      double s = -lambda * std::log(state.sampler.uniform());
      while (s < c.dz) {
        Quolvar::poll_interrupt();
        Compton::compton_scatter(part.mass, part.Q, c.pol, state.sampler, p, k, p_new, k_new, state.polarised_dropped);
        if (k_new.Pz > 0.0 && part.N >= c.Nmin)
          state.photons.push_back(photon_at_exit(k_new, m.x, m.y, m.z, m.t, part.N, part.get_id(), length));
        p = p_new;
        const double u = state.sampler.uniform();
        sigma = Compton::cross_section(part.mass, part.Q, c.pol, p, k, Compton::rest_frame_energy(p, k),
                                       state.polarised_dropped);
        if (!(sigma > 0.0 && std::isfinite(sigma)))
          break;
        lambda = mean_free_path(p, m.k_hat, sigma, m.density, c);
        if (!(lambda > 0.0))
          break;
        s -= lambda * std::log(u);
      }
    } else {
      // weighted: n scatterings share the mean number dz / lambda (<= 1) of scatterings in the
      // slice, and the particle takes that many times the mean recoil, which the n photons carry
      const size_t n = c.n_weighted;
      const double mean_count = c.dz / lambda;
      const double weight = mean_count / double(n) * part.N;
      KahanSum sx, sy, sz;
      for (size_t i = 0; i < n; ++i) {
        Quolvar::poll_interrupt();
        Compton::compton_scatter(part.mass, part.Q, c.pol, state.sampler, p, k, p_new, k_new, state.polarised_dropped);
        if (k_new.Pz > 0.0 && weight >= c.Nmin)
          state.photons.push_back(photon_at_exit(k_new, m.x, m.y, m.z, m.t, weight, part.get_id(), length));
        sx += p_new.Px, sy += p_new.Py, sz += p_new.Pz;
      }
      const double inv_n = 1.0 / double(n);
      p.Px = (1.0 - mean_count) * p.Px + mean_count * (sx.value() * inv_n);
      p.Py = (1.0 - mean_count) * p.Py + mean_count * (sy.value() * inv_n);
      p.Pz = (1.0 - mean_count) * p.Pz + mean_count * (sz.value() * inv_n);
    }
    part.xp = mrad_per_rad * p.Px / p.Pz;
    part.yp = mrad_per_rad * p.Py / p.Pz;
    part.Pc = Quolvar::scaled_norm(p.Px, p.Py, p.Pz);
  }
}

void LaserBeam::track_slice(Thread_State &state, Bunch6d &bunch, size_t lo, size_t hi, const Quolvar::RandomCall &draws,
                            const Quolvar::ParticleKeys &keys, const Pulse_Setup &setup, double t_p, double S,
                            double dz) const
{
  const SliceContext context{setup, t_p, S, dz, pulse_length, Rx, Ry, Compton::Polarisation{P, lambda_e},
                             min_number_of_gammas_per_slice, Nmin};
  const double dS = dz / mm_per_m;
  std::vector<Particle> &particles = bunch.get_particles();
  for (size_t i = lo; i < hi; ++i) {
    Quolvar::poll_interrupt();
    Particle &part = particles[i];
    if (!part.is_valid())
      continue;
    if (part.mass != 0.0) {  // photons are carried along, never scattered
      state.sampler.draw_from(draws.stream(keys(i, part.get_id())));
      interact(state, part, context);
    }
    part.drift(dS);
  }
}

size_t LaserBeam::number_of_slices(double width, double h_max) const
{
  // enough slices that none is longer than h_max, an odd number
  const double needed = std::ceil(width / h_max);
  if (!(needed <= max_slices))
    Quolvar::warning() << "LaserBeam(), the pulse needs more than " << size_t(max_slices)
                       << " slices to be resolved; the yield is not converged\n";
  const size_t recommended = (needed >= 1.0 ? size_t(std::min(needed, max_slices)) : size_t(0)) | size_t(1);
  if (nsteps > 0) {
    const size_t count = size_t(nsteps) | size_t(1);
    if (count >= recommended)
      return count;
    Quolvar::warning() << "insufficient number of steps in LaserBeam(). Recommended nsteps >= " << recommended << ".\n";
  }
  Quolvar::info() << "LaserBeam() automatically set nsteps = " << recommended << ".\n";
  return recommended;
}

// Every charged particle, moving straight on from the entrance, meets the pulse while it is within
// its reach along the light (5 sigma_z of a Gaussian pulse, the half length of a flat-top) and
// within rayleigh_reach Rayleigh lengths of the focal plane; the window is the union of these
// stretches over the particles, cut to the element's length centred on the waist when it has a
// length. Along the stretch, a particle's place in the pulse changes at its path rates: a slice
// resolves the pulse when it is no longer than 1 / sqrt(sum (rate / scale)^2) over the pulse's scales (sigma_z, the Rayleigh
// lengths, the spot radii), the length over which the particle sees the density change by one
// rms. The midpoint rule then converges far below 1 % on a Gaussian profile.
bool LaserBeam::interaction_window(const Bunch6d &bunch, const Pulse_Setup &setup, double t_p, Window &w) const
{
  if (Rx == 0.0 || Ry == 0.0)  // no spot: no photons to meet
    return false;
  const double z_IP = mm_per_m * position[2];  // [mm] from the entrance
  const double reach = (pulse_length > 0.0 ? gaussian_cutoff : 1.0) * setup.sigma_z;  // [mm]
  const double zR_max = std::max(setup.zRx, setup.zRy), xi_reach = rayleigh_reach * zR_max;  // [mm]
  double lo_all = std::numeric_limits<double>::infinity(), hi_all = -lo_all;  // [mm] from z_IP
  double inv_h2 = 0.0;                                                        // [1/mm^2]
  for (const Particle &p : bunch.get_particles()) {
    if (!p.is_valid() || p.mass == 0.0)  // photons are never scattered
      continue;
    const PathRates v = path_rates(p, setup);
    if (!(v.beta_z > 0.0))
      continue;
    // at the plane of the interaction point: distance from the focal plane, and from the pulse centre
    const double t_IP = p.t + z_IP / v.beta_z;
    const Vector3d at_IP(p.x + p.xp * z_IP / mm_per_m, p.y + p.yp * z_IP / mm_per_m, z_IP);
    const double xi = dot(at_IP - setup.position_mm, setup.n);
    const double zeta = xi - (t_IP - t_p);
    double lo = -std::numeric_limits<double>::infinity(), hi = -lo;
    keep_inside(zeta, v.zeta, reach, lo, hi);
    if (std::isfinite(xi_reach))
      keep_inside(xi, v.xi, xi_reach, lo, hi);
    if (!(hi > lo))
      continue;
    lo_all = std::min(lo_all, lo);
    hi_all = std::max(hi_all, hi);
    const double a = v.zeta / setup.sigma_z, b = v.xi / setup.zRx, c = v.xi / setup.zRy;
    const double d = v.u1 / Rx, e = v.u2 / Ry;
    inv_h2 = std::max(inv_h2, a * a + b * b + c * c + d * d + e * e);
  }
  w.z_a = z_IP + lo_all;
  w.z_b = z_IP + hi_all;
  if (get_length() > 0.0) {
    // The interaction region is the element's length centred on the waist, wherever the waist
    // stands: a crossing pulse is met around its waist whole (its overlap does not stop at the
    // element's faces), and light that travels with the particles is met over the length.
    const double half_length = 0.5 * mm_per_m * get_length();  // [mm]
    w.z_a = std::max(w.z_a, z_IP - half_length);
    w.z_b = std::min(w.z_b, z_IP + half_length);
  }
  w.h_max = 1.0 / std::sqrt(inv_h2);
  if (!(w.z_a < w.z_b))
    return false;
  if (!(std::isfinite(w.z_a) && std::isfinite(w.z_b))) {
    Quolvar::warning() << "LaserBeam(), the pulse travels with the bunch and never leaves it: give the laser a "
                          "length or a finite Rayleigh length; this pulse is skipped\n";
    return false;
  }
  return true;
}

double LaserBeam::pulse_passage(Bunch6d &bunch, const Pulse_Setup &setup, double t_p, const Window &window,
                                double z_now, std::vector<std::vector<Particle>> &photons, bool &polarised_dropped) const
{
  const double z_a = window.z_a, z_b = window.z_b;
  const size_t count = number_of_slices(z_b - z_a, window.h_max);
  const double dz = (z_b - z_a) / double(count);

  bunch.drift((z_a - z_now) / mm_per_m);
  // The scatterings of each slice draw from each particle's own stream (one draw of the process
  // engine per slice), and the photons are kept per fixed block of particles, in block order:
  // neither the draws nor the order of the photons depend on how many workers share the loop.
  // The bunch keeps its particles over the passage: their keys are found once.
  const Quolvar::ParticleKeys keys(bunch.get_particles());
  std::vector<std::unique_ptr<Thread_State>> block_states;
  for (size_t j = 0; j < count; ++j) {
    Quolvar::check_interrupt();
    if (bunch.size() == 0)
      break;
    const double S_j = z_a / mm_per_m + double(j) * dz / mm_per_m;
    const Quolvar::RandomCall draws;
    block_states.clear();
    block_states.resize(Quolvar::random_blocks(bunch.size()));
    Quolvar::for_each_block(bunch.size(), [&](size_t lo, size_t hi) {
      auto &state = block_states[lo / Quolvar::random_block_size];
      state = std::make_unique<Thread_State>();
      track_slice(*state, bunch, lo, hi, draws, keys, setup, t_p, S_j, dz);
    });
    for (auto &state : block_states) {
      polarised_dropped = polarised_dropped || state->polarised_dropped;
      if (!state->photons.empty())
        photons.push_back(std::move(state->photons));
    }
  }
  // the slices' drifts add up to z_b - z_a only to rounding: the bunch is where they left it
  return z_a + double(count) * dz;
}

namespace {
  // The bunch's weighted mean arrival time at the plane z_IP [mm] (its good particles, photons
  // included, moving straight on), taken about the earliest arrival so that rounding cannot carry
  // it outside the arrival span; NaN when the particles weigh nothing.
  double mean_arrival(const Bunch6d &bunch, double z_IP)
  {
    double t_min = std::numeric_limits<double>::infinity(), t_max = -t_min;
    for (const Particle &p : bunch.get_particles())
      if (p.is_valid()) {
        const double t_IP = p.t + z_IP / beta_z(p);
        t_min = std::min(t_min, t_IP);
        t_max = std::max(t_max, t_IP);
      }
    KahanSum sum_N, sum_Ndt;
    for (const Particle &p : bunch.get_particles())
      if (p.is_valid()) {
        sum_N += p.N;
        sum_Ndt += p.N * (p.t + z_IP / beta_z(p) - t_min);
      }
    if (sum_N.value() == 0.0)
      return std::numeric_limits<double>::quiet_NaN();
    return std::clamp(t_min + sum_Ndt.value() / sum_N.value(), t_min, t_max);
  }
}

TransportTable LaserBeam::track_beam(Beam &beam, bool backward, const MediumContext & /*medium*/)
{
  if (backward) {
    Quolvar::error(Quolvar::ErrorKind::Runtime) << "backtracking is not implemented in LaserBeam\n";
    return TransportTable();
  }
  if (!check_R() || !check_M2())
    throw Quolvar::EXCEPTION(0);
  if (!std::isnan(P) && !(std::fabs(P) <= 1.0)) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "LaserBeam(), the polarisation P must lie between -1 and 1\n";
    throw Quolvar::EXCEPTION(0);
  }
  const Pulse_Setup setup = get_pulse_setup();
  bool polarised_dropped = false;

  for (Bunch6d &bunch : beam) {
    const double S0 = bunch.S;
    // Each pulse that meets the bunch carries it over its interaction window; the bunch is
    // moved between windows and to the exit by drifts, so that it crosses the element once.
    double z_now = 0.0;  // [mm] where the bunch's particles are, from the entrance
    std::vector<std::vector<Particle>> photons;  // one list per thread and pulse, in order
    const double t_mean = mean_arrival(bunch, mm_per_m * position[2]);
    if (!std::isnan(t_mean)) {
      if (std::isnan(tLaser_IP))
        tLaser_IP = t_mean;
      const size_t n_pulses = rep_frequency != 0.0 ? number_of_pulses : 1;
      if (setup.sigma_z > 0.0)  // a pulse of no duration holds no photons to meet
        for (size_t i = 0; i < n_pulses; ++i) {
          const double t_p = rep_frequency != 0.0 ? tLaser_IP + double(i) * Quolvar::s / rep_frequency : tLaser_IP;
          Window window;
          if (interaction_window(bunch, setup, t_p, window))
            z_now = pulse_passage(bunch, setup, t_p, window, z_now, photons, polarised_dropped);
        }
    }
    bunch.drift(get_length() - z_now / mm_per_m);
    bunch.S = S0 + get_length();
    size_t n_photons = 0;
    for (const auto &list : photons)
      n_photons += list.size();
    std::vector<Particle> &particles = bunch.get_particles();
    particles.reserve(particles.size() + n_photons);
    for (const auto &list : photons)
      particles.insert(particles.end(), list.begin(), list.end());
  }
  if (polarised_dropped)
    Quolvar::warning() << "LaserBeam(), the helicity term of the Klein-Nishina cross-section is undefined for some "
                          "scatterings; the unpolarised cross-section was used for them\n";

  TransportTable table;
  table.append(beam);
  return table;
}
