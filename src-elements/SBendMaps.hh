// The maps of a sector bend shared by its particle-by-particle tracking and its column (vector)
// forms: the principal solutions and the first-order body with a gradient, the exact body of a
// pure dipole, and the hard-edge pole faces. Private to the SBend sources.
#pragma once

#include <cmath>
#include <limits>

#include "MagnetPush.hh"
#include "ParticleColumns.hh"
#include "Pick.hh"
#include "SBend.hh"

namespace sbend_maps {
  using namespace MagnetPush;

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
  // y^2 / 2. The crossing angle is the slope where the path meets the face: the horizontal
  // kick stands for the wedge of field between the face and the square end of the sector, which
  // lies after the face on the way in and before it on the way out. Entering, the slope that
  // arrives is the one that crosses and the kick follows; leaving, the wedge has already turned
  // the path (a particle at x > 0 meets an exit face of E > 0 tan(E) x before the square end, its
  // slope larger by tan(E) x / rho), so the kick comes first and the face sees the slope it
  // gives. Tracked back, each face is the inverse of its forward map: the leaving face is met
  // first and its kick undone last, the entering one met last and its kick undone first, each
  // with the same crossing slope, so that the face is inverted exactly.
  // H = K / d1 [1/m] for a particle of rigidity ratio d1.
  struct PoleFace {
    double E, tanE;  // [rad], tan(E)
    double K;        // [1/m] dipole strength, negated backward
    double hgap, F;  // [m] half gap; fringe-field integral, negated backward
    double g;        // 2 / cos(E) - cos(E) = (1 + sin^2 E) / cos E
    double face_sign;
    bool kick_first;  // the horizontal kick before the crossing slope is read (see above)
  };
  inline PoleFace pole_face(double E, double K0, double hgap, double fint, double face_sign, bool backward)
  {
    const double sign = backward ? -1.0 : 1.0;
    const double cosE = std::cos(E);
    const bool leaving = face_sign < 0.0;  // the exit face: forward, the one the path leaves by
    return {E, std::tan(E), sign * K0, hgap, sign * fint, 2.0 / cosE - cosE, face_sign, leaving != backward};
  }
  // The face's H [1/m] for a particle: rigidity ratio d1 = (Pc / Q) / (P / Q)_reference.
  inline double face_H(const PoleFace &f, double Pc, double Q, double P_over_Q) { return f.K / ((Pc / Q) / P_over_Q); }
  // First half of the face: returns the departure d = E' - psi - E [rad] of the tangent's
  // argument from the face angle (x in [mm], xp in [mrad]), after the horizontal kick when it
  // comes first.
  inline double face_argument(const PoleFace &f, double H, double x, double &xp)
  {
    xp = pick(f.kick_first, xp + f.tanE * H * x, xp);  // a select, not a branch: the loops vectorise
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
    xp = pick(f.kick_first, xp, xp + f.tanE * H * x);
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

  // The face through which the beam enters (leaves): E1 (E2) forward, E2 (E1) backward.
  inline PoleFace entrance_face(const SBend &bend, bool backward)
  {
    return backward ? pole_face(bend.get_E2(), bend.get_K0(), bend.get_hgap(), bend.get_fint(), -1.0, true)
                    : pole_face(bend.get_E1(), bend.get_K0(), bend.get_hgap(), bend.get_fint(), 1.0, false);
  }
  inline PoleFace exit_face(const SBend &bend, bool backward)
  {
    return backward ? pole_face(bend.get_E1(), bend.get_K0(), bend.get_hgap(), bend.get_fint(), 1.0, true)
                    : pole_face(bend.get_E2(), bend.get_K0(), bend.get_hgap(), bend.get_fint(), -1.0, false);
  }
}
