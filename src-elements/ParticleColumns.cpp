#include "ParticleColumns.hh"

size_t Quolvar::tracking_block_size = Quolvar::default_tracking_block_size;

namespace {
  constexpr double mm_per_m = 1e3;

  // Aperture's test (strict inequalities; the ellipse without a division, so that a zero half
  // size excludes everything) for a, b [mm] that are set.
  inline bool inside(bool rectangular, double a, double b, double a2, double b2, double a2b2, double x, double y)
  {
    const bool in_rectangle = (a > std::fabs(x)) & (b > std::fabs(y));
    const bool in_ellipse = a2b2 > x * (b2 * x) + y * (a2 * y);
    return (rectangular & in_rectangle) | (!rectangular & in_ellipse);
  }
  inline bool cuts(const Aperture &aperture)
  {
    return !(aperture.shape == Aperture::NONE || aperture.a == Aperture::unset || aperture.b == Aperture::unset);
  }

  QUOLVAR_COLUMN_KERNEL void aperture_cut(size_t n, const double *__restrict x, const double *__restrict y,
                                          double *__restrict S_lost, double *__restrict live, bool rectangular,
                                          double a, double b, double S)
  {
    const double a2 = a * a, b2 = b * b, a2b2 = a2 * b2;
    for (size_t k = 0; k < n; ++k) {
      const bool cut = (live[k] != 0.0) & !inside(rectangular, a, b, a2, b2, a2b2, x[k], y[k]);
      S_lost[k] = pick(cut, S, S_lost[k]);
      live[k] = pick(cut, 0.0, live[k]);
    }
  }

  QUOLVAR_COLUMN_KERNEL void start_run(size_t n, const double *__restrict mass, const double *__restrict Q,
                                       const double *__restrict Pc, double *__restrict inv_beta,
                                       double *__restrict inv_gamma, double *__restrict Q_over_P,
                                       double *__restrict live, double *__restrict tag)
  {
    for (size_t k = 0; k < n; ++k) {
      const MomentumFactors f = momentum_factors(mass[k], Q[k], Pc[k]);
      inv_beta[k] = f.inv_beta, inv_gamma[k] = f.inv_gamma, Q_over_P[k] = f.Q_over_P;
      live[k] = 1.0;
      tag[k] = -1.0;
    }
  }

  // The end of an element for the block (columns_finish_element). A particle whose coordinates
  // are not all finite is lost at the exit of the element, like one outside the aperture, also
  // when it stopped being good otherwise but has no loss position yet. Only the columns the
  // element may have changed are tested: the slopes (xp, yp), the time t and the momentum Pc
  // when the template says so, x and y always (they are read for the aperture anyway). The
  // tests are a - a, 0 for a finite a and NaN otherwise, summed.
  template <bool slopes, bool time, bool momentum>
  inline __attribute__((always_inline)) size_t
  finish_element(size_t n, const double *__restrict x, const double *__restrict xp, const double *__restrict y,
                 const double *__restrict yp, const double *__restrict t, const double *__restrict Pc,
                 const double *__restrict lifetime, double *__restrict S_lost, double *__restrict live,
                 double *__restrict tag, bool with_cut, bool rectangular, double a, double b, double S_exit,
                 double element, double S_shift)
  {
    const double a2 = a * a, b2 = b * b, a2b2 = a2 * b2;
    size_t live_count = 0;
    for (size_t k = 0; k < n; ++k) {
      double S = S_lost[k];
      const bool good = (S != S) & (lifetime[k] > 0.0);  // a NaN S_lost: not lost
      double zero = (x[k] - x[k]) + (y[k] - y[k]);
      if constexpr (slopes)
        zero += (xp[k] - xp[k]) + (yp[k] - yp[k]);
      if constexpr (time)
        zero += t[k] - t[k];
      if constexpr (momentum)
        zero += Pc[k] - Pc[k];
      const bool broken = (tag[k] < 0.0) & (S != S) & !(zero == 0.0);
      const bool cut = (good & with_cut & !inside(rectangular, a, b, a2, b2, a2b2, x[k], y[k])) | broken;
      S = pick(cut, S_exit, S);
      const bool still = good & !cut;
      const bool lost_here = (tag[k] < 0.0) & !still;
      tag[k] = pick(lost_here, element, tag[k]);
      S_lost[k] = pick(lost_here & (S == S), S_shift + S, S);
      live[k] = pick(still, 1.0, 0.0);
      live_count += still;
    }
    return live_count;
  }

#define QUOLVAR_FINISH_ELEMENT(name, slopes, time, momentum)                                                         \
  QUOLVAR_COLUMN_KERNEL size_t name(size_t n, const double *__restrict x, const double *__restrict xp,                \
                                    const double *__restrict y, const double *__restrict yp,                          \
                                    const double *__restrict t, const double *__restrict Pc,                          \
                                    const double *__restrict lifetime, double *__restrict S_lost,                     \
                                    double *__restrict live, double *__restrict tag, bool with_cut, bool rectangular, \
                                    double a, double b, double S_exit, double element, double S_shift)                \
  {                                                                                                                    \
    return finish_element<slopes, time, momentum>(n, x, xp, y, yp, t, Pc, lifetime, S_lost, live, tag, with_cut,     \
                                                  rectangular, a, b, S_exit, element, S_shift);                      \
  }
  QUOLVAR_FINISH_ELEMENT(finish_element_all, true, true, true)         // every column
  QUOLVAR_FINISH_ELEMENT(finish_element_drift, false, true, false)     // slopes and momentum kept
  QUOLVAR_FINISH_ELEMENT(finish_element_thick, true, true, false)      // momentum kept
  QUOLVAR_FINISH_ELEMENT(finish_element_kick, true, false, false)      // time and momentum kept
#undef QUOLVAR_FINISH_ELEMENT
}

void columns_start_run(ParticleColumns &c, double *tag)
{
  start_run(c.n, c.mass, c.Q, c.Pc, c.inv_beta, c.inv_gamma, c.Q_over_P, c.live, tag);
}

void columns_aperture_cut(ParticleColumns &c, const Aperture &aperture, double S)
{
  if (!cuts(aperture))
    return;
  aperture_cut(c.n, c.x, c.y, c.S_lost, c.live, aperture.shape == Aperture::RECTANGULAR, aperture.a, aperture.b, S);
}

size_t columns_finish_element(ParticleColumns &c, double *tag, const Aperture &aperture, double S_exit, double element,
                              double S_shift, unsigned known_finite)
{
  auto kept = [&](unsigned bits) { return (known_finite & bits) == bits; };
  auto *finish = kept(column_xp | column_yp | column_Pc) ? finish_element_drift
                 : kept(column_t | column_Pc)            ? finish_element_kick
                 : kept(column_Pc)                       ? finish_element_thick
                                                         : finish_element_all;
  return finish(c.n, c.x, c.xp, c.y, c.yp, c.t, c.Pc, c.lifetime, c.S_lost, c.live, tag, cuts(aperture),
                aperture.shape == Aperture::RECTANGULAR, aperture.a, aperture.b, S_exit, element, S_shift);
}

namespace {
  inline bool good(double S_lost, double lifetime) { return (S_lost != S_lost) & (lifetime > 0.0); }

  // The frame change of the particles on the plane selected by `on` (Offset::move_onto_plane);
  // those that cannot reach the plane are lost at S_unreached [m]. live becomes "good" for the
  // selected particles.
  template <bool to_element>
  QUOLVAR_COLUMN_KERNEL void frame_change(size_t n, const double *__restrict on, const double *__restrict mass,
                                          const double *__restrict energy, const double *__restrict Pc, double *__restrict X, double *__restrict XP,
                                          double *__restrict Y, double *__restrict YP, double *__restrict T,
                                          double *__restrict LT, double *__restrict S_lost, double *__restrict live,
                                          const Offset o, double s, double S_unreached)
  {
    for (size_t k = 0; k < n; ++k) {
      double x = X[k], xp = XP[k], y = Y[k], yp = YP[k], t = T[k], lifetime = LT[k];
      const bool reaches = o.move_onto_plane<to_element>(s, mass[k], energy[k], Pc[k], x, xp, y, yp, t, lifetime);
      const bool sel = on[k] != 0.0;
      X[k] = pick(sel, x, X[k]), XP[k] = pick(sel, xp, XP[k]), Y[k] = pick(sel, y, Y[k]);
      YP[k] = pick(sel, yp, YP[k]), T[k] = pick(sel, t, T[k]), LT[k] = pick(sel, lifetime, LT[k]);
      const double S = pick(sel & !reaches, S_unreached, S_lost[k]);
      S_lost[k] = S;
      live[k] = pick(sel, pick(good(S, LT[k]), 1.0, 0.0), live[k]);
    }
  }

  // The particles still in the beam (tag -1) without a loss position whose coordinates are not
  // all finite are lost at S [m]: where the bunch stands after a misaligned element, since the
  // frame change cannot place them.
  QUOLVAR_COLUMN_KERNEL void lost_for_coordinates(size_t n, const double *__restrict tag, const double *__restrict x,
                                                  const double *__restrict xp, const double *__restrict y,
                                                  const double *__restrict yp, const double *__restrict t,
                                                  const double *__restrict Pc, double *__restrict S_lost, double S)
  {
    for (size_t k = 0; k < n; ++k) {
      const double S_k = S_lost[k];
      const bool broken = (tag[k] < 0.0) & (S_k != S_k) & !Quolvar::all_finite(x[k], xp[k], y[k], yp[k], t[k], Pc[k]);
      S_lost[k] = pick(broken, S, S_k);
    }
  }

  // The exit aperture at S_exit [m] of the good particles still in the beam (tag -1), and the
  // selection of those on the plane for the frame change back (into `on`).
  QUOLVAR_COLUMN_KERNEL void exit_cut_and_select(size_t n, const double *__restrict x, const double *__restrict y,
                                                 const double *__restrict lifetime, const double *__restrict tag,
                                                 double *__restrict S_lost, double *__restrict on, bool with_cut,
                                                 bool rectangular, double a, double b, double S_exit)
  {
    const double a2 = a * a, b2 = b * b, a2b2 = a2 * b2;
    for (size_t k = 0; k < n; ++k) {
      const bool in_beam = tag[k] < 0.0;
      const bool cut = in_beam & good(S_lost[k], lifetime[k]) & with_cut &
                       !inside(rectangular, a, b, a2, b2, a2b2, x[k], y[k]);
      const double S = pick(cut, S_exit, S_lost[k]);
      S_lost[k] = S;
      on[k] = pick(in_beam & (S != S), 1.0, 0.0);
    }
  }
}

void columns_energy(ParticleColumns &c)
{
  for (size_t k = 0; k < c.n; ++k)
    c.energy[k] = std::hypot(c.mass[k], c.Pc[k]);
}

void columns_to_element_frame(ParticleColumns &c, const Offset &offset, double S_in)
{
  frame_change<true>(c.n, c.live, c.mass, c.energy, c.Pc, c.x, c.xp, c.y, c.yp, c.t, c.lifetime, c.S_lost, c.live, offset,
                     mm_per_m * S_in, S_in);
}

size_t columns_finish_misaligned_element(ParticleColumns &c, double *tag, const Aperture &aperture, double S_exit,
                                         double element, const Offset &offset, double S_after)
{
  double *on = c.scratch;
  exit_cut_and_select(c.n, c.x, c.y, c.lifetime, tag, c.S_lost, on, cuts(aperture),
                      aperture.shape == Aperture::RECTANGULAR, aperture.a, aperture.b, S_exit);
  frame_change<false>(c.n, on, c.mass, c.energy, c.Pc, c.x, c.xp, c.y, c.yp, c.t, c.lifetime, c.S_lost, c.live, offset,
                      mm_per_m * S_exit, S_after);
  lost_for_coordinates(c.n, tag, c.x, c.xp, c.y, c.yp, c.t, c.Pc, c.S_lost, S_after);
  size_t live_count = 0;
  for (size_t k = 0; k < c.n; ++k) {
    if (tag[k] >= 0.0)  // lost in an earlier element of the run: no longer in the beam
      continue;
    if (on[k] == 0.0) {  // lost in this element: its loss point turns with the frame
      Particle p = particle_of(c, k);
      offset.change_frame(p, false, S_exit, S_after);
      store(c, k, p);
    }
    const bool still = good(c.S_lost[k], c.lifetime[k]);
    tag[k] = still ? tag[k] : element;
    c.live[k] = still ? 1.0 : 0.0;
    live_count += still;
  }
  return live_count;
}
