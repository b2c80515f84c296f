// Statistics records of a bunch: Bunch6d_info (s-based bunch at a position S, 50 doubles) and
// Bunch6dT_info (t-based bunch at a time t, 46 doubles), filled by the bunches' get_info().
//
// Every selected macro-particle counts once in every statistic; the number of real particles N
// enters only `transmission` (a count of real particles, not a fraction). The %-keys that name
// the fields are the column vocabulary of transport tables: get_bunch_info("%S %mean_x ...")
// returns one value per recognised key or number, in the order written.
#pragma once

#include <string>
#include <vector>

/// Statistics of an s-based bunch at a position S (from Bunch6d.get_info): centroids, rms sizes, emittances, Twiss parameters, extents.
struct Bunch6d_info {
  double S = 0.0;                                    // [m] position of the bunch
  double mean_x = 0.0, mean_y = 0.0;                 // [mm] centroid
  double mean_t = 0.0;                               // [mm/c] centroid arrival time
  double mean_xp = 0.0, mean_yp = 0.0;               // [mrad] centroid slopes
  double mean_Px = 0.0, mean_Py = 0.0, mean_Pz = 0.0;  // [MeV/c] mean momentum components
  double mean_P = 0.0;                               // [MeV/c] mean of the momenta Pc
  double mean_K = 0.0;                               // [MeV] mean_E minus the centroid mass
  double mean_E = 0.0;                               // [MeV] mean total energy
  double mean_Sx = 0.0, mean_Sy = 0.0, mean_Sz = 0.0;  // mean spin
  double sigma_x = 0.0, sigma_y = 0.0;               // [mm] rms
  double sigma_t = 0.0;                              // [mm/c] rms
  double sigma_px = 0.0, sigma_py = 0.0;             // [mrad] 1000 rms(Px) / Pc_ref
  double sigma_pt = 0.0;                             // [permille] 1000 rms(E) / Pc_ref
  double sigma_E = 0.0;                              // [MeV] rms total energy
  double sigma_P = 0.0;                              // [MeV/c] rms momentum
  double emitt_x = 0.0, emitt_y = 0.0;               // [mm mrad] normalised rms emittances
  double emitt_z = 0.0;                              // [mm/c permille] normalised (t, pt) emittance
  double emitt_4d = 0.0;                             // [mm mrad] normalised (x, xp, y, yp) emittance
  double emitt_6d = 0.0;                             // normalised six-dimensional emittance
  double alpha_x = 0.0, alpha_y = 0.0, alpha_z = 0.0;
  double beta_x = 0.0, beta_y = 0.0;                 // [m]
  double beta_z = 0.0;                               // [(mm/c)/permille]
  double disp_x = 0.0, disp_y = 0.0;                 // [m] (mm per permille)
  double disp_z = 0.0;                               // [(mm/c)/permille]
  double disp_px = 0.0, disp_py = 0.0;               // [rad] (mrad per permille)
  double rmax = 0.0, rmax90 = 0.0, rmax99 = 0.0, rmax99p9 = 0.0;  // [mm] largest radius, percentiles
  double xmax = 0.0, xmax90 = 0.0, xmax99 = 0.0;     // [mm] largest |x|, percentiles
  double ymax = 0.0, ymax90 = 0.0, ymax99 = 0.0;     // [mm] largest |y|, percentiles
  double transmission = 0.0;                         // sum of N over the selected particles

  // One value per %-key or number of the format, in order; an unknown key, or one matched only
  // in part, throws std::invalid_argument "unknown identifier '%<key>'".
  /// One value per %-key (a field name, e.g. "%S %mean_x %emitt_x") or number of the format, in order, each in its field's unit ([m], [mm], [mm mrad], ...); an unknown key raises ValueError.
  std::vector<double> get_bunch_info(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;
  /// The keys of get_bunch_info (and of the transport tables of s-based bunches), separated by blanks, in matching order.
  static std::string key_names();
};

/// Statistics of a time-domain bunch at a time t (from Bunch6dT.get_info): centroids, rms sizes, emittances, Twiss parameters, extents.
struct Bunch6dT_info {
  double t = 0.0;                                    // [mm/c] time of the bunch
  double mean_X = 0.0, mean_Y = 0.0, mean_Z = 0.0;   // [mm] centroid
  double mean_Px = 0.0, mean_Py = 0.0, mean_Pz = 0.0;  // [MeV/c] centroid momentum
  double mean_K = 0.0;                               // [MeV] mean_E minus the centroid mass
  double mean_E = 0.0;                               // [MeV] mean total energy
  double mean_Sx = 0.0, mean_Sy = 0.0, mean_Sz = 0.0;  // mean spin
  double sigma_X = 0.0, sigma_Y = 0.0, sigma_Z = 0.0;  // [mm] rms position
  double sigma_Px = 0.0, sigma_Py = 0.0, sigma_Pz = 0.0;  // [MeV/c] rms momentum
  double sigma_E = 0.0;                              // [MeV] rms total energy
  double emitt_x = 0.0, emitt_y = 0.0, emitt_z = 0.0;  // [mm mrad] normalised rms emittances
  double emitt_4d = 0.0, emitt_6d = 0.0;             // [mm mrad]
  double alpha_x = 0.0, alpha_y = 0.0, alpha_z = 0.0;
  double beta_x = 0.0, beta_y = 0.0, beta_z = 0.0;   // [m]
  double disp_x = 0.0, disp_y = 0.0, disp_z = 0.0;   // [mm] per unit relative momentum deviation
  double disp_px = 0.0, disp_py = 0.0;               // dPx/dPz, dPy/dPz
  double rmax = 0.0, rmax90 = 0.0, rmax99 = 0.0, rmax99p9 = 0.0;  // [mm]
  double xmax = 0.0, xmax90 = 0.0, xmax99 = 0.0;     // [mm]
  double ymax = 0.0, ymax90 = 0.0, ymax99 = 0.0;     // [mm]
  double transmission = 0.0;                         // sum of N over the selected particles

  /// One value per recognised %-key (a field name, e.g. "%t %mean_X %emitt_x") or number of the format, in order, each in its field's unit ([mm/c], [mm], [mm mrad], ...).
  std::vector<double> get_bunch_info(const char *format = "%t %mean_X %mean_Y %emitt_x %emitt_y") const;
  /// The keys of get_bunch_info (and of the transport tables of time-based bunches), separated by blanks, in matching order.
  static std::string key_names();
};

// True, with the cursor moved past the key, when the text at the cursor begins with the key;
// false with the cursor unchanged otherwise.
bool match_token(const char *&cursor, const char *key);
