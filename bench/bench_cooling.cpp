// Electron cooling: the cooling-force table fill on 1, 2 and all threads (time, and the peak
// resident memory after the fills); the ion step of the cooler for 10^4 and 10^5 ions x 10 steps,
// without and with a solenoid field; the plasma self fields on 32^3 and 64^3 meshes; advect and
// project on a 64^3 mesh.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "Beam.hh"
#include "CoolingForce.hh"
#include "ElectronCooler.hh"
#include "Plasma.hh"
#include "Quolvar.hh"
#include "Static_Electric_FieldMap.hh"
#include "Static_Magnetic_FieldMap.hh"
#include "bench_usage.hh"

namespace {
  using Clock = std::chrono::steady_clock;
  double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  // Sets the global thread count for its own lifetime and restores the previous value when it is
  // destroyed, including at the end of each loop pass.
  struct ThreadCount {  // sets Quolvar::number_of_threads for one measurement
    size_t saved;
    explicit ThreadCount(size_t n) : saved(Quolvar::number_of_threads) { Quolvar::number_of_threads = n; }
    ~ThreadCount() { Quolvar::number_of_threads = saved; }
  };

  double peak_rss_MB()
  {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
  }

  // n protons of 100 MeV/c kinetic-ish momenta spread around the cooler's electrons.
  Beam ions(size_t n, double beta)
  {
    // Seeded afresh on every call with the same five draws per particle, so the first 10^4 ions of
    // the 10^5 beam equal the 10^4 beam.
    std::mt19937 g(1);
    std::normal_distribution<double> d(0.0, 1.0);
    Bunch6d b(n);
    // Pc = m beta gamma: at beta 0.1, gamma is about 1.00504, so a proton mass of about 938.27 MeV
    // gives about 94.3 MeV/c.
    const double Pc = Quolvar::protonmass * beta / std::sqrt(1.0 - beta * beta);
    for (Particle &p : b.get_particles()) {
      p.mass = Quolvar::protonmass, p.Q = 1.0, p.N = 1.0;
      p.x = 2.0 * d(g), p.y = 2.0 * d(g), p.xp = 0.5 * d(g), p.yp = 0.5 * d(g);
      // Each momentum varies by a relative 1e-3 rms around Pc.
      p.Pc = Pc * (1.0 + 1e-3 * d(g));
    }
    return Beam(b);
  }

  Plasma moving_plasma(size_t n)
  {
    Plasma p(1.0, 0.02, 0.02, 1e14, 0.1, 0.1, 0.1);
    Mesh3d d(n, n, n), V(n, n, n), Vz(n, n, n);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < n; ++k) {
          // Maps index 0..n-1 onto -0.5..0.5; for n = 32, i = 0 gives -0.5 and i = 31 gives 0.5.
          // An n of 1 would divide by zero.
          const double x = double(i) / double(n - 1) - 0.5, y = double(j) / double(n - 1) - 0.5;
          // Peak 1e14 on the axis; at x = 0.5, y = 0 it falls to 1e14 exp(-2), about 1.35e13, and
          // at a corner to about 1.8e12.
          d.elem(i, j, k) = 1e14 * std::exp(-8.0 * (x * x + y * y));
          V.elem(i, j, k) = 1e-3 * y;
          Vz.elem(i, j, k) = 0.1 + 1e-3 * x;
        }
    // The same mesh V is passed as both transverse components.
    p.set_plasma_mesh(d, V, V, Vz);
    return p;
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1, argc, argv, "bench_cooling\n"
                      "  electron cooling of an ion bunch");
  Quolvar::quiet = true;
  const size_t all = Quolvar::number_of_threads;
  const double a = std::sqrt(0.04e-6 / Quolvar::electronmass), b = std::sqrt(1.7e-10 / Quolvar::electronmass);
  std::printf("cooling-force table fill (80 x 160 nodes x 1e5 electrons x 3 models)\n");
  // A new CoolingForce for each count, so every fill starts from nothing.
  for (size_t t : {size_t(1), size_t(2), all}) {
    ThreadCount tc(t);
    CoolingForce cf;
    const auto t0 = Clock::now();
    cf.init_cooling_force(a, b);
    std::printf("  %2zu threads: %7.2f s\n", t, seconds_since(t0));
  }
  // A process-wide maximum, so it reflects the largest fill rather than the last one.
  std::printf("  peak resident memory: %.1f MB\n", peak_rss_MB());

  std::printf("ion step, 10 steps through a 2 m cooler (all threads)\n");
  for (double B : {0.0, 0.1})
    for (size_t n : {size_t(10000), size_t(100000)}) {
      // A new cooler for each field and beam size, so no state carries over between runs.
      ElectronCooler c(2.0, 0.02, 0.02, 1e14, 0.1);
      c.set_static_Bfield(0.0, 0.0, B);
      c.set_nsteps(10);
      // The force table is filled before the clock starts, so only the ion steps are timed.
      c.compute_cooling_force();  // the fill is not timed here
      Beam beam = ions(n, 0.1);
      const auto t0 = Clock::now();
      c.track_beam(beam);
      const double s = seconds_since(t0);
      // Per-step cost is s / n / 10 in us: 1 s for 10^4 ions gives 10 us.
      std::printf("  %6zu ions, B = %.1f T: %7.3f s (%.2f us per ion and step)\n", n, B, s, 1e6 * s / double(n) / 10.0);
    }

  std::printf("self fields (all threads)\n");
  for (size_t n : {size_t(32), size_t(64)}) {
    const Plasma p = moving_plasma(n);
    const auto t0 = Clock::now();
    // The result is held in f, so the call's output is kept.
    const auto f = p.get_self_fields();
    std::printf("  %zu^3: %7.3f s\n", n, seconds_since(t0));
  }
  {
    // A fresh plasma; project is timed after advect and works on the advected state.
    Plasma p = moving_plasma(64);
    auto t0 = Clock::now();
    p.advect(10.0);
    std::printf("advect 64^3:  %7.3f s\n", seconds_since(t0));
    t0 = Clock::now();
    p.project();
    std::printf("project 64^3: %7.3f s\n", seconds_since(t0));
  }
  return 0;
}
