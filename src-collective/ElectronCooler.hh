// Electron cooler: a beam-line element whose whole length is filled with an electron plasma.
// Tracking pushes every ion, step by step, through the plasma's static magnetic field together
// with the cooling friction of the local electrons: the sum of an unmagnetized model (free
// electrons, in their rest frame) and two magnetized models (electrons bound to the field lines,
// in the frame moving with their velocity along the field), each with its own Coulomb logarithm
// and a lookup in the tabulated friction (CoolingForce). The plasma is a fixed background: the
// ions do not change it.
//
// The tables depend only on the two electron velocity spreads and cost billions of integrand
// evaluations; they live in one process-wide cache keyed by the spreads, shared by all coolers
// and their clones, filled on the calling thread and never cleared.
//
// Units: those of Plasma (lengths in mm inside, m at the constructor and in get_length).
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "CoolingForce.hh"
#include "Element.hh"
#include "Plasma.hh"

class ElectronCooler : public Element, public Plasma {
  CoolingForce *cooling_force = nullptr;  // cache entry for the current spreads; not owned

public:
  // Process-wide cache: (D_ele_r, D_ele_l) compared exactly -> tables. Entries are only added.
  static std::map<std::pair<double, double>, CoolingForce> cooling_force_table;

  /** @param length, rx, ry [m]; density [m^-3]; Vz [c]. Electron temperatures 0.04 eV
      transverse and 1.7e-4 eV longitudinal. */
  ElectronCooler(double length = 0.0, double rx = 0.0, double ry = 0.0, double density = 0.0, double Vz = 0.0);

  using Element::track_beam;
  TransportTable track_beam(Beam &beam, bool backward, const MediumContext &medium) override;
  void accept_(Visitor &v) override { v.visit(static_cast<Element *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const Element *>(this)); }
  ~ElectronCooler() override = default;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return length / 1e3; }  // [m]
  // Steps of the tracking (n = 0 takes none; n < 0 is refused). The plasma mesh is kept: its
  // profile along the cooler does not depend on how finely the ions are stepped through it.
  void set_nsteps(int n) override;
  void set_temperature(double Tr, double Tl) override { Plasma::set_temperature(Tr, Tl); }

  // The plasma setters; each first makes nsteps the number of planes along z.
  void set_electron_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz);
  void set_electron_mesh(size_t Nz, const MatrixNd &density, const MatrixNd &Vx, const MatrixNd &Vy,
                         const MatrixNd &Vz);
  void set_electron_mesh(const Mesh3d &density, const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz);

  // Electron current through the cross-section at a point [mm]: current density times the
  // area of the ellipse [A].
  StaticVector<3> get_current(double x, double y, double z) const;

  // Points the cooler at the cache entry for its spreads, filling it when missing. Spreads that
  // are NaN are refused (error line; the cooler is left without tables).
  void compute_cooling_force();
  const CoolingForce *get_cooling_force() const { return cooling_force; }
};
