#include "messages.hh"

#include <atomic>
#include <cstdint>
#include <iostream>
#include <utility>
#include <vector>

std::mutex FilteringStreamBuf::_mutex;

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
  void warning(int) { state().filter.reset(); }
  void error(int) { state().filter.reset(); }
}
