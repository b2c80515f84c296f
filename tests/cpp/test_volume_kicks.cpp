// The kicks of time-domain tracking in a volume (space charge, the volume's own collective
// effects, the effects of its elements) add up to the force integrated over each particle's own
// time, whatever the kick interval, the chunks of steps and the time at which the run ends: the
// impulse of a force known in closed form against its integral, over tables of intervals and
// run lengths that are and are not whole numbers of intervals; particles starting or read at a
// plane or a screen between two kicks; two protons repelling against the closed form of Coulomb
// repulsion; an absorber at the exit against the lattice's loss.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include "test_support.hh"

#include "Absorber.hh"
#include "CollectiveEffect.hh"
#include "Lattice.hh"
#include "Material.hh"
#include "Quolvar.hh"
#include "Screen.hh"
#include "SpaceCharge.hh"
#include "SpaceCharge_P2P.hh"
#include "StoppingPower.hh"
#include "Volume.hh"

namespace {
  constexpr double electron_mass = 0.51099895;  // [MeV/c^2]
  constexpr double MeV_per_MeV_per_m_mm = 1e-3;  // force [MeV/m] x time [mm/c] -> momentum [MeV/c]
  constexpr double inf = std::numeric_limits<double>::infinity();

  // F_x(t) = a + b t + c t^2 [MeV/m], t the bunch time [mm/c].
  struct Polynomial {
    double a, b, c;
    double at(double t) const { return a + b * t + c * t * t; }
    // [MeV/c] the impulse from t0 to t1
    double impulse(double t0, double t1) const
    {
      auto primitive = [&](double t) { return a * t + b * t * t / 2.0 + c * t * t * t / 3.0; };
      return MeV_per_MeV_per_m_mm * (primitive(t1) - primitive(t0));
    }
  };

  void fill_rows(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector, const Polynomial &f)
  {
    F = MatrixNd::Zero(Eigen::Index(bunch.size()), 3);
    for (size_t i = 0; i < bunch.size(); ++i)
      if (selector(bunch.get_particles()[i]))
        F(Eigen::Index(i), 0) = f.at(bunch.t);
  }

  // A collective effect whose force depends on time alone.
  class TimeForce : public CollectiveEffect {
  public:
    explicit TimeForce(Polynomial f) : f(f) {}
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<TimeForce>(*this); }
    Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double, double, const ParticleSelector &) override
    {
      force = MatrixNd::Zero(Eigen::Index(bunch.size()), 3);
      return Bunch6d();
    }
    Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double, const ParticleSelector &selector) override
    {
      fill_rows(force, bunch, selector, f);
      return Bunch6dT();
    }
    using CollectiveEffect::compute_force;

  private:
    Polynomial f;
  };

  // A space-charge engine whose force depends on time alone.
  class TimeEngine : public SpaceCharge {
  public:
    explicit TimeEngine(Polynomial f) : f(f) {}
    void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &) override
    {
      F = MatrixNd::Zero(Eigen::Index(bunch.size()), 3);
    }
    void compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector) override
    {
      fill_rows(F, bunch, selector, f);
    }
    using SpaceCharge::compute_force;

  private:
    Polynomial f;
  };

  struct EngineSwap {
    std::shared_ptr<SpaceCharge> saved = Quolvar::SC_engine;
    explicit EngineSwap(std::shared_ptr<SpaceCharge> e) { Quolvar::SC_engine = std::move(e); }
    ~EngineSwap() { Quolvar::SC_engine = saved; }
  };

  enum class Source { space_charge, volume_effect, element_effect };
  const char *name_of(Source s)
  {
    return s == Source::space_charge ? "space charge" : (s == Source::volume_effect ? "volume's effect" : "element's effect");
  }

  // One electron at rest transversely, 1 MeV/c along z, in the middle of a volume that holds a
  // 1 m drift from z = 0: it stays inside the drift (and the volume) for a few hundred mm/c.
  struct KickRun {
    Source source;
    Polynomial f;
    double interval;      // [mm/c] the kick interval of the source
    double extra = 0.0;   // [mm/c] a transport-table interval: shorter, it cuts the chunks finer
    double dt_mm = inf;   // [mm/c] the time step (the intervals bound it)
  };

  // A volume holding the drift from z = 0, the force f acting as the effect of the source (the
  // drift's or the volume's; space charge comes from the engine).
  std::shared_ptr<Volume> kick_volume(Source source, const Polynomial &f, const std::shared_ptr<Drift> &drift)
  {
    auto v = std::make_shared<Volume>();
    if (source == Source::element_effect)
      drift->add_collective_effect(std::make_shared<TimeForce>(f));
    if (source == Source::volume_effect)
      v->add_collective_effect(std::make_shared<TimeForce>(f));
    v->add_ref(drift, 0.0, 0.0, 0.0);
    return v;
  }

  // The analytic push with the source kicking every interval [mm/c].
  TrackingOptions kick_options(Source source, double interval)
  {
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    (source == Source::space_charge ? o.sc_dt_mm : o.cfx_dt_mm) = interval;
    return o;
  }

  Bunch6dT one_electron(double t, double Z)
  {
    ParticleT p;
    p.mass = electron_mass;
    p.Q = -1.0;
    p.N = 1.0;
    p.Z = Z;
    p.Pz = 1.0;
    Bunch6dT b(0);
    b.append(std::vector<ParticleT>{p});
    b.t = t;
    return b;
  }

  // Tracks the bunch to the limit (forward: t_max, backward: t_min) and returns it.
  Bunch6dT track(const KickRun &r, const Bunch6dT &start, double limit, bool backward = false)
  {
    auto engine = std::make_shared<TimeEngine>(r.f);
    EngineSwap swap(engine);
    auto v = kick_volume(r.source, r.f, std::make_shared<Drift>(1.0));  // the owner of its own effects
    TrackingOptions o = kick_options(r.source, r.interval);
    o.dt_mm = r.dt_mm;
    o.tt_dt_mm = r.extra;
    if (backward) {
      o.t_min_mm = limit;
      return v->btrack(start, o);
    }
    o.t_max_mm = limit;
    return v->track(start, o);
  }

  double Px_of(const Bunch6dT &b) { return b.get_particles().at(0).Px; }
}

// A force constant or linear in time: the kicks (a trapezoid rule on the kick times) give its
// integral exactly, whatever the interval, whether the run is a whole number of intervals
// (32 mm/c for intervals of 4 and 16) or not, and when a shorter output interval cuts the chunks
// so that kicks fall on uneven times (3 against 5 and 16). The effect of an element acts for the
// time spent in it since the previous kick at the force of the kick's time (a rule of the first
// order for a force that varies in time), exact for a constant force. Tolerance: the
// rounding of a few tens of additions of impulses of order 1e-2 MeV/c.
TEST(VolumeKicks, ImpulseIsTheIntegralOfAConstantOrLinearForceForAnyRunLength)
{
  const Polynomial constant{2.0, 0.0, 0.0}, linear{2.0, -0.1, 0.0};
  for (Source source : {Source::space_charge, Source::volume_effect, Source::element_effect})
    for (const Polynomial &f : {constant, linear}) {
      if (source == Source::element_effect && f.b != 0.0)
        continue;
      for (double interval : {4.0, 5.0, 16.0, 40.0})
        for (double extra : {0.0, 3.0})
          for (double t_end : {32.0, 37.0, 3.3})
            for (bool backward : {false, true}) {
              SCOPED_TRACE(testing::Message() << name_of(source) << ", F = " << f.a << " + " << f.b << " t, interval "
                                              << interval << ", extra " << extra << ", run to "
                                              << (backward ? -t_end : t_end) << " mm/c");
              const KickRun r{source, f, interval, extra};
              const double limit = backward ? -t_end : t_end;
              const Bunch6dT out = track(r, one_electron(0.0, 500.0), limit, backward);
              ASSERT_DOUBLE_EQ(out.t, limit);
              EXPECT_NEAR(Px_of(out), f.impulse(0.0, limit), 1e-13);
            }
    }
}

// A force quadratic in time: the trapezoid rule of the kicks errs by (c/6) h^3 per interval h,
// so the impulse over a run of 37 mm/c (not a whole number of intervals) converges as h^2: the
// error stays within (c/6) h^2 T and falls by about 4 per halving of the interval (between 3.5
// and 4.5: the last, shorter interval moves with h), also with kicks on uneven times. With an
// output interval of 0.75 mm/c the step is 0.75 and a kick interval is a whole number of steps
// (4 mm/c becomes 4.5), which the bound takes.
TEST(VolumeKicks, QuadraticForceConvergesAtSecondOrderInTheKickInterval)
{
  const Polynomial f{1.0, 0.0, 0.01};
  const double T = 37.0;  // [mm/c]
  const double exact = f.impulse(0.0, T);
  for (Source source : {Source::space_charge, Source::volume_effect})
    for (double extra : {0.0, 0.75}) {
      double previous = NAN;
      for (double h : {8.0, 4.0, 2.0, 1.0}) {
        SCOPED_TRACE(testing::Message() << name_of(source) << ", interval " << h << " mm/c, extra " << extra);
        const Bunch6dT out = track(KickRun{source, f, h, extra}, one_electron(0.0, 500.0), T);
        const double error = Px_of(out) - exact;
        const double h_steps = extra == 0.0 ? h : std::ceil(h / extra) * extra;  // [mm/c]
        const double bound = MeV_per_MeV_per_m_mm * f.c / 6.0 * h_steps * h_steps * T;
        EXPECT_LE(std::fabs(error), bound * (1.0 + 1e-9));
        EXPECT_GT(std::fabs(error), 0.0);
        if (extra == 0.0 && !std::isnan(previous)) {
          EXPECT_GT(previous / error, 3.5);
          EXPECT_LT(previous / error, 4.5);
        }
        previous = error;
      }
    }
}

// A run split into two calls (to 17 mm/c, then on to 37) gives the impulse of one call to 37
// within the discretisation error of the kicks: exactly for a linear force, within (c/6) h^2 T for
// a quadratic one (each call closes its kicks at its own end).
TEST(VolumeKicks, ARunSplitInTwoCallsMatchesOneCall)
{
  const double t1 = 17.0, t2 = 37.0, h = 4.0;  // [mm/c]
  for (Source source : {Source::space_charge, Source::volume_effect, Source::element_effect})
    for (const Polynomial &f : {Polynomial{2.0, -0.1, 0.0}, Polynomial{1.0, 0.0, 0.01}}) {
      if (source == Source::element_effect && (f.b != 0.0 || f.c != 0.0))
        continue;
      SCOPED_TRACE(testing::Message() << name_of(source) << ", F = " << f.a << " + " << f.b << " t + " << f.c
                                      << " t^2");
      const KickRun r{source, f, h};
      const Bunch6dT once = track(r, one_electron(0.0, 500.0), t2);
      const Bunch6dT first = track(r, one_electron(0.0, 500.0), t1);
      ASSERT_DOUBLE_EQ(first.t, t1);
      const Bunch6dT twice = track(r, first, t2);
      ASSERT_DOUBLE_EQ(twice.t, t2);
      const double bound = f.c == 0.0 ? 1e-13 : MeV_per_MeV_per_m_mm * f.c / 6.0 * h * h * t2;
      EXPECT_NEAR(Px_of(twice), Px_of(once), bound);
      EXPECT_NEAR(Px_of(twice), f.impulse(0.0, t2), bound);
    }
}

// Without a time limit the run ends at the first chunk after the particle left the volume; the
// kicks then add up to the integral over the time tracked, here with a 0.1 m volume left after
// about 112 mm/c and kick intervals that do and do not divide that time. With an output interval
// of 3 mm/c (the step, so that a kick interval h is ceil(h/3) steps) the last chunk can end
// between two kicks of the force, sooner than the kick before foresaw: the trapezoid's last
// interval then errs by |F'| h^2 / 2 at most, a second-order error (the volume's own effects
// give back what the kick before applied too much at that kick's force, as they cannot act
// backwards in time).
TEST(VolumeKicks, ARunEndedByTheBeamLeavingTheVolumeHasTheIntegralOverItsTime)
{
  const Polynomial f{2.0, -0.01, 0.0};
  for (Source source : {Source::space_charge, Source::volume_effect})
    for (double interval : {4.0, 7.0, 16.0})
      for (double extra : {0.0, 3.0}) {
        SCOPED_TRACE(testing::Message() << name_of(source) << ", interval " << interval << ", extra " << extra);
        auto engine = std::make_shared<TimeEngine>(f);
        EngineSwap swap(engine);
        auto v = kick_volume(source, f, std::make_shared<Drift>(0.1));
        TrackingOptions o = kick_options(source, interval);
        o.tt_dt_mm = extra;
        const Bunch6dT out = v->track(one_electron(0.0, 0.0), o);
        EXPECT_GT(out.t, 100.0);  // it crossed the volume
        const double h = extra == 0.0 ? interval : std::ceil(interval / extra) * extra;  // [mm/c]
        const double bound = extra == 0.0 ? 1e-13 : MeV_per_MeV_per_m_mm * std::fabs(f.b) * h * h / 2.0;
        EXPECT_NEAR(Px_of(out), f.impulse(0.0, out.t), bound);
      }
}

// A particle recorded crossing the exit plane (forward) or the entrance plane (backward) between
// two kicks carries the impulse of the force up to its own crossing time, not up to the middle of
// the kick interval: five electrons of 0.3 to 10 MeV/c cross a 0.1 m volume at different phases
// of the kick intervals. The effect of a drift that fills the volume acts at the kick after the
// crossing, for the time the particle spent inside it since the kick before, all of it before the
// crossing: the record takes that impulse as well. Tolerance: exact for a constant force
// (rounding); for a linear one the record takes the rest of the interval at the force of the kick
// before, an error of |F'| (t - t_kick)^2 / 2 <= |F'| h^2 / 2, second order in the interval h (a
// whole number of steps of 3 mm/c when the output interval of 3 cuts the chunks).
TEST(VolumeKicks, CrossingRecordsCarryTheImpulseUpToTheirOwnTime)
{
  for (Source source : {Source::space_charge, Source::volume_effect, Source::element_effect})
    for (const Polynomial &f : {Polynomial{0.2, 0.0, 0.0}, Polynomial{0.2, -0.002, 0.0}})
      for (double interval : {4.0, 7.0, 16.0})
        for (double extra : {0.0, 3.0})
          for (bool backward : {false, true}) {
            SCOPED_TRACE(testing::Message() << name_of(source) << ", F = " << f.a << " + " << f.b << " t, interval "
                                            << interval << ", extra " << extra << (backward ? ", backward" : ""));
            auto engine = std::make_shared<TimeEngine>(f);
            EngineSwap swap(engine);
            if (source == Source::element_effect && f.b != 0.0)
              continue;
            auto v = kick_volume(source, f, std::make_shared<Drift>(0.1));
            TrackingOptions o = kick_options(source, interval);
            o.tt_dt_mm = extra;
            Bunch6dT start(0);
            for (double Pz : {0.3, 0.7, 1.0, 2.0, 10.0}) {
              Bunch6dT one = one_electron(0.0, backward ? 100.0 : 0.0);
              one.get_particles()[0].Pz = Pz;
              start.append(one);
            }
            if (backward)
              v->btrack(start, o);
            else
              v->track(start, o);
            const Bunch6d records = backward ? v->get_bunch_at_s0() : v->get_bunch_at_s1();
            ASSERT_EQ(records.size(), 5u);
            const double h = extra == 0.0 ? interval : std::ceil(interval / extra) * extra;  // [mm/c]
            const double bound = f.b == 0.0 ? 1e-13 : MeV_per_MeV_per_m_mm * std::fabs(f.b) * h * h / 2.0;
            for (const Particle &p : records.get_particles()) {
              const double Px = p.Pc * p.xp / Quolvar::scaled_norm(p.xp, p.yp, 1e3);  // [MeV/c]
              EXPECT_NEAR(Px, f.impulse(0.0, p.t), bound) << "crossing at t = " << p.t;
            }
          }
}

// A cathode beam: electrons start at times t0 spread over 10 mm/c, most of them between two
// kicks of the emission phase (steps of 1 mm/c up to 20 mm/c, then kicks every 4 mm/c up to
// 37); two of them cease to exist at t1 between two kicks (14.2 and 25.3 mm/c). Each takes the
// force over its own existence: the impulse is the integral from t0 to t1 or the end of the run.
// Tolerance: exact for a constant force (rounding); for a linear one the first
// kick of a particle applies the force at the kick's time to the part of the window after its
// start, off by |F'| h_e^2 / 2 at most with the emission step h_e = 1 mm/c, and the last kick
// likewise up to its end, off by |F'| h^2 / 2 with the interval h of that phase (4 mm/c at most).
TEST(VolumeKicks, ParticlesEmittedBetweenKicksTakeTheForceFromTheirStartOn)
{
  const double T = 37.0;  // [mm/c]
  const double starts[] = {0.0, 0.37, 0.5, 1.5, 2.93, 4.21, 6.66, 9.999, 10.0};  // [mm/c]
  for (Source source : {Source::space_charge, Source::volume_effect})
    for (const Polynomial &f : {Polynomial{0.2, 0.0, 0.0}, Polynomial{0.2, -0.004, 0.0}}) {
      SCOPED_TRACE(testing::Message() << name_of(source) << ", F = " << f.a << " + " << f.b << " t");
      auto engine = std::make_shared<TimeEngine>(f);
      EngineSwap swap(engine);
      auto v = kick_volume(source, f, std::make_shared<Drift>(1.0));
      TrackingOptions o = kick_options(source, 4.0);
      o.emission_nsteps = 10;
      o.emission_range = 2.0;
      o.t_max_mm = T;
      Bunch6dT cathode(0);
      for (double t0 : starts) {
        Bunch6dT one = one_electron(0.0, 0.0);
        one.get_particles()[0].t0 = t0;
        cathode.append(one);
      }
      cathode.get_particles()[2].t1 = 25.3;
      cathode.get_particles()[5].t1 = 14.2;
      const Bunch6dT out = v->track(cathode, o);
      ASSERT_EQ(out.size(), std::size(starts));
      const double h_e = 1.0, h = 4.0;  // [mm/c]
      const double bound = f.b == 0.0 ? 1e-13 : MeV_per_MeV_per_m_mm * std::fabs(f.b) * (h_e * h_e + h * h) / 2.0;
      for (size_t i = 0; i < out.size(); ++i) {
        const ParticleT &p = out.get_particles()[i];
        EXPECT_NEAR(p.Px, f.impulse(p.t0, std::min(p.t1, T)), bound) << "existing from " << p.t0 << " to " << p.t1;
      }
    }
}

// An absorber that reaches the exit plane: 10 cm of beryllium filling a volume, crossed by 1 GeV/c
// protons, read at the exit plane (the s-based interface). The particle at the plane carries the
// loss of the whole slab whatever the kick interval (two transit times to an eighth), as the
// lattice's converged loss (100 kicks); before, the loss of the last interval, applied after the
// crossing, was missing (all of it for intervals past the transit time). Tolerance: the kick's
// midpoint rule errs by half the square of the change of the stopping rate over the stretch one
// interval covers (as for a slab inside a volume), plus 1e-4 for the lattice's own error.
TEST(VolumeKicks, AnAbsorberAtTheExitGivesItsWholeLossToTheRecordsThere)
{
  const Material beryllium("beryllium");
  constexpr double proton_mass = 938.272, Pc = 1000.0, L = 0.1;  // [MeV/c^2], [MeV/c], [m]
  auto slab = [&] {
    auto d = std::make_shared<Drift>(L);
    d->add_collective_effect(std::make_shared<StoppingPower>(beryllium));
    return d;
  };
  auto proton = [&] {
    Particle p(0.0, 0.0, 0.0, 0.0, 0.0, Pc);
    p.mass = proton_mass, p.Q = 1.0, p.N = 1.0;
    Bunch6d b;
    b.append(std::vector<Particle>{p});
    return b;
  };
  auto lattice_slab = slab();
  lattice_slab->set_cfx_nsteps(100);
  Lattice lattice;
  lattice.append_ref(lattice_slab);
  const Bunch6d lat = lattice.track(proton());
  ASSERT_EQ(lat.size(), 1u);
  const double loss_lattice = Pc - lat.get_particles()[0].Pc;  // [MeV/c]
  ASSERT_GT(loss_lattice, 50.0);
  auto rate = [&](double P) { return StoppingPower::bethe(beryllium, proton_mass, 1.0, P) * std::hypot(proton_mass, P) / P; };
  const double change = std::fabs(rate(Pc - loss_lattice) / rate(Pc) - 1.0);
  const double transit = 1e3 * L * std::hypot(proton_mass, Pc) / Pc;  // [mm/c]
  for (double kick : {2.0, 1.0, 0.5, 0.25, 0.125}) {
    SCOPED_TRACE(testing::Message() << "kick interval " << kick << " transit times");
    Volume v;
    v.add_ref(slab(), 0.0, 0.0, 0.0);
    v.odeint_algorithm = "analytic";
    v.cfx_dt_mm = kick * transit;
    const Bunch6d out = v.track(proton());
    ASSERT_EQ(out.size(), 1u);
    const double loss_volume = Pc - out.get_particles()[0].Pc;
    const double stretch = std::min(1.0, kick) * change;
    EXPECT_NEAR(loss_volume / loss_lattice, 1.0, 0.5 * stretch * stretch + 1e-4);
  }
}

// An Absorber's effects, appended by its constructor before any owner existed, learn their slab
// when a volume tracks it (the scattering reads the slab's length as its medium), as on a lattice.
TEST(VolumeKicks, EffectsBuiltWithTheirElementAreLinkedToIt)
{
  auto absorber = std::make_shared<Absorber>(0.001, "water");
  ASSERT_FALSE(absorber->get_collective_effects().empty());
  for (const auto &effect : absorber->get_collective_effects())
    ASSERT_TRUE(effect->owner.expired());
  Volume v;
  v.add_ref(absorber, 0.0, 0.0, 0.0);
  Particle p(0.0, 0.0, 0.0, 0.0, 0.0, 1000.0);
  p.mass = 938.272, p.Q = 1.0, p.N = 1.0;
  Bunch6d b;
  b.append(std::vector<Particle>{p});
  v.track(b);
  for (const auto &effect : absorber->get_collective_effects())
    EXPECT_EQ(effect->owner.lock(), absorber);
}

// The records at the exit plane, with their share of space charge, of the volume's own effect and
// of an element's effect, are the same bits for one and four worker threads.
TEST(VolumeKicks, RecordsAreTheSameForAnyThreadCount)
{
  const Polynomial f{0.2, -0.002, 0.0};
  auto run = [&](size_t threads) {
    struct Threads {
      size_t saved = Quolvar::number_of_threads;
      explicit Threads(size_t n) { Quolvar::number_of_threads = n; }
      ~Threads() { Quolvar::number_of_threads = saved; }
    } scope(threads);
    auto engine = std::make_shared<TimeEngine>(f);
    EngineSwap swap(engine);
    auto v = std::make_shared<Volume>();
    auto drift = std::make_shared<Drift>(0.1);
    drift->add_collective_effect(std::make_shared<TimeForce>(f));
    v->add_ref(drift, 0.0, 0.0, 0.0);
    v->add_collective_effect(std::make_shared<TimeForce>(f));
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.sc_dt_mm = 5.0;
    o.cfx_dt_mm = 7.0;
    Bunch6dT start(0);
    for (int i = 0; i < 200; ++i) {
      Bunch6dT one = one_electron(0.0, 0.0);
      one.get_particles()[0].Pz = 0.3 + 0.05 * i;
      start.append(one);
    }
    v->track(start, o);
    return v->get_bunch_at_s1();
  };
  const Bunch6d one = run(1), four = run(4);
  ASSERT_EQ(one.size(), 200u);
  ASSERT_EQ(four.size(), 200u);
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one.get_particles()[i].xp, four.get_particles()[i].xp);
    EXPECT_EQ(one.get_particles()[i].Pc, four.get_particles()[i].Pc);
    EXPECT_EQ(one.get_particles()[i].t, four.get_particles()[i].t);
  }
}

// Space charge of a real engine against a closed form: two protons of charge 1e9 e each, at rest
// 1 mm apart, repel each other (pair sums). Their separation r and the momentum p of each
// follow from energy conservation (non-relativistic; beta stays below 1.1e-3, so the
// relativistic terms are below 1e-6): p = sqrt(m K (1/d - 1/r)) and the time to reach r is
// t = (1/2) sqrt(m d^3 / K) [sqrt(s (s - 1)) + ln(sqrt(s) + sqrt(s - 1))], s = r / d, with
// K = N e^2 / (4 pi eps0). Tracked for 1990 mm/c (not a whole number of kick intervals), the
// kick-drift splitting converges as h^2: the error falls by 4 per halving (3.5 to 4.5 allowed),
// and is below 1e-4 of p at h = 25 mm/c.
TEST(VolumeKicks, TwoProtonsRepelAsTheClosedFormWithSecondOrderInTheKickInterval)
{
  constexpr double proton_mass = 938.272088;  // [MeV/c^2]
  constexpr double e2_4pi_eps0 = 1.4399645478469019e-15;  // [MeV m]
  constexpr double N = 1e9, d = 1.0, T = 1990.0;  // [-], [mm], [mm/c]
  const double K = N * e2_4pi_eps0 * 1e3;  // [MeV mm]
  auto time_to = [&](double r) {
    const double s = r / d;
    return 0.5 * std::sqrt(proton_mass * d * d * d / K) * (std::sqrt(s * (s - 1.0)) + std::log(std::sqrt(s) + std::sqrt(s - 1.0)));
  };
  double lo = d, hi = 1e3 * d;  // [mm] bisection of t(r) = T
  for (int k = 0; k < 200; ++k)
    (time_to(0.5 * (lo + hi)) < T ? lo : hi) = 0.5 * (lo + hi);
  const double r_exact = 0.5 * (lo + hi);
  const double p_exact = std::sqrt(proton_mass * K * (1.0 / d - 1.0 / r_exact));  // [MeV/c]
  ASSERT_GT(r_exact, 3.0 * d);  // the pair moved well apart: the force changed a lot

  auto engine = std::make_shared<SpaceCharge_P2P>();
  EngineSwap swap(engine);
  double previous = NAN;
  for (double h : {200.0, 100.0, 50.0, 25.0}) {
    SCOPED_TRACE(testing::Message() << "kick interval " << h << " mm/c");
    Volume v;
    v.add_ref(std::make_shared<Drift>(10.0), 0.0, 0.0, 0.0);
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.sc_dt_mm = h;
    o.t_max_mm = T;
    Bunch6dT pair(0);
    for (double x : {-0.5 * d, 0.5 * d}) {
      ParticleT p;
      p.mass = proton_mass, p.Q = 1.0, p.N = N;
      p.X = x, p.Z = 5000.0;
      pair.append(std::vector<ParticleT>{p});
    }
    const Bunch6dT out = v.track(pair, o);
    ASSERT_EQ(out.size(), 2u);
    const ParticleT &left = out.get_particles()[0], &right = out.get_particles()[1];
    EXPECT_NEAR(right.Px, -left.Px, 1e-12 * p_exact);  // momentum is conserved
    const double error = right.Px / p_exact - 1.0;
    EXPECT_NEAR((right.X - left.X) / r_exact, 1.0, 1e-3);
    if (h == 25.0)
      EXPECT_LT(std::fabs(error), 1e-4);
    if (!std::isnan(previous)) {
      EXPECT_GT(previous / error, 3.5);
      EXPECT_LT(previous / error, 4.5);
    }
    previous = error;
  }
}

// Start times spread over 300 mm/c make an emission phase of 3000 mm/c with a step of 30 mm/c
// (emission_nsteps 10); kick intervals asked finer than that keep their accuracy during it (as an
// s-based bunch, whose particles start when they arrive, spends its whole passage there), and a
// time limit within it still ends the run. For a force linear in time the kicks are exact but
// for each particle's first kick, off by at most |F'| h^2 / 2: the error falls with the interval
// h asked for, below the emission step.
TEST(VolumeKicks, FinerIntervalsThanTheEmissionStepKeepTheirAccuracy)
{
  const Polynomial f{0.2, -0.004, 0.0};
  const double T = 637.0;                         // [mm/c]
  const double starts[] = {0.0, 100.0, 300.0};    // [mm/c]
  for (Source source : {Source::space_charge, Source::volume_effect})
    for (double h : {20.0, 10.0, 5.0, 2.5}) {
      SCOPED_TRACE(testing::Message() << name_of(source) << ", interval " << h << " mm/c");
      auto engine = std::make_shared<TimeEngine>(f);
      EngineSwap swap(engine);
      auto v = kick_volume(source, f, std::make_shared<Drift>(10.0));
      TrackingOptions o = kick_options(source, h);
      o.t_max_mm = T;
      Bunch6dT cathode(0);
      for (double t0 : starts) {
        Bunch6dT one = one_electron(0.0, 0.0);
        one.get_particles()[0].t0 = t0;
        cathode.append(one);
      }
      const Bunch6dT out = v->track(cathode, o);
      ASSERT_DOUBLE_EQ(out.t, T);
      ASSERT_EQ(out.size(), std::size(starts));
      for (const ParticleT &p : out.get_particles())
        EXPECT_NEAR(p.Px, f.impulse(p.t0, T), MeV_per_MeV_per_m_mm * std::fabs(f.b) * h * h / 2.0)
          << "started at " << p.t0;
    }
}

// A screen in the middle of an element that carries an effect: the record at the screen takes the
// force for the time up to its own crossing, whatever the kick interval, also of the element's
// effect, whose next kick covers time after the crossing as well (the record takes the part
// before it). Electrons of 0.3 to 10 MeV/c cross the screen at 100 mm of a 200 mm drift. Exact
// for a constant force (rounding; the time inside is split along straight chords, exact here).
TEST(VolumeKicks, ScreenRecordsInsideAnElementCarryTheImpulseUpToTheirOwnTime)
{
  const Polynomial f{0.2, 0.0, 0.0};
  for (Source source : {Source::space_charge, Source::volume_effect, Source::element_effect})
    for (double interval : {4.0, 7.0, 16.0, 40.0}) {
      SCOPED_TRACE(testing::Message() << name_of(source) << ", interval " << interval);
      auto engine = std::make_shared<TimeEngine>(f);
      EngineSwap swap(engine);
      auto v = kick_volume(source, f, std::make_shared<Drift>(0.2));
      auto screen = std::make_shared<Screen>();
      v->add_ref(screen, 0.0, 0.0, 0.1);
      TrackingOptions o = kick_options(source, interval);
      Bunch6dT start(0);
      for (double Pz : {0.3, 0.7, 1.0, 2.0, 10.0}) {
        Bunch6dT one = one_electron(0.0, 0.0);
        one.get_particles()[0].Pz = Pz;
        start.append(one);
      }
      v->track(start, o);
      const Bunch6d records = screen->get_bunch();
      ASSERT_EQ(records.size(), 5u);
      for (const Particle &p : records.get_particles()) {
        const double Px = p.Pc * p.xp / Quolvar::scaled_norm(p.xp, p.yp, 1e3);  // [MeV/c]
        EXPECT_NEAR(Px, f.impulse(0.0, p.t), 1e-13) << "crossing at t = " << p.t;
      }
    }
}

// Backward from 5000 mm/c, particles whose start times spread over 300 mm/c end the main phase at
// the end of their emission window (3000 mm/c) before the absorption phase; a time limit above
// that still ends the run, and the impulse is the integral down to it (exact for a constant force
// on particles that exist throughout).
TEST(VolumeKicks, BackwardRunsStopAtATimeLimitAboveTheEmissionWindow)
{
  const Polynomial f{0.2, 0.0, 0.0};
  const double t_start = 5000.0, t_min = 4000.0;  // [mm/c]
  for (Source source : {Source::space_charge, Source::volume_effect}) {
    SCOPED_TRACE(name_of(source));
    auto engine = std::make_shared<TimeEngine>(f);
    EngineSwap swap(engine);
    auto v = kick_volume(source, f, std::make_shared<Drift>(10.0));
    TrackingOptions o = kick_options(source, 7.0);
    o.t_min_mm = t_min;
    Bunch6dT bunch(0);
    for (double t0 : {0.0, 300.0}) {
      Bunch6dT one = one_electron(t_start, 5000.0);
      one.get_particles()[0].t0 = t0;
      bunch.append(one);
    }
    bunch.t = t_start;
    const Bunch6dT out = v->btrack(bunch, o);
    ASSERT_DOUBLE_EQ(out.t, t_min);
    for (const ParticleT &p : out.get_particles())
      EXPECT_NEAR(p.Px, f.impulse(t_start, t_min), 1e-13);
  }
}

// A screen shortens the chunks of steps near it (so that a crossing is refined from close by), but
// moves no kick: with steps of 1 mm/c and kick intervals of several steps, the particles of a run
// with a screen (crossed inside the element, half way) end as those of the same run without it, bit
// for bit, under space charge (three protons repelling) and in matter (an absorber with every
// effect, its random draws from a fixed seed). Before, the kicks of a run with a screen came at the
// ends of its four-step chunks that passed an interval (every 12 steps for an interval of 10).
namespace {
  enum class ScreenKicks { space_charge, matter };
  struct ScreenCase {
    ScreenKicks kicks;
    double interval;  // [mm/c]
  };
  class ScreenAside : public testing::TestWithParam<ScreenCase> {};

  Bunch6dT screened_run(const ScreenCase &c, bool with_screen)
  {
    constexpr double proton_mass = 938.272088;  // [MeV/c^2]
    Volume v;
    std::shared_ptr<Element> e;
    if (c.kicks == ScreenKicks::matter)
      e = std::make_shared<Absorber>(0.02, "water");  // [m]
    else
      e = std::make_shared<Drift>(0.2);
    v.add_ref(e, 0.0, 0.0, 0.01);
    if (with_screen)
      v.add_ref(std::make_shared<Screen>(), 0.0, 0.0, 0.01 + 0.5 * e->get_length());
    v.set_s1(0.03 + e->get_length());
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.dt_mm = 1.0;
    (c.kicks == ScreenKicks::matter ? o.cfx_dt_mm : o.sc_dt_mm) = c.interval;
    o.t_max_mm = 120.0;
    Bunch6dT b(0);
    for (int k = 0; k < 3; ++k) {
      ParticleT p;
      p.mass = proton_mass, p.Q = 1.0, p.N = 1e8;
      p.X = 0.3 * (k - 1), p.Y = 0.1 * k, p.Z = 5.0 + k;
      p.Pz = 450.0;  // [MeV/c] beta about 0.43
      p.set_id(k + 1);
      b.append(std::vector<ParticleT>{p});
    }
    Quolvar::rng_set_seed(17);
    return v.track(b, o);
  }
}

TEST_P(ScreenAside, KicksFallWhereTheyFallWithoutTheScreen)
{
  const ScreenCase c = GetParam();
  auto engine = std::make_shared<SpaceCharge_P2P>();
  EngineSwap swap(engine);
  const Bunch6dT plain = screened_run(c, false), screened = screened_run(c, true);
  ASSERT_EQ(plain.size(), screened.size());
  ASSERT_GT(plain.size(), 0u);
  EXPECT_EQ(plain.t, screened.t);
  bool moved = false;  // the kicks acted
  for (size_t i = 0; i < plain.size(); ++i) {
    const ParticleT &a = plain.get_particles()[i], &b = screened.get_particles()[i];
    moved = moved || a.Px != 0.0;
    EXPECT_EQ(a.X, b.X) << i;
    EXPECT_EQ(a.Y, b.Y) << i;
    EXPECT_EQ(a.Z, b.Z) << i;
    EXPECT_EQ(a.Px, b.Px) << i;
    EXPECT_EQ(a.Py, b.Py) << i;
    EXPECT_EQ(a.Pz, b.Pz) << i;
  }
  EXPECT_TRUE(moved);
}

INSTANTIATE_TEST_SUITE_P(Intervals, ScreenAside,
                         testing::Values(ScreenCase{ScreenKicks::space_charge, 6.0},
                                         ScreenCase{ScreenKicks::space_charge, 10.0},
                                         ScreenCase{ScreenKicks::space_charge, 25.0}, ScreenCase{ScreenKicks::matter, 6.0},
                                         ScreenCase{ScreenKicks::matter, 10.0}, ScreenCase{ScreenKicks::matter, 25.0}),
                         [](const testing::TestParamInfo<ScreenCase> &info) {
                           const bool matter = info.param.kicks == ScreenKicks::matter;
                           return std::string(matter ? "matter" : "space_charge") + "_" +
                                  std::to_string(int(info.param.interval)) + "mm";
                         });
