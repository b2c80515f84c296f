/*
 * Implements an RF element read from complex 3D meshes of E and/or B, on a Cartesian grid or a
 * cylindrical (r, theta in mrad, z) one, for a linearly and a cubically interpolated mesh type.
 * The constructors check the geometry in init_geometry, copy the component meshes into vector
 * meshes, then call update_splines. set_cylindrical rotates the stored transverse components
 * between Cartesian and polar, and set_smooth convolves the samples with a Gaussian through FFTW.
 * Both call update_splines after changing the samples, so the cubic copies follow.
 * get_field_complex folds x, y into the box by mirror images, reads the mesh, applies the time
 * factor, the reflection signs and the static B.
 */
#include "RF_FieldMap.hh"
#include "FieldBox.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fftw3.h>

#include "Beam.hh"
#include "Quolvar.hh"
#include "fftw_planner.hh"
#include "cubic_bspline_prefilter.hh"
#include "parallel_for.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double mrad_per_rad = 1e3;
  constexpr double mrad_per_turn = 6283.185307179586;  // 2 pi 1000
  // Equals 4 pi rad in mrad, so hy may cover up to two turns per node step.
  constexpr double max_angular_step = 2.0 * mrad_per_turn;  // [mrad] 4 pi: at least one step per turn
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  typedef std::complex<double> C;

  bool same_shape(const ComplexMesh3d &a, const ComplexMesh3d &b)
  {
    return a.nx == b.nx && a.ny == b.ny && a.nz == b.nz;
  }

  // Folds a transverse offset d from the box corner into [0, w] by mirror images at the box
  // edges (period 2w); flips `flag` at every odd number of reflections. A box without width
  // reads its single node.
  inline double fold(double d, double w, bool &flag)
  {
    // Example with w = 2: d = -3 gives |d| = 3 > w, so a = 1 after two reflections and no net
    // flip; d = 5 reduces to fmod 1 with no flip.
    flag = d < 0.0;
    double a = std::fabs(d);
    if (!(w > 0.0))
      return 0.0;
    if (a >= 2.0 * w)
      a = std::fmod(a, 2.0 * w);
    if (a > w) {
      a = 2.0 * w - a;
      flag = !flag;
    }
    return a;
  }
}

template <class MESH>
bool RF_FieldMap<MESH>::valid_angular_step(double hy_mrad)
{
  return hy_mrad > 0.0 && hy_mrad <= max_angular_step;
}

template <class MESH>
void RF_FieldMap<MESH>::init_geometry(const ComplexMesh3d &first, double x0_, double y0_, double hx_, double hy_,
                                      double hz_, double length, double frequency, double direction_, double P_map_,
                                      double P_actual_)
{
  // mesh origin, steps, frequency and powers that give a finite field: refused before anything is set
  // (hy is checked once more as an angle by set_cylindrical)
  if (!is_mesh_step(hx_) || !std::isfinite(hy_) || !is_mesh_step(hz_))
    throw std::invalid_argument("RF_FieldMap(): the mesh steps hx and hz must be positive and finite, hy finite");
  // Every check comes before the first assignment, so a refused argument leaves the object
  // untouched.
  if (!std::isfinite(x0_) || !std::isfinite(y0_))
    throw std::invalid_argument("RF_FieldMap(): the mesh origin x0, y0 must be finite");
  check_drive("RF_FieldMap()", frequency, P_map_, P_actual_);
  set_drive(frequency, direction_, P_map_, P_actual_);
  // The shape is taken from `first`; fill then checks the other components against it.
  nx = first.nx, ny = first.ny, nz = first.nz;
  cylindrical = false;
  z0 = 0.0;
  xa = mm_per_m * x0_, ya = mm_per_m * y0_;
  // Metres become mm; hy is scaled by 1000 as well, which gives mrad when the map is later made
  // cylindrical.
  hx = mm_per_m * hx_, hy = mm_per_m * hy_, hz = mm_per_m * hz_;
  smooth_width = 0.0;
  // One automatic step per mesh interval along z.
  set_automatic_nsteps(int(nz) - 1);
  set_length(length);
  init_bounding_box();
}

template <class MESH>
void RF_FieldMap<MESH>::fill(MESH &mesh, const ComplexMesh3d &X, const ComplexMesh3d &Y, const ComplexMesh3d &Z)
{
  if (!same_shape(X, Y) || !same_shape(X, Z))
    throw std::invalid_argument("RF_FieldMap(): the field meshes must all have the same shape");
  mesh.resize(nx, ny, nz);
  // Copies by flat index, which relies on the shape check above for equal sizes.
  for (size_t n = 0; n < X.data.size(); ++n)
    mesh.data[n] = StaticVector<3, C>(X.data[n], Y.data[n], Z.data[n]);
}

template <class MESH>
RF_FieldMap<MESH>::RF_FieldMap(const ComplexMesh3d &Ex, const ComplexMesh3d &Ey, const ComplexMesh3d &Ez,
                               const ComplexMesh3d &Bx, const ComplexMesh3d &By, const ComplexMesh3d &Bz, double x0_,
                               double y0_, double hx_, double hy_, double hz_, double length, double frequency,
                               double direction_, double P_map_, double P_actual_)
{
  // Together with fill's checks of (Ex, Ey, Ez) and (Bx, By, Bz), this makes all six meshes the
  // same shape.
  if (!same_shape(Ex, Bx))
    throw std::invalid_argument("RF_FieldMap(): the field meshes must all have the same shape");
  init_geometry(Ex, x0_, y0_, hx_, hy_, hz_, length, frequency, direction_, P_map_, P_actual_);
  no_Efield = no_Bfield = false;
  fill(Efield, Ex, Ey, Ez);
  fill(Bfield, Bx, By, Bz);
  update_splines();
}

// The three unnamed doubles only select this overload, which builds a map with B only; the next
// one builds E only.
template <class MESH>
RF_FieldMap<MESH>::RF_FieldMap(double, double, double, const ComplexMesh3d &Bx, const ComplexMesh3d &By,
                               const ComplexMesh3d &Bz, double x0_, double y0_, double hx_, double hy_, double hz_,
                               double length, double frequency, double direction_, double P_map_, double P_actual_)
{
  init_geometry(Bx, x0_, y0_, hx_, hy_, hz_, length, frequency, direction_, P_map_, P_actual_);
  no_Efield = true, no_Bfield = false;
  fill(Bfield, Bx, By, Bz);
  update_splines();
}

template <class MESH>
RF_FieldMap<MESH>::RF_FieldMap(const ComplexMesh3d &Ex, const ComplexMesh3d &Ey, const ComplexMesh3d &Ez, double,
                               double, double, double x0_, double y0_, double hx_, double hy_, double hz_,
                               double length, double frequency, double direction_, double P_map_, double P_actual_)
{
  init_geometry(Ex, x0_, y0_, hx_, hy_, hz_, length, frequency, direction_, P_map_, P_actual_);
  no_Efield = false, no_Bfield = true;
  fill(Efield, Ex, Ey, Ez);
  update_splines();
}

template <class MESH>
RF_FieldMap<MESH>::RF_FieldMap()
{
  set_automatic_nsteps(0);
  init_bounding_box();
}

template <class MESH>
void RF_FieldMap<MESH>::set_length(double L)
{
  // A negative L means the mesh's own length: with nz = 101 and hz = 2 mm, z1 = 200 mm. Otherwise
  // L in metres is measured from z0.
  z1 = L < 0.0 ? (double(nz) - 1.0) * hz : mm_per_m * L + z0;
}

template <class MESH>
void RF_FieldMap<MESH>::set_hy(double v)
{
  // In a cylindrical map hy is an angle, so only steps that valid_angular_step accepts are stored.
  if (cylindrical && !valid_angular_step(mm_per_m * v)) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "set_hy() requires an angular step in (0, 4*pi] rad for a cylindrical map\n";
    return;
  }
  hy = mm_per_m * v;
  init_bounding_box();
}

template <class MESH>
void RF_FieldMap<MESH>::init_bounding_box()
{
  if (!cylindrical) {
    x0 = xa, y0 = ya;
    width_x = (double(nx) - 1.0) * hx;
    width_y = (double(ny) - 1.0) * hy;
    return;
  }
  const double inf = std::numeric_limits<double>::infinity();
  // The Cartesian box of a cylindrical map is the extent of all node positions (r_i cos theta_j,
  // r_i sin theta_j). r2_max bounds the radius accepted by get_field_complex.
  double xmin = inf, ymin = inf, xmax = -inf, ymax = -inf;
  r2_max = -inf;
  for (size_t i = 0; i < nx; ++i) {
    const double r = xa + double(i) * hx;
    r2_max = std::max(r2_max, r * r);
    for (size_t j = 0; j < ny; ++j) {
      const double theta = (ya + double(j) * hy) / mrad_per_rad;
      const double x = r * std::cos(theta), y = r * std::sin(theta);
      xmin = std::min(xmin, x), xmax = std::max(xmax, x);
      ymin = std::min(ymin, y), ymax = std::max(ymax, y);
    }
  }
  x0 = xmin, y0 = ymin;
  width_x = xmax - xmin, width_y = ymax - ymin;
}

template <class MESH>
void RF_FieldMap<MESH>::update_splines()
{
  if constexpr (cubic) {
    // An absent field gets an empty mesh, so the prefilter has no samples to process.
    Efield_spline = no_Efield ? MESH() : Efield;
    Bfield_spline = no_Bfield ? MESH() : Bfield;
    cubic_bspline_prefilter::make_interpolating(Efield_spline);
    cubic_bspline_prefilter::make_interpolating(Bfield_spline);
  }
}

template <class MESH>
void RF_FieldMap<MESH>::set_cylindrical(bool b)
{
  apply_cylindrical(b);
  update_splines();
}

template <class MESH>
void RF_FieldMap<MESH>::apply_cylindrical(bool b)
{
  if (b == cylindrical)
    return;
  // A refused switch keeps both the flag and the samples as they were.
  if (b && !valid_angular_step(hy)) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "set_cylindrical() requires an angular step in (0, 4*pi] rad\n";
    return;
  }
  cylindrical = b;
  init_bounding_box();
  // Switching on rotates (Ex, Ey) by the node angle into (Er, Etheta); switching off applies the
  // inverse rotation by -alpha.
  const double s = b ? 1.0 : -1.0;
  auto rotate = [&](MESH &mesh) {
    for (size_t i = 0; i < nx; ++i)
      for (size_t j = 0; j < ny; ++j) {
        const double alpha = s * (ya + double(j) * hy) / mrad_per_rad;
        const double c = std::cos(alpha), sn = std::sin(alpha);
        for (size_t k = 0; k < nz; ++k) {
          auto &v = mesh.elem(i, j, k);
          const C p = v[0], q = v[1];
          v[0] = c * p + sn * q;
          v[1] = -sn * p + c * q;
        }
      }
  };
  if (!no_Efield)
    rotate(Efield);
  if (!no_Bfield)
    rotate(Bfield);
}

template <class MESH>
ComplexField RF_FieldMap<MESH>::get_field_complex(double x, double y, double z, double t) const
{
  warn_if_t0_unset("RF_FieldMap");
  const ComplexField lost{StaticVector<3, C>(C(NaN), C(NaN), C(NaN)), StaticVector<3, C>(C(NaN), C(NaN), C(NaN))};
  // A NaN z marks the particle as lost, while a z outside the field box or outside [0, z1] in map
  // coordinates returns the default field instead.
  if (std::isnan(z))
    return lost;
  if (!in_field_box(z, z1 - z0))
    return {};
  const double zm = z + z0;
  if (zm < 0.0 || zm > z1)
    return {};
  if (!std::isfinite(x) || !std::isfinite(y))  // the particle stops; no mesh index is formed
    return lost;

  bool flag_x, flag_y;
  // After folding, ax and ay lie in [0, width], measured from the box corner x0, y0.
  const double ax = fold(x - x0, width_x, flag_x);
  const double ay = fold(y - y0, width_y, flag_y);

  ComplexField F;
  if (!cylindrical) {
    const double i = ax / hx, j = ay / hy, k = zm / hz;
    if (!no_Efield)
      F.first = E_read()(i, j, k);
    if (!no_Bfield)
      F.second = B_read()(i, j, k);
  } else {
    const double X = x0 + ax, Y = y0 + ay;
    // A point beyond the largest mesh radius is lost rather than given the edge value.
    if (X * X + Y * Y > r2_max)
      return lost;
    const double r = std::hypot(X, Y);
    const double theta = std::atan2(Y, X);
    // On the axis c = s = 0, so the transverse components read there vanish.
    const double c = r == 0.0 ? 0.0 : X / r, s = r == 0.0 ? 0.0 : Y / r;
    const double i = (r - xa) / hx, k = zm / hz;
    double j = (mrad_per_rad * theta - ya) / hy;
    // wrap by whole turns into [0, ny): P steps per turn (P >= 1 for accepted steps)
    const double P = std::round(mrad_per_turn / hy);
    if (j < 0.0)
      j += P * std::ceil(-j / P);
    if (j >= double(ny))
      j -= P * (std::floor((j - double(ny)) / P) + 1.0);
    if (j < 0.0)
      j = 0.0;
    auto to_cartesian = [c, s](const StaticVector<3, C> &v) {
      return StaticVector<3, C>(c * v[0] - s * v[1], s * v[0] + c * v[1], v[2]);
    };
    if (!no_Efield)
      F.first = to_cartesian(E_read()(i, j, k));
    if (!no_Bfield)
      F.second = to_cartesian(B_read()(i, j, k));
  }

  // The time factor has no phi term. amplitude scales both E and B.
  const double phase = direction * omega * (t - get_t0());
  const C factor = amplitude * C(std::cos(phase), std::sin(phase));
  // the reversed wave is the time-reversed mode: E(t) -> E(-t), B(t) -> -B(-t) (Faraday)
  const C factor_B = direction < 0.0 ? -factor : factor;
  for (size_t n = 0; n < 3; ++n) {
    F.first[n] *= factor;
    F.second[n] *= factor_B;
  }
  // reflection at x = const: E polar (Ex flips), B axial (By, Bz flip); likewise in y
  if (flag_x) {
    F.first[0] = -F.first[0];
    F.second[1] = -F.second[1];
    F.second[2] = -F.second[2];
  }
  if (flag_y) {
    F.first[1] = -F.first[1];
    F.second[0] = -F.second[0];
    F.second[2] = -F.second[2];
  }
  for (size_t n = 0; n < 3; ++n)
    F.second[n] += static_Bfield[n];
  // A B-only map reports a loss through E too, so a check on E sees the NaN.
  if (no_Efield && std::isnan(F.second[0].real()))
    F.first = StaticVector<3, C>(C(NaN), C(NaN), C(NaN));
  return F;
}

template <class MESH>
std::pair<StaticVector<3>, StaticVector<3>> RF_FieldMap<MESH>::get_field(double x, double y, double z, double t) const
{
  return real_part(get_field_complex(x, y, z, t));
}

template <class MESH>
void RF_FieldMap<MESH>::set_smooth(double s)
{
  smooth_samples(s);
  update_splines();
}

template <class MESH>
void RF_FieldMap<MESH>::smooth_samples(double s)
{
  // The width is stored even when nothing is smoothed.
  smooth_width = s;
  // A Cartesian map only, and a width that is a number other than 0; a map without nodes is left.
  if (cylindrical || s == 0.0 || std::isnan(s) || nx == 0 || ny == 0 || nz == 0)
    return;
  if (no_Efield && no_Bfield)
    return;
  // Each axis is doubled and filled with a mirror copy, so the circular FFT convolution reflects
  // at the map edges instead of wrapping one edge onto the other.
  const size_t Nx = 2 * nx, Ny = 2 * ny, Nz = 2 * nz, Ntot = Nx * Ny * Nz;
  const size_t T = Quolvar::number_of_threads;
  // two arrays of 2nx x 2ny x 2nz, transformed in place: the kernel (then its spectrum) and the
  // work array (a component, its spectrum, then the smoothed component)
  fftw_complex *kernel = fftw_alloc_complex(Ntot), *work = fftw_alloc_complex(Ntot);
  std::vector<unsigned char> mask(nx * ny * nz);  // one byte per node: chunks never share a word
  fftw_plan PK = nullptr, PF = nullptr, PB = nullptr;
  if (kernel && work) {
    // FFTW planning, and plan destruction in Release, run under Quolvar's planner mutex.
    std::lock_guard<std::mutex> lock(Quolvar::fftw_planner_mutex());
    Quolvar::fftw_set_planner_threads(T);
    PK = fftw_plan_dft_3d(int(Nx), int(Ny), int(Nz), kernel, kernel, FFTW_FORWARD, Quolvar::fftw_fixed_planning);
    PF = fftw_plan_dft_3d(int(Nx), int(Ny), int(Nz), work, work, FFTW_FORWARD, Quolvar::fftw_fixed_planning);
    PB = fftw_plan_dft_3d(int(Nx), int(Ny), int(Nz), work, work, FFTW_BACKWARD, Quolvar::fftw_fixed_planning);
  }
  struct Release {  // plans and arrays go on every path out
    fftw_plan *plans;
    fftw_complex **arrays;
    ~Release()
    {
      std::lock_guard<std::mutex> lock(Quolvar::fftw_planner_mutex());
      for (int i = 0; i < 3; ++i)
        if (plans[i])
          fftw_destroy_plan(plans[i]);
      for (int i = 0; i < 2; ++i)
        if (arrays[i])
          fftw_free(arrays[i]);
    }
  };
  fftw_plan plans[3] = {PK, PF, PB};
  fftw_complex *arrays[2] = {kernel, work};
  // Declared after the plans and arrays, so its destructor frees them on the early return below
  // and on normal exit.
  const Release release{plans, arrays};
  if (!PK || !PF || !PB)
    return;
  auto at = [Ny, Nz](size_t i, size_t j, size_t k) { return k + Nz * (j + Ny * i); };

  // Gaussian exp(-(di^2 + dj^2 + dk^2)/s^2) over node offsets up to N - 1 either way, unit sum
  std::fill(reinterpret_cast<double *>(kernel), reinterpret_cast<double *>(kernel + Ntot), 0.0);
  for (size_t i = 0; i < nx; ++i)
    for (size_t j = 0; j < ny; ++j)
      for (size_t k = 0; k < nz; ++k) {
        const double di = double(i) / s, dj = double(j) / s, dk = double(k) / s;
        const double w = std::exp(-(di * di + dj * dj + dk * dk));
        // Offset i goes to index i and to the wrapped index Nx - i. For example, nx = 3 (Nx = 6)
        // fills 0, 1, 5, 2 and 4, and index 3 stays 0. The weight is symmetric, so the sign of s
        // does not matter.
        for (size_t ii : {i, i ? Nx - i : i})
          for (size_t jj : {j, j ? Ny - j : j})
            for (size_t kk : {k, k ? Nz - k : k}) {
              kernel[at(ii, jj, kk)][0] = w;
              kernel[at(ii, jj, kk)][1] = 0.0;
            }
      }
  double sum = 0.0;
  for (size_t n = 0; n < Ntot; ++n)
    sum += kernel[n][0];
  // Unit sum: the kernel's zero-frequency term is 1, so a uniform field is kept.
  for (size_t n = 0; n < Ntot; ++n)
    kernel[n][0] /= sum, kernel[n][1] /= sum;
  fftw_execute(PK);

  const double norm = double(Ntot);
  auto smooth_component = [&](MESH &mesh, size_t c) {
    parallel_for(T, size_t(0), nx, [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        for (size_t j = 0; j < ny; ++j)
          for (size_t k = 0; k < nz; ++k) {
            C &v = mesh.elem(i, j, k)[c];
            const size_t node = k + nz * (j + ny * i);
            // a NaN part marks a region without field: it takes no part and stays NaN
            mask[node] = std::isnan(v.real()) || std::isnan(v.imag());
            if (mask[node])
              v = 0.0;
            // Indices i and Nx - 1 - i together cover all of [0, Nx), so every entry of work is
            // written and it needs no clearing.
            for (size_t ii : {i, Nx - 1 - i})
              for (size_t jj : {j, Ny - 1 - j})
                for (size_t kk : {k, Nz - 1 - k}) {
                  work[at(ii, jj, kk)][0] = v.real();
                  work[at(ii, jj, kk)][1] = v.imag();
                }
          }
    });
    fftw_execute(PF);
    parallel_for(T, size_t(0), Ntot, [&](size_t, size_t lo, size_t hi) {
      for (size_t n = lo; n < hi; ++n) {
        const C p = C(work[n][0], work[n][1]) * C(kernel[n][0], kernel[n][1]);
        work[n][0] = p.real(), work[n][1] = p.imag();
      }
    });
    // FFTW's backward transform is unnormalised, which is why the result is divided by Ntot below.
    fftw_execute(PB);
    parallel_for(T, size_t(0), nx, [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        for (size_t j = 0; j < ny; ++j)
          for (size_t k = 0; k < nz; ++k) {
            C &v = mesh.elem(i, j, k)[c];
            // The mask is rewritten for each component before it is read, so one byte array serves
            // all six.
            v = mask[k + nz * (j + ny * i)] ? C(NaN) : C(work[at(i, j, k)][0], work[at(i, j, k)][1]) / norm;
          }
    });
  };
  for (size_t c = 0; c < 3 && !no_Efield; ++c)
    smooth_component(Efield, c);
  for (size_t c = 0; c < 3 && !no_Bfield; ++c)
    smooth_component(Bfield, c);
}

// These two instantiations are the only mesh types compiled in this file.
template class RF_FieldMap<TMesh3d_LINT<StaticVector<3, std::complex<double>>>>;
template class RF_FieldMap<TMesh3d_CINT<StaticVector<3, std::complex<double>>>>;
