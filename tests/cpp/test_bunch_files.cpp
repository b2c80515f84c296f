// Binary bunch and beam files (layout, exact round trips, refusal of damaged files) and the SDDS
// and DST exports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <utility>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "Beam.hh"
#include "BunchFiles.hh"
#include "messages.hh"
#include "test_support.hh"

namespace {

  struct TempFile {
    std::string path;
    TempFile()
      : path((std::filesystem::temp_directory_path() /
              ("quolvar_bunchfile_" + std::to_string(::getpid()) + "_" + std::to_string(counter++))).string()) {}
    ~TempFile() { std::remove(path.c_str()); }
    std::string bytes() const
    {
      std::ifstream f(path, std::ios::binary);
      return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    void write(const std::string &b) const { std::ofstream(path, std::ios::binary) << b; }
    static inline int counter = 0;
  };

  template <class T> T at(const std::string &b, size_t offset)
  {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof(T));
    return v;
  }

  constexpr double me = 0.51099895;

  Bunch6d two_particles()
  {
    Bunch6d b;
    b.S = 1.5;
    b.set_coasting(77);
    for (int i = 0; i < 2; ++i) {
      Particle p(1.0 + i, -2.25, 3e-7, 4.5, -5.0 / 3.0, 99 + i);
      p.mass = me, p.Q = -1, p.N = 2;
      p.set_id(i), p.set_pdg_id(11);
      p.lifetime = 123, p.Sx = 0.6, p.Sz = 0.8, p.anomalous_magnetic_moment = 0.00116;
      b.get_particles().push_back(p);
    }
    b.get_particles()[1].lost_at(0.75);
    return b;
  }

  void expect_same_stored_fields(const Particle &a, const Particle &b)
  {
    const double fa[] = {a.mass, a.Q, a.N, a.x, a.xp, a.y, a.yp, a.t, a.Pc}, fb[] = {b.mass, b.Q, b.N, b.x, b.xp, b.y, b.yp, b.t, b.Pc};
    for (int i = 0; i < 9; ++i)
      EXPECT_EQ(fa[i], fb[i]) << "field " << i;
    EXPECT_EQ(std::isnan(a.S_lost), std::isnan(b.S_lost));
    if (!std::isnan(a.S_lost))
      EXPECT_EQ(a.S_lost, b.S_lost);
    EXPECT_EQ(a.get_id(), b.get_id());
    EXPECT_EQ(a.get_pdg_id(), b.get_pdg_id());
  }
}

TEST(BunchFile, LayoutOfTwoParticlesAtS)
{
  TempFile f;
  ASSERT_TRUE(two_particles().save(f.path.c_str()));
  const std::string b = f.bytes();
  // the version text names the format version and the kind: "2.7.0 Bunch6d", 13 bytes
  ASSERT_EQ(b.size(), 221u);  // 45 + 88 * 2
  EXPECT_EQ(b.substr(0, 21), std::string("\x0d\0\0\0\0\0\0\0" "2.7.0 Bunch6d", 21));
  EXPECT_EQ(at<double>(b, 21), 1.5);
  EXPECT_EQ(at<double>(b, 29), 77);
  EXPECT_EQ(at<uint64_t>(b, 37), 2u);
  EXPECT_EQ(at<double>(b, 45 + 88 + 72), 0.75);  // S_lost of the second particle
  EXPECT_EQ(at<int32_t>(b, 45 + 88 + 80), 1);    // its id
  EXPECT_EQ(at<int32_t>(b, 45 + 88 + 84), 11);   // its pdg_id
}

TEST(BunchFile, ExactRoundTripResetsWhatIsNotStored)
{
  TempFile f;
  const Bunch6d saved = two_particles();
  ASSERT_TRUE(saved.save(f.path.c_str()));
  // Load into a bunch that holds more particles with other lifetimes and spins.
  Bunch6d loaded(5);
  for (auto &p : loaded.get_particles())
    p.lifetime = 42, p.Sy = 1;
  ASSERT_TRUE(loaded.load(f.path.c_str()));
  EXPECT_EQ(loaded.S, 1.5);
  EXPECT_EQ(loaded.coasting(), 77);
  ASSERT_EQ(loaded.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Particle &p = loaded.get_particles()[i];
    expect_same_stored_fields(p, saved.get_particles()[i]);
    EXPECT_TRUE(std::isinf(p.lifetime));
    EXPECT_EQ(p.Sx, 0);
    EXPECT_EQ(p.Sy, 0);
    EXPECT_TRUE(std::isnan(p.anomalous_magnetic_moment));
  }
  EXPECT_EQ(Bunch6d(f.path).size(), 2u);  // constructor from a file name
}

TEST(BunchFile, TimeBasedRoundTrip)
{
  TempFile f;
  Bunch6dT saved(two_particles(), 2.0, false);
  saved.t = 9.5;
  saved.get_particles()[0].lost_at(3.25);
  ASSERT_TRUE(saved.save(f.path.c_str()));
  // The version text is marked as time-domain ("2.7.0 Bunch6dT", 14 bytes): readers of any
  // version skip the text, and an s-based bunch refuses the file.
  const std::string bytes = f.bytes();
  EXPECT_EQ(bytes.size(), 46u + 2 * 88u);
  EXPECT_EQ(bytes.substr(0, 22), std::string("\x0e\0\0\0\0\0\0\0" "2.7.0 Bunch6dT", 22));
  Bunch6d s_based = two_particles();
  bool ok = true;
  EXPECT_NE(captured_errors([&] { ok = s_based.load(f.path.c_str()); }).find("marked '2.7.0 Bunch6dT', not a Bunch6d"),
            std::string::npos);
  EXPECT_FALSE(ok);
  EXPECT_EQ(s_based.size(), 2u);
  Bunch6dT loaded;
  ASSERT_TRUE(loaded.load(f.path.c_str()));
  EXPECT_EQ(loaded.t, 9.5);
  ASSERT_EQ(loaded.size(), 2u);
  const ParticleT &a = saved.get_particles()[0], &b = loaded.get_particles()[0];
  EXPECT_EQ(b.X, a.X);
  EXPECT_EQ(b.Px, a.Px);
  EXPECT_EQ(b.Pz, a.Pz);
  EXPECT_EQ(b.t_lost, 3.25);
  EXPECT_TRUE(std::isinf(b.t0));  // the time window is not stored
}

TEST(BeamFile, LayoutAndRoundTrip)
{
  TempFile f;
  Bunch6d one = two_particles();
  one.get_particles().resize(1);
  Beam beam;
  beam.append(one);
  beam.append(two_particles());
  ASSERT_TRUE(beam.save(f.path.c_str()));
  const std::string b = f.bytes();
  ASSERT_EQ(b.size(), 380u);  // 26 ("2.7.0 Beam" and the count) + 133 + 221
  EXPECT_EQ(at<uint64_t>(b, 18), 2u);
  Beam loaded(3, two_particles(), 10.0);
  ASSERT_TRUE(loaded.load(f.path.c_str()));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].size(), 1u);
  EXPECT_EQ(loaded[1].size(), 2u);
  expect_same_stored_fields(loaded[1].get_particles()[1], beam[1].get_particles()[1]);

  TempFile g;
  BeamT beamT(beam);
  ASSERT_TRUE(beamT.save(g.path.c_str()));
  BeamT loadedT;
  ASSERT_TRUE(loadedT.load(g.path.c_str()));
  ASSERT_EQ(loadedT.size(), 2u);
  EXPECT_EQ(loadedT[1].get_particles()[0].X, beamT[1].get_particles()[0].X);
}

namespace {
  struct DamageCase {
    const char *name;
    std::function<std::string(std::string)> damage;
    const char *refusal = "is truncated or corrupt";  // what the error line says of the file
  };
  class DamagedFile : public ::testing::TestWithParam<DamageCase> {};
}

TEST_P(DamagedFile, IsRefusedAndLeavesTheBunchUnchanged)
{
  TempFile f;
  ASSERT_TRUE(two_particles().save(f.path.c_str()));
  f.write(GetParam().damage(f.bytes()));
  Bunch6d b(3);
  b.S = 8;
  for (auto &p : b.get_particles())
    p.x = 4;
  bool ok = true;
  const std::string err = captured_errors([&] { ok = b.load(f.path.c_str()); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "error: file '" + f.path + "' " + GetParam().refusal + "\n");
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.S, 8);
  EXPECT_EQ(b.get_particles()[2].x, 4);
  // The same through a stream of unknown length: refused without allocating for the count (a
  // stream reads one record, whatever follows it).
  if (std::string(GetParam().refusal).find("bytes follow") != std::string::npos)
    return;
  File_IStream in(f.path);
  EXPECT_FALSE(read_bunch(in, b));
  EXPECT_EQ(b.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
  Cases, DamagedFile,
  ::testing::Values(DamageCase{"inside_a_record", [](std::string b) { return b.substr(0, 37 + 88 + 40); }},
                    DamageCase{"inside_the_header", [](std::string b) { return b.substr(0, 20); }},
                    DamageCase{"empty", [](std::string) { return std::string(); }},
                    DamageCase{"huge_count",
                               [](std::string b) {
                                 const uint64_t N = uint64_t(1) << 60;
                                 std::memcpy(&b[37], &N, 8);
                                 return b;
                               }},
                    DamageCase{"huge_version_length",
                               [](std::string b) {
                                 const uint64_t L = ~uint64_t(0);
                                 std::memcpy(&b[0], &L, 8);
                                 return b;
                               },
                               "has the version text a text of 18446744073709551615 bytes: this library reads "
                               "Bunch6d files of format version 2.7.0"},
                    DamageCase{"bytes_after_the_record", [](std::string b) { return b + "x"; },
                               "is not a Bunch6d file: bytes follow its record"}),
  [](const auto &info) { return std::string(info.param.name); });

// A file of another kind or of an unknown format version is refused with a line naming what the
// file holds and what was asked for; the object is unchanged. A bare version text (files written
// before the kind was named) reads as either kind.
namespace {
  // The bytes of `b` with the version text of its first record replaced by `text`.
  std::string with_version(const std::string &b, const std::string &text)
  {
    const uint64_t L = at<uint64_t>(b, 0), n = text.size();
    return std::string(reinterpret_cast<const char *>(&n), 8) + text + b.substr(8 + L);
  }

  std::string saved_bytes(const std::function<bool(const char *)> &save)
  {
    TempFile f;
    EXPECT_TRUE(save(f.path.c_str()));
    return f.bytes();
  }

  struct KindCase {
    const char *name;
    std::function<std::string()> bytes;       // the file
    std::function<bool(const char *)> load;   // loads it into a fresh object of another kind
    const char *refusal;
  };
  class FileKind : public ::testing::TestWithParam<KindCase> {};

  const auto bunch_bytes = [] { return saved_bytes([](const char *p) { return two_particles().save(p); }); };
  const auto bunchT_bytes = [] {
    return saved_bytes([](const char *p) { return Bunch6dT(two_particles(), 0.0, false).save(p); });
  };
  const auto beam_bytes = [] { return saved_bytes([](const char *p) { return Beam(2, two_particles(), 1.0).save(p); }); };
  const auto beamT_bytes = [] {
    return saved_bytes([](const char *p) { return BeamT(Beam(2, two_particles(), 1.0)).save(p); });
  };
  const auto load_bunch = [](const char *p) { Bunch6d b; return b.load(p); };
  const auto load_bunchT = [](const char *p) { Bunch6dT b; return b.load(p); };
  const auto load_beam = [](const char *p) { Beam b; return b.load(p); };
  const auto load_beamT = [](const char *p) { BeamT b; return b.load(p); };
}

TEST_P(FileKind, IsRefusedNamingBoth)
{
  TempFile f;
  f.write(GetParam().bytes());
  bool ok = true;
  const std::string err = captured_errors([&] { ok = GetParam().load(f.path.c_str()); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "error: file '" + f.path + "' " + GetParam().refusal + "\n");
}

INSTANTIATE_TEST_SUITE_P(
  Cases, FileKind,
  ::testing::Values(
    KindCase{"bunch_as_bunchT", bunch_bytes, load_bunchT,
             "holds a record marked '2.7.0 Bunch6d', not a Bunch6dT (version text '2.7.0 Bunch6dT')"},
    KindCase{"bunchT_as_bunch", bunchT_bytes, load_bunch,
             "holds a record marked '2.7.0 Bunch6dT', not a Bunch6d (version text '2.7.0 Bunch6d')"},
    KindCase{"beam_as_beamT", beam_bytes, load_beamT,
             "holds a record marked '2.7.0 Beam', not a BeamT (version text '2.7.0 BeamT')"},
    KindCase{"beamT_as_beam", beamT_bytes, load_beam,
             "holds a record marked '2.7.0 BeamT', not a Beam (version text '2.7.0 Beam')"},
    KindCase{"beam_as_bunch", beam_bytes, load_bunch,
             "holds a record marked '2.7.0 Beam', not a Bunch6d (version text '2.7.0 Bunch6d')"},
    KindCase{"bunch_as_beam", bunch_bytes, load_beam,
             "holds a record marked '2.7.0 Bunch6d', not a Beam (version text '2.7.0 Beam')"},
    KindCase{"unknown_version", [] { return with_version(bunch_bytes(), "9.9.9 Bunch6d"); }, load_bunch,
             "has the version text '9.9.9 Bunch6d': this library reads Bunch6d files of format version 2.7.0"},
    KindCase{"older_version", [] { return with_version(bunch_bytes(), "1.0.0"); }, load_bunch,
             "has the version text '1.0.0': this library reads Bunch6d files of format version 2.7.0"},
    KindCase{"empty_version", [] { return with_version(bunch_bytes(), ""); }, load_bunch,
             "has the version text '': this library reads Bunch6d files of format version 2.7.0"},
    KindCase{"unknown_kind", [] { return with_version(bunch_bytes(), "2.7.0 Bunch7d"); }, load_bunch,
             "holds a record marked '2.7.0 Bunch7d', not a Bunch6d (version text '2.7.0 Bunch6d')"},
    KindCase{"binary_version", [] { return with_version(bunch_bytes(), std::string("2.7\0\x01", 5)); }, load_bunch,
             "has the version text a text of 5 bytes that is not printable: this library reads Bunch6d files "
             "of format version 2.7.0"}),
  [](const auto &info) { return std::string(info.param.name); });

TEST(BunchFile, FilesWithoutAKindReadAsEitherKind)
{
  TempFile f, g;
  f.write(with_version(bunch_bytes(), "2.7.0"));
  Bunch6d s_based;
  Bunch6dT t_based;
  ASSERT_TRUE(s_based.load(f.path.c_str()));
  ASSERT_TRUE(t_based.load(f.path.c_str()));
  EXPECT_EQ(s_based.size(), 2u);
  EXPECT_EQ(t_based.size(), 2u);
  // a BeamT file whose header carried the bunch kind
  g.write(with_version(beamT_bytes(), "2.7.0 Bunch6dT"));
  BeamT beam;
  ASSERT_TRUE(beam.load(g.path.c_str()));
  EXPECT_EQ(beam.size(), 2u);
}

// Rows read pass the checks of a bunch built from numbers: a good row with a NaN or infinite
// coordinate is marked lost (and counted so), a row already lost keeps its place of loss, and a
// row whose species has no meaning (negative population, NaN mass, a charge without a mass)
// refuses the file, leaving the bunch as it was.
TEST(BunchFile, RowsReadPassTheConstructorsChecks)
{
  TempFile f;
  Bunch6d saved = two_particles();
  saved.get_particles()[0].x = std::numeric_limits<double>::quiet_NaN();
  saved.get_particles()[1].xp = std::numeric_limits<double>::quiet_NaN();  // lost at 0.75 already
  ASSERT_TRUE(saved.save(f.path.c_str()));
  Bunch6d loaded;
  ASSERT_TRUE(loaded.load(f.path.c_str()));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.get_particles()[0].S_lost, 1.5);  // lost where the bunch is
  EXPECT_EQ(loaded.get_particles()[1].S_lost, 0.75);
  EXPECT_EQ(loaded.get_ngood(), 0u);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // (3.19e41 and 5.2e-306 MeV/c^2: a proton's mass with one exponent bit flipped)
  for (auto [mass, N, Q] : {std::tuple{me, -1.0, -1.0}, std::tuple{nan, 1.0, -1.0}, std::tuple{0.0, 1.0, -1.0},
                            std::tuple{3.192774169756428e41, 1.0, 1.0}, std::tuple{5.2193112484231724e-306, 1.0, 1.0}}) {
    Bunch6d bad = two_particles();
    Particle &p = bad.get_particles()[0];
    p.mass = mass, p.N = N, p.Q = Q;
    ASSERT_TRUE(bad.save(f.path.c_str()));
    Bunch6d kept(3);
    bool ok = true;
    const std::string err = captured_errors([&] { ok = kept.load(f.path.c_str()); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("error: Bunch6d::load(): row 0 has mass"), std::string::npos) << err;
    EXPECT_NE(err.find("' is truncated or corrupt: nothing is loaded and the bunch keeps what it held"),
              std::string::npos) << err;
    EXPECT_EQ(kept.size(), 3u);
  }
}

// Devices have no size and may never end: refused unread, by name; read as a stream of unknown
// length, their bytes fail the version header at once.
TEST(BunchFile, EndlessDevicesAreRefusedAtOnce)
{
  for (const char *device : {"/dev/zero", "/dev/urandom"}) {
    if (!std::filesystem::exists(device))
      continue;
    using Load = std::function<bool(const char *)>;
    for (const auto &[kind, load] : {std::pair<const char *, Load>{"Bunch6d", load_bunch}, {"Bunch6dT", load_bunchT},
                                     {"Beam", load_beam}, {"BeamT", load_beamT}}) {
      bool ok = true;
      const std::string err = captured_errors([&] { ok = load(device); });
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, std::string("error: file '") + device + "' is a device, not a " + kind + " file\n");
    }
    File_IStream in{std::string(device)};
    Bunch6d b(3);
    EXPECT_FALSE(read_bunch(in, b));
    Beam beam;
    EXPECT_FALSE(read_beam(in, beam));
    EXPECT_EQ(b.size(), 3u);
  }
}

TEST(BunchFile, MissingFileAndUnwritablePath)
{
  Bunch6d b = two_particles();
  bool ok = true;
  const std::string err = captured_errors([&] { ok = b.load("/nonexistent/quolvar.bin"); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "error: file '/nonexistent/quolvar.bin' does not exist\n");
  EXPECT_EQ(b.size(), 2u);
  // A save that cannot open its file (a missing directory, a directory) names the path and why.
  const std::string a_directory = std::filesystem::temp_directory_path().string();
  using PathAndReason = std::pair<std::string, std::string>;
  for (const auto &[path, why] :
       {PathAndReason{"/nonexistent/quolvar.bin", "No such file or directory"}, PathAndReason{a_directory, "Is a directory"}}) {
    const std::string failed = captured_errors([&] { ok = b.save(path.c_str()); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(failed, "error: couldn't open file '" + path + "' for writing: " + why + "\n");
  }
  if (std::filesystem::exists("/dev/full")) {  // opens, then every write fails: no space left
    std::string full = captured_errors([&] { ok = b.save("/dev/full"); });
    EXPECT_FALSE(ok);
    EXPECT_NE(full.find("error: "), std::string::npos);
    full = captured_errors([&] { ok = b.save_as_sdds_file("/dev/full"); });
    EXPECT_FALSE(ok);
    EXPECT_NE(full.find("error: couldn't write file '/dev/full'"), std::string::npos);
  }
  TempFile f;
  Beam beam;
  f.write(std::string(12, '\0'));  // a version length of 0 and half a bunch count
  EXPECT_FALSE(beam.load(f.path.c_str()));
}

// SDDS: the worked example of two good electrons at S = 1.5 m around a reference t = 2 mm/c,
// Pc = 99 MeV/c, plus a lost particle that takes no row.
TEST(SddsFile, ParametersAndRows)
{
  TempFile f;
  Bunch6d b;
  b.S = 1.5;
  for (int i = 0; i < 3; ++i) {
    Particle p(i, 0, 0, 0, 2, 99);
    p.mass = 0.511, p.Q = -1, p.N = 2;
    p.set_id(i == 1 ? 5 : i);
    b.get_particles().push_back(p);
  }
  b.get_particles()[1].lost_at(1.0);
  ASSERT_TRUE(b.save_as_sdds_file(f.path.c_str(), "a \"quoted\" text"));
  const std::string text = f.bytes();
  EXPECT_EQ(text.substr(0, 7), "SDDS1 \n");
  EXPECT_NE(text.find("&description text=\"a \\\"quoted\\\" text\", &end\n"), std::string::npos);
  EXPECT_NE(text.find("! page number 1\n\"a \\\"quoted\\\" text\"\n 6.671281904e-03\n 1.500000000e+00\n"
                      " 9.900000000e+01\n-6.408706536e-10\n         2\n"),
            std::string::npos);
  EXPECT_NE(text.find(" 1.500000000e+03"), std::string::npos);
  // Rows end with p and the row number; the lost particle takes no row number.
  EXPECT_NE(text.find(" 0.000000000e+00 ", text.find("         2\n")), std::string::npos);
  EXPECT_NE(text.find("9.900000000e+01 0\n"), std::string::npos);
  EXPECT_NE(text.find("\n 2.000000000e+00 "), std::string::npos);  // x of the third particle
  EXPECT_NE(text.find("9.900000000e+01 1\n"), std::string::npos);
  EXPECT_EQ(text.find("9.900000000e+01 2\n"), std::string::npos);

  TempFile g;
  captured_errors([&] { ASSERT_TRUE(Bunch6d().save_as_sdds_file(g.path.c_str())); });
  EXPECT_NE(g.bytes().find("&description text=\"This file was created by Quolvar 2.7.0 ("), std::string::npos);
  EXPECT_NE(g.bytes().find("         0\n"), std::string::npos);
  std::string err = captured_errors([&] { EXPECT_FALSE(b.save_as_sdds_file("/nonexistent/x.sdds")); });
  EXPECT_EQ(err, "error: couldn't open file\n  '/nonexistent/x.sdds': No such file or directory\n");
}

TEST(DstFile, LayoutPhaseAndTrailingMass)
{
  TempFile f;
  Bunch6d b;
  const double F = 1.0;                                      // [MHz]
  const double t90 = 90.0 * 299792458.0 / (F * 1000 * 360);  // [mm/c] a quarter period
  Particle lost(0, 0, 0, 0, 0, 10);
  lost.mass = 938.272, lost.lost_at(0.0);
  b.get_particles().push_back(lost);
  for (int i = 0; i < 2; ++i) {
    Particle p(1, 2, 3, 4, t90, 10);
    p.mass = me, p.Q = -1, p.N = 1;
    p.set_id(i);
    b.get_particles().push_back(p);
  }
  ASSERT_TRUE(b.save_as_dst_file(f.path.c_str(), F));
  const std::string d = f.bytes();
  ASSERT_EQ(d.size(), 127u);  // 31 + 48 * 2
  EXPECT_EQ((unsigned char)d[0], 0xFD);
  EXPECT_EQ(d[1], 'P');
  EXPECT_EQ(at<int32_t>(d, 2), 2);
  EXPECT_EQ(at<double>(d, 6), 0.0);
  EXPECT_EQ(at<double>(d, 14), F);
  EXPECT_EQ(d[22], 'T');
  EXPECT_DOUBLE_EQ(at<double>(d, 23), 0.1);     // x = 1 mm in cm
  EXPECT_DOUBLE_EQ(at<double>(d, 31), 0.002);   // xp = 2 mrad in rad
  EXPECT_NEAR(at<double>(d, 23 + 32), 1.5707963267948966, 1e-12);  // 90 degrees in rad
  EXPECT_DOUBLE_EQ(at<double>(d, 23 + 40), std::hypot(me, 10.0) - me);
  EXPECT_EQ(at<double>(d, 23 + 96), 938.272);   // mass of the first particle, though lost

  TempFile g;
  std::string err = captured_errors([&] { EXPECT_FALSE(b.save_as_dst_file(g.path.c_str(), 0.0)); });
  EXPECT_EQ(err, "error: frequency must be != 0.0\n");
  EXPECT_FALSE(std::filesystem::exists(g.path));
  for (auto &p : b.get_particles())
    p.lost_at(1.0);
  err = captured_errors([&] { EXPECT_TRUE(b.save_as_dst_file(g.path.c_str(), 2998.5)); });
  EXPECT_EQ(g.bytes().size(), 0u);
}

TEST(DstFile, PhaseUsesTheFrequencyAtFullPrecision)
{
  // A frequency with more than six significant digits must not be rounded in the phases.
  Bunch6d b;
  Particle p(0, 0, 0, 0, 1e6, 10);
  p.mass = me, p.N = 1;
  b.get_particles().push_back(p);
  const double F = 2998.5123456789;  // [MHz]
  TempFile f;
  ASSERT_TRUE(b.save_as_dst_file(f.path.c_str(), F));
  const double phase_deg = std::fmod(((F * 1e6) * 1000.0 * 360.0) / 299792458.0, 360.0);
  EXPECT_DOUBLE_EQ(at<double>(f.bytes(), 23 + 32), 3.141592653589793 * phase_deg / 180.0);
}
