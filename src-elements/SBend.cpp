#include "SBend.hh"

#include <cmath>
#include <complex>
#include <limits>

#include "MagnetPush.hh"
#include "Quolvar.hh"
#include "parallel_for.hh"

using namespace MagnetPush;

namespace {
  constexpr double pi = 3.14159265358979323846;
  constexpr double deg_per_rad = 180.0 / pi;
  constexpr double c_m_per_s = 299792458.0;
  constexpr double MeV_per_eV = 1e-6;
  constexpr double c_MeV_per_Tmm = 299792.458;  // (P/Q) K1 / 299792.458 -> [T/mm]
  constexpr double logistic_cut = 36.04365338911715;  // 52 ln 2: beyond it the logistic is 0 or 1

  // Cosine-like and sine-like solutions [1, m] of u'' = -K u over ds [m].
  inline void principal(double K, double ds, double &C, double &S)
  {
    if (K > 0.0) {
      const double k = std::sqrt(K);
      C = std::cos(k * ds), S = std::sin(k * ds) / k;
    } else if (K < 0.0) {
      const double k = std::sqrt(-K);
      C = std::cosh(k * ds), S = std::sinh(k * ds) / k;
    } else if (K == 0.0) {
      C = 1.0, S = ds;
    } else {
      C = S = K;  // NaN
    }
  }

  double sinc(double x)
  {
    const double ax = std::fabs(x);
    if (ax >= 0.011048543456039806)
      return std::sin(x) / x;
    double r = 1.0;
    if (ax >= std::ldexp(1.0, -26)) {
      const double x2 = x * x;
      r -= x2 / 6.0;
      if (ax >= std::ldexp(1.0, -13))
        r += x2 * x2 / 120.0;
    }
    return r;
  }
}

SBend::SBend(double L, double angle_, double P_over_Q_, double E1_, double E2_, double K1_)
  : length(L), angle(angle_), h(L == 0.0 ? 0.0 : angle_ / L), rho(mm_per_m / h), K0(h), K1(K1_), E1(E1_), E2(E2_),
    P_over_Q(P_over_Q_), K1L(K1_ * L)
{
  set_E1(E1_);
  set_E2(E2_);
  if (angle != 0.0) {
    const Rotation r(Quaternion(std::cos(0.5 * angle), 0.0, -std::sin(0.5 * angle), 0.0));
    if (L == 0.0)  // a thin bend turns the frame on the spot
      exit_frame = Frame(Vector3d(0.0, 0.0, 0.0), r);
    else
      exit_frame = Frame(Vector3d(-rho * (1.0 - std::cos(angle)), 0.0, rho * std::sin(angle)), r);
  } else {
    exit_frame = Frame(Vector3d(0.0, 0.0, mm_per_m * L));
  }
}

SBend RBend(double L, double angle, double P_over_Q, double E1, double E2)
{
  return SBend(L / sinc(0.5 * angle), angle, P_over_Q, E1 + 0.5 * angle, E2 + 0.5 * angle, 0.0);
}

bool SBend::needs_autophase() const { return std::isnan(P_over_Q); }
void SBend::autophase(const Particle &reference) { P_over_Q = reference.Pc / reference.Q; }

double SBend::get_E1d() const { return deg_per_rad * E1; }
double SBend::get_E2d() const { return deg_per_rad * E2; }
void SBend::set_E1(double e)
{
  E1 = e;
  tan_E1 = std::tan(e), cos_E1 = std::cos(e), sin_E1 = std::sin(e);
}
void SBend::set_E2(double e)
{
  E2 = e;
  tan_E2 = std::tan(e), cos_E2 = std::cos(e), sin_E2 = std::sin(e);
}
void SBend::set_E1d(double d) { set_E1(d / deg_per_rad); }
void SBend::set_E2d(double d) { set_E2(d / deg_per_rad); }
void SBend::set_h(double h_)
{
  h = h_;
  rho = mm_per_m / h;
}
void SBend::set_K0(double k)
{
  K0 = k;
  angle = k * length;
}
void SBend::set_K1(double k)
{
  K1 = k;
  K1L = k * length;
}
void SBend::set_K1L(double k)
{
  K1L = k;
  K1 = k / length;
}
double SBend::get_gradient() const { return P_over_Q * K1 / c_m_per_s / MeV_per_eV; }
void SBend::set_gradient(double G)
{
  K1 = G * c_m_per_s * MeV_per_eV / P_over_Q;
  K1L = K1 * length;
}
void SBend::set_angle(double a)
{
  angle = a;
  h = a / length;
  rho = mm_per_m / h;
  K0 = h;
}
double SBend::get_angled() const { return deg_per_rad * angle; }
void SBend::set_angled(double d) { set_angle(d / deg_per_rad); }
double SBend::get_Brho() const { return P_over_Q / c_MeV_per_Tm; }
void SBend::set_Brho(double b) { P_over_Q = c_MeV_per_Tm * b; }
double SBend::get_Bfield() const { return K0 * P_over_Q / c_MeV_per_Tm; }
void SBend::set_Bfield(double B)
{
  h = c_MeV_per_Tm * B / P_over_Q;
  angle = length * h;
  rho = mm_per_m / h;
  K0 = h;
}

// Hard-edge pole face at angle E [rad]: a horizontal kick tan(E) H x and a vertical one
// -H tan(E' - psi) y, psi the fringe-field correction 2 H g fint (1 + sin^2 E) / cos E. The
// vertical focusing of the fringe field depends on the angle at which the particle crosses
// it: E' = E - x' on the entrance face, E + x' on the exit face (face_sign -1, +1). As the
// flow of G = H tan(E' - psi) y^2 / 2 over a unit of its parameter, the vertical kick keeps
// the map symplectic with its companion shift of x by dG/dx' = face_sign H sec^2(E' - psi)
// y^2 / 2. Forward the slope is the one that arrives at the face; backward the horizontal
// kick is undone first, so that the same slope is used and the face is inverted exactly.
void SBend::pole_face_kicks(Bunch6d &bunch, double E, double K0_sign, double fint_sign, double face_sign) const
{
  auto &particles = bunch.get_particles();
  if (particles.empty())
    return;
  const double tanE = std::tan(E), cosE = std::cos(E);
  const double K = K0_sign * K0, F = fint_sign * fint;
  const double PQ = P_over_Q;
  const bool forward = K0_sign > 0.0;
  parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      Particle &p = particles[i];
      if (!p.is_valid())
        continue;
      const double d1 = (p.Pc / p.Q) / PQ;
      const double H = K / d1;  // [1/m]
      if (!forward)
        p.xp += tanE * H * p.x;
      const double Ee = E + face_sign * p.xp / mrad_per_rad;  // [rad] crossing angle
      const double psi = 2.0 * H * hgap * F * (2.0 / cosE - cosE);
      const double y = p.y / mm_per_m, t = std::tan(Ee - psi);  // [m]
      p.yp -= H * t * p.y;
      p.x += mm_per_m * face_sign * 0.5 * H * (1.0 + t * t) * y * y;
      if (forward)
        p.xp += tanE * H * p.x;
    }
  });
}

void SBend::track0_initialize(Bunch6d &bunch, bool backward)
{
  if (backward)
    pole_face_kicks(bunch, E2, -1.0, -1.0, -1.0);
  else
    pole_face_kicks(bunch, E1, 1.0, 1.0, 1.0);
}

void SBend::track0_finalize(Bunch6d &bunch, bool backward)
{
  if (backward)
    pole_face_kicks(bunch, E1, -1.0, -1.0, 1.0);
  else
    pole_face_kicks(bunch, E2, 1.0, 1.0, -1.0);
}

void SBend::track0(Particle &p, int a, int b, int N, unsigned long) const
{
  if (a == b)
    return;
  const double d1 = (p.Pc / p.Q) / P_over_Q;  // rigidity ratio 1 + delta
  if (length == 0.0) {
    // L -> 0 limit of the thick map at fixed angle, taken on the reference orbit: the particle
    // turns by f angle / d1 while the frame turns by f angle. A pure dipole's exact map leaves
    // the direction at sin(f angle) (1 - 1/d1) across the new frame; with a gradient the
    // first-order map's weak focusing (Kx = h^2 / d1) over the vanishing length changes the
    // slope by sqrt(d1) sin(f angle / sqrt(d1)) (1 - 1/d1) [rad]. Both are f angle (1 - 1/d1)
    // for small angles. The gradient acts as the thin lens K1 L.
    const double f = double(b - a) / N;
    const double B = K1L * f / d1;  // [1/m]
    double dipole = 0.0;            // [rad]
    if (angle != 0.0 && K1L == 0.0) {
      const double n = std::sin(f * angle) * (1.0 - 1.0 / d1);
      dipole = n / std::sqrt(1.0 - n * n);
    } else if (angle != 0.0) {
      const double r = std::sqrt(d1);
      dipole = r * std::sin(f * angle / r) * (1.0 - 1.0 / d1);
    }
    p.yp += B * p.y;
    p.xp += -B * p.x + mrad_per_rad * dipole;
    return;
  }
  const int sigma = b > a ? 1 : -1;
  const double ds = sigma * length / N;  // [m]
  const double w = K0 / d1, A = K1 / d1;  // [1/m], [1/m^2]
  if (K1 == 0.0 && w != 0.0 && h != 0.0) {
    exact_dipole_steps(p, a, b, N, w);
    return;
  }
  const double Kx = w * h + A, Ky = -A;
  const double hw = h - w;  // [1/m] residual curvature drives the dispersion
  double Cx, Sx, Cy, Sy;
  principal(Kx, ds, Cx, Sx);
  principal(Ky, ds, Cy, Sy);
  const double E = total_energy(p), beta = std::fabs(p.Pc) / E, gamma = E / p.mass;
  const bool spin = !std::isnan(p.anomalous_magnetic_moment);
  const StaticVector<3> B(0.0, P_over_Q * K0 / c_MeV_per_Tm, 0.0);  // [T]
  for (int i = a; i != b; i += sigma) {
    if (!aperture.is_point_inside_aperture(p.x, p.y)) {
      p.lost_at(i * length / N);
      return;
    }
    // inside the map: x, y [m], xp, yp [rad]
    const double x = p.x / mm_per_m, xp = p.xp / mrad_per_rad, y = p.y / mm_per_m, yp = p.yp / mrad_per_rad;
    const double J = -Kx * x + hw;  // x'' at the start of the step
    double x1, path;
    if (Kx != 0.0) {
      x1 = Cx * x + Sx * xp + (1.0 - Cx) * hw / Kx;
      path = 0.5 * (0.5 * (ds + Sx * Cx) * xp * xp + J * J * (ds - Sx * Cx) / (2.0 * Kx) + (1.0 - Cx * Cx) * J * xp / Kx) +
             ds - h * (Sx * J + (Cx - 1.0) * xp + (w - h) * ds) / Kx;
    } else {
      x1 = x + ds * xp + 0.5 * ds * ds * hw;
      path = 0.5 * (J * xp * ds + xp * xp + J * J * ds * ds / 3.0) * ds + (3.0 * ds * xp + 6.0 * x - ds * ds * (w - h)) * h * ds / 6.0 + ds;
    }
    if (Ky != 0.0)
      path += 0.5 * (0.5 * (ds + Sy * Cy) * yp * yp + (A * y) * (A * y) * (ds - Sy * Cy) / (2.0 * Ky) -
                     (1.0 - Cy * Cy) * (A * y) * yp / A);
    else
      path += 0.5 * yp * yp * ds;
    p.x = mm_per_m * x1;
    p.xp = mrad_per_rad * (Cx * xp + Sx * J);
    p.y = mm_per_m * (Cy * y + Sy * yp);
    p.yp = mrad_per_rad * (Cy * yp + Sy * A * y);
    const double dt = mm_per_m * path / beta;  // [mm/c]
    p.t += dt;
    p.lifetime -= dt / gamma;
    if (spin)
      precess_spin(p, B, beta, gamma, dt);
  }
}

// A uniform field bends every particle on a helix, which gives the map in closed form. In the
// mid-plane projection the unit direction (nx, nz) turns at the particle's curvature w [1/m]
// per unit of path, so nx + w Z and nz - w X stay constant (X radial from the centre of the
// reference arc, Z along the entrance tangent). With the frame turned by theta = h ds and
// r = 1/h + x, the direction cosines on the next face are
//   nx1 = nx cos(theta) + (nz - w r) sin(theta),  nz1 = sqrt(1 - ny^2 - nx1^2),
// the radius follows from nz1 = -nx sin(theta) + nz cos(theta) + w (r1 - r cos(theta)), and the
// path is the turn of the direction over w. Exact at every offset and slope; about the
// reference orbit its derivatives are the matrix of the first-order map above.
void SBend::exact_dipole_steps(Particle &p, int a, int b, int N, double w) const
{
  const int sigma = b > a ? 1 : -1;
  const double theta = sigma * angle / N;  // [rad] turn of the frame per step
  const double c = std::cos(theta), s = std::sin(theta);
  const double versine = 2.0 * std::pow(std::sin(0.5 * theta), 2);  // 1 - cos(theta)
  const double E = total_energy(p), beta = std::fabs(p.Pc) / E, gamma = E / p.mass;
  const bool spin = !std::isnan(p.anomalous_magnetic_moment);
  const StaticVector<3> B(0.0, P_over_Q * K0 / c_MeV_per_Tm, 0.0);  // [T]
  for (int i = a; i != b; i += sigma) {
    if (!aperture.is_point_inside_aperture(p.x, p.y)) {
      p.lost_at(i * length / N);
      return;
    }
    const double x = p.x / mm_per_m, xp = p.xp / mrad_per_rad, yp = p.yp / mrad_per_rad;  // [m], [rad]
    const double nz = 1.0 / std::sqrt(1.0 + xp * xp + yp * yp), nx = xp * nz, ny = yp * nz;
    const double nx1 = nx * c + (nz - w / h - w * x) * s;
    const double nz1_squared = 1.0 - ny * ny - nx1 * nx1;
    if (!(nz1_squared > 0.0)) {  // turned back inside the magnet
      p.lost_at(i * length / N);
      return;
    }
    const double nz1 = std::sqrt(nz1_squared);
    // r1 - 1/h without cancellation: nz1 - nz = (nx^2 - nx1^2) / (nz + nz1)
    const double x1 = x * c + ((nx - nx1) * (nx + nx1) / (nz + nz1) + (nz - w / h) * versine + nx * s) / w;  // [m]
    // turn of the direction in the frame's sense: theta less the change of its angle to the frame
    const double turn = theta + std::atan2(nx * nz1 - nx1 * nz, nz * nz1 + nx * nx1);  // [rad]
    const double path = turn / w;  // [m]
    p.x = mm_per_m * x1;
    p.xp = mrad_per_rad * nx1 / nz1;
    p.y += mm_per_m * ny * path;
    p.yp = mrad_per_rad * ny / nz1;
    const double dt = mm_per_m * path / beta;  // [mm/c]
    p.t += dt;
    p.lifetime -= dt / gamma;
    if (spin)
      precess_spin(p, B, beta, gamma, dt);
  }
}

std::pair<StaticVector<3>, StaticVector<3>> SBend::get_field(double x, double y, double z, double) const
{
  const StaticVector<3> zero;
  if (std::fabs(y) > half_height)
    return {zero, zero};
  const Vector3d pe = Vector3d(x, y, z) / exit_frame;  // the point in the exit frame [mm]
  const double xe = pe[0], ze = pe[2];
  const double hw = half_width;
  const double B0 = K0 * P_over_Q / c_MeV_per_Tm;  // [T]
  const double G = K1 * P_over_Q / c_MeV_per_Tmm;  // [T/mm]
  double Bxg = 0.0, Byg = 0.0, Bzg = 0.0;
  if (angle != 0.0) {
    const double ox = exit_frame.origin[0], oz = exit_frame.origin[2];
    const double R = std::hypot(x + rho, z);
    const bool s_in = rho * z >= 0.0, s_ex = rho * oz >= 0.0;
    const bool inside = oz * (x + rho) - (ox + rho) * z >= 0.0;
    const double arho = std::fabs(rho);
    if (s_in == s_ex) {
      if (inside == s_in) {
        if (!(R >= std::max(0.0, arho - hw) && R <= arho + hw))
          return {zero, zero};
      } else if (std::fabs((cos_E2 * xe - sin_E2 * ze) * cos_E2) > hw) {
        return {zero, zero};
      }
    } else if (inside != s_ex || std::fabs((sin_E1 * z + cos_E1 * x) * cos_E1) > hw) {
      return {zero, zero};
    }
    if (K1 != 0.0) {
      // local x points away from the centre of curvature for rho > 0, towards it for rho < 0,
      // so that near the orbit the gradient acts as in a straight magnet (By = G x)
      const double s = rho > 0.0 ? 1.0 : -1.0;
      Bxg = s * (x + rho) * G * y / R;
      Byg = s * (R - arho) * G;
      Bzg = s * z * G * y / R;
    }
  } else {
    if (std::fabs(x) > hw)
      return {zero, zero};
    if (K1 != 0.0) {
      Bxg = G * y;
      Byg = G * x;
    }
  }
  if (hgap == 0.0) {
    if (z < x * tan_E1 || ze > -tan_E2 * xe)
      return {zero, zero};
    return {zero, StaticVector<3>(Bxg, B0 + Byg, Bzg)};
  }
  // soft edges: logistic profiles continued to complex argument (s + i k y) so that the field
  // stays curl-free off the mid plane
  using cplx = std::complex<double>;
  const double k = pi / (mm_per_m * hgap);  // [1/mm]
  const double eta = k * y;
  const double s1 = k * (z * cos_E1 - x * sin_E1);
  cplx f1;
  if (s1 < -logistic_cut)
    f1 = 0.0;
  else if (s1 > logistic_cut)
    f1 = 1.0;
  else if (s1 < 0.0) {
    const cplx e = std::exp(cplx(s1, eta));
    f1 = e / (1.0 + e);
  } else {
    f1 = 1.0 / (1.0 + std::exp(-cplx(s1, eta)));
  }
  const double s2 = k * (ze * cos_E2 + xe * sin_E2);
  cplx f2;
  if (s2 > logistic_cut)
    f2 = 0.0;
  else if (s2 < -logistic_cut)
    f2 = 1.0;
  else if (s2 > 0.0) {
    const cplx e = std::exp(-cplx(s2, eta));
    f2 = e / (1.0 + e);
  } else {
    f2 = 1.0 / (1.0 + std::exp(cplx(s2, eta)));
  }
  const Vector3d entrance(-sin_E1 * f1.imag(), f1.real(), cos_E1 * f1.imag());
  const Vector3d exit_local(sin_E2 * f2.imag(), f2.real(), cos_E2 * f2.imag());
  const Vector3d exit = exit_frame.rotation * exit_local;
  const Vector3d Bsum = (entrance + exit - Vector3d(0.0, 1.0, 0.0)) * B0;
  return {zero, StaticVector<3>(Bsum[0] + Bxg, Bsum[1] + Byg, Bsum[2] + Bzg)};
}
