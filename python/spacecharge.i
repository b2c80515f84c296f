// Space-charge engines: the interface (forces of a bunch as an (N, 3) array in MeV/m), the
// particle-in-cell engines over the free-space, round-pipe and parallel-plates Green's functions,
// and the pair-summation engine. Engines are held by shared pointers: the module variable
// SC_engine, an element and a Python object can share one engine.
//
// Units at this interface: mesh sizes in nodes; the pipe radius, the plates' half gap and the
// number forms of set_mirror in m (kept in mm); the 7-element mirror form and get_mirror in mm;
// the smoothing width in mesh cells; Dmin in mm.

%{
#include "SpaceCharge.hh"
#include "SpaceCharge_P2P.hh"
#include "SpaceCharge_PIC.hh"
%}

%shared_ptr(SpaceCharge)
%shared_ptr(SpaceCharge_PIC< GreensFunction::IntegratedCoulomb >)
%shared_ptr(SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_LongCylinder >)
%shared_ptr(SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_HorizontalPlates >)
%shared_ptr(SpaceCharge_PIC_LongCylinder)
%shared_ptr(SpaceCharge_PIC_HorizontalPlates)
%shared_ptr(SpaceCharge_P2P)

class Bunch6d;
class Bunch6dT;

%nodefaultctor SpaceCharge;
/// Space-charge engine: computes the forces [MeV/m] of a bunch on its own particles (held by shared pointers: SC_engine, elements and Python may share one).
class SpaceCharge {
public:
  virtual ~SpaceCharge();
  // Forces [MeV/m] on the good particles, one row per particle of the bunch.
  /// Space-charge forces on the good particles of the s-based bunch: (N, 3) array [MeV/m], one row per particle.
  MatrixNd compute_force(const Bunch6d &bunch);
  /// Space-charge forces on the good particles of the time-domain bunch: (N, 3) array [MeV/m], one row per particle.
  MatrixNd compute_force(const Bunch6dT &bunch);
  /// Bytes of per-particle scratch the engine holds (freed when a tracking run ends).
  size_t held_bytes() const;
};

/// Particle-in-cell space charge: velocity slices, each deposited on an Nx x Ny x Nz mesh in its rest frame and convolved with an integrated Green's function (free space; _LongCylinder: grounded round pipe; _HorizontalPlates: grounded plates).
template <typename G>
class SpaceCharge_PIC : public SpaceCharge {
public:
  /// Engine with a mesh of Nx x Ny x Nz nodes.
  SpaceCharge_PIC(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16);
  /// A copy of another engine's settings.
  SpaceCharge_PIC(const SpaceCharge_PIC<G> &other);
  virtual ~SpaceCharge_PIC();
  /// Gaussian smoothing of the charge, width s [mesh cells] (0: off).
  void set_smooth(double s);
  /// Width of the Gaussian smoothing [mesh cells].
  double get_smooth() const;
  /// Number of slices of longitudinal velocity, each solved in its own rest frame.
  void set_velocity_slices(size_t n);
  /// Number of slices of longitudinal velocity.
  size_t get_velocity_slices();
  /// Image charges of the cathode plane are used when (box diagonal / (2 z_lo))^2 >= t [1].
  void set_mirror_charge_tolerance(double t);
  /// Threshold [1] above which image charges of the cathode plane are used.
  double get_mirror_charge_tolerance() const;
  /// Cathode plane from an array: one value z [m], or seven: x, y, z [mm] and the quaternion w, x, y, z [1].
  void set_mirror(const MatrixNd &M);
  /// Cathode plane normal to the z axis at z [m].
  void set_mirror(double z);
  /// Cathode plane through x, y, z [m], turned by the angles a, b, c [rad].
  void set_mirror(double x, double y, double z, double a, double b, double c);
  /// Cathode plane normal to the z axis through x, y, z [m].
  void set_mirror(double x, double y, double z);
  /// The cathode plane: x, y, z [mm] and the quaternion w, x, y, z [1] (NaN x: no mirror).
  MatrixNd get_mirror() const;
  %extend {
    // self = other (mesh size and settings; the boundary size stays); the result refers to self
    // without owning it.
    std::shared_ptr<SpaceCharge_PIC<G> > __assign__(const SpaceCharge_PIC<G> &other)
    {
      $self->assign_settings(other);
      return std::shared_ptr<SpaceCharge_PIC<G> >($self, [](SpaceCharge_PIC<G> *) {});
    }
  }
};

%template(SpaceCharge_PIC_FreeSpace) SpaceCharge_PIC< GreensFunction::IntegratedCoulomb >;
%template(SpaceCharge_PIC_LongCylinder_T) SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_LongCylinder >;
%template(SpaceCharge_PIC_HorizontalPlates_T) SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_HorizontalPlates >;

/// Particle-in-cell space charge inside a grounded round pipe of radius R.
class SpaceCharge_PIC_LongCylinder : public SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_LongCylinder > {
public:
  /// Engine with a mesh of Nx x Ny x Nz nodes inside a pipe of radius R [m].
  SpaceCharge_PIC_LongCylinder(size_t Nx = 1, size_t Ny = 1, size_t Nz = 1, double R = 1.0);
  virtual ~SpaceCharge_PIC_LongCylinder();
  /// Sets the pipe radius R [m].
  void set_aperture(double R);
  /// Pipe radius [m].
  double get_aperture() const;
};

/// Particle-in-cell space charge between two grounded horizontal plates at y = +-h.
class SpaceCharge_PIC_HorizontalPlates : public SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_HorizontalPlates > {
public:
  /// Engine with a mesh of Nx x Ny x Nz nodes between plates of half gap h [m].
  SpaceCharge_PIC_HorizontalPlates(size_t Nx = 1, size_t Ny = 1, size_t Nz = 1, double h = 1.0);
  virtual ~SpaceCharge_PIC_HorizontalPlates();
  /// Sets the half gap h of the plates [m].
  void set_half_gap(double h);
  /// Half gap of the plates [m].
  double get_half_gap() const;
};

/// Space charge by direct summation over all particle pairs (exact Coulomb forces, cost N^2).
class SpaceCharge_P2P : public SpaceCharge {
public:
  /// Pair-summation engine.
  SpaceCharge_P2P();
  virtual ~SpaceCharge_P2P();
  /// Softening distance [mm]: closer pairs count as Dmin apart.
  void set_Dmin(double d);
  /// Softening distance [mm].
  double get_Dmin() const;
};

// The space-charge engine of cvar (declared in core.i) reads back as its own class
// (SpaceCharge_PIC_FreeSpace by default), so that a script sees which engine serves.
%typemap(varout) std::shared_ptr<SpaceCharge> SC_engine {
  {
    const std::shared_ptr<SpaceCharge> &engine = $1;
    if (auto e = std::dynamic_pointer_cast<SpaceCharge_PIC_LongCylinder>(engine))
      $result = SWIG_NewPointerObj(new std::shared_ptr<SpaceCharge_PIC_LongCylinder>(e), $descriptor(std::shared_ptr<SpaceCharge_PIC_LongCylinder> *), SWIG_POINTER_OWN);
    else if (auto e = std::dynamic_pointer_cast<SpaceCharge_PIC_HorizontalPlates>(engine))
      $result = SWIG_NewPointerObj(new std::shared_ptr<SpaceCharge_PIC_HorizontalPlates>(e), $descriptor(std::shared_ptr<SpaceCharge_PIC_HorizontalPlates> *), SWIG_POINTER_OWN);
    else if (auto e = std::dynamic_pointer_cast<SpaceCharge_PIC<GreensFunction::IntegratedCoulomb> >(engine))
      $result = SWIG_NewPointerObj(new std::shared_ptr<SpaceCharge_PIC<GreensFunction::IntegratedCoulomb> >(e), $descriptor(std::shared_ptr<SpaceCharge_PIC<GreensFunction::IntegratedCoulomb> > *), SWIG_POINTER_OWN);
    else if (auto e = std::dynamic_pointer_cast<SpaceCharge_P2P>(engine))
      $result = SWIG_NewPointerObj(new std::shared_ptr<SpaceCharge_P2P>(e), $descriptor(std::shared_ptr<SpaceCharge_P2P> *), SWIG_POINTER_OWN);
    else if (engine)
      $result = SWIG_NewPointerObj(new std::shared_ptr<SpaceCharge>(engine), $descriptor(std::shared_ptr<SpaceCharge> *), SWIG_POINTER_OWN);
    else
      $result = SWIG_Py_Void();
  }
}
