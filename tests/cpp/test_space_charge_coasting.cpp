// Coasting beams: the pair sums with the copies of every period against an explicit chain of
// periods, and the periods that no finite force follows from.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>

#include "Quolvar.hh"
#include "SpaceCharge_P2P.hh"
#include "SpaceCharge_PIC.hh"
#include "messages.hh"
#include "test_support.hh"

namespace {
  const double mp = Quolvar::protonmass;

  std::string last_error_after(const std::function<void()> &f)
  {
    Quolvar::error(0);
    const std::string before = Quolvar::clog_filter().get_last_line();
    f();
    const std::string after = Quolvar::clog_filter().get_last_line();
    return after == before ? std::string() : after;
  }

  // Protons at rest, uniformly filling a sphere of radius R [mm], total charge Qtot [e].
  Bunch6dT uniform_sphere(size_t n, double R, double Qtot, unsigned seed)
  {
    std::mt19937 g(seed);
    Bunch6dT b(n);
    for (auto &p : b.get_particles()) {
      double x, y, z;
      unit_ball_point(g, x, y, z);
      p.mass = mp, p.Q = 1.0, p.N = Qtot / double(n);
      p.X = R * x, p.Y = R * y, p.Z = R * z;
    }
    return b;
  }
  std::shared_ptr<SpaceCharge> free_space() { return std::make_shared<SpaceCharge_PIC_FreeSpace>(16, 16, 16); }
  std::shared_ptr<SpaceCharge> pairs() { return std::make_shared<SpaceCharge_P2P>(); }
}

// The pair sums of a coasting beam against the same particles laid out explicitly over 601
// periods (no coasting): the forces on the middle period agree to what the chain leaves out
// beyond 300 periods (the transverse part falls as (rho / 300 L)^2, 1e-6 here). A t-based beam
// at rest, moving along z (the copies stand gamma L apart in its rest frame) and moving at an
// angle to z (the copies' line turns in the rest frame), and an s-based one whose period is in
// arrival time.
struct ChainCase {
  bool time_based;
  double beta;       // [c] along z, every particle alike
  double slope = 0;  // Px / Pz of every particle (t-based)
};
class CoastingCopies : public ::testing::TestWithParam<ChainCase> {};
TEST_P(CoastingCopies, PairSumsEqualAnExplicitChainOfPeriods)
{
  const ChainCase c = GetParam();
  const double L = 4.2, sigma = 1.0, gamma = 1.0 / std::sqrt(1.0 - c.beta * c.beta);  // [mm]
  const double Pc = mp * gamma * c.beta;  // [MeV/c]
  const size_t n = 12, copies = 601;
  std::mt19937 g(3);
  std::normal_distribution<double> gauss(0.0, sigma);
  std::uniform_real_distribution<double> flat(-0.5 * L, 0.5 * L);
  std::vector<double> xs(n), ys(n), zs(n);
  for (size_t i = 0; i < n; ++i)
    xs[i] = gauss(g), ys[i] = gauss(g), zs[i] = flat(g);
  auto make = [&](size_t m) {  // m periods laid out, the middle one first
    Bunch6dT bt(n * m);
    Bunch6d bs(n * m);
    for (size_t k = 0; k < m; ++k) {
      const double shift = (k % 2 == 1 ? 1.0 : -1.0) * double((k + 1) / 2) * L;  // 0, +L, -L, +2L, ...
      for (size_t i = 0; i < n; ++i) {
        auto &pt = bt.get_particles()[k * n + i];
        pt.mass = mp, pt.Q = 1.0, pt.N = 1e6, pt.Pz = Pc, pt.Px = c.slope * Pc;
        pt.X = xs[i], pt.Y = ys[i], pt.Z = zs[i] + shift;
        auto &ps = bs.get_particles()[k * n + i];
        ps.mass = mp, ps.Q = 1.0, ps.N = 1e6, ps.Pc = Pc, ps.x = xs[i], ps.y = ys[i];
        ps.t = -(zs[i] + shift) / c.beta;  // ahead = earlier
      }
    }
    return std::make_pair(bt, bs);
  };
  SpaceCharge_P2P engine;
  auto [one_t, one_s] = make(1);
  auto [chain_t, chain_s] = make(copies);
  MatrixNd F, Fc;
  if (c.time_based) {
    one_t.set_coasting(L);
    F = engine.compute_force(one_t), Fc = engine.compute_force(chain_t);
  } else {
    one_s.set_coasting(L / c.beta);
    F = engine.compute_force(one_s), Fc = engine.compute_force(chain_s);
  }
  const double scale = Fc.topRows(Eigen::Index(n)).cwiseAbs().maxCoeff();
  EXPECT_LT((F - Fc.topRows(Eigen::Index(n))).cwiseAbs().maxCoeff(), 1e-5 * scale);
}
INSTANTIATE_TEST_SUITE_P(Kinds, CoastingCopies,
                         ::testing::Values(ChainCase{true, 1e-9}, ChainCase{true, 0.9}, ChainCase{true, 0.8, 0.5},
                                           ChainCase{false, 0.9}));

// A coasting period that folds the beam into nothing, or one so short that a period's charge makes
// a line too dense for doubles, is refused with its value: by the bunch when it is not a finite
// number (the period kept), by the free-space engines when no finite force follows (the forces
// zero).
TEST(SpaceChargeSettings, CoastingPeriodsWithoutFiniteForcesAreRefused)
{
  Bunch6dT b = uniform_sphere(200, 1.0, 1e9, 5);
  b.set_coasting(4.0);
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const std::string err = last_error_after([&] { b.set_coasting(bad); });
    EXPECT_NE(err.find("Bunch6dT::set_coasting: the period " + std::string(std::isnan(bad) ? "nan" : "inf")),
              std::string::npos) << err;
    EXPECT_EQ(b.coasting(), 4.0);
  }
  Bunch6d s(3);
  EXPECT_NE(last_error_after([&] { s.set_coasting(-std::numeric_limits<double>::infinity()); })
                .find("Bunch6d::set_coasting: the period -inf mm/c"), std::string::npos);
  EXPECT_EQ(s.coasting(), 0.0);
  // Free space, the mesh and the pair sums. Far below the transverse size a period is a line
  // charge: the mesh's forces times the period are the same at 1e-6 mm and at 1e-300 mm (where the
  // pair sums, adding up the lines pair by pair, already overflow); at 1e-308 mm both refuse.
  struct Short {
    size_t engine;  // 0: the mesh, 1: the pair sums
    double period;  // [mm]
    bool refused;
  };
  b.set_coasting(1e-6);
  const MatrixNd F6 = free_space()->compute_force(b);
  for (const Short &c : {Short{0, 1e-300, false}, Short{1, 1e-300, true}, Short{0, 1e-308, true},
                         Short{1, 1e-308, true}}) {
    b.set_coasting(c.period);
    const char *name = c.engine == 0 ? "PIC_FreeSpace" : "P2P";
    MatrixNd F;
    const std::string err = last_error_after([&] { F = (c.engine == 0 ? free_space() : pairs())->compute_force(b); });
    std::ostringstream what;
    what << "the coasting period " << c.period << " mm packs a period's charge into a line too dense";
    EXPECT_EQ(err.find(what.str()) != std::string::npos, c.refused) << name << ": " << err;
    EXPECT_EQ(F.rows(), 200);
    if (c.refused)
      EXPECT_EQ(F.cwiseAbs().maxCoeff(), 0.0) << name;
    else  // the same line: only the rounding of the scaled kernel
      EXPECT_LT((F * (c.period / 1e-6) - F6).cwiseAbs().maxCoeff(), 1e-9 * F6.cwiseAbs().maxCoeff());
  }
}
