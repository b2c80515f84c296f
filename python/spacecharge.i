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
class SpaceCharge {
public:
  virtual ~SpaceCharge();
  // Forces [MeV/m] on the good particles, one row per particle of the bunch.
  MatrixNd compute_force(const Bunch6d &bunch);
  MatrixNd compute_force(const Bunch6dT &bunch);
};

template <typename G>
class SpaceCharge_PIC : public SpaceCharge {
public:
  SpaceCharge_PIC(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16);
  SpaceCharge_PIC(const SpaceCharge_PIC<G> &other);
  virtual ~SpaceCharge_PIC();
  void set_smooth(double s);
  double get_smooth() const;
  void set_velocity_slices(size_t n);
  size_t get_velocity_slices();
  void set_mirror_charge_tolerance(double t);
  double get_mirror_charge_tolerance() const;
  void set_mirror(const MatrixNd &M);
  void set_mirror(double z);
  void set_mirror(double x, double y, double z, double a, double b, double c);
  void set_mirror(double x, double y, double z);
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

class SpaceCharge_PIC_LongCylinder : public SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_LongCylinder > {
public:
  SpaceCharge_PIC_LongCylinder(size_t Nx = 1, size_t Ny = 1, size_t Nz = 1, double R = 1.0);
  virtual ~SpaceCharge_PIC_LongCylinder();
  void set_aperture(double R);
  double get_aperture() const;
};

class SpaceCharge_PIC_HorizontalPlates : public SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_HorizontalPlates > {
public:
  SpaceCharge_PIC_HorizontalPlates(size_t Nx = 1, size_t Ny = 1, size_t Nz = 1, double h = 1.0);
  virtual ~SpaceCharge_PIC_HorizontalPlates();
  void set_half_gap(double h);
  double get_half_gap() const;
};

class SpaceCharge_P2P : public SpaceCharge {
public:
  SpaceCharge_P2P();
  virtual ~SpaceCharge_P2P();
  void set_Dmin(double d);
  double get_Dmin() const;
};
