/*
 * Runs a shell command as a child process joined to the parent by two pipes. The constructor
 * leaves the parent holding only the write end into the child's standard input and the read end of
 * its standard output. The destructor closes both ends, kills the child and waits for it.
 */
#include "SubProcess.hh"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {
  [[noreturn]] void throw_errno(const char *what)
  {
    throw std::system_error(errno, std::generic_category(), what);
  }
}

SubProcess::SubProcess(const char *command)
{
  int a[2], b[2];  // a: parent -> child stdin, b: child stdout -> parent
  if (pipe(a) != 0)
    throw_errno("SubProcess: pipe");
  if (pipe(b) != 0) {
    const int err = errno;
    close(a[0]);
    close(a[1]);
    // close() may change errno, so the pipe failure's code is put back before it is thrown.
    errno = err;
    throw_errno("SubProcess: pipe");
  }
  // The parent's ends must not leak into other children started later.
  fcntl(a[1], F_SETFD, FD_CLOEXEC);
  fcntl(b[0], F_SETFD, FD_CLOEXEC);
  pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(a[0]);
    close(a[1]);
    close(b[0]);
    close(b[1]);
    pid = 0;
    errno = err;
    throw_errno("SubProcess: fork");
  }
  if (pid == 0) {
    // The child moves the pipe ends onto its stdin and stdout and closes the originals, so it sees
    // end of input once the parent closes to_child.
    dup2(a[0], STDIN_FILENO);
    dup2(b[1], STDOUT_FILENO);
    close(a[0]);
    close(a[1]);
    close(b[0]);
    close(b[1]);
    execl("/bin/sh", "/bin/sh", "-c", command, static_cast<char *>(nullptr));
    _exit(127);
  }
  to_child = a[1];
  from_child = b[0];
  close(a[0]);
  close(b[1]);
}

SubProcess::~SubProcess()
{
  if (pid == 0)
    return;
  close(to_child);
  close(from_child);
  kill(pid, SIGKILL);
  // waitpid is retried after a signal interrupts it, so the killed child is always reaped.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}
