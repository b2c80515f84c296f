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

class Plasma {
public:
  struct Cell {
    double density;
  };
  static Cell null_cell;

  Plasma(double length = 0.0, double rx = 0.0, double ry = 0.0, double density = 0.0, double Vz = 0.0,
         double Tr = 0.0, double Tl = 0.0);
  virtual ~Plasma();
  virtual void set_temperature(double Tr, double Tl);  // [eV]

  void set_plasma_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz);
  void set_plasma_mesh(size_t Nz, MatrixNd const &density, MatrixNd const &Vx, MatrixNd const &Vy,
                       MatrixNd const &Vz);
  void set_plasma_mesh(Mesh3d const &density, Mesh3d const &Vx, Mesh3d const &Vy, Mesh3d const &Vz);
  void set_nsteps(int n);

  Mesh3d get_density_mesh() const;  // [m^-3], shape (Nx, Ny, Nz)
  double get_mass() const;
  void set_mass(double m);
  double get_Q() const;
  void set_Q(double q);
  double get_length() const;       // [m]
  void set_length(double L);       // [m]
  double get_rx() const;           // [m]
  double get_ry() const;           // [m]
  void set_radii(double rx, double ry);  // [m]
  double get_area() const;         // [m^2]
  bool is_point_inside_area(double x, double y) const;  // [mm]
  double get_D_ele_r() const;      // [c]
  double get_D_ele_l() const;      // [c]
  double get_temperature() const;  // [eV]
  StaticVector<3> const &get_static_Bfield() const;  // [T]
  void set_static_Bfield(double Bx, double By, double Bz);  // [T]

  double get_density(double x, double y, double z) const;                   // [m^-3]
  StaticVector<3> get_velocity(double x, double y, double z) const;         // [c]
  StaticVector<3> get_current_density(double x, double y, double z) const;  // [A/m^2]
  double get_debye_length(double x, double y, double z) const;              // [m]
  double get_plasma_parameter(double x, double y, double z) const;

  void advect(double dt);  // [mm/c]
  void project();
  void apply_momentum_through_dt(TMesh3d< StaticVector< 3 > > const &dP, double dt);
  void apply_momentum_through_dS(TMesh3d< StaticVector< 3 > > const &dP, double dS);

  std::pair<Static_Electric_FieldMap,Static_Magnetic_FieldMap> get_self_fields() const;
};

class ElectronCooler : public Element, public Plasma {
public:
  ElectronCooler(double length = 0.0, double rx = 0.0, double ry = 0.0, double density = 0.0, double Vz = 0.0);
  void set_electron_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz);
  void set_electron_mesh(size_t Nz, MatrixNd const &density, MatrixNd const &Vx, MatrixNd const &Vy,
                         MatrixNd const &Vz);
  void set_electron_mesh(Mesh3d const &density, Mesh3d const &Vx, Mesh3d const &Vy, Mesh3d const &Vz);
  StaticVector<3> get_current(double x, double y, double z) const;  // [A]
  void compute_cooling_force();
};

%quolvar_element_class(10, ElectronCooler)
