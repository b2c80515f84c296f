// The one mark of a particle lost because its longitudinal momentum turned non-positive: it turns
// back, which no step in s can follow (a volume, stepping in time, can). It is lost where the step
// that met it began, and its Pc takes the sign of that momentum, negative, so that the lost table
// tells this loss from the others (Pc < 0 only for it). The lattice counts these in one warning.
#pragma once

#include <cmath>

#include "Particle.hh"
#include "Pick.hh"

// Marks p lost at S [m], turning back.
inline void lost_turning_back(Particle &p, double S)
{
  p.lost_at(S);
  p.Pc = -std::fabs(p.Pc);
}

// The same mark in a column map, branch-free: Pc [MeV/c] of a particle lost turning back, else Pc
// as it is.
inline double Pc_turning_back(bool turned_back, double Pc) { return pick(turned_back, -std::fabs(Pc), Pc); }
