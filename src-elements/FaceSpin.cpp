/*
 * Splits the face's map into its magnetic step, then its electric step, turning the spin after
 * each by that step's momentum change; a NaN G or a Q of zero takes the map alone.
 */
#include "FaceSpin.hh"

#include <cmath>

#include "FaceKick.hh"
#include "MagnetPush.hh"

void face_spin::apply(double x, double y, double dEz, double dBz, double mass, double Q, double G, double &Px,
                      double &Py, double &Pz, double &Sx, double &Sy, double &Sz)
{
  if (std::isnan(G) || Q == 0.0) {
    face_kick::apply(x, y, dEz, dBz, mass, Q, Px, Py, Pz);
    return;
  }
  const StaticVector<3> P0(Px, Py, Pz);
  face_kick::apply(x, y, 0.0, dBz, mass, Q, Px, Py, Pz);
  const StaticVector<3> P1(Px, Py, Pz);
  // A reflection flips the sign of Pz, and no spin turn follows.
  if ((Pz > 0.0) != (P0[2] > 0.0))
    return;  // turned back by the magnetic layer: through neither
  MagnetPush::turn_spin(Sx, Sy, Sz, MagnetPush::magnetic_kick_turn(G, mass, P0, P1));
  face_kick::apply(x, y, dEz, 0.0, mass, Q, Px, Py, Pz);
  MagnetPush::turn_spin(Sx, Sy, Sz, MagnetPush::electric_kick_turn(G, mass, P1, StaticVector<3>(Px, Py, Pz)));
}
