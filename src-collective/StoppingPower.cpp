#include "StoppingPower.hh"

#include "EnergyStraggling.hh"
#include "MultipleCoulombScattering.hh"

#include <cmath>
#include <limits>
#include <type_traits>
#include <stdexcept>

#include "SizeCheck.hh"

#include <gsl/gsl_spline.h>

#include "Element.hh"
#include "MatterKinematics.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "parallel_for.hh"

namespace {
  constexpr size_t n_table = 81;
  // Kinetic energies [MeV]: 1, 1.25, ..., 9 times each decade from 0.01 to 100, then 1000.
  constexpr double T_table[n_table] = {
    0.01,  0.0125, 0.015, 0.0175, 0.02,  0.025, 0.03,  0.035, 0.04,  0.045, 0.05,  0.055, 0.06,  0.07,  0.08,  0.09,
    0.1,   0.125,  0.15,  0.175,  0.2,   0.25,  0.3,   0.35,  0.4,   0.45,  0.5,   0.55,  0.6,   0.7,   0.8,   0.9,
    1.0,   1.25,   1.5,   1.75,   2.0,   2.5,   3.0,   3.5,   4.0,   4.5,   5.0,   5.5,   6.0,   7.0,   8.0,   9.0,
    10.0,  12.5,   15.0,  17.5,   20.0,  25.0,  30.0,  35.0,  40.0,  45.0,  50.0,  55.0,  60.0,  70.0,  80.0,  90.0,
    100.0, 125.0,  150.0, 175.0,  200.0, 250.0, 300.0, 350.0, 400.0, 450.0, 500.0, 550.0, 600.0, 700.0, 800.0, 900.0,
    1000.0};
  // Mass stopping power of electrons [MeV cm^2/g], collision and radiative, in liquid water.
  constexpr double S_water[n_table] = {
    22.56, 18.98, 16.47, 14.61, 13.18, 11.1,  9.657, 8.596, 7.781, 7.134, 6.607, 6.17,  5.801, 5.211, 4.761, 4.407,
    4.119, 3.596, 3.242, 2.988, 2.798, 2.533, 2.36,  2.241, 2.154, 2.09,  2.041, 2.003, 1.972, 1.926, 1.896, 1.876,
    1.862, 1.845, 1.841, 1.844, 1.85,  1.868, 1.889, 1.91,  1.931, 1.951, 1.971, 1.991, 2.01,  2.047, 2.082, 2.116,
    2.149, 2.23,  2.306, 2.381, 2.454, 2.598, 2.738, 2.876, 3.013, 3.15,  3.286, 3.421, 3.556, 3.827, 4.096, 4.366,
    4.636, 5.311, 5.987, 6.663, 7.341, 8.698, 10.06, 11.42, 12.78, 14.14, 15.51, 16.88, 18.24, 20.98, 23.71, 26.45,
    29.19};
  // The same in dry air.
  constexpr double S_air[n_table] = {
    19.76, 16.63, 14.45, 12.83, 11.58, 9.757, 8.495, 7.566, 6.852, 6.284, 5.822, 5.438, 5.114, 4.597, 4.201, 3.889,
    3.637, 3.176, 2.865, 2.642, 2.474, 2.241, 2.089, 1.984, 1.908, 1.852, 1.809, 1.776, 1.751, 1.715, 1.694, 1.681,
    1.674, 1.671, 1.68,  1.694, 1.711, 1.747, 1.783, 1.817, 1.85,  1.881, 1.911, 1.94,  1.967, 2.02,  2.068, 2.115,
    2.159, 2.262, 2.359, 2.45,  2.539, 2.707, 2.868, 3.02,  3.167, 3.311, 3.452, 3.592, 3.731, 4.006, 4.279, 4.551,
    4.822, 5.498, 6.173, 6.847, 7.52,  8.868, 10.22, 11.57, 12.92, 14.27, 15.62, 16.97, 18.32, 21.02, 23.72,
    26.43, 29.13};
  constexpr double K_bethe = 0.3070749277362812;  // [MeV cm^2/mol] 4 pi N_A r_e^2 m_e c^2
  constexpr double ln2 = 0.6931471805599453;
  // The electrons' radiative loss E / X0 / (1 + (T_r / T)^radiative_power), T_r = radiative_scale
  // Z^(-1/3) [MeV]: fitted to the radiative part of the water and air tables (5 MeV to 1 GeV).
  constexpr double radiative_power = 0.64;
  constexpr double radiative_scale = 10.0;  // [MeV]
  // Below a few MeV the radiative loss over E / X0 levels off at radiative_floor_scale
  // Z^radiative_floor_power (the non-relativistic bremsstrahlung's share: fitted to the radiative
  // part of the water, graphite and aluminium tables, 0.25-0.30 from 10 keV to 1 MeV, within 8 %
  // over 10 keV to 1 GeV, and 0.50 in lead, where the tables give about 0.54 at 1 MeV).
  constexpr double radiative_floor_scale = 0.15, radiative_floor_power = 0.27;
  constexpr double reference_Z = 7.0;       // Z of a medium given without its atoms (water- and air-like)
  constexpr double cm_per_m = 100.0;
  constexpr double half = 0.5;  // the midpoint of the step
  // A step that loses less than this fraction of the kinetic energy takes the midpoint rule
  // (relative error of the loss under 1e-5: (fraction d ln S / d ln T)^2 / 8), a thicker one the
  // range table.
  constexpr double thin_step = 1e-3;
  constexpr double mm_per_m = 1e3;
  // Whether a particle whose time inside an element since the kick before is dt [mm/c], its middle
  // lag [mm/c] before the kick, is still inside at the kick (the time ends there: lag = dt/2).
  constexpr double lag_rounding = 1e-6;  // of dt: the rounding of lag, a difference of times of the run
  bool still_inside(double lag, double dt) { return lag <= half * dt * (1.0 + lag_rounding); }
  // The speed [c] of a particle of this mass [MeV/c^2] at the kinetic energy T [MeV].
  double speed_of(double mass, double T) { return std::sqrt(T * (T + 2.0 * mass)) / (T + mass); }
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
}

StoppingPower::SplineSet::SplineSet()
{
  accel = gsl_interp_accel_alloc();
  water = gsl_spline_alloc(gsl_interp_steffen, n_table);
  air = gsl_spline_alloc(gsl_interp_steffen, n_table);
  if (!accel || !water || !air) {
    this->~SplineSet();
    Quolvar::throw_out_of_memory("the stopping-power splines", 2 * n_table * 4 * sizeof(double));
  }
  gsl_spline_init(water, T_table, S_water, n_table);
  gsl_spline_init(air, T_table, S_air, n_table);
}

StoppingPower::SplineSet::~SplineSet()
{
  if (air)
    gsl_spline_free(air);
  if (water)
    gsl_spline_free(water);
  if (accel)
    gsl_interp_accel_free(accel);
  air = water = nullptr;
  accel = nullptr;
}

namespace {
  const Material &checked(const Material &m)
  {
    m.validate();
    return m;
  }
}

StoppingPower::StoppingPower(double X0, double Z, double A, double density, double I) : material(X0, Z, A, density, I)
{
  set_medium_constants();
  init();
}
StoppingPower::StoppingPower(const std::string &name) : material(name)
{
  set_medium_constants();
  init();
}
StoppingPower::StoppingPower(const Material &m) : material(checked(m))
{
  set_medium_constants();
  init();
}
StoppingPower::SplineSets::SplineSets(const SplineSets &)
{
  while (sets.size() < Quolvar::effective_threads())
    sets.push_back(std::make_unique<SplineSet>());
}

StoppingPower::~StoppingPower() { finalize(); }

void StoppingPower::init()
{
  finalize();
  ensure_spline_sets(Quolvar::effective_threads());
}

void StoppingPower::finalize() { spline_sets.sets.clear(); }

void StoppingPower::ensure_spline_sets(size_t n)
{
  while (spline_sets.sets.size() < n)
    spline_sets.sets.push_back(std::make_unique<SplineSet>());
}

namespace {
  // Bethe's mean loss [MeV/m] from the total energy E [MeV] and the squared momentum P2 [MeV^2/c^2].
  // shell = C/Z of the shell correction, subtracted from the stopping number (0: none).
  double bethe_loss(const Material &m, const DensityEffect &delta, double mass, double Q, double E, double P2,
                    double shell = 0.0)
  {
    if (!(m.Z_A > 0.0))
      return 0.0;
    const double me = Quolvar::electronmass;
    const double gamma = E / mass;
    const double bg2 = P2 / (mass * mass);  // (beta gamma)^2
    const double beta2 = P2 / (E * E);
    const double r = me / mass;
    const double T_max = 2.0 * me * bg2 / (1.0 + 2.0 * gamma * r + r * r);
    const double I = m.I / 1e6;  // [MeV]
    return cm_per_m * m.density * (-K_bethe * Q * Q * m.Z_A / beta2) *
           (0.5 * std::log(2.0 * me * bg2 * T_max / (I * I)) - beta2 - 0.5 * delta(bg2) - shell);
  }

  // The bracket of the electrons' collision loss (Rohrlich & Carlson; Moller for Q < 0, Bhabha for
  // Q > 0) at tau = T / m_e c^2, from ln(tau) and log_2I2 = ln(2 (I / m_e c^2)^2), and beta^2.
  double electron_bracket(const DensityEffect &delta, double Q, double tau, double ln_tau, double log_2I2,
                          double &beta2)
  {
    const double tau1 = tau + 1.0, tau2 = tau + 2.0;
    const double bg2 = tau * tau2;  // (beta gamma)^2
    const double ln_bg2 = ln_tau + std::log(tau2);
    beta2 = bg2 / (tau1 * tau1);
    double F;
    if (Q < 0.0) {
      F = 1.0 - beta2 + (0.125 * tau * tau - (2.0 * tau + 1.0) * ln2) / (tau1 * tau1);
    } else {
      const double y = 1.0 / tau2;
      F = 2.0 * ln2 - beta2 / 12.0 * (23.0 + y * (14.0 + y * (10.0 + y * 4.0)));
    }
    // ln(tau^2 (tau + 2) / (2 I^2)) = ln tau + ln(beta gamma)^2 - ln(2 I^2)
    return ln_tau + ln_bg2 - log_2I2 + F - delta(bg2, ln_bg2);
  }

  // The electrons' collision loss [MeV/m] by the formula alone, from the bracket above (logarithms
  // shared with the radiative loss and kept with the medium).
  double electron_collision(const Material &m, const DensityEffect &delta, double Q, double tau, double ln_tau,
                            double log_2I2)
  {
    if (!(m.Z_A > 0.0))
      return 0.0;
    double beta2;
    const double bracket = electron_bracket(delta, Q, tau, ln_tau, log_2I2, beta2);
    return cm_per_m * m.density * (-0.5 * K_bethe * Q * Q * m.Z_A / beta2) * bracket;
  }

  // The electrons' radiative loss [MeV/m] at tau = T / m_e c^2: E / X0 times
  // h = (g0^4 + g^4)^(1/4), g = 1 / (1 + (T_r / T)^radiative_power) its fall below the
  // high-energy limit (ln_tau_r = ln(T_r / m_e c^2)) and g0 = `floor` its low-energy plateau.
  double electron_radiative(const Material &m, double Q, double tau, double ln_tau, double ln_tau_r, double floor)
  {
    if (!(m.X0 > 0.0) || !(tau > 0.0))
      return 0.0;
    const double E = (tau + 1.0) * Quolvar::electronmass;
    const double g = 1.0 / (1.0 + std::exp(radiative_power * (ln_tau_r - ln_tau)));
    const double g2 = g * g, f2 = floor * floor;
    return -cm_per_m * Q * Q * E / m.X0 * std::sqrt(std::sqrt(f2 * f2 + g2 * g2));
  }
}

double StoppingPower::bethe(const Material &m, double mass, double Q, double P)
{
  return bethe_loss(m, DensityEffect(m), mass, Q, std::hypot(mass, P), P * P);
}

bool StoppingPower::electron_like(double mass)
{
  const double me = Quolvar::electronmass;
  return std::fabs(mass - me) < 0.001 * me;
}

double StoppingPower::largest_transfer(double mass, double Q, double T)
{
  if (electron_like(mass))
    return (Q < 0.0 ? 0.5 : 1.0) * T;
  const double me = Quolvar::electronmass, r = me / mass, gamma = 1.0 + T / mass;
  const double bg2 = T * (T + 2.0 * mass) / (mass * mass);
  return 2.0 * me * bg2 / (1.0 + 2.0 * gamma * r + r * r);
}

double StoppingPower::loss_variance_rate(const Material &m, double mass, double Q, double T)
{
  if (!(m.Z_A > 0.0) || !(T > 0.0))
    return 0.0;
  const double E = T + mass, beta2 = T * (T + 2.0 * mass) / (E * E);
  const double xi_rate = 0.5 * K_bethe * Q * Q * m.density * m.Z_A * cm_per_m / beta2;  // [MeV/m]
  return xi_rate * largest_transfer(mass, Q, T) * (1.0 - 0.5 * beta2);
}

double StoppingPower::electron_collision_loss(double Q, double tau, double ln_tau) const
{
  const double tau_j = medium.tau_velocity_law[Q > 0.0];
  if (tau >= tau_j)
    return electron_collision(material, medium.density_effect, Q, tau, ln_tau, medium.log_2I2);
  // slower: in proportion to the velocity, from the loss at the join
  const double beta2 = tau * (tau + 2.0) / ((tau + 1.0) * (tau + 1.0));
  const double beta2_j = tau_j * (tau_j + 2.0) / ((tau_j + 1.0) * (tau_j + 1.0));
  return electron_collision(material, medium.density_effect, Q, tau_j, std::log(tau_j), medium.log_2I2) * std::sqrt(beta2 / beta2_j);
}

double StoppingPower::electron_loss(double Q, double T) const
{
  const double tau = T / Quolvar::electronmass, ln_tau = std::log(tau);
  return electron_collision_loss(Q, tau, ln_tau) +
         electron_radiative(material, Q, tau, ln_tau, medium.ln_tau_radiative[Q > 0.0], medium.radiative_floor);
}

namespace {
  // The root in ln x of an increasing f(ln x) = target, by bisection over [lo, hi].
  template <class F> double increasing_root(F &&f, double target, double lo, double hi)
  {
    for (int i = 0; i < 200 && hi - lo > 1e-15 * std::fabs(hi); ++i) {
      const double mid = 0.5 * (lo + hi);
      (f(mid) < target ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
  }
  constexpr double electron_join_bracket = 4.0 / 3.0;  // the electrons' bracket where d ln S / d ln T = 1/2
  constexpr double ln_join_lowest = -60.0, ln_join_highest = 10.0;  // bounds of the search in ln(tau)

  // Heavy particles' low-velocity forms (class comment), by the proton's kinetic energy T_p [MeV]
  // at the particle's speed. S_L = low_velocity_coefficient (Z/A) Z^low_velocity_Z_power
  // T_p^low_velocity_power [MeV cm^2/g]: per atom almost independent of Z, in proportion to the
  // velocity (Lindhard and Scharff's low-velocity electronic stopping). S_H = K (Z/A) / beta^2
  // [ln(1 + x + b / x) + s (I / 10 Z) / (x + x_s)], x = 2 m_e c^2 beta^2 gamma^2 / I times
  // low_x_scale (Z / 10)^low_x_Z_power: Bethe's logarithm kept positive at low speed (b / x) and
  // raised towards the maximum by the second term. Fitted once, the same constants for every
  // medium given by numbers and every named one but water (set_low_velocity_forms), to the evaluated proton stopping powers and CSDA ranges of water, aluminium and copper
  // from 0.03 to 30 MeV and to lead's near its maximum and in Bethe's regime (see the class comment
  // for what they reach).
  constexpr double low_velocity_coefficient = 5.448e4;  // [MeV cm^2/g]
  constexpr double low_velocity_power = 0.5048;
  constexpr double low_velocity_Z_power = -0.9023;
  constexpr double low_velocity_log = 0.1643;            // b
  constexpr double low_x_scale = 0.9030, low_x_Z_power = -0.1673;
  constexpr double low_x_rise = 2.685, low_x_rise_from = 7.688;  // s, x_s
  constexpr double reference_I_per_Z = 10.0;  // [eV]
  constexpr double reference_Z_low = 10.0;
  // The forms join Bethe's in ln S from bethe_joins to bethe_from [MeV of T_p]; the loss goes as
  // the velocity below velocity_law_below (the forms themselves almost do there).
  constexpr double bethe_joins = 0.876, bethe_from = 4.0, velocity_law_below = 0.01;
  // Barkas and Berger's shell correction holds from 8 MeV per proton mass (beta gamma = 0.13).
  constexpr double shell_fit_from = 8.0;
  // Their fit's I^3 term makes the correction of heavy media twice the evaluated tables' (lead at
  // 20 MeV: 0.31 for their 0.15 with Bloch's term): the correction times 1 / (1 + (I / shell_I)^4),
  // 0.98 of it in copper (I = 322 eV), 0.5 at shell_I (the tables' lead, 823 eV, from their
  // values at 15 to 25 MeV).
  constexpr double shell_I = 814.0;  // [eV]
  constexpr double fine_structure = 7.2973525693e-3;
  constexpr double atomic_mass_MeV = 931.49410242;  // [MeV/c^2] the helium charge's energy per u
  // (beta gamma)^2 of a proton of kinetic energy T_p [MeV].
  double bg2_of_proton(double T_p)
  {
    const double t = T_p / Quolvar::protonmass;
    return t * (2.0 + t);
  }
  // Bloch's term of the stopping number, -y^2 sum 1 / (n (n^2 + y^2)), y = Q alpha / beta, by its
  // series in y^2 (used from 0.876 MeV per proton mass: y^2 <= 0.03 for protons, 0.11 for alphas).
  double bloch_term(double Q, double beta2)
  {
    const double y2 = Q * Q * fine_structure * fine_structure / beta2;
    return -y2 * (1.202 - y2 * (1.042 - y2 * (0.855 - 0.343 * y2)));
  }
}

double StoppingPower::bg2_bethe_alone() { return bg2_of_proton(bethe_from); }

namespace {
  // The named water's own low-velocity constants (its electrons' Z and I of 79.7 eV), fitted to
  // the evaluated proton stopping of liquid water from 0.01 to 4 MeV and its CSDA ranges from 0.5
  // to 10 MeV: a medium's low-velocity stopping follows its atomic shells (and water's its
  // hydrogen), which no form in Z and I holds within 10 % for every medium. S_L's coefficient
  // [MeV cm^2/g per Z/A] and power of T_p; S_H's b, x scale, rise s and x_s.
  constexpr double water_coefficient = 5932.0, water_power = 0.4411;
  constexpr double water_log = 0.0, water_x_scale = 1.0323, water_rise = 5.636, water_rise_from = 0.3139;
}

void StoppingPower::set_low_velocity_forms()
{
  MediumConstants::LowVelocityForms &low = medium.low;
  if (material.kind == Material::WATER) {
    low.scale = cm_per_m * material.density * water_coefficient * material.Z_A, low.power = water_power;
    low.log_b = water_log, low.x_factor = water_x_scale, low.rise = water_rise, low.rise_from = water_rise_from;
    return;
  }
  low.scale = cm_per_m * material.density * low_velocity_coefficient * material.Z_A *
              std::pow(medium.Z_low, low_velocity_Z_power);
  low.power = low_velocity_power;
  low.log_b = low_velocity_log;
  low.x_factor = low_x_scale * std::pow(medium.Z_low / reference_Z_low, low_x_Z_power);
  low.rise = low_x_rise * (material.I / medium.Z_low / reference_I_per_Z);
  low.rise_from = low_x_rise_from;
}

namespace {
  // Ziegler, Biersack and Littmark's helium effective charge: (Q_eff / 2)^2 at E keV per atomic
  // mass unit in a medium of atomic number Z (their enhancement near 2 MeV per u, under 1.5 %,
  // takes it a little above 1 there: the caller keeps it at most 1, the bare charge).
  double helium_charge_fraction(double E_keV_u, double Z)
  {
    constexpr double c[6] = {0.2865, 0.1266, -0.001429, 0.02402, -0.01135, 0.001475};
    constexpr double most = 30.0;  // (the exponential is then 1e-13)
    const double B = std::log(E_keV_u);
    double P = c[5];
    for (int i = 4; i >= 0; --i)
      P = P * B + c[i];
    const double d = 7.6 - std::max(0.0, B);
    const double enhancement = 1.0 + (0.007 + 0.00005 * Z) * std::exp(-d * d);
    return (1.0 - std::exp(-std::min(most, P))) * enhancement * enhancement;
  }
  // ln(x) smoothly stepped from 0 at lo to 1 at hi (3 u^2 - 2 u^3 in u = ln(x / lo) / ln(hi / lo)).
  double log_step(double x, double lo, double hi)
  {
    const double u = std::clamp(std::log(x / lo) / std::log(hi / lo), 0.0, 1.0);
    return u * u * (3.0 - 2.0 * u);
  }
}

double StoppingPower::corrected_bethe(double mass, double Q, double E, double P2) const
{
  const double bg2 = P2 / (mass * mass), beta2 = P2 / (E * E);
  return -bethe_loss(material, medium.density_effect, mass, 1.0, E, P2,
                     shell_correction(bg2) - bloch_term(Q, beta2));
}

double StoppingPower::heavy_loss(double mass, double Q, double E, double P2) const
{
  if (!(material.Z_A > 0.0) || Q == 0.0)
    return 0.0;
  const double m2 = mass * mass, bg2_bethe = bg2_bethe_alone();
  if (P2 >= bg2_bethe * m2)
    return -std::max(0.0, Q * Q * corrected_bethe(mass, Q, E, P2));
  // Below the velocity law's join: the loss at the join, in proportion to the velocity.
  double beta_scale = 1.0;
  const double bg2_j = medium.bg2_velocity_law;
  if (P2 < bg2_j * m2) {
    const double beta2 = P2 / (E * E), beta2_j = bg2_j / (1.0 + bg2_j);
    beta_scale = std::sqrt(beta2 / beta2_j);
    P2 = bg2_j * m2, E = mass * std::sqrt(1.0 + bg2_j);
  }
  const double me = Quolvar::electronmass, gamma = E / mass, bg2 = P2 / m2, beta2 = P2 / (E * E);
  const double r = me / mass, T_max = 2.0 * me * bg2 / (1.0 + 2.0 * gamma * r + r * r);
  const MediumConstants::LowVelocityForms &low = medium.low;
  const double x = low.x_factor * std::sqrt(2.0 * me * bg2 * T_max) / (material.I / 1e6);
  const double T_p = (gamma - 1.0) * Quolvar::protonmass;  // [MeV] a proton's at this speed
  const double L_H = std::log(1.0 + x + low.log_b / x) + low.rise / (x + low.rise_from) - beta2 -
                     0.5 * medium.density_effect(bg2);
  const double S_H = cm_per_m * material.density * K_bethe * material.Z_A / beta2 * L_H;
  const double S_L = low.scale * std::pow(T_p, low.power);
  double S = S_H > 0.0 ? S_L * S_H / (S_L + S_H) : S_L;  // [MeV/m] per unit charge squared
  if (T_p > bethe_joins) {
    const double w = log_step(T_p, bethe_joins, bethe_from);
    const double S_B = std::max(corrected_bethe(mass, Q, E, P2), 1e-300);
    S = std::exp((1.0 - w) * std::log(S) + w * std::log(S_B));
  }
  constexpr double keV_per_MeV = 1e3;
  const double E_keV_u = keV_per_MeV * (gamma - 1.0) * atomic_mass_MeV;
  const double charge2 =
    std::fabs(Q) == 2.0 ? Q * Q * std::min(1.0, helium_charge_fraction(E_keV_u, medium.Z_low)) : Q * Q;
  return -S * charge2 * beta_scale;
}

void StoppingPower::set_velocity_laws()
{
  medium.bg2_velocity_law = 0.0, medium.tau_velocity_law[0] = medium.tau_velocity_law[1] = 0.0;
  if (!(material.Z_A > 0.0 && material.I > 0.0 && std::isfinite(material.I)))
    return;
  medium.bg2_velocity_law = bg2_of_proton(velocity_law_below);
  // Electrons: S ~ B / beta^2 and dB / d ln T ~ 2: d ln S / d ln T = 1/2 where B = 4/3.
  for (int sign = 0; sign < 2; ++sign) {
    const double Q = sign ? 1.0 : -1.0;
    medium.tau_velocity_law[sign] = std::exp(increasing_root(
      [&](double ln_tau) {
        double beta2;
        return electron_bracket(medium.density_effect, Q, std::exp(ln_tau), ln_tau, medium.log_2I2, beta2);
      },
      electron_join_bracket, ln_join_lowest, ln_join_highest));
  }
}

double StoppingPower::radiative_dE_dx(double mass, double Q, double T) const
{
  if (!electron_like(mass) || !(T > 0.0))
    return 0.0;
  const double tau = T / Quolvar::electronmass;
  return electron_radiative(material, Q, tau, std::log(tau), medium.ln_tau_radiative[Q > 0.0], medium.radiative_floor);
}

double StoppingPower::slow_below(double mass, double Q) const
{
  if (electron_like(mass))
    return medium.tau_velocity_law[Q > 0.0] * Quolvar::electronmass;
  return mass * (std::sqrt(1.0 + bg2_velocity_law()) - 1.0);
}

void StoppingPower::set_medium_constants()
{
  medium.density_effect = DensityEffect(material);
  const double me = Quolvar::electronmass, I = material.I / 1e6 / me;  // I / m_e c^2
  medium.log_2I2 = std::log(2.0 * I * I);
  set_velocity_laws();
  ranges.clear();
  // T_r = 10 MeV Z^(-1/3), Z of the nuclei weighted by their share of the bremsstrahlung (Z^2).
  double Z = material.Z;
  if (Z == 0.0 && material.n_constituents > 0) {
    double sum_Z = 0.0, sum_Z2 = 0.0;
    for (size_t i = 0; i < material.n_constituents; ++i) {
      const Material::Constituent &c = material.constituents[i];
      sum_Z += c.mass_fraction / c.A * c.Z, sum_Z2 += c.mass_fraction / c.A * c.Z * c.Z;
    }
    Z = sum_Z2 / sum_Z;
  }
  // The low-velocity form's Z: the medium's, its electrons' mean for a compound of known
  // composition (as above), else from its excitation energy, I ~ 10 eV Z. The latter also for
  // numbers that describe a molecule by its Z and A (water as 10 and 18.015): no element has I
  // below 9.5 eV Z, while a molecule's I is that of its atoms, the Z's mean.
  constexpr double I_per_Z = 10.0, I_per_Z_least = 9.0;  // [eV]
  const bool molecule = material.n_constituents == 0 && material.I < I_per_Z_least * Z;
  medium.Z_low = Z > 0.0 && !molecule ? Z : std::max(1.0, material.I / I_per_Z);
  const double I_ratio = material.I / shell_I, damping = 1.0 / (1.0 + I_ratio * I_ratio * I_ratio * I_ratio);
  medium.shell_I2 = damping * 1e-6 * material.I * material.I / medium.Z_low;
  medium.shell_I3 = damping * 1e-9 * material.I * material.I * material.I / medium.Z_low;
  set_low_velocity_forms();
  for (int sign = 0; sign < 2; ++sign) {
    medium.ln_tau_radiative[sign] = std::log(radiative_scale / std::cbrt(Z > 0.0 ? Z : reference_Z) / me);
  medium.radiative_floor = radiative_floor_scale * std::pow(Z > 0.0 ? Z : reference_Z, radiative_floor_power);
    medium.below_table[sign] = 1.0;
  }
  if (material.kind != Material::WATER && material.kind != Material::AIR)
    return;
  // The tables' ends (the tables are the electrons'; positrons take them times the formulas'
  // ratio, see tabulated): at 1 GeV the radiative part is what the table leaves to Moller's
  // collision loss (T_r solved from it, the same for both), below 10 keV the formula is scaled
  // to the table's first value (for positrons that times the ratio there: the same factor).
  const SplineSet s;
  const gsl_spline *table = material.kind == Material::WATER ? s.water : s.air;
  const double T_hi = T_table[n_table - 1], T_lo = T_table[0];
  const double S_hi = -cm_per_m * material.density * gsl_spline_eval(table, T_hi, s.accel);
  const double S_lo = -cm_per_m * material.density * gsl_spline_eval(table, T_lo, s.accel);
  const double limit = -cm_per_m * (T_hi + me) / material.X0;  // E / X0
  const double tau_hi = T_hi / me;
  const double g = (S_hi - electron_collision(material, medium.density_effect, -1.0, tau_hi, std::log(tau_hi), medium.log_2I2)) / limit;
  // the fall g under the plateau: g^4 + g0^4 = the share's fourth power
  const double g4 = g * g * g * g - std::pow(medium.radiative_floor, 4.0);
  const double g_fall = g4 > 0.0 ? std::sqrt(std::sqrt(g4)) : 0.0;
  if (g_fall > 0.0 && g_fall < 1.0)  // (T_r / T)^p = (1 - g) / g
    medium.ln_tau_radiative[0] = medium.ln_tau_radiative[1] = std::log(tau_hi) + std::log((1.0 - g_fall) / g_fall) / radiative_power;
  medium.below_table[0] = medium.below_table[1] = S_lo / electron_loss(-1.0, T_lo);
}

bool StoppingPower::tabulated(double mass, double Q, double T, size_t set, double &loss) const
{
  const bool tabulated_medium = material.kind == Material::WATER || material.kind == Material::AIR;
  if (!(electron_like(mass) && tabulated_medium && T >= T_table[0] && T <= T_table[n_table - 1]))
    return false;
  // a set of the caller's own, or (any_thread) the splines of set 0 without an accelerator
  const bool own = set != any_thread;
  const SplineSet &s = *spline_sets.sets[own ? set : 0];
  const double S = gsl_spline_eval(material.kind == Material::WATER ? s.water : s.air, T, own ? s.accel : nullptr);
  loss = -cm_per_m * material.density * S;
  if (Q > 0.0)  // positrons: Bhabha's collision loss against Moller's, the radiative loss alike
    loss *= electron_loss(Q, T) / electron_loss(-Q, T);
  return true;
}

double StoppingPower::dE_dx(double mass, double Q, double P, size_t set) const
{
  if (electron_like(mass) || P * P < bg2_bethe_alone() * mass * mass)
    return dE_dx_kinetic(mass, Q, std::hypot(mass, P) - mass, set);
  return -std::max(0.0, Q * Q * corrected_bethe(mass, Q, std::hypot(mass, P), P * P));
}

double StoppingPower::shell_correction(double bg2) const
{
  // Barkas and Berger's fit in eta = beta gamma >= 0.13 (I in eV), C / Z of the medium's Z (damped
  // in heavy media: set_medium_constants); below, in the join to the low-velocity forms (from 4
  // MeV per proton mass), held at its value at 8 MeV
  const double e2 = 1.0 / std::max(bg2, bg2_of_proton(shell_fit_from)), e4 = e2 * e2, e6 = e4 * e2;
  return (0.422377 * e2 + 0.0304043 * e4 - 0.00038106 * e6) * medium.shell_I2 +
         (3.858019 * e2 - 0.1667989 * e4 + 0.00157955 * e6) * medium.shell_I3;
}

double StoppingPower::dE_dx_kinetic(double mass, double Q, double T, size_t set) const
{
  double loss;
  if (tabulated(mass, Q, T, set, loss))
    return loss;
  if (electron_like(mass))
    return electron_loss(Q, T) * (T < T_table[0] ? medium.below_table[Q > 0.0] : 1.0);
  // from E = T + m and P^2 = T (T + 2 m), without a square root
  return heavy_loss(mass, Q, T + mass, T * (T + 2.0 * mass));
}

const RangeTable *StoppingPower::find_range_table(double mass, double Q) const
{
  for (const auto &table : ranges)
    if (table->mass == mass && table->Q == Q)
      return table.get();
  return nullptr;
}

const RangeTable &StoppingPower::range_table(double mass, double Q)
{
  if (const RangeTable *table = find_range_table(mass, Q))
    return *table;
  ensure_spline_sets(1);
  auto loss = [&](double T) { return -dE_dx_kinetic(mass, Q, T, 0); };  // [MeV/m] > 0
  auto variance_rate = [&](double T) { return loss_variance_rate(material, mass, Q, T); };  // [MeV^2/m]
  ranges.push_back(std::make_shared<const RangeTable>(mass, Q, loss, half * slow_below(mass, Q), variance_rate));
  return *ranges.back();
}

bool StoppingPower::has_range(double mass, double Q) const
{
  return mass > 0.0 && Q != 0.0 && medium.bg2_velocity_law > 0.0 && material.Z_A > 0.0 && material.density > 0.0;
}

double StoppingPower::step_kinetic(const RangeTable *table, double mass, double Q, double T0, double L,
                                   size_t set) const
{
  if (!(L > 0.0))
    return T0;
  if (table && T0 > table->first() && T0 <= table->top())
    return step_kinetic(*table, table->at(T0), mass, Q, T0, L, set);
  const double loss0 = dE_dx_kinetic(mass, Q, T0, set);  // [MeV/m] <= 0
  if (loss0 == 0.0)
    return T0;
  if (table && T0 <= table->first())
    return std::min(T0, table->after(T0, L));
  // Midpoint rule in the energy: the loss at the energy halfway along the path (second order).
  const double T_mid = T0 + loss0 * half * L;
  if (!(T_mid > 0.0))
    return 0.0;
  return std::min(T0, T0 + dE_dx_kinetic(mass, Q, T_mid, set) * L);
}

double StoppingPower::step_kinetic(const RangeTable &table, const RangeTable::Position &at, double mass, double Q,
                                   double T0, double L, size_t set) const
{
  if (!(L > 0.0))
    return T0;
  // The table's slope gives the step's share of the energy, eps = S L / T (and the midpoint's
  // energy to well within the midpoint rule's own error)
  const double eps = L / at.dR_du;
  if (eps >= thin_step)
    return std::min(T0, table.after(at, L));
  return std::min(T0, T0 + dE_dx_kinetic(mass, Q, T0 * (1.0 - half * eps), set) * L);
}

double StoppingPower::thin_loss_below(double mass, double Q, double T0, double L) const
{
  // Over a thin step S changes by at most its share of the energy (|d ln S / d ln T| <= 1)
  const double loss0 = -dE_dx_kinetic(mass, Q, T0, any_thread) * L;
  return loss0 < thin_step * T0 ? (1.0 - 2.0 * thin_step) * loss0 : 0.0;
}

double StoppingPower::range(double mass, double Q, double T)
{
  if (!has_range(mass, Q))
    return std::numeric_limits<double>::infinity();
  return range_table(mass, Q).range(T);
}

std::shared_ptr<StoppingPower> StoppingPower::of(const std::shared_ptr<Element> &holder)
{
  if (holder)
    for (const auto &effect : holder->collective_effects)
      if (auto sp = std::dynamic_pointer_cast<StoppingPower>(effect))
        return sp;
  return nullptr;
}

template <class P>
void StoppingPower::prepare_ranges(const std::vector<P> &particles, const ParticleSelector &selector)
{
  ensure_spline_sets(1);
  double last_mass = 0.0, last_Q = 0.0;
  for (const auto &p : particles)
    if ((p.mass != last_mass || p.Q != last_Q) && has_range(p.mass, p.Q) && selector(p)) {
      range_table(p.mass, p.Q);
      last_mass = p.mass, last_Q = p.Q;
    }
}

template void StoppingPower::prepare_ranges<Particle>(const std::vector<Particle> &, const ParticleSelector &);
template void StoppingPower::prepare_ranges<ParticleT>(const std::vector<ParticleT> &, const ParticleSelector &);

double StoppingPower::residual_range(const RangeTable *table, double mass, double Q, double T0, size_t set) const
{
  return table && T0 <= table->top() ? table->range(T0) : T0 / std::fabs(dE_dx_kinetic(mass, Q, T0, set));
}

StoppingPower::TimedStretch StoppingPower::timed_row(const RangeTable &table, const ParticleT &p,
                                                     const Quolvar::matter::Crossing &c, double dt, double lag,
                                                     bool followed, size_t set, double curvature) const
{
  TimedStretch s = timed_stretch(table, p, c, dt, lag, set, 0.0, curvature);
  if (std::isnan(s.row[0]) && followed) {
    // to rest; the straggling decides where and when the particle stops (straggled_in_time), or,
    // for an electron, the pieces that follow it (the scattering's, with or without a straggling)
    // whether it goes on from where they left it, and where it stops
    s.row = Quolvar::matter::along_velocity(c.beta, Quolvar::matter::along_row(p, c, p.mass, -std::fabs(c.Pc)));
    if (!straggles_in_time(&table, p.mass, c.E - p.mass, dt, lag))
      s.shift = StaticVector<3>(0.0, 0.0, 0.0), s.delay = 0.0;
  }
  return s;
}

template <class BUNCH>
BUNCH StoppingPower::compute_force_(MatrixNd &force, const BUNCH &bunch, EffectSteps step, const ParticleSelector &selector)
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  force.resize(Eigen::Index(N), 3);
  if (N == 0)
    return BUNCH();
  if (material.X0 == 0.0) {
    force.setZero();
    return BUNCH();
  }
  const size_t T = Quolvar::effective_threads();
  ensure_spline_sets(T);
  prepare_ranges(particles, selector);
  const EnergyStraggling *follower = EnergyStraggling::follower_of(owner.lock(), this, step.common);
  constexpr bool time_based = std::is_same_v<BUNCH, Bunch6dT>;
  // The scattering that follows an electron the mean loss stops, when no straggling does: in a
  // volume, within its time, it goes on in pieces to where its path ends in the medium, or out; in
  // a lattice, over its step's straight path, its pieces may turn it forward or back out.
  const bool scattering_stops = MultipleCoulombScattering::stop_follower(owner.lock(), this) != nullptr;
  const bool scattering_follows = time_based && step.lag != nullptr && scattering_stops;
  const bool scattering_follows_s = !time_based && scattering_stops;
  // [mm] the displacements (the ways back of the particles that stop) in the bunch's axes, and the
  // delays [mm/c] of the stops
  MatrixNd back;
  const bool lagged = time_based && step.lag != nullptr;
  if (lagged)
    back.setZero(Eigen::Index(N), 4);
  // the loss follows each particle's time (see the class comment)
  const bool timed = lagged;
  // In a lattice, where the particles the mean loss stops ended their range (the stretch of the
  // slab the kick stands for)
  const std::shared_ptr<Element> holder = owner.lock();
  const double thickness_mm = holder ? 1e3 * holder->get_length() : 0.0;
  // [1/m] the s-based frame's curvature in the element's body: a bend's paths run (1 + h x) ds
  const Element *frame = step.medium.element ? step.medium.element : holder.get();
  const double curvature = frame ? frame->path_curvature() : 0.0;
  const bool placing = !time_based && std::isfinite(step.at_mm) && thickness_mm > 0.0 &&
                       std::isfinite(thickness_mm) && step.common > 0.0;
  const double h = std::min(step.common, thickness_mm);  // [mm]
  // The share of the kick's stretch that the map flies before the kick, at the speed the kick
  // before left (the rest after it, at the speed this kick leaves): none on the entrance plane,
  // all on the exit plane, half inside.
  const double flown_before = !placing ? 0.0 : step.at_mm <= 0.0 ? 0.0 : step.at_mm >= thickness_mm ? 1.0 : 0.5;
  if (placing) {
    back.setZero(Eigen::Index(N), 4);
    back.col(2).setConstant(not_a_number);
  }
  parallel_for(T, size_t(0), N, [&](size_t chunk, size_t lo, size_t hi) {
    const RangeTable *table = nullptr;
    for (size_t i = lo; i < hi; ++i) {
      const auto &p = particles[i];
      if (!selector(p) || p.mass == 0.0) {
        force(i, 0) = force(i, 1) = force(i, 2) = 0.0;
        continue;
      }
      if (!table || table->mass != p.mass || table->Q != p.Q)
        table = find_range_table(p.mass, p.Q);
      const Quolvar::matter::Crossing c = Quolvar::matter::crossing(p, step[i], curvature);
      const double T0 = c.E - p.mass;
      StaticVector<3> F(not_a_number, not_a_number, not_a_number);
      if constexpr (time_based)
        if (timed && table && T0 <= table->top() && c.L > 0.0) {
          const bool followed = (follower && follower->follows(p, selector)) ||
                                (scattering_follows && MultipleCoulombScattering::follows_stop(p, selector));
          const TimedStretch s = timed_row(*table, p, c, step[i], (*step.lag)[i], followed, chunk, curvature);
          const Eigen::Index k = Eigen::Index(i);
          force(k, 0) = s.row[0], force(k, 1) = s.row[1], force(k, 2) = s.row[2];
          back(k, 0) = s.shift[0], back(k, 1) = s.shift[1], back(k, 2) = s.shift[2], back(k, 3) = s.delay;
          continue;
        }
      if (!(c.L > 0.0)) {
        // no path: the rate itself (the kick over no step changes nothing)
        F = Quolvar::matter::along_velocity(c.beta, dE_dx_kinetic(p.mass, p.Q, T0, chunk));
      } else {
        const double T1 = step_kinetic(table, p.mass, p.Q, T0, c.L, chunk);
        if (T1 > 0.0) {  // else the particle stops within the step
          const double dP = Quolvar::matter::momentum_change(p.mass, T0, std::fabs(c.Pc), T1);
          F = Quolvar::matter::along_velocity(c.beta, Quolvar::matter::along_row(p, c, p.mass, dP));
          if (placing && table)
            back(Eigen::Index(i), 3) = slowing_delay(*table, c, p.mass, T0, T1, flown_before);
        } else if ((follower && follower->follows(p, selector)) ||
                   (scattering_follows_s && MultipleCoulombScattering::follows_stop(p, selector))) {
          // to rest; the straggling's row takes back what an electron that radiated less keeps, or
          // the scattering's what the pieces it follows an electron in leave it
          F = Quolvar::matter::along_velocity(c.beta, Quolvar::matter::along_row(p, c, p.mass, -std::fabs(c.Pc)));
        } else if (lagged && step[i] != 0.0) {
          // stopped where its residual range ends along the stretch, which began |beta| (lag + dt / 2)
          // behind the particle
          const double R = residual_range(table, p.mass, p.Q, T0, chunk);
          const double way = 1e3 * (c.L * ((*step.lag)[i] / step[i] + 0.5) - std::min(R, c.L));  // [mm]
          const StaticVector<3> d = Quolvar::matter::along_velocity(c.beta, -std::max(0.0, way));
          back(Eigen::Index(i), 0) = d[0], back(Eigen::Index(i), 1) = d[1], back(Eigen::Index(i), 2) = d[2];
        } else if (placing) {
          const double R = residual_range(table, p.mass, p.Q, T0, chunk);
          back(Eigen::Index(i), 2) = Quolvar::matter::stop_from_kick(c, step.at_mm, h, thickness_mm, std::min(R, c.L));
        }
      }
      force(i, 0) = F[0], force(i, 1) = F[1], force(i, 2) = F[2];
    }
  });
  if constexpr (time_based) {
    if (lagged)
      Quolvar::matter::keep_displacements(stops.value, bunch, back);
  } else {
    if (placing)
      Quolvar::matter::keep_displacements(stops_s.value, bunch, back);
  }
  return BUNCH();
}

// In a lattice the element's map flies the particles between the kicks at the speed each kick
// leaves, while the mean loss slows them along the stretch: the flight time of the slowing from
// T0 to T1 over the path is the range table's F(T0) - F(T1) (the integral of ds / beta), the map's
// the path at the speeds before and after the kick in the shares it flies them. The difference
// [mm/c], added at the kick, makes the time through a slab the slowing's at any kick count.
double StoppingPower::slowing_delay(const RangeTable &table, const Quolvar::matter::Crossing &c, double mass,
                                    double T0, double T1, double flown_before)
{
  if (!(T0 <= table.top()) || !(T1 > table.first()) || !(c.L > 0.0))
    return 0.0;
  const double speed0 = Quolvar::scaled_norm(c.beta[0], c.beta[1], c.beta[2]);
  const double speed1 = std::sqrt(T1 * (T1 + 2.0 * mass)) / (T1 + mass);
  if (!(speed0 > 0.0) || !(speed1 > 0.0))
    return 0.0;
  const double slowing = table.flight(T0) - table.flight(T1);                        // [m]
  const double map = c.L * (flown_before / speed0 + (1.0 - flown_before) / speed1);  // [m]
  const double delay = mm_per_m * (slowing - map);
  return std::isfinite(delay) ? delay : 0.0;
}

Bunch6d StoppingPower::compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                                     const ParticleSelector &selector)
{
  EffectSteps step(dS_mm);
  step.at_mm = S_mm;
  return compute_force_(force, bunch, step, selector);
}

bool StoppingPower::take_displacements(MatrixNd &shift, const Bunch6d &bunch)
{
  return Quolvar::matter::take_kept(stops_s.value, bunch, shift);
}

bool StoppingPower::straggles_in_time(const RangeTable *table, double mass, double T0, double dt, double lag) const
{
  return table && !electron_like(mass) && T0 <= table->top() && dt > 0.0 && std::isfinite(lag);
}

StoppingPower::TimedStretch StoppingPower::straggled_in_time(const RangeTable &table, const ParticleT &p,
                                                             const Quolvar::matter::Crossing &c, double dt, double lag,
                                                             double deficit) const
{
  TimedStretch own = timed_stretch(table, p, c, dt, lag, any_thread, deficit);
  const TimedStretch mean = timed_stretch(table, p, c, dt, lag, any_thread);
  // this loss's own row (to rest, when its mean loss stops the particle: a straggling follows it)
  const StaticVector<3> row =
    std::isnan(mean.row[0])
      ? Quolvar::matter::along_velocity(c.beta, Quolvar::matter::along_row(p, c, p.mass, -std::fabs(c.Pc)))
      : mean.row;
  own.row -= row;
  own.shift -= mean.shift;
  own.delay -= mean.delay;
  return own;
}

StoppingPower::Course StoppingPower::course(const RangeTable &table, double mass, double Q, double T0, double Ts,
                                            double R0, double F0, double dt, double lag, double drift,
                                            size_t set) const
{
  Course k;
  k.inside = still_inside(lag, dt);
  k.time = dt / mm_per_m;
  if (!k.inside) {
    // it left through a face on the drift's path `drift`: it reached the face, over the table's
    // flight time, before the kick; or it is still on its way at the kick; or it stopped before
    const double to_kick = (lag + half * dt) / mm_per_m;  // [m] from the stretch's start
    if (R0 > drift) {
      const double T_face = std::min(T0, step_kinetic(&table, mass, Q, Ts, drift, set));
      k.t_in = F0 - table.flight(T_face);
      if (k.t_in <= to_kick) {
        k.L = drift, k.T1 = T_face;
        return k;
      }
    }
    if (!(F0 > to_kick))
      return k;  // stopped before the kick
    k.inside = true, k.time = to_kick;
  }
  if (F0 > k.time) {
    k.L = path_in_flight(table, mass, Q, Ts, k.time, set);
    k.T1 = std::min(T0, step_kinetic(&table, mass, Q, Ts, k.L, set));
    k.t_in = k.time;
  }
  return k;
}

double StoppingPower::timed_path(const RangeTable *table, double mass, double Q, double T0, double dt, double lag,
                                 double drift, bool *inside, bool *stops) const
{
  if (stops)
    *stops = false;
  if (!table || !(T0 <= table->top()) || !(dt > 0.0))
    return not_a_number;
  const Course k = course(*table, mass, Q, T0, T0, table->range(T0), table->flight(T0), dt, lag, drift, any_thread);
  if (inside)
    *inside = k.inside;
  if (stops)
    *stops = !(k.T1 > 0.0);
  return k.inside && k.T1 > 0.0 ? k.L : not_a_number;
}

double StoppingPower::path_in_flight(const RangeTable &table, double mass, double Q, double T0, double ct,
                                     size_t set) const
{
  if (ct >= thin_step * table.flight(T0))
    return table.range(T0) - table.range(table.after_flight(T0, ct));
  // a thin flight: the speed at its middle, from the loss rate at T0 (second order in ct)
  const double T_mid = T0 + half * dE_dx_kinetic(mass, Q, T0, set) * speed_of(mass, T0) * ct;
  return ct * speed_of(mass, T_mid);
}

// The particle drifted at its speed b0 over the stretch its time dt stands for, which began
// b0 (lag + dt/2) behind it. Still inside at the kick, it goes back to where the mean loss brings
// it in that time (the path L), or, when that time takes it to the table's first node, to the end
// of its range, stopped at that time. One that left the element within the stretch slows along
// the stretch's path to the face, over the table's flight time for it, and goes on from the face
// at the speed it kept; or, when its range ends on that path, it stops there, at the time the
// slowing takes it to the first node.
// With a deficit the particle follows the table from the energy Ts of its shorter range R(T0) - d
// (the straggling gathered along the stretch, taken at its start): its path and its flight time
// are those of Ts, while its row starts from its own energy T0.
StoppingPower::TimedStretch StoppingPower::timed_stretch(const RangeTable &table, const ParticleT &p,
                                                         const Quolvar::matter::Crossing &c, double dt, double lag,
                                                         size_t set, double deficit, double curvature) const
{
  TimedStretch s;
  s.row = StaticVector<3>(not_a_number, not_a_number, not_a_number);
  const double T0 = c.E - p.mass, b0 = Quolvar::scaled_norm(c.beta[0], c.beta[1], c.beta[2]);
  const double ct = dt / mm_per_m;                // [m]
  const double behind = b0 * (lag + half * dt);   // [mm] from the stretch's start
  const double R0 = deficit == 0.0 ? table.range(T0) : std::max(0.0, table.range(T0) - deficit);  // [m]
  const double Ts = deficit == 0.0 ? T0 : R0 > 0.0 ? table.kinetic(R0) : 0.0;  // [MeV]
  const double F0 = Ts > 0.0 ? table.flight(Ts) : -std::numeric_limits<double>::infinity();  // [m]
  const double drift = still_inside(lag, dt) ? c.L : path_to_face(table, p, c, Ts, R0, curvature, set);  // [m]
  const Course k = course(table, p.mass, p.Q, T0, Ts, R0, F0, dt, lag, drift, set);
  const double L = k.L, T1 = k.T1;  // [m], [MeV]
  if (!(T1 > 0.0)) {
    // (forward when the end of the range lies beyond the drift: the residual range of the first
    // node exceeds the path of a slow particle's short interval)
    const double back = behind - mm_per_m * R0;  // [mm]
    s.shift = Quolvar::matter::along_velocity(c.beta, -back);
    // the kick's time less the drift over |back|, plus this: the stretch's start plus F(Ts)
    s.delay = mm_per_m * std::max(0.0, F0) - (lag + half * dt) + std::fabs(back) / b0;
    s.path = R0;
    return s;
  }
  s.T1 = T1, s.path = L;
  const double dP = Quolvar::matter::momentum_change(p.mass, T0, std::fabs(c.Pc), T1);
  s.row = Quolvar::matter::along_velocity(c.beta, Quolvar::matter::along_row(p, c, p.mass, dP));
  // from the end of its time inside to the kick [mm/c] (none for one still on its way there)
  const bool inside = k.inside && still_inside(lag, dt);
  const double after = inside ? lag - half * dt : k.inside ? 0.0 : lag + half * dt - mm_per_m * k.t_in;
  s.speed = speed_of(p.mass, T1);
  s.after = k.inside ? 0.0 : after;
  // On a bend's path the place follows the arc, not the path: the loss bends the particle onto
  // the tighter orbit of its falling momentum, which covers more of the arc than its path (the
  // tracking flew the wider orbit of the momentum the kick before left). Still inside, it gained
  // -d g L along the arc (matter::arc_gained); one that left reached the face with the path
  // `drift`, which its tracked path c.L to the face exceeds by as much.
  const double gained = curvature == 0.0 ? 0.0
                        : k.inside       ? Quolvar::matter::arc_gained(L, dP / std::fabs(c.Pc), curvature)
                                         : c.L - drift;  // [m]
  s.shift = Quolvar::matter::along_velocity(c.beta, mm_per_m * (L + gained) + s.speed * after - behind);
  return s;
}

// The loss over the path flown shortens it by -d g(theta) of its length (matter::loss_shortening),
// d the share of the momentum lost over that path, to first order in d (the second, d^2 g: 2e-4
// of the loss for 2.4 % of the momentum lost over 3.5 rad).
double StoppingPower::path_to_face(const RangeTable &table, const ParticleT &p, const Quolvar::matter::Crossing &c,
                                   double Ts, double R0, double curvature, size_t set) const
{
  const double flown = c.L;  // [m]
  if (!(curvature != 0.0) || !(R0 > flown) || !(Ts > 0.0) || !(flown > 0.0))
    return flown;
  const double T_face = step_kinetic(&table, p.mass, p.Q, Ts, flown, set);  // [MeV]
  const double P_s = std::sqrt(Ts * (Ts + 2.0 * p.mass));                   // [MeV/c]
  const double d = Quolvar::matter::momentum_change(p.mass, Ts, P_s, T_face) / P_s;
  const double path = flown * (1.0 + d * Quolvar::matter::loss_shortening(curvature * flown));
  return std::isfinite(path) && path > 0.0 ? path : flown;
}

bool StoppingPower::take_displacements(MatrixNd &shift, const Bunch6dT &bunch)
{
  return Quolvar::matter::take_kept(stops.value, bunch, shift);
}

template Bunch6d StoppingPower::compute_force_<Bunch6d>(MatrixNd &, const Bunch6d &, EffectSteps, const ParticleSelector &);
template Bunch6dT StoppingPower::compute_force_<Bunch6dT>(MatrixNd &, const Bunch6dT &, EffectSteps,
                                                          const ParticleSelector &);
