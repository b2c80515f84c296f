/*
 * Reads a whitespace-separated table file line by line and builds a lattice table from it.
 * TwissTableReader::next reads one bounded line, splits it into words that point into the line
 * buffer, and sorts it as header, column, format or data line. It remembers which field each
 * column name sits in. Column lookups and number reads work on the current line only, and its
 * words change on the next call. The first content problem is reported once, and from then on next
 * returns false. read_lattice_table drives the reader, keeping header values in MeV and one row of
 * column values per data line.
 */
#include "TwissTable.hh"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <locale.h>

#include "interrupt.hh"
#include "messages.hh"

namespace Brantle {

  namespace {
    // The "C" locale, made once: numbers in twiss files always use the decimal point.
    locale_t c_locale()
    {
      // The locale is created at the first call and kept in a function-local static, so later
      // calls reuse it.
      static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
      return loc;
    }

    // The cast avoids passing a negative char to isspace, which is undefined.
    bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

    // std::getline with a bound: false at the end of the input with nothing read, or when the
    // line grows beyond max bytes (too_long set) or holds a NUL byte (nul set: no text).
    bool read_line(std::istream &in, std::string &line, size_t max, bool &too_long, bool &nul)
    {
      line.clear();
      std::streambuf *buffer = in.rdbuf();
      // any is false only on the first pass, so end of input before any byte returns false. Input
      // "abc" with no newline returns true with "abc", and the next call returns false.
      for (bool any = false;; any = true) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
          in.setstate(std::ios::eofbit);
          return any;
        }
        if (c == '\n')
          return true;
        if (c == '\r') {  // CR LF, or a lone CR of old Mac files
          // The byte is only peeked, so a lone CR leaves the next line's first byte in place.
          if (buffer->sgetc() == '\n')
            buffer->sbumpc();
          return true;
        }
        // Returning false ends next()'s read loop, and next() then turns nul into Refusal::Nul.
        if (c == '\0') {
          nul = true;
          return false;
        }
        // The test comes before the push, so a line of exactly max bytes is accepted and a line of
        // max + 1 bytes is refused.
        if (line.size() >= max) {
          too_long = true;
          return false;
        }
        line.push_back(char(c));
      }
    }

    constexpr size_t lines_between_interrupt_checks = 4096;

    // strtod in the "C" locale from the start of a non-empty word; `used` counts the characters
    // that made the number (0 when it does not begin with one).
    double read_number(std::string_view word, size_t &used)
    {
      // strtod needs a terminated string: words are copied, into a stack buffer when short.
      char buffer[64];
      std::string copy;
      const char *begin;
      // Up to 63 characters fit in the buffer along with the terminating NUL.
      if (word.size() < sizeof buffer) {
        word.copy(buffer, word.size());
        buffer[word.size()] = '\0';
        begin = buffer;
      } else {
        copy.assign(word);
        begin = copy.c_str();
      }
      char *end = nullptr;
      const double value = strtod_l(begin, &end, c_locale());
      // end stays at begin when strtod_l reads nothing, so used is 0.
      used = size_t(end - begin);
      return value;
    }
  }

  // Lenient: "12abc" gives 12, and a word that does not begin with a number gives 0.
  double to_number(std::string_view word)
  {
    if (word.empty())
      return 0.0;
    size_t used = 0;
    const double value = read_number(word, used);
    return used == 0 ? 0.0 : value;
  }

  // Strict: the whole word must be the number, so "12abc" is false. A leading blank is refused
  // because strtod would skip it. Words like "nan" or "inf" still parse, which is why the range
  // checks below test for finite values.
  bool parse_number(std::string_view word, double &value)
  {
    if (word.empty() || is_space(word.front()))
      return false;
    size_t used = 0;
    value = read_number(word, used);
    return used == word.size();
  }

  // One quote is taken from each end, so "\"QF 1\"" gives QF 1. A lone quote character gives an
  // empty view.
  std::string_view strip_quotes(std::string_view word)
  {
    if (!word.empty() && word.front() == '"')
      word.remove_prefix(1);
    if (!word.empty() && word.back() == '"')
      word.remove_suffix(1);
    return word;
  }

  // Only a leading ~ is replaced by HOME: "~/a" becomes HOME + "/a". Without HOME set, the result
  // is false.
  bool expand_file_name(const std::string &file_name, std::string &path)
  {
    if (file_name.empty() || file_name.front() != '~') {
      path = file_name;
      return true;
    }
    const char *home = std::getenv("HOME");
    if (home == nullptr)
      return false;
    path = std::string(home) + file_name.substr(1);
    return true;
  }

  // The constructor can end in four ways. Without HOME, or for a directory, it returns with
  // nothing opened and no open_error. A missing path sets MissingFile, and an unreadable file sets
  // Permission. A device is opened but refused, so next() reads nothing from it.
  TwissTableReader::TwissTableReader(const std::string &file_name) : file_name(file_name)
  {
    std::string path;
    if (!expand_file_name(file_name, path))
      return;
    std::error_code ec;
    // The error_code overload does not throw; if status fails, the type is checked as it comes
    // back.
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
      open_error = Quolvar::ErrorKind::MissingFile;
      return;
    }
    if (status.type() == std::filesystem::file_type::directory)
      return;
    source = std::make_unique<File_StreamBuf>(path);
    if (source->is_open())
      file.rdbuf(source.get());
    else if (source->error() == EACCES || source->error() == EPERM)
      open_error = Quolvar::ErrorKind::Permission;  // there, but not to be read by this user
    const auto type = status.type();
    const bool device = type == std::filesystem::file_type::character || type == std::filesystem::file_type::block;
    if (source->is_open() && device) {
      refused = Refusal::Device;
      Quolvar::error(Quolvar::ErrorKind::File) << "file '" << file_name << "' is a device, not a table file\n";
    }
  }

  bool TwissTableReader::next()
  {
    if (!source || !source->is_open())
      return false;
    bool too_long = false, nul = false;
    // refused is tested before each line, so a refusal set in this call or earlier stops reading.
    while (refused == Refusal::None && read_line(file, line, max_line_bytes, too_long, nul)) {
      // lines_read counts every line, comments and blank lines included, so refusal messages give
      // file line numbers.
      if (++lines_read % lines_between_interrupt_checks == 0)
        Quolvar::check_interrupt();
      // a byte-order mark, as some editors write it before UTF-8 text
      if (lines_read == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
        line.erase(0, 3);
      line_words.clear();
      const char *p = line.data(), *end = p + line.size();
      // A word is a run of non-blanks. An opening quote jumps to its closing quote first, so
      // blanks inside quotes stay in the word. An unclosed quote falls back to splitting at
      // blanks.
      while (p < end) {
        while (p < end && is_space(*p))
          ++p;
        const char *w = p;
        // a quoted text is one field, blanks and all ("QF 1" names QF 1)
        if (p < end && *p == '"')
          if (const void *close = std::memchr(p + 1, '"', size_t(end - p - 1)))
            p = static_cast<const char *>(close);
        while (p < end && !is_space(*p))
          ++p;
        if (p > w)
          line_words.emplace_back(w, size_t(p - w));
      }
      // A line without words (empty, or blanks and a stray carriage return) carries nothing.
      if (line_words.empty() || line_words.front().front() == '#')  // no words, or a comment
        continue;
      // Header keys and column names are read whatever their case (some writers use lower case).
      const auto to_upper = [this](std::string_view word) {
        // The word's offset within line is found from its pointer, and the upper-casing is done in
        // place, so the views show the new text.
        for (size_t k = size_t(word.data() - line.data()), e = k + word.size(); k < e; ++k)
          line[k] = char(std::toupper(static_cast<unsigned char>(line[k])));
      };
      // The line's raw first byte decides the kind, so a line with a leading blank before @ or *
      // is read as data.
      switch (line.front()) {
      case '@':
        line_kind = LineKind::Header;
        // Only the key, word 1, is upper-cased; words 2 and 3 carry the format and the value.
        if (line_words.size() > 1)
          to_upper(line_words[1]);
        break;
      case '*': {
        line_kind = LineKind::Columns;
        // a name given twice leaves its fields undecided: which of them is the column?
        std::unordered_map<std::string_view, size_t> seen;
        for (size_t i = 1; i < line_words.size(); ++i) {
          to_upper(line_words[i]);
          const auto [at, fresh] = seen.emplace(line_words[i], i);
          if (!fresh) {
            refuse("the column line names '" + std::string(line_words[i]) + "' twice (fields " +
                   std::to_string(at->second) + " and " + std::to_string(i) + ")");
            return false;
          }
        }
        // Word 0 is the "*", so field i is position i - 1 in a data row. "* NAME KEYWORD L" gives
        // NAME 0, KEYWORD 1, L 2. Names from an earlier column line that this one leaves out stay
        // in positions.
        for (size_t i = 1; i < line_words.size(); ++i)
          positions[std::string(line_words[i])] = long(i - 1);
        n_named = line_words.size() - 1;
        ++n_column_lines;
        break;
      }
      case '$':
        line_kind = LineKind::Format;
        break;
      default:
        line_kind = LineKind::Data;
        // each field stands under its column: a row with a field more or less shifts them all
        if (n_column_lines > 0 && line_words.size() != n_named) {
          refuse("the row has " + std::to_string(line_words.size()) + " fields where the column line names " +
                 std::to_string(n_named) + "");
          return false;
        }
      }
      return true;
    }
    // A row or column refusal, or a device refused at construction, was already reported, so
    // nothing more is printed here.
    if (refused != Refusal::None)
      return false;  // told when it was found
    if (too_long)
      refused = Refusal::TooLong;
    else if (nul)
      refused = Refusal::Nul;
    switch (refused) {
    case Refusal::Device:
      break;
    case Refusal::TooLong:
      Quolvar::error(Quolvar::ErrorKind::File)
          << "file '" << file_name << "' has a line longer than " << max_line_bytes << " bytes\n";
      break;
    case Refusal::Nul:
      Quolvar::error(Quolvar::ErrorKind::File)
          << "file '" << file_name << "' holds a NUL byte in line " << lines_read + 1 << ": it is not a text table\n";
      break;
    case Refusal::None:
    case Refusal::Content:
      break;
    }
    return false;
  }

  // Only the first refusal prints, preceded by refusal_preface when one is set. Later refusals are
  // silent.
  void TwissTableReader::refuse(const std::string &cause, std::string_view column)
  {
    if (refused != Refusal::None)
      return;
    refused = Refusal::Content;
    if (!refusal_preface.empty())
      Quolvar::error(Quolvar::ErrorKind::File) << refusal_preface;
    auto &out = Quolvar::error(Quolvar::ErrorKind::File);
    out << "file '" << file_name << "', line " << lines_read;
    if (!column.empty())
      out << ", column '" << column << "'";
    out << ": " << cause << "\n";
  }

  bool TwissTableReader::header_number(double &value)
  {
    // A header line reads "@ KEY format value", so the value is word 3.
    if (line_words.size() < 4) {
      refuse("the header line of \"" + std::string(header_key()) + "\" has no value");
      return false;
    }
    if (!parse_number(line_words[3], value)) {
      refuse("the value '" + std::string(line_words[3]) + "' of \"" + std::string(header_key()) +
             "\" is not a number");
      return false;
    }
    return true;
  }

  bool TwissTableReader::header_in_range(double value, bool not_negative)
  {
    // NaN and infinities fail isfinite. Negative values fail only when not_negative is set.
    if (std::isfinite(value) && !(not_negative && value < 0.0))
      return true;
    // A value out of its range is refused as a value (ValueError), as a P/Q given to the reader is.
    if (refused != Refusal::None)
      return false;
    refused = Refusal::Content;
    if (!refusal_preface.empty())
      Quolvar::error(Quolvar::ErrorKind::Argument) << refusal_preface;
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "file '" << file_name << "', line " << lines_read << ": \"@ " << header_key() << "\" = " << line_words[3]
        << " must be a finite number" << (not_negative ? " not below 0" : "") << "\n";
    return false;
  }

  bool TwissTableReader::finite_number(long position, std::string_view column, double &value)
  {
    value = 0.0;
    // A column the table does not name (position -1), or a short row, yields 0 and true.
    if (position < 0 || size_t(position) >= line_words.size())
      return true;
    const std::string_view word = line_words[size_t(position)];
    if (!parse_number(word, value)) {
      refuse("'" + std::string(word) + "' is not a number", column);
      return false;
    }
    if (!std::isfinite(value)) {
      refuse(std::string(word) + " is not a finite number", column);
      return false;
    }
    return true;
  }

  std::string_view TwissTableReader::header_key() const
  {
    return line_words.size() > 1 ? line_words[1] : std::string_view();
  }

  double TwissTableReader::header_value() const
  {
    return line_words.size() > 3 ? to_number(line_words[3]) : 0.0;
  }

  // The name is upper-cased to match the upper-cased column line, and -1 means the column is
  // absent.
  long TwissTableReader::column(std::string_view name) const
  {
    std::string key(name);
    for (char &c : key)
      c = char(std::toupper(static_cast<unsigned char>(c)));
    const auto it = positions.find(key);
    return it == positions.end() ? -1 : it->second;
  }

  double TwissTableReader::number(long position) const
  {
    return position >= 0 && size_t(position) < line_words.size() ? to_number(line_words[size_t(position)]) : 0.0;
  }

  std::string_view TwissTableReader::text(long position, std::string_view absent) const
  {
    return position >= 0 && size_t(position) < line_words.size() ? strip_quotes(line_words[size_t(position)])
                                                                 : absent;
  }

  static std::array<std::string, n_lattice_columns> make_lattice_column_names()
  {
    std::array<std::string, n_lattice_columns> names;
    names[L] = "L";
    // The multipole names follow the pattern K0L, K1L and so on, and K0SL, K1SL and so on, each at
    // its own base index. The remaining names then fill KSI onward in the order listed.
    for (size_t n = 0; n < n_multipole_orders; ++n) {
      names[K0L + n] = "K" + std::to_string(n) + "L";
      names[K0SL + n] = "K" + std::to_string(n) + "SL";
    }
    const char *rest[] = {"KSI", "ANGLE", "E1", "E2", "HGAP", "FINT", "HKICK", "VKICK",
                          "TILT", "VOLT", "LAG", "FREQ", "HARMON"};
    for (size_t i = 0; i < std::size(rest); ++i)
      names[KSI + i] = rest[i];
    return names;
  }

  const std::array<std::string, n_lattice_columns> lattice_column_names = make_lattice_column_names();

  // On a failed open, only opened and open_error are filled in. Otherwise each line kind feeds the
  // table through the switch, and a refusal empties the rows at the end.
  LatticeTable read_lattice_table(const std::string &file_name)
  {
    // Header PC, ENERGY and MASS are given in GeV and stored in MeV.
    constexpr double MeV_per_GeV = 1e3;
    LatticeTable table;
    TwissTableReader reader(file_name);
    table.opened = reader.is_open();
    if (!table.opened) {
      table.open_error = reader.open_error_kind();
      return table;
    }

    std::array<long, n_lattice_columns> position;
    position.fill(-1);
    long keyword_position = -1, name_position = -1;
    uint64_t present = 0;  // the columns named so far
    while (reader.next()) {
      switch (reader.kind()) {
      case LineKind::Header: {
        const std::string_view key = reader.header_key();
        double value = 0.0;
        // Only these five keys are checked as numbers. CHARGE may be negative and the other four
        // must not be below 0. A refused value is not stored, and the refusal ends the loop at the
        // next call to next.
        const bool used = key == "CHARGE" || key == "PC" || key == "LENGTH" || key == "ENERGY" || key == "MASS";
        if (used && !(reader.header_number(value) && reader.header_in_range(value, key != "CHARGE")))
          break;
        if (key == "CHARGE") {
          table.Q = value;
          // P_over_Q is recomputed under both CHARGE and PC, so it holds whichever of the two
          // lines comes last.
          table.P_over_Q = table.Pc / table.Q;
        } else if (key == "PC") {
          table.Pc = value * MeV_per_GeV;
          table.P_over_Q = table.Pc / table.Q;
          table.has_Pc = true;
        } else if (key == "LENGTH")
          table.length = value;
        else if (key == "ENERGY")
          table.E = value * MeV_per_GeV;
        else if (key == "MASS")
          table.mass = value * MeV_per_GeV;
        else if (key == "ORIGIN") {
          // "@ ORIGIN %16s "5.09.03 Linux 64"": the release is the integer part of the first
          // number in the value.
          double version = 0.0;
          const auto &w = reader.words();
          // The search starts at word 3, the first word of the value. A value of "5.09.03 Linux
          // 64" gives to_number("5.09.03"), which is 5.09, so the release is 5.
          for (size_t i = 3; i < w.size(); ++i) {
            const size_t digit = w[i].find_first_of("0123456789");
            if (digit != std::string_view::npos) {
              version = to_number(w[i].substr(digit));
              break;
            }
          }
          // Values of 1e6 and above give 0, which keeps the int conversion in range.
          table.origin_release = version < 1e6 ? int(version) : 0;
        }
        break;
      }
      case LineKind::Columns:
        // Bit i of present marks column i, so the shift needs n_lattice_columns to be at most 64.
        // Every column line recomputes all positions.
        for (size_t i = 0; i < n_lattice_columns; ++i) {
          position[i] = reader.column(lattice_column_names[i]);
          if (position[i] >= 0)
            present |= uint64_t(1) << i;
        }
        keyword_position = reader.column("KEYWORD");
        name_position = reader.column("NAME");
        table.has_keyword = keyword_position >= 0;
        table.has_length = position[L] >= 0;
        table.column_line = reader.line_number();
        break;
      case LineKind::Format:
        break;
      case LineKind::Data: {
        // first_row_line is kept from the first data row only, since 0 means that no row has been
        // seen yet.
        if (table.first_row_line == 0)
          table.first_row_line = reader.line_number();
        LatticeRow &row = table.rows.emplace_back();
        row.line = reader.line_number();
        // A row before any column line has no named field: the format makes it a drift of
        // no length without a name.
        if (reader.column_lines() == 0) {
          ++table.rows_before_columns;
          row.keyword = "DRIFT";
          row.value.fill(0.0);
          break;
        }
        // Without a KEYWORD column, or in a short row, the keyword is DRIFT, upper-cased like the
        // others.
        row.keyword = reader.text(keyword_position, "DRIFT");
        for (char &c : row.keyword)
          c = char(std::toupper(static_cast<unsigned char>(c)));
        row.name = reader.text(name_position, "");
        row.present = present;
        // The loop stops at the first refused field. That refusal then ends reading at the next
        // call to next.
        for (size_t i = 0; i < n_lattice_columns; ++i)
          if (!reader.finite_number(position[i], lattice_column_names[i], row.value[i]))
            break;
        break;
      }
      }
    }
    // Once a table is refused, all rows read before the problem are discarded.
    if (reader.not_a_table()) {
      table.refused = true;
      table.rows.clear();
    }
    return table;
  }
}
