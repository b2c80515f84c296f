// Macro-particles of the two tracking models.
//
// Particle: a macro-particle of an s-based bunch, described where it crosses the bunch's plane S
// by its offsets, slopes, arrival time and total momentum.
// ParticleT: a macro-particle of a t-based bunch, described at the bunch's time t by its position
// and momentum vector.
// Both are plain values of fixed layout (no base class, no virtual member): bunches store them
// contiguously and the bunch files write them field by field in declaration order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "StaticVector.hh"

namespace Quolvar {
  // Euclidean length with the largest magnitude factored out: no overflow for huge components,
  // 0 for the zero vector.
  inline double scaled_norm(double a, double b, double c)
  {
    const double m = std::max({std::fabs(a), std::fabs(b), std::fabs(c)});
    if (m == 0.0)
      return 0.0;
    a /= m, b /= m, c /= m;
    return m * std::sqrt(a * a + b * b + c * c);
  }
  inline double scaled_norm(double a, double b, double c, double d)
  {
    const double m = std::max({std::fabs(a), std::fabs(b), std::fabs(c), std::fabs(d)});
    if (m == 0.0)
      return 0.0;
    a /= m, b /= m, c /= m, d /= m;
    return m * std::sqrt(a * a + b * b + c * c + d * d);
  }
#ifndef SWIG
  // Kinetic energy [MeV] of momentum P [MeV/c] and mass m [MeV/c^2] as P^2 / (E + m): E - m keeps
  // only 1e-16 (m / P)^2 of its digits for slow particles (1e-10 for a 1 keV proton). Bounded
  // factors, so no overflow; 0 at rest, also for m = 0.
  inline double kinetic_energy(double m, double P)
  {
    const double s = std::hypot(m, P) + m;
    return s == 0.0 ? 0.0 : std::fabs(P) * (std::fabs(P) / s);
  }
  // E - E0 [MeV] of momenta P and P0 [MeV/c] of one mass m [MeV/c^2], as
  // (|P| - |P0|) (|P| + |P0|) / (E + E0): exact to rounding however slow the particles are.
  inline double energy_difference(double m, double P, double P0)
  {
    const double a = std::fabs(P), b = std::fabs(P0), s = std::hypot(m, a) + std::hypot(m, b);
    return s == 0.0 ? 0.0 : (a - b) * ((a + b) / s);
  }
  // True when all six values are finite: a - a is 0 for a finite a and NaN for an infinite or
  // NaN one, and a sum of zeros is 0. One test without a branch per value, so that the loss
  // checks on the tracking path vectorise.
  inline bool all_finite(double a, double b, double c, double d, double e, double f)
  {
    return ((a - a) + (b - b)) + ((c - c) + (d - d)) + ((e - e) + (f - f)) == 0.0;
  }
#endif
}

/// Macro-particle of an s-based bunch, described where it crosses the bunch's plane S: x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c], Pc [MeV/c].
class Particle {
public:
  // Coordinates and species are zero until a caller sets them; the bookkeeping fields start as
  // "alive, stable, unpolarised".
  /// Rest mass of one real particle [MeV/c^2].
  double mass = 0.0;  // [MeV/c^2] rest mass of one real particle
  /// Charge of one real particle [e].
  double Q = 0.0;     // [e] charge of one real particle
  /// Number of real particles this macro-particle stands for [1].
  double N = 0.0;     // number of real particles this macro-particle stands for
  /// Horizontal offset [mm].
  double x = 0.0;     // [mm]
  /// Horizontal slope 1000 Px/Pz [mrad].
  double xp = 0.0;    // [mrad] 1000 Px/Pz
  /// Vertical offset [mm].
  double y = 0.0;     // [mm]
  /// Vertical slope 1000 Py/Pz [mrad].
  double yp = 0.0;    // [mrad] 1000 Py/Pz
  /// Arrival time at the bunch's position S [mm/c].
  double t = 0.0;     // [mm/c] arrival time at the bunch's position S
  /// Total momentum [MeV/c].
  double Pc = 0.0;    // [MeV/c] total momentum
  /// Position where the particle was lost [m]; NaN while alive.
  double S_lost = std::numeric_limits<double>::quiet_NaN();    // [m] loss position; NaN while alive
  /// Remaining proper lifetime [mm/c] (inf: stable).
  double lifetime = std::numeric_limits<double>::infinity();  // [mm/c] remaining proper lifetime
private:
  int32_t id = 0;      // identity of the macro-particle
  int32_t pdg_id = 0;  // species code, carried along
public:
  /// Spin (polarisation) vector components, length at most 1 [1].
  double Sx = 0.0, Sy = 0.0, Sz = 0.0;  // spin (polarisation) vector, |S| <= 1
  /// Anomalous magnetic moment (g - 2)/2 [1]; NaN when not set.
  double anomalous_magnetic_moment = std::numeric_limits<double>::quiet_NaN();  // NaN = not set

  Particle() = default;
  // x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c], Pc [MeV/c]
  /// Particle at x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c] with total momentum Pc [MeV/c]; species zero until set.
  Particle(double x_, double xp_, double y_, double yp_, double t_, double Pc_)
    : x(x_), xp(xp_), y(y_), yp(yp_), t(t_), Pc(Pc_) {}

  /// Identity number of the macro-particle.
  int get_id() const { return id; }
  /// Sets the identity number of the macro-particle.
  void set_id(int i) { id = i; }
  /// Species code (PDG numbering) carried with the particle.
  int get_pdg_id() const { return pdg_id; }
  /// Sets the species code (PDG numbering).
  void set_pdg_id(int i) { pdg_id = i; }

  // Good: not lost and not decayed (a NaN lifetime is not good).
  /// True for a good particle: not lost and not decayed.
  bool is_valid() const { return std::isnan(S_lost) && lifetime > 0.0; }
  /// Marks the particle lost at position S [m].
  void lost_at(double S) { S_lost = S; }  // [m]

  /// Square of the total momentum [MeV^2/c^2].
  double get_Pc_sqr() const { return Pc * Pc; }
  /// Total momentum [MeV/c].
  double get_Pc() const { return Pc; }
  /// Square of the total energy [MeV^2].
  double get_total_energy_sqr() const { return mass * mass + Pc * Pc; }
  /// Total energy [MeV].
  double get_total_energy() const { return std::hypot(mass, Pc); }
  /// Kinetic energy [MeV].
  double get_kinetic_energy() const { return Quolvar::kinetic_energy(mass, Pc); }
  /// Square of the speed in units of c [1].
  double get_beta_sqr() const { return Pc * Pc / (mass * mass + Pc * Pc); }
  /// Speed in units of c [1].
  double get_beta() const { return std::fabs(Pc) / get_total_energy(); }
  /// Square of the Lorentz factor [1].
  double get_gamma_sqr() const { return (Pc * Pc + mass * mass) / (mass * mass); }
  /// Lorentz factor [1].
  double get_gamma() const { return get_total_energy() / mass; }
  // Length of the direction vector (xp, yp, 1000) [mrad].
  double get_direction_norm() const { return Quolvar::scaled_norm(xp, yp, 1000.0); }

  /// Direction as slopes (xp, yp, 1000) [mrad].
  StaticVector<3> get_xp_yp_zp() const { return StaticVector<3>(xp, yp, 1000.0); }
  /// Velocity (Vx, Vy, Vz) [c].
  StaticVector<3> get_Vx_Vy_Vz() const;  // [c]
  /// Momentum vector (Px, Py, Pz) [MeV/c].
  StaticVector<3> get_Px_Py_Pz() const   // [MeV/c]
  {
    const double h = get_direction_norm();
    return StaticVector<3>(Pc * xp / h, Pc * yp / h, 1000.0 * Pc / h);
  }
  /// Momentum vector relative to P_ref [MeV/c]: 1000 (Px, Py, Pz)/P_ref [mrad].
  StaticVector<3> get_px_py_pz(double P_ref) const  // [mrad] relative to P_ref [MeV/c]
  {
    const double h = get_direction_norm();
    return StaticVector<3>(1000.0 * Pc * xp / (h * P_ref), 1000.0 * Pc * yp / (h * P_ref),
                           1000.0 * Pc * 1000.0 / (h * P_ref));
  }
  /// Spin vector (Sx, Sy, Sz) [1].
  StaticVector<3> get_Sx_Sy_Sz() const { return StaticVector<3>(Sx, Sy, Sz); }
  /// Four-momentum (E, Px, Py, Pz) [MeV].
  StaticVector<4> get_four_momentum() const  // (E, Px, Py, Pz) [MeV]
  {
    const double h = get_direction_norm();
    return StaticVector<4>(get_total_energy(), Pc * xp / h, Pc * yp / h, 1000.0 * Pc / h);
  }
  /// Four-velocity gamma (1, Vx, Vy, Vz) [c].
  StaticVector<4> get_four_velocity() const  // gamma (1, V)
  {
    const double gamma = get_gamma();
    const StaticVector<3> V = get_Vx_Vy_Vz();
    return StaticVector<4>(gamma, gamma * V[0], gamma * V[1], gamma * V[2]);
  }
  /// Relative momentum deviation (Pc - P_ref)/P_ref [1] for a reference momentum P_ref [MeV/c].
  double get_delta(double P_ref) const { return (Pc - P_ref) / P_ref; }
  /// Pc/P_ref [1] for a reference momentum P_ref [MeV/c].
  double get_delta_plus_1(double P_ref) const { return Pc / P_ref; }
  /// Energy deviation from a reference particle of momentum P_ref [MeV/c]: 1000 (E - E_ref)/P_ref [permille].
  double get_pt(double P_ref) const  // [permille] energy deviation
  {
    return 1000.0 * Quolvar::energy_difference(mass, Pc, P_ref) / P_ref;
  }

  // Field-free motion over dS [m].
  void drift(double dS);
  // Motion under a constant force F = (Fx, Fy, Fz) [MeV/m] over dS [m]. Returns false, with the
  // particle unchanged, when it cannot make the step (NaN force, no real time of flight, or it
  // would turn back); true otherwise (also for dS = 0).
  bool apply_force(const double *F, double dS);
  // The same step acting on the momenta only (x, y, t and the lifetime stay).
  bool kick(const double *F, double dS);
};

/// Macro-particle of a time-domain bunch at the bunch's time t: X, Y, Z [mm], Px, Py, Pz [MeV/c], active between t0 and t1 [mm/c].
class ParticleT {
public:
  /// Rest mass of one real particle [MeV/c^2].
  double mass = 0.0;  // [MeV/c^2]
  /// Charge of one real particle [e].
  double Q = 0.0;     // [e]
  /// Number of real particles this macro-particle stands for [1].
  double N = 0.0;     // real particles per macro-particle
  /// Horizontal position [mm].
  double X = 0.0;     // [mm]
  /// Horizontal momentum [MeV/c].
  double Px = 0.0;    // [MeV/c]
  /// Vertical position [mm].
  double Y = 0.0;     // [mm]
  /// Vertical momentum [MeV/c].
  double Py = 0.0;    // [MeV/c]
  /// Longitudinal position [mm].
  double Z = 0.0;     // [mm]
  /// Longitudinal momentum [MeV/c].
  double Pz = 0.0;    // [MeV/c]
  /// Start of the particle's active window [mm/c] (it is created at t0).
  double t0 = -std::numeric_limits<double>::infinity();  // [mm/c] start of the active window
  /// End of the particle's active window [mm/c].
  double t1 = std::numeric_limits<double>::infinity();   // [mm/c] end of the active window
  /// Time when the particle was lost [mm/c]; NaN while alive.
  double t_lost = std::numeric_limits<double>::quiet_NaN();   // [mm/c] loss time; NaN while alive
  /// Remaining proper lifetime [mm/c] (inf: stable).
  double lifetime = std::numeric_limits<double>::infinity();  // [mm/c] remaining proper lifetime
private:
  int32_t id = 0;
  int32_t pdg_id = 0;
public:
  /// Spin (polarisation) vector components, length at most 1 [1].
  double Sx = 0.0, Sy = 0.0, Sz = 0.0;
  /// Anomalous magnetic moment (g - 2)/2 [1]; NaN when not set.
  double anomalous_magnetic_moment = std::numeric_limits<double>::quiet_NaN();
private:
  // The particle's own number inside one tracking call (its index at the call's start, the next
  // numbers for the particles created during it), whatever ids the particles share: the records
  // a volume makes of it and its loss carry it, so that a loss finds the particle's own records
  // however the bunch was compacted since. Bookkeeping of the tracker, never written to a file.
  uint64_t serial = 0;
public:

  ParticleT() = default;
  // X [mm], xp [mrad], Y [mm], yp [mrad], Z [mm], Pc [MeV/c]: the momentum points along
  // (xp, yp, 1000).
  /// Particle at X [mm], Y [mm], Z [mm] moving along the slopes xp, yp [mrad] with total momentum Pc [MeV/c].
  ParticleT(double X_, double xp, double Y_, double yp, double Z_, double Pc) : X(X_), Y(Y_), Z(Z_)
  {
    const double h = Quolvar::scaled_norm(xp, yp, 1000.0);
    Px = Pc * xp / h;
    Py = Pc * yp / h;
    Pz = Pc * 1000.0 / h;
  }

  /// Identity number of the macro-particle.
  int get_id() const { return id; }
  /// Sets the identity number of the macro-particle.
  void set_id(int i) { id = i; }
  /// Species code (PDG numbering) carried with the particle.
  int get_pdg_id() const { return pdg_id; }
  /// Sets the species code (PDG numbering).
  void set_pdg_id(int i) { pdg_id = i; }
  // The number a tracking call gave the particle (see `serial`).
  uint64_t get_serial() const { return serial; }
  void set_serial(uint64_t n) { serial = n; }

  /// True for a good particle: not lost and not decayed.
  bool is_valid() const { return std::isnan(t_lost) && lifetime > 0.0; }
  /// Marks the particle lost at time t [mm/c].
  void lost_at(double t) { t_lost = t; }  // [mm/c]

  /// Square of the total momentum [MeV^2/c^2].
  double get_Pc_sqr() const { return Px * Px + Py * Py + Pz * Pz; }
  /// Total momentum [MeV/c].
  double get_Pc() const { return Quolvar::scaled_norm(Px, Py, Pz); }
  /// Square of the total energy [MeV^2].
  double get_total_energy_sqr() const { return Px * Px + Py * Py + Pz * Pz + mass * mass; }
  /// Total energy [MeV].
  double get_total_energy() const { return Quolvar::scaled_norm(mass, Px, Py, Pz); }
  /// Kinetic energy [MeV].
  double get_kinetic_energy() const { return Quolvar::kinetic_energy(mass, get_Pc()); }
  /// Square of the speed in units of c [1].
  double get_beta_sqr() const
  {
    const double P2 = Px * Px + Py * Py + Pz * Pz;
    return P2 / (mass * mass + P2);
  }
  /// Speed in units of c [1].
  double get_beta() const { return std::sqrt(get_beta_sqr()); }
  /// Square of the Lorentz factor [1].
  double get_gamma_sqr() const
  {
    const double P2 = Px * Px + Py * Py + Pz * Pz;
    return (P2 + mass * mass) / (mass * mass);
  }
  /// Lorentz factor [1].
  double get_gamma() const { return get_total_energy() / mass; }

  /// Direction as slopes (xp, yp, 1000) [mrad].
  StaticVector<3> get_xp_yp_zp() const { return StaticVector<3>(1000.0 * Px / Pz, 1000.0 * Py / Pz, 1000.0); }
  /// Velocity (Vx, Vy, Vz) [c].
  StaticVector<3> get_Vx_Vy_Vz() const;  // [c]
  /// Momentum vector (Px, Py, Pz) [MeV/c].
  StaticVector<3> get_Px_Py_Pz() const { return StaticVector<3>(Px, Py, Pz); }
  /// Momentum vector relative to P_ref [MeV/c]: 1000 (Px, Py, Pz)/P_ref [mrad].
  StaticVector<3> get_px_py_pz(double P_ref) const
  {
    return StaticVector<3>(1000.0 * Px / P_ref, 1000.0 * Py / P_ref, 1000.0 * Pz / P_ref);
  }
  /// Spin vector (Sx, Sy, Sz) [1].
  StaticVector<3> get_Sx_Sy_Sz() const { return StaticVector<3>(Sx, Sy, Sz); }
  /// Four-momentum (E, Px, Py, Pz) [MeV].
  StaticVector<4> get_four_momentum() const { return StaticVector<4>(get_total_energy(), Px, Py, Pz); }
  /// Four-velocity gamma (1, Vx, Vy, Vz) [c].
  StaticVector<4> get_four_velocity() const
  {
    const double E = get_total_energy(), gamma = E / mass;
    return StaticVector<4>(gamma, gamma * (Px / E), gamma * (Py / E), gamma * (Pz / E));
  }
  /// Relative momentum deviation (Pc - P_ref)/P_ref [1] for a reference momentum P_ref [MeV/c].
  double get_delta(double P_ref) const { return (get_Pc() - P_ref) / P_ref; }
  /// Pc/P_ref [1] for a reference momentum P_ref [MeV/c].
  double get_delta_plus_1(double P_ref) const { return get_Pc() / P_ref; }
  /// Energy deviation from a reference particle of momentum P_ref [MeV/c]: 1000 (E - E_ref)/P_ref [permille].
  double get_pt(double P_ref) const
  {
    return 1000.0 * Quolvar::energy_difference(mass, get_Pc(), P_ref) / P_ref;
  }

  // Free motion over dt [mm/c]; returns the particle itself.
  ParticleT &drift(double dt);
  // Motion under a constant force F [MeV/m] over dt [mm/c]; false (unchanged) when Fx is NaN.
  bool apply_force(const double *F, double dt);
};
