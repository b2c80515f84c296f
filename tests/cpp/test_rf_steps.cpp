// The default step count of RF elements: the energy gain at the defaults agrees with a run of ten
// times as many steps to 1e-6 of the gain, from beta 0.01 to 1, and the steps follow the RF
// periods of each particle's transit unless a count is set.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Beam.hh"
#include "ColumnSinCos.hh"
#include "Pillbox_Cavity.hh"
#include "Quolvar.hh"
#include "RF_FieldMap_1d.hh"
#include "SW_Structure.hh"
#include "TW_Field.hh"
#include "TW_Structure.hh"
#include "test_support.hh"

namespace {
  constexpr double pi = 3.141592653589793;
  constexpr double proton_mass = 938.27208816;  // [MeV/c^2]
  constexpr double rf_electron_mass = 0.51099895;  // [MeV/c^2]
  constexpr double f_rf = 1.3e9;                // [Hz]
  constexpr double lambda = 299792458.0 / f_rf;  // [m]
  constexpr int n_phases = 8;                   // particles spread over one RF period

  // An RF element of field amplitude E0 [V/m] built for particles of speed beta where its
  // geometry allows it (cells of beta lambda / 2, a wave of phase velocity beta c).
  typedef std::function<std::shared_ptr<RF_Field>(double E0, double beta)> Maker;

  struct StepCase {
    std::string name;
    Maker make;
    double beta;
  };

  std::shared_ptr<RF_Field> pillbox(double E0, double beta)
  {
    MatrixNd a(1, 1);
    a(0, 0) = E0;
    return std::make_shared<Pillbox_Cavity>(a, f_rf, beta * lambda / 2.0, 1.0);
  }
  std::shared_ptr<RF_Field> sw_structure(double E0, double beta)
  {
    return std::make_shared<SW_Structure>(std::vector<double>{E0, 0.2 * E0}, f_rf, beta * lambda / 2.0, 5.0);
  }
  std::shared_ptr<RF_Field> tw_structure(double E0, double)
  {
    return std::make_shared<TW_Structure>(std::vector<double>{0.1 * E0, E0, 0.2 * E0}, -1, f_rf, 2.0 * pi / 3.0, 6.0);
  }
  std::shared_ptr<RF_Field> tw_field(double E0, double)
  {
    Mesh1d Q(1), RQ(1), bg(1);
    Q.data[0] = 1e4, RQ.data[0] = 5000.0, bg.data[0] = 0.01;
    // amplitude sqrt(2 pi f P R/Q / v_g) [V/m] of the steady form, solved for P
    const double P = E0 * E0 * 299792458.0 * bg.data[0] / (2.0 * pi * f_rf * RQ.data[0]);
    return std::make_shared<TW_Field>(P, Q, RQ, bg, f_rf, 2.0 * pi / 3.0, 6.0);
  }
  // Six wavelengths of a wave of phase velocity beta c, E0 sin^2(pi z / L) e^{-i k z} on the axis.
  std::shared_ptr<RF_Field> synchronous_map(double E0, double beta)
  {
    const size_t N = 601;
    const double L = 6.0 * beta * lambda, k = 2.0 * pi / (beta * lambda);  // [m], [rad/m]
    ComplexMesh1d samples(N);
    for (size_t i = 0; i < N; ++i) {
      const double z = L * double(i) / double(N - 1), w = std::sin(pi * z / L);
      samples.data[i] = E0 * w * w * std::exp(std::complex<double>(0.0, -k * z));
    }
    return std::make_shared<RF_FieldMap_1d_CINT>(samples, L / double(N - 1), -1, f_rf, 1.0);
  }

  // Momentum [MeV/c] of a proton of speed beta.
  double momentum_of(double beta) { return proton_mass * beta / std::sqrt(1.0 - beta * beta); }

  // Protons of speed beta at n_phases times over one period, off the axis by 0.2 % and 0.1 % of
  // beta lambda in x and y (the paraxial fields of a beta-wave hold for k r << 1); t0 = 0.
  Bunch6d phase_scan(const RF_Field &e, double beta)
  {
    Bunch6d bunch(n_phases);
    const double d = beta * lambda * 1e3;  // [mm]
    for (int k = 0; k < n_phases; ++k) {
      Particle p(0.002 * d, 0.0, 0.001 * d, 0.0, k * e.get_period() / n_phases, momentum_of(beta));
      p.mass = proton_mass;
      p.Q = 1.0;
      bunch.get_particle(k) = p;
    }
    return bunch;
  }

  std::vector<double> gains(RF_Field &e, double beta)
  {
    const Bunch6d start = phase_scan(e, beta);
    Beam beam(start);
    e.set_t0(0.0);
    e.track_beam(beam);
    std::vector<double> g(n_phases);
    for (int k = 0; k < n_phases; ++k) {
      EXPECT_TRUE(beam[0].get_particle(k).is_valid());
      g[k] = beam[0].get_particle(k).Pc - start.get_particle(k).Pc;
    }
    return g;
  }

  class DefaultRFSteps : public ::testing::TestWithParam<StepCase> {};
}

TEST_P(DefaultRFSteps, GainAgreesWithTenTimesTheSteps)
{
  Quolvar::quiet = true;
  const StepCase &c = GetParam();
  // a weak field: about 1e-3 of the kinetic energy over the element, so that every phase crosses
  const double kinetic = std::hypot(proton_mass, momentum_of(c.beta)) - proton_mass;  // [MeV]
  const double E0 = 1e-3 * kinetic * 1e6 / c.make(1.0, c.beta)->get_length();
  auto e = c.make(E0, c.beta);
  const Particle probe = phase_scan(*e, c.beta).get_particle(0);
  const int steps = e->steps_for(probe);
  // the default resolves the RF period of the transit, L / (beta c), at its entry speed
  const double periods = e->get_length() / (c.beta * lambda);
  EXPECT_GE(steps, 0.95 * GenericField::steps_per_rf_period * periods);
  EXPECT_GE(steps, e->get_nsteps());

  const std::vector<double> g = gains(*e, c.beta);
  e->set_nsteps(10 * steps);
  EXPECT_EQ(e->steps_for(probe), 10 * steps);  // a count set is used as it stands
  const std::vector<double> fine = gains(*e, c.beta);
  double scale = 0.0;
  for (double v : fine)
    scale = std::max(scale, std::fabs(v));
  ASSERT_GT(scale, 0.0);
  for (int k = 0; k < n_phases; ++k)  // the method's third order leaves ~2e-7 at 40 steps per period
    EXPECT_NEAR(g[k], fine[k], 1e-6 * scale) << c.name << " phase " << k << " of " << n_phases;
}

INSTANTIATE_TEST_SUITE_P(
  Elements, DefaultRFSteps,
  ::testing::Values(StepCase{"pillbox_beta_0_01", pillbox, 0.01}, StepCase{"pillbox_beta_0_1", pillbox, 0.1},
                    StepCase{"pillbox_beta_1", pillbox, 0.999}, StepCase{"sw_structure_beta_0_1", sw_structure, 0.1},
                    StepCase{"sw_structure_beta_0_5", sw_structure, 0.5},
                    StepCase{"sw_structure_beta_1", sw_structure, 0.999},
                    StepCase{"tw_structure_beta_1", tw_structure, 0.999}, StepCase{"tw_field_beta_1", tw_field, 0.999},
                    StepCase{"map_beta_0_01", synchronous_map, 0.01}, StepCase{"map_beta_0_1", synchronous_map, 0.1},
                    StepCase{"map_beta_0_5", synchronous_map, 0.5}),
  [](const ::testing::TestParamInfo<StepCase> &info) { return info.param.name; });

// A slow particle takes more steps through the same cavity, in proportion to its transit time;
// a copy keeps the automatic count, and set_nsteps ends it.
TEST(DefaultRFSteps, SlowParticlesTakeStepsInProportionToTheirTransit)
{
  auto cavity = pillbox(1e6, 1.0);  // one cell of lambda / 2: half a period at the speed of light
  const int grid = cavity->get_nsteps();
  Particle fast(0.0, 0.0, 0.0, 0.0, 0.0, momentum_of(0.999)), slow = fast;
  fast.mass = slow.mass = proton_mass;
  slow.Pc = momentum_of(0.01);
  const int n_fast = cavity->steps_for(fast);  // 40 per period (less 5 %) over half a period
  EXPECT_GE(n_fast, 19);
  EXPECT_LE(n_fast, 20 + grid);  // a whole number of sub-steps per grid interval
  const int n_slow = cavity->steps_for(slow);
  EXPECT_GE(n_slow, 1900);  // 50 periods at beta 0.01
  EXPECT_LE(n_slow, 2000 + grid);
  auto copy = std::static_pointer_cast<RF_Field>(cavity->clone());
  EXPECT_EQ(copy->steps_for(slow), n_slow);
  cavity->set_nsteps(grid);
  EXPECT_EQ(cavity->steps_for(slow), grid);
}

// ---- the steps of RF fields over columns of particles

namespace {
  // A bunch of protons with a spread of speeds (beta 0.3 to 0.9, so that they take different
  // numbers of sub-steps), of offsets and of times over two periods, off the axis and on it.
  Bunch6d mixed_bunch(const RF_Field &e, size_t n)
  {
    Bunch6d bunch(n);
    for (size_t k = 0; k < n; ++k) {
      const double u = double(k) / double(n);
      const double beta = 0.3 + 0.6 * std::fmod(7.0 * u, 1.0);
      Particle p(k % 5 == 0 ? 0.0 : 2.0 * std::sin(9.0 * u), 0.3 * std::cos(5.0 * u),
                 k % 5 == 0 ? 0.0 : 1.5 * std::cos(11.0 * u), -0.2 * std::sin(3.0 * u), 2.0 * u * e.get_period(),
                 momentum_of(beta));
      p.mass = proton_mass;
      p.Q = 1.0;
      bunch.get_particle(k) = p;
    }
    return bunch;
  }

  bool same_bits(const Particle &a, const Particle &b)
  {
    const double u[] = {a.x, a.xp, a.y, a.yp, a.t, a.Pc, a.S_lost}, v[] = {b.x, b.xp, b.y, b.yp, b.t, b.Pc, b.S_lost};
    return std::memcmp(u, v, sizeof u) == 0;
  }

  class RFColumns : public ::testing::TestWithParam<StepCase> {};
}

// A particle's bits do not depend on the particles stepped with it nor on the thread count: a
// bunch of 300 (blocks of several sizes and sub-step counts) on 1 and 3 threads, and each particle
// alone, end bit for bit in the same place.
TEST_P(RFColumns, ParticlesMoveAsAloneWhateverTheThreads)
{
  Quolvar::quiet = true;
  const StepCase &c = GetParam();
  auto e = c.make(2e6, c.beta);
  e->set_t0(0.0);
  const Bunch6d start = mixed_bunch(*e, 300);
  const size_t saved = Quolvar::number_of_threads;
  std::vector<Beam> runs;
  for (size_t threads : {size_t(1), size_t(3)}) {
    Quolvar::number_of_threads = threads;
    runs.emplace_back(start);
    e->track_beam(runs.back());
  }
  Quolvar::number_of_threads = saved;
  for (size_t k = 0; k < start.size(); k += 7) {
    Bunch6d one(1);
    one.get_particle(0) = start.get_particle(k);
    Beam alone(one);
    e->track_beam(alone);
    ASSERT_TRUE(same_bits(alone[0].get_particle(0), runs[0][0].get_particle(k))) << c.name << " particle " << k;
  }
  size_t moved = 0;
  for (size_t k = 0; k < start.size(); ++k) {
    ASSERT_TRUE(same_bits(runs[0][0].get_particle(k), runs[1][0].get_particle(k))) << c.name << " particle " << k;
    moved += runs[0][0].get_particle(k).Pc != start.get_particle(k).Pc;
  }
  EXPECT_EQ(moved, start.size());  // the field acted on every particle
}

// The column steps against the one-particle driver's own equations of motion under another
// method ("rk4", fourth order, at four times the default steps), both resolved (the column steps
// at ten times the default): the same gains to 1e-6 of the largest (both agree with a sixteen-fold
// "rk4" run to below 3e-8 of it) and the same transverse kicks to 1e-3 of the largest (the
// bicubic tables' third derivatives jump at their nodes: the kicks converge to about 3e-4 of
// themselves there).
TEST_P(RFColumns, AgreeWithTheDriversFourthOrderMethod)
{
  Quolvar::quiet = true;
  const StepCase &c = GetParam();
  const double kinetic = std::hypot(proton_mass, momentum_of(c.beta)) - proton_mass;  // [MeV]
  const double E0 = 1e-3 * kinetic * 1e6 / c.make(1.0, c.beta)->get_length();
  auto e = c.make(E0, c.beta);
  e->set_t0(0.0);
  Bunch6d start = mixed_bunch(*e, 40);
  for (size_t k = 0; k < start.size(); ++k)  // all at the speed the element is built for
    start.get_particle(k).Pc = momentum_of(c.beta);
  const int steps = e->steps_for(start.get_particle(0));
  auto reference = std::static_pointer_cast<RF_Field>(e->clone());
  reference->set_odeint_algorithm("rk4");
  reference->set_nsteps(4 * steps);
  e->set_nsteps(10 * steps);
  Beam columns(start);
  e->track_beam(columns);
  Beam driver(start);
  reference->track_beam(driver);
  double gain = 0.0, kick = 0.0;
  for (size_t k = 0; k < start.size(); ++k) {
    gain = std::max(gain, std::fabs(driver[0].get_particle(k).Pc - start.get_particle(k).Pc));
    kick = std::max(kick, std::fabs(driver[0].get_particle(k).xp - start.get_particle(k).xp));
  }
  ASSERT_GT(gain, 0.0);
  ASSERT_GT(kick, 0.0);
  for (size_t k = 0; k < start.size(); ++k) {
    const Particle &a = columns[0].get_particle(k), &b = driver[0].get_particle(k);
    ASSERT_TRUE(a.is_valid() && b.is_valid()) << c.name << " particle " << k;
    EXPECT_NEAR(a.Pc, b.Pc, 1e-6 * gain) << c.name << " particle " << k;
    EXPECT_NEAR(a.xp, b.xp, 1e-3 * kick) << c.name << " particle " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Elements, RFColumns,
                         ::testing::Values(StepCase{"pillbox", pillbox, 0.5}, StepCase{"sw_structure", sw_structure, 0.5},
                                           StepCase{"tw_field", tw_field, 0.999},
                                           StepCase{"map", synchronous_map, 0.5}),
                         [](const ::testing::TestParamInfo<StepCase> &info) { return info.param.name; });

namespace {
  // The cavity read point by point: a class built on it answers its own queries.
  struct PointwisePillbox : public Pillbox_Cavity {
    using Pillbox_Cavity::Pillbox_Cavity;
  };
}

// A pillbox cavity reads its table for a block of particles as its point query reads it: the same
// bits for particles on the axis, near it, far off it (a block spanning more nodes than its cache)
// and beyond the wall, in a single mode and in modes with an azimuthal order and below cut-off.
TEST(RFColumns, PillboxReadsItsTableAsThePointQueryDoes)
{
  Quolvar::quiet = true;
  for (int modes = 1; modes <= 2; ++modes) {
    MatrixNd a(modes, 2 * modes - 1);
    a.setZero();
    a(0, 0) = 1e6;
    if (modes == 2)
      a(0, 2) = -20.0, a(1, 0) = 1e5, a(1, 1) = 5e4;  // m = 1, and n = 2 below cut-off (I0(9) at the wall)
    const double cell = (modes == 2 ? 0.5 : 1.0) * lambda / 2.0;  // [m]
    Pillbox_Cavity blocks(a, f_rf, cell, 1.0);
    PointwisePillbox points(a, f_rf, cell, 1.0);
    const double R = 1e3 * blocks.get_radius();  // [mm]
    Bunch6d bunch(130);
    for (size_t k = 0; k < bunch.size(); ++k) {
      const double u = double(k) / double(bunch.size());
      const double spread = k < 64 ? 0.5 : (k % 11 == 0 ? 1.5 * R : 0.7 * R);  // [mm] narrow, then wide
      Particle p(k % 9 == 0 ? 0.0 : spread * std::sin(13.0 * u), 0.4 * std::cos(7.0 * u),
                 k % 9 == 0 ? 0.0 : spread * std::cos(17.0 * u), -0.3 * std::sin(5.0 * u),
                 3.0 * u * blocks.get_period(), momentum_of(0.2 + 0.7 * u));
      p.mass = proton_mass;
      p.Q = 1.0;
      bunch.get_particle(k) = p;
    }
    Beam by_blocks(bunch), by_points(bunch);
    blocks.set_t0(0.0), points.set_t0(0.0);
    blocks.track_beam(by_blocks);
    points.track_beam(by_points);
    size_t lost = 0;
    for (size_t k = 0; k < bunch.size(); ++k) {
      lost += !by_blocks[0].get_particle(k).is_valid();
      ASSERT_TRUE(same_bits(by_blocks[0].get_particle(k), by_points[0].get_particle(k))) << modes << " particle " << k;
    }
    EXPECT_GT(lost, 0u) << "some particles reach the wall";
    EXPECT_LT(lost, bunch.size() / 2) << "most particles pass";
  }
}

// Where a fixed step would lose the accuracy the step control asks for (one step through six
// wavelengths), the particle goes on in the adaptive driver: the gain agrees with 100 times the
// steps to 1e-4 of its size (the driver's tolerance of 1e-3 in phase-space units, about 1e-5 MeV/c
// of a gain of 0.1 MeV/c at this momentum).
TEST(RFColumns, StepsTooLongForTheToleranceAreRefined)
{
  Quolvar::quiet = true;
  const double beta = 0.5;
  auto e = synchronous_map(1e6, beta);
  e->set_nsteps(1);
  const std::vector<double> coarse = gains(*e, beta);
  e->set_nsteps(100);
  const std::vector<double> fine = gains(*e, beta);
  double scale = 0.0;
  for (double v : fine)
    scale = std::max(scale, std::fabs(v));
  ASSERT_GT(scale, 0.01);
  for (int k = 0; k < n_phases; ++k)
    EXPECT_NEAR(coarse[k], fine[k], 1e-4 * scale) << "phase " << k;
}

// A particle that leaves the aperture within a step is lost at the start of that step, with the
// state it had there: in a field without power the path is straight, x = x0 + xp s, and the
// aperture a is crossed at s = (a - x0) / xp, inside the step [S_lost, S_lost + L/N) of the grid.
TEST(RFColumns, ParticlesAreLostAtTheStepWhereTheyCrossTheAperture)
{
  Quolvar::quiet = true;
  auto e = std::static_pointer_cast<RF_FieldMap_1d_CINT>(synchronous_map(1e6, 0.5));
  e->set_P_actual(0.0);
  e->set_t0(0.0);
  const double a = 5.0;  // [mm]
  e->set_aperture(a * 1e-3, a * 1e-3, "circular");
  const double L = e->get_length();  // [m]
  const double xp[] = {2.3 * a / L, 4.0 * a / L, 1.3 * a / L};  // [mrad]: crossing at L/2.3, L/4, L/1.3
  for (int nsteps : {0, 7}) {
    if (nsteps > 0)
      e->set_nsteps(nsteps);
    Bunch6d bunch(3);
    for (size_t k = 0; k < 3; ++k) {
      Particle p(0.0, xp[k], 0.0, 0.0, 0.0, momentum_of(0.5));
      p.mass = proton_mass;
      bunch.get_particle(k) = p;
    }
    const double h = L / e->steps_for(bunch.get_particle(0));  // [m]
    Beam beam(bunch);
    e->track_beam(beam);
    for (size_t k = 0; k < 3; ++k) {
      const Particle &p = beam[0].get_particle(k);
      const double s_cross = a / xp[k];  // [m]
      ASSERT_FALSE(p.is_valid());
      EXPECT_LE(p.S_lost, s_cross) << "steps " << nsteps << " particle " << k;
      EXPECT_GT(p.S_lost + h, s_cross) << "steps " << nsteps << " particle " << k;
      EXPECT_NEAR(p.S_lost / h, std::round(p.S_lost / h), 1e-9);  // a grid point
      EXPECT_NEAR(p.x, xp[k] * p.S_lost, 1e-9 * a);  // [mm] where it was there
    }
  }
}

// ---- convergence off the axis

namespace {
  struct OffAxisCase {
    double x, xp;  // [mm], [mrad]; y = x / 2 and yp = -xp / 2
  };
  class TWFieldOffAxis : public ::testing::TestWithParam<OffAxisCase> {};
}

// Electrons of 10 MeV/c spread over two RF periods, off the axis and with slopes, through a steady
// TW_Field of 10 cells that changes their energy by up to 1 MeV: the momentum gain at the default
// steps and at twice as many agrees with the fourth-order method at ten times the default steps
// and a tolerance of 1e-10 to 1e-6 of the crest gain, and a tolerance of 1e-6, with which the
// driver refines many steps, brings it ten times closer. That needs off-axis fields smooth along
// z: with a radial field that jumped at every node of the on-axis spline, the refined steps erred
// by up to 1e-6, more than the default ones.
TEST_P(TWFieldOffAxis, GainConvergesAtTheDefaults)
{
  Quolvar::quiet = true;
  const OffAxisCase c = GetParam();
  constexpr double f = 3e9, Pc0 = 10.0, E0 = 3e6;  // [Hz], [MeV/c], [V/m]
  Mesh1d Q(1), RQ(1), bg(1);
  Q.data[0] = 1e4, RQ.data[0] = 5000.0, bg.data[0] = 0.01;
  // amplitude sqrt(2 pi f P R/Q / v_g) [V/m] of the steady form, solved for P
  const double P = E0 * E0 * 299792458.0 * bg.data[0] / (2.0 * pi * f * RQ.data[0]);
  const TW_Field field(P, Q, RQ, bg, f, 2.0 * pi / 3.0, 10.0);
  const double period = 299792458e3 / f;  // [mm/c]
  Bunch6d bunch(8);
  for (int k = 0; k < 8; ++k) {
    Particle p(c.x, c.xp, 0.5 * c.x, -0.5 * c.xp, 2.0 * period * k / 8.0, Pc0);
    p.mass = 0.51099895;
    p.Q = -1.0;
    bunch.get_particle(k) = p;
  }
  const auto gains = [&bunch](TW_Field e) {
    Beam beam(bunch);
    e.set_t0(0.0);
    e.track_beam(beam);
    std::vector<double> g(8);
    for (int k = 0; k < 8; ++k) {
      EXPECT_TRUE(beam[0].get_particle(k).is_valid());
      g[k] = beam[0].get_particle(k).Pc - Pc0;
    }
    return g;
  };
  const int steps = field.steps_for(bunch.get_particle(0));
  TW_Field converged(field), twice(field), refined(field);
  converged.set_nsteps(10 * steps);
  converged.set_odeint_algorithm("rk4");
  converged.set_odeint_epsabs(1e-10);
  twice.set_nsteps(2 * steps);
  refined.set_odeint_epsabs(1e-6);
  const std::vector<double> exact = gains(converged);
  double scale = 0.0;
  for (double v : exact)
    scale = std::max(scale, std::fabs(v));
  ASSERT_GT(scale, 0.5);
  // measured at 10 mm: 1.2e-7 at the default steps, 1.3e-9 refined
  const struct {
    const char *name;
    const TW_Field *field;
    double tolerance;
  } runs[] = {{"default", &field, 1e-6}, {"twice", &twice, 1e-6}, {"refined", &refined, 1e-7}};
  for (const auto &run : runs) {
    const std::vector<double> g = gains(*run.field);
    for (int k = 0; k < 8; ++k)
      EXPECT_NEAR(g[k], exact[k], run.tolerance * scale) << run.name << " phase " << k << " of 8";
  }
}

INSTANTIATE_TEST_SUITE_P(OffsetsAndSlopes, TWFieldOffAxis,
                         ::testing::Values(OffAxisCase{0.0, 0.0}, OffAxisCase{1.0, 3.0}, OffAxisCase{3.0, 0.0},
                                           OffAxisCase{3.0, 10.0}, OffAxisCase{10.0, 3.0}, OffAxisCase{10.0, 10.0}));

// ---- the default step count of a field that changes the particles' speed

namespace {
  struct GainCase {
    double beta;
    double fraction;  // bound of the energy change over the element, in units of the kinetic energy
    double tol;       // of the gain at the defaults against ten times the steps, relative to the largest
  };
  class DefaultStepsSeeTheEnergyChange : public ::testing::TestWithParam<GainCase> {};

  // Electrons of speed beta at n_phases times over one period of the 6-cell TW_Field, off the axis
  std::vector<Particle> electrons_over_a_period(double beta)
  {
    std::vector<Particle> v;
    const double Pc = rf_electron_mass * beta / std::sqrt(1.0 - beta * beta);
    for (int k = 0; k < n_phases; ++k) {
      Particle p(0.5, 0.0, 0.3, 0.0, k * (lambda * 1e3) / n_phases, Pc);
      p.mass = rf_electron_mass, p.Q = -1.0;
      v.push_back(p);
    }
    return v;
  }
  std::vector<double> gains_of(RF_Field &e, const std::vector<Particle> &start)
  {
    Bunch6d bunch(start.size());
    for (size_t k = 0; k < start.size(); ++k)
      bunch.get_particle(k) = start[k];
    Beam beam(bunch);
    e.track_beam(beam);
    std::vector<double> g;
    for (size_t k = 0; k < start.size(); ++k)
      g.push_back(beam[0].get_particle(k).Pc - start[k].Pc);
    return g;
  }
}

// Electrons whose kinetic energy the wave may change by 1 % to 30 %: the gain at the default steps
// agrees with ten times the steps to 1e-6 of the largest gain (the count follows the largest
// relative change of the speed, and the slowest speed, the field allows), and an ultra-relativistic
// particle, whose speed the field hardly changes, takes the steps of a vanishing field.
TEST_P(DefaultStepsSeeTheEnergyChange, GainAgreesWithTenTimesTheSteps)
{
  Quolvar::quiet = true;
  const GainCase &c = GetParam();
  const std::vector<Particle> start = electrons_over_a_period(c.beta);
  const double kinetic = std::hypot(rf_electron_mass, start[0].Pc) - rf_electron_mass;  // [MeV]
  const double L = tw_field(1.0, 1.0)->get_length();                                   // [m]
  auto e = tw_field(c.fraction * kinetic * 1e6 / L, 1.0);  // on-axis amplitude at the input [V/m]
  auto weak = tw_field(1.0, 1.0);
  e->set_t0(0.0), weak->set_t0(0.0);
  const int steps = e->steps_for(start[0]);
  EXPECT_GE(steps, weak->steps_for(start[0]));
  if (c.beta > 0.99)
    EXPECT_EQ(steps, weak->steps_for(start[0]));  // the cost at the speed of light is unchanged
  const std::vector<double> g = gains_of(*e, start);
  e->set_nsteps(10 * steps);
  const std::vector<double> fine = gains_of(*e, start);
  double scale = 0.0;
  for (double v : fine)
    scale = std::max(scale, std::fabs(v));
  ASSERT_GT(scale, 0.0);
  for (int k = 0; k < n_phases; ++k)
    EXPECT_NEAR(g[k], fine[k], c.tol * scale) << "beta " << c.beta << " fraction " << c.fraction << " phase " << k;
}

// At beta 0.05 the wave slips twenty times past the particle and the net gain is the residual of
// its oscillation, a few thousandths of the bound: 3e-6 of it is 1e-8 of the energy scale.
INSTANTIATE_TEST_SUITE_P(
  SpeedsAndFields, DefaultStepsSeeTheEnergyChange,
  ::testing::Values(GainCase{0.05, 0.01, 3e-6}, GainCase{0.05, 0.3, 3e-6}, GainCase{0.3, 0.01, 1e-6},
                    GainCase{0.3, 0.3, 1e-6}, GainCase{0.5, 0.01, 1e-6}, GainCase{0.5, 0.1, 1e-6},
                    GainCase{0.5, 0.3, 1e-6}, GainCase{0.9, 0.1, 1e-6}, GainCase{0.9, 0.3, 1e-6},
                    GainCase{0.999, 0.1, 1e-6}, GainCase{0.999, 0.3, 1e-6}));

// ---- particles the driver cannot integrate

namespace {
  struct FailureCase {
    std::string name;
    std::function<std::shared_ptr<RF_Field>()> make;
    const char *algorithm;
    double mass, Q;            // [MeV/c^2], [e]
    std::vector<Particle> particles;  // mass and charge set by the case
  };

  // Electrons of 0.6 MeV/c spread over one period of a 40 MV/m travelling wave: those that meet
  // the decelerating phase nearly come to rest inside it, where the step of a tight tolerance
  // vanishes.
  std::shared_ptr<RF_Field> strong_tw_field() { return tw_field(4e7, 1.0); }
  std::vector<Particle> slow_electrons()
  {
    std::vector<Particle> v;
    for (int k = 0; k < 8; ++k)
      v.emplace_back(0.1 * k, 0.0, 0.0, 0.0, 12.5 * k, 0.6);
    return v;
  }
  // A short cell whose second mode, below cut-off, grows as I0(K r) towards the wall: protons of
  // beta 0.1 near the wall meet a field that no step of the tolerance resolves.
  std::shared_ptr<RF_Field> evanescent_pillbox()
  {
    MatrixNd a(1, 2);
    a(0, 0) = a(0, 1) = 1e6;
    return std::make_shared<Pillbox_Cavity>(a, f_rf, 0.1 * lambda / 2.0, 1.0);
  }
  std::vector<Particle> protons_across_the_cell()
  {
    std::vector<Particle> v;
    for (double x : {80.0, 0.0, 70.0, 40.0})  // [mm] a failing particle ahead of passing ones
      v.emplace_back(x, 0.0, 0.0, 0.0, 0.0, momentum_of(0.1));
    return v;
  }

  class IntegrationFailure : public ::testing::TestWithParam<FailureCase> {};

  // Tracks the particles through the element on the given thread count; true when the run was
  // interrupted. The error lines go to `errors`.
  bool run(RF_Field &e, const FailureCase &c, const std::vector<Particle> &particles, size_t threads, Beam &beam,
           std::string &errors)
  {
    Bunch6d bunch(particles.size());
    for (size_t k = 0; k < particles.size(); ++k) {
      bunch.get_particle(k) = particles[k];
      bunch.get_particle(k).mass = c.mass, bunch.get_particle(k).Q = c.Q;
      bunch.get_particle(k).set_id(int(100 + k));
    }
    beam = Beam(bunch);
    const size_t saved = Quolvar::number_of_threads;
    Quolvar::number_of_threads = threads;
    bool interrupted = false;
    errors = captured_errors([&] {
      try {
        e.track_beam(beam);
      } catch (Quolvar::EXCEPTION) {
        interrupted = true;
      }
    });
    Quolvar::number_of_threads = saved;
    return interrupted;
  }
}

// One particle the driver cannot take to the exit does not stop the others: every particle of the
// bunch ends where it ends when tracked alone (the failing ones good, with the state the driver
// reached), on any thread count, and the interruption names the element and the first particle
// that failed, with the same words whatever the threads.
TEST_P(IntegrationFailure, OtherParticlesGoOnAndTheFirstFailureIsNamed)
{
  const FailureCase &c = GetParam();
  Quolvar::quiet = false;  // the test reads the error lines, which earlier tests may have silenced
  auto e = c.make();
  e->set_name("failing");
  e->set_t0(0.0);
  e->set_odeint_algorithm(c.algorithm);
  e->set_odeint_epsabs(1e-10);
  std::vector<Particle> alone(c.particles.size());
  std::vector<bool> failed(c.particles.size());
  size_t first = c.particles.size(), n_failed = 0, n_through = 0;
  for (size_t k = 0; k < c.particles.size(); ++k) {
    Beam beam;
    std::string errors;
    failed[k] = run(*e, c, {c.particles[k]}, 1, beam, errors);
    alone[k] = beam[0].get_particle(0);
    if (failed[k]) {
      EXPECT_TRUE(alone[k].is_valid()) << c.name << " particle " << k;
      n_failed++;
      first = std::min(first, k);
    } else {
      n_through += alone[k].is_valid();
    }
  }
  ASSERT_GT(n_failed, 0u) << c.name;  // the case shows the failure ...
  ASSERT_GT(n_through, 0u) << c.name;  // ... next to particles that pass

  std::string first_errors;
  for (size_t threads : {size_t(1), size_t(3)}) {
    Beam beam;
    std::string errors;
    EXPECT_TRUE(run(*e, c, c.particles, threads, beam, errors)) << c.name;
    for (size_t k = 0; k < c.particles.size(); ++k) {
      const Particle &p = beam[0].get_particle(k);
      EXPECT_TRUE(same_bits(p, alone[k])) << c.name << " particle " << k << " on " << threads << " threads";
    }
    EXPECT_NE(errors.find("consider increasing 'nsteps'"), std::string::npos) << errors;
    const std::string named = "element 'failing': particle " + std::to_string(first) + " of bunch 0 (id " +
                              std::to_string(100 + first) + ")";
    EXPECT_NE(errors.find(named), std::string::npos) << errors;
    EXPECT_NE(errors.find("(" + std::to_string(n_failed) + (n_failed == 1 ? " particle" : " particles")),
              std::string::npos)
      << errors;
    if (threads == 1)
      first_errors = errors;
    else
      EXPECT_EQ(errors, first_errors);
  }
}

INSTANTIATE_TEST_SUITE_P(
  Examples, IntegrationFailure,
  ::testing::Values(
    FailureCase{"tw_field_rk4", strong_tw_field, "rk4", rf_electron_mass, -1.0, slow_electrons()},
    FailureCase{"tw_field_columns", strong_tw_field, "rk2", rf_electron_mass, -1.0, slow_electrons()},
    FailureCase{"pillbox_rk4", evanescent_pillbox, "rk4", proton_mass, 1.0, protons_across_the_cell()}),
  [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

// The time factors of a block of particles: within 5e-16 of the library's cos and sin (a few units
// in the last place of values up to 1; the three-part reduction loses about one each) from tiny
// phases to the end of the reduced range (2^20 pi/2), just off multiples of pi/2 where one of
// them nearly vanishes, and the library's own values beyond (large, infinite, NaN).
TEST(ColumnSinCos, AgreesWithTheLibrary)
{
  std::vector<double> theta;
  for (double scale : {1e-300, 1e-8, 0.5, 3.0, 1e2, 1e4, 1e6, 1.6e6, 1e8, 1e15})
    for (int k = -40; k <= 40; ++k)
      theta.push_back(scale * k / 7.3);
  for (int q = -9; q <= 9; ++q)
    for (double d : {-1e-9, 0.0, 1e-13, 0.785})
      theta.push_back(q * pi / 2.0 + d);
  const double inf = std::numeric_limits<double>::infinity();
  theta.insert(theta.end(), {inf, -inf, std::numeric_limits<double>::quiet_NaN()});
  std::vector<double> c(theta.size()), s(theta.size());
  sincos_columns(theta.size(), theta.data(), c.data(), s.data());
  for (size_t k = 0; k < theta.size(); ++k) {
    if (!std::isfinite(theta[k])) {
      EXPECT_TRUE(std::isnan(c[k]) && std::isnan(s[k])) << theta[k];
      continue;
    }
    EXPECT_NEAR(c[k], std::cos(theta[k]), 5e-16) << "theta " << theta[k];
    EXPECT_NEAR(s[k], std::sin(theta[k]), 5e-16) << "theta " << theta[k];
  }
}
