#include "VolumeStepControl.hh"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gsl/gsl_errno.h>

#include "Quolvar.hh"
#include "interrupt.hh"
#include "VolumePush.hh"
#include "VolumeFaces.hh"
#include "VolumeStepScale.hh"

using namespace volume_step_scale;
using namespace volume_faces;

// ---------------------------------------------------------------------------------------------
// the boxes' faces

namespace {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  // a step that goes beyond a face by more than the gap is taken again, aimed short by the
  // overshoot (the chord misses the face by the curvature of the path, second order)
  constexpr int landing_retries = 3;
  // past those, or for a path that leaves a face it stood on and comes back across it (turned
  // back by the face's own map, or by the field on the side it entered: the chord gives no share),
  // the step is halved until it ends on the side its marks hold: within 2^-60 of the step, far
  // below the face gap at any step a volume takes, the crossing is then aimed at from that side
  constexpr int landing_halvings = 60;

  // The face a step is aimed at.
  struct Aim {
    double tau = inf;    // [mm/c] |time| to it along the chord
    size_t box = 0;
    double face = 0.0;   // [mm] 0 or the box's length
    double gap = face_gap;
    double nearest = inf;  // [mm] the distance to the nearest face not crossed, whatever the motion
    bool changed = false;  // a mark differs from the one held before
    bool stopped = false;  // the particle crosses a face outside the aperture it leads into
  };

  // Sets the marks of a step from y at the time t, moving with the sign s of time, and returns
  // the nearest face ahead along the chord (the straight line at the present velocity). A face
  // within the gap counts as crossed: the mark is the side beyond it, a particle that crosses
  // into a box (either way through a thin one, which is never inside) outside its aperture is
  // stopped there, and one that crosses a face with a map takes it (Face::map_across).
  Aim hold_marks(FieldBoxes &fb, double y[], double s, double t, bool again = true)
  {
    // [c] the velocity, again after a face's kick
    auto velocity = [&fb, y] { return Vector3d(y[3], y[4], y[5]) / volume_push::energy<false>(fb.mass, y[3], y[4], y[5]); };
    Vector3d v = velocity();
    Aim aim;
    double inside = FieldBoxes::unbounded;  // [mm/c] the bound of the boxes held inside
    double energy = 0.0;                    // [MeV per e] the energy change of their fields
    bool reflected = false;
    for (size_t k = 0; k < fb.boxes.size(); ++k) {
      const FieldBoxes::Box &b = fb.boxes[k];
      const double z = along(b, y);    // [mm]
      double u = s * dot(v, b.axis);   // [mm per mm/c] the rate of z as time runs on
      const double gap = gap_at(b, z, y);
      int8_t in = z >= 0.0 && z < b.length;
      if (b.pole_face)  // a plane (without aperture or face fields): its mark is the side ahead
        in = std::fabs(z) <= gap && u != 0.0 ? u > 0.0 : z >= 0.0;
      for (const double at : {0.0, b.length}) {
        const Face face{b, k, at};
        const double d = face.ahead(z);
        const bool standing = std::fabs(d) <= gap;
        // the face the particle stands on counts too: a path that turns may cross it again
        // (back into the box it just left) within the next step
        aim.nearest = std::min(aim.nearest, std::fabs(d));
        if (!fb.emitted_on.empty() && !standing)
          face.emitted_here(fb, t, false);  // it has left the face it was emitted on
        if (u != 0.0 && standing) {
          // on the face, moving across it: the side ahead
          const bool entering = face.entering(u);
          if (!face.thin())
            in = entering;
          if (entering && !face.admits(y)) {
            aim.stopped = true;
          } else if (face.has_map() && !(fb.quiet && face.in_plane(*fb.quiet))) {
            if (!face.map_across(fb, y, s, t, u, gap)) {
              aim.stopped = true;  // lost by the element's map, on its plane
              continue;
            }
            // a face whose field turns the particle back: it leaves on the side it came from
            v = velocity();
            const double u_after = s * dot(v, b.axis);
            if ((u_after > 0.0) != (u > 0.0)) {
              reflected = true;
              if (!face.thin())
                in = !entering;
            }
            u = u_after;
          }
          continue;
        }
        if (standing && t == fb.emerges_at)
          face.emitted_here(fb, t, true);  // emitted at rest on it
        if (d * u > 0.0 && d / u < aim.tau && face.within_extent(Vector3d(y[0], y[1], y[2]) + v * (s * d / u))) {
          aim.tau = d / u, aim.box = k, aim.face = at, aim.gap = gap;
        }
      }
      aim.changed = aim.changed || fb.held[b.entry] != in;
      fb.held[b.entry] = in;
      if (in) {
        inside = std::min(inside, b.scales.step(adaptive_steps_per_period));
        energy += b.scales.energy;
      }
    }
    fb.resolve_inside = inside;
    fb.energy_inside = energy;
    // the marks and the aim of the boxes before the face that turned the particle back were set
    // for its motion before: again with the motion it leaves with (the kicks are given once)
    if (reflected && again) {
      const bool changed = aim.changed;
      aim = hold_marks(fb, y, s, t, false);
      aim.changed = aim.changed || changed;
    }
    return aim;
  }

  double landing_share(const FieldBoxes &fb, const double y0[], const double y1[]);

  // The share of a step that went beyond a face to take it again with: the chord's share for the
  // first retries, half the step after them or where the chord gives none (share 0).
  double shortened(double share, int retry)
  {
    return share > 0.0 && retry < landing_retries ? share : 0.5;
  }
}

// ---------------------------------------------------------------------------------------------
// the driver

namespace {
  // One call of drive_adaptive: its settings, and the state carried from one step to the next.
  // The call runs in four phases per step: the faces ahead are aimed at (the marks and the end of
  // the step), the step is taken (again in halves where a trial stage is refused), a step that went
  // beyond a face is taken again short of it, and the length of the next step is chosen.
  class AdaptiveDrive {
  public:
    AdaptiveDrive(gsl_odeiv2_driver *d, double &t, double t1, double h_max, double y[], FieldBoxes *boxes)
      : d(d), t(t), t1(t1), y(y), boxes(boxes), sign(t1 - t > 0.0 ? 1.0 : -1.0), mass(boxes ? boxes->mass : 0.0),
        bound(std::fabs(h_max)), edges(boxes && !boxes->boxes.empty())
    {
      // no history of another particle (the multistep methods), unless this one's goes on
      resumed = continues(d, t, y, sign, mass);
      if (!resumed)
        gsl_odeiv2_driver_reset(d);
      control = scaled_control(d);
      if (control)
        control->ended = false;
    }

    // The steps from t to t1; the GSL status.
    int run(unsigned long max_steps)
    {
      prepare();
      int status = GSL_SUCCESS;
      for (unsigned long n = 0; t != t1; ++n) {
        Quolvar::poll_interrupt();
        if (n >= max_steps) {
          status = GSL_EMAXITER;
          break;
        }
        Step s;
        s.t_before = t;
        if (!aim_at_faces(s)) {
          status = GSL_EBADFUNC;  // lost where it stands, on the face
          break;
        }
        status = take_step(s);
        status = land_short_of_faces(s, status);
        if (status != GSL_SUCCESS) {
          // the state of the last good step, with its time
          std::copy(s.y_start, s.y_start + n_state, y);
          t = s.t_before;
          break;
        }
        if (t == s.t_before) {
          status = GSL_ENOPROG;
          break;
        }
        if (!choose_next_step(s)) {
          status = GSL_ENOPROG;
          break;
        }
      }
      return status;
    }

    // After the steps: a particle left on faces whose kicks it took hands them back, and the step
    // reached and the end of the integration are kept for the next call.
    void finish(int status, double &h)
    {
      if (boxes)
        boxes->holding = false;
      if (status != GSL_SUCCESS)
        return;
      if (edges)
        settle_face_kick(*boxes, y);
      h = sign * step;
      if (control) {
        control->ended = true;
        control->t_end = t, control->sign = sign, control->mass = mass;
        std::copy(y, y + n_state, control->y_end);
      }
    }

    void start_step(double h) { step = std::isnan(h) || h == 0.0 ? bound : std::min(std::fabs(h), bound); }

  private:
    // One step: where it starts, where it is to end and how it went.
    struct Step {
      double t_before = 0.0;
      double t_end = 0.0;  // t1, or the first face ahead (never the present time itself)
      double y_start[n_state] = {};  // a step GSL gives up on may leave its refused state in y
      bool lands = false;  // the step is shortened to land on t_end
      size_t failed_before = 0;
      double h_try = 0.0;
    };

    void prepare()
    {
      bound_level(d, bound);
      if (boxes)
        boxes->resolve_inside = FieldBoxes::unbounded;
      // the bound of a step where the particle stands: the nominal one, and the one that resolves
      // the fields of the boundless elements and of the boxes it is in
      everywhere = boxes ? boxes->everywhere.step(adaptive_steps_per_period) : bound;
      // [mm/c] the shortest step the control may reach: the rounding of the call's times (a few
      // units in the last place), and never below the loss resolution, the shortest step the
      // volume accepts; a control that refuses every longer step meets a field it cannot resolve
      shortest = std::max(loss_resolution, shortest_step_rounding * std::max(std::fabs(t), std::fabs(t1)));
    }

    double cap() const { return boxes ? std::min({bound, everywhere, boxes->resolve_inside}) : bound; }

    // The marks of the step and its end; false for a particle stopped on a face outside an aperture.
    bool aim_at_faces(Step &s)
    {
      s.t_end = t1;
      // No particle moves faster than 1 mm per mm/c: while the time since the marks were set,
      // this step included, stays below the distance to the nearest face, no face is reached and
      // the marks stand.
      const bool marks_stand = std::fabs(t + sign * step - t_marks) < reach;
      if (edges && !marks_stand) {
        const Aim aim = hold_marks(*boxes, y, sign, t);
        if (aim.stopped)
          return false;
        t_marks = t, reach = aim.nearest;
        // the momenta measured against the energy change of the fields the particle is in
        if (control)
          scale_momenta(*control, std::fabs(boxes->Q) * (boxes->everywhere.energy + boxes->energy_inside));
        if (aim.tau < std::fabs(t1 - t)) {
          s.t_end = t + sign * aim.tau;
          if (s.t_end == t)
            s.t_end = std::nextafter(t, t1);
        }
        boxes->holding = true;
        // a history carried over from the last call meets the marks held then
        if (on_face || (resumed && first_marks && aim.changed)) {
          // no derivative or multistep history of the other side reaches across the face
          gsl_odeiv2_evolve_reset(d->e);
          gsl_odeiv2_step_reset(d->s);
        }
        first_marks = false;
      }
      return true;
    }

    // The step to s.t_end. A trial stage outside an aperture (or where a field is not defined)
    // refuses the step, not the particle: the step is taken again at half the length, until the
    // particle's own state at the step's start is refused or a step shorter than the loss
    // resolution still leaves: the particle is lost only where its accepted path leaves the aperture.
    int take_step(Step &s)
    {
      step = std::min(step, cap());
      s.lands = step >= std::fabs(s.t_end - t);
      s.failed_before = d->e->failed_steps;
      std::copy(y, y + n_state, s.y_start);
      s.h_try = sign * step;
      int status = gsl_odeiv2_evolve_apply(d->e, d->c, d->s, d->sys, &t, s.t_end, &s.h_try, y);
      while (status == GSL_EBADFUNC) {
        std::copy(s.y_start, s.y_start + n_state, y);
        t = s.t_before;
        gsl_odeiv2_evolve_reset(d->e);
        gsl_odeiv2_step_reset(d->s);
        double dydt[n_state];
        if (step <= loss_resolution || d->sys->function(t, y, dydt, d->sys->params) != GSL_SUCCESS)
          break;
        step *= 0.5;
        s.lands = step >= std::fabs(s.t_end - t);
        s.h_try = sign * step;
        status = gsl_odeiv2_evolve_apply(d->e, d->c, d->s, d->sys, &t, s.t_end, &s.h_try, y);
      }
      return status;
    }

    // A step that went beyond a face by more than the gap, with the marks of its start held:
    // again from its start, aimed short of the face by the share of the overshoot. A landing
    // step goes beyond its face where the path curves away from the chord; a step the control
    // cut short of the chord's face goes beyond it where the path curves toward the face (the
    // velocity along the axis grows on the way, so that the chord's time to the face was long).
    int land_short_of_faces(Step &s, int status)
    {
      for (int retry = 0; edges && boxes->holding && status == GSL_SUCCESS && retry < landing_retries + landing_halvings;
           ++retry) {
        const double share = landing_share(*boxes, s.y_start, y);
        if (!(share < 1.0))
          break;
        const double t_short = s.t_before + (t - s.t_before) * shortened(share, retry);
        if (t_short == s.t_before)
          break;
        std::copy(s.y_start, s.y_start + n_state, y);
        t = s.t_before;
        // a fresh start for the evolution too: the multistep method reads a step taken again at the
        // same time as one its control refused, and would keep the history of the step undone
        gsl_odeiv2_evolve_reset(d->e);
        gsl_odeiv2_step_reset(d->s);
        s.t_end = t_short;
        s.lands = true;
        s.h_try = sign * step;
        status = gsl_odeiv2_evolve_apply(d->e, d->c, d->s, d->sys, &t, s.t_end, &s.h_try, y);
      }
      return status;
    }

    // The length of the next step after an accepted one; false for a control that keeps its
    // steps below the shortest (a step after a landing on a face may start short, and grows
    // five-fold a step).
    bool choose_next_step(const Step &s)
    {
      on_face = edges && t == s.t_end && s.t_end != t1;
      // A landing step was shortened by the end of the interval or by a face, not by the control:
      // the control's proposal after it is kept only where it refused a step.
      if (!s.lands)
        step = std::min(std::fabs(s.h_try), cap());
      else if (d->e->failed_steps != s.failed_before)
        step = std::min(std::fabs(s.h_try), step);
      if (!s.lands)
        short_steps = std::fabs(t - s.t_before) < shortest ? short_steps + 1 : 0;
      return short_steps <= max_short_steps;
    }

    gsl_odeiv2_driver *d;
    double &t;
    const double t1;
    double *y;
    FieldBoxes *boxes;
    const double sign, mass, bound;
    const bool edges;
    bool resumed = false;
    ScaledControl *control = nullptr;
    double everywhere = 0.0, shortest = 0.0;  // [mm/c]
    double step = 0.0;        // [mm/c] the length of the next step
    bool on_face = false;     // the previous step landed on a face
    bool first_marks = true;
    double t_marks = NaN, reach = 0.0;  // [mm/c], [mm] the time the marks were set, the nearest face then
    int short_steps = 0;  // steps in a row shorter than the shortest
  };
}

int drive_adaptive(gsl_odeiv2_driver *d, double &t, double t1, double h_max, double &h, double y[],
                   unsigned long max_steps, FieldBoxes *boxes)
{
  AdaptiveDrive drive(d, t, t1, h_max, y, boxes);
  if (t1 - t == 0.0)
    return GSL_SUCCESS;
  drive.start_step(h);
  const int status = drive.run(max_steps);
  drive.finish(status, h);
  return status;
}

// ---------------------------------------------------------------------------------------------
// fixed steps across faces

namespace {
  // The share of a sub-step from y0 to y1 after which the particle reaches the first face it
  // went beyond by more than the gap, the side of its start being the one its mark holds
  // (linear in the distances along the axis, as the chord gives it); 1 for none. The end is
  // compared with the side the marks hold, whatever the motion at the start: a particle at rest or
  // turned back on a face crosses as surely as one aimed at it. 0 for a sub-step that starts on
  // the face it goes beyond (it left the face and came back across it: no share of the chord).
  double landing_share(const FieldBoxes &fb, const double y0[], const double y1[])
  {
    double share = 1.0;
    for (const FieldBoxes::Box &b : fb.boxes) {
      const double z0 = along(b, y0), z1 = along(b, y1), L = b.length;
      const double gap = gap_at(b, z1, y1);
      double ahead = 0.0, over = 0.0;  // [mm] from the start to the face, and beyond it
      if (L == 0.0 && std::fabs(z0) <= gap_at(b, z0, y0))
        continue;  // a thin face crossed from where it stands: tested there
      if (fb.held[b.entry] != 0) {
        // a box held inside, or a pole face's plane held on the side beyond it (its only face)
        if (z1 < -gap)
          ahead = z0, over = -z1;
        else if (L > 0.0 && z1 > L + gap)
          ahead = L - z0, over = z1 - L;
      } else if (z0 < 0.5 * L) {
        if (z1 > gap)
          ahead = -z0, over = z1;
      } else if (z1 < L - gap) {
        ahead = z0 - L, over = L - z1;
      }
      if (over > 0.0 && crossing_within_extent(b, y0, y1, z0, z1))
        share = std::min(share, ahead > gap ? ahead / (ahead + over) : 0.0);
    }
    return share;
  }
}

void hold_start_marks(FieldBoxes &fb, double y[], double sign, double t)
{
  hold_marks(fb, y, sign, t);
  fb.holding = true;
}

int fixed_step_across_faces(FieldBoxes &fb, double &t, double t1, double y[], FixedSubStep &step)
{
  const double sign = t1 > t ? 1.0 : -1.0;
  // each face is met once or twice (short of it, then on it); past that the rest is one sub-step
  const size_t max_aims = 8 + 4 * fb.boxes.size();
  double y_before[n_state];
  int code = 0;
  for (size_t n = 0; t != t1; ++n) {
    const Aim aim = hold_marks(fb, y, sign, t);
    if (aim.stopped) {
      code = 1;  // lost where it stands, on the face
      break;
    }
    fb.holding = true;
    double t_end = t1;
    if (n < max_aims && aim.tau < std::fabs(t1 - t)) {
      t_end = t + sign * aim.tau;
      if (t_end == t)
        t_end = std::nextafter(t, t1);
    }
    std::copy(y, y + n_state, y_before);
    step.t_lost = NaN;
    code = step(t, t_end, y);
    // a path that went beyond a face by more than the gap (curving away from the chord, or
    // across a face the chord missed): again from the start, aimed short of the face
    for (int retry = 0; code == 0 && retry < landing_retries + landing_halvings; ++retry) {
      const double share = landing_share(fb, y_before, y);
      if (!(share < 1.0))
        break;
      const double t_short = t + (t_end - t) * shortened(share, retry);
      if (t_short == t)
        break;
      std::copy(y_before, y_before + n_state, y);
      t_end = t_short;
      step.t_lost = NaN;
      code = step(t, t_end, y);
    }
    if (code == 1) {
      if (!std::isnan(step.t_lost))
        t = step.t_lost;  // lost inside the sub-step
      break;              // else at its start: t is its time
    }
    t = t_end;
    if (code != 0)
      break;
  }
  fb.holding = false;
  if (code == 0)
    settle_face_kick(fb, y);
  return code;
}

