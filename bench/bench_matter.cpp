// Matter: 10^6 protons of 1 GeV/c through a 0.1 m water absorber (10 kicks, scattering,
// straggling and stopping power) at 1, 2 and all threads; each effect's compute_force alone (the
// best of five calls) for 10^5 and 10^6 protons, stopping power on 10^6 electrons of 10 MeV
// in water (table branch), on protons of 10 GeV/c in water (where the density effect rises) and
// on electrons of 10 GeV in water and beryllium (beyond the table: the formulas); and the effects
// held by a 0.1 m water absorber, where they compose with its stopping power: scattering that
// draws the straggling with its turn, and straggling beside the stopping power alone (a 10 mm kick
// of 450 MeV/c protons, about 100 MeV, which lose 8 % over it); and the scattering of a 3 X0
// tungsten absorber kicked once by 1 GeV electrons, whose step is followed in 300 pieces.
//
// Usage: bench_matter [particles]   (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "Absorber.hh"
#include "Lattice.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "bench_usage.hh"

namespace {
  using clock_type = std::chrono::steady_clock;
  double seconds_since(clock_type::time_point t0)
  {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
  }
  Bunch6d beam(size_t n, double mass, double Q, double Pc)
  {
    std::mt19937 g(1);
    std::normal_distribution<double> gauss;
    Bunch6d bunch(n);
    for (size_t i = 0; i < n; ++i) {
      Particle &p = bunch.get_particle(i);
      p.mass = mass, p.Q = Q, p.N = 1.0, p.Pc = Pc * (1.0 + 1e-3 * gauss(g));
      p.x = gauss(g), p.y = gauss(g), p.xp = gauss(g), p.yp = gauss(g);
      p.set_id(int(i) + 1);
    }
    return bunch;
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(bench::optional_count(argc, argv), argc, argv,
                      "bench_matter [particles]\n"
                      "  passage through matter (default 1000000 particles)");
  const size_t n = bench::count_or(argc, argv, 1000000);
  const std::vector<size_t> thread_counts = bench::thread_counts();
  std::printf("particles: %zu, hardware threads: %zu\n\n", n, Quolvar::max_number_of_threads);

  const Bunch6d protons = beam(n, Quolvar::protonmass, 1.0, 1000.0);
  std::printf("%-40s %8s %10s %16s\n", "absorber 0.1 m water, 10 kicks", "threads", "time [s]", "particle-kicks/s");
  for (size_t threads : thread_counts) {
    Quolvar::number_of_threads = threads;
    Lattice lattice;
    lattice.append(std::make_shared<Absorber>(0.1, "water"));
    const auto t0 = clock_type::now();
    const Bunch6d out = lattice.track(protons);
    const double t = seconds_since(t0);
    std::printf("%-40s %8zu %10.3f %16.3e\n", "three effects", threads, t, 10.0 * double(n) / t);
  }

  std::printf("\n%-40s %8s %10s %16s\n", "one compute_force", "threads", "time [s]", "particles/s");
  for (size_t m : {n / 10, n}) {
    const Bunch6d p = beam(m, Quolvar::protonmass, 1.0, 1000.0);
    const Bunch6d e = beam(m, Quolvar::electronmass, -1.0, std::sqrt(10.0 * (10.0 + 2 * Quolvar::electronmass)));
    const Bunch6d p10 = beam(m, Quolvar::protonmass, 1.0, 1e4);
    const Bunch6d e10 = beam(m, Quolvar::electronmass, -1.0, 1e4);
    struct Case { const char *label; std::shared_ptr<CollectiveEffect> effect; const Bunch6d *bunch; };
    const Case cases[] = {
      {"scattering (Wentzel, mixture)", std::make_shared<MultipleCoulombScattering>("water"), &p},
      {"straggling (Vavilov)", std::make_shared<EnergyStraggling>("water"), &p},
      {"stopping power (Bethe)", std::make_shared<StoppingPower>("water"), &p},
      {"stopping power (electron table)", std::make_shared<StoppingPower>("water"), &e},
      {"stopping power (10 GeV/c p, water)", std::make_shared<StoppingPower>("water"), &p10},
      {"stopping power (10 GeV e, water)", std::make_shared<StoppingPower>("water"), &e10},
      {"stopping power (10 GeV e, beryllium)", std::make_shared<StoppingPower>("beryllium"), &e10},
    };
    // Effects held by absorbers: the default one (scattering carries the straggling), one without
    // scattering (the straggling rides on the stopping power).
    auto held = std::make_shared<Absorber>(0.1, "water");
    auto no_scattering = std::make_shared<Absorber>(0.1, "water");
    no_scattering->disable_multiple_coulomb_scattering();
    held->init_effects();  // bound to their absorber now that it is owned (a constructor cannot bind)
    const Bunch6d slow = beam(m, Quolvar::protonmass, 1.0, 450.0);
    const double target = 3.0 * Material("tungsten").X0 / 100.0;  // [m]
    auto thick = std::make_shared<Absorber>(target, "tungsten");
    thick->init_effects();
    Bunch6d thick_electrons = beam(m, Quolvar::electronmass, -1.0, 1000.0);
    for (Particle &p : thick_electrons.get_particles())
      p.xp *= 0.01, p.yp *= 0.01;  // [mrad]: along the axis
    const Case held_cases[] = {
      {"absorber: scattering + straggling", held->get_collective_effects()[0], &slow},
      {"absorber: straggling beside stopping", no_scattering->get_collective_effects()[0], &slow},
      {"absorber: stopping power", no_scattering->get_collective_effects()[1], &slow},
      {"absorber: 3 X0 W, 1 GeV e-, one kick", thick->get_collective_effects()[0], &thick_electrons},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(held_cases), std::end(held_cases));
    for (const Case &c : all)
      for (size_t threads : thread_counts) {
        Quolvar::number_of_threads = threads;
        MatrixNd F;
        double t = 1e300;  // the best of five calls: the machine's other work only slows a call down
        for (int repeat = 0; repeat < 5; ++repeat) {
          const auto t0 = clock_type::now();
          const double step = c.bunch == &thick_electrons ? 1e3 * target : 10.0;  // [mm]
          c.effect->compute_force(F, *c.bunch, 0.0, step, ParticleSelector());
          t = std::min(t, seconds_since(t0));
        }
        char label[64];
        std::snprintf(label, sizeof label, "%s, %zu", c.label, m);
        std::printf("%-40s %8zu %10.4f %16.3e\n", label, threads, t, double(m) / t);
      }
  }
  return 0;
}
