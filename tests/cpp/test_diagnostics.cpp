// Beam-position monitors, screens and the orbit-steering algebra.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "Bpm.hh"
#include "OrbitResponse.hh"
#include "Quolvar.hh"
#include "Screen.hh"

namespace {
  constexpr double electron_mass = 0.51099895;  // [MeV/c^2]
  constexpr double Pc_ref = 299.792458;         // [MeV/c] rigidity 1 T m at Q = 1

  // One electron-like positive particle per row (x, xp, y, yp, t, Pc); population = rows.
  Bunch6d bunch_of(const MatrixNd &X, double Q = 1.0)
  {
    return Bunch6d(electron_mass, double(X.rows()), Q, X);
  }
  Bunch6d one_particle(double x, double xp, double y, double yp, double t = 0.0)
  {
    MatrixNd X(1, 6);
    X << x, xp, y, yp, t, Pc_ref;
    return bunch_of(X);
  }
  // Raw draws the engine would give next; compared to tell how many draws an operation used.
  uint64_t next_raw() { return Quolvar::rng_get_value(); }
}

// --- monitor: where the centroid is taken, what the returned table holds
struct BpmStepCase {
  int nsteps, tt_nsteps;
  bool backward;
  Eigen::Index rows;  // samples in the returned table
  double fraction;    // position of the recorded centroid along the monitor
};
class BpmSampling : public ::testing::TestWithParam<BpmStepCase> {};

TEST_P(BpmSampling, RecordsCentroidAtTheScheduledSample)
{
  const auto c = GetParam();
  const double L = 0.5, xp = 2.0, yp = -1.0;  // [m], [mrad]
  Bpm bpm(L);
  bpm.set_nsteps(c.nsteps);
  bpm.set_tt_nsteps(c.tt_nsteps);
  Beam beam(one_particle(0.1, xp, 0.0, yp, 3.0));
  const TransportTable table = bpm.track_beam(beam, c.backward);
  const auto M = table.get_transport_table("%mean_x");
  EXPECT_EQ(M.empty() ? 0 : M[0].rows(), c.rows);
  EXPECT_EQ(bpm.get_tt_nsteps(), c.tt_nsteps);  // the forced count is given back
  const auto r = bpm.get_reading();              // noise-free monitor
  // Straight line: x = x0 + xp s with mm = mrad * m; backward tracking runs from the exit.
  const double s = (c.backward ? -1.0 : 1.0) * c.fraction * L;
  EXPECT_NEAR(r[0], 0.1 + xp * s, 1e-12);
  EXPECT_NEAR(r[1], yp * s, 1e-12);
  EXPECT_DOUBLE_EQ(bpm.get_total_charge(), 1.0);
}
INSTANTIATE_TEST_SUITE_P(Cases, BpmSampling,
                         ::testing::Values(BpmStepCase{1, 0, false, 0, 0.5}, BpmStepCase{1, 1, false, 2, 0.5},
                                           BpmStepCase{1, -1, false, 2, 0.5}, BpmStepCase{1, 3, false, 3, 2.0 / 3.0},
                                           BpmStepCase{4, 0, false, 0, 0.5}, BpmStepCase{5, 2, false, 2, 0.5},
                                           BpmStepCase{1, 0, true, 0, 0.5}));

TEST(Bpm, FirstBunchOnlyAndEmptyBeamsReadNaN)
{
  Bpm bpm(0.2);
  EXPECT_EQ(bpm.get_reading()[0], 0.0);  // new monitor: (0, 0, 0)
  EXPECT_EQ(bpm.get_total_charge(), 0.0);

  Beam train(one_particle(1.0, 0.0, 2.0, 0.0));
  train.append(one_particle(5.0, 0.0, 5.0, 0.0));
  bpm.track_beam(train);
  EXPECT_DOUBLE_EQ(bpm.get_reading()[0], 1.0);
  EXPECT_DOUBLE_EQ(bpm.get_reading()[1], 2.0);

  Beam no_bunch;
  bpm.track_beam(no_bunch);
  EXPECT_TRUE(std::isnan(bpm.get_reading()[0]));
  EXPECT_TRUE(std::isnan(bpm.get_total_charge()));

  Bunch6d dead = one_particle(1.0, 0.0, 2.0, 0.0);
  dead.get_particle(0).lost_at(0.0);
  Beam no_particle(dead);
  Quolvar::quiet = true;  // the statistics warn about a bunch without a good particle
  bpm.track_beam(no_particle);
  Quolvar::quiet = false;
  const auto r = bpm.get_reading();
  EXPECT_TRUE(std::isnan(r[0]) && std::isnan(r[1]) && std::isnan(r[2]));
}

struct NoiseCase {
  double resolution, resolution_t;
  int draws;  // Gaussian draws of one reading
};
class BpmNoise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(BpmNoise, DrawsOnlyForNonZeroResolutions)
{
  const auto c = GetParam();
  Bpm bpm(0.0, c.resolution, c.resolution_t);
  // Replay: the same seed, the expected number of draws by hand, then the next raw value.
  Quolvar::rng_set_seed(11);
  double expected[3] = {0.0, 0.0, 0.0};
  const double sigmas[3] = {c.resolution, c.resolution, c.resolution_t};
  for (int k = 0; k < 3; ++k)
    expected[k] = Quolvar::rng_gaussian(sigmas[k]);
  const uint64_t after = next_raw();
  Quolvar::rng_set_seed(11);
  const auto r = bpm.get_reading();
  EXPECT_EQ(next_raw(), after);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(r[k], expected[k]);
}
INSTANTIATE_TEST_SUITE_P(Cases, BpmNoise,
                         ::testing::Values(NoiseCase{0.0, 0.0, 0}, NoiseCase{0.1, 0.0, 2}, NoiseCase{0.0, 0.3, 1},
                                           NoiseCase{0.1, 0.3, 3}));

struct ScaleCase {
  double sx, sy;                 // arguments of set_scaling_factor (sy NaN: one-argument form)
  double fx, fy;                 // resulting factors
};
class BpmScaling : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(BpmScaling, ScalesNoisyTransverseReadingsOnly)
{
  const auto c = GetParam();
  Bpm bpm(0.0, 0.05, 0.0);
  if (std::isnan(c.sy))
    bpm.set_scaling_factor(c.sx);
  else
    bpm.set_scaling_factor(c.sx, c.sy);
  Beam beam(one_particle(1.0, 0.0, -2.0, 0.0, 7.0));
  bpm.track_beam(beam);
  Quolvar::rng_set_seed(3);
  const double dx = Quolvar::rng_gaussian(0.05), dy = Quolvar::rng_gaussian(0.05);
  Quolvar::rng_set_seed(3);
  const auto r = bpm.get_reading();
  EXPECT_DOUBLE_EQ(r[0], c.fx * (1.0 + dx));  // noise added before scaling
  EXPECT_DOUBLE_EQ(r[1], c.fy * (-2.0 + dy));
  EXPECT_DOUBLE_EQ(r[2], 7.0);  // time never scaled
}
INSTANTIATE_TEST_SUITE_P(Cases, BpmScaling,
                         ::testing::Values(ScaleCase{2.0, NAN, 2.0, 2.0}, ScaleCase{2.0, -1.0, 2.0, 2.0},
                                           ScaleCase{1.0, 3.0, 1.0, 3.0}));

// --- screen
namespace {
  // Five particles on the x axis at x = -2 .. 2 mm with t = 10 x, one lost particle at 0.
  Bunch6d screen_fixture()
  {
    MatrixNd X(6, 6);
    for (int i = 0; i < 5; ++i)
      X.row(i) << i - 2.0, 0.0, 0.5 * (i - 2.0), 0.0, 10.0 * (i - 2.0), Pc_ref;
    X.row(5) << 0.0, 0.0, 0.0, 0.0, 0.0, Pc_ref;
    Bunch6d b = bunch_of(X);
    b.get_particle(5).lost_at(1.0);
    b.S = 4.0;
    b.set_coasting(100.0);
    return b;
  }
}

struct WindowCase {
  double width, height;  // full sizes [m]; NaN: not set
  double window;         // full time window [mm/c]; NaN: not set
  size_t recorded;
};
class ScreenWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ScreenWindows, RecordsGoodParticlesStrictlyInsideTheLimits)
{
  const auto c = GetParam();
  Screen screen;
  if (!std::isnan(c.width))
    screen.set_width(c.width);
  if (!std::isnan(c.height))
    screen.set_height(c.height);
  if (!std::isnan(c.window))
    screen.set_time_window(c.window);
  screen.set_t0(0.0);
  Beam beam(screen_fixture());
  const Beam before = beam;
  EXPECT_EQ(screen.track_beam(beam).size_s(), 0u);
  const Bunch6d rec = screen.get_bunch();
  EXPECT_EQ(rec.size(), c.recorded);
  EXPECT_EQ(rec.S, 4.0);
  const bool filtered = !(std::isnan(c.width) && std::isnan(c.height) && std::isnan(c.window));
  EXPECT_EQ(rec.coasting(), filtered ? 0.0 : 100.0);  // a filtered record is a new bunch
  EXPECT_EQ(beam[0].size(), before[0].size());         // the beam passes untouched
}
// x = -2..2, y = x/2, t = 10 x; the lost particle counts only without any limit.
INSTANTIATE_TEST_SUITE_P(Cases, ScreenWindows,
                         ::testing::Values(WindowCase{NAN, NAN, NAN, 6}, WindowCase{0.004, NAN, NAN, 3},
                                           WindowCase{0.0041, NAN, NAN, 5}, WindowCase{NAN, 0.002, NAN, 3},
                                           WindowCase{NAN, NAN, 20.0, 1}, WindowCase{NAN, NAN, 20.1, 3},
                                           WindowCase{0.001, NAN, NAN, 1}, WindowCase{0.0001, 1.0, 1e9, 1}));

TEST(Screen, KeepsFirstT0AndIgnoresEmptyBeams)
{
  Screen screen;
  EXPECT_TRUE(screen.get_beam().empty());
  EXPECT_EQ(screen.get_bunch().size(), 0u);
  screen.set_time_window(2.0);  // |t - t0| < 1
  Beam first(one_particle(0.0, 0.0, 0.0, 0.0, 50.0));
  screen.track_beam(first);
  EXPECT_DOUBLE_EQ(screen.get_t0(), 50.0);
  EXPECT_EQ(screen.get_bunch().size(), 1u);
  Beam later(one_particle(0.0, 0.0, 0.0, 0.0, 52.0));
  screen.track_beam(later);  // filtered around the first pass's t0
  EXPECT_EQ(screen.get_bunch().size(), 0u);
  EXPECT_EQ(screen.get_beam().size(), 1u);
  Beam nothing;
  screen.track_beam(nothing);
  EXPECT_EQ(screen.get_beam().size(), 1u);  // an empty beam leaves the record

  // A synchronized screen measures t from the chain's end.
  auto master = std::make_shared<TimeDependent_Field>();
  master->set_t0(52.0);
  screen.synchronize_with(master);
  screen.track_beam(later);
  EXPECT_EQ(screen.get_bunch().size(), 1u);
}

// --- steering algebra
TEST(OrbitResponse, SquareSystemIsInvertedExactlyAndBetaCutsSingularValues)
{
  // Two monitors, two correctors: a full-rank 4 x 4 response with known singular values.
  MatrixNd R(4, 4);
  R << 2.0, 0.5, 0.0, 0.1,  //
      0.3, 1.5, 0.2, 0.0,   //
      0.0, 0.1, -2.0, 0.4,  //
      0.2, 0.0, 0.3, -1.0;
  MatrixNd readings(2, 2), target(2, 2);
  readings << 1.0, -0.5, 0.25, 2.0;
  target << 0.5, 0.0, 0.0, 1.0;
  const VectorNd b = OrbitResponse::orbit_vector(readings, target);
  EXPECT_DOUBLE_EQ(b[1], 0.25);  // x of monitor 1
  EXPECT_DOUBLE_EQ(b[2], -0.5);  // y of monitor 0
  const VectorNd delta = OrbitResponse::correction(R, b, 0.0);
  EXPECT_LT((R * delta + b).norm(), 1e-13);  // the corrected orbit meets the target

  for (double beta : {1.0, 5.0})
    EXPECT_EQ(OrbitResponse::correction(R, b, beta).norm(), 0.0);  // every singular value dropped

  // A rank-deficient response (two equal columns) gives the minimum-norm least-squares step.
  MatrixNd S(2, 2);
  S << 1.0, 1.0, 2.0, 2.0;
  VectorNd c(2);
  c << 1.0, 2.0;
  const VectorNd d = OrbitResponse::correction(S, c, 1e-3);
  EXPECT_NEAR(d[0], -0.5, 1e-14);
  EXPECT_NEAR(d[1], -0.5, 1e-14);

  const MatrixNd D = OrbitResponse::as_strength_changes(delta);
  EXPECT_EQ(D(1, 0), delta[1]);
  EXPECT_EQ(D(0, 1), delta[2]);
}
