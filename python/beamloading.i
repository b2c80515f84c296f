// Beam loading seen from Python: BeamLoading (a structure given by its profiles of Q, R/Q and
// group velocity: steady and transient beam-induced gradients, the unloaded gradient from an
// input power waveform or for early injection, and the forces of all this) and BeamLoadingSW
// (a standing-wave structure given by its RF field, with loaded cell fields for time-domain
// tracking). Effects are held by shared pointers; adding one to an element stores a clone.
//
// Units pass unconverted except where an accessor says so: the RF frequency in Hz, the phase
// advance in rad, R/Q in ohm/m, vg in units of c; times in mm/c; powers in W; gradients in V/m;
// get_Lcell, get_z0, get_z1 and set_z0 in m; get_dt in mm (the grid step, also in mm/c).
// Tables come back as NumPy arrays: meshes (N,), (N1, N2) or (N1, N2, N3), profiles (n, 1).
// Forces on a bunch come as arrays from CollectiveEffect.compute_force(effect, bunch, S_mm,
// dS_mm) or (effect, bunch, dt_mm).
%{
#include "BeamLoading.hh"
#include "BeamLoadingSW.hh"
%}

%shared_ptr(BeamLoading)
%shared_ptr(BeamLoadingSW)

/// Beam loading of a travelling-wave structure given by its profiles of Q, R/Q and group velocity: steady and transient beam-induced gradients and their forces.
class BeamLoading : public CollectiveEffect {
public:
  /// Structure of Ncells cells at the RF frequency [Hz] with phase advance per cell [rad]; profiles Q [1], R/Q [ohm/m] and vg [c] from entrance to exit; n: bin count of the force convolution (next power of two).
  BeamLoading(size_t Ncells, double frequency, double phase_advance, const Mesh1d &Q, const Mesh1d &r_Q,
              const Mesh1d &vg, size_t n = 16);
  /// The same, then the steady state for the beam current d1 d2 d3 / C [A] (d1 d2 a charge [e], d3 a frequency [Hz]).
  BeamLoading(size_t Ncells, double frequency, double phase_advance, const Mesh1d &Q, const Mesh1d &r_Q,
              const Mesh1d &vg, double d1, double d2, double d3, size_t n = 16);
  virtual ~BeamLoading();

  /// Steady-state beam-induced gradient for the beam current I = a b c [A].
  void solve_pde_steady(const double a, const double b, const double c = 1.0);
  /// Transient gradient of a train of n_b bunches of charge q s [e] at the repetition frequency f_b [Hz].
  void solve_pde_transient(const double q, const double f_b, const size_t n_b, const double s = 1.0);
  /// Unloaded gradient from the input power waveform [W] sampled at step dt [mm/c]; the beam arrives at t_inj [mm/c]; cells from the RF field.
  void set_unloaded_gradient(const std::vector<double> &power, double dt, double t_inj, const RF_Field &field);
  /// Unloaded gradient of a beam injected t_inj [mm/c] after the filling starts; cells from the RF field.
  void set_early_injection(const double &t_inj, const RF_Field &field);
  /// Adds the short-range (intra-bunch) wake to the forces.
  void enable_short_range();
  /// Leaves out the short-range (intra-bunch) wake.
  void disable_short_range();

  /// Transient beam-induced gradient [V/m] (z node, time node).
  Mesh2d get_G() const;
  /// Unloaded gradient [V/m] (z node, time node).
  Mesh2d get_G_unloaded() const;
  /// Steady-state beam-induced gradient per z node [V/m].
  Mesh1d get_G_steady() const;
  /// Wake at delays k dt [V/(m pC)], k = 0, 1, ...
  Mesh1d get_wake_function() const;
  /// Group velocity per z node [c].
  VectorNd get_vg() const;
  /// Quality factor per z node [1].
  VectorNd get_Q() const;
  /// R/Q per z node [ohm/m].
  VectorNd get_r_Q() const;
  /// d(R/Q)/dz per z node [ohm/m/mm].
  VectorNd get_dr_Q() const;
  /// Filling time [mm/c].
  double get_tfill() const;
  /// Cell length [m].
  double get_Lcell() const;
  /// Entrance of the structure in the owning element [m].
  double get_z0() const;
  /// Sets the entrance of the structure in the owning element [m].
  void set_z0(double z0_m);
  /// Exit of the structure in the owning element [m].
  double get_z1() const;
  /// Grid step [mm] (also the time step [mm/c]).
  double get_dt() const;

  /// Fills the (N, 3) force table F [MeV/m] (a library matrix) of the s-based bunch at S_mm over dS_mm [mm]; returns the created particles (none).
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector());
  /// Fills the (N, 3) force table F [MeV/m] of the time-domain bunch over dt_mm [mm/c]; returns the created particles (none).
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm);
  /// Fills one (N, 3) force table [MeV/m] per bunch of the s-based train at S_mm over dS_mm [mm]; returns the created particles (none).
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector());
  /// Fills one (N, 3) force table [MeV/m] per bunch of the time-domain train over dt_mm [mm/c]; returns the created particles (none).
  BeamT compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm);
};

/// Beam loading of a standing-wave structure given by its RF field: cell voltages relax with the filling time and drop with the beam current.
class BeamLoadingSW : public CollectiveEffect {
public:
  /// Loading of the structure of the RF field (read, not kept), quality factor Q [1], R/Q [ohm/m], number of cells (may be fractional), test-particle mass m0 [MeV/c^2] and charge q0 [e], injection time x_inj [filling times].
  BeamLoadingSW(const RF_Field &field, double Q, double r_Q, double cells, double m0, double q0, double x_inj);
  virtual ~BeamLoadingSW();
  /// Transit-time factor table of cell 0 [1] (beta node, phase node, loading node).
  Mesh3d get_TT1() const;
  /// Transit-time factor table of cells 1 and beyond [1].
  Mesh3d get_TT2() const;
  /// Injection time [mm/c].
  double get_tinj() const;
  /// Filling time 2 Q / omega [mm/c].
  double get_tfill() const;
  /// Cell length [m].
  double get_Lcell() const;

  /// Fills the (N, 3) force table F [MeV/m] (a library matrix) of the s-based bunch at S_mm over dS_mm [mm]; returns the created particles (none).
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector());
  /// Fills the (N, 3) force table F [MeV/m] of the time-domain bunch over dt_mm [mm/c]; returns the created particles (none).
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm);
  /// Fills one (N, 3) force table [MeV/m] per bunch of the s-based train at S_mm over dS_mm [mm]; returns the created particles (none).
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector());
  /// Fills one (N, 3) force table [MeV/m] per bunch of the time-domain train over dt_mm [mm/c]; returns the created particles (none).
  BeamT compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm);
};

%quolvar_collective_effect_class(1, BeamLoadingSW)
%quolvar_collective_effect_class(2, BeamLoading)
