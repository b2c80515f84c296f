// Misalignments: offsets from displacements and angles, frame changes into and out of elements.
#include <gtest/gtest.h>

#include <cmath>

#include "Offset.hh"
#include "element_fixtures.hh"

namespace {
  Particle probe(double x, double xp, double y, double yp)
  {
    Particle p(x, xp, y, yp, 0.0, 100.0);
    p.mass = Quolvar::electronmass;
    p.Q = -1.0;
    p.N = 1.0;
    return p;
  }
  Beam beam_of(const Particle &p, double S = 0.0)
  {
    Bunch6d b;
    b.append(std::vector<Particle>{p});
    b.S = S;
    return Beam(b);
  }
}

TEST(OffsetTest, ZeroMisalignmentIsIdentityForEveryWord)
{
  for (const char *word : {"entrance", "center", "exit"}) {
    Offset o;
    o.origin = Vector3d(1, 2, 3);
    o.set_offsets(2.0, 0, 0, 0, 0, 0, 0, word);
    EXPECT_TRUE(o.is_identity()) << word;
  }
  Offset o;
  const std::string line = error_line_of([&] { o.set_offsets(1.0, 0.001, 0, 0, 0, 0, 0, "Center"); });
  EXPECT_EQ(line, "error: argument 'reference' must be either 'entrance', 'center', or 'exit'\n");
  EXPECT_TRUE(o.is_identity());
}

// Sign conventions at the entrance of an element turned about its entrance: an on-axis particle.
struct AngleCase {
  double roll, pitch, yaw;  // [rad]
  double x;                 // [mm] start
  double ex, exp_, ey, eyp; // expected in the element frame
};
class OffsetSigns : public ::testing::TestWithParam<AngleCase> {};
TEST_P(OffsetSigns, EntranceCoordinates)
{
  const auto c = GetParam();
  Offset o;
  o.set_offsets(1.0, 0, 0, 0, c.roll, c.pitch, c.yaw, "entrance");
  Beam beam = beam_of(probe(c.x, 0, 0, 0));
  o.lab_to_element_frame(beam, 0.0);
  const Particle &p = beam[0].get_particles()[0];
  // a particle off the pivot also flies to the plane; the tolerance covers rounding of the turn
  EXPECT_NEAR(p.x, c.ex, 1e-9);
  EXPECT_NEAR(p.xp, c.exp_, 1e-9);
  EXPECT_NEAR(p.y, c.ey, 1e-9);
  EXPECT_NEAR(p.yp, c.eyp, 1e-9);
}
const double th = 0.01;
INSTANTIATE_TEST_SUITE_P(Cases, OffsetSigns, ::testing::Values(
  AngleCase{0, 0, th, 0, 0, -1000 * std::tan(th), 0, 0},           // yaw: xp = -1000 tan
  AngleCase{0, th, 0, 0, 0, 0, 0, 1000 * std::tan(th)},            // pitch: yp = +1000 tan
  AngleCase{th, 0, 0, 5, 5 * std::cos(th), 0, -5 * std::sin(th), 0}));  // roll turns (x, 0)

TEST(OffsetTest, HorizontalDisplacementIsUndoneOnExit)
{
  Offset o;
  o.set_offsets(1.0, 0.001, 0, 0, 0, 0, 0, "center");
  Beam beam = beam_of(probe(3.0, 0.5, 0.0, 0.0), 0.0);
  const Particle before = beam[0].get_particles()[0];
  o.lab_to_element_frame(beam, 0.0);
  EXPECT_DOUBLE_EQ(beam[0].get_particles()[0].x, 2.0);
  beam[0].get_particles()[0].x += 1000 * 0.5e-3;  // a drift of 1 m would move x by xp * 1 m
  beam[0].S = 1.0;
  o.element_to_lab_frame(beam, 1.0);
  const Particle &p = beam[0].get_particles()[0];
  EXPECT_NEAR(p.x, before.x + 0.5, 1e-12);
  EXPECT_DOUBLE_EQ(p.xp, before.xp);
  EXPECT_DOUBLE_EQ(p.t, before.t);
}

TEST(OffsetTest, LongitudinalDisplacementFliesForward)
{
  Offset o;
  o.set_offsets(1.0, 0, 0, 0.002, 0, 0, 0, "entrance");  // 2 mm downstream
  Beam beam = beam_of(probe(0.0, 10.0, 0.0, 0.0));
  o.lab_to_element_frame(beam, 0.0);
  const Particle &p = beam[0].get_particles()[0];
  const double E = std::hypot(p.mass, p.Pc), Pz = 1000 * p.Pc / std::hypot(10.0, 1000.0);
  EXPECT_NEAR(p.t, 2.0 * E / Pz, 1e-12);
  EXPECT_NEAR(p.x, 10.0 * 2.0 / 1000.0, 1e-12);  // xp [mrad] times 2 mm
}

// Loss positions: a particle lost inside a misaligned element at local z = 0.3 m ends with its
// lattice position S0 + (nominal z of the loss point) / 1000.
TEST(OffsetTest, LossPositionsBecomeLatticePositions)
{
  const double S0 = 5.0, L = 1.0, yaw = 0.2;
  Offset o;
  o.set_offsets(L, 0, 0, 0, 0, 0, yaw, "entrance");
  Beam beam = beam_of(probe(0, 0, 0, 0), S0);
  o.lab_to_element_frame(beam, 0.0);
  Particle &p = beam[0].get_particles()[0];
  p.x = 0.0;
  p.lost_at(0.3);
  beam[0].S = S0 + L;
  o.element_to_lab_frame(beam, L);
  EXPECT_NEAR(p.S_lost, S0 + 0.3 * std::cos(yaw), 1e-12);

  // aligned: only the loss positions change reference, back and forth
  Offset aligned;
  Beam b2 = beam_of(probe(1, 2, 3, 4), S0);
  b2[0].get_particles()[0].lost_at(S0 + 0.25);
  aligned.lab_to_element_frame(b2, 0.0);
  EXPECT_DOUBLE_EQ(b2[0].get_particles()[0].S_lost, 0.25);
  b2[0].S = S0 + L;
  aligned.element_to_lab_frame(b2, L);
  EXPECT_DOUBLE_EQ(b2[0].get_particles()[0].S_lost, S0 + 0.25);
  EXPECT_EQ(b2[0].get_particles()[0].x, 1.0);
}

TEST(OffsetTest, BackwardMovingParticleIsLostAtThePlane)
{
  Offset o;
  o.set_offsets(1.0, 0, 0, 0, 0, 0, 1.6, "entrance");  // turned by more than 90 degrees
  Beam beam = beam_of(probe(0, 0, 0, 0), 2.0);
  o.lab_to_element_frame(beam, 0.0);
  const Particle &p = beam[0].get_particles()[0];
  EXPECT_EQ(p.S_lost, 0.0);
  EXPECT_TRUE(std::isfinite(p.xp));
}

TEST(OffsetTest, SpinsTurnOnlyWithAMoment)
{
  Offset o;
  o.set_offsets(1.0, 0, 0, 0, 0.5, 0, 0, "entrance");  // roll
  Particle a = probe(0, 0, 0, 0), b = probe(0, 0, 0, 0);
  a.Sx = b.Sx = 1.0;
  a.anomalous_magnetic_moment = Quolvar::electron_anomalous_magnetic_moment;
  Bunch6d bunch;
  bunch.append(std::vector<Particle>{a, b});
  Beam beam(bunch);
  o.lab_to_element_frame(beam, 0.0);
  EXPECT_NEAR(beam[0].get_particles()[0].Sx, std::cos(0.5), 1e-15);
  EXPECT_NEAR(beam[0].get_particles()[0].Sy, -std::sin(0.5), 1e-15);
  EXPECT_EQ(beam[0].get_particles()[1].Sx, 1.0);
}

TEST(OffsetTest, DecayedParticleWithoutLossMarkerIsCarriedAlong)
{
  Offset o;
  o.set_offsets(1.0, 0.001, 0, 0, 0, 0, 0, "entrance");
  Particle p = probe(0, 0, 0, 0);
  p.lifetime = 0.0;
  Beam beam = beam_of(p);
  o.lab_to_element_frame(beam, 0.0);
  EXPECT_DOUBLE_EQ(beam[0].get_particles()[0].x, -1.0);
  EXPECT_TRUE(std::isnan(beam[0].get_particles()[0].S_lost));
}
