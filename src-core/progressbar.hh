// One-line text progress bar on standard output, redrawn in place (no newline is written).
#pragma once

namespace Quolvar {
  // a: work done, b: total, width: whole line width in characters (-1: the terminal's,
  // else $COLUMNS, else a bar of 71 marks).
  void progressbar(int a, int b, int width = -1);
  // Calls the int form with (int)(width*a), (int)(width*b) and width.
  void progressbar(double a, double b, int width = -1);
}
