// The library's binary bunch and beam files: a flat sequence of native little-endian values.
//
// Bunch record: u64 L, the L bytes of the version text ("2.7.0"), f64 S [m] (t [mm/c] for a
// t-based bunch), f64 coasting period, u64 N, then N particle records of 88 bytes: ten f64
// (mass, Q, N, the six phase-space coordinates, loss marker) and the i32 id and pdg_id.
// Beam file: the version header, u64 M, then M bunch records.
// Records of time-domain bunches (Bunch6dT, BeamT) write the version text followed by
// " Bunch6dT": the s-based readers refuse them (records without the mark are read as either
// kind). Loading a file refuses bytes left after its record (a bunch file read as a beam).
// Lifetimes, spins, anomalous moments and time windows are not stored.
#pragma once

#include <cstdint>
#include <limits>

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

OStream &operator<<(OStream &out, const Bunch6d &bunch);
OStream &operator<<(OStream &out, const Bunch6dT &bunch);
OStream &operator<<(OStream &out, const Beam &beam);
OStream &operator<<(OStream &out, const BeamT &beam);
IStream &operator>>(IStream &in, Bunch6d &bunch);
IStream &operator>>(IStream &in, Bunch6dT &bunch);
IStream &operator>>(IStream &in, Beam &beam);
IStream &operator>>(IStream &in, BeamT &beam);
