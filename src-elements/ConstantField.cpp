#include "ConstantField.hh"
#include "FieldBox.hh"

#include <cmath>
#include <typeinfo>

#include "ParticleColumns.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  bool is_zero(const StaticVector<3> &v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }

  constexpr double mrad_per_rad_squared = 1e6;

  // Field-free motion over dS [m]: x += xp dS, y += yp dS; the path h dS [mm], h = |(xp, yp, 1000)|
  // [mrad], takes the time h dS / beta [mm/c], of which the particle lives the fraction 1/gamma.
  // (h overflows only for slopes beyond 1e150 mrad.)
  inline void straight_line(double dS, double inv_beta, double inv_gamma, double &x, double xp, double &y, double yp,
                            double &t, double &lifetime)
  {
    const double h = std::sqrt(xp * xp + yp * yp + mrad_per_rad_squared);
    const double T = h * dS * inv_beta;  // [mm/c]
    x += xp * dS;
    y += yp * dS;
    t += T;
    lifetime -= T * inv_gamma;
  }
  inline void straight_line(Particle &p, double dS)
  {
    const MomentumFactors m = momentum_factors(p.mass, p.Q, p.Pc);
    straight_line(dS, m.inv_beta, m.inv_gamma, p.x, p.xp, p.y, p.yp, p.t, p.lifetime);
  }

  QUOLVAR_COLUMN_KERNEL void straight_line_columns(size_t n, const double *__restrict live,
                                                   const double *__restrict ib, const double *__restrict ig,
                                                   const double *__restrict XP, const double *__restrict YP,
                                                   double *__restrict X, double *__restrict Y, double *__restrict T,
                                                   double *__restrict LT, double dS)
  {
    for (size_t k = 0; k < n; ++k) {
      double x = X[k], y = Y[k], t = T[k], lifetime = LT[k];
      straight_line(dS, ib[k], ig[k], x, XP[k], y, YP[k], t, lifetime);
      const bool on = live[k] != 0.0;
      X[k] = pick(on, x, X[k]), Y[k] = pick(on, y, Y[k]), T[k] = pick(on, t, T[k]), LT[k] = pick(on, lifetime, LT[k]);
    }
  }
  void straight_line_columns(ParticleColumns &c, double dS)
  {
    straight_line_columns(c.n, c.live, c.inv_beta, c.inv_gamma, c.xp, c.yp, c.x, c.y, c.t, c.lifetime, dS);
  }
}

std::pair<StaticVector<3>, StaticVector<3>> ConstantField::get_field(double, double, double z, double) const
{
  if (!in_field_box(z, mm_per_m * get_length()))
    return {StaticVector<3>(), StaticVector<3>()};
  return {static_Efield, static_Bfield};
}

bool Drift::is_field_free() const { return is_zero(static_Efield) && is_zero(static_Bfield); }

void Drift::track0(Particle &p, int a, int b, int N, unsigned long thread) const
{
  if (!is_field_free()) {
    GenericField::track0(p, a, b, N, thread);
    return;
  }
  track_field_free(p, a, b, N);
}

void ConstantField::track_field_free(Particle &p, int a, int b, int N) const
{
  // straight line: the exact solution of the field-free equations of motion, one step at a time
  // so that the aperture is checked where the integration would check it
  const double L = get_length();
  const int sigma = b >= a ? 1 : -1;
  if (aperture.shape == Aperture::NONE || aperture.a == Aperture::unset || aperture.b == Aperture::unset) {
    if (a != b)
      straight_line(p, (b - a) * L / N);
    return;
  }
  for (int i = a; i != b; i += sigma) {
    if (!aperture.is_point_inside_aperture(p.x, p.y)) {
      p.lost_at(i * L / N);
      return;
    }
    straight_line(p, sigma * L / N);
  }
}

// Only for a Drift itself: a class derived from it may move particles otherwise.
bool Drift::has_column_map() const { return typeid(*this) == typeid(Drift) && is_field_free() && !end_fields; }

// A straight line moves x, y, t and the proper time, nothing else.
unsigned Drift::column_map_keeps() const { return column_xp | column_yp | column_Pc | column_mass | column_Q; }

void Drift::track_columns(ParticleColumns &c, int N, bool backward) const
{
  const int a = backward ? N : 0, b = backward ? 0 : N;
  const double L = get_length();
  if (aperture.shape == Aperture::NONE || aperture.a == Aperture::unset || aperture.b == Aperture::unset) {
    straight_line_columns(c, (b - a) * L / N);
    return;
  }
  const int sigma = b >= a ? 1 : -1;
  for (int i = a; i != b; i += sigma) {
    columns_aperture_cut(c, aperture, i * L / N);
    straight_line_columns(c, sigma * L / N);
  }
}
