// Scattering of a laser photon on a charged particle (inverse Compton scattering).
//
// Everything is worked out in the rest frame of the particle. Below a rest-frame photon energy
// of 0.001 m0 the Thomson cross-section and the (optionally linearly polarised) dipole angular
// pattern are used; above it the Klein-Nishina cross-section and its energy spectrum. In both
// branches the scattered energy follows the Compton relation for the sampled angle,
//   w_s = w' / (1 + (w'/m0) (1 - cos theta)),
// so that every scattering conserves four-momentum and leaves the particle on its mass shell
// (in the Thomson branch this recoil is a correction of relative size w'/m0 < 0.001).
//
// Units: four-momenta (E, Px, Py, Pz) in MeV, invariants in MeV^2, cross-sections in units of
// 1e-24 mm^2 (sigma * 1e-24 is the cross-section in mm^2).
#pragma once

#include <cstdint>

#include <gsl/gsl_roots.h>

#include "chunk_random.hh"

// A four-momentum together with its invariant m2 = E^2 - |P|^2, carried along so that it is
// computed once per state.
struct FourMomentum {
  double E = 0.0;                      // [MeV]
  double Px = 0.0, Py = 0.0, Pz = 0.0;  // [MeV/c]
  double m2 = 0.0;                     // [MeV^2]

  FourMomentum() = default;
  FourMomentum(double E_, double Px_, double Py_, double Pz_, double m2_) : E(E_), Px(Px_), Py(Py_), Pz(Pz_), m2(m2_) {}
  // E^2 - |P|^2 of the components
  double invariant() const { return E * E - Px * Px - Py * Py - Pz * Pz; }
};

// The random state of one worker: the random stream it draws from (the scattering particle's,
// chunk_random.hh) and a Brent root solver (allocated once, re-armed for every Klein-Nishina
// scattering).
class ComptonSampler {
  Quolvar::ParticleStream stream;
  gsl_root_fsolver *solver = nullptr;

public:
  static constexpr int max_iterations = 1000;  // of the root solver

  explicit ComptonSampler(uint64_t seed);
  // Draws from `s` from now on (the stream of the particle about to scatter).
  void draw_from(const Quolvar::ParticleStream &s) { stream = s; }
  ~ComptonSampler();
  ComptonSampler(const ComptonSampler &) = delete;
  ComptonSampler &operator=(const ComptonSampler &) = delete;
  ComptonSampler(ComptonSampler &&other) noexcept;
  ComptonSampler &operator=(ComptonSampler &&other) noexcept;

  double uniform() { return Quolvar::canonical_uniform(stream); }  // [0, 1)
  gsl_root_fsolver *get_solver() { return solver; }
};

namespace Compton {
  constexpr double thomson_threshold = 0.001;                 // Thomson below w' = 0.001 m0
  constexpr double thomson_factor = 13.028171539747728;       // 2 pi (alpha hbar c)^2 [1e-24 mm^2 MeV^2]
  constexpr double klein_nishina_factor = 52.11268615899091;  // 8 pi (alpha hbar c)^2 [1e-24 mm^2 MeV^2]
  constexpr double cross_section_scale = 1e24;                // [1e-24 mm^2] -> [mm^2]

  // Polarisation of the laser light (P, the degree of linear polarisation along the rest-frame
  // axis R z, in [-1, 1]) and helicity of the particle (lambda_e); NaN means unpolarised.
  struct Polarisation {
    double P;
    double lambda_e;
  };

  // Energy of the photon k seen in the rest frame of p [MeV]: (p.k) / m.
  double rest_frame_energy(const FourMomentum &p, const FourMomentum &k);

  // Total cross-section [1e-24 mm^2] of a particle of rest mass m0 [MeV/c^2] and charge Q [e]
  // with four-momentum p, for the lab photon k seen with energy w_r in the particle's rest frame.
  // The helicity-dependent Klein-Nishina term is used only when P and lambda_e are both set and
  // it gives a finite, positive cross-section; otherwise it is left out and `polarised_dropped`
  // is set (when a polarisation was asked for).
  double cross_section(double m0, double Q, const Polarisation &pol, const FourMomentum &p, const FourMomentum &k,
                       double w_r, bool &polarised_dropped);

  // One scattering of the lab photon k on the particle p: the particle's and the photon's lab
  // four-momenta after it. p_out = p + k - k_out.
  void compton_scatter(double m0, double Q, const Polarisation &pol, ComptonSampler &sampler,
                       const FourMomentum &p, const FourMomentum &k, FourMomentum &p_out, FourMomentum &k_out,
                       bool &polarised_dropped);
}
