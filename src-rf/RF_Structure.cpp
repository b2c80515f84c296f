#include "RF_Structure.hh"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gsl/gsl_sf_bessel.h>

#include "Beam.hh"
#include "ColumnSinCos.hh"
#include "RadialScale.hh"

namespace {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double max_nodes = 1e8;  // largest longitudinal node count of a table
  constexpr double small_argument = 4.2146848510894035e-8;  // 2^-24.5: Z0 = 1, Z1(t)/t = 1/2 below
  typedef std::complex<double> C;
}

int structure_key_compare(const std::vector<double> &a, const std::vector<double> &b)
{
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (total_less(a[i], b[i]))
      return -1;
    if (total_less(b[i], a[i]))
      return 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int structure_key_compare(double a, double b) { return total_less(a, b) ? -1 : (total_less(b, a) ? 1 : 0); }

void RF_Structure::radial_profile(double t, bool fast, double tg, double &Z0, double &W)
{
  // 1 / I0(tg) = e^{-tg} / I0s(tg), I0s(x) = e^{-x} I0(x) the exponentially scaled I0
  const bool scaled = tg > small_argument;
  const double inv_gs = scaled ? 1.0 / gsl_sf_bessel_I0_scaled(tg) : 1.0;
  const double inv_g = scaled ? std::exp(-tg) * inv_gs : 1.0;
  Z0 = inv_g, W = 0.5 * inv_g;
  if (std::fabs(t) <= small_argument)
    return;
  if (fast) {
    Z0 = gsl_sf_bessel_J0(t) * inv_g, W = gsl_sf_bessel_J1(t) / t * inv_g;
    return;
  }
  // I(t) / I0(tg) = Is(t) e^{t - tg} / I0s(tg): finite wherever the quotient is
  const double growth = std::exp(std::fabs(t) - (scaled ? tg : 0.0)) * inv_gs;
  Z0 = gsl_sf_bessel_I0_scaled(t) * growth;
  W = gsl_sf_bessel_I1_scaled(t) / t * growth;
}

void RF_Structure::set_radial_scale(const std::vector<double> &kappa, const std::vector<char> &fast,
                                    const std::vector<double> &coefficients)
{
  double kappa_max = 0.0;
  for (size_t i = 0; i < kappa.size(); ++i)
    if (!fast[i] && coefficients[i] != 0.0 && std::isfinite(kappa[i]))
      kappa_max = std::max(kappa_max, kappa[i]);
  radial_table_scale::choose(kappa_max, R, kappa_g, R_table);
}

double RF_Structure::radial_scale(double r) const { return radial_table_scale::at(kappa_g, r); }

void RF_Structure::init_geometry(double cells_)
{
  cells = cells_;
  const double steps = std::ceil(steps_per_cell * std::fabs(cells));
  set_automatic_nsteps(steps >= 0.0 && steps < 1e9 ? int(steps) : 1);  // NaN or absurd counts: one step
  enable_end_fields();
}

size_t RF_Structure::table_nz() const
{
  const double f = get_frequency();
  const double Lf = full_length();
  // a structure shorter than 2/101 cells still has its field: the table's two end planes
  const double n = std::max(2.0, std::floor(nodes_per_cell * std::fabs(cells)));
  if (!(std::isfinite(f) && f > 0.0 && std::isfinite(L) && L > 0.0 && std::isfinite(Lf) && Lf > 0.0))
    return 0;
  if (!(n <= max_nodes))
    return 0;
  return size_t(n);
}

void RF_Structure::set_z0(double z0_)
{
  z0 = mm_per_m * z0_;
  if (!(z0 >= 0.0 && z0 <= z1))
    z0 = 0.0;
}

void RF_Structure::set_z1(double z1_)
{
  z1 = mm_per_m * z1_;
  if (!(z1 >= z0 && z1 <= full_length()))
    z1 = full_length();
}

void RF_Structure::track0_initialize(Beam &beam, bool backward)
{
  set_t0_from_beam(beam);
  GenericField::track0_initialize(beam, backward);
}

ComplexField RF_Structure::structure_field(double x, double y, double z, double t, const char *name) const
{
  warn_if_t0_unset(name);
  if (!field_mesh)
    return {};
  const double zeta = z0 + z;  // structure coordinate [mm]
  if (zeta < z0 || zeta > z1)
    return {};
  const ComplexVector3d lost = ComplexVector3d(C(NaN), C(NaN), C(NaN));
  const double rt = std::min(R, R_table);
  if (std::isnan(zeta) || !(x * x + y * y <= rt * rt))  // beyond the wall or the table, or not a position
    return {lost, lost};
  const double psi = omega * (t - get_t0()) + phi;
  const C e(std::cos(psi), std::sin(psi));
  const StructureMesh &mesh = *field_mesh;
  const double r = std::hypot(x, y);
  const double u = double(mesh.nx - 1) * r / R_table;
  const double v = double(mesh.ny - 1) * zeta / full_length();
  const StructureSample S = mesh(u, v);  // zero outside the table
  const C eg = e * radial_scale(r);
  const C Ez = eg * S[0], Er = eg * S[1], Bt = eg * S[2];
  ComplexField F;
  F.second = ComplexVector3d(C(static_Bfield[0]), C(static_Bfield[1]), C(static_Bfield[2]));
  F.first[2] = Ez;
  if (r == 0.0)  // on the axis the radial and azimuthal components vanish
    return F;
  const double cx = x / r, sy = y / r;
  F.first[0] = cx * Er;
  F.first[1] = sy * Er;
  F.second[0] -= sy * Bt;
  F.second[1] += cx * Bt;
  return F;
}

std::pair<StaticVector<3>, StaticVector<3>> RF_Structure::get_field(double x, double y, double z, double t) const
{
  return real_part(get_field_complex(x, y, z, t));
}

void RF_Structure::structure_field_at_z(double z, size_t n, const double *x, const double *y, const double *t,
                                        double *Ex, double *Ey, double *Ez, double *Bx, double *By, double *Bz,
                                        const char *name) const
{
  warn_if_t0_unset(name);
  const double zeta = z0 + z;  // structure coordinate [mm]
  if (!field_mesh || zeta < z0 || zeta > z1 || field_mesh->nx > radial_nodes) {
    if (field_mesh && field_mesh->nx > radial_nodes) {  // not a table of this class: point by point
      GenericField::get_field_at_z(z, n, x, y, t, Ex, Ey, Ez, Bx, By, Bz);
      return;
    }
    std::fill(Ex, Ex + n, 0.0), std::fill(Ey, Ey + n, 0.0), std::fill(Ez, Ez + n, 0.0);
    std::fill(Bx, Bx + n, 0.0), std::fill(By, By + n, 0.0), std::fill(Bz, Bz + n, 0.0);
    return;
  }
  // the time factors e^{i psi} first (the phases in Ez, cos and sin in Ex and Ey)
  const double t0 = get_t0();
  for (size_t k = 0; k < n; ++k)
    Ez[k] = omega * (t[k] - t0) + phi;
  sincos_columns(n, Ez, Ex, Ey);
  const StructureMesh &mesh = *field_mesh;
  const size_t nx = mesh.nx, ny = mesh.ny;
  const double v = double(ny - 1) * zeta / full_length();
  const bool on_table = mesh_axis_inside(v, ny);
  const CubicAxis ay(on_table ? v : 0.0, ny, 0);
  // the radial rows interpolated at z, each when a point first needs it
  union Rows {  // no construction: a row is written before it is read
    StructureSample row[radial_nodes];
    Rows() {}
  } rows;
  bool have[radial_nodes] = {};
  const auto row_at_z = [&](size_t i) -> const StructureSample & {
    if (!have[i]) {
      const StructureSample *row = mesh.data.data() + ny * i;
      rows.row[i] = ay.combine<StructureSample>([row](size_t j) -> const StructureSample & { return row[j]; });
      have[i] = true;
    }
    return rows.row[i];
  };
  const double B0x = static_Bfield[0], B0y = static_Bfield[1], B0z = static_Bfield[2];
  const double rt = std::min(R, R_table);
  const double nodes_per_mm = double(nx - 1) / R_table;
  // the radii into Bz and the table's scale g(r) into Ez (free until each point's field is written)
  for (size_t k = 0; k < n; ++k)
    Bz[k] = std::sqrt(x[k] * x[k] + y[k] * y[k]);
  if (kappa_g > 0.0)
    radial_table_scale::at_columns(kappa_g, n, Bz, Ez);
  else
    std::fill(Ez, Ez + n, 1.0);
  for (size_t k = 0; k < n; ++k) {
    const double xk = x[k], yk = y[k], r2 = xk * xk + yk * yk;
    if (std::isnan(zeta) || !(r2 <= rt * rt)) {  // beyond the wall or the table, or not a position
      Ex[k] = Ey[k] = Ez[k] = Bx[k] = By[k] = Bz[k] = NaN;
      continue;
    }
    const double r = Bz[k];
    const double g = Ez[k];  // the table holds the field over g(r)
    const double c = Ex[k] * g, s = Ey[k] * g;
    const double u = std::min(r * nodes_per_mm, double(nx - 1));
    StructureSample S{};
    if (on_table) {
      const CubicAxis ax(u, nx, 0);
      S = ax.combine<StructureSample>(row_at_z);
    }
    // Re(e^{i psi} S)
    const double Ez_k = c * S[0].real() - s * S[0].imag();
    const double Er = c * S[1].real() - s * S[1].imag(), Bt = c * S[2].real() - s * S[2].imag();
    Ez[k] = Ez_k;
    Bz[k] = B0z;
    if (r == 0.0) {  // on the axis the radial and azimuthal components vanish
      Ex[k] = Ey[k] = 0.0;
      Bx[k] = B0x, By[k] = B0y;
      continue;
    }
    const double inv_r = 1.0 / r, cx = xk * inv_r, sy = yk * inv_r;
    Ex[k] = cx * Er;
    Ey[k] = sy * Er;
    Bx[k] = B0x - sy * Bt;
    By[k] = B0y + cx * Bt;
  }
}
