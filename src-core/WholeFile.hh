// Files written whole, and reads and writes that wait on pipes and devices without hanging.
//
// A save replaces a regular file (or creates a new one) through a temporary file beside it,
// renamed over the target once every byte is written and the file closed: a save that fails or is
// interrupted midway leaves the old file as it was. A FIFO, a device or another file that is not
// regular is written in place (renaming over it would replace the FIFO or device itself).
// Otherwise a save behaves as open(path, O_WRONLY | O_CREAT | O_TRUNC) would: symbolic links are
// followed to their target (created if missing; the links stay), a loop of links fails with
// ELOOP, a file the user may not write fails with EACCES, and any name the folder takes can be
// saved (the temporary name is shortened to the folder's name limit).
//
// Descriptors of pipes, FIFOs and devices are non-blocking: a wait (a FIFO without a reader or a
// writer, a full pipe, a device that is not ready) goes in slices of at most `wait_slice_ms`, and
// between slices the user's interrupt is asked for (Quolvar::check_interrupt), so that Ctrl-C is
// answered within a fraction of a second.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>

#include "BinaryStream.hh"
#include "messages.hh"

namespace Quolvar::files {
  constexpr int wait_slice_ms = 100;

  // Opens `path` for reading; a FIFO without a writer is opened at once (reads wait for data).
  // -1 with errno set on failure.
  int open_for_reading(const std::string &path);
  // Reads up to n bytes, waiting (interruptibly) on a descriptor that has nothing yet; fewer at
  // end of file or on an error (errno kept in `error`, 0 at end of file).
  size_t read_waiting(int fd, char *data, size_t n, int &error);
  // Writes n bytes, waiting (interruptibly) where the descriptor cannot take more yet; fewer on
  // an error (errno in `error`; ENOSPC for a write that makes no progress).
  size_t write_waiting(int fd, const char *data, size_t n, int &error);

  // The kind of error a failed file operation reports: Permission for EACCES and EPERM, File else.
  ErrorKind error_kind(int error);

  // "'path': reason" of a failed operation: the system's description of errno `error`.
  std::string reason(const std::string &path, int error);
}

// Output that replaces a file whole (see above). Open failures leave the stream unwritable with
// `error()` the system's errno; writes go through write_waiting(); commit() closes the file and
// puts it in place. Destroyed without a successful commit(), it removes its temporary file.
class WholeFile_OStream : public OStream {
  int fd = -1;
  int error_ = 0;          // errno of the first failure (open, write, close, rename)
  std::string target;      // the path whose file is replaced
  std::string temporary;   // the file written; empty when writing in place
  bool failed = false;
public:
  explicit WholeFile_OStream(const std::string &path);
  ~WholeFile_OStream() override;
  WholeFile_OStream(const WholeFile_OStream &) = delete;
  WholeFile_OStream &operator=(const WholeFile_OStream &) = delete;

  bool writable() const override { return fd != -1 && !failed; }
  using OStream::write;
  size_t write(const char *data, size_t n) override;
  size_t write(const char &c) override { return write(&c, 1); }
  size_t write(const bool &b) override { return write(reinterpret_cast<const char *>(&b), 1); }
  // Closes the file and renames it over the target; false (and the target untouched) when any
  // write, the close or the rename failed.
  bool commit();
  int error() const { return error_; }
  bool has_failed() const { return failed; }
};

// A stream buffer reading a file, FIFO or device through read_waiting(): text readers built on
// std::istream wait on a FIFO without blocking Ctrl-C. The user's interrupt leaves a read as
// Quolvar::Interrupted.
class File_StreamBuf : public std::streambuf {
  int fd = -1;
  int error_ = 0;  // errno of a failed open or read
  char buffer[1 << 16];
public:
  explicit File_StreamBuf(const std::string &path);
  ~File_StreamBuf() override;
  File_StreamBuf(const File_StreamBuf &) = delete;
  File_StreamBuf &operator=(const File_StreamBuf &) = delete;
  bool is_open() const { return fd != -1; }
  int error() const { return error_; }
protected:
  int_type underflow() override;
};
