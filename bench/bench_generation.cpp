// Bunch generation: a Gaussian bunch from Twiss parameters (random and quasi-random) and a bunch
// from the named-distribution generator. Short by default; pass a factor to scale the sizes,
// e.g. `bench_generation 10`.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "Bunch6dT_Generator.hh"
#include "Quolvar.hh"
#include "bench_usage.hh"

namespace {
  // Times a single call of f, in milliseconds.
  template <typename F> double time_ms(F f)
  {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
}

int main(int argc, char **argv)
{
  // std::atof returns 0 for text that is not a number, so such an argument fails the > 0 test just
  // as zero or a negative does.
  bench::usage_unless(argc == 1 || (argc == 2 && std::atof(argv[1]) > 0.0), argc, argv,
                      "bench_generation [scale]\n"
                      "  bunch generation, the sizes multiplied by scale (default 1)");
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  // Sizes scale linearly and are truncated: a scale of 10 gives 10^7 and 10^6, and 0.5 gives
  // 500000 and 50000.
  const size_t n_twiss = size_t(1e6 * scale), n_gen = size_t(1e5 * scale);
  const double mass = Quolvar::electronmass, P_ref = 100.0;  // [MeV/c^2], [MeV/c]

  Bunch6d_twiss tw;
  tw.emitt_x = tw.emitt_y = 1.0;  // [mm mrad]
  tw.beta_x = 5.0, tw.beta_y = 3.0, tw.alpha_x = -1.0;
  tw.sigma_t = 1.0, tw.sigma_pt = 1.0;
  // The sum of all bunch sizes, printed at the end, so each construction has a visible use.
  size_t check = 0;
  const double t_random = time_ms([&] { check += Bunch6d(mass, 1e10, -1.0, P_ref, tw, n_twiss, 4.0).size(); });
  const double t_qr = time_ms([&] { check += Bunch6d_QR(mass, 1e10, -1.0, P_ref, tw, n_twiss, 0.0).size(); });

  Bunch6dT_Generator g;
  g.q_total = 1.0, g.ref_ekin = 5.0;
  g.sig_x = g.sig_y = 1.0, g.sig_z = 2.0;
  g.nemit_x = g.nemit_y = 1.0, g.sig_ekin = 5.0;
  const double t_gen = time_ms([&] { check += Bunch6dT(g, n_gen).size(); });
  // Only dist_z changes between the two generator runs, so they differ in the longitudinal
  // distribution alone.
  g.dist_z = "ue";
  const double t_ellipsoid = time_ms([&] { check += Bunch6dT(g, n_gen).size(); });

  std::printf("%-40s %10s %12s\n", "generation", "particles", "time [ms]");
  std::printf("%-40s %10zu %12.1f\n", "Bunch6d from Twiss (random, cut 4)", n_twiss, t_random);
  std::printf("%-40s %10zu %12.1f\n", "Bunch6d_QR from Twiss", n_twiss, t_qr);
  std::printf("%-40s %10zu %12.1f\n", "Bunch6dT generator (gaussian)", n_gen, t_gen);
  std::printf("%-40s %10zu %12.1f\n", "Bunch6dT generator (uniform-ellipsoid)", n_gen, t_ellipsoid);
  std::printf("checksum %zu\n", check);
}
