// Gaussian bunches from Twiss parameters: the two Twiss records and the samplers behind the
// Twiss constructors of Bunch6d and Bunch6dT and behind Bunch6d_QR.
//
// Every random draw is made on the calling thread in a fixed order (the whole x plane, then
// the whole y plane, then the longitudinal plane row by row), so a fixed seed of
// Quolvar::rng reproduces the bunch whatever the thread count.
#pragma once

#include <cstddef>

#include "MatrixNd.hh"

class Bunch6d;

// Twiss parameters of an s-based bunch; all 0 when value-initialised.
struct Bunch6d_twiss {
  double emitt_x = 0.0;   // [mm mrad] normalised rms emittance (divided by P_ref/mass before sampling)
  double emitt_y = 0.0;   // [mm mrad]
  double emitt_z = 0.0;   // [mm/c permil] normalised longitudinal emittance (t, energy deviation)
  double alpha_x = 0.0;   // [1]
  double alpha_y = 0.0;   // [1]
  double alpha_z = 0.0;   // [1] sets the energy chirp
  double beta_x = 0.0;    // [m] = [mm/mrad]; 0 switches the plane off
  double beta_y = 0.0;    // [m]
  double beta_z = 0.0;    // [mm/c per permil]
  double sigma_t = 0.0;   // [mm/c] rms bunch length; negative: flat of full width |sigma_t|
  double sigma_pt = 0.0;  // [permil] rms of (E - E_ref)/(P_ref c); negative: flat of full width
  double disp_x = 0.0;    // [m] = [mm/permil]
  double disp_px = 0.0;   // [mrad/permil]
  double disp_y = 0.0;    // [m]
  double disp_py = 0.0;   // [mrad/permil]
  double disp_z = 0.0;    // [mm/c per permil]
};

// Twiss parameters of a t-based bunch: the same with Z and the momentum deviation.
struct Bunch6dT_twiss {
  double emitt_x = 0.0;   // [mm mrad]
  double emitt_y = 0.0;   // [mm mrad]
  double emitt_z = 0.0;   // [mm permil] normalised longitudinal emittance (Z, momentum deviation)
  double alpha_x = 0.0;   // [1]
  double alpha_y = 0.0;   // [1]
  double alpha_z = 0.0;   // [1]
  double beta_x = 0.0;    // [m]
  double beta_y = 0.0;    // [m]
  double beta_z = 0.0;    // [mm per permil]
  double sigma_z = 0.0;   // [mm] rms bunch length; negative: flat of full width |sigma_z|
  double sigma_pz = 0.0;  // [permil] rms of (P - P_ref)/P_ref; negative: flat of full width
  double disp_x = 0.0;    // [m]
  double disp_px = 0.0;   // [mrad/permil]
  double disp_y = 0.0;    // [m]
  double disp_py = 0.0;   // [mrad/permil]
  double disp_z = 0.0;    // [mm per permil]
};

// n x 2 sample (position [mm], angle [mrad]) of one transverse plane from the process-wide
// engine: row 0 is the reference (0, 0), the other rows are centred, and the whole sample is
// scaled so that its rms emittance (divisor n - 1) is exactly the geometric emittance
// [mm mrad]. cut > 0 redraws every normalised deviate beyond cut. beta == 0: all zeros, no draw.
MatrixNd make_twiss_plane(double beta, double alpha, double emittance, size_t n, double cut);

// The same plane from two given columns of standard-normal numbers, without centring.
MatrixNd make_twiss_plane_QR(double beta, double alpha, double emittance, const VectorNd &a, const VectorNd &b);

// Phase spaces of the Twiss generators, one particle per row, in the matrix forms of the bunch
// constructors. s-based (10 columns): x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c],
// Pc [MeV/c], mass, Q, N, id. t-based (9 columns): X [mm], Px [MeV/c], Y, Py, Z, Pz, mass, Q, N.
// mass [MeV/c^2], population = real particles in the bunch, Q [e], P_ref [MeV/c], cut [sigmas].
MatrixNd twiss_phase_space(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n,
                           double cut);
MatrixNd twiss_phase_space(double mass, double population, double Q, double P_ref, Bunch6dT_twiss twiss, size_t n,
                           double cut);
// Quasi-random s-based phase space (six-dimensional Halton points); cut <= 0 means 6.
MatrixNd twiss_phase_space_QR(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n,
                              double cut);

// Gaussian s-based bunch from quasi-random numbers: the same for every call, whatever the state
// of Quolvar::rng; particle 0 sits at the centre of every plane. cut <= 0 means 6.
Bunch6d Bunch6d_QR(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n,
                   double cut = 0.0);
