// Mean energy loss in a medium, applied as a force along each particle's velocity. A step of path
// L takes the particle to the energy whose residual range is R(T) - L (RangeTable.hh): the loss
// integrated along the step, the same through a slab whatever the number of kicks; a particle
// whose range is shorter than its step stops in it (NaN row: the kick marks it lost). Thin steps
// (a loss below 1e-3 of the kinetic energy) take the loss at the energy halfway through the step,
// which agrees with the range to the square of that fraction.
// In a volume (kicks that stand for each particle's time inside since the kick before, lags given)
// the stopping power alone follows that time: between kicks a particle drifts at the speed the
// kick before left, so it arrives early, by half a kick interval per e-fold of speed; the kick
// takes it, energy and place, to where the mean loss brings it in the same time (the flight time
// of the range table), and a particle whose energy that time takes to the table's first node (below
// it the velocity-proportional loss reaches rest only asymptotically) stops at the end of its
// range, at the time it reached that node; an electron that the element's scattering follows in
// pieces (MultipleCoulombScattering::stop_follower) is taken to rest here instead, and the
// scattering decides where along its pieces it stops. Beside an energy straggling the loss keeps to the same
// time: the straggling, drawn along the mean loss's path, shifts the particle's residual range,
// and the particle follows the range table from that shifted range over its time (straggled_in_time).
// Heavy particles lose by the Bethe formula with the density effect delta (DensityEffect.hh), the
// shell correction C/Z (Barkas and Berger's fit in I and beta gamma, valid above beta gamma = 0.13,
// held at its value there below; its I^3 term overestimates heavy media, twice the evaluated
// tables' correction in lead: damped by 1 / (1 + (I / 814 eV)^4), 0.98 in copper, 0.5 in lead) and
// Bloch's term L2 of the charge Q (y = Q alpha / beta)
//   dE/dx = -K Q^2 (Z/A) rho / beta^2 [ 1/2 ln(2 m_e c^2 beta^2 gamma^2 T_max / I^2) - beta^2
//           - delta/2 - C/Z + L2(y) ],  L2 = -y^2 (1.202 - y^2 (1.042 - 0.855 y^2 + 0.343 y^4))
// above 4 MeV per proton mass (T_p = (gamma - 1) m_p, the proton's kinetic energy at the same
// speed); the Barkas term (Q^3) is in the shell fit's share for protons (the evaluated tables of
// water, aluminium and copper leave no room for more above 6 MeV: within 0.5 % with none).
// Slower, where the inner shells stop taking part and Bethe's logarithm fails (it turns negative
// below 2 m_e v^2 = I), they lose by the harmonic mean S = S_L S_H / (S_L + S_H) of two forms
// (Biersack and Ziegler's way of joining the low- and high-velocity regimes):
//   S_L = a (Z/A) rho Z^q (T_p / MeV)^p, Lindhard and Scharff's velocity-proportional electronic
//         stopping (p = 0.505; per atom almost independent of Z, q = -0.90; Z of a compound: its
//         electrons' mean);
//   S_H = K (Z/A) rho / beta^2 [ ln(1 + x + b / x) + s (I / 10 eV Z) / (x + x_s) - beta^2 -
//         delta/2 ],  x = 2 m_e c^2 beta^2 gamma^2 / I times c (Z / 10)^k: Bethe's logarithm kept
//         positive at low speed (b / x) and raised towards the maximum;
// the constants fitted once, the same for every medium given by numbers, to the evaluated proton
// stopping powers and CSDA ranges of water, aluminium and copper from 0.03 to 30 MeV and to lead's
// near its maximum, each medium's worst row weighed alike. The named water carries constants of
// its own in the same forms, fitted to its evaluated table (0.01 to 4 MeV, ranges to 10 MeV), as
// the evaluated tables themselves carry each medium's own low-velocity data. The two forms are
// joined in ln S from 0.876 to 4 MeV (a smooth step in ln T_p). What the stopping reaches against
// the evaluated tables (protons): within 1.3 % from 4 MeV to 1 GeV (1.7 % in copper), 6 % from 0.3
// MeV, and near the maximum (0.03 to 0.3 MeV) within 1.1 % for the named water (its maximum at the
// table's 80 keV) and 14.5 % for media given by numbers (aluminium and lead below the tables, copper
// above them, water by its Z and I below): no form in Z and I follows the real media's scatter
// there (copper's stopping per electron at 80 keV is 0.47 of aluminium's and 1.6 of lead's). Their
// maximum lies at 0.75 (copper) to 1.35 (aluminium) times the tables' energy; CSDA ranges of 1 to
// 10 MeV within 2.4 % (1.1 % for the named water, 3.9 % for water given as one molecule by its Z and
// A, whose low-velocity Z follows from I).
// Alphas (|Q| = 2) take the
// helium effective charge of Ziegler, Biersack and Littmark, (Q_eff / 2)^2 = 1 - exp(-P(ln E)),
// E in keV per atomic mass unit, P their fifth-order polynomial (times their slight enhancement
// near 2 MeV/u, at most the bare charge): 0.68 of 4 at 100 keV/u, 1 from 2 MeV/u; other charges
// Q^2. Below 10 keV per proton mass the loss goes as the velocity (Lindhard and Scharff) from
// the forms' value there: a loss at every energy down to rest, never a gain.
// Nuclear stopping is left out (under 1 % of the protons' loss above 0.1 MeV).
// Electrons of 0.01 to 1000 MeV in water or air take tabulated mass stopping powers (collision
// and radiative), positrons those times the ratio of the formulas below (Bhabha's collision loss
// against Moller's); elsewhere, and in every other medium, their collision loss is the
// electron form of Bethe's (Rohrlich & Carlson, ICRU 37; tau = T / m_e c^2)
//   -K/2 Q^2 (Z/A) rho / beta^2 [ ln(tau^2 (tau + 2) / (2 (I / m_e c^2)^2)) + F(tau) - delta ],
// F from Moller scattering for electrons (largest transfer T/2) and Bhabha's for positrons (T),
// plus bremsstrahlung, E / X0 times (g0^4 + g^4)^(1/4), g = 1 / (1 + (T_r / T)^0.64): the
// low-energy fall of the radiative loss below its high-energy limit, T_r = 10 MeV Z^(-1/3) (fitted
// to the radiative part of the water and air tables: within 3 % from 5 MeV to 1 GeV with T_r
// matched at 1 GeV, 5 % with the Z rule; the total loss within 0.5 % from 2 MeV), and
// g0 = 0.15 Z^0.27 the plateau it levels off at below a few MeV (the non-relativistic
// bremsstrahlung: the water, graphite and aluminium tables' radiative part within 9 % from 10 keV,
// where g alone fell to a tenth of it; lead's at 1 MeV about 3 % low, 32 % with g alone). In water
// and air T_r and a factor below 10 keV are set so that the loss runs on from both ends of the
// tables without a step. The collision bracket is followed down to 4/3 (where the loss's
// logarithmic slope is -1/2) and joined there to a loss in proportion to the velocity.
// No random numbers: rows depend only on the bunch, the medium and the step.
#pragma once

#include <memory>
#include <vector>

#include "DensityEffect.hh"
#include "MatterKinematics.hh"
#include "StepEffect.hh"
#include "Material.hh"
#include "RangeTable.hh"

#include <gsl/gsl_spline.h>

class Element;

class StoppingPower : public StepEffect<StoppingPower> {
  friend class StepEffect<StoppingPower>;
  // Steffen splines of the water and air tables with their accelerator, used by one chunk of a
  // loop at a time (the accelerator remembers the last interval).
  struct SplineSet {
    gsl_interp_accel *accel = nullptr;
    gsl_spline *water = nullptr;
    gsl_spline *air = nullptr;
    SplineSet();
    ~SplineSet();
    SplineSet(const SplineSet &) = delete;
    SplineSet &operator=(const SplineSet &) = delete;
  };

  // The splines of the loop's chunks: a copy builds its own (one per thread), an assignment keeps
  // the target's (the tables are the same for every instance).
  struct SplineSets {
    std::vector<std::unique_ptr<SplineSet>> sets;
    SplineSets() = default;
    SplineSets(const SplineSets &);
    SplineSets &operator=(const SplineSets &) { return *this; }
  };
  // What the last calls left for take_displacements, by bunch: a copy starts without it, an
  // assignment keeps the target's.
  template <class T> struct CallRecord {
    T value{};
    CallRecord() = default;
    CallRecord(const CallRecord &) {}
    CallRecord &operator=(const CallRecord &) { return *this; }
  };

  // The constants of a medium, set with it (set_medium_constants): one value, so that copies
  // take them whole.
  struct MediumConstants {
    DensityEffect density_effect;
    double log_2I2 = 0.0;                     // ln(2 (I / m_e c^2)^2) of the electrons' collision loss
    // Of electrons [0] and positrons [1]:
    double ln_tau_radiative[2] = {0.0, 0.0};  // ln(T_r / m_e c^2) of the radiative loss
    double below_table[2] = {1.0, 1.0};       // below the water or air table: the formula times this
    double radiative_floor = 0.0;             // the radiative loss's low-energy share of E / X0
    // Where the loss turns to the velocity-proportional law of slow particles: (beta gamma)^2 of
    // heavy particles (the same speed whatever the mass: 10 keV per proton mass), and tau = T /
    // m_e c^2 of electrons [0] and positrons [1] (the collision bracket 4/3). 0: no loss.
    double bg2_velocity_law = 0.0;
    double tau_velocity_law[2] = {0.0, 0.0};
    // The Z of the helium effective charge and of the low-energy forms.
    double Z_low = 1.0;
    // The heavy particles' low-velocity forms (class comment): S_L's coefficient [MeV/m] at T_p = 1
    // MeV and its power of T_p; S_H's b, the scale of x and the rise s (I / 10 eV Z) with its x_s.
    // The general constants for a medium given by numbers; the named water's own, fitted to its
    // evaluated table.
    struct LowVelocityForms {
      double scale = 0.0, power = 0.0;
      double log_b = 0.0, x_factor = 1.0, rise = 0.0, rise_from = 1.0;
    } low;
    // The shell correction C/Z: I^2 1e-6 / Z and I^3 1e-9 / Z (I in eV), times the damping of its
    // growth with I in heavy media.
    double shell_I2 = 0.0, shell_I3 = 0.0;
  };

  Material material;
  MediumConstants medium;
  SplineSets spline_sets;  // one per chunk of the running loop
  // Residual ranges of the species met so far (immutable once built; copies share them).
  std::vector<std::shared_ptr<const RangeTable>> ranges;

  // Sets the constants of the medium (after each change of the medium).
  void set_medium_constants();
  // Sets the velocity laws' joins of the medium constants.
  void set_velocity_laws();
  // Sets the low-velocity forms' constants of the medium (after its Z_low).
  void set_low_velocity_forms();
  // (beta gamma)^2 below which heavy particles lose in proportion to their velocity (a speed, the
  // same for every mass; 0 in a medium without electrons).
  double bg2_velocity_law() const { return medium.bg2_velocity_law; }
  // (beta gamma)^2 above which heavy particles lose by Bethe's formula with its corrections alone
  // (4 MeV per proton mass).
  static double bg2_bethe_alone();
  // A heavy particle's loss [MeV/m] (negative) from its total energy E [MeV] and squared momentum
  // P2 [MeV^2/c^2]: Bethe's, joined below to the low-velocity forms (see the class comment).
  double heavy_loss(double mass, double Q, double E, double P2) const;
  // Bethe's loss per unit charge squared [MeV/m] (positive) with the shell correction and the
  // Bloch term of a charge |Q| at (beta gamma)^2 = P2 / mass^2.
  double corrected_bethe(double mass, double Q, double E, double P2) const;
  // The shell correction C/Z of Bethe's stopping number at (beta gamma)^2 = bg2 (held at its
  // value at 8 MeV per proton mass below), from Barkas and Berger's fit in I and beta gamma.
  double shell_correction(double bg2) const;

  // Builds the sets a loop of n chunks needs (the thread count may grow after construction).
  void ensure_spline_sets(size_t n);

  template <class BUNCH>
  BUNCH compute_force_(MatrixNd &force, const BUNCH &bunch, EffectSteps step, const ParticleSelector &selector);
  // In a lattice, the delay [mm/c] that makes the flight over a kick's stretch (crossing c, from the
  // kinetic energy T0 to T1 [MeV]) the slowing's, beyond what the map gives flying the share
  // flown_before of it at the speed before the kick and the rest at the speed after it.
  static double slowing_delay(const RangeTable &table, const Quolvar::matter::Crossing &c, double mass, double T0,
                              double T1, double flown_before);
  // The residual range [m] of a particle of kinetic energy T0 [MeV] (mass [MeV/c^2], charge Q [e];
  // above the table, or without one, T0 over its loss rate).
  double residual_range(const RangeTable *table, double mass, double Q, double T0, size_t set) const;
  // The displacements [mm] in the last time-based calls with lags, by bunch (x, y, z, and the delay
  // [mm/c] of a stop: see take_displacements).
  CallRecord<std::vector<std::pair<const Bunch6dT *, MatrixNd>>> stops;
  // In a lattice, where along the axis from the kick [mm] the particles the mean loss stopped in
  // the last calls ended their range (third column; NaN for the others), by bunch.
  CallRecord<std::vector<std::pair<const Bunch6d *, MatrixNd>>> stops_s;
  // What a volume's kick does to one particle over the time its stretch stands for (see the class
  // comment): the row [MeV/m] (NaN: stopped), the displacement [mm] and the delay [mm/c].
public:
  struct TimedStretch {
    StaticVector<3> row, shift;
    double delay = 0.0;
    double T1 = 0.0;  // [MeV] the kinetic energy at the kick (0: stopped)
    double path = 0.0;  // [m] the path travelled in the time (to the end of the range for a stop)
    double after = 0.0;  // [mm/c] from leaving its element (through a face) to the kick
    double speed = 0.0;  // [c] at the kick
  };

private:
  // deficit [m]: the particle's residual range is that of its energy less this (a straggled loss).
  // curvature [1/m]: of the element's own path (a bend's), along which one that left through the
  // exit face flew (0: straight).
  TimedStretch timed_stretch(const RangeTable &table, const ParticleT &p, const Quolvar::matter::Crossing &c,
                             double dt, double lag, size_t set, double deficit = 0.0, double curvature = 0.0) const;
  // A volume's kick over the time dt [mm/c] (lag [mm/c]) of a particle still in its table:
  // timed_stretch, to rest for one stopped whose straggling beside (`followed`) decides.
  TimedStretch timed_row(const RangeTable &table, const ParticleT &p, const Quolvar::matter::Crossing &c, double dt,
                         double lag, bool followed, size_t set, double curvature = 0.0) const;
  // [m] The path to the face through which a particle of the crossing c that left within its
  // stretch left (the table's Ts, range R0 [m], as in timed_stretch): the tracking between the
  // kicks flew it at the momentum the kick before left, on a curved path (curvature [1/m]) longer
  // than the one its falling momentum bends it onto.
  double path_to_face(const RangeTable &table, const ParticleT &p, const Quolvar::matter::Crossing &c, double Ts,
                      double R0, double curvature, size_t set) const;
  // The course of a particle (kinetic energy T0 [MeV], the table's Ts, range R0 [m] and flight F0
  // [m] of its own range: see timed_stretch) over its time dt [mm/c] inside, lag [mm/c] before
  // the kick, `drift` [m] the drift's path inside: whether it is inside at the kick (one that left
  // on the drift's path may still be on its way to the face), the time [m] over which it moves
  // inside up to the kick, the path L [m] and the energy T1 [MeV] there (0: stopped; for one that
  // left, at the face), and its time inside t_in [m].
  struct Course {
    bool inside = false;
    double time = 0.0, L = 0.0, T1 = 0.0, t_in = 0.0;
  };
  Course course(const RangeTable &table, double mass, double Q, double T0, double Ts, double R0, double F0, double dt,
                double lag, double drift, size_t set) const;
  // The path [m] along which the mean loss takes a particle of kinetic energy T0 [MeV] in the flight
  // time ct [m] (F(T0) > ct): the table's for a thick step, the midpoint in time for a thin one.
  double path_in_flight(const RangeTable &table, double mass, double Q, double T0, double ct, size_t set) const;

  // dE_dx for the kinetic energy T [MeV]: the form the step's two evaluations take, without a
  // square root or hypot to get there.
  double dE_dx_kinetic(double mass, double Q, double T, size_t set) const;
  // The tabulated loss [MeV/m] of electrons (Q < 0) in water and air for 0.01 <= T <= 1000 MeV, in
  // `loss`, and of positrons (Q > 0), the electrons' times the ratio of the formulas' losses
  // (Bhabha's collision loss against Moller's); false (loss untouched) outside the tables.
  bool tabulated(double mass, double Q, double T, size_t set, double &loss) const;
  // The loss [MeV/m] of an electron (Q < 0) or positron by the formulas (collision and radiative).
  double electron_loss(double Q, double T) const;
  // The electrons' collision loss [MeV/m], velocity-proportional below tau_join.
  double electron_collision_loss(double Q, double tau, double ln_tau) const;
  // The range table of a species, built on the calling thread when it is new.
  const RangeTable &range_table(double mass, double Q);

public:
  // X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]. A medium that Material refuses throws
  // std::invalid_argument.
  StoppingPower(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  StoppingPower(const std::string &name);
  StoppingPower(const Material &m);
  // A copy has spline sets of its own; assignment copies the medium and the owner and keeps the
  // target's sets (the tables are the same for every instance) and its records of the last calls.
  StoppingPower(const StoppingPower &other) = default;
  StoppingPower &operator=(const StoppingPower &other) = default;
  ~StoppingPower() override;

  void init();      // one spline set per thread
  void finalize();  // releases the sets

  const Material &get_material() const { return material; }
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<StoppingPower>(*this); }
  // In a volume (lags given), a particle whose residual range ends inside the stretch of path its
  // time stands for is taken back along its path to where the range ends: the stretch lies behind
  // it, its middle |beta| lag back. Alone (no straggling beside it), the stopping power moves every
  // particle it slows to where the mean loss brings it in its time, and gives a stop's delay (the
  // fourth column, [mm/c]): how much later than its drift to that place the slowing particle got there.
  bool take_displacements(MatrixNd &shift, const Bunch6dT &bunch) override;
  // In a lattice, a particle the mean loss stops (no straggling beside it to decide) is listed
  // where its range ended.
  Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector) override;
  bool take_displacements(MatrixNd &shift, const Bunch6d &bunch) override;
  using StepEffect<StoppingPower>::compute_force;


  // In a volume, the path [m] along which this loss takes a particle (mass [MeV/c^2], charge Q
  // [e], kinetic energy T0 [MeV], range table `table`) still inside its element at the kick, over
  // the time dt [mm/c] its stretch stands for (lag [mm/c] from the stretch's mean time to the
  // kick; drift [m] its drift's path inside): the path the kick's row and place follow, along which
  // the straggling and the scattering beside it are drawn. NaN when the kick keeps to the drift's
  // path (the particle left through a face before the kick, or no table) or stops the particle at
  // the end of its range. `inside`, when given, tells whether the particle is inside at the kick
  // (one that left on the drift's path may still be on its way to the face); `stops`, whether the
  // mean loss stops it within the time (this loss's kick then takes it to rest, or hands it on).
  double timed_path(const RangeTable *table, double mass, double Q, double T0, double dt, double lag, double drift,
                    bool *inside = nullptr, bool *stops = nullptr) const;
  // Whether a volume's kick (time dt [mm/c], lag [mm/c]) follows the time of a particle of kinetic
  // energy T0 [MeV] whose straggling a rider draws: a heavy particle still inside, with a table.
  bool straggles_in_time(const RangeTable *table, double mass, double T0, double dt, double lag) const;
  // What a straggling adds, in a volume, to this loss's kick of a heavy particle still inside its
  // element (straggles_in_time) whose straggled loss shifted its residual range by `deficit` [m]
  // (more loss: positive): the particle follows the range table from that shorter range over its
  // time (its path, energy and place; or it stops at the end of that range, at the table's flight
  // time to it). The row [MeV/m] (NaN: stopped), the displacement [mm] and the delay [mm/c] that,
  // added to this loss's own (its row to rest when the mean loss alone stops the particle), give
  // that; T1 [MeV] the energy at the kick (0: stopped) and path [m] its path in the time.
  TimedStretch straggled_in_time(const RangeTable &table, const ParticleT &p, const Quolvar::matter::Crossing &c,
                                 double dt, double lag, double deficit) const;

  // Mean loss per unit length [MeV/m] (negative) of a particle of mass [MeV/c^2], charge Q [e]
  // and momentum P [MeV/c] in the medium, through spline set `set` for the tabulated branch.
  double dE_dx(double mass, double Q, double P, size_t set) const;
  // The spline set argument of a caller that may run on any thread (no accelerator).
  static constexpr size_t any_thread = size_t(-1);
  // The range tables of the species of the particles the selector accepts, built on the calling
  // thread before a loop reads them.
  template <class P>
  void prepare_ranges(const std::vector<P> &particles, const ParticleSelector &selector);
  // The table of a species among those built (nullptr if none).
  const RangeTable *find_range_table(double mass, double Q) const;
  // Whether a species loses energy here, so that it has a range.
  bool has_range(double mass, double Q) const;
  // The kinetic energy [MeV] after a path L [m] from T0: the range table's for a thick step, the
  // midpoint rule for a thin one (or without a table); 0 or less when the particle stops.
  double step_kinetic(const RangeTable *table, double mass, double Q, double T0, double L, size_t set) const;
  // The same from T0's place in its table (table.first() < T0 <= table.top(): RangeTable::at), for
  // a caller that has it (the residual range there among it).
  double step_kinetic(const RangeTable &table, const RangeTable::Position &at, double mass, double Q, double T0,
                      double L, size_t set) const;
  // A loss [MeV] that the step's mean loss is sure to exceed, from the loss rate at T0 alone: for a
  // thin step (see step_kinetic) a little below the rate times L, else 0.
  double thin_loss_below(double mass, double Q, double T0, double L) const;
  // The electrons' and positrons' radiative loss [MeV/m] (negative) at the kinetic energy T [MeV]
  // (part of dE_dx; 0 for other particles).
  double radiative_dE_dx(double mass, double Q, double T) const;

  // Bethe formula with the density effect alone [MeV/m] (it turns into a gain below 2 m_e v^2 = I;
  // the loss above 4 MeV per proton mass is this with the shell correction and Bloch's term).
  static double bethe(const Material &m, double mass, double Q, double P);
  // The kinetic energy [MeV] below which a particle of this mass loses in proportion to its velocity.
  double slow_below(double mass, double Q) const;
  // Residual range [m] of a particle of kinetic energy T [MeV]: the path over which the mean loss
  // brings it to rest.
  double range(double mass, double Q, double T);
  // Whether a mass [MeV/c^2] is an electron's (electrons and positrons take the electron forms).
  static bool electron_like(double mass);
  // The largest energy [MeV] one collision gives an atomic electron, for a particle of kinetic
  // energy T [MeV]: half of T for an electron (the two are alike, the faster one is the one that
  // goes on: Moller), all of it for a positron (Bhabha), 2 m_e c^2 (beta gamma)^2 / (1 + 2 gamma r
  // + r^2) (r = m_e / M) for a heavier particle.
  static double largest_transfer(double mass, double Q, double T);
  // Bohr's variance of the loss per unit path [MeV^2/m] in the medium m at the kinetic energy T
  // [MeV], with the largest transfer finite: xi T_max (1 - beta^2 / 2) per path, xi = K/2 Q^2
  // (Z/A) rho / beta^2 per path. The range tables carry it along the slowing (RangeTable.hh).
  static double loss_variance_rate(const Material &m, double mass, double Q, double T);
  // The first stopping power among the effects of the element `holder` (null without one): the
  // mean loss that the element's scattering and straggling compose with.
  static std::shared_ptr<StoppingPower> of(const std::shared_ptr<Element> &holder);
};
