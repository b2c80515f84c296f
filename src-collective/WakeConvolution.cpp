#include "WakeConvolution.hh"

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

void WakeConvolution::convolve(size_t nbins, double D, const WakeFunctions &wakes, bool longitudinal, bool transverse)
{
  using wake_detail::mm_per_m;
  const size_t M = 2 * (nbins + 1);
  const bool own_y = transverse && bool(wakes.w_y);

  // W4: samples at s_l = -(l D / nbins) / 1000 [m], l = 0 ... nbins; the upper half stays 0.
  if (longitudinal)
    wl_samples.assign(M, 0.0);
  if (transverse)
    wx_samples.assign(M, 0.0);
  if (own_y)
    wy_samples.assign(M, 0.0);
  auto sample = [&](size_t, size_t lo, size_t hi) {
    for (size_t l = lo; l < hi; ++l) {
      const double s = -(double(l) * D / double(nbins)) / mm_per_m;
      if (longitudinal)
        wl_samples[l] = wakes.w_long(s);
      if (transverse)
        wx_samples[l] = wakes.w_x(s);
      if (own_y)
        wy_samples[l] = wakes.w_y(s);
    }
  };
  if (wakes.parallel_sampling)
    parallel_for(Quolvar::number_of_threads, size_t(0), nbins + 1, sample);
  else
    sample(0, 0, nbins + 1);

  // W5: causal linear convolution through the product of the M-point spectra; the real parts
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
