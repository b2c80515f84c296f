// Integration through a pure transverse multipole field, By + i Bx = sum_n b[n] w^n / n!
// (w = x + i y [m], no Bz, no electric field), as thick multipoles and sextupoles choose it when
// their integrator is left at its defaults.
//
// With s as the independent variable such a field has the vector potential (0, 0, A_s(x, y)),
// so the transverse canonical momenta are the mechanical ones and the Hamiltonian separates:
//   H = -sqrt(P^2 - Px^2 - Py^2) - Q A_s(x, y).
// The drift (momenta fixed) and the kick (positions fixed: dPx/ds = -Q c By, dPy/ds = Q c Bx)
// are each exact, at any slope. The fourth-order symmetric composition of Forest and Ruth
// (Yoshida's triple jump: weights w1, w0, w1 with 2 w1 + w0 = 1, 2 w1^3 + w0^3 = 0) of these two
// maps is symplectic, time-reversible (a step of -h undoes a step of h) and keeps |P| exactly.
// Its error per element falls as 1/n^4 with the number n of steps; the element's step count is
// chosen per particle from bounds of the field within a radius that holds the particle's path
// (steps_for at the entry, made again within the radius the path reached where it went further),
// so that the positions agree with the exact flow to well below 1e-7 mm. Where that would take
// more than max_slices steps, the same triple jump of fourth-order steps gives a sixth-order
// composition (error as 1/n^6), whose count has the same cap: the splitting carries every
// particle that moves forward, whatever the field.
#pragma once

#include <complex>
#include <cstddef>

#include "Aperture.hh"
#include "Particle.hh"

struct ParticleColumns;
class Element;

namespace multipole_splitting {
  // The field of the element: b[n] scale [T m^-n] for n < order, nonzero within |x| <= half_width
  // and |y| <= half_height [mm] (zero beyond, as the element's get_field), and its aperture.
  struct Field {
    const std::complex<double> *b = nullptr;
    size_t order = 0;
    double scale = 1.0;
    double half_width = 0.0, half_height = 0.0;  // [mm]
    const Aperture *aperture = nullptr;
  };

  // Whether the scheme carries the particle: one without tracked spin (the others go to the
  // element's general integration); one at rest or moving backward it loses turning back at its
  // entry.
  bool carries(const Particle &p);

  // A composition and its number of steps.
  struct Steps {
    int order = 4;  // 4 or 6
    int count = 1;
  };
  constexpr int max_slices = 4096;  // the most steps of either composition

  // The steps over the length L [m] that bring the particle's error well below 1e-7 mm, from the
  // field's size and derivatives within the radius its entry radius and slope reach in the element.
  Steps steps_for(const Particle &p, const Field &f, double L);

  // The run of steps a -> b of an N-interval grid over L [m] through the field, as an element's
  // track0 takes it: the steps over the whole length, in proportion for the run, and at least one
  // per interval of the grid when the grid is the user's (grid_steps); the steps the run took in
  // *used when asked. False, with the particle untouched, when the scheme does not carry the
  // particle.
  bool track_run(Particle &p, const Field &f, double L, int a, int b, int N, bool grid_steps,
                 Steps *used = nullptr);

  // Moves the particle from s_from to s_to [m] (either way) in the given steps; the aperture is
  // tested where each kick acts and at the end, a particle outside lost there, one whose
  // longitudinal momentum a kick would take to zero lost turning back.
  void track(Particle &p, const Field &f, double s_from, double s_to, const Steps &steps);

  // The live particles of a block through the run a -> b as track_run moves each of them, bit for
  // bit, the particles of one step count side by side; a particle that does not move forward (at
  // rest or moving backward: the columns hold no spin) lost turning back at its entry.
  void track_columns(ParticleColumns &c, const Field &f, double L, int a, int b, int N, bool grid_steps);

  // The particle through the whole element as the element's own tracking of a beam moves it, on a
  // copy of the element set up for it alone (for a blocked run, which sets up no integrators).
  void track_alone(const Element &e, Particle &p, bool backward);
}
