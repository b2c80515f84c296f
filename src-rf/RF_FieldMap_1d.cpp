#include "RF_FieldMap_1d.hh"
#include "FieldBox.hh"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "Beam.hh"
#include "ColumnSinCos.hh"
#include "ParticleColumns.hh"
#include "Pick.hh"
#include "Quolvar.hh"
#include "cubic_bspline_prefilter.hh"
#include "fftw_planner.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double clight = Quolvar::clight;  // [m/s]: E [V/m] omega [rad/mm] r [mm] / c -> B [T]
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  typedef std::complex<double> C;
  constexpr double pi = 3.141592653589793;
  constexpr double steps_per_half_wave = 10.0;  // as the structures take per cell

  // Default step count of an on-axis map: steps_per_half_wave per half wavelength pi / k of the
  // samples' rms wave number, k^2 = <|dE/dz|^2> / <|E|^2> (the differences of neighbouring samples
  // for dE/dz), so that a standing wave sin(k z) over n cells of pi / k gets 10 n steps; at least
  // one step, at most one per node interval.
  int variation_steps(const ComplexMesh1d &E)
  {
    const size_t N = E.n;
    if (N < 2)
      return 1;
    double e2 = 0.0, d2 = 0.0;
    for (size_t i = 0; i < N; ++i)
      e2 += std::norm(E.data[i]);
    for (size_t i = 0; i + 1 < N; ++i)
      d2 += std::norm(E.data[i + 1] - E.data[i]);
    const double kh = std::sqrt((d2 / double(N - 1)) / (e2 / double(N)));  // k times the node spacing
    const double steps = std::ceil(steps_per_half_wave * kh * double(N - 1) / pi);
    return steps >= 1.0 ? int(std::min(steps, double(N - 1))) : 1;  // NaN (no field): one step
  }
}

template <class MESH>
void RF_FieldMap_1d<MESH>::check_direction(const char *who, double d)
{
  if (d != 1.0 && d != -1.0) {
    std::ostringstream text;
    text << who << ": the direction must be +1 or -1 (the sign of omega t in the phase), not " << d;
    throw std::invalid_argument(text.str());
  }
}

template <class MESH>
void RF_FieldMap_1d<MESH>::set_direction(double d)
{
  check_direction("RF_FieldMap_1d::set_direction()", d);
  RF_FieldMapBase::set_direction(d);
}

template <class MESH>
RF_FieldMap_1d<MESH>::RF_FieldMap_1d(const ComplexMesh1d &Ez_, double hz_, double length, double frequency,
                                     double direction_, double P_map_, double P_actual_)
  : Ez_input(Ez_), Ez(Ez_), Ez_spline(Ez_)
{
  if (Ez_.n == 0)
    throw std::invalid_argument("RF_FieldMap_1d(): the on-axis field needs at least one sample");
  check_direction("RF_FieldMap_1d()", direction_);
  set_drive(frequency, direction_, P_map_, P_actual_);
  hz = mm_per_m * hz_;
  z0 = 0.0;
  static_Bfield = StaticVector<3>();
  set_automatic_nsteps(variation_steps(Ez_));
  z1 = length < 0.0 ? (double(Ez.n) - 1.0) * hz : mm_per_m * length + z0;
  update_spline();
}

template <class MESH>
void RF_FieldMap_1d<MESH>::update_spline()
{
  Ez_spline = Ez;
  spline_offset = 0.0;
  Ez2_spline = MESH();
  spline2_offset = 0.0;
  if constexpr (std::is_same_v<MESH, ComplexMesh1d_CINT>) {
    spline_offset = double(cubic_bspline_prefilter::make_extended_interpolating(Ez, Ez_spline));
    ComplexMesh1d second(Ez.n);  // [V/m per node^2] at the sample nodes
    for (size_t i = 0; i < Ez.n; ++i)
      second.data[i] = Ez_spline.deriv2(double(i) + spline_offset);
    spline2_offset = double(cubic_bspline_prefilter::make_extended_interpolating(second, Ez2_spline));
  }
}

template <class MESH>
RF_FieldMap_1d<MESH>::RF_FieldMap_1d()
{
  // no power mapped or applied: no field
  P_map = P_actual = 0.0;
  update_amplitude();
  set_automatic_nsteps(1);
  update_spline();
}

template <class MESH>
void RF_FieldMap_1d<MESH>::set_length(double L)
{
  z1 = L < 0.0 ? (double(Ez.n) - 1.0) * hz : mm_per_m * L + z0;
}

template <class MESH>
ComplexField RF_FieldMap_1d<MESH>::get_field_complex(double x, double y, double z, double t) const
{
  return map_field_complex(x, y, z, t);
}

template <class MESH>
ComplexField RF_FieldMap_1d<MESH>::map_field_complex(double x, double y, double z, double t, const char *class_name) const
{
  warn_if_t0_unset(class_name);
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {  // not a position: the particle stops
    const ComplexVector3d lost = ComplexVector3d(C(NaN), C(NaN), C(NaN));
    return {lost, lost};
  }
  if (!in_field_box(z, grid_box_length(z1 - z0)) || z0 + z < 0.0)
    return {};
  const double v = omega * direction;
  const double theta = v * (t - get_t0());
  const C P = amplitude * C(std::cos(theta), std::sin(theta));
  const double u = node_coordinate(std::min(z0 + z, z1), hz, Ez.n);  // [nodes]; the exit face reads z1

  ComplexField F;
  F.second = ComplexVector3d(C(static_Bfield[0]), C(static_Bfield[1]), C(static_Bfield[2]));
  const MESH &S = Ez_spline;
  if (!mesh_axis_inside(u, Ez.n))  // beyond the samples (or a zero spacing): no RF field
    return F;
  const double us = u + spline_offset;  // [nodes] in the spline
  if (x == 0.0 && y == 0.0) {
    F.first[2] = P * S(us);
    return F;
  }
  const double r2 = x * x + y * y;
  const double k2r2 = direction != 0.0 ? omega * omega * r2 : 0.0;
  const double h2 = hz * hz;
  const C E0 = S(us);
  const C E1 = S.deriv(us) / hz;
  C E2, E3;  // [V/m per node^2, node^3]
  higher_derivatives(u, E2, E3);
  E2 /= h2;
  E3 /= h2 * hz;
  F.first[2] = P * (E0 * (1.0 - k2r2 / 4.0) - E2 * (r2 / 4.0));
  const C a = P * (E1 * (k2r2 / 16.0 - 0.5) + E3 * (r2 / 16.0));
  F.first[0] = x * a;
  F.first[1] = y * a;
  const C b = (C(0.0, v) * P) * (E0 * (0.5 - k2r2 / 16.0) - E2 * (r2 / 16.0)) / clight;  // [T/mm]
  F.second[0] += -y * b;
  F.second[1] += x * b;
  return F;
}

namespace {
  // The on-axis field and its derivatives at one z [V/m per mm^j].
  struct AxisTerms {
    C E0, E1, E2, E3;
  };

  // The paraxial field of map_field_complex at the points (x[k], y[k]) of one z from the time
  // factors (cos, sin) theta in Ex, Ey; k2 = omega^2 (0 without a direction), v = direction omega.
  QUOLVAR_COLUMN_KERNEL void paraxial_field(size_t n, const AxisTerms z, const C amplitude, double k2, double v,
                                            double B0x, double B0y, double B0z, const double *__restrict x,
                                            const double *__restrict y, double *__restrict Ex, double *__restrict Ey,
                                            double *__restrict Ez, double *__restrict Bx, double *__restrict By,
                                            double *__restrict Bz)
  {
    const double ar = amplitude.real(), ai = amplitude.imag();
    const double E0r = z.E0.real(), E0i = z.E0.imag(), E1r = z.E1.real(), E1i = z.E1.imag();
    const double E2r = z.E2.real(), E2i = z.E2.imag(), E3r = z.E3.real(), E3i = z.E3.imag();
    for (size_t k = 0; k < n; ++k) {
      const double xk = x[k], yk = y[k], c = Ex[k], s = Ey[k];
      const bool finite = ((xk - xk) == 0.0) & ((yk - yk) == 0.0);
      const bool axis = (xk == 0.0) & (yk == 0.0);
      const double Pr = ar * c - ai * s, Pi = ar * s + ai * c;  // amplitude e^{i theta}
      const double r2 = xk * xk + yk * yk;
      const double k2r2 = k2 * r2;
      const double fz0 = 1.0 - k2r2 / 4.0, fz2 = r2 / 4.0;
      const double Ar = E0r * fz0 - E2r * fz2, Ai = E0i * fz0 - E2i * fz2;
      const double fr1 = k2r2 / 16.0 - 0.5, fr3 = r2 / 16.0;
      const double Rr = E1r * fr1 + E3r * fr3, Ri = E1i * fr1 + E3i * fr3;
      const double radial = Pr * Rr - Pi * Ri;
      const double qr = 0.0 * Pr - v * Pi, qi = 0.0 * Pi + v * Pr;  // i v times the amplitude
      const double fb0 = 0.5 - k2r2 / 16.0, fb2 = r2 / 16.0;
      const double Dr = E0r * fb0 - E2r * fb2, Di = E0i * fb0 - E2i * fb2;
      const double b = (qr * Dr - qi * Di) / clight;  // [T/mm]
      const double ez = pick(axis, Pr * E0r - Pi * E0i, Pr * Ar - Pi * Ai);
      const double ex = pick(axis, 0.0, xk * radial), ey = pick(axis, 0.0, yk * radial);
      const double bx = pick(axis, B0x, B0x + -yk * b), by = pick(axis, B0y, B0y + xk * b);
      Ex[k] = pick(finite, ex, NaN), Ey[k] = pick(finite, ey, NaN), Ez[k] = pick(finite, ez, NaN);
      Bx[k] = pick(finite, bx, NaN), By[k] = pick(finite, by, NaN), Bz[k] = pick(finite, B0z, NaN);
    }
  }
}

// map_field_complex with the spline read once at z and only real parts formed: each real part
// is the one the complex arithmetic there gives (Re(a b) = a.re b.re - a.im b.im; a real factor
// scales both parts); the time factors come from sincos_columns (within 2 ulp of cos and sin).
template <class MESH>
void RF_FieldMap_1d<MESH>::map_field_at_z(double z, size_t n, const double *x, const double *y, const double *t,
                                          double *Ex, double *Ey, double *Ez, double *Bx, double *By, double *Bz,
                                          const char *class_name) const
{
  warn_if_t0_unset(class_name);
  const bool z_finite = std::isfinite(z);
  const bool in_map = z_finite && in_field_box(z, grid_box_length(z1 - z0)) && !(z0 + z < 0.0);
  const double u = node_coordinate(std::min(z0 + z, z1), hz, this->Ez.n);  // [nodes]; the exit face reads z1
  const MESH &S = Ez_spline;
  const bool on_samples = in_map && mesh_axis_inside(u, this->Ez.n);
  C E0 = 0.0, E1 = 0.0, E2 = 0.0, E3 = 0.0;
  if (on_samples) {
    const double h2 = hz * hz;
    const double us = u + spline_offset;  // [nodes] in the spline
    E0 = S(us);
    E1 = S.deriv(us) / hz;
    higher_derivatives(u, E2, E3);  // [V/m per node^2, node^3]
    E2 /= h2;
    E3 /= h2 * hz;
  }
  const double B0x = static_Bfield[0], B0y = static_Bfield[1], B0z = static_Bfield[2];
  if (!z_finite || !in_map || !on_samples) {
    for (size_t k = 0; k < n; ++k) {
      const bool stop = !z_finite || !std::isfinite(x[k]) || !std::isfinite(y[k]);  // not a position
      Ex[k] = Ey[k] = Ez[k] = stop ? NaN : 0.0;
      Bx[k] = stop ? NaN : (in_map ? B0x : 0.0);
      By[k] = stop ? NaN : (in_map ? B0y : 0.0);
      Bz[k] = stop ? NaN : (in_map ? B0z : 0.0);
    }
    return;
  }
  // the time factors e^{i theta} first (the phases in Ez, cos and sin in Ex and Ey), then the field
  const double v = omega * direction, t0 = get_t0();
  for (size_t k = 0; k < n; ++k)
    Ez[k] = v * (t[k] - t0);
  sincos_columns(n, Ez, Ex, Ey);
  const AxisTerms terms{E0, E1, E2, E3};
  paraxial_field(n, terms, amplitude, direction != 0.0 ? omega * omega : 0.0, v, B0x, B0y, B0z, x, y, Ex, Ey, Ez, Bx,
                 By, Bz);
}

template <class MESH>
void RF_FieldMap_1d<MESH>::get_field_at_z(double z, size_t n, const double *x, const double *y, const double *t,
                                          double *Ex, double *Ey, double *Ez, double *Bx, double *By, double *Bz) const
{
  if (typeid(*this) == typeid(RF_FieldMap_1d<MESH>))
    map_field_at_z(z, n, x, y, t, Ex, Ey, Ez, Bx, By, Bz);
  else  // a class built on the map answers its own queries
    GenericField::get_field_at_z(z, n, x, y, t, Ex, Ey, Ez, Bx, By, Bz);
}

// Ez'' and Ez''' at the node coordinate u [per node^2, node^3]: the cubic reading takes them from
// the spline through its second derivative at the nodes (Ez'' to second order in the node spacing,
// Ez''' continuous), the linear reading from the second differences of the samples.
template <class MESH>
void RF_FieldMap_1d<MESH>::higher_derivatives(double u, C &E2, C &E3) const
{
  if constexpr (std::is_same_v<MESH, ComplexMesh1d_CINT>) {
    const double u2 = u + spline2_offset;  // [nodes] in the second spline
    E2 = Ez2_spline(u2);
    E3 = Ez2_spline.deriv(u2);
  } else {
    linear_higher_derivatives(u, E2, E3);
  }
}

// The linear reading has no curvature of its own, but the off-axis field needs Ez'' (in Ez and
// B_theta at r^2) and Ez''' (in Er at r^3): without them the off-axis field missed
// (r^2/4) Ez'' whatever the mesh. They are taken from the second differences of the samples at
// the nodes (an end node takes its neighbour's), Ez'' read linearly between them (second
// order) and Ez''' as their slope (first order), both in node units.
template <class MESH>
void RF_FieldMap_1d<MESH>::linear_higher_derivatives(double u, C &E2, C &E3) const
{
  const size_t N = Ez_spline.n;
  E2 = E3 = C(0.0);
  if (N < 3)
    return;
  const auto &d = Ez_spline.data;
  auto D2 = [&d, N](size_t i) {
    i = std::min(std::max(i, size_t(1)), N - 2);
    return d[i - 1] - 2.0 * d[i] + d[i + 1];
  };
  const size_t i = std::min(size_t(u), N - 2);
  const double t = u - double(i);
  const C a = D2(i), b = D2(i + 1);
  E2 = a * (1.0 - t) + b * t;
  E3 = b - a;
}

template <class MESH>
std::pair<StaticVector<3>, StaticVector<3>> RF_FieldMap_1d<MESH>::get_field(double x, double y, double z,
                                                                            double t) const
{
  return real_part(get_field_complex(x, y, z, t));
}

template <class MESH>
void RF_FieldMap_1d<MESH>::set_smooth(double s)
{
  if (s < 0.0 && !(-s < double(INT_MAX) + 1.0)) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "set_smooth() refuses " << s
                     << ": the number of averaging passes must fit in a 32-bit int\n";
    return;
  }
  smooth_samples(s);
  update_spline();
}

template <class MESH>
void RF_FieldMap_1d<MESH>::smooth_samples(double s)
{
  Ez = MESH(Ez_input);
  const size_t N = Ez_input.n;
  if (s == 0.0 || std::isnan(s) || N == 0)
    return;
  if (s > 0.0) {
    // Gaussian convolution by FFT over the mirror extension d0 .. d(N-1) d(N-1) .. d0 (period
    // 2N), so that the ends see reflected samples and a constant table stays constant.
    const size_t M = 2 * N;
    std::vector<C> kernel(M, C(0.0)), kernel_spectrum(M), data(M), data_spectrum(M);
    kernel[0] = 1.0;
    for (size_t k = 1; k <= N; ++k) {
      const double q = double(k) / s;
      kernel[k] = kernel[M - k] = std::exp(-q * q);
    }
    double sum = 0.0;
    for (const C &w : kernel)
      sum += w.real();
    for (C &w : kernel)
      w /= sum;
    for (size_t j = 0; j < N; ++j)
      data[j] = data[M - 1 - j] = Ez_input.data[j];
    Quolvar::fft_1d(kernel.data(), kernel_spectrum.data(), M, -1);
    Quolvar::fft_1d(data.data(), data_spectrum.data(), M, -1);
    for (size_t k = 0; k < M; ++k)
      data_spectrum[k] *= kernel_spectrum[k];
    Quolvar::fft_1d(data_spectrum.data(), data.data(), M, +1);
    for (size_t j = 0; j < N; ++j)
      Ez.data[j] = data[j] / double(M);  // the backward transform is unnormalised
    return;
  }
  // Neighbour averaging: each interior sample becomes the mean of its two neighbours.
  const long passes = long(-s);
  if (N <= 2)
    return;
  std::vector<C> next(Ez.data.begin(), Ez.data.end());
  for (long p = 0; p < passes; ++p) {
    for (size_t j = 1; j + 1 < N; ++j)
      next[j] = (Ez.data[j - 1] + Ez.data[j + 1]) / 2.0;
    std::copy(next.begin() + 1, next.end() - 1, Ez.data.begin() + 1);
  }
}

template class RF_FieldMap_1d<ComplexMesh1d_LINT>;
template class RF_FieldMap_1d<ComplexMesh1d_CINT>;
