// Matter in a volume at any kick interval: the lateral spread behind a thick slab (each kick moves
// the particle across the stretch of path it stands for, drawn with its angle) and the place and
// time where a stopped particle is listed lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Absorber.hh"
#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "Quolvar.hh"
#include "RangeTable.hh"
#include "StoppingPower.hh"
#include "Volume.hh"
#include "matter_beams.hh"

namespace {
  constexpr double proton_mass = 938.27208816;  // [MeV/c^2]
  constexpr double mm_per_m = 1e3;
  constexpr double slab_from = 10.0;  // [mm] the slab's entrance face; the beam starts at z = 5 mm

  // Half the central 68.3 % interval: the core width, insensitive to a single-scattering tail.
  double core_of(std::vector<double> v)
  {
    std::sort(v.begin(), v.end());
    return 0.5 * (v[size_t(0.8415 * double(v.size()))] - v[size_t(0.1585 * double(v.size()))]);
  }

  // ---- the lateral spread behind a thick slab ---------------------------------------------------

  constexpr double T_spread = 200.0;  // [MeV]
  constexpr double slab = 0.1;        // [m] of water
  constexpr double drift = 0.03;      // [m] from the slab's far face to the exit plane

  struct Cores {
    double x, angle;  // [mm], [mrad] in the exit plane
  };

  // 200 MeV protons through 10 cm of water (a default absorber: every effect), x and x' at the
  // exit plane 30 mm past the slab, the slab crossed in `kicks` collective-effect intervals.
  Cores cores_at(int kicks)
  {
    static std::map<int, Cores> done;  // the 50-kick run serves every case
    if (done.count(kicks))
      return done[kicks];
    constexpr size_t n = 20000;
    Volume v;
    v.add_ref(std::make_shared<Absorber>(slab, "water"), 0.0, 0.0, slab_from / mm_per_m);
    v.set_s1(slab_from / mm_per_m + slab + drift);
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    const double beta = momentum_of(proton_mass, T_spread) / (T_spread + proton_mass);
    o.cfx_dt_mm = mm_per_m * slab / beta / kicks;
    o.t_max_mm = 3.0 * mm_per_m * (slab + drift + 0.01) / beta;
    Quolvar::rng_set_seed(70 + uint64_t(kicks));
    v.track(volume_beam(proton_mass, 1.0, T_spread, n), o);
    std::vector<double> x, xp;
    const Bunch6d out = v.get_bunch_at_s1();  // a copy: kept while its particles are read
    for (const Particle &p : out.get_particles())
      x.push_back(p.x), xp.push_back(p.xp);
    EXPECT_GT(x.size(), n - 10);
    return done[kicks] = Cores{core_of(x), core_of(xp)};
  }

  // Fermi and Eyges' spread at a distance `drift` past the slab per unit exit angle [m]:
  // sqrt(int (L + D - s)^2 w ds / int w ds), the scattering power w ~ 1 / (p beta)^2 at depth s
  // along the mean slowing (the range table's).
  double fermi_eyges_per_angle()
  {
    StoppingPower sp("water");
    sp.range(proton_mass, 1.0, T_spread);  // builds the species' table
    const RangeTable *table = sp.find_range_table(proton_mass, 1.0);
    const int pieces = 400;
    double moment0 = 0.0, moment2 = 0.0;
    for (int k = 0; k < pieces; ++k) {
      const double s = (k + 0.5) * slab / pieces;
      const double Ts = table->after(T_spread, s);
      const double pb = Ts * (Ts + 2.0 * proton_mass) / (Ts + proton_mass);
      const double arm = slab + drift - s;
      moment0 += 1.0 / (pb * pb), moment2 += arm * arm / (pb * pb);
    }
    return std::sqrt(moment2 / moment0);
  }

  class LateralSpread : public testing::TestWithParam<int> {};
}

// The core width of x 30 mm past the slab at 1, 2, 3, 10 and 50 kicks per crossing agrees within 3 %
// with that at 50 kicks and with Fermi and Eyges' width for the exit angle of the same run (2e4
// protons: a core is known to about 0.6 %; before the displacement was drawn with the angle, one
// kick gave 0.27 mm for 1.79 at 50; 1.79 / 1.80 / 1.80 / 1.80 / 1.80 mm now, Fermi-Eyges 1.80 to 1.82). The angles themselves do not depend on the kick count.
TEST_P(LateralSpread, DoesNotDependOnTheKickInterval)
{
  const int kicks = GetParam();
  const Cores c = cores_at(kicks), many = cores_at(50);
  EXPECT_NEAR(c.x / many.x, 1.0, 0.03) << c.x << " mm against " << many.x;
  EXPECT_NEAR(c.angle / many.angle, 1.0, 0.03) << c.angle << " mrad against " << many.angle;
  const double fermi_eyges = c.angle * fermi_eyges_per_angle();  // [mrad m] = [mm]
  EXPECT_NEAR(c.x / fermi_eyges, 1.0, 0.03) << c.x << " mm against " << fermi_eyges;
}

INSTANTIATE_TEST_SUITE_P(KicksPerCrossing, LateralSpread, testing::Values(1, 2, 3, 10, 50),
                         [](const testing::TestParamInfo<int> &info) { return std::to_string(info.param) + "kicks"; });

// ---- where a stopped particle is listed -----------------------------------------------------------

namespace {
  constexpr double T_stop = 100.0;  // [MeV]
  class StopPlace : public testing::TestWithParam<double> {};
}

// 100 MeV protons into 1.05 ranges of water (stopping power alone): each is listed lost at the end
// of its range, z = 10 mm + R (to 1e-3 mm: the range table's own end, where the kick that stopped
// it takes it back along its path; they were listed where that kick found them, up to a kick's
// path beyond), at a time before the one of the continuous slowing by less than one and a half
// kick intervals (between kicks a particle flies at the speed the kick before left it, ahead of
// the slowing: about half an interval per e-fold of the speed).
TEST_P(StopPlace, LostWhereTheRangeEnds)
{
  constexpr size_t n = 20;
  const double cfx_dt = GetParam();  // [mm/c]
  StoppingPower sp("water");
  const double R = sp.range(proton_mass, 1.0, T_stop);  // [m]
  auto a = std::make_shared<Absorber>(1.05 * R, "water");
  a->disable_multiple_coulomb_scattering();
  a->disable_energy_straggling();
  Volume v;
  v.add_ref(a, 0.0, 0.0, slab_from / mm_per_m);
  v.set_s1(slab_from / mm_per_m + 1.05 * R + 0.05);
  TrackingOptions o;
  o.odeint_algorithm = "analytic";
  o.cfx_dt_mm = cfx_dt;
  const double beta0 = momentum_of(proton_mass, T_stop) / (T_stop + proton_mass);
  o.t_max_mm = 3.0 * mm_per_m * (1.05 * R + 0.06) / beta0;
  v.track(volume_beam(proton_mass, 1.0, T_stop, n), o);
  const MatrixNd lost = v.get_lost_particles();
  ASSERT_EQ(size_t(lost.rows()), n);
  // the time to the end of the range: 5 mm at the start's speed, then dt = ds / beta along the slowing
  const RangeTable *table = sp.find_range_table(proton_mass, 1.0);
  const int pieces = 2000;
  double t_end = (slab_from - 5.0) / beta0;  // [mm/c]
  for (int k = 0; k < pieces; ++k) {
    const double s = (k + 0.5) * R / pieces;
    const double Ts = table->after(T_stop, s);
    t_end += mm_per_m * R / pieces * (Ts + proton_mass) / momentum_of(proton_mass, Ts);
  }
  for (Eigen::Index i = 0; i < lost.rows(); ++i) {
    EXPECT_NEAR(lost(i, 4), slab_from + mm_per_m * R, 1e-3) << "z of particle " << i;
    EXPECT_LE(lost(i, 6), t_end) << "time of particle " << i;
    EXPECT_GE(lost(i, 6), t_end - 1.5 * cfx_dt) << "time of particle " << i;
    EXPECT_NEAR(lost(i, 0), 0.0, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(KickIntervals, StopPlace, testing::Values(3.0, 10.0, 30.0, 100.0),
                         [](const testing::TestParamInfo<double> &info) {
                           return "dt" + std::to_string(int(info.param)) + "mm";
                         });

// With straggling and scattering too (a default absorber of 1.02 ranges, 50 mm of vacuum behind it),
// the stopped protons are listed inside the slab, within the range's straggling (about 1.2 % of
// R: 4 % is over three times as much), never in the vacuum where a kick found them (one whose
// fluctuation stopped it in a stretch that ended on the exit face is listed on the face, to the
// rounding of the way back: 1e-9 mm).
TEST(StopPlace, StragglingProtonsAreListedInTheSlab)
{
  constexpr size_t n = 400;
  constexpr double on_the_face = 1e-9;  // [mm]
  StoppingPower sp("water");
  const double R = sp.range(proton_mass, 1.0, T_stop);  // [m]
  for (double cfx_dt : {10.0, 100.0}) {
    Volume v;
    v.add_ref(std::make_shared<Absorber>(1.02 * R, "water"), 0.0, 0.0, slab_from / mm_per_m);
    v.set_s1(slab_from / mm_per_m + 1.02 * R + 0.05);
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.cfx_dt_mm = cfx_dt;
    const double beta0 = momentum_of(proton_mass, T_stop) / (T_stop + proton_mass);
    o.t_max_mm = 3.0 * mm_per_m * (1.02 * R + 0.06) / beta0;
    Quolvar::rng_set_seed(80);
    v.track(volume_beam(proton_mass, 1.0, T_stop, n), o);
    const MatrixNd lost = v.get_lost_particles();
    EXPECT_GT(size_t(lost.rows()), n * 9 / 10) << cfx_dt;
    for (Eigen::Index i = 0; i < lost.rows(); ++i) {
      EXPECT_LE(lost(i, 4), slab_from + mm_per_m * 1.02 * R + on_the_face)
        << "particle " << i << " at " << cfx_dt << " mm/c";
      EXPECT_GE(lost(i, 4), slab_from + mm_per_m * 0.96 * R) << "particle " << i << " at " << cfx_dt << " mm/c";
    }
  }
}

