// Frozen bunch field: build time of 10^5 and 10^6 particles on 32^3 and 64^3 meshes with 1 and 4
// velocity slices (deposit, FFT and moments apart); field queries per second inside the box
// (potential mesh), outside it far (multipoles) and near (the near zone's mesh), at 1 and all threads;
// time-domain tracking of 10^5 particles through a frozen field placed in a volume.
//   bench_frozen_field [max particles]   (default 1000000)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Quolvar.hh"
#include "SpaceCharge_Field.hh"
#include "Volume.hh"
#include "parallel_for.hh"
#include "rng.hh"
#include "bench_usage.hh"

namespace {
  using clock_type = std::chrono::steady_clock;
  constexpr double proton_mass = 938.27208816;  // [MeV/c^2]

  double seconds_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

  // Gaussian bunch (sigma 1, 1, 3 mm) of protons; half at beta_z 0.5, half at 0.6 (two groups).
  Bunch6dT protons(size_t n)
  {
    Bunch6dT b(n);
    for (size_t i = 0; i < n; ++i) {
      ParticleT &p = b.get_particles()[i];
      p.mass = proton_mass, p.Q = 1.0, p.N = 1e4;
      p.X = Quolvar::rng_gaussian(1.0), p.Y = Quolvar::rng_gaussian(1.0), p.Z = Quolvar::rng_gaussian(3.0);
      const double beta = i % 2 ? 0.5 : 0.6;
      p.Pz = proton_mass * beta / std::sqrt(1.0 - beta * beta);
      p.Px = Quolvar::rng_gaussian(0.01), p.Py = Quolvar::rng_gaussian(0.01);
    }
    return b;
  }

  // Queries per second at points (x, y, z) spread around a centre.
  double queries_per_second(const SpaceCharge_Field &f, double cx, double cy, double cz, double spread, size_t threads,
                            size_t n)
  {
    const auto t0 = clock_type::now();
    double sink = 0.0;
    std::vector<double> partial(threads, 0.0);
    parallel_for(threads, size_t(0), n, [&](size_t chunk, size_t a, size_t b) {
      for (size_t i = a; i < b; ++i) {
        const double s = double(i) / double(n) - 0.5;
        partial[chunk] += f.get_field(cx + spread * s, cy - spread * s, cz + 0.5 * spread * s, 0.0).first[0];
      }
    });
    for (double v : partial)
      sink += v;
    const double t = seconds_since(t0);
    if (sink == 12345.678)
      std::printf(" ");
    return double(n) / t;
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(bench::optional_count(argc, argv), argc, argv,
                      "bench_frozen_field [particles]\n"
                      "  the frozen bunch field (default up to 1000000 particles)");
  const size_t all = Quolvar::number_of_threads;
  const size_t n_max = argc > 1 ? size_t(std::atol(argv[1])) : 1000000;

  std::printf("build (%zu threads)\n%9s %5s %6s %9s %9s %9s %9s\n", all, "particles", "mesh", "slices", "total s",
              "deposit", "fft", "moments");
  for (size_t n : {size_t(100000), size_t(1000000)}) {
    if (n > n_max)
      continue;
    const Bunch6dT b = protons(n);
    for (size_t mesh : {size_t(32), size_t(64)})
      for (size_t slices : {size_t(1), size_t(4)}) {
        const auto t0 = clock_type::now();
        SpaceCharge_Field f(b, mesh, mesh, mesh, slices);
        const double total = seconds_since(t0);
        const SpaceCharge_Field_Timings &t = spacecharge_field_timings();
        std::printf("%9zu %5zu %6zu %9.3f %9.3f %9.3f %9.3f\n", n, mesh, slices, total, t.deposit, t.fft, t.moments);
        std::fflush(stdout);
      }
  }

  const SpaceCharge_Field f(protons(100000), 32, 32, 32, 4);
  const StaticVector<3> o = f.get_solver().get_box_origin(), L = f.get_solver().get_box_extent();
  std::printf("\nfield queries per second (10^5 particles, 32^3, 4 slices)\n%8s %12s %12s %12s\n", "threads", "mesh",
              "multipoles", "near zone");
  for (size_t threads : {size_t(1), all}) {
    const double inside = queries_per_second(f, 0.0, 0.0, 0.0, 2.0, threads, 100000);
    const double far = queries_per_second(f, 0.0, 0.0, o[2] + L[2] + 200.0, 20.0, threads, 100000);
    const double near = queries_per_second(f, o[0] - 0.5, 0.0, 0.0, 0.5, threads, 2000);
    std::printf("%8zu %12.3e %12.3e %12.3e\n", threads, inside, far, near);
  }

  // Tracking: 10^5 electrons crossing the bunch (inside the box: the potential mesh) through the
  // frozen field of 10^5 particles in one slice, placed at the origin of a volume.
  const SpaceCharge_Field f1(protons(100000), 32, 32, 32, 1);
  Bunch6dT probes(100000);
  for (ParticleT &p : probes.get_particles()) {
    p.mass = Quolvar::electronmass, p.Q = -1.0, p.N = 1.0;
    p.X = Quolvar::rng_gaussian(1.0), p.Y = Quolvar::rng_gaussian(1.0), p.Z = Quolvar::rng_gaussian(1.0);
    p.Pz = 10.0;
  }
  Volume v;
  v.add_ref(std::make_shared<SpaceCharge_Field>(f1), 0.0, 0.0, 0.0);
  const double dt = 0.5, span = 10.0;  // [mm/c]
  v.dt_mm = dt;
  v.t_max_mm = span;
  for (const char *alg : {"rk4", "leapfrog"}) {
    v.odeint_algorithm = alg;
    for (size_t threads : {size_t(1), all}) {
      Quolvar::number_of_threads = threads;
      const auto t0 = clock_type::now();
      v.track(probes);
      std::printf("tracking %-8s %zu threads: %.3e particle-steps/s\n", alg, threads,
                  double(probes.size()) * span / dt / seconds_since(t0));
      std::fflush(stdout);
    }
  }
  Quolvar::number_of_threads = all;
}
