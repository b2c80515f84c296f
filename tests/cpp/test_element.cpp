// Element base: defaults, apertures, copy/clone/assign with effect binding, vectorised fields.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Exception.hh"
#include "SpaceCharge.hh"
#include "element_fixtures.hh"

TEST(ElementBase, DefaultsAndWidth)
{
  // A default-built element takes one step and no tracking, space-charge or cfx steps, and it has
  // no aperture limit, so its width, height and aperture area are all infinite. The aperture x of
  // -0.001 matches an unset size of -1 held in mm and read back in metres.
  RecordingElement e(0.0);
  EXPECT_EQ(e.get_nsteps(), 1);
  EXPECT_EQ(e.get_tt_nsteps(), 0);
  EXPECT_EQ(e.get_sc_nsteps(), 0);
  EXPECT_EQ(e.get_cfx_nsteps(), 0);
  EXPECT_TRUE(std::isinf(e.get_width()));
  EXPECT_TRUE(std::isinf(e.get_height()));
  EXPECT_STREQ(e.get_aperture_shape(), "none");
  EXPECT_DOUBLE_EQ(e.get_aperture_x(), -0.001);
  EXPECT_TRUE(std::isinf(e.get_aperture_area()));
  EXPECT_FALSE(e.calls_python());
  e.set_width(0.02);
  // The width is given in metres and stored as a half width in mm, so 0.02 m gives 20 mm / 2 = 10.
  EXPECT_DOUBLE_EQ(e.half_width, 10.0);
  EXPECT_DOUBLE_EQ(e.get_width(), 0.02);
  // An infinite height is accepted and stays infinite, which restores the unlimited default.
  e.set_height(std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isinf(e.get_height()));
}

// --- apertures -----------------------------------------------------------------------------
struct ApertureCase {
  // The sizes are set in metres, while the tested points below are in mm.
  double a, b;          // [m]
  const char *shape;
  double x, y;          // [mm]
  bool inside;
};
class ApertureTest : public ::testing::TestWithParam<ApertureCase> {};
TEST_P(ApertureTest, PointTest)
{
  const auto c = GetParam();
  Aperture ap;
  // A null shape leaves the aperture as constructed, which tests the pass-everything default.
  if (c.shape)
    ap.set_aperture(c.a, c.b, c.shape);
  EXPECT_EQ(ap.is_point_inside_aperture(c.x, c.y), c.inside) << c.x << ", " << c.y;
}
// Every comparison with NaN is false, so a NaN point fails the bounded shapes but still passes an
// unset aperture.
const double nan_ = std::numeric_limits<double>::quiet_NaN();
// The circular case at (7.07, 7.08) lies outside because 7.07² + 7.08² ≈ 100.11 is above the 10 mm
// radius squared, which is 100.
INSTANTIATE_TEST_SUITE_P(Shapes, ApertureTest, ::testing::Values(
  ApertureCase{0, 0, nullptr, 1e9, 1e9, true},                  // a new aperture lets everything pass
  ApertureCase{0, 0, nullptr, nan_, 0, true},
  ApertureCase{0.01, -1, "circular", 9.99, 0, true},
  ApertureCase{0.01, -1, "circular", 10, 0, false},             // on the circle: outside
  ApertureCase{0.01, -1, "circular", 7.07, 7.08, false},
  ApertureCase{0.01, -1, "circular", nan_, 0, false},
  ApertureCase{0.01, 0.02, "rectangular", 9.9, 19.9, true},
  ApertureCase{0.01, 0.02, "rectangular", 9.9, 20, false},      // on the edge: outside
  ApertureCase{0.01, 0.02, "rectangular", -9.9, -19.9, true},
  ApertureCase{0.01, 0.02, "rectangular", nan_, 0, false},
  ApertureCase{0.0, 0.0, "circular", 0, 0, false},               // zero half sizes exclude all
  ApertureCase{0.01, 0.02, "none", 1e9, 0, true}));

TEST(ApertureTest, TextsAreaAndRefusedName)
{
  Aperture ap;
  ap.set_aperture(0.01, 0.02, "rectangular");
  EXPECT_STREQ(ap.get_aperture_shape(), "rectangular");
  // The area covers the full extents, not the half sizes: 2·0.01 × 2·0.02 = 0.0008 m².
  EXPECT_NEAR(ap.get_aperture_area(), 0.0008, 1e-18);
  // A shape name in the wrong case is refused with an error line, but the sizes passed in the same
  // call are still written.
  const std::string line = error_line_of([&] { ap.set_aperture(0.01, -1, "Circular"); });
  EXPECT_EQ(line, "error: unknown aperture shape 'Circular'. Valid options are: 'none', 'rectangular', and 'circular'.\n");
  EXPECT_STREQ(ap.get_aperture_shape(), "rectangular");  // kept
  // The negative b = -1 ends up equal to a, so both read back as 10 mm.
  EXPECT_DOUBLE_EQ(ap.a, 10.0);                           // but the sizes were stored
  EXPECT_DOUBLE_EQ(ap.b, 10.0);
  Aperture unset;
  unset.set_aperture_shape("circular");
  EXPECT_TRUE(unset.is_point_inside_aperture(1e6, 0));
  // Setting only the shape enables the circle with a radius of -1 mm, so the radius test still
  // passes far points, while the area uses (-1e-3 m)² times π.
  EXPECT_DOUBLE_EQ(unset.get_aperture_area(), M_PI * 1e-6);  // the unset -1 enters as stored
}

// --- copies, clones, assignment --------------------------------------------------------------
TEST(ElementCopies, CopyCloneAndAssignBindEffects)
{
  // The source is held by shared_ptr so that its added effects can bind to it as owner through
  // weak_from_this.
  auto src = std::make_shared<RecordingElement>(2.0);
  src->set_name("Q1");
  src->set_nsteps(7);
  src->set_aperture(0.01);
  ConstantForceEffect effect;
  src->add_collective_effect(std::make_shared<ConstantForceEffect>(effect));
  // add_collective_effect receives a shared copy, so the local object never gets an owner.
  EXPECT_TRUE(effect.owner.expired());  // the caller's object is not attached
  ASSERT_EQ(src->get_collective_effects().size(), 1u);
  EXPECT_EQ(src->get_collective_effects()[0]->owner.lock(), src);

  // copy constructor: own clones, still bound to the source
  RecordingElement copy(*src);
  EXPECT_EQ(copy.get_name(), "Q1");
  EXPECT_EQ(copy.get_nsteps(), 7);
  EXPECT_DOUBLE_EQ(copy.get_aperture_x(), 0.01);
  ASSERT_EQ(copy.collective_effects.size(), 1u);
  // The copy holds its own effect clones, but their owner is still src, because a copy built on
  // the stack has no shared_ptr of its own to bind.
  EXPECT_NE(copy.collective_effects[0], src->collective_effects[0]);
  EXPECT_EQ(copy.collective_effects[0]->owner.lock(), src);
  EXPECT_TRUE(copy.weak_from_this().expired());

  // clone: bound to the clone
  auto cl = src->clone();
  EXPECT_EQ(cl->get_collective_effects()[0]->owner.lock(), cl);
  EXPECT_EQ(cl->get_name(), "Q1");

  // assignment copies the same settings, the source's own engine (or its absence) included;
  // the new clones bind to the target
  auto target = std::make_shared<RecordingElement>(1.0);
  // NoEngine is a stub whose compute_force does nothing; only its identity is compared below.
  struct NoEngine : SpaceCharge {
    void compute_force(MatrixNd &, const Bunch6d &, const ParticleSelector &) override {}
    void compute_force(MatrixNd &, const Bunch6dT &, const ParticleSelector &) override {}
  };
  auto engine = std::make_shared<NoEngine>();
  target->set_sc_engine(engine);
  *target = *src;
  EXPECT_EQ(target->get_sc_engine(), nullptr);
  src->set_sc_engine(engine);
  *target = *src;
  EXPECT_EQ(target->get_sc_engine(), engine);
  EXPECT_EQ(src->clone()->get_sc_engine(), engine);  // shared, as set_sc_engine shares it
  EXPECT_EQ(RecordingElement(*src).get_sc_engine(), engine);
  EXPECT_EQ(target->get_name(), "Q1");
  ASSERT_EQ(target->collective_effects.size(), 1u);
  EXPECT_EQ(target->collective_effects[0]->owner.lock(), target);

  // self-assignment changes nothing
  auto before = target->collective_effects[0];
  *target = *target;
  // The pointer is unchanged, so self-assignment does not re-clone the effects.
  EXPECT_EQ(target->collective_effects[0], before);

  // the copy's effects expire with the source
  src.reset();
  cl.reset();
  // The copy's effects refer to the released source, so their owner has expired.
  EXPECT_TRUE(copy.collective_effects[0]->owner.expired());
}

TEST(ElementCopies, UnsharedElementLeavesEffectsUnbound)
{
  // This element lives on the stack, so weak_from_this is empty and added effects stay unbound.
  RecordingElement e;
  ConstantForceEffect effect;
  // needs_owner makes compute_force demand a live owner, which turns the unbound case into a
  // logic_error.
  effect.needs_owner = true;
  e.add_collective_effect(std::make_shared<ConstantForceEffect>(effect));
  EXPECT_TRUE(e.collective_effects[0]->owner.expired());
  Bunch6d b = electron_bunch(2);
  EXPECT_THROW(
    {
      try {
        e.collective_effects[0]->compute_force(b, 0.0, 1.0);
      } catch (const std::logic_error &err) {
        EXPECT_STREQ(err.what(), "the element associated with this collective effect no longer exists");
        // The error is rethrown after its message is checked, so that EXPECT_THROW still sees it.
        throw;
      }
    },
    std::logic_error);
}

// --- vectorised field queries -------------------------------------------------------------------
struct FieldShapeCase {
  int nx, ny, nz, nt;
  // rows is the expected output length: the longest input, with length-1 inputs broadcast.
  int rows;  // -1: refused
};
class VectorisedField : public ::testing::TestWithParam<FieldShapeCase> {};
TEST_P(VectorisedField, ShapesAndLengthError)
{
  const auto c = GetParam();
  RecordingElement e;
  VectorNd x = VectorNd::Constant(c.nx, 1.0), y = VectorNd::Constant(c.ny, 2.0), z = VectorNd::Constant(c.nz, 3.0),
           t = VectorNd::Constant(c.nt, 4.0);
  // The cases {3,2,1,1} and {0,1,1,1} are refused because a length other than 1 differs from the
  // longest length.
  if (c.rows < 0) {
    std::string line;
    EXPECT_THROW(line = error_line_of([&] {
                   try {
                     e.get_field(x, y, z, t);
                   } catch (Quolvar::EXCEPTION ex) {
                     EXPECT_EQ(ex, 1);
                     line = Quolvar::clog_filter().get_last_line();
                     throw;
                   }
                 }),
                 Quolvar::EXCEPTION);
    EXPECT_EQ(Quolvar::clog_filter().get_last_line(),
              "error: in Element::get_field(), the vectors 'x', 'y', 'z', and 't' must have the same number of elements "
              "or just 1 element.\n");
    return;
  }
  const auto EB = e.get_field(x, y, z, t);
  EXPECT_EQ(EB.first.rows(), c.rows);
  EXPECT_EQ(EB.first.cols(), 3);
  EXPECT_EQ(EB.second.rows(), c.rows);
  EXPECT_EQ(EB.first.cwiseAbs().sum() + EB.second.cwiseAbs().sum(), 0.0);  // a plain element has no field
}
INSTANTIATE_TEST_SUITE_P(Cases, VectorisedField, ::testing::Values(
  FieldShapeCase{3, 1, 1, 1, 3}, FieldShapeCase{1, 1, 1, 1, 1}, FieldShapeCase{5, 5, 1, 5, 5},
  FieldShapeCase{0, 0, 0, 0, 0}, FieldShapeCase{3, 2, 1, 1, -1}, FieldShapeCase{0, 1, 1, 1, -1}));

// A field that depends on the point: the vectorised query runs the virtual single-point form.
TEST(VectorisedField, EvaluatesOverridesPerRow)
{
  struct Ramp : RecordingElement {
    std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override
    {
      return {StaticVector<3>(x, y, z), StaticVector<3>(t, 0.0, 0.0)};
    }
    using Element::get_field;
  } e;
  VectorNd x(1000);
  for (int i = 0; i < 1000; ++i)
    x[i] = i;
  // x and z have 1000 entries, while y and t have one each and are repeated on every row.
  const auto EB = e.get_field(x, VectorNd::Constant(1, 2.0), VectorNd::Constant(1000, 3.0), VectorNd::Constant(1, 4.0));
  // Stepping by 97 samples rows 0, 97, …, 970.
  for (int i = 0; i < 1000; i += 97) {
    EXPECT_EQ(EB.first(i, 0), i);
    EXPECT_EQ(EB.first(i, 1), 2.0);
    EXPECT_EQ(EB.second(i, 0), 4.0);
  }
}

// --- containers ---------------------------------------------------------------------------------
#include "Lattice.hh"
#include "UserElement.hh"

TEST(ParentLinks, ClearedWhenTheLatticeGoesAndScriptCodeIsReported)
{
  auto e = std::make_shared<RecordingElement>(1.0);
  auto f = std::make_shared<UserField>(1.0);  // meant for script code
  {
    Lattice lat;
    // append_ref stores the shared element itself and sets its raw parent_lattice pointer.
    lat.append_ref(e);
    EXPECT_EQ(e->parent_lattice, &lat);
    EXPECT_FALSE(lat.calls_python());
    lat.append_ref(f);
    EXPECT_TRUE(lat.calls_python());
    auto inner = std::make_shared<Lattice>();
    inner->append_ref(f);
    Lattice outer;
    // outer reports script code only through inner, which holds f.
    outer.append_ref(inner);  // nested lattices report too
    EXPECT_TRUE(outer.calls_python());
  }
  // Once both lattices holding f and the lattice holding e have gone out of scope, each element's
  // parent link reads null again.
  EXPECT_EQ(e->parent_lattice, nullptr);
  EXPECT_EQ(f->parent_lattice, nullptr);
}
