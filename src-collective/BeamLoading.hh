// Beam loading of an accelerating structure described by its profiles of quality factor Q,
// R/Q per unit length r_Q and group velocity vg along z (a travelling-wave structure when vg > 0
// everywhere, a standing-wave one when vg = 0 everywhere).
//
// Model. The gradient amplitude G(z, t) [V/m] of the accelerating mode obeys the energy
// balance of the structure,
//   dG/dt + vg dG/dz = -(dvg/dz) G/2 + vg (dr_Q/dz) G / (2 r_Q) - omega G / (2 Q)
//                      - omega r_Q I / 2,
// with t in mm/c (so vg in units of c and omega = 2 pi f / c [rad/mm]) and I the beam current
// [A]. Everything is solved on one grid that moves with light: dz = Lcell / 5 [mm] is also the
// time step [mm/c], so a charge entering at t = 0 with speed c is at z node j at time node j.
//
// Wake amplitude. Just behind a point charge q the beam-induced gradient is the source
// integrated over the time the charge and the energy moving with vg overlap at one place:
// W0 / (1 - vg) with W0 = omega_SI (R/Q) / 2 per unit charge, i.e. W0 = 5e-10 omega r_Q clight
// V/(pC m) with omega in rad/mm (the fundamental theorem of beam loading: the charge itself sees
// half of it). Behind the charge the wake is the response of the same gradient equation that
// gives the steady state, an envelope times cos(omega delay) (see make_wake); a standing-wave
// structure (vg = 0) has the damped mode W0 exp(-delay/tau) cos(omega delay).
//
// Forces (compute_force): the intra-bunch loading (the charge profile convolved with the wake),
// in trains the loading left by the bunches ahead (their charges times the wake at their
// delay), and, when an unloaded gradient is in use, the deviation of the unloaded gradient at
// the particle's time from the full gradient that the RF element applies.
//
// Units: z, lengths and dz in mm; times in mm/c; profiles as above; frequencies at the
// interface in Hz; gradients in V/m; the wake in V/(m pC); forces in MeV/m.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "CollectiveEffect.hh"
#include "MatrixNd.hh"
#include "Meshes.hh"
#include "WakeConvolution.hh"

class RF_Field;

class BeamLoading : public CollectiveEffect {
  Mesh2d_LINT G;              // [V/m] transient beam-induced gradient (z node, time node)
  Mesh2d_LINT G_unloaded;     // [V/m] unloaded gradient (z node, time node)
  Mesh1d G_steady;            // [V/m] steady-state beam-induced gradient per z node
  Mesh1d_LINT E_cell;         // cell-averaged on-axis |Ez| of an RF field map per z node
  Mesh1d_LINT wake_function;  // [V/(m pC)] wake at delays k dz, k = 0, 1, ...
  Mesh1d_LINT wake_envelope;  // [V/(m pC)] its envelope E: wake = E cos(omega delay)
  VectorNd vg;                // [c] group velocity per z node
  VectorNd dvg;               // [1/mm] d vg / dz
  VectorNd r_Q;               // [ohm/m] R/Q per unit length
  VectorNd dr_Q;              // [ohm/m/mm] d(R/Q)/dz
  VectorNd Q;                 // quality factor per z node
  size_t nodes_per_cell = 5;  // z-mesh intervals per cell
  double phase_advance = 0.0;  // [rad] per cell
  double Lcell = 0.0;          // [mm] cell length
  double tfill = 0.0;          // [mm/c] filling time, integral of dz / vg
  double decay_window = 0.0;   // [mm/c] 5 tau, tau = 2 Q_min / omega
  double vg_max = 0.0;         // largest vg on the z mesh [c]
  double z0 = 0.0;             // [mm] structure start
  double length = 0.0;         // [mm] structure length
  double omega = 0.0;          // [rad/mm] 2 pi f / c
  double inv_wavelength = 0.0;  // [1/mm] f / c
  double t_ref;                // [mm/c] reference time of the force calls; NaN until fixed
  double t_inj = 0.0;          // [mm/c] injection time
  bool compensation = false;   // unloaded gradient in use
  bool short_range = true;     // intra-bunch wake in use
  size_t last_bin = 0;         // H: bins 0 ... H of the force convolution
  double mean_RQ_ = 0.0;       // [ohm/m] R/Q averaged over the z nodes (wake amplitude)

  double dz() const { return Lcell / double(nodes_per_cell); }  // [mm] = [mm/c]
  void prepare_mesh_(size_t Ncells, double frequency, double phase_advance, const Mesh1d_CINT &Q,
                     const Mesh1d_CINT &r_Q, const Mesh1d_CINT &vg, size_t n);
  // Coefficient of G on the right-hand side of the gradient equation at z node i, as the
  // explicit step multiplier: 1/dz - vg/dz + vg dr_Q / (2 r_Q) - dvg/2 - omega / (2 Q).
  double A(size_t i) const;
  void make_wake();
  // The wake [V/(m pC)] at the delay [mm/c] >= 0 behind a charge: the envelope read linearly
  // between its nodes times the exact cos(omega delay); 0 for a negative or undefined delay.
  double wake_at(double delay) const;
  // Finds the cells of an RF field map (peaks of |Ez| on axis) and averages |Ez| over each
  // cell into E_cell; sets z0 to the first peak. Failure 7 when there is none.
  void detect_cells(const RF_Field &field);
  // The reference time of a force call from the centroid of the first bunch; false while none.
  bool fix_reference_time(double candidate, bool accepted);

  // Force terms shared by the four forms.
  WakeFunctions wakes() const;
  template <class BUNCH>
  void intra_bunch(WakeConvolution &conv, MatrixNd &F, const BUNCH &bunch, const ParticleSelector &selector,
                   WakeConvolution::Extent &ext);
  template <class BUNCH>
  void compute_force_(MatrixNd &F, const BUNCH &bunch, double S_mm, const ParticleSelector &selector);
  template <class BEAM>
  void compute_train_(std::valarray<MatrixNd> &F, const BEAM &beam, double S_mm, const ParticleSelector &selector);
  // The phases of compute_train_: what each bunch of the train is as a source and a target,
  // then the force on one bunch.
  struct TrainBunch {
    bool active = false;                          // accepted particles and an accepted centroid
    double head = 0.0, range = 0.0, tail = 0.0;  // [mm/c] or [mm]
    double dG = 0.0;                              // [V/m] compensation offset
    double q = 0.0;                               // [pC] source charge
  };
  template <class BEAM>
  std::vector<TrainBunch> train_bunches_(const BEAM &beam, double S_mm, const ParticleSelector &selector,
                                         WakeConvolution &conv) const;
  template <class BUNCH>
  void train_bunch_force_(MatrixNd &F, const BUNCH &bunch, const TrainBunch &I, double amplitude,
                          std::vector<double> &phase, const ParticleSelector &selector, WakeConvolution &conv);

public:
  // Ncells cells at the RF frequency [Hz] with the phase advance per cell [rad]; the profiles
  // of Q, R/Q [ohm/m] and vg [c], each spread uniformly from the structure's entrance to its
  // exit (any common number of samples); n: the force convolution uses the smallest power of
  // two above n as its bin count (n = 0: one bin). Throws std::invalid_argument on bad input.
  BeamLoading(size_t Ncells, double frequency, double phase_advance, const Mesh1d &Q, const Mesh1d &r_Q,
              const Mesh1d &vg, size_t n = 16);
  // The same, then the steady state for the beam current d1 d2 d3 / Quolvar::C [A]
  // (d1 d2 a charge in e, d3 a frequency in Hz).
  BeamLoading(size_t Ncells, double frequency, double phase_advance, const Mesh1d &Q, const Mesh1d &r_Q,
              const Mesh1d &vg, double d1, double d2, double d3, size_t n = 16);

  void prepare_mesh(size_t Ncells, double frequency, double phase_advance, const Mesh1d_CINT &Q,
                    const Mesh1d_CINT &r_Q, const Mesh1d_CINT &vg, size_t n);

  // Steady-state beam-induced gradient for the beam current I = a b c [A] (travelling wave).
  void solve_pde_steady(double a, double b, double c = 1.0);
  // Transient gradient of a train of n_b bunches of q s [e] at the repetition frequency f_b
  // [Hz], each spread over one RF period; time node j is j dz after the first bunch enters.
  void solve_pde_transient(double q, double f_b, size_t n_b, double s = 1.0);
  // Unloaded gradient from the input power waveform [W] sampled at the step dt [mm/c]; the
  // beam arrives at t_inj [mm/c] on the waveform's time axis. Cells from the RF field map.
  void set_unloaded_gradient(const std::vector<double> &power, double dt, double t_inj, const RF_Field &field);
  // Unloaded gradient of a beam injected t_inj [mm/c] after the filling starts.
  void set_early_injection(const double &t_inj, const RF_Field &field);

  VectorNd get_vg() const { return vg; }
  VectorNd get_Q() const { return Q; }
  VectorNd get_r_Q() const { return r_Q; }
  VectorNd get_dr_Q() const { return dr_Q; }
  Mesh2d get_G() const { return G; }
  Mesh2d get_G_unloaded() const { return G_unloaded; }
  Mesh1d get_G_steady() const { return G_steady; }
  Mesh1d get_E_cell() const { return E_cell; }
  Mesh1d get_wake_function() const { return wake_function; }
  double get_Lcell() const { return Lcell / 1000.0; }  // [m]
  double get_dt() const { return dz(); }               // [mm] (= time step [mm/c])
  double get_z0() const { return z0 / 1000.0; }        // [m]
  double get_z1() const { return z0 / 1000.0 + length / 1000.0; }  // [m]
  double get_tfill() const { return tfill; }           // [mm/c]
  void set_z0(double z0_m) { z0 = z0_m * 1000.0; }    // [m]
  void enable_short_range() { short_range = true; }
  void disable_short_range() { short_range = false; }
  // Read-outs for tests and diagnostics.
  double get_t_ref() const { return t_ref; }            // [mm/c]
  double get_t_inj() const { return t_inj; }            // [mm/c]
  double get_decay_window() const { return decay_window; }  // [mm/c]
  double get_omega() const { return omega; }           // [rad/mm]
  size_t get_last_bin() const { return last_bin; }
  bool get_compensation() const { return compensation; }
  bool get_short_range() const { return short_range; }

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<BeamLoading>(*this); }
  // The loading a particle feels is left by the charge that crossed the structure ahead of it.
  bool sees_charge_ahead() const override { return true; }
  // The state its physics carries from call to call (the gradients of the structure and the tables they come from).
  size_t held_bytes() const override;

  // S_mm: position of the bunch in the structure's frame [mm] (compared with z0); dS_mm, dt_mm:
  // not used. The effect creates no particles.
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector()) override;
  BeamT compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm,
                      const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                         const ParticleSelector &selector = ParticleSelector()) override;
  using CollectiveEffect::compute_force;
};
