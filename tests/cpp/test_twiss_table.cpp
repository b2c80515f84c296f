#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "TwissTable.hh"
#include "twiss_files.hh"

using namespace Brantle;

struct NumberCase {
  const char *word;
  double value;
};
class TwissNumbers : public ::testing::TestWithParam<NumberCase> {};
TEST_P(TwissNumbers, ReadLikeStrtodAndZeroWhenNotANumber)
{
  const auto c = GetParam();
  const double v = to_number(c.word);
  if (std::isnan(c.value))
    EXPECT_TRUE(std::isnan(v));
  else
    EXPECT_EQ(v, c.value);
}
INSTANTIATE_TEST_SUITE_P(Words, TwissNumbers,
                         ::testing::Values(NumberCase{"1.25", 1.25}, NumberCase{"-3e-2", -0.03},
                                           NumberCase{"0x1p-2", 0.25}, NumberCase{"2.5mm", 2.5},
                                           NumberCase{"inf", INFINITY}, NumberCase{"-Infinity", -INFINITY},
                                           NumberCase{"nan", NAN}, NumberCase{"QF1", 0.0},
                                           NumberCase{"\"1.5\"", 0.0}, NumberCase{"", 0.0},
                                           NumberCase{"1,5", 1.0}));

// A locale whose decimal separator is a comma must not change how files are read.
TEST(TwissNumbers, DecimalPointWhateverTheProcessLocale)
{
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  const char *names[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8", "fr_FR.utf8"};
  const char *found = nullptr;
  for (const char *n : names)
    if (std::setlocale(LC_NUMERIC, n)) {
      found = n;
      break;
    }
  if (!found) {
    // Build one for this test when the system has none and the locale compiler is present.
    const std::string dir = twiss_folder() + "/locales";
    const std::string cmd = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    std::filesystem::create_directories(dir);
    if (std::system(cmd.c_str()) == 0) {
      setenv("LOCPATH", dir.c_str(), 1);
      if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        found = "de_DE.UTF-8";
    }
  }
  if (!found)
    GTEST_SKIP() << "no locale with a decimal comma available";
  ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);  // the process locale really reads "1.5" as 1
  const auto table = read_lattice_table(write_twiss_file("@ PC %le 0.25\n* KEYWORD L\nDRIFT 1.5\n"));
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(to_number("1.5"), 1.5);
  EXPECT_EQ(table.Pc, 250.0);
  ASSERT_EQ(table.rows.size(), 1u);
  EXPECT_EQ(table.rows[0][L], 1.5);
}

struct RigidityCase {
  const char *text;
  double Pc, Q, P_over_Q;
};
class TwissHeader : public ::testing::TestWithParam<RigidityCase> {};
TEST_P(TwissHeader, RigidityFromChargeAndMomentumWhereverTheLinesStand)
{
  const auto c = GetParam();
  const auto table = read_lattice_table(write_twiss_file(c.text));
  ASSERT_TRUE(table.opened);
  EXPECT_DOUBLE_EQ(table.Pc, c.Pc);
  EXPECT_DOUBLE_EQ(table.Q, c.Q);
  EXPECT_DOUBLE_EQ(table.P_over_Q, c.P_over_Q);
}
INSTANTIATE_TEST_SUITE_P(
    Files, TwissHeader,
    ::testing::Values(RigidityCase{"@ PC %le 0.5\n@ CHARGE %le 2\n* L\n1\n", 500, 2, 250},
                      RigidityCase{"@ CHARGE %le 2\n@ PC %le 0.5\n* L\n1\n", 500, 2, 250},
                      // header after the data still applies; the later line wins
                      RigidityCase{"* L\n1\n@ PC %le 3\n2\n@ PC %le 0.5\n", 500, 1, 500},
                      RigidityCase{"* L\n1\n", 1, 1, 0},                          // no header: P/Q = 0
                      RigidityCase{"@ CHARGE %le -1\n", 1, -1, -1},               // charge alone
                      RigidityCase{"@ PC %le\n@ pc %le 7\n* L\n", 7000, 1, 7000}));  // no value; keys in any case

TEST(TwissHeader, LengthAndEnergy)
{
  const auto t = read_lattice_table(write_twiss_file("@ LENGTH %le 26.7\n@ ENERGY %le 0.938\n"));
  EXPECT_DOUBLE_EQ(t.length, 26.7);
  EXPECT_DOUBLE_EQ(t.E, 938.0);
  EXPECT_TRUE(t.rows.empty());
}

TEST(TwissRows, FieldsFollowTheColumnLineInForce)
{
  const auto t = read_lattice_table(write_twiss_file(
      "DRIFT X 4\n"                                  // before any column line: all absent
      "* NAME KEYWORD L K1L S K2SL TILT\n"
      "$ %s %s %le %le %le %le %le\n"
      "\"QF1\" QUADRUPOLE 0.5 0.2 1 0.3 0.01\n"
      "\" MONITOR\n"                                  // short row; a lone quote names nothing
      "\"Q F\" QUADRUPOLE 0.5 0.2 1 0.3\n"            // a blank inside quotes shifts the fields
      "   \n\r\n\n"                                   // lines without words carry nothing
      "* L K1L\n"                                     // moves L and K1L only
      "QD 7 0.6 -0.2 5 5 0\r\n"));
  ASSERT_EQ(t.rows.size(), 5u);
  EXPECT_EQ(t.rows[0].keyword, "DRIFT");
  EXPECT_EQ(t.rows[0].name, "");
  EXPECT_EQ(t.rows[0][L], 0.0);

  EXPECT_EQ(t.rows[1].keyword, "QUADRUPOLE");
  EXPECT_EQ(t.rows[1].name, "QF1");
  EXPECT_EQ(t.rows[1][L], 0.5);
  EXPECT_EQ(t.rows[1][K0L + 1], 0.2);
  EXPECT_EQ(t.rows[1][K0SL + 2], 0.3);
  EXPECT_EQ(t.rows[1][TILT], 0.01);
  EXPECT_EQ(t.rows[1][ANGLE], 0.0);  // a column the table lacks

  EXPECT_EQ(t.rows[2].name, "");
  EXPECT_EQ(t.rows[2].keyword, "MONITOR");
  EXPECT_EQ(t.rows[2][L], 0.0);  // beyond the end of the row

  EXPECT_EQ(t.rows[3].name, "Q");
  EXPECT_EQ(t.rows[3].keyword, "F");
  EXPECT_EQ(t.rows[3][L], 0.0);  // the word QUADRUPOLE
  EXPECT_EQ(t.rows[3][K0L + 1], 0.5);

  // The second column line moved L to 0 and K1L to 1; NAME, KEYWORD, K2SL and TILT stay.
  EXPECT_EQ(t.rows[4].name, "QD");
  EXPECT_EQ(t.rows[4].keyword, "7");
  EXPECT_EQ(t.rows[4][L], 0.0);
  EXPECT_EQ(t.rows[4][K0L + 1], 7.0);
  EXPECT_EQ(t.rows[4][K0SL + 2], 5.0);
  EXPECT_EQ(t.rows[4][TILT], 0.0);
}

TEST(TwissRows, NameGivenTwiceTakesItsLaterPosition)
{
  const auto t = read_lattice_table(write_twiss_file("* L X L\n1 2 3\n"));
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][L], 3.0);
}

TEST(TwissFiles, MissingFileAndHomeExpansion)
{
  EXPECT_FALSE(read_lattice_table(twiss_folder() + "/absent.tfs").opened);

  write_twiss_file("* L\n2\n", "home.tfs");
  const char *home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  setenv("HOME", twiss_folder().c_str(), 1);
  const auto t = read_lattice_table("~/home.tfs");
  std::string path;
  unsetenv("HOME");
  EXPECT_FALSE(expand_file_name("~/home.tfs", path));
  const auto unset = read_lattice_table("~/home.tfs");
  EXPECT_TRUE(expand_file_name("a~/b", path));
  EXPECT_EQ(path, "a~/b");
  if (home)
    setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(t.opened);
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][L], 2.0);
  EXPECT_FALSE(unset.opened);
}

TEST(TwissFiles, ColumnNamesOfTheLatticeReader)
{
  EXPECT_EQ(lattice_column_names[K0L + 20], "K20L");
  EXPECT_EQ(lattice_column_names[K0SL], "K0SL");
  EXPECT_EQ(lattice_column_names[HARMON], "HARMON");
  EXPECT_EQ(lattice_column_names[KSI], "KSI");
}
