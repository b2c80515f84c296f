// Independent reference fields for the magnet tests: Biot-Savart integrals evaluated by the
// periodic trapezoid rule in the azimuth of the current (exponentially convergent away from the
// current itself), without elliptic integrals.
#pragma once

#include <cmath>

struct RZField {
  double Br, Bz;
};

// Loop of radius R [mm] in the plane zeta = 0, field relative to its centre value B0 = mu0 I/(2R)
// at radius rho and height zeta [mm]: B/B0 = (R/2pi) oint R (cos phi zeta, ., R - rho cos phi)/|d|^3.
inline RZField loop_field_quadrature(double R, double rho, double zeta, int n = 4096)
{
  double br = 0.0, bz = 0.0;
  for (int i = 0; i < n; ++i) {
    const double phi = 2.0 * M_PI * (i + 0.5) / n, c = std::cos(phi);
    const double A = rho * rho + R * R - 2.0 * rho * R * c + zeta * zeta;
    const double d3 = A * std::sqrt(A);
    br += c * zeta / d3;
    bz += (R - rho * c) / d3;
  }
  const double f = R * R / n;  // (R/2pi) R dphi with dphi = 2pi/n
  return {br * f, bz * f};
}

// Cylindrical current sheet of radius R [mm] from zeta = d to zeta = e (axial distances of the
// field point from the two ends, d < e) relative to the nominal field mu0 n I: the loop integral
// integrated in closed form along the sheet.
inline RZField sheet_field_quadrature(double R, double rho, double d, double e, int n = 20000)
{
  double br = 0.0, bz = 0.0;
  for (int i = 0; i < n; ++i) {
    const double phi = 2.0 * M_PI * (i + 0.5) / n, c = std::cos(phi);
    const double A = rho * rho + R * R - 2.0 * rho * R * c;
    const double se = std::sqrt(A + e * e), sd = std::sqrt(A + d * d);
    br += c * (1.0 / sd - 1.0 / se);
    bz += (R - rho * c) / A * (e / se - d / sd);
  }
  const double f = R / (4.0 * M_PI) * (2.0 * M_PI / n);
  return {br * f, bz * f};
}
