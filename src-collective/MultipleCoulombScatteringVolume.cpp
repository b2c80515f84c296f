// A volume's particle: its displacement across the stretch of path its kick stands for, and, when
// it follows its time from the range its straggling left it, its change and its place.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Element.hh"
#include "MultipleCoulombScatteringParts.hh"
#include "RangeTable.hh"
#include "StoppingPower.hh"

StaticVector<3> Quolvar::scattering::volume_displacement(const matter::Crossing &c,
                                                         const MultipleCoulombScattering::Spread &s)
{
  StaticVector<2> rest = s.d - s.angle * s.offset;
  const double size = std::hypot(rest[0], rest[1]);
  if (size > 0.5 * s.h)
    rest *= 0.5 * s.h / size;
  const double theta = std::hypot(s.angle[0], s.angle[1]);
  StaticVector<3> turn(0.0, 0.0, 0.0);  // n1 - n0 in the particle's frame
  if (theta > 0.0) {
    const double k = std::sin(theta) / theta;
    turn = StaticVector<3>(s.angle[0] * k, s.angle[1] * k, -2.0 * std::sin(0.5 * theta) * std::sin(0.5 * theta));
  }
  return Quolvar::matter::to_lab(c.beta, turn * s.offset + StaticVector<3>(rest[0], rest[1], 0.0));
}

void Quolvar::scattering::volume_shift_row(MatrixNd &shift, size_t i, const matter::Crossing &c,
                                           const MultipleCoulombScattering::Spread &stretch,
                                           const MultipleCoulombScattering::Spread &drawn,
                                           const MultipleCoulombScattering::Slowing &slow, bool finite,
                                           const EnergyStraggling::Change &change)
{
  const bool mean_stops = std::isfinite(slow.T1) && !(slow.T1 > 0.0);
  const bool fluctuation_stops = change.drawn && std::isnan(change.whole);
  StaticVector<3> d(0.0, 0.0, 0.0);
  if (fluctuation_stops && std::isfinite(change.stop_at) && stretch.h != 0.0)
    // back to where its own range ended along the stretch, which began offset + h / 2 behind it
    d = Quolvar::matter::along_velocity(c.beta,
                                        -std::max(0.0, stretch.offset + 0.5 * stretch.h - 1e3 * change.stop_at));
  else if (fluctuation_stops && !mean_stops && stretch.h != 0.0)
    d = Quolvar::matter::back_to_stretch_end(c, stretch.h, stretch.offset);
  else if (!fluctuation_stops && !(mean_stops && !slow.composes) && finite)
    d = volume_displacement(c, drawn);
  for (int k = 0; k < 3; ++k)
    shift(Eigen::Index(i), k) = d[k];
}

double Quolvar::scattering::pieces_deficit(const RangeTable &table, const EnergyStraggling::Change &change,
                                           double mass, const matter::Crossing &c, double L)
{
  const double T0 = c.E - mass;
  if (std::isfinite(change.whole))
    return EnergyStraggling::range_deficit(table, change, mass, T0, std::fabs(c.Pc), L);
  const double stopped_at = std::isfinite(change.stop_at) ? change.stop_at : L;  // [m]
  return table.range(T0) - std::min(stopped_at, c.L);
}

void Quolvar::scattering::take_time(EnergyStraggling::Change &change, const StoppingPower::TimedStretch &s,
                                    double mass, const matter::Crossing &c)
{
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
  const bool goes_on = s.T1 > 0.0;
  change.drawn = true;
  change.stop_at = not_a_number;
  change.whole = goes_on ? matter::momentum_change(mass, c.E - mass, std::fabs(c.Pc), s.T1) : not_a_number;
  change.along = goes_on ? 0.0 : not_a_number;  // (the turn composes the whole change)
}

void Quolvar::scattering::place_in_time(MatrixNd &shift, size_t i, const StoppingPower::TimedStretch &s)
{
  const Eigen::Index k = Eigen::Index(i);
  const bool stops = !(s.T1 > 0.0);
  for (int j = 0; j < 3; ++j)
    shift(k, j) = (stops ? 0.0 : shift(k, j)) + s.shift[j];
  shift(k, 3) = s.delay;
}

template <class P>
bool MultipleCoulombScattering::settle_left(Pass &pass, size_t i, const P &p, EffectSteps step,
                                            const Quolvar::matter::Crossing &c, const Slowing &slow,
                                            const RangeTable *table, bool on_its_way, bool inside,
                                            const EnergyStraggling::Change &change, ScatteringPieces &pieces,
                                            std::optional<StoppingPower::TimedStretch> &in_time)
{
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
  // One that left through a face keeps the scattering's change and way on from the face. One
  // whose own slowing along the pieces' longer way stops it short of the face stops where that
  // way ended, along the stretch, at the time its own range takes there.
  const bool left = in_time && in_time->T1 > 0.0 && in_time->after != 0.0;
  if (left && !(change.drawn && std::isfinite(change.whole))) {
    in_time.reset();
    const double depth = change.drawn ? change.stop_at * pieces.advance_at_end() : not_a_number;  // [m]
    if (std::isfinite(depth) && depth >= 0.0) {
      StoppingPower::TimedStretch s =
        Quolvar::scattering::timed_straggling(*pass.sp, *table, p, c, step, i, table->range(c.E - p.mass) - depth);
      if (!(s.T1 > 0.0))
        in_time = s;
    }
  }
  // One that goes on is placed where its own range's time to the face and its own speed beyond
  // take it, when the mean course left or stopped before the kick (the stopping power would place
  // it at the mean's stop, inside); when the mean course is still on its way to the face at the
  // kick, the stopping power's place there stands, and its next kick follows it on.
  if (left && on_its_way && slow.T1 > 0.0)
    in_time.reset();
  // One that the pieces followed out of its element before the kick: its way beyond the face up to
  // the kick, at its own speed there, along which the pieces' direction goes on from where they
  // left it at the face (the lateral place they reached inside kept). Whose straggling follows its
  // time, its own course's way (the stopping power and the straggling together place it along its
  // velocity that far beyond the face); else, when its mean course left too, the mean's.
  if (pass.lagged && pieces.followed && left && in_time && in_time->T1 > 0.0 && in_time->after > 0.0)
    pieces.beyond = in_time->speed * in_time->after;
  else if (pass.lagged && pieces.followed && !on_its_way && slow.T1 > 0.0 && !inside && table && pass.sp && !in_time) {
    const StoppingPower::TimedStretch mean = Quolvar::scattering::timed_straggling(*pass.sp, *table, p, c, step, i, 0.0);
    if (mean.T1 > 0.0 && mean.after > 0.0)
      pieces.beyond = mean.speed * mean.after;
  }
  return left;
}

template bool MultipleCoulombScattering::settle_left<Particle>(
  Pass &, size_t, const Particle &, EffectSteps, const Quolvar::matter::Crossing &, const Slowing &, const RangeTable *,
  bool, bool, const EnergyStraggling::Change &, ScatteringPieces &, std::optional<StoppingPower::TimedStretch> &);
template bool MultipleCoulombScattering::settle_left<ParticleT>(
  Pass &, size_t, const ParticleT &, EffectSteps, const Quolvar::matter::Crossing &, const Slowing &,
  const RangeTable *, bool, bool, const EnergyStraggling::Change &, ScatteringPieces &,
  std::optional<StoppingPower::TimedStretch> &);

const MultipleCoulombScattering *MultipleCoulombScattering::stop_follower(const std::shared_ptr<Element> &holder,
                                                                        const StoppingPower *sp)
{
  if (!holder || !sp || StoppingPower::of(holder).get() != sp)
    return nullptr;
  for (const auto &effect : holder->collective_effects)
    if (const auto *first = dynamic_cast<const MultipleCoulombScattering *>(effect.get())) {
      const double X0 = first->material.X0;  // [cm] (the pieces' length follows it)
      return X0 > 0.0 && std::isfinite(X0) ? first : nullptr;
    }
  return nullptr;
}

template <class P>
bool MultipleCoulombScattering::follows_stop(const P &p, const ParticleSelector &selector)
{
  return p.Q != 0.0 && StoppingPower::electron_like(p.mass) && Quolvar::matter::is_random_target(p, selector);
}

template bool MultipleCoulombScattering::follows_stop<Particle>(const Particle &, const ParticleSelector &);
template bool MultipleCoulombScattering::follows_stop<ParticleT>(const ParticleT &, const ParticleSelector &);
