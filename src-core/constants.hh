// Physical constants and unit factors of the library.
//
// Internal units: length [mm], time as c*t [mm/c], momentum [MeV/c], energy [MeV],
// mass [MeV/c^2], charge [e]. The time and charge factors below convert a value given in
// the named unit into the internal unit: `2 * Quolvar::ns` is two nanoseconds in mm/c.
#pragma once

namespace Quolvar {

  // Speed of light [m/s]
  inline const double clight = 299792458.0;

  // Particle masses [MeV/c^2]
  inline const double electronmass = 0.51099895;
  inline const double protonmass = 938.2720813;
  inline const double muonmass = 105.6583745;

  // Time units expressed in mm/c
  inline const double s = 299792458000.0;
  inline const double ms = 299792458.0;
  inline const double us = 299792.458;
  inline const double ns = 299.792458;
  inline const double ps = 0.299792458;
  inline const double fs = 0.000299792458;

  // Muon lifetime [mm/c] = 2.1969811 us
  inline const double muonlifetime = 658638.3641485437;

  // Charge units expressed in elementary charges (1 C = 1 / 1.602176634e-19 e)
  inline const double C = 6.241509074460763e18;
  inline const double mC = 6241509074460763.0;
  inline const double uC = 6241509074460.763;
  inline const double nC = 6241509074.460763;
  inline const double pC = 6241509.0744607635;  // C / 1e12, exactly

  // Anomalous magnetic moments (g-2)/2, dimensionless
  inline const double electron_anomalous_magnetic_moment = 0.00115965218062;
  inline const double proton_anomalous_magnetic_moment = 1.792854734463;
  inline const double muon_anomalous_magnetic_moment = 0.00116592059;

}
