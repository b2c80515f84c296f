// Construction, phase-space input, lost-particle bookkeeping, whole-bunch quantities and motion
// of the t-based bunch.
#include <cmath>

#include "Bunch6dT.hh"
#include "BunchFiles.hh"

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
  // Converts Z in mm to S in m: Z = 2500 mm gives S = 2.5 m.
  constexpr double mm_per_m = 1e3;
}

namespace {
  // Refuses rows with unusable species (error line, no particles; false) and marks rows with NaN
  // or infinite coordinates lost (one warning each): a bunch built from numbers never counts them
  // as good.
  template <class Lose> bool mark_nan_rows_lost(std::vector<ParticleT> &particles, const char *who, const Lose &lose)
  {
    // The predicate loses a row and answers true only when the row's species is valid and one of
    // its six coordinates is NaN. The result, false for unusable species, decides whether the
    // infinite check below runs at all.
    const bool usable = ParticleVectorOps::check_built_particles(who, particles, "coordinates (X, Px, Y, Py, Z, Pz)",
                                                                 [&lose](ParticleT &p) {
      // Rows with an invalid species are left to check_built_particles, and rows without a NaN are
      // kept as they are.
      if (!p.is_valid() ||
          !(std::isnan(p.X) || std::isnan(p.Px) || std::isnan(p.Y) || std::isnan(p.Py) || std::isnan(p.Z) ||
            std::isnan(p.Pz)))
        return false;
      lose(p);
      return true;
    });
    // Infinite coordinates are looked for only once the species passed. Such rows are lost through
    // the same `lose`, so both kinds share one loss time.
    if (usable)
      ParticleVectorOps::mark_infinite_rows_lost(
          who, particles, "coordinates (X, Px, Y, Py, Z, Pz)",
          [](const ParticleT &p) { return !Quolvar::all_finite(p.X, p.Px, p.Y, p.Py, p.Z, p.Pz); }, lose);
    return usable;
  }

  bool mark_nan_rows_lost(std::vector<ParticleT> &particles, const char *who = "Bunch6dT()")
  {
    // A row built from numbers is lost at its own start time t0, or at 0 when t0 is NaN as well.
    const auto lose = [](ParticleT &p) { p.t_lost = std::isnan(p.t0) ? 0.0 : p.t0; };  // where it would have started
    return mark_nan_rows_lost(particles, who, lose);
  }

}

bool check_read_particles(std::vector<ParticleT> &particles, double t, const char *who)
{
  // Rows read from a file are lost at the reading time t [mm/c], not at their own t0.
  return mark_nan_rows_lost(particles, who, [t](ParticleT &p) { p.t_lost = t; });  // [mm/c] lost when read
}

namespace {

  // The coordinates (and ids) of a 6- or 7-column table, written without checks.
  void fill_phase_space(std::vector<ParticleT> &particles, const MatrixNd &X)
  {
    // The row count of X sets the bunch size. resize keeps the fields beyond the coordinates and
    // id of rows that already exist; only new rows start as default particles.
    const size_t rows = X.rows(), cols = X.cols();
    particles.resize(rows);
    // Each thread writes only the rows in its own range [lo, hi), so no particle is shared between
    // threads.
    parallel_for(Quolvar::number_of_threads, size_t(0), rows, [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        const double *r = X.data() + i * cols;
        ParticleT &p = particles[i];
        p.X = r[0], p.Px = r[1], p.Y = r[2], p.Py = r[3], p.Z = r[4], p.Pz = r[5];
        // A 7th column gives the id; otherwise the row index does (row 5 gets id 5).
        p.set_id(cols == 7 ? ParticleVectorOps::id_from_column(r[6]) : int(i));
      }
    });
  }
}

Bunch6dT::Bunch6dT(double mass, double population, double Q, const MatrixNd &X)
{
  // The width is checked first, so a wrong width throws even when the species would also be
  // refused.
  if (X.cols() != 6 && X.cols() != 7)
    throw std::invalid_argument("Bunch6dT() requires a 6- or 7-column matrix for its initialization\n");
  // A refused species or charge returns with the bunch still empty and t = 0.
  if (!ParticleVectorOps::usable_species("Bunch6dT()", mass, population) || !ParticleVectorOps::usable_charge("Bunch6dT()", Q))
    return;
  if (X.cols() == 7 && !ParticleVectorOps::ids_usable(X, 6, "Bunch6dT()"))
    return;
  fill_phase_space(particles, X);
  ParticleVectorOps::set_species(particles, mass, population, Q);
  mark_nan_rows_lost(particles);
}


Bunch6dT::Bunch6dT(const MatrixNd &X)
{
  const size_t rows = X.rows(), cols = X.cols();
  // A table with no rows gives an empty bunch whatever its width, without throwing.
  if (rows == 0)
    return;
  if (cols < 8)
    throw std::invalid_argument("Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input\n");
  if (cols >= 11 && !ParticleVectorOps::ids_usable(X, 10, "Bunch6dT()"))
    return;
  reserve_with_parallel_first_touch(particles, rows);
  particles.resize(rows);
  parallel_for(Quolvar::number_of_threads, size_t(0), rows, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const double *r = X.data() + i * cols;
      ParticleT &p = particles[i];
      p.X = r[0], p.Px = r[1], p.Y = r[2], p.Py = r[3], p.Z = r[4], p.Pz = r[5];
      p.mass = r[6], p.Q = r[7];
      // Without a 9th column each macro-particle stands for one real particle; without a 10th, t0
      // keeps ParticleT's default.
      p.N = cols >= 9 ? r[8] : 1.0;
      if (cols >= 10)
        p.t0 = r[9];
      p.set_id(cols >= 11 ? ParticleVectorOps::id_from_column(r[10]) : int(i));
    }
  });
  // On refusal the bunch time is not set and stays 0.
  if (!mark_nan_rows_lost(particles))
    return;
  // The bunch starts at the earliest finite start time.
  double t_first = std::numeric_limits<double>::infinity();
  // Every row counts, lost ones included. std::min(t_first, NaN) keeps t_first, so NaN start times
  // are skipped: t0 = {3, NaN, -1} gives t = -1.
  for (const auto &p : particles)
    t_first = std::min(t_first, p.t0);
  // isinf covers both outcomes without a finite start: +inf (no finite t0) and -inf (some t0 =
  // -inf). Both give 0.
  t = std::isinf(t_first) ? 0.0 : t_first;
}

const ParticleT &Bunch6dT::get_particle(size_t i) const
{
  return ParticleVectorOps::checked_at(particles, i);
}

ParticleT &Bunch6dT::get_particle(size_t i)
{
  return ParticleVectorOps::checked_at(particles, i);
}

void Bunch6dT::set_phase_space(const MatrixNd &X)
{
  const size_t cols = X.cols();
  if (cols != 6 && cols != 7)
    throw std::invalid_argument("Bunch6dT::set_phase_space() requires a 6-column matrix as an input\n");
  if (cols == 7 && !ParticleVectorOps::ids_usable(X, 6, "Bunch6dT::set_phase_space()"))
    return;
  fill_phase_space(particles, X);
  // Rows with a NaN coordinate are lost, as in the constructors: no statistic counts them as good.
  mark_nan_rows_lost(particles, "Bunch6dT::set_phase_space()");
}

void Bunch6dT::append(const std::vector<ParticleT> &p)
{
  ParticleVectorOps::append(particles, p);
}

void Bunch6dT::append(const Bunch6dT &other)
{
  append(other.particles);
}

void Bunch6dT::append(const MatrixNd &X)
{
  // The temporary bunch applies the 8-to-11-column rules and throws for fewer than 8 columns,
  // before anything is appended.
  append(Bunch6dT(X).particles);
}

const std::vector<ParticleT> &Bunch6dT::remove_lost_particles(std::vector<size_t> *index)
{
  // The returned reference is the member itself, so its contents change at the next call.
  ParticleVectorOps::remove_lost(particles, lost_particles, index);
  return lost_particles;
}

size_t Bunch6dT::get_nlost() const
{
  // Relies on get_ngood's default selector counting the good particles; every other particle
  // counts as lost.
  return particles.size() - get_ngood();
}

ParticleT Bunch6dT::get_average_particle(const ParticleSelector &selector) const
{
  // Plain sums over the selected particles. With none selected, the result is a
  // default-constructed particle.
  double mass = 0, Q = 0, N = 0, X = 0, Px = 0, Y = 0, Py = 0, Z = 0, Pz = 0, t0 = 0, t1 = 0;
  size_t count = 0;
  for (const auto &p : particles) {
    if (!selector(p))
      continue;
    mass += p.mass, Q += p.Q, N += p.N;
    X += p.X, Px += p.Px, Y += p.Y, Py += p.Py, Z += p.Z, Pz += p.Pz;
    t0 += p.t0, t1 += p.t1;
    ++count;
  }
  ParticleT average;
  if (count != 0) {
    const double n = double(count);
    average.mass = mass / n, average.Q = Q / n, average.N = N / n;
    average.X = X / n, average.Px = Px / n, average.Y = Y / n, average.Py = Py / n;
    average.Z = Z / n, average.Pz = Pz / n;
    average.t0 = t0 / n, average.t1 = t1 / n;
  }
  return average;
}

bool Bunch6dT::get_reference_particle(ParticleT &reference, const ParticleSelector &selector) const
{
  // The id-0 particle is copied when the selector accepts it (true); otherwise the centroid is
  // taken (false).
  if (const ParticleT *p = ParticleVectorOps::reference(particles, selector)) {
    reference = *p;
    return true;
  }
  reference = get_average_particle(selector);
  return false;
}

// Weighting by 1/betaz gives the mean of the positions at which the particles cross a common
// plane, rather than the plain mean of Z at one time.
double Bunch6dT::get_S_mean(const double offset) const
{
  KahanSum A, W;
  for (const auto &p : particles) {
    if (!p.is_valid())
      continue;
    // betaz = Pz / E. Example: Z = 0 and 1000 mm with betaz 1 and 0.5 give A = 2000, W = 3, S =
    // 0.667 m.
    const double betaz = p.Pz / p.get_total_energy();
    A += p.Z / betaz;
    W += 1.0 / betaz;
  }
  const double w = W.value();
  // W is zero without valid particles. A particle with Pz = 0 makes 1/betaz infinite, so the
  // result is 0 then as well.
  if (w == 0.0 || !std::isfinite(w))
    return 0.0;
  // The offset is subtracted from the weighted sum before the division, so it is in mm times the
  // 1/betaz weights.
  return (A.value() - offset) / w / mm_per_m;
}

double Bunch6dT::get_S_min() const
{
  return ParticleVectorOps::min_good(particles, &ParticleT::Z) / mm_per_m;
}

double Bunch6dT::get_S_max() const
{
  return ParticleVectorOps::max_good(particles, &ParticleT::Z) / mm_per_m;
}

double Bunch6dT::get_population(const ParticleSelector &selector) const
{
  return ParticleVectorOps::population(particles, selector);
}

size_t Bunch6dT::get_ngood(const ParticleSelector &selector) const
{
  return ParticleVectorOps::count_selected(particles, selector);
}

double Bunch6dT::get_total_charge(const ParticleSelector &selector) const
{
  return ParticleVectorOps::total_charge(particles, selector);
}

void Bunch6dT::set_lifetime(double tau)
{
  for (auto &p : particles)
    if (std::isnan(p.t_lost))
      p.lifetime = Quolvar::rng_exponential(tau);
}

void Bunch6dT::set_polarization(double anomalous_magnetic_moment, const MatrixNd &spins)
{
  ParticleVectorOps::set_spins(particles, anomalous_magnetic_moment, spins, "Bunch6dT::set_polarization()");
}

// ---- motion -----------------------------------------------------------------------------------

void Bunch6dT::drift(double dt)
{
  if (!std::isfinite(dt)) {  // every particle would be carried to nowhere
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Bunch6dT::drift(): dt = " << dt << " mm/c must be a finite number; nothing is changed\n";
    return;
  }
  ParticleVectorOps::drift_good(particles, dt);
  // The bunch time advances only after the good particles moved.
  t += dt;
}

void Bunch6dT::kick(const MatrixNd &F, double dt, const ParticleSelector &selector)
{
  if (!ParticleVectorOps::finite_step("Bunch6dT::kick()", "dt", dt, "mm/c"))
    return;
  if (!ParticleVectorOps::force_table_fits(F, particles.size(), "Bunch6dT::kick()"))
    return;
  // 1 MeV/m over 1 mm is 1e-3 MeV: F = 10 MeV/m over dt = 100 mm/c adds 1 MeV/c.
  constexpr double dP_per_F_dt = 1e-3;  // [MeV/m] * [mm/c] -> [MeV/c]
  // kick never changes t, so particles are marked lost at the bunch's current time.
  const double t_before = t;
  parallel_for(ParticleVectorOps::elementwise_threads(particles.size()), size_t(0), particles.size(), [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      ParticleT &p = particles[i];
      if (!selector(p))
        continue;
      // Row i of F is three consecutive values (Fx, Fy, Fz); force_table_fits has checked the
      // table against the particle count before.
      const double *f = F.data() + 3 * i;
      // Only a NaN x-component marks the particle lost, and its momenta are then left untouched.
      if (std::isnan(f[0])) {
        p.lost_at(t_before);
        continue;
      }
      p.Px += f[0] * dt * dP_per_F_dt;
      p.Py += f[1] * dt * dP_per_F_dt;
      p.Pz += f[2] * dt * dP_per_F_dt;
    }
  });
}

void Bunch6dT::apply_force(const MatrixNd &F, double dt, const ParticleSelector &)
{
  if (!ParticleVectorOps::finite_step("Bunch6dT::apply_force()", "dt", dt, "mm/c"))
    return;
  // t grows only when push_good reports that the step was taken.
  if (ParticleVectorOps::push_good(particles, F, "Bunch6dT::apply_force()", t,
                                   [dt](ParticleT &p, const double *f) { return p.apply_force(f, dt); }))
    t += dt;
}

void Bunch6dT::set_coasting(double period)
{
  // Positions are folded into one period: a period without a value (NaN, infinite) folds every
  // position into none, and no force could follow.
  if (!std::isfinite(period)) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Bunch6dT::set_coasting: the period " << period
                                                 << " mm is not a finite number (0: a bunch); the period stays "
                                                 << coasting_period << " mm\n";
    return;
  }
  // Zero is accepted and means a bunch rather than a coasting beam.
  coasting_period = period;
}
