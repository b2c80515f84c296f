// Beam-position monitor: a constant-field element of length L that records, while a beam
// passes, the centroid of the first bunch halfway through its length and that bunch's charge.
// get_reading() returns the record as a measurement: Gaussian noise of the monitor's
// resolutions added, then the transverse scaling factors applied.
#pragma once

#include "ConstantField.hh"

/// Beam-position monitor: records the centroid (x, y [mm], t [mm/c]) and charge of the first bunch halfway through its length; readings carry Gaussian noise of the set resolutions.
class Bpm : public ConstantField {
  StaticVector<3> reading;        // (x [mm], y [mm], t [mm/c]) recorded centroid of the first bunch
  double scaling_factor_x = 1.0;  // multiplies the noisy x reading
  double scaling_factor_y = 1.0;  // multiplies the noisy y reading
  double resolution;              // [mm] rms noise of x and of y
  double resolution_t;            // [mm/c] rms noise of t
  double total_charge = 0.0;      // [e] charge of the first bunch's good particles at the exit

public:
  // L [m]; resolution [mm]; resolution_t [mm/c]
  /// Monitor of length L [m] with rms resolution [mm] of x and y and resolution_t [mm/c] of t.
  Bpm(double L = 0.0, double const resolution = 0.0, double const resolution_t = 0.0);

  // Tracks like a constant-field element with at least two transport-table samples, the one at
  // (or just past) the middle giving the centroid. The monitor's own sample count decides
  // what the returned table holds: nothing for 0, its own samples for 2 or more.
  using ConstantField::track_beam;
  TransportTable track_beam(Beam &beam, bool backward, const MediumContext &medium) override;
  // A field-free monitor moves particles on exact straight lines (a zero-length one not at all);
  // with static fields it is integrated like any constant-field element.
  void track0(Particle &p, int a, int b, int N, unsigned long thread) const override;
  void accept_(Visitor &v) override { v.visit(static_cast<Element *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const Element *>(this)); }
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }

  // (sx (x + dx), sy (y + dy), t + dt): three Gaussian draws in the order dx, dy (resolution),
  // dt (resolution_t); a zero resolution draws nothing.
  /// Reading (sx (x + dx), sy (y + dy), t + dt): x, y [mm], t [mm/c] with fresh noise at every call.
  StaticVector<3> get_reading() const;
  /// Time reading t + noise [mm/c] (not scaled).
  double get_reading_t() const;  // [mm/c] t + one draw of resolution_t; not scaled
  // Stores a centroid (x [mm], y [mm], t [mm/c]) measured elsewhere (by a volume's tracking);
  // the total charge is left as it is.
  /// Stores a centroid (x [mm], y [mm], t [mm/c]) measured elsewhere.
  void set_recorded_centroid(const StaticVector<3> &centroid) { reading = centroid; }

  /// Charge of the good particles of the first bunch at the exit [e].
  double get_total_charge() const { return total_charge; }  // [e]
  /// Rms noise of the x and y readings [mm].
  double get_resolution() const { return resolution; }      // [mm]
  /// Rms noise of the t reading [mm/c].
  double get_resolution_t() const { return resolution_t; }  // [mm/c]
  /// Sets the rms noise of the x and y readings [mm].
  void set_resolution(double r);    // [mm]; not negative and finite, else refused (unchanged)
  /// Sets the rms noise of the t reading [mm/c].
  void set_resolution_t(double r);  // [mm/c]; not negative and finite, else refused (unchanged)
  // sy < 0 takes sx.
  /// Sets the factors [1] multiplying the x and y readings (sy < 0 takes sx).
  void set_scaling_factor(double sx, double sy)
  {
    scaling_factor_x = sx;
    scaling_factor_y = sy < 0.0 ? sx : sy;
  }
  /// Sets one factor [1] multiplying both x and y readings.
  void set_scaling_factor(double s) { scaling_factor_x = scaling_factor_y = s; }
  /// Factor multiplying the x reading [1].
  double get_scaling_factor_x() const { return scaling_factor_x; }
  /// Factor multiplying the y reading [1].
  double get_scaling_factor_y() const { return scaling_factor_y; }
};
