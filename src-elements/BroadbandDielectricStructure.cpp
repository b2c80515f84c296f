/*
 * Implements the time-sliced field element. The constructor converts the grid origin, spacings and
 * exit from m to mm, sets field_scale and sizes the slice tables through resize. set_field_n then
 * fills the slices one by one, and get_field reads them. get_field checks the time window and the
 * grid bounds, finds the two slices that bracket t by bisection, interpolates between them, scales
 * the result and adds the static fields.
 */
#include "BroadbandDielectricStructure.hh"
#include "FieldBox.hh"

#include <algorithm>
#include <cmath>
#include <limits>

#include "messages.hh"

BroadbandDielectricStructure::BroadbandDielectricStructure(double x0_, double y0_, double hx_, double hy_, double hz_,
                                                           double z1_, double t0_, double t1_, size_t N,
                                                           double P_map_, double P_actual_)
  : x0(x0_ * mm_per_m), y0(y0_ * mm_per_m), hx(hx_ * mm_per_m), hy(hy_ * mm_per_m), hz(hz_ * mm_per_m),
    z1(z1_ * mm_per_m), t0(t0_), t1(t1_), P_map(P_map_), P_actual(P_actual_),
    field_scale(std::sqrt(P_actual_ / P_map_))
{
  resize(N);
}

void BroadbandDielectricStructure::resize(size_t N)
{
  if (N < 1) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "BroadbandDielectricStructure: the number of time slices must be at least 1\n";
    return;
  }
  // std::vector::resize keeps the slices already set; the slice times are then evenly spaced, t_i
  // = t0 + i (t1 - t0) / (N - 1), e.g. t0 = 0, t1 = 10, N = 3 gives 0, 5 and 10 with dt = 5.
  slices.resize(N);
  slice_times.resize(N);
  // A single slice has no time interval: it stands for the field at every time.
  const long intervals = long(N) - 1;
  if (intervals == 0) {
    slice_times[0] = t0;
    dt = 0.0;
  } else {
    for (size_t i = 0; i < N; ++i)
      slice_times[i] = (double(i) * (t1 - t0)) / double(intervals) + t0;
    dt = (t1 - t0) / double(intervals);
  }
  // One integration step per slice interval: N = 3 gives 2 steps, a single slice gives 0.
  set_nsteps(int(intervals));
}

void BroadbandDielectricStructure::set_field_n(size_t n, const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez,
                                               const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz)
{
  // The index must be below the slice count set by resize; an index that is too large leaves every
  // slice unchanged.
  if (n >= slices.size()) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "first you need to call the method 'resize(N)', where 'N' is the\n       total number of "
           "time slices needed\n";
    return;
  }
  FIELD_SLICE &s = slices[n];
  s.Ex = Ex, s.Ey = Ey, s.Ez = Ez, s.Bx = Bx, s.By = By, s.Bz = Bz;
}

void BroadbandDielectricStructure::set_P_map(double P)
{
  P_map = P;
  field_scale = std::sqrt(P_actual / P_map);
}

void BroadbandDielectricStructure::set_P_actual(double P)
{
  P_actual = P;
  field_scale = std::sqrt(P_actual / P_map);
}

void BroadbandDielectricStructure::set_length(double L)
{
  // signed node count: an empty mesh gives an empty span, not a wrapped one
  const double A = slices.empty() ? 0.0 : (double(slices[0].Ex.nz) - 1.0) * hz;
  if (L < 0.0) {
    z0 = 0.0;
    z1 = A;
  } else
    z1 = std::min(A, z0 + mm_per_m * L);
}

std::pair<StaticVector<3>, StaticVector<3>> BroadbandDielectricStructure::get_field(double x, double y, double z,
                                                                                   double t) const
{
  const size_t N = slices.size();
  // With no slices, only the static fields are returned.
  if (N == 0)
    return {static_Efield, static_Bfield};
  std::pair<StaticVector<3>, StaticVector<3>> EB;
  // A single slice stands for every time, so only a multi-slice field checks t against its first
  // and last slice time.
  if (N > 1 && (t < slice_times.front() || t > slice_times.back())) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EB.first = EB.second = StaticVector<3>(nan, nan, nan);
    return EB;
  }
  // This and the following early returns give the default-constructed pair, without the static
  // fields.
  if (!in_field_box(z, z1 - z0))
    return EB;
  const double zg = z0 + z;  // [mm] grid z
  if (!(zg >= 0.0 && zg <= z1))
    return EB;
  // u and v are fractional node indices, e.g. x0 = -5 mm, hx = 0.5 mm and x = -4 mm give u = 2.
  const double u = (x - x0) / hx, v = (y - y0) / hy;
  if (!(u >= 0.0 && v >= 0.0))
    return EB;
  const Mesh3d_LINT &first = slices[0].Ex;
  // The upper bounds come from the first slice's Ex mesh alone.
  if (u > double(first.nx) - 1.0 || v > double(first.ny) - 1.0)
    return EB;
  const double w = zg / hz;
  auto sample = [u, v, w](const FIELD_SLICE &s, StaticVector<3> &E, StaticVector<3> &B) {
    E = StaticVector<3>(s.Ex(u, v, w), s.Ey(u, v, w), s.Ez(u, v, w));
    B = StaticVector<3>(s.Bx(u, v, w), s.By(u, v, w), s.Bz(u, v, w));
  };
  if (N == 1) {
    sample(slices[0], EB.first, EB.second);
  } else {
    // Bisection keeps slice_times[lo] <= t and ends with hi = lo + 1; at t equal to the last time
    // it gives lo = N - 2 and f = 1.
    size_t lo = 0, hi = N - 1;
    while (lo + 1 < hi) {
      const size_t mid = (lo + hi) / 2;
      if (slice_times[mid] > t)
        hi = mid;
      else
        lo = mid;
    }
    StaticVector<3> E0, B0, E1, B1;
    sample(slices[lo], E0, B0);
    sample(slices[lo + 1], E1, B1);
    // Example with times 0, 2.5, 5, 7.5 and 10: t = 6 gives lo = 2 and f = (6 - 5) / 2.5 = 0.4.
    const double f = (t - slice_times[lo]) / dt;
    for (size_t c = 0; c < 3; ++c) {
      EB.first[c] = E0[c] + (E1[c] - E0[c]) * f;
      EB.second[c] = B0[c] + (B1[c] - B0[c]) * f;
    }
  }
  // Only the sampled field is scaled by sqrt(P_actual / P_map); the static fields are added
  // unscaled.
  for (size_t c = 0; c < 3; ++c) {
    EB.first[c] = EB.first[c] * field_scale + static_Efield[c];
    EB.second[c] = EB.second[c] * field_scale + static_Bfield[c];
  }
  return EB;
}
