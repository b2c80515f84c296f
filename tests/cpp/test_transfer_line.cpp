#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Beam.hh"
#include "Exception.hh"
#include "Quolvar.hh"
#include "TransferLine.hh"
#include "TwissBunch.hh"
#include "twiss_files.hh"
#include "test_support.hh"

namespace {
  constexpr double P_ref = 1000.0;  // [MeV/c]
  constexpr double two_pi = 2.0 * M_PI;


  Particle proton(double x, double xp, double y, double yp, double Pc = P_ref)
  {
    Particle p(x, xp, y, yp, 0.0, Pc);
    p.mass = Quolvar::protonmass;
    p.Q = 1.0;
    p.N = 1.0;
    return p;
  }

  Particle track(TransferLine &line, const Particle &p, int nsteps = 1)
  {
    Bunch6d b(1);
    b.get_particles()[0] = p;
    Beam beam(b);
    line.set_nsteps(nsteps);
    line.set_tt_nsteps(nsteps);  // a sample after every step: track0 runs step by step
    line.track_beam(beam);
    return beam[0].get_particles()[0];
  }

  // Table rows {S, BETX, ALFX, MUX, BETY, ALFY, MUY, DX, DPX, DY, DPY} (trailing values optional).
  MatrixNd table(std::initializer_list<std::vector<double>> rows, int ncols = 11)
  {
    MatrixNd m = MatrixNd::Zero(Eigen::Index(rows.size()), ncols);
    Eigen::Index i = 0;
    for (const auto &r : rows) {
      for (size_t j = 0; j < r.size() && Eigen::Index(j) < ncols; ++j)
        m(i, Eigen::Index(j)) = r[j];
      ++i;
    }
    return m;
  }

  struct Map2 {
    double m11, m12, m21, m22;
  };
  // The horizontal and vertical 2x2 maps of a line for an on-momentum particle, from the images
  // of the unit vectors (1 mm, 1 mrad).
  std::pair<Map2, Map2> linear_maps(TransferLine &line, int nsteps = 1)
  {
    const Particle a = track(line, proton(1, 0, 1, 0), nsteps), b = track(line, proton(0, 1, 0, 1), nsteps);
    return {{a.x, b.x, a.xp, b.xp}, {a.y, b.y, a.yp, b.yp}};
  }

  // Courant-Snyder map built another way: to normalised coordinates at the start, a rotation by
  // the phase advance, back from normalised coordinates at the end: M = A1 R(mu) A0^-1 with
  // A = [[sqrt(b), 0], [-a/sqrt(b), 1/sqrt(b)]].
  Map2 normalised_form_map(double b0, double a0, double b1, double a1, double mu)
  {
    const double c = std::cos(mu), s = std::sin(mu);
    // A0^-1 = [[1/sqrt(b0), 0], [a0/sqrt(b0), sqrt(b0)]]
    const double i11 = 1 / std::sqrt(b0), i21 = a0 / std::sqrt(b0), i22 = std::sqrt(b0);
    // R A0^-1
    const double r11 = c * i11 + s * i21, r12 = s * i22, r21 = -s * i11 + c * i21, r22 = c * i22;
    const double A11 = std::sqrt(b1), A21 = -a1 / std::sqrt(b1), A22 = 1 / std::sqrt(b1);
    return {A11 * r11, A11 * r12, A21 * r11 + A22 * r21, A21 * r12 + A22 * r22};
  }
}

// For random optics at both ends, the map of each plane is the Courant-Snyder matrix, symplectic.
TEST(TransferLinePhysics, RandomOpticsGiveTheCourantSnyderMap)
{
  std::mt19937 gen(12);
  std::uniform_real_distribution<double> beta(0.3, 40.0), alpha(-3.0, 3.0), mu(0.0, 1.5);
  for (int k = 0; k < 50; ++k) {
    const double bx0 = beta(gen), ax0 = alpha(gen), bx1 = beta(gen), ax1 = alpha(gen), mux = mu(gen);
    const double by0 = beta(gen), ay0 = alpha(gen), by1 = beta(gen), ay1 = alpha(gen), muy = mu(gen);
    TransferLine line(table({{0, bx0, ax0, 0, by0, ay0, 0}, {7.5, bx1, ax1, mux, by1, ay1, muy}}, 7), P_ref);
    const auto [mx, my] = linear_maps(line);
    const Map2 ex = normalised_form_map(bx0, ax0, bx1, ax1, two_pi * mux);
    const Map2 ey = normalised_form_map(by0, ay0, by1, ay1, two_pi * muy);
    for (const auto &[m, e] : {std::pair{mx, ex}, std::pair{my, ey}}) {
      // entries up to ~100: 1e-12 relative to the largest of them
      const double scale = std::max({1.0, std::fabs(e.m11), std::fabs(e.m12), std::fabs(e.m21), std::fabs(e.m22)});
      EXPECT_NEAR(m.m11, e.m11, 1e-12 * scale);
      EXPECT_NEAR(m.m12, e.m12, 1e-12 * scale);
      EXPECT_NEAR(m.m21, e.m21, 1e-12 * scale);
      EXPECT_NEAR(m.m22, e.m22, 1e-12 * scale);
      EXPECT_NEAR(m.m11 * m.m22 - m.m12 * m.m21, 1.0, 1e-12 * scale * scale);
    }
  }
}

// A whole turn of phase on equal optics returns every on-momentum particle, also in steps whose
// end positions a*L/N round beyond the table (L = 0.1 m in 3 steps); the time is the flight time.
TEST(TransferLinePhysics, FullTurnIsTheIdentity)
{
  for (int nsteps : {1, 3, 7}) {
    TransferLine line(table({{0, 3, 0.7, 0, 2, -0.4, 0, 0.2, 0.01}, {0.1, 3, 0.7, 1, 2, -0.4, 2, 0.2, 0.01}}), P_ref);
    const Particle in = proton(1.5, -0.3, -2, 0.8);
    const Particle out = track(line, in, nsteps);
    EXPECT_NEAR(out.x, in.x, 1e-12);
    EXPECT_NEAR(out.xp, in.xp, 1e-12);
    EXPECT_NEAR(out.y, in.y, 1e-12);
    EXPECT_NEAR(out.yp, in.yp, 1e-12);
    EXPECT_EQ(out.Pc, in.Pc);
    const Particle still = track(line, proton(0, 0, 0, 0), nsteps);
    const double E = std::hypot(Quolvar::protonmass, P_ref);
    EXPECT_NEAR(still.t, 1000.0 * 0.1 * E / P_ref, 1e-12);  // [mm/c]
  }
}

// delta = 1e-3 on a line whose dispersion grows from 0 to 1 m (slope 0 to 0.5) leaves with
// x = 1 mm and xp = 0.5 mrad; vertically likewise. Chromaticity 0: the betatron part is unchanged.
TEST(TransferLinePhysics, DispersionDisplacesOffMomentumParticles)
{
  TransferLine line(table({{0, 4, 0, 0, 4, 0, 0, 0, 0, 0, 0}, {2, 4, 0, 1, 4, 0, 1, 1, 0.5, -2, 0.25}}), P_ref);
  const Particle out = track(line, proton(0, 0, 0, 0, 1.001 * P_ref), 4);
  EXPECT_NEAR(out.x, 1.0, 1e-12);
  EXPECT_NEAR(out.xp, 0.5, 1e-12);
  EXPECT_NEAR(out.y, -2.0, 1e-12);
  EXPECT_NEAR(out.yp, 0.25, 1e-12);
  const Particle on = track(line, proton(1, 0, 0, 0), 4);
  EXPECT_NEAR(on.x, 1.0, 1e-12);
}

// Chromaticity Q' shifts a whole turn by 2 pi Q' delta, exactly (to the rounding of the phase).
// Momentum compaction stretches the path.
TEST(TransferLinePhysics, ChromaticityAndMomentumCompaction)
{
  const double dq1 = 2.0, dq2 = -1.0, alfa = 0.01, delta = 1e-3, L = 5.0;
  TransferLine line(table({{0, 1, 0, 0, 1, 0, 0}, {L, 1, 0, 1, 1, 0, 1}}, 7), P_ref, dq1, dq2, alfa);
  const Particle out = track(line, proton(1, 0, 1, 0, (1 + delta) * P_ref), 5);
  const double phix = two_pi * dq1 * delta, phiy = two_pi * dq2 * delta;
  EXPECT_NEAR(out.x, std::cos(phix), 1e-14);
  EXPECT_NEAR(out.xp, -std::sin(phix), 1e-14);
  EXPECT_NEAR(out.y, std::cos(phiy), 1e-14);
  EXPECT_NEAR(out.yp, -std::sin(phiy), 1e-14);

  Particle unstable = proton(0, 0, 0, 0, (1 + delta) * P_ref);
  unstable.lifetime = 1e6;  // [mm/c]
  const Particle still = track(line, unstable, 5);
  const double Pc = (1 + delta) * P_ref, E = std::hypot(Quolvar::protonmass, Pc);
  const double dt = 1000.0 * (1 + alfa * delta) * L * E / Pc;  // [mm/c]
  EXPECT_NEAR(still.t, dt, 1e-9);
  EXPECT_NEAR(still.lifetime, 1e6 - dt * Quolvar::protonmass / E, 1e-8);  // proper time
}

// Far off momentum the chromatic shift of a turn is many radians: the turn is still a rotation
// by 2 pi (Q + Q' delta) of the normalised coordinates, which keeps the amplitude. A sine and
// cosine expanded to third order in the shift gave det M = 1 - phi^4/12 + phi^6/36: the amplitude
// of a particle at delta = 0.1 with Q' = -2 shrank by 5 % per turn, at delta = 10 it grew 3e5 times.
struct ChromaticCase {
  double dq, delta;  // [1], [1]
  int turns, nsteps;
};
class TransferLineFarOffMomentum : public ::testing::TestWithParam<ChromaticCase> {};
TEST_P(TransferLineFarOffMomentum, TurnIsARotationByTheShiftedTune)
{
  const auto c = GetParam();
  const double beta = 7.0, alpha = -1.5, gamma = (1 + alpha * alpha) / beta, Q = 0.31;  // [m], [1], [1/m], [1]
  TransferLine line(table({{0, beta, alpha, 0, beta, alpha, 0}, {3.0, beta, alpha, Q, beta, alpha, Q}}, 7), P_ref,
                    c.dq, -c.dq, 0.0);
  const double x0 = 1.0, xp0 = 0.5;  // [mm], [mrad]
  Particle p = proton(x0, xp0, x0, xp0, (1 + c.delta) * P_ref);
  for (int turn = 0; turn < c.turns; ++turn)
    p = track(line, p, c.nsteps);
  // the Courant-Snyder map of the turns, from the normalised form (rotation by the whole phase)
  const double J0 = gamma * x0 * x0 + 2 * alpha * x0 * xp0 + beta * xp0 * xp0;  // [mm mrad]
  for (const double sign : {1.0, -1.0}) {
    const double mu = two_pi * c.turns * (Q + sign * c.dq * c.delta);
    const Map2 m = normalised_form_map(beta, alpha, beta, alpha, mu);
    const double x = sign > 0 ? p.x : p.y, xp = sign > 0 ? p.xp : p.yp;
    // the phase's rounding: 1e-16 of mu (up to 1e4 rad) in each step, times the map's size ~ beta gamma
    const double tol = 1e-14 * std::fabs(mu) * beta * gamma + 1e-13;
    EXPECT_NEAR(x, m.m11 * x0 + m.m12 * xp0, tol * x0) << sign;
    EXPECT_NEAR(xp, m.m21 * x0 + m.m22 * xp0, tol * x0) << sign;
    EXPECT_NEAR(gamma * x * x + 2 * alpha * x * xp + beta * xp * xp, J0, tol * J0) << sign;  // the invariant
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, TransferLineFarOffMomentum,
                         ::testing::Values(ChromaticCase{-2.0, 0.1, 1, 1}, ChromaticCase{-2.0, -0.9, 3, 4},
                                           ChromaticCase{5.0, 10.0, 1, 1}, ChromaticCase{-50.0, 10.0, 20, 3},
                                           ChromaticCase{2.0, 1e-3, 100, 1}));

struct TableCase {
  const char *what;
  MatrixNd m;
  std::string error;     // last error line expected ("" for none)
  size_t rows;           // rows kept
  double length;         // [m]
  double S_last, BETX_last;
};
class TransferLineTables : public ::testing::TestWithParam<TableCase> {};
TEST_P(TransferLineTables, RowsTakenFromTheMatrix)
{
  const TableCase &c = GetParam();
  std::unique_ptr<TransferLine> line;
  const std::string err = error_line_of([&] { line = std::make_unique<TransferLine>(c.m, P_ref, 1, 2, 3); });
  EXPECT_EQ(err, c.error) << c.what;
  EXPECT_EQ(line->P_ref, P_ref);
  EXPECT_EQ(line->ALFA, 3.0);  // stored whatever the table holds
  ASSERT_EQ(line->S.size(), c.rows) << c.what;
  EXPECT_DOUBLE_EQ(line->get_length(), c.length) << c.what;
  for (auto *v : {&line->BETX, &line->MUY, &line->DX, &line->DPY})
    EXPECT_EQ(v->size(), c.rows);
  if (c.rows) {
    EXPECT_DOUBLE_EQ(line->S.back(), c.S_last);
    EXPECT_DOUBLE_EQ(line->BETX.back(), c.BETX_last);
    EXPECT_EQ(line->S.front(), c.rows == 1 ? c.S_last : 0.0);
  } else {
    const Particle in = proton(1, 2, 3, 4);
    const Particle out = track(*line, in, 3);
    EXPECT_EQ(out.x, in.x);
    EXPECT_EQ(out.yp, in.yp);
    EXPECT_EQ(out.t, in.t);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Matrices, TransferLineTables,
    ::testing::Values(
        TableCase{"6 columns", table({{0, 1, 0, 0, 1, 0}}, 6),
                  "error: TransferLine() requires a 7-to-11-column matrix as an input\n", 0, 0, 0, 0},
        TableCase{"12 columns", table({{0, 1, 0, 0, 1, 0, 0}}, 12),
                  "error: TransferLine() requires a 7-to-11-column matrix as an input\n", 0, 0, 0, 0},
        TableCase{"shifted S", table({{100, 1, 0, 0, 1, 0, 0}, {101, 2}, {103.5, 3}}, 7), "", 3, 3.5, 3.5, 3},
        TableCase{"single row", table({{5, 2, 0, 0.1, 1, 0, 0.1}}, 9), "", 1, 5, 5, 2},
        TableCase{"equal S: the later row", table({{0, 1}, {1, 2}, {1, 5}, {2, 3}}, 8), "", 3, 2, 2, 3},
        TableCase{"S goes back", table({{0, 1}, {2, 2}, {1, 5}}, 7),
                  "error: TransferLine() requires increasing S (row 2: S = 1 m after 2 m)\n", 0, 0, 0, 0},
        TableCase{"NaN S", table({{0, 1}, {NAN, 2}, {1, 5}}, 7),
                  "error: TransferLine(): row 1 has S = nan: the positions must be finite numbers; no row is kept\n",
                  0, 0, 0, 0},
        // an infinite last S made the section infinitely long, an infinite first one every other S NaN
        TableCase{"infinite S", table({{0, 1}, {INFINITY, 2}}, 7),
                  "error: TransferLine(): row 1 has S = inf: the positions must be finite numbers; no row is kept\n",
                  0, 0, 0, 0},
        TableCase{"infinite first S", table({{-INFINITY, 1}, {1, 2}}, 7),
                  "error: TransferLine(): row 0 has S = -inf: the positions must be finite numbers; no row is kept\n",
                  0, 0, 0, 0}),
    [](const auto &info) { return case_name(info.param.what); });

TEST(TransferLineTables, DefaultLineHasNoRows)
{
  TransferLine line;
  EXPECT_EQ(line.get_length(), 0.0);
  const Particle out = track(line, proton(1, 2, 3, 4), 2);
  EXPECT_EQ(out.x, 1.0);
  EXPECT_EQ(out.t, 0.0);
}

// A single row is a matching section: the entrance optics are measured on the incoming bunch,
// so the bunch leaves with the row's beta and alpha whatever it came with.
TEST(TransferLinePhysics, SingleRowMatchesTheIncomingBeamToTheRow)
{
  Bunch6d_twiss tw;
  tw.emitt_x = tw.emitt_y = 1.0;
  tw.beta_x = 7.0, tw.alpha_x = -1.2, tw.beta_y = 2.0, tw.alpha_y = 0.6;
  Bunch6d bunch(Quolvar::protonmass, 1e9, 1.0, P_ref, tw, 2000);
  for (auto &p : bunch.get_particles())
    p.Pc = P_ref;  // on momentum: no dispersion measured, none applied
  const Bunch6d_info in = bunch.get_info();
  TransferLine line(table({{3.0, 2.5, 0.5, 0.3, 9.0, -2.0, 0.7}}, 7), P_ref);
  Beam beam(bunch);
  line.set_nsteps(4);
  line.set_tt_nsteps(4);
  line.track_beam(beam);
  EXPECT_DOUBLE_EQ(line.entrance_info.beta_x, in.beta_x);
  const Bunch6d_info out = beam[0].get_info();
  EXPECT_NEAR(out.beta_x, 2.5, 1e-9);
  EXPECT_NEAR(out.alpha_x, 0.5, 1e-9);
  EXPECT_NEAR(out.beta_y, 9.0, 1e-9);
  EXPECT_NEAR(out.alpha_y, -2.0, 1e-9);
  EXPECT_NEAR(out.emitt_x, in.emitt_x, 1e-9 * in.emitt_x);
}

// A beam without emittance in a plane has no beta function there: a single-row line cannot be
// matched to it. It turned every particle into NaN (0/0 in the map) and lost them without a word;
// now tracking stops with a line, the particles and the recorded entrance optics unchanged.
struct UnmatchableCase {
  const char *what;
  std::vector<Particle> particles;
};
class TransferLineUnmatchable : public ::testing::TestWithParam<UnmatchableCase> {};
TEST_P(TransferLineUnmatchable, BeamWithoutOpticsIsRefused)
{
  TransferLine line(table({{3.0, 2.5, 0.5, 0.3, 9.0, -2.0, 0.7}}, 7), P_ref);
  line.entrance_info.beta_x = 42.0;  // left from an earlier tracking
  Bunch6d bunch(GetParam().particles.size());
  for (size_t i = 0; i < bunch.size(); ++i)
    bunch.get_particles()[i] = GetParam().particles[i];
  Beam beam(bunch);
  bool thrown = false;
  const std::string line_text = error_line_of([&] {
    try {
      line.track_beam(beam);
    } catch (Quolvar::EXCEPTION) {
      thrown = true;
    }
  });
  EXPECT_TRUE(thrown);
  EXPECT_EQ(line_text, "error: TransferLine(): a single-row line takes its entrance optics from the beam, whose beta "
                       "functions are not defined (the first bunch needs an emittance in both planes)\n");
  EXPECT_EQ(line.entrance_info.beta_x, 42.0);
  for (size_t i = 0; i < bunch.size(); ++i) {
    const Particle &p = beam[0].get_particles()[i], &q = GetParam().particles[i];
    EXPECT_EQ(p.x, q.x);
    EXPECT_EQ(p.xp, q.xp);
    EXPECT_EQ(p.y, q.y);
    EXPECT_EQ(p.yp, q.yp);
    EXPECT_EQ(p.t, q.t);
    EXPECT_TRUE(p.is_valid());
  }
}
INSTANTIATE_TEST_SUITE_P(
    Beams, TransferLineUnmatchable,
    ::testing::Values(UnmatchableCase{"one particle", {proton(1, 0.5, 0, 0)}},
                      UnmatchableCase{"two equal particles", {proton(1, 0.5, 2, 0), proton(1, 0.5, 2, 0)}},
                      UnmatchableCase{"no vertical emittance",
                                      {proton(1, 0.5, 0, 0), proton(-1, 0.2, 0, 0), proton(0.3, -0.4, 0, 0)}},
                      UnmatchableCase{"points on a line of phase space",
                                      {proton(1, 2, 1, 0), proton(2, 4, 0, 1), proton(-1, -2, 2, 2)}}),
    [](const auto &info) { return case_name(info.param.what); });

TEST(TransferLineTables, CopiesAreIndependent)
{
  TransferLine a(table({{0, 1, 0, 0, 1, 0, 0}, {1, 1, 0, 0.25, 1, 0, 0.25}}, 7), P_ref);
  TransferLine b(a);
  TransferLine c;
  c = a;
  a = TransferLine(table({{0, 1, 0, 0, 1, 0, 0}, {4, 1, 0, 0.5, 1, 0, 0.5}}, 7), P_ref);
  a = a;
  for (TransferLine *l : {&b, &c}) {
    EXPECT_EQ(l->get_length(), 1.0);
    const Particle out = track(*l, proton(1, 0, 0, 0));
    EXPECT_NEAR(out.xp, -1.0, 1e-12);  // a quarter turn with beta 1
  }
  EXPECT_EQ(a.get_length(), 4.0);
  EXPECT_NEAR(track(a, proton(1, 0, 0, 0)).x, -1.0, 1e-12);
}

// Files: header values, S summed from L, optional dispersion, required columns.
TEST(TransferLineFiles, OpticsHeaderAndColumns)
{
  const std::string text =
      "@ PC %le 2.0\n@ DQ1 %le 1\n@ DQ2 %le 3\n@ ALFA %le 0.5\n@ DQ1 %le 1.5\n"
      "* NAME KEYWORD L BETX ALFX MUX BETY ALFY MUY DX DPX\n$ %s %s %le %le\n"
      "START MARKER 0 2 0 0 3 0 0 0 0\n"
      "Q1 QUADRUPOLE 1 2 0 0.25 3 0 0.1 0.5 0.1\n"
      "D1 DRIFT 2.5 2 0 0.5 3 0 0.2 1 0.2\n"
      "@ PC %le 9.0\n";
  const std::string file = write_twiss_file(text);
  TransferLine from_file(file);
  EXPECT_EQ(from_file.P_ref, 2000.0);  // the first "PC" line
  EXPECT_EQ(from_file.DQ1, 1.5);
  EXPECT_EQ(from_file.DQ2, 3.0);
  EXPECT_EQ(from_file.ALFA, 0.5);
  ASSERT_EQ(from_file.S.size(), 3u);
  EXPECT_EQ(from_file.S[1], 1.0);
  EXPECT_EQ(from_file.S[2], 3.5);
  EXPECT_EQ(from_file.get_length(), 3.5);
  EXPECT_EQ(from_file.DPX[2], 0.2);
  EXPECT_EQ(from_file.DY[2], 0.0);  // no DY column
  EXPECT_EQ(TransferLine(file, 200.0).P_ref, 200.0);

  // A half turn horizontally: x -> -x; with delta the dispersion adds 1000 delta DX(end) [mm]
  const Particle out = track(from_file, proton(1, 0, 0, 0, 2000.0 * 1.001), 7);
  const double phi = two_pi * 1.5 * 1e-3;  // chromatic shift of the half turn
  EXPECT_NEAR(out.x, -std::cos(phi) + 1.0, 1e-8);
}

TEST(TransferLineFiles, FailuresLeaveNoRows)
{
  const std::string missing = twiss_folder() + "/nothing.tfs";
  std::unique_ptr<TransferLine> line;
  EXPECT_EQ(error_line_of([&] { line = std::make_unique<TransferLine>(missing, 1.0); }),
            "error: cannot open file '" + missing + "'.\n");
  EXPECT_TRUE(line->S.empty());

  // Tables that cannot be read as written: the file, the line, the column and the cause
  const std::string columns = "* L BETX ALFX MUX BETY ALFY MUY\n";
  const std::pair<std::string, std::string> broken[] = {
      {"* L BETX ALFX BETY ALFY MUY\n1 1 0 1 0 0\n",
       "line 1: the column line names no 'MUX' (a transfer line needs L, BETX, ALFX, MUX, BETY, ALFY and MUY)"},
      {"@ PC %le 1\nA 1 2 3\nB 2 3 4\n", "line 2: a data row before the column line ('*'): its optics have no names"},
      {"@ PC %le 1\n" + columns + "0 1 0 0 1 0 0\n-1 1 0 0 1 0 0\n",
       "line 4, column 'L': L = -1 m is negative: the positions S would go back"},
      {"@ PC %le 1\n" + columns + "1 1 0 0 1 0 nan\n", "line 3, column 'MUY': nan is not a finite number"},
      {"@ PC %le 1\n" + columns + "1 0 0 0 1 0 0\n", "line 3, column 'BETX': BETX = 0 m is not a beta function (it "
                                                     "must be positive)"},
      {"@ PC %le 1\n" + columns + "1 1 0 0 -2 0 0\n", "line 3, column 'BETY': BETY = -2 m is not a beta function (it "
                                                      "must be positive)"},
      {"@ PC %le 1\n" + columns + "1 1 0 0 1 0\n",
       "line 3: the row has 6 fields where the column line names 7"},
      {"@ PC %le 1\n" + columns + "1 1 0 0 1 x0 0\n", "line 3, column 'ALFY': 'x0' is not a number"},
      {"\xEF\xBB\xBF@ PC %le 1e\r\n" + columns, "line 1: the value '1e' of \"PC\" is not a number"}};
  for (const auto &[text, where] : broken) {
    const std::string file = write_twiss_file(text);
    (void)Quolvar::take_error_report();
    EXPECT_EQ(error_line_of([&] { line = std::make_unique<TransferLine>(file); }),
              "error: file '" + file + "', " + where + "\n");
    // after the line of every malformed table
    EXPECT_EQ(Quolvar::take_error_report().text,
              "something went wrong while parsing the Brantle file\nfile '" + file + "', " + where);
    EXPECT_TRUE(line->S.empty());
    EXPECT_EQ(line->get_length(), 0.0);
  }
  const std::string no_rows = write_twiss_file("@ PC %le 1\n" + columns);
  EXPECT_EQ(error_line_of([&] { line = std::make_unique<TransferLine>(no_rows); }),
            "error: file '" + no_rows + "' holds no data row: it describes no beam line; no row is read\n");
  // a byte-order mark and CR or CR LF line ends are read
  for (const char *end : {"\r", "\r\n"}) {
    const std::string text = std::string("\xEF\xBB\xBF@ PC %le 1") + end + "* L BETX ALFX MUX BETY ALFY MUY" + end +
                             "1 1 0 0 1 0 0" + end + "2 1 0 0.5 1 0 0.5" + end;
    const TransferLine read(write_twiss_file(text));
    EXPECT_EQ(read.P_ref, 1000.0);
    ASSERT_EQ(read.S.size(), 2u);
    EXPECT_EQ(read.get_length(), 2.0);
  }

  // without a reference momentum every deviation would be measured from -1 MeV/c: refused,
  // unless the caller gives it
  const std::string no_pc = write_twiss_file("* L BETX ALFX MUX BETY ALFY MUY\n1 1 0 0 1 0 0\n");
  EXPECT_EQ(error_line_of([&] { line = std::make_unique<TransferLine>(no_pc); }),
            "error: file '" + no_pc + "' has no \"@ PC\" line (reference momentum) and no P_ref was given; no row is read\n");
  EXPECT_TRUE(line->S.empty());
  EXPECT_EQ(TransferLine(no_pc, 1000.0).P_ref, 1000.0);
  EXPECT_EQ(TransferLine(no_pc, 1000.0).get_length(), 1.0);

  // P_ref is the P/Q of the table's particle, with the sign of its charge
  const std::string electrons =
      write_twiss_file("@ PC %le 0.3\n@ CHARGE %le -1\n* L BETX ALFX MUX BETY ALFY MUY\n1 1 0 0 1 0 0\n");
  EXPECT_EQ(TransferLine(electrons, -300.0).P_ref, 300.0);
  EXPECT_EQ(TransferLine(electrons).P_ref, 300.0);
  EXPECT_EQ(error_line_of([&] { line = std::make_unique<TransferLine>(electrons, 300.0); }),
            "error: TransferLine('" + electrons + "', P_ref): P_ref = 300 MeV/c carries the sign of the charge, but "
            "the table's \"@ CHARGE\" is -1; no row is read\n");
  EXPECT_TRUE(line->S.empty());
  EXPECT_EQ(error_line_of([&] { line = std::make_unique<TransferLine>(electrons, 0.0); }),
            "error: TransferLine('" + electrons + "', P_ref): P_ref = 0 MeV/c must be finite and not 0 (its sign is the "
            "charge's); no row is read\n");

  // '~' without HOME: reported as a file that cannot be opened, under the name as given
  const char *home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  unsetenv("HOME");
  const std::string err = error_line_of([&] { line = std::make_unique<TransferLine>("~/optics.tfs"); });
  if (home)
    setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(err, "error: cannot open file '~/optics.tfs'.\n");
}

// Backward tracking applies the inverse maps: on momentum, forward then backward returns every
// coordinate, also on a cubic-spline table of several rows. The time comes back up to the
// slope-dependent part of the path, which each step takes with its final slopes (a few mrad:
// ~1e-5 of the 3 m path).
TEST(TransferLinePhysics, ForwardThenBackwardReturns)
{
  TransferLine line(table({{0, 3, 0.5, 0, 2, -0.4, 0},
                           {1.2, 7, -1.0, 0.11, 4, 0.8, 0.07},
                           {2.0, 5, 0.3, 0.23, 9, -0.2, 0.19},
                           {3.1, 2, 0.1, 0.31, 3, 0.0, 0.24}}),
                    P_ref);
  Bunch6d b(1);
  b.get_particles()[0] = proton(1.5, -0.3, -2, 0.8);
  Beam beam(b);
  line.set_nsteps(6);
  line.set_tt_nsteps(6);
  line.track_beam(beam);
  const Particle mid = beam[0].get_particles()[0];
  EXPECT_GT(std::fabs(mid.x - 1.5), 0.1);  // the line did move the particle
  line.track_beam(beam, true);
  const Particle &p = beam[0].get_particles()[0];
  EXPECT_NEAR(p.x, 1.5, 1e-12);
  EXPECT_NEAR(p.xp, -0.3, 1e-12);
  EXPECT_NEAR(p.y, -2.0, 1e-12);
  EXPECT_NEAR(p.yp, 0.8, 1e-12);
  EXPECT_NEAR(p.t, 0.0, 1e-5 * 3100.0);
}

// A particle on the dispersive orbit (x = 1000 delta D, xp = 1000 delta D') stays on it, for any
// number of steps: the dispersion is an orbit, not a kick added after the betatron map.
TEST(TransferLinePhysics, DispersiveOrbitIsKeptWhateverTheSteps)
{
  const double delta = 2e-3;
  TransferLine line(table({{0, 3, 0.4, 0, 5, -1, 0, 0.5, 0.1, -0.3, 0.02},
                           {1.0, 6, -0.2, 0.1, 2, 0.3, 0.15, 0.8, -0.05, 0.1, 0.0},
                           {2.5, 4, 0.7, 0.3, 3, 0.1, 0.22, 1.0, -0.2, 0.4, -0.1}}),
                    P_ref);
  for (int nsteps : {1, 3, 8}) {
    const Particle out = track(line, proton(1000 * delta * 0.5, 1000 * delta * 0.1, 1000 * delta * -0.3,
                                            1000 * delta * 0.02, (1 + delta) * P_ref), nsteps);
    EXPECT_NEAR(out.x, 1000 * delta * 1.0, 1e-12) << nsteps;
    EXPECT_NEAR(out.xp, 1000 * delta * -0.2, 1e-12) << nsteps;
    EXPECT_NEAR(out.y, 1000 * delta * 0.4, 1e-12) << nsteps;
    EXPECT_NEAR(out.yp, 1000 * delta * -0.1, 1e-12) << nsteps;
  }
}

// The optics between rows show in the samples of a particle on the dispersive orbit, x = 1000
// delta D(s). Two rows interpolate linearly; three rows with natural cubic splines, whose value
// halfway between knots 0 and 1 (unit spacing) is (y0 + y1)/2 - M1/16, and between 1 and 2
// (y1 + y2)/2 - M1/16, with the curvature M1 = 1.5 (y0 - 2 y1 + y2) at the middle knot.
TEST(TransferLinePhysics, TwoRowsLinearThreeRowsNaturalSpline)
{
  const double delta = 1e-3;
  const auto sampled_x = [&](TransferLine &line) {
    Bunch6d b(1);
    b.get_particles()[0] = proton(0, 0, 0, 0, (1 + delta) * P_ref);
    Beam beam(b);
    line.set_nsteps(4);
    line.set_tt_nsteps(4);
    const MatrixNd t = line.track_beam(beam).get_transport_table("%S %mean_x")[0];
    EXPECT_EQ(t.rows(), 4);  // after each step
    std::vector<double> x;
    for (Eigen::Index i = 0; i < t.rows(); ++i)
      x.push_back(t(i, 1));
    return x;
  };
  TransferLine two(table({{0, 1, 0, 0, 1, 0, 0, 0}, {2, 2, 0, 0.25, 1, 0, 0, 1}}), P_ref);
  const auto x2 = sampled_x(two);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(x2[size_t(i)], 0.25 * (i + 1), 1e-12);

  const double d0 = 0, d1 = 0.2, d2 = 1, M1 = 1.5 * (d0 - 2 * d1 + d2);
  TransferLine three(table({{0, 1, 0, 0, 1, 0, 0, d0}, {1, 2, 0, 0.05, 1, 0, 0, d1}, {2, 1, 0, 0.25, 1, 0, 0, d2}}),
                     P_ref);
  const auto x3 = sampled_x(three);
  EXPECT_NEAR(x3[0], (d0 + d1) / 2 - M1 / 16, 1e-12);
  EXPECT_NEAR(x3[1], d1, 1e-12);
  EXPECT_NEAR(x3[2], (d1 + d2) / 2 - M1 / 16, 1e-12);
  EXPECT_NEAR(x3[3], d2, 1e-12);
}
