// The frozen bunch field at a point: inside the bunch's mesh, in a slice's near zone, from its
// multipoles or sources further out, from the walls' images and modes; the probes of charge and
// velocity.
#include "TSpaceCharge_Field.hh"
#include "TSpaceCharge_Field_parts.hh"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>

#include <gsl/gsl_sf_bessel.h>

#include "Exception.hh"
#include "Quolvar.hh"
#include "interrupt.hh"
#include "messages.hh"
#include "parallel_for.hh"

using namespace tsc_detail;

template <typename G>
bool TSpaceCharge_Field<G>::inside_box(double x, double y, double z) const
{
  const double u = x - x0, v = y - y0, w = z - z0;
  return 0.0 <= u && u <= Lx && 0.0 <= v && v <= Ly && 0.0 <= w && w <= Lz;
}

template <typename G>
bool TSpaceCharge_Field<G>::beyond_wall(double x, double y) const
{
  if constexpr (std::is_same_v<G, GreensFunction::IntegratedCoulomb_LongCylinder>) {
    const double R = kernel.radius;
    return GreensFunction::is_wall_distance(R) && !(std::hypot(x, y) < R);
  } else if constexpr (std::is_same_v<G, GreensFunction::IntegratedCoulomb_HorizontalPlates>) {
    const double h = kernel.half_gap;
    return GreensFunction::is_wall_distance(h) && !(std::fabs(y) < h);
  } else {
    (void)x, (void)y;
    return false;
  }
}

template <typename G>
void TSpaceCharge_Field<G>::pipe_mode_field(const V_SLICE &sl, double x, double y, double zeta, bool ahead,
                                            StaticVector<3> &Er, StaticVector<3> &Br) const
{
  // Gradient of each potential component: d/drho, (1/rho) d/dphi and d/dz' of
  // norm J_m(k rho) Re(C e^{i m phi}) exp(-k zeta), with J_m' = (J_{m-1} - J_{m+1})/2 and
  // m J_m(x)/x = (J_{m-1} + J_{m+1})/2 (regular on the axis).
  const double rho = std::hypot(x, y), phi = std::atan2(y, x);
  const double cphi = std::cos(phi), sphi = std::sin(phi);
  const auto &C = ahead ? sl.pipe_ahead : sl.pipe_behind;
  const auto &W = ahead ? sl.pipe_weight_ahead : sl.pipe_weight_behind;
  const double dz_sign = ahead ? -1.0 : 1.0;  // d/dz' of exp(-k zeta)
  // Bounds of the modes' shares at the point (|J_m| <= 1), up to where even the lowest mode's
  // bound would fall below pipe_mode_precision of it.
  const double last = pipe_modes.front().k * zeta - std::log(pipe_mode_precision);
  double largest = 0.0;
  size_t q_end = 0;
  for (; q_end < pipe_modes.size() && !(pipe_modes[q_end].k * zeta > last); ++q_end)
    largest = std::max(largest, W[q_end] * std::exp(-pipe_modes[q_end].k * zeta));
  const double cut = pipe_mode_precision * largest;
  StaticVector<3> grad[4];
  for (size_t q = 0; q < q_end; ++q) {
    const PipeMode &mode = pipe_modes[q];
    const double decay = std::exp(-mode.k * zeta);
    if (!(W[q] * decay >= cut) || W[q] == 0.0)
      continue;
    const double x_arg = mode.k * rho;
    const int m = mode.m;
    // J_{m-1} by the (stable) downward recurrence J_{m-1} = (2m/x) J_m - J_{m+1}; J_{-1} = -J_1.
    const double Jm = gsl_sf_bessel_Jn(m, x_arg), Jp = gsl_sf_bessel_Jn(m + 1, x_arg);
    const double Jl = m == 0 ? -Jp : x_arg > 0.0 ? 2.0 * m / x_arg * Jm - Jp : (m == 1 ? 1.0 : 0.0);
    const double d_rho = 0.5 * (Jl - Jp), d_phi = m == 0 ? 0.0 : 0.5 * (Jl + Jp);
    const double a = mode.norm * decay;
    const std::complex<double> e = std::polar(1.0, double(m) * phi);
    for (size_t c = 0; c < 4; ++c) {
      const std::complex<double> Z = C[q][c] * e;
      const double gr = a * mode.k * d_rho * Z.real(), gp = -a * mode.k * d_phi * Z.imag();
      grad[c] += StaticVector<3>(gr * cphi - gp * sphi, gr * sphi + gp * cphi, dz_sign * a * mode.k * Jm * Z.real());
    }
  }
  Er = -grad[0];
  Br = StaticVector<3>(grad[3][1] - grad[2][2], grad[1][2] - grad[3][0], grad[2][0] - grad[1][1]);
}

template <typename G>
bool TSpaceCharge_Field<G>::plates_mode_field(const V_SLICE &sl, double a, double y, double b, StaticVector<3> &Er,
                                              StaticVector<3> &Br) const
{
  // Gradient of each potential component: d/dy, d/dD and (1/D) d/dtheta of
  // eps_m/(2 pi h) sin(k (y + h)) K_m(k D) Re(P e^{i m theta}), with
  // K_m' = -(K_{m-1} + K_{m+1})/2 and m K_m(x)/x = (K_{m+1} - K_{m-1})/2.
  constexpr size_t M = plates_orders;
  const double h = plates_half_gap(kernel);
  const double D = std::hypot(a, b), theta = std::atan2(b, a), ct = std::cos(theta), st = std::sin(theta);
  StaticVector<3> grad[4];
  double K[M + 2];
  double first = 0.0, first_decay = 0.0;  // size of mode 1's share, its decay
  for (size_t n = 0; n < plates_modes; ++n) {
    const double k = double(n + 1) * M_PI / (2.0 * h), x = k * D;
    const double decay = std::exp(-k * (D - sl.plate_reach));  // I K = (I e^{-k reach}) (K e^{x}) decay
    if (n == 0)
      first_decay = decay;
    else if (decay < pipe_mode_precision * first_decay)
      break;  // mode n and beyond fall below 1e-7 of mode 1
    gsl_sf_bessel_Kn_scaled_array(0, int(M + 1), x, K);
    const std::array<std::complex<double>, 4> *P = sl.plate_moments.data() + n * (M + 1);
    const double s = std::sin(k * (y + h)), cy = std::cos(k * (y + h));
    double size_n = 0.0, last = 0.0;
    for (size_t m = 0; m <= M; ++m) {
      const double A = (m == 0 ? 1.0 : 2.0) / (2.0 * M_PI * h) * decay;
      const double Km = K[m], Kl = m == 0 ? K[1] : K[m - 1], Kp = K[m + 1];
      const double dK = -0.5 * (Kl + Kp), mK = m == 0 ? 0.0 : 0.5 * (Kp - Kl);
      const std::complex<double> e = std::polar(1.0, double(m) * theta);
      for (size_t c = 0; c < 4; ++c) {
        const std::complex<double> Z = P[m][c] * e;
        const double gD = A * s * k * dK * Z.real(), gT = -A * s * k * mK * Z.imag();
        grad[c] += StaticVector<3>(gD * ct - gT * st, A * k * cy * Km * Z.real(), gD * st + gT * ct);
      }
      const double t = A * k * std::abs(Km) * (std::abs(P[m][0]) + std::abs(P[m][1]) + std::abs(P[m][2]) + std::abs(P[m][3]));
      size_n += t;
      if (m == M)
        last = t;
    }
    if (n == 0)
      first = size_n;
    if (last > pipe_mode_precision * first)
      return false;  // the orders have not converged at this distance
  }
  Er = -grad[0];
  Br = StaticVector<3>(grad[3][1] - grad[2][2], grad[1][2] - grad[3][0], grad[2][0] - grad[1][1]);
  return true;
}

template <typename G>
std::pair<StaticVector<3>, StaticVector<3>> TSpaceCharge_Field<G>::field_at(double x, double y, double z) const
{
  StaticVector<3> E, B;
  if (empty || slices.empty())
    return {E, B};
  // The bunch's mesh serves its inner part; its outer cells and one and a half of its three
  // margin cells, where the spline's stencil reaches the face and takes one-sided weights, are
  // left to the near zone's mesh when there is one.
  const bool near_zone = !slices.empty() && std::all_of(slices.begin(), slices.end(), [](const V_SLICE &sl) {
    return sl.empty || sl.has_near;
  });
  const double inset = near_zone ? face_inset_cells : 0.0;
  const double u0 = (x - x0) / hx, v0 = (y - y0) / hy, w0 = (z - z0) / hz;
  const bool in_core = inset <= u0 && u0 <= double(Nx - 1) - inset && inset <= v0 && v0 <= double(Ny - 1) - inset &&
                       inset <= w0 && w0 <= double(Nz - 1) - inset;
  if (in_core || (!near_zone && inside_box(x, y, z)))
    return mesh_field(x, y, z);

  // Outside the box: the near zone's mesh; beyond it nothing in or behind a grounded conductor,
  // the pipe's modes ahead of or behind a slice inside a pipe, else free-space forms per slice.
  const bool walled_off = beyond_wall(x, y);
  bool in_near_zone = false;
  StaticVector<3> E_wall, B_wall;
  for (const V_SLICE &sl : slices) {
    if (sl.empty || (!walled_off && add_wall_modes(sl, x, y, z, E, B)))
      continue;
    // The displaced bunch's images along its planes; beyond the near zone between plates the
    // slow slices image their charge in the plates themselves instead (add_slice_field_3d).
    const bool plate_images = !sl.plate_moments.empty();
    if (!plate_images)
      add_wall_images(sl, x, y, z, E_wall, B_wall);
    if (sl.has_near && add_near_zone(sl, x, y, z, E, B)) {
      in_near_zone = true;
      if (plate_images)
        add_wall_images(sl, x, y, z, E_wall, B_wall);
      continue;
    }
    if (walled_off)
      continue;
    if (gamma_2d_threshold > sl.gamma)
      add_slice_field_3d(sl, x, y, z, E, B);
    else
      add_far_field_2d(sl, x, y, z, E, B);
  }
  if (walled_off && !in_near_zone)
    return {E, B};
  return {E + E_wall, B + B_wall};
}

// Inside a pipe, R/2 or more ahead of or behind the slice's sources, its modes: the near zone's
// mesh, whose pipe kernel screens each source about its own axis and misses the exponentially
// small remainder there by a few per cent of the bunch's own field, gives way to them. Between
// plates, far enough from the slice, the plates' modes where their orders have converged. Adds
// the field and returns true where one of them serves.
template <typename G>
bool TSpaceCharge_Field<G>::add_wall_modes(const V_SLICE &sl, double x, double y, double z, StaticVector<3> &E,
                                           StaticVector<3> &B) const
{
  if (!sl.pipe_ahead.empty()) {
    const double dz = sl.gamma * (z - sl.centroid[2]), R = pipe_radius(kernel);
    const double ahead = dz - sl.front, behind = sl.back - dz;
    if (ahead >= pipe_mode_reach * R || behind >= pipe_mode_reach * R) {
      StaticVector<3> Er, Br, Es, Bs;
      pipe_mode_field(sl, x, y, ahead >= 0.0 ? ahead : behind, ahead >= 0.0, Er, Br);
      boost_to_lab(sl.beta, sl.gamma, Er, Br, Es, Bs);
      E += Es / eps0_e_mm;
      B += Bs / eps0_e_mm_c;
      return true;
    }
  }
  if (!sl.plate_moments.empty()) {
    const double a = x - sl.centroid[0], b = sl.gamma * (z - sl.centroid[2]);
    StaticVector<3> Er, Br;
    if (std::hypot(a, b) >= sl.plate_reach + plates_mode_reach * plates_half_gap(kernel) &&
        plates_mode_field(sl, a, y, b, Er, Br)) {
      StaticVector<3> Es, Bs;
      boost_to_lab(sl.beta, sl.gamma, Er, Br, Es, Bs);
      E += Es / eps0_e_mm;
      B += Bs / eps0_e_mm_c;
      return true;
    }
  }
  return false;
}

// The slice's near-zone mesh, inside its inset; adds the field and returns true there.
template <typename G>
bool TSpaceCharge_Field<G>::add_near_zone(const V_SLICE &sl, double x, double y, double z, StaticVector<3> &E,
                                          StaticVector<3> &B) const
{
  const double u = (x - sl.near_origin[0]) / sl.near_step[0], v = (y - sl.near_origin[1]) / sl.near_step[1],
               w = (z - sl.near_origin[2]) / sl.near_step[2];
  const double um = double(Nx - 1), vm = double(Ny - 1), wm = double(Nz - 1);
  const double in = near_inset();
  if (!(in <= u && u <= um - in && in <= v && v <= vm - in && in <= w && w <= wm - in))
    return false;
  const double uu = std::min(u, um), vv = std::min(v, vm), ww = std::min(w, wm);
  const StaticVector<4> Px = sl.near_potential.deriv_x(uu, vv, ww) / sl.near_step[0];
  const StaticVector<4> Py = sl.near_potential.deriv_y(uu, vv, ww) / sl.near_step[1];
  const StaticVector<4> Pz = sl.near_potential.deriv_z(uu, vv, ww) / (sl.gamma * sl.near_step[2]);
  const StaticVector<3> Er(-Px[0], -Py[0], -Pz[0]);
  const StaticVector<3> Br(Py[3] - Pz[2], Pz[1] - Px[3], Px[2] - Py[1]);
  StaticVector<3> Es, Bs;
  boost_to_lab(sl.beta, sl.gamma, Er, Br, Es, Bs);
  E += Es / eps0_e_mm;
  B += Bs / eps0_e_mm_c;
  return true;
}

// A slice below the two-dimensional threshold, beyond the near zone: its sources (their
// multipole moments far away), and between plates the images of its charge in the plates.
template <typename G>
void TSpaceCharge_Field<G>::add_slice_field_3d(const V_SLICE &sl, double x, double y, double z, StaticVector<3> &E,
                                               StaticVector<3> &B) const
{
  const StaticVector<3> d(x - sl.centroid[0], y - sl.centroid[1], sl.gamma * (z - sl.centroid[2]));
  StaticVector<3> Er, Br;
  if (far_factor * norm(d) > sl.rmax) {
    // Taylor series of the unit-charge field d/|d|^3 about d; the moments turn it into the
    // field of the sources (sum of q (d - delta)/|d - delta|^3) and of their currents.
    std::array<std::array<double, n_moments_3d>, 3> Sv;
    point_series().evaluate(d.data(), 3.0, Sv);
    for (size_t j = n_moments_3d; j-- > 0;) {
      const StaticVector<4> &m = sl.moments[j];
      const StaticVector<3> S(Sv[0][j], Sv[1][j], Sv[2][j]);
      Er += m[0] * S;
      Br += cross(StaticVector<3>(m[1], m[2], m[3]), S);
    }
  } else {
    for (const SOURCE_3D &o : sl.sources) {
      const StaticVector<3> e(d[0] - o.dx, d[1] - o.dy, d[2] - o.dz);
      const double r2 = dot(e, e);
      if (r2 == 0.0)
        continue;
      const double inv_r3 = 1.0 / (r2 * std::sqrt(r2));
      Er += (o.q * inv_r3) * e;
      Br += cross(StaticVector<3>(o.qvx, o.qvy, o.qvz), e) * inv_r3;
    }
  }
  if (!sl.plate_moments.empty()) {
    // Between plates, nearer than the plates' modes serve: the images of the slice's charge,
    // taken at its centroid, in the plates at +-h: charges (-1)^n Q at heights
    // (-1)^n cy + 2 n h, n != 0, summed in pairs of n and -n to 40 with half the next pair
    // for the alternating tail.
    const double h = plates_half_gap(kernel), Q = sl.moments[0][0], cy = sl.centroid[1];
    auto pair = [&](int n) {
      StaticVector<3> f;
      for (const int m : {n, -n}) {
        const double yn = (m % 2 ? -cy : cy) + 2.0 * m * h;
        const StaticVector<3> e(d[0], y - yn, d[2]);
        const double r2 = dot(e, e);
        f += e / (r2 * std::sqrt(r2));
      }
      return (n % 2 ? -Q : Q) * f;
    };
    constexpr int pairs = 40;
    for (int n = 1; n <= pairs; ++n)
      Er += pair(n);
    Er += 0.5 * pair(pairs + 1);
  }
  StaticVector<3> Es, Bs;
  boost_to_lab(sl.beta, sl.gamma, Er, Br, Es, Bs);
  E += Es / four_pi_eps0_e_mm;
  B += Bs / four_pi_eps0_e_mm_c;
}


// Wall images of a displaced slice, along the bunch's planes, inside the walls (E [V/m], B [T]):
// added to each slice's field but where its conductor's modes serve (they hold the images).
template <typename G>
void TSpaceCharge_Field<G>::add_wall_images(const V_SLICE &sl, double x, double y, double z, StaticVector<3> &E_wall,
                                            StaticVector<3> &B_wall) const
{
  if (sl.empty || sl.wall_terms == 0)
    return;
  const double w_plane = (z - z0) / hz;
  if (!(w_plane >= 0.0 && w_plane <= double(Nz - 1)))
    return;
  const std::complex<double> u = sl.wall_factor * (std::complex<double>(x, y) - sl.wall_centre);
  if (std::is_same_v<G, GreensFunction::IntegratedCoulomb_LongCylinder> && !(std::norm(u) < 1.0))
    return;
  // Between plates the series in u converges only for 2 |u| below pi/2 less the centre's
  // shift (about one half gap from the centre); beyond, the displaced bunch's images are left out.
  if (std::is_same_v<G, GreensFunction::IntegratedCoulomb_HorizontalPlates> &&
      !(2.0 * std::abs(u) < 0.5 * M_PI - 2.0 * sl.wall_factor * std::fabs(sl.wall_centre.imag())))
    return;
  const size_t kz = std::min(size_t(w_plane), Nz - 1);
  const double f = w_plane - double(kz);
  auto horner = [&](size_t plane) {
    const std::complex<double> *M = sl.wall_series.data() + plane * sl.wall_terms;
    std::complex<double> sum = 0.0;
    for (size_t t = sl.wall_terms; t-- > 0;)
      sum = sum * u + M[t];
    return sum;
  };
  std::complex<double> Ec = (1.0 - f) * horner(kz);
  if (kz + 1 < Nz)
    Ec += f * horner(kz + 1);
  Ec *= sl.wall_scale;
  StaticVector<3> Es, Bs;
  boost_to_lab(sl.beta, sl.gamma, StaticVector<3>(Ec.real(), -Ec.imag(), 0.0), StaticVector<3>(), Es, Bs);
  E_wall += Es / eps0_e_mm;
  B_wall += Bs / eps0_e_mm_c;
}

// Inside the bunch's mesh: every slice's potentials differentiated by the spline and boosted to
// the lab, and the wall images.
template <typename G>
std::pair<StaticVector<3>, StaticVector<3>> TSpaceCharge_Field<G>::mesh_field(double x, double y, double z) const
{
  StaticVector<3> E, B;
  // Node coordinates, kept on the mesh against rounding at the far faces.
  const double u = std::min((x - x0) / hx, double(Nx - 1));
  const double v = std::min((y - y0) / hy, double(Ny - 1));
  const double w = std::min((z - z0) / hz, double(Nz - 1));
  for (const V_SLICE &sl : slices) {
    if (sl.empty)
      continue;
    const StaticVector<4> Px = sl.potential.deriv_x(u, v, w) / hx;
    const StaticVector<4> Py = sl.potential.deriv_y(u, v, w) / hy;
    const StaticVector<4> Pz = sl.potential.deriv_z(u, v, w) / (sl.gamma * hz);  // rest-frame dz' = gamma dz
    // E' = -grad phi, B' = curl A (rest frame, unscaled).
    const StaticVector<3> Er(-Px[0], -Py[0], -Pz[0]);
    const StaticVector<3> Br(Py[3] - Pz[2], Pz[1] - Px[3], Px[2] - Py[1]);
    boost_to_lab(sl.beta, sl.gamma, Er, Br, E, B);
  }
  StaticVector<3> E_wall, B_wall;
  for (const V_SLICE &sl : slices)
    add_wall_images(sl, x, y, z, E_wall, B_wall);
  return {E / eps0_e_mm + E_wall, B / eps0_e_mm_c + B_wall};
}

// Beyond the near zone, an ultra-relativistic slice: each z-plane is a sheet of line charges
// q/hz [e/mm], whose field is two-dimensional; B = beta x E / c in the lab.
template <typename G>
void TSpaceCharge_Field<G>::add_far_field_2d(const V_SLICE &sl, double x, double y, double z, StaticVector<3> &E,
                                             StaticVector<3> &B) const
{
  const double kz = std::round((z - z0) / hz);
  if (!(kz >= 0.0 && kz < double(Nz)))
    return;
  const size_t k = size_t(kz);
  const double dx = x - sl.plane_centroids[k][0], dy = y - sl.plane_centroids[k][1];
  double fx = 0.0, fy = 0.0;
  if (far_factor * std::hypot(dx, dy) > sl.plane_rmax[k]) {
    std::array<std::array<double, n_moments_2d>, 2> T;
    const double dv[2] = {dx, dy};
    line_series().evaluate(dv, 2.0, T);
    const std::valarray<double> &m = sl.plane_moments[k];
    for (size_t j = n_moments_2d; j-- > 0;) {
      fx += m[j] * T[0][j];
      fy += m[j] * T[1][j];
    }
  } else {
    for (const auto &o : sl.plane_sources[k]) {
      const double ex = dx - o.dx, ey = dy - o.dy, r2 = ex * ex + ey * ey;
      if (r2 == 0.0)
        continue;
      fx += o.q * ex / r2;
      fy += o.q * ey / r2;
    }
  }
  if constexpr (std::is_same_v<G, GreensFunction::IntegratedCoulomb_HorizontalPlates>) {
    // Between plates the plane's charge Q, taken at its centroid midway between plates at
    // its own height +-h (the kernel's images; the walls' images above add the displacement),
    // gives Ex - i Ey = Q (pi/2h)/sinh(pi u/2h), u = w - centroid: the free-space Q/u plus
    // the images' field, which is added here (the higher moments' images are left out).
    const double h = kernel.half_gap, a = M_PI / (2.0 * h);
    const std::complex<double> u(dx, dy);
    const std::complex<double> D = sl.plane_moments[k][0] * (a / std::sinh(a * u) - 1.0 / u);
    if (std::isfinite(D.real()) && std::isfinite(D.imag())) {
      fx += D.real();
      fy -= D.imag();
    }
  }
  const StaticVector<3> Ef = StaticVector<3>(fx, fy, 0.0) / (hz * two_pi_eps0_e_mm);
  E += Ef;
  B += cross(sl.beta, Ef) / c_light;
}

template <typename G>
double TSpaceCharge_Field<G>::get_Q(double x, double y, double z) const
{
  const double cell = hx * hy * hz;  // [mm^3]
  if (!(cell > 0.0) || !inside_box(x, y, z))
    return 0.0;
  const double u = std::min((x - x0) / hx, double(Nx - 1));
  const double v = std::min((y - y0) / hy, double(Ny - 1));
  const double w = std::min((z - z0) / hz, double(Nz - 1));
  return Q_mesh(u, v, w) / cell;
}

template <typename G>
StaticVector<3> TSpaceCharge_Field<G>::get_V(double x, double y, double z) const
{
  if (!(hx * hy * hz > 0.0) || !inside_box(x, y, z))
    return StaticVector<3>();
  const double u = std::min((x - x0) / hx, double(Nx - 1));
  const double v = std::min((y - y0) / hy, double(Ny - 1));
  const double w = std::min((z - z0) / hz, double(Nz - 1));
  return V_mesh(u, v, w);
}

namespace {
  // Common frame of the vector probes: the length check and the error policy (every failure
  // surfaces as Quolvar::TRACKING_FAILURE, except the user's interrupt and memory refused).
  template <typename Fn>
  void vector_probe(const VectorNd &x, const VectorNd &y, const VectorNd &z, Fn &&fn)
  {
    if (x.size() != y.size() || x.size() != z.size()) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "the vectors 'x', 'y', and 'z' must have the same number of elements.\n";
      throw Quolvar::TRACKING_FAILURE;
    }
    try {
      fn(size_t(x.size()));
    } catch (const Quolvar::Interrupted &) {
      throw;
    } catch (const std::bad_alloc &) {
      throw;
    } catch (...) {
      throw Quolvar::TRACKING_FAILURE;
    }
  }
}

template <typename G>
VectorNd TSpaceCharge_Field<G>::get_Q(const VectorNd &x, const VectorNd &y, const VectorNd &z) const
{
  VectorNd result;
  vector_probe(x, y, z, [&](size_t N) {
    result = VectorNd(N);
    parallel_for(Quolvar::effective_threads(), size_t(0), N, [&](size_t, size_t a, size_t b) {
      for (size_t i = a; i < b; ++i) {
        const Eigen::Index k = Eigen::Index(i);
        result[k] = get_Q(x[k], y[k], z[k]);
      }
    });
  });
  return result;
}

template <typename G>
MatrixNd TSpaceCharge_Field<G>::get_V(const VectorNd &x, const VectorNd &y, const VectorNd &z) const
{
  MatrixNd result;
  vector_probe(x, y, z, [&](size_t N) {
    result = MatrixNd(N, 3);
    parallel_for(Quolvar::effective_threads(), size_t(0), N, [&](size_t, size_t a, size_t b) {
      for (size_t i = a; i < b; ++i) {
        const Eigen::Index k = Eigen::Index(i);
        const StaticVector<3> V = get_V(x[k], y[k], z[k]);
        for (int c = 0; c < 3; ++c)
          result(k, c) = V[size_t(c)];
      }
    });
  });
  return result;
}

// The members defined here, for each kernel (the class itself is instantiated with its build,
// TSpaceCharge_Field.cpp).
#define QUOLVAR_FROZEN_FIELD_EVALUATION(G)                                                                    \
  template bool TSpaceCharge_Field<G>::inside_box(double, double, double) const;                              \
  template bool TSpaceCharge_Field<G>::beyond_wall(double, double) const;                                     \
  template void TSpaceCharge_Field<G>::pipe_mode_field(const V_SLICE &, double, double, double, bool,         \
                                                       StaticVector<3> &, StaticVector<3> &) const;           \
  template bool TSpaceCharge_Field<G>::plates_mode_field(const V_SLICE &, double, double, double,             \
                                                         StaticVector<3> &, StaticVector<3> &) const;         \
  template std::pair<StaticVector<3>, StaticVector<3>> TSpaceCharge_Field<G>::field_at(double, double, double) \
      const;                                                                                                  \
  template bool TSpaceCharge_Field<G>::add_wall_modes(const V_SLICE &, double, double, double, StaticVector<3> &, \
                                                      StaticVector<3> &) const;                               \
  template bool TSpaceCharge_Field<G>::add_near_zone(const V_SLICE &, double, double, double, StaticVector<3> &, \
                                                     StaticVector<3> &) const;                                \
  template void TSpaceCharge_Field<G>::add_slice_field_3d(const V_SLICE &, double, double, double,            \
                                                          StaticVector<3> &, StaticVector<3> &) const;        \
  template void TSpaceCharge_Field<G>::add_wall_images(const V_SLICE &, double, double, double,               \
                                                       StaticVector<3> &, StaticVector<3> &) const;           \
  template std::pair<StaticVector<3>, StaticVector<3>> TSpaceCharge_Field<G>::mesh_field(double, double, double) \
      const;                                                                                                  \
  template void TSpaceCharge_Field<G>::add_far_field_2d(const V_SLICE &, double, double, double,              \
                                                        StaticVector<3> &, StaticVector<3> &) const;          \
  template double TSpaceCharge_Field<G>::get_Q(double, double, double) const;                                 \
  template StaticVector<3> TSpaceCharge_Field<G>::get_V(double, double, double) const;                        \
  template VectorNd TSpaceCharge_Field<G>::get_Q(const VectorNd &, const VectorNd &, const VectorNd &) const;  \
  template MatrixNd TSpaceCharge_Field<G>::get_V(const VectorNd &, const VectorNd &, const VectorNd &) const;
QUOLVAR_FROZEN_FIELD_EVALUATION(GreensFunction::IntegratedCoulomb)
QUOLVAR_FROZEN_FIELD_EVALUATION(GreensFunction::IntegratedCoulomb_LongCylinder)
QUOLVAR_FROZEN_FIELD_EVALUATION(GreensFunction::IntegratedCoulomb_HorizontalPlates)
