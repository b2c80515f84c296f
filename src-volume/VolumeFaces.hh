// The faces of the boxes of a volume's placed elements (FieldBoxes), as a step meets them. Internal
// to the volume layer.
//
// A box's faces are the planes across its axis where it begins and ends (one plane for a thin
// box, a hard-edge bend's pole faces as boxes of their own). What a face is to a particle is
// written here once: where it lies (the distance along the axis, within a gap that counts as on
// it), how far it reaches in its plane (a pole face's extent), the side it leads into, whether the
// aperture behind it admits the particle, whether it lies in a given plane, and the map it gives a
// particle crossing it (the face fields' thin map or a thin element's map, once per crossing point,
// none for a particle emitted on it). VolumeFaces.cpp also holds the face predicates that
// VolumeStepControl.hh declares for the drivers and the pushes (on_face, crosses_face,
// steps_across_faces, the pole faces' sides, kick_on_plane, emission_time).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "VolumeStepControl.hh"

namespace volume_faces {
  // [mm] a face nearer than this counts as crossed: the other side's field taken over the gap
  // turns the direction by gap / (radius of curvature), 1e-9 rad at a radius of 1 mm
  constexpr double face_gap = 1e-9;

  // [mm] the place of y [mm] along the box's axis from its entrance
  inline double along(const FieldBoxes::Box &b, const double y[])
  {
    return dot(Vector3d(y[0], y[1], y[2]) - b.origin, b.axis);
  }

  // [mm] the gap of a box's faces for a particle at y, z along the box: face_gap above the
  // rounding of the coordinates
  inline double gap_at(const FieldBoxes::Box &b, double z, const double y[])
  {
    return face_gap + 8.0 * std::numeric_limits<double>::epsilon() *
                        (std::fabs(z) + b.length + std::fabs(y[0]) + std::fabs(y[1]) + std::fabs(y[2]));
  }

  // Whether the point r [mm] lies within the extent of the box's face (a pole face's; a box's
  // faces extend everywhere), and whether the chord from r0 to r1 crosses the face where a pole
  // face stands (at the share of the distances z0, z1 along the axis on either side).
  inline bool within_extent(const FieldBoxes::Box &b, const Vector3d &r)
  {
    if (!b.pole_face)
      return true;
    const FieldBoxes::Box::Extent &e = b.extent;
    const Vector3d d = r - Vector3d(b.origin[0], b.origin[1], b.origin[2]);
    const double w = dot(d, e.across), h = dot(d, e.up);
    return w >= e.inner && w <= e.outer && std::fabs(h) <= e.half_height;
  }
  inline bool crossing_within_extent(const FieldBoxes::Box &b, const double r0[], const double r1[], double z0,
                                     double z1)
  {
    if (!b.pole_face)
      return true;
    const double share = z0 == z1 ? 0.0 : z0 / (z0 - z1);
    const Vector3d a(r0[0], r0[1], r0[2]), c(r1[0], r1[1], r1[2]);
    return within_extent(b, a + (c - a) * share);
  }

  // One face of a box: the plane `at` [mm] along the box's axis (0 where the box begins, its
  // length where it ends; a thin box's one plane).
  struct Face {
    const FieldBoxes::Box &b;
    size_t k;   // the box's index
    double at;  // [mm] along the box's axis

    bool thin() const { return b.length == 0.0; }
    bool has_map() const { return b.face_fields || b.thin || b.field_jump != 0.0; }
    // [mm] from a particle at z [mm] along the box to the face, along the axis
    double ahead(double z) const { return at - z; }
    // A particle crossing the face at the rate u [mm per mm/c] along the axis moves into the box
    // (either way through a thin one, which is never inside).
    bool entering(double u) const { return thin() || (u > 0.0) == (at == 0.0); }
    bool within_extent(const Vector3d &r) const { return volume_faces::within_extent(b, r); }
    // Whether y stands inside the box's aperture (none: everywhere), or beside the element.
    bool admits(const double y[]) const;
    // Whether the face lies in the plane z = 0 of F.
    bool in_plane(const Frame &F) const;
    // Whether the particle was emitted on this face and stands on it still, at the time t [mm/c],
    // standing on it (within the gap) or not: a cathode, whose field begins without a fringe, gives
    // no map. A particle standing on it at its emission time is marked as emitted on it
    // (FieldBoxes::emitted_on), one no longer standing on it unmarked.
    bool emitted_here(FieldBoxes &fb, double t, bool standing) const;
    // The map of the face for the particle y standing on it at the time t [mm/c] and crossing it
    // at the rate u [mm per mm/c] (signed with time's sign s), gap [mm] its gap there: the
    // momentum y[3..5] changes, once per crossing point (FieldBoxes::kicks), not for a particle
    // emitted on it. False when the map loses the particle (a thin element's, on its plane).
    bool map_across(FieldBoxes &fb, double y[], double s, double t, double u, double gap) const;

  private:
    bool given_already(FieldBoxes &fb, const double y[], double t, double u, double gap) const;
    void kick_across(FieldBoxes &fb, double y[], double s, double t, double u, double gap) const;
    bool thin_map_across(FieldBoxes &fb, double y[], double s, double t, double u, double gap) const;
    void pole_face_kick(FieldBoxes &fb, double y[], double s, double t, double u, double gap) const;
  };

  // A particle whose integration ends on the faces whose kicks it took in this integration: the
  // kicks are taken back, so that a state on a face at the end of an integration has never taken
  // its kick, and the next integration from it (of this particle, after other particles'
  // integrations) gives it at its start, once.
  void settle_face_kick(FieldBoxes &fb, double y[]);
}
