#include "SBend.hh"

#include <cmath>
#include <complex>
#include <limits>
#include <typeinfo>

#include "MagnetPush.hh"
#include "TurningBack.hh"
#include "ParameterChecks.hh"
#include "ParticleColumns.hh"
#include "Quolvar.hh"
#include "parallel_for.hh"

using namespace MagnetPush;

namespace {
  constexpr double pi = 3.14159265358979323846;
  constexpr double deg_per_rad = 180.0 / pi;
  constexpr double c_m_per_s = Quolvar::clight;
  constexpr double MeV_per_eV = 1e-6;
  constexpr double c_MeV_per_Tmm = 299792.458;  // (P/Q) K1 / 299792.458 -> [T/mm]
  constexpr double logistic_cut = 36.04365338911715;  // 52 ln 2: beyond it the logistic is 0 or 1
  constexpr double face_rel_tol = 1e-12;  // margin of the face tests per mm of length and offset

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

  constexpr double inverse_factorial(int n)
  {
    double f = 1.0;
    for (int k = 2; k <= n; ++k)
      f *= k;
    return 1.0 / f;
  }

  // The same solutions from their power series in u = K ds^2, for |u| <= 1:
  //   C = sum (-u)^n / (2n)!,  S = ds sum (-u)^n / (2n+1)!,
  // twelve terms each (remainders below 1/24!, so exact to a few units in the last place), in
  // plain arithmetic: the same bits in vector lanes and scalar code. Beyond, the library's
  // functions (principal) serve.
  inline bool principal_in_series_range(double K, double ds) { return std::fabs(K * ds * ds) <= 1.0; }
  inline void principal_series(double K, double ds, double &C, double &S)
  {
    constexpr double c1 = inverse_factorial(2), c2 = inverse_factorial(4), c3 = inverse_factorial(6);
    constexpr double c4 = inverse_factorial(8), c5 = inverse_factorial(10), c6 = inverse_factorial(12);
    constexpr double c7 = inverse_factorial(14), c8 = inverse_factorial(16), c9 = inverse_factorial(18);
    constexpr double c10 = inverse_factorial(20), c11 = inverse_factorial(22);
    constexpr double s1 = inverse_factorial(3), s2 = inverse_factorial(5), s3 = inverse_factorial(7);
    constexpr double s4 = inverse_factorial(9), s5 = inverse_factorial(11), s6 = inverse_factorial(13);
    constexpr double s7 = inverse_factorial(15), s8 = inverse_factorial(17), s9 = inverse_factorial(19);
    constexpr double s10 = inverse_factorial(21), s11 = inverse_factorial(23);
    const double u = K * ds * ds;
    C = 1.0 - u * (c1 - u * (c2 - u * (c3 - u * (c4 - u * (c5 - u * (c6 - u * (c7 - u * (c8 - u * (c9 - u * (c10 - u * c11))))))))));
    S = ds * (1.0 - u * (s1 - u * (s2 - u * (s3 - u * (s4 - u * (s5 - u * (s6 - u * (s7 - u * (s8 - u * (s9 - u * (s10 - u * s11)))))))))));
  }
  inline void principal_solutions(double K, double ds, double &C, double &S)
  {
    if (principal_in_series_range(K, ds))
      principal_series(K, ds, C, S);
    else
      principal(K, ds, C, S);
  }

  // The principal solutions divided by K where the body map needs them: the dispersion
  // (1 - C) / K, and (ds - S) / K and (ds - S C) / K of the path length [m^2, m^3, m^3]. Formed
  // as differences they cancel when K ds^2 is small (a bend whose gradient nearly cancels the
  // weak focusing h^2, or a weak bend): 1 - C keeps only 1e-16 / (K ds^2) of its digits. From
  // their series in u = K ds^2 for |u| <= 1:
  //   (1 - C)/K = ds^2 sum (-u)^n/(2n+2)!,  (ds - S)/K = ds^3 sum (-u)^n/(2n+3)!,
  //   (ds - S C)/K = (2 k ds - sin 2 k ds)/(2 k^3) = ds^3 sum (-u)^n 4^(n+1)/(2n+3)!,
  // twelve terms each; K = 0 gives the field-free limits ds^2/2, ds^3/6 and 2 ds^3/3.
  struct Divided {
    double c1, c2, c3;  // (1 - C)/K [m^2], (ds - S)/K, (ds - S C)/K [m^3]
  };
  inline Divided divided_series(double K, double ds)
  {
    constexpr double a0 = inverse_factorial(2), a1 = inverse_factorial(4), a2 = inverse_factorial(6);
    constexpr double a3 = inverse_factorial(8), a4 = inverse_factorial(10), a5 = inverse_factorial(12);
    constexpr double a6 = inverse_factorial(14), a7 = inverse_factorial(16), a8 = inverse_factorial(18);
    constexpr double a9 = inverse_factorial(20), a10 = inverse_factorial(22), a11 = inverse_factorial(24);
    constexpr double b0 = inverse_factorial(3), b1 = inverse_factorial(5), b2 = inverse_factorial(7);
    constexpr double b3 = inverse_factorial(9), b4 = inverse_factorial(11), b5 = inverse_factorial(13);
    constexpr double b6 = inverse_factorial(15), b7 = inverse_factorial(17), b8 = inverse_factorial(19);
    constexpr double b9 = inverse_factorial(21), b10 = inverse_factorial(23), b11 = inverse_factorial(25);
    const double u = K * ds * ds, ds2 = ds * ds, ds3 = ds2 * ds;
    const double v = 4.0 * u;
    Divided d;
    d.c1 = ds2 * (a0 - u * (a1 - u * (a2 - u * (a3 - u * (a4 - u * (a5 - u * (a6 - u * (a7 - u * (a8 - u * (a9 - u * (a10 - u * a11)))))))))));
    d.c2 = ds3 * (b0 - u * (b1 - u * (b2 - u * (b3 - u * (b4 - u * (b5 - u * (b6 - u * (b7 - u * (b8 - u * (b9 - u * (b10 - u * b11)))))))))));
    d.c3 = 4.0 * ds3 * (b0 - v * (b1 - v * (b2 - v * (b3 - v * (b4 - v * (b5 - v * (b6 - v * (b7 - v * (b8 - v * (b9 - v * (b10 - v * b11)))))))))));
    return d;
  }
  inline Divided divided_closed(double K, double ds, double C, double S)
  {
    return {(1.0 - C) / K, (ds - S) / K, (ds - S * C) / K};
  }
  inline Divided divided_solutions(double K, double ds, double C, double S)
  {
    return principal_in_series_range(K, ds) ? divided_series(K, ds) : divided_closed(K, ds, C, S);
  }

  // The per-particle constants of the first-order body map with a gradient: focusing Kx, Ky
  // [1/m^2], the gradient A = K1 / d1 [1/m^2], the residual curvature hw = h - w [1/m], the
  // particle's curvature w [1/m], and the principal solutions of one step.
  struct GradientStep {
    double Kx, Ky, A, hw, w;
    double Cx, Sx, Cy, Sy;  // [1, m]
    double Dx1, Dx2, Dx3, Dy3;  // (1 - Cx)/Kx [m^2], (ds - Sx)/Kx, (ds - Sx Cx)/Kx, (ds - Sy Cy)/Ky [m^3]
  };
  // One step ds [m] of the first-order map (x, y [mm], xp, yp [mrad]) with its second-order path
  // length; both forms of each plane are formed and the right one selected, without branches.
  // Returns the time of flight [mm/c].
  inline double gradient_step(const GradientStep &g, double h, double ds, double inv_beta, double inv_gamma,
                              double &X, double &XP, double &Y, double &YP, double &T, double &LT)
  {
    const double Kx = g.Kx, A = g.A, hw = g.hw;
    const double Cx = g.Cx, Sx = g.Sx, Cy = g.Cy, Sy = g.Sy;
    // inside the map: x, y [m], xp, yp [rad]
    const double x = X / mm_per_m, xp = XP / mrad_per_rad, y = Y / mm_per_m, yp = YP / mrad_per_rad;
    const double J = -Kx * x + hw;  // x'' at the start of the step
    // x1 = Cx x + Sx xp + (1 - Cx) hw / Kx, and the path ds + h (integral of x) + (1/2) (integral
    // of xp^2 + yp^2) with (1 - Cx^2) / Kx = Sx^2 and (1 - Cy^2) / A = -Sy^2; the divided solutions
    // carry every division by K, so both the focused and the field-free plane take one form.
    const double x1 = Cx * x + Sx * xp + g.Dx1 * hw;
    double path = 0.5 * (0.5 * (ds + Sx * Cx) * xp * xp + 0.5 * J * J * g.Dx3 + Sx * Sx * J * xp) + ds +
                  h * (Sx * x + hw * g.Dx2 + xp * g.Dx1);
    const double Ay = A * y;
    path += 0.5 * (0.5 * (ds + Sy * Cy) * yp * yp + 0.5 * Ay * Ay * g.Dy3 + Sy * Sy * Ay * yp);
    X = mm_per_m * x1;
    XP = mrad_per_rad * (Cx * xp + Sx * J);
    Y = mm_per_m * (Cy * y + Sy * yp);
    YP = mrad_per_rad * (Cy * yp + Sy * A * y);
    const double dt = mm_per_m * path * inv_beta;  // [mm/c]
    T += dt;
    LT -= dt * inv_gamma;
    return dt;
  }
  inline void set_divided(GradientStep &g, double ds)
  {
    const Divided dx = divided_solutions(g.Kx, ds, g.Cx, g.Sx);
    g.Dx1 = dx.c1, g.Dx2 = dx.c2, g.Dx3 = dx.c3;
    g.Dy3 = divided_solutions(g.Ky, ds, g.Cy, g.Sy).c3;
  }
  // A defocusing phase beyond ~355 rad overflows a plane's solutions or their products in the
  // path, and 0 * inf would turn a plane exactly on its axis (x, x' and the residual curvature 0,
  // or y and y' 0), which the map keeps there, into NaN. Such a plane takes zero solutions; off
  // its axis the particle overflows and is lost, as its motion does. NaN gradients stay NaN.
  inline bool finite_plane(double C, double S, double D1, double D2, double D3)
  {
    return std::isfinite(C) && std::isfinite(S * S) && std::isfinite(S * C) && std::isfinite(D1) &&
           std::isfinite(D2) && std::isfinite(D3);
  }
  inline void keep_plane_on_axis(GradientStep &g, double x, double xp, double y, double yp)
  {
    if (std::isnan(g.Kx) || std::isnan(g.Ky))
      return;
    if (x == 0.0 && xp == 0.0 && g.hw == 0.0 && !finite_plane(g.Cx, g.Sx, g.Dx1, g.Dx2, g.Dx3))
      g.Cx = g.Sx = g.Dx1 = g.Dx2 = g.Dx3 = 0.0;
    if (y == 0.0 && yp == 0.0 && !finite_plane(g.Cy, g.Sy, 0.0, 0.0, g.Dy3))
      g.Cy = g.Sy = g.Dy3 = 0.0;
  }
  inline GradientStep gradient_constants(double d1, double K0, double K1, double h)
  {
    GradientStep g;
    g.w = K0 / d1, g.A = K1 / d1;  // [1/m], [1/m^2]
    g.Kx = g.w * h + g.A, g.Ky = -g.A;
    g.hw = h - g.w;  // [1/m] residual curvature drives the dispersion
    return g;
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

namespace {
  // A length, angle or gradient that is not finite has no geometry: refused with a line, 0 used.
  double usable(double v, const char *what, const char *unit)
  {
    return ParameterChecks::finite(v, "SBend", what, unit) ? v : 0.0;
  }
  // The reference rigidity may be NaN (to be phased), not infinite.
  double usable_rigidity(double p)
  {
    return ParameterChecks::finite_or_phased(p, "SBend", "reference rigidity P/Q", "MeV/c") ? p : 0.0;
  }
}

SBend::SBend(double L, double angle_, double P_over_Q_, double E1_, double E2_, double K1_)
  : length(usable(L, "length", "m")), angle(usable(angle_, "bending angle", "rad")),
    h(length == 0.0 ? 0.0 : angle / length), rho(mm_per_m / h), K0(h), K1(usable(K1_, "gradient K1", "1/m^2")),
    E1(usable(E1_, "entrance face angle", "rad")), E2(usable(E2_, "exit face angle", "rad")),
    P_over_Q(usable_rigidity(P_over_Q_)), K1L(K1 * length)
{
  set_E1(E1);
  set_E2(E2);
  // more than a full turn is almost always an angle meant in degrees
  if (std::fabs(angle) > 2.0 * M_PI)
    Quolvar::warning() << "SBend: the bending angle " << angle
                       << " rad is more than a full turn (2 pi rad); angles are in rad (set_E1d and set_E2d take degrees)\n";
  if (angle != 0.0) {
    const Rotation r(Quaternion(std::cos(0.5 * angle), 0.0, -std::sin(0.5 * angle), 0.0));
    if (length == 0.0)  // a thin bend turns the frame on the spot
      exit_frame = Frame(Vector3d(0.0, 0.0, 0.0), r);
    else
      exit_frame = Frame(Vector3d(-rho * (1.0 - std::cos(angle)), 0.0, rho * std::sin(angle)), r);
  } else {
    exit_frame = Frame(Vector3d(0.0, 0.0, mm_per_m * length));
  }
}

void SBend::set_length(double L)
{
  if (ParameterChecks::finite(L, "SBend", "length", "m"))
    length = L;
}

void SBend::set_P_over_Q(double p)
{
  if (ParameterChecks::finite_or_phased(p, "SBend", "reference rigidity P/Q", "MeV/c"))
    P_over_Q = p;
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
  if (!ParameterChecks::finite(k, "SBend", "gradient K1", "1/m^2"))
    return;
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
  if (!ParameterChecks::finite(a, "SBend", "bending angle", "rad"))
    return;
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

namespace {
  // tan(d) and atan(z) for small arguments from their Taylor series, in plain arithmetic (the
  // same bits in vector lanes and in scalar code); beyond the limits the library's functions
  // serve. Below 1/8 the series' remainders are under 1e-19 of the result, so both are exact to
  // a few units in the last place.
  constexpr double series_limit = 0.125;
  inline bool in_series_range(double d) { return std::fabs(d) <= series_limit; }
  inline double tan_series(double d)
  {
    constexpr double t1 = 1.0 / 3.0, t2 = 2.0 / 15.0, t3 = 17.0 / 315.0, t4 = 62.0 / 2835.0;
    constexpr double t5 = 1382.0 / 155925.0, t6 = 21844.0 / 6081075.0, t7 = 929569.0 / 638512875.0;
    constexpr double t8 = 6404582.0 / 10854718875.0, t9 = 443861162.0 / 1856156927625.0;
    constexpr double t10 = 18888466084.0 / 194896477400625.0;
    const double u = d * d;
    return d + d * (u * (t1 + u * (t2 + u * (t3 + u * (t4 + u * (t5 + u * (t6 + u * (t7 + u * (t8 + u * (t9 + u * t10))))))))));
  }
  inline double atan_series(double z)
  {
    constexpr double a1 = 1.0 / 3.0, a2 = 1.0 / 5.0, a3 = 1.0 / 7.0, a4 = 1.0 / 9.0, a5 = 1.0 / 11.0;
    constexpr double a6 = 1.0 / 13.0, a7 = 1.0 / 15.0, a8 = 1.0 / 17.0, a9 = 1.0 / 19.0, a10 = 1.0 / 21.0;
    const double u = z * z;
    return z - z * (u * (a1 - u * (a2 - u * (a3 - u * (a4 - u * (a5 - u * (a6 - u * (a7 - u * (a8 - u * (a9 - u * a10))))))))));
  }
  // tan(E + d) from tan(E) and the series of tan(d) (the addition theorem), for |d| within the
  // series' range.
  inline double tan_shifted(double tanE, double d)
  {
    const double td = tan_series(d);
    return (tanE + td) / (1.0 - tanE * td);
  }
  // atan2(Y, X) for X > 0 and |Y| <= X / 8 from the series of atan(Y / X).
  inline bool atan_in_series_range(double Y, double X) { return (X > 0.0) & (std::fabs(Y) <= series_limit * X); }

  // Hard-edge pole face at angle E [rad]: a horizontal kick tan(E) H x and a vertical one
  // -H tan(E' - psi) y, psi the fringe-field correction 2 H g fint (1 + sin^2 E) / cos E. The
  // vertical focusing of the fringe field depends on the angle at which the particle crosses
  // it: E' = E + x' on the entrance face, E - x' on the exit face (face_sign +1, -1; x' > 0
  // points away from the centre of curvature, the side to which a positive E turns the
  // trajectory against the face's normal on entry, and from which it turns it on exit). As the
  // flow of G = H tan(E' - psi) y^2 / 2 over a unit of its parameter, the vertical kick keeps
  // the map symplectic with its companion shift of x by dG/dx' = face_sign H sec^2(E' - psi)
  // y^2 / 2. Forward the slope is the one that arrives at the face; backward the horizontal
  // kick is undone first, so that the same slope is used and the face is inverted exactly.
  // H = K / d1 [1/m] for a particle of rigidity ratio d1.
  struct PoleFace {
    double E, tanE;  // [rad], tan(E)
    double K;        // [1/m] dipole strength, negated backward
    double hgap, F;  // [m] half gap; fringe-field integral, negated backward
    double g;        // 2 / cos(E) - cos(E) = (1 + sin^2 E) / cos E
    double face_sign;
    bool forward;
  };
  inline PoleFace pole_face(double E, double K0, double hgap, double fint, double face_sign, bool backward)
  {
    const double sign = backward ? -1.0 : 1.0;
    const double cosE = std::cos(E);
    return {E, std::tan(E), sign * K0, hgap, sign * fint, 2.0 / cosE - cosE, face_sign, !backward};
  }
  // The face's H [1/m] for a particle: rigidity ratio d1 = (Pc / Q) / (P / Q)_reference.
  inline double face_H(const PoleFace &f, double Pc, double Q, double P_over_Q) { return f.K / ((Pc / Q) / P_over_Q); }
  // First half of the face: returns the departure d = E' - psi - E [rad] of the tangent's
  // argument from the face angle (x in [mm], xp in [mrad]); backward it undoes the horizontal
  // kick first.
  inline double face_argument(const PoleFace &f, double H, double x, double &xp)
  {
    xp = pick(f.forward, xp, xp + f.tanE * H * x);  // a select, not a branch: the loops vectorise
    const double psi = 2.0 * H * f.hgap * f.F * f.g;
    return f.face_sign * xp / mrad_per_rad - psi;
  }
  inline double face_tangent(const PoleFace &f, double d)
  {
    return in_series_range(d) ? tan_shifted(f.tanE, d) : std::tan(f.E + d);
  }
  // Second half, with t = tan(E' - psi).
  inline void face_apply(const PoleFace &f, double H, double t, double &x, double &xp, double y, double &yp)
  {
    const double y_m = y / mm_per_m;  // [m]
    yp -= H * t * y;
    x += mm_per_m * f.face_sign * 0.5 * H * (1.0 + t * t) * y_m * y_m;
    xp = pick(f.forward, xp + f.tanE * H * x, xp);
  }
  inline void face_kick(const PoleFace &f, double P_over_Q, Particle &p)
  {
    const double H = face_H(f, p.Pc, p.Q, P_over_Q);
    const double t = face_tangent(f, face_argument(f, H, p.x, p.xp));
    face_apply(f, H, t, p.x, p.xp, p.y, p.yp);
  }

  // The turn of the frame of one step of an exact dipole body, theta = angle / N in the
  // direction of travel, with its cosine, sine and versine 1 - cos(theta).
  struct DipoleTurn {
    double theta, c, s, versine;
  };
  inline DipoleTurn dipole_turn(double angle, int sigma, int N)
  {
    const double theta = sigma * angle / N;  // [rad]
    const double half = std::sin(0.5 * theta);
    return {theta, std::cos(theta), std::sin(theta), 2.0 * (half * half)};
  }

  // A uniform field bends every particle on a helix, which gives the map in closed form. In the
  // mid-plane projection the unit direction (nx, nz) turns at the particle's curvature w [1/m]
  // per unit of path, so nx + w Z and nz - w X stay constant (X radial from the centre of the
  // reference arc, Z along the entrance tangent). With the frame turned by theta = h ds and
  // r = 1/h + x, the direction cosines on the next face are
  //   nx1 = nx cos(theta) + (nz - w r) sin(theta),  nz1 = sqrt(1 - ny^2 - nx1^2),
  // the radius follows from nz1 = -nx sin(theta) + nz cos(theta) + w (r1 - r cos(theta)), and the
  // path is the turn of the direction over w. Exact at every offset and slope; about the
  // reference orbit its derivatives are the matrix of the first-order map.
  //
  // The step in two halves around the one transcendental call: dipole_geometry gives the new
  // offset x1 [m], the direction cosines on the next face, and the arguments (Y, X) of the
  // atan2 that measures the change of the direction's angle to the frame; dipole_advance applies
  // the step from that angle. Returns false (nothing to apply) when the particle turns back
  // inside the magnet.
  struct DipoleGeometry {
    double x1, nx1, nz1, ny, Y, X;
  };
  inline bool dipole_geometry(const DipoleTurn &d, double h, double w, double x_mm, double xp_mrad, double yp_mrad,
                              DipoleGeometry &g)
  {
    const double x = x_mm / mm_per_m, xp = xp_mrad / mrad_per_rad, yp = yp_mrad / mrad_per_rad;  // [m], [rad]
    const double nz = 1.0 / std::sqrt(1.0 + xp * xp + yp * yp), nx = xp * nz;
    g.ny = yp * nz;
    g.nx1 = nx * d.c + (nz - w / h - w * x) * d.s;
    const double nz1_squared = 1.0 - g.ny * g.ny - g.nx1 * g.nx1;
    g.nz1 = std::sqrt(nz1_squared);  // NaN when it turned back: unused then
    // r1 - 1/h without cancellation: nz1 - nz = (nx^2 - nx1^2) / (nz + nz1)
    g.x1 = x * d.c + ((nx - g.nx1) * (nx + g.nx1) / (nz + g.nz1) + (nz - w / h) * d.versine + nx * d.s) / w;  // [m]
    g.Y = nx * g.nz1 - g.nx1 * nz;
    g.X = nz * g.nz1 + nx * g.nx1;
    return nz1_squared > 0.0;
  }
  // A nearly straight step (|theta| small) loses the closed form's precision: the cross product
  // Y and the offsets divided by w carry roundings of the slopes' size, a fraction 1e-16 / theta
  // of the step. There the path l [m] is taken instead as the root of the crossing condition
  // with the exit face, written without 1/w: from the entrance of the step the particle is at
  //   X = x + l (nx S - nz V),  Z = l (nz S + nx V),  S = sin(phi) / phi, V = (1 - cos phi) / phi,
  // phi = w l, and the face is the ray at angle theta from the centre of the reference arc:
  //   F(l) = (X + 1/h) sin(theta) - Z cos(theta) = 0,  F'(l) = -nz1 (the slope across the face).
  // Newton's iterations from the closed form's path (close to a part in 1e16 / theta) give l to
  // roundoff; the offset, the slopes and the turn `bend` follow from it in the same terms.
  constexpr double weak_turn = 1e-2;  // [rad] below it the crossing is refined
  constexpr int weak_turn_iterations = 3;  // quadratic convergence from a 1e-14 / theta start
  inline double sin_over(double a) { return a == 0.0 ? 1.0 : std::sin(a) / a; }
  inline void refine_weak_turn(const DipoleTurn &d, double h, double w, double x_mm, double xp_mrad, double yp_mrad,
                               DipoleGeometry &g, double &bend)
  {
    const double x = x_mm / mm_per_m, xp = xp_mrad / mrad_per_rad, yp = yp_mrad / mrad_per_rad;  // [m], [rad]
    const double nz = 1.0 / std::sqrt(1.0 + xp * xp + yp * yp), nx = xp * nz;
    const double face = x * d.s + d.s / h;  // [m] (X + 1/h) sin(theta) at X = x
    double l = (d.theta + bend) / w, S = 1.0, V = 0.0, a = bend;  // [m], 1, 1, [rad]
    for (int i = 0; i < weak_turn_iterations; ++i) {
      const double phi = w * l, half = 0.5 * phi;
      S = sin_over(phi), V = std::sin(half) * sin_over(half);
      const double F = face + l * ((nx * S - nz * V) * d.s - (nz * S + nx * V) * d.c);
      a = phi - d.theta;
      l += F / (nz * std::cos(a) + nx * std::sin(a));
    }
    const double phi = w * l, half = 0.5 * phi;
    S = sin_over(phi), V = std::sin(half) * sin_over(half);
    a = phi - d.theta;
    const double X = x + l * (nx * S - nz * V), Z = l * (nz * S + nx * V);  // [m]
    const double ca = std::cos(a), sa = std::sin(a);
    g.x1 = X * d.c + Z * d.s - d.versine / h;
    g.nx1 = nx * ca - nz * sa;
    g.nz1 = nz * ca + nx * sa;
    bend = a;
  }
  // A particle without curvature (w = 0, a neutral one) crosses the step on the straight line
  //   X = x + l nx, Z = l nz  up to the next face  (X + 1/h) sin(theta) = Z cos(theta),
  // so l = (x + 1/h) sin(theta) / nz1 with nz1 = nz cos(theta) - nx sin(theta), the direction's
  // component along the next frame; its slopes turn by -theta with the frame. Exact, where the
  // first-order map was off by the third order of the angle (0.2 mm of 51 mm in a 0.1 rad bend
  // of 1 m). Returns false (nothing applied) when the line never reaches the next face.
  inline bool straight_step(const DipoleTurn &d, double h, double inv_beta, double inv_gamma, double &x_mm,
                            double &xp_mrad, double &y_mm, double &yp_mrad, double &t, double &lifetime)
  {
    const double x = x_mm / mm_per_m, xp = xp_mrad / mrad_per_rad, yp = yp_mrad / mrad_per_rad;  // [m], [rad]
    const double nz = 1.0 / std::sqrt(1.0 + xp * xp + yp * yp), nx = xp * nz, ny = yp * nz;
    const double nz1 = nz * d.c - nx * d.s;
    if (!(nz1 > 0.0))
      return false;
    const double path = (x * d.s + d.s / h) / nz1;  // [m]
    const double X = x + path * nx, Z = path * nz;  // [m]
    x_mm = mm_per_m * (X * d.c + Z * d.s - d.versine / h);
    xp_mrad = mrad_per_rad * (nx * d.c + nz * d.s) / nz1;
    y_mm += mm_per_m * ny * path;
    yp_mrad = mrad_per_rad * ny / nz1;
    const double dt = mm_per_m * path * inv_beta;  // [mm/c]
    t += dt;
    lifetime -= dt * inv_gamma;
    return true;
  }

  // The change atan2(Y, X) [rad] of the direction's angle to the frame.
  inline double frame_angle_change(double Y, double X)
  {
    return atan_in_series_range(Y, X) ? atan_series(Y / X) : std::atan2(Y, X);
  }
  // The step from the change `bend` = atan2(Y, X) [rad] of the direction's angle to the frame:
  // the direction turns by theta + bend over the path (theta + bend) / w. Returns the time of
  // flight [mm/c].
  inline double dipole_advance(const DipoleTurn &d, double w, const DipoleGeometry &g, double bend, double inv_beta,
                               double inv_gamma, double &x, double &xp, double &y, double &yp, double &t,
                               double &lifetime)
  {
    const double path = (d.theta + bend) / w;  // [m]
    x = mm_per_m * g.x1;
    xp = mrad_per_rad * g.nx1 / g.nz1;
    y += mm_per_m * g.ny * path;
    yp = mrad_per_rad * g.ny / g.nz1;
    const double dt = mm_per_m * path * inv_beta;  // [mm/c]
    t += dt;
    lifetime -= dt * inv_gamma;
    return dt;
  }

  // --- column forms over a block (scratch column j at scratch + j * stride)

  // A particle is good (not lost, not decayed) as Particle::is_valid says.
  inline bool good(double S_lost, double lifetime) { return (S_lost != S_lost) & (lifetime > 0.0); }

  // H, the slope before the kick and tan(E' - psi) of every particle; arg_out keeps the
  // departure d of those beyond the series (NaN for the others).
  QUOLVAR_COLUMN_KERNEL void face_argument_columns(size_t n, const double *__restrict Pc, const double *__restrict Q,
                                                   const double *__restrict x, const double *__restrict xp,
                                                   double *__restrict H_out, double *__restrict xp_out,
                                                   double *__restrict t_out, double *__restrict arg_out, PoleFace f,
                                                   double P_over_Q)
  {
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    for (size_t k = 0; k < n; ++k) {
      const double H = face_H(f, Pc[k], Q[k], P_over_Q);
      double slope = xp[k];
      const double d = face_argument(f, H, x[k], slope);
      const bool series = in_series_range(d);
      H_out[k] = H, xp_out[k] = slope;
      t_out[k] = tan_shifted(f.tanE, d);
      arg_out[k] = pick(series, none, d);
    }
  }

  QUOLVAR_COLUMN_KERNEL void face_apply_columns(size_t n, const double *__restrict S_lost,
                                                const double *__restrict lifetime, const double *__restrict H_in,
                                                const double *__restrict xp_in, const double *__restrict t_in,
                                                double *__restrict X, double *__restrict XP, const double *__restrict Y,
                                                double *__restrict YP, PoleFace f)
  {
    for (size_t k = 0; k < n; ++k) {
      double x = X[k], xp = xp_in[k], yp = YP[k];
      face_apply(f, H_in[k], t_in[k], x, xp, Y[k], yp);
      const bool on = good(S_lost[k], lifetime[k]);
      X[k] = pick(on, x, X[k]), XP[k] = pick(on, xp, XP[k]), YP[k] = pick(on, yp, YP[k]);
    }
  }

  // The face on the good particles of the block, in vector loops; the rare tangent beyond the
  // series from the library, particle by particle (as face_tangent takes it).
  void face_kick_columns(ParticleColumns &c, const PoleFace &f, double P_over_Q)
  {
    double *H = c.scratch, *slope = c.scratch + c.stride, *t = c.scratch + 2 * c.stride;
    double *arg = c.scratch + 3 * c.stride;
    face_argument_columns(c.n, c.Pc, c.Q, c.x, c.xp, H, slope, t, arg, f, P_over_Q);
    for (size_t k = 0; k < c.n; ++k)
      if (!std::isnan(arg[k]))
        t[k] = std::tan(f.E + arg[k]);
    face_apply_columns(c.n, c.S_lost, c.lifetime, H, slope, t, c.x, c.xp, c.y, c.yp, f);
  }

  QUOLVAR_COLUMN_KERNEL void dipole_curvature_columns(size_t n, const double *__restrict Pc,
                                                      const double *__restrict Q, double *__restrict w_out,
                                                      double K0, double P_over_Q)
  {
    for (size_t k = 0; k < n; ++k)
      w_out[k] = K0 / ((Pc[k] / Q[k]) / P_over_Q);
  }

  QUOLVAR_COLUMN_KERNEL void dipole_geometry_columns(size_t n, const double *__restrict live,
                                                     const double *__restrict w, const double *__restrict X,
                                                     const double *__restrict XP, const double *__restrict YP,
                                                     double *__restrict x1, double *__restrict nx1,
                                                     double *__restrict nz1, double *__restrict ny,
                                                     double *__restrict Ya, double *__restrict Xa,
                                                     double *__restrict ok, DipoleTurn d, double h)
  {
    for (size_t k = 0; k < n; ++k) {
      DipoleGeometry g;
      const bool forward = dipole_geometry(d, h, w[k], X[k], XP[k], YP[k], g);
      const bool series = atan_in_series_range(g.Y, g.X);
      x1[k] = g.x1, nx1[k] = g.nx1, nz1[k] = g.nz1, ny[k] = g.ny;
      Ya[k] = pick(series, atan_series(g.Y / g.X), g.Y);  // the angle, or atan2's arguments
      Xa[k] = pick(series, 0.0, g.X);
      ok[k] = pick(forward & (live[k] != 0.0), pick(series, 1.0, 2.0), 0.0);  // 2: atan2 still to take
    }
  }

  QUOLVAR_COLUMN_KERNEL void dipole_advance_columns(
    size_t n, const double *__restrict w, const double *__restrict x1, const double *__restrict nx1,
    const double *__restrict nz1, const double *__restrict ny, const double *__restrict bend,
    const double *__restrict ok, const double *__restrict ib, const double *__restrict ig, double *__restrict live,
    double *__restrict S_lost, double *__restrict Pc, double *__restrict X, double *__restrict XP, double *__restrict Y,
    double *__restrict YP, double *__restrict T, double *__restrict LT, DipoleTurn d, double S_here)
  {
    for (size_t k = 0; k < n; ++k) {
      const DipoleGeometry g{x1[k], nx1[k], nz1[k], ny[k], 0.0, 0.0};
      double x = X[k], xp = XP[k], y = Y[k], yp = YP[k], t = T[k], lifetime = LT[k];
      dipole_advance(d, w[k], g, bend[k], ib[k], ig[k], x, xp, y, yp, t, lifetime);
      const bool on = ok[k] != 0.0;
      const bool turned_back = (live[k] != 0.0) & !on;  // lost where the step began
      X[k] = pick(on, x, X[k]), XP[k] = pick(on, xp, XP[k]), Y[k] = pick(on, y, Y[k]), YP[k] = pick(on, yp, YP[k]);
      T[k] = pick(on, t, T[k]), LT[k] = pick(on, lifetime, LT[k]);
      S_lost[k] = pick(turned_back, S_here, S_lost[k]);
      Pc[k] = Pc_turning_back(turned_back, Pc[k]);
      live[k] = pick(turned_back, 0.0, live[k]);
    }
  }

  // The gradient body's per-particle constants into scratch columns (Kx, Ky, A, hw, w, Cx, Sx,
  // Cy, Sy); `fix` marks the particles whose principal solutions lie beyond the series.
  QUOLVAR_COLUMN_KERNEL void gradient_constants_columns(size_t n, const double *__restrict Pc,
                                                        const double *__restrict Q, double *__restrict Kx,
                                                        double *__restrict Ky, double *__restrict A,
                                                        double *__restrict hw, double *__restrict w,
                                                        double *__restrict Cx, double *__restrict Sx,
                                                        double *__restrict Cy, double *__restrict Sy,
                                                        double *__restrict Dx1, double *__restrict Dx2,
                                                        double *__restrict Dx3, double *__restrict Dy3,
                                                        double *__restrict fix, double P_over_Q, double K0, double K1,
                                                        double h, double ds)
  {
    for (size_t k = 0; k < n; ++k) {
      GradientStep g = gradient_constants((Pc[k] / Q[k]) / P_over_Q, K0, K1, h);
      principal_series(g.Kx, ds, g.Cx, g.Sx);
      principal_series(g.Ky, ds, g.Cy, g.Sy);
      const Divided dx = divided_series(g.Kx, ds), dy = divided_series(g.Ky, ds);
      Kx[k] = g.Kx, Ky[k] = g.Ky, A[k] = g.A, hw[k] = g.hw, w[k] = g.w;
      Cx[k] = g.Cx, Sx[k] = g.Sx, Cy[k] = g.Cy, Sy[k] = g.Sy;
      Dx1[k] = dx.c1, Dx2[k] = dx.c2, Dx3[k] = dx.c3, Dy3[k] = dy.c3;
      const bool series = principal_in_series_range(g.Kx, ds) & principal_in_series_range(g.Ky, ds);
      fix[k] = pick(series, 0.0, 1.0);
    }
  }

  QUOLVAR_COLUMN_KERNEL void gradient_step_columns(size_t n, const double *__restrict in, size_t stride,
                                                   const double *__restrict live, const double *__restrict ib,
                                                   const double *__restrict ig, double *__restrict X,
                                                   double *__restrict XP, double *__restrict Y, double *__restrict YP,
                                                   double *__restrict T, double *__restrict LT, double h, double ds)
  {
    for (size_t k = 0; k < n; ++k) {
      GradientStep g;
      g.Kx = in[k], g.Ky = in[stride + k], g.A = in[2 * stride + k], g.hw = in[3 * stride + k];
      g.w = in[4 * stride + k], g.Cx = in[5 * stride + k], g.Sx = in[6 * stride + k], g.Cy = in[7 * stride + k];
      g.Sy = in[8 * stride + k];
      g.Dx1 = in[9 * stride + k], g.Dx2 = in[10 * stride + k], g.Dx3 = in[11 * stride + k], g.Dy3 = in[12 * stride + k];
      double x = X[k], xp = XP[k], y = Y[k], yp = YP[k], t = T[k], lifetime = LT[k];
      gradient_step(g, h, ds, ib[k], ig[k], x, xp, y, yp, t, lifetime);
      const bool on = live[k] != 0.0;
      X[k] = pick(on, x, X[k]), XP[k] = pick(on, xp, XP[k]), Y[k] = pick(on, y, Y[k]), YP[k] = pick(on, yp, YP[k]);
      T[k] = pick(on, t, T[k]), LT[k] = pick(on, lifetime, LT[k]);
    }
  }
}

namespace {
  // The face through which the beam enters (leaves): E1 (E2) forward, E2 (E1) backward.
  PoleFace entrance_face(const SBend &bend, bool backward)
  {
    return backward ? pole_face(bend.get_E2(), bend.get_K0(), bend.get_hgap(), bend.get_fint(), -1.0, true)
                    : pole_face(bend.get_E1(), bend.get_K0(), bend.get_hgap(), bend.get_fint(), 1.0, false);
  }
  PoleFace exit_face(const SBend &bend, bool backward)
  {
    return backward ? pole_face(bend.get_E1(), bend.get_K0(), bend.get_hgap(), bend.get_fint(), 1.0, true)
                    : pole_face(bend.get_E2(), bend.get_K0(), bend.get_hgap(), bend.get_fint(), -1.0, false);
  }

  void pole_face_kicks(Bunch6d &bunch, const PoleFace &f, double P_over_Q)
  {
    auto &particles = bunch.get_particles();
    if (particles.empty())
      return;
    parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        if (particles[i].is_valid())
          face_kick(f, P_over_Q, particles[i]);
    });
  }
}

void SBend::track0_initialize(Bunch6d &bunch, bool backward)
{
  pole_face_kicks(bunch, entrance_face(*this, backward), P_over_Q);
}

void SBend::track0_finalize(Bunch6d &bunch, bool backward)
{
  pole_face_kicks(bunch, exit_face(*this, backward), P_over_Q);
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
      if (!(n * n < 1.0)) {  // the direction at or beyond a right angle to the new frame: turned back
        lost_turning_back(p, 0.0);
        return;
      }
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
  const double w = K0 / d1;  // [1/m]
  if (K1 == 0.0 && h != 0.0) {
    exact_dipole_steps(p, a, b, N, w);
    return;
  }
  GradientStep g = gradient_constants(d1, K0, K1, h);
  principal_solutions(g.Kx, ds, g.Cx, g.Sx);
  principal_solutions(g.Ky, ds, g.Cy, g.Sy);
  set_divided(g, ds);
  keep_plane_on_axis(g, p.x, p.xp, p.y, p.yp);
  const MomentumFactors m = momentum_factors(p.mass, p.Q, p.Pc);
  const bool spin = !std::isnan(p.anomalous_magnetic_moment);
  const StaticVector<3> B(0.0, P_over_Q * K0 / c_MeV_per_Tm, 0.0);  // [T]
  for (int i = a; i != b; i += sigma) {
    if (!aperture.is_point_inside_aperture(p.x, p.y)) {
      p.lost_at(i * length / N);
      return;
    }
    const double dt = gradient_step(g, h, ds, m.inv_beta, m.inv_gamma, p.x, p.xp, p.y, p.yp, p.t, p.lifetime);
    if (spin) {
      const double E = total_energy(p);
      precess_spin(p, B, std::fabs(p.Pc) / E, E / p.mass, dt);
    }
  }
}

// The exact body of a pure dipole, step by step (dipole_geometry and dipole_advance above).
void SBend::exact_dipole_steps(Particle &p, int a, int b, int N, double w) const
{
  const int sigma = b > a ? 1 : -1;
  const DipoleTurn d = dipole_turn(angle, sigma, N);
  const MomentumFactors m = momentum_factors(p.mass, p.Q, p.Pc);
  const bool spin = !std::isnan(p.anomalous_magnetic_moment);
  const StaticVector<3> B(0.0, P_over_Q * K0 / c_MeV_per_Tm, 0.0);  // [T]
  for (int i = a; i != b; i += sigma) {
    if (!aperture.is_point_inside_aperture(p.x, p.y)) {
      p.lost_at(i * length / N);
      return;
    }
    if (w == 0.0) {  // a neutral particle: a straight line in the turning frame
      if (!straight_step(d, h, m.inv_beta, m.inv_gamma, p.x, p.xp, p.y, p.yp, p.t, p.lifetime)) {
        lost_turning_back(p, i * length / N);  // its direction turned away from the frame's
        return;
      }
      continue;
    }
    DipoleGeometry g;
    if (!dipole_geometry(d, h, w, p.x, p.xp, p.yp, g)) {  // turned back inside the magnet
      lost_turning_back(p, i * length / N);
      return;
    }
    double bend = frame_angle_change(g.Y, g.X);
    if (std::fabs(d.theta) < weak_turn)
      refine_weak_turn(d, h, w, p.x, p.xp, p.yp, g, bend);
    const double dt = dipole_advance(d, w, g, bend, m.inv_beta, m.inv_gamma, p.x, p.xp, p.y, p.yp, p.t, p.lifetime);
    if (spin) {
      const double E = total_energy(p);
      precess_spin(p, B, std::fabs(p.Pc) / E, E / p.mass, dt);
    }
  }
}

void SBend::track_particle(Particle &p, int N, bool backward, unsigned long thread) const
{
  if (p.is_valid())
    face_kick(entrance_face(*this, backward), P_over_Q, p);
  if (p.is_valid())
    track0(p, backward ? N : 0, backward ? 0 : N, N, thread);
  if (p.is_valid())
    face_kick(exit_face(*this, backward), P_over_Q, p);
}

// Only for an SBend itself: a class derived from it may move particles otherwise.
bool SBend::has_column_map() const { return typeid(*this) == typeid(SBend); }

// The faces move x and turn the slopes; a thin bend turns the slopes only; a thick one keeps the
// momentum (a particle that turns back inside it takes the sign of Pc as it is lost).
unsigned SBend::column_map_keeps() const
{
  const unsigned momentum = column_Pc | column_mass | column_Q;
  return length == 0.0 ? momentum | column_y | column_t | column_lifetime : momentum;
}

// The faces, the exact body of a pure dipole and the first-order body with a gradient in vector
// loops (the rare tangent, atan2 or principal solution beyond the series per particle from the
// library); the thin bend and the rare particle without curvature in a pure dipole (a neutral
// one) through track0 itself, one by one.
void SBend::track_columns(ParticleColumns &c, int N, bool backward) const
{
  const int a = backward ? N : 0, b = backward ? 0 : N;
  face_kick_columns(c, entrance_face(*this, backward), P_over_Q);
  if (length == 0.0) {
    for (size_t k = 0; k < c.n; ++k) {
      if (c.live[k] == 0.0)
        continue;
      Particle p = particle_of(c, k);
      track0(p, a, b, N, 0);
      store(c, k, p);
      c.Pc[k] = p.Pc;  // negative for a particle lost turning back
    }
  } else if (K1 != 0.0 || h == 0.0) {  // the first-order map with a gradient
    const int sigma = b > a ? 1 : -1;
    const double ds = sigma * length / N;  // [m]
    const size_t st = c.stride;
    double *o = c.scratch, *fix = o + 13 * st;
    gradient_constants_columns(c.n, c.Pc, c.Q, o, o + st, o + 2 * st, o + 3 * st, o + 4 * st, o + 5 * st, o + 6 * st,
                               o + 7 * st, o + 8 * st, o + 9 * st, o + 10 * st, o + 11 * st, o + 12 * st, fix, P_over_Q,
                               K0, K1, h, ds);
    for (size_t k = 0; k < c.n; ++k) {  // the rare particle beyond the series
      if (fix[k] == 0.0)
        continue;
      GradientStep g;
      g.Kx = o[k], g.Ky = o[st + k];
      principal_solutions(g.Kx, ds, g.Cx, g.Sx);
      principal_solutions(g.Ky, ds, g.Cy, g.Sy);
      set_divided(g, ds);
      g.hw = o[3 * st + k];
      keep_plane_on_axis(g, c.x[k], c.xp[k], c.y[k], c.yp[k]);
      o[5 * st + k] = g.Cx, o[6 * st + k] = g.Sx, o[7 * st + k] = g.Cy, o[8 * st + k] = g.Sy;
      o[9 * st + k] = g.Dx1, o[10 * st + k] = g.Dx2, o[11 * st + k] = g.Dx3, o[12 * st + k] = g.Dy3;
    }
    for (int i = a; i != b; i += sigma) {
      columns_aperture_cut(c, aperture, i * length / N);
      gradient_step_columns(c.n, o, st, c.live, c.inv_beta, c.inv_gamma, c.x, c.xp, c.y, c.yp, c.t, c.lifetime, h,
                            ds);
    }
  } else {
    const size_t st = c.stride;
    double *w = c.scratch, *x1 = w + st, *nx1 = w + 2 * st, *nz1 = w + 3 * st, *ny = w + 4 * st;
    double *Ya = w + 5 * st, *Xa = w + 6 * st, *ok = w + 7 * st, *aside = w + 8 * st;
    dipole_curvature_columns(c.n, c.Pc, c.Q, w, K0, P_over_Q);
    // a particle without curvature (w = 0, a neutral one) takes its straight line through
    // track0, set aside from the vector loops
    for (size_t k = 0; k < c.n; ++k) {
      aside[k] = 0.0;
      if (c.live[k] == 0.0 || w[k] != 0.0)
        continue;
      Particle p = particle_of(c, k);
      track0(p, a, b, N, 0);
      store(c, k, p);
      c.Pc[k] = p.Pc;  // negative for a particle lost turning back
      aside[k] = 1.0;
      c.live[k] = 0.0;
    }
    const int sigma = b > a ? 1 : -1;
    const DipoleTurn d = dipole_turn(angle, sigma, N);
    for (int i = a; i != b; i += sigma) {
      const double S_here = i * length / N;  // [m]
      columns_aperture_cut(c, aperture, S_here);
      dipole_geometry_columns(c.n, c.live, w, c.x, c.xp, c.yp, x1, nx1, nz1, ny, Ya, Xa, ok, d, h);
      for (size_t k = 0; k < c.n; ++k)  // the rare angle beyond the series
        if (ok[k] == 2.0)
          Ya[k] = std::atan2(Ya[k], Xa[k]);
      if (std::fabs(d.theta) < weak_turn)  // a nearly straight step: the crossing refined
        for (size_t k = 0; k < c.n; ++k)
          if (ok[k] != 0.0) {
            DipoleGeometry g{x1[k], nx1[k], nz1[k], ny[k], 0.0, 0.0};
            refine_weak_turn(d, h, w[k], c.x[k], c.xp[k], c.yp[k], g, Ya[k]);
            x1[k] = g.x1, nx1[k] = g.nx1, nz1[k] = g.nz1;
          }
      dipole_advance_columns(c.n, w, x1, nx1, nz1, ny, Ya, ok, c.inv_beta, c.inv_gamma, c.live, c.S_lost, c.Pc, c.x,
                             c.xp, c.y, c.yp, c.t, c.lifetime, d, S_here);
    }
    for (size_t k = 0; k < c.n; ++k)
      if (aside[k] != 0.0)
        c.live[k] = std::isnan(c.S_lost[k]) ? 1.0 : 0.0;
  }
  face_kick_columns(c, exit_face(*this, backward), P_over_Q);
}

std::pair<StaticVector<3>, StaticVector<3>> SBend::get_field(double x, double y, double z, double) const
{
  const StaticVector<3> zero;
  if (std::fabs(y) > half_height)
    return {zero, zero};
  const Vector3d pe = Vector3d(x, y, z) / exit_frame;  // the point in the exit frame [mm]
  const double xe = pe[0], ze = pe[2];
  const double hw = half_width;
  // Points on a face belong to the magnet: the faces are tested with a margin of a few thousand
  // roundings of the coordinates (the transform to the exit frame and the cross products of the
  // face tests each round at that scale), so a point placed on either face is inside.
  const double face_tol = face_rel_tol * (mm_per_m * std::fabs(length) + std::fabs(x));  // [mm]
  const double B0 = K0 * P_over_Q / c_MeV_per_Tm;  // [T]
  const double G = K1 * P_over_Q / c_MeV_per_Tmm;  // [T/mm]
  double Bxg = 0.0, Byg = 0.0, Bzg = 0.0;
  // Each pole face acts over its own segment only, not over the rest of its plane, which for a
  // bend of half a turn or more (or a face leaning back far enough) crosses the magnet's own arc:
  // a face's plane cuts a point only on the face's side of the line through the centre of
  // curvature at right angles to the face (where the face runs from its foot outwards), and only
  // within half a turn of its own end of the arc on the magnet's side of that end (beyond it the
  // other face's reach begins, across the gap of a bend of more than half a turn).
  bool near_entrance = true, near_exit = true;
  if (angle != 0.0) {
    const double R = std::hypot(x + rho, z);
    const double arho = std::fabs(rho);
    const double sg = rho > 0.0 ? 1.0 : -1.0;
    near_entrance = sg * ((x + rho) * cos_E1 + z * sin_E1) > 0.0;
    near_exit = sg * ((xe + rho) * cos_E2 - ze * sin_E2) > 0.0;
    // the turn from the entrance about the centre of curvature in the bending sense, taken
    // within half a turn of the middle of the arc: before 0 the point faces the entrance, past
    // the angle the exit, between them it is over the arc
    const double turn = std::fabs(angle);
    double phi = std::atan2(z, sg * (x + rho));
    if (phi < 0.5 * turn - pi)
      phi += 2.0 * pi;
    near_entrance = near_entrance && phi < pi;
    near_exit = near_exit && phi > turn - pi;
    if (phi < 0.0) {
      if (!near_entrance || std::fabs((sin_E1 * z + cos_E1 * x) * cos_E1) > hw)
        return {zero, zero};
    } else if (phi > turn) {
      if (!near_exit || std::fabs((cos_E2 * xe - sin_E2 * ze) * cos_E2) > hw)
        return {zero, zero};
    } else if (!(R >= std::max(0.0, arho - hw) && R <= arho + hw)) {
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
    if ((near_entrance && z < x * tan_E1 - face_tol) || (near_exit && ze > -tan_E2 * xe + face_tol))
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
