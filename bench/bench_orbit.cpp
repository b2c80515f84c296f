// Response matrix of a FODO line with 50 correctors and 50 monitors (4 x 50 trackings of the
// probe), for a one-particle probe (the orbit_correction default) and for a 100-particle one,
// followed by one SVD correction step with the measured matrix.
#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <random>

#include "Bpm.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Multipole.hh"
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "bench_usage.hh"

namespace {
  double seconds(const std::function<void()> &f)
  {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  Bunch6d probe_of(size_t n, double Pc)
  {
    std::mt19937 engine(5489);
    std::normal_distribution<double> g(0.0, 1.0);
    MatrixNd X(n, 6);
    for (size_t i = 0; i < n; ++i)
      X.row(Eigen::Index(i)) << 0.1 * g(engine), 0.01 * g(engine), 0.1 * g(engine), 0.01 * g(engine), 0.0, Pc;
    return Bunch6d(Quolvar::protonmass, 1e9, 1.0, X);
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1, argc, argv, "bench_orbit\n"
                      "  the orbit response matrix of a FODO line and one correction step");
  const int ncells = 25;                                  // two correctors and monitors per cell
  const double Pc = 1000.0, k = 3.0, Lq = 0.2, Ld = 0.5;  // [MeV/c], [1/m^2], [m], [m]
  Lattice lat;
  for (int cell = 0; cell < ncells; ++cell)
    for (double sign : {+1.0, -1.0}) {
      lat.append(std::make_shared<Quadrupole>(Lq, Pc, sign * k));
      lat.append(std::make_shared<Drift>(Ld));
      lat.append(std::make_shared<Bpm>());
      lat.append(std::make_shared<Corrector>());
      lat.append(std::make_shared<Drift>(Ld));
    }
  lat.scatter_elements("quadrupole", 0.1, 0.1, 0.0, 0.0, 0.0, 0.0);
  std::printf("correctors: %zu, monitors: %zu, elements: %zu, threads: %zu\n", lat.get_correctors().size(),
              lat.get_nbpms(), lat.size(), size_t(Quolvar::number_of_threads));
  for (size_t n : {size_t(1), size_t(100)}) {
    const Bunch6d probe = probe_of(n, Pc);
    MatrixNd R;
    const double t = seconds([&] { R = lat.get_response_matrix(probe); });
    const double tc = seconds([&] { lat.orbit_correction(R, probe); });
    std::printf("probe of %4zu particles: response matrix %zux%zu in %.3f s (%.1f trackings/s), correction step %.4f s\n",
                n, size_t(R.rows()), size_t(R.cols()), t, 4.0 * double(R.cols() / 2) / t, tc);
    lat.reset_correctors();
  }
}
