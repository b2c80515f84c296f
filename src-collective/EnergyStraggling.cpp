#include "EnergyStraggling.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "Element.hh"
#include "Landau.hh"
#include "MultipleCoulombScattering.hh"
#include "Quolvar.hh"
#include "RangeTable.hh"
#include "constants.hh"
#include "parallel_for.hh"
#include "interrupt.hh"

namespace {
  constexpr double xi_factor = 0.1535374638681406;    // [MeV cm^2/mol] half of 4 pi N_A r_e^2 m_e c^2
  constexpr double cm_per_m = 100.0;
  constexpr double landau_below = 0.01;   // kappa below which the loss is Landau-distributed
  constexpr double gaussian_above = 10.0; // kappa above which it is Gaussian
  constexpr double ln2 = 0.6931471805599453;
  // A step whose mean loss is below this fraction of the kinetic energy draws the variance of its
  // start (the carried variance differs from it by about that fraction).
  constexpr double carried_below = 1e-9;
  // A heavy particle's fluctuation larger than this fraction of the energy the mean loss leaves is
  // carried in range (ranged_end): the energy's deficit, T1 - dE, is its first order, and the two
  // differ by about half this fraction of the fluctuation.
  constexpr double linear_below = 0.01;
  // A step of an electron or positron radiating more than this many radiation lengths beside a
  // stopping power is followed in pieces of at most this thickness: the collision and radiative
  // fluctuations of each piece are drawn from the energy the pieces before it left (1 GeV
  // electrons through 3 X0 of tungsten stop alike at 1 and 100 kicks to the 0.3 % of 2e4 draws).
  constexpr double radiative_piece = 0.01;
  constexpr double max_radiative_pieces = 1e4;  // (a step of 100 X0 holds no electron anyway)
  // A piece at most this fraction longer than the others ends the step (no sliver of rounding).
  constexpr double last_piece_slack = 1e-9;
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
}

const Material &EnergyStraggling::checked(const Material &m)
{
  m.validate();
  return m;
}

EnergyStraggling::Regime EnergyStraggling::regime(const Material &m, double mass, double Q,
                                                 const Quolvar::matter::Crossing &c)
{
  const double beta2 = dot(c.beta, c.beta);
  const double gamma = c.E / mass;
  const double me = Quolvar::electronmass, r = me / mass;
  Regime g;
  g.xi = xi_factor * Q * Q * m.density * m.Z_A * (cm_per_m * c.L) / beta2;
  if (std::fabs(mass - me) < 0.001 * me)
    // the largest loss in one collision with an atomic electron: half the kinetic energy for an
    // electron (the two are alike, the faster one is the one that goes on: Moller), all of it for
    // a positron (Bhabha)
    g.T_max = (Q < 0.0 ? 0.5 : 1.0) * (c.E - mass);
  else
    g.T_max = 2.0 * me * beta2 * gamma * gamma / (1.0 + 2.0 * gamma * r + r * r);
  g.kappa = g.xi / g.T_max;
  return g;
}

template <class Deviates>
double EnergyStraggling::fluctuation(const Regime &r, double beta2, double, double, const Material &, double,
                                     Deviates &&draw)
{
  // Every branch removes the mean of the distribution it draws from: the fluctuation has mean
  // zero, and stopping power alone sets the mean loss. Every branch has the variance of the
  // energy loss, xi T_max (1 - beta^2/2), so that the steps of a slab add up to the slab's.
  const double h = 1.0 - 0.5 * beta2;
  if (r.kappa < landau_below) {
    // Landau, without the transfers beyond those that give the loss its variance h / kappa
    // (in units of xi^2): one uniform, by inversion of the cut distribution.
    const LandauCut cut = landau_cut_for_variance(h / r.kappa);
    return (landaur(draw.uniform() * cut.probability) - cut.mean) * r.xi;
  }
  if (r.kappa <= gaussian_above)  // Vavilov
    return (vavilov(r.kappa, beta2, draw.uniform()) - vavilov_lambda_mean(r.kappa, beta2)) * r.xi;
  // Gaussian, of the same variance (Bohr's for heavy particles, for which T_max = 2 m_e beta^2 gamma^2)
  return draw.gaussian() * std::sqrt(r.xi * r.T_max * h);
}

template <class Deviates>
double EnergyStraggling::gamma_deviate(double a, Deviates &&draw)
{
  if (a < 1.0) {
    // Gamma(a) = Gamma(a + 1) u^(1/a), taken through the logarithm (u^(1/a) underflows to 0 for a
    // small shape, as it should: most thin steps radiate nothing that counts)
    const double u = draw.uniform();
    return gamma_deviate(a + 1.0, draw) * std::exp(std::log(u) / a);
  }
  const double d = a - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double x = draw.gaussian();
    double v = 1.0 + c * x;
    if (v <= 0.0)
      continue;
    v = v * v * v;
    const double u = draw.uniform(), x2 = x * x;
    if (u < 1.0 - 0.0331 * x2 * x2 || std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v)))
      return d * v;
  }
}

template <class Deviates>
double EnergyStraggling::radiative_fluctuation(double E, double t, Deviates &&draw)
{
  if (!(t > 0.0))
    return 0.0;
  const double X = gamma_deviate(t / ln2, draw);
  return E * (std::expm1(-t) - std::expm1(-X));  // E (1 - e^-X) - E (1 - e^-t)
}

template <class Deviates>
double EnergyStraggling::radiating_along(double mass, double Q, double T0, double L, double T1,
                                         const StoppingPower &beside, const RangeTable *table, Deviates &draw,
                                         ScatteringPieces *scatter) const
{
  const double t = -mean_loss->radiative_dE_dx(mass, Q, T0) * L / (T0 + mass);  // radiation lengths
  const int n = int(std::clamp(std::ceil(t / radiative_piece), 1.0, max_radiative_pieces));
  Quolvar::matter::Crossing piece;  // the crossing of one piece, along z
  piece.L = L / n;
  // A thin step that turns the electron little scatters in one draw, but in a lattice's slab of
  // known entrance, where one draw past a right angle would lose it where the kick acts: there
  // its single piece follows it back through the medium (1 MeV electrons through a fifth of
  // their range of lead at 3000 kicks, 46 nm each: 35 % backscattered for 42 % at 1-100 kicks).
  if (n == 1 && scatter && !(scatter->piece_path(T0) < L) && !scatter->wanders())
    scatter = nullptr;
  const bool whole = n == 1 && !scatter;
  // Followed with its scattering, a step ends where its pieces, of the same length but the last,
  // reach the step's end (ScatteringPieces::path_ahead): the place its straight path reached
  // along the axis, or the end of its time. A piece is no longer than the path over which the
  // electron turns by about ScatteringPieces::piece_angle either, at the energy it starts with.
  const double full = piece.L, shortest = L / max_radiative_pieces;  // [m]
  bool more = true;
  double T = T0, heading_before = 0.0;
  bool placed = false;  // T's place in the table found for the piece (pieces followed with their scattering)
  RangeTable::Position at{};
  const double R0 = table && T0 <= table->top() ? table->range(T0) : 0.0;  // [m]
  for (double k = 0.0, cap = scatter ? max_radiative_pieces : double(n); ; ++k) {
    if (!(k < cap) && !(scatter && k < (cap = scatter->most_pieces_of(max_radiative_pieces, L, R0))))
      break;
    Quolvar::poll_interrupt();  // (up to millions of pieces for an electron wandering in a thick step)
    if (scatter) {
      if (!more)
        break;
      const double ahead = scatter->path_ahead();  // [m]
      if (!(ahead > 0.0))
        break;  // (the last piece's turn carried it there)
      placed = table && T > table->first() && T <= table->top();
      if (placed)
        at = table->at(T);  // (the residual range here, and the place the piece's slowing starts from)
      const double R = placed ? at.R : table && T <= table->top() ? table->range(T) : -1.0;  // [m]
      if (scatter->cannot_leave(R))
        return std::numeric_limits<double>::infinity();  // stops within its range of where it is
      heading_before = scatter->heading();
      const double here = std::min(
        full, std::max({shortest, scatter->piece_path(T), scatter->resolved_piece(T), scatter->least_piece(R)}));
      more = ahead > here * (1.0 + last_piece_slack);
      piece.L = more ? here : ahead;
    }
    const double E = T + mass, P = std::sqrt(T * (T + 2.0 * mass)), T_start = T;
    const double T_mean = whole    ? T1
                          : placed ? beside.step_kinetic(*table, at, mass, Q, T, piece.L, StoppingPower::any_thread)
                                   : beside.step_kinetic(table, mass, Q, T, piece.L, StoppingPower::any_thread);
    if (!(T_mean > 0.0))
      return std::numeric_limits<double>::infinity();  // stopped on the way
    piece.E = E, piece.Pc = P, piece.beta = StaticVector<3>(0.0, 0.0, P / E);
    const double beta2 = (P / E) * (P / E);
    const double collisions = fluctuation(regime(material, mass, Q, piece), beta2, E / mass, Q, material, piece.L, draw);
    // The piece keeps exp(-X) of the energy; its collision loss, the mean loss less the mean
    // radiation E (1 - exp(-t_k)), is taken before and after the radiation in equal shares on
    // average, the share before being radiated with the rest: (1 + exp(-X)) / (1 + exp(-t_k)) of it.
    const double t_k = -mean_loss->radiative_dE_dx(mass, Q, T) * piece.L / E;
    const double X = t_k > 0.0 ? gamma_deviate(t_k / ln2, draw) : 0.0;
    const double collision = (T - T_mean) + E * std::expm1(-t_k);
    T += E * std::expm1(-X) - collision * (1.0 + std::exp(-X)) / (1.0 + std::exp(-t_k)) - collisions;
    if (!(T > 0.0))
      return std::numeric_limits<double>::infinity();
    if (scatter && !scatter->piece(T_start, T, piece.L))
      break;  // lost where the piece ends: what follows does not matter
    if (scatter && !more) {  // the last piece ends the step at the goal (ScatteringPieces::short_of_goal) ...
      double kept = piece.L;
      more = scatter->turned_from(heading_before) || scatter->short_of_goal(kept);
      if (kept != piece.L)  // (its loss shared out along its path)
        T = T_start - (T_start - T) * (kept / piece.L);
      if (!(T > 0.0))
        return std::numeric_limits<double>::infinity();
    }  // ... unless it turned the particle back from the face or left it short: followed on
  }
  return T1 - T;
}

bool EnergyStraggling::draws(double step) const
{
  // No step, no medium, or a medium without electrons to collide with: nothing fluctuates.
  const bool has_electrons = material.Z_A > 0.0 && std::isfinite(material.Z_A) && material.density > 0.0 &&
                             std::isfinite(material.density);
  return step > 0.0 && material.X0 != 0.0 && has_electrons;
}

template <class P>
void EnergyStraggling::prepare(const std::vector<P> &particles, const ParticleSelector &selector,
                               StoppingPower *beside) const
{
  mean_loss->prepare_ranges(particles, selector);
  if (beside)
    beside->prepare_ranges(particles, selector);
}

template <class P, class Deviates>
EnergyStraggling::Change EnergyStraggling::change_of(const P &p, const ParticleSelector &selector,
                                                     const Quolvar::matter::Crossing &c, const StoppingPower *beside,
                                                     const RangeTable *&table, Deviates &draw,
                                                     double T_mean, ScatteringPieces *scatter) const
{
  Change out;
  const double beta2 = dot(c.beta, c.beta);
  if (!Quolvar::matter::is_random_target(p, selector) || p.Q == 0.0 || !(c.L > 0.0) || !(beta2 > 0.0))
    return out;
  out.drawn = true;
  const Regime r = regime(material, p.mass, p.Q, c);
  const double T0 = c.E - p.mass, P0 = std::fabs(c.Pc);
  const bool radiates = material.X0 > 0.0 && std::isfinite(material.X0) && StoppingPower::electron_like(p.mass);
  const bool slows = beside && beside->has_range(p.mass, p.Q);
  // (an electron beside a stopping power draws both fluctuations piece by piece: radiating_along)
  const double collisions = radiates && slows ? 0.0 : fluctuation(r, beta2, c.E / p.mass, p.Q, material, c.L, draw);
  double dE = collisions;
  if (radiates && !slows) {
    const double t = -mean_loss->radiative_dE_dx(p.mass, p.Q, T0) * c.L / c.E;  // radiation lengths
    dE += radiative_fluctuation(c.E, t, draw);
  }
  if (slows) {
    if (!table || table->mass != p.mass || table->Q != p.Q)
      table = beside->find_range_table(p.mass, p.Q);
    if (std::isnan(T_mean))
      T_mean = beside->step_kinetic(table, p.mass, p.Q, T0, c.L, StoppingPower::any_thread);
    const double T1 = T_mean;
    out.T_mean = T1;
    if (radiates)
      dE = radiating_along(p.mass, p.Q, T0, c.L, T1, *beside, table, draw, scatter);
    const bool heavy = !radiates && !StoppingPower::electron_like(p.mass);
    if (!(T1 > 0.0) && heavy) {
      // Beyond the mean range a heavy particle goes on when its own range is longer: the stopping
      // power's row takes it to rest (follower_of), this one back to where its range leaves it.
      const double T_end = ranged_end(*table, collisions, r, beta2, p.mass, p.Q, T0, c.L, T1, out.stop_at);
      if (T_end > 0.0) {
        out.whole = Quolvar::matter::momentum_change(p.mass, T0, P0, T_end);
        out.along = Quolvar::matter::along_row(p, c, p.mass, out.whole) - Quolvar::matter::along_row(p, c, p.mass, -P0);
      }
      return out;
    }
    if (!(T1 > 0.0)) {
      if (!radiates) {  // the stopping power stops the particle in the step
        out.along = 0.0;
        return out;
      }
      // Beyond the mean range an electron that radiated less than the mean may go on: the
      // stopping power's row takes it to rest (follower_of), this one back to where the pieces
      // left it (NaN: stopped).
      const double T_end = std::min(T0, T1 - dE);
      if (T_end > 0.0) {
        out.whole = Quolvar::matter::momentum_change(p.mass, T0, P0, T_end);
        out.along = Quolvar::matter::along_row(p, c, p.mass, out.whole) - Quolvar::matter::along_row(p, c, p.mass, -P0);
      }
      return out;
    }
    if (!radiates)  // (the pieces of an electron's step draw from the energy the ones before left)
      dE = carried(collisions, r, beta2, p.mass, p.Q, T0, T1);
    // From the mean loss's T1 on to T1 - dE, never above T0 (the loss is never negative); the
    // particle stops when the fluctuation takes what the mean loss left. The row is the whole
    // change less the stopping power's, so that the two add up to the whole change.
    double T_end = std::min(T0, T1 - dE);
    if (heavy && !(std::fabs(dE) <= linear_below * T1))
      T_end = ranged_end(*table, collisions, r, beta2, p.mass, p.Q, T0, c.L, T1, out.stop_at);
    if (T_end > 0.0) {
      const double mean = Quolvar::matter::momentum_change(p.mass, T0, P0, T1);
      out.whole = mean + Quolvar::matter::momentum_change(p.mass, T1, P0 + mean, T_end);
      out.along = Quolvar::matter::along_row(p, c, p.mass, out.whole) - Quolvar::matter::along_row(p, c, p.mass, mean);
    }
    return out;
  }
  if (T0 - dE > 0.0) {  // else the particle stops in the step
    double dP = Quolvar::matter::momentum_change(p.mass, T0, P0, T0 - dE);
    if (dP > 0.0 && -dE > mean_loss->thin_loss_below(p.mass, p.Q, T0, c.L)) {
      // less loss than the mean: at most the mean loss of the step comes back (a gain of energy
      // below the mean loss is one of momentum below it: P(T) is concave)
      const RangeTable *own = mean_loss->find_range_table(p.mass, p.Q);
      const double T_mean = mean_loss->step_kinetic(own, p.mass, p.Q, T0, c.L, StoppingPower::any_thread);
      dP = T_mean > 0.0 ? std::min(dP, -Quolvar::matter::momentum_change(p.mass, T0, P0, T_mean)) : dP;
    }
    out.whole = dP;
    out.along = Quolvar::matter::along_row(p, c, p.mass, dP);
  }
  return out;
}

template <class P, class Deviates>
EnergyStraggling::OwnSlowing EnergyStraggling::own_slowing(const P &p, const Quolvar::matter::Crossing &c,
                                                           const RangeTable *table, Deviates &draw) const
{
  OwnSlowing s;
  const double beta2 = dot(c.beta, c.beta);
  const Regime r = regime(material, p.mass, p.Q, c);
  const double collisions = fluctuation(r, beta2, c.E / p.mass, p.Q, material, c.L, draw);
  const double drawn = r.xi * r.T_max * (1.0 - 0.5 * beta2);  // [MeV^2] the draw's variance
  s.table = table;
  s.own = mean_loss->find_range_table(p.mass, p.Q);
  s.T0 = c.E - p.mass;
  s.R0 = table->range(s.T0);
  s.z = drawn > 0.0 && s.own && s.T0 <= s.own->top() ? collisions / std::sqrt(drawn) : 0.0;
  s.placed = s.T0 > table->first();
  if (s.placed)
    s.start = table->at(s.T0);
  if (s.z != 0.0)
    s.G0 = s.own->variance_integral(s.T0);
  return s;
}

double EnergyStraggling::OwnSlowing::deficit_to(double T1) const
{
  return z == 0.0 ? 0.0 : z * std::sqrt(std::max(0.0, own->range_variance_from(G0, T1)));
}

double EnergyStraggling::OwnSlowing::kinetic_at(double x) const
{
  const double T1 = placed ? table->after(start, x) : table->after(T0, x);
  const double reach = R0 - x - deficit_to(T1);  // [m]
  return reach > 0.0 ? std::min(T0, table->kinetic(reach)) : 0.0;
}

double EnergyStraggling::range_deficit(const RangeTable &table, const Change &change, double mass, double T0,
                                       double P0, double L)
{
  const double R_mean = change.T_mean > 0.0 ? table.range(change.T_mean) : table.range(T0) - L;  // [m]
  if (std::isfinite(change.whole)) {
    const double P = P0 + change.whole;
    const double T_end = P * P / (std::hypot(mass, P) + mass);  // (without the cancellation of E - m)
    return R_mean - table.range(T_end);
  }
  return R_mean - ((std::isfinite(change.stop_at) ? change.stop_at : L) - L);  // (its own range: to stop_at)
}

double EnergyStraggling::carried(double collisions, const Regime &r, double beta2, double mass, double Q, double T0,
                                 double T1) const
{
  // Steps that lose next to nothing keep the draw (the difference of the table's integral would
  // be rounding): the variance there is the start's to that fraction.
  if (!(T1 < T0 * (1.0 - carried_below)))
    return collisions;
  const RangeTable *own = mean_loss->find_range_table(mass, Q);
  if (!own || !(T0 <= own->top()))
    return collisions;
  const double drawn = r.xi * r.T_max * (1.0 - 0.5 * beta2);  // [MeV^2] the draw's variance
  const double wanted = own->carried_variance(T0, T1);
  return wanted > 0.0 && drawn > 0.0 ? collisions * std::sqrt(wanted / drawn) : collisions;
}

double EnergyStraggling::ranged_end(const RangeTable &table, double collisions, const Regime &r, double beta2,
                                    double mass, double Q, double T0, double L, double T1, double &stop_at) const
{
  const RangeTable *own = mean_loss->find_range_table(mass, Q);
  const double drawn = r.xi * r.T_max * (1.0 - 0.5 * beta2);  // [MeV^2] the draw's variance
  if (!own || !(T0 <= own->top()) || !(T0 <= table.top()) || !(drawn > 0.0))
    return T1 > 0.0 ? std::min(T0, T1 - collisions) : 0.0;
  // the draw in units of its spread, times the range's spread over the step (more loss: shorter)
  const double deficit = collisions / std::sqrt(drawn) * std::sqrt(std::max(0.0, own->range_variance(T0, T1)));
  const double reach = table.range(T0) - deficit;  // [m] the particle's own range from the step's start
  if (reach > L)
    return std::min(T0, table.kinetic(reach - L));
  stop_at = std::clamp(reach, 0.0, L);
  return 0.0;
}

const EnergyStraggling *EnergyStraggling::follower_of(const std::shared_ptr<Element> &holder, const StoppingPower *sp,
                                                     double step)
{
  if (!holder || StoppingPower::of(holder).get() != sp)
    return nullptr;
  for (const auto &effect : holder->collective_effects)
    if (const auto *first = dynamic_cast<const EnergyStraggling *>(effect.get()))
      return first->draws(step) ? first : nullptr;
  return nullptr;
}

bool EnergyStraggling::carried(const std::shared_ptr<Element> &holder) const
{
  // The element's first straggling and its first scattering pair up, in either order.
  if (!holder)
    return false;
  const EnergyStraggling *first = nullptr;
  const MultipleCoulombScattering *scattering = nullptr;
  for (const auto &effect : holder->collective_effects) {
    if (!first)
      first = dynamic_cast<const EnergyStraggling *>(effect.get());
    if (!scattering)
      scattering = dynamic_cast<const MultipleCoulombScattering *>(effect.get());
  }
  return first == this && scattering && scattering->get_material().X0 != 0.0;
}

bool EnergyStraggling::in_time(const StoppingPower *beside, const ParticleT &p, Quolvar::matter::Crossing &c,
                               double dt, double lag, const ParticleSelector &selector, const RangeTable *&table,
                               MatrixNd &back, size_t i, Quolvar::matter::EngineDeviates &draw, MatrixNd &force) const
{
  if (!beside || !beside->has_range(p.mass, p.Q) || !follows(p, selector))
    return false;
  if (!table || table->mass != p.mass || table->Q != p.Q)
    table = beside->find_range_table(p.mass, p.Q);
  const double T0 = c.E - p.mass;
  // drawn along the mean loss's path in the particle's time (the drift's when the mean loss stops it)
  if (const double L = beside->timed_path(table, p.mass, p.Q, T0, dt, lag, c.L); std::isfinite(L))
    c.L = L;
  if (!beside->straggles_in_time(table, p.mass, T0, dt, lag))
    return false;
  const Change change = change_of(p, selector, c, beside, table, draw);
  if (!change.drawn)
    return true;
  const double deficit = range_deficit(*table, change, p.mass, T0, std::fabs(c.Pc), c.L);
  const StoppingPower::TimedStretch s = beside->straggled_in_time(*table, p, c, dt, lag, deficit);
  const Eigen::Index k = Eigen::Index(i);
  for (int j = 0; j < 3; ++j)
    force(k, j) = s.row[j], back(k, j) = s.shift[j];
  back(k, 3) = s.delay;
  return true;
}

template <class BUNCH>
BUNCH EnergyStraggling::compute_force_(MatrixNd &force, const BUNCH &bunch, EffectSteps step,
                                       const ParticleSelector &selector) const
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  force.setZero(Eigen::Index(N), 3);
  if (step.whole(N) == 0 || !draws(step.common))
    return BUNCH();
  // The scattering just before this effect draws the fluctuation with its turn (see
  // MultipleCoulombScattering.hh): its rows hold both.
  const std::shared_ptr<Element> holder = owner.lock();
  if (carried(holder))
    return BUNCH();
  // The stopping power acting beside this effect: the fluctuation then rides on its loss.
  const std::shared_ptr<StoppingPower> beside = StoppingPower::of(holder);
  prepare(particles, selector, beside.get());
  // In a volume, a particle its fluctuation stops is placed at the end of its stretch (the mean
  // loss's stops are the stopping power's).
  constexpr bool time_based = std::is_same_v<BUNCH, Bunch6dT>;
  const bool lagged = time_based && step.lag != nullptr;
  MatrixNd back;
  if (lagged)
    back.setZero(Eigen::Index(N), 4);
  // In a lattice, where the particles it stops ended their range (the stretch of the slab the kick
  // stands for, as the scattering's)
  const double thickness_mm = holder ? 1e3 * holder->get_length() : 0.0;
  // [1/m] the s-based frame's curvature in the element's body: a bend's paths run (1 + h x) ds
  const Element *frame = step.medium.element ? step.medium.element : holder.get();
  const double curvature = frame ? frame->path_curvature() : 0.0;
  const bool placing = !time_based && std::isfinite(step.at_mm) && thickness_mm > 0.0 &&
                       std::isfinite(thickness_mm) && step.common > 0.0;
  const double h = std::min(step.common, thickness_mm);  // [mm]
  if (placing) {
    back.setZero(Eigen::Index(N), 3);
    back.col(2).setConstant(std::numeric_limits<double>::quiet_NaN());
  }
  const Quolvar::RandomCall draws;
  const Quolvar::ParticleKeys keys = step.keys(particles);
  Quolvar::for_each_block(N, [&](size_t lo, size_t hi) {
    const RangeTable *table = nullptr;
    for (size_t i = lo; i < hi; ++i) {
      Quolvar::poll_interrupt();  // (an electron's step radiating in many pieces takes a while)
      const auto &p = particles[i];
      Quolvar::ParticleStream engine = draws.stream(keys(i, p.get_id()));
      Quolvar::matter::EngineDeviates draw{engine};
      Quolvar::matter::Crossing c = Quolvar::matter::crossing(p, step[i], curvature);
      if constexpr (time_based)
        if (lagged && in_time(beside.get(), p, c, step[i], (*step.lag)[i], selector, table, back, i, draw, force))
          continue;
      const Change change = change_of(p, selector, c, beside.get(), table, draw);
      if (!change.drawn)
        continue;
      const StaticVector<3> F = Quolvar::matter::along_velocity(c.beta, change.along);
      force(i, 0) = F[0], force(i, 1) = F[1], force(i, 2) = F[2];
      if (placing && std::isnan(change.along) && std::isfinite(change.stop_at))
        back(Eigen::Index(i), 2) = Quolvar::matter::stop_from_kick(c, step.at_mm, h, thickness_mm, change.stop_at);
      if (lagged && std::isnan(change.along) && step[i] != 0.0) {
        // back to where its own range ended (the stretch began |beta| (lag + dt / 2) behind it),
        // or to the stretch's end
        const double lever = 1e3 * c.L * (*step.lag)[i] / step[i];  // [mm]
        const StaticVector<3> d =
          std::isfinite(change.stop_at)
            ? Quolvar::matter::along_velocity(c.beta, -std::max(0.0, lever + 0.5e3 * c.L - 1e3 * change.stop_at))
            : Quolvar::matter::back_to_stretch_end(c, 1e3 * c.L, lever);
        back(Eigen::Index(i), 0) = d[0], back(Eigen::Index(i), 1) = d[1], back(Eigen::Index(i), 2) = d[2];
      }
    }
  });
  if constexpr (time_based) {
    if (lagged)
      Quolvar::matter::keep_displacements(stops, bunch, back);
  } else {
    if (placing)
      Quolvar::matter::keep_displacements(stops_s, bunch, back);
  }
  return BUNCH();
}

bool EnergyStraggling::take_displacements(MatrixNd &shift, const Bunch6dT &bunch)
{
  return Quolvar::matter::take_kept(stops, bunch, shift);
}

Bunch6d EnergyStraggling::compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                                        const ParticleSelector &selector)
{
  EffectSteps step(dS_mm);
  step.at_mm = S_mm;
  return compute_force_(force, bunch, step, selector);
}

bool EnergyStraggling::take_displacements(MatrixNd &shift, const Bunch6d &bunch)
{
  return Quolvar::matter::take_kept(stops_s, bunch, shift);
}

template Bunch6d EnergyStraggling::compute_force_<Bunch6d>(MatrixNd &, const Bunch6d &, EffectSteps,
                                                           const ParticleSelector &) const;
template Bunch6dT EnergyStraggling::compute_force_<Bunch6dT>(MatrixNd &, const Bunch6dT &, EffectSteps,
                                                             const ParticleSelector &) const;
template void EnergyStraggling::prepare<Particle>(const std::vector<Particle> &, const ParticleSelector &,
                                                 StoppingPower *) const;
template void EnergyStraggling::prepare<ParticleT>(const std::vector<ParticleT> &, const ParticleSelector &,
                                                  StoppingPower *) const;
template EnergyStraggling::Change EnergyStraggling::change_of<Particle, Quolvar::matter::EngineDeviates>(
  const Particle &, const ParticleSelector &, const Quolvar::matter::Crossing &, const StoppingPower *,
  const RangeTable *&, Quolvar::matter::EngineDeviates &, double, ScatteringPieces *) const;
template EnergyStraggling::Change EnergyStraggling::change_of<ParticleT, Quolvar::matter::EngineDeviates>(
  const ParticleT &, const ParticleSelector &, const Quolvar::matter::Crossing &, const StoppingPower *,
  const RangeTable *&, Quolvar::matter::EngineDeviates &, double, ScatteringPieces *) const;
template EnergyStraggling::OwnSlowing
EnergyStraggling::own_slowing<Particle, Quolvar::matter::EngineDeviates>(const Particle &, const Quolvar::matter::Crossing &,
                                                                        const RangeTable *, Quolvar::matter::EngineDeviates &) const;
template EnergyStraggling::OwnSlowing
EnergyStraggling::own_slowing<ParticleT, Quolvar::matter::EngineDeviates>(const ParticleT &, const Quolvar::matter::Crossing &,
                                                                         const RangeTable *, Quolvar::matter::EngineDeviates &) const;
template double EnergyStraggling::fluctuation<Quolvar::matter::EngineDeviates &>(
  const Regime &, double, double, double, const Material &, double, Quolvar::matter::EngineDeviates &);
template double EnergyStraggling::radiative_fluctuation<Quolvar::matter::FixedDeviates &>(
  double, double, Quolvar::matter::FixedDeviates &);
template double EnergyStraggling::fluctuation<Quolvar::matter::FixedDeviates &>(
  const Regime &, double, double, double, const Material &, double, Quolvar::matter::FixedDeviates &);
