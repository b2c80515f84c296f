// Trains of bunches: Beam holds s-based bunches, BeamT t-based ones, in train order (index 0
// first). Appending with a spacing shifts the new bunch so that its mean arrival time (Beam) or
// mean position (BeamT) lies the spacing after that of the bunch before it.
#pragma once

#include <cstddef>
#include <vector>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"

class Frame;

// True, with an error line naming `who` and the value, when a bunch spacing [mm/c or mm] is not
// a finite number: such a spacing places no bunch anywhere.
bool bunch_spacing_refused(const char *who, double spacing);

/// Train of s-based bunches (Bunch6d), index 0 first.
class Beam {
  std::vector<Bunch6d> bunches;
public:
  /// A train of one copy of the bunch.
  Beam(const Bunch6d &bunch) : bunches(1, bunch) {}
  // n copies of the bunch, each spaced dt [mm/c] after the one before.
  /// A train of n copies of the bunch, each spaced dt [mm/c] after the one before.
  Beam(size_t n, const Bunch6d &bunch, double dt) { append(n, bunch, dt); }
  /// An empty train.
  Beam() = default;

  // Shifts the good particles of the bunch in t so that their mean t is the mean t of the good
  // particles of the last bunch plus dt [mm/c], then appends it (an empty beam takes it as is).
  /// Appends a copy of the bunch shifted in t so its mean arrival time lies dt [mm/c] after that of the last bunch.
  void append(Bunch6d bunch, double dt);
  /// Appends n copies of the bunch, each spaced dt [mm/c] after the one before.
  void append(size_t n, const Bunch6d &bunch, double dt)
  {
    // n copies of the bunch: refused before the first one when they cannot fit
    Quolvar::check_size("Beam", "n", n, sizeof(Bunch6d) + bunch.size() * sizeof(Particle));
    if (bunch_spacing_refused("Beam", dt))
      return;
    const Bunch6d source(bunch);  // `bunch` may be one of this train's own, moved by the appends
    bunches.reserve(bunches.size() + n);
    for (size_t i = 0; i < n; ++i)
      append(Bunch6d(source), dt);
  }
  /// Appends a copy of the bunch as it is.
  void append(const Bunch6d &bunch) { bunches.push_back(bunch); }
  // Replaces the whole train by one copy of the bunch (which may be one of the train's own).
  Beam &operator=(const Bunch6d &bunch)
  {
    Bunch6d copy(bunch);
    bunches.clear();
    bunches.push_back(std::move(copy));
    return *this;
  }

  /// Number of bunches.
  size_t size() const { return bunches.size(); }
  bool empty() const { return bunches.empty(); }
  void clear() { bunches.clear(); }
  // Checked access: throws std::out_of_range for i >= size().
  Bunch6d &at(size_t i);
  const Bunch6d &at(size_t i) const;
  Bunch6d &operator[](size_t i) { return bunches[i]; }
  const Bunch6d &operator[](size_t i) const { return bunches[i]; }
  std::vector<Bunch6d>::iterator begin() { return bunches.begin(); }
  std::vector<Bunch6d>::iterator end() { return bunches.end(); }
  std::vector<Bunch6d>::const_iterator begin() const { return bunches.begin(); }
  std::vector<Bunch6d>::const_iterator end() const { return bunches.end(); }

  // Binary train files (BunchFiles.cpp).
  /// Writes the train to a file; True on success.
  bool save(const char *filename) const;
  /// Reads a train written by save(), replacing this one; True on success.
  bool load(const char *filename);
};

/// Train of time-domain bunches (Bunch6dT), index 0 first.
class BeamT {
  std::vector<Bunch6dT> bunches;
public:
  // Every bunch converted at its own S, forward, unshifted.
  /// The s-based train seen in time: each bunch converted as by Bunch6dT(bunch).
  BeamT(const Beam &beam);
  /// A train of one copy of the bunch.
  BeamT(const Bunch6dT &bunch) : bunches(1, bunch) {}
  // Every bunch converted at the frame; each converted bunch after the first is moved along Z
  // onto the mean Z of the one before it.
  /// The s-based train seen in time, recorded on the plane of a frame (origin [mm], rotation into the lab axes).
  BeamT(const Beam &beam, const Frame &frame, bool backward);
  /// The s-based train seen in time, recorded on the plane of a frame (origin [mm], rotation into the lab axes).
  BeamT(const Beam &beam, const Frame &frame) : BeamT(beam, frame, false) {}
  // n copies of the bunch, each dz [mm] after the one before.
  /// A train of n copies of the bunch, each spaced dz [mm] behind the one before.
  BeamT(size_t n, const Bunch6dT &bunch, double dz) { append(n, bunch, dz); }
  /// An empty train.
  BeamT() = default;

  // Shifts the good particles of the bunch in Z so that their mean Z is that of the last bunch
  // plus dz [mm]; the bunch time and the particles' time windows stay.
  /// Appends a copy of the bunch shifted in Z so its mean position lies dz [mm] behind that of the last bunch.
  void append(Bunch6dT bunch, double dz);
  /// Appends n copies of the bunch, each spaced dz [mm] behind the one before.
  void append(size_t n, const Bunch6dT &bunch, double dz)
  {
    Quolvar::check_size("BeamT", "n", n, sizeof(Bunch6dT) + bunch.size() * sizeof(ParticleT));
    if (bunch_spacing_refused("BeamT", dz))
      return;
    const Bunch6dT source(bunch);  // `bunch` may be one of this train's own, moved by the appends
    bunches.reserve(bunches.size() + n);
    for (size_t i = 0; i < n; ++i)
      append(Bunch6dT(source), dz);
  }
  /// Appends a copy of the bunch as it is.
  void append(const Bunch6dT &bunch) { bunches.push_back(bunch); }

  /// Number of bunches.
  size_t size() const { return bunches.size(); }
  bool empty() const { return bunches.empty(); }
  void clear() { bunches.clear(); }
  Bunch6dT &at(size_t i);
  const Bunch6dT &at(size_t i) const;
  Bunch6dT &operator[](size_t i) { return bunches[i]; }
  const Bunch6dT &operator[](size_t i) const { return bunches[i]; }
  std::vector<Bunch6dT>::iterator begin() { return bunches.begin(); }
  std::vector<Bunch6dT>::iterator end() { return bunches.end(); }
  std::vector<Bunch6dT>::const_iterator begin() const { return bunches.begin(); }
  std::vector<Bunch6dT>::const_iterator end() const { return bunches.end(); }

  /// Writes the train to a file; True on success.
  bool save(const char *filename) const;
  /// Reads a train written by save(), replacing this one; True on success.
  bool load(const char *filename);
};
