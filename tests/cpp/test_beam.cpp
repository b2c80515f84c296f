// Particles, bunches and trains: construction from tables, loss bookkeeping, motion under
// forces (with known energy gain and time of flight), conversion to the time domain, trains.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Beam.hh"
#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "Frame.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "messages.hh"
#include "test_support.hh"

namespace {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();


  // A table of n rows and the given width whose entry (i, j) is 10 i + j + 1; the columns that
  // a constructor reads as mass, Q, N stay positive.
  MatrixNd table(size_t n, size_t cols)
  {
    MatrixNd X(n, cols);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < cols; ++j)
        X(i, j) = 10.0 * double(i) + double(j) + 1.0;
    return X;
  }

  Particle proton(double Pc, double xp = 0.0, double yp = 0.0)  // [MeV/c], [mrad]
  {
    Particle p(0.0, xp, 0.0, yp, 0.0, Pc);
    p.mass = Quolvar::protonmass;
    p.Q = 1.0;
    p.N = 1.0;
    return p;
  }
}

// ---- tables in, particles out ------------------------------------------------------------------

struct WidthCase {
  const char *what;
  size_t cols;
  std::string error;  // expected error line, "" for none
  size_t size;        // particles afterwards
  double N0;          // N of particle 0 (NaN: not checked)
  int id1;            // id of particle 1 (-1: not checked)
};

class Bunch6dFromTable : public ::testing::TestWithParam<WidthCase> {};

TEST_P(Bunch6dFromTable, AcceptsEightColumnsOrMore)
{
  const WidthCase c = GetParam();
  Bunch6d B;
  const std::string err = error_line_of([&] { B = Bunch6d(table(2, c.cols), 1.5); });
  EXPECT_EQ(err, c.error);
  ASSERT_EQ(B.size(), c.size);
  EXPECT_EQ(B.S, 1.5);
  if (c.size == 0)
    return;
  const Particle &p = B.get_particle(1);
  EXPECT_EQ(p.x, 11.0);
  EXPECT_EQ(p.Pc, 16.0);
  EXPECT_EQ(p.mass, 17.0);
  EXPECT_EQ(p.Q, 18.0);
  EXPECT_EQ(B.get_particle(0).N, c.N0);
  EXPECT_EQ(p.get_id(), c.id1);
  EXPECT_TRUE(p.is_valid());
}

INSTANTIATE_TEST_SUITE_P(Widths, Bunch6dFromTable, ::testing::Values(
  WidthCase{"7", 7, "error: Bunch6d() requires an 8-. 9- or 10-column matrix as an input\n", 0, NaN, -1},
  WidthCase{"8", 8, "", 2, 1.0, 1},     // N = 1, id = row
  WidthCase{"9", 9, "", 2, 9.0, 1},     // N from column 9
  WidthCase{"10", 10, "", 2, 9.0, 20},  // id from column 10
  WidthCase{"12", 12, "", 2, 9.0, 20}));

TEST(Bunch6dFromTable, EmptyTableOfAnyWidthGivesAnEmptyBunchSilently)
{
  Bunch6d B;
  EXPECT_EQ(error_line_of([&] { B = Bunch6d(MatrixNd(0, 3), 2.0); }), "");
  EXPECT_EQ(B.size(), 0u);
  EXPECT_EQ(B.S, 2.0);
}

struct SetterCase {
  size_t cols;
  std::string error;
  double mass1;    // mass of particle 1 afterwards (existing particles had mass 5)
  double S_lost1;  // NaN or a number
  int id1;
};

class Bunch6dSetPhaseSpace : public ::testing::TestWithParam<SetterCase> {};

// Three existing lost particles of mass 5 receive a 2-row table.
TEST_P(Bunch6dSetPhaseSpace, FillsByColumns)
{
  const SetterCase c = GetParam();
  Bunch6d B(3);
  for (auto &p : B.get_particles()) {
    p.mass = 5.0;
    p.lost_at(0.5);
  }
  EXPECT_EQ(error_line_of([&] { B.set_phase_space(table(2, c.cols)); }), c.error);
  if (!c.error.empty()) {
    EXPECT_EQ(B.size(), 3u);
    return;
  }
  ASSERT_EQ(B.size(), 2u);
  const Particle &p = B.get_particle(1);
  EXPECT_EQ(p.x, 11.0);
  EXPECT_EQ(p.Pc, 16.0);
  EXPECT_EQ(p.mass, c.mass1);
  if (std::isnan(c.S_lost1))
    EXPECT_TRUE(std::isnan(p.S_lost));
  else
    EXPECT_EQ(p.S_lost, c.S_lost1);
  EXPECT_EQ(p.get_id(), c.id1);
}

INSTANTIATE_TEST_SUITE_P(Widths, Bunch6dSetPhaseSpace, ::testing::Values(
  SetterCase{5, "error: Bunch6d::set_phase_space() requires a 6-, 8-, 9-, or 10-column matrix as an input\n", 5, 0.5, 0},
  SetterCase{6, "", 5.0, 0.5, 1},    // coordinates only: still lost
  SetterCase{7, "", 5.0, 0.5, 17},   // id from column 7
  SetterCase{8, "", 17.0, NaN, 1},   // mass, Q; alive again
  SetterCase{10, "", 17.0, 20.0, 1}, // S_lost from column 10
  SetterCase{11, "", 17.0, 20.0, 21}));

struct ThrowCase {
  const char *what;
  std::function<void()> make;
  std::string text;
};

class RefusedTables : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(RefusedTables, ThrowInvalidArgumentWithTheText)
{
  const ThrowCase &c = GetParam();
  try {
    c.make();
    FAIL() << c.what << " was accepted";
  } catch (const std::invalid_argument &e) {
    EXPECT_EQ(std::string(e.what()), c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, RefusedTables, ::testing::Values(
  ThrowCase{"Bunch6d(m, N, Q, 8 cols)", [] { Bunch6d(1, 1, 1, table(2, 8)); },
            "Bunch6d() requires a 6- or 7-column matrix for its initialization\n"},
  ThrowCase{"Bunch6d(m, N, Q, empty 5 cols)", [] { Bunch6d(1, 1, 1, MatrixNd(0, 5)); },
            "Bunch6d() requires a 6- or 7-column matrix for its initialization\n"},
  ThrowCase{"Bunch6dT(m, N, Q, 5 cols)", [] { Bunch6dT(1, 1, 1, table(2, 5)); },
            "Bunch6dT() requires a 6- or 7-column matrix for its initialization\n"},
  ThrowCase{"Bunch6dT(7 cols)", [] { Bunch6dT(table(2, 7)); },
            "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input\n"},
  ThrowCase{"Bunch6dT::set_phase_space(8 cols)", [] { Bunch6dT(1).set_phase_space(table(2, 8)); },
            "Bunch6dT::set_phase_space() requires a 6-column matrix as an input\n"}));

TEST(Bunch6dFromTable, MassPopulationChargeShareThePopulation)
{
  const Bunch6d B(Quolvar::protonmass, 1e10, 1.0, table(4, 6));
  ASSERT_EQ(B.size(), 4u);
  for (const auto &p : B.get_particles()) {
    EXPECT_EQ(p.N, 2.5e9);
    EXPECT_EQ(p.mass, Quolvar::protonmass);
  }
}

TEST(Bunch6dTFromTable, TimeIsTheEarliestFiniteStart)
{
  MatrixNd X = table(3, 10);
  X(0, 9) = 5, X(1, 9) = 3, X(2, 9) = 7;
  EXPECT_EQ(Bunch6dT(X).t, 3.0);
  X(0, 9) = X(1, 9) = X(2, 9) = inf;
  EXPECT_EQ(Bunch6dT(X).t, 0.0);
  const Bunch6dT B9(table(3, 9));
  EXPECT_EQ(B9.t, 0.0);
  EXPECT_EQ(B9.get_particle(2).t0, -inf);
  EXPECT_EQ(B9.get_particle(2).get_id(), 2);
  EXPECT_EQ(Bunch6dT(table(3, 11)).get_particle(2).get_id(), 31);
}

// ---- lost particles ----------------------------------------------------------------------------

struct LossCase {
  std::string pattern;            // G good, L lost, D decayed, by position
  std::vector<int> kept, lost;    // ids afterwards (id = original position)
};

class RemoveLost : public ::testing::TestWithParam<LossCase> {};

TEST_P(RemoveLost, FillsHolesFromTheBackAndReportsFormerPositions)
{
  const LossCase c = GetParam();
  Bunch6d B(c.pattern.size());
  Bunch6dT BT(c.pattern.size());
  for (size_t i = 0; i < c.pattern.size(); ++i) {
    B.get_particle(i).set_id(int(i));
    BT.get_particle(i).set_id(int(i));
    if (c.pattern[i] == 'L')
      B.get_particle(i).lost_at(1.0), BT.get_particle(i).lost_at(1.0);
    if (c.pattern[i] == 'D')
      B.get_particle(i).lifetime = BT.get_particle(i).lifetime = 0.0;
  }
  std::vector<size_t> index{99};
  const auto &lost = B.remove_lost_particles(&index);
  std::vector<int> kept_ids, lost_ids, kept_idsT, lost_idsT;
  for (const auto &p : B.get_particles())
    kept_ids.push_back(p.get_id());
  for (const auto &p : lost)
    lost_ids.push_back(p.get_id());
  EXPECT_EQ(kept_ids, c.kept);
  EXPECT_EQ(lost_ids, c.lost);
  EXPECT_EQ(std::vector<size_t>(c.kept.begin(), c.kept.end()), index);
  for (const auto &p : BT.remove_lost_particles())
    lost_idsT.push_back(p.get_id());
  for (const auto &p : BT.get_particles())
    kept_idsT.push_back(p.get_id());
  EXPECT_EQ(kept_idsT, c.kept);
  EXPECT_EQ(lost_idsT, c.lost);
}

INSTANTIATE_TEST_SUITE_P(Patterns, RemoveLost, ::testing::Values(
  LossCase{"GLGLG", {0, 4, 2}, {3, 1}},
  LossCase{"GGG", {0, 1, 2}, {}},
  LossCase{"", {}, {}},
  LossCase{"LDL", {}, {0, 1, 2}},
  LossCase{"DGG", {2, 1}, {0}}));

TEST(WholeBunch, ReferenceParticleFallsBackToTheCentroidWhenTheFirstIdZeroIsLost)
{
  Bunch6d B(table(3, 10));  // ids 10, 20, 30 from column 10
  B.get_particle(0).set_id(0);
  B.get_particle(0).lost_at(0.0);
  B.get_particle(2).set_id(0);  // a later good id 0 does not count
  Particle ref;
  EXPECT_FALSE(B.get_reference_particle(ref));
  EXPECT_EQ(ref.x, (11.0 + 21.0) / 2.0);
}

TEST(WholeBunch, NeutralValuesWithoutGoodParticles)
{
  Bunch6d B(2);
  for (auto &p : B.get_particles())
    p.lifetime = 0.0;
  EXPECT_EQ(B.get_t_min(), inf);
  EXPECT_EQ(B.get_t_max(), -inf);
  EXPECT_EQ(B.get_t_mean(), 0.0);
  EXPECT_EQ(B.get_population(), 0.0);
  const Particle avg = B.get_average_particle();
  EXPECT_EQ(avg.mass, 0.0);  // value-initialised, never indeterminate
  EXPECT_EQ(avg.x, 0.0);
  Bunch6dT BT(2);
  BT.get_particle(0).lost_at(0.0), BT.get_particle(1).lost_at(0.0);
  EXPECT_EQ(BT.get_S_min(), inf);
  EXPECT_EQ(BT.get_S_max(), -inf);
  EXPECT_EQ(BT.get_S_mean(), 0.0);
}

TEST(WholeBunch, SMeanWeightsByInverseLongitudinalSpeed)
{
  // Massless particles at Z = 1000 and 3000 mm with betaz = 1 and 0.5.
  Bunch6dT B(2);
  ParticleT &a = B.get_particle(0), &b = B.get_particle(1);
  a.Z = 1000, a.Pz = 10;
  b.Z = 3000, b.Px = 10 * std::sqrt(3.0), b.Pz = 10;
  EXPECT_NEAR(B.get_S_mean(), 7000.0 / 3.0 / 1000.0, 1e-12);
  EXPECT_NEAR(B.get_S_mean(3000.0), 4000.0 / 3.0 / 1000.0, 1e-12);
}

// ---- polarisation ------------------------------------------------------------------------------

struct SpinCase {
  std::vector<double> row;
  std::vector<double> stored;
};

class SpinRows : public ::testing::TestWithParam<SpinCase> {};

TEST_P(SpinRows, LongerThanOneIsScaledToOne)
{
  const SpinCase c = GetParam();
  Bunch6d B(3);
  B.get_particle(1).lost_at(0.0);  // not touched, not counted
  MatrixNd M(1, 3);
  M << c.row[0], c.row[1], c.row[2];
  B.set_polarization(0.5, M);
  for (size_t i : {0u, 2u}) {
    const Particle &p = B.get_particle(i);
    EXPECT_NEAR(p.Sx, c.stored[0], 1e-15);
    EXPECT_NEAR(p.Sy, c.stored[1], 1e-15);
    EXPECT_NEAR(p.Sz, c.stored[2], 1e-15);
    EXPECT_EQ(p.anomalous_magnetic_moment, 0.5);
  }
  EXPECT_EQ(B.get_particle(1).Sx, 0.0);
  EXPECT_TRUE(std::isnan(B.get_particle(1).anomalous_magnetic_moment));
}

INSTANTIATE_TEST_SUITE_P(Rows, SpinRows, ::testing::Values(
  SpinCase{{3, 0, 4}, {0.6, 0, 0.8}},
  SpinCase{{0.3, 0, 0.4}, {0.3, 0, 0.4}},
  SpinCase{{0, 0, 2}, {0, 0, 1}}));

TEST(SpinRows, AsManyRowsAsParticlesIncludingLostOnesIsRefused)
{
  Bunch6dT B(3);
  B.get_particle(1).lost_at(0.0);
  const std::string err = error_line_of([&] { B.set_polarization(0.5, table(3, 3)); });
  EXPECT_EQ(err, "error: Bunch6dT::set_polarization() requires a 3-column matrix with as many rows as particles in the bunch\n");
  EXPECT_EQ(B.get_particle(0).Sx, 0.0);
}

// ---- motion ------------------------------------------------------------------------------------

TEST(Motion, ZeroForceIsADriftBitForBit)
{
  Bunch6d A(table(5, 8)), B(table(5, 8));
  for (size_t i = 0; i < 5; ++i) {
    Particle &a = A.get_particle(i), &b = B.get_particle(i);
    a.mass = b.mass = Quolvar::electronmass;
    a.xp = b.xp = 3.0 * double(i) - 5.0;
    a.lifetime = b.lifetime = 1e6;
  }
  A.drift(0.25);
  B.apply_force(MatrixNd::Zero(5, 3), 250.0);
  for (size_t i = 0; i < 5; ++i) {
    const Particle &a = A.get_particle(i), &b = B.get_particle(i);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.t, b.t);
    EXPECT_EQ(a.xp, b.xp);
    EXPECT_EQ(a.lifetime, b.lifetime);
  }
  EXPECT_EQ(A.S, B.S);

  Bunch6dT AT(table(5, 8)), BT(table(5, 8));
  AT.drift(40.0);
  BT.apply_force(MatrixNd::Zero(5, 3), 40.0);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(AT.get_particle(i).X, BT.get_particle(i).X);
    EXPECT_EQ(AT.get_particle(i).Z, BT.get_particle(i).Z);
    EXPECT_EQ(AT.get_particle(i).Pz, BT.get_particle(i).Pz);
  }
  EXPECT_EQ(AT.t, BT.t);
}

struct StopCase {
  const char *what;
  bool kick;   // kick (step in m) or apply_force (step in mm)
  double Fz;   // [MeV/m]
  double Fx;
};

class StoppingForce : public ::testing::TestWithParam<StopCase> {};

// A proton of 100 MeV/c under a strong decelerating force over 1 m would turn back: it is marked
// lost at the S before the step with its coordinates untouched.
TEST_P(StoppingForce, MarksLostAtTheOldSAndLeavesCoordinates)
{
  const StopCase c = GetParam();
  Bunch6d B;
  B.append(std::vector<Particle>{proton(100.0, 1.0, 2.0), proton(100.0)});
  B.S = 3.0;
  MatrixNd F = MatrixNd::Zero(2, 3);
  F(0, 0) = c.Fx, F(0, 2) = c.Fz;
  const Particle before = B.get_particle(0);
  if (c.kick)
    B.kick(F, 1.0);
  else
    B.apply_force(F, 1000.0);
  const Particle &p = B.get_particle(0);
  EXPECT_EQ(p.S_lost, 3.0);
  EXPECT_EQ(p.x, before.x);
  EXPECT_EQ(p.xp, before.xp);
  EXPECT_EQ(p.t, before.t);
  EXPECT_EQ(p.Pc, before.Pc);
  EXPECT_TRUE(B.get_particle(1).is_valid());
  EXPECT_EQ(B.S, c.kick ? 3.0 : 4.0);
}

INSTANTIATE_TEST_SUITE_P(Forces, StoppingForce, ::testing::Values(
  StopCase{"apply_force", false, -1e4, 0.0},
  StopCase{"kick", true, -1e4, 0.0},
  StopCase{"NaN Fx, apply_force", false, 0.0, NaN},
  StopCase{"NaN Fx, kick", true, 0.0, NaN}));

// A kick without longitudinal force (a wake's dipole kick, a thin magnetic kick) turns the
// momentum: |P| stays, the transverse momenta change by F T as they do under any force. Held at
// fixed Pz, the kick would add about P x'^2 / 2 (100 MeV/c at 76 mrad: 0.29 MeV/c).
struct TurnCase {
  double xp, yp;  // [mrad]
  double Fx, Fy;  // [MeV/m]
};
class TransverseKick : public ::testing::TestWithParam<TurnCase> {};
TEST_P(TransverseKick, KeepsTheMomentumAndGivesTheTransverseImpulse)
{
  const TurnCase c = GetParam();
  const double dS = 0.5;  // [m]
  Bunch6d turned, pushed;
  turned.append(std::vector<Particle>{proton(100.0, c.xp, c.yp)});
  pushed = turned;
  MatrixNd F(1, 3);
  F << c.Fx, c.Fy, 0.0;
  turned.kick(F, dS);
  F(0, 2) = 1e-300;  // a longitudinal force too small to count: the momentum is not turned
  pushed.kick(F, dS);
  const Particle &a = turned.get_particle(0), &b = pushed.get_particle(0);
  EXPECT_EQ(a.Pc, 100.0);
  // the same transverse momenta (rounding of the two forms)
  const auto P_perp = [](const Particle &p, double slope) {
    return p.Pc * slope / Quolvar::scaled_norm(p.xp, p.yp, 1000.0);
  };
  EXPECT_NEAR(P_perp(a, a.xp), P_perp(b, b.xp), 1e-13 * 100.0);
  EXPECT_NEAR(P_perp(a, a.yp), P_perp(b, b.yp), 1e-13 * 100.0);
  // the fixed-Pz form gains |P_perp1|^2 - |P_perp0|^2 over 2 P
  const double gain = b.Pc - 100.0;
  const double p0 = 100.0 * std::hypot(c.xp, c.yp) / Quolvar::scaled_norm(c.xp, c.yp, 1000.0);
  const double p1 = std::hypot(P_perp(b, b.xp), P_perp(b, b.yp));
  EXPECT_NEAR(gain, (p1 * p1 - p0 * p0) / 200.0, 1e-2 * std::fabs(gain) + 1e-12);
}
INSTANTIATE_TEST_SUITE_P(Slopes, TransverseKick, ::testing::Values(
  TurnCase{0.0, 0.0, 0.2, 0.0}, TurnCase{76.0, 0.0, -0.2, 0.0}, TurnCase{76.0, -40.0, 0.05, 0.3},
  TurnCase{-300.0, 100.0, 0.0, -0.5}));  // 0.1 MeV/m gives 0.5 MeV/c over 0.5 m at beta 0.106

TEST(Motion, WrongForceTableShapeIsRefusedAndNothingMoves)
{
  Bunch6d B(table(3, 8));
  const Bunch6d before = B;
  const std::string err = error_line_of([&] { B.apply_force(MatrixNd::Zero(2, 3), 10.0); });
  EXPECT_EQ(err, "error: Bunch6d::apply_force() requires a force matrix with 3 columns and one row per particle\n");
  EXPECT_EQ(B.S, before.S);
  EXPECT_EQ(B.get_particle(2).x, before.get_particle(2).x);
  Bunch6dT BT(table(3, 8));
  EXPECT_NE(error_line_of([&] { BT.kick(MatrixNd::Zero(3, 2), 10.0); }), "");
  EXPECT_EQ(BT.get_particle(0).Px, 2.0);
}

// A constant longitudinal force Fz along the motion does work Fz L, and the exact time of flight
// follows from dt/dz = E/p with E = E0 + Fz z: c t = (p1 - p0) / Fz.
struct GainRun {
  double T;  // [mm/c] time of flight
  double K;  // [MeV] kinetic energy at the end
};

static GainRun accelerate_proton(int steps)
{
  const double Fz = 10.0, L = 1.0;  // [MeV/m], [m]
  Bunch6d B;
  B.append(std::vector<Particle>{proton(1000.0)});
  const double K0 = B.get_particle(0).get_kinetic_energy();
  MatrixNd F = MatrixNd::Zero(1, 3);
  F(0, 2) = Fz;
  for (int i = 0; i < steps; ++i)
    B.apply_force(F, 1000.0 * L / steps);
  EXPECT_NEAR(B.S, L, 1e-12);
  return {B.get_particle(0).t, B.get_particle(0).get_kinetic_energy() - K0};
}

TEST(Motion, ProtonGainsFzTimesLengthAndTimeOfFlightConvergesAtSecondOrder)
{
  const double m = Quolvar::protonmass, P0 = 1000.0, Fz_mm = 10.0 / 1000.0;  // [MeV/mm]
  const double E1 = std::hypot(m, P0) + 10.0;
  const double T_exact = (std::sqrt(E1 * E1 - m * m) - P0) / Fz_mm;  // [mm/c]
  const GainRun r100 = accelerate_proton(100);  // steps of 10 mm
  EXPECT_NEAR(r100.K, 10.0, 1e-7);
  const double e1 = std::fabs(accelerate_proton(50).T - T_exact);
  const double e2 = std::fabs(r100.T - T_exact);
  const double e3 = std::fabs(accelerate_proton(200).T - T_exact);
  EXPECT_GT(e1, 0.0);
  EXPECT_NEAR(e1 / e2, 4.0, 0.2);  // halving the step divides the error by 4
  EXPECT_NEAR(e2 / e3, 4.0, 0.2);
}

TEST(Motion, ForceThatReversesPzKeepsTimeDomainParticlesGood)
{
  Bunch6dT B(1);
  ParticleT &p = B.get_particle(0);
  p.mass = Quolvar::electronmass, p.Pz = 1.0;
  MatrixNd F = MatrixNd::Zero(1, 3);
  F(0, 2) = -1e4;  // 10 MeV/mm, over 1 mm/c removes 10 MeV/c
  B.apply_force(F, 1.0);
  EXPECT_TRUE(p.is_valid());
  EXPECT_LT(p.Pz, 0.0);
  EXPECT_EQ(B.t, 1.0);
}

// ---- time domain and trains --------------------------------------------------------------------

TEST(Conversion, ArrivalTimesBecomeTimeWindows)
{
  Bunch6d B(3);
  const double ts[3] = {5, 2, 9};
  for (size_t i = 0; i < 3; ++i) {
    B.get_particle(i) = proton(100.0);
    B.get_particle(i).t = ts[i];
  }
  B.S = 2.5;
  B.set_coasting(7.0);
  const Bunch6dT fwd(B);
  const Bunch6dT bwd(B, 1.0, true);
  EXPECT_EQ(fwd.t, 2.0);
  EXPECT_EQ(bwd.t, 9.0);
  EXPECT_EQ(fwd.coasting(), 0.0);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fwd.get_particle(i).t0, ts[i]);
    EXPECT_EQ(fwd.get_particle(i).t1, inf);
    EXPECT_EQ(bwd.get_particle(i).t0, -inf);
    EXPECT_EQ(bwd.get_particle(i).t1, ts[i]);
    EXPECT_EQ(fwd.get_particle(i).Z, 2500.0);
    EXPECT_EQ(bwd.get_particle(i).Z, 1000.0);
    EXPECT_EQ(fwd.get_particle(i).Pz, 100.0);
  }
}

TEST(Conversion, LostAndDecayedParticlesArriveLostAndDoNotSetTheTime)
{
  Bunch6d B(3);
  for (size_t i = 0; i < 3; ++i)
    B.get_particle(i) = proton(100.0);
  B.get_particle(0).t = 4, B.get_particle(0).S_lost = 12.5;
  B.get_particle(1).t = 1, B.get_particle(1).lifetime = 0.0;
  B.get_particle(2).t = 6;
  const Bunch6dT T(B);
  ASSERT_EQ(T.size(), 3u);
  EXPECT_EQ(T.get_particle(0).t_lost, 4.0);
  EXPECT_EQ(T.get_particle(1).t_lost, 1.0);
  EXPECT_TRUE(T.get_particle(2).is_valid());
  EXPECT_EQ(T.t, 6.0);
  EXPECT_EQ(Bunch6dT(Bunch6d()).t, inf);
  EXPECT_EQ(Bunch6dT(Bunch6d(), NaN, true).t, -inf);
}

// A particle whose coordinates are not all finite cannot cross the plane: it arrives lost, at
// its own time when that is a number (else at the bunch's time, so that it is not taken for a
// live one), and sets neither edge of the bunch's time, in either direction and either form.
TEST(Conversion, ParticlesWithCoordinatesThatAreNotNumbersArriveLost)
{
  struct Broken {
    int column;  // x, xp, y, yp, t, Pc
    double value;
  };
  for (const Broken c : {Broken{0, NaN}, Broken{1, inf}, Broken{2, -inf}, Broken{3, NaN}, Broken{4, -inf},
                         Broken{4, inf}, Broken{4, NaN}, Broken{5, NaN}, Broken{5, inf}}) {
    Bunch6d B(3);
    const double ts[3] = {5, 3, 8};  // [mm/c]
    for (size_t i = 0; i < 3; ++i) {
      B.get_particle(i) = proton(100.0);
      B.get_particle(i).t = ts[i];
    }
    Particle &p = B.get_particle(1);
    double *field[6] = {&p.x, &p.xp, &p.y, &p.yp, &p.t, &p.Pc};
    *field[c.column] = c.value;
    if (c.column != 4)
      B.get_particle(0).t = 10.0;  // the broken one (t = 3) would be the earliest
    for (bool backward : {false, true})
      for (bool framed : {false, true}) {
        const Bunch6dT T = framed ? Bunch6dT(B, Frame(), backward) : Bunch6dT(B, NaN, backward);
        ASSERT_EQ(T.size(), 3u);
        EXPECT_FALSE(T.get_particle(1).is_valid()) << c.column << " " << c.value;
        EXPECT_FALSE(std::isnan(T.get_particle(1).t_lost)) << c.column;
        EXPECT_TRUE(T.get_particle(0).is_valid() && T.get_particle(2).is_valid());
        const double first = std::min(B.get_particle(0).t, 8.0), last = std::max(B.get_particle(0).t, 8.0);
        EXPECT_EQ(T.t, backward ? last : first) << c.column << " " << c.value << " backward " << backward;
        const double own = B.get_particle(1).t;
        EXPECT_EQ(T.get_particle(1).t_lost, std::isnan(own) ? T.t : own) << c.column;
      }
  }
}

TEST(Trains, SpacedAppendsPlaceMeansOneSpacingApart)
{
  Bunch6d B(3);
  const double ts[3] = {4, 8, 9};  // mean 7
  for (size_t i = 0; i < 3; ++i)
    B.get_particle(i).t = ts[i];
  B.append(std::vector<Particle>{Particle()});
  B.get_particle(3).t = 1000.0;
  B.get_particle(3).lost_at(0.0);  // lost: neither counted nor moved
  const Beam beam(3, B, 100.0);
  ASSERT_EQ(beam.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(beam[k].get_average_particle().t, 7.0 + 100.0 * double(k), 1e-12);
    EXPECT_EQ(beam[k].get_particle(3).t, 1000.0);
  }
  EXPECT_EQ(beam[0].get_particle(0).t, 4.0);  // the first bunch is B itself
}

TEST(Trains, AssigningOneOfItsOwnBunchesKeepsIt)
{
  Bunch6d B(table(2, 8));
  Beam beam(3, B, 10.0);
  beam = beam[2];
  ASSERT_EQ(beam.size(), 1u);
  EXPECT_EQ(beam[0].get_particle(0).t, 5.0 + 20.0);
}

TEST(Trains, TimeDomainTrainFromBeamKeepsEachBunchAtItsOwnS)
{
  Bunch6d a(table(2, 8), 1.0), b(table(2, 8), 2.0);
  Beam beam(a);
  beam.append(b);
  const BeamT T(beam);
  ASSERT_EQ(T.size(), 2u);
  EXPECT_EQ(T[0].get_particle(0).Z, 1000.0);
  EXPECT_EQ(T[1].get_particle(1).Z, 2000.0);
  EXPECT_EQ(T[1].t, 5.0);
  EXPECT_THROW(T.at(2), std::out_of_range);
}

// ---- placement ---------------------------------------------------------------------------------

struct DisplaceCase {
  const char *what;
  std::vector<double> args;  // dx, dy, dz, dt, roll, pitch, yaw
  double dx_expected, dy_expected;  // shift of x and y of a particle with xp = yp = 0
  double dt_expected;               // shift of its t
};

class Displaced : public ::testing::TestWithParam<DisplaceCase> {};

TEST_P(Displaced, MovesGoodParticlesAndDropsTheOthers)
{
  const DisplaceCase c = GetParam();
  Bunch6d B(3);
  for (size_t i = 0; i < 3; ++i)
    B.get_particle(i) = proton(100.0);
  B.get_particle(1).lost_at(0.0);
  B.get_particle(2).x = 1.0;
  const auto &a = c.args;
  const Bunch6d D = B.displaced(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
  ASSERT_EQ(D.size(), 2u);
  EXPECT_TRUE(D.get_lost_particles().empty());
  for (size_t k = 0; k < 2; ++k) {
    const Particle &p = D.get_particle(k), &p0 = B.get_particle(2 * k);
    EXPECT_NEAR(p.x, p0.x + c.dx_expected, 1e-12);
    EXPECT_NEAR(p.y, p0.y + c.dy_expected, 1e-12);
    EXPECT_NEAR(p.t, p0.t + c.dt_expected, 1e-12);  // along z, D = dt
    EXPECT_NEAR(p.xp, 0.0, 1e-12);
    EXPECT_EQ(p.Pc, 100.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Displaced, ::testing::Values(
  DisplaceCase{"nothing", {0, 0, 0, 0, 0, 0, 0}, 0, 0, 0},
  DisplaceCase{"transverse", {1, 2, 0, 0, 0, 0, 0}, 1, 2, 0},
  DisplaceCase{"in time", {0, 0, 0, 7, 0, 0, 0}, 0, 0, 7}));

TEST(Displaced, LongitudinalShiftDriftsBackToThePlane)
{
  Bunch6d B;
  B.append(std::vector<Particle>{proton(100.0, 10.0, 0.0)});
  const Particle &p0 = B.get_particle(0);
  const Bunch6d D = B.displaced(0, 0, 5.0);  // 5 mm downstream: the particle is 5 mm back
  const Particle &p = D.get_particle(0);
  const double E = p0.get_total_energy(), Pz = 1000.0 * p0.Pc / p0.get_direction_norm();
  EXPECT_NEAR(p.t, p0.t - 5.0 * E / Pz, 1e-12);
  EXPECT_NEAR(p.x, p0.x - 5.0 * p0.xp / 1000.0, 1e-12);
  // A small yaw turns the slope by the same angle.
  EXPECT_NEAR(B.displaced(0, 0, 0, 0, 0, 0, 1.0).get_particle(0).xp, 1000.0 * std::tan(std::atan(0.01) + 0.001), 1e-9);
}

TEST(Polarization, FullyPolarisedAlongTheDirectionOrRandomUnitSpins)
{
  Bunch6d B(4);
  B.set_polarization(0.1, 1.0, 1.0, 0.0, 0.0);
  for (const auto &p : B.get_particles()) {
    EXPECT_NEAR(p.Sx, 1.0, 1e-15);
    EXPECT_NEAR(p.Sz, 0.0, 1e-15);
  }
  B.set_polarization(0.1, 1.0, 0.0, 0.0, 0.0);  // no direction: along z
  EXPECT_NEAR(B.get_particle(2).Sz, 1.0, 1e-15);
  B.set_polarization(0.1, 1.0, 0.0, 0.0, -3.0);  // opposite to z: a half turn
  EXPECT_NEAR(B.get_particle(2).Sz, -1.0, 1e-15);
  B.set_polarization(0.1, 0.0);
  for (const auto &p : B.get_particles())
    EXPECT_NEAR(p.Sx * p.Sx + p.Sy * p.Sy + p.Sz * p.Sz, 1.0, 1e-14);
  B.set_polarization(NaN, 0.0);
  EXPECT_TRUE(std::isnan(B.get_particle(0).anomalous_magnetic_moment));
}

TEST(Conversion, FrameTurnsPositionsMomentaAndSpins)
{
  Bunch6d B;
  Particle p = proton(100.0);
  p.x = 1.0, p.y = 2.0, p.Sz = 1.0;
  B.append(std::vector<Particle>{p});
  const Frame F(Vector3d(10.0, 20.0, 30.0), Rotation(Axis(0.0, 0.0), Axis(M_PI / 2, 0.0)));  // z -> x
  const Bunch6dT T(B, F);
  const ParticleT &q = T.get_particle(0);
  EXPECT_NEAR(q.Px, 100.0, 1e-12);
  EXPECT_NEAR(q.Pz, 0.0, 1e-12);
  EXPECT_NEAR(q.Sx, 1.0, 1e-12);
  EXPECT_NEAR(q.X, 10.0, 1e-12);   // x turns onto -z, y stays
  EXPECT_NEAR(q.Y, 22.0, 1e-12);
  EXPECT_NEAR(q.Z, 29.0, 1e-12);
  EXPECT_EQ(Bunch6dT(B).get_particle(0).Sz, 1.0);  // the plain conversion copies the spin
}

TEST(Trains, TrainAtAFrameMovesEachBunchOntoTheMeanZOfThePreviousOne)
{
  Bunch6d a(table(2, 8)), b(table(2, 8));
  Beam beam(a);
  beam.append(b);
  const Frame tilted(Vector3d(0, 0, 0), Rotation(0.0, 0.1, 0.0));
  const BeamT T(beam, tilted);
  ASSERT_EQ(T.size(), 2u);
  EXPECT_NEAR(T[1].get_average_particle().Z, T[0].get_average_particle().Z, 1e-12);
  const BeamT U(beam, Frame());
  EXPECT_EQ(U[1].get_particle(0).Z, 0.0);
}

TEST(Displaced, TimeDomainCopyKeepsGoodParticlesAndShiftsTheTime)
{
  Bunch6dT B(table(3, 8));
  B.t = 2.0;
  B.get_particle(1).lost_at(0.0);
  const Bunch6dT D = B.displaced(0, 0, 0, 5);
  ASSERT_EQ(D.size(), 2u);
  EXPECT_EQ(D.t, 7.0);
  EXPECT_EQ(D.get_particle(1).X, B.get_particle(2).X);
  EXPECT_EQ(D.get_particle(1).Pz, B.get_particle(2).Pz);
  const Bunch6dT R = B.displaced(1, 0, 0, 0, 0, 0, 1000.0 * M_PI / 2);  // yaw: z turns onto x
  EXPECT_NEAR(R.get_particle(0).X, B.get_particle(0).Z + 1.0, 1e-12);
  EXPECT_NEAR(R.get_particle(0).Px, B.get_particle(0).Pz, 1e-12);
}

// A selector of the caller's own decides both whether the id-0 particle is the reference and
// which particles make the centroid.
TEST(WholeBunch, TimeDomainReferenceParticleFollowsTheSelector)
{
  struct SkipFirst : ParticleSelector {
    bool operator()(const ParticleT &p) const override { return p.is_valid() && p.get_id() != 0; }
    using ParticleSelector::operator();
  };
  Bunch6dT B(table(3, 8));  // ids 0, 1, 2 by row
  ParticleT ref;
  EXPECT_TRUE(B.get_reference_particle(ref));
  EXPECT_EQ(ref.X, 1.0);
  EXPECT_FALSE(B.get_reference_particle(ref, SkipFirst()));
  EXPECT_EQ(ref.X, (11.0 + 21.0) / 2.0);
}

// Large bunches are copied into fresh storage in huge pages: every particle, the lost ones and S
// arrive as they were, into an empty, a smaller and a larger bunch.
TEST(Bunch6dCopy, LargeBunchesCopyExactly)
{
  Bunch6d source(50000);
  for (size_t i = 0; i < source.size(); ++i) {
    Particle &p = source.get_particle(i);
    p.x = double(i), p.xp = -double(i) * 1e-3, p.t = std::sqrt(double(i)), p.Pc = 100.0 + double(i % 7), p.mass = 0.511;
  }
  source.get_particle(17).lost_at(2.0);
  source.remove_lost_particles();
  source.S = 12.5;
  const Bunch6d copy(source);
  Bunch6d assigned(10), grown(60000);
  assigned = source, grown = source;
  for (const Bunch6d *b : std::initializer_list<const Bunch6d *>{&copy, &assigned, &grown}) {
    ASSERT_EQ(b->size(), source.size());
    EXPECT_EQ(std::memcmp(b->get_particles().data(), source.get_particles().data(), source.size() * sizeof(Particle)), 0);
    ASSERT_EQ(b->get_lost_particles().size(), 1u);
    EXPECT_EQ(b->get_lost_particles()[0].x, 17.0);
    EXPECT_EQ(b->S, 12.5);
  }
}
