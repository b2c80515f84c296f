// Transport-table samples of time-domain tracking: every row is the statistics record of the bunch
// at the row's time, as Bunch6dT::get_info gives it for the bunch tracked to that time in a run of
// its own, and the table does not depend on the thread count; with and without a field, losses
// and a screen, for the integrators whose push forms the sums of the samples.
#include <cmath>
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
