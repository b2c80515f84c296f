// Statistics, phase-space tables and binary files of a bunch of 10^6 particles: time per call of
// get_info() and get_phase_space(), and the throughput of save and load [MB/s].
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "Bunch6d.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "bench_usage.hh"

namespace {
  // Makes one untimed call, then returns the mean of reps timed calls (the mean, not the minimum).
  template <class F> double seconds_per_call(int reps, F f)
  {
    using clock = std::chrono::steady_clock;
    f();  // warm-up: sizes the work arrays
    const auto t0 = clock::now();
    for (int r = 0; r < reps; ++r)
      f();
    return std::chrono::duration<double>(clock::now() - t0).count() / reps;
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1, argc, argv, "bench_bunch_stats\n"
                      "  statistics, phase-space tables and binary files of a bunch of 10^6 particles");
  const size_t n = 1000000;
  // A fixed seed gives the same 10^6 particles on every run.
  std::mt19937 engine(5489);
  std::normal_distribution<double> g(0.0, 1.0);
  Bunch6d bunch;
  // Sized once to n, then every field is filled in place.
  bunch.get_particles().resize(n);
  for (size_t i = 0; i < n; ++i) {
    Particle &p = bunch.get_particles()[i];
    p.mass = Quolvar::electronmass, p.Q = -1, p.N = 1;
    p.x = g(engine), p.xp = 0.1 * g(engine), p.y = g(engine), p.yp = 0.1 * g(engine), p.t = g(engine);
    p.Pc = 100.0 * (1.0 + 1e-3 * g(engine));
    p.set_id(int32_t(i));
  }
  std::printf("particles: %zu, threads: %zu\n", n, size_t(Quolvar::number_of_threads));

  double checksum = 0.0;
  // Every result is added into checksum, which is printed at the end, so each call's output is
  // used.
  const double t_info = seconds_per_call(5, [&] { checksum += bunch.get_info().emitt_x; });
  std::printf("get_info()                         %10.2f ms\n", 1e3 * t_info);
  const double t_ps = seconds_per_call(5, [&] { checksum += bunch.get_phase_space().sum(); });
  std::printf("get_phase_space() default format   %10.2f ms\n", 1e3 * t_ps);
  // Same bunch, with a format string that names derived columns instead of the default layout.
  const double t_ps2 = seconds_per_call(5, [&] { checksum += bunch.get_phase_space("%X %Px %Y %Py %dt %K %deg@2998.5").sum(); });
  std::printf("get_phase_space() derived columns  %10.2f ms\n", 1e3 * t_ps2);

  const std::string path = (std::filesystem::temp_directory_path() / "quolvar_bench_bunch.bin").string();
  // Fixed byte count used for the MB/s figures: for n = 10^6 it gives 88.000037 MB.
  const double megabytes = (37.0 + 88.0 * double(n)) / 1e6;
  // All three saves write to the same path, each one overwriting the last.
  const double t_save = seconds_per_call(3, [&] { bunch.save(path.c_str()); });
  Bunch6d loaded;
  // Loads the file left by the last save.
  const double t_load = seconds_per_call(3, [&] { loaded.load(path.c_str()); });
  std::printf("save                               %10.2f ms  %8.1f MB/s\n", 1e3 * t_save, megabytes / t_save);
  std::printf("load                               %10.2f ms  %8.1f MB/s\n", 1e3 * t_load, megabytes / t_load);
  // Deletes the temporary file once both timings are done.
  std::filesystem::remove(path);
  std::printf("checksum %g (%zu loaded)\n", checksum, loaded.size());
}
