// One passage of a bunch of 100 MeV electrons (10^5 by default) through the default laser pulse
// (spot radius 50 um, 21 slices, one weighted photon per particle and slice), at 1, 2 and all
// threads; and the same in the stochastic mode with a pulse 100 times stronger.
//
// Usage: bench_laser [particles]   (default 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "LaserBeam.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "bench_usage.hh"

namespace {
  Bunch6d electrons(size_t n)
  {
    std::mt19937 g(1);
    std::normal_distribution<double> gauss;
    Bunch6d bunch(n);
    for (size_t i = 0; i < n; ++i) {
      Particle &p = bunch.get_particle(i);
      p.mass = Quolvar::electronmass, p.Q = -1.0, p.N = 1e4, p.Pc = 100.0;  // [MeV/c]
      p.x = 0.02 * gauss(g), p.y = 0.02 * gauss(g);     // [mm]
      p.xp = 0.05 * gauss(g), p.yp = 0.05 * gauss(g);   // [mrad]
      p.t = 0.3 * gauss(g);                             // [mm/c], 1 ps
      p.set_id(int(i));
    }
    return bunch;
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(bench::optional_count(argc, argv), argc, argv,
                      "bench_laser [particles]\n"
                      "  laser interaction (default 100000 particles)");
  const size_t n = bench::count_or(argc, argv, 100000);
  const Bunch6d bunch = electrons(n);
  const std::vector<size_t> thread_counts = bench::thread_counts();

  std::printf("electrons: %zu, hardware threads: %zu\n", n, Quolvar::max_number_of_threads);
  std::printf("%-12s %8s %10s %14s %12s\n", "mode", "threads", "time [s]", "electrons/s", "photons");
  for (const bool weighted : {true, false}) {
    for (size_t threads : thread_counts) {
      Quolvar::number_of_threads = threads;
      LaserBeam laser;
      laser.R = 0.05;  // [mm]
      if (!weighted) {
        laser.min_number_of_gammas_per_slice = 0;
        laser.pulse_energy *= 100.0;
      }
      double best = 1e300;
      size_t photons = 0;
      for (int run = 0; run < 3; ++run) {
        Beam beam(bunch);
        laser.unset_t0();
        const auto t0 = std::chrono::steady_clock::now();
        laser.track_beam(beam);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
        photons = beam[0].size() - n;
      }
      std::printf("%-12s %8zu %10.4f %14.3e %12zu\n", weighted ? "weighted" : "stochastic", threads, best,
                  double(n) / best, photons);
    }
  }
  Quolvar::number_of_threads = Quolvar::max_number_of_threads;
  return 0;
}
