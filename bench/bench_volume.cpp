// Time-domain tracking through a 1 m volume of three overlapping elements (a solenoid, a
// quadrupole and a uniform-field element): particle-steps per second for four integrators on
// one thread and on all threads; the cost of one space-charge kick on a 32^3 mesh and of one
// kick of matter in a slab; watch-point files written per second, plain and gzip; tracking with a
// 1 mm x 1 mm screen against none.
//   bench_volume [particles]   (default 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ConstantField.hh"
#include "EnergyStraggling.hh"
#include "MultipleCoulombScattering.hh"
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "Screen.hh"
#include "Solenoid.hh"
#include "SpaceCharge_PIC.hh"
#include "StoppingPower.hh"
#include "Volume.hh"
#include "rng.hh"
#include "bench_usage.hh"

namespace {
  using clock_type = std::chrono::steady_clock;

  double seconds_since(clock_type::time_point t0)
  {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
  }

  Bunch6dT electrons(size_t n)
  {
    Bunch6dT b(n);
    for (size_t i = 0; i < n; ++i) {
      ParticleT &p = b.get_particles()[i];
      p.mass = Quolvar::electronmass, p.Q = -1.0, p.N = 1e3;
      p.X = Quolvar::rng_gaussian(1.0), p.Y = Quolvar::rng_gaussian(1.0), p.Z = Quolvar::rng_gaussian(1.0);
      p.Px = Quolvar::rng_gaussian(0.01), p.Py = Quolvar::rng_gaussian(0.01), p.Pz = 10.0;
    }
    return b;
  }

  std::shared_ptr<Volume> three_elements()
  {
    auto v = std::make_shared<Volume>();
    v->add_ref(std::make_shared<Solenoid>(1.0, 0.1, 0.05), 0.0, 0.0, 0.0);
    v->add_ref(std::make_shared<Quadrupole>(0.4, 10.0, 1.0), 0.0, 0.0, 0.3);
    auto uniform = std::make_shared<ConstantField>(1.0);
    uniform->set_static_Bfield(0.001, 0.0, 0.0);
    v->add_ref(uniform, 0.0, 0.0, 0.0);
    return v;
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(bench::optional_count(argc, argv), argc, argv,
                      "bench_volume [particles]\n"
                      "  tracking in a volume (default 100000 particles)");
  const size_t all = Quolvar::number_of_threads;
  const size_t n = argc > 1 ? size_t(std::atol(argv[1])) : 100000;
  const double dt = 10.0, span = 1000.0;  // [mm/c]
  const double steps = span / dt;
  const Bunch6dT bunch = electrons(n);
  auto v = three_elements();
  v->dt_mm = dt;
  v->t_max_mm = span;

  std::printf("%u particles, %g steps of %g mm/c\n", unsigned(n), steps, dt);
  std::printf("%10s %8s %16s\n", "algorithm", "threads", "particle-steps/s");
  for (const char *alg : {"analytic", "leapfrog", "rk4", "rkf45"}) {
    for (size_t threads : {size_t(1), all}) {
      Quolvar::number_of_threads = threads;
      v->odeint_algorithm = alg;
      const auto t0 = clock_type::now();
      v->track(bunch);
      std::printf("%10s %8zu %16.3e\n", alg, threads, double(n) * steps / seconds_since(t0));
    }
  }
  Quolvar::number_of_threads = all;

  // space charge: one kick per step on a 32^3 mesh, the cost of the kicks alone
  v->odeint_algorithm = "analytic";
  const auto t_plain = clock_type::now();
  v->track(bunch);
  const double plain = seconds_since(t_plain);
  Quolvar::SC_engine = std::make_shared<SpaceCharge_PIC_FreeSpace>(32, 32, 32);
  v->sc_dt_mm = dt;
  const auto t_sc = clock_type::now();
  v->track(bunch);
  const double with_sc = seconds_since(t_sc);
  v->sc_dt_mm = 0.0;
  std::printf("space charge 32^3, %zu threads: %.3f ms per kick\n", all, 1e3 * (with_sc - plain) / (steps + 1.0));

  // matter: a 2 mm beryllium slab among the elements, scattering, straggling and stopping power
  // at a kick every step (the time each particle spends in the slab gathered between kicks)
  {
    auto w = three_elements();
    auto slab = std::make_shared<Drift>(0.002);
    slab->add_collective_effect(std::make_shared<MultipleCoulombScattering>("beryllium"));
    slab->add_collective_effect(std::make_shared<EnergyStraggling>("beryllium"));
    slab->add_collective_effect(std::make_shared<StoppingPower>("beryllium"));
    w->add_ref(slab, 0.0, 0.0, 0.3);
    w->dt_mm = dt;
    w->t_max_mm = span;
    w->odeint_algorithm = "analytic";
    const auto t_matter = clock_type::now();
    w->track(bunch);
    const double without = seconds_since(t_matter);
    w->cfx_dt_mm = dt;
    const auto t_kicks = clock_type::now();
    w->track(bunch);
    const double with_matter = seconds_since(t_kicks);
    std::printf("matter in a slab, %zu threads: %.3f ms per kick\n", all, 1e3 * (with_matter - without) / (steps + 1.0));
  }

  // watch points: one file per step
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "bench_volume_wp";
  for (bool gzip : {false, true}) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    v->wp_basename = (dir / "wp").string();
    v->wp_gzip = gzip;
    v->wp_dt_mm = 10.0 * dt;
    const auto t0 = clock_type::now();
    v->track(bunch);
    const double seconds = seconds_since(t0) - plain;
    double bytes = 0.0, files = 0.0;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
      bytes += double(entry.file_size()), files += 1.0;
    const double text_bytes = gzip ? files * double(n) * 190.0 : bytes;  // about 190 characters a line
    std::printf("watch points %-5s: %.0f files, %.1f MB of text/s (%.1f MB on disk)\n", gzip ? "gzip" : "plain",
                files, text_bytes / 1e6 / seconds, bytes / 1e6);
  }
  std::filesystem::remove_all(dir);
  v->wp_dt_mm = 0.0;

  // a small screen: each crossing is refined and tested once, hit or miss
  v->odeint_algorithm = "rk4";
  const auto t_none = clock_type::now();
  v->track(bunch);
  const double none = seconds_since(t_none);
  auto screen = std::make_shared<Screen>();
  screen->set_width(0.001);
  screen->set_height(0.001);
  v->add_ref(screen, 0.0, 0.0, 0.5);
  const auto t_screen = clock_type::now();
  v->track(bunch);
  const double with_screen = seconds_since(t_screen);
  std::printf("1 mm screen, rk4: %.3f s against %.3f s without (x %.2f), %zu recorded\n", with_screen, none,
              with_screen / none, screen->get_beam().empty() ? size_t(0) : screen->get_beam()[0].size());
}
