// Multiple Coulomb scattering in a medium: at each collective-effect step every particle's
// momentum is turned by a random angle. |P| is kept to rounding at every angle: the row is the one
// whose kick gives the turned momentum exactly (MatterKinematics.hh, change_row). A particle
// turned past a right angle in an s-based element cannot go on along the axis and is lost where
// the kick acts; in a volume it goes on, turned (at most by pi).
//
// The default model (Wentzel and Fruehwirth switches on) draws the deflection from Moliere's
// theory of the screened Rutherford law: single collisions of the density
//   n(theta) dtheta = 2 chi_c^2 theta dtheta / (theta^2 + chi_a^2)^2   up to theta_max,
// with chi_c^2 = 4 pi N_A r_e^2 (m_e z / (p beta))^2 rho x sum_i w_i Z_i (Z_i + 1) (the nuclei and,
// through Z + 1, their electrons; w_i atoms per gram / N_A), Moliere's screening angle
// chi_a^2 = chi_0^2 (1.13 + 3.76 (alpha Z z / beta)^2) with chi_0 = hbar / (p 0.885 a_0 Z^(-1/3))
// (its log averaged over a compound's nuclei with the weights of chi_c^2) and theta_max a
// radian, where the small-angle law ends: point nuclei, as in Moliere's theory (the nuclear form
// factor would narrow the core of 10 X0 of tungsten by about 4 %). An electron's or positron's
// collisions with the nuclei (their Z^2 share of Z (Z + 1)) carry the spin (Mott) factor of the Dirac
// equation, the exact ratio R(theta; Z, beta) of a point nucleus to Rutherford's cross section
// (MottFactor.hh), in the single collisions and in the Gaussian's variance alike (the Gaussian adds
// chi_c^2 / 2 times the integral of (R - 1) dv / v below the cut); heavier particles keep the law
// without it. The collisions below a cut angle theta_cut add up to a Gaussian
// (variance chi_c^2 (ln(1 + theta_cut^2 / chi_a^2) - theta_cut^2 / (theta_cut^2 + chi_a^2)) / 2
// per plane); those above it are drawn one by one (a Poisson number, each angle from the law,
// a uniform azimuth). The cut belongs to the step (to each piece of a step followed in pieces):
// it is set where the step has about 20 / L^2 collisions above it (L the logarithm of the
// Gaussian's variance), which keeps the Gaussian's excess kurtosis below a tenth, and a step of
// fewer than 200 collisions in all draws every collision. Each step's draw is then its own
// collisions', and any number of steps composes to the slab: the kick count changes nothing.
// With the Wentzel switch off and the Fruehwirth switch on, the core is a Gaussian of Highland's
// width
//   theta_0 = 13.6 MeV Q / (beta p) sqrt(x/X0) (1 + c ln(x_t Q^2 / (X0 beta^2)))
// (x the step's path, x_t the path through the whole element that holds the effect, shared out
// among its steps in proportion to their thickness), with the single collisions beyond four
// times the slab's theta_0 on top of it (the core being the slab's, so is its tail's start). With the Fruehwirth switch off the deflection is one
// Gaussian: of Highland's width, or of Wentzel's, the r.m.s. of the whole law (electron and
// nuclear screening). Every momentum and every step length >= 0 gives a finite deflection; only
// a particle below the medium's excitation energy (stopped) gets a NaN row from Wentzel's width.
//
// When a stopping power acts in the same element, the particle slows along the step (the range
// table gives its kinetic energy at every depth): the squared angles scale with the step's
// integral of dx / (p beta)^2 (chi_c^2 of Moliere's theory with energy loss, and the square of
// Highland's and Wentzel's widths), Moliere's ln chi_a^2 is averaged along the step with the same
// weight, and the deflection turns the momentum the step's mean loss leaves, with the row that,
// summed with the stopping power's, gives that momentum in the drawn direction (the flight time
// of the step under the summed kick included). One kick then gives the angles of many. When the
// element also holds an energy straggling (the first scattering and the first straggling of its
// list pair up, in either order), this effect draws the straggling's fluctuation too
// (EnergyStraggling.hh) and turns the momentum the whole loss leaves: the loss and the turn
// compose, and no step gives energy however far it turns. An electron whose step the straggling
// follows in pieces (it radiates) scatters along the same pieces (ScatteringPieces): each piece
// turns it by an angle drawn from that piece's own energy and path, its way is summed piece by
// piece, and in an s-based element it is lost at the first piece that turns it past a right
// angle, where that piece ends: a thick step then turns, moves and loses electrons as many thin
// ones do, its energy falling inside it.
#pragma once

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "StepEffect.hh"
#include "Material.hh"
#include "MatterKinematics.hh"
#include "EnergyStraggling.hh"
#include "MottFactor.hh"

class Element;
class EnergyStraggling;
class RangeTable;
class StoppingPower;
struct ScatteringPieces;

class MultipleCoulombScattering : public StepEffect<MultipleCoulombScattering> {
  friend class StepEffect<MultipleCoulombScattering>;
public:
  // What the kernel needs of the medium, computed once per call. Wentzel's width adds the
  // screened nuclear and electron scattering of every element of the medium: one for an element,
  // each constituent of a compound weighted by its atoms per gram.
  struct Nucleus {
    double Z;            // atomic number
    double atoms_per_g;  // [mol/g] mass fraction / A, the element's atoms per gram of medium over N_A
    double N_nuc;        // nuclear screening term
    double I_e;          // [MeV] electron excitation energy 16 Z^0.9 eV
    double weight;       // Z (Z + 1) atoms_per_g / sum_ZZ1: the nucleus' share of chi_c^2
    double coulomb;      // 3.76 (alpha Z)^2: Moliere's Coulomb term of the screening is coulomb (z / beta)^2
  };
  struct Medium {
    double X0;           // [cm]
    double density;      // [g/cm^3]
    double Zp, Ap;       // effective Z (1 for a compound without composition) and A = Z / (Z/A)
    double cbrt_A;       // A^(1/3) of the effective element, at least 1 (the nuclear radius over r0)
    double u0;           // nuclear-size cut over the screening angle of the effective element
    double N_nuc;        // nuclear screening term of the effective element
    double I_e;          // [MeV] electron excitation energy 16 Z^0.9 eV of the effective element
    std::array<Nucleus, Material::max_constituents> nuclei;
    size_t n_nuclei;
    // Moliere's numbers of the medium.
    double sum_ZZ1;      // [mol/g] sum over the nuclei of Z (Z + 1) atoms_per_g
    double ln_chi0p2;    // weighted mean of ln (chi_0 p)^2 [ln (MeV/c)^2]: Thomas-Fermi angle times p
    // The spin (Mott) factor of the nuclei for electrons [0] and positrons [1] (MottFactor.hh),
    // once attached (null: Rutherford's law alone).
    std::array<const Quolvar::mott::Table *, 2> spin = {nullptr, nullptr};
    explicit Medium(const Material &m);
    // Fetches (building at the first use) the spin factor's tables for the charges asked.
    void attach_spin_factor(bool electrons, bool positrons);
    // The table for a particle of this mass [MeV/c^2] and charge [e]: an electron's or a
    // positron's when attached; null for every other particle.
    const Quolvar::mott::Table *spin_factor(double mass, double Q) const;
  };
  // The slowing of one particle over its step by the stopping power of the element (inactive
  // without one, or when the particle stops in the step: the stopping power marks it), and the
  // change of |P| the turn composes with (`composes`: the row turns P0 to P_end, less the
  // stopping power's row of the loss to P1; else it keeps |P|).
  struct Slowing {
    bool active = false;     // J and ln_chi_a2 hold
    bool composes = false;   // P1 and P_end hold
    double T1 = std::numeric_limits<double>::quiet_NaN();  // [MeV] kinetic energy the mean loss leaves
    double P1 = 0.0;         // [MeV/c] |P| after the step's mean loss
    double P_end = 0.0;      // [MeV/c] |P| the turn leaves: P1, or that of the whole loss with straggling
    double J = 1.0;          // integral of dx / (p beta)^2 over the step, over L / (p0 beta0)^2 (1: none)
    double ln_chi_a2 = 0.0;  // [ln rad^2] ln chi_a^2 averaged along the step with the weight 1 / (p beta)^2
    // Where along the step the particle scatters, per path: the mean depth and its r.m.s. spread
    // with the same weight (uniform, 1/2 and 1 / sqrt(12), unless the slowing is followed along
    // a thick step, where the scattering gathers towards its end).
    double centre = 0.5, spread = 0.28867513459481287;
  };
  // The displacement across the stretch of path a kick stands for, drawn with its angle: the
  // Gaussian part's own displacement h sigma z / sqrt(12) (z a normal deviate per plane, beside
  // the angle's), the angle's h theta / 2 from the middle, and each single collision's angle times
  // its way to the end from a uniform place along the stretch; less what the kick's place gives
  // the turned particle by the stretch's end, (b - s_kick) theta. In the particle's frame. Along
  // a slowing the scattering's mean place and spread follow its weight 1 / (p beta)^2 (Slowing):
  // the angle's lever is taken from that place, and 1 / sqrt(12) becomes the spread.
  struct Spread {
    double h = 0.0;       // [mm] the stretch the kick stands for
    double offset = 0.0;  // [mm] the kick's place less the middle of that stretch, along the motion
    double rms = 0.28867513459481287;  // r.m.s. of the place of scattering along the stretch, per h
    StaticVector<2> d;    // [mm] the displacement drawn (x, y of the particle's frame)
    StaticVector<2> angle;  // [rad] the turn drawn with it (its size the angle, as the row turns)
    // In a volume, the stretch ends before its kick by more than a rounding (1e-9 of it): the
    // particle left the element on the way (one inside at the kick has its stretch end there).
    bool ends_before_kick() const { return offset > 0.5 * h * (1.0 + 1e-9); }
  };
  // Models of the width and of the draw.
  struct Model {
    double log_term = 0.0;
    bool fruehwirth = true;
    bool wentzel = true;
    // The shortest pieces of an electron's step followed in pieces, over the default ones
    // (ScatteringPieces::least_piece): below 1, finer (the answer converges as it falls; a knob
    // of the convergence tests, not of the physics).
    double piece_floor = 1.0;
  };

private:
  Material material;
  Model model;

  template <class BUNCH>
  BUNCH compute_force_(MatrixNd &force, const BUNCH &bunch, EffectSteps step, const ParticleSelector &selector) const;
  // The displacements of the last s-based calls by bunch, until the element takes them.
  mutable std::vector<std::pair<const Bunch6d *, MatrixNd>> shifts;
  mutable std::vector<std::pair<const Bunch6dT *, MatrixNd>> shifts_t;  // of the time-based calls with lags
  // The energy straggling whose fluctuation this effect draws with its turn: the first of the
  // list of `holder` when this effect is the first scattering of that list (null otherwise).
  const EnergyStraggling *straggling_beside(const std::shared_ptr<Element> &holder) const;

public:
  // X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]
  MultipleCoulombScattering(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0)
    : material(X0, Z, A, density, I) {}
  MultipleCoulombScattering(const std::string &name) : material(name) {}
  MultipleCoulombScattering(const Material &m) : material(m) { material.validate(); }

  void enable_log_term() { model.log_term = 0.038; }
  void disable_log_term() { model.log_term = 0.0; }
  void enable_fruehwirth_model() { model.fruehwirth = true; }
  void disable_fruehwirth_model() { model.fruehwirth = false; }
  void enable_wentzel_model() { model.wentzel = true; }
  void disable_wentzel_model() { model.wentzel = false; }
  // The pieces' floor over the default one (Model::piece_floor): > 0 and finite, else
  // std::invalid_argument.
  void set_piece_floor(double scale);
  const Model &get_model() const { return model; }
  const Material &get_material() const { return material; }

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<MultipleCoulombScattering>(*this); }

  // The s-based form also draws the displacement of each particle across the stretch of its
  // element the kick stands for (take_displacements), the kick at S_mm standing for the grid's
  // share of the element around it: [0, dS] at the entrance, [L - dS, L] at the exit, centred
  // inside.
  Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector) override;
  bool take_displacements(MatrixNd &shift, const Bunch6d &bunch) override;
  // In a volume (lags given), the displacement across the stretch of path each particle's time
  // inside stands for, the kick acting where the particle is, its lag after the stretch's middle.
  bool take_displacements(MatrixNd &shift, const Bunch6dT &bunch) override;
  using StepEffect<MultipleCoulombScattering>::compute_force;
  // A lattice's s-based kicks with the depth of the same medium before the element (MediumContext):
  // a particle turned back through the element's entrance goes on in the slab before it.
  Beam compute_force_in_medium(std::valarray<MatrixNd> &forces, const Beam &beam, double S_mm, double dS_mm,
                               const ParticleSelector &selector, const MediumContext &medium) override;
  using StepEffect<MultipleCoulombScattering>::compute_force_in_medium;

  // Whether the element `after` continues the medium of `before`, its neighbour upstream, for a
  // particle turned back through its entrance: their lists hold effects of the same kinds in the
  // same order, the first scattering of each the same medium and model, and `before` has a length
  // and kicks (MediumContext::before).
  static bool continues(const Element &before, const Element &after);

  // The scattering of `holder` that follows in pieces an electron whose mean range the stopping
  // power `sp` (the holder's first) sees end within its time in a volume, or within the straight
  // path of its step in a lattice, when no straggling follows it: the first scattering of the
  // list, in a medium with a radiation length (null if none). The stopping power's row takes such
  // an electron to rest and this one's row back to what its pieces leave: it stops where their
  // path ends inside the medium, or goes on from the face (or the step's end) they reached. (A
  // lattice's electron at a wide angle, whose slanted path is longer than its range, still turns
  // forward or back on the way: stopped outright, half a range of aluminium at one kick let a
  // point fewer 1 MeV electrons through than at a hundred.)
  static const MultipleCoulombScattering *stop_follower(const std::shared_ptr<Element> &holder,
                                                        const StoppingPower *sp);
  // The particles it so follows: electrons and positrons the selector lets it draw for.
  template <class P>
  static bool follows_stop(const P &p, const ParticleSelector &selector);

  // The force row [MeV/m] of one particle (mass [MeV/c^2], charge Q [e]) crossing the step c
  // (whose L_medium, when positive, is the path through the whole medium: Highland's log term
  // and the start of its tail belong to it; Moliere's cut belongs to the step), with the deviates drawn
  // from `draw`: gaussian() twice for the Gaussian models; for the default and Highland's core
  // with its tail, uniform() in pairs until a pair lies in the unit circle (the polar method's
  // two normal deviates of the core; none when every collision is drawn), uniform() once (the
  // count of single collisions), then uniform() twice per collision (angle, azimuth), and for an
  // electron or positron in a medium whose spin factor is attached, once more (whether the
  // collision is kept: the spin factor over its bound). A neutral
  // particle or an empty path gives a zero row; a kick beyond |P| turns by more than a right
  // angle (an s-based crossing then gets NaN: the particle is lost); a stopped particle (Wentzel
  // width below the excitation energy) gets NaN. With an
  // active `slow` the draws are the same and the angles those of the slowing particle; when it
  // composes, the row turns |P| from P0 to slow.P_end, to be summed with the stopping power's row
  // of the loss to slow.P1.
  // With `spread`, the row also draws the displacement across the stretch (Spread): two more
  // normal deviates after the angle's (the polar pair's uniforms for Moliere's and Highland's
  // core, gaussian() twice for the Gaussian models) and one more uniform per single collision
  // kept, after its other draws.
  template <class Deviates>
  static StaticVector<3> row(const Medium &medium, const Model &model, double mass, double Q,
                             const Quolvar::matter::Crossing &c, Deviates &&draw, const Slowing &slow = Slowing(),
                             Spread *spread = nullptr);

private:
  // The parts of one call: what all its particles share, and one particle's row.
  struct Pass;
  template <class BUNCH>
  void begin_pass(Pass &pass, const BUNCH &bunch, EffectSteps step, const ParticleSelector &selector) const;
  template <class P>
  void one_particle(Pass &pass, size_t i, const P &p, EffectSteps step, const ParticleSelector &selector,
                    Quolvar::matter::EngineDeviates &draw, std::optional<Quolvar::ParticleStream> &straggling_engine,
                    const RangeTable *&table, const RangeTable *&straggling_table, MatrixNd &force) const;
  // A heavy particle's thick step with a straggling, followed in pieces along its own slowing
  // from the mean loss's kinetic energy T1 [MeV] (in a volume, where it straggles in time, along
  // the path its straggled range takes it in its time: `in_time`, with c and spread the path's):
  // the change of its momentum, or where it stops.
  // Particle i's mean slowing over its step (in a volume, the path of its time: c.L, whether it
  // is inside at the kick, and whether the stopping power hands it on, the mean loss stopping it
  // in that time: handed_on), and the stretch its kick stands for (`spread`).
  template <class P>
  Slowing slowing_of(Pass &pass, size_t i, const P &p, EffectSteps step, const ParticleSelector &selector,
                     bool target, const RangeTable *&table, Quolvar::matter::Crossing &c, bool &on_its_way,
                     bool &handed, Spread &spread) const;
  // Whether this scattering follows particle i (the mean loss stopping it in its time, or over
  // its step's straight path: `stops`) in pieces for the stopping power (stop_follower).
  template <class P>
  static bool handed_on(const Pass &pass, const P &p, const ParticleSelector &selector, bool stops);
  // In a volume, what the pieces and the particle's own time make of one that left its element
  // during the stretch (true: its own course left); its time (`in_time`) and way beyond the face.
  template <class P>
  static bool settle_left(Pass &pass, size_t i, const P &p, EffectSteps step, const Quolvar::matter::Crossing &c,
                          const Slowing &slow, const RangeTable *table, bool on_its_way, bool inside,
                          const EnergyStraggling::Change &change, ScatteringPieces &pieces,
                          std::optional<StoppingPower::TimedStretch> &in_time);
  // A stop moved by the turns on the way to it: that of a heavy particle the mean loss stops
  // within its stretch (`mean_stop`: its range table), else the one own_slowing_change worked out.
  static void place_stop(Pass &pass, size_t i, const Quolvar::matter::Crossing &c, const RangeTable *mean_stop,
                         ScatteringPieces &pieces);
  template <class P>
  EnergyStraggling::Change own_slowing_change(Pass &pass, size_t i, const P &p, EffectSteps step,
                                              Quolvar::ParticleStream &straggling_engine, const RangeTable &table,
                                              double T1, bool straggles_in_time, Quolvar::matter::Crossing &c,
                                              Spread &spread, ScatteringPieces &pieces,
                                              std::optional<StoppingPower::TimedStretch> &in_time) const;
  // Particle i's row (and displacement) from one draw over its step (`stretch` the stretch it
  // stands for), or from the pieces that followed it.
  StaticVector<3> drawn_row(Pass &pass, size_t i, const Quolvar::matter::Crossing &c, double mass, double Q,
                            Spread stretch, Slowing slow, const EnergyStraggling::Change &change,
                            Quolvar::matter::EngineDeviates &draw) const;
  static StaticVector<3> followed_row(Pass &pass, size_t i, const Quolvar::matter::Crossing &c, const Spread &stretch,
                                      const Slowing &slow, const EnergyStraggling::Change &change,
                                      const ScatteringPieces &pieces);
};

// One particle's scattering followed along the pieces in which the energy straggling paired with
// the scattering follows an electron's slowing (EnergyStraggling::radiating_along): each piece
// turns the direction by an angle drawn (MultipleCoulombScattering::row's draws) from the piece's
// energy at its start, its path, and its slowing, and the particle's place is summed piece by
// piece (each piece's own spread of places included). In the particle's frame at the step's
// start (z along its velocity), places in mm of the stretch the kick stands for.
struct ScatteringPieces {
  const MultipleCoulombScattering::Medium &medium;
  const MultipleCoulombScattering::Model &model;
  Quolvar::matter::EngineDeviates &draw;
  double mass = 0.0, Q = 0.0;  // [MeV/c^2], [e]
  double L_medium = 0.0;       // [m] path through the whole medium (0: unknown)
  double mm_per_m = 0.0;       // [mm/m] of the stretch's path per path
  // The axis the step advances along, in this frame: in an s-based element the laboratory's,
  // (-beta_x, -beta_y, beta_z) / |beta|, and a particle whose direction d has d . axis <= 0 is
  // lost; in a volume the element's, turned to the particle's way, for a particle that left the
  // element during the step; zero for one that stayed inside, whose path is its time's. Along an
  // axis the pieces end where they have advanced `goal` along it, as far as the step's straight
  // path did (a piece turned away from the axis goes further for less advance), unless the
  // particle's time ends first (`longest`).
  StaticVector<3> axis = StaticVector<3>(0.0, 0.0, 0.0);
  double goal = 0.0;           // [mm]
  bool losing = false;         // the particle can be lost on the way back (s-based)
  // [mm] along the axis from the stretch's start to the element's entrance (at most 0): an s-based
  // particle turned back is followed on through the medium, turning forward again or leaving
  // back through the entrance, where it is lost (backscattered); -infinity where the entrance is
  // not known (a turn past a right angle then loses the particle)
  double entrance = -std::numeric_limits<double>::infinity();
  // [mm] along the axis from the stretch's start to the element's other face (at most 0), for a
  // volume's particle that left its element during the stretch: pieces that turn back and reach
  // it leave there instead, the rest of the time going on straight; -infinity: none
  double face_behind = -std::numeric_limits<double>::infinity();
  double longest = std::numeric_limits<double>::infinity();  // [m] of path at most
  // what the pieces did
  bool followed = false;       // the step was followed in pieces
  bool lost = false;           // the s-based particle left back through the entrance (or turned back)
  bool was_turned_back = false;  // a piece turned it back against the axis
  bool astray = false;           // a piece turned it past a right angle (from the axis, or from its start)
  StaticVector<3> direction = StaticVector<3>(0.0, 0.0, 1.0);
  StaticVector<3> place = StaticVector<3>(0.0, 0.0, 0.0);  // [mm] from the stretch's start
  double path = 0.0;           // [m] followed
  bool ran_out = false;         // the mean slowing ended on the way (follow_slowing)
  double end_path = std::numeric_limits<double>::quiet_NaN();  // [m] of path where it ended
  StaticVector<3> end_place = StaticVector<3>(0.0, 0.0, 0.0);  // [mm] where it ended
  // [mm] A volume's particle that left its element before the kick: its own way from the face to
  // the kick, at its own speed (the stopping power places it there along its velocity; NaN: none).
  double beyond = std::numeric_limits<double>::quiet_NaN();
  // The piece of path L [m] over which the kinetic energy falls from T_start to T_end [MeV]:
  // false when it loses the particle (the following ends there).
  bool piece(double T_start, double T_end, double L);
  // Where the pieces of the crossing c end, across the stretch `spread` of the kick's step [mm or
  // mm/c] (s-based with `shifting`, time-based with `lagged` displacements).
  void aim(const Quolvar::matter::Crossing &c, const MultipleCoulombScattering::Spread &spread, double step,
           bool shifting, bool lagged);
  // A volume's particle that left its element of length `length` [mm] during the stretch (z_mid
  // [mm] the middle of its stretch inside on the element's axis): the face behind its pieces, the
  // other one than the face it left by.
  void aim_behind(const Quolvar::matter::Crossing &c, const MultipleCoulombScattering::Spread &spread, double z_mid,
                  double length);
  // A volume's particle inside its element of length `length` [mm] at the kick (z_kick [mm] on the
  // element's axis; with `at_middle`, for one its slowing keeps inside but the drift took out, the
  // middle of its stretch inside): both faces, ahead (the goal) and behind, along the element's
  // axis turned to its way. Pieces that reach a face leave the medium there and the rest of the
  // time goes on straight (they went on scattering and slowing beyond it: 1 MeV electrons through
  // half their range of aluminium at one kick interval per crossing: 36.0 % through for the
  // lattice's 38.5 %).
  void aim_within(const Quolvar::matter::Crossing &c, const MultipleCoulombScattering::Spread &spread, double z_kick,
                  double length, bool at_middle);
  // The path [m] of the pieces at the kinetic energy T [MeV]: the one over which the core's mean
  // square angle (both planes, Rossi's width without the log term, 2 (13.6 MeV Q / p beta)^2 L /
  // X0) reaches piece_angle^2, so that no piece turns the particle by much more than piece_angle.
  double piece_path(double T) const;
  // Straight on over the path L [m] in the direction now (no turn).
  void straight(double L);
  // Follows the step of path L [m] (at most: less when the particle leaves its element on the
  // way) from the kinetic energy T0 [MeV] along the mean slowing of `sp` (range table `table`) in
  // pieces of piece_path, each at most a tenth of the residual range; in an s-based element, or
  // for a volume's particle that left its element, the step then goes on straight in the last
  // direction to the goal along the axis: the path of a particle turned inside the step is longer
  // than its advance, as much as a turn at each piece's middle makes it (the mean detour of
  // Gaussian angles exactly, at any piece size). Returns the kinetic energy the mean loss leaves
  // at the end of the path followed; 0 when the mean range ends on the way (ran_out; the path
  // followed on straight to the goal, as a particle of a longer own range goes on).
  // With `own`, along the particle's own slowing (its straggling drawn beforehand) instead.
  double follow_slowing(const StoppingPower &sp, const RangeTable *table, double T0, double L,
                        const EnergyStraggling::OwnSlowing *own = nullptr);
  // A volume's heavy particle that stops within its stretch, over the path L [m] to its stop from
  // the kinetic energy T0 [MeV] (along `own`, its own slowing, when given): its way there followed
  // in pieces of its own (this one's medium and deviates), and what their turns change of the
  // place its range gives straight along its velocity: the stop nearer by the detour, and aside by
  // the lateral place they reach ([mm], in this frame).
  StaticVector<3> detour_to_stop(const StoppingPower &sp, const RangeTable &table, double T0, double L,
                                 const EnergyStraggling::OwnSlowing *own) const;
  // [mm] that change for this particle's stop, when worked out (NaN: none)
  StaticVector<3> stop_detour = StaticVector<3>(std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0);
  // The advance along the start's direction per path of the pieces: up to where the mean range
  // ended when it did (the pieces then go on straight), else over the whole path followed.
  double advance_at_end() const
  {
    if (ran_out && end_path > 0.0)
      return end_place[2] / (mm_per_m * end_path);
    return path > 0.0 ? place[2] / (mm_per_m * path) : 1.0;
  }
  // The turn a piece stands for, in radians of the core's r.m.s. angle (both planes).
  static constexpr double piece_angle = 0.05;
  // Turned back against the axis (an s-based particle then goes on in pieces).
  bool turned_back() const { return dot(direction, axis) <= 0.0; }
  // Followed on through the medium behind the step's start (an s-based particle whose entrance is
  // known), where it may turn back and forth.
  bool wanders() const { return losing && std::isfinite(entrance); }
  // The most pieces of a step of path L [m] cut `count` times at the shortest, once `count` are
  // followed, for a particle of residual range R [m] at the step's start: `count` (each piece at
  // least L / count, their path reaches L), but for one followed through the medium that turned
  // back on the way or has advanced less than half its goal, which is followed as far as its range
  // takes it (its path, not the step's, sets how many pieces it needs).
  double most_pieces_of(double count, double L, double R) const
  {
    const bool astray = wanders() && L > 0.0 && R > L && (was_turned_back || dot(place, axis) < 0.5 * goal);
    return astray ? count * std::min(2.0 * R / L, most_range_steps) : count;
  }
  // An electron followed through the medium that its residual range R [m] (at the mean loss,
  // taken range_rejection times) cannot carry to the goal nor back out through the entrance: it
  // stops within R of where it is now, which is where it is taken to stop (range rejection: its
  // wandering there no longer changes whether it leaves).
  bool cannot_leave(double R) const
  {
    if (!wanders() || !(R >= 0.0))
      return false;
    const double depth = dot(place, axis), reach = range_rejection * mm_per_m * R;  // [mm]
    return reach < goal - depth && reach < depth - entrance;
  }
  static constexpr double range_rejection = 2.0;  // (a margin over the straggling of what is left)
  // The shortest piece [m] for a residual range R [m]: once turned past a right angle, a particle
  // scatters about the medium (its direction's memory lost), where pieces of a hundredth of its
  // range follow where it goes as well as the shorter ones its angles ask for at low energy, whose
  // number grows without bound as it slows down. Before, heading on, its pieces keep within a
  // fifth of a per cent of its range, a step of a few kicks cut as finely as one of many (pieces of
  // a hundredth turned a 1 MeV electron in lead by 0.5 rad each, and how many kicks cut a slab
  // changed its transmission).
  double least_piece(double R) const
  {
    return R > 0.0 ? model.piece_floor * (astray ? astray_range_share : heading_range_share) * R : 0.0;
  }
  static constexpr double astray_range_share = 0.01;
  static constexpr double heading_range_share = 0.002;
  // The shortest piece [m] at the kinetic energy T [MeV] that Moliere's draw can take as a sum:
  // the path of least_collisions collisions, whose draw sums those below its cut as a Gaussian and
  // takes a few above it one by one (a shorter piece draws every collision, hundreds a piece), unless
  // that path would turn the particle by more than coarsest_angle: then the path of that turn (as
  // piece_path reckons it). Coarser pieces show in the share a slab lets through (pieces of 0.2 rad
  // let a third to half a point fewer 1 MeV electrons through half their range of aluminium at
  // one kick; finer ones than 0.1 rad give the same). Only with the default model (the others draw
  // a few deviates a piece at any length).
  double resolved_piece(double T) const;
  static constexpr double least_collisions = 250.0;  // (a margin over the draw's 200)
  static constexpr double coarsest_angle = 0.1;      // [rad]
  static constexpr double most_range_steps = 1e3;  // (of the step's path: a bound on the work)
  // The path [m] to the step's end, going on in the direction now: to the goal along the axis,
  // or to the end of the particle's time (for one turned back, or without an axis).
  double path_ahead() const
  {
    const double time_left = longest - path, rate = dot(direction, axis);  // [m], advance per path
    if (rate < 0.0 && std::isfinite(face_behind))
      return std::min(time_left, (face_behind - dot(place, axis)) / (mm_per_m * rate));
    return rate > 0.0 ? std::min(time_left, (goal - dot(place, axis)) / (mm_per_m * rate)) : time_left;
  }
  // The advance along the axis per path, in the direction now.
  double heading() const { return dot(direction, axis); }
  // The last piece's turn sent the particle back from the face it was reaching (`before` the
  // heading it had): followed on rather than ended there.
  bool turned_from(double before) const
  {
    const double now = heading();
    return before > 0.0 ? now <= 0.0 : before < 0.0 && now >= 0.0;
  }
  // After a step's last piece (of path `last` [m]), which was to take the particle to the goal
  // along its heading before the piece: the turn at the piece's middle changed that heading, and
  // the piece ends off the goal's plane by the first order of that turn, beyond it or short of it
  // alike. Either way the particle is moved along its way after the turn to the goal, and `last`
  // changed by as much, when that way is at most the half piece after the turn: the turn then
  // stands for the collisions of the path to the plane, give or take as much on either side.
  // (Taken back only from beyond, a piece that ended there had drawn the collisions of the way
  // back, which the next step draws again: the more steps of about a piece, the more turns.) One
  // left further short goes on in more pieces (true), scattering and slowing over the rest of its
  // way as over its path. (Made up straight at any length, that way went without loss or turn, and
  // a step cut in many kicks let a particle near a right angle advance that way free at each.)
  bool short_of_goal(double &last);
  // Left through the other face (behind) rather than the goal's, before its time ended.
  bool left_behind() const
  {
    const double z = dot(place, axis);
    return std::isfinite(face_behind) && z - face_behind < goal - z;
  }
};
