// Travelling-wave accelerating structure described by axial profiles of its RF parameters:
// quality factor Q, R/Q per unit length [Ohm/m] and relative group velocity beta_g = v_g/c, each
// sampled uniformly from the entrance to the exit. The wave is synchronous with a particle at
// the speed of light (k = omega); the cell length is Lc = (c/f) phase_advance/(2 pi).
//
// Steady form (constant input power P_in [W]): the on-axis phasor
//   Ez(z) = A(z) exp(-int_0^z alpha dz') exp(-i k z),  A = sqrt(omega P_in (R/Q) / v_g),
//   alpha = omega / (2 Q v_g)
// is tabulated (100 nodes per cell) into the cubic on-axis map it derives from, which then
// answers every query (off-axis fields by its paraxial expansion).
//
// Transient form (input power P(t) sampled every dt [mm/c]): the envelope E(z, tau) of the
// filling and emptying obeys
//   dE/dtau + g dE/dz = kappa E,  kappa = g R'/(2R) - g'/2 - omega/(2Q),  g = beta_g, tau = c t,
// with E(0, tau) = sqrt(omega P(tau) (R/Q) / v_g) at the input; it is integrated by an explicit
// upwind scheme into an (z, time) table shared by every field of equal profiles and parameters.
#pragma once

#include <memory>

#include "FieldTable.hh"
#include "RF_FieldMap_1d.hh"

class TW_Field : public RF_FieldMap_1d<ComplexMesh1d_CINT> {
public:
  // Parameters that determine a transient table (t_offset is applied at evaluation only).
  struct KEY {
    Mesh1d P_profile;  // [W] spaced dt
    double dt;         // [mm/c]
    Mesh1d Q;
    Mesh1d R_over_Q;   // [Ohm/m]
    Mesh1d beta_g;
    double frequency;  // [Hz]
    double phase_advance;  // [rad] per cell
    double ncells;
    bool operator<(const KEY &o) const;
  };
  typedef TMesh2d_LINT<double> EnvelopeMesh;  // [V/m] (z node, time node)

private:
  double structure_length = 0.0;  // [mm] transient form: ncells cell lengths
  double t_offset = 0.0;          // [mm/c] transient form: pulse time at t = t0
  double dz = 0.0;                // [mm] transient form: z spacing of the table, Lc/100
  double dt = 0.0;                // [mm/c] transient form: time spacing of table and pulse
  bool steady = false;
  std::shared_ptr<const EnvelopeMesh> envelope;

  static FieldTable<KEY, EnvelopeMesh> field_table;
  void fill_envelope(EnvelopeMesh &table, const KEY &key) const;
  ComplexField transient_field_complex(double x, double y, double z, double t) const;

public:
  // Steady form: P_in [W], profiles Q, R_over_Q [Ohm/m], beta_g, frequency [Hz], phase advance
  // per cell [rad], number of cells, ramp_cells (linear ramps of that many cells added at both
  // ends). Non-positive or non-finite frequency or phase advance, fewer than two nodes, empty
  // profiles or a non-finite ramp are refused (std::invalid_argument).
  TW_Field(double P_in, const Mesh1d &Q, const Mesh1d &R_over_Q, const Mesh1d &beta_g, double frequency,
           double phase_advance, double ncells, double ramp_cells = 0.0);
  // Transient form: input power samples P_profile [W] spaced dt [mm/c]; t_offset [mm/c] is the
  // pulse time at t = t0; then the profiles and structure parameters of the steady form.
  TW_Field(const Mesh1d &P_profile, double dt, double t_offset, const Mesh1d &Q, const Mesh1d &R_over_Q,
           const Mesh1d &beta_g, double frequency, double phase_advance, double ncells);
  TW_Field();

  static RF_FieldMap_1d<ComplexMesh1d_CINT> init(double P_in, const Mesh1d &Q, const Mesh1d &R_over_Q,
                                                 const Mesh1d &beta_g, double frequency, double phase_advance,
                                                 double ncells, double ramp_cells);

  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override;  // [m]
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using RF_Field::get_field;
  ComplexField get_field_complex(double x, double y, double z, double t) const override;
#ifndef SWIG
  void get_field_at_z(double z, size_t n, const double *x, const double *y, const double *t, double *Ex, double *Ey,
                      double *Ez, double *Bx, double *By, double *Bz) const override;
#endif

  bool is_steady() const { return steady; }
  double get_t_offset() const { return t_offset; }  // [mm/c]
  // The transient table (null in the steady form and for a default field).
  const EnvelopeMesh *get_envelope() const { return envelope.get(); }
  static size_t field_table_size() { return field_table.size(); }
};
