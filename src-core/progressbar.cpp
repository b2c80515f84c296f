#include "progressbar.hh"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {
  constexpr int frame_chars = 9;      // "[", "] " and the six characters of the percentage
  constexpr int default_bar = 71;
  constexpr int min_width = 10;
  constexpr double plain_step = 5.0;  // [%] between two lines written to a file or a pipe

  // Whether a plain line is due: at the start of a run (a total of 0, as the callers announce
  // one, or a percentage below the last line's), then every plain_step per cent and at the end.
  // The callers draw from the calling thread only.
  bool line_open = false;  // a bar drawn in place ends the line it stands on

  bool plain_line_due(int b, double percent)
  {
    static bool started = false;
    static double printed = 0.0;  // [%] of the last line written
    const bool new_run = !started || b == 0 || percent < printed;
    constexpr double rounding = 1e-9;  // [%] a share 5 % on by the caller's count is due
    if (!new_run && percent + rounding < printed + plain_step && !(percent >= 100.0 && printed < 100.0))
      return false;
    started = true;
    printed = percent;
    return true;
  }
}

namespace Quolvar {
  void progressbar(int a, int b, int width)
  {
    int bar = -1;
    bool plain = false;  // no terminal: whole lines a few per cent apart, without control sequences
    if (width == -1) {
      struct winsize ws;
      if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        width = ws.ws_col;
      } else {
        plain = true;
        const char *cols = std::getenv("COLUMNS");
        char *end = nullptr;
        long v = cols ? std::strtol(cols, &end, 10) : 0;
        if (cols && end && *end == '\0')
          width = int(v);
        else
          bar = default_bar;
      }
    }
    if (bar < 0) {
      if (width < min_width)
        return;
      bar = width - frame_chars;
    }
    double percent = 0.0;
    long n = 0;
    if (b != 0) {
      percent = (a * 100.0) / b;
      n = (long(a) * bar) / b;
    }
    n = std::clamp<long>(n, 0, bar);  // arguments of different signs or |a| > |b|
    if (percent == 0.0)
      percent = 0.0;  // 0 of a negative total (the double form's) shows as 0.0, not -0.0
    if (plain && !plain_line_due(b, percent))
      return;
    char pct[32];
    std::snprintf(pct, sizeof pct, "%5.1f", percent);
    std::string line = plain ? "[" : "\x1b[2K\r[";
    line.append(size_t(n), '#');
    line.append(size_t(bar - n), '.');
    line += "] ";
    line += pct;
    line += '%';
    if (plain)
      line += '\n';
    std::cout.write(line.data(), std::streamsize(line.size()));
    std::cout.flush();
    line_open = !plain;
  }

  void progress_line_end()
  {
    if (line_open)
      std::cout << std::endl;
    line_open = false;
  }

  void progressbar(double a, double b, int width)
  {
    progressbar(int(width * a), int(width * b), width);
  }

  ProgressSpan progress_span;

  namespace {
    constexpr int run_resolution = 1000;             // steps of the run's bar: 0.1 %
    constexpr double redraw_seconds = 0.1;           // between two redraws on a terminal
    struct RunState {
      bool plain = false;      // standard output is no terminal: plain lines
      int drawn = 0;           // [1 / run_resolution] the share drawn last
      int next_line = 0;       // [1 / run_resolution] the share of the next plain line
      std::chrono::steady_clock::time_point last;
    } run;
  }

  void progress_run_start(const void *owner)
  {
    struct winsize ws;
    run = RunState();
    run.plain = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0;
    run.next_line = int(plain_step * run_resolution / 100.0);
    run.last = std::chrono::steady_clock::now();
    progress_span = {0.0, 1.0, owner};
    progressbar(0, 0, -1);
  }

  void progress_run_end() { progress_span = {}; }

  void progress_run_at(double done)
  {
    if (!progress_span.owner || !(done >= 0.0))
      return;
    // (a share summed from parts, 0.8 as 0.79999..., counts as what it stands for)
    constexpr double rounding = 1e-9;
    const int k = int(std::min(done, 1.0) * run_resolution + rounding);
    if (k <= run.drawn && !(k == run_resolution && run.drawn < run_resolution))
      return;
    if (run.plain) {
      if (k < run.next_line && k < run_resolution)
        return;
      run.next_line = k + int(plain_step * run_resolution / 100.0);
    } else if (k < run_resolution) {
      const auto now = std::chrono::steady_clock::now();
      if (std::chrono::duration<double>(now - run.last).count() < redraw_seconds)
        return;
      run.last = now;
    }
    run.drawn = k;
    progressbar(k, run_resolution, -1);
  }

  void progress_inside(double fraction)
  {
    if (!progress_span.owner)
      return;
    const double f = std::clamp(fraction, 0.0, 1.0);
    progress_run_at(progress_span.lo + f * (progress_span.hi - progress_span.lo));
  }
}
