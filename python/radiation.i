// Radiation, intra-beam scattering and the thin multipole kick: collective effects that an element
// applies at its collective-effect steps. Forces come back through the base class's
// compute_force (CollectiveEffect.compute_force(effect, bunch, S_mm, dS_mm)); the classes' own
// compute_force fills a library matrix in place, which Python cannot hold.
%{
#include "IncoherentSynchrotronRadiation.hh"
#include "IntraBeamScattering.hh"
#include "MultipoleKick.hh"
%}

%shared_ptr(MultipoleKick)
%shared_ptr(IncoherentSynchrotronRadiation)
%shared_ptr(IntraBeamScattering)


// Thin multipole: B_y + i B_x = sum Bn (x + i y)^n / n!, Bn given in T/m^n.
/// Thin multipole field laid on an element: B_y + i B_x = sum Bn (x + i y)^n / n!, applied at the collective-effect steps.
class MultipoleKick : public CollectiveEffect {
public:
  /// Kick with coefficients Bn [T/m^n] (index n; real normal, imaginary skew).
  MultipoleKick(const std::vector<std::complex<double> > &Bn);
  /// Kick without coefficients.
  MultipoleKick();
  /// Sets the coefficients Bn [T/m^n].
  void set_Bn(const std::vector<std::complex<double> > &Bn);
  /// Coefficients Bn [T/m^n].
  std::vector<std::complex<double> > get_Bn() const;
  %quolvar_matrix_compute_force
};

// Radiation in the field of the owning element: (stochastic emission, photons returned).
/// Incoherent synchrotron radiation in the field of the owning element: a drag removing the radiated power, optionally stochastic, optionally returning the photons. Each particle draws from a random stream of its own, keyed by the call and the particle (its id; among particles sharing an id, its place among them), so that losing, removing or reordering other particles leaves its draws as they were.
class IncoherentSynchrotronRadiation : public CollectiveEffect {
public:
  /// Radiation with stochastic emission (sampled photon energies) and photons returned as new particles, each when True. A returned photon is one record per particle and step in which it radiated: it stands for all the photons that particle emitted over the step (one or several), its momentum is their summed energy [MeV/c], equal to the energy the particle lost, along the particle's direction. Steps without emission give no record. Beyond the classical spectrum (critical energy above a tenth of the particle's energy) a warning says so and a step's loss is capped at the particle's kinetic energy.
  IncoherentSynchrotronRadiation(bool stochastic, bool photons);
  /// Radiation, with stochastic emission when True; no photons returned.
  IncoherentSynchrotronRadiation(bool stochastic);
  /// Mean (deterministic) radiation; no photons returned.
  IncoherentSynchrotronRadiation();
  %quolvar_matrix_compute_force
};

// Monte Carlo intra-beam scattering on an Nx x Ny x Nz grid; the option caps the sampled
// collisions per particle and step (-1: no cap, 0: off).
%feature("python:cdefaultargs") IntraBeamScattering::IntraBeamScattering;
/// Monte Carlo intra-beam scattering: binary Coulomb collisions between neighbours on an Nx x Ny x Nz grid. Each particle draws from a random stream of its own, keyed by the call and the particle (its id; among particles sharing an id, its place among them), so that losing, removing or reordering other particles leaves its draws as they were.
class IntraBeamScattering : public CollectiveEffect {
public:
  /// Scattering on a grid of Nx x Ny x Nz cells; collisions_per_step caps the sampled collisions per particle and step (-1: no cap, 0: off).
  IntraBeamScattering(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16, int collisions_per_step = -1);
};

%quolvar_collective_effect_class(4, IncoherentSynchrotronRadiation)
%quolvar_collective_effect_class(5, IntraBeamScattering)
%quolvar_collective_effect_class(8, MultipoleKick)
