// The bunch of the longitudinal model: macro-particles that all sit at one position S along the
// beam line, each described by its offsets, slopes and arrival time at that position.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "MatrixNd.hh"
#include "Particle.hh"
#include "ParticleSelector.hh"
#include "TwissBunch.hh"
#include "Bunch6d_info.hh"
#include "SizeCheck.hh"
#include "StaticVector.hh"
#include "RunScope.hh"
#include <string>

struct Bunch6dT_Generator;

/// Bunch of macro-particles at one position S along the beam line; each particle has x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c], Pc [MeV/c], mass [MeV/c^2], Q [e] and N (real particles per macro-particle).
class Bunch6d {
  std::vector<Particle> particles;       // in a stable order that operations keep unless stated
  double coasting_period = 0.0;          // [mm/c] period in t of a coasting beam; 0 = a bunch
  std::vector<Particle> lost_particles;  // removed by the latest remove_lost_particles
  Quolvar::KeptShare kept_share;         // in the storage a tracking keeps for this bunch and its copies
  // [m] the S of the cathode a cathode generator emitted the particles from (NaN: none): while the
  // bunch stands there, its arrival times are the emission times.
  double cathode_S = std::numeric_limits<double>::quiet_NaN();
public:
  /// Position of the bunch along the beam line [m].
  double S = 0.0;  // [m] position of the bunch along the beam line

  // n default particles: alive and stable, coordinates and species zero.
  /// n default particles (alive, all coordinates and species zero).
  Bunch6d(size_t n = 0) { resize(n); }
#ifndef SWIG  // (the Python constructors are those above and below)
  // Copies of large bunches go to fresh storage in huge pages.
  Bunch6d(const Bunch6d &other);
  Bunch6d &operator=(const Bunch6d &other);
  Bunch6d(Bunch6d &&) = default;
  Bunch6d &operator=(Bunch6d &&) = default;
  // Makes this bunch (and the copies made of it from now on) a holder of the storage a tracking
  // keeps for it (Quolvar::KeptStorage); the bunch itself is left as it is.
  void share_kept_storage(std::shared_ptr<const void> hold) const { kept_share.set(std::move(hold)); }
#endif
  // mass [MeV/c^2], population (real particles in the whole bunch), Q [e] and a 6- or 7-column
  // matrix (x, xp, y, yp, t, Pc [, id]); throws std::invalid_argument for another width.
  /// Bunch of one species: mass [MeV/c^2], population (real particles in the whole bunch), charge Q [e] and a 6- or 7-column matrix x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c], Pc [MeV/c] [, id] (copied).
  Bunch6d(double mass, double population, double Q, const MatrixNd &X);
  // Gaussian bunch of n particles from Twiss parameters at S = 0, drawn from Quolvar::rng:
  // mass [MeV/c^2], population, Q [e], P_ref [MeV/c]; cut > 0 [sigmas] redraws deviates beyond it.
  /// Gaussian bunch of n particles from Twiss parameters: mass [MeV/c^2], population, Q [e], reference momentum P_ref [MeV/c]; cut > 0 [sigmas] redraws deviates beyond it.
  Bunch6d(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n, double cut = 0.0);
  // One particle per row: x, xp, y, yp, t, Pc, mass, Q [, N [, id]]; S [m].
  /// One particle per row: x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c], Pc [MeV/c], mass [MeV/c^2], Q [e] [, N [, id]]; S [m].
  Bunch6d(const MatrixNd &X, double S = 0.0);
  // n macro-particles emitted from a cathode, drawn by the named-distribution generator; a
  // generator in flight is refused with an error line (empty bunch).
  /// n macro-particles emitted from a cathode, drawn by the generator (empty bunch after a refusal).
  Bunch6d(const Bunch6dT_Generator &generator, size_t n);

  /// Number of macro-particles (lost ones included).
  size_t size() const { return particles.size(); }
  /// Sets the number of macro-particles to n (new ones are default particles).
  void resize(size_t n)
  {
    Quolvar::check_size("Bunch6d.resize", "n", n, sizeof(Particle));
    particles.resize(n);
  }  // added particles are default particles
  /// Removes every particle.
  void clear()
  {
    particles.clear();
    coasting_period = 0.0;
    S = 0.0;
  }
  /// Period in t of a coasting beam [mm/c] (0: a bunch).
  double coasting() const { return coasting_period; }
  /// Makes the beam coasting with a period in t [mm/c] (0: a bunch).
  void set_coasting(double period);
  /// Position of the bunch along the beam line [m].
  double get_S() const { return S; }
#ifndef SWIG
  // Whether the particles stand on the cathode they were emitted from at their times (a cathode
  // generator's bunch not moved along the line since).
  bool on_cathode() const { return S == cathode_S; }
#endif
  /// Sets the position of the bunch along the beam line [m].
  void set_S(double S_) { S = S_; }

  // The particle at index i, by reference; throws std::out_of_range for i >= size().
  /// Particle i (a view: writes act on the bunch).
  const Particle &get_particle(size_t i) const;
  /// Particle i (a view: writes act on the bunch).
  Particle &get_particle(size_t i);
  std::vector<Particle> &get_particles() { return particles; }
  const std::vector<Particle> &get_particles() const { return particles; }
  const std::vector<Particle> &get_lost_particles() const { return lost_particles; }

  // Columns x, xp, y, yp, t, Pc, then optionally (id) or (mass, Q [, N [, S_lost [, id]]]). The
  // species columns are checked as the constructors check them (a refused table changes
  // nothing); rows with a NaN coordinate are marked lost.
  /// Replaces the coordinates from a 6- or 7-column matrix x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c], Pc [MeV/c] [, id] (copied); rows with a NaN coordinate are marked lost, and species columns that the constructors refuse raise ValueError with the bunch unchanged.
  void set_phase_space(const MatrixNd &X);
  void append(const std::vector<Particle> &p);
  /// Appends copies of the particles of another bunch.
  void append(const Bunch6d &other);
  /// Appends particles from the rows of a matrix (copied): x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c], Pc [MeV/c], mass [MeV/c^2], Q [e] [, N [, id]], as in the constructor.
  void append(const MatrixNd &X);
  // One row per good particle ("good"), per particle that is not good ("lost", its quantities
  // where it was lost) or per particle ("all") and one column per item of the format; with "all",
  // particles that are not good get NaN in every identifier column but the loss marker (%lost).
  // An unknown or partly matched identifier throws std::invalid_argument; another selection is
  // refused on the error channel (0 x 0 table).
  /// Table of the particles: one row per good particle (selection "lost": per lost particle, its quantities where it was lost; "all": every particle, NaN for those that are not good) and one column per identifier of the format (no particle taken: shape (0, columns)), each in its own unit (%x [mm], %xp [mrad], %t [mm/c], %Pc [MeV/c], ...). Another selection raises ValueError. An unknown or partly matched identifier, or a format without any identifier, raises ValueError; phase_space_keys() lists the identifiers and the README gives their units; a Lattice takes the particles it loses out of the bunches it returns: they are listed by its get_lost_particles().
  MatrixNd get_phase_space(const char *format = "%x %xp %y %yp %t %Pc", const char *selection = "good") const;

  // Moves every particle that is not good into the lost-particle vector (which it replaces)
  // and returns it. `index`, when given, receives for every kept particle its former position.
  // The good particles do not keep their order: each lost one is replaced from the back.
  const std::vector<Particle> &remove_lost_particles(std::vector<size_t> *index = nullptr);
  /// Number of particles that are lost.
  size_t get_nlost() const;

  // Centroid (each macro-particle counts once, compensated sums) of the selected particles.
  /// Centroid of the selected particles (a new particle; coordinates in the particle's units [mm], [mrad], [mm/c], [MeV/c]).
  Particle get_average_particle(const ParticleSelector &selector = ParticleSelector()) const;
  // The first particle with id 0 when it is good (returns true); otherwise the centroid of the
  // good particles (returns false).
  /// Fills reference with the particle of id 0 when it is good (returns True), otherwise with the centroid (returns False).
  bool get_reference_particle(Particle &reference) const;
  /// Mean arrival time of the good particles, weighted by N [mm/c].
  double get_t_mean() const;  // [mm/c] N-weighted mean arrival time of the good particles
  /// Earliest arrival time of the good particles [mm/c] (+inf when none).
  double get_t_min() const;   // [mm/c] +inf without good particles
  /// Latest arrival time of the good particles [mm/c] (-inf when none).
  double get_t_max() const;   // [mm/c] -inf without good particles
  /// Number of real particles (sum of N) of the selected particles [1].
  double get_population(const ParticleSelector &selector = ParticleSelector()) const;
  /// Number of selected (by default good) macro-particles.
  size_t get_ngood(const ParticleSelector &selector = ParticleSelector()) const;
  /// Total charge of the selected particles, sum of Q N [e].
  double get_total_charge(const ParticleSelector &selector = ParticleSelector()) const;  // [e]

  // Random remaining lifetimes, exponential with mean tau [mm/c], for every particle not lost.
  /// Random remaining lifetimes, exponential with mean tau [mm/c], for every particle not lost.
  void set_lifetime(double tau);
  // A fraction P of the good particles polarised along (nx, ny, nz), the others isotropic;
  // a NaN moment only clears the moment of the good particles.
  /// Polarises a fraction P [1] of the good particles along the unit vector (nx, ny, nz) [1], the rest isotropic; anomalous magnetic moment [1] (NaN clears it).
  void set_polarization(double anomalous_magnetic_moment, double P, double nx, double ny, double nz);
  /// Polarises a fraction P [1] of the good particles along y, the rest isotropic; anomalous magnetic moment [1].
  void set_polarization(double anomalous_magnetic_moment, double P)
  {
    set_polarization(anomalous_magnetic_moment, P, 0.0, 1.0, 0.0);
  }
  // One spin row per good particle (or a single row for all), scaled to length 1 when longer.
  /// Spins from a matrix, one row (sx, sy, sz) [1] per good particle or one row for all; anomalous magnetic moment [1].
  void set_polarization(double anomalous_magnetic_moment, const MatrixNd &spins);

  // The good particles displaced by dx, dy, dz [mm] and dt [mm/c] and turned by roll, pitch,
  // yaw [mrad], carried back to the plane z = 0.
  /// A copy of the good particles displaced by dx, dy, dz [mm], carried back to the plane z = 0.
  Bunch6d displaced(double dx, double dy, double dz) const { return displaced(dx, dy, dz, 0.0, 0.0, 0.0, 0.0); }
  /// A copy of the good particles displaced by dx, dy, dz [mm] and dt [mm/c], carried back to the plane z = 0.
  Bunch6d displaced(double dx, double dy, double dz, double dt) const { return displaced(dx, dy, dz, dt, 0.0, 0.0, 0.0); }
  /// A copy of the good particles displaced by dx, dy, dz [mm], dt [mm/c] and turned by roll, pitch, yaw [mrad], carried back to the plane z = 0.
  Bunch6d displaced(double dx, double dy, double dz, double dt, double roll, double pitch, double yaw) const;

  // Motion of the good particles; lost ones are marked at the S before the step.
  /// Drifts the good particles by dS [m]; S grows by dS.
  void drift(double dS);                          // dS [m]; S += dS
  /// Kicks the good particles by forces F (N x 3 [MeV/m]) acting over dS [m]; S unchanged.
  void kick(const MatrixNd &F, double dS);        // F: N x 3 [MeV/m], dS [m]; S unchanged
  /// Moves the good particles one step dS_mm [mm] under forces F (N x 3 [MeV/m]); S grows by dS_mm/1000.
  void apply_force(const MatrixNd &F, double dS_mm);  // F: N x 3 [MeV/m], step [mm]; S += dS_mm/1000

  // Statistics, phase-space tables and files (Bunch6d_statistics.cpp, Bunch6d_phase_space.cpp,
  // BunchFiles.cpp, BunchExports.cpp).
  /// Bunch read from a file written by save().
  explicit Bunch6d(const std::string &filename);  // an empty bunch, then load(filename)
  // Statistics of the selected particles (default: the good ones) at S; reuses the work arrays.
  /// Statistics of the selected (by default good) particles: a Bunch6d_info of means, sigmas, emittances and Twiss parameters.
  Bunch6d_info get_info(const ParticleSelector &selector = ParticleSelector()) const;
  // Temperatures of x, y, z: per species, the variance of P_i^2/(2 mass) [keV^2], summed.
  /// Temperatures of x, y, z: per species the variance of P_i^2/(2 mass), summed [keV^2].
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
