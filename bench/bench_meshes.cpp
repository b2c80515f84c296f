// Throughput of tricubic interpolation (value, gradient, one second derivative) on a 64^3 mesh,
// with one thread and with all threads, and of a cloud-in-cell deposit of 10^6 charges.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "Meshes.hh"
#include "Quolvar.hh"
#include "StaticVector.hh"
#include "parallel_for.hh"
#include "bench_usage.hh"

namespace {
  using Clock = std::chrono::steady_clock;
  // Nodes per axis; points are drawn from 0 to 63, so every evaluation falls within the node range
  // of the mesh.
  constexpr size_t mesh_nodes = 64;
  // Two million points are timed for interpolation; the deposit below reuses only the first 10^6
  // of them.
  constexpr size_t n_points = 2000000;

  double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  // Returns nanoseconds per evaluation: each chunk sums its own range into a separate slot, and
  // the slots are added and checked for NaN after timing stops, so the reduction is not timed.
  template <typename F>
  double time_evaluations(size_t threads, const std::vector<StaticVector<3>> &pts, F eval)
  {
    std::vector<double> partial(threads, 0.0);  // keeps the work observable
    const auto t0 = Clock::now();
    parallel_for(threads, size_t(0), pts.size(), [&](size_t chunk, size_t lo, size_t hi) {
      double s = 0.0;
      for (size_t n = lo; n < hi; ++n)
        s += eval(pts[n]);
      partial[chunk] = s;
    });
    const double dt = seconds_since(t0);
    double sum = 0.0;
    for (double s : partial)
      sum += s;
    if (std::isnan(sum))
      std::printf("(nan)\n");
    // For example, 0.02 s over 2e6 points gives 10 ns per evaluation.
    return dt * 1e9 / double(pts.size());
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1, argc, argv, "bench_meshes\n"
                      "  interpolation on meshes");
  Mesh3d base(mesh_nodes, mesh_nodes, mesh_nodes);
  // Smooth, slowly varying data: sin(0.001 i) over the 262144 nodes in storage order.
  for (size_t i = 0; i < base.data.size(); ++i)
    base.data[i] = std::sin(0.001 * double(i));
  // The interpolating mesh is built once from the filled data, before any timing starts.
  const Mesh3d_CINT mesh(base);

  std::mt19937 rng(5489);
  std::uniform_real_distribution<double> inside(0.0, double(mesh_nodes - 1));
  std::vector<StaticVector<3>> pts(n_points);
  for (auto &p : pts)
    p = StaticVector<3>(inside(rng), inside(rng), inside(rng));

  const size_t all = Quolvar::effective_threads();
  std::printf("tricubic on a %zu^3 mesh, %zu points [ns per evaluation]\n", mesh_nodes, n_points);
  std::printf("%-28s %10s %10s (%zu threads)\n", "operation", "1 thread", "all", all);
  // Plain function pointers: the capture-less lambdas below convert to them.
  struct Op { const char *name; double (*f)(const Mesh3d_CINT &, const StaticVector<3> &); };
  const Op ops[] = {
      {"value", [](const Mesh3d_CINT &m, const StaticVector<3> &p) { return m(p[0], p[1], p[2]); }},
      {"gradient (3 derivatives)", [](const Mesh3d_CINT &m, const StaticVector<3> &p) {
         return m.deriv_x(p[0], p[1], p[2]) + m.deriv_y(p[0], p[1], p[2]) + m.deriv_z(p[0], p[1], p[2]);
       }},
      {"deriv2_xy", [](const Mesh3d_CINT &m, const StaticVector<3> &p) { return m.deriv2_xy(p[0], p[1], p[2]); }},
  };
  for (const auto &op : ops) {
    auto eval = [&](const StaticVector<3> &p) { return op.f(mesh, p); };
    // The same points and operation are timed on one thread, then on all, so the two columns
    // differ only in thread count.
    const double one = time_evaluations(1, pts, eval);
    const double many = time_evaluations(all, pts, eval);
    std::printf("%-28s %10.1f %10.2f\n", op.name, one, many);
  }

  constexpr size_t n_charges = 1000000;
  Mesh3d rho(mesh_nodes, mesh_nodes, mesh_nodes);
  const auto t0 = Clock::now();
  // The deposit runs on one thread, with unit charges at the first n_charges points.
  for (size_t n = 0; n < n_charges; ++n)
    rho.add_value(pts[n][0], pts[n][1], pts[n][2], 1.0);
  const double dt = seconds_since(t0);
  // The total is printed so the deposited charge can be compared with the n_charges unit charges.
  double total = 0.0;
  for (double q : rho.data)
    total += q;
  std::printf("cloud-in-cell deposit of %zu charges: %.1f ms (%.1f ns each), total charge %.6g\n", n_charges,
              dt * 1e3, dt * 1e9 / double(n_charges), total);
  return 0;
}
