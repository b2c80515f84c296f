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

  // While a lattice draws its progress bar: the position [m] of the element being tracked and the
  // lattice length [m], so that an element whose passage takes long redraws the bar as its steps
  // advance (progress_inside). Used by the calling thread only; total 0: no bar is drawn.
  struct ProgressSpan {
    double S = 0.0, total = 0.0;
    const void *owner = nullptr;  // the lattice that draws the bar
  };
  extern ProgressSpan progress_span;
  // Redraws the bar at progress_span.S + ds [m] (ds: the distance covered inside the element),
  // at most every half second, when a lattice draws one.
  void progress_inside(double ds);
}
