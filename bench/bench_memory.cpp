// Peak memory of s-based tracking against the number of elements: 10^6 protons of 1 GeV/c through
// 1000 drifts of 0.5 m with nothing on them, with one space-charge kick each (the default PIC
// engine, sc_nsteps 1) and with one multiple-scattering kick each (air, cfx_nsteps 1). Each case
// runs in a process of its own (peak RSS only grows) and prints its peak resident set (VmHWM) and
// the ratio to the case without kicks: the buffers of the kicks belong to the run, not to the
// elements, so the ratio does not grow with the number of elements (one force table and one
// kick's scratch of the engine: 1.49 with space charge, 1.13 with scattering at the defaults,
// where each element used to keep 23 MB and 46 MB).
//   bench_memory [particles [elements]]   (defaults: 10^6 particles, 1000 elements)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "ConstantField.hh"
#include "Lattice.hh"
#include "MultipleCoulombScattering.hh"
#include "Quolvar.hh"
#include "SpaceCharge_PIC.hh"
#include "bench_usage.hh"
#include "constants.hh"

namespace {
  // Peak resident set of this process [MB] (VmHWM of /proc/self/status), -1 when unknown.
  double peak_rss_mb()
  {
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
      return -1.0;
    char line[256];
    double kb = -1.0;
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "VmHWM:", 6) == 0)
        kb = std::atof(line + 6);
    std::fclose(f);
    return kb / 1024.0;
  }

  Bunch6d make_bunch(size_t n)
  {
    std::mt19937 rng(5489);
    std::normal_distribution<double> g(0.0, 1.0);
    Bunch6d b(n);
    int id = 0;
    for (Particle &p : b.get_particles()) {
      p = Particle(g(rng), 0.1 * g(rng), g(rng), 0.1 * g(rng), 3.0 * g(rng), 1000.0 * (1.0 + 1e-3 * g(rng)));
      p.mass = Quolvar::protonmass;
      p.Q = 1.0;
      p.N = 1e10 / double(n);
      p.set_id(id++);
    }
    return b;
  }

  // Tracks the bunch through the lattice of one case; prints its peak memory and time.
  void run_case(int which, size_t particles, size_t elements)
  {
    Quolvar::SC_engine = std::make_shared<SpaceCharge_PIC_FreeSpace>(32, 32, 32);  // the default engine
    Lattice lattice;
    for (size_t i = 0; i < elements; ++i) {
      auto drift = std::make_shared<Drift>(0.5);
      if (which == 1)
        drift->set_sc_nsteps(1);
      if (which == 2) {
        drift->add_collective_effect(std::make_shared<MultipleCoulombScattering>("air"));
        drift->set_cfx_nsteps(1);
      }
      lattice.append_ref(drift);
    }
    lattice.set_tt_nsteps(0);
    const Bunch6d bunch = make_bunch(particles);
    const auto t0 = std::chrono::steady_clock::now();
    const Bunch6d out = lattice.track(bunch);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    static const char *names[] = {"no kicks", "space charge", "scattering"};
    std::printf("%-14s%10.1f MB peak  %8.2f s  (%zu good)\n", names[which], peak_rss_mb(), seconds, out.get_ngood());
    std::fflush(stdout);
  }
}

int main(int argc, char **argv)
{
  // --case K: one case alone (the program runs itself once per case, so that each peak is its own)
  if (argc == 5 && std::strcmp(argv[1], "--case") == 0) {
    run_case(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
    return 0;
  }
  bench::usage_unless(argc <= 3 && (argc < 2 || bench::count(argv[1])) && (argc < 3 || bench::count(argv[2])), argc,
                      argv, "bench_memory [particles [elements]]   (defaults: 1000000 particles, 1000 elements)");
  const size_t particles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t elements = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  std::printf("peak memory: %zu protons through %zu drifts of 0.5 m\n", particles, elements);
  std::fflush(stdout);
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    return 1;
  self[length] = '\0';
  double peaks[3] = {0.0, 0.0, 0.0};
  for (int which = 0; which < 3; ++which) {
    const std::string command = std::string(self) + " --case " + std::to_string(which) + " " + std::to_string(particles) +
                                " " + std::to_string(elements);
    std::FILE *child = popen(command.c_str(), "r");
    if (!child)
      return 1;
    char line[512];
    while (std::fgets(line, sizeof line, child)) {
      std::fputs(line, stdout);
      std::sscanf(line + 14, "%lf", &peaks[which]);
    }
    if (pclose(child) != 0)
      std::printf("case %d failed\n", which);
  }
  std::printf("ratio to no kicks: space charge %.2f, scattering %.2f\n", peaks[1] / peaks[0], peaks[2] / peaks[0]);
  return 0;
}
