// Matter down to rest: the loss of slow particles, ranges whatever the kick count, beam stops,
// no energy from nothing, the electrons' bremsstrahlung straggling, and which particles the
// random effects spare.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <boost/math/special_functions/gamma.hpp>

#include "Absorber.hh"
#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "EnergyStraggling.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Material.hh"
#include "MultipleCoulombScattering.hh"
#include "Quolvar.hh"
#include "StoppingPower.hh"
#include "Volume.hh"
#include "matter_beams.hh"
#include "rng.hh"
#include "test_support.hh"

namespace {
  constexpr double proton_mass = 938.272088;  // [MeV/c^2]
  const double me = Quolvar::electronmass;

  // Water given by numbers with the I of the tabulated ranges below (75 eV).
  Material water_of_75_eV() { return Material(36.08, 10.0, 10.0 / 0.55509, 1.0, 75.0); }

  // The residual range [m] integrated in the test from the library's own dE/dx: Simpson's rule in
  // ln T from 10 eV (the range below is 2 T / S for a loss ~ sqrt(T), under a nanometre).
  double integrated_range(const StoppingPower &sp, double mass, double Q, double T)
  {
    auto S = [&](double t) { return -sp.dE_dx(mass, Q, momentum_of(mass, t), 0); };  // [MeV/m]
    const double T_lo = 1e-5, u0 = std::log(T_lo), u1 = std::log(T);
    const int n = 4000;
    const double h = (u1 - u0) / n;
    double sum = 0.0;
    for (int k = 0; k <= n; ++k) {
      const double t = std::exp(u0 + k * h);
      sum += (k == 0 || k == n ? 1.0 : k % 2 ? 4.0 : 2.0) * t / S(t);
    }
    return 2.0 * T_lo / S(T_lo) + sum * h / 3.0;
  }

  // The particles of b that are still good.
  size_t good(const Bunch6d &b)
  {
    size_t n = 0;
    for (const Particle &p : b.get_particles())
      n += p.is_valid();
    return n;
  }

}

// ---- the loss of slow particles -------------------------------------------------------------------

// Protons in water lose energy at every energy from 1 keV to 1 GeV, most near 100 keV (the
// electronic stopping of water peaks at about 8.2e2 MeV cm^2/g near 80 keV; Bethe's formula
// without shell corrections peaks at 100 keV with 804): the maximum lies between 50 and 150 keV
// and within 10 % of 820 (the low-velocity forms' reach near the maxima of every medium, 8 % low
// in water). Electrons and positrons lose at every energy from 10 eV in three media.
TEST(StoppingPower, SlowParticlesLoseDownToRest)
{
  const StoppingPower water("water");
  double peak = 0.0, T_peak = 0.0;
  for (double lg = -3.0; lg <= 3.0 + 1e-9; lg += 0.01) {
    const double T = std::pow(10.0, lg);
    const double loss = water.dE_dx(proton_mass, 1.0, momentum_of(proton_mass, T), 0);  // [MeV/m]
    ASSERT_LT(loss, 0.0) << T;
    if (-loss / 100.0 > peak)
      peak = -loss / 100.0, T_peak = T;
  }
  EXPECT_GT(T_peak, 0.05);
  EXPECT_LT(T_peak, 0.15);
  EXPECT_NEAR(peak / 820.0, 1.0, 0.1);
  for (const char *name : {"water", "beryllium", "tungsten"}) {
    const StoppingPower sp(name);
    for (double Q : {-1.0, 1.0})
      for (double lg = -5.0; lg <= 3.0 + 1e-9; lg += 0.05) {
        const double T = std::pow(10.0, lg);
        ASSERT_LT(sp.dE_dx(me, Q, momentum_of(me, T), 0), 0.0) << name << " " << Q << " " << T;
      }
  }
}

// Where the loss turns to the velocity-proportional law it runs on with the same value, for
// protons, muons and electrons in light and heavy media, and below it the loss goes as the
// velocity (logarithmic slope 1/2, less about T/M: 5e-4 for protons in tungsten; tolerance 1e-3).
// The electrons' join is smooth (the same slope above, to 5e-3: it is placed by the slow limit of
// their bracket); heavy particles join at 10 keV per proton mass, below the loss's maximum, where
// the low-velocity forms rise nearly as the velocity too (the Lindhard-Scharff form as T^0.505,
// bent down by its harmonic mean with Bethe's: a slope of 0.35 to 0.5 above the join).
TEST(StoppingPower, SlowLawJoinsBetheSmoothly)
{
  struct Case { const char *medium; double mass, Q; };
  for (const Case c : {Case{"water", proton_mass, 1.0}, Case{"tungsten", proton_mass, 1.0},
                       Case{"beryllium", Quolvar::muonmass, -1.0}, Case{"water", Quolvar::muonmass, 1.0},
                       Case{"water", me, -1.0}, Case{"tungsten", me, 1.0}}) {
    const StoppingPower sp(c.medium);
    const double T_j = sp.slow_below(c.mass, c.Q);
    auto S = [&](double T) { return -sp.dE_dx(c.mass, c.Q, momentum_of(c.mass, T), 0); };
    EXPECT_NEAR(S(T_j * (1 - 1e-9)) / S(T_j * (1 + 1e-9)), 1.0, 1e-6) << c.medium << " " << c.mass;
    const double e = 1e-5;  // the slopes by central differences in ln T (error ~ e^2)
    const bool heavy = c.mass > 1.0;
    const double tolerance = heavy ? 1e-3 : 5e-3;
    for (double side : {1.0 - 4 * e, 1.0 + 4 * e}) {
      const double T = T_j * side;
      const double slope = std::log(S(T * (1 + e)) / S(T * (1 - e))) / std::log((1 + e) / (1 - e));
      if (heavy && side > 1.0) {
        EXPECT_GT(slope, 0.3) << c.medium << " " << c.mass;
        EXPECT_LT(slope, 0.51) << c.medium << " " << c.mass;
      } else
        EXPECT_NEAR(slope, 0.5, tolerance) << c.medium << " " << c.mass << " " << side;
    }
  }
}

// ---- ranges whatever the kick count ---------------------------------------------------------------

namespace {
  struct RangeCase {
    double T;      // [MeV] protons
    double csda;   // [cm] tabulated CSDA range in water, I = 75 eV
    bool named;    // water of the built-in table (I = 79.7 eV), else by numbers with I = 75 eV
    int kicks;     // per range
  };
  class ProtonRange : public testing::TestWithParam<RangeCase> {};
}

// Protons stop where their range ends, whatever the number of kicks: through 0.98 of the range
// (integrated in the test from the library's dE/dx) every proton comes out, through 1.02 of it
// none does, at 10 and at 200 kicks per range. The range agrees with that integration to 1e-4 (the
// table's interpolation) and with the tabulated CSDA ranges for I = 75 eV to 2 % (no shell
// corrections; 79.7 eV lengthens the range by under 1 %).
TEST_P(ProtonRange, StopsAtItsRangeAtAnyKickCount)
{
  const RangeCase c = GetParam();
  const Material medium = c.named ? Material("water") : water_of_75_eV();
  StoppingPower sp(medium);
  const double R = integrated_range(sp, proton_mass, 1.0, c.T);  // [m]
  EXPECT_NEAR(sp.range(proton_mass, 1.0, c.T) / R, 1.0, 1e-4);
  EXPECT_NEAR(100.0 * R / c.csda, 1.0, 0.02);
  for (double share : {0.98, 1.02}) {
    auto e = std::make_shared<Drift>(share * R);
    e->add_collective_effect(std::make_shared<StoppingPower>(medium));
    e->set_cfx_nsteps(int(std::lround(share * c.kicks)));
    Lattice lattice;
    lattice.append_ref(e);
    const Bunch6d out = lattice.track(lattice_beam(proton_mass, 1.0, c.T, 20));
    EXPECT_EQ(good(out), share < 1.0 ? 20u : 0u) << share;
  }
}

INSTANTIATE_TEST_SUITE_P(Water, ProtonRange,
                         testing::Values(RangeCase{20.0, 0.4257, false, 10}, RangeCase{20.0, 0.4257, false, 200},
                                         RangeCase{100.0, 7.718, false, 10}, RangeCase{100.0, 7.718, true, 200},
                                         RangeCase{200.0, 25.96, true, 10}, RangeCase{200.0, 25.96, false, 200}));

// A beam stop of three ranges holds every proton whatever the kick count, with every effect on,
// and each is lost at the kick whose stretch of the slab (half a kick step either side) holds
// the end of its range, give or take the range straggling (about 1 %; 5 % allowed).
TEST(Absorber, ABeamStopHoldsEveryParticleAtAnyKickCount)
{
  StoppingPower sp("water");
  const double R = sp.range(proton_mass, 1.0, 100.0);  // [m]
  for (int kicks : {1, 2, 3, 10, 100}) {
    Quolvar::rng_set_seed(7 + uint64_t(kicks));
    auto a = std::make_shared<Absorber>(3.0 * R, "water");
    a->set_cfx_nsteps(kicks);
    Lattice lattice;
    lattice.append_ref(a);
    const Bunch6d out = lattice.track(lattice_beam(proton_mass, 1.0, 100.0, 200));
    EXPECT_EQ(good(out), 0u) << kicks;
    for (const Particle &p : out.get_particles())
      ASSERT_NEAR(p.S_lost, R, 1.5 * R / kicks + 0.05 * R) << kicks;
  }
}

// The same in a volume, where the kicks come every given time and act on each particle for the
// time it spent inside (the volume hands back its good particles, wherever they are): with every
// effect on, at kicks of a tenth of a range's flight time to ten of them, 50 MeV protons all come
// through half a range with less energy than they brought and none through ten ranges; 20 MeV
// electrons (some of which scatter back out of the entrance) that go on have less energy at any kick
// interval (a kick that spans a whole range and turns an electron past a right angle turns the
// momentum its loss leaves), and never come through ten ranges.
TEST(Absorber, ABeamStopInAVolumeHoldsEveryParticle)
{
  struct Case { double mass, Q, T; };
  for (const Case c : {Case{proton_mass, 1.0, 50.0}, Case{me, -1.0, 20.0}})
    for (double kicks_per_range : {0.1, 1.0, 3.0, 10.0})
      for (double ranges : {0.5, 10.0}) {
        StoppingPower sp("water");
        const double R = sp.range(c.mass, c.Q, c.T);  // [m]
        const double E_in = c.T + c.mass, beta = momentum_of(c.mass, c.T) / E_in;
        Volume v;
        v.add_ref(std::make_shared<Drift>(ranges * R + 0.02), 0.0, 0.0, 0.0);
        v.add_ref(std::make_shared<Absorber>(ranges * R, "water"), 0.0, 0.0, 0.01);
        TrackingOptions o;
        o.odeint_algorithm = "analytic";
        o.cfx_dt_mm = 1e3 * R / beta / kicks_per_range;
        o.t_max_mm = 1e3 * (ranges * R + 0.02) / beta;
        Quolvar::rng_set_seed(5);
        const Bunch6dT b = volume_beam(c.mass, c.Q, c.T, 200);
        const Bunch6dT out = v.track(b, o);
        const bool proton = c.mass > 1.0;
        size_t through = 0;
        for (const ParticleT &p : out.get_particles())
          through += p.Z > 1e3 * (0.01 + ranges * R);
        if (proton || ranges > 1.0)
          EXPECT_EQ(through, ranges < 1.0 ? b.size() : 0u) << c.mass << " " << kicks_per_range;
        for (const ParticleT &p : out.get_particles())  // (a stopped one keeps the momentum it stopped with)
          if (p.is_valid())
            ASSERT_LT(p.get_total_energy(), E_in) << c.mass << " " << kicks_per_range << " " << p.Pz;
      }
}

// 1 MeV electrons in water: the range within 10 % of the tabulated CSDA range (0.437 cm); they
// come through 0.9 of it and stop within 1.1 of it (stopping power alone, 10 kicks).
TEST(StoppingPower, ElectronsStopAtTheirRange)
{
  constexpr double csda = 0.437e-2;  // [m]
  StoppingPower sp("water");
  EXPECT_NEAR(sp.range(me, -1.0, 1.0) / csda, 1.0, 0.1);
  for (double share : {0.9, 1.1}) {
    auto e = std::make_shared<Drift>(share * csda);
    e->add_collective_effect(std::make_shared<StoppingPower>("water"));
    e->set_cfx_nsteps(10);
    Lattice lattice;
    lattice.append_ref(e);
    EXPECT_EQ(good(lattice.track(lattice_beam(me, -1.0, 1.0, 10))), share < 1.0 ? 10u : 0u) << share;
  }
}

// ---- no energy from nothing -----------------------------------------------------------------------

namespace {
  struct GainCase {
    const char *species;  // "p", "e-", "e+"
    const char *medium;
    double ranges;        // slab length in ranges of the species
    int kicks;
  };
  std::vector<GainCase> gain_cases()
  {
    std::vector<GainCase> v;
    for (const char *species : {"p", "e-", "e+"})
      for (const char *medium : {"water", "beryllium", "tungsten"})
        for (double ranges : {1e-3, 0.1, 1.0, 10.0})
          for (int kicks : {1, 10, 100})
            v.push_back({species, medium, ranges, kicks});
    return v;
  }
  std::string gain_case_name(const testing::TestParamInfo<GainCase> &info)
  {
    const GainCase &c = info.param;
    const std::string species = c.species[0] == 'p' ? "proton" : c.species[1] == '-' ? "electron" : "positron";
    return species + "_" + c.medium + "_" + std::to_string(int(std::lround(1000 * c.ranges))) + "mR_" +
           std::to_string(c.kicks);
  }
  class NoGain : public testing::TestWithParam<GainCase> {};
}

// With scattering, straggling and stopping power on, no particle leaves a slab with more energy
// than it brought (to the rounding of the kick, 1e-12), from a thousandth of a range to ten
// ranges in 1 to 100 kicks: protons of 50 MeV, electrons and positrons of 20 MeV (whose
// bremsstrahlung straggles), in water, beryllium and tungsten.
TEST_P(NoGain, NoParticleGainsEnergy)
{
  const GainCase c = GetParam();
  const bool proton = c.species[0] == 'p';
  const double mass = proton ? proton_mass : me, Q = c.species[1] == '+' ? 1.0 : proton ? 1.0 : -1.0;
  const double T = proton ? 50.0 : 20.0;
  StoppingPower sp(c.medium);
  const double L = c.ranges * sp.range(mass, Q, T);
  Quolvar::rng_set_seed(11 + uint64_t(c.kicks));
  auto a = std::make_shared<Absorber>(L, c.medium);
  a->set_cfx_nsteps(c.kicks);
  Lattice lattice;
  lattice.append_ref(a);
  const Bunch6d out = lattice.track(lattice_beam(mass, Q, T, 300));
  const double E_in = T + mass;
  for (const Particle &p : out.get_particles())
    if (p.is_valid())
      ASSERT_LE(p.get_total_energy(), E_in * (1 + 1e-12)) << p.get_id();
  if (c.ranges >= 10.0)
    EXPECT_EQ(good(out), 0u);
}

INSTANTIATE_TEST_SUITE_P(Slabs, NoGain, testing::ValuesIn(gain_cases()), gain_case_name);

// ---- bremsstrahlung straggling ----------------------------------------------------------------------

namespace {
  struct BremsCase {
    const char *medium;
    double t;  // thickness [X0]
  };
  class Bremsstrahlung : public testing::TestWithParam<BremsCase> {};
}

// Electrons of 10 GeV through t radiation lengths keep the fraction exp(-X) of their energy, X
// Gamma-distributed with shape t / ln 2 (Bethe and Heitler's thick-target law): the share keeping
// more than 0.9 E0 is P(X < ln(1/0.9)) and the r.m.s. of E/E0 is sqrt(3^-a - 4^-a), a = t / ln 2,
// computed here. Tolerances: four binomial standard errors for 2e4 electrons plus 1 % for the
// radiative loss's fall below E / X0 at 10 GeV (under 1 %) and the collision loss (under 3e-4 of
// E); the rms to 4 %, four standard errors of an rms of 2e4 bounded values and the same shift.
TEST_P(Bremsstrahlung, EnergySpreadOfTheThickTargetLaw)
{
  const BremsCase c = GetParam();
  const Material m(c.medium);
  const double T = 1e4, E0 = T + me;
  const size_t n = 20000;
  Quolvar::rng_set_seed(2026);
  auto a = std::make_shared<Absorber>(c.t * m.X0 / 100.0, c.medium);
  a->disable_multiple_coulomb_scattering();
  Lattice lattice;
  lattice.append_ref(a);
  const Bunch6d out = lattice.track(lattice_beam(me, -1.0, T, n));
  size_t keeping = 0;
  double sum = 0.0, sum2 = 0.0;
  for (const Particle &p : out.get_particles()) {
    const double f = p.is_valid() ? p.get_total_energy() / E0 : 0.0;
    keeping += f > 0.9;
    sum += f, sum2 += f * f;
  }
  const double shape = c.t / std::log(2.0);
  const double share = boost::math::gamma_p(shape, std::log(1.0 / 0.9));
  const double mean = sum / n, rms = std::sqrt(sum2 / n - mean * mean);
  const double rms_ref = std::sqrt(std::pow(3.0, -shape) - std::pow(4.0, -shape));
  EXPECT_NEAR(double(keeping) / n, share, 4 * std::sqrt(share * (1 - share) / n) + 0.01);
  EXPECT_NEAR(rms / rms_ref, 1.0, 0.04);
  EXPECT_NEAR(mean / std::exp(-c.t), 1.0, 0.01);  // the mean: today's radiative loss
}

INSTANTIATE_TEST_SUITE_P(Media, Bremsstrahlung,
                         testing::Values(BremsCase{"tungsten", 0.1}, BremsCase{"tungsten", 0.5}, BremsCase{"water", 0.1},
                                         BremsCase{"water", 0.5}));

// ---- which particles the random effects spare ---------------------------------------------------

// Only the reference particle (id 0) is spared scattering and straggling: a bunch numbered
// -1, -2, ... scatters and straggles as the same bunch numbered 1, 2, ... (each particle draws
// from the stream of its own id, so the numbers differ, not their law: the spreads of angle and
// momentum agree within five standard errors of 2000 particles), every particle but the reference
// is turned, and the particle of id 0 goes straight on at the mean loss in both.
TEST(Absorber, NegativeIdsScatterAsPositiveOnes)
{
  constexpr size_t n = 2000, reference = 50;
  Bunch6d positive = lattice_beam(proton_mass, 1.0, 200.0, n), negative = positive;
  for (Particle &p : negative.get_particles())
    p.set_id(-p.get_id());
  negative.get_particles()[reference].set_id(0);
  positive.get_particles()[reference].set_id(0);
  auto track = [](const Bunch6d &b) {
    Quolvar::rng_set_seed(99);
    Lattice lattice;
    lattice.append(std::make_shared<Absorber>(0.01, "tungsten"));
    return lattice.track(b);
  };
  const Bunch6d a = track(positive), b = track(negative);
  ASSERT_EQ(a.size(), n);
  ASSERT_EQ(b.size(), n);
  auto spread = [&](const Bunch6d &out, double Particle::*q) {
    double sum = 0.0, sum2 = 0.0;
    for (size_t i = 0; i < n; ++i)
      if (i != reference) {
        const double v = out.get_particles()[i].*q;
        sum += v, sum2 += v * v;
      }
    const double mean = sum / double(n - 1);
    return std::sqrt(sum2 / double(n - 1) - mean * mean);
  };
  for (double Particle::*q : {&Particle::xp, &Particle::yp, &Particle::Pc}) {
    const double sa = spread(a, q), sb = spread(b, q);
    EXPECT_GT(sa, 0.0);
    // the standard error of a spread is about spread / sqrt(2 n) for each bunch (a Gaussian's);
    // the scattering's single-collision tail widens it: ten in all
    EXPECT_NEAR(sb / sa, 1.0, 10.0 / std::sqrt(2.0 * double(n)));
  }
  for (size_t i = 0; i < n; ++i)
    if (i != reference) {
      EXPECT_NE(a.get_particles()[i].xp, 0.0) << i;
      EXPECT_NE(b.get_particles()[i].xp, 0.0) << i;
    }
  const Particle &p = a.get_particles()[reference], &q = b.get_particles()[reference];
  EXPECT_EQ(q.xp, 0.0);
  EXPECT_EQ(p.xp, q.xp);
  EXPECT_EQ(p.Pc, q.Pc);
}

// A table whose id column holds a non-finite number is refused with one line, the bunch left as
// it was, for both bunch kinds and both ways in.
TEST(Bunch6d, NonFiniteIdsAreRefused)
{
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
    MatrixNd X = MatrixNd::Zero(3, 10);
    X.col(5).setConstant(100.0), X.col(6).setConstant(proton_mass), X.col(7).setConstant(1.0);
    X(1, 9) = bad;
    std::string text = captured_errors([&] { EXPECT_EQ(Bunch6d(X).size(), 0u); });
    EXPECT_NE(text.find("finite particle ids"), std::string::npos) << text;
    Bunch6d b = lattice_beam(proton_mass, 1.0, 10.0, 2);
    MatrixNd Y = MatrixNd::Zero(3, 7);
    Y(2, 6) = bad;
    text = captured_errors([&] { b.set_phase_space(Y); });
    EXPECT_NE(text.find("finite particle ids"), std::string::npos) << text;
    EXPECT_EQ(b.size(), 2u);
    MatrixNd XT = MatrixNd::Zero(2, 11);
    XT(0, 10) = bad;
    EXPECT_NE(captured_errors([&] { EXPECT_EQ(Bunch6dT(XT).size(), 0u); }).find("finite"), std::string::npos);
    Bunch6dT bt(b);
    text = captured_errors([&] { bt.set_phase_space(Y); });
    EXPECT_NE(text.find("finite particle ids"), std::string::npos) << text;
    EXPECT_EQ(bt.size(), 2u);
  }
}
