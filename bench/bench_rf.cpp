// RF fields: the fill time of one pillbox cell's shared table, field queries per second of a
// pillbox cavity and of a 3-d RF field map (1 thread and all threads), and tracking 10^4
// particles through each.
#include <cmath>
#include <complex>
#include <cstdio>

#include "Pillbox_Cavity.hh"
#include "Quolvar.hh"
#include "RF_FieldMap.hh"
#include "bench_fields.hh"
#include "bench_usage.hh"

namespace {
  using bench::Clock;
  using bench::seconds_since;
  constexpr size_t n_queries = 2000000;
  constexpr size_t n_particles = 10000;
  constexpr double f_rf = 1.3e9;  // [Hz]
  constexpr double E0 = 1e7;      // [V/m]

  // Field queries per second at points spread over (x, y) in [-r, r]^2, z in [0, L] [mm].
  double queries_per_second(const Element &e, size_t threads, double r, double L)
  {
    return bench::field_queries_per_second(e, threads, n_queries, r, L, 200.0);
  }

  double track_seconds(Element &e, size_t threads)
  {
    return bench::electron_track_seconds(e, threads, n_particles, 1.0, 3.0);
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
