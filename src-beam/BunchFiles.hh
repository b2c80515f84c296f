// The library's binary bunch and beam files: a flat sequence of native little-endian values.
//
// Bunch record: u64 L, the L bytes of the version text ("2.7.0"), f64 S [m] (t [mm/c] for a
// t-based bunch), f64 coasting period, u64 N, then N particle records of 88 bytes: ten f64
// (mass, Q, N, the six phase-space coordinates, loss marker) and the i32 id and pdg_id.
// Beam file: the version header, u64 M, then M bunch records.
// The version text names the format version and the kind of the record: "2.7.0 Bunch6d",
// "2.7.0 Bunch6dT" for bunch records, "2.7.0 Beam", "2.7.0 BeamT" for the header of a beam file
// (a layout reader that skips the text reads them all). A record of another kind or of a version
// this library does not know is refused, naming both; a bare "2.7.0" (files written before the
// kind was named) is read as either kind, and so is " Bunch6dT" at the head of a BeamT file.
// Loading a file refuses bytes left after its record (a bunch file read as a beam) and devices
// (no size, possibly no end); the rows read pass the checks of a bunch built from numbers.
// Lifetimes, spins, anomalous moments and time windows are not stored.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "Beam.hh"
#include "BinaryStream.hh"
#include "Bunch6d.hh"
#include "Bunch6dT.hh"

// Writers: return true when every byte was handed over in full.
bool write_bunch(OStream &out, const Bunch6d &bunch);
bool write_bunch(OStream &out, const Bunch6dT &bunch);
bool write_beam(OStream &out, const Beam &beam);
bool write_beam(OStream &out, const BeamT &beam);

// Readers: read a whole record into a temporary and replace the particles, position (time) and
// coasting period of the object only when the record is complete; particles come back with the
// defaults for every field the file does not store. `available` is the number of bytes the
// source can still supply (when known): counts that announce more data are refused before any
// allocation. On failure the object is unchanged and false is returned.
bool read_bunch(IStream &in, Bunch6d &bunch, uint64_t available = std::numeric_limits<uint64_t>::max());
bool read_bunch(IStream &in, Bunch6dT &bunch, uint64_t available = std::numeric_limits<uint64_t>::max());
bool read_beam(IStream &in, Beam &beam, uint64_t available = std::numeric_limits<uint64_t>::max());
bool read_beam(IStream &in, BeamT &beam, uint64_t available = std::numeric_limits<uint64_t>::max());

// The checks of a bunch built from numbers, applied to particles read from a file: false (with
// the error line) when a row's mass, charge or population is refused; good rows with NaN or
// infinite coordinates (s-based: or at rest) are marked lost at S [m] or t [mm/c], with a warning.
bool check_read_particles(std::vector<Particle> &particles, double S, const char *who);
bool check_read_particles(std::vector<ParticleT> &particles, double t, const char *who);

OStream &operator<<(OStream &out, const Bunch6d &bunch);
OStream &operator<<(OStream &out, const Bunch6dT &bunch);
OStream &operator<<(OStream &out, const Beam &beam);
OStream &operator<<(OStream &out, const BeamT &beam);
IStream &operator>>(IStream &in, Bunch6d &bunch);
IStream &operator>>(IStream &in, Bunch6dT &bunch);
IStream &operator>>(IStream &in, Beam &beam);
IStream &operator>>(IStream &in, BeamT &beam);
