/*
 * Tests the Twiss table reader: how single words are read as numbers, independence from the
 * process's numeric locale, header keys for momentum, charge, rigidity, length and energy, rows
 * mapped onto named columns, refusal of malformed tables, and tilde expansion of file names. Each
 * test writes a small table with write_twiss_file and reads it with read_lattice_table, then
 * checks the fields of the returned table. Two tests change process-wide state, the numeric locale
 * and HOME, and put it back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "TwissTable.hh"
#include "twiss_files.hh"
#include "test_support.hh"

using namespace Brantle;

// A word and the value to_number must give it; a NaN value means the result must be NaN, since
// EXPECT_EQ never matches two NaNs.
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
// Only a leading number is read and the rest is ignored: "2.5mm" gives 2.5 and "1,5" gives 1.0.
// Words with no numeric prefix give 0, including a quoted number and the empty word.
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
  // Copied into a string because a later setlocale call may overwrite the text that this call
  // returns.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  // Both spellings of the codeset are tried, as installed locale names differ between systems.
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
    // Compiles the locale into dir/de_DE.UTF-8 and discards all output; a nonzero exit status, for
    // example when localedef is absent, leads to the skip below.
    const std::string cmd = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    std::filesystem::create_directories(dir);
    if (std::system(cmd.c_str()) == 0) {
      // LOCPATH makes setlocale look in the folder just built, so the locale can be found by the
      // name alone.
      setenv("LOCPATH", dir.c_str(), 1);
      if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        found = "de_DE.UTF-8";
    }
  }
  if (!found)
    GTEST_SKIP() << "no locale with a decimal comma available";
  // Without this guard the test would pass trivially under a locale that reads "." as the decimal
  // point.
  ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);  // the process locale really reads "1.5" as 1
  // The file is read while the comma locale is active; the saved locale comes back at once, so the
  // remaining checks and later tests run as before. PC 0.25 becomes 250.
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
// PC is scaled by 1000 and P_over_Q is Pc/Q, so 0.5 with charge 2 gives 500 and 250. Pc and Q
// default to 1 when their lines are absent.
INSTANTIATE_TEST_SUITE_P(
    Files, TwissHeader,
    ::testing::Values(RigidityCase{"@ PC %le 0.5\n@ CHARGE %le 2\n* L\n1\n", 500, 2, 250},
                      RigidityCase{"@ CHARGE %le 2\n@ PC %le 0.5\n* L\n1\n", 500, 2, 250},
                      // header after the data still applies; the later line wins
                      RigidityCase{"* L\n1\n@ PC %le 3\n2\n@ PC %le 0.5\n", 500, 1, 500},
                      RigidityCase{"* L\n1\n", 1, 1, 0},                          // no header: P/Q = 0
                      RigidityCase{"@ CHARGE %le -1\n", 1, -1, -1},               // charge alone
                      RigidityCase{"@ pc %le 7\n* L\n", 7000, 1, 7000}));  // keys in any case

TEST(TwissHeader, LengthAndEnergy)
{
  // LENGTH is kept as written, while ENERGY is scaled by 1000 like PC. A file with header lines
  // only gives no rows.
  const auto t = read_lattice_table(write_twiss_file("@ LENGTH %le 26.7\n@ ENERGY %le 0.938\n"));
  EXPECT_DOUBLE_EQ(t.length, 26.7);
  EXPECT_DOUBLE_EQ(t.E, 938.0);
  EXPECT_TRUE(t.rows.empty());
}

TEST(TwissRows, FieldsFollowTheColumnLine)
{
  const auto t = read_lattice_table(write_twiss_file(
      "\xEF\xBB\xBF@ PC %le 1\r\n"                       // a byte-order mark; CR LF line ends
      "DRIFT X 4\r"                                    // before any column line: no named field; a lone CR
      "* NAME KEYWORD L K1L S K2SL TILT\n"
      "$ %s %s %le %le %le %le %le\n"
      "# a comment, not a row\n"
      "\"QF1\" QUADRUPOLE 0.5 0.2 1 0.3 0.01\n"
      "\"\" MONITOR 0 0 2 0 0\n"                          // an empty quoted name
      "   \n\r\n\n"                                      // lines without words carry nothing
      "  # indented comment\n"
      "\"Q D\" quadrupole 0.5 -0.2 3 0 0\r\n"));         // a quoted text is one field
  ASSERT_FALSE(t.refused);
  EXPECT_EQ(t.Pc, 1000.0);
  ASSERT_EQ(t.rows.size(), 4u);
  // The row before the column line is counted and kept. It has a keyword, but since no columns are
  // named its other words fill no field, so L reads 0.
  EXPECT_EQ(t.rows_before_columns, 1u);
  EXPECT_EQ(t.first_row_line, 2u);
  EXPECT_EQ(t.rows[0].keyword, "DRIFT");
  EXPECT_EQ(t.rows[0].name, "");
  EXPECT_EQ(t.rows[0][L], 0.0);

  EXPECT_EQ(t.rows[1].keyword, "QUADRUPOLE");
  EXPECT_EQ(t.rows[1].name, "QF1");
  EXPECT_EQ(t.rows[1][L], 0.5);
  // Multipole columns are indexed by order from K0L and K0SL, so K0L + 1 is K1L and K0SL + 2 is
  // K2SL.
  EXPECT_EQ(t.rows[1][K0L + 1], 0.2);
  EXPECT_EQ(t.rows[1][K0SL + 2], 0.3);
  EXPECT_EQ(t.rows[1][TILT], 0.01);
  EXPECT_EQ(t.rows[1][ANGLE], 0.0);  // a column the table lacks

  EXPECT_EQ(t.rows[2].name, "");
  EXPECT_EQ(t.rows[2].keyword, "MONITOR");
  EXPECT_EQ(t.rows[3].name, "Q D");
  // The keyword is stored in upper case, whatever its case in the file.
  EXPECT_EQ(t.rows[3].keyword, "QUADRUPOLE");
  EXPECT_EQ(t.rows[3][K0L + 1], -0.2);
}

// A table that cannot be read as written is refused whole, with the file, the line, the column
// and the cause on one error line.
struct BrokenCase {
  const char *what, *text;
  const char *where;  // after "file '<path>', "
};
class TwissBroken : public ::testing::TestWithParam<BrokenCase> {};
TEST_P(TwissBroken, RefusedWithLineColumnAndCause)
{
  const auto c = GetParam();
  const std::string path = write_twiss_file(c.text);
  LatticeTable t;
  // error_line_of returns the single error line printed while the lambda runs. The table is
  // assigned inside the lambda so that its refused state and empty rows can be checked afterwards.
  EXPECT_EQ(error_line_of([&] { t = read_lattice_table(path); }), "error: file '" + path + "', " + c.where + "\n")
      << c.what;
  EXPECT_TRUE(t.refused);
  EXPECT_TRUE(t.rows.empty());
}
INSTANTIATE_TEST_SUITE_P(
    Tables, TwissBroken,
    ::testing::Values(
        BrokenCase{"text", "@ PC %le 1\n* NAME KEYWORD L K1L\nQ QUADRUPOLE 1 abc\n",
                   "line 3, column 'K1L': 'abc' is not a number"},
        BrokenCase{"empty quotes", "* NAME KEYWORD L\nQ DRIFT \"\"\n", "line 2, column 'L': '\"\"' is not a number"},
        BrokenCase{"unit", "* NAME KEYWORD L\nQ DRIFT 0.5x\n", "line 2, column 'L': '0.5x' is not a number"},
        BrokenCase{"infinite", "* NAME KEYWORD L K1L\n\nQ QUADRUPOLE 1 inf\n", "line 3, column 'K1L': inf is not a finite number"},
        BrokenCase{"nan", "* NAME KEYWORD L\nQ DRIFT nan\n", "line 2, column 'L': nan is not a finite number"},
        BrokenCase{"short", "* NAME KEYWORD L K1L\nQ QUADRUPOLE 1\n",
                   "line 2: the row has 3 fields where the column line names 4"},
        BrokenCase{"long", "* NAME KEYWORD L\nQ F DRIFT 1\n",
                   "line 2: the row has 4 fields where the column line names 3"},
        BrokenCase{"twice", "* L X L\n1 2 3\n", "line 1: the column line names 'L' twice (fields 1 and 3)"},
        BrokenCase{"header text", "@ PC %le one\n* L\n1\n", "line 1: the value 'one' of \"PC\" is not a number"},
        BrokenCase{"header empty", "@ CHARGE %le\n* L\n1\n", "line 1: the header line of \"CHARGE\" has no value"}),
    [](const auto &info) { return case_name(info.param.what); });
TEST(TwissFiles, MissingFileAndHomeExpansion)
{
  // A missing file only leaves opened false; it is not reported as a broken table.
  EXPECT_FALSE(read_lattice_table(twiss_folder() + "/absent.tfs").opened);

  write_twiss_file("* L\n2\n", "home.tfs");
  const char *home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  setenv("HOME", twiss_folder().c_str(), 1);
  // Read while HOME points at the test folder, before HOME is unset below.
  const auto t = read_lattice_table("~/home.tfs");
  std::string path;
  unsetenv("HOME");
  EXPECT_FALSE(expand_file_name("~/home.tfs", path));
  const auto unset = read_lattice_table("~/home.tfs");
  // A tilde that is not the first character is left unchanged and counts as success.
  EXPECT_TRUE(expand_file_name("a~/b", path));
  EXPECT_EQ(path, "a~/b");
  // If HOME was unset at the start, it stays unset.
  if (home)
    setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(t.opened);
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][L], 2.0);
  EXPECT_FALSE(unset.opened);
}

TEST(TwissFiles, ColumnNamesOfTheLatticeReader)
{
  // Indexing by order gives the names, so K0L + 20 is "K20L".
  EXPECT_EQ(lattice_column_names[K0L + 20], "K20L");
  EXPECT_EQ(lattice_column_names[K0SL], "K0SL");
  EXPECT_EQ(lattice_column_names[HARMON], "HARMON");
  EXPECT_EQ(lattice_column_names[KSI], "KSI");
}
