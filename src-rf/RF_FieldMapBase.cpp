/*
 * Keeps the drive of a field map consistent: each setter of a power or of the phase stores its
 * value, then recomputes amplitude = sqrt(P_actual/P_map) e^{i phi}, and constructors vet
 * frequency and powers with check_drive before set_drive stores them.
 */
#include "RF_FieldMapBase.hh"

#include <cmath>
#include <stdexcept>
#include <string>

void RF_FieldMapBase::update_amplitude()
{
  // No power applied and none mapped (the default on-axis map, or a structure fed with zero
  // power): no field, rather than the 0/0 that would lose every particle.
  const double ratio = (P_actual == 0.0 && P_map == 0.0) ? 0.0 : P_actual / P_map;
  amplitude = std::sqrt(ratio) * std::complex<double>(std::cos(phi), std::sin(phi));
}

void RF_FieldMapBase::check_drive(const char *who, double frequency, double P_map_, double P_actual_)
{
  if (!std::isfinite(frequency))
    throw std::invalid_argument(std::string(who) + ": the frequency must be finite");
  // The negated test also refuses NaN powers, and the sqrt check catches an overflowing ratio,
  // e.g. P_actual = 1e300 over P_map = 1e-300.
  if (!(P_map_ > 0.0 && P_actual_ >= 0.0 && std::isfinite(std::sqrt(P_actual_ / P_map_))))
    throw std::invalid_argument(std::string(who) +
                                ": the powers P_map > 0 and P_actual >= 0 must give a finite field scale");
}

void RF_FieldMapBase::set_drive(double frequency, double direction_, double P_map_, double P_actual_)
{
  // omega is kept per mm (rad/mm), as the maps use it in their phase.
  omega = two_pi * frequency / clight_mm;
  direction = direction_of(direction_);
  P_map = P_map_, P_actual = P_actual_;
  update_amplitude();
}

void RF_FieldMapBase::set_P_map(double P)
{
  P_map = P;
  update_amplitude();
}

void RF_FieldMapBase::set_P_actual(double P)
{
  P_actual = P;
  update_amplitude();
}

void RF_FieldMapBase::set_phi(double phi_)
{
  phi = phi_;
  update_amplitude();
}

void RF_FieldMapBase::set_phid(double phid)
{
  phi = pi * phid / deg_per_halfturn;
  update_amplitude();
}

void RF_FieldMapBase::track0_initialize(Beam &beam, bool backward)
{
  // t0 comes from the beam before the generic initialisation, giving the phase its reference.
  set_t0_from_beam(beam);
  GenericField::track0_initialize(beam, backward);
}
