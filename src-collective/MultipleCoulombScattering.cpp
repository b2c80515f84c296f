#include "MultipleCoulombScattering.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Element.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "messages.hh"
#include "parallel_for.hh"
#include "rng.hh"

namespace {
  constexpr double ln2 = 0.6931471805599453;
  constexpr double two_pi = 6.283185307179586;
  constexpr double highland_MeV = 13.6;
  constexpr double four_pi_NA_re2 = 0.6009306432765352;  // [cm^2/mol]
  constexpr double cm_per_m = 100.0;
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
}

namespace {
  // Screening parameter and nuclear screening term of an element of atomic number Z and mass A.
  double screening_u0(double Z, double A) { return 52631.57894736843 / std::cbrt(A * Z); }
  double nuclear_term(double u0)
  {
    const double u02 = u0 * u0;
    return 1.0 / (1.0 + u02) + std::log(1.0 + u02) - 0.5 - ln2;
  }
  double excitation_MeV(double Z) { return 16.0 * std::pow(Z, 0.9) / 1e6; }
}

MultipleCoulombScattering::Medium::Medium(const Material &m)
{
  X0 = m.X0;
  density = m.density;
  Zp = m.Z == 0.0 ? 1.0 : m.Z;
  Ap = Zp / m.Z_A;
  u0 = screening_u0(Zp, Ap);
  N_nuc = nuclear_term(u0);
  I_e = excitation_MeV(Zp);
  Z43_A = std::pow(Zp, 4.0 / 3.0) / Ap;
  Z01 = std::pow(Zp, 0.1);
  if (m.Z == 0.0 && m.n_constituents > 0) {
    // A compound of known composition scatters on the nuclei and electrons of its elements.
    n_nuclei = m.n_constituents;
    double sum_Z = 0.0, sum_Z2 = 0.0;  // electrons and squared charges per gram [mol/g]
    double sum_ln_u0 = 0.0;
    Z43_A = 0.0;
    for (size_t i = 0; i < n_nuclei; ++i) {
      const Material::Constituent &c = m.constituents[i];
      const double n = c.mass_fraction / c.A, u0_i = screening_u0(c.Z, c.A);
      nuclei[i] = {c.Z, n, nuclear_term(u0_i), excitation_MeV(c.Z)};
      Z43_A += n * std::pow(c.Z, 4.0 / 3.0);
      sum_Z += n * c.Z, sum_Z2 += n * c.Z * c.Z;
      sum_ln_u0 += n * c.Z * c.Z * std::log(u0_i);
    }
    // the mixture's Z and screening: those of the nuclei weighted by their share of the scatterings
    Z01 = std::pow(sum_Z2 / sum_Z, 0.1);
    u0 = std::exp(sum_ln_u0 / sum_Z2);
  } else {
    n_nuclei = 1;
    nuclei[0] = {Zp, 1.0 / Ap, N_nuc, I_e};
  }
}

namespace {
  // Below this mean number of collisions in a step the collisions are drawn one by one: the
  // mixture's fit (core and tail from ln Omega) holds only for many collisions, and its core
  // variance turns negative below a few.
  constexpr double single_scattering_collisions = 20.0;

  // Transverse deflection (in units of the step's width w per plane) of Omega screened-Rutherford
  // collisions on average: a Poisson number of them, each with the radius density
  // r / (r^2 + b^2)^2 up to nu = u0 b (the tail of the mixture: screening angle b, largest angle
  // u0 b from the size of the nucleus) and a uniform azimuth. The screening angle in units of w
  // follows from the variance: Omega collisions of variance b^2 T(u0) per plane make w^2, so
  // b^2 = 1 / (Omega T(u0)), T(u0) = ((1 + u0^2) ln(1 + u0^2) - u0^2) / (2 u0^2). No collision,
  // no deflection; the variance per plane is exactly 1 for any Omega.
  template <class Deviates>
  StaticVector<2> single_scattering(double u0, double Omega, Deviates &draw)
  {
    StaticVector<2> r(0.0, 0.0);
    if (!(Omega > 0.0))
      return r;
    const double u02 = u0 * u0;
    const double T = ((1.0 + u02) * std::log1p(u02) - u02) / (2.0 * u02);
    const double b = 1.0 / std::sqrt(Omega * T), nu = u0 * b;
    // Poisson count by inversion (Omega < single_scattering_collisions).
    for (unsigned n = Quolvar::poisson_by_inversion(draw.uniform(), Omega); n > 0; --n) {
      const double u2 = draw.uniform(), u3 = draw.uniform();
      const double radius = b * nu * std::sqrt((1.0 - u2) / (u2 * nu * nu + b * b));
      const double phi = two_pi * u3;
      r[0] += radius * std::sin(phi);
      r[1] += radius * std::cos(phi);
    }
    return r;
  }

  // The row that turns the momentum of the crossing c by the transverse kick (F1, F2) t [MeV/c]
  // of its own frame, keeping |P|: the longitudinal part takes back what the kick adds. A kick
  // beyond |P| (sin theta > 1, a deflection past a right angle drawn in the small-angle
  // picture) turns by pi/2 plus the excess, at most pi: the particle goes on, deflected.
  StaticVector<3> deflect(const Quolvar::matter::Crossing &c, double P, double F1, double F2, double t)
  {
    const double q = P * P - (F1 * F1 + F2 * F2) * t * t;
    if (q >= 0.0) {
      const double F3 = (std::sqrt(q) - P) / t;
      return Quolvar::matter::to_lab(c.beta, StaticVector<3>(F1, F2, F3));
    }
    const double kick = std::hypot(F1, F2) * t;
    const double theta = std::min(0.5 * M_PI + (kick / std::fabs(P) - 1.0), M_PI);
    const double s = std::fabs(P) * std::sin(theta) / kick;  // scales the transverse kick
    return Quolvar::matter::to_lab(c.beta, StaticVector<3>(F1 * s, F2 * s, (P * std::cos(theta) - P) / t));
  }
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
    // The log term belongs to the whole slab: each step carries the slab's width in proportion
    // to the square root of its share of the thickness, so that the steps add up to the slab.
    const double x = L_cm / medium.X0;
    const double x_log = c.L_medium > 0.0 ? cm_per_m * c.L_medium / medium.X0 : x;
    w = highland_MeV * Q * std::sqrt(x) * (1.0 + model.log_term * std::log(x_log * Q * Q / beta2));
  } else {
    // w^2 = sum over the elements of (Z N_el + Z^2 N_nuc) (atoms per gram) 4 pi N_A r_e^2 m_e^2 rho L / 2
    const double me = Quolvar::electronmass;
    double sum = 0.0;
    for (size_t i = 0; i < medium.n_nuclei; ++i) {
      const Nucleus &n = medium.nuclei[i];
      // Below the excitation energy the particle has stopped in the medium.
      if (!(c.E - n.I_e > mass))
        return StaticVector<3>(not_a_number, not_a_number, not_a_number);
      const double p1 = std::sqrt((c.E - n.I_e) * (c.E - n.I_e) - mass * mass);
      // theta_e = acos((P^2 - (m_e + E) I_e) / (P p1)), taken through 1 - cos theta_e = (P (p1 - P)
      // + (m_e + E) I_e) / (P p1) with p1 - P = (I_e^2 - 2 E I_e) / (p1 + P): the cosine itself
      // rounds to 1 (or above, giving NaN) once theta_e^2 ~ 2 m_e I_e / P^2 is below 1e-16,
      // which every TeV beam reaches.
      const double one_minus_cos = (P * (n.I_e * n.I_e - 2.0 * c.E * n.I_e) / (p1 + P) + (me + c.E) * n.I_e) / (P * p1);
      const double theta_e = 2.0 * std::asin(std::min(1.0, std::sqrt(std::max(0.0, 0.5 * one_minus_cos))));
      const double v = (me / mass) / theta_e, v2 = v * v;
      const double N_el = std::log(1.0 + v2) + 1.0 / (1.0 + v2) - 0.5 - ln2;
      sum += (N_el / n.Z + n.N_nuc) * n.Z * n.Z * n.atoms_per_g;
    }
    const double w2 = sum * four_pi_NA_re2 * medium.density * me * me * L_cm * 0.5;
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
    // Omega, the mean number of collisions in the step, counts the atoms per unit area: it goes
    // with the mass thickness rho L [g/cm^2], as the width does. (With L alone, 150 m of air made
    // 830 times too many collisions and 10 cm of beryllium 1.85 times too few, and the tail's cut
    // nu w, the largest angle a nucleus gives, came to depend on how dense the medium is.)
    const double Omega = 22150.0 * medium.Z43_A * medium.density * L_cm / beta2;
    if (Omega < single_scattering_collisions) {
      // Few collisions: each one apart (see single_scattering).
      const StaticVector<2> r = single_scattering(medium.u0, Omega, draw);
      t = c.t_step;
      return deflect(c, P, (w / c.L) * r[0], (w / c.L) * r[1], t);
    }
    const double u1 = draw.uniform(), u2 = draw.uniform(), u3 = draw.uniform();
    const double lambda = medium.Z01 * std::log(Omega);
    const double l2 = lambda * lambda, l3 = l2 * lambda, l4 = l3 * lambda;
    double a = 0.1827 + 0.03803 * lambda + 0.0005783 * l2;
    const double b = 0.2822 + 0.09828 * lambda - 0.01355 * l2 + 0.00133 * l3 - 0.0000459 * l4;
    const double nu = medium.u0 / std::sqrt((std::log(medium.u0) - 0.5) * Omega);
    // The tail's weight gives the mixture the variance w^2 per plane: the tail's own variance is
    // that of its radius density r / (r^2 + b^2)^2 cut at nu, over the whole range of the cut
    // (b^2 (ln(nu / b) - 1/2) only when nu >> b, which overweighted the tail by up to a tenth where
    // the cut comes down to a few w, and gave up to 4 % too much variance).
    const double b2 = b * b, nu2 = nu * nu;
    const double tail_variance = 0.5 * b2 / nu2 * ((nu2 + b2) * std::log1p(nu2 / b2) - nu2);
    double eps = (1.0 - a) / (tail_variance - a);
    if (!(a > 0.0 && a < 1.0 && b > 0.0 && eps > 0.0 && eps <= 1.0)) {
      // Beyond the range of the fit the mixture is no mixture: thick steps have a core wider
      // than w (a >= 1) or no tail scale (b <= 0), and just below a = 1 the tail's weight runs
      // past 1, so that every draw came from the tail, whose median angle is 0.7 of the
      // Gaussian's; the thinnest steps (a collision or two) ask for a weight above 1 too, with a
      // tail of 0.83 w^2. There the Gaussian of the full width w keeps the step's variance.
      eps = 0.0;
      a = 1.0;
    }
    const double r = u1 < eps ? b * nu * std::sqrt((1.0 - u2) / (u2 * nu * nu + b * b))
                               : std::sqrt(a) * std::sqrt(-2.0 * std::log(u2));
    const double phi = two_pi * u3;
    F1 = (w / c.L) * r * std::sin(phi);
    F2 = (w / c.L) * r * std::cos(phi);
    t = c.t_step;
  }
  return deflect(c, P, F1, F2, t);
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
  // The thickness of the whole medium [m]: the length of the element holding the effect (none
  // for an effect without an element, whose steps then stand alone).
  const std::shared_ptr<Element> holder = owner.lock();
  const double thickness = holder ? holder->get_length() : 0.0;
  const bool whole_slab = thickness > 0.0 && std::isfinite(thickness);
  Quolvar::RandomBlocks().for_each_block(N, [&](std::mt19937 &engine, size_t lo, size_t hi) {
    Quolvar::matter::EngineDeviates draw{engine};
    for (size_t i = lo; i < hi; ++i) {
      const auto &p = particles[i];
      if (!Quolvar::matter::is_random_target(p, selector))
        continue;
      Quolvar::matter::Crossing c = Quolvar::matter::crossing(p, step[i]);
      if (whole_slab)
        c.L_medium = thickness * Quolvar::matter::obliquity(p);
      const StaticVector<3> F = row(medium, m, p.mass, p.Q, c, draw);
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
