#include "Static_Magnetic_FieldMap_1d.hh"

#include <algorithm>
#include <climits>
#include <type_traits>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include <fftw3.h>

#include "FieldBox.hh"
#include "StaticMapFFT.hh"
#include "cubic_bspline_prefilter.hh"
#include "StaticMapChecks.hh"
#include "StaticMapWindow.hh"

template <class MESH>
Static_Magnetic_FieldMap_1d<MESH>::Static_Magnetic_FieldMap_1d() : Bz_input(4), Bz(Bz_input), Bz_spline(Bz_input)
{
}

// The cubic instance reads its samples through the spline that passes through them (control
// values from the samples): the smoothing spline of the samples themselves would lower a
// solenoid's peak by B'' h^2 / 6 and leave the map no better than the linear one.
template <class MESH>
void Static_Magnetic_FieldMap_1d<MESH>::interpolate_samples()
{
  Bz_spline = Bz;
  spline_offset = 0.0;
  Bz2_spline = MESH();
  spline2_offset = 0.0;
  if constexpr (std::is_same_v<MESH, Mesh1d_CINT>) {
    spline_offset = double(cubic_bspline_prefilter::make_extended_interpolating(Bz, Bz_spline));
    Mesh1d second(Bz.n);  // [T per node^2] at the sample nodes
    for (size_t i = 0; i < Bz.n; ++i)
      second.data[i] = Bz_spline.deriv2(double(i) + spline_offset);
    spline2_offset = double(cubic_bspline_prefilter::make_extended_interpolating(second, Bz2_spline));
  }
}

template <class MESH>
Static_Magnetic_FieldMap_1d<MESH>::Static_Magnetic_FieldMap_1d(const Mesh1d &Bz_, double hz_, double length)
  : Bz_input(Bz_), Bz(Bz_input), Bz_spline(Bz_input), hz(mm_per_m * hz_)
{
  if (Bz_input.n == 0)
    throw std::invalid_argument("Static_Magnetic_FieldMap_1d(): the field table must not be empty");
  StaticMaps::require_geometry(0.0, 0.0, hz_, hz_, hz_, length, "Static_Magnetic_FieldMap_1d()");
  interpolate_samples();
  set_nsteps(int(Bz_input.n) - 1);  // one integration step per mesh interval
  set_length(length);
}

template <class MESH>
void Static_Magnetic_FieldMap_1d<MESH>::set_length(double L)
{
  z1 = L < 0.0 ? (double(Bz.n) - 1.0) * hz : mm_per_m * L + z0;
}

template <class MESH>
std::pair<StaticVector<3>, StaticVector<3>> Static_Magnetic_FieldMap_1d<MESH>::get_field(double x, double y, double z,
                                                                                        double) const
{
  if (!StaticMaps::finite_point(x, y, z))
    return StaticMaps::lost_field();
  if (!StaticMaps::inside_window(z, z0, z1))
    return {};
  const StaticVector<3> &S = static_Bfield;
  const double u = node_coordinate(std::min(z0 + z, z1), hz, Bz.n);  // [nodes]; the exit face reads z1
  // Beyond the samples (or a zero spacing: u not a number) only the static field remains.
  if (!mesh_axis_inside(u, Bz.n))
    return {StaticVector<3>(), S};
  const MESH &B = Bz_spline;
  const double us = u + spline_offset;  // [nodes] in the spline
  const double B0 = B(us);
  if (x == 0.0 && y == 0.0)
    return {StaticVector<3>(), StaticVector<3>(S[0], S[1], B0 + S[2])};
  // Paraxial expansion of a static, cylindrically symmetric field, derivatives per mm.
  const double r2 = x * x + y * y;
  const double B1 = B.deriv(us) / hz;
  double B2 = B.deriv2(us), B3 = B.deriv3(us);  // [T per node^2, node^3]
  if constexpr (std::is_same_v<MESH, Mesh1d_CINT>) {
    const double u2 = u + spline2_offset;  // [nodes] in the second spline
    B2 = Bz2_spline(u2);
    B3 = Bz2_spline.deriv(u2);
  }
  B2 /= hz * hz;
  B3 /= hz * hz * hz;
  const double Bz_r = B0 - B2 * r2 / 4.0;
  const double a = B3 * r2 / 16.0 - B1 / 2.0;  // Br / r
  const StaticVector<3> Bf(x * a + S[0], y * a + S[1], Bz_r + S[2]);
  if (std::isnan(Bz_r))  // a region without field stops the particle
    return {StaticVector<3>(StaticMaps::NaN, StaticMaps::NaN, StaticMaps::NaN), Bf};
  return {StaticVector<3>(), Bf};
}

template <class MESH>
void Static_Magnetic_FieldMap_1d<MESH>::set_smooth(double s)
{
  if (smooth_samples(s))
    interpolate_samples();
}

template <class MESH>
bool Static_Magnetic_FieldMap_1d<MESH>::smooth_samples(double s)
{
  if (s < 0.0 && !(-s < double(INT_MAX) + 1.0)) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "set_smooth(): the number of averaging passes must fit a 32-bit integer\n";
    return false;
  }
  Bz = Bz_input;
  const size_t N = Bz_input.n;
  if (s == 0.0 || std::isnan(s) || N == 0)
    return true;

  if (s < 0.0) {
    // Each pass replaces every interior sample by the mean of its two neighbours of the
    // previous pass; the end samples keep their values.
    const int passes = int(-s);
    if (N <= 2)
      return true;
    std::vector<double> next(Bz.data.begin(), Bz.data.end());
    for (int p = 0; p < passes; ++p) {
      for (size_t j = 1; j + 1 < N; ++j)
        next[j] = (Bz.data[j - 1] + Bz.data[j + 1]) / 2.0;
      std::copy(next.begin(), next.end(), Bz.data.begin());
    }
    return true;
  }

  // Linear convolution with the unit-sum Gaussian exp(-(k/s)^2), k in nodes, by real FFTs of
  // length M = 2N: the table is extended by zeros (no field beyond its ends), so a constant
  // table is lowered towards both ends.
  const size_t M = 2 * N;
  StaticMaps::require_fftw_size(M, "set_smooth()");
  typedef std::complex<double> C;
  std::vector<double, fftwAllocator<double>> data(M, 0.0), kernel(M, 0.0);
  std::vector<C, fftwAllocator<C>> data_spectrum(N + 1), kernel_spectrum(N + 1);
  auto *ds = reinterpret_cast<fftw_complex *>(data_spectrum.data());
  auto *ks = reinterpret_cast<fftw_complex *>(kernel_spectrum.data());
  StaticMaps::PlanSet plans;
  const fftw_plan P_data =
    plans.add([&] { return fftw_plan_dft_r2c_1d(int(M), data.data(), ds, Quolvar::fftw_fixed_planning); });
  const fftw_plan P_kernel =
    plans.add([&] { return fftw_plan_dft_r2c_1d(int(M), kernel.data(), ks, Quolvar::fftw_fixed_planning); });
  const fftw_plan P_back =
    plans.add([&] { return fftw_plan_dft_c2r_1d(int(M), ks, data.data(), Quolvar::fftw_fixed_planning); });
  if (!plans.ok()) {
    StaticMaps::report_plan_failure();
    return true;  // the unsmoothed samples stay
  }
  for (size_t j = 0; j < N; ++j)
    data[j] = Bz_input.data[j];
  kernel[0] = 1.0;
  for (size_t k = 1; k <= N; ++k) {
    const double q = double(k) / s;
    kernel[k] = kernel[M - k] = std::exp(-q * q);
  }
  double sum = 0.0;
  for (double w : kernel)
    sum += w;
  for (double &w : kernel)
    w /= sum;
  fftw_execute(P_data);
  fftw_execute(P_kernel);
  for (size_t n = 0; n <= N; ++n)
    kernel_spectrum[n] *= data_spectrum[n];
  fftw_execute(P_back);
  for (size_t j = 0; j < N; ++j)
    Bz.data[j] = data[j] / double(M);
  return true;
}

template class Static_Magnetic_FieldMap_1d<Mesh1d_LINT>;
template class Static_Magnetic_FieldMap_1d<Mesh1d_CINT>;
