#include "messages.hh"

#include <iostream>

std::mutex FilteringStreamBuf::_mutex;

FilteringStreamBuf::FilteringStreamBuf(std::ostream &s) : target_buf(s.rdbuf()), stream(s)
{
  stream.rdbuf(this);
}

FilteringStreamBuf::~FilteringStreamBuf()
{
  stream.rdbuf(target_buf);
}

void FilteringStreamBuf::flushBuffer()
{
  if (current_line.empty())
    return;
  if (current_line == last_line) {
    current_line.clear();
    return;
  }
  last_line = current_line;
  target_buf->sputn(current_line.data(), std::streamsize(current_line.size()));
  current_line.clear();
}

std::streamsize FilteringStreamBuf::xsputn(const char *s, std::streamsize n)
{
  std::lock_guard<std::mutex> lock(_mutex);
  for (std::streamsize i = 0; i < n; ++i) {
    current_line.push_back(s[i]);
    if (s[i] == '\n')
      flushBuffer();
  }
  return n;
}

FilteringStreamBuf::int_type FilteringStreamBuf::overflow(int_type c)
{
  std::lock_guard<std::mutex> lock(_mutex);
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::eof();
  const char ch = traits_type::to_char_type(c);
  current_line.push_back(ch);
  if (ch == '\n')
    flushBuffer();
  return c;
}

void FilteringStreamBuf::reset()
{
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
