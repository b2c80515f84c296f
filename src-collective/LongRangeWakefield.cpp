/*
 * Turns tabulated long-range dipole modes into transverse kicks for s-based bunches and trains.
 * The constructors check that the four tables share one shape and load the middle row. select_row
 * maps a position along the span onto a table row, and load_row rebuilds the Mode cache from that
 * row. w_x, w_y and dipole_sums read only that cache, so select_row must run before any wake is
 * evaluated. A lone bunch is kicked by its own binned convolution; in a train, each bunch also
 * gets point-charge kicks from the bunches ahead through add_source_wakes.
 */
#include "LongRangeWakefield.hh"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Element.hh"
#include "constants.hh"
#include "interrupt.hh"
#include "messages.hh"

namespace {
  constexpr double pi = 3.141592653589793;
  constexpr double two_pi = 6.283185307179586;
  constexpr double deg = pi / 180;             // [rad/deg]
  constexpr double c_over_GHz = Quolvar::clight / 1e9;  // [m] wavelength of 1 GHz
  constexpr double mm_per_m = 1e3;

  MatrixNd nan_like(const MatrixNd &M)
  {
    return MatrixNd::Constant(M.rows(), M.cols(), std::numeric_limits<double>::quiet_NaN());
  }
}

LongRangeWakefield::LongRangeWakefield(const MatrixNd &A_, const MatrixNd &f1_, const MatrixNd &Q_,
                                       const MatrixNd &polarization_, double S_start_, double S_end_)
{
  // Every table is compared with A's rows and columns, so A fixes the shape.
  auto same = [&](const MatrixNd &M) { return M.rows() == A_.rows() && M.cols() == A_.cols(); };
  if (!same(f1_) || !same(Q_) || !same(polarization_)) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "in LongRangeWakefield(), A, f1, Q, and polarization must be matrices with the same size\n";
    throw std::invalid_argument("in LongRangeWakefield(), A, f1, Q, and polarization must be matrices with the same size");
  }
  A = A_;
  f1 = f1_;
  Q = Q_;
  polarization = polarization_;
  S_start = S_start_;
  S_end = S_end_;
  // The middle row is the default until select_row runs: with 5 rows, 5 / 2 = 2. With no rows,
  // nmodes() is 0 and nothing is loaded.
  if (nmodes() > 0)
    load_row(rows() / 2);
}

LongRangeWakefield::LongRangeWakefield(const MatrixNd &A_, const MatrixNd &f1_, const MatrixNd &Q_,
                                       const MatrixNd &polarization_)
  : LongRangeWakefield(A_, f1_, Q_, polarization_, 0.0, -1.0)
{
}

LongRangeWakefield::LongRangeWakefield(const MatrixNd &A_, const MatrixNd &f1_, const MatrixNd &Q_, double S_start_,
                                       double S_end_)
  : LongRangeWakefield(A_, f1_, Q_, nan_like(A_), S_start_, S_end_)
{
}

LongRangeWakefield::LongRangeWakefield(const MatrixNd &A_, const MatrixNd &f1_, const MatrixNd &Q_)
  : LongRangeWakefield(A_, f1_, Q_, nan_like(A_), 0.0, -1.0)
{
}

void LongRangeWakefield::load_row(size_t r)
{
  // Cleared first, so that modes of the previously loaded row never stay in the cache.
  modes.clear();
  const Eigen::Index i = Eigen::Index(r);
  for (Eigen::Index m = 0; m < Eigen::Index(nmodes()); ++m) {
    const double a = A(i, m), f = f1(i, m), q = Q(i, m), theta = polarization(i, m);
    if (std::isnan(a) || std::isnan(f) || std::isnan(q))
      continue;  // absent mode
    // An infinite f gives lambda 0, and that mode is skipped below.
    const double lambda = c_over_GHz / f;  // [m]
    if (lambda == 0.0 || q == 0.0)
      continue;  // no oscillation left
    Mode mode;
    mode.A = a;
    // For Q > 0 the decay is positive, so exp(decay s) shrinks behind the source, where s < 0.
    mode.decay = pi / (q * lambda);
    mode.k = two_pi / lambda;
    // A NaN angle sets px = py = 1, giving a full kick in both planes. At theta = 90 deg, px is
    // about 6e-17 and py is 1.
    mode.px = std::isnan(theta) ? 1.0 : std::cos(theta * deg);
    mode.py = std::isnan(theta) ? 1.0 : std::sin(theta * deg);
    modes.push_back(mode);
  }
}

void LongRangeWakefield::select_row(double S_mm)
{
  double start_mm, length_mm;
  // Only the exact value -1 selects the owner's whole length; any other S_end gives an explicit
  // span in m.
  if (S_end != -1.0) {
    start_mm = mm_per_m * S_start;
    length_mm = mm_per_m * (S_end - S_start);
  } else {
    start_mm = 0.0;
    length_mm = mm_per_m * get_owner()->get_length();
  }
  if (nmodes() == 0)
    return;
  // The offset into the span and the span length, both in mm, go to wake_span_fraction, and
  // wake_span_index turns that fraction into a row index below rows().
  load_row(wake_span_index(wake_span_fraction(S_mm - start_mm, length_mm), rows()));
}

double LongRangeWakefield::sum_x(double s) const
{
  double w = 0.0;
  for (const Mode &m : modes)
    w += m.A * std::exp(m.decay * s) * std::sin(m.k * s) * m.px;
  return w;
}

double LongRangeWakefield::sum_y(double s) const
{
  double w = 0.0;
  for (const Mode &m : modes)
    w += m.A * std::exp(m.decay * s) * std::sin(m.k * s) * m.py;
  return w;
}

SourceWake LongRangeWakefield::dipole_sums(double s) const
{
  SourceWake w;
  // Written as !(s < 0), so a NaN s returns zeros as well as s >= 0.
  if (!(s < 0.0))
    return w;
  for (const Mode &m : modes) {
    const double v = m.A * std::exp(m.decay * s) * std::sin(m.k * s);
    w.wx += v * m.px;
    w.wy += v * m.py;
  }
  return w;
}

double LongRangeWakefield::w_transv(double s) const
{
  if (!(s < 0.0))
    return 0.0;
  // Reads the full tables rather than the cache, so the result does not depend on the row in use,
  // and the polarisation is ignored.
  const Eigen::Index nr = A.rows(), nm = A.cols();
  double sum = 0.0;
  for (Eigen::Index r = 0; r < nr; ++r)
    for (Eigen::Index m = 0; m < nm; ++m) {
      const double a = A(r, m), f = f1(r, m), q = Q(r, m);
      if (std::isnan(a) || std::isnan(f) || std::isnan(q))
        continue;
      const double lambda = c_over_GHz / f;  // [m]
      if (lambda != 0.0 && q != 0.0)
        sum += a * std::exp(pi * s / (q * lambda)) * std::sin(two_pi * s / lambda);
    }
  return sum / double(nr);  // no rows: 0/0
}

Bunch6d LongRangeWakefield::compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double,
                                          const ParticleSelector &selector)
{
  const size_t N = bunch.size();
  F.resize(Eigen::Index(N), 3);
  if (N == 0)
    return Bunch6d(size_t(0));
  if (N == 1) {  // no partner, and no self-kick of a dipole mode
    F.setZero();
    return Bunch6d(size_t(0));
  }
  ConvolutionLease conv;  // the run's work meshes
  const WakeConvolution::Extent ext = conv->extent(bunch, selector);
  // Must come before conv->compute, because the w_x and w_y lambdas read the modes loaded here.
  select_row(S_mm);
  WakeFunctions wakes;
  wakes.w_x = [this](double s) { return w_x(s); };
  wakes.w_y = [this](double s) { return w_y(s); };
  conv->compute(F, bunch, ext, nbins, wakes, "LongRangeWakefield::compute_force");
  return Bunch6d(size_t(0));
}

Bunch6dT LongRangeWakefield::compute_force(MatrixNd &F, const Bunch6dT &bunch, double, const ParticleSelector &)
{
  F = MatrixNd::Zero(Eigen::Index(bunch.size()), 3);
  Quolvar::error(Quolvar::ErrorKind::Runtime) << "Long-range wakefields cannot be used with Bunch6dT\n";
  return Bunch6dT(size_t(0));
}

Beam LongRangeWakefield::compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                                       const ParticleSelector &selector)
{
  const size_t nb = beam.size();
  F.resize(nb);
  if (nb == 0)
    return Beam();
  if (nb == 1) {
    compute_force(F[0], beam[0], S_mm, dS_mm, selector);
    return Beam();
  }
  // The modes act within every bunch (the binned convolution a lone bunch gets) and, from each
  // bunch ahead, as a point charge at its centroid: the forces on a bunch are the same alone and
  // leading a train of any length.
  const std::vector<WakeSource> sources = wake_sources(beam, selector);
  for (size_t b = 0; b < nb; ++b) {
    Quolvar::check_interrupt();  // a train of hundreds of bunches, each with every bunch ahead
    compute_force(F[b], beam[b], S_mm, dS_mm, selector);
    // An empty bunch gets no kicks from the bunches ahead.
    if (beam[b].size() == 0)
      continue;
    // Needed again because compute_force returns before select_row for a one-particle bunch, yet
    // dipole_sums still reads the cache.
    select_row(S_mm);
    add_source_wakes(F[b], beam[b], b, sources, selector, [this](double s) { return dipole_sums(s); });
  }
  return Beam();
}

size_t LongRangeWakefield::held_bytes() const
{
  // Uses the capacity of modes rather than its size, since the vector keeps its allocation across
  // load_row calls.
  return size_t(A.size() + f1.size() + Q.size() + polarization.size()) * sizeof(double) +
         modes.capacity() * sizeof(Mode);
}
