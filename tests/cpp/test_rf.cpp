// RF fields: the RF base (phase, reference time, warning, automatic phasing), the pillbox cavity
// (Maxwell's equations for its modes, TM010 values, shared field tables, energy gain) and the 3-d
// RF field map (geometry, power, mirror images, cylindrical reading, smoothing, transit-time gain).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "Beam.hh"
#include "Lattice.hh"
#include "Pillbox_Cavity.hh"
#include "Quolvar.hh"
#include "RF_FieldMap.hh"
#include "rf_fixtures.hh"

namespace {
  using namespace rf_test;

  MatrixNd matrix(int rows, int cols, const std::vector<double> &v)
  {
    MatrixNd M(rows, cols);
    auto it = v.begin();
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j)
        M(i, j) = *it++;
    return M;
  }

  // A small cavity (a few mesh planes): cheap to tabulate, for everything but tracking.
  std::shared_ptr<Pillbox_Cavity> small_cavity(const MatrixNd &a, double cells = 0.05, double L = 0.1)
  {
    return std::make_shared<Pillbox_Cavity>(a, f_rf, L, cells);
  }

  // Everything written on the error stream while f runs.
  template <class F>
  std::string stderr_of(F &&f)
  {
    Quolvar::warning(0);
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }

  Particle electron(double Pc, double t = 0.0) { return electron_at(Pc, 0.0, t); }
}

// ---------------------------------------------------------------- RF base

TEST(RFField, PhaseSettersAndFrequency)
{
  auto cav = small_cavity(matrix(1, 1, {E0}));
  cav->set_phid(90.0);
  EXPECT_DOUBLE_EQ(cav->get_phi(), pi / 2.0);
  cav->set_phi(pi);
  EXPECT_DOUBLE_EQ(cav->get_phid(), 180.0);
  cav->set_frequency(1.3e9);
  EXPECT_DOUBLE_EQ(cav->get_omega(), 0.027245985285371862);
  EXPECT_DOUBLE_EQ(cav->get_period(), 230.6095830769231);
  // power setters have no effect on an analytic cavity
  cav->set_t0(0.0);
  const auto before = cav->get_field(10.0, 5.0, 2.0, 3.0);
  cav->set_P_map(7.0);
  cav->set_P_actual(3.0);
  EXPECT_EQ(cav->get_field(10.0, 5.0, 2.0, 3.0), before);
}

TEST(RFField, UnsetT0WarnsOncePerRunAndEvaluatesWithZero)
{
  auto cav = small_cavity(matrix(1, 1, {E0}));
  const auto warned = cav->get_field(0.0, 0.0, 1.0, 50.0);
  const std::string out = stderr_of([&] {
    cav->get_field(0.0, 0.0, 1.0, 50.0);
    cav->get_field(0.0, 0.0, 1.0, 50.0);
  });
  const std::string line = "warning: the reference time 't0' is not set in Pillbox_Cavity(). Set it or use "
                           "autophase() to have Quolvar set it for you.\n";
  EXPECT_EQ(out, line);  // two identical lines in a row print once
  EXPECT_TRUE(cav->t0_is_unset());
  cav->set_t0(0.0);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(cav->get_field(0.0, 0.0, 1.0, 50.0), warned); }), "");

  RF_FieldMap_LINT map;  // frequency 0: never warns
  EXPECT_EQ(stderr_of([&] { map.get_field(0.0, 0.0, 0.0, 1.0); }), "");
  EXPECT_FALSE(map.needs_autophase());
}

TEST(RFField, SynchronizedFieldUsesMasterT0)
{
  auto master = small_cavity(matrix(1, 1, {E0}));
  auto slave = small_cavity(matrix(1, 1, {E0}));
  master->set_t0(100.0);
  slave->synchronize_with(master);
  const auto a = slave->get_field(0.0, 0.0, 1.0, 130.0);
  slave->set_t0(100.0);
  EXPECT_EQ(slave->get_field(0.0, 0.0, 1.0, 130.0), a);
  slave->unset_t0();
  EXPECT_TRUE(slave->needs_autophase());
}

TEST(RFField, T0FromTheFirstBunchWithAGoodParticle)
{
  auto cav = small_cavity(matrix(1, 1, {E0}));
  Bunch6d lost(1);
  lost.get_particle(0) = electron(100.0, 5.0);
  lost.get_particle(0).lost_at(0.0);
  Bunch6d good(2);
  good.get_particle(0) = electron(100.0, 40.0);
  good.get_particle(1) = electron(100.0, 30.0);
  Beam empty;
  cav->track0_initialize(empty, false);
  EXPECT_TRUE(cav->t0_is_unset());
  Beam only_lost(lost);
  cav->track0_initialize(only_lost, false);
  EXPECT_TRUE(cav->t0_is_unset());  // never +inf
  Beam beam(lost);
  beam.append(good);
  cav->track0_initialize(beam, false);
  ASSERT_TRUE(cav->t0_is_set());
  EXPECT_EQ(cav->get_t0(), 30.0);
}

TEST(RFField, AutophaseSpecialCases)
{
  auto cav = small_cavity(matrix(1, 1, {E0}));
  // set t0: untouched
  cav->set_t0(12.0);
  cav->autophase(electron(100.0, 3.0));
  EXPECT_EQ(cav->get_t0(), 12.0);
  // a particle outside the cavity is lost at every phase: t0 = 36/37 T and one warning line
  cav->unset_t0();
  Particle outside = electron(100.0);
  outside.x = 500.0;  // [mm] beyond the radius
  cav->set_phid(20.0);
  const std::string out = stderr_of([&] { cav->autophase(outside); });
  EXPECT_NE(out.find("warning: autophase() lost the reference particle at every phase"), std::string::npos);
  EXPECT_TRUE(cav->t0_is_set());
  EXPECT_NEAR(cav->get_t0(), 36.0 * cav->get_period() / 37.0, 1e-9);
  EXPECT_NEAR(cav->get_phid(), 20.0, 1e-12);  // restored
  // frequency 0: the particle's time, no tracking
  RF_FieldMap_CINT map;
  map.autophase(electron(100.0, 7.5));
  EXPECT_EQ(map.get_t0(), 7.5);
}

// A 10 mm gap of uniform Ez = E0 cos(omega (t - t0)) whose field query throws while t0 is not
// one of the scan values h T / 37: every evaluation of the Brent refinement fails.
class ScanOnlyGap : public RF_Field {
public:
  ScanOnlyGap() { set_frequency(f_rf); }
  double get_length() const override { return 0.01; }  // [m]
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  ComplexField get_field_complex(double, double, double, double t) const override
  {
    const double h = get_t0() * 37.0 / get_period();
    if (std::fabs(h - std::round(h)) > 1e-9)
      throw std::runtime_error("field not available");
    const std::complex<double> e = std::polar(E0, omega * (t - get_t0()) + phi);
    return {ComplexVector3d(0.0, 0.0, e), ComplexVector3d()};
  }
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override
  {
    return real_part(get_field_complex(x, y, z, t));
  }
};

TEST(RFField, AutophaseFallsBackToTheBestTrialWhenRefinementFails)
{
  ScanOnlyGap gap;
  const Particle p = electron(1e4);
  ASSERT_TRUE(gap.needs_autophase());
  ASSERT_NO_THROW(gap.autophase(p));
  ASSERT_TRUE(gap.t0_is_set());
  const double h = gap.get_t0() * 37.0 / gap.get_period();
  EXPECT_NEAR(h, std::round(h), 1e-9);
  // the best trial: no other scan value gives a larger exit momentum
  const double best = gain_through(gap, p);
  EXPECT_GT(best, 0.09);  // [MeV] near the crest: 0.1 MeV times the transit-time factor
  for (int k = 0; k < 37; ++k) {
    ScanOnlyGap other;
    other.set_t0(k * other.get_period() / 37.0);
    EXPECT_LE(gain_through(other, p), best + 1e-12) << k;
  }
}

// ---------------------------------------------------------------- pillbox cavity

TEST(Pillbox, RadiusAndStepsFromFrequencyAndCells)
{
  Pillbox_Cavity c1(matrix(1, 1, {E0}), 1e9, 0.1, 0.05);
  EXPECT_DOUBLE_EQ(c1.get_radius() * 1e3, 114.74273979287781);
  EXPECT_DOUBLE_EQ(c1.get_aperture_x(), 0.11474273979287782);
  EXPECT_STREQ(c1.get_aperture_shape(), "circular");
  struct Case { double cells; int nsteps; size_t nz; };
  for (Case c : {Case{0.05, 1, 5}, Case{0.25, 3, 25}, Case{-0.15, 2, 15}}) {
    auto cav = small_cavity(matrix(1, 1, {E0}), c.cells);
    EXPECT_EQ(cav->get_nsteps(), c.nsteps) << c.cells;
    EXPECT_EQ(cav->get_field_mesh()->nz, c.nz) << c.cells;
    EXPECT_EQ(cav->get_field_mesh()->nx, 203u);
    EXPECT_NEAR(cav->get_length(), std::fabs(c.cells) * 0.1, 1e-15);
  }
  // a negative count evaluates the modes half a cell further on
  const MatrixNd a = matrix(1, 2, {E0, 0.6 * E0});
  auto plus = small_cavity(a, 0.05), minus = small_cavity(a, -0.05);
  for (double z : {0.0, 13.0, 40.0}) {
    const auto fp = plus->get_field_analytic(7.0, -3.0, z + 50.0), fm = minus->get_field_analytic(7.0, -3.0, z);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(fm[i], fp[i]) << z << " " << i;
  }
  // a mode far below cut-off overflows I_0 off axis (K r ~ 830): the fill goes on, no abort
  Pillbox_Cavity evanescent(matrix(1, 4, {E0, 0.0, 0.0, 1.0}), f_rf, 0.001, 0.05);
  EXPECT_NEAR(evanescent.get_field_analytic(0.0, 0.0, 0.0)[2].real(), E0 + 1.0, 1e-6);
  Pillbox_Cavity empty;  // zero geometry and no field
  EXPECT_EQ(empty.get_nsteps(), 10);
  EXPECT_EQ(empty.get_length(), 0.0);
  EXPECT_EQ(empty.get_field(0.0, 0.0, 0.0, 0.0).first[2], 0.0);
}

// Maxwell's equations for the analytic modes, by central differences: Faraday
// curl E = -dB/dt, Ampere curl B = (1/c^2) dE/dt, div E = 0 and div B = 0, with
// E(t) = Re(E_amp e^{i omega t}). In mm and mm/c: curl_mm E = -c dB/dt_mm, c curl_mm B = dE/dt_mm.
struct ModeCase {
  const char *name;
  int rows, cols;
  std::vector<double> a;            // [E0] (owns its values: the case outlives the braced list)
  double cell_length;               // [m]
};
class PillboxMaxwell : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PillboxMaxwell, AnalyticModesSatisfyMaxwell)
{
  const ModeCase c = GetParam();
  MatrixNd a = matrix(c.rows, c.cols, c.a) * E0;
  auto cav = small_cavity(a, 0.05, c.cell_length);
  auto field = [&](double x, double y, double z, double t) {
    const auto f = cav->get_field_analytic(x, y, z);
    const std::complex<double> e = std::polar(1.0, omega * t);
    StaticVector<3> E, B;
    for (int i = 0; i < 3; ++i) {
      E[i] = (f[i] * e).real();
      B[i] = (f[3 + i] * e).real();
    }
    return std::make_pair(E, B);
  };
  const double h = 1e-3;  // [mm] difference step: truncation ~ h^2 k^2 ~ 1e-9 relative
  const double R = cav->get_radius() * 1e3;
  for (auto p : {StaticVector<3>(0.3 * R, 0.2 * R, 17.0), StaticVector<3>(-0.5 * R, 0.1 * R, 43.0),
                 StaticVector<3>(0.05 * R, -0.6 * R, 71.0)}) {
    for (double t : {0.0, 37.0, 101.0})  // to 1e-6 of E0 omega, the size of the derivatives
      expect_maxwell(field, p, t, h, E0 * omega, 1e-6, c.name, false);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PillboxMaxwell,
                         ::testing::Values(ModeCase{"TM010", 1, 1, {1.0}, 0.1},
                                           ModeCase{"TM0n0 and TM01n above cut-off", 1, 2, {1.0, 0.4}, 0.2},
                                           ModeCase{"TM01n below cut-off", 1, 2, {1.0, 0.4}, 0.08},
                                           ModeCase{"dipole and quadrupole orders", 3, 2, {0.5, 0.2, 1.0, 0.3, 0.4, 0.1}, 0.2}),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

// One lambda/2 TM010 cell at 1.3 GHz, 10 MV/m: the tabulated field and the beam through it.
class PillboxCell : public ::testing::Test {
protected:
  static std::shared_ptr<Pillbox_Cavity> cell;
  static void SetUpTestSuite() { cell = std::make_shared<Pillbox_Cavity>(matrix(1, 1, {E0}), f_rf, lambda / 2.0, 1.0); }
  static void TearDownTestSuite() { cell.reset(); }
};
std::shared_ptr<Pillbox_Cavity> PillboxCell::cell;

TEST_F(PillboxCell, TabulatedTM010FieldAndWindow)
{
  Pillbox_Cavity &c = *cell;
  c.set_t0(0.0);
  c.set_phi(0.0);
  const double R = c.get_radius() * 1e3, T = c.get_period();
  // Ez = E0 J0(2.40483 r/R): J0(1.202415) = 0.66992863 at half radius (spline error ~ 1e-4)
  EXPECT_NEAR(c.get_field(R / 2.0, 0.0, 30.0, 0.0).first[2] / E0, 0.66992863, 5e-4);
  EXPECT_NEAR(c.get_field(0.0, -R / 2.0, 80.0, 0.0).first[2] / E0, 0.66992863, 5e-4);
  // on axis Ez(t) = E0 cos(omega t) and the transverse fields vanish; the B-spline (samples as
  // control points) lowers the peak by (K h)^2 / 12 = 5e-5 at the axis node
  const double axis = c.get_field(0.0, 0.0, 57.0, 0.0).first[2] / E0;
  EXPECT_NEAR(axis, 1.0, 1e-4);
  for (double t : {0.1 * T, 0.25 * T, 0.6 * T, 0.9 * T}) {
    const auto F = c.get_field(0.0, 0.0, 57.0, t);
    EXPECT_NEAR(F.first[2] / E0, axis * std::cos(omega * t), 1e-12);
    EXPECT_EQ(F.first[0], 0.0);
    EXPECT_EQ(F.second[1], 0.0);
  }
  // B_phi = -(E0/c) J1(k r) sin(omega t): a quarter period after E, by Faraday's law
  const double J1_half = 0.49890597;  // J1(1.202415)
  EXPECT_NEAR(c.get_field(R / 2.0, 0.0, 30.0, T / 4.0).second[1] * clight / E0, -J1_half, 5e-4);
  EXPECT_NEAR(c.get_field(R / 2.0, 0.0, 30.0, 0.0).second[1] * clight / E0, 0.0, 1e-9);
  // Faraday's law on the tabulated field: d(Ez)/dr = c dB_phi/dt (interpolation error ~1e-3)
  const double r = 0.4 * R, h = 0.5, t = 0.3 * T;
  const double dEz_dr = (c.get_field(r + h, 0.0, 20.0, t).first[2] - c.get_field(r - h, 0.0, 20.0, t).first[2]) / (2 * h);
  const double dB_dt = (c.get_field(r, 0.0, 20.0, t + h).second[1] - c.get_field(r, 0.0, 20.0, t - h).second[1]) / (2 * h);
  EXPECT_NEAR(dEz_dr, clight * dB_dt, 2e-3 * E0 * omega);

  // window: zero outside the length, also with a static field; NaN beyond the radius
  c.set_static_Bfield(0.1, 0.2, 0.3);
  const double Lmm = c.get_length() * 1e3;
  for (double z : {-1e-9, Lmm + 1e-6}) {
    const auto F = c.get_field(1.0, 1.0, z, 0.0);
    EXPECT_EQ(F.first[2], 0.0);
    EXPECT_EQ(F.second[2], 0.0);
  }
  EXPECT_EQ(c.get_field(0.0, 0.0, 10.0, 0.0).second[2], 0.3);
  EXPECT_TRUE(std::isnan(c.get_field(R + 0.1, 0.0, 10.0, 0.0).first[0]));
  EXPECT_TRUE(std::isnan(c.get_field(0.0, 0.0, std::nan(""), 0.0).first[0]));
  c.set_static_Bfield(0.0, 0.0, 0.0);
  // the active range: z0 = 10 mm reads cavity coordinate 10 mm at z = 0
  const auto at10 = c.get_field(5.0, 3.0, 10.0, 0.0);
  c.set_z0(0.01);
  EXPECT_EQ(c.get_field(5.0, 3.0, 0.0, 0.0), at10);
  EXPECT_NEAR(c.get_length(), (Lmm - 10.0) / 1e3, 1e-12);
  c.set_z0(1.0);  // beyond z1
  EXPECT_EQ(c.get_z0(), 0.0);
  c.set_z1(5.0);  // beyond the full length
  EXPECT_NEAR(c.get_z1(), lambda / 2.0, 1e-12);
  c.set_cell_length(lambda / 2.0);  // same key: same table; the range stays within the full length
  c.set_z0(0.02);
  c.set_cell_length(lambda / 2.0);
  EXPECT_NEAR(c.get_z1(), lambda / 2.0, 1e-12);
  c.set_z0(0.0);
}

TEST_F(PillboxCell, AutophasedEnergyGainIsE0LambdaOverPi)
{
  Pillbox_Cavity &c = *cell;
  c.set_odeint_epsabs(1e-8);  // [MeV/c] on the momenta: far below the 1e-3 relative check
  c.set_phi(0.0);
  c.unset_t0();
  const Particle p = electron(1e5);  // ultra-relativistic: beta = 1 - 1.3e-11
  c.autophase(p);
  ASSERT_TRUE(c.t0_is_set());
  const double expected = E0 * lambda / pi / 1e6;  // [MeV] 0.734053
  EXPECT_NEAR(expected, 0.734053, 1e-6);
  EXPECT_NEAR(gain_through(c, p), expected, 1e-3 * expected);
  for (double delta : {30.0, 60.0, 120.0}) {
    c.set_phid(delta);
    EXPECT_NEAR(gain_through(c, p), expected * std::cos(delta * pi / 180.0), 1e-3 * expected) << delta;
  }
  c.set_phi(0.0);
}

// Two identical cells in a lattice: they share one table, the lattice phases each on the beam
// and the electron gains twice E0 lambda / pi.
TEST_F(PillboxCell, TwoCellsInALatticeArePhasedOneByOne)
{
  auto first = std::dynamic_pointer_cast<Pillbox_Cavity>(cell->clone());
  auto second = std::make_shared<Pillbox_Cavity>(matrix(1, 1, {E0}), f_rf, lambda / 2.0, 1.0);
  EXPECT_EQ(second->get_field_mesh(), cell->get_field_mesh());
  for (auto &c : {first, second}) {
    c->unset_t0();
    c->set_phi(0.0);
    c->set_z0(0.0);
    c->set_z1(-1.0);
    c->set_odeint_epsabs(1e-8);  // [MeV/c]
  }
  Lattice lattice;
  lattice.append_ref(first);
  lattice.append_ref(second);
  Bunch6d bunch(1);
  bunch.get_particle(0) = electron(1e5, 17.0);
  const Bunch6d out = lattice.track(bunch);
  EXPECT_TRUE(first->t0_is_set() && second->t0_is_set());
  const double expected = 2.0 * E0 * lambda / pi / 1e6;  // [MeV]
  EXPECT_NEAR(out.get_particle(0).Pc - 1e5, expected, 1e-3 * expected);
}

TEST(PillboxTable, SharingFollowsTheKey)
{
  const size_t size0 = Pillbox_Cavity::field_table_size();
  auto a = small_cavity(matrix(1, 1, {E0}));
  auto b = small_cavity(matrix(1, 1, {E0}));
  EXPECT_EQ(a->get_field_mesh(), b->get_field_mesh());  // same key shares
  b->set_phid(30.0);
  b->set_static_Bfield(0.0, 0.0, 1.0);
  EXPECT_EQ(a->get_field_mesh(), b->get_field_mesh());  // evaluation settings are not in the key
  auto clone = std::dynamic_pointer_cast<Pillbox_Cavity>(a->clone());
  EXPECT_EQ(clone->get_field_mesh(), a->get_field_mesh());
  EXPECT_EQ(clone->get_phid(), 0.0);

  struct Other { const char *what; std::shared_ptr<Pillbox_Cavity> cav; };
  for (const Other &o : {Other{"negative cells", small_cavity(matrix(1, 1, {E0}), -0.05)},
                         Other{"other cell length", small_cavity(matrix(1, 1, {E0}), 0.05, 0.11)},
                         Other{"other mode mix", small_cavity(matrix(1, 2, {E0, 0.3 * E0}))}})
    EXPECT_NE(o.cav->get_field_mesh(), a->get_field_mesh()) << o.what;
  // one design at another gradient: the same table, the field scaled
  auto stronger = small_cavity(matrix(1, 1, {2.5 * E0}));
  EXPECT_EQ(stronger->get_field_mesh(), a->get_field_mesh());
  a->set_t0(0.0);
  stronger->set_t0(0.0);
  EXPECT_DOUBLE_EQ(stronger->get_field(20.0, 10.0, 1.0, 30.0).second[1], 2.5 * a->get_field(20.0, 10.0, 1.0, 30.0).second[1]);
  // a 1 x 2 and a 2 x 1 matrix with the same values are different modes
  auto row = small_cavity(matrix(1, 2, {E0, 0.5 * E0})), col = small_cavity(matrix(2, 1, {E0, 0.5 * E0}));
  EXPECT_NE(row->get_field_mesh(), col->get_field_mesh());
  // NaN coefficients still find their entry
  auto n1 = small_cavity(matrix(1, 1, {std::nan("")})), n2 = small_cavity(matrix(1, 1, {std::nan("")}));
  EXPECT_EQ(n1->get_field_mesh(), n2->get_field_mesh());

  // changing a key parameter moves one cavity only
  const PillboxMesh *shared = a->get_field_mesh();
  b->set_coefficients(matrix(1, 2, {E0, 0.2 * E0}));
  EXPECT_NE(b->get_field_mesh(), shared);
  EXPECT_EQ(a->get_field_mesh(), shared);

  // every holder gone: a new cavity of that key refills the same entry
  const size_t size1 = Pillbox_Cavity::field_table_size();
  EXPECT_GT(size1, size0);
  a.reset();
  clone.reset();
  stronger.reset();
  auto again = small_cavity(matrix(1, 1, {E0}));
  EXPECT_EQ(Pillbox_Cavity::field_table_size(), size1);
  EXPECT_NEAR(again->get_field_analytic(0.0, 0.0, 0.0)[2].real(), E0, 1e-6);
}

// ---------------------------------------------------------------- 3-d RF field map

namespace {
  // meshes of n nodes filled with f(i, j, k)
  template <class F>
  ComplexMesh3d mesh_of(size_t nx, size_t ny, size_t nz, F f)
  {
    ComplexMesh3d m(nx, ny, nz);
    for (size_t i = 0; i < nx; ++i)
      for (size_t j = 0; j < ny; ++j)
        for (size_t k = 0; k < nz; ++k)
          m.elem(i, j, k) = f(double(i), double(j), double(k));
    return m;
  }
  ComplexMesh3d constant(size_t nx, size_t ny, size_t nz, std::complex<double> v)
  {
    return mesh_of(nx, ny, nz, [v](double, double, double) { return v; });
  }
}

TEST(RFFieldMap, GeometryDirectionAndPower)
{
  const auto M = constant(3, 4, 5, 1.0);
  RF_FieldMap_CINT map(M, M, M, M, M, M, -0.01, 0.0, 0.001, 0.002, 0.01, -1.0, f_rf, 2.0);
  EXPECT_EQ(map.get_nx(), 3.0);
  EXPECT_EQ(map.get_ny(), 4.0);
  EXPECT_EQ(map.get_nz(), 5.0);
  EXPECT_EQ(map.get_nsteps(), 4);
  EXPECT_NEAR(map.get_length(), 0.04, 1e-15);
  EXPECT_NEAR(map.get_x0(), -0.01, 1e-15);
  EXPECT_NEAR(map.get_x1(), -0.008, 1e-15);
  map.set_z0(0.02);
  map.set_length(-1.0);
  EXPECT_NEAR(map.get_length(), 0.02, 1e-15);
  map.set_length(0.03);
  EXPECT_NEAR(map.get_z1(), 0.05, 1e-15);
  struct D { double given, stored; };
  for (D d : {D{-3.0, -1.0}, D{2.0, 1.0}, D{0.0, 0.0}, D{-0.0, 0.0}, D{std::nan(""), -1.0}, D{1e-300, 1.0}}) {
    map.set_direction(d.given);
    EXPECT_EQ(map.get_direction(), d.stored) << d.given;
  }
  map.set_P_actual(4.0);
  EXPECT_EQ(map.get_amplitude(), std::complex<double>(2.0));
  map.set_phid(90.0);
  EXPECT_NEAR(map.get_amplitude().real(), 0.0, 1e-15);
  EXPECT_NEAR(map.get_amplitude().imag(), 2.0, 1e-15);
  map.set_P_map(0.0);
  EXPECT_TRUE(std::isinf(std::abs(map.get_amplitude())));
  map.set_P_actual(0.0);  // no power mapped or applied: no field, not a 0/0 that loses every particle
  EXPECT_EQ(map.get_amplitude(), std::complex<double>(0.0));

  // meshes of different shapes are refused
  const auto other = constant(3, 4, 6, 1.0);
  EXPECT_THROW(RF_FieldMap_LINT(M, M, other, M, M, M, 0, 0, 1e-3, 1e-3, 1e-3, -1, f_rf, 1), std::invalid_argument);
  EXPECT_THROW(RF_FieldMap_LINT(0, 0, 0, M, other, M, 0, 0, 1e-3, 1e-3, 1e-3, -1, f_rf, 1), std::invalid_argument);
  // the default map: unit steps, no field anywhere
  RF_FieldMap_LINT empty;
  EXPECT_EQ(empty.get_hx(), 1.0);
  EXPECT_EQ(empty.get_x1(), 0.0);
  const auto F = empty.get_field(0.0, 0.0, 0.0, 0.0);
  EXPECT_EQ(F.first[2], 0.0);
  EXPECT_EQ(F.second[0], 0.0);
}

TEST(RFFieldMap, TimeFactorPowerWindowAndLostMarkers)
{
  const double T = 2.0 * pi / omega;
  const auto Ez = mesh_of(3, 3, 11, [](double, double, double k) { return std::complex<double>(1.0 + k, 0.5); });
  const auto Z = constant(3, 3, 11, 0.0);
  RF_FieldMap_LINT map(Z, Z, Ez, 0, 0, 0, -0.001, -0.001, 0.001, 0.001, 0.005, -1, f_rf, 1.0);
  map.set_t0(10.0);
  for (double t : {10.0, 10.0 + T / 4.0, 10.0 + 0.7 * T}) {
    const double psi = omega * (t - 10.0);
    EXPECT_NEAR(map.get_field(0.0, 0.0, 10.0, t).first[2], 3.0 * std::cos(psi) - 0.5 * std::sin(psi), 1e-12);
  }
  map.set_direction(-1.0);
  EXPECT_NEAR(map.get_field(0.0, 0.0, 10.0, 10.0 + T / 4.0).first[2], 0.5, 1e-12);
  map.set_P_actual(4.0);  // twice the field; the static field is not scaled
  map.set_static_Bfield(0.0, 0.0, 0.25);
  const auto F = map.get_field(0.0, 0.0, 10.0, 10.0);
  EXPECT_NEAR(F.first[2], 6.0, 1e-12);
  EXPECT_EQ(F.second[2], 0.25);
  EXPECT_EQ(map.get_field(0.0, 0.0, -1e-9, 10.0).second[2], 0.0);
  EXPECT_EQ(map.get_field(0.0, 0.0, 50.0 + 1e-9, 10.0).second[2], 0.0);
  for (double bad : {std::nan(""), double(INFINITY)})
    EXPECT_TRUE(std::isnan(map.get_field(bad, 0.0, 10.0, 10.0).first[0])) << bad;
  EXPECT_TRUE(std::isnan(map.get_field(0.0, 0.0, std::nan(""), 10.0).first[0]));
  // a magnetic-only map marks E lost where its B is NaN
  const auto Bnan = constant(3, 3, 11, std::complex<double>(std::nan(""), 0.0));
  RF_FieldMap_LINT bmap(0, 0, 0, Bnan, Bnan, Bnan, -0.001, -0.001, 0.001, 0.001, 0.005, -1, 0.0, 1.0);
  EXPECT_TRUE(std::isnan(bmap.get_field(0.0, 0.0, 10.0, 0.0).first[2]));
}

TEST(RFFieldMap, MirrorImagesFlipPolarAndAxialComponents)
{
  // a Cartesian quadrant map x, y in [0, 20] mm with generic samples
  auto f = [](double i, double j, double k) { return std::complex<double>(1.0 + 0.3 * i + 0.1 * j * j + 0.05 * k); };
  const auto A = mesh_of(11, 11, 5, f);
  RF_FieldMap_CINT map(A, A, A, A, A, A, 0.0, 0.0, 0.002, 0.002, 0.01, -1, 0.0, 0.0);
  auto same = [](std::pair<StaticVector<3>, StaticVector<3>> a, StaticVector<3> sE, StaticVector<3> sB,
                 std::pair<StaticVector<3>, StaticVector<3>> b) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(a.first[i], sE[i] * b.first[i], 1e-12);
      EXPECT_NEAR(a.second[i], sB[i] * b.second[i], 1e-12);
    }
  };
  const auto at5 = map.get_field(5.0, 7.0, 20.0, 0.0);
  same(map.get_field(-5.0, 7.0, 20.0, 0.0), {-1, 1, 1}, {1, -1, -1}, at5);
  same(map.get_field(45.0, 7.0, 20.0, 0.0), {1, 1, 1}, {1, 1, 1}, at5);
  same(map.get_field(25.0, 7.0, 20.0, 0.0), {-1, 1, 1}, {1, -1, -1}, map.get_field(15.0, 7.0, 20.0, 0.0));
  same(map.get_field(-5.0, -7.0, 20.0, 0.0), {-1, -1, 1}, {-1, -1, 1}, at5);
}

TEST(RFFieldMap, CylindricalReading)
{
  // nodes r = 0..10 mm (step 1 mm), theta a full turn in 36 steps (37 nodes), Cartesian
  // samples of a radial E field Er = r (so Ex = x, Ey = y) and an azimuthal B
  const size_t nr = 11, nt = 37, nz = 3;
  const double dtheta = pi / 18.0;
  auto node_xy = [&](double i, double j) { return std::make_pair(i * std::cos(j * dtheta), i * std::sin(j * dtheta)); };
  const auto Ex = mesh_of(nr, nt, nz, [&](double i, double j, double) { return std::complex<double>(node_xy(i, j).first); });
  const auto Ey = mesh_of(nr, nt, nz, [&](double i, double j, double) { return std::complex<double>(node_xy(i, j).second); });
  const auto Bx = mesh_of(nr, nt, nz, [&](double i, double j, double) { return std::complex<double>(-node_xy(i, j).second); });
  const auto By = Ex;
  const auto Z = constant(nr, nt, nz, 0.5);
  RF_FieldMap_LINT map(Ex, Ey, Z, Bx, By, Z, 0.0, 0.0, 0.001, dtheta, 0.001, -1, 0.0, 0.0);
  map.set_cylindrical(true);
  map.set_cylindrical(true);  // rotates once
  EXPECT_NEAR(map.get_x0(), -0.01, 1e-12);
  EXPECT_NEAR(map.get_y1(), 0.01, 1e-12);
  EXPECT_NEAR(map.get_r2_max(), 100.0, 1e-9);
  // stored components are now (Er, Etheta) = (r, 0) and (Br, Btheta) = (0, r)
  EXPECT_NEAR(map.get_Efield().elem(5, 27, 1)[0].real(), 5.0, 1e-12);
  EXPECT_NEAR(map.get_Efield().elem(5, 27, 1)[1].real(), 0.0, 1e-12);
  for (auto p : {std::make_pair(3.0, -4.0), std::make_pair(-6.5, 2.0), std::make_pair(0.0, -7.0)}) {
    const auto F = map.get_field(p.first, p.second, 1.0, 0.0);
    EXPECT_NEAR(F.first[0], p.first, 1e-9);  // linear data: exact up to the chord of the mesh
    EXPECT_NEAR(F.first[1], p.second, 1e-9);
    EXPECT_NEAR(F.second[0], -p.second, 1e-9);
    EXPECT_NEAR(F.first[2], 0.5, 1e-12);
  }
  const auto axis = map.get_field(0.0, 0.0, 1.0, 0.0);
  EXPECT_EQ(axis.first[0], 0.0);
  EXPECT_NEAR(axis.first[2], 0.5, 1e-12);
  EXPECT_TRUE(std::isnan(map.get_field(8.0, 7.0, 1.0, 0.0).first[0]));  // beyond r = 10 mm
  // back to Cartesian restores the samples
  map.set_cylindrical(false);
  EXPECT_NEAR(map.get_Efield().elem(5, 27, 1)[1].real(), Ey.elem(5, 27, 1).real(), 1e-12);

  // angular steps that cannot wrap are refused
  for (double bad : {-0.1, 0.0, 13.0}) {
    RF_FieldMap_LINT m(Ex, Ey, Z, Bx, By, Z, 0.0, 0.0, 0.001, bad, 0.001, -1, 0.0, 0.0);
    m.set_cylindrical(true);
    EXPECT_FALSE(m.is_cylindrical()) << bad;
  }
  map.set_cylindrical(true);
  map.set_hy(-1.0);
  EXPECT_NEAR(map.get_hy(), dtheta, 1e-15);

  // a quarter turn (10 nodes): the box is the first quadrant and (3, -4) is read at (3, 4)
  // with the signs of a reflection in y, which for these fields is the field itself
  auto quarter = [&](const ComplexMesh3d &m) { return mesh_of(nr, 10, nz, [&](double i, double j, double k) {
    return m.elem(size_t(i), size_t(j), size_t(k)); }); };
  const auto Zq = constant(nr, 10, nz, 0.5);
  RF_FieldMap_LINT q(quarter(Ex), quarter(Ey), Zq, quarter(Bx), quarter(By), Zq, 0.0, 0.0, 0.001, dtheta, 0.001, -1,
                     0.0, 0.0);
  q.set_cylindrical(true);
  EXPECT_NEAR(q.get_x0(), 0.0, 1e-15);
  EXPECT_NEAR(q.get_y0(), 0.0, 1e-15);
  const auto F = q.get_field(3.0, -4.0, 1.0, 0.0);
  EXPECT_NEAR(F.first[0], 3.0, 1e-9);
  EXPECT_NEAR(F.first[1], -4.0, 1e-9);
  EXPECT_NEAR(F.second[0], 4.0, 1e-9);
  EXPECT_NEAR(F.second[1], 3.0, 1e-9);
  EXPECT_NEAR(F.second[2], -0.5, 1e-12);  // Bz flips under one reflection
}

// Smoothing: the Gaussian of width s nodes with mirror boundaries keeps constants and scales
// the mirror-periodic cosine cos(pi m (i + 1/2) / N) by the kernel's cosine sum.
TEST(RFFieldMap, SmoothingOfConstantsAndACosineMode)
{
  const size_t nx = 12, ny = 5, nz = 6, m = 3;
  const double s = 1.7;
  auto cosine = [&](double i, double, double) { return std::complex<double>(std::cos(pi * m * (i + 0.5) / nx), 0.25); };
  const auto C0 = constant(nx, ny, nz, std::complex<double>(2.5, -1.0));
  const auto Cm = mesh_of(nx, ny, nz, cosine);
  RF_FieldMap_LINT map(Cm, C0, C0, C0, C0, C0, 0, 0, 1e-3, 1e-3, 1e-3, -1, 0.0, 0.0);
  map.set_smooth(s);
  double num = 0.0, den = 0.0;
  for (int d = -int(nx) + 1; d < int(nx); ++d) {
    const double w = std::exp(-(d / s) * (d / s));
    num += w * std::cos(pi * m * d / nx);
    den += w;
  }
  const double eigenvalue = num / den;
  for (size_t i = 0; i < nx; ++i) {
    const auto v = map.get_Efield().elem(i, 2, 3);
    EXPECT_NEAR(v[0].real(), eigenvalue * std::cos(pi * m * (i + 0.5) / nx), 1e-12);
    EXPECT_NEAR(v[0].imag(), 0.25, 1e-12);
    EXPECT_NEAR(v[1].real(), 2.5, 1e-12);
    EXPECT_NEAR(map.get_Bfield().elem(i, 4, 0)[2].imag(), -1.0, 1e-12);
  }
  // widths that change nothing: 0 and NaN; -s acts as s
  RF_FieldMap_LINT a(Cm, C0, C0, C0, C0, C0, 0, 0, 1e-3, 1e-3, 1e-3, -1, 0.0, 0.0), b = a;
  a.set_smooth(0.0);
  a.set_smooth(std::nan(""));
  EXPECT_EQ(a.get_Efield().data, b.get_Efield().data);
  b.set_smooth(-s);
  EXPECT_EQ(b.get_Efield().data, map.get_Efield().data);
  // a NaN node stays NaN and takes no part
  auto Cn = Cm;
  Cn.elem(4, 2, 3) = std::complex<double>(std::nan(""), 0.0);
  RF_FieldMap_LINT c(Cn, C0, C0, C0, C0, C0, 0, 0, 1e-3, 1e-3, 1e-3, -1, 0.0, 0.0);
  c.set_smooth(1.0);
  EXPECT_TRUE(std::isnan(c.get_Efield().elem(4, 2, 3)[0].real()));
  EXPECT_TRUE(std::isfinite(c.get_Efield().elem(5, 2, 3)[0].real()));
  EXPECT_NEAR(c.get_Efield().elem(4, 2, 3)[1].real(), 2.5, 1e-12);
}

// A uniform Ez over g = 50 mm at 1.3 GHz: an ultra-relativistic particle on crest gains
// E0 g sin(omega g / 2) / (omega g / 2).
TEST(RFFieldMap, UniformGapTransitTimeGain)
{
  const double g = 50.0;  // [mm]
  const auto Ez = constant(3, 3, 11, E0), Z = constant(3, 3, 11, 0.0);
  RF_FieldMap_CINT map(Z, Z, Ez, 0, 0, 0, -0.01, -0.01, 0.01, 0.01, g / 10.0 / 1e3, -1, f_rf, 1.0);
  map.set_odeint_epsabs(1e-8);
  map.set_nsteps(20);
  const Particle p = electron(1e5);
  map.autophase(p);
  const double x = omega * g / 2.0;
  const double expected = E0 * g / 1e3 * std::sin(x) / x / 1e6;  // [MeV]
  EXPECT_NEAR(gain_through(map, p), expected, 1e-4 * expected);
  const auto clone = map.clone();  // an independent copy
  std::dynamic_pointer_cast<RF_FieldMap_CINT>(clone)->set_P_actual(4.0);
  EXPECT_NEAR(gain_through(map, p), expected, 1e-4 * expected);
  EXPECT_NEAR(gain_through(*clone, p), 2.0 * expected, 2e-4 * expected);
}

// The 3-d map's direction -1 reverses the wave as the (r, z) map's does: the TM01 travelling
// wave of a uniform guide sampled towards +z and read with direction -1 is, component by
// component, the same wave sampled towards -z and read with +1 (a time-reversed E(x, -t),
// -B(x, -t)); the axis field becomes E0 cos(omega t + k z).
TEST(RFFieldMap, DirectionMinusOneReversesATravellingWave)
{
  using C = std::complex<double>;
  const double f = 3e9, w = 2.0 * pi * f / c_mm;  // [Hz], [rad/mm]
  const double k = 0.8 * w, kappa = 0.6 * w;      // [rad/mm]
  const double h = 1.0, a = 8.0;                  // [mm] node spacing, half width
  const size_t n = 17, nz = 61;
  // component c (0-2: E, 3-5: B) of the wave towards s z at node (i, j, l)
  auto sample = [&](double s, int c) {
    return [=](double i, double j, double l) {
      const double x = -a + i * h, y = -a + j * h, z = l * h, r = std::hypot(x, y), u = kappa * r;
      const C e = std::exp(C(0.0, -s * k * z)) * E0;
      const double J1_over_r = r > 0.0 ? std::cyl_bessel_j(1.0, u) / r : kappa / 2.0;
      const C Er_over_r = C(0.0, s * k / kappa) * J1_over_r * e;
      const C Bphi_over_r = C(0.0, w / kappa / clight) * J1_over_r * e;
      switch (c) {
        case 0: return x * Er_over_r;
        case 1: return y * Er_over_r;
        case 2: return std::cyl_bessel_j(0.0, u) * e;
        case 3: return -y * Bphi_over_r;
        case 4: return x * Bphi_over_r;
        default: return C(0.0);
      }
    };
  };
  auto map = [&](double s, double direction) {
    auto m = [&](int c) { return mesh_of(n, n, nz, sample(s, c)); };
    return RF_FieldMap_LINT(m(0), m(1), m(2), m(3), m(4), m(5), -a / 1e3, -a / 1e3, h / 1e3, h / 1e3, h / 1e3, -1, f,
                            direction);
  };
  RF_FieldMap_LINT rev = map(+1.0, -1.0), bwd = map(-1.0, +1.0);
  rev.set_t0(0.0);
  bwd.set_t0(0.0);
  for (double t : {0.0, 9.0, 23.0})
    for (double z : {10.0, 31.5}) {
      const auto A = rev.get_field(2.5, -1.5, z, t), B = bwd.get_field(2.5, -1.5, z, t);
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(A.first[c], B.first[c], 1e-9 * E0) << t << " " << z;
        EXPECT_NEAR(A.second[c], B.second[c], 1e-9 * E0 / clight) << t << " " << z;
      }
      // linear interpolation between nodes 1 mm apart: (k h)^2 / 8 = 3e-4
      EXPECT_NEAR(rev.get_field(0.0, 0.0, z, t).first[2], E0 * std::cos(w * t + k * z), 5e-4 * E0);
    }
}
