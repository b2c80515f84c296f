#include "Solenoid.hh"

#include "ParameterChecks.hh"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/ellint_1.hpp>
#include <boost/math/special_functions/ellint_2.hpp>
#include <boost/math/special_functions/ellint_3.hpp>

#include "FieldExtent.hh"
#include "MagnetPush.hh"
#include "SpinSteps.hh"
#include "TurningBack.hh"
#include "interrupt.hh"
#include "Quolvar.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double c_MeV_per_T_m = 299.792458;       // P/Q [MeV/c/e] per B rho [T m]
  constexpr double inv_c_MeV_per_T_m = 0.0033356409519815205;
  constexpr double inv_mu0 = Quolvar::inv_mu0;       // 1/mu0 [A/(T m)]
  constexpr double four_pi = 12.566370614359172;
  constexpr double two_pi = 6.283185307179586;
  constexpr double small_angle = 3.650024149988857e-8;  // [rad] below: series form of the ratios
  constexpr double extent_fraction = 1e-4;           // field extent: on-axis field down to this
  constexpr double geometry_min = 1e-100;            // [m] smallest non-zero length or radius
  constexpr double geometry_max = 1e100;             // [m] largest length or radius
  constexpr double r_exact_max = 1e150;              // [mm] beyond, r^2 overflows: the field is 0 there

  constexpr double dbl_max = 1.7976931348623157e308;
  constexpr double far_cone_ratio2 = 0.05 * 0.05;  // (r / zeta)^2 within which the far field is the series

  bool usable_size(double v) { return v == 0.0 || (v >= geometry_min && v <= geometry_max); }

  // The end circle of a sheet is a logarithmic singularity: report it as an infinity (the map
  // fill mends such nodes) instead of throwing. Evaluated in double precision: it agrees with the
  // extended-precision evaluation to a few ulps and makes the map fill four times faster.
  namespace bmp = boost::math::policies;
  typedef bmp::policy<bmp::overflow_error<bmp::ignore_error>, bmp::domain_error<bmp::ignore_error>,
                      bmp::promote_double<false>>
    EllintPolicy;

  // z / hypot(R, z), the relative on-axis field of a semi-infinite sheet; for R = 0 it is the
  // sign of z, with sign(0) = 0 (half the field on the end plane of a sheet of radius 0).
  double axis_fraction(double z, double R)
  {
    if (R == 0.0)
      return z > 0.0 ? 1.0 : (z < 0.0 ? -1.0 : 0.0);
    return z / std::hypot(R, z);
  }

  // (P_r, P_z) of a semi-infinite sheet of radius R [mm] at radius rho > 0 and axial distance
  // zeta [mm] from its end (Derby and Olbert, with complete elliptic integrals of modulus k).
  StaticVector<2> end_function(double rho, double R, double zeta)
  {
    const double rpR = rho + R;
    double m = 4.0 * rho * R / (zeta * zeta + rpR * rpR);
    if (m > 1.0)
      m = 1.0;  // rounding
    const double k = std::sqrt(m);
    const double D = std::hypot(rpR, zeta);
    const double K = boost::math::ellint_1(k, EllintPolicy());
    const double E = boost::math::ellint_2(k, EllintPolicy());
    double Pz_bracket = K;
    if (rho != R) {
      const double nu = 4.0 * rho * R / (rpR * rpR);
      // nu rounds to 1 only within a few ulps of the sheet, where the term is the mean of its
      // inside and outside limits: drop it as on the sheet itself.
      if (nu < 1.0)
        Pz_bracket += ((R - rho) / (R + rho)) * boost::math::ellint_3(k, nu, EllintPolicy());
    }
    StaticVector<2> P;
    P[0] = (2.0 * E + (m - 2.0) * K) * D / rho;
    P[1] = (zeta / D) * Pz_bracket;
    return P;
  }

  // The field of the end of a semi-infinite sheet of radius R > 0 relative to B, as the series in
  // r of its on-axis profile f(zeta) = zeta / sqrt(R^2 + zeta^2) (without the factor 1/2):
  //   Bz = sum_n (-1)^n (r/2)^(2n) f^(2n) / (n!)^2,  Br = sum_n (-1)^(n+1) (r/2)^(2n+1) f^(2n+1) / (n! (n+1)!),
  // the unique field free of divergence and curl with that profile on the axis. With u = zeta/R,
  // s = 1/sqrt(1 + u^2), x = u s, the derivatives are f^(m) = (-1)^(m-1) (m-1)! s^(m+2) C_(m-1)(x) / R^m
  // (Gegenbauer polynomials C^(3/2)), so that the terms go as (r s / R)^(2n): the series
  // converges inside the sheet's radius, at r <= R/2 by a factor of 4 or more a term. Returns
  // (Br / r, Bz).
  StaticVector<2> sheet_end_series(double r2, double zeta, double R)
  {
    constexpr int max_terms = 60;
    constexpr double tiny = 1e-12;  // relative size of the last term kept
    const double u = zeta / R, s = 1.0 / std::sqrt(1.0 + u * u), x = u * s, s2 = s * s;
    const double rho2 = r2 * s2 / (4.0 * R * R);  // (r s / 2R)^2
    double C_prev = 1.0, C = 3.0 * x;             // C_0, C_1
    double Bz = x, Br_over_r = -s2 * s / (2.0 * R);  // n = 0 terms (Br: C_0 = 1)
    double A = 1.0, D = 1.0, rho_pow = rho2;     // A_1 = 1, D_0 = 1, rho^2n for n = 1
    int sign = 1;                                 // (-1)^(n+1), n = 1 below
    for (int n = 1; n < max_terms; ++n) {
      // C holds C_(2n-1); the Bz term n, then C_(2n) for the Br term n
      const double tz = A * rho_pow * s2 * C;
      Bz += sign * tz;  // -(-1)^n = (-1)^(n+1)
      const int m = 2 * n;
      const double C_next = (2.0 * x * (m + 0.5) * C - (m + 1.0) * C_prev) / m;  // C_(2n)
      D *= (2.0 * n - 1.0) * (2.0 * n) / (double(n) * (n + 1.0));
      const double tr = D * rho_pow * s2 * s * C_next / (2.0 * R);  // over r: (r s/2R)^(2n+1) / r
      Br_over_r += sign * tr;  // (-1)^(n+1)
      const double C_after = (2.0 * x * (m + 1.5) * C_next - (m + 2.0) * C) / (m + 1.0);  // C_(2n+1)
      C_prev = C_next;
      C = C_after;
      A *= (2.0 * n) * (2.0 * n + 1.0) / ((n + 1.0) * (n + 1.0));
      rho_pow *= rho2;
      sign = -sign;
      if (std::fabs(tz) <= tiny * std::fabs(Bz) && std::fabs(tr) <= tiny * (std::fabs(Br_over_r) + 1e-300))
        break;
    }
    return StaticVector<2>(Br_over_r, Bz);
  }

  struct MapKey {
    double L, inner_R, outer_R, F;
    int n;
    size_t nr, nz;
    bool operator<(const MapKey &o) const
    {
      return std::tie(L, inner_R, outer_R, F, n, nr, nz) < std::tie(o.L, o.inner_R, o.outer_R, o.F, o.n, o.nr, o.nz);
    }
  };

  std::mutex &cache_mutex()
  {
    static std::mutex m;
    return m;
  }
  std::map<MapKey, std::weak_ptr<const Solenoid::FieldMap>> &cache()
  {
    static std::map<MapKey, std::weak_ptr<const Solenoid::FieldMap>> c;
    return c;
  }

  std::shared_ptr<const Solenoid::FieldMap> zero_map()
  {
    static const auto m = std::make_shared<const Solenoid::FieldMap>(4, 4);
    return m;
  }
}

Solenoid::Solenoid() : field_map(zero_map()) {}

Solenoid::Solenoid(double L, double B_, double R)
  : length(L), B(B_), inner_R(R * mm_per_m), outer_R(R * mm_per_m), field_map(zero_map())
{
  if (!ParameterChecks::finite(B_, "Solenoid", "field B", "T"))
    B = 0.0;
  if (!usable_geometry("Solenoid", L, R, R))
    refuse_geometry();
  init();
}

bool Solenoid::usable_geometry(const char *who, double L, double R_in, double R_out)
{
  if (usable_size(L) && usable_size(R_in) && usable_size(R_out))
    return true;
  Quolvar::error(Quolvar::ErrorKind::Argument) << who << ": length " << L << " m and radii " << R_in << " m, " << R_out
                   << " m are not a usable geometry (finite, not negative, 1e-100 to 1e100 m); "
                   << (std::strcmp(who, "Solenoid") == 0 ? "the solenoid has no field" : "the geometry is not changed")
                   << "\n";
  return false;
}

void Solenoid::refuse_geometry()
{
  if (!usable_size(length))
    length = 0.0;
  B = 0.0;
  inner_R = outer_R = 0.0;
}

Solenoid::Solenoid(double L, double B_, double R_in, double R_out, int n)
  : length(L), B(B_), inner_R(R_in * mm_per_m), outer_R(R_out * mm_per_m), n_layers(n), field_map(zero_map())
{
  if (n < 1) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Solenoid: the number of layers must be at least 1; using 1\n";
    n_layers = 1;
  }
  if (!ParameterChecks::finite(B_, "Solenoid", "field B", "T"))
    B = 0.0;
  if (!usable_geometry("Solenoid", L, R_in, R_out))
    refuse_geometry();
  init();
}

void Solenoid::init()
{
  const int n = n_layers;
  layer_radii.resize(size_t(n) + 1);
  for (int i = 0; i <= n; ++i)
    layer_radii[size_t(i)] = ((n - i) * inner_R + i * outer_R) / n;
  if (inner_R > 0.0) {
    aperture.a = aperture.b = inner_R;
    aperture.shape = Aperture::CIRCULAR;
  } else {
    aperture.a = aperture.b = Aperture::unset;
    aperture.shape = Aperture::NONE;
  }
  set_F();
  refresh_map();
}

void Solenoid::set_F()
{
  const double R = (inner_R + outer_R) / 2.0;
  if (R == 0.0) {
    F = 0.0;
    return;
  }
  const double L_mm = length * mm_per_m;
  // on-axis field of one sheet relative to B, x [mm] from the entrance into the solenoid
  auto P = [R, L_mm](double x) { return 0.5 * ((L_mm - x) / std::hypot(R, L_mm - x) + x / std::hypot(R, x)); };
  const double P_c = (L_mm / 2.0) / std::hypot(R, L_mm / 2.0);
  F = field_extent(P, extent_fraction * P_c, R > L_mm ? R : L_mm);
}

StaticVector<2> Solenoid::unit_field_exact(double r, double z) const
{
  StaticVector<2> Bf;  // zero
  if (!(std::isfinite(z) && r <= r_exact_max))  // no field at infinity (nor at a NaN point)
    return Bf;
  const double h = length * mm_per_m / 2.0;
  const double e = z + h, d = z - h;
  const bool single = inner_R == outer_R;
  const int n = single ? 1 : n_layers;
  auto sheet_radius = [&](int k) { return single ? inner_R : (layer_radii[size_t(k)] + layer_radii[size_t(k) + 1]) / 2.0; };
  if (r == 0.0) {
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      const double Rk = sheet_radius(k);
      sum += axis_fraction(e, Rk) - axis_fraction(d, Rk);
    }
    Bf[1] = 0.5 * sum / n;
    return Bf;
  }
  double Br = 0.0, Bz = 0.0;
  for (int k = 0; k < n; ++k) {
    const double Rk = sheet_radius(k);
    const StaticVector<2> Pe = end_function(r, Rk, e), Pd = end_function(r, Rk, d);
    Br += (Pe[0] - Pd[0]) / four_pi;
    Bz += (Pe[1] - Pd[1]) / two_pi;
  }
  Bf[0] = Br / n;
  Bf[1] = Bz / n;
  return Bf;
}

StaticVector<2> Solenoid::get_field_exact(double r, double z) const { return unit_field_exact(r, z) * B; }

void Solenoid::refresh_map()
{
  const MapKey key{length, inner_R, outer_R, F, n_layers, map_nr, map_nz};
  // A NaN in the geometry would break the ordering of the cache: such a map is not shared.
  const bool shareable = std::isfinite(length) && std::isfinite(inner_R) && std::isfinite(outer_R) && std::isfinite(F);
  if (shareable) {
    std::lock_guard<std::mutex> lock(cache_mutex());
    auto it = cache().find(key);
    if (it != cache().end()) {
      if (auto m = it->second.lock()) {
        field_map = std::move(m);
        return;
      }
    }
  }
  // Built outside the cache lock: the fill takes the parallel-loop lock.
  auto map = std::make_shared<FieldMap>(map_nr, map_nz);
  const double z_end = length * mm_per_m / 2.0 + F;
  const size_t nr = map_nr, nz = map_nz;
  const double r_span = 2.0 * outer_R;
  parallel_for(Quolvar::number_of_threads, size_t(0), nr, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const double r = r_span * double(i) / double(nr - 1);
      for (size_t j = 0; j < nz; ++j)
        map->elem(i, j) = unit_field_exact(r, z_end * double(j) / double(nz - 1));
    }
  });
  mend_singular_nodes(*map);
  if (!shareable) {
    field_map = std::move(map);
    return;
  }
  std::lock_guard<std::mutex> lock(cache_mutex());
  auto &slot = cache()[key];
  if (auto existing = slot.lock())
    field_map = std::move(existing);
  else {
    slot = map;
    field_map = std::move(map);
  }
  // forget the geometries nobody uses any more
  for (auto it = cache().begin(); it != cache().end();)
    it = it->second.expired() ? cache().erase(it) : std::next(it);
}

void Solenoid::mend_singular_nodes(FieldMap &map)
{
  auto finite = [](const StaticVector<2> &v) { return std::isfinite(v[0]) && std::isfinite(v[1]); };
  for (size_t i = 0; i < map.nx; ++i)
    for (size_t j = 0; j < map.ny; ++j) {
      if (finite(map.elem(i, j)))
        continue;
      StaticVector<2> sum;
      int count = 0;
      if (j > 0 && finite(map.elem(i, j - 1)))
        sum += map.elem(i, j - 1), ++count;
      if (j + 1 < map.ny && finite(map.elem(i, j + 1)))
        sum += map.elem(i, j + 1), ++count;
      map.elem(i, j) = count ? sum * (1.0 / count) : StaticVector<2>();
    }
}

std::pair<StaticVector<3>, StaticVector<3>> Solenoid::get_field(double x, double y, double z, double) const
{
  std::pair<StaticVector<3>, StaticVector<3>> EB;  // zeros
  StaticVector<3> &Bv = EB.second;
  const double h = length * mm_per_m / 2.0;
  const double rho2 = x * x + y * y;
  if (!(rho2 <= dbl_max && std::isfinite(z)))  // infinitely far (or NaN): no field
    return EB;
  if (outer_R == 0.0) {
    // A hard edge: the uniform body field between the faces, as its map follows it; the thin
    // radial field of each end is its face field (face_fields).
    if (z >= 0.0 && z < 2.0 * h)
      Bv[2] = B;
    return EB;
  }
  // Far beyond either end, within a cone of the axis, the field is the series of the sheets'
  // on-axis profile (its ratio r / zeta <= 0.05 a term): the exact form there is the difference of
  // two nearly equal end functions, whose elliptic integrals cancel to O(m^2) with m ~ 4 r R / zeta^2,
  // and would give noise instead of the tail that a particle's track integrates.
  const double beyond = std::fabs(z - h) - h;  // [mm] distance beyond the nearer end
  const bool far_cone = beyond > F && rho2 <= far_cone_ratio2 * beyond * beyond;
  if (rho2 > 4.0 * outer_R * outer_R && !(inner_R > 0.0 && far_cone)) {
    const double rho = std::sqrt(rho2);
    const StaticVector<2> Bf = get_field_exact(rho, z - h);
    Bv[0] = Bf[0] * x / rho;
    Bv[1] = Bf[0] * y / rho;
    Bv[2] = Bf[1];
    return EB;
  }
  const double last_z = double(map_nz - 1), last_r = double(map_nr - 1);
  const double u = last_z * std::fabs(z - h) / (F + h);
  // Near the axis (within half the innermost sheet) and beyond the map (within 2 R_out, where
  // (r s / R) <= r / F is below 0.05), the field is the series of the sheets' on-axis profile:
  // free of divergence and curl, and with the profile's own integral B L. The map serves the
  // rest, the windings' neighbourhood, to its interpolation error.
  if (inner_R > 0.0 && (rho2 <= 0.25 * inner_R * inner_R || (u > last_z && rho2 <= 4.0 * outer_R * outer_R) ||
                        far_cone)) {
    const bool single = inner_R == outer_R;
    const int n = single ? 1 : n_layers;
    StaticVector<2> sum;
    for (int k = 0; k < n; ++k) {
      const double Rk = single ? inner_R : (layer_radii[size_t(k)] + layer_radii[size_t(k) + 1]) / 2.0;
      sum += sheet_end_series(rho2, z, Rk) - sheet_end_series(rho2, z - 2.0 * h, Rk);
    }
    const double scale = 0.5 * B / n;
    Bv[0] = scale * sum[0] * x;
    Bv[1] = scale * sum[0] * y;
    Bv[2] = scale * sum[1];
    return EB;
  }
  // NaN coordinates fail these tests and count as outside
  if (!(u >= 0.0 && u <= last_z))
    return EB;
  if (x == 0.0 && y == 0.0) {
    Bv[2] = (*field_map)(0.0, u)[1] * B;
    return EB;
  }
  const double rho = std::sqrt(rho2);
  const double v = last_r * rho / (2.0 * outer_R);
  if (!(v >= 0.0 && v <= last_r))
    return EB;
  const StaticVector<2> Bf = (*field_map)(v, u) * B;
  const double Br = z < h ? -Bf[0] : Bf[0];
  Bv[0] = Br * x / rho;
  Bv[1] = Br * y / rho;
  Bv[2] = Bf[1];
  return EB;
}

void Solenoid::set_length(double L)
{
  if (!usable_geometry("Solenoid::set_length", L, inner_R / mm_per_m, outer_R / mm_per_m))
    return;
  length = L;
  set_F();
  refresh_map();
}

double Solenoid::get_KS(double P_over_Q) const { return B * c_MeV_per_T_m / P_over_Q; }
void Solenoid::set_KS(double KS, double P_over_Q) { B = KS * P_over_Q * inv_c_MeV_per_T_m; }

void Solenoid::set_R(double R)
{
  if (!usable_geometry("Solenoid::set_R", length, R, R))
    return;
  inner_R = outer_R = R * mm_per_m;
  init();
}

void Solenoid::set_R(double R_in, double R_out)
{
  if (!usable_geometry("Solenoid::set_R", length, R_in, R_out))
    return;
  inner_R = R_in * mm_per_m;
  outer_R = R_out * mm_per_m;
  init();
}

double Solenoid::get_max_current() const { return B * length * inv_mu0; }
void Solenoid::set_max_current(double I) { B = I / (inv_mu0 * length); }
double Solenoid::get_current_density() const { return B * length * inv_mu0 / ((outer_R - inner_R) * length); }
void Solenoid::set_current_density(double J) { B = (outer_R - inner_R) * length * J / (length * inv_mu0); }

namespace {
  constexpr double kappa_per_e = 0.299792458;  // [MeV/c per (T mm)] dP/dz of a unit charge per T
  // RK4 steps per unit of the field's length scale sqrt(R^2 + d^2) (R the innermost winding
  // radius, d the distance to the nearer end) and per radian of cyclotron turn, for nsteps 1;
  // nsteps N multiplies both by N up to 64 (4e-12 of the error at 1, the rounding of the
  // coordinates).
  constexpr double steps_per_scale = 8.0;
  constexpr double steps_per_radian = 8.0;
  constexpr int refinement_cap = 64;
  // The fringe is integrated out to this many outer radii beyond either end, where the on-axis
  // field is B R^2 / (4 zeta^2) = 2.5e-5 of B; farther out the tail acts in closed form (below).
  constexpr double reach_per_radius = 100.0;

  // (x, y [mm], Px, Py, Pz [MeV/c], t [mm/c]) and its z-derivative in a static magnetic field:
  // dP/dz = Q c (x', y', 1) x B, dt/dz = E / Pz.
  struct SolenoidState {
    double x, y, Px, Py, Pz, t;
  };
  inline SolenoidState axial_rates(const SolenoidState &s, const StaticVector<3> &B, double kappa, double E)
  {
    const double xs = s.Px / s.Pz, ys = s.Py / s.Pz;
    return {xs, ys, kappa * (ys * B[2] - B[1]), kappa * (B[0] - xs * B[2]), kappa * (xs * B[1] - ys * B[0]),
            E / s.Pz};
  }
  inline SolenoidState axial_add(const SolenoidState &s, const SolenoidState &d, double h)
  {
    return {s.x + h * d.x, s.y + h * d.y, s.Px + h * d.Px, s.Py + h * d.Py, s.Pz + h * d.Pz, s.t + h * d.t};
  }
}

bool Solenoid::field_step(Particle &p, double z0, double z1, double kappa, double E, bool spin) const
{
  const MagnetPush::Momentum P = MagnetPush::momentum_of(p);
  const SolenoidState s{p.x, p.y, P.Px, P.Py, P.Pz, p.t};
  const double h = z1 - z0, zm = z0 + 0.5 * h;
  const StaticVector<3> B_0 = get_field(s.x, s.y, z0, 0.0).second;
  const SolenoidState k1 = axial_rates(s, B_0, kappa, E);
  const SolenoidState s2 = axial_add(s, k1, 0.5 * h);
  const StaticVector<3> B_mid = get_field(s2.x, s2.y, zm, 0.0).second;
  const SolenoidState k2 = axial_rates(s2, B_mid, kappa, E);
  const SolenoidState s3 = axial_add(s, k2, 0.5 * h);
  const StaticVector<3> B_3 = get_field(s3.x, s3.y, zm, 0.0).second;
  const SolenoidState k3 = axial_rates(s3, B_3, kappa, E);
  const SolenoidState s4 = axial_add(s, k3, h);
  const SolenoidState k4 = axial_rates(s4, get_field(s4.x, s4.y, z1, 0.0).second, kappa, E);
  const double w = h / 6.0;
  SolenoidState n = s;
  n.x += w * (k1.x + 2.0 * (k2.x + k3.x) + k4.x);
  n.y += w * (k1.y + 2.0 * (k2.y + k3.y) + k4.y);
  n.Px += w * (k1.Px + 2.0 * (k2.Px + k3.Px) + k4.Px);
  n.Py += w * (k1.Py + 2.0 * (k2.Py + k3.Py) + k4.Py);
  n.Pz += w * (k1.Pz + 2.0 * (k2.Pz + k3.Pz) + k4.Pz);
  n.t += w * (k1.t + 2.0 * (k2.t + k3.t) + k4.t);
  if (!(n.Pz > 0.0 && n.Pz <= dbl_max))
    return false;
  // a magnetic field keeps |P|: Pc stays as it is, the slopes follow the integrated momentum
  p.x = n.x;
  p.y = n.y;
  MagnetPush::set_slopes(p, {n.Px, n.Py, n.Pz});
  const double dt = n.t - p.t;  // [mm/c]
  p.t = n.t;
  const double gamma = E / p.mass;
  p.lifetime -= dt / gamma;
  if (spin) {
    // Simpson's rule over the step on the Runge-Kutta stages' states (the middle one the mean
    // of the two midpoint stages): the spin's error is of the order of the orbit's
    const double beta = std::fabs(p.Pc) / E;
    auto rate = [&](const SolenoidState &q, const StaticVector<3> &Bq) {
      constexpr double mrad = MagnetPush::mrad_per_rad;
      return MagnetPush::spin_rate(p, mrad * q.Px / q.Pz, mrad * q.Py / q.Pz, Bq, beta, gamma);
    };
    const StaticVector<3> w0 = rate(s, B_0), wm = (rate(s2, B_mid) + rate(s3, B_3)) * 0.5;
    const StaticVector<3> w1 = rate(n, get_field(n.x, n.y, z1, 0.0).second);
    MagnetPush::turn_spin(p, (w0 + wm * 4.0 + w1) * (dt / 6.0));
  }
  return true;
}

double Solenoid::fringe_reach() const { return outer_R * reach_per_radius; }

Solenoid::Tail Solenoid::tail_beyond(double zeta) const
{
  // On the axis a sheet of radius R gives Bz = (B/2) (g(zeta) - g(zeta + L)) at zeta beyond an end,
  // g(a) = 1 - a / sqrt(R^2 + a^2), and its integral from zeta on is (B/2) (f(zeta) - f(zeta + L)),
  // f(a) = sqrt(R^2 + a^2) - a; both written without cancellation. Averaged over the sheets.
  const double L_mm = length * mm_per_m;
  const bool single = inner_R == outer_R;
  const int n = single ? 1 : n_layers;
  auto f = [](double R, double a) { return R * R / (std::hypot(R, a) + a); };
  auto g = [&](double R, double a) { return f(R, a) / std::hypot(R, a); };
  Tail t{0.0, 0.0};
  for (int k = 0; k < n; ++k) {
    const double Rk = single ? inner_R : (layer_radii[size_t(k)] + layer_radii[size_t(k) + 1]) / 2.0;
    t.Bz += g(Rk, zeta) - g(Rk, zeta + L_mm);
    t.integral += f(Rk, zeta) - f(Rk, zeta + L_mm);
  }
  t.Bz *= 0.5 * B / n;
  t.integral *= 0.5 * B / n / mm_per_m;
  return t;
}

void Solenoid::tail_rotation(Particle &p, const Tail &tail, double K_per_T, bool outgoing, int dir, bool spin) const
{
  // Beyond the reach the field is weak and slowly varying: in the frame turning with the Larmor
  // angle theta(z) the particle runs straight (its focusing K^2 is of second order in the tail),
  // and the lab state is (x, x') = R(-theta) (u, u' - K J u), J the quarter turn. Coming in from
  // infinity the lab state turns by the tail's angle theta_t and takes the slope -K J x of the
  // field it enters; going out it gives the slope back and turns on by theta_t. Backward tracking
  // turns the other way.
  const double theta = K_per_T * tail.integral;  // [rad]
  const double K = K_per_T * tail.Bz;            // [1/m]; K [1/m] x [mm] = [mrad]
  const double c = std::cos(theta), sn = dir * std::sin(theta);
  auto turn = [&](double &u, double &v) {  // (u, v) <- R(-dir theta) (u, v)
    const double u0 = u;
    u = c * u0 + sn * v;
    v = -sn * u0 + c * v;
  };
  const double sign = outgoing ? 1.0 : -1.0;
  auto slope = [&] {  // x' += sign K J x
    const double x = p.x, y = p.y;
    p.xp -= sign * K * y;
    p.yp += sign * K * x;
  };
  if (outgoing)
    slope();
  turn(p.x, p.y);
  turn(p.xp, p.yp);
  if (!outgoing)
    slope();
  if (spin && theta != 0.0) {
    // the spin turns with the tail's field integral, as in a uniform field Bz over 1 m
    const double E = MagnetPush::total_energy(p), beta = std::fabs(p.Pc) / E;
    MagnetPush::precess_spin(p, StaticVector<3>(0.0, 0.0, dir * tail.integral), beta, E / p.mass, mm_per_m / beta);
  }
}

bool Solenoid::field_march(Particle &p, double z_from, double z_to, const FieldMarch &m) const
{
  const double L_mm = length * mm_per_m, R = inner_R, R2 = R * R;
  double z = z_from;
  while (z != z_to) {
    Quolvar::poll_interrupt();  // a strong field takes many steps per particle
    if (m.check_aperture && z >= 0.0 && z <= L_mm && !aperture.is_point_inside_aperture(p.x, p.y)) {
      p.S_lost = z / mm_per_m;
      return false;
    }
    // the field's scale at z: the distance to the nearer end, at least R; beyond the ends the
    // field, and so the cyclotron turn, falls as R^2 / (R^2 + d^2)
    const double d_out = z < 0.0 ? -z : (z > L_mm ? z - L_mm : 0.0);
    const double d = d_out > 0.0 ? d_out : std::min(z, L_mm - z);
    const double h_field = m.per_scale * std::sqrt(R2 + d * d);
    const double h_turn = m.per_turn * (1.0 + d_out * d_out / R2);
    const double rest = z_to - z;
    const double h_max = std::min(h_field, h_turn);
    // equal steps to the end of the span from here, none longer than the local bound
    const double n = std::ceil(std::fabs(rest) / h_max);
    const double z_next = n <= 1.0 ? z_to : z + rest / n;
    if (!field_step(p, z, z_next, m.kappa, m.E, m.spin)) {  // turned back
      lost_turning_back(p, std::clamp(z, 0.0, L_mm) / mm_per_m);
      return false;
    }
    z = z_next;
  }
  return true;
}

void Solenoid::track_through_field(Particle &p, int a, int b, int N) const
{
  const double L_mm = length * mm_per_m;
  const int dir = b > a ? 1 : -1;
  const double K = 0.5 * c_MeV_per_T_m * B / (p.Pc / p.Q);  // [1/m] half the cyclotron wave number
  FieldMarch m;
  m.kappa = kappa_per_e * p.Q;
  m.E = MagnetPush::total_energy(p);
  m.spin = !std::isnan(p.anomalous_magnetic_moment);
  const double refinement = std::min(N, refinement_cap);
  m.per_scale = 1.0 / (steps_per_scale * refinement);
  m.per_turn = mm_per_m / (2.0 * std::fabs(K) * steps_per_radian * refinement);  // [mm]
  const double reach = fringe_reach();  // [mm]
  m.check_aperture = false;  // outside the solenoid
  // the fringe upstream of the entrance (forward) or downstream of the exit (backward): the
  // particle, given in the field-free space next to the solenoid, is drifted back out of the field
  const Tail tail = tail_beyond(reach);
  const double K_per_T = 0.5 * c_MeV_per_T_m / (p.Pc / p.Q);  // [1/(T m)]
  if (dir > 0 ? a == 0 : a == N) {
    const double z_end = dir > 0 ? 0.0 : L_mm;
    p.drift(-dir * reach / mm_per_m);
    tail_rotation(p, tail, K_per_T, false, dir, m.spin);
    if (!field_march(p, z_end - dir * reach, z_end, m))
      return;
  }
  // the body from step a to step b in one march: its steps follow the field, not the grid, and
  // the aperture is tested at each of their starts
  m.check_aperture = aperture.shape != Aperture::NONE;
  if (!field_march(p, a * L_mm / N, b * L_mm / N, m))
    return;
  m.check_aperture = false;
  if (dir > 0 ? b == N : b == 0) {
    const double z_end = dir > 0 ? L_mm : 0.0;
    if (!field_march(p, z_end, z_end + dir * reach, m))
      return;
    tail_rotation(p, tail, K_per_T, true, dir, m.spin);
    p.drift(-dir * reach / mm_per_m);
  }
}

namespace {
  // The linear map of one step ds [m] of the hard-edge body at half the cyclotron wave number K
  // [1/m] (canonical slopes), with its coefficients; apply() moves (x, xp, y, yp) [mm, mrad].
  struct BodyStep {
    double K, cs_sn_K, sn2_K, cs2, cssn, sn2;
    BodyStep(double K_, double ds) : K(K_)
    {
      const double theta = K * ds;
      const double cs = std::cos(theta), sn = std::sin(theta);
      const bool series = !(std::fabs(theta) > small_angle);
      cs_sn_K = series ? cs * ds : cs * sn / K;  // [m]
      sn2_K = series ? sn * ds : sn * sn / K;    // [m]
      cs2 = cs * cs, cssn = cs * sn, sn2 = sn * sn;
    }
    void apply(double &x, double &xp, double &y, double &yp) const
    {
      const double x0 = x, xp0 = xp, y0 = y, yp0 = yp;
      x = cs2 * x0 + cs_sn_K * xp0 + cssn * y0 + sn2_K * yp0;
      xp = -K * cssn * x0 + cs2 * xp0 - K * sn2 * y0 + cssn * yp0;
      y = -cssn * x0 - sn2_K * xp0 + cs2 * y0 + cs_sn_K * yp0;
      yp = K * sn2 * x0 - cssn * xp0 - K * cssn * y0 + cs2 * yp0;
    }
    // The path [mm] of the step ds [m] from (x, xp, y, yp), second order in the slopes: inside the
    // body the particle's mechanical slopes (xp + K y, yp - K x) keep their size on the helix.
    double path(double ds, double x, double xp, double y, double yp) const
    {
      const double mx = xp + K * y, my = yp - K * x;  // [mrad]
      const double Sigma = ds * (mx * mx + my * my);  // [m mrad^2]
      return mm_per_m * ds + Sigma / (2.0 * mm_per_m);
    }
  };

  // The spin across a hard edge of the body: the mechanical slopes jump between the canonical
  // ones outside and (xp + K y, yp - K x) inside, a thin kick of the edge's radial field.
  void hard_edge_spin(Particle &p, double K, bool into_body)
  {
    const double P = std::fabs(p.Pc);
    const StaticVector<3> outside = MagnetPush::momentum_along(p.xp, p.yp, P);
    const StaticVector<3> inside = MagnetPush::momentum_along(p.xp + K * p.y, p.yp - K * p.x, P);
    const double G = p.anomalous_magnetic_moment;
    MagnetPush::turn_spin(p, into_body ? MagnetPush::magnetic_kick_turn(G, p.mass, outside, inside)
                                       : MagnetPush::magnetic_kick_turn(G, p.mass, inside, outside));
  }
}

namespace {
  // Whether the thin layer of a hard edge, where the field steps by dBz [T], turns back a
  // particle of momentum P [MeV/c] and charge Q [e] at x, y [mm] whose transverse momentum on the
  // side it comes from is (Px, Py) [MeV/c]: the canonical momentum P_perp + Q A_perp kept would
  // leave more than |P| across the face (FaceKick.hh).
  bool hard_edge_turns_back(double x, double y, double Px, double Py, double P, double Q, double dBz)
  {
    const double a = 0.5 * Q * dBz * kappa_per_e;  // [MeV/c per mm]
    const double px = Px + a * y, py = Py - a * x;
    return !(px * px + py * py < P * P);  // NaN: not through either
  }

  // The transverse momentum [MeV/c] of momentum P [MeV/c] along the slopes (xp, yp) [mrad].
  void transverse_momentum(double xp, double yp, double P, double &Px, double &Py)
  {
    constexpr double mrad_per_rad = 1e3;
    const double Pz = mrad_per_rad * std::fabs(P) / Quolvar::scaled_norm(xp, yp, mrad_per_rad);
    Px = xp * Pz / mrad_per_rad, Py = yp * Pz / mrad_per_rad;
  }
}

void Solenoid::track0(Particle &p, int a, int b, int N, unsigned long) const
{
  if (a == b)
    return;
  if (inner_R > 0.0 && B != 0.0 && p.Q != 0.0) {
    track_through_field(p, a, b, N);
    return;
  }
  if (has_face_fields() && p.Q != 0.0 && (b > a ? a == 0 : a == N)) {
    // the face met first: the step of the field into the body (forward the entrance, backward
    // the exit's inverse) may reflect a slow particle far from the axis
    double Px, Py;
    transverse_momentum(p.xp, p.yp, p.Pc, Px, Py);
    if (hard_edge_turns_back(p.x, p.y, Px, Py, p.Pc, p.Q, B)) {
      lost_turning_back(p, b > a ? 0.0 : length);
      return;
    }
  }
  const bool spin_edges = !std::isnan(p.anomalous_magnetic_moment) && has_face_fields() && p.Q != 0.0;
  const double K_edge = spin_edges ? 0.5 * c_MeV_per_T_m * B / (p.Pc / p.Q) : 0.0;  // [1/m]
  if (spin_edges && (b > a ? a == 0 : a == N))
    hard_edge_spin(p, K_edge, true);
  track_hard_edge_body(p, a, b, N);
  if (spin_edges && p.is_valid() && (b > a ? b == N : b == 0))
    hard_edge_spin(p, K_edge, false);
  if (p.is_valid() && has_face_fields() && p.Q != 0.0 && (b > a ? b == N : b == 0)) {
    // the face met last, from the body: the particle's momentum inside, along its mechanical
    // slopes (the canonical ones the map carries turned by the body's potential)
    const double K = 0.5 * c_MeV_per_T_m * B / (p.Pc / p.Q);  // [1/m]
    double Px, Py;
    transverse_momentum(p.xp + K * p.y, p.yp - K * p.x, p.Pc, Px, Py);
    if (hard_edge_turns_back(p.x, p.y, Px, Py, p.Pc, p.Q, -B))
      lost_turning_back(p, b > a ? length : 0.0);
  }
}

void Solenoid::track_hard_edge_body(Particle &p, int a, int b, int N) const
{
  // Per call: half the cyclotron wave number and the trigonometry of one step.
  const double K = 0.5 * c_MeV_per_T_m * B / (p.Pc / p.Q);  // [1/m]
  const double ds = (b < a ? -length : length) / N;         // [m]
  const BodyStep step(K, ds);
  const double Etot = std::hypot(p.mass, p.Pc);
  const double beta = std::fabs(p.Pc) / Etot, gamma = Etot / p.mass;
  const bool check_aperture = aperture.shape != Aperture::NONE;
  const bool spin = !std::isnan(p.anomalous_magnetic_moment);
  const int dir = b > a ? 1 : -1;
  const StaticVector<3> body_field(0.0, 0.0, B);  // [T]
  // the spin's orbit: the map over a (2 panels)-th of the step, the velocity along the
  // mechanical slopes, which turn at the cyclotron rate 2 K
  const int panels = spin ? spin_steps::panels_for(2.0 * K * ds) : 1;
  const double ds_sub = ds / (2 * panels);
  const BodyStep sub = spin ? BodyStep(K, ds_sub) : step;
  auto advance = [&](double &x, double &xp, double &y, double &yp) {
    const double path = sub.path(ds_sub, x, xp, y, yp);
    sub.apply(x, xp, y, yp);
    return path / beta;
  };
  auto rate = [&](double x, double xp, double y, double yp) {
    return MagnetPush::spin_rate(p, xp + K * y, yp - K * x, body_field, beta, gamma);
  };
  for (; a != b; a += dir) {
    if (check_aperture && !aperture.is_point_inside_aperture(p.x, p.y)) {
      p.S_lost = a * length / N;
      return;
    }
    if (spin)
      spin_steps::turn_over_step(p, panels, 0.0, advance, rate);
    const double x = p.x, xp = p.xp, y = p.y, yp = p.yp;
    step.apply(p.x, p.xp, p.y, p.yp);
    // Path length to second order in the slopes. The edge field turns the slopes (xp, yp) into
    // the mechanical ones (xp + K y, yp - K x) inside the body, where the particle runs on a
    // helix: its transverse speed, and so this slope, keeps its size over the whole step. (The
    // slopes in the frame that turns at the Larmor rate, u'' = -K^2 u, are not the particle's:
    // their square misses K^2 r^2 and the angular-momentum term 2 K (y xp - x yp).)
    const double dt = step.path(ds, x, xp, y, yp) / beta;  // [mm/c]
    p.t += dt;
    p.lifetime -= dt / gamma;
  }
}
