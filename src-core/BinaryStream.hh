// Typed binary streams: raw values of the built-in types in the machine's native byte order,
// with no framing, type tags, padding or buffering. A value of type T occupies exactly its
// sizeof(T) in-memory bytes (long double: 16, the 80-bit value with its padding). Every typed
// operation goes through the stream's own raw byte operation and returns the number of whole
// values transferred, so a failed or short transfer shows in the count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define QUOLVAR_STREAM_TYPES(X) \
  X(bool) X(float) X(double) X(long double) X(short) X(int) X(long) X(unsigned short) X(unsigned int) X(unsigned long)

class OStream {
public:
  virtual bool writable() const = 0;
  virtual ~OStream() = default;
  virtual explicit operator bool() const { return writable(); }
  virtual void flush() {}
  virtual void close() {}
  // Raw bytes; returns the number of bytes written.
  virtual size_t write(const char *data, size_t n) = 0;
  virtual size_t write(const char &c) { return write(&c, 1); }
#define QUOLVAR_OSTREAM_DECL(T)                                                                   \
  virtual size_t write(const T *data, size_t n) { return write(reinterpret_cast<const char *>(data), n * sizeof(T)) / sizeof(T); } \
  virtual size_t write(const T &x) { return write(reinterpret_cast<const char *>(&x), sizeof(T)) / sizeof(T); }
  QUOLVAR_STREAM_TYPES(QUOLVAR_OSTREAM_DECL)
#undef QUOLVAR_OSTREAM_DECL
};

class IStream {
public:
  virtual bool readable() const = 0;
  virtual ~IStream() = default;
  virtual explicit operator bool() const { return readable(); }
  virtual void close() {}
  // Raw bytes; returns the number of bytes read (fewer at end of file or on error).
  virtual size_t read(char *data, size_t n) = 0;
  virtual size_t read(char &c) { return read(&c, 1); }
  // Bytes of a partly read value are stored; the rest of the destination is left unchanged.
#define QUOLVAR_ISTREAM_DECL(T)                                                                  \
  virtual size_t read(T *data, size_t n) { return read(reinterpret_cast<char *>(data), n * sizeof(T)) / sizeof(T); } \
  virtual size_t read(T &x) { return read(reinterpret_cast<char *>(&x), sizeof(T)) / sizeof(T); }
  QUOLVAR_STREAM_TYPES(QUOLVAR_ISTREAM_DECL)
#undef QUOLVAR_ISTREAM_DECL
};

// Output to a POSIX file descriptor. The file-name constructor creates the file with
// permissions 0644 and truncates an existing one, so no stale bytes of an older, longer file
// remain behind the new content.
class File_OStream : public OStream {
  int fd = -1;
  uint64_t bytes_written = 0;  // bytes actually written so far
  bool not_owned = false;      // when set, close() and the destructor leave fd open
  bool failed = false;         // a write failed or came up short (reported once)
public:
  explicit File_OStream(const std::string &filename);
  // Writes to an open descriptor that the caller keeps owning.
  explicit File_OStream(int fd_) : fd(fd_), not_owned(true) {}
  ~File_OStream() override { close(); }
  File_OStream(const File_OStream &) = delete;
  File_OStream &operator=(const File_OStream &) = delete;

  bool writable() const override { return fd != -1; }
  void close() override;
  using OStream::write;
  // Repeats the system write on the remaining bytes (retrying after a signal) until all are
  // written or it fails; a failure or short write is reported once on the error channel.
  size_t write(const char *data, size_t n) override;
  size_t write(const char &c) override { return write(&c, 1); }
  size_t write(const bool &b) override { return write(reinterpret_cast<const char *>(&b), 1); }
  uint64_t get_bytes_written() const { return bytes_written; }
  bool has_failed() const { return failed; }
};

// Input from a POSIX file descriptor. A file opened by name is opened without blocking: a FIFO
// without a writer or a device that is not ready is waited for in slices that answer the user's
// interrupt (WholeFile.hh).
class File_IStream : public IStream {
  int fd = -1;
  bool not_owned = false;
  int error_ = 0;  // errno of a failed open or read
public:
  explicit File_IStream(const std::string &filename);
  explicit File_IStream(int fd_) : fd(fd_), not_owned(true) {}
  ~File_IStream() override { close(); }
  File_IStream(const File_IStream &) = delete;
  File_IStream &operator=(const File_IStream &) = delete;

  bool readable() const override { return fd != -1; }
  void close() override;
  using IStream::read;
  // Repeats the system read (retrying after a signal, waiting where nothing has come yet) until n
  // bytes have arrived, end of file or an error.
  size_t read(char *data, size_t n) override;
  int error() const { return error_; }
  int descriptor() const { return fd; }  // -1 when not open
};
