// Convergence of RF fields to their physical answers: the cubic readings of the RF maps and of
// the analytic cavity and structure tables converge at fourth order in the node spacing (linear
// ones at second), the energy gain of a pillbox cavity matches the transit-time closed form and an
// independent integration of the equations of motion for fast and slow particles whatever the
// number of steps, the structures give their analytic gains, automatic phasing finds the crest,
// and the paraxial fields of an on-axis map err by the next order in r.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gsl/gsl_sf_bessel.h>

#include "Beam.hh"
#include "Pillbox_Cavity.hh"
#include "Quolvar.hh"
#include "RF_FieldMap.hh"
#include "RF_FieldMap_1d.hh"
#include "RF_FieldMap_2d.hh"
#include "SW_Structure.hh"
#include "TW_Structure.hh"
#include "rf_fixtures.hh"

namespace {
  using namespace rf_test;
  typedef std::complex<double> C;

  Particle electron(double Pc, double x = 0.0, double t = 0.0) { return electron_at(Pc, x, t); }


  // Momentum gain [MeV/c] of an electron of momentum Pc [MeV/c] on the axis of a gap of length
  // L [mm] with Ez = E0 cos(omega t + phase), by the classical Runge-Kutta method in s: t [mm/c]
  // and Pc [MeV/c] as functions of s [mm].
  double rk4_gap_gain(double L, double Pc0, double phase, int n = 2000)
  {
    const double h = L / n;
    auto rhs = [&](double t, double P, double &dt, double &dP) {
      const double beta = P / std::hypot(electron_mass, P);
      dt = 1.0 / beta;
      dP = -E0 * std::cos(omega * t + phase) / beta * 1e-9;  // Q = -1: [MeV/c per mm]
    };
    double t = 0.0, P = Pc0;
    for (int i = 0; i < n; ++i) {
      double a1, b1, a2, b2, a3, b3, a4, b4;
      rhs(t, P, a1, b1);
      rhs(t + h / 2 * a1, P + h / 2 * b1, a2, b2);
      rhs(t + h / 2 * a2, P + h / 2 * b2, a3, b3);
      rhs(t + h * a3, P + h * b3, a4, b4);
      t += h / 6 * (a1 + 2 * a2 + 2 * a3 + a4);
      P += h / 6 * (b1 + 2 * b2 + 2 * b3 + b4);
      if (!(P > 0.01 * Pc0))  // stopped in the gap: never the crest
        return -1e300;
    }
    return P - Pc0;
  }

  // The crest gain: the largest rk4_gap_gain over the phase (a scan, then golden sections).
  double rk4_crest_gain(double L, double Pc0)
  {
    const int scan = 72;
    double best = -1e300, at = 0.0;
    for (int k = 0; k < scan; ++k) {
      const double g = rk4_gap_gain(L, Pc0, 2 * pi * k / scan);
      if (g > best)
        best = g, at = 2 * pi * k / scan;
    }
    double a = at - 2 * pi / scan, b = at + 2 * pi / scan;
    const double r = (std::sqrt(5.0) - 1.0) / 2.0;
    for (int it = 0; it < 50; ++it) {
      const double c = b - r * (b - a), d = a + r * (b - a);
      if (rk4_gap_gain(L, Pc0, c) > rk4_gap_gain(L, Pc0, d))
        b = d;
      else
        a = c;
    }
    return rk4_gap_gain(L, Pc0, (a + b) / 2);
  }

  // A one-cell TM010 cavity of the given cell length [m]: a copy of one kept for the whole run,
  // so that its field table is computed once and shared by the tests.
  std::shared_ptr<Pillbox_Cavity> pillbox(double cell_length)
  {
    static std::map<double, std::shared_ptr<Pillbox_Cavity>> kept;
    auto &cav = kept[cell_length];
    if (!cav) {
      MatrixNd a(1, 1);
      a(0, 0) = E0;
      cav = std::make_shared<Pillbox_Cavity>(a, f_rf, cell_length, 1.0);
    }
    return std::dynamic_pointer_cast<Pillbox_Cavity>(cav->clone());
  }
}

// ---------------------------------------------------------------- interpolation of the maps

// A smooth field [V/m] sampled on meshes refined by thirds and read at the midpoints
// of the coarsest cells, which stay cell midpoints at every level: the error falls by 3^p per
// refinement, p = 2 for the linear and 4 for the cubic readings. A cubic B-spline that took the
// samples themselves as control values smoothed them by h^2 f''/6 and fell only by 9.
namespace {
  // Profiles whose second derivatives vanish at the mesh ends (the spline through the samples is
  // the natural one), over z in [0, 200] mm, x, y in [-32, 32] mm and r in [0, 32] mm.
  double along_z(double z) { return E0 * std::exp(-std::pow((z - 100.0) / 30.0, 2)) * std::cos(0.05 * z); }
  double field_xyz(double x, double y, double z)
  {
    return along_z(z) * std::exp(-std::pow((x - 1.0) / 8.0, 2)) * std::exp(-std::pow((y + 2.0) / 9.0, 2));
  }
  double field_rz(double r, double z) { return along_z(z) * std::exp(-std::pow((r - 16.0) / 6.0, 2)); }
  constexpr double Lz = 200.0, W = 32.0;  // [mm]

  enum class MapKind { axis_linear, axis_cubic, rz_linear, rz_cubic, xyz_linear, xyz_cubic };

  // Largest error of the map's real Ez at midpoints of the coarsest cells (step h0 [mm]).
  template <class MAP>
  double probe_error(const MAP &map, int dims, double h0)
  {
    double err = 0.0;
    for (int m = 3; m < int(Lz / h0) - 3; ++m) {
      const double z = (m + 0.5) * h0;
      if (dims == 1) {
        err = std::max(err, std::fabs(map.get_field(0.0, 0.0, z, 0.0).first[2] - along_z(z)));
        continue;
      }
      for (int q = 3; q < 5; ++q) {
        const double a = (q + 0.5) * h0;  // [mm]
        if (dims == 2) {
          err = std::max(err, std::fabs(map.get_field(a, 0.0, z, 0.0).first[2] - field_rz(a, z)));
        } else {
          const double x = a - W, y = W - a;
          err = std::max(err, std::fabs(map.get_field(x, y, z, 0.0).first[2] - field_xyz(x, y, z)));
        }
      }
    }
    return err;
  }

  double map_error(MapKind kind, double h0, int level)
  {
    const double h = h0 / std::pow(3.0, level);  // [mm]
    const size_t nz = size_t(std::lround(Lz / h)) + 1;
    switch (kind) {
      case MapKind::axis_linear:
      case MapKind::axis_cubic: {
        ComplexMesh1d s(nz);
        for (size_t k = 0; k < nz; ++k)
          s.data[k] = along_z(k * h);
        if (kind == MapKind::axis_linear)
          return probe_error(RF_FieldMap_1d_LINT(s, h / 1e3, -1, 0.0, 1.0), 1, h0);
        return probe_error(RF_FieldMap_1d_CINT(s, h / 1e3, -1, 0.0, 1.0), 1, h0);
      }
      case MapKind::rz_linear:
      case MapKind::rz_cubic: {
        const size_t nr = size_t(std::lround(W / h)) + 1;
        ComplexMesh2d Ez(nz, nr), Er(nz, nr);
        for (size_t k = 0; k < nz; ++k)
          for (size_t j = 0; j < nr; ++j)
            Ez.elem(k, j) = field_rz(j * h, k * h);
        if (kind == MapKind::rz_linear)
          return probe_error(RF_FieldMap_2d_LINT(Er, Ez, 0.0, 0.0, h / 1e3, h / 1e3, -1, 0.0, 1.0), 2, h0);
        return probe_error(RF_FieldMap_2d_CINT(Er, Ez, 0.0, 0.0, h / 1e3, h / 1e3, -1, 0.0, 1.0), 2, h0);
      }
      default: {
        const size_t nt = size_t(std::lround(2.0 * W / h)) + 1;
        ComplexMesh3d Ez(nt, nt, nz), Z(nt, nt, nz);
        for (size_t i = 0; i < nt; ++i)
          for (size_t j = 0; j < nt; ++j)
            for (size_t k = 0; k < nz; ++k)
              Ez.elem(i, j, k) = field_xyz(-W + i * h, -W + j * h, k * h);
        const double x0 = -W / 1e3, hm = h / 1e3;
        if (kind == MapKind::xyz_linear)
          return probe_error(RF_FieldMap_LINT(Z, Z, Ez, 0, 0, 0, x0, x0, hm, hm, hm, -1, 0.0, 1.0), 3, h0);
        return probe_error(RF_FieldMap_CINT(Z, Z, Ez, 0, 0, 0, x0, x0, hm, hm, hm, -1, 0.0, 1.0), 3, h0);
      }
    }
  }
}

struct MapOrderCase {
  const char *name;
  MapKind kind;
  double h0;     // [mm] coarsest step
  double order;  // of the reading
};

class MapReadingOrder : public ::testing::TestWithParam<MapOrderCase> {};

TEST_P(MapReadingOrder, ErrorFallsAtTheOrderOfTheReading)
{
  const auto c = GetParam();
  const double e0 = map_error(c.kind, c.h0, 0), e1 = map_error(c.kind, c.h0, 1), e2 = map_error(c.kind, c.h0, 2);
  const double p1 = std::log(e0 / e1) / std::log(3.0), p2 = std::log(e1 / e2) / std::log(3.0);
  // the coarsest mesh may still see the next terms (which only raise the first order); from
  // the first refinement on the leading term dominates: observed order within 0.3
  EXPECT_GT(p1, c.order - 0.3) << c.name << " " << e0 << " " << e1;
  EXPECT_NEAR(p2, c.order, 0.3) << c.name << " " << e1 << " " << e2;
}

INSTANTIATE_TEST_SUITE_P(
    Maps, MapReadingOrder,
    ::testing::Values(MapOrderCase{"on-axis linear", MapKind::axis_linear, 8.0, 2.0},
                      MapOrderCase{"on-axis cubic", MapKind::axis_cubic, 8.0, 4.0},
                      MapOrderCase{"(r, z) linear", MapKind::rz_linear, 4.0, 2.0},
                      MapOrderCase{"(r, z) cubic", MapKind::rz_cubic, 4.0, 4.0},
                      MapOrderCase{"3-d linear", MapKind::xyz_linear, 8.0, 2.0},
                      MapOrderCase{"3-d cubic", MapKind::xyz_cubic, 8.0, 4.0}),
    [](const auto &info) {
      std::string s = info.param.name;
      for (char &ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return s;
    });

// A sample that marks a wall (NaN) stays a local marker: the cubic reading two cells away from it
// is still the field, and at the marker it is NaN.
TEST(MapReadingOrder, NotANumberMarkersStayLocal)
{
  const size_t n = 41;
  const double h = 5.0;  // [mm]
  ComplexMesh1d s(n);
  for (size_t k = 0; k < n; ++k)
    s.data[k] = along_z(k * h);
  s.data[20] = C(std::nan(""), 0.0);
  RF_FieldMap_1d_CINT map(s, h / 1e3, -1, 0.0, 1.0);
  EXPECT_TRUE(std::isnan(map.get_field(0.0, 0.0, 20 * h, 0.0).first[2]));
  for (double z : {5.5 * h, 14.5 * h, 26.5 * h, 34.5 * h})
    EXPECT_NEAR(map.get_field(0.0, 0.0, z, 0.0).first[2], along_z(z), 1e-3 * E0) << z;
}

// ---------------------------------------------------------------- energy gain

// A pillbox TM010 cell of length L on crest: Ez = E0 on the axis whatever z, so the gain is the
// one of a uniform gap, which an independent Runge-Kutta integration of the on-axis motion gives
// for a particle of any speed; for an ultra-relativistic one it is E0 L T with the transit-time
// factor T = sin(x)/x, x = pi L / lambda. The cubic table passes through the analytic field, so
// neither its node spacing nor the number of steps shows in the result (the table that smoothed
// its samples gave 9e-5 too little). The tolerance 2e-7 is the integrator's at epsabs 1e-9 MeV/c
// and the autophased crest (a phase error d costs d^2/2).
struct GapCase {
  double L_over_lambda;
  double Pc;  // [MeV/c]
};

class PillboxGain : public ::testing::TestWithParam<GapCase> {};

TEST_P(PillboxGain, EqualsTheIndependentIntegrationForEveryStepCount)
{
  const auto c = GetParam();
  const double L = c.L_over_lambda * lambda;  // [m]
  auto cav = pillbox(L);
  cav->set_odeint_epsabs(1e-9);
  const Particle p = electron(c.Pc);
  cav->autophase(p);
  const double expected = rk4_crest_gain(1e3 * L, c.Pc);
  if (c.Pc > 1e4) {  // beta = 1 - 1e-11: the transit-time closed form
    const double x = pi * c.L_over_lambda;
    EXPECT_NEAR(expected, E0 * L * std::sin(x) / x / 1e6, 1e-9 * expected);
  }
  for (int nsteps : {1, 10, 40}) {
    cav->set_nsteps(nsteps);
    EXPECT_NEAR(tracked_through(*cav, p).Pc - c.Pc, expected, 2e-7 * expected) << nsteps;
  }
  // the defaults (10 steps, epsabs 1e-3 MeV/c) are already close
  cav->set_nsteps(10);
  cav->set_odeint_epsabs(1e-3);
  EXPECT_NEAR(tracked_through(*cav, p).Pc - c.Pc, expected, 2e-5 * expected);
}

INSTANTIATE_TEST_SUITE_P(Gaps, PillboxGain,
                         ::testing::Values(GapCase{0.5, 1e5}, GapCase{0.3, 1e5}, GapCase{0.5, 1.0},
                                           GapCase{0.3, 0.5}));

// Ultra-relativistic electrons on crest: N pi-mode cells of the standing-wave structure,
// Ez = a1 sin(pi z / L), gain a1 N L / 2; the synchronous harmonic of a travelling-wave structure
// keeps its phase along the N L of the structure, gain a N L. The tables now pass through the
// series, so the gain is exact to the integrator's tolerance for every step count (the smoothing
// tables gave 1.6e-4 and 7e-5 too little).
TEST(StructureGain, AnalyticGainsForEveryStepCount)
{
  const double L_sw = lambda / 2.0, Phi = 2.0 * pi / 3.0;
  SW_Structure sw(E0, f_rf, L_sw, 3.0);
  TW_Structure tw(E0, 0, f_rf, Phi, 5.0);
  struct Case {
    RF_Field &structure;
    double expected;  // [MeV]
  } cases[] = {{sw, E0 * 3.0 * L_sw / 2.0 / 1e6}, {tw, E0 * 5.0 * lambda / 3.0 / 1e6}};
  const Particle p = electron(1e5);
  for (auto &c : cases) {
    c.structure.set_odeint_epsabs(1e-9);
    c.structure.autophase(p);
    for (int nsteps : {5, 30, 120}) {
      c.structure.set_nsteps(nsteps);
      // integrator tolerance and crest: 1e-7
      EXPECT_NEAR(tracked_through(c.structure, p).Pc - p.Pc, c.expected, 1e-7 * c.expected) << nsteps;
    }
  }
}

// ---------------------------------------------------------------- automatic phasing

// The crest of an ultra-relativistic electron entering at t_e a gap of length L lies where the
// field at mid-gap is most decelerating for a positive charge: omega (t_e + L/2 - t0) = pi. With
// the integrator at epsabs 1e-9 MeV/c the phase found is within 5e-5 rad of it (a gain 1e-9 below
// the crest), for gaps shorter and longer than half a wavelength and any arrival time.
TEST(Autophase, FindsTheCrestPhaseOfAGap)
{
  const double T = 2.0 * pi / omega;  // [mm/c]
  for (double L_over_lambda : {0.5, 0.77}) {
    auto cav = pillbox(L_over_lambda * lambda);
    cav->set_odeint_epsabs(1e-9);
    for (double te : {0.0, 123.4}) {
      cav->unset_t0();
      cav->autophase(electron(1e5, 0.0, te));
      const double crest = te + 1e3 * L_over_lambda * lambda / 2.0 - pi / omega;
      const double d = std::remainder(omega * (cav->get_t0() - crest), 2.0 * pi);
      EXPECT_NEAR(d, 0.0, 5e-5) << L_over_lambda << " " << te << " T = " << T;
    }
  }
}

// ---------------------------------------------------------------- transverse fields

// For an electron at the speed of light the radial force of a cylindrically symmetric mode is, to
// first order in r, -(q r / 2) dEz/dz along its path (Er = -(r/2) dEz/dz, c B_theta = (r/2c)
// dEz/dt): through the entrance edge, the body and the exit edge of a pillbox cell the kicks add
// up to -(q r / 2c) times the change of Ez from before to after the cavity, zero at every phase.
// A sign or quadrature error in the magnetic field or in an edge kick leaves a kick of the order
// of q r E0 / 2c; the remainder is of third order in r, ((omega r)^2/8 = 1e-4 at r = 1 mm).
// The cell is open at its ends here (end fields switched on: the field cut there gives the edge
// kicks); a closed pillbox has no edge field.
TEST(RFFocusing, FirstOrderKicksCancelAtTheSpeedOfLight)
{
  const double r = 1.0;                    // [mm]
  const double edge = E0 * r / 2.0 / 1e9;  // [MeV/c] q r E0 / 2c: one edge's kick
  for (double L_over_lambda : {0.3, 0.77}) {
    auto cav = pillbox(L_over_lambda * lambda);
    cav->enable_end_fields();
    cav->set_odeint_epsabs(1e-9);
    cav->autophase(electron(1e5));
    for (double phid : {0.0, 30.0, 90.0, 150.0}) {
      cav->set_phid(phid);
      const Particle q = tracked_through(*cav, electron(1e5, r));
      const double px = q.Pc * q.xp / 1e3;  // [MeV/c]
      EXPECT_LT(std::fabs(px), 3e-4 * edge) << L_over_lambda << " " << phid;
    }
  }
}

// The paraxial fields of an on-axis map are the exact mode to O(r^2) in Ez and O(r^3) in Er: for
// a TM mode below cut-off (Ez = E0 cos(kz z) on the axis, E0 I0(kappa r) cos(kz z) off it) the
// errors grow as r^4 and r^5, by 16 and 32 when r doubles (within 25 %: the next terms, and the
// cubic's third derivative, piecewise constant, whose O(h) error enters Er as r^3).
TEST(RFMap1dParaxial, ErrorsGrowAtTheNextOrderInR)
{
  const double kz = 2.0 * omega, kappa = std::sqrt(kz * kz - omega * omega);  // [rad/mm]
  const size_t N = 8001;
  const double hz = tm_mode_step(kz, N);
  auto map = tm_mode_axis_map(kz, N);
  const double z = 0.37 * (N - 1) * hz;
  auto errors = [&](double r) {
    const auto F = map.get_field(r, 0.0, z, 0.0);
    return std::make_pair(std::fabs(F.first[2] - E0 * gsl_sf_bessel_I0(kappa * r) * std::cos(kz * z)),
                          std::fabs(F.first[0] - E0 * kz / kappa * gsl_sf_bessel_I1(kappa * r) * std::sin(kz * z)));
  };
  const auto e1 = errors(3.0), e2 = errors(6.0), e3 = errors(12.0);
  EXPECT_NEAR(e2.first / e1.first, 16.0, 4.0);
  EXPECT_NEAR(e3.first / e2.first, 16.0, 4.0);
  EXPECT_NEAR(e2.second / e1.second, 32.0, 8.0);
  EXPECT_NEAR(e3.second / e2.second, 32.0, 8.0);
}

// Transverse matrix of an electron on crest through N pi-mode cells of a standing wave
// Ez = a1 sin(pi z / L) cos(omega t), against Rosenzweig and Serafini's adiabatic form with the
// ponderomotive parameter eta = 1 of a pure first harmonic: with gamma' = (gamma_f - gamma_i)/L
// and alpha = ln(gamma_f/gamma_i)/sqrt(8),
//   M11 = cos(alpha) - sqrt(2) sin(alpha),  M12 = sqrt(8) gamma_i/gamma' sin(alpha),
//   M21 = -gamma'/gamma_f (1/sqrt(2) + 1/sqrt(8)) sin(alpha),
//   M22 = gamma_i/gamma_f (cos(alpha) + sqrt(2) sin(alpha)).
// It averages the motion over the RF period and neglects terms of relative order 1/gamma: the
// tolerance is 0.04/gamma_i (the residual falls from 3e-3 at gamma_i = 10 to 3e-4 at 39 and 4e-5 at 117). The
// determinant is Liouville's beta_i gamma_i / (beta_f gamma_f) to the integrator's tolerance.
TEST(RFFocusing, StandingWaveMatrixIsRosenzweigSerafini)
{
  const double a1 = 4e7;  // [V/m]
  const int cells = 10;
  const double L = cells * lambda / 2.0;  // [m]
  SW_Structure sw(a1, f_rf, lambda / 2.0, cells);
  sw.set_odeint_epsabs(1e-8);
  for (double Pc : {5.0, 30.0}) {  // [MeV/c]
    sw.unset_t0();
    sw.autophase(electron(Pc));
    const double d = 1e-3;  // [mm], [mrad]
    Particle px = electron(Pc), pxp = electron(Pc);
    px.x = d;
    pxp.xp = d;
    const Particle o = tracked_through(sw, electron(Pc)), ox = tracked_through(sw, px), oxp = tracked_through(sw, pxp);
    const double M[2][2] = {{(ox.x - o.x) / d, (oxp.x - o.x) / d}, {(ox.xp - o.xp) / d, (oxp.xp - o.xp) / d}};
    const double gi = std::hypot(electron_mass, Pc) / electron_mass;
    const double gf = std::hypot(electron_mass, o.Pc) / electron_mass;
    const double gp = (gf - gi) / L, alpha = std::log(gf / gi) / std::sqrt(8.0);
    const double ca = std::cos(alpha), sa = std::sin(alpha);
    const double RS[2][2] = {{ca - std::sqrt(2.0) * sa, std::sqrt(8.0) * gi / gp * sa},
                             {-gp / gf * (1.0 / std::sqrt(2.0) + 1.0 / std::sqrt(8.0)) * sa,
                              gi / gf * (ca + std::sqrt(2.0) * sa)}};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        EXPECT_NEAR(M[i][j], RS[i][j], 0.04 / gi) << Pc << " M" << i + 1 << j + 1;
    const double bgi = Pc / electron_mass, bgf = o.Pc / electron_mass;
    EXPECT_NEAR(M[0][0] * M[1][1] - M[0][1] * M[1][0], bgi / bgf, 1e-7 * bgi / bgf) << Pc;
  }
}

// Off the axis both readings of an on-axis map converge to the paraxial field of the exact
// profile (Ez = E0 cos(kz z), its derivatives exact) as the samples are refined: Ez and B_theta
// at second order (the curvature Ez'' enters at r^2; the linear reading takes it from second
// differences of the samples, where it had none and kept an error (r^2/4) Ez'' = 1.2e-2 E0 at
// r = 4 mm on every mesh), Er at first order in the linear reading (its slope and third
// derivative) and at second in the cubic one (Ez''' from the spline through the nodes' Ez'',
// where the cubic's own third derivative, constant between nodes, held it at first). Orders
// within 0.2 on meshes refined by halves.
TEST(RFMap1dParaxial, OffAxisFieldsConvergeInTheMesh)
{
  const double kz = 2.0 * omega, k2 = omega * omega, r = 4.0;  // [rad/mm], [mm]
  const double Lz = 2.0 * (2.0 * pi / kz);                     // two periods [mm]
  auto exact = [&](double z) {
    const double E = E0 * std::cos(kz * z), E1 = -kz * E0 * std::sin(kz * z), E2 = -kz * kz * E, E3 = -kz * kz * E1;
    return std::make_pair(E * (1 - k2 * r * r / 4) - E2 * r * r / 4, r * (E1 * (k2 * r * r / 16 - 0.5) + E3 * r * r / 16));
  };
  auto errors = [&](auto map) {
    map.set_t0(0.0);
    double ez = 0.0, er = 0.0;
    for (int m = 0; m <= 60; ++m) {
      const double z = (0.2 + 0.6 * m / 60.0) * Lz;
      const auto F = map.get_field(r, 0.0, z, 0.0);
      ez = std::max(ez, std::fabs(F.first[2] - exact(z).first));
      er = std::max(er, std::fabs(F.first[0] - exact(z).second));
    }
    return std::make_pair(ez, er);
  };
  for (bool cubic : {false, true}) {
    std::vector<std::pair<double, double>> e;
    for (size_t n : {201u, 401u, 801u}) {
      const double h = Lz / double(n - 1);
      ComplexMesh1d s(n);
      for (size_t i = 0; i < n; ++i)
        s.data[i] = E0 * std::cos(kz * i * h);
      e.push_back(cubic ? errors(RF_FieldMap_1d_CINT(s, h / 1e3, -1, f_rf, 1.0))
                        : errors(RF_FieldMap_1d_LINT(s, h / 1e3, -1, f_rf, 1.0)));
    }
    for (size_t l = 1; l < e.size(); ++l) {
      EXPECT_NEAR(std::log2(e[l - 1].first / e[l].first), 2.0, 0.2) << cubic << " Ez " << l;
      EXPECT_NEAR(std::log2(e[l - 1].second / e[l].second), cubic ? 2.0 : 1.0, 0.2) << cubic << " Er " << l;
    }
  }
}

// The edge kicks of an RF cavity belong to each particle's own passage: in one bunch spread over
// most of an RF period, every ultra-relativistic electron at r = 1 mm keeps the cancellation of
// its first-order kicks (above), and every particle ends exactly as when tracked alone. Kicking
// the whole bunch with the edge field at its mean time left the head and tail with kicks of the
// order of q r E0 / 2c (0.38 mrad where 0.012 mrad was due, at 10 MeV/c and 40 degrees).
TEST(RFFocusing, EdgeKicksTakeEachParticlesOwnTime)
{
  const double r = 1.0;                    // [mm]
  const double edge = E0 * r / 2.0 / 1e9;  // [MeV/c] one edge's kick
  auto cav = pillbox(0.3 * lambda);
  cav->enable_end_fields();  // a cell open at its ends, as above
  cav->set_odeint_epsabs(1e-9);
  cav->autophase(electron(1e5));
  cav->set_phid(40.0);
  const std::vector<double> times = {-80.0, -35.0, 0.0, 20.0, 75.0};  // [mm/c], T = 230.6 mm/c
  for (double Pc : {1e5, 10.0}) {
    Bunch6d bunch(times.size());
    for (size_t i = 0; i < times.size(); ++i)
      bunch.get_particle(i) = electron(Pc, r, times[i]);
    Beam beam(bunch);
    cav->track_beam(beam);
    for (size_t i = 0; i < times.size(); ++i) {
      const Particle &q = beam[0].get_particle(i);
      const Particle alone = tracked_through(*cav, electron(Pc, r, times[i]));
      EXPECT_EQ(q.xp, alone.xp) << Pc << " " << times[i];
      EXPECT_EQ(q.Pc, alone.Pc) << Pc << " " << times[i];
      if (Pc > 1e4)
        EXPECT_LT(std::fabs(q.Pc * q.xp / 1e3), 3e-4 * edge) << times[i];
    }
  }
}
