// Phase-space tables of bunches chosen by format strings: "%x %xp %y %yp %t %Pc" gives one row
// per particle with those six columns. A format is a sequence of items, each a '%' followed by
// an identifier; a number written between items becomes a constant column. This header holds
// the parsing shared by both bunch kinds; the identifiers are tables of (name, value) entries
// matched by prefix in table order, so that a longer name precedes a shorter one it begins with.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "MatrixNd.hh"
#include "messages.hh"

namespace PhaseSpaceTable {
  // One identifier: its name and the function that computes its value for one particle from a
  // context of precomputed quantities.
  template <typename Context>
  struct Identifier {
    const char *name;
    size_t match_length;  // characters compared (0 = the whole name)
    double (*value)(const Context &);
  };

  // Parses `format` for one particle and appends the values of its columns to `row`.
  // `good` false makes every identifier column NaN (gap numbers keep their values). Unknown
  // identifiers produce no column and are reported once per call (`reported` remembers it).
  template <typename Context, size_t N>
  void parse_row(const char *format, const Identifier<Context> (&identifiers)[N], const Context &ctx, bool good,
                 std::vector<double> &row, bool &reported);

  // The selection "all" takes every particle (those that are not good get NaN in the identifier
  // columns); any other selection takes the good ones.
  bool select_all(const char *selection);
}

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
