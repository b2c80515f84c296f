// Matter in a volume follows each particle's time at any kick interval: with an energy straggling
// (and a scattering) beside the stopping power, the particles stop when and where the continuous
// slowing of their own range stops them, and leave a slab with the energy, spread and time of a
// fine run, also when an interval holds the whole crossing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <tuple>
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
  constexpr double mm_per_m = 1e3;
  constexpr double slab_from = 10.0;  // [mm] the slab's entrance face; the beam starts at z = 5 mm
  constexpr double behind = 10.0;     // [mm] from the slab's far face to the exit plane
  constexpr size_t n = 1000;          // particles a run

  struct Species {
    const char *name;
    double mass, Q, T;  // [MeV/c^2], [e], [MeV]
  };
  const Species proton{"proton", 938.27208816, 1.0, 100.0};
  const Species alpha{"alpha", 3727.379, 2.0, 200.0};
  const Species muon{"muon", 105.6583755, 1.0, 60.0};

  // The slab: a default absorber (stopping, straggling, scattering) or stopping and straggling.
  enum class Effects { absorber, straggling, stopping };

  double speed(const Species &s, double T) { return momentum_of(s.mass, T) / (T + s.mass); }

  // The species' range table in water [m], built by a stopping power of the test's own.
  struct Table {
    StoppingPower sp{"water"};
    const RangeTable *table;
    double R;
    explicit Table(const Species &s) : R(sp.range(s.mass, s.Q, s.T)) { table = sp.find_range_table(s.mass, s.Q); }
  };

  // Mean and r.m.s. of a sample.
  struct Moments {
    double mean = 0.0, rms = 0.0, n = 0.0;
    explicit Moments(const std::vector<double> &v)
    {
      n = double(v.size());
      for (double x : v)
        mean += x / n;
      for (double x : v)
        rms += (x - mean) * (x - mean) / n;
      rms = std::sqrt(rms);
    }
    double error() const { return rms / std::sqrt(n); }         // of the mean
    double rms_error() const { return rms / std::sqrt(2.0 * n); }  // of the r.m.s. (near Gaussian)
  };

  // n particles of species s from z = 5 mm into a water slab of `depth` ranges, kicked every
  // cfx_dt [mm/c] (seeded: the same draws at every interval up to the tracking's own order).
  Volume run(const Species &s, Effects e, double depth, double cfx_dt, uint64_t seed)
  {
    const Table t(s);
    auto a = std::make_shared<Absorber>(depth * t.R, "water");
    if (e != Effects::absorber)
      a->disable_multiple_coulomb_scattering();
    if (e == Effects::stopping)
      a->disable_energy_straggling();
    Volume v;
    v.add_ref(a, 0.0, 0.0, slab_from / mm_per_m);
    v.set_s1(slab_from / mm_per_m + depth * t.R + behind / mm_per_m);
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.cfx_dt_mm = cfx_dt;
    o.t_max_mm = 3.0 * mm_per_m * (depth * t.R + 0.06) / speed(s, s.T);
    Quolvar::rng_set_seed(seed);
    v.track(volume_beam(s.mass, s.Q, s.T, n), o);
    return v;
  }

  // ---- stops ------------------------------------------------------------------------------------

  // [ranges] of the slab that stops them: the muons' range straggling is about 3.5 % of R
  constexpr double thick = 1.2;

  struct Stops {
    Moments t, z;  // [mm/c] the times and [mm] the places the particles are listed lost
  };
  Stops stops(const Species &s, Effects e, double cfx_dt)
  {
    static std::map<std::tuple<std::string, int, double>, Stops> done;  // (the references serve every case)
    const auto key = std::make_tuple(std::string(s.name), int(e), cfx_dt);
    if (auto f = done.find(key); f != done.end())
      return f->second;
    const Volume v = run(s, e, thick, cfx_dt, 90);
    const MatrixNd lost = v.get_lost_particles();
    std::vector<double> t, z;
    for (Eigen::Index i = 0; i < lost.rows(); ++i)
      t.push_back(lost(i, 6)), z.push_back(lost(i, 4));
    return done.emplace(key, Stops{Moments(t), Moments(z)}).first->second;
  }

  struct StopCase {
    Species s;
    Effects e;
    double cfx_dt;  // [mm/c]
  };
  class StopTimes : public testing::TestWithParam<StopCase> {};
}

// Protons, alphas and muons into 1.2 ranges of water, with an energy straggling beside the
// stopping power (and a scattering: the default absorber), stop on average when the continuous
// slowing stops them: at the range table's flight time to its first node, after the flight to the
// slab, within 1e-3 of it and within 4 standard errors, at kick intervals from a hundredth of that
// time to about the whole of it (each particle follows the table from the range its straggling
// left it; before, its drift at the speed of the kick before took it there early, 3.4 / 8.5 /
// 19.5 / 37.4 mm/c of 256 for the protons at 3 / 10 / 30 / 100 mm/c). The spread of the times
// agrees with a run at 1 mm/c within 4 standard errors or 1e-3 of the time (an interval that
// holds most of the range takes the straggling it stands for at its start, where the particle is
// fastest: 0.44 mm/c for 0.52 for the alphas at 100 mm/c, of 120), and without scattering (whose
// detour makes the depth shorter than the path) the places' mean agrees with the range and their
// spread with the fine run's within 4 standard errors.
TEST_P(StopTimes, AreThoseOfTheContinuousSlowingOfEachRange)
{
  const StopCase c = GetParam();
  const Table t(c.s);
  const double t_csda = (slab_from - 5.0) / speed(c.s, c.s.T) + mm_per_m * t.table->flight(c.s.T);  // [mm/c]
  const Stops got = stops(c.s, c.e, c.cfx_dt), fine = stops(c.s, c.e, 1.0);
  ASSERT_EQ(size_t(got.t.n), n);
  EXPECT_NEAR(got.t.mean, t_csda, 1e-3 * t_csda);
  EXPECT_NEAR(got.t.mean, t_csda, 4.0 * got.t.error());
  EXPECT_NEAR(got.t.rms, fine.t.rms, std::max(4.0 * std::hypot(got.t.rms_error(), fine.t.rms_error()), 1e-3 * t_csda));
  if (c.e == Effects::straggling) {
    EXPECT_NEAR(got.z.mean, slab_from + mm_per_m * t.R, 4.0 * got.z.error());
    EXPECT_NEAR(got.z.rms, fine.z.rms, 4.0 * std::hypot(got.z.rms_error(), fine.z.rms_error()));
  }
}

INSTANTIATE_TEST_SUITE_P(
  KickIntervals, StopTimes,
  testing::Values(StopCase{proton, Effects::absorber, 3.0}, StopCase{proton, Effects::absorber, 10.0},
                  StopCase{proton, Effects::absorber, 30.0}, StopCase{proton, Effects::absorber, 100.0},
                  StopCase{proton, Effects::straggling, 3.0}, StopCase{proton, Effects::straggling, 10.0},
                  StopCase{proton, Effects::straggling, 30.0}, StopCase{proton, Effects::straggling, 100.0},
                  StopCase{alpha, Effects::absorber, 3.0}, StopCase{alpha, Effects::absorber, 30.0},
                  StopCase{alpha, Effects::straggling, 10.0}, StopCase{alpha, Effects::straggling, 100.0},
                  StopCase{muon, Effects::absorber, 10.0}, StopCase{muon, Effects::absorber, 100.0},
                  StopCase{muon, Effects::straggling, 3.0}, StopCase{muon, Effects::straggling, 30.0}),
  [](const testing::TestParamInfo<StopCase> &info) {
    return std::string(info.param.s.name) + (info.param.e == Effects::absorber ? "_absorber_dt" : "_straggling_dt") +
           std::to_string(int(info.param.cfx_dt));
  });

// ---- through a slab ---------------------------------------------------------------------------

namespace {
  struct Exit {
    Moments T, t;   // [MeV] kinetic energies and [mm/c] times in the exit plane
    double share;   // of the particles that reach it
  };
  Exit exit_of(const Species &s, Effects e, double depth, double cfx_dt)
  {
    static std::map<std::tuple<std::string, int, double, double>, Exit> done;
    const auto key = std::make_tuple(std::string(s.name), int(e), depth, cfx_dt);
    if (auto f = done.find(key); f != done.end())
      return f->second;
    const Volume v = run(s, e, depth, cfx_dt, 91);
    const Bunch6d out = v.get_bunch_at_s1();  // a copy: kept while its particles are read
    std::vector<double> T, t;
    for (const Particle &p : out.get_particles())
      T.push_back(std::hypot(p.mass, p.Pc) - p.mass), t.push_back(p.t);
    return done.emplace(key, Exit{Moments(T), Moments(t), double(T.size()) / double(n)}).first->second;
  }

  struct ExitCase {
    Species s;
    double depth;   // [ranges] of water
    double cfx_dt;  // [mm/c]
  };
  class ThroughASlab : public testing::TestWithParam<ExitCase> {};
}

// Through 0.9 ranges of water (a default absorber) and through a tenth of a range (crossed within
// one interval at 30 and 100 mm/c), the exit energy, its spread, the share through and the time in
// the plane 10 mm behind the slab agree with a run at 1 mm/c within 4 standard errors (a particle
// that leaves the slab within an interval slows along its path to the face over the table's
// flight time for it, and its record in the plane is taken at the time that leaves it; before,
// the protons came out of the thick slab 39.6 mm/c early at 100 mm/c, of the thin one 0.84 mm/c
// early at 30 and 100). The times of the thick slab's at 100 mm/c (two kicks over the crossing)
// are allowed 1e-3 of the time besides: 0.45 mm/c late, where its straggling in time is left to
// the particles still inside at a kick.
TEST_P(ThroughASlab, LeavesWithTheEnergyAndTimeOfAFineRun)
{
  const ExitCase c = GetParam();
  const Exit got = exit_of(c.s, Effects::absorber, c.depth, c.cfx_dt);
  const Exit fine = exit_of(c.s, Effects::absorber, c.depth, 1.0);
  auto near = [](const Moments &a, const Moments &b) { return 4.0 * std::hypot(a.error(), b.error()); };
  EXPECT_NEAR(got.T.mean, fine.T.mean, near(got.T, fine.T));
  EXPECT_NEAR(got.T.rms, fine.T.rms, 4.0 * std::hypot(got.T.rms_error(), fine.T.rms_error()));
  const double share = 0.5 * (got.share + fine.share);  // pooled: the binomial error of the difference
  EXPECT_NEAR(got.share, fine.share, 4.0 * std::sqrt(2.0 * share * (1.0 - share) / n));
  EXPECT_NEAR(got.t.mean, fine.t.mean, near(got.t, fine.t) + (c.depth > 0.5 ? 1e-3 * fine.t.mean : 0.0));
}

INSTANTIATE_TEST_SUITE_P(KickIntervals, ThroughASlab,
                         testing::Values(ExitCase{proton, 0.9, 3.0}, ExitCase{proton, 0.9, 10.0},
                                         ExitCase{proton, 0.9, 30.0}, ExitCase{proton, 0.9, 100.0},
                                         ExitCase{proton, 0.1, 30.0}, ExitCase{proton, 0.1, 100.0},
                                         ExitCase{alpha, 0.9, 10.0}, ExitCase{alpha, 0.9, 100.0}),
                         [](const testing::TestParamInfo<ExitCase> &info) {
                           return std::string(info.param.s.name) + "_" +
                                  std::to_string(int(std::lround(100 * info.param.depth))) + "cR_dt" +
                                  std::to_string(int(info.param.cfx_dt));
                         });

// With the stopping power alone a proton that crosses a tenth of its range within one kick
// interval reaches the plane behind the slab at the time of the continuous slowing: the flight to
// the slab, the range table's flight time across it, and the flight at the exit speed to the
// plane (to 1e-6 of it: the table's inversion), at the energy whose range is the rest.
TEST(ThroughASlab, AtTheTimeOfTheContinuousSlowingWithinOneInterval)
{
  const Table tab(proton);
  const double L = 0.1 * tab.R;                                        // [m]
  const double T1 = tab.table->kinetic(tab.R - L);                     // [MeV]
  const double t_plane = (slab_from - 5.0) / speed(proton, proton.T) +  // [mm/c]
                         mm_per_m * (tab.table->flight(proton.T) - tab.table->flight(T1)) + behind / speed(proton, T1);
  for (double cfx_dt : {30.0, 100.0}) {
    const Volume v = run(proton, Effects::stopping, 0.1, cfx_dt, 92);
    const Bunch6d out = v.get_bunch_at_s1();
    ASSERT_EQ(out.size(), n);
    const Particle &p = out.get_particles()[0];
    EXPECT_NEAR(std::hypot(p.mass, p.Pc) - p.mass, T1, 1e-6 * T1) << cfx_dt << " mm/c";
    EXPECT_NEAR(p.t, t_plane, 1e-6 * t_plane) << cfx_dt << " mm/c";
  }
}
