// One space-charge kick of the common cross-code scenario: a 250 MeV electron bunch of 1 nC,
// geometric emittance 1e-7 m with beta = 1 m (sigma_x = sigma_y = 0.316 mm, sigma_x' = 0.316 mrad),
// sigma_t = 1 mm/c, relative momentum spread 1e-4, on a 64 x 64 x 64 free-space mesh. Times the
// phases of the kick (Green fill, FFTs, deposit, field evaluation) at 1, 2 and all threads, and
// the construction of engines of 32^3 and 64^3 nodes (FFTW_MEASURE planning).
//
// bench_space_charge          10^4 and 10^5 particles
// bench_space_charge full     10^4, 10^5 and 10^6 particles
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "Quolvar.hh"
#include "SpaceCharge_PIC.hh"

namespace {
  using clock_type = std::chrono::steady_clock;
  double seconds_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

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
}

int main(int argc, char **argv)
{
  const bool full = argc > 1 && std::strcmp(argv[1], "full") == 0;
  const size_t all = Quolvar::max_number_of_threads > 0 ? Quolvar::max_number_of_threads : 1;
  std::vector<size_t> thread_counts = {1, 2};
  if (all > 2)
    thread_counts.push_back(all);
  std::vector<size_t> sizes = {10000, 100000};
  if (full)
    sizes.push_back(1000000);

  std::printf("engine construction (FFTW_MEASURE planning)\n%8s %8s %12s\n", "mesh", "threads", "time [s]");
  for (size_t n : {size_t(32), size_t(64)})
    for (size_t t : thread_counts) {
      Quolvar::number_of_threads = t;
      const auto t0 = clock_type::now();
      SpaceCharge_PIC_FreeSpace engine(n, n, n);
      std::printf("%6zu^3 %8zu %12.4f\n", n, t, seconds_since(t0));
    }

  std::printf("\none kick on 64^3 nodes [ms]\n%9s %8s %9s %9s %9s %9s %9s %9s\n", "particles", "threads", "total",
              "frame", "green", "fft", "deposit", "field");
  for (size_t n : sizes) {
    const Bunch6d bunch = scenario_bunch(n);
    for (size_t t : thread_counts) {
      Quolvar::number_of_threads = t;
      SpaceCharge_PIC_FreeSpace engine(64, 64, 64);
      MatrixNd F;
      engine.compute_force(F, bunch, ParticleSelector());  // warm-up: first touch of the meshes
      const auto t0 = clock_type::now();
      engine.compute_force(F, bunch, ParticleSelector());
      const double total = seconds_since(t0);
      const auto &ph = engine.get_timings();
      std::printf("%9zu %8zu %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n", n, t, 1e3 * total, 1e3 * ph.frame, 1e3 * ph.green,
                  1e3 * ph.fft, 1e3 * ph.deposit, 1e3 * ph.field);
      if (t == thread_counts.front() && n == sizes.front())
        std::printf("%9s rms transverse force %.3e MeV/m\n", "", std::sqrt(F.col(0).squaredNorm() / double(n)));
    }
  }

  // The bounded kernels cost more per node than the free-space corner table.
  std::printf("\nGreen fill on 64^3 nodes, all threads [ms]\n");
  Quolvar::number_of_threads = all;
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
