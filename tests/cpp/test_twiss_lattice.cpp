#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <sstream>

#include "Bpm.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Multipole.hh"
#include "Pillbox_Cavity.hh"
#include "Quadrupole.hh"
#include "RF_Kick.hh"
#include "Quolvar.hh"
#include "SBend.hh"
#include "Solenoid.hh"
#include "messages.hh"
#include "twiss_files.hh"
#include "test_support.hh"

namespace {

  constexpr size_t n_columns = 22;  // of lattice_file's column line

  // A table with the header lines given, the reader's columns and one row per line of `rows`;
  // a data row shorter than the column line is completed with zeros.
  std::string lattice_file(const std::string &header, const std::string &given_rows)
  {
    std::istringstream lines(given_rows);
    std::string rows;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      size_t n = 0;
      for (std::string w; words >> w;)
        ++n;
      if (!line.empty() && line[0] != '@')
        for (; n < n_columns; ++n)
          line += " 0";
      rows += line + "\n";
    }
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
        // an RF row without a voltage, or without a frequency, says which it lacks
        WarningCase{"RF1 RFCAVITY 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 400 0\n",
                    "warning: RF cavity 'RF1' has VOLT = 0 MV: no field - replacing it with a Drift.\n", 0.0},
        WarningCase{"RF2 RFCAVITY 0.3 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 4\n",
                    "warning: RF cavity 'RF2' has FREQ 0 and HARMON 4 but the table's \"@ LENGTH\" is 0 m: no revolution "
                    "frequency - replacing it with a Drift.\n",
                    0.3},
        WarningCase{"RF3 RFCAVITY 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 0\n",
                    "warning: RF cavity 'RF3' has neither FREQ nor HARMON (both 0): no frequency - replacing it with a "
                    "Drift.\n",
                    0.0},
        WarningCase{"RF4 RFCAVITY 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 -400 0\n",
                    "warning: RF cavity 'RF4' has FREQ = -400 MHz, not a frequency - replacing it with a Drift.\n", 0.0}));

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
  // Rows before any column line name no field: drifts of length 0 without a name, said once.
  {
    const std::string path = write_twiss_file("@ PC %le 1\nQF QUADRUPOLE 1 2\n\"A B\"\n* NAME KEYWORD L K1L\nQD QUADRUPOLE 1 -2\n");
    Quolvar::warning(0);
    const Lattice lattice(path);
    EXPECT_EQ(Quolvar::clog_filter().get_last_line(),
              "warning: file '" + path + "', line 2: 2 data row(s) before the column line ('*') name no field: each "
              "becomes a Drift of length 0\n");
    ASSERT_EQ(lattice.size(), 3u);
    for (size_t i : {0u, 1u}) {
      EXPECT_TRUE(std::dynamic_pointer_cast<Drift>(lattice[int(i)]));
      EXPECT_EQ(lattice[int(i)]->get_length(), 0.0);
      EXPECT_EQ(lattice[int(i)]->get_name(), "");
    }
    EXPECT_TRUE(std::dynamic_pointer_cast<Quadrupole>(lattice[2]));
  }
  // Without a KEYWORD column every row is a drift of its length, said once.
  {
    const std::string path = write_twiss_file("@ PC %le 1\n* NAME L\nA 1\nB 2\n");
    Quolvar::warning(0);
    const Lattice lattice(path);
    EXPECT_EQ(Quolvar::clog_filter().get_last_line(),
              "warning: file '" + path + "' has no KEYWORD column: every row becomes a Drift\n");
    ASSERT_EQ(lattice.size(), 2u);
    EXPECT_EQ(lattice[1]->get_length(), 2.0);
    EXPECT_EQ(lattice[1]->get_name(), "B");
  }
  // An empty file, a table without rows, one without L, and a P/Q of 0 or of the wrong sign
  const std::string empty = write_twiss_file(""), no_rows = write_twiss_file("@ PC %le 1\n* NAME KEYWORD L\n$ %s %s %le\n");
  const std::string no_length = write_twiss_file("@ PC %le 1\n* NAME KEYWORD K1L\nQ QUADRUPOLE 1\n");
  const std::string electrons = write_twiss_file("@ PC %le 0.3\n@ CHARGE %le -1\n* NAME KEYWORD L\nD DRIFT 1\n");
  const std::pair<std::string, std::function<Lattice()>> refusals[] = {
      {"error: file '" + empty + "' holds no data row: it describes no beam line; no element is read\n",
       [&] { return Lattice(empty); }},
      {"error: file '" + no_rows + "' holds no data row: it describes no beam line; no element is read\n",
       [&] { return Lattice(no_rows); }},
      {"error: file '" + no_length + "', line 2: the column line names no 'L': the elements' lengths are missing; no "
       "element is read\n",
       [&] { return Lattice(no_length); }},
      {"error: Lattice('" + electrons + "', P/Q): P/Q = 0 MeV/c must be finite and not 0 (its sign is the charge's); "
       "no element is read\n",
       [&] { return Lattice(electrons, 0.0); }},
      {"error: Lattice('" + electrons + "', P/Q): P/Q = 300 MeV/c carries the sign of the charge, but the table's "
       "\"@ CHARGE\" is -1 (give P/Q = -300); no element is read\n",
       [&] { return Lattice(electrons, 300.0); }}};
  for (const auto &[line, make] : refusals) {
    std::unique_ptr<Lattice> refused;
    EXPECT_EQ(error_line_of([&] { refused = std::make_unique<Lattice>(make()); }), line);
    EXPECT_EQ(refused->size(), 0u);
  }
  EXPECT_EQ(Lattice(electrons, -300.0).size(), 1u);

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

namespace {
  // A 300 MeV/c electron ring written as a table: a quadrupole, a bend, drifts and a thin cavity
  // (L = 0) of VOLT [MV] at LAG [turns].
  std::string electron_ring(double volt, double lag)
  {
    std::ostringstream file;
    file.precision(17);
    file << "@ PC %le 0.3\n@ CHARGE %le -1\n@ MASS %le 0.00051099895\n@ LENGTH %le 6\n"
         << "* NAME KEYWORD L ANGLE K1L VOLT LAG FREQ HARMON\n$ %s %s %le %le %le %le %le %le %le\n"
         << "D1 DRIFT 1 0 0 0 0 0 0\n"
         << "QF QUADRUPOLE 0.5 0 0.4 0 0 0 0\n"
         << "B1 SBEND 1.5 0.2 0 0 0 0 0\n"
         << "RF RFCAVITY 0 0 0 " << volt << ' ' << lag << " 500 0\n"
         << "D2 DRIFT 3 0 0 0 0 0 0\n";
    return write_twiss_file(file.str());
  }

  // Electrons of momentum Pc [MeV/c] at offsets x [mm], xp [mrad] and times t [mm/c].
  Bunch6d electrons(const std::vector<std::array<double, 3>> &x_xp_t, double Pc)
  {
    MatrixNd X(Eigen::Index(x_xp_t.size()), 8);
    for (size_t k = 0; k < x_xp_t.size(); ++k)
      X.row(Eigen::Index(k)) << x_xp_t[k][0], x_xp_t[k][1], 0.1, -0.2, x_xp_t[k][2], Pc, Quolvar::electronmass, -1.0;
    return Bunch6d(X);
  }

  double energy(const Particle &p) { return std::hypot(p.mass, p.Pc); }  // [MeV]
}

// A thin RF row acts: phased on the reference particle, it gives it VOLT sin(2 pi LAG) (VOLT on
// the crest at LAG 0.25, nothing at 0 and 0.5, -VOLT at 0.75), and a particle dt later
// VOLT sin(2 pi LAG + omega dt), whatever the sign of the table's charge.
class TwissThinCavity : public ::testing::TestWithParam<double> {};
TEST_P(TwissThinCavity, EnergyChangeIsVoltTimesSinOfThePhase)
{
  const double lag = GetParam(), volt = 1.0;  // [turns], [MV]
  Lattice ring(electron_ring(volt, lag));
  ASSERT_EQ(ring.size(), 5u);
  auto kick = std::dynamic_pointer_cast<RF_Kick>(ring[3]);
  ASSERT_TRUE(kick);
  EXPECT_EQ(kick->get_length(), 0.0);
  EXPECT_EQ(kick->get_voltage(), -volt);  // per unit charge: electrons gain VOLT
  const double Pc = 300.0, f = 500e6, omega = 2 * M_PI * f / (Quolvar::clight * 1e3);  // [MeV/c], [Hz], [rad/mm]
  const Bunch6d reference = electrons({{0.0, 0.0, 0.0}}, Pc);
  const Bunch6d out = ring.track(reference);  // phases the cavity on the reference particle
  ASSERT_EQ(out.get_ngood(), 1u);
  const double dE = energy(out.get_particle(0)) - energy(reference.get_particle(0));  // [MeV]
  EXPECT_NEAR(dE, volt * std::sin(2 * M_PI * lag), 1e-9);  // rounding of E ~ 300 MeV

  // the cavity keeps its phase: particles 0.05 and 0.2 periods late (on the axis, so that they
  // reach it dt after the reference, to a few 1e-12 of a period from the vertical slopes)
  const double T = 2 * M_PI / omega;  // [mm/c]
  const Bunch6d later = electrons({{0.0, 0.0, 0.05 * T}, {0.0, 0.0, 0.2 * T}}, Pc);
  const Bunch6d moved = ring.track(later);
  ASSERT_EQ(moved.get_ngood(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const Particle &a = later.get_particle(k), &b = moved.get_particle(k);
    EXPECT_NEAR(energy(b) - energy(a), volt * std::sin(2 * M_PI * lag + omega * a.t), 1e-9);
  }
}
INSTANTIATE_TEST_SUITE_P(Lags, TwissThinCavity, ::testing::Values(0.25, 0.0, 0.1, 0.4, 0.5, 0.75));

// Electrons of 300 MeV/c through the same table read at its own "@ PC" and at the signed P/Q
// -300 MeV/c: the same elements, so the same coordinates bit for bit.
TEST(TwissLatticePhysics, SignedRigidityOfAnElectronTableGivesTheHeadersBits)
{
  const std::string path = electron_ring(0.5, 0.3);
  Lattice from_header(path), given(path, -300.0);
  const Bunch6d in = electrons({{0.0, 0.0, 0.0}, {1.5, -0.3, 2.0}, {-0.7, 0.9, -4.0}}, 300.0);
  const Bunch6d a = from_header.track(in), b = given.track(in);
  ASSERT_EQ(a.get_ngood(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    const Particle &p = a.get_particle(k), &q = b.get_particle(k);
    for (auto [u, v] : {std::pair{p.x, q.x}, {p.xp, q.xp}, {p.y, q.y}, {p.yp, q.yp}, {p.t, q.t}, {p.Pc, q.Pc}})
      EXPECT_EQ(u, v);
  }
  // the bend and the quadrupole act on the electrons (the rigidity's sign is the charge's)
  EXPECT_GT(std::fabs(a.get_particle(1).xp + 0.3), 0.1);
}
