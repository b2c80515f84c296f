#include "LaserBeam.hh"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "Exception.hh"
#include "KahanSum.hh"
#include "chunk_random.hh"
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
  constexpr double sqrt_2_over_pi = 0.7978845608028654; // peak of the longitudinal profile, normalised to 2 sigma_z
  constexpr double gaussian_cutoff = 5.0;               // [rms] extent of the Gaussian profiles
  constexpr double window_margin = 5.0;                 // [sigma_z] added around the bunch's arrival times
  constexpr double flat_top_weight = std::numbers::pi / 4.0;  // uniform density pi R1 R2 / (4 R1 R2) = 1 over the rectangle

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

  // Mean free path [mm] of a particle of four-momentum p against the photons of local unit
  // direction k_hat and areal density rho [1/mm^2] (per photon of the pulse). The pulse's
  // photons per unit length along its axis are w_l / (2 sigma_z), and the particle meets them
  // at the rate (1 - beta.k_hat) per unit time, dz / beta_z per step dz: the rate per unit z is
  // sigma N_gamma rho (1 - beta.k_hat) / (2 sigma_z beta_z), which is sigma N_gamma rho / sigma_z
  // for a head-on collision at beta = 1.
  double mean_free_path(const FourMomentum &p, const Vector3d &k_hat, double sigma, double rho, const SliceContext &c)
  {
    const double closing = 1.0 - (p.Px * k_hat[0] + p.Py * k_hat[1] + p.Pz * k_hat[2]) / p.E;
    const double beta_z = std::fabs(p.Pz) / p.E;
    return Compton::cross_section_scale * c.setup.sigma_z / (rho * c.setup.N_gamma * sigma) * (2.0 * beta_z / closing);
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

  // The scatterings of one good massive particle in one slice (its drift over the slice is
  // done by the caller). Returns without change when the particle is outside the pulse.
  void interact(LaserBeam::Thread_State &state, Particle &part, const SliceContext &c)
  {
    const LaserBeam::Pulse_Setup &ps = c.setup;
    const double dS = c.dz / mm_per_m;  // [m]
    const double bz = beta_z(part);
    const double x_m = part.x + part.xp * dS / 2.0, y_m = part.y + part.yp * dS / 2.0;  // [mm]
    const double z_m = mm_per_m * c.S + c.dz / 2.0;                                     // [mm]
    const double t_m = part.t + (c.dz / 2.0) / bz;                                      // [mm/c]

    // position relative to the pulse centre, along the pulse and across it
    const Vector3d r = Vector3d(x_m, y_m, z_m) - (ps.position_mm + ps.n * (t_m - c.t_p));
    const double zeta = dot(r, ps.n);
    double w_l;
    if (c.pulse_length > 0.0) {
      const double a = zeta / ps.sigma_z;
      if (!(std::fabs(a) < gaussian_cutoff))
        return;
      w_l = sqrt_2_over_pi * std::exp(-a * a / 2.0);
    } else if (c.pulse_length < 0.0) {
      if (!(std::fabs(zeta) < ps.sigma_z))
        return;
      w_l = 1.0;
    } else
      return;
    if (c.Rx == 0.0 || c.Ry == 0.0)
      return;
    const double Rx_z = c.Rx * std::hypot(1.0, zeta / ps.zRx), Ry_z = c.Ry * std::hypot(1.0, zeta / ps.zRy);
    const Vector3d r_perp = r - zeta * ps.n;
    const double u1 = dot(ps.e1, r_perp), u2 = dot(ps.e2, r_perp);
    double w_t;
    if (c.Rx < 0.0 || c.Ry < 0.0) {
      if (!(std::fabs(u1) < std::fabs(Rx_z) && std::fabs(u2) < std::fabs(Ry_z)))
        return;
      w_t = flat_top_weight;
    } else {
      if (!(std::fabs(u1) < gaussian_cutoff * Rx_z && std::fabs(u2) < gaussian_cutoff * Ry_z))
        return;
      w_t = 0.5 * std::exp(-(u1 * u1 / (Rx_z * Rx_z) + u2 * u2 / (Ry_z * Ry_z)) / 2.0);
    }
    const double rho = w_l * w_t / (std::numbers::pi * std::fabs(Rx_z * Ry_z));  // [1/mm^2]
    if (!(rho > 0.0))
      return;

    // local photon direction: normal to the curved wavefronts, radius zeta + zR^2/zeta
    const double theta1 = std::isinf(ps.zRx) ? 0.0 : u1 * zeta / (zeta * zeta + ps.zRx * ps.zRx);
    const double theta2 = std::isinf(ps.zRy) ? 0.0 : u2 * zeta / (zeta * zeta + ps.zRy * ps.zRy);
    const Vector3d k_hat = unit_or_zero(ps.n + theta1 * ps.e1 + theta2 * ps.e2);
    const Vector3d kv = (ps.E_gamma / eV_per_MeV) * k_hat;
    const FourMomentum k(norm(kv), kv[0], kv[1], kv[2], 0.0);

    const double h = part.get_direction_norm();
    const double Pz = 1000.0 * part.Pc / h, Px = part.xp * Pz / 1000.0, Py = part.yp * Pz / 1000.0;
    const double mass2 = part.mass * part.mass;
    FourMomentum p(std::sqrt(mass2 + Px * Px + Py * Py + Pz * Pz), Px, Py, Pz, mass2);

    double sigma = Compton::cross_section(part.mass, part.Q, c.pol, p, k, Compton::rest_frame_energy(p, k),
                                          state.polarised_dropped);
    if (!(sigma > 0.0 && std::isfinite(sigma)))
      return;
    double lambda = mean_free_path(p, k_hat, sigma, rho, c);  // [mm]
    if (!(lambda > 0.0))
      return;

    FourMomentum p_new, k_new;
    if (lambda < c.dz || c.n_weighted == 0) {
      // at random: free paths drawn one after the other until the slice is crossed
      double s = -lambda * std::log(state.sampler.uniform());
      while (s < c.dz) {
        Compton::compton_scatter(part.mass, part.Q, c.pol, state.sampler, p, k, p_new, k_new, state.polarised_dropped);
        if (k_new.Pz > 0.0 && part.N >= c.Nmin)
          state.photons.push_back(photon_at_exit(k_new, x_m, y_m, z_m, t_m, part.N, part.get_id(), ps.length));
        p = p_new;
        const double u = state.sampler.uniform();
        sigma = Compton::cross_section(part.mass, part.Q, c.pol, p, k, Compton::rest_frame_energy(p, k),
                                       state.polarised_dropped);
        if (!(sigma > 0.0 && std::isfinite(sigma)))
          break;
        lambda = mean_free_path(p, k_hat, sigma, rho, c);
        if (!(lambda > 0.0))
          break;
        s -= lambda * std::log(u);
      }
    } else {
      // weighted: n scatterings share the probability P_s of one scattering in the slice; the
      // particle takes the mean recoil times P_s, which is what the n photons carry away
      const size_t n = c.n_weighted;
      const double P_s = -std::expm1(-c.dz / lambda);
      const double weight = P_s / double(n) * part.N;
      KahanSum sx, sy, sz;
      for (size_t i = 0; i < n; ++i) {
        Compton::compton_scatter(part.mass, part.Q, c.pol, state.sampler, p, k, p_new, k_new, state.polarised_dropped);
        if (k_new.Pz > 0.0 && weight >= c.Nmin)
          state.photons.push_back(photon_at_exit(k_new, x_m, y_m, z_m, t_m, weight, part.get_id(), ps.length));
        sx += p_new.Px, sy += p_new.Py, sz += p_new.Pz;
      }
      const double inv_n = 1.0 / double(n);
      p.Px = (1.0 - P_s) * p.Px + P_s * (sx.value() * inv_n);
      p.Py = (1.0 - P_s) * p.Py + P_s * (sy.value() * inv_n);
      p.Pz = (1.0 - P_s) * p.Pz + P_s * (sz.value() * inv_n);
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

size_t LaserBeam::number_of_slices(double t_min, double t_max, double sigma_z) const
{
  // at least one slice per sigma_z of the bunch's spread in arrival time, an odd number
  const double spread = std::ceil((t_max - t_min) / sigma_z);
  const size_t recommended = (spread >= 1.0 ? size_t(std::min(spread, 1e15)) : size_t(0)) | size_t(1);
  if (nsteps > 0) {
    const size_t count = size_t(nsteps) | size_t(1);
    if (count < recommended)
      Quolvar::warning() << "insufficient number of steps in LaserBeam(). Recommended nsteps >= " << recommended << ".\n";
    return count;
  }
  Quolvar::info() << "LaserBeam() automatically set nsteps = " << recommended << ".\n";
  return recommended;
}

double LaserBeam::pulse_passage(Bunch6d &bunch, const Pulse_Setup &setup, double t_p, double t_min, double t_max,
                                double z_now, std::vector<std::vector<Particle>> &photons, bool &polarised_dropped) const
{
  const size_t count = number_of_slices(t_min, t_max, setup.sigma_z);

  // The window in z over which the pulse, moving along n at c, overlaps the bunch moving at
  // beta_z: a particle arriving at the interaction plane at t meets the pulse centre at
  // z_IP + (t - t_p) beta_z / (n_z beta_z - 1), widened by 5 sigma_z on both sides.
  const double bz = beta_z(bunch.get_average_particle());
  const double D = setup.n[2] * bz - 1.0;
  const double z_IP = mm_per_m * position[2];
  const double z_a = z_IP + (t_max - t_p + window_margin * setup.sigma_z) * bz / D;
  const double z_b = z_IP + (t_min - t_p - window_margin * setup.sigma_z) * bz / D;
  if (!(std::isfinite(z_a) && std::isfinite(z_b) && z_a < z_b))
    return z_now;
  const double dz = (z_b - z_a) / double(count);

  bunch.drift((z_a - z_now) / mm_per_m);
  // The scatterings of each slice draw from each particle's own stream (one draw of the process
  // engine per slice), and the photons are kept per fixed block of particles, in block order:
  // neither the draws nor the order of the photons depend on how many workers share the loop.
  // The bunch keeps its particles over the passage: their keys are found once.
  const Quolvar::ParticleKeys keys(bunch.get_particles());
  std::vector<std::unique_ptr<Thread_State>> block_states;
  for (size_t j = 0; j < count; ++j) {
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
  return z_b;
}

TransportTable LaserBeam::track_beam(Beam &beam, bool backward)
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
  const double z_IP = mm_per_m * position[2];  // [mm]
  bool polarised_dropped = false;

  for (Bunch6d &bunch : beam) {
    const double S0 = bunch.S;
    // arrival times at the interaction plane, moving straight on
    double t_min = std::numeric_limits<double>::infinity(), t_max = -t_min;
    KahanSum sum_N, sum_Nt;
    for (const Particle &p : bunch.get_particles()) {
      if (!p.is_valid())
        continue;
      const double t_IP = p.t + z_IP / beta_z(p);
      t_min = std::min(t_min, t_IP);
      t_max = std::max(t_max, t_IP);
      sum_N += p.N;
      sum_Nt += p.N * t_IP;
    }

    // Each pulse that meets the bunch carries it over its interaction window; the bunch is
    // moved between windows and to the exit by drifts, so that it crosses the element once.
    double z_now = 0.0;  // [mm] where the bunch's particles are, from the entrance
    std::vector<std::vector<Particle>> photons;  // one list per thread and pulse, in order
    if (sum_N.value() != 0.0) {
      if (std::isnan(tLaser_IP))
        tLaser_IP = sum_Nt.value() / sum_N.value();
      const size_t n_pulses = rep_frequency != 0.0 ? number_of_pulses : 1;
      if (setup.sigma_z > 0.0)  // a pulse of no duration holds no photons to meet
        for (size_t i = 0; i < n_pulses; ++i) {
          const double t_p = rep_frequency != 0.0 ? tLaser_IP + double(i) * Quolvar::s / rep_frequency : tLaser_IP;
          if (t_min <= t_p && t_p <= t_max)
            z_now = pulse_passage(bunch, setup, t_p, t_min, t_max, z_now, photons, polarised_dropped);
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
