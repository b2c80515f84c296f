// Transport-table samples of time-domain tracking: every row is the statistics record of the bunch
// at the row's time, as Bunch6dT::get_info gives it for the bunch tracked to that time in a run of
// its own, and the table does not depend on the thread count; with and without a field, losses
// and a screen, for the integrators whose push forms the sums of the samples; a chunk that runs
// over several samples gives the table, the bunch and the lost particles of a chunk per sample.
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hh"
#include "ConstantField.hh"
#include "Quolvar.hh"
#include "Screen.hh"
#include "Volume.hh"
#include "VolumeTracking.hh"

namespace {
  constexpr double electron_mass = 0.51099895;  // [MeV/c^2]

  struct Threads {
    size_t saved = Quolvar::number_of_threads;
    explicit Threads(size_t n) { Quolvar::number_of_threads = n; }
    ~Threads() { Quolvar::number_of_threads = saved; }
  };

  // 5000 electrons of 10 MeV/c about Z = 20 mm, 1 mm wide, with 30 mrad of divergence: several
  // statistics blocks, some of them cut by the workers' ranges at three threads.
  Bunch6dT spread_electrons()
  {
    constexpr size_t n = 5000;
    std::mt19937_64 rng(20261214);
    std::normal_distribution<double> unit(0.0, 1.0);
    Bunch6dT b(n);
    for (size_t i = 0; i < n; ++i) {
      ParticleT &p = b.get_particles()[i];
      p.mass = electron_mass, p.Q = -1.0, p.N = 1e3;
      p.X = unit(rng), p.Y = unit(rng), p.Z = 20.0 + unit(rng);                 // [mm]
      p.Px = 0.3 * unit(rng), p.Py = 0.3 * unit(rng), p.Pz = 10.0 + 0.1 * unit(rng);  // [MeV/c]
    }
    return b;
  }

  struct SampleCase {
    const char *name;
    const char *algorithm;
    double Bz;        // [T] of the field that fills the volume (0: a drift)
    double aperture;  // [m] half width of a rectangular aperture (0: none)
    bool screen;      // a 1 mm x 1 mm screen at 25 mm, which the beam crosses
  };

  std::shared_ptr<Volume> volume_of(const SampleCase &c)
  {
    auto v = std::make_shared<Volume>();
    auto field = std::make_shared<ConstantField>(0.3);
    field->set_static_Bfield(0.0, 0.0, c.Bz);
    if (c.aperture > 0.0)
      field->set_aperture(c.aperture, c.aperture, "rectangular");
    v->add_ref(field, 0.0, 0.0, 0.0);
    if (c.screen) {
      auto screen = std::make_shared<Screen>();
      screen->set_width(0.001);
      screen->set_height(0.001);
      v->add_ref(screen, 0.0, 0.0, 0.025);
    }
    v->odeint_algorithm = c.algorithm;
    v->dt_mm = 1.0;
    return v;
  }

  // Every key of the time-based record, in one format.
  std::string all_keys()
  {
    std::istringstream names(Bunch6dT_info::key_names());
    std::string format, key;
    while (names >> key)
      format += (format.empty() ? "%" : " %") + key;
    return format;
  }

  // The table of samples every 2 mm/c up to 30 mm/c of the particles `select` takes.
  MatrixNd sampled_table(Volume &v, const Bunch6dT &bunch, size_t threads, const char *select = "all")
  {
    Threads t(threads);
    v.t_max_mm = 30.0;
    v.tt_dt_mm = 2.0;
    v.tt_select = select;
    v.track(bunch);
    v.tt_dt_mm = 0.0;
    v.tt_select = "all";
    return v.get_transport_table(all_keys().c_str())[0];
  }

  bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

  // Every value of a and b the same bits (NaN for NaN), else the first place they differ.
  ::testing::AssertionResult same_values(const MatrixNd &a, const MatrixNd &b)
  {
    if (a.rows() != b.rows() || a.cols() != b.cols())
      return ::testing::AssertionFailure() << a.rows() << " x " << a.cols() << " against " << b.rows() << " x "
                                           << b.cols();
    for (Eigen::Index r = 0; r < a.rows(); ++r)
      for (Eigen::Index k = 0; k < a.cols(); ++k)
        if (!same_value(a(r, k), b(r, k)))
          return ::testing::AssertionFailure() << "row " << r << ", column " << k << ": " << a(r, k) << " against "
                                               << b(r, k);
    return ::testing::AssertionSuccess();
  }

  // Chunks over several samples allowed or not, for the life of the object.
  struct SpanSamples {
    bool saved = volume_tracking::chunks_span_samples;
    explicit SpanSamples(bool on) { volume_tracking::chunks_span_samples = on; }
    ~SpanSamples() { volume_tracking::chunks_span_samples = saved; }
  };
}

class VolumeSamples : public ::testing::TestWithParam<SampleCase> {};

// The rows at one thread and at three, and those a pass over the bunch takes at each sample (the
// samples of the particles that exist: all of them here), are the same bits.
TEST_P(VolumeSamples, DoNotDependOnTheThreadCountNorOnHowTheSumsAreTaken)
{
  const SampleCase c = GetParam();
  const Bunch6dT bunch = spread_electrons();
  auto v = volume_of(c);
  const MatrixNd one = sampled_table(*v, bunch, 1);
  const MatrixNd three = sampled_table(*v, bunch, 3);
  const MatrixNd passes = sampled_table(*v, bunch, 1, "active");
  ASSERT_EQ(one.rows(), 15);  // every 2 mm/c from 2 to 30 mm/c
  ASSERT_EQ(three.rows(), one.rows());
  ASSERT_EQ(passes.rows(), one.rows());
  for (Eigen::Index r = 0; r < one.rows(); ++r)
    for (Eigen::Index k = 0; k < one.cols(); ++k) {
      ASSERT_TRUE(same_value(one(r, k), three(r, k))) << "row " << r << ", column " << k;
      ASSERT_TRUE(same_value(one(r, k), passes(r, k))) << "row " << r << ", column " << k;
    }
  // the case shows what it is there for: the aperture takes particles away on the way
  const Eigen::Index N_col = one.cols() - 2;  // %N, the last key but one
  const double kept = one(one.rows() - 1, N_col) / one(0, N_col);
  if (c.aperture > 0.0)
    EXPECT_LT(kept, 0.9);
  else
    EXPECT_EQ(kept, 1.0);
}

// Each row is the record of the bunch tracked to the row's time in a run of its own. (Where the
// aperture takes particles away, the particles kept come in another order in the two runs, and
// the sums in another order change the last bits: the rows are compared with the passes above.)
class VolumeSamplesWithoutLosses : public ::testing::TestWithParam<SampleCase> {};

TEST_P(VolumeSamplesWithoutLosses, EachRowIsTheRecordOfTheBunchTrackedToItsTime)
{
  const SampleCase c = GetParam();
  const Bunch6dT bunch = spread_electrons();
  auto v = volume_of(c);
  const MatrixNd one = sampled_table(*v, bunch, 1);
  const std::string format = all_keys();
  const Eigen::Index t_col = one.cols() - 1;  // %t, the last key
  for (Eigen::Index r = 0; r < one.rows(); ++r) {
    const double t = one(r, t_col);  // [mm/c]
    EXPECT_EQ(t, 2.0 * double(r + 1));
    v->t_max_mm = t;
    const Bunch6dT there = v->track(bunch);
    const std::vector<double> expected = there.get_info().get_bunch_info(format.c_str());
    ASSERT_EQ(size_t(one.cols()), expected.size());
    for (Eigen::Index k = 0; k < one.cols(); ++k) {
      const double a = one(r, k), b = expected[size_t(k)];
      if (!same_value(a, b))  // 1e-12: room for sums taken in another order
        EXPECT_NEAR(a, b, 1e-12 * std::fabs(b)) << "row " << r << " (t = " << t << " mm/c), column " << k;
    }
  }
}

const SampleCase without_losses[] = {{"leapfrog_drift", "leapfrog", 0.0, 0.0, false},
                                    {"analytic_solenoid", "analytic", 0.05, 0.0, false},
                                    {"leapfrog_drift_screen", "leapfrog", 0.0, 0.0, true}};

INSTANTIATE_TEST_SUITE_P(Cases, VolumeSamplesWithoutLosses, ::testing::ValuesIn(without_losses),
                         [](const ::testing::TestParamInfo<SampleCase> &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
  Cases, VolumeSamples,
  ::testing::Values(without_losses[0], without_losses[1], without_losses[2],
                    SampleCase{"leapfrog_solenoid_losses", "leapfrog", 0.05, 0.0015, false},
                    SampleCase{"analytic_solenoid_losses_screen", "analytic", 0.05, 0.0015, true},
                    SampleCase{"rk4_solenoid_losses", "rk4", 0.05, 0.0015, false}),
  [](const ::testing::TestParamInfo<SampleCase> &info) { return std::string(info.param.name); });

// A chunk that runs over several samples stands for the chunks that end on each: the table, the
// bunch and the lost particles are those of a run forced to end a chunk at every sample, bit for
// bit, at one thread and at three. The cases span samples where nothing ends them (a loss before
// a sample, a crossing back out, a reference particle the selector leaves has that chunk taken
// again as short chunks): with and without a field, a collimator, a screen; every sample or every
// other step; the particles inside only; the reference particle (id 0) or the centroid; a run
// to a time limit and one until the particles have left.
struct SpanCase {
  const char *name;
  SampleCase run;
  double every;        // [mm/c] between samples
  const char *select;  // the samples' particles
  bool id0;            // the bunch holds its reference particle (else the centroid stands for it)
  double t_max;        // [mm/c] (inf: until every particle has left the volume)
};

class VolumeSampleSpans : public ::testing::TestWithParam<SpanCase> {};

TEST_P(VolumeSampleSpans, GiveTheRunOfAChunkPerSample)
{
  const SpanCase c = GetParam();
  Bunch6dT bunch = spread_electrons();
  for (size_t i = 0; i < bunch.size(); ++i)
    bunch.get_particles()[i].set_id(int(i) + (c.id0 ? 0 : 1));
  SampleCase plain = c.run;
  plain.aperture = 0.0;
  auto v = volume_of(plain);
  if (c.run.aperture > 0.0) {
    // a collimator 5 mm long at 30 mm takes particles away while the bunch passes it, between
    // chunks that span samples before and after
    auto collimator = std::make_shared<Drift>(0.005);
    collimator->set_aperture(c.run.aperture, c.run.aperture, "rectangular");
    v->add_ref(collimator, 0.0, 0.0, 0.03);
  }
  v->t_max_mm = c.t_max;
  v->tt_dt_mm = c.every;
  v->tt_select = c.select;
  struct Run {
    MatrixNd table, out, lost, exit, screen;  // the exit plane's and the screen's records
  };
  const std::string keys = all_keys();
  auto run = [&](bool span, size_t threads) {
    SpanSamples spans(span);
    Threads t(threads);
    const Bunch6dT out = v->track(bunch);
    const std::vector<Beam> screens = v->get_beam_at_screens();
    const MatrixNd screen = screens.empty() || screens[0].empty() ? MatrixNd() : screens[0][0].get_phase_space();
    return Run{v->get_transport_table(keys.c_str())[0], out.get_phase_space("%X %Px %Y %Py %Z %Pz %t %id", "all"),
               v->get_lost_particles(), v->get_bunch_at_s1().get_phase_space(), screen};
  };
  const Run chunk_per_sample = run(false, 1);
  const uint64_t before = volume_tracking::spanning_chunks_taken.load();
  for (size_t threads : {size_t(1), size_t(3)}) {
    const Run spanned = run(true, threads);
    EXPECT_TRUE(same_values(spanned.table, chunk_per_sample.table)) << threads << " thread(s)";
    EXPECT_TRUE(same_values(spanned.out, chunk_per_sample.out)) << threads << " thread(s)";
    EXPECT_TRUE(same_values(spanned.lost, chunk_per_sample.lost)) << threads << " thread(s)";
    EXPECT_TRUE(same_values(spanned.exit, chunk_per_sample.exit)) << threads << " thread(s)";
    EXPECT_TRUE(same_values(spanned.screen, chunk_per_sample.screen)) << threads << " thread(s)";
  }
  EXPECT_GT(volume_tracking::spanning_chunks_taken.load(), before);  // the case spans samples
  EXPECT_GT(chunk_per_sample.table.rows(), 10);
  if (c.run.aperture > 0.0)  // and loses particles on the way
    EXPECT_GT(chunk_per_sample.lost.rows(), 0);
  if (std::isinf(c.t_max))  // and records them at the exit
    EXPECT_EQ(chunk_per_sample.exit.rows(), Eigen::Index(bunch.size()));
  if (c.run.screen)  // and at the screen
    EXPECT_GT(chunk_per_sample.screen.rows(), 0);
}

INSTANTIATE_TEST_SUITE_P(
  Cases, VolumeSampleSpans,
  ::testing::Values(SpanCase{"leapfrog_drift", without_losses[0], 1.0, "all", true, 30.0},
                    SpanCase{"analytic_solenoid_inside", without_losses[1], 2.0, "all_in_volume", true, 30.0},
                    SpanCase{"leapfrog_solenoid_losses_centroid",
                             {"", "leapfrog", 0.05, 0.0015, false}, 1.0, "all", false, 45.0},
                    SpanCase{"analytic_solenoid_losses_screen",
                             {"", "analytic", 0.05, 0.0015, true}, 2.0, "all", true, 45.0},
                    SpanCase{"leapfrog_drift_screen_inside_centroid", without_losses[2], 1.0, "all_in_volume",
                             false, 30.0},
                    SpanCase{"analytic_drift_until_out", {"", "analytic", 0.0, 0.0, false}, 1.0, "all_in_volume",
                             true, std::numeric_limits<double>::infinity()},
                    SpanCase{"leapfrog_solenoid_until_out_every_3", {"", "leapfrog", 0.05, 0.0, false}, 3.0, "all",
                             true, std::numeric_limits<double>::infinity()},
                    SpanCase{"analytic_solenoid_screen_until_out", {"", "analytic", 0.05, 0.0, true}, 4.0, "all",
                             false, std::numeric_limits<double>::infinity()},
                    // samples every 6 or 10 steps, which the 4 steps of a short chunk beside a screen
                    // do not divide: the chunks of the run end 4, 4, 2 steps (or 4, 2) apart
                    SpanCase{"leapfrog_solenoid_screen_every_6", {"", "leapfrog", 0.05, 0.0, true}, 6.0, "all", true,
                             90.0},
                    SpanCase{"analytic_solenoid_losses_screen_every_10", {"", "analytic", 0.05, 0.0015, true}, 10.0,
                             "all", false, 120.0},
                    SpanCase{"leapfrog_solenoid_screen_until_out_every_10", {"", "leapfrog", 0.05, 0.0, true}, 10.0,
                             "all_in_volume", true, std::numeric_limits<double>::infinity()}),
  [](const ::testing::TestParamInfo<SpanCase> &info) { return std::string(info.param.name); });
