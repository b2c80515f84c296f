// Moliere's distribution of the projected multiple-scattering angle in Bethe's form, computed
// here from the theory alone (Bethe, Phys. Rev. 89 (1953) 1256), as the reference of the
// scattering tests: its numbers come from the physical constants and the media's composition
// (mass fractions from the usual tables), not from the library.
//
//   chi_c^2 = 4 pi N_A r_e^2 (m_e z / (p beta))^2 rho x sum_i w_i Z_i (Z_i + 1) / A_i
//   chi_a^2 = chi_0^2 (1.13 + 3.76 (alpha Z z / beta)^2),  chi_0 = hbar c Z^(1/3) / (0.885 a_0 p c)
//   (its logarithm averaged over a compound with the weights of chi_c^2),
//   b = ln(chi_c^2 / (1.167 chi_a^2)),  B - ln B = b,
// and, in the reduced angle x = theta / (chi_c sqrt(B)), the characteristic function of the
// projected angle G(u) = exp(-u^2/4) [1 + y / B + y^2 / (2 B^2)], y = (u^2/4) ln(u^2/4): the
// expansion in 1/B to its third term, whose cumulative distribution is
//   F(x) = 1/2 + (1/pi) int_0^inf G(u) sin(x u) / u du.
// The core width is half the spread between the 15.9 % and the 84.1 % points, F(x) = 0.8413.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace moliere {
  struct Atom {
    double Z, A, mass_fraction;  // [g/mol]
  };
  struct Medium {
    std::vector<Atom> atoms;
    double rho;  // [g/cm^3]
    double X0;   // [cm] radiation length
  };
  inline Medium named(const std::string &name)
  {
    if (name == "water")
      return {{{1, 1.00794, 0.111894}, {8, 15.9994, 0.888106}}, 1.0, 36.08};
    if (name == "air")
      return {{{6, 12.0107, 0.000124}, {7, 14.0067, 0.755267}, {8, 15.9994, 0.231781}, {18, 39.948, 0.012827}},
              0.001205, 30390.0};
    if (name == "beryllium")
      return {{{4, 9.012182, 1.0}}, 1.848, 35.28};
    return {{{74, 183.84, 1.0}}, 19.3, 0.3504};  // tungsten
  }

  constexpr double pi = 3.141592653589793;
  constexpr double N_A = 6.02214076e23;        // [1/mol]
  constexpr double r_e = 2.8179403262e-13;     // [cm]
  constexpr double m_e = 0.51099895;           // [MeV]
  constexpr double alpha = 1.0 / 137.035999084;
  constexpr double hbar_c = 197.3269804;       // [MeV fm]
  constexpr double a_0 = 52917.721090;         // [fm]

  struct Angles {
    double chi_c2, chi_a2;  // [rad^2]
  };
  // Charge z [e], momentum p [MeV/c] and speed beta through x [cm].
  inline Angles angles(const Medium &m, double x, double z, double p, double beta)
  {
    double sum = 0.0;  // [mol/g] sum of w Z (Z + 1) / A
    for (const Atom &a : m.atoms)
      sum += a.mass_fraction * a.Z * (a.Z + 1) / a.A;
    double ln_chi_a2 = 0.0;
    for (const Atom &a : m.atoms) {
      const double weight = a.mass_fraction * a.Z * (a.Z + 1) / a.A / sum;
      const double chi_0 = hbar_c * std::cbrt(a.Z) / (0.885 * a_0 * p);
      const double coulomb = alpha * a.Z * z / beta;
      ln_chi_a2 += weight * std::log(chi_0 * chi_0 * (1.13 + 3.76 * coulomb * coulomb));
    }
    const double chi_c2 = 4 * pi * N_A * r_e * r_e * std::pow(m_e * z / (p * beta), 2) * m.rho * x * sum;
    return {chi_c2, std::exp(ln_chi_a2)};
  }

  // B of B - ln B = b (Newton from B = b + ln b, b > 1).
  inline double B_of(double b)
  {
    double B = b + std::log(b);
    for (int i = 0; i < 50; ++i)
      B -= (B - std::log(B) - b) / (1 - 1 / B);
    return B;
  }

  // F(x) by Simpson's rule on [0, 16] (G(16) ~ e^-64), 4000 intervals.
  inline double cdf(double x, double B)
  {
    const int n = 4000;
    const double h = 16.0 / n;
    double sum = 0.0;
    for (int i = 0; i <= n; ++i) {
      const double u = i * h, q = u * u / 4;
      const double y = q > 0 ? q * std::log(q) : 0.0;
      const double G = std::exp(-q) * (1 + y / B + y * y / (2 * B * B));
      const double f = u > 0 ? G * std::sin(x * u) / u : x;
      sum += (i == 0 || i == n ? 1 : i % 2 ? 4 : 2) * f;
    }
    return 0.5 + sum * h / 3 / pi;
  }

  // The core width [rad] of the projected angle through x [cm]: the reduced x of F = 0.8413 (by
  // bisection) times chi_c sqrt(B).
  inline double core_width(const Medium &m, double x, double z, double p, double beta)
  {
    const Angles a = angles(m, x, z, p, beta);
    const double B = B_of(std::log(a.chi_c2 / (1.167 * a.chi_a2)));
    double lo = 0.1, hi = 3.0;
    for (int i = 0; i < 60; ++i) {
      const double mid = 0.5 * (lo + hi);
      (cdf(mid, B) < 0.8413447460685429 ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi) * std::sqrt(a.chi_c2 * B);
  }

  // Half the spread between the 15.9 % and 84.1 % points of a sample.
  inline double core_of(std::vector<double> v)
  {
    auto at = [&](double q) {
      const size_t k = size_t(q * double(v.size() - 1));
      std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
      return v[k];
    };
    const double hi = at(0.8413447460685429), lo = at(0.15865525393145707);
    return 0.5 * (hi - lo);
  }
}
