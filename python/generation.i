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
/// Twiss parameters of an s-based bunch, for the Gaussian constructor of Bunch6d (all 0 when new).
struct Bunch6d_twiss {
  double emitt_x, emitt_y, emitt_z;
  double alpha_x, alpha_y, alpha_z;
  double beta_x, beta_y, beta_z;
  double sigma_t, sigma_pt;
  double disp_x, disp_px, disp_y, disp_py, disp_z;
};

/// Twiss parameters of a time-domain bunch, for the Gaussian constructor of Bunch6dT (all 0 when new).
struct Bunch6dT_twiss {
  double emitt_x, emitt_y, emitt_z;
  double alpha_x, alpha_y, alpha_z;
  double beta_x, beta_y, beta_z;
  double sigma_z, sigma_pz;
  double disp_x, disp_px, disp_y, disp_py, disp_z;
};

// Parameters of the named-distribution generator, in the units of their declaration
// (nC, mm, ns, MeV, keV, keV/c, eV, mm mrad, m); the defaults come from the C++ record.
// Fields of the named-distribution generator (several share one declaration).
%feature("docstring") Bunch6dT_Generator::species "Particle species by name.";
%feature("docstring") Bunch6dT_Generator::noise_reduc "True: quasi-random uniform numbers from rand_generator.";
%feature("docstring") Bunch6dT_Generator::rand_generator "Quasi-random sequence.";
%feature("docstring") Bunch6dT_Generator::cathode "True: emission in time t from a cathode; False: a bunch in flight in z.";
%feature("docstring") Bunch6dT_Generator::q_total "Bunch charge, > 0 [nC].";
%feature("docstring") Bunch6dT_Generator::ref_zpos "Offset added to every z [mm] (a Bunch6d takes it, unscaled, as S in m).";
%feature("docstring") Bunch6dT_Generator::ref_clock "Offset added to every time [ns].";
%feature("docstring") Bunch6dT_Generator::ref_ekin "Reference kinetic energy [MeV].";
%feature("docstring") Bunch6dT_Generator::dist_z "Distribution in z (or in t for a cathode): gaussian, uniform, plateau, ellipsoid, ...";
%feature("docstring") Bunch6dT_Generator::sig_z "Rms bunch length [mm].";
%feature("docstring") Bunch6dT_Generator::shape_z "Exponent of the generalised Gaussian in z (2 = Gaussian) [1].";
%feature("docstring") Bunch6dT_Generator::c_sig_z "Cut of the Gaussian in z [sig_z].";
%feature("docstring") Bunch6dT_Generator::lz "Full width (uniform), flat-top length (plateau), semi-axis (ellipsoid) [mm].";
%feature("docstring") Bunch6dT_Generator::rz "Plateau rise length [mm].";
%feature("docstring") Bunch6dT_Generator::sig_t "Rms emission duration [ns].";
%feature("docstring") Bunch6dT_Generator::shape_t "Exponent of the generalised Gaussian in t (2 = Gaussian) [1].";
%feature("docstring") Bunch6dT_Generator::c_sig_t "Cut of the Gaussian in t [sig_t].";
%feature("docstring") Bunch6dT_Generator::lt "Half width (uniform), flat-top length (plateau) [ns].";
%feature("docstring") Bunch6dT_Generator::rt "Plateau rise time [ns].";
%feature("docstring") Bunch6dT_Generator::dist_pz "Kinetic-energy distribution, or isotropic / fd_300 for all momenta.";
%feature("docstring") Bunch6dT_Generator::sig_ekin "Rms kinetic-energy spread [keV].";
%feature("docstring") Bunch6dT_Generator::c_sig_ekin "Cut of the Gaussian in kinetic energy [sig_ekin].";
%feature("docstring") Bunch6dT_Generator::le "Half width (uniform), flat top (plateau), kinetic energy (isotropic) [keV].";
%feature("docstring") Bunch6dT_Generator::re "Plateau rise [keV].";
%feature("docstring") Bunch6dT_Generator::emit_z "In flight: sig_ekin = emit_z / sig_z [keV mm].";
%feature("docstring") Bunch6dT_Generator::emit_t "Cathode: sig_ekin = emit_t / (1000 sig_t[ns]) [keV ps].";
%feature("docstring") Bunch6dT_Generator::cor_ekin "Chirp per rms length of z offset [keV].";
%feature("docstring") Bunch6dT_Generator::e_photon "Photon energy of fd_300 [eV].";
%feature("docstring") Bunch6dT_Generator::phi_eff "Effective work function of fd_300 [eV].";
%feature("docstring") Bunch6dT_Generator::dist_x "Distribution in x.";
%feature("docstring") Bunch6dT_Generator::sig_x "Rms horizontal size [mm].";
%feature("docstring") Bunch6dT_Generator::shape_x "Exponent of the generalised Gaussian in x (2 = Gaussian) [1].";
%feature("docstring") Bunch6dT_Generator::c_sig_x "Cut of the Gaussian in x [sig_x].";
%feature("docstring") Bunch6dT_Generator::lx "Half width (uniform), flat top, radius (radial-uniform), semi-axis [mm].";
%feature("docstring") Bunch6dT_Generator::rx "Plateau rise in x [mm].";
%feature("docstring") Bunch6dT_Generator::x_off "Horizontal offset [mm].";
%feature("docstring") Bunch6dT_Generator::disp_x "Horizontal dispersion [m].";
%feature("docstring") Bunch6dT_Generator::dist_y "Distribution in y.";
%feature("docstring") Bunch6dT_Generator::sig_y "Rms vertical size [mm].";
%feature("docstring") Bunch6dT_Generator::shape_y "Exponent of the generalised Gaussian in y (2 = Gaussian) [1].";
%feature("docstring") Bunch6dT_Generator::c_sig_y "Cut of the Gaussian in y [sig_y].";
%feature("docstring") Bunch6dT_Generator::ly "Half width (uniform), flat top, radius (radial-uniform) or semi-axis in y [mm].";
%feature("docstring") Bunch6dT_Generator::ry "Plateau rise in y [mm].";
%feature("docstring") Bunch6dT_Generator::y_off "Vertical offset [mm].";
%feature("docstring") Bunch6dT_Generator::disp_y "Vertical dispersion [m].";
%feature("docstring") Bunch6dT_Generator::dist_px "Distribution in px.";
%feature("docstring") Bunch6dT_Generator::nemit_x "Normalised horizontal emittance [mm mrad]: sig_px [keV/c] = nemit_x mass [MeV/c^2] / sig_x [mm].";
%feature("docstring") Bunch6dT_Generator::sig_px "Rms horizontal momentum [keV/c].";
%feature("docstring") Bunch6dT_Generator::c_sig_px "Cut of the Gaussian in px [sig_px].";
%feature("docstring") Bunch6dT_Generator::lpx "Half width (uniform) or flat top in px [keV/c].";
%feature("docstring") Bunch6dT_Generator::rpx "Plateau rise in px [keV/c].";
%feature("docstring") Bunch6dT_Generator::cor_px "Horizontal divergence per rms size of x offset [mrad].";
%feature("docstring") Bunch6dT_Generator::dist_py "Distribution in py.";
%feature("docstring") Bunch6dT_Generator::nemit_y "Normalised vertical emittance [mm mrad].";
%feature("docstring") Bunch6dT_Generator::sig_py "Rms vertical momentum [keV/c].";
%feature("docstring") Bunch6dT_Generator::c_sig_py "Cut of the Gaussian in py [sig_py].";
%feature("docstring") Bunch6dT_Generator::lpy "Half width (uniform) or flat top in py [keV/c].";
%feature("docstring") Bunch6dT_Generator::rpy "Plateau rise in py [keV/c].";
%feature("docstring") Bunch6dT_Generator::cor_py "Vertical divergence per rms size of y offset [mrad].";
%feature("docstring") Bunch6dT_Generator::charge "Charge of one particle [e], written from species.";
%feature("docstring") Bunch6dT_Generator::mass "Mass of one particle [MeV/c^2], written from species.";
%feature("docstring") Bunch6dT_Generator::p_ref "Reference momentum [MeV/c], written from ref_ekin and mass.";
%feature("docstring") Bunch6dT_Generator::nmacro "Real particles per macro-particle, q_total / n [1].";
%feature("docstring") Bunch6dT_Generator::verbosity "0 (default): quiet; 1: an info line on each joint (radial, ellipsoid, isotropic, Fermi-Dirac) distribution chosen.";
/// Parameters of the named-distribution generator (bunches in flight or emitted from a cathode), each in the unit of its field.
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
  int verbosity;
};

// Matrices of random numbers, one sample per row, as (rows, cols) float64 arrays.
/// Matrix (rows, cols) of uniform random numbers in the interval 0 to 1 [1] from the process engine.
MatrixNd randu(size_t rows = 1, size_t cols = 1);
/// Matrix (rows, dim) of quasi-random numbers in the interval 0 to 1 [1] from the named sequence ("halton", "reversehalton", "niederreiter", "sobol").
MatrixNd qrand(size_t rows = 1, size_t dim = 1, const std::string &name = "halton");
/// Matrix (rows, dim) of standard-normal quasi-random numbers [1] from the named sequence.
MatrixNd qrandn(size_t rows = 1, size_t dim = 1, const std::string &name = "halton");

// Gaussian s-based bunch from quasi-random numbers (cut 0 means 6 sigmas).
/// Gaussian s-based bunch from quasi-random numbers: mass [MeV/c^2], population [1], Q [e], P_ref [MeV/c], Twiss parameters, n particles, cut [sigmas] (0: 6 sigmas).
Bunch6d Bunch6d_QR(double, double, double, double, Bunch6d_twiss, size_t, double cut = 0.0);
