// The time-domain tracker of a Volume: all particles advance in time, in chunks of K common
// steps, through the summed fields of the placed elements. Between chunks: crossings of the
// entrance and exit planes and of the screens, refined along each particle's own trajectory;
// loss bookkeeping; space-charge and collective-effect kicks (weights 0.5, 1, ..., 1, 0.5 of
// their interval when the phase is a whole number of intervals, in general each kick standing
// for the time from the middle of the interval before it to the middle of the one after it);
// transport-table samples and watch-point files. A cathode beam (spread start times) runs an
// emission phase with a finer step first. Each particle's motion: VolumeEquations.hh; the
// particles that share a chunk's steps go over columns: VolumeBlocks.hh.
#include "Volume.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_odeiv2.h>

#include "Bpm.hh"
#include "GenericField.hh"
#include "GslErrorsOff.hh"
#include "Parallel_ODE_Solver.hh"
#include "Quolvar.hh"
#include "RunScope.hh"
#include "Screen.hh"
#include "Solenoid.hh"
#include "SpaceCharge.hh"
#include "UniformFieldPush.hh"
#include "VolumeBlocks.hh"
#include "VolumePush.hh"
#include "VolumeEquations.hh"
#include "VolumeStepControl.hh"
#include "VolumeTracking.hh"
#include "constants.hh"
#include "interrupt.hh"
#include "messages.hh"
#include "parallel_for.hh"
#include "progressbar.hh"

using volume_motion::between_planes;
using volume_motion::boris_kick;
using volume_motion::drive;
using volume_motion::fixed_step_code;
using volume_motion::fixed_step_scheme;
using volume_motion::leapfrog_field;
using volume_motion::load_state;
using volume_motion::max_steps;
using volume_motion::step_count;
using volume_motion::store_state;

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double eV_per_MeV_per_mm = 1e9;  // Q [e] x field [V/m] / 1e9 = force [MeV/mm]
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double crossing_tolerance = 1e4;   // the last refinement step is at most |dt| / 1e4
  constexpr int crossing_min_iterations = 100;  // plus two per step of the chunk
  constexpr double resolved_steps = 4503599627370496.0;  // 2^52: times t + dt stay distinct up to |t| / dt below it
  // [mm/c] (3.3e-21 s) the shortest step and interval accepted: below it the count of steps
  // across any volume has no bound worth waiting for
  constexpr double min_interval = 1e-9;
  constexpr uint64_t max_chunk_steps = uint64_t(1) << 24;  // particle-steps of one chunk (at least 4096 steps)
  constexpr uint64_t max_chunk_length = 10000;              // steps of one chunk at most
  constexpr uint64_t screen_chunk_steps = 4;                // steps of one chunk while screens are placed
  // Progress of a particle while no time limit ends the call (the sizes in units of the
  // volume's reference length L): at the end of each window of 10 L of time it must be nearer
  // to the plane it leaves by (the exit plane, the entrance plane backward) than at the end of
  // every window before, and its path may not exceed 1000 L. A particle that keeps closing in,
  // however slowly, goes on; one at rest, moving sideways, turned back or turning in a field for
  // ever is stopped and marked lost.
  constexpr double stall_window = 10.0;      // [L]
  constexpr double stall_path_budget = 1e3;  // [L]

  // sign: +1, -1, and 0 for 0 and NaN
  double sign_of(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

  bool is_zero_or_nan(double x) { return x == 0.0 || std::isnan(x); }

  // A state that can be integrated: finite position and momentum and, for a particle whose spin
  // moves (anomalous moment not NaN), a finite moment and spin.
  bool integrable(const ParticleT &p)
  {
    if (!Quolvar::all_finite(p.X, p.Y, p.Z, p.Px, p.Py, p.Pz))
      return false;
    const double G = p.anomalous_magnetic_moment;
    return std::isnan(G) || (std::isfinite(G) && std::isfinite(p.Sx) && std::isfinite(p.Sy) && std::isfinite(p.Sz));
  }
}

namespace {
  // The options that leave tracking without a meaning, each refused with a line naming it; true
  // when tracking is not to be performed.
  bool options_refused(const Volume &V)
  {
    auto refuse = [](const std::string &what) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << "Volume::track(): " << what << "; tracking isn't performed\n";
      return true;
    };
    auto text = [](double x) {
      std::ostringstream o;
      o << x;
      return o.str();
    };
    for (auto [name, value] : {std::pair<const char *, double>{"odeint_epsabs", V.odeint_epsabs},
                               std::pair<const char *, double>{"odeint_epsrel", V.odeint_epsrel}})
      if (!(value >= 0.0))
        return refuse(std::string("'") + name + "' = " + text(value) + " is not a tolerance (a number >= 0)");
    const std::string &alg = V.odeint_algorithm;
    const bool adaptive = alg != "analytic" && alg != "leapfrog" && alg != "implicit_midpoint" && alg != "yoshida4";
    if (adaptive && V.odeint_epsabs == 0.0 && V.odeint_epsrel == 0.0)
      return refuse("'odeint_epsabs' and 'odeint_epsrel' are both 0: the adaptive integrator \"" + alg +
                    "\" has no tolerance to meet");
    // The step control compares its error estimate, which is never below the rounding of the
    // state, with epsabs + epsrel |y|: with both below the resolution of double precision (a
    // position of 1 mm or a momentum of 1 MeV/c is rounded by that much) every step is refused
    // and halved until the driver gives up.
    constexpr double resolution = std::numeric_limits<double>::epsilon();
    if (adaptive && V.odeint_epsabs < resolution && V.odeint_epsrel < resolution)
      return refuse("'odeint_epsabs' = " + text(V.odeint_epsabs) + " and 'odeint_epsrel' = " + text(V.odeint_epsrel) +
                    " are both below the resolution of double precision, " + text(resolution) +
                    ": the adaptive integrator \"" + alg + "\" cannot meet them");
    if (std::isnan(V.t_max_mm) || V.t_max_mm == -inf)
      return refuse("'t_max_mm' = " + text(V.t_max_mm) + " is not a time limit (a time, or +inf for none)");
    if (std::isnan(V.t_min_mm) || V.t_min_mm == inf)
      return refuse("'t_min_mm' = " + text(V.t_min_mm) + " is not a time limit (a time, or -inf for none)");
    // a step that is not a number has no size and no direction
    if (std::isnan(V.dt_mm))
      return refuse("'dt_mm' = " + text(V.dt_mm) + " is not a time step (a time != 0, or +-inf to leave it to the volume)");
    if (std::fabs(V.dt_mm) < min_interval)
      return refuse("'dt_mm' = " + text(V.dt_mm) + " mm/c is shorter than the shortest step, " + text(min_interval) +
                    " mm/c");
    for (auto [name, value] : {std::pair<const char *, double>{"tt_dt_mm", V.tt_dt_mm},
                               std::pair<const char *, double>{"sc_dt_mm", V.sc_dt_mm},
                               std::pair<const char *, double>{"cfx_dt_mm", V.cfx_dt_mm},
                               std::pair<const char *, double>{"wp_dt_mm", V.wp_dt_mm}}) {
      if (value == 0.0)
        continue;  // none
      if (!std::isfinite(value))  // NaN included: only 0 means none
        return refuse(std::string("'") + name + "' = " + text(value) + " is not an interval (a time, or 0 for none)");
      if (std::fabs(value) < min_interval)
        return refuse(std::string("'") + name + "' = " + text(value) + " mm/c is shorter than the shortest interval, " +
                      text(min_interval) + " mm/c");
    }
    return false;
  }
}

namespace {
  // A solenoid of radius 0 is a hard-edged magnet: the lattice moves particles through it by the
  // hard-edge map, whose focusing comes from the ends. Its field as an element (B on the axis
  // only) has no such ends, and a volume, which integrates fields, cannot take it: refused with a
  // line naming it; true when tracking is not to be performed.
  bool hard_edged_solenoid_refused(const Volume &V)
  {
    for (const auto &entry : V.elements) {
      const auto *solenoid = dynamic_cast<const Solenoid *>(entry.element.get());
      if (!solenoid || solenoid->get_inner_R() != 0.0 || solenoid->get_outer_R() != 0.0 || solenoid->get_B() == 0.0 ||
          !(solenoid->get_length() > 0.0))
        continue;
      Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Volume::track(): the Solenoid '" << solenoid->name
        << "' has radius 0, a hard edge whose field a volume cannot integrate; give it the radius of its winding; "
           "tracking isn't performed\n";
      return true;
    }
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// the three selectors of time-domain tracking

bool ParticleSelector_exists::operator()(const ParticleT &p) const
{
  return p.is_valid() && p.t0 <= t && t <= p.t1;
}

bool ParticleSelector_is_inside_volume::operator()(const ParticleT &p) const
{
  return p.is_valid() && between_planes(Vector3d(p.X, p.Y, p.Z), s0, s1);
}

bool ParticleSelector_exists_in_volume::operator()(const ParticleT &p) const
{
  return p.is_valid() && p.t0 <= t && t <= p.t1 && between_planes(Vector3d(p.X, p.Y, p.Z), s0, s1);
}

// ---------------------------------------------------------------------------------------------
// the step body: one chunk of K steps for the particles [first, last) of one bunch

void VolumeTracker::step_body(Bunch6dT &bunch, size_t worker, size_t first, size_t last) const
{
  VolumeODEParams &params = *params_list[worker];
  const int code = step_solver.get_odeint_algorithm_code();
  const double t_min = volume.t_min_mm, t_max = volume.t_max_mm;
  auto clamp_t = [&](double x) { return std::min(t_max, std::max(t_min, x)); };
  const double t_chunk_end = clamp_t(t + double(K) * dt);
  // "leapfrog", "analytic": the particles that share the chunk's steps go over columns after this loop
  const bool columns = code == Parallel_ODE_Solver::LEAPFROG || code == Parallel_ODE_Solver::ANALYTIC;
  const ChunkSteps chunk{&volume, s0, s1, t, dt, K, backward};
  const double reach = columns ? chunk_reach(chunk) : t;
  // the chunk's crossings are searched from here
  auto &starts = chunk_start[size_t(&bunch - &beam[0])];
  for (size_t idx = first; idx < last; ++idx) {
    const ParticleT &p = bunch.get_particles()[idx];
    starts[idx] = ChunkStart{{p.X, p.Y, p.Z, p.Px, p.Py, p.Pz, p.lifetime, p.Sx, p.Sy, p.Sz},
                             backward ? std::min(t, p.t1) : std::max(t, p.t0)};
  }

  for (size_t idx = first; idx < last; ++idx) {
    ParticleT &p = bunch.get_particles()[idx];
    if (!p.is_valid())
      continue;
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

    if (code != Parallel_ODE_Solver::ANALYTIC && code != Parallel_ODE_Solver::LEAPFROG) {
      double t_s = t, t_f = t_chunk_end;
      if (t_f == t_s)
        continue;
      if (!backward) {
        if (p.t0 > t_f || t_s > p.t1)
          continue;
        if (p.t0 > t_s)
          t_s = p.t0;
        t_f = std::min(p.t1, t_f);
      } else {
        if (p.t0 > t_s || t_f > p.t1)
          continue;
        if (t_s > p.t1)
          t_s = p.t1;
        t_f = std::max(p.t0, t_f);
      }
      double y[10];
      load_state(p, y);
      gsl_odeiv2_driver *d = step_solver.get_gsl_driver(worker);
      set_step_scale(d, Quolvar::scaled_norm(p.Px, p.Py, p.Pz), p.mass);
      double &h = step_sizes[size_t(&bunch - &beam[0])][idx];
      const int status = drive(d, fixed_step_scheme(code), t_s, t_f, dt, y, h);
      bool lost = false;
      if (status == GSL_EBADFUNC) {
        gsl_odeiv2_driver_reset(d);
        lost = true;
      } else if (status != GSL_SUCCESS) {
        gsl_odeiv2_driver_reset(d);
        error_flag.store(true, std::memory_order_relaxed);
      }
      store_state(p, y);
      if (lost || p.lifetime <= 0.0)
        p.t_lost = t_s;
      continue;
    }

    // the window of step i, clipped to the particle's existence; false ends its chunk
    auto window = [&](uint64_t i, double &start, double &end, bool &skip) {
      const double ti = t + double(i) * dt, ti1 = clamp_t(ti + dt);
      skip = false;
      if (backward ? !(ti1 < ti) : !(ti1 > ti))
        return false;  // at or past the time limit: no step, not one back
      if (!backward) {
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
    };

    if (code == Parallel_ODE_Solver::LEAPFROG) {
      // Kick-drift-kick on the particle's own steps: each kick spans half a step with the field
      // at the particle's position and time, each drift a whole step at the momentum between
      // the kicks. The kick is Boris's (half the electric impulse, the magnetic rotation, the
      // other half), which turns the momentum without changing its length in a magnetic field
      // and is undone exactly by the kick of opposite time; the scheme is therefore second
      // order and time-reversible in any E and B.
      double y[10];
      load_state(p, y);
      LeapfrogField f;
      bool have_field = false;
      for (uint64_t i = 0; i < K; ++i) {
        double start, end;
        bool skip;
        if (!window(i, start, end, skip))
          break;
        if (skip)
          continue;
        const double h = end - start;
        if (h == 0.0)
          continue;
        if (!have_field || f.t != start) {
          if (!leapfrog_field(params, y, start, f)) {
            p.t_lost = start;
            break;
          }
        }
        double y_start[10];
        std::copy(y, y + 10, y_start);
        boris_kick(params, f, 0.5 * h, y);
        volume_push::drift<false>(h, p.mass, y[3], y[4], y[5], y[0], y[1], y[2], y[6]);
        if (crosses_face(params.boxes, y_start, y)) {
          // across a face: again in sub-steps that end on it
          std::copy(y_start, y_start + 10, y);
          double tf = start;
          if (leapfrog_across_faces(params, y, tf, end, f) != 0) {
            p.t_lost = tf;
            break;
          }
        } else {
          if (!leapfrog_field(params, y, end, f)) {
            p.t_lost = end;
            break;
          }
          boris_kick(params, f, 0.5 * h, y);
        }
        have_field = true;
        if (p.lifetime + y[6] <= 0.0) {
          p.t_lost = end;
          break;
        }
      }
      store_state(p, y);
      continue;
    }

    // analytic: the field frozen over each step at its middle, where a straight half step from
    // the start puts the particle: the step's impulse is then the field's mean along the path up
    // to O(h^2), and the method is of second order (taken at the start, the field lags half a
    // step behind the particle, an error of first order); in a uniform field it stays exact
    for (uint64_t i = 0; i < K; ++i) {
      double start, end;
      bool skip;
      if (!window(i, start, end, skip))
        break;
      if (skip)
        continue;
      const double h = end - start;
      const Vector3d r(p.X, p.Y, p.Z);
      if (between_planes(r, params.s0, params.s1) && !volume.aperture.is_point_inside_aperture(p.X, p.Y)) {
        p.t_lost = start;
        break;
      }
      const double half = volume_push::half_flight(h, p.mass, p.Px, p.Py, p.Pz);  // [mm/c per MeV]
      const auto field = volume.get_field(p.X + half * p.Px, p.Y + half * p.Py, p.Z + half * p.Pz, start + 0.5 * h);
      if (std::isnan(field.first[0])) {
        p.t_lost = start;
        break;
      }
      const ParticleT p_start = p;
      int decay = volume_push::analytic_step(p, field.first, field.second, h, move_particle_through_EBfield);
      double t_decay = decay == 1 ? start : end;
      const double a[3] = {p_start.X, p_start.Y, p_start.Z}, b[3] = {p.X, p.Y, p.Z};
      if (crosses_face(params.boxes, a, b)) {
        // across a face: again in sub-steps that end on it
        p = p_start;
        t_decay = start;
        decay = analytic_across_faces(params, p, t_decay, end);
      }
      if (decay != 0) {
        p.t_lost = t_decay;
        break;
      }
    }
  }
  if (columns)
    push_columns(chunk, bunch, first, last, reach, code == Parallel_ODE_Solver::ANALYTIC, params);
}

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
// coordinates. A particle still good is carried back (or on) from its present state by Newton's
// iteration on the time to the plane, at most a step |dt| at a time. A lost particle (whose state
// at its loss may lie where no field is defined), or one that this does not bring onto the plane,
// is carried from its state at the start of the chunk, stepped forward by the tracking method
// itself up to the last state before the plane, and the crossing found inside that step by the
// same iteration kept within the step by bisection. `reached` (when given) tells whether the
// plane was reached: the particle ends within |dt| / crossing_tolerance of it (no particle moves
// faster than one mm per mm/c).
Particle VolumeTracker::refine_crossing(const ParticleT &p, const Frame &F, int8_t from, size_t b, size_t i,
                                        size_t worker, bool *reached) const
{
  VolumeODEParams &params = *cross_params_list[worker];
  params.mass = p.mass;
  params.Q = p.Q;
  params.G = p.anomalous_magnetic_moment;
  gsl_odeiv2_driver *d = cross_solver.get_gsl_driver(worker);
  const bool fixed = fixed_step_scheme(cross_solver.get_odeint_algorithm_code());
  set_step_scale(d, Quolvar::scaled_norm(p.Px, p.Py, p.Pz), p.mass);
  double h_reached = NaN;
  const double step = std::fabs(dt), sign = backward ? -1.0 : 1.0;  // [mm/c]
  const double tau_end = p.is_valid() ? t : p.t_lost;  // [mm/c] the time of the present state
  double y[10];
  double tau = tau_end;
  double lifetime = p.lifetime;  // [mm/c] the lifetime at the state y[6] counts from
  bool bracketed = false;
  double lo = NaN, hi = NaN;  // [mm/c] times before and after the plane

  // Newton's iteration from (y, tau), within [lo, hi] when bracketed; bounded, as a particle
  // moving along the plane would otherwise never end
  auto converge = [&]() {
    const uint64_t max_iterations = crossing_min_iterations + 2 * std::min<uint64_t>(K, 1u << 20);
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
      const int status = drive(d, fixed, tau, target, h, y, h_reached);
      if (status != GSL_SUCCESS) {
        gsl_odeiv2_driver_reset(d);
        break;
      }
      if (std::fabs(h) * crossing_tolerance <= step)
        break;
    }
  };
  auto on_plane = [&]() { return std::fabs((Vector3d(y[0], y[1], y[2]) / F)[2]) <= step / crossing_tolerance; };
  auto from_present = [&]() {
    load_state(p, y);
    lifetime = p.lifetime;
    tau = tau_end;
    bracketed = false;
    converge();
  };

  if (p.is_valid()) {
    from_present();
    if (on_plane())
      return crossing_record(p, F, y, tau, lifetime, reached);
  }
  const ChunkStart *start = b < chunk_start.size() && i < chunk_start[b].size() ? &chunk_start[b][i] : nullptr;
  if (start && start->t * sign < tau_end * sign) {
    std::copy(start->y, start->y + 10, y);
    lifetime = y[6];
    y[6] = 0.0;
    tau = start->t;
    if (side_of_plane(y, F) == from) {
      // the chunk's steps again, by the tracking method itself, up to the one that crosses
      const int code = step_solver.get_odeint_algorithm_code();
      while (tau != tau_end) {
        const double t_before = tau;
        double y_before[10];
        std::copy(y, y + 10, y_before);
        // the end of the chunk's step that holds tau
        double t1 = chunk_t + std::floor((tau - chunk_t) / dt + 1.0) * dt;
        if (!((t1 - tau) * sign > 0.0))
          t1 = tau + dt;
        if ((t1 - tau_end) * sign >= 0.0)
          t1 = tau_end;
        // 0: the step taken; 2: taken, the particle lost at its end (its state there); else failed
        int status;
        if (code == Parallel_ODE_Solver::LEAPFROG) {
          LeapfrogField f;
          status = leapfrog_across_faces(params, y, tau, t1, f);
        } else if (code == Parallel_ODE_Solver::ANALYTIC) {
          ParticleT q = p;
          q.X = y[0], q.Y = y[1], q.Z = y[2], q.Px = y[3], q.Py = y[4], q.Pz = y[5];
          q.lifetime = lifetime + y[6], q.Sx = y[7], q.Sy = y[8], q.Sz = y[9];
          status = analytic_across_faces(params, q, tau, t1);
          y[0] = q.X, y[1] = q.Y, y[2] = q.Z, y[3] = q.Px, y[4] = q.Py, y[5] = q.Pz;
          y[7] = q.Sx, y[8] = q.Sy, y[9] = q.Sz;
          if (std::isfinite(lifetime))
            y[6] = q.lifetime - lifetime;
        } else {
          status = drive(d, fixed, tau, t1, t1 - tau, y, h_reached) == GSL_SUCCESS ? 0 : 1;
        }
        if (status != 0 && status != 2) {
          gsl_odeiv2_driver_reset(d);
          break;
        }
        if (side_of_plane(y, F) != from) {
          bracketed = true;
          lo = t_before, hi = tau;
          std::copy(y_before, y_before + 10, y);
          tau = t_before;
          break;
        }
        if (status == 2)
          break;
      }
    }
    if (bracketed) {
      converge();
      return crossing_record(p, F, y, tau, lifetime, reached);
    }
  }
  // the plane not met on the way: from the present state
  from_present();
  return crossing_record(p, F, y, tau, lifetime, reached);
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
  Bunch6dT &bunch = beam[b];
  auto &flags = plane_flags[b];
  for (size_t i = first; i < last; ++i) {
    const ParticleT &p = bunch.get_particles()[i];
    if (flags[i] != 0 || !takes_part(p))
      continue;
    const Vector3d r(p.X, p.Y, p.Z);
    if ((r / s1)[2] > 0.0) {
      flags[i] = +1;
      exit.emplace_back(i, refine_crossing(p, s1, -1, b, i, worker));
      settle_record(exit.back().second, b, i, s1);
    } else if ((r / s0)[2] < 0.0) {
      flags[i] = -1;
      entrance.emplace_back(i, refine_crossing(p, s0, +1, b, i, worker));
      settle_record(entrance.back().second, b, i, s0);
    }
  }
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
    Particle r = refine_crossing(p, sc.frame, side == +1 ? -1 : +1, b, i, worker);
    settle_record(r, b, i, sc.frame);
    const bool hits = !sc.screen || (std::fabs(r.x) <= sc.screen->half_width && std::fabs(r.y) <= sc.screen->half_height);
    if (!final_run) {
      if (hits && (!sc.screen || std::fabs(r.t - sc.screen->get_t0()) <= sc.screen->get_half_time_window()))
        list.emplace_back(i, r);
    } else if (sc.screen && sc.screen->t0_is_unset() && hits) {
      sc.screen->set_t0(r.t);
    }
  }
}

namespace {
  constexpr double MeV_per_MeV_per_m_mm = 1e-3;  // force [MeV/m] x time [mm/c] -> momentum [MeV/c]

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

// At a collective-effect kick of interval dt_c [mm/c] whose own effects acted with weight w: each
// plane record made since the kick before takes what the elements' effects give its particle now
// (the kick's row less the volume's own part).
void VolumeTracker::settle_element_effects(double dt_c, double w)
{
  for (const PendingRecord &q : pending_records) {
    if (q.b >= cfx_forces.size() || q.i >= size_t(cfx_forces[q.b].rows()) || cfx_forces[q.b].cols() != 3)
      continue;
    // the part of the particle's time inside the elements that came before its crossing
    const double part = q.total != 0.0 ? std::clamp(q.before / q.total, 0.0, 1.0) : 0.0;
    if (part == 0.0)
      continue;
    const MatrixNd &rows = cfx_forces[q.b];
    const Eigen::Index i = Eigen::Index(q.i);
    Vector3d dP(rows(i, 0), rows(i, 1), rows(i, 2));
    if (q.b < cfx_own_forces.size() && q.i < size_t(cfx_own_forces[q.b].rows()))
      for (int k = 0; k < 3; ++k)
        dP[k] -= cfx_own_forces[q.b](i, k) * w;
    add_to_record((*q.list)[q.pos].second, dP * (dt_c * part * MeV_per_MeV_per_m_mm), *q.frame);
  }
  pending_records.clear();
}

// Records list[from ...] were made in the chunk that just ended, on the plane of `frame`: each
// waits for the next collective-effect kick with its particle's time inside the elements before
// the crossing (the time so far less the flight from the crossing point to the particle's present
// position, along that chord).
void VolumeTracker::add_pending(std::vector<Record> &list, size_t from, size_t b, const Frame &frame)
{
  if (!paths.is_active())
    return;
  const auto &particles = beam[b].get_particles();
  for (size_t k = from; k < list.size(); ++k) {
    const size_t i = list[k].first;
    if (i >= particles.size())
      continue;
    const Particle &r = list[k].second;
    const ParticleT &p = particles[i];
    const Vector3d crossing = frame * Vector3d(r.x, r.y, 0.0);
    const double after = paths.time_inside_along(volume, crossing, Vector3d(p.X, p.Y, p.Z), t - r.t);
    pending_records.push_back({&list, k, b, i, &frame, paths.time_inside(b, i) - after, 0.0});
  }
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
          if (p.is_valid())
            flags[i] = (Vector3d(p.X, p.Y, p.Z) / F)[2] >= 0.0 ? +1 : -1;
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

// ---------------------------------------------------------------------------------------------
// the tracker

VolumeTracker::VolumeTracker(Volume &v, BeamT &b, bool final) : volume(v), beam(b), final_run(final) {}

template <class F> void VolumeTracker::run(size_t n, F &&body)
{
  run_over(on_caller, n, body);
}

const ParticleSelector &VolumeTracker::tt_selector() const
{
  const std::string &s = volume.tt_select;
  if (s == "active")
    return sel_exists;
  if (s == "all_in_volume")
    return sel_inside;
  if (s == "active_in_volume")
    return sel_exists_inside;
  return sel_all;
}

void VolumeTracker::set_time(double new_t)
{
  t = new_t;
  for (auto &bunch : beam)
    bunch.t = new_t;
  sel_exists.t = new_t;
  sel_exists_inside.t = new_t;
}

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
    Quolvar::SC_engine->compute_force(F, bunch, sel_exists);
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

// The time of the next kick of interval n steps, seen from the end of the present chunk: the end
// of the first later chunk that passes a multiple of n steps, or the end of the phase when that
// comes first (exact under a time limit; without one the beam may leave the volume sooner).
double VolumeTracker::next_kick_time(uint64_t n, uint64_t steps_in_phase, uint64_t total, bool limit_finite) const
{
  const uint64_t next_multiple = (counter / n + 1) * n;
  uint64_t chunks = (next_multiple - counter + K - 1) / K;
  if (limit_finite) {
    const uint64_t left = total > steps_in_phase ? (total - steps_in_phase + K - 1) / K : 1;
    chunks = std::min(chunks, left);
  }
  return std::min(volume.t_max_mm, std::max(volume.t_min_mm, t + double(chunks) * double(K) * dt));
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
    if (has_force[b])
      beam[b].kick(cfx_forces[b], dt_c, sel_exists);
  if (has_radiation)
    volume.radiative_polarization_step(beam, dt_c * w);
  for (size_t b = 0; b < beam.size() && b < created.size(); ++b)
    if (created[b].size() != 0) {
      beam[b].append(created[b].get_particles());
      plane_flags[b].resize(beam[b].size(), 0);
      progress[b].resize(beam[b].size());
      step_sizes[b].resize(beam[b].size(), NaN);
      paths.extend(b, beam[b].size());
    }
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

bool VolumeTracker::another_chunk(bool limit_finite, uint64_t steps_in_phase, uint64_t total) const
{
  if (limit_finite)
    return steps_in_phase < total;
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles()) {
      if (p.is_valid() && p.t0 <= t && t <= p.t1 && between_planes(Vector3d(p.X, p.Y, p.Z), s0, s1))
        return true;
      if (p.is_valid() && (!backward ? t < p.t0 && p.t0 < inf : t > p.t1 && p.t1 > -inf))
        return true;  // still to start (a particle whose start is infinitely far never does)
    }
  return false;
}

// A time in which no particle is in the volume or on its way in passes without a step: when
// every particle still to start starts later than the next chunk, the clock moves on to the
// earliest start (or to the end of the emission phase), and the particles that left the volume
// (or move away from it) fly on straight for the time skipped (a bunch whose arrival times
// spread over 1e12 mm/c would otherwise take 1e9 chunks). The kick schedules close before the
// jump and start again after it; samples and watch-point files keep their times, and a time
// limit set by the caller is tracked up to in steps.
void VolumeTracker::skip_empty_time(PhaseRun &ph)
{
  if (n_tt != 0 || n_wp != 0)
    return;
  const double user_limit = backward ? saved.t_min : saved.t_max;
  const bool own_limit = ph.limit_finite && ph.limit != user_limit;  // the end of emission or absorption
  if (ph.limit_finite && !own_limit)
    return;
  double next = backward ? -inf : inf;  // [mm/c] the earliest start in the direction of tracking
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles()) {
      if (!p.is_valid())
        continue;
      if (p.t0 <= t && t <= p.t1) {
        const Vector3d r(p.X, p.Y, p.Z);
        if (between_planes(r, s0, s1))
          return;
        // on its way in: before the entrance moving forward (beyond the exit moving back, backward)
        const Frame &F = backward ? s1 : s0;
        const double z = (r / F)[2], vz = (p.get_Vx_Vy_Vz() / F.rotation)[2];
        if (backward ? (z > 0.0 && vz > 0.0) : (z < 0.0 && vz > 0.0))
          return;
      } else if (!backward && t < p.t0) {
        next = std::min(next, p.t0);
      } else if (backward && t > p.t1) {
        next = std::max(next, p.t1);
      }
    }
  if (own_limit) {
    // whole steps up to the start, the phase's last step left to the chunk that ends it on its limit
    next = backward ? std::max(next, ph.limit) : std::min(next, ph.limit);
    const uint64_t left = ph.total > ph.steps ? ph.total - ph.steps - 1 : 0;
    const double whole = std::floor(std::min(std::fabs(next - t) / std::fabs(dt), max_steps));
    const uint64_t n = std::min<uint64_t>(left, uint64_t(whole));
    if (n <= K)
      return;
    next = t + double(n) * dt;
    ph.steps += n;
  } else if (!std::isfinite(next) || !(std::fabs(next - t) > std::fabs(double(K) * dt))) {
    return;
  }
  const bool kicks = n_sc != 0 || n_cfx != 0;
  if (kicks)
    close_kicks();
  for (auto &bunch : beam)
    for (ParticleT &p : bunch.get_particles())
      if (p.is_valid() && p.t0 <= t && t <= p.t1)
        p.drift(next - t);
  set_time(next);
  if (kicks)
    open_kicks(ph);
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

// Called between chunks while no time limit ends the call: a particle between the planes that
// came no nearer to the plane it leaves by over its last window, or whose path outgrew the
// budget, will not reach that plane and is stopped here.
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
      if (!p.is_valid() || !(p.t0 <= t && t <= p.t1) || !between_planes(Vector3d(p.X, p.Y, p.Z), s0, s1))
        continue;
      const Vector3d r(p.X, p.Y, p.Z);
      const double ahead = backward ? (r / s0)[2] : -(r / s1)[2];  // [mm] to the plane it leaves by
      if (std::isnan(g.t_start)) {
        g.X = p.X, g.Y = p.Y, g.Z = p.Z, g.t_start = t, g.ahead = ahead;
        continue;
      }
      const double elapsed = std::fabs(t - g.t_start);
      if (elapsed < window)
        continue;
      g.path += Quolvar::scaled_norm(p.X - g.X, p.Y - g.Y, p.Z - g.Z);
      if (!(ahead < g.ahead) || !(g.path <= budget)) {
        p.t_lost = t;
        ++n_stalled;
        continue;
      }
      g.X = p.X, g.Y = p.Y, g.Z = p.Z, g.t_start = t, g.ahead = ahead;
    }
  }
}

void VolumeTracker::remove_losses()
{
  std::vector<size_t> map;
  for (size_t b = 0; b < beam.size(); ++b) {
    Bunch6dT &bunch = beam[b];
    bool any = false;
    for (ParticleT &p : bunch.get_particles()) {
      // coordinates made infinite or NaN inside the chunk: lost at its end (t)
      if (p.is_valid() && !integrable(p))
        p.t_lost = t;
      any = any || !p.is_valid();
    }
    if (!any)
      continue;
    const size_t old_size = bunch.size();
    const auto &lost = bunch.remove_lost_particles(&map);
    volume.lost_particles.insert(volume.lost_particles.end(), lost.begin(), lost.end());
    auto reindex = [&](std::vector<int8_t> &flags) {
      std::vector<int8_t> fresh(map.size());
      for (size_t i = 0; i < map.size(); ++i)
        fresh[i] = map[i] < old_size && map[i] < flags.size() ? flags[map[i]] : 0;
      flags.swap(fresh);
    };
    reindex(plane_flags[b]);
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

// The particles still in the volume or on their way in (those another_chunk() waits for).
size_t VolumeTracker::particles_running() const
{
  size_t n = 0;
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles())
      if (p.is_valid() && ((p.t0 <= t && t <= p.t1 && between_planes(Vector3d(p.X, p.Y, p.Z), s0, s1)) ||
                           (!backward ? t < p.t0 && p.t0 < inf : t > p.t1 && p.t1 > -inf)))
        ++n;
  return n;
}

void VolumeTracker::progress_start(int phase)
{
  progress_particles = particles_running();
  const char *what = emission && phase == 0 && !backward ? "emission tracking"
                     : emission && phase == 1 && backward ? "absorption tracking"
                     : backward                           ? "backtracking"
                                                          : "tracking";
  Quolvar::info() << what << " in progress..." << std::flush;
  Quolvar::progressbar(0, 0, -1);
}

void VolumeTracker::progress_line(int) const
{
  if (!progress_phase)
    return;
  const PhaseRun &ph = *progress_phase;
  double done = 0.0;  // fraction of the phase
  if (ph.limit_finite)
    done = ph.total != 0 ? double(ph.steps) / double(ph.total) : 1.0;
  else if (progress_particles != 0)
    done = 1.0 - double(particles_running()) / double(progress_particles);
  constexpr double resolution = 1000.0;  // parts of the bar's scale
  Quolvar::progressbar(std::clamp(done, 0.0, 1.0) * resolution, resolution, -1);
}

std::vector<Bunch6d> VolumeTracker::collect_screen_bunches(std::vector<std::vector<Record>> &records, double S) const
{
  std::vector<Bunch6d> result(beam.size(), Bunch6d(0));
  for (size_t b = 0; b < beam.size() && b < records.size(); ++b) {
    auto &list = records[b];
    std::sort(list.begin(), list.end(), [](const Record &a, const Record &c) { return a.first < c.first; });
    auto &particles = result[b].get_particles();
    particles.reserve(list.size());
    for (const auto &r : list)
      particles.push_back(r.second);
    result[b].set_S(S);
  }
  return result;
}

// One call of track_beamt: refuse what cannot be tracked, set up the integrators and the
// records, then run the phases (the emission or absorption phase while particles start, then
// the rest), each a sequence of chunks of steps followed by the crossings, the losses, the kicks
// and the outputs that fell due; the records become the volume's results at the end.
BeamT VolumeTracker::run_call()
{
  if (!start_call())
    return beam;
  set_up_integrators();
  set_up_records();
  if (volume.tt_nsteps != 0)
    volume.transport_table.append(beam, tt_selector());
  wp_counter = 0;
  if (!is_zero_or_nan(volume.wp_dt_mm))
    write_watch_point(volume, wp_counter, beam, sel_exists);

  for (int phase = start_emission();;) {
    PhaseRun ph = phase_limit();
    if (ph.behind) {
      if (!emission) {
        if (volume.verbosity > 0) {
          std::cout << "\n";
          Quolvar::info() << "total number of integration steps = 0";
        }
        return beam;  // the guard restores the list and the options
      }
      // a phase behind the beam is skipped; the call goes on
    } else if (!run_phase(phase, ph)) {
      return beam;  // the guard restores the list and the options
    }
    // an integration error ends the call: no later phase carries on from the state it left
    if (integration_failed || !next_phase(phase))
      break;
  }
  finish_call();
  return beam;
}

// Clears the volume's results of the last call and takes the call's settings; false (after an
// error line where due) when nothing is to be tracked. Else the beam stands at its start time.
bool VolumeTracker::start_call()
{
  Volume &V = volume;
  Quolvar::error(0);
  Quolvar::warning(0);
  V.transport_table.clear();
  V.beam_at_s0.clear();
  V.beam_at_s1.clear();
  V.beam_at_screens.clear();
  V.beam_at_tt_screens.clear();
  V.lost_particles.clear();
  if (V.tracking_options_refused() || hard_edged_solenoid_refused(V))
    return false;
  if (beam.empty())
    return false;  // no bunch: nothing to track and no time to start from
  backward = V.dt_mm < 0.0;
  s0 = V.s0;
  s1 = V.s1;
  sel_inside.s0 = sel_exists_inside.s0 = s0;
  sel_inside.s1 = sel_exists_inside.s1 = s1;
  on_caller = V.calls_python();
  if (on_caller)
    serial = std::make_unique<SerialScope>();
  if (start_time_refused())
    return false;
  if (V.backtrack_at_entrance)
    move_back_to_entrance();
  set_time(beam[0].t);
  return true;
}

// The far time limit may not lie on the near side of the beam: a t_min_mm after the time at
// which the beam starts (forward), or a t_max_mm before it (backward), would stretch the first
// step across the gap in one integration; a near limit already passed leaves no step to take.
// True, after an error line, when a limit refuses the call.
bool VolumeTracker::start_time_refused() const
{
  const Volume &V = volume;
  const double t_start = beam[0].t - (V.backtrack_at_entrance ? time_back_to_entrance() : 0.0);  // [mm/c]
  auto refuse = [&](const char *name, double value, const char *where) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Volume::track(): '" << name << "' = " << value << " mm/c lies " << where
        << " the beam's time t = " << t_start << " mm/c, where " << (backward ? "backward" : "forward")
        << " tracking starts; tracking isn't performed\n";
    return true;
  };
  if (!backward && V.t_min_mm > t_start)
    return refuse("t_min_mm", V.t_min_mm, "after");
  if (backward && V.t_max_mm < t_start)
    return refuse("t_max_mm", V.t_max_mm, "before");
  if (!backward && V.t_max_mm < t_start)
    return refuse("t_max_mm", V.t_max_mm, "before");
  if (backward && V.t_min_mm > t_start)
    return refuse("t_min_mm", V.t_min_mm, "after");
  return false;
}

// One parameter record, one system and one driver per worker, for the steps and for the
// refinement of the crossings.
void VolumeTracker::set_up_integrators()
{
  Volume &V = volume;
  n_workers = std::max<size_t>(1, Quolvar::number_of_threads);
  for (auto *list : {&params_list, &cross_params_list}) {
    list->clear();
    for (size_t k = 0; k < n_workers; ++k) {
      auto p = std::make_unique<VolumeODEParams>();
      p->s0 = s0, p->s1 = s1, p->volume = &V;
      list->push_back(std::move(p));
    }
  }
  systems.assign(n_workers, gsl_odeiv2_system{});
  cross_systems.assign(n_workers, gsl_odeiv2_system{});
  for (size_t k = 0; k < n_workers; ++k) {
    systems[k] = gsl_odeiv2_system{volume_equations_of_motion, nullptr, 10, params_list[k].get()};
    cross_systems[k] = gsl_odeiv2_system{volume_equations_of_motion, nullptr, 10, cross_params_list[k].get()};
  }
  step_solver.set_odeint_algorithm(V.odeint_algorithm.c_str());
  step_solver.init_gsl_drivers(systems, V.odeint_epsabs, V.odeint_epsrel);
  for (size_t k = 0; k < step_solver.get_number_of_drivers(); ++k)
    install_scaled_step_control(step_solver.get_gsl_driver(k), V.odeint_epsabs, V.odeint_epsrel);
  // the crossings are refined with the step integrator's method (an unknown name has already
  // been reported and left "rk2"), with "rk2" for the two explicit schemes
  if (step_solver.get_odeint_algorithm_code() > Parallel_ODE_Solver::LEAPFROG)
    cross_solver.set_odeint_algorithm(step_solver.get_odeint_algorithm());
  cross_solver.init_gsl_drivers(cross_systems, V.odeint_epsabs, V.odeint_epsrel);
  for (size_t k = 0; k < cross_solver.get_number_of_drivers(); ++k)
    install_scaled_step_control(cross_solver.get_gsl_driver(k), V.odeint_epsabs, V.odeint_epsrel);
}

// The per-particle state of the call (plane sides, progress, step sizes), the reference length,
// the plane and screen records, and the screens: the transport-table screens, the Screen
// elements (taken off the element list for the duration of the call) and one per monitor.
void VolumeTracker::set_up_records()
{
  Volume &V = volume;
  plane_flags.assign(beam.size(), {});
  progress.assign(beam.size(), {});
  step_sizes.assign(beam.size(), {});
  for (size_t b = 0; b < beam.size(); ++b) {
    plane_flags[b].assign(beam[b].size(), 0);
    progress[b].assign(beam[b].size(), Progress());
    step_sizes[b].assign(beam[b].size(), NaN);
  }
  {
    const double L_mm = mm_per_m * V.get_length();
    const Vector3d d = s1.origin - s0.origin;
    L_ref = std::max(1.0, Quolvar::scaled_norm(d[0], d[1], d[2]));
    if (std::isfinite(L_mm))
      L_ref = std::max(L_ref, L_mm);
  }
  entrance_records.assign(beam.size(), {});
  exit_records.assign(beam.size(), {});

  saved_elements = V.elements;
  list_taken = true;
  V.elements.clear();
  std::vector<Volume::SCREEN> element_screens;
  for (const auto &entry : saved_elements) {
    if (auto screen = dynamic_cast<Screen *>(entry.element.get()))
      element_screens.push_back(Volume::SCREEN{entry.effective, screen});
    else
      V.elements.push_back(entry);
  }
  screens = V.tt_screens;
  n_tt_screens = screens.size();
  n_element_screens = element_screens.size();
  screens.insert(screens.end(), element_screens.begin(), element_screens.end());
  for (const auto &entry : V.bpms) {
    temporary_screens.push_back(std::make_unique<Screen>());
    screens.push_back(Volume::SCREEN{entry.effective, temporary_screens.back().get()});
  }
  init_screen_sides();
  for (auto *list : {&params_list, &cross_params_list})
    for (auto &p : *list)
      p->boxes = field_boxes(V);
  screen_records.assign(screens.size(), std::vector<std::vector<Record>>(beam.size()));
  staging.assign(n_workers, {});
}

// Cathode emission: when the start times spread and kicks are asked for, the first phase runs
// to the end of emission (the start of absorption, backward) with the intervals refined to the
// emission step. Keeps the options the phases change; returns the first phase (0: emission or
// absorption, 1: the rest).
int VolumeTracker::start_emission()
{
  Volume &V = volume;
  double t0_min = inf, t0_max = -inf;
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles())
      if (p.is_valid()) {
        t0_min = std::min(t0_min, p.t0);
        t0_max = std::max(t0_max, p.t0);
      }
  const double T_e = t0_max - t0_min;  // [mm/c]
  double t_e = NaN;
  dt_emission = NaN;
  emission = false;
  if (std::isfinite(T_e)) {
    const double nsteps = double(std::max<size_t>(1, V.emission_nsteps));
    t_e = t0_min + V.emission_range * T_e;
    dt_emission = T_e / nsteps;
    emission = dt_emission >= min_interval && (!is_zero_or_nan(V.sc_dt_mm) || !is_zero_or_nan(V.cfx_dt_mm));
  }
  saved.t_max = V.t_max_mm, saved.t_min = V.t_min_mm;
  saved.tt = V.tt_dt_mm, saved.sc = V.sc_dt_mm, saved.cfx = V.cfx_dt_mm;
  options_changed = true;
  counter = 0;
  if (!emission)
    return backward ? 0 : 1;
  if (V.verbosity > 0)
    Quolvar::info() << "emission time = " << T_e << " mm/c (" << T_e / Quolvar::ps << " ps)\n";
  // the phase ends at the end of emission, or at the time limit when that comes first
  if (!backward) {
    V.t_max_mm = std::min(t_e, saved.t_max);
    emission_step_for_intervals();
  } else {
    V.t_min_mm = std::max(t_e, saved.t_min);
  }
  return 0;
}

// The emission (or absorption) phase refines the intervals to the emission step, never
// coarsens them: a finer interval asked for keeps its accuracy while particles start (an
// s-based bunch starts each particle when it arrives, so its whole passage may be that phase).
void VolumeTracker::emission_step_for_intervals()
{
  Volume &V = volume;
  if (!is_zero_or_nan(saved.tt))
    V.tt_dt_mm = std::min(std::fabs(saved.tt), dt_emission);
  if (!is_zero_or_nan(saved.sc))
    V.sc_dt_mm = std::min(std::fabs(saved.sc), dt_emission);
  if (!is_zero_or_nan(saved.cfx))
    V.cfx_dt_mm = std::min(std::fabs(saved.cfx), dt_emission);
}

// The far time limit of the phase about to start, and whether it lies behind the beam.
VolumeTracker::PhaseRun VolumeTracker::phase_limit() const
{
  PhaseRun ph;
  ph.limit = backward ? volume.t_min_mm : volume.t_max_mm;
  ph.limit_finite = std::isfinite(ph.limit);
  ph.span = ph.limit_finite ? ph.limit - t : 0.0;
  ph.behind = (!backward && ph.span < 0.0) || (backward && ph.span > 0.0);
  return ph;
}

// One phase: its step and schedules, the first kicks, then chunk after chunk of steps, each
// followed by the crossings, the losses and the kicks and outputs due. False, after an error
// line, when the phase's limit cannot be reached.
bool VolumeTracker::run_phase(int phase, PhaseRun &ph)
{
  if (!schedule_phase(ph))
    return false;
  start_kicks(ph);
  progress_phase = &ph;
  if (volume.verbosity > 0)
    progress_start(phase);
  while (ph.more) {
    if (!step_chunk(phase, ph))
      break;
    record_crossings();
    remove_losses();
    kick_and_output(ph);
  }
  if (volume.verbosity > 0) {
    progress_line(phase);  // the phase's end
    std::cout << "\n";
  }
  progress_phase = nullptr;
  return true;
}

// The step of the phase (the shortest of the volume's length, dt_mm and every interval asked
// for), the steps between kicks and outputs, the steps to the limit and the steps of a chunk.
bool VolumeTracker::schedule_phase(PhaseRun &ph)
{
  const Volume &V = volume;
  auto interval = [](double x) { return is_zero_or_nan(x) ? 0.0 : std::fabs(x); };
  const double L_mm = mm_per_m * V.get_length();
  double step = (L_mm >= min_interval && std::isfinite(L_mm)) ? L_mm : inf;
  step = std::min(step, std::fabs(V.dt_mm));
  // without a step asked for, the fixed-step schemes take the step that resolves the fields
  // (the adaptive drivers' control sets their own)
  if (std::isinf(V.dt_mm) && fixed_step_code(step_solver.get_odeint_algorithm_code()))
    step = std::min(step, field_resolving_step());
  for (double x : {V.cfx_dt_mm, V.sc_dt_mm, V.wp_dt_mm, V.tt_dt_mm})
    if (interval(x) != 0.0)
      step = std::min(step, interval(x));
  if (step == 0.0 || !std::isfinite(step))
    step = 1.0;  // [mm/c]
  dt = backward ? -step : step;
  n_cfx = step_count(interval(V.cfx_dt_mm), dt);
  n_sc = step_count(interval(V.sc_dt_mm), dt);
  n_tt = step_count(interval(V.tt_dt_mm), dt);
  n_wp = step_count(interval(V.wp_dt_mm), dt);
  ph.total = step_count(ph.span, dt);
  if (ph.limit_finite && !(std::max(std::fabs(ph.limit), std::fabs(t)) / std::fabs(dt) < resolved_steps)) {
    // beyond 2^52 steps the time no longer advances by a step in double precision: the
    // limit is never reached
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Volume::track(): '" << (backward ? "t_min_mm" : "t_max_mm") << "' = " << ph.limit
        << " mm/c lies more than 2^52 steps of " << std::fabs(dt)
        << " mm/c away; tracking isn't performed\n";
    return false;
  }
  K = chunk_steps(ph.total, L_mm);
  return true;
}

// [mm/c] The step of a fixed-step scheme that resolves the fields along the volume's axis (the
// straight line from the entrance to the exit origin) for the particle they turn fastest: the
// velocity's direction turns by at most resolved_turn a step in the magnetic and electric fields
// at the axis, and a transverse gradient's betatron phase advances by at most as much
// (sqrt(k) h with k = |Q| c |dB/dx| / P, and the electric one likewise), each a bound on the
// scheme's error of order (rate h)^(order + 1) per step. +inf in a field-free volume.
double VolumeTracker::field_resolving_step() const
{
  const Volume &V = volume;
  constexpr double resolved_turn = 0.01;       // [rad] a step
  constexpr double axis_samples_per_mm = 1.0;  // [1/mm] along the axis
  constexpr size_t min_samples = 100, max_samples = 2000;
  constexpr double offset = 1.0;               // [mm] of the transverse differences
  constexpr double c_MeV_per_T_mm = 0.299792458;  // |Q| c B / P [1/mm] with B [T], P [MeV/c]
  // the stiffness of the particle turned fastest: the smallest P / |Q| [MeV/c per e], and its energy
  double rigidity = inf, energy = inf;  // [MeV/c], [MeV]
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles()) {
      if (!p.is_valid() || p.Q == 0.0 || !integrable(p))
        continue;
      const double P = Quolvar::scaled_norm(p.Px, p.Py, p.Pz), r = P / std::fabs(p.Q);
      if (r < rigidity)
        rigidity = r, energy = Quolvar::scaled_norm(p.mass, P, 0.0) / std::fabs(p.Q);
    }
  if (!(rigidity > 0.0) || !std::isfinite(rigidity))
    return inf;
  const Vector3d a = s0.origin, axis = s1.origin - s0.origin;
  const double length = Quolvar::scaled_norm(axis[0], axis[1], axis[2]);  // [mm]
  if (!std::isfinite(length))
    return inf;
  const size_t n =
    std::clamp<size_t>(size_t(std::min(length * axis_samples_per_mm, double(max_samples))), min_samples, max_samples);
  const Vector3d ex = s0.rotation * Vector3d(offset, 0.0, 0.0), ey = s0.rotation * Vector3d(0.0, offset, 0.0);
  auto field = [&](const Vector3d &r) { return field_in_boxes(V, r[0], r[1], r[2], t, nullptr); };
  auto norm = [](const Vector3d &v) { return Quolvar::scaled_norm(v[0], v[1], v[2]); };
  double rate = 0.0;  // [rad per mm/c]
  for (size_t k = 0; k <= n; ++k) {
    const Vector3d r = a + axis * (double(k) / double(n));
    const auto f = field(r);
    const auto fx1 = field(r + ex), fx0 = field(r - ex), fy1 = field(r + ey), fy0 = field(r - ey);
    if (std::isnan(f.first[0]) || std::isnan(fx1.first[0]) || std::isnan(fx0.first[0]) || std::isnan(fy1.first[0]) ||
        std::isnan(fy0.first[0]))
      continue;  // outside an aperture: no field to resolve there
    // turning rates [rad per mm/c]: magnetic |Q| c B / E, electric |Q| E / (1e9 P)
    const double turn = c_MeV_per_T_mm * norm(f.second) / energy + norm(f.first) / eV_per_MeV_per_mm / rigidity;
    const double gB = std::max(norm(fx1.second - fx0.second), norm(fy1.second - fy0.second)) / (2.0 * offset);
    const double gE = std::max(norm(fx1.first - fx0.first), norm(fy1.first - fy0.first)) / (2.0 * offset);
    const double focusing = std::sqrt(c_MeV_per_T_mm * gB / rigidity + gE / eV_per_MeV_per_mm / rigidity);
    rate = std::max({rate, turn, focusing});
  }
  return rate > 0.0 ? resolved_turn / rate : inf;
}

// The steps of a chunk: up to the nearest kick or output (the whole phase without any, a tenth
// of the volume's length in steps, at most 100, without a limit either), bounded so that the
// loop sees an interrupt and the crossings soon.
uint64_t VolumeTracker::chunk_steps(uint64_t total, double L_mm) const
{
  uint64_t k_steps = 0;
  for (uint64_t n : {n_sc, n_cfx, n_wp, n_tt})
    if (n != 0)
      k_steps = k_steps == 0 ? n : std::min(k_steps, n);
  if (k_steps == 0)
    k_steps = total;
  if (k_steps == 0) {
    const double k = std::ceil(std::fabs(L_mm / (10.0 * dt)));
    k_steps = k >= 100.0 ? 100 : (k >= 1.0 ? uint64_t(k) : 1);
  }
  // chunks of bounded work
  size_t n_particles = 0;
  for (const auto &bunch : beam)
    n_particles += bunch.size();
  k_steps = std::min<uint64_t>(k_steps, std::max<uint64_t>(max_chunk_steps / 4096, max_chunk_steps / std::max<size_t>(1, n_particles)));
  k_steps = std::min<uint64_t>(k_steps, max_chunk_length);
  // a crossing is refined by walking back along the trajectory, |dt| at a time: with screens
  // the chunks stay short, so that a refinement costs a few steps
  if (!screens.empty())
    k_steps = std::min<uint64_t>(k_steps, screen_chunk_steps);
  return k_steps;
}

// The kick schedules start with the phase: the first space-charge and collective-effect kicks
// at its start, each standing for half the interval ahead.
void VolumeTracker::start_kicks(const PhaseRun &ph)
{
  sc_clock = cfx_clock = KickClock{t, 0.0};
  sc_forces.clear();
  cfx_own_forces.resize(0);
  pending_records.clear();
  if (n_sc != 0)
    sc_kick(kick_time(sc_clock, false, next_kick_time(n_sc, 0, ph.total, ph.limit_finite)));
  has_radiation = volume_effects_radiate(volume);
  paths.reset(volume, beam, n_cfx != 0);
  if (n_cfx != 0)
    cfx_kick(kick_time(cfx_clock, false, next_kick_time(n_cfx, 0, ph.total, ph.limit_finite)));
  error_flag.store(false);
}

// K steps of every particle, and the clock, the times inside the elements with effects and the
// stalled particles brought up to the chunk's end. False, after an error line, when the
// integration failed.
bool VolumeTracker::step_chunk(int phase, PhaseRun &ph)
{
  Volume &V = volume;
  Quolvar::check_interrupt();
  skip_empty_time(ph);
  if (V.verbosity > 0)
    progress_line(phase);
  paths.begin_chunk(beam, on_caller);
  chunk_start.resize(beam.size());
  for (size_t b = 0; b < beam.size(); ++b)
    chunk_start[b].resize(beam[b].size());
  for (auto &bunch : beam)
    if (bunch.size() != 0)
      run(bunch.size(), [&](size_t worker, size_t lo, size_t hi) { step_body(bunch, worker, lo, hi); });
  if (error_flag.load()) {
    integration_failed = true;
    Quolvar::error(Quolvar::ErrorKind::Runtime)
        << "an error occurred integrating the equations of motion, consider reducing the "
           "integration step\n";
    return false;
  }
  const double t_chunk = t;
  chunk_t = t_chunk;
  set_time(std::min(V.t_max_mm, std::max(V.t_min_mm, t + double(K) * dt)));
  paths.end_chunk(V, beam, t_chunk, t, on_caller);
  counter += K;
  ph.steps += K;
  if (!ph.limit_finite)
    stop_stalled();
  ph.more = another_chunk(ph.limit_finite, ph.steps, ph.total);
  return true;
}

// The crossings of the chunk: each bunch's particles that crossed the entrance or exit plane,
// then each screen, gathered from the workers' staging lists in worker order.
void VolumeTracker::record_crossings()
{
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

// The kicks and outputs whose interval this chunk passed; the last chunk of a phase closes both
// kick schedules, whether or not it ends on a kick of theirs.
void VolumeTracker::kick_and_output(const PhaseRun &ph)
{
  auto fires = [&](uint64_t n) { return n != 0 && counter / n != (counter - K) / n; };
  auto closes = [&](uint64_t n) { return n != 0 && (!ph.more || fires(n)); };
  auto next = [&](uint64_t n) { return ph.more ? next_kick_time(n, ph.steps, ph.total, ph.limit_finite) : t; };
  if (closes(n_sc))
    sc_kick(kick_time(sc_clock, !ph.more, next(n_sc)));
  if (closes(n_cfx))
    cfx_kick(kick_time(cfx_clock, !ph.more, next(n_cfx)));
  if (fires(n_tt))
    volume.transport_table.append(beam, tt_selector());
  if (fires(n_wp))
    write_watch_point(volume, wp_counter, beam, sel_exists);
}

// After a phase: the end of emission (or the start of absorption) puts back the options the
// phase changed and moves to phase 1; true when another phase follows.
bool VolumeTracker::next_phase(int &phase)
{
  Volume &V = volume;
  if (emission && phase == 0 && !backward) {
    if (V.verbosity > 0)
      Quolvar::info() << "emission tracking completed at t = " << t << " mm/c\n";
    V.t_max_mm = saved.t_max;
    V.tt_dt_mm = saved.tt, V.sc_dt_mm = saved.sc, V.cfx_dt_mm = saved.cfx;
    phase = 1;
    return true;
  }
  if (emission && phase == 0 && backward) {
    if (V.verbosity > 0)
      Quolvar::info() << "absorption starts at t = " << t << " mm/c\n";
    V.t_min_mm = saved.t_min;
    V.tt_dt_mm = saved.tt, V.sc_dt_mm = saved.sc, V.cfx_dt_mm = saved.cfx;
    emission_step_for_intervals();
    phase = 1;
    return true;
  }
  if (emission && phase == 1 && backward) {
    V.tt_dt_mm = saved.tt, V.sc_dt_mm = saved.sc, V.cfx_dt_mm = saved.cfx;
  }
  return false;
}

// The end of the call: the options and the element list put back, the stalled particles
// reported, and the records made the volume's results.
void VolumeTracker::finish_call()
{
  Volume &V = volume;
  restore_options();
  if (n_stalled != 0)
    Quolvar::warning() << "Volume::track(): " << n_stalled
                       << " particle(s) do not reach the exit plane (no progress, or a path beyond " << stall_path_budget
                       << " times the volume's length, with no time limit): stopped and marked lost\n";
  publish_records();
  restore_elements();
  for (size_t m = 0; m < n_element_screens; ++m)
    screens[n_tt_screens + m].screen->get_beam() = V.beam_at_screens[m];
  if (V.verbosity > 0)
    Quolvar::info() << "total number of integration steps = " << counter << "\n";
}

// The plane and screen records sorted into the beams at s0, s1 and the screens (at their S in
// the lattice), and the monitors' centroids.
void VolumeTracker::publish_records()
{
  Volume &V = volume;
  V.beam_at_screens.assign(n_element_screens, Beam());
  V.beam_at_tt_screens.assign(n_tt_screens, Beam());
  const double S0 = V.parent_lattice ? V.get_S("entrance") : 0.0;
  const double L = V.get_length();
  const size_t n_items = 2 + screens.size();
  std::vector<Bpm *> monitors;
  for (const auto &entry : V.bpms)
    monitors.push_back(dynamic_cast<Bpm *>(entry.element.get()));
  run(n_items, [&](size_t, size_t lo, size_t hi) {
    for (size_t item = lo; item < hi; ++item) {
      auto to_beam = [](std::vector<Bunch6d> &&bunches) {
        Beam out;
        for (auto &b : bunches)
          out.append(b);
        return out;
      };
      if (item == 0) {
        V.beam_at_s0 = to_beam(collect_screen_bunches(entrance_records, S0));
      } else if (item == 1) {
        V.beam_at_s1 = to_beam(collect_screen_bunches(exit_records, S0 + L));
      } else {
        const size_t k = item - 2;
        if (k < n_tt_screens) {
          const double S = S0 + L * double(k + 1) / double(n_tt_screens + 1);
          V.beam_at_tt_screens[k] = to_beam(collect_screen_bunches(screen_records[k], S));
        } else if (k < n_tt_screens + n_element_screens) {
          const double S = S0 + screens[k].frame.origin[2] / mm_per_m;
          V.beam_at_screens[k - n_tt_screens] = to_beam(collect_screen_bunches(screen_records[k], S));
        } else {
          Bpm *bpm = monitors[k - n_tt_screens - n_element_screens];
          auto bunches = collect_screen_bunches(screen_records[k], NaN);
          if (bpm && !bunches.empty()) {
            const Particle c = bunches[0].get_average_particle(ParticleSelector());
            bpm->set_recorded_centroid(StaticVector<3>(c.x, c.y, c.t));
          }
        }
      }
    }
  });
}

void VolumeTracker::restore_elements()
{
  if (list_taken) {
    volume.elements = std::move(saved_elements);
    list_taken = false;
  }
}

void VolumeTracker::restore_options()
{
  if (options_changed) {
    volume.t_max_mm = saved.t_max, volume.t_min_mm = saved.t_min;
    volume.tt_dt_mm = saved.tt, volume.sc_dt_mm = saved.sc, volume.cfx_dt_mm = saved.cfx;
    options_changed = false;
  }
}

// Every state the call changed is put back on every way out, exceptions included.
VolumeTracker::~VolumeTracker()
{
  restore_elements();
  restore_options();
  step_solver.free_gsl_drivers();
  cross_solver.free_gsl_drivers();
}

bool Volume::refuse_while_tracked(const char *operation) const
{
  if (calls_running == 0)
    return false;
  Quolvar::error(Quolvar::ErrorKind::Runtime)
    << "Volume::" << operation
    << "() is refused while the volume is being tracked (called from an element or a callback of that tracking)\n";
  return true;
}

bool Volume::tracking_options_refused() const
{
  if (dt_mm == 0.0) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "dt_mm should be != 0. Tracking isn't performed.\n";
    return true;
  }
  return options_refused(*this);
}

BeamT Volume::track_beamt(BeamT beam, bool final_run)
{
  GslErrorsOff gsl_errors_off;  // driver failures come back as status codes
  const Quolvar::RunScope run;  // the engines' scratch is freed when the outermost run ends
  // the effects' work copies and force tables are the call's: freed on every way out
  struct FreeWorkspace {
    CFX_Workspace &ws;
    ~FreeWorkspace() { ws = CFX_Workspace(); }
  } free_workspace{cfx_workspace};
  if (refuse_while_tracked("track"))
    return beam;
  struct CallMark {
    int &n;
    explicit CallMark(int &count) : n(count) { ++n; }
    ~CallMark() { --n; }
  } mark(calls_running);
  VolumeTracker tracker(*this, beam, final_run);
  return tracker.run_call();
}
