// The spin (Mott) factor of the scattering of electrons and positrons on nuclei: the ratio
// R(theta; Z, beta) of the Dirac cross section of a point nucleus of charge Z to the Rutherford
// cross section (Z alpha hbar c / (2 p c beta))^2 / sin^4(theta / 2) of the same particle.
//
// The cross section is |f|^2 + |g|^2 of Mott's partial-wave series (hbar = c = m = 1, k = p):
//   f = 1 / (2 i k) sum_l [(l + 1) e^{2 i d_{-l-1}} + l e^{2 i d_l}] P_l(cos theta),
//   g = 1 / (2 i k) sum_l [e^{2 i d_l} - e^{2 i d_{-l-1}}] P_l^1(cos theta)   (theta > 0),
// with the Coulomb phase shifts of the Dirac equation for kappa = -l-1 (j = l + 1/2) and kappa = l
// (j = l - 1/2), rho = sqrt(kappa^2 - (alpha Z)^2), y = alpha Z / beta, zeta = y sqrt(1 - beta^2):
//   e^{2 i d_kappa} = (kappa - i zeta) / (rho - i y) Gamma(rho + 1 - i y) / Gamma(rho + 1 + i y) e^{i pi (l - rho)}
// (Z > 0 attracts: electrons; a positron is Z -> -Z). Non-relativistically (alpha Z -> 0 at fixed y)
// these are the Schroedinger Coulomb phases and R -> 1. The series converges only as a
// distribution; it is summed after Yennie, Ravenhall and Wilson's reductions: (1 - cos theta)^m f
// has the coefficients a^(m+1)_l = a^(m)_l - (l + 1) / (2l + 3) a^(m)_{l+1} - l / (2l - 1) a^(m)_{l-1}
// (for g: b_l - (l + 2) / (2l + 3) b_{l+1} - (l - 1) / (2l - 1) b_{l-1}), whose terms fall off as
// l^(-m-1/2).
//
// A medium's factor for the small-angle law of this library's scattering (chi_c^2 proportional
// to Z (Z + 1), the nuclei and their electrons) applies the ratio to the nuclei's share alone:
// R_medium - 1 = sum_i w_i Z_i / (Z_i + 1) (R(Z_i) - 1), w_i the nucleus' share of chi_c^2.
// It is tabulated once per medium on a grid of beta and theta (linear in both) and kept for the
// life of the program; a lookup is plain arithmetic.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace Quolvar::mott {
  // The exact ratio R at the angles theta [rad] (each in (0, pi]) for a nucleus of charge Z (> 0:
  // an electron, attracted; < 0: a positron; 0 < |Z| alpha < 1) and the speed beta (0, 1], summed
  // over `terms` partial waves (0: enough for theta >= 0.05 rad) after `reductions` reductions.
  std::vector<double> ratio(double Z, double beta, const std::vector<double> &theta, int reductions = 3,
                            int terms = 0);
  // McKinley and Feshbach's first order in alpha Z of the same ratio for an electron (Z < 0: a positron):
  // 1 - beta^2 sin^2(theta/2) + pi alpha Z beta sin(theta/2) (1 - sin(theta/2)).
  double mckinley_feshbach(double Z, double beta, double theta);

  // The factor of one medium for one sign of the charge, tabulated in beta and theta.
  class Table {
  public:
    static constexpr int n_theta = 128;  // intervals of pi
    static constexpr double d_theta = 3.14159265358979323846 / n_theta;  // [rad]
    // The angle [rad] up to which Row::near_bound holds (a node: pi / 8).
    static constexpr int near_nodes = n_theta / 8;
    static constexpr double near_theta = near_nodes * d_theta;
    // The speeds tabulated; below the first the factor is held at its value.
    static constexpr std::array<double, 26> betas = {0.02, 0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.35, 0.40,
                                                     0.45, 0.50, 0.55, 0.60, 0.65, 0.70, 0.75, 0.80, 0.85,
                                                     0.90, 0.95, 0.97, 0.98, 0.99, 0.995, 0.999, 1.0};
    // The rows at one speed, weighted: what one step's collisions look up.
    struct Row {
      const double *r0 = nullptr, *r1 = nullptr;  // the factor at theta_j of the bracketing speeds
      const double *c0 = nullptr, *c1 = nullptr;  // the core integral at theta_j of the same
      double w = 0.0;                             // the second speed's weight
      double bound = 1.0;                         // at least the factor at every angle
      double near_bound = 1.0;                    // at least the factor up to near_theta
      // below the factor at every angle, and up to near_theta: a collision drawn with a chance
      // below it is kept without the look-up
      double floor = 0.0, near_floor = 0.0;
      // The factor at theta [rad] in [0, pi] (inline: a step's collisions each look it up).
      double at(double theta) const { return blend(r0, r1, theta); }
      // The integral of (R - 1) dv / v from 0 to theta (v = 4 sin^2(theta / 2)): what the factor adds
      // to the logarithm of a Gaussian core of the collisions below theta, in units of chi_c^2 / 2.
      double core(double theta) const { return blend(c0, c1, theta); }

    private:
      // linear in theta within each row, then between the rows by w
      double blend(const double *a, const double *b, double theta) const
      {
        const double u = theta > 0.0 ? std::min(theta / d_theta, double(n_theta)) : 0.0;  // (NaN: 0)
        const size_t j = std::min(size_t(u), size_t(n_theta) - 1);
        const double t = u - double(j);
        const double lo = a[j] + t * (a[j + 1] - a[j]), hi = b[j] + t * (b[j + 1] - b[j]);
        return lo + w * (hi - lo);
      }
    };
    // Weights of the elements: (signed Z, share of the medium's factor w_i Z_i / (Z_i + 1)).
    explicit Table(const std::vector<std::pair<double, double>> &elements);
    Row row(double beta) const;

  private:
    // factor and core integral at (betas[b], j d_theta), b-major
    std::vector<double> factor, core_integral;
    std::array<double, betas.size()> bounds, near_bounds, floors, near_floors;
  };

  // The table of a medium of these elements (signed Z, share), built at its first use and kept.
  const Table &table_of(const std::vector<std::pair<double, double>> &elements);
}
