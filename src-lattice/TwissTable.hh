// Twiss-table text files of the optics program Brantle.
//
// A table is read line by line; a line ends at LF, CR LF or a lone CR, and a UTF-8 byte-order
// mark before the first line is skipped. A line without words is skipped, and so is a comment
// line (its first word begins with '#'); every other line is classified by its first character:
// '@' a header line ("@ KEY %format value"), '*' the column line naming the fields of the data
// rows, '$' the format line (ignored), anything else a data row. Lines are cut into words at
// whitespace, except that a text in quotation marks is one word with its blanks. Header keys,
// column names and element keywords are read whatever their case.
//
// The readers take a table as it is written or not at all: a number field (of a column or of a
// header key that a reader uses) must be one number in the "C" locale whatever the locale of the
// process, finite in the data rows; a data row after the column line has one field per named
// column; a column is named once. Any other content ends the reading with one error line naming
// the file, the line, the column and the cause ("file 't.tfs', line 7, column 'K1L': 'abc' is not
// a number"), and the reader returns nothing of the file.
//
// Both the lattice reader and the transfer line read this format through TwissTableReader.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "WholeFile.hh"
#include "messages.hh"

namespace Brantle {

  // Number at the start of a word: strtod rules in the "C" locale (decimal, hexadecimal, inf,
  // nan); 0 when the word does not begin with a number.
  double to_number(std::string_view word);
  // The whole word as one number (strtod rules in the "C" locale); false when it is empty or
  // anything but a number stands in it ("abc", "\"\"", "0.5x").
  bool parse_number(std::string_view word, double &value);

  // A text field without one leading and then one trailing double quote.
  std::string_view strip_quotes(std::string_view word);

  // Expands a leading '~' into the value of HOME. False when the name needs HOME and HOME is
  // not set (no path can be formed); other names are returned unchanged.
  bool expand_file_name(const std::string &file_name, std::string &path);

  enum class LineKind { Header, Columns, Format, Data };

  class TwissTableReader {
  public:
    // Opens the file (after expanding '~'); is_open() tells whether that worked. A directory is
    // not opened.
    explicit TwissTableReader(const std::string &file_name);
    bool is_open() const { return source && source->is_open(); }
    // Why the file is not open: MissingFile when nothing is at the path, File otherwise (a
    // directory, no permission, HOME unset).
    Quolvar::ErrorKind open_error_kind() const { return open_error; }
    // Lines hold at most this many bytes and no NUL byte: a longer line or a NUL (a file that is
    // not a text table, /dev/zero, /dev/urandom) ends the reading with "file '<name>' has a line
    // longer than <n> bytes" or "file '<name>' holds a NUL byte in line <k>: it is not a text
    // table" on the error channel, and so does a device (which may never end): "file '<name>' is
    // a device, not a table file". not_a_table() then turns true; the readers return nothing of
    // the file. A long read answers the user's interrupt between lines. So does a table that is
    // not read as written (above): "file '<name>', line <k>[, column '<C>']: <cause>".
    static constexpr size_t max_line_bytes = size_t(4) << 20;
    bool not_a_table() const { return refused != Refusal::None; }

    // Reads the next line that holds at least one word; false at the end of the file. A column
    // line updates the column positions before it is returned.
    bool next();

    LineKind kind() const { return line_kind; }
    const std::vector<std::string_view> &words() const { return line_words; }

    // Header line: its key (word 1) and its value (word 3 read as a number, 0 when absent).
    std::string_view header_key() const;
    double header_value() const;
    // True when the header value read by header_number is finite (and not below 0 where
    // `not_negative`); otherwise the table is refused naming the file, the line, the key and the value.
    bool header_in_range(double value, bool not_negative);
    // The value of a header line whose key the reader uses: false, with the table refused, when
    // it is missing or not a number.
    bool header_number(double &value);

    // Ends the reading of a table that cannot be read as written: the error line "file '<name>',
    // line <k>: <cause>" (", column '<column>'" after the line when one is given); not_a_table()
    // then turns true and next() returns false.
    void refuse(const std::string &cause, std::string_view column = {});
    // A line that a refusal writes before its own (a reader's own summary line).
    void set_refusal_preface(std::string line) { refusal_preface = std::move(line); }
    size_t line_number() const { return lines_read; }  // of the line last returned, from 1
    const std::string &name() const { return file_name; }
    // The fields that the column line in force names (0 before any column line).
    size_t named_columns() const { return n_named; }

    // Position of a named column in the data rows, -1 when no column line has named it. A later
    // column line moves only the names it holds; a name given twice takes its later position.
    long column(std::string_view name) const;
    // Counts the column lines read so far: consumers cache positions and refresh them when it grows.
    size_t column_lines() const { return n_column_lines; }

    // Data row fields at a column position; a position of -1 or beyond the row reads as absent:
    // 0 for a number, `absent` for a text (quotes stripped).
    double number(long position) const;
    // The number of a data row field (0 for a column the table lacks, position -1): false, with
    // the table refused, when the field is not one finite number. `column` names it.
    bool finite_number(long position, std::string_view column, double &value);
    std::string_view text(long position, std::string_view absent) const;

  private:
    std::unique_ptr<File_StreamBuf> source;  // waits on a FIFO answering the user's interrupt
    std::istream file{nullptr};
    std::string file_name;
    Quolvar::ErrorKind open_error = Quolvar::ErrorKind::File;
    enum class Refusal { None, Device, TooLong, Nul, Content };
    Refusal refused = Refusal::None;
    size_t lines_read = 0;
    std::string line;
    std::vector<std::string_view> line_words;
    LineKind line_kind = LineKind::Data;
    std::unordered_map<std::string, long> positions;
    size_t n_column_lines = 0;
    size_t n_named = 0;
    std::string refusal_preface;
  };

  // The numeric columns of the lattice reader, in the order of a row record.
  enum LatticeColumn : size_t {
    L = 0,
    K0L = 1,    // K0L ... K20L at K0L + n
    K0SL = 22,  // K0SL ... K20SL at K0SL + n
    KSI = 43,
    ANGLE,
    E1,
    E2,
    HGAP,
    FINT,
    HKICK,
    VKICK,
    TILT,
    VOLT,
    LAG,
    FREQ,
    HARMON,
    n_lattice_columns
  };
  constexpr size_t n_multipole_orders = 21;  // orders 0 ... 20
  static_assert(n_lattice_columns <= 64, "a row's column bits fit one word");
  extern const std::array<std::string, n_lattice_columns> lattice_column_names;

  // One data row of a lattice table: keyword, name and the numeric columns.
  struct LatticeRow {
    std::string keyword;  // "DRIFT" when the table has no KEYWORD column
    std::string name;     // empty when the table has no NAME column
    std::array<double, n_lattice_columns> value;  // 0 for columns the table lacks
    size_t line = 0;      // line of the file, from 1
    uint64_t present = 0;  // bit i set when the column line in force names column i
    double operator[](size_t i) const { return value[i]; }
    bool has(size_t i) const { return (present >> i) & 1u; }
  };

  // A whole lattice table: the header values in force at the end of the file and the rows in
  // file order.
  struct LatticeTable {
    bool opened = false;
    Quolvar::ErrorKind open_error = Quolvar::ErrorKind::File;  // why it is not open
    bool refused = false;  // not read as written: told on the error channel, no row kept
    size_t rows_before_columns = 0;  // data rows before any column line: zero-length drifts
    size_t first_row_line = 0;       // line of the first data row (0 without one)
    size_t column_line = 0;          // line of the last column line (0 without one)
    bool has_keyword = false;        // a column line named KEYWORD
    bool has_length = false;         // a column line named L
    double Q = 1.0;         // [e] charge of the reference particle ("CHARGE")
    double Pc = 1.0;        // [MeV/c] reference momentum ("PC", given in GeV/c)
    bool has_Pc = false;    // a "PC" line was read (without one the strengths have no scale)
    double P_over_Q = 0.0;  // [MeV/c/e] rigidity, recomputed at each "CHARGE" or "PC" line
    double length = 0.0;    // [m] machine length ("LENGTH")
    double E = 0.0;         // [MeV] total energy of the reference particle ("ENERGY", in GeV)
    double mass = -1.0;     // [MeV/c^2] of the reference particle ("MASS", in GeV); -1 without one
    // Major release of the program that wrote the table (first number of "ORIGIN"); 0 without
    // such a line.
    int origin_release = 0;
    std::vector<LatticeRow> rows;
  };

  LatticeTable read_lattice_table(const std::string &file_name);

  // Releases from this one on write RBEND rows as the equivalent sector bend: L is the arc
  // length and E1, E2 already include ANGLE/2.
  constexpr int first_release_with_sector_rbend_rows = 5;

}
