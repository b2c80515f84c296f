// Pieces shared by the closed-form magnets (quadrupole, bends, thin multipoles and sextupoles):
// momentum components from slopes, the thin-kick update of the slopes, and the spin precession
// of one step in a static magnetic field.
#pragma once

#include <cmath>

#include "Particle.hh"
#include "StaticVector.hh"
#include "constants.hh"

namespace MagnetPush {
  constexpr double mrad_per_rad = 1e3;
  constexpr double mm_per_m = 1e3;
  constexpr double c_GeV_per_Tm = Quolvar::clight / 1e9;  // momentum [GeV/c] of a unit charge on 1 T m
  constexpr double c_MeV_per_Tm = 299.792458;   // B rho [T m] = (P/Q) [MeV/c/e] / 299.792458

  // Momentum components [MeV/c] of a particle from its slopes [mrad] and total momentum.
  struct Momentum {
    double Px, Py, Pz;
  };
  inline Momentum momentum_of(const Particle &p)
  {
    const double n = Quolvar::scaled_norm(p.xp, p.yp, mrad_per_rad);
    return {p.Pc * p.xp / n, p.Pc * p.yp / n, mrad_per_rad * p.Pc / n};
  }
  // Total energy [MeV] of a particle: sqrt(m^2 + (Pc)^2) without the rescaling of hypot, which
  // costs more than the whole map of a step (the operands stay far from overflow).
  inline double total_energy(const Particle &p) { return std::sqrt(p.mass * p.mass + p.Pc * p.Pc); }

  // Slopes [mrad] from momentum components.
  inline void set_slopes(Particle &p, const Momentum &P)
  {
    p.xp = mrad_per_rad * P.Px / P.Pz;
    p.yp = mrad_per_rad * P.Py / P.Pz;
  }

  // Rotates the spin of the particle about the Thomas-BMT precession vector of the static field
  // B [T] over the time dt [mm/c] of one step. beta, gamma: the particle's speed and Lorentz
  // factor; the velocity points along the particle's slopes after the step. The rotation angle
  // is |Omega| dt, right-handed about Omega.
  void precess_spin(Particle &p, const StaticVector<3> &B, double beta, double gamma, double dt);
}
