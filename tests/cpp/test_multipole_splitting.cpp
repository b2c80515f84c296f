// Thick multipoles and sextupoles at their defaults are integrated by a fourth-order splitting of
// their pure transverse field (kick and exact drift): the particles agree with a fine RK4 of the
// Lorentz equations through the element's own field to 1e-6 mm over a table of orders,
// strengths, lengths, amplitudes and momentum offsets; an integrator the user sets is the one
// used; a step count the user sets refines the splitting at its order; forward then backward
// returns the particle; a particle with spin takes the general integration. Over orders 2-5,
// deflections over six decades and amplitudes to 40 mm the splitting agrees with a converged RK4
// to 1e-7 mm and is symplectic, a row at each choice of its step count (one step, a count made
// again along the path, the sixth order, its cap, a particle turned back).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <complex>
#include <functional>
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
    multipole_splitting::track(q, f, 0.0, 1.0, {4, 8 << k});
    error[k] = std::hypot(q.x - r.x, q.y - r.y);
  }
  EXPECT_NEAR(error[0] / error[1], 16.0, 1.6);  // 15.9 at these steps

  auto row = std::make_shared<Multipole>(0.2, P_ref, std::vector<cplx>{0.0, 0.0, 0.5});
  const std::vector<cplx> B2 = {0.0, 0.0, std::conj(cplx(0.5)) * P_ref / 299.792458};
  const multipole_splitting::Field f2{B2.data(), B2.size(), 1.0 / 0.2, row->half_width, row->half_height, &none};
  EXPECT_EQ(multipole_splitting::steps_for(p, f2, 0.2).count, 1);
  row->set_nsteps(64);
  Particle q = p;
  multipole_splitting::track(q, f2, 0.0, 0.2, {4, 64});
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

namespace {
  // The transverse phase-space point (x [mm], Px/P [1e-3], y [mm], Py/P [1e-3]) of a particle, and
  // back: canonical coordinates of the s-map of a static magnetic field (with A_x = A_y = 0).
  std::array<double, 4> phase_point(const Particle &p)
  {
    const double n = std::sqrt(p.xp * p.xp + p.yp * p.yp + 1e6) / 1e3;
    return {p.x, p.xp / n, p.y, p.yp / n};
  }
  Particle at_phase_point(Particle p, const std::array<double, 4> &u)
  {
    const double pz = std::sqrt(1e6 - u[1] * u[1] - u[3] * u[3]) / 1e3;  // Pz / P [1e-3 per unit]
    p.x = u[0], p.xp = u[1] / pz, p.y = u[2], p.yp = u[3] / pz;
    return p;
  }

  // The largest entry of |J^T S J - S| for the Jacobian J of the map, over the square of J's
  // largest entry (at least 1), from the fourth-order differences of h in each coordinate (their
  // error ~ h^4 and the rounding of the map / h).
  double symplectic_defect(const std::function<Particle(const Particle &)> &map, const Particle &p, double h)
  {
    const std::array<double, 4> u = phase_point(p);
    double J[4][4];
    for (int j = 0; j < 4; ++j) {
      std::array<std::array<double, 4>, 4> f;  // the map at u + k h e_j, k = -2, -1, 1, 2
      for (int k = 0; k < 4; ++k) {
        std::array<double, 4> a = u;
        a[j] += h * double(k < 2 ? k - 2 : k - 1);
        f[size_t(k)] = phase_point(map(at_phase_point(p, a)));
      }
      for (int i = 0; i < 4; ++i)
        J[i][j] = (8.0 * (f[2][i] - f[1][i]) - (f[3][i] - f[0][i])) / (12.0 * h);
    }
    const double S[4][4] = {{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, -1, 0}};
    double worst = 0.0, largest = 1.0;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        largest = std::max(largest, std::fabs(J[i][j]));
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        double m = 0.0;
        for (int k = 0; k < 4; ++k)
          for (int l = 0; l < 4; ++l)
            m += J[k][i] * S[k][l] * J[l][j];
        worst = std::max(worst, std::fabs(m - S[i][j]));
      }
    return worst / (largest * largest);
  }

  // RK4 at n steps, doubled until two agree to 1e-9 mm: converged to ~1e-10 mm (its error falls 16
  // times a doubling).
  Particle converged_rk4(const Element &e, const Particle &p, double L, double *spread)
  {
    Particle a = fine_rk4(e, p, L, 2000);
    for (int n = 4000; n <= 128000; n *= 2) {
      const Particle b = fine_rk4(e, p, L, n);
      *spread = std::max(std::fabs(a.x - b.x), std::fabs(a.y - b.y));
      if (*spread < 1e-9)
        return b;
      a = b;
    }
    return a;
  }

  // The one coefficient of order n (its skew part 0.3 of it) that deflects a particle at the
  // amplitude r [mm] by about theta [rad]: KnL |w|^n / n! (1 + 0.3^2)^(1/2) = theta.
  double strength_for(int n, double r, double theta)
  {
    double f = std::sqrt(1.09);
    for (int k = 1; k <= n; ++k)
      f *= r / 1e3 / k;
    return theta / f;
  }

  // What the step count is expected to choose for a row.
  enum class Choice { any, one_step, re_planned, sixth, cap, turned_back };

  struct ReachCase {
    int order;      // of the one coefficient (skew part 0.3 of it)
    double KnL;     // [m^-order]
    double L;       // [m]
    double x, y;    // [mm] entry; slopes 1 and -0.5 mrad
    Choice choice;  // what the step count chooses
  };

  // The field of the row's Multipole as the splitting reads it.
  struct RowField {
    std::vector<cplx> B;
    Aperture none;
    multipole_splitting::Field f;
    explicit RowField(const ReachCase &c, const std::vector<cplx> &K) : B(K.size())
    {
      for (size_t n = 0; n < K.size(); ++n)
        B[n] = std::conj(K[n]) * P_ref / 299.792458;
      f = multipole_splitting::Field{B.data(), B.size(), 1.0 / c.L, 1e9, 1e9, &none};
    }
  };
}

class MultipoleAtEveryReach : public ::testing::TestWithParam<ReachCase> {};

// Within 1e-7 mm of a converged RK4 of the element's own field and symplectic, at the defaults,
// whatever the composition and count the path asks for.
TEST_P(MultipoleAtEveryReach, AgreesWithAConvergedRK4To1e7mmAndIsSymplectic)
{
  const ReachCase c = GetParam();
  std::vector<cplx> K(size_t(c.order) + 1, 0.0);
  K[size_t(c.order)] = cplx(c.KnL, 0.3 * c.KnL);
  const auto e = std::make_shared<Multipole>(c.L, P_ref, K);
  const Particle p = proton(c.x, 1.0, c.y, -0.5, P_ref);
  const Particle q = through(e, p);
  // the composition and count the element took (the same call as its track0)
  const RowField field(c, K);
  multipole_splitting::Steps used;
  Particle z = p;
  ASSERT_TRUE(multipole_splitting::track_run(z, field.f, c.L, 0, 1, 1, false, &used));
  EXPECT_EQ(z.x, q.x);
  const multipole_splitting::Steps entry = multipole_splitting::steps_for(p, field.f, c.L);
  if (c.choice != Choice::any)
    EXPECT_EQ(used.order, c.choice == Choice::one_step || c.choice == Choice::re_planned ? 4 : 6);
  if (c.choice == Choice::one_step)
    EXPECT_EQ(used.count, 1);
  if (c.choice == Choice::re_planned)
    EXPECT_GT(used.count, entry.count);
  if (c.choice == Choice::sixth)
    EXPECT_LT(used.count, multipole_splitting::max_slices);
  if (c.choice == Choice::cap || c.choice == Choice::turned_back)
    EXPECT_EQ(used.count, multipole_splitting::max_slices);
  if (c.choice == Choice::turned_back) {  // a field that turns the particle back: lost inside, turning back
    EXPECT_FALSE(q.is_valid());
    EXPECT_LT(q.Pc, 0.0);
    EXPECT_GT(q.S_lost, 0.0);
    EXPECT_LT(q.S_lost, c.L);
    return;
  }
  double spread = 0.0;
  const Particle r = converged_rk4(*e, p, c.L, &spread);
  ASSERT_LT(spread, 1e-9);  // [mm] the reference converged
  ASSERT_TRUE(q.is_valid());
  EXPECT_NEAR(q.x, r.x, 1e-7);    // [mm] the required agreement
  EXPECT_NEAR(q.y, r.y, 1e-7);    // [mm]
  EXPECT_NEAR(q.xp, r.xp, 1e-7);  // [mrad]
  EXPECT_NEAR(q.yp, r.yp, 1e-7);  // [mrad]
  EXPECT_EQ(q.Pc, p.Pc);          // a magnetic field keeps |P| exactly
  // symplectic: the count may change between the differences' points, moving the map by ~1e-12 mm
  // over h = 1e-4 mm; a second-order integration at 10 steps is 1e-5 off
  EXPECT_LT(symplectic_defect([&](const Particle &u) { return through(e, u); }, p, 1e-4), 1e-7);
}

INSTANTIATE_TEST_SUITE_P(Table, MultipoleAtEveryReach, ::testing::ValuesIn([] {
  std::vector<ReachCase> v;
  // orders 2-5 (sextupole to dodecapole), amplitudes 2, 10 and 40 mm, deflections over six decades
  for (int order = 2; order <= 5; ++order)
    for (double amp : {2.0, 10.0, 40.0})
      for (double decade = 0; decade < 6; ++decade) {
        // (at 2 mm a decade lower: 1e-2 turns the particle back in a decapole)
        const double theta = std::pow(10.0, decade - (amp < 10.0 ? 8.0 : 7.0));
        const Choice choice = decade == 0 && amp >= 10.0 && order <= 3 ? Choice::one_step : Choice::any;
        v.push_back(ReachCase{order, strength_for(order, amp, theta), 0.5, 0.8 * amp, 0.6 * amp, choice});
      }
  // the faults' three fields: decapole, octupole, sextupole
  v.push_back(ReachCase{4, 1e5, 0.5, 20.0, 0.0, Choice::any});
  v.push_back(ReachCase{3, 3000.0, 0.5, 40.0, 20.0, Choice::any});
  v.push_back(ReachCase{2, 1000.0, 0.2, 6.0, 4.0, Choice::any});
  // the path leaves the entry's radius: the count is made again within the radius it reached
  v.push_back(ReachCase{2, strength_for(2, 40.0, 0.1), 0.5, 32.0, 24.0, Choice::re_planned});
  // more than max_slices fourth-order steps: the sixth order (a quadrupole of phase advance 4.5
  // defocusing one plane; a decapole deflecting 0.1 rad at 40 mm), at its cap (an octupole
  // deflecting 0.165 rad at 40 mm), and a particle the field turns back (an octupole)
  v.push_back(ReachCase{1, 20.0, 1.0, 6.0, 4.0, Choice::sixth});
  v.push_back(ReachCase{4, strength_for(4, 40.0, 0.1), 0.5, 32.0, 24.0, Choice::sixth});
  v.push_back(ReachCase{3, strength_for(3, 40.0, 0.165), 0.5, 32.0, 24.0, Choice::cap});
  v.push_back(ReachCase{3, 3e6, 0.5, 32.0, 24.0, Choice::turned_back});
  return v;
}()));

// The same accuracy when the element is tracked in runs between samples inside it (each run plans
// its steps from the particle where it starts): a row of one step, one whose path leaves the entry's
// radius, and a sixth-order one, at five samples.
TEST(MultipoleSplittingChoice, RunsBetweenSamplesKeepTheAccuracy)
{
  for (const ReachCase &c : {ReachCase{3, strength_for(3, 40.0, 1e-7), 0.5, 32.0, 24.0, Choice::one_step},
                             ReachCase{2, strength_for(2, 40.0, 0.1), 0.5, 32.0, 24.0, Choice::re_planned},
                             ReachCase{1, 20.0, 1.0, 6.0, 4.0, Choice::sixth}}) {
    std::vector<cplx> K(size_t(c.order) + 1, 0.0);
    K[size_t(c.order)] = cplx(c.KnL, 0.3 * c.KnL);
    const auto e = std::make_shared<Multipole>(c.L, P_ref, K);
    e->set_tt_nsteps(5);
    const Particle p = proton(c.x, 1.0, c.y, -0.5, P_ref);
    double spread = 0.0;
    const Particle r = converged_rk4(*e, p, c.L, &spread);
    const auto alone = [&] {  // through the element itself, with its samples
      Bunch6d bunch(1);
      bunch.get_particles()[0] = p;
      Beam beam(bunch);
      e->track_beam(beam, false);
      return beam[0].get_particles()[0];
    };
    const Particle q = alone();
    ASSERT_TRUE(q.is_valid());
    EXPECT_NEAR(q.x, r.x, 1e-7);    // [mm] the required agreement
    EXPECT_NEAR(q.y, r.y, 1e-7);    // [mm]
    EXPECT_NEAR(q.xp, r.xp, 1e-7);  // [mrad]
    e->set_tt_nsteps(0);
    EXPECT_NE(alone().x, q.x);  // (in runs indeed: other steps than the whole element's)
  }
}

// A lattice moves a bunch through a thick multipole in blocks, the particles of one step count side
// by side: each ends bit for bit where the splitting puts it alone, on one thread or several, for
// fields that take one step, a count made again along the path, the sixth order, its cap and a
// particle turned back, amplitudes 0.5-40 mm; a particle with spin takes the general integration.
TEST(MultipoleSplittingChoice, ABlockMovesEachParticleAsAlone)
{
  for (const ReachCase &c : {ReachCase{3, strength_for(3, 40.0, 1e-7), 0.5, 0.0, 0.0, Choice::one_step},
                             ReachCase{2, strength_for(2, 40.0, 0.1), 0.5, 0.0, 0.0, Choice::re_planned},
                             ReachCase{1, 20.0, 1.0, 0.0, 0.0, Choice::sixth},
                             ReachCase{3, strength_for(3, 40.0, 0.165), 0.5, 0.0, 0.0, Choice::cap},
                             ReachCase{3, 3e6, 0.5, 0.0, 0.0, Choice::turned_back}}) {
    std::vector<cplx> K(size_t(c.order) + 1, 0.0);
    K[size_t(c.order)] = cplx(c.KnL, 0.3 * c.KnL);
    const RowField field(c, K);
    Bunch6d bunch(60);
    for (size_t i = 0; i < bunch.size(); ++i) {
      const double r = 0.5 * std::pow(80.0, double(i % 20) / 19.0);  // [mm] 0.5-40
      Particle &p = bunch.get_particles()[i];
      p = proton(0.8 * r, 1.0 - 0.1 * double(i % 7), 0.6 * r, -0.5, P_ref * (1.0 + 1e-3 * double(i % 5)));
      p.set_id(int(i));
      if (i == 7)
        p.anomalous_magnetic_moment = 1.79284734, p.Sy = 1.0;
    }
    Lattice line;
    line.append_ref(std::make_shared<Multipole>(c.L, P_ref, K));
    line.set_tt_nsteps(0);
    const size_t saved = Quolvar::number_of_threads;
    for (size_t threads : {size_t(1), size_t(3)}) {
      Quolvar::number_of_threads = threads;
      Beam beam(bunch);
      line.track_beam(beam);
      const std::vector<Particle> &out = beam[0].get_particles();  // (the lost ones leave the bunch)
      size_t survivors = 0;
      for (size_t i = 0; i < bunch.size(); ++i) {
        if (i == 7)
          continue;
        Particle alone = bunch.get_particles()[i];
        ASSERT_TRUE(multipole_splitting::track_run(alone, field.f, c.L, 0, 1, 1, false));
        survivors += alone.is_valid();
        for (const Particle &q : out)
          if (q.get_id() == int(i)) {
            EXPECT_TRUE(alone.is_valid()) << i;
            EXPECT_EQ(q.x, alone.x) << i;
            EXPECT_EQ(q.xp, alone.xp) << i;
            EXPECT_EQ(q.yp, alone.yp) << i;
            EXPECT_EQ(q.t, alone.t) << i;
          }
      }
      const bool spin_through = std::any_of(out.begin(), out.end(), [](const Particle &q) { return q.get_id() == 7; });
      EXPECT_EQ(out.size(), survivors + (spin_through ? 1 : 0));
    }
    Quolvar::number_of_threads = saved;
  }
}
