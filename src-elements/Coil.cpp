/*
 * Computes the field of a thin current loop. Each change of R recomputes the cut-off F from the
 * normalised on-axis profile. get_field returns the static fields alone beyond ±F from the
 * mid-plane, uses the closed on-axis formula on the axis and complete elliptic integrals
 * everywhere else.
 */
#include "Coil.hh"

#include <cmath>

#include <gsl/gsl_mode.h>
#include <gsl/gsl_sf_ellint.h>

#include "FieldExtent.hh"

namespace {
  constexpr double inv_mu0 = 795774.7154594767;  // 1/(4 pi 1e-7) [A/(T m)]
  constexpr double pi = 3.141592653589793;
  constexpr double extent_fraction = 1e-4;
}

Coil::Coil() { set_F(); }

Coil::Coil(double L, double B0_, double R_) : GenericField(L), B0(B0_), R(R_ * mm_per_m) { set_F(); }

void Coil::set_F()
{
  // A zero radius gives F = 0, and get_field then adds no loop field.
  if (R == 0.0) {
    F = 0.0;
    return;
  }
  const double R3 = R * R * R;
  // The on-axis profile is normalised to 1 at the loop plane; F is where it falls to
  // extent_fraction.
  auto P = [this, R3](double x) { return R3 / ((x * x + R * R) * std::hypot(x, R)); };
  F = field_extent(P, extent_fraction, R);
}

void Coil::set_R(double R_)
{
  R = R_ * mm_per_m;
  set_F();
}

void Coil::set_R_and_current(double R_, double I)
{
  // R_ is still in m here, e.g. I = 1000 A and R_ = 0.1 m give B0 = 1000 / (0.2 * 795774.7) ≈
  // 6.28e-3 T.
  B0 = I / (2.0 * R_ * inv_mu0);
  R = R_ * mm_per_m;
  set_F();
}

std::pair<StaticVector<3>, StaticVector<3>> Coil::get_field(double x, double y, double z, double) const
{
  std::pair<StaticVector<3>, StaticVector<3>> EB(static_Efield, static_Bfield);
  // length is in m, so it is converted to find the loop plane at mid-length in mm.
  const double zeta = z - length * mm_per_m / 2.0;  // [mm] from the loop plane
  if (zeta < -F || zeta > F || R == 0.0)
    return EB;
  StaticVector<3> &Bv = EB.second;
  // On the axis rho = 0, where Br's factor zeta / rho cannot be evaluated, so the on-axis formula
  // is used instead.
  if (x == 0.0 && y == 0.0) {
    Bv[2] += B0 * R * R * R / ((zeta * zeta + R * R) * std::hypot(zeta, R));
    return EB;
  }
  // Loop field in units of the loop radius (Smythe): alpha = rho/R, beta = zeta/R.
  const double rho = std::hypot(x, y);
  const double alpha = rho / R, beta = zeta / R;
  const double sqrtQ = std::hypot(1.0 + alpha, beta);
  const double Q = (1.0 + alpha) * (1.0 + alpha) + beta * beta;
  // The GSL functions take the modulus k, not k squared, and compute to single-precision accuracy.
  const double k = 2.0 * std::sqrt(alpha) / sqrtQ;
  const double K = gsl_sf_ellint_Kcomp(k, GSL_PREC_SINGLE);
  const double E = gsl_sf_ellint_Ecomp(k, GSL_PREC_SINGLE);
  const double C0 = B0 / (pi * sqrtQ);
  const double a2 = alpha * alpha, b2 = beta * beta;
  const double Bz = C0 * (E * (1.0 - a2 - b2) / (Q - 4.0 * alpha) + K);
  const double Br = C0 * (zeta / rho) * (E * (1.0 + a2 + b2) / (Q - 4.0 * alpha) - K);
  // The radial component is projected onto x and y along the direction (x, y) / rho.
  Bv[0] += Br * x / rho;
  Bv[1] += Br * y / rho;
  Bv[2] += Bz;
  return EB;
}
