#include "ConstantField.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  bool is_zero(const StaticVector<3> &v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }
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
      p.drift((b - a) * L / N);
    return;
  }
  for (int i = a; i != b; i += sigma) {
    if (!aperture.is_point_inside_aperture(p.x, p.y)) {
      p.lost_at(i * L / N);
      return;
    }
    p.drift(sigma * L / N);
  }
}
