// Base of the collective effects whose forces depend on the length (or duration) of the step
// alone, not on where in the element it is taken: both bunch forms reach one body
// Derived::compute_force_(force, bunch, step, selector), with the step dS [mm] of an s-based
// bunch or dt [mm/c] of a time-based one. A body that takes `EffectSteps` also serves the form
// in which every particle stands for a time of its own, and the one on compact bunches: such a
// body acts on each particle alone and keys its particles' random streams as in the whole bunch.
#pragma once

#include <limits>
#include <type_traits>
#include <vector>

#include "CollectiveEffect.hh"
#include "chunk_random.hh"

// The step of each particle of one call: one for all, or one per particle (in a volume, the
// time each particle spent inside the element since the previous kick); and, for a compact
// bunch, where its particles stood in the whole one.
struct EffectSteps {
  double common = 0.0;                         // [mm] or [mm/c]: the step of the kick
  const std::vector<double> *each = nullptr;   // [mm/c] per particle, when given
  BunchPlaces places;                          // none: the bunch is whole
  // [mm/c] per particle, when given: from the mean time of its stretch inside to the kick
  const std::vector<double> *lag = nullptr;
  MediumContext medium;  // the medium of the element, when the caller knows it
  // [mm] an s-based kick's place from the element's entrance, when the caller gives it (NaN: not known)
  double at_mm = std::numeric_limits<double>::quiet_NaN();
  EffectSteps(double step) : common(step) {}
  EffectSteps(double step, const std::vector<double> *own) : common(step), each(own) {}
  EffectSteps(double step, const std::vector<double> *own, BunchPlaces at) : common(step), each(own), places(at) {}
  double operator[](size_t i) const { return each ? (*each)[i] : common; }
  // The random keys of the particles given (chunk_random.hh): those they have in the whole bunch.
  template <class P> Quolvar::ParticleKeys keys(const std::vector<P> &particles) const
  {
    if constexpr (std::is_same_v<P, ParticleT>)
      if (places.place && places.whole_particles && places.whole_particles->size() == places.whole)
        return Quolvar::ParticleKeys(*places.whole_particles, places.place->data());
    return Quolvar::ParticleKeys(particles);
  }
  // The particles of the whole bunch, given n of them: a random body that draws its key only
  // for a bunch with particles asks this, so that a compact bunch draws as the whole one.
  size_t whole(size_t n) const { return places.place ? places.whole : n; }
};

template <class Derived>
class StepEffect : public CollectiveEffect {
public:
  Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double /*S_mm*/, double dS_mm,
                        const ParticleSelector &selector) override
  {
    return static_cast<Derived &>(*this).compute_force_(force, bunch, dS_mm, selector);
  }
  Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt_mm, const ParticleSelector &selector) override
  {
    return static_cast<Derived &>(*this).compute_force_(force, bunch, dt_mm, selector);
  }
  BeamT compute_force_over_times(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                 const std::vector<std::vector<double>> &dt_each, double dt_mm,
                                 const ParticleSelector &selector,
                                 const std::vector<std::vector<double>> *lags = nullptr) override
  {
    return over_times(forces, beam, dt_each, dt_mm, selector, lags, MediumContext());
  }
  bool takes_compact_bunches() const override { return takes_steps(); }
  BeamT compute_force_at_places(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                const std::vector<std::vector<double>> &dt_each, double dt_mm,
                                const ParticleSelector &selector, const std::vector<BunchPlaces> &places,
                                const std::vector<std::vector<double>> *lags = nullptr) override
  {
    return at_places(forces, beam, dt_each, dt_mm, selector, places, lags, MediumContext());
  }
  // The same with the medium of the element, handed to the body in its steps.
  BeamT compute_force_in_medium(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                const std::vector<std::vector<double>> &dt_each, double dt_mm,
                                const ParticleSelector &selector, const std::vector<BunchPlaces> *places,
                                const std::vector<std::vector<double>> *lags, const MediumContext &medium) override
  {
    if (places)
      return at_places(forces, beam, dt_each, dt_mm, selector, *places, lags, medium);
    return over_times(forces, beam, dt_each, dt_mm, selector, lags, medium);
  }
  using CollectiveEffect::compute_force;
  using CollectiveEffect::compute_force_in_medium;

private:
  BeamT over_times(std::valarray<MatrixNd> &forces, const BeamT &beam, const std::vector<std::vector<double>> &dt_each,
                   double dt_mm, const ParticleSelector &selector, const std::vector<std::vector<double>> *lags,
                   const MediumContext &medium)
  {
    if constexpr (takes_steps()) {
      if (dt_each.size() == beam.size()) {
        BeamT created;
        if (forces.size() != beam.size())
          forces.resize(beam.size());
        for (size_t b = 0; b < beam.size(); ++b) {
          const bool own = dt_each[b].size() == beam[b].size();
          EffectSteps steps(dt_mm, own ? &dt_each[b] : nullptr);
          steps.lag = own ? lag_of(lags, b, beam[b].size()) : nullptr;
          steps.medium = medium;
          created.append(static_cast<Derived &>(*this).compute_force_(forces[b], beam[b], steps, selector));
        }
        return created;
      }
    }
    return CollectiveEffect::compute_force_over_times(forces, beam, dt_each, dt_mm, selector, lags);
  }
  BeamT at_places(std::valarray<MatrixNd> &forces, const BeamT &beam, const std::vector<std::vector<double>> &dt_each,
                  double dt_mm, const ParticleSelector &selector, const std::vector<BunchPlaces> &places,
                  const std::vector<std::vector<double>> *lags, const MediumContext &medium)
  {
    if constexpr (takes_steps()) {
      if (places.size() == beam.size() && (dt_each.empty() || dt_each.size() == beam.size())) {
        BeamT created;
        if (forces.size() != beam.size())
          forces.resize(beam.size());
        for (size_t b = 0; b < beam.size(); ++b) {
          const bool own = !dt_each.empty() && dt_each[b].size() == beam[b].size();
          EffectSteps steps(dt_mm, own ? &dt_each[b] : nullptr, places[b].of(beam[b].size()));
          steps.lag = own ? lag_of(lags, b, beam[b].size()) : nullptr;
          steps.medium = medium;
          created.append(static_cast<Derived &>(*this).compute_force_(forces[b], beam[b], steps, selector));
        }
        return created;
      }
    }
    return CollectiveEffect::compute_force_at_places(forces, beam, dt_each, dt_mm, selector, places, lags);
  }
  // The lags of bunch b of n particles, when given for it.
  static const std::vector<double> *lag_of(const std::vector<std::vector<double>> *lags, size_t b, size_t n)
  {
    return lags && b < lags->size() && (*lags)[b].size() == n ? &(*lags)[b] : nullptr;
  }
  static constexpr bool takes_steps()
  {
    return requires(Derived &d, MatrixNd &f, const Bunch6dT &b, const ParticleSelector &s) {
      d.compute_force_(f, b, EffectSteps(0.0, nullptr), s);
    };
  }
};
