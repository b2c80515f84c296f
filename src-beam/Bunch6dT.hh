// The bunch of the time-domain model: macro-particles that all belong to one time t, each with a
// position and a momentum vector in three dimensions. Twin of Bunch6d.
#pragma once

#include <cstddef>
#include <vector>

#include "MatrixNd.hh"
#include "Particle.hh"
#include "ParticleSelector.hh"
#include "TwissBunch.hh"
#include "Bunch6d_info.hh"
#include "SizeCheck.hh"
#include "StaticVector.hh"
#include <string>

class Bunch6d;
class Frame;
struct Bunch6dT_Generator;

/// Bunch of macro-particles at one time t; each particle has X, Y, Z [mm], Px, Py, Pz [MeV/c], mass [MeV/c^2], Q [e], N (real particles per macro-particle) and creation time t0 [mm/c].
class Bunch6dT {
  std::vector<ParticleT> particles;
  double coasting_period = 0.0;           // [mm] period in Z of a coasting beam; 0 = a bunch
  std::vector<ParticleT> lost_particles;  // removed by the latest remove_lost_particles
  // The particles are emitted from a cathode (a cathode generator's bunch): each begins to exist
  // at its start time t0 where it stands, born there rather than arriving from elsewhere.
  bool cathode = false;
public:
  /// Time of the bunch [mm/c].
  double t = 0.0;  // [mm/c] time of the bunch

  /// n default particles (alive, all coordinates and species zero).
  Bunch6dT(size_t n = 0) { resize(n); }
  // mass [MeV/c^2], population, Q [e] and a 6- or 7-column matrix (X, Px, Y, Py, Z, Pz [, id]);
  // throws std::invalid_argument for another width.
  /// Bunch of one species: mass [MeV/c^2], population (real particles in the whole bunch), Q [e] and a 6- or 7-column matrix X [mm], Px [MeV/c], Y [mm], Py [MeV/c], Z [mm], Pz [MeV/c] [, id] (copied).
  Bunch6dT(double mass, double population, double Q, const MatrixNd &X);
  // Gaussian bunch of n particles from Twiss parameters at t = 0, drawn from Quolvar::rng:
  // mass [MeV/c^2], population, Q [e], P_ref [MeV/c]; cut > 0 [sigmas] redraws deviates beyond it.
  /// Gaussian bunch of n particles from Twiss parameters at t = 0: mass [MeV/c^2], population, Q [e], reference momentum P_ref [MeV/c]; cut > 0 [sigmas] redraws deviates beyond it.
  Bunch6dT(double mass, double population, double Q, double P_ref, Bunch6dT_twiss twiss, size_t n, double cut = 0.0);
  // One particle per row: X, Px, Y, Py, Z, Pz, mass, Q [, N [, t0 [, id]]]; the bunch time is
  // the earliest finite t0 (0 when there is none). Throws std::invalid_argument for rows of
  // fewer than 8 columns.
  /// One particle per row: X [mm], Px [MeV/c], Y [mm], Py [MeV/c], Z [mm], Pz [MeV/c], mass [MeV/c^2], Q [e] [, N [, t0 [mm/c] [, id]]] (copied).
  Bunch6dT(const MatrixNd &X);
  // n macro-particles drawn by the named-distribution generator (empty after a refusal).
  /// n macro-particles drawn by the generator (empty bunch after a refusal).
  Bunch6dT(const Bunch6dT_Generator &generator, size_t n);
  // The s-based bunch seen in time: every particle stays on the plane where it was recorded,
  // its arrival time becoming the start (forward) or the end (backward) of its active window.
  // S [m] places the plane on the z axis (NaN: the bunch's own S).
  /// The s-based bunch seen in time, recorded on the plane z = S [m] (NaN: the bunch's own S); each arrival time starts (backward: ends) a particle's active window.
  Bunch6dT(const Bunch6d &bunch, double S, bool backward);
  /// The s-based bunch seen in time, recorded on the plane z = S [m] (NaN: the bunch's own S).
  Bunch6dT(const Bunch6d &bunch, double S) : Bunch6dT(bunch, S, false) {}
  /// The s-based bunch seen in time, recorded on the plane at its own S.
  Bunch6dT(const Bunch6d &bunch);
  // The same with the plane given by a frame (origin [mm], rotation from the frame's axes to the
  // lab axes): positions, momenta and spins are carried into the lab.
  /// The s-based bunch seen in time, recorded on the plane of a frame (origin [mm], rotation into the lab axes).
  Bunch6dT(const Bunch6d &bunch, const Frame &frame, bool backward);
  /// The s-based bunch seen in time, recorded on the plane of a frame (origin [mm], rotation into the lab axes).
  Bunch6dT(const Bunch6d &bunch, const Frame &frame) : Bunch6dT(bunch, frame, false) {}

  /// Number of macro-particles (lost ones included).
  size_t size() const { return particles.size(); }
  /// Sets the number of macro-particles to n (new ones are default particles).
  void resize(size_t n)
  {
    Quolvar::check_size("Bunch6dT.resize", "n", n, sizeof(ParticleT));
    particles.resize(n);
  }
  /// Removes every particle; coasting period and time back to 0.
  void clear()
  {
    particles.clear();
    coasting_period = 0.0;
    t = 0.0;
  }
  /// Period in Z of a coasting beam [mm] (0: a bunch).
  double coasting() const { return coasting_period; }
  /// Makes the beam coasting with a period in Z [mm] (0: a bunch).
  void set_coasting(double period);
  /// Time of the bunch [mm/c].
  double get_t() const { return t; }
#ifndef SWIG
  // Whether the particles are emitted from a cathode where they stand at their start times
  // (true for a cathode generator's bunch); a volume gives a particle emitted on an element's
  // face none of that face's map, where a beam handed over there takes it.
  bool from_cathode() const { return cathode; }
  void set_from_cathode(bool emitted) { cathode = emitted; }
#endif

  /// Particle i (a view: writes act on the bunch); IndexError beyond the end.
  const ParticleT &get_particle(size_t i) const;  // throws std::out_of_range for i >= size()
  /// Particle i (a view: writes act on the bunch).
  ParticleT &get_particle(size_t i);
  std::vector<ParticleT> &get_particles() { return particles; }
  const std::vector<ParticleT> &get_particles() const { return particles; }
  const std::vector<ParticleT> &get_lost_particles() const { return lost_particles; }

  // Columns X, Px, Y, Py, Z, Pz [, id]; throws std::invalid_argument for another width. Rows
  // with a NaN coordinate are marked lost.
  /// Replaces the coordinates from a 6- or 7-column matrix X [mm], Px [MeV/c], Y [mm], Py [MeV/c], Z [mm], Pz [MeV/c] [, id] (copied); rows with a NaN coordinate are marked lost.
  void set_phase_space(const MatrixNd &X);
  void append(const std::vector<ParticleT> &p);
  /// Appends copies of the particles of another bunch.
  void append(const Bunch6dT &other);
  /// Appends particles from the rows of a matrix (copied): X [mm], Px [MeV/c], Y [mm], Py [MeV/c], Z [mm], Pz [MeV/c], mass [MeV/c^2], Q [e] [, N [, t0 [mm/c] [, id]]], as in the constructor.
  void append(const MatrixNd &X);
  /// Table of the particles: one row per good particle (selection "lost": per lost particle, its quantities where it was lost; "all": every particle, NaN for those that are not good) and one column per identifier of the format (no particle taken: shape (0, columns)), each in its own unit (%X [mm], %Px [MeV/c], %t [mm/c], ...). Another selection raises ValueError. An unknown identifier, or a format without any, raises ValueError; phase_space_keys(True) lists the identifiers and the README gives their units.
  MatrixNd get_phase_space(const char *format = "%X %Px %Y %Py %Z %Pz", const char *selection = "good") const;

  const std::vector<ParticleT> &remove_lost_particles(std::vector<size_t> *index = nullptr);
  /// Number of particles that are lost.
  size_t get_nlost() const;

  /// Centroid of the selected particles (a new particle; coordinates in [mm] and [MeV/c]).
  ParticleT get_average_particle(const ParticleSelector &selector = ParticleSelector()) const;
  /// Fills reference with the particle of id 0 when it is selected (returns True), otherwise with the centroid (returns False).
  bool get_reference_particle(ParticleT &reference, const ParticleSelector &selector = ParticleSelector()) const;
  // [m] mean Z weighted by 1/betaz (where the particles cross one plane on average), minus
  // offset/sum(1/betaz); 0 without good particles.
  /// Mean Z weighted by 1/betaz, minus offset/sum(1/betaz) [m]; 0 without good particles.
  double get_S_mean(const double offset = 0.0) const;
  /// Smallest Z of the good particles [m] (+inf when none).
  double get_S_min() const;  // [m] +inf without good particles
  /// Largest Z of the good particles [m] (-inf when none).
  double get_S_max() const;  // [m] -inf without good particles
  /// Number of real particles (sum of N) of the selected particles [1].
  double get_population(const ParticleSelector &selector = ParticleSelector()) const;
  /// Number of selected (by default good) macro-particles.
  size_t get_ngood(const ParticleSelector &selector = ParticleSelector()) const;
  /// Total charge of the selected particles, sum of Q N [e].
  double get_total_charge(const ParticleSelector &selector = ParticleSelector()) const;

  /// Random remaining lifetimes, exponential with mean tau [mm/c], for every particle not lost.
  void set_lifetime(double tau);
  /// Polarises a fraction P [1] of the good particles along the unit vector (nx, ny, nz) [1], the rest isotropic; anomalous magnetic moment [1] (NaN clears it).
  void set_polarization(double anomalous_magnetic_moment, double P, double nx, double ny, double nz);
  /// Polarises a fraction P [1] of the good particles along y, the rest isotropic; anomalous magnetic moment [1].
  void set_polarization(double anomalous_magnetic_moment, double P)
  {
    set_polarization(anomalous_magnetic_moment, P, 0.0, 1.0, 0.0);
  }
  /// Spins from a matrix, one row (sx, sy, sz) [1] per good particle or one row for all; anomalous magnetic moment [1].
  void set_polarization(double anomalous_magnetic_moment, const MatrixNd &spins);

  // The good particles moved by dx, dy, dz [mm] and turned by roll, pitch, yaw [mrad]; the
  // result's time is t + dt [mm/c].
  /// A copy of the good particles moved by dx, dy, dz [mm].
  Bunch6dT displaced(double dx, double dy, double dz) const { return displaced(dx, dy, dz, 0.0, 0.0, 0.0, 0.0); }
  /// A copy of the good particles moved by dx, dy, dz [mm], its time t + dt [mm/c].
  Bunch6dT displaced(double dx, double dy, double dz, double dt) const { return displaced(dx, dy, dz, dt, 0.0, 0.0, 0.0); }
  /// A copy of the good particles moved by dx, dy, dz [mm] and turned by roll, pitch, yaw [mrad], its time t + dt [mm/c].
  Bunch6dT displaced(double dx, double dy, double dz, double dt, double roll, double pitch, double yaw) const;

  // Motion over a time step dt [mm/c]; lost particles are marked at the t before the step.
  /// Drifts the good particles over a time step dt [mm/c]; t grows by dt.
  void drift(double dt);  // good particles; t += dt
  // Momenta of the particles the selector accepts; t unchanged.
  /// Kicks the selected particles by forces F (N x 3 [MeV/m]) over dt [mm/c]; t unchanged.
  void kick(const MatrixNd &F, double dt, const ParticleSelector &selector = ParticleSelector());
  // Good particles, whatever the selector; t += dt.
  /// Moves the good particles over dt [mm/c] under forces F (N x 3 [MeV/m]); t grows by dt.
  void apply_force(const MatrixNd &F, double dt, const ParticleSelector &selector = ParticleSelector());

  // Statistics, phase-space tables and files (Bunch6d_statistics.cpp, Bunch6d_phase_space.cpp,
  // BunchFiles.cpp, BunchExports.cpp).
  /// Bunch read from a file written by save().
  explicit Bunch6dT(const std::string &filename);  // an empty bunch, then load(filename)
  /// Statistics of the selected (by default good) particles: a Bunch6dT_info of means, sigmas, emittances and Twiss parameters.
  Bunch6dT_info get_info(const ParticleSelector &selector = ParticleSelector()) const;
  /// Temperatures of X, Y, Z: per species the variance of P_i^2/(2 mass), summed [keV^2].
  StaticVector<3> get_bunch_temperature() const;
  /// Writes the bunch to a file (the library's format); True on success.
  bool save(const char *filename) const;
  /// Reads a bunch written by save(), replacing this one; True on success.
  bool load(const char *filename);
  /// Writes the bunch as an SDDS file with an optional description; True on success.
  bool save_as_sdds_file(const char *filename, const char *description = nullptr) const;
  /// Writes the bunch as a DST file for an RF frequency [MHz]; True on success.
  bool save_as_dst_file(const char *filename, double frequency) const;  // frequency [MHz]
};
