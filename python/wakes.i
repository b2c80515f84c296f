// Wakefields seen from Python: the short-range structure wake, the tabulated wakes (linear and
// cubic tables), the resistive wall of a round pipe and the long-range dipole modes. Effects are
// held by shared pointers; adding one to an element stores a clone bound to that element.
//
// Units pass unconverted: lengths in m (iris radius, gap, period, pipe radius, table step hz,
// the S span of the long-range modes), conductivity in S/m, mode frequencies in GHz,
// polarisation angles in degrees; wake distances s in m, negative behind the source; wakes in
// V/(pC m) (longitudinal) and V/(pC m mm) (transverse). Forces of any effect on a bunch come as
// NumPy arrays from CollectiveEffect.compute_force(effect, bunch, S_mm, dS_mm).
%{
#include "LongRangeWakefield.hh"
#include "ResistiveWallWake.hh"
#include "ShortRangeWakefield.hh"
#include "Wakefield_1d.hh"
%}

%shared_ptr(ShortRangeWakefield)
%shared_ptr(Wakefield_1d< Mesh1d_LINT >)
%shared_ptr(Wakefield_1d< Mesh1d_CINT >)
%shared_ptr(ResistiveWallWake)
%shared_ptr(LongRangeWakefield)

class Beam;
class BeamT;
// The table types of the two instances (typedefs of the library), named as the library names them.
class Mesh1d_LINT;
class Mesh1d_CINT;

// The wake tables of Wakefield_1d are tried after the numbers and counts of the other
// constructors and are not probed: the form taking a table is the fallback of its argument
// count, so its conversion error is what the caller sees.
%typemap(typecheck, precedence=SWIG_TYPECHECK_DOUBLE_ARRAY) const Mesh1d &Wt, const Mesh1d &Wl "$1 = 1;"

class ShortRangeWakefield : public CollectiveEffect {
public:
  ShortRangeWakefield(double a = 1.0, double g = 1.0, double L = 1.0);
  ShortRangeWakefield(const VectorNd &a, const VectorNd &g, const VectorNd &L, size_t ncells);
  virtual ~ShortRangeWakefield();
  void set_nbins(size_t n);
  void scatter_cells(double dx, double dy);
  Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector());
  Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt_mm);
  double w_long(double s) const;
  double w_transv(double s) const;
};

template <class Mesh>
class Wakefield_1d : public CollectiveEffect {
public:
  Wakefield_1d(const Mesh1d &Wt, const Mesh1d &Wl, double hz, size_t nbins = 63);
  Wakefield_1d(const Mesh1d &Wt, double hz, size_t nbins = 63);
  Wakefield_1d(size_t nbins);
  Wakefield_1d();
  virtual ~Wakefield_1d();
  double w_long(double s) const;
  double w_transv(double s) const;
  void set_hz(double hz);
  double get_hz() const;
  void set_nbins(size_t n);
};
%template(Wakefield_1d) Wakefield_1d< Mesh1d_LINT >;
%template(Wakefield_1d_CINT) Wakefield_1d< Mesh1d_CINT >;

class ResistiveWallWake : public CollectiveEffect {
public:
  ResistiveWallWake(std::string material);
  ResistiveWallWake(double conductivity);
  ResistiveWallWake(double radius, double conductivity);
  ResistiveWallWake(double radius, std::string material);
  ResistiveWallWake();
  virtual ~ResistiveWallWake();
  void set_nbins(size_t n);
  double w_long(double s) const;
  double w_transv(double s) const;
};

class LongRangeWakefield : public CollectiveEffect {
public:
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, const MatrixNd &polarization,
                     double S_start, double S_end);
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, double S_start, double S_end);
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, const MatrixNd &polarization);
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q);
  virtual ~LongRangeWakefield();
  double w_transv(double s) const;
  void set_nbins(size_t n);
  Beam compute_force(std::valarray<MatrixNd> &force, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector());
  Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector());
  Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt_mm);
};

%quolvar_collective_effect_class(6, LongRangeWakefield)
%quolvar_collective_effect_class(9, ResistiveWallWake)
%quolvar_collective_effect_class(10, ShortRangeWakefield)
%quolvar_collective_effect_class(13, Wakefield_1d< Mesh1d_CINT >)
%quolvar_collective_effect_class(14, Wakefield_1d< Mesh1d_LINT >)
