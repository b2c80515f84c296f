#include "FaceKick.hh"

#include <cmath>

#include "Particle.hh"
#include "constants.hh"

namespace {
  constexpr double V_per_m_to_MeV_per_mm = 1e-9;  // Q [e] x E [V/m] -> force [MeV/c per mm/c]
  // c [m/s] x 1e-9: Q [e] x B [T] x r [mm] -> momentum [MeV/c]
  constexpr double T_mm_to_MeV = Quolvar::clight * 1e-9;
}

void face_kick::apply(double x, double y, double dEz, double dBz, double mass, double Q, double &Px, double &Py,
                      double &Pz)
{
  if (Pz == 0.0 || Q == 0.0)
    return;
  if (dBz != 0.0) {
    // the jump of A_perp = (Bz/2)(-y, x); |P| kept
    const double a = 0.5 * Q * dBz * T_mm_to_MeV;  // [MeV/c per mm]
    const double P2 = Px * Px + Py * Py + Pz * Pz;
    const double px = Px + a * y, py = Py - a * x;
    const double pz2 = P2 - px * px - py * py;
    if (!(pz2 > 0.0)) {
      // The layer turns the particle back: inside it A_perp rises from the side left toward the
      // side ahead, and P_perp + Q A_perp kept uses up |P| before the far side. The particle
      // leaves the layer on the side it came from, where A_perp is what it was: its transverse
      // momentum as before and Pz reversed (|P| kept).
      Pz = -Pz;
      return;
    }
    Px = px, Py = py;
    Pz = std::copysign(std::sqrt(pz2), Pz);
  }
  const double r = std::hypot(x, y);  // [mm]
  if (dEz != 0.0 && r > 0.0) {
    const double G = 0.5 * Q * dEz * V_per_m_to_MeV_per_mm * r;  // [MeV]
    const double ux = x / r, uy = y / r;
    const double Pr = Px * ux + Py * uy, Pt = Py * ux - Px * uy;
    const double E = Quolvar::scaled_norm(mass, Px, Py, Pz);  // [MeV] kept
    const double rho = std::hypot(Pr, Pz);                     // [MeV/c] kept
    const double slope = Pr / std::fabs(Pz) - G * E / (rho * rho);
    const double pz = rho / std::hypot(1.0, slope);
    const double pr = slope * pz;
    Px = pr * ux - Pt * uy;
    Py = pr * uy + Pt * ux;
    Pz = std::copysign(pz, Pz);
  }
}
