// Where the sources of a wake were along an element's curved path. A kick that stands for a long
// stretch inside a bend sees the bunch at points of that stretch, as the kicks along the arc of
// the s-based tracker do: each particle's offsets and its time at a point of the path, taken
// back from where its stretch ended with the first-order motion across the path.
#pragma once

#include <utility>
#include <vector>

#include "Beam.hh"
#include "Frame.hh"
#include "StaticVector.hh"

class Element;
class VolumePaths;

// The first-order motion across the path of an element's body for one particle: a path of
// curvature h, the particle's own curvature kappa0 + kappa1 x in the field (a bend's field on its
// path, and its gradient),
//   x'' = (1 + h x) h - (1 + h x)^2 kappa(x) ~ D - K x,  D = h - kappa0,  K = 2 h kappa0 + kappa1 - h^2,
//   y'' = -Ky y,  Ky = -kappa1,
// and the path's length (1 + h x) ds along it.
struct PathOptics {
  double h = 0.0;   // [1/mm] the path's curvature (its turn towards -x)
  double D = 0.0;   // [1/mm] the curvature the particle misses
  double K = 0.0;   // [1/mm^2] horizontal focusing
  double Ky = 0.0;  // [1/mm^2] vertical focusing
};

// A particle's offsets and slopes across the path (its frame there) at a point along it.
struct PathPoint {
  double s = 0.0;           // [mm] along the path
  double x = 0.0, y = 0.0;  // [mm]
  double xp = 0.0, yp = 0.0;
  double t = 0.0;           // [mm/c] when the particle was there
};

// The track of a particle through an element whose path curves: where its stretch inside since
// the previous kick ended (a particle now past the element's end is taken straight back to it,
// and back through a hard-edge bend's exit pole face) and how long that stretch was along the path.
struct SourceTrack {
  bool crossed = false;  // spent time inside since the previous kick
  PathPoint end;         // where the stretch ended (where the particle is, still inside)
  double length = 0.0;   // [mm] of the stretch along the path, up to end.s
  double speed = 0.0;    // [c]
  PathOptics optics;     // in the element's body

  // The particle at s [mm] of its stretch: its state at the stretch's end taken back along the
  // path, with the body's first-order map in the body and straight before it.
  PathPoint at(double s) const;
};

// The track of particle p (volume axes) through the element placed at `placed`, of length
// length_mm along its path, at the kick's time t [mm/c], after `time` [mm/c] inside since the
// previous kick (0: none).
SourceTrack source_track(const Element &element, double length_mm, const Frame &placed, const ParticleT &p,
                         double t, double time);

// [mm] The longest stretch along the path that a particle of `beam` spent inside the element at
// `entry` of the volume's list since the previous kick; NaN when a time runs back (tracked
// backward).
double longest_stretch(const VolumePaths &paths, size_t entry, const BeamT &beam);

// The points at which a kick sees the sources along stretches that turn by up to `turn` [rad]:
// shares u of each stretch (0 at its start, 1 at its end) and their weights, summing to 1.
// Gauss-Legendre's rule of three points a panel of at most a tenth of a radian (a resistive
// wall's loss, steep at short lags, changes quickly as particles pass each other along a bend);
// none below 0.02 rad, where the sources seen where the kick finds them are already close.
std::vector<std::pair<double, double>> stretch_points(double turn);

// What the kick's own forces at the earlier points of a stretch made of a particle by a later
// point, to first order (the s-based tracker's kicks along a bend move the sources of the kicks
// after them likewise: a wake's loss bends the particles it slows more, inwards, and shortens their
// paths): changes of the offsets [mm], slopes, relative momentum, and the time [mm/c] at which
// the particle passes the point.
struct SourceChange {
  double x = 0.0, xp = 0.0, y = 0.0, yp = 0.0, d = 0.0, t = 0.0;
  // Takes the impulse dP [MeV/c] (across the path, along it) on a particle of momentum P [MeV/c].
  void take(const Vector3d &dP, double P);
  // Carries the change forward by u >= 0 [mm] along the body of the particle's track: the
  // momentum's change bends in the field as the slopes do (kappa0 d), and the time follows the
  // path's length and the speed's change (d / gamma^2).
  void advance(const SourceTrack &track, double u);
};

// The particles of a bunch (their tracks) where each was at the share u of its stretch inside
// (`there`; one without a stretch where it is), moved by their changes so far (none when null),
// and the instant [mm/c] at which the bunch is seen, the mean of their times there (t_kick when
// none crossed): the order along the path is the one in which they passed that share of their
// stretches.
double sources_at(const std::vector<SourceTrack> &tracks, const std::vector<SourceChange> *changes, double u,
                  double t_kick, std::vector<PathPoint> &there);
