#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "Bpm.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Multipole.hh"
#include "Pillbox_Cavity.hh"
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "SBend.hh"
#include "Solenoid.hh"
#include "messages.hh"
#include "twiss_files.hh"
#include "test_support.hh"

namespace {

  // A table with the header lines given, the reader's columns and one row per line of `rows`.
  std::string lattice_file(const std::string &header, const std::string &rows)
  {
    return write_twiss_file(header +
                            "* NAME KEYWORD L ANGLE K1L K2L K2SL K3L K3SL K20SL E1 E2 HGAP FINT HKICK VKICK TILT KSI "
                            "VOLT LAG FREQ HARMON\n"
                            "$ %s %s %le %le %le %le %le %le %le %le %le %le %le %le %le %le %le %le %le %le %le %le\n" +
                            rows);
  }

  template <class T>
  std::shared_ptr<T> only_element(const Lattice &lattice)
  {
    EXPECT_EQ(lattice.size(), 1u);
    auto e = std::dynamic_pointer_cast<T>(lattice[0]);
    EXPECT_TRUE(e) << "element of another class";
    return e;
  }

  const std::string pc_header = "@ PC %le 0.5\n@ CHARGE %le 2\n";  // P/Q = 250 MeV/c per e
  constexpr double P_over_Q = 250.0;
}

// Rows:   NAME KEYWORD L ANGLE K1L K2L K2SL K3L K3SL K20SL E1 E2 HGAP FINT HKICK VKICK TILT KSI VOLT LAG FREQ HARMON
TEST(TwissLattice, QuadrupoleStrengthFromTheRigidityOfAHeaderAfterTheData)
{
  const Lattice lattice(lattice_file("@ CHARGE %le 2\n",
                                     "\"QF1\" QUADRUPOLE 0.5 0 0.2 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                                     "@ PC %le 0.5\n"));
  auto q = only_element<Quadrupole>(lattice);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->get_name(), "QF1");
  EXPECT_DOUBLE_EQ(q->get_strength(), 0.2 * P_over_Q);  // K1L P/Q [MeV/c/m]
  EXPECT_DOUBLE_EQ(q->get_K1(P_over_Q), 0.4);           // K1 = K1L / L
  EXPECT_DOUBLE_EQ(q->get_length(), 0.5);
}

TEST(TwissLattice, BendsAndRectangularBendGeometry)
{
  const Lattice lattice(lattice_file(pc_header,
                                     "B1 SBEND 2 0.1 0.04 0 0 0 0 0 0.01 0.02 0.03 0.5 0 0 0 0 0 0 0 0\n"
                                     "B2 RBEND 2 0.1 0.04 0 0 0 0 0 0.01 0.02 0.03 0.5 0 0 0 0 0 0 0 0\n"
                                     "B3 RBEND 2 0 0.04 0 0 0 0 0 0.01 0.02 0.03 0.5 0 0 0 0 0 0 0 0\n"
                                     "B4 SBEND 2 0 0.04 0 0 0 0 0 0.01 0.02 0.03 0.5 0 0 0 0 0 0 0 0\n"));
  ASSERT_EQ(lattice.size(), 4u);
  auto s = std::dynamic_pointer_cast<SBend>(lattice[0]), r = std::dynamic_pointer_cast<SBend>(lattice[1]);
  ASSERT_TRUE(s && r);
  EXPECT_DOUBLE_EQ(s->get_length(), 2.0);
  EXPECT_DOUBLE_EQ(s->get_K1(), 0.02);
  EXPECT_DOUBLE_EQ(s->get_E1(), 0.01);
  EXPECT_DOUBLE_EQ(s->get_E2(), 0.02);
  EXPECT_DOUBLE_EQ(s->get_hgap(), 0.03);
  EXPECT_DOUBLE_EQ(s->get_fint(), 0.5);
  EXPECT_DOUBLE_EQ(s->get_P_over_Q(), P_over_Q);
  const double arc = 2.0 / (std::sin(0.05) / 0.05);  // chord 2 m of a 0.1 rad arc
  EXPECT_NEAR(r->get_length(), arc, 1e-14);
  EXPECT_NEAR(r->get_K1(), 0.04 / arc, 1e-15);
  EXPECT_DOUBLE_EQ(r->get_E1(), 0.06);
  EXPECT_DOUBLE_EQ(r->get_E2(), 0.07);
  EXPECT_DOUBLE_EQ(r->get_angle(), 0.1);
  // without bending angle the rectangular bend is the sector bend
  auto r0 = std::dynamic_pointer_cast<SBend>(lattice[2]), s0 = std::dynamic_pointer_cast<SBend>(lattice[3]);
  ASSERT_TRUE(r0 && s0);
  EXPECT_EQ(r0->get_length(), s0->get_length());
  EXPECT_EQ(r0->get_K1(), s0->get_K1());
  EXPECT_EQ(r0->get_E1(), s0->get_E1());
}

// Releases 5 and later write RBEND rows as the equivalent sector bend; the release is the first
// number of the ORIGIN value, wherever that line stands.
TEST(TwissLattice, RectangularBendRowsOfCurrentReleasesAreSectorBends)
{
  struct Case {
    const char *origin;
    bool sector;
  };
  const Case cases[] = {{"@ ORIGIN %16s \"5.09.03 Linux 64\"\n", true},
                        {"@ ORIGIN %16s \"12.1 Linux 64\"\n", true},
                        {"@ ORIGIN %s \"Brantle v5.2\"\n", true},
                        {"@ ORIGIN %16s \"4.02.00 Linux 64\"\n", false},
                        {"@ ORIGIN %s unknown\n", false},
                        {"", false}};
  for (const Case &c : cases) {
    const Lattice lattice(
        lattice_file(pc_header, std::string("B2 RBEND 2 0.1 0.04 0 0 0 0 0 0.01 0.02 0.03 0.5 0 0 0 0 0 0 0 0\n") +
                                    c.origin));
    auto b = only_element<SBend>(lattice);
    ASSERT_TRUE(b) << c.origin;
    const double L = c.sector ? 2.0 : 2.0 / (std::sin(0.05) / 0.05);  // arc length [m]
    const double face = c.sector ? 0.0 : 0.05;                         // [rad] added to E1, E2
    EXPECT_NEAR(b->get_length(), L, 1e-14) << c.origin;
    EXPECT_NEAR(b->get_E1(), 0.01 + face, 1e-15) << c.origin;
    EXPECT_NEAR(b->get_E2(), 0.02 + face, 1e-15) << c.origin;
    EXPECT_NEAR(b->get_K1(), 0.04 / L, 1e-15) << c.origin;
    EXPECT_DOUBLE_EQ(b->get_angle(), 0.1);
    EXPECT_DOUBLE_EQ(b->get_hgap(), 0.03);
    EXPECT_DOUBLE_EQ(b->get_fint(), 0.5);
  }
}

TEST(TwissLattice, KickersSextupolesOctupolesAndMultipoles)
{
  const Lattice lattice(lattice_file(pc_header,
                                     "K1 KICKER 0 0 0 0 0 0 0 0 0 0 0 0 0.001 0.002 0 0 0 0 0 0\n"
                                     "S1 SEXTUPOLE 0.2 0 0 0.3 -0.1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                                     "O1 OCTUPOLE 0.2 0 0 0.3 -0.1 5 6 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                                     "M1 MULTIPOLE 0 0 0.7 0.3 -0.1 5 6 9 0 0 0 0 0 0 0 0 0 0 0 0\n"));
  ASSERT_EQ(lattice.size(), 4u);
  auto k = std::dynamic_pointer_cast<Corrector>(lattice[0]);
  ASSERT_TRUE(k);
  const auto kk = k->get_KnL(P_over_Q);
  ASSERT_EQ(kk.size(), 1u);
  EXPECT_DOUBLE_EQ(kk[0].real(), -0.001);  // a positive horizontal kick is a negative normal dipole
  EXPECT_DOUBLE_EQ(kk[0].imag(), -0.002);  // and a positive vertical kick a negative skew one

  for (int i : {1, 2, 3}) {
    auto m = std::dynamic_pointer_cast<Multipole>(lattice[i]);
    ASSERT_TRUE(m);
    EXPECT_FALSE(std::dynamic_pointer_cast<Corrector>(lattice[i]));
    const auto KnL = m->get_KnL(P_over_Q);
    const size_t expected = i == 1 ? 3 : i == 2 ? 4 : 21;
    ASSERT_EQ(KnL.size(), expected);
    for (size_t n = 0; n + 1 < expected && i != 3; ++n)
      EXPECT_EQ(KnL[n], std::complex<double>(0.0)) << i;
    if (i == 1)
      EXPECT_NEAR(std::abs(KnL[2] - std::complex<double>(0.3, 0.1)), 0.0, 1e-15);
    if (i == 2)
      EXPECT_NEAR(std::abs(KnL[3] - std::complex<double>(5, -6)), 0.0, 1e-14);
    if (i == 3) {
      EXPECT_NEAR(std::abs(KnL[1] - 0.7), 0.0, 1e-15);
      EXPECT_NEAR(std::abs(KnL[3] - std::complex<double>(5, -6)), 0.0, 1e-14);
      EXPECT_NEAR(std::abs(KnL[20] - std::complex<double>(0, -9)), 0.0, 1e-14);
    }
  }
}

TEST(TwissLattice, DriftsMonitorsSolenoidsAndTilts)
{
  Quolvar::error(0);
  const Lattice lattice(lattice_file(pc_header,
                                     "D1 DRIFT 1.5 0 0 0 0 0 0 0 0 0 0 0 0 0 0.2 0 0 0 0 0\n"
                                     "BPM1 MONITOR 0.1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                                     "M INSTRUMENT 0.3\n"
                                     "C COLLIMATOR 0.4\n"
                                     "SOL SOLENOID 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0.6 0 0 0 0\n"));
  ASSERT_EQ(lattice.size(), 5u);
  EXPECT_TRUE(std::dynamic_pointer_cast<Drift>(lattice[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<Bpm>(lattice[1]));
  EXPECT_EQ(lattice[1]->get_length(), 0.1);
  EXPECT_EQ(std::dynamic_pointer_cast<Bpm>(lattice[1])->get_resolution(), 0.0);
  EXPECT_EQ(lattice[2]->get_length(), 0.3);
  EXPECT_EQ(lattice[3]->get_length(), 0.4);
  auto sol = std::dynamic_pointer_cast<Solenoid>(lattice[4]);
  ASSERT_TRUE(sol);
  EXPECT_NEAR(sol->get_KS(P_over_Q), 0.3, 1e-14);  // KSI / L
  // the roll of the TILT column, about the element's axis at its entrance
  const auto &rot = lattice.get_entries()[0].offset.rotation;
  EXPECT_NEAR(rot.w, std::cos(0.1), 1e-15);
  EXPECT_NEAR(rot.z, std::sin(0.1), 1e-15);
  EXPECT_EQ(lattice.get_entries()[0].offset.origin[0], 0.0);
  EXPECT_TRUE(lattice.get_entries()[1].offset.is_identity());
}

struct WarningCase {
  const char *row;
  const char *warning;
  double length;  // [m] of the drift built in its place
};
class TwissLatticeWarnings : public ::testing::TestWithParam<WarningCase> {};
TEST_P(TwissLatticeWarnings, RowsReplacedByDrifts)
{
  const auto c = GetParam();
  std::unique_ptr<Lattice> lattice;
  Quolvar::warning(0);
  lattice = std::make_unique<Lattice>(lattice_file(pc_header + "@ ENERGY %le 1\n", c.row));
  EXPECT_EQ(Quolvar::clog_filter().get_last_line(), c.warning);
  ASSERT_EQ(lattice->size(), 1u);
  auto d = std::dynamic_pointer_cast<Drift>((*lattice)[0]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get_length(), c.length);
}
INSTANTIATE_TEST_SUITE_P(
    Rows, TwissLatticeWarnings,
    ::testing::Values(
        WarningCase{"Q QUADRUPOLE_X 0.5 0 0.2\n",
                    "warning: element type 'QUADRUPOLE_X' is not implemented - replacing it with a Drift.\n", 0.5},
        WarningCase{"W WIGGLER 3\n", "warning: element type 'WIGGLER' is not implemented - replacing it with a Drift.\n",
                    3.0},
        WarningCase{"S SOLENOID 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0.6\n",
                    "warning: thin solenoids are not yet implemented, replacing the solenoid with a drift.\n", 0.0},
        // no length: no field can give the voltage; FREQ and HARMON 0 without LENGTH: no frequency
        WarningCase{"RF1 RFCAVITY 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 400 0\n",
                    "warning: RF cavity 'RF1' has no finite frequency or field - replacing it with a Drift.\n", 0.0},
        WarningCase{"RF2 RFCAVITY 0.3 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 4\n",
                    "warning: RF cavity 'RF2' has no finite frequency or field - replacing it with a Drift.\n",
                    0.3}));

// Cavity rows: FREQ in MHz, else HARMON times the revolution frequency of LENGTH at beta = Pc/E;
// the field amplitude gives VOLT with the transit-time factor; LAG in turns from the zero crossing.
TEST(TwissLattice, CavityFrequencyFieldAndPhase)
{
  const double Pc = 500.0, E = 1000.0, Q = 2.0, length = 100.0;  // [MeV/c], [MeV], [e], [m]
  const Lattice lattice(lattice_file(pc_header + "@ ENERGY %le 1\n@ LENGTH %le 100\n",
                                     "RF1 RFCAVITY 0.3 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 2 0.25 400 7\n"
                                     "RF2 RFCAVITY 0.3 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 2 0 0 7\n"));
  ASSERT_EQ(lattice.size(), 2u);
  auto a = std::dynamic_pointer_cast<Pillbox_Cavity>(lattice[0]);
  auto b = std::dynamic_pointer_cast<Pillbox_Cavity>(lattice[1]);
  ASSERT_TRUE(a && b);
  const double beta = Pc / E, c = Quolvar::clight;
  const double fb = 7 * beta * c / length;  // [Hz]
  for (const auto &[cav, f, phid] : {std::tuple{a, 400e6, 0.0}, std::tuple{b, fb, -90.0}}) {
    EXPECT_NEAR(cav->get_frequency(), f, 1e-6 * f);
    EXPECT_NEAR(cav->get_phid(), phid, 1e-12);
    EXPECT_DOUBLE_EQ(cav->get_length(), 0.3);
    EXPECT_EQ(cav->get_cells(), 1.0);
    const double x = M_PI * 0.3 * f / (beta * c);
    const double E0 = 2e6 / (Q * (std::sin(x) / x) * 0.3);  // [V/m]
    ASSERT_EQ(cav->get_coefficients().size(), 1);
    EXPECT_NEAR(cav->get_coefficients()(0, 0), E0, 1e-9 * E0);
  }
}

TEST(TwissLattice, FilesWithoutColumnsOrThatCannotBeOpened)
{
  // Rows before any column line: text, not a table (with or without P/Q), refused as a file of
  // the wrong kind rather than read as drifts of length 0.
  for (const std::string &text : {std::string("@ PC %le 1\nQF QUADRUPOLE 1 2\n\"A B\"\n"),
                                  std::string("@ PC %le 1\nQF QUADRUPOLE 1 2\n* NAME KEYWORD L K1L\nQD QUADRUPOLE\n")}) {
    const std::string path = write_twiss_file(text);
    for (double P_over_Q : {0.0, 1000.0}) {
      std::unique_ptr<Lattice> plain;
      (void)Quolvar::take_error_report();
      EXPECT_EQ(error_line_of([&] { plain = std::make_unique<Lattice>(path, P_over_Q); }),
                "error: file '" + path + "' is not a lattice table: a data row comes before any column line ('*'); no "
                "element is read\n");
      EXPECT_EQ(Quolvar::take_error_report().kind, Quolvar::ErrorKind::File);
      EXPECT_EQ(plain->size(), 0u);
    }
  }
  // a short row after the column line
  const Lattice mixed(write_twiss_file("@ PC %le 1\n* NAME KEYWORD L K1L\nQD QUADRUPOLE\n"));
  ASSERT_EQ(mixed.size(), 1u);
  auto qd = std::dynamic_pointer_cast<Quadrupole>(mixed[0]);
  ASSERT_TRUE(qd);
  EXPECT_EQ(qd->get_name(), "QD");
  EXPECT_EQ(qd->get_length(), 0.0);

  std::unique_ptr<Lattice> none;
  // without "PC" every strength would be scaled by an arbitrary P/Q: refused, unless given
  const std::string no_pc = write_twiss_file("* NAME KEYWORD L K1L\nQF QUADRUPOLE 1 2\n");
  EXPECT_EQ(error_line_of([&] { none = std::make_unique<Lattice>(no_pc); }),
            "error: file '" + no_pc + "' has no \"@ PC\" line (reference momentum) and no P/Q was given; no element is read\n");
  EXPECT_EQ(none->size(), 0u);
  const Lattice given(no_pc, 1000.0);
  ASSERT_EQ(given.size(), 1u);
  auto qf = std::dynamic_pointer_cast<Quadrupole>(given[0]);
  ASSERT_TRUE(qf);
  EXPECT_NEAR(qf->get_K1L(1000.0), 2.0, 1e-14);
  EXPECT_EQ(error_line_of([&] { none = std::make_unique<Lattice>(twiss_folder() + "/missing.tfs"); }),
            "error: cannot open file '" + twiss_folder() + "/missing.tfs'.\n");
  EXPECT_EQ(none->size(), 0u);
  const char *home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  setenv("HOME", "/nonexistent-home", 1);
  EXPECT_EQ(error_line_of([&] { none = std::make_unique<Lattice>("~/missing.tfs"); }),
            "error: cannot open file '~/missing.tfs'.\n");
  if (home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

namespace {
  struct M2 {
    double a, b, c, d;  // [[a, b], [c, d]]: b [m], c [1/m]
  };
  M2 operator*(const M2 &p, const M2 &q)
  {
    return {p.a * q.a + p.b * q.c, p.a * q.b + p.b * q.d, p.c * q.a + p.d * q.c, p.c * q.b + p.d * q.d};
  }
  // Thick quadrupole of strength K [1/m^2] (K > 0 focuses) and length L [m]; K = 0 is a drift.
  M2 thick_quad(double K, double L)
  {
    if (K == 0.0)
      return {1, L, 0, 1};
    const double w = std::sqrt(std::fabs(K)), p = w * L;
    return K > 0 ? M2{std::cos(p), std::sin(p) / w, -w * std::sin(p), std::cos(p)}
                 : M2{std::cosh(p), std::sinh(p) / w, w * std::sinh(p), std::cosh(p)};
  }
  struct Twiss {
    double beta, alpha;  // [m], 1
  };
  Twiss periodic(const M2 &m)
  {
    const double cos_mu = (m.a + m.d) / 2, sin_mu = std::copysign(std::sqrt(1 - cos_mu * cos_mu), m.b);
    return {m.b / sin_mu, (m.a - m.d) / (2 * sin_mu)};
  }
  Twiss transport(const M2 &m, const Twiss &t)
  {
    const double g = (1 + t.alpha * t.alpha) / t.beta;
    return {m.a * m.a * t.beta - 2 * m.a * m.b * t.alpha + m.b * m.b * g,
            -m.a * m.c * t.beta + (m.a * m.d + m.b * m.c) * t.alpha - m.b * m.d * g};
  }
  // Particles on the ellipse of emittance eps [mm mrad] and Twiss t, at equally spaced phases
  // from `phase0` in steps of `step` turns / n: their second moments are those of the Twiss
  // ellipse exactly, so the measured optics are the nominal ones.
  void ellipse(std::vector<double> &u, std::vector<double> &up, const Twiss &t, double eps, size_t n, size_t step,
               double phase0)
  {
    for (size_t k = 0; k < n; ++k) {
      const double th = 2 * M_PI * double((step * k) % n) / double(n) + phase0;
      const double a = std::sqrt(2 * eps) * std::cos(th), b = std::sqrt(2 * eps) * std::sin(th);
      u[k] = std::sqrt(t.beta) * a;                  // [mm]
      up[k] = (b - t.alpha * a) / std::sqrt(t.beta);  // [mrad]
    }
  }
}

// A FODO channel read from its twiss file, tracked with a bunch matched to the channel, shows the
// file's beta functions at every monitor: the reader's quadrupoles have the strengths, signs and
// rigidity scaling of the table.
TEST(TwissLatticePhysics, FodoChannelReproducesTheBetaFunctionsAtItsMonitors)
{
  const double K1L = 0.3, Lq = 0.3, Ld = 0.75;  // [1/m], [m], [m]
  struct Row {
    const char *name, *keyword;
    double L, K1L;
  };
  const std::vector<Row> cell = {{"QF", "QUADRUPOLE", Lq, K1L}, {"D", "DRIFT", Ld, 0},  {"BPMF", "MONITOR", 0, 0},
                                 {"D", "DRIFT", Ld, 0},         {"QD", "QUADRUPOLE", Lq, -K1L},
                                 {"D", "DRIFT", Ld, 0},         {"BPMD", "MONITOR", 0, 0}, {"D", "DRIFT", Ld, 0}};
  const auto map = [](const Row &r, int plane) { return thick_quad(r.L > 0 ? (plane ? -1 : 1) * r.K1L / r.L : 0, r.L); };
  M2 mx{1, 0, 0, 1}, my{1, 0, 0, 1};
  for (const Row &r : cell)
    mx = map(r, 0) * mx, my = map(r, 1) * my;
  Twiss tx = periodic(mx), ty = periodic(my);
  const Twiss tx0 = tx, ty0 = ty;

  std::ostringstream file;
  file.precision(17);
  file << "@ CHARGE %le 1\n* NAME KEYWORD L K1L BETX ALFX BETY ALFY\n$ %s %s %le %le %le %le %le %le\n";
  std::vector<std::pair<size_t, Twiss>> at_monitors_x, at_monitors_y;  // element index, optics
  size_t index = 0;
  for (int c = 0; c < 3; ++c)
    for (const Row &r : cell) {
      tx = transport(map(r, 0), tx), ty = transport(map(r, 1), ty);
      file << r.name << ' ' << r.keyword << ' ' << r.L << ' ' << r.K1L << ' ' << tx.beta << ' ' << tx.alpha << ' '
           << ty.beta << ' ' << ty.alpha << '\n';
      if (std::string(r.keyword) == "MONITOR")
        at_monitors_x.push_back({index, tx}), at_monitors_y.push_back({index, ty});
      ++index;
    }
  file << "@ PC %le 2.0\n";  // the rigidity comes at the end of the file
  Lattice lattice(write_twiss_file(file.str()));
  ASSERT_EQ(lattice.size(), index);
  ASSERT_EQ(at_monitors_x.size(), 6u);

  const size_t n = 601;
  const double eps = 1.0;  // [mm mrad] geometric
  std::vector<double> x(n), xp(n), y(n), yp(n);
  ellipse(x, xp, tx0, eps, n, 1, 0.0);
  ellipse(y, yp, ty0, eps, n, 7, 0.3);
  MatrixNd X(n, 8);
  for (size_t k = 0; k < n; ++k)
    X.row(Eigen::Index(k)) << x[k], xp[k], y[k], yp[k], 0.0, 2000.0, Quolvar::protonmass, 1.0;
  const Bunch6d bunch(X);
  ASSERT_NEAR(bunch.get_info().beta_x, tx0.beta, 1e-9 * tx0.beta);  // matched to the channel

  lattice.track(bunch);
  const auto tables = lattice.get_transport_table("%beta_x %alpha_x %beta_y %alpha_y");
  ASSERT_EQ(tables.size(), 1u);
  ASSERT_EQ(size_t(tables[0].rows()), index + 1);  // the entrance, then each element's exit
  for (size_t m = 0; m < at_monitors_x.size(); ++m) {
    const auto row = Eigen::Index(at_monitors_x[m].first + 1);
    const Twiss fx = at_monitors_x[m].second, fy = at_monitors_y[m].second;
    // paraxial slopes of ~1 mrad: the exact drift departs from the linear map by ~1e-6
    EXPECT_NEAR(tables[0](row, 0), fx.beta, 1e-5 * fx.beta) << "monitor " << m;
    EXPECT_NEAR(tables[0](row, 1), fx.alpha, 1e-5) << "monitor " << m;
    EXPECT_NEAR(tables[0](row, 2), fy.beta, 1e-5 * fy.beta) << "monitor " << m;
    EXPECT_NEAR(tables[0](row, 3), fy.alpha, 1e-5) << "monitor " << m;
  }
}
