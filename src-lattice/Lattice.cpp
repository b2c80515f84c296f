#include "Lattice.hh"

#include <fnmatch.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <new>
#include <stdexcept>

#include "Bunch6dMoments.hh"
#include "KahanSum.hh"
#include "ParameterChecks.hh"
#include "Exception.hh"
#include "ExtremeBrackets.hh"
#include "ForceTables.hh"
#include "Quolvar.hh"
#include "RunScope.hh"
#include "SpaceCharge.hh"
#include "TimeDependent_Field.hh"
#include "messages.hh"
#include "ParticleColumns.hh"
#include "interrupt.hh"
#include "parallel_for.hh"
#include "StepSchedule.hh"
#include "progressbar.hh"
#include "rng.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double inf = std::numeric_limits<double>::infinity();
  const char *const default_format = "%S %mean_x %mean_y %emitt_x %emitt_y";

  // Relative rounding of N S / L when S and L are compensated sums of the same lengths: a few
  // units in the last place of each sum, of the product and of the quotient.
  constexpr double schedule_rounding = 16.0 * std::numeric_limits<double>::epsilon();

  // True when the position S [m] of a pass over a lattice of length L [m] reaches a new point of
  // an N-point schedule, trunc(N S / L) > index; index then moves there. A point that N S / L
  // misses by no more than its rounding is reached: seven elements of 0.3 m give N S / L =
  // 2.9999999999999996 after the third, which is the third of seven points. A lattice of length 0
  // has no schedule points (N S / L would be NaN).
  bool reaches_new_point(int N, double S, double L, int &index)
  {
    if (!(L > 0.0))
      return false;
    const double r = double(N) * S / L;
    double k = std::trunc(r);
    if (k + 1.0 - r <= schedule_rounding * (k + 1.0))
      k += 1.0;
    if (!(k > double(index)))
      return false;
    index = k >= double(INT_MAX) ? INT_MAX : int(k);
    return true;
  }

  // True when the lattice samples the beam after an element of length Le [m] that brings the pass
  // to S [m]: after every element (N = -1: one row per element, as in a twiss table), or at the
  // N points of the schedule and after an element of no length at the place of the last sample
  // (S_sampled [m]), whose row it then takes over (one row per place, the beam as it leaves it).
  bool sample_due(int N, double S, double L, double Le, double S_sampled, int &index)
  {
    return N == -1 || reaches_new_point(N, S, L, index) || (N > 0 && Le == 0.0 && S == S_sampled);
  }

  // The direction (xp, yp, 1000) and the spin of a particle turned by the rotation R.
  void rotate_direction_and_spin(Particle &p, const Rotation &R)
  {
    const Vector3d d = R * Vector3d(p.xp, p.yp, mm_per_m);
    p.xp = mm_per_m * d[0] / d[2];
    p.yp = mm_per_m * d[1] / d[2];
    if (std::isnan(p.anomalous_magnetic_moment)) {
      p.Sx = p.Sy = p.Sz = 0.0;
    } else {
      const Vector3d s = R * Vector3d(p.Sx, p.Sy, p.Sz);
      p.Sx = s[0], p.Sy = s[1], p.Sz = s[2];
    }
  }
}

namespace {
  // The number of particles of the beam that are not good, counted in parallel.
  size_t count_not_good(const Beam &beam)
  {
    size_t total = 0;
    for (const auto &bunch : beam) {
      const auto &particles = bunch.get_particles();
      std::vector<size_t> counts(std::max<size_t>(1, Quolvar::number_of_threads), 0);
      parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(), [&](size_t chunk, size_t lo, size_t hi) {
        size_t c = 0;
        for (size_t i = lo; i < hi; ++i)
          c += !particles[i].is_valid();
        counts[chunk] = c;
      });
      for (size_t c : counts)
        total += c;
    }
    return total;
  }

  // A particle whose coordinates are no longer all numbers (an infinity or a NaN given by the
  // user, or an overflow on the way) has no place in the beam: it is lost at the face through
  // which it leaves the element, like a particle outside the aperture. Its loss marker is NaN
  // while it has none, also when it stopped being good otherwise (a lifetime made NaN by it).
  inline bool lost_for_coordinates(const Particle &p)
  {
    return std::isnan(p.S_lost) && !Quolvar::all_finite(p.x, p.xp, p.y, p.yp, p.t, p.Pc);
  }

  // The same count after an aligned element left at the local position S [m]: the loss
  // positions of its lost particles become positions along the lattice, as the frame change
  // back from the element would make them; particles with coordinates that are not finite are
  // lost at the exit, the bunch's position.
  size_t count_not_good_and_place_losses(Beam &beam, double S)
  {
    size_t total = 0;
    for (auto &bunch : beam) {
      auto &particles = bunch.get_particles();
      const double S_b = bunch.S;
      std::vector<size_t> counts(std::max<size_t>(1, Quolvar::number_of_threads), 0);
      parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(), [&](size_t chunk, size_t lo, size_t hi) {
        size_t c = 0;
        for (size_t i = lo; i < hi; ++i) {
          Particle &p = particles[i];
          const bool broken = lost_for_coordinates(p);
          if (p.is_valid() && !broken)
            continue;
          ++c;
          if (broken)
            p.S_lost = S_b;
          else if (!std::isnan(p.S_lost))
            p.S_lost = S_b - S + p.S_lost;
        }
        counts[chunk] = c;
      });
      for (size_t c : counts)
        total += c;
    }
    return total;
  }

  // After a misaligned element, back in the lattice's frame: the particles with coordinates that
  // are not finite are lost at the bunch's position (the frame change could not place them).
  void place_losses_for_coordinates(Beam &beam)
  {
    for (auto &bunch : beam) {
      auto &particles = bunch.get_particles();
      const double S_b = bunch.S;
      parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i)
          if (lost_for_coordinates(particles[i]))
            particles[i].S_lost = S_b;
      });
    }
  }
}

namespace {
  thread_local int passes_on_this_thread = 0;  // lattice passes under way on this thread, nested ones included
}

namespace {
  // Each bunch's own S after an element of length Le [m] that moved it by Le (every element but
  // one that places the beam itself, such as a volume): its S when the pass began plus the
  // compensated sum S_pass of the lengths passed, in place of the running sum, which drifts by
  // a rounding per element (1e-12 of S after 1e5 elements) and so misplaces samples and losses.
  void place_bunches_after_element(Beam &beam, const std::vector<double> &S_entry,
                                   const std::vector<double> &S_before, double Le, double S_pass, bool backward)
  {
    for (size_t b = 0; b < beam.size() && b < S_entry.size() && b < S_before.size(); ++b)
      if (beam[b].S == (backward ? S_before[b] - Le : S_before[b] + Le))
        beam[b].S = backward ? S_entry[b] - S_pass : S_entry[b] + S_pass;
  }
}

// State of one tracking pass.
struct Lattice::Pass {
  double L = 0.0;  // [m] lattice length
  double S = 0.0;  // [m] travelled: the compensated sum of the lengths passed
  KahanSum travelled;
  std::vector<double> S_entry;   // [m] each bunch's own S when the pass began
  std::vector<double> S_before;  // [m] each bunch's own S before the element being tracked
  int tt_index = 0, sc_index = 0, cfx_index = 0;
  bool sc_active = false, cfx_active = false;
  std::vector<double> sc_weights, cfx_weights;  // [m]
  size_t sc_cursor = 0, cfx_cursor = 0;
  bool beam_clean = false;        // no particle of the beam is lost (known without a scan)
  bool warned_no_engine = false;  // the missing space-charge engine was reported
  bool own_exit_sample = false;   // the last row of the result is the element's own, at its exit
  double S_sampled = std::numeric_limits<double>::quiet_NaN();  // [m] S of the lattice's last sample
  // What the beam holds, as far as samples inside blocked runs need to know; forgotten after
  // anything but a run (an element or a kick may add, remove or reorder particles).
  bool inventory_known = false;
  bool samples_in_runs = false;  // no polarised particle, few id-0 particles per bunch
  bool unfit_for_runs = false;   // element by element: the beam was found without samples_in_runs
  std::vector<std::vector<size_t>> id0;  // per bunch: indices of its id-0 particles, ascending
  std::vector<size_t> sample_after;                // run-local elements followed by a sample
  std::vector<std::vector<Bunch6d_info>> samples;  // the records of those samples
  bool entrance = false;  // the incoming beam's record is still to be taken
  size_t medium_next = 0;   // the entry the same medium of medium_depth [m] lies directly before
  double medium_depth = 0.0;
  TransportTable result;

  // The incoming beam's record, once, when one is asked for.
  void record_entrance(Beam &beam)
  {
    if (entrance)
      result.append(beam);
    entrance = false;
  }
};

namespace {
  // The inventory of the beam for samples inside runs: polarised particles are tracked one by
  // one (their samples come from the bunch afterwards), and the reference particle of a record is
  // the bunch's first id-0 particle, which the in-run samples follow (all of a bunch's id-0
  // particles, when they are few: the losses may reorder them).
  constexpr size_t max_id0_followed = 16;
  // One parallel pass over the beam, which also gives the number of particles that are not good
  // (as count_not_good).
  size_t take_inventory(const Beam &beam, bool &samples_in_runs, std::vector<std::vector<size_t>> &id0)
  {
    samples_in_runs = true;
    id0.assign(beam.size(), {});
    size_t not_good = 0;
    const size_t nthreads = std::max<size_t>(1, Quolvar::number_of_threads);
    struct Chunk {
      std::vector<size_t> id0;  // up to one more than followed
      bool polarised = false;
      size_t not_good = 0;
    };
    std::vector<Chunk> chunks(nthreads);
    for (size_t b = 0; b < beam.size(); ++b) {
      const std::vector<Particle> &particles = beam[b].get_particles();
      const size_t used = parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(),
                                       [&](size_t chunk, size_t lo, size_t hi) {
        Chunk &c = chunks[chunk];
        c.id0.clear(), c.polarised = false, c.not_good = 0;
        for (size_t i = lo; i < hi; ++i) {
          const Particle &p = particles[i];
          c.not_good += !p.is_valid();
          c.polarised |= !std::isnan(p.anomalous_magnetic_moment);
          if (p.get_id() == 0 && c.id0.size() <= max_id0_followed)
            c.id0.push_back(i);
        }
      });
      for (size_t k = 0; k < used; ++k) {
        const Chunk &c = chunks[k];
        not_good += c.not_good;
        samples_in_runs = samples_in_runs && !c.polarised;
        id0[b].insert(id0[b].end(), c.id0.begin(), c.id0.end());
      }
      samples_in_runs = samples_in_runs && id0[b].size() <= max_id0_followed;
    }
    return not_good;
  }

  // Samples inside one run keep, per sample, the statistics of every statistics block and either
  // the squared radius, |x| and |y| of every particle (bunches without a pilot) or the values kept
  // inside the pilot's brackets (about a tenth of a value per particle for large bunches; counted
  // here with a margin for their spread and for the storage they are cut from, whose pieces each
  // thread fills on its own; that storage holds the pilot's values first) until the run ends. The
  // budget bounds what a run holds, so that the storage is kept from tracking to tracking
  // (up to Lattice::kept_run_storage) rather than faulted in afresh. Each split of a run costs one
  // more gather and scatter of every particle (about as much as eight elements), so the budget
  // allows many samples' worth.
  constexpr size_t max_samples_per_run = 256;
  constexpr double kept_margin = 1.25;
}

size_t Lattice::samples_per_run(const Beam &beam, bool pilots)
{
  size_t particles = 0;
  double per_sample = 0.0;  // [bytes]
  for (const auto &bunch : beam) {
    const size_t n = bunch.size();
    particles += n;
    per_sample += double((n + statistics_block_for(n) - 1) / statistics_block_for(n) * sizeof(Bunch6dPartial));
    if (pilots && n >= pilot_bunch_minimum)
      per_sample += std::max(double(3 * sizeof(double) * pilot_size(n)),
                             kept_margin * sizeof(double) * expected_kept_share(pilot_size(n)) * double(n));
    else
      per_sample += double(3 * sizeof(double) * n);
  }
  const double allowed = std::floor(double(sample_memory_budget(particles)) / std::max(per_sample, 1.0));
  return size_t(std::clamp(allowed, 1.0, double(max_samples_per_run)));
}

size_t Lattice::sample_memory_budget(size_t particles)
{
  constexpr size_t floor = size_t(256) << 20;  // [bytes]
  constexpr size_t beams = 2;                  // [beam sizes]
  return std::max(floor, beams * particles * sizeof(Particle));
}

namespace {
  // The elements that name this lattice as their parent forget it: a parent link never outlives
  // the lattice it points to.
  void release_parent_links(std::vector<Lattice::Element_3d> &elements, const Lattice *lattice)
  {
    for (auto &entry : elements)
      if (entry.element && entry.element->parent_lattice == lattice)
        entry.element->parent_lattice = nullptr;
  }
}

Lattice::Lattice() { tt_nsteps = -1; }

Lattice::Lattice(const Lattice &other) : Lattice()
{
  Element::operator=(other);
  transport_table = other.transport_table;
  lost_particles = other.lost_particles;
  elements.reserve(other.elements.size());
  for (const auto &entry : other.elements) {
    auto copy = entry.element->clone();
    copy->parent_lattice = this;
    elements.push_back({entry.offset, std::move(copy)});
  }
}

Lattice &Lattice::operator=(const Lattice &other)
{
  if (this == &other || refuse_while_tracked("operator="))
    return *this;
  // copy everything first: the other lattice may be nested in this one, and releasing the
  // entries below may release it
  std::vector<Element_3d> copies;
  copies.reserve(other.elements.size());
  for (const auto &entry : other.elements)
    copies.push_back({entry.offset, entry.element->clone()});
  TransportTable table = other.transport_table;
  std::list<Particle> lost = other.lost_particles;
  Element::operator=(other);
  release_parent_links(elements, this);
  elements.clear();
  transport_table = std::move(table);
  lost_particles = std::move(lost);
  for (auto &entry : copies) {
    entry.element->parent_lattice = this;
    elements.push_back(std::move(entry));
  }
  return *this;
}


bool Lattice::calls_python() const
{
  if (Element::calls_python())
    return true;
  for (const auto &entry : elements)
    if (entry.element && entry.element->calls_python())
      return true;
  return false;
}

Lattice::~Lattice()
{
  release_parent_links(elements, this);
  last_element.reset();
  first_element.reset();
  lost_particles.clear();
  transport_table.clear();
  elements.clear();
}

// ---------------------------------------------------------------------------------------------
// element interface

double Lattice::get_length() const
{
  KahanSum L;
  for (const auto &entry : elements)
    L += entry.element->get_length();
  return L.compensated();
}

void Lattice::set_width(double width)
{
  if (refuse_extent("set_width", width))
    return;
  for (auto &entry : elements)
    entry.element->set_width(width);
}

void Lattice::set_height(double height)
{
  if (refuse_extent("set_height", height))
    return;
  for (auto &entry : elements)
    entry.element->set_height(height);
}

double Lattice::get_width() const { return elements.empty() ? inf : elements.front().element->get_width(); }
double Lattice::get_height() const { return elements.empty() ? inf : elements.front().element->get_height(); }

std::pair<StaticVector<3>, StaticVector<3>> Lattice::get_field(double x, double y, double z, double t) const
{
  StaticVector<3> E, B;
  double S0 = 0.0;  // [mm]
  for (const auto &entry : elements) {
    const double L = mm_per_m * entry.element->get_length();
    if (S0 <= z && z <= S0 + L) {
      const auto f = entry.element->get_field(x, y, z - S0, t);
      E += f.first;
      B += f.second;
    }
    S0 += L;
  }
  return {E, B};
}

void Lattice::accept_(Visitor &v)
{
  v.visit(this);
  for (auto &entry : elements) {
    if (v.should_stop())
      return;
    entry.element->accept_(v);
  }
}

void Lattice::accept_(ConstVisitor &v) const
{
  v.visit(this);
  for (const auto &entry : elements) {
    if (v.should_stop())
      return;
    static_cast<const Element &>(*entry.element).accept_(v);
  }
}

// A nested lattice's lost particles, placed in this lattice's frame.
void Lattice::collect_lost_from_nested_lattice(Beam &, Element_3d &entry)
{
  auto nested = dynamic_cast<Lattice *>(entry.element.get());
  if (!nested)
    return;
  const Offset &o = entry.offset;
  const bool identity = o.is_identity();
  for (Particle &p : nested->lost_particles) {
    if (!identity) {
      const Vector3d P = o * Vector3d(p.x, p.y, mm_per_m * p.S_lost);
      p.x = P[0], p.y = P[1];
      p.S_lost = P[2] / mm_per_m;
      rotate_direction_and_spin(p, o.rotation);
    }
  }
  lost_particles.splice(lost_particles.end(), nested->lost_particles);
}

// ---------------------------------------------------------------------------------------------
// tracking

std::vector<size_t> Lattice::chosen_entries(bool backward) const
{
  std::vector<size_t> order;
  const size_t n = elements.size();
  if (n == 0)
    return order;
  size_t start;
  if (!backward) {
    start = 0;
    if (first_element) {
      start = n;
      for (size_t i = 0; i < n; ++i)
        if (elements[i].element == first_element) {
          start = i;
          break;
        }
      if (start == n)
        return order;
    }
    for (size_t i = start; i < n; ++i) {
      order.push_back(i);
      if (last_element && elements[i].element == last_element)
        break;
    }
  } else {
    start = n - 1;
    if (first_element) {
      bool found = false;
      for (size_t i = n; i-- > 0;)
        if (elements[i].element == first_element) {
          start = i, found = true;
          break;
        }
      if (!found)
        return order;
    }
    for (size_t i = start + 1; i-- > 0;) {
      order.push_back(i);
      if (last_element && elements[i].element == last_element)
        break;
    }
  }
  return order;
}

// Kick points: the entrance and every element end at which trunc(N S / L) grows; each kick
// weighs half the distance to its neighbours.
std::vector<double> Lattice::kick_step_lengths(int N, const std::vector<size_t> &order, bool backward) const
{
  std::vector<double> w;
  if (N <= 0)
    return w;
  const double L = get_length();
  std::vector<double> points;
  points.reserve(order.size() + 1);
  points.push_back(0.0);
  KahanSum travelled;
  int index = 0;
  for (size_t i : order) {
    travelled += elements[i].element->get_length();
    const double S = travelled.compensated();
    if (reaches_new_point(N, S, L, index))
      points.push_back(S);
  }
  const size_t m = points.size() - 1;
  w.resize(points.size(), 0.0);
  if (m > 0) {
    w[0] = (points[1] - points[0]) / 2.0;
    for (size_t j = 1; j < m; ++j)
      w[j] = (points[j + 1] - points[j - 1]) / 2.0;
    w[m] = (points[m] - points[m - 1]) / 2.0;
  }
  if (backward)
    for (double &x : w)
      x = -x;
  return w;
}

size_t Lattice::held_bytes() const
{
  size_t bytes = Element::held_bytes();
  for (const Element_3d &entry : elements)
    if (entry.element)
      bytes += entry.element->held_bytes();
  return bytes;
}

void Lattice::sc_kick(Beam &beam, double w, bool &warned)
{
  SpaceCharge *engine = Quolvar::SC_engine.get();
  if (!engine) {
    if (!warned)
      Quolvar::warning() << "no space-charge engine is installed, the lattice's space-charge kicks are skipped\n";
    warned = true;
    return;
  }
  Quolvar::check_interrupt();
  Quolvar::release_scratch_at_run_end(Quolvar::SC_engine);
  ForceLease lease;
  std::valarray<MatrixNd> &sc_forces = lease.forces();
  sc_forces.resize(beam.size());
  for (size_t i = 0; i < beam.size(); ++i) {
    engine->compute_force(sc_forces[i], beam[i], ParticleSelector());
    beam[i].kick(sc_forces[i], w);
  }
}

void Lattice::apply_collective_effects(Beam &beam, double w, double S, double L, bool backward)
{
  Quolvar::check_interrupt();
  ForceLease lease;
  std::valarray<MatrixNd> &sc_forces = lease.forces(), &cfx_forces = lease.sums();
  cfx_forces.resize(beam.size());
  for (size_t i = 0; i < beam.size(); ++i)
    cfx_forces[i] = MatrixNd::Zero(Eigen::Index(beam[i].size()), 3);
  const double S_mm = mm_per_m * (backward ? L - S : S);
  const double dS_mm = mm_per_m * w;
  std::vector<Beam> created;
  created.reserve(collective_effects.size());
  for (const auto &effect : collective_effects) {
    sc_forces.resize(beam.size());
    created.push_back(effect->compute_force(sc_forces, beam, S_mm, dS_mm, ParticleSelector()));
    for (size_t i = 0; i < beam.size() && i < sc_forces.size(); ++i)
      if (sc_forces[i].rows() == cfx_forces[i].rows() && sc_forces[i].cols() == 3)
        cfx_forces[i] += sc_forces[i];
  }
  for (size_t i = 0; i < beam.size(); ++i)
    beam[i].kick(cfx_forces[i], w);
  for (const Beam &extra : created)
    if (!beam.empty() && extra.size() == beam.size())
      for (size_t j = 0; j < beam.size(); ++j)
        beam[j].append(extra[j].get_particles());
}

namespace {
  // The work of an element for the progress of a run [steps]: the steps of its grid (its kicks
  // and samples included), a nested lattice's the sum of its entries'.
  double progress_work(const Element &element, int depth = 0)
  {
    constexpr int deepest = 64;  // nesting followed at most
    if (auto *lattice = dynamic_cast<const Lattice *>(&element)) {
      double work = 0.0;
      if (depth < deepest)
        for (const auto &entry : lattice->get_entries())
          if (entry.element)
            work += progress_work(*entry.element, depth + 1);
      return std::max(1.0, work);
    }
    const int grid = step_grid_size(element.get_nsteps(), element.get_cfx_nsteps(), element.get_sc_nsteps(),
                                    element.get_tt_nsteps(), !element.collective_effects.empty());
    return std::max(1, grid);
  }
}

// The share of the run each chosen entry stands for, and the run's bar drawn as they are tracked.
Lattice::LatticeProgress::LatticeProgress(bool draws_, const Lattice *owner, const std::vector<Element_3d> &elements,
                                          const std::vector<size_t> &order)
  : draws(draws_)
{
  if (draws)
    Quolvar::progress_run_start(owner);
  outer = Quolvar::progress_span;
  if (!outer.owner)
    return;
  start.assign(order.size() + 1, 0.0);
  double total = 0.0;
  for (size_t r = 0; r < order.size(); ++r) {
    const Element *e = elements[order[r]].element.get();
    total += e ? progress_work(*e) : 1.0;
    start[r + 1] = total;
  }
  for (double &x : start)
    x = total > 0.0 ? outer.lo + (outer.hi - outer.lo) * (x / total) : outer.hi;
}

Lattice::LatticeProgress::~LatticeProgress()
{
  if (draws)
    Quolvar::progress_run_end();
  else if (outer.owner)
    Quolvar::progress_span = outer;
}

void Lattice::LatticeProgress::enter(size_t first, size_t last) const
{
  if (outer.owner)
    Quolvar::progress_span = {start[first], start[last], outer.owner};
}

void Lattice::LatticeProgress::after(size_t r) const
{
  if (outer.owner)
    Quolvar::progress_run_at(start[r + 1]);
}

void Lattice::track_one_element(Element_3d &entry, Beam &beam, bool backward, Pass &pass,
                                const MediumContext &medium)
{
  Element &element = *entry.element;
  // phasing on the centroid of the first bunch's good particles; an empty beam, or a first
  // bunch without a good particle, has none to give (an average over no particle would phase
  // the element on a particle at rest at t = 0)
  if (element.needs_autophase() && !beam.empty() && beam[0].get_ngood() > 0) {
    Particle reference = beam[0].get_average_particle(ParticleSelector());
    const double charge = beam[0].get_total_charge(ParticleSelector());  // [e]
    reference.N = reference.Q != 0.0 ? charge / reference.Q : 0.0;
    element.autophase(reference);
  }
  const double Le = element.get_length();
  // An aligned element over a beam without lost particles (all of them are collected after
  // every element) needs no frame change on the way in, and on the way out only the loss
  // positions of the particles it lost: one parallel pass that also counts them.
  // The element's own samples; the last of them, when taken at the exit, gives way to the
  // lattice's sample there, if the lattice takes one (the beam after the exit kicks and the
  // losses, in the lattice frame): one row per place.
  auto own_samples = [&] {
    pass.S_before.resize(beam.size());
    for (size_t b = 0; b < beam.size(); ++b)
      pass.S_before[b] = beam[b].S;
    TransportTable own = element.track_beam(beam, backward, medium);
    pass.own_exit_sample = own.size_s() > 0 && own.last_sample_at(beam);
    pass.result.append(std::move(own));
    KahanSum after = pass.travelled;
    after += Le;
    place_bunches_after_element(beam, pass.S_entry, pass.S_before, Le, after.compensated(), backward);
  };
  if (entry.offset.is_identity() && (pass.beam_clean || (pass.beam_clean = count_not_good(beam) == 0))) {
    own_samples();
    if (count_not_good_and_place_losses(beam, backward ? 0.0 : Le) != 0)
      collect_lost_from_beam(beam);
  } else {
    entry.offset.lab_to_element_frame(beam, backward ? Le : 0.0);
    own_samples();
    entry.offset.element_to_lab_frame(beam, backward ? 0.0 : Le);
    place_losses_for_coordinates(beam);
    collect_lost_from_beam(beam);
  }
  pass.beam_clean = true;
  pass.inventory_known = false;
  finish_element(entry, beam, backward, pass);
}

// After an element: the nested lattice's losses, the position, and the lattice's own sample and
// kicks when S reaches their next schedule point.
// A sample taken inside a blocked run comes from `samples`, in order.
void Lattice::finish_element(Element_3d &entry, Beam &beam, bool backward, Pass &pass,
                             std::vector<std::vector<Bunch6d_info>> *samples)
{
  const double Le = entry.element->get_length();
  collect_lost_from_nested_lattice(beam, entry);
  collect_lost_from_nested_volume(beam, entry);
  pass.travelled += Le;
  pass.S = pass.travelled.compensated();
  if (sample_due(tt_nsteps, pass.S, pass.L, Le, pass.S_sampled, pass.tt_index)) {
    const bool same_place = tt_nsteps > 0 && pass.S == pass.S_sampled;  // this row replaces the last
    pass.S_sampled = pass.S;
    if (pass.own_exit_sample || same_place)  // one row at the exit
      pass.result.drop_last_s_sample();
    if (samples && !samples->empty()) {
      pass.result.append_sample(std::move(samples->front()));
      samples->erase(samples->begin());
    } else {
      pass.result.append(beam);
    }
  }
  pass.own_exit_sample = false;
  if (pass.sc_active && reaches_new_point(sc_nsteps, pass.S, pass.L, pass.sc_index) &&
      pass.sc_cursor < pass.sc_weights.size()) {
    sc_kick(beam, pass.sc_weights[pass.sc_cursor++], pass.warned_no_engine);
    pass.inventory_known = false;
  }
  if (pass.cfx_active && reaches_new_point(cfx_nsteps, pass.S, pass.L, pass.cfx_index) &&
      pass.cfx_cursor < pass.cfx_weights.size()) {
    apply_collective_effects(beam, pass.cfx_weights[pass.cfx_cursor++], pass.S, pass.L, backward);
    pass.inventory_known = false;
  }
}

// The entries from order[first] on that can be tracked together: each can join a run, and no
// kick of the lattice falls after any of them but the last; nor does a sample, unless samples
// are taken inside the run (then at most max_samples of them).
size_t Lattice::run_end(const std::vector<size_t> &order, size_t first, const Pass &pass, bool samples_inside,
                        size_t max_samples, std::vector<size_t> &sample_after) const
{
  sample_after.clear();
  // Element by element, a column-map element after which the lattice samples the beam goes alone,
  // as a run of its own: the sample is then taken inside its pass over the particles.
  const bool one_by_one = Quolvar::tracking_block_size == 0;
  if (one_by_one && !samples_inside)
    return first;
  KahanSum travelled = pass.travelled;
  int tt_index = pass.tt_index, sc_index = pass.sc_index, cfx_index = pass.cfx_index;
  double S_sampled = pass.S_sampled;
  size_t last = first;
  while (last < order.size() && can_join_run(elements[order[last]])) {
    travelled += elements[order[last]].element->get_length();
    const double S = travelled.compensated();
    ++last;
    const bool sample = sample_due(tt_nsteps, S, pass.L, elements[order[last - 1]].element->get_length(), S_sampled,
                                   tt_index);
    if (sample)
      S_sampled = S;
    const bool sc = pass.sc_active && reaches_new_point(sc_nsteps, S, pass.L, sc_index);
    const bool cfx = pass.cfx_active && reaches_new_point(cfx_nsteps, S, pass.L, cfx_index);
    if (sample && samples_inside)
      sample_after.push_back(last - 1 - first);
    if (one_by_one)
      return sample ? last : first;
    if ((sample && (!samples_inside || sample_after.size() >= max_samples)) || sc || cfx)
      break;
  }
  return last;
}

// (a line inside a line works out the media of its own elements)
TransportTable Lattice::track_beam(Beam &beam, bool backward, const MediumContext & /*medium*/)
{
  return track_beam_recorded(beam, backward, false);
}

// The pass's lengths, its kick schedules and the kicks at the entrance; the entrance's record
// unless the first run takes it (not before kicks at the start).
void Lattice::start_pass(Pass &pass, Beam &beam, bool backward, const std::vector<size_t> &order, bool entrance)
{
  pass.L = get_length();
  pass.S_entry.resize(beam.size());
  for (size_t b = 0; b < beam.size(); ++b)
    pass.S_entry[b] = beam[b].S;
  pass.sc_active = sc_nsteps > 0;
  pass.cfx_active = cfx_nsteps >= 1 && !collective_effects.empty();
  pass.entrance = entrance;
  if (entrance)  // the entrance is sampled before the first element (alone or in a run's samples)
    pass.S_sampled = pass.S;
  if (pass.sc_active || pass.cfx_active)
    pass.record_entrance(beam);
  if (pass.sc_active)
    pass.sc_weights = kick_step_lengths(sc_nsteps, order, backward);
  if (pass.cfx_active)
    pass.cfx_weights = kick_step_lengths(cfx_nsteps, order, backward);
  if (pass.sc_active)
    sc_kick(beam, pass.sc_weights[pass.sc_cursor++], pass.warned_no_engine);
  if (pass.cfx_active)
    apply_collective_effects(beam, pass.cfx_weights[pass.cfx_cursor++], 0.0, pass.L, backward);
}

// The entries from order[r] on: a run of entries with nothing between them goes block by block,
// on a beam without lost particles (those are collected after every element, so only the
// entrance may hold some); else the one entry alone. Returns the next entry's place in order.
// Samples go inside the run when the beam allows it (see take_inventory).
size_t Lattice::track_from(const std::vector<size_t> &order, size_t r, Beam &beam, bool backward, Pass &pass,
                           LatticeProgress &progress)
{
  std::vector<size_t> &sample_after = pass.sample_after;
  std::vector<std::vector<Bunch6d_info>> &samples = pass.samples;
  // (the entrance's record, when the first run takes it, counts as one of its samples)
  auto samples_allowed = [&](bool pilots) {
    const size_t allowed = samples_per_run(beam, pilots);
    return pass.entrance && allowed > 1 ? allowed - 1 : allowed;
  };
  // (element by element, a beam found unfit for samples inside runs is not looked at again)
  const bool one_by_one = Quolvar::tracking_block_size == 0;
  size_t last = one_by_one && pass.unfit_for_runs ? r : run_end(order, r, pass, true, samples_allowed(true), sample_after);
  if (last > r && !sample_after.empty() && !pass.inventory_known) {  // (counts the lost particles too)
    pass.beam_clean = take_inventory(beam, pass.samples_in_runs, pass.id0) == 0;
    pass.inventory_known = true;
    pass.unfit_for_runs = one_by_one && !pass.samples_in_runs;
  }
  // (a beam unfit for samples inside runs ends them at its samples: element by element, no run is left)
  if (last > r && (pass.beam_clean || (pass.beam_clean = count_not_good(beam) == 0)) && !sample_after.empty() &&
      !pass.samples_in_runs)
    last = run_end(order, r, pass, false, 0, sample_after);
  if (!(last > r && pass.beam_clean)) {
    pass.record_entrance(beam);
    progress.enter(r, r + 1);
    const MediumContext medium{elements[order[r]].element.get(), 0.0,
                               same_medium_before(order, r, backward, pass.medium_next, pass.medium_depth)};
    track_one_element(elements[order[r]], beam, backward, pass, medium);
    progress.after(r);
    return r + 1;
  }
  // (element by element, the entrance's record is taken alone)
  const bool with_entrance = pass.entrance && !sample_after.empty() && !one_by_one;
  if (!with_entrance)
    pass.record_entrance(beam);
  auto positions = [&] {  // the compensated S of the pass after each element of the run
    std::vector<double> S_pass(last - r);
    KahanSum travelled = pass.travelled;
    for (size_t e = r; e < last; ++e) {
      travelled += elements[order[e]].element->get_length();
      S_pass[e - r] = travelled.compensated();
    }
    return S_pass;
  };
  progress.enter(r, last);
  if (!track_run(order, r, last, beam, backward, sample_after, pass.id0, samples, pass.S_entry, positions(), true,
                 with_entrance)) {
    last = run_end(order, r, pass, true, samples_allowed(false), sample_after);
    track_run(order, r, last, beam, backward, sample_after, pass.id0, samples, pass.S_entry, positions(), false,
              with_entrance);
  }
  if (with_entrance) {
    pass.result.append_sample(std::move(samples.front()));
    samples.erase(samples.begin());
    pass.entrance = false;
  }
  for (; r < last; ++r) {
    finish_element(elements[order[r]], beam, backward, pass, &samples);
    progress.after(r);
  }
  return r;
}

TransportTable Lattice::track_beam_recorded(Beam &beam, bool backward, bool entrance)
{
  const Quolvar::RunScope run;  // the kicks' tables and scratch are freed when the outermost run ends
  struct PassMark {
    int &n;
    explicit PassMark(int &count) : n(count) { ++n, ++passes_on_this_thread; }
    ~PassMark() { --n, --passes_on_this_thread; }
  } mark(passes_running);
  const bool nested_pass = passes_on_this_thread > 1;
  Pass pass;
  const std::vector<size_t> order = chosen_entries(backward);
  start_pass(pass, beam, backward, order, entrance);
  // One bar for the whole run, drawn by this lattice when it asks for one and no lattice around
  // it draws one; inside a run, the span of this lattice's entry is shared out among its entries
  // by their work, which long elements report as they go.
  const bool draws = verbosity > 0 && !Quolvar::progress_span.owner;
  if (draws)
    Quolvar::info() << "tracking in progress..." << std::flush;
  LatticeProgress progress(draws, this, elements, order);
  bool interrupted = false;
  std::exception_ptr callback_error, memory_error;
  try {
    for (size_t r = 0; r < order.size();) {
      Quolvar::check_interrupt();  // Ctrl-C between elements
      r = track_from(order, r, beam, backward, pass, progress);
    }
    if (draws) {
      Quolvar::progress_run_at(1.0);  // a lattice without entries
      Quolvar::progress_line_end();
    }
  } catch (const Quolvar::Interrupted &) {
    interrupted = true;  // the user asked to stop: no error of anyone's to report
  } catch (const Quolvar::EXCEPTION &) {
    Quolvar::error(Quolvar::ErrorKind::Runtime) << "tracking is interrupted\n";
  } catch (const std::bad_alloc &) {
    memory_error = std::current_exception();  // on to the caller, naming what was asked for
  } catch (...) {
    if (Quolvar::interrupt_pending()) {  // a user's callback stopped by Ctrl-C
      interrupted = true;
    } else {
      Quolvar::error(Quolvar::ErrorKind::Runtime)
          << "UserElement/UserEffect/UserField/UserVisitor error: tracking is interrupted\n";
      // a callback's error (a Python exception, pending until the outermost call returns) stops
      // the enclosing passes too: going on would call the script again with its error pending
      if (nested_pass)
        callback_error = std::current_exception();
    }
  }
  pass.record_entrance(beam);  // a lattice without entries
  trim_run_storage();
  if (callback_error)
    std::rethrow_exception(callback_error);
  if (memory_error)
    std::rethrow_exception(memory_error);
  if (interrupted)  // on to the caller (Python: the pending KeyboardInterrupt)
    throw Quolvar::Interrupted();
  return std::move(pass.result);
}

void Lattice::begin_tracking()
{
  // A warning of this call prints even if the last call ended with it; one said once per
  // process (the bunch's missing reference particle) stays said.
  Quolvar::clog_filter().reset();
  lost_particles.clear();
  transport_table.clear();
}

Beam Lattice::track(Beam beam) { return track_keeping(std::move(beam), false, nullptr); }

Beam Lattice::btrack(Beam beam) { return track_keeping(std::move(beam), true, nullptr); }

// (an element that hands back no bunch leaves none to return)
static Bunch6d first_bunch(Beam &&beam) { return beam.empty() ? Bunch6d() : std::move(beam[0]); }
Bunch6d Lattice::track(const Bunch6d &bunch) { return first_bunch(track_keeping(Beam(bunch), false, &bunch)); }
Bunch6d Lattice::btrack(const Bunch6d &bunch) { return first_bunch(track_keeping(Beam(bunch), true, &bunch)); }

namespace {
  // One warning for the particles lost where their longitudinal momentum turned non-positive
  // (marked by Pc < 0 in the lost table): a step in s cannot follow a particle that turns back,
  // not even for a moment; a volume, stepping in time, can.
  void warn_turned_back(const std::list<Particle> &lost, bool backward)
  {
    size_t n = 0;
    for (const Particle &p : lost)
      n += std::signbit(p.Pc) ? 1 : 0;
    if (n == 0)
      return;
    Quolvar::warning() << "Lattice::" << (backward ? "btrack" : "track") << "(): " << n
                       << (n == 1 ? " particle was" : " particles were")
                       << " lost because the longitudinal momentum turned non-positive (Pz <= 0, marked by Pc < 0 "
                          "in the lost-particle table): tracking in s cannot follow a particle that turns back; "
                          "track it through a Volume, which steps in time\n";
  }
}

Beam Lattice::track_keeping(Beam beam, bool backward, const Bunch6d *given)
{
  if (refuse_while_tracked(backward ? "btrack" : "track"))
    return beam;
  begin_tracking();
  const bool nested = begin_keeping_run_storage();
  try {
    transport_table.append(track_beam_recorded(beam, backward, tt_nsteps != 0 && !beam.empty()));
  } catch (...) {
    end_keeping_run_storage(nested, nullptr, nullptr);  // no beam to keep it for
    throw;
  }
  end_keeping_run_storage(nested, &beam, given);
  warn_turned_back(lost_particles, backward);
  return beam;
}

double Lattice::autophase(const Bunch6d &bunch)
{
  const Quolvar::RandomStreamKept stream;
  constexpr double failed = std::numeric_limits<double>::quiet_NaN();
  // the elements are phased on the centroid of the good particles: without any, nothing would
  // phase them but an average over no particle
  if (bunch.get_ngood() == 0) {
    Quolvar::error(Quolvar::ErrorKind::Runtime)
        << "Lattice::autophase(): the bunch has no good particle to phase the lattice with\n";
    return failed;
  }
  const Bunch6d out = track(bunch);
  if (out.size() == 0) {
    Quolvar::error(Quolvar::ErrorKind::Runtime)
        << "Lattice::autophase(): no particle of the bunch came through the lattice\n";
    return failed;
  }
  return out.get_particles()[0].Pc;
}
