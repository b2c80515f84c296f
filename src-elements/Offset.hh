// Misalignment of one placed element: the rigid displacement (origin [mm]) and rotation of the
// element's own frame in the frame it would have without misalignment (its nominal frame). Both
// frames have z along the beam and z = 0 at the element's entrance. Travels as seven numbers:
// origin x, y, z [mm], then the quaternion w, x, y, z.
#pragma once

#include "Beam.hh"
#include "Frame.hh"

class Offset : public Frame {
public:
  Offset() = default;
  explicit Offset(const Frame &f) : Frame(f) {}

  bool is_identity() const
  {
    return origin[0] == 0.0 && origin[1] == 0.0 && origin[2] == 0.0 && rotation.w == 1.0 && rotation.x == 0.0 &&
           rotation.y == 0.0 && rotation.z == 0.0;
  }

  // Element length L [m]; displacements dx, dy, dz [m] of the pivot; roll (about z), pitch (about
  // x), yaw (about y) [rad], R = Rz(roll) Ry(yaw) Rx(pitch); pivot "entrance", "center" or "exit".
  // A wrong word is reported and leaves the offset unchanged.
  void set_offsets(double L, double dx, double dy, double dz, double roll, double pitch, double yaw,
                   const char *reference);
  // Replaces the rotation about the pivot, the current origin taken as the pivot's displacement.
  void set_angles(double L, double roll, double pitch, double yaw, const char *reference);
  void remove_offsets() { *this = Offset(); }

  // Moves every bunch from the nominal frame into the element frame, onto the plane at S [m]
  // along the element; lost particles get their loss point in element coordinates.
  void lab_to_element_frame(Beam &beam, double S) const;
  // Moves every bunch back into the nominal frame, onto the plane at S [m]; loss points become
  // positions along the lattice.
  void element_to_lab_frame(Beam &beam, double S) const;
#ifndef SWIG
  // The same change of frame for one particle of a bunch at position S_b [m] (the bunch's S
  // before the element on the way in, after it on the way out).
  void change_frame(Particle &p, bool to_element, double S, double S_b) const;
#endif
};
