// Beam generation: the Twiss records and the named-distribution generator record (plain values
// owned by their Python objects, every member an attribute without unit conversion), the
// random and quasi-random matrices as NumPy arrays, and the quasi-random Twiss bunch.
%{
#include "Bunch6d.hh"
#include "Bunch6dT_Generator.hh"
#include "RandomMatrices.hh"
#include "TwissBunch.hh"
%}

// Text members are read and written as str; None is refused as a null reference.
%naturalvar Bunch6dT_Generator::species;
%naturalvar Bunch6dT_Generator::rand_generator;
%naturalvar Bunch6dT_Generator::dist_z;
%naturalvar Bunch6dT_Generator::dist_pz;
%naturalvar Bunch6dT_Generator::dist_x;
%naturalvar Bunch6dT_Generator::dist_y;
%naturalvar Bunch6dT_Generator::dist_px;
%naturalvar Bunch6dT_Generator::dist_py;

// Twiss parameters of the Gaussian bunch constructors: normalised emittances [mm mrad],
// alpha [1], beta [m], longitudinal spreads [mm/c or mm, permil], dispersions [m, mrad/permil].
struct Bunch6d_twiss {
  double emitt_x, emitt_y, emitt_z;
  double alpha_x, alpha_y, alpha_z;
  double beta_x, beta_y, beta_z;
  double sigma_t, sigma_pt;
  double disp_x, disp_px, disp_y, disp_py, disp_z;
};

struct Bunch6dT_twiss {
  double emitt_x, emitt_y, emitt_z;
  double alpha_x, alpha_y, alpha_z;
  double beta_x, beta_y, beta_z;
  double sigma_z, sigma_pz;
  double disp_x, disp_px, disp_y, disp_py, disp_z;
};

// Parameters of the named-distribution generator, in the units of their declaration
// (nC, mm, ns, MeV, keV, keV/c, eV, mm mrad, m); the defaults come from the C++ record.
struct Bunch6dT_Generator {
  std::string species;
  bool noise_reduc;
  std::string rand_generator;
  bool cathode;
  double q_total;
  double ref_zpos;
  double ref_clock;
  double ref_ekin;
  std::string dist_z;
  double sig_z, shape_z, c_sig_z, lz, rz;
  double sig_t, shape_t, c_sig_t, lt, rt;
  std::string dist_pz;
  double sig_ekin, c_sig_ekin, le, re, emit_z, emit_t, cor_ekin, e_photon, phi_eff;
  std::string dist_x;
  double sig_x, shape_x, c_sig_x, lx, rx, x_off, disp_x;
  std::string dist_y;
  double sig_y, shape_y, c_sig_y, ly, ry, y_off, disp_y;
  std::string dist_px;
  double nemit_x, sig_px, c_sig_px, lpx, rpx, cor_px;
  std::string dist_py;
  double nemit_y, sig_py, c_sig_py, lpy, rpy, cor_py;
  double charge, mass, p_ref, nmacro;
};

// Matrices of random numbers, one sample per row, as (rows, cols) float64 arrays.
MatrixNd randu(size_t rows = 1, size_t cols = 1);
MatrixNd qrand(size_t rows = 1, size_t dim = 1, const std::string &name = "halton");
MatrixNd qrandn(size_t rows = 1, size_t dim = 1, const std::string &name = "halton");

// Gaussian s-based bunch from quasi-random numbers (cut 0 means 6 sigmas).
Bunch6d Bunch6d_QR(double, double, double, double, Bunch6d_twiss, size_t, double cut = 0.0);
