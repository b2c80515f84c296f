#include "MagnetPush.hh"

StaticVector<3> MagnetPush::spin_rate(const Particle &p, double xp, double yp, const StaticVector<3> &B, double beta,
                                      double gamma)
{
  const double G = p.anomalous_magnetic_moment;
  const double n = Quolvar::scaled_norm(xp, yp, mrad_per_rad);
  const StaticVector<3> b(beta * xp / n, beta * yp / n, beta * mrad_per_rad / n);
  // Omega [rad per mm of c t] = -(Q/m) (e c / 1e6) [(G + 1/gamma) B - G gamma/(gamma+1) (beta.B) beta]
  const double bB = dot(b, B);
  const double k = -(p.Q / p.mass) * c_GeV_per_Tm;
  return (B * (G + 1.0 / gamma) - b * (G * gamma / (gamma + 1.0) * bB)) * k;
}

void MagnetPush::turn_spin(double &Sx0, double &Sy0, double &Sz0, const StaticVector<3> &phi)
{
  if (phi[0] == 0.0 && phi[1] == 0.0 && phi[2] == 0.0)
    return;
  const double angle = norm(phi);
  if (!(angle > 0.0))
    return;
  // q S q* with q = (cos(angle/2), sin(angle/2) u)
  const double half = 0.5 * angle;
  const double w = std::cos(half), s = std::sin(half) / angle;
  const double ux = phi[0] * s, uy = phi[1] * s, uz = phi[2] * s;
  const double Sx = Sx0, Sy = Sy0, Sz = Sz0;
  // t = 2 u x S; S' = S + w t + u x t
  const double tx = 2.0 * (uy * Sz - uz * Sy), ty = 2.0 * (uz * Sx - ux * Sz), tz = 2.0 * (ux * Sy - uy * Sx);
  Sx0 = Sx + w * tx + (uy * tz - uz * ty);
  Sy0 = Sy + w * ty + (uz * tx - ux * tz);
  Sz0 = Sz + w * tz + (ux * ty - uy * tx);
}

void MagnetPush::precess_spin(Particle &p, const StaticVector<3> &B, double beta, double gamma, double dt)
{
  turn_spin(p, spin_rate(p, p.xp, p.yp, B, beta, gamma) * dt);
}

StaticVector<3> MagnetPush::magnetic_kick_turn(double G, double mass, const StaticVector<3> &P0,
                                               const StaticVector<3> &P1)
{
  const StaticVector<3> dP = P1 - P0;
  if (dP[0] == 0.0 && dP[1] == 0.0)
    return StaticVector<3>();
  const double P = norm(P0);
  const StaticVector<3> sum = P0 + P1;
  const double s = norm(sum);
  if (!(s > 0.0 && P > 0.0))
    return StaticVector<3>();
  const StaticVector<3> u = sum / s;  // the mean direction
  const double E = std::hypot(mass, P), beta = P / E, gamma = E / mass;
  // The field integral along the arc: a uniform field turning the direction by delta gives the
  // chord |dP| = 2 P sin(delta / 2), the arc P delta.
  const double chord = norm(dP) / P;
  const double arc = chord < 2.0 ? 2.0 * std::asin(0.5 * chord) / chord : 1.0;
  const StaticVector<3> b(arc * dP[1], -arc * dP[0], 0.0);  // Q c B l [MeV/c] x u_z
  const StaticVector<3> v = u * beta;
  const StaticVector<3> w = b * (G + 1.0 / gamma) - v * (G * gamma / (gamma + 1.0) * dot(v, b));
  return w * (-1.0 / (mass * beta * u[2]));
}

StaticVector<3> MagnetPush::electric_kick_turn(double G, double mass, const StaticVector<3> &P0,
                                               const StaticVector<3> &P1)
{
  const StaticVector<3> dP(P1[0] - P0[0], P1[1] - P0[1], 0.0);
  if (dP[0] == 0.0 && dP[1] == 0.0)
    return StaticVector<3>();
  const double E0 = std::hypot(mass, norm(P0)), E1 = std::hypot(mass, norm(P1));
  const StaticVector<3> beta = (P0 / E0 + P1 / E1) * 0.5;
  const double gamma = 0.5 * (E0 + E1) / mass;
  return cross(beta, dP) * ((G + 1.0 / (gamma + 1.0)) / mass);
}
