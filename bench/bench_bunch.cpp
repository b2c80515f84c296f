// Throughput of the per-particle bunch loops (drift, kick, force application) on 10^6 particles
// at 1, 2 and all threads, and of building a bunch from a 10^6 x 8 table and reading its
// phase space back, compared with a plain memory copy of the same bytes.
//
// Usage: bench_bunch [particles]   (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "bench_usage.hh"

namespace {
  // Best of a few runs [s]: the minimum is the least disturbed by the rest of the machine.
  double best_time(const std::function<void()> &f, int runs = 5)
  {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      f();
      const auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
  }

  MatrixNd proton_table(size_t n)
  {
    MatrixNd X(n, 8);
    for (size_t i = 0; i < n; ++i) {
      const double u = double(i) / double(n);
      X(i, 0) = u - 0.5, X(i, 1) = 0.1 * u, X(i, 2) = 0.5 - u, X(i, 3) = -0.1 * u;
      X(i, 4) = u, X(i, 5) = 1000.0 + u;
      X(i, 6) = Quolvar::protonmass, X(i, 7) = 1.0;
    }
    return X;
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(bench::optional_count(argc, argv), argc, argv,
                      "bench_bunch [particles]\n"
                      "  bunch operations (default 1000000 particles)");
  const size_t n = bench::count_or(argc, argv, 1000000);
  const MatrixNd X = proton_table(n);
  MatrixNd F = MatrixNd::Zero(n, 3);
  F.col(2).setConstant(10.0);  // [MeV/m]
  const std::vector<size_t> thread_counts = bench::thread_counts();

  std::printf("particles: %zu, hardware threads: %zu\n", n, Quolvar::max_number_of_threads);
  std::printf("%-28s %8s %14s %9s\n", "operation", "threads", "particles/s", "speed-up");
  for (const char *op : {"Bunch6d::drift", "Bunch6d::kick", "Bunch6d::apply_force", "Bunch6dT::drift", "Bunch6dT::apply_force"}) {
    double t1 = 0.0;
    for (size_t threads : thread_counts) {
      Quolvar::number_of_threads = threads;
      Bunch6d B(X, 0.0);
      Bunch6dT BT(B);
      for (auto &p : BT.get_particles())
        p.t0 = -1e300;  // active from the start
      const double dS = 1e-6;  // tiny steps keep the particles in range over the runs
      double t = 0.0;
      if (!std::strcmp(op, "Bunch6d::drift"))
        t = best_time([&] { B.drift(dS); });
      else if (!std::strcmp(op, "Bunch6d::kick"))
        t = best_time([&] { B.kick(F, dS); });
      else if (!std::strcmp(op, "Bunch6d::apply_force"))
        t = best_time([&] { B.apply_force(F, 1e3 * dS); });
      else if (!std::strcmp(op, "Bunch6dT::drift"))
        t = best_time([&] { BT.drift(1e-3); });
      else
        t = best_time([&] { BT.apply_force(F, 1e-3); });
      if (threads == 1)
        t1 = t;
      std::printf("%-28s %8zu %14.3e %9.2f\n", op, threads, double(n) / t, t1 / t);
    }
  }

  // Table in and out, against memcpy of the table's bytes (the bound of any such copy).
  Quolvar::number_of_threads = Quolvar::max_number_of_threads;
  std::vector<double> dst(size_t(X.size()));
  const double t_copy = best_time([&] { std::memcpy(dst.data(), X.data(), sizeof(double) * size_t(X.size())); });
  Bunch6d B;
  const double t_in = best_time([&] { B = Bunch6d(X, 0.0); });
  MatrixNd Y;
  const double t_out = best_time([&] { Y = B.get_phase_space(); });
  std::vector<double> dst6(6 * n);
  const double t_copy6 = best_time([&] { std::memcpy(dst6.data(), X.data(), sizeof(double) * 6 * n); });
  std::printf("\n%-28s %14s %12s\n", "table copy (all threads)", "particles/s", "memcpy/op");
  std::printf("%-28s %14.3e %12.2f\n", "n x 8 table -> Bunch6d", double(n) / t_in, t_copy / t_in);
  std::printf("%-28s %14.3e %12.2f\n", "Bunch6d -> n x 6 table", double(n) / t_out, t_copy6 / t_out);
  return 0;
}
