// Energies of synchrotron photons in units of the critical energy.
//
// F(x) = integral from x to infinity of K_5/3(t) dt is proportional to the number of photons per
// unit energy at x = eps/eps_c. It is summed from Chebyshev series (x < 6: a form in x^(2/3)
// from the small-argument expansion; x >= 6: sqrt(pi/2x) e^-x times a series in 20/x).
// sample_photon_energy draws x with density proportional to F by rejection under the envelope
// 2.149528241534391 x^(-2/3) (x < 1) and 1.770750801624037 e^-x (x >= 1), which touches F at
// x = 1; about three trials in four are accepted, each using three uniform numbers (six outputs of
// a 32-bit engine, three of a 64-bit one).
#pragma once

#include <random>

namespace Quolvar {
  // F(x) for 0 < x (callers keep x below 800).
  double synchrotron_k53_integral(double x);
  class ParticleStream;
  // x in (0, 800) with density proportional to F(x); mean 8/(15 sqrt 3).
  double sample_photon_energy(std::mt19937 &engine);
  double sample_photon_energy(ParticleStream &engine);

  constexpr double synchrotron_mean_photon_energy = 0.30792014356780045;  // 8/(15 sqrt 3) [eps_c]
}
