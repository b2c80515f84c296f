#include "SBend.hh"

#include <cmath>
#include <complex>
#include <limits>
#include <typeinfo>

#include "MagnetPush.hh"
#include "SBendMaps.hh"
#include "SpinSteps.hh"
#include "TurningBack.hh"
#include "ParameterChecks.hh"
#include "ParticleColumns.hh"
#include "Quolvar.hh"
#include "parallel_for.hh"

using namespace MagnetPush;
using namespace sbend_maps;

namespace {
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
  // The pole face's kick; the spin of a particle with an anomalous moment turns as Thomas-BMT
  // does for the face's thin fringe field (transverse to the frame's z).
  void face_kick_and_spin(const PoleFace &f, double P_over_Q, Particle &p)
  {
    const double xp0 = p.xp, yp0 = p.yp;
    face_kick(f, P_over_Q, p);
    if (!std::isnan(p.anomalous_magnetic_moment))
      turn_spin_for_kick(p, xp0, yp0);
  }

  void pole_face_kicks(Bunch6d &bunch, const PoleFace &f, double P_over_Q)
  {
    auto &particles = bunch.get_particles();
    if (particles.empty())
      return;
    parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        if (particles[i].is_valid())
          face_kick_and_spin(f, P_over_Q, particles[i]);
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
    const double xp0 = p.xp, yp0 = p.yp;
    p.yp += B * p.y;
    p.xp += -B * p.x + mrad_per_rad * dipole;
    if (!std::isnan(p.anomalous_magnetic_moment))
      thin_bend_spin(p, xp0, yp0, f * angle);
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
  // the spin's orbit: the same map over a (2 panels)-th of the step
  const int panels = spin ? spin_steps::panels_for(std::sqrt(std::max(std::fabs(g.Kx), std::fabs(g.Ky))) * ds) : 1;
  GradientStep sub = g;
  if (spin) {
    const double ds_sub = ds / (2 * panels);
    principal_solutions(sub.Kx, ds_sub, sub.Cx, sub.Sx);
    principal_solutions(sub.Ky, ds_sub, sub.Cy, sub.Sy);
    set_divided(sub, ds_sub);
  }
  const double E = total_energy(p), beta = std::fabs(p.Pc) / E, gamma = E / p.mass;
  const auto rate = spin_steps::rate_in(p, beta, gamma, [this](double x, double y) { return frame_field(x, y); });
  for (int i = a; i != b; i += sigma) {
    if (!aperture.is_point_inside_aperture(p.x, p.y)) {
      p.lost_at(i * length / N);
      return;
    }
    if (spin) {
      auto advance = [&](double &x, double &xp, double &y, double &yp) {
        double t = 0.0, lifetime = 0.0;
        return gradient_step(sub, h, ds / (2 * panels), m.inv_beta, m.inv_gamma, x, xp, y, yp, t, lifetime);
      };
      spin_steps::turn_over_step(p, panels, h * ds, advance, rate);
    }
    gradient_step(g, h, ds, m.inv_beta, m.inv_gamma, p.x, p.xp, p.y, p.yp, p.t, p.lifetime);
  }
}

// The field [T] in the frame that follows the reference orbit, at x, y [mm]: the dipole and the
// gradient's linear field (By = B0 + G x, Bx = G y).
StaticVector<3> SBend::frame_field(double x, double y) const
{
  const double B0 = P_over_Q * K0 / c_MeV_per_Tm;   // [T]
  const double G = P_over_Q * K1 / c_MeV_per_Tmm;   // [T/mm]
  return StaticVector<3>(G * y, B0 + G * x, 0.0);
}

// The spin across a thin bend (anomalous moment set): the particle's direction turned from the
// slopes (xp0, yp0) [mrad] in the frame before to its present slopes in the frame after, which
// is the one before turned by `turn` [rad] toward -x. The spin turns as Thomas-BMT does for the
// kick seen in the frame before, then is read in the frame after.
void SBend::thin_bend_spin(Particle &p, double xp0, double yp0, double turn) const
{
  const double P = std::fabs(p.Pc), c = std::cos(turn), s = std::sin(turn);
  const StaticVector<3> P0 = momentum_along(xp0, yp0, P), P1 = momentum_along(p.xp, p.yp, P);
  const StaticVector<3> P1_before(P1[0] * c - P1[2] * s, P1[1], P1[2] * c + P1[0] * s);
  turn_spin(p, magnetic_kick_turn(p.anomalous_magnetic_moment, p.mass, P0, P1_before));
  turn_spin(p, StaticVector<3>(0.0, turn, 0.0));
}

// The exact body of a pure dipole, step by step (dipole_geometry and dipole_advance above).
void SBend::exact_dipole_steps(Particle &p, int a, int b, int N, double w) const
{
  const int sigma = b > a ? 1 : -1;
  const DipoleTurn d = dipole_turn(angle, sigma, N);
  const MomentumFactors m = momentum_factors(p.mass, p.Q, p.Pc);
  const bool spin = !std::isnan(p.anomalous_magnetic_moment);
  const DipoleTurn half = spin ? dipole_turn(angle, sigma, 2 * N) : d;  // the spin's orbit: half steps
  const double E = total_energy(p), beta = std::fabs(p.Pc) / E, gamma = E / p.mass;
  auto advance = [&](double &x, double &xp, double &y, double &yp) {
    double t = 0.0, lifetime = 0.0;
    if (w == 0.0)
      return straight_step(half, h, m.inv_beta, m.inv_gamma, x, xp, y, yp, t, lifetime) ? t : std::nan("");
    DipoleGeometry g;
    if (!dipole_geometry(half, h, w, x, xp, yp, g))
      return std::nan("");
    double bend = frame_angle_change(g.Y, g.X);
    if (std::fabs(half.theta) < weak_turn)
      refine_weak_turn(half, h, w, x, xp, yp, g, bend);
    return dipole_advance(half, w, g, bend, m.inv_beta, m.inv_gamma, x, xp, y, yp, t, lifetime);
  };
  const auto rate = spin_steps::rate_in(p, beta, gamma, [this](double x, double y) { return frame_field(x, y); });
  for (int i = a; i != b; i += sigma) {
    if (!aperture.is_point_inside_aperture(p.x, p.y)) {
      p.lost_at(i * length / N);
      return;
    }
    if (spin)
      spin_steps::turn_over_step(p, 1, d.theta, advance, rate);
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
    dipole_advance(d, w, g, bend, m.inv_beta, m.inv_gamma, p.x, p.xp, p.y, p.yp, p.t, p.lifetime);
  }
}

void SBend::track_particle(Particle &p, int N, bool backward, unsigned long thread) const
{
  if (p.is_valid())
    face_kick_and_spin(entrance_face(*this, backward), P_over_Q, p);
  if (p.is_valid())
    track0(p, backward ? N : 0, backward ? 0 : N, N, thread);
  if (p.is_valid())
    face_kick_and_spin(exit_face(*this, backward), P_over_Q, p);
}

namespace {
  // The slopes and the spin of a particle read in the frame in which the present one is turned
  // by `turn` [rad] toward -x (a vector v of the present frame has the components
  // (vx cos - vz sin, vy, vz cos + vx sin) there).
  bool read_in_turned_frame(Particle &p, double turn)
  {
    const double c = std::cos(turn), s = std::sin(turn);
    const double nx = p.xp / mrad_per_rad, nz = 1.0;
    const double ux = nx * c - nz * s, uz = nz * c + nx * s;
    if (!(uz > 0.0))
      return false;
    p.xp = mrad_per_rad * ux / uz;
    p.yp = p.yp / uz;
    if (!std::isnan(p.anomalous_magnetic_moment)) {
      const double Sx = p.Sx, Sz = p.Sz;
      p.Sx = Sx * c - Sz * s;
      p.Sz = Sz * c + Sx * s;
    }
    return true;
  }
}

// The lattice's map takes the particle from the entrance frame to the exit frame, turned by the
// angle; in a volume the kick is given in the entrance frame, where the particle's direction
// (and spin) is read back. Backward: into the exit frame first, then the inverse map.
void SBend::thin_map(Particle &p, bool backward) const
{
  if (backward && !read_in_turned_frame(p, -angle)) {
    lost_turning_back(p, 0.0);
    return;
  }
  track_particle(p, 1, backward, 0);
  if (!backward && p.is_valid() && !read_in_turned_frame(p, angle))
    lost_turning_back(p, 0.0);
}
