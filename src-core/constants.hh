// Physical constants and unit factors of the library.
//
// Internal units: length [mm], time as c*t [mm/c], momentum [MeV/c], energy [MeV],
// mass [MeV/c^2], charge [e]. The time and charge factors below convert a value given in
// the named unit into the internal unit: `2 * Quolvar::ns` is two nanoseconds in mm/c.
#pragma once

namespace Quolvar {

  // Speed of light [m/s]
  inline constexpr double clight = 299792458.0;

  // Particle masses [MeV/c^2]
  inline constexpr double electronmass = 0.51099895;
  inline constexpr double protonmass = 938.2720813;
  inline constexpr double muonmass = 105.6583745;

  // Time units expressed in mm/c
  inline constexpr double s = 299792458000.0;
  inline constexpr double ms = 299792458.0;
  inline constexpr double us = 299792.458;
  inline constexpr double ns = 299.792458;
  inline constexpr double ps = 0.299792458;
  inline constexpr double fs = 0.000299792458;

  // Muon lifetime [mm/c] = 2.1969811 us
  inline constexpr double muonlifetime = 658638.3641485437;

  // Charge units expressed in elementary charges (1 C = 1 / 1.602176634e-19 e)
  inline constexpr double C = 6.241509074460763e18;
  inline constexpr double mC = 6241509074460763.0;
  inline constexpr double uC = 6241509074460.763;
  inline constexpr double nC = 6241509074.460763;
  inline constexpr double pC = 6241509.0744607635;  // C / 1e12, exactly

  // Electromagnetic constants (CODATA 2018)
  inline constexpr double hbar_c = 197.3269804;                   // [MeV fm] reduced Planck constant times c
  inline constexpr double e2_over_4pi_eps0 = 1.4399645478469019;  // [MeV fm] e^2/(4 pi eps0) = alpha hbar c
  inline constexpr double inv_mu0 = 795774.715023846;             // [A/(T m)] 1/mu0

  // Anomalous magnetic moments (g-2)/2, dimensionless
  inline constexpr double electron_anomalous_magnetic_moment = 0.00115965218062;
  inline constexpr double proton_anomalous_magnetic_moment = 1.792854734463;
  inline constexpr double muon_anomalous_magnetic_moment = 0.00116592059;

}
