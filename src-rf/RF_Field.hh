// Base of every time-harmonic field element (pillbox cavities, standing- and travelling-wave
// structures, RF field maps). A subclass holds complex field amplitudes (phasors) and returns
// them multiplied by its time factor e^{i(omega (t - t0) + phi)} from get_field_complex; the
// physical field is the real part. The reference time t0 [mm/c] comes from set_t0, from the
// first bunch at the start of tracking, or from automatic phasing on a reference particle.
#pragma once

#include <cmath>
#include <complex>
#include <memory>
#include <utility>

#include "StaticVector.hh"
#include "TimeDependent_Field.hh"
#include "constants.hh"

class Beam;

typedef StaticVector<3, std::complex<double>> ComplexVector3d;
// (E [V/m], B [T]) as complex phasors already multiplied by the time factor.
typedef std::pair<ComplexVector3d, ComplexVector3d> ComplexField;
// (E [V/m], B [T]) real.
typedef std::pair<StaticVector<3>, StaticVector<3>> RealField;

class RF_Field : public TimeDependent_Field {
protected:
  double phi = 0.0;    // [rad] RF phase offset
  double omega = 0.0;  // [rad/mm] angular wave number 2 pi f / c

  static constexpr double two_pi = 6.283185307179586;
  static constexpr double pi = 3.141592653589793;
  static constexpr double clight_mm = Quolvar::clight * 1e3;  // [mm/s]
  static constexpr double deg_per_halfturn = 180.0;

  // Writes the unset-t0 warning naming `class_name` when the frequency is not 0 and t0 is
  // unset. Evaluation goes on with the stored t0 (0).
  void warn_if_t0_unset(const char *class_name) const;
  // At the start of tracking: an unset t0 takes the earliest time of the good particles of the
  // first bunch that has one. A beam without good particles leaves it unset.
  void set_t0_from_beam(const Beam &beam);
  // Periods per mm/c of the RF: what the default step count resolves in each particle's transit.
  double oscillation_frequency() const override { return std::fabs(omega) / two_pi; }
#ifndef SWIG
  // The integral of |Ez| on the axis over the element (the phasor's magnitude, by the trapezoid
  // rule on 1024 intervals) [MeV per e]; 0 while t0 is unset (the query would warn).
  double energy_change_bound() const override;
  // "rk2" steps RF fields in columns (GenericField::step_columns).
  bool steps_in_columns() const override { return true; }
#endif

public:
  RF_Field() = default;

  void accept_(Visitor &v) override { v.visit(static_cast<TimeDependent_Field *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const TimeDependent_Field *>(this)); }
  bool needs_autophase() const override;
  // Sets an unset t0 so that the reference particle leaves the element with the largest
  // momentum: a scan of 37 trial values over one period, refined by Brent's method.
  void autophase(const Particle &reference) override;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  using TimeDependent_Field::get_field;

  double get_phi() const { return phi; }                                // [rad]
  double get_phid() const { return deg_per_halfturn * phi / pi; }      // [deg]
  double get_frequency() const { return clight_mm * omega / two_pi; }  // [Hz]
  double get_period() const { return two_pi / omega; }                 // [mm/c]
  double get_omega() const { return omega; }                           // [rad/mm]
  void set_frequency(double f) { omega = two_pi * f / clight_mm; }     // [Hz]; nothing derived is rebuilt

  virtual void set_P_map(double) {}
  virtual void set_P_actual(double) {}
  virtual void set_phi(double phi_) { phi = phi_; }                              // [rad]
  virtual void set_phid(double phid) { phi = phid * pi / deg_per_halfturn; }     // [deg]
  // |component| of the real field at x, y, z [mm], t [mm/c].
  RealField get_field_abs(double x, double y, double z, double t) const;
  // The complex field (already multiplied by the time factor); the base gives the real field
  // with zero imaginary parts.
  virtual ComplexField get_field_complex(double x, double y, double z, double t) const;

  // Score of one trial of automatic phasing: -Pc [MeV/c] at the exit for t0 = t0_trial, NaN
  // when the particle is lost or the tracking fails.
  double autophase_score(const Beam &reference, double t0_trial);
};

// Real parts of a complex field.
inline RealField real_part(const ComplexField &F)
{
  return {StaticVector<3>(F.first[0].real(), F.first[1].real(), F.first[2].real()),
          StaticVector<3>(F.second[0].real(), F.second[1].real(), F.second[2].real())};
}
