// What the sources of multiple Coulomb scattering share: the draw of one step's angle, the row of
// a turn, the slowing's weights, and the state of one call (MultipleCoulombScattering.cpp draws
// and composes; MultipleCoulombScatteringPieces.cpp follows an electron's step in pieces).
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include "EnergyStraggling.hh"
#include "MultipleCoulombScattering.hh"
#include "StoppingPower.hh"
#include "chunk_random.hh"

namespace Quolvar::scattering {
  // What one step's draw gives: nothing (no charge, no path), a stopped particle, or a turn by
  // the angle (theta_x, theta_y) [rad] of the particle's frame, its length the polar angle.
  enum class Drawn { nothing, stopped, turned };
  struct Angle {
    Drawn kind = Drawn::nothing;
    StaticVector<2> d = StaticVector<2>(0.0, 0.0);
  };

  // The angle of one step, with the draws MultipleCoulombScattering::row documents (instantiated
  // for the engines' deviates and the given ones).
  template <class Deviates>
  Angle draw_angle(const MultipleCoulombScattering::Medium &medium, const MultipleCoulombScattering::Model &model,
                   double mass, double Q, const matter::Crossing &c, Deviates &draw,
                   const MultipleCoulombScattering::Slowing &slow, MultipleCoulombScattering::Spread *spread);

  // The row that turns the momentum of the crossing c by the polar angle theta about the azimuth
  // (cos_phi, sin_phi) of its own frame (z along the velocity) to |P| = P_end [MeV/c], less the
  // row of the loss to P_loss along the velocity that the stopping power beside it gives (none
  // when P_loss is |P|): the two rows add up to the turned momentum exactly. The change along the
  // velocity, P_end cos theta - P0, is taken as (P_end - P0) cos theta - 2 P0 sin^2(theta/2),
  // without the cancellation of a small turn.
  StaticVector<3> turn_row(const matter::Crossing &c, double P_end, double P_loss, double theta, double cos_phi,
                           double sin_phi);

  // (p beta)^2 [MeV^2/c^2] at the kinetic energy T [MeV]: P^2 = T (T + 2 m), beta = P / (T + m).
  double p_beta2(double mass, double T);
  // ln chi_a^2 [ln rad^2] of Moliere's screening at the kinetic energy T [MeV].
  double ln_screening2(const MultipleCoulombScattering::Medium &medium, double mass, double Q, double T);
  // A step of at most this many collisions in all draws every one of them (Moliere's draw).
  constexpr double all_collisions = 200.0;
  // [1/m] Moliere's number of collisions per path, chi_c^2 / chi_a^2 per metre, at the kinetic
  // energy T [MeV] (Bethe's Omega_0 per path: near constant along a relativistic slowing).
  double collisions_per_path(const MultipleCoulombScattering::Medium &medium, double mass, double Q, double T);

  // The displacement [mm] (the crossing's axes) of a particle turned where it is, a volume's kick,
  // across the stretch `s` behind it. The turn by the angle a = s.angle (|a| its size) taken at
  // the scattering's middle, s.offset back along the path, moves it by (n1 - n0) s.offset at any
  // angle, n0 and n1 the directions before and after; the rest, the spread of the places of
  // scattering along the stretch (s.d less a s.offset), is a small-angle form: at most half the
  // stretch.
  StaticVector<3> volume_displacement(const matter::Crossing &c, const MultipleCoulombScattering::Spread &s);
  // Row i of a volume's displacements: across the stretch (`drawn` as the row left it), for a
  // particle that goes on (`finite` row); to the end of the stretch (`stretch` as given) for one
  // that the fluctuation, not the mean loss, stopped in it, at the farthest; none for one the
  // mean loss stops (the stopping power places it).
  void volume_shift_row(MatrixNd &shift, size_t i, const matter::Crossing &c,
                        const MultipleCoulombScattering::Spread &stretch,
                        const MultipleCoulombScattering::Spread &drawn,
                        const MultipleCoulombScattering::Slowing &slow, bool finite,
                        const EnergyStraggling::Change &change);

  // In a volume, a heavy particle whose straggling this effect draws follows its time from the
  // range its straggling left it (StoppingPower::straggled_in_time): that of particle i of a
  // time-based call (an s-based particle never follows its time: nothing changes for it).
  template <class P>
  StoppingPower::TimedStretch timed_straggling(const StoppingPower &sp, const RangeTable &table, const P &p,
                                               const matter::Crossing &c, EffectSteps step, size_t i, double deficit)
  {
    if constexpr (std::is_same_v<P, ParticleT>)
      return sp.straggled_in_time(table, p, c, step[i], (*step.lag)[i], deficit);
    StoppingPower::TimedStretch none;
    none.row = none.shift = StaticVector<3>(0.0, 0.0, 0.0);
    none.T1 = c.E - p.mass;
    return none;
  }
  // The shift [m] of the residual range that the straggling's change over the pieces' path L [m]
  // (EnergyStraggling::range_deficit) leaves a particle of the crossing c (`table` the stopping
  // power's range table); one stopped on the way ends its range there, before the face when the
  // pieces' way, longer than the straight path c.L, went further.
  double pieces_deficit(const RangeTable &table, const EnergyStraggling::Change &change, double mass,
                        const matter::Crossing &c, double L);
  // The change (energy, or stop) of a particle of the crossing c that follows its time as s.
  void take_time(EnergyStraggling::Change &change, const StoppingPower::TimedStretch &s, double mass,
                 const matter::Crossing &c);
  // Row i of a volume's displacements (and delays): its place in its time beside the mean loss's
  // (added to the scattering's), or, stopped, the end of its own range alone.
  void place_in_time(MatrixNd &shift, size_t i, const StoppingPower::TimedStretch &s);
}

// What every particle of one call shares: the medium and models, the element's slab, stopping
// power and straggling, the engines' keys (this effect's, then the straggling's), and the
// stretches the kicks stand for with the displacements drawn across them.
struct MultipleCoulombScattering::Pass {
  Model m;
  Medium medium;
  Quolvar::RandomCall draws;  // (after the medium's warning, before the straggling's key)
  std::shared_ptr<Element> holder;
  double thickness = 0.0;  // [m] of the whole medium: the element's length (0: none)
  double before = 0.0;     // [m] of the same medium directly before the element's entrance
  double curvature = 0.0;  // [1/m] of the s-based frame in the element's body (a bend's)
  bool whole_slab = false;
  std::shared_ptr<StoppingPower> sp;
  const EnergyStraggling *straggling = nullptr;
  std::optional<Quolvar::RandomCall> straggling_draws;
  Spread stretch;
  bool shifting = false, lagged = false;
  bool timed = false;  // lagged, beside a stopping power that follows each particle's time
  // timed, and this the scattering that follows the electrons its stopping power stops
  // (stop_follower), but those the straggling follows (`straggler`, when it does)
  bool follows_stops = false;
  const EnergyStraggling *straggler = nullptr;
  MatrixNd shift;
  Pass(const Material &material, const Model &model) : m(checked_model(material, model)), medium(material) {}
  // A medium known by its radiation length alone: Highland's width with a Gaussian draw.
  static Model checked_model(const Material &material, Model m)
  {
    if (!(material.Z_A > 0.0) || !std::isfinite(material.Z_A)) {
      Quolvar::warning() << "multiple Coulomb scattering: the medium has no Z/A, using the Highland width\n";
      m.wentzel = false, m.fruehwirth = false;
    }
    return m;
  }
};
