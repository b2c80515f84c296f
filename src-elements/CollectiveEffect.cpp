/*
 * Default implementations of the collective-effect interface. The beam forms reset the force array
 * to one empty matrix per bunch, call the bunch form once per bunch in train order and join the
 * created particles. The time-list, places and medium forms each fall back, step by step, to those
 * beam forms. get_owner turns the weak owner link into a shared pointer or throws.
 */
#include "CollectiveEffect.hh"

#include <stdexcept>

#include "Element.hh"

namespace {
  template <class BEAM>
  void reset_forces(std::valarray<MatrixNd> &forces, const BEAM &beam)
  {
    // The array is resized only when the bunch count differs; every entry is then emptied, so no
    // force from an earlier call survives.
    if (forces.size() != beam.size())
      forces.resize(beam.size());
    for (auto &f : forces)
      f = MatrixNd();
  }
}

Beam CollectiveEffect::compute_force(std::valarray<MatrixNd> &forces, const Beam &beam, double S_mm, double dS_mm,
                                     const ParticleSelector &selector)
{
  Beam created;
  reset_forces(forces, beam);
  for (size_t i = 0; i < beam.size(); ++i)
    created.append(compute_force(forces[i], beam[i], S_mm, dS_mm, selector));
  return created;
}

BeamT CollectiveEffect::compute_force(std::valarray<MatrixNd> &forces, const BeamT &beam, double dt_mm,
                                      const ParticleSelector &selector)
{
  BeamT created;
  reset_forces(forces, beam);
  for (size_t i = 0; i < beam.size(); ++i)
    created.append(compute_force(forces[i], beam[i], dt_mm, selector));
  return created;
}

BeamT CollectiveEffect::compute_force_over_times(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                                const std::vector<std::vector<double>> &, double dt_mm,
                                                const ParticleSelector &selector,
                                                const std::vector<std::vector<double>> *)
{
  // The per-particle times and lags are ignored: every particle acts for the kick interval dt_mm.
  return compute_force(forces, beam, dt_mm, selector);
}

BeamT CollectiveEffect::compute_force_at_places(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                               const std::vector<std::vector<double>> &dt_each, double dt_mm,
                                               const ParticleSelector &selector, const std::vector<BunchPlaces> &,
                                               const std::vector<std::vector<double>> *lags)
{
  // An empty dt_each means every particle stands for dt_mm. Otherwise the places are dropped and
  // the over-times form is called, which an effect may override.
  if (dt_each.empty())
    return compute_force(forces, beam, dt_mm, selector);
  return compute_force_over_times(forces, beam, dt_each, dt_mm, selector, lags);
}

Beam CollectiveEffect::compute_force_in_medium(std::valarray<MatrixNd> &forces, const Beam &beam, double S_mm,
                                               double dS_mm, const ParticleSelector &selector, const MediumContext &)
{
  return compute_force(forces, beam, S_mm, dS_mm, selector);
}

BeamT CollectiveEffect::compute_force_in_medium(std::valarray<MatrixNd> &forces, const BeamT &beam,
                                                const std::vector<std::vector<double>> &dt_each, double dt_mm,
                                                const ParticleSelector &selector,
                                                const std::vector<BunchPlaces> *places,
                                                const std::vector<std::vector<double>> *lags, const MediumContext &)
{
  // With places given, the compact-bunch form is used; without them, the whole-bunch over-times
  // form.
  if (places)
    return compute_force_at_places(forces, beam, dt_each, dt_mm, selector, *places, lags);
  return compute_force_over_times(forces, beam, dt_each, dt_mm, selector, lags);
}

std::pair<MatrixNd, Bunch6d> CollectiveEffect::compute_force(const Bunch6d &bunch, double S_mm, double dS_mm)
{
  MatrixNd force;
  // The value forms use a default-constructed selector and hand over both the force matrix and the
  // created bunch by move.
  Bunch6d created = compute_force(force, bunch, S_mm, dS_mm, ParticleSelector());
  return {std::move(force), std::move(created)};
}

std::pair<MatrixNd, Bunch6dT> CollectiveEffect::compute_force(const Bunch6dT &bunch, double dt_mm)
{
  MatrixNd force;
  Bunch6dT created = compute_force(force, bunch, dt_mm, ParticleSelector());
  return {std::move(force), std::move(created)};
}

std::shared_ptr<Element> CollectiveEffect::get_owner() const
{
  // lock returns an empty pointer when the element has expired or the owner was never set, and
  // that case throws.
  auto element = owner.lock();
  if (!element)
    throw std::logic_error("the element associated with this collective effect no longer exists");
  return element;
}
