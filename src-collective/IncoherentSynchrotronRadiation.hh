// Incoherent synchrotron radiation of charged particles in the field of the element that holds
// the effect. At each collective-effect step every charged, massive particle accepted by the
// selector feels a drag along its velocity that removes the power it radiates (Lienard):
//   P = (2/3) r gamma^2 |F_perp'|^2 / m,  F' = F - (beta.F) beta,  r = Q^2 e^2/(4 pi eps0 m c^2),
// with F the Lorentz force of the element's field [MeV/m] and P in MeV per metre of c t.
// In a sector bend the s-based coordinates are curvilinear: the field is the bend's hard-edge body
// field at the particle (B0 + G x, as its tracking takes it), and the power is radiated over the
// particle's path, (1 + x/rho) sqrt(1 + x'^2 + y'^2) per unit of the reference orbit, with the
// wedges that the pole faces cut off (or add) at the end planes taken by the kicks there (in the
// time domain the path is the particle's own, in the element's own field). Options: stochastic emission draws each step's loss as a Poisson number of
// photons (mean: the step's mean loss over <u> = 8/(15 sqrt 3) u_c, u_c = (3/2) hbar c gamma^3/rho)
// with energies from the synchrotron spectrum, so Var(dE) = (55/(24 sqrt 3)) u_c U whatever the
// step; above 32 photons a step the Gamma law with that mean and variance stands for the sum.
// Emitted photons (mass 0, charge 0) come back as new particles: one record per particle and
// step with a nonzero loss, carrying the energy of all the photons of that step (the energy the
// step's drag removes; none for a step without emission). The loss of a step never exceeds the
// particle's kinetic energy, and the drag removes it exactly over the kick's flight time; a call
// in which the critical energy exceeds a tenth of a particle's energy (beyond the classical
// spectrum) warns once. Tracked spins (anomalous moment set) relax towards the Sokolov-Ternov
// polarisation -8/(5 sqrt 3) along n = beta x F_perp / |...|, over the step's light path.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "CollectiveEffect.hh"
#include "StepEffect.hh"

class IncoherentSynchrotronRadiation : public CollectiveEffect {
  int stochastic_emission = 0;  // 1: powers scaled by sampled photon energies
  bool emit_photons = false;    // true: photons returned as created particles
  // The moves of the latest call on each bunch, until taken (a copy starts without them):
  // s-based in a bend, columns x, y [mm], the stop's column (none: NaN), the delay (0), x', y'
  // [mrad]; time-based, the place [mm] in the bunch's axes.
  static constexpr int moved_columns = 6;
  static constexpr int moved_stop_column = 2;
  struct KeptMoves {
    std::vector<std::pair<const Bunch6d *, MatrixNd>> s_based;
    std::vector<std::pair<const Bunch6dT *, MatrixNd>> t_based;
    KeptMoves() = default;
    KeptMoves(const KeptMoves &) {}
    KeptMoves &operator=(const KeptMoves &) { return *this; }
    auto &of(const Bunch6d &) { return s_based; }
    auto &of(const Bunch6dT &) { return t_based; }
  };
  mutable KeptMoves kept_moves;
  template <class BUNCH>
  static void keep_moves(std::vector<std::pair<const BUNCH *, MatrixNd>> &kept, const BUNCH &bunch, MatrixNd &moves);
  template <class BUNCH>
  static void drop_moves(std::vector<std::pair<const BUNCH *, MatrixNd>> &kept, const BUNCH &bunch);

  // z_mm: longitudinal coordinate of the field query (s-based form); step: dS [mm] or dt [mm/c].
  template <class BUNCH>
  BUNCH compute_force_(MatrixNd &force, const BUNCH &bunch, double z_mm, EffectSteps step,
                       const ParticleSelector &selector) const;

public:
  IncoherentSynchrotronRadiation() = default;
  explicit IncoherentSynchrotronRadiation(bool stochastic) : stochastic_emission(stochastic ? 1 : 0) {}
  IncoherentSynchrotronRadiation(bool stochastic, bool photons)
    : stochastic_emission(stochastic ? 1 : 0), emit_photons(photons) {}

  std::shared_ptr<CollectiveEffect> clone() const override
  {
    return std::make_shared<IncoherentSynchrotronRadiation>(*this);
  }
  // the emission asks the bend's field at each particle's place
  bool reads_element_field() const override { return true; }

  // The spins of the particles of `bunch` relax in place (the bunch is otherwise read only).
  Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector) override
  {
    return compute_force_(force, bunch, S_mm, dS_mm, selector);
  }
  Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt_mm, const ParticleSelector &selector) override
  {
    return compute_force_(force, bunch, 0.0, dt_mm, selector);
  }
  // Each particle radiates, relaxes its spin and emits for its own time.
  BeamT compute_force_over_times(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                 const std::vector<std::vector<double>> &dt_each, double dt_mm,
                                 const ParticleSelector &selector,
                                 const std::vector<std::vector<double>> *lags = nullptr) override;
  // Each particle radiates alone, drawing from its own stream, keyed as in the whole bunch.
  bool takes_compact_bunches() const override { return true; }
  BeamT compute_force_at_places(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                const std::vector<std::vector<double>> &dt_each, double dt_mm,
                                const ParticleSelector &selector, const std::vector<BunchPlaces> &places,
                                const std::vector<std::vector<double>> *lags = nullptr) override;
  using CollectiveEffect::compute_force;
  // In a bend, the loss spread along a kick's stretch moves the particle at the kick by the
  // body's dispersion from where each part of it is lost (x and x').
  bool take_displacements(MatrixNd &shift, const Bunch6d &bunch) override;
  // In a volume, the loss of the stretch behind the kick, carried to the kick by the path's flow
  // from where each part is lost, moves the particle (and turns it: in the kick's row).
  bool take_displacements(MatrixNd &shift, const Bunch6dT &bunch) override;

  bool get_stochastic_emission() const { return stochastic_emission != 0; }
  bool get_emit_photons() const { return emit_photons; }
};

namespace Quolvar {
  // Sokolov-Ternov relaxation of a spin S over the path ell [mm] of a particle of mass [MeV/c^2],
  // classical radius r [fm] and Lorentz factor gamma, moving with velocity beta [c] under the
  // force F [MeV/m]. The component along n = beta x F_perp relaxes towards -8/(5 sqrt 3) at the
  // rate (5 sqrt 3/8) r lambda_C gamma^5 / rho^3, the others decay at half that rate. Returns
  // false (S unchanged) where no axis or rate is defined.
  bool sokolov_ternov_relaxation(StaticVector<3> &S, const StaticVector<3> &beta, const StaticVector<3> &F,
                                 double mass, double r_fm, double gamma, double ell_mm);
  // The same over a stretch whose field changes along the path: f3 [(MeV/m)^3] the mean of
  // |F_perp|^3 per unit of the light path ell [mm], `axis` the mean of |F_perp|^3 n. The rate
  // follows the mean cube; the polarisation tends to -8/(5 sqrt 3) times the share of the cube
  // along one axis (none in a field that swaps sign symmetrically, as a wiggler's).
  bool sokolov_ternov_relaxation_along(StaticVector<3> &S, const StaticVector<3> &axis, double f3, double mass,
                                       double r_fm, double gamma, double beta2, double ell_mm);
}
