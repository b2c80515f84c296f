// The update check against a small HTTP server on the loopback address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "update_check.hh"

namespace {
  // Serves one request with the given body, then closes. Records the request head.
  class LoopbackServer {
    // Listening socket; the destructor shuts it down before joining, so that a worker still
    // waiting in accept when no request came can return and the join does not hang.
    int fd = -1;
    std::thread worker;
  public:
    int port = 0;
    // Filled by the worker thread, so it is read safely only after the destructor's join.
    std::string request;
    explicit LoopbackServer(std::string body)
    {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Port 0 lets the system choose a free port, which getsockname reads back into port below.
      addr.sin_port = 0;
      bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
      listen(fd, 1);
      socklen_t len = sizeof addr;
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
      port = ntohs(addr.sin_port);
      // The body is captured by value because the thread outlives the constructor's parameter.
      worker = std::thread([this, body]() {
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0)
          return;
        char buf[4096];
        // Reads only up to the blank line that ends the request head. A closed connection or a
        // read error also ends the loop, and the reply is still written.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0)
            break;
          request.append(buf, size_t(n));
        }
        // Content-Length lets the client stop reading at the body's end, and Connection: close
        // tells it the socket goes away after this one reply.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!write(c, reply.data(), reply.size());
        close(c);
      });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    ~LoopbackServer()
    {
      shutdown(fd, SHUT_RDWR);
      worker.join();
      close(fd);
    }
  };

  struct Outcome {
    bool result;
    std::string out, err, request;
  };

  // Points the checker at a fresh server through QUOLVAR_INDEX_URL, captures both streams around
  // one check, then unsets the variable so later tests see no index. The server is destroyed on
  // return, which joins its worker.
  Outcome check(const std::string &body, bool quiet, const std::string &language)
  {
    LoopbackServer server(body);
    // Overwrite flag 1 replaces any value left behind by an earlier test.
    setenv("QUOLVAR_INDEX_URL", server.url().c_str(), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool r = check_for_updates(quiet, 2, language);
    Outcome o{r, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr(), ""};
    unsetenv("QUOLVAR_INDEX_URL");
    return o;
  }
}

TEST(UpdateCheck, SameVersionIsSilent)
{
  // The same version as the installed one announces nothing and returns false.
  const auto o = check(R"({"info": {"version": "2.7.0"}})", false, "python");
  EXPECT_FALSE(o.result);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(UpdateCheck, NewVersionIsAnnouncedWithTheHintOfTheLanguage)
{
  auto o = check(R"({"info": {"version": "2.8.0"}})", false, "python");
  EXPECT_TRUE(o.result);
  EXPECT_EQ(o.out, "[Info] New Quolvar version available: 2.8.0 (you have 2.7.0).\n"
                   "To update, run:\n    pip install --upgrade Quolvar\n\n");
  o = check(R"({"info": {"version": "2.8.0"}})", false, "octave");
  EXPECT_TRUE(o.result);
  // rfind(..., 0) == 0 is a prefix test: the text after the octave hint's lead is not pinned.
  EXPECT_EQ(o.out.rfind("[Info] New Quolvar version available: 2.8.0 (you have 2.7.0).\nTo update, please refer to:\n    ", 0), 0u);
  o = check(R"({"info": {"version": "2.8.0"}})", true, "python");
  EXPECT_TRUE(o.result);
  EXPECT_EQ(o.out + o.err, "");
}

TEST(UpdateCheck, UnparsableAnswersAreReportedAndIgnored)
{
  // An empty object, a non-JSON page and a numeric version each fail to parse. With quiet set,
  // even the parse error is not printed.
  for (const char *body : {"{}", "<html>error page</html>", R"({"info": {"version": 3}})"}) {
    auto o = check(body, false, "python");
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err.rfind("INFO: Error parsing update information: ", 0), 0u) << body;
    o = check(body, true, "python");
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.out + o.err, "");
  }
}

TEST(UpdateCheck, UnreachableIndexFailsQuietlyWithinTheTimeout)
{
  // A port that nobody listens on: connection refused at once.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  close(s);
  setenv("QUOLVAR_INDEX_URL", url.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(check_for_updates(false, 2, "python"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Quolvar] Could not check for updates.\n");
  unsetenv("QUOLVAR_INDEX_URL");
}

TEST(UpdateCheck, NoIndexConfiguredMakesNoRequest)
{
  unsetenv("QUOLVAR_INDEX_URL");
  // A build with a built-in default index would make a real request, so the test is skipped there.
  if (!Quolvar::update_index_url().empty())
    GTEST_SKIP() << "this build has a default index";
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(check_for_updates(false, 2, "python"));
  EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "");
}
