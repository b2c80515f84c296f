// The motion of one particle through the summed fields of a volume (VolumeEquations.cpp): the
// field of the placed elements as their boxes hold it, the equations of motion of the adaptive
// drivers and the fixed-step schemes particle by particle. Internal to the volume layer; below
// the tracker, which drives these for every particle of a chunk.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <gsl/gsl_odeiv2.h>

#include "Frame.hh"
#include "Parallel_ODE_Solver.hh"
#include "Particle.hh"
#include "StaticVector.hh"
#include "VolumePush.hh"
#include "VolumePush.hh"
#include "VolumeStepControl.hh"

class Volume;

// The boxes of the volume's present element list (fresh marks, none held).
FieldBoxes field_boxes(const Volume &V);

// The volume's summed field at (x, y, z) [mm], time t [mm/c]: E [V/m], B [T]; NaN where the
// point is inside an element's box but outside its aperture. With marks held, an element
// counts where its mark says (its field taken at the nearest point of the box along its axis),
// whatever the point's position; without (null or not holding), by position.
std::pair<StaticVector<3>, StaticVector<3>> field_in_boxes(const Volume &V, double x, double y, double z, double t,
                                                           const FieldBoxes *boxes);

// The state a particle's crossings of a chunk are searched from: X, Y, Z [mm], Px, Py, Pz [MeV/c],
// its lifetime at the chunk's start [mm/c], Sx, Sy, Sz; the proper time [mm/c] it took from the
// chunk's start to this state (life, taken down from the lifetime), and its time t [mm/c]. It is
// the state at the chunk's start (at the particle's own start, when it started inside the chunk),
// or the state at the start of the step of the chunk in which the particle first stood on another
// side of plane `plane` (0: the entrance, 1: the exit; -1: none) than at the chunk's start.
struct CrossingStart {
  double y[10];
  double life;
  double t;
  int8_t plane = -1;
};

// Watches one particle over a chunk for the first step after which it stands on the outer side
// of the exit plane (z >= 0), or before that of the entrance plane (z < 0), having stood on its
// inner side at the chunk's start (a crossing is searched for only from there), and keeps its
// state at that step's start. A step is watched only while the particle may reach such a plane
// within it (no particle moves more than one mm per mm/c; the clearance is measured again once
// the steps since could have used it up, with a margin far above the rounding of the frame
// change).
class SideWatch {
public:
  // start: the particle's step start, holding its state at the chunk's start (null: nothing to
  // watch); s0, s1: the entrance and exit planes; r [mm] its position
  SideWatch(CrossingStart *start, const Frame &s0, const Frame &s1, const PlaneReach &reach0, const PlaneReach &reach1, const double r[3])
      : start(start), s0(s0), s1(s1), reach0(reach0), reach1(reach1)
  {
    if (!start)
      return;
    watch0 = z_of(s0, reach0, +1.0, r) >= 0.0, watch1 = !(z_of(s1, reach1, -1.0, r) >= 0.0);
    if (!watch0 && !watch1)
      this->start = nullptr;
  }
  // Before the step of h [mm/c] from t [mm/c] on the state y (X .. Pz, life, spin).
  void before(double h, double t, const double y[10])
  {
    if (!start)
      return;
    const double reach = std::fabs(h) * (1.0 + 1e-9) + 1e-6;  // [mm]
    if (!(travelled + reach < clearance)) {
      clearance = std::numeric_limits<double>::infinity();
      if (watch1)
        clearance = std::fabs(z_of(s1, reach1, -1.0, y));
      if (watch0)
        clearance = std::min(clearance, std::fabs(z_of(s0, reach0, +1.0, y)));
      clearance = clearance > 0.0 ? clearance : 0.0;  // NaN too
      travelled = 0.0;
    }
    travelled += reach;
    pending = !(travelled < clearance);
    if (pending)
      std::copy(y, y + 10, kept), t_kept = t;
  }
  // After the step before() kept the start of (if any), at the position (x, y, z) [mm].
  void after(double x, double y, double z)
  {
    if (!pending)
      return;
    pending = false;
    const double r[3] = {x, y, z};
    int8_t plane = -1;
    if (watch1 && z_of(s1, reach1, -1.0, r) >= 0.0)
      plane = 1;
    else if (watch0 && !(z_of(s0, reach0, +1.0, r) >= 0.0))
      plane = 0;
    else
      return;
    std::copy(kept, kept + 6, start->y);
    std::copy(kept + 7, kept + 10, start->y + 7);
    start->life = kept[6], start->t = t_kept, start->plane = plane;
    watch0 = false;
    if (plane == 1 || !watch1)
      start = nullptr;  // nothing more to find
  }

private:
  // [mm] the position r's z in the frame F of a boundary plane of that reach [mm] and inner side
  static double z_of(const Frame &F, const PlaneReach &reach, double inner, const double r[3])
  {
    return volume_push::plane_z(Vector3d(r[0], r[1], r[2]) / F, reach, inner);
  }
  CrossingStart *start;
  const Frame &s0, &s1;
  PlaneReach reach0, reach1;  // how far each plane counts
  bool watch0 = false, watch1 = false;  // the planes still watched
  double clearance = -1.0, travelled = 0.0;  // [mm]
  bool pending = false;
  double kept[10];  // the state at the step's start, at t_kept [mm/c]
  double t_kept = 0.0;
};

// Parameters of the equations of motion of one worker thread.
struct VolumeODEParams {
  double mass = 0.0;  // [MeV/c^2]
  double Q = 0.0;     // [e]
  double G = 0.0;     // anomalous magnetic moment; NaN: no spin motion
  Frame s0, s1;
  PlaneReach reach0, reach1;  // how far s0 and s1 count
  const Volume *volume = nullptr;
  // Whether some element of the volume has an aperture (false: outside_apertures looks at the
  // volume's own alone)
  bool element_apertures = true;
  FieldBoxes boxes;  // the elements' boxes and the marks a driver's step holds
};

// The field at one point and time for the kicks of "leapfrog".
struct LeapfrogField {
  double t = 0.0;  // [mm/c]
  Vector3d E;      // [V/m]
  Vector3d cB;     // [V/m] c B
};

// A "leapfrog" step (y: the ten components of the drivers, lifetime component from 0) or an
// "analytic" step (p) from t to t1 whose plain step crossed a face of an element's box, taken
// again in sub-steps that end on the faces (fixed_step_across_faces). Returns 0 with t = t1, or
// 1 / 2 for a particle lost at a sub-step's start / end, t then its time. f: the field at the
// end of the last sub-step, for the first kick of the next step. The field reads p.boxes.
int leapfrog_across_faces(VolumeODEParams &p, double y[10], double &t, double t1, LeapfrogField &f);
int analytic_across_faces(VolumeODEParams &p, ParticleT &q, double &t, double t1);

// Whether a point (x, y, z) [mm] lies outside an aperture: the volume's own between its planes,
// or that of an element whose box holds it (by position, or as p.boxes' held marks say).
bool outside_apertures(const VolumeODEParams &p, double x, double y, double z);
// Whether an element's aperture bounds anything (a shape and both half sizes set).
bool has_aperture(const Aperture &a);

// An "analytic" step of q from t to t1 whose field sample at the middle was not defined (the
// straight half step ahead left an aperture the path itself may keep to): taken again as two
// halves, and so on down to the loss resolution (a piece that ends outside too), so that the
// particle is lost only where its path leaves. Returns 0 with t = t1, or 1 / 2 for a particle
// lost at a sub-step's start / decayed at its end, t then its time.
int analytic_within_apertures(const VolumeODEParams &p, ParticleT &q, double &t, double t1);

// GSL right-hand side of the ten-component state (X, Y, Z [mm], Px, Py, Pz [MeV/c],
// lifetime [mm/c], Sx, Sy, Sz) in time t [mm/c]; GSL_EBADFUNC for a particle to be lost.
int volume_equations_of_motion(double t, const double y[], double dydt[], void *params);

namespace volume_motion {
  constexpr double max_steps = 4e18;  // step counts are clamped below 2^62

  // ceil(|a / b|) as a step count; 0 for an interval of 0 or NaN, clamped against overflow.
  inline uint64_t step_count(double a, double b)
  {
    const double n = std::ceil(std::fabs(a / b));
    if (!(n > 0.0))
      return 0;
    return n >= max_steps ? uint64_t(max_steps) : uint64_t(n);
  }

  // Between the entrance plane s0 and the exit plane s1, each counted within its reach [mm]
  // across from its origin (+inf: the whole plane).
  inline bool between_planes(const Vector3d &r, const Frame &s0, const Frame &s1, const PlaneReach &reach0, const PlaneReach &reach1)
  {
    return volume_push::plane_z(volume_push::to_frame(s0, r[0], r[1], r[2]), reach0, +1.0) >= 0.0 &&
           volume_push::plane_z(volume_push::to_frame(s1, r[0], r[1], r[2]), reach1, -1.0) <= 0.0;
  }

  // Component 6 integrates the change of the remaining lifetime from 0: a stable particle's
  // lifetime (+inf) never enters the state, whose error control would turn it into NaN.
  inline void load_state(const ParticleT &p, double y[10])
  {
    y[0] = p.X, y[1] = p.Y, y[2] = p.Z;
    y[3] = p.Px, y[4] = p.Py, y[5] = p.Pz;
    y[6] = 0.0;
    y[7] = p.Sx, y[8] = p.Sy, y[9] = p.Sz;
  }

  inline void store_state(ParticleT &p, const double y[10])
  {
    p.X = y[0], p.Y = y[1], p.Z = y[2];
    p.Px = y[3], p.Py = y[4], p.Pz = y[5];
    p.lifetime += y[6];
    p.Sx = y[7], p.Sy = y[8], p.Sz = y[9];
  }

  // The library's own fixed-step schemes report no error estimate: their drivers are advanced
  // in equal steps no longer than the nominal one instead of GSL's adaptive control.
  inline bool fixed_step_scheme(int code)
  {
    return code == Parallel_ODE_Solver::IMPLICIT_MIDPOINT || code == Parallel_ODE_Solver::YOSHIDA4;
  }

  // Every scheme without an error control: the library's own and "leapfrog", "analytic".
  inline bool fixed_step_code(int code)
  {
    return fixed_step_scheme(code) || code == Parallel_ODE_Solver::LEAPFROG || code == Parallel_ODE_Solver::ANALYTIC;
  }

  // Integrates y from t to t1 with the driver; h0 is the nominal step (signed).
  // The adaptive drivers never step further than the nominal step, so that no element shorter
  // than the distance of one step is passed unseen; they start with the step h and leave in it
  // the step their control reached. sides (when given): watches the steps of a fixed-step scheme
  // (y[6] from 0 at the chunk's start).
  int drive(gsl_odeiv2_driver *d, bool fixed, double &t, double t1, double h0, double y[10], double &h_reached,
            SideWatch *sides = nullptr);

  // False where the particle is to be lost: outside the aperture between the planes, or where
  // the field is not defined. The field by position, or as the boxes' marks hold it.
  bool leapfrog_field(const VolumeODEParams &p, const double y[10], double t, LeapfrogField &f);

  // Boris's kick over the time tau [mm/c] in a frozen field (momentum and, with a moment, spin).
  void boris_kick(const VolumeODEParams &p, const LeapfrogField &f, double tau, double y[10]);

  // A "leapfrog" step whose end state y (at t1 [mm/c], after the drift) leapfrog_field refuses,
  // its drift of h [mm/c] at the momentum in y from a point it accepted: y is moved back along
  // that straight path, the scheme's own, to where it leaves (the last accepted point, by
  // bisection down to loss_resolution); returns the time there.
  double leapfrog_loss_on_drift(const VolumeODEParams &p, double y[10], double t1, double h);
}
