// Message channels: info (stdout), warning and error (std::clog, through the
// repeated-line filter). Each channel writes its prefix and returns the stream; the
// caller completes the message with a text ending in "\n".
//
// Every error line written (not discarded by `quiet`) is also kept in the error report of the
// call that wrote it: a binding clears the report before a call into the library and turns a
// non-empty report into an exception carrying the same text when the call returns. Lines
// written by a worker of a parallel loop go to the report of the thread that started the loop.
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
  // Forget the remembered line, so that the next warning or error prints even if it repeats,
  // and what first_time() has seen. (A call that starts tracking forgets only the line, through
  // clog_filter().reset(): a warning said once per process stays said.)
  void warning(int);
  void error(int);

  // For a warning about a state that every call of a loop would meet again (a bunch without its
  // reference particle): true the first time `key` comes, false after, so that the warning is
  // said once per process. While `quiet` holds nothing is said, and nothing is taken as said.
  bool first_time(const char *key);

  FilteringStreamBuf &clog_filter();

  // The kind of fault an error line reports: a file that is missing, a file that cannot be read
  // or written, an argument that is refused, an index out of range, memory that cannot be had,
  // or anything else; a file the user may not read or write is a permission fault of its own.
  // A binding turns it into its own exception type.
  enum class ErrorKind { Runtime = 0, Argument = 1, File = 2, MissingFile = 3, Index = 4, Memory = 5, Permission = 6 };
  // The error channel for a line of a stated kind: `Quolvar::error(ErrorKind::Argument) << "...\n";`.
  // The kind holds for the next error line this thread completes; a line written through error()
  // without a kind is of kind Runtime.
  std::ostream &error(ErrorKind kind);

  // The error lines written during one call.
  struct ErrorReport {
    static constexpr size_t max_lines = 8;  // distinct lines kept; the count goes on
    size_t count = 0;                       // error lines written (continuation lines not counted)
    ErrorKind kind = ErrorKind::Runtime;    // the kind of the first line
    std::string text;                       // the first max_lines distinct lines, prefix and final newline removed, joined by '\n'
    size_t lines = 0;                       // lines kept in text
    bool empty() const { return count == 0; }
    void clear() { *this = ErrorReport(); }
  };

  // The report the current thread writes to: its own, or during a loop chunk on a worker, that
  // of the loop's calling thread (parallel_for_detail::ReportTo).
  ErrorReport *error_report_target();
  // The current thread's report, moved out (the thread's report is left empty).
  ErrorReport take_error_report();
  // Puts a report back in place of the current thread's own (used to restore an enclosing call's
  // report after a nested call).
  void restore_error_report(ErrorReport report);
}
