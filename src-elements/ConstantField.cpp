#include "ConstantField.hh"

#include <cmath>

namespace {
  constexpr double mm_per_m = 1e3;
  bool is_zero(const StaticVector<3> &v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }

  // Field-free motion over dS [m]: x += xp dS, y += yp dS; the path h dS [mm], h = |(xp, yp, 1000)|
  // [mrad], takes the time h dS E / |Pc| [mm/c], of which the particle lives the fraction m / E.
  inline void straight_line(Particle &p, double dS)
  {
    const double h = Quolvar::scaled_norm(p.xp, p.yp, 1000.0);
    const double E = std::sqrt(p.mass * p.mass + p.Pc * p.Pc);  // [MeV]
    const double T = h * dS * E / std::fabs(p.Pc);               // [mm/c]
    p.x += p.xp * dS;
    p.y += p.yp * dS;
    p.t += T;
    p.lifetime -= T * p.mass / E;
  }
}

std::pair<StaticVector<3>, StaticVector<3>> ConstantField::get_field(double, double, double z, double) const
{
  if (z < 0.0 || z > mm_per_m * get_length())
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
