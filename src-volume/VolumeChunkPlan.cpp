// The chunks of time-domain tracking, one after the other: how many steps the next one takes
// (short near a screen or plane, long where nothing can be crossed, over several samples where
// samples alone end the chunks of the run), the parts a long one is taken as, its push (taken
// again as short chunks when it cannot stand for them) and the clock brought up to its end.
#include "VolumeTracking.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "BunchStatistics.hh"
#include "Quolvar.hh"
#include "VolumePush.hh"
#include "interrupt.hh"
#include "messages.hh"

using namespace volume_motion;
using namespace volume_tracking;

// Whether the particle takes a long chunk's steps over columns up to end [mm/c]: alive,
// integrable, without spin and existing over the whole chunk and a step beyond (clear of the
// rounding of its end).
bool VolumeTracker::takes_columns(const ParticleT &p, double end) const
{
  return p.is_valid() && integrable(p) && std::isnan(p.anomalous_magnetic_moment) &&
         (backward ? (p.t1 >= t && p.t0 <= end + dt) : (p.t0 <= t && p.t1 >= end + dt));
}

// The steps of the next chunk. While screens are placed, a chunk is short (K_near steps) so that
// a crossing is refined from near it. A long chunk (whole short chunks, up to the chunk without
// screens and the steps left in the phase) is taken as the run of short chunks it stands for:
// their times, their losses, the lifetime settled and the crossings found at their ends, so it
// gives the same bits. When every particle takes its steps over columns, the column push finds
// the crossings at the parts' ends, testing only the blocks within reach of a plane they are
// watched by, and the chunk is as long as without screens; else it runs over as many short
// chunks as keep every particle still watched by a screen or by the entrance or exit plane short
// of it (no particle moves more than one mm per mm/c). A screen the bunch has passed watches
// nobody and costs nothing. Long chunks are for "leapfrog" and "analytic", whose steps do not
// depend on where a chunk ends (the adaptive drivers' do), and without kicks, outputs or element
// effects, which act between chunks; without a time limit, see unlimited_chunk(). Samples and
// watch-point files, taken between chunks, keep the chunks' ends of a run without screens: no
// chunk, short or long, goes past the next of those ends (near_chunk()), but for a chunk over
// several samples where samples alone fall on them (spanning_chunk()), whose parts end there.
uint64_t VolumeTracker::chunk_length(const PhaseRun &ph)
{
  parts_watched = false;
  // a chunk over several samples, its parts ending on them
  const uint64_t spanned_steps = spanning_chunk(ph);
  spanning = spanned_steps != 0;
  if (spanning) {
    parts_watched = true;
    return spanned_steps;
  }
  const uint64_t near_k = near_chunk(&ph);  // the short chunk
  const int code = step_solver.get_odeint_algorithm_code();
  if (screens.empty() || K_far <= K_near ||
      (code != Parallel_ODE_Solver::LEAPFROG && code != Parallel_ODE_Solver::ANALYTIC))
    return near_k;
  if (n_sc != 0 || n_cfx != 0 || paths.is_active() || emission || counter < short_until)
    return near_k;
  uint64_t n = !ph.limit_finite ? K_far : (ph.total > ph.steps ? std::min(K_far, ph.total - ph.steps) : 0);
  // a chunk that ends on the next sample may end in a short part
  const uint64_t to_sample = n_tt != 0 || n_wp != 0 ? to_grid_end() : 0;
  if (to_sample != 0)
    n = std::min(n, to_sample);
  if (n < 2 * K_near)
    return near_k;
  if (n != to_sample)
    n -= n % K_near;
  {
    // every particle alive, integrable, without spin and existing over the whole chunk (and a
    // step beyond, clear of the rounding of its end) takes its steps over columns, which find the
    // crossings at the parts' ends: any length will do
    const double t_min = volume.t_min_mm, t_max = volume.t_max_mm;
    double end = t;  // [mm/c]
    for (uint64_t j = 0; j * K_near < n; ++j)
      end = std::min(t_max, std::max(t_min, end + double(std::min(K_near, n - j * K_near)) * dt));
    bool columns = true;
    for (size_t b = 0; b < beam.size() && columns; ++b)
      for (const ParticleT &p : beam[b].get_particles())
        if (!takes_columns(p, end)) {
          columns = false;
          break;
        }
    if (columns) {
      n = ph.limit_finite ? n : unlimited_chunk(n, K_near);
      parts_watched = n > K_near;
      return n > K_near ? n : near_k;
    }
  }
  const double step = std::fabs(dt), near = double(K_near) * step;  // [mm/c], [mm]
  double nearest = inf;  // [mm] from a watched particle to its plane
  for (size_t b = 0; b < beam.size(); ++b) {
    const auto &particles = beam[b].get_particles();
    const auto &on_planes = plane_flags[b];
    for (size_t i = 0; i < particles.size(); ++i) {
      const ParticleT &p = particles[i];
      if (!p.is_valid())
        continue;
      if (backward ? t > p.t1 : t < p.t0)
        return near_k;  // still to start
      const Vector3d r(p.X, p.Y, p.Z);
      if (i >= on_planes.size() || on_planes[i] == 0)
        nearest = std::min({nearest, std::fabs((r / s0)[2]), std::fabs((r / s1)[2])});
      for (size_t k = 0; k < screens.size(); ++k) {
        const auto &watched = screen_flags[k][b];
        if (i >= watched.size() || watched[i] != 0)
          nearest = std::min(nearest, std::fabs((r / screens[k].frame)[2]));
      }
      if (!(nearest > near))
        return near_k;  // NaN too
    }
  }
  // the whole steps within reach, with a margin far above the rounding of the frame change
  const double within = std::floor((nearest * (1.0 - 1e-9) - 1e-6) / step);
  if (within < double(n))
    n = within > 0.0 ? uint64_t(within) : 0;
  if (n != to_sample)
    n -= n % K_near;
  n = ph.limit_finite || n <= K_near ? n : unlimited_chunk(n, K_near);
  return n > K_near ? n : near_k;
}

// The steps of a short chunk: K_near, while screens are placed with kicks, samples or watch-point
// files up to the next end of a chunk of the run without screens at most, and the whole of that
// chunk when it ends the phase (ph, when given: under a time limit), as it does there.
uint64_t VolumeTracker::near_chunk(const PhaseRun *ph) const
{
  if (screens.empty() || (n_tt == 0 && n_wp == 0 && n_sc == 0 && n_cfx == 0) || K_far <= K_near)
    return K_near;
  const uint64_t to_grid = to_grid_end();
  if (ph && ph->limit_finite && ph->total > ph->steps && ph->total - ph->steps <= to_grid)
    return to_grid;
  return std::min(K_near, to_grid);
}

// Without a time limit the tracker also tests between chunks whether a particle is still between
// the planes (else the phase ends) and whether one has stalled. A long chunk is taken only while
// those tests could find nothing at its parts' ends but the last: every particle between the
// planes has its progress window open and does not close it before the last part, no particle
// outside can come in (no particle moves more than one mm per mm/c), and one between the planes
// stands farther from both than the parts but the last reach; that one is not lost on the way
// is checked after the push (VolumeTracker::step_chunk). Returns the steps of at most n, whole
// short chunks (K_near: no long chunk); last: the steps of the chunk's last part (at most K_near).
uint64_t VolumeTracker::unlimited_chunk(uint64_t n, uint64_t last) const
{
  const double step = std::fabs(dt), window = stall_window * L_ref;  // [mm/c]
  double outside = inf, anchor = 0.0, closing = inf;                 // [mm], [mm], [mm/c]
  for (size_t b = 0; b < beam.size(); ++b) {
    const auto &particles = beam[b].get_particles();
    for (size_t i = 0; i < particles.size(); ++i) {
      const ParticleT &p = particles[i];
      if (!p.is_valid())
        continue;
      if (backward ? t > p.t1 : t < p.t0)
        return K_near;  // still to start
      if (!(p.t0 <= t && t <= p.t1))
        continue;
      const Vector3d r(p.X, p.Y, p.Z);
      const double d = std::min(std::fabs((r / s0)[2]), std::fabs((r / s1)[2]));
      if (!between_planes(r, s0, s1, reach0, reach1)) {
        outside = std::min(outside, d);
        continue;
      }
      const Progress &g = progress[b][i];
      if (std::isnan(g.t_start))
        return K_near;  // its window opens at the end of the next short chunk
      anchor = std::max(anchor, d);
      closing = std::min(closing, window - std::fabs(t - g.t_start));
    }
  }
  // whole steps within a distance or a time, with a margin far above the rounding
  auto within = [&](double x) { return std::floor((x * (1.0 - 1e-9) - 1e-6) / step); };
  const double m = std::min({double(n), within(outside), within(anchor) + double(last),
                             within(closing) - 1.0 + double(last)});
  if (!(m > double(K_near)))
    return K_near;
  n = uint64_t(m);
  return n - n % K_near;
}

// The parts of the chunk about to be taken and their times, as the clock would reach them
// chunk by chunk.
void VolumeTracker::plan_parts()
{
  const double t_min = volume.t_min_mm, t_max = volume.t_max_mm;
  // The last part is shorter when the chunk ends on a sample (near_chunk()); a chunk over several
  // samples starts at an end of a chunk of the run without screens and is cut at each of them.
  part_cuts = PartCuts{K > K_near ? K_near : 0, spanning && K_far % K_near != 0 ? K_far : 0};
  const uint64_t parts = part_cuts.parts(K);
  for (auto &found : part_found)
    found.clear();
  part_found.resize(n_workers);
  speculative = part_cuts.steps != 0 && !std::isfinite(backward ? volume.t_min_mm : volume.t_max_mm);
  if (speculative)
    inside_at_part.assign(n_workers, std::vector<char>(parts, 0));
  part_t.resize(parts + 1);
  part_t[0] = t;
  if (part_cuts.steps == 0)
    part_t[1] = std::min(t_max, std::max(t_min, t + double(K) * dt));
  for (uint64_t j = 0; part_cuts.steps != 0 && j < parts; ++j) {
    const uint64_t steps = std::min(part_cuts.first_step(j + 1), K) - part_cuts.first_step(j);
    part_t[j + 1] = std::min(t_max, std::max(t_min, part_t[j] + double(steps) * dt));
  }
  if (part_cuts.steps == 0)
    return;
  loss_part.resize(beam.size());
  for (size_t b = 0; b < beam.size(); ++b)
    loss_part[b].assign(beam[b].size(), 0);
}

// K steps of every particle, and the clock, the times inside the elements with effects and the
// stalled particles brought up to the chunk's end. False, after an error line, when the
// integration failed.
bool VolumeTracker::step_chunk(int phase, PhaseRun &ph)
{
  Volume &V = volume;
  Quolvar::check_interrupt();
  K = K_near;
  skip_empty_time(ph);
  K = chunk_length(ph);
  plan_parts();
  plan_sample_sums();
  if (own_bar)
    progress_line(phase);
  progress_inside_lattice();
  if (paths_closed) {
    paths.begin_chunk(beam, on_caller);
    t_grid = t;
  }
  chunk_start.resize(beam.size());
  step_start.resize(screens.empty() ? beam.size() : 0);  // with screens the chunk is short
  for (size_t b = 0; b < beam.size(); ++b) {
    chunk_start[b].resize(beam[b].size());
    if (b < step_start.size())
      step_start[b].resize(beam[b].size());
  }
  push_chunk();
  if (error_flag.load()) {
    integration_failed = true;
    Quolvar::error(Quolvar::ErrorKind::Runtime)
        << "an error occurred integrating the equations of motion, consider reducing the "
           "integration step\n";
    report_failure();
    return false;
  }
  const double t_chunk = t;
  chunk_t = t_chunk;
  set_time(part_t.back());
  // the times inside at the end of a chunk of the run without screens, or of the phase
  paths_closed = (counter + K - grid_from) % K_far == 0 || !another_chunk(ph.limit_finite, ph.steps + K, ph.total);
  if (paths_closed)
    paths.end_chunk(V, beam, t_grid, t, on_caller);
  counter += K;
  ph.steps += K;
  if (!ph.limit_finite)
    stop_stalled();
  ph.more = another_chunk(ph.limit_finite, ph.steps, ph.total);
  if (!ph.more && !paths_closed) {  // (a stalled particle was the last one going)
    paths.end_chunk(V, beam, t_grid, t, on_caller);
    paths_closed = true;
  }
  return true;
}

// Without a time limit a phase ends when no particle is left between the planes, and its last
// kick closes the schedules. That kick may set particles back between them: matter slows a
// particle for its time inside over the interval, which its drift had carried across the exit
// plane, and places it where the slowing brings it, short of the plane (its record there is
// taken back). Such particles are tracked on until they reach the plane, stop or are lost, the
// schedules opening again as at a phase's start.
void VolumeTracker::resume_after_closing_kick(PhaseRun &ph)
{
  if (ph.more || ph.limit_finite || (n_sc == 0 && n_cfx == 0) || !another_chunk(false, ph.steps, ph.total))
    return;
  ph.more = true;
  grid_from = counter;
  open_kicks(ph);
}

// The steps of the chunk for every bunch. A long chunk without a time limit after which some
// part's end found no particle between the planes (the phase would have ended there), or one
// over several samples that could not form them as the short chunks would, is taken again as a
// short chunk from the state before it; else the samples it spanned are recorded.
void VolumeTracker::push_chunk()
{
  if (speculative || spanning) {
    kept_beam = beam;
    kept_plane_flags = plane_flags;
    kept_screen_flags = screen_flags;
  }
  auto push = [&]() {
    for (size_t b = 0; b < beam.size(); ++b) {
      Bunch6dT &bunch = beam[b];
      if (error_flag.load())
        break;  // a failure in a bunch before ends the call
      if (sums_in_push)
        pushed_sums[b].reset(bunch.size(), tt_selector());
      if (bunch.size() == 0)
        continue;
      if (!spanning) {
        run(bunch.size(), [&](size_t worker, size_t lo, size_t hi) { step_body(bunch, worker, lo, hi); });
        continue;
      }
      // whole statistics blocks to each worker: the spanned samples' sums are formed block by block
      const size_t n = bunch.size(), size = statistics_block_for(n);
      run((n + size - 1) / size, [&](size_t worker, size_t lo, size_t hi) {
        step_body(bunch, worker, lo * size, std::min(n, hi * size));
      });
    }
  };
  push();
  if (!speculative && !spanning)
    return;
  if (chunk_kept_whole()) {
    if (spanning && !error_flag.load()) {
      take_spanned_samples();
      ++spanning_chunks_taken;
    }
    return;
  }
  short_until = counter + K;  // no long chunk over the time this one would have spanned
  beam = kept_beam;
  plane_flags = kept_plane_flags;
  screen_flags = kept_screen_flags;
  K = near_chunk();
  parts_watched = false;
  spanning = false;
  plan_parts();
  plan_sample_sums();
  push();
}

// Whether the long chunk just pushed stands for the short chunks it was taken for: without a time
// limit a particle between the planes at the end of each part but the last (else the phase
// would have ended there), and the samples it spans formed as those chunks would take them.
bool VolumeTracker::chunk_kept_whole() const
{
  if (speculative) {
    const size_t parts = size_t(part_cuts.parts(K));
    for (size_t j = 0; j + 1 < parts; ++j) {
      bool any = false;
      for (const auto &inside : inside_at_part)
        any = any || inside[j] != 0;
      if (!any)
        return false;
    }
  }
  return !spanning || error_flag.load() || spanned_samples_hold();  // (a failure ends the call)
}
