#include "ShortRangeWakefield.hh"

#include <cmath>
#include <stdexcept>

#include "Element.hh"
#include "rng.hh"

namespace {
  // pi 1e12 / (Z0 c) with Z0 = 376.730313668 Ohm, c = 299792458 m/s: 1 / this is the amplitude
  // Z0 c / (pi a^2) of the longitudinal wake for a = 1 m, in V/(pC m).
  constexpr double long_norm = 27.81625138611302;
  // 250 long_norm: the transverse amplitude 4 Z0 c s0T / (pi a^4) in V/(pC m mm).
  constexpr double transv_norm = 6954.062846528255;
  constexpr double mm_per_m = 1e3;
}

ShortRangeWakefield::ShortRangeWakefield(double a, double g, double L) : dx_cells(1, 0.0), dy_cells(1, 0.0)
{
  set_geometry(a, g, L);
}

ShortRangeWakefield::ShortRangeWakefield(const VectorNd &a, const VectorNd &g, const VectorNd &L, size_t ncells_)
  : ncells(ncells_)
{
  if (a.size() < 2 || g.size() < 2 || L.size() < 2)
    throw std::invalid_argument(
        "ShortRangeWakefield needs a, g and L at both ends of the structure (vectors of two entries)");
  if (ncells == 0)
    throw std::invalid_argument("ShortRangeWakefield needs at least one cell");
  a_ends = {a[0], a[1]};
  g_ends = {g[0], g[1]};
  L_ends = {L[0], L[1]};
  dx_cells.assign(ncells, 0.0);
  dy_cells.assign(ncells, 0.0);
  set_geometry((a[0] + a[1]) / 2, (g[0] + g[1]) / 2, (L[0] + L[1]) / 2);
}

void ShortRangeWakefield::set_geometry(double a, double g, double L)
{
  a2 = a * a;
  s0L = 0.41 * std::pow(a, 1.8) * std::pow(g, 1.6) / std::pow(L, 2.4);
  s0T = 0.169 * std::pow(a, 1.79) * std::pow(g, 0.38) / std::pow(L, 1.17);
  s0T_over_a4 = s0T / (a2 * a2);
}

double ShortRangeWakefield::w_long(double s) const
{
  if (s > 0.0)
    return 0.0;
  const double w = std::exp(-std::sqrt(-s / s0L)) / (long_norm * a2);
  return s == 0.0 ? w / 2 : w;
}

double ShortRangeWakefield::w_transv(double s) const
{
  if (s >= 0.0)
    return 0.0;
  const double r = std::sqrt(-s / s0T);
  return -(1.0 - (1.0 + r) * std::exp(-r)) * s0T_over_a4 / transv_norm;
}

void ShortRangeWakefield::scatter_cells(double dx, double dy)
{
  for (size_t i = 0; i < ncells; ++i)
    dx_cells[i] = (Quolvar::rng_uniform(0.0, 1.0) - 0.5) * dx;
  for (size_t i = 0; i < ncells; ++i)
    dy_cells[i] = (Quolvar::rng_uniform(0.0, 1.0) - 0.5) * dy;
}

namespace {
  double bunch_position(const Bunch6d &, double S_mm, const ParticleSelector &) { return S_mm; }  // [mm]
  double bunch_position(const Bunch6dT &bunch, double, const ParticleSelector &selector)
  {
    return bunch.get_average_particle(selector).Z;  // [mm]
  }
}

template <class BUNCH>
void ShortRangeWakefield::compute_force_(MatrixNd &F, const BUNCH &bunch, double S_mm, double,
                                         const ParticleSelector &selector)
{
  F.resize(Eigen::Index(bunch.size()), 3);
  if (bunch.size() == 0)
    return;
  size_t cell = 0;
  if (ncells > 1) {
    // Taper: the geometry where the bunch is, a linear interpolation between the two ends
    // (clamped to the element, so the fits never see an extrapolated iris), and its cell.
    const double length_mm = mm_per_m * get_owner()->get_length();
    const double tau = wake_span_fraction(bunch_position(bunch, S_mm, selector), length_mm);
    set_geometry(a_ends[1] * tau + a_ends[0] * (1 - tau), g_ends[1] * tau + g_ends[0] * (1 - tau),
                 L_ends[1] * tau + L_ends[0] * (1 - tau));
    cell = wake_span_index(tau, ncells);
  }
  WakeFunctions wakes;
  wakes.w_long = [this](double s) { return w_long(s); };
  wakes.w_x = [this](double s) { return w_transv(s); };
  wakes.x_off = dx_cells[cell];
  wakes.y_off = dy_cells[cell];
  const WakeConvolution::Extent ext = conv.extent(bunch, selector);
  conv.compute(F, bunch, ext, nbins, wakes, "ShortRangeWakefield::compute_force");
}

Bunch6d ShortRangeWakefield::compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                                           const ParticleSelector &selector)
{
  compute_force_(F, bunch, S_mm, dS_mm, selector);
  return Bunch6d(size_t(0));
}

Bunch6dT ShortRangeWakefield::compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                                            const ParticleSelector &selector)
{
  compute_force_(F, bunch, 0.0, dt_mm, selector);
  return Bunch6dT(size_t(0));
}
