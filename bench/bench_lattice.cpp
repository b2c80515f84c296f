// Throughput of the s-based tracking loop: 10^6 electrons of 100 MeV/c through 25 FODO cells
// (100 with --full; QF 0.1 m, k1 = +2 /m^2; drift 0.5 m; QD 0.1 m, k1 = -2 /m^2; drift 0.5 m), with no
// transport-table samples (tt_nsteps 0) and with the default sample after every element (taken
// inside the blocked runs while each block is in cache), at 1, 2, 4 and all threads, blocked
// (runs of elements carried block by block, the default) and element by element (block size 0).
// The bound it is compared with is the time to stream the particle array once per element: a
// plain parallel copy of the same bytes, measured in the same run. Rates are particle-element
// passes per second, the best of `rounds` trackings. The trackings with and without samples take
// turns, and "sample cost" is the median over the rounds of the time with samples over the time
// without in the same round: on a machine whose speed drifts, a steadier figure than the ratio of
// the two best rates.
//   bench_lattice [--full] [--rounds R] [particles [cells]]   (defaults: 10^6 particles, 25
//   cells, 3 rounds; --full: 100 cells; --threads T: only T threads; --blocked: no element-by-element rows;
//   --block B: blocks of B particles; --tt T: only tt_nsteps T, 0 or -1, for profiling one case)
// With --bends the cells are a FODO ring's: each half cell QF (QD) 0.1 m, drift 0.3 m, a sector
// bend of 0.2 m turning pi / cells with its pole faces at half the angle (a rectangular bend),
// drift 0.5 m; with --misaligned every entry is also displaced (0.1 mm) and rolled (1 mrad), so
// that each element brings two frame changes. Only tt_nsteps 0 is timed there.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ConstantField.hh"
#include "Lattice.hh"
#include "ParticleColumns.hh"
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "SBend.hh"
#include "constants.hh"
#include "parallel_for.hh"

namespace {
  using Clock = std::chrono::steady_clock;
  double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  Bunch6d make_bunch(size_t n)
  {
    std::mt19937 rng(5489);
    std::normal_distribution<double> g(0.0, 1.0);
    Bunch6d b(n);
    int id = 0;
    for (Particle &p : b.get_particles()) {
      p = Particle(g(rng), 0.1 * g(rng), g(rng), 0.1 * g(rng), 0.0, 100.0 * (1.0 + 1e-3 * g(rng)));
      p.mass = Quolvar::electronmass;
      p.Q = -1.0;
      p.N = 1.0;
      p.set_id(id++);  // as a bunch made from a phase-space array: one reference particle, id 0
    }
    return b;
  }

  // Seconds to copy the particle array once with `threads` threads (best of three).
  double copy_time(const std::vector<Particle> &src, std::vector<Particle> &dst, size_t threads)
  {
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
      const auto t0 = Clock::now();
      parallel_for(threads, size_t(0), src.size(), [&](size_t, size_t lo, size_t hi) {
        std::memcpy(static_cast<void *>(dst.data() + lo), src.data() + lo, (hi - lo) * sizeof(Particle));
      });
      best = std::min(best, seconds_since(t0));
    }
    return best;
  }
}

namespace {
  // The ring of FODO cells with bends (see the head of the file), blocked against element by element.
  int bench_bends(size_t n, int cells, int rounds, bool misaligned)
  {
    constexpr double pi = 3.14159265358979323846;
    const double P_over_Q = -100.0;  // [MeV/c per e] electrons
    const double angle = pi / cells;  // [rad] per bend: two bends per cell close the ring
    std::mt19937 rng(7);
    std::normal_distribution<double> g(0.0, 1.0);
    constexpr double offset_rms = 1e-4, roll_rms = 1e-3;  // [m], [rad]
    Lattice line;
    auto place = [&](std::shared_ptr<Element> e) {
      if (misaligned)
        line.append_ref(std::move(e), offset_rms * g(rng), offset_rms * g(rng), 0.0, roll_rms * g(rng), 0.0, 0.0,
                        "center");
      else
        line.append_ref(std::move(e));
    };
    for (int i = 0; i < cells; ++i)
      for (double k1 : {2.0, -2.0}) {  // [1/m^2]
        place(std::make_shared<Quadrupole>(0.1, P_over_Q, k1));
        place(std::make_shared<Drift>(0.3));
        place(std::make_shared<SBend>(0.2, angle, P_over_Q, 0.5 * angle, 0.5 * angle));
        place(std::make_shared<Drift>(0.5));
      }
    line.set_tt_nsteps(0);
    const size_t elements = line.size();
    const Bunch6d bunch = make_bunch(n);
    const size_t all = Quolvar::effective_threads();
    std::printf("%zu particles through %zu elements (%d FODO cells with bends%s), tt_nsteps 0, best of %d\n", n,
                elements, cells, misaligned ? ", every entry misaligned" : "", rounds);
    std::printf("%8s %16s %16s %8s\n", "threads", "blocked/s", "by element/s", "ratio");
    const size_t saved = Quolvar::number_of_threads, saved_block = Quolvar::tracking_block_size;
    for (size_t threads : {size_t(1), size_t(2), size_t(4), size_t(8)}) {
      if (threads > all)
        break;
      Quolvar::number_of_threads = threads;
      double rate[2];
      size_t survivors = n;
      for (int m = 0; m < 2; ++m) {
        Quolvar::tracking_block_size = m == 0 ? saved_block : 0;
        double best = 1e300;
        for (int r = 0; r < rounds; ++r) {
          const auto t0 = Clock::now();
          survivors = line.track(bunch).size();
          best = std::min(best, seconds_since(t0));
        }
        rate[m] = double(n) * double(elements) / best;
      }
      std::printf("%8zu %16.3e %16.3e %8.2f\n", threads, rate[0], rate[1], rate[0] / rate[1]);
      if (survivors != n)
        std::printf("  (%zu particles lost)\n", n - survivors);
    }
    Quolvar::number_of_threads = saved;
    Quolvar::tracking_block_size = saved_block;
    return 0;
  }
}

int main(int argc, char **argv)
{
  constexpr int default_cells = 25, full_cells = 100;
  int cells = default_cells, rounds = 3;
  bool bends = false, misaligned = false, blocked_only = false;
  size_t only_threads = 0;
  int only_tt = 1;  // 1: both 0 and -1
  std::vector<const char *> args;
  const char *usage = "bench_lattice [--full] [--bends | --misaligned] [--blocked] [--block B] [--threads T] "
                      "[--tt 0|-1] [--rounds R] [particles [cells]]";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("usage: %s\n", usage);
      return 0;
    } else if (std::strcmp(argv[i], "--full") == 0)
      cells = full_cells;
    else if (std::strcmp(argv[i], "--bends") == 0)
      bends = true;
    else if (std::strcmp(argv[i], "--misaligned") == 0)
      bends = misaligned = true;
    else if (std::strcmp(argv[i], "--blocked") == 0)
      blocked_only = true;
    else if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc)
      Quolvar::tracking_block_size = size_t(std::max(1, std::atoi(argv[++i])));
    else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
      only_threads = size_t(std::max(1, std::atoi(argv[++i])));
    else if (std::strcmp(argv[i], "--tt") == 0 && i + 1 < argc)
      only_tt = std::atoi(argv[++i]) < 0 ? -1 : 0;
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (argv[i][0] == '-' || std::atoll(argv[i]) <= 0) {
      std::fprintf(stderr, "usage: %s\n", usage);
      return 2;
    } else
      args.push_back(argv[i]);
  }
  const size_t n = args.size() > 0 ? size_t(std::atoll(args[0])) : 1000000;
  if (args.size() > 1)
    cells = std::atoi(args[1]);
  if (bends)
    return bench_bends(n, cells, rounds, misaligned);
  const double P_over_Q = -100.0;  // [MeV/c per e] electrons

  Lattice cell;
  cell.append(std::make_shared<Quadrupole>(0.1, P_over_Q, 2.0));
  cell.append(std::make_shared<Drift>(0.5));
  cell.append(std::make_shared<Quadrupole>(0.1, P_over_Q, -2.0));
  cell.append(std::make_shared<Drift>(0.5));
  Lattice line;
  for (int i = 0; i < cells; ++i)
    line.insert(std::make_shared<Lattice>(cell));  // flat: 4 entries per cell
  const size_t elements = line.size();

  const Bunch6d bunch = make_bunch(n);
  std::vector<Particle> scratch(n);
  const size_t all = Quolvar::effective_threads();
  std::vector<size_t> counts;
  for (size_t c : {size_t(1), size_t(2), size_t(4), all})
    if (c <= all && std::find(counts.begin(), counts.end(), c) == counts.end())
      counts.push_back(c);
  if (only_threads != 0)
    counts.assign(1, only_threads);

  std::printf("%zu particles of %zu bytes through %zu elements (%d FODO cells), best of %d\n", n, sizeof(Particle),
              elements, cells, rounds);
  std::printf("%8s %10s %8s %14s %14s %10s %12s\n", "threads", "tt_nsteps", "block", "passes/s", "copy bound/s",
              "rate/bound", "sample cost");
  const size_t saved = Quolvar::number_of_threads, saved_block = Quolvar::tracking_block_size;
  // the storage that trackings keep for the next ones, faulted in once before any is timed
  for (int tt : {0, -1})
    if (only_tt == 1 || tt == only_tt) {
      line.set_tt_nsteps(tt);
      line.track(bunch);
    }
  for (size_t threads : counts) {
    Quolvar::number_of_threads = threads;
    const double t_copy = copy_time(bunch.get_particles(), scratch, threads);
    const double bound = double(n) / t_copy;  // particle-element passes per second
    for (size_t block : {saved_block, size_t(0)}) {
      if (blocked_only && block == 0)
        continue;
      Quolvar::tracking_block_size = block;
      std::vector<int> cases;
      for (int tt : {0, -1})
        if (only_tt == 1 || tt == only_tt)
          cases.push_back(tt);
      std::vector<std::vector<double>> seconds(cases.size());
      std::vector<size_t> survivors(cases.size(), n);
      for (int r = 0; r < rounds; ++r)
        for (size_t c = 0; c < cases.size(); ++c) {  // in turns
          line.set_tt_nsteps(cases[c]);
          const auto t0 = Clock::now();
          const Bunch6d out = line.track(bunch);
          seconds[c].push_back(seconds_since(t0));
          survivors[c] = out.size();
        }
      for (size_t c = 0; c < cases.size(); ++c) {
        const double best = *std::min_element(seconds[c].begin(), seconds[c].end());
        const double rate = double(n) * double(elements) / best;
        std::printf("%8zu %10d %8zu %14.3e %14.3e %10.2f", threads, cases[c], block, rate, bound, rate / bound);
        if (cases[c] == 0 || cases.size() == 1)
          std::printf(" %12s\n", "");
        else {  // time with samples / time without, round by round
          std::vector<double> ratio;
          for (int r = 0; r < rounds; ++r)
            ratio.push_back(seconds[c][size_t(r)] / seconds[0][size_t(r)]);
          std::sort(ratio.begin(), ratio.end());
          const double median = ratio.size() % 2 ? ratio[ratio.size() / 2]
                                                 : 0.5 * (ratio[ratio.size() / 2 - 1] + ratio[ratio.size() / 2]);
          std::printf(" %11.2fx\n", median);
        }
        if (survivors[c] != n)
          std::printf("  (%zu particles lost)\n", n - survivors[c]);
      }
    }
  }
  Quolvar::number_of_threads = saved;
  Quolvar::tracking_block_size = saved_block;
  return 0;
}
