/*
 * Wraps the spinless pushes of uniform_field_push with the Thomas-BMT spin turn. Each wrapper
 * computes the turn from the momentum at the start of the push, before moving the orbit; a NaN
 * anomalous moment marks a particle without spin. The combined E and B push rests on
 * exponentiate_field_tensor, which gives the exponential of the four-momentum's field matrix and
 * its integral. An s-based particle crossing a uniform B is converted to time-based form at Z = 0,
 * pushed by push_onto_plane onto Z = dS, and converted back, with the elapsed time added to its t.
 */
#include "UniformFieldPush.hh"

#include <cmath>
#include <limits>

#include "PlainNorm.hh"
#include "Rotation.hh"
#include "constants.hh"

namespace {
  using namespace uniform_field_push;
  constexpr double clight = Quolvar::clight;  // [m/s]: c B [T] -> [V/m]
  // Slopes xp and yp are in mrad, so the longitudinal part of the direction is written as 1000.
  constexpr double mrad = 1e3;

  // Exact solution of dS/dt = w x S for constant w over dt: a turn by |w| dt about w.
  void rotate_spin(ParticleT &p, const StaticVector<3> &w, double dt)
  {
    // The quaternion takes half the angle: theta = |w| dt / 2 gives a turn of |w| dt. Returning at
    // theta = 0 also keeps sin(theta)/theta away from 0/0.
    const StaticVector<3> v = w * (dt / 2.0);
    const double theta = norm3(v);
    if (theta == 0.0)
      return;
    const StaticVector<3> u = v * (std::sin(theta) / theta);
    const Rotation q(Quaternion(std::cos(theta), u[0], u[1], u[2]));
    const StaticVector<3> S = q * StaticVector<3>(p.Sx, p.Sy, p.Sz);
    p.Sx = S[0], p.Sy = S[1], p.Sz = S[2];
  }

  bool has_spin(const ParticleT &p) { return !std::isnan(p.anomalous_magnetic_moment); }

  // The Thomas-BMT turns of the spin over a push, from the state at its start.
  void turn_spin_in_E(ParticleT &p, const StaticVector<3> &E, double dt)
  {
    const StaticVector<3> P(p.Px, p.Py, p.Pz);
    const double Etot = energy(p);
    const double a = p.anomalous_magnetic_moment, gamma = Etot / p.mass;
    const StaticVector<3> beta = P / Etot;
    rotate_spin(p, cross(beta, E) * ((p.Q / p.mass) * (a + 1.0 / (gamma + 1.0)) / volt_per_mev), dt);
  }

  void turn_spin_in_B(ParticleT &p, const StaticVector<3> &B, double dt)
  {
    const StaticVector<3> P(p.Px, p.Py, p.Pz);
    const double Etot = energy(p), inv_E = 1.0 / Etot;
    const StaticVector<3> beta = P * inv_E;
    // This is the same underflow test as magnetic(): when the orbit only drifts, the spin is left
    // as it is.
    if (is_zero(B * (cB_per_mm * p.Q * inv_E)))  // the push drifts
      return;
    const double a = p.anomalous_magnetic_moment, gamma = Etot / p.mass;
    const StaticVector<3> ws =
      (B * (a + 1.0 / gamma) - beta * (a * gamma / (gamma + 1.0) * dot(beta, B))) * (-(p.Q / p.mass) * cB_per_mm);
    rotate_spin(p, ws, dt);
  }

  void turn_spin_in_EB(ParticleT &p, const StaticVector<3> &E, const StaticVector<3> &B, double dt)
  {
    const double m = p.mass, Etot = energy(p);
    const StaticVector<3> cB = B * clight;  // [V/m]
    const double a = p.anomalous_magnetic_moment, gamma = Etot / m;
    const StaticVector<3> beta = StaticVector<3>(p.Px, p.Py, p.Pz) / Etot;
    // With B written as c B [V/m], the magnetic and electric terms share the single factor
    // (Q/m)/volt_per_mev.
    const StaticVector<3> ws = (cB * (a + 1.0 / gamma) - beta * (a * gamma / (gamma + 1.0) * dot(beta, cB)) -
                                cross(beta, E) * (a + 1.0 / (gamma + 1.0))) *
                               (-(p.Q / m) / volt_per_mev);
    rotate_spin(p, ws, dt);
  }
}

void move_particle_through_Efield(ParticleT &p, const StaticVector<3> &E, double dt)
{
  // The spin turns first because its frequency uses the momentum that the push then changes.
  if (has_spin(p) && p.Q != 0.0 && !is_zero(E))
    turn_spin_in_E(p, E, dt);
  electric(p, E, dt);
}

void move_particle_through_Bfield(ParticleT &p, const StaticVector<3> &B, double dt)
{
  if (has_spin(p) && p.Q != 0.0 && !is_zero(B))
    turn_spin_in_B(p, B, dt);
  magnetic(p, B, dt);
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
  // Halving the infinity norm until it is at most 0.5 sets k. For example, 3 -> 1.5 -> 0.75 ->
  // 0.375 gives k = 3 and tau_k = tau/8.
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
        // Dividing by j+1 each step makes term_s equal to M^j/(j+1)!, while term_e holds M^j/j!.
        term_s[r][c] /= (j + 1);
        e[r][c] += term_e[r][c];
        S[r][c] += term_s[r][c];
      }
  }
  // Multiplying by tau_k turns S into the integral of exp(A s) from 0 to tau_k.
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
  // With a single field, the Efield or Bfield overload turns the spin itself, so only the combined
  // branch turns it here.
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
  if (has_spin(p))
    turn_spin_in_EB(p, E, B, dt);
  both(p, E, B, dt);
}

ParticleT to_pushed_particle(const Particle &p)
{
  ParticleT pt;
  pt.mass = p.mass, pt.Q = p.Q, pt.N = p.N, pt.lifetime = p.lifetime;
  pt.Sx = p.Sx, pt.Sy = p.Sy, pt.Sz = p.Sz;
  pt.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
  // Z = 0 marks the step's start, so push_onto_plane aims at Z = dS. Time is carried separately
  // through t_sum.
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
  // Pc takes the sign of Pz, so a particle moving backwards in z keeps a negative Pc.
  p.Pc = std::copysign(Quolvar::scaled_norm(pt.Px, pt.Py, pt.Pz), pt.Pz);
  p.lifetime = pt.lifetime;
  p.Sx = pt.Sx, p.Sy = pt.Sy, p.Sz = pt.Sz;
}

double drift_onto_plane(ParticleT &pt, double dz)
{
  const double rest = dz - pt.Z;
  if (rest == 0.0)
    return 0.0;
  // This is the time of a straight flight over rest at longitudinal velocity Pz/Etot. Z is then
  // set to exactly dz, so no rounding is left behind.
  const double dt = rest * energy(pt) / pt.Pz;
  drift(pt, dt);
  pt.Z = dz;
  return dt;
}

bool move_particle_through_Bfield(Particle &p, const StaticVector<3> &B, double dS)
{
  constexpr double m_per_mm = 1e-3;
  // dS [mm] is converted to metres for Particle::drift.
  if (p.Q == 0.0 || is_zero(B)) {
    p.drift(dS * m_per_mm);
    return true;
  }
  if (dS == 0.0)
    return true;
  ParticleT pt = to_pushed_particle(p);
  double t_sum = 0.0;  // [mm/c]
  // Each push calls the ParticleT overload, so the spin turns along with the orbit.
  const bool reached = push_onto_plane(pt, dS, [&](ParticleT &q, double dt) { move_particle_through_Bfield(q, B, dt); }, t_sum);
  p.t += t_sum;
  from_pushed_particle(p, pt);
  return reached;
}
