#include "DensityEffect.hh"

#include <cmath>

namespace {
  constexpr double plasma_eV = 28.815937;  // [eV] sqrt(4 pi N_A r_e) hbar c: hbar omega_p at rho Z/A = 1 mol/cm^3
  constexpr double two_ln10 = 4.605170185988092;
  constexpr double gas_density = 0.01;     // [g/cm^3] below it a medium takes the gas rules

  // Sternheimer and Peierls: x0, x1 from C for a medium without a published fit; k = 3, delta0 = 0.
  void general_rule(double C, double I_eV, bool gas, double &x0, double &x1)
  {
    if (gas) {
      struct Band { double C_below, x0, x1; };
      static constexpr Band bands[] = {{10.0, 1.6, 4.0}, {10.5, 1.7, 4.0}, {11.0, 1.8, 4.0},
                                       {11.5, 1.9, 4.0}, {12.25, 2.0, 4.0}, {13.804, 2.0, 5.0}};
      for (const Band &b : bands)
        if (C < b.C_below) {
          x0 = b.x0, x1 = b.x1;
          return;
        }
      x0 = 0.326 * C - 2.5, x1 = 5.0;
    } else if (I_eV < 100.0) {
      x1 = 2.0;
      x0 = C < 3.681 ? 0.2 : 0.326 * C - 1.0;
    } else {
      x1 = 3.0;
      x0 = C < 5.215 ? 0.2 : 0.326 * C - 1.5;
    }
    if (x1 <= x0)  // media far thinner than any of the rules' (only a tail of the rise is left)
      x1 = x0 + 1.0;
  }
}

double DensityEffect::plasma_energy(const Material &m) { return plasma_eV * std::sqrt(m.density * m.Z_A); }

DensityEffect::DensityEffect(const Material &m)
{
  if (!(m.Z_A > 0.0 && m.density > 0.0 && m.I > 0.0))
    return;  // no electrons: no effect
  C = 2.0 * std::log(m.I / plasma_energy(m)) + 1.0;
  const Material::SternheimerFit &fit = m.sternheimer;
  if (fit.k > 0.0) {
    x0 = fit.x0, x1 = fit.x1, k = fit.k, delta0 = fit.delta0;
  } else {
    general_rule(C, m.I, m.density < gas_density, x0, x1);
    k = 3.0, delta0 = 0.0;
  }
  // continuity at x0: 2 ln10 x0 - C + a (x1 - x0)^k = delta0
  a = (C - two_ln10 * x0 + delta0) / std::pow(x1 - x0, k);
  bg2_x0 = std::pow(10.0, 2.0 * x0);
  const double spacing = (x1 - x0) / double(rise_intervals);
  inverse_spacing = 1.0 / spacing;
  rise.resize(rise_intervals + 1);
  for (size_t i = 0; i <= rise_intervals; ++i)
    rise[i] = a * std::pow(std::max(0.0, x1 - (x0 + double(i) * spacing)), k);
  rise[rise_intervals] = 0.0;
}
