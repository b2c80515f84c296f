// The named-distribution bunch generator: a parameter record, its validation and completion,
// and make_bunch, which samples an n x 10 phase space from it.
//
// All coordinates of a bunch come from the columns of one n x 7 matrix of uniform numbers
// (quasi-random with noise reduction, the default), each mapped through a tabulated
// one-dimensional profile of 1001 points; with quasi-random numbers the same record and n
// always give the same bunch and Quolvar::rng is not touched.
#pragma once

#include <cstddef>
#include <string>

#include "MatrixNd.hh"

// Generation parameters. Units are those in which make_bunch reads them; the last four
// members are written by make_bunch on its own copy, never on the caller's record.
struct Bunch6dT_Generator {
  std::string species = "electron";   // electron(s)/el, positron(s)/po, proton(s)/pr/hydrogen(s)/hy, muon(s)/mu
  bool noise_reduc = true;            // true: quasi-random uniform numbers from rand_generator
  std::string rand_generator = "halton";  // halton, reversehalton, niederreiter, sobol
  bool cathode = false;               // true: emission in time t from a cathode; false: a bunch in flight in z
  double q_total = 0.0;               // [nC] bunch charge, > 0
  double ref_zpos = 0.0;              // [mm] added to every z (a Bunch6d takes it, unscaled, as S in m)
  double ref_clock = 0.0;             // [ns] added to every time
  double ref_ekin = 0.0;              // [MeV] reference kinetic energy
  std::string dist_z = "gaussian";    // distribution in z, or in t for a cathode
  double sig_z = 0.0;                 // [mm] rms length
  double shape_z = 2.0;               // exponent of the generalised Gaussian (2 = Gaussian)
  double c_sig_z = 4.0;               // cut of the Gaussian [sig_z]
  double lz = 0.0;                    // [mm] full width (uniform), flat-top length (plateau), semi-axis (ellipsoid)
  double rz = 0.0;                    // [mm] plateau rise length
  double sig_t = 0.0;                 // [ns] rms emission duration
  double shape_t = 2.0;
  double c_sig_t = 4.0;               // [sig_t]
  double lt = 0.0;                    // [ns] half width (uniform), flat-top length (plateau)
  double rt = 0.0;                    // [ns]
  std::string dist_pz = "gaussian";   // kinetic-energy distribution, or isotropic / fd_300 for all momenta
  double sig_ekin = 0.0;              // [keV] rms kinetic-energy spread
  double c_sig_ekin = 4.0;            // [sig_ekin]
  double le = 0.0;                    // [keV] half width (uniform), flat top (plateau), kinetic energy (isotropic)
  double re = 0.0;                    // [keV] plateau rise
  double emit_z = 0.0;                // [keV mm] in flight: sig_ekin = emit_z / sig_z
  double emit_t = 0.0;                // [keV ps] cathode: sig_ekin = emit_t / (1000 sig_t[ns])
  double cor_ekin = 0.0;              // [keV] chirp per rms length of z offset
  double e_photon = 0.0;              // [eV] photon energy of fd_300
  double phi_eff = 0.0;               // [eV] effective work function of fd_300
  std::string dist_x = "gaussian";
  double sig_x = 0.0;                 // [mm]
  double shape_x = 2.0;
  double c_sig_x = 4.0;               // [sig_x]
  double lx = 0.0;                    // [mm] half width (uniform), flat top, radius (radial-uniform), semi-axis
  double rx = 0.0;                    // [mm]
  double x_off = 0.0;                 // [mm]
  double disp_x = 0.0;                // [m]
  std::string dist_y = "gaussian";
  double sig_y = 0.0;                 // [mm]
  double shape_y = 2.0;
  double c_sig_y = 4.0;
  double ly = 0.0;                    // [mm]
  double ry = 0.0;                    // [mm]
  double y_off = 0.0;                 // [mm]
  double disp_y = 0.0;                // [m]
  std::string dist_px = "gaussian";
  double nemit_x = 0.0;               // [mm mrad] sig_px[keV/c] = nemit_x * mass[MeV/c^2] / sig_x[mm]
  double sig_px = 0.0;                // [keV/c]
  double c_sig_px = 4.0;              // [sig_px]
  double lpx = 0.0;                   // [keV/c]
  double rpx = 0.0;                   // [keV/c]
  double cor_px = 0.0;                // [mrad] divergence per rms size of x offset
  std::string dist_py = "gaussian";
  double nemit_y = 0.0;               // [mm mrad]
  double sig_py = 0.0;                // [keV/c]
  double c_sig_py = 4.0;
  double lpy = 0.0;                   // [keV/c]
  double rpy = 0.0;                   // [keV/c]
  double cor_py = 0.0;                // [mrad]
  double charge = 0.0;                // [e] written from species
  double mass = 0.0;                  // [MeV/c^2] written from species
  double p_ref = 0.0;                 // [MeV/c] written from ref_ekin and mass
  double nmacro = 0.0;                // real particles per macro-particle: q_total nC / n
  int verbosity = 0;                  // 1: an info line on each joint distribution chosen
};

// Full distribution name of a spelling ("ga" -> "gaussian", ...); "gaussian" for any unknown
// text. Exact and case-sensitive: callers lower-case first.
std::string normalize_distribution_name(const std::string &name);

// Lower-cases the names, checks n, the charge, the species and the names, and completes the
// position sizes on the generator g (make_bunch's copy). false after one error line.
bool check_generator_parameters(Bunch6dT_Generator &g, size_t n);

// Checks the momentum parameters against the measured rms sizes stored in g and turns
// emittances into momentum spreads. false after one error line.
bool check_momentum_parameters(Bunch6dT_Generator &g);

// Fills columns 0 (x [mm]), 2 (y [mm]), 4 (z [mm]) and 9 (t [mm/c]) of M from columns 0-2 of
// the uniform numbers U. false when a profile cannot be sampled (reported by randPDF).
bool make_bunch_positions(Bunch6dT_Generator &g, MatrixNd &M, const MatrixNd &U);

// n x 10 phase space: x [mm], px [MeV/c], y, py, z, pz, mass, Q, N, t [mm/c] (the input form of
// the t-based bunch); the empty matrix after a failure. The caller's record is not changed.
MatrixNd make_bunch(Bunch6dT_Generator g, size_t n);
