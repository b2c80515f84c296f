/*
 * Builds an absorber by checking the length before the base class gets it, then binding the three
 * effect prototypes to the material, which is declared first and so is built before them. Its
 * effect list is rebuilt, and its step count set, from those prototypes. Tracking takes the exact
 * drift when both static fields compare equal to zero.
 */
#include "Absorber.hh"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {
  constexpr int absorber_kicks = 10;  // collective-effect steps per passage

  // A slab is at least as long as nothing: a negative one would run its effects backwards.
  double checked_length(double L)
  {
    // The negated test also refuses NaN, which fails every comparison.
    if (!(std::isfinite(L) && L >= 0.0)) {
      char text[120];
      std::snprintf(text, sizeof text, "invalid absorber: L = %g m (must be finite and not negative)", L);
      throw std::invalid_argument(text);
    }
    return L;
  }
}

Absorber::Absorber(double L, double X0, double Z, double A, double density, double I)
  : ConstantField(checked_length(L)), material(X0, Z, A, density, I), scattering(material), straggling(material), stopping(material)
{
  init_effects();
  set_cfx_nsteps(absorber_kicks);
}

Absorber::Absorber(double L, const std::string &name)
  : ConstantField(checked_length(L)), material(name), scattering(material), straggling(material), stopping(material)
{
  init_effects();
  set_cfx_nsteps(absorber_kicks);
}

// Checking before the base call leaves the old length in place when the new one is refused.
void Absorber::set_length(double L) { ConstantField::set_length(checked_length(L)); }

void Absorber::init_effects()
{
  clear_collective_effects();
  if (multiple_coulomb_scattering)
    add_collective_effect(std::make_shared<MultipleCoulombScattering>(scattering));
  if (energy_straggling)
    add_collective_effect(std::make_shared<EnergyStraggling>(straggling));
  if (stopping_power)
    add_collective_effect(std::make_shared<StoppingPower>(stopping));
}

void Absorber::track0(Particle &p, int a, int b, int N, unsigned long thread) const
{
  const StaticVector<3> zero;
  // Only an exact match of both fields takes the straight-line path; any nonzero component
  // integrates through ConstantField.
  if (static_Efield == zero && static_Bfield == zero)
    track_field_free(p, a, b, N);
  else
    ConstantField::track0(p, a, b, N, thread);
}
