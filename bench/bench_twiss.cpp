// Reading a Brantle twiss table of 10,000 rows: time of the row parser alone, of a Lattice built
// from the file (one element per row) and of a TransferLine built from it (splines included).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Lattice.hh"
#include "Quolvar.hh"
#include "TransferLine.hh"
#include "TwissTable.hh"
#include "bench_usage.hh"

namespace {
  template <class F> double seconds_per_call(int reps, F f)
  {
    using clock = std::chrono::steady_clock;
    f();  // warm-up: file in the page cache
    const auto t0 = clock::now();
    for (int r = 0; r < reps; ++r)
      f();
    return std::chrono::duration<double>(clock::now() - t0).count() / reps;
  }

  // A FODO-like line of n rows with every column the lattice reader knows plus the optics.
  void write_table(const std::string &path, size_t n)
  {
    std::ofstream f(path);
    f << "@ NAME %08s \"BENCH\"\n@ PC %le 2.0\n@ CHARGE %le 1\n@ ENERGY %le 2.2\n@ LENGTH %le " << n * 0.5 << "\n";
    f << "* NAME KEYWORD S L";
    for (int k = 0; k <= 20; ++k)
      f << " K" << k << "L K" << k << "SL";
    f << " KSI ANGLE E1 E2 HGAP FINT HKICK VKICK TILT VOLT LAG FREQ HARMON BETX ALFX MUX BETY ALFY MUY DX DPX DY DPY\n";
    f << "$ %s %s";
    for (int k = 0; k < 73; ++k)
      f << " %le";
    f << "\n";
    const char *kinds[] = {"QUADRUPOLE", "DRIFT", "MONITOR", "DRIFT", "SBEND", "DRIFT", "SEXTUPOLE", "DRIFT"};
    double S = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const char *kind = kinds[i % 8];
      const double L = 0.5;
      S += L;
      f << "\"E" << i << "\" " << kind << ' ' << S << ' ' << L;
      for (int k = 0; k <= 20; ++k)
        f << ' ' << (k == 1 && i % 8 == 0 ? (i % 16 ? -0.3 : 0.3) : 0.0) << " 0";
      f << " 0 " << (i % 8 == 4 ? 0.01 : 0.0) << " 0 0 0.02 0.5 0 0 0 0 0 0 0";
      f << ' ' << 10.0 + (i % 8) << " 0.5 " << 0.03 * double(i) << ' ' << 12.0 - (i % 8) << " -0.5 " << 0.029 * double(i)
        << " 0.1 0.01 0 0\n";
    }
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1, argc, argv, "bench_twiss\n"
                      "  reading a twiss table of 10,000 rows into a lattice and a transfer line");
  const size_t n = 10000;
  const std::string path = (std::filesystem::temp_directory_path() / "quolvar_bench_twiss.tfs").string();
  write_table(path, n);
  std::printf("rows: %zu, file: %.2f MB\n", n, double(std::filesystem::file_size(path)) / 1e6);

  size_t checksum = 0;
  const double t_rows = seconds_per_call(5, [&] { checksum += Brantle::read_lattice_table(path).rows.size(); });
  std::printf("row records (parser alone)   %10.2f ms\n", 1e3 * t_rows);
  const double t_lattice = seconds_per_call(5, [&] { checksum += Lattice(path).size(); });
  std::printf("Lattice(file)                %10.2f ms\n", 1e3 * t_lattice);
  const double t_line = seconds_per_call(5, [&] { checksum += TransferLine(path, 2000.0).S.size(); });
  std::printf("TransferLine(file)           %10.2f ms\n", 1e3 * t_line);
  std::printf("checksum %zu\n", checksum);
  std::filesystem::remove(path);
  return 0;
}
