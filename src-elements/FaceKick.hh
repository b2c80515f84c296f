// The thin fields of a face across which a longitudinal field starts or stops abruptly. A step of
// Ez or Bz at a plane z = z_f is free of divergence only with a radial field concentrated on the
// plane, E_r = -(r/2) dEz/dz and B_r = -(r/2) dBz/dz (the step dEz/dz = [Ez] delta(z - z_f),
// paraxial: the step taken as the one on the axis). A particle crossing the plane meets these
// delta fields over no length, and its momentum jumps as the exact limit of a layer of vanishing
// thickness gives it (positions unchanged):
//   magnetic:  P_perp + Q A_perp is kept, with A_perp = (Bz/2) (-y, x): P_perp changes by
//              -Q [A_perp], |P| is kept (Pz takes up the rest, its sign kept); where the
//              change would leave more transverse momentum than |P|, the layer reflects the
//              particle: P_perp as before, Pz reversed (the exact limit of a thin layer);
//   electric:  the energy is kept: the potential of a static field is continuous across the plane
//              (the paraxial term -(r^2/4) phi0'' lives inside the layer only), and a crossing
//              takes no time for an RF field to change; so |P| is kept, and with it the azimuthal
//              momentum and rho = |(P_r, Pz)|. The radial field turns the direction in the
//              (r, z) plane: the slope P_r / |Pz| changes by -G E / rho^2, G = Q [Ez] r / 2
//              (the layer's radial impulse per unit 1/beta_z, an energy), |Pz| = rho / sqrt(1 +
//              slope^2), its sign kept. To first order this is the paraxial kick -G / beta_z; for
//              any momentum the particle goes through with its energy, the radial kick bounded by
//              rho (a slow particle is turned toward the radial direction, never given energy).
// Both trackers use this map: the s-based one where it crosses an element's ends, the time-based
// one at the instant a particle crosses the face.
#pragma once

namespace face_kick {
  // Applies the map to the momentum (Px, Py, Pz) [MeV/c] of a particle of mass [MeV/c^2] and
  // charge Q [e] at x, y [mm] from the axis. dEz [V/m]: the step of Ez from the side z < z_f to
  // the side z > z_f, negated for the inverse map (a crossing integrated backward in time); dBz
  // [T]: the step of Bz from the side the particle leaves to the side it enters (its own inverse
  // crossing backward). Frame: the element's (z its axis). A particle with Pz = 0 is left as it is;
  // one the magnetic layer reflects leaves with Pz reversed (no electric step is then applied).
  void apply(double x, double y, double dEz, double dBz, double mass, double Q, double &Px, double &Py, double &Pz);
}
