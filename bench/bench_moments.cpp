// The sums behind the statistics record (Bunch6dMoments) over one block of particles that stays in
// cache, as blocked lattice tracking forms them after each element: ns per particle of add (with
// and without the extreme-value buffers) and of add_after with the quantities a quadrupole leaves
// unchanged (Pc, mass, E, spin, selection) and those a drift leaves unchanged (also the slopes and
// the momentum components). Best of several rounds; pin the process (taskset) for steady numbers.
//   bench_moments [--n N] [--rounds R] [--offset doubles] [--kernel best|baseline|avx2|wide]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Bunch6dMoments.hh"
#include "bench_usage.hh"

namespace {
  constexpr double me = 0.51099895;  // [MeV/c^2]

  // Columns of n particles in one buffer, each `offset` doubles past a 64-byte boundary and a cache
  // line more than a multiple of 4 KiB from the next (as blocked tracking lays out its blocks).
  struct Columns {
    std::vector<double> storage;
    double *x, *xp, *y, *yp, *t, *Pc, *mass, *N, *Sx, *Sy, *Sz, *live, *E;
    Columns(size_t n, size_t offset) : storage(13 * (n + 8) + 8 + offset)
    {
      double *d = storage.data();
      d += (64 - reinterpret_cast<uintptr_t>(d) % 64) % 64 / sizeof(double) + offset;
      for (double **column : {&x, &xp, &y, &yp, &t, &Pc, &mass, &N, &Sx, &Sy, &Sz, &live, &E})
        *column = d, d += n + 8;
      std::mt19937 rng(5489);
      std::normal_distribution<double> g(0.0, 1.0);
      for (size_t i = 0; i < n; ++i) {
        x[i] = g(rng), xp[i] = 0.1 * g(rng), y[i] = g(rng), yp[i] = 0.1 * g(rng), t[i] = g(rng);  // [mm], [mrad], [mm/c]
        Pc[i] = 100.0 * (1.0 + 1e-3 * g(rng));                                                     // [MeV/c]
        mass[i] = me, N[i] = 1.0, Sx[i] = Sy[i] = 0.0, Sz[i] = 1.0, live[i] = 1.0;
        E[i] = std::sqrt(mass[i] * mass[i] + Pc[i] * Pc[i]);
      }
      this->n = n;
    }
    size_t n;
    MomentColumns view() const
    {
      MomentColumns c;
      c.n = n;
      c.x = x, c.xp = xp, c.y = y, c.yp = yp, c.t = t, c.Pc = Pc;
      c.mass = mass, c.N = N, c.Sx = Sx, c.Sy = Sy, c.Sz = Sz;
      c.good = c.selected = live;
      c.Pc_known = Pc, c.E_known = E;
      c.Pc_as_known = true, c.every_selected = true;  // as blocked tracking passes them without losses
      return c;
    }
  };

  template <class F> double best_ns(int rounds, int reps, size_t n, F f)
  {
    using clock = std::chrono::steady_clock;
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = clock::now();
      for (int k = 0; k < reps; ++k)
        f();
      best = std::min(best, std::chrono::duration<double, std::nano>(clock::now() - t0).count() / (double(reps) * double(n)));
    }
    return best;
  }
}

int main(int argc, char **argv)
{
  size_t n = 1024;
  int rounds = 9;
  size_t offset = 0;  // [doubles] past a 64-byte boundary
  std::string kernel = "best";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc)
      n = size_t(std::max(8, std::atoi(argv[++i])));
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--offset") == 0 && i + 1 < argc)
      offset = size_t(std::max(0, std::atoi(argv[++i]))) % 8;
    else if (std::strcmp(argv[i], "--kernel") == 0 && i + 1 < argc)
      kernel = argv[++i];
    else
      bench::usage_unless(false, argc, argv, "bench_moments [--n N] [--rounds R] [--offset K] [--kernel baseline|avx2|wide|best]");
  }
  const MomentKernel chosen = kernel == "baseline" ? MomentKernel::baseline
                              : kernel == "avx2"   ? MomentKernel::avx2
                              : kernel == "wide"   ? MomentKernel::wide
                                                   : MomentKernel::automatic;
  if (!use_moment_kernel(chosen)) {
    std::printf("kernel %s: not on this processor\n", kernel.c_str());
    return 0;
  }
  const Columns cols(n, offset);
  const MomentColumns c = cols.view();
  std::vector<double> r2(n), ax(n), ay(n);
  const int reps = int(std::max<size_t>(1, 4000000 / n));
  double checksum = 0.0;
  Bunch6dMoments earlier;
  earlier.add(c, r2.data(), ax.data(), ay.data());

  const unsigned spin = moment_bit(MQ_SX) | moment_bit(MQ_SY) | moment_bit(MQ_SZ);
  const unsigned quadrupole = moment_bit(MQ_PC) | moment_bit(MQ_MASS) | moment_bit(MQ_E) | spin | moment_selection_bit;
  const unsigned drift = quadrupole | moment_bit(MQ_XP) | moment_bit(MQ_YP) | moment_bit(MQ_PX) | moment_bit(MQ_PY) |
                         moment_bit(MQ_PZ);
  struct Case {
    const char *name;
    bool after, extremes;
    unsigned unchanged;
  } cases[] = {{"add (with extremes)", false, true, 0},
               {"add (sums only)", false, false, 0},
               {"add_after, quadrupole unchanged", true, false, quadrupole},
               {"add_after, drift unchanged", true, false, drift}};
  std::printf("%zu particles (columns %zu bytes past 64-byte boundaries), kernel %s, best of %d rounds of %d\n", n,
              offset * sizeof(double), kernel.c_str(), rounds, reps);
  for (const Case &k : cases) {
    const double ns = best_ns(rounds, reps, n, [&] {
      Bunch6dMoments m;
      if (k.after)
        m.add_after(c, earlier, k.unchanged);
      else
        m.add(c, k.extremes ? r2.data() : nullptr, ax.data(), ay.data());
      checksum += m.finish().M[0][0];
    });
    std::printf("%-34s %8.3f ns/particle\n", k.name, ns);
  }
  std::printf("checksum %g\n", checksum);
}
