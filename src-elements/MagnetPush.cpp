#include "MagnetPush.hh"

void MagnetPush::precess_spin(Particle &p, const StaticVector<3> &B, double beta, double gamma, double dt)
{
  const double G = p.anomalous_magnetic_moment;
  const double n = Quolvar::scaled_norm(p.xp, p.yp, mrad_per_rad);
  const StaticVector<3> b(beta * p.xp / n, beta * p.yp / n, beta * mrad_per_rad / n);
  // Omega [rad per mm of c t] = -(Q/m) (e c / 1e6) [(G + 1/gamma) B - G gamma/(gamma+1) (beta.B) beta]
  const double bB = dot(b, B);
  const double k = -(p.Q / p.mass) * c_GeV_per_Tm;
  const StaticVector<3> Omega = (B * (G + 1.0 / gamma) - b * (G * gamma / (gamma + 1.0) * bB)) * k;
  const StaticVector<3> phi = Omega * dt;
  if (phi[0] == 0.0 && phi[1] == 0.0 && phi[2] == 0.0)
    return;
  const double angle = norm(phi);
  if (!(angle > 0.0))
    return;
  // q S q* with q = (cos(angle/2), sin(angle/2) u)
  const double half = 0.5 * angle;
  const double w = std::cos(half), s = std::sin(half) / angle;
  const double ux = phi[0] * s, uy = phi[1] * s, uz = phi[2] * s;
  const double Sx = p.Sx, Sy = p.Sy, Sz = p.Sz;
  // t = 2 u x S; S' = S + w t + u x t
  const double tx = 2.0 * (uy * Sz - uz * Sy), ty = 2.0 * (uz * Sx - ux * Sz), tz = 2.0 * (ux * Sy - uy * Sx);
  p.Sx = Sx + w * tx + (uy * tz - uz * ty);
  p.Sy = Sy + w * ty + (uz * tx - ux * tz);
  p.Sz = Sz + w * tz + (ux * ty - uy * tx);
}
