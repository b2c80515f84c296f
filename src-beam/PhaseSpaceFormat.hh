// Format strings of phase-space tables ("%x %xp %y %yp %t %Pc"): each '%' item names one
// per-particle quantity; a number written between items becomes a constant column. The format is
// compiled once per call into a list of columns, which every row then evaluates.
#pragma once

#include <string>
#include <vector>

namespace PhaseSpaceFormat {
  // Quantities of both bunch kinds; each kind accepts its own subset.
  enum Code {
    CONSTANT,  // a number written in the format
    LIFETIME, LOST, DEG,
    VX, VY, VZ, PX, PY, PZ, px, py, pz, SX, SY, SZ, KX, KY, KZ,
    PC, PT, TP, DT, XP, YP, ZP, T0, T1, ID, E, K, N, P, Q, S, V, X, Y, Z, A, D, M, T, x, y, z
  };

  struct Identifier {
    const char *name;
    Code code;
  };

  struct Column {
    Code code;
    double value;  // the constant, or the frequency [MHz] of a DEG column
  };

  // The identifiers of an s-based (Bunch6d) and of a t-based (Bunch6dT) bunch, in matching order:
  // the first whose name is a prefix of the text after the '%' wins.
  const std::vector<Identifier> &identifiers_s();
  const std::vector<Identifier> &identifiers_t();

  // Compiles a format. An unknown identifier, one matched only in part ("%Energy" is not "%E"
  // followed by text) or a '%deg@' without a frequency throws std::invalid_argument with the
  // library's text (deg_message, without its newline, for the latter): a column dropped or
  // taken for another would shift every later column. Text after the last item is never read.
  std::vector<Column> compile(const char *format, const std::vector<Identifier> &identifiers, const char *deg_message);

  // True where the text after a matched key would continue its name (a letter, a digit, '_', '.'
  // or '@'): the key was then matched only in part.
  bool continues_identifier(const char *after_key);

  // Throws std::invalid_argument "unknown identifier '%<name>'", the name running from text up to
  // the next '%', blank, newline or tab, or the end of the format.
  [[noreturn]] void unknown_identifier(const char *text);
}
