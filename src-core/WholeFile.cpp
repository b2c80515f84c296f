#include "WholeFile.hh"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interrupt.hh"

namespace {
  constexpr mode_t file_mode = 0644;  // rw-r--r-- (less the umask) for a new file

  bool is_regular(int fd)
  {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  }

  // Waits up to one slice for `events` on fd (none: just the slice), then asks for the user's
  // interrupt (throws Quolvar::Interrupted).
  void wait_slice(int fd, short events)
  {
    if (fd >= 0) {
      pollfd p{fd, events, 0};
      ::poll(&p, 1, Quolvar::files::wait_slice_ms);
    } else {
      ::poll(nullptr, 0, Quolvar::files::wait_slice_ms);
    }
    Quolvar::check_interrupt();
  }

  // The longest name of one directory entry (the folder's own limit where it tells one).
  size_t longest_name(const std::string &dir)
  {
    const long n = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    return n > 0 ? size_t(n) : size_t(NAME_MAX);
  }

  // A temporary name beside `target`, unique in this process: ".<name>.<pid>.<n>.part", the
  // target's name shortened (byte-wise) so that the whole fits where the target's name fits. A
  // save ended by SIGKILL leaves it behind, named after its target and its process.
  std::string temporary_beside(const std::string &target)
  {
    static std::atomic<unsigned long> counter{0};
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string tail = "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".part";
    const size_t room = longest_name(dir);
    const size_t keep = room > tail.size() + 1 ? std::min(name.size(), room - tail.size() - 1) : 0;
    return dir + "." + name.substr(0, keep) + tail;
  }

  // The file a path names, following symbolic links as open() does: "" with `error` ELOOP for a
  // chain of more than `max_links` links (a loop). A link whose target does not exist yet gives
  // that target (a save creates it and keeps the link).
  std::string followed(const std::string &path, int &error)
  {
    constexpr int max_links = 40;  // as the kernel counts for open()
    error = 0;
    std::string current = path;
    for (int hops = 0; hops <= max_links; ++hops) {
      struct stat st;
      if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return current;
      std::string target(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
      const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0)
        return current;
      target.resize(size_t(n));
      if (target.empty() || target[0] != '/') {  // relative to the folder holding the link
        const size_t slash = current.rfind('/');
        if (slash != std::string::npos)
          target = current.substr(0, slash + 1) + target;
      }
      current = target;
    }
    error = ELOOP;
    return "";
  }
}

int Quolvar::files::open_for_reading(const std::string &path)
{
  int fd;
  do
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (fd == -1 && errno == EINTR);
  return fd;
}

size_t Quolvar::files::read_waiting(int fd, char *data, size_t n, int &error)
{
  error = 0;
  const bool regular = is_regular(fd);
  size_t done = 0;
  while (done < n) {
    if (!regular) {  // a FIFO without a writer reads as its end: wait until it has data or ends
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait_slice_ms);
      if (ready == 0 || (ready < 0 && errno == EINTR)) {
        check_interrupt();
        continue;
      }
    }
    const ssize_t r = ::read(fd, data + done, n - done);
    if (r > 0) {
      done += size_t(r);
      continue;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      check_interrupt();
      continue;
    }
    if (r < 0)
      error = errno;
    break;  // end of file or error
  }
  return done;
}

size_t Quolvar::files::write_waiting(int fd, const char *data, size_t n, int &error)
{
  error = 0;
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::write(fd, data + done, n - done);
    if (r > 0) {
      done += size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) {
      check_interrupt();
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_slice(fd, POLLOUT);
      continue;
    }
    error = r < 0 ? errno : ENOSPC;  // nothing written without an error: the device is full
    break;
  }
  return done;
}

Quolvar::ErrorKind Quolvar::files::error_kind(int error)
{
  return error == EACCES || error == EPERM ? ErrorKind::Permission : ErrorKind::File;
}

std::string Quolvar::files::reason(const std::string &path, int error)
{
  return "'" + path + "': " + std::strerror(error);
}

WholeFile_OStream::WholeFile_OStream(const std::string &path) : target(followed(path, error_))
{
  if (error_ != 0)  // a loop of symbolic links names no file
    return;
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A FIFO, device or socket, written in place; a FIFO without a reader refuses a
    // non-blocking writer (ENXIO) until one comes.
    for (;;) {
      fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd != -1 || (errno != EINTR && errno != ENXIO))
        break;
      wait_slice(-1, 0);
    }
    if (fd == -1)
      error_ = errno;
    return;
  }
  // A file the user may not write is refused as open() refuses it (the mode bits, a read-only
  // file system), although the folder would take a new file in its place.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    error_ = errno;
    return;
  }
  do {
    temporary = temporary_beside(target);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode);
  } while (fd == -1 && (errno == EEXIST || errno == EINTR));
  if (fd != -1) {
    if (exists)
      ::fchmod(fd, st.st_mode & 07777);  // the replaced file's permissions
    return;
  }
  error_ = errno;
  temporary.clear();
  // A folder that takes no new file (no permission, or a file system of fixed entries such as
  // /proc) holding a file that exists: the file itself is opened as open() would, and written
  // in place, or its own reason reported.
  if (exists && (error_ == EACCES || error_ == EPERM || error_ == EROFS || error_ == ENOENT)) {
    do
      fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    while (fd == -1 && errno == EINTR);
    error_ = fd == -1 ? errno : 0;
  }
}

WholeFile_OStream::~WholeFile_OStream()
{
  if (fd != -1)
    ::close(fd);
  if (!temporary.empty())
    ::unlink(temporary.c_str());
}

size_t WholeFile_OStream::write(const char *data, size_t n)
{
  if (fd == -1 || failed)
    return 0;
  int error = 0;
  const size_t done = Quolvar::files::write_waiting(fd, data, n, error);
  if (done < n) {
    failed = true;
    error_ = error ? error : EIO;
  }
  return done;
}

bool WholeFile_OStream::commit()
{
  if (fd == -1)
    return false;
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && !failed) {
    failed = true;
    error_ = errno;
  }
  if (failed)
    return false;
  if (!temporary.empty()) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      failed = true;
      error_ = errno;
      return false;
    }
    temporary.clear();
  }
  return true;
}

File_StreamBuf::File_StreamBuf(const std::string &path) : fd(Quolvar::files::open_for_reading(path))
{
  if (fd == -1)
    error_ = errno;
}

File_StreamBuf::~File_StreamBuf()
{
  if (fd != -1)
    ::close(fd);
}

File_StreamBuf::int_type File_StreamBuf::underflow()
{
  if (gptr() < egptr())
    return traits_type::to_int_type(*gptr());
  if (fd == -1)
    return traits_type::eof();
  int error = 0;
  const size_t n = Quolvar::files::read_waiting(fd, buffer, sizeof(buffer), error);
  if (error)
    error_ = error;
  setg(buffer, buffer, buffer + n);
  return n == 0 ? traits_type::eof() : traits_type::to_int_type(buffer[0]);
}
