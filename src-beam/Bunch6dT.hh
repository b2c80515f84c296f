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

class Bunch6dT {
  std::vector<ParticleT> particles;
  double coasting_period = 0.0;           // [mm] period in Z of a coasting beam; 0 = a bunch
  std::vector<ParticleT> lost_particles;  // removed by the latest remove_lost_particles
public:
  double t = 0.0;  // [mm/c] time of the bunch

  Bunch6dT(size_t n = 0) { resize(n); }
  // mass [MeV/c^2], population, Q [e] and a 6- or 7-column matrix (X, Px, Y, Py, Z, Pz [, id]);
  // throws std::invalid_argument for another width.
  Bunch6dT(double mass, double population, double Q, const MatrixNd &X);
  // Gaussian bunch of n particles from Twiss parameters at t = 0, drawn from Quolvar::rng:
  // mass [MeV/c^2], population, Q [e], P_ref [MeV/c]; cut > 0 [sigmas] redraws deviates beyond it.
  Bunch6dT(double mass, double population, double Q, double P_ref, Bunch6dT_twiss twiss, size_t n, double cut = 0.0);
  // One particle per row: X, Px, Y, Py, Z, Pz, mass, Q [, N [, t0 [, id]]]; the bunch time is
  // the earliest finite t0 (0 when there is none). Throws std::invalid_argument for rows of
  // fewer than 8 columns.
  Bunch6dT(const MatrixNd &X);
  // n macro-particles drawn by the named-distribution generator (empty after a refusal).
  Bunch6dT(const Bunch6dT_Generator &generator, size_t n);
  // The s-based bunch seen in time: every particle stays on the plane where it was recorded,
  // its arrival time becoming the start (forward) or the end (backward) of its active window.
  // S [m] places the plane on the z axis (NaN: the bunch's own S).
  Bunch6dT(const Bunch6d &bunch, double S, bool backward);
  Bunch6dT(const Bunch6d &bunch, double S) : Bunch6dT(bunch, S, false) {}
  Bunch6dT(const Bunch6d &bunch);
  // The same with the plane given by a frame (origin [mm], rotation from the frame's axes to the
  // lab axes): positions, momenta and spins are carried into the lab.
  Bunch6dT(const Bunch6d &bunch, const Frame &frame, bool backward);
  Bunch6dT(const Bunch6d &bunch, const Frame &frame) : Bunch6dT(bunch, frame, false) {}

  size_t size() const { return particles.size(); }
  void resize(size_t n)
  {
    Quolvar::check_size("Bunch6dT.resize", "n", n, sizeof(ParticleT));
    particles.resize(n);
  }
  void clear()
  {
    particles.clear();
    coasting_period = 0.0;
    t = 0.0;
  }
  double coasting() const { return coasting_period; }
  void set_coasting(double period) { coasting_period = period; }
  double get_t() const { return t; }

  const ParticleT &get_particle(size_t i) const;  // throws std::out_of_range for i >= size()
  ParticleT &get_particle(size_t i);
  std::vector<ParticleT> &get_particles() { return particles; }
  const std::vector<ParticleT> &get_particles() const { return particles; }
  const std::vector<ParticleT> &get_lost_particles() const { return lost_particles; }

  // Columns X, Px, Y, Py, Z, Pz [, id]; throws std::invalid_argument for another width.
  void set_phase_space(const MatrixNd &X);
  void append(const std::vector<ParticleT> &p);
  void append(const Bunch6dT &other);
  void append(const MatrixNd &X);
  MatrixNd get_phase_space(const char *format = "%X %Px %Y %Py %Z %Pz", const char *selection = "good") const;

  const std::vector<ParticleT> &remove_lost_particles(std::vector<size_t> *index = nullptr);
  size_t get_nlost() const;

  ParticleT get_average_particle(const ParticleSelector &selector = ParticleSelector()) const;
  bool get_reference_particle(ParticleT &reference, const ParticleSelector &selector = ParticleSelector()) const;
  // [m] mean Z weighted by 1/betaz (where the particles cross one plane on average), minus
  // offset/sum(1/betaz); 0 without good particles.
  double get_S_mean(const double offset = 0.0) const;
  double get_S_min() const;  // [m] +inf without good particles
  double get_S_max() const;  // [m] -inf without good particles
  double get_population(const ParticleSelector &selector = ParticleSelector()) const;
  size_t get_ngood(const ParticleSelector &selector = ParticleSelector()) const;
  double get_total_charge(const ParticleSelector &selector = ParticleSelector()) const;

  void set_lifetime(double tau);
  void set_polarization(double anomalous_magnetic_moment, double P, double nx, double ny, double nz);
  void set_polarization(double anomalous_magnetic_moment, double P)
  {
    set_polarization(anomalous_magnetic_moment, P, 0.0, 1.0, 0.0);
  }
  void set_polarization(double anomalous_magnetic_moment, const MatrixNd &spins);

  // The good particles moved by dx, dy, dz [mm] and turned by roll, pitch, yaw [mrad]; the
  // result's time is t + dt [mm/c].
  Bunch6dT displaced(double dx, double dy, double dz) const { return displaced(dx, dy, dz, 0.0, 0.0, 0.0, 0.0); }
  Bunch6dT displaced(double dx, double dy, double dz, double dt) const { return displaced(dx, dy, dz, dt, 0.0, 0.0, 0.0); }
  Bunch6dT displaced(double dx, double dy, double dz, double dt, double roll, double pitch, double yaw) const;

  // Motion over a time step dt [mm/c]; lost particles are marked at the t before the step.
  void drift(double dt);  // good particles; t += dt
  // Momenta of the particles the selector accepts; t unchanged.
  void kick(const MatrixNd &F, double dt, const ParticleSelector &selector = ParticleSelector());
  // Good particles, whatever the selector; t += dt.
  void apply_force(const MatrixNd &F, double dt, const ParticleSelector &selector = ParticleSelector());

  // Statistics, phase-space tables and files (Bunch6d_statistics.cpp, Bunch6d_phase_space.cpp,
  // BunchFiles.cpp, BunchExports.cpp).
  explicit Bunch6dT(const std::string &filename);  // an empty bunch, then load(filename)
  Bunch6dT_info get_info(const ParticleSelector &selector = ParticleSelector()) const;
  StaticVector<3> get_bunch_temperature() const;
  bool save(const char *filename) const;
  bool load(const char *filename);
  bool save_as_sdds_file(const char *filename, const char *description = nullptr) const;
  bool save_as_dst_file(const char *filename, double frequency) const;  // frequency [MHz]
};
