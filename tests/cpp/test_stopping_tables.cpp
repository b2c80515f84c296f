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

  // Where the library holds a medium's evaluated table [fraction of the table's value]: the
  // electronic stopping from 0.03 to 0.3 MeV (around the maximum, where the stopping of real
  // media scatters about any form in Z and I: copper lies above the forms, aluminium and lead
  // below), from 0.3 to 4 MeV (the join to Bethe's formula) and from 4 MeV on (Bethe's formula
  // with its corrections); the CSDA range from 1 to 10 MeV and above; the place of the maximum
  // (a ratio to the table's). Each is the measured agreement rounded up by a fifth of itself
  // (or 0.2 % of the value), so that a change of the forms or of a constant shows.
  struct Holds {
    double near_maximum, join, bethe;  // stopping
    double range_low, range_high;      // CSDA range
    double maximum_lo, maximum_hi;     // the maximum's place
  };
  struct TableCase {
    const char *name;  // medium
    Material medium;
    const char *file;  // of the test data
    Holds holds;
  };
  class ProtonTables : public testing::TestWithParam<TableCase> {};
}

// Protons from 0.03 to 1000 MeV (above, the tables' density effect of the named media, fitted
// anew, differs from the general rule of a medium given by numbers) against the evaluated tables, row by row: electronic stopping and
// CSDA range within what the library holds for the medium (Holds above), and the maximum of the
// stopping at its place. (The named water's I of 79.7 eV lowers its loss by up to 1.3 % against
// the tables' 75 eV and lengthens its ranges by 1 %.)
TEST_P(ProtonTables, LossAndRangeFollowTheEvaluatedTables)
{
  const TableCase c = GetParam();
  StoppingPower sp(c.medium);
  const std::map<double, Row> rows = table(c.file);
  ASSERT_GT(rows.size(), 100u);
  double table_peak = 0.0, T_table_peak = 0.0;
  for (const auto &[T, r] : rows) {
    if (T < 0.03 || T > 1000.0)
      continue;
    const double tolerance = T < 0.3 ? c.holds.near_maximum : T < 4.0 ? c.holds.join : c.holds.bethe;
    EXPECT_NEAR(mass_stopping(sp, proton_mass, 1.0, T) / r.S, 1.0, tolerance) << c.name << " " << T << " MeV";
    if (T >= 1.0) {
      const double range_tolerance = T <= 10.0 ? c.holds.range_low : c.holds.range_high;
      EXPECT_NEAR(sp.range(proton_mass, 1.0, T) * cm_per_m * c.medium.density / r.R, 1.0, range_tolerance)
        << c.name << " " << T << " MeV";
    }
    if (r.S > table_peak)
      table_peak = r.S, T_table_peak = T;
  }
  double peak = 0.0, T_peak = 0.0;
  for (double lg = -2.0; lg < 0.0; lg += 1e-3) {
    const double T = std::pow(10.0, lg), S = mass_stopping(sp, proton_mass, 1.0, T);
    if (S > peak)
      peak = S, T_peak = T;
  }
  EXPECT_GT(T_peak / T_table_peak, c.holds.maximum_lo) << c.name;
  EXPECT_LT(T_peak / T_table_peak, c.holds.maximum_hi) << c.name;
}

// measured: water (the named medium, with low-velocity constants of its own fitted to its table)
// 1.1 % / 0.9 % / 1.3 %, ranges 1.1 % / 1.2 %, maximum at the table's (1.00; the tolerance is a
// table node either side);
// water by its Z and A with the tables' I 14.5 % / 6.2 % / 1.3 %, 3.9 % / 0.1 %, 0.91 (its low-velocity
// Z, from I, is 7.5 for the named water's 6.6); aluminium 14.4 % / 1.6 % / 1.0 %, 0.7 % / 0.5 %,
// 1.35; copper 14.4 % / 2.6 % / 1.7 %, 2.3 % / 1.1 %, 0.75.
INSTANTIATE_TEST_SUITE_P(
  Media, ProtonTables,
  testing::Values(TableCase{"water", Material("water"), "pstar_water.txt", {0.013, 0.011, 0.016, 0.013, 0.015, 0.94, 1.06}},
                  // a molecule by its Z and A, with the tables' I
                  TableCase{"water_by_numbers", Material(36.08, 10.0, 10.0 / 0.55509, 1.0, 75.0), "pstar_water.txt",
                            {0.175, 0.075, 0.016, 0.047, 0.003, 0.86, 0.96}},
                  TableCase{"aluminium", Material(0.0, 13.0, 26.9815, 2.699, 166.0), "pstar_aluminium.txt",
                            {0.173, 0.019, 0.013, 0.008, 0.006, 1.3, 1.4}},
                  TableCase{"copper", Material(0.0, 29.0, 63.546, 8.96, 322.0), "pstar_copper.txt",
                            {0.173, 0.032, 0.021, 0.028, 0.014, 0.7, 0.8}}),
  [](const testing::TestParamInfo<TableCase> &i) { return std::string(i.param.name); });

namespace {
  // Lead and copper given by numbers (Z, A [g/mol], density [g/cm^3], I [eV] of the tables).
  Material lead() { return Material(0.0, 82.0, 207.2, 11.35, 823.0); }
  Material copper() { return Material(0.0, 29.0, 63.546, 8.96, 322.0); }
}

// Lead in Bethe's regime: the evaluated electronic stopping at 20 MeV, 11.16 MeV cm^2/g, within 1 %
// (measured 0.2 %; Bethe's formula without corrections gives 11.59, with Barkas and Berger's shell
// correction undamped 10.69); from 8 MeV on the loss is Bethe's with the shell correction (damped
// by 1 / (1 + (I / 814 eV)^4) in heavy media) and Bloch's term, as written here from their
// published forms: within 1e-6 for protons and alphas.
TEST(StoppingPower, LeadFollowsBethesFormulaWithItsCorrections)
{
  const StoppingPower sp(lead());
  EXPECT_NEAR(mass_stopping(sp, proton_mass, 1.0, 20.0) / 11.16, 1.0, 0.01);
  const double K = 0.3070749277362812, me = 0.51099895, I = 823e-6, Z = 82.0, ZA = 82.0 / 207.2;  // MeV
  const double damping = 1.0 / (1.0 + std::pow(823.0 / 814.0, 4));
  struct Case { double mass, Q, T_per_proton_mass; };
  for (const Case c : {Case{proton_mass, 1.0, 8.0}, Case{proton_mass, 1.0, 25.0}, Case{alpha_mass, 2.0, 10.0},
                       Case{alpha_mass, 2.0, 25.0}}) {
    const double gamma = 1.0 + c.T_per_proton_mass / proton_mass, bg2 = gamma * gamma - 1.0;
    const double beta2 = bg2 / (gamma * gamma), r = me / c.mass;
    const double T_max = 2 * me * bg2 / (1 + 2 * gamma * r + r * r);
    const double e2 = 1.0 / bg2, e4 = e2 * e2, e6 = e4 * e2, I_eV = 823.0;
    const double shell = damping / Z *
                         ((0.422377 * e2 + 0.0304043 * e4 - 0.00038106 * e6) * 1e-6 * I_eV * I_eV +
                          (3.858019 * e2 - 0.1667989 * e4 + 0.00157955 * e6) * 1e-9 * I_eV * I_eV * I_eV);
    const double y2 = c.Q * c.Q * 7.2973525693e-3 * 7.2973525693e-3 / beta2;
    const double bloch = -y2 * (1.202 - y2 * (1.042 - 0.855 * y2 + 0.343 * y2 * y2));
    // (no density effect: lead's starts at beta gamma of 10^x0, above these speeds)
    const double S = K * ZA * c.Q * c.Q / beta2 * (0.5 * std::log(2 * me * bg2 * T_max / (I * I)) - beta2 - shell + bloch);
    const double T = (gamma - 1.0) * c.mass;
    EXPECT_NEAR(mass_stopping(sp, c.mass, c.Q, T) / S, 1.0, 1e-6) << c.mass << " " << T;
  }
}

// Slow protons in heavy media, where Bethe's formula fails: the evaluated electronic stopping of
// lead at 0.03 to 1 MeV and of copper at 0.25 MeV [MeV cm^2/g], as the ratios measured against the
// tables with former losses give them, within 16 % (lead lies 14 % below the low-velocity forms'
// values near its maximum: measured 14.3 %; 6 % at 0.5 MeV, 1 % at 1 MeV). Alphas stop in lead
// within 10 % and 4 % of the evaluated CSDA ranges at 10 and 20 MeV (0.0427 and 0.1196 g/cm^2, likewise
// from former ranges, 1.49 and 1.13 times as long; measured 9.4 % and 3.1 % long: lead's loss
// below 1 MeV per nucleon), and 3 MeV protons within 3 % of the tables' 0.0558 g/cm^2 (measured
// 2.3 %); the helium effective charge below 2 MeV per nucleon, Bethe's formula above.
TEST(StoppingPower, SlowProtonsAndAlphasInHeavyMedia)
{
  struct Case { Material medium; double T, S, tolerance; };  // [MeV], [MeV cm^2/g]
  for (const Case &c : {Case{lead(), 0.03, 78.72, 0.16}, Case{lead(), 0.08, 114.5, 0.16}, Case{lead(), 0.15, 127.6, 0.16},
                        Case{lead(), 0.25, 120.2, 0.16}, Case{lead(), 0.5, 88.6, 0.08}, Case{lead(), 1.0, 63.1, 0.03},
                        Case{copper(), 0.25, 199.8, 0.05}}) {
    const StoppingPower sp(c.medium);
    EXPECT_NEAR(mass_stopping(sp, proton_mass, 1.0, c.T) / c.S, 1.0, c.tolerance) << c.medium.Z << " " << c.T << " MeV";
  }
  StoppingPower sp(lead());
  struct RangeCase { double mass, Q, T, R, tolerance; };  // [MeV], [g/cm^2]
  for (const RangeCase &c : {RangeCase{alpha_mass, 2.0, 10.0, 0.0427, 0.11}, RangeCase{alpha_mass, 2.0, 20.0, 0.1196, 0.04},
                             RangeCase{proton_mass, 1.0, 3.0, 0.0558, 0.03}})
    EXPECT_NEAR(sp.range(c.mass, c.Q, c.T) * cm_per_m * sp.get_material().density / c.R, 1.0, c.tolerance) << c.T;
  // Fully stripped above a few MeV per nucleon: four times the proton's loss at the same speed, less
  // Bloch's term, which goes as the charge squared (1.1e-3 of the loss here: 1e-4).
  const double T_p = 20.0, T_alpha = T_p * alpha_mass / proton_mass;  // [MeV]
  EXPECT_NEAR(mass_stopping(sp, alpha_mass, 2.0, T_alpha) / mass_stopping(sp, proton_mass, 1.0, T_p), 4.0 * (1 - 1.1e-3),
              4e-4);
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
