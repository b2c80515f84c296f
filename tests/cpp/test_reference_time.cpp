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
  B->set_t0(10.0);
  C->set_t0(20.0);
  A->synchronize_with(B);
  EXPECT_TRUE(A->t0_is_synchronized());
  EXPECT_FALSE(A->needs_autophase());
  EXPECT_EQ(A->get_t0(), 10.0);
  B->synchronize_with(C);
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

  A->set_t0(3.0);  // set again, with its own value; the master reference survives
  EXPECT_TRUE(A->t0_is_set());
  EXPECT_EQ(A->get_t0(), 3.0);
  EXPECT_EQ(A->get_t0_master(), B);

  // copies share the master
  TimeDependent_Field copy(*B);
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
  std::string line = error_line_of([&] {
    const TransportTable t = u->track_beam(beam, false);
    EXPECT_TRUE(t.get_transport_table().empty());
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
  struct Counter : ConstVisitor {
    int elements = 0;
    void visit(const Element *) override { ++elements; }
    using ConstVisitor::visit;
  };
  struct TDFOnly : Visitor {
    int fields = 0, elements = 0;
    void visit(Element *) override { ++elements; }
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
