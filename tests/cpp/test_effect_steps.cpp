// Collective-effect kicks stand for the length (or time) of their share of the element: one table
// of slabs crossed by every matter effect (and a radiating dipole) in the effect's own steps, in an
// element, an absorber, the kicks of a lattice and a volume, at several kick counts; then the
// volume's path bookkeeping.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Absorber.hh"
#include "ConstantField.hh"
#include "EnergyStraggling.hh"
#include "IncoherentSynchrotronRadiation.hh"
#include "Lattice.hh"
#include "Material.hh"
#include "MultipleCoulombScattering.hh"
#include "Quolvar.hh"
#include "SBend.hh"
#include "StoppingPower.hh"
#include "Volume.hh"
#include "VolumePaths.hh"
#include "VolumeSourceTracks.hh"
#include "bethe_reference.hh"
#include "moliere_reference.hh"
#include "rng.hh"
#include "test_support.hh"

namespace {
  namespace ref = bethe_reference;
  constexpr double proton_mass = 938.272;    // [MeV/c^2]
  constexpr double carbon_mass = 11174.86;   // [MeV/c^2] a carbon-12 nucleus
  constexpr double electron_mass = 0.51099895;  // [MeV/c^2]

  Bunch6d copies(double mass, double Q, double Pc, size_t n)
  {
    std::vector<Particle> v(n, Particle(0.0, 0.0, 0.0, 0.0, 0.0, Pc));
    for (size_t i = 0; i < n; ++i) {
      v[i].mass = mass, v[i].Q = Q, v[i].N = 1.0;
      v[i].set_id(int(i) + 1);
    }
    Bunch6d b;
    b.append(v);
    return b;
  }
  Bunch6dT copies_t(double mass, double Q, double Pc, size_t n, double Z)
  {
    std::vector<ParticleT> v(n);
    for (size_t i = 0; i < n; ++i) {
      v[i].mass = mass, v[i].Q = Q, v[i].N = 1.0;
      v[i].Z = Z, v[i].Pz = Pc;
      v[i].set_id(int(i) + 1);
    }
    Bunch6dT b(0);
    b.append(v);
    b.t = 0.0;
    return b;
  }

  // The tracked particles.
  struct Probe {
    double mass, Q, Pc;  // [MeV/c^2], [e], [MeV/c]
    double beta() const { return Pc / std::hypot(mass, Pc); }
  };

  // Highland's r.m.s. projected angle [rad] through L [m] of a medium of radiation length X0 [cm]:
  // 13.6 MeV / (beta c p) Q sqrt(x/X0), times (1 + 0.038 ln(x Q^2 / (X0 beta^2))) with the log term.
  double theta0_highland(const Probe &p, double L, double X0, bool log_term)
  {
    const double beta = p.beta(), x = 100.0 * L / X0;
    const double log_factor = log_term ? 1.0 + 0.038 * std::log(x * p.Q * p.Q / (beta * beta)) : 1.0;
    return 13.6 * std::fabs(p.Q) / (beta * p.Pc) * std::sqrt(x) * log_factor;
  }
  // Landau's xi [MeV] and the largest transfer T_max [MeV] of a heavy particle through L [m].
  double xi_of(const Probe &p, const ref::Medium &m, double L)
  {
    return ref::K / 2 * p.Q * p.Q * m.ZA * m.rho * (100.0 * L) / (p.beta() * p.beta());
  }
  double T_max_of(const Probe &p)
  {
    const double gamma = std::hypot(p.mass, p.Pc) / p.mass, bg2 = p.Pc * p.Pc / (p.mass * p.mass), r = ref::me / p.mass;
    return 2 * ref::me * bg2 / (1 + 2 * gamma * r + r * r);
  }

  // What the whole slab does, and what is measured against it.
  enum class Effect {
    HIGHLAND,      // Highland's Gaussian without its log term: the angle of the slab
    HIGHLAND_LOG,  // with the log term of the holder's length: the angle of the slab
    MIXTURE,       // the default model (Moliere's single collisions): Moliere's core width
    BOHR,          // carbon ions at beta^2 = 0.1: straggling in the Gaussian branch at every kick, Bohr's variance
    VAVILOV,       // 1 GeV/c protons in water (kappa 1.38 for the slab): mean 0, variance xi T_max (1 - beta^2/2)
    STOPPING,      // the mean loss: the RK integral of Bethe's formula, by the range at any k
    RADIATION,     // electrons' spins relaxed in a 1 T dipole: as in a lattice
  };
  // The effect's own steps (the slab cut into k equal steps), a drift holding the bare effect, an
  // absorber holding its own (k + 1 kicks, the end ones of half weight), a lattice of 100 drifts
  // holding it at the lattice's k kicks, or a volume kicking k times per transit of the slab.
  enum class Carrier { STEPS, ELEMENT, ABSORBER, LATTICE, VOLUME };
  struct SlabCase {
    Effect effect;
    Carrier carrier;
    const char *medium;
    double L;      // [m]
    double Pc;     // [MeV/c] of the protons (the ions and electrons have their own)
    double kicks;  // steps, kicks, or kicks per transit (volume; 0.5: one kick every other transit)
  };
  std::string slab_case_name(const testing::TestParamInfo<SlabCase> &info)
  {
    const SlabCase &c = info.param;
    const char *effect[] = {"Highland", "HighlandLog", "Mixture", "Bohr", "Vavilov", "Stopping", "Radiation"};
    const char *carrier[] = {"Steps", "Element", "Absorber", "Lattice", "Volume"};
    const std::string kicks = c.kicks < 1.0 ? "Half" : std::to_string(int(c.kicks));
    return std::string(effect[int(c.effect)]) + "_" + c.medium + "_" + std::to_string(int(std::lround(1000 * c.L))) +
           "mm_" + carrier[int(c.carrier)] + kicks;
  }
  bool scatters(Effect e) { return e == Effect::HIGHLAND || e == Effect::HIGHLAND_LOG || e == Effect::MIXTURE; }
  bool straggles(Effect e) { return e == Effect::BOHR || e == Effect::VAVILOV; }

  Probe probe_of(const SlabCase &c)
  {
    if (c.effect == Effect::BOHR)
      return {carbon_mass, 6.0, carbon_mass * std::sqrt(0.1 / 0.9)};
    if (c.effect == Effect::RADIATION)
      return {electron_mass, -1.0, 1e5};
    return {proton_mass, 1.0, c.Pc};
  }
  // Particles per row: the Gaussian angles' r.m.s. is known to 1/sqrt(4n) (0.35 % for 2e4); the
  // core width of Moliere's law to 1.1 / sqrt(2n) (0.35 % at 5e4); the
  // variance of n energies to sqrt((kurtosis - 1) / n), 0.8 % for 3e4 Gaussian ones and under
  // 0.8 % at 4e4 for the slab's Vavilov distribution. The mean loss and the spins: one particle.
  size_t particles_of(const SlabCase &c)
  {
    switch (c.effect) {
    case Effect::HIGHLAND:
    case Effect::HIGHLAND_LOG: return 20000;
    case Effect::MIXTURE: return 50000;
    case Effect::BOHR: return 30000;
    case Effect::VAVILOV: return 40000;
    default: return 1;
    }
  }

  std::shared_ptr<CollectiveEffect> bare_effect(const SlabCase &c)
  {
    switch (c.effect) {
    case Effect::HIGHLAND:
    case Effect::HIGHLAND_LOG:
    case Effect::MIXTURE: {
      auto s = std::make_shared<MultipleCoulombScattering>(c.medium);
      if (c.effect != Effect::MIXTURE) {
        s->disable_wentzel_model();
        s->disable_fruehwirth_model();
        if (c.effect == Effect::HIGHLAND_LOG)
          s->enable_log_term();
        else
          s->disable_log_term();
      }
      return s;
    }
    case Effect::BOHR:
    case Effect::VAVILOV: return std::make_shared<EnergyStraggling>(c.medium);
    case Effect::STOPPING: return std::make_shared<StoppingPower>(c.medium);
    default: return std::make_shared<IncoherentSynchrotronRadiation>();
    }
  }
  std::shared_ptr<Absorber> absorber_of(const SlabCase &c)
  {
    auto a = std::make_shared<Absorber>(c.L, c.medium);
    if (!scatters(c.effect))
      a->disable_multiple_coulomb_scattering();
    if (!straggles(c.effect))
      a->disable_energy_straggling();
    if (c.effect != Effect::STOPPING)
      a->disable_stopping_power();
    if (c.effect == Effect::HIGHLAND || c.effect == Effect::HIGHLAND_LOG) {
      a->disable_wentzel_model();
      a->disable_fruehwirth_model();
      if (c.effect == Effect::HIGHLAND_LOG)
        a->enable_log_term();
      else
        a->disable_log_term();
    }
    return a;
  }
  std::shared_ptr<Element> slab_holding(const SlabCase &c)
  {
    std::shared_ptr<Element> e;
    if (c.effect == Effect::RADIATION) {
      auto f = std::make_shared<ConstantField>(c.L);
      f->set_static_Bfield(0.0, 1.0, 0.0);
      e = f;
    } else {
      e = std::make_shared<Drift>(c.L);
    }
    e->add_collective_effect(bare_effect(c));
    return e;
  }

  // The final state, reduced to what the checks need.
  struct Outcome {
    size_t size = 0;
    std::vector<double> angles;  // [rad] both projections
    std::vector<double> dE;      // [MeV] total energy gained
    double Sy = 0.0;             // spin part along y of the first particle
    double Z_mean = 0.0;         // [mm] volume only
  };
  Outcome outcome_of(const Bunch6d &b, const Probe &p)
  {
    Outcome o;
    o.size = b.size();
    for (const Particle &q : b.get_particles()) {
      o.angles.push_back(1e-3 * q.xp), o.angles.push_back(1e-3 * q.yp);
      o.dE.push_back(q.get_total_energy() - std::hypot(p.mass, p.Pc));
    }
    if (b.size())
      o.Sy = b.get_particles()[0].Sy;
    return o;
  }
  Outcome outcome_of(const Bunch6dT &b, const Probe &p)
  {
    Outcome o;
    o.size = b.size();
    for (const ParticleT &q : b.get_particles()) {
      o.angles.push_back(q.Px / q.Pz), o.angles.push_back(q.Py / q.Pz);
      o.dE.push_back(q.get_total_energy() - std::hypot(p.mass, p.Pc));
      o.Z_mean += q.Z / double(b.size());
    }
    if (b.size())
      o.Sy = b.get_particles()[0].Sy;
    return o;
  }

  // The bunch through a slab of L [m] in k equal steps of the effect, each step's rows applied as
  // an element's kick applies them.
  void cross_in_steps(CollectiveEffect &effect, Bunch6d &b, double L, int k)
  {
    const double dS = L / k;  // [m]
    MatrixNd F;
    for (int j = 0; j < k; ++j) {
      effect.compute_force(F, b, 1000.0 * j * dS, 1000.0 * dS, ParticleSelector());
      b.kick(F, dS);
    }
  }

  // The slab from z = 50 to 150 mm in a volume from 0 to 200 mm; the particles start at z = 10 mm
  // and end at z = 190 mm, kicked every `kick` [mm/c].
  Bunch6dT through_volume(const std::shared_ptr<Element> &slab_element, const Bunch6dT &b, const Probe &probe,
                          double kick, bool radiating)
  {
    Volume v;
    v.add_ref(std::make_shared<Drift>(0.2), 0.0, 0.0, 0.0);
    v.add_ref(slab_element, 0.0, 0.0, 0.05);
    TrackingOptions o;
    o.odeint_algorithm = radiating ? "rk4" : "analytic";  // straight lines, exact without a field
    if (radiating)
      o.dt_mm = 5.0;
    o.cfx_dt_mm = kick;
    o.t_max_mm = 180.0 / probe.beta();
    return v.track(b, o);
  }

  Outcome track_slab(const SlabCase &c, const Probe &p, size_t n, int kicks_override = 0)
  {
    const int k = kicks_override ? kicks_override : int(c.kicks);
    Quolvar::rng_set_seed(20261213 + uint64_t(1000 * c.kicks));
    Bunch6d b = copies(p.mass, p.Q, p.Pc, n);
    if (c.effect == Effect::RADIATION)
      b.get_particles()[0].anomalous_magnetic_moment = 0.00115965218;
    switch (c.carrier) {
    case Carrier::STEPS: {
      auto a = absorber_of(c);  // the effect's log term takes the absorber's length
      cross_in_steps(*a->get_collective_effects().at(0), b, c.L, k);
      return outcome_of(b, p);
    }
    case Carrier::ELEMENT:
    case Carrier::ABSORBER: {
      std::shared_ptr<Element> e = c.carrier == Carrier::ABSORBER ? absorber_of(c) : slab_holding(c);
      if (c.effect == Effect::RADIATION)
        e->set_nsteps(10);
      e->set_cfx_nsteps(k);
      Lattice lattice;
      lattice.append_ref(e);
      return outcome_of(lattice.track(b), p);
    }
    case Carrier::LATTICE: {
      auto lattice = std::make_shared<Lattice>();  // shared: the effects it holds know its length
      for (int i = 0; i < 100; ++i)
        lattice->append_ref(std::make_shared<Drift>(c.L / 100.0));
      lattice->add_collective_effect(bare_effect(c));
      lattice->set_cfx_nsteps(k);
      return outcome_of(lattice->track(b), p);
    }
    case Carrier::VOLUME: {
      Bunch6dT bt = copies_t(p.mass, p.Q, p.Pc, n, 10.0);
      if (c.effect == Effect::RADIATION)
        bt.get_particles()[0].anomalous_magnetic_moment = 0.00115965218;
      const double transit = 1e3 * c.L / p.beta();  // [mm/c]
      return outcome_of(through_volume(slab_holding(c), bt, p, transit / c.kicks, c.effect == Effect::RADIATION), p);
    }
    }
    return {};
  }

  double rms_about_zero(const std::vector<double> &v)
  {
    double s = 0.0;
    for (double x : v)
      s += x * x;
    return std::sqrt(s / double(v.size()));
  }

  // The mean loss [MeV] of the slab by RK4 on Bethe's formula in many steps.
  double bethe_loss(const SlabCase &c, const Probe &p)
  {
    const double T_in = std::hypot(p.mass, p.Pc) - p.mass;
    // with the shell correction of the medium's Z (the electrons' mean for a compound)
    const Material m(c.medium);
    double Z = m.Z;
    if (Z == 0.0) {
      double sum_Z = 0.0, sum_Z2 = 0.0;
      for (size_t i = 0; i < m.n_constituents; ++i) {
        const double n = m.constituents[i].mass_fraction / m.constituents[i].A;
        sum_Z += n * m.constituents[i].Z, sum_Z2 += n * m.constituents[i].Z * m.constituents[i].Z;
      }
      Z = sum_Z2 / sum_Z;
    }
    return T_in - ref::rk4_through(ref::named(c.medium), p.mass, T_in, c.L, 4000, Z);
  }

  class SlabWhateverTheKicks : public testing::TestWithParam<SlabCase> {};
}

// A slab gives the same result whatever the number of kicks (steps, or kicks per transit in a
// volume) it is cut into: every effect's kicks stand for their share of the slab, and random
// widths squared add linearly, so the scattering and straggling check the whole slab's textbook
// widths at every count; the mean loss is the range's at every count; the
// radiating dipole in a volume relaxes spins as the lattice does. Tolerances in each branch.
TEST_P(SlabWhateverTheKicks, GivesTheWholeSlab)
{
  const SlabCase c = GetParam();
  const Probe p = probe_of(c);
  const ref::Medium &medium = ref::named(c.medium);
  const size_t n = particles_of(c);
  const Outcome out = track_slab(c, p, n);
  ASSERT_EQ(out.size, n);
  if (c.carrier == Carrier::VOLUME && c.effect != Effect::RADIATION && c.effect != Effect::STOPPING)
    EXPECT_NEAR(out.Z_mean, 190.0, 0.1);  // every particle travels on to z = 190 mm, whatever the last chunk
  // the absorber's own scattering is the bare effect's on a drift of the slab's length (its log
  // term too takes the holder's length): the same bits
  if (c.carrier == Carrier::ABSORBER && scatters(c.effect) && Material(c.medium).Z != 0.0) {
    SlabCase bare = c;
    bare.carrier = Carrier::ELEMENT;
    const Outcome on_drift = track_slab(bare, p, n);
    ASSERT_TRUE(on_drift.angles == out.angles);
  }
  switch (c.effect) {
  case Effect::HIGHLAND:
  case Effect::HIGHLAND_LOG: {
    // Gaussian: 1.5 % is 4.3 sigma of 2e4 particles
    const double ratio = rms_about_zero(out.angles) / theta0_highland(p, c.L, medium.X0, c.effect != Effect::HIGHLAND);
    EXPECT_NEAR(ratio, 1.0, 0.015);
    break;
  }
  case Effect::MIXTURE: {
    // the core width (half the 15.9-84.1 % spread) of Moliere's theory, computed in
    // moliere_reference.hh: 2 x 5e4 angles know it to 0.35 %, the theory's three terms hold to
    // about 1 %: 2.5 %
    const double beta = p.Pc / std::hypot(p.mass, p.Pc);
    const double reference = moliere::core_width(moliere::named(c.medium), 100.0 * c.L, p.Q, p.Pc, beta);
    EXPECT_NEAR(moliere::core_of(out.angles) / reference, 1.0, 0.025);
    break;
  }
  case Effect::BOHR: {
    // Bohr's variance K m_e Q^2 Z/A rho x gamma^2 (1 - beta^2/2); 3 % is 3.7 sigma at 3e4, the mean 5 sigma
    const double E = std::hypot(p.mass, p.Pc), gamma = E / p.mass, beta2 = p.beta() * p.beta();
    const double bohr = ref::K * ref::me * p.Q * p.Q * medium.ZA * medium.rho * (100.0 * c.L) * gamma * gamma *
                        (1.0 - 0.5 * beta2);
    EXPECT_NEAR(mean_of(out.dE), 0.0, 5.0 * std::sqrt(bohr / double(n)));
    EXPECT_NEAR(variance_of(out.dE) / bohr, 1.0, 0.03);
    break;
  }
  case Effect::VAVILOV: {
    // the slab's Vavilov variance xi T_max (1 - beta^2/2): 3 % is 4 sigma at 4e4, and the mean is
    // known to 0.0033 xi (0.02 xi is 6 sigma); the kicks' kappa runs from 1.38 (one step) through
    // 0.69 (the absorber's two half-slabs) and 0.46 (three steps) to the Landau branch (0.007,
    // the absorber's half-kicks of 100)
    const double xi = xi_of(p, medium, c.L), beta2 = p.beta() * p.beta();
    EXPECT_NEAR(mean_of(out.dE), 0.0, 0.02 * xi);
    EXPECT_NEAR(variance_of(out.dE) / (xi * T_max_of(p) * (1 - beta2 / 2)), 1.0, 0.03);
    break;
  }
  case Effect::STOPPING: {
    const double loss_ref = bethe_loss(c, p), loss = -out.dE[0];
    if (c.carrier == Carrier::VOLUME) {
      // A kick applies the energy lost over the path since the previous one (by the range),
      // within the bound of a midpoint rule over that path: half the square of the
      // change of the stopping rate (dE/dx) / beta across the stretch one interval covers (the
      // whole slab for intervals past the transit time), plus 1e-4 for the rounding of the time
      // inside (the RK reference is exact to 1e-7).
      auto rate = [&](double T) {
        const double P = std::sqrt(T * (T + 2 * p.mass));
        return ref::heavy(medium, p.mass, p.Q, P) * (T + p.mass) / P;  // (its shell correction aside)
      };
      const double T_in = std::hypot(p.mass, p.Pc) - p.mass;
      const double change = std::fabs(rate(T_in - loss_ref) / rate(T_in) - 1.0);
      const double stretch = std::min(1.0, 1.0 / c.kicks) * change;
      EXPECT_NEAR(loss / loss_ref, 1.0, 0.5 * stretch * stretch + 1e-4);
    } else {
      // Each step goes to the energy whose residual range is shorter by its path: the slab's loss
      // whatever the kick count, within 2e-6 of the RK reference (the library's constants against
      // the PDG's, 1e-7, and the range table's interpolation), and the same at twice the kicks to
      // 1e-6 (the thin steps' midpoint rule, second order in a loss below 1e-3 of the energy).
      const double error = loss / loss_ref - 1.0;
      EXPECT_NEAR(error, 0.0, 2e-6);
      if (c.kicks <= 3) {
        const double error2 = -track_slab(c, p, n, 2 * int(c.kicks)).dE[0] / loss_ref - 1.0;
        EXPECT_NEAR(error, error2, 1e-6);
      }
    }
    break;
  }
  case Effect::RADIATION: {
    // Volume and lattice follow the same closed form of the spin's relaxation over the same path:
    // they agree to the drag's change of gamma over the element (3e-5) and the volume's path
    // bookkeeping (exact on these straight chords). The spin part along y starts at zero and is
    // pulled towards the Sokolov-Ternov value, -y for an electron in a +y field.
    SlabCase lattice_case = c;
    lattice_case.carrier = Carrier::ELEMENT;
    const double Sy_lattice = track_slab(lattice_case, p, 1, 10).Sy;
    EXPECT_LT(Sy_lattice, 0.0);
    EXPECT_NEAR(out.Sy / Sy_lattice, 1.0, 1e-4);
    break;
  }
  }
}

namespace {
  std::vector<SlabCase> slab_cases()
  {
    std::vector<SlabCase> cases;
    const std::vector<double> kicks{1, 3, 10, 30}, per_transit{0.5, 1, 3, 10};
    struct Row {
      Effect effect;
      const char *medium;
      double L, Pc;
      std::vector<Carrier> carriers;
    };
    using C = Carrier;
    const Row rows[] = {
      {Effect::HIGHLAND, "beryllium", 0.1, 1000.0, {C::ELEMENT, C::LATTICE, C::VOLUME}},
      {Effect::HIGHLAND_LOG, "beryllium", 0.1, 1000.0, {C::STEPS, C::ABSORBER, C::LATTICE, C::VOLUME}},
      {Effect::HIGHLAND_LOG, "tungsten", 0.003504, 1000.0, {C::STEPS}},  // 1 X0
      {Effect::MIXTURE, "beryllium", 0.1, 1000.0, {C::STEPS, C::ABSORBER}},
      {Effect::MIXTURE, "water", 0.2, 1000.0, {C::STEPS, C::ABSORBER}},
      {Effect::MIXTURE, "air", 150.0, 1000.0, {C::STEPS, C::ABSORBER}},
      {Effect::BOHR, "beryllium", 0.1, 0.0, {C::ELEMENT, C::LATTICE, C::VOLUME}},
      {Effect::VAVILOV, "water", 0.1, 1000.0, {C::STEPS, C::ABSORBER}},
      {Effect::STOPPING, "beryllium", 0.1, 1000.0, {C::STEPS, C::ABSORBER, C::VOLUME}},
      {Effect::STOPPING, "water", 0.02, 400.0, {C::STEPS, C::ABSORBER}},  // 82 MeV: the loss rises a fifth
      {Effect::RADIATION, "beryllium", 0.1, 0.0, {C::VOLUME}},           // (the medium plays no part)
    };
    for (const Row &r : rows)
      for (Carrier carrier : r.carriers)
        for (double k : carrier == C::VOLUME ? per_transit : kicks)
          cases.push_back({r.effect, carrier, r.medium, r.L, r.Pc, k});
    cases.push_back({Effect::VAVILOV, C::ABSORBER, "water", 0.1, 1000.0, 100});  // the Landau branch
    return cases;
  }
}

INSTANTIATE_TEST_SUITE_P(Kicks, SlabWhateverTheKicks, testing::ValuesIn(slab_cases()), slab_case_name);

// ---------------------------------------------------------------------------------------------
// volumes: the elements' effects act on the path each particle travelled inside them

namespace {
  const Probe scattering_probe{proton_mass, 1.0, 1000.0};  // 1 GeV/c protons
  constexpr double slab = 0.1;                             // [m] of beryllium
  std::shared_ptr<CollectiveEffect> highland()
  {
    SlabCase c{Effect::HIGHLAND, Carrier::ELEMENT, "beryllium", slab, 1000.0, 1};
    return bare_effect(c);
  }
  double rms_angle(const Bunch6dT &b)  // [rad], both planes about zero
  {
    return rms_about_zero(outcome_of(b, scattering_probe).angles);
  }
}

// The bookkeeping of the time inside goes particle by particle: results are the same bits for
// any number of threads, with particles crossing the slab's faces between kicks.
TEST(PathInAVolume, SameBitsForAnyThreadCount)
{
  auto run = [](size_t threads) {
    const size_t saved = Quolvar::number_of_threads;
    Quolvar::number_of_threads = threads;
    auto slab_element = std::make_shared<Drift>(slab);
    slab_element->add_collective_effect(highland());
    slab_element->add_collective_effect(std::make_shared<EnergyStraggling>("beryllium"));
    slab_element->add_collective_effect(std::make_shared<StoppingPower>("beryllium"));
    Quolvar::rng_set_seed(5);
    const Bunch6dT out = through_volume(slab_element, copies_t(proton_mass, 1.0, 1000.0, 3000, 10.0), scattering_probe,
                                        0.7 * 1e3 * slab / scattering_probe.beta(), false);
    Quolvar::number_of_threads = saved;
    return out;
  };
  const Bunch6dT one = run(1), four = run(4);
  ASSERT_EQ(one.size(), four.size());
  for (size_t i = 0; i < one.size(); ++i) {
    const ParticleT &a = one.get_particles()[i], &b = four.get_particles()[i];
    ASSERT_EQ(a.Px, b.Px);
    ASSERT_EQ(a.Pz, b.Pz);
    ASSERT_EQ(a.X, b.X);
  }
}

// The share of a chunk's chord inside an element 100 mm long with a rectangular aperture of
// +-10 mm: the faces cut it exactly, the aperture's edges to the halvings' precision.
TEST(PathInAVolume, ShareOfAChordInsideAnElement)
{
  Aperture rectangle;
  rectangle.set_aperture(0.01, 0.01, "rectangular");
  struct Case {
    Vector3d a, b;
    bool boundless;
    double share;
    Vector3d middle;
  };
  const Case cases[] = {
    {{0, 0, -50}, {0, 0, 150}, false, 0.5, {0, 0, 50}},   // through both faces
    {{0, 0, 20}, {0, 0, 80}, false, 1.0, {0, 0, 50}},     // all inside
    {{0, 0, 150}, {0, 0, 50}, false, 0.5, {0, 0, 75}},    // out through the entrance, backwards
    {{0, 0, -50}, {0, 0, -10}, false, 0.0, {}},           // before the element
    {{0, 0, 50}, {20, 0, 50}, false, 0.5, {5, 0, 50}},    // out through a side
    {{-20, 0, 50}, {20, 0, 50}, false, 0.5, {0, 0, 50}},  // across, both ends outside
    {{-20, 30, 50}, {20, 30, 50}, false, 0.0, {}},        // beside it
    {{0, 0, -50}, {0, 0, 150}, true, 1.0, {0, 0, 50}},    // no faces
    {{-20, 0, -100}, {20, 0, 100}, false, 0.25, {5, 0, 25}},  // in at the entrance, out through a side at z = 50
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "chord from (" << c.a[0] << ", " << c.a[1] << ", " << c.a[2] << ") to (" << c.b[0]
                                    << ", " << c.b[1] << ", " << c.b[2] << ")");
    Vector3d middle;
    const double share = chord_inside(c.a, c.b, 100.0, c.boundless, rectangle, middle);
    EXPECT_NEAR(share, c.share, 1e-12);
    if (c.share > 0.0)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(middle[k], c.middle[k], 1e-9);
  }
}

// A force that acted along a stretch of a sector bend's arc, carried to a particle past the exit
// (carry_along_path), gives what the bend's first-order map gives a kick or a loss spread evenly
// over the arc: a slope across the path of the mean of cos phi (a kick) and of sin phi (a momentum
// along the path, which the field ahead bends), phi the turn still ahead, the momentum along the
// path kept, and the offsets rho sin phi and rho (1 - cos phi) plus the slopes over the drift past
// the exit. Against the closed forms of the means over the arc, for a short bend, one of pi/2 and
// one past pi, and for a stretch ending inside at the particle (the stretch of a short kick
// interval), within the rule's 1e-9. A particle 1.2 m past the exit of a bend of 5 rad lies on
// the exit's straight line where it crosses the entrance's (path_frame_after: the angle about the
// centre of curvature alone took it for one before the entrance).
TEST(PathInAVolume, AnImpulseCarriedAlongABendTakesTheSectorMap)
{
  struct Case {
    double angle, length_mm, stretch_mm, past_exit_mm;  // [rad, mm, mm, mm]
  };
  for (const Case &c : {Case{0.15, 500.0, 500.0, 50.0}, Case{M_PI / 2, 1000.0, 1000.0, 0.0},
                        Case{3.5, 2000.0, 2000.0, 50.0}, Case{3.5, 2000.0, 10.0, -700.0},
                        Case{5.0, 2000.0, 2000.0, 1200.0}, Case{5.0, 2000.0, 600.0, 50.0}}) {
    SCOPED_TRACE(testing::Message() << c.angle << " rad, stretch " << c.stretch_mm << " mm");
    const SBend bend(c.length_mm / 1e3, c.angle, 2000.0);
    const double rho = c.length_mm / c.angle;  // [mm]
    // the particle on the path, past the exit (or inside, before it)
    const double s_now = c.length_mm + c.past_exit_mm;  // [mm]
    const Vector3d now = c.past_exit_mm >= 0.0
                           ? bend.path_frame_at(bend.path_point_at(c.length_mm)) * Vector3d(0.0, 0.0, s_now)
                           : bend.path_point_at(s_now);
    const Frame at_now = path_frame_after(bend, c.length_mm, now, std::min(s_now, c.length_mm));
    const PathCarry carry = carry_along_path(bend, c.length_mm, Rotation(), now, std::min(s_now, c.length_mm),
                                             c.stretch_mm, &at_now);
    const Rotation back = at_now.rotation.inverse();
    EXPECT_NEAR((now / at_now)[2], s_now, 1e-9 * c.length_mm);  // its place along the path
    // the turn still ahead runs from a to b over the stretch (phi = 0 at its end), then the drift d
    const double b = 0.0, a = c.stretch_mm / rho, d = std::max(0.0, c.past_exit_mm);
    const double mean_cos = (std::sin(a) - std::sin(b)) / (a - b), mean_sin = (std::cos(b) - std::cos(a)) / (a - b);
    const Vector3d kick = back * carry.col[0], gain = back * carry.col[2];
    const Vector3d kick_off = back * carry.shift[0], gain_off = back * carry.shift[2];
    // the centre of curvature lies at -x: a momentum gained along the path bends less, outwards
    EXPECT_NEAR(kick[0], mean_cos, 1e-9);
    EXPECT_NEAR(kick[2], 0.0, 1e-12);
    EXPECT_NEAR(gain[0], mean_sin, 1e-9);
    EXPECT_NEAR(gain[2], 1.0, 1e-12);
    EXPECT_NEAR((back * carry.col[1])[1], 1.0, 1e-12);
    EXPECT_NEAR(kick_off[0], rho * mean_sin + d * mean_cos, 1e-9 * rho);
    EXPECT_NEAR(gain_off[0], rho * (1.0 - mean_cos) + d * mean_sin, 1e-9 * rho);
    EXPECT_NEAR(kick_off[2], 0.0, 1e-9 * rho);
  }
}

// A wake's source taken back along a sector bend from where its stretch ended (SourceTrack): in
// the bend's uniform field the particle ran on a circle of radius rho P/P0 (across the field) and
// straight along it. Its offset where that circle crosses the plane of the path at s, and the time
// it was there, against the first-order map's, for offsets, slopes and momenta of a bunch (a
// millimetre, 0.3 mrad, 1e-3 of P) over a short bend, a quarter turn and 3.5 rad: within the
// map's second order, x^2 / rho of the offsets it grows into (2.5 mm over 571 mm: 1e-2 mm and
// mm/c; 4.5e-3 mm and 2.9e-3 mm/c measured), a thousandth of a bunch 2 mm/c long.
TEST(PathInAVolume, ASourceTakenBackAlongABendFollowsItsOwnCircle)
{
  struct Case {
    double angle, length_mm, x, xp, y, yp, delta;  // [rad, mm, mm, rad, mm, rad, 1] at the exit
  };
  const double P0 = 20000.0;  // [MeV/c]
  for (const Case &c : {Case{0.15, 500.0, 1.0, 3e-4, -0.5, 2e-4, 0.0}, Case{M_PI / 2, 1000.0, -1.5, -2e-4, 0.8, -3e-4, 1e-3},
                        Case{3.5, 2000.0, 1.2, 3e-4, 1.0, 3e-4, -1e-3}}) {
    SCOPED_TRACE(testing::Message() << c.angle << " rad, delta " << c.delta);
    const SBend bend(c.length_mm / 1e3, c.angle, P0);
    const double rho = c.length_mm / c.angle;  // [mm]
    const Frame exit = bend.path_frame_at(bend.path_point_at(c.length_mm));
    const double P = P0 * (1.0 + c.delta), norm = std::sqrt(1.0 + c.xp * c.xp + c.yp * c.yp);
    ParticleT p;
    p.mass = proton_mass, p.Q = 1.0, p.N = 1.0;
    const Vector3d r1 = exit * Vector3d(c.x, c.y, c.length_mm);
    const Vector3d P1 = exit.rotation * (Vector3d(c.xp, c.yp, 1.0) * (P / norm));
    p.X = r1[0], p.Y = r1[1], p.Z = r1[2], p.Px = P1[0], p.Py = P1[1], p.Pz = P1[2];
    const double speed = P / std::hypot(proton_mass, P);  // [c]
    const SourceTrack track = source_track(bend, c.length_mm, Frame(), p, 0.0, 1.01 * c.length_mm / speed);
    ASSERT_TRUE(track.crossed);
    EXPECT_NEAR(track.length, c.length_mm, 1e-9);
    // its circle in the bend's plane (x, z): radius rho P_h / P0, the centre towards the bend's
    const double Ph = std::hypot(P1[0], P1[2]), R = rho * Ph / P0;  // [MeV/c], [mm]
    const double dx = P1[0] / Ph, dz = P1[2] / Ph;
    const double Ox = r1[0] - R * dz, Oz = r1[2] + R * dx;  // [mm] its centre
    const double Cx = -rho, Cz = 0.0;                        // [mm] the path's
    for (double share : {0.0, 0.25, 0.5, 0.9}) {
      const double s = share * c.length_mm, phi = s / rho;  // [mm], [rad]
      const PathPoint q = track.at(s);
      // where the circle meets the ray from the path's centre at phi: the offset r - rho
      const double ex = std::cos(phi), ez = std::sin(phi);
      const double ux = Cx - Ox, uz = Cz - Oz, eu = ex * ux + ez * uz;
      const double r = -eu + std::sqrt(eu * eu - (ux * ux + uz * uz) + R * R);  // [mm]
      const double Xx = Cx + r * ex, Xz = Cz + r * ez;
      // the arc from there to the exit, flown at the speed across the field
      const double turn = std::atan2((Xx - Ox) * (r1[2] - Oz) - (Xz - Oz) * (r1[0] - Ox),
                                     (Xx - Ox) * (r1[0] - Ox) + (Xz - Oz) * (r1[2] - Oz));
      // (the turn past half a circle: the nearest to the path's own)
      const double whole = turn + 2.0 * M_PI * std::round(((c.length_mm - s) / rho - turn) / (2.0 * M_PI));
      const double arc = R * whole, t = -arc / (speed * Ph / P);  // [mm], [mm/c]
      EXPECT_NEAR(q.s, s, 1e-12 * c.length_mm);
      EXPECT_NEAR(q.x, r - rho, 1e-2);
      EXPECT_NEAR(q.y, c.y - arc * P1[1] / Ph, 1e-2);
      EXPECT_NEAR(q.t, t, 1e-2);
    }
  }
}

// What a kick at a point of a bend makes of a source by a later point (SourceChange): a particle
// whose momentum changed along the path (a loss) or across it at s_a runs on another circle from
// there. The change of its offset where it crosses the plane of the path at s_b, and of the time
// it crosses it, against the difference of the two circles: within the map's second order in the
// change (1e-3 of P: 3e-3 of the change; 4e-4 of the offset's and 1.5e-3 of the time's measured).
TEST(PathInAVolume, AKickAlongABendMovesItsSourceByItsOwnCircle)
{
  const double P0 = 20000.0, angle = 3.5, length_mm = 2000.0, rho = length_mm / angle;  // [MeV/c], [rad], [mm]
  const SBend bend(length_mm / 1e3, angle, P0);
  const Frame exit = bend.path_frame_at(bend.path_point_at(length_mm));
  struct Kick {
    double along, across;  // [1] of P
  };
  for (const Kick &k : {Kick{-1e-3, 0.0}, Kick{0.0, 1e-3}}) {
    SCOPED_TRACE(testing::Message() << "kick " << k.along << " along, " << k.across << " across");
    ParticleT p;
    p.mass = proton_mass, p.Q = 1.0, p.N = 1.0;
    const Vector3d r1 = exit * Vector3d(0.8, 0.0, length_mm);
    const Vector3d P1 = exit.rotation * Vector3d(0.0, 0.0, P0);
    p.X = r1[0], p.Z = r1[2], p.Px = P1[0], p.Pz = P1[2];
    const double speed = P0 / std::hypot(proton_mass, P0), inv_gamma2 = 1.0 - speed * speed;  // [c]
    const SourceTrack track = source_track(bend, length_mm, Frame(), p, 0.0, 1.01 * length_mm / speed);
    // a circle through X (x, z) [mm] along the direction (dx, dz) of radius R [mm]: its centre
    struct Circle {
      double Ox, Oz, R;
    };
    auto circle = [&](double Xx, double Xz, double dx, double dz, double R) { return Circle{Xx - R * dz, Xz + R * dx, R}; };
    // where a circle meets the path's plane at phi (its offset [mm]) and the arc [mm] to there from X
    auto meet = [&](const Circle &c, double phi, double Xx, double Xz, double &arc) {
      const double ex = std::cos(phi), ez = std::sin(phi), ux = -rho - c.Ox, uz = -c.Oz, eu = ex * ux + ez * uz;
      const double r = -eu + std::sqrt(eu * eu - (ux * ux + uz * uz) + c.R * c.R);
      const double Yx = -rho + r * ex, Yz = r * ez;
      arc = c.R * std::fabs(std::atan2((Xx - c.Ox) * (Yz - c.Oz) - (Xz - c.Oz) * (Yx - c.Ox),
                                       (Xx - c.Ox) * (Yx - c.Ox) + (Xz - c.Oz) * (Yz - c.Oz)));
      return r - rho;
    };
    const Circle A = circle(r1[0], r1[2], P1[0] / P0, P1[2] / P0, rho);
    // the particle where it crossed s_a on its circle, and its direction there
    const double s_a = 0.3 * length_mm, s_b = 0.8 * length_mm;  // [mm]
    double arc = 0.0;
    const double x_a = meet(A, s_a / rho, r1[0], r1[2], arc);
    const double Xx = -rho + (rho + x_a) * std::cos(s_a / rho), Xz = (rho + x_a) * std::sin(s_a / rho);
    const double dx = -(Xz - A.Oz) / A.R, dz = (Xx - A.Ox) / A.R;  // towards the exit
    const double mx = dz, mz = -dx;                                 // away from its centre
    // the other circle from there: the momentum across the field P0 (1 + along) d + P0 across m
    const double Bx = (1.0 + k.along) * dx + k.across * mx, Bz = (1.0 + k.along) * dz + k.across * mz;
    const double PB = std::hypot(Bx, Bz);  // [P0]
    const Circle B = circle(Xx, Xz, Bx / PB, Bz / PB, rho * PB);
    double arc_A = 0.0, arc_B = 0.0;
    const double x_A = meet(A, s_b / rho, Xx, Xz, arc_A), x_B = meet(B, s_b / rho, Xx, Xz, arc_B);
    const double dt = arc_B / (speed * (1.0 + (PB - 1.0) * inv_gamma2)) - arc_A / speed;  // [mm/c]
    SourceChange change;
    change.take(Vector3d(k.across, 0.0, k.along) * P0, P0);
    change.advance(track, s_b - s_a);
    EXPECT_NEAR(change.x, x_B - x_A, 3e-3 * std::fabs(x_B - x_A));
    EXPECT_NEAR(change.t, dt, 3e-3 * std::fabs(dt));
    EXPECT_EQ(change.y, 0.0);
  }
}

// The volume's own effects act on every particle inside its aperture for the weight of each kick
// (0.5, 1, ..., 1, 0.5 of the interval): Highland scattering over a fixed time adds up to the
// path travelled, whatever the number of kicks (the times are powers of two, so the kicks divide
// the run exactly). Tolerance as for the slab (3e4 particles).
TEST(PathInAVolume, OwnEffectsActForTheWeightOfTheirKick)
{
  const Probe probe = scattering_probe;
  const double run_time = 256.0;  // [mm/c]
  for (int kicks : {1, 2, 4, 8}) {
    SCOPED_TRACE(testing::Message() << kicks << " kick intervals");
    auto v = std::make_shared<Volume>();
    v->add_ref(std::make_shared<Drift>(0.2), 0.0, 0.0, 0.0);
    v->add_collective_effect(highland());
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.dt_mm = 8.0;
    o.cfx_dt_mm = run_time / kicks;
    o.t_max_mm = run_time;
    Quolvar::rng_set_seed(20261215);
    const Bunch6dT out = v->track(copies_t(probe.mass, probe.Q, probe.Pc, 30000, 5.0), o);
    const double path = probe.beta() * run_time / 1e3;  // [m]
    EXPECT_NEAR(rms_angle(out) / theta0_highland(probe, path, ref::beryllium.X0, false), 1.0, 0.015);
  }
}

// The time each particle spends inside each element with effects, gathered over the chunks
// between two kicks, in a row of 10 mm elements end to end along z (entrances at z = 10 k mm).
// Each particle runs along z over one or two chunks; its share in element k is its flight times
// the part of its run inside [10 k, 10 k + 10]. Rows of elements crossed widen together, the
// memory follows the elements crossed, not the number carrying effects. Tolerance: the faces
// cut the chords exactly up to rounding.
namespace {
  struct PathCase {
    size_t elements;               // 10 mm elements end to end
    std::vector<double> waypoints; // [mm] z at the start and at the end of each chunk
  };
  constexpr double piece = 10.0;  // [mm]
  constexpr double chunk_time = 100.0;  // [mm/c] each chunk's flight

  Volume row_of_elements(size_t n)
  {
    Volume v;
    for (size_t k = 0; k < n; ++k) {
      auto d = std::make_shared<Drift>(piece * 1e-3);
      d->add_collective_effect(std::make_shared<StoppingPower>("beryllium"));
      v.add_ref(d, 0.0, 0.0, piece * 1e-3 * double(k));
    }
    return v;
  }

  // The time inside element k of a run through the waypoints, each chunk taking chunk_time.
  double expected_share(const std::vector<double> &z, size_t k)
  {
    double time = 0.0;
    for (size_t c = 0; c + 1 < z.size(); ++c) {
      const double lo = std::min(z[c], z[c + 1]), hi = std::max(z[c], z[c + 1]);
      const double overlap = std::min(hi, piece * double(k + 1)) - std::max(lo, piece * double(k));
      if (overlap > 0.0)
        time += chunk_time * overlap / (hi - lo);
    }
    return time;
  }

  // Runs particle i of the bunch through runs[i]'s waypoints (padded with its last one).
  VolumePaths gather(const Volume &v, BeamT &beam, const std::vector<std::vector<double>> &runs)
  {
    VolumePaths paths;
    paths.reset(v, beam, true);
    size_t chunks = 0;
    for (const auto &z : runs)
      chunks = std::max(chunks, z.size() - 1);
    auto &particles = beam[0].get_particles();
    for (size_t i = 0; i < particles.size(); ++i)
      particles[i].Z = runs[i][0];
    for (size_t c = 0; c < chunks; ++c) {
      paths.begin_chunk(beam, false);
      for (size_t i = 0; i < particles.size(); ++i)
        particles[i].Z = runs[i][std::min(c + 1, runs[i].size() - 1)];
      paths.end_chunk(v, beam, chunk_time * double(c), chunk_time * double(c + 1), false);
    }
    return paths;
  }
}

TEST(PathInAVolume, SharesOfEachElementCrossedAddUpOverTheChunks)
{
  const std::vector<PathCase> cases = {
    {1, {2, 8}},           // inside one element
    {50, {5, 45}},         // through five elements in one chunk
    {50, {5, 25, 65}},     // element 2 shared by two chunks, across its middle
    {50, {47, 5}},         // backwards along z
    {50, {-20, 15}},       // from outside the row
    {50, {20, 20.5, 21}},  // slow, within one element
    {3, {-5, 45}},         // through all of a short row and beyond
  };
  for (const PathCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.elements << " elements, from z = " << c.waypoints.front());
    const Volume v = row_of_elements(c.elements);
    BeamT beam(copies_t(proton_mass, 1.0, 1000.0, 3, 0.0));
    // the case's particle between two that stay in element 0, in rows of one width for all three
    const std::vector<std::vector<double>> runs = {{1, 2}, c.waypoints, {3, 4}};
    const VolumePaths paths = gather(v, beam, runs);
    double sum = 0.0;
    for (size_t k = 0; k < c.elements; ++k) {
      const double expected = expected_share(c.waypoints, k);
      sum += expected;
      const VolumePaths::Share *s = paths.share(k, 0, 1);
      if (expected == 0.0) {
        EXPECT_EQ(s, nullptr) << "element " << k;
        continue;
      }
      ASSERT_NE(s, nullptr) << "element " << k;
      EXPECT_NEAR(s->time, expected, 1e-12 * chunk_time) << "element " << k;
      EXPECT_GE(s->where[2], 0.0);
      EXPECT_LE(s->where[2], piece);
    }
    EXPECT_NEAR(paths.time_inside(0, 1), sum, 1e-12 * chunk_time);
    // its neighbours keep their own: inside element 0 for every chunk
    const double chunks = double(c.waypoints.size() - 1);
    EXPECT_NEAR(paths.time_inside(0, 0), chunks * chunk_time, 1e-12 * chunk_time);
    EXPECT_NEAR(paths.time_inside(0, 2), chunks * chunk_time, 1e-12 * chunk_time);
  }
}

// Memory follows the elements a particle crosses between two kicks: a row of 200 elements
// holds what a row of 2 holds when each particle crosses at most two of them.
TEST(PathInAVolume, StorageDoesNotGrowWithTheElementsCarryingEffects)
{
  const size_t n = 1000;
  auto held = [&](size_t elements) {
    const Volume v = row_of_elements(elements);
    BeamT beam(copies_t(proton_mass, 1.0, 1000.0, n, 0.0));
    std::vector<std::vector<double>> runs(n);
    for (size_t i = 0; i < n; ++i)
      runs[i] = {2.0 + 0.01 * double(i), 12.0 + 0.01 * double(i)};  // into element 1 at most
    return gather(v, beam, runs).bytes();
  };
  EXPECT_EQ(held(200), held(2));
}

// After a kick every share starts from zero; removing lost particles and appending created ones
// keeps each survivor's shares with it.
TEST(PathInAVolume, SharesFollowTheParticlesThroughRemovalsAndAppends)
{
  const Volume v = row_of_elements(10);
  BeamT beam(copies_t(proton_mass, 1.0, 1000.0, 3, 0.0));
  VolumePaths paths = gather(v, beam, {{5, 15}, {5, 55}, {25, 35}});
  paths.reindex(0, {2, 1}, 3);  // particle 0 lost
  ASSERT_NE(paths.share(2, 0, 0), nullptr);
  EXPECT_NEAR(paths.share(2, 0, 0)->time, 0.5 * chunk_time, 1e-12 * chunk_time);
  EXPECT_NEAR(paths.share(4, 0, 1)->time, 0.2 * chunk_time, 1e-12 * chunk_time);
  EXPECT_EQ(paths.share(0, 0, 0), nullptr);
  paths.extend(0, 3);
  EXPECT_EQ(paths.time_inside(0, 2), 0.0);
  paths.clear_times();
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(paths.time_inside(0, i), 0.0);
  EXPECT_EQ(paths.share(4, 0, 1), nullptr);
}
