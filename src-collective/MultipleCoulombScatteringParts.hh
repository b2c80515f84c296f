// What the sources of multiple Coulomb scattering share: the draw of one step's angle, the row of
// a turn, the slowing's weights, and the state of one call (MultipleCoulombScattering.cpp draws
// and composes; MultipleCoulombScatteringPieces.cpp follows an electron's step in pieces).
#pragma once

#include <memory>
#include <optional>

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
  bool whole_slab = false;
  std::shared_ptr<StoppingPower> sp;
  const EnergyStraggling *straggling = nullptr;
  std::optional<Quolvar::RandomCall> straggling_draws;
  Spread stretch;
  bool shifting = false, lagged = false;
  bool timed = false;  // lagged, beside a stopping power that follows each particle's time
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
