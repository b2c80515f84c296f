// Beam loading: the structure model of profile-described structures (filling time, wake,
// steady and transient beam-induced gradients, unloaded gradients and cell detection) against
// closed forms and the fundamental theorem of beam loading; the forces on bunches and trains;
// and the standing-wave loading of an RF field (transit-time tables against their integrals,
// the loaded cell fields from call to call).
#include <gtest/gtest.h>

#include <gsl/gsl_cdf.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "BeamLoading.hh"
#include "BeamLoadingSW.hh"
#include "Quolvar.hh"
#include "RF_Field.hh"
#include "Volume.hh"
#include "rf_fixtures.hh"
#include "test_support.hh"

namespace {
  constexpr double pi = 3.141592653589793;
  constexpr double f_rf = 2.99792458e9;        // [Hz] wavelength 100 mm
  constexpr double omega_rf = 2 * pi / 100.0;  // [rad/mm]
  constexpr double pa_tw = 2 * pi / 3;         // [rad] phase advance per cell
  constexpr double e_per_A_step = 20819433.270935602;  // e per (mm/c) -> A
  const double NaN = std::numeric_limits<double>::quiet_NaN();

  Mesh1d profile(std::initializer_list<double> v)
  {
    Mesh1d m(v.size());
    size_t i = 0;
    for (double x : v)
      m.data[i++] = x;
    return m;
  }

  // Constant-impedance travelling-wave structure of Ncells cells at 2.99792458 GHz, 2 pi / 3.
  BeamLoading tw(size_t Ncells, double vg = 0.02, double Q = 1e4, double rQ = 5000.0, size_t n = 16)
  {
    return BeamLoading(Ncells, f_rf, pa_tw, profile({Q}), profile({rQ}), profile({vg}), n);
  }

  // W0 = omega_SI (R/Q) / 2 per pC [V/(m pC)]; the gradient just behind a charge is W0 / (1 - vg).
  double W0_of(double rQ) { return 0.5 * omega_rf * 1e3 * 299792458.0 * rQ * 1e-12; }

  // Wake of a uniform travelling-wave structure of length L [mm] at the delay tau [mm/c]: the jump
  // W0 / (1 - vg) left where the charge passed, carried with vg and damped as
  // exp(-omega tau / (2 Q (1 - vg))) on the way to a charge tau behind, averaged over the part of
  // the structure (all but vg tau / (1 - vg)) where such a jump exists; with its RF phase.
  double uniform_wake(double tau, double L, double vg = 0.02, double Q = 1e4, double rQ = 5000.0)
  {
    const double share = std::max(0.0, 1.0 - vg * tau / ((1.0 - vg) * L));
    return W0_of(rQ) / (1.0 - vg) * std::exp(-omega_rf * tau / (2 * Q * (1.0 - vg))) * share * std::cos(omega_rf * tau);
  }

  using rf_test::AnalyticField;

  Particle macro(double t, double Q = -1.0, double N = 1e8, double Pc = 100.0)
  {
    Particle p(0.0, 0.0, 0.0, 0.0, t, Pc);
    p.mass = Quolvar::electronmass;
    p.Q = Q;
    p.N = N;
    return p;
  }
  ParticleT macroT(double Z, double Q = -1.0, double N = 1e8, double Pc = 100.0, double X = 0.0)
  {
    ParticleT p(X, 0.0, 0.0, 0.0, Z, Pc);
    p.mass = Quolvar::electronmass;
    p.Q = Q;
    p.N = N;
    return p;
  }
  double pC(const Particle &p) { return p.Q * p.N / Quolvar::pC; }

  // Accepts only particles away from the axis (|x| > 0.5 mm): a bunch at x = +-1 mm has its
  // centroid rejected.
  struct OffAxis : ParticleSelector {
    bool operator()(const Particle &p) const override { return p.is_valid() && std::fabs(p.x) > 0.5; }
    bool operator()(const ParticleT &p) const override { return p.is_valid() && std::fabs(p.X) > 0.5; }
  };
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(BeamLoadingConstruction, RefusalsPrintBothLinesAndThrow)
{
  struct Case {
    size_t Ncells;
    double f, pa;
    Mesh1d Q, rQ, vg;
    const char *line;
  };
  const Case cases[] = {
      {0, f_rf, pa_tw, profile({1e4}), profile({5e3}), profile({0.02}),
       "BeamLoading requires positive Ncells, frequency, and phase advance."},
      {3, -1.0, pa_tw, profile({1e4}), profile({5e3}), profile({0.02}),
       "BeamLoading requires positive Ncells, frequency, and phase advance."},
      {3, f_rf, pa_tw, profile({1e4, 1e4}), profile({5e3}), profile({0.02}),
       "BeamLoading structure meshes must be non-empty and have the same size."},
      {3, f_rf, pa_tw, Mesh1d(0), Mesh1d(0), Mesh1d(0),
       "BeamLoading structure meshes must be non-empty and have the same size."},
      {3, f_rf, pa_tw, profile({1e4}), profile({-5e3}), profile({0.02}),
       "BeamLoading requires non-negative group velocity and positive Q and R/Q."},
      {3, f_rf, pa_tw, profile({1e4, 1e4}), profile({5e3, 5e3}), profile({0.02, 0.0}),
       "BeamLoading group velocity must be either zero everywhere (SW) or positive everywhere (TW)."},
  };
  for (const Case &c : cases) {
    std::string what;
    const std::string err = captured_errors([&] {
      try {
        BeamLoading(c.Ncells, c.f, c.pa, c.Q, c.rQ, c.vg);
      } catch (const std::invalid_argument &e) {
        what = e.what();
      }
    });
    EXPECT_EQ(what, c.line);
    EXPECT_EQ(err, "error: " + std::string(c.line) + "\nerror: something went wrong initializing the beam loading field.\n");
  }
}

// A rebuild that is refused (a bad profile, or a size beyond the memory) leaves the structure
// as it was.
TEST(BeamLoadingConstruction, RefusedRebuildLeavesTheStructureUnchanged)
{
  BeamLoading bl = tw(10);
  const Mesh1d wake = bl.get_wake_function();
  const VectorNd vg = bl.get_vg();
  const double Lcell = bl.get_Lcell();
  struct Case {
    size_t Ncells;
    double vg;
    bool memory;  // refused as a size (else as a bad value)
  } cases[] = {{size_t(1) << 62, 0.02, true}, {5, -0.01, false}, {size_t(1) << 40, 0.02, true}};
  for (const Case &c : cases) {
    bool memory = false, value = false;
    captured_errors([&] {
      try {
        bl.prepare_mesh(c.Ncells, 2 * f_rf, pa_tw, Mesh1d_CINT(profile({1e4})), Mesh1d_CINT(profile({5e3})),
                        Mesh1d_CINT(profile({c.vg})), 16);
      } catch (const std::bad_alloc &) {
        memory = true;
      } catch (const std::invalid_argument &) {
        value = true;
      }
    });
    EXPECT_EQ(memory, c.memory) << c.Ncells << " " << c.vg;
    EXPECT_EQ(value, !c.memory) << c.Ncells << " " << c.vg;
    EXPECT_EQ(bl.get_Lcell(), Lcell);
    EXPECT_EQ(bl.get_vg(), vg);
    ASSERT_EQ(bl.get_wake_function().n, wake.n);
    EXPECT_EQ(bl.get_wake_function().data, wake.data);
  }
}

TEST(BeamLoadingConstruction, FillingTimeBySimpsonForOddAndEvenNodeCounts)
{
  // vg linear from 0.02 to 0.01 (two samples): tfill = L ln(2) / 0.01 exactly in the limit;
  // Simpson with the end correction is accurate to O(dz^4).
  for (size_t Ncells : {4, 5}) {  // P = 21 (odd) and 26 (even)
    BeamLoading bl(Ncells, f_rf, pa_tw, profile({1e4, 1e4}), profile({5e3, 5e3}), profile({0.02, 0.01}));
    const double L = double(Ncells) * 100.0 / 3.0;
    EXPECT_NEAR(bl.get_tfill(), L * std::log(2.0) / 0.01, 1e-5 * bl.get_tfill()) << Ncells;
  }
}

TEST(BeamLoadingConstruction, ProfilesOfOneTwoAndThreeSamples)
{
  // One sample: constant, zero derivative; two: straight line; three: the quadratic through them.
  BeamLoading c1(2, f_rf, pa_tw, profile({1e4}), profile({5e3}), profile({0.02}));
  BeamLoading c2(2, f_rf, pa_tw, profile({1e4, 1e4}), profile({5e3, 7e3}), profile({0.02, 0.01}));
  BeamLoading c3(2, f_rf, pa_tw, profile({1e4, 1e4, 1e4}), profile({5e3, 6e3, 9e3}), profile({0.02, 0.02, 0.02}));
  const double L = 2 * 100.0 / 3.0;  // [mm]
  const auto vg1 = c1.get_vg(), dr1 = c1.get_dr_Q();
  ASSERT_EQ(vg1.size(), 11);
  for (Eigen::Index i = 0; i < 11; ++i) {
    EXPECT_DOUBLE_EQ(vg1[i], 0.02);
    EXPECT_EQ(dr1[i], 0.0);
    const double x = double(i) / 10.0;  // fraction of the length
    EXPECT_NEAR(c2.get_r_Q()[i], 5e3 + 2e3 * x, 1e-9);
    EXPECT_NEAR(c2.get_dr_Q()[i], 2e3 / L, 1e-9);
    // quadratic through (0, 5e3), (1/2, 6e3), (1, 9e3): 5e3 + 0 x + 4e3 x^2
    EXPECT_NEAR(c3.get_r_Q()[i], 5e3 + 4e3 * x * x, 1e-8);
    EXPECT_NEAR(c3.get_dr_Q()[i], 8e3 * x / L, 1e-8);
  }
}

TEST(BeamLoadingConstruction, LastBinAccessorsUnitsAndClone)
{
  for (auto [n, H] : {std::pair<size_t, size_t>{0, 0}, {1, 1}, {15, 15}, {16, 31}, {32, 63}})
    EXPECT_EQ(tw(2, 0.02, 1e4, 5e3, n).get_last_bin(), H) << n;

  // 25 mm cells: phase advance pi/2 at 2.99792458 GHz.
  BeamLoading bl(10, f_rf, pi / 2, profile({1e4}), profile({5e3}), profile({0.02}));
  EXPECT_DOUBLE_EQ(bl.get_dt(), 5.0);
  EXPECT_DOUBLE_EQ(bl.get_Lcell(), 0.025);
  bl.set_z0(0.5);
  EXPECT_DOUBLE_EQ(bl.get_z1(), 0.75);
  EXPECT_DOUBLE_EQ(bl.get_z0(), 0.5);
  EXPECT_EQ(bl.get_vg().size(), 51);

  bl.set_z0(0.0);
  MatrixNd F;
  bl.compute_force(F, bunch_of<Bunch6d>({macro(3.0), macro(4.0)}), 0.0, 0.0);
  EXPECT_EQ(bl.get_t_ref(), 3.0);  // t of the first stored particle
  const auto copy = std::dynamic_pointer_cast<BeamLoading>(bl.clone());
  EXPECT_EQ(copy->get_t_ref(), 3.0);
}

TEST(BeamLoadingConstruction, StandingWaveWakeIsTheDampedMode)
{
  const double Q = 200.0, rQ = 3000.0;
  BeamLoading sw(4, f_rf, pi, profile({Q}), profile({rQ}), profile({0.0}));
  EXPECT_TRUE(std::isinf(sw.get_tfill()));
  const double tau = 2 * Q / omega_rf, dz = 10.0;  // Lcell = 50 mm
  const Mesh1d w = sw.get_wake_function();
  ASSERT_EQ(w.n, size_t(std::floor(5 * tau / dz)) + 1);
  const double W0 = W0_of(rQ);
  for (size_t k : {size_t(0), size_t(1), size_t(7), w.n - 1})
    EXPECT_NEAR(w.data[k], W0 * std::exp(-double(k) * dz / tau) * std::cos(omega_rf * double(k) * dz), 1e-12 * W0);
  // No steady state without group velocity: a warning, G_steady unchanged.
  const std::string err = captured_errors([&] { sw.solve_pde_steady(1.0, 1.0); });
  EXPECT_NE(err.find("warning: "), std::string::npos);
  EXPECT_EQ(sw.get_G_steady().n, 4u);
}

// ---------------------------------------------------------------------------------------------
// Field solutions

TEST(BeamLoadingSolutions, TenArgumentConstructorSolvesTheSteadyState)
{
  // The ten-argument constructor solves for d1 d2 d3 / C amperes.
  const double vg = 0.02, Q = 1e4, rQ = 5e3;
  BeamLoading bl = tw(30, vg, Q, rQ);
  bl.solve_pde_steady(0.5, 1.0);
  BeamLoading b2(30, f_rf, pa_tw, profile({Q}), profile({rQ}), profile({vg}), 0.5 * Quolvar::C, 1.0, 1.0);
  EXPECT_EQ(b2.get_G_steady().data, bl.get_G_steady().data);
}

TEST(BeamLoadingSolutions, WakeOfTheTravellingWaveStructure)
{
  // The table and the wake between its nodes against the closed form of a uniform structure
  // (the profiles are linear between the z nodes, so only round-off remains), from just behind
  // the charge to the end of the window.
  BeamLoading bl = tw(30);
  const Mesh1d w = bl.get_wake_function();
  const double L = 1000.0 * (bl.get_z1() - bl.get_z0()), dz = bl.get_dt();
  EXPECT_NEAR(W0_of(5000.0), 47.09, 0.01);
  EXPECT_NEAR(w.data[0], W0_of(5000.0) / 0.98, 1e-9);
  for (size_t k : {size_t(1), size_t(15), size_t(100), w.n / 2, w.n - 1})
    EXPECT_NEAR(w.data[k], uniform_wake(double(k) * dz, L), 1e-9 * w.data[0]) << k;
  EXPECT_EQ(w.n, size_t(std::floor(bl.get_tfill() / bl.get_dt())) - 150);
  // A structure whose filling time is shorter than its own transit has a one-node wake.
  EXPECT_EQ(tw(2, 0.99).get_wake_function().n, 1u);
}

TEST(BeamLoadingSolutions, TrainOnCrestWakeSumAndTransientSettleToTheSteadyState)
{
  // Bunches of 1 pC once per RF period: I = 1 pC x f. The wake summed over the train and the
  // transient gradient once the structure is full both give the mean steady-state gradient: the
  // wake is the response of the same gradient equation, so the sum agrees to the half-node start
  // of the sum (2e-4).
  BeamLoading bl = tw(30);
  const double I = 1e-12 * f_rf;
  bl.solve_pde_steady(I, 1.0);
  const Mesh1d Gs = bl.get_G_steady();
  double mean = 0;
  for (double g : Gs.data)
    mean += g / double(Gs.n);
  const Mesh1d w = bl.get_wake_function();
  double sum = 0.5 * w.data[0];
  for (size_t k = 15; k < w.n; k += 15)
    sum += w.data[k];
  EXPECT_NEAR(-sum / mean, 1.0, 2e-3);

  bl.solve_pde_transient(Quolvar::pC, f_rf, 100000);
  const Mesh2d G = bl.get_G();
  ASSERT_EQ(G.nx, Gs.n);
  ASSERT_EQ(G.ny, size_t(std::floor(bl.get_tfill() / bl.get_dt())) + 1);
  double last = 0;
  for (size_t i = 0; i < G.nx; ++i)
    last += G.data[i * G.ny + G.ny - 1] / double(G.nx);
  EXPECT_NEAR(last / mean, 1.0, 0.02);
}

TEST(BeamLoadingSolutions, OneBunchTransient)
{
  // One bunch: T = min(P dz, tfill); just behind it (D = 15 nodes later) each z node holds the
  // gradient that the charge left, about -q W0 (less the little that moved on with vg).
  BeamLoading bl = tw(10);
  const double q = 2 * Quolvar::pC;
  bl.solve_pde_transient(q, 1e6, 1);
  const Mesh2d G = bl.get_G();
  EXPECT_EQ(G.ny, size_t(std::floor(51 * bl.get_dt() / bl.get_dt())) + 1);
  for (size_t l : {10, 20, 30})
    EXPECT_NEAR(G.data[l * G.ny + l + 15] / (-2 * W0_of(5000.0)), 1.0, 0.05) << l;
  std::string what;
  const std::string err = captured_errors([&] {
    try {
      bl.solve_pde_transient(q, 0.0, 3);
    } catch (const std::invalid_argument &e) {
      what = e.what();
    }
  });
  EXPECT_EQ(err, "error: Transient beam loading requires positive bunch frequency and at least one bunch.\n");
  EXPECT_FALSE(what.empty());
}

namespace {
  // A field whose |Ez| peaks at z = 2 dz + m Lcell (nodes of the structure grid) with
  // mean |Ez| over a cell 2 E0 / pi.
  AnalyticField cell_field(const BeamLoading &bl, double E0, double L_mm)
  {
    const double Lc = bl.get_Lcell() * 1000.0, dz = bl.get_dt();
    const double k = pi / Lc;
    return AnalyticField(f_rf, E0, k, pi / 2 - k * 2 * dz, L_mm);
  }
}

TEST(BeamLoadingSolutions, CellDetectionAndEarlyInjection)
{
  BeamLoading bl(10, f_rf, pa_tw, profile({200.0}), profile({5e3}), profile({0.02}));
  const double E0 = 2e7, dz = bl.get_dt(), L = 1000.0 * (bl.get_z1() - bl.get_z0());
  AnalyticField field = cell_field(bl, E0, L + 2 * 1000.0 * bl.get_Lcell());
  bl.set_z0(1.0);
  const double t_inj = 300.0;
  bl.set_early_injection(t_inj, field);
  EXPECT_NEAR(bl.get_z0(), 2 * dz / 1000.0, 1e-12);  // the first peak, set_z0 overwritten
  EXPECT_TRUE(field.t0_is_unset());                   // reference time restored
  const Mesh1d E = bl.get_E_cell();
  for (size_t i = 0; i < E.n; i += 7)
    EXPECT_NEAR(E.data[i], 2 * E0 / pi, 1e-6 * E0) << i;
  const double tau = bl.get_decay_window() / 5;
  const Mesh2d Gu = bl.get_G_unloaded();
  EXPECT_EQ(Gu.ny, size_t((bl.get_decay_window() - t_inj) / dz));
  for (size_t i : {size_t(0), size_t(10), Gu.ny - 1})
    EXPECT_NEAR(Gu.data[3 * Gu.ny + i], (1 - std::exp(-(double(i) * dz + t_inj) / tau)) * 2 * E0 / pi, 1e-6 * E0);
  EXPECT_TRUE(bl.get_compensation());

  // (decay_window - t_inj) / dz < 2: one time node.
  bl.set_early_injection(bl.get_decay_window() - 1.5 * dz, field);
  EXPECT_EQ(bl.get_G_unloaded().ny, 1u);
}

TEST(BeamLoadingSolutions, CellDetectionFailsWithoutAPeakAndRestoresTheReferenceTime)
{
  BeamLoading bl = tw(4);
  const double L = 1000.0 * bl.get_z1(), Lc = 1000.0 * bl.get_Lcell();
  // A plateau, a maximum at z = 0 (decreasing), a maximum at the last examined node (increasing).
  AnalyticField plateau(f_rf, 1e6, 0.0, pi / 2, L), at_start(f_rf, 1e6, pi / (2 * L), pi / 2, L),
      at_end(f_rf, 1e6, pi / (2 * L), 0.0, L);
  for (AnalyticField *f : {&plateau, &at_start, &at_end}) {
    std::string what;
    const std::string err = captured_errors([&] {
      try {
        bl.set_early_injection(0.0, *f);
      } catch (const std::invalid_argument &e) {
        what = e.what();
      }
    });
    EXPECT_EQ(err, "error: unable to detect cells in fieldmap.\n");
    EXPECT_EQ(what, "unable to detect cells in fieldmap.");
    EXPECT_TRUE(f->t0_is_unset());
  }
  // A field already phased keeps its reference time.
  AnalyticField phased = cell_field(bl, 1e6, L);
  phased.set_t0(7.0);
  bl.set_early_injection(0.0, phased);
  EXPECT_EQ(phased.get_t0(), 7.0);
  (void)Lc;
}

TEST(BeamLoadingSolutions, ConstantPowerFillsToThePowerFlowSolution)
{
  // Constant impedance: G(z) = sqrt(omega r_Q P / vg) exp(-alpha z), alpha = omega / (2 Q vg)
  // (omega per m under the root), once the structure is full.
  const double vg = 0.02, Q = 1e4, rQ = 5e3, P0 = 2e7;
  BeamLoading bl = tw(10, vg, Q, rQ);
  const double dz = bl.get_dt(), L = 1000.0 * bl.get_z1();
  AnalyticField field = cell_field(bl, 1e6, L);
  // Three filling times: the upwind map's front (Courant number vg) has long passed the exit.
  bl.set_unloaded_gradient(std::vector<double>(200, P0), 250.0, 0.0, field);
  const Mesh2d Gu = bl.get_G_unloaded();
  const double G0 = std::sqrt(omega_rf * 1000.0 * rQ * P0 / vg);
  EXPECT_NEAR(Gu.data[0], G0, 1e-9 * G0);
  EXPECT_NEAR(Gu.data[Gu.ny / 2], G0, 1e-9 * G0);  // the entrance follows the waveform
  const double alpha = omega_rf / (2 * Q * vg);
  for (size_t j : {10, 30, 50})
    EXPECT_NEAR(Gu.data[j * Gu.ny + Gu.ny - 1], G0 * std::exp(-alpha * dz * double(j)), 1e-3 * G0) << j;

  // Refused waveforms: empty, non-positive step, negative or non-finite samples.
  for (auto [power, dt] : {std::pair<std::vector<double>, double>{{}, 1.0}, {{1.0}, 0.0}, {{1.0, -1.0}, 1.0},
                           {{NaN}, 1.0}}) {
    const std::string err = captured_errors([&] {
      EXPECT_THROW(bl.set_unloaded_gradient(power, dt, 0.0, field), std::invalid_argument);
    });
    EXPECT_EQ(err, "error: BeamLoading input power waveform must be non-empty and have a positive time step.\n");
  }
  // On a standing-wave structure: a warning, nothing else changes.
  BeamLoading sw(4, f_rf, pi, profile({200.0}), profile({5e3}), profile({0.0}));
  sw.set_z0(0.3);
  const std::string err = captured_errors([&] { sw.set_unloaded_gradient({1.0}, 1.0, 5.0, field); });
  EXPECT_EQ(err, "warning: Compensation technique not available for SW structures. Try set_early_injection.\n");
  EXPECT_FALSE(sw.get_compensation());
  EXPECT_EQ(sw.get_z0(), 0.3);
}

// ---------------------------------------------------------------------------------------------
// Forces

TEST(BeamLoadingForces, LoneParticleAndOneBinFeelHalfTheWakeJustBehind)
{
  BeamLoading bl = tw(10);
  const double W0 = W0_of(5000.0) / 0.98;  // the jump just behind a charge, vg = 0.02
  MatrixNd F;
  const Particle p = macro(0.0, -1.0, 3e8);
  bl.compute_force(F, bunch_of<Bunch6d>({p}), 0.0, 0.0);
  ASSERT_EQ(F.rows(), 1);
  EXPECT_NEAR(F(0, 2), -p.Q * pC(p) * W0 / 2 * 1e-6, 1e-15);
  EXPECT_EQ(F(0, 0), 0.0);
  // All at one time (D = 0): every particle feels half the wake of the whole charge.
  const Bunch6d same = bunch_of<Bunch6d>({macro(1.0), macro(1.0), macro(1.0, 1.0, 2e8)});
  bl.compute_force(F, same, 0.0, 0.0);
  const double q = pC(macro(1.0)) * 2 + pC(macro(1.0, 1.0, 2e8));
  EXPECT_NEAR(F(0, 2), -(-1.0) * q * W0 / 2 * 1e-6, 1e-15);
  EXPECT_NEAR(F(2, 2), -(1.0) * q * W0 / 2 * 1e-6, 1e-15);
  // Short range off (and no compensation): nothing.
  bl.disable_short_range();
  bl.compute_force(F, same, 0.0, 0.0);
  EXPECT_EQ(F.cwiseAbs().maxCoeff(), 0.0);
  // t-based lone particle, one bin (n = 0): the same half wake.
  BeamLoading b0 = tw(10, 0.02, 1e4, 5e3, 0);
  const ParticleT pt = macroT(0.0, -1.0, 3e8);
  b0.compute_force(F, bunch_of<Bunch6dT>({pt, macroT(5.0, -1.0, 3e8)}), 0.0);
  EXPECT_NEAR(F(0, 2), -(-1.0) * 2 * pC(p) * W0 / 2 * 1e-6, 1e-15);
}

TEST(BeamLoadingForces, ShortBunchLosesHalfTheWakeTimesItsChargePerUnitLength)
{
  // Fundamental theorem: the energy that a bunch much shorter than dz leaves in the mode is
  // q^2 W / 2, W = W0 / (1 - vg) the jump just behind a charge; summed over its particles the
  // loss rate is -Q_tot q W / 2.
  BeamLoading bl = tw(10);
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0.0, 0.02);  // [mm/c], dz = 6.7 mm
  // the t-based bunch at one instant: spaced by beta c dt, which the wakes take back to c dt
  const double beta = 100.0 / std::hypot(100.0, Quolvar::electronmass);
  Bunch6d b;
  Beam beam;
  Bunch6dT bt;
  bt.t = 0;
  for (int i = 0; i < 2000; ++i) {
    const double t = g(rng);
    b.get_particles().push_back(macro(t, -1.0, 5e6));
    bt.get_particles().push_back(macroT(-t * beta, -1.0, 5e6, 100.0));
  }
  const double q = -1.0 * 5e6 * 2000 / Quolvar::pC, Qtot = -1.0 * 5e6 * 2000;
  const double W0 = W0_of(5000.0) / 0.98;
  MatrixNd F, FT;
  bl.compute_force(F, b, 0.0, 0.0);
  bl.compute_force(FT, bt, 0.0);
  double loss = 0, lossT = 0;
  for (int i = 0; i < 2000; ++i)
    loss += F(i, 2) * 5e6 / -1.0 * -1.0, lossT += FT(i, 2) * 5e6;
  EXPECT_NEAR(loss / (-Qtot * q * W0 / 2 * 1e-6), 1.0, 2e-3);
  // The t-based form bins the same profile from its head at the largest Z.
  EXPECT_NEAR(lossT / loss, 1.0, 1e-12);
  // A train of one bunch gives the per-bunch result.
  std::valarray<MatrixNd> FF;
  bl.compute_force(FF, Beam(b), 0.0, 0.0);
  ASSERT_EQ(FF.size(), 1u);
  EXPECT_EQ(FF[0], F);
}

// Gaussian bunches of 0.5 to 2 mm/c lose the short-bunch loss W / 2 times exp(-omega^2 sigma^2)
// (the wake's cosine averaged over the pairs of particles; its envelope changes by 4e-5 over a
// bunch), W = W0 / (1 - vg) the jump just behind a charge. Quiet bunches (particles at the
// Gaussian's quantiles) leave no sampling noise; the bins (31 over 8 sigma) leave below 1e-3.
TEST(BeamLoadingForces, GaussianBunchesLoseTheShortBunchLossTimesTheFormFactor)
{
  BeamLoading bl = tw(30);
  const size_t n = 4000;
  for (double sigma : {0.5, 1.0, 2.0}) {  // [mm/c]
    Bunch6d b;
    for (size_t i = 0; i < n; ++i)
      b.get_particles().push_back(macro(sigma * gsl_cdf_ugaussian_Pinv((double(i) + 0.5) / double(n)), -1.0, 1e6));
    MatrixNd F;
    bl.compute_force(F, b, 0.0, 0.0);
    const double q = -1.0 * 1e6 * double(n) / Quolvar::pC;
    const double expected = -(-1.0) * q * W0_of(5000.0) / 0.98 / 2 * std::exp(-std::pow(omega_rf * sigma, 2)) * 1e-6;
    EXPECT_NEAR(F.col(2).mean() / expected, 1.0, 2e-3) << sigma;
  }
}

TEST(BeamLoadingForces, CompensationTermOnly)
{
  // Early injection on the structure grid; particles at whole time nodes after the reference
  // time: Fz = -Q (G_u(t) - G_u(last)) cos(omega (t - t_mean)) / 1e6.
  BeamLoading bl(10, f_rf, pa_tw, profile({200.0}), profile({5e3}), profile({0.02}));
  const double E0 = 2e7, dz = bl.get_dt();
  AnalyticField field = cell_field(bl, E0, 1000.0 * bl.get_z1());
  const double t_inj = 100.0;
  bl.set_early_injection(t_inj, field);
  bl.disable_short_range();
  const double tau = bl.get_decay_window() / 5;
  const size_t Kt = bl.get_G_unloaded().ny;
  auto Gu = [&](double i) { return (1 - std::exp(-(i * dz + t_inj) / tau)) * 2 * E0 / pi; };
  const Bunch6d b = bunch_of<Bunch6d>({macro(0.0), macro(dz), macro(3 * dz, 1.0)});
  MatrixNd F;
  const double S = 1000.0 * bl.get_z0() + 4 * dz;  // on z node 4
  bl.compute_force(F, b, S, 0.0);
  const double t_mean = dz * 4 / 3;
  for (int i = 0; i < 3; ++i) {
    const Particle &p = b.get_particles()[size_t(i)];
    const double ti = p.t / dz;
    EXPECT_NEAR(F(i, 2), -p.Q * (Gu(ti) - Gu(double(Kt - 1))) * std::cos(omega_rf * (p.t - t_mean)) * 1e-6,
                1e-9 * E0 * 1e-6)
        << i;
  }
  // Trains: each bunch (one particle, bin 0, no RF phase offset) feels the unloaded gradient at
  // its time after injection less the full cell field; bunch 1 is beyond the wake's reach.
  {
    BeamLoading tr(10, f_rf, pa_tw, profile({200.0}), profile({5e3}), profile({0.02}));
    tr.set_early_injection(t_inj, field);
    tr.disable_short_range();
    const double t1 = dz * std::ceil(tr.get_wake_function().n + 10.0);
    Beam beam(bunch_of<Bunch6d>({macro(0.0)}));
    beam.append(bunch_of<Bunch6d>({macro(t1)}));
    std::valarray<MatrixNd> FF;
    tr.compute_force(FF, beam, S, 0.0);
    // Time node of bunch b: (t - t_ref + t_inj) / dz, the unloaded map starting at the injection.
    EXPECT_NEAR(FF[0](0, 2), (Gu(t_inj / dz) - 2 * E0 / pi) * 1e-6, 1e-7 * E0 * 1e-6);  // E_cell by quadrature
    EXPECT_NEAR(FF[1](0, 2), (Gu((t1 + t_inj) / dz) - 2 * E0 / pi) * 1e-6, 1e-7 * E0 * 1e-6);
  }
  // A map without time nodes never contributes.
  BeamLoading plain = tw(10);
  plain.disable_short_range();
  plain.compute_force(F, b, S, 0.0);
  EXPECT_EQ(F.cwiseAbs().maxCoeff(), 0.0);
}

TEST(BeamLoadingForces, ReferenceTimeWaitsForAnAcceptedCentroid)
{
  BeamLoading bl = tw(10);
  const OffAxis off_axis;
  Particle a = macro(2.0), b = macro(3.0);
  a.x = 1.0, b.x = -1.0;  // centroid on the axis: rejected
  MatrixNd F;
  bl.compute_force(F, bunch_of<Bunch6d>({a, b}), 0.0, 0.0, off_axis);
  EXPECT_TRUE(std::isnan(bl.get_t_ref()));
  EXPECT_EQ(F.rows(), 2);
  EXPECT_EQ(F.cwiseAbs().maxCoeff(), 0.0);
  // Train forms before a reference time: zeros of the bunches' shapes.
  std::valarray<MatrixNd> FF;
  Beam beam(bunch_of<Bunch6d>({a, b}));
  beam.append(bunch_of<Bunch6d>({macro(90.0)}));
  bl.compute_force(FF, beam, 0.0, 0.0, off_axis);
  ASSERT_EQ(FF.size(), 2u);
  EXPECT_EQ(FF[0].rows(), 2);
  EXPECT_EQ(FF[1].rows(), 1);
  EXPECT_TRUE(std::isnan(bl.get_t_ref()));
  // The base selector accepts the centroid; the first stored particle's time is taken, once.
  bl.compute_force(F, bunch_of<Bunch6d>({b, a}), 0.0, 0.0);
  EXPECT_EQ(bl.get_t_ref(), 3.0);
  bl.compute_force(F, bunch_of<Bunch6d>({a, b}), 0.0, 0.0);
  EXPECT_EQ(bl.get_t_ref(), 3.0);
  // Train forms: centroid of bunch 0 (Beam), time of bunch 0 (BeamT).
  BeamLoading b1 = tw(10), b2 = tw(10);
  b1.compute_force(FF, beam, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(b1.get_t_ref(), 2.5);
  Bunch6dT t0 = bunch_of<Bunch6dT>({macroT(0.0), macroT(1.0)}), t1 = bunch_of<Bunch6dT>({macroT(-50.0)});
  t0.t = t1.t = 12.0;
  BeamT beamT(t0);
  beamT.append(t1);
  b2.compute_force(FF, beamT, 0.0);
  EXPECT_EQ(b2.get_t_ref(), 12.0);
}

TEST(BeamLoadingForces, EarlierBunchesWithinTheWakeWindow)
{
  // Two one-particle bunches, short range off: the trailing one feels the charge ahead times
  // the wake at their distance; nothing at zero, negative or beyond-window distances.
  BeamLoading bl = tw(10);
  bl.disable_short_range();
  const Mesh1d w = bl.get_wake_function();
  const double dz = bl.get_dt(), Tw = dz * double(w.n - 1);
  const Particle lead = macro(0.0, -1.0, 4e8);
  struct Case {
    double d;       // [mm/c] delay of the trailing bunch
    double wake;    // [V/(m pC)] expected wake, 0 outside the window
  };
  // Between nodes the wake keeps its cosine (not a straight line between nodes dz apart).
  const double L = 1000.0 * (bl.get_z1() - bl.get_z0());
  const Case cases[] = {{15 * dz, w.data[15]}, {15.5 * dz, uniform_wake(15.5 * dz, L)},
                        {17.25 * dz, uniform_wake(17.25 * dz, L)}, {0.0, 0.0}, {Tw, 0.0}, {Tw + 10, 0.0}};
  for (const Case &c : cases) {
    Beam beam(bunch_of<Bunch6d>({lead}));
    beam.append(bunch_of<Bunch6d>({macro(c.d, -1.0, 1e8)}));
    std::valarray<MatrixNd> F;
    bl.compute_force(F, beam, 0.0, 0.0);
    ASSERT_EQ(F.size(), 2u);
    EXPECT_EQ(F[0](0, 2), 0.0) << c.d;
    // (the envelope read linearly between nodes: relative 1e-8)
    const double tol = 1e-8 * std::abs(c.wake * pC(lead) * 1e-6) + 1e-15;
    EXPECT_NEAR(F[1](0, 2), -(-1.0) * c.wake * pC(lead) * 1e-6, tol) << c.d;

    // The same in time coordinates: the bunch ahead has the larger Z.
    Bunch6dT a = bunch_of<Bunch6dT>({macroT(0.0, -1.0, 4e8)}), b = bunch_of<Bunch6dT>({macroT(-c.d, -1.0, 1e8)});
    BeamT beamT(a);
    beamT.append(b);
    bl.compute_force(F, beamT, 0.0);
    EXPECT_NEAR(F[1](0, 2), -(-1.0) * c.wake * pC(lead) * 1e-6, tol) << c.d;
  }
  // A source bunch whose centroid the selector rejects is no source (its extremes are no distance).
  Particle a = macro(0.0, -1.0, 4e8), b = macro(0.0, -1.0, 4e8);
  a.x = 1.0, b.x = -1.0;
  Particle trail = macro(15 * dz, -1.0, 1e8);
  trail.x = 1.0;
  Beam beam(bunch_of<Bunch6d>({trail}));
  beam.append(bunch_of<Bunch6d>({a, b}));
  beam.append(bunch_of<Bunch6d>({trail}));
  BeamLoading fresh = tw(10);
  fresh.disable_short_range();
  std::valarray<MatrixNd> F;
  fresh.compute_force(F, beam, 0.0, 0.0, OffAxis());
  EXPECT_EQ(F[1].cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(F[2](0, 2), 0.0);  // same time as bunch 0: no distance
}

TEST(BeamLoadingForces, ResultsIndependentOfTheThreadCount)
{
  BeamLoading bl = tw(10);
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 1.0);
  Beam beam;
  for (int k = 0; k < 3; ++k) {
    Bunch6d b;
    for (int i = 0; i < 3000; ++i)
      b.get_particles().push_back(macro(100.0 * k + g(rng), -1.0, 1e6));
    beam.append(b);
  }
  const size_t saved = Quolvar::number_of_threads;
  std::valarray<MatrixNd> F1, F4;
  Quolvar::number_of_threads = 1;
  bl.compute_force(F1, beam, 0.0, 0.0);
  Quolvar::number_of_threads = 4;
  bl.compute_force(F4, beam, 0.0, 0.0);
  Quolvar::number_of_threads = saved;
  for (size_t k = 0; k < 3; ++k)
    EXPECT_EQ(F1[k], F4[k]) << k;
  EXPECT_NE(F1[2].cwiseAbs().maxCoeff(), 0.0);
}

// ---------------------------------------------------------------------------------------------
// Standing-wave loading of an RF field

namespace {
  constexpr double f_sw = 2.99792458e9;  // [Hz] Lcell = 50 mm
  constexpr double E0_sw = 2e7;          // [V/m]

  // pi-mode standing wave Ez = E0 cos(pi z / Lcell) cos(omega t) over 2.25 cells (no cell
  // starts at a node of the field, where a test particle at rest would never move), shared:
  // its tables take a moment. The test particles are positrons.
  struct SWSetup {
    std::shared_ptr<AnalyticField> field;
    std::shared_ptr<BeamLoadingSW> effect;
    SWSetup()
    {
      const double L = 50.0;
      field = std::make_shared<AnalyticField>(f_sw, E0_sw, pi / L, pi / 2, 2.25 * L);
      field->set_t0(0.0);
      effect = std::make_shared<BeamLoadingSW>(*field, 1e4, 3000.0, 2.25, Quolvar::electronmass, 1.0, 1.0);
      effect->owner = field;
    }
  };
  SWSetup &sw_setup()
  {
    static SWSetup s;
    return s;
  }
  std::shared_ptr<BeamLoadingSW> fresh_sw()
  {
    auto e = std::dynamic_pointer_cast<BeamLoadingSW>(sw_setup().effect->clone());
    return e;
  }
  Bunch6dT sw_bunch(std::initializer_list<double> Z, double t, double Q = -1.0)
  {
    Bunch6dT b;
    for (double z : Z)
      b.get_particles().push_back(macroT(z, Q, 1e8, 50.0));
    b.t = t;
    return b;
  }
}

TEST(BeamLoadingSW, TransitTimeTablesAndCellAmplitudesMatchTheirIntegrals)
{
  const auto &e = *sw_setup().effect;
  EXPECT_EQ(e.get_ncells(), 3u);
  EXPECT_DOUBLE_EQ(e.get_first_cell_fraction(), 0.25);
  EXPECT_DOUBLE_EQ(e.get_Lcell(), 0.05);
  // Cells: [0, 12.5), [12.5, 62.5), [62.5, 112.5) mm; before the structure cell 0, beyond it ncells.
  EXPECT_EQ(e.get_cell(-3.0), 0u);
  EXPECT_EQ(e.get_cell(12.4), 0u);
  EXPECT_EQ(e.get_cell(12.51), 1u);
  EXPECT_EQ(e.get_cell(112.4), 2u);
  EXPECT_EQ(e.get_cell(112.51), 3u);
  EXPECT_EQ(e.get_cell(NaN), 0u);
  // Mean |Ez|: 2 sqrt(2) E0 / pi over the quarter cell 0, 2 E0 / pi over the full cells.
  const Mesh1d E = e.get_E_cell();
  ASSERT_EQ(E.n, 3u);
  const double tol = 5e-3 * E0_sw * 1e-6;  // left sums with the step h = 0.06 mm over 12.5 mm
  EXPECT_NEAR(E.data[0], 2 * std::sqrt(2.0) * E0_sw / pi * 1e-6, tol);
  EXPECT_NEAR(E.data[1], 2 * E0_sw / pi * 1e-6, tol);
  EXPECT_NEAR(E.data[2], 2 * E0_sw / pi * 1e-6, tol);
  // At beta = 1 (the test particle keeps its speed), with a = omega t_off and q0 = +1,
  // S = integral of E0 cos(kz) cos(kz + a) dz over the cell / integral of |E0 cos(kz)|:
  //   quarter cell 0:  (pi cos(a) / 8 + (cos a - sin a) / 4) / sin(pi / 4);   full cells: (pi/4) cos a.
  // The phase axis: entry times over one RF period, -lambda/2 ... +lambda/2 after t0.
  const Mesh3d TT1 = e.get_TT1(), TT2 = e.get_TT2();
  ASSERT_EQ(TT1.nx, 21u);
  for (size_t j = 0; j < 21; ++j) {
    const double a = 2 * pi * (double(j) / 20.0 - 0.5);
    for (size_t k : {0, 20}) {
      EXPECT_NEAR(TT1.data[k + 21 * (j + 21 * 20)], std::max(0.0, (pi * std::cos(a) / 8 + (std::cos(a) - std::sin(a)) / 4) / std::sqrt(0.5)), 5e-3) << j;
      EXPECT_NEAR(TT2.data[k + 21 * (j + 21 * 20)], std::max(0.0, pi / 4 * std::cos(a)), 5e-3) << j;
    }
  }
  EXPECT_NEAR(e.get_tfill(), 2e4 / omega_rf, 1e-9);
  EXPECT_NEAR(e.get_tinj(), e.get_tfill(), 1e-9);
}

TEST(BeamLoadingSW, ConstructionRefusesInvalidValuesAndNamesThem)
{
  const char *line = "BeamLoadingSW requires positive frequency, Q, R/Q, cell count, mass, and injection "
                     "fraction, and nonzero charge. Failed: ";
  constexpr double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Refused {
    double f;                     // [Hz] of the field
    std::array<double, 6> args;   // Q, R/Q [ohm/m], cells, m0 [MeV/c^2], q0 [e], injection fraction
    const char *failed;
  };
  for (const Refused &c : {Refused{f_sw, {0, 1, 2, 0.5, -1, 1}, "the Q is 0"},
                           Refused{f_sw, {1e4, 1, 2, 0.5, 0, 1}, "the charge is 0 e"},
                           Refused{f_sw, {1e4, 1, 2, 0.5, -1, 0}, "the injection fraction is 0"},
                           Refused{f_sw, {1e4, 1, 0, 0.5, -1, 1}, "the cell count is 0"},
                           Refused{f_sw, {1e4, -1, 2, 0.5, -1, 1}, "the R/Q is -1 ohm/m"},
                           Refused{f_sw, {1e4, 1, 2, nan, -1, 1}, "the mass is nan MeV/c^2"},
                           Refused{f_sw, {1e4, 1, 2, 0.5, inf, 1}, "the charge is inf e"},
                           Refused{0.0, {1e4, 1, 2, 0.5, -1, 1}, "the frequency is 0 Hz"},
                           Refused{f_sw, {inf, 1, -2, 0.5, -1, nan}, "the Q is inf, the cell count is -2, "
                                                                     "the injection fraction is nan"}}) {
    AnalyticField field(c.f, E0_sw, pi / 50, 0.0, 100.0);
    const auto &a = c.args;
    std::string what;
    const std::string err = captured_errors([&] {
      try {
        BeamLoadingSW(field, a[0], a[1], a[2], a[3], a[4], a[5]);
      } catch (const std::invalid_argument &e) {
        what = e.what();
      }
    });
    EXPECT_EQ(err, "error: " + std::string(line) + c.failed + ".\n");
    EXPECT_EQ(what, std::string(line) + c.failed + ".");
  }
}

TEST(BeamLoadingSW, FirstFullCallThenRelaxationResetAndChargeSign)
{
  auto e = fresh_sw();
  const double f_inj = std::exp(-1.0), dt = 3.0, t = 40.0;
  // A lone particle is a beam like any other: it needs the owner field.
  {
    auto lone = fresh_sw();
    lone->owner.reset();
    MatrixNd F;
    EXPECT_THROW(lone->compute_force(F, sw_bunch({10.0}, t), dt), std::logic_error);
    EXPECT_EQ(F.rows(), 1);
  }
  // First full call: every particle in the structure feels -q f_inj Ez / 1e6; beyond it nothing.
  const Bunch6dT b = sw_bunch({10.0, 60.0, 120.0}, t);
  MatrixNd F;
  e->compute_force(F, b, dt);
  const auto &field = *sw_setup().field;
  for (int i = 0; i < 2; ++i) {
    const double Z = b.get_particles()[size_t(i)].Z;
    EXPECT_NEAR(F(i, 2), -(-1.0) * f_inj * field.get_field(0, 0, Z, t).first[2] * 1e-6, 1e-9) << i;
  }
  EXPECT_EQ(F(2, 2), 0.0);
  EXPECT_DOUBLE_EQ(e->get_t_elapsed(), t + dt);
  const MatrixNd state = e->get_particle_state();
  EXPECT_NEAR(state(1, 0), t - 60.0 / state(1, 1), 1e-12);  // refreshed to t - t0 - Z / beta_z

  // A bunch earlier than the cells' clock is a new run: (1 - f_inj) E_cell back (dt = 0: no
  // relaxation and no drop in this call).
  e->compute_force(F, sw_bunch({10.0, 60.0}, t - 5), 0.0);
  for (size_t n = 0; n < 3; ++n)
    EXPECT_DOUBLE_EQ(e->get_V_loaded().data[n], (1 - f_inj) * e->get_E_cell().data[n]);
  EXPECT_DOUBLE_EQ(e->get_t_elapsed(), t - 5);

  // Both charge signs: the force turns with q, the cell drop uses |I|.
  auto pos = fresh_sw(), neg = fresh_sw();
  MatrixNd Fp, Fn;
  for (int call = 0; call < 3; ++call) {
    pos->compute_force(Fp, sw_bunch({30.0, 35.0, 60.0}, t + call * dt, +1.0), dt);
    neg->compute_force(Fn, sw_bunch({30.0, 35.0, 60.0}, t + call * dt, -1.0), dt);
  }
  EXPECT_EQ(Fp, -Fn);
  EXPECT_EQ(pos->get_V_loaded().data, neg->get_V_loaded().data);
  EXPECT_LT(pos->get_V_loaded().data[1], pos->get_E_cell().data[1]);
}

// The field a particle meets in a cell is the RF field scaled by the cell's loaded amplitude
// over the unloaded one, V_n / E_n: the share missing at injection, f_inj = exp(-1), recovers as
// exp(-t / tfill) with the amplitude (the field after five filling times is within 2 % of the
// full one, 1 - f_inj e^-5 = 0.9975), and a drop by the beam counts once.
TEST(BeamLoadingSW, MissingFieldRecoversWithTheFillingTimeAndDropsCountOnce)
{
  const auto &field = *sw_setup().field;
  const double f_inj = std::exp(-1.0), tfill = fresh_sw()->get_tfill();
  const double dt = 1600.0;  // [mm/c] 16 RF periods, tfill / 199: every call sees the same RF phase
  // A weak bunch (a thousand electrons: no drop worth the name) in cell 1.
  auto e = fresh_sw();
  const size_t calls = size_t(std::ceil(5 * tfill / dt));
  for (size_t k = 0; k <= calls; ++k) {
    const double t = 40.0 + double(k) * dt;
    Bunch6dT b;
    for (double z : {30.0, 40.0})
      b.get_particles().push_back(macroT(z, -1.0, 1e3, 50.0));
    b.t = t;
    MatrixNd F;
    e->compute_force(F, b, dt);
    // total field met = RF field + correction, as a share of the RF field
    const double Ez = field.get_field(0, 0, 30.0, t).first[2];
    const double met = 1.0 - F(0, 2) / (-(-1.0) * Ez * 1e-6);
    const double x = double(k) * dt / tfill;
    // exact relaxation; the thousand electrons' own loading stays below Q (R/Q) T I / E = 4e-6
    EXPECT_NEAR(met, 1.0 - f_inj * std::exp(-x), 5e-6) << x;
    if (k == calls)
      EXPECT_NEAR(met, 1.0, 2e-2);
  }
  // A strong bunch loads the cell: each call the particles meet the field V_1 / E_1 of the
  // amplitude the previous call left (1 - f_inj before the first).
  auto s = fresh_sw();
  double share = 1.0 - f_inj;
  for (int k = 0; k < 4; ++k) {
    const double t = 40.0 + k * dt;
    Bunch6dT b;
    for (double z : {30.0, 40.0})
      b.get_particles().push_back(macroT(z, -1.0, 2e9, 50.0));
    b.t = t;
    MatrixNd F;
    s->compute_force(F, b, dt);
    const double Ez = field.get_field(0, 0, 30.0, t).first[2];
    EXPECT_NEAR(1.0 - F(0, 2) / (-(-1.0) * Ez * 1e-6), share, 1e-12) << k;
    share = s->get_V_loaded().data[1] / s->get_E_cell().data[1];
  }
  EXPECT_LT(share, 1.0 - f_inj);  // the beam took more than the relaxation gave back
}

// The cells relax towards their drive by the exact exponential over any interval: the share of
// the field missing at injection, f_inj = exp(-1), is f_inj exp(-(t - t_inj) / tfill) whatever the
// step, over the time between calls, after particles were lost, and for a lone particle; a bunch
// earlier than the cells' clock starts again from injection. The macro-particles hold a thousandth
// of an electron each (their own loading, Q (R/Q) T I, is below 1e-11 of the field); the times are
// whole RF periods apart, so every call meets the field at the same phase.
TEST(BeamLoadingSW, CellsFollowTheExactExponentialOverAnyIntervalAndAfterLosses)
{
  const auto &field = *sw_setup().field;
  const double f_inj = std::exp(-1.0), tfill = fresh_sw()->get_tfill();
  auto periods = [&](double x) { return 100.0 * std::max(1.0, std::round(x * tfill / 100.0)); };  // [mm/c]
  struct Call {
    double t, dt;  // [mm/c]
    size_t n;      // particles in the bunch
  };
  struct Row {
    const char *what;
    std::vector<Call> calls;
  };
  std::vector<Row> rows;
  for (double r : {0.01, 0.1, 1.0, 3.0, 10.0}) {
    const double dt = periods(r);
    rows.push_back({"steps", {{40, dt, 2}, {40 + dt, dt, 2}, {40 + 2 * dt, dt, 2}, {40 + 3 * dt, dt, 2}}});
  }
  rows.push_back({"gap of 2 tfill", {{40, 100, 2}, {40 + periods(2), 100, 2}}});
  rows.push_back({"gap of 0.3 tfill", {{40, 100, 2}, {40 + periods(0.3), 100, 2}, {40 + periods(0.6), 100, 2}}});
  const double T1 = periods(1);
  rows.push_back({"loss after 3 tfill", {{40, T1, 3}, {40 + T1, T1, 3}, {40 + 2 * T1, T1, 3}, {40 + 3 * T1, T1, 2}}});
  rows.push_back({"lone particle", {{40, T1, 1}, {40 + T1, T1, 1}, {40 + 2 * T1, 0.5 * T1, 1}}});
  rows.push_back({"earlier bunch: new run", {{40, T1, 2}, {40 + T1, T1, 2}, {40, T1, 2}, {40 + T1, T1, 2}}});
  for (const Row &row : rows) {
    auto e = fresh_sw();
    double t_inj = row.calls.front().t, t_end = t_inj;
    double t_prev = t_inj;
    for (const Call &c : row.calls) {
      if (c.t < t_prev)
        t_inj = c.t;
      t_prev = c.t;
      Bunch6dT b;
      for (size_t i = 0; i < c.n; ++i)
        b.get_particles().push_back(macroT(30.0 + 2.0 * double(i), -1.0, 1e-3, 50.0));
      b.t = c.t;
      MatrixNd F;
      e->compute_force(F, b, c.dt);
      // the share missing when the bunch meets the field, from the force -q u Ez / 1e6 (q = -1)
      const double u = F(0, 2) / (field.get_field(0, 0, 30.0, c.t).first[2] * 1e-6);
      EXPECT_NEAR(u, f_inj * std::exp(-(c.t - t_inj) / tfill), 1e-9) << row.what << " t/tfill " << c.t / tfill;
      t_end = c.t + c.dt;
      for (size_t n = 0; n < 3; ++n)  // and the cells at the end of the call
        EXPECT_NEAR(1.0 - e->get_V_loaded().data[n] / e->get_E_cell().data[n],
                    f_inj * std::exp(-(t_end - t_inj) / tfill), 1e-9) << row.what << " cell " << n;
    }
  }
  // A call inside the previous call's interval (a run continued after a last kick that stood for
  // a full interval) continues: the cells keep what they reached and live the overlap once.
  auto e = fresh_sw();
  MatrixNd F;
  Bunch6dT b;
  for (double z : {30.0, 32.0})
    b.get_particles().push_back(macroT(z, -1.0, 1e-3, 50.0));
  b.t = 40.0;
  e->compute_force(F, b, T1);
  b.t = 40.0 + 0.5 * T1;
  e->compute_force(F, b, T1);
  EXPECT_NEAR(1.0 - e->get_V_loaded().data[1] / e->get_E_cell().data[1], f_inj * std::exp(-1.5 * T1 / tfill), 1e-9);
  // Backwards (btrack) the cells stand still, and each call continues the one before it.
  b.t = 40.0 + 1.5 * T1;
  e->compute_force(F, b, -0.5 * T1);
  b.t = 40.0 + T1;
  e->compute_force(F, b, -0.5 * T1);
  EXPECT_NEAR(1.0 - e->get_V_loaded().data[1] / e->get_E_cell().data[1], f_inj * std::exp(-1.5 * T1 / tfill), 1e-9);
}

// A lone particle loads the cells and meets its own loading like any particle of a bunch: one
// macro-particle of 2e9 electrons and two of 1e9 at the same place give the same cells and forces.
TEST(BeamLoadingSW, LoneParticleLoadsTheCellsAsAnyOther)
{
  auto one = fresh_sw(), two = fresh_sw();
  const double dt = 20.0;
  for (int k = 0; k < 5; ++k) {
    const double t = 15.0 + k * dt, Z = 15.0 + k * dt;  // at about c through cells 1 and 2, on crest
    Bunch6dT a, b;
    a.get_particles().push_back(macroT(Z, -1.0, 2e9, 50.0));
    b.get_particles().push_back(macroT(Z, -1.0, 1e9, 50.0));
    b.get_particles().push_back(macroT(Z, -1.0, 1e9, 50.0));
    a.t = b.t = t;
    MatrixNd Fa, Fb;
    one->compute_force(Fa, a, dt);
    two->compute_force(Fb, b, dt);
    EXPECT_NEAR(Fa(0, 2), Fb(0, 2), 1e-12 * std::fabs(Fb(0, 2))) << k;
    for (size_t n = 0; n < 3; ++n)
      EXPECT_NEAR(one->get_V_loaded().data[n], two->get_V_loaded().data[n], 1e-12 * one->get_E_cell().data[n]);
  }
  // the particle has taken field from the cells it crossed beyond the filling's recovery
  auto idle = fresh_sw();
  Bunch6dT far;
  far.get_particles().push_back(macroT(500.0, -1.0, 2e9, 50.0));
  far.t = 15.0;
  MatrixNd F;
  idle->compute_force(F, far, 5 * dt);
  EXPECT_LT(one->get_V_loaded().data[1], idle->get_V_loaded().data[1] - 1e-6 * idle->get_E_cell().data[1]);
}

// In a volume: a second bunch two filling times after the first meets the cells relaxed over the
// gap (missing share f_inj e^-2 = 0.050, not the injection share 0.37), although it holds one
// particle fewer. The macro-particles hold a thousandth of an electron (no loading worth the name).
TEST(BeamLoadingSW, SecondBunchInAVolumeMeetsTheRelaxedCells)
{
  auto field = std::make_shared<AnalyticField>(f_sw, E0_sw, pi / 50, pi / 2, 112.5);
  field->set_t0(0.0);
  field->add_collective_effect(fresh_sw());
  const auto &effect = dynamic_cast<const BeamLoadingSW &>(*field->get_collective_effects()[0]);
  Volume v;
  v.add_ref(field, 0.0, 0.0, 0.0);
  const double f_inj = std::exp(-1.0), tfill = effect.get_tfill();
  auto bunch = [](std::initializer_list<double> Z, double t) {
    Bunch6dT b;
    for (double z : Z)
      b.get_particles().push_back(macroT(z, -1.0, 1e-3, 50.0));
    b.t = t;
    return b;
  };
  TrackingOptions o;
  o.cfx_dt_mm = 1.0;
  o.t_max_mm = 40.0 + 100.0;
  v.track(bunch({5.0, 10.0}, 40.0), o);
  const double t2 = 40.0 + 2.0 * tfill;
  o.t_max_mm = t2 + 100.0;
  v.track(bunch({10.0}, t2), o);
  // the cells' clock ends within a kick interval of the second run's end
  const double missing = 1.0 - effect.get_V_loaded().data[1] / effect.get_E_cell().data[1];
  EXPECT_NEAR(missing, f_inj * std::exp(-(t2 + 100.0 - 40.0) / tfill), 2.0 / tfill) << missing;
}

namespace {
  // The steady drop of cell 1 (of length L [mm], at omega [rad/mm]) that two macro-particles of N
  // electrons at 100 GeV/c drain, entering the structure at phase a [rad] after t0 [mm/c], over
  // Q (R/Q) T I with T = (pi / 4) cos a, the cell's transit-time factor at the speed of light.
  template <class FIELD>
  double drain_over_formula(const BeamLoadingSW &built, const std::shared_ptr<FIELD> &field, double L, double omega,
                            double rQ, double N, double t0, double a)
  {
    const double Z = 0.6 * L, Pc = 1e5;  // [mm] in the middle of cell 1; [MeV/c]
    const double beta = Pc / std::hypot(Pc, Quolvar::electronmass);
    auto drained = [&](double electrons) {
      auto e = std::make_shared<BeamLoadingSW>(built);
      e->owner = field;
      Bunch6dT b;
      for (int i = 0; i < 2; ++i)
        b.get_particles().push_back(macroT(Z, -1.0, electrons, Pc));
      b.t = t0 + a / omega + Z / beta;  // entered the structure (z = 0) at phase a after t0
      MatrixNd F;
      e->compute_force(F, b, 1.0);
      return e->get_V_loaded().data[1];  // [MV/m]
    };
    const double tfill = built.get_tfill(), gain = -std::expm1(-1.0 / tfill);
    const double drain = (drained(1e-6) - drained(N)) / (tfill * gain);  // [MV/m per mm/c]
    const double I = 2 * N * 1.602176634e-19 * beta * 299792458.0 / (L / 1000);  // [A] over one cell
    return drain / (omega * rQ * (pi / 4 * std::cos(a)) * I / 2 * 1e-6);
  }
}

// The beam drains each cell at omega (R/Q) T I / 2, T the transit-time factor of the cell for
// the beam's entry phase: for the pi-mode field E0 cos(kz) cos(omega (t - t0)) and a beam at the
// speed of light entering at phase a after t0, T = (pi/4) cos a over a full cell. At 1.3, 3, 5.7,
// 12 and 30 GHz, on crest and 2 pi / 7 off it, with t0 set before the effect is built and then
// moved after it: the drain measured from the cell's field against a weightless beam's is within
// 0.5 % of the formula (the tables' sums are exact to 1e-4 for a field periodic over the cell;
// the spline between phase nodes 2 pi / 20 apart adds 2e-4). (The tables once covered +-15 mm/c
// of entry time whatever the wavelength, were read against another clock than they were built
// in, and were read without the prefilter: 0.40 of the drain at 1.3 GHz, 0.08 at 12 GHz with
// t0 set before the effect, 0.977 on crest.)
TEST(BeamLoadingSW, DrainIsTheTransitTimeFactorsAtEveryFrequencyAndReferenceTime)
{
  const double Q = 1e4, rQ = 3000.0, N = 1e10;  // R/Q [ohm/m], electrons per macro-particle
  for (double f : {1.3e9, 3e9, 5.7e9, 12e9, 3e10}) {
    const double lambda = 299792458.0e3 / f, L = lambda / 2, omega = 2 * pi / lambda;  // [mm], [rad/mm]
    auto field = std::make_shared<AnalyticField>(f, E0_sw, pi / L, pi / 2, 2.1 * L);
    const double t0_before = 0.37 * lambda;
    field->set_t0(t0_before);
    // cells [0, 0.1 L), [0.1 L, 1.1 L) and [1.1 L, 2.1 L): the tables track a tenth and one cell
    const BeamLoadingSW built(*field, Q, rQ, 2.1, Quolvar::electronmass, 1.0, 30.0);
    for (double t0 : {t0_before, 0.81 * lambda}) {
      field->set_t0(t0);  // the second: moved after the effect was built
      for (double a : {0.0, 2 * pi / 7})
        EXPECT_NEAR(drain_over_formula(built, field, L, omega, rQ, N, t0, a), 1.0, 5e-3)
            << f / 1e9 << " GHz, t0 " << t0 << ", phase " << a;
    }
  }
}

// The steady drop of a cell against Q (R/Q) T I, T the transit-time factor of the full cell at the
// speed of light, (pi / 4) cos a, on both sides of the crest up to 2 degrees from the phase where
// the beam stops taking energy: the lookup follows the factor where it falls to a few percent of
// its crest value, with no kink at its clip and no end of the phase axis inside the period.
TEST(BeamLoadingSW, DropFollowsTheTransitTimeFactorOnBothSidesOfTheCrest)
{
  const double Q = 1e4, rQ = 3000.0, N = 1e10;  // R/Q [ohm/m], electrons per macro-particle
  for (double f : {3e9, 12e9}) {
    const double lambda = 299792458.0e3 / f, L = lambda / 2, omega = 2 * pi / lambda;  // [mm], [rad/mm]
    auto field = std::make_shared<AnalyticField>(f, E0_sw, pi / L, pi / 2, 2.1 * L);
    field->set_t0(0.37 * lambda);
    const BeamLoadingSW built(*field, Q, rQ, 2.1, Quolvar::electronmass, 1.0, 30.0);
    for (double deg : {-88.0, -85.0, -80.0, -75.0, -70.0, -60.0, -45.0, -20.0, 0.0, 20.0, 45.0, 60.0, 70.0, 75.0,
                       80.0, 85.0, 88.0}) {
      EXPECT_NEAR(drain_over_formula(built, field, L, omega, rQ, N, 0.37 * lambda, deg * pi / 180), 1.0, 5e-3)
          << f / 1e9 << " GHz, phase " << deg << " deg";
    }
  }
}

TEST(BeamLoadingSW, TrainsShareOneForcePerBunchAndSBasedFormsAreRefused)
{
  auto e = fresh_sw();
  Bunch6dT a = sw_bunch({10.0, 12.0}, 40.0), b = sw_bunch({60.0, 62.0, 64.0}, 40.0);
  BeamT beam(a);
  beam.append(b);
  std::valarray<MatrixNd> F;
  e->compute_force(F, beam, 2.0);
  ASSERT_EQ(F.size(), 2u);
  EXPECT_EQ(F[1].rows(), 3);
  EXPECT_EQ(F[1](0, 2), F[1](2, 2));
  const double Ez = sw_setup().field->get_field(0, 0, 62.0, 40.0).first[2];
  EXPECT_NEAR(F[1](0, 2), std::exp(-1.0) * Ez * 1e-6, 1e-9);  // centroid at Z = 62, q = -1

  MatrixNd Fs;
  Bunch6d sb = bunch_of<Bunch6d>({macro(0.0), macro(1.0)});
  const std::string e1 = captured_errors([&] { e->compute_force(Fs, sb, 0.0, 1.0); });
  EXPECT_EQ(e1, "error: BeamLoadingSW for Bunch6d is not available.\n");
  EXPECT_EQ(Fs.rows(), 2);
  EXPECT_EQ(Fs.cwiseAbs().maxCoeff(), 0.0);
  const std::string e2 = captured_errors([&] { e->compute_force(F, Beam(sb), 0.0, 1.0); });
  EXPECT_EQ(e2, "error: BeamLoadingSW for Beam is not available. \n");
  EXPECT_EQ(F[0].rows(), 2);
}

