// Where the sources of a wake were along an element's curved path (VolumeSourceTracks.hh).
#include "VolumeSourceTracks.hh"

#include <algorithm>
#include <cmath>

#include "Element.hh"
#include "VolumePaths.hh"
#include "Quolvar.hh"
#include "SBend.hh"
#include "constants.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  // [1/mm per (e T / (MeV/c))] a particle's curvature in a magnetic field: c [m/s] 1e-6 [MeV/eV] / 1e3
  constexpr double curvature_per_field = Quolvar::clight * 1e-9;
  constexpr double probe = 1.0;  // [mm] across the path: the field's gradient from either side

  // The solutions over a distance u [mm] of z'' = -K z: cos- and sin-like C and S, and the
  // integrals (1 - C) / K and (u - S) / K; by their series where K u^2 is small.
  struct Trig {
    double C, S, omc, ums;
    Trig(double K, double u)
    {
      const double q = K * u * u;
      if (std::fabs(q) < 1e-3) {
        C = 1.0 - q / 2.0 + q * q / 24.0;
        S = u * (1.0 - q / 6.0 + q * q / 120.0);
        omc = u * u * (0.5 - q / 24.0 + q * q / 720.0);
        ums = u * u * u * (1.0 / 6.0 - q / 120.0 + q * q / 5040.0);
        return;
      }
      const double w = std::sqrt(std::fabs(K));
      C = K > 0.0 ? std::cos(w * u) : std::cosh(w * u);
      S = (K > 0.0 ? std::sin(w * u) : std::sinh(w * u)) / w;
      omc = (1.0 - C) / K;
      ums = (u - S) / K;
    }
  };

  // Takes the point q back by u >= 0 [mm] along a piece of the path of first-order optics o (a
  // drift: all zero); returns the path's length over that piece [mm].
  double back(PathPoint &q, const PathOptics &o, double u)
  {
    if (!(u > 0.0))
      return 0.0;
    const Trig a(o.K, u), b(o.Ky, u);
    const double x = q.x, xp = q.xp, y = q.y, yp = q.yp;
    // z(-u) = C z - S z' + D (1 - C) / K,  z'(-u) = K S z + C z' - D S
    q.x = a.C * x - a.S * xp + o.D * a.omc;
    q.xp = o.K * a.S * x + a.C * xp - o.D * a.S;
    q.y = b.C * y - b.S * yp;
    q.yp = o.Ky * b.S * y + b.C * yp;
    q.s -= u;
    // int (1 + h x) ds over the piece, and the slopes' share (x'^2 + y'^2) / 2, their mean over
    // its two ends
    const double slopes = xp * xp + yp * yp + q.xp * q.xp + q.yp * q.yp;
    return u + o.h * (x * a.S - xp * a.omc + o.D * a.ums) + 0.25 * slopes * u;
  }

  // The particle's curvature [1/mm] in the element's field at the offset x [mm] from the path at
  // s [mm] along it (the field's component across the path and the particle's velocity).
  double curvature(const Element &element, double s, double x, const ParticleT &p, double P, double t)
  {
    const Frame L = element.path_frame_at(element.path_point_at(s));
    const Vector3d r = L * Vector3d(x, 0.0, s);
    const Vector3d B = element.get_field(r[0], r[1], r[2], t).second / L.rotation;  // [T]
    return std::isfinite(B[1]) ? p.Q * B[1] * curvature_per_field / P : 0.0;
  }
}

PathPoint SourceTrack::at(double s) const
{
  PathPoint q = end;
  double way = 0.0;  // [mm] of the particle's path from s to the end
  way += back(q, optics, q.s - std::max(s, 0.0));
  way += back(q, PathOptics(), q.s - s);
  q.t = end.t - (speed > 0.0 ? way / speed : 0.0);
  return q;
}

SourceTrack source_track(const Element &element, double length_mm, const Frame &placed, const ParticleT &p,
                         double t, double time)
{
  SourceTrack track;
  const double P = Quolvar::scaled_norm(p.Px, p.Py, p.Pz);  // [MeV/c]
  track.speed = P / Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
  const Vector3d r = Vector3d(p.X, p.Y, p.Z) / placed;  // [mm] entrance frame
  const Frame L = element.path_frame_at(r);
  const Vector3d local = r / L;
  const Vector3d v = Vector3d(p.Px, p.Py, p.Pz) / (placed.rotation * L.rotation);  // [MeV/c] across and along
  PathPoint &q = track.end;
  q.s = local[2], q.x = local[0], q.y = local[1], q.t = t;
  q.xp = v[2] != 0.0 ? v[0] / v[2] : 0.0;
  q.yp = v[2] != 0.0 ? v[1] / v[2] : 0.0;
  const double h = element.path_curvature() / mm_per_m;  // [1/mm]
  if (q.s > length_mm) {
    // past the body's end, on the straight path out of it: taken back to the end, and back
    // through a hard-edge bend's exit pole face at an angle E2 to the path, whose first-order map
    // is x' += h tan(E2) x, y' -= h tan(E2) y
    const double u = q.s - length_mm;  // [mm]
    q.x -= q.xp * u, q.y -= q.yp * u, q.s = length_mm;
    q.t -= track.speed > 0.0 ? u * std::sqrt(1.0 + q.xp * q.xp + q.yp * q.yp) / track.speed : 0.0;
    const auto *bend = dynamic_cast<const SBend *>(&element);
    const double edge = bend ? h * std::tan(bend->get_E2()) : 0.0;  // [1/mm]
    q.xp -= edge * q.x, q.yp += edge * q.y;
  }
  track.crossed = time != 0.0 && q.s > 0.0;
  track.length = track.crossed ? std::min(q.s, track.speed * std::fabs(time)) : 0.0;
  if (!(P > 0.0) || !(length_mm > 0.0))
    return track;
  const double mid = 0.5 * length_mm;  // [mm] the body's field, read at its middle
  const double k0 = curvature(element, mid, 0.0, p, P, t);
  const double k1 = (curvature(element, mid, probe, p, P, t) - curvature(element, mid, -probe, p, P, t)) / (2 * probe);
  track.optics = PathOptics{h, h - k0, 2.0 * h * k0 + k1 - h * h, -k1};
  return track;
}

double longest_stretch(const VolumePaths &paths, size_t entry, const BeamT &beam)
{
  double longest = 0.0;  // [mm]
  for (size_t b = 0; b < beam.size(); ++b) {
    const auto &src = beam[b].get_particles();
    for (size_t i = 0; i < src.size(); ++i) {
      const VolumePaths::Share *share = paths.share(entry, b, i);
      if (!share || share->time == 0.0)
        continue;
      const ParticleT &p = src[i];
      const double speed = Quolvar::scaled_norm(p.Px, p.Py, p.Pz) / Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
      longest = share->time < 0.0 ? NAN : std::max(longest, speed * share->time);
    }
  }
  return longest;
}

std::vector<std::pair<double, double>> stretch_points(double turn)
{
  constexpr double sampled_turn = 0.02;  // [rad]
  constexpr double panel_turn = 0.1;     // [rad]
  constexpr int most_panels = 64;
  constexpr double node = 0.7745966692414834, w_end = 5.0 / 9.0, w_mid = 8.0 / 9.0;
  std::vector<std::pair<double, double>> points;
  if (!(turn > sampled_turn))
    return points;
  const int panels = int(std::min(double(most_panels), std::ceil(turn / panel_turn)));
  for (int k = 0; k < panels; ++k) {
    const double mid = (k + 0.5) / panels, half = 0.5 / panels;
    points.push_back({mid - half * node, w_end * half});
    points.push_back({mid, w_mid * half});
    points.push_back({mid + half * node, w_end * half});
  }
  return points;
}

void SourceChange::take(const Vector3d &dP, double P)
{
  if (!(P > 0.0))
    return;
  xp += dP[0] / P, yp += dP[1] / P, d += dP[2] / P;
}

void SourceChange::advance(const SourceTrack &track, double u)
{
  if (!(u > 0.0))
    return;
  const PathOptics &o = track.optics;
  const Trig a(o.K, u), b(o.Ky, u);
  const double D = (o.h - o.D) * d;  // [1/mm] the curvature kappa0 d the particle no longer keeps
  const double x0 = x, xp0 = xp, y0 = y, yp0 = yp;
  // z(u) = C z + S z' + D (1 - C) / K,  z'(u) = -K S z + C z' + D S
  x = a.C * x0 + a.S * xp0 + D * a.omc;
  xp = -o.K * a.S * x0 + a.C * xp0 + D * a.S;
  y = b.C * y0 + b.S * yp0;
  yp = -o.Ky * b.S * y0 + b.C * yp0;
  const double longer = o.h * (x0 * a.S + xp0 * a.omc + D * a.ums);  // [mm] of path
  const double inv_gamma2 = 1.0 - track.speed * track.speed;
  if (track.speed > 0.0)
    t += (longer - u * d * inv_gamma2) / track.speed;
}

double sources_at(const std::vector<SourceTrack> &tracks, const std::vector<SourceChange> *changes, double u,
                  double t_kick, std::vector<PathPoint> &there)
{
  there.resize(tracks.size());
  double sum_t = 0.0;  // [mm/c]
  size_t n = 0;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const SourceTrack &tr = tracks[i];
    there[i] = tr.crossed ? tr.at(tr.end.s - tr.length * (1.0 - u)) : tr.end;
    if (tr.crossed && changes) {
      const SourceChange &c = (*changes)[i];
      PathPoint &q = there[i];
      q.x += c.x, q.xp += c.xp, q.y += c.y, q.yp += c.yp, q.t += c.t;
    }
    if (tr.crossed)
      sum_t += there[i].t, ++n;
  }
  return n ? sum_t / double(n) : t_kick;
}
