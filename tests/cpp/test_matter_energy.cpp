// Matter and energy: positrons' collision loss in the tabulated media, and where a particle
// stopped in matter is recorded as lost.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "Absorber.hh"
#include "Bunch6d.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Quolvar.hh"
#include "StoppingPower.hh"
#include "bethe_reference.hh"
#include "matter_beams.hh"

namespace {
  constexpr double proton_mass = 938.27208816;  // [MeV/c^2]
}

// ---- positrons --------------------------------------------------------------------------------------

// In water and air, whose tables are the electrons', positrons lose what Bhabha's collision
// loss gives against Moller's (ICRU 37, Sternheimer's published density effect; 1.10 at 10 keV to
// 0.97 at 10 MeV in water): the e+/e- ratio of the library within 1 % of that of the collision
// losses from 10 keV to 10 MeV (the radiative loss, alike for both and under 9 % of the total up
// to 10 MeV, pulls the ratio of the totals toward 1 by under 0.3 %); in tungsten, taken from the
// formulas, the same up to 1 MeV (above, bremsstrahlung soon dominates). The positrons' loss runs
// on without a step across both ends of the tables.
TEST(StoppingPower, PositronsLoseBhabhasCollisionLossInEveryMedium)
{
  namespace ref = bethe_reference;
  const double me = Quolvar::electronmass;
  struct Case { const ref::Medium *medium; double T_top; };  // [MeV]
  for (const Case c : {Case{&ref::water, 10.0}, Case{&ref::air, 10.0}, Case{&ref::tungsten, 1.0}}) {
    const ref::Medium *m = c.medium;
    const StoppingPower sp(m->name);
    auto S = [&](double Q, double T) { return sp.dE_dx(me, Q, momentum_of(me, T), 0); };  // [MeV/m]
    for (double T = 0.01; T <= c.T_top * (1 + 1e-9); T *= std::sqrt(10.0)) {  // [MeV]
      const double expected = ref::electron_collision(*m, 1.0, T) / ref::electron_collision(*m, -1.0, T);
      EXPECT_NEAR(S(1.0, T) / S(-1.0, T) / expected, 1.0, 0.01) << m->name << " " << T << " MeV";
    }
    for (double T_end : {0.01, 1000.0})
      EXPECT_NEAR(S(1.0, T_end * (1 + 1e-9)) / S(1.0, T_end * (1 - 1e-9)), 1.0, 1e-6) << m->name << " " << T_end;
  }
}

// ---- the lost table --------------------------------------------------------------------------------

namespace {
  struct StopCase {
    int slices;  // the 1 cm absorber cut into this many equal slabs
    int kicks;   // per slab
  };
  class LostWhereStopped : public testing::TestWithParam<StopCase> {};
}

// 30 MeV protons after a 1 m drift stop in a 1 cm water absorber (stopping power alone): the lost
// table holds each of them within half a kick interval (slab / kicks) of the depth its range
// ends at, 1 m plus the range, whether the absorber is one slab or ten, before a second drift.
TEST_P(LostWhereStopped, WithinHalfAKickIntervalOfTheEndOfTheRange)
{
  const StopCase c = GetParam();
  constexpr double T = 30.0, drift = 1.0, thickness = 0.01;  // [MeV], [m], [m]
  StoppingPower sp("water");
  const double R = sp.range(proton_mass, 1.0, T);  // [m]
  ASSERT_LT(R, thickness);
  Lattice line;
  line.append_ref(std::make_shared<Drift>(drift));
  const double slab = thickness / c.slices;
  for (int k = 0; k < c.slices; ++k) {
    auto a = std::make_shared<Absorber>(slab, "water");
    a->disable_energy_straggling();
    a->disable_multiple_coulomb_scattering();
    a->set_cfx_nsteps(c.kicks);
    line.append_ref(a);
  }
  line.append_ref(std::make_shared<Drift>(drift));
  line.track(lattice_beam(proton_mass, 1.0, T, 5));
  const MatrixNd lost = line.get_lost_particles();
  ASSERT_EQ(lost.rows(), 5);
  for (Eigen::Index i = 0; i < lost.rows(); ++i)
    EXPECT_NEAR(lost(i, 6), drift + R, 0.5 * slab / c.kicks * (1 + 1e-9)) << c.slices << " x " << c.kicks;
}

INSTANTIATE_TEST_SUITE_P(Slabs, LostWhereStopped,
                         testing::Values(StopCase{1, 1}, StopCase{1, 10}, StopCase{1, 37}, StopCase{10, 1},
                                         StopCase{10, 10}));
