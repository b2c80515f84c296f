// RF structures and axisymmetric RF maps: table fills (standing-wave structure of 10 cells,
// travelling-wave structure of 30 cells, a second construction with the same key, the transient
// travelling-wave field tables), field queries per second of every element (1 thread and all
// threads), and tracking 10^4 electrons through a 30-cell travelling-wave structure and a
// steady travelling-wave field. Then 1.6 10^4 electrons through a 30-cell steady TW_Field at its
// default steps and at 300 steps (time and mean momentum), on 1 and 4 threads, and its cost per
// particle and step, and the 30-cell TW_Structure's, against a quadrupole's (best of three each).
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>

#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "RF_FieldMap_1d.hh"
#include "RF_FieldMap_2d.hh"
#include "SW_Structure.hh"
#include "TW_Field.hh"
#include "TW_Structure.hh"
#include "bench_fields.hh"
#include "bench_usage.hh"

namespace {
  using bench::Clock;
  using bench::seconds_since;
  constexpr size_t n_queries = 2000000;
  constexpr size_t n_particles = 10000;
  constexpr double pi = 3.141592653589793;
  constexpr double clight = 299792458.0;  // [m/s]
  constexpr double f_sw = 1.3e9, f_tw = 3e9;  // [Hz]
  constexpr double E0 = 1e7;                  // [V/m]

  // Field queries per second at points spread over (x, y) in [-r, r]^2 / sqrt(2), z in [0, L] [mm].
  double queries_per_second(const Element &e, size_t threads, double r, double L)
  {
    return bench::field_queries_per_second(e, threads, n_queries, r / std::sqrt(2.0), L, 2000.0);
  }

  double track_seconds(Element &e, size_t threads)
  {
    return bench::electron_track_seconds(e, threads, n_particles, 0.5, 1.0);
  }

  void report_queries(const char *name, const Element &e, size_t all, double r, double L)
  {
    const double q1 = queries_per_second(e, 1, r, L), qa = queries_per_second(e, all, r, L);
    std::printf("%-34s %10.3g queries/s (1 thread)  %10.3g queries/s (%zu threads)\n", name, q1, qa, all);
  }

  Mesh1d constant(double v, size_t n = 1)
  {
    Mesh1d m(n);
    for (auto &x : m.data)
      x = v;
    return m;
  }
}

namespace {
  // Best of three trackings of n electrons through e [s], and the mean momentum after it [MeV/c].
  double best_of_three(Element &e, size_t threads, size_t n, double &mean_Pc)
  {
    double best = 1e300;
    for (int k = 0; k < 3; ++k) {
      if (auto *rf = dynamic_cast<RF_Field *>(&e))
        rf->unset_t0();
      best = std::min(best, bench::electron_track_seconds(e, threads, n, 0.5, 1.0, &mean_Pc));
    }
    return best;
  }

  // The 30-cell TW_Field at its default steps and at 300, on 1 and 4 threads (the two step counts
  // interleaved), and a quadrupole of 300 steps for the cost of one particle step.
  void defaults_against_fixed_steps(const TW_Field &field, const TW_Structure &structure)
  {
    constexpr size_t n = 16000;
    constexpr int fixed = 300;
    TW_Field automatic(field), stepped(field);
    stepped.set_nsteps(fixed);
    Particle electron(0.0, 0.0, 0.0, 0.0, 0.0, 100.0);
    electron.mass = 0.51099895;
    const int steps = automatic.steps_for(electron);
    std::printf("TW_Field steady (30 cells), %zu electrons: default %d steps (grid %d), against %d steps\n", n, steps,
                automatic.get_nsteps(), fixed);
    double seconds[2][2], Pc[2][2];
    const size_t threads[2] = {1, 4};
    for (int t = 0; t < 2; ++t)
      for (int k = 0; k < 2; ++k)
        seconds[k][t] = best_of_three(k == 0 ? automatic : stepped, threads[t], n, Pc[k][t]);
    for (int t = 0; t < 2; ++t)
      std::printf("  %zu thread(s): default %.3f s, %d steps %.3f s (ratio %.2f); mean Pc %.9f and %.9f MeV/c "
                  "(relative difference %.1e)\n",
                  threads[t], seconds[0][t], fixed, seconds[1][t], seconds[0][t] / seconds[1][t], Pc[0][t], Pc[1][t],
                  std::fabs(Pc[0][t] - Pc[1][t]) / Pc[1][t]);
    std::printf("  4 threads / 1 thread at the defaults: %.2f\n", seconds[0][1] / seconds[0][0]);
    Quadrupole quad(1.0, 100.0, 2.0);
    quad.set_nsteps(fixed);
    double quad_Pc;
    const double quad_seconds = best_of_three(quad, 1, n, quad_Pc);
    TW_Structure tw(structure);
    tw.set_nsteps(fixed);
    double tw_Pc;
    const double tw_seconds = best_of_three(tw, 1, n, tw_Pc);
    const double rf_step = seconds[1][0] / double(n * fixed), quad_step = quad_seconds / double(n * fixed);
    const double tw_step = tw_seconds / double(n * fixed);
    std::printf("  per particle and step (1 thread): TW_Field %.1f ns, TW_Structure %.1f ns, Quadrupole %.1f ns "
                "(ratios %.1f and %.1f)\n",
                1e9 * rf_step, 1e9 * tw_step, 1e9 * quad_step, rf_step / quad_step, tw_step / quad_step);
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1, argc, argv, "bench_rf_structures\n"
                      "  tracking through RF structures");
  Quolvar::quiet = true;
  const size_t all = Quolvar::effective_threads();
  const double phi = 2.0 * pi / 3.0;

  auto t = Clock::now();
  SW_Structure sw({E0, 0.2 * E0, 0.05 * E0}, f_sw, clight / f_sw / 2.0, 10.0);
  std::printf("SW table fill, 10 cells (101 x 1010 nodes, 3 harmonics): %.3f s\n", seconds_since(t));
  t = Clock::now();
  TW_Structure tw({0.1 * E0, E0, 0.2 * E0}, -1, f_tw, phi, 30.0);
  std::printf("TW table fill, 30 cells (101 x 3030 nodes, 3 harmonics): %.3f s\n", seconds_since(t));
  t = Clock::now();
  TW_Structure tw_again({0.1 * E0, E0, 0.2 * E0}, -1, f_tw, phi, 30.0);
  std::printf("TW second construction, same key (shared table): %.2e s\n", seconds_since(t));

  // beta_g = 0.01: a filling time of 100 dt = 1e5 mm/c through 30 cells at 3 GHz
  const Mesh1d Q = constant(1e4), RQ = constant(5000.0), bg = constant(0.01);
  t = Clock::now();
  TW_Field transient(constant(1e7, 200), 1000.0, 0.0, Q, RQ, bg, f_tw, phi, 30.0);
  std::printf("TW_Field transient table, 30 cells, dt = 1000 mm/c, 200-sample pulse (%zu x %zu nodes): %.3f s\n",
              transient.get_envelope()->nx, transient.get_envelope()->ny, seconds_since(t));
  t = Clock::now();
  TW_Field transient84(constant(1e7, 200), 300.0, 0.0, Q, RQ, bg, f_tw, phi, 84.0);
  std::printf("TW_Field transient table, 84 cells, dt = 300 mm/c (%zu x %zu nodes): %.3f s\n",
              transient84.get_envelope()->nx, transient84.get_envelope()->ny, seconds_since(t));
  t = Clock::now();
  TW_Field steady(1e7, Q, RQ, bg, f_tw, phi, 30.0);
  std::printf("TW_Field steady map, 30 cells (%g nodes): %.4f s\n", steady.get_nz(), seconds_since(t));

  const size_t nz2 = 201, nr2 = 51;
  ComplexMesh2d Er(nz2, nr2), Ez(nz2, nr2), Bt(nz2, nr2), Bz(nz2, nr2);
  const double hr = sw.get_radius() * 1e3 / (nr2 - 1), hz = sw.get_cell_length() * 1e3 / (nz2 - 1);  // [mm]
  for (size_t i = 0; i < nz2; ++i)
    for (size_t j = 0; j < nr2; ++j) {
      const auto f = sw.get_field_analytic(j * hr, i * hz);
      Er.data[j + nr2 * i] = f[0].real();
      Ez.data[j + nr2 * i] = f[2].real();
      Bt.data[j + nr2 * i] = f[4].imag();
    }
  RF_FieldMap_2d_CINT map2d(Er, Ez, Bt, Bz, hr / 1e3, hz / 1e3, -1, f_sw, 1.0);
  ComplexMesh1d axis(1001);
  for (size_t i = 0; i < 1001; ++i)
    axis.data[i] = E0 * std::sin(pi * i / 100.0);
  RF_FieldMap_1d_CINT map1d(axis, sw.get_cell_length() / 100.0, -1, f_sw, 1.0);

  for (RF_Field *e : {static_cast<RF_Field *>(&sw), static_cast<RF_Field *>(&tw), static_cast<RF_Field *>(&map2d),
                      static_cast<RF_Field *>(&map1d), static_cast<RF_Field *>(&steady),
                      static_cast<RF_Field *>(&transient)})
    e->set_t0(0.0);
  const double Rsw = sw.get_radius() * 1e3, Rtw = tw.get_radius() * 1e3;
  report_queries("SW_Structure (10 cells)", sw, all, Rsw, sw.get_length() * 1e3);
  report_queries("TW_Structure (30 cells)", tw, all, Rtw, tw.get_length() * 1e3);
  report_queries("RF_FieldMap_2d_CINT (201 x 51)", map2d, all, Rsw, map2d.get_length() * 1e3);
  report_queries("RF_FieldMap_1d_CINT (1001 nodes)", map1d, all, 5.0, map1d.get_length() * 1e3);
  report_queries("TW_Field steady (30 cells)", steady, all, 5.0, steady.get_length() * 1e3);
  report_queries("TW_Field transient (30 cells)", transient, all, 5.0, transient.get_length() * 1e3);

  tw.unset_t0();
  steady.unset_t0();
  for (Element *e : {static_cast<Element *>(&tw), static_cast<Element *>(&steady)}) {
    const double s1 = track_seconds(*e, 1), sa = track_seconds(*e, all);
    std::printf("tracking 1e4 electrons through %s: %.3f s (1 thread)  %.3f s (%zu threads)\n",
                e == &tw ? "TW_Structure (30 cells)" : "TW_Field steady (30 cells)", s1, sa, all);
  }
  defaults_against_fixed_steps(steady, tw);
  return 0;
}
