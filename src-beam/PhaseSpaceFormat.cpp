/*
 * Turns a phase-space format string into a list of columns once, so that rows need not reparse it.
 * compile walks the format from '%' to '%'. The text before each item may yield one constant
 * column. The item is then matched by first prefix against one of the two identifier tables, and a
 * '%deg@' item also reads its frequency. Unknown or partly matched names throw
 * std::invalid_argument.
 */
#include "PhaseSpaceFormat.hh"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace PhaseSpaceFormat {

  // The first entry whose name is a prefix wins, so each longer name precedes a shorter one that
  // begins it, as "Vx" precedes "V" and "tp" precedes "t".
  const std::vector<Identifier> &identifiers_s()
  {
    static const std::vector<Identifier> table = {
      {"lifetime", LIFETIME}, {"lost", LOST}, {"deg@", DEG}, {"Vx", VX}, {"Vy", VY}, {"Vz", VZ},
      {"Px", PX}, {"Py", PY}, {"Pz", PZ}, {"px", px}, {"py", py}, {"pz", pz},
      {"Sx", SX}, {"Sy", SY}, {"Sz", SZ}, {"Kx", KX}, {"Ky", KY}, {"Kz", KZ},
      {"Pc", PC}, {"pt", PT}, {"tp", TP}, {"dt", DT}, {"xp", XP}, {"yp", YP}, {"zp", ZP},
      {"id", ID}, {"E", E}, {"K", K}, {"N", N}, {"P", P}, {"Q", Q}, {"S", S}, {"V", V},
      {"X", X}, {"Y", Y}, {"Z", Z}, {"a", A}, {"d", D}, {"m", M}, {"t", T}, {"x", x}, {"y", y}, {"z", z}};
    return table;
  }

  // "t0" and "t1" precede "t", and "S" yields the Z code just as "Z" does.
  const std::vector<Identifier> &identifiers_t()
  {
    static const std::vector<Identifier> table = {
      {"lifetime", LIFETIME}, {"lost", LOST}, {"deg@", DEG}, {"Vx", VX}, {"Vy", VY}, {"Vz", VZ},
      {"Px", PX}, {"Py", PY}, {"Pz", PZ}, {"px", px}, {"py", py}, {"pz", pz},
      {"Sx", SX}, {"Sy", SY}, {"Sz", SZ}, {"Kx", KX}, {"Ky", KY}, {"Kz", KZ},
      {"Pc", PC}, {"pt", PT}, {"dt", DT}, {"xp", XP}, {"yp", YP}, {"zp", ZP}, {"tp", TP},
      {"t0", T0}, {"t1", T1}, {"id", ID}, {"E", E}, {"K", K}, {"N", N}, {"P", P}, {"Q", Q},
      {"S", Z}, {"Z", Z}, {"V", V}, {"X", X}, {"Y", Y}, {"a", A}, {"d", D}, {"m", M}, {"t", T}};
    return table;
  }

  bool continues_identifier(const char *after_key)
  {
    const char c = *after_key;
    // The cast keeps a negative char away from std::isalnum. The terminating '\0' gives false, so
    // an item that ends the format counts as complete.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '@';
  }

  void unknown_identifier(const char *text)
  {
    // A lone '%' at the end of the format gives an empty name: "unknown identifier '%'".
    throw std::invalid_argument("unknown identifier '%" + std::string(text, std::strcspn(text, "% \n\t")) + "'");
  }

  std::vector<Column> compile(const char *format, const std::vector<Identifier> &identifiers, const char *deg_message)
  {
    std::vector<Column> columns;
    if (format == nullptr)
      return columns;
    const char *gap = format;     // start of the text that may hold a number
    const char *search = format;  // where the next '%' is looked for
    while (const char *percent = std::strchr(search, '%')) {
      // Only one number per gap, and only when the gap starts with one.
      const std::string text(gap, percent);
      char *end = nullptr;
      // strtod skips leading blanks, so "%x 1.5 %y" gives x, constant 1.5, y. "%x 1 2 %y" keeps
      // only the 1, and a gap of blanks adds nothing.
      const double value = std::strtod(text.c_str(), &end);
      if (end != text.c_str())
        columns.push_back({CONSTANT, value});
      const char *cursor = percent + 1;
      const Identifier *match = nullptr;
      for (const Identifier &id : identifiers)
        if (std::strncmp(cursor, id.name, std::strlen(id.name)) == 0) {
          match = &id;
          break;
        }
      if (match == nullptr)
        unknown_identifier(cursor);
      cursor += std::strlen(match->name);
      if (match->code == DEG) {
        char *after = nullptr;
        const double frequency = std::strtod(cursor, &after);  // [MHz]
        if (after == cursor) {
          std::string message(deg_message);
          while (!message.empty() && message.back() == '\n')
            message.pop_back();
          throw std::invalid_argument(message);
        }
        columns.push_back({DEG, frequency});
        cursor = after;
      } else
        columns.push_back({match->code, 0.0});
      // "%Energy" matches "E" with 'n' following. The error names "Energy", starting from percent
      // + 1.
      if (continues_identifier(cursor))
        unknown_identifier(percent + 1);
      gap = search = cursor;
    }
    return columns;
  }
}
