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

class BeamLoading : public CollectiveEffect {
public:
  BeamLoading(size_t Ncells, double frequency, double phase_advance, const Mesh1d &Q, const Mesh1d &r_Q,
              const Mesh1d &vg, size_t n = 16);
  BeamLoading(size_t Ncells, double frequency, double phase_advance, const Mesh1d &Q, const Mesh1d &r_Q,
              const Mesh1d &vg, double d1, double d2, double d3, size_t n = 16);
  virtual ~BeamLoading();

  void solve_pde_steady(const double a, const double b, const double c = 1.0);
  void solve_pde_transient(const double q, const double f_b, const size_t n_b, const double s = 1.0);
  void set_unloaded_gradient(const std::vector<double> &power, double dt, double t_inj, const RF_Field &field);
  void set_early_injection(const double &t_inj, const RF_Field &field);
  void enable_short_range();
  void disable_short_range();

  Mesh2d get_G() const;
  Mesh2d get_G_unloaded() const;
  Mesh1d get_G_steady() const;
  Mesh1d get_wake_function() const;
  VectorNd get_vg() const;
  VectorNd get_Q() const;
  VectorNd get_r_Q() const;
  VectorNd get_dr_Q() const;
  double get_tfill() const;
  double get_Lcell() const;
  double get_z0() const;
  void set_z0(double z0_m);
  double get_z1() const;
  double get_dt() const;

  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector());
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm);
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector());
  BeamT compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm);
};

class BeamLoadingSW : public CollectiveEffect {
public:
  BeamLoadingSW(const RF_Field &field, double Q, double r_Q, double cells, double m0, double q0, double x_inj);
  virtual ~BeamLoadingSW();
  Mesh3d get_TT1() const;
  Mesh3d get_TT2() const;
  double get_tinj() const;
  double get_tfill() const;
  double get_Lcell() const;

  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector());
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm);
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector());
  BeamT compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm);
};

%quolvar_collective_effect_class(1, BeamLoadingSW)
%quolvar_collective_effect_class(2, BeamLoading)
