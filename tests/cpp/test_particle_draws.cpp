// Each particle of a random effect draws from a stream of its own, keyed by the call and by the
// particle (its id, and its place among the particles of that id): what it draws does not depend
// on the other particles. For every effect that draws inside a kick (scattering, straggling drawn
// by the scattering or on its own, synchrotron radiation, Compton scattering on a laser pulse), in
// a lattice and, where the effect runs there, in a volume: a bunch and the same bunch with its
// first particle lost before the element, removed, late, or with its particles in reverse order
// give every other particle the same bits; so do particles sharing one id when the first is lost
// or late; and a run gives the same bits on one thread and on four.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Absorber.hh"
#include "ConstantField.hh"
#include "IncoherentSynchrotronRadiation.hh"
#include "IntraBeamScattering.hh"
#include "LaserBeam.hh"
#include "Lattice.hh"
#include "Quolvar.hh"
#include "SBend.hh"
#include "Volume.hh"
#include "matter_beams.hh"
#include "rng.hh"

namespace {
  constexpr double proton_mass = 938.27208816;  // [MeV/c^2]
  constexpr size_t n_particles = 200;
  constexpr double slab = 0.01;                 // [m] the absorbers' thickness
  constexpr double beam_start = 0.005;          // [m] where the volume's beam starts (matter_beams.hh): the slab's face

  struct DrawCase {
    const char *name;
    double mass, Q;  // [MeV/c^2], [e]
    double T;        // [MeV] kinetic energy
    std::function<std::shared_ptr<Element>()> element;
    bool in_volume;  // tracked in a volume too
  };
  std::shared_ptr<Element> absorber(bool scattering, bool straggling)
  {
    auto a = std::make_shared<Absorber>(slab, "water");
    if (!scattering)
      a->disable_multiple_coulomb_scattering();
    if (!straggling)
      a->disable_energy_straggling();
    a->set_cfx_nsteps(3);
    return a;
  }
  std::shared_ptr<Element> radiating_bend()
  {
    auto bend = std::make_shared<SBend>(1.0, 0.1, -5000.0);  // 10 m radius for 5 GeV electrons
    bend->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(true));
    bend->set_cfx_nsteps(4);
    return bend;
  }
  std::shared_ptr<Element> radiating_dipole()
  {
    auto dipole = std::make_shared<ConstantField>(slab);
    dipole->set_static_Bfield(0.0, 100.0, 0.0);  // [T] a few photons from each 5 GeV electron over the slab
    dipole->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(true));
    dipole->set_cfx_nsteps(4);
    return dipole;
  }
  std::shared_ptr<Element> laser()
  {
    auto l = std::make_shared<LaserBeam>();
    l->R = 0.02;
    l->pulse_energy = 2800.0;  // strong enough for every electron to scatter a few times
    l->min_number_of_gammas_per_slice = 0;  // each scattering drawn
    l->nsteps = 5;
    l->tLaser_IP = 0.0;  // timed on its own, not on the bunch's mean arrival
    return l;
  }
  std::vector<DrawCase> draw_cases()
  {
    const double me = Quolvar::electronmass;
    return {
      {"scattering", proton_mass, 1.0, 200.0, [] { return absorber(true, false); }, true},
      {"straggling", proton_mass, 1.0, 200.0, [] { return absorber(false, true); }, true},
      {"scattering_drawing_straggling", proton_mass, 1.0, 200.0, [] { return absorber(true, true); }, true},
      {"synchrotron_radiation_in_a_bend", me, -1.0, 5000.0 - me, radiating_bend, false},
      {"synchrotron_radiation_in_a_dipole_field", me, -1.0, 5000.0 - me, radiating_dipole, true},
      {"compton_scattering", me, -1.0, 100.0, laser, false},
    };
  }
  std::vector<DrawCase> volume_cases()
  {
    std::vector<DrawCase> v;
    for (const DrawCase &c : draw_cases())
      if (c.in_volume)
        v.push_back(c);
    return v;
  }
  std::string case_name(const testing::TestParamInfo<DrawCase> &info) { return info.param.name; }

  // How the bunch differs from the full one. The particles carry their index in the full bunch
  // as their pdg_id, which no effect reads or changes.
  // first_late: in a volume, the first particle starts 4 mm behind the others, so that it enters
  // the element kicks after them (the element's effects see the others without it, at other
  // places of their compact bunches).
  enum class Variant { full, first_lost, first_removed, reversed, first_late };

  // The bunch of the case: particles with spread positions and times, all with one momentum
  // along z (so that the bunch's mean velocity is the same whichever particles it keeps), ids
  // 1, 2, ... or all `shared_id`.
  template <class P>
  std::vector<P> variant_of(std::vector<P> particles, Variant v)
  {
    if (v == Variant::first_lost)
      particles[0].lost_at(0.0);
    if (v == Variant::first_removed)
      particles.erase(particles.begin());
    if (v == Variant::reversed)
      std::reverse(particles.begin(), particles.end());
    return particles;
  }
  double spread(size_t i, int k) { return 1e-3 * double(int((i * 37 + size_t(k) * 11) % 19) - 9); }

  Bunch6d lattice_bunch(const DrawCase &c, Variant v, int shared_id)
  {
    std::vector<Particle> particles(n_particles);
    for (size_t i = 0; i < n_particles; ++i) {
      Particle &p = particles[i];
      p = Particle(spread(i, 0), 0.0, spread(i, 1), 0.0, spread(i, 2), momentum_of(c.mass, c.T));
      p.mass = c.mass, p.Q = c.Q, p.N = 1e4;
      p.set_id(shared_id != 0 ? shared_id : int(i) + 1);
      p.set_pdg_id(int(i));
    }
    Bunch6d b;
    b.append(variant_of(std::move(particles), v));
    return b;
  }
  Bunch6dT volume_bunch(const DrawCase &c, Variant v, int shared_id)
  {
    std::vector<ParticleT> particles(n_particles);
    for (size_t i = 0; i < n_particles; ++i) {
      ParticleT &p = particles[i];
      p.mass = c.mass, p.Q = c.Q, p.N = 1e4;
      p.X = spread(i, 0), p.Y = spread(i, 1), p.Z = 1e3 * beam_start + spread(i, 2);
      p.Pz = momentum_of(c.mass, c.T);
      p.set_id(shared_id != 0 ? shared_id : int(i) + 1);
      p.set_pdg_id(int(i));
    }
    if (v == Variant::first_late)
      particles[0].Z -= 4.0;
    Bunch6dT b(0);
    b.append(variant_of(std::move(particles), v));
    b.t = 0.0;
    return b;
  }

  // The coordinates of the charged particles of an outcome by their index in the full bunch
  // (good and lost alike), and how many of them there are.
  std::map<int, std::vector<double>> by_index(const Bunch6d &b)
  {
    std::map<int, std::vector<double>> m;
    for (const Particle &p : b.get_particles())
      if (p.mass != 0.0)
        m[p.get_pdg_id()] = {p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.S_lost};
    return m;
  }
  std::map<int, std::vector<double>> by_index(const Bunch6dT &b)
  {
    std::map<int, std::vector<double>> m;
    for (const ParticleT &p : b.get_particles())
      if (p.mass != 0.0)
        m[p.get_pdg_id()] = {p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, p.t_lost};
    return m;
  }

  struct Outcome {
    std::map<int, std::vector<double>> particles;  // [index in the full bunch] coordinates
    std::vector<std::vector<double>> lost;         // the tracker's lost-particle table, row by row
  };
  template <class M> std::vector<std::vector<double>> rows_of(const M &table)
  {
    std::vector<std::vector<double>> rows(size_t(table.rows()));
    for (Eigen::Index r = 0; r < table.rows(); ++r)
      for (Eigen::Index k = 0; k < table.cols(); ++k)
        rows[size_t(r)].push_back(table(r, k));
    return rows;
  }

  constexpr unsigned long seed = 11;
  Outcome in_lattice(const DrawCase &c, Variant v, int shared_id = 0, size_t threads = 1, unsigned long s = seed)
  {
    const size_t saved = Quolvar::number_of_threads;
    Quolvar::number_of_threads = threads;
    Lattice lattice;
    lattice.append(c.element());
    Quolvar::rng_set_seed(s);
    const Bunch6d out = lattice.track(lattice_bunch(c, v, shared_id));
    Quolvar::number_of_threads = saved;
    return Outcome{by_index(out), rows_of(lattice.get_lost_particles())};
  }
  Outcome in_volume(const DrawCase &c, Variant v, int shared_id = 0, size_t threads = 1, unsigned long s = seed)
  {
    const size_t saved = Quolvar::number_of_threads;
    Quolvar::number_of_threads = threads;
    Volume volume;
    volume.add_ref(std::make_shared<Drift>(2.0 * slab + 0.02), 0.0, 0.0, 0.0);
    volume.add_ref(c.element(), 0.0, 0.0, beam_start + 0.002);
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    const double beta = momentum_of(c.mass, c.T) / (c.T + c.mass);
    o.cfx_dt_mm = 1e3 * slab / beta / 4.0;  // four kicks over a crossing
    o.t_max_mm = 1e3 * (slab + 0.01) / beta;
    Quolvar::rng_set_seed(s);
    const Bunch6dT out = volume.track(volume_bunch(c, v, shared_id), o);
    Quolvar::number_of_threads = saved;
    return Outcome{by_index(out), rows_of(volume.get_lost_particles())};
  }

  // The same numbers bit for bit, NaN (not lost) where NaN.
  void expect_same_bits(const std::vector<double> &a, const std::vector<double> &b, size_t index)
  {
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k)
      if (!(std::isnan(a[k]) && std::isnan(b[k])))
        ASSERT_EQ(b[k], a[k]) << "particle " << index << ", coordinate " << k;
  }
  // Every particle of `other` but the first of the full bunch has the bits it has in `full`, and
  // the full outcome holds each of them (good or lost where it was lost).
  void expect_same_others(const Outcome &full, const Outcome &other, const char *what)
  {
    SCOPED_TRACE(what);
    size_t compared = 0;
    for (const auto &[index, coordinates] : full.particles) {
      if (index == 0)
        continue;
      const auto found = other.particles.find(index);
      ASSERT_NE(found, other.particles.end()) << "particle " << index;
      expect_same_bits(coordinates, found->second, size_t(index));
      ++compared;
    }
    EXPECT_GE(compared, n_particles / 2);
  }
  // The draws act: with another seed, many particles come out otherwise (every one turned or
  // slowed otherwise; a fifth or more of the electrons scatter a laser photon).
  void expect_drawn(const Outcome &full, const Outcome &reseeded)
  {
    size_t differ = 0;
    for (const auto &[index, coordinates] : full.particles) {
      const auto found = reseeded.particles.find(index);
      differ += found == reseeded.particles.end() || found->second[1] != coordinates[1] ||
                found->second[5] != coordinates[5];
    }
    EXPECT_GT(differ, n_particles / 5);
  }

  // Every particle, the first and the lost ones included, bit for bit as with one thread.
  void expect_same_with_four_threads(const Outcome &full, const Outcome &four)
  {
    expect_same_others(full, four, "four threads");
    expect_same_bits(full.particles.at(0), four.particles.at(0), 0);
    ASSERT_EQ(four.lost.size(), full.lost.size());
    for (size_t r = 0; r < full.lost.size(); ++r)
      expect_same_bits(full.lost[r], four.lost[r], r);
  }

  class ParticleDraws : public testing::TestWithParam<DrawCase> {};
  class ParticleDrawsInAVolume : public testing::TestWithParam<DrawCase> {};
}

TEST_P(ParticleDraws, InALatticeNoParticleDrawsForAnother)
{
  const DrawCase c = GetParam();
  const Outcome full = in_lattice(c, Variant::full);
  expect_drawn(full, in_lattice(c, Variant::full, 0, 1, seed + 1));
  expect_same_others(full, in_lattice(c, Variant::first_lost), "first particle lost");
  expect_same_others(full, in_lattice(c, Variant::first_removed), "first particle removed");
  expect_same_others(full, in_lattice(c, Variant::reversed), "particles reversed");
  // particles of one id key by their place among those of that id: a loss before the element
  // leaves the lost particle in its place there
  const Outcome shared = in_lattice(c, Variant::full, 7);
  expect_drawn(shared, in_lattice(c, Variant::full, 7, 1, seed + 1));
  expect_same_others(shared, in_lattice(c, Variant::first_lost, 7), "one id, first particle lost");
  expect_same_with_four_threads(full, in_lattice(c, Variant::full, 0, 4));
}

TEST_P(ParticleDrawsInAVolume, NoParticleDrawsForAnother)
{
  const DrawCase c = GetParam();
  const Outcome full = in_volume(c, Variant::full);
  expect_drawn(full, in_volume(c, Variant::full, 0, 1, seed + 1));
  expect_same_others(full, in_volume(c, Variant::first_lost), "first particle lost");
  expect_same_others(full, in_volume(c, Variant::first_removed), "first particle removed");
  expect_same_others(full, in_volume(c, Variant::reversed), "particles reversed");
  expect_same_others(full, in_volume(c, Variant::first_late), "first particle late");
  // particles of one id key by their place in the whole bunch, not in the compact bunch of the
  // particles inside the element
  const Outcome shared = in_volume(c, Variant::full, 7);
  expect_drawn(shared, in_volume(c, Variant::full, 7, 1, seed + 1));
  expect_same_others(shared, in_volume(c, Variant::first_late, 7), "one id, first particle late");
  expect_same_with_four_threads(full, in_volume(c, Variant::full, 0, 4));
}

INSTANTIATE_TEST_SUITE_P(Effects, ParticleDraws, testing::ValuesIn(draw_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Effects, ParticleDrawsInAVolume, testing::ValuesIn(volume_cases()), case_name);

// Intra-beam scattering acts on each particle from grids of the whole bunch, so a particle that
// counts in the grids changes the others' rows; a particle of no weight (N = 0) counts in none
// but draws its collisions like any other. Lost before the element or not, such a particle inside
// the bunch leaves the others the same bits, and a run gives the same bits on one
// thread and on four.
TEST(ParticleDrawsOfIntraBeamScattering, AParticleOfNoWeightDrawsForNoOther)
{
  constexpr size_t n = 400;
  auto run = [&](bool first_lost, size_t threads, unsigned long s = seed) {
    std::vector<Particle> particles(n);
    for (size_t i = 0; i < n; ++i) {
      Particle &p = particles[i];
      p = Particle(100.0 * spread(i, 0), spread(i, 3) * 1e3, 100.0 * spread(i, 1), spread(i, 4) * 1e3,
                   100.0 * spread(i, 2), 1000.0);
      p.mass = proton_mass, p.Q = 1.0, p.N = 1e8;
      p.set_id(int(i) + 1);
      p.set_pdg_id(int(i));
    }
    particles[0] = particles[n / 2];  // inside the bunch, where another particle is, of no weight
    particles[0].N = 0.0;
    particles[0].set_id(1);
    particles[0].set_pdg_id(0);
    if (first_lost)
      particles[0].lost_at(0.0);
    Bunch6d bunch;
    bunch.append(particles);
    const size_t saved = Quolvar::number_of_threads;
    Quolvar::number_of_threads = threads;
    auto drift = std::make_shared<Drift>(1.0);
    drift->add_collective_effect(std::make_shared<IntraBeamScattering>(8, 8, 8, 5));
    drift->set_cfx_nsteps(4);
    Lattice lattice;
    lattice.append(drift);
    Quolvar::rng_set_seed(s);
    const Bunch6d out = lattice.track(bunch);
    Quolvar::number_of_threads = saved;
    return Outcome{by_index(out), rows_of(lattice.get_lost_particles())};
  };
  const Outcome full = run(false, 1);
  expect_drawn(full, run(false, 1, seed + 1));
  EXPECT_NE(full.particles.at(0)[5], 1000.0);  // the particle of no weight collides too (all start at 1000 MeV/c)
  expect_same_others(full, run(true, 1), "particle of no weight lost");
  const Outcome four = run(false, 4);
  expect_same_others(full, four, "four threads");
  expect_same_bits(full.particles.at(0), four.particles.at(0), 0);
}
