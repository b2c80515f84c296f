// Static field maps: time of the potential computations (electric FFT at 32^3, 64^3, 128^3;
// magnetic spectral method at 32^3 and 64^3 on 1, 2 and all threads; boundary integrals at
// 16^3 and 21^3), the memory of the spectral work arrays, field queries per second of the 3-d
// maps (64^3), an on-axis map (1001 nodes) and an (r, z) map (201 x 51) on 1 and all threads,
// and tracking 10^4 protons through a 64^3 magnetic map and an on-axis solenoid map.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "Beam.hh"
#include "Quolvar.hh"
#include "Static_Electric_FieldMap.hh"
#include "Static_Magnetic_FieldMap.hh"
#include "Static_Magnetic_FieldMap_1d.hh"
#include "Static_Magnetic_FieldMap_2d.hh"
#include "parallel_for.hh"
#include "bench_usage.hh"

namespace {
  using Clock = std::chrono::steady_clock;
  // The queries and the tracked beam each draw from this seed again, so every case and thread
  // count gets the same points or particles.
  constexpr double pi = 3.14159265358979323846;
  constexpr size_t n_queries = 2000000;
  constexpr size_t n_particles = 10000;

  double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  // Sets the thread count for the life of the object and restores the previous value in its
  // destructor, so a count holds only inside the scope of one measurement.
  struct ThreadCount {  // sets Quolvar::number_of_threads for one measurement
    size_t saved;
    explicit ThreadCount(size_t n) : saved(Quolvar::number_of_threads) { Quolvar::number_of_threads = n; }
    ~ThreadCount() { Quolvar::number_of_threads = saved; }
  };

  // A smooth field sample on an n^3 mesh of spacing 1 mm centred on the axis.
  Mesh3d sample(size_t n, int component)
  {
    Mesh3d m(n, n, n);
    const double c = 0.5 * double(n - 1);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < n; ++k) {
          const double x = double(i) - c, y = double(j) - c, z = double(k) - c;
          // The field is both divergence-free and curl-free: the derivatives -1e-4 z, -1e-4 z and
          // 2e-4 z sum to zero, and dBz/dy equals dBy/dz (both -1e-4 y). Indices are centred on c,
          // so for n = 64 they run from -31.5 to 31.5.
          const double v[3] = {-1e-4 * x * z, -1e-4 * y * z, 0.5 + 1e-4 * (z * z - (x * x + y * y) / 2)};
          m.elem(i, j, k) = v[component];
        }
    return m;
  }

  // Field queries per second at points spread over (x, y) in [-r, r]^2, z in [0, L].
  double queries_per_second(const Element &e, size_t threads, double r, double L)
  {
    std::mt19937 rng(5489);
    std::uniform_real_distribution<double> xy(-r, r), zz(0.0, L);
    std::vector<StaticVector<3>> pts(n_queries);
    for (auto &p : pts)
      p = StaticVector<3>(xy(rng), xy(rng), zz(rng));
    // Each chunk writes its sum into its own slot, so the chunks share no accumulator.
    std::vector<double> partial(threads, 0.0);
    const auto t0 = Clock::now();
    parallel_for(threads, size_t(0), pts.size(), [&](size_t chunk, size_t lo, size_t hi) {
      double s = 0.0;
      for (size_t n = lo; n < hi; ++n)
        s += e.get_field(pts[n][0], pts[n][1], pts[n][2], 0.0).second[2];
      partial[chunk] = s;
    });
    // The clock starts after the points are drawn, so the rate covers only the field queries, in
    // wall time over all threads.
    return double(n_queries) / seconds_since(t0);
  }

  double track_seconds(GenericField &e, size_t threads)
  {
    std::mt19937 rng(5489);
    std::normal_distribution<double> g(0.0, 1.0);
    MatrixNd X(n_particles, 6);
    for (size_t i = 0; i < n_particles; ++i) {
      // Columns 0 to 3 get transverse spreads of 1 and 0.5, column 4 a spread of 3, and column 5 a
      // relative spread of 1e-3 about 200, the momentum the tracking heading prints.
      X(i, 0) = g(rng), X(i, 1) = 0.5 * g(rng), X(i, 2) = g(rng), X(i, 3) = 0.5 * g(rng);
      X(i, 4) = 3.0 * g(rng), X(i, 5) = 200.0 * (1.0 + 1e-3 * g(rng));
    }
    Beam beam(Bunch6d(Quolvar::protonmass, 1.0, 1.0, X));
    // The thread count is set only after the beam is built, so the timing covers track_beam alone
    // at that count.
    ThreadCount tc(threads);
    const auto t0 = Clock::now();
    e.track_beam(beam);
    return seconds_since(t0);
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1, argc, argv, "bench_static_maps\n"
                      "  tracking through static field maps");
  Quolvar::quiet = true;
  const size_t all = Quolvar::effective_threads();
  // With one CPU the list still runs 1 and 2 threads; the full count is added only when it exceeds
  // 2.
  std::vector<size_t> thread_counts = {1, 2};
  if (all > 2)
    thread_counts.push_back(all);

  std::printf("== potential computations\n");
  for (size_t n : {32, 64, 128}) {
    const Mesh3d Ex = sample(n, 0), Ey = sample(n, 1), Ez = sample(n, 2);
    for (size_t t : thread_counts) {
      ThreadCount tc(t);
      const auto t0 = Clock::now();
      Static_Electric_FieldMap e(Ex, Ey, Ez, 0, 0, 1e-3, 1e-3, 1e-3);
      std::printf("electric FFT potential %zu^3, %zu threads: %.3f s\n", n, t, seconds_since(t0));
    }
  }
  for (size_t n : {32, 64}) {
    const Mesh3d Bx = sample(n, 0), By = sample(n, 1), Bz = sample(n, 2);
    // An estimate from the mesh size, not a measurement: 4 x 8 real arrays of n^3 doubles plus 4 x
    // 4 complex arrays of n^2 (n + 1). For n = 32 that is 8 MiB plus about 8.25 MiB, printed as
    // 16.
    const double mbytes = (4.0 * 8.0 * double(n * n * n) * sizeof(double) +
                           4.0 * 4.0 * double(n * n * (n + 1)) * 2 * sizeof(double)) / 1048576.0;
    for (size_t t : thread_counts) {
      ThreadCount tc(t);
      const auto t0 = Clock::now();
      Static_Magnetic_FieldMap m(Bx, By, Bz, 0, 0, 1e-3, 1e-3, 1e-3);
      std::printf("magnetic spectral potentials %zu^3, %zu threads: %.3f s (work arrays %.0f MiB)\n", n, t,
                  seconds_since(t0), mbytes);
    }
  }
  for (size_t n : {16, 21}) {
    const Mesh3d Bx = sample(n, 0), By = sample(n, 1), Bz = sample(n, 2);
    for (size_t t : {size_t(1), all}) {
      ThreadCount tc(t);
      const auto t0 = Clock::now();
      // Differs from the spectral construction above only in the two trailing arguments.
      Static_Magnetic_FieldMap m(Bx, By, Bz, 0, 0, 1e-3, 1e-3, 1e-3, -1, 0.0);
      std::printf("magnetic boundary integrals %zu^3, %zu threads: %.3f s\n", n, t, seconds_since(t0));
    }
  }

  std::printf("== field queries (%zu points)\n", n_queries);
  const size_t n = 64;
  // For n = 64, half is 31.5 mm. The maps start at -half in x and y, so queries over [-half, half]
  // and z in [0, 63] mm stay inside the mesh.
  const double half = 0.5 * (n - 1);  // [mm]
  const Static_Electric_FieldMap emap(sample(n, 0), sample(n, 1), sample(n, 2), -half * 1e-3, -half * 1e-3, 1e-3,
                                      1e-3, 1e-3);
  Static_Magnetic_FieldMap bmap(sample(n, 0), sample(n, 1), sample(n, 2), -half * 1e-3, -half * 1e-3, 1e-3, 1e-3,
                                1e-3);
  Mesh1d axis(1001);
  for (size_t i = 0; i < axis.n; ++i) {
    const double s = std::sin(pi * double(i) / 1000.0);
    // A sin^2 profile over 1001 nodes: zero at both ends and 1 at node 500. At 1 mm spacing it
    // spans the 1000 mm the queries cover.
    axis.data[i] = s * s;
  }
  Static_Magnetic_FieldMap_1d_CINT onaxis(axis, 1e-3);
  Mesh2d Br(201, 51), Bz(201, 51);
  for (size_t i = 0; i < 201; ++i)
    for (size_t j = 0; j < 51; ++j) {
      const double k = pi / 200.0, z = double(i), r = double(j) * 0.4;
      // The paraxial expansion of Bz(z) = sin^2(kz): Br = -(r/2) dBz/dz and the r^2 term is
      // -(r^2/4) d^2Bz/dz^2. The radius reaches 50 x 0.4 = 20 mm, and queries with |x|, |y| <= 14
      // mm stay within 14 sqrt(2), about 19.8 mm.
      Bz.elem(i, j) = std::pow(std::sin(k * z), 2) - 0.5 * k * k * std::cos(2 * k * z) * r * r;
      Br.elem(i, j) = -0.5 * k * std::sin(2 * k * z) * r;
    }
  Static_Magnetic_FieldMap_2d_CINT rz(Br, Bz, 0.4e-3, 1e-3);
  struct Case {
    const char *name;
    const Element *e;
    double r, L;  // [mm]
  };
  for (const Case c : {Case{"electric 3-d map 64^3", &emap, half, 2 * half},
                       Case{"magnetic 3-d map 64^3", &bmap, half, 2 * half},
                       Case{"on-axis map 1001 nodes (CINT)", &onaxis, 10.0, 1000.0},
                       Case{"(r, z) map 201 x 51 (CINT)", &rz, 14.0, 200.0}})
    for (size_t t : {size_t(1), all})
      std::printf("%s, %zu threads: %.3g queries/s\n", c.name, t, queries_per_second(*c.e, t, c.r, c.L));

  std::printf("== tracking %zu protons (200 MeV/c, rk2)\n", n_particles);
  onaxis.set_static_Bfield(0, 0, 0);
  for (size_t t : {size_t(1), all}) {
    // Each call rebuilds the beam from the same seed, so both maps and both thread counts track
    // identical particles.
    std::printf("magnetic 3-d map 64^3 (63 steps), %zu threads: %.3f s\n", t, track_seconds(bmap, t));
    std::printf("on-axis solenoid map 1001 nodes (1000 steps), %zu threads: %.3f s\n", t, track_seconds(onaxis, t));
  }
  return 0;
}
