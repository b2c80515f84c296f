#include "Offset.hh"

#include <cmath>
#include <cstring>
#include <limits>

#include "ParameterChecks.hh"
#include "Quolvar.hh"
#include "parallel_for.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double mrad = 1e3;

  // Pivot position [mm] along the element for a reference word; false for an unknown word.
  bool pivot_of(const char *reference, double L, double &z_p)
  {
    if (reference && std::strcmp(reference, "entrance") == 0)
      z_p = 0.0;
    else if (reference && std::strcmp(reference, "center") == 0)
      z_p = 0.5 * mm_per_m * L;
    else if (reference && std::strcmp(reference, "exit") == 0)
      z_p = mm_per_m * L;
    else {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "argument 'reference' must be either 'entrance', 'center', or 'exit'\n";
      return false;
    }
    return true;
  }

  // Displacements and angles that are not finite numbers give NaN coordinates (counted as good
  // by nothing downstream) or lose every particle: refused, the offset stays as it was.
  bool refuse_nonfinite(double dx, double dy, double dz, double roll, double pitch, double yaw)
  {
    return !ParameterChecks::finite_placement("", "offsets", "d", dx, dy, dz, roll, pitch, yaw,
                                              "the offset is left as it was");
  }

  inline Vector3d momentum_of(const Particle &p)
  {
    const double n = Quolvar::scaled_norm(p.xp, p.yp, mrad);
    return Vector3d(p.xp, p.yp, mrad) * (p.Pc / n);
  }

  // One particle from frame A to frame B: r_B = rotate(r_A - shift) etc. `to_element` selects
  // the direction. s [mm] is the destination plane; S_b [m] the bunch position.
  void change_frame(Particle &p, const Offset &o, bool to_element, double s, double S_b, double S)
  {
    // Only a particle without a loss marker has a position on the plane; one that decayed
    // (lifetime <= 0) is carried along like a good one.
    const bool on_plane = std::isnan(p.S_lost);
    double z;
    if (to_element)
      z = on_plane ? s : s + mm_per_m * (p.S_lost - S_b);
    else
      z = on_plane ? s : mm_per_m * p.S_lost;
    if (on_plane) {
      const double E = std::hypot(p.mass, p.Pc);  // [MeV]
      const bool reaches =
        to_element ? o.move_onto_plane<true>(s, p.mass, E, p.Pc, p.x, p.xp, p.y, p.yp, p.t, p.lifetime)
                   : o.move_onto_plane<false>(s, p.mass, E, p.Pc, p.x, p.xp, p.y, p.yp, p.t, p.lifetime);
      if (!reaches)  // moving backwards or sideways in the new frame: it cannot reach the plane
        p.lost_at(to_element ? S : S_b);
    } else {
      // a lost particle: its loss point and direction turn with the frame
      const Vector3d r0(p.x, p.y, z);
      const Vector3d P0 = momentum_of(p);
      const Vector3d r = to_element ? (r0 - o.origin) / o.rotation : o.origin + o.rotation * r0;
      const Vector3d P = to_element ? P0 / o.rotation : o.rotation * P0;
      p.x = r[0];
      p.y = r[1];
      p.xp = mrad * P[0] / P[2];
      p.yp = mrad * P[1] / P[2];
      p.S_lost = to_element ? r[2] / mm_per_m : (r[2] - s) / mm_per_m + S_b;
    }
    if (!std::isnan(p.anomalous_magnetic_moment)) {
      const Vector3d spin(p.Sx, p.Sy, p.Sz);
      const Vector3d S1 = to_element ? spin / o.rotation : o.rotation * spin;
      p.Sx = S1[0], p.Sy = S1[1], p.Sz = S1[2];
    }
  }

  void transform(const Offset &o, Beam &beam, double S, bool to_element)
  {
    if (o.is_identity()) {  // aligned: only the loss positions change reference
      for (auto &bunch : beam) {
        const double S_b = bunch.S;
        for (Particle &p : bunch.get_particles())
          if (!std::isnan(p.S_lost))
            p.S_lost = to_element ? p.S_lost + S - S_b : S_b - S + p.S_lost;
      }
      return;
    }
    const double s = mm_per_m * S;
    for (auto &bunch : beam) {
      const double S_b = bunch.S;
      auto &particles = bunch.get_particles();
      parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i)
          change_frame(particles[i], o, to_element, s, S_b, S);
      });
    }
  }
}

void Offset::set_offsets(double L, double dx, double dy, double dz, double roll, double pitch, double yaw,
                         const char *reference)
{
  double z_p;
  if (refuse_nonfinite(dx, dy, dz, roll, pitch, yaw) || !pivot_of(reference, L, z_p))
    return;
  const Rotation R(roll, yaw, pitch);
  rotation = R;
  origin = Vector3d(mm_per_m * dx, mm_per_m * dy, mm_per_m * dz + z_p) + R * Vector3d(0.0, 0.0, -z_p);
}

void Offset::set_angles(double L, double roll, double pitch, double yaw, const char *reference)
{
  double z_p;
  if (refuse_nonfinite(0.0, 0.0, 0.0, roll, pitch, yaw) || !pivot_of(reference, L, z_p))
    return;
  const Rotation R(roll, yaw, pitch);
  rotation = R;
  if (z_p != 0.0 || std::strcmp(reference, "entrance") != 0)
    origin = origin + Vector3d(0.0, 0.0, z_p) + R * Vector3d(0.0, 0.0, -z_p);
}

void Offset::change_frame(Particle &p, bool to_element, double S, double S_b) const
{
  ::change_frame(p, *this, to_element, mm_per_m * S, S_b, S);
}

void Offset::lab_to_element_frame(Beam &beam, double S) const { transform(*this, beam, S, true); }
void Offset::element_to_lab_frame(Beam &beam, double S) const { transform(*this, beam, S, false); }
