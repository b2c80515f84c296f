// Step control of the adaptive drivers of time-domain tracking. Internal to the volume layer.
//
// The error of each coordinate is measured against its own scale, so that the tolerance reads as
// a user reads the coordinates: the allowed error of coordinate i is
//   D_i = epsabs s_i + epsrel max(|y_i|, s_i),
// s = 1 for the positions and the lifetime [mm], 1e-3 |P| for the momenta (epsabs in mrad of
// direction, or 1e-3 of the momentum's size, as the slopes of the s-based coordinates read) and
// 1e-3 for the spin (a unit vector). A step is refused and shrunk when an error exceeds 1.1 D_i,
// and grown up to five-fold when all stay below D_i / 2 (GSL's rule). The step never exceeds
// the nominal step |dt_mm|, and the step a particle reached is kept from one chunk to the next
// rather than restarted. The multistep method ("msadams"), whose estimate is the error of the
// solution it keeps, is held to the level times (bound / 1 m)^3 below a metre (not below the
// rounding of the coordinates), so that it too converges as the bound is refined.
//
// The field of a placed element stops at the faces of its box (0 <= z < L along its axis): a
// hard edge, which the error estimate of a step crossing it does not see at a useful tolerance
// (the step's stages sample both sides, an error of first order in the step). The drivers
// therefore end their steps on the faces a particle is about to cross, and each step is taken
// with the boxes' inside marks of its start held for all its stages, so that no step
// integrates across a jump.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <gsl/gsl_odeiv2.h>

#include "Aperture.hh"
#include "Frame.hh"
#include "StaticVector.hh"

class Element;
class ParticleT;

// Whether p [mm] (element frame) lies beside the element: beyond its half width or half height
// (+inf unless set), where neither its aperture nor its field reaches (a line placed beside it).
bool beside_element(const Element &e, const Vector3d &p);

// Whether p [mm] (element frame) lies outside the element's own aperture, where the element holds
// it (`inside`: between its faces). A curved element tests its aperture in the frame of its own
// path at p, as the s-based tracker does: the offsets from the path, between its faces along the
// path (length [mm]), whatever `inside` says.
bool outside_element_aperture(const Element &e, double length, bool inside, const Vector3d &p);

// [mm/c] A step whose trial stage lies outside an aperture is taken again in halves down to this
// length, within which (no particle moving faster than 1 mm per mm/c) a loss lies on the path.
constexpr double loss_resolution = 1e-9;

// The scales of a placed element's field that no default step may pass over: the period of its
// oscillation [mm/c] (+inf for a static field), the length [mm] over which it changes along the
// element's axis (its length over its own step count: a cell over the steps per cell, a map's
// node spacing, an undulator's period over its steps; never more than half its length, so that
// two samples of a path fall in it), and the energy change it may give [MeV per e] (the integral
// of |Ez| along its axis; 0 when not known). +inf and 0 for an element without a field.
struct FieldScales {
  double period = std::numeric_limits<double>::infinity();  // [mm/c]
  double length = std::numeric_limits<double>::infinity();  // [mm]
  double energy = 0.0;                    // [MeV per e]
  // [mm/c] the longest step that samples the field n times per period and once per length
  double step(double per_period) const { return std::min(length, period / per_period); }
  // the shorter scales of both, the energies added
  void add(const FieldScales &o)
  {
    period = std::min(period, o.period);
    length = std::min(length, o.length);
    energy += o.energy;
  }
};
FieldScales field_scales(const Element &element, double length_mm);


// Steps per period of oscillation that an adaptive driver takes at least: its stages then never
// all fall where an oscillating field passes through zero, so its error estimate sees the field.
constexpr double adaptive_steps_per_period = 16.0;

// A bend's hard-edge field stops on its two pole faces, planes that do not lie across the
// axis of its placement: the faces of its box (0 <= z < L) are not where its field jumps. Each
// pole face is added as a plane (a box of length 0, the axis along the particles' motion: into
// the magnet at the entrance, out of it at the exit) that every step ends on, with a mark
// that holds the side of the face its step starts on or moves to: on the face, the field is
// that of the side ahead, so that no step and no stage takes the bend's field across its
// edge. For a soft edge (a fringe) the field is smooth and there are no planes; nor for bends
// turning a full turn or more, whose two faces would meet on one ray. A particle crossing a face
// takes the kick of the thin fringe the hard edge stands for (Box::field_jump), its vertical edge
// focusing, once per crossing, as the face fields' maps are given. Each face acts over its
// own extent in its plane only (Box::extent): its steps end, and its mark counts, where a path
// crosses the face itself, not where it crosses the plane elsewhere. The boxes are appended
// after those of the element entries; `first` is the index of the entrance face's box (the
// exit face's next), or npos for an element without them.
struct PoleFacePlanes {
  static constexpr size_t npos = std::numeric_limits<size_t>::max();
  std::vector<size_t> first;  // per element entry
};

// The boxes of a volume's placed elements whose faces a step must not jump (none boundless):
// those whose field may jump there (not empty, with a field) and those with an aperture (of any
// length, field or not; one of length 0 is a thin collimator), and the inside marks a step holds.
// A particle that stands on a face and moves into a box with an aperture (either way across a
// thin one) is tested against the aperture there, at the crossing itself. A particle that stands
// on a face of a box whose element has face fields (Element::has_face_fields) and moves across it
// takes the thin map of that face (FaceKick.hh) there, at the time of the crossing, once: the
// kicks given at one crossing point (several faces may meet there: the exit of one element, the
// entrance of the next) are kept, and a state that is their outcome (within the face gap in
// position and time, its momentum within a small part of theirs) is not kicked again by them when
// a step starts from it once more; an integration that ends with the particle still on those
// faces takes them back, so that the next one gives them. The faces that lie in the plane `quiet`
// (when set) give no kick: a particle carried onto a plane that holds a face keeps the side of the
// face its integration started from, and the record at the plane settles it (kick_on_plane).
struct FieldBoxes {
  static constexpr double unbounded = std::numeric_limits<double>::infinity();
  struct Box {
    size_t entry;            // index in the volume's element list
    StaticVector<3> origin;  // [mm] the box's entrance in volume coordinates
    StaticVector<3> axis;    // the box's z axis in volume coordinates (unit)
    double length;           // [mm] 0: a thin collimator, never inside
    Frame frame;             // the element's frame (its aperture's x, y)
    const Aperture *aperture = nullptr;  // the element's, when it bounds the transverse plane
    const Element *face_fields = nullptr;  // the element, when it has face fields
    // A thin element with a map (Element::has_thin_map): a box of length 0 whose plane gives that
    // map's kick to a particle crossing it along the element's axis, as the face fields do.
    const Element *thin = nullptr;
    FieldScales scales;  // of the element's field
    // A pole face of a hard-edge bend (a boundless field that stops on two planes, see
    // PoleFacePlanes): a plane (length 0) whose mark is the side of it the particle stands
    // on, or moves to from the plane (1: beyond it along the axis), in its own slot of `held`.
    bool pole_face = false;
    // [T] a pole face's jump of the field along extent.up, beyond the plane (along the axis) less
    // before it: the thin fringe that a hard edge stands for (its normal component y dB/dn, which
    // curl B = 0 asks for off the mid plane) gives the face's kick, the vertical edge focusing.
    double field_jump = 0.0;
    // A pole face acts over its own extent only, not over the rest of its plane, which may cut
    // the paths before and after the magnet and, past a right angle of bending, the magnet
    // elsewhere: in the plane, the distance along `across` (in the bending plane, away from the
    // centre of curvature, from the reference orbit's crossing) within [inner, outer] [mm] (from
    // the centre of curvature out to the magnet's width) and the height along `up` within
    // half_height [mm]. Everywhere for other boxes.
    struct Extent {
      StaticVector<3> across, up;
      double inner = -std::numeric_limits<double>::infinity(), outer = std::numeric_limits<double>::infinity();
      double half_height = std::numeric_limits<double>::infinity();
    } extent;
    const Element *element = nullptr;  // the element of an aperture (beside it, the aperture is not there)
  };
  // The face kicks given at one crossing point: the faces (box index, face [mm]), the time
  // [mm/c], the momentum before the first and after the last [MeV/c] (volume axes).
  struct FaceKicks {
    std::vector<std::pair<size_t, double>> faces;
    double t = 0.0;
    double before[3] = {}, after[3] = {};
    double spin_before[3] = {}, spin_after[3] = {};  // the spin before the first and after the last
  };
  FaceKicks kicks;
  // [mm/c] the time at which the particle being integrated is emitted, in the direction of the
  // integration (emission_time): a particle emitted on a face stands on a cathode, where the
  // field begins without a fringe, and the face gives it no thin map, at that time and while it
  // stays on that face (emitted_on). NaN (or an infinite time, never reached) for a particle that
  // arrives: a beam handed over on a face crossed the fringe the face stands for, and takes its map.
  double emerges_at = std::numeric_limits<double>::quiet_NaN();
  // The faces (box index, face [mm]) the particle was emitted on and still stands on.
  std::vector<std::pair<size_t, double>> emitted_on;
  // Starts the integration of a particle emitted at `emerges` [mm/c] (NaN: one that arrives).
  void start_particle(double emerges)
  {
    emerges_at = emerges;
    emitted_on.clear();
  }
  const Frame *quiet = nullptr;
  std::vector<Box> boxes;
  std::vector<int8_t> held;  // per element entry: -1 by position, 0 outside, 1 inside
  bool holding = false;      // the marks are held (during a step of a driver)
  FieldScales everywhere;  // the scales of the boundless elements' fields
  // [mm/c] the longest adaptive step inside the boxes the marks hold the particle in (set with the marks)
  double resolve_inside = unbounded;
  // [MeV per e] the energy change the fields of the boxes the marks hold the particle in may give
  // (set with the marks): with the boundless elements', the step control's measure of the momenta
  double energy_inside = 0.0;
  double mass = 0.0;         // [MeV/c^2] of the particle being integrated
  double Q = 0.0;            // [e] its charge
  double G = std::numeric_limits<double>::quiet_NaN();  // its anomalous moment (NaN: no spin motion)
  PoleFacePlanes pole_faces;  // the hard-edge bends' pole faces among the boxes
};

// [mm/c] the time at which the particle p is emitted, in the direction of tracking (its start
// time t0 forward, its end time t1 backward), when it is emitted rather than handed over: a
// particle of a bunch emitted from a cathode (from_cathode), or one that starts from rest; NaN for
// every other particle (FieldBoxes::emerges_at).
double emission_time(const ParticleT &p, bool from_cathode, bool backward);

// Whether the point r [mm] (volume coordinates), standing on a pole face of the bend of entry k
// (within its gap), lies on the outer side as the marks hold it: the bend's field is then 0.
bool outside_pole_faces(const FieldBoxes &fb, size_t k, const double r[3]);

// Whether the point r [mm] (volume coordinates), standing on a pole face of the bend of entry k,
// lies on the inner side as the marks hold it; r_in is then r moved onto that side by twice the
// face gap, where the bend's own field, which tells the sides by position, reads the inside
// (on the face itself the rounding of the point would choose). A kick taken on the face then
// takes the same field whichever way time runs.
bool on_inner_side_of_pole_face(const FieldBoxes &fb, size_t k, const double r[3], double r_in[3]);

// Replaces the driver's control by the scaled one with these tolerances.
void install_scaled_step_control(gsl_odeiv2_driver *d, double epsabs, double epsrel);

// Sets the scales of the next integration: P [MeV/c] the size of the particle's momentum, m
// [MeV/c^2] its mass (the momentum scale has the floor 1e-3 m, so that a particle at rest has a
// tolerance), W [MeV] the largest energy change the fields may give it where it starts (0: none
// known). The momenta are measured against 1e-3 of the smaller of P and W (never below 1e-9 of
// P), so that the tolerance reads in mrad of direction and, where an RF field changes the energy
// by less than the momentum, in 1e-3 of that change. With boxes, drive_adaptive takes W again at
// every face from the fields of the boxes the particle is in and of the boundless elements: an
// element the particle does not meet does not tighten its steps. No effect on a driver without
// the scaled control.
void set_step_scale(gsl_odeiv2_driver *d, double P, double m, double W = 0.0);

// Integrates y (10 components) from t to t1 with the adaptive driver, in steps of at most
// |h_max|, starting with the step h (signed like t1 - t; NaN or 0: h_max); on return h holds
// the step to start the next integration with (the step the control reached, not a last step
// shortened to land on t1 or on a face). Returns the GSL status; GSL_EMAXITER after max_steps
// steps, GSL_ENOPROG when the control's step falls below a few units of the rounding of the
// times t and t1 or below loss_resolution (a field it cannot resolve). Ctrl-C is looked for at
// every step (Quolvar::poll_interrupt). A step refused by the equations (GSL_EBADFUNC: a trial stage outside an aperture) is
// taken again at half its length down to loss_resolution; GSL_EBADFUNC is returned when the state
// at its start is refused or the shortest step still is, and, with t and y where it stands, for a
// particle on a face crossing into an aperture that it lies outside of. On a failure, t and y hold the time and
// state at the start of the step that failed. With boxes (whose marks the driver's equations
// read), every step ends on the first face of a box the particle would cross, and holds the marks
// of its start. Each call starts the
// multistep method afresh, unless it starts where the driver's last call ended (same time, state
// to the bit, mass and direction: one particle's integration in several calls), whose history
// it then continues.
int drive_adaptive(gsl_odeiv2_driver *d, double &t, double t1, double h_max, double &h, double y[],
                   unsigned long max_steps, FieldBoxes *boxes = nullptr);

// The fixed-step schemes ("leapfrog", "analytic", implicit_midpoint, yoshida4) take the nominal
// steps of the chunk; a step whose particle crosses a face is taken again in sub-steps that end
// on the faces (the same total time, so that the particle stays on the chunk's time grid), each
// with the scheme's own rule and the boxes' inside marks of its start held. A step that crosses
// nothing is left as it is.

// Whether a particle that moved from a to b [mm] (volume coordinates) stands on the other side
// of a face of a box than before: below, inside or beyond the box along its axis.
bool crosses_face(const FieldBoxes &fb, const double a[3], const double b[3]);

// Whether a particle at a [mm] (volume coordinates) stands on a face with face fields (within the
// face gap): a step from there is taken particle by particle, whose start gives the kick.
bool on_face_with_fields(const FieldBoxes &fb, const double a[3]);

// Whether a particle at a [mm] (volume coordinates) stands on a face of a box (within the face
// gap; on a pole face, within its extent), where the field may jump: which side's field acts
// there depends on the motion, not on the position. "leapfrog", whose kicks take the field at
// the ends of its steps, takes a step that starts or ends there again in sub-steps, whose marks
// give the end kick the field of the side it came from and the start kick that of the side ahead.
bool on_face(const FieldBoxes &fb, const double a[3]);

// Whether a fixed step from a to b [mm] (volume coordinates) is taken again in sub-steps that end
// on the faces (fixed_step_across_faces): it went across a face, or it started on a face with a
// map (face fields or a thin element's), which the sub-step from there gives; with ends_on_faces
// ("leapfrog", whose kicks take the field at the ends of its steps) also one that starts or ends
// on any face.
bool steps_across_faces(const FieldBoxes &fb, const double a[3], const double b[3], bool ends_on_faces);

// Sets the marks of a step from the state y (X, Y, Z [mm], Px, Py, Pz [MeV/c]) at the time t
// [mm/c] moving with the sign of time `sign`, as the drivers set them (on a face and moving
// across it: the side ahead, the face's kick given),
// and holds them, so that every stage of the step sees the field of its start's side: a stage of
// an implicit scheme that strays across a face (a trial midpoint behind a start on an entrance
// face, Yoshida's backward stage) has no other solution than the field's own. fb.mass must be the
// particle's mass and fb.Q its charge; the caller sets fb.holding back to false after the step.
void hold_start_marks(FieldBoxes &fb, double y[], double sign, double t);

// At the end of an integration of y by steps held with hold_start_marks: a kick of a face that
// the particle still stands on is taken back (the next integration gives it at its start).
void settle_face_kicks(FieldBoxes &fb, double y[]);

// The kicks of the faces with face fields that lie in the plane z = 0 of F, for a particle y on
// the plane at the time t [mm/c] crossing it with the sign of time `sign` (the record of a
// crossing that the integration reached from the side before the plane, with those faces quiet).
// fb.mass and fb.Q must be the particle's.
void kick_on_plane(FieldBoxes &fb, const Frame &F, double y[], double t, double sign);

// One sub-step of a fixed-step scheme from t to t_end [mm/c] on the state y (X, Y, Z [mm], Px,
// Py, Pz [MeV/c], then the scheme's own components), with the boxes' marks held (its field
// reads them). Returns 0, or 1 / 2 for a particle lost at the sub-step's start / end, y then
// holding its state at that time; a sub-step that finds where inside it the path leaves an
// aperture returns 1 with t_lost [mm/c] the time of that state (NaN otherwise).
class FixedSubStep {
public:
  virtual int operator()(double t, double t_end, double y[]) = 0;
  double t_lost = std::numeric_limits<double>::quiet_NaN();

protected:
  ~FixedSubStep() = default;
};

// Takes the step from t to t1 in sub-steps of `step`, each ending on the first face ahead of
// the particle (aimed along the chord, taken again short of the face when the path curves
// beyond it) or at t1, with the marks of its start held. Returns 0 with t = t1, or the code of a
// loss with t the time of the state in y (1 for a particle on a face crossing into an aperture
// that it lies outside of). fb.mass must be the particle's mass.
int fixed_step_across_faces(FieldBoxes &fb, double &t, double t1, double y[], FixedSubStep &step);
