// The element whose action on a particle is defined entirely by its electromagnetic field: a
// subclass says what the field is at a point and a time (get_field), and GenericField carries
// s-based particles through it over the element length, with s as the independent variable:
//   "analytic"  the field sampled at the start of each step and held uniform over the step, the
//               particle carried through it by the closed-form pushes;
//   "leapfrog"  kick-drift-kick in s, each kick the implicit midpoint (a rotation in B):
//               second order, reversible, |P| and |S| kept in a magnetic field;
//   otherwise   one GSL ODE driver per worker thread on the ten-variable state
//               (x, y [mm], t [mm/c], Px, Py, Pz [MeV/c], lifetime [mm/c], Sx, Sy, Sz);
//               under "rk2" an element that steps in columns (the RF fields) takes the driver's
//               steps over blocks of particles (GenericFieldColumns.cpp), the driver going on
//               from any step its control would refuse.
// Optional hard-edge kicks at the ends stand for the radial fields of a longitudinal field that
// starts or stops abruptly (end fields).
#pragma once

#include <atomic>
#include <string>
#include <memory>
#include <vector>

#include <gsl/gsl_odeiv2.h>

#include "Element.hh"
#include "Parallel_ODE_Solver.hh"

// Marker base of elements whose field reaches beyond 0 <= z <= L.
/// Marks an element whose field reaches beyond its length (a volume then looks for it everywhere).
class Boundless {};

/// Element tracked by integrating the equations of motion through the field of get_field (with optional end-field kicks).
class GenericField : public Element, public Parallel_ODE_Solver {
public:
  // Parameters of the equations of motion of one worker thread.
  struct ODE_Params {
    double mass;                       // [MeV/c^2]
    double Q;                          // [e]
    double anomalous_magnetic_moment;  // NaN: spin not tracked
    const GenericField *field;
    bool electric_field_free;          // true until an evaluation meets a non-zero E
    // Weight of the absolute tolerance on the momenta, min(1, |P| [MeV/c] / 1000): the tolerance
    // then bounds the slopes to epsabs [mrad] for particles below 1 GeV/c as it bounds x and y to
    // epsabs [mm] (a tolerance taken in MeV/c allows slope errors of epsabs / |P| rad per step).
    double momentum_weight = 1.0;
    bool turned_back = false;  // an evaluation met Pz <= 0 (the particle is lost turning back)
  };

protected:
  std::vector<gsl_odeiv2_system> ode_systems;      // one per worker thread during tracking
  std::vector<std::unique_ptr<ODE_Params>> ode_params;  // their parameter blocks
  mutable std::atomic<bool> integration_error{false};
#ifndef SWIG
  // Per worker thread, the particles the driver could not integrate to the end of their run of
  // steps and the position s [m] each reached; named by track0_finalize.
  struct IntegrationFailure {
    const Particle *particle;
    double s;    // [m]
    int status;  // the driver's: GSL_ENOPROG (steps below the rounding of s), GSL_EMAXITER (budget spent), ...
  };
  mutable std::vector<std::vector<IntegrationFailure>> integration_failures;
#endif
  bool end_fields = false;
  double length = 0.0;        // [m]
  double track_length = 0.0;  // [m] get_length() read once per tracking call, for the workers
  // The step count is the element's own (set by its constructor from the field's variation along
  // z) until set_nsteps replaces it: then every particle also takes at least steps_per_rf_period
  // steps per period of the field's oscillation during its transit (see steps_for).
  bool automatic_nsteps = false;
  double track_periods_per_mm = 0.0;  // [1/(mm/c)] oscillation_frequency() read once per tracking call
  double track_energy_bound = 0.0;    // [MeV per e] energy_change_bound() read once per tracking call

  // The constructor's step count: nsteps = n, kept automatic.
  void set_automatic_nsteps(int n);
  // Periods of the field's oscillation per unit of time [1/(mm/c)]; 0 for a static field.
  virtual double oscillation_frequency() const { return 0.0; }
  // With the element's own step count, an element that even a particle at the speed of light
  // crosses over more oscillations of its field than max_particle_steps steps can follow (a
  // frequency or a length beyond any physical one): an error line naming both, and the
  // exception that interrupts tracking.
  void refuse_unresolvable_oscillation() const;
#ifndef SWIG
  // Bound [MeV per unit charge] of the energy change of a particle along the axis, the integral
  // of |Ez| over the element; 0 when unknown. The default step count refines with it.
  virtual double energy_change_bound() const { return 0.0; }
  // True when "rk2" takes its steps of the grid as they stand, over columns of particles
  // (step_columns), with the field of each stage read for all of them at once through
  // get_field_at_z; a step that its error estimate refuses, and a particle that leaves the field
  // or turns back, go to the adaptive one-particle driver from the start of that step.
  virtual bool steps_in_columns() const { return false; }
  // The field at the n points (x[k], y[k], z) [mm] at the times t[k] [mm/c]: E [V/m] and B [T]
  // into the columns, what get_field gives point by point. An element whose field separates into
  // parts that depend on z only and a few operations per point overrides it, so that a stage of
  // a step reads its tables once for a whole column of particles.
  virtual void get_field_at_z(double z, size_t n, const double *x, const double *y, const double *t, double *Ex,
                              double *Ey, double *Ez, double *Bx, double *By, double *Bz) const;
#endif

public:
  explicit GenericField(double length = 0.0);
  GenericField(const GenericField &other);
  GenericField &operator=(const GenericField &other);
  ~GenericField() override;

  void track0_initialize(Beam &beam, bool backward) override;
  void track0_finalize(Beam &beam, bool backward) override;
  using Element::track0_finalize;
  using Element::track0_initialize;
  void track0(Particle &particle, int a, int b, int c, unsigned long thread) const override;
#ifndef SWIG
  void track_particles(std::vector<Particle> &particles, size_t lo, size_t hi, int from, int to, int nsteps,
                       unsigned long thread) const override;
#endif
  // The stepping of Element, with the per-thread resources released on every path.
  using Element::track_beam;
  TransportTable track_beam(Beam &beam, bool backward, const MediumContext &medium) override;
  void accept_(Visitor &v) override { v.visit(static_cast<Element *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const Element *>(this)); }
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return length; }  // [m]
  // [m]; a length that is not finite in mm (NaN, infinite, beyond 1.8e305 m) is refused with an
  // error line and the length kept. The constructor takes 0 in its place: no field, no motion.
  /// Sets the length [m]; a length not finite in mm is refused with an error line (ValueError in Python).
  virtual void set_length(double L);
  /// True when a length L [m] can be used (finite in mm).
  static bool usable_length(double L);

  /// Sets the number of integration steps over the element length; a count set here is used as it
  /// stands, for every particle (the element's own default also resolves the RF period, see steps_for).
  void set_nsteps(int n) override;
  /// Steps a particle entering with the given momentum takes through the element: nsteps (or the
  /// finer grid of the transport-table, space-charge and collective-effect steps); with the element's
  /// own default step count, about 40 (at least 38) per RF period of its transit, L / (beta_z c), at the slowest
  /// speed its field allows, up to four times more where the field may change its speed by more than 0.2 %.
  int steps_for(const Particle &particle) const;
  /// Steps per RF period of the particle's transit that the default step count gives at least.
  static constexpr int steps_per_rf_period = 40;

  /// Applies the kicks of the field's abrupt start and end (end fields).
  void enable_end_fields() { end_fields = true; }
  /// Does not apply the end-field kicks.
  void disable_end_fields() { end_fields = false; }
  /// True when the end-field kicks are applied.
  bool get_end_fields() const { return end_fields; }
#ifndef SWIG
  // The field's own scales, for a container that steps through it in time (a volume): the
  // periods of its oscillation per unit of time [1/(mm/c)], 0 for a static field, and the bound
  // of the energy change it gives a particle along its axis [MeV per e], 0 when unknown.
  double field_oscillation_frequency() const { return oscillation_frequency(); }
  double field_energy_change_bound() const { return energy_change_bound(); }
  bool has_face_fields() const override { return end_fields; }
  void face_fields(bool exit_face, double t, double &Ez, double &Bz) const override;
#endif

  // dy/ds of the state y at s [m]; GSL_SUCCESS, or 9 for a particle outside the aperture, turned
  // back, or in a region without field (NaN Ex).
  static int ode_equations_of_motion(double s, const double y[], double dyds[], void *params);

private:
  static constexpr size_t column_block = 64;  // particles stepped together in columns
  struct StepBlock;  // the columns of up to column_block particles (GenericFieldColumns.cpp)
  bool column_stepping() const { return odeint_algorithm == RK2 && steps_in_columns(); }
  // Particles p[0 .. n-1], all of the same step grid (a, b of c intervals, as track0 takes them
  // after its sub-steps), through fixed "rk2" steps in columns.
  // Integration points every q-th grid point (next_stop of GenericFieldState.hh).
  void step_columns(Particle *const *p, size_t n, int a, int b, int c, int q, unsigned long thread) const;
  // Grid points of a c-interval grid per interval of the element's integration grid: c is a
  // multiple of it when the stepping refined it for samples and kicks; 1 otherwise.
  int integration_stride(int c) const;
  // The rk2 stage of the block at s [m]: the derivatives with respect to s of the states in `state`
  // into `deriv`; a particle whose state leaves the aperture, turns back or meets no field is no
  // longer `ok`.
  void column_derivatives(StepBlock &block, double s, double (*state)[column_block],
                          double (*deriv)[column_block]) const;
  // The adaptive GSL driver of the thread from grid point i to b (of c intervals, h [m] each) on
  // the state y of the particle, whose lifetime change is counted from 0 (lifetime0 is added at the
  // end); the thread's ODE_Params must describe the particle.
  void integrate_with_driver(Particle &particle, double *y, int i, int b, int c, int q, double h,
                             unsigned long thread, double lifetime0) const;
  // track0's fixed steps from grid point a to b (of c intervals; integration points every q-th),
  // h_full [m] a whole integration interval: "analytic", "leapfrog" (params: the thread's).
  void track_analytic(Particle &particle, int a, int b, int c, int q, double h_full) const;
  void track_leapfrog(Particle &particle, int a, int b, int c, int q, double h_full, ODE_Params &params) const;
  static bool leapfrog_half_kick(double y[], const StaticVector<3> &E, const StaticVector<3> &cB, double ds,
                                 const ODE_Params &p);
  void end_field_kicks(Beam &beam, bool backward, bool entrance) const;
  // The error lines of an integration failure: the element, the first particle (in the order of
  // the beam) that could not be integrated, where it stopped, and how many there were.
  void report_integration_failures(const Beam &beam) const;
  void release_integrators();
};
