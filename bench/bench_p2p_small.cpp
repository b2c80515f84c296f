// The cost of one particle-to-particle space-charge kick for small bunches (2 ... 2000
// particles), at 1 thread and at all threads: the engine called directly, and the same kick
// taken by a lattice of one field-free quadrupole (where the per-kick overhead of the lattice
// shows). Prints the median microseconds per kick of many kicks, and whether the forces are the
// same bits at all threads as at 1.
//
// bench_p2p_small
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Quadrupole.hh"
#include "Lattice.hh"
#include "Quolvar.hh"
#include "SpaceCharge_P2P.hh"

namespace {
  using clock_type = std::chrono::steady_clock;

  Bunch6d bunch_of(size_t n)
  {
    std::mt19937 g(7);
    std::normal_distribution<double> gauss;
    Bunch6d b(n);
    for (auto &p : b.get_particles()) {
      p.mass = Quolvar::electronmass, p.Q = -1.0, p.N = 1e6;
      p.x = gauss(g), p.y = gauss(g), p.t = gauss(g);
      p.xp = gauss(g), p.yp = gauss(g), p.Pc = 10.0 * (1.0 + 1e-3 * gauss(g));
    }
    return b;
  }

  template <typename F>
  double median_us(int reps, F &&f)
  {
    std::vector<double> t;
    t.resize(size_t(reps));
    for (auto &ti : t) {
      const auto t0 = clock_type::now();
      f();
      ti = 1e6 * std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    std::nth_element(t.begin(), t.begin() + reps / 2, t.end());
    return t[size_t(reps / 2)];
  }
}

int main()
{
  const size_t all = Quolvar::number_of_threads;
  std::printf("%8s %8s %14s %14s %10s\n", "N", "threads", "engine [us]", "lattice [us]", "same bits");
  for (size_t n : {size_t(2), size_t(10), size_t(100), size_t(2000)}) {
    MatrixNd F1;
    for (size_t threads : {size_t(1), all}) {
      Quolvar::number_of_threads = threads;
      auto engine = std::make_shared<SpaceCharge_P2P>();
      const Bunch6d b = bunch_of(n);
      MatrixNd F;
      const int reps = n >= 2000 ? 5 : 200;
      const double t_engine = median_us(reps, [&] { engine->compute_force(F, b, ParticleSelector()); });
      if (threads == 1)
        F1 = F;
      const bool same = F.size() == F1.size() && std::memcmp(F.data(), F1.data(), sizeof(double) * size_t(F.size())) == 0;
      // a lattice of one drift with one kick per tracking
      Quolvar::SC_engine = engine;
      Lattice lattice;
      lattice.append(std::make_shared<Quadrupole>(0.1, 0.0));
      lattice.set_sc_nsteps(1);
      Beam beam(b);
      const double t_lattice = median_us(reps, [&] { beam = lattice.track(beam); });
      Quolvar::SC_engine.reset();
      std::printf("%8zu %8zu %14.1f %14.1f %10s\n", n, threads, t_engine, t_lattice, same ? "yes" : "NO");
    }
  }
  Quolvar::number_of_threads = all;
  return 0;
}
