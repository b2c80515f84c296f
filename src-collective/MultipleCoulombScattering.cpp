#include "MultipleCoulombScattering.hh"
#include "MultipleCoulombScatteringParts.hh"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "Element.hh"
#include "EnergyStraggling.hh"
#include "MottFactor.hh"
#include "RangeTable.hh"
#include "StoppingPower.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "messages.hh"
#include "parallel_for.hh"
#include "rng.hh"
#include "interrupt.hh"

namespace {
  constexpr double ln2 = 0.6931471805599453;
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
  // Thomas-Fermi angle times momentum, hbar c / (0.885 a_0) [MeV/c rad] (times Z^(1/3)), and the
  // fine-structure constant.
  constexpr double thomas_fermi_MeV = 197.3269804 / (0.885 * 52917.72109);
  constexpr double fine_structure = 1.0 / 137.035999084;
  // Moliere's screening: chi_a^2 = chi_0^2 (1.13 + 3.76 (alpha Z z / beta)^2), its Coulomb term.
  constexpr double moliere_coulomb = 3.76;
}

namespace {
  // Screening parameter and nuclear screening term of an element of atomic number Z and mass A.
  double screening_u0(double Z, double A) { return 52631.57894736843 / std::cbrt(A * Z); }
  double nuclear_term(double u0)
  {
    const double u02 = u0 * u0;
    return 1.0 / (1.0 + u02) + std::log(1.0 + u02) - 0.5 - ln2;
  }
  double excitation_MeV(double Z) { return 16.0 * std::pow(Z, 0.9) / 1e6; }
}

MultipleCoulombScattering::Medium::Medium(const Material &m)
{
  X0 = m.X0;
  density = m.density;
  Zp = m.Z == 0.0 ? 1.0 : m.Z;
  Ap = Zp / m.Z_A;
  cbrt_A = std::cbrt(std::max(1.0, Ap));
  u0 = screening_u0(Zp, Ap);
  N_nuc = nuclear_term(u0);
  I_e = excitation_MeV(Zp);
  if (m.Z == 0.0 && m.n_constituents > 0) {
    // A compound of known composition scatters on the nuclei and electrons of its elements.
    n_nuclei = m.n_constituents;
    for (size_t i = 0; i < n_nuclei; ++i) {
      const Material::Constituent &c = m.constituents[i];
      nuclei[i] = {c.Z, c.mass_fraction / c.A, nuclear_term(screening_u0(c.Z, c.A)), excitation_MeV(c.Z)};
    }
  } else {
    n_nuclei = 1;
    nuclei[0] = {Zp, 1.0 / Ap, N_nuc, I_e};
  }
  // Moliere's numbers: chi_c^2 sums Z (Z + 1) over the atoms; the logarithms of the angles are
  // averaged with the same weights.
  sum_ZZ1 = 0.0;
  for (size_t i = 0; i < n_nuclei; ++i)
    sum_ZZ1 += nuclei[i].Z * (nuclei[i].Z + 1.0) * nuclei[i].atoms_per_g;
  ln_chi0p2 = 0.0;
  for (size_t i = 0; i < n_nuclei; ++i) {
    Nucleus &n = nuclei[i];
    n.weight = n.Z * (n.Z + 1.0) * n.atoms_per_g / sum_ZZ1;
    n.coulomb = moliere_coulomb * (fine_structure * n.Z) * (fine_structure * n.Z);
    const double chi0p = thomas_fermi_MeV * std::cbrt(n.Z);
    ln_chi0p2 += n.weight * 2.0 * std::log(chi0p);
  }
}

namespace {
  // The spin factor needs the Dirac-Coulomb phases of the lowest partial waves, real up to this
  // alpha Z (a medium of Z beyond about 130, given by numbers, scatters without it).
  constexpr double largest_alpha_Z = 0.95;
}

void MultipleCoulombScattering::Medium::attach_spin_factor(bool electrons, bool positrons)
{
  for (int sign = 0; sign < 2; ++sign) {
    if (spin[sign] || !(sign == 0 ? electrons : positrons))
      continue;
    // each nucleus' share of chi_c^2, of which Z^2 of Z (Z + 1) is the nucleus' own (the rest is
    // its electrons', left to Rutherford's law)
    std::vector<std::pair<double, double>> elements;
    bool spinless = false;
    for (size_t i = 0; i < n_nuclei; ++i) {
      const Nucleus &n = nuclei[i];
      spinless |= !(fine_structure * n.Z < largest_alpha_Z);
      elements.emplace_back(sign == 0 ? n.Z : -n.Z, n.weight * n.Z / (n.Z + 1.0));
    }
    if (spinless) {
      static std::atomic<bool> told{false};  // (once a run: every call builds its medium)
      if (!told.exchange(true))
        Quolvar::warning() << "multiple Coulomb scattering: Z beyond " << largest_alpha_Z / fine_structure
                           << ", electrons and positrons scatter without the spin factor\n";
      return;
    }
    spin[sign] = &Quolvar::mott::table_of(elements);
  }
}

const Quolvar::mott::Table *MultipleCoulombScattering::Medium::spin_factor(double mass, double Q) const
{
  if (!StoppingPower::electron_like(mass) || std::fabs(Q) != 1.0)
    return nullptr;
  return spin[Q < 0.0 ? 0 : 1];
}


void MultipleCoulombScattering::set_piece_floor(double scale)
{
  if (!(scale > 0.0) || !std::isfinite(scale))
    throw std::invalid_argument("MultipleCoulombScattering::set_piece_floor: the scale must be positive and finite");
  model.piece_floor = scale;
}

namespace {
  using Quolvar::scattering::p_beta2, Quolvar::scattering::ln_screening2;
  // A heavy particle's step losing more than this share of its kinetic energy follows its own
  // slowing in pieces (thinner steps: the fluctuation is drawn over the pieces' path).
  constexpr double own_slowing_above = 0.01;
  // A volume's particle that left its element during the stretch follows its own slowing when the
  // mean loss leaves it less than this share of its residual range at the face: about eight range
  // stragglings of a proton, ten of an alpha, three of a muon, and several times the detour.
  constexpr double own_near_face = 0.1;
  // A volume's particle whose lag exceeds half its time inside by more than this share of it left
  // its element before the kick (its place is then the middle of its stretch inside): the rounding
  // of a difference of the run's times, as the stopping power takes it.
  constexpr double drift_left_rounding = 1e-6;
  // Steps losing less than this fraction eps of the kinetic energy take the slowing at the energy
  // halfway through: the midpoint rule's relative error in the integrals, about
  // (eps d ln (p beta)^2 / d ln T)^2 / 24, stays below 1e-4.
  constexpr double thin_loss = 0.02;
  // Panels [in ln T] of the 4-point Gauss-Legendre rule along a thick step's slowing: the
  // integrand, dR/d ln T / (p beta)^2, changes by a few times the panel over one.
  constexpr double slowing_panel = 0.25;
  constexpr double gl_x[4] = {0.06943184420297371, 0.33000947820757187, 0.6699905217924281, 0.9305681557970262};
  constexpr double gl_w[4] = {0.17392742256872692, 0.3260725774312731, 0.3260725774312731, 0.17392742256872692};


  // The kinetic energy [MeV] of (p beta)^2 = y2: T^2 + (2 m - y) T - y m = 0 for y = p beta.
  double kinetic_of_p_beta2(double mass, double y2)
  {
    const double y = std::sqrt(y2), b = 2.0 * mass - y;
    return 0.5 * (std::sqrt(b * b + 4.0 * y * mass) - b);
  }


  // The slowing of a particle (mass, Q, kinetic energy T0, momentum P0) over the path L [m] by the
  // stopping power `sp` (range table `table` of the species, may be null): the integrals along
  // the path, dx = -dR = -(dR/d ln T) d ln T, down to the energy the step leaves.
  MultipleCoulombScattering::Slowing slowing_over(const StoppingPower &sp, const RangeTable *table,
                                                  const MultipleCoulombScattering::Medium &medium, double mass,
                                                  double Q, double T0, double P0, double L)
  {
    MultipleCoulombScattering::Slowing s;
    const double T1 = sp.step_kinetic(table, mass, Q, T0, L, StoppingPower::any_thread);
    s.T1 = T1;
    if (!(T1 > 0.0) || !(T1 < T0))
      return s;  // stops in the step (the stopping power marks it), or loses nothing
    s.active = s.composes = true;
    s.P1 = P0 + Quolvar::matter::momentum_change(mass, T0, P0, T1);
    s.P_end = s.P1;
    const double pb0 = p_beta2(mass, T0);
    if (T0 - T1 < thin_loss * T0 || !table || T0 > table->top()) {
      const double T_mid = 0.5 * (T0 + T1);
      s.J = pb0 / p_beta2(mass, T_mid);
      s.ln_chi_a2 = ln_screening2(medium, mass, Q, T_mid);
      return s;
    }
    const double u0 = std::log(T0), u1 = std::log(T1);
    const int panels = std::max(1, int(std::ceil((u0 - u1) / slowing_panel)));
    const double h = (u0 - u1) / panels;
    // integrals of dx, dx / (p beta)^2, and ln chi_a^2, the depth and its square times it
    double path = 0.0, weight = 0.0, ln_sum = 0.0, at_sum = 0.0, at2_sum = 0.0;
    const double R0 = table->range(T0);
    for (int k = 0; k < panels; ++k)
      for (int g = 0; g < 4; ++g) {
        const double T = std::exp(u1 + (k + gl_x[g]) * h);
        const double dx = gl_w[g] * h * table->slope(T), f = dx / p_beta2(mass, T);
        const double depth = R0 - table->range(T);  // [m] from the step's start
        path += dx, weight += f, ln_sum += f * ln_screening2(medium, mass, Q, T);
        at_sum += f * depth, at2_sum += f * depth * depth;
      }
    s.J = pb0 * weight / path;  // the mean of (p0 beta0 / p beta)^2 over the path
    s.ln_chi_a2 = ln_sum / weight;
    const double mean = at_sum / weight;
    s.centre = mean / path;
    s.spread = std::sqrt(std::max(0.0, at2_sum / weight - mean * mean)) / path;
    return s;
  }
}


const EnergyStraggling *MultipleCoulombScattering::straggling_beside(const std::shared_ptr<Element> &holder) const
{
  // The first scattering of the element's list and its first straggling pair up, wherever they
  // stand in it (EnergyStraggling::carried() finds the same pair).
  if (!holder)
    return nullptr;
  const MultipleCoulombScattering *first = nullptr;
  const EnergyStraggling *straggling = nullptr;
  for (const auto &effect : holder->collective_effects) {
    if (!first)
      first = dynamic_cast<const MultipleCoulombScattering *>(effect.get());
    if (!straggling)
      straggling = dynamic_cast<const EnergyStraggling *>(effect.get());
  }
  if (first != this || !straggling)
    return nullptr;
  return straggling->held_by(holder) ? straggling : nullptr;  // the one that knows it is carried
}

template <class BUNCH>
void MultipleCoulombScattering::begin_pass(Pass &pass, const BUNCH &bunch, EffectSteps step,
                                           const ParticleSelector &selector) const
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  // The thickness of the whole medium: the length of the element holding the effect (none for an
  // effect without an element, whose steps then stand alone).
  pass.holder = owner.lock();
  const Element *frame = step.medium.element ? step.medium.element : pass.holder.get();
  pass.curvature = frame ? frame->path_curvature() : 0.0;
  // Electrons and positrons scatter on the nuclei with the spin factor of their charge.
  bool electrons = false, positrons = false;
  for (size_t i = 0; i < N && !(electrons && positrons); ++i)
    if (StoppingPower::electron_like(particles[i].mass) && std::fabs(particles[i].Q) == 1.0)
      (particles[i].Q < 0.0 ? electrons : positrons) = true;
  if (pass.m.fruehwirth && (electrons || positrons))
    pass.medium.attach_spin_factor(electrons, positrons);
  // The medium the caller knows, when it describes this effect's element: a volume's slab of
  // adjacent elements, the depth of the same medium before a lattice's.
  const bool own_medium = pass.holder && step.medium.element == pass.holder.get();
  pass.thickness = pass.holder ? pass.holder->get_length() : 0.0;
  if (own_medium && step.medium.span != 0.0)
    pass.thickness = step.medium.span;
  pass.whole_slab = pass.thickness > 0.0 && std::isfinite(pass.thickness);
  if (own_medium)
    pass.before = step.medium.before;
  // The stopping power acting beside this effect slows the particles along each step.
  pass.sp = StoppingPower::of(pass.holder);
  if (pass.sp)
    pass.sp->prepare_ranges(particles, selector);
  // The straggling paired with this effect in the element's list: its fluctuation is drawn here,
  // from its own streams of each particle (their call key drawn after this effect's), with the turn.
  pass.straggling = straggling_beside(pass.holder);
  if (pass.straggling && pass.straggling->draws(step.common)) {
    pass.straggling->prepare(particles, selector, pass.sp.get());
    pass.straggling_draws.emplace();
  }
  // The displacements across the stretch of the element an s-based kick stands for: the kick at
  // S stands for [0, dS] at the entrance, [L - dS, L] at the exit, a stretch centred on it inside.
  // Its third column: for a particle the pieces of its step lose, where along the axis [mm] from
  // the kick (NaN for the others).
  constexpr bool s_based = std::is_same_v<BUNCH, Bunch6d>;
  pass.shifting = s_based && pass.whole_slab && std::isfinite(step.at_mm) && step.common != 0.0;
  if (pass.shifting) {
    const double L_mm = 1e3 * pass.thickness, h = std::min(std::fabs(step.common), L_mm);
    pass.stretch.h = h;
    pass.stretch.offset =
      (step.common > 0.0 ? 1.0 : -1.0) * (step.at_mm - std::clamp(step.at_mm, 0.5 * h, L_mm - 0.5 * h));
    pass.shift.setZero(Eigen::Index(N), 3);
    pass.shift.col(2).setConstant(not_a_number);
  }
  // In a volume, the kick turns each particle where it is, its lag after the middle of the stretch
  // of path its time inside stands for: it is moved across that stretch as well (Spread, with the
  // offset |beta| lag), in its bunch's axes.
  pass.lagged = !s_based && step.lag != nullptr;
  pass.timed = pass.lagged && pass.sp;
  if (pass.timed || (s_based && pass.sp)) {
    pass.follows_stops = stop_follower(pass.holder, pass.sp.get()) == this;
    pass.straggler = EnergyStraggling::follower_of(pass.holder, pass.sp.get(), step.common);
  }
  if (pass.lagged)  // (and the delays of the stops a straggling in time places)
    pass.shift.setZero(Eigen::Index(N), 4);
}

namespace {
  // The turn applies to the momentum the whole loss leaves (the mean loss's, if any, and the
  // fluctuation's, `change`, or the mean slowing's to T_along [MeV] when followed in pieces
  // without a fluctuation), or the fluctuation's row (NaN: the particle stops) adds to it.
  void compose(MultipleCoulombScattering::Slowing &slow, const Quolvar::matter::Crossing &c, double mass,
               const EnergyStraggling::Change &change, double T_along)
  {
    const bool slowing = !std::isnan(T_along);
    const bool goes_on = change.drawn ? std::isfinite(change.whole) : slowing && T_along > 0.0;
    if (!goes_on || !(change.drawn || slowing))
      return;
    if (!slow.active)  // no mean loss, or the stopping power's to rest (the straggling decides)
      slow.P1 = slow.T1 <= 0.0 ? 0.0 : std::fabs(c.Pc);
    slow.composes = true;
    slow.P_end = change.drawn
                   ? std::fabs(c.Pc) + change.whole
                   : std::fabs(c.Pc) + Quolvar::matter::momentum_change(mass, c.E - mass, std::fabs(c.Pc), T_along);
  }
}

template <class P>
EnergyStraggling::Change MultipleCoulombScattering::own_slowing_change(
  Pass &pass, size_t i, const P &p, EffectSteps step, Quolvar::ParticleStream &straggling_engine,
  const RangeTable &table, double T1, bool straggles_in_time, Quolvar::matter::Crossing &c, Spread &spread,
  ScatteringPieces &pieces, std::optional<StoppingPower::TimedStretch> &in_time) const
{
  Quolvar::matter::EngineDeviates fluctuate{straggling_engine};
  const EnergyStraggling::OwnSlowing own_slowing = pass.straggling->own_slowing(p, c, &table, fluctuate);
  if (straggles_in_time) {
    in_time = Quolvar::scattering::timed_straggling(*pass.sp, table, p, c, step, i,
                                                    own_slowing.deficit_to(std::max(0.0, T1)));
    // the pieces follow its own path in its time when that keeps it inside up to the kick; one
    // that reaches the face before the kick keeps the drift's path to the face and its stretch
    if (in_time->T1 > 0.0 && in_time->after == 0.0) {
      c.L = in_time->path;
      spread.h = 1e3 * c.L, spread.offset = 0.5 * spread.h;
      pieces.aim(c, spread, step[i], pass.shifting, pass.lagged);
      pieces.face_behind = -std::numeric_limits<double>::infinity();  // (inside: no face it left by)
    }
  }
  const bool stops_in_time = in_time && !(in_time->T1 > 0.0);
  if (stops_in_time && in_time->path > 0.0)
    pieces.stop_detour = pieces.detour_to_stop(*pass.sp, table, c.E - p.mass, in_time->path, &own_slowing);
  const double T_end = stops_in_time ? 0.0 : pieces.follow_slowing(*pass.sp, &table, c.E - p.mass, c.L, &own_slowing);
  EnergyStraggling::Change change;
  change.drawn = true;
  if (T_end > 0.0 && !pieces.ran_out) {
    change.whole = Quolvar::matter::momentum_change(p.mass, c.E - p.mass, std::fabs(c.Pc), T_end);
    change.along = 0.0;  // (the turn composes the whole change)
  } else
    change.stop_at = pieces.end_path;
  return change;
}

template <class P>
MultipleCoulombScattering::Slowing MultipleCoulombScattering::slowing_of(Pass &pass, size_t i, const P &p,
                                                                         EffectSteps step,
                                                                         const ParticleSelector &selector, bool target,
                                                                         const RangeTable *&table,
                                                                         Quolvar::matter::Crossing &c, bool &on_its_way,
                                                                         bool &handed, Spread &spread) const
{
  Slowing slow;
  bool stops = false;  // the mean loss stops it in its time
  if (target && pass.sp && c.L > 0.0 && pass.sp->has_range(p.mass, p.Q)) {
    if (!table || table->mass != p.mass || table->Q != p.Q)
      table = pass.sp->find_range_table(p.mass, p.Q);
    // in a volume, the path of the particle's time along the slowing, where the stopping power
    // takes it (the drift kept the speed of the kick before)
    if (pass.timed)
      if (const double L = pass.sp->timed_path(table, p.mass, p.Q, c.E - p.mass, step[i], (*step.lag)[i], c.L,
                                               &on_its_way, &stops);
          std::isfinite(L))
        c.L = L;
    slow = slowing_over(*pass.sp, table, pass.medium, p.mass, p.Q, c.E - p.mass, std::fabs(c.Pc), c.L);
    if constexpr (std::is_same_v<P, Particle>)
      stops = !(slow.T1 > 0.0);  // (over the step's straight path, as the stopping power sees it)
  }
  // an electron whose mean range ends within its time (in a lattice, along its step's straight
  // path), which the stopping power takes to rest: it goes on in pieces over the drift's path (the
  // step), stopping where the mean range ends along them (inside the medium), or leaving it by a
  // face before (reaching the step's end: this row then gives back what it keeps)
  handed = handed_on(pass, p, selector, stops);
  if (handed) {
    slow = Slowing();
    slow.T1 = 0.0;
  }
  if (target && pass.whole_slab)
    c.L_medium = pass.thickness * Quolvar::matter::obliquity(p);
  if (pass.lagged && step[i] != 0.0) {
    spread.h = 1e3 * c.L;                                 // [mm] the path of the particle's time
    spread.offset = on_its_way ? 0.5 * spread.h : 1e3 * c.L * (*step.lag)[i] / step[i];  // [mm] |beta| lag
  }
  return slow;
}

template <class P>
bool MultipleCoulombScattering::handed_on(const Pass &pass, const P &p, const ParticleSelector &selector, bool stops)
{
  return stops && pass.follows_stops && !(pass.straggler && pass.straggler->follows(p, selector)) &&
         follows_stop(p, selector);
}

template <class P>
void MultipleCoulombScattering::one_particle(Pass &pass, size_t i, const P &p, EffectSteps step,
                                             const ParticleSelector &selector, Quolvar::matter::EngineDeviates &draw,
                                             std::optional<Quolvar::ParticleStream> &straggling_engine,
                                             const RangeTable *&table, const RangeTable *&straggling_table,
                                             MatrixNd &force) const
{
  Quolvar::matter::Crossing c = Quolvar::matter::crossing(p, step[i], pass.curvature);
  const bool target = Quolvar::matter::is_random_target(p, selector);
  bool on_its_way = false;  // a volume's particle inside at the kick (the drift had taken it out)
  bool handed = false;      // a volume's electron the stopping power hands on (stop_follower)
  Spread spread = pass.stretch;  // the stretch this particle's kick stands for
  Slowing slow = slowing_of(pass, i, p, step, selector, target, table, c, on_its_way, handed, spread);
  // an electron whose straggling follows its step in pieces scatters along them; other particles
  // that the mean loss slows without stopping them in the step follow its slowing in pieces here
  ScatteringPieces pieces{pass.medium, pass.m, draw, p.mass, p.Q, c.L_medium};
  const bool followable = straggling_engine && target && StoppingPower::electron_like(p.mass);
  const bool scatters = !followable && target && table && p.Q != 0.0 && c.L > 0.0 && pass.medium.X0 > 0.0 &&
                        std::isfinite(pass.medium.X0);
  // a heavy particle's thick step with straggling follows the particle's own slowing (beyond the
  // mean range too: the stopping power's row takes it to rest, and its own range decides); in a
  // volume, one still inside at the kick, and one that left its element during the stretch with
  // the mean residual range at the face within the last part of its range, where its own range
  // decides whether it got out (the mean slowing over the pieces' longer way stopped every
  // particle whose mean range ended near the face, where half of them get through); one that left
  // sooner draws its straggling over the pieces' path
  const bool inside = !pass.lagged || !spread.ends_before_kick();
  const bool near_end = table && !(slow.T1 > 0.0 && c.E - p.mass <= table->top() &&
                                   table->range(slow.T1) > own_near_face * table->range(c.E - p.mass));
  const bool own = scatters && (inside || near_end) && straggling_engine && !StoppingPower::electron_like(p.mass) &&
                   slow.T1 < (1.0 - own_slowing_above) * (c.E - p.mass) && c.E - p.mass <= table->top();
  const bool slowing = scatters && (own || slow.T1 > 0.0 || handed);
  if (followable || slowing) {
    pieces.aim(c, spread, step[i], pass.shifting, pass.lagged);
    if constexpr (std::is_same_v<P, ParticleT>)
      if (pass.lagged && pass.whole_slab) {
        if (!inside)
          pieces.aim_behind(c, spread, p.Z, 1e3 * pass.thickness);
        else  // (the drift's time inside ended before the kick: it gives the stretch's middle)
          pieces.aim_within(c, spread, p.Z, 1e3 * pass.thickness,
                            (*step.lag)[i] > 0.5 * step[i] * (1.0 + drift_left_rounding));
      }
  }
  // in a lattice's slab of known place, one turned back goes on through the medium behind the
  // stretch's start, as far back as the entrance (its depth from the slab's entrance [mm]), or
  // that of the first of the adjacent elements of the same medium the slab was cut into
  if (pieces.losing && pass.shifting && step.common > 0.0)
    pieces.entrance = -std::max(0.0, step.at_mm - pass.stretch.offset - 0.5 * pass.stretch.h) - 1e3 * pass.before;
  // in a volume, a heavy particle still inside follows its time from its straggled range
  std::optional<StoppingPower::TimedStretch> in_time;
  const bool straggles_in_time = pass.timed && straggling_engine && target && table &&
                                 pass.sp->straggles_in_time(table, p.mass, c.E - p.mass, step[i], (*step.lag)[i]);
  // (the crossing of the path the pieces followed, and the energy its mean loss leaves)
  Quolvar::matter::Crossing along = c;
  double T_along = slow.T1;
  EnergyStraggling::Change change;
  if (own) {
    change = own_slowing_change(pass, i, p, step, *straggling_engine, *table, slow.T1, straggles_in_time, c, spread,
                                pieces, in_time);
  } else if (slowing) {
    T_along = pieces.follow_slowing(*pass.sp, table, c.E - p.mass, c.L);
    along.L = pieces.path;
  }
  if (straggling_engine && !own) {
    Quolvar::matter::EngineDeviates fluctuate{*straggling_engine};
    change = pass.straggling->change_of(p, selector, along, pass.sp.get(), straggling_table, fluctuate, T_along,
                                        followable ? &pieces : nullptr);
    if (straggles_in_time && change.drawn)
      in_time = Quolvar::scattering::timed_straggling(
        *pass.sp, *table, p, c, step, i, Quolvar::scattering::pieces_deficit(*table, change, p.mass, c, along.L));
  }
  if (!target)
    return;
  const bool left = settle_left(pass, i, p, step, c, slow, table, on_its_way, inside, change, pieces, in_time);
  if (in_time && !left)
    Quolvar::scattering::take_time(change, *in_time, p.mass, c);
  compose(slow, c, p.mass, change, slowing ? T_along : not_a_number);
  const StaticVector<3> F = pieces.followed ? followed_row(pass, i, c, spread, slow, change, pieces)
                                            : drawn_row(pass, i, c, p.mass, p.Q, spread, slow, change, draw);
  force(i, 0) = F[0], force(i, 1) = F[1], force(i, 2) = F[2];
  if (in_time)
    Quolvar::scattering::place_in_time(pass.shift, i, *in_time);
  // a heavy particle that the mean loss alone stops within its stretch (no straggling)
  const bool mean_stops = (pass.lagged || pass.shifting) && scatters && !straggling_engine &&
                          !StoppingPower::electron_like(p.mass) && std::isfinite(slow.T1) && !(slow.T1 > 0.0) &&
                          c.E - p.mass <= table->top();
  place_stop(pass, i, c, mean_stops ? table : nullptr, pieces);
}

StaticVector<3> MultipleCoulombScattering::drawn_row(Pass &pass, size_t i, const Quolvar::matter::Crossing &c,
                                                     double mass, double Q, Spread spread, Slowing slow,
                                                     const EnergyStraggling::Change &change,
                                                     Quolvar::matter::EngineDeviates &draw) const
{
  const Spread lagged_stretch = spread;  // before the row follows the slowing
  StaticVector<3> F = row(pass.medium, pass.m, mass, Q, c, draw, slow, pass.shifting || pass.lagged ? &spread : nullptr);
  if (pass.shifting) {
    const StaticVector<3> lab = Quolvar::matter::to_lab(c.beta, StaticVector<3>(spread.d[0], spread.d[1], 0.0));
    pass.shift(Eigen::Index(i), 0) = lab[0], pass.shift(Eigen::Index(i), 1) = lab[1];
    if (change.drawn && std::isnan(change.along) && std::isfinite(change.stop_at))  // where its own range ended
      pass.shift(Eigen::Index(i), 2) =
        1e3 * change.stop_at * c.beta[2] / Quolvar::scaled_norm(c.beta[0], c.beta[1], c.beta[2]) -
        (0.5 * pass.stretch.h + pass.stretch.offset);
  }
  if (pass.lagged)
    Quolvar::scattering::volume_shift_row(pass.shift, i, c, lagged_stretch, spread, slow, std::isfinite(F[0]),
                                          change);
  if (change.drawn && !slow.composes)
    F += Quolvar::matter::along_velocity(c.beta, change.along);
  if (change.drawn && std::isnan(change.along))  // the fluctuation stops it, whatever the turn
    return StaticVector<3>(not_a_number, not_a_number, not_a_number);
  return F;
}

template <class BUNCH>
BUNCH MultipleCoulombScattering::compute_force_(MatrixNd &force, const BUNCH &bunch, EffectSteps step,
                                                const ParticleSelector &selector) const
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  force.setZero(Eigen::Index(N), 3);
  if (step.whole(N) == 0 || material.X0 == 0.0)
    return BUNCH();
  Pass pass(material, model);
  begin_pass(pass, bunch, step, selector);
  const Quolvar::ParticleKeys keys = step.keys(particles);
  Quolvar::for_each_block(N, [&](size_t lo, size_t hi) {
    const RangeTable *table = nullptr, *straggling_table = nullptr;
    for (size_t i = lo; i < hi; ++i) {
      Quolvar::poll_interrupt();  // (an electron followed in pieces through a thick step takes a while)
      const uint64_t key = keys(i, particles[i].get_id());
      Quolvar::ParticleStream engine = pass.draws.stream(key);
      Quolvar::matter::EngineDeviates draw{engine};
      std::optional<Quolvar::ParticleStream> straggling_engine;
      if (pass.straggling_draws)
        straggling_engine.emplace(pass.straggling_draws->stream(key));
      one_particle(pass, i, particles[i], step, selector, draw, straggling_engine, table, straggling_table, force);
    }
  });
  if constexpr (std::is_same_v<BUNCH, Bunch6d>) {
    if (pass.shifting)
      Quolvar::matter::keep_displacements(shifts, bunch, pass.shift);
  } else {
    if (pass.lagged)
      Quolvar::matter::keep_displacements(shifts_t, bunch, pass.shift);
  }
  return BUNCH();
}

Bunch6d MultipleCoulombScattering::compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                                                 const ParticleSelector &selector)
{
  EffectSteps step(dS_mm);
  step.at_mm = S_mm;
  return compute_force_(force, bunch, step, selector);
}

Beam MultipleCoulombScattering::compute_force_in_medium(std::valarray<MatrixNd> &forces, const Beam &beam, double S_mm,
                                                      double dS_mm, const ParticleSelector &selector,
                                                      const MediumContext &medium)
{
  Beam created;
  if (forces.size() != beam.size())
    forces.resize(beam.size());
  for (size_t i = 0; i < beam.size(); ++i) {
    EffectSteps step(dS_mm);
    step.medium = medium;
    step.at_mm = S_mm;
    created.append(compute_force_(forces[i], beam[i], step, selector));
  }
  return created;
}

bool MultipleCoulombScattering::take_displacements(MatrixNd &shift, const Bunch6d &bunch)
{
  return Quolvar::matter::take_kept(shifts, bunch, shift);
}

bool MultipleCoulombScattering::take_displacements(MatrixNd &shift, const Bunch6dT &bunch)
{
  return Quolvar::matter::take_kept(shifts_t, bunch, shift);
}

template void MultipleCoulombScattering::begin_pass<Bunch6d>(Pass &, const Bunch6d &, EffectSteps,
                                                            const ParticleSelector &) const;
template void MultipleCoulombScattering::begin_pass<Bunch6dT>(Pass &, const Bunch6dT &, EffectSteps,
                                                             const ParticleSelector &) const;
template Bunch6d MultipleCoulombScattering::compute_force_<Bunch6d>(MatrixNd &, const Bunch6d &, EffectSteps,
                                                                    const ParticleSelector &) const;
template Bunch6dT MultipleCoulombScattering::compute_force_<Bunch6dT>(MatrixNd &, const Bunch6dT &, EffectSteps,
                                                                      const ParticleSelector &) const;
