// Beam loading at the ends of its range: the travelling-wave steady state from decay lengths of
// many structures to a thousandth of a step, against closed forms; a standing-wave cell driven
// beyond full loading, against the cavity equation integrated here.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>

#include "BeamLoading.hh"
#include "BeamLoadingSW.hh"
#include "Quolvar.hh"
#include "RF_Field.hh"
#include "rf_fixtures.hh"
#include "test_support.hh"

namespace {
  constexpr double pi = 3.141592653589793;
  constexpr double f_rf = 2.99792458e9;        // [Hz] wavelength 100 mm
  constexpr double omega_rf = 2 * pi / 100.0;  // [rad/mm]
  constexpr double pa_tw = 2 * pi / 3;         // [rad] phase advance per cell
  constexpr double f_sw = f_rf;                // [Hz] Lcell = 50 mm
  constexpr double E0_sw = 2e7;                // [V/m]

  Mesh1d profile(std::initializer_list<double> v)
  {
    Mesh1d m(v.size());
    size_t i = 0;
    for (double x : v)
      m.data[i++] = x;
    return m;
  }

  using rf_test::AnalyticField;

  ParticleT macroT(double Z, double Q, double N, double Pc)
  {
    ParticleT p(0.0, 0.0, 0.0, 0.0, Z, Pc);
    p.mass = Quolvar::electronmass;
    p.Q = Q;
    p.N = N;
    return p;
  }
}

// Steady state against closed forms, dG/dz = a G + b, from decay lengths vg Q / omega of many
// structure lengths to a thousandth of a step (vg 1e-7 c), for one cell and for thirty:
//  - uniform: a = -alpha = -omega / (2 Q vg), G(z) = -Q r_Q I (1 - exp(-alpha z));
//  - vg falling linearly, u(z) = vg0 - s z, r_Q and Q constant: with c = omega / (2 Q s),
//    G(z) = omega r_Q I / (2 s (1/2 - c)) (1 - (u / vg0)^(c - 1/2)).
struct SteadyCase {
  double Q, vg0, vg1;  // vg at the entrance and the exit [c]
  size_t Ncells;
};
class SteadyState : public ::testing::TestWithParam<SteadyCase> {};
TEST_P(SteadyState, MatchesTheClosedForm)
{
  const SteadyCase c = GetParam();
  const double rQ = 5e3, I = 3e-3;  // [ohm/m], [A]
  const bool taper = c.vg1 != c.vg0;
  BeamLoading bl(c.Ncells, f_rf, pa_tw, taper ? profile({c.Q, c.Q}) : profile({c.Q}),
                 taper ? profile({rQ, rQ}) : profile({rQ}), taper ? profile({c.vg0, c.vg1}) : profile({c.vg0}));
  bl.solve_pde_steady(I, 1.0);
  const Mesh1d G = bl.get_G_steady();
  ASSERT_EQ(G.n, 5 * c.Ncells + 1);
  const double dz = bl.get_dt(), L = dz * double(G.n - 1), s = (c.vg0 - c.vg1) / L;
  for (size_t i = 0; i < G.n; ++i) {
    const double z = dz * double(i);
    double expected;
    if (taper) {
      const double cc = omega_rf / (2 * c.Q * s), u = c.vg0 - s * z;
      expected = omega_rf * rQ * I / (2 * s * (0.5 - cc)) * (1 - std::pow(u / c.vg0, cc - 0.5));
    } else {
      expected = -c.Q * rQ * I * -std::expm1(-omega_rf / (2 * c.Q * c.vg0) * z);
    }
    // exact for a uniform structure; second order in the step for a taper (1e-4 at ten to one)
    EXPECT_NEAR(G.data[i], expected, 5e-4 * c.Q * rQ * I) << i;
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, SteadyState,
                         ::testing::Values(SteadyCase{1e4, 0.02, 0.02, 30}, SteadyCase{1e4, 1e-5, 1e-5, 30},
                                           SteadyCase{1e4, 1e-7, 1e-7, 30}, SteadyCase{100, 1e-3, 1e-3, 30},
                                           SteadyCase{1e4, 1e-5, 1e-5, 1}, SteadyCase{1e4, 0.02, 0.02, 1},
                                           SteadyCase{50, 0.9, 0.9, 7}, SteadyCase{1e4, 0.02, 0.002, 30},
                                           SteadyCase{1e4, 0.02, 0.01, 1}, SteadyCase{1e4, 1e-5, 5e-6, 30},
                                           SteadyCase{100, 1e-3, 5e-4, 5}));

// A cell follows the linear cavity equation dV/dt = (E - V) / tfill - omega (R/Q) T I / 2 at any
// current, beyond full loading too: V then falls below zero towards E - Q (R/Q) T I and the beam
// is decelerated. Two pi-mode cells at 3 GHz, Q 100, R/Q 3 kOhm/m (E = 2 E0 / pi = 12.7 MV/m), a
// beam at the speed of light on crest in cell 1 (T = pi / 4), called once per RF period over five
// filling times from a full cell: the field the beam meets against the equation integrated here
// by fourth-order Runge-Kutta. At 60, 100 and 300 A the steady field is -0.11, -0.85 and -4.55 E.
TEST(BeamLoadingSW, CellFollowsTheCavityEquationBeyondFullLoading)
{
  const double Q = 100.0, rQ = 3000.0, L = 50.0, period = 100.0;  // [ohm/m], [mm], [mm/c]
  auto field = std::make_shared<AnalyticField>(f_sw, E0_sw, pi / L, pi / 2, 2 * L);
  field->set_t0(0.0);
  const BeamLoadingSW built(*field, Q, rQ, 2.0, Quolvar::electronmass, 1.0, 30.0);  // f_inj = e^-30
  const double tfill = built.get_tfill(), E = built.get_E_cell().data[1];  // [mm/c], [MV/m]
  const double Pc = 1e5, beta = Pc / std::hypot(Pc, Quolvar::electronmass), Z = 1.2 * L;  // [MeV/c], [mm]
  const double T = pi / 4;
  for (double I : {0.0, 10.0, 27.0, 48.0, 60.0, 100.0, 300.0}) {  // [A]
    auto e = std::make_shared<BeamLoadingSW>(built);
    e->owner = field;
    // two macro-particles, each spread over the cell: I = 2 N e beta c / Lcell
    const double N = I * (L / 1e3) / (2 * 1.602176634e-19 * beta * 299792458.0);
    const double drain = omega_rf * rQ * T * I / 2 * 1e-6;  // [MV/m per mm/c]
    auto dVdt = [&](double V) { return (E - V) / tfill - drain; };
    double V = E * (1 - std::exp(-30.0));
    const double drop = Q * rQ * T * I * 1e-6;  // [MV/m] the steady drop
    const size_t calls = size_t(5 * tfill / period);
    for (size_t k = 0; k <= calls; ++k) {
      const double t = Z / beta + double(k) * period;  // entered the structure on crest
      Bunch6dT b;
      for (int i = 0; i < 2; ++i)
        b.get_particles().push_back(macroT(Z, -1.0, N, Pc));
      b.t = t;
      MatrixNd F;
      e->compute_force(F, b, period);
      const double met = 1.0 - F(0, 2) / (field->get_field(0, 0, Z, t).first[2] * 1e-6);  // V / E (q = -1)
      // the tables' transit-time factor is within 0.5 % of pi / 4 (see the drain test above)
      ASSERT_NEAR(met, V / E, 6e-3 * drop / E + 1e-9) << I << " A, call " << k;
      const int sub = 20;
      const double h = period / sub;
      for (int j = 0; j < sub; ++j) {
        const double k1 = dVdt(V), k2 = dVdt(V + h / 2 * k1), k3 = dVdt(V + h / 2 * k2), k4 = dVdt(V + h * k3);
        V += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
      }
    }
    if (I >= 60.0)
      EXPECT_LT(V, 0.0) << I << " A: beyond full loading the beam is decelerated";
  }
}
