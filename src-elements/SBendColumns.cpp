// The column (vector) forms of a sector bend over a block of particles: faces, the exact body
// of a pure dipole and the first-order body with a gradient.
#include "SBend.hh"

#include <cmath>
#include <complex>
#include <limits>
#include <typeinfo>

#include "MagnetPush.hh"
#include "SBendMaps.hh"
#include "TurningBack.hh"
#include "ParameterChecks.hh"
#include "ParticleColumns.hh"
#include "Quolvar.hh"
#include "parallel_for.hh"

using namespace MagnetPush;
using namespace sbend_maps;

namespace {
  // --- column forms over a block (scratch column j at scratch + j * stride)

  // A particle is good (not lost, not decayed) as Particle::is_valid says.
  inline bool good(double S_lost, double lifetime) { return (S_lost != S_lost) & (lifetime > 0.0); }

  // H, the slope the face reads (after the horizontal kick where it comes first) and tan(E' - psi)
  // of every particle; arg_out keeps the departure d of those beyond the series (NaN for the others).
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
