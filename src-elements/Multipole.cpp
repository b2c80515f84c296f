#include "Multipole.hh"
#include "ParameterChecks.hh"
#include "FieldBox.hh"

#include "Quolvar.hh"

#include <cmath>
#include <limits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "GenericFieldState.hh"
#include "MagnetPush.hh"
#include "MultipoleSplitting.hh"
#include "ParticleColumns.hh"
#include "TurningBack.hh"
#include "constants.hh"
#include "messages.hh"

using namespace MagnetPush;
using cplx = std::complex<double>;

namespace {
  constexpr int default_nsteps = 10;
  constexpr double T_mm_per_T_m = 1e3;
  // Integrated dipole field [T mm] <-> strength [MeV/c per e]: 299.792458 / 1000
  constexpr double c_MeV_per_Tmm = Quolvar::clight / 1e9;

  bool any_nan(const cplx &c) { return std::isnan(c.real()) || std::isnan(c.imag()); }

  // An infinite coefficient gives a field no particle survives: the set is refused whole, with
  // nothing changed (NaN stays the mark of a coefficient that automatic phasing sets).
  bool finite_or_phased(const std::vector<cplx> &c, const char *what)
  {
    for (size_t n = 0; n < c.size(); ++n)
      if (std::isinf(c[n].real()) || std::isinf(c[n].imag())) {
        Quolvar::error(Quolvar::ErrorKind::Argument) << "Multipole: the " << what << " of order " << n
                                                     << " must be finite, not " << c[n]
                                                     << "; the coefficients are not changed\n";
        return false;
      }
    return true;
  }

  // One term of the field series sum_n BnL[n] w^n / n! in real arithmetic (the products of
  // std::complex for finite values): sum += B term, then term *= w / (n + 1), w = (wr, wi) [m].
  inline void series_term(double Br, double Bi, double wr, double wi, double n_plus_1, double &sr, double &si,
                          double &tr, double &ti)
  {
    sr += Br * tr - Bi * ti;
    si += Br * ti + Bi * tr;
    const double ur = wr / n_plus_1, ui = wi / n_plus_1;
    const double nr = tr * ur - ti * ui, ni = tr * ui + ti * ur;
    tr = nr, ti = ni;
  }

  // The thin kick of the integrated field (R, I) = (By, Bx) L [T m] on the slopes [mrad] of a
  // particle of momentum Pc [MeV/c], k = f Q 0.299792458 [GeV/c per T m]. F = Q v x B is an
  // impulse over a field thin in z: dPx = -Q c By dz, dPy = +Q c Bx dz whatever the slopes, and
  // the magnetic force keeps |P|, so Pz follows exactly. False (slopes not numbers) when the kick
  // would turn the particle back.
  inline bool kick_slopes(double R, double I, double k, double Pc, double &xp, double &yp)
  {
    const double ax = std::fabs(xp), ay = std::fabs(yp);
    double m = ax;  // the largest of |xp|, |yp|, 1000, as Quolvar::scaled_norm takes it
    m = m < ay ? ay : m;
    m = m < mrad_per_rad ? mrad_per_rad : m;
    const double a = xp / m, b = yp / m, c = mrad_per_rad / m;
    const double n = m * std::sqrt(a * a + b * b + c * c);
    double Px = Pc * xp / n, Py = Pc * yp / n;
    const double Pz0 = mrad_per_rad * Pc / n;
    Px -= mrad_per_rad * k * R;
    Py += mrad_per_rad * k * I;
    const double Pz2 = Pc * Pc - Px * Px - Py * Py;  // [(MeV/c)^2]
    const double Pz = std::copysign(std::sqrt(Pz2), Pz0);
    xp = mrad_per_rad * Px / Pz;
    yp = mrad_per_rad * Py / Pz;
    return Pz2 > 0.0;
  }

  QUOLVAR_COLUMN_KERNEL void series_start_columns(size_t n, double *__restrict sr, double *__restrict si,
                                                  double *__restrict tr, double *__restrict ti)
  {
    for (size_t k = 0; k < n; ++k)
      sr[k] = 0.0, si[k] = 0.0, tr[k] = 1.0, ti[k] = 0.0;
  }
  QUOLVAR_COLUMN_KERNEL void series_term_columns(size_t n, const double *__restrict x, const double *__restrict y,
                                                 double *__restrict sr, double *__restrict si,
                                                 double *__restrict tr, double *__restrict ti, double Br, double Bi,
                                                 double n_plus_1)
  {
    for (size_t k = 0; k < n; ++k) {
      double r = sr[k], i = si[k], u = tr[k], v = ti[k];
      series_term(Br, Bi, x[k] / mm_per_m, y[k] / mm_per_m, n_plus_1, r, i, u, v);
      sr[k] = r, si[k] = i, tr[k] = u, ti[k] = v;
    }
  }
  // A particle the kick would turn back keeps its slopes and is lost turning back at S = 0, as in
  // thin_kick.
  QUOLVAR_COLUMN_KERNEL void kick_columns(size_t n, const double *__restrict sr, const double *__restrict si,
                                          const double *__restrict Q, double *__restrict Pc,
                                          double *__restrict live, double *__restrict S_lost, double *__restrict XP,
                                          double *__restrict YP, double f)
  {
    for (size_t k = 0; k < n; ++k) {
      double xp = XP[k], yp = YP[k];
      const bool ok = kick_slopes(sr[k], si[k], f * Q[k] * c_GeV_per_Tm, Pc[k], xp, yp);
      const bool on = live[k] != 0.0;
      XP[k] = pick(on & ok, xp, XP[k]), YP[k] = pick(on & ok, yp, YP[k]);
      S_lost[k] = pick(on & !ok, 0.0, S_lost[k]);
      Pc[k] = Pc_turning_back(on & !ok, Pc[k]);
      live[k] = pick(on & !ok, 0.0, live[k]);
    }
  }
}

Multipole::Multipole(double L, const std::vector<cplx> &Bn) : GenericField(L)
{
  set_Bn(Bn);
  set_automatic_nsteps(default_nsteps);
}

Multipole::Multipole(double L, double P_over_Q, const std::vector<cplx> &K) : GenericField(L)
{
  set_KnL(P_over_Q, K);
  set_automatic_nsteps(default_nsteps);
}

void Multipole::set_Bn(const std::vector<cplx> &Bn)
{
  const double L = get_length();
  std::vector<cplx> integrated(Bn.size());
  for (size_t n = 0; n < Bn.size(); ++n)
    integrated[n] = cplx(Bn[n].real() * L, Bn[n].imag() * L);
  if (finite_or_phased(Bn, "field Bn") && finite_or_phased(integrated, "integrated field BnL"))
    BnL = std::move(integrated);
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
  if (!finite_or_phased(S, "strength"))
    return;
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
  std::vector<cplx> integrated(K.size());
  for (size_t n = 0; n < K.size(); ++n)
    integrated[n] = std::conj(K[n]) * P_over_Q / c_MeV_per_Tm;
  if (!finite_or_phased(K, "normalised strength KnL") || !finite_or_phased(integrated, "integrated field BnL"))
    return;
  if (&K != &KnL)
    KnL = K;
  BnL = std::move(integrated);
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
  if (needs_autophase())  // nothing to scale, or a reference without rigidity
    Quolvar::error(Quolvar::ErrorKind::Runtime)
        << "Multipole: automatic phasing leaves NaN coefficients (reference P/Q = "
        << reference.Pc / reference.Q
        << " MeV/c); give the normalised strengths with set_KnL: particles through it are lost\n";
}

std::pair<StaticVector<3>, StaticVector<3>> Multipole::get_field(double x, double y, double z, double) const
{
  const double L = get_length();
  // a thin multipole (L = 0) acts by its kick alone and has no field region
  if (L == 0.0 || !in_field_box(z, mm_per_m * L) || std::fabs(x) > half_width || std::fabs(y) > half_height)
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
  const double wr = p.x / mm_per_m, wi = p.y / mm_per_m;  // [m]
  double sr = 0.0, si = 0.0, tr = 1.0, ti = 0.0;
  for (size_t n = 0; n < BnL.size(); ++n)
    series_term(BnL[n].real(), BnL[n].imag(), wr, wi, double(n + 1), sr, si, tr, ti);
  // (sr, si): integrated (By, Bx) [T m]
  double xp = p.xp, yp = p.yp;
  if (!kick_slopes(sr, si, f * p.Q * c_GeV_per_Tm, p.Pc, xp, yp)) {
    lost_turning_back(p, 0.0);
    return;
  }
  const double xp0 = p.xp, yp0 = p.yp;
  p.xp = xp, p.yp = yp;
  if (!std::isnan(p.anomalous_magnetic_moment))
    MagnetPush::turn_spin_for_kick(p, xp0, yp0);
}

bool Multipole::pure_multipole_field() const
{
  return !odeint_settings_given() && !end_fields && static_Efield == StaticVector<3>() &&
         static_Bfield == StaticVector<3>();
}

void Multipole::track0(Particle &p, int a, int b, int N, unsigned long thread) const
{
  if (get_length() != 0.0) {
    const multipole_splitting::Field f{BnL.data(), BnL.size(), 1.0 / get_length(), half_width, half_height,
                                       &aperture};
    if (!pure_multipole_field() || !multipole_splitting::track_run(p, f, get_length(), a, b, N, !automatic_nsteps))
      GenericField::track0(p, a, b, N, thread);
    return;
  }
  if (!aperture.is_point_inside_aperture(p.x, p.y)) {
    p.lost_at(0.0);
    return;
  }
  thin_kick(p, double(b - a) / N);
}

// A blocked run sets up no integrators: a particle the splitting does not carry there (a tracked
// spin) takes the general integration of a copy of the element set up for it alone.
void Multipole::track_particle(Particle &p, int N, bool backward, unsigned long thread) const
{
  if (get_length() != 0.0 && pure_multipole_field() && !multipole_splitting::carries(p))
    multipole_splitting::track_alone(*this, p, backward);
  else
    track0(p, backward ? N : 0, backward ? 0 : N, N, thread);
}

// A multipole or corrector itself (a derived class may move particles otherwise): a thin one
// without end fields, a thick one the splitting integrates (MultipoleSplitting.hh).
bool Multipole::has_column_map() const
{
  return (typeid(*this) == typeid(Multipole) || typeid(*this) == typeid(Corrector)) &&
         (get_length() == 0.0 ? !end_fields : pure_multipole_field());
}

// The thin kick turns the slopes only, the splitting moves the particle too (a particle either
// turns back takes the sign of Pc as it is lost).
unsigned Multipole::column_map_keeps() const
{
  if (get_length() != 0.0)
    return column_Pc | column_mass | column_Q;
  return column_x | column_y | column_t | column_Pc | column_mass | column_Q | column_lifetime;
}

void Multipole::track_columns(ParticleColumns &c, int N, bool backward) const
{
  const int a = backward ? N : 0, b = backward ? 0 : N;
  if (a == b)
    return;
  if (get_length() != 0.0) {
    const multipole_splitting::Field f{BnL.data(), BnL.size(), 1.0 / get_length(), half_width, half_height,
                                       &aperture};
    multipole_splitting::track_columns(c, f, get_length(), a, b, N, !automatic_nsteps);
    return;
  }
  columns_aperture_cut(c, aperture, 0.0);
  const size_t w = c.stride;
  double *sr = c.scratch, *si = sr + w, *tr = si + w, *ti = tr + w;
  series_start_columns(c.n, sr, si, tr, ti);
  for (size_t n = 0; n < BnL.size(); ++n)
    series_term_columns(c.n, c.x, c.y, sr, si, tr, ti, BnL[n].real(), BnL[n].imag(), double(n + 1));
  kick_columns(c.n, sr, si, c.Q, c.Pc, c.live, c.S_lost, c.xp, c.yp, double(b - a) / N);
}

Corrector::Corrector(double L, double hstrength, double vstrength) : Multipole(L, std::vector<cplx>()) { set_strength(hstrength, vstrength); }

namespace {
  // Normalised kicks are numbers (a NaN rigidity beside them is what phasing sets).
  bool usable_kicks(double hkick, double vkick)
  {
    const bool h = ParameterChecks::finite(hkick, "Corrector", "horizontal kick", "mrad");
    return ParameterChecks::finite(vkick, "Corrector", "vertical kick", "mrad") && h;
  }
}

Corrector::Corrector(double L, double P_over_Q, double hkick, double vkick)
  : Multipole(L, P_over_Q,
              usable_kicks(hkick, vkick) ? std::vector<cplx>{cplx(-hkick / mrad_per_rad, vkick / mrad_per_rad)}
                                         : std::vector<cplx>())
{
}

void Corrector::set_strength(double h, double v)
{
  // a corrector has no strength that automatic phasing sets: NaN is no mark here
  const bool usable_h = ParameterChecks::finite(h, "Corrector::set_strength()", "horizontal strength", "T mm");
  if (!(ParameterChecks::finite(v, "Corrector::set_strength()", "vertical strength", "T mm") && usable_h))
    return;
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
  const bool usable_h = ParameterChecks::finite(dh, "Corrector::vary_strength()", "horizontal change dh", "T mm");
  if (!(ParameterChecks::finite(dv, "Corrector::vary_strength()", "vertical change dv", "T mm") && usable_h))
    return;
  const StaticVector<2> hv = get_strength();
  set_strength(hv[0] + dh, hv[1] + dv);
}

void Corrector::set_kick(double P_over_Q, double hkick, double vkick)
{
  if (!usable_kicks(hkick, vkick))
    return;
  set_KnL(P_over_Q, {cplx(-hkick / mrad_per_rad, vkick / mrad_per_rad)});
}

StaticVector<2> Corrector::get_kick(double P_over_Q) const
{
  const std::vector<cplx> K = get_KnL(P_over_Q);
  if (K.empty())
    return StaticVector<2>(0.0, 0.0);
  return StaticVector<2>(-mrad_per_rad * K[0].real(), mrad_per_rad * K[0].imag());
}
