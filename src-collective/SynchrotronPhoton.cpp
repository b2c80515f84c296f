/*
 * Evaluates F(x), the integral of K_5/3 from x to infinity, from Chebyshev series, and draws
 * photon energies with density proportional to F by rejection under a two-piece envelope.
 * synchrotron_k53_integral picks one of two series by the size of x, and the sampler calls it once
 * per trial. Both public overloads share one template, so a std::mt19937 and a ParticleStream take
 * the same three draws per trial.
 */
#include "SynchrotronPhoton.hh"

#include <cmath>

#include "chunk_random.hh"

namespace {
  // Clenshaw sum of c_0 T_0(z/2) + c_1 T_1(z/2) + ... + c_n T_n(z/2).
  template <size_t N>
  double chebyshev(const double (&c)[N], double z)
  {
    // Runs b_k = z b_(k+1) - b_(k+2) + c_k down to k = 1. The loop ends when --k reaches 0, so
    // c[0] is added once, by the final step, which halves the weight of z.
    double b1 = 0.0, b2 = 0.0;
    for (size_t k = N - 1; k >= 1; --k) {
      const double b0 = z * b1 - b2 + c[k];
      b2 = b1;
      b1 = b0;
    }
    return 0.5 * z * b1 - b2 + c[0];
  }

  constexpr double P[] = {414.5654364883255,     644.8697965823623,     308.15919413131587,    92.95232665922707,
                          18.652508968654164,    2.619021837948622,     0.2688034605816453,    0.020912167991146674,
                          0.001270663819536617,  6.18125611382974e-05,  2.45751373955212e-06,  8.125130371644e-08,
                          2.2672201179e-09,      5.407460944e-11,       1.11455474e-12,        2.004426e-14,
                          3.1738e-16,            4.6e-18,               1.2e-19};
  constexpr double Q[] = {28.41787374362784,      41.83903486779679,     17.05540785795222,     4.267802612654923,
                          0.7103136119921889,     0.08357935463720538,   0.0072845619550350495, 0.0004876869291624068,
                          2.581451439721298e-05,  1.10599584794379e-06,  3.910314748244e-08,    1.15951672806e-09,
                          2.923635681e-11,        6.3427729e-13,         1.196168e-14,          1.9786e-16,
                          2.89e-18,               4e-20};
  constexpr double R[] = {1.065523907983407,      0.06239591359332751,    -0.002876368036640268, 0.00022505317277986004,
                          -2.321251614543524e-05, 2.87536465397527e-06,   -4.0756144386809e-07,  6.418902302372e-08,
                          -1.101482369622e-08,    2.03088939238e-09,      -3.9817923621e-10,     8.235329314e-11,
                          -1.785432348e-11,       4.03683207e-12,         -9.4784973e-13,        2.3030657e-13,
                          -5.773537e-14,          1.489474e-14,           -3.94564e-15,          1.07116e-15,
                          -2.9752e-16,            8.441e-17,              -2.443e-17,            7.21e-18,
                          -2.16e-18,              6.6e-19,                -2e-19,                6e-20,
                          -2e-20,                 1e-20};

  constexpr double pi_over_sqrt3 = 1.8137993642342178;
  constexpr double half_pi = 1.5707963267948966;
  constexpr double x_max = 800.0;            // F is taken as 0 beyond (e^-800 underflows anyway)
  constexpr double lower_share = 0.908250405131381;  // lower envelope's share of the envelope area
  constexpr double lower_amplitude = 2.149528241534391;  // lim x^(2/3) F(x), x -> 0
  constexpr double upper_amplitude = 1.770750801624037;  // e F(1)
}

double Quolvar::synchrotron_k53_integral(double x)
{
  if (x < 6.0) {
    // Maps x in (0, 6) to z from -2 up to just under 0.25; for example, x = 4 gives z = -1.
    const double z = x * x / 16.0 - 2.0;
    const double p = chebyshev(P, z), q = chebyshev(Q, z);
    const double a = std::pow(x, 2.0 / 3.0);
    return (p / a - q * a - 1.0) * pi_over_sqrt3;
  }
  // For x >= 6, z runs from 4/3 at x = 6 toward -2 as x grows. The exponent folds sqrt(pi/2x) e^-x
  // into one exp call.
  const double z = 20.0 / x - 2.0;
  return chebyshev(R, z) * std::exp(0.5 * std::log(half_pi / x) - x);
}

namespace {
  template <class Engine> double sample_photon_energy_from(Engine &engine)
  {
    using Quolvar::canonical_uniform;
    for (;;) {
      const double u1 = canonical_uniform(engine);
      double x, g;
      if (u1 < lower_share) {  // x = u^3 has density ~ x^(-2/3) on (0, 1)
        const double u2 = canonical_uniform(engine);
        x = u2 * u2 * u2;
        // g is lower_amplitude x^(-2/3), written through u2: u2 = 0.5 gives x = 0.125 and g = 4
        // lower_amplitude, about 8.6.
        g = lower_amplitude / (u2 * u2);
      } else {  // x = 1 - ln u has density ~ e^-x on (1, inf)
        const double u2 = canonical_uniform(engine);
        x = 1.0 - std::log(u2);
        // At u2 = 1, x = 1 and g = upper_amplitude / e = F(1), so that candidate is always
        // accepted.
        g = upper_amplitude * std::exp(-x);
      }
      // Only x strictly inside (0, 800) can be accepted: u2 = 0 (a zero uniform number) would
      // otherwise return 0 or +inf.
      const bool inside = x > 0.0 && x < x_max;
      const double f = inside ? Quolvar::synchrotron_k53_integral(x) : 0.0;
      const double u3 = canonical_uniform(engine);
      // Accepts with probability f/g. A rejection starts a new trial with three fresh uniform
      // numbers.
      if (inside && !(f < u3 * g))
        return x;
    }
  }
}

double Quolvar::sample_photon_energy(std::mt19937 &engine) { return sample_photon_energy_from(engine); }
double Quolvar::sample_photon_energy(ParticleStream &engine) { return sample_photon_energy_from(engine); }
