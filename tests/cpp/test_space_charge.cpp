// Space-charge engines against analytic fields (pair force, uniform sphere, long round beams,
// cathode images, Gauss's law in a pipe), against each other, and their settings and degenerate
// inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>

#include "Quolvar.hh"
#include "SpaceCharge_P2P.hh"
#include "SpaceCharge_PIC.hh"
#include "messages.hh"
#include "test_support.hh"

namespace {
  constexpr double K = 1.439964485044516e-9;  // [MeV/m] Coulomb force of two e at 1 mm
  const double mp = Quolvar::protonmass;

  std::string last_error_after(const std::function<void()> &f)
  {
    Quolvar::error(0);
    const std::string before = Quolvar::clog_filter().get_last_line();
    f();
    const std::string after = Quolvar::clog_filter().get_last_line();
    return after == before ? std::string() : after;
  }

  // Protons at rest, uniformly filling a sphere of radius R [mm], total charge Qtot [e].
  Bunch6dT uniform_sphere(size_t n, double R, double Qtot, unsigned seed)
  {
    std::mt19937 g(seed);
    Bunch6dT b(n);
    for (auto &p : b.get_particles()) {
      double x, y, z;
      unit_ball_point(g, x, y, z);
      p.mass = mp, p.Q = 1.0, p.N = Qtot / double(n);
      p.X = R * x, p.Y = R * y, p.Z = R * z;
    }
    return b;
  }

  // Least-squares slope of the radial force against r over particles with r in [r0, r1].
  double radial_slope(const Bunch6dT &b, const MatrixNd &F, double r0, double r1)
  {
    double num = 0.0, den = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
      const auto &p = b.get_particles()[i];
      const double r = std::sqrt(p.X * p.X + p.Y * p.Y + p.Z * p.Z);
      if (r < r0 || r > r1)
        continue;
      num += F(i, 0) * p.X + F(i, 1) * p.Y + F(i, 2) * p.Z;  // F_r r
      den += r * r;
    }
    return num / den;
  }

  using EngineFactory = std::function<std::shared_ptr<SpaceCharge>()>;
  struct EngineCase {
    const char *name;
    EngineFactory make;
  };
  std::ostream &operator<<(std::ostream &os, const EngineCase &c) { return os << c.name; }
  const EngineCase engines[] = {
    {"PIC_FreeSpace", [] { return std::make_shared<SpaceCharge_PIC_FreeSpace>(16, 16, 16); }},
    {"PIC_LongCylinder", [] { return std::make_shared<SpaceCharge_PIC_LongCylinder>(16, 16, 16, 0.1); }},
    {"PIC_HorizontalPlates", [] { return std::make_shared<SpaceCharge_PIC_HorizontalPlates>(16, 16, 16, 0.1); }},
    {"P2P", [] { return std::make_shared<SpaceCharge_P2P>(); }},
  };
}

// ---- rest-frame changes ------------------------------------------------------------------

namespace {
  struct RestFrame : ChangeCoordinates {
    using ChangeCoordinates::rest_positions;
    using ChangeCoordinates::rest_velocities;
  };
}

struct WrapCase { double z, expected; };  // [mm], coasting period 100 mm
class CoastingWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(CoastingWrap, FoldsZIntoOnePeriod)
{
  Bunch6dT b(1);
  b.get_particles()[0].mass = mp;
  b.get_particles()[0].Z = GetParam().z;
  b.set_coasting(100.0);
  RestFrame f;
  f.change_reference_frame(b, StaticVector<3>(), ParticleSelector());
  EXPECT_DOUBLE_EQ(f.rest_positions[0][2], GetParam().expected);
  // The s-based twin at beta = 0.6 keeps its period in arrival time, 100 mm / beta [mm/c]: a
  // weightless particle (N = 0) at t = -z / beta next to the particle that fixes t_mean = 0.
  const double beta = 0.6, Pc = mp * beta / std::sqrt(1.0 - beta * beta);
  Bunch6d s(2);
  for (auto &p : s.get_particles())
    p.mass = mp, p.Pc = Pc, p.N = 0.0;
  s.get_particles()[0].N = 1.0;
  s.get_particles()[1].t = -GetParam().z / beta;
  s.set_coasting(100.0 / beta);
  f.change_reference_frame(s, StaticVector<3>(), ParticleSelector());
  EXPECT_NEAR(f.rest_positions[1][2], GetParam().expected, 1e-12);
}
INSTANTIATE_TEST_SUITE_P(Positions, CoastingWrap,
                         ::testing::Values(WrapCase{70.0, -30.0}, WrapCase{-50.0, -50.0}, WrapCase{50.0, -50.0},
                                           WrapCase{-170.0, 30.0}));

TEST(RestFrame, BoostStretchesAlongTheMotionAndStopsTheComovingParticle)
{
  // gamma = 2 along z: (x, y, z) -> (x, y, 2 z); a particle moving with the frame is at rest.
  const double beta = std::sqrt(0.75), Pc = mp * std::sqrt(3.0);
  Bunch6dT b(2);
  for (auto &p : b.get_particles())
    p.mass = mp, p.Q = 1.0, p.N = 1.0, p.Pz = Pc, p.X = 1.0, p.Y = -2.0, p.Z = 3.0;
  b.get_particles()[1].Pz = 0.0;
  b.get_particles()[1].t_lost = 0.0;  // rejected: entry left as created (zero)
  RestFrame f;
  f.change_reference_frame(b, StaticVector<3>(0.0, 0.0, beta), ParticleSelector());
  EXPECT_NEAR(f.rest_positions[0][0], 1.0, 1e-15);
  EXPECT_NEAR(f.rest_positions[0][1], -2.0, 1e-15);
  EXPECT_NEAR(f.rest_positions[0][2], 6.0, 1e-12);
  EXPECT_NEAR(norm(f.rest_velocities[0]), 0.0, 1e-12);
  EXPECT_EQ(f.rest_positions[1], StaticVector<3>());
  // A Bunch6d is carried to the mean arrival time: z = v_z (t_mean - t), ahead = earlier.
  Bunch6d s(2);
  for (auto &p : s.get_particles())
    p.mass = mp, p.Q = 1.0, p.N = 1.0, p.Pc = Pc;
  s.get_particles()[0].t = -1.0, s.get_particles()[1].t = 1.0;
  f.change_reference_frame(s, StaticVector<3>(), ParticleSelector());
  EXPECT_NEAR(f.rest_positions[0][2], beta, 1e-12);
  EXPECT_NEAR(f.rest_positions[1][2], -beta, 1e-12);
}

// ---- degenerate bunches: every engine ----------------------------------------------------

class DegenerateBunches : public ::testing::TestWithParam<EngineCase> {};

TEST_P(DegenerateBunches, GiveZeroRowsOfTheRightShape)
{
  auto engine = GetParam().make();
  EXPECT_EQ(engine->compute_force(Bunch6dT(0)).rows(), 0);
  EXPECT_EQ(engine->compute_force(Bunch6d(0)).cols(), 3);

  Bunch6dT one = uniform_sphere(1, 1.0, 1e6, 1);
  MatrixNd F = engine->compute_force(one);
  ASSERT_EQ(F.rows(), 1);
  EXPECT_EQ(F.norm(), 0.0);

  Bunch6dT point = uniform_sphere(5, 1.0, 1e6, 2);
  for (auto &p : point.get_particles())
    p.X = p.Y = p.Z = 0.25;
  F = engine->compute_force(point);
  EXPECT_EQ(F.norm(), 0.0);

  Bunch6dT neutral = uniform_sphere(50, 1.0, 1e6, 3);
  for (auto &p : neutral.get_particles())
    p.Q = 0.0;
  F = engine->compute_force(neutral);
  EXPECT_EQ(F.norm(), 0.0);

  // Rejected particles get zero rows: all but one lost.
  Bunch6dT lost = uniform_sphere(50, 1.0, 1e6, 4);
  for (size_t i = 1; i < lost.size(); ++i)
    lost.get_particles()[i].t_lost = 0.0;
  F = engine->compute_force(lost);
  EXPECT_EQ(F.rows(), 50);
  EXPECT_EQ(F.norm(), 0.0);
}
// A force table reused from an earlier call (old contents everywhere): every row is rewritten,
// zero where no field acts (particles the selector rejects, bunches whose field cannot be
// resolved) and, for the others, the forces a fresh table receives.
TEST_P(DegenerateBunches, ReusedTablesKeepNoOldRows)
{
  auto engine = GetParam().make();
  struct AheadOnly : ParticleSelector {  // a selector of its own: only particles with Z > 0
    using ParticleSelector::operator();
    bool operator()(const ParticleT &p) const override { return p.is_valid() && p.Z > 0.0; }
  };
  auto into_used_table = [&](const Bunch6dT &b, const ParticleSelector &selector) {
    MatrixNd F = MatrixNd::Constant(Eigen::Index(b.size()), 3, 7.0);
    engine->compute_force(F, b, selector);
    return F;
  };
  Bunch6dT point = uniform_sphere(5, 1.0, 1e6, 2);
  for (auto &p : point.get_particles())
    p.X = p.Y = p.Z = 0.25;
  Bunch6dT lost = uniform_sphere(50, 1.0, 1e6, 4);
  for (size_t i = 1; i < lost.size(); ++i)
    lost.get_particles()[i].t_lost = 0.0;
  for (const Bunch6dT &b : {uniform_sphere(1, 1.0, 1e6, 1), point, lost})
    EXPECT_EQ(into_used_table(b, ParticleSelector()).norm(), 0.0);

  const Bunch6dT sphere = uniform_sphere(400, 1.0, 1e6, 6);
  const MatrixNd F = into_used_table(sphere, AheadOnly());
  MatrixNd fresh;
  engine->compute_force(fresh, sphere, AheadOnly());
  size_t acted = 0;
  for (size_t i = 0; i < sphere.size(); ++i) {
    const bool ahead = sphere.get_particles()[i].Z > 0.0;
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(F(i, c), ahead ? fresh(i, c) : 0.0) << i;
    acted += ahead && F.row(Eigen::Index(i)).norm() > 0.0;
  }
  EXPECT_GT(acted, 100u);  // about half of the 400 particles feel the others
}
INSTANTIATE_TEST_SUITE_P(Engines, DegenerateBunches, ::testing::ValuesIn(engines),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- settings ----------------------------------------------------------------------------

TEST(SpaceChargeSettings, MeshSizesAndBoundaryParameters)
{
  SpaceCharge_PIC_FreeSpace def, zero(0, 0, 0), eight(8);
  EXPECT_EQ(def.get_Nx() * def.get_Ny() * def.get_Nz(), 16u * 16u * 16u);
  EXPECT_EQ(zero.get_Nz(), 16u);
  EXPECT_EQ(eight.get_Nx(), 8u);
  EXPECT_EQ(eight.get_Ny(), 16u);
  SpaceCharge_PIC_LongCylinder pipe;
  EXPECT_EQ(pipe.get_Nx(), 1u);
  EXPECT_EQ(pipe.get_aperture(), 1.0);
  pipe.set_aperture(0.02);
  EXPECT_DOUBLE_EQ(pipe.get_aperture(), 0.02);
  SpaceCharge_PIC_HorizontalPlates plates(4, 4, 4, 0.005);
  EXPECT_DOUBLE_EQ(plates.get_half_gap(), 0.005);
  // A 1 x 1 x 1 mesh cannot resolve a field: refused at force time, zero forces.
  const Bunch6dT b = uniform_sphere(20, 1.0, 1e6, 5);
  MatrixNd F;
  const std::string msg = last_error_after([&] { pipe.compute_force(F, b, ParticleSelector()); });
  EXPECT_NE(msg.find("at least 2 nodes per axis"), std::string::npos) << msg;
  EXPECT_EQ(F.rows(), 20);
  EXPECT_EQ(F.norm(), 0.0);
  // Copies and assignment take the mesh and the settings.
  SpaceCharge_PIC_FreeSpace big(8, 8, 8);
  big.set_velocity_slices(3);
  big.set_smooth(0.5);
  SpaceCharge_PIC_FreeSpace copy(big);
  def = big;
  for (auto *e : {&copy, &def}) {
    EXPECT_EQ(e->get_Nx(), 8u);
    EXPECT_EQ(e->get_velocity_slices(), 3u);
    EXPECT_EQ(e->get_smooth(), 0.5);
  }
}

TEST(SpaceChargeSettings, RefusedValuesKeepTheOldOne)
{
  SpaceCharge_PIC_FreeSpace e(4, 4, 4);
  for (double bad : {-1.0, double(INFINITY), double(NAN)}) {
    std::ostringstream line;  // the refusal names the value
    line << "error: mirror-charge tolerance must be finite and non-negative, not " << bad << "\n";
    EXPECT_EQ(last_error_after([&] { e.set_mirror_charge_tolerance(bad); }), line.str());
    EXPECT_EQ(e.get_mirror_charge_tolerance(), 0.01);
  }
  e.set_mirror_charge_tolerance(0.0);
  EXPECT_EQ(e.get_mirror_charge_tolerance(), 0.0);
  e.set_smooth(0.7);
  for (double bad : {double(INFINITY), double(NAN)}) {
    EXPECT_FALSE(last_error_after([&] { e.set_smooth(bad); }).empty());
    EXPECT_EQ(e.get_smooth(), 0.7);
  }
  e.set_velocity_slices(0);
  EXPECT_EQ(e.get_velocity_slices(), 1u);
  SpaceCharge_P2P p;
  for (double bad : {-1e-3, double(NAN)}) {
    EXPECT_FALSE(last_error_after([&] { p.set_Dmin(bad); }).empty());
    EXPECT_EQ(p.get_Dmin(), 1e-9);
  }
  p.set_Dmin(0.0);
  EXPECT_EQ(p.get_Dmin(), 0.0);
}

TEST(SpaceChargeSettings, MirrorFormsRoundTrip)
{
  SpaceCharge_PIC_FreeSpace e(4, 4, 4);
  auto row = [&] { return e.get_mirror(); };
  EXPECT_TRUE(std::isnan(row()(0, 0)));
  EXPECT_EQ(row()(0, 3), 1.0);
  e.set_mirror(0.1);
  EXPECT_DOUBLE_EQ(row()(0, 2), 100.0);
  e.set_mirror(0.001, 0.002, 0.003);
  EXPECT_DOUBLE_EQ(row()(0, 0), 1.0);
  EXPECT_DOUBLE_EQ(row()(0, 1), 2.0);
  EXPECT_DOUBLE_EQ(row()(0, 2), 3.0);
  e.set_mirror(0.0, 0.0, 0.0, 0.1, 0.2, 0.3);
  const MatrixNd m = row();
  e.set_mirror(m);  // the 7-element form takes get_mirror's result back unchanged
  EXPECT_EQ(row(), m);
  MatrixNd col = m.transpose();
  e.set_mirror(0.5);
  e.set_mirror(col);
  EXPECT_EQ(row(), m);
  MatrixNd bad(1, 3);
  bad << 1, 2, 3;
  EXPECT_FALSE(last_error_after([&] { e.set_mirror(bad); }).empty());
  EXPECT_EQ(row(), m);
}

TEST(SpaceChargeSettings, NoEngineSkipsTheKickWithOneErrorLine)
{
  auto saved = Quolvar::SC_engine;
  Quolvar::SC_engine.reset();
  SpaceCharge *e = nullptr;
  const std::string msg = last_error_after([&] { e = Quolvar::space_charge_engine(); });
  EXPECT_EQ(e, nullptr);
  EXPECT_NE(msg.find("no space-charge engine"), std::string::npos);
  auto own = std::make_shared<SpaceCharge_P2P>();
  EXPECT_EQ(Quolvar::space_charge_engine(own), own.get());
  Quolvar::SC_engine = saved;
}

// ---- physics -----------------------------------------------------------------------------

TEST(SpaceChargePhysics, TwoProtonsAtGammaTwoFeelTheExactPairForce)
{
  // Same momentum along z, 1 mm apart in x: the lab force is the rest-frame Coulomb force / gamma.
  const double gamma = 2.0, Pc = mp * std::sqrt(gamma * gamma - 1.0);
  SpaceCharge_P2P engine;
  Bunch6d b(2);
  for (size_t i = 0; i < 2; ++i) {
    auto &p = b.get_particles()[i];
    p.mass = mp, p.Q = 1.0, p.N = 1.0, p.Pc = Pc, p.x = i == 0 ? 0.5 : -0.5;
  }
  MatrixNd F = engine.compute_force(b);
  EXPECT_NEAR(F(0, 0), K / gamma, 1e-12 * K);
  EXPECT_NEAR(F(1, 0), -K / gamma, 1e-12 * K);
  EXPECT_NEAR(F(0, 2), 0.0, 1e-15 * K);
  b.get_particles()[1].N = 3.0;  // the first feels three protons, the second still one
  F = engine.compute_force(b);
  EXPECT_NEAR(F(0, 0), 3.0 * K / gamma, 1e-12 * K);
  EXPECT_NEAR(F(1, 0), -K / gamma, 1e-12 * K);
  // The time-based form of the same pair.
  Bunch6dT bt(2);
  for (size_t i = 0; i < 2; ++i) {
    auto &p = bt.get_particles()[i];
    p.mass = mp, p.Q = 1.0, p.N = 1.0, p.Pz = Pc, p.X = i == 0 ? 0.5 : -0.5;
  }
  F = engine.compute_force(bt);
  EXPECT_NEAR(F(0, 0), K / gamma, 1e-12 * K);
}

// Two electrons moving along z with gamma up to 1e7, d = 1 mm apart at one time, momenta
// P (1 +- delta / 2). Along the motion (delta = 0) they are gamma d apart at rest and the
// longitudinal force is unchanged by the boost: K / gamma^2. Across it, the field of the other
// charge moving uniformly with beta_o is K gamma_o / d^2 across, and its magnetic part takes
// beta beta_o of it: K gamma_o (1 - beta beta_o), which is K / gamma for equal momenta.
struct PairCase {
  double gamma;
  double delta;     // relative momentum difference of the two
  bool along;       // separated along the motion (else across, in x)
  bool time_based;  // Bunch6dT (else Bunch6d, both at the same arrival time)
};
class PairAtHighGamma : public ::testing::TestWithParam<PairCase> {};
TEST_P(PairAtHighGamma, FeelsTheFieldOfTheOtherMovingCharge)
{
  const auto c = GetParam();
  const double me = Quolvar::electronmass, P = me * std::sqrt((c.gamma - 1.0) * (c.gamma + 1.0));
  const double Pc[2] = {P * (1.0 + 0.5 * c.delta), P * (1.0 - 0.5 * c.delta)};
  SpaceCharge_P2P engine;
  MatrixNd F;
  if (c.time_based) {
    Bunch6dT b(2);
    for (size_t i = 0; i < 2; ++i) {
      auto &p = b.get_particles()[i];
      p.mass = me, p.Q = -1.0, p.N = 1.0, p.Pz = Pc[i];
      (c.along ? p.Z : p.X) = i == 0 ? 0.5 : -0.5;
    }
    F = engine.compute_force(b);
  } else {
    Bunch6d b(2);
    for (size_t i = 0; i < 2; ++i) {
      auto &p = b.get_particles()[i];
      p.mass = me, p.Q = -1.0, p.N = 1.0, p.Pc = Pc[i], p.x = i == 0 ? 0.5 : -0.5;
    }
    F = engine.compute_force(b);
  }
  // 1 - beta_0 beta_1 = (1/gamma_0^2 + 1/gamma_1^2 + (beta_0 - beta_1)^2) / 2, without cancellation
  double g[2], beta[2];
  for (int i = 0; i < 2; ++i)
    g[i] = std::hypot(Pc[i], me) / me, beta[i] = Pc[i] / std::hypot(Pc[i], me);
  const double beta_diff = (1.0 / (g[1] * g[1]) - 1.0 / (g[0] * g[0])) / (beta[0] + beta[1]);
  const double one_minus_bb = 0.5 * (1.0 / (g[0] * g[0]) + 1.0 / (g[1] * g[1]) + beta_diff * beta_diff);
  const int axis = c.along ? 2 : 0, other = c.along ? 0 : 2;
  const double expected[2] = {c.along ? K / (c.gamma * c.gamma) : K * g[1] * one_minus_bb,
                              c.along ? -K / (c.gamma * c.gamma) : -K * g[0] * one_minus_bb};
  // Rest-frame speeds are ~delta/2, and the pair force keeps their first order only (u^2 ~ 1e-9
  // for delta = 1e-4); equal momenta: at rest up to the rounding of the momenta (~1e-16).
  const double tolerance = (1e-12 + 4.0 * c.delta * c.delta) * std::fabs(expected[0]);
  EXPECT_NEAR(F(0, axis), expected[0], tolerance);
  EXPECT_NEAR(F(1, axis), expected[1], tolerance);
  EXPECT_NEAR(F(0, other), 0.0, tolerance);
}
INSTANTIATE_TEST_SUITE_P(Gammas, PairAtHighGamma,
                         ::testing::Values(PairCase{1e5, 0.0, true, true}, PairCase{1e7, 0.0, true, true},
                                           PairCase{1e5, 0.0, false, true}, PairCase{1e6, 0.0, false, true},
                                           PairCase{1e7, 0.0, false, true}, PairCase{1e7, 0.0, false, false},
                                           PairCase{3.0, 1e-4, false, true}, PairCase{1e5, 1e-4, false, true},
                                           PairCase{1e7, 1e-4, false, false}));

struct SphereCase {
  const char *engine;
  double smooth;     // [cells], PIC only
  double tolerance;  // relative, on the fitted slope
};
class UniformSphere : public ::testing::TestWithParam<SphereCase> {};

TEST_P(UniformSphere, RadialForceHasTheCoulombSlope)
{
  // Inside a uniform sphere of charge Qtot and radius R: F = K Qtot Q r / R^3.
  const auto c = GetParam();
  const double R = 2.0, Qtot = 1e7;
  const Bunch6dT b = uniform_sphere(3000, R, Qtot, 11);
  std::shared_ptr<SpaceCharge> engine;
  if (std::string(c.engine) == "P2P") {
    auto p2p = std::make_shared<SpaceCharge_P2P>();
    p2p->set_Dmin(0.1 * R);  // soften the graininess of 3000 macro-particles
    engine = p2p;
  } else {
    auto pic = std::make_shared<SpaceCharge_PIC_FreeSpace>(32, 32, 32);
    pic->set_smooth(c.smooth);
    engine = pic;
  }
  const MatrixNd F = engine->compute_force(b);
  const double slope = radial_slope(b, F, 0.2 * R, 0.8 * R);
  EXPECT_NEAR(slope / (K * Qtot / (R * R * R)), 1.0, c.tolerance);
}
INSTANTIATE_TEST_SUITE_P(Engines, UniformSphere,
                         ::testing::Values(SphereCase{"P2P", 0.0, 0.03}, SphereCase{"PIC", 0.0, 0.03},
                                           SphereCase{"PIC", 0.5, 0.05}));

// A long round Gaussian beam: F_r = 2 K Q lambda (1 - exp(-r^2 / 2 sigma^2)) / (r gamma^2).
struct RoundBeamCase {
  bool time_based, coasting;
};
class LongRoundBeam : public ::testing::TestWithParam<RoundBeamCase> {};

TEST_P(LongRoundBeam, RadialForceMatchesTheLineChargeField)
{
  const auto c = GetParam();
  const double gamma = 10.0, beta = std::sqrt(1.0 - 1.0 / (gamma * gamma)), Pc = mp * gamma * beta;
  const double sigma = 1.0, sigma_z = 200.0, L = 2000.0;  // [mm]
  const double Qtot = 1e9;                                  // [e]
  const size_t n = 40000;
  std::mt19937 g(7);
  std::normal_distribution<double> gauss;
  std::uniform_real_distribution<double> flat(-0.5 * L, 0.5 * L);
  std::vector<double> zs(n);
  for (auto &z : zs)
    z = c.coasting ? flat(g) : sigma_z * gauss(g);
  auto lambda = [&](double z) {  // [e/mm]
    return c.coasting ? Qtot / L : Qtot / (std::sqrt(2.0 * M_PI) * sigma_z) * std::exp(-0.5 * z * z / (sigma_z * sigma_z));
  };
  SpaceCharge_PIC_FreeSpace engine(32, 32, 32);
  MatrixNd F;
  std::vector<double> xs(n), ys(n);
  if (c.time_based) {
    Bunch6dT b(n);
    for (size_t i = 0; i < n; ++i) {
      auto &p = b.get_particles()[i];
      p.mass = mp, p.Q = 1.0, p.N = Qtot / double(n), p.Pz = Pc;
      p.X = xs[i] = sigma * gauss(g), p.Y = ys[i] = sigma * gauss(g), p.Z = zs[i];
    }
    if (c.coasting)
      b.set_coasting(L);
    F = engine.compute_force(b);
  } else {
    Bunch6d b(n);
    for (size_t i = 0; i < n; ++i) {
      auto &p = b.get_particles()[i];
      p.mass = mp, p.Q = 1.0, p.N = Qtot / double(n), p.Pc = Pc;
      p.x = xs[i] = sigma * gauss(g), p.y = ys[i] = sigma * gauss(g), p.t = -zs[i] / beta;  // ahead = earlier
    }
    F = engine.compute_force(b);
  }
  double num = 0.0, den = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double r = std::hypot(xs[i], ys[i]);
    if (r < 0.3 * sigma || r > 2.5 * sigma || std::fabs(zs[i]) > 0.5 * sigma_z)
      continue;
    const double Fa = 2.0 * K * lambda(zs[i]) * (1.0 - std::exp(-0.5 * r * r / (sigma * sigma))) / (r * gamma * gamma);
    const double Fr = (F(i, 0) * xs[i] + F(i, 1) * ys[i]) / r;
    num += Fr * Fa;
    den += Fa * Fa;
  }
  EXPECT_NEAR(num / den, 1.0, 0.05);
}
INSTANTIATE_TEST_SUITE_P(Kinds, LongRoundBeam,
                         ::testing::Values(RoundBeamCase{false, false}, RoundBeamCase{true, false},
                                           RoundBeamCase{true, true}));

TEST(SpaceChargePhysics, ParticleInCellAgreesWithPairSums)
{
  // A Gaussian bunch of 13^3 = 2197 macro-particles at gamma = 3, on a quiet start: a lattice
  // (isotropic in the rest frame, +-2.5 sigma) with Gaussian weights. Random positions would
  // not do: the pair force of point charges has the Holtsmark distribution, whose variance
  // diverges, so per-particle rms comparisons with a smooth mesh field never settle.
  const double gamma = 3.0, Pc = mp * std::sqrt(gamma * gamma - 1.0);
  const double sigma = 1.0, span = 5.0, Qtot = 1e9;  // [mm], [sigma], [e]
  const int M = 12;
  const double h = span * sigma / M;
  std::vector<ParticleT> ps;
  for (int i = 0; i <= M; ++i)
    for (int j = 0; j <= M; ++j)
      for (int k = 0; k <= M; ++k) {
        ParticleT p;
        p.mass = mp, p.Q = 1.0, p.Pz = Pc;
        p.X = (i - 0.5 * M) * h, p.Y = (j - 0.5 * M) * h, p.Z = (k - 0.5 * M) * h / gamma;
        const double r2 = (p.X * p.X + p.Y * p.Y + gamma * gamma * p.Z * p.Z) / (sigma * sigma);
        p.N = Qtot * std::exp(-0.5 * r2) * h * h * h / std::pow(2.0 * M_PI * sigma * sigma, 1.5);
        ps.push_back(p);
      }
  Bunch6dT b(0);
  b.append(ps);
  SpaceCharge_P2P p2p;
  SpaceCharge_PIC_FreeSpace pic(32, 32, 32);
  const MatrixNd Fp = p2p.compute_force(b), Fm = pic.compute_force(b);
  double diff = 0.0, ref = 0.0;
  for (size_t i = 0; i < b.size(); ++i) {
    const auto &p = b.get_particles()[i];
    if (p.X * p.X + p.Y * p.Y + gamma * gamma * p.Z * p.Z > 4.0 * sigma * sigma)
      continue;
    diff += (Fp.row(i) - Fm.row(i)).squaredNorm();
    ref += Fp.row(i).squaredNorm();
  }
  EXPECT_LT(std::sqrt(diff / ref), 0.05);
}

TEST(SpaceChargePhysics, CathodeImagesAttractTheBunchToThePlane)
{
  // A uniform ball of charge Qtot at height d above the cathode and its image -Qtot at -d act
  // on each other as point charges (shell theorem, 2d > 2a): mean force -K Qtot Q / (2d)^2 on z.
  const double a = 0.5, d = 1.0, Qtot = 1e7, z_plane = 5.0;  // [mm], [mm], [e], [mm]
  Bunch6dT b = uniform_sphere(4000, a, Qtot, 21);
  for (auto &p : b.get_particles())
    p.Z += z_plane + d;
  SpaceCharge_PIC_FreeSpace engine(32, 32, 64), plain(32, 32, 64);
  engine.set_mirror(z_plane / 1000.0);  // [m]
  engine.set_mirror_charge_tolerance(0.0);
  MatrixNd F = engine.compute_force(b);
  const double image = -K * Qtot / (4.0 * d * d);
  EXPECT_NEAR(F.col(2).mean() / image, 1.0, 0.03);
  EXPECT_NEAR(F.col(0).mean() / image, 0.0, 0.01);
  // Far from the plane compared with its size (tolerance 0.01: (diagonal / 2 z_lo)^2 < 0.01) the
  // bunch gets no images: the forces are those of an engine without a mirror.
  engine.set_mirror_charge_tolerance(0.01);
  for (auto &p : b.get_particles())
    p.Z += 20.0;
  F = engine.compute_force(b);
  const MatrixNd F0 = plain.compute_force(b);
  EXPECT_LT((F - F0).norm(), 1e-9 * F0.norm());
  // A source behind the plane with images on is marked lost (NaN row); the others are not.
  engine.set_mirror_charge_tolerance(0.0);
  b.get_particles()[0].Z = z_plane - 1.0;
  F = engine.compute_force(b);
  EXPECT_TRUE(std::isnan(F(0, 0)));
  EXPECT_FALSE(std::isnan(F(1, 0)));
}

TEST(SpaceChargePhysics, UniformBeamInPipeObeysGaussLaw)
{
  // Coasting uniform round beam of radius a at rest, centred in a pipe of radius 3a:
  // F_r = 2 K Q lambda r / a^2 inside, as in free space (the wall charge adds no field inside).
  const double a = 2.0, L = 40.0, Qtot = 1e8;  // [mm], [mm], [e]
  const size_t n = 40000;
  std::mt19937 g(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0), flat(-0.5 * L, 0.5 * L);
  Bunch6dT b(n);
  for (auto &p : b.get_particles()) {
    double x, y;
    do {
      x = u(g), y = u(g);
    } while (x * x + y * y > 1.0);
    p.mass = mp, p.Q = 1.0, p.N = Qtot / double(n);
    p.X = a * x, p.Y = a * y, p.Z = flat(g);
  }
  b.set_coasting(L);
  SpaceCharge_PIC_LongCylinder engine(32, 32, 16, 3.0 * a / 1000.0);
  const MatrixNd F = engine.compute_force(b);
  double num = 0.0, den = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const auto &p = b.get_particles()[i];
    const double r = std::hypot(p.X, p.Y);
    if (r < 0.2 * a || r > 0.8 * a)
      continue;
    num += F(i, 0) * p.X + F(i, 1) * p.Y;
    den += r * r;
  }
  EXPECT_NEAR((num / den) / (2.0 * K * (Qtot / L) / (a * a)), 1.0, 0.05);
}

// A coasting, uniform round beam of radius a: inside, F_r = 2 K Q lambda r / (a^2 gamma^2), with
// lambda the charge of one period over its length in z. An s-based bunch gives its period in
// arrival time [mm/c] (length beta T), a t-based one in z [mm]. Particles spread over several
// periods must be folded into one, which gives the same beam. Both engines sum the copies of the
// other periods, so the whole period sees the endless beam, down to periods far shorter than the
// beam's radius (a line charge).
struct CoastingCase {
  const char *engine;
  bool time_based;
  double beta;  // [c], along z
  int periods;  // periods over which the particles are spread before folding
  size_t nz = 32;       // mesh nodes along z (mesh solver)
  double period = 5.0;  // [a] length of one period in z
};
std::ostream &operator<<(std::ostream &os, const CoastingCase &c)
{
  os << c.engine << (c.time_based ? "_T" : "_S") << "_beta" << c.beta << "_x" << c.periods;
  if (std::string(c.engine) == "PIC")
    os << "_nz" << c.nz;
  os << "_L" << c.period << "a";
  return os;
}
class CoastingRoundBeam : public ::testing::TestWithParam<CoastingCase> {};

TEST_P(CoastingRoundBeam, RadialForceFollowsGaussLawForTheLineDensityOfOnePeriod)
{
  const auto c = GetParam();
  const double gamma = 1.0 / std::sqrt(1.0 - c.beta * c.beta), Pc = mp * gamma * c.beta;  // [MeV/c]
  const bool pairs = std::string(c.engine) == "P2P";
  const double a = 2.0;                               // [mm]
  const double L = c.period * a;                      // [mm] period in z
  const double T = L / c.beta;                        // [mm/c] period in t
  const double Qtot = 1e8;  // [e] in one period
  const size_t n = 4000;
  std::mt19937 g(23);
  std::uniform_real_distribution<double> disc(-1.0, 1.0), phase(-0.5, 0.5);
  std::vector<double> xs(n), ys(n), us(n);  // us: position in the period, in periods
  MatrixNd F;
  auto place = [&](size_t i) {  // position in the period and, from it, the z before folding [mm]
    double x, y;
    do {
      x = disc(g), y = disc(g);
    } while (x * x + y * y > 1.0);
    xs[i] = a * x, ys[i] = a * y, us[i] = phase(g);
    return (us[i] + double(int(i % c.periods)) - 0.5 * double(c.periods - 1)) * L;
  };
  std::shared_ptr<SpaceCharge> engine;
  if (pairs) {
    auto p2p = std::make_shared<SpaceCharge_P2P>();
    p2p->set_Dmin(0.1 * a);  // soften the graininess of a few thousand macro-particles
    engine = p2p;
  } else {
    // The rest frame stretches z by gamma: with few z nodes, or at gamma = 10, the z cells are
    // many times longer than the transverse ones, and the nearest periodic copies lie within a
    // cell or two of the source; with a short period, the copies far away make the field.
    engine = std::make_shared<SpaceCharge_PIC_FreeSpace>(16, 16, c.nz);
  }
  if (c.time_based) {
    Bunch6dT b(n);
    for (size_t i = 0; i < n; ++i) {
      auto &p = b.get_particles()[i];
      p.mass = mp, p.Q = 1.0, p.N = Qtot / double(n), p.Pz = Pc;
      p.Z = place(i), p.X = xs[i], p.Y = ys[i];
    }
    b.set_coasting(L);
    F = engine->compute_force(b);
  } else {
    Bunch6d b(n);
    for (size_t i = 0; i < n; ++i) {
      auto &p = b.get_particles()[i];
      p.mass = mp, p.Q = 1.0, p.N = Qtot / double(n), p.Pc = Pc;
      p.t = -place(i) / c.beta, p.x = xs[i], p.y = ys[i];  // ahead = earlier
    }
    b.set_coasting(T);
    F = engine->compute_force(b);
  }
  // Inner disc, over the whole period.
  double num = 0.0, den = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double r = std::hypot(xs[i], ys[i]);
    if (r < 0.2 * a || r > 0.7 * a)
      continue;
    num += F(i, 0) * xs[i] + F(i, 1) * ys[i];
    den += r * r;
  }
  const double lambda = Qtot / L;  // [e/mm]
  EXPECT_NEAR((num / den) / (2.0 * K * lambda / (a * a * gamma * gamma)), 1.0, 0.05);
}
INSTANTIATE_TEST_SUITE_P(
  Kinds, CoastingRoundBeam,
  ::testing::Values(CoastingCase{"PIC", false, 0.1, 1}, CoastingCase{"PIC", true, 0.1, 1},
                    CoastingCase{"PIC", false, 0.995, 1}, CoastingCase{"PIC", true, 0.995, 1},
                    CoastingCase{"PIC", false, 0.1, 3}, CoastingCase{"PIC", true, 0.1, 3},
                    CoastingCase{"P2P", false, 0.1, 3}, CoastingCase{"P2P", true, 0.1, 3},
                    CoastingCase{"P2P", false, 0.995, 1}, CoastingCase{"P2P", true, 0.995, 1},
                    CoastingCase{"P2P", true, 0.1, 1, 32, 0.1}, CoastingCase{"P2P", true, 0.1, 1, 32, 1e-6},
                    CoastingCase{"PIC", true, 0.1, 1, 16, 1e-3}, CoastingCase{"PIC", false, 0.995, 1, 16, 1e-6},
                    CoastingCase{"PIC", true, 0.995, 1, 8}, CoastingCase{"PIC", false, 0.995, 1, 16},
                    CoastingCase{"PIC", true, 0.1, 1, 8}, CoastingCase{"PIC", true, 0.1, 1, 32, 0.5},
                    CoastingCase{"PIC", true, 0.1, 1, 8, 0.1}),
  [](const auto &info) {
    std::ostringstream os;
    os << info.param;
    std::string s = os.str();
    for (auto &ch : s)
      if (ch == '.')
        ch = 'p';
      else if (ch == '-')
        ch = 'm';
    return s;
  });

TEST(SpaceChargePhysics, VelocitySlicesCountEveryParticleOnce)
{
  // Three velocity groups +-v and 0 (the latter exactly on the inner edge of two slices). At
  // these tiny speeds the slices share one mesh, so their sum must equal the one-slice result.
  const double p_small = 1e-4;  // [MeV/c]
  Bunch6dT b = uniform_sphere(300, 1.0, 1e6, 31);
  for (size_t i = 0; i < b.size(); ++i)
    b.get_particles()[i].Pz = (int(i % 3) - 1) * p_small;
  SpaceCharge_PIC_FreeSpace one(16, 16, 16), two(16, 16, 16);
  two.set_velocity_slices(2);
  const MatrixNd F1 = one.compute_force(b), F2 = two.compute_force(b);
  EXPECT_LT((F1 - F2).norm(), 1e-6 * F1.norm());
  // With one common velocity, four slices are one slice.
  for (auto &p : b.get_particles())
    p.Pz = 100.0;
  two.set_velocity_slices(4);
  EXPECT_LT((one.compute_force(b) - two.compute_force(b)).norm(), 1e-12 * one.compute_force(b).norm());
}

class ThreadCounts : public ::testing::TestWithParam<EngineCase> {};

TEST_P(ThreadCounts, ResultsDoNotDependOnTheThreadCount)
{
  const size_t saved = Quolvar::number_of_threads;
  Bunch6dT b = uniform_sphere(20000, 1.0, 1e6, 41);
  for (auto &p : b.get_particles())
    p.Pz = 500.0;
  if (std::string(GetParam().name) == "P2P")
    b.get_particles().resize(800);  // pair sums cost N^2: 319600 pairs, several blocks
  for (double period : {0.0, 1.5}) {  // [mm] a bunch, and a coasting beam (with its copies)
    b.set_coasting(period);
    Quolvar::number_of_threads = 1;
    const MatrixNd F1 = GetParam().make()->compute_force(b);
    EXPECT_GT(F1.norm(), 0.0);
    for (size_t threads : {size_t(2), size_t(3), size_t(8)}) {
      Quolvar::number_of_threads = threads;
      const MatrixNd F = GetParam().make()->compute_force(b);
      // the same bits: sums in fixed blocks (of particles, planes or pairs, set by the bunch alone),
      // deposits by plane, FFTs line by line
      EXPECT_EQ(0, std::memcmp(F.data(), F1.data(), sizeof(double) * size_t(F1.size()))) << threads << " " << period;
    }
  }
  Quolvar::number_of_threads = saved;
}
INSTANTIATE_TEST_SUITE_P(Engines, ThreadCounts, ::testing::ValuesIn(engines),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {
  struct StorageCase {
    const char *name;
    std::function<std::shared_ptr<SpaceCharge>()> make;
  };
  std::ostream &operator<<(std::ostream &os, const StorageCase &c) { return os << c.name; }
  std::shared_ptr<SpaceCharge> free_space_slices(size_t n)
  {
    auto e = std::make_shared<SpaceCharge_PIC_FreeSpace>(16, 16, 16);
    e->set_velocity_slices(n);
    return e;
  }
}

class StorageOrder : public ::testing::TestWithParam<StorageCase> {};

TEST_P(StorageOrder, EachParticleGetsItsOwnForceAcrossBlocks)
{
  // The force on a particle is a function of the bunch, not of where the particle is stored:
  // the same bunch in reverse order, spread over several blocks of particles (the last one
  // partial, lost particles in two of them), gives each particle the same force. The deposit
  // then adds the charges in another order, so the forces agree to rounding only.
  Bunch6dT b = uniform_sphere(9001, 1.0, 1e6, 43);
  for (size_t i = 0; i < b.size(); ++i) {
    ParticleT &p = b.get_particles()[i];
    p.Pz = 500.0 + 50.0 * double(i % 7);  // [MeV/c] several slices' worth
    p.X += 0.5, p.Y += 0.5;                // [mm] off the axis: the walls' images act
  }
  b.get_particles()[10].lost_at(1.0), b.get_particles()[8500].lost_at(1.0);
  Bunch6dT reversed = b;
  std::reverse(reversed.get_particles().begin(), reversed.get_particles().end());
  const MatrixNd F = GetParam().make()->compute_force(b), R = GetParam().make()->compute_force(reversed);
  const size_t n = b.size();
  ASSERT_EQ(size_t(R.rows()), n);
  const double scale = F.cwiseAbs().maxCoeff();
  ASSERT_GT(scale, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c)  // deposits in another order: rounding of ~1e-13 of the largest force
      ASSERT_NEAR(R(Eigen::Index(n - 1 - i), c), F(Eigen::Index(i), c), 1e-10 * scale) << "particle " << i;
  EXPECT_EQ(F.row(10).norm(), 0.0);  // lost: no force
}
INSTANTIATE_TEST_SUITE_P(Engines, StorageOrder,
                         ::testing::Values(StorageCase{"FreeSpace", [] { return free_space_slices(1); }},
                                           StorageCase{"FreeSpace_3_slices", [] { return free_space_slices(3); }},
                                           StorageCase{"LongCylinder", [] {
                                                         return std::make_shared<SpaceCharge_PIC_LongCylinder>(
                                                           16, 16, 16, 0.003);
                                                       }},
                                           StorageCase{"HorizontalPlates", [] {
                                                         return std::make_shared<SpaceCharge_PIC_HorizontalPlates>(
                                                           16, 16, 16, 0.003);
                                                       }}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SpaceChargeSettings, AReusedEngineGivesTheForcesOfAFreshOne)
{
  // An engine keeps the kernel spectrum of its last solve for a solve with exactly the same
  // cells; other cells, another aperture or another smoothing width must not reuse it.
  auto same_bits = [](const MatrixNd &a, const MatrixNd &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * size_t(a.size())) == 0;
  };
  Bunch6dT small = uniform_sphere(2000, 0.05, 1e6, 51), large = uniform_sphere(2000, 0.08, 1e6, 52);
  for (Bunch6dT *b : {&small, &large})
    for (auto &p : b->get_particles())
      p.Pz = 50.0;
  SpaceCharge_PIC_LongCylinder reused(16, 16, 16, 0.001);  // R = 1 mm
  const MatrixNd first = reused.compute_force(small);
  EXPECT_TRUE(same_bits(reused.compute_force(small), first));
  EXPECT_TRUE(same_bits(reused.compute_force(large), SpaceCharge_PIC_LongCylinder(16, 16, 16, 0.001).compute_force(large)));
  EXPECT_TRUE(same_bits(reused.compute_force(small), first));
  reused.set_aperture(0.0005);  // [m]
  const MatrixNd narrow = reused.compute_force(small);
  EXPECT_TRUE(same_bits(narrow, SpaceCharge_PIC_LongCylinder(16, 16, 16, 0.0005).compute_force(small)));
  EXPECT_FALSE(same_bits(narrow, first));
  reused.set_smooth(1.5);
  SpaceCharge_PIC_LongCylinder smoothed(16, 16, 16, 0.0005);
  smoothed.set_smooth(1.5);
  const MatrixNd F_smooth = reused.compute_force(small);
  EXPECT_TRUE(same_bits(F_smooth, smoothed.compute_force(small)));
  EXPECT_FALSE(same_bits(F_smooth, narrow));
}

// A lost particle takes no part: put in front of a bunch, it changes no force on the others by a
// single bit, although every particle then sits one place further on in the groups that the
// particle passes take side by side (and the last ones fall into a group of their own or not).
struct LostInFrontCase {
  const char *name;
  bool time_based;
  double coasting;  // period: a Bunch6d's in t [mm/c], a Bunch6dT's in z [mm]; 0 = a bunch
  size_t slices;
  size_t lost;      // lost particles put in front
};
class LostInFront : public ::testing::TestWithParam<LostInFrontCase> {};

TEST_P(LostInFront, ChangesNoForceOnTheOthers)
{
  const LostInFrontCase &c = GetParam();
  constexpr size_t n = 2001;  // one block, not a whole number of groups of four
  std::mt19937_64 g(77);
  std::normal_distribution<double> gauss;
  SpaceCharge_PIC_FreeSpace engine(16, 16, 16);
  engine.set_velocity_slices(c.slices);
  auto rows_equal = [&](const MatrixNd &F, const MatrixNd &G) {  // F's rows against G's rows after the lost ones
    ASSERT_EQ(F.rows(), Eigen::Index(n));
    ASSERT_EQ(G.rows(), Eigen::Index(n + c.lost));
    EXPECT_GT(F.cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(0, std::memcmp(F.data(), G.data() + 3 * c.lost, sizeof(double) * 3 * n));
  };
  // MatrixNd is row-major with 3 columns: row i starts at 3 i
  static_assert(MatrixNd::IsRowMajor, "force rows are contiguous");
  if (c.time_based) {
    Bunch6dT bunch(n), with_lost(n + c.lost);
    for (size_t i = 0; i < n + c.lost; ++i) {
      ParticleT p;
      p.mass = Quolvar::protonmass, p.Q = 1.0, p.N = 1e8 / double(n);
      p.X = 0.3 * gauss(g), p.Y = 0.2 * gauss(g), p.Z = 1.0 * gauss(g);                // [mm]
      p.Px = 0.1 * gauss(g), p.Py = 0.1 * gauss(g), p.Pz = 300.0 * (1.0 + 0.05 * gauss(g));  // [MeV/c]
      if (i < c.lost)
        p.lost_at(0.0);
      else
        bunch.get_particles()[i - c.lost] = p;
      with_lost.get_particles()[i] = p;
    }
    bunch.set_coasting(c.coasting), with_lost.set_coasting(c.coasting);
    rows_equal(engine.compute_force(bunch), engine.compute_force(with_lost));
  }
  else {
    Bunch6d bunch(n), with_lost(n + c.lost);
    for (size_t i = 0; i < n + c.lost; ++i) {
      Particle p;
      p.mass = Quolvar::protonmass, p.Q = 1.0, p.N = 1e8 / double(n);
      p.x = 0.3 * gauss(g), p.xp = 0.3 * gauss(g), p.y = 0.2 * gauss(g), p.yp = 0.3 * gauss(g);  // [mm], [mrad]
      p.t = 1.0 * gauss(g), p.Pc = 300.0 * (1.0 + 0.05 * gauss(g));                              // [mm/c], [MeV/c]
      if (i < c.lost)
        p.lost_at(0.0);
      else
        bunch.get_particles()[i - c.lost] = p;
      with_lost.get_particles()[i] = p;
    }
    bunch.set_coasting(c.coasting), with_lost.set_coasting(c.coasting);
    rows_equal(engine.compute_force(bunch), engine.compute_force(with_lost));
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, LostInFront,
                         ::testing::Values(LostInFrontCase{"s_bunch_one_lost", false, 0.0, 1, 1},
                                           LostInFrontCase{"s_bunch_three_lost_two_slices", false, 0.0, 2, 3},
                                           LostInFrontCase{"s_coasting_two_lost", false, 8.0, 1, 2},
                                           LostInFrontCase{"t_bunch_one_lost", true, 0.0, 1, 1},
                                           LostInFrontCase{"t_coasting_three_lost", true, 8.0, 1, 3}),
                         [](const auto &info) { return std::string(info.param.name); });
