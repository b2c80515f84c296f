// Incoherent synchrotron radiation on 10^6 electrons of 1 GeV in a 1 T field (mean loss,
// stochastic emission, with and without photons; stochastic emission by photons per step), photon samples per second, the thin multipole
// kick on 10^6 particles, and intra-beam scattering on 10^5 and 10^6 protons on a 16^3 grid
// (collisions_per_step 10 with a 1 mm step, and -1 with a step of 1000/N mm), grid construction and collision loop timed
// apart; at 1, 2 and all threads.
//
// Usage: bench_radiation_ibs [particles]   (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "ConstantField.hh"
#include "IncoherentSynchrotronRadiation.hh"
#include "IntraBeamScattering.hh"
#include "MultipoleKick.hh"
#include "Quolvar.hh"
#include "SynchrotronPhoton.hh"
#include "constants.hh"
#include "bench_usage.hh"

namespace {
  using clock_type = std::chrono::steady_clock;
  double seconds_since(clock_type::time_point t0)
  {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
  }

  Bunch6d beam(size_t n, double mass, double Q, double Pc, double sigma_x, double sigma_xp)
  {
    std::mt19937 g(1);
    std::normal_distribution<double> gauss;
    Bunch6d bunch(n);
    for (size_t i = 0; i < n; ++i) {
      Particle &p = bunch.get_particle(i);
      p.mass = mass, p.Q = Q, p.N = 1e4, p.Pc = Pc;
      p.x = sigma_x * gauss(g), p.y = sigma_x * gauss(g);     // [mm]
      p.xp = sigma_xp * gauss(g), p.yp = sigma_xp * gauss(g);  // [mrad]
      p.t = sigma_x * gauss(g);                               // [mm/c]
      p.set_id(int(i) + 1);
    }
    return bunch;
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(bench::optional_count(argc, argv), argc, argv,
                      "bench_radiation_ibs [particles]\n"
                      "  radiation and intra-beam scattering (default 1000000 particles)");
  const size_t n = bench::count_or(argc, argv, 1000000);
  const std::vector<size_t> thread_counts = bench::thread_counts();
  std::printf("particles: %zu, hardware threads: %zu\n\n", n, Quolvar::max_number_of_threads);

  // Radiation in a uniform 1 T field.
  const Bunch6d electrons = beam(n, Quolvar::electronmass, -1.0, 1000.0, 1.0, 0.1);
  auto field = std::make_shared<ConstantField>(1.0);
  field->set_static_Bfield(0.0, 1.0, 0.0);
  std::printf("%-34s %8s %10s %14s\n", "radiation", "threads", "time [s]", "particles/s");
  for (auto [stochastic, photons] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    field->clear_collective_effects();
    field->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(stochastic, photons));
    auto effect = field->get_collective_effects().front();
    for (size_t threads : thread_counts) {
      Quolvar::number_of_threads = threads;
      MatrixNd F;
      Bunch6d b = electrons;
      const auto t0 = clock_type::now();
      effect->compute_force(F, b, 500.0, 10.0, ParticleSelector());
      const double t = seconds_since(t0);
      char label[64];
      std::snprintf(label, sizeof label, "%s%s", stochastic ? "stochastic" : "mean", photons ? " + photons" : "");
      std::printf("%-34s %8zu %10.4f %14.3e\n", label, threads, t, double(n) / t);
    }
  }

  // Stochastic emission by the number of photons per step: about 0.06 photons per 10 mm here;
  // up to 32 a step they are counted one by one, beyond the Gamma law stands for their sum.
  {
    field->clear_collective_effects();
    field->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(true, false));
    auto effect = field->get_collective_effects().front();
    std::printf("\n%-34s %8s %10s %14s\n", "stochastic, step [mm]", "threads", "time [s]", "particles/s");
    for (double step : {10.0, 1000.0, 5000.0, 50000.0}) {
      Quolvar::number_of_threads = 1;
      MatrixNd F;
      Bunch6d b = electrons;
      const auto t0 = clock_type::now();
      effect->compute_force(F, b, 500.0, step, ParticleSelector());
      const double t = seconds_since(t0);
      char label[64];
      std::snprintf(label, sizeof label, "%.0f (%.2g photons)", step, 0.0062 * step);
      std::printf("%-34s %8d %10.4f %14.3e\n", label, 1, t, double(n) / t);
    }
  }

  // Photon energies alone.
  {
    std::mt19937 engine(1);
    const size_t m = 10000000;
    double sum = 0.0;
    const auto t0 = clock_type::now();
    for (size_t i = 0; i < m; ++i)
      sum += Quolvar::sample_photon_energy(engine);
    const double t = seconds_since(t0);
    std::printf("\nphoton samples: %.3e /s on one thread (mean %.5f, exact 0.30792)\n\n", double(m) / t, sum / double(m));
  }

  // Thin multipole kick (normal sextupole with a skew quadrupole part).
  {
    MultipoleKick kick({{0.0, 0.0}, {0.0, 0.5}, {20.0, 0.0}});
    std::printf("%-34s %8s %10s %14s\n", "multipole kick", "threads", "time [s]", "particles/s");
    for (size_t threads : thread_counts) {
      Quolvar::number_of_threads = threads;
      MatrixNd F;
      const auto t0 = clock_type::now();
      kick.compute_force(F, electrons, 0.0, 10.0, ParticleSelector());
      const double t = seconds_since(t0);
      std::printf("%-34s %8zu %10.4f %14.3e\n", "B1 skew + B2 normal", threads, t, double(n) / t);
    }
  }

  // Intra-beam scattering of a warm proton bunch: the grid (frame change and deposit) alone is
  // measured with the effect switched to a grid that scatters nothing (a zero step is a no-op,
  // so it uses a step so short that no particle collides).
  std::printf("\n%-34s %8s %10s %10s %14s\n", "intra-beam scattering 16^3", "threads", "grid [s]", "total [s]",
              "particles/s");
  for (size_t m : {n / 10, n}) {
    const Bunch6d protons = beam(m, Quolvar::protonmass, 1.0, 1000.0, 1.0, 1.0);
    for (int cap : {10, -1}) {
      for (size_t threads : thread_counts) {
        Quolvar::number_of_threads = threads;
        IntraBeamScattering ibs(16, 16, 16, cap);
        MatrixNd F;
        auto t0 = clock_type::now();
        ibs.compute_force(F, protons, 0.0, 1e-30, ParticleSelector());  // grids only: no collision fits
        const double grid = seconds_since(t0);
        t0 = clock_type::now();
        // Uncapped, the number of collisions grows with the density: the step shrinks with the
        // particle count so that each particle makes about the same number.
        const double step = cap > 0 ? 1.0 : 1e3 / double(m);  // [mm]
        ibs.compute_force(F, protons, 0.0, step, ParticleSelector());
        const double total = seconds_since(t0);
        char label[64];
        std::snprintf(label, sizeof label, "%zu, cap %d", m, cap);
        std::printf("%-34s %8zu %10.4f %10.4f %14.3e\n", label, threads, grid, total, double(m) / total);
      }
    }
  }
  return 0;
}
