// Message channels: info (stdout), warning and error (std::clog, through the
// repeated-line filter). Each channel writes its prefix and returns the stream; the
// caller completes the message with a text ending in "\n".
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

// Stream buffer installed on std::clog: passes whole lines on to the original buffer and
// drops a line identical (prefix and newline included) to the one printed just before.
// Each thread builds its own lines, so lines written by several threads at once never
// interleave and are compared whole.
class FilteringStreamBuf : public std::streambuf {
  std::streambuf *target_buf;
  std::ostream &stream;
  std::string last_line;  // last line passed on, with its newline; empty after reset()
  uint64_t serial;        // distinguishes filters, for the threads' partial lines
  static std::mutex _mutex;
  std::string &current_line();  // this thread's characters received since its last newline
  void flushBuffer(std::string &line);  // on a complete line of this thread; takes _mutex
protected:
  std::streamsize xsputn(const char *s, std::streamsize n) override;
  int_type overflow(int_type c) override;
public:
  explicit FilteringStreamBuf(std::ostream &stream);
  ~FilteringStreamBuf() override;
  FilteringStreamBuf(const FilteringStreamBuf &) = delete;
  FilteringStreamBuf &operator=(const FilteringStreamBuf &) = delete;
  void reset();  // forget the last line: the next line always prints
  const std::string &get_last_line() const { return last_line; }
};

// Stream buffer that discards everything written to it.
class NullStreamBuf : public std::streambuf {
protected:
  int_type overflow(int_type c) override { return c; }
};

namespace Quolvar {
  extern bool quiet;  // while true every channel discards its output

  std::ostream &info();
  std::ostream &warning();
  std::ostream &error();
  // Forget the remembered line, so that the next warning or error prints even if it repeats.
  void warning(int);
  void error(int);

  FilteringStreamBuf &clog_filter();
}
