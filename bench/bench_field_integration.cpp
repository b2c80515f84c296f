// Particle-steps per second through a uniform-field element with the analytic, leapfrog, rk4
// and rkf45 integration, on one thread and on all threads.
#include <chrono>
#include <cstdio>

#include "Quolvar.hh"
#include "UserElement.hh"
#include "bench_usage.hh"

namespace {
  // Returns zero E and a B of 0.1 T along y at every point and time, so the four algorithms are
  // compared on the same simple field.
  class UniformB : public UserField {
  public:
    UniformB() : UserField(1.0) {}
    std::pair<StaticVector<3>, StaticVector<3>> get_field(double, double, double, double) const override
    {
      return {StaticVector<3>(), StaticVector<3>(0.0, 0.1, 0.0)};  // [T]
    }
    using Element::get_field;
    bool calls_python() const override { return false; }  // safe under concurrent calls
  };
}

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1, argc, argv, "bench_field_integration\n"
                      "  stepping through field maps");
  using clock = std::chrono::steady_clock;
  const size_t all = Quolvar::number_of_threads;
  const size_t nparticles = 20000;
  const int nsteps = 50;
  // Built once and copied into a new Beam for every run, so each algorithm and thread count starts
  // from the same particles.
  Bunch6d bunch(nparticles);
  for (size_t i = 0; i < nparticles; ++i) {
    Particle &p = bunch.get_particles()[i];
    p.mass = Quolvar::electronmass, p.Q = -1.0, p.N = 1.0, p.Pc = 100.0;
    // x grows by 1e-4 per particle, and yp cycles through seven values from 0 to 6e-3.
    p.x = 1e-4 * double(i), p.yp = 1e-3 * double(i % 7);
  }
  std::printf("%10s %8s %16s\n", "algorithm", "threads", "steps/s");
  for (const char *alg : {"analytic", "leapfrog", "rk4", "rkf45"}) {
    for (size_t threads : {size_t(1), all}) {
      Quolvar::number_of_threads = threads;
      // A new element for each run, so the algorithm and step settings never carry over.
      auto element = std::make_shared<UniformB>();
      element->set_odeint_algorithm(alg);
      element->set_nsteps(nsteps);
      element->set_tt_nsteps(nsteps);  // one track0 call per step
      Beam beam(bunch);
      const auto t0 = clock::now();
      element->track_beam(beam);
      const double seconds = std::chrono::duration<double>(clock::now() - t0).count();
      // Steps per second are particles times steps over time: 20000 x 50 = 10^6 steps in 0.5 s
      // gives 2e6.
      std::printf("%10s %8zu %16.3e\n", alg, threads, double(nparticles) * nsteps / seconds);
    }
  }
  Quolvar::number_of_threads = all;
}
