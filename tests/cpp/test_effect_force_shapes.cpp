// A collective effect that returns force tables of the wrong shape (rows other than the
// bunch's particles, columns other than three) interrupts time-domain tracking in a volume
// with the library's exception, whether it is an element's first effect or a later one: its
// forces are neither dropped nor misplaced in silence.
#include <memory>

#include "test_support.hh"

#include "CollectiveEffect.hh"
#include "Lattice.hh"
#include "Quolvar.hh"
#include "Volume.hh"

namespace {
  // Returns rows x cols zeros (rows < 0: one per particle).
  class ShapedForce : public CollectiveEffect {
  public:
    ShapedForce(long rows, long cols) : rows(rows), cols(cols) {}
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<ShapedForce>(*this); }
    Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double, double, const ParticleSelector &) override
    {
      force = MatrixNd::Zero(rows < 0 ? Eigen::Index(bunch.size()) : rows, cols);
      return Bunch6d();
    }
    Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double, const ParticleSelector &) override
    {
      force = MatrixNd::Zero(rows < 0 ? Eigen::Index(bunch.size()) : rows, cols);
      return Bunch6dT();
    }
    using CollectiveEffect::compute_force;

  private:
    long rows, cols;
  };

  Bunch6dT two_electrons()
  {
    ParticleT p;
    p.mass = Quolvar::electronmass, p.Q = -1.0, p.N = 1.0, p.Pz = 1.0;
    Bunch6dT b(0);
    b.append(std::vector<ParticleT>{p, p});
    return b;
  }

  struct ShapeCase {
    long first_rows, first_cols, second_rows, second_cols;  // rows < 0: one per particle
    bool refused;
  };
}

TEST(EffectForceShapes, VolumeRefusesTablesOfAnotherShape)
{
  const ShapeCase cases[] = {
    {-1, 3, -1, 3, false},  // both right
    {-1, 3, 0, 0, true},    // the second effect returns nothing (its forces were dropped)
    {-1, 3, 1, 3, true},    // one row for two particles
    {-1, 3, -1, 2, true},   // two columns
    {0, 0, -1, 3, true},    // the first effect returns nothing
  };
  for (const ShapeCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_rows << "x" << c.first_cols << " then " << c.second_rows << "x"
                                    << c.second_cols);
    auto drift = std::make_shared<Drift>(1.0);
    drift->add_collective_effect(std::make_shared<ShapedForce>(c.first_rows, c.first_cols));
    drift->add_collective_effect(std::make_shared<ShapedForce>(c.second_rows, c.second_cols));
    Volume v;
    v.add_ref(drift, 0.0, 0.0, 0.0);
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.cfx_dt_mm = 10.0;
    o.t_max_mm = 50.0;
    if (c.refused)
      EXPECT_THROW(v.track(two_electrons(), o), Quolvar::EXCEPTION);
    else
      EXPECT_NO_THROW(v.track(two_electrons(), o));
  }
}
