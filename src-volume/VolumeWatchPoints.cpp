// Watch-point files of a volume: the particles that exist at a time, one text line each, written
// to a plain file or through gzip.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iomanip>
#include <pthread.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "VolumeTracking.hh"
#include "messages.hh"

namespace {
  // A text sink: a plain file, or a gzip process (level 9, started with an argument vector,
  // never through a shell) whose output is the named file.
  class WatchPointSink {
    FILE *file = nullptr;
    pid_t child = -1;

  public:
    bool open(const std::string &name, bool gzip)
    {
      if (!gzip) {
        file = std::fopen(name.c_str(), "w");
        return file != nullptr;
      }
      const int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0)
        return false;
      int pipefd[2];
      if (pipe2(pipefd, O_CLOEXEC) != 0) {
        ::close(out);
        return false;
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, pipefd[0], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
      char arg0[] = "gzip", arg1[] = "-9", arg2[] = "-c";
      char *argv[] = {arg0, arg1, arg2, nullptr};
      const int rc = posix_spawnp(&child, "gzip", &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(pipefd[0]);
      ::close(out);
      if (rc != 0) {
        child = -1;
        ::close(pipefd[1]);
        return false;
      }
      file = fdopen(pipefd[1], "w");
      if (!file) {
        ::close(pipefd[1]);
        waitpid(child, nullptr, 0);
        child = -1;
        return false;
      }
      return true;
    }
    FILE *get() const { return file; }
    // Flushes and closes; false when writing, closing or the compressor failed.
    bool close()
    {
      bool ok = true;
      if (file) {
        ok = std::ferror(file) == 0;
        ok = std::fclose(file) == 0 && ok;
        file = nullptr;
      }
      if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR)
          ;
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        child = -1;
      }
      return ok;
    }
    ~WatchPointSink() { close(); }
  };
}

namespace {
  // While alive, a compressor that dies does not end the process with SIGPIPE on this thread:
  // the write fails instead and the signal is discarded.
  class NoSigpipe {
    sigset_t blocked, previous;
    bool pending_before = false;

  public:
    NoSigpipe()
    {
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGPIPE);
      sigset_t pending;
      sigpending(&pending);
      pending_before = sigismember(&pending, SIGPIPE) == 1;
      pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    }
    ~NoSigpipe()
    {
      sigset_t pending;
      sigpending(&pending);
      if (!pending_before && sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        sigtimedwait(&blocked, nullptr, &zero);
      }
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
  };
}

void write_watch_point(const Volume &volume, WatchPointSeries &series, const BeamT &beam,
                       const ParticleSelector &selector)
{
  std::ostringstream name;
  name << volume.wp_basename << "." << std::setw(8) << std::setfill('0') << series.counter << ".txt";
  if (volume.wp_gzip)
    name << ".gz";
  ++series.counter;
  if (beam.empty() || series.failed)
    return;  // no time to write in the header; or the call's files already failed (said once)
  NoSigpipe no_sigpipe;
  WatchPointSink sink;
  if (!sink.open(name.str(), volume.wp_gzip)) {
    series.failed = true;
    Quolvar::error(Quolvar::ErrorKind::File) << "cannot open output file '" << name.str()
                                             << "'; the call's later watch points are not written\n";
    return;
  }
  FILE *f = sink.get();
  std::fprintf(f, "# t = %g mm/c\n", beam[0].t);
  const bool several = beam.size() > 1;
  for (const auto &bunch : beam) {
    for (const ParticleT &p : bunch.get_particles())
      if (selector(p))
        std::fprintf(f, "%.*g %.*g %.*g %.*g %.*g %.*g %.*g %.*g %.*g %d\n", 17, p.X, 17, p.Px, 17, p.Y, 17, p.Py, 17,
                     p.Z, 17, p.Pz, 17, p.mass, 17, p.Q, 17, p.N, p.get_id());
    if (several)
      std::fputc('\n', f);
  }
  if (!sink.close()) {
    series.failed = true;
    Quolvar::error(Quolvar::ErrorKind::File) << "cannot write output file '" << name.str()
                                             << "'; the call's later watch points are not written\n";
  }
}
