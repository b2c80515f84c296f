// Beam loading of a standing-wave structure given by its RF field (the element the effect is
// attached to), for time-domain tracking. Each cell keeps a loaded field amplitude V_n [MV/m]
// that relaxes towards the cell's unloaded amplitude E_n with the filling time
// tfill = 2 Q / omega and is lowered by the beam current I_n crossing it:
//   dV_n/dt = (E_n - V_n) / tfill - omega (R/Q) T |I_n| / 2,
// solved exactly over every call and over the time between calls (the cells' clock is the
// bunch's time; a bunch earlier than the previous call starts a new run from injection, a change
// of the particle count does not),
// T being the transit-time factor of the cell for the beam's velocity, RF phase and loading,
// tabulated once at construction by tracking test particles through the field (cell 0, which may
// be a fraction of a cell, has its own table TT1; every further cell uses TT2). The phase axis
// is the time of entry into the structure over one whole RF period, -lambda/2 ... +lambda/2,
// counted from the field's reference time t0 both when the tables are built and when they are
// read, so that a t0 set after construction moves the tables with the field. The lookups read the
// factor before its clip at 0 as its first harmonic in the phase (exact for a beam at the speed of
// light, where the factor is a sinusoid of the phase) plus the rest through a tricubic B-spline
// (prefiltered), on a phase axis continued periodically, and clip the sum: a spline through the
// clipped samples rang at the clip's kink and met its end condition inside the period. Every particle
// inside the structure gets the longitudinal force that removes from the RF field's own force
// the share of the field that is not there, 1 - V_n / E_n: at injection the part not yet built
// up (f_inj, V_n starting at (1 - f_inj) E_n), which recovers with the filling time as V_n
// relaxes, together with the drop by the beam. The equation is linear beyond full loading: a
// current above E_n / (Q (R/Q) T) drives V_n below zero, and the beam meets a decelerating field.
//
// Units: lengths [mm], times [mm/c], omega [rad/mm], amplitudes [MV/m], currents [A], forces
// [MeV/m]. The s-based forms are refused.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "CollectiveEffect.hh"
#include "MatrixNd.hh"
#include "Meshes.hh"

class RF_Field;

class BeamLoadingSW : public CollectiveEffect {
  Mesh3d_CINT TT1;  // transit-time factor of cell 0 (beta node, phase node, loading node)
  Mesh3d_CINT TT2;  // transit-time factor of cells 1 and beyond
  // What the lookups read, per table: the first harmonic in the phase of the factor before its
  // clip at 0, C cos a + S sin a (C, S over beta and loading), and the rest on a phase axis
  // continued periodically beyond the period, all as interpolating control values
  Mesh2d_CINT TT1_cos, TT1_sin, TT2_cos, TT2_sin;
  Mesh3d_CINT TT1_spline, TT2_spline;
  size_t n_beta = 21, n_phase = 21, n_loading = 21;
  Mesh1d V_loaded;            // [MV/m] loaded amplitude per cell (evolving)
  Mesh1d E_cell;              // [MV/m] unloaded amplitude (mean on-axis |Ez|) per cell
  MatrixNd particle_state;    // per particle (or bunch): entry time [mm/c], beta_z (evolving)
  double phase_unit = 5.0;    // [mm/c] the phase axis spans -3 ... +3 phase units: lambda / 6
  double t_elapsed = 0.0;     // [mm/c] the cells' clock: time since the field's reference time (evolving)
  double t_last_call = 0.0;   // [mm/c] the bunch's time at the latest call, since the reference time
  double t_cells = 0.0;       // [mm/c] the time V_loaded stands for, since the reference time
  bool last_backward = false; // the latest call's interval went back in time
  bool started = false;       // the loaded state was set at injection
  VectorNd I_cell, It_cell, Ibeta_cell;  // [A], [A mm/c], [A] per-call sums per cell
  size_t ncells = 0;                 // ceil(cell count)
  double first_cell_fraction = 1.0;  // length of cell 0 in units of Lcell
  double Lcell = 0.0;                // [mm] half the RF wavelength
  double omega = 0.0;                // [rad/mm]
  double inv_wavelength = 0.0;       // [1/mm]
  double Q = 0.0;                    // quality factor
  double r_Q = 0.0;                  // [ohm/m] R/Q
  double tinj = 0.0;                 // [mm/c] injection time
  double tfill = 0.0;                // [mm/c] filling time 2 Q / omega

  // One particle's passage through one cell within a call's interval (the time form over each
  // particle's own stretch inside): its times in the cell [mm/c since the reference time], its
  // place in the beam, and the rate at which it drains the cell [MV/m per mm/c]. The lists are
  // the run's scratch (RunLease).
  struct Passage {
    double s_a = 0.0, s_b = 0.0;
    size_t n = 0, b = 0, i = 0;  // the cell; the bunch and the particle
    double d = 0.0;
  };
  struct Edge {  // a passage's start or end [mm/c], k its place in the cell's list
    double t;
    size_t k;
    bool start;
  };
  struct Knot {  // from t [mm/c] on: the cell's amplitude V [MV/m] then and its drain D [MV/m per mm/c]
    double t, V, D;
  };

  // Splits a table of factors before the clip (beta, phase, loading nodes) into the lookups' parts.
  void split_phase_tables(const Mesh3d &raw, Mesh2d_CINT &C, Mesh2d_CINT &S, Mesh3d_CINT &rest) const;
  // Cell index of a longitudinal position Z [mm]; ncells beyond the structure.
  size_t cell(double Z) const;
  // Transit-time factor of cell n for a beam of beta_z `beta` entering the structure at t_entry
  // [mm/c since the reference time] into a cell at amplitude V [MV/m].
  double transit_factor(size_t n, double beta, double t_entry, double V) const;
  // The passages of the particles through the cells over their stretches inside the element of
  // length L [mm] (see compute_force_over_times), cell by cell in the order of their times.
  void list_passages(std::vector<Passage> &passages, const BeamT &beam,
                     const std::vector<std::vector<double>> &dt_each, const ParticleSelector &selector, double t0,
                     double L) const;
  // Cell n through its passages [first, last), from the cells' clock to t_end [mm/c]: each
  // drains it at a constant rate while it lasts; the knots keep the amplitude at every edge.
  void march_cell(Passage *first, Passage *last, size_t n, const BeamT &beam, double t_end, double t0,
                  std::vector<Edge> &edges, std::vector<Knot> &knots);
  // The amplitude [MV/m] of cell n at time s [mm/c] from its knots.
  double amplitude_at(const std::vector<Knot> &knots, size_t n, double s) const;
  // The loaded field's force on each passage through cell n, integrated over its time in the
  // cell against the amplitude as the passage meets it, added to F.
  void passage_forces(std::valarray<MatrixNd> &F, const Passage *first, const Passage *last, size_t n,
                      const std::vector<Knot> &knots, const BeamT &beam, double t0, const RF_Field &field,
                      size_t threads) const;
  void relax(double dt);                 // V_n towards E_n only, exactly over dt
  void update_cells(double dt);          // relaxation and beam-induced drop, exactly over dt >= 0
  // The cells' update at the end of a call whose interval dt ends at t_end [mm/c].
  void advance_cells(double t_end, double dt);
  // Continue the loaded state (relaxed from the cells' clock to the bunch's time), or reset it to
  // injection when it was never started or the bunch is earlier than the previous call.
  void continue_or_reset(size_t rows, double t_bunch, double t0, double f_inj);
  // Longitudinal force [MeV/m] of the loaded field on p in cell n at time t [mm/c]; a particle
  // that has just entered its cell (or on the first call) records its entry time and beta_z in
  // row r of the particle state.
  double cell_force(const ParticleT &p, size_t n, Eigen::Index r, double dt, double t, const RF_Field &field);

public:
  // field: the structure's RF field (evaluated for the tables, not kept); Q; R/Q [ohm/m]; the
  // number of cells (may be fractional: the first cell is then the fraction); m0 [MeV/c^2] and
  // q0 [e] of the test particles; x_inj: the injection time in units of the filling time.
  // Throws std::invalid_argument (after an error line) on invalid values.
  BeamLoadingSW(const RF_Field &field, double Q, double r_Q, double cells, double m0, double q0, double x_inj);

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<BeamLoadingSW>(*this); }
  // The state its physics carries from call to call (the cells' amplitudes, the transit-time tables and the particles' entry state).
  size_t held_bytes() const override;

  Mesh3d get_TT1() const { return TT1; }
  Mesh3d get_TT2() const { return TT2; }
  double get_Lcell() const { return Lcell / 1000.0; }  // [m]
  double get_tfill() const { return tfill; }           // [mm/c]
  double get_tinj() const { return tinj; }             // [mm/c]
  // Read-outs of the state for tests and diagnostics.
  Mesh1d get_E_cell() const { return E_cell; }         // [MV/m]
  Mesh1d get_V_loaded() const { return V_loaded; }     // [MV/m]
  MatrixNd get_particle_state() const { return particle_state; }
  double get_t_elapsed() const { return t_elapsed; }   // [mm/c]
  size_t get_ncells() const { return ncells; }
  double get_first_cell_fraction() const { return first_cell_fraction; }
  size_t get_cell(double Z) const { return cell(Z); }  // Z [mm]

  // dt_mm: the interval the kick stands for [mm/c]. The s-based forms print their refusal and
  // give zero forces.
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector()) override;
  BeamT compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm,
                      const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                         const ParticleSelector &selector = ParticleSelector()) override;
  // In a volume: every particle's stretch inside since the previous kick (its time inside,
  // dt_each, the latest along its straight path to where it stands at the kick: up to the kick,
  // or up to where the path left the element) is cut at the cells' borders, and each cell lives
  // through the passages in the order of their times: it relaxes between them and every passage
  // drains it by omega (R/Q) T q / 2 times the share of the cell it crossed, so that a train
  // loads the cells for the bunches behind at any kick interval, one kick for the run included.
  // The rows are each particle's mean force over its time inside. Backwards, the time-based beam
  // form over dt_mm.
  BeamT compute_force_over_times(std::valarray<MatrixNd> &F, const BeamT &beam,
                                 const std::vector<std::vector<double>> &dt_each, double dt_mm,
                                 const ParticleSelector &selector,
                                 const std::vector<std::vector<double>> *lags = nullptr) override;
  // The field a bunch meets in a cell comes from the charge that crossed it before.
  bool sees_charge_ahead() const override { return true; }
  using CollectiveEffect::compute_force;
};
