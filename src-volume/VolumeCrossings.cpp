// The crossings of time-domain tracking: the entrance and exit planes and the screens crossed
// during a chunk, each refined along the particle's own trajectory onto the plane and recorded
// as an s-based particle, and the kicks' impulse that a record made between two kicks is owed.
#include "VolumeTracking.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_odeiv2.h>

#include "Quolvar.hh"
#include "Screen.hh"
#include "Volume.hh"
#include "VolumePush.hh"

using namespace volume_motion;
using namespace volume_tracking;

// ---------------------------------------------------------------------------------------------
// crossings

namespace {
  // +1 on the downstream side of the plane z = 0 of F (z >= 0), -1 upstream.
  int8_t side_of_plane(const double y[10], const Frame &F)
  {
    return (Vector3d(y[0], y[1], y[2]) / F)[2] >= 0.0 ? +1 : -1;
  }
}

// Carries a copy of the particle along its trajectory onto the plane z = 0 of F, which it left
// the side `from` of during the chunk, and returns its state there as an s-based particle in F's
// coordinates, position and time from the same state. With an adaptive driver, a particle still
// good is carried back (or on) from its present state by Newton's iteration on the time to the
// plane, at most a step |dt| at a time, held to the driver's tolerance. With a fixed-step scheme
// ("leapfrog", "analytic", implicit_midpoint, yoshida4), whose path between its steps is that of
// one step of its own from the step's start, and with a lost particle (whose state at its loss
// may lie where no field is defined), or one that the iteration from the present does not bring
// onto the plane: the particle is carried from the state its crossings are searched from (at the
// start of the chunk, or of the step in which the push saw it first change sides of the plane),
// stepped forward by the tracking method itself up to the last state before the plane, and the
// crossing found inside that step by the same iteration kept within the step by bisection; for
// the fixed-step schemes every trial time is reached by one step of the scheme from the step's
// start, so that the crossing lies on the scheme's own path to its order. `reached` (when given)
// tells whether the plane was reached: the particle ends within |dt| / crossing_tolerance of it
// (no particle moves faster than one mm per mm/c).
Particle VolumeTracker::refine_crossing(const ParticleT &p, const Frame &F, int8_t from, size_t b, size_t i,
                                        int plane, size_t worker, bool *reached) const
{
  const ChunkStart *start = b < chunk_start.size() && i < chunk_start[b].size() ? &chunk_start[b][i] : nullptr;
  // the start of the step in which the push saw the particle first change sides of this plane
  if (start && plane >= 0 && b < step_start.size() && i < step_start[b].size() && step_start[b][i].plane == plane)
    start = &step_start[b][i];
  const bool from_cathode = b < beam.size() && beam[b].from_cathode();
  return refine_crossing(p, F, from, CrossingChunk{start, t, chunk_t, K, from_cathode}, worker, reached);
}

namespace {
  // The search of one particle's crossing of the plane z = 0 of F, which it left the side `from`
  // of (VolumeTracker::refine_crossing): the state y at the time tau [mm/c] that is carried onto
  // the plane, the bracket [lo, hi] of the step that crosses, and the steps that carry it.
  struct CrossingSearch {
    const ParticleT &p;
    const Frame &F;
    int8_t from;
    VolumeODEParams &params;
    gsl_odeiv2_driver *d;
    bool fixed;        // the driver steps one of the library's fixed-step schemes
    int code;          // the tracking method
    bool own_steps;    // the trial states by the scheme's own steps
    double dt;         // [mm/c] the chunk's step (signed)
    double step;       // [mm/c] |dt|
    double sign;       // of time
    double tau_end;    // [mm/c] the time of the present state
    uint64_t steps;    // of the chunk
    double h_reached = NaN;
    double y[10];
    double tau = NaN;
    double lifetime;  // [mm/c] the lifetime at the state y[6] counts from
    bool bracketed = false;
    double lo = NaN, hi = NaN;  // [mm/c] times before and after the plane
    double y_lo[10];            // the state at the start of the step that crosses, at t_lo [mm/c]
    double t_lo = NaN;

    // One step of the tracking method itself from (y, tau) to t1.
    // 0: the step taken; 2: taken, the particle lost at its end (its state there); else failed
    int method_step(double t1)
    {
      if (code == Parallel_ODE_Solver::LEAPFROG) {
        LeapfrogField f;
        return leapfrog_across_faces(params, y, tau, t1, f);
      }
      if (code == Parallel_ODE_Solver::ANALYTIC) {
        ParticleT q = p;
        q.X = y[0], q.Y = y[1], q.Z = y[2], q.Px = y[3], q.Py = y[4], q.Pz = y[5];
        q.lifetime = lifetime + y[6], q.Sx = y[7], q.Sy = y[8], q.Sz = y[9];
        const int status = analytic_across_faces(params, q, tau, t1);
        y[0] = q.X, y[1] = q.Y, y[2] = q.Z, y[3] = q.Px, y[4] = q.Py, y[5] = q.Pz;
        y[7] = q.Sx, y[8] = q.Sy, y[9] = q.Sz;
        if (std::isfinite(lifetime))
          y[6] = q.lifetime - lifetime;
        return status;
      }
      return drive(d, fixed, tau, t1, t1 - tau, y, h_reached) == GSL_SUCCESS ? 0 : 1;
    }

    // The trial state at `target`: one step of the scheme from the start of the step that
    // crosses. False (the state as it was) when the step fails.
    bool trial_from_step_start(double target)
    {
      double y_trial[10];
      std::copy(y, y + 10, y_trial);
      const double tau_trial = tau;
      std::copy(y_lo, y_lo + 10, y);
      tau = t_lo;
      const int status = target == t_lo ? 0 : method_step(target);
      if (status != 0 && status != 2) {
        gsl_odeiv2_driver_reset(d);
        std::copy(y_trial, y_trial + 10, y);
        tau = tau_trial;
        return false;
      }
      tau = target;
      return true;
    }

    // Newton's iteration from (y, tau), within [lo, hi] when bracketed; bounded, as a particle
    // moving along the plane would otherwise never end
    void converge(bool from_step_start)
    {
      const uint64_t max_iterations = crossing_min_iterations + 2 * std::min<uint64_t>(steps, 1u << 20);
      for (uint64_t it = 0; it < max_iterations; ++it) {
        const double E = Quolvar::scaled_norm(p.mass, y[3], y[4], y[5]);
        const Vector3d beta = Vector3d(y[3], y[4], y[5]) / E;
        const double z = (Vector3d(y[0], y[1], y[2]) / F)[2];
        const double bz = (beta / F.rotation)[2];
        const double tau_p = -z / bz;
        const double newton = sign_of(tau_p) * std::min(std::fabs(tau_p), step);
        if (newton == 0.0 && !std::isnan(tau_p))
          break;  // on the plane
        double target = tau + newton;
        if (bracketed) {
          if (side_of_plane(y, F) == from)
            lo = tau;
          else
            hi = tau;
          // Newton's step stays inside the bracket, else the bracket is halved
          if (!((target - lo) * sign >= 0.0 && (hi - target) * sign >= 0.0))
            target = 0.5 * (lo + hi);
        }
        const double h = target - tau;
        if (h == 0.0 || std::isnan(h))
          break;
        if (from_step_start) {
          if (!trial_from_step_start(target))
            break;
        } else {
          const int status = drive(d, fixed, tau, target, h, y, h_reached);
          if (status != GSL_SUCCESS) {
            gsl_odeiv2_driver_reset(d);
            break;
          }
        }
        if (std::fabs(h) * crossing_tolerance <= step)
          break;
      }
    }

    bool on_plane() const { return std::fabs((Vector3d(y[0], y[1], y[2]) / F)[2]) <= step / crossing_tolerance; }

    // The iteration from the particle's present state.
    void from_present()
    {
      load_state(p, y);
      lifetime = p.lifetime;
      tau = tau_end;
      bracketed = false;
      converge(false);
    }

    // From the state its crossings are searched from (start, at a time before the present one),
    // the chunk's steps again by the tracking method itself, up to the one that crosses the
    // plane: bracketed, with the state at that step's start.
    void bracket_from(const CrossingStart &start, double t_start)
    {
      std::copy(start.y, start.y + 10, y);
      lifetime = y[6];
      y[6] = start.life;
      tau = start.t;
      if (side_of_plane(y, F) != from)
        return;
      while (tau != tau_end) {
        const double t_before = tau;
        double y_before[10];
        std::copy(y, y + 10, y_before);
        // the end of the chunk's step that holds tau
        double t1 = t_start + std::floor((tau - t_start) / dt + 1.0) * dt;
        if (!((t1 - tau) * sign > 0.0))
          t1 = tau + dt;
        if ((t1 - tau_end) * sign >= 0.0)
          t1 = tau_end;
        const int status = method_step(t1);
        if (status != 0 && status != 2) {
          gsl_odeiv2_driver_reset(d);
          break;
        }
        if (side_of_plane(y, F) != from) {
          bracketed = true;
          lo = t_before, hi = tau;
          std::copy(y_before, y_before + 10, y);
          std::copy(y_before, y_before + 10, y_lo);
          tau = t_lo = t_before;
          break;
        }
        if (status == 2)
          break;
      }
    }
  };
}

Particle VolumeTracker::refine_crossing(const ParticleT &p, const Frame &F, int8_t from, const CrossingChunk &c,
                                        size_t worker, bool *reached) const
{
  VolumeODEParams &params = *cross_params_list[worker];
  params.mass = p.mass;
  params.Q = p.Q;
  params.G = p.anomalous_magnetic_moment;
  params.boxes.start_particle(emission_time(p, c.from_cathode, backward));
  // The faces that lie in the plane give no kick on the way (the integration may cross them back
  // and forth as it converges): the state keeps the side of those faces it started from, and one
  // carried from a state before the plane takes their kicks at the record, after the plane.
  struct Quiet {
    FieldBoxes &boxes;
    ~Quiet() { boxes.quiet = nullptr; }
  } quiet{params.boxes};
  params.boxes.quiet = &F;
  gsl_odeiv2_driver *d = cross_solver.get_gsl_driver(worker);
  const int code = step_solver.get_odeint_algorithm_code();
  CrossingSearch s{p,
                   F,
                   from,
                   params,
                   d,
                   fixed_step_scheme(cross_solver.get_odeint_algorithm_code()),
                   code,
                   fixed_step_code(code),
                   dt,
                   std::fabs(dt),
                   backward ? -1.0 : 1.0,
                   p.is_valid() ? c.t_end : p.t_lost,
                   c.steps};
  set_step_scale(d, Quolvar::scaled_norm(p.Px, p.Py, p.Pz), p.mass, std::fabs(p.Q) * params.boxes.everywhere.energy);
  s.tau = s.tau_end;
  s.lifetime = p.lifetime;

  // an adaptive driver: from the present state, when that reaches the plane
  if (p.is_valid() && !s.own_steps) {
    s.from_present();
    if (s.on_plane())
      return crossing_record(p, F, s.y, s.tau, s.lifetime, reached);
  }
  // from the state before the plane, along the chunk's own steps
  if (c.start && c.start->t * s.sign < s.tau_end * s.sign) {
    s.bracket_from(*c.start, c.t_start);
    if (s.bracketed) {
      s.converge(s.own_steps);
      if (!s.own_steps || !p.is_valid() || s.on_plane()) {
        params.boxes.mass = p.mass;
        params.boxes.Q = p.Q;
        params.boxes.G = p.anomalous_magnetic_moment;
        kick_on_plane(params.boxes, F, s.y, s.tau, s.sign);
        params.boxes.kicks.faces.clear();  // a record's kicks are its own
        return crossing_record(p, F, s.y, s.tau, s.lifetime, reached);
      }
    }
  }
  // the plane not met on the way: from the present state
  s.from_present();
  return crossing_record(p, F, s.y, s.tau, s.lifetime, reached);
}

// The record of a particle carried to (y, tau) [mm/c] near the plane z = 0 of F, its lifetime
// `lifetime` + y[6] [mm/c].
Particle VolumeTracker::crossing_record(const ParticleT &p, const Frame &F, const double y[10], double tau,
                                        double lifetime, bool *reached) const
{
  const double step = std::fabs(dt);  // [mm/c]
  Particle r;
  r.mass = p.mass, r.Q = p.Q, r.N = p.N;
  const Vector3d X = Vector3d(y[0], y[1], y[2]) / F;
  if (reached)
    *reached = std::fabs(X[2]) <= step / crossing_tolerance;
  const Vector3d P = Vector3d(y[3], y[4], y[5]) / F.rotation;
  r.x = X[0], r.y = X[1];
  r.xp = mm_per_m * P[0] / P[2];
  r.yp = mm_per_m * P[1] / P[2];
  r.t = tau;
  r.Pc = Quolvar::scaled_norm(P[0], P[1], P[2]);
  r.S_lost = NaN;
  r.lifetime = lifetime + y[6];
  r.set_id(p.get_id());
  r.set_pdg_id(p.get_pdg_id());
  r.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
  if (!std::isnan(p.anomalous_magnetic_moment)) {
    const Vector3d S = Vector3d(y[7], y[8], y[9]) / F.rotation;
    r.Sx = S[0], r.Sy = S[1], r.Sz = S[2];
  }
  return r;
}

bool VolumeTracker::takes_part(const ParticleT &p) const
{
  if (!p.is_valid() && std::isnan(p.t_lost))
    return false;  // lifetime used up without a loss time: no start for the refinement
  return backward ? t <= p.t1 : t >= p.t0;
}

void VolumeTracker::record_plane_crossings(size_t b, size_t worker, size_t first, size_t last)
{
  auto &entrance = staging[worker].entrance;
  auto &exit = staging[worker].exit;
  entrance.clear();
  exit.clear();
  staging[worker].returned.clear();
  Bunch6dT &bunch = beam[b];
  auto &flags = plane_flags[b];
  for (size_t i = first; i < last; ++i) {
    ParticleT &p = bunch.get_particles()[i];
    if (!takes_part(p))
      continue;
    if (flags[i] != 0) {
      // Recorded at the exit plane, and back between the planes (turned by a field beyond it, or
      // pulled back by the space charge of the bunch behind): it had not left. The plane watches
      // it again, and its record there gives way to where it leaves in the end.
      if (flags[i] != (backward ? -1 : +1) || !p.is_valid() ||
          !between_planes(Vector3d(p.X, p.Y, p.Z), s0, s1, reach0, reach1))
        continue;
      flags[i] = 0;
      entered[b][i] = 1;
      staging[worker].returned.emplace_back(p, Vector3d(p.X, p.Y, p.Z), t);
      continue;
    }
    // a particle given outside that still comes in is recorded where it leaves, once it has entered
    if (p.is_valid() && entered[b][i] == 0 && on_its_way_in(p))
      continue;
    const Vector3d r(p.X, p.Y, p.Z);
    if (volume_push::z_in_plane(s1, reach1, -1.0, r) > 0.0) {
      flags[i] = +1;
      exit.emplace_back(i, p, refine_crossing(p, s1, -1, b, i, 1, worker));
      settle_record(exit.back().second, b, i, s1);
    } else if (volume_push::z_in_plane(s0, reach0, +1.0, r) < 0.0) {
      flags[i] = -1;
      entrance.emplace_back(i, p, refine_crossing(p, s0, +1, b, i, 0, worker));
      settle_record(entrance.back().second, b, i, s0);
      if (p.is_valid() && goes_back_out(b, i))
        lose_on_entrance(p, entrance.back().second);
    } else {
      entered[b][i] = 1;
    }
  }
}

// Tracking forward, whether particle i of bunch b, found past the entrance plane, went back out
// of the volume through it (it had stood between the planes).
bool VolumeTracker::goes_back_out(size_t b, size_t i) const
{
  return !backward && b < entered.size() && i < entered[b].size() && entered[b][i] != 0;
}

// A particle that went back out through the entrance plane leaves the run there, as at a wall:
// lost on the plane at the time of its crossing, with its state there (the record r, in the
// plane's axes; its momentum points upstream). It leaves its bunch with the chunk's losses, so no
// later kick, space charge or output counts it.
void VolumeTracker::lose_on_entrance(ParticleT &p, const Particle &r) const
{
  const double n = Quolvar::scaled_norm(r.xp, r.yp, mm_per_m);
  const Vector3d X = s0 * Vector3d(r.x, r.y, 0.0);
  const Vector3d P = s0.rotation * (Vector3d(r.xp, r.yp, mm_per_m) * (-r.Pc / n));  // [MeV/c]
  p.X = X[0], p.Y = X[1], p.Z = X[2];
  p.Px = P[0], p.Py = P[1], p.Pz = P[2];
  p.lifetime = r.lifetime;
  if (!std::isnan(p.anomalous_magnetic_moment)) {
    const Vector3d S = s0.rotation * Vector3d(r.Sx, r.Sy, r.Sz);
    p.Sx = S[0], p.Sy = S[1], p.Sz = S[2];
  }
  p.t_lost = r.t;
  n_back_out.fetch_add(1, std::memory_order_relaxed);
}

void VolumeTracker::record_screen_crossings(size_t k, size_t b, size_t worker, size_t first, size_t last)
{
  auto &list = staging[worker].screen;
  list.clear();
  const Volume::SCREEN &sc = screens[k];
  const Bunch6dT &bunch = beam[b];
  auto &flags = screen_flags[k][b];
  for (size_t i = first; i < last; ++i) {
    const ParticleT &p = bunch.get_particles()[i];
    if (flags[i] == 0 || !takes_part(p))
      continue;
    const int8_t side = (Vector3d(p.X, p.Y, p.Z) / sc.frame)[2] >= 0.0 ? +1 : -1;
    if (side == flags[i])
      continue;
    // crossed: the plane is tested once per crossing, whatever the screen makes of it
    flags[i] = 0;
    const int8_t from = side == +1 ? -1 : +1;
    Particle r = refine_crossing(p, sc.frame, from, b, i, -1, worker);
    settle_record(r, b, i, sc.frame);
    screen_record(k, i, p, r, from, list);
  }
}

// The record r of particle i (p) at screen k: kept when it hits the screen within its time
// window, or, in the final run, the screen's time set by the first hit.
void VolumeTracker::screen_record(size_t k, size_t i, const ParticleT &p, const Particle &r, int8_t from,
                                  std::vector<Record> &list) const
{
  const Volume::SCREEN &sc = screens[k];
  const bool hits = !sc.screen || (std::fabs(r.x) <= sc.screen->half_width && std::fabs(r.y) <= sc.screen->half_height);
  if (!final_run) {
    if (hits && (!sc.screen || std::fabs(r.t - sc.screen->get_t0()) <= sc.screen->get_half_time_window())) {
      list.emplace_back(i, p, r);
      list.back().from = from;
    }
  } else if (sc.screen && sc.screen->t0_is_unset() && hits) {
    sc.screen->set_t0(r.t);
  }
}

// The crossings found at the end of part `part` of a long chunk, recorded as the tracker records
// those of a short chunk: the entrance and exit planes, then each screen, bunch by bunch in the
// order of the particles' indices then (`now` [bunch][index at the chunk's start], null: the
// indices have not changed). Each is refined over its part with its state at the part's start.
void VolumeTracker::record_part_crossings(uint32_t part, const std::vector<std::vector<size_t>> *moved)
{
  auto index_now = [&](size_t b, size_t i) { return moved ? (*moved)[b][i] : i; };
  std::vector<const PartCrossing *> found;
  for (const auto &list : part_found)
    for (const PartCrossing &c : list)
      if (c.part == part)
        found.push_back(&c);
  if (found.empty())
    return;
  auto key = [&](const PartCrossing *c) { return std::make_tuple(c->plane, c->bunch, index_now(c->bunch, c->i)); };
  std::sort(found.begin(), found.end(), [&](const PartCrossing *a, const PartCrossing *b) { return key(a) < key(b); });
  std::vector<Particle> records(found.size());
  run(found.size(), [&](size_t worker, size_t lo, size_t hi) {
    for (size_t q = lo; q < hi; ++q) {
      const PartCrossing &c = *found[q];
      ChunkStart start;
      std::copy(c.y, c.y + 10, start.y);
      start.life = 0.0;
      start.t = c.t;
      start.plane = -1;
      const Frame &F = c.plane == 0 ? s0 : (c.plane == 1 ? s1 : screens[c.plane - 2].frame);
      records[q] = refine_crossing(
          c.p, F, c.from, CrossingChunk{&start, part_t[part + 1], part_t[part], K_near, beam[c.bunch].from_cathode()},
          worker);
    }
  });
  // no kicks act in a long chunk: the records owe nothing to them (settle_record); each carries
  // the particle's number from its copy at the part's start
  for (size_t q = 0; q < found.size(); ++q) {
    const PartCrossing &c = *found[q];
    const size_t i = index_now(c.bunch, c.i);
    if (c.plane == 0) {
      entrance_records[c.bunch].emplace_back(i, c.p, records[q]);
      ParticleT &p = beam[c.bunch].get_particles()[i];
      if (p.is_valid() && goes_back_out(c.bunch, i))
        lose_on_entrance(p, records[q]);  // removed with the losses of this part
    }
    else if (c.plane == 1)
      exit_records[c.bunch].emplace_back(i, c.p, records[q]);
    else
      screen_record(c.plane - 2, i, c.p, records[q], c.from, screen_records[c.plane - 2][c.bunch]);
  }
}

namespace {
  constexpr double MeV_per_MeV_per_m_mm = 1e-3;  // force [MeV/m] x time [mm/c] -> momentum [MeV/c]
  // the share of a particle's time inside the elements with effects that may follow its crossing,
  // the rounding of the times aside, for a stop at the next kick to lie before the crossing
  constexpr double stop_before_crossing = 1e-9;

  // Adds the momentum dP [MeV/c] (volume axes) to a record made in the plane of F.
  void add_to_record(Particle &r, const Vector3d &dP, const Frame &F)
  {
    if (!(dP[0] != 0.0 || dP[1] != 0.0 || dP[2] != 0.0) ||
        !(std::isfinite(dP[0]) && std::isfinite(dP[1]) && std::isfinite(dP[2])))
      return;  // nothing owed, or no force known (a particle lost at the kick): the record keeps its bits
    const double n = Quolvar::scaled_norm(r.xp, r.yp, mm_per_m);
    const Vector3d P = Vector3d(r.Pc * r.xp / n, r.Pc * r.yp / n, r.Pc * mm_per_m / n) + dP / F.rotation;
    r.Pc = Quolvar::scaled_norm(P[0], P[1], P[2]);
    r.xp = mm_per_m * P[0] / P[2];
    r.yp = mm_per_m * P[1] / P[2];
  }

  // Moves a record made in the plane of F by d [mm] (volume axes), back onto the plane along its
  // direction.
  void move_record(Particle &r, const Vector3d &d, const Frame &F)
  {
    if (!(std::isfinite(d[0]) && std::isfinite(d[1]) && std::isfinite(d[2])))
      return;
    const Vector3d l = d / F.rotation;
    r.x += l[0] - l[2] * r.xp / mm_per_m;
    r.y += l[1] - l[2] * r.yp / mm_per_m;
  }
}

// A crossing recorded at its own time between two kicks: the kicks so far stand for the time up
// to t_last + ahead of each schedule (the middle of the interval after the latest kick), so the
// record takes the impulse of the rest up to its time (or gives back the excess) at the force
// of that kick, leaving an error of second order in the interval instead of first.
void VolumeTracker::settle_record(Particle &r, size_t b, size_t i, const Frame &F) const
{
  const ParticleT &p = beam[b].get_particles()[i];
  Vector3d dP(0.0, 0.0, 0.0);  // [MeV/c] volume axes
  auto owe = [&](const MatrixNd &rows, const KickClock &clock) {
    if (i >= size_t(rows.rows()) || rows.cols() != 3)
      return;
    // [mm/c] from the time up to which the kicks stand, or from the particle's start when it did
    // not exist at the latest kick
    const double paid = clock.t_last + clock.ahead;
    const double born = backward ? p.t1 : p.t0;
    const double owed = r.t - ((backward ? born < clock.t_last : born > clock.t_last) ? born : paid);
    for (int k = 0; k < 3; ++k)
      dP[k] += rows(Eigen::Index(i), k) * owed * MeV_per_MeV_per_m_mm;
  };
  if (n_sc != 0 && b < sc_forces.size())
    owe(sc_forces[b], sc_clock);
  if (n_cfx != 0 && b < cfx_own_forces.size())
    owe(cfx_own_forces[b], cfx_clock);
  add_to_record(r, dP, F);
}

// A crossing that the drift made between two kicks but that the elements' effects take back: the
// kick places the particle where its slowing brings it in its time (StoppingPower), and that place
// still lies on the plane's former side (a particle slowed in a slab that ends on or just before
// the plane had not reached it yet). Its record is dropped and the plane watches it again, so that
// its real crossing is recorded later, with the state it has there.
bool VolumeTracker::crossing_taken_back(const PendingRecord &q, const std::valarray<MatrixNd> &shifts)
{
  if (q.b >= shifts.size() || size_t(shifts[q.b].rows()) <= q.i || shifts[q.b].cols() < 3 ||
      q.list == &entrance_records[q.b])
    return false;
  const Eigen::Index i = Eigen::Index(q.i);
  const Vector3d d(shifts[q.b](i, 0), shifts[q.b](i, 1), shifts[q.b](i, 2));
  if (!(d[0] != 0.0 || d[1] != 0.0 || d[2] != 0.0) || !std::isfinite(d[0] + d[1] + d[2]))
    return false;
  const ParticleT &p = beam[q.b].get_particles()[q.i];
  const double z_now = (Vector3d(p.X, p.Y, p.Z) / *q.frame)[2];
  const double z_kick = (Vector3d(p.X + d[0], p.Y + d[1], p.Z + d[2]) / *q.frame)[2];
  if (q.list == &exit_records[q.b]) {
    if (z_kick > 0.0)
      return false;
    plane_flags[q.b][q.i] = 0;
    return true;
  }
  const int8_t side_now = z_now >= 0.0 ? +1 : -1, side_kick = z_kick >= 0.0 ? +1 : -1;
  if (side_kick == side_now)
    return false;
  for (size_t k = 0; k < screens.size(); ++k)
    if (q.b < screen_records[k].size() && q.list == &screen_records[k][q.b]) {
      screen_flags[k][q.b][q.i] = side_kick;
      return true;
    }
  return false;
}

// At a collective-effect kick of interval dt_c [mm/c] whose own effects acted with weight w: each
// plane record made since the kick before takes what the elements' effects give its particle now
// (the kick's row less the volume's own part), and the displacement they drew across its stretch
// inside, less what the turn gives over the flight from the crossing to the particle's present
// place (the kick acts there, the record is its state at the crossing). A particle that the elements' effects stop at this
// kick (matter whose range it used up), all of whose time inside them came before its crossing,
// stopped before it reached the plane: its record is taken back.
void VolumeTracker::settle_element_effects(double dt_c, double w)
{
  const std::valarray<MatrixNd> &shifts = volume.cfx_workspace.shifts;
  // (list, position) of the records taken back
  std::vector<std::pair<std::vector<Record> *, size_t>> stopped;
  for (const PendingRecord &q : pending_records) {
    if (q.b >= cfx_forces.size() || q.i >= size_t(cfx_forces[q.b].rows()) || cfx_forces[q.b].cols() != 3)
      continue;
    // the part of the particle's time inside the elements that came before its crossing
    const double part = q.total != 0.0 ? std::clamp(q.before / q.total, 0.0, 1.0) : 0.0;
    if (part == 0.0)
      continue;
    const MatrixNd &rows = cfx_forces[q.b];
    const Eigen::Index i = Eigen::Index(q.i);
    if (std::isnan(rows(i, 0)) && part > 1.0 - stop_before_crossing) {
      stopped.emplace_back(q.list, q.pos);
      continue;
    }
    if (crossing_taken_back(q, shifts)) {
      stopped.emplace_back(q.list, q.pos);
      continue;
    }
    Vector3d dP(rows(i, 0), rows(i, 1), rows(i, 2));
    if (q.b < cfx_own_forces.size() && q.i < size_t(cfx_own_forces[q.b].rows()))
      for (int k = 0; k < 3; ++k)
        dP[k] -= cfx_own_forces[q.b](i, k) * w;
    Particle &record = (*q.list)[q.pos].second;
    const MatrixNd *shift = q.b < shifts.size() && size_t(shifts[q.b].rows()) > q.i ? &shifts[q.b] : nullptr;
    double delay = 0.0;  // [mm/c] of the crossing
    if (shift) {
      // the turn's angle across the velocity, and the flight since the crossing
      const ParticleT &p = beam[q.b].get_particles()[q.i];
      const Vector3d P(p.Px, p.Py, p.Pz), P1 = P + dP * (dt_c * MeV_per_MeV_per_m_mm);
      const double P2 = dot(P, P), E = Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
      const Vector3d turn = (P1 - P * (dot(P1, P) / P2)) / std::sqrt(dot(P1, P1));  // of the new direction
      const double flight = std::sqrt(P2) / E * (t - record.t);  // [mm] the drift's, at the speed before
      const Vector3d d(shift->coeff(i, 0), shift->coeff(i, 1), shift->coeff(i, 2));
      // The particle the kick leaves a way d_par along its motion from its drift went flight + d_par
      // from the plane to its place at the kick, in the direction the kick gives it: the record is
      // that place taken back over that way (a particle slowed beyond a slab covered less than the
      // drift's flight, at its own speed, and its lateral place grew over that shorter way).
      const double d_par = dot(d, P) / std::sqrt(P2);
      const double way = std::isfinite(d_par) ? flight + d_par : flight;  // [mm]
      move_record(record, (d - turn * way) * part, *q.frame);
      // At the speed beta1 it crossed the plane (flight + d_par) / beta1 before the kick, not
      // t - t_record.
      const double P1_2 = dot(P1, P1), beta1 = std::sqrt(P1_2 / (P1_2 + p.mass * p.mass));
      if (beta1 > 0.0 && std::isfinite(d_par))
        delay = (t - record.t) - (flight + d_par) / beta1;
    }
    add_to_record(record, dP * (dt_c * part * MeV_per_MeV_per_m_mm), *q.frame);
    record.t += delay * part;
  }
  pending_records.clear();
  // from the last position of each list down, so that the positions still to go stay valid
  std::sort(stopped.begin(), stopped.end(), [](const auto &a, const auto &b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  for (const auto &[list, pos] : stopped)
    list->erase(list->begin() + ptrdiff_t(pos));
}

// Records list[from ...] were made in the chunk that just ended (with a screen, in its shorter
// chunks since the chunk of a run without screens began: they wait for its end), on the plane of
// `frame`: each
// waits for the next collective-effect kick with its particle's time inside the elements before
// the crossing (the time so far less the flight from the crossing point to the particle's present
// position, along that chord).
void VolumeTracker::add_pending(std::vector<Record> &list, size_t from, size_t b, const Frame &frame)
{
  if (!paths.is_active())
    return;
  for (auto w = records_waiting.begin(); w != records_waiting.end(); ++w)
    if (w->first == &list) {
      from = std::min(from, w->second);
      records_waiting.erase(w);
      break;
    }
  if (!paths_closed) {
    records_waiting.emplace_back(&list, from);
    return;
  }
  const auto &particles = beam[b].get_particles();
  for (size_t k = from; k < list.size(); ++k) {
    const size_t i = list[k].first;
    if (i >= particles.size())
      continue;
    const Particle &r = list[k].second;
    const ParticleT &p = particles[i];
    const Vector3d crossing = frame * Vector3d(r.x, r.y, 0.0);
    const double after = paths.time_inside_along(volume, crossing, Vector3d(p.X, p.Y, p.Z), t - r.t, 0.5 * (t + r.t));
    pending_records.push_back({&list, k, b, i, &frame, paths.time_inside(b, i) - after, 0.0});
  }
}

namespace {
  // [mm per mm of the coordinates] a particle this near a screen's plane at the start stands on
  // it: the rounding of the transforms into the screen's frame
  constexpr double start_on_plane_gap = 1e-12;
}

void VolumeTracker::init_screen_sides()
{
  screen_flags.assign(screens.size(), {});
  for (size_t k = 0; k < screens.size(); ++k) {
    screen_flags[k].resize(beam.size());
    for (size_t b = 0; b < beam.size(); ++b) {
      auto &flags = screen_flags[k][b];
      flags.assign(beam[b].size(), 0);
      const Frame &F = screens[k].frame;
      run(beam[b].size(), [&](size_t, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
          const ParticleT &p = beam[b].get_particles()[i];
          if (!p.is_valid())
            continue;
          const double z = (Vector3d(p.X, p.Y, p.Z) / F)[2];  // [mm]
          flags[i] = z >= 0.0 ? +1 : -1;
          // one that starts on the plane (a screen at the line's start) and leaves it forward in
          // the run's time crosses it at its start, from behind, as it passes the lattice's
          // screen there
          const double gap = start_on_plane_gap * (1.0 + std::fabs(p.X) + std::fabs(p.Y) + std::fabs(p.Z));  // [mm]
          const double ahead = (Vector3d(p.Px, p.Py, p.Pz) / F.rotation)[2] * (backward ? -1.0 : 1.0);
          if (std::fabs(z) <= gap && ahead > 0.0)
            flags[i] = -1;
        }
      });
    }
  }
}

void VolumeTracker::extend_screen_sides(const std::vector<Bunch6dT> &created)
{
  for (size_t k = 0; k < screens.size(); ++k)
    for (size_t b = 0; b < beam.size() && b < created.size(); ++b) {
      auto &flags = screen_flags[k][b];
      for (const ParticleT &p : created[b].get_particles())
        flags.push_back(p.is_valid() ? ((Vector3d(p.X, p.Y, p.Z) / screens[k].frame)[2] >= 0.0 ? +1 : -1) : 0);
    }
}

// The crossings of the chunk: each bunch's particles that crossed the entrance or exit plane,
// then each screen, gathered from the workers' staging lists in worker order.
void VolumeTracker::record_crossings()
{
  if (parts_watched)
    return;  // found by the push at the parts' ends, recorded part by part with the losses
  for (size_t b = 0; b < beam.size(); ++b) {
    const size_t m = beam[b].size();
    size_t chunks = 0;
    if (m != 0) {
      chunks = on_caller ? 1 : std::min(m, n_workers);
      run(m, [&](size_t worker, size_t lo, size_t hi) { record_plane_crossings(b, worker, lo, hi); });
    }
    const size_t n_entrance = entrance_records[b].size(), n_exit = exit_records[b].size();
    for (size_t w = 0; w < chunks; ++w) {
      entrance_records[b].insert(entrance_records[b].end(), staging[w].entrance.begin(), staging[w].entrance.end());
      exit_records[b].insert(exit_records[b].end(), staging[w].exit.begin(), staging[w].exit.end());
      returns[b].insert(returns[b].end(), staging[w].returned.begin(), staging[w].returned.end());
    }
    add_pending(entrance_records[b], n_entrance, b, s0);
    add_pending(exit_records[b], n_exit, b, s1);
  }
  for (size_t k = 0; k < screens.size(); ++k)
    for (size_t b = 0; b < beam.size(); ++b) {
      const size_t m = beam[b].size();
      if (m == 0)
        continue;
      const size_t chunks = on_caller ? 1 : std::min(m, n_workers);
      run(m, [&](size_t worker, size_t lo, size_t hi) { record_screen_crossings(k, b, worker, lo, hi); });
      const size_t n_before = screen_records[k][b].size();
      for (size_t w = 0; w < chunks; ++w)
        screen_records[k][b].insert(screen_records[k][b].end(), staging[w].screen.begin(), staging[w].screen.end());
      add_pending(screen_records[k][b], n_before, b, screens[k].frame);
    }
}
