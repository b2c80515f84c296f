#include "progressbar.hh"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {
  constexpr int frame_chars = 9;      // "[", "] " and the six characters of the percentage
  constexpr int default_bar = 71;
  constexpr int min_width = 10;
}

namespace Quolvar {
  void progressbar(int a, int b, int width)
  {
    int bar = -1;
    if (width == -1) {
      struct winsize ws;
      if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        width = ws.ws_col;
      } else {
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
    char pct[32];
    std::snprintf(pct, sizeof pct, "%5.1f", percent);
    std::string line = "\x1b[2K\r[";
    line.append(size_t(n), '#');
    line.append(size_t(bar - n), '.');
    line += "] ";
    line += pct;
    line += '%';
    std::cout.write(line.data(), std::streamsize(line.size()));
    std::cout.flush();
  }

  void progressbar(double a, double b, int width)
  {
    progressbar(int(width * a), int(width * b), width);
  }
}
