// Interface of the collective effects (wakefields, beam loading, matter, radiation, user effects):
// forces that depend on the beam as a whole, computed at the collective-effect kicks of an
// element, and particles the effect may create.
//
// Units: S_mm is the element-local position of the kick [mm] (from the element's entrance, also
// when tracking backward); dS_mm the length the kick stands for [mm] (its weight times the grid
// interval), negative backward; dt_mm the time the kick stands for in the time-domain tracker
// [mm/c]. A random effect draws for that length or time, so that the kicks of an element add up
// to the variance of the whole element whatever their number. A force matrix has one row per
// particle of its bunch and three columns (x, y, z) [MeV/m].
#pragma once

#include <memory>
#include <utility>
#include <valarray>
#include <vector>

#include "Beam.hh"
#include "MatrixNd.hh"
#include "ParticleSelector.hh"

class Element;

// Where the particles of a compact bunch were taken from: particle k is particle place[k] of a
// bunch of `whole` particles, places ascending. A null place: the bunch is the whole one.
struct BunchPlaces {
  const std::vector<size_t> *place = nullptr;
  size_t whole = 0;
  const std::vector<ParticleT> *whole_particles = nullptr;  // the whole bunch's, for the particles' random keys
  // These places for a bunch of n particles; none (the bunch is whole) when they do not fit it.
  BunchPlaces of(size_t n) const { return place && place->size() == n && whole >= n ? *this : BunchPlaces(); }
};

// The medium of the element that holds an effect, as the lattice or the volume tracking it knows
// it: adjacent elements of one medium and one set of effects make one slab
// (MultipleCoulombScattering::continues). Given with the calls that know it; an effect applies it
// to the effects of `element` alone.
struct MediumContext {
  const Element *element = nullptr;  // the element it describes (none: no context)
  double span = 0.0;                 // [m] in a volume, the slab its effects act for, when the element
                                     // stands for more than itself (0: its own length)
  double before = 0.0;               // [m] in a lattice, the depth of the same medium directly before its entrance
};

class CollectiveEffect {
public:
  // The element this effect is bound to; a copy refers to the same element until re-bound.
  std::weak_ptr<Element> owner;

  virtual std::shared_ptr<CollectiveEffect> clone() const = 0;
  virtual ~CollectiveEffect() = default;

  // Beam forms: by default one call of the bunch form per bunch, in train order.
  virtual Beam compute_force(std::valarray<MatrixNd> &forces, const Beam &beam, double S_mm, double dS_mm,
                             const ParticleSelector &selector);
  virtual BeamT compute_force(std::valarray<MatrixNd> &forces, const BeamT &beam, double dt_mm,
                              const ParticleSelector &selector);
  // Bunch forms: fill `force` (one row per particle, three columns) and return created particles.
  virtual Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                                const ParticleSelector &selector) = 0;
  virtual Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt_mm,
                                 const ParticleSelector &selector) = 0;
  // Time-based beam form in which particle i of bunch b stands for a time of its own,
  // dt_each[b][i] [mm/c] (in a volume, the time it spent inside the element since the previous
  // kick); dt_mm is the kick interval. The rows are forces over each particle's own time. The
  // default calls the time-based beam form with dt_mm: right for forces that do not depend on
  // the step; effects whose rows come from each particle alone override it and draw and act for
  // each particle's own time.
  // `lags`, when given: lags[b][i] [mm/c] from the mean time particle i spent inside to the kick
  // (the stretch of its path its time stands for lies behind it, its middle that far back); an
  // effect that moves particles across that stretch hands the displacements over
  // (take_displacements).
  virtual BeamT compute_force_over_times(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                         const std::vector<std::vector<double>> &dt_each, double dt_mm,
                                         const ParticleSelector &selector,
                                         const std::vector<std::vector<double>> *lags = nullptr);
  // True for an effect whose rows, draws and created particles for each particle it selects do
  // not depend on the particles it does not select: a volume then hands it compact bunches of the
  // particles inside its element alone (compute_force_at_places), which spares it a pass over
  // the rest of the beam.
  virtual bool takes_compact_bunches() const { return false; }
  // Time-based beam form on compact bunches: particle k of bunch b stands for particle
  // places[b].place[k] of the whole bunch b, and draws what it would draw there (a random effect
  // keys its particles' streams as in the whole bunch). dt_each as in compute_force_over_times,
  // or empty: dt_mm for every particle; lags as there. The default ignores the places: right for effects that
  // draw nothing.
  virtual BeamT compute_force_at_places(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                        const std::vector<std::vector<double>> &dt_each, double dt_mm,
                                        const ParticleSelector &selector, const std::vector<BunchPlaces> &places,
                                        const std::vector<std::vector<double>> *lags = nullptr);
  // The calls of a lattice (s-based) and of a volume (each particle over its own time, on whole
  // bunches or, with places, on compact ones) with the medium of the element that holds the
  // effect: the effects that read the medium (the multiple scattering) take these; by default the
  // beam form, compute_force_over_times or compute_force_at_places, without it.
  virtual Beam compute_force_in_medium(std::valarray<MatrixNd> &forces, const Beam &beam, double S_mm, double dS_mm,
                                       const ParticleSelector &selector, const MediumContext &medium);
  virtual BeamT compute_force_in_medium(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                        const std::vector<std::vector<double>> &dt_each, double dt_mm,
                                        const ParticleSelector &selector, const std::vector<BunchPlaces> *places,
                                        const std::vector<std::vector<double>> *lags, const MediumContext &medium);
  // Value forms, with the base selector (good particles only).
  virtual std::pair<MatrixNd, Bunch6d> compute_force(const Bunch6d &bunch, double S_mm, double dS_mm);
  virtual std::pair<MatrixNd, Bunch6dT> compute_force(const Bunch6dT &bunch, double dt_mm);
  // Lateral displacements [mm] that the last s-based call on `bunch` drew with its rows: an
  // effect whose kick stands for a stretch of path may move the particles across it as well as
  // turn them. Fills `shift` (one row per particle, columns x and y, and optionally a third: for
  // a particle the call's row loses, where along the axis from the kick [mm] it was lost, NaN
  // for the others; and a fourth: a delay [mm/c] added to the particle's time, the flight time
  // over the stretch that the element's map between the kicks does not give, as where the speed
  // changes along it; and a fifth and sixth: changes of x' and y' [mrad], as where what a kick
  // takes away along the stretch would have turned the particle by the element's map before it
  // reaches the kick) and returns true, once per call; false (the default) when it drew none.
  virtual bool take_displacements(MatrixNd &shift, const Bunch6d &bunch)
  {
    (void)shift, (void)bunch;
    return false;
  }
  // The same for the last time-based call on `bunch` with lags: displacements [mm] in the
  // bunch's axes (three columns), across the stretch each particle's time stands for; for a
  // particle that stopped in it (a NaN row), the way back along its path to where it stopped.
  virtual bool take_displacements(MatrixNd &shift, const Bunch6dT &bunch)
  {
    (void)shift, (void)bunch;
    return false;
  }
  // True for an effect whose force on a particle inside its element comes from the charge that
  // crossed the element ahead of it (a wake the bunch leaves in the structure, the field it
  // induces): in a volume such an effect sees every particle of the bunch as a source, at its
  // place at the kick, as a lattice's sees the whole bunch at one s, and the rows it gives count
  // for the time each particle spent inside; the others see the particles inside alone.
  virtual bool sees_charge_ahead() const { return false; }
  // True for an effect that asks its element's field at the places of the particles it is given
  // (radiation in a bend): in a volume it sees them in the element's entrance frame, where that
  // field is written, rather than along the element's own path (Element::path_frame_at).
  virtual bool reads_element_field() const { return false; }
  // True for an effect implemented in the scripting language: tracking then keeps every
  // parallel loop on the calling thread.
  virtual bool calls_python() const { return false; }
  // Bytes of per-particle buffers the effect keeps from one call to the next: scratch belongs to
  // the run and is freed when it ends (RunScope.hh); what stays is state its physics carries.
  virtual size_t held_bytes() const { return 0; }

protected:
  // The bound element; throws std::logic_error when it no longer exists or was never bound.
  std::shared_ptr<Element> get_owner() const;
};
