// Monitor and corrector tools of a lattice, the response-matrix measurement and the SVD orbit
// correction built on them.
#include <cmath>
#include <limits>

#include "Bpm.hh"
#include "Coil.hh"
#include "Lattice.hh"
#include "Multipole.hh"
#include "OrbitResponse.hh"
#include "Quolvar.hh"
#include "Screen.hh"
#include "Solenoid.hh"

namespace {
  // One message is shared by set_correctors_strengths and vary_correctors_strengths.
  const char *const corrector_shape_error = "expected a 2-column matrix with as many rows as correctors in the lattice.\n";

  // The table must have exactly ncorr rows and 2 columns. With 3 correctors, a 3 x 3 or 2 x 2
  // table is refused; with no correctors, a 0 x 2 table passes.
  bool is_strength_table(const MatrixNd &M, size_t ncorr) { return size_t(M.rows()) == ncorr && M.cols() == 2; }
}

// The order of these vectors is the row order of the reading and resolution tables below.
std::vector<std::shared_ptr<Bpm>> Lattice::get_bpms() const { return recursive_get_elements<Bpm>(); }
std::vector<std::shared_ptr<Screen>> Lattice::get_screens() const { return recursive_get_elements<Screen>(); }
std::vector<std::shared_ptr<Solenoid>> Lattice::get_solenoids() const { return recursive_get_elements<Solenoid>(); }
std::vector<std::shared_ptr<Coil>> Lattice::get_coils() const { return recursive_get_elements<Coil>(); }
size_t Lattice::get_nbpms() const { return recursive_element_count<Bpm>(); }

MatrixNd Lattice::get_correctors_strengths() const
{
  // Row i holds corrector i's (h, v), in the order recursive_get_elements gives. set, vary and the
  // response columns use the same order.
  const auto correctors = recursive_get_elements<Corrector>();
  MatrixNd M(correctors.size(), 2);
  for (size_t i = 0; i < correctors.size(); ++i) {
    const StaticVector<2> hv = correctors[i]->get_strength();  // (0, 0) without a coefficient
    M(Eigen::Index(i), 0) = hv[0];
    M(Eigen::Index(i), 1) = hv[1];
  }
  return M;
}

void Lattice::set_correctors_strengths(const MatrixNd &M)
{
  const auto correctors = recursive_get_elements<Corrector>();
  // The shape is checked before the loop, so a bad table leaves every corrector unchanged.
  if (!is_strength_table(M, correctors.size())) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << corrector_shape_error;
    return;
  }
  for (size_t i = 0; i < correctors.size(); ++i)
    correctors[i]->set_strength(M(Eigen::Index(i), 0), M(Eigen::Index(i), 1));
}

void Lattice::vary_correctors_strengths(const MatrixNd &D)
{
  const auto correctors = recursive_get_elements<Corrector>();
  if (!is_strength_table(D, correctors.size())) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << corrector_shape_error;
    return;
  }
  // one corrector after the other: a corrector placed twice receives both of its rows
  for (size_t i = 0; i < correctors.size(); ++i)
    correctors[i]->vary_strength(D(Eigen::Index(i), 0), D(Eigen::Index(i), 1));
}

// Every monitor gets the same resolution.
void Lattice::set_bpm_resolution(double resolution)
{
  for (const auto &bpm : get_bpms())
    bpm->set_resolution(resolution);
}

void Lattice::set_bpm_resolution(const VectorNd &resolutions)
{
  const auto bpms = get_bpms();
  // Entries beyond the monitor count are ignored: with 4 monitors and 6 entries, the first 4 are
  // used. A shorter vector sets nothing.
  if (size_t(resolutions.size()) < bpms.size()) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "expected a vector with at least as many entries as monitors in the lattice.\n";
    return;
  }
  for (size_t i = 0; i < bpms.size(); ++i)
    bpms[i]->set_resolution(resolutions[Eigen::Index(i)]);
}

// The order matches get_bpms, so passing the result back to set_bpm_resolution restores each
// monitor's own value.
VectorNd Lattice::get_bpm_resolution() const
{
  const auto bpms = get_bpms();
  VectorNd r(bpms.size());
  for (size_t i = 0; i < bpms.size(); ++i)
    r[Eigen::Index(i)] = bpms[i]->get_resolution();
  return r;
}

MatrixNd Lattice::get_bpm_readings() const
{
  const auto bpms = get_bpms();
  MatrixNd M(bpms.size(), 2);
  for (size_t i = 0; i < bpms.size(); ++i) {
    // Only x and y are kept, in columns 0 and 1; the third component is dropped.
    const StaticVector<3> r = bpms[i]->get_reading();  // the time noise is drawn as well
    M(Eigen::Index(i), 0) = r[0];
    M(Eigen::Index(i), 1) = r[1];
  }
  return M;
}

// Each corrector is measured with four trackings of the probe, ±e on h and then ±e on v. Its h
// response goes to column i and its v response to column ncorr + i. With 3 monitors and 2
// correctors, R is 6 x 4, and corrector 1's v response sits in column 3.
MatrixNd Lattice::get_response_matrix(const Bunch6d &probe, double e)
{
  // the matrix is a difference quotient over +-e: e without a value, or 0, measures nothing
  if (!std::isfinite(e) || e == 0.0) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Lattice::get_response_matrix(): the excitation e = " << e
                                                 << " T mm must be a finite number other than 0; nothing is measured\n";
    return MatrixNd();
  }
  const auto correctors = recursive_get_elements<Corrector>();
  const size_t ncorr = correctors.size();
  const size_t nbpm = get_nbpms();
  // Columns of correctors that could not be measured stay NaN, never uninitialised.
  MatrixNd R = MatrixNd::Constant(Eigen::Index(2 * nbpm), Eigen::Index(2 * ncorr),
                                  std::numeric_limits<double>::quiet_NaN());

  // The return value of track is not used; the readings come from what the monitors recorded
  // during that tracking.
  auto readings_with = [&](Corrector &c, double h, double v) {
    c.set_strength(h, v);
    track(Beam(probe));
    return get_bpm_readings();
  };
  for (size_t i = 0; i < ncorr; ++i) {
    Corrector &c = *correctors[i];
    // The strengths are read before any change, and both the ±e steps and the restore start from
    // them.
    const StaticVector<2> hv = c.get_strength();
    const double hs = hv[0], vs = hv[1];
    // the corrector gets its strength back on every path, an interrupted measurement included
    struct Restore {
      Corrector &c;
      double h, v;
      ~Restore() { c.set_strength(h, v); }
    } restore{c, hs, vs};
    try {
      // Each tracking sets h and v together, so the v steps run with h back at hs.
      const MatrixNd Xp = readings_with(c, hs + e, vs);
      const MatrixNd Xm = readings_with(c, hs - e, vs);
      const MatrixNd Yp = readings_with(c, hs, vs + e);
      const MatrixNd Ym = readings_with(c, hs, vs - e);
      OrbitResponse::store_difference(R, i, Xp, Xm, e);
      OrbitResponse::store_difference(R, ncorr + i, Yp, Ym, e);
    } catch (...) {
      Quolvar::error(Quolvar::ErrorKind::Runtime)
          << "the beam was lost during the computation of the response matrix. Try reducing the "
             "excitation strength\n";
      break;
    }
  }
  return R;
}

// beta is the share of the largest singular value below which a direction of the response is
// left uncorrected: a number from 0 up (NaN kept every direction, +inf none).
static bool usable_cutoff(double beta)
{
  // NaN fails isfinite and is refused. With beta = 0.01, singular values at or below 1% of the
  // largest are dropped.
  if (std::isfinite(beta) && beta >= 0.0)
    return true;
  Quolvar::error(Quolvar::ErrorKind::Argument) << "Lattice::orbit_correction(): beta = " << beta
                                               << " must be a finite number, not negative; the orbit was not corrected.\n";
  return false;
}

// The checks run first. The bunch is then tracked once to fill the monitors, the correction is
// solved and added to the strengths, and a second tracking gives the result. On any refusal, the
// input bunch comes back untouched.
Bunch6d Lattice::orbit_correction(const MatrixNd &R, const MatrixNd &target, const Bunch6d &bunch, double beta)
{
  if (!usable_cutoff(beta))
    return bunch;
  const size_t nbpm = get_nbpms();
  const size_t ncorr = recursive_element_count<Corrector>();
  // With 10 monitors and 4 correctors, R must be 20 x 8 and the target 10 x 2.
  if (size_t(R.rows()) != 2 * nbpm || size_t(R.cols()) != 2 * ncorr || size_t(target.rows()) != nbpm ||
      target.cols() != 2) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "expected a response matrix of 2*nbpm rows and 2*ncorrectors columns, and a target of nbpm "
           "rows and 2 columns.\n";
    return bunch;
  }
  // This refuses the NaN columns left by an interrupted measurement.
  if (!R.allFinite()) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "the response matrix holds entries that are not finite; the orbit was not corrected.\n";
    return bunch;
  }
  track(bunch);
  const VectorNd b = OrbitResponse::orbit_vector(get_bpm_readings(), target);
  const VectorNd delta = OrbitResponse::correction(R, b, beta);
  // vary adds the changes to the strengths the correctors already hold.
  vary_correctors_strengths(OrbitResponse::as_strength_changes(delta));
  return track(bunch);
}

Bunch6d Lattice::orbit_correction(const MatrixNd &R, const Bunch6d &bunch, double beta)
{
  // A zero target steers the readings toward 0 in x and y.
  return orbit_correction(R, MatrixNd(MatrixNd::Zero(Eigen::Index(get_nbpms()), 2)), bunch, beta);
}

Bunch6d Lattice::orbit_correction(const Bunch6d &bunch, double beta)
{
  if (!usable_cutoff(beta))
    return bunch;
  // A one-particle probe at the centroid, carrying the bunch's whole population.
  const Particle G = bunch.get_average_particle();
  // With a total charge of 10 and a charge of 2 per particle, the population is 5. A zero particle
  // charge gives a population of 0.
  const double population = G.Q != 0.0 ? bunch.get_total_charge() / G.Q : 0.0;
  MatrixNd X(1, 6);
  X << G.x, G.xp, G.y, G.yp, G.t, G.Pc;
  const Bunch6d probe(G.mass, population, G.Q, X);

  MatrixNd R;
  {
    const VectorNd saved = get_bpm_resolution();
    struct Restore {
      Lattice &lattice;
      // saved is declared before restore, so it is still alive when restore's destructor uses it.
      const VectorNd &saved;
      ~Restore() { lattice.set_bpm_resolution(saved); }
    } restore{*this, saved};
    // Zero resolution keeps measurement noise out of the difference quotients.
    set_bpm_resolution(0.0);
    R = get_response_matrix(probe, 0.001);
  }
  return orbit_correction(R, bunch, beta);
}
