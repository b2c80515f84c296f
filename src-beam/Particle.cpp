// Per-particle motion of the s-based and t-based models: drifts and the motion under a
// constant force over one step.
#include "Particle.hh"

#include <cmath>

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double MeV_per_c_per_MeV_per_m_mm = 1e-3;  // F [MeV/m] * T [mm/c] -> dP [MeV/c]
}

StaticVector<3> Particle::get_Vx_Vy_Vz() const
{
  const double E = get_total_energy(), h = get_direction_norm();
  const double beta = std::fabs(Pc) / E;
  return StaticVector<3>(beta * xp / h, beta * yp / h, 1000.0 * beta / h);
}

// Straight line along the slopes; the time of flight is the path length over the speed, and
// the proper time of the step, T mass/E, is taken off the remaining lifetime.
void Particle::drift(double dS)
{
  const double E = get_total_energy(), h = get_direction_norm();
  const double beta = std::fabs(Pc) / E;
  x += xp * dS;  // mrad * m = mm
  y += yp * dS;
  const double T = h * dS / beta;  // [mm/c]: h dS is the path length in mm
  t += T;
  lifetime -= T * mass / E;
}

// Constant force over a short step: the acceleration at the start of the step,
// a = (F - (beta.F) beta) / E (the relativistic equation of motion), is held fixed. The time of
// flight T solves z(T) = betaz T + az T^2 / 2 = D for the step D in mm; the momenta then change
// by F T and the transverse positions by the slope term plus a T^2 / 2.
namespace {
  struct ForceStep {
    double E;             // [MeV] energy before the step
    double Px, Py, Pz;    // [MeV/c] momentum before the step
    double ax, ay;        // [1/mm] transverse accelerations
    double T;             // [mm/c] time of flight
    double Px1, Py1, Pz1; // [MeV/c] momentum after the step
  };

  // False when the particle cannot make the step: no real time of flight, or it would turn back.
  bool solve_force_step(const Particle &p, double Fx, double Fy, double Fz, double dS, ForceStep &s)
  {
    const double h = p.get_direction_norm();
    s.E = p.get_total_energy();
    s.Px = p.xp * p.Pc / h, s.Py = p.yp * p.Pc / h, s.Pz = 1000.0 * p.Pc / h;
    const double betax = s.Px / s.E, betay = s.Py / s.E, betaz = s.Pz / s.E;
    const double w = betax * Fx + betay * Fy + betaz * Fz;  // [MeV/m] power per unit length
    s.ax = (Fx - w * betax) / (mm_per_m * s.E);
    s.ay = (Fy - w * betay) / (mm_per_m * s.E);
    const double az = (Fz - w * betaz) / (mm_per_m * s.E);
    const double B = az / 2.0;
    const double D = mm_per_m * dS;  // [mm]
    if (B == 0.0) {
      s.T = D / betaz;
    } else if (betaz == 0.0) {
      if (D / B < 0.0)
        return false;
      s.T = std::sqrt(D / B);
    } else {
      const double q = betaz * betaz + 4.0 * B * D;
      if (q < 0.0)
        return false;
      // The first form avoids cancellation for particles moving forward.
      s.T = betaz > 0.0 ? 2.0 * D / (betaz + std::sqrt(q)) : (std::sqrt(q) - betaz) / (2.0 * B);
    }
    if (std::isnan(s.T))
      return false;
    s.Pz1 = s.Pz + Fz * s.T * MeV_per_c_per_MeV_per_m_mm;
    if (s.Pz1 <= 0.0)
      return false;
    s.Px1 = s.Px + Fx * s.T * MeV_per_c_per_MeV_per_m_mm;
    s.Py1 = s.Py + Fy * s.T * MeV_per_c_per_MeV_per_m_mm;
    return true;
  }
}

bool Particle::apply_force(const double *F, double dS)
{
  if (std::isnan(F[0]))
    return false;
  if (dS == 0.0)
    return true;
  if (F[0] == 0.0 && F[1] == 0.0 && F[2] == 0.0) {
    drift(dS);  // the same motion; the drift's form keeps slopes and momentum exactly
    return true;
  }
  ForceStep s;
  if (!solve_force_step(*this, F[0], F[1], F[2], dS, s))
    return false;
  t += s.T;
  x += xp * dS + s.ax * s.T * s.T / 2.0;  // the straight-line term uses the old slope
  y += yp * dS + s.ay * s.T * s.T / 2.0;
  xp = 1000.0 * s.Px1 / s.Pz1;
  yp = 1000.0 * s.Py1 / s.Pz1;
  Pc = Quolvar::scaled_norm(s.Px1, s.Py1, s.Pz1);
  lifetime -= s.T * mass / s.E;  // proper time, with the energy before the step
  return true;
}

bool Particle::kick(const double *F, double dS)
{
  if (std::isnan(F[0]))
    return false;
  if (dS == 0.0)
    return true;
  ForceStep s;
  if (!solve_force_step(*this, F[0], F[1], F[2], dS, s))
    return false;
  if (F[2] == 0.0 && Pc > 0.0) {
    // A purely transverse kick (a wake without longitudinal force, a thin magnetic kick) turns
    // the momentum: the transverse momenta change by F T, |P| stays, and Pz follows from both.
    // Held at fixed Pz instead, the kick would add about P x'^2 / 2 of energy from nothing.
    const double Pt = Quolvar::scaled_norm(s.Px1, s.Py1, 0.0);
    if (!(Pt < Pc))
      return false;  // turned through 90 degrees or more: it no longer moves forward
    const double Pz1 = std::sqrt((Pc - Pt) * (Pc + Pt));
    xp = 1000.0 * s.Px1 / Pz1;
    yp = 1000.0 * s.Py1 / Pz1;
    return true;
  }
  xp = 1000.0 * s.Px1 / s.Pz1;
  yp = 1000.0 * s.Py1 / s.Pz1;
  Pc = Quolvar::scaled_norm(s.Px1, s.Py1, s.Pz1);
  return true;
}

StaticVector<3> ParticleT::get_Vx_Vy_Vz() const
{
  const double E = get_total_energy();
  return StaticVector<3>(Px / E, Py / E, Pz / E);
}

ParticleT &ParticleT::drift(double dt)
{
  const double E = get_total_energy();
  X += Px * dt / E;
  Y += Py * dt / E;
  Z += Pz * dt / E;
  lifetime -= dt * mass / E;
  return *this;
}

// Constant force over dt: positions move by (beta + a dt / 2) dt with the acceleration
// a = (F - (beta.F) beta) / E at the start of the step, momenta by F dt.
bool ParticleT::apply_force(const double *F, double dt)
{
  const double Fx = F[0], Fy = F[1], Fz = F[2];  // [MeV/m]
  if (std::isnan(Fx))
    return false;
  if (Fx == 0.0 && Fy == 0.0 && Fz == 0.0) {
    drift(dt);  // the same motion, rounded as the drift rounds it
    return true;
  }
  const double E = get_total_energy();
  const double betax = Px / E, betay = Py / E, betaz = Pz / E;
  const double w = betax * Fx + betay * Fy + betaz * Fz;
  const double ax = (Fx - w * betax) / (mm_per_m * E);  // [1/mm]
  const double ay = (Fy - w * betay) / (mm_per_m * E);
  const double az = (Fz - w * betaz) / (mm_per_m * E);
  X += (betax + ax * dt / 2.0) * dt;
  Y += (betay + ay * dt / 2.0) * dt;
  Z += (betaz + az * dt / 2.0) * dt;
  Px += Fx * dt * MeV_per_c_per_MeV_per_m_mm;
  Py += Fy * dt * MeV_per_c_per_MeV_per_m_mm;
  Pz += Fz * dt * MeV_per_c_per_MeV_per_m_mm;
  lifetime -= dt * mass / E;
  return true;
}
