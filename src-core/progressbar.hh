// One-line text progress bar on standard output, redrawn in place (no newline is written) on a
// terminal. Where standard output is a file or a pipe and the terminal's width is asked for, it
// writes whole plain lines instead, one at the start of a run (a total of 0) and then one every
// 5 per cent, so that a log holds a short record of the progress.
#pragma once

namespace Quolvar {
  // a: work done, b: total, width: whole line width in characters (-1: the terminal's,
  // else $COLUMNS, else a bar of 71 marks).
  void progressbar(int a, int b, int width = -1);
  // Calls the int form with (int)(width*a), (int)(width*b) and width.
  void progressbar(double a, double b, int width = -1);
}
