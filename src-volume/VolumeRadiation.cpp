// The radiative spin polarisation of time-domain tracking: the step the loop applies after each
// collective-effect kick when the volume itself holds the radiation effect.
#include <cmath>

#include "IncoherentSynchrotronRadiation.hh"
#include "Quolvar.hh"
#include "VolumePaths.hh"
#include "VolumeTracking.hh"
#include "constants.hh"

namespace {
  constexpr double MeV_per_eV = 1e-6;  // Q [e] x field [V/m] x 1e-6 = force [MeV/m]
}

// Sokolov-Ternov relaxation of the tracked spins over the time step dt [mm/c] in the volume's
// own field: the spin part along n = beta x F_perp relaxes towards -8/(5 sqrt 3), the parts across
// n decay at half that rate (the same step the radiation effect applies at its kicks).
void Volume::radiative_polarization_step(BeamT &beam, double dt) const
{
  constexpr double e2_4pi_eps0 = Quolvar::e2_over_4pi_eps0;  // [MeV fm]
  if (dt == 0.0 || beam.empty())
    return;
  const double t = beam[0].t;
  const bool on_caller = calls_python();
  for (auto &bunch : beam) {
    auto &particles = bunch.get_particles();
    run_over(on_caller, particles.size(), [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        ParticleT &p = particles[i];
        if (!p.is_valid() || std::isnan(p.anomalous_magnetic_moment))
          continue;
        const double E = Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
        const Vector3d beta = Vector3d(p.Px, p.Py, p.Pz) / E;
        const auto field = get_field(p.X, p.Y, p.Z, t);
        const Vector3d F = (p.Q * MeV_per_eV) * (field.first + Quolvar::clight * cross(beta, field.second));  // [MeV/m]
        Vector3d S(p.Sx, p.Sy, p.Sz);
        const double r = p.Q * p.Q * e2_4pi_eps0 / p.mass;  // [fm] classical radius
        if (Quolvar::sokolov_ternov_relaxation(S, beta, F, p.mass, r, E / p.mass, std::fabs(dt)))
          p.Sx = S[0], p.Sy = S[1], p.Sz = S[2];
      }
    });
  }
}

// True when the volume's own effect list holds the radiation effect: the tracker then relaxes
// the spins after each collective-effect kick.
bool volume_effects_radiate(const Volume &volume)
{
  for (const auto &effect : volume.get_collective_effects())
    if (std::dynamic_pointer_cast<IncoherentSynchrotronRadiation>(effect))
      return true;
  return false;
}
