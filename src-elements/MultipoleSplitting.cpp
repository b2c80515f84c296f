#include "MultipoleSplitting.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "GenericFieldState.hh"
#include "Quolvar.hh"
#include "TurningBack.hh"

namespace multipole_splitting {
namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double mrad_per_rad = 1e3;
  constexpr double c_MeV_per_Tm = Quolvar::clight / 1e6;  // Q c B / 1e6: B [T] -> dP/ds [MeV/c per m]
  // The triple jump: w1 = 1 / (2 - 2^(1/3)), w0 = 1 - 2 w1; the drifts between the kicks w1, w0,
  // w1 take w1 / 2, (w0 + w1) / 2, (w0 + w1) / 2, w1 / 2, and two steps join their facing drifts.
  constexpr double w1 = 1.3512071919596578;
  constexpr double w0 = 1.0 - 2.0 * w1;
  constexpr double d_out = 0.5 * w1, d_in = 0.5 * (w0 + w1);

  // The step count: the error of one step over the whole length, e1 [m], from the three ways the
  // composition departs from the flow (each falling as 1/n^4 over n steps):
  //   focusing    R Phi^5     the phase error of the linear motion, Phi^2 = L^2 |f1| (1 + a^2)^(3/2)
  //   curvature   L theta^4   the path through a deflection theta = L |f0| of the orbit
  //   quadrature  L^5 (L a^4 |f4| + 4 a^3 |f3|)   the rule of the kicks for the first-order path,
  //               the integral of (L - s) f0 along a line of slope a (the rule is exact to degree 3)
  // with fj the j-th derivative of the field over the rigidity [m^-(j+1)] at the largest radius R
  // [m] the particle may reach in the element (its entry radius and slope, grown as cosh Phi where
  // the field defocuses). The constants are those the triple jump shows on these model problems,
  // rounded up (the quadrature rule's own is 4.2e-4); the target lies a decade below 1e-6 mm.
  constexpr double focusing_error = 0.25, curvature_error = 0.25, quadrature_error = 5e-4;
  constexpr double target_error = 1e-10;  // [m]

  // 1 / k for the Horner steps of sum b[n] w^n / n!
  constexpr double inverses[] = {0.0,        1.0,        1.0 / 2.0,  1.0 / 3.0,  1.0 / 4.0,  1.0 / 5.0,
                                 1.0 / 6.0,  1.0 / 7.0,  1.0 / 8.0,  1.0 / 9.0,  1.0 / 10.0, 1.0 / 11.0,
                                 1.0 / 12.0, 1.0 / 13.0, 1.0 / 14.0, 1.0 / 15.0, 1.0 / 16.0};
  constexpr size_t tabulated = sizeof(inverses) / sizeof(inverses[0]);
  inline double inverse(size_t k) { return k < tabulated ? inverses[k] : 1.0 / double(k); }

  // (By, Bx) [T] / scale at (x, y) [mm]: zero beyond the field's box, as the element's get_field.
  inline void field_at(const Field &f, double x, double y, double &By, double &Bx)
  {
    By = 0.0, Bx = 0.0;
    if (std::fabs(x) > f.half_width || std::fabs(y) > f.half_height)
      return;
    const double wr = x / mm_per_m, wi = y / mm_per_m;  // [m]
    double sr = 0.0, si = 0.0;
    for (size_t n = f.order; n-- > 0;) {  // S = b[n] + S w / (n + 1)
      const double k = inverse(n + 1);
      const double ur = (sr * wr - si * wi) * k, ui = (sr * wi + si * wr) * k;
      sr = f.b[n].real() + ur, si = f.b[n].imag() + ui;
    }
    By = sr, Bx = si;
  }

  // Bounds of the field's derivatives within the radius R [m]: d[j] = scale sum_{n >= j} |b[n]|
  // R^(n - j) / (n - j)! [T m^-j], j = 0 ... 4 (|b| taken as |Re b| + |Im b|).
  constexpr size_t derivatives = 5;
  void derivative_bounds(const Field &f, double R, double d[derivatives])
  {
    const double scale = std::fabs(f.scale);
    for (size_t j = f.order; j < derivatives; ++j)
      d[j] = 0.0;
    for (size_t j = 0; j < derivatives && j < f.order; ++j) {  // Horner in R: d = |b[n]| + d R / (n - j + 1)
      double sum = 0.0;
      for (size_t n = f.order; n-- > j;)
        sum = std::fabs(f.b[n].real()) + std::fabs(f.b[n].imag()) + sum * R * inverse(n - j + 1);
      d[j] = scale * sum;
    }
  }

  // cosh(sqrt(x)) for x >= 0, or a bound just above it where x is small
  inline double cosh_root(double x) { return x < 1e-2 ? 1.0 + x * (0.5 + x * 0.05) : std::cosh(std::sqrt(x)); }

  struct State {
    double x, y, t, Px, Py, life;  // [mm], [mm], [mm/c], [MeV/c], [MeV/c], [mm/c]
    double P2, E, mass;            // |P|^2 [(MeV/c)^2], total energy [MeV], mass [MeV/c^2]
  };

  // The exact drift over ds [m] at fixed momenta; false when the particle no longer moves forward.
  inline bool drift(State &s, double ds)
  {
    const double Pz2 = s.P2 - s.Px * s.Px - s.Py * s.Py;
    if (!(Pz2 > 0.0))
      return false;
    const double k = mm_per_m * ds / std::sqrt(Pz2);  // [mm per MeV/c]
    s.x += s.Px * k;
    s.y += s.Py * k;
    s.t += s.E * k;
    s.life -= s.mass * k;  // proper time: dtau = m dt / E
    return true;
  }

  // The exact kick of the field at the particle's place, q = Q c ds scale / 1e6 [MeV/c per T].
  inline void kick(State &s, const Field &f, double q)
  {
    double By, Bx;
    field_at(f, s.x, s.y, By, Bx);
    s.Px -= q * By;
    s.Py += q * Bx;
  }
}

bool carries(const Particle &p) { return p.Pc > 0.0 && std::isfinite(p.Pc) && std::isnan(p.anomalous_magnetic_moment); }

int slices_for(const Particle &p, const Field &f, double L)
{
  L = std::fabs(L);
  if (p.Q == 0.0 || f.order == 0 || L == 0.0)
    return 1;
  const double P = std::fabs(p.Pc);
  const double rigidity = P / (std::fabs(p.Q) * c_MeV_per_Tm);  // [T m]
  // (sums of magnitudes: bounds of the slope's tangent and of the radius, without a root)
  const double a0 = (std::fabs(p.xp) + std::fabs(p.yp)) / mrad_per_rad;  // [rad]
  const double r0 = (std::fabs(p.x) + std::fabs(p.y)) / mm_per_m;        // [m]
  // The radius R the particle may reach: its entry radius and slope grown as cosh Phi where the
  // field defocuses (Phi from the gradient's bound at R itself), and the dipole's deflection; with a
  // quarter to spare, raised until R holds what it implies (a weak field: at once).
  const double R0 = r0 + L * a0, field_scale = 1.0 / rigidity;
  const double dipole = f.order > 0 ? (std::fabs(f.b[0].real()) + std::fabs(f.b[0].imag())) * std::fabs(f.scale) : 0.0;
  const double bend = 0.5 * L * L * dipole * field_scale;  // [m]
  constexpr double spare = 1.25;
  constexpr int passes = 4;
  double d[derivatives];
  double R = spare * (R0 + bend);
  derivative_bounds(f, R, d);
  for (int pass = 0; pass < passes; ++pass) {
    const double reach = R0 * cosh_root(L * L * d[1] * field_scale) + bend;
    if (reach <= R)
      break;
    R = spare * reach;
    derivative_bounds(f, R, d);
  }
  const double theta = L * d[0] * field_scale, a = a0 + theta;
  const double a2 = a * a, L2 = L * L;
  // (1 + a^2)^(3/2), bounded by 1 + 2 a^2 for small slopes
  const double steep = a2 < 0.1 ? 1.0 + 2.0 * a2 : (1.0 + a2) * std::sqrt(1.0 + a2);
  const double phi2 = L2 * d[1] * field_scale * steep;
  const double quadrature = L2 * L2 * L * (L * a2 * a2 * d[4] + 4.0 * a2 * a * d[3]) * field_scale;
  const double theta2 = theta * theta;
  const double e1 = focusing_error * R * phi2 * phi2 * std::sqrt(phi2) + curvature_error * L * theta2 * theta2 +
                    quadrature_error * quadrature;  // [m]
  if (e1 <= target_error)
    return 1;
  const double n = std::ceil(std::sqrt(std::sqrt(e1 / target_error)));
  if (!(n <= double(max_slices)))
    return 0;  // NaN too
  return n > 1.0 ? int(n) : 1;
}

void track(Particle &p, const Field &f, double s_from, double s_to, int steps)
{
  if (s_to == s_from)
    return;
  steps = std::max(steps, 1);
  const double n = Quolvar::scaled_norm(p.xp, p.yp, mrad_per_rad);
  State s{p.x, p.y, p.t, p.Pc * p.xp / n, p.Pc * p.yp / n, p.lifetime, p.Pc * p.Pc, std::hypot(p.mass, p.Pc), p.mass};
  const double h = (s_to - s_from) / double(steps);  // [m]
  const double q = p.Q * c_MeV_per_Tm * h * f.scale;  // [MeV/c per T] of a whole step's kick
  double at = s_from;                                // [m] where the particle is
  // (a particle turned back keeps the slopes it had)
  const auto write_back = [&]() {
    const double Pz2 = s.P2 - s.Px * s.Px - s.Py * s.Py;
    p.x = s.x, p.y = s.y, p.t = s.t, p.lifetime = s.life;
    if (!(Pz2 > 0.0))
      return;
    const double Pz = std::sqrt(Pz2);
    p.xp = mrad_per_rad * s.Px / Pz, p.yp = mrad_per_rad * s.Py / Pz;
  };
  const auto inside = [&]() { return f.aperture->is_point_inside_aperture(s.x, s.y); };
  // drift, then test the aperture where the kick that follows acts
  const auto move = [&](double fraction) {
    if (!drift(s, fraction * h)) {
      write_back();
      lost_turning_back(p, at);
      return false;
    }
    at += fraction * h;
    if (!inside()) {
      write_back();
      p.lost_at(at);
      return false;
    }
    return true;
  };
  if (!inside()) {
    p.lost_at(s_from);
    return;
  }
  if (!move(d_out))
    return;
  for (int k = 0; k < steps; ++k) {
    kick(s, f, w1 * q);
    if (!move(d_in))
      return;
    kick(s, f, w0 * q);
    if (!move(d_in))
      return;
    kick(s, f, w1 * q);
    if (!move(k + 1 < steps ? w1 : d_out))
      return;
  }
  write_back();
}

bool track_run(Particle &p, const Field &f, double L, int a, int b, int N, bool grid_steps)
{
  if (!carries(p))
    return false;
  const int n = slices_for(p, f, L);
  if (n == 0)
    return false;
  const int64_t run = std::abs(int64_t(b) - int64_t(a)), grid = std::max(N, 1);
  int64_t steps = (int64_t(n) * run + grid - 1) / grid;  // n run / N, rounded up
  if (grid_steps)
    steps = std::max(steps, run);
  const double s_a = field_steps::grid_position(L, a, N), s_b = field_steps::grid_position(L, b, N);  // [m]
  track(p, f, s_a, s_b, int(std::max<int64_t>(steps, 1)));
  return true;
}
}
