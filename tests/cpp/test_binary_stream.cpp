/*
 * Checks that File_OStream writes each value as its raw little-endian bytes and that File_IStream
 * reads them back unchanged. Each test writes through a TempFile path, closes the writer, then
 * inspects the file bytes or reads them back. The tests also cover short files, rewrites and
 * closed, unopenable or full targets. write and read return how many whole values were moved,
 * while get_bytes_written counts bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "BinaryStream.hh"

namespace {
  struct TempFile {
    std::string path;
    // The process id plus a per-process counter gives each TempFile its own path, so tests running
    // at the same time do not share a file.
    TempFile() : path((std::filesystem::temp_directory_path() / ("quolvar_stream_" + std::to_string(::getpid()) + "_" +
                                                                 std::to_string(counter++))).string()) {}
    ~TempFile() { std::remove(path.c_str()); }
    std::vector<unsigned char> bytes() const
    {
      std::ifstream f(path, std::ios::binary);
      return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    static inline int counter = 0;
  };
}

TEST(BinaryStream, DoubleIsItsEightLittleEndianBytes)
{
  TempFile tmp;
  File_OStream out(tmp.path);
  ASSERT_TRUE(bool(out));
  EXPECT_EQ(out.write(1.0), 1u);
  EXPECT_EQ(out.get_bytes_written(), 8u);
  out.close();
  // 1.0 as an IEEE 754 double is 0x3FF0000000000000. In little-endian order its two nonzero bytes
  // come last.
  EXPECT_EQ(tmp.bytes(), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
}

TEST(BinaryStream, RoundTripOfEveryType)
{
  TempFile tmp;
  const bool b = true;
  const float f = -1.5f;
  const long double ld = 1.0L / 3.0L;
  const short s = -12345;
  const int i = -2000000000;
  const long l = std::numeric_limits<long>::min();
  const unsigned short us = 65535;
  const unsigned int ui = 4000000000u;
  const unsigned long ul = std::numeric_limits<unsigned long>::max();
  const double arr[3] = {1.0, -2.5, 1e300};
  const std::string text = "Quolvar";
  {
    File_OStream out(tmp.path);
    out.write(b); out.write(f); out.write(ld); out.write(s); out.write(i); out.write(l);
    out.write(us); out.write(ui); out.write(ul);
    EXPECT_EQ(out.write(arr, 3), 3u);
    // a string as its length followed by its bytes, no terminator
    out.write((unsigned long)text.size());
    EXPECT_EQ(out.write(text.data(), text.size()), text.size());
    // 1 bool + 4 float + 16 long double + 2 short + 4 int + 8 long + 2 + 4 + 8 unsigned + 24 for
    // three doubles + 8 length + 7 text = 88 bytes. This relies on the type sizes of a 64-bit
    // Linux build.
    EXPECT_EQ(out.get_bytes_written(), 1u + 4 + 16 + 2 + 4 + 8 + 2 + 4 + 8 + 24 + 8 + 7);
  }
  // The writer's scope has ended here, so the reader sees the finished file.
  File_IStream in(tmp.path);
  ASSERT_TRUE(bool(in));
  bool b2; float f2; long double ld2; short s2; int i2; long l2; unsigned short us2; unsigned int ui2; unsigned long ul2;
  double arr2[3];
  EXPECT_EQ(in.read(b2), 1u); EXPECT_EQ(b2, b);
  in.read(f2); EXPECT_EQ(f2, f);
  in.read(ld2); EXPECT_EQ(ld2, ld);
  in.read(s2); EXPECT_EQ(s2, s);
  in.read(i2); EXPECT_EQ(i2, i);
  in.read(l2); EXPECT_EQ(l2, l);
  in.read(us2); EXPECT_EQ(us2, us);
  in.read(ui2); EXPECT_EQ(ui2, ui);
  in.read(ul2); EXPECT_EQ(ul2, ul);
  EXPECT_EQ(in.read(arr2, 3), 3u);
  EXPECT_EQ(std::memcmp(arr, arr2, sizeof arr), 0);
  unsigned long n = 0;
  in.read(n);
  std::string text2(n, '\0');
  EXPECT_EQ(in.read(text2.data(), n), n);
  EXPECT_EQ(text2, text);
  char c;
  EXPECT_EQ(in.read(c), 0u);  // end of file
  EXPECT_TRUE(bool(in));       // still readable: end of file is only visible in the count
}

TEST(BinaryStream, PartialValueKeepsTheRestOfTheDestination)
{
  TempFile tmp;
  {
    File_OStream out(tmp.path);
    const char five[5] = {1, 2, 3, 4, 5};
    out.write(five, 5);
  }
  File_IStream in(tmp.path);
  // Only five bytes exist, so reading an 8-byte value returns 0 values. The five bytes still land
  // in the low end, and the top three 0xFF bytes survive.
  unsigned long v = 0xFFFFFFFFFFFFFFFFul;
  EXPECT_EQ(in.read(v), 0u);
  EXPECT_EQ(v, 0xFFFFFF0504030201ul);
  EXPECT_TRUE(bool(in));
}

TEST(BinaryStream, RewritingAShorterFileLeavesNoStaleTail)
{
  TempFile tmp;
  {
    File_OStream out(tmp.path);
    const double many[4] = {1, 2, 3, 4};
    out.write(many, 4);
  }
  {
    File_OStream out(tmp.path);
    out.write(7.0);
  }
  // Reopening truncates the file: 8 bytes remain, not the earlier 32.
  EXPECT_EQ(tmp.bytes().size(), 8u);
  EXPECT_EQ(std::filesystem::status(tmp.path).permissions() & std::filesystem::perms::others_write, std::filesystem::perms::none);
}

TEST(BinaryStream, ClosedAndUnopenableStreams)
{
  TempFile tmp;
  File_OStream out(tmp.path);
  EXPECT_EQ(out.write(static_cast<const char *>(nullptr), 0), 0u);
  out.close();
  out.close();  // harmless
  EXPECT_FALSE(bool(out));
  // The count was still 0 after the empty write, and writes after close add nothing to it.
  EXPECT_EQ(out.write(1.0), 0u);
  EXPECT_EQ(out.get_bytes_written(), 0u);

  File_IStream missing("/nonexistent/dir/file.bin");
  EXPECT_FALSE(bool(missing));
  double d = 3.0;
  EXPECT_EQ(missing.read(d), 0u);
  EXPECT_EQ(d, 3.0);
  File_OStream unwritable("/nonexistent/dir/file.bin");
  EXPECT_FALSE(bool(unwritable));
}

TEST(BinaryStream, FailedWriteIsReportedInTheCount)
{
  // /dev/full accepts the open and refuses every write with ENOSPC
  if (::access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  File_OStream out("/dev/full");
  ASSERT_TRUE(bool(out));
  // /dev/full refuses the bytes, so no value or byte is counted and the failure flag is set.
  EXPECT_EQ(out.write(1.0), 0u);
  EXPECT_EQ(out.get_bytes_written(), 0u);
  EXPECT_TRUE(out.has_failed());
}
