/*
 * Tabulates, on nodes 64 per decade of ln T from a node at or below T_floor (placed so that 0.01
 * MeV is a node) up to at least 1e9 MeV, the range R = integral of T/S du, the flight F = integral
 * of T/(S beta) du and, when a variance rate w is given, G = integral of T w/S^3 du, each with its
 * slope in u = ln T for cubic Hermite interpolation. Forward queries turn T into an interval and a
 * fraction; inverse ones (kinetic, after, after_flight) find the interval by search and solve
 * inside it by Newton's method. Below the first node the loss goes as sqrt(T), which gives closed
 * forms there.
 */
#include "RangeTable.hh"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
  constexpr double ln10 = 2.302585092994046;
  constexpr double nodes_per_decade = 64.0;
  constexpr double h = ln10 / nodes_per_decade;  // node spacing in ln T
  constexpr double T_anchor = 0.01;               // [MeV] a node (the tables' lower end)
  constexpr double T_highest = 1e9;               // [MeV]
  // 4-point Gauss-Legendre on [0, 1]
  constexpr double gl_x[4] = {0.06943184420297371, 0.33000947820757187, 0.6699905217924281, 0.9305681557970262};
  constexpr double gl_w[4] = {0.17392742256872692, 0.3260725774312731, 0.3260725774312731, 0.17392742256872692};
}

namespace {
  // The cubic Hermite interpolant of the values v and slopes h dv of interval k at the fraction s.
  double hermite_of(const std::vector<double> &v, const std::vector<double> &dv, size_t k, double s)
  {
    const double s2 = s * s, s3 = s2 * s;
    return (2.0 * s3 - 3.0 * s2 + 1.0) * v[k] + (s3 - 2.0 * s2 + s) * h * dv[k] + (3.0 * s2 - 2.0 * s3) * v[k + 1] +
           (s3 - s2) * h * dv[k + 1];
  }
  // Its derivative in s.
  double hermite_slope_of(const std::vector<double> &v, const std::vector<double> &dv, size_t k, double s)
  {
    const double s2 = s * s;
    return (6.0 * s2 - 6.0 * s) * (v[k] - v[k + 1]) + (3.0 * s2 - 4.0 * s + 1.0) * h * dv[k] +
           (3.0 * s2 - 2.0 * s) * h * dv[k + 1];
  }
  // The speed [c] of a particle of this mass [MeV/c^2] at the kinetic energy T [MeV].
  double speed(double mass, double T) { return std::sqrt(T * (T + 2.0 * mass)) / (T + mass); }
}

RangeTable::RangeTable(double mass_, double Q_, const std::function<double(double)> &loss, double T_floor,
                       const std::function<double(double)> &variance_rate)
  : mass(mass_), Q(Q_)
{
  const double u_anchor = std::log(T_anchor);
  // Whole nodes needed below the anchor to reach T_floor: T_floor = 0.001 MeV gives one decade, 64
  // nodes; a floor above the anchor gives 0.
  const double below = std::max(0.0, std::ceil((u_anchor - std::log(T_floor)) / h));
  u_first = u_anchor - below * h;
  // Eleven decades above the anchor at 64 nodes each, plus the nodes below and one for the first
  // node itself.
  const size_t n = size_t(below + std::ceil((std::log(T_highest) - u_anchor) / h)) + 1;
  R.resize(n);
  dR_du.resize(n);
  T_first = std::exp(u_first);
  T_top = std::exp(u_first + double(n - 1) * h);
  // velocity-proportional loss below the first node: R = integral of dT / (c sqrt(T)) = 2 T / S
  R[0] = 2.0 * T_first / loss(T_first);
  R_first = R[0];
  // dR/du = T dR/dT = T/S, which is also what the closed form 2T/S gives at the first node.
  dR_du[0] = T_first / loss(T_first);
  // dG/du = T w / S^3 = (T / S) (w / S^2)
  auto G_slope = [&](double T, double S) { return T / S * (variance_rate(T) / (S * S)); };
  const bool carries = bool(variance_rate);
  F.resize(n);
  dF_du.resize(n);
  F[0] = 0.0;
  // Flight is range over speed, so its slope is dR/du / beta at the same node.
  dF_du[0] = dR_du[0] / speed(mass, T_first);
  if (carries) {
    G.resize(n);
    dG_du.resize(n);
    G[0] = 0.0;
    dG_du[0] = G_slope(T_first, loss(T_first));
  }
  // Each interval's integrals use 4-point Gauss-Legendre in u; the slope at its upper node comes
  // from the loss there directly.
  for (size_t k = 1; k < n; ++k) {
    const double u0 = u_first + double(k - 1) * h;
    double sum = 0.0, sum_G = 0.0, sum_F = 0.0;
    for (int g = 0; g < 4; ++g) {
      const double T = std::exp(u0 + gl_x[g] * h), S = loss(T);
      sum += gl_w[g] * T / S;
      sum_F += gl_w[g] * T / S / speed(mass, T);
      if (carries)
        sum_G += gl_w[g] * G_slope(T, S);
    }
    R[k] = R[k - 1] + h * sum;
    F[k] = F[k - 1] + h * sum_F;
    const double T = std::exp(u0 + h), S = loss(T);
    dR_du[k] = T / S;
    dF_du[k] = dR_du[k] / speed(mass, T);
    if (carries) {
      G[k] = G[k - 1] + h * sum_G;
      dG_du[k] = G_slope(T, S);
    }
  }
}

double RangeTable::hermite(size_t k, double s) const { return hermite_of(R, dR_du, k, s); }

double RangeTable::hermite_slope(size_t k, double s) const { return hermite_slope_of(R, dR_du, k, s); }

double RangeTable::range(double T) const
{
  if (T <= T_first)
    return R_first * std::sqrt(T / T_first);
  const double x = (std::log(T) - u_first) / h;
  // Clamping k keeps T above the last node on the last interval, evaluated with s > 1.
  const size_t k = std::min(size_t(x), R.size() - 2);
  return hermite(k, x - double(k));
}

double RangeTable::u_of(const std::vector<double> &v, const std::vector<double> &dv, size_t k, double target) const
{
  // Starts from the linear guess between the nodes, then up to six Newton steps clamped to the
  // interval.
  double s = (target - v[k]) / (v[k + 1] - v[k]);
  for (int iteration = 0; iteration < 6; ++iteration) {
    const double step = (hermite_of(v, dv, k, s) - target) / hermite_slope_of(v, dv, k, s);
    s = std::clamp(s - step, 0.0, 1.0);
    if (std::fabs(step) < 1e-14)
      break;
  }
  return u_first + (double(k) + s) * h;
}

double RangeTable::flight(double T) const
{
  if (T <= T_first)
    return dF_du[0] * std::log(T / T_first);
  const double x = (std::log(T) - u_first) / h;
  const size_t k = std::min(size_t(x), F.size() - 2);
  return hermite_of(F, dF_du, k, x - double(k));
}

double RangeTable::after_flight(double T0, double ct) const
{
  const double x = (std::log(T0) - u_first) / h;
  size_t k = std::min(size_t(x), F.size() - 2);
  const double left = hermite_of(F, dF_du, k, x - double(k)) - ct;
  // A flight time reaching F at T0 gives 0: the particle is taken as stopped.
  if (!(left > 0.0))
    return 0.0;
  // Stops by interval 0 at the latest, since F[0] = 0 and left > 0 here.
  while (F[k] > left)  // down from T0's interval (F[0] = 0 < left)
    --k;
  return std::exp(u_of(F, dF_du, k, left));
}

double RangeTable::kinetic(double range_left) const
{
  if (range_left <= R_first)
    return T_first * (range_left / R_first) * (range_left / R_first);
  // upper_bound gives the first node whose range exceeds range_left; one less is its interval,
  // clamped to the last one for ranges past the top.
  const size_t k = std::min(size_t(std::upper_bound(R.begin(), R.end(), range_left) - R.begin()), R.size() - 1) - 1;
  return std::exp(u_in(k, range_left));
}

RangeTable::Position RangeTable::at(double T0) const
{
  const double x = (std::log(T0) - u_first) / h;
  Position p;
  p.k = std::min(size_t(x), R.size() - 2);
  p.s = x - double(p.k);
  p.R = hermite(p.k, p.s);
  // Dividing by h turns the slope in s into one in u.
  p.dR_du = hermite_slope(p.k, p.s) / h;
  return p;
}

double RangeTable::slope(double T) const
{
  // Below the first node R grows as sqrt(T), so dR/du = R/2.
  if (T <= T_first)
    return 0.5 * range(T);
  return at(T).dR_du;
}

double RangeTable::after(const Position &from, double L) const
{
  if (!(from.R > L))
    return 0.0;
  const double range_left = from.R - L;
  if (range_left <= R_first)
    return T_first * (range_left / R_first) * (range_left / R_first);
  size_t k = from.k;
  // Searches down from T0's interval, since a smaller range lies at a lower node.
  while (R[k] > range_left)  // down from T0's interval (R[0] = R_first < range_left)
    --k;
  return std::exp(u_in(k, range_left));
}

double RangeTable::after(double T0, double L) const
{
  if (T0 <= T_first) {
    const double R0 = R_first * std::sqrt(T0 / T_first);
    return R0 > L ? T_first * ((R0 - L) / R_first) * ((R0 - L) / R_first) : 0.0;
  }
  return after(at(T0), L);
}

double RangeTable::G_at(double T) const
{
  // below the first node, w constant and S = S_first sqrt(T / T_first):
  // G = -2 (T_first w / S_first^3) (sqrt(T_first / T) - 1)
  if (T <= T_first)
    return -2.0 * dG_du[0] * (std::sqrt(T_first / T) - 1.0);
  const double x = (std::log(T) - u_first) / h;
  const size_t k = std::min(size_t(x), G.size() - 2);
  return hermite_of(G, dG_du, k, x - double(k));
}

// Inverts dR/du = T/S to recover the loss S from the table.
double RangeTable::loss_at(double T) const { return T / slope(T); }

double RangeTable::carried_variance(double T0, double T1) const
{
  if (G.empty())
    return std::numeric_limits<double>::quiet_NaN();
  const double S1 = loss_at(T1);
  // Scales the G difference by S^2 at T1, converting the spread accumulated in range into a spread
  // in energy at T1.
  return S1 * S1 * (G_at(T0) - G_at(T1));
}

double RangeTable::range_variance(double T0, double T1) const
{
  return range_variance_from(variance_integral(T0), T1);
}

double RangeTable::variance_integral(double T0) const
{
  if (G.empty())
    return std::numeric_limits<double>::quiet_NaN();
  // Below the first node the integral is taken from the first node.
  return G_at(std::max(T0, T_first));
}

double RangeTable::range_variance_from(double G0, double T1) const
{
  if (G.empty())
    return std::numeric_limits<double>::quiet_NaN();
  return G0 - G_at(std::max(T1, T_first));
}
