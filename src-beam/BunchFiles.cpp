#include "BunchFiles.hh"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <sys/stat.h>

#include "ParticleVectorOps.hh"
#include "Quolvar.hh"
#include "WholeFile.hh"
#include "interrupt.hh"
#include "messages.hh"

namespace {
  constexpr size_t record_size = 88;          // bytes per particle
  constexpr size_t bunch_header_size = 8 + 8 + 8;  // S or t, coasting, N (after the version text)
  constexpr size_t chunk_particles = 8192;    // particles encoded or decoded per system call
  constexpr uint64_t max_reserve = uint64_t(1) << 22;  // particles reserved ahead of the data

  // Encoding of the stored fields; the particle layouts keep the stored doubles contiguous
  // up to the loss marker except t0/t1 (t-based) and lifetime, which are skipped.
  void encode(const Particle &p, char *b)
  {
    std::memcpy(b, &p.mass, 10 * sizeof(double));  // mass, Q, N, x, xp, y, yp, t, Pc, S_lost
    const int32_t ids[2] = {p.get_id(), p.get_pdg_id()};
    std::memcpy(b + 80, ids, 8);
  }
  void encode(const ParticleT &p, char *b)
  {
    std::memcpy(b, &p.mass, 9 * sizeof(double));  // mass, Q, N, X, Px, Y, Py, Z, Pz
    std::memcpy(b + 72, &p.t_lost, sizeof(double));
    const int32_t ids[2] = {p.get_id(), p.get_pdg_id()};
    std::memcpy(b + 80, ids, 8);
  }
  void decode(const char *b, Particle &p)
  {
    std::memcpy(&p.mass, b, 10 * sizeof(double));
    int32_t ids[2];
    std::memcpy(ids, b + 80, 8);
    p.set_id(ids[0]), p.set_pdg_id(ids[1]);
  }
  void decode(const char *b, ParticleT &p)
  {
    std::memcpy(&p.mass, b, 9 * sizeof(double));
    std::memcpy(&p.t_lost, b + 72, sizeof(double));
    int32_t ids[2];
    std::memcpy(ids, b + 80, 8);
    p.set_id(ids[0]), p.set_pdg_id(ids[1]);
  }

  bool write_raw(OStream &out, const void *data, size_t n)
  {
    return out.write(static_cast<const char *>(data), n) == n;
  }

  // The version text: the format version, a blank and the kind of the record.
  constexpr std::string_view format_version = "2.7.0";
  // Format versions whose records this library reads (the layout has not changed since).
  constexpr std::string_view readable_versions[] = {"2.7.0"};
  template <class P> constexpr bool time_domain = std::is_same_v<P, ParticleT>;
  template <class P> constexpr const char *bunch_kind = time_domain<P> ? "Bunch6dT" : "Bunch6d";
  template <class P> constexpr const char *beam_kind = time_domain<P> ? "BeamT" : "Beam";

  bool write_version(OStream &out, const char *kind)
  {
    const std::string text = std::string(format_version) + " " + kind;
    const uint64_t L = text.size();
    return write_raw(out, &L, 8) && write_raw(out, text.data(), L);
  }

  template <class P> bool write_particles(OStream &out, const std::vector<P> &particles)
  {
    std::vector<char> buffer(std::min(particles.size(), chunk_particles) * record_size);
    for (size_t first = 0; first < particles.size(); first += chunk_particles) {
      Quolvar::check_interrupt();
      const size_t n = std::min(chunk_particles, particles.size() - first);
      for (size_t i = 0; i < n; ++i)
        encode(particles[first + i], buffer.data() + i * record_size);
      if (!write_raw(out, buffer.data(), n * record_size))
        return false;
    }
    return true;
  }

  // Byte source that knows how much it may still deliver.
  struct Source {
    IStream &in;
    uint64_t available;
    std::string found;  // the version text of the record refused, for the message
    bool read(void *data, uint64_t n)
    {
      if (n > available || in.read(static_cast<char *>(data), n) != n)
        return false;
      available -= n;
      return true;
    }
    bool skip(uint64_t n)
    {
      if (n > available)
        return false;
      char scratch[256];
      while (n > 0) {
        const size_t k = size_t(std::min<uint64_t>(n, sizeof(scratch)));
        if (!read(scratch, k))
          return false;
        n -= k;
      }
      return true;
    }
  };

  template <class P> struct BunchRecord {
    double position = 0.0, coasting = 0.0;
    std::vector<P> particles;
  };

  // How a read ended: a whole record, a damaged one, a record of another kind or of a format
  // version this library does not read, rows that a bunch built from numbers refuses, or (for a
  // whole file) a record followed by more bytes.
  enum class ReadResult { Ok, Corrupt, WrongKind, UnknownVersion, BadRows, Trailing };

  // The version header: a known format version, and a kind that is `kind` or none (or one of
  // `also`, a kind written in its place before).
  ReadResult read_version(Source &src, const char *kind, const char *also = nullptr)
  {
    constexpr uint64_t longest_text = 64;  // longer than any text this library writes
    uint64_t L;
    if (!src.read(&L, 8))
      return ReadResult::Corrupt;
    if (L > longest_text) {
      src.found = "a text of " + std::to_string(L) + " bytes";
      return ReadResult::UnknownVersion;
    }
    std::string text(size_t(L), '\0');
    if (!src.read(text.data(), L))
      return ReadResult::Corrupt;
    const size_t blank = text.find(' ');
    const std::string version = text.substr(0, blank);
    const std::string found_kind = blank == std::string::npos ? std::string() : text.substr(blank + 1);
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
    src.found = printable ? "'" + text + "'" : "a text of " + std::to_string(L) + " bytes that is not printable";
    if (!printable || std::find(std::begin(readable_versions), std::end(readable_versions), version) ==
                          std::end(readable_versions))
      return ReadResult::UnknownVersion;
    if (!found_kind.empty() && found_kind != kind && !(also && found_kind == also))
      return ReadResult::WrongKind;
    return ReadResult::Ok;
  }

  template <class P> bool read_body(Source &src, BunchRecord<P> &record);

  // [MeV/c^2] The range of a stored mass other than 0 (photons): from below any neutrino's to a
  // charged dust grain of a tenth of a millimetre. A mass outside it is a damaged value (one
  // flipped exponent bit multiplies a proton's mass by 2^64 or more, or divides it by 256 or more).
  constexpr double lightest_mass = 1e-12, heaviest_mass = 1e20;

  // Why a stored row's species cannot be taken ("row i has ...: reason"); empty when every row's
  // can. A bunch built from numbers refuses the same rows, save the mass bounds.
  template <class P> std::string refused_species(const std::vector<P> &particles)
  {
    for (size_t i = 0; i < particles.size(); ++i) {
      const P &p = particles[i];
      const char *reason = nullptr;
      if (!(std::isfinite(p.mass) && p.mass >= 0.0 && std::isfinite(p.N) && p.N >= 0.0))
        reason = "masses and populations must be finite and not negative";
      else if (p.mass != 0.0 && !(p.mass >= lightest_mass && p.mass <= heaviest_mass))
        reason = "a mass is 0 or from 1e-12 to 1e20 MeV/c^2";
      else if (!(std::isfinite(p.Q) && std::fabs(p.Q) <= ParticleVectorOps::largest_charge))
        reason = "the charge of one particle must be finite and at most 1e6 e in magnitude";
      else if (p.mass == 0.0 && p.Q != 0.0)
        reason = "a charged particle must have a mass";
      if (reason) {
        std::ostringstream text;
        text << "row " << i << " has mass " << p.mass << " MeV/c^2, charge " << p.Q << " e and N = " << p.N << ": "
             << reason;
        return text.str();
      }
    }
    return {};
  }

  template <class P> ReadResult read_record(Source &src, BunchRecord<P> &record, const char *who)
  {
    if (const ReadResult r = read_version(src, bunch_kind<P>); r != ReadResult::Ok)
      return r;
    if (!read_body(src, record))
      return ReadResult::Corrupt;
    // The record's place and period are checked as the bunch's setters check them, before any of
    // it is taken: a refused record leaves the object as it was.
    if (!std::isfinite(record.position) || !std::isfinite(record.coasting)) {
      std::ostringstream text;
      if (!std::isfinite(record.position))
        text << "the position " << record.position << (time_domain<P> ? " mm/c" : " m") << " is not a finite number";
      else
        text << "the coasting period " << record.coasting << " mm/c is not a finite number (0: a bunch)";
      src.found = text.str();
      return ReadResult::BadRows;
    }
    if (std::string why = refused_species(record.particles); !why.empty()) {
      src.found = std::move(why);
      return ReadResult::BadRows;
    }
    return check_read_particles(record.particles, record.position, who) ? ReadResult::Ok : ReadResult::BadRows;
  }

  template <class P> bool read_body(Source &src, BunchRecord<P> &record)
  {
    uint64_t N;
    if (!src.read(&record.position, 8) || !src.read(&record.coasting, 8) || !src.read(&N, 8))
      return false;
    if (N > src.available / record_size)
      return false;
    // The vector grows with the data that actually arrives, so a corrupt count from a source of
    // unknown size cannot make it allocate more than the source holds.
    record.particles.clear();
    record.particles.reserve(size_t(std::min<uint64_t>(N, max_reserve)));
    std::vector<char> buffer(std::min<uint64_t>(N, chunk_particles) * record_size);
    for (uint64_t first = 0; first < N; first += chunk_particles) {
      Quolvar::check_interrupt();
      const size_t n = size_t(std::min<uint64_t>(chunk_particles, N - first));
      if (!src.read(buffer.data(), n * record_size))
        return false;
      for (size_t i = 0; i < n; ++i) {
        P p;  // defaults for every field the file does not hold
        decode(buffer.data() + i * record_size, p);
        record.particles.push_back(p);
      }
    }
    return true;
  }

  void apply(BunchRecord<Particle> &&r, Bunch6d &b)
  {
    b.get_particles() = std::move(r.particles);
    b.S = r.position;
    b.set_coasting(r.coasting);
  }
  void apply(BunchRecord<ParticleT> &&r, Bunch6dT &b)
  {
    b.get_particles() = std::move(r.particles);
    b.t = r.position;
    b.set_coasting(r.coasting);
  }

  // Whether the source holds nothing after what was read: a source of known size (`available`
  // was given) has nothing left; one of unknown size (a pipe) has ended when one more byte cannot
  // be read.
  bool at_end(Source &src, uint64_t available)
  {
    char c;
    return available != std::numeric_limits<uint64_t>::max() ? src.available == 0 : src.in.read(&c, 1) == 0;
  }

  // The readers leave in `left` the bytes of the source that follow the record (and in `found`
  // the version text of a refused record); with `whole`, a record followed by more bytes is
  // refused (nothing changes).
  template <class B, class P>
  ReadResult read_bunch_impl(IStream &in, B &bunch, uint64_t available, bool whole, uint64_t &left, std::string &found)
  {
    Source src{in, available, {}};
    BunchRecord<P> record;
    if (!in)
      return ReadResult::Corrupt;
    const ReadResult r = read_record(src, record, time_domain<P> ? "Bunch6dT::load()" : "Bunch6d::load()");
    found = src.found;
    if (r != ReadResult::Ok)
      return r;
    left = src.available;
    if (whole && !at_end(src, available))
      return ReadResult::Trailing;
    apply(std::move(record), bunch);
    return ReadResult::Ok;
  }

  template <class Train, class B, class P>
  ReadResult read_beam_impl(IStream &in, Train &beam, uint64_t available, bool whole, uint64_t &left,
                            std::string &found)
  {
    Source src{in, available, {}};
    uint64_t M;
    if (!in)
      return ReadResult::Corrupt;
    // A BeamT file written before its header named the train carried the bunch kind there.
    const ReadResult header = read_version(src, beam_kind<P>, time_domain<P> ? "Bunch6dT" : nullptr);
    found = src.found;
    if (header != ReadResult::Ok)
      return header;
    if (!src.read(&M, 8))
      return ReadResult::Corrupt;
    const uint64_t smallest_record = 8 + bunch_header_size;  // an empty bunch without version text
    if (M > src.available / smallest_record)
      return ReadResult::Corrupt;
    std::vector<BunchRecord<P>> records;
    records.reserve(size_t(std::min<uint64_t>(M, max_reserve)));
    for (uint64_t i = 0; i < M; ++i) {
      Quolvar::check_interrupt();
      const char *who = time_domain<P> ? "BeamT::load()" : "Beam::load()";
      const ReadResult result = read_record(src, records.emplace_back(), who);
      found = src.found;
      if (result != ReadResult::Ok)
        return result;
    }
    left = src.available;
    if (whole && !at_end(src, available))
      return ReadResult::Trailing;
    // Bunches already present keep what the file does not describe (their removed lost
    // particles); bunches beyond M are dropped, new ones start empty.
    Train result;
    for (uint64_t i = 0; i < M; ++i) {
      B bunch = i < beam.size() ? beam[i] : B(size_t(0));
      apply(std::move(records[i]), bunch);
      result.append(bunch);
    }
    beam = std::move(result);
    return ReadResult::Ok;
  }

  // The size of the open file (a file another process renames over its name meanwhile is not
  // the one read); the largest value for a source of unknown size.
  uint64_t file_size(const struct stat &st)
  {
    return S_ISREG(st.st_mode) ? uint64_t(st.st_size) : std::numeric_limits<uint64_t>::max();
  }

  // Writes `object` to a file that is replaced whole (a failed or interrupted save leaves the
  // old file as it was).
  template <class T> bool save_file(const char *filename, const T &object, bool (*writer)(OStream &, const T &))
  {
    if (filename == nullptr)
      return false;
    WholeFile_OStream out(filename);
    if (!out) {  // a missing directory, a directory, no permission: say which path failed and why
      Quolvar::error(Quolvar::files::error_kind(out.error()))
          << "couldn't open file '" << filename << "' for writing: " << std::strerror(out.error()) << "\n";
      return false;
    }
    if (!writer(out, object) || !out.commit()) {
      Quolvar::error(Quolvar::files::error_kind(out.error()))
          << "couldn't write file '" << filename << "': " << std::strerror(out.error()) << "\n";
      return false;
    }
    return true;
  }

  // Reads a whole file into `object` (named `kind` in messages). A file holds one record and
  // nothing after it (a save replaces the whole file): bytes left over mean a file of another kind, such as a
  // bunch file read as a beam. A device is refused unread: it has no size and may never end.
  template <class T>
  bool load_file(const char *filename, T &object, const char *kind,
                 ReadResult (*reader)(IStream &, T &, uint64_t, bool, uint64_t &, std::string &))
  {
    if (filename == nullptr)
      return false;
    File_IStream in(filename);
    if (!in) {
      const int e = in.error();
      if (e == ENOENT || e == ENOTDIR)
        Quolvar::error(Quolvar::ErrorKind::MissingFile) << "file '" << filename << "' does not exist\n";
      else
        Quolvar::error(Quolvar::files::error_kind(e))
            << "cannot read file '" << filename << "': " << std::strerror(e) << "\n";
      return false;
    }
    struct stat st;
    if (::fstat(in.descriptor(), &st) != 0) {
      Quolvar::error(Quolvar::files::error_kind(errno))
          << "cannot read file '" << filename << "': " << std::strerror(errno) << "\n";
      return false;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      Quolvar::error(Quolvar::ErrorKind::File) << "file '" << filename << "' is a device, not a " << kind << " file\n";
      return false;
    }
    const uint64_t size = file_size(st);
    uint64_t left = 0;
    std::string found;
    switch (reader(in, object, size, true, left, found)) {
    case ReadResult::Corrupt:
      if (in.error())  // the system refused a read (a directory, an I/O error)
        Quolvar::error(Quolvar::files::error_kind(in.error()))
            << "cannot read file '" << filename << "': " << std::strerror(in.error()) << "\n";
      else
        Quolvar::error(Quolvar::ErrorKind::File) << "file '" << filename << "' is truncated or corrupt\n";
      return false;
    case ReadResult::UnknownVersion:
      Quolvar::error(Quolvar::ErrorKind::File)
          << "file '" << filename << "' has the version text " << found << ": this library reads " << kind
          << " files of format version " << format_version << "\n";
      return false;
    case ReadResult::WrongKind:
      Quolvar::error(Quolvar::ErrorKind::File) << "file '" << filename << "' holds a record marked " << found
                                               << ", not a " << kind << " (version text '" << format_version << " "
                                               << kind << "')\n";
      return false;
    case ReadResult::BadRows:
      Quolvar::error(Quolvar::ErrorKind::File)
          << kind << "::load(): " << found << "; file '" << filename << "' is truncated or corrupt: nothing is "
          << "loaded and the " << (kind[1] == 'u' ? "bunch" : "beam") << " keeps what it held\n";
      return false;
    case ReadResult::Trailing:
      Quolvar::error(Quolvar::ErrorKind::File) << "file '" << filename << "' is not a " << kind
                                               << " file: bytes follow its record\n";
      return false;
    case ReadResult::Ok:
      break;
    }
    return true;
  }

  template <class B> bool write_bunch_impl(OStream &out, const B &bunch, double position)
  {
    const double coasting = bunch.coasting();
    const uint64_t N = bunch.size();
    using P = typename std::decay_t<decltype(bunch.get_particles())>::value_type;
    return write_version(out, bunch_kind<P>) && write_raw(out, &position, 8) && write_raw(out, &coasting, 8) &&
           write_raw(out, &N, 8) && write_particles(out, bunch.get_particles());
  }

  template <class Train> bool write_beam_impl(OStream &out, const Train &beam)
  {
    const uint64_t M = beam.size();
    using P = typename std::decay_t<decltype(beam.begin()->get_particles())>::value_type;
    if (!write_version(out, beam_kind<P>) || !write_raw(out, &M, 8))
      return false;
    for (const auto &bunch : beam)
      if (!write_bunch(out, bunch))
        return false;
    return true;
  }
}

bool write_bunch(OStream &out, const Bunch6d &bunch) { return write_bunch_impl(out, bunch, bunch.S); }
bool write_bunch(OStream &out, const Bunch6dT &bunch) { return write_bunch_impl(out, bunch, bunch.t); }
bool write_beam(OStream &out, const Beam &beam) { return write_beam_impl(out, beam); }
bool write_beam(OStream &out, const BeamT &beam) { return write_beam_impl(out, beam); }

namespace {
  ReadResult read_whole(IStream &in, Bunch6d &b, uint64_t n, bool whole, uint64_t &left, std::string &found)
  {
    return read_bunch_impl<Bunch6d, Particle>(in, b, n, whole, left, found);
  }
  ReadResult read_whole(IStream &in, Bunch6dT &b, uint64_t n, bool whole, uint64_t &left, std::string &found)
  {
    return read_bunch_impl<Bunch6dT, ParticleT>(in, b, n, whole, left, found);
  }
  ReadResult read_whole(IStream &in, Beam &b, uint64_t n, bool whole, uint64_t &left, std::string &found)
  {
    return read_beam_impl<Beam, Bunch6d, Particle>(in, b, n, whole, left, found);
  }
  ReadResult read_whole(IStream &in, BeamT &b, uint64_t n, bool whole, uint64_t &left, std::string &found)
  {
    return read_beam_impl<BeamT, Bunch6dT, ParticleT>(in, b, n, whole, left, found);
  }
  // A stream read: the record that comes, whatever follows it.
  template <class T> bool read_any(IStream &in, T &object, uint64_t available, const char *kind)
  {
    uint64_t left = 0;
    std::string found;
    const ReadResult result = read_whole(in, object, available, false, left, found);
    if (result == ReadResult::BadRows)
      Quolvar::error(Quolvar::ErrorKind::File)
          << kind << " record: " << found << "; the record is truncated or corrupt and nothing is read\n";
    return result == ReadResult::Ok;
  }
}

bool read_bunch(IStream &in, Bunch6d &bunch, uint64_t available) { return read_any(in, bunch, available, "Bunch6d"); }
bool read_bunch(IStream &in, Bunch6dT &bunch, uint64_t available) { return read_any(in, bunch, available, "Bunch6dT"); }
bool read_beam(IStream &in, Beam &beam, uint64_t available) { return read_any(in, beam, available, "Beam"); }
bool read_beam(IStream &in, BeamT &beam, uint64_t available) { return read_any(in, beam, available, "BeamT"); }

OStream &operator<<(OStream &out, const Bunch6d &bunch) { write_bunch(out, bunch); return out; }
OStream &operator<<(OStream &out, const Bunch6dT &bunch) { write_bunch(out, bunch); return out; }
OStream &operator<<(OStream &out, const Beam &beam) { write_beam(out, beam); return out; }
OStream &operator<<(OStream &out, const BeamT &beam) { write_beam(out, beam); return out; }
IStream &operator>>(IStream &in, Bunch6d &bunch) { read_bunch(in, bunch); return in; }
IStream &operator>>(IStream &in, Bunch6dT &bunch) { read_bunch(in, bunch); return in; }
IStream &operator>>(IStream &in, Beam &beam) { read_beam(in, beam); return in; }
IStream &operator>>(IStream &in, BeamT &beam) { read_beam(in, beam); return in; }

bool Bunch6d::save(const char *filename) const { return save_file<Bunch6d>(filename, *this, write_bunch); }
bool Bunch6dT::save(const char *filename) const { return save_file<Bunch6dT>(filename, *this, write_bunch); }
bool Beam::save(const char *filename) const { return save_file<Beam>(filename, *this, write_beam); }
bool BeamT::save(const char *filename) const { return save_file<BeamT>(filename, *this, write_beam); }
bool Bunch6d::load(const char *filename) { return load_file<Bunch6d>(filename, *this, "Bunch6d", read_whole); }
bool Bunch6dT::load(const char *filename) { return load_file<Bunch6dT>(filename, *this, "Bunch6dT", read_whole); }
bool Beam::load(const char *filename) { return load_file<Beam>(filename, *this, "Beam", read_whole); }
bool BeamT::load(const char *filename) { return load_file<BeamT>(filename, *this, "BeamT", read_whole); }

Bunch6d::Bunch6d(const std::string &filename) { load(filename.c_str()); }
Bunch6dT::Bunch6dT(const std::string &filename) { load(filename.c_str()); }
