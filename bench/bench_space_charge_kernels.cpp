// The per-record kernels of the particle-in-cell engine on their own, for each instruction set of
// this processor: the tricubic field gather (field_at_records) at the records of a Gaussian bunch
// on a 64 x 64 x 64 potential (sigma of 6 cells, records in plane order dealt into buckets of
// bands of y rows as the engine deals them), and the forces onto the rows (forces_onto_rows) of
// blocks of 4096 particles whose records are looked up in random order. Prints ns per record, the
// best of several passes, and checks that every kernel gives the baseline's bits.
//
// bench_space_charge_kernels        10^6 records
// bench_space_charge_kernels N      N records
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "SpaceCharge_PIC_kernels.hh"
#include "SpaceCharge_PIC_phases.hh"
#include "bench_usage.hh"

namespace {
  using clock_type = std::chrono::steady_clock;
  using pic_detail::GatherKernel;
  constexpr size_t nodes = 64;
  constexpr int passes = 5;

  struct Gather {
    std::vector<double> phi;
    std::vector<StaticVector<4>> records;  // (u, v, w, Q N) in plane order
    pic_detail::GatherConstants constants{nodes, nodes, nodes, -0.5, -0.5, -2.0};

    explicit Gather(size_t n) : phi(nodes * nodes * nodes), records(n)
    {
      std::mt19937_64 g(7);
      std::uniform_real_distribution<double> noise(-1e-3, 1e-3);
      std::normal_distribution<double> place(31.5, 6.0);  // [node units]
      for (size_t i = 0; i < nodes; ++i)
        for (size_t j = 0; j < nodes; ++j)
          for (size_t k = 0; k < nodes; ++k) {
            const double x = double(i) - 31.5, y = double(j) - 31.5, z = double(k) - 31.5;
            phi[(i * nodes + j) * nodes + k] = 1.0 / (1.0 + 0.01 * (x * x + y * y + z * z)) + noise(g);
          }
      for (auto &r : records) {
        for (int c = 0; c < 3; ++c)
          r[c] = std::clamp(place(g), 0.0, double(nodes - 1));
        r[3] = 1.0;
      }
      std::stable_sort(records.begin(), records.end(), [](const auto &a, const auto &b) { return int(a[0]) < int(b[0]); });
    }

    // One pass: the records dealt into buckets by band of y rows, a full bucket to the kernel.
    // Returns the seconds of the kernel calls and leaves the fields in out.
    double pass(std::vector<StaticVector<4>> &out) const
    {
      out = records;
      constexpr size_t bands = nodes / pic_detail::gather_band_rows, size = pic_detail::gather_bucket;
      std::vector<StaticVector<4> *> buckets(bands * size);
      std::vector<size_t> fill(bands, 0);
      double seconds = 0.0;
      auto run = [&](StaticVector<4> **bucket, size_t count) {
        const auto t0 = clock_type::now();
        pic_detail::field_at_records(phi.data(), constants, bucket, count);
        seconds += std::chrono::duration<double>(clock_type::now() - t0).count();
      };
      for (auto &r : out) {
        const size_t band = size_t(r[1]) / pic_detail::gather_band_rows;
        StaticVector<4> **bucket = buckets.data() + band * size;
        bucket[fill[band]++] = &r;
        if (fill[band] == size)
          run(bucket, size), fill[band] = 0;
      }
      for (size_t band = 0; band < bands; ++band)
        run(buckets.data() + band * size, fill[band]);
      return seconds;
    }
  };

  struct Forces {
    static constexpr size_t block = pic_detail::block_size;
    size_t n;
    std::vector<StaticVector<4>> fields;
    std::vector<uint16_t> record_of;
    std::vector<StaticVector<3>> velocities;
    std::vector<double> charges;
    pic_detail::BoostConstants frame{0.001, -0.002, 0.99, 7.0, 49.0 / 8.0};

    explicit Forces(size_t count)
      : n((count + block - 1) / block * block), fields(n), record_of(n), velocities(n), charges(n)
    {
      std::mt19937_64 g(11);
      std::uniform_real_distribution<double> u(-1.0, 1.0);
      for (auto &f : fields)
        for (int c = 0; c < 4; ++c)
          f[c] = u(g);
      for (size_t b = 0; b < n; b += block) {
        std::vector<uint16_t> order(block);
        for (size_t i = 0; i < block; ++i)
          order[i] = uint16_t(i);
        std::shuffle(order.begin(), order.end(), g);
        std::copy(order.begin(), order.end(), record_of.begin() + ptrdiff_t(b));
      }
      for (auto &v : velocities)
        v = StaticVector<3>(0.01 * u(g), 0.01 * u(g), 0.99);
      for (double &q : charges)
        q = -1.0 + 0.01 * u(g);
    }

    double pass(std::vector<double> &table) const
    {
      table.assign(3 * n, 0.0);
      const auto t0 = clock_type::now();
      for (size_t b = 0; b < n; b += block) {
        const size_t next = b + block < n ? block : 0;
        pic_detail::forces_onto_rows(frame, fields.data() + b, record_of.data() + b, velocities.data() + b,
                                     charges.data() + b, table.data() + 3 * b, block, fields.data() + b + block, next,
                                     false);
      }
      return std::chrono::duration<double>(clock_type::now() - t0).count();
    }
  };
}

int main(int argc, char **argv)
{
  bench::usage_unless(bench::optional_count(argc, argv), argc, argv,
                      "bench_space_charge_kernels [records]\n"
                      "  the particle-in-cell engine's field gather and forces onto the rows, per instruction set");
  const size_t n = argc > 1 ? size_t(std::atol(argv[1])) : 1000000;
  const Gather gather(n);
  const Forces forces(n);
  const char *names[] = {"automatic", "baseline", "avx2", "x86-64-v4"};
  std::vector<StaticVector<4>> fields, first_fields;
  std::vector<double> table, first_table;
  std::printf("%zu records, 64^3 nodes, best of %d passes [ns per record]\n%10s %10s %10s %s\n", n, passes,
              "kernels", "gather", "forces", "bits");
  for (GatherKernel k : {GatherKernel::baseline, GatherKernel::avx2, GatherKernel::wide}) {
    if (!pic_detail::use_gather_kernel(k))
      continue;
    double best_gather = 1e30, best_forces = 1e30;
    for (int p = 0; p < passes; ++p) {
      best_gather = std::min(best_gather, gather.pass(fields));
      best_forces = std::min(best_forces, forces.pass(table));
    }
    const bool first = first_fields.empty();
    if (first)
      first_fields = fields, first_table = table;
    const bool same = std::memcmp(fields.data(), first_fields.data(), sizeof(fields[0]) * fields.size()) == 0 &&
                      std::memcmp(table.data(), first_table.data(), sizeof(double) * table.size()) == 0;
    std::printf("%10s %10.2f %10.2f %s\n", names[int(k)], 1e9 * best_gather / double(n),
                1e9 * best_forces / double(forces.n), first ? "" : same ? "same as baseline" : "DIFFERENT");
  }
  pic_detail::use_gather_kernel(GatherKernel::automatic);
  return 0;
}
