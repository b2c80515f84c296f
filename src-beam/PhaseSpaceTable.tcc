// Template bodies of PhaseSpaceTable.hh.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "messages.hh"

namespace PhaseSpaceTable {
  inline bool select_all(const char *selection) { return selection && std::strcmp(selection, "all") == 0; }

  template <typename Context, size_t N>
  void parse_row(const char *format, const Identifier<Context> (&identifiers)[N], const Context &ctx, bool good,
                 std::vector<double> &row, bool &reported)
  {
    const char *cursor = format;
    while (true) {
      const char *percent = std::strchr(cursor, '%');
      if (!percent)
        return;  // text after the last item is never read
      // Gap: at most one number per gap becomes a constant column.
      if (percent > cursor) {
        const std::string gap(cursor, percent);
        char *end = nullptr;
        const double v = std::strtod(gap.c_str(), &end);
        if (end != gap.c_str())
          row.push_back(v);
      }
      const char *item = percent + 1;
      const Identifier<Context> *match = nullptr;
      size_t length = 0;
      for (const auto &id : identifiers) {
        const size_t n = id.match_length ? id.match_length : std::strlen(id.name);
        if (std::strncmp(item, id.name, n) == 0) {
          match = &id;
          length = n;
          break;
        }
      }
      if (match) {
        row.push_back(good ? match->value(ctx) : std::numeric_limits<double>::quiet_NaN());
        cursor = item + length;
        continue;
      }
      if (!reported) {
        const size_t n = std::strcspn(item, "% \n\t");
        Quolvar::error() << "unknown identifier '%" << std::string(item, n) << "'\n";
        reported = true;
      }
      cursor = item;
    }
  }
}
