#include "MultipleCoulombScattering.hh"

#include <cmath>
#include <limits>
#include <vector>

#include "Quolvar.hh"
#include "constants.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace {
  constexpr double ln2 = 0.6931471805599453;
  constexpr double two_pi = 6.283185307179586;
  constexpr double highland_MeV = 13.6;
  constexpr double four_pi_NA_re2 = 0.6009306432765352;  // [cm^2/mol]
  constexpr double cm_per_m = 100.0;
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
}

MultipleCoulombScattering::Medium::Medium(const Material &m)
{
  X0 = m.X0;
  density = m.density;
  Zp = m.Z == 0.0 ? 1.0 : m.Z;
  Ap = Zp / m.Z_A;
  u0 = 52631.57894736843 / std::cbrt(Ap * Zp);
  const double u02 = u0 * u0;
  N_nuc = 1.0 / (1.0 + u02) + std::log(1.0 + u02) - 0.5 - ln2;
  I_e = 16.0 * std::pow(Zp, 0.9) / 1e6;
  Z43_A = std::pow(Zp, 4.0 / 3.0) / Ap;
  Z01 = std::pow(Zp, 0.1);
}

template <class Deviates>
StaticVector<3> MultipleCoulombScattering::row(const Medium &medium, const Model &model, double mass, double Q,
                                               const Quolvar::matter::Crossing &c, Deviates &&draw)
{
  if (Q == 0.0 || !(c.L > 0.0))  // no charge or no path: nothing scatters
    return StaticVector<3>();
  const double P = c.Pc;
  const double beta2 = dot(c.beta, c.beta);
  const double L_cm = cm_per_m * c.L;
  double w;  // [MeV/c] width of the transverse momentum
  if (!model.wentzel) {
    const double x = L_cm / medium.X0;
    w = highland_MeV * Q * std::sqrt(x) * (1.0 + model.log_term * std::log(x * Q * Q / beta2));
  } else {
    const double me = Quolvar::electronmass;
    const double p1 = std::sqrt((c.E - medium.I_e) * (c.E - medium.I_e) - mass * mass);
    const double theta_e = std::acos((P * P - (me + c.E) * medium.I_e) / (P * p1));
    const double v = (me / mass) / theta_e, v2 = v * v;
    const double N_el = std::log(1.0 + v2) + 1.0 / (1.0 + v2) - 0.5 - ln2;
    const double meZ = me * medium.Zp;
    const double w2 = (N_el / medium.Zp + medium.N_nuc) * four_pi_NA_re2 * medium.density * meZ * meZ / medium.Ap * L_cm * 0.5;
    w = std::sqrt(w2);
  }
  double F1, F2, t;
  if (!model.fruehwirth) {
    const double g1 = draw.gaussian();
    const double g2 = draw.gaussian();
    F1 = (w / c.L) * g1;
    F2 = (w / c.L) * g2;
    t = c.t_path;
  } else {
    const double u1 = draw.uniform(), u2 = draw.uniform(), u3 = draw.uniform();
    const double Omega = 22150.0 * medium.Z43_A * L_cm / beta2;
    const double lambda = medium.Z01 * std::log(Omega);
    const double l2 = lambda * lambda, l3 = l2 * lambda, l4 = l3 * lambda;
    const double a = 0.1827 + 0.03803 * lambda + 0.0005783 * l2;
    const double b = 0.2822 + 0.09828 * lambda - 0.01355 * l2 + 0.00133 * l3 - 0.0000459 * l4;
    const double nu = medium.u0 / std::sqrt((std::log(medium.u0) - 0.5) * Omega);
    double eps = (1.0 - a) / ((std::log(nu / b) - 0.5) * b * b - a);
    if (!(eps > 0.0))
      eps = 0.0;
    const double r = u1 <= eps ? b * nu * std::sqrt((1.0 - u2) / (u2 * nu * nu + b * b))
                               : std::sqrt(a) * std::sqrt(-2.0 * std::log(u2));
    const double phi = two_pi * u3;
    F1 = (w / c.L) * r * std::sin(phi);
    F2 = (w / c.L) * r * std::cos(phi);
    t = c.t_step;
  }
  // Keep |P|: the longitudinal part takes back what the transverse kick adds.
  const double q = P * P - (F1 * F1 + F2 * F2) * t * t;
  if (q < 0.0)
    return StaticVector<3>(not_a_number, not_a_number, not_a_number);
  const double F3 = (std::sqrt(q) - P) / t;
  return Quolvar::matter::to_lab(c.beta, StaticVector<3>(F1, F2, F3));
}

template <class BUNCH>
BUNCH MultipleCoulombScattering::compute_force_(MatrixNd &force, const BUNCH &bunch, EffectSteps step,
                                                const ParticleSelector &selector) const
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  force.setZero(Eigen::Index(N), 3);
  if (N == 0 || material.X0 == 0.0)
    return BUNCH();
  // A medium known by its radiation length alone: Highland's width with a Gaussian draw.
  Model m = model;
  if (!(material.Z_A > 0.0) || !std::isfinite(material.Z_A)) {
    Quolvar::warning() << "multiple Coulomb scattering: the medium has no Z/A, using the Highland width\n";
    m.wentzel = false, m.fruehwirth = false;
  }
  const Medium medium(material);
  Quolvar::RandomBlocks().for_each_block(N, [&](std::mt19937 &engine, size_t lo, size_t hi) {
    Quolvar::matter::EngineDeviates draw{engine};
    for (size_t i = lo; i < hi; ++i) {
      const auto &p = particles[i];
      if (!Quolvar::matter::is_random_target(p, selector))
        continue;
      const StaticVector<3> F = row(medium, m, p.mass, p.Q, Quolvar::matter::crossing(p, step[i]), draw);
      force(i, 0) = F[0], force(i, 1) = F[1], force(i, 2) = F[2];
    }
  });
  return BUNCH();
}

template Bunch6d MultipleCoulombScattering::compute_force_<Bunch6d>(MatrixNd &, const Bunch6d &, EffectSteps,
                                                                    const ParticleSelector &) const;
template Bunch6dT MultipleCoulombScattering::compute_force_<Bunch6dT>(MatrixNd &, const Bunch6dT &, EffectSteps,
                                                                      const ParticleSelector &) const;

template StaticVector<3> MultipleCoulombScattering::row<Quolvar::matter::EngineDeviates &>(
  const Medium &, const Model &, double, double, const Quolvar::matter::Crossing &, Quolvar::matter::EngineDeviates &);
template StaticVector<3> MultipleCoulombScattering::row<Quolvar::matter::FixedDeviates &>(
  const Medium &, const Model &, double, double, const Quolvar::matter::Crossing &, Quolvar::matter::FixedDeviates &);
