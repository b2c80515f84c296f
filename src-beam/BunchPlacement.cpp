// Bunches turned in space: displaced and rotated copies, and polarisation along a direction.
#include <cmath>
#include <limits>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "Rotation.hh"
#include "messages.hh"
#include "rng.hh"

namespace {
  constexpr double rad_per_mrad = 1e-3;
  constexpr double two_pi = 2.0 * M_PI;

  // (roll, pitch, yaw) [mrad]: first pitch about x, then yaw about y, then roll about z.
  Rotation roll_pitch_yaw(double roll, double pitch, double yaw)
  {
    return Rotation(roll * rad_per_mrad, yaw * rad_per_mrad, pitch * rad_per_mrad);
  }

  // A fraction P (clamped to [0, 1]) of the good particles gets the spin along (nx, ny, nz), the
  // others a spin drawn isotropically. The draws are made in particle order on the calling
  // thread (two or three per particle), so the result depends only on the seed.
  template <typename Particles>
  void polarize(Particles &particles, double a, double P, double nx, double ny, double nz)
  {
    if (std::isnan(a)) {
      for (auto &p : particles)
        if (p.is_valid())
          p.anomalous_magnetic_moment = a;
      return;
    }
    const Rotation R(Axis(0.0, 0.0), Axis(Vector3d(nx, ny, nz)));  // z axis -> direction
    const double P_clamped = std::clamp(P, 0.0, 1.0);
    for (auto &p : particles) {
      if (!p.is_valid())
        continue;
      p.anomalous_magnetic_moment = a;
      const double phi = two_pi * Quolvar::rng_uniform(0.0, 1.0);
      const double u = Quolvar::rng_uniform(0.0, 1.0);
      double c = 1.0, s = 0.0;  // cos and sin of the polar angle about the direction
      if (u >= P_clamped) {
        c = 2.0 * Quolvar::rng_uniform(0.0, 1.0) - 1.0;
        s = std::sqrt(1.0 - c * c);
      }
      const Vector3d spin = R * Vector3d(s * std::cos(phi), s * std::sin(phi), c);
      p.Sx = spin[0], p.Sy = spin[1], p.Sz = spin[2];
    }
  }
}

void Bunch6d::set_polarization(double a, double P, double nx, double ny, double nz)
{
  polarize(particles, a, P, nx, ny, nz);
}

void Bunch6dT::set_polarization(double a, double P, double nx, double ny, double nz)
{
  polarize(particles, a, P, nx, ny, nz);
}

// True when every offset and angle is a finite number; otherwise an error line names the call
// and the first value that is not.
static bool finite_placement(const char *who, const double (&v)[7])
{
  static const char *const names[7] = {"dx", "dy", "dz", "dt", "roll", "pitch", "yaw"};
  static const char *const units[7] = {"mm", "mm", "mm", "mm/c", "mrad", "mrad", "mrad"};
  for (int i = 0; i < 7; ++i)
    if (!std::isfinite(v[i])) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << who << ": " << names[i] << " = " << v[i] << " " << units[i] << " must be a finite number; no bunch is made\n";
      return false;
    }
  return true;
}

// Each good particle is placed and turned, then carried along its direction of motion back to
// the plane z = 0 and on by dt.
Bunch6d Bunch6d::displaced(double dx, double dy, double dz, double dt, double roll, double pitch, double yaw) const
{
  if (!finite_placement("Bunch6d::displaced()", {dx, dy, dz, dt, roll, pitch, yaw}))
    return Bunch6d();
  const Rotation R = roll_pitch_yaw(roll, pitch, yaw);
  Bunch6d result;
  result.coasting_period = coasting_period;
  result.S = S;
  result.particles.reserve(get_ngood());
  for (const auto &p0 : particles) {
    if (!p0.is_valid())
      continue;
    Particle p = p0;
    const Vector3d r = R * Vector3d(p.x, p.y, 0.0) + Vector3d(dx, dy, dz);          // [mm]
    const double h = p.get_direction_norm();
    const Vector3d P = R * (Vector3d(p.xp, p.yp, 1000.0) * (p.Pc / h));             // [MeV/c]
    p.x = r[0], p.y = r[1];
    p.xp = 1000.0 * P[0] / P[2];
    p.yp = 1000.0 * P[1] / P[2];
    const double E = std::hypot(p.mass, p.Pc);
    const double D = dt - r[2] * E / P[2];  // [mm/c] time to reach z = 0, plus dt
    p.x += P[0] / E * D;
    p.y += P[1] / E * D;
    p.t += D;
    p.lifetime -= D * p.mass / E;
    result.particles.push_back(p);
  }
  return result;
}

Bunch6dT Bunch6dT::displaced(double dx, double dy, double dz, double dt, double roll, double pitch, double yaw) const
{
  if (!finite_placement("Bunch6dT::displaced()", {dx, dy, dz, dt, roll, pitch, yaw}))
    return Bunch6dT();
  const Rotation R = roll_pitch_yaw(roll, pitch, yaw);
  Bunch6dT result;
  result.coasting_period = coasting_period;
  result.t = t + dt;
  result.particles.reserve(get_ngood());
  for (const auto &p0 : particles) {
    if (!p0.is_valid())
      continue;
    ParticleT p = p0;
    const Vector3d r = R * Vector3d(p.X, p.Y, p.Z) + Vector3d(dx, dy, dz);
    const Vector3d P = R * Vector3d(p.Px, p.Py, p.Pz);
    p.X = r[0], p.Y = r[1], p.Z = r[2];
    p.Px = P[0], p.Py = P[1], p.Pz = P[2];
    result.particles.push_back(p);
  }
  return result;
}
