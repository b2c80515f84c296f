// Timing of field elements shared by the RF benchmarks: field queries per second at random
// points of a box, and the wall time of tracking a Gaussian electron bunch through an element
// on a given number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <random>
#include <vector>

#include "Beam.hh"
#include "Element.hh"
#include "MatrixNd.hh"
#include "Quolvar.hh"
#include "StaticVector.hh"
#include "parallel_for.hh"

namespace bench {
  using Clock = std::chrono::steady_clock;

  inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  // Queries of E_z per second at n points drawn (fixed seed) uniformly over x, y in [-xy, xy],
  // z in [0, L] [mm] and t in [0, t_max] [mm/c], on `threads` threads.
  inline double field_queries_per_second(const Element &e, size_t threads, size_t n, double xy, double L, double t_max)
  {
    std::mt19937 rng(5489);
    std::uniform_real_distribution<double> xy_draw(-xy, xy), z_draw(0.0, L), t_draw(0.0, t_max);
    std::vector<StaticVector<4>> pts(n);
    for (auto &p : pts)
      p = StaticVector<4>(xy_draw(rng), xy_draw(rng), z_draw(rng), t_draw(rng));
    std::vector<double> partial(threads, 0.0);  // kept, so that the queries are not optimised away
    const auto t0 = Clock::now();
    parallel_for(threads, size_t(0), pts.size(), [&](size_t chunk, size_t lo, size_t hi) {
      double s = 0.0;
      for (size_t k = lo; k < hi; ++k)
        s += e.get_field(pts[k][0], pts[k][1], pts[k][2], pts[k][3]).first[2];
      partial[chunk] = s;
    });
    return double(n) / seconds_since(t0);
  }

  // Seconds to track n electrons of 100 MeV/c (fixed seed; rms x, y sigma_xy [mm], x', y'
  // 0.1 mrad, t sigma_t [mm/c], momentum spread 1e-3) through e on `threads` threads; the mean
  // momentum after e [MeV/c] into *mean_Pc when given.
  inline double electron_track_seconds(Element &e, size_t threads, size_t n, double sigma_xy, double sigma_t,
                                       double *mean_Pc = nullptr)
  {
    std::mt19937 rng(5489);
    std::normal_distribution<double> g(0.0, 1.0);
    MatrixNd X(n, 6);
    for (size_t i = 0; i < n; ++i) {
      X(i, 0) = sigma_xy * g(rng), X(i, 1) = 0.1 * g(rng), X(i, 2) = sigma_xy * g(rng), X(i, 3) = 0.1 * g(rng);
      X(i, 4) = sigma_t * g(rng), X(i, 5) = 100.0 * (1.0 + 1e-3 * g(rng));
    }
    Beam beam(Bunch6d(0.51099895, 1.0, -1.0, X));
    const size_t saved = Quolvar::number_of_threads;
    Quolvar::number_of_threads = threads;
    const auto t0 = Clock::now();
    e.track_beam(beam);
    const double dt = seconds_since(t0);
    Quolvar::number_of_threads = saved;
    if (mean_Pc) {
      double sum = 0.0;
      for (const Particle &p : beam[0].get_particles())
        sum += p.Pc;
      *mean_Pc = sum / double(n);
    }
    return dt;
  }
}
