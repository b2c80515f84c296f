// Field-defined magnets: time to build a solenoid (its exact (r, z) field map) with one thread
// and with all threads, and field queries per second of the solenoid map, the current loop and
// the toroidal-harmonics expansion, on one thread.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "Coil.hh"
#include "Quolvar.hh"
#include "Solenoid.hh"
#include "ToroidalHarmonics.hh"
#include "bench_usage.hh"

namespace {
  using Clock = std::chrono::steady_clock;
  // Each timed query set holds this many points.
  constexpr size_t n_points = 200000;

  double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  struct Point {
    double x, y, z;  // [mm]
  };

  // Reseeded on every call, so equal arguments give equal points. x and y are drawn independently
  // over a square, so the radius reaches up to sqrt(2) r_max.
  std::vector<Point> random_points(double r_max, double z_min, double z_max)
  {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> ur(-r_max, r_max), uz(z_min, z_max);
    std::vector<Point> pts(n_points);
    for (auto &p : pts)
      p = {ur(gen), ur(gen), uz(gen)};
    return pts;
  }

  // Adds up the z component of the second returned vector for every point, so the queries are
  // used. A NaN in any query makes the sum NaN, and the line is then flagged.
  template <class E>
  void time_queries(const char *what, const E &element, const std::vector<Point> &pts)
  {
    double sum = 0.0;
    const auto t0 = Clock::now();
    for (const auto &p : pts)
      sum += element.get_field(p.x, p.y, p.z, 0.0).second[2];
    const double dt = seconds_since(t0);
    std::printf("%-44s %12.3g queries/s  (%.0f ns each)%s\n", what, double(pts.size()) / dt, dt * 1e9 / double(pts.size()),
                std::isnan(sum) ? " (nan)" : "");
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1, argc, argv, "bench_fieldmagnets\n"
                      "  tracking through field-defined magnets");
  const size_t all = Quolvar::number_of_threads;
  double L = 0.5;
  for (size_t threads : {size_t(1), all}) {
    Quolvar::number_of_threads = threads;
    // The length rises by 0.01 before each build (0.51, then 0.52), so the two timed builds use
    // different geometries.
    L += 0.01;  // a new geometry: no cached map
    const auto t0 = Clock::now();
    Solenoid s(L, 1.0, 0.05);
    std::printf("Solenoid construction, 501 x 1001 map, %2zu thread(s): %.3f s\n", threads, seconds_since(t0));
  }
  Quolvar::number_of_threads = all;

  const Solenoid sol(0.5, 1.0, 0.05);
  // Points reach 90 mm in x and y here but 400 mm on the next line, so the two lines time
  // different regions of the same solenoid.
  time_queries("Solenoid get_field (map)", sol, random_points(90.0, -200.0, 700.0));
  time_queries("Solenoid get_field (exact, beyond 2R)", sol, random_points(400.0, -200.0, 700.0));
  const Coil coil(0.2, 1.0, 0.05);
  time_queries("Coil get_field", coil, random_points(100.0, 0.0, 200.0));
  ToroidalHarmonics th(1.0, 0.5);
  th.M00 = 1000.0;
  th.Mcc = MatrixNd::Constant(3, 3, 10.0);
  // All four 3 x 3 coefficient matrices are non-zero for the first timing.
  th.Mcs = th.Msc = th.Mss = MatrixNd::Constant(3, 3, 5.0);
  time_queries("ToroidalHarmonics get_field (3 x 3 terms)", th, random_points(600.0, -300.0, 300.0));
  th.Mcc = MatrixNd::Zero(3, 3);
  th.Mcc(1, 0) = 10.0;
  // Only one entry of Mcc is left non-zero, and the other three matrices are emptied.
  th.Mcs = th.Msc = th.Mss = MatrixNd();
  time_queries("ToroidalHarmonics get_field (1 term)", th, random_points(600.0, -300.0, 300.0));
  return 0;
}
