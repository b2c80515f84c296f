// The thin map of a face (FaceKick.hh) with the spin: a particle with an anomalous moment turns
// its spin as Thomas-BMT does across the face's thin radial fields, the magnetic layer's kick
// first, then the electric one's (the order of the map itself).
#pragma once

namespace face_spin {
  // face_kick::apply on (Px, Py, Pz) [MeV/c]; with G (the anomalous moment) not NaN and Q != 0
  // the spin (Sx, Sy, Sz), in the same frame, turns with the kicks. G NaN: the map alone, the
  // spin untouched.
  void apply(double x, double y, double dEz, double dBz, double mass, double Q, double G, double &Px, double &Py,
             double &Pz, double &Sx, double &Sy, double &Sz);
}
