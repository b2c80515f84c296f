// The spin over one step of a closed-form magnet map, second order or better in the step.
//
// In the frame that follows the reference orbit the spin turns at the Thomas-BMT rate of the
// lab less the turn of the frame: dS/dt = (Omega - omega_frame) x S. Over a step the rate is
// sampled along the orbit the map itself gives, at the ends and the middle of each of a number
// of panels (the map of a (2 M)-th of the step applied to a copy of the orbit), and each panel
// turns the spin by Simpson's integral of Omega over its time less the frame's turn over it.
// In a uniform field on a straight or circular orbit this is exact; the error of a panel is of
// the fifth order of its phase advance (the rate follows the orbit's betatron motion), and the
// neglected commutators of the rates within a panel of the third order of its turn.
#pragma once

#include <cmath>

#include "MagnetPush.hh"

namespace spin_steps {
  // Panels for a step of phase advance `phase` [rad] (sqrt(|K|) ds of the stiffest plane): none
  // longer than half a radian, where Simpson's rule integrates a cosine to 2e-5 of itself.
  inline int panels_for(double phase)
  {
    constexpr double panel_phase = 0.5;  // [rad]
    const double n = std::ceil(std::fabs(phase) / panel_phase);
    return n > 1.0 && n < 1e4 ? int(n) : 1;
  }

  // Turns the spin of p, whose orbit (x, xp, y, yp) is at the start of the step, over the step.
  // advance(x, xp, y, yp) moves a copy of the orbit by a (2 panels)-th of the step and returns
  // its time [mm/c] (NaN where the map fails: the spin is then left as it is); rate(x, xp, y,
  // yp) is the Thomas-BMT angular velocity [rad per mm of c t] there, in the frame's axes;
  // frame_turn [rad] the frame's turn about its y axis over the step (h ds: for a positive
  // angle the frame turns toward -x).
  template <class Advance, class Rate>
  void turn_over_step(Particle &p, int panels, double frame_turn, Advance advance, Rate rate)
  {
    double x = p.x, xp = p.xp, y = p.y, yp = p.yp;
    StaticVector<3> w0 = rate(x, xp, y, yp);
    const StaticVector<3> frame(0.0, frame_turn / panels, 0.0);
    for (int j = 0; j < panels; ++j) {
      const double dt_a = advance(x, xp, y, yp);
      const StaticVector<3> wm = rate(x, xp, y, yp);
      const double dt_b = advance(x, xp, y, yp);
      const StaticVector<3> w1 = rate(x, xp, y, yp);
      const double dt = dt_a + dt_b;  // [mm/c]
      if (!std::isfinite(dt))
        return;
      MagnetPush::turn_spin(p, (w0 + wm * 4.0 + w1) * (dt / 6.0) + frame);
      w0 = w1;
    }
  }

  // The rate of a static magnetic field given in the frame by field(x, y) [T], the velocity
  // along the slopes.
  template <class Field>
  auto rate_in(const Particle &p, double beta, double gamma, Field field)
  {
    return [&p, beta, gamma, field](double x, double xp, double y, double yp) {
      return MagnetPush::spin_rate(p, xp, yp, field(x, y), beta, gamma);
    };
  }
}
