#include "WakeConvolution.hh"

#include <algorithm>
#include <cmath>
#include <new>

#include <fftw3.h>

#include "GaussLegendre.hh"
#include "RunScope.hh"
#include "fftw_planner.hh"
#include "interrupt.hh"

std::vector<std::complex<double>> forward_fft(const std::vector<double> &x)
{
  const size_t n = x.size();
  std::vector<std::complex<double>> in(x.begin(), x.end()), out(n);
  Quolvar::fft_1d(in.data(), out.data(), n, -1);
  return out;
}

std::vector<std::complex<double>> backward_fft(const std::vector<std::complex<double>> &X)
{
  const size_t n = X.size();
  std::vector<std::complex<double>> out(n);
  if (n == 0)
    return out;
  Quolvar::fft_1d(X.data(), out.data(), n, +1);
  const double scale = 1.0 / double(n);
  for (auto &c : out)
    c *= scale;
  return out;
}

namespace {
  // More pieces than this in one half bin: the breakpoints are given up for adaptive quadrature.
  constexpr double max_pieces = 1e5;
  constexpr double adaptive_tolerance = 1e-10;  // relative, per half bin
  constexpr int adaptive_depth = 10;            // at most 2^10 pieces per half bin

  // Four-point Gauss-Legendre rule, exact for polynomials of degree 7.
  template <class F>
  double gauss_legendre(F &&f, double a, double b)
  {
    return Quolvar::GaussLegendre::integrate<4>(f, a, b);
  }

  // Adaptive bisection with the four-point rule: a piece is accepted when its two halves agree
  // with it to the tolerance (relative to the whole integral's first estimate).
  template <class F>
  double adaptive_gauss_legendre(F &&f, double a, double b, double whole, double tol, int depth)
  {
    const double m = 0.5 * (a + b), left = gauss_legendre(f, a, m), right = gauss_legendre(f, m, b);
    if (depth == 0 || std::abs(left + right - whole) <= tol || !std::isfinite(left + right))
      return left + right;
    return adaptive_gauss_legendre(f, a, m, left, tol / 2, depth - 1) +
           adaptive_gauss_legendre(f, m, b, right, tol / 2, depth - 1);
  }

  // The bin wake K[l] [unit of w] by quadrature: (1/h) int w(-d) (1 - |d/h - l|) dd over the
  // hat of node l, d in [(l - 1) h, (l + 1) h], cut to [0, reach]; h [m].
  double bin_wake_by_quadrature(const std::function<double(double)> &w, size_t l, double h, double piece,
                                double reach)
  {
    const double L = double(l);
    auto f = [&](double d) { return w(-d) * (1.0 - std::abs(d / h - L)); };
    double sum = 0.0;
    for (int side = 0; side < 2; ++side) {  // the rising and the falling half of the hat
      const double a = std::max(0.0, (L - 1.0 + side) * h), b = std::min(reach, (L + side) * h);
      if (!(b > a))
        continue;
      if (piece > 0.0 && (b - a) / piece < max_pieces) {
        double lo = a, k = std::floor(a / piece) + 1.0;
        for (;;) {
          const double hi = std::min(b, k * piece);
          if (hi > lo)
            sum += gauss_legendre(f, lo, hi);
          if (hi >= b)
            break;
          lo = hi;
          k += 1.0;
        }
      } else {
        const double whole = gauss_legendre(f, a, b);
        sum += adaptive_gauss_legendre(f, a, b, whole, adaptive_tolerance * std::abs(whole), adaptive_depth);
      }
    }
    return sum / h;
  }

  // Intervals behind a charge whose curvature term e_l comes from W3 itself; beyond them the
  // term is (h^3 / 6) times the wake at the interval's middle, the mean of the two bin wakes,
  // to a relative (h / d)^2 below 3e-4 (where the exact difference would cancel to its last
  // digits).
  constexpr size_t exact_curvature_intervals = 64;
  // Bin wakes of a wake analytic behind the source that come from second differences of W2;
  // beyond them, from the point wakes at the nodes. The second difference of W2 ~ d^2 at d = l h
  // keeps a relative l^2 of W2's own error (4e3 here, 1e14 at 1e7 bins); the Taylor series of
  // the hat average about the node, K = w + h^2 w''/12 + h^4 w''''/360 + ..., read through the
  // differences of the point wakes, K = w + D2 w / 12 - D4 w / 240, leaves 5e-4 h^6 w^(6):
  // (l h)^-6 of the wake's own size against a singularity at s = 0 (1e-11 from l = 64 on for the
  // -|s|^(-3/2) of the resistive wall), and no cancellation.
  constexpr size_t nodes_from_W2 = 64;

  template <class F>
  void over_nodes(const WakeFunctions &wakes, size_t lo, size_t hi, F &&f)
  {
    auto body = [&](size_t, size_t a, size_t b) {
      for (size_t l = a; l < b; ++l) {
        Quolvar::poll_interrupt();  // millions of bins take seconds
        f(l);
      }
    };
    if (wakes.parallel_sampling)
      parallel_for(Quolvar::number_of_threads, lo, hi, body);
    else
      body(0, lo, hi);
  }

  // Bin wakes of one wake: K[0 ... nbins] in entries 0 ... nbins of M, the rest 0. `raw` is
  // work space. With W2 the bin wake of node nbins + 1 is made as well, for the curvature term
  // of the last interval, and cleared at the end.
  void bin_wakes(std::vector<double> &K, std::vector<double> &raw, size_t nbins, size_t M, double h,
                 const std::function<double(double)> &w, const std::function<double(double)> &W2,
                 const WakeFunctions &wakes, const std::function<double(double)> &W3 = {}, double jump = 0.0,
                 double jump_length = 0.0)
  {
    K.assign(M, 0.0);
    const size_t last = W2 ? nbins + 1 : nbins;  // the last node whose bin wake is made
    const bool from_nodes = W2 && wakes.analytic_behind && nbins >= nodes_from_W2;
    const size_t n_W2 = from_nodes ? nodes_from_W2 : last + 1;  // bin wakes 0 ... n_W2 - 1 from W2
    // Curvature terms e_l of the intervals l = 0 ... n_exact - 1, from W2 and W3 at their ends:
    // e_l = h (W2(l h) + W2((l + 1) h)) - 2 (W3((l + 1) h) - W3(l h)) (by parts).
    const size_t n_exact = W2 && W3 ? std::min(nbins + 1, exact_curvature_intervals) : 0;
    std::vector<double> e(n_exact);
    if (W2) {  // second differences of W2 at the nodes, W2 = 0 ahead of the source
      raw.assign(n_W2 + 1, 0.0);
      over_nodes(wakes, 0, n_W2 + 1, [&](size_t l) { raw[l] = W2(double(l) * h); });
      const double inv_h2 = 1.0 / (h * h);
      for (size_t l = 0; l < n_W2; ++l)
        K[l] = (raw[l + 1] - 2.0 * raw[l] + (l > 0 ? raw[l - 1] : 0.0)) * inv_h2;
      if (n_exact > 0) {
        std::vector<double> W3_nodes(n_exact + 1);
        over_nodes(wakes, 0, n_exact + 1, [&](size_t l) { W3_nodes[l] = W3(double(l) * h); });
        for (size_t l = 0; l < n_exact; ++l)
          e[l] = h * (raw[l] + raw[l + 1]) - 2.0 * (W3_nodes[l + 1] - W3_nodes[l]);
      }
    } else {
      over_nodes(wakes, 0, nbins + 1, [&](size_t l) { K[l] = bin_wake_by_quadrature(w, l, h, wakes.piece, wakes.reach); });
    }
    if (from_nodes) {  // point wakes at the nodes n_W2 - 2 ... last + 2, then their hat averages
      const size_t first = n_W2 - 2;
      raw.assign(last + 3 - first, 0.0);
      over_nodes(wakes, first, last + 3, [&](size_t l) { raw[l - first] = w(-double(l) * h); });
      over_nodes(wakes, n_W2, last + 1, [&](size_t l) {
        const double *v = raw.data() + (l - first);  // v[0] at node l
        const double d2 = v[1] - 2.0 * v[0] + v[-1], d4 = v[2] - 4.0 * (v[1] + v[-1]) + 6.0 * v[0] + v[-2];
        K[l] = v[0] + d2 / 12.0 - d4 / 240.0;
      });
    }
    std::vector<double>().swap(raw);
    if (n_exact > 0) {  // the curvature correction, causal: K[j] -= (e_j - 2 e_(j-1) + e_(j-2)) / (2 h^3)
      // e_j from the bin wakes before their correction: each is read before its node is changed.
      // The wake's jump at s = 0 is left out of the terms where the bins resolve the length l_J
      // it holds over: a step of height J behind the source has e_l = J h^3 / 6 on every
      // interval, whose second differences would take J / 12 from the charge's own node (and
      // give it to the next), although the step's bin wakes J / 2, J, J, ... already give a
      // point charge its J / 2 (the fundamental theorem of beam loading) and any bunch the
      // step's exact loss J q^2 / 2. A jump that falls within a bin (h >> l_J) is a narrow spike
      // there, whose fall the terms must see as the rest of the wake's: its share of the jump
      // is exp(-(h / l_J)^2), 1 - (h / l_J)^2 for resolved jumps and nothing for spikes.
      const double h3 = h * h * h;
      const double resolved = jump_length > 0.0 ? std::exp(-(h / jump_length) * (h / jump_length)) : 0.0;
      const double e_jump = resolved * jump * h3 / 6.0;
      double e1 = 0.0, e2 = 0.0;  // e_(j-1), e_(j-2)
      for (size_t j = 0; j <= nbins; ++j) {
        const double ej = (j < n_exact ? e[j] : h3 * (K[j] + K[j + 1]) / 12.0) - e_jump;
        K[j] -= (ej - 2.0 * e1 + e2) / (2.0 * h3);
        e2 = e1;
        e1 = ej;
      }
    }
    K[nbins + 1] = 0.0;  // entries beyond nbins stay 0: the convolution is causal
  }
}

size_t wake_convolution_length(size_t nbins) { return Quolvar::fft_fast_length(2 * (nbins + 1)); }

// ---- the transform in pieces -----------------------------------------------------------------

namespace {
  // Convolutions of this many points and more take their transforms in pieces: one transform of
  // 2e7 points takes a third of a second or more, a piece of it (a few thousand points) well
  // under a millisecond. Below, one transform each (a tenth of a second at most).
  constexpr size_t piecewise_min_length = size_t(1) << 22;

  // SIMD-aligned scratch for the short transforms: every one of them runs the plan of one
  // alignment, whichever chunk it falls in.
  struct AlignedScratch {
    std::complex<double> *in, *out;
    explicit AlignedScratch(size_t n)
      : in(reinterpret_cast<std::complex<double> *>(fftw_alloc_complex(n))),
        out(reinterpret_cast<std::complex<double> *>(fftw_alloc_complex(n)))
    {
      if (!in || !out) {
        fftw_free(in), fftw_free(out);
        throw std::bad_alloc();
      }
    }
    ~AlignedScratch() { fftw_free(in), fftw_free(out); }
    AlignedScratch(const AlignedScratch &) = delete;
    AlignedScratch &operator=(const AlignedScratch &) = delete;
  };

  // f(i, scratch) for i in [0, count), on the pool, one scratch of n points per chunk; each piece
  // looks for an interrupt first.
  template <class F>
  void over_pieces(size_t count, size_t n, F &&f)
  {
    parallel_for(Quolvar::number_of_threads, size_t(0), count, [&](size_t, size_t lo, size_t hi) {
      AlignedScratch scratch(n);
      for (size_t i = lo; i < hi; ++i) {
        Quolvar::poll_interrupt();
        f(i, scratch);
      }
    });
  }
}

PieceFFT::PieceFFT(size_t M_) : M(M_), M1(1), M2(M_), B(1)
{
  for (size_t d = size_t(std::sqrt(double(M))); d >= 1; --d)
    if (M % d == 0) {
      M1 = d, M2 = M / d;
      break;
    }
  B = size_t(std::ceil(std::sqrt(double(M))));
  constexpr double two_pi = 6.283185307179586;
  coarse.resize(M / B + 1);
  fine.resize(B);
  for (size_t q = 0; q < coarse.size(); ++q)
    coarse[q] = std::polar(1.0, -two_pi * (double(q * B) / double(M)));
  for (size_t r = 0; r < B; ++r)
    fine[r] = std::polar(1.0, -two_pi * (double(r) / double(M)));
}

void PieceFFT::columns_pass(std::complex<double> *a, int sign) const
{
  // Columns side by side in groups, so that each row of the array is read a cache line at a time.
  constexpr size_t group = 8;
  over_pieces((M2 + group - 1) / group, group * M1, [&](size_t g, AlignedScratch &s) {
    const size_t first = g * group, count = std::min(group, M2 - first);
    for (size_t k = 0; k < M1; ++k)
      for (size_t c = 0; c < count; ++c) {  // (n2 k < M: no reduction)
        std::complex<double> v = a[M2 * k + first + c];
        if (sign > 0)
          v *= std::conj(twiddle((first + c) * k));
        s.in[c * M1 + k] = v;
      }
    for (size_t c = 0; c < count; ++c)
      Quolvar::fft_1d(s.in + c * M1, s.out + c * M1, M1, sign);
    for (size_t k = 0; k < M1; ++k)
      for (size_t c = 0; c < count; ++c) {
        const std::complex<double> v = s.out[c * M1 + k];
        a[M2 * k + first + c] = sign < 0 ? v * twiddle((first + c) * k) : v;
      }
  });
}

void PieceFFT::rows_pass(std::complex<double> *a, int sign) const
{
  over_pieces(M1, M2, [&](size_t k1, AlignedScratch &s) {
    std::complex<double> *row = a + M2 * k1;
    std::copy(row, row + M2, s.in);
    Quolvar::fft_1d(s.in, s.out, M2, sign);
    std::copy(s.out, s.out + M2, row);
  });
}

void PieceFFT::forward(std::complex<double> *a) const
{
  columns_pass(a, -1);
  rows_pass(a, -1);
}

void PieceFFT::backward(std::complex<double> *a) const
{
  rows_pass(a, +1);
  columns_pass(a, +1);
}

namespace {
  // A mesh to convolve and the wake it is convolved with.
  struct Channel {
    Mesh1d *mesh;
    size_t kernel;  // index into the wakes
  };

  // The causal convolution of each channel with its wake through complex transforms in pieces,
  // one channel at a time (the wake spectra and one channel's, in the pieces' order, which the
  // product does not mind); entries 0 ... nbins of the way back replace the channel's mesh.
  void convolve_in_pieces(size_t nbins, size_t M, const std::vector<const std::vector<double> *> &kernels,
                          const std::vector<Channel> &channels)
  {
    const PieceFFT fft(M);
    auto to_complex = [M](const std::vector<double> &x, std::vector<std::complex<double>> &z) {
      z.resize(M);
      parallel_for(Quolvar::number_of_threads, size_t(0), M, [&](size_t, size_t lo, size_t hi) {
        for (size_t j = lo; j < hi; ++j)
          z[j] = x[j];
      });
    };
    std::vector<std::vector<std::complex<double>>> W(kernels.size());
    for (size_t i = 0; i < kernels.size(); ++i) {
      to_complex(*kernels[i], W[i]);
      fft.forward(W[i].data());
    }
    std::vector<std::complex<double>> S;
    for (const Channel &c : channels) {
      std::vector<double> &out = c.mesh->data;
      to_complex(out, S);
      fft.forward(S.data());
      const std::vector<std::complex<double>> &K = W[c.kernel];
      parallel_for(Quolvar::number_of_threads, size_t(0), M, [&](size_t, size_t lo, size_t hi) {
        for (size_t j = lo; j < hi; ++j)
          S[j] *= K[j];
      });
      fft.backward(S.data());
      const double scale = 1.0 / double(M);
      for (size_t i = 0; i <= nbins; ++i)
        out[i] = S[i].real() * scale;
      std::fill(out.begin() + std::ptrdiff_t(nbins + 1), out.end(), 0.0);
    }
  }
}

void WakeConvolution::convolve(size_t nbins, size_t M, double D, const WakeFunctions &wakes, bool longitudinal,
                               bool transverse)
{
  using wake_detail::mm_per_m;
  const bool own_y = transverse && bool(wakes.w_y);
  const double h = D / double(nbins) / mm_per_m;  // [m] bin width

  if (longitudinal)
    bin_wakes(wl_samples, raw_, nbins, M, h, wakes.w_long, wakes.W2_long, wakes, wakes.W3_long, wakes.jump_long,
              wakes.jump_length);
  if (transverse)
    bin_wakes(wx_samples, raw_, nbins, M, h, wakes.w_x, wakes.W2_x, wakes);
  if (own_y)
    bin_wakes(wy_samples, raw_, nbins, M, h, wakes.w_y, wakes.W2_y, wakes);
  Quolvar::check_interrupt();

  // Causal linear convolution through the product of the M-point spectra of real sequences
  // (M / 2 + 1 entries each); entries 0 ... nbins of the way back become the potentials of the
  // bins [V/m]. The transforms are independent tasks, each on one thread, so the bits do not
  // depend on the thread count.
  std::vector<const std::vector<double> *> kernels;
  std::vector<Channel> channels;
  if (longitudinal) {
    kernels.push_back(&wl_samples);
    channels.push_back({&charge_mesh, kernels.size() - 1});
  }
  if (transverse) {
    kernels.push_back(&wx_samples);
    channels.push_back({&xdipole_mesh, kernels.size() - 1});
    if (own_y)
      kernels.push_back(&wy_samples);
    channels.push_back({&ydipole_mesh, kernels.size() - 1});
  }
  const size_t nk = kernels.size(), nc = channels.size(), half = M / 2 + 1;
  if (M >= piecewise_min_length) {
    convolve_in_pieces(nbins, M, kernels, channels);
    return;
  }
  std::vector<std::vector<std::complex<double>>> spectra(nk + nc);
  // A stop asked for while the transforms run ends the call as each transform ends (a tenth of a
  // second each at the longest length taken in one piece), not when all of them have.
  auto task_loop = [](size_t tasks, auto &&task) {
    parallel_for(Quolvar::number_of_threads, size_t(0), tasks, [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        Quolvar::poll_interrupt_each();
        task(i);
      }
    });
  };
  task_loop(nk + nc, [&](size_t i) {
    spectra[i].resize(half);
    const double *in = i < nk ? kernels[i]->data() : channels[i - nk].mesh->data.data();
    Quolvar::fft_r2c_1d(in, spectra[i].data(), M);
  });
  Quolvar::check_interrupt();  // between the transforms of a long convolution
  task_loop(nc, [&](size_t c) {
    std::vector<std::complex<double>> &S = spectra[nk + c];
    const std::vector<std::complex<double>> &W = spectra[channels[c].kernel];
    for (size_t k = 0; k < half; ++k)
      S[k] *= W[k];
    std::vector<double> &out = channels[c].mesh->data;
    Quolvar::fft_c2r_1d(S.data(), out.data(), M);
    std::vector<std::complex<double>>().swap(S);
    const double scale = 1.0 / double(M);
    for (size_t i = 0; i <= nbins; ++i)
      out[i] *= scale;
    std::fill(out.begin() + std::ptrdiff_t(nbins + 1), out.end(), 0.0);
  });
}

std::vector<WakeSource> wake_sources(const Beam &beam, const ParticleSelector &selector)
{
  std::vector<WakeSource> sources(beam.size());
  for (size_t j = 0; j < beam.size(); ++j) {
    const double population = beam[j].get_population(selector);
    WakeSource &src = sources[j];
    if (!(population > 0.0))  // no accepted particle: the centroid carries no value
      continue;
    const Particle c = beam[j].get_average_particle(selector);
    src.t = c.t;
    src.x = c.x;
    src.y = c.y;
    src.q = c.Q * population / Quolvar::pC;
    src.active = selector(c) && src.q != 0.0;
  }
  return sources;
}

std::vector<WakeSource> wake_sources(const BeamT &beam, const ParticleSelector &selector)
{
  std::vector<WakeSource> sources(beam.size());
  for (size_t j = 0; j < beam.size(); ++j) {
    const double population = beam[j].get_population(selector);
    WakeSource &src = sources[j];
    if (!(population > 0.0))  // no accepted particle: the centroid carries no value
      continue;
    const ParticleT c = beam[j].get_average_particle(selector);
    src.t = -c.Z;
    src.x = c.X;
    src.y = c.Y;
    src.q = c.Q * population / Quolvar::pC;
    src.active = selector(c) && src.q != 0.0;
  }
  return sources;
}

double wake_span_fraction(double P, double L)
{
  const double tau = P / L;
  if (!(L != 0.0) || !std::isfinite(L) || std::isnan(tau))
    return 0.5;
  return std::clamp(tau, 0.0, 1.0);
}

size_t wake_span_index(double tau, size_t n)
{
  if (n == 0)
    return 0;
  return std::min(size_t(std::floor(double(n) * tau)), n - 1);  // n tau in [0, n]
}
