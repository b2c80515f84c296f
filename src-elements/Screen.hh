// Screen: a zero-length diagnostic that records the beam crossing it and leaves the particles
// untouched. Without transverse limits (the element's half width and half height) and without a
// time window it keeps a full copy of the beam; otherwise, bunch by bunch, copies of the good
// particles with |x| < half width, |y| < half height and |t - t0| < half window.
#pragma once

#include <limits>

#include "TimeDependent_Field.hh"

/// Zero-length screen recording the beam that crosses it (within its half width and height and time window, when set); the particles are untouched.
class Screen : public TimeDependent_Field {
  Beam beam;  // record of the last non-empty beam that crossed the screen
  double half_time_window = std::numeric_limits<double>::infinity();  // [mm/c]

public:
  /// A screen without limits.
  Screen() = default;

  // Records the beam (an unset t0 is first set to the first bunch's mean t); an empty beam
  // changes nothing. Returns an empty table: a screen adds no samples.
  using TimeDependent_Field::track_beam;
  TransportTable track_beam(Beam &beam, bool backward, const MediumContext &medium) override;
  void accept_(Visitor &v) override { v.visit(this); }
  void accept_(ConstVisitor &v) const override { v.visit(this); }
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }

  /// The recorded beam (a reference into the screen, no copy; it keeps the screen alive).
  const Beam &get_beam() const { return beam; }
  Beam &get_beam() { return beam; }
  // A copy of the first recorded bunch; an empty bunch at S = 0 when nothing is recorded.
  /// A copy of the first recorded bunch (empty at S = 0 when nothing is recorded).
  Bunch6d get_bunch() const { return beam.empty() ? Bunch6d() : beam[0]; }
  // Keeps crossings with |t - t0| < dt / 2 [mm/c].
  /// Keeps crossings with |t - t0| < dt/2, dt [mm/c].
  void set_time_window(double dt) { half_time_window = 0.5 * dt; }
  /// Half width of the time window [mm/c] (inf: no window).
  double get_half_time_window() const { return half_time_window; }  // [mm/c]
};
