#include "IncoherentSynchrotronRadiation.hh"

#include <cmath>
#include <random>
#include <vector>

#include "Element.hh"
#include "Quolvar.hh"
#include "SynchrotronPhoton.hh"
#include "chunk_random.hh"
#include "parallel_for.hh"

namespace {
  constexpr double e2_over_4pi_eps0 = 1.4399645478469019;  // [MeV fm]
  constexpr double hbar_c = 197.3269804;                   // [MeV fm]
  constexpr double c_SI = 299792458.0;                     // [m/s]
  constexpr double eV_per_MeV = 1e6;
  constexpr double power_factor = 1.5e15;   // 3/2 of fm per m: P = r gamma^2 F^2 / (m 1.5e15)
  constexpr double P_eq = 0.9237604307034013;  // 8/(5 sqrt 3)
  constexpr double relaxation_units = 1e33;    // fm^2/m^2 times mm/m
  constexpr double inverse_mean_photon = 3.2475952641916446;  // 15 sqrt 3 / 8
  constexpr double mm_per_m = 1e3;

  double vector_norm(const StaticVector<3> &v) { return Quolvar::scaled_norm(v[0], v[1], v[2]); }

  // The parts of one particle kind the body needs.
  struct SBased {
    using P = Particle;
    static double energy(const Particle &p) { return std::hypot(p.mass, p.Pc); }
    static StaticVector<3> velocity(const Particle &p, double E)
    {
      const double n = Quolvar::scaled_norm(p.xp, p.yp, 1000.0);
      const double b = E > 0.0 ? std::fabs(p.Pc) / E : 0.0;
      return StaticVector<3>(b * p.xp / n, b * p.yp / n, b * 1000.0 / n);
    }
    static StaticVector<3> position(const Particle &p, double z_mm) { return StaticVector<3>(p.x, p.y, z_mm); }
    static double time(const Particle &p, double) { return p.t; }
    // Path length [mm] over the step dS [mm].
    static double path(double step, const StaticVector<3> &beta) { return std::fabs(step / beta[2]); }
    // The photon carries the energy lost over the step, P |dS| / |beta_z| [MeV].
    static Particle photon(const Particle &p, double power, double step, const StaticVector<3> &beta)
    {
      Particle g;
      g.N = p.N;
      g.x = p.x, g.xp = p.xp, g.y = p.y, g.yp = p.yp, g.t = p.t;
      g.Pc = beta[2] != 0.0 ? power * std::fabs(step) / (mm_per_m * std::fabs(beta[2])) : 0.0;
      g.set_id(p.get_id());
      return g;
    }
  };
  struct TBased {
    using P = ParticleT;
    static double energy(const ParticleT &p) { return Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz); }
    static StaticVector<3> velocity(const ParticleT &p, double E)
    {
      return E > 0.0 ? StaticVector<3>(p.Px / E, p.Py / E, p.Pz / E) : StaticVector<3>();
    }
    static StaticVector<3> position(const ParticleT &p, double) { return StaticVector<3>(p.X, p.Y, p.Z); }
    static double time(const ParticleT &, double t) { return t; }
    static double path(double step, const StaticVector<3> &) { return std::fabs(step); }
    // Momentum of magnitude P |dt| [MeV/c] along the velocity.
    static ParticleT photon(const ParticleT &p, double power, double step, const StaticVector<3> &beta)
    {
      ParticleT g;
      g.N = p.N;
      g.X = p.X, g.Y = p.Y, g.Z = p.Z;
      const double b = vector_norm(beta);
      if (b > 0.0) {
        const double E = power * std::fabs(step) / mm_per_m;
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
  if (N == 0)
    return BUNCH();
  // Photons are gathered per random block, so their order is that of the particles.
  std::vector<std::vector<P>> photons;
  if (emit_photons)
    photons.resize(Quolvar::RandomBlocks::blocks(N));
  const bool stochastic = stochastic_emission != 0;
  // The process-wide engine is drawn from only when emission is stochastic.
  const Quolvar::RandomBlocks blocks = stochastic ? Quolvar::RandomBlocks() : Quolvar::RandomBlocks(0);
  const double t_common = KindOf<BUNCH>::time(bunch);

  blocks.for_each_block(N, [&](std::mt19937 &engine, size_t lo, size_t hi) {
    const size_t chunk = lo / Quolvar::random_block_size;
    if (emit_photons)
      photons[chunk].reserve(hi - lo);
    std::shared_ptr<Element> element;  // promoted at the first particle that needs the field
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
      if (!element)
        element = get_owner();
      const StaticVector<3> x = Kind::position(p, z_mm);
      const auto field = element->get_field(x[0], x[1], x[2], Kind::time(p, t_common));
      const StaticVector<3> F = p.Q * (field.first + c_SI * cross(beta, field.second)) / eV_per_MeV;  // [MeV/m]
      if (beta2 == 0.0) {  // at rest: nothing radiates, the spin has no axis
        force(i, 0) = force(i, 1) = force(i, 2) = 0.0;
        if (emit_photons)
          photons[chunk].push_back(Kind::photon(p, 0.0, step[i], beta));
        continue;
      }
      const StaticVector<3> F_prime = F - dot(beta, F) * beta;
      if (!std::isnan(p.anomalous_magnetic_moment)) {
        StaticVector<3> S(p.Sx, p.Sy, p.Sz);
        if (Quolvar::sokolov_ternov_relaxation(S, beta, F, p.mass, r, gamma, Kind::path(step[i], beta)))
          p.Sx = S[0], p.Sy = S[1], p.Sz = S[2];
      }
      const double Fp = vector_norm(F_prime);
      double power = r * gamma * gamma * Fp * Fp / (p.mass * power_factor);  // [MeV/m]
      if (stochastic && p.get_id() >= 1)
        power *= Quolvar::sample_photon_energy(engine) * inverse_mean_photon;
      const StaticVector<3> drag = (-power / beta2) * beta;
      force(i, 0) = drag[0], force(i, 1) = drag[1], force(i, 2) = drag[2];
      if (emit_photons)
        photons[chunk].push_back(Kind::photon(p, power, step[i], beta));
    }
  });

  BUNCH created(0);
  if (emit_photons)
    for (const auto &list : photons)
      created.append(list);
  return created;
}

template Bunch6d IncoherentSynchrotronRadiation::compute_force_<Bunch6d>(MatrixNd &, const Bunch6d &, double,
                                                                         EffectSteps, const ParticleSelector &) const;
template Bunch6dT IncoherentSynchrotronRadiation::compute_force_<Bunch6dT>(MatrixNd &, const Bunch6dT &, double,
                                                                           EffectSteps, const ParticleSelector &) const;

BeamT IncoherentSynchrotronRadiation::compute_force_over_times(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                                               const std::vector<std::vector<double>> &dt_each,
                                                               double dt_mm, const ParticleSelector &selector)
{
  if (dt_each.size() != beam.size())
    return CollectiveEffect::compute_force_over_times(forces, beam, dt_each, dt_mm, selector);
  if (forces.size() != beam.size())
    forces.resize(beam.size());
  BeamT created;
  for (size_t b = 0; b < beam.size(); ++b) {
    const bool own = dt_each[b].size() == beam[b].size();
    created.append(compute_force_(forces[b], beam[b], 0.0, EffectSteps(dt_mm, own ? &dt_each[b] : nullptr), selector));
  }
  return created;
}
