#include "WakeConvolution.hh"

#include "GaussLegendre.hh"
#include "fftw_planner.hh"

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

  // Bin wakes of one wake: K[0 ... nbins] in entries 0 ... nbins of M, the rest 0.
  void bin_wakes(std::vector<double> &K, std::vector<double> &raw, size_t nbins, double h,
                 const std::function<double(double)> &w, const std::function<double(double)> &W2,
                 const WakeFunctions &wakes, const std::function<double(double)> &W3 = {})
  {
    const size_t M = 2 * (nbins + 1);
    raw.assign(nbins + 2, 0.0);  // raw[l], l = 0 ... nbins, then room for W2 at (nbins + 1) h
    auto fill = [&](size_t, size_t lo, size_t hi) {
      for (size_t l = lo; l < hi; ++l)
        raw[l] = W2 ? W2(double(l) * h) : bin_wake_by_quadrature(w, l, h, wakes.piece, wakes.reach);
    };
    const size_t count = W2 ? nbins + 2 : nbins + 1;
    if (wakes.parallel_sampling)
      parallel_for(Quolvar::number_of_threads, size_t(0), count, fill);
    else
      fill(0, 0, count);
    // Curvature terms e_l of the intervals l = 0 ... n_exact - 1, from W2 and W3 at their ends:
    // e_l = h (W2(l h) + W2((l + 1) h)) - 2 (W3((l + 1) h) - W3(l h)) (by parts).
    const size_t n_exact = W2 && W3 ? std::min(nbins + 1, exact_curvature_intervals) : 0;
    std::vector<double> e(n_exact);
    if (n_exact > 0) {
      std::vector<double> W3_nodes(n_exact + 1);
      auto fill3 = [&](size_t, size_t lo, size_t hi) {
        for (size_t l = lo; l < hi; ++l)
          W3_nodes[l] = W3(double(l) * h);
      };
      if (wakes.parallel_sampling)
        parallel_for(Quolvar::number_of_threads, size_t(0), n_exact + 1, fill3);
      else
        fill3(0, 0, n_exact + 1);
      for (size_t l = 0; l < n_exact; ++l)
        e[l] = h * (raw[l] + raw[l + 1]) - 2.0 * (W3_nodes[l + 1] - W3_nodes[l]);
    }
    if (W2) {  // second differences of W2 at the nodes, W2 = 0 ahead of the source
      const double inv_h2 = 1.0 / (h * h);
      double before = 0.0;  // W2(-h)
      for (size_t l = 0; l <= nbins; ++l) {
        const double here = raw[l];
        raw[l] = (raw[l + 1] - 2.0 * here + before) * inv_h2;
        before = here;
      }
    }
    if (n_exact > 0) {  // the curvature correction, causal: K[j] -= (e_j - 2 e_(j-1) + e_(j-2)) / (2 h^3)
      const double h3 = h * h * h;
      std::vector<double> e_all(nbins + 1);
      for (size_t l = 0; l <= nbins; ++l)
        e_all[l] = l < n_exact ? e[l] : h3 * (raw[l] + (l < nbins ? raw[l + 1] : raw[l])) / 12.0;
      for (size_t j = 0; j <= nbins; ++j) {
        const double e1 = j >= 1 ? e_all[j - 1] : 0.0, e2 = j >= 2 ? e_all[j - 2] : 0.0;
        raw[j] -= (e_all[j] - 2.0 * e1 + e2) / (2.0 * h3);
      }
    }
    K.assign(M, 0.0);
    std::copy(raw.begin(), raw.begin() + std::ptrdiff_t(nbins + 1), K.begin());
  }
}

void WakeConvolution::convolve(size_t nbins, double D, const WakeFunctions &wakes, bool longitudinal, bool transverse)
{
  using wake_detail::mm_per_m;
  const size_t M = 2 * (nbins + 1);
  const bool own_y = transverse && bool(wakes.w_y);
  const double h = D / double(nbins) / mm_per_m;  // [m] bin width

  if (longitudinal)
    bin_wakes(wl_samples, raw_, nbins, h, wakes.w_long, wakes.W2_long, wakes, wakes.W3_long);
  if (transverse)
    bin_wakes(wx_samples, raw_, nbins, h, wakes.w_x, wakes.W2_x, wakes);
  if (own_y)
    bin_wakes(wy_samples, raw_, nbins, h, wakes.w_y, wakes.W2_y, wakes);

  // Causal linear convolution through the product of the M-point spectra; the real parts
  // of entries 0 ... nbins become the potentials of the bins [V/m].
  auto apply = [&](Mesh1d &mesh, const std::vector<std::complex<double>> &wake_spectrum) {
    std::vector<std::complex<double>> spectrum = mesh.fft(M);  // copied: the mesh reuses its buffer
    for (size_t k = 0; k < M; ++k)
      spectrum[k] *= wake_spectrum[k];
    const std::vector<std::complex<double>> V = backward_fft(spectrum);
    for (size_t i = 0; i <= nbins; ++i)
      mesh.data[i] = V[i].real();
  };
  if (longitudinal)
    apply(charge_mesh, forward_fft(wl_samples));
  if (transverse) {
    const std::vector<std::complex<double>> wx_spectrum = forward_fft(wx_samples);
    apply(xdipole_mesh, wx_spectrum);
    apply(ydipole_mesh, own_y ? forward_fft(wy_samples) : wx_spectrum);
  }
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
