// The kind words of the misalignment and realignment tables of lattices and volumes, and the
// classes they name. VolumeClass stands for the volume class, which lattice code does not see.
#pragma once

#include <string>

#include "Absorber.hh"
#include "Bpm.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Multipole.hh"
#include "Quadrupole.hh"
#include "RF_Field.hh"
#include "SBend.hh"
#include "Sextupole.hh"
#include "Solenoid.hh"

// Calls f.template operator()<T>() for the class that a kind word names; false for a word outside
// the table ("drift" is not a word of realignment: a drift has no alignment of its own).
template <class VolumeClass, class F>
bool with_misalignment_type_word(const std::string &type, bool align, F &&f)
{
  if (type == "volume")
    return f.template operator()<VolumeClass>(), true;
  if (type == "bpm")
    return f.template operator()<Bpm>(), true;
  if (type == "sbend")
    return f.template operator()<SBend>(), true;
  if (type == "drift" && !align)
    return f.template operator()<Drift>(), true;
  if (type == "lattice")
    return f.template operator()<Lattice>(), true;
  if (type == "sextupole")
    return f.template operator()<Sextupole>(), true;
  if (type == "multipole")
    return f.template operator()<Multipole>(), true;
  if (type == "corrector")
    return f.template operator()<Corrector>(), true;
  if (type == "quadrupole")
    return f.template operator()<Quadrupole>(), true;
  if (type == "solenoid")
    return f.template operator()<Solenoid>(), true;
  if (type == "rf_element")
    return f.template operator()<RF_Field>(), true;
  if (type == "absorber")
    return f.template operator()<Absorber>(), true;
  return false;
}
