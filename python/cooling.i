// The electron plasma and the electron cooler. Lengths of the plasma box in m (kept in mm);
// points of the queries x, y, z in mm (x, y about the axis, z from the entrance); densities in
// electrons per m^3; velocities in units of c; temperatures in eV; time steps in mm/c; fields in T.
// An ElectronCooler is an Element and a Plasma: every Plasma function takes a cooler too.
%{
#include "ElectronCooler.hh"
#include "Plasma.hh"
#include "Static_Electric_FieldMap.hh"
#include "Static_Magnetic_FieldMap.hh"
%}

%shared_ptr(Plasma)
%shared_ptr(ElectronCooler)
// The element operations that Element declares pure are the cooler's own (not shown here).
%feature("notabstract") ElectronCooler;

// The self fields: a list [electric, magnetic] of two new field maps, each handed out as an
// Element proxy that owns its share.
%typemap(out) std::pair<Static_Electric_FieldMap,Static_Magnetic_FieldMap> {
  std::shared_ptr<Element> E = std::make_shared<Static_Electric_FieldMap>($1.first);
  std::shared_ptr<Element> B = std::make_shared<Static_Magnetic_FieldMap>($1.second);
  $result = PyList_New(0);
  if (!$result)
    SWIG_fail;
  PyObject *items[2] = {SWIG_NewPointerObj(new std::shared_ptr<Element>(E), $descriptor(std::shared_ptr<Element> *), SWIG_POINTER_OWN),
                        SWIG_NewPointerObj(new std::shared_ptr<Element>(B), $descriptor(std::shared_ptr<Element> *), SWIG_POINTER_OWN)};
  for (PyObject *item : items) {
    if (!item || PyList_Append($result, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF($result);
      SWIG_fail;
    }
    Py_DECREF(item);
  }
}

/// Electron plasma in an elliptic box: density and velocity on a 3-d mesh, temperatures, and its self fields.
class Plasma {
public:
  struct Cell {
    double density;
  };
  /// Placeholder cell of the plasma mesh (density 0), shared by all plasmas.
  static Cell null_cell;

  /// Uniform plasma of length [m], half axes rx, ry [m], electron density [m^-3], velocity Vz [c] and temperatures Tr, Tl [eV].
  Plasma(double length = 0.0, double rx = 0.0, double ry = 0.0, double density = 0.0, double Vz = 0.0,
         double Tr = 0.0, double Tl = 0.0);
  virtual ~Plasma();
  /// Sets the transverse and longitudinal temperatures Tr, Tl [eV].
  virtual void set_temperature(double Tr, double Tl);  // [eV]

  /// Uniform mesh of Nx x Ny x Nz cells with density [m^-3] and velocity Vx, Vy, Vz [c].
  void set_plasma_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz);
  /// One transverse plane (row x node, column y node) of density [m^-3] and velocities Vx, Vy, Vz [c], repeated on Nz planes.
  void set_plasma_mesh(size_t Nz, MatrixNd const &density, MatrixNd const &Vx, MatrixNd const &Vy,
                       MatrixNd const &Vz);
  /// Mesh of density [m^-3] and velocities Vx, Vy, Vz [c] (one shape).
  void set_plasma_mesh(Mesh3d const &density, Mesh3d const &Vx, Mesh3d const &Vy, Mesh3d const &Vz);
  /// Number of tracking steps; n >= 1 also resamples the plasma to n planes along z (n = 0: no steps).
  void set_nsteps(int n);

  /// Density on the mesh [m^-3], shape (Nx, Ny, Nz).
  Mesh3d get_density_mesh() const;  // [m^-3], shape (Nx, Ny, Nz)
  /// Mass of one plasma particle [MeV/c^2].
  double get_mass() const;
  /// Sets the mass of one plasma particle [MeV/c^2].
  void set_mass(double m);
  /// Charge of one plasma particle [e].
  double get_Q() const;
  /// Sets the charge of one plasma particle [e].
  void set_Q(double q);
  /// Length of the plasma [m].
  double get_length() const;       // [m]
  /// Sets the length of the plasma [m].
  void set_length(double L);       // [m]
  /// Horizontal half axis of the cross-section [m].
  double get_rx() const;           // [m]
  /// Vertical half axis of the cross-section [m].
  double get_ry() const;           // [m]
  /// Sets the half axes of the elliptic cross-section [m].
  void set_radii(double rx, double ry);  // [m]
  /// Area of the cross-section [m^2].
  double get_area() const;         // [m^2]
  /// True strictly inside the elliptic cross-section; x, y [mm].
  bool is_point_inside_area(double x, double y) const;  // [mm]
  /// Transverse velocity spread of the electrons [c].
  double get_D_ele_r() const;      // [c]
  /// Longitudinal velocity spread of the electrons [c].
  double get_D_ele_l() const;      // [c]
  /// Mean temperature over two transverse and one longitudinal degree of freedom [eV].
  double get_temperature() const;  // [eV]
  /// Uniform magnetic field guiding the electrons (Bx, By, Bz) [T].
  StaticVector<3> const &get_static_Bfield() const;  // [T]
  /// Sets the uniform magnetic field guiding the electrons: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz);  // [T]

  /// Electron density at x, y, z [mm] [m^-3].
  double get_density(double x, double y, double z) const;                   // [m^-3]
  /// Electron velocity at x, y, z [mm] [c].
  StaticVector<3> get_velocity(double x, double y, double z) const;         // [c]
  /// Current density at x, y, z [mm] [A/m^2].
  StaticVector<3> get_current_density(double x, double y, double z) const;  // [A/m^2]
  /// Debye length at x, y, z [mm] [m].
  double get_debye_length(double x, double y, double z) const;              // [m]
  /// Plasma parameter n lambda_D^3 at x, y, z [mm] [1].
  double get_plasma_parameter(double x, double y, double z) const;

  /// Semi-Lagrangian transport of the cells along their own velocity over dt [mm/c].
  void advect(double dt);  // [mm/c]
  /// Replaces the velocity field by its divergence-free part; the densities stay.
  void project();
  /// Pushes the electrons of every cell for dt [mm/c] with the momentum change dP [MeV/c] per node, then carries the cells along.
  void apply_momentum_through_dt(TMesh3d< StaticVector< 3 > > const &dP, double dt);
  /// Space-based form (dS [m]): does nothing.
  void apply_momentum_through_dS(TMesh3d< StaticVector< 3 > > const &dP, double dS);

  /// Self fields of the electrons: [electric map, magnetic map] over the plasma box (new field maps).
  std::pair<Static_Electric_FieldMap,Static_Magnetic_FieldMap> get_self_fields() const;
};

/// Electron cooler: an element holding an electron plasma that cools the beam through the cooling force (the plasma is a fixed background: the ions do not change it).
class ElectronCooler : public Element, public Plasma {
public:
  /// Cooler of length [m], half axes rx, ry [m], electron density [m^-3] and velocity Vz [c].
  ElectronCooler(double length = 0.0, double rx = 0.0, double ry = 0.0, double density = 0.0, double Vz = 0.0);
  /// Uniform mesh of Nx x Ny x Nz cells with density [m^-3] and velocity Vx, Vy, Vz [c].
  void set_electron_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz);
  /// One transverse plane of density [m^-3] and velocities Vx, Vy, Vz [c], repeated on Nz planes.
  void set_electron_mesh(size_t Nz, MatrixNd const &density, MatrixNd const &Vx, MatrixNd const &Vy,
                         MatrixNd const &Vz);
  /// Mesh of density [m^-3] and velocities Vx, Vy, Vz [c] (one shape).
  void set_electron_mesh(Mesh3d const &density, Mesh3d const &Vx, Mesh3d const &Vy, Mesh3d const &Vz);
  /// Electron current through the cross-section at x, y, z [mm] [A].
  StaticVector<3> get_current(double x, double y, double z) const;  // [A]
  /// Prepares the tables of the cooling force for the present velocity spreads.
  void compute_cooling_force();
};

%quolvar_element_class(10, ElectronCooler)
