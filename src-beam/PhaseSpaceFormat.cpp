#include "PhaseSpaceFormat.hh"

#include <cstdlib>
#include <cstring>

#include "messages.hh"

namespace PhaseSpaceFormat {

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

  std::vector<Column> compile(const char *format, const std::vector<Identifier> &identifiers, const char *deg_message)
  {
    std::vector<Column> columns;
    if (format == nullptr)
      return columns;
    bool reported = false;
    const char *gap = format;     // start of the text that may hold a number
    const char *search = format;  // where the next '%' is looked for
    while (const char *percent = std::strchr(search, '%')) {
      // Only one number per gap, and only when the gap starts with one.
      const std::string text(gap, percent);
      char *end = nullptr;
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
      if (match == nullptr) {
        if (!reported) {
          const size_t length = std::strcspn(cursor, "% \n\t");
          Quolvar::error() << "unknown identifier '%" << std::string(cursor, length) << "'\n";
          reported = true;
        }
        // The unread identifier text starts with '%' as gap: it never reads as a number.
        gap = percent;
        search = cursor;
        continue;
      }
      cursor += std::strlen(match->name);
      if (match->code == DEG) {
        char *after = nullptr;
        const double frequency = std::strtod(cursor, &after);  // [MHz]
        if (after == cursor) {
          if (!reported) {
            Quolvar::error() << deg_message;
            reported = true;
          }
        } else {
          columns.push_back({DEG, frequency});
          cursor = after;
        }
      } else
        columns.push_back({match->code, 0.0});
      gap = search = cursor;
    }
    return columns;
  }
}
