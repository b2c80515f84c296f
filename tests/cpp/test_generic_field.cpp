// Field-defined elements: integration through a uniform magnetic field with every algorithm
// against the exact arc, losses, purely magnetic fields, end fields, misaligned drifts, threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Exception.hh"
#include "FaceKick.hh"
#include "Offset.hh"
#include "UserElement.hh"
#include "element_fixtures.hh"

namespace {
  // Uniform E [V/m] and B [T] over 0 <= z <= L; NaN (no field: particle lost) beyond x_max [mm].
  class UniformField : public UserField {
  public:
    StaticVector<3> E, B;
    double x_max = std::numeric_limits<double>::infinity();
    explicit UniformField(double L) : UserField(L) {}
    std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double, double, double) const override
    {
      if (std::fabs(x) > x_max)
        return {StaticVector<3>(std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0), B};
      return {E, B};
    }
    using Element::get_field;
    bool calls_python() const override { return false; }  // safe under concurrent calls
  };

  const double me = Quolvar::electronmass;
  Beam electrons(size_t n, double Pc = 100.0)
  {
    Bunch6d b = electron_bunch(n);
    for (auto &p : b.get_particles())
      p.Pc = Pc;
    return Beam(b);
  }
}

// A 100 MeV/c electron entering a uniform By on axis follows an arc of radius r = P / (0.2998 B)
// [mm]: after L, sin(theta) = L / r, x = r (1 - cos(theta)), t = r theta / beta.
struct ArcCase {
  const char *algorithm;
  int nsteps;
  double tol_x;  // [mm] (the adaptive drivers work to epsabs = 1e-3 per step)
};
class UniformBArc : public ::testing::TestWithParam<ArcCase> {};
TEST_P(UniformBArc, MatchesTheExactArc)
{
  const auto c = GetParam();
  const double L = 1.0, By = 0.1, P = 100.0;
  auto f = std::make_shared<UniformField>(L);
  f->B = StaticVector<3>(0, By, 0);
  ASSERT_TRUE(f->set_odeint_algorithm(c.algorithm));
  f->set_nsteps(c.nsteps);
  Beam beam = electrons(3, P);
  beam[0].get_particles()[1].lost_at(0.0);  // never touched
  f->track_beam(beam);
  const Particle &p = beam[0].get_particles()[0];
  const double r = P / (0.299792458 * By), theta = std::asin(1000.0 * L / r);
  const double beta = P / std::hypot(me, P);
  EXPECT_NEAR(p.x, r * (1 - std::cos(theta)), c.tol_x);  // electrons bend towards +x in +By
  EXPECT_NEAR(p.xp, 1000.0 * std::tan(theta), 1000.0 * c.tol_x / r * 10);
  EXPECT_NEAR(p.t, r * theta / beta, 10 * c.tol_x);
  if (std::string(c.algorithm) == "analytic")
    EXPECT_NEAR(p.Pc, P, 1e-12 * P);  // the exact push conserves |P| to rounding
  else
    EXPECT_EQ(p.Pc, P);  // a purely magnetic field keeps |P| bit for bit
  EXPECT_TRUE(std::isnan(p.S_lost));
  EXPECT_DOUBLE_EQ(beam[0].S, L);
  EXPECT_EQ(beam[0].get_particles()[1].x, 0.0);
}
INSTANTIATE_TEST_SUITE_P(Algorithms, UniformBArc, ::testing::Values(
  ArcCase{"analytic", 1, 1e-3}, ArcCase{"analytic", 7, 1e-4},  // exact up to the |dz| 2^-20 stop of each push
  ArcCase{"leapfrog", 400, 2e-2},                               // second order: (h/r)^2 L
  ArcCase{"rk2", 10, 1e-1}, ArcCase{"rk4", 10, 1e-2}, ArcCase{"rkf45", 10, 1e-2}, ArcCase{"rkck", 10, 1e-2},
  ArcCase{"rk8pd", 10, 1e-2}, ArcCase{"msadams", 10, 1e-2}, ArcCase{"implicit_midpoint", 10, 1e-1},
  ArcCase{"yoshida4", 10, 1e-2}));  // fourth order in the magnetic force too

// Order of convergence of yoshida4 with momentum-dependent forces: the error of a proton
// through a uniform field falls by 2^4 = 16 when the step halves. References: the exact arc in a
// pure By; for crossed fields (an E x B drift plus gyration, no closed form in s) rk8pd at a
// tolerance far below the errors measured.
struct OrderCase {
  const char *name;
  double Ex, By;  // [V/m], [T]
  double xp;      // [mrad] initial slope
};
class Yoshida4Order : public ::testing::TestWithParam<OrderCase> {};
TEST_P(Yoshida4Order, ErrorFallsSixteenFoldWhenTheStepHalves)
{
  const auto c = GetParam();
  const double L = 0.2, P = 100.0;  // [m], [MeV/c]: gyration radius 0.33 m in 1 T
  const auto run = [&](const char *algorithm, int nsteps, double epsabs) {
    auto f = std::make_shared<UniformField>(L);
    f->E = StaticVector<3>(c.Ex, 0, 0);
    f->B = StaticVector<3>(0, c.By, 0);
    f->set_odeint_algorithm(algorithm);
    f->set_odeint_epsabs(epsabs);
    f->set_odeint_epsrel(0.0);
    f->set_nsteps(nsteps);
    Bunch6d b(1);
    b.get_particles()[0] = test_particles::proton(P, 0.0, c.xp);
    Beam beam(b);
    f->track_beam(beam);
    return beam[0].get_particles()[0];
  };
  Particle ref;
  if (c.Ex == 0.0) {
    // exact arc, bending towards -x (protons in +By): dx/dtheta = -r sin(theta), dz/dtheta = -r cos(theta)
    const double r = 1000.0 * P / (299.792458 * c.By), theta0 = std::atan(c.xp / 1000.0);  // [mm], [rad]
    const double theta = std::asin(std::sin(theta0) - 1000.0 * L / r);
    const double beta = P / std::hypot(Quolvar::protonmass, P);
    ref.x = r * (std::cos(theta) - std::cos(theta0));
    ref.xp = 1000.0 * std::tan(theta);
    ref.t = r * (theta0 - theta) / beta;
  } else {
    ref = run("rk8pd", 200, 1e-13);
  }
  // distance in (x [mm], xp [mrad], t [mm/c])
  const auto error = [&](const Particle &p) {
    return std::sqrt((p.x - ref.x) * (p.x - ref.x) + (p.xp - ref.xp) * (p.xp - ref.xp) + (p.t - ref.t) * (p.t - ref.t));
  };
  const double e1 = error(run("yoshida4", 8, 1e-3)), e2 = error(run("yoshida4", 16, 1e-3));
  EXPECT_NEAR(e1 / e2, 16.0, 1.6) << c.name << ": errors " << e1 << ", " << e2;
}
INSTANTIATE_TEST_SUITE_P(Fields, Yoshida4Order, ::testing::Values(
  OrderCase{"uniform By arc", 0.0, 1.0, 0.0},
  OrderCase{"E x B drift with gyration", 1e8, 1.0, 50.0}));

TEST(GenericFieldTest, AnalyticIsExactInPcUpToRoundingAndLeapfrogKeepsItExactly)
{
  for (const char *alg : {"leapfrog", "rk4"}) {
    auto f = std::make_shared<UniformField>(0.5);
    f->B = StaticVector<3>(0.03, -0.02, 0.05);
    f->set_odeint_algorithm(alg);
    f->set_nsteps(20);
    Beam beam = electrons(1, 12.345678901);
    f->track_beam(beam);
    EXPECT_EQ(beam[0].get_particles()[0].Pc, 12.345678901) << alg;
    // one non-zero electric evaluation makes Pc follow the integrated momentum
    f->E = StaticVector<3>(0, 0, 1e6);  // decelerates an electron by about 0.5 MeV over 0.5 m
    Beam decelerated = electrons(1, 12.345678901);
    f->track_beam(decelerated);
    EXPECT_LT(decelerated[0].get_particles()[0].Pc, 12.345678901 - 0.4) << alg;
  }
}

// Energy gain in a uniform Ez: the kinetic energy grows by Q Ez L exactly (E field along the path).
struct EGainCase {
  const char *algorithm;
  double tol;  // [MeV]
};
class UniformEGain : public ::testing::TestWithParam<EGainCase> {};
TEST_P(UniformEGain, KineticEnergyGainIsQEzL)
{
  const auto c = GetParam();
  auto f = std::make_shared<UniformField>(1.0);
  f->E = StaticVector<3>(0, 0, -5e6);  // decelerates a positive... accelerates the electron
  f->set_odeint_algorithm(c.algorithm);
  f->set_nsteps(10);
  Beam beam = electrons(1, 1.0);
  const double K0 = std::hypot(me, 1.0) - me;
  f->track_beam(beam);
  const Particle &p = beam[0].get_particles()[0];
  EXPECT_NEAR(std::hypot(me, p.Pc) - me - K0, 5.0, c.tol);
}
INSTANTIATE_TEST_SUITE_P(Algorithms, UniformEGain, ::testing::Values(
  EGainCase{"analytic", 1e-6},   // each push stops within |dz| 2^-20 of the step end
  EGainCase{"leapfrog", 5e-2},   // second order over 10 steps while a 1 MeV/c electron speeds up
  EGainCase{"rk4", 1e-5}, EGainCase{"rkf45", 1e-4}));  // epsabs 1e-3 per step

struct LossCase {
  const char *algorithm;
};
class FieldLoss : public ::testing::TestWithParam<LossCase> {};
TEST_P(FieldLoss, NaNFieldAndApertureAndTurningBack)
{
  // Particles leave a region of field (|x| <= 2 mm) on a straight path with xp = 10 mrad:
  // lost inside, near z = 0.2 m, never at the exit.
  auto f = std::make_shared<UniformField>(1.0);
  f->x_max = 2.0;
  f->set_odeint_algorithm(GetParam().algorithm);
  f->set_nsteps(10);
  Beam beam = electrons(1);
  beam[0].get_particles()[0].xp = 10.0;
  f->track_beam(beam);
  const double S_lost = beam[0].get_particles()[0].S_lost;
  EXPECT_GE(S_lost, 0.1);
  EXPECT_LE(S_lost, 0.3);

  // an electron of 1 MeV/c in 1 T turns back within a few mm: lost, not looping
  auto g = std::make_shared<UniformField>(1.0);
  g->B = StaticVector<3>(0, 1.0, 0);
  g->set_odeint_algorithm(GetParam().algorithm);
  g->set_nsteps(100);
  Beam slow = electrons(1, 1.0);
  g->track_beam(slow);
  EXPECT_LT(slow[0].get_particles()[0].S_lost, 0.1);

  // a rectangular aperture stops the particle inside (field-defined elements test on the way)
  auto h = std::make_shared<UniformField>(1.0);
  h->set_aperture(0.002, 0.002, "rectangular");
  h->set_odeint_algorithm(GetParam().algorithm);
  h->set_nsteps(10);
  Beam wide = electrons(1);
  wide[0].get_particles()[0].xp = 10.0;
  h->track_beam(wide);
  EXPECT_LE(wide[0].get_particles()[0].S_lost, 0.3);
}
INSTANTIATE_TEST_SUITE_P(Algorithms, FieldLoss, ::testing::Values(
  LossCase{"analytic"}, LossCase{"leapfrog"}, LossCase{"rk2"}, LossCase{"rkf45"}));

TEST(GenericFieldTest, ZeroFieldIsADriftAndZeroLengthChangesNothing)
{
  for (const char *alg : {"analytic", "leapfrog", "rk4"}) {
    UserField f(1.0);
    auto fp = std::make_shared<UserField>(f);
    fp->set_odeint_algorithm(alg);
    Beam beam = electrons(1);
    Particle &p = beam[0].get_particles()[0];
    p.xp = 3.0, p.yp = -2.0, p.lifetime = 1e7;
    Particle ref = p;
    ref.drift(1.0);
    fp->track_beam(beam);
    EXPECT_NEAR(p.x, ref.x, 1e-12) << alg;
    EXPECT_NEAR(p.y, ref.y, 1e-12) << alg;
    EXPECT_NEAR(p.t, ref.t, 1e-9) << alg;
    EXPECT_NEAR(p.lifetime, ref.lifetime, 1e-6) << alg;
  }
  auto zero = std::make_shared<UniformField>(0.0);
  zero->B = StaticVector<3>(0, 1, 0);
  zero->set_odeint_algorithm("analytic");
  Beam beam = electrons(1);
  beam[0].get_particles()[0].xp = 1.0;
  zero->track_beam(beam);
  EXPECT_EQ(beam[0].get_particles()[0].x, 0.0);
  EXPECT_EQ(beam[0].get_particles()[0].xp, 1.0);
}

// A misaligned drift equals an aligned one: straight lines stay straight in any frame.
TEST(GenericFieldTest, MisalignedDriftEqualsAlignedDrift)
{
  auto drift = std::make_shared<UserField>(2.0);
  drift->set_odeint_algorithm("analytic");
  Offset o;
  o.set_offsets(2.0, 0.003, -0.002, 0.01, 0.02, -0.01, 0.015, "center");
  Beam moved = electrons(4);
  for (size_t i = 0; i < 4; ++i) {
    Particle &p = moved[0].get_particles()[i];
    p.x = i, p.xp = 1.0 - i, p.y = 0.5 * i, p.yp = 2.0;
  }
  Beam aligned = moved;
  for (auto &p : aligned[0].get_particles())
    p.drift(2.0);
  o.lab_to_element_frame(moved, 0.0);
  drift->track_beam(moved);
  o.element_to_lab_frame(moved, 2.0);
  for (size_t i = 0; i < 4; ++i) {
    const Particle &a = aligned[0].get_particles()[i], &m = moved[0].get_particles()[i];
    EXPECT_NEAR(m.x, a.x, 1e-9);
    EXPECT_NEAR(m.y, a.y, 1e-9);
    EXPECT_NEAR(m.xp, a.xp, 1e-9);
    EXPECT_NEAR(m.t, a.t, 1e-9);
  }
}

// Forward then backward through a static magnetic field returns to the start.
TEST(GenericFieldTest, ForwardThenBackwardReturns)
{
  struct Case {
    const char *alg;
    double tol;  // analytic: each push stops within |dz| 2^-20 of the step end
  };
  for (const Case c : {Case{"analytic", 1e-3}, Case{"rk8pd", 1e-6}}) {
    const char *alg = c.alg;
    auto f = std::make_shared<UniformField>(0.5);
    f->B = StaticVector<3>(0.05, 0.2, 0.3);
    f->set_odeint_algorithm(alg);
    f->set_odeint_epsabs(1e-10);
    f->set_nsteps(5);
    Beam beam = electrons(1);
    beam[0].get_particles()[0].x = 1.0;
    beam[0].get_particles()[0].yp = 2.0;
    const Particle start = beam[0].get_particles()[0];
    f->track_beam(beam, false);
    f->track_beam(beam, true);
    const Particle &p = beam[0].get_particles()[0];
    EXPECT_NEAR(p.x, start.x, c.tol) << alg;
    EXPECT_NEAR(p.yp, start.yp, c.tol) << alg;
    EXPECT_NEAR(p.t, start.t, c.tol) << alg;
    EXPECT_DOUBLE_EQ(beam[0].S, 0.0);
  }
}

TEST(GenericFieldTest, EndFieldKicksOfASolenoidEdgeCancelOnAxis)
{
  // A hard-edged uniform Bz: the entrance kick turns an off-axis particle, the exit kick undoes it
  // (P + Q A kept with |P| kept: Py = -Q Bz x / 2 at the entrance, its slope Py / Pz with Pz
  // what |P| leaves; the opposite at the exit).
  auto f = std::make_shared<UniformField>(0.0);
  f->B = StaticVector<3>(0, 0, 0.5);
  f->enable_end_fields();
  f->set_odeint_algorithm("analytic");
  Beam beam = electrons(2);
  beam[0].get_particles()[0].x = 1.0;
  beam[0].get_particles()[1].lost_at(0.0);
  beam[0].get_particles()[1].x = 1.0;
  Beam half = beam;
  f->track0_initialize(half, false);
  const double P = 100.0;                              // [MeV/c]
  const double Py = 0.5 * 299792458.0e-9 * 0.5 * 1.0;  // [MeV/c] -Q Bz x / 2, independent of the speed
  EXPECT_NEAR(half[0].get_particles()[0].yp, 1e3 * Py / std::sqrt(P * P - Py * Py), 1e-12);
  EXPECT_NEAR(half[0].get_particles()[0].Pc, P, 1e-12);
  EXPECT_EQ(half[0].get_particles()[1].yp, 0.0);  // lost particles are never kicked
  f->track0_finalize(half, false);
  // the exit kick takes back exactly what the entrance gave (Py + Q Ay kept at one x)
  EXPECT_NEAR(half[0].get_particles()[0].yp, 0.0, 1e-12);
}

// The same beam tracked with 1 and with 4 threads gives the same particles, bit for bit.
TEST(GenericFieldTest, ThreadCountDoesNotChangeResults)
{
  const size_t saved = Quolvar::number_of_threads;
  Beam results[2];
  const size_t threads[2] = {1, 4};
  for (int k = 0; k < 2; ++k) {
    Quolvar::number_of_threads = threads[k];
    auto f = std::make_shared<UniformField>(1.0);
    f->B = StaticVector<3>(0.01, 0.2, 0.1);
    f->set_odeint_algorithm("rkf45");
    f->set_nsteps(4);
    f->set_tt_nsteps(2);
    results[k] = electrons(200);
    for (size_t i = 0; i < 200; ++i)
      results[k][0].get_particles()[i].x = 0.01 * i;
    f->track_beam(results[k]);
  }
  Quolvar::number_of_threads = saved;
  for (size_t i = 0; i < 200; ++i) {
    EXPECT_EQ(results[0][0].get_particles()[i].x, results[1][0].get_particles()[i].x);
    EXPECT_EQ(results[0][0].get_particles()[i].t, results[1][0].get_particles()[i].t);
  }
}

TEST(GenericFieldTest, CopiesAndClones)
{
  auto f = std::make_shared<UniformField>(1.5);
  f->set_odeint_algorithm("rk4");
  f->set_odeint_epsabs(1e-6);
  f->enable_end_fields();
  auto c = f->clone();  // a UserField clones as a GenericField with the same settings
  auto g = std::dynamic_pointer_cast<GenericField>(c);
  ASSERT_TRUE(g);
  EXPECT_EQ(dynamic_cast<UniformField *>(c.get()), nullptr);
  EXPECT_EQ(g->get_length(), 1.5);
  EXPECT_STREQ(g->get_odeint_algorithm(), "rk4");
  EXPECT_EQ(g->get_odeint_epsabs(), 1e-6);
  EXPECT_TRUE(g->get_end_fields());
  g->set_length(2.0);
  EXPECT_EQ(g->get_length(), 2.0);
}

// "leapfrog" in s: half kick, drift, half kick, each kick the implicit midpoint (a Cayley
// rotation in a magnetic field), so the scheme is second order and reversible and keeps |P| and
// |S| in a magnetic field. A table of fields, each against rk8pd at a tolerance far below the
// errors measured: the error (x, y [mm], x', y' [mrad], t [mm/c]) falls by 4 when the step halves,
// forward then back returns to the start, the spin keeps its length over 1e4 steps.
struct LeapfrogCase {
  const char *name;
  StaticVector<3> E, B;  // [V/m], [T]
  double Pc, xp, L;      // [MeV/c], [mrad], [m]
  int nsteps;
};
class LeapfrogInS : public ::testing::TestWithParam<LeapfrogCase> {};
TEST_P(LeapfrogInS, SecondOrderReversibleAndNormKeeping)
{
  const auto c = GetParam();
  const auto track = [&](const char *algorithm, int nsteps, Beam &beam, bool backward) {
    auto f = std::make_shared<UniformField>(c.L);
    f->E = c.E, f->B = c.B;
    f->set_odeint_algorithm(algorithm);
    f->set_odeint_epsabs(1e-13);
    f->set_odeint_epsrel(0.0);
    f->set_nsteps(nsteps);
    f->track_beam(beam, backward);
  };
  const auto start = [&] {
    Bunch6d b(1);
    Particle p = test_particles::electron(c.Pc, 1.0, c.xp, -0.5, 20.0);
    p.anomalous_magnetic_moment = 0.00115965218;
    p.Sx = 0.6, p.Sy = 0.0, p.Sz = 0.8;
    b.get_particles()[0] = p;
    return Beam(b);
  };
  const auto run = [&](const char *algorithm, int nsteps) {
    Beam beam = start();
    track(algorithm, nsteps, beam, false);
    return beam[0].get_particles()[0];
  };
  const Particle ref = run("rk8pd", 400);
  const auto error = [&](const Particle &p) {
    return std::sqrt(std::pow(p.x - ref.x, 2) + std::pow(p.y - ref.y, 2) + std::pow(p.xp - ref.xp, 2) +
                     std::pow(p.yp - ref.yp, 2) + std::pow(p.t - ref.t, 2));
  };
  const double e1 = error(run("leapfrog", c.nsteps)), e2 = error(run("leapfrog", 2 * c.nsteps));
  // second order: the ratio is 4 up to the next order, (h / gyration length)^2 below 10 % here
  EXPECT_NEAR(e1 / e2, 4.0, 0.4) << c.name << ": errors " << e1 << ", " << e2;

  // forward then back over 1e4 steps: each step undoes itself up to rounding
  Beam beam = start();
  const Particle p0 = beam[0].get_particles()[0];
  track("leapfrog", 10000, beam, false);
  const Particle there = beam[0].get_particles()[0];
  // |S| kept up to rounding: 2e4 half kicks of a few ulp each (the fault drifted by 1e-3)
  EXPECT_NEAR(std::sqrt(there.Sx * there.Sx + there.Sy * there.Sy + there.Sz * there.Sz), 1.0, 1e-11) << c.name;
  if (c.E[0] == 0.0 && c.E[1] == 0.0 && c.E[2] == 0.0) {
    EXPECT_EQ(there.Pc, c.Pc) << c.name;
    // the slopes and the time of flight follow a momentum of the same length
    const double n = std::sqrt(1.0 + std::pow(there.xp / 1000.0, 2) + std::pow(there.yp / 1000.0, 2));
    const double p0n = std::sqrt(1.0 + std::pow(c.xp / 1000.0, 2) + std::pow(0.02, 2));
    const double beta = c.Pc / std::hypot(me, c.Pc);
    if (c.B[0] == 0.0 && c.B[1] == 0.0) {  // a solenoid keeps Pz: the path is L / cos of the pitch
      EXPECT_NEAR(n, p0n, 1e-12) << c.name;
      EXPECT_NEAR(there.t, 1000.0 * c.L * p0n / beta, 1e-9) << c.name;
    }
  }
  track("leapfrog", 10000, beam, true);
  const Particle &back = beam[0].get_particles()[0];
  EXPECT_NEAR(back.x, p0.x, 1e-9) << c.name;
  EXPECT_NEAR(back.y, p0.y, 1e-9) << c.name;
  EXPECT_NEAR(back.xp, p0.xp, 1e-9) << c.name;
  EXPECT_NEAR(back.yp, p0.yp, 1e-9) << c.name;
  EXPECT_NEAR(back.t, p0.t, 1e-9) << c.name;
  EXPECT_NEAR(back.Pc, p0.Pc, 1e-12 * c.Pc) << c.name;
  // 2e4 spin rotations, each rounding at 1e-16 and its implicit solve stopping within a few ulp
  EXPECT_NEAR(back.Sx, p0.Sx, 1e-10) << c.name;
  EXPECT_NEAR(back.Sz, p0.Sz, 1e-10) << c.name;
}
INSTANTIATE_TEST_SUITE_P(Fields, LeapfrogInS, ::testing::Values(
  // a 5 MeV/c electron turning 9.4 rad over 0.3 m of a 0.5 T solenoid
  LeapfrogCase{"solenoid", {0, 0, 0}, {0, 0, 0.5}, 5.0, 300.0, 0.3, 200},
  LeapfrogCase{"dipole", {0, 0, 0}, {0, 0.1, 0}, 100.0, 0.0, 1.0, 50},
  LeapfrogCase{"oblique B", {0, 0, 0}, {0.05, 0.2, 0.3}, 20.0, 100.0, 0.5, 100},
  LeapfrogCase{"E and B", {2e6, 0, 3e6}, {0, 0.05, 0.2}, 5.0, 100.0, 0.5, 100}),
  [](const auto &info) { return case_name(info.param.name); });

// The thin map of a face, against its invariants: a magnetic step keeps |P| and P_perp + Q A_perp
// (A = Bz/2 (-y, x)); an electric one keeps the energy (|P|), the azimuthal momentum and the sign
// of Pz, and moves the slope P_r / |Pz| by -G E / rho^2 (G = Q [Ez] r / 2, rho = |(P_r, Pz)|);
// each undone by the step of opposite sign, and to first order the paraxial kick -G / beta_z.
struct FaceKickCase {
  const char *name;
  double x, y;          // [mm]
  double Px, Py, Pz;    // [MeV/c]
  double mass, Q;       // [MeV/c^2], [e]
  double dEz, dBz;      // [V/m], [T]
};

class FaceKickMap : public ::testing::TestWithParam<FaceKickCase> {};

TEST_P(FaceKickMap, KeepsItsInvariantsAndIsUndoneByTheOppositeStep)
{
  const FaceKickCase c = GetParam();
  const double a = 0.5 * c.Q * 299792458.0e-9;  // [MeV/c per T mm] Q A per unit Bz and radius
  double Px = c.Px, Py = c.Py, Pz = c.Pz;
  face_kick::apply(c.x, c.y, 0.0, c.dBz, c.mass, c.Q, Px, Py, Pz);
  const double P2 = c.Px * c.Px + c.Py * c.Py + c.Pz * c.Pz;
  EXPECT_NEAR(Px * Px + Py * Py + Pz * Pz, P2, 1e-13 * P2) << c.name;
  EXPECT_NEAR(Px - c.Px, a * c.dBz * c.y, 1e-15 * std::sqrt(P2)) << c.name;
  EXPECT_NEAR(Py - c.Py, -a * c.dBz * c.x, 1e-15 * std::sqrt(P2)) << c.name;
  EXPECT_GT(Pz * c.Pz, 0.0) << c.name;
  face_kick::apply(c.x, c.y, 0.0, -c.dBz, c.mass, c.Q, Px, Py, Pz);
  EXPECT_NEAR(Px, c.Px, 1e-14 * std::sqrt(P2)) << c.name;
  EXPECT_NEAR(Pz, c.Pz, 1e-14 * std::sqrt(P2)) << c.name;

  Px = c.Px, Py = c.Py, Pz = c.Pz;
  face_kick::apply(c.x, c.y, c.dEz, 0.0, c.mass, c.Q, Px, Py, Pz);
  const double r = std::hypot(c.x, c.y), ux = c.x / r, uy = c.y / r;
  const double E0 = std::sqrt(c.mass * c.mass + P2), E1 = std::sqrt(c.mass * c.mass + Px * Px + Py * Py + Pz * Pz);
  const double Pr0 = c.Px * ux + c.Py * uy, Pr1 = Px * ux + Py * uy;
  const double G = 0.5 * c.Q * c.dEz * 1e-9 * r;  // [MeV]
  const double k = G / std::fabs(c.Pz);
  const double rho2 = Pr0 * Pr0 + c.Pz * c.Pz;
  EXPECT_NEAR(E1, E0, 1e-14 * E0) << c.name;
  EXPECT_GT(Pz * c.Pz, 0.0) << c.name;
  EXPECT_NEAR(Py * ux - Px * uy, c.Py * ux - c.Px * uy, 1e-15 * E0) << c.name;
  EXPECT_NEAR(Pr1 / std::fabs(Pz) - Pr0 / std::fabs(c.Pz), -G * E0 / rho2, 1e-13 * (1.0 + G * E0 / rho2)) << c.name;
  // the paraxial kick, to second order in k (where k is small)
  if (k < 0.1)
    EXPECT_NEAR(Pr1 - Pr0, -k * E0, 2.0 * k * k * E0 + 2.0 * k * std::fabs(Pr0) + 1e-15 * E0) << c.name;
  face_kick::apply(c.x, c.y, -c.dEz, 0.0, c.mass, c.Q, Px, Py, Pz);
  EXPECT_NEAR(Px, c.Px, 1e-14 * E0) << c.name;
  EXPECT_NEAR(Py, c.Py, 1e-14 * E0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaceKickMap,
    ::testing::Values(
        // a 100 keV electron 1 mm off the axis, a 0.3 MV/m RF step, a 0.01 T solenoid end
        FaceKickCase{"electron", 1.0, 0.5, 1e-4, -2e-4, 0.335, 0.51099895, -1.0, 3e5, 0.01},
        // a 1 GeV proton moving backward through a strong step
        FaceKickCase{"proton_backward", -2.0, 3.0, 0.01, 0.02, -1696.0, 938.272, 1.0, 5e7, 2.0},
        // a slow ion far off the axis: k of order one
        FaceKickCase{"slow_ion", 30.0, -40.0, 0.2, 0.1, 5.0, 3727.4, 2.0, 2e8, 0.05},
        // a 1 eV electron 3 mm off the axis of a 5 MV/m gap: k = 7.5e3, turned nearly radial
        FaceKickCase{"slow_electron", 3.0, 0.0, 0.0, 0.0, 1e-3, 0.51099895, -1.0, -5e6, 0.0}),
    [](const ::testing::TestParamInfo<FaceKickCase> &i) { return std::string(i.param.name); });
