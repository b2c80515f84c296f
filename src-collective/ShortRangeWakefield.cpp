#include "ShortRangeWakefield.hh"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "Element.hh"
#include "SizeCheck.hh"
#include "rng.hh"

namespace {
  // pi 1e12 / (Z0 c) with Z0 = 376.730313668 Ohm, c = 299792458 m/s: 1 / this is the amplitude
  // Z0 c / (pi a^2) of the longitudinal wake for a = 1 m, in V/(pC m).
  constexpr double long_norm = 27.81625138611302;
  // 250 long_norm: the transverse amplitude 4 Z0 c s0T / (pi a^4) in V/(pC m mm).
  constexpr double transv_norm = 6954.062846528255;
  constexpr double mm_per_m = 1e3;

  // Twice-integrated forms of the fits, for the bin wakes. With R = sqrt(d / s0), x = s0 r^2 and
  // c(r) = 1 - (1 + r) exp(-r) = sum_{n >= 2} (-1)^n (n - 1) r^n / n!:
  //   int_0^d int_0^d' exp(-sqrt(x / s0)) = 4 s0^2 int_0^R r c(r) dr = s0^2 (2 R^2 - 4 g(R)),
  //     g(R) = 3 - (3 + 3R + R^2) exp(-R);
  //   int_0^d int_0^d' c(sqrt(x / s0)) = 4 s0^2 int_0^R r int_0^r r' c(r') dr' dr
  //     = 2 s0^2 [R^4 / 4 - 3 R^2 + 30 - 2 exp(-R) (15 + 15 R + 6 R^2 + R^3)];
  // below R = 1 by their power series (the closed forms cancel there), in units of s0^2.
  constexpr double series_below = 1.0;

  double long_W2_unit(double R)
  {
    if (R < series_below) {  // 4 sum c_n R^(n+2) / (n + 2)
      double sum = 0.0, Rn = R * R, fact = 1.0;  // R^n, n!
      for (int n = 2; n < 24; ++n) {
        fact *= n;
        const double cn = (n % 2 ? -1.0 : 1.0) * (n - 1) / fact;
        sum += cn * Rn * R * R / (n + 2);
        Rn *= R;
      }
      return 4.0 * sum;
    }
    return 2 * R * R - 4 * (3.0 - (3.0 + 3.0 * R + R * R) * std::exp(-R));
  }

  double transv_W2_unit(double R)
  {
    if (R < series_below) {  // 4 sum c_n R^(n+4) / ((n + 2) (n + 4))
      double sum = 0.0, Rn = R * R, fact = 1.0;
      for (int n = 2; n < 24; ++n) {
        fact *= n;
        const double cn = (n % 2 ? -1.0 : 1.0) * (n - 1) / fact;
        sum += cn * Rn * R * R * R * R / ((n + 2) * (n + 4));
        Rn *= R;
      }
      return 4.0 * sum;
    }
    const double R2 = R * R;
    return 2 * (R2 * R2 / 4 - 3 * R2 + 30 - 2 * std::exp(-R) * (15 + 15 * R + 6 * R2 + R2 * R));
  }
}

namespace {
  bool positive_and_finite(double x) { return x > 0.0 && std::isfinite(x); }

  std::string number_text(double x)
  {
    std::ostringstream s;
    s << x;
    return s.str();
  }

  // The fits take real powers of a, g and L: a size that is not positive and finite has no wake.
  // Sizes that are, but so far from the fits' range that the decay lengths, the amplitudes of
  // the wakes or of their double integrals leave the range of the numbers (an iris of 1e-300 m
  // has an amplitude 1 / a^2 beyond any double), have none either.
  void check_geometry(double a, double g, double L)
  {
    for (double x : {a, g, L})
      if (!positive_and_finite(x))
        throw std::invalid_argument(
            "ShortRangeWakefield needs a positive and finite iris radius a, gap g and period L (in m), not a = " +
            number_text(a) + ", g = " + number_text(g) + ", L = " + number_text(L));
    const double a2 = a * a;  // as set_geometry forms them
    const double s0L = 0.41 * std::pow(a, 1.8) * std::pow(g, 1.6) / std::pow(L, 2.4);
    const double s0T = 0.169 * std::pow(a, 1.79) * std::pow(g, 0.38) / std::pow(L, 1.17);
    const double s0T_over_a4 = s0T / (a2 * a2);
    for (double x : {a2, s0L, s0T, s0T_over_a4, 1.0 / (long_norm * a2), s0L * s0L / (long_norm * a2),
                     s0T * s0T * s0T_over_a4 / transv_norm})
      if (!positive_and_finite(x)) {
        std::ostringstream text;
        text << "ShortRangeWakefield: the iris radius a = " << a << " m, gap g = " << g << " m and period L = " << L
             << " m give no finite wake";
        throw std::invalid_argument(text.str());
      }
  }
}

ShortRangeWakefield::ShortRangeWakefield(double a, double g, double L) : dx_cells(1, 0.0), dy_cells(1, 0.0)
{
  check_geometry(a, g, L);
  set_geometry(a, g, L);
}

ShortRangeWakefield::ShortRangeWakefield(const VectorNd &a, const VectorNd &g, const VectorNd &L, size_t ncells_)
  : ncells(ncells_)
{
  // a third entry would be ignored (not a value per cell): refused as a vector of another size
  using Named = std::pair<const char *, const VectorNd *>;
  for (const auto &[name, v] : {Named{"a", &a}, Named{"g", &g}, Named{"L", &L}})
    if (v->size() != 2)
      throw std::invalid_argument(
          "ShortRangeWakefield needs a, g and L at both ends of the structure (vectors of two entries), not " +
          std::to_string(v->size()) + " entries in " + name);
  if (ncells == 0)
    throw std::invalid_argument("ShortRangeWakefield needs at least one cell");
  // each constant of the fits is a product of powers of a, g and L: checked at the eight corners
  // of the box of the two ends, it is finite for every geometry the taper passes through
  for (int corner = 0; corner < 8; ++corner)
    check_geometry(a[corner & 1], g[(corner >> 1) & 1], L[(corner >> 2) & 1]);
  Quolvar::check_size("ShortRangeWakefield", "ncells", ncells, 2 * sizeof(double));  // two offsets per cell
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

double ShortRangeWakefield::W2_long(double d) const
{
  if (!(d > 0.0))
    return 0.0;
  return long_W2_unit(std::sqrt(d / s0L)) * s0L * s0L / (long_norm * a2);
}

double ShortRangeWakefield::W2_transv(double d) const
{
  if (!(d > 0.0))
    return 0.0;
  return -transv_W2_unit(std::sqrt(d / s0T)) * s0T * s0T * s0T_over_a4 / transv_norm;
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
  wakes.W2_long = [this](double d) { return W2_long(d); };
  wakes.W2_x = [this](double d) { return W2_transv(d); };
  // Both fits are analytic behind the source (square-root cusps at s = 0 only) and cheap: far
  // behind it the bin wakes come from the point wakes at the nodes, where second differences of
  // W2 ~ d^2 would leave (d / h)^2 of W2's round-off against a wake that decays as exp(-sqrt).
  wakes.analytic_behind = true;
  wakes.x_off = dx_cells[cell];
  wakes.y_off = dy_cells[cell];
  ConvolutionLease conv;  // the run's work meshes
  const WakeConvolution::Extent ext = conv->extent(bunch, selector);
  conv->compute(F, bunch, ext, nbins, wakes, "ShortRangeWakefield::compute_force");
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
