/*
 * Backs the binary streams with POSIX descriptors. Output creates or truncates the file, then
 * write loops until all bytes are out, retrying after signals and reporting only the first failure
 * through the failed flag. Input leaves waiting and retries to read_waiting and keeps the last
 * errno. Each close releases only a descriptor it owns and then marks the stream closed, so the
 * destructor's later close does nothing.
 */
#include "BinaryStream.hh"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "WholeFile.hh"
#include "messages.hh"

namespace {
  constexpr mode_t file_mode = 0644;  // rw-r--r--
}

File_OStream::File_OStream(const std::string &filename)
{
  // open is repeated while a signal interrupts it; any other failure leaves fd at -1, so
  // writable() is false and writes return 0.
  do
    fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode);
  while (fd == -1 && errno == EINTR);
}

void File_OStream::close()
{
  if (fd != -1 && !not_owned)
    ::close(fd);
  fd = -1;
}

size_t File_OStream::write(const char *data, size_t n)
{
  if (fd == -1)
    return 0;
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::write(fd, data + done, n - done);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      if (!failed)
        Quolvar::error(Quolvar::ErrorKind::File) << "cannot write to binary file: " << std::strerror(errno) << "\n";
      failed = true;
      break;
    }
    if (r == 0) {
      // nothing written without an error: the device is full or refuses more
      if (!failed)
        Quolvar::error(Quolvar::ErrorKind::File) << "cannot write to binary file: short write\n";
      failed = true;
      break;
    }
    done += size_t(r);
  }
  // Bytes that went out before a failure are still counted and returned, so a caller can tell how
  // far a write got.
  bytes_written += done;
  return done;
}

File_IStream::File_IStream(const std::string &filename) : fd(Quolvar::files::open_for_reading(filename))
{
  if (fd == -1)
    error_ = errno;
}

void File_IStream::close()
{
  if (fd != -1 && !not_owned)
    ::close(fd);
  fd = -1;
}

size_t File_IStream::read(char *data, size_t n)
{
  if (fd == -1)
    return 0;
  int error = 0;
  const size_t done = Quolvar::files::read_waiting(fd, data, n, error);
  // A successful read leaves an earlier error in place.
  if (error)
    error_ = error;
  return done;
}
