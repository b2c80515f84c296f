// Exact pushes through uniform fields against closed-form motion.
#include <gtest/gtest.h>

#include <cmath>

#include "UniformFieldPush.hh"
#include "constants.hh"

namespace {
  const double me = Quolvar::electronmass;
  ParticleT electron(double Px, double Py, double Pz)
  {
    ParticleT p;
    p.mass = me;
    p.Q = -1.0;
    p.N = 1.0;
    p.Px = Px, p.Py = Py, p.Pz = Pz;
    return p;
  }
}

// A 100 MeV/c electron in 1 T turns on a circle of radius P / (0.299792458 B) [mm]; after one
// period T = 2 pi r / beta [mm/c] it is back at its start with its momentum.
TEST(BPush, ElectronCircleCloses)
{
  const double P = 100.0, B = 1.0;
  const double r_mm = P / (0.299792458 * B);
  ParticleT p = electron(P, 0, 0);
  p.lifetime = 1e6;
  const double E = std::hypot(me, P), beta = P / E;
  const double T = 2 * M_PI * r_mm / beta;
  ParticleT q = p;
  move_particle_through_Bfield(q, StaticVector<3>(0, 0, B), T / 4);  // a quarter turn
  EXPECT_NEAR(std::hypot(q.X, q.Y), r_mm * std::sqrt(2.0), 1e-9 * r_mm);
  EXPECT_NEAR(q.Px, 0.0, 1e-12 * P);
  move_particle_through_Bfield(q, StaticVector<3>(0, 0, B), 3 * T / 4);
  EXPECT_NEAR(q.X, 0.0, 1e-9 * r_mm);
  EXPECT_NEAR(q.Y, 0.0, 1e-9 * r_mm);
  EXPECT_NEAR(q.Px, P, 1e-12 * P);
  EXPECT_NEAR(std::sqrt(q.Px * q.Px + q.Py * q.Py + q.Pz * q.Pz), P, 1e-13 * P);  // |P| conserved
  EXPECT_NEAR(p.lifetime - q.lifetime, T * me / E, 1e-9);  // the proper time of one period
}

TEST(BPush, ParallelToFieldIsStraight)
{
  ParticleT p = electron(0, 0, 50);
  move_particle_through_Bfield(p, StaticVector<3>(0, 0, 2.0), 100.0);
  EXPECT_EQ(p.X, 0.0);
  EXPECT_EQ(p.Px, 0.0);
  EXPECT_NEAR(p.Z, 100.0 * 50 / std::hypot(me, 50.0), 1e-12);
}

// From rest in a uniform E: P(t) = F t, z(t) = (sqrt(m^2 + (F t)^2) - m) / F, proper time
// tau = asinh(F t / m) m / F.
// A weak field bends the path by a small angle: the helix must keep full precision, not subtract
// two gyration radii of size beta/|w| (which loses everything as the field vanishes). Against the
// expansion of the circle in the bend phi = |w| dt: transverse offset r (1 - cos phi), advance
// r sin phi; the cases run from a sizeable turn down to fields where the turn underflows.
TEST(BPush, WeakFieldsBendByTheSmallAngleToFullPrecision)
{
  const double P = 50.0, dt = 1.0;  // [MeV/c], [mm/c]
  const double E = std::hypot(me, P), beta = P / E;
  for (const double B : {1.0, 1e-3, 1e-6, 1e-9, 1e-12, 1e-17, 1e-300}) {
    ParticleT p = electron(0, 0, P);
    move_particle_through_Bfield(p, StaticVector<3>(0, B, 0), dt);
    const double w = 0.299792458 * B / E, phi = w * dt;  // [rad per mm/c], [rad]
    const double s = std::sin(phi / 2);
    const double advance = phi == 0.0 ? beta * dt : beta * std::sin(phi) / w;
    const double offset = phi == 0.0 ? 0.0 : 2.0 * beta * s * s / w;  // electrons turn towards +x in +By
    EXPECT_NEAR(p.Z, advance, 1e-15 * beta * dt) << B;
    EXPECT_NEAR(p.X, offset, 1e-14 * offset + 1e-300) << B;
    EXPECT_EQ(p.Y, 0.0) << B;
  }
}

struct EPushCase {
  double Ez;  // [V/m]
  double dt;  // [mm/c]
};
class EPush : public ::testing::TestWithParam<EPushCase> {};
TEST_P(EPush, FromRestMatchesHyperbolicMotion)
{
  const auto c = GetParam();
  ParticleT p = electron(0, 0, 0);
  p.Q = 1.0;
  p.lifetime = 1e9;
  move_particle_through_Efield(p, StaticVector<3>(0, 0, c.Ez), c.dt);
  const double F = c.Ez / 1e9;  // [MeV/mm]
  EXPECT_NEAR(p.Pz, F * c.dt, 1e-12 * std::fabs(F * c.dt));
  const double z = (std::hypot(me, F * c.dt) - me) / F;
  EXPECT_NEAR(p.Z, z, 1e-10 * std::fabs(z));
  EXPECT_NEAR(1e9 - p.lifetime, std::asinh(F * c.dt / me) * me / F, 1e-6);
  // the combined push with B = 0 is the same push
  ParticleT q = electron(0, 0, 0);
  q.Q = 1.0;
  q.lifetime = 1e9;
  move_particle_through_EBfield(q, StaticVector<3>(0, 0, c.Ez), StaticVector<3>(), c.dt);
  EXPECT_EQ(q.Z, p.Z);
  EXPECT_EQ(q.Pz, p.Pz);
}
INSTANTIATE_TEST_SUITE_P(Cases, EPush, ::testing::Values(
  EPushCase{1e6, 1000.0}, EPushCase{1e8, 1000.0}, EPushCase{-3e7, 500.0}, EPushCase{5e7, 1e5}));

// The combined push against the E push and the B push integrated in small alternating steps is
// not exact; instead check crossed fields with E = c B: the known drift (ExB) limit. Here we
// check the E x B drift velocity of a slow particle in crossed fields: v_d = E / B.
TEST(EBPush, CrossedFieldsDriftAtEoverB)
{
  const double B = 1.0, E = 1e6;  // v_d = E / (c B) = 1/300 c
  ParticleT p = electron(0, 0, 0);
  const double T = 2 * M_PI * me / (0.299792458 * B);  // cyclotron period [mm/c], slow limit
  move_particle_through_EBfield(p, StaticVector<3>(E, 0, 0), StaticVector<3>(0, 0, B), 10 * T);
  const double vd = E / (299792458.0 * B);
  // after whole gyrations the guiding centre has drifted along E x B (-y for E along x, B along z)
  EXPECT_NEAR(p.Y / (10 * T), -vd, 2e-2 * vd);  // relativistic corrections of order vd^2
  EXPECT_NEAR(p.X, 0.0, 1e-3);
}

TEST(EBPush, ZeroFieldsAndNeutralsDrift)
{
  ParticleT p = electron(1, 2, 30), q = p, n = p;
  n.Q = 0.0;
  move_particle_through_EBfield(p, StaticVector<3>(), StaticVector<3>(), 10.0);
  move_particle_through_Efield(q, StaticVector<3>(), 10.0);
  move_particle_through_Bfield(n, StaticVector<3>(0, 0, 5), 10.0);
  EXPECT_EQ(p.X, q.X);
  EXPECT_EQ(n.X, q.X);
  EXPECT_EQ(n.Px, 1.0);
  ParticleT z = electron(1, 2, 30), z0 = z;
  move_particle_through_EBfield(z, StaticVector<3>(1e6, 0, 0), StaticVector<3>(0, 1, 0), 0.0);
  EXPECT_EQ(z.X, z0.X);
  EXPECT_EQ(z.Px, z0.Px);
}

// Spin: in a pure B field perpendicular to P, the spin turns a gamma times faster than the
// momentum relative to it (g-2 precession): after one turn of the momentum the spin has turned
// by 2 pi (1 + a gamma) in the lab, in the sense in which the momentum turns (counter-clockwise
// about +z for an electron in B along +z).
TEST(SpinPush, GminusTwoPrecession)
{
  const double P = 100.0, B = 1.0, a = Quolvar::electron_anomalous_magnetic_moment;
  ParticleT p = electron(P, 0, 0);
  p.anomalous_magnetic_moment = a;
  p.Sx = 1.0;
  const double E = std::hypot(me, P), gamma = E / me;
  const double omega = 0.299792458 * B / E;  // [rad per mm/c]
  const double T = 2 * M_PI / omega;
  move_particle_through_Bfield(p, StaticVector<3>(0, 0, B), T);
  const double phase = 2 * M_PI * a * gamma;  // spin relative to a returned momentum
  EXPECT_NEAR(std::atan2(p.Sy, p.Sx), std::remainder(phase, 2 * M_PI), 1e-9);
  EXPECT_NEAR(p.Sx * p.Sx + p.Sy * p.Sy + p.Sz * p.Sz, 1.0, 1e-14);
  ParticleT untracked = electron(P, 0, 0);
  untracked.Sx = 1.0;
  move_particle_through_Bfield(untracked, StaticVector<3>(0, 0, B), T / 3);
  EXPECT_EQ(untracked.Sx, 1.0);
}

TEST(SBasedPush, ReachesThePlaneAndStopsWhenTurnedBack)
{
  Particle p(0, 0, 0, 0, 0, 100.0);
  p.mass = me, p.Q = -1, p.N = 1;
  Particle q = p;
  EXPECT_TRUE(move_particle_through_Bfield(p, StaticVector<3>(0, 0.1, 0), 100.0));
  // advanced by 100 mm along z: the same helix as a time push of matching length
  EXPECT_GT(p.t, 100.0);
  EXPECT_TRUE(move_particle_through_Bfield(q, StaticVector<3>(0, 0.1, 0), 0.0));
  EXPECT_EQ(q.t, 0.0);
  Particle r(0, 0, 0, 0, 0, 1.0);  // 1 MeV/c in 1 T: radius 3.3 mm, cannot advance 10 mm
  r.mass = me, r.Q = -1, r.N = 1;
  EXPECT_FALSE(move_particle_through_Bfield(r, StaticVector<3>(0, 1.0, 0), 10.0));
}
