#include "BunchFiles.hh"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Quolvar.hh"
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

  bool write_version(OStream &out)
  {
    const uint64_t L = Quolvar::version.size();
    return write_raw(out, &L, 8) && write_raw(out, Quolvar::version.data(), L);
  }

  template <class P> bool write_particles(OStream &out, const std::vector<P> &particles)
  {
    std::vector<char> buffer(std::min(particles.size(), chunk_particles) * record_size);
    for (size_t first = 0; first < particles.size(); first += chunk_particles) {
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

  template <class P> bool read_record(Source &src, BunchRecord<P> &record)
  {
    uint64_t L, N;
    if (!src.read(&L, 8) || !src.skip(L))  // the version text is not used
      return false;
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

  template <class B, class P> bool read_bunch_impl(IStream &in, B &bunch, uint64_t available)
  {
    Source src{in, available};
    BunchRecord<P> record;
    if (!in || !read_record(src, record))
      return false;
    apply(std::move(record), bunch);
    return true;
  }

  template <class Train, class B, class P> bool read_beam_impl(IStream &in, Train &beam, uint64_t available)
  {
    Source src{in, available};
    uint64_t L, M;
    if (!in || !src.read(&L, 8) || !src.skip(L) || !src.read(&M, 8))
      return false;
    const uint64_t smallest_record = 8 + bunch_header_size;  // an empty bunch without version text
    if (M > src.available / smallest_record)
      return false;
    std::vector<BunchRecord<P>> records(M);
    for (auto &r : records)
      if (!read_record(src, r))
        return false;
    // Bunches already present keep what the file does not describe (their removed lost
    // particles); bunches beyond M are dropped, new ones start empty.
    Train result;
    for (uint64_t i = 0; i < M; ++i) {
      B bunch = i < beam.size() ? beam[i] : B(size_t(0));
      apply(std::move(records[i]), bunch);
      result.append(bunch);
    }
    beam = std::move(result);
    return true;
  }

  uint64_t file_size(const char *filename)
  {
    std::error_code ec;
    const auto size = std::filesystem::file_size(filename, ec);
    return ec ? std::numeric_limits<uint64_t>::max() : uint64_t(size);
  }

  template <class T> bool save_file(const char *filename, const T &object, bool (*writer)(OStream &, const T &))
  {
    if (filename == nullptr)
      return false;
    File_OStream out(filename);
    if (!out) {  // a missing directory, a directory, no permission: say which path failed
      Quolvar::error() << "couldn't open file '" << filename << "' for writing\n";
      return false;
    }
    if (!writer(out, object)) {
      if (!out.has_failed())
        Quolvar::error() << "couldn't write file '" << filename << "'\n";
      return false;
    }
    return true;
  }

  template <class T> bool load_file(const char *filename, T &object, bool (*reader)(IStream &, T &, uint64_t))
  {
    if (filename == nullptr)
      return false;
    File_IStream in(filename);
    if (!in) {
      Quolvar::error() << "file '" << filename << "' does not exist\n";
      return false;
    }
    if (!reader(in, object, file_size(filename))) {
      Quolvar::error() << "file '" << filename << "' is truncated or corrupt\n";
      return false;
    }
    return true;
  }

  template <class B> bool write_bunch_impl(OStream &out, const B &bunch, double position)
  {
    const double coasting = bunch.coasting();
    const uint64_t N = bunch.size();
    return write_version(out) && write_raw(out, &position, 8) && write_raw(out, &coasting, 8) &&
           write_raw(out, &N, 8) && write_particles(out, bunch.get_particles());
  }

  template <class Train> bool write_beam_impl(OStream &out, const Train &beam)
  {
    const uint64_t M = beam.size();
    if (!write_version(out) || !write_raw(out, &M, 8))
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

bool read_bunch(IStream &in, Bunch6d &bunch, uint64_t available) { return read_bunch_impl<Bunch6d, Particle>(in, bunch, available); }
bool read_bunch(IStream &in, Bunch6dT &bunch, uint64_t available) { return read_bunch_impl<Bunch6dT, ParticleT>(in, bunch, available); }
bool read_beam(IStream &in, Beam &beam, uint64_t available) { return read_beam_impl<Beam, Bunch6d, Particle>(in, beam, available); }
bool read_beam(IStream &in, BeamT &beam, uint64_t available) { return read_beam_impl<BeamT, Bunch6dT, ParticleT>(in, beam, available); }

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
bool Bunch6d::load(const char *filename) { return load_file<Bunch6d>(filename, *this, read_bunch); }
bool Bunch6dT::load(const char *filename) { return load_file<Bunch6dT>(filename, *this, read_bunch); }
bool Beam::load(const char *filename) { return load_file<Beam>(filename, *this, read_beam); }
bool BeamT::load(const char *filename) { return load_file<BeamT>(filename, *this, read_beam); }

Bunch6d::Bunch6d(const std::string &filename) { load(filename.c_str()); }
Bunch6dT::Bunch6dT(const std::string &filename) { load(filename.c_str()); }
