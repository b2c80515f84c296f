// Slabs of matter in a volume that end on a plane the particles leave by: a particle whose range
// ends inside the slab stops in it whatever the kick interval, also when the slab's far face is
// the volume's exit plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "Absorber.hh"
#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "Lattice.hh"
#include "Quolvar.hh"
#include "RangeTable.hh"
#include "Screen.hh"
#include "StoppingPower.hh"
#include "Volume.hh"
#include "matter_beams.hh"

namespace {
  constexpr double proton_mass = 938.27208816;  // [MeV/c^2]
  constexpr double mm_per_m = 1e3;

  struct SlabCase {
    double ranges;    // slab length in ranges of the protons
    double cfx_dt;    // [mm/c] kick interval
    double gap;       // [m] from the slab's far face to the exit plane
  };
  std::string slab_case_name(const testing::TestParamInfo<SlabCase> &info)
  {
    const SlabCase &c = info.param;
    return std::to_string(int(std::lround(1000 * c.ranges))) + "mR_kick" + std::to_string(int(c.cfx_dt)) + "_gap" +
           std::to_string(int(std::lround(mm_per_m * c.gap))) + "mm";
  }

  constexpr double T = 100.0;  // [MeV]

  // 100 MeV protons from z = 5 mm through a water slab from z = 10 mm (stopping power only), the
  // volume's exit plane `gap` beyond the slab; the time limit lets a proton that never stops leave
  // the volume. Returns the protons that came out through the exit plane; `lost` receives the
  // number of lost ones.
  Bunch6d through_slab(const SlabCase &c, size_t n, size_t &lost)
  {
    StoppingPower sp("water");
    const double L = c.ranges * sp.range(proton_mass, 1.0, T);  // [m]
    auto slab = std::make_shared<Absorber>(L, "water");
    slab->disable_multiple_coulomb_scattering();
    slab->disable_energy_straggling();
    Volume v;
    v.add_ref(slab, 0.0, 0.0, 0.01);
    v.set_s1(0.01 + L + c.gap);  // [m]
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.cfx_dt_mm = c.cfx_dt;
    const double beta = momentum_of(proton_mass, T) / (T + proton_mass);
    o.t_max_mm = mm_per_m * (L + c.gap + 0.05) / beta * 3.0;
    v.track(volume_beam(proton_mass, 1.0, T, n), o);
    lost = size_t(v.get_lost_particles().rows());
    return v.get_bunch_at_s1();
  }
  class SlabOnThePlane : public testing::TestWithParam<SlabCase> {};
}

// Every proton stops in the slab and is listed lost; one of 0.95 ranges lets every one out, with
// the kinetic energy whose range is the rest, 0.05 ranges (within 1 %: the table's interpolation).
TEST_P(SlabOnThePlane, StopsEveryProtonWhoseRangeEndsInside)
{
  constexpr size_t n = 50;
  const SlabCase c = GetParam();
  size_t lost = 0;
  EXPECT_EQ(through_slab(c, n, lost).size(), 0u);
  EXPECT_EQ(lost, n);
  const Bunch6d out = through_slab(SlabCase{0.95, c.cfx_dt, c.gap}, n, lost);
  ASSERT_EQ(out.size(), n);
  EXPECT_EQ(lost, 0u);
  StoppingPower sp("water");
  const double rest = 0.05 * sp.range(proton_mass, 1.0, T);  // [m]
  double lo = 0.0, hi = T;  // [MeV] the energy of that range, by bisection
  for (int k = 0; k < 60; ++k)
    (sp.range(proton_mass, 1.0, 0.5 * (lo + hi)) < rest ? lo : hi) = 0.5 * (lo + hi);
  for (const Particle &p : out.get_particles())
    EXPECT_NEAR(std::hypot(p.Pc, proton_mass) - proton_mass, lo, 0.01 * lo);
}

INSTANTIATE_TEST_SUITE_P(Slabs, SlabOnThePlane,
                         testing::Values(SlabCase{1.002, 10.0, 0.0}, SlabCase{1.002, 30.0, 0.0},
                                         SlabCase{1.002, 100.0, 0.0}, SlabCase{1.05, 10.0, 0.0},
                                         SlabCase{1.05, 30.0, 0.0}, SlabCase{1.05, 100.0, 0.0},
                                         SlabCase{1.002, 100.0, 0.05}),
                         slab_case_name);

// A default absorber (straggling and scattering too) of 1.02 ranges ending on the exit plane lets
// through as many protons as the same slab in a lattice (46 of 2000 were measured there, the
// volume let out 1850): 2000 protons each, the two counts within 4 sigma of their binomial spread.
TEST(SlabOnThePlane, DefaultAbsorberTransmitsAsInALattice)
{
  constexpr size_t n = 2000;
  StoppingPower sp("water");
  const double L = 1.02 * sp.range(proton_mass, 1.0, T);  // [m]
  Volume v;
  v.add_ref(std::make_shared<Absorber>(L, "water"), 0.0, 0.0, 0.01);
  v.set_s1(0.01 + L);
  TrackingOptions o;
  o.odeint_algorithm = "analytic";
  o.cfx_dt_mm = 30.0;
  Quolvar::rng_set_seed(3);
  v.track(volume_beam(proton_mass, 1.0, T, n), o);
  const double in_volume = double(v.get_bunch_at_s1().size());
  Lattice line;
  line.append_ref(std::make_shared<Absorber>(L, "water"));
  Quolvar::rng_set_seed(4);
  const Bunch6d out = line.track(lattice_beam(proton_mass, 1.0, T, n));
  double in_lattice = 0.0;
  for (const Particle &p : out.get_particles())
    in_lattice += p.is_valid();
  const double sigma = std::sqrt(std::max(in_lattice, 1.0) * (1.0 - in_lattice / double(n)));
  EXPECT_NEAR(in_volume, in_lattice, 4.0 * std::sqrt(2.0) * sigma) << in_volume << " against " << in_lattice;
}

// ---- the stopping power alone, exact at any kick interval ------------------------------------

namespace {
  // Where the beam starts: on the slab's entrance face at the volume's entrance plane, or 5 mm
  // before a slab placed 10 mm into the volume.
  struct Start {
    double beam, slab;  // [mm] z of the beam and of the slab's entrance face
  };
  struct ExactCase {
    Start start;
    double cfx_dt;  // [mm/c]
  };
  std::string exact_case_name(const testing::TestParamInfo<ExactCase> &info)
  {
    return "slab_at_" + std::to_string(int(info.param.start.slab)) + "mm_kick" + std::to_string(int(info.param.cfx_dt));
  }

  // n protons of 100 MeV through `ranges` of water (stopping power alone), with a screen `screen`
  // [mm] behind the slab when positive (the exit plane 10 mm beyond it), else the slab ending on
  // the exit plane.
  Volume exact_run(const ExactCase &c, double ranges, double screen, size_t n)
  {
    StoppingPower sp("water");
    const double L = ranges * sp.range(proton_mass, 1.0, T);  // [m]
    auto slab = std::make_shared<Absorber>(L, "water");
    slab->disable_multiple_coulomb_scattering();
    slab->disable_energy_straggling();
    Volume v;
    const double z_slab = c.start.slab / mm_per_m;  // [m]
    v.add_ref(slab, 0.0, 0.0, z_slab);
    if (screen > 0.0)
      v.add_ref(std::make_shared<Screen>(), 0.0, 0.0, z_slab + L + screen / mm_per_m);
    v.set_s1(z_slab + L + (screen > 0.0 ? (screen + 10.0) / mm_per_m : 0.0));
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.cfx_dt_mm = c.cfx_dt;
    const double beta = momentum_of(proton_mass, T) / (T + proton_mass);
    o.t_max_mm = mm_per_m * (L + 0.05) / beta * 3.0;
    Bunch6dT beam = volume_beam(proton_mass, 1.0, T, n);
    for (ParticleT &p : beam.get_particles())
      p.Z = c.start.beam;
    v.track(beam, o);
    return v;
  }
  class ExactSlab : public testing::TestWithParam<ExactCase> {};
}

// A slab ending on the exit plane stops what its range stops and lets out the rest with the
// energy whose range is what is left, and a screen behind a slab records the time and energy of
// the continuous slowing (the flight to the slab, the range table's flight time across it, the
// flight at the exit speed to the screen), at any kick interval, the slab crossed in one interval
// or in many, to 1e-4 (the table's inversion). The drift between kicks crossed the planes early:
// 1.002 ranges let every proton out at 4.08 MeV at 30 mm/c, 0.995 ranges gave 5.466 MeV for
// 5.218 at 10 mm/c.
TEST_P(ExactSlab, StopsAndLetsOutAsTheRangeTable)
{
  constexpr size_t n = 4;
  constexpr double exact = 1e-4;
  const ExactCase c = GetParam();
  StoppingPower sp("water");
  const double R = sp.range(proton_mass, 1.0, T);  // [m]
  const RangeTable *table = sp.find_range_table(proton_mass, 1.0);
  ASSERT_NE(table, nullptr);
  const double beta0 = momentum_of(proton_mass, T) / (T + proton_mass);
  auto speed = [](double K) { return momentum_of(proton_mass, K) / (K + proton_mass); };
  {
    const Volume v = exact_run(c, 1.002, 0.0, n);
    EXPECT_EQ(v.get_bunch_at_s1().size(), 0u) << "1.002 R";
    EXPECT_EQ(size_t(v.get_lost_particles().rows()), n) << "1.002 R";
  }
  {
    const Volume v = exact_run(c, 0.995, 0.0, n);
    const Bunch6d out = v.get_bunch_at_s1();
    ASSERT_EQ(out.size(), n) << "0.995 R";
    const double K1 = table->kinetic(R - 0.995 * R);
    const double t1 = (c.start.slab - c.start.beam) / beta0 + mm_per_m * (table->flight(T) - table->flight(K1));
    for (const Particle &p : out.get_particles()) {
      EXPECT_NEAR(std::hypot(p.mass, p.Pc) - p.mass, K1, exact * K1) << "0.995 R";
      EXPECT_NEAR(p.t, t1, exact * t1) << "0.995 R";
    }
  }
  {
    constexpr double screen = 10.0;  // [mm]
    const Volume v = exact_run(c, 0.9, screen, n);
    const std::vector<Bunch6d> screens = v.get_bunch_at_screens();
    ASSERT_EQ(screens.size(), 1u);
    ASSERT_EQ(screens[0].size(), n) << "screen";
    const double K1 = table->kinetic(R - 0.9 * R);
    const double t1 = (c.start.slab - c.start.beam) / beta0 + mm_per_m * (table->flight(T) - table->flight(K1)) +
                      screen / speed(K1);
    for (const Particle &p : screens[0].get_particles()) {
      EXPECT_NEAR(std::hypot(p.mass, p.Pc) - p.mass, K1, exact * K1) << "screen";
      EXPECT_NEAR(p.t, t1, exact * t1) << "screen";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KickIntervals, ExactSlab,
                         testing::Values(ExactCase{{0.0, 0.0}, 3.0}, ExactCase{{0.0, 0.0}, 30.0},
                                         ExactCase{{0.0, 0.0}, 100.0}, ExactCase{{0.0, 0.0}, 300.0},
                                         ExactCase{{5.0, 10.0}, 3.0}, ExactCase{{5.0, 10.0}, 10.0},
                                         ExactCase{{5.0, 10.0}, 130.0}, ExactCase{{5.0, 10.0}, 300.0}),
                         exact_case_name);
