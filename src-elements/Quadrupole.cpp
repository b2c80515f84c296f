#include "Quadrupole.hh"
#include "FieldBox.hh"

#include "ParameterChecks.hh"

#include <cmath>
#include <typeinfo>

#include "MagnetPush.hh"
#include "SpinSteps.hh"
#include "ParticleColumns.hh"
#include "constants.hh"

using namespace MagnetPush;

namespace {
  constexpr double c_m_per_s = Quolvar::clight;
  constexpr double T_per_mm_from_T_per_m = 1e-3;
  constexpr double MeV_per_eV = 1e-6;
  constexpr double path_factor = 1.0 / (2.0 * mm_per_m);  // (x [mm], xp [mrad]) -> path [mm]

  // cos, sin, cosh, sinh of phi with one sine-cosine pair and one expm1 (exact to rounding also
  // for small phi): with e = expm1(phi), cosh = 1 + e^2 / (2 (1 + e)), sinh = e (e + 2) / (2 (1 + e)).
  // The hyperbolic pair comes from |phi| (cosh even, sinh odd): for a backward step, phi < 0,
  // 1 + expm1(phi) = exp(-|phi|) keeps only 1e-16 exp(|phi|) of its digits (none beyond 37 rad).
  inline void trig_and_hyperbolic(double phi, double &c, double &s, double &ch, double &sh)
  {
    c = std::cos(phi);
    s = std::sin(phi);
    const double e = std::expm1(std::fabs(phi)), d = 2.0 * (1.0 + e);
    ch = 1.0 + e * e / d;
    sh = std::copysign(e * (e + 2.0) / d, phi);
  }

  constexpr double inverse_factorial(int n)
  {
    double f = 1.0;
    for (int k = 2; k <= n; ++k)
      f *= k;
    return 1.0 / f;
  }

  // The per-particle constants of one step ds [m] of a particle of strength K [1/m^2] (x'' = -K x,
  // y'' = +K y): x -> Cx x + Sx x', x' -> -Dx x + Cx x' and the same with y, and the coefficients
  // of the second-order path length.
  struct QuadStep {
    double Cx, Sx, Dx, Cy, Sy, Dy;  // S [m], D [1/m]
    double lx, ly, qx, qy, cx, cy;
  };

  // |K ds^2| up to which the power series below give the step; beyond it (and for a NaN K) the
  // trigonometric and hyperbolic functions of the library do.
  constexpr double series_limit = 1.0;

  // The step from the entire functions of u = K ds^2 that both planes share:
  //   C(u) = sum (-u)^n / (2n)!     = cos(k ds), or cosh(k ds) for u < 0,
  //   S(u) = sum (-u)^n / (2n+1)!   = sin(k ds) / (k ds), or sinh(k ds) / (k ds),
  // so Cx = C(u), Sx = ds S(u), Dx = K Sx and Cy = C(-u), Sy = ds S(-u), Dy = -K Sy. Split into
  // even and odd powers, C(+-u) = Ce(u^2) -+ u Co(u^2) (likewise S), Horner in u^2; twelve terms
  // each leave a truncation below 1/24! for |u| <= 1, so the coefficients are exact to a few
  // units in the last place. Plain arithmetic: the same bits in vector lanes and scalar code.
  inline void series_step(double K, double ds, QuadStep &q)
  {
    constexpr double c0 = 1.0, c1 = inverse_factorial(2), c2 = inverse_factorial(4), c3 = inverse_factorial(6);
    constexpr double c4 = inverse_factorial(8), c5 = inverse_factorial(10), c6 = inverse_factorial(12);
    constexpr double c7 = inverse_factorial(14), c8 = inverse_factorial(16), c9 = inverse_factorial(18);
    constexpr double c10 = inverse_factorial(20), c11 = inverse_factorial(22);
    constexpr double s0 = 1.0, s1 = inverse_factorial(3), s2 = inverse_factorial(5), s3 = inverse_factorial(7);
    constexpr double s4 = inverse_factorial(9), s5 = inverse_factorial(11), s6 = inverse_factorial(13);
    constexpr double s7 = inverse_factorial(15), s8 = inverse_factorial(17), s9 = inverse_factorial(19);
    constexpr double s10 = inverse_factorial(21), s11 = inverse_factorial(23);
    const double u = K * ds * ds, v = u * u;
    const double Ce = c0 + v * (c2 + v * (c4 + v * (c6 + v * (c8 + v * c10))));
    const double Co = c1 + v * (c3 + v * (c5 + v * (c7 + v * (c9 + v * c11))));
    const double Se = s0 + v * (s2 + v * (s4 + v * (s6 + v * (s8 + v * s10))));
    const double So = s1 + v * (s3 + v * (s5 + v * (s7 + v * (s9 + v * s11))));
    q.Cx = Ce - u * Co;
    q.Cy = Ce + u * Co;
    q.Sx = ds * (Se - u * So);
    q.Sy = ds * (Se + u * So);
    q.Dx = K * q.Sx;
    q.Dy = -K * q.Sy;
  }

  // The same step from the library's cos, sin and expm1, for |u| > 1 and NaN strengths.
  inline void trigonometric_step(double K, double ds, QuadStep &q)
  {
    q.Cx = q.Cy = 1.0, q.Sx = q.Sy = ds, q.Dx = q.Dy = 0.0;
    if (K > 0.0) {
      const double k = std::sqrt(K), phi = k * ds;
      double c, s, ch, sh;
      trig_and_hyperbolic(phi, c, s, ch, sh);
      q.Cx = c, q.Sx = s / k, q.Dx = k * s;
      q.Cy = ch, q.Sy = sh / k, q.Dy = -k * sh;
    } else if (K < 0.0) {
      const double k = std::sqrt(-K), phi = k * ds;
      double c, s, ch, sh;
      trig_and_hyperbolic(phi, c, s, ch, sh);
      q.Cx = ch, q.Sx = sh / k, q.Dx = -k * sh;
      q.Cy = c, q.Sy = s / k, q.Dy = k * s;
    } else if (K != 0.0) {  // NaN strength: an unphased magnet spoils the coordinates
      q.Cx = q.Sx = q.Dx = q.Cy = q.Sy = q.Dy = K;
    }
  }

  inline bool in_series_range(double K, double ds) { return std::fabs(K * ds * ds) <= series_limit; }

  // Second-order path length ds + (1/2) integral of (x'^2 + y'^2), in closed form over one step.
  inline void path_coefficients(double K, double ds, QuadStep &q)
  {
    q.lx = 0.5 * (ds + q.Sx * q.Cx), q.ly = 0.5 * (ds + q.Sy * q.Cy);
    q.qx = 0.5 * K * (ds - q.Sx * q.Cx), q.qy = 0.5 * K * (ds - q.Sy * q.Cy);
    q.cx = 1.0 - q.Cx * q.Cx, q.cy = 1.0 - q.Cy * q.Cy;
  }

  inline bool finite_plane(double C, double S, double D, double l, double q, double c)
  {
    return std::isfinite(C) && std::isfinite(S) && std::isfinite(D) && std::isfinite(l) && std::isfinite(q) &&
           std::isfinite(c);
  }

  // A defocusing phase k ds beyond ~355 rad overflows the plane's coefficients (cosh, or its
  // square in the path), and 0 * inf would turn a particle with that plane exactly on axis,
  // which the map leaves on axis, into NaN. Such a plane (offset and slope 0, kept by the linear
  // map through every step) takes zero coefficients; a particle off axis in it overflows and is
  // lost, as its motion does. NaN strengths keep their NaN coefficients.
  inline void keep_plane_on_axis(double K, double x, double xp, double y, double yp, QuadStep &q)
  {
    if (std::isnan(K))
      return;
    if (x == 0.0 && xp == 0.0 && !finite_plane(q.Cx, q.Sx, q.Dx, q.lx, q.qx, q.cx))
      q.Cx = q.Sx = q.Dx = q.lx = q.qx = q.cx = 0.0;
    if (y == 0.0 && yp == 0.0 && !finite_plane(q.Cy, q.Sy, q.Dy, q.ly, q.qy, q.cy))
      q.Cy = q.Sy = q.Dy = q.ly = q.qy = q.cy = 0.0;
  }

  inline QuadStep quad_step(double K, double ds)
  {
    QuadStep q;
    if (in_series_range(K, ds))
      series_step(K, ds, q);
    else
      trigonometric_step(K, ds, q);
    path_coefficients(K, ds, q);
    return q;
  }

  // The trigonometric step of a particle at (x, xp, y, yp) beyond the series' range.
  inline QuadStep trigonometric_quad_step(double K, double ds, double x, double xp, double y, double yp)
  {
    QuadStep q;
    trigonometric_step(K, ds, q);
    path_coefficients(K, ds, q);
    keep_plane_on_axis(K, x, xp, y, yp, q);
    return q;
  }

  // One step of the map; the time of flight of the path [mm] at 1/beta, the proper time at 1/gamma.
  // Returns the time of flight [mm/c].
  inline double apply_step(const QuadStep &q, double ds_mm, double inv_beta, double inv_gamma, double &x, double &xp,
                           double &y, double &yp, double &t, double &lifetime)
  {
    const double x0 = x, xp0 = xp, y0 = y, yp0 = yp;
    x = q.Cx * x0 + q.Sx * xp0;
    xp = -q.Dx * x0 + q.Cx * xp0;
    y = q.Cy * y0 + q.Sy * yp0;
    yp = -q.Dy * y0 + q.Cy * yp0;
    const double path = ds_mm + path_factor * (q.lx * xp0 * xp0 + q.ly * yp0 * yp0 + q.qx * x0 * x0 -
                                               q.qy * y0 * y0 - q.cx * x0 * xp0 - q.cy * y0 * yp0);  // [mm]
    const double dt = path * inv_beta;  // [mm/c]
    t += dt;
    lifetime -= dt * inv_gamma;
    return dt;
  }

  // Thin lens: the fraction f of K1 L [1/m] for this particle.
  inline double thin_fraction(double strength, double Q_over_P, int a, int b, int N)
  {
    return (double(b - a) * strength / double(N)) * Q_over_P;
  }

  // --- column forms of the above, over the block (scratch column j at scratch + j * stride)

  QUOLVAR_COLUMN_KERNEL void thin_kick_columns(size_t n, const double *__restrict x, const double *__restrict y,
                                               const double *__restrict QP, const double *__restrict live,
                                               double *__restrict xp, double *__restrict yp, double strength, int a,
                                               int b, int N)
  {
    for (size_t k = 0; k < n; ++k) {
      const double f = thin_fraction(strength, QP[k], a, b, N);
      const double nxp = xp[k] - f * x[k], nyp = yp[k] + f * y[k];
      const bool on = live[k] != 0.0;
      xp[k] = pick(on, nxp, xp[k]);
      yp[k] = pick(on, nyp, yp[k]);
    }
  }

  // The step constants of every particle into the scratch columns (series form; the few
  // particles beyond its range are redone by the caller).
  QUOLVAR_COLUMN_KERNEL void series_step_columns(size_t n, const double *__restrict QP, double *__restrict Cx,
                                                 double *__restrict Sx, double *__restrict Dx, double *__restrict Cy,
                                                 double *__restrict Sy, double *__restrict Dy, double *__restrict lx,
                                                 double *__restrict ly, double *__restrict qx, double *__restrict qy,
                                                 double *__restrict cx, double *__restrict cy, double K_per_QP,
                                                 double ds)
  {
    for (size_t k = 0; k < n; ++k) {
      const double K = K_per_QP * QP[k];
      QuadStep q;
      series_step(K, ds, q);
      path_coefficients(K, ds, q);
      Cx[k] = q.Cx, Sx[k] = q.Sx, Dx[k] = q.Dx, Cy[k] = q.Cy, Sy[k] = q.Sy, Dy[k] = q.Dy;
      lx[k] = q.lx, ly[k] = q.ly, qx[k] = q.qx, qy[k] = q.qy, cx[k] = q.cx, cy[k] = q.cy;
    }
  }

  // One step of the series form straight through, for the particles in its range (the others
  // keep their coordinates for the caller): the single-step case, without scratch columns.
  QUOLVAR_COLUMN_KERNEL void series_map_columns(size_t n, const double *__restrict QP, const double *__restrict live,
                                                const double *__restrict ib, const double *__restrict ig,
                                                double *__restrict X, double *__restrict XP, double *__restrict Y,
                                                double *__restrict YP, double *__restrict T, double *__restrict LT,
                                                double K_per_QP, double ds, double ds_mm)
  {
    for (size_t k = 0; k < n; ++k) {
      const double K = K_per_QP * QP[k];
      QuadStep q;
      series_step(K, ds, q);
      path_coefficients(K, ds, q);
      double x = X[k], xp = XP[k], y = Y[k], yp = YP[k], t = T[k], lifetime = LT[k];
      apply_step(q, ds_mm, ib[k], ig[k], x, xp, y, yp, t, lifetime);
      const bool on = (live[k] != 0.0) & in_series_range(K, ds);
      X[k] = pick(on, x, X[k]), XP[k] = pick(on, xp, XP[k]), Y[k] = pick(on, y, Y[k]), YP[k] = pick(on, yp, YP[k]);
      T[k] = pick(on, t, T[k]), LT[k] = pick(on, lifetime, LT[k]);
    }
  }

  QUOLVAR_COLUMN_KERNEL void apply_step_columns(size_t n, const double *__restrict in, size_t stride,
                                                const double *__restrict live, const double *__restrict ib,
                                                const double *__restrict ig, double *__restrict X,
                                                double *__restrict XP, double *__restrict Y, double *__restrict YP,
                                                double *__restrict T, double *__restrict LT, double ds_mm)
  {
    for (size_t k = 0; k < n; ++k) {
      QuadStep q;
      q.Cx = in[k], q.Sx = in[stride + k], q.Dx = in[2 * stride + k], q.Cy = in[3 * stride + k];
      q.Sy = in[4 * stride + k], q.Dy = in[5 * stride + k], q.lx = in[6 * stride + k], q.ly = in[7 * stride + k];
      q.qx = in[8 * stride + k], q.qy = in[9 * stride + k], q.cx = in[10 * stride + k], q.cy = in[11 * stride + k];
      double x = X[k], xp = XP[k], y = Y[k], yp = YP[k], t = T[k], lifetime = LT[k];
      apply_step(q, ds_mm, ib[k], ig[k], x, xp, y, yp, t, lifetime);
      const bool on = live[k] != 0.0;
      X[k] = pick(on, x, X[k]), XP[k] = pick(on, xp, XP[k]), Y[k] = pick(on, y, Y[k]), YP[k] = pick(on, yp, YP[k]);
      T[k] = pick(on, t, T[k]), LT[k] = pick(on, lifetime, LT[k]);
    }
  }
}

namespace {
  bool usable_length(double L) { return ParameterChecks::finite(L, "Quadrupole", "length", "m"); }
  bool usable_strength(double S) { return ParameterChecks::finite_or_phased(S, "Quadrupole", "strength", "MeV/c/m"); }
}

Quadrupole::Quadrupole(double L, double S)
  : length(usable_length(L) ? L : 0.0), strength(usable_strength(S) ? S : 0.0)
{
}

Quadrupole::Quadrupole(double L, double P_over_Q, double K1_)
  : length(usable_length(L) ? L : 0.0), K1(ParameterChecks::finite(K1_, "Quadrupole", "K1", "1/m^2") ? K1_ : 0.0)
{
  strength = K1 * P_over_Q * length;
  if (!usable_strength(strength))
    strength = 0.0;
}

void Quadrupole::set_length(double L)
{
  if (usable_length(L))
    length = L;
}

void Quadrupole::set_strength(double S)
{
  if (usable_strength(S))
    strength = S;
}

bool Quadrupole::needs_autophase() const { return std::isnan(strength); }

double Quadrupole::get_K1(double P_over_Q) const { return std::isnan(strength) ? K1 : strength / P_over_Q / length; }
double Quadrupole::get_K1L(double P_over_Q) const { return std::isnan(strength) ? K1 * length : strength / P_over_Q; }

void Quadrupole::set_K1(double P_over_Q, double K1_)
{
  K1 = K1_;
  strength = P_over_Q * K1 * length;
}

void Quadrupole::set_K1L(double P_over_Q, double K1L)
{
  strength = P_over_Q * K1L;
  K1 = K1L / length;
}

// strength = 299.792458 G L = c[m/s] * 1e-6 * G L
double Quadrupole::get_gradient() const { return strength / length / c_m_per_s / MeV_per_eV; }
void Quadrupole::set_gradient(double G) { strength = G * length * c_m_per_s * MeV_per_eV; }

void Quadrupole::autophase(const Particle &reference)
{
  const double k = get_K1(std::numeric_limits<double>::quiet_NaN());
  const double P_over_Q = reference.Pc / reference.Q;
  if (get_length() != 0.0) {
    K1 = k;
    strength = P_over_Q * K1 * length;
  } else {
    strength = P_over_Q * k;  // for a thin magnet K1 stands for the integrated K1 L
  }
  if (!std::isfinite(strength))  // nothing to scale, or a reference without rigidity
    Quolvar::error(Quolvar::ErrorKind::Runtime)
        << "Quadrupole: automatic phasing gives the strength " << strength << " MeV/c/m (K1 = " << k
        << " 1/m^2, reference P/Q = " << P_over_Q
        << " MeV/c); set K1 or the strength: particles through it are lost\n";
}

std::pair<StaticVector<3>, StaticVector<3>> Quadrupole::get_field(double x, double y, double z, double) const
{
  const double L_mm = mm_per_m * length;
  if (length == 0.0 || !in_field_box(z, L_mm) || std::fabs(x) > half_width || std::fabs(y) > half_height)
    return {StaticVector<3>(), StaticVector<3>()};
  const double G = get_gradient() * T_per_mm_from_T_per_m;  // [T/mm]
  return {StaticVector<3>(), StaticVector<3>(G * y, G * x, 0.0)};
}

// Per particle: K = (strength / L) (Q / Pc) [1/m^2], then the exact linear map of each of the N
// steps with its second-order path length, the aperture tested at the start of each step.
void Quadrupole::track0(Particle &p, int a, int b, int N, unsigned long) const
{
  if (a == b)
    return;
  const MomentumFactors m = momentum_factors(p.mass, p.Q, p.Pc);
  if (length == 0.0) {
    const double f = thin_fraction(strength, m.Q_over_P, a, b, N);
    const double xp0 = p.xp, yp0 = p.yp;
    p.xp -= f * p.x;
    p.yp += f * p.y;
    if (!std::isnan(p.anomalous_magnetic_moment))
      turn_spin_for_kick(p, xp0, yp0);
    return;
  }
  const int sigma = b > a ? 1 : -1;
  const double ds = sigma * length / N;  // [m]
  const double K = (strength / length) * m.Q_over_P;  // [1/m^2]; > 0 focuses in x
  const QuadStep q = in_series_range(K, ds) ? quad_step(K, ds) : trigonometric_quad_step(K, ds, p.x, p.xp, p.y, p.yp);
  const double ds_mm = mm_per_m * ds;
  const bool spin = !std::isnan(p.anomalous_magnetic_moment);
  // the spin's orbit: the same map over a (2 panels)-th of the step, through the field
  // (G y, G x, 0) of the body
  const int panels = spin ? spin_steps::panels_for(std::sqrt(std::fabs(K)) * ds) : 1;
  const double ds_sub = ds / (2 * panels);
  const QuadStep sub = spin ? (in_series_range(K, ds_sub) ? quad_step(K, ds_sub)
                                                           : trigonometric_quad_step(K, ds_sub, p.x, p.xp, p.y, p.yp))
                            : q;
  const double G = get_gradient() * T_per_mm_from_T_per_m;  // [T/mm]
  const double E = total_energy(p), beta = std::fabs(p.Pc) / E, gamma = E / p.mass;
  auto advance = [&](double &x, double &xp, double &y, double &yp) {
    double t = 0.0, lifetime = 0.0;
    return apply_step(sub, mm_per_m * ds_sub, m.inv_beta, m.inv_gamma, x, xp, y, yp, t, lifetime);
  };
  auto field = [G](double x, double y) { return StaticVector<3>(G * y, G * x, 0.0); };
  for (int i = a; i != b; i += sigma) {
    if (!aperture.is_point_inside_aperture(p.x, p.y)) {
      p.lost_at(i * length / N);
      return;
    }
    if (spin)
      spin_steps::turn_over_step(p, panels, 0.0, advance, spin_steps::rate_in(p, beta, gamma, field));
    apply_step(q, ds_mm, m.inv_beta, m.inv_gamma, p.x, p.xp, p.y, p.yp, p.t, p.lifetime);
  }
}

// Only for a Quadrupole itself: a class derived from it may move particles otherwise.
bool Quadrupole::has_column_map() const { return typeid(*this) == typeid(Quadrupole); }

// A thin quadrupole turns the slopes only; a thick one keeps the momentum.
unsigned Quadrupole::column_map_keeps() const
{
  const unsigned momentum = column_Pc | column_mass | column_Q;
  return length == 0.0 ? momentum | column_x | column_y | column_t | column_lifetime : momentum;
}

void Quadrupole::track_columns(ParticleColumns &c, int N, bool backward) const
{
  const int a = backward ? N : 0, b = backward ? 0 : N;
  if (length == 0.0) {
    thin_kick_columns(c.n, c.x, c.y, c.Q_over_P, c.live, c.xp, c.yp, strength, a, b, N);
    return;
  }
  const int sigma = b > a ? 1 : -1;
  const double ds = sigma * length / N;  // [m]
  const double K_per_QP = strength / length;
  const double ds_mm = mm_per_m * ds;
  if (N == 1) {  // one step: coefficients and map in one loop, the rare particle beyond the series after it
    columns_aperture_cut(c, aperture, a * length / N);
    series_map_columns(c.n, c.Q_over_P, c.live, c.inv_beta, c.inv_gamma, c.x, c.xp, c.y, c.yp, c.t, c.lifetime,
                       K_per_QP, ds, ds_mm);
    for (size_t k = 0; k < c.n; ++k) {
      const double K = K_per_QP * c.Q_over_P[k];
      if (c.live[k] == 0.0 || in_series_range(K, ds))
        continue;
      const QuadStep q = trigonometric_quad_step(K, ds, c.x[k], c.xp[k], c.y[k], c.yp[k]);
      apply_step(q, ds_mm, c.inv_beta[k], c.inv_gamma[k], c.x[k], c.xp[k], c.y[k], c.yp[k], c.t[k], c.lifetime[k]);
    }
    return;
  }
  double *o = c.scratch;
  const size_t w = c.stride;
  series_step_columns(c.n, c.Q_over_P, o, o + w, o + 2 * w, o + 3 * w, o + 4 * w, o + 5 * w, o + 6 * w, o + 7 * w,
                      o + 8 * w, o + 9 * w, o + 10 * w, o + 11 * w, K_per_QP, ds);
  for (size_t k = 0; k < c.n; ++k) {  // the rare particle outside the range of the series
    const double K = K_per_QP * c.Q_over_P[k];
    if (in_series_range(K, ds))
      continue;
    const QuadStep q = trigonometric_quad_step(K, ds, c.x[k], c.xp[k], c.y[k], c.yp[k]);
    const double v[12] = {q.Cx, q.Sx, q.Dx, q.Cy, q.Sy, q.Dy, q.lx, q.ly, q.qx, q.qy, q.cx, q.cy};
    for (size_t j = 0; j < 12; ++j)
      c.scratch[j * c.stride + k] = v[j];
  }
  for (int i = a; i != b; i += sigma) {
    columns_aperture_cut(c, aperture, i * length / N);
    apply_step_columns(c.n, c.scratch, c.stride, c.live, c.inv_beta, c.inv_gamma, c.x, c.xp, c.y, c.yp, c.t,
                       c.lifetime, ds_mm);
  }
}
