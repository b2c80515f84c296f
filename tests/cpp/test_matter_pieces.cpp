// An electron's step followed in pieces: the answer converges as the pieces' floor is refined.
// The shortest piece (ScatteringPieces::least_piece and resolved_piece) trades the resolution of
// the turns near a right angle for the work of drawing each collision; a floor four times finer
// must give the same shares through and backscattered, within the noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "Absorber.hh"
#include "Bunch6d.hh"
#include "Lattice.hh"
#include "MultipleCoulombScattering.hh"
#include "Quolvar.hh"
#include "matter_beams.hh"
#include "test_support.hh"
#include "rng.hh"

namespace {
  const double me = Quolvar::electronmass;
  constexpr double T = 1.0;  // [MeV] kinetic energy of the electrons

  struct Medium {
    const char *name;
    double X0, Z, A, density, I;  // [cm], -, [g/mol], [g/cm^3], [eV] (PDG)
  };
  const Medium lead{"lead", 0.5612, 82.0, 207.2, 11.35, 823.0};
  const Medium aluminium{"aluminium", 8.897, 13.0, 26.98, 2.699, 166.0};

  // A default Absorber of the medium (every effect on, or the stopping power alone), its
  // scattering's pieces' floor `floor` times the default one.
  std::shared_ptr<Absorber> slab(const Medium &m, double L, int kicks, double floor, bool effects = true)
  {
    auto a = std::make_shared<Absorber>(L, m.X0, m.Z, m.A, m.density, m.I);
    if (!effects) {
      a->disable_multiple_coulomb_scattering();
      a->disable_energy_straggling();
    }
    a->set_cfx_nsteps(kicks);
    for (const auto &effect : a->get_collective_effects())
      if (auto scattering = std::dynamic_pointer_cast<MultipleCoulombScattering>(effect))
        scattering->set_piece_floor(floor);
    return a;
  }

  // The electrons' range [m] under the stopping power alone (bisection on one electron).
  double mean_range(const Medium &m)
  {
    double lo = 0.0, hi = 1.0;
    for (int k = 0; k < 40; ++k) {
      const double mid = 0.5 * (lo + hi);
      Lattice lattice;
      lattice.append_ref(slab(m, mid, 1, 1.0, false));
      (lattice.track(lattice_beam(me, -1.0, T, 1)).get_particles().front().is_valid() ? lo : hi) = mid;
    }
    return lo;
  }

  struct Shares {
    double through = 0.0, back = 0.0;  // of the electrons sent
  };
  Shares shares(const Medium &m, double depth, int kicks, double floor, size_t n, uint64_t seed)
  {
    Lattice lattice;
    lattice.append_ref(slab(m, depth * mean_range(m), kicks, floor));
    Quolvar::rng_set_seed(seed);
    Shares s;
    const Bunch6d out = lattice.track(lattice_beam(me, -1.0, T, n));  // (the loop below reads it)
    for (const Particle &p : out.get_particles())
      s.through += p.is_valid() ? 1.0 / double(n) : 0.0;
    const MatrixNd lost = lattice.get_lost_particles();
    for (Eigen::Index k = 0; k < lost.rows(); ++k)
      s.back += lost(k, 6) < 1e-9 ? 1.0 / double(n) : 0.0;  // (lost on the entrance)
    return s;
  }

  struct FloorCase {
    const Medium *medium;
    double depth;   // [mean ranges]
    int kicks;
    size_t n;       // electrons a run
  };
  std::string floor_case_name(const testing::TestParamInfo<FloorCase> &info)
  {
    return std::string(info.param.medium->name) + "_" + std::to_string(int(std::lround(100.0 * info.param.depth))) +
           "cR_" + std::to_string(info.param.kicks) + "kicks";
  }
}

class PiecesFloor : public testing::TestWithParam<FloorCase> {};

// The shares at the default floor and at a quarter of it (pieces that turn an electron by half
// as much) agree within 4 standard errors of each difference.
TEST_P(PiecesFloor, FinerPiecesGiveTheSameShares)
{
  QUOLVAR_LARGE_SAMPLE();
  const FloorCase &c = GetParam();
  const Shares coarse = shares(*c.medium, c.depth, c.kicks, 1.0, c.n, 3);
  const Shares fine = shares(*c.medium, c.depth, c.kicks, 0.25, c.n, 4);
  const auto error = [&](double p, double q) {
    const double mid = std::clamp(0.5 * (p + q), 1.0 / double(c.n), 1.0 - 1.0 / double(c.n));
    return std::sqrt(2.0 * mid * (1.0 - mid) / double(c.n));
  };
  EXPECT_NEAR(fine.through, coarse.through, 4.0 * error(fine.through, coarse.through));
  EXPECT_NEAR(fine.back, coarse.back, 4.0 * error(fine.back, coarse.back));
}

// A fifth of the range of lead, where many electrons wander near a right angle (pieces there of a
// fifth of a per cent of the residual range, about 0.2 rad each); half the range of aluminium and
// a target of it beyond the electrons' reach (its backscatter), where the pieces are those of a
// 0.1 rad turn.
INSTANTIATE_TEST_SUITE_P(Cases, PiecesFloor,
                         testing::Values(FloorCase{&lead, 0.2, 10, 10000}, FloorCase{&aluminium, 0.5, 10, 6000},
                                         FloorCase{&aluminium, 2.0, 10, 6000}),
                         floor_case_name);

TEST(PiecesFloor, RefusesAScaleThatIsNotPositiveAndFinite)
{
  MultipleCoulombScattering s("tungsten");
  for (double bad : {0.0, -1.0, std::nan(""), double(INFINITY)})
    EXPECT_THROW(s.set_piece_floor(bad), std::invalid_argument) << bad;
  EXPECT_EQ(s.get_model().piece_floor, 1.0);  // (a refused call changes nothing)
  s.set_piece_floor(0.5);
  EXPECT_EQ(s.get_model().piece_floor, 0.5);
}
