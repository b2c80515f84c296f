// The mean loss of protons, alphas and electrons against evaluated stopping powers and ranges: the
// proton tables of water and aluminium and the electron tables of graphite and aluminium kept with
// the tests ([MeV cm^2/g], CSDA range [g/cm^2]), and the values in lead and copper that the ratios
// measured against the same kind of tables give.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>

#include "Material.hh"
#include "StoppingPower.hh"

namespace {
  constexpr double proton_mass = 938.272088;  // [MeV/c^2]
  constexpr double alpha_mass = 3727.3794;    // [MeV/c^2]
  constexpr double cm_per_m = 100.0;

  double momentum_of(double mass, double T) { return std::sqrt(T * (T + 2.0 * mass)); }
  // The mass stopping power [MeV cm^2/g] and the CSDA range [g/cm^2] of the library.
  double mass_stopping(const StoppingPower &sp, double mass, double Q, double T)
  {
    return -sp.dE_dx(mass, Q, momentum_of(mass, T), 0) / cm_per_m / sp.get_material().density;
  }

  struct Row {
    double S, R;  // [MeV cm^2/g] electronic stopping, [g/cm^2] CSDA range
  };
  // The rows of a table of the test data by kinetic energy [MeV] (columns: T, electronic,
  // nuclear, total stopping, CSDA range, projected range, detour factor).
  std::map<double, Row> table(const std::string &name)
  {
    std::string path(QUOLVAR_TEST_DATA);
    path.append("/stopping/").append(name);
    std::ifstream in(path);
    std::map<double, Row> rows;
    double T, S_e, S_n, S_t, R, R_p, detour;
    while (in >> T >> S_e >> S_n >> S_t >> R >> R_p >> detour)
      rows[T] = Row{S_e, R};
    return rows;
  }

  struct TableCase {
    const char *name;  // medium
    Material medium;
    const char *file;  // of the test data
  };
  class ProtonTables : public testing::TestWithParam<TableCase> {};
}

// Protons from 0.1 MeV (where their electronic stopping has about its maximum) to 100 MeV: the
// loss within 10 % of the evaluated one, and the CSDA range from 10 MeV up within 1.5 % (the
// low-energy forms fit these tables within 5 %, the named water's I of 79.7 eV lowers its loss by
// up to 2.5 % against the tables' 75 eV and lengthens its ranges by 1 %; Bethe's formula with the
// shell correction is within 1 % of the tables above 8 MeV).
TEST_P(ProtonTables, LossAndRangeFollowTheEvaluatedTables)
{
  const TableCase c = GetParam();
  const StoppingPower sp(c.medium);
  const std::map<double, Row> rows = table(c.file);
  ASSERT_GT(rows.size(), 100u);
  for (double T : {0.1, 0.15, 0.25, 0.4, 0.6, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0, 10.0, 15.0, 30.0, 100.0}) {
    const Row &r = rows.at(T);
    EXPECT_NEAR(mass_stopping(sp, proton_mass, 1.0, T) / r.S, 1.0, 0.1) << c.name << " " << T << " MeV";
    if (T >= 10.0) {
      StoppingPower own(c.medium);
      EXPECT_NEAR(own.range(proton_mass, 1.0, T) * cm_per_m * c.medium.density / r.R, 1.0, 0.015)
        << c.name << " " << T << " MeV";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Media, ProtonTables,
                         testing::Values(TableCase{"water", Material("water"), "pstar_water.txt"},
                                         // a molecule by its Z and A, with the tables' I
                                         TableCase{"water_by_numbers", Material(36.08, 10.0, 10.0 / 0.55509, 1.0, 75.0),
                                                   "pstar_water.txt"},
                                         TableCase{"aluminium", Material(0.0, 13.0, 26.9815, 2.699, 166.0),
                                                   "pstar_aluminium.txt"}),
                         [](const testing::TestParamInfo<TableCase> &i) { return std::string(i.param.name); });

namespace {
  // Lead and copper given by numbers (Z, A [g/mol], density [g/cm^3], I [eV] of the tables).
  Material lead() { return Material(0.0, 82.0, 207.2, 11.35, 823.0); }
  Material copper() { return Material(0.0, 29.0, 63.546, 8.96, 322.0); }
}

// Slow protons in heavy media, where Bethe's formula fails: the evaluated electronic stopping of
// lead at 0.25, 0.5 and 1 MeV and of copper at 0.25 MeV [MeV cm^2/g], as the ratios 0.25, 0.48,
// 0.88 and 0.71 measured against the tables with the former loss (Bethe's down to its stopping
// number 2/3, then in proportion to the velocity: 30.1, 42.6, 55.5 and 141.8) give them; within
// 10 %. Alphas stop in lead within 3 % of the evaluated CSDA ranges at 10 and 20 MeV (0.0427 and
// 0.1196 g/cm^2, likewise from the former ranges, 1.49 and 1.13 times as long), the helium
// effective charge below 2 MeV per nucleon, the shell correction above.
TEST(StoppingPower, SlowProtonsAndAlphasInHeavyMedia)
{
  struct Case { Material medium; double T, S; };  // [MeV], [MeV cm^2/g]
  for (const Case &c : {Case{lead(), 0.25, 120.2}, Case{lead(), 0.5, 88.6}, Case{lead(), 1.0, 63.1},
                        Case{copper(), 0.25, 199.8}}) {
    const StoppingPower sp(c.medium);
    EXPECT_NEAR(mass_stopping(sp, proton_mass, 1.0, c.T) / c.S, 1.0, 0.1) << c.medium.Z << " " << c.T << " MeV";
  }
  StoppingPower sp(lead());
  struct RangeCase { double T, R; };  // [MeV], [g/cm^2]
  for (const RangeCase &c : {RangeCase{10.0, 0.0427}, RangeCase{20.0, 0.1196}})
    EXPECT_NEAR(sp.range(alpha_mass, 2.0, c.T) * cm_per_m * sp.get_material().density / c.R, 1.0, 0.03) << c.T;
  // Fully stripped above a few MeV per nucleon: four times the proton's loss at the same speed.
  const double T_p = 20.0, T_alpha = T_p * alpha_mass / proton_mass;  // [MeV]
  EXPECT_NEAR(mass_stopping(sp, alpha_mass, 2.0, T_alpha) / mass_stopping(sp, proton_mass, 1.0, T_p), 4.0, 4e-3);
  // Below, the helium ion carries its electrons part of the time: 0.6 to 0.8 of the charge squared
  // at 100 keV per nucleon (Ziegler, Biersack and Littmark's effective charge, 0.68).
  const double slow = mass_stopping(sp, alpha_mass, 2.0, 0.1 * alpha_mass / proton_mass) /
                      mass_stopping(sp, proton_mass, 1.0, 0.1);
  EXPECT_GT(slow, 4.0 * 0.6);
  EXPECT_LT(slow, 4.0 * 0.8);
}

namespace {
  struct ElectronTableCase {
    const char *name;
    Material medium;
    const char *file;
  };
  class ElectronRadiativeTables : public testing::TestWithParam<ElectronTableCase> {};
}

// Electrons of 10 keV to 1 GeV: the radiative loss within 10 % of the evaluated one (the
// bremsstrahlung's plateau below a few MeV and its approach to E / X0 fit these tables within 9 %;
// E / X0 times the high-energy fall alone was 93 % low at 10 keV, 15 % at 1 MeV), and the total
// loss within 3 % (the collision formula's own agreement).
TEST_P(ElectronRadiativeTables, RadiativeLossFollowsTheEvaluatedTables)
{
  const ElectronTableCase c = GetParam();
  const StoppingPower sp(c.medium);
  const double me = 0.51099895;  // [MeV/c^2]
  std::string path(QUOLVAR_TEST_DATA);
  path.append("/stopping/").append(c.file);
  std::ifstream in(path);
  double T, S_col, S_rad, S_tot, R, yield, delta;
  int rows = 0;
  while (in >> T >> S_col >> S_rad >> S_tot >> R >> yield >> delta) {
    ++rows;
    const double rad = -sp.radiative_dE_dx(me, -1.0, T) / cm_per_m / c.medium.density;
    EXPECT_NEAR(rad / S_rad, 1.0, 0.1) << c.name << " " << T << " MeV";
    EXPECT_NEAR(mass_stopping(sp, me, -1.0, T) / S_tot, 1.0, 0.03) << c.name << " " << T << " MeV";
  }
  EXPECT_EQ(rows, 81);
}

INSTANTIATE_TEST_SUITE_P(Media, ElectronRadiativeTables,
                         testing::Values(ElectronTableCase{"graphite", Material(42.70 / 2.0, 6.0, 12.011, 2.0, 78.0),
                                                           "estar_carbon.txt"},
                                         ElectronTableCase{"aluminium",
                                                           Material(24.01 / 2.699, 13.0, 26.9815, 2.699, 166.0),
                                                           "estar_aluminium.txt"}),
                         [](const testing::TestParamInfo<ElectronTableCase> &i) { return std::string(i.param.name); });

// Lead at 1 MeV: the radiative loss within 5 % of the evaluated 0.129 MeV cm^2/g (as the 32 % deficit
// measured against the tables with E / X0 times the high-energy fall alone, 0.0877, gives it).
TEST(StoppingPower, ElectronRadiativeLossInLead)
{
  const StoppingPower sp(0.5612, 82.0, 207.2, 11.35, 823.0);
  EXPECT_NEAR(-sp.radiative_dE_dx(0.51099895, -1.0, 1.0) / cm_per_m / 11.35 / 0.129, 1.0, 0.05);
}
