/*
 * Computes the magnetic field of a toroidal-harmonic expansion of the scalar potential and adds it
 * to the element's static E and B. The constructor turns the torus radii into the focal distance a
 * [mm]. get_field converts x, y, z to toroidal coordinates and sums all orders m and degrees n
 * with compensated sums. It then rotates the gradient back to Cartesian components. toroidal_Q
 * evaluates each toroidal function through GSL's gamma and 2F1 functions.
 */
#include "ToroidalHarmonics.hh"

#include <algorithm>
#include <cmath>

#include <gsl/gsl_sf_gamma.h>
#include <gsl/gsl_sf_hyperg.h>

#include "KahanSum.hh"
#include "constants.hh"
#include "messages.hh"

namespace {
  constexpr double inv_mu0_per_mm = Quolvar::inv_mu0 / 1e3;  // 1/mu0 / 1000: a [mm], M [A] -> B [T]

  // Entry (n, m), or 0 where the matrix is smaller
  double entry(const MatrixNd &M, Eigen::Index n, Eigen::Index m)
  {
    return n < M.rows() && m < M.cols() ? M(n, m) : 0.0;
  }
}

ToroidalHarmonics::ToroidalHarmonics(double R, double r)
{
  // R == 0 is refused as well, since r / R would divide by zero. Example: R = 1 m, r = 0.6 m gives
  // a = 1000 * sqrt(1 - 0.36) = 800 mm.
  if (std::fabs(r) > std::fabs(R) || R == 0.0)
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "ToroidalHarmonics: the minor radius must not exceed the major radius\n";
  else
    a = mm_per_m * R * std::sqrt(1.0 - (r / R) * (r / R));
}

double ToroidalHarmonics::toroidal_Q(int m, double nu, double cosh_eta, double tanh_eta)
{
  // Gamma(1/2) equals sqrt(pi).
  const double sqrt_pi = gsl_sf_gamma(0.5);
  // For cosh_eta > 1 the argument 1/cosh^2 lies below 1, where the hypergeometric series
  // converges.
  const double F = gsl_sf_hyperg_2F1((nu + m + 1.0) / 2.0, (nu + m + 2.0) / 2.0, nu + 1.5, 1.0 / (cosh_eta * cosh_eta));
  return sqrt_pi * gsl_sf_gamma(nu + m + 1.0) * std::pow(tanh_eta, m) * F /
         (std::pow(2.0, nu + 1.0) * gsl_sf_gamma(nu + 1.5) * std::pow(cosh_eta, nu + 1.0));
}

std::pair<StaticVector<3>, StaticVector<3>> ToroidalHarmonics::get_field(double x, double y, double z, double) const
{
  std::pair<StaticVector<3>, StaticVector<3>> EB(static_Efield, static_Bfield);
  const double rho = std::hypot(x, y);
  // On the z axis the coordinates divide by rho. A refused constructor leaves a == 0. Either way
  // only the static fields are returned.
  if (rho == 0.0 || a == 0.0)
    return EB;
  // toroidal coordinates
  const double d1 = std::hypot(rho + a, z), d2 = std::hypot(rho - a, z);
  const double r2 = rho * rho + z * z + a * a;
  const double cosh_eta = r2 / (d1 * d2);
  const double sinh_eta = 2.0 * a * rho / (d1 * d2);
  const double tanh_eta = 2.0 * a * rho / r2;
  // Rounding can push the value slightly past ±1; clamping keeps acos defined. The sign of theta
  // then follows z.
  const double cos_theta = std::clamp(cosh_eta - (a / rho) * sinh_eta, -1.0, 1.0);
  const double theta = z > 0.0 ? std::acos(cos_theta) : -std::acos(cos_theta);
  const double sin_theta = std::sin(theta);
  const double phi = std::atan2(y, x);
  const double w = cosh_eta - cos_theta;

  const Eigen::Index N = Mcc.rows(), M = Mcc.cols();
  KahanSum S_eta, S_theta, S_phi;
  for (Eigen::Index m = 0; m < M; ++m) {
    const double cm = m == 1 ? x / rho : std::cos(double(m) * phi);
    const double sm = m == 1 ? y / rho : std::sin(double(m) * phi);
    // Q^m_(n+1/2) of one degree is Q^m_(n'-1/2) of the next: carried over when that term is used
    bool carried = false;
    double Q_carry = 0.0;
    for (Eigen::Index n = 0; n < N; ++n) {
      const double cc = Mcc(n, m), cs = entry(Mcs, n, m), sc = entry(Msc, n, m), ss = entry(Mss, n, m);
      // A skipped term computes no Q1, so the next term must not reuse a stale carry.
      if (cc == 0.0 && cs == 0.0 && sc == 0.0 && ss == 0.0) {
        carried = false;
        continue;
      }
      const double cn = n == 1 ? cos_theta : std::cos(double(n) * theta);
      const double sn = n == 1 ? sin_theta : std::sin(double(n) * theta);
      const double Q = carried ? Q_carry : toroidal_Q(int(m), double(n) - 0.5, cosh_eta, tanh_eta);
      const double Q1 = toroidal_Q(int(m), double(n) + 0.5, cosh_eta, tanh_eta);
      carried = true;
      Q_carry = Q1;
      const double A = cc * cm * cn + cs * cm * sn + sc * sm * cn + ss * sm * sn;
      const double A_theta = double(n) * (-cc * cm * sn + cs * cm * cn - sc * sm * sn + ss * sm * cn);
      const double A_phi = double(m) * (-cc * sm * cn - cs * sm * sn + sc * cm * cn + ss * cm * sn);
      // derivatives of sqrt(w) Q A by eta, theta and phi, divided by sqrt(w); dQ/deta from the
      // recurrence of the toroidal functions in the degree
      S_eta += (Q * sinh_eta / (2.0 * w) + Q * (double(n) - 0.5) / tanh_eta -
                (2.0 * double(n) * cosh_eta * Q - (double(n) - double(m) + 0.5) * Q1) / sinh_eta) *
               A;
      S_theta += Q * (A * sin_theta / (2.0 * w) + A_theta);
      S_phi += Q * A_phi;
    }
  }
  // B = -mu0 grad Psi with the scale factors h_eta = h_theta = a/w, h_phi = rho
  const double Cw = w * std::sqrt(w) / a;
  const double B_eta = -Cw * S_eta.value() / inv_mu0_per_mm;
  const double B_theta = -Cw * S_theta.value() / inv_mu0_per_mm;
  // The M00 phi term has gradient 1/rho along phi, and w / (a sinh_eta) is exactly 1/rho.
  const double B_phi = -(w / (a * sinh_eta)) * (M00 + std::sqrt(w) * S_phi.compensated()) / inv_mu0_per_mm;
  // Rotates the eta and theta components into the cylindrical rho and z components.
  const double B_rho = (B_eta * (1.0 - cosh_eta * cos_theta) - B_theta * sinh_eta * sin_theta) / w;
  const double Bz = -(B_theta * (1.0 - cosh_eta * cos_theta) + B_eta * sinh_eta * sin_theta) / w;
  // Uses cos phi = x/rho and sin phi = y/rho to turn the (rho, phi) components into x and y.
  EB.second[0] += B_rho * x / rho - B_phi * y / rho;
  EB.second[1] += B_rho * y / rho + B_phi * x / rho;
  EB.second[2] += Bz;
  return EB;
}
