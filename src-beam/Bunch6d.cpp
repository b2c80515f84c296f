// Construction, phase-space input, lost-particle bookkeeping, whole-bunch quantities and motion
// of the s-based bunch.
#include "Bunch6d.hh"
#include "BunchFiles.hh"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "KahanSum.hh"
#include "ParticleVectorOps.hh"
#include "first_touch.hh"
#include "Quolvar.hh"
#include "messages.hh"
#include "parallel_for.hh"
#include "rng.hh"

namespace {
  constexpr double mm_per_m = 1e3;
}

Bunch6d::Bunch6d(const Bunch6d &other)
    : coasting_period(other.coasting_period), lost_particles(other.lost_particles), kept_share(other.kept_share),
      cathode_S(other.cathode_S), S(other.S)
{
  copy_particles(particles, other.particles);
}

Bunch6d &Bunch6d::operator=(const Bunch6d &other)
{
  if (this != &other) {
    copy_particles(particles, other.particles);
    coasting_period = other.coasting_period;
    lost_particles = other.lost_particles;
    kept_share = other.kept_share;
    cathode_S = other.cathode_S;
    S = other.S;
  }
  return *this;
}

namespace {
  // The particles of a table of 6 columns or more (see set_phase_space), written without checks.
  void fill_phase_space(std::vector<Particle> &particles, const MatrixNd &X)
  {
    const size_t rows = X.rows(), cols = X.cols();
    particles.resize(rows);
    if (rows == 0)
      return;
    if (cols <= 7) {
      // Coordinates (and the id) only: mass, charge, weight and the loss marker stay.
      parallel_for(Quolvar::number_of_threads, size_t(0), rows, [&](size_t, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
          const double *r = X.data() + i * cols;
          Particle &p = particles[i];
          p.x = r[0], p.xp = r[1], p.y = r[2], p.yp = r[3], p.t = r[4], p.Pc = r[5];
          p.set_id(cols == 7 ? ParticleVectorOps::id_from_column(r[6]) : int(i));
        }
      });
      return;
    }
    for (size_t i = 0; i < rows; ++i) {
      const double *r = X.data() + i * cols;
      Particle &p = particles[i];
      p.x = r[0], p.xp = r[1], p.y = r[2], p.yp = r[3], p.t = r[4], p.Pc = r[5];
      p.mass = r[6], p.Q = r[7];
      p.N = cols >= 9 ? r[8] : 1.0;
      p.S_lost = cols >= 10 ? r[9] : std::numeric_limits<double>::quiet_NaN();
      p.set_id(cols >= 11 ? ParticleVectorOps::id_from_column(r[10]) : int(i));
    }
  }
}

namespace {
  // Refuses rows with unusable species (error line, no particles) and marks rows with NaN or
  // infinite coordinates lost at S [m] (one warning each): a bunch built from numbers never counts
  // them as good.
  bool mark_nan_rows_lost(std::vector<Particle> &particles, double S, const char *who = "Bunch6d()")
  {
    // a row already lost keeps the place of its loss
    const char *coordinates = "coordinates (x, xp, y, yp, t, Pc)";
    const bool usable = ParticleVectorOps::check_built_particles(who, particles, coordinates, [S](Particle &p) {
      if (!p.is_valid() ||
          !(std::isnan(p.x) || std::isnan(p.xp) || std::isnan(p.y) || std::isnan(p.yp) || std::isnan(p.t) ||
            std::isnan(p.Pc)))
        return false;
      p.lost_at(S);
      return true;
    });
    ParticleVectorOps::mark_infinite_rows_lost(
        who, particles, coordinates,
        [](const Particle &p) { return !Quolvar::all_finite(p.x, p.xp, p.y, p.yp, p.t, p.Pc); },
        [S](Particle &p) { p.lost_at(S); });
    // A particle at rest (Pc = 0) never advances along s, and one of negative momentum moves
    // against it (an s-based bunch holds particles moving forward): each is lost where the bunch
    // starts, with one warning for each rule, rather than at the first element without a word (or
    // taken as moving forward: matter would give it energy).
    size_t at_rest = 0, backward = 0;
    for (auto &p : particles)
      if (!(p.Pc > 0.0) && p.is_valid()) {
        ++(p.Pc == 0.0 ? at_rest : backward);
        p.lost_at(S);
      }
    if (at_rest > 0)
      Quolvar::warning() << who << ": " << at_rest << " row(s) with Pc = 0 cannot move along s and are marked lost\n";
    if (backward > 0)
      Quolvar::warning() << who << ": " << backward
                         << " row(s) with Pc < 0 move backward, not along s, and are marked lost\n";
    return usable;
  }
}

bool check_read_particles(std::vector<Particle> &particles, double S, const char *who)
{
  return mark_nan_rows_lost(particles, S, who);
}

Bunch6d::Bunch6d(double mass, double population, double Q, const MatrixNd &X)
{
  if (X.cols() != 6 && X.cols() != 7)
    throw std::invalid_argument("Bunch6d() requires a 6- or 7-column matrix for its initialization\n");
  if (!ParticleVectorOps::usable_species("Bunch6d()", mass, population) || !ParticleVectorOps::usable_charge("Bunch6d()", Q))
    return;
  if (X.cols() == 7 && !ParticleVectorOps::ids_usable(X, 6, "Bunch6d()"))
    return;
  fill_phase_space(particles, X);
  ParticleVectorOps::set_species(particles, mass, population, Q);
  mark_nan_rows_lost(particles, S);
}

Bunch6d::Bunch6d(const MatrixNd &X, double S_) : S(S_)
{
  if (!std::isfinite(S_)) {  // a bunch is somewhere along the line
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Bunch6d(): the position S = " << S_ << " m must be a finite number\n";
    S = 0.0;
    return;
  }
  const size_t rows = X.rows(), cols = X.cols();
  if (rows == 0)
    return;
  if (cols < 8) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Bunch6d() requires an 8-. 9- or 10-column matrix as an input\n";
    return;
  }
  if (cols >= 10 && !ParticleVectorOps::ids_usable(X, 9, "Bunch6d()"))
    return;
  reserve_with_parallel_first_touch(particles, rows);
  particles.resize(rows);
  // Each row writes only its own particle.
  parallel_for(Quolvar::number_of_threads, size_t(0), rows, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const double *r = X.data() + i * cols;
      Particle &p = particles[i];
      p.x = r[0], p.xp = r[1], p.y = r[2], p.yp = r[3], p.t = r[4], p.Pc = r[5];
      p.mass = r[6], p.Q = r[7];
      p.N = cols >= 9 ? r[8] : 1.0;
      p.set_id(cols >= 10 ? ParticleVectorOps::id_from_column(r[9]) : int(i));
    }
  });
  mark_nan_rows_lost(particles, S);
}

const Particle &Bunch6d::get_particle(size_t i) const
{
  return ParticleVectorOps::checked_at(particles, i);
}

Particle &Bunch6d::get_particle(size_t i)
{
  return ParticleVectorOps::checked_at(particles, i);
}

// A refused table changes nothing: species columns (mass, charge, N) are checked as the
// constructors check them before any particle is written; rows with a NaN coordinate are marked
// lost, so that no statistic counts them as good.
void Bunch6d::set_phase_space(const MatrixNd &X)
{
  const char *who = "Bunch6d::set_phase_space()";
  const size_t rows = X.rows(), cols = X.cols();
  if (cols < 6) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Bunch6d::set_phase_space() requires a 6-, 8-, 9-, or 10-column matrix as an input\n";
    return;
  }
  const Eigen::Index id_column = cols == 7 ? 6 : cols >= 11 ? 10 : -1;
  if (id_column >= 0 && !ParticleVectorOps::ids_usable(X, id_column, who))
    return;
  if (cols >= 8)
    for (size_t i = 0; i < rows; ++i) {
      const double mass = X(i, 6), Q = X(i, 7), N = cols >= 9 ? X(i, 8) : 1.0;
      const bool usable_charge = std::isfinite(Q) && std::fabs(Q) <= ParticleVectorOps::largest_charge;
      if (!(std::isfinite(mass) && mass >= 0.0 && std::isfinite(N) && N >= 0.0) || !usable_charge ||
          (mass == 0.0 && Q != 0.0)) {
        Quolvar::error(Quolvar::ErrorKind::Argument)
            << who << ": row " << i << " has mass " << mass << " MeV/c^2, charge " << Q << " e and N = " << N
            << ": masses and populations must be finite and not negative, charges finite and at most 1e6 e in "
               "magnitude, and a charged particle must have a mass; the bunch is not changed\n";
        return;
      }
    }
  fill_phase_space(particles, X);
  mark_nan_rows_lost(particles, S, who);
}

void Bunch6d::append(const std::vector<Particle> &p)
{
  ParticleVectorOps::append(particles, p);
}

void Bunch6d::append(const Bunch6d &other)
{
  append(other.particles);
}

void Bunch6d::append(const MatrixNd &X)
{
  append(Bunch6d(X, 0.0).particles);
}

const std::vector<Particle> &Bunch6d::remove_lost_particles(std::vector<size_t> *index)
{
  ParticleVectorOps::remove_lost(particles, lost_particles, index);
  return lost_particles;
}

size_t Bunch6d::get_nlost() const
{
  return particles.size() - get_ngood();
}

Particle Bunch6d::get_average_particle(const ParticleSelector &selector) const
{
  KahanSum mass, Q, N, x, xp, y, yp, t, Pc;
  size_t count = 0;
  for (const auto &p : particles) {
    if (!selector(p))
      continue;
    mass += p.mass, Q += p.Q, N += p.N;
    x += p.x, xp += p.xp, y += p.y, yp += p.yp, t += p.t, Pc += p.Pc;
    ++count;
  }
  Particle average;
  if (count != 0) {
    const double n = double(count);
    average.mass = mass.value() / n, average.Q = Q.value() / n, average.N = N.value() / n;
    average.x = x.value() / n, average.xp = xp.value() / n;
    average.y = y.value() / n, average.yp = yp.value() / n;
    average.t = t.value() / n, average.Pc = Pc.value() / n;
  }
  return average;
}

bool Bunch6d::get_reference_particle(Particle &reference) const
{
  if (const Particle *p = ParticleVectorOps::reference(particles, [](const Particle &q) { return q.is_valid(); })) {
    reference = *p;
    return true;
  }
  reference = get_average_particle();
  return false;
}

double Bunch6d::get_t_mean() const
{
  KahanSum Nt, N;
  for (const auto &p : particles)
    if (p.is_valid()) {
      Nt += p.N * p.t;
      N += p.N;
    }
  return N.value() != 0.0 ? Nt.value() / N.value() : 0.0;
}

double Bunch6d::get_t_min() const
{
  return ParticleVectorOps::min_good(particles, &Particle::t);
}

double Bunch6d::get_t_max() const
{
  return ParticleVectorOps::max_good(particles, &Particle::t);
}

double Bunch6d::get_population(const ParticleSelector &selector) const
{
  return ParticleVectorOps::population(particles, selector);
}

size_t Bunch6d::get_ngood(const ParticleSelector &selector) const
{
  return ParticleVectorOps::count_selected(particles, selector);
}

double Bunch6d::get_total_charge(const ParticleSelector &selector) const
{
  return ParticleVectorOps::total_charge(particles, selector);
}

// Draws on the calling thread in particle order: the lifetimes depend only on the seed.
void Bunch6d::set_lifetime(double tau)
{
  for (auto &p : particles)
    if (std::isnan(p.S_lost))
      p.lifetime = Quolvar::rng_exponential(tau);
}

void Bunch6d::set_polarization(double anomalous_magnetic_moment, const MatrixNd &spins)
{
  ParticleVectorOps::set_spins(particles, anomalous_magnetic_moment, spins, "Bunch6d::set_polarization()");
}

// ---- motion -----------------------------------------------------------------------------------

void Bunch6d::drift(double dS)
{
  if (!std::isfinite(dS)) {  // every particle would be carried to nowhere
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Bunch6d::drift(): dS = " << dS << " m must be a finite number; nothing is changed\n";
    return;
  }
  ParticleVectorOps::drift_good(particles, dS);
  S += dS;
}

void Bunch6d::kick(const MatrixNd &F, double dS)
{
  if (!ParticleVectorOps::finite_step("Bunch6d::kick()", "dS", dS, "m"))
    return;
  ParticleVectorOps::push_good(particles, F, "Bunch6d::kick()", S, [dS](Particle &p, const double *f) { return p.kick(f, dS); });
}

void Bunch6d::apply_force(const MatrixNd &F, double dS_mm)
{
  if (!ParticleVectorOps::finite_step("Bunch6d::apply_force()", "dS_mm", dS_mm, "mm"))
    return;
  const double dS = dS_mm / mm_per_m;
  if (ParticleVectorOps::push_good(particles, F, "Bunch6d::apply_force()", S,
                                   [dS](Particle &p, const double *f) { return p.apply_force(f, dS); }))
    S += dS;
}

void Bunch6d::set_coasting(double period)
{
  // Positions are folded into one period: a period without a value (NaN, infinite) folds every
  // position into none, and no force could follow.
  if (!std::isfinite(period)) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Bunch6d::set_coasting: the period " << period
                                                 << " mm/c is not a finite number (0: a bunch); the period stays "
                                                 << coasting_period << " mm/c\n";
    return;
  }
  coasting_period = period;
}
