// The chunks of time-domain tracking: the K common steps of each particle, the drift of a
// cathode beam back to its entrance, the time no particle is in flight skipped, and the losses
// and the particles that stopped making progress taken out between chunks.
#include "VolumeTracking.hh"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <typeinfo>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <cxxabi.h>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_odeiv2.h>

#include "Quolvar.hh"
#include "UniformFieldPush.hh"
#include "Volume.hh"
#include "VolumePush.hh"
#include "interrupt.hh"

using namespace volume_motion;
using namespace volume_tracking;

// ---------------------------------------------------------------------------------------------
// the step body: one chunk of K steps for the particles [first, last) of one bunch

namespace {
  // The "leapfrog" and "analytic" steps of the particles that take a chunk one by one (a spin, a
  // start or an end inside the chunk): the chunk's steps clipped to each particle's existence,
  // its losses, and the ends of a long chunk's parts, as between two short chunks.
  struct OneByOneSteps {
    const Volume &volume;
    const ChunkSteps &chunk;
    VolumeODEParams &params;
    uint32_t *loss_parts;  // a long chunk's: the part each loss fell in (null: one part)
    double t_min, t_max;   // [mm/c] the volume's time limits

    double clamp_t(double x) const { return std::min(t_max, std::max(t_min, x)); }

    // The window [start, end] [mm/c] of step i, clipped to the particle's existence (skip: the
    // particle does not exist in it); false ends its chunk.
    bool window(const ParticleT &p, uint64_t i, double &start, double &end, bool &skip) const
    {
      const double ti = chunk.step_start(i), ti1 = clamp_t(ti + chunk.dt);
      skip = false;
      if (chunk.backward ? !(ti1 < ti) : !(ti1 > ti))
        return false;  // at or past the time limit: no step, not one back
      if (!chunk.backward) {
        if (ti > p.t1)
          return false;
        if (p.t0 > ti1)
          skip = true;
        start = std::max(p.t0, ti), end = std::min(p.t1, ti1);
      } else {
        if (p.t0 > ti)
          return false;
        if (ti1 > p.t1)
          skip = true;
        start = std::min(p.t1, ti), end = std::max(p.t0, ti1);
      }
      return true;
    }

    // A loss in step i, at its time `when` [mm/c].
    void lose(ParticleT &p, size_t idx, uint64_t i, double when) const
    {
      p.t_lost = when;
      if (loss_parts)
        loss_parts[idx] = chunk.part_of(i);
    }

    // The end of the part of a long chunk that step i ended, as between two short chunks: the
    // particle is lost at the part's end when it cannot be integrated on. True when it goes on.
    bool part_ended(ParticleT &p, size_t idx, uint64_t i) const
    {
      const uint32_t part = chunk.part_of(i);
      const double t_end = chunk.part_t[part + 1];
      if (!integrable(p)) {
        lose(p, idx, i, t_end);
        return false;
      }
      if (chunk.inside && p.t0 <= t_end && t_end <= p.t1 && between_planes(Vector3d(p.X, p.Y, p.Z), chunk.s0, chunk.s1, chunk.reach0, chunk.reach1))
        chunk.inside[part] = 1;
      return true;
    }

    void leapfrog(ParticleT &p, size_t idx) const;
    void analytic(ParticleT &p, size_t idx) const;
  };

  // Kick-drift-kick on the particle's own steps: each kick spans half a step with the field at
  // the particle's position and time, each drift a whole step at the momentum between the kicks.
  // The kick is Boris's (half the electric impulse, the magnetic rotation, the other half), which
  // turns the momentum without changing its length in a magnetic field and is undone exactly by
  // the kick of opposite time; the scheme is therefore second order and time-reversible in any E
  // and B.
  void OneByOneSteps::leapfrog(ParticleT &p, size_t idx) const
  {
    double y[10];
    load_state(p, y);
    SideWatch sides(chunk.step_starts ? &chunk.step_starts[idx] : nullptr, chunk.s0, chunk.s1, chunk.reach0, chunk.reach1, y);
    LeapfrogField f;
    bool have_field = false;
    uint64_t done = 0;  // steps gone through
    const uint64_t K = chunk.K;
    for (uint64_t i = 0; i < K; ++i) {
      Quolvar::poll_interrupt();
      sides.after(y[0], y[1], y[2]);
      if (i != 0 && chunk.ends_part(i - 1)) {
        store_state(p, y);  // the proper time taken joins the lifetime
        y[6] = 0.0;
        if (!part_ended(p, idx, i - 1))
          break;
      }
      double start, end;
      bool skip;
      if (!window(p, i, start, end, skip))
        break;
      done = i + 1;
      if (skip)
        continue;
      const double h = end - start;
      if (h == 0.0)
        continue;
      if (!have_field || f.t != start) {
        if (!leapfrog_field(params, y, start, f)) {
          lose(p, idx, i, start);
          break;
        }
      }
      sides.before(h, start, y);
      double y_start[10];
      std::copy(y, y + 10, y_start);
      boris_kick(params, f, 0.5 * h, y);
      volume_push::drift<false>(h, p.mass, y[3], y[4], y[5], y[0], y[1], y[2], y[6]);
      if (steps_across_faces(params.boxes, y_start, y, true)) {
        // across a face, or from or onto one (whose side the position does not tell): again in
        // sub-steps that end on it
        std::copy(y_start, y_start + 10, y);
        double tf = start;
        if (leapfrog_across_faces(params, y, tf, end, f) != 0) {
          lose(p, idx, i, tf);
          break;
        }
      } else {
        if (!leapfrog_field(params, y, end, f)) {
          lose(p, idx, i, leapfrog_loss_on_drift(params, y, end, h));  // where the drift leaves
          break;
        }
        boris_kick(params, f, 0.5 * h, y);
      }
      have_field = true;
      if (p.lifetime + y[6] <= 0.0) {
        lose(p, idx, i, end);
        break;
      }
    }
    sides.after(y[0], y[1], y[2]);
    store_state(p, y);
    if (chunk.in_parts() && done != 0 && p.is_valid())
      part_ended(p, idx, done - 1);
  }

  // The field frozen over each step at its middle, where a straight half step from the start
  // puts the particle: the step's impulse is then the field's mean along the path up to O(h^2),
  // and the method is of second order (taken at the start, the field lags half a step behind the
  // particle, an error of first order); in a uniform field it stays exact.
  void OneByOneSteps::analytic(ParticleT &p, size_t idx) const
  {
    const double position[3] = {p.X, p.Y, p.Z}, lifetime = p.lifetime;  // [mm], [mm/c] at the chunk's start
    SideWatch sides(chunk.step_starts ? &chunk.step_starts[idx] : nullptr, chunk.s0, chunk.s1, chunk.reach0, chunk.reach1, position);
    uint64_t done = 0;  // steps gone through
    const uint64_t K = chunk.K;
    for (uint64_t i = 0; i < K; ++i) {
      Quolvar::poll_interrupt();
      sides.after(p.X, p.Y, p.Z);
      if (i != 0 && chunk.ends_part(i - 1) && !part_ended(p, idx, i - 1))
        break;
      double start, end;
      bool skip;
      if (!window(p, i, start, end, skip))
        break;
      done = i + 1;
      if (skip)
        continue;
      const double h = end - start;
      const Vector3d r(p.X, p.Y, p.Z);
      if (!volume.aperture.is_point_inside_aperture(p.X, p.Y) && between_planes(r, params.s0, params.s1, params.reach0, params.reach1)) {
        lose(p, idx, i, start);
        break;
      }
      const double half = volume_push::half_flight(h, p.mass, p.Px, p.Py, p.Pz);  // [mm/c per MeV]
      const auto field = volume.get_field(p.X + half * p.Px, p.Y + half * p.Py, p.Z + half * p.Pz, start + 0.5 * h);
      const ParticleT p_start = p;
      if (chunk.step_starts) {
        // the proper time taken since the chunk's start, as the crossings' search takes it
        const double life = std::isfinite(lifetime) ? p.lifetime - lifetime : 0.0;
        const double y[10] = {p.X, p.Y, p.Z, p.Px, p.Py, p.Pz, life, p.Sx, p.Sy, p.Sz};
        sides.before(h, start, y);
      }
      int decay;
      double t_decay = start;
      if (std::isnan(field.first[0])) {
        // the sample ahead left an aperture: the step again in halves, lost only where the path leaves
        decay = analytic_within_apertures(params, p, t_decay, end);
      } else {
        decay = volume_push::analytic_step(p, field.first, field.second, h, move_particle_through_EBfield);
        t_decay = decay == 1 ? start : end;
        if (decay == 0 && outside_apertures(params, p.X, p.Y, p.Z)) {
          // the path left an aperture within the step: found in halves, lost where it leaves
          p = p_start;
          t_decay = start;
          decay = analytic_within_apertures(params, p, t_decay, end);
        }
      }
      const double a[3] = {p_start.X, p_start.Y, p_start.Z}, b[3] = {p.X, p.Y, p.Z};
      if (steps_across_faces(params.boxes, a, b, false)) {
        // across a face, or from one with a map: again in sub-steps that end on the faces
        p = p_start;
        t_decay = start;
        decay = analytic_across_faces(params, p, t_decay, end);
      }
      if (decay != 0) {
        lose(p, idx, i, t_decay);
        break;
      }
    }
    sides.after(p.X, p.Y, p.Z);
    if (chunk.in_parts() && done != 0 && p.is_valid())
      part_ended(p, idx, done - 1);
  }
}

// The chunk's steps of one particle with an adaptive driver or a fixed-step scheme of the
// library, from its start or the chunk's to its end or the chunk's; starts (when given): the
// particle's step start, which a fixed-step scheme moves on (SideWatch).
void VolumeTracker::drive_one(ParticleT &p, size_t b, size_t idx, size_t worker, CrossingStart *starts) const
{
  const int code = step_solver.get_odeint_algorithm_code();
  double t_s = t, t_f = std::min(volume.t_max_mm, std::max(volume.t_min_mm, t + double(K) * dt));
  if (t_f == t_s)
    return;
  if (!backward) {
    if (p.t0 > t_f || t_s > p.t1)
      return;
    if (p.t0 > t_s)
      t_s = p.t0;
    t_f = std::min(p.t1, t_f);
  } else {
    if (p.t0 > t_s || t_f > p.t1)
      return;
    if (t_s > p.t1)
      t_s = p.t1;
    t_f = std::max(p.t0, t_f);
  }
  double y[10];
  load_state(p, y);
  gsl_odeiv2_driver *d = step_solver.get_gsl_driver(worker);
  set_step_scale(d, Quolvar::scaled_norm(p.Px, p.Py, p.Pz), p.mass,
                 std::fabs(p.Q) * params_list[worker]->boxes.everywhere.energy);
  double &h = step_sizes[b][idx];
  const bool fixed = fixed_step_scheme(code);
  SideWatch sides(fixed ? starts : nullptr, s0, s1, reach0, reach1, y);
  const int status = drive(d, fixed, t_s, t_f, dt, y, h, &sides);
  bool lost = false;
  if (status == GSL_EBADFUNC) {
    gsl_odeiv2_driver_reset(d);
    lost = true;
  } else if (status != GSL_SUCCESS) {
    gsl_odeiv2_driver_reset(d);
    error_flag.store(true, std::memory_order_relaxed);
  }
  store_state(p, y);
  if (status != GSL_SUCCESS && !lost)
    note_failure(p, b, idx, t_s, status);
  if (lost || p.lifetime <= 0.0)
    p.t_lost = t_s;
}

std::string volume_tracking::element_label(const Element &element)
{
  int demangled_ok = 0;
  char *demangled = abi::__cxa_demangle(typeid(element).name(), nullptr, nullptr, &demangled_ok);
  std::string kind = demangled_ok == 0 && demangled ? demangled : "element";
  std::free(demangled);
  kind = kind.substr(0, kind.find('<'));  // the class template without its arguments
  const std::string &name = element.get_name();
  return name.empty() ? "an unnamed " + kind : kind + " '" + name + "'";
}

void VolumeTracker::note_failure(const ParticleT &p, size_t b, size_t idx, double t_reached, int status) const
{
  const std::lock_guard<std::mutex> lock(failure_mutex);
  if (beam_place(b, idx) < failure_at.load(std::memory_order_relaxed))
    failure_at.store(beam_place(b, idx), std::memory_order_relaxed);
  IntegrationFailure &f = first_failure;
  if (f.bunch != SIZE_MAX && (f.bunch < b || (f.bunch == b && f.index < idx)))
    return;  // an earlier particle of the beam failed: its line is the one written, whatever thread met it
  f = IntegrationFailure{b, idx, p.get_id(), status, t_reached, p.X, p.Y, p.Z};
}

// The second line of an integration error: the first particle that failed, the time and place
// it reached, the element whose field holds that place, and why the driver gave up.
void VolumeTracker::report_failure() const
{
  const IntegrationFailure &f = first_failure;
  if (f.bunch == SIZE_MAX)
    return;
  // the element whose box holds the place (or whose face it stands on), else the first whose
  // field reaches everywhere
  constexpr double on_face = 1e-6;  // [mm]
  const Element *element = nullptr;
  for (int boundless = 0; boundless < 2 && !element; ++boundless)
    for (const auto &entry : volume.elements) {
      const double z = volume_push::to_frame(entry.effective, f.X, f.Y, f.Z)[2];
      if (entry.element && (boundless ? entry.boundless : z >= -on_face && z <= entry.length_mm + on_face)) {
        element = entry.element.get();
        break;
      }
    }
  const std::string where =
    element ? "in the field of " + volume_tracking::element_label(*element) : "where only the volume's own fields act";
  const char *why = f.status == GSL_ENOPROG    ? "its steps fell below the shortest the time allows"
                    : f.status == GSL_EMAXITER ? "it spent the steps the chunk allows"
                                               : "the driver refused its step";
  Quolvar::error(Quolvar::ErrorKind::Runtime)
      << "particle " << f.index << " of bunch " << f.bunch << " (id " << f.id << ") could not be integrated beyond t = "
      << f.t << " mm/c at (" << f.X << ", " << f.Y << ", " << f.Z << ") mm " << where << ": " << why << "\n";
}

// The chunk's steps of bunch b (its parts, the planes they watch), as the push reads them;
// watch receives the planes and flags when a long chunk's parts are watched.
ChunkSteps VolumeTracker::chunk_steps_of(size_t b, size_t worker, const VolumeFieldView &fields, PartWatch &watch) const
{
  ChunkSteps chunk{&fields, s0, s1, t, dt, K, backward};
  chunk.reach0 = reach0, chunk.reach1 = reach1;
  if (sums_in_push)
    chunk.sums = &pushed_sums[b];
  if (spanning)
    chunk.spanned = &spanned[b];
  if (part_cuts.steps == 0) {
    // with screens the chunk is short and its crossings are searched from its start
    if (screens.empty())
      chunk.step_starts = step_start[b].data();
    return chunk;
  }
  chunk.part_cuts = part_cuts;
  chunk.part_t = part_t.data();
  chunk.loss_part = loss_part[b].data();
  if (parts_watched) {
    watch.bunch = b;
    watch.s0 = &s0, watch.s1 = &s1;
    watch.plane_flags = plane_flags[b].data();
    for (size_t k = 0; k < screens.size(); ++k) {
      watch.screens.push_back(&screens[k].frame);
      watch.screen_flags.push_back(screen_flags[k][b].data());
    }
    watch.found = &part_found[worker];
    chunk.watch = &watch;
  }
  if (speculative)
    chunk.inside = inside_at_part[worker].data();
  return chunk;
}

void VolumeTracker::step_body(Bunch6dT &bunch, size_t worker, size_t first, size_t last) const
{
  const size_t b = size_t(&bunch - &beam[0]);
  VolumeODEParams &params = *params_list[worker];
  const int code = step_solver.get_odeint_algorithm_code();
  const double t_min = volume.t_min_mm, t_max = volume.t_max_mm;
  // "leapfrog", "analytic": the particles that share the chunk's steps go over columns after this loop
  const bool columns = code == Parallel_ODE_Solver::LEAPFROG || code == Parallel_ODE_Solver::ANALYTIC;
  const VolumeFieldView fields{volume.elements, volume.aperture, volume.static_Efield, volume.static_Bfield,
                               t_min, t_max};
  PartWatch watch;
  const ChunkSteps chunk = chunk_steps_of(b, worker, fields, watch);
  const double reach = columns ? chunk_reach(chunk) : t;
  // the chunk's crossings are searched from here
  auto &starts = chunk_start[b];
  for (size_t idx = first; idx < last; ++idx) {
    const ParticleT &p = bunch.get_particles()[idx];
    starts[idx] = ChunkStart{{p.X, p.Y, p.Z, p.Px, p.Py, p.Pz, p.lifetime, p.Sx, p.Sy, p.Sz}, 0.0,
                             backward ? std::min(t, p.t1) : std::max(t, p.t0), -1};
  }
  if (chunk.step_starts)
    std::copy(starts.begin() + ptrdiff_t(first), starts.begin() + ptrdiff_t(last), chunk.step_starts + first);

  const OneByOneSteps one{volume, chunk, params, chunk.loss_part, t_min, t_max};
  for (size_t idx = first; idx < last; ++idx) {
    ParticleT &p = bunch.get_particles()[idx];
    if (!p.is_valid())
      continue;
    if (after_failure(b, idx))
      break;  // the call ends with the failure before it
    // a position, momentum or moving spin that is not a finite number (given so, or overflowed in
    // an earlier chunk) cannot be integrated: the particle alone is lost at the start of the chunk
    if (!integrable(p)) {
      p.t_lost = t;
      continue;
    }
    if (columns && shares_chunk(chunk, p, reach))
      continue;
    params.mass = p.mass;
    params.Q = p.Q;
    params.G = p.anomalous_magnetic_moment;
    params.boxes.start_particle(emission_time(p, bunch.from_cathode(), backward));
    if (code == Parallel_ODE_Solver::LEAPFROG)
      one.leapfrog(p, idx);
    else if (code == Parallel_ODE_Solver::ANALYTIC)
      one.analytic(p, idx);
    else
      drive_one(p, b, idx, worker, chunk.step_starts ? &chunk.step_starts[idx] : nullptr);
  }
  if (columns)
    push_columns(chunk, bunch, first, last, reach, code == Parallel_ODE_Solver::ANALYTIC, params);
}

double VolumeTracker::time_back_to_entrance() const
{
  double tau_max = -inf;
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles()) {
      if (!p.is_valid() || !(p.t0 <= bunch.t && bunch.t <= p.t1))
        continue;
      const double z = (Vector3d(p.X, p.Y, p.Z) / s0)[2];
      const Vector3d v = p.get_Vx_Vy_Vz() / s0.rotation;
      const double tau = z / v[2];
      if (!std::isnan(tau))
        tau_max = std::max(tau_max, tau);
    }
  return tau_max == -inf || !std::isfinite(tau_max) ? 0.0 : tau_max;
}

void VolumeTracker::move_back_to_entrance()
{
  const double tau_max = time_back_to_entrance();
  if (tau_max == 0.0)
    return;
  for (auto &bunch : beam) {
    for (ParticleT &p : bunch.get_particles())
      if (p.is_valid() && p.t0 <= bunch.t && bunch.t <= p.t1)
        p.drift(-tau_max);
    bunch.t -= tau_max;
  }
}

bool VolumeTracker::on_its_way_in(const ParticleT &p) const
{
  const Vector3d r(p.X, p.Y, p.Z);
  const Frame &F = backward ? s1 : s0;
  const double z = (r / F)[2];
  if (!(backward ? z > 0.0 : z < 0.0))  // (most are past the plane: no velocity to work out)
    return false;
  return (p.get_Vx_Vy_Vz() / F.rotation)[2] > 0.0;
}

bool VolumeTracker::another_chunk(bool limit_finite, uint64_t steps_in_phase, uint64_t total) const
{
  if (limit_finite)
    return steps_in_phase < total;
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles()) {
      // in the volume, or on its way in from anywhere upstream
      if (p.is_valid() && p.t0 <= t && t <= p.t1 &&
          (between_planes(Vector3d(p.X, p.Y, p.Z), s0, s1, reach0, reach1) || on_its_way_in(p)))
        return true;
      if (p.is_valid() && (!backward ? t < p.t0 && p.t0 < inf : t > p.t1 && p.t1 > -inf))
        return true;  // still to start (a particle whose start is infinitely far never does)
    }
  return false;
}

// A time in which no particle is in the volume or on its way in passes without a step: when
// every particle still to start starts later than the next chunk, the clock moves on to the
// earliest start (or to the phase's time limit, the caller's or the end of the emission phase),
// and the particles that left the volume (or move away from it) fly on straight for the time
// skipped, each up to its end time (a bunch whose arrival times spread over 1e12 mm/c would
// otherwise take 1e9 chunks).
// The time is stepped as usual where something would act on them on the way (flies_free).
// Under a time limit the clock jumps whole steps, so that the steps stay on the phase's grid
// and its last step ends on the limit. The kick schedules close before the jump and start again
// after it; samples and watch-point files keep their times.
void VolumeTracker::skip_empty_time(PhaseRun &ph)
{
  // with kicks, only where a run without screens may jump, and as far (their schedules restart)
  const bool kicks = n_sc != 0 || n_cfx != 0;
  const uint64_t chunk = kicks ? K_far : K;
  if (n_tt != 0 || n_wp != 0 || (kicks && !at_grid_end()))
    return;
  double next = backward ? -inf : inf;  // [mm/c] the earliest start in the direction of tracking
  uint64_t skipped = 0;                 // steps of the phase passed by the jump
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles()) {
      if (!p.is_valid())
        continue;
      if (p.t0 <= t && t <= p.t1) {
        const Vector3d r(p.X, p.Y, p.Z);
        if (between_planes(r, s0, s1, reach0, reach1))
          return;
        if (on_its_way_in(p)) {
          // on its way in from afar: the time skipped ends a step before its straight path
          // reaches the plane it enters by, like a start
          const Frame &F = backward ? s1 : s0;
          const double z = (r / F)[2], vz = (p.get_Vx_Vy_Vz() / F.rotation)[2];
          const double arrival = std::fabs(z / vz) - std::fabs(dt);  // [mm/c] from now
          if (!(arrival > 0.0))
            return;
          next = backward ? std::max(next, t - arrival) : std::min(next, t + arrival);
        }
      } else if (!backward && t < p.t0) {
        next = std::min(next, p.t0);
      } else if (backward && t > p.t1) {
        next = std::max(next, p.t1);
      }
    }
  // a lifetime that runs out on the way is left to the steps: the jump ends a whole step before it
  const double decay = time_to_first_decay();
  if (ph.limit_finite) {
    // whole steps up to the start, the phase's last step left to the chunk that ends it on its limit
    next = backward ? std::max(next, ph.limit) : std::min(next, ph.limit);
    const uint64_t left = ph.total > ph.steps ? ph.total - ph.steps - 1 : 0;
    const double span = std::max(0.0, std::min(std::fabs(next - t), decay - std::fabs(dt)));
    const double whole = std::floor(std::min(span / std::fabs(dt), max_steps));
    const uint64_t n = std::min<uint64_t>(left, uint64_t(whole));
    if (n <= chunk)
      return;
    next = t + double(n) * dt;
    skipped = n;
  } else {
    if (!std::isfinite(next))
      return;
    if (!(std::fabs(next - t) < decay - std::fabs(dt)))
      next = t + std::floor(std::min(std::max(0.0, decay - std::fabs(dt)) / std::fabs(dt), max_steps)) * dt;
    if (!(std::fabs(next - t) > std::fabs(double(chunk) * dt)))
      return;
  }
  if (!flies_free(next - t))
    return;
  ph.steps += skipped;
  if (kicks)
    close_kicks();
  fly_free(next);
  set_time(next);
  if (kicks)
    open_kicks(ph);
}

// Called between chunks while no time limit ends the call: a particle between the planes that
// came nearer to neither plane over its last window (neither on its way out nor turned back on
// its way to the plane it came in by), or whose path outgrew the budget, will not leave and is
// stopped here.
void VolumeTracker::stop_stalled()
{
  const double window = stall_window * L_ref;             // [mm/c]
  const double budget = stall_path_budget * L_ref;        // [mm]
  for (size_t b = 0; b < beam.size(); ++b) {
    auto &particles = beam[b].get_particles();
    auto &track = progress[b];
    track.resize(particles.size());
    for (size_t i = 0; i < particles.size(); ++i) {
      ParticleT &p = particles[i];
      Progress &g = track[i];
      if (!p.is_valid() || !(p.t0 <= t && t <= p.t1) || !between_planes(Vector3d(p.X, p.Y, p.Z), s0, s1, reach0, reach1))
        continue;
      const Vector3d r(p.X, p.Y, p.Z);
      const double z0 = (r / s0)[2], z1 = -(r / s1)[2];  // [mm] from each plane, inward
      const double ahead = backward ? z0 : z1, behind = backward ? z1 : z0;  // [mm] to the plane it leaves by, came in by
      if (std::isnan(g.t_start)) {
        g.X = p.X, g.Y = p.Y, g.Z = p.Z, g.t_start = t, g.ahead = ahead, g.behind = behind;
        continue;
      }
      const double elapsed = std::fabs(t - g.t_start);
      if (elapsed < window)
        continue;
      g.path += Quolvar::scaled_norm(p.X - g.X, p.Y - g.Y, p.Z - g.Z);
      if (!(ahead < g.ahead || behind < g.behind) || !(g.path <= budget)) {
        p.t_lost = t;
        ++n_stalled;
        continue;
      }
      g.X = p.X, g.Y = p.Y, g.Z = p.Z, g.t_start = t, g.ahead = ahead, g.behind = behind;
    }
  }
}

// The losses of the chunk, removed part by part as the run of short chunks would remove them:
// the particles lost in a later part are held as good while the earlier ones go, so that the
// lost list and the order of the particles kept are the same.
void VolumeTracker::remove_losses_in_parts()
{
  if (part_cuts.steps == 0) {
    remove_losses();
    return;
  }
  const uint32_t parts = uint32_t(part_cuts.parts(K));
  if (chunk_loses_none()) {
    // every index stands: the crossings part by part, and nothing to remove
    for (uint32_t m = 0; parts_watched && m < parts; ++m)
      record_part_crossings(m, nullptr);
    return;
  }
  struct Held {
    double t_lost, lifetime;
  };
  constexpr size_t gone = std::numeric_limits<size_t>::max();
  std::vector<std::vector<size_t>> now(beam.size());  // [bunch][index at the chunk's start] -> index now
  for (size_t b = 0; b < beam.size(); ++b) {
    now[b].resize(beam[b].size());
    for (size_t i = 0; i < now[b].size(); ++i)
      now[b][i] = i;
  }
  std::vector<std::vector<char>> held(beam.size());
  std::vector<std::vector<Held>> kept(beam.size());
  std::vector<std::vector<size_t>> maps;
  for (uint32_t m = 0;; ++m) {
    if (parts_watched)
      record_part_crossings(m, &now);
    if (m + 1 >= parts)
      break;
    for (size_t b = 0; b < beam.size(); ++b) {
      auto &particles = beam[b].get_particles();
      held[b].assign(particles.size(), 0);
      kept[b].resize(particles.size());
      for (size_t i = 0; i < particles.size(); ++i) {
        ParticleT &p = particles[i];
        if (p.is_valid() || loss_part[b][i] <= m)
          continue;
        held[b][i] = 1;
        kept[b][i] = {p.t_lost, p.lifetime};
        p.t_lost = NaN;
        if (!(p.lifetime > 0.0))
          p.lifetime = 1.0;
      }
    }
    remove_losses(&held, &maps);
    for (size_t b = 0; b < beam.size(); ++b) {
      const std::vector<size_t> &map = maps[b];  // empty: nothing removed
      auto &particles = beam[b].get_particles();
      std::vector<uint32_t> parts_now(particles.size(), 0);
      std::vector<size_t> position(held[b].size(), gone);  // old index -> new
      for (size_t i = 0; i < particles.size(); ++i) {
        const size_t old = map.empty() ? i : map[i];
        if (old >= held[b].size())
          continue;
        position[old] = i;
        parts_now[i] = loss_part[b][old];
        if (held[b][old])
          particles[i].t_lost = kept[b][old].t_lost, particles[i].lifetime = kept[b][old].lifetime;
      }
      loss_part[b].swap(parts_now);
      for (size_t &i : now[b])
        i = i == gone ? gone : position[i];
    }
  }
  remove_losses();
}

// Whether the long chunk just taken lost no particle, in its parts or at the entrance plane
// crossed back in one of them: then no part's end removes any, and the indices stand.
bool VolumeTracker::chunk_loses_none() const
{
  for (const auto &list : part_found)
    for (const PartCrossing &c : list)
      if (c.plane == 0 && c.p.is_valid() && goes_back_out(c.bunch, c.i))
        return false;
  std::atomic<bool> lost{false};
  for (const auto &bunch : beam)
    run_over(on_caller, bunch.size(), [&](size_t, size_t lo, size_t hi) {
      const auto &particles = bunch.get_particles();
      for (size_t i = lo; i < hi && !lost.load(std::memory_order_relaxed); ++i)
        if (!particles[i].is_valid() || !integrable(particles[i]))
          lost.store(true, std::memory_order_relaxed);
    });
  return !lost.load();
}

void VolumeTracker::remove_losses(const std::vector<std::vector<char>> *held, std::vector<std::vector<size_t>> *maps)
{
  std::vector<size_t> map;
  if (maps)
    maps->assign(beam.size(), {});
  for (size_t b = 0; b < beam.size(); ++b) {
    Bunch6dT &bunch = beam[b];
    auto &particles = bunch.get_particles();
    // (on the workers: each particle is looked at alone)
    std::atomic<bool> any{false};
    run(particles.size(), [&](size_t, size_t lo, size_t hi) {
      bool lost = false;
      for (size_t i = lo; i < hi; ++i) {
        ParticleT &p = particles[i];
        // coordinates made infinite or NaN inside the chunk: lost at its end (t)
        if (p.is_valid() && !integrable(p) && !(held && (*held)[b][i]))
          p.t_lost = t;
        lost = lost || !p.is_valid();
      }
      if (lost)
        any.store(true, std::memory_order_relaxed);
    });
    if (!any.load())
      continue;
    sums_in_push = false;  // the sample sees the particles kept
    const size_t old_size = bunch.size();
    if (loss_places.size() < beam.size())
      loss_places.resize(beam.size());
    for (size_t i = 0; i < old_size; ++i)
      if (!particles[i].is_valid()) {
        const ParticleT &q = particles[i];
        loss_places[b].emplace_back(q, Vector3d(q.X, q.Y, q.Z), q.t_lost);
      }
    const auto &lost = bunch.remove_lost_particles(&map);
    if (maps)
      (*maps)[b] = map;
    volume.lost_particles.insert(volume.lost_particles.end(), lost.begin(), lost.end());
    auto reindex = [&](std::vector<int8_t> &flags) {
      std::vector<int8_t> fresh(map.size());
      for (size_t i = 0; i < map.size(); ++i)
        fresh[i] = map[i] < old_size && map[i] < flags.size() ? flags[map[i]] : 0;
      flags.swap(fresh);
    };
    reindex(plane_flags[b]);
    reindex(entered[b]);
    for (auto &per_screen : screen_flags)
      reindex(per_screen[b]);
    std::vector<Progress> kept(map.size());
    for (size_t i = 0; i < map.size(); ++i)
      if (map[i] < old_size && map[i] < progress[b].size())
        kept[i] = progress[b][map[i]];
    progress[b].swap(kept);
    std::vector<double> kept_steps(map.size(), NaN);
    for (size_t i = 0; i < map.size(); ++i)
      if (map[i] < old_size && map[i] < step_sizes[b].size())
        kept_steps[i] = step_sizes[b][map[i]];
    step_sizes[b].swap(kept_steps);
    paths.reindex(b, map, old_size);
    auto reindex_rows = [&](MatrixNd &rows) {
      if (rows.rows() == 0)
        return;
      MatrixNd fresh = MatrixNd::Zero(Eigen::Index(map.size()), 3);
      for (size_t i = 0; i < map.size(); ++i)
        if (map[i] < size_t(rows.rows()))
          fresh.row(Eigen::Index(i)) = rows.row(Eigen::Index(map[i]));
      rows.swap(fresh);
    };
    if (!pending_records.empty()) {
      constexpr size_t gone = std::numeric_limits<size_t>::max();
      std::vector<size_t> now(old_size, gone);  // old index -> new
      for (size_t i = 0; i < map.size(); ++i)
        if (map[i] < old_size)
          now[map[i]] = i;
      for (PendingRecord &q : pending_records)
        if (q.b == b)
          q.i = q.i < old_size ? now[q.i] : gone;
    }
    if (b < sc_forces.size())
      reindex_rows(sc_forces[b]);
    if (b < cfx_own_forces.size())
      reindex_rows(cfx_own_forces[b]);
  }
}
