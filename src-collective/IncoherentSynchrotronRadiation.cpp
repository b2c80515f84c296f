#include "IncoherentSynchrotronRadiation.hh"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "Element.hh"
#include "ExitPoleFace.hh"
#include "Quolvar.hh"
#include "SBend.hh"
#include "Solenoid.hh"
#include "RadiationPath.hh"
#include "SynchrotronPhoton.hh"
#include "chunk_random.hh"
#include "messages.hh"
#include "parallel_for.hh"
#include "rng.hh"

namespace {
  constexpr double e2_over_4pi_eps0 = Quolvar::e2_over_4pi_eps0;  // [MeV fm]
  constexpr double hbar_c = Quolvar::hbar_c;               // [MeV fm]
  constexpr double c_SI = Quolvar::clight;                 // [m/s]
  constexpr double eV_per_MeV = 1e6;
  constexpr double power_factor = 1.5e15;   // 3/2 of fm per m: P = r gamma^2 F^2 / (m 1.5e15)
  constexpr double P_eq = 0.9237604307034013;  // 8/(5 sqrt 3)
  constexpr double relaxation_units = 1e33;    // fm^2/m^2 times mm/m
  constexpr double mm_per_m = 1e3;
  constexpr double hbar_c_MeV_m = hbar_c * 1e-15;  // [MeV m]
  constexpr double critical_factor = 1.5;          // u_c = (3/2) hbar c gamma^3 / rho
  // Photon energies in units of u_c: <x> = 8/(15 sqrt 3), <x^2> = 11/27.
  constexpr double mean_x = Quolvar::synchrotron_mean_photon_energy;
  constexpr double mean_x2 = 11.0 / 27.0;
  // Above this mean photon count a step's loss is drawn from the Gamma law with the mean and the
  // variance of the photon sum (skewness 4.15/sqrt(mu) against the sum's 3.68/sqrt(mu), 0.73 and
  // 0.65 at the switch), so the work per particle and step stays within about 32 photon draws.
  constexpr double exact_photon_count = 32.0;
  // The classical spectrum holds while the critical energy is a small part of the particle's
  // energy; above this share a call says it is beyond it.
  constexpr double quantum_threshold = 0.1;

  // Poisson count of mean mu (mu <= exact_photon_count) by inversion.
  unsigned poisson_count(Quolvar::ParticleStream &engine, double mu)
  {
    return Quolvar::poisson_by_inversion(Quolvar::canonical_uniform(engine), mu);
  }

  // Gamma law of shape alpha >= 1 and unit scale (Marsaglia and Tsang).
  double gamma_variate(Quolvar::ParticleStream &engine, double alpha)
  {
    const double d = alpha - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
      const double z = Quolvar::standard_normal(engine);
      const double v1 = 1.0 + c * z;
      if (v1 <= 0.0)
        continue;
      const double v = v1 * v1 * v1;
      const double u = Quolvar::canonical_uniform(engine);
      if (std::log1p(-u) < 0.5 * z * z + d - d * v + d * std::log(v))
        return d * v;
    }
  }

  // Energy [MeV] radiated over a step whose mean loss is U [MeV], by photons of critical energy
  // u_c [MeV]: a Poisson number of photons of mean U / <u> with energies from the synchrotron
  // spectrum. Var = U <u^2>/<u> = (55/(24 sqrt 3)) u_c U whatever the length of the step.
  double radiated_energy(Quolvar::ParticleStream &engine, double U, double u_c)
  {
    const double mu = U / (mean_x * u_c);
    if (!(mu > 0.0) || !std::isfinite(mu))
      return U;  // no photon scale (no bending): the mean loss
    if (mu > exact_photon_count) {
      const double alpha = mu * mean_x * mean_x / mean_x2;  // shape U^2 / Var
      return gamma_variate(engine, alpha) * (U / alpha);
    }
    double sum = 0.0;
    for (unsigned n = poisson_count(engine, mu); n > 0; --n)
      sum += Quolvar::sample_photon_energy(engine);
    return sum * u_c;
  }

  // Mean energy [MeV] radiated over the flight time t [m] by a particle of momentum^2 P2 [MeV^2]
  // and mass m [MeV] that radiates the power P0 [MeV/m] at the start of the step. The power is
  // taken along the step as in a magnetic field (F ~ beta, P ~ gamma^2 beta^2 = p^2/m^2):
  // dE/dt = -(P0/P2)(E^2 - m^2), over which (E - m)/(E + m) falls by e^-x, x = 2 m P0 t / P2:
  // the loss is P2 (1 - e^-x) / (2 m + T0 (1 - e^-x)), T0 = P2/(E0 + m) the kinetic energy.
  // P0 t for short steps, below T0 for any step: the particle slows (1/E grows linearly with
  // time when ultra-relativistic) but never stops, whatever the number of kicks.
  double mean_loss(double P0, double t, double P2, double m)
  {
    const double x = 2.0 * m * P0 * t / P2;
    const double e1 = -std::expm1(-x);
    const double T0 = P2 / (std::sqrt(m * m + P2) + m);
    return P2 * e1 / (2.0 * m + T0 * e1);
  }

  // Where a sector bend holds the effect, the s-based coordinates (x, y, S) are curvilinear: the
  // reference orbit is the arc of radius rho [mm] about its centre of curvature, and a particle at
  // x follows it at the distance rho + x from the centre, crossing (1 + x/rho) of path per unit of
  // the reference orbit. The body is taken as the tracking takes it: a hard-edge field between the
  // planes S = 0 and S = L, in the local frame (G y, B0 + G x, 0) for the dipole field B0 and the
  // gradient G, whatever the face angles or the fringe field the element supplies to a volume.
  // The pole faces bound the field where the planes do not: a face at angle E cuts the field
  // region along the line z = x tan E through the reference orbit, so that a particle crossing
  // the entrance plane at x with slope x' enters the field
  //   w1 = x tan E1 / (1 - x' tan E1)
  // after the plane (before it when w1 < 0), and leaves it w2 = x tan E2 / (1 + x' tan E2) before
  // the exit plane (measured along the reference direction, the particle's own path being longer
  // by its slope factor as everywhere). The kicks on the planes, which stand for the first and
  // last part of the body, take these wedges off (or add them): so every particle radiates over
  // its field path, whatever the step count, and the loss varies with x by the body's h x and the
  // faces' -tan E x, the faces' share of the damping (-h^2 tan E D_x in I4).
  // Every particle of a kick sits at the same S, so the arc's angle there is taken once.
  struct BendFrame {
    const SBend *bend = nullptr;  // the bend whose body is taken; null: the element's own field
    double rho = 0.0;   // [mm] signed; 0: straight element
    double S = 0.0;     // [mm] position of the kick
    double B0 = 0.0;    // [T] body dipole field
    double G = 0.0;     // [T/mm] body gradient
    double face = 0.0;  // 0 inside; +1: the kick on the entrance plane, -1: on the exit plane
    double tan_face = 0.0;  // tangent of the face angle of that plane
    double k0 = 0.0;  // [1/mm] the body's bending by its field (1/rho on the reference momentum)
    double K = 0.0;   // [1/mm^2] its horizontal focusing, h k0 + K1
    BendFrame(const Element *element, double S_mm) : S(S_mm)
    {
      bend = dynamic_cast<const SBend *>(element);
      if (!bend)
        return;
      if (bend->get_h() != 0.0 && std::isfinite(bend->get_h()))
        rho = mm_per_m / bend->get_h();
      constexpr double c_MeV_per_Tm = Quolvar::clight / 1e6;
      B0 = bend->get_K0() * bend->get_P_over_Q() / c_MeV_per_Tm;
      G = bend->get_K1() * bend->get_P_over_Q() / (c_MeV_per_Tm * mm_per_m);
      if (rho != 0.0) {
        k0 = bend->get_K0() / mm_per_m;
        K = k0 / rho + bend->get_K1() / (mm_per_m * mm_per_m);
      }
      const double L_mm = mm_per_m * bend->get_length();
      if (L_mm > 0.0) {
        if (S_mm <= 0.0)
          face = 1.0, tan_face = std::tan(bend->get_E1());
        else if (S_mm >= L_mm)
          face = -1.0, tan_face = std::tan(bend->get_E2());
      }
    }
    // The dispersion of the body's linear map over d [mm] (d < 0: the map back), R16 [mm] and R26
    // [rad]: a particle that loses the share delta of its momentum d before a point stands there
    // (R16, R26) delta off one that loses it at the point. Radiation spreads its loss along the
    // stretch a kick stands for; each part moved to the kick by the map from where it is lost
    // gives at the kick what the continuous loss gives, to first order in the loss, for any kick
    // count: the x dependence of the loss then damps x and x' as along the body (J_x), and the
    // Jacobian of each part, carried there and back by the same map, is its own (Robinson's sum).
    // The faces lie outside every stretch (their kicks come before the first kick and after the
    // last), so the body's map is the element's between any point of a stretch and its kick.
    //
    // Taken as its mean over an interval of the rule, [d - width/2, d + width/2], the power being
    // the interval's midpoint value: the dispersion grows as d^2, whose midpoint value would fall
    // short by width^2/12 (4e-3 of the moves at one kick a bend, 16 intervals).
    // `scale`: the element's rigidity over the particle's, by which a particle off the reference
    // momentum (or of another charge) is bent and focused.
    std::pair<double, double> dispersion(double d, double width, double scale) const
    {
      const double k0 = scale * this->k0, K = scale * this->K;
      if (k0 == 0.0)
        return {0.0, 0.0};
      if (K == 0.0)
        return {0.5 * k0 * (d * d + width * width / 12.0), k0 * d};
      const double w = std::sqrt(std::fabs(K));
      const double x = w * d, y = 0.5 * w * width;  // [rad] the phase at d, half the interval's
      const double y2 = y * y;
      // 1 - sin(y)/y, or 1 - sinh(y)/y, and sin(x/2) or sinh(x/2), by the sign of K
      const bool focusing = K > 0.0;
      const double sign = focusing ? 1.0 : -1.0;
      double below;  // 1 - the mean of cos(x + e) / cos(x) over e in [-y, y], sign-adjusted
      if (y2 < 1e-3)
        below = sign * (y2 / 6.0) * (1.0 - sign * y2 / 20.0 * (1.0 - sign * y2 / 42.0));
      else
        below = 1.0 - (focusing ? std::sin(y) : std::sinh(y)) / y;
      const double half = focusing ? std::sin(0.5 * x) : std::sinh(0.5 * x);
      const double c = focusing ? std::cos(x) : std::cosh(x);
      const double s = focusing ? std::sin(x) : std::sinh(x);
      // mean of (1 - cos(x + e))/K = (2 sin^2(x/2) + cos(x) (1 - sinc y)) / K; of sin(x + e)/w:
      // sin(x) sinc(y) / w (sinh and cosh for a defocusing body, K < 0)
      return {k0 * (2.0 * half * half + sign * c * below) / std::fabs(K), k0 * s * (1.0 - below) / w};
    }
    // Path of the particle per unit length of the reference orbit, beyond the slope term, over a
    // kick that stands for |dS| [mm]: 1 + x/rho, less the wedge of a face over |dS| on the planes.
    double path_factor(double x, double xp, double dS) const
    {
      double f = rho != 0.0 ? 1.0 + x / rho : 1.0;
      if (face != 0.0 && tan_face != 0.0 && dS != 0.0) {
        const double wedge = x * tan_face / (1.0 - face * (xp / mm_per_m) * tan_face);  // [mm]
        f -= wedge / std::fabs(dS);
      }
      return f;
    }
    // Field at the particle, in its local frame (x, y, s), at the kick or at z [mm] along the
    // element. A bend's body field acts wherever its map bends the particle (its width and height
    // bound no part of the map), so that orbit and radiation agree on where the field is.
    std::pair<StaticVector<3>, StaticVector<3>> field(const Element &element, double x, double y, double t) const
    {
      return field_at(element, x, y, S, t);
    }
    std::pair<StaticVector<3>, StaticVector<3>> field_at(const Element &element, double x, double y, double z,
                                                         double t) const
    {
      if (bend)
        return {StaticVector<3>(), StaticVector<3>(G * y, B0 + G * x, 0.0)};
      return element.get_field(x, y, z, t);
    }
  };

  using radiation_path::Means;
  using radiation_path::State;

  // The stretch [a, b] [mm or mm/c, from the kick] of an element of length L [mm] that a kick at
  // S [mm] standing for |step| stands for: the kicks on the end planes stand for the first and
  // the last part, the inner ones for the part about them.
  // A stretch that leaves the element (a call standing for more than the element holds about the
  // kick) is none of its parts: the field is then taken at the kick alone.
  std::pair<double, double> s_stretch(double S, double step, double L)
  {
    constexpr double rounding = 1e-9;  // of the length: the schedule's places and steps are exact fractions
    const double d = std::fabs(step);
    double a = -0.5 * d, b = 0.5 * d;
    if (S <= 0.0)
      a = 0.0, b = d;
    else if (S >= L)
      a = -d, b = 0.0;
    const double slack = rounding * L;
    if (S + a < -slack || S + b > L + slack)
      return {0.0, 0.0};
    return {std::max(a, -S), std::min(b, L - S)};
  }

  double vector_norm(const StaticVector<3> &v) { return Quolvar::scaled_norm(v[0], v[1], v[2]); }

  // The parts of one particle kind the body needs.
  struct SBased {
    using P = Particle;
    static constexpr bool time_based = false;
    static double energy(const Particle &p) { return std::hypot(p.mass, p.Pc); }
    static StaticVector<3> velocity(const Particle &p, double E)
    {
      const double n = Quolvar::scaled_norm(p.xp, p.yp, 1000.0);
      const double b = E > 0.0 ? std::fabs(p.Pc) / E : 0.0;
      return StaticVector<3>(b * p.xp / n, b * p.yp / n, b * 1000.0 / n);
    }
    static double time(const Particle &p, double) { return p.t; }
    // Distance light travels during the step dS [mm] along the local axis, |dS / beta_z| [mm]; the
    // bend's path factor comes on top.
    static double light_path(double step, const StaticVector<3> &beta)
    {
      return beta[2] != 0.0 ? std::fabs(step / beta[2]) : 0.0;
    }
    static double path_factor(const BendFrame &bend, const Particle &p, double step)
    {
      return bend.path_factor(p.x, p.xp, step);
    }
    static std::pair<StaticVector<3>, StaticVector<3>> field(const BendFrame &bend, const Element &element,
                                                             const Particle &p, double)
    {
      return bend.field(element, p.x, p.y, p.t);
    }
    // The particle's own slopes [mrad] in the element's body for a kick at S [mm]. A hard-edge
    // solenoid carries the canonical slopes, the same on either side of its faces (also at a kick
    // on a face): inside, the thin radial field of the entrance has turned the momentum by K r
    // across the axis (K = B / (2 B rho)), which the particle keeps on its helix.
    static std::pair<double, double> mechanical_slopes(const Element &element, const Particle &p, double S,
                                                       double L)
    {
      const auto *solenoid = dynamic_cast<const Solenoid *>(&element);
      if (!solenoid || !solenoid->has_face_fields() || p.Q == 0.0 || !(S >= 0.0 && S <= L))
        return {p.xp, p.yp};
      constexpr double c_MeV_per_T_m = 299.792458;  // P/Q [MeV/c/e] per B rho [T m]
      const double K = 0.5 * c_MeV_per_T_m * solenoid->get_B() / (p.Pc / p.Q);  // [1/m]
      return {p.xp + K * p.y, p.yp - K * p.x};  // [1/m] [mm] = [mrad]
    }
    // The field along the particle's path over the part of the element the kick at bend.S
    // stands for: followed in the element's frame (curvilinear in a bend) with s as the
    // variable, each point weighted by its path against the reference orbit's, 1 + x/rho (the
    // slopes' share, as the kick's flight time, taken at the kick). False where the kick stands
    // for no length.
    static bool path_means(const BendFrame &bend, const Element &element, const Particle &p, double step,
                           double, double, Means &m)
    {
      const double L = mm_per_m * element.get_length();
      if (!(L > 0.0) || !(step != 0.0) || !std::isfinite(step))
        return false;
      const auto [a, b] = s_stretch(bend.S, step, L);
      if (!(b > a))
        return false;
      const double grid = radiation_path::longest_interval(L, element.get_nsteps());  // [mm]
      const double hc = bend.rho != 0.0 ? 1.0 / bend.rho : 0.0;  // [1/mm] curvature of the frame
      const auto [xp, yp] = mechanical_slopes(element, p, bend.S, L);  // [mrad]
      const double n = Quolvar::scaled_norm(xp, yp, 1000.0);
      const double P = std::fabs(p.Pc);
      const State y0(p.x, p.y, p.t, P * xp / n, P * yp / n, P * 1000.0 / n);
      const double Q = p.Q * radiation_path::MeV_per_eV;
      // the force [MeV/m], velocity [c] and energy [MeV] at the point u [mm] from the kick
      struct Pushed {
        StaticVector<3> beta, F;
        double E = 0.0;
      };
      radiation_path::LastPoint<Pushed> last;
      auto force = [&](double u, const State &y, StaticVector<3> &beta, double &E) {
        const Pushed &at = last.at(u, y, [&] {
          Pushed out;
          out.E = Quolvar::scaled_norm(p.mass, y[3], y[4], y[5]);
          out.beta = StaticVector<3>(y[3] / out.E, y[4] / out.E, y[5] / out.E);
          const auto EB = bend.field_at(element, y[0], y[1], bend.S + u, y[2]);
          out.F = Q * (EB.first + c_SI * cross(out.beta, EB.second));
          return out;
        });
        beta = at.beta, E = at.E;
        return at.F;
      };
      auto rate = [&](double u, const State &y, State &k) {
        if (!(y[5] > 0.0))
          return false;  // turned back: the path ends
        StaticVector<3> beta;
        double E;
        const StaticVector<3> F = force(u, y, beta, E);
        const double g = 1.0 + hc * y[0];
        const double ct = g * E / y[5];  // [mm/c per mm] flight time per unit of s
        const double kick = ct / mm_per_m;
        k = State(g * y[3] / y[5], g * y[4] / y[5], ct, kick * F[0] + hc * y[5], kick * F[1],
                  kick * F[2] - hc * y[3]);
        return true;
      };
      const double rigidity_ratio = bend.bend ? bend.bend->get_P_over_Q() * p.Q / p.Pc : 0.0;
      auto node = [&](const State &y, double u, double w) {
        if (!(y[5] > 0.0))
          return;
        StaticVector<3> beta;
        double E;
        const StaticVector<3> F = force(u, y, beta, E);
        const double weight = w * (1.0 + hc * y[0]);
        const double f2_before = m.f2;
        radiation_path::add_force(m, beta, F, weight);
        if (bend.k0 != 0.0) {  // this point's share of the loss, moved to the kick over d = -u
          const double share = m.f2 - f2_before;
          const auto [r16, r26] = bend.dispersion(-u, w, rigidity_ratio);
          m.r16 += share * r16, m.r26 += share * r26;
        }
      };
      radiation_path::means_over(m, y0, a, b, grid, step, rate, node);
      return true;
    }
    // The photon carries the energy lost over the step [MeV].
    static Particle photon(const Particle &p, double energy, const StaticVector<3> &)
    {
      Particle g;
      g.N = p.N;
      g.x = p.x, g.xp = p.xp, g.y = p.y, g.yp = p.yp, g.t = p.t;
      g.Pc = energy;
      g.set_id(p.get_id());
      return g;
    }
  };
  struct TBased {
    using P = ParticleT;
    static constexpr bool time_based = true;
    static double energy(const ParticleT &p) { return Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz); }
    static StaticVector<3> velocity(const ParticleT &p, double E)
    {
      return E > 0.0 ? StaticVector<3>(p.Px / E, p.Py / E, p.Pz / E) : StaticVector<3>();
    }
    // The end of a stretch that leaves the field: the Runge-Kutta stages on it (they lie a quarter
    // of an interval apart) take the field a 32nd of an interval back along the velocity, beyond
    // the predictor's overshoot on a curved path (~ h (h / rho)^2 / 24 for a step h: 2e-3 of h at
    // the rule's longest turn of a step, a 32nd of a full turn) and the tangent's difference.
    static constexpr double stage_at_end = 0.125;    // [intervals] from the end
    static constexpr double edge_pull = 1.0 / 32.0;  // [intervals]
    // In the time domain the particle's own path is followed: c |dt| [mm] of light travel.
    static double light_path(double step, const StaticVector<3> &) { return std::fabs(step); }
    static double path_factor(const BendFrame &, const ParticleT &, double) { return 1.0; }
    static std::pair<StaticVector<3>, StaticVector<3>> field(const BendFrame &, const Element &element,
                                                             const ParticleT &p, double t)
    {
      return element.get_field(p.X, p.Y, p.Z, t);
    }
    // [mm] The longest interval of the rule along a path through the element of length L [mm] in
    // the time domain, where a bend's soft edges are the field's own: their logistic profile of
    // scale 1/k = hgap / pi is resolved by intervals h of that length (the midpoint rule's error
    // on an edge, ~ exp(-2 pi^2 / (k h)), below 1e-8 of it; at the element's own grid, 1 % of a
    // metre-long bend with a 20 mm gap).
    static double longest_interval(const Element &element, double L)
    {
      double longest = radiation_path::longest_interval(L, element.get_nsteps());
      if (const auto *bend = dynamic_cast<const SBend *>(&element))
        if (bend->get_hgap() > 0.0) {
          const double edge = mm_per_m * bend->get_hgap() / M_PI;  // [mm] 1/k of the logistic
          longest = longest > 0.0 ? std::min(longest, edge) : edge;
        }
      return longest;
    }
    // The state inside, on the place where a particle that has left crossed the end of the
    // element's field, with its momentum outside: a hard-edge solenoid's exit face took the
    // azimuthal momentum its thin radial field gives back, (Q B / 2) (y, -x) (the canonical
    // momentum is the same on both sides), which the path followed back inside carries.
    static State before_exit_face(const Element &element, const ParticleT &p, State y)
    {
      const auto *solenoid = dynamic_cast<const Solenoid *>(&element);
      if (!solenoid || !solenoid->has_face_fields())
        return y;
      constexpr double MeV_per_T_mm = 299.792458e-3;  // [MeV/c] per e T mm
      const double half_QB = 0.5 * p.Q * MeV_per_T_mm * solenoid->get_B();
      y[3] += half_QB * y[1], y[4] -= half_QB * y[0];
      return y;
    }
    // The carried change V (place [mm], momentum [MeV/c]) of a particle that left a hard-edged
    // bend, where it crossed the exit face (its place there, its momentum outside), takes the
    // face's first-order map: the thin fringe's vertical focusing of the height and of the
    // crossing angle the loss changed.
    static void across_exit_face(const Element &element, double L, const ParticleT &p, State &V)
    {
      ExitPoleFace face;
      if (!ExitPoleFace::of(element, L, face))
        return;
      const StaticVector<3> r(p.X, p.Y, p.Z), P(p.Px, p.Py, p.Pz);
      const double pn = dot(P, face.n);  // [MeV/c]
      if (!(pn > 0.0))
        return;
      const StaticVector<3> on = r - (dot(r - face.origin, face.n) / pn) * P;  // [mm] on the plane
      if (!face.holds(on))
        return;
      const StaticVector<3> dI = face.impulse_change(on, P, p.Q, StaticVector<3>(V[0], V[1], V[2]),
                                                     StaticVector<3>(V[3], V[4], V[5]));
      for (int k = 0; k < 3; ++k)
        V[3 + k] += dI[k];
    }
    // The field along the particle's path over its time `step` [mm/c] inside the element since the
    // previous kick, followed in the element's own field backward from the copy: the copy stands
    // at the particle's place at the kick (the stretch then ends `lag` - step/2 before it, lag
    // being from the stretch's mean time to the kick) or, for one that has left, where its latest
    // stretch inside ended (lag beyond half the step), with its momentum at the kick: the path is
    // followed back from there over the whole time inside.
    static bool path_means(const BendFrame &, const Element &element, const ParticleT &p, double step, double lag,
                           double t, Means &m)
    {
      if (!(step != 0.0) || !std::isfinite(step))
        return false;
      const double half = 0.5 * step;
      constexpr double lag_rounding = 1e-9;
      const double L = mm_per_m * element.get_length();
      const double E0 = Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
      const bool inside = std::fabs(lag) <= std::fabs(half) * (1.0 + lag_rounding);
      const double centre = inside ? -lag : -half;  // [mm/c]
      const double a = centre - half, b = centre + half;
      const double speed = E0 > 0.0 ? Quolvar::scaled_norm(p.Px, p.Py, p.Pz) / E0 : 0.0;
      // [mm/c] the longest interval of the rule, crossed at the particle's speed
      const double grid = speed > 0.0 ? longest_interval(element, L) / speed : 0.0;
      State y0(p.X, p.Y, p.Z, p.Px, p.Py, p.Pz);
      if (!inside)
        y0 = before_exit_face(element, p, y0);
      const double Q = p.Q * radiation_path::MeV_per_eV;
      // For one that has left, the stretch ends on the edge of the field, where the path's stages
      // (a Runge-Kutta predictor overshoots a curved path a little, and the tangent's difference
      // lies beside it) would find the outside's: there the field is taken a little way back
      // along the velocity, its limit from inside (exact for a hard edge, a second-order change
      // of the last stage for one that varies).
      const double interval = std::fabs(a) / radiation_path::intervals(a, grid);  // [mm/c]
      const double pull = inside ? 0.0 : edge_pull * interval * speed;              // [mm]
      struct Pushed {
        StaticVector<3> beta, F;  // [c], [MeV/m]
      };
      radiation_path::LastPoint<Pushed> last;
      auto force = [&](double u, const State &y, StaticVector<3> &beta) {
        const Pushed &at = last.at(u, y, [&] {
          const double E = Quolvar::scaled_norm(p.mass, y[3], y[4], y[5]);
          Pushed out;
          out.beta = StaticVector<3>(y[3] / E, y[4] / E, y[5] / E);
          StaticVector<3> r(y[0], y[1], y[2]);
          if (pull > 0.0 && u > -stage_at_end * interval) {
            const double v = std::sqrt(dot(out.beta, out.beta));
            if (v > 0.0)
              r = r - (pull / v) * out.beta;
          }
          const auto EB = element.get_field(r[0], r[1], r[2], t + u);
          out.F = Q * (EB.first + c_SI * cross(out.beta, EB.second));
          return out;
        });
        beta = at.beta;
        return at.F;
      };
      auto rate = [&](double u, const State &y, State &k) {
        StaticVector<3> beta;
        const StaticVector<3> F = force(u, y, beta);
        if (!std::isfinite(F[0] + F[1] + F[2]))
          return false;
        const double kick = 1.0 / mm_per_m;  // [m per mm/c]
        k = State(beta[0], beta[1], beta[2], kick * F[0], kick * F[1], kick * F[2]);
        return true;
      };
      auto node = [&](const State &y, double u, double w) {
        StaticVector<3> beta;
        const StaticVector<3> F = force(u, y, beta);
        radiation_path::add_force(m, beta, F, w);
      };
      const State start = radiation_path::means_over(m, y0, a, b, grid, step, rate, node);
      // The loss of the stretch behind the kick, each part carried to the kick (or to the
      // stretch's end for one that has left) by the path's own flow from where it is lost.
      const double total = m.f2 * std::fabs(step);  // the sum of w |F'|^2 over the stretch
      if (std::fabs(b) <= lag_rounding * std::fabs(step) && a < 0.0 && total > 0.0) {
        auto share = [&](const State &y, double u, double w) {
          StaticVector<3> beta;
          const StaticVector<3> F = force(u, y, beta);
          return w * radiation_path::across_squared(beta, F) / total;
        };
        // a hard-edged bend's field ends on its exit face, which a particle with a slope (or a
        // face at an angle) crosses aslant
        ExitPoleFace face;
        const bool faced = !inside && ExitPoleFace::of(element, L, face);
        m.carries = radiation_path::carry_to_kick(start, a, radiation_path::intervals(a, grid), rate, share, m.carried,
                                                  !inside, faced ? &face.n : nullptr);
        if (m.carries && !inside) {
          across_exit_face(element, L, p, m.carried);
          // beyond the element since the stretch ended, lag - step/2: a free flight, over which
          // the momentum carried moves the particle by its change of velocity
          const double beyond = std::fabs(lag) - std::fabs(half);  // [mm/c]
          const StaticVector<3> P(p.Px, p.Py, p.Pz), dP(m.carried[3], m.carried[4], m.carried[5]);
          const StaticVector<3> dv = dP / E0 - (dot(P, dP) / (E0 * E0 * E0)) * P;  // [c]
          for (int k = 0; k < 3; ++k)
            m.carried[k] += beyond * dv[k];
        }
      }
      return true;
    }
    // Momentum of magnitude `energy` [MeV/c] along the velocity.
    static ParticleT photon(const ParticleT &p, double energy, const StaticVector<3> &beta)
    {
      ParticleT g;
      g.N = p.N;
      g.X = p.X, g.Y = p.Y, g.Z = p.Z;
      const double b = vector_norm(beta);
      if (b > 0.0) {
        const double E = energy;
        g.Px = E * beta[0] / b, g.Py = E * beta[1] / b, g.Pz = E * beta[2] / b;
      }
      g.set_id(p.get_id());
      return g;
    }
  };
  template <class BUNCH> struct KindOf;
  template <> struct KindOf<Bunch6d> { using type = SBased; static double time(const Bunch6d &) { return 0.0; } };
  template <> struct KindOf<Bunch6dT> { using type = TBased; static double time(const Bunch6dT &b) { return b.get_t(); } };
}

bool Quolvar::sokolov_ternov_relaxation(StaticVector<3> &S, const StaticVector<3> &beta, const StaticVector<3> &F,
                                        double mass, double r_fm, double gamma, double ell_mm)
{
  const double beta2 = dot(beta, beta);
  if (beta2 == 0.0 || ell_mm == 0.0)
    return false;
  const StaticVector<3> F_perp = F - (dot(beta, F) / beta2) * beta;  // force across the velocity
  const double f = vector_norm(F_perp);
  if (f == 0.0)
    return false;
  const StaticVector<3> w = cross(beta, F_perp);
  const double wn = vector_norm(w);
  if (wn == 0.0)
    return false;
  const StaticVector<3> n = w / wn;
  const double rho = gamma * mass * beta2 / f;  // [m] bending radius
  const double lambda_C = hbar_c / mass;        // [fm] reduced Compton wavelength
  const double gamma5 = gamma * gamma * gamma * gamma * gamma;
  const double Delta = r_fm * lambda_C * gamma5 * ell_mm / (rho * rho * rho * P_eq * relaxation_units);
  if (std::isnan(Delta) || Delta == 0.0)
    return false;
  const double a = dot(S, n);
  S = (S - a * n) * std::exp(-0.5 * Delta) + ((a + P_eq) * std::exp(-Delta) - P_eq) * n;
  return true;
}

bool Quolvar::sokolov_ternov_relaxation_along(StaticVector<3> &S, const StaticVector<3> &axis, double f3,
                                              double mass, double r_fm, double gamma, double beta2, double ell_mm)
{
  const double an = vector_norm(axis);
  if (!(an > 0.0) || !(f3 > 0.0) || beta2 == 0.0 || ell_mm == 0.0)
    return false;
  const StaticVector<3> n = axis / an;
  const double alignment = std::min(1.0, an / f3);  // the share of the cube that keeps one axis
  const double p_beta2 = gamma * mass * beta2;       // [MeV] rho |F'|
  const double lambda_C = hbar_c / mass;             // [fm] reduced Compton wavelength
  const double gamma5 = gamma * gamma * gamma * gamma * gamma;
  const double Delta = r_fm * lambda_C * gamma5 * ell_mm * f3 / (p_beta2 * p_beta2 * p_beta2 * P_eq * relaxation_units);
  if (std::isnan(Delta) || Delta == 0.0)
    return false;
  const double a = dot(S, n);
  const double target = P_eq * alignment;
  S = (S - a * n) * std::exp(-0.5 * Delta) + ((a + target) * std::exp(-Delta) - target) * n;
  return true;
}

namespace {
  // The means of a stretch gain a face's wedge on an end plane (the path factor beyond the body's,
  // in units of the kick's flight), taken at the kick's field: F' the force across the velocity.
  void add_wedge(radiation_path::Means &along, double wedge, const StaticVector<3> &beta,
                 const StaticVector<3> &F_prime, double Fp)
  {
    along.f2 += wedge * Fp * Fp;
    along.f3 += wedge * Fp * Fp * Fp;
    const StaticVector<3> w = cross(beta, F_prime);
    const double wn = vector_norm(w);
    if (wn > 0.0)
      along.axis += (wedge * Fp * Fp * Fp / wn) * w;
  }

  // The drag along the velocity that removes exactly `loss` [MeV] over the kick's flight time t [m]
  // from a particle of energy E [MeV], beta^2 and kinetic energy T_kin [MeV]: the row over beta
  // [MeV/m]. |P|^2 changes by x = loss (loss - 2E), i.e. by the share y = x / P^2, and |P| by
  // dP = P (sqrt(1 + y) - 1); along beta = P / E the row is dP E / (t P) beta. For the usual small
  // share the series (y/2)(1 - y/4 + y^2/8) (next term 5y^4/128: below 1e-13 of dP) spares the
  // square roots; otherwise dP = x / (P1 + P), P1 = sqrt((T - loss)(T - loss + 2m)).
  double drag_scale(double loss, double E, double beta2, double T_kin, double mass, double t)
  {
    const double x = loss * (loss - 2.0 * E);
    const double D = 1.0 / (beta2 * E * E * t);
    const double y = x * t * D;
    if (std::fabs(y) < 1e-4)
      return 0.5 * x * E * D * (1.0 - y * (0.25 - 0.125 * y));
    const double T1 = T_kin - loss;
    const double P = std::sqrt(beta2) * E, P1 = std::sqrt(T1 * (T1 + 2.0 * mass));
    return x * E / ((P1 + P) * t * P);
  }

  // The photons of a call, its blocks' lists one after the other (none: an empty bunch).
  template <class BUNCH, class P>
  BUNCH created_photons(const std::vector<std::vector<P>> &photons)
  {
    BUNCH created(0);
    for (const auto &list : photons)
      created.append(list);
    return created;
  }

  // The energy [MeV] the photons of one particle's kick carry off, drawn from its own stream
  // (key) about the mean loss [MeV], with critical energy u_c [MeV].
  double drawn_loss(const Quolvar::RandomCall &draws, uint64_t key, double loss, double u_c)
  {
    Quolvar::ParticleStream engine = draws.stream(key);
    return radiated_energy(engine, loss, u_c);
  }

  // The spin's Sokolov-Ternov relaxation over the kick's flight `straight` [mm]: from the means
  // along the stretch when sampled (`along`), else from the force F at the kick's point with the
  // path factor h.
  template <class P>
  void relax_spin(P &p, const radiation_path::Means *along, const StaticVector<3> &beta, const StaticVector<3> &F,
                  double r, double gamma, double beta2, double straight, double h)
  {
    StaticVector<3> S(p.Sx, p.Sy, p.Sz);
    const bool relaxed =
        along ? Quolvar::sokolov_ternov_relaxation_along(S, along->axis, std::max(0.0, along->f3), p.mass, r, gamma,
                                                         beta2, straight)
              : Quolvar::sokolov_ternov_relaxation(S, beta, F, p.mass, r, gamma, std::max(0.0, h * straight));
    if (relaxed)
      p.Sx = S[0], p.Sy = S[1], p.Sz = S[2];
  }

  // The moves the loss along the stretches makes at the kicks, none yet: an s-based call's columns
  // (x, y [mm], no stop (NaN), no delay, x', y' [mrad]), a time-based one's place [mm].
  MatrixNd no_moves(size_t N, bool time_based, int columns, int stop_column)
  {
    MatrixNd moves;
    if (!time_based) {
      moves.resize(Eigen::Index(N), columns);
      moves.setZero();
      moves.col(stop_column).setConstant(std::numeric_limits<double>::quiet_NaN());
    } else {
      moves.setZero(Eigen::Index(N), 3);
    }
    return moves;
  }

  // The loss of particle i's stretch taken to its kick (true: a move was written). An s-based call
  // in a bend: the parts of the loss moved to the kick by the map from where they are lost, the
  // power-weighted dispersion over the stretch (the wedge of a face, lost at the kick, weighs
  // without moving) times the momentum's share lost. A time-based one: the loss carried to the
  // kick by the path's flow, the direction of the momentum there (turned by the parts lost before
  // the field turned the rest, the drag's magnitude kept: the loss stays exact) into the row, and
  // the place.
  template <bool time_based>
  bool carry_loss(MatrixNd &moves, MatrixNd &force, size_t i, const radiation_path::Means &along, double loss,
                  double E, const StaticVector<3> &beta, double beta2, double T_kin, double mass, double t)
  {
    const double lost_share = -loss / (beta2 * E);  // dP/P
    if constexpr (!time_based) {
      if (!(along.f2 > 0.0 && (along.r16 != 0.0 || along.r26 != 0.0)))
        return false;
      moves(Eigen::Index(i), 0) = lost_share * along.r16 / along.f2;             // [mm]
      moves(Eigen::Index(i), 4) = lost_share * along.r26 / along.f2 * mm_per_m;  // [mrad]
      return true;
    } else {
      if (!along.carries)
        return false;
      const StaticVector<3> P = E * beta;  // [MeV/c]
      const StaticVector<3> VP(along.carried[3], along.carried[4], along.carried[5]);
      const StaticVector<3> turned = P + lost_share * (VP - P);
      const double P_now = vector_norm(P),
                   P_after = P_now + drag_scale(loss, E, beta2, T_kin, mass, t) * std::sqrt(beta2) * t;
      const StaticVector<3> turn = (P_after / t) * (turned / vector_norm(turned) - P / P_now);  // [MeV/m]
      for (int k = 0; k < 3; ++k) {
        force(Eigen::Index(i), k) += turn[k];
        moves(Eigen::Index(i), k) = lost_share * along.carried[k];  // [mm]
      }
      return true;
    }
  }
}

template <class BUNCH>
BUNCH IncoherentSynchrotronRadiation::compute_force_(MatrixNd &force, const BUNCH &bunch, double z_mm,
                                                     EffectSteps step, const ParticleSelector &selector) const
{
  using Kind = typename KindOf<BUNCH>::type;
  using P = typename Kind::P;
  // Spins relax in place: the bunch is read-only for everything else.
  auto &particles = const_cast<std::vector<P> &>(bunch.get_particles());
  const size_t N = particles.size();
  force.resize(N, 3);
  if (step.whole(N) == 0)
    return BUNCH();
  // Photons are gathered per block of particles, so their order is that of the particles.
  std::vector<std::vector<P>> photons;
  if (emit_photons)
    photons.resize(Quolvar::random_blocks(N));
  const bool stochastic = stochastic_emission != 0;
  // The process-wide engine is drawn from only when emission is stochastic.
  const Quolvar::RandomCall draws = stochastic ? Quolvar::RandomCall() : Quolvar::RandomCall(0);
  const Quolvar::ParticleKeys keys = stochastic ? step.keys(particles) : Quolvar::ParticleKeys();
  const double t_common = KindOf<BUNCH>::time(bunch);
  std::atomic<bool> beyond_classical{false};  // a particle with u_c above quantum_threshold E
  // The moves the loss along the stretches makes at the kicks: an s-based call in a bend, by the
  // body's dispersion (x, y [mm], no stop (NaN), no delay, x', y' [mrad]); a time-based one, by
  // the path's flow (the place [mm]; the turn goes into the row).
  MatrixNd moves = no_moves(N, Kind::time_based, moved_columns, moved_stop_column);
  std::atomic<bool> any_move{false};

  Quolvar::for_each_block(N, [&](size_t lo, size_t hi) {
    const size_t chunk = lo / Quolvar::random_block_size;
    if (emit_photons)
      photons[chunk].reserve(hi - lo);
    std::shared_ptr<Element> element;  // promoted at the first particle that needs the field
    BendFrame bend(nullptr, z_mm);
    for (size_t i = lo; i < hi; ++i) {
      P &p = particles[i];
      if (!selector(p) || p.mass == 0.0 || p.Q == 0.0) {
        force(i, 0) = force(i, 1) = force(i, 2) = 0.0;
        continue;
      }
      const double r = p.Q * p.Q * e2_over_4pi_eps0 / p.mass;  // [fm]
      const double E = Kind::energy(p);
      const double gamma = E / p.mass;
      const StaticVector<3> beta = Kind::velocity(p, E);
      const double beta2 = dot(beta, beta);
      if (!element) {
        element = get_owner();
        bend = BendFrame(element.get(), z_mm);
      }
      const auto field = Kind::field(bend, *element, p, t_common);
      const StaticVector<3> F = p.Q * (field.first + c_SI * cross(beta, field.second)) / eV_per_MeV;  // [MeV/m]
      if (beta2 == 0.0) {  // at rest: nothing radiates, the spin has no axis
        force(i, 0) = force(i, 1) = force(i, 2) = 0.0;
        continue;
      }
      // Light travel over the step [mm], which the kick takes as |dS / beta_z| (or c dt). In a bend
      // the particle's path per unit of the reference orbit is (1 + x/rho) sqrt(1 + x'^2 + y'^2):
      // the first factor, with a face's wedge on the end planes, comes on top of the kick's. A
      // wedge longer than the part of the body a kick stands for (a particle far out, a short
      // step) makes the factor negative: that kick gives back what the inner ones take beyond the
      // particle's field path.
      const double straight = Kind::light_path(step[i], beta);
      const double h = Kind::path_factor(bend, p, step[i]);
      const StaticVector<3> F_prime = F - dot(beta, F) * beta;
      const double Fp = vector_norm(F_prime);
      // The kick stands for its whole stretch: the means of |F'|^2 and |F'|^3 along the path
      // through it (per unit of the kick's flight), a face's wedge on an end plane taken at the
      // kick's field (h less the body's own path factor).
      Means along;
      // (a time-based call with one interval for all stands for the field where the particles
      // are: the volume's times inside, each particle's own, tell the stretch behind them)
      const double lag = step.lag ? (*step.lag)[i] : 0.5 * step[i];
      const bool sampled = (!Kind::time_based || step.each) &&
                           Kind::path_means(bend, *element, p, step[i], lag, t_common, along);
      if (sampled)
        add_wedge(along, h - Kind::path_factor(bend, p, 0.0), beta, F_prime, Fp);
      if (!std::isnan(p.anomalous_magnetic_moment))
        relax_spin(p, sampled ? &along : nullptr, beta, F, r, gamma, beta2, straight, h);
      const double power = sampled ? r * gamma * gamma * along.f2 / (p.mass * power_factor)
                                   : h * r * gamma * gamma * Fp * Fp / (p.mass * power_factor);  // [MeV/m] per unit c t
      // the force whose critical energy gives the stretch's spread: <|F'|^3> / <|F'|^2>
      const double F_critical = sampled ? (along.f2 > 0.0 ? along.f3 / along.f2 : 0.0) : Fp;
      const double t = straight / mm_per_m;  // [m] flight time of the kick
      double loss = mean_loss(power, t, beta2 * E * E, p.mass);  // [MeV] over the step
      if (loss > 0.0) {  // (a negative loss, given back on an end plane, emits nothing)
        // Photons of critical energy u_c = (3/2) hbar c gamma^3 / rho, with rho = gamma m beta^2 / |F'|
        // the radius of curvature that radiates the power P.
        const double u_c_m_beta2 = critical_factor * hbar_c_MeV_m * gamma * gamma * F_critical;  // u_c m beta^2
        if (u_c_m_beta2 > quantum_threshold * E * p.mass * beta2)
          beyond_classical.store(true, std::memory_order_relaxed);
        if (stochastic && p.get_id() != 0)
          loss = drawn_loss(draws, keys(i, p.get_id()), loss, u_c_m_beta2 / (p.mass * beta2));
      }
      // The particle cannot give more than its kinetic energy (the classical loss can ask for more
      // where u_c approaches the energy): it then stops, and its photons carry exactly that.
      const double T_kin = E - p.mass;
      loss = std::min(loss, T_kin);
      if (!(loss > 0.0 || loss < 0.0) || !(t > 0.0)) {
        force(i, 0) = force(i, 1) = force(i, 2) = 0.0;
        continue;
      }
      const StaticVector<3> drag = drag_scale(loss, E, beta2, T_kin, p.mass, t) * beta;
      force(i, 0) = drag[0], force(i, 1) = drag[1], force(i, 2) = drag[2];
      if (sampled && carry_loss<Kind::time_based>(moves, force, i, along, loss, E, beta, beta2, T_kin, p.mass, t))
        any_move.store(true, std::memory_order_relaxed);
      if (emit_photons && loss > 0.0)
        photons[chunk].push_back(Kind::photon(p, loss, beta));
    }
  });
  if (any_move)
    keep_moves(kept_moves.of(bunch), bunch, moves);
  else
    drop_moves(kept_moves.of(bunch), bunch);
  if (beyond_classical)
    Quolvar::warning() << "IncoherentSynchrotronRadiation: critical energy above a tenth of the particle's energy, "
                          "beyond the classical spectrum: losses capped at the kinetic energy\n";

  return created_photons<BUNCH>(photons);
}

namespace {
  // The lags of bunch b of n particles, when given for it.
  const std::vector<double> *lags_of(const std::vector<std::vector<double>> *lags, size_t b, size_t n)
  {
    return lags && b < lags->size() && (*lags)[b].size() == n ? &(*lags)[b] : nullptr;
  }
}

template Bunch6d IncoherentSynchrotronRadiation::compute_force_<Bunch6d>(MatrixNd &, const Bunch6d &, double,
                                                                         EffectSteps, const ParticleSelector &) const;
template Bunch6dT IncoherentSynchrotronRadiation::compute_force_<Bunch6dT>(MatrixNd &, const Bunch6dT &, double,
                                                                           EffectSteps, const ParticleSelector &) const;

BeamT IncoherentSynchrotronRadiation::compute_force_at_places(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                                              const std::vector<std::vector<double>> &dt_each,
                                                              double dt_mm, const ParticleSelector &selector,
                                                              const std::vector<BunchPlaces> &places,
                                                              const std::vector<std::vector<double>> *lags)
{
  if (places.size() != beam.size() || !(dt_each.empty() || dt_each.size() == beam.size()))
    return CollectiveEffect::compute_force_at_places(forces, beam, dt_each, dt_mm, selector, places);
  if (forces.size() != beam.size())
    forces.resize(beam.size());
  BeamT created;
  for (size_t b = 0; b < beam.size(); ++b) {
    const bool own = !dt_each.empty() && dt_each[b].size() == beam[b].size();
    EffectSteps steps(dt_mm, own ? &dt_each[b] : nullptr, places[b].of(beam[b].size()));
    steps.lag = own ? lags_of(lags, b, beam[b].size()) : nullptr;
    created.append(compute_force_(forces[b], beam[b], 0.0, steps, selector));
  }
  return created;
}

BeamT IncoherentSynchrotronRadiation::compute_force_over_times(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                                               const std::vector<std::vector<double>> &dt_each,
                                                               double dt_mm, const ParticleSelector &selector,
                                                               const std::vector<std::vector<double>> *lags)
{
  if (dt_each.size() != beam.size())
    return CollectiveEffect::compute_force_over_times(forces, beam, dt_each, dt_mm, selector);
  if (forces.size() != beam.size())
    forces.resize(beam.size());
  BeamT created;
  for (size_t b = 0; b < beam.size(); ++b) {
    const bool own = dt_each[b].size() == beam[b].size();
    EffectSteps steps(dt_mm, own ? &dt_each[b] : nullptr);
    steps.lag = own ? lags_of(lags, b, beam[b].size()) : nullptr;
    created.append(compute_force_(forces[b], beam[b], 0.0, steps, selector));
  }
  return created;
}

namespace {
  template <class BUNCH> using Kept = std::vector<std::pair<const BUNCH *, MatrixNd>>;
  template <class BUNCH> bool take_moves(Kept<BUNCH> &v, const BUNCH &bunch, MatrixNd &shift)
  {
    for (size_t k = 0; k < v.size(); ++k)
      if (v[k].first == &bunch) {
        shift = std::move(v[k].second);
        v.erase(v.begin() + std::ptrdiff_t(k));
        return true;
      }
    return false;
  }
}

template <class BUNCH>
void IncoherentSynchrotronRadiation::keep_moves(std::vector<std::pair<const BUNCH *, MatrixNd>> &v,
                                                const BUNCH &bunch, MatrixNd &moves)
{
  for (auto &k : v)
    if (k.first == &bunch) {
      k.second = std::move(moves);
      return;
    }
  v.emplace_back(&bunch, std::move(moves));
}

template <class BUNCH>
void IncoherentSynchrotronRadiation::drop_moves(std::vector<std::pair<const BUNCH *, MatrixNd>> &v,
                                                const BUNCH &bunch)
{
  v.erase(std::remove_if(v.begin(), v.end(), [&](const auto &k) { return k.first == &bunch; }), v.end());
}

bool IncoherentSynchrotronRadiation::take_displacements(MatrixNd &shift, const Bunch6d &bunch)
{
  return take_moves(kept_moves.s_based, bunch, shift);
}

bool IncoherentSynchrotronRadiation::take_displacements(MatrixNd &shift, const Bunch6dT &bunch)
{
  return take_moves(kept_moves.t_based, bunch, shift);
}
