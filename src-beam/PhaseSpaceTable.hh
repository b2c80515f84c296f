// Phase-space tables of bunches chosen by format strings: "%x %xp %y %yp %t %Pc" gives one row
// per particle with those six columns. A format is a sequence of items, each a '%' followed by
// an identifier; a number written between items becomes a constant column. This header holds
// the parsing shared by both bunch kinds; the identifiers are tables of (name, value) entries
// matched by prefix in table order, so that a longer name precedes a shorter one it begins with.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "MatrixNd.hh"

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

  // Builds the table of the selected rows: "all" takes every particle (the others get NaN in
  // the identifier columns), any other selection the good ones.
  bool select_all(const char *selection);
}

#include "PhaseSpaceTable.tcc"
