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
#include "test_support.hh"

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
  QUOLVAR_LARGE_SAMPLE();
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
  struct StopCase {
    double T;       // [MeV] protons
    double cfx_dt;  // [mm/c] kick interval
  };
  class StopPlace : public testing::TestWithParam<StopCase> {};

  // The flight time [mm/c] of the continuous slowing from T0 down to T1 [MeV], integrated in the
  // test from the library's own loss: Simpson's rule in ln T of T / (S beta).
  double slowing_time(const StoppingPower &sp, double T0, double T1)
  {
    const int n = 4000;
    const double u0 = std::log(T1), h = (std::log(T0) - u0) / n;
    double sum = 0.0;
    for (int k = 0; k <= n; ++k) {
      const double T = std::exp(u0 + k * h), P = momentum_of(proton_mass, T);
      const double S = -sp.dE_dx(proton_mass, 1.0, P, 0);  // [MeV/m]
      sum += (k == 0 || k == n ? 1.0 : k % 2 ? 4.0 : 2.0) * T / (S * (P / (T + proton_mass)));
    }
    return mm_per_m * sum * h / 3.0;
  }

  // Protons of kinetic energy T from z = 5 mm into a water slab of `ranges` of their range from
  // z = slab_from (stopping power alone), kicked every cfx_dt, tracked until t_max [mm/c].
  Volume slowed_in_a_slab(double T, double ranges, double cfx_dt, double t_max, size_t n, Bunch6dT &out)
  {
    StoppingPower sp("water");
    const double R = sp.range(proton_mass, 1.0, T);  // [m]
    auto a = std::make_shared<Absorber>(ranges * R, "water");
    a->disable_multiple_coulomb_scattering();
    a->disable_energy_straggling();
    Volume v;
    v.add_ref(a, 0.0, 0.0, slab_from / mm_per_m);
    v.set_s1(slab_from / mm_per_m + ranges * R + 0.05);
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.cfx_dt_mm = cfx_dt;
    o.t_max_mm = t_max;
    out = v.track(volume_beam(proton_mass, 1.0, T, n), o);
    return v;
  }
}

// Protons into 1.05 ranges of water (stopping power alone) stop where the continuous slowing
// stops them, whatever the kick interval (from a hundredth of the flight over the range to more
// than the whole of it): each is listed lost at the end of its range, z = 10 mm + R (to 1e-6 R: the
// range table's inversion, kick after kick), at the time the continuous slowing takes it to the
// range table's first node (below which the velocity-proportional loss reaches rest only
// asymptotically), to 1e-6 of that time (the tables' interpolation against Simpson's rule here).
// Between kicks a particle flies at the speed the kick before left it; each kick takes it back to
// where the slowing brings it in that time (before, the stops came early by about half a kick
// interval per e-fold of the speed: 1.3 mm/c at 30 mm/c for 100 MeV).
TEST_P(StopPlace, LostWhereAndWhenTheContinuousSlowingStops)
{
  constexpr size_t n = 20;
  const StopCase c = GetParam();
  StoppingPower sp("water");
  const double R = sp.range(proton_mass, 1.0, c.T);  // [m]
  const double beta0 = momentum_of(proton_mass, c.T) / (c.T + proton_mass);
  Bunch6dT out;
  const Volume v = slowed_in_a_slab(c.T, 1.05, c.cfx_dt, 3.0 * mm_per_m * (1.05 * R + 0.06) / beta0, n, out);
  const MatrixNd lost = v.get_lost_particles();
  ASSERT_EQ(size_t(lost.rows()), n);
  const double T_first = sp.find_range_table(proton_mass, 1.0)->first();
  const double t_end = (slab_from - 5.0) / beta0 + slowing_time(sp, c.T, T_first);  // [mm/c]
  for (Eigen::Index i = 0; i < lost.rows(); ++i) {
    EXPECT_NEAR(lost(i, 4), slab_from + mm_per_m * R, 1e-6 * mm_per_m * R) << "z of particle " << i;
    EXPECT_NEAR(lost(i, 6), t_end, 1e-6 * t_end) << "time of particle " << i;
    EXPECT_NEAR(lost(i, 0), 0.0, 1e-9);
  }
}

// Through half a range the protons come out with the energy whose range is the rest and where the
// continuous slowing puts them: the place at the end of the run agrees with the exit at the time of
// the slowing and the drift behind it. The kick of the stretch in which a proton leaves keeps to
// the path (its time inside ends at the face, not at the kick): it drifts over that stretch at the
// speed of the kick before, ahead of the slowing by up to dt^2 |dbeta/dt| / 2, dbeta/dt = m^2 S / E^3
// at the exit. Checked (with twice that) where the kicks resolve the crossing, at least three.
// (Before, every kick's drift added its lead: the particles came out early by about half an
// interval per e-fold of speed, 0.3 mm at 10 mm/c for 100 MeV where this allows 0.09.)
class Transit : public testing::TestWithParam<StopCase> {};
TEST_P(Transit, ThroughHalfARangeOnTime)
{
  constexpr size_t n = 4;
  const StopCase c = GetParam();
  StoppingPower sp("water");
  const double L = 0.5 * sp.range(proton_mass, 1.0, c.T);  // [m]
  const double beta0 = momentum_of(proton_mass, c.T) / (c.T + proton_mass);
  ASSERT_LT(c.cfx_dt, mm_per_m * L / beta0 / 3.0) << "three kicks over the slab at least";
  const double t_max = 2.0 * mm_per_m * (L + 0.04) / beta0;  // [mm/c]
  Bunch6dT out;
  slowed_in_a_slab(c.T, 0.5, c.cfx_dt, t_max, n, out);
  ASSERT_EQ(out.size(), n);
  double lo = 0.0, hi = c.T;  // [MeV] the energy whose range is the rest, by bisection
  for (int k = 0; k < 60; ++k)
    (sp.range(proton_mass, 1.0, 0.5 * (lo + hi)) < L ? lo : hi) = 0.5 * (lo + hi);
  const double P1 = momentum_of(proton_mass, lo), E1 = lo + proton_mass, beta1 = P1 / E1;
  const double t_exit = (slab_from - 5.0) / beta0 + slowing_time(sp, c.T, lo);  // [mm/c]
  const double z = slab_from + mm_per_m * L + beta1 * (out.t - t_exit);  // [mm]
  const double S = -sp.dE_dx(proton_mass, 1.0, P1, 0);  // [MeV/m]
  const double deceleration = proton_mass * proton_mass * S / (E1 * E1 * E1) / mm_per_m;  // [1 / (mm/c)]
  for (const ParticleT &p : out.get_particles()) {
    EXPECT_NEAR(p.get_kinetic_energy(), lo, 1e-9 * lo);
    EXPECT_NEAR(p.Z, z, c.cfx_dt * c.cfx_dt * deceleration) << "lead " << p.Z - z << " mm";
  }
}

INSTANTIATE_TEST_SUITE_P(KickIntervals, StopPlace,
                         testing::Values(StopCase{100.0, 3.0}, StopCase{100.0, 10.0}, StopCase{100.0, 30.0},
                                         StopCase{100.0, 100.0}, StopCase{10.0, 0.1}, StopCase{10.0, 1.0},
                                         StopCase{10.0, 3.0}, StopCase{10.0, 30.0}),
                         [](const testing::TestParamInfo<StopCase> &info) {
                           return std::to_string(int(info.param.T)) + "MeV_dt" +
                                  std::to_string(int(std::lround(10 * info.param.cfx_dt))) + "tenths_mm";
                         });

INSTANTIATE_TEST_SUITE_P(KickIntervals, Transit,
                         testing::Values(StopCase{100.0, 3.0}, StopCase{100.0, 10.0}, StopCase{100.0, 30.0},
                                         StopCase{10.0, 0.1}, StopCase{10.0, 1.0}),
                         [](const testing::TestParamInfo<StopCase> &info) {
                           return std::to_string(int(info.param.T)) + "MeV_dt" +
                                  std::to_string(int(std::lround(10 * info.param.cfx_dt))) + "tenths_mm";
                         });

// With straggling and scattering too (a default absorber of 1.02 ranges, 50 mm of vacuum behind it),
// the stopped protons are listed inside the slab, within the range's straggling (about 1.2 % of
// R: 4 % is over three times as much) but for the few a single collision turned by tens of
// degrees on the way (Rutherford's tail: about 0.2 % of them stop that much nearer; at most 2 %
// allowed), never in the vacuum where a kick found them (one whose fluctuation stopped it in a
// stretch that ended on the exit face is listed on the face, to the rounding of the way back:
// 1e-9 mm).
TEST(StopPlace, StragglingProtonsAreListedInTheSlab)
{
  constexpr size_t n = 400;
  constexpr double on_the_face = 1e-9;  // [mm]
  constexpr double T_stop = 100.0;      // [MeV]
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
    size_t turned_short = 0;  // stopped nearer than the straggling reaches
    for (Eigen::Index i = 0; i < lost.rows(); ++i) {
      EXPECT_LE(lost(i, 4), slab_from + mm_per_m * 1.02 * R + on_the_face)
        << "particle " << i << " at " << cfx_dt << " mm/c";
      EXPECT_GE(lost(i, 4), slab_from) << "particle " << i << " at " << cfx_dt << " mm/c";
      turned_short += lost(i, 4) < slab_from + mm_per_m * 0.96 * R ? 1 : 0;
    }
    EXPECT_LE(turned_short, n / 50) << cfx_dt;
  }
}

