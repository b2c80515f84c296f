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
}

class Particle {
public:
  // Coordinates and species are zero until a caller sets them; the bookkeeping fields start as
  // "alive, stable, unpolarised".
  double mass = 0.0;  // [MeV/c^2] rest mass of one real particle
  double Q = 0.0;     // [e] charge of one real particle
  double N = 0.0;     // number of real particles this macro-particle stands for
  double x = 0.0;     // [mm]
  double xp = 0.0;    // [mrad] 1000 Px/Pz
  double y = 0.0;     // [mm]
  double yp = 0.0;    // [mrad] 1000 Py/Pz
  double t = 0.0;     // [mm/c] arrival time at the bunch's position S
  double Pc = 0.0;    // [MeV/c] total momentum
  double S_lost = std::numeric_limits<double>::quiet_NaN();    // [m] loss position; NaN while alive
  double lifetime = std::numeric_limits<double>::infinity();  // [mm/c] remaining proper lifetime
private:
  int32_t id = 0;      // identity of the macro-particle
  int32_t pdg_id = 0;  // species code, carried along
public:
  double Sx = 0.0, Sy = 0.0, Sz = 0.0;  // spin (polarisation) vector, |S| <= 1
  double anomalous_magnetic_moment = std::numeric_limits<double>::quiet_NaN();  // NaN = not set

  Particle() = default;
  // x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c], Pc [MeV/c]
  Particle(double x_, double xp_, double y_, double yp_, double t_, double Pc_)
    : x(x_), xp(xp_), y(y_), yp(yp_), t(t_), Pc(Pc_) {}

  int get_id() const { return id; }
  void set_id(int i) { id = i; }
  int get_pdg_id() const { return pdg_id; }
  void set_pdg_id(int i) { pdg_id = i; }

  // Good: not lost and not decayed (a NaN lifetime is not good).
  bool is_valid() const { return std::isnan(S_lost) && lifetime > 0.0; }
  void lost_at(double S) { S_lost = S; }  // [m]

  double get_Pc_sqr() const { return Pc * Pc; }
  double get_Pc() const { return Pc; }
  double get_total_energy_sqr() const { return mass * mass + Pc * Pc; }
  double get_total_energy() const { return std::hypot(mass, Pc); }
  double get_kinetic_energy() const { return get_total_energy() - mass; }
  double get_beta_sqr() const { return Pc * Pc / (mass * mass + Pc * Pc); }
  double get_beta() const { return std::fabs(Pc) / get_total_energy(); }
  double get_gamma_sqr() const { return (Pc * Pc + mass * mass) / (mass * mass); }
  double get_gamma() const { return get_total_energy() / mass; }
  // Length of the direction vector (xp, yp, 1000) [mrad].
  double get_direction_norm() const { return Quolvar::scaled_norm(xp, yp, 1000.0); }

  StaticVector<3> get_xp_yp_zp() const { return StaticVector<3>(xp, yp, 1000.0); }
  StaticVector<3> get_Vx_Vy_Vz() const;  // [c]
  StaticVector<3> get_Px_Py_Pz() const   // [MeV/c]
  {
    const double h = get_direction_norm();
    return StaticVector<3>(Pc * xp / h, Pc * yp / h, 1000.0 * Pc / h);
  }
  StaticVector<3> get_px_py_pz(double P_ref) const  // [mrad] relative to P_ref [MeV/c]
  {
    const double h = get_direction_norm();
    return StaticVector<3>(1000.0 * Pc * xp / (h * P_ref), 1000.0 * Pc * yp / (h * P_ref),
                           1000.0 * Pc * 1000.0 / (h * P_ref));
  }
  StaticVector<3> get_Sx_Sy_Sz() const { return StaticVector<3>(Sx, Sy, Sz); }
  StaticVector<4> get_four_momentum() const  // (E, Px, Py, Pz) [MeV]
  {
    const double h = get_direction_norm();
    return StaticVector<4>(get_total_energy(), Pc * xp / h, Pc * yp / h, 1000.0 * Pc / h);
  }
  StaticVector<4> get_four_velocity() const  // gamma (1, V)
  {
    const double gamma = get_gamma();
    const StaticVector<3> V = get_Vx_Vy_Vz();
    return StaticVector<4>(gamma, gamma * V[0], gamma * V[1], gamma * V[2]);
  }
  double get_delta(double P_ref) const { return (Pc - P_ref) / P_ref; }
  double get_delta_plus_1(double P_ref) const { return Pc / P_ref; }
  double get_pt(double P_ref) const  // [permille] energy deviation
  {
    return 1000.0 * (get_total_energy() - std::hypot(mass, P_ref)) / P_ref;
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

class ParticleT {
public:
  double mass = 0.0;  // [MeV/c^2]
  double Q = 0.0;     // [e]
  double N = 0.0;     // real particles per macro-particle
  double X = 0.0;     // [mm]
  double Px = 0.0;    // [MeV/c]
  double Y = 0.0;     // [mm]
  double Py = 0.0;    // [MeV/c]
  double Z = 0.0;     // [mm]
  double Pz = 0.0;    // [MeV/c]
  double t0 = -std::numeric_limits<double>::infinity();  // [mm/c] start of the active window
  double t1 = std::numeric_limits<double>::infinity();   // [mm/c] end of the active window
  double t_lost = std::numeric_limits<double>::quiet_NaN();   // [mm/c] loss time; NaN while alive
  double lifetime = std::numeric_limits<double>::infinity();  // [mm/c] remaining proper lifetime
private:
  int32_t id = 0;
  int32_t pdg_id = 0;
public:
  double Sx = 0.0, Sy = 0.0, Sz = 0.0;
  double anomalous_magnetic_moment = std::numeric_limits<double>::quiet_NaN();

  ParticleT() = default;
  // X [mm], xp [mrad], Y [mm], yp [mrad], Z [mm], Pc [MeV/c]: the momentum points along
  // (xp, yp, 1000).
  ParticleT(double X_, double xp, double Y_, double yp, double Z_, double Pc) : X(X_), Y(Y_), Z(Z_)
  {
    const double h = Quolvar::scaled_norm(xp, yp, 1000.0);
    Px = Pc * xp / h;
    Py = Pc * yp / h;
    Pz = Pc * 1000.0 / h;
  }

  int get_id() const { return id; }
  void set_id(int i) { id = i; }
  int get_pdg_id() const { return pdg_id; }
  void set_pdg_id(int i) { pdg_id = i; }

  bool is_valid() const { return std::isnan(t_lost) && lifetime > 0.0; }
  void lost_at(double t) { t_lost = t; }  // [mm/c]

  double get_Pc_sqr() const { return Px * Px + Py * Py + Pz * Pz; }
  double get_Pc() const { return Quolvar::scaled_norm(Px, Py, Pz); }
  double get_total_energy_sqr() const { return Px * Px + Py * Py + Pz * Pz + mass * mass; }
  double get_total_energy() const { return Quolvar::scaled_norm(mass, Px, Py, Pz); }
  double get_kinetic_energy() const { return get_total_energy() - mass; }
  double get_beta_sqr() const
  {
    const double P2 = Px * Px + Py * Py + Pz * Pz;
    return P2 / (mass * mass + P2);
  }
  double get_beta() const { return std::sqrt(get_beta_sqr()); }
  double get_gamma_sqr() const
  {
    const double P2 = Px * Px + Py * Py + Pz * Pz;
    return (P2 + mass * mass) / (mass * mass);
  }
  double get_gamma() const { return get_total_energy() / mass; }

  StaticVector<3> get_xp_yp_zp() const { return StaticVector<3>(1000.0 * Px / Pz, 1000.0 * Py / Pz, 1000.0); }
  StaticVector<3> get_Vx_Vy_Vz() const;  // [c]
  StaticVector<3> get_Px_Py_Pz() const { return StaticVector<3>(Px, Py, Pz); }
  StaticVector<3> get_px_py_pz(double P_ref) const
  {
    return StaticVector<3>(1000.0 * Px / P_ref, 1000.0 * Py / P_ref, 1000.0 * Pz / P_ref);
  }
  StaticVector<3> get_Sx_Sy_Sz() const { return StaticVector<3>(Sx, Sy, Sz); }
  StaticVector<4> get_four_momentum() const { return StaticVector<4>(get_total_energy(), Px, Py, Pz); }
  StaticVector<4> get_four_velocity() const
  {
    const double E = get_total_energy(), gamma = E / mass;
    return StaticVector<4>(gamma, gamma * (Px / E), gamma * (Py / E), gamma * (Pz / E));
  }
  double get_delta(double P_ref) const { return (get_Pc() - P_ref) / P_ref; }
  double get_delta_plus_1(double P_ref) const { return get_Pc() / P_ref; }
  double get_pt(double P_ref) const
  {
    return 1000.0 * (get_total_energy() - std::hypot(mass, P_ref)) / P_ref;
  }

  // Free motion over dt [mm/c]; returns the particle itself.
  ParticleT &drift(double dt);
  // Motion under a constant force F [MeV/m] over dt [mm/c]; false (unchanged) when Fx is NaN.
  bool apply_force(const double *F, double dt);
};
