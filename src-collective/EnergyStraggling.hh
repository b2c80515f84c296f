// Energy straggling in a medium: the random fluctuation of each particle's energy loss about the
// mean (which stopping power applies), drawn from the Landau (kappa < 0.01), Vavilov
// (0.01 <= kappa <= 10) or Gaussian (kappa > 10) distribution, kappa = xi / T_max being the ratio
// of the typical loss xi to the largest transfer to one electron. Each draw has mean zero and the
// variance xi T_max (1 - beta^2/2) of the loss (Bohr's, with the largest transfer finite), so
// that the fluctuations of the steps add up to those of the whole slab. The Landau branch leaves
// out the rare transfers beyond the cut that keeps that variance. Beside a stopping power the
// particle slows along the step, and the collision fluctuation is scaled to the variance
// gathered along that slowing and carried to the step's end (each depth's deficit grows as the
// stopping power: RangeTable.hh), so that a slab's spread does not depend on the kick count.
// Electrons and positrons also straggle by bremsstrahlung: a step of t radiation lengths keeps
// the fraction exp(-X) of the energy, X Gamma-distributed with shape t / ln 2 (Bethe and
// Heitler's thick-target law, whose steps compose exactly: the shapes add), t being the step's
// radiative loss (that of stopping power, E / X0 less at low energy) over E. The fluctuation is
// the drawn loss less its mean E (1 - exp(-t)); a photon takes at most the kinetic energy.
// Beside a stopping power an electron's step is followed in pieces of at most a hundredth of a
// radiation length, each drawing its collision and radiative fluctuations from the energy the
// pieces before it left: the collision loss adds and the radiation multiplies, and only followed
// in that order along the path do they give the stopped share and the spectrum of a thick target
// at any kick count.
// The row is the force along the velocity that changes the momentum as the energy change -dE
// over the step does. The fluctuation of a loss that is never negative gives back at most the
// mean loss of the step (the range's, as stopping power takes it). With a stopping power in the
// same element the fluctuation rides on its loss: from the energy the mean loss leaves, T1, to
// T1 - dE (stopped when that is not positive), the row being the whole change less the stopping
// power's, so that the particle never gains. When the element also holds a multiple scattering
// (its first scattering and its first straggling pair up, in either order), that effect draws the
// fluctuation (from this effect's streams of each particle, whose call key it takes from the
// process-wide engine after its own) and turns the momentum the whole loss leaves; this effect
// then gives zero rows. In a volume the fluctuation beside a stopping power is drawn along the
// path the mean loss takes the particle in its time, and a heavy particle then follows the range
// table over that time from the residual range its fluctuation left it (StoppingPower.hh).
#pragma once

#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "StepEffect.hh"
#include "Material.hh"
#include "MatterKinematics.hh"
#include "StoppingPower.hh"

class Element;
class RangeTable;
struct ScatteringPieces;

class EnergyStraggling : public StepEffect<EnergyStraggling> {
  friend class StepEffect<EnergyStraggling>;
  Material material;
  std::shared_ptr<StoppingPower> mean_loss;  // the mean loss of a step and the radiative loss

  template <class BUNCH>
  BUNCH compute_force_(MatrixNd &force, const BUNCH &bunch, EffectSteps step, const ParticleSelector &selector) const;
  // The ways back [mm] of the particles stopped by the fluctuation in the last time-based calls
  // with lags, by bunch.
  mutable std::vector<std::pair<const Bunch6dT *, MatrixNd>> stops;
  // In a lattice, where along the axis from the kick [mm] the heavy particles the fluctuation
  // stopped in the last calls ended their range (third column; NaN for the others), by bunch.
  mutable std::vector<std::pair<const Bunch6d *, MatrixNd>> stops_s;
  // The medium, once Material::validate() accepts it (else std::invalid_argument).
  static const Material &checked(const Material &m);
  // In a volume, particle i (crossing c over its time dt [mm/c], lag [mm/c]) beside the stopping
  // power `beside`: draws its fluctuation along the mean loss's path in its time (c.L becomes that
  // path) and, for a heavy particle still inside, writes its row, displacement and delay (row i
  // of force and back) from its straggled range (StoppingPower::straggled_in_time); false when the
  // particle is left to the rest of the kick.
  bool in_time(const StoppingPower *beside, const ParticleT &p, Quolvar::matter::Crossing &c, double dt, double lag,
               const ParticleSelector &selector, const RangeTable *&table, MatrixNd &back, size_t i,
               Quolvar::matter::EngineDeviates &draw, MatrixNd &force) const;

public:
  // X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]
  EnergyStraggling(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0)
    : material(X0, Z, A, density, I), mean_loss(std::make_shared<StoppingPower>(material)) {}
  EnergyStraggling(const std::string &name) : material(name), mean_loss(std::make_shared<StoppingPower>(material)) {}
  EnergyStraggling(const Material &m) : material(checked(m)), mean_loss(std::make_shared<StoppingPower>(material)) {}
  // A copy has its own stopping power (whose range tables it builds while tracking).
  EnergyStraggling(const EnergyStraggling &other)
    : StepEffect<EnergyStraggling>(other), material(other.material),
      mean_loss(std::make_shared<StoppingPower>(*other.mean_loss)) {}
  EnergyStraggling &operator=(const EnergyStraggling &other)
  {
    if (this != &other) {
      owner = other.owner;
      material = other.material;
      mean_loss = std::make_shared<StoppingPower>(*other.mean_loss);
    }
    return *this;
  }
  const Material &get_material() const { return material; }

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<EnergyStraggling>(*this); }
  // In a volume (lags given), a heavy particle beside a stopping power follows its time from the
  // range its fluctuation left it (StoppingPower::straggled_in_time: its place, and the end of its
  // range with the delay of its stop); another whose fluctuation used up its energy within the
  // stretch of path its time stands for is taken back along its path to the end of that stretch.
  bool take_displacements(MatrixNd &shift, const Bunch6dT &bunch) override;
  // In a lattice, a heavy particle its fluctuation stops is listed where its own range ended.
  Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector) override;
  bool take_displacements(MatrixNd &shift, const Bunch6d &bunch) override;
  using StepEffect<EnergyStraggling>::compute_force;


  // The parameters of one particle's step (mass [MeV/c^2], charge [e]): xi [MeV], T_max [MeV]
  // (for electrons and positrons that of Moller's and Bhabha's scattering), kappa = xi / T_max.
  struct Regime {
    double xi, T_max, kappa;
  };
  static Regime regime(const Material &m, double mass, double Q, const Quolvar::matter::Crossing &c);
  // The energy fluctuation [MeV] (positive: more loss than the mean) drawn for that step, from
  // one uniform (Landau, Vavilov) or one normal deviate (Gaussian). gamma, Q, the medium and the
  // path L [m] enter through r.
  template <class Deviates>
  static double fluctuation(const Regime &r, double beta2, double gamma, double Q, const Material &m, double L,
                            Deviates &&draw);
  // The fluctuation [MeV] of the radiative loss of an electron or positron of total energy E
  // [MeV] over a step of t radiation lengths (t = the mean radiative loss over E): E (1 - exp(-X))
  // less its mean E (1 - exp(-t)), X drawn from the Gamma law of shape t / ln 2.
  template <class Deviates>
  static double radiative_fluctuation(double E, double t, Deviates &&draw);
  // A Gamma deviate of shape a > 0 and scale 1 (Marsaglia and Tsang; for a < 1 that of a + 1
  // times u^(1/a)).
  template <class Deviates>
  static double gamma_deviate(double a, Deviates &&draw);

  // Whether a call over the step [mm or mm/c] draws at all (a positive step and a medium with
  // electrons): else it gives zero rows and leaves the process-wide engine alone.
  bool draws(double step) const;
  // Builds the range tables the loop reads (this effect's own and those of `beside`, may be null).
  template <class P>
  void prepare(const std::vector<P> &particles, const ParticleSelector &selector, StoppingPower *beside) const;
  // What the straggling does to one particle over the crossing c, from its deviates (none for a
  // particle it spares: drawn false). `along` [MeV/m] is its row along the velocity (NaN: the
  // particle stops in the step); `whole` [MeV/c] the change of |P| over the step, the mean loss
  // of `beside` (the stopping power beside it, or null) included; T_mean [MeV] the kinetic
  // energy that mean loss leaves (NaN without it). `table` caches the range table of `beside`;
  // T_mean, when not NaN, is that energy as the caller already found it.
  struct Change {
    bool drawn = false;
    double along = std::numeric_limits<double>::quiet_NaN();
    double whole = std::numeric_limits<double>::quiet_NaN();
    double T_mean = std::numeric_limits<double>::quiet_NaN();
    // [m] for a heavy particle the step stops: the path from the step's start to where its own
    // range ended (NaN for the others)
    double stop_at = std::numeric_limits<double>::quiet_NaN();
  };
  // `scatter`, when given, follows the scattering of an electron along the pieces of its step.
  template <class P, class Deviates>
  Change change_of(const P &p, const ParticleSelector &selector, const Quolvar::matter::Crossing &c,
                   const StoppingPower *beside, const RangeTable *&table, Deviates &draw,
                   double T_mean = std::numeric_limits<double>::quiet_NaN(),
                   ScatteringPieces *scatter = nullptr) const;
  // The collision fluctuation `collisions` [MeV], drawn with the variance of the step's start
  // (regime r, beta^2), scaled to the variance gathered along the step's slowing from T0 to T1
  // [MeV] and carried to its end (the range table of this effect's medium, RangeTable.hh).
  double carried(double collisions, const Regime &r, double beta2, double mass, double Q, double T0,
                 double T1) const;
  // The kinetic energy [MeV] at the end of the path L [m] from T0 of a heavy particle whose
  // collision fluctuation is `collisions` (drawn as for `carried`), in range: its residual range
  // R(T0) - L less the fluctuation's share of the range straggling gathered along the step's
  // slowing (to T1 [MeV], the mean loss's end, or to rest when T1 <= 0), `table` being the range
  // table of the stopping power beside it. 0 when that range ends in the step; `stop_at` [m] then
  // where along the path. Near the end of the range the deficit in energy is no longer small
  // beside the energy left, and only in range does it carry on; a step that reaches beyond the
  // mean range stops the particle only if its own range is shorter.
  double ranged_end(const RangeTable &table, double collisions, const Regime &r, double beta2, double mass, double Q,
                    double T0, double L, double T1, double &stop_at) const;
  // The fluctuation [MeV] of the loss of an electron or positron (kinetic energy T0 [MeV]) over
  // the path L [m] beside the stopping power `beside` (range table `table`), whose mean loss
  // leaves T1 > 0: the step in pieces of at most radiative_piece radiation lengths, each drawing
  // its collision and its radiative fluctuation from the energy the one before left (infinite:
  // stopped on the way). `scatter`, when given and the step has more than one piece, follows the
  // scattering along the pieces; when it loses the particle the pieces end there.
  template <class Deviates>
  double radiating_along(double mass, double Q, double T0, double L, double T1, const StoppingPower &beside,
                         const RangeTable *table, Deviates &draw, ScatteringPieces *scatter) const;
  // A heavy particle's own slowing over a thick step followed in pieces (its scattering grows as
  // its own energy falls, and a particle that loses more turns more): its collision fluctuation
  // over the straight crossing c in units of its spread, z, drawn as change_of draws it; at the
  // path x [m] its residual range is then R(T0) - x - z sqrt(G(T0) - G(T(x))), T(x) the mean
  // slowing's energy there (range_variance: the share of the range straggling gathered so far,
  // ranged_end's at the step's end). `table` is the range table of the stopping power beside it.
  struct OwnSlowing {
    const RangeTable *table = nullptr;  // of the stopping power beside
    const RangeTable *own = nullptr;    // of this effect's mean loss (the range straggling)
    double T0 = 0.0, R0 = 0.0, z = 0.0;
    // (what every call asks of T0: its place in `table` when above the table's first node, and
    // the carried variance's integral there in `own`)
    bool placed = false;
    RangeTable::Position start{};
    double G0 = 0.0;  // [m^2]
    // The particle's kinetic energy [MeV] at the path x [m] (0: its range ended before).
    double kinetic_at(double x) const;
    // The shift [m] of its residual range (more loss: positive) gathered along the mean slowing
    // from T0 down to T1 [MeV] (0: to rest).
    double deficit_to(double T1) const;
  };
  // The shift [m] of the residual range (more loss: positive) that the change over the path L [m]
  // from the kinetic energy T0 [MeV] (momentum P0 [MeV/c]) of a heavy particle leaves beside the
  // mean loss, `table` being the range table of the stopping power beside: the range the mean
  // loss leaves less the particle's own (to the end of its range when it stopped: at stop_at, or
  // at the end of the path).
  static double range_deficit(const RangeTable &table, const Change &change, double mass, double T0, double P0,
                              double L);
  template <class P, class Deviates>
  OwnSlowing own_slowing(const P &p, const Quolvar::matter::Crossing &c, const RangeTable *table,
                         Deviates &draw) const;

  // The straggling of `holder` that follows the particles of its stopping power `sp` (the first
  // of its list, which the straggling rides on) past their mean range, drawing over the step [mm
  // or mm/c]: its first straggling (null if none). It `follows` heavy particles, and electrons
  // and positrons in a medium with a radiation length. For a particle it follows, the stopping
  // power's row of a step beyond the range takes it to rest and the straggling's decides whether
  // it stops.
  static const EnergyStraggling *follower_of(const std::shared_ptr<Element> &holder, const StoppingPower *sp,
                                             double step);
  template <class P>
  bool follows(const P &p, const ParticleSelector &selector) const
  {
    if (!Quolvar::matter::is_random_target(p, selector) || p.Q == 0.0)
      return false;
    return !StoppingPower::electron_like(p.mass) || (material.X0 > 0.0 && std::isfinite(material.X0));
  }
  // Whether a multiple scattering of the list of `holder` draws this effect's fluctuation with its
  // own turn (this is the list's first straggling, and its first scattering has a medium).
  bool carried(const std::shared_ptr<Element> &holder) const;
  // Whether this effect belongs to the element `holder`.
  bool held_by(const std::shared_ptr<Element> &holder) const { return holder && owner.lock() == holder; }
};
