// Lattice-level diagnostics: corrector and monitor tables, misalignment, the response matrix and
// orbit correction, screen collection, surveys and the user visitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Bpm.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "LatticeVisitors.hh"
#include "Multipole.hh"
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "Screen.hh"
#include "UserVisitor.hh"
#include "test_support.hh"

namespace {
  // At this momentum a 1 T mm strength bends by 1 mrad. A kick seen 2.25 m downstream therefore
  // moves the beam by 2.25 per unit strength, which is the figure the kick-line tests expect.
  constexpr double Pc_ref = 299.792458;  // [MeV/c]: rigidity 1 T m, so 1 T mm kicks by 1 mrad

  // Builds a one-particle bunch from a 1×6 row in the order x, xp, y, yp, a zero fifth column, and
  // the momentum. The tests use it as the probe for tracking, response measurement and correction.
  Bunch6d proton_at(double x, double xp, double y, double yp, double Pc = Pc_ref)
  {
    MatrixNd X(1, 6);
    X << x, xp, y, yp, 0.0, Pc;
    return Bunch6d(Quolvar::protonmass, 1.0, 1.0, X);
  }

  // [Corrector, Drift(2 m), Bpm(0.5 m)]: the monitor's centre lies 2.25 m behind the kick.
  struct KickLine {
    // Each test builds its own KickLine, so corrector strengths and monitor settings never carry
    // over between cases.
    Lattice lattice;
    std::shared_ptr<Corrector> corrector = std::make_shared<Corrector>();
    std::shared_ptr<Bpm> bpm = std::make_shared<Bpm>(0.5);
    KickLine()
    {
      // The tests change the corrector and the monitor through these pointers and expect the
      // lattice to see the changes, so both are placed with append_ref.
      lattice.append_ref(corrector);
      lattice.append_ref(std::make_shared<Drift>(2.0));
      lattice.append_ref(bpm);
    }
  };

  // Compared verbatim with the captured error line, so any change to the library's message text
  // breaks these tests.
  const char *const strength_shape_text =
    "error: expected a 2-column matrix with as many rows as correctors in the lattice.\n";
  const char *const offset_shape_text =
    "error: expected a 7-column matrix with as many rows as elements in the lattice.\n";
}

// --- response matrix and correction on the kick line
TEST(OrbitPhysics, ResponseOfAKickThroughADrift)
{
  KickLine line;
  line.corrector->set_strength(0.3, -0.2);
  // The response matrix has 2 rows per monitor and 2 columns per corrector, giving 2×2 here. The
  // probe is on axis, so only the kicks shape the columns.
  const MatrixNd R = line.lattice.get_response_matrix(proton_at(0, 0, 0, 0));
  ASSERT_EQ(R.rows(), 2);
  ASSERT_EQ(R.cols(), 2);
  // dx = L h / (P/Q) with L = 2.25 m: +2.25 mm per T mm; the vertical kick has the opposite sign.
  EXPECT_NEAR(R(0, 0), 2.25, 1e-5);
  EXPECT_NEAR(R(1, 1), -2.25, 1e-5);
  // A drift does not couple the planes, so a horizontal kick gives no vertical reading and the
  // reverse.
  EXPECT_NEAR(R(0, 1), 0.0, 1e-5);
  EXPECT_NEAR(R(1, 0), 0.0, 1e-5);
  // Measuring the response changes the corrector strengths and must put them back exactly.
  EXPECT_NEAR(line.corrector->get_strength()[0], 0.3, 1e-14);  // restored
  EXPECT_NEAR(line.corrector->get_strength()[1], -0.2, 1e-14);
}

TEST(OrbitPhysics, CorrectionOfAKickedBeamCentresTheMonitor)
{
  // Covers both forms of the call: one where the caller passes the response matrix, and one where
  // orbit_correction measures it itself.
  for (bool measure_inside : {false, true}) {
    KickLine line;
    const Bunch6d kicked = proton_at(0.7, -0.4, -0.3, 0.25);
    Bunch6d out;
    if (measure_inside) {
      line.bpm->set_resolution(1e-9);  // [mm] given back after the noise-free measurement
      // A cut-off of 0.0 keeps every singular value. With x in mm and xp in mrad, the beam reaches
      // the monitor centre at x = 0.7 − 2.25·0.4 = −0.2 and y = −0.3 + 2.25·0.25 = 0.2625. The
      // corrector therefore needs about +0.089 and +0.117 T mm, given the signs of the two planes.
      out = line.lattice.orbit_correction(kicked, 0.0);
      EXPECT_EQ(line.bpm->get_resolution(), 1e-9);
    } else {
      const MatrixNd R = line.lattice.get_response_matrix(kicked);
      out = line.lattice.orbit_correction(R, kicked, 0.0);
    }
    // The readings come from the last tracking done inside orbit_correction, so they show the
    // corrected orbit.
    const MatrixNd readings = line.lattice.get_bpm_readings();
    EXPECT_NEAR(readings(0, 0), 0.0, 1e-6);
    EXPECT_NEAR(readings(0, 1), 0.0, 1e-6);
    // The single particle must survive the corrected line.
    EXPECT_EQ(out.size(), 1u);
  }
}

TEST(OrbitPhysics, FodoCorrectionReducesRandomQuadrupoleOrbit)
{
  // 10 FODO cells, a monitor and a corrector behind every quadrupole: 20 of each.
  const double Pc = 1000.0, k = 3.0, Lq = 0.2, Ld = 0.5;  // [MeV/c], [1/m^2], [m], [m]
  Lattice lat;
  for (int cell = 0; cell < 10; ++cell)
    for (double sign : {+1.0, -1.0}) {
      lat.append(std::make_shared<Quadrupole>(Lq, Pc, sign * k));
      lat.append(std::make_shared<Drift>(Ld));
      lat.append(std::make_shared<Bpm>());
      lat.append(std::make_shared<Corrector>());
      lat.append(std::make_shared<Drift>(Ld));
    }
  // The seed is fixed, so the quadrupole offsets, and with them the value of before, are the same
  // on every run.
  Quolvar::rng_set_seed(2024);
  // From the draw-order check further down, the six widths are dx, dy, dz, roll, pitch and yaw.
  // Only dx and dy are non-zero here, so the quadrupoles move sideways and do not tilt.
  lat.scatter_elements("quadrupole", 0.2, 0.2, 0.0, 0.0, 0.0, 0.0);  // [mm]
  const Bunch6d probe = proton_at(0, 0, 0, 0, Pc);
  auto rms = [&] {
    lat.track(probe);
    const MatrixNd X = lat.get_bpm_readings();
    // The RMS is taken over every entry of the reading table: 20 monitors × 2 planes = 40 values.
    return std::sqrt(X.squaredNorm() / double(X.size()));
  };
  const double before = rms();
  ASSERT_GT(before, 0.05);  // the offsets do steer the beam
  // This overload takes only the beam, so it measures the response itself before applying the
  // correction.
  lat.orbit_correction(probe);
  EXPECT_LT(rms(), before / 10.0);
}

TEST(OrbitTools, CutOffBetaAndShapeRefusals)
{
  KickLine line;
  const Bunch6d kicked = proton_at(0.5, 0.0, 0.0, 0.0);
  const MatrixNd R = line.lattice.get_response_matrix(kicked);
  // A cut-off of 1.0 drops every singular value, so no correction is applied and the corrector
  // keeps its zero strength.
  line.lattice.orbit_correction(R, kicked, 1.0);  // every singular value dropped
  EXPECT_EQ(line.corrector->get_strength()[0], 0.0);
  // This line has one monitor, so its response matrix has 2 rows. A 3-row matrix is refused.
  EXPECT_FALSE(error_line_of([&] { line.lattice.orbit_correction(MatrixNd(3, 2), kicked); }).empty());
  EXPECT_FALSE(error_line_of([&] { line.lattice.orbit_correction(R, MatrixNd(2, 2), kicked); }).empty());
  EXPECT_EQ(line.corrector->get_strength()[0], 0.0);  // refused before anything changed

  // without monitors: 0 rows, every corrector ends where it started
  Lattice no_bpm;
  // The strengths 1.5 and 2.5 are the values checked below. They let the test confirm that
  // measuring a response without monitors leaves them as they were.
  auto c = std::make_shared<Corrector>(0.0, 1.5, 2.5);
  no_bpm.append_ref(c);
  no_bpm.append_ref(std::make_shared<Drift>(1.0));
  const MatrixNd R0 = no_bpm.get_response_matrix(kicked);
  EXPECT_EQ(R0.rows(), 0);
  // With no monitors the matrix still has one column per corrector plane, here 2.
  EXPECT_EQ(R0.cols(), 2);
  EXPECT_NEAR(c->get_strength()[0], 1.5, 1e-14);
  EXPECT_NEAR(c->get_strength()[1], 2.5, 1e-14);
}

// --- corrector and monitor tables
TEST(OrbitTools, CorrectorTablesAndShapeTexts)
{
  Lattice lat;
  auto inner = std::make_shared<Lattice>();
  auto c0 = std::make_shared<Corrector>(0.0, 1.0, 2.0), c1 = std::make_shared<Corrector>(0.1);
  auto c2 = std::make_shared<Corrector>();
  lat.append_ref(c0);
  inner->append_ref(c1);
  lat.append_ref(inner);
  lat.append_ref(c2);
  lat.append_ref(c0);  // placed twice: two rows
  // The table has one row per placement, in walk order: c0, c1 inside the nested lattice, c2, then
  // c0 again.
  ASSERT_EQ(lat.get_correctors_strengths().rows(), 4);

  MatrixNd M(4, 2);
  M << 1, 2, 3, 4, 5, 6, 7, 8;
  // Rows are applied in placement order. c0 takes (1, 2) from row 0, then (7, 8) from row 3. c1
  // takes (3, 4) and c2 takes (5, 6).
  lat.set_correctors_strengths(M);
  EXPECT_NEAR(c1->get_strength()[0], 3.0, 1e-12);  // nested lattice at its place
  EXPECT_NEAR(c0->get_strength()[1], 8.0, 1e-12);  // the later row wins
  lat.vary_correctors_strengths(MatrixNd(MatrixNd::Constant(4, 2, 0.5)));
  // vary adds rather than sets, so c0 receives 0.5 once for each of its two rows: 7 + 1 = 8.
  EXPECT_NEAR(c0->get_strength()[0], 7.0 + 0.5 + 0.5, 1e-12);  // both rows add
  EXPECT_NEAR(c2->get_strength()[1], 6.5, 1e-12);

  c1->set_strengths({});  // a corrector without a coefficient reads as (0, 0)
  EXPECT_EQ(lat.get_correctors_strengths()(1, 0), 0.0);

  // Each bad shape is refused for both set and vary, and the table must be unchanged afterwards.
  for (const MatrixNd &bad : {MatrixNd(3, 2), MatrixNd(4, 3), MatrixNd(1, 1)}) {
    const MatrixNd before = lat.get_correctors_strengths();
    EXPECT_EQ(error_line_of([&] { lat.set_correctors_strengths(bad); }), strength_shape_text);
    EXPECT_EQ(error_line_of([&] { lat.vary_correctors_strengths(bad); }), strength_shape_text);
    EXPECT_EQ(lat.get_correctors_strengths(), before);
  }
  lat.reset_correctors();
  EXPECT_EQ(lat.get_correctors_strengths().norm(), 0.0);

  Lattice empty;
  // An empty lattice still reports a 2-column table, and a 0×2 matrix matches it without an error.
  EXPECT_EQ(empty.get_correctors_strengths().cols(), 2);
  EXPECT_EQ(error_line_of([&] { empty.set_correctors_strengths(MatrixNd(0, 2)); }), "");
}

TEST(OrbitTools, MonitorResolutionsAndReadings)
{
  Lattice lat;
  auto inner = std::make_shared<Lattice>();
  inner->append(std::make_shared<Bpm>(0.1));
  lat.append(std::make_shared<Bpm>());
  lat.append_ref(inner);
  lat.append(std::make_shared<Drift>(1.0));  // a drift, and no monitor
  // The monitor inside the nested lattice is counted with the top-level one.
  ASSERT_EQ(lat.get_nbpms(), 2u);
  EXPECT_EQ(lat.get_bpms().size(), 2u);
  EXPECT_EQ(lat.recursive_get_elements<Drift>().size(), 1u);  // a monitor is no drift

  VectorNd r(3);
  r << 0.1, 0.2, 0.3;
  lat.set_bpm_resolution(r);  // the extra entry is ignored
  // Resolutions go to monitors in walk order, so the nested monitor gets 0.2.
  EXPECT_EQ(lat.get_bpm_resolution()[1], 0.2);
  const VectorNd before = lat.get_bpm_resolution();
  // A vector shorter than the number of monitors is refused, and the resolutions keep their
  // values.
  EXPECT_FALSE(error_line_of([&] { lat.set_bpm_resolution(VectorNd(1)); }).empty());
  EXPECT_EQ(lat.get_bpm_resolution(), before);

  lat.track(proton_at(1.0, 0.0, 2.0, 0.0));
  // With a non-zero resolution every call draws new noise, so two reads of the same tracking
  // differ.
  EXPECT_NE(lat.get_bpm_readings(), lat.get_bpm_readings());  // fresh noise
  // The scalar overload sets every monitor to the same resolution. At 0.0 repeated reads are
  // identical.
  lat.set_bpm_resolution(0.0);
  const MatrixNd X = lat.get_bpm_readings();
  EXPECT_EQ(X, lat.get_bpm_readings());
  // The vertical slope is zero, so y stays 2.0 up to the second monitor (row 1, column 1).
  EXPECT_DOUBLE_EQ(X(1, 1), 2.0);
}

// --- misalignment
TEST(Misalignment, TypeWordsSeedsAndOffsetTables)
{
  // make returns a fresh lattice on each call, so two builds can be compared draw for draw. In the
  // offset table a nested lattice has its own row, placed before its contents.
  auto make = [] {
    auto lat = std::make_shared<Lattice>();
    auto inner = std::make_shared<Lattice>();
    inner->append(std::make_shared<Quadrupole>(0.3, 1.0));
    inner->append(std::make_shared<Corrector>());
    lat->append(std::make_shared<Quadrupole>(0.2, 1.0));
    lat->append_ref(inner);
    lat->append(std::make_shared<Bpm>(0.1));
    lat->append(std::make_shared<Drift>(1.0));
    return lat;  // entries: Q, inner, Q, C, Bpm, D
  };
  auto lat = make();
  const MatrixNd identity = lat->get_elements_offsets();
  ASSERT_EQ(identity.rows(), 6);
  ASSERT_EQ(identity.cols(), 7);

  struct WordCase {
    const char *word;
    std::vector<int> moved;  // rows of the offset table that change
  };
  // The word "multipole" also selects the corrector (row 3). "quadrupole" moves both quadrupoles
  // but not the nested lattice's row.
  for (const WordCase &c : {WordCase{"quadrupole", {0, 2}}, WordCase{"lattice", {1}}, WordCase{"multipole", {3}},
                            WordCase{"corrector", {3}}, WordCase{"bpm", {4}}, WordCase{"drift", {5}}}) {
    // Offsets are reset before each case, so only the rows of the chosen type can differ from the
    // identity.
    lat->align_elements();
    EXPECT_EQ(error_line_of([&] { lat->scatter_elements(c.word, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1); }), "") << c.word;
    const MatrixNd M = lat->get_elements_offsets();
    for (int row = 0; row < 6; ++row) {
      const bool moved = std::find(c.moved.begin(), c.moved.end(), row) != c.moved.end();
      EXPECT_EQ(M.row(row) != identity.row(row), moved) << c.word << " row " << row;
    }
  }
  // Type words must match exactly: abbreviations, unknown types and capitalised words are all
  // refused with the same message.
  for (const char *word : {"quad", "sextupole", "Quadrupole"})
    EXPECT_EQ(error_line_of([&] { lat->scatter_elements(word, 1, 1, 1, 1, 1, 1); }),
              std::string("error: couldn't find elements of type '") + word + "' in the lattice\n");
  EXPECT_EQ(error_line_of([&] { lat->align_elements("drift"); }),
            "error: couldn't find elements of type 'drift' in the lattice\n");

  // align by type word resets only that class
  lat->scatter_elements(0.1, 0.1, 0.1, 0.1, 0.1, 0.1);
  // Aligning by type resets only the quadrupole rows. The monitor keeps the offset scattered just
  // before.
  lat->align_elements("quadrupole");
  const MatrixNd partly = lat->get_elements_offsets();
  EXPECT_EQ(partly.row(0), identity.row(0));
  EXPECT_NE(partly.row(4), identity.row(4));

  // the same seed gives the same offsets; zero widths draw nothing and give the identity
  auto again = make();
  Quolvar::rng_set_seed(77);
  lat->scatter_elements(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, "center");
  Quolvar::rng_set_seed(77);
  again->scatter_elements(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, "center");
  EXPECT_EQ(lat->get_elements_offsets(), again->get_elements_offsets());
  // Records the generator state after one seeded scatter, for the zero-width check that follows.
  const uint64_t next = Quolvar::rng_get_value();
  Quolvar::rng_set_seed(77);
  again->scatter_elements(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, "center");
  // Zero widths reset every entry to the identity and draw nothing, so the generator state still
  // equals next.
  again->scatter_elements(0, 0, 0, 0, 0, 0);
  EXPECT_EQ(again->get_elements_offsets(), identity);
  EXPECT_EQ(Quolvar::rng_get_value(), next);

  // a single entry's draws come in the order yaw, pitch, roll, dz, dy, dx
  Lattice one;
  one.append(std::make_shared<Drift>(0.0));
  Quolvar::rng_set_seed(5);
  // Each width is divided by 1000 before drawing: an argument of 1 becomes a Gaussian of width
  // 0.001. The draws run from the last argument (yaw) back to the first (dx).
  const double yaw = Quolvar::rng_gaussian(0.006), pitch = Quolvar::rng_gaussian(0.005);
  const double roll = Quolvar::rng_gaussian(0.004), dz = Quolvar::rng_gaussian(0.003);
  const double dy = Quolvar::rng_gaussian(0.002), dx = Quolvar::rng_gaussian(0.001);
  Offset expected;
  expected.set_offsets(0.0, dx, dy, dz, roll, pitch, yaw, "entrance");
  Quolvar::rng_set_seed(5);
  one.scatter_elements(1, 2, 3, 4, 5, 6);
  // The comparison covers the origin and two rotation components of the single drift.
  const Offset &got = one.get_entries()[0].offset;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(got.origin[i], expected.origin[i]);
  EXPECT_EQ(got.rotation.w, expected.rotation.w);
  EXPECT_EQ(got.rotation.z, expected.rotation.z);

  // the offset table round-trips exactly; wrong shapes are refused
  const MatrixNd table = lat->get_elements_offsets();
  lat->set_elements_offsets(table);
  EXPECT_EQ(lat->get_elements_offsets(), table);
  // The first shape has too few columns and the second has too many rows. Both are refused without
  // touching the table.
  for (const MatrixNd &bad : {MatrixNd(6, 6), MatrixNd(7, 7)}) {
    EXPECT_EQ(error_line_of([&] { lat->set_elements_offsets(bad); }), offset_shape_text);
    EXPECT_EQ(lat->get_elements_offsets(), table);
  }
}

// --- screens, surveys, user visitor
TEST(ScreenCollection, OrderedByPositionNestedIncluded)
{
  Lattice lat;
  auto inner = std::make_shared<Lattice>();
  auto s_far = std::make_shared<Screen>(), s_mid = std::make_shared<Screen>(), s_near = std::make_shared<Screen>();
  auto s_unused = std::make_shared<Screen>();
  lat.append_ref(std::make_shared<Drift>(1.0));
  lat.append_ref(s_near);
  inner->append_ref(std::make_shared<Drift>(1.0));
  inner->append_ref(s_mid);
  lat.append_ref(inner);
  lat.append_ref(std::make_shared<Drift>(1.0));
  lat.append_ref(s_far);
  // Three screens, including the one inside the nested lattice. s_unused is not placed yet.
  EXPECT_EQ(lat.get_screens().size(), 3u);

  // Before tracking: empty records, placed by their screens' positions 1, 2, 3 m.
  const auto empty_beams = lat.get_beam_at_screens();
  ASSERT_EQ(empty_beams.size(), 3u);
  EXPECT_TRUE(empty_beams[0].empty());

  // A two-bunch train is tracked so the screens record in beam mode.
  Beam train(proton_at(0, 0, 0, 0));
  train.append(proton_at(1, 0, 0, 0));
  lat.track(train);
  const auto bunches = lat.get_bunch_at_screens();
  ASSERT_EQ(bunches.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(bunches[i].S, 1.0 + double(i), 1e-12);
  const auto beams = lat.get_beam_at_screens();
  EXPECT_EQ(beams[2].size(), 2u);  // whole trains in beam mode

  // A screen that never recorded stands at its own position: after s_mid (2 m), before s_far (3 m).
  inner->append_ref(std::make_shared<Drift>(0.5));
  inner->append_ref(s_unused);
  const auto mixed = lat.get_beam_at_screens();
  ASSERT_EQ(mixed.size(), 4u);
  EXPECT_TRUE(mixed[2].empty());
  // Sorted by position, s_far at 3 m comes fourth.
  EXPECT_NEAR(mixed[3][0].S, 3.0, 1e-12);

  Lattice none;
  EXPECT_TRUE(none.get_bunch_at_screens().empty());
}

TEST(Survey, EntrancePositionsThroughNestedLattices)
{
  Lattice lat;
  auto inner = std::make_shared<Lattice>();
  auto d1 = std::make_shared<Drift>(1.0), d2 = std::make_shared<Drift>(2.0), d3 = std::make_shared<Drift>(4.0);
  auto q = std::make_shared<Quadrupole>(0.5, 1.0);
  lat.append_ref(d1);
  inner->append_ref(d2);
  inner->append_ref(q);
  lat.append_ref(inner);
  lat.append_ref(d3);
  struct Case {
    const Element *target;
    double S;
  };
  // Entrance positions add up the lengths in front of each element: d2 starts at 1, q at 1 + 2 =
  // 3, and d3 at 1 + 2 + 0.5 = 3.5. The nested lattice starts where its first drift does.
  for (const Case &c : {Case{d1.get(), 0.0}, Case{d2.get(), 1.0}, Case{q.get(), 3.0}, Case{inner.get(), 1.0},
                        Case{d3.get(), 3.5}}) {
    Surveyor surveyor(c.target);
    // The surveyor walks the whole lattice, adding lengths until it meets the target.
    lat.accept_(surveyor);
    EXPECT_TRUE(surveyor.found);
    EXPECT_DOUBLE_EQ(surveyor.S, c.S);
    EXPECT_DOUBLE_EQ(c.target->get_S("entrance"), c.S);
  }
  // The centre lies half the 0.5 m length past the entrance: 3 + 0.25.
  EXPECT_DOUBLE_EQ(q->get_S("center"), 3.25);
}

TEST(UserVisitorWalk, DefaultTextSharedPointersAndStop)
{
  auto lat = std::make_shared<Lattice>();
  auto inner = std::make_shared<Lattice>();
  auto a = std::make_shared<Drift>(1.0);
  auto b = std::make_shared<Bpm>();
  auto c = std::make_shared<Screen>();
  inner->append_ref(b);
  lat->append_ref(a);
  lat->append_ref(inner);
  lat->append_ref(c);

  UserVisitor plain;
  // A visitor that does not override visit reports an error for each element reached, and the test
  // captures the first line.
  EXPECT_EQ(error_line_of([&] { lat->accept_(plain); }),
            "error: UserVisitor::visit(Element ) must be overridden in UserVisitor subclass\n");

  struct Recorder : UserVisitor {
    std::vector<std::shared_ptr<Element>> seen;
    using UserVisitor::visit;
    void visit(std::shared_ptr<Element> e) override { seen.push_back(std::move(e)); }
  } all, until_b;
  lat->accept_(all);
  // the lattice itself, then each element; a nested lattice before its contents
  const std::vector<std::shared_ptr<Element>> order{lat, a, inner, b, c};
  EXPECT_EQ(all.seen, order);
  // Stopping at b still records b, then ends the walk, so c is never visited.
  until_b.stop_at(b.get());
  lat->accept_(until_b);
  EXPECT_EQ(until_b.seen, std::vector<std::shared_ptr<Element>>(order.begin(), order.begin() + 4));
}
