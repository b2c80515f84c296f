// Thick multipoles and sextupoles at their defaults are integrated by a fourth-order splitting of
// their pure transverse field (kick and exact drift): the particles agree with a fine RK4 of the
// Lorentz equations through the element's own field to 1e-6 mm over a table of orders,
// strengths, lengths, amplitudes and momentum offsets; an integrator the user sets is the one
// used; a step count the user sets refines the splitting at its order; forward then backward
// returns the particle; a particle with spin takes the general integration.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "Beam.hh"
#include "Lattice.hh"
#include "Multipole.hh"
#include "MultipoleSplitting.hh"
#include "Quolvar.hh"
#include "Sextupole.hh"
#include "UserElement.hh"

namespace {
  using cplx = std::complex<double>;
  constexpr double proton_mass = 938.27208816;  // [MeV/c^2]
  constexpr double P_ref = 1000.0;              // [MeV/c per e] the rigidity of the strengths

  // RK4 in s of the Lorentz equations through the element's get_field, n equal steps over L [m]:
  // x, y [mm], t [mm/c], P [MeV/c]; dP/ds = Q (beta x c B) / (1e6 beta_z), dx/ds = 1e3 Px / Pz.
  Particle fine_rk4(const Element &e, Particle p, double L, int n)
  {
    struct S {
      double v[6];  // x, y, t, Px, Py, Pz
    };
    const double c = 299792458.0;
    auto derivative = [&](double s, const S &u) {
      const auto EB = e.get_field(u.v[0], u.v[1], 1e3 * s, u.v[2]);
      const StaticVector<3> &B = EB.second;
      const double P = std::sqrt(u.v[3] * u.v[3] + u.v[4] * u.v[4] + u.v[5] * u.v[5]);
      const double E = std::hypot(p.mass, P), bx = u.v[3] / E, by = u.v[4] / E, bz = u.v[5] / E;
      const double k = p.Q * c / (1e6 * bz);
      return S{{1e3 * u.v[3] / u.v[5], 1e3 * u.v[4] / u.v[5], 1e3 / bz, k * (by * B[2] - bz * B[1]),
                k * (bz * B[0] - bx * B[2]), k * (bx * B[1] - by * B[0])}};
    };
    auto plus = [](const S &a, const S &b, double f) {
      S r;
      for (int i = 0; i < 6; ++i)
        r.v[i] = a.v[i] + f * b.v[i];
      return r;
    };
    const double norm = std::sqrt(p.xp * p.xp + p.yp * p.yp + 1e6);
    S u{{p.x, p.y, p.t, p.Pc * p.xp / norm, p.Pc * p.yp / norm, 1e3 * p.Pc / norm}};
    const double h = L / n;
    for (int i = 0; i < n; ++i) {
      const double s = L * i / n;
      const S k1 = derivative(s, u), k2 = derivative(s + 0.5 * h, plus(u, k1, 0.5 * h));
      const S k3 = derivative(s + 0.5 * h, plus(u, k2, 0.5 * h)), k4 = derivative(std::min(s + h, L), plus(u, k3, h));
      for (int j = 0; j < 6; ++j)
        u.v[j] += h / 6.0 * (k1.v[j] + 2.0 * k2.v[j] + 2.0 * k3.v[j] + k4.v[j]);
    }
    p.x = u.v[0], p.y = u.v[1], p.t = u.v[2], p.xp = 1e3 * u.v[3] / u.v[5], p.yp = 1e3 * u.v[4] / u.v[5];
    return p;
  }

  Particle proton(double x, double xp, double y, double yp, double Pc)
  {
    Particle p(x, xp, y, yp, 0.0, Pc);
    p.mass = proton_mass, p.Q = 1.0, p.N = 1.0;
    return p;
  }

  // The particle through the element in a lattice, without samples.
  Particle through(std::shared_ptr<Element> e, const Particle &p)
  {
    Lattice line;
    line.append_ref(std::move(e));
    line.set_tt_nsteps(0);
    Bunch6d b(1);
    b.get_particles()[0] = p;
    return line.track(b).get_particles()[0];
  }

  // A field element of the library's general integration with the field of another element.
  class SameField : public UserField {
    std::shared_ptr<Element> of;

  public:
    explicit SameField(std::shared_ptr<Element> e) : UserField(e->get_length()), of(std::move(e)) {}
    std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override
    {
      return of->get_field(x, y, z, t);
    }
    using Element::get_field;
    bool calls_python() const override { return false; }
  };

  struct SplitCase {
    const char *name;
    int order;      // of the one coefficient; -1: a Sextupole element
    double KnL;     // [m^-order] (Sextupole: K2L [1/m^2]); the skew part is 0.3 of it
    double L;       // [m]
    double amp;     // [mm] entry offset (x = amp, y = -0.6 amp); slopes 2 and -1 mrad
    double dp;      // relative momentum offset
  };

  std::shared_ptr<Element> element_of(const SplitCase &c)
  {
    if (c.order < 0)
      return std::make_shared<Sextupole>(c.L, P_ref, c.KnL / c.L);
    std::vector<cplx> K(size_t(c.order) + 1, 0.0);
    K[size_t(c.order)] = cplx(c.KnL, 0.3 * c.KnL);
    return std::make_shared<Multipole>(c.L, P_ref, K);
  }
}

class MultipoleSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(MultipoleSplitting, AgreesWithAFineRK4To1e6mm)
{
  const SplitCase c = GetParam();
  const auto e = element_of(c);
  const Particle p = proton(c.amp, 2.0, -0.6 * c.amp, -1.0, P_ref * (1.0 + c.dp));
  const Particle q = through(e, p);
  const Particle r = fine_rk4(*e, p, c.L, 8000);  // RK4's own error at 8000 steps: below 1e-11 mm here
  ASSERT_TRUE(q.is_valid());
  EXPECT_NEAR(q.x, r.x, 1e-6);    // [mm] the required agreement
  EXPECT_NEAR(q.y, r.y, 1e-6);    // [mm]
  EXPECT_NEAR(q.xp, r.xp, 1e-6);  // [mrad]
  EXPECT_NEAR(q.yp, r.yp, 1e-6);  // [mrad]
  EXPECT_NEAR(q.t, r.t, 1e-6);    // [mm/c]
  EXPECT_EQ(q.Pc, p.Pc);          // a magnetic field keeps |P| exactly
}

INSTANTIATE_TEST_SUITE_P(
  Table, MultipoleSplitting,
  ::testing::Values(SplitCase{"sextupole_row", 2, 0.5, 0.2, 1.0, 0.0},  // a table's thick SEXTUPOLE row
                    SplitCase{"sextupole_element", -1, 0.5, 0.2, 10.0, -0.05},
                    SplitCase{"sextupole_element_strong", -1, 50.0, 1.0, 10.0, 0.05},
                    SplitCase{"dipole_half_radian", 0, 0.5, 1.0, 1.0, -0.05},
                    SplitCase{"dipole_corrector", 0, 1e-3, 0.1, 10.0, 0.0},
                    SplitCase{"quadrupole_strong", 1, 5.0, 1.0, 10.0, 0.05},
                    SplitCase{"quadrupole_short", 1, 50.0, 0.1, 1.0, -0.05},
                    SplitCase{"sextupole_strong_short", 2, 50.0, 0.1, 10.0, 0.0},
                    SplitCase{"octupole", 3, 50.0, 1.0, 1.0, 0.05},
                    SplitCase{"decapole", 4, 50.0, 1.0, 10.0, 0.0},
                    SplitCase{"dodecapole", 5, 500.0, 0.1, 10.0, -0.05}),
  [](const ::testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.name); });

// An integrator or tolerance the user sets is the one used: the multipole then gives the bits of
// the general integration of the same field; so does a particle with spin at the defaults.
TEST(MultipoleSplittingChoice, TheUsersIntegratorAndSpinTakeTheGeneralIntegration)
{
  for (const char *what : {"leapfrog", "rk4", "epsabs"}) {
    auto m = std::make_shared<Multipole>(0.5, P_ref, std::vector<cplx>{0.0, 0.5, cplx(20.0, 5.0)});
    auto s = std::make_shared<Sextupole>(0.5, P_ref, 40.0);
    for (std::shared_ptr<Element> e : {std::shared_ptr<Element>(m), std::shared_ptr<Element>(s)}) {
      auto reference = std::make_shared<SameField>(e);
      auto *ode = dynamic_cast<GenericField *>(e.get());
      for (Parallel_ODE_Solver *solver : {static_cast<Parallel_ODE_Solver *>(ode),
                                          static_cast<Parallel_ODE_Solver *>(reference.get())}) {
        if (std::string(what) == "epsabs")
          solver->set_odeint_epsabs(1e-5);
        else
          solver->set_odeint_algorithm(what);
      }
      e->set_nsteps(3), reference->set_nsteps(3);
      const Particle p = proton(3.0, 1.0, -2.0, 0.5, P_ref);
      const Particle a = through(e, p), b = through(reference, p);
      EXPECT_EQ(a.x, b.x) << what;
      EXPECT_EQ(a.yp, b.yp) << what;
      EXPECT_EQ(a.t, b.t) << what;
    }
  }
  // spin at the defaults: the general integration's "rk2"
  auto m = std::make_shared<Multipole>(0.5, P_ref, std::vector<cplx>{0.0, 0.5, cplx(20.0, 5.0)});
  auto reference = std::make_shared<SameField>(m);
  reference->set_nsteps(m->get_nsteps());
  Particle p = proton(3.0, 1.0, -2.0, 0.5, P_ref);
  p.anomalous_magnetic_moment = 1.79284734, p.Sx = 0.0, p.Sy = 1.0, p.Sz = 0.0;
  const Particle a = through(m, p), b = through(reference, p);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.Sy, b.Sy);
  // and without spin the splitting, which is not those bits
  p.anomalous_magnetic_moment = std::nan("");
  EXPECT_NE(through(m, p).x, through(reference, p).x);
}

// The splitting converges at fourth order (a strong quadrupole term, 8 and 16 steps: the error
// falls 16 times), and a step count the user sets is a floor of its steps (a weak sextupole
// term, one step by default, takes the user's 64).
TEST(MultipoleSplittingChoice, FourthOrderAndTheUsersStepCountAsAFloor)
{
  const std::vector<cplx> K = {0.0, 5.0}, B = {0.0, std::conj(K[1]) * P_ref / 299.792458};  // [m^-1], [T]
  auto m = std::make_shared<Multipole>(1.0, P_ref, K);
  const Aperture none;
  const multipole_splitting::Field f{B.data(), B.size(), 1.0, m->half_width, m->half_height, &none};
  const Particle p = proton(1.0, 2.0, -0.6, -1.0, P_ref);
  const Particle r = fine_rk4(*m, p, 1.0, 16000);
  double error[2];
  for (int k = 0; k < 2; ++k) {
    Particle q = p;
    multipole_splitting::track(q, f, 0.0, 1.0, 8 << k);
    error[k] = std::hypot(q.x - r.x, q.y - r.y);
  }
  EXPECT_NEAR(error[0] / error[1], 16.0, 1.6);  // 15.9 at these steps

  auto row = std::make_shared<Multipole>(0.2, P_ref, std::vector<cplx>{0.0, 0.0, 0.5});
  const std::vector<cplx> B2 = {0.0, 0.0, std::conj(cplx(0.5)) * P_ref / 299.792458};
  const multipole_splitting::Field f2{B2.data(), B2.size(), 1.0 / 0.2, row->half_width, row->half_height, &none};
  EXPECT_EQ(multipole_splitting::slices_for(p, f2, 0.2), 1);
  row->set_nsteps(64);
  Particle q = p;
  multipole_splitting::track(q, f2, 0.0, 0.2, 64);
  const Particle a = through(row, p);
  EXPECT_EQ(a.x, q.x);
  EXPECT_EQ(a.yp, q.yp);
}

// Forward then backward through the element returns the particle (each way within the
// splitting's error, its steps chosen from the particle's state at the face it enters), and a
// particle outside the aperture on the way is lost inside.
TEST(MultipoleSplittingChoice, ForwardThenBackwardReturnsAndTheApertureLoses)
{
  for (std::shared_ptr<Element> e :
       {std::shared_ptr<Element>(std::make_shared<Multipole>(0.4, P_ref, std::vector<cplx>{1e-3, 0.5, 20.0})),
        std::shared_ptr<Element>(std::make_shared<Sextupole>(0.4, P_ref, 100.0))}) {
    const Particle p = proton(5.0, 3.0, -4.0, 1.0, P_ref);
    Bunch6d bunch(1);
    bunch.get_particles()[0] = p;
    Beam beam(bunch);
    e->track_beam(beam, false);
    const Particle mid = beam[0].get_particles()[0];
    EXPECT_GT(std::fabs(mid.xp - p.xp), 1e-3);  // the field acts
    e->track_beam(beam, true);
    const Particle back = beam[0].get_particles()[0];
    EXPECT_NEAR(back.x, p.x, 1e-6);    // [mm] the splitting's accuracy, twice
    EXPECT_NEAR(back.xp, p.xp, 1e-6);  // [mrad]
    EXPECT_NEAR(back.t, p.t, 1e-6);    // [mm/c]
    // a 2 mm x 2 mm aperture: the particle, at 5 mm and moving out, is lost where it first stands outside
    e->set_aperture(0.001, 0.001, "rectangular");
    const Particle lost = through(e, proton(0.9, 5.0, 0.0, 0.0, P_ref));
    EXPECT_FALSE(lost.is_valid());
    EXPECT_GT(lost.S_lost, 0.0);
    EXPECT_LT(lost.S_lost, 0.4);
  }
}
