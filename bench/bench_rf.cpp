// RF fields: the fill time of one pillbox cell's shared table, field queries per second of a
// pillbox cavity and of a 3-d RF field map (1 thread and all threads), and tracking 10^4
// particles through each.
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include "Beam.hh"
#include "Pillbox_Cavity.hh"
#include "Quolvar.hh"
#include "RF_FieldMap.hh"
#include "parallel_for.hh"
#include "bench_usage.hh"

namespace {
  using Clock = std::chrono::steady_clock;
  constexpr size_t n_queries = 2000000;
  constexpr size_t n_particles = 10000;
  constexpr double f_rf = 1.3e9;  // [Hz]
  constexpr double E0 = 1e7;      // [V/m]

  double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  // Field queries per second at points spread over (x, y) in [-r, r]^2, z in [0, L].
  double queries_per_second(const Element &e, size_t threads, double r, double L)
  {
    std::mt19937 rng(5489);
    std::uniform_real_distribution<double> xy(-r, r), zz(0.0, L), tt(0.0, 200.0);
    std::vector<StaticVector<4>> pts(n_queries);
    for (auto &p : pts)
      p = StaticVector<4>(xy(rng), xy(rng), zz(rng), tt(rng));
    std::vector<double> partial(threads, 0.0);
    const auto t0 = Clock::now();
    parallel_for(threads, size_t(0), pts.size(), [&](size_t chunk, size_t lo, size_t hi) {
      double s = 0.0;
      for (size_t n = lo; n < hi; ++n)
        s += e.get_field(pts[n][0], pts[n][1], pts[n][2], pts[n][3]).first[2];
      partial[chunk] = s;
    });
    return double(n_queries) / seconds_since(t0);
  }

  double track_seconds(Element &e, size_t threads)
  {
    std::mt19937 rng(5489);
    std::normal_distribution<double> g(0.0, 1.0);
    MatrixNd X(n_particles, 6);
    for (size_t i = 0; i < n_particles; ++i) {
      X(i, 0) = g(rng), X(i, 1) = 0.1 * g(rng), X(i, 2) = g(rng), X(i, 3) = 0.1 * g(rng);
      X(i, 4) = 3.0 * g(rng), X(i, 5) = 100.0 * (1.0 + 1e-3 * g(rng));
    }
    Beam beam(Bunch6d(0.51099895, 1.0, -1.0, X));
    const size_t saved = Quolvar::number_of_threads;
    Quolvar::number_of_threads = threads;
    const auto t0 = Clock::now();
    e.track_beam(beam);
    const double dt = seconds_since(t0);
    Quolvar::number_of_threads = saved;
    return dt;
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1, argc, argv, "bench_rf\n"
                      "  tracking through RF cavities");
  Quolvar::quiet = true;
  const size_t all = Quolvar::effective_threads();
  const double lambda_mm = 299792458000.0 / f_rf;

  MatrixNd a(1, 1);
  a(0, 0) = E0;
  const auto t_fill = Clock::now();
  Pillbox_Cavity cavity(a, f_rf, lambda_mm / 2e3, 1.0);
  std::printf("pillbox table fill (203 x 203 x 101 nodes, TM010, %zu threads): %.2f s\n", all,
              seconds_since(t_fill));
  cavity.set_t0(0.0);
  const double R = cavity.get_radius() * 1e3;

  const size_t n = 41;
  ComplexMesh3d Ez(n, n, n), Zero(n, n, n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      for (size_t k = 0; k < n; ++k)
        Ez.elem(i, j, k) = E0 * std::cos(0.05 * double(k)) * (1.0 - 1e-3 * double(i * i + j * j));
  RF_FieldMap_CINT map(Zero, Zero, Ez, Zero, Zero, Zero, -0.02, -0.02, 0.001, 0.001, 0.0025, -1, f_rf, 1.0);
  map.set_t0(0.0);

  std::printf("%-22s %14s %14s   [queries per second; all = %zu threads]\n", "field", "1 thread", "all", all);
  std::printf("%-22s %14.3g %14.3g\n", "Pillbox_Cavity", queries_per_second(cavity, 1, 0.7 * R, lambda_mm / 2),
              queries_per_second(cavity, all, 0.7 * R, lambda_mm / 2));
  std::printf("%-22s %14.3g %14.3g\n", "RF_FieldMap_CINT", queries_per_second(map, 1, 20.0, 100.0),
              queries_per_second(map, all, 20.0, 100.0));

  std::printf("%-22s %14s %14s   [s to track %zu particles, rk2]\n", "element", "1 thread", "all", n_particles);
  std::printf("%-22s %14.3f %14.3f\n", "Pillbox_Cavity", track_seconds(cavity, 1), track_seconds(cavity, all));
  std::printf("%-22s %14.3f %14.3f\n", "RF_FieldMap_CINT", track_seconds(map, 1), track_seconds(map, all));
  return 0;
}
