// The tracking entry points of a Volume, its automatic phasing, and the measurements made by
// tracking a one-particle probe: path length, frames on the centroid path, screen frames.
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_min.h>

#include "Exception.hh"
#include "RF_Field.hh"
#include "Screen.hh"
#include "TimeDependent_Field.hh"
#include "Volume.hh"
#include "VolumeTracking.hh"
#include "messages.hh"
#include "rng.hh"
#include "progressbar.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr int phase_scan_points = 37;      // trial reference times per RF period
  constexpr int phase_iterations = 100;      // Brent iterations at most
  constexpr double phase_tolerance = 1e-3;   // of the period
  constexpr int bracket_expansions = 50;
  constexpr int bisections = 50;
  constexpr double bisection_tolerance = 1e-5;  // [mm/c]
  // Samples of a path measured along the trajectory: the chords of a curve of angle theta
  // fall short of its arc by theta^2 / (24 n^2) relative, 4e-8 for one radian.
  constexpr double path_samples = 1000.0;
  constexpr double resolved_steps = 4503599627370496.0;  // 2^52: times t + dt stay distinct up to |t| / dt below it

  // Restores the volume's options on every way out.
  struct OptionsGuard {
    Volume &volume;
    TrackingOptions saved;
    explicit OptionsGuard(Volume &v) : volume(v), saved(static_cast<const TrackingOptions &>(v)) {}
    ~OptionsGuard() { static_cast<TrackingOptions &>(volume) = saved; }
  };

  // Installs options for one call and puts the previous ones back.
  struct InstalledOptions : OptionsGuard {
    InstalledOptions(Volume &v, const TrackingOptions &options) : OptionsGuard(v)
    {
      static_cast<TrackingOptions &>(v) = options;
    }
  };

  // The outputs of the volume's last run (the transport table, the beams recorded at the planes
  // and screens, the screens' own records and the lost particles), set aside while a probe is
  // tracked for a measurement and put back on every way out.
  struct RunOutputsGuard {
    Volume &v;
    TransportTable table;
    Beam at_s0, at_s1;
    std::vector<Beam> at_screens, at_tt_screens;
    std::list<ParticleT> lost;
    std::vector<std::pair<Screen *, Beam>> screen_records;
    explicit RunOutputsGuard(Volume &volume)
      : v(volume), table(v.transport_table), at_s0(v.beam_at_s0), at_s1(v.beam_at_s1),
        at_screens(v.beam_at_screens), at_tt_screens(v.beam_at_tt_screens), lost(v.lost_particles)
    {
      for (const auto &entry : v.elements)
        if (auto screen = dynamic_cast<Screen *>(entry.element.get()))
          screen_records.emplace_back(screen, screen->get_beam());
    }
    ~RunOutputsGuard()
    {
      v.transport_table = std::move(table);
      v.beam_at_s0 = std::move(at_s0);
      v.beam_at_s1 = std::move(at_s1);
      v.beam_at_screens = std::move(at_screens);
      v.beam_at_tt_screens = std::move(at_tt_screens);
      v.lost_particles = std::move(lost);
      for (auto &[screen, beam] : screen_records)
        screen->get_beam() = std::move(beam);
    }
    RunOutputsGuard(const RunOutputsGuard &) = delete;
    RunOutputsGuard &operator=(const RunOutputsGuard &) = delete;
  };

  // Quolvar::quiet for a scope; false afterwards whatever it was before.
  struct QuietScope {
    QuietScope() { Quolvar::quiet = true; }
    ~QuietScope() { Quolvar::quiet = false; }
  };

  Frame frame_of(const ParticleT &p)
  {
    const Vector3d P(p.Px, p.Py, p.Pz);
    return Frame(Vector3d(p.X, p.Y, p.Z), Rotation(Axis(0.0, 0.0), Axis(P)));
  }

  // Distance along the table's rows [mm], each segment with its largest component factored out.
  double path_distance(const std::vector<MatrixNd> &tables)
  {
    if (tables.empty())
      return 0.0;
    const MatrixNd &M = tables[0];
    double d = 0.0;
    for (Eigen::Index i = 1; i < M.rows(); ++i)
      d += Quolvar::scaled_norm(M(i, 0) - M(i - 1, 0), M(i, 1) - M(i - 1, 1), M(i, 2) - M(i - 1, 2));
    return d;
  }

  // Distance along the table's rows [mm] up to the plane z = 0 of F, which the path crosses
  // towards +z (`side` = +1) or -z (-1): the last segment is cut where it crosses the plane,
  // linearly in the plane's normal coordinate. A path that never crosses is measured whole.
  double path_distance_to_plane(const std::vector<MatrixNd> &tables, const Frame &F, double side)
  {
    if (tables.empty())
      return 0.0;
    const MatrixNd &M = tables[0];
    double d = 0.0;
    for (Eigen::Index i = 1; i < M.rows(); ++i) {
      const Vector3d a(M(i - 1, 0), M(i - 1, 1), M(i - 1, 2)), b(M(i, 0), M(i, 1), M(i, 2));
      const double segment = Quolvar::scaled_norm(b[0] - a[0], b[1] - a[1], b[2] - a[2]);
      const double za = side * (a / F)[2], zb = side * (b / F)[2];
      if (zb > 0.0) {
        if (za <= 0.0)
          d += segment * (-za / (zb - za));
        return d;
      }
      d += segment;
    }
    return d;
  }

  double first_Pc(const Beam &beam)
  {
    if (beam.empty() || beam[0].size() == 0)
      return NaN;
    return beam[0].get_particles()[0].Pc;
  }
}

Bunch6dT centroid_bunch(const Bunch6dT &bunch)
{
  Bunch6dT probe(1);
  ParticleT p = bunch.get_average_particle(ParticleSelector());
  const double charge = bunch.get_total_charge(ParticleSelector());  // [e]
  p.N = p.Q != 0.0 ? charge / p.Q : 0.0;
  probe.get_particles()[0] = p;
  probe.t = bunch.t;
  probe.set_from_cathode(bunch.from_cathode());  // the centroid of a cathode's bunch is emitted there
  return probe;
}

// ---------------------------------------------------------------------------------------------
// entry points

BeamT Volume::track(const BeamT &beam)
{
  if (beam.empty() || beam[0].size() == 0)
    return track_beamt(beam, false);  // nothing to phase with
  if (needs_autophase()) {
    if (verbosity > 0)
      Quolvar::info() << "autophase() in progress..." << std::endl;
    const double P = autophase(beam[0]);
    if (verbosity > 0)
      Quolvar::info() << "autophase() returned a final momentum = " << std::setprecision(3) << P << " MeV/c"
                      << std::endl;
  }
  return track_beamt(beam, false);
}

Bunch6dT Volume::track(const Bunch6dT &bunch)
{
  const BeamT result = track(BeamT(bunch));
  return result.empty() ? Bunch6dT() : result[0];
}

BeamT Volume::btrack(const BeamT &beam)
{
  struct PositiveStepOnExit {
    Volume &v;
    ~PositiveStepOnExit() { v.dt_mm = std::fabs(v.dt_mm); }
  } restore{*this};
  dt_mm = -std::fabs(dt_mm);
  return track(beam);
}

Bunch6dT Volume::btrack(const Bunch6dT &bunch)
{
  const BeamT result = btrack(BeamT(bunch));
  return result.empty() ? Bunch6dT() : result[0];
}

Beam Volume::track(const Beam &beam)
{
  if (beam.empty())
    return Beam();
  if (backward_step_refused())
    return Beam();
  const BeamT tracked = track(BeamT(beam, s0, false));
  if (tracking_refused)
    return Beam();  // nothing tracked: no particle is accounted for
  list_particles_short_of_exit(tracked, false);
  Beam result = beam_at_s1;
  const double S = beam[0].get_S() + get_length();
  for (auto &bunch : result)
    bunch.set_S(S);
  return result;
}

Bunch6d Volume::track(const Bunch6d &bunch)
{
  const Beam result = track(Beam(bunch));
  return result.empty() ? Bunch6d() : result[0];
}

Bunch6d Volume::track(const Bunch6d &bunch, const TrackingOptions &options)
{
  InstalledOptions installed(*this, options);
  return track(bunch);
}

Bunch6dT Volume::track(const Bunch6dT &bunch, const TrackingOptions &options)
{
  InstalledOptions installed(*this, options);
  return track(bunch);
}

Bunch6dT Volume::btrack(const Bunch6dT &bunch, const TrackingOptions &options)
{
  InstalledOptions installed(*this, options);
  return btrack(bunch);
}

BeamT Volume::track(const BeamT &beam, const TrackingOptions &options)
{
  InstalledOptions installed(*this, options);
  return track(beam);
}

BeamT Volume::btrack(const BeamT &beam, const TrackingOptions &options)
{
  InstalledOptions installed(*this, options);
  return btrack(beam);
}

Beam Volume::track(const Beam &beam, const TrackingOptions &options)
{
  InstalledOptions installed(*this, options);
  return track(beam);
}

// In a lattice a refused call ends the lattice's run (the beam as it was given to the volume,
// the error line the caller's to raise), as any element that cannot track does.
TransportTable Volume::track_beam(Beam &beam, bool backward, const MediumContext & /*medium*/)
{
  tt_screens.clear();
  TransportTable result;
  if (beam.empty() || beam[0].size() == 0)
    return result;
  if (!backward && backward_step_refused())
    throw Quolvar::EXCEPTION(0);
  const bool N = needs_autophase();
  const double L = get_length();
  if (!backward) {
    const BeamT T(beam, s0, false);
    if (N) {
      if (verbosity > 0)
        Quolvar::info() << "autophase() in progress..." << std::endl;
      const double P = autophase(T[0]);
      if (verbosity > 0)
        Quolvar::info() << "autophase() returned a final momentum = " << std::setprecision(3) << P << " MeV/c"
                        << std::endl;
    }
    if (tt_nsteps > 1)
      for (const Frame &F : put_screen_frames(beam[0], L, (unsigned long)tt_nsteps))
        tt_screens.push_back(SCREEN{F, nullptr});
    const BeamT tracked = track(T);
    if (tracking_refused)
      throw Quolvar::EXCEPTION(0);
    list_particles_short_of_exit(tracked, false);
    for (const Beam &b : beam_at_tt_screens)
      result.append(b);
    beam = beam_at_s1;
  } else {
    const BeamT T(beam, s1, true);
    if (N)
      Quolvar::error(Quolvar::ErrorKind::Runtime) << "autophase's backtracking not yet implemented in Volume\n";
    if (tt_nsteps > 1)
      for (const Frame &F : put_screen_frames(beam[0], -L, (unsigned long)tt_nsteps))
        tt_screens.push_back(SCREEN{F, nullptr});
    const BeamT tracked = btrack(T);
    if (tracking_refused)
      throw Quolvar::EXCEPTION(0);
    list_particles_short_of_exit(tracked, true);
    for (const Beam &b : beam_at_tt_screens)
      result.append(b);
    beam = beam_at_s0;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// automatic phasing

void Volume::autophase(const Particle &particle)
{
  Bunch6d bunch(1);
  bunch.get_particles()[0] = particle;
  autophase(bunch);
}

double Volume::autophase(const Bunch6d &bunch) { return autophase(Bunch6dT(bunch, s0, false)); }

double Volume::autophase(const Bunch6d &bunch, const TrackingOptions &options)
{
  InstalledOptions installed(*this, options);
  return autophase(bunch);
}

double Volume::autophase(const Bunch6dT &bunch, const TrackingOptions &options)
{
  InstalledOptions installed(*this, options);
  return autophase(bunch);
}

namespace {
  struct PhaseTrial {
    Volume *volume;
    const BeamT *probe;
    TimeDependent_Field *field;
    double t0_best;
  };

  // -Pc [MeV/c] of the probe at s1 for the reference time t0_best + x; NaN when it does not
  // arrive or the run fails (no exception crosses GSL).
  double phase_objective(double x, void *params)
  {
    auto &p = *static_cast<PhaseTrial *>(params);
    try {
      p.field->set_t0(p.t0_best + x);
      p.volume->track_beamt(*p.probe, false);
      return -first_Pc(p.volume->beam_at_s1);
    } catch (...) {
      return NaN;
    }
  }
}

double Volume::autophase(const Bunch6dT &bunch)
{
  const Quolvar::RandomStreamKept stream;  // (a screen's reference time is set by phasing)
  // the probe is the centroid of the good particles: without any there is nothing to phase with
  if (bunch.get_ngood() == 0) {
    Quolvar::error(Quolvar::ErrorKind::Runtime)
        << "Volume::autophase(): the bunch has no good particle to phase the volume with\n";
    return NaN;
  }
  // the trials run silenced: options they would refuse are refused here, aloud
  if (tracking_options_refused())
    return NaN;
  std::vector<const Element *> unreached;  // RF elements whose every trial lost the probe
  const double P = phase_elements(bunch, unreached);
  for (const Element *element : unreached)
    Quolvar::error(Quolvar::ErrorKind::Runtime)
        << "Volume::autophase() could not phase " << volume_tracking::element_label(*element)
        << ": the probe never reached the exit plane at any phase; its 't0' is left at " << (phase_scan_points - 1)
        << "/" << phase_scan_points << " of the RF period\n";
  return unreached.empty() ? P : NaN;
}

double Volume::phase_elements(const Bunch6dT &bunch, std::vector<const Element *> &unreached)
{
  QuietScope quiet;
  OptionsGuard options(*this);
  std::vector<Element_3d> candidates, others;
  for (const auto &entry : elements) {
    auto field = dynamic_cast<const TimeDependent_Field *>(entry.element.get());
    bool candidate = false;
    // every field the probe meets on its way from s0 to s1: its exit beyond s0 and its entrance
    // before s1 (an exit on s1, where a volume placed along its elements ends, included)
    if (field && field->t0_is_unset()) {
      const Vector3d exit = entry.effective * Vector3d(0.0, 0.0, entry.length_mm);
      candidate = (exit / s0)[2] > 0.0 && (entry.effective.origin / s1)[2] < 0.0;
    }
    (candidate ? candidates : others).push_back(entry);
  }
  const int V = verbosity;
  sc_dt_mm = 0.0;
  tt_dt_mm = 0.0;
  wp_dt_mm = 0.0;
  verbosity = 0;
  const BeamT probe(centroid_bunch(bunch));

  if (!candidates.empty()) {
    struct ListGuard {
      Volume &v;
      std::vector<Element_3d> saved;
      ~ListGuard() { v.elements = std::move(saved); }
    } list{*this, elements};
    elements = others;
    if (V > 0)
      Quolvar::progressbar(0, 0, -1);
    const int n = int(candidates.size());
    for (int k = 0; k < n; ++k) {
      elements.push_back(candidates[size_t(k)]);
      auto rf = dynamic_cast<RF_Field *>(candidates[size_t(k)].element.get());
      if (rf && rf->get_frequency() != 0.0) {
        const double T = rf->get_period();  // [mm/c]
        const double phi = rf->get_phi();   // [rad]
        struct PhaseGuard {
          RF_Field *rf;
          double phi;
          ~PhaseGuard() { rf->set_phid(phi * 180.0 / M_PI); }
        } phase_guard{rf, phi};
        rf->set_phid(0.0);
        double best = inf, t0_best = NaN;
        for (int i = 0; i < phase_scan_points; ++i) {
          const double t0 = i * T / phase_scan_points;
          rf->set_t0(t0);
          try {
            track_beamt(probe, false);
          } catch (...) {
            continue;
          }
          if (!beam_at_s1.empty() && beam_at_s1[0].size() > 0) {
            const double v = -first_Pc(beam_at_s1);
            if (v < best) {
              best = v;
              t0_best = t0;
            }
          }
        }
        if (std::isfinite(t0_best)) {
          double x = 0.0;
          PhaseTrial trial{this, &probe, rf, t0_best};
          gsl_function F{&phase_objective, &trial};
          gsl_error_handler_t *previous = gsl_set_error_handler_off();
          if (gsl_min_fminimizer *s = gsl_min_fminimizer_alloc(gsl_min_fminimizer_brent)) {
            // a set-up that GSL refuses (ties, an end the probe does not pass) keeps the scan's best
            if (gsl_min_fminimizer_set(s, &F, 0.0, -T / phase_scan_points, T / phase_scan_points) == GSL_SUCCESS) {
              for (int iter = 0; iter < phase_iterations; ++iter) {
                if (gsl_min_fminimizer_iterate(s) != GSL_SUCCESS)
                  break;
                x = gsl_min_fminimizer_x_minimum(s);
                if (gsl_min_test_interval(gsl_min_fminimizer_x_lower(s), gsl_min_fminimizer_x_upper(s),
                                          T * phase_tolerance, 0.0) != GSL_CONTINUE)
                  break;
              }
            }
            gsl_min_fminimizer_free(s);
          }
          gsl_set_error_handler(previous);
          if (!std::isfinite(x))
            x = 0.0;
          rf->set_t0(t0_best + x);
        } else {
          rf->set_t0((phase_scan_points - 1) * T / phase_scan_points);
          unreached.push_back(rf);
        }
      }
      if (V > 0)
        Quolvar::progressbar(k + 1, n, -1);
    }
    if (V > 0)
      Quolvar::progress_line_end();
  }
  track_beamt(probe, true);
  return first_Pc(beam_at_s1);
}

// ---------------------------------------------------------------------------------------------
// path length and frames from tracking

double Volume::get_path_length(const Bunch6d &bunch)
{
  if (bunch.size() == 0)
    return 0.0;
  OptionsGuard options(*this);
  const bool backward = dt_mm < 0.0;
  const Bunch6dT T = backward ? Bunch6dT(bunch, s1, true) : Bunch6dT(bunch, s0, false);
  const Bunch6dT P = centroid_bunch(T);
  if (P.get_ngood() == 0 || !(P.get_particles()[0].get_beta() > 0.0)) {
    // a probe at rest between the planes would be tracked for ever
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Volume::get_path_length() needs a moving probe with good particles\n";
    return 0.0;
  }
  verbosity = 0;
  wp_dt_mm = 0.0;
  tt_dt_mm = 0.0;
  Bunch6dT A;
  if (!backward) {
    t_min_mm = -inf;
    A = track(P);
  } else {
    t_max_mm = inf;
    A = btrack(P);
  }
  tt_dt_mm = std::fabs(A.t - P.t) / path_samples;
  if (!(tt_dt_mm > 0.0))
    return 0.0;
  const int saved_tt_nsteps = tt_nsteps;
  struct NstepsGuard {
    Volume &v;
    int n;
    ~NstepsGuard() { v.tt_nsteps = n; }
  } nsteps_guard{*this, saved_tt_nsteps};
  if (tt_nsteps == 0)
    tt_nsteps = 1;  // the measurement needs the starting point
  if (!backward)
    track(P);
  else
    btrack(P);
  // the path up to the plane where the probe leaves the volume
  const auto table = transport_table.get_transport_table("%mean_X %mean_Y %mean_Z");
  return (backward ? path_distance_to_plane(table, s0, -1.0) : path_distance_to_plane(table, s1, +1.0)) / mm_per_m;
}

Frame Volume::get_frame_from_tracking(const Bunch6dT &bunch, double dt)
{
  Frame frame;
  frame_from_tracking(bunch, dt, frame);
  return frame;
}

bool Volume::frame_from_tracking(const Bunch6dT &bunch, double dt, Frame &frame)
{
  frame = Frame();
  if (bunch.size() == 0)
    return false;
  if (std::isnan(dt)) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Volume::get_frame_from_tracking() needs a finite time\n";
    return false;
  }
  if (dt == 0.0) {
    frame = frame_of(bunch.get_average_particle(ParticleSelector()));
    return true;
  }
  const Bunch6dT P = centroid_bunch(bunch);
  Bunch6dT A;
  {
    RunOutputsGuard outputs(*this);
    OptionsGuard options(*this);
    tt_dt_mm = 0.0;
    wp_dt_mm = 0.0;
    if (dt > 0.0) {
      t_max_mm = bunch.t + dt;
      A = track(P);
    } else {
      t_min_mm = bunch.t + dt;
      A = btrack(P);
    }
  }
  if (A.size() == 0 || A.get_ngood() == 0) {
    Quolvar::error(Quolvar::ErrorKind::Runtime)
        << "Volume::get_frame_from_tracking(): the probe was lost; the frame is that of its start\n";
    frame = frame_of(P.get_particles()[0]);
    return false;
  }
  frame = frame_of(A.get_particles()[0]);
  return true;
}

void Volume::set_plane_from_tracking(Frame &plane, const Bunch6dT &bunch, double dt, const char *operation)
{
  if (bunch.get_ngood() == 0) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Volume::" << operation
                                                 << "() needs a bunch with a good particle; the plane is left unchanged\n";
    return;
  }
  Frame frame;
  if (frame_from_tracking(bunch, dt, frame))
    plane = frame;
}

void Volume::set_s0(const Bunch6dT &bunch, double dt) { set_plane_from_tracking(s0, bunch, dt, "set_s0"); }
void Volume::set_s1(const Bunch6dT &bunch, double dt) { set_plane_from_tracking(s1, bunch, dt, "set_s1"); }

namespace {
  // Finds the tracking time after which the probe has travelled the distance D [mm] (measured
  // from its start); `keep` receives the bunch of every trial.
  template <class Keep>
  void path_length_search(Volume &v, const Bunch6dT &P, bool backward, double D, Keep &&keep)
  {
    const double t = P.t;
    const ParticleT &p = P.get_particles()[0];
    const Vector3d start(p.X, p.Y, p.Z);
    struct NstepsGuard {
      Volume &v;
      int n;
      ~NstepsGuard() { v.tt_nsteps = n; }
    } nsteps_guard{v, v.tt_nsteps};
    if (v.tt_nsteps == 0)
      v.tt_nsteps = 1;  // the table starts with the starting point
    auto trial = [&](double x) {
      v.tt_dt_mm = x / path_samples;  // the path, not the chord, from the start
      Bunch6dT A;
      if (!backward) {
        v.t_max_mm = t + x;
        A = v.track(P);
      } else {
        v.t_min_mm = t - x;
        A = v.btrack(P);
      }
      keep(A);
      if (A.get_ngood() == 0)
        return inf;
      const ParticleT &q = A.get_particles()[0];
      double d = path_distance(v.transport_table.get_transport_table("%mean_X %mean_Y %mean_Z"));
      if (d == 0.0)
        d = Quolvar::scaled_norm(q.X - start[0], q.Y - start[1], q.Z - start[2]);
      return d - D;
    };
    const double beta = p.get_beta();
    double x0 = D, x1 = 1.2 * D / beta;
    double f0 = trial(x0), f1 = trial(x1);
    for (int i = 0; i < bracket_expansions && !(f0 * f1 < 0.0); ++i) {
      if (std::fabs(f1) > std::fabs(f0)) {
        x0 = x0 + 1.6 * (x0 - x1);
        f0 = trial(x0);
      } else {
        x1 = x1 + 1.6 * (x1 - x0);
        f1 = trial(x1);
      }
    }
    double r, h;
    if (f0 < 0.0)
      r = x0, h = x1 - x0;
    else
      r = x1, h = x0 - x1;
    for (int i = 0; i < bisections; ++i) {
      h *= 0.5;
      const double xm = r + h;
      if (trial(xm) <= 0.0)
        r = xm;
      if (std::fabs(h) < bisection_tolerance)
        break;
    }
  }

  // A probe at rest, or a target that is not a finite distance, cannot be searched for.
  bool searchable(const Volume &v, const Bunch6dT &P, double D, const char *operation)
  {
    if (P.size() == 0 || P.get_ngood() == 0 || !(P.get_particles()[0].get_beta() > 0.0) || !std::isfinite(D)) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << "Volume::" << operation
                       << "() needs a moving probe with good particles and a finite distance; the frame is "
                          "left unchanged\n";
      return false;
    }
    // The search tracks the probe up to its flight time over D: beyond 2^52 steps the clock no
    // longer advances by a step in double precision, and every trial would be refused.
    const double L_mm = mm_per_m * v.get_length();
    double step = std::fabs(v.dt_mm);
    if (L_mm > 0.0 && std::isfinite(L_mm))
      step = std::min(step, L_mm);
    if (!std::isfinite(step) || !(step > 0.0))
      step = 1.0;  // [mm/c]
    const double flight = std::fabs(P.t) + D / P.get_particles()[0].get_beta();  // [mm/c]
    if (!(flight / step < resolved_steps)) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << "Volume::" << operation << "(): a distance of " << D / mm_per_m
                       << " m lies more than 2^52 steps of " << step << " mm/c away; the frame is left unchanged\n";
      return false;
    }
    return true;
  }
}

Frame Volume::get_frame_from_tracking(const Frame &start, const Bunch6d &bunch, double distance, const Frame *kept)
{
  if (distance == 0.0)
    return start;
  const Frame unchanged = kept ? *kept : start;
  if (bunch.size() == 0 || std::isnan(distance)) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Volume::get_frame_from_tracking() needs a bunch and a distance; the frame is left unchanged\n";
    return unchanged;
  }
  const bool backward = distance < 0.0;
  const double D = mm_per_m * std::fabs(distance);
  const Bunch6dT T(bunch, start, backward);
  const Bunch6dT P = centroid_bunch(T);
  if (!searchable(*this, P, D, "get_frame_from_tracking"))
    return unchanged;
  OptionsGuard options(*this);
  struct DirectionGuard {
    Volume &v;
    double dt;
    ~DirectionGuard() { v.dt_mm = dt; }
  } direction{*this, dt_mm};
  wp_dt_mm = 0.0;
  verbosity = 0;
  if (!backward)
    t_min_mm = -inf;
  else
    t_max_mm = inf;
  ParticleT last = P.get_particles()[0];
  path_length_search(*this, P, backward, D, [&](const Bunch6dT &A) {
    if (A.get_ngood() != 0)
      last = A.get_particles()[0];
  });
  return frame_of(last);
}

std::vector<Frame> Volume::put_screen_frames(const Bunch6d &bunch, double L, unsigned long n)
{
  std::vector<Frame> frames;
  if (L == 0.0 || n <= 1 || bunch.size() == 0 || std::isnan(L))
    return frames;
  const bool backward = L < 0.0;
  const double D = mm_per_m * std::fabs(L) / double(n);
  const Bunch6dT T = backward ? Bunch6dT(bunch, s1, true) : Bunch6dT(bunch, s0, false);
  Bunch6dT P = centroid_bunch(T);
  if (!searchable(*this, P, D, "put_screen_frames"))
    return frames;
  OptionsGuard options(*this);
  struct DirectionGuard {
    Volume &v;
    double dt;
    ~DirectionGuard() { v.dt_mm = dt; }
  } direction{*this, dt_mm};
  verbosity = 0;
  wp_dt_mm = 0.0;
  if (!backward)
    t_min_mm = -inf;
  else
    t_max_mm = inf;
  // the screens must not see themselves while they are searched
  struct ScreensAside {
    Volume &v;
    std::vector<SCREEN> placed;
    ~ScreensAside() { v.tt_screens = std::move(placed); }
  } aside{*this, std::move(tt_screens)};
  tt_screens.clear();
  for (unsigned long i = 1; i < n; ++i) {
    Bunch6dT result = P;
    path_length_search(*this, P, backward, D, [&](const Bunch6dT &A) { result = A; });
    if (result.get_ngood() == 0) {
      Quolvar::error(Quolvar::ErrorKind::Runtime)
          << "Volume::put_screen_frames(): the probe was lost; " << (i - 1) << " of " << (n - 1)
          << " screens placed\n";
      break;
    }
    P = result;
    frames.push_back(frame_of(P.get_particles()[0]));
  }
  return frames;
}

std::vector<MatrixNd> Volume::get_transport_table_from_screens(const char *format) const
{
  TransportTable table;
  for (const Beam &beam : beam_at_screens)
    table.append(beam);
  return table.get_transport_table(format);
}
