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
class MultipoleKick : public CollectiveEffect {
public:
  MultipoleKick(const std::vector<std::complex<double> > &Bn);
  MultipoleKick();
  void set_Bn(const std::vector<std::complex<double> > &Bn);
  std::vector<std::complex<double> > get_Bn() const;
  %quolvar_matrix_compute_force
};

// Radiation in the field of the owning element: (stochastic emission, photons returned).
class IncoherentSynchrotronRadiation : public CollectiveEffect {
public:
  IncoherentSynchrotronRadiation(bool stochastic, bool photons);
  IncoherentSynchrotronRadiation(bool stochastic);
  IncoherentSynchrotronRadiation();
  %quolvar_matrix_compute_force
};

// Monte Carlo intra-beam scattering on an Nx x Ny x Nz grid; the option caps the sampled
// collisions per particle and step (-1: no cap, 0: off).
%feature("python:cdefaultargs") IntraBeamScattering::IntraBeamScattering;
class IntraBeamScattering : public CollectiveEffect {
public:
  IntraBeamScattering(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16, int collisions_per_step = -1);
};

%quolvar_collective_effect_class(4, IncoherentSynchrotronRadiation)
%quolvar_collective_effect_class(5, IntraBeamScattering)
%quolvar_collective_effect_class(8, MultipoleKick)
