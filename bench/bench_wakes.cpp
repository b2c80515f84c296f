// One wake kick of a 10^6-particle Gaussian electron bunch (1 nC, sigma_t = 1 mm/c, sigma_x =
// 0.3 mm) with the default 63 bins, 10^3 and 10^4 bins, for the short-range structure wake and the resistive wall of
// a 2 mm copper pipe, at 1 and all threads. The resistive-wall sampling is timed apart, for
// that pipe (decay length s0 = 7 um: nearly every sample on the closed-form tail) and for a
// 5 cm carbon pipe (s0 = 0.5 mm: two quadratures per sample). Reference bound: one deposit and
// one read-back pass over the particles plus five transforms of 2 (nbins + 1) points, measured
// alone (the library's transforms are now real ones of a length with factors 2, 3 and 5). Then
// the resistive wall of both pipes at 10^6 and 10^7 bins; last, a long-range train of 10 bunches
// x 10^5 particles with 10 dipole modes, and a train of 10 bunches x 10^5 particles 10 mm/c apart
// in the carbon pipe (20 decay lengths: every bunch-to-bunch wake from the point wakes' series).
//
// bench_wakes
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include "LongRangeWakefield.hh"
#include "Quolvar.hh"
#include "ResistiveWallWake.hh"
#include "ShortRangeWakefield.hh"
#include "parallel_for.hh"
#include "bench_usage.hh"

namespace {
  using clock_type = std::chrono::steady_clock;
  double seconds_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

  template <class F>
  double best_of(int n, F &&f)
  {
    double best = 1e300;
    for (int i = 0; i < n; ++i) {
      const auto t0 = clock_type::now();
      f();
      best = std::min(best, seconds_since(t0));
    }
    return best;
  }

  Bunch6d gaussian_bunch(size_t n, double t0, unsigned seed)
  {
    constexpr double sigma_t = 1.0, sigma_x = 0.3;  // [mm/c], [mm]
    std::mt19937 g(seed);
    std::normal_distribution<double> gauss;
    Bunch6d b(n);
    for (auto &p : b.get_particles()) {
      p.mass = Quolvar::electronmass, p.Q = -1.0, p.N = Quolvar::nC / double(n);
      p.x = sigma_x * gauss(g), p.y = sigma_x * gauss(g);
      p.t = t0 + sigma_t * gauss(g), p.Pc = 250.0;
    }
    return b;
  }

  // The bound of one kick: deposit (serial), five transforms of M points, read-back (parallel).
  double bound(const Bunch6d &b, size_t nbins, size_t threads)
  {
    const size_t M = 2 * (nbins + 1);
    const auto &ps = b.get_particles();
    Mesh1d mesh(M);
    std::vector<double> out(ps.size());
    std::vector<std::complex<double>> in(M, 1.0), X(M);
    return best_of(3, [&] {
      mesh.resize(M);
      for (const Particle &p : ps)
        mesh.add_value(std::clamp((p.t + 6.0) * double(nbins) / 12.0, 0.0, double(nbins)), p.Q);
      for (int k = 0; k < 5; ++k)
        Quolvar::fft_1d(in.data(), X.data(), M, -1);
      parallel_for(threads, size_t(0), ps.size(), [&](size_t, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
          const double u = std::clamp((ps[i].t + 6.0) * double(nbins) / 12.0, 0.0, double(nbins));
          const size_t j = size_t(u);
          const double f = u - double(j);
          out[i] = ps[i].Q * (mesh.data[j] * (1 - f) + mesh.data[j + 1] * f);
        }
      });
    });
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1, argc, argv, "bench_wakes\n"
                      "  wakefield kicks");
  const size_t all = Quolvar::max_number_of_threads > 0 ? Quolvar::max_number_of_threads : 1;
  const Bunch6d bunch = gaussian_bunch(1000000, 0.0, 1);
  ShortRangeWakefield sr(0.004, 0.008, 0.0105);
  ResistiveWallWake rw(0.002, 5.8e7);
  const ResistiveWallWake carbon(0.05, "carbon");
  MatrixNd F;

  std::printf("one wake kick of 10^6 particles [s]\n%7s %8s %12s %12s %14s %16s %12s\n", "bins", "threads",
              "short-range", "res. wall", "RW sampling", "carbon sampling", "bound");
  for (size_t nbins : {size_t(63), size_t(1000), size_t(10000)})  // the default bins, and many
    for (size_t t : {size_t(1), all}) {
      Quolvar::number_of_threads = t;
      sr.set_nbins(nbins);
      rw.set_nbins(nbins);
      const double t_sr = best_of(3, [&] { sr.compute_force(F, bunch, 0.0, 0.0, ParticleSelector()); });
      const double t_rw = best_of(2, [&] { rw.compute_force(F, bunch, 0.0, 0.0, ParticleSelector()); });
      std::vector<double> samples(2 * (nbins + 1));
      const double D = 12.0;  // [mm] about the extent of the bunch
      auto sampling = [&](const ResistiveWallWake &pipe) {
        return best_of(2, [&] {
          parallel_for(t, size_t(0), nbins + 1, [&](size_t, size_t lo, size_t hi) {
            for (size_t l = lo; l < hi; ++l) {
              const double s = -(double(l) * D / double(nbins)) / 1000;
              samples[2 * l] = pipe.w_long(s);
              samples[2 * l + 1] = pipe.w_transv(s);
            }
          });
        });
      };
      std::printf("%7zu %8zu %12.4f %12.4f %14.4f %16.4f %12.4f\n", nbins, t, t_sr, t_rw, sampling(rw), sampling(carbon),
                  bound(bunch, nbins, t));
    }

  // Many bins: the resistive wall of the copper and the carbon pipe at 10^6 and 10^7 bins, all
  // threads (best of two calls, the first of which also plans the transforms).
  std::printf("\nresistive wall, many bins, %zu threads [s]\n%9s %12s %12s\n", all, "bins", "copper", "carbon");
  Quolvar::number_of_threads = all;
  ResistiveWallWake carbon_rw(0.05, "carbon");
  for (size_t nbins : {size_t(1000000), size_t(10000000)}) {
    rw.set_nbins(nbins);
    carbon_rw.set_nbins(nbins);
    const double t_cu = best_of(2, [&] { rw.compute_force(F, bunch, 0.0, 0.0, ParticleSelector()); });
    const double t_c = best_of(2, [&] { carbon_rw.compute_force(F, bunch, 0.0, 0.0, ParticleSelector()); });
    std::printf("%9zu %12.4f %12.4f\n", nbins, t_cu, t_c);
  }

  // Long-range train: 10 bunches of 10^5 particles, 10 modes (15 to 24 GHz), one row.
  MatrixNd A(1, 10), f1(1, 10), Q(1, 10);
  for (int m = 0; m < 10; ++m)
    A(0, m) = 10.0 * (m + 1), f1(0, m) = 15.0 + m, Q(0, m) = 500.0 + 100 * m;
  LongRangeWakefield lr(A, f1, Q, 0.0, 1.0);
  Beam beam;
  for (int b = 0; b < 10; ++b)
    beam.append(gaussian_bunch(100000, 300.0 * b, 10 + b));
  std::valarray<MatrixNd> FF;
  std::printf("\nlong-range train, 10 bunches x 10^5 particles, 10 modes [s]\n%8s %12s\n", "threads", "time");
  for (size_t t : {size_t(1), all}) {
    Quolvar::number_of_threads = t;
    std::printf("%8zu %12.4f\n", t, best_of(2, [&] { lr.compute_force(FF, beam, 0.0, 0.0, ParticleSelector()); }));
  }

  // Resistive-wall train in the carbon pipe: the bunches 10 mm/c apart (20 s0), own wakes at the
  // default 63 bins.
  Beam rw_train;
  for (int b = 0; b < 10; ++b)
    rw_train.append(gaussian_bunch(100000, 10.0 * b, 30 + b));
  carbon_rw.set_nbins(63);
  std::printf("\nresistive-wall train (carbon), 10 bunches x 10^5 particles, 10 mm/c apart [s]\n%8s %12s\n", "threads",
              "time");
  for (size_t t : {size_t(1), all}) {
    Quolvar::number_of_threads = t;
    std::printf("%8zu %12.4f\n", t, best_of(2, [&] { carbon_rw.compute_force(FF, rw_train, 0.0, 0.0, ParticleSelector()); }));
  }
  return 0;
}
