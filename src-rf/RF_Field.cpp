/*
 * Implements what every time-harmonic field element shares: the handling of the reference time t0,
 * real and absolute views of the field, automatic phasing and a bound on the energy change.
 * Automatic phasing calls autophase_score for 37 trial times over one RF period, then refines the
 * best one with GSL's Brent minimiser through the file-local autophase_cost adapter. Every trial
 * overwrites t0 and tracks a copy of a one-particle beam. The phase offset phi is held at 0 during
 * the trials and put back afterwards.
 */
#include "RF_Field.hh"

#include <cmath>
#include <limits>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_min.h>

#include "Beam.hh"
#include "GslErrorsOff.hh"
#include "ParticleVectorOps.hh"
#include "Quolvar.hh"
#include "progressbar.hh"

namespace {
  constexpr int autophase_trials = 37;       // scan points per period
  constexpr int autophase_iterations = 100;  // Brent iterations at most
  constexpr double autophase_tolerance = 1e-3;  // of the period, on the bracket width
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

  // Gives the C callback the field, the reference beam and the best scan time; the minimiser
  // searches an offset from best_t0, so its bracket is centred on 0.
  struct CostParams {
    RF_Field *field;
    const Beam *reference;
    double best_t0;  // [mm/c]
  };

  double autophase_cost(double x, void *params)
  {
    auto &p = *static_cast<CostParams *>(params);
    return p.field->autophase_score(*p.reference, p.best_t0 + x);
  }

}

bool RF_Field::needs_autophase() const
{
  return t0_is_unset() && get_frequency() != 0.0;
}

void RF_Field::warn_if_t0_unset(const char *class_name) const
{
  if (get_frequency() != 0.0 && t0_is_unset())
    Quolvar::warning() << "the reference time 't0' is not set in " << class_name
                       << "(). Set it or use autophase() to have Quolvar set it for you.\n";
}

void RF_Field::set_t0_from_beam(const Beam &beam)
{
  // A t0 that is already set wins; otherwise the first bunch with a finite earliest time supplies
  // it, and later bunches are not read.
  if (!t0_is_unset())
    return;
  for (size_t i = 0; i < beam.size(); ++i) {
    const double t_min = beam[i].get_t_min();
    if (std::isfinite(t_min)) {
      set_t0(t_min);
      return;
    }
  }
}

RealField RF_Field::get_field_abs(double x, double y, double z, double t) const
{
  auto F = get_field(x, y, z, t);
  for (size_t i = 0; i < 3; ++i) {
    F.first[i] = std::fabs(F.first[i]);
    F.second[i] = std::fabs(F.second[i]);
  }
  return F;
}

ComplexField RF_Field::get_field_complex(double x, double y, double z, double t) const
{
  const auto F = get_field(x, y, z, t);
  return {ComplexVector3d(F.first[0], F.first[1], F.first[2]), ComplexVector3d(F.second[0], F.second[1], F.second[2])};
}

double RF_Field::autophase_score(const Beam &reference, double t0_trial)
{
  // Marking t0 as set before tracking stops set_t0_from_beam, which returns on a set t0, from
  // replacing the trial value with the beam's own time.
  t0 = t0_trial;
  t0_state = T0_SET;
  try {
    Beam beam(reference);
    track_beam(beam, false);
    // The sign is negated so that the minimum is the largest exit Pc; an empty beam or a lost
    // first particle falls through to NaN.
    if (beam.size() > 0 && beam[0].size() > 0 && beam[0].get_ngood(ParticleSelector()) > 0)
      return -beam[0].get_particle(0).Pc;
  } catch (...) {
    // a failing trial scores like a lost particle; nothing unwinds through the minimiser
  }
  return NaN;
}

void RF_Field::autophase(const Particle &reference)
{
  if (!t0_is_unset())
    return;
  if (get_frequency() == 0.0) {
    set_t0(reference.t);
    return;
  }
  // Phasing runs at phi = 0 and the saved offset is put back at the end, so phi stays an offset
  // from the phased t0.
  const double saved_phi = phi;
  const double T = two_pi / omega;  // [mm/c]
  set_phid(0.0);
  // The trials are no part of the run: they take no samples and leave the run's bar alone.
  struct Trials {
    bool saved = phasing_trial, saved_copies = ParticleVectorOps::tracking_trial_copies;
    const Quolvar::ProgressPause progress;
    Trials() { phasing_trial = true, ParticleVectorOps::tracking_trial_copies = true; }
    ~Trials() { phasing_trial = saved, ParticleVectorOps::tracking_trial_copies = saved_copies; }
  } trials;

  Bunch6d bunch(1);
  bunch.get_particle(0) = reference;
  const Beam reference_beam(bunch);

  double best_score = std::numeric_limits<double>::infinity();
  double best_t0 = NaN;
  // Trial h sets t0 = h T / 37, covering [0, T); for example T = 370 mm/c gives 0, 10, ..., 360. A
  // NaN score fails the comparison, so a lost trial is never chosen.
  for (int h = 0; h < autophase_trials; ++h) {
    const double score = autophase_score(reference_beam, h * T / autophase_trials);
    if (best_score > score) {
      best_score = score;
      best_t0 = h * T / autophase_trials;
    }
  }

  if (std::isfinite(best_t0)) {
    GslErrorsOff errors_off;
    double x = 0.0;  // offset from the best trial [mm/c]
    CostParams params{this, &reference_beam, best_t0};
    gsl_function F{&autophase_cost, &params};
    if (gsl_min_fminimizer *s = gsl_min_fminimizer_alloc(gsl_min_fminimizer_brent)) {
      // The bracket is the two neighbouring trials. A set-up that GSL refuses (the best trial is
      // not below both neighbours, or a neighbour lost the particle) keeps the best trial.
      if (gsl_min_fminimizer_set(s, &F, 0.0, -T / autophase_trials, T / autophase_trials) == GSL_SUCCESS) {
        for (int iter = 0; iter < autophase_iterations; ++iter) {
          if (gsl_min_fminimizer_iterate(s) != GSL_SUCCESS)
            break;
          // Read after each successful iteration, so an iteration that fails keeps the last
          // estimate.
          x = gsl_min_fminimizer_x_minimum(s);
          // Stops once the bracket is narrower than T/1000; there is only an absolute tolerance.
          if (gsl_min_test_interval(gsl_min_fminimizer_x_lower(s), gsl_min_fminimizer_x_upper(s),
                                    T * autophase_tolerance, 0.0) != GSL_CONTINUE)
            break;
        }
      }
      gsl_min_fminimizer_free(s);
    }
    if (!std::isfinite(x))
      x = 0.0;
    set_t0(best_t0 + x);
  } else {
    // every trial lost the particle: t0 stays at the last trial, set
    set_t0((autophase_trials - 1) * T / autophase_trials);
    Quolvar::warning() << "autophase() lost the reference particle at every phase; 't0' is left at "
                       << (autophase_trials - 1) << "/" << autophase_trials << " of the RF period\n";
  }
  // set_phid takes degrees, so phi * 180 / pi converts the saved radians back.
  set_phid(saved_phi * deg_per_halfturn / pi);
}

double RF_Field::energy_change_bound() const
{
  if (t0_is_unset())
    return 0.0;
  constexpr int intervals = 1024;
  constexpr double MeV_per_V = 1e-6;
  const double L_mm = mm_per_m * get_length();
  if (!(L_mm > 0.0) || !std::isfinite(L_mm))
    return 0.0;
  const double t = get_t0();
  double sum = 0.0;  // [V/m]
  // Trapezoid rule on 1025 samples at t0. For example, |Ez| = 1e6 V/m along a 1 m element gives a
  // sum of 1023e6 + 2 x 0.5e6 = 1024e6, and 1e-6 x 1024e6 x 1 / 1024 = 1 MeV. Samples that are not
  // finite add nothing.
  for (int k = 0; k <= intervals; ++k) {
    const double Ez = std::abs(get_field_complex(0.0, 0.0, L_mm * k / intervals, t).first[2]);
    if (std::isfinite(Ez))
      sum += (k == 0 || k == intervals) ? Ez / 2.0 : Ez;
  }
  return MeV_per_V * sum * get_length() / intervals;
}
