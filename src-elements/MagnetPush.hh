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

  // The Thomas-BMT angular velocity [rad per mm of c t] of the spin of a particle (its mass,
  // charge and anomalous moment) moving at speed beta along the slopes (xp, yp) [mrad] through
  // the static magnetic field B [T]; gamma its Lorentz factor.
  StaticVector<3> spin_rate(const Particle &p, double xp, double yp, const StaticVector<3> &B, double beta,
                            double gamma);

  // Turns the spin S by the angle |phi| [rad] right-handed about phi (the quaternion q S q*).
  void turn_spin(double &Sx, double &Sy, double &Sz, const StaticVector<3> &phi);
  inline void turn_spin(Particle &p, const StaticVector<3> &phi) { turn_spin(p.Sx, p.Sy, p.Sz, phi); }

  // The turn [rad] (a rotation vector) that the Thomas-BMT equation gives the spin across a thin
  // layer of field in which the momentum jumps from P0 to P1 [MeV/c] (components in a frame
  // whose z is the layer's normal), for a particle of mass [MeV/c^2] and anomalous moment G:
  //   magnetic (the field transverse to z, |P| kept): the field integral along the path follows
  //     from the jump, Q (u x B l) = P1 - P0 with u the mean direction (l taken along the arc of
  //     the turn, not its chord), and the spin turns by
  //     -(1 / (m beta u_z)) [(G + 1/gamma) b - G gamma / (gamma + 1) (beta.b) beta],
  //     b = (dPy, -dPx, 0): (1 + G gamma) times the deflection about the same axis;
  //   electric (the field transverse to z): Q integral E dt = dP_perp, and the spin turns by
  //     (1/m) (G + 1 / (gamma + 1)) beta x dP_perp, beta the mean velocity.
  // Neither depends on the charge; both are 0 for a jump of 0.
  StaticVector<3> magnetic_kick_turn(double G, double mass, const StaticVector<3> &P0, const StaticVector<3> &P1);
  StaticVector<3> electric_kick_turn(double G, double mass, const StaticVector<3> &P0, const StaticVector<3> &P1);

  // The momentum [MeV/c] of size |P| along the slopes (xp, yp) [mrad].
  inline StaticVector<3> momentum_along(double xp, double yp, double P)
  {
    const double n = Quolvar::scaled_norm(xp, yp, mrad_per_rad);
    return StaticVector<3>(P * xp / n, P * yp / n, mrad_per_rad * P / n);
  }
  // Turns the spin of a particle (anomalous moment set) for a thin magnetic kick in a straight
  // frame that changed its slopes from (xp0, yp0) to its present ones [mrad].
  inline void turn_spin_for_kick(Particle &p, double xp0, double yp0)
  {
    const double P = std::fabs(p.Pc);
    turn_spin(p, magnetic_kick_turn(p.anomalous_magnetic_moment, p.mass, momentum_along(xp0, yp0, P),
                                    momentum_along(p.xp, p.yp, P)));
  }
}
