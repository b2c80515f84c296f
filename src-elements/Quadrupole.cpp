#include "Quadrupole.hh"

#include <cmath>

#include "MagnetPush.hh"

using namespace MagnetPush;

namespace {
  constexpr double c_m_per_s = 299792458.0;
  constexpr double T_per_mm_from_T_per_m = 1e-3;
  constexpr double MeV_per_eV = 1e-6;

  // cos, sin, cosh, sinh of phi with one sine-cosine pair and one expm1 (exact to rounding also
  // for small phi): with e = expm1(phi), cosh = 1 + e^2 / (2 (1 + e)), sinh = e (e + 2) / (2 (1 + e)).
  inline void trig_and_hyperbolic(double phi, double &c, double &s, double &ch, double &sh)
  {
    c = std::cos(phi);
    s = std::sin(phi);
    const double e = std::expm1(phi), d = 2.0 * (1.0 + e);
    ch = 1.0 + e * e / d;
    sh = e * (e + 2.0) / d;
  }
}

Quadrupole::Quadrupole(double L, double S) : length(L), strength(S) {}

Quadrupole::Quadrupole(double L, double P_over_Q, double K1_) : length(L), strength(K1_ * P_over_Q * L), K1(K1_) {}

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
}

std::pair<StaticVector<3>, StaticVector<3>> Quadrupole::get_field(double x, double y, double z, double) const
{
  const double L_mm = mm_per_m * length;
  if (length == 0.0 || z < 0.0 || z > L_mm || std::fabs(x) > half_width || std::fabs(y) > half_height)
    return {StaticVector<3>(), StaticVector<3>()};
  const double G = get_gradient() * T_per_mm_from_T_per_m;  // [T/mm]
  return {StaticVector<3>(), StaticVector<3>(G * y, G * x, 0.0)};
}

void Quadrupole::track0(Particle &p, int a, int b, int N, unsigned long) const
{
  if (a == b)
    return;
  const double P_over_Q = p.Pc / p.Q;  // [MeV/c per e]
  if (length == 0.0) {
    const double f = (b - a) * strength / (P_over_Q * N);  // [1/m] fraction of K1 L
    p.xp -= f * p.x;
    p.yp += f * p.y;
    return;
  }
  const int sigma = b > a ? 1 : -1;
  const double ds = sigma * length / N;         // [m]
  const double K = strength / length / P_over_Q;  // [1/m^2]; > 0 focuses in x
  // x'' = -K x, y'' = +K y: cos/sin on the focusing side, cosh/sinh on the other
  double Cx = 1.0, Sx = ds, Dx = 0.0, Cy = 1.0, Sy = ds, Dy = 0.0;  // S [m], D [1/m]
  if (K > 0.0) {
    const double k = std::sqrt(K), phi = k * ds;
    double c, s, ch, sh;
    trig_and_hyperbolic(phi, c, s, ch, sh);
    Cx = c, Sx = s / k, Dx = k * s;
    Cy = ch, Sy = sh / k, Dy = -k * sh;
  } else if (K < 0.0) {
    const double k = std::sqrt(-K), phi = k * ds;
    double c, s, ch, sh;
    trig_and_hyperbolic(phi, c, s, ch, sh);
    Cx = ch, Sx = sh / k, Dx = -k * sh;
    Cy = c, Sy = s / k, Dy = k * s;
  } else if (K != 0.0) {  // NaN strength: an unphased magnet spoils the coordinates
    Cx = Sx = Dx = Cy = Sy = Dy = K;
  }
  // second-order path length: ds + (1/2) integral of (x'^2 + y'^2), closed form over one step
  const double lx = 0.5 * (ds + Sx * Cx), ly = 0.5 * (ds + Sy * Cy);
  const double qx = 0.5 * K * (ds - Sx * Cx), qy = 0.5 * K * (ds - Sy * Cy);
  const double cx = 1.0 - Cx * Cx, cy = 1.0 - Cy * Cy;
  const double E = total_energy(p), beta = std::fabs(p.Pc) / E, gamma = E / p.mass;
  const bool spin = !std::isnan(p.anomalous_magnetic_moment);
  const double path_factor = 1.0 / (2.0 * mm_per_m);  // (x [mm], xp [mrad]) -> path [mm]
  for (int i = a; i != b; i += sigma) {
    if (!aperture.is_point_inside_aperture(p.x, p.y)) {
      p.lost_at(i * length / N);
      return;
    }
    const double x = p.x, xp = p.xp, y = p.y, yp = p.yp;
    p.x = Cx * x + Sx * xp;
    p.xp = -Dx * x + Cx * xp;
    p.y = Cy * y + Sy * yp;
    p.yp = -Dy * y + Cy * yp;
    const double path = mm_per_m * ds + path_factor * (lx * xp * xp + ly * yp * yp + qx * x * x - qy * y * y -
                                                       cx * x * xp - cy * y * yp);  // [mm]
    const double dt = path / beta;  // [mm/c]
    p.t += dt;
    p.lifetime -= dt / gamma;
    if (spin) {
      const double z = i * length * mm_per_m / N;
      precess_spin(p, get_field(p.x, p.y, z, 0.0).second, beta, gamma, dt);
    }
  }
}
