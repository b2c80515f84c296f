// Thick multipoles against a quadrupole in a lattice: nanoseconds per particle and element for
// 10^4 protons of 1 GeV/c (1 mm and 0.1 mrad rms, 1e-3 momentum spread) through a line of ten
// copies of one element, one thread, the elements at their defaults: a drift, a quadrupole
// (K1 2 /m^2), a thin and a thick Sextupole and a thick Multipole (K2L 0.5 /m^2, what a table's
// thick SEXTUPOLE row of 0.2 m becomes), a thick octupole (K3L 2 /m^3) and decapole (K4L 20 /m^4)
// Multipole, a Multipole with every order to the decapole, thin and thick, and, for comparison,
// the thick sextupole Multipole with the integrator set to "rk2" by hand (the general field
// integration). Without transport-table samples, and with the default sample after every element.
// The rows are timed in turn, round after round (on a shared machine each row then meets the same
// load), and the best round of each is kept; the ratios are to the quadrupole.
//   bench_thick_multipoles [particles]   (default 10000)
#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Lattice.hh"
#include "Multipole.hh"
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "Sextupole.hh"
#include "bench_usage.hh"

namespace {
  using Clock = std::chrono::steady_clock;
  using cplx = std::complex<double>;
  constexpr double P_over_Q = 1000.0;  // [MeV/c per e]
  constexpr double L = 0.2;            // [m]
  constexpr int copies = 10, rounds = 7;

  Bunch6d protons(size_t n)
  {
    std::mt19937 rng(11);
    std::normal_distribution<double> g(0.0, 1.0);
    Bunch6d b(n);
    for (Particle &p : b.get_particles()) {
      p = Particle(g(rng), 0.1 * g(rng), g(rng), 0.1 * g(rng), 0.0, P_over_Q * (1.0 + 1e-3 * g(rng)));
      p.mass = Quolvar::protonmass, p.Q = 1.0, p.N = 1.0;
    }
    return b;
  }

  // A line of `copies` of the element, with a transport-table sample after every element (the
  // default) or none.
  Lattice line_of(const std::function<std::shared_ptr<Element>()> &make, bool samples)
  {
    Lattice line;
    for (int k = 0; k < copies; ++k)
      line.append_ref(make());
    if (!samples)
      line.set_tt_nsteps(0);
    return line;
  }

  // [ns] per particle and element of one pass
  double time_per_pass(Lattice &line, const Bunch6d &bunch)
  {
    const auto t0 = Clock::now();
    line.track(bunch);
    return 1e9 * std::chrono::duration<double>(Clock::now() - t0).count() / (double(bunch.size()) * copies);
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(bench::optional_count(argc, argv), argc, argv,
                      "bench_thick_multipoles [particles]\n"
                      "  thick multipoles and sextupoles against a quadrupole in a lattice (default 10^4 particles)");
  Quolvar::quiet = true;
  const size_t saved = Quolvar::number_of_threads;
  Quolvar::number_of_threads = 1;
  const size_t n = argc > 1 ? size_t(std::atol(argv[1])) : 10000;
  const Bunch6d bunch = protons(n);
  const std::vector<cplx> sextupole_row = {0.0, 0.0, 0.5};                      // K2L [1/m^2]
  const std::vector<cplx> all_orders = {1e-4, 0.02, 0.5, cplx(2.0, 1.0), 20.0};  // KnL [m^-n]
  struct Row {
    const char *name;
    std::function<std::shared_ptr<Element>()> make;
  };
  const std::vector<cplx> octupole = {0.0, 0.0, 0.0, 2.0}, decapole = {0.0, 0.0, 0.0, 0.0, 20.0};
  const Row rows[] = {
    {"drift", [] { return std::make_shared<Drift>(L); }},
    {"quadrupole", [] { return std::make_shared<Quadrupole>(L, P_over_Q, 2.0); }},
    {"thin sextupole", [] { return std::make_shared<Sextupole>(0.0, P_over_Q, 0.5 / L); }},
    {"thick Sextupole", [] { return std::make_shared<Sextupole>(L, P_over_Q, 0.5 / L); }},
    {"thick Multipole (K2L)", [&] { return std::make_shared<Multipole>(L, P_over_Q, sextupole_row); }},
    {"thick Multipole (K3L)", [&] { return std::make_shared<Multipole>(L, P_over_Q, octupole); }},
    {"thick Multipole (K4L)", [&] { return std::make_shared<Multipole>(L, P_over_Q, decapole); }},
    {"thin Multipole (to decapole)", [&] { return std::make_shared<Multipole>(0.0, P_over_Q, all_orders); }},
    {"thick Multipole (to decapole)", [&] { return std::make_shared<Multipole>(L, P_over_Q, all_orders); }},
    {"thick Multipole, rk2 by hand", [&] {
       auto m = std::make_shared<Multipole>(L, P_over_Q, sextupole_row);
       m->set_odeint_algorithm("rk2");
       return m;
     }},
  };
  constexpr size_t n_rows = sizeof(rows) / sizeof(rows[0]);
  constexpr size_t quad = 1;  // the row of the quadrupole
  std::printf("%zu protons of %g MeV/c through %d copies of a %g m element, 1 thread, best of %d rounds\n", n,
              P_over_Q, copies, L, rounds);
  std::vector<Lattice> lines[2];
  for (const Row &row : rows)
    for (int k = 0; k < 2; ++k)
      lines[k].push_back(line_of(row.make, k == 1));
  std::vector<double> best[2] = {std::vector<double>(n_rows, 1e300), std::vector<double>(n_rows, 1e300)};
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < n_rows; ++i)
      for (int k = 0; k < 2; ++k)
        best[k][i] = std::min(best[k][i], time_per_pass(lines[k][i], bunch));
  std::printf("%-32s %12s %8s %18s %8s\n", "element", "ns/particle", "x quad", "with samples [ns]", "x quad");
  for (size_t i = 0; i < n_rows; ++i) {
    auto ratio = [](double x, double q) { return std::to_string(x / q).substr(0, 5); };
    std::printf("%-32s %12.1f %8s %18.1f %8s\n", rows[i].name, best[0][i], ratio(best[0][i], best[0][quad]).c_str(),
                best[1][i], ratio(best[1][i], best[1][quad]).c_str());
  }
  Quolvar::number_of_threads = saved;
  return 0;
}
