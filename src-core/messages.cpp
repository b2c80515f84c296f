#include "messages.hh"

#include "parallel_for.hh"

#include <atomic>
#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

std::mutex FilteringStreamBuf::_mutex;

namespace {
  constexpr const char error_prefix[] = "error: ";
  constexpr size_t error_prefix_size = sizeof(error_prefix) - 1;

  std::mutex report_mutex;  // reports are written by the workers of a loop at once
  thread_local Quolvar::ErrorReport own_report;
  thread_local Quolvar::ErrorReport *report_target = nullptr;  // null: own_report
  thread_local bool last_line_was_error = false;                // a following indented line continues it
  thread_local int stated_kind = -1;  // the kind given to Quolvar::error(kind) for the line being written; -1: none

  // Keeps a complete line of this thread in its report when it is an error line (or the indented
  // continuation of one). Called on every complete line, before the repeated-line filter: a
  // repeated error is still an error of the call that wrote it.
  void record_error_line(const std::string &line)
  {
    const bool error = line.compare(0, error_prefix_size, error_prefix) == 0;
    const bool continuation = !error && last_line_was_error && !line.empty() && line[0] == ' ';
    last_line_was_error = error || continuation;
    if (!error && !continuation)
      return;
    std::string text = line.substr(error ? error_prefix_size : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    Quolvar::ErrorReport &report = *Quolvar::error_report_target();
    std::lock_guard<std::mutex> lock(report_mutex);
    if (continuation) {
      if (report.lines > 0 && report.lines <= Quolvar::ErrorReport::max_lines)
        report.text += "\n" + text;
      return;
    }
    const int stated = stated_kind;
    stated_kind = -1;
    if (report.count++ == 0)
      report.kind = stated >= 0 ? Quolvar::ErrorKind(stated) : Quolvar::ErrorKind::Runtime;
    if (report.lines >= Quolvar::ErrorReport::max_lines)
      return;
    // A line already kept (the same fault of many particles or of many chunks) is kept once.
    const std::string framed = "\n" + report.text + "\n";
    if (framed.find("\n" + text + "\n") != std::string::npos)
      return;
    report.text += (report.lines++ == 0 ? "" : "\n") + text;
  }
}

FilteringStreamBuf::FilteringStreamBuf(std::ostream &s) : target_buf(s.rdbuf()), stream(s)
{
  static std::atomic<uint64_t> filters{0};
  serial = ++filters;
  stream.rdbuf(this);
}

FilteringStreamBuf::~FilteringStreamBuf()
{
  stream.rdbuf(target_buf);
}

std::string &FilteringStreamBuf::current_line()
{
  // Partial lines of this thread, one per filter, found by the filter's serial number (an address
  // may be reused by a later filter; an unfinished line dies with its filter).
  thread_local std::vector<std::pair<uint64_t, std::string>> lines;
  for (auto &entry : lines)
    if (entry.first == serial)
      return entry.second;
  lines.emplace_back(serial, std::string());
  return lines.back().second;
}

void FilteringStreamBuf::flushBuffer(std::string &line)
{
  record_error_line(line);
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (line != last_line) {
      last_line = line;
      target_buf->sputn(line.data(), std::streamsize(line.size()));
    }
  }
  line.clear();
}

std::streamsize FilteringStreamBuf::xsputn(const char *s, std::streamsize n)
{
  std::string &line = current_line();
  for (std::streamsize i = 0; i < n; ++i) {
    line.push_back(s[i]);
    if (s[i] == '\n')
      flushBuffer(line);
  }
  return n;
}

FilteringStreamBuf::int_type FilteringStreamBuf::overflow(int_type c)
{
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::eof();
  const char ch = traits_type::to_char_type(c);
  std::string &line = current_line();
  line.push_back(ch);
  if (ch == '\n')
    flushBuffer(line);
  return c;
}

void FilteringStreamBuf::reset()
{
  std::lock_guard<std::mutex> lock(_mutex);
  last_line.clear();
}

namespace {
  // Built on first use, so that any unit's load-time code may already write messages.
  struct MessageState {
    FilteringStreamBuf filter{std::clog};
    NullStreamBuf *null_buf = new NullStreamBuf;  // never freed: streams may outlive us
    std::ostream null_stream{null_buf};
    std::mutex info_mutex, warning_mutex, error_mutex;
  };
  MessageState &state()
  {
    static MessageState s;
    return s;
  }
  // Install the filter at load time.
  [[maybe_unused]] const bool installed = (state(), true);

  std::ostream &channel(std::mutex &m, std::ostream &os, const char *prefix)
  {
    if (Quolvar::quiet)
      return state().null_stream;
    std::lock_guard<std::mutex> lock(m);
    os << prefix;
    return os;
  }
}

namespace Quolvar {
  bool quiet = false;

  FilteringStreamBuf &clog_filter() { return state().filter; }

  std::ostream &info() { return channel(state().info_mutex, std::cout, "info: "); }
  std::ostream &warning() { return channel(state().warning_mutex, std::clog, "warning: "); }
  std::ostream &error() { return channel(state().error_mutex, std::clog, "error: "); }
  std::ostream &error(ErrorKind kind)
  {
    if (!quiet)  // a discarded line completes nothing: its kind must not pass to a later line
      stated_kind = int(kind);
    return error();
  }
  namespace {
    std::mutex said_mutex;
    std::set<std::string> &said()
    {
      static std::set<std::string> keys;
      return keys;
    }
    void forget_said()
    {
      std::lock_guard<std::mutex> lock(said_mutex);
      said().clear();
    }
  }

  bool first_time(const char *key)
  {
    if (quiet)
      return true;  // the channel discards the line: it has not been said
    std::lock_guard<std::mutex> lock(said_mutex);
    return said().emplace(key).second;
  }

  void warning(int) { state().filter.reset(), forget_said(); }
  void error(int) { state().filter.reset(), forget_said(); }

  ErrorReport *error_report_target() { return report_target ? report_target : &own_report; }

  // Called on the report's own thread outside any loop it started (its workers have finished
  // and handed their writes over when the loop returned), so the common case, nothing reported,
  // costs no lock: every wrapped call takes and restores a report.
  ErrorReport take_error_report()
  {
    last_line_was_error = false;
    if (own_report.empty())
      return ErrorReport();
    std::lock_guard<std::mutex> lock(report_mutex);
    ErrorReport report = std::move(own_report);
    own_report.clear();
    return report;
  }

  void restore_error_report(ErrorReport report)
  {
    if (report.empty() && own_report.empty())
      return;
    std::lock_guard<std::mutex> lock(report_mutex);
    own_report = std::move(report);
  }
}

parallel_for_detail::ReportTo::ReportTo(Quolvar::ErrorReport *target) : previous(report_target) { report_target = target; }
parallel_for_detail::ReportTo::~ReportTo() { report_target = previous; }
