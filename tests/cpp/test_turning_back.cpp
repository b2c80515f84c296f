// A magnet whose field turns a slow particle back (its longitudinal momentum non-positive) loses
// it there, in every form of the lattice's tracking (the blocked column maps and the element-by-
// element loop): the lost table keeps |Pc| with the sign of that momentum, negative, the loss lies
// inside the magnet, and one warning gives the count and the reason. A faster particle through
// the same field goes on with its momentum as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "ConstantField.hh"
#include "Lattice.hh"
#include "Multipole.hh"
#include "ParticleColumns.hh"
#include "Quolvar.hh"
#include "SBend.hh"
#include "Sextupole.hh"
#include "Solenoid.hh"
#include "constants.hh"
#include "test_support.hh"

namespace {
  constexpr double P_over_Q = -100.0;  // [MeV/c per e] reference rigidity of 100 MeV/c electrons
  // Every magnet below gives an integrated transverse kick of about 5 MeV/c at x = 10 mm: a
  // 3 MeV/c electron turns back inside it, a 60 MeV/c one leaves at about 0.1 rad.
  constexpr double slow_Pc = 3.0, fast_Pc = 60.0;  // [MeV/c]
  constexpr double x_start = 10.0;                 // [mm]
  constexpr double drift_L = 0.1;                  // [m] before the magnet

  struct TurnCase {
    const char *name;
    std::function<std::shared_ptr<Element>()> make;
    double slow_xp = 0.0, fast_xp = 0.0;  // [mrad] at the start
  };

  using cplx = std::complex<double>;
  const TurnCase turn_cases[] = {
    {"thin_multipole", [] { return std::make_shared<Multipole>(0.0, P_over_Q, std::vector<cplx>{{0.05, 0.0}}); }},
    {"thick_multipole", [] { return std::make_shared<Multipole>(0.2, P_over_Q, std::vector<cplx>{{0.05, 0.0}}); }},
    // strength K2 L P/Q [MeV/c/m^2]: (S/2) x^2 = 5 MeV/c at 10 mm
    {"thin_sextupole", [] { return std::make_shared<Sextupole>(0.0, 1e5); }},
    {"thick_sextupole", [] { return std::make_shared<Sextupole>(0.2, 1e5); }},
    // a 0.05 rad bend of 100 MeV/c: radius 0.3 m for the slow electron in 0.5 m of field
    {"sbend", [] { return std::make_shared<SBend>(0.5, 0.05, P_over_Q); }},
    {"sbend_steps", [] {
       auto b = std::make_shared<SBend>(0.5, 0.05, P_over_Q);
       b->set_nsteps(7);
       return b;
     }},
    // the thin bend leaves the slow electron at sin(0.05) (1 - 1/d1) = -1.6 across the frame (-0.033 the
    // fast one)
    {"thin_sbend", [] { return std::make_shared<SBend>(0.0, 0.05, P_over_Q); }},
    // a 4 T solenoid of 2 cm winding radius, its fringe 40 mT where the electrons start: a mirror of
    // ratio 100, which sends back a particle of pitch angle above 0.1 rad whatever its momentum (the
    // slow one starts at 0.3 rad, the fast one at 0.03 rad)
    {"solenoid_fringe", [] { return std::make_shared<Solenoid>(0.2, 4.0, 0.02); }, 300.0, 30.0},
  };

  // (index into turn_cases, tracking block size: 0 element by element, else the blocked column maps)
  using TurnRun = std::tuple<size_t, size_t>;
  class TurningBack : public ::testing::TestWithParam<TurnRun> {};

  struct Restore {
    size_t block = Quolvar::tracking_block_size;
    ~Restore() { Quolvar::tracking_block_size = block; }
  };
}

TEST_P(TurningBack, SlowParticleIsMarkedLostTurningBackAndFastOneGoesOn)
{
  const TurnCase &c = turn_cases[std::get<0>(GetParam())];
  Restore restore;
  Quolvar::tracking_block_size = std::get<1>(GetParam());
  const std::shared_ptr<Element> magnet = c.make();
  Lattice line;
  line.append(std::make_shared<Drift>(drift_L));
  line.append(magnet);
  line.append(std::make_shared<Drift>(drift_L));
  line.set_tt_nsteps(0);
  Bunch6d in(2);
  for (size_t k = 0; k < 2; ++k) {
    Particle &p = in.get_particles()[k];
    p = Particle(x_start, k == 0 ? c.slow_xp : c.fast_xp, 0.0, 0.0, 0.0, k == 0 ? slow_Pc : fast_Pc);
    p.mass = Quolvar::electronmass, p.Q = -1.0, p.N = 1.0;
    p.set_id(int(k));
  }
  Bunch6d out;
  const std::string err = captured_errors([&] { out = line.track(in); });

  ASSERT_EQ(out.size(), 1u) << c.name;
  const Particle &fast = out.get_particles()[0];
  EXPECT_TRUE(fast.is_valid()) << c.name;
  EXPECT_EQ(fast.Pc, fast_Pc) << c.name;  // a magnetic field keeps |P|
  EXPECT_GT(std::fabs(fast.xp), 20.0) << c.name;  // [mrad] turned (83 mrad, less the frame turn of a bend)

  const MatrixNd lost = line.get_lost_particles();
  ASSERT_EQ(lost.rows(), 1) << c.name;
  EXPECT_EQ(lost(0, 5), -slow_Pc) << c.name;  // |P| kept, the sign of the longitudinal momentum
  const double L = magnet->get_length();
  const double rounding = 1e-12;               // [m] of the positions summed along the line
  EXPECT_GE(lost(0, 6), drift_L - rounding) << c.name;  // [m] inside the magnet (a thin one: at its place)
  EXPECT_LE(lost(0, 6), drift_L + L + rounding) << c.name;
  EXPECT_EQ(lost(0, 10), 0.0) << c.name;      // the slow one's id
  const std::string warning = "1 particle was lost because the longitudinal momentum turned non-positive";
  const size_t at = err.find(warning);
  EXPECT_NE(at, std::string::npos) << c.name << ": " << err;
  EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << c.name << ": " << err;  // once
}

INSTANTIATE_TEST_SUITE_P(Magnets, TurningBack,
                         ::testing::Combine(::testing::Range(size_t(0), std::size(turn_cases)),
                                            ::testing::Values(size_t(0), size_t(1024))),
                         [](const ::testing::TestParamInfo<TurnRun> &i) {
                           return std::string(turn_cases[std::get<0>(i.param)].name) +
                                  (std::get<1>(i.param) == 0 ? "_element_by_element" : "_blocked");
                         });
