// Reference times of time-dependent fields, user elements and fields, visitors.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "TimeDependent_Field.hh"
#include "UserElement.hh"
#include "element_fixtures.hh"

TEST(ReferenceTime, StatesAndAutophase)
{
  auto f = std::make_shared<TimeDependent_Field>(1.0);
  EXPECT_TRUE(f->t0_is_unset());
  EXPECT_TRUE(f->needs_autophase());
  EXPECT_EQ(f->get_t0(), 0.0);
  Particle p(0, 0, 0, 0, 123.0, 100.0);
  f->autophase(p);
  EXPECT_TRUE(f->t0_is_set());
  EXPECT_EQ(f->get_t0(), 123.0);
  p.t = 5.0;
  f->autophase(p);  // only from unset
  EXPECT_EQ(f->get_t0(), 123.0);
  f->unset_t0();
  EXPECT_TRUE(f->t0_is_unset());
  EXPECT_EQ(f->get_t0(), 0.0);
}

// A field that is still unset takes its t0 from the time of its first get_field query, here 42. A
// later query at 7 leaves it at 42.
TEST(ReferenceTime, FirstFieldQuerySetsItOnceUnderManyThreads)
{
  auto f = std::make_shared<TimeDependent_Field>(1.0);
  const auto EB = f->get_field(0, 0, 0, 42.0);
  EXPECT_EQ(EB.first[0], 0.0);
  EXPECT_EQ(f->get_t0(), 42.0);
  f->get_field(0, 0, 0, 7.0);
  EXPECT_EQ(f->get_t0(), 42.0);

  auto g = std::make_shared<TimeDependent_Field>(1.0);
  std::vector<std::thread> threads;
  // Each thread's first query is at a time 1000 k with i = 0. The query that comes first of all is
  // therefore always one of those, so t0 must be a multiple of 1000, for example 3000 from k = 3.
  // If t0 were set by more than one query, or from a later one, the remainder could be the i of
  // that query.
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&g, k] {
      for (int i = 0; i < 100; ++i)
        g->get_field(0, 0, 0, 1000.0 * k + i);
    });
  for (auto &t : threads)
    t.join();
  const double t0 = g->get_t0();
  EXPECT_EQ(std::fmod(t0, 1000.0), 0.0);  // the first query of exactly one thread
}

TEST(ReferenceTime, SynchronisationChainsAndRefusals)
{
  auto A = std::make_shared<TimeDependent_Field>(), B = std::make_shared<TimeDependent_Field>(),
       C = std::make_shared<TimeDependent_Field>();
  // B and C are set directly, while A starts unset. After synchronize_with, A reads its master's
  // value and no longer asks for autophase.
  B->set_t0(10.0);
  C->set_t0(20.0);
  A->synchronize_with(B);
  EXPECT_TRUE(A->t0_is_synchronized());
  EXPECT_FALSE(A->needs_autophase());
  EXPECT_EQ(A->get_t0(), 10.0);
  B->synchronize_with(C);
  // A still has B as its master, but B now follows C, so A reads C's 20 through the chain.
  EXPECT_EQ(A->get_t0(), 20.0);  // follows the chain
  A->synchronize_with(A);        // the field itself: nothing
  EXPECT_EQ(A->get_t0_master(), B);

  // a cycle and a missing master are refused, state unchanged
  std::string line = error_line_of([&] { C->synchronize_with(A); });
  EXPECT_EQ(line, "error: synchronize_with() would make a cycle of synchronized fields\n");
  EXPECT_TRUE(C->t0_is_set());
  line = error_line_of([&] { C->synchronize_with(nullptr); });
  EXPECT_EQ(line, "error: synchronize_with() requires a time-dependent field, not None\n");
  EXPECT_TRUE(C->t0_is_set());

  // Setting t0 again switches A to the set state with its own value, yet get_t0_master still
  // returns B.
  A->set_t0(3.0);  // set again, with its own value; the master reference survives
  EXPECT_TRUE(A->t0_is_set());
  EXPECT_EQ(A->get_t0(), 3.0);
  EXPECT_EQ(A->get_t0_master(), B);

  // copies share the master
  TimeDependent_Field copy(*B);
  // The copy constructor keeps B's synchronization to C, so the copy reads 20 as well.
  EXPECT_TRUE(copy.t0_is_synchronized());
  EXPECT_EQ(copy.get_t0(), 20.0);
}

// --- user elements and fields ------------------------------------------------------------------
TEST(UserElementTest, DefaultsReportAndMoveS)
{
  auto u = std::make_shared<UserElement>(2.0);
  u->set_tt_nsteps(3);
  u->set_sc_nsteps(3);
  Beam beam(3, electron_bunch(2), 0.0);
  // The base UserElement has no track, so track_beam prints the override message and returns a
  // table with zero rows. Forward tracking still moves each bunch's S to the length 2.0, and the
  // backward call (true) brings it back to 0.
  std::string line = error_line_of([&] {
    const TransportTable t = u->track_beam(beam, false);
    EXPECT_EQ(t.get_transport_table()[0].rows(), 0);
  });
  EXPECT_EQ(line, "error: track(Bunch6d) must be overridden in UserElement subclass\n");
  for (const auto &b : beam)
    EXPECT_EQ(b.S, 2.0);
  line = error_line_of([&] { u->track_beam(beam, true); });
  EXPECT_EQ(line, "error: btrack(Bunch6d) must be overridden in UserElement subclass\n");
  for (const auto &b : beam)
    EXPECT_EQ(b.S, 0.0);
}

TEST(UserElementTest, OverridesAndCloneFallsBackToTheBase)
{
  // Shift overrides track only. clone therefore falls back to the base and returns a plain
  // UserElement, which still carries the length and name.
  struct Shift : UserElement {
    Shift() : UserElement(1.0) {}
    void track(Bunch6d &b) override
    {
      for (auto &p : b.get_particles())
        p.x += 1.0;
    }
  };
  auto s = std::make_shared<Shift>();
  s->set_name("shift");
  Beam beam(electron_bunch(2));
  s->track_beam(beam);
  EXPECT_EQ(beam[0].get_particles()[0].x, 1.0);
  auto c = s->clone();
  EXPECT_EQ(c->get_length(), 1.0);
  EXPECT_EQ(c->get_name(), "shift");
  EXPECT_EQ(dynamic_cast<Shift *>(c.get()), nullptr);  // a plain UserElement
  EXPECT_NE(dynamic_cast<UserElement *>(c.get()), nullptr);
}

// --- visitors ---------------------------------------------------------------------------------
TEST(VisitorTest, SpecificKindsForwardToTheElementVisit)
{
  // Counter overrides only the Element overload, and all three kinds still reach it, which gives
  // 3. The using declaration keeps the other visit overloads from being hidden.
  struct Counter : ConstVisitor {
    int elements = 0;
    void visit(const Element *) override { ++elements; }
    using ConstVisitor::visit;
  };
  struct TDFOnly : Visitor {
    int fields = 0, elements = 0;
    void visit(Element *) override { ++elements; }
    // A TimeDependent_Field lands in its own overload, while a UserField has no overload here and
    // falls back to the Element one. The result is one of each.
    void visit(TimeDependent_Field *) override { ++fields; }
    using Visitor::visit;
  };
  TimeDependent_Field tdf;
  UserField uf(1.0);
  UserElement ue(1.0);
  Counter c;
  tdf.accept_(c);
  uf.accept_(c);
  ue.accept_(c);
  EXPECT_EQ(c.elements, 3);
  TDFOnly v;
  tdf.accept_(v);
  uf.accept_(v);
  EXPECT_EQ(v.fields, 1);
  EXPECT_EQ(v.elements, 1);
  Visitor plain;  // does nothing
  tdf.accept_(plain);
  EXPECT_FALSE(plain.should_stop());
}

// --- user effects -------------------------------------------------------------------------------
#include "UserEffect.hh"
#include "UserVisitor.hh"

namespace {
  // Returns the work bunch's x as Fx, in a shape chosen by the test.
  struct EchoEffect : UserEffect {
    // rows_delta and cols set the shape of the returned matrix. seen records how many particles
    // reached compute_force.
    int rows_delta = 0, cols = 3;
    mutable size_t seen = 0;
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<EchoEffect>(*this); }
    std::pair<MatrixNd, Bunch6d> compute_force(const Bunch6d &b, double, double) override
    {
      seen = b.size();
      // The matrix has b.size() + rows_delta rows, and only column 0 is filled, and only when cols
      // is above 0.
      MatrixNd F = MatrixNd::Zero(Eigen::Index(b.size()) + rows_delta, cols);
      for (size_t j = 0; j < b.size() && cols > 0; ++j)
        F(Eigen::Index(j), 0) = b.get_particles()[j].x;
      Bunch6d created(1);
      return {F, created};
    }
    using UserEffect::compute_force;
  };
}

struct EchoCase {
  int rows_delta, cols;
  bool accepted;
};
class UserEffectShapes : public ::testing::TestWithParam<EchoCase> {};
TEST_P(UserEffectShapes, SelectedParticlesOnlyAndShapeCheck)
{
  const auto c = GetParam();
  EchoEffect e;
  e.rows_delta = c.rows_delta;
  e.cols = c.cols;
  Bunch6d b = electron_bunch(4);
  for (size_t i = 0; i < 4; ++i)
    b.get_particles()[i].x = 10.0 + i;
  // Particles 1 and 3 are lost, so only x = 10 and 12 reach the hook and seen is 2. F keeps a row
  // for each of the four particles. An accepted shape puts the values back into rows 0 and 2; a
  // refused shape leaves zeros there and prints the error line.
  b.get_particles()[1].lost_at(0.0);
  b.get_particles()[3].lost_at(0.0);
  MatrixNd F;
  const std::string line = error_line_of([&] {
    const Bunch6d created = static_cast<CollectiveEffect &>(e).compute_force(F, b, 0.0, 1.0, ParticleSelector());
    EXPECT_EQ(created.size(), 1u);  // created particles are passed on in every case
  });
  EXPECT_EQ(e.seen, 2u);
  ASSERT_EQ(F.rows(), 4);
  EXPECT_EQ(F(0, 0), c.accepted ? 10.0 : 0.0);
  EXPECT_EQ(F(1, 0), 0.0);
  EXPECT_EQ(F(2, 0), c.accepted ? 12.0 : 0.0);
  if (!c.accepted)
    EXPECT_EQ(line, "error: in UserEffect() the returned force must be a 3-column matrix with as many rows as "
                    "particles in the bunch\n");
}
INSTANTIATE_TEST_SUITE_P(Cases, UserEffectShapes, ::testing::Values(
  EchoCase{0, 3, true}, EchoCase{1, 3, false}, EchoCase{0, 2, false}, EchoCase{-2, 0, false}));

TEST(UserEffectTest, DefaultHookReportsAndGivesZeros)
{
  // Bare overrides only clone. The default compute_force hook prints its override message and
  // leaves F all zeros, and calls_python reports true.
  struct Bare : UserEffect {
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<Bare>(*this); }
  } e;
  Bunch6d b = electron_bunch(2);
  MatrixNd F;
  const std::string err =
      captured_errors([&] { static_cast<CollectiveEffect &>(e).compute_force(F, b, 0.0, 1.0, ParticleSelector()); });
  EXPECT_NE(err.find("compute_force(Bunch6d, S_mm, dS_mm ) must be overridden in UserEffect subclass\n"), std::string::npos);
  EXPECT_EQ(F.cwiseAbs().sum(), 0.0);
  EXPECT_TRUE(e.calls_python());
}

TEST(UserVisitorTest, ElementsReachTheSharedForm)
{
  struct Collect : UserVisitor {
    std::vector<std::shared_ptr<Element>> seen;
    // An element owned by a shared_ptr arrives as that same pointer. The stack-held UserField
    // arrives as a null pointer.
    void visit(std::shared_ptr<Element> e) override { seen.push_back(e); }
    using UserVisitor::visit;
  } v;
  auto f = std::make_shared<UserField>(1.0);
  f->accept_(v);
  UserField unowned(1.0);
  unowned.accept_(v);
  ASSERT_EQ(v.seen.size(), 2u);
  EXPECT_EQ(v.seen[0], f);
  EXPECT_EQ(v.seen[1], nullptr);
  EXPECT_FALSE(v.should_stop());
}
