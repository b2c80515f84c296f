// One space-charge kick of the common cross-code scenario: a 250 MeV electron bunch of 1 nC,
// geometric emittance 1e-7 m with beta = 1 m (sigma_x = sigma_y = 0.316 mm, sigma_x' = 0.316 mrad),
// sigma_t = 1 mm/c, relative momentum spread 1e-4, on a 64 x 64 x 64 free-space mesh. Times the
// phases of the kick (rest frame, Green fill, FFTs, deposit, field gather) at 1, 2, 4 and all
// threads (the best of three kicks; an engine reuses its kernel spectrum for a kick with the same
// cells, so the Green fill and kernel transforms of a kick with new cells are shown apart, from
// the engine's first kick), checks that the forces are the same bits at every thread
// count, prints the per-particle phases of the first thread count's kick in ns per particle and
// in copies of the bunch's n x 6 coordinates (a memcpy timed in the same run), and times the construction of a 64^3 engine in a fresh process;
// and a kick in a round pipe and between plates with the walls' images of
// a displaced bunch against the same kick in free space.
//
// bench_space_charge          10^5 and 10^6 particles
// bench_space_charge quick    10^5 particles
// bench_space_charge images N  only the walls' images against free space, N particles
// bench_space_charge solve N T K    K kicks of N particles on T threads (for a profiler)
// bench_space_charge solve N T K E  the same with the bunch of the images' comparison in engine E
//                                   (free, pipe or plates)
// bench_space_charge coasting N     a kick of a coasting beam (2 GeV/c protons filling a 41.6 m ring)
//                                   against the same beam cut to 1 m, 32^3 nodes, N particles
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "Quolvar.hh"
#include "SpaceCharge_PIC.hh"
#include "bench_usage.hh"

namespace {
  using clock_type = std::chrono::steady_clock;
  double seconds_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

  // The engines of the images' comparison on 64^3 nodes: free space, a pipe of 2 mm radius and
  // plates 4 mm from the axis, for a bunch off centre by 0.3 mm in x and y.
  struct WallEngines {
    SpaceCharge_PIC_FreeSpace free{64, 64, 64};
    SpaceCharge_PIC_LongCylinder pipe{64, 64, 64, 0.002};
    SpaceCharge_PIC_HorizontalPlates plates{64, 64, 64, 0.004};
  };
  void displace(Bunch6d &bunch)
  {
    for (auto &p : bunch.get_particles())
      p.x += 0.3, p.y += 0.3;  // [mm]
  }

  Bunch6d scenario_bunch(size_t n)
  {
    constexpr double Pc0 = 250.0;             // [MeV/c]
    constexpr double emittance = 1e-7;        // [m rad]
    constexpr double beta = 1.0;              // [m]
    constexpr double sigma_t = 1.0;           // [mm/c]
    constexpr double sigma_p = 1e-4;          // relative
    constexpr double mm_per_m = 1e3, mrad_per_rad = 1e3;
    const double sigma_x = std::sqrt(emittance * beta) * mm_per_m;        // [mm]
    const double sigma_xp = std::sqrt(emittance / beta) * mrad_per_rad;   // [mrad]
    std::mt19937 g(12345);
    std::normal_distribution<double> gauss;
    Bunch6d b(n);
    for (auto &p : b.get_particles()) {
      p.mass = Quolvar::electronmass, p.Q = -1.0, p.N = Quolvar::nC / double(n);
      p.x = sigma_x * gauss(g), p.xp = sigma_xp * gauss(g);
      p.y = sigma_x * gauss(g), p.yp = sigma_xp * gauss(g);
      p.t = sigma_t * gauss(g), p.Pc = Pc0 * (1.0 + sigma_p * gauss(g));
    }
    return b;
  }

  // The unit of the per-particle phases: seconds of one copy of n x 6 coordinates (doubles) into
  // an array already touched, the best of 5.
  double copy_seconds(size_t n)
  {
    std::vector<double> from(6 * n), to(6 * n, 0.0);
    for (size_t i = 0; i < from.size(); ++i)
      from[i] = double(i);
    double best = INFINITY;
    for (int rep = 0; rep < 5; ++rep) {
      const auto t0 = clock_type::now();
      std::memcpy(to.data(), from.data(), sizeof(double) * from.size());
      best = std::min(best, seconds_since(t0));
    }
    return to.back() == from.back() ? best : NAN;
  }

  // The per-particle phases of a kick of n particles in ns per particle, and together in copies
  // of the coordinates (frame: velocities, sums and the rest-frame box; deposit: the records with
  // their rest-frame positions, the deposit and the walls' moments; field: the dense potential,
  // the walls' potential, the gather and the force).
  void print_per_particle(const SpaceCharge_PIC_Timings &ph, size_t n, double copy)
  {
    const double ns = 1e9 / double(n), together = ph.frame + ph.deposit + ph.field;
    std::printf("  per particle [ns]: frame %.1f  deposit %.1f  field %.1f  together %.1f = %.1f copies of the "
                "coordinates (%.2f ms per copy of %zu x 6 doubles)\n",
                ns * ph.frame, ns * ph.deposit, ns * ph.field, ns * together, together / copy, 1e3 * copy, n);
  }

  // Child mode: builds one engine of n^3 nodes and prints the seconds it took.
  int construct_only(size_t n)
  {
    const auto t0 = clock_type::now();
    SpaceCharge_PIC_FreeSpace engine(n, n, n);
    std::printf("%.6f\n", seconds_since(t0));
    return engine.has_plans() ? 0 : 1;
  }

  // Seconds to build an engine of n^3 nodes in a fresh process.
  double construct_in_child(size_t n)
  {
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (len <= 0)
      return NAN;
    self[len] = '\0';
    const std::string cmd = "'" + std::string(self) + "' construct " + std::to_string(n);
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe)
      return NAN;
    double t = NAN;
    if (std::fscanf(pipe, "%lf", &t) != 1)
      t = NAN;
    pclose(pipe);
    return t;
  }

  // A round pipe of 2 mm radius and plates 4 mm from the midplane around the scenario bunch
  // displaced by 0.3 mm in x and y (their wall images act), against free space: kicks with the
  // same cells (kernels reused), interleaved, median of 7.
  void images_against_free_space(const std::vector<size_t> &sizes)
  {
    std::printf("\none kick on 64^3 nodes, all threads [ms], median of 7 interleaved kicks\n"
                "%9s %11s %11s %8s %11s %8s\n", "particles", "free space", "pipe", "ratio", "plates", "ratio");
    for (size_t n : sizes) {
      Bunch6d bunch = scenario_bunch(n);
      displace(bunch);
      WallEngines e;
      auto &free = e.free;
      auto &pipe = e.pipe;
      auto &plates = e.plates;
      MatrixNd F;
      free.compute_force(F, bunch, ParticleSelector());
      pipe.compute_force(F, bunch, ParticleSelector());
      plates.compute_force(F, bunch, ParticleSelector());
      std::vector<double> t_free, t_pipe, t_plates;
      for (int rep = 0; rep < 7; ++rep) {
        auto t0 = clock_type::now();
        free.compute_force(F, bunch, ParticleSelector());
        t_free.push_back(seconds_since(t0));
        t0 = clock_type::now();
        pipe.compute_force(F, bunch, ParticleSelector());
        t_pipe.push_back(seconds_since(t0));
        t0 = clock_type::now();
        plates.compute_force(F, bunch, ParticleSelector());
        t_plates.push_back(seconds_since(t0));
      }
      for (auto *t : {&t_free, &t_pipe, &t_plates})
        std::sort(t->begin(), t->end());
      const SpaceCharge_PIC_Timings ph = pipe.get_timings();
      std::printf("%9zu %11.2f %11.2f %8.2f %11.2f %8.2f   (pipe: frame %.2f green %.2f fft %.2f deposit %.2f field %.2f)\n",
                  n, 1e3 * t_free[3], 1e3 * t_pipe[3], t_pipe[3] / t_free[3], 1e3 * t_plates[3], t_plates[3] / t_free[3],
                  1e3 * ph.frame, 1e3 * ph.green, 1e3 * ph.fft, 1e3 * ph.deposit, 1e3 * ph.field);
    }
  }
}

// A ring's coasting beam, 2 GeV/c protons of sigma 2 mm and 0.1 mrad over 41.6 m (or 1 m of the
// same line density, not coasting), and one kick of each on 32^3 nodes: a kick of new cells (the
// kernel filled): the best of five kicks of one engine, each of a new draw of the beam (its box
// moves with the draw, so each kick fills its kernel again, as for a beam that changes).
int coasting_against_lone(size_t n)
{
  constexpr double Pc = 2000.0, C = 41.6e3;  // [MeV/c], [mm]
  const double beta = Pc / std::hypot(Quolvar::protonmass, Pc);
  std::printf("one kick on 32^3 nodes, %zu particles, all threads [ms]: best of 5 with new cells\n", n);
  std::printf("%-22s %9s %9s %9s %9s %9s %9s\n", "", "total", "green", "fft", "frame", "deposit", "field");
  double totals[2] = {0.0, 0.0};
  for (int coasting = 1; coasting >= 0; --coasting) {
    const double length = coasting ? C : 1e3;  // [mm]
    double best = INFINITY;
    SpaceCharge_PIC_Timings ph;
    SpaceCharge_PIC_FreeSpace engine(32, 32, 32);
    for (int rep = -1; rep < 5; ++rep) {  // rep -1: the first touch of the engine's meshes
      std::mt19937 g(unsigned(8 + rep));
      std::normal_distribution<double> gauss;
      std::uniform_real_distribution<double> uniform(-0.5, 0.5);
      Bunch6d b(n);
      for (auto &p : b.get_particles()) {
        p.mass = Quolvar::protonmass, p.Q = 1.0, p.N = 7.7e11 * length / C / double(n);
        p.x = 2.0 * gauss(g), p.xp = 0.1 * gauss(g), p.y = 2.0 * gauss(g), p.yp = 0.1 * gauss(g);
        p.t = uniform(g) * length / beta, p.Pc = Pc;
      }
      if (coasting)
        b.set_coasting(C / beta);
      MatrixNd F;
      const auto t0 = clock_type::now();
      engine.compute_force(F, b, ParticleSelector());
      const double total = seconds_since(t0);
      if (rep >= 0 && total < best)
        best = total, ph = engine.get_timings();
    }
    totals[coasting] = best;
    std::printf("%-22s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n", coasting ? "coasting, 41.6 m" : "cut to 1 m", 1e3 * best,
                1e3 * ph.green, 1e3 * ph.fft, 1e3 * ph.frame, 1e3 * ph.deposit, 1e3 * ph.field);
  }
  std::printf("coasting / cut to 1 m: %.2f\n", totals[1] / totals[0]);
  return 0;
}

// The engine of a solve: 0 free space, 1 pipe, 2 plates; -1 for an unknown name.
int solve_engine(const char *name)
{
  return std::strcmp(name, "free") == 0 ? 0 : std::strcmp(name, "pipe") == 0 ? 1 : std::strcmp(name, "plates") == 0 ? 2 : -1;
}

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1 || (argc == 2 && std::strcmp(argv[1], "quick") == 0) ||
                      (argc == 3 && std::strcmp(argv[1], "construct") == 0 && bench::count(argv[2])) ||
                      (argc == 3 && std::strcmp(argv[1], "images") == 0 && bench::count(argv[2])) ||
                      (argc == 3 && std::strcmp(argv[1], "coasting") == 0 && bench::count(argv[2])) ||
                      ((argc == 5 || (argc == 6 && solve_engine(argv[5]) >= 0)) && std::strcmp(argv[1], "solve") == 0 &&
                       bench::count(argv[2]) && bench::count(argv[3]) && bench::count(argv[4])), argc, argv,
                      "bench_space_charge [quick | construct particles | images particles | coasting particles |\n"
                      "                    solve particles threads repetitions [free|pipe|plates]]\n"
                      "  space-charge engines: the whole benchmark, a short one, only the construction, only the\n"
                      "  walls' images against free space, a coasting beam against a lone one, or repeated solves");
  if (argc > 2 && std::strcmp(argv[1], "construct") == 0)
    return construct_only(size_t(std::atol(argv[2])));
  if (argc > 2 && std::strcmp(argv[1], "coasting") == 0)
    return coasting_against_lone(size_t(std::atol(argv[2])));
  if (argc > 2 && std::strcmp(argv[1], "images") == 0) {
    images_against_free_space({size_t(std::atol(argv[2]))});
    return 0;
  }
  if (argc > 4 && std::strcmp(argv[1], "solve") == 0) {
    Bunch6d bunch = scenario_bunch(size_t(std::atol(argv[2])));
    Quolvar::number_of_threads = size_t(std::atol(argv[3]));
    const int kind = argc > 5 ? solve_engine(argv[5]) : -1;
    if (kind >= 0)  // the displaced bunch of the images' comparison, in every engine
      displace(bunch);
    WallEngines e;
    auto &free = e.free;
    auto &pipe = e.pipe;
    auto &plates = e.plates;
    MatrixNd F;
    const double copy = copy_seconds(bunch.size());
    for (long k = std::atol(argv[4]); k > 0; --k) {
      if (kind == 1)
        pipe.compute_force(F, bunch, ParticleSelector());
      else if (kind == 2)
        plates.compute_force(F, bunch, ParticleSelector());
      else
        free.compute_force(F, bunch, ParticleSelector());
      const SpaceCharge_PIC_Timings ph = kind == 1 ? pipe.get_timings() : kind == 2 ? plates.get_timings() : free.get_timings();
      std::printf("frame %.2f green %.2f fft %.2f deposit %.2f field %.2f [ms]\n", 1e3 * ph.frame, 1e3 * ph.green,
                  1e3 * ph.fft, 1e3 * ph.deposit, 1e3 * ph.field);
      print_per_particle(ph, bunch.size(), copy);
    }
    return 0;
  }
  const bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
  const size_t all = Quolvar::effective_threads();  // the CPUs this process may use
  std::vector<size_t> thread_counts;
  for (size_t t : {size_t(1), size_t(2), size_t(4), all})
    if (t <= all && std::find(thread_counts.begin(), thread_counts.end(), t) == thread_counts.end())
      thread_counts.push_back(t);
  std::vector<size_t> sizes = {100000};
  if (!quick)
    sizes.push_back(1000000);

  std::printf("engine construction, 64^3 nodes, fresh process [s]  %8.4f\n", construct_in_child(64));

  std::printf("\none kick on 64^3 nodes [ms], best of 3 (same cells: the kernel is reused)\n"
              "%9s %8s %9s %9s %9s %9s %9s %9s %8s %11s %11s\n", "particles", "threads",
              "total", "frame", "green", "fft", "deposit", "field", "speed-up", "new: green", "kernel fft");
  for (size_t n : sizes) {
    const Bunch6d bunch = scenario_bunch(n);
    const double copy = copy_seconds(n);
    SpaceCharge_PIC_Timings ph_one;
    MatrixNd F_first;
    double t_one = 0.0;
    bool identical = true;
    for (size_t t : thread_counts) {
      Quolvar::number_of_threads = t;
      SpaceCharge_PIC_FreeSpace engine(64, 64, 64);
      MatrixNd F;
      engine.compute_force(F, bunch, ParticleSelector());  // warm-up: first touch of the meshes
      const SpaceCharge_PIC_Timings first = engine.get_timings();
      double best = INFINITY;
      SpaceCharge_PIC_Timings ph;
      for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = clock_type::now();
        engine.compute_force(F, bunch, ParticleSelector());
        const double total = seconds_since(t0);
        if (total < best)
          best = total, ph = engine.get_timings();
      }
      if (t == thread_counts.front())
        F_first = F, t_one = best, ph_one = ph;
      else
        identical = identical && F.size() == F_first.size() &&
                    std::memcmp(F.data(), F_first.data(), sizeof(double) * size_t(F.size())) == 0;
      std::printf("%9zu %8zu %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %8.2f %11.2f %11.2f\n", n, t, 1e3 * best, 1e3 * ph.frame,
                  1e3 * ph.green, 1e3 * ph.fft, 1e3 * ph.deposit, 1e3 * ph.field, t_one / best, 1e3 * first.green,
                  1e3 * std::max(0.0, first.fft - ph.fft));
    }
    std::printf("%9s forces at every thread count: %s\n", "", identical ? "identical bits" : "DIFFERENT");
    std::printf("%9zu particles, %zu thread%s:\n", n, thread_counts.front(), thread_counts.front() == 1 ? "" : "s");
    print_per_particle(ph_one, n, copy);
  }
  Quolvar::number_of_threads = all;

  images_against_free_space(sizes);

  // The bounded kernels cost more per node than the free-space corner table.
  std::printf("\nGreen fill on 64^3 nodes, all threads [ms]\n");
  TMesh3d<double, fftwAllocator<double>> mesh(128, 128, 128);
  auto fill_time = [&](auto kernel, double L, double hx = 0.01, double hz = 0.05) {
    const auto t0 = clock_type::now();
    GreensFunction::compute_mesh(kernel, mesh, hx, hx, hz, L);
    return 1e3 * seconds_since(t0);
  };
  std::printf("%-28s %9.2f\n", "free space", fill_time(GreensFunction::IntegratedCoulomb{}, 0.0));
  // Coasting: the mesh spans one period; a long one, and one short compared with the width.
  std::printf("%-28s %9.2f\n", "free space, coasting 3.2 mm", fill_time(GreensFunction::IntegratedCoulomb{}, 3.2));
  std::printf("%-28s %9.2f\n", "free space, coasting 0.64 mm",
              fill_time(GreensFunction::IntegratedCoulomb{}, 0.64, 0.05, 0.01));
  std::printf("%-28s %9.2f\n", "round pipe, R = 1 mm", fill_time(GreensFunction::IntegratedCoulomb_LongCylinder{1.0}, 0.0));
  std::printf("%-28s %9.2f\n", "round pipe, coasting 20 mm", fill_time(GreensFunction::IntegratedCoulomb_LongCylinder{1.0}, 20.0));
  std::printf("%-28s %9.2f\n", "plates, h = 1 mm", fill_time(GreensFunction::IntegratedCoulomb_HorizontalPlates{1.0}, 0.0));
}
