// The time-domain tracker of a Volume: all particles advance in time, in chunks of K common
// steps, through the summed fields of the placed elements. Between chunks: crossings of the
// entrance and exit planes and of the screens, refined along each particle's own trajectory;
// loss bookkeeping; space-charge and collective-effect kicks (weights 0.5, 1, ..., 1, 0.5 of
// their interval when the phase is a whole number of intervals, in general each kick standing
// for the time from the middle of the interval before it to the middle of the one after it);
// transport-table samples and watch-point files. A cathode beam (spread start times) runs an
// emission phase with a finer step first. Each particle's motion: VolumeEquations.hh; the
// particles that share a chunk's steps go over columns: VolumeBlocks.hh.
//
// This file: the call's set-up and its phases. The chunks' steps and losses: VolumeChunks.cpp;
// the crossings and their records: VolumeCrossings.cpp; the kicks: VolumeKicks.cpp; the
// progress display and the records' results: VolumeOutput.cpp; the volume's call:
// VolumeCalls.cpp.
#include "VolumeTracking.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gsl/gsl_odeiv2.h>

#include "BunchStatistics.hh"
#include "Quolvar.hh"
#include "Screen.hh"
#include "interrupt.hh"
#include "progressbar.hh"
#include "messages.hh"
#include "parallel_for.hh"

using namespace volume_motion;
using namespace volume_tracking;

// ---------------------------------------------------------------------------------------------
// the three selectors of time-domain tracking

bool ParticleSelector_exists::operator()(const ParticleT &p) const
{
  return p.is_valid() && p.t0 <= t && t <= p.t1;
}

bool ParticleSelector_is_inside_volume::operator()(const ParticleT &p) const
{
  return p.is_valid() && between_planes(Vector3d(p.X, p.Y, p.Z), s0, s1, reach0, reach1);
}

bool ParticleSelector_exists_in_volume::operator()(const ParticleT &p) const
{
  return p.is_valid() && p.t0 <= t && t <= p.t1 && between_planes(Vector3d(p.X, p.Y, p.Z), s0, s1, reach0, reach1);
}

// ---------------------------------------------------------------------------------------------
// the tracker

VolumeTracker::VolumeTracker(Volume &v, BeamT &b, bool final) : volume(v), beam(b), final_run(final) {}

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
  wp_series = WatchPointSeries();
  if (!is_zero_or_nan(volume.wp_dt_mm))
    write_watch_point(volume, wp_series, beam, sel_exists);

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
      // refused: a phase before it changes nothing either (its losses are not listed)
      refused = true;
      volume.lost_particles.clear();
      return beam;  // the guard restores the list and the options
    }
    // an integration error ends the call: no later phase carries on from the state it left
    if (integration_failed || !next_phase(phase))
      break;
  }
  // the particles the run's last kicks lost (stopped in matter) go to the lost table with the
  // others: each particle is in the output or there
  remove_losses();
  finish_call();
  return beam;
}

// Clears the volume's results of the last call and takes the call's settings; false (after an
// error line where due) when nothing is to be tracked. Else the beam stands at its start time.
bool VolumeTracker::start_call()
{
  Volume &V = volume;
  // A warning of this call prints even if the last call ended with it; one said once per
  // process (the bunch's missing reference particle) stays said.
  Quolvar::clog_filter().reset();
  V.transport_table.clear();
  V.beam_at_s0.clear();
  V.beam_at_s1.clear();
  V.beam_at_screens.clear();
  V.beam_at_tt_screens.clear();
  V.lost_particles.clear();
  if (V.tracking_options_refused()) {
    refused = true;
    return false;
  }
  if (const std::string pair = overlapping_matter(V); !pair.empty()) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Volume::track(): " << pair << " hold matter in one region (their slabs overlap): a particle there would "
           "cross both media at once; place them one after the other; tracking isn't performed\n";
    refused = true;
    return false;
  }
  if (beam.empty())
    return false;  // no bunch: nothing to track and no time to start from
  warn_of_bends_cut_by_the_planes(V);
  backward = V.dt_mm < 0.0;
  s0 = V.s0;
  s1 = V.s1;
  sel_inside.s0 = sel_exists_inside.s0 = s0;
  sel_inside.s1 = sel_exists_inside.s1 = s1;
  plane_reaches(V, reach0, reach1);
  sel_inside.reach0 = sel_exists_inside.reach0 = reach0;
  sel_inside.reach1 = sel_exists_inside.reach1 = reach1;
  on_caller = V.calls_python();
  if (on_caller)
    serial = std::make_unique<SerialScope>();
  if (start_time_refused() || closing_line_refused()) {
    refused = true;
    return false;
  }
  if (const std::string bend = bend_field_across_line(V, beam, backward ? s1 : s0); !bend.empty()) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Volume::track(): " << bend << "; give the bend a width (set_width) that keeps its field off that "
           "stretch, or turn the line by less; tracking isn't performed\n";
    refused = true;
    return false;
  }
  warn_idle_kicks();
  if (V.backtrack_at_entrance)
    move_back_to_entrance();
  set_time(beam[0].t);
  return true;
}

// The kicks of a volume come at its own intervals, 0 (the default) for none: effects held, or
// space-charge steps asked for as a lattice would take them, while the interval is 0 would act
// not at all, which is told once per volume, naming the option.
void VolumeTracker::warn_idle_kicks() const
{
  Volume &V = volume;
  bool effects = !V.collective_effects.empty(), space_charge = V.get_sc_nsteps() > 0;
  for (const auto &entry : V.elements)
    if (entry.element) {
      effects = effects || !entry.element->collective_effects.empty();
      space_charge = space_charge || entry.element->get_sc_nsteps() > 0;
    }
  if (effects && is_zero_or_nan(V.cfx_dt_mm) && !V.warned_without_cfx_dt) {
    Quolvar::warning() << "Volume::track(): the volume holds collective effects (its own or an element's) but "
                          "'cfx_dt_mm' is 0: they act only at collective-effect kicks; set 'cfx_dt_mm' to the "
                          "interval between kicks [mm/c] to apply them\n";
    V.warned_without_cfx_dt = true;
  }
  if (space_charge && is_zero_or_nan(V.sc_dt_mm) && !V.warned_without_sc_dt) {
    Quolvar::warning() << "Volume::track(): space-charge steps are set (sc_nsteps of the volume or of an element) "
                          "but 'sc_dt_mm' is 0: a volume takes its space-charge kicks every 'sc_dt_mm'; set it "
                          "[mm/c] to apply them\n";
    V.warned_without_sc_dt = true;
  }
}

// The far time limit may not lie on the near side of the beam: a t_min_mm after the time at
// which the beam starts (forward), or a t_max_mm before it (backward), would stretch the first
// step across the gap in one integration; a near limit already passed leaves no step to take.
// True, after an error line, when a limit refuses the call.
bool VolumeTracker::closing_line_refused() const
{
  const Frame &F = backward ? s1 : s0;
  const PlaneReach &reach = backward ? reach1 : reach0;
  // the other plane's origin on this one's (a line of a full turn ends where it starts): no place
  // lies between them
  const Vector3d apart = s1.origin - s0.origin;  // [mm]
  const double gap = Quolvar::scaled_norm(apart[0], apart[1], apart[2]);  // [mm]
  const bool no_room = !(gap > 1e-9 * (1.0 + Quolvar::scaled_norm(F.origin[0], F.origin[1], F.origin[2]))) &&
                       line_ends_where_it_starts(volume);
  if (!no_room && !(reach.across < std::numeric_limits<double>::infinity()))
    return false;  // the plane counts whole: no line comes back to it
  constexpr double on_plane = 1e-9;  // [mm] and per mm of the coordinates: standing on the plane
  double widest = -1.0;               // [mm] from the plane's origin, across it, of those standing on it
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles()) {
      if (!p.is_valid())
        continue;
      const Vector3d r = Vector3d(p.X, p.Y, p.Z) / F;
      if (std::fabs(r[2]) <= on_plane * (1.0 + std::fabs(p.X) + std::fabs(p.Y) + std::fabs(p.Z)))
        widest = std::max(widest, std::hypot(r[0], r[1]));
    }
  if (widest < 0.0 || (!no_room && widest < reach.across && reach.across > on_plane))
    return false;
  const char *plane = backward ? "exit plane s1" : "entrance plane s0";
  if (no_room) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Volume::track(): the " << (backward ? "entrance plane s0" : "exit plane s1") << " lies on the " << plane
        << " (their origins " << gap << " mm apart: a line that closes on itself, a full turn, ends where it "
        << "starts), and the beam stands on the " << plane << "; end the line short of its start (bends that turn "
        << "it by less than a full turn) or place the planes apart (set_s0, set_s1); tracking isn't performed\n";
    return true;
  }
  Quolvar::error(Quolvar::ErrorKind::Argument)
      << "Volume::track(): the line placed in the volume comes back to its " << plane
      << " (it closes on itself, or nearly, or winds past a full turn): the plane counts only within "
      << reach.across << " mm of its origin, across it, and the beam given on it stands up to " << widest
      << " mm from there; end the line farther from its start (bends that turn it by less, or drifts that take "
         "it clear of the plane) or move the plane ("
      << (backward ? "set_s1" : "set_s0") << "); tracking isn't performed\n";
  return true;
}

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
  const bool element_apertures = std::any_of(V.elements.begin(), V.elements.end(),
                                             [](const auto &e) { return has_aperture(e.element->aperture); });
  for (auto *list : {&params_list, &cross_params_list}) {
    list->clear();
    for (size_t k = 0; k < n_workers; ++k) {
      auto p = std::make_unique<VolumeODEParams>();
      p->s0 = s0, p->s1 = s1, p->reach0 = reach0, p->reach1 = reach1, p->volume = &V;
      p->element_apertures = element_apertures;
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
  // been reported and left "rk2"); "leapfrog" and "analytic" refine with their own steps and
  // need this driver (then "rk2") only where the particle's own path does not reach the plane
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
  entered.assign(beam.size(), {});
  progress.assign(beam.size(), {});
  step_sizes.assign(beam.size(), {});
  for (size_t b = 0; b < beam.size(); ++b) {
    plane_flags[b].assign(beam[b].size(), 0);
    mark_entered(b, 0);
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
  loss_places.assign(beam.size(), {});
  returns.assign(beam.size(), {});
  next_serial = 0;
  for (size_t b = 0; b < beam.size(); ++b)
    number_particles(beam[b].get_particles());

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
  const FieldBoxes boxes = field_boxes(V);  // the elements' scales read once a call
  for (auto *list : {&params_list, &cross_params_list})
    for (auto &p : *list)
      p->boxes = boxes;
  screen_records.assign(screens.size(), std::vector<std::vector<Record>>(beam.size()));
  screen_reaches.clear();
  for (const auto &screen : screens)
    screen_reaches.push_back(screen_reach(V, screen.frame));
  staging.assign(n_workers, {});
}

void VolumeTracker::mark_entered(size_t b, size_t from)
{
  const auto &particles = beam[b].get_particles();
  entered[b].resize(particles.size(), 0);
  for (size_t i = from; i < particles.size(); ++i) {
    const ParticleT &p = particles[i];
    entered[b][i] = p.is_valid() && between_planes(Vector3d(p.X, p.Y, p.Z), s0, s1, reach0, reach1) ? 1 : 0;
  }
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
  // its own bar, unless it is tracked inside a lattice that draws one (it then reports to it)
  own_bar = volume.verbosity > 0 && !Quolvar::progress_span.owner;
  if (own_bar)
    progress_start(phase);
  while (ph.more) {
    if (!step_chunk(phase, ph))
      break;
    record_crossings();
    remove_losses_in_parts();
    kick_and_output(ph);
    resume_after_closing_kick(ph);
  }
  if (own_bar) {
    progress_line(phase);  // the phase's end
    Quolvar::progress_line_end();
  }
  progress_phase = nullptr;
  return true;
}

// The step of the phase: the clock's step is the shortest of dt_mm and every interval asked for
// (without dt_mm, the volume's length, or the step that resolves the fields for the fixed-step
// schemes); the kicks, outputs and samples fall on its grid. The particles are integrated in
// steps no longer than the volume's length, which no step may jump across (its faces, the
// elements' faces and the apertures are met step by step): a longer clock step is split into
// equal sub-steps, and the schedules count sub-steps. Then the steps to the limit and the steps
// of a chunk.
bool VolumeTracker::schedule_phase(PhaseRun &ph)
{
  const Volume &V = volume;
  auto interval = [](double x) { return is_zero_or_nan(x) ? 0.0 : std::fabs(x); };
  // A kick pays half the interval ahead of it: without a time limit the run's end is not known,
  // and an interval longer than the run would pay for time that never comes (an impulse of the
  // whole interval before the particles move). No run that carries a particle from one plane to
  // the other is shorter than light takes across the volume, L_ref: the kick intervals of such a
  // phase are at most that, which keeps a longer one to the kicks of a single interval per
  // crossing.
  const double sc_interval = ph.limit_finite ? interval(V.sc_dt_mm) : std::min(interval(V.sc_dt_mm), L_ref);
  const double cfx_interval = ph.limit_finite ? interval(V.cfx_dt_mm) : std::min(interval(V.cfx_dt_mm), L_ref);
  const double L_mm = mm_per_m * V.get_length();
  // Where a plane counts only near its origin (a line bent far round), no step is longer than
  // half its reach across either: a particle that crossed it is still within the reach, on its
  // outer side, when it is looked at, and not yet turned back by a field beyond it.
  const double reach = std::min(reach0.across, reach1.across);  // [mm]
  if (plane_reaches_refused(reach0, reach1, L_ref))
    return false;
  const double cap = std::min((L_mm >= min_interval && std::isfinite(L_mm)) ? L_mm : inf,
                              reach < inf ? 0.5 * reach : inf);  // [mm/c]
  double step = std::isinf(V.dt_mm) ? cap : std::fabs(V.dt_mm);
  // without a step asked for, the fixed-step schemes take the step that resolves the fields
  // (the adaptive drivers' control sets their own)
  if (std::isinf(V.dt_mm) && fixed_step_code(step_solver.get_odeint_algorithm_code())) {
    const double resolving = std::min(field_resolving_step(), scales_resolving_step());
    if (resolving_steps_refused(resolving, cap))
      return false;
    step = std::min(step, resolving);
  }
  for (double x : {cfx_interval, sc_interval, V.wp_dt_mm, V.tt_dt_mm})
    if (interval(x) != 0.0)
      step = std::min(step, interval(x));
  path_chord = interval(cfx_interval) != 0.0 ? field_path_chord() : inf;
  step = std::min(step, path_chord);
  if (step == 0.0 || !std::isfinite(step))
    step = 1.0;  // [mm/c]
  step = reversible_step(ph, step);
  // a clock step of more than 2^32 sub-steps (a grid no output could tell from a longer one) is
  // taken as 2^32 of them
  constexpr double max_split = 4294967296.0;
  if (step > cap * max_split)
    step = cap * max_split;
  const double split = step > cap ? std::ceil(step / cap) : 1.0;  // sub-steps of a clock step
  const double clock = backward ? -step : step;
  dt = split == 1.0 ? clock : clock / split;
  auto sub_steps = [&](double x) {
    const uint64_t n = step_count(interval(x), clock);
    return double(n) * split >= max_steps ? uint64_t(max_steps) : n * uint64_t(split);
  };
  n_cfx = sub_steps(cfx_interval);
  n_sc = sub_steps(sc_interval);
  n_tt = sub_steps(V.tt_dt_mm);
  n_wp = sub_steps(V.wp_dt_mm);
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
  K = K_near = chunk_steps(ph.total, L_mm);
  K_far = chunk_steps(ph.total, L_mm, false);
  grid_from = counter;
  return true;
}

// [mm] The chord of a curved path that turns by at most chord_turn: the time inside an element is
// the part of a chunk's chord between its faces, off the path's part by about the turn squared over
// six of the chunk's stretch in the bend (7e-4 at 0.0625 rad).
namespace {
  double curved_path_chord(const Element &element, double length_mm)
  {
    constexpr double chord_turn = 0.0625;  // [rad]
    const double rate = path_turn_rate(element, length_mm);  // [rad/mm]
    return rate > 0.0 ? chord_turn / rate : inf;
  }
}

// [mm/c] The longest chord of a chunk while an element holds an effect that takes its field along
// the particle's path over the time inside (the radiation): the time inside and the place of the
// latest stretch are measured on the chunks' chords, which cut the faces where the path does and
// end near the exit only when they are a small part of the element (path_chords_per_element of
// them). While any element holds effects, the chords also keep to the turn of a curved path
// (curved_path_chord): a chord across a bend's arc, or from inside a bend into an element after it,
// leaves the path by its sagitta and cuts the faces where the path does not. inf without either.
double VolumeTracker::field_path_chord() const
{
  constexpr double path_chords_per_element = 8.0;
  double chord = inf;
  bool any_effects = false;
  for (const auto &entry : volume.elements) {
    if (!entry.element || !(entry.length_mm > 0.0))
      continue;
    any_effects = any_effects || !entry.element->collective_effects.empty();
    for (const auto &effect : entry.element->collective_effects)
      if (effect && effect->reads_element_field())
        chord = std::min(chord, entry.length_mm / path_chords_per_element);
  }
  if (any_effects)
    for (const auto &entry : volume.elements)
      if (entry.element && entry.length_mm > 0.0 && entry.element->has_curved_path())
        chord = std::min(chord, curved_path_chord(*entry.element, entry.length_mm));
  return chord;
}

// [mm/c] The step of a fixed-step scheme that samples the field of every element the particles'
// way meets a number of times per period of its oscillation and once per length over which it
// changes (FieldScales), so that no step passes over a field: the second-order schemes 128 times
// per period (the phase error of the field they sample, (omega h)^2 / 24, then 1e-4 of a radian),
// "yoshida4" 16 times. The way is the straight axis from s0 to s1 and the reference paths of the
// lines that turn; an element off it (a structure beside the line, or beyond its planes) does not
// shorten the step of particles that never meet its field.
double VolumeTracker::scales_resolving_step() const
{
  constexpr double second_order_per_period = 128.0, fourth_order_per_period = 16.0;
  const double per_period = step_solver.get_odeint_algorithm_code() == Parallel_ODE_Solver::YOSHIDA4
                              ? fourth_order_per_period
                              : second_order_per_period;
  if (params_list.empty())
    return inf;
  const FieldBoxes &fb = params_list.front()->boxes;
  std::vector<volume_tracking::PathSample> path;
  turning_path_samples(volume, 2000, path);
  std::vector<Vector3d> way{s0.origin, s1.origin};  // [mm] the axis, then the turning paths
  for (const auto &sample : path)
    way.push_back(sample.at);
  double step = fb.everywhere.step(per_period);
  for (const FieldBoxes::Box &b : fb.boxes)
    if (meets_box(b, way))
      step = std::min(step, b.scales.step(per_period));
  return step;
}

// Whether the polyline `way` (its first segment, the axis, then consecutive points) runs through
// the slab of box b between its faces at a point within its aperture and not beside the element.
bool VolumeTracker::meets_box(const FieldBoxes::Box &b, const std::vector<Vector3d> &way)
{
  for (size_t k = 0; k + 1 < way.size(); ++k) {
    const Vector3d a = way[k] / b.frame, c = way[k + 1] / b.frame;
    const double lo = std::min(a[2], c[2]), hi = std::max(a[2], c[2]);
    if (!(hi >= 0.0 && lo <= b.length))
      continue;
    // the segment's stretch within the slab: its ends and middle
    const double dz = c[2] - a[2];
    const double u0 = dz != 0.0 ? std::clamp((0.0 - a[2]) / dz, 0.0, 1.0) : 0.0;
    const double u1 = dz != 0.0 ? std::clamp((b.length - a[2]) / dz, 0.0, 1.0) : 1.0;
    for (const double u : {u0, 0.5 * (u0 + u1), u1}) {
      const Vector3d r = a + (c - a) * u;
      const bool within = !b.aperture || b.aperture->is_point_inside_aperture(r[0], r[1]);
      if (within && !(b.element && beside_element(*b.element, r)))
        return true;
    }
  }
  return false;
}

std::pair<double, double> VolumeTracker::field_periods() const
{
  if (params_list.empty())
    return {inf, inf};
  const FieldBoxes &fb = params_list.front()->boxes;
  double longest = fb.everywhere.period, shortest = fb.everywhere.period;
  for (const FieldBoxes::Box &b : fb.boxes)
    if (std::isfinite(b.scales.period)) {
      longest = std::isfinite(longest) ? std::max(longest, b.scales.period) : b.scales.period;
      shortest = std::min(shortest, b.scales.period);
    }
  return {longest, shortest};
}

// The schemes without error control reverse (leapfrog, analytic, implicit_midpoint, yoshida4):
// a run back from where one ended returns to its start when it steps on the same times. Up to
// a finite limit, with nothing else on the clock's grid (no kicks, samples or watch points), they
// take equal steps, the longest that divide the span and are no longer than step [mm/c]: a last
// step cut short by the limit would put every step of the way back elsewhere, where a field that
// jumps (a bend's face) is met at other points of the steps.
double VolumeTracker::reversible_step(const PhaseRun &ph, double step) const
{
  const Volume &V = volume;
  for (double x : {V.cfx_dt_mm, V.sc_dt_mm, V.wp_dt_mm, V.tt_dt_mm})
    if (!is_zero_or_nan(x))
      return step;
  const double span = std::fabs(ph.span);
  if (emission || !ph.limit_finite || ph.behind || !(span > 0.0) || !fixed_step_code(step_solver.get_odeint_algorithm_code()))
    return step;
  // A span that is a whole number of steps but for the rounding of the times (the run back from
  // where a run at this step ended, whose clock added the steps one chunk after another) takes
  // that number: one step more would put every step elsewhere.
  constexpr double whole_within = 1e-9;  // of the quotient
  const double quotient = span / step;
  double n = std::ceil(quotient);
  if (n - 1.0 >= 1.0 && quotient - (n - 1.0) <= whole_within * quotient)
    n -= 1.0;
  if (!(n < max_steps))
    return step;
  double even = span / n;
  while (std::ceil(span / even) > n)  // the rounding of the quotient: no step more than n
    even = std::nextafter(even, inf);
  return even;
}

// Whether the fields need more fixed steps across the volume's length L_mm [mm] than a call may
// take at the step that resolves them, resolving [mm/c] (a strength far beyond any magnet's):
// true, after an error line naming the step, when they do.
bool VolumeTracker::resolving_steps_refused(double resolving, double L_mm) const
{
  if (!std::isfinite(L_mm))
    return false;
  const double steps = L_mm / resolving;
  if (steps <= max_resolving_steps)
    return false;
  Quolvar::error(Quolvar::ErrorKind::Argument)
      << "Volume::track(): resolving the fields takes steps of " << resolving << " mm/c with \""
      << volume.odeint_algorithm << "\", " << steps
      << " across the volume's length (at most 2^24); set 'dt_mm' or choose an adaptive integrator; "
         "tracking isn't performed\n";
  return true;
}

// [mm/c] The step of a fixed-step scheme that resolves the fields along the volume's axis (the
// straight line from the entrance to the exit origin) for the particle they move fastest: over a
// step, the velocity turns by at most resolved_turn in the magnetic field (the cyclotron rate
// |Q| c B / E), changes by at most resolved_turn [c] in the electric one (|Q| E / (1e9 E): the
// time to gain a momentum of E / 100, which is the turn of a fast particle's direction and, for a
// particle at rest, the time its motion takes to depart from the straight parabola of a
// non-relativistic one), and a transverse gradient's oscillation advances by at most as much (the
// rate sqrt(|Q| (c |dB/dx| + |dE/dx| / 1e9) / E), which bounds the magnetic one sqrt(|Q| c
// |dB/dx| v / E) and is the electric one). Each rate is bounded by the total energy E, never by
// the momentum, so that a particle at rest has the step of the fields it stands in. Each
// bounds the scheme's error by (rate h)^(order + 1) per step; the second-order schemes take
// resolved_turn / 2, which keeps an E x B drift to 5e-6 of its speed (the phase error per
// radian (rate h)^2 / 12). An oscillating field is sampled at times spread over its longest
// period (at least 8 a period of the shortest), so that its amplitude counts whatever its phase
// at the start. +inf in a field-free volume.
double VolumeTracker::field_resolving_step() const
{
  const Volume &V = volume;
  constexpr double resolved_turn = 0.01;       // [rad] a step of yoshida4
  constexpr double second_order_share = 0.5;   // of resolved_turn for the second-order schemes
  constexpr double axis_samples_per_mm = 1.0;  // [1/mm] along the axis
  constexpr size_t min_samples = 100, max_samples = 2000;
  constexpr double offset = 1.0;               // [mm] of the transverse differences
  constexpr int max_offset_halvings = 10;      // down to 1 um within a narrow aperture
  constexpr double c_MeV_per_T_mm = 0.299792458;  // |Q| c B / P [1/mm] with B [T], P [MeV/c]
  // the particle moved fastest: the smallest total energy per unit of charge [MeV per e]
  double stiffness = inf;
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles()) {
      if (!p.is_valid() || p.Q == 0.0 || !integrable(p))
        continue;
      const double P = Quolvar::scaled_norm(p.Px, p.Py, p.Pz);  // [MeV/c]
      stiffness = std::min(stiffness, Quolvar::scaled_norm(p.mass, P, 0.0) / std::fabs(p.Q));
    }
  if (!(stiffness > 0.0) || !std::isfinite(stiffness))
    return inf;
  const double turn_a_step =
    step_solver.get_odeint_algorithm_code() == Parallel_ODE_Solver::YOSHIDA4 ? resolved_turn
                                                                              : second_order_share * resolved_turn;
  const Vector3d a = s0.origin, axis = s1.origin - s0.origin;
  const double length = Quolvar::scaled_norm(axis[0], axis[1], axis[2]);  // [mm]
  if (!std::isfinite(length))
    return inf;
  const size_t n =
    std::clamp<size_t>(size_t(std::min(length * axis_samples_per_mm, double(max_samples))), min_samples, max_samples);
  const Vector3d ex_axis = s0.rotation * Vector3d(offset, 0.0, 0.0), ey = s0.rotation * Vector3d(0.0, offset, 0.0);
  constexpr double min_time_samples = 8.0, max_time_samples = 64.0;  // per longest period
  const auto [longest, shortest] = field_periods();
  const double time_samples =
    std::isfinite(longest) ? std::clamp(std::ceil(min_time_samples * longest / shortest), min_time_samples,
                                        max_time_samples)
                           : 1.0;
  double at = t;  // [mm/c] the time of the samples
  auto field = [&](const Vector3d &r) { return field_in_boxes(V, r[0], r[1], r[2], at, nullptr); };
  auto norm = [](const Vector3d &v) { return Quolvar::scaled_norm(v[0], v[1], v[2]); };
  std::vector<volume_tracking::PathSample> path;
  turning_path_samples(V, max_samples, path);
  // [rad per mm/c] the largest rate along the axis (then along the paths that turn) at the time `at`
  auto axis_rate = [&]() {
    double rate = 0.0;
    for (size_t k = 0; k <= n + path.size(); ++k) {
      const bool on_axis = k <= n;
      const Vector3d r = on_axis ? a + axis * (double(k) / double(n)) : path[k - n - 1].at;
      Vector3d ex = on_axis ? ex_axis : path[k - n - 1].across * offset, dy = ey;
      const auto f = field(r);
      if (std::isnan(f.first[0]))
        continue;  // outside an aperture: no field to resolve there
      // the differences across, over half the distance while a side lies outside an aperture
      // narrower than the offset
      double d = offset;  // [mm]
      auto fx1 = field(r + ex), fx0 = field(r - ex), fy1 = field(r + dy), fy0 = field(r - dy);
      for (int halving = 0; halving < max_offset_halvings && (std::isnan(fx1.first[0]) || std::isnan(fx0.first[0]) ||
                                                               std::isnan(fy1.first[0]) || std::isnan(fy0.first[0]));
           ++halving) {
        d *= 0.5, ex = 0.5 * ex, dy = 0.5 * dy;
        fx1 = field(r + ex), fx0 = field(r - ex), fy1 = field(r + dy), fy0 = field(r - dy);
      }
      if (std::isnan(fx1.first[0]) || std::isnan(fx0.first[0]) || std::isnan(fy1.first[0]) || std::isnan(fy0.first[0]))
        continue;
      // rates [rad per mm/c]: magnetic |Q| c B / E, electric |Q| E / (1e9 E)
      const double turn = (c_MeV_per_T_mm * norm(f.second) + norm(f.first) / eV_per_MeV_per_mm) / stiffness;
      const double gB = std::max(norm(fx1.second - fx0.second), norm(fy1.second - fy0.second)) / (2.0 * d);
      const double gE = std::max(norm(fx1.first - fx0.first), norm(fy1.first - fy0.first)) / (2.0 * d);
      const double focusing = std::sqrt((c_MeV_per_T_mm * gB + gE / eV_per_MeV_per_mm) / stiffness);
      rate = std::max({rate, turn, focusing});
    }
    return rate;
  };
  double rate = 0.0;  // [rad per mm/c]
  for (double j = 0.0; j < time_samples; ++j) {
    at = std::isfinite(longest) ? t + longest * j / time_samples : t;
    rate = std::max(rate, axis_rate());
  }
  return rate > 0.0 ? turn_a_step / rate : inf;
}

// Whether every particle that exists now may fly straight for the time tau [mm/c] (signed like
// dt) because no field acts on it meanwhile: the volume's own fields act everywhere, a boundless
// element's field and the volume's own effects wherever the particle is; a placed element (its
// field, aperture and effects) only within its length, which the straight path must then not
// reach. Space charge acts on every particle that exists, inside the volume or not: its kicks
// pause over the time skipped, so the jump is taken only while they could not change a momentum
// (space_charge_negligible).
bool VolumeTracker::flies_free(double tau) const
{
  const Volume &V = volume;
  for (size_t c = 0; c < 3; ++c)
    if (V.static_Efield[c] != 0.0 || V.static_Bfield[c] != 0.0)
      return false;
  if (n_cfx != 0 && !V.get_collective_effects().empty())
    return false;
  if (n_sc != 0 && Quolvar::SC_engine && !space_charge_negligible(tau))
    return false;
  for (const auto &entry : V.elements)
    if (entry.boundless && entry.element)
      return false;
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles()) {
      if (!p.is_valid() || !(p.t0 <= t && t <= p.t1))
        continue;
      const Vector3d v = p.get_Vx_Vy_Vz();  // [c]
      const double a[3] = {p.X, p.Y, p.Z}, b[3] = {p.X + v[0] * tau, p.Y + v[1] * tau, p.Z + v[2] * tau};
      for (const auto &entry : V.elements) {
        // an element's length, or the plane of a thin one with a map (its kick)
        if (!entry.element || !(entry.length_mm > 0.0 || (entry.length_mm == 0.0 && entry.element->has_thin_map())))
          continue;
        const double za = volume_push::to_frame(entry.effective, a[0], a[1], a[2])[2];
        const double zb = volume_push::to_frame(entry.effective, b[0], b[1], b[2])[2];
        if (!(std::min(za, zb) >= entry.length_mm || std::max(za, zb) < 0.0))
          return false;  // reaches the element's length (or NaN)
      }
    }
  return true;
}

// Whether the space-charge kicks, paused while the particles that exist fly straight for the time
// tau [mm/c], would have left every momentum as it is: true when each bunch holds at most one such
// particle, or when for each particle i the bound on the momentum the others would give it,
//   |dP_i| <= |tau| |Q_i| sum_j 2 gamma_j k |Q_j| N_j / d_ij^2,   k = e^2 / (4 pi eps0),
// is below half a unit in the last place of |P_i|. d_ij is the closest approach of the two straight
// paths over the time skipped; the field of a moving charge is at most gamma_j times its Coulomb field,
// and the magnetic force adds at most as much again. The pair sum is taken for small bunches only
// (max_pair_particles); a larger bunch with two or more particles is stepped.
bool VolumeTracker::space_charge_negligible(double tau) const
{
  constexpr size_t max_pair_particles = 256;
  constexpr double mm_per_fm = 1e-12;
  constexpr double k = Quolvar::e2_over_4pi_eps0 * mm_per_fm;  // [MeV mm]
  const double T = std::fabs(tau);                              // [mm/c]
  std::vector<const ParticleT *> here;
  for (const auto &bunch : beam) {
    here.clear();
    for (const ParticleT &p : bunch.get_particles())
      if (p.is_valid() && p.t0 <= t && t <= p.t1) {
        if (here.size() == max_pair_particles)
          return false;
        here.push_back(&p);
      }
    if (here.size() < 2)
      continue;
    for (const ParticleT *a : here) {
      const Vector3d va = a->get_Vx_Vy_Vz();
      double sum = 0.0;  // [MeV/mm per e] the bound of the force per unit of charge of a
      for (const ParticleT *b : here) {
        if (a == b)
          continue;
        // closest approach of r(s) = r0 + w s over s between 0 and tau
        const Vector3d r0(b->X - a->X, b->Y - a->Y, b->Z - a->Z), w = b->get_Vx_Vy_Vz() - va;
        const double ww = dot(w, w);
        const double s = ww > 0.0 ? std::clamp(-dot(r0, w) / ww, std::min(0.0, tau), std::max(0.0, tau)) : 0.0;
        const Vector3d d = r0 + w * s;
        const double gamma = b->get_total_energy() / b->mass;
        sum += 2.0 * gamma * k * std::fabs(b->Q * b->N) / dot(d, d);
      }
      const double dP = T * std::fabs(a->Q) * sum;  // [MeV/c]
      const double P = Quolvar::scaled_norm(a->Px, a->Py, a->Pz);
      if (!(dP <= 0.5 * std::numeric_limits<double>::epsilon() * P))
        return false;
    }
  }
  return true;
}

// The lab time [mm/c, >= 0] the particles that exist now may fly straight before the lifetime of
// one of them runs out (a proper time L lasts L E / m), counting only what runs out before the
// particle's end time; +inf when none does. Backward the lifetimes grow and none runs out.
double VolumeTracker::time_to_first_decay() const
{
  double first = inf;
  if (backward)
    return first;
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles()) {
      if (!p.is_valid() || !(p.t0 <= t && t <= p.t1) || !std::isfinite(p.lifetime))
        continue;
      const double lab = p.lifetime * (p.get_total_energy() / p.mass);
      const double exists = p.t1 - t;  // [mm/c] left of its existence
      if (lab <= exists)
        first = std::min(first, lab);
    }
  return first;
}

// The straight flight of the skipped time up to next [mm/c]: a particle whose existence ends on
// the way stops at its end time (backward: its start time), as a stepped chunk leaves it.
void VolumeTracker::fly_free(double next)
{
  for (auto &bunch : beam)
    for (ParticleT &p : bunch.get_particles())
      if (p.is_valid() && p.t0 <= t && t <= p.t1)
        p.drift((backward ? std::max(next, p.t0) : std::min(next, p.t1)) - t);
}

// The steps of a chunk: up to the nearest kick or output (the whole phase without any, a tenth
// of the volume's length in steps, at most 100, without a limit either), bounded so that the
// loop sees an interrupt and the crossings soon; near_screens: while a screen may be crossed.
uint64_t VolumeTracker::chunk_steps(uint64_t total, double L_mm, bool near_screens) const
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
  // chunks no longer than a chord that follows the path through an element whose effects take
  // its field along the path; a divisor of the steps between the kicks, which stay where they fall
  if (std::isfinite(path_chord) && double(k_steps) * std::fabs(dt) > path_chord) {
    uint64_t d = std::max<uint64_t>(1, uint64_t(path_chord / std::fabs(dt)));
    while (d > 1 && k_steps % d != 0)
      --d;
    k_steps = d;
  }
  // a crossing is refined by walking back along the trajectory, |dt| at a time: with screens
  // the chunks stay short, so that a refinement costs a few steps
  if (!screens.empty() && near_screens)
    k_steps = std::min<uint64_t>(k_steps, screen_chunk_steps);
  return k_steps;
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
