// Static field maps: 3-d electric and magnetic maps stored as potentials, on-axis and (r, z)
// magnetic maps. Geometry passes in m and is kept in mm (the classes convert); field samples
// in V/m and T; potentials of the electric map in V, of the magnetic map in mT mm; get_divB
// takes its point in mm. Field queries (Element.get_field) take x, y, z in mm and t in mm/c.
%{
#include "Static_Electric_FieldMap.hh"
#include "Static_Magnetic_FieldMap.hh"
#include "Static_Magnetic_FieldMap_1d.hh"
#include "Static_Magnetic_FieldMap_2d.hh"
%}

%shared_ptr(Static_Electric_FieldMap)
%shared_ptr(Static_Magnetic_FieldMap)
%shared_ptr(Static_Magnetic_FieldMap_1d< Mesh1d_LINT >)
%shared_ptr(Static_Magnetic_FieldMap_1d< Mesh1d_CINT >)
%shared_ptr(Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >)
%shared_ptr(Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >)

// Eight to ten arguments of new_Static_Magnetic_FieldMap fit both forms: the fourth argument
// decides. The field form (a number there) is tried first (the mesh check ranks after
// the number check of precedence 90); anything else goes to the
// potential form, whose mesh conversion then reports a wrong fourth argument.
%typemap(typecheck, precedence=100) Mesh3d const &PhiM {
  $1 = PyArray_Check($input) ? 1 : 0;
}

/// Static 3-d electric field map: E = uniform part - grad(phi), the potential phi [V] sampled on a mesh (tricubic); geometry in m; B = 0.
class Static_Electric_FieldMap : public GenericField {
public:
  /// Map from the potential Phi [V] on the nodes; x0, y0 [m] position of node (0, 0, *), steps hx, hy, hz [m], length [m] (negative: to the last node plane).
  Static_Electric_FieldMap(Mesh3d const &Phi = DefaultMesh3d, double x0 = 0.0, double y0 = 0.0, double hx = 1.0,
                           double hy = 1.0, double hz = 1.0, double length = -1.0);
  /// Map from sampled Ex, Ey, Ez [V/m] (one shape); geometry [m] as in the potential form; cutoff [1]: as in set_Ex_Ey_Ez.
  Static_Electric_FieldMap(Mesh3d const &Ex, Mesh3d const &Ey, Mesh3d const &Ez, double x0, double y0, double hx,
                           double hy, double hz, double length = -1.0, double cutoff = 1.0);
  /// Replaces the field by sampled Ex, Ey, Ez [V/m]: their means become the uniform part and the rest the potential whose differences along the mesh edges best match the field's integrals along them (a vacuum field comes back, faces included); cutoff [1] < 1 first drops the samples' cosine modes beyond cutoff times Nyquist.
  void set_Ex_Ey_Ez(Mesh3d const &Ex, Mesh3d const &Ey, Mesh3d const &Ez, double cutoff = 1.0);
  /// Copy of the potential samples [V].
  Mesh3d get_Phi() const;
  /// Number of mesh nodes along x [1].
  double get_nx() const;
  /// Number of mesh nodes along y [1].
  double get_ny() const;
  /// Number of mesh nodes along z [1].
  double get_nz() const;
  /// Mesh step along x [m].
  double get_hx() const;
  /// Mesh step along y [m].
  double get_hy() const;
  /// Mesh step along z [m].
  double get_hz() const;
  /// x of the first node column, lower edge of the map [m].
  double get_x0() const;
  /// y of the first node row, lower edge of the map [m].
  double get_y0() const;
  /// Map coordinate of the element's entrance [m].
  double get_z0() const;
  /// Map coordinate of the element's exit [m].
  double get_z1() const;
  /// Upper x edge of the map [m].
  double get_x1() const;
  /// Upper y edge of the map [m].
  double get_y1() const;
  /// Sets the mesh step along x [m].
  void set_hx(double v);
  /// Sets the mesh step along y [m].
  void set_hy(double v);
  /// Sets the mesh step along z [m].
  void set_hz(double v);
  /// Sets x of the first node column [m].
  void set_x0(double v);
  /// Sets y of the first node row [m].
  void set_y0(double v);
  /// Sets the map coordinate of the element's entrance [m] (the exit stays: the length changes).
  void set_z0(double v);
  /// Sets the map coordinate of the element's exit [m].
  void set_z1(double v);
};

/// Static 3-d magnetic field map: B = uniform part - grad(PhiM) + curl(A), potentials sampled on one mesh (tricubic); geometry in m; E = 0.
class Static_Magnetic_FieldMap : public GenericField {
public:
  /// Map from the potentials Ax, Ay, Az, PhiM [mT mm] on the nodes (a default mesh stands for zeros); x0, y0 [m] node (0, 0, *), steps hx, hy, hz [m], length [m] (negative: to the last node plane).
  Static_Magnetic_FieldMap(Mesh3d const &Ax = DefaultMesh3d, Mesh3d const &Ay = DefaultMesh3d,
                           Mesh3d const &Az = DefaultMesh3d, Mesh3d const &PhiM = DefaultMesh3d, double x0 = 0.0,
                           double y0 = 0.0, double hx = 1.0, double hy = 1.0, double hz = 1.0, double length = -1.0);
  /// Map from sampled Bx, By, Bz [T] (one shape); geometry [m] as in the potential form; cutoff [1] as in set_Bx_By_Bz.
  Static_Magnetic_FieldMap(Mesh3d const &Bx, Mesh3d const &By, Mesh3d const &Bz, double x0, double y0, double hx,
                           double hy, double hz, double length = -1.0, double cutoff = 1.0);
  /// Replaces the field by potentials computed from samples Bx, By, Bz [T]: cutoff > 0 [1] spectral split keeping modes up to cutoff times Nyquist; cutoff <= 0 boundary integrals.
  void set_Bx_By_Bz(Mesh3d Bx, Mesh3d By, Mesh3d Bz, double cutoff = 1.0);
  /// Divergence of B [T/mm] at x, y [mm], z [mm from the entrance] (a check of the map).
  double get_divB(double x, double y, double z) const;  // [T/mm] at x, y, z [mm]
  /// Magnetic scalar potential on the nodes [mT mm].
  Mesh3d get_PhiM() const;
  /// Vector potential Ax on the nodes [mT mm].
  Mesh3d get_Ax() const;
  /// Vector potential Ay on the nodes [mT mm].
  Mesh3d get_Ay() const;
  /// Vector potential Az on the nodes [mT mm].
  Mesh3d get_Az() const;
  /// Number of mesh nodes along x [1].
  double get_nx() const;
  /// Number of mesh nodes along y [1].
  double get_ny() const;
  /// Number of mesh nodes along z [1].
  double get_nz() const;
  /// Mesh step along x [m].
  double get_hx() const;
  /// Mesh step along y [m].
  double get_hy() const;
  /// Mesh step along z [m].
  double get_hz() const;
  /// x of the first node column, lower edge of the map [m].
  double get_x0() const;
  /// y of the first node row, lower edge of the map [m].
  double get_y0() const;
  /// Map coordinate of the element's entrance [m].
  double get_z0() const;
  /// Map coordinate of the element's exit [m].
  double get_z1() const;
  /// Upper x edge of the map [m].
  double get_x1() const;
  /// Upper y edge of the map [m].
  double get_y1() const;
  /// Sets the mesh step along x [m].
  void set_hx(double v);
  /// Sets the mesh step along y [m].
  void set_hy(double v);
  /// Sets the mesh step along z [m].
  void set_hz(double v);
  /// Sets x of the first node column [m].
  void set_x0(double v);
  /// Sets y of the first node row [m].
  void set_y0(double v);
  /// Sets the map coordinate of the element's entrance [m] (the exit stays: the length changes).
  void set_z0(double v);
  /// Sets the map coordinate of the element's exit [m].
  void set_z1(double v);
};

/// Static magnetic field from on-axis Bz(z) samples, expanded off axis paraxially (linear interpolation; the _CINT class: cubic).
template <class MESH>
class Static_Magnetic_FieldMap_1d : public GenericField {
public:
  /// Map from Bz samples [T] at z = i hz, hz [m], length [m] (negative: to the last node).
  Static_Magnetic_FieldMap_1d(Mesh1d const &Bz, double hz, double length = -1.0);
  /// Placeholder: four zero samples, zero spacing and length.
  Static_Magnetic_FieldMap_1d();
  /// Gaussian smoothing of the samples, width s in mesh nodes [1].
  void set_smooth(double s);
  /// Mesh step along z [m].
  double get_hz() const;
  /// Map coordinate of the element's entrance [m].
  double get_z0() const;
  /// Map coordinate of the element's exit [m].
  double get_z1() const;
  /// Number of mesh nodes along z [1].
  double get_nz() const;
  /// Sets the mesh step along z [m].
  void set_hz(double h);
  /// Sets the map coordinate of the element's entrance [m] (the exit stays: the length changes).
  void set_z0(double v);
  /// Sets the map coordinate of the element's exit [m].
  void set_z1(double v);
  /// Uniform magnetic field added inside the element (Bx, By, Bz) [T].
  const StaticVector<3> &get_static_Bfield() const;
  /// Sets a uniform magnetic field added inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz);
};
%template(Static_Magnetic_FieldMap_1d) Static_Magnetic_FieldMap_1d< Mesh1d_LINT >;
%template(Static_Magnetic_FieldMap_1d_CINT) Static_Magnetic_FieldMap_1d< Mesh1d_CINT >;

/// Static cylindrically symmetric magnetic field Br(r, z), Bz(r, z) on a (z, r) mesh (bilinear; the _CINT class: bicubic).
template <class MESH>
class Static_Magnetic_FieldMap_2d : public GenericField {
public:
  /// Map from Br, Bz samples [T] of one shape (Nz, Nr), rows along z; steps hr, hz [m]; length [m] (negative: to the last node).
  Static_Magnetic_FieldMap_2d(Mesh2d const &Br, Mesh2d const &Bz, double hr, double hz, double length = -1.0);
  /// Placeholder: 4 x 4 zero samples, zero spacings and length.
  Static_Magnetic_FieldMap_2d();
  /// Mesh step along r [m].
  double get_hr() const;
  /// Mesh step along z [m].
  double get_hz() const;
  /// Map coordinate of the element's entrance [m].
  double get_z0() const;
  /// Map coordinate of the element's exit [m].
  double get_z1() const;
  /// Number of mesh nodes along z [1].
  double get_nz() const;
  /// Number of mesh nodes along r [1].
  double get_nr() const;
  /// Sets the mesh step along r [m].
  void set_hr(double h);
  /// Sets the mesh step along z [m].
  void set_hz(double h);
  /// Sets the map coordinate of the element's entrance [m] (the exit stays: the length changes).
  void set_z0(double v);
  /// Sets the map coordinate of the element's exit [m].
  void set_z1(double v);
  /// Uniform magnetic field added inside the element (Bx, By, Bz) [T].
  const StaticVector<3> &get_static_Bfield() const;
  /// Sets a uniform magnetic field added inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz);
};
%template(Static_Magnetic_FieldMap_2d) Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >;
%template(Static_Magnetic_FieldMap_2d_CINT) Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >;

%quolvar_element_class(27, Static_Electric_FieldMap)
%quolvar_element_class(28, Static_Magnetic_FieldMap)
%quolvar_element_class(29, Static_Magnetic_FieldMap_1d< Mesh1d_CINT >)
%quolvar_element_class(30, Static_Magnetic_FieldMap_1d< Mesh1d_LINT >)
%quolvar_element_class(31, %arg(Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >))
%quolvar_element_class(32, %arg(Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >))
