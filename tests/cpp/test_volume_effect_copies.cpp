// The effects of a volume's elements act on copies of the particles inside each element: effects
// that act on each particle alone (scattering, straggling, stopping power, radiation) see only
// those particles, the others the whole bunch with the inside ones marked. Both kinds of copy
// give the same bits: each particle draws from the engine of its own place in the bunch, so the
// scattering angles, energy losses, spins and emitted photons do not depend on which particles
// share an element. The runs with an effect beside that asks for the whole bunch (and adds
// nothing) are the reference; 50 elements, 3000 particles (three engine blocks and part of a
// fourth) spread over many of them at each kick; 1 and 3 worker threads.
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <valarray>
#include <vector>

#include "test_support.hh"

#include "Absorber.hh"
#include "CollectiveEffect.hh"
#include "ConstantField.hh"
#include "EnergyStraggling.hh"
#include "IncoherentSynchrotronRadiation.hh"
#include "MultipleCoulombScattering.hh"
#include "MultipoleKick.hh"
#include "Quolvar.hh"
#include "Volume.hh"
#include "constants.hh"
#include "rng.hh"

namespace {
  constexpr size_t n_elements = 50;
  constexpr size_t n_particles = 3000;
  constexpr double row_length = 1.0;  // [m] the elements side by side along z

  // An effect that adds nothing and asks for the whole bunch, marked.
  class WholeBunchNothing : public CollectiveEffect {
  public:
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<WholeBunchNothing>(*this); }
    Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double, double, const ParticleSelector &) override
    {
      force = MatrixNd::Zero(Eigen::Index(bunch.size()), 3);
      return Bunch6d();
    }
    Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double, const ParticleSelector &) override
    {
      force = MatrixNd::Zero(Eigen::Index(bunch.size()), 3);
      return Bunch6dT();
    }
    using CollectiveEffect::compute_force;
  };

  struct Threads {
    size_t saved = Quolvar::number_of_threads;
    explicit Threads(size_t n) { Quolvar::number_of_threads = n; }
    ~Threads() { Quolvar::number_of_threads = saved; }
  };

  struct EffectCase {
    const char *name;
    std::function<std::shared_ptr<Element>(double L)> element;  // L [m]
    bool electrons;  // else protons
  };

  std::shared_ptr<Element> scattering(double L)
  {
    auto d = std::make_shared<Drift>(L);
    d->add_collective_effect(std::make_shared<MultipleCoulombScattering>("air"));
    d->add_collective_effect(std::make_shared<EnergyStraggling>("air"));
    return d;
  }
  std::shared_ptr<Element> absorber(double L) { return std::make_shared<Absorber>(L / 5.0, "beryllium"); }
  std::shared_ptr<Element> radiation(double L)
  {
    auto d = std::make_shared<ConstantField>(L);
    d->set_static_Bfield(0.0, 0.3, 0.0);  // [T]
    d->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(true, true));
    d->add_collective_effect(std::make_shared<MultipoleKick>(std::vector<std::complex<double>>{0.0, 0.5}));
    return d;
  }

  // 3000 particles of 1 GeV/c about z = 250 mm, 100 mm long: they meet about 20 of the elements.
  Bunch6dT bunch_of(bool electrons)
  {
    std::mt19937 rng(7);
    std::normal_distribution<double> g(0.0, 1.0);
    Bunch6dT bunch(0);
    std::vector<ParticleT> particles(n_particles);
    for (size_t i = 0; i < n_particles; ++i) {
      ParticleT &p = particles[i];
      p = ParticleT(g(rng), g(rng), g(rng), g(rng), 250.0 + 100.0 * g(rng), 1000.0);
      p.set_id(int(i) + 1);  // id 0 would be the reference particle, which draws nothing
      p.mass = electrons ? Quolvar::electronmass : Quolvar::protonmass;
      p.Q = electrons ? -1.0 : 1.0;
      p.N = 1.0;
    }
    bunch.append(particles);
    if (electrons)
      bunch.set_polarization(Quolvar::electron_anomalous_magnetic_moment, 1.0);
    return bunch;
  }

  std::shared_ptr<Volume> row_of(const EffectCase &c, bool whole)
  {
    auto v = std::make_shared<Volume>();
    const double L = row_length / double(n_elements);
    for (size_t k = 0; k < n_elements; ++k) {
      auto e = c.element(L);
      if (whole)
        e->add_collective_effect(std::make_shared<WholeBunchNothing>());
      v->add_ref(e, 0.0, 0.0, L * double(k));
    }
    v->set_s0(-0.5);
    v->set_s1(1.5);
    return v;
  }

  // The particles' coordinates, momenta and spins are the same bits.
  void expect_same_bits(const Bunch6dT &a, const Bunch6dT &b, const char *what)
  {
    ASSERT_EQ(a.size(), b.size()) << what;
    size_t differ = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const ParticleT &p = a.get_particles()[i], &q = b.get_particles()[i];
      const double u[] = {p.X, p.Y, p.Z, p.Px, p.Py, p.Pz, p.Sx, p.Sy, p.Sz};
      const double w[] = {q.X, q.Y, q.Z, q.Px, q.Py, q.Pz, q.Sx, q.Sy, q.Sz};
      if (std::memcmp(u, w, sizeof u) != 0)
        ++differ;
    }
    EXPECT_EQ(differ, 0u) << what;
  }
}

class EffectCopies : public ::testing::TestWithParam<EffectCase> {};

TEST_P(EffectCopies, TrackingGivesTheBitsOfTheWholeBunchCopies)
{
  const EffectCase &c = GetParam();
  auto track = [&](bool whole, size_t threads, unsigned long seed) {
    Threads scope(threads);
    Quolvar::rng_set_seed(seed);
    const auto v = row_of(c, whole);
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.dt_mm = 10.0;
    o.cfx_dt_mm = 30.0;
    o.t_max_mm = 400.0;
    return v->track(bunch_of(c.electrons), o);
  };
  const Bunch6dT reference = track(true, 1, 2024);
  expect_same_bits(track(false, 1, 2024), reference, "1 thread");
  expect_same_bits(track(false, 3, 2024), reference, "3 threads");
  // the effects do act and draw: another seed gives other bits
  const Bunch6dT other = track(false, 1, 2025);
  ASSERT_GE(other.size(), n_particles);  // the particles first, then any photons
  ASSERT_GE(reference.size(), n_particles);
  size_t moved = 0;
  for (size_t i = 0; i < n_particles; ++i)
    moved += other.get_particles()[i].Px != reference.get_particles()[i].Px;
  EXPECT_GT(moved, n_particles / 2);
}

// The same for one gathering of forces at an instant (no times inside): forces and created
// particles.
TEST_P(EffectCopies, ForcesAtAnInstantAreTheBitsOfTheWholeBunchCopies)
{
  const EffectCase &c = GetParam();
  auto gather = [&](bool whole, size_t threads) {
    Threads scope(threads);
    Quolvar::rng_set_seed(2024);
    const auto v = row_of(c, whole);
    std::valarray<MatrixNd> forces;
    const BeamT beam(bunch_of(c.electrons));
    auto [has_force, created] = v->accumulate_forces_from_collective_effects(forces, beam, 20.0, ParticleSelector());
    EXPECT_TRUE(has_force.at(0));
    return std::make_pair(forces[0], created.at(0));
  };
  const auto reference = gather(true, 1);
  ASSERT_GT(reference.first.cwiseAbs().sum(), 0.0);
  for (size_t threads : {1, 3}) {
    const auto [F, created] = gather(false, threads);
    ASSERT_EQ(F.rows(), reference.first.rows());
    EXPECT_EQ(std::memcmp(F.data(), reference.first.data(), sizeof(double) * size_t(F.size())), 0)
        << threads << " threads";
    expect_same_bits(created, reference.second, "created");
  }
}

INSTANTIATE_TEST_SUITE_P(
  Effects, EffectCopies,
  ::testing::Values(EffectCase{"ScatteringAndStraggling", scattering, false},
                    EffectCase{"Absorber", absorber, false},  // stopping power, scattering, straggling
                    EffectCase{"RadiationWithPhotonsAndMultipole", radiation, true}),
  [](const ::testing::TestParamInfo<EffectCase> &info) { return std::string(info.param.name); });
