// Peak memory of s-based tracking against the number of elements: 10^6 protons of 1 GeV/c through
// 1000 drifts of 0.5 m with nothing on them, with one space-charge kick each (the default PIC
// engine, sc_nsteps 1) and with one multiple-scattering kick each (air, cfx_nsteps 1). Each case
// runs in a process of its own (peak RSS only grows) and prints its peak resident set (VmHWM) and
// the ratio to the case without kicks: the buffers of the kicks belong to the run, not to the
// elements, so the ratio does not grow with the number of elements (one force table and one
// kick's scratch of the engine: 1.49 with space charge, 1.13 with scattering at the defaults,
// where each element used to keep 23 MB and 46 MB).
// Then peak and kept memory (the resident set left once the run's beams are deleted, over the
// one before the run) of (a) 10^5 electrons through 1 and 100 drifts each with a resistive-wall
// wake of 2e5 bins, (b) a volume of 1 and 100 placed drifts (10 m in all) with scattering, 3e5
// protons kicked five times, (c) a blocked run of 2.5e6 electrons (numbered, so that pilots
// bracket their extremes) through 100 FODO elements with the default samples: the wakes' meshes
// and the volume's time-inside bookkeeping are the run's, so 100 elements stay within 1.5x of
// one, and the blocked run's storage is given back (kept below 64 MB).
//   bench_memory [particles [elements]]   (defaults: 10^6 particles, 1000 elements; --kept: only
//   the cases of peak and kept memory)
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
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "ResistiveWallWake.hh"
#include "SpaceCharge_PIC.hh"
#include "Volume.hh"
#include "bench_usage.hh"
#include "constants.hh"

namespace {
  // A line of /proc/self/status [MB] ("VmHWM:" the peak resident set, "VmRSS:" the present one),
  // -1 when unknown.
  double status_mb(const char *key)
  {
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
      return -1.0;
    char line[256];
    double kb = -1.0;
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, key, std::strlen(key)) == 0)
        kb = std::atof(line + std::strlen(key));
    std::fclose(f);
    return kb / 1024.0;
  }
  double peak_rss_mb() { return status_mb("VmHWM:"); }
  double rss_mb() { return status_mb("VmRSS:"); }

  // A Gaussian bunch of n particles of one species around the momentum Pc [MeV/c].
  Bunch6d make_bunch(size_t n, double mass = Quolvar::protonmass, double Q = 1.0, double Pc = 1000.0)
  {
    std::mt19937 rng(5489);
    std::normal_distribution<double> g(0.0, 1.0);
    Bunch6d b(n);
    int id = 0;
    for (Particle &p : b.get_particles()) {
      p = Particle(g(rng), 0.1 * g(rng), g(rng), 0.1 * g(rng), 3.0 * g(rng), Pc * (1.0 + 1e-3 * g(rng)));
      p.mass = mass;
      p.Q = Q;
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

  // The cases of peak and kept memory, in pairs of one element and many.
  struct KeptCase {
    const char *name;
    size_t particles, elements;
  };
  const KeptCase kept_cases[] = {
    {"wake, 1 drift", 100000, 1},     {"wake, 100 drifts", 100000, 100},
    {"volume, 1 element", 300000, 1}, {"volume, 100 elements", 300000, 100},
    {"blocked run", 2500000, 100},
  };

  // A row of drifts 10 m long in all along z, each with scattering in air.
  std::shared_ptr<Volume> row_with_scattering(size_t elements)
  {
    constexpr double row_length = 10.0;  // [m]
    auto v = std::make_shared<Volume>();
    for (size_t k = 0; k < elements; ++k) {
      auto d = std::make_shared<Drift>(row_length / double(elements));
      d->add_collective_effect(std::make_shared<MultipleCoulombScattering>("air"));
      v->add_ref(d, 0.0, 0.0, row_length / double(elements) * double(k));
    }
    return v;
  }

  // Protons of 1 GeV/c about z = 5 cm, at time 0.
  Bunch6dT protons_t(size_t n)
  {
    std::mt19937 rng(5489);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<ParticleT> particles(n);
    for (ParticleT &p : particles) {
      p = ParticleT(g(rng), 0.1 * g(rng), g(rng), 0.1 * g(rng), 50.0 + 10.0 * g(rng), 1000.0);
      p.mass = Quolvar::protonmass, p.Q = 1.0, p.N = 1e10 / double(n);
    }
    Bunch6dT bunch(0);
    bunch.append(particles);
    bunch.t = 0.0;
    return bunch;
  }

  std::shared_ptr<Lattice> drifts_with_wakes(size_t elements)
  {
    auto lattice = std::make_shared<Lattice>();
    for (size_t i = 0; i < elements; ++i) {
      auto drift = std::make_shared<Drift>(0.1);
      auto wake = std::make_shared<ResistiveWallWake>(0.005, "copper");
      wake->set_nbins(200000);
      drift->add_collective_effect(wake);
      drift->set_cfx_nsteps(1);
      lattice->append_ref(drift);
    }
    lattice->set_tt_nsteps(0);
    return lattice;
  }

  std::shared_ptr<Lattice> fodo(size_t elements)
  {
    auto lattice = std::make_shared<Lattice>();
    const double P_over_Q = -100.0;  // [MeV/c per e] electrons of 100 MeV/c; k1 = +-2 /m^2
    for (size_t i = 0; i < elements / 4; ++i) {
      lattice->append_ref(std::make_shared<Quadrupole>(0.1, P_over_Q, 2.0));
      lattice->append_ref(std::make_shared<Drift>(0.5));
      lattice->append_ref(std::make_shared<Quadrupole>(0.1, P_over_Q, -2.0));
      lattice->append_ref(std::make_shared<Drift>(0.5));
    }
    return lattice;
  }

  // Tracks one case of peak and kept memory; prints its peak and the memory kept once its beams
  // are deleted (the lattice or volume still there), over the resident set before them.
  void run_kept_case(size_t which)
  {
    const KeptCase &c = kept_cases[which];
    const double before = rss_mb();
    const auto t0 = std::chrono::steady_clock::now();
    double kept = 0.0;
    if (which <= 1) {
      const auto lattice = drifts_with_wakes(c.elements);
      {
        const Bunch6d bunch = make_bunch(c.particles, Quolvar::electronmass, -1.0, 100.0);
        const Bunch6d out = lattice->track(bunch);
      }
      kept = rss_mb() - before;
    } else if (which <= 3) {
      const auto v = row_with_scattering(c.elements);
      TrackingOptions o;  // kicked every 100 mm/c for 500 mm/c
      o.odeint_algorithm = "analytic";
      o.dt_mm = 20.0;
      o.cfx_dt_mm = 100.0;
      o.t_max_mm = 500.0;
      {
        const Bunch6dT bunch = protons_t(c.particles);
        const Bunch6dT out = v->track(bunch, o);
      }
      kept = rss_mb() - before;
    } else {
      const auto lattice = fodo(c.elements);
      {
        const Bunch6d bunch = make_bunch(c.particles, Quolvar::electronmass, -1.0, 100.0);
        const Bunch6d out = lattice->track(bunch);
      }
      kept = rss_mb() - before;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-22s%10.1f MB peak %8.1f MB kept  %8.2f s\n", c.name, peak_rss_mb(), kept, seconds);
    std::fflush(stdout);
  }

  // Runs this program on one case in a process of its own; reads its peak and kept memory [MB].
  bool run_child(const char *self, const std::string &arguments, double &peak, double &kept)
  {
    const std::string command = std::string(self) + " " + arguments;
    std::FILE *child = popen(command.c_str(), "r");
    if (!child)
      return false;
    char line[512];
    while (std::fgets(line, sizeof line, child)) {
      std::fputs(line, stdout);
      const char *mb = std::strstr(line, " MB peak");
      if (mb) {
        const char *start = mb;
        while (start > line && start[-1] != ' ')
          --start;
        peak = std::atof(start);
        const char *k = std::strstr(mb, "peak");
        kept = k ? std::atof(k + 4) : 0.0;
      }
    }
    return pclose(child) == 0;
  }

  // The peak memory of the lattices of drifts with and without kicks.
  bool peaks_against_elements(const char *self, int argc, char **argv)
  {
    const size_t particles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const size_t elements = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
    std::printf("peak memory: %zu protons through %zu drifts of 0.5 m\n", particles, elements);
    std::fflush(stdout);
    double peaks[3] = {0.0, 0.0, 0.0};
    for (int which = 0; which < 3; ++which) {
      const std::string command = std::string(self) + " --case " + std::to_string(which) + " " +
                                  std::to_string(particles) + " " + std::to_string(elements);
      std::FILE *child = popen(command.c_str(), "r");
      if (!child)
        return false;
      char line[512];
      while (std::fgets(line, sizeof line, child)) {
        std::fputs(line, stdout);
        std::sscanf(line + 14, "%lf", &peaks[which]);
      }
      if (pclose(child) != 0)
        std::printf("case %d failed\n", which);
    }
    std::printf("ratio to no kicks: space charge %.2f, scattering %.2f\n", peaks[1] / peaks[0], peaks[2] / peaks[0]);
    return true;
  }
}

int main(int argc, char **argv)
{
  if (argc == 3 && std::strcmp(argv[1], "--kept-case") == 0) {
    run_kept_case(std::strtoull(argv[2], nullptr, 10));
    return 0;
  }
  // --case K: one case alone (the program runs itself once per case, so that each peak is its own)
  if (argc == 5 && std::strcmp(argv[1], "--case") == 0) {
    run_case(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
    return 0;
  }
  const bool kept_only = argc == 2 && std::strcmp(argv[1], "--kept") == 0;
  const bool counts = argc <= 3 && (argc < 2 || bench::count(argv[1])) && (argc < 3 || bench::count(argv[2]));
  bench::usage_unless(kept_only || counts, argc, argv,
                      "bench_memory [particles [elements]]   (defaults: 1000000 particles, 1000 elements; --kept: only "
                      "the cases of peak and kept memory)");
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    return 1;
  self[length] = '\0';
  if (!kept_only && !peaks_against_elements(self, argc, argv))
    return 1;
  std::printf("\npeak and kept memory (the resident set left once the beams are deleted)\n");
  std::fflush(stdout);
  double peak[std::size(kept_cases)] = {}, kept[std::size(kept_cases)] = {};
  for (size_t k = 0; k < std::size(kept_cases); ++k)
    if (!run_child(self, "--kept-case " + std::to_string(k), peak[k], kept[k]))
      std::printf("case %zu failed\n", k);
  std::printf("100 elements over 1: wake peak %.2f, volume peak %.2f; blocked run kept %.1f MB (bound 64 MB)\n",
              peak[1] / peak[0], peak[3] / peak[2], kept[4]);
  return 0;
}
