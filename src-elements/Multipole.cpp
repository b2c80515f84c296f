#include "Multipole.hh"

#include <cmath>
#include <limits>

#include "MagnetPush.hh"

using namespace MagnetPush;
using cplx = std::complex<double>;

namespace {
  constexpr int default_nsteps = 10;
  constexpr double T_mm_per_T_m = 1e3;
  // Integrated dipole field [T mm] <-> strength [MeV/c per e]: 299.792458 / 1000
  constexpr double c_MeV_per_Tmm = 0.299792458;

  bool any_nan(const cplx &c) { return std::isnan(c.real()) || std::isnan(c.imag()); }
}

Multipole::Multipole(double L, const std::vector<cplx> &Bn) : GenericField(L)
{
  set_Bn(Bn);
  nsteps = default_nsteps;
}

Multipole::Multipole(double L, double P_over_Q, const std::vector<cplx> &K) : GenericField(L), KnL(K)
{
  set_KnL(P_over_Q, KnL);
  nsteps = default_nsteps;
}

void Multipole::set_Bn(const std::vector<cplx> &Bn)
{
  const double L = get_length();
  BnL.resize(Bn.size());
  for (size_t n = 0; n < Bn.size(); ++n)
    BnL[n] = cplx(Bn[n].real() * L, Bn[n].imag() * L);
}

std::vector<cplx> Multipole::get_Bn() const
{
  const double L = get_length();
  std::vector<cplx> Bn(BnL.size());
  for (size_t n = 0; n < BnL.size(); ++n)
    Bn[n] = BnL[n] / L;
  return Bn;
}

void Multipole::set_strengths(const std::vector<cplx> &S)
{
  BnL.resize(S.size());
  for (size_t n = 0; n < S.size(); ++n)
    BnL[n] = std::conj(S[n]) / c_MeV_per_Tm;
}

std::vector<cplx> Multipole::get_strengths() const
{
  std::vector<cplx> S(BnL.size());
  for (size_t n = 0; n < BnL.size(); ++n)
    S[n] = c_MeV_per_Tm * std::conj(BnL[n]);
  return S;
}

void Multipole::set_KnL(double P_over_Q, const std::vector<cplx> &K)
{
  if (&K != &KnL)
    KnL = K;
  BnL.resize(KnL.size());
  for (size_t n = 0; n < KnL.size(); ++n)
    BnL[n] = std::conj(KnL[n]) * P_over_Q / c_MeV_per_Tm;
}

std::vector<cplx> Multipole::get_KnL(double P_over_Q) const
{
  bool all_zero = true, some_nan = false;
  for (const cplx &c : BnL) {
    all_zero = all_zero && c.real() == 0.0 && c.imag() == 0.0;
    some_nan = some_nan || any_nan(c);
  }
  if (all_zero)
    return BnL;
  if (std::isnan(P_over_Q) && some_nan)
    return KnL;
  KnL.resize(BnL.size());
  for (size_t n = 0; n < BnL.size(); ++n)
    KnL[n] = std::conj(BnL[n]) * c_MeV_per_Tm / P_over_Q;
  return KnL;
}

bool Multipole::needs_autophase() const
{
  for (const cplx &s : get_strengths())
    if (any_nan(s))
      return true;
  return false;
}

void Multipole::autophase(const Particle &reference)
{
  set_KnL(reference.Pc / reference.Q, get_KnL(std::numeric_limits<double>::quiet_NaN()));
}

std::pair<StaticVector<3>, StaticVector<3>> Multipole::get_field(double x, double y, double z, double) const
{
  const double L = get_length();
  // a thin multipole (L = 0) acts by its kick alone and has no field region
  if (L == 0.0 || z < 0.0 || z > mm_per_m * L || std::fabs(x) > half_width || std::fabs(y) > half_height)
    return {StaticVector<3>(), StaticVector<3>()};
  const cplx w(x / mm_per_m, y / mm_per_m);  // [m]
  cplx term(1.0, 0.0), sum(0.0, 0.0);       // w^n / n!
  for (size_t n = 0; n < BnL.size(); ++n) {
    sum += BnL[n] * term;
    term *= w / double(n + 1);
  }
  sum /= L;  // By + i Bx [T]
  const StaticVector<3> B(static_Bfield[0] + sum.imag(), static_Bfield[1] + sum.real(), static_Bfield[2]);
  return {static_Efield, B};
}

void Multipole::thin_kick(Particle &p, double f) const
{
  const cplx w(p.x / mm_per_m, p.y / mm_per_m);  // [m]
  cplx term(1.0, 0.0), sum(0.0, 0.0);
  for (size_t n = 0; n < BnL.size(); ++n) {
    sum += BnL[n] * term;
    term *= w / double(n + 1);
  }
  const double R = sum.real(), I = sum.imag();  // integrated (By, Bx) [T m]
  const double k = f * p.Q * c_GeV_per_Tm;     // GeV/c per T m for this fraction of the field
  Momentum P = momentum_of(p);
  // F = Q v x B: dPx = -Q c By dz, dPy = +Q c Bx dz whatever the slope (v dt = dr), exact
  // impulses over a field that is thin in z; the magnetic force keeps |P|, so Pz follows
  P.Px -= mrad_per_rad * k * R;
  P.Py += mrad_per_rad * k * I;
  const double Pz_squared = p.Pc * p.Pc - P.Px * P.Px - P.Py * P.Py;  // [(MeV/c)^2]
  if (!(Pz_squared > 0.0)) {  // turned back by the kick
    p.lost_at(0.0);
    return;
  }
  P.Pz = std::copysign(std::sqrt(Pz_squared), P.Pz);
  set_slopes(p, P);
}

void Multipole::track0(Particle &p, int a, int b, int N, unsigned long thread) const
{
  if (get_length() != 0.0) {
    GenericField::track0(p, a, b, N, thread);
    return;
  }
  if (!aperture.is_point_inside_aperture(p.x, p.y)) {
    p.lost_at(0.0);
    return;
  }
  thin_kick(p, double(b - a) / N);
}

Corrector::Corrector(double L, double hstrength, double vstrength) : Multipole(L, std::vector<cplx>()) { set_strength(hstrength, vstrength); }

Corrector::Corrector(double L, double P_over_Q, double hkick, double vkick)
  : Multipole(L, P_over_Q, {cplx(-hkick / mrad_per_rad, vkick / mrad_per_rad)})
{
}

void Corrector::set_strength(double h, double v)
{
  set_strengths({cplx(-c_MeV_per_Tmm * h, c_MeV_per_Tmm * v)});
}

StaticVector<2> Corrector::get_strength() const
{
  const std::vector<cplx> S = get_strengths();
  if (S.empty())
    return StaticVector<2>(0.0, 0.0);
  return StaticVector<2>(-S[0].real() / c_MeV_per_Tmm, S[0].imag() / c_MeV_per_Tmm);
}

void Corrector::vary_strength(double dh, double dv)
{
  const StaticVector<2> hv = get_strength();
  set_strength(hv[0] + dh, hv[1] + dv);
}

void Corrector::set_kick(double P_over_Q, double hkick, double vkick)
{
  set_KnL(P_over_Q, {cplx(-hkick / mrad_per_rad, vkick / mrad_per_rad)});
}

StaticVector<2> Corrector::get_kick(double P_over_Q) const
{
  const std::vector<cplx> K = get_KnL(P_over_Q);
  if (K.empty())
    return StaticVector<2>(0.0, 0.0);
  return StaticVector<2>(-mrad_per_rad * K[0].real(), mrad_per_rad * K[0].imag());
}
