#include "UniformFieldPush.hh"

#include <cmath>
#include <limits>

#include "PlainNorm.hh"
#include "Rotation.hh"
#include "constants.hh"

namespace {
  constexpr double volt_per_mev = 1e9;           // Q E / 1e9: [V/m] -> [MeV/mm] per e
  constexpr double cB_per_mm = Quolvar::clight / 1e9;  // c [m/s] * 1e-9: [T] -> rad per mm/c per (MeV/c)
  constexpr double clight = Quolvar::clight;     // [m/s]: c B [T] -> [V/m]
  constexpr double mrad = 1e3;

  inline double norm3(const StaticVector<3> &v) { return Quolvar::plain_norm(v[0], v[1], v[2]); }
  inline double energy(const ParticleT &p) { return Quolvar::plain_norm(p.mass, p.Px, p.Py, p.Pz); }
  inline bool is_zero(const StaticVector<3> &v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }

  void drift(ParticleT &p, double dt)
  {
    const double Etot = energy(p);
    p.X += (p.Px / Etot) * dt;
    p.Y += (p.Py / Etot) * dt;
    p.Z += (p.Pz / Etot) * dt;
    p.lifetime -= p.mass * dt / Etot;
  }

  // Exact solution of dS/dt = w x S for constant w over dt: a turn by |w| dt about w.
  void rotate_spin(ParticleT &p, const StaticVector<3> &w, double dt)
  {
    const StaticVector<3> v = w * (dt / 2.0);
    const double theta = norm3(v);
    if (theta == 0.0)
      return;
    const StaticVector<3> u = v * (std::sin(theta) / theta);
    const Rotation q(Quaternion(std::cos(theta), u[0], u[1], u[2]));
    const StaticVector<3> S = q * StaticVector<3>(p.Sx, p.Sy, p.Sz);
    p.Sx = S[0], p.Sy = S[1], p.Sz = S[2];
  }
}

void move_particle_through_Efield(ParticleT &p, const StaticVector<3> &E, double dt)
{
  if (p.Q == 0.0 || is_zero(E)) {
    drift(p, dt);
    return;
  }
  const StaticVector<3> P(p.Px, p.Py, p.Pz);
  const double Etot = energy(p);
  const StaticVector<3> F = E * (p.Q / volt_per_mev);  // [MeV/mm]
  const double Fn = norm3(F);
  const StaticVector<3> f = F / Fn;
  const double P_par0 = dot(f, P);
  const StaticVector<3> P_perp = P - f * P_par0;
  const double E_perp2 = p.mass * p.mass + norm_sqr(P_perp);  // constant during the push
  const double P_par1 = P_par0 + Fn * dt;
  const double Etot1 = std::hypot(std::sqrt(E_perp2), P_par1);
  const double dx_par = dt * (P_par1 + P_par0) / (Etot1 + Etot);  // cancellation-free
  // change of asinh(P_par / E_perp) over the push
  const double u = std::asinh((Fn * dt * Etot - P_par0 * Fn * dx_par) / E_perp2);
  if (!std::isnan(p.anomalous_magnetic_moment)) {
    const double a = p.anomalous_magnetic_moment, gamma = Etot / p.mass;
    const StaticVector<3> beta = P / Etot;
    rotate_spin(p, cross(beta, E) * ((p.Q / p.mass) * (a + 1.0 / (gamma + 1.0)) / volt_per_mev), dt);
  }
  p.X += dx_par * f[0] + (u / Fn) * P_perp[0];
  p.Y += dx_par * f[1] + (u / Fn) * P_perp[1];
  p.Z += dx_par * f[2] + (u / Fn) * P_perp[2];
  p.Px += F[0] * dt;
  p.Py += F[1] * dt;
  p.Pz += F[2] * dt;
  p.lifetime -= p.mass * u / Fn;
}

void move_particle_through_Bfield(ParticleT &p, const StaticVector<3> &B, double dt)
{
  if (p.Q == 0.0 || is_zero(B)) {
    drift(p, dt);
    return;
  }
  const StaticVector<3> P(p.Px, p.Py, p.Pz);
  const double Etot = energy(p), inv_E = 1.0 / Etot;  // [MeV], [1/MeV]
  const StaticVector<3> beta = P * inv_E;
  const StaticVector<3> w = B * (cB_per_mm * p.Q * inv_E);  // [rad per mm/c]
  if (is_zero(w)) {  // a field so weak that the turn underflows
    drift(p, dt);
    return;
  }
  const double wn = norm3(w);
  const StaticVector<3> n = w * (1.0 / wn);
  const double phi = wn * dt;
  // one sine and cosine, of the half angle, serve the turn and the displacement
  const double half_sin = std::sin(phi / 2.0), half_cos = std::cos(phi / 2.0);
  // dP/dt = -w x P: a turn by -phi about n, the quaternion (cos(phi / 2), -n sin(phi / 2))
  const Rotation q(Quaternion(half_cos, -half_sin * n[0], -half_sin * n[1], -half_sin * n[2]));
  const StaticVector<3> P1 = q * P;
  // Exact helix: with n = w / |w| and phi = |w| dt the velocity turns as
  //   beta_perp(t) = beta_perp cos(|w| t) - (n x beta_perp) sin(|w| t),
  // so the displacement is beta_par dt + beta_perp sin(phi) / |w| - (n x beta) (1 - cos(phi)) / |w|.
  // Written with sin(phi) / |w| and 2 sin^2(phi / 2) / |w| it keeps full precision however small
  // the turn: the form through the gyration vector, q rho0 - rho0, subtracts two radii of size
  // beta / |w| and loses everything when the field nearly vanishes (a field sampled at a node of
  // an undulator, a map's fringe).
  const double beta_par = dot(beta, n);
  const StaticVector<3> beta_perp = beta - n * beta_par;
  const double sin_over_w = phi == 0.0 ? dt : 2.0 * half_sin * half_cos / wn;  // [mm/c] sin(phi) / |w|
  const double versin_over_w = phi == 0.0 ? 0.0 : 2.0 * half_sin * half_sin / wn;
  const StaticVector<3> dX = n * (beta_par * dt) + beta_perp * sin_over_w - cross(n, beta) * versin_over_w;
  if (!std::isnan(p.anomalous_magnetic_moment)) {
    const double a = p.anomalous_magnetic_moment, gamma = Etot / p.mass;
    const StaticVector<3> ws =
      (B * (a + 1.0 / gamma) - beta * (a * gamma / (gamma + 1.0) * dot(beta, B))) * (-(p.Q / p.mass) * cB_per_mm);
    rotate_spin(p, ws, dt);
  }
  p.X += dX[0], p.Y += dX[1], p.Z += dX[2];
  p.Px = P1[0], p.Py = P1[1], p.Pz = P1[2];
  p.lifetime -= p.mass * dt / Etot;
}

std::pair<Vector4d, Vector4d> exponentiate_field_tensor(const Matrix4d &A, const Vector4d &p0, double tau)
{
  using M4 = Matrix4d;
  auto mul = [](const M4 &a, const M4 &b) {
    M4 c{};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        c[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j] + a[i][3] * b[3][j];
    return c;
  };
  double n = 0.0;  // infinity norm of A tau
  for (int i = 0; i < 4; ++i) {
    double row = 0.0;
    for (int j = 0; j < 4; ++j)
      row += std::fabs(A[i][j] * tau);
    n = std::max(n, row);
  }
  int k = 0;
  while (n > 0.5) {
    n /= 2.0;
    ++k;
  }
  const double scale = std::ldexp(1.0, -k);
  const double tau_k = tau * scale;
  M4 M{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      M[i][j] = A[i][j] * tau_k;
  M4 e{}, S{}, term_e{}, term_s{};
  for (int i = 0; i < 4; ++i)
    e[i][i] = S[i][i] = term_e[i][i] = term_s[i][i] = 1.0;
  // e = sum M^j / j!, S = sum M^j / (j+1)! (times tau_k below)
  for (int j = 1; j <= 18; ++j) {
    term_e = mul(term_e, M);
    term_s = mul(term_s, M);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        term_e[r][c] /= j;
        term_s[r][c] /= (j + 1);
        e[r][c] += term_e[r][c];
        S[r][c] += term_s[r][c];
      }
  }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      S[r][c] *= tau_k;
  for (int i = 0; i < k; ++i) {  // doubling: S(2t) = S(t) + e(t) S(t), e(2t) = e(t)^2
    const M4 eS = mul(e, S);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        S[r][c] += eS[r][c];
    e = mul(e, e);
  }
  Vector4d p{}, ip{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      p[r] += e[r][c] * p0[c];
      ip[r] += S[r][c] * p0[c];
    }
  return {p, ip};
}

void move_particle_through_EBfield(ParticleT &p, const StaticVector<3> &E, const StaticVector<3> &B, double dt)
{
  if (p.Q == 0.0) {
    drift(p, dt);
    return;
  }
  if (is_zero(E)) {
    move_particle_through_Bfield(p, B, dt);
    return;
  }
  if (is_zero(B)) {
    move_particle_through_Efield(p, E, dt);
    return;
  }
  const double m = p.mass;
  const double Etot = energy(p);
  const StaticVector<3> cB = B * clight;  // [V/m]
  const double g = (p.Q / m) / volt_per_mev;
  // dp/dtau = A p for the four-momentum p = (Etot, P), tau the proper time [mm/c]
  const Matrix4d A = {{{0.0, g * E[0], g * E[1], g * E[2]},
                       {g * E[0], 0.0, g * cB[2], -g * cB[1]},
                       {g * E[1], -g * cB[2], 0.0, g * cB[0]},
                       {g * E[2], g * cB[1], -g * cB[0], 0.0}}};
  const Vector4d p0 = {Etot, p.Px, p.Py, p.Pz};
  // proper time whose lab time is dt: Newton steps kept inside a bisection bracket
  double tau = m * dt / Etot;
  double lo = dt < 0 ? dt : 0.0, hi = dt < 0 ? 0.0 : dt;
  const double tol = (1.0 + std::fabs(dt)) * std::ldexp(1.0, -48);
  for (int it = 0; it < 64; ++it) {
    const auto r = exponentiate_field_tensor(A, p0, tau);
    const double gt = r.second[0] / m - dt;
    if (std::fabs(gt) <= tol)
      break;
    if (gt < 0)
      lo = tau;
    else
      hi = tau;
    tau -= gt * m / r.first[0];
    if (!(tau > lo && tau < hi))
      tau = (lo + hi) / 2.0;
  }
  const auto r = exponentiate_field_tensor(A, p0, tau);
  if (!std::isnan(p.anomalous_magnetic_moment)) {
    const double a = p.anomalous_magnetic_moment, gamma = Etot / m;
    const StaticVector<3> beta = StaticVector<3>(p.Px, p.Py, p.Pz) / Etot;
    const StaticVector<3> ws = (cB * (a + 1.0 / gamma) - beta * (a * gamma / (gamma + 1.0) * dot(beta, cB)) -
                                cross(beta, E) * (a + 1.0 / (gamma + 1.0))) *
                               (-(p.Q / m) / volt_per_mev);
    rotate_spin(p, ws, dt);
  }
  p.X += r.second[1] / m;
  p.Y += r.second[2] / m;
  p.Z += r.second[3] / m;
  p.Px = r.first[1], p.Py = r.first[2], p.Pz = r.first[3];
  p.lifetime -= tau;
}

ParticleT to_pushed_particle(const Particle &p)
{
  ParticleT pt;
  pt.mass = p.mass, pt.Q = p.Q, pt.N = p.N, pt.lifetime = p.lifetime;
  pt.Sx = p.Sx, pt.Sy = p.Sy, pt.Sz = p.Sz;
  pt.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
  pt.X = p.x, pt.Y = p.y, pt.Z = 0.0;
  const double n = Quolvar::scaled_norm(p.xp, p.yp, mrad);
  pt.Px = p.Pc * p.xp / n;
  pt.Py = p.Pc * p.yp / n;
  pt.Pz = mrad * p.Pc / n;
  return pt;
}

void from_pushed_particle(Particle &p, const ParticleT &pt)
{
  p.x = pt.X, p.y = pt.Y;
  p.xp = mrad * pt.Px / pt.Pz;
  p.yp = mrad * pt.Py / pt.Pz;
  p.Pc = std::copysign(Quolvar::scaled_norm(pt.Px, pt.Py, pt.Pz), pt.Pz);
  p.lifetime = pt.lifetime;
  p.Sx = pt.Sx, p.Sy = pt.Sy, p.Sz = pt.Sz;
}

double drift_onto_plane(ParticleT &pt, double dz)
{
  const double rest = dz - pt.Z;
  if (rest == 0.0)
    return 0.0;
  const double dt = rest * energy(pt) / pt.Pz;
  drift(pt, dt);
  pt.Z = dz;
  return dt;
}

bool move_particle_through_Bfield(Particle &p, const StaticVector<3> &B, double dS)
{
  constexpr double m_per_mm = 1e-3;
  if (p.Q == 0.0 || is_zero(B)) {
    p.drift(dS * m_per_mm);
    return true;
  }
  if (dS == 0.0)
    return true;
  ParticleT pt = to_pushed_particle(p);
  double t_sum = 0.0;  // [mm/c]
  const bool reached = push_onto_plane(pt, dS, [&](ParticleT &q, double dt) { move_particle_through_Bfield(q, B, dt); }, t_sum);
  p.t += t_sum;
  from_pushed_particle(p, pt);
  return reached;
}
