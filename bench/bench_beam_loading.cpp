// Beam loading:
//  1. construction of a realistic travelling-wave structure (84 cells, 2 pi / 3 at
//     2.99792458 GHz, vg from 0.02 to 0.0065, Q 13000): time and peak memory (the wake map);
//  2. one force call on a 10^6-particle Gaussian bunch with n = 16 and 1024 bins, at 1 and all
//     threads;
//  3. one force call on a train of 100 bunches of 10^4 particles;
//  4. the transit-time tables of a standing-wave structure at 1.3 GHz (an SW_Structure of 9
//     cells), at 1 and all threads.
//
// bench_beam_loading [skip_sw]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "BeamLoading.hh"
#include "BeamLoadingSW.hh"
#include "Quolvar.hh"
#include "SW_Structure.hh"
#include "bench_usage.hh"

namespace {
  using clock_type = std::chrono::steady_clock;
  // Wall time from t0 to now, in seconds, read from the steady clock so that changes to the system
  // clock cannot shift it.
  double seconds_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }
  // Peak resident memory of the whole process so far, in MB. Being a high-water mark it never
  // falls, so the value after a step shows that step's memory only when the step sets a new peak.
  double peak_MB()
  {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;  // ru_maxrss in kB on Linux
  }
  constexpr double pi = 3.141592653589793;

  // Copies the listed values, in order, into a Mesh1d of the same length; every call below passes
  // two values.
  Mesh1d profile(std::initializer_list<double> v)
  {
    Mesh1d m(v.size());
    size_t i = 0;
    for (double x : v)
      m.data[i++] = x;
    return m;
  }

  // Each particle's N is Quolvar::nC / n, so the summed N is the same for any n: 10^6 particles
  // carry nC/10^6 each. Times are normal around t0 with sigma_t 1 mm/c, and a fixed seed makes
  // every bunch reproducible.
  Bunch6d gaussian_bunch(size_t n, double t0, unsigned seed)
  {
    constexpr double sigma_t = 1.0;  // [mm/c]
    std::mt19937 g(seed);
    std::normal_distribution<double> gauss;
    Bunch6d b(n);
    for (auto &p : b.get_particles()) {
      p.mass = Quolvar::electronmass, p.Q = -1.0, p.N = Quolvar::nC / double(n);
      p.t = t0 + sigma_t * gauss(g), p.Pc = 250.0;
    }
    return b;
  }
}

int main(int argc, char **argv)
{
  // Only no argument or the single word skip_sw is accepted; any other command line goes to
  // bench::usage_unless with the usage text.
  bench::usage_unless(argc == 1 || (argc == 2 && std::strcmp(argv[1], "skip_sw") == 0), argc, argv,
                      "bench_beam_loading [skip_sw]\n"
                      "  beam loading (skip_sw: without the standing-wave structure)");
  const bool skip_sw = argc > 1 && std::strcmp(argv[1], "skip_sw") == 0;
  // The starting thread count is kept so each section can restore the global setting after it
  // changes it.
  const size_t all = Quolvar::number_of_threads;

  std::printf("1. travelling-wave structure, 84 cells, Q 13000, vg 0.02 -> 0.0065\n");
  // Read before the structure is built, so the printed pair brackets the construction.
  const double mem0 = peak_MB();
  auto t0 = clock_type::now();
  // The last argument is the value section 2 loops over as n. This object, built with 16, is
  // reused for the bunch train in section 3.
  BeamLoading bl(84, 2.99792458e9, 2 * pi / 3, profile({13000.0, 13000.0}), profile({5000.0, 6500.0}),
                 profile({0.02, 0.0065}), 16);
  const double t_build = seconds_since(t0);
  std::printf("   construction %.3f s, peak memory %.0f MB (before %.0f MB); tfill %.0f mm/c, wake %zu nodes\n",
              t_build, peak_MB(), mem0, bl.get_tfill(), bl.get_wake_function().n);

  std::printf("2. one force call, 10^6-particle bunch\n");
  // One bunch with seed 1 serves every run of section 2, so the n and thread settings are the only
  // things that differ.
  const Bunch6d bunch = gaussian_bunch(1000000, 0.0, 1);
  for (size_t n : {16, 1024}) {
    // A new structure for each n, because n is fixed at construction.
    BeamLoading b(84, 2.99792458e9, 2 * pi / 3, profile({13000.0, 13000.0}), profile({5000.0, 6500.0}),
                  profile({0.02, 0.0065}), n);
    for (size_t threads : {size_t(1), all}) {
      // The thread count is a global setting read during the force call, so it is set before each
      // measurement and restored after the loop.
      Quolvar::number_of_threads = threads;
      MatrixNd F;
      // This untimed call takes the first-call costs out of the three timed runs.
      b.compute_force(F, bunch, 0.0, 0.0);  // warm-up (reference time, storage)
      double best = 1e300;
      for (int r = 0; r < 3; ++r) {
        t0 = clock_type::now();
        b.compute_force(F, bunch, 0.0, 0.0);
        // Keeps the fastest of three runs, the one least disturbed by other load.
        best = std::min(best, seconds_since(t0));
      }
      std::printf("   n = %4zu, %zu thread(s): %.4f s\n", n, threads, best);
    }
  }
  Quolvar::number_of_threads = all;

  std::printf("3. train of 100 bunches x 10^4 particles, one bunch per RF period\n");
  Beam train;
  for (size_t k = 0; k < 100; ++k)
    train.append(gaussian_bunch(10000, 100.0 * double(k), unsigned(k + 2)));
  for (size_t threads : {size_t(1), all}) {
    Quolvar::number_of_threads = threads;
    std::valarray<MatrixNd> F;
    // Warm-up call; only the single call after it is timed, not a best of three.
    bl.compute_force(F, train, 0.0, 0.0);
    t0 = clock_type::now();
    bl.compute_force(F, train, 0.0, 0.0);
    std::printf("   %zu thread(s): %.4f s\n", threads, seconds_since(t0));
  }
  Quolvar::number_of_threads = all;

  // With skip_sw the program ends here, before the standing-wave part.
  if (skip_sw)
    return 0;
  std::printf("4. standing-wave transit-time tables, 1.3 GHz, 9 cells\n");
  // Half of c / f in metres: 299792458 / 1.3e9 is about 0.2306 m, so L is about 0.1153 m.
  const double L = 299792458.0 / 1.3e9 / 2;  // [m]
  SW_Structure sw(3e7, 1.3e9, L, 9.0);
  sw.set_t0(0.0);
  // All threads run first here, then one thread.
  for (size_t threads : {all, size_t(1)}) {
    Quolvar::number_of_threads = threads;
    t0 = clock_type::now();
    // The timed span is only the construction of e; the field printed afterwards falls outside it.
    BeamLoadingSW e(sw, 1e10, 1000.0, 9.0, Quolvar::electronmass, -1.0, 1.0);
    std::printf("   %zu thread(s): %.2f s (E_cell[0] %.3f MV/m)\n", threads, seconds_since(t0), e.get_E_cell().data[0]);
  }
  Quolvar::number_of_threads = all;
  return 0;
}
