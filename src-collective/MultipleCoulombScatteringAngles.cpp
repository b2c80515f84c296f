// The angles of multiple Coulomb scattering over one step or piece: Moliere's law (a Gaussian
// core below a cut of the step's own and the single collisions above it, with the spin factor
// for electrons and positrons), Highland's and Wentzel's widths, and the momentum rows they
// give.
#include "MultipleCoulombScattering.hh"
#include "MultipleCoulombScatteringParts.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "MottFactor.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "rng.hh"

namespace {
  constexpr double ln2 = 0.6931471805599453;
  constexpr double highland_MeV = 13.6;
  constexpr double four_pi_NA_re2 = 0.6009306432765352;  // [cm^2/mol]
  constexpr double cm_per_m = 100.0;
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
  // Moliere's screening: chi_a^2 = chi_0^2 (1.13 + 3.76 (alpha Z z / beta)^2), its constant term.
  constexpr double moliere_screening = 1.13;
}

namespace {
  using namespace Quolvar::scattering;
  // The cut between the Gaussian and the single collisions: about hard_collisions / L^2 of them
  // above it over the slab, L the logarithm of the Gaussian's variance, so that the Gaussian
  // stands for a sum of collisions of excess kurtosis 1.5 / (count L^2) < 0.1.
  constexpr double hard_collisions = 20.0;
  // The screened Rutherford law in v = 4 sin^2(theta / 2) = 2 (1 - cos theta), dv / (v + chi_a^2)^2
  // exactly (theta^2 at small angles), holds up to the momentum transfer p sqrt(v) that resolves
  // the nucleus, hbar c / (r0 A^(1/3)), beyond which its size suppresses the collisions; here
  // between a radian (the small-angle law's end: every particle above some 30 MeV/c) and a turn
  // by pi (v = 4: an electron of a few MeV, whose collisions past a radian carry about a tenth of
  // its mean 1 - cos theta per path, which its transmission through a thick slab follows).
  constexpr double hbar_c_over_r0 = 197.3269804 / 1.2;  // [MeV/c] at A = 1
  double largest_v(const MultipleCoulombScattering::Medium &medium, double P)
  {
    const double q = hbar_c_over_r0 / medium.cbrt_A;
    return std::clamp(q * q / (P * P), 1.0, 4.0);
  }
  // Highland's core takes the single collisions beyond this many times the slab's width.
  constexpr double highland_tail = 4.0;
  // beta at the kinetic energy T [MeV]
  double speed(double mass, double T) { return std::sqrt(T * (T + 2.0 * mass)) / (T + mass); }

  // ln(1 + r) - r / (1 + r): the mean square angle of the collisions below theta_cut in units of
  // chi_c^2, for r = theta_cut^2 / chi_a^2.
  double soft_log(double r) { return std::log1p(r) - r / (1.0 + r); }

  // Moliere's angles of one particle (charge Q, speed beta, momentum P) over the path L_cm.
  struct MoliereAngles {
    double chi_c2 = 0.0;  // [rad^2] chi_c^2 of the path
    double chi_a2 = 0.0;  // [rad^2] screening angle squared
  };

  // (`screened` false: chi_a^2 is left out, for a caller that has its own)
  MoliereAngles moliere_angles(const MultipleCoulombScattering::Medium &medium, double Q, double beta, double P,
                               double L_cm, bool screened = true)
  {
    const double me = Quolvar::electronmass;
    const double pb = P * beta, inv_b2 = Q * Q / (beta * beta);
    MoliereAngles a;
    a.chi_c2 = four_pi_NA_re2 * (me * Q / pb) * (me * Q / pb) * medium.density * L_cm * medium.sum_ZZ1;
    if (!screened)
      return a;
    double ln_coulomb = 0.0;
    for (size_t i = 0; i < medium.n_nuclei; ++i)
      ln_coulomb += medium.nuclei[i].weight * std::log(moliere_screening + medium.nuclei[i].coulomb * inv_b2);
    const double P2 = P * P;
    a.chi_a2 = std::exp(medium.ln_chi0p2 + ln_coulomb) / P2;
    return a;
  }

  // The cut angle squared [rad^2] between the Gaussian and the single collisions for a step of
  // chi_c^2 = chi_c2: 0 (every collision single) for a step of few collisions, else where about
  // hard_collisions / L^2 of them are above it.
  double cut_angle2(double chi_c2, double chi_a2)
  {
    const double Omega = chi_c2 / chi_a2;  // collisions in the step
    if (!(Omega > all_collisions))
      return 0.0;
    // two rounds of nu = hard_collisions / L(nu)^2 from L = ln Omega - 1 (the cut need not be
    // exact: any cut composes; this one keeps the Gaussian's kurtosis small)
    const double L0 = std::log(Omega) - 1.0, L1 = soft_log(Omega * L0 * L0 / hard_collisions - 1.0);
    return std::max(0.0, chi_c2 * L1 * L1 / hard_collisions - chi_a2);
  }

  // [rad] The width per plane of the Gaussian of the collisions below the cut cut2 [rad^2] (none
  // when 0), with the spin factor's (R - 1) dv / v below it when given.
  double core_width(const MoliereAngles &a, double cut2, const Quolvar::mott::Table::Row *spin)
  {
    if (!(cut2 > 0.0))
      return 0.0;
    double log_sum = soft_log(cut2 / a.chi_a2);
    if (spin)
      log_sum = std::max(0.0, log_sum + spin->core(2.0 * std::asin(std::min(1.0, 0.5 * std::sqrt(cut2)))));
    return std::sqrt(0.5 * a.chi_c2 * log_sum);
  }

  // The deflection (theta_x, theta_y) [rad] of a step of chi_c^2 = a.chi_c2: a Gaussian of
  // width sigma per plane (no draw when 0), then the Poisson number of single collisions above
  // the cut theta_cut^2 = cut2, each from the screened Rutherford law of point nuclei (as in
  // Moliere's theory) up to v_max (largest_v), where v = theta^2 at small angles.
  // A point (x, y) uniform in the unit disc but its centre, and its r2 = x^2 + y^2 (rejection
  // from the square).
  template <class Deviates>
  void point_in_unit_disc(Deviates &draw, double &x, double &y, double &r2)
  {
    do {
      x = 2.0 * draw.uniform() - 1.0;
      y = 2.0 * draw.uniform() - 1.0;
      r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
  }

  // Two normal deviates of one polar draw.
  template <class Deviates>
  StaticVector<2> normal_pair(Deviates &draw)
  {
    double x, y, r2;
    point_in_unit_disc(draw, x, y, r2);
    const double f = std::sqrt(-2.0 * std::log(r2) / r2);
    return StaticVector<2>(f * x, f * y);
  }

  // The angle 2 asin(s) [rad] of the half chord s = sqrt(v) / 2 in [0, 1] of a collision: below
  // small_chord by the first seven terms of the series of asin (the next is below 1e-20 of the
  // sum: exact to rounding), which most collisions are, cheaper than the library's asin.
  constexpr double small_chord = 0.05;
  double chord_angle(double s)
  {
    if (!(s < small_chord))
      return 2.0 * std::asin(s);
    const double s2 = s * s;
    constexpr double c1 = 1.0 / 6.0, c2 = 3.0 / 40.0, c3 = 5.0 / 112.0, c4 = 35.0 / 1152.0, c5 = 63.0 / 2816.0,
                     c6 = 231.0 / 13312.0;
    return 2.0 * s * (1.0 + s2 * (c1 + s2 * (c2 + s2 * (c3 + s2 * (c4 + s2 * (c5 + s2 * c6))))));
  }

  // length (cos phi, sin phi) of an azimuth phi uniform in [0, 2 pi): the double angle of a point
  // uniform in the unit disc, without trigonometry.
  template <class Deviates>
  StaticVector<2> azimuth(Deviates &draw, double length)
  {
    double x, y, r2;
    point_in_unit_disc(draw, x, y, r2);
    const double k = length / r2;
    return StaticVector<2>((x * x - y * y) * k, 2.0 * x * y * k);
  }

  // The r.m.s. of a uniform place along a stretch, per its length: 1 / sqrt(12).
  constexpr double uniform_rms = 0.28867513459481287;

  // The single collisions with v + chi_a^2 between lo and hi [rad^2] of a step of chi_c^2 = a.chi_c2
  // (Poisson many of mean chi_c^2 (1 / lo - 1 / hi)), added to d (and to the spread's d). With
  // `spin` (an electron's or positron's), they follow the law times the spin factor R(theta): a
  // Poisson number of the law times `bound` (at least R between those angles), each kept with the
  // chance R / bound (one uniform before its azimuth), which leaves a Poisson number of the law
  // times R. A uniform below `floor` / bound (at most R between those angles) keeps it without
  // looking R up.
  template <class Deviates>
  void draw_collisions(StaticVector<2> &d, const MoliereAngles &a, double lo, double hi, double v_top, Deviates &draw,
                       MultipleCoulombScattering::Spread *spread, const Quolvar::mott::Table::Row *spin, double bound,
                       double floor)
  {
    const double u_min = lo / hi, chi_a2 = a.chi_a2;
    const double mean = a.chi_c2 * (1.0 / lo - 1.0 / hi) * bound;
    // (the sums and the spread's constants held here, out of reach of the stores through d)
    StaticVector<2> sum = d, spread_sum(0.0, 0.0);
    double offset = 0.0, place_per_deviate = 0.0;  // [mm]
    if (spread)
      spread_sum = spread->d, offset = spread->offset, place_per_deviate = spread->h * (spread->rms / uniform_rms);
    for (unsigned n = Quolvar::poisson_by_inversion(draw.uniform(), mean); n > 0; --n) {
      // P(> v) = (lo / (v + chi_a^2) - u_min) / (1 - u_min), theta = 2 asin(sqrt(v) / 2)
      const double u = draw.uniform();
      const double v = std::clamp(lo / (u_min + (1.0 - u) * (1.0 - u_min)) - chi_a2, 0.0, v_top);
      const double theta = chord_angle(0.5 * std::sqrt(v));
      if (spin) {
        const double chance = draw.uniform() * bound;
        if (chance > floor && chance > spin->at(theta))
          continue;
      }
      const StaticVector<2> one = azimuth(draw, theta);
      sum += one;
      if (spread)  // from a uniform place along the stretch, of the scattering's spread
        spread_sum += one * (offset + place_per_deviate * (0.5 - draw.uniform()));
    }
    d = sum;
    if (spread)
      spread->d = spread_sum;
  }
  template <class Deviates>
  void add_collisions(StaticVector<2> &d, const MoliereAngles &a, double lo, double hi, double v_top, Deviates &draw,
                      MultipleCoulombScattering::Spread *spread, const Quolvar::mott::Table::Row *spin, double bound,
                      double floor)
  {
    if (!(hi > lo))
      return;
    if constexpr (std::is_same_v<Deviates, Quolvar::matter::EngineDeviates>) {
      // the particle's stream copied for the loop (kept in registers), given back after it
      Quolvar::ParticleStream stream = draw.engine;
      Quolvar::matter::EngineDeviates own{stream};
      draw_collisions(d, a, lo, hi, v_top, own, spread, spin, bound, floor);
      draw.engine = stream;
    } else {
      draw_collisions(d, a, lo, hi, v_top, draw, spread, spin, bound, floor);
    }
  }

  // v at Table::near_theta: the collisions below it (most of them) are drawn with the factor's
  // bound there, those above with its bound at every angle, so that far fewer are drawn to be
  // thrown away (lead at beta 0.5 / 0.9 / 0.99: 1.02 / 1.17 / 1.22 below it, 2.09 / 1.97 / 2.03
  // in all; aluminium 1.02 either way).
  const double near_half_chord = std::sin(0.5 * Quolvar::mott::Table::near_theta);
  const double near_v = 4.0 * near_half_chord * near_half_chord;

  template <class Deviates>
  StaticVector<2> deflection(const MoliereAngles &a, double sigma, double cut2, double v_max, Deviates &draw,
                             MultipleCoulombScattering::Spread *spread, const Quolvar::mott::Table::Row *spin)
  {
    StaticVector<2> d(0.0, 0.0);
    if (spread)
      spread->d = StaticVector<2>(0.0, 0.0);
    if (sigma > 0.0) {  // both normal deviates of one polar draw
      d = normal_pair(draw) * sigma;
      if (spread)
        spread->d = normal_pair(draw) * (sigma * spread->h * spread->rms) + d * spread->offset;
    }
    const double v_top = std::max(v_max, cut2);
    const double lo = cut2 + a.chi_a2, hi = v_top + a.chi_a2;  // v + chi_a^2 limits
    if (!spin) {
      add_collisions(d, a, lo, hi, v_top, draw, spread, nullptr, 1.0, 1.0);
      return d;
    }
    const double split = std::clamp(near_v + a.chi_a2, lo, hi);
    add_collisions(d, a, lo, split, v_top, draw, spread, spin, spin->near_bound, spin->near_floor);
    add_collisions(d, a, split, hi, v_top, draw, spread, spin, spin->bound, spin->floor);
    return d;
  }

}

StaticVector<3> Quolvar::scattering::turn_row(const Quolvar::matter::Crossing &c, double P_end, double P_loss, double theta,
                                              double cos_phi, double sin_phi)
{
  const double P0 = std::fabs(c.Pc), half = std::sin(0.5 * theta);
  const double transverse = P_end * std::sin(theta);
  const double along = (P_end - P0) * std::cos(theta) - 2.0 * P0 * half * half;
  // a momentum stored against the velocity (Pc < 0) turns alike: the change changes sign
  const double sign = c.Pc < 0.0 ? -1.0 : 1.0;
  const StaticVector<3> dP =
    Quolvar::matter::to_lab(c.beta, StaticVector<3>(transverse * cos_phi, transverse * sin_phi, along)) * sign;
  StaticVector<3> F = Quolvar::matter::change_row(c, dP);
  if (P_loss != P0)
    F -= Quolvar::matter::part_row(c, Quolvar::matter::along_velocity(c.beta, (P_loss - P0) * sign));
  return F;
}

namespace {
  // The deflection (theta_x, theta_y) [rad] as that row, the polar angle being its length (at
  // most pi: a slow particle in a thick step is turned back, never round again).
  StaticVector<3> deflection_row(const Quolvar::matter::Crossing &c, double P_end, double P_loss,
                                 const StaticVector<2> &d)
  {
    const double length = std::hypot(d[0], d[1]);
    if (!(length > 0.0))
      return P_end == P_loss ? StaticVector<3>() : turn_row(c, P_end, P_loss, 0.0, 1.0, 0.0);
    return turn_row(c, P_end, P_loss, std::min(length, M_PI), d[0] / length, d[1] / length);
  }

  // The transverse kick (k1, k2) [MeV/c] of the Gaussian models as a deflection: the turn whose
  // transverse momentum it is, sin theta = |k| / P; a kick beyond |P| (a deflection past a right
  // angle drawn in the small-angle picture) turns by pi/2 plus the excess, at most pi.
  StaticVector<2> kick_angles(double P, double k1, double k2)
  {
    const double kick = std::hypot(k1, k2);
    if (!(kick > 0.0))
      return StaticVector<2>(0.0, 0.0);
    const double s = kick / P;
    const double theta = s <= 1.0 ? std::asin(s) : std::min(0.5 * M_PI + (s - 1.0), M_PI);
    return StaticVector<2>(k1 * theta / kick, k2 * theta / kick);
  }
}

namespace {
  // Wentzel's width [MeV/c] of the transverse momentum over the path L_cm: the r.m.s. of the
  // screened nuclear and electron scattering of every element of the medium; NaN below the
  // excitation energy (the particle has stopped in the medium).
  double wentzel_width(const MultipleCoulombScattering::Medium &medium, double mass,
                       const Quolvar::matter::Crossing &c, double L_cm)
  {
    const double P = c.Pc;
    // w^2 = sum over the elements of (Z N_el + Z^2 N_nuc) (atoms per gram) 4 pi N_A r_e^2 m_e^2 rho L / 2
    const double me = Quolvar::electronmass;
    double sum = 0.0;
    for (size_t i = 0; i < medium.n_nuclei; ++i) {
      const MultipleCoulombScattering::Nucleus &n = medium.nuclei[i];
      // Below the excitation energy the particle has stopped in the medium.
      if (!(c.E - n.I_e > mass))
        return not_a_number;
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
    return std::sqrt(sum * four_pi_NA_re2 * medium.density * me * me * L_cm * 0.5);
  }
}

namespace {
  const Quolvar::scattering::Angle stopped_angle{Quolvar::scattering::Drawn::stopped, StaticVector<2>(0.0, 0.0)};

  // [MeV/c] The width of the transverse momentum of Highland's and Wentzel's models over the
  // crossing c (0 for Moliere's law, which needs none); NaN when the particle is below the
  // medium's excitation energy (stopped in it).
  double step_width(const MultipleCoulombScattering::Medium &medium, const MultipleCoulombScattering::Model &model,
                    double mass, double Q, const Quolvar::matter::Crossing &c)
  {
    const double beta2 = dot(c.beta, c.beta);
    const double L_cm = cm_per_m * c.L;
    if (!model.wentzel) {
      // The log term belongs to the whole slab: each step carries the slab's width in proportion
      // to the square root of its share of the thickness, so that the steps add up to the slab.
      const double x = L_cm / medium.X0;
      const double x_log = c.L_medium > 0.0 ? cm_per_m * c.L_medium / medium.X0 : x;
      return highland_MeV * Q * std::sqrt(x) * (1.0 + model.log_term * std::log(x_log * Q * Q / beta2));
    }
    if (model.fruehwirth) {
      // Moliere's law needs no width of its own; below the excitation energy the particle has
      // stopped in the medium, as with Wentzel's width.
      for (size_t i = 0; i < medium.n_nuclei; ++i)
        if (!(c.E - medium.nuclei[i].I_e > mass))
          return not_a_number;
      return 0.0;
    }
    return wentzel_width(medium, mass, c, L_cm);
  }
}

namespace Quolvar::scattering {
  template <class Deviates>
  Angle draw_angle(const MultipleCoulombScattering::Medium &medium, const MultipleCoulombScattering::Model &model,
                   double mass, double Q, const Quolvar::matter::Crossing &c, Deviates &draw,
                   const MultipleCoulombScattering::Slowing &slow, MultipleCoulombScattering::Spread *spread)
  {
    if (spread) {
      spread->d = spread->angle = StaticVector<2>(0.0, 0.0);
      if (slow.active) {  // the scattering's middle and spread along the slowing
        spread->offset -= (slow.centre - 0.5) * spread->h;
        spread->rms = slow.spread;
      }
    }
    if (Q == 0.0 || !(c.L > 0.0))  // no charge or no path: nothing scatters
      return Angle();
    const double P = c.Pc;
    const double beta2 = dot(c.beta, c.beta);
    const double L_cm = cm_per_m * c.L;
    const double w = step_width(medium, model, mass, Q, c);  // [MeV/c]
    if (std::isnan(w))
      return stopped_angle;
    if (!model.fruehwirth && slow.composes) {
      // the step's angle per unit deviate, from the integral of dx / (p beta)^2 along the slowing
      const double g1 = draw.gaussian();
      const double g2 = draw.gaussian();
      const double theta = w / (std::sqrt(beta2) * std::fabs(P)) * std::sqrt(slow.J);
      const StaticVector<2> d(theta * g1, theta * g2);
      if (spread) {
        const double z1 = draw.gaussian(), z2 = draw.gaussian();
        spread->d = StaticVector<2>(z1, z2) * (theta * spread->h * spread->rms) + d * spread->offset;
        spread->angle = d;
      }
      return Angle{Drawn::turned, d};
    }
    if (!model.fruehwirth) {
      const double g1 = draw.gaussian();
      const double g2 = draw.gaussian();
      const double k = w / c.L * c.t_path;  // [MeV/c] transverse momentum per unit deviate
      const double Pabs = std::fabs(P);
      const StaticVector<2> d = kick_angles(Pabs, k * g1, k * g2);
      if (spread) {
        const double z1 = draw.gaussian(), z2 = draw.gaussian();
        spread->d = StaticVector<2>(z1, z2) * (k / Pabs * spread->h * spread->rms) + d * spread->offset;
        spread->angle = d;
      }
      return Angle{Drawn::turned, d};
    }
    // Moliere's single collisions above a cut of the step itself (each piece of it, when
    // followed in pieces): its own collisions below the cut are many enough for a Gaussian, and
    // the steps' draws add up to the slab's at any kick count. (A cut of the whole slab made the
    // Gaussian of a thin piece stand for collisions it rarely holds, past a radian in a thick
    // slab: 1 MeV electrons on lead backscattered 0.416 at half their range, 0.532 at a hundred
    // ranges; now 0.425-0.431.) Highland's core is the slab's width shared out among its steps,
    // and its tail begins beyond four times that width.
    const double beta = std::sqrt(beta2), Pabs = std::fabs(P);
    MoliereAngles a = moliere_angles(medium, Q, beta, Pabs, L_cm, !slow.active);
    if (slow.active) {  // Moliere's theory with energy loss: chi_c^2 along the slowing, chi_a its mean
      a.chi_c2 *= slow.J;
      a.chi_a2 = std::exp(slow.ln_chi_a2);
    }
    // An electron's or positron's collisions with the nuclei carry the spin factor, at the speed of
    // the step's middle along its slowing; the Gaussian core takes its collisions' mean square.
    const Quolvar::mott::Table *spin_table = medium.spin_factor(mass, Q);
    Quolvar::mott::Table::Row spin;
    if (spin_table)
      spin = spin_table->row(slow.active ? speed(mass, 0.5 * (c.E - mass + slow.T1)) : beta);
    double sigma, cut2;  // [rad] Gaussian width per plane, [rad^2] cut
    if (model.wentzel) {
      cut2 = cut_angle2(a.chi_c2, a.chi_a2);
      sigma = core_width(a, cut2, spin_table ? &spin : nullptr);
    } else {
      sigma = std::fabs(w) / (beta * Pabs);  // Highland's angle of the step
      if (slow.active)
        sigma *= std::sqrt(slow.J);
      const double slab = std::max(1.0, c.L_medium / c.L);  // slab over step (the step when unknown)
      cut2 = highland_tail * highland_tail * sigma * sigma * slab;
    }
    // The collisions' small angles add as a vector; the sum turns the momentum by its length.
    const StaticVector<2> d =
      deflection(a, sigma, cut2, largest_v(medium, Pabs), draw, spread, spin_table ? &spin : nullptr);
    if (spread)
      spread->angle = d;
    return Angle{Drawn::turned, d};
  }
  template Angle draw_angle<matter::EngineDeviates>(const MultipleCoulombScattering::Medium &,
                                                    const MultipleCoulombScattering::Model &, double, double,
                                                    const matter::Crossing &, matter::EngineDeviates &,
                                                    const MultipleCoulombScattering::Slowing &,
                                                    MultipleCoulombScattering::Spread *);
}

template <class Deviates>
StaticVector<3> MultipleCoulombScattering::row(const Medium &medium, const Model &model, double mass, double Q,
                                               const Quolvar::matter::Crossing &c, Deviates &&draw,
                                               const Slowing &slow, Spread *spread)
{
  using namespace Quolvar::scattering;
  const Angle a = draw_angle(medium, model, mass, Q, c, draw, slow, spread);
  if (a.kind == Drawn::nothing)
    return StaticVector<3>();
  if (a.kind == Drawn::stopped)
    return StaticVector<3>(not_a_number, not_a_number, not_a_number);
  if (slow.composes)
    return deflection_row(c, slow.P_end, slow.P1, a.d);
  return deflection_row(c, std::fabs(c.Pc), std::fabs(c.Pc), a.d);
}


double Quolvar::scattering::p_beta2(double mass, double T)
{
  const double pb = T * (T + 2.0 * mass) / (T + mass);
  return pb * pb;
}

double Quolvar::scattering::ln_screening2(const MultipleCoulombScattering::Medium &medium, double mass, double Q,
                                          double T)
{
  const double P2 = T * (T + 2.0 * mass), inv_b2 = Q * Q * (T + mass) * (T + mass) / P2;
  double ln_coulomb = 0.0;
  for (size_t i = 0; i < medium.n_nuclei; ++i)
    ln_coulomb += medium.nuclei[i].weight * std::log(moliere_screening + medium.nuclei[i].coulomb * inv_b2);
  return medium.ln_chi0p2 + ln_coulomb - std::log(P2);
}

double Quolvar::scattering::collisions_per_path(const MultipleCoulombScattering::Medium &medium, double mass, double Q,
                                                double T)
{
  const double me_Q = Quolvar::electronmass * Q;
  const double chi_c2 = four_pi_NA_re2 * me_Q * me_Q / p_beta2(mass, T) * medium.density * cm_per_m * medium.sum_ZZ1;
  return chi_c2 * std::exp(-ln_screening2(medium, mass, Q, T));
}

template StaticVector<3> MultipleCoulombScattering::row<Quolvar::matter::EngineDeviates &>(
  const Medium &, const Model &, double, double, const Quolvar::matter::Crossing &, Quolvar::matter::EngineDeviates &,
  const Slowing &, Spread *);
template StaticVector<3> MultipleCoulombScattering::row<Quolvar::matter::FixedDeviates &>(
  const Medium &, const Model &, double, double, const Quolvar::matter::Crossing &, Quolvar::matter::FixedDeviates &,
  const Slowing &, Spread *);
