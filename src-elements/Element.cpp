#include "Element.hh"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>

#include <cxxabi.h>

#include "Exception.hh"
#include "ForceTables.hh"
#include "ParticleVectorOps.hh"
#include "Quolvar.hh"
#include "RunScope.hh"
#include "SpaceCharge.hh"
#include "StepSchedule.hh"
#include "interrupt.hh"
#include "parallel_for.hh"
#include "progressbar.hh"

namespace {
  // Runs body(chunk, lo, hi) over [lo, hi): in parallel, or, when script code is involved, as one
  // chunk on the calling thread, which stops at the first exception so that no further script
  // call runs while its error is pending.
  template <class F>
  void for_particles(bool on_caller, size_t nthreads, size_t lo, size_t hi, F &&body)
  {
    if (on_caller) {
      if (hi > lo)
        body(size_t(0), lo, hi);
    } else {
      parallel_for(nthreads, lo, hi, body);
    }
  }
  template <class F>
  void for_particles(bool on_caller, size_t nthreads, size_t n, F &&body)
  {
    for_particles(on_caller, nthreads, size_t(0), n, std::forward<F>(body));
  }
  // The particle loop of a step runs in slabs of about slab_seconds of work, the first of
  // first_slab particles.
  constexpr size_t first_slab = 1024;
  constexpr double slab_seconds = 0.25;

  // Throws when a force table does not have one row per particle and three columns.
  void check_force_shape(const MatrixNd &F, const Bunch6d &bunch, const char *what)
  {
    if (size_t(F.rows()) != bunch.size() || F.cols() != 3) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << what << " returned a force table of " << F.rows() << " x " << F.cols()
          << " for a bunch of " << bunch.size() << " particles\n";
      throw Quolvar::EXCEPTION(1);
    }
  }

  // The kick of one bunch inside the element by the forces F [MeV/m] acting over dS [m]; a
  // particle the kick stops (a NaN row: stopped in matter) is lost where the kick acts,
  // S_here [m] from the element's start, as the losses at its faces are, the lattice then adding
  // the element's place.
  void kick_inside(Bunch6d &bunch, const MatrixNd &F, double dS, double S_here)
  {
    ParticleVectorOps::push_good(bunch.get_particles(), F, "Bunch6d::kick()", S_here,
                                 [dS](Particle &p, const double *f) { return p.kick(f, dS); });
  }

  constexpr double mm_per_metre = 1e3;

  // One collective-effect kick of the element's effects at S_here [m] from its start, standing for
  // kick_step [m] of the path: the forces of every effect summed, one kick, the displacements drawn
  // with the rows, and the particles the effects create appended; the effects are told the medium
  // the element belongs to.
  void collective_effect_kick(const Element &element, Beam &beam, double S_here, double kick_step,
                              const MediumContext &medium)
  {
    Quolvar::check_interrupt();
    ForceLease lease;
    std::valarray<MatrixNd> &sc_forces = lease.forces(), &cfx_forces = lease.sums();
    sc_forces.resize(beam.size());
    cfx_forces.resize(beam.size());
    for (size_t i = 0; i < beam.size(); ++i)
      cfx_forces[i] = MatrixNd::Zero(Eigen::Index(beam[i].size()), 3);
    const double S_mm = mm_per_metre * S_here;
    // each kick hands the effects the length it stands for, so that a random row drawn
    // for that length carries its variance; the impulse is that row times the same length
    const double dS_mm = mm_per_metre * kick_step;
    std::vector<Beam> created;
    created.reserve(element.collective_effects.size());
    for (const auto &effect : element.collective_effects) {
      const ParticleSelector &selector = element.particle_selector_for_collective_effects();
      created.push_back(effect->compute_force_in_medium(sc_forces, beam, S_mm, dS_mm, selector, medium));
      if (sc_forces.size() != beam.size()) {
        Quolvar::error(Quolvar::ErrorKind::Argument)
            << "a collective effect returned " << sc_forces.size() << " force tables for a beam of "
            << beam.size() << " bunches\n";
        throw Quolvar::EXCEPTION(1);
      }
      for (size_t i = 0; i < beam.size(); ++i) {
        check_force_shape(sc_forces[i], beam[i], "a collective effect");
        cfx_forces[i] += sc_forces[i];
      }
    }
    for (size_t i = 0; i < beam.size(); ++i)
      kick_inside(beam[i], cfx_forces[i], kick_step, S_here);
    // the displacements across the stretch a kick stands for, drawn with its rows, where along it
    // the particles this kick lost were lost (a third column, from the kick [mm]), the delays of
    // the others (a fourth, [mm/c]) and their turns (a fifth and sixth, x' and y' [mrad])
    for (const auto &effect : element.collective_effects)
      for (size_t i = 0; i < beam.size(); ++i) {
        MatrixNd &shift = sc_forces[i];
        if (!effect->take_displacements(shift, beam[i]) || size_t(shift.rows()) != beam[i].size() ||
            shift.cols() < 2 || shift.cols() > 6 || shift.cols() == 5)
          continue;
        auto &particles = beam[i].get_particles();
        for (size_t k = 0; k < particles.size(); ++k) {
          Particle &p = particles[k];
          if (p.is_valid()) {
            p.x += shift(Eigen::Index(k), 0), p.y += shift(Eigen::Index(k), 1);
            if (shift.cols() >= 4)
              p.t += shift(Eigen::Index(k), 3);
            if (shift.cols() == 6)
              p.xp += shift(Eigen::Index(k), 4), p.yp += shift(Eigen::Index(k), 5);
          } else if (shift.cols() >= 3 && std::isfinite(shift(Eigen::Index(k), 2)) && p.S_lost == S_here)
            p.S_lost += shift(Eigen::Index(k), 2) / mm_per_metre;
        }
      }
    for (Beam &extra : created)
      if (extra.size() == beam.size())
        for (size_t j = 0; j < beam.size(); ++j)
          if (extra[j].size() > 0)
            beam[j].append(extra[j].get_particles());
  }
}

Element::Element()
  : half_width(std::numeric_limits<double>::infinity()), half_height(std::numeric_limits<double>::infinity())
{
}

Element::Element(size_t n) : Element() { nsteps = int(n); }

Element::Element(const Element &other)
  : std::enable_shared_from_this<Element>(),
    aperture(other.aperture),
    half_width(other.half_width),
    half_height(other.half_height),
    name(other.name),
    nsteps(other.nsteps),
    cfx_nsteps(other.cfx_nsteps),
    sc_nsteps(other.sc_nsteps),
    tt_nsteps(other.tt_nsteps),
    cfx_selector(other.cfx_selector),
    sc_engine(other.sc_engine)
{
  // a copy is placed nowhere: the container that takes it sets its own link
  // the clones still refer to `other` until clone() or an assignment re-binds them
  collective_effects.reserve(other.collective_effects.size());
  for (const auto &effect : other.collective_effects)
    collective_effects.push_back(effect->clone());
}

Element &Element::operator=(const Element &other)
{
  if (this == &other)
    return *this;
  // clone first: `other` may hold effects shared with this element
  std::vector<std::shared_ptr<CollectiveEffect>> effects;
  effects.reserve(other.collective_effects.size());
  for (const auto &effect : other.collective_effects)
    effects.push_back(effect->clone());
  aperture = other.aperture;
  half_width = other.half_width;
  half_height = other.half_height;
  name = other.name;
  nsteps = other.nsteps;
  cfx_nsteps = other.cfx_nsteps;
  sc_nsteps = other.sc_nsteps;
  tt_nsteps = other.tt_nsteps;
  cfx_selector = other.cfx_selector;
  sc_engine = other.sc_engine;
  // the placement links stay this element's own: it is still where it was
  collective_effects = std::move(effects);
  bind_collective_effects();
  return *this;
}

void Element::track0_initialize(Beam &beam, bool backward)
{
  for (auto &bunch : beam)
    track0_initialize(bunch, backward);
}

void Element::track0_finalize(Beam &beam, bool backward)
{
  for (auto &bunch : beam)
    track0_finalize(bunch, backward);
}

bool Element::refuse_negative_count(const char *who, int n)
{
  if (n >= 0)
    return false;
  Quolvar::error(Quolvar::ErrorKind::Argument) << who << "(" << n
                                               << "): a count must be 0 or more; the count is not changed\n";
  return true;
}

void Element::set_sc_nsteps(int n)
{
  if (!refuse_negative_count("set_sc_nsteps", n))
    sc_nsteps = n;
}

void Element::set_cfx_nsteps(int n)
{
  if (!refuse_negative_count("set_cfx_nsteps", n))
    cfx_nsteps = n;
}

void Element::set_nsteps(int n)
{
  if (!refuse_negative_count("set_nsteps", n))
    nsteps = n;
}

bool Element::refuse_extent(const char *who, double size)
{
  if (size > 0.0)
    return false;
  Quolvar::error(Quolvar::ErrorKind::Argument)
      << who << "(" << size
      << "): a width or height must be positive, or inf for an element without sideways bound; it is not changed\n";
  return true;
}

void Element::set_width(double width)
{
  if (!refuse_extent("set_width", width))
    half_width = width * mm_per_m * 0.5;
}

void Element::set_height(double height)
{
  if (!refuse_extent("set_height", height))
    half_height = height * mm_per_m * 0.5;
}

std::pair<StaticVector<3>, StaticVector<3>> Element::get_field(double, double, double, double) const
{
  return {StaticVector<3>(), StaticVector<3>()};
}

bool Element::calls_python() const
{
  for (const auto &effect : collective_effects)
    if (effect && effect->calls_python())
      return true;
  return false;
}

void Element::get_field_columns(size_t n, const double *on, const double *x, const double *y, const double *z,
                                double t, double *Ex, double *Ey, double *Ez, double *Bx, double *By, double *Bz) const
{
  for (size_t j = 0; j < n; ++j) {
    if (on[j] == 0.0)
      continue;
    const auto field = get_field(x[j], y[j], z[j], t);
    Ex[j] = field.first[0], Ey[j] = field.first[1], Ez[j] = field.first[2];
    Bx[j] = field.second[0], By[j] = field.second[1], Bz[j] = field.second[2];
  }
}

std::pair<MatrixNd, MatrixNd> Element::get_field(const VectorNd &x, const VectorNd &y, const VectorNd &z,
                                                 const VectorNd &t) const
{
  const size_t nx = x.size(), ny = y.size(), nz = z.size(), nt = t.size();
  const size_t n = std::max({nx, ny, nz, nt});
  auto fits = [n](size_t m) { return m == n || m == 1; };
  if (!(fits(nx) && fits(ny) && fits(nz) && fits(nt))) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "in Element::get_field(), the vectors 'x', 'y', 'z', and 't' must have the same number of "
           "elements or just 1 element.\n";
    throw Quolvar::EXCEPTION(1);
  }
  try {
    MatrixNd E(n, 3), B(n, 3);
    std::unique_ptr<SerialScope> serial;
    const bool on_caller = calls_python();
    if (on_caller)
      serial = std::make_unique<SerialScope>();
    for_particles(on_caller, Quolvar::number_of_threads, n, [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        const auto field = get_field(x[nx == 1 ? 0 : i], y[ny == 1 ? 0 : i], z[nz == 1 ? 0 : i], t[nt == 1 ? 0 : i]);
        for (int k = 0; k < 3; ++k) {
          E(i, k) = field.first[k];
          B(i, k) = field.second[k];
        }
      }
    });
    return {std::move(E), std::move(B)};
  } catch (const Quolvar::Interrupted &) {
    throw;  // the user's Ctrl-C goes on to the caller as it is
  } catch (const std::bad_alloc &) {
    throw;  // memory refused: a memory error, not a failure of the field
  } catch (...) {
    throw Quolvar::EXCEPTION(1);
  }
}

std::string Element::describe() const
{
  int status = 0;
  char *demangled = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
  std::string kind = status == 0 && demangled ? demangled : "element";
  std::free(demangled);
  kind = kind.substr(0, kind.find('<'));  // the class template without its arguments
  return name.empty() ? kind : kind + " '" + name + "'";
}

void Element::add_collective_effect(std::shared_ptr<CollectiveEffect> effect)
{
  if (!effect)
    return;
  auto copy = effect->clone();
  copy->owner = weak_from_this();
  collective_effects.push_back(std::move(copy));
}

size_t Element::held_bytes() const
{
  size_t bytes = sc_engine ? sc_engine->held_bytes() : 0;
  for (const auto &effect : collective_effects)
    if (effect)
      bytes += effect->held_bytes();
  return bytes;
}

void Element::bind_collective_effects()
{
  const std::weak_ptr<Element> self = weak_from_this();
  for (auto &effect : collective_effects)
    effect->owner = self;
}


void Element::track_particles(std::vector<Particle> &particles, size_t lo, size_t hi, int from, int to, int nsteps,
                              unsigned long thread) const
{
  for (size_t k = lo; k < hi; ++k) {
    Quolvar::poll_interrupt();
    Particle &particle = particles[k];
    if (particle.is_valid())
      track0(particle, from, to, nsteps, thread);
  }
}

thread_local bool Element::phasing_trial = false;

namespace {
  // Once no particle is left, the steps have nothing to move or kick.
  bool no_particle_left(const Beam &beam)
  {
    for (const auto &bunch : beam)
      for (const Particle &particle : bunch.get_particles())
        if (particle.is_valid())
          return false;
    return true;
  }
}

// The common grid of the passage's steps, samples and kicks (one grid on which the integration
// points and the uniform places of every kind of sample and kick all lie: each kind keeps its
// places whatever the other counts); effects learn their element, and effects without steps to
// act at are told once.
int Element::prepare_passage(bool with_effects)
{
  const int N = step_grid_size(nsteps, cfx_nsteps, sc_nsteps, tt_nsteps, with_effects);
  if (N == 0) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "the step counts nsteps " << nsteps << ", sc_nsteps " << sc_nsteps << ", cfx_nsteps " << cfx_nsteps
        << " and tt_nsteps " << tt_nsteps << " need a common grid of more than " << max_common_grid
        << " intervals: choose counts with a smaller common multiple\n";
    throw Quolvar::EXCEPTION(1);
  }
  // Effects appended while the element was being built (its constructor had no owner to give
  // them, as an Absorber's own) learn their element now: some read its length.
  if (with_effects)
    for (auto &effect : collective_effects)
      if (effect && effect->owner.expired())
        effect->owner = weak_from_this();
  if (!collective_effects.empty() && cfx_nsteps <= 0 && !warned_without_cfx_steps) {
    // The effects act only at collective-effect steps: without any they would be skipped unseen.
    Quolvar::warning() << describe()
                       << " has collective effects but no collective-effect steps: set_cfx_nsteps(n) with n > 0 "
                          "to apply them\n";
    warned_without_cfx_steps = true;
  }
  return N;
}

// The samples and kicks at grid point c of N on the element of length L [m].
void Element::run_step_actions(Beam &beam, TransportTable &table, int c, int N, double L, bool backward,
                               const StepActions &actions, const MediumContext &medium, bool &warned_no_engine)
{
  const Fraction at = backward ? Fraction(N - c, N).simplify() : Fraction(c, N).simplify();
  const double S_here = at * L;  // [m] from the element's start
  for (const StepAction &action : actions) {
    switch (action.kind) {
    case StepAction::SAMPLE:
      if (c != 0 && !phasing_trial)
        table.append(beam);
      break;
    case StepAction::SC_KICK: {
      // without an engine anywhere the kicks are skipped, reported once per passage
      SpaceCharge *engine = warned_no_engine ? nullptr : Quolvar::space_charge_engine(sc_engine);
      if (!engine) {
        warned_no_engine = true;
        break;
      }
      Quolvar::check_interrupt();
      ForceLease lease;
      std::valarray<MatrixNd> &sc_forces = lease.forces();
      sc_forces.resize(beam.size());
      for (size_t i = 0; i < beam.size(); ++i) {
        engine->compute_force(sc_forces[i], beam[i], ParticleSelector());
        check_force_shape(sc_forces[i], beam[i], "the space-charge engine");
        kick_inside(beam[i], sc_forces[i], action.kick_step(), S_here);
      }
      break;
    }
    case StepAction::CFX_KICK:
      collective_effect_kick(*this, beam, S_here, action.kick_step(), medium);
      break;
    default:
      break;
    }
  }
}

// The push of every bunch from grid point p to c of N on the element of length L [m]; the
// bunches' positions become S0 + dS [m].
void Element::push_step(Beam &beam, const std::vector<double> &S0, int p, int c, int N, double L, bool backward,
                        double push_share, bool on_caller)
{
  const size_t nthreads = Quolvar::number_of_threads;
  const int from = backward ? N - p : p, to = backward ? N - c : c;
  const double dS = Fraction(c, N).simplify() * L;
  for (size_t b = 0; b < beam.size(); ++b) {
    auto &particles = beam[b].get_particles();
    // In slabs of about a quarter of a second of work, with a look for Ctrl-C between them
    // (the first, small slab measures the work per particle; a cheap element takes the rest
    // in one go). The particles move independently: the slabs change no result.
    const size_t n = particles.size();
    // (while a bar is drawn, the first slab is at most a twentieth of the particles, so
    // that a long passage shows its progress every 5 per cent)
    const size_t least_slab = Quolvar::progress_span.owner ? std::min(first_slab, (n + 19) / 20) : first_slab;
    size_t slab = std::min(n, least_slab);
    for (size_t lo0 = 0; lo0 < n;) {
      const size_t hi0 = std::min(n, lo0 + slab);
      const auto start = std::chrono::steady_clock::now();
      for_particles(on_caller, nthreads, lo0, hi0, [&](size_t thread, size_t lo, size_t hi) {
        track_particles(particles, lo, hi, from, to, N, thread);
      });
      // the bar of a lattice, between the slabs of a long passage
      const double done = (double(b) + double(hi0) / double(n)) / double(beam.size());  // of this step
      Quolvar::progress_inside((p + (c - p) * done * push_share) / N);
      if (hi0 == n)
        break;
      Quolvar::check_interrupt();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double fit = seconds > 0.0 ? double(hi0 - lo0) * slab_seconds / seconds : double(n);
      slab = size_t(std::clamp(fit, double(least_slab), double(n)));
      lo0 = hi0;
    }
    beam[b].S = backward ? S0[b] - dS : S0[b] + dS;
  }
}

// Losses at the face through which the beam leaves (the element of length L [m]).
void Element::lose_at_exit_face(Beam &beam, double L, bool backward) const
{
  const double S_exit = backward ? 0.0 : L;
  if (aperture.shape == Aperture::NONE || aperture.a == Aperture::unset || aperture.b == Aperture::unset)
    return;
  for (auto &bunch : beam) {
    auto &particles = bunch.get_particles();
    parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t lo, size_t hi) {
      for (size_t k = lo; k < hi; ++k) {
        Particle &particle = particles[k];
        if (particle.is_valid() && !aperture.is_point_inside_aperture(particle.x, particle.y))
          particle.lost_at(S_exit);
      }
    });
  }
}

TransportTable Element::track_beam(Beam &beam, bool backward, const MediumContext &medium)
{
  TransportTable table;
  try {
    std::unique_ptr<SerialScope> serial;
    const bool on_caller = calls_python();
    if (on_caller)
      serial = std::make_unique<SerialScope>();
    const double L = get_length();  // [m]
    const bool with_effects = cfx_nsteps > 0 && !collective_effects.empty();
    const int N = prepare_passage(with_effects);

    std::vector<double> S0(beam.size());  // [m]
    for (size_t i = 0; i < beam.size(); ++i)
      S0[i] = beam[i].S;
    const Quolvar::RunScope run;  // the kicks' tables and scratch are freed when the outermost run ends
    track0_initialize(beam, backward);
    const StepSchedule schedule = make_step_schedule(N, L, backward, tt_nsteps, sc_nsteps, with_effects ? cfx_nsteps : 0);

    bool warned_no_engine = false;
    int p = schedule.first_point();  // 0, a marker's
    run_step_actions(beam, table, p, N, L, backward, schedule.actions_at(p), medium, warned_no_engine);  // kicks on the beam as it entered
    bool left = !no_particle_left(beam);
    for (int c = schedule.next_point(p); c >= 0; c = schedule.next_point(c)) {
      Quolvar::check_interrupt();  // Ctrl-C between the steps of a long element
      const StepActions actions = schedule.actions_at(c);
      // a step that ends with kicks shares its part of the bar between the push and the kicks
      // (an effect's work on a long train can outweigh the push by far)
      const bool kicks_here = std::any_of(actions.begin(), actions.end(), [](const StepAction &a) {
        return a.kind == StepAction::SC_KICK || a.kind == StepAction::CFX_KICK;
      });
      if (!left) {  // no particle left: the rest of the passage only takes its samples
        const double dS = Fraction(c, N).simplify() * L;
        for (size_t b = 0; b < beam.size(); ++b)
          beam[b].S = backward ? S0[b] - dS : S0[b] + dS;
        for (const StepAction &action : actions)
          if (action.kind == StepAction::SAMPLE && c != 0 && !phasing_trial)
            table.append(beam);
        p = c;
        continue;
      }
      push_step(beam, S0, p, c, N, L, backward, kicks_here ? 0.5 : 1.0, on_caller);
      run_step_actions(beam, table, c, N, L, backward, actions, medium, warned_no_engine);
      if (kicks_here)
        Quolvar::progress_inside(double(c) / N);
      left = !no_particle_left(beam);
      p = c;
    }

    track0_finalize(beam, backward);
    lose_at_exit_face(beam, L, backward);
  } catch (const Quolvar::Interrupted &) {
    throw;  // the user's Ctrl-C goes on to the caller as it is
  } catch (const std::bad_alloc &) {
    throw;  // memory refused (a work array of the element or an effect): a memory error as it is
  } catch (...) {
    throw Quolvar::EXCEPTION(1);
  }
  return table;
}
