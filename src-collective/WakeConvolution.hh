// The binned wake convolution shared by the wake effects (and by anything else that turns the
// longitudinal charge and dipole distribution of one bunch into wake potentials): the accepted
// particles are binned along the bunch, the binned charge q [pC] and dipole moments q*x, q*y
// [pC mm] are convolved causally with the wakes of the bins through FFTs, and every
// particle reads the potentials of its position back as a force row [MeV/m].
//
// Geometry: the bin coordinate u runs from 0 at the head of the bunch (earliest arrival t for a
// Bunch6d, largest Z for a Bunch6dT) to nbins at the tail, D [mm] being the longitudinal extent,
// h = D / nbins the bin width.
//
// Bin wakes. The linear deposit stands for the charge line density sum_j m[j] Lambda(u - j) / h,
// Lambda the hat of half-width one bin, so the potential at node i is sum_j K[i - j] m[j] with
// the bin wake K[l] = int w(-(l - v) h) Lambda(v) dv: the point wake averaged over the hat,
// i.e. the second difference (W2((l+1)h) - 2 W2(l h) + W2((l-1)h)) / h^2 of the twice-
// integrated wake W2(d) = int_0^d int_0^d' w (0 ahead of the source). K[0] = W2(h) / h^2 is the
// bin's share of its own charge, the half of the wake just behind a charge of the fundamental
// theorem of beam loading when the wake is smooth over a bin; a wake with a spike narrower than
// a bin (the resistive wall of a good conductor) keeps its full integral there. Far behind the
// source (beyond 64 nodes) a wake analytic there takes the same average from its point values
// at the nodes instead (analytic_behind, below), free of the second difference's cancellation.
// Against a wake as singular as -|s|^(-3/2) the linear reading of the line is the leading
// error, of order h^(3/2): over the interval l ... l + 1 behind a charge the chord adds
// lambda'' e_l / 2 with e_l = int w(-d) (d - l h) ((l + 1) h - d) dd over the interval, which
// a wake with W3 (below) takes back, lambda'' read from the second difference of the deposit
// at the nodes l, l + 1, l + 2 behind: K[j] -= (e_j - 2 e_(j-1) + e_(j-2)) / (2 h^3), so the
// binned potential is second order in h. The wake's jump at s = 0 (jump_long) stays out of the
// e_l where the bins resolve its fall, so that a charge alone in its bin keeps the half of the
// jump the fundamental theorem gives it. The bin wakes
// are computed once per call, so their cost does not grow with the number of particles.
// The convolution V[i] = sum_{j <= i} K[i - j] m[j] runs on M >= 2 (nbins + 1) points with the
// entries beyond nbins zero, so the cyclic FFT product is the linear, causal one; M is the
// least such length with no prime factor above 5 (wake_convolution_length), where 2 (nbins + 1)
// itself can have a large prime factor and cost a transform many times longer.
//
// Units of the wake functions: longitudinal [V/(pC m)], transverse [V/(pC m mm)] per mm of
// source offset; s [m], negative behind the source. A potential V [V/m] gives a particle of
// charge Q [e] the force -Q V / 1e6 [MeV/m].
#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "Beam.hh"
#include "MatrixNd.hh"
#include "Meshes.hh"
#include "ParticleSelector.hh"
#include "RunScope.hh"

// Unscaled forward complex DFT of real samples, X(k) = sum_j x(j) exp(-2 pi i j k / n), one
// thread; an empty input gives an empty output.
std::vector<std::complex<double>> forward_fft(const std::vector<double> &x);
// Backward complex DFT scaled by 1/n, x(j) = (1/n) sum_k X(k) exp(+2 pi i j k / n), one thread.
std::vector<std::complex<double>> backward_fft(const std::vector<std::complex<double>> &X);

// The wake functions of one convolution. An empty function is a wake that is zero everywhere
// (its channel is skipped); an empty w_y with a w_x means that w_x serves both planes.
struct WakeFunctions {
  std::function<double(double)> w_long;  // [V/(pC m)] of s [m]
  std::function<double(double)> w_x;     // [V/(pC m mm)] horizontal dipole wake of s [m]
  std::function<double(double)> w_y;     // [V/(pC m mm)] vertical dipole wake; empty: w_x
  double x_off = 0.0, y_off = 0.0;       // [mm] offsets subtracted from the source positions
  // Twice-integrated wakes W2(d) = int_0^d int_0^d' w(-d'') [m^2 times the wake's unit] of the
  // distance d >= 0 [m] behind the source, in closed form where the wake has one: the bin wakes
  // are then their second differences. Without them the point wakes are averaged over each bin
  // by Gauss-Legendre quadrature between the breakpoints at the multiples of `piece` [m] (a
  // wake that is a polynomial of degree 6 at most between them, such as a table read linearly
  // or by cubic splines; none beyond `reach` [m]), or, with `piece` = 0, by adaptive quadrature.
  std::function<double(double)> W2_long, W2_x, W2_y;
  // The thrice-integrated longitudinal wake W3(d) = int_0^d W2 [m^3 times the wake's unit], for a
  // wake singular at s = 0 like -|s|^(-3/2) (the resistive wall beyond its spike): with it the
  // bin wakes also take the curvature of the charge line over the bins into account (above).
  std::function<double(double)> W3_long;
  // The longitudinal wake just behind the source, w(0-) [V/(pC m)]: the jump the wake makes at
  // s = 0, and the length [m] it holds over behind the source; where the bins resolve that
  // length the curvature term leaves the jump to the bin wakes alone (see bin_wakes).
  double jump_long = 0.0, jump_length = 0.0;
  double piece = 0.0;  // [m]
  // The wakes are analytic behind the source, singular at s = 0 at most, and cheap to evaluate:
  // beyond the first 64 nodes the bin wakes then follow from the point wakes at the nodes (the
  // Taylor series of the hat average, sixth order in h / d), where second differences of W2
  // would cancel to a relative (d / h)^2 of W2's own error.
  bool analytic_behind = false;
  double reach = std::numeric_limits<double>::infinity();  // [m] the wakes vanish beyond it
  // Evaluate the samples on the worker pool (wakes that cost a quadrature per sample); the
  // functions must then be safe to call concurrently. The samples are the same either way.
  bool parallel_sampling = false;
};

class WakeConvolution {
public:
  // Work meshes and samples, rewritten by every call (their storage is reused).
  Mesh1d charge_mesh, xdipole_mesh, ydipole_mesh;
  std::vector<double> wl_samples, wx_samples, wy_samples;  // bin wakes K[0 ... nbins]

  // Longitudinal extent of the accepted particles of one bunch.
  struct Extent {
    double head = 0.0;       // [mm] smallest longitudinal coordinate (c t, or -Z)
    double D = 0.0;          // [mm] extent; not finite when a coordinate is not
    size_t accepted = 0;     // number of accepted particles
    double charge = 0.0;     // [pC] accepted charge
    // [mm/c per mm] the wakes' distance per unit of coordinate: 1 for c t; for a time-based
    // bunch, whose spacing -Z is taken at one instant, 1 / beta of its mean motion, so that the
    // wakes see the lag c dt with which its particles pass a plane, as an s-based bunch does
    double lag_per_unit = 1.0;
  };

  template <class BUNCH>
  Extent extent(const BUNCH &bunch, const ParticleSelector &selector);

  // Fills F (already sized N x 3) for a bunch of at least one particle whose extent (and so the
  // selector's verdict on each particle) the last call of extent() took:
  // - no accepted particle, or an extent that is not finite: zero rows;
  // - a single bin (one particle, or all accepted particles at one position): every accepted
  //   particle feels the self-wake -Q q_acc w_long(0) / 1e6, q_acc the accepted charge;
  // - otherwise the binned convolution with the bin wakes: deposit, transforms, read-back. nbins = 0 writes one error line
  //   naming `who` and gives zero rows; a bin count beyond the memory throws Quolvar::size_error
  //   (a std::bad_alloc naming `who` and nbins) before anything is allocated.
  template <class BUNCH>
  void compute(MatrixNd &F, const BUNCH &bunch, const Extent &ext, size_t nbins, const WakeFunctions &wakes,
               const char *who);

private:
  std::vector<char> accepted_;  // selector verdict per particle of the last call
  std::vector<double> u_;       // bin coordinate per particle of the last call
  std::vector<double> deposit_; // per-chunk meshes of a parallel deposit
  std::vector<double> raw_;     // twice-integrated wakes at the nodes, or bin wakes

  // The phases of compute(): the deposit of the accepted particles into the meshes, and the force
  // rows read back from the convolved meshes.
  template <class BUNCH>
  void deposit(const BUNCH &bunch, const Extent &ext, size_t nbins, size_t M, const WakeFunctions &wakes,
               bool longitudinal, bool transverse);
  template <class BUNCH>
  void read_forces(MatrixNd &F, const BUNCH &bunch, bool longitudinal, bool transverse) const;
  // Wake sampling and the convolution of the deposited meshes (calling thread; the sampling
  // on the pool when asked).
  void convolve(size_t nbins, size_t M, double D, const WakeFunctions &wakes, bool longitudinal, bool transverse);
};

// The work meshes of the convolutions of one call of a wake, taken from the run's workspace
// (RunScope.hh): the wakes of every element of a run share the same set, which grows to the
// largest element's need and is freed when the outermost run on the thread ends; outside a run
// the lease frees its set when it ends. A wake thus keeps nothing of the bunch's or the bins'
// size between its calls.
using ConvolutionLease = Quolvar::RunLease<WakeConvolution>;

// The length M of the transforms of a convolution of nbins bins: the least product of powers of
// 2, 3 and 5 that is at least 2 (nbins + 1).
size_t wake_convolution_length(size_t nbins);

// A complex DFT of M points made of short transforms (the four-step method: M = M1 M2, M1 the
// largest divisor of M up to sqrt(M)), so that a convolution of millions of bins can look for an
// interrupt between them: M2 transforms of M1 points over the strided columns, the twiddles
// exp(-+2 pi i n2 k1 / M), M1 transforms of M2 points over the rows. Every short transform runs
// alike on any thread, so the bits do not depend on the thread count.
class PieceFFT {
public:
  explicit PieceFFT(size_t M);
  size_t rows() const { return M1; }
  size_t columns() const { return M2; }
  // In place, unscaled: natural order in, the spectrum X(k1 + M1 k2) out at index M2 k1 + k2.
  void forward(std::complex<double> *a) const;
  // In place, unscaled: a spectrum in that order in, sum_k X(k) exp(+2 pi i j k / M) out at j.
  void backward(std::complex<double> *a) const;

private:
  size_t M, M1, M2, B;
  std::vector<std::complex<double>> coarse, fine;  // exp(-2 pi i j / M) = coarse[j / B] fine[j % B]
  std::complex<double> twiddle(size_t j) const { return coarse[j / B] * fine[j % B]; }
  // The columns' pass: each column gathered, transformed (sign), turned by the twiddles
  // (conjugated when backward) before or after, and put back.
  void columns_pass(std::complex<double> *a, int sign) const;
  void rows_pass(std::complex<double> *a, int sign) const;
};

// Where a position P lies along a span of length L (same unit), as a fraction clamped to
// [0, 1]: positions before the span give 0, at or past its end 1; a span of zero (or not
// finite) length, or a position that is not a number, gives the middle, 1/2.
double wake_span_fraction(double P, double L);
// Index of the piece holding the fraction tau (from wake_span_fraction) when a span is cut into
// n equal pieces: min(floor(n tau), n - 1); 0 for n = 0.
size_t wake_span_index(double tau, size_t n);

// Centroids of the bunches of a train, the sources of the bunch-to-bunch wakes: each bunch acts
// as a point charge q [pC] at its mean offset (x, y) [mm] and its mean longitudinal coordinate t
// (the convolution's, growing from the head to the tail): the arrival time [mm/c] of an s-based
// train, -Z [mm] of a time-based one (all its bunches at one time).
struct WakeSource {
  double t = 0.0, x = 0.0, y = 0.0;  // [mm/c] or [mm], [mm], [mm]
  double q = 0.0;                    // [pC]
  bool active = false;               // has accepted particles, accepted centroid, charge != 0
};

std::vector<WakeSource> wake_sources(const Beam &beam, const ParticleSelector &selector);
std::vector<WakeSource> wake_sources(const BeamT &beam, const ParticleSelector &selector);

// The three wakes of a point source at one distance s [m]: dipole wakes along x and y
// [V/(pC m mm)] and the longitudinal wake [V/(pC m)].
struct SourceWake {
  double wx = 0.0, wy = 0.0, wl = 0.0;
};

// Adds to F (N x 3, one row per particle of bunch `target` of the train) the wakes of every
// other source on the accepted particles strictly behind it, s = (t_source - t) / 1000 [m] with
// t the particle's longitudinal coordinate (c t, or -Z): (-Q wx x q, -Q wy y q, -Q wl q) / 1e6
// [MeV/m], with (wx, wy, wl) = wakes(s) a SourceWake. One parallel loop over the particles;
// `wakes` is called from worker threads and must only read.
template <class BUNCH, class WAKES>
void add_source_wakes(MatrixNd &F, const BUNCH &bunch, size_t target, const std::vector<WakeSource> &sources,
                      const ParticleSelector &selector, WAKES &&wakes);

#include "WakeConvolution.tcc"
