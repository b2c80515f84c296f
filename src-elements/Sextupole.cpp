#include "Sextupole.hh"
#include "FieldBox.hh"

#include "Quolvar.hh"

#include <cmath>
#include <typeinfo>

#include "MagnetPush.hh"
#include "MultipoleSplitting.hh"
#include "ParameterChecks.hh"
#include "ParticleColumns.hh"
#include "TurningBack.hh"
#include "constants.hh"

using namespace MagnetPush;

namespace {
  constexpr double c_m_per_s = Quolvar::clight;
  constexpr double MeV_per_eV = 1e-6;
  constexpr double per_m2_per_mm2 = 1e6;  // strength x y [mm^2] -> [m^2]
  constexpr double mm3_per_m3_mrad = 1e9; // strength x y xp [mm^2 mrad] -> [m^2 rad]
}

namespace {
  // An infinite strength gives a field no particle survives: refused, the value is not used (NaN
  // marks a strength that automatic phasing sets).
  bool usable_strength(double S) { return ParameterChecks::finite_or_phased(S, "Sextupole", "strength", "MeV/c/m^2"); }
  // A normalised strength is a number (the rigidity beside it is what phasing sets).
  bool usable_K2(double K2) { return ParameterChecks::finite(K2, "Sextupole", "K2", "1/m^3"); }
}

// The one step of the grid is the element's own: the integration chooses its steps (track0).
Sextupole::Sextupole(double L, double S) : GenericField(L), strength(usable_strength(S) ? S : 0.0)
{
  set_automatic_nsteps(nsteps);
}

Sextupole::Sextupole(double L, double P_over_Q, double K2_) : GenericField(L), strength(P_over_Q * K2_ * L), K2(K2_)
{
  if (!usable_K2(K2_) || !usable_strength(strength))
    strength = K2 = 0.0;
  set_automatic_nsteps(nsteps);
}

void Sextupole::set_strength(double S)
{
  if (usable_strength(S))
    strength = S;
}

bool Sextupole::needs_autophase() const { return std::isnan(strength); }

double Sextupole::get_K2(double P_over_Q) const { return std::isnan(strength) ? K2 : strength / P_over_Q / get_length(); }
double Sextupole::get_K2L(double P_over_Q) const { return std::isnan(strength) ? K2 * get_length() : strength / P_over_Q; }

void Sextupole::set_K2(double P_over_Q, double K2_)
{
  const double S = P_over_Q * K2_ * get_length();
  if (!usable_K2(K2_) || !usable_strength(S))
    return;
  K2 = K2_;
  strength = S;
}

void Sextupole::set_K2L(double P_over_Q, double K2L)
{
  const double S = P_over_Q * K2L;
  if (!ParameterChecks::finite(K2L, "Sextupole", "K2L", "1/m^2") || !usable_strength(S))
    return;
  strength = S;
  K2 = K2L / get_length();
}

double Sextupole::get_gradient() const { return strength / get_length() / c_m_per_s / MeV_per_eV; }
void Sextupole::set_gradient(double G)
{
  const double S = G * get_length() * c_m_per_s * MeV_per_eV;
  if (ParameterChecks::finite(G, "Sextupole", "gradient", "T/m^2") && usable_strength(S))
    strength = S;
}

void Sextupole::autophase(const Particle &reference)
{
  const double k = get_K2(std::numeric_limits<double>::quiet_NaN());
  const double P_over_Q = reference.Pc / reference.Q;
  strength = P_over_Q * k * get_length();
  K2 = k;
  if (!std::isfinite(strength))  // nothing to scale, or a reference without rigidity
    Quolvar::error(Quolvar::ErrorKind::Runtime)
        << "Sextupole: automatic phasing gives the strength " << strength << " MeV/c/m^2 (K2 = " << k
        << " 1/m^3, reference P/Q = " << P_over_Q
        << " MeV/c); set K2 or the strength: particles through it are lost\n";
}

std::pair<StaticVector<3>, StaticVector<3>> Sextupole::get_field(double x, double y, double z, double) const
{
  const double L = get_length();
  // a thin sextupole (L = 0) acts by its kick alone and has no field region
  if (L == 0.0 || !in_field_box(z, mm_per_m * L) || std::fabs(x) > half_width || std::fabs(y) > half_height)
    return {StaticVector<3>(), StaticVector<3>()};
  const double g = strength / L / c_m_per_s;  // [T/mm^2]
  return {static_Efield, static_Bfield + StaticVector<3>(g * x * y, (g / 2.0) * (x + y) * (x - y), 0.0)};
}

// A thick sextupole without uniform fields or end fields, its integrator left at its defaults, is
// integrated by the splitting of MultipoleSplitting.hh (the particles it does not carry by the
// GenericField integration); an integrator or tolerance the user sets is used for every particle.
bool Sextupole::pure_field() const
{
  return !odeint_settings_given() && !end_fields && static_Efield == StaticVector<3>() &&
         static_Bfield == StaticVector<3>();
}

// A thick sextupole itself (a derived class may move particles otherwise) that the splitting
// integrates moves blocks of particles in columns, as track0 moves each.
bool Sextupole::has_column_map() const
{
  return typeid(*this) == typeid(Sextupole) && get_length() != 0.0 && pure_field();
}

// A blocked run sets up no integrators: a particle the splitting does not carry there (a tracked
// spin) takes the general integration of a copy of the element set up for it alone.
void Sextupole::track_particle(Particle &p, int N, bool backward, unsigned long thread) const
{
  if (get_length() != 0.0 && pure_field() && !multipole_splitting::carries(p))
    multipole_splitting::track_alone(*this, p, backward);
  else
    track0(p, backward ? N : 0, backward ? 0 : N, N, thread);
}

unsigned Sextupole::column_map_keeps() const { return column_Pc | column_mass | column_Q; }

void Sextupole::track_columns(ParticleColumns &c, int N, bool backward) const
{
  const int a = backward ? N : 0, b = backward ? 0 : N;
  if (a == b)
    return;
  const std::complex<double> coefficients[3] = {0.0, 0.0, strength / (c_m_per_s * MeV_per_eV)};
  const multipole_splitting::Field f{coefficients, 3, 1.0 / get_length(), half_width, half_height, &aperture};
  multipole_splitting::track_columns(c, f, get_length(), a, b, N, !automatic_nsteps);
}

void Sextupole::track0(Particle &p, int a, int b, int N, unsigned long thread) const
{
  if (get_length() != 0.0) {
    // By + i Bx = (G2 / 2) w^2: the series' coefficient b[2] = G2 L / L [T/m^2]
    const std::complex<double> coefficients[3] = {0.0, 0.0, strength / (c_m_per_s * MeV_per_eV)};
    const multipole_splitting::Field f{coefficients, 3, 1.0 / get_length(), half_width, half_height, &aperture};
    if (!pure_field() || !multipole_splitting::track_run(p, f, get_length(), a, b, N, !automatic_nsteps))
      GenericField::track0(p, a, b, N, thread);
    return;
  }
  if (!aperture.is_point_inside_aperture(p.x, p.y)) {
    p.lost_at(0.0);
    return;
  }
  const double k = double(b - a) / N * p.Q;
  const double A = (strength / 2.0) * (p.x + p.y) * (p.x - p.y), D = strength * p.x * p.y;
  Momentum P = momentum_of(p);
  // exact impulses of a field thin in z; the magnetic force keeps |P|, so Pz follows
  P.Px -= k * A / per_m2_per_mm2;
  P.Py += k * D / per_m2_per_mm2;
  const double Pz_squared = p.Pc * p.Pc - P.Px * P.Px - P.Py * P.Py;  // [(MeV/c)^2]
  if (!(Pz_squared > 0.0)) {  // turned back by the kick
    lost_turning_back(p, 0.0);
    return;
  }
  P.Pz = std::copysign(std::sqrt(Pz_squared), P.Pz);
  const double xp0 = p.xp, yp0 = p.yp;
  set_slopes(p, P);
  if (!std::isnan(p.anomalous_magnetic_moment))
    turn_spin_for_kick(p, xp0, yp0);
}
