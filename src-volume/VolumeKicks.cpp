// The kicks of time-domain tracking: space charge and the collective effects, each on its own
// schedule whose kicks stand for the time from the middle of the interval before to the middle
// of the interval after (weights 0.5, 1, ..., 1, 0.5 when a phase is a whole number of
// intervals), and the outputs that fall due with them.
#include "VolumeTracking.hh"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "Quolvar.hh"
#include "SpaceCharge.hh"
#include "Volume.hh"
#include "messages.hh"

using namespace volume_motion;
using namespace volume_tracking;

// The kick's time for a particle that exists now, in units of the kick's own time: a particle
// that did not exist at the kick before (emitted from a cathode since) takes the force from its
// start, not from the start of the window, which no kick gave it; one whose existence ends before
// the next kick takes it up to its end. 1 for every other particle.
double VolumeTracker::KickWindow::share(const ParticleT &p, bool forward) const
{
  const double born = forward ? p.t0 : p.t1, ends = forward ? p.t1 : p.t0;  // [mm/c] in the direction of tracking
  const bool new_since_last = forward ? born > last : born < last;
  const bool gone_by_next = forward ? ends < next : ends > next;
  if (!new_since_last && !gone_by_next)
    return 1.0;
  if (!(time != 0.0))
    return 1.0;
  const double start = new_since_last ? born : from, end = gone_by_next ? ends : to;
  return (end - start) / time;
}

// A particle emitted from a cathode since the kick before takes the force for its own time only
// (likewise one whose existence ends before the next kick).
void VolumeTracker::sc_kick(const KickWindow &k)
{
  if (!Quolvar::SC_engine) {
    if (!warned_no_engine)
      Quolvar::error(Quolvar::ErrorKind::Runtime)
          << "Volume::track(): 'sc_dt_mm' is set but no space-charge engine is installed; the "
             "space-charge kicks are skipped\n";
    warned_no_engine = true;
    return;
  }
  Quolvar::release_scratch_at_run_end(Quolvar::SC_engine);
  sc_forces.resize(beam.size());
  for (size_t b = 0; b < beam.size(); ++b) {
    Bunch6dT &bunch = beam[b];
    MatrixNd &F = sc_forces[b];
    if (bunch.size() == 0) {
      F = MatrixNd();
      continue;
    }
    sc_forces_of(F, bunch);
    const auto &particles = bunch.get_particles();
    bool whole = size_t(F.rows()) == particles.size() && F.cols() == 3;
    for (size_t i = 0; whole && i < particles.size(); ++i)
      whole = !sel_exists(particles[i]) || k.share(particles[i], !backward) == 1.0;
    if (whole) {
      bunch.kick(F, k.time, sel_exists);
      continue;
    }
    sc_scaled = F;
    for (size_t i = 0; i < particles.size() && i < size_t(sc_scaled.rows()); ++i)
      if (sel_exists(particles[i]))
        sc_scaled.row(Eigen::Index(i)) *= k.share(particles[i], !backward);
    bunch.kick(sc_scaled, k.time, sel_exists);
  }
}

// The time of the next kick of interval n steps, seen from the end of the present chunk (an end of
// the chunks of a run without screens, K_far steps each): the end of the first later such chunk
// that passes a multiple of n steps, or the end of the phase when that comes first (exact under a
// time limit; without one the beam may leave the volume sooner).
double VolumeTracker::next_kick_time(uint64_t n, uint64_t steps_in_phase, uint64_t total, bool limit_finite) const
{
  const uint64_t next_multiple = (counter / n + 1) * n;
  uint64_t chunks = (next_multiple - counter + K_far - 1) / K_far;
  if (limit_finite) {
    const uint64_t left = total > steps_in_phase ? (total - steps_in_phase + K_far - 1) / K_far : 1;
    chunks = std::min(chunks, left);
  }
  return std::min(volume.t_max_mm, std::max(volume.t_min_mm, t + double(chunks) * double(K_far) * dt));
}

// The time [mm/c] a kick of this schedule applies now (signed like dt): the rest of the interval
// since the previous kick, plus half of the interval up to t_next unless the kick closes the phase.
VolumeTracker::KickWindow VolumeTracker::kick_time(KickClock &clock, bool closing, double t_next) const
{
  KickWindow k;
  k.from = clock.t_last + clock.ahead;
  k.last = clock.t_last;
  k.next = closing ? t : t_next;
  const double behind = (t - clock.t_last) - clock.ahead;
  clock.ahead = closing ? 0.0 : 0.5 * (t_next - t);
  clock.t_last = t;
  k.to = t + clock.ahead;
  k.time = behind + clock.ahead;
  return k;
}

// The elements' effects act for the time each particle spent inside them since the previous
// kick, the volume's own over the kick's window (for the part of it in which each particle
// exists). A window against the direction of time (a beam that left the volume before the kick
// foreseen, so that the kick before applied too much) is not asked of the effects, which cannot
// scatter or radiate backwards: the excess is taken back at the forces of the kick before.
void VolumeTracker::cfx_kick(const KickWindow &k)
{
  const double dt_c = double(n_cfx) * dt;
  const double w = k.time / dt_c > 0.0 ? k.time / dt_c : 0.0;
  const double w_back = k.time / dt_c < 0.0 ? k.time / dt_c : 0.0;
  std::valarray<MatrixNd> before;
  if (w_back != 0.0)
    before = cfx_own_forces;
  paths.list_crossed();
  auto [has_force, created] =
    volume.accumulate_forces_over_paths(cfx_forces, beam, paths, dt_c, w, sel_exists, &cfx_own_forces);
  for (PendingRecord &q : pending_records)
    q.total = paths.time_inside(q.b, q.i);
  paths.clear_times();
  extend_screen_sides(created);
  settle_element_effects(dt_c, w);
  if (w_back != 0.0) {
    for (size_t b = 0; b < beam.size() && b < before.size() && b < cfx_forces.size(); ++b) {
      const auto &particles = beam[b].get_particles();
      const MatrixNd &own = before[b];
      MatrixNd &rows = cfx_forces[b];
      bool any = false;
      for (size_t i = 0; i < particles.size() && i < size_t(own.rows()) && i < size_t(rows.rows()); ++i) {
        if (!sel_exists(particles[i]))
          continue;
        const double share = k.share(particles[i], !backward);
        for (int c = 0; c < 3; ++c)
          rows(Eigen::Index(i), c) += own(Eigen::Index(i), c) * w_back * share;
        any = true;
      }
      if (any && b < has_force.size())
        has_force[b] = true;
    }
    cfx_own_forces = std::move(before);  // the forces the latest kick stood for
  }
  for (size_t b = 0; b < beam.size() && b < cfx_own_forces.size() && b < cfx_forces.size(); ++b) {
    const auto &particles = beam[b].get_particles();
    const MatrixNd &own = cfx_own_forces[b];
    MatrixNd &rows = cfx_forces[b];
    for (size_t i = 0; i < particles.size() && i < size_t(own.rows()) && i < size_t(rows.rows()); ++i) {
      const double share = sel_exists(particles[i]) ? k.share(particles[i], !backward) : 1.0;
      if (share != 1.0)
        for (int c = 0; c < 3; ++c)
          rows(Eigen::Index(i), c) += own(Eigen::Index(i), c) * w * (share - 1.0);
    }
  }
  for (size_t b = 0; b < beam.size() && b < has_force.size(); ++b)
    if (has_force[b]) {
      beam[b].kick(cfx_forces[b], dt_c, sel_exists);
      move_across_stretches(b);
    }
  if (has_radiation)
    volume.radiative_polarization_step(beam, dt_c * w);
  for (size_t b = 0; b < beam.size() && b < created.size(); ++b)
    if (created[b].size() != 0) {
      number_particles(created[b].get_particles());
      beam[b].append(created[b].get_particles());
      plane_flags[b].resize(beam[b].size(), 0);
      mark_entered(b, entered[b].size());
      progress[b].resize(beam[b].size());
      step_sizes[b].resize(beam[b].size(), NaN);
      paths.extend(b, beam[b].size());
    }
}

// The elements' effects act where each particle is at the kick, for the stretch of its path
// inside them behind it: the particles of bunch b take the displacements the effects drew across
// those stretches, and one that stopped in matter (lost at this kick) is placed where it stopped,
// lost at the time it reached that place (its drift back, plus the delay its slowing gave it).
void VolumeTracker::move_across_stretches(size_t b)
{
  const std::valarray<MatrixNd> &shifts = volume.cfx_workspace.shifts;
  auto &particles = beam[b].get_particles();
  if (b >= shifts.size() || size_t(shifts[b].rows()) != particles.size() || shifts[b].cols() != 4 ||
      b >= cfx_forces.size() || size_t(cfx_forces[b].rows()) != particles.size())
    return;
  const MatrixNd &d = shifts[b];
  const MatrixNd &rows = cfx_forces[b];
  const double t_kick = beam[b].t;
  run(particles.size(), [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      ParticleT &p = particles[i];
      const Eigen::Index k = Eigen::Index(i);
      const Vector3d s(d(k, 0), d(k, 1), d(k, 2));  // [mm]
      const double delay = d(k, 3);                  // [mm/c]
      if (!(s[0] != 0.0 || s[1] != 0.0 || s[2] != 0.0 || delay != 0.0) || !std::isfinite(s[0] + s[1] + s[2] + delay))
        continue;
      const bool stopped = std::isnan(rows(k, 0));
      if (stopped && !(p.t_lost == t_kick))
        continue;  // not stopped at this kick
      if (!stopped && !p.is_valid())
        continue;
      p.X += s[0], p.Y += s[1], p.Z += s[2];
      if (stopped) {
        // (its drift back is the way along its velocity; a displacement across it took no time)
        const double P = Quolvar::scaled_norm(p.Px, p.Py, p.Pz);
        const double speed = P / Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
        const double way = P > 0.0 ? std::fabs(s[0] * p.Px + s[1] * p.Py + s[2] * p.Pz) / P
                                   : Quolvar::scaled_norm(s[0], s[1], s[2]);  // [mm]
        p.t_lost -= (backward ? -1.0 : 1.0) * (way / speed - delay);
      }
    }
  });
}

// The kick schedules close at the present time, each kick paying the rest of its interval.
void VolumeTracker::close_kicks()
{
  if (n_sc != 0)
    sc_kick(kick_time(sc_clock, true, t));
  if (n_cfx != 0)
    cfx_kick(kick_time(cfx_clock, true, t));
}

// The kick schedules start at the present time, each first kick standing for half the interval ahead.
void VolumeTracker::open_kicks(const PhaseRun &ph)
{
  sc_clock = cfx_clock = KickClock{t, 0.0};
  if (n_sc != 0)
    sc_kick(kick_time(sc_clock, false, next_kick_time(n_sc, ph.steps, ph.total, ph.limit_finite)));
  if (n_cfx != 0)
    cfx_kick(kick_time(cfx_clock, false, next_kick_time(n_cfx, ph.steps, ph.total, ph.limit_finite)));
}

// The kick schedules start with the phase: the first space-charge and collective-effect kicks
// at its start, each standing for half the interval ahead.
void VolumeTracker::start_kicks(const PhaseRun &ph)
{
  sc_clock = cfx_clock = KickClock{t, 0.0};
  sc_forces.clear();
  cfx_own_forces.resize(0);
  pending_records.clear();
  records_waiting.clear();
  paths_closed = true;
  if (n_sc != 0)
    sc_kick(kick_time(sc_clock, false, next_kick_time(n_sc, 0, ph.total, ph.limit_finite)));
  has_radiation = volume_effects_radiate(volume);
  paths.reset(volume, beam, n_cfx != 0);
  if (n_cfx != 0)
    cfx_kick(kick_time(cfx_clock, false, next_kick_time(n_cfx, 0, ph.total, ph.limit_finite)));
  error_flag.store(false);
  first_failure = IntegrationFailure();
  failure_at.store(UINT64_MAX);
}

// The kicks and outputs whose interval the chunk of a run without screens that ends here passed
// (a screen's shorter chunks end between those ends, where nothing fires); the last chunk of a
// phase closes both kick schedules, whether or not it ends on a kick of theirs.
void VolumeTracker::kick_and_output(const PhaseRun &ph)
{
  auto fires = [&](uint64_t n) { return due_at(n, counter); };
  auto closes = [&](uint64_t n) { return n != 0 && (!ph.more || fires(n)); };
  auto next = [&](uint64_t n) { return ph.more ? next_kick_time(n, ph.steps, ph.total, ph.limit_finite) : t; };
  if (closes(n_sc))
    sc_kick(kick_time(sc_clock, !ph.more, next(n_sc)));
  if (closes(n_cfx))
    cfx_kick(kick_time(cfx_clock, !ph.more, next(n_cfx)));
  if (fires(n_tt))
    take_sample();
  if (fires(n_wp))
    write_watch_point(volume, wp_series, beam, sel_exists);
}
