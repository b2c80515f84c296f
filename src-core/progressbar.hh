// One-line text progress bar on standard output, redrawn in place (no newline is written) on a
// terminal. Where standard output is a file or a pipe and the terminal's width is asked for, it
// writes whole plain lines instead, one at the start of a run (a total of 0) and then one every
// 5 per cent, so that a log holds a short record of the progress. A lattice draws one bar for a
// whole run through the progress run below.
#pragma once

namespace Quolvar {
  // a: work done, b: total, width: whole line width in characters (-1: the terminal's,
  // else $COLUMNS, else a bar of 71 marks).
  void progressbar(int a, int b, int width = -1);
  // Calls the int form with (int)(width*a), (int)(width*b) and width.
  void progressbar(double a, double b, int width = -1);
  // Ends the line of a bar drawn in place (a newline); a plain line has ended its own.
  void progress_line_end();

  // The progress of one run drawn as one bar (by the outermost lattice that draws one), measured
  // in the work of its elements (their steps, kicks included) whatever their lengths: [lo, hi]
  // is the share of the whole run that the element being tracked stands for, so that a long
  // element, a nested lattice or a volume shows how far it got inside it. Used by the calling
  // thread only; owner null: no bar is drawn.
  struct ProgressSpan {
    double lo = 0.0, hi = 0.0;    // [share of the run]
    const void *owner = nullptr;  // the lattice that draws the bar
  };
  extern ProgressSpan progress_span;
  // Keeps a nested piece of work (the phasing trials of an element, which track the reference
  // particle through it many times) out of the run's bar while it lives.
  struct ProgressPause {
    ProgressSpan saved = progress_span;
    ProgressPause() { progress_span.owner = nullptr; }
    ~ProgressPause() { progress_span = saved; }
    ProgressPause(const ProgressPause &) = delete;
    ProgressPause &operator=(const ProgressPause &) = delete;
  };
  // Starts the run of `owner`: the span is the whole run, and the bar is drawn at zero
  // (progressbar(0, 0, -1)).
  void progress_run_start(const void *owner);
  // Ends the run: no span.
  void progress_run_end();
  // Draws the run's bar at the share `done` of the whole run, never below a share drawn before:
  // on a terminal at most every tenth of a second (and always at the end), elsewhere a plain
  // line each time the share passes the next 5 per cent.
  void progress_run_at(double done);
  // Draws the run's bar at lo + fraction (hi - lo), fraction being the share of the present
  // span done (of the element being tracked); nothing without a run.
  void progress_inside(double fraction);
}
