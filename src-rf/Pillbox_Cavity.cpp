#include "Pillbox_Cavity.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <typeinfo>

#include <gsl/gsl_sf_bessel.h>

#include "Beam.hh"
#include "GslErrorsOff.hh"
#include "Quolvar.hh"
#include "RFParameterChecks.hh"
#include "RadialScale.hh"
#include "cubic_bspline_prefilter.hh"
#include "interrupt.hh"
#include "parallel_for.hh"

FieldTable<Pillbox_Cavity::KEY, PillboxMesh> Pillbox_Cavity::field_table;

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double clight = Quolvar::clight;  // [m/s]: a [V/m] omega [rad/mm] / c -> [T/mm]
  // R = j01 c / (2 pi f): the first zero of J0 (to five decimals) times c [mm/s] over 2 pi.
  constexpr double radius_times_frequency = 114742739792.8778;  // [mm Hz]
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr int half_nodes = 101;  // nodes from the axis to the radius, across
  constexpr double steps_per_cell = 10.0;

  constexpr double small_argument = 4.2146848510894035e-8;  // 2^-24.5: I0 = 1 below

  // J_m or e^{-u} I_m with negative orders folded: J_{-m} = (-1)^m J_m, I_{-m} = I_m.
  inline double bessel_J(int m, double u) { return gsl_sf_bessel_Jn(m, u); }
  inline double bessel_I_scaled(int m, double u) { return gsl_sf_bessel_In_scaled(std::abs(m), u); }
}

bool Pillbox_Cavity::KEY::operator<(const KEY &o) const
{
  // the shape first: a 1 x 2 and a 2 x 1 matrix are different sets of modes
  if (coefficients.rows() != o.coefficients.rows())
    return coefficients.rows() < o.coefficients.rows();
  if (coefficients.cols() != o.coefficients.cols())
    return coefficients.cols() < o.coefficients.cols();
  const double *p = coefficients.data(), *q = o.coefficients.data();
  for (Eigen::Index i = 0; i < coefficients.size(); ++i) {
    if (total_less(p[i], q[i]))
      return true;
    if (total_less(q[i], p[i]))
      return false;
  }
  const double mine[4] = {frequency, cells, cell_length, radius};
  const double other[4] = {o.frequency, o.cells, o.cell_length, o.radius};
  for (int i = 0; i < 4; ++i) {
    if (total_less(mine[i], other[i]))
      return true;
    if (total_less(other[i], mine[i]))
      return false;
  }
  return false;
}

// A pillbox cell is closed: its axial field ends on the conducting end walls (the mode's Ez is
// uniform up to them, the tangential E vanishes there), so there is no fringe beyond the walls and
// no end-field kick. Its end fields stay off; the lattice and a volume then follow the same field.
Pillbox_Cavity::Pillbox_Cavity() { set_automatic_nsteps(int(steps_per_cell)); }

Pillbox_Cavity::Pillbox_Cavity(const MatrixNd &coefficients, double frequency, double cell_length, double cells_)
{
  // an impossible value is refused: the cavity is then the empty one (no field)
  const char *who = "Pillbox_Cavity()";
  if (!(rf_checks::positive(who, "frequency", frequency, " Hz") &&
        rf_checks::positive(who, "cell length", cell_length, " m") && rf_checks::cells(who, cells_) &&
        rf_checks::coefficients(who, coefficients.data(), size_t(coefficients.size())))) {
    set_automatic_nsteps(int(steps_per_cell));  // the empty element of the default constructor
    return;
  }
  cells = cells_;
  omega = frequency * two_pi / clight_mm;
  const double steps = std::ceil(steps_per_cell * std::fabs(cells));
  set_automatic_nsteps(steps >= 0.0 && steps < 1e9 ? int(steps) : 1);  // NaN or absurd counts: one step
  L = mm_per_m * cell_length;
  R = radius_times_frequency / get_frequency();
  set_coefficients(coefficients);
  set_z1(-1.0);
  set_aperture(R / mm_per_m, -1, "circular");
}

size_t Pillbox_Cavity::mesh_nz() const
{
  const double n = double(nodes_per_cell) * std::fabs(cells);
  return n >= 2.0 && n < 1e9 ? size_t(n) : 2;  // at least the two end planes
}

void Pillbox_Cavity::track0_initialize(Beam &beam, bool backward)
{
  set_t0_from_beam(beam);
  GenericField::track0_initialize(beam, backward);
}

void Pillbox_Cavity::set_coefficients(const MatrixNd &coefficients)
{
  if (!rf_checks::coefficients("set_coefficients()", coefficients.data(), size_t(coefficients.size())))
    return;
  retabulate([&] { a = coefficients; });
}

void Pillbox_Cavity::set_z0(double z0_)
{
  z0 = mm_per_m * z0_;
  if (!(z0 >= 0.0 && z0 <= z1))
    z0 = 0.0;
}

void Pillbox_Cavity::set_z1(double z1_)
{
  z1 = mm_per_m * z1_;
  if (!(z1 >= z0 && z1 <= full_length()))
    z1 = full_length();
}

void Pillbox_Cavity::set_cell_length(double L_)
{
  if (!rf_checks::positive("set_cell_length()", "cell length", L_, " m"))
    return;
  retabulate([&] { L = mm_per_m * L_; });
  z1 = std::min(z0 + L, full_length());
}

void Pillbox_Cavity::retabulate(const std::function<void()> &change)
{
  auto state = [this] { return std::tie(L, a, kz, K, propagating, K_g, R_table, a_scale, field_mesh); };
  const auto saved = std::make_tuple(L, a, kz, K, propagating, K_g, R_table, a_scale, field_mesh);
  try {
    change();
    update_variables();
    init_field();
  } catch (...) {
    state() = saved;
    throw;
  }
}

void Pillbox_Cavity::update_variables()
{
  const Eigen::Index N = a.cols();
  kz.assign(N, 0.0);
  K.assign(N, 0.0);
  propagating.assign(N, 0);
  for (Eigen::Index n = 0; n < N; ++n) {
    kz[n] = n * pi / L;
    K[n] = std::sqrt(std::fabs(omega * omega - kz[n] * kz[n]));
    propagating[n] = omega >= kz[n];
  }
  double K_max = 0.0;
  for (Eigen::Index n = 0; n < N && n < a.cols(); ++n)
    if (!propagating[n] && std::isfinite(K[n]) && a.rows() > 0 && a.col(n).cwiseAbs().maxCoeff() != 0.0)
      K_max = std::max(K_max, K[n]);
  radial_table_scale::choose(K_max, R, K_g, R_table);
}

double Pillbox_Cavity::radial_scale(double r) const { return radial_table_scale::at(K_g, r); }

StaticVector<6, std::complex<double>> Pillbox_Cavity::get_field_analytic(double x, double y, double z) const
{
  return analytic_field(a, x, y, z);
}

// The factors of one mode at (x, y): F, F'/K [mm], (m F/u)/K [mm] and sigma (see analytic_field()).
struct Pillbox_Cavity::ModesAt {
  struct Mode {
    double F = 0.0, G1 = 0.0, G2 = 0.0, sigma = 1.0;
  };
  double ct = 1.0, st = 0.0;
  std::vector<double> cm, sm;  // [m] cos(m theta), sin(m theta)
  std::vector<Mode> modes;     // [m N + n]
};

StaticVector<6, std::complex<double>> Pillbox_Cavity::analytic_field(const MatrixNd &coef, double x, double y,
                                                                      double z, double tg) const
{
  ModesAt at;
  modes_at(coef, x, y, tg, at);
  return field_of_modes(coef, at, z);
}

void Pillbox_Cavity::modes_at(const MatrixNd &coef, double x, double y, double tg, ModesAt &out) const
{
  // Each standing-wave TM mode, with Ez = a J_m(K r) cos(m theta) cos(kz z) and the time factor
  // e^{i psi}, has from Maxwell's equations (sigma = +1 above cut-off, -1 below, where J_m
  // becomes I_m and K^2 = kz^2 - omega^2):
  //   E_t = (sigma / K^2) grad_t dEz/dz,   B_t = -(i omega / (c sigma K^2)) z x grad_t Ez,
  // which in cylindrical components, with F' = dF/du and u = K r, reads
  //   Er = -sigma a kz sin(kz z) (F'/K) cos(m theta),  Etheta = sigma a kz sin(kz z) (m F/u / K) sin(m theta)
  //   Br = -i sigma (a omega/c) cos(kz z) (m F/u / K) sin(m theta),
  //   Btheta = -i sigma (a omega/c) cos(kz z) (F'/K) cos(m theta).
  // For TM010 this is Bphi = -(E0/c) J1(K r) sin(psi) when Ez = E0 J0(K r) cos(psi): Faraday's law.
  // over I0(tg) = e^{tg} I0s(tg): 1 / I0(tg) for the modes above cut-off, e^{u - tg} / I0s(tg)
  // times the scaled I_m(u) below it, finite wherever the quotient is
  const bool scaled = tg > small_argument;
  const double inv_gs = scaled ? 1.0 / gsl_sf_bessel_I0_scaled(tg) : 1.0;
  const double inv_g = scaled ? std::exp(-tg) * inv_gs : 1.0;
  const double r = std::hypot(x, y);
  const double theta = std::atan2(y, x);
  out.ct = std::cos(theta), out.st = std::sin(theta);
  const Eigen::Index M = coef.rows(), N = coef.cols();
  out.cm.resize(size_t(M)), out.sm.resize(size_t(M));
  out.modes.assign(size_t(M * N), ModesAt::Mode());
  for (Eigen::Index m = 0; m < M; ++m) {
    out.cm[size_t(m)] = std::cos(m * theta), out.sm[size_t(m)] = std::sin(m * theta);
    for (Eigen::Index n = N - 1; n >= 0; --n) {
      ModesAt::Mode &mode = out.modes[size_t(m * N + n)];
      const double sigma = propagating[n] ? 1.0 : -1.0;
      const double u = K[n] * r;
      double F, G1, G2;  // F, F'/K [mm], (m F/u)/K [mm]
      if (coef(m, n) == 0.0)  // an absent mode adds nothing, even where its I_m would overflow
        continue;
      if (K[n] == 0.0) {
        // at cut-off only the m = 0 mode survives: F = 1, F'/K -> -sigma r/2
        F = m == 0 ? inv_g : 0.0;
        G1 = m == 0 ? -sigma * r / 2.0 * inv_g : 0.0;
        G2 = 0.0;
      } else if (propagating[n]) {
        const double Jm1 = bessel_J(int(m) - 1, u), Jp1 = bessel_J(int(m) + 1, u);
        F = bessel_J(int(m), u) * inv_g;
        G1 = (Jm1 - Jp1) / (2.0 * K[n]) * inv_g;
        G2 = (Jm1 + Jp1) / (2.0 * K[n]) * inv_g;
      } else {
        const double growth = std::exp(u - (scaled ? tg : 0.0)) * inv_gs;
        const double Im1 = bessel_I_scaled(int(m) - 1, u), Ip1 = bessel_I_scaled(int(m) + 1, u);
        F = bessel_I_scaled(int(m), u) * growth;
        G1 = (Im1 + Ip1) / (2.0 * K[n]) * growth;
        G2 = (Im1 - Ip1) / (2.0 * K[n]) * growth;
      }
      mode = ModesAt::Mode{F, G1, G2, sigma};
    }
  }
}

StaticVector<6, std::complex<double>> Pillbox_Cavity::field_of_modes(const MatrixNd &coef, const ModesAt &at,
                                                                      double z) const
{
  const double zc = cells < 0.0 ? z + L / 2.0 : z;
  const Eigen::Index M = coef.rows(), N = coef.cols();
  double Ez = 0.0, Er = 0.0, Et = 0.0, Br = 0.0, Bt = 0.0;
  for (Eigen::Index m = 0; m < M; ++m) {
    const double cm = at.cm[size_t(m)], sm = at.sm[size_t(m)];
    for (Eigen::Index n = N - 1; n >= 0; --n) {
      const double amn = coef(m, n);
      if (amn == 0.0)
        continue;
      const double cz = std::cos(kz[n] * zc), sz = std::sin(kz[n] * zc);
      const ModesAt::Mode &mode = at.modes[size_t(m * N + n)];
      const double sigma = mode.sigma, F = mode.F, G1 = mode.G1, G2 = mode.G2;
      const double akz = amn * kz[n], aw = amn * omega / clight;
      Ez += amn * cz * F * cm;
      Er -= sigma * akz * sz * G1 * cm;
      Et += sigma * akz * sz * G2 * sm;
      Br -= sigma * aw * cz * G2 * sm;
      Bt -= sigma * aw * cz * G1 * cm;
    }
  }
  const double ct = at.ct, st = at.st;
  using C = std::complex<double>;
  return StaticVector<6, C>(C(Er * ct - Et * st), C(Er * st + Et * ct), C(Ez), C(0.0, Br * ct - Bt * st),
                            C(0.0, Br * st + Bt * ct), C(0.0));
}

void Pillbox_Cavity::init_field()
{
  // the table holds the field of the coefficients over their largest magnitude
  a_scale = a.size() > 0 ? a.cwiseAbs().maxCoeff() : 1.0;
  if (!(std::isfinite(a_scale) && a_scale > 0.0))
    a_scale = 1.0;
  const MatrixNd normalised = a / a_scale;
  const KEY key{normalised, get_frequency(), cells, L, R};
  field_mesh = field_table.find_or_make(key, [this, &normalised](PillboxMesh &mesh) {
    const size_t nt = transverse_nodes, nz = mesh_nz();
    mesh.resize(nt, nt, nz);
    const double Lf = full_length();
    const GslErrorsOff errors_off;  // a quotient that still overflows gives inf, not an abort
    parallel_for(Quolvar::number_of_threads, size_t(0), nt, [&](size_t, size_t lo, size_t hi) {
      ModesAt at;
      for (size_t i = lo; i < hi; ++i) {
        const double x = double(int(i) - half_nodes) * R_table / half_nodes;
        for (size_t j = 0; j < nt; ++j) {
          Quolvar::poll_interrupt();  // a line of nodes along z takes about a tenth of a millisecond
          const double y = double(int(j) - half_nodes) * R_table / half_nodes;
          const double tg = K_g * std::hypot(x, y);
          modes_at(normalised, x, y, tg, at);
          for (size_t k = 0; k < nz; ++k) {
            const double z = double(k) * Lf / double(nz - 1);
            const auto f = field_of_modes(normalised, at, z);
            mesh.elem(i, j, k) = PillboxSample(f[0].real(), f[1].real(), f[2].real(), f[3].imag(), f[4].imag());
          }
        }
      }
    });
    cubic_bspline_prefilter::make_interpolating(mesh);  // the tricubic reading passes through the analytic node values
  });
}

ComplexField Pillbox_Cavity::get_field_complex(double x, double y, double z, double t) const
{
  warn_if_t0_unset("Pillbox_Cavity");
  using C = std::complex<double>;
  const double zc = z0 + z;  // cavity coordinate [mm]
  if (!field_mesh)  // a default-constructed cavity has no field
    return {};
  const ComplexField lost{ComplexVector3d(C(NaN), C(NaN), C(NaN)), ComplexVector3d(C(NaN), C(NaN), C(NaN))};
  if (std::isnan(zc))
    return lost;
  if (zc < z0 || zc > z1)
    return {};
  const double rt = std::min(R, R_table);
  if (!(x * x + y * y <= rt * rt))  // beyond the wall or the table, or a NaN coordinate: the particle stops
    return lost;
  const double psi = (t - get_t0()) * omega + phi;
  const C e = a_scale * radial_scale(std::hypot(x, y)) * C(std::cos(psi), std::sin(psi));
  const PillboxMesh &mesh = *field_mesh;
  const double Lf = full_length();
  const PillboxSample F =
      mesh((R_table + x) * half_nodes / R_table, (R_table + y) * half_nodes / R_table, zc * double(mesh.nz - 1) / Lf);
  ComplexField out;
  out.first[2] = e * F[2];
  // on the axis the transverse field of azimuthally symmetric modes vanishes exactly
  if (x == 0.0 && y == 0.0 && a.rows() <= 1) {
    out.second = ComplexVector3d(C(static_Bfield[0]), C(static_Bfield[1]), C(static_Bfield[2]));
    return out;
  }
  const C ie(-e.imag(), e.real());  // i e: B in quadrature with E (Faraday)
  out.first[0] = e * F[0];
  out.first[1] = e * F[1];
  out.second[0] = static_Bfield[0] + ie * F[3];
  out.second[1] = static_Bfield[1] + ie * F[4];
  out.second[2] = C(static_Bfield[2]);
  return out;
}

std::pair<StaticVector<3>, StaticVector<3>> Pillbox_Cavity::get_field(double x, double y, double z, double t) const
{
  return real_part(get_field_complex(x, y, z, t));
}

namespace {
  constexpr size_t field_block = 64;    // points whose transverse nodes are gathered together
  constexpr size_t cached_nodes = 1024;  // largest box of transverse nodes a block reads through the cache
}

void Pillbox_Cavity::get_field_at_z(double z, size_t n, const double *x, const double *y, const double *t,
                                    double *Ex, double *Ey, double *Ez, double *Bx, double *By, double *Bz) const
{
  if (typeid(*this) != typeid(Pillbox_Cavity)) {  // a class built on the cavity answers its own queries
    GenericField::get_field_at_z(z, n, x, y, t, Ex, Ey, Ez, Bx, By, Bz);
    return;
  }
  warn_if_t0_unset("Pillbox_Cavity");
  const double zc = z0 + z;  // cavity coordinate [mm]
  if (!field_mesh || std::isnan(zc) || zc < z0 || zc > z1) {  // no field, or every point lost (NaN z)
    const double v = field_mesh && std::isnan(zc) ? NaN : 0.0;
    std::fill(Ex, Ex + n, v), std::fill(Ey, Ey + n, v), std::fill(Ez, Ez + n, v);
    std::fill(Bx, Bx + n, v), std::fill(By, By + n, v), std::fill(Bz, Bz + n, v);
    return;
  }
  const PillboxMesh &mesh = *field_mesh;
  const size_t nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
  const double w = zc * double(nz - 1) / full_length();  // [nodes]
  const bool z_inside = mesh_axis_inside(w, nz);
  const CubicAxis az(z_inside ? w : 0.0, nz, 0);
  const PillboxSample *data = mesh.data.data();
  // the sum along z at transverse node (i, j), the innermost of the tricubic reading
  const auto along_z = [&](size_t i, size_t j) {
    const PillboxSample *row = data + nz * (j + ny * i);
    return az.combine<PillboxSample>([row](size_t k) -> const PillboxSample & { return row[k]; });
  };
  const double rt = std::min(R, R_table), t0 = get_t0();
  const bool plain_axis = a.rows() <= 1;  // azimuthally symmetric modes only
  double u[field_block], v[field_block];  // [nodes] transverse node coordinates
  bool inside[field_block];
  PillboxSample cache[cached_nodes];
  bool have[cached_nodes];
  for (size_t lo = 0; lo < n; lo += field_block) {
    const size_t m = std::min(field_block, n - lo);
    // the box of transverse nodes the block's points read
    size_t i0 = nx, i1 = 0, j0 = ny, j1 = 0;
    for (size_t q = 0; q < m; ++q) {
      const double xk = x[lo + q], yk = y[lo + q];
      u[q] = (R_table + xk) * half_nodes / R_table, v[q] = (R_table + yk) * half_nodes / R_table;
      inside[q] = xk * xk + yk * yk <= rt * rt && z_inside && mesh_axis_inside(u[q], nx) && mesh_axis_inside(v[q], ny);
      if (!inside[q])
        continue;
      const CubicAxis ax(u[q], nx, 0), ay(v[q], ny, 0);
      i0 = std::min(i0, ax.first), i1 = std::max(i1, ax.first + size_t(ax.count) - 1);
      j0 = std::min(j0, ay.first), j1 = std::max(j1, ay.first + size_t(ay.count) - 1);
    }
    const size_t box_j = j1 >= j0 ? j1 - j0 + 1 : 0;
    const bool cached = i1 >= i0 && box_j > 0 && (i1 - i0 + 1) * box_j <= cached_nodes;
    if (cached)
      std::fill(have, have + (i1 - i0 + 1) * box_j, false);
    for (size_t q = 0; q < m; ++q) {
      const size_t k = lo + q;
      const double xk = x[k], yk = y[k];
      if (!(xk * xk + yk * yk <= rt * rt)) {  // beyond the wall or the table, or a NaN coordinate: lost
        Ex[k] = Ey[k] = Ez[k] = Bx[k] = By[k] = Bz[k] = NaN;
        continue;
      }
      const double psi = (t[k] - t0) * omega + phi;
      const double ag = a_scale * radial_scale(std::hypot(xk, yk));
      const double er = ag * std::cos(psi), ei = ag * std::sin(psi);  // e = ag e^{i psi}
      PillboxSample F{};
      if (inside[q]) {
        const CubicAxis ax(u[q], nx, 0), ay(v[q], ny, 0);
        F = ax.combine<PillboxSample>([&](size_t i) {
          return ay.combine<PillboxSample>([&](size_t j) -> PillboxSample {
            if (!cached)
              return along_z(i, j);
            const size_t c = (i - i0) * box_j + (j - j0);
            if (!have[c])
              cache[c] = along_z(i, j), have[c] = true;
            return cache[c];
          });
        });
      }
      // the real parts of get_field_complex's products: e F for E, i e F for B
      Ez[k] = er * F[2];
      Bz[k] = static_Bfield[2];
      if (xk == 0.0 && yk == 0.0 && plain_axis) {
        Ex[k] = Ey[k] = 0.0;
        Bx[k] = static_Bfield[0], By[k] = static_Bfield[1];
        continue;
      }
      Ex[k] = er * F[0];
      Ey[k] = er * F[1];
      Bx[k] = static_Bfield[0] + -ei * F[3];
      By[k] = static_Bfield[1] + -ei * F[4];
    }
  }
}
