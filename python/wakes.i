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

/// Short-range wake of an accelerating structure from its iris radius, gap and period (longitudinal and transverse), applied through a binned convolution.
class ShortRangeWakefield : public CollectiveEffect {
public:
  /// Uniform structure: iris radius a, gap g, period L [m]; one cell without offset.
  ShortRangeWakefield(double a = 1.0, double g = 1.0, double L = 1.0);
  /// Tapered structure: entrance and exit values (vectors of two entries) of a, g, L [m], over ncells cells.
  ShortRangeWakefield(const VectorNd &a, const VectorNd &g, const VectorNd &L, size_t ncells);
  virtual ~ShortRangeWakefield();
  /// Number of longitudinal bins of the bunch for the wake convolution.
  void set_nbins(size_t n);
  /// New random cell offsets, uniform in [-dx/2, dx/2) and [-dy/2, dy/2) [mm].
  void scatter_cells(double dx, double dy);
  %quolvar_matrix_compute_force
  /// Longitudinal wake at distance s [m] behind the source (s < 0) [V/(pC m)].
  double w_long(double s) const;
  /// Transverse wake at distance s [m] behind the source (s < 0) [V/(pC m mm)].
  double w_transv(double s) const;
};

/// Wake given by tables of the transverse and longitudinal wakes at steps hz behind the source (linear interpolation; Wakefield_1d_CINT: cubic).
template <class Mesh>
class Wakefield_1d : public CollectiveEffect {
public:
  /// Wakes from tables Wt [V/(pC m mm)] and Wl [V/(pC m)] sampled at steps hz [m] behind the source; nbins longitudinal bins.
  Wakefield_1d(const Mesh1d &Wt, const Mesh1d &Wl, double hz, size_t nbins = 63);
  /// Transverse wake from a table Wt [V/(pC m mm)] sampled at steps hz [m]; nbins longitudinal bins.
  Wakefield_1d(const Mesh1d &Wt, double hz, size_t nbins = 63);
  /// Empty wake tables with nbins longitudinal bins.
  Wakefield_1d(size_t nbins);
  /// Empty wake tables.
  Wakefield_1d();
  virtual ~Wakefield_1d();
  /// Longitudinal wake at distance s [m] behind the source (s < 0) [V/(pC m)].
  double w_long(double s) const;
  /// Transverse wake at distance s [m] behind the source (s < 0) [V/(pC m mm)].
  double w_transv(double s) const;
  /// Sets the sample step of the tables [m].
  void set_hz(double hz);
  /// Sample step of the tables [m].
  double get_hz() const;
  /// Number of longitudinal bins of the bunch for the wake convolution.
  void set_nbins(size_t n);
};
%template(Wakefield_1d) Wakefield_1d< Mesh1d_LINT >;
%template(Wakefield_1d_CINT) Wakefield_1d< Mesh1d_CINT >;

/// Resistive-wall wake of a round pipe of given radius and conductivity (or material).
class ResistiveWallWake : public CollectiveEffect {
public:
  /// Wall of the named material; the radius comes from the element's aperture.
  ResistiveWallWake(std::string material);
  /// Wall of conductivity [S/m]; the radius comes from the element's aperture.
  ResistiveWallWake(double conductivity);
  /// Pipe of radius [m] with a wall of conductivity [S/m].
  ResistiveWallWake(double radius, double conductivity);
  /// Pipe of radius [m] with a wall of the named material.
  ResistiveWallWake(double radius, std::string material);
  /// Radius and conductivity 0.
  ResistiveWallWake();
  virtual ~ResistiveWallWake();
  /// Number of longitudinal bins of the bunch for the wake convolution.
  void set_nbins(size_t n);
  /// Longitudinal wake at distance s [m] behind the source (s < 0) [V/(pC m)].
  double w_long(double s) const;
  /// Transverse wake at distance s [m] behind the source (s < 0) [V/(pC m mm)].
  double w_transv(double s) const;
};

/// Long-range transverse dipole modes: damped sinusoids A exp(pi s/(Q lambda)) sin(2 pi s/lambda) per mode, tables by rows (slices along the element) and columns (modes).
class LongRangeWakefield : public CollectiveEffect {
public:
  /// Modes with amplitudes A [V/(pC m mm)], frequencies f1 [GHz], quality factors Q [1], polarisation angles [deg], over the span S_start to S_end [m] of the element (S_end = -1: its whole length).
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, const MatrixNd &polarization,
                     double S_start, double S_end);
  /// Modes with amplitudes A [V/(pC m mm)], frequencies f1 [GHz], quality factors Q [1], in both planes, over the span S_start to S_end [m].
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, double S_start, double S_end);
  /// Modes with amplitudes A [V/(pC m mm)], frequencies f1 [GHz], quality factors Q [1] and polarisation angles [deg], over the whole element.
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, const MatrixNd &polarization);
  /// Modes with amplitudes A [V/(pC m mm)], frequencies f1 [GHz] and quality factors Q [1], in both planes, over the whole element.
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q);
  virtual ~LongRangeWakefield();
  /// Transverse wake at distance s [m] behind the source (s < 0) [V/(pC m mm)].
  double w_transv(double s) const;
  /// Number of longitudinal bins of the bunch for the wake convolution.
  void set_nbins(size_t n);
  /// Fills one (N, 3) force table [MeV/m] per bunch of the train at S_mm over a step dS_mm [mm]; returns the created particles (none).
  Beam compute_force(std::valarray<MatrixNd> &force, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector());
  /// Fills the (N, 3) force table [MeV/m] of the bunch at S_mm over a step dS_mm [mm]; returns the created particles (none).
  Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector());
  /// Refused: time-domain bunches get no long-range wake (force table [MeV/m] left empty, dt_mm [mm/c]).
  Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt_mm);
};

%quolvar_collective_effect_class(6, LongRangeWakefield)
%quolvar_collective_effect_class(9, ResistiveWallWake)
%quolvar_collective_effect_class(10, ShortRangeWakefield)
%quolvar_collective_effect_class(13, Wakefield_1d< Mesh1d_CINT >)
%quolvar_collective_effect_class(14, Wakefield_1d< Mesh1d_LINT >)
