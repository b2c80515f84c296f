// Thick targets whose answer must not depend on the kick count: electrons through radiation
// lengths of tungsten, where the additive collision loss and the multiplicative radiation follow
// each other along the path.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "Absorber.hh"
#include "Bunch6d.hh"
#include "Lattice.hh"
#include "Material.hh"
#include "Quolvar.hh"
#include "matter_beams.hh"
#include "rng.hh"
#include "test_support.hh"

namespace {
  const double me = Quolvar::electronmass;

  // The stopped share and the moments of the kinetic energy of the particles through.
  struct Outcome {
    size_t n = 0, through = 0;
    double mean = 0.0, m2 = 0.0, m4 = 0.0;  // [MeV], [MeV^2], [MeV^4] (central)
    double stopped() const { return 1.0 - double(through) / double(n); }
    // standard errors of the stopped share, the mean and the variance
    double stopped_error() const { return std::sqrt(stopped() * (1.0 - stopped()) / double(n)); }
    double mean_error() const { return std::sqrt(m2 / double(through)); }
    double variance_error() const { return std::sqrt((m4 - m2 * m2) / double(through)); }
  };
  Outcome outcome(const Bunch6d &out, size_t n, double mass)
  {
    Outcome o;
    o.n = n;
    std::vector<double> T;
    for (const Particle &p : out.get_particles())
      if (p.is_valid())
        T.push_back(std::hypot(mass, p.Pc) - mass);
    o.through = T.size();
    for (double t : T)
      o.mean += t / double(T.size());
    for (double t : T) {
      const double d2 = (t - o.mean) * (t - o.mean);
      o.m2 += d2 / double(T.size());
      o.m4 += d2 * d2 / double(T.size());
    }
    return o;
  }
}

// 1 GeV electrons through 3 X0 of tungsten, stopping power and straggling (collision and
// bremsstrahlung) on, scattering off (its turns past a right angle would add losses of their
// own): the stopped share (about 23 %), the mean and the variance of the survivors' kinetic
// energy agree at 1, 10 and 100 kicks within four standard errors of each difference (2e4
// electrons each). The share was 28 / 25 / 23 % when each step radiated from its start energy
// and stopped every electron beyond its mean range.
TEST(ThickTarget, ElectronsStopAndRadiateAlikeAtAnyKickCount)
{
  const size_t n = 20000;
  const double T = 1000.0, L = 3.0 * Material("tungsten").X0 / 100.0;  // [MeV], [m]
  std::vector<Outcome> outcomes;
  for (int kicks : {1, 10, 100}) {
    auto a = std::make_shared<Absorber>(L, "tungsten");
    a->disable_multiple_coulomb_scattering();
    a->set_cfx_nsteps(kicks);
    Lattice lattice;
    lattice.append_ref(a);
    Quolvar::rng_set_seed(40 + uint64_t(kicks));
    outcomes.push_back(outcome(lattice.track(lattice_beam(me, -1.0, T, n)), n, me));
  }
  const Outcome &fine = outcomes.back();
  EXPECT_NEAR(fine.stopped(), 0.23, 0.02);  // the thin-step answer, for orientation
  for (size_t k = 0; k + 1 < outcomes.size(); ++k) {
    const Outcome &o = outcomes[k];
    EXPECT_NEAR(o.stopped(), fine.stopped(), 4.0 * std::hypot(o.stopped_error(), fine.stopped_error())) << k;
    EXPECT_NEAR(o.mean, fine.mean, 4.0 * std::hypot(o.mean_error(), fine.mean_error())) << k;
    EXPECT_NEAR(o.m2, fine.m2, 4.0 * std::hypot(o.variance_error(), fine.variance_error())) << k;
  }
}
