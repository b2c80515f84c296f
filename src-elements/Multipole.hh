// Straight multipole magnet whose transverse field is a truncated series of complex
// coefficients, By + i Bx = sum_n (BnL[n] / L) w^n / n!, w = x + i y [m]. With L > 0 it is
// integrated through its field; with L = 0 it is a thin kick in closed form. Corrector is the
// multipole with a dipole coefficient only: a horizontal and vertical steering magnet.
#pragma once

#include <complex>
#include <vector>

#include "GenericField.hh"

/// Straight multipole magnet, By + i Bx = sum_n (BnL[n]/L) w^n/n! with w = x + i y [m]; a thin kick when L = 0.
class Multipole : public GenericField {
protected:
  std::vector<std::complex<double>> BnL;          // [T m^(1-n)] integrated coefficients
  mutable std::vector<std::complex<double>> KnL;  // [m^-n] normalised strengths last given or computed
  StaticVector<3> static_Efield;                  // [V/m]
  StaticVector<3> static_Bfield;                  // [T]

  // Thin kick of one particle by the fraction f of the integrated field (after the aperture test).
  void thin_kick(Particle &p, double f) const;
  // A thick multipole of the series alone (no uniform fields, no end fields) whose integrator is
  // left at its defaults: it is integrated by the splitting of MultipoleSplitting.hh, the
  // particles it does not carry (a tracked spin) by the GenericField
  // integration; an integrator or tolerance the user sets is used for every particle.
  bool pure_multipole_field() const;

public:
  // L [m]; Bn [T m^-n]
  /// Multipole of length L [m] with integrated complex coefficients Bn [T m^-n] (n = 0 dipole, 1 quadrupole, ...).
  Multipole(double L = 0.0, const std::vector<std::complex<double>> &Bn = std::vector<std::complex<double>>());
  // L [m]; P_over_Q [MeV/c per e] (NaN: to be phased); KnL [m^-n]
  /// Multipole of length L [m] with normalised strengths KnL [m^-n] for the rigidity P_over_Q [MeV/c per e] (NaN: scaled by automatic phasing).
  Multipole(double L, double P_over_Q, const std::vector<std::complex<double>> &KnL);

  void track0(Particle &p, int a, int b, int N, unsigned long thread) const override;
#ifndef SWIG
  bool has_thin_map() const override { return get_length() == 0.0; }  // a thin one: its kick
  bool has_column_map() const override;  // thin ones, thick ones the splitting integrates
  void track_particle(Particle &p, int N, bool backward, unsigned long thread) const override;
  void track_columns(ParticleColumns &c, int N, bool backward) const override;
  unsigned column_map_keeps() const override;
#endif
  void accept_(Visitor &v) override { v.visit(this); }
  void accept_(ConstVisitor &v) const override { v.visit(this); }
  bool needs_autophase() const override;
  void autophase(const Particle &reference) override;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;

  /// Sets the integrated complex coefficients Bn [T m^-n].
  void set_Bn(const std::vector<std::complex<double>> &Bn);  // [T m^-n]
  /// Integrated complex coefficients Bn [T m^-n].
  std::vector<std::complex<double>> get_Bn() const;
  // S[n] = 299.792458 conj(BnL[n]) [MeV/c m^-n per e]
  /// Sets the strengths S[n] = 299.792458 conj(BnL[n]) [MeV/c m^-n per e].
  void set_strengths(const std::vector<std::complex<double>> &S);
  /// Strengths S[n] = 299.792458 conj(BnL[n]) [MeV/c m^-n per e].
  std::vector<std::complex<double>> get_strengths() const;
  /// Sets the normalised strengths KnL [m^-n] for the rigidity P_over_Q [MeV/c per e].
  void set_KnL(double P_over_Q, const std::vector<std::complex<double>> &KnL);
  // Also stores the result as the normalised strengths (see the class comment of KnL).
  /// Normalised strengths KnL [m^-n] for the rigidity P_over_Q [MeV/c per e].
  std::vector<std::complex<double>> get_KnL(double P_over_Q) const;
  /// Rescales the fields to the rigidity P_over_Q [MeV/c per e], keeping the normalised strengths KnL [m^-n].
  void set_P_over_Q(double P_over_Q) { set_KnL(P_over_Q, KnL); }

  /// Sets a uniform electric field superposed inside the element: Ex, Ey, Ez [V/m].
  void set_static_Efield(double Ex, double Ey, double Ez) { static_Efield = StaticVector<3>(Ex, Ey, Ez); }
  /// Sets a uniform magnetic field superposed inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }
  /// Uniform electric field inside the element (Ex, Ey, Ez) [V/m].
  StaticVector<3> get_static_Efield() const { return static_Efield; }
  /// Uniform magnetic field inside the element (Bx, By, Bz) [T].
  StaticVector<3> get_static_Bfield() const { return static_Bfield; }
};

/// Horizontal and vertical steering magnet (a multipole with a dipole coefficient only).
class Corrector : public Multipole {
public:
  // L [m]; hstrength, vstrength: integrated dipole fields [T mm]. A positive horizontal strength
  // raises Px of a positive charge; a positive vertical strength lowers Py.
  /// Corrector of length L [m] with integrated dipole fields hstrength, vstrength [T mm]; positive h raises Px, positive v lowers Py of a positive charge.
  Corrector(double L = 0.0, double hstrength = 0.0, double vstrength = 0.0);
  // L [m]; P_over_Q [MeV/c per e]; hkick, vkick [mrad] as set_kick lays them.
  /// Corrector of length L [m] giving kicks hkick, vkick [mrad] to the rigidity P_over_Q [MeV/c per e].
  Corrector(double L, double P_over_Q, double hkick, double vkick);

  void accept_(Visitor &v) override { v.visit(static_cast<Multipole *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const Multipole *>(this)); }
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }

  /// Sets the integrated dipole fields h, v [T mm].
  void set_strength(double h, double v);  // [T mm]
  /// Integrated dipole fields (h, v) [T mm].
  StaticVector<2> get_strength() const;   // (h, v) [T mm]
  /// Adds dh, dv [T mm] to the integrated dipole fields.
  void vary_strength(double dh, double dv);
  /// Sets the fields that kick the rigidity P_over_Q [MeV/c per e] by hkick, vkick [mrad].
  void set_kick(double P_over_Q, double hkick, double vkick);  // [mrad]
  /// Kicks (h, v) [mrad] given to the rigidity P_over_Q [MeV/c per e].
  StaticVector<2> get_kick(double P_over_Q) const;              // (h, v) [mrad]
};
