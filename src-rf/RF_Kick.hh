// A thin RF cavity: the energy kick of an RF gap of no length, as optics programs write the
// cavities of rings. A particle of charge Q [e] crossing it at time t [mm/c] changes its energy by
//   dE = Q V cos(omega (t - t0) + phi)   [MeV, V in MV],
// its transverse momentum kept (a gap much shorter than the wavelength: the radial field of the
// mode, first order in r, integrates to no kick over no length) and its position and time
// unchanged. phi = 0 is the crest: with t0 the reference particle's arrival (automatic phasing
// sets it so), the reference particle gains Q V cos(phi). The kick has no extent: a volume
// meets no field there.
#pragma once

#include <memory>

#include "RF_Field.hh"

class RF_Kick : public RF_Field {
  double voltage = 0.0;  // [MV] per unit charge, with its sign
  double run_t0 = 0.0;   // [mm/c] t0 of the running passage

  // The fraction `fraction` of the kick (-1: the exact inverse) for the reference time t0 [mm/c].
  void kick(Particle &p, double fraction, double t0) const;

public:
  // voltage [MV] (the energy change of a unit charge on the crest), frequency [Hz]
  RF_Kick(double voltage, double frequency);
  RF_Kick() = default;

  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return 0.0; }  // [m]
  double get_voltage() const { return voltage; }      // [MV]
  // Phasing puts the crest on the reference particle's arrival, exactly.
  void autophase(const Particle &reference) override;

  void track0_initialize(Beam &beam, bool backward) override;
  using RF_Field::track0_initialize;
  // A fraction (to - from) / nsteps of the kick (-1 backward: the exact inverse).
  void track0(Particle &particle, int from, int to, int nsteps, unsigned long thread) const override;
#ifndef SWIG
  void track_particles(std::vector<Particle> &particles, size_t lo, size_t hi, int from, int to, int nsteps,
                       unsigned long thread) const override;
  // Crossed in a volume: the kick at the crossing time with t0 as it stands (an unset t0 taken
  // from the first crossing, as a volume's fields take it from their first query).
  bool has_thin_map() const override { return true; }
  void thin_map(Particle &p, bool backward) const override;

protected:
  bool steps_in_columns() const override { return false; }
  double energy_change_bound() const override { return 0.0; }
#endif
};
