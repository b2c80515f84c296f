// Per-bunch statistics records stored by transport tables.
//
// These are compact records: centroid, rms sizes, rms geometric emittances and the count of good
// particles. The full statistics of the bunches (Twiss parameters, dispersions, percentiles...)
// come with the bunch statistics; transport tables then store those records in place of these,
// through transport_record().
#pragma once

#include <vector>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "ParticleSelector.hh"

// Values one per item of a %-key format, in format order: a numeric literal between items
// gives its number, a key the value of the key; an unknown key prints one error line per call.
struct FormatKey {
  const char *key;
  double value;
};
std::vector<double> evaluate_key_format(const char *format, const FormatKey *keys, size_t nkeys);

class Bunch6d_info {
public:
  double S = 0.0;             // [m]
  double transmission = 0.0;  // number of selected particles
  double mean_x = 0.0, mean_y = 0.0;    // [mm]
  double mean_xp = 0.0, mean_yp = 0.0;  // [mrad]
  double mean_t = 0.0;                  // [mm/c]
  double mean_P = 0.0;                  // [MeV/c]
  double sigma_x = 0.0, sigma_y = 0.0;  // [mm]
  double sigma_t = 0.0;                 // [mm/c]
  double emitt_x = 0.0, emitt_y = 0.0;  // [mm mrad] rms geometric
  std::vector<double> get_bunch_info(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;
};

class Bunch6dT_info {
public:
  double t = 0.0;             // [mm/c]
  double transmission = 0.0;  // number of selected particles
  double mean_X = 0.0, mean_Y = 0.0, mean_Z = 0.0;     // [mm]
  double mean_Px = 0.0, mean_Py = 0.0, mean_Pz = 0.0;  // [MeV/c]
  double sigma_X = 0.0, sigma_Y = 0.0, sigma_Z = 0.0;  // [mm]
  double emitt_x = 0.0, emitt_y = 0.0;                 // [mm mrad] rms geometric, slopes Px/Pz, Py/Pz
  std::vector<double> get_bunch_info(const char *format = "%t %mean_X %mean_Y %emitt_x %emitt_y") const;
};

Bunch6d_info transport_record(const Bunch6d &bunch, const ParticleSelector &selector);
Bunch6dT_info transport_record(const Bunch6dT &bunch, const ParticleSelector &selector);
