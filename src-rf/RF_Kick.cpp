#include "RF_Kick.hh"

#include <cmath>

#include "Beam.hh"
#include "Particle.hh"

namespace {
  constexpr double mrad_per_rad = 1e3;
}

RF_Kick::RF_Kick(double voltage_, double frequency) : voltage(voltage_) { set_frequency(frequency); }

void RF_Kick::autophase(const Particle &reference)
{
  TimeDependent_Field::autophase(reference);  // t0 = the reference's arrival: phi = 0 on the crest
}

void RF_Kick::track0_initialize(Beam &beam, bool backward)
{
  set_t0_from_beam(beam);
  GenericField::track0_initialize(beam, backward);
  run_t0 = get_t0();
}

void RF_Kick::track0(Particle &p, int from, int to, int nsteps, unsigned long /*thread*/) const
{
  if (!aperture.is_point_inside_aperture(p.x, p.y)) {
    p.lost_at(0.0);
    return;
  }
  kick(p, double(to - from) / nsteps, run_t0);
}

void RF_Kick::thin_map(Particle &p, bool backward) const
{
  if (t0_is_unset())
    (void)get_field(0.0, 0.0, 0.0, p.t);  // the first query sets t0 to its time
  kick(p, backward ? -1.0 : 1.0, get_t0());
}

void RF_Kick::kick(Particle &p, double fraction, double t0) const
{
  const double dE = fraction * p.Q * voltage * std::cos(omega * (p.t - t0) + phi);  // [MeV]
  // P_perp kept: P'^2 = P^2 + dE (2 E + dE) (no cancellation for a small kick), Pz' from the rest
  const double h = p.get_direction_norm();
  const double P = std::fabs(p.Pc), E = std::hypot(p.mass, P);  // [MeV/c], [MeV]
  const double Px = P * p.xp / h, Py = P * p.yp / h;            // [MeV/c]
  const double P2 = P * P + dE * ((E + E) + dE);
  const double Pz2 = P2 - Px * Px - Py * Py;
  if (!(E + dE > 0.0 && Pz2 > 0.0)) {  // stopped, or turned back by the gap
    p.lost_at(0.0);
    return;
  }
  const double Pz = std::sqrt(Pz2);
  p.xp = mrad_per_rad * Px / Pz;
  p.yp = mrad_per_rad * Py / Pz;
  p.Pc = std::copysign(std::sqrt(P2), p.Pc);
}

void RF_Kick::track_particles(std::vector<Particle> &particles, size_t lo, size_t hi, int from, int to, int nsteps,
                              unsigned long thread) const
{
  for (size_t k = lo; k < hi; ++k)
    if (particles[k].is_valid())
      track0(particles[k], from, to, nsteps, thread);
}
