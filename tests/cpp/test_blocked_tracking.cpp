// Blocked tracking of a lattice (runs of elements carried block by block through column maps)
// against the element-by-element loop: the same particles, bit for bit, in the same order, the
// same lost particles with the same loss positions, and the same transport table, whatever the
// block size and the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <limits>
#include <map>
#include <vector>

#include "Bunch6dMoments.hh"
#include "ExtremeBrackets.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Multipole.hh"
#include "ParticleColumns.hh"
#include "Quadrupole.hh"
#include "Sextupole.hh"
#include "Quolvar.hh"
#include "SBend.hh"
#include "constants.hh"
#include "test_support.hh"

namespace {
  constexpr double P_over_Q = -100.0;  // [MeV/c per e] 100 MeV/c electrons

  // Restores the thread count and the block size whatever a test does.
  struct Settings {
    size_t threads = Quolvar::number_of_threads, block = Quolvar::tracking_block_size;
    ~Settings()
    {
      Quolvar::number_of_threads = threads;
      Quolvar::tracking_block_size = block;
    }
  };

  // The bend of FODO cell i: sector bends with pole-face angles, some with fringe fields, a
  // gradient (combined function), reversed bending, several steps or a scraping aperture, and
  // one thin bend.
  std::shared_ptr<SBend> bend_of_cell(int i, bool apertures)
  {
    const double angle = (i % 5 == 2 ? -0.005 : 0.01);  // [rad]
    auto bend = std::make_shared<SBend>(i == 5 ? 0.0 : 0.2, angle, P_over_Q, 0.02 * (i % 3), -0.03 * (i % 2),
                                        i % 4 == 3 ? 0.5 : 0.0);  // [m], [rad], E1, E2 [rad], K1 [1/m^2]
    if (i % 3 == 0) {
      bend->set_hgap(0.01);  // [m]
      bend->set_fint(0.5);
    }
    if (apertures && i % 2 == 0)
      bend->set_aperture(0.0045, 0.003, "rectangular");
    bend->set_nsteps(i % 3 == 1 ? 2 : 1);
    return bend;
  }

  // A chromatic FODO line with bends and apertures that scrape the tails (circular in the
  // quadrupoles, rectangular in one drift), misaligned bends, drifts and a quadrupole (their
  // frame changes happen inside the runs), thick multipoles and sextupoles, a thin quadrupole and
  // a quadrupole strong enough for its trigonometric branch (|K ds^2| > 1). Without apertures nothing is lost but the decays.
  std::shared_ptr<Lattice> fodo_line(int cells, bool apertures = true)
  {
    auto line = std::make_shared<Lattice>();
    for (int i = 0; i < cells; ++i) {
      auto qf = std::make_shared<Quadrupole>(0.1, P_over_Q, 2.0);
      if (apertures)
        qf->set_aperture(0.004, 0.004, "circular");  // [m]
      auto qd = std::make_shared<Quadrupole>(0.1, P_over_Q, -2.0);
      qd->set_nsteps(3);
      if (apertures)
        qd->set_aperture(0.005, 0.0045, "circular");
      auto d = std::make_shared<Drift>(0.3);  // [m] and the bend: the half-cell drift space
      if (apertures && i % 3 == 1)
        d->set_aperture(0.006, 0.003, "rectangular");
      d->set_nsteps(i % 2 + 1);
      line->append_ref(qf);
      line->append_ref(d);
      if (i % 4 == 1)  // displaced and rolled, pitched and yawed about its centre [m], [rad]
        line->append_ref(bend_of_cell(i, apertures), 0.0004, -0.0003, 0.0001, 0.02, 0.0005, -0.0008, "center");
      else
        line->append_ref(bend_of_cell(i, apertures));
      line->append_ref(qd);
      line->append_ref(std::make_shared<Corrector>(0.0, 0.01 * (i % 5 - 2), -0.005 * (i % 3 - 1)));  // [T mm]
      auto d2 = std::make_shared<Drift>(0.5);
      if (i % 3 == 2) {  // a tilted drift that scrapes
        if (apertures)
          d2->set_aperture(0.0045, 0.0045, "circular");
        line->append_ref(d2, -0.0002, 0.0, 0.0, 0.0, 0.001, 0.0007, "entrance");
      } else {
        line->append_ref(d2);
      }
      if (i % 4 == 0) {  // a thin sextupole-like multipole with a skew dipole part
        auto m = std::make_shared<Multipole>(0.0, std::vector<std::complex<double>>{{0.0, 1e-5}, {0.0, 0.0}, {60.0, -20.0}});
        if (apertures)
          m->set_aperture(0.0035, 0.0035, "rectangular");
        line->append_ref(m);
      }
      if (i % 4 == 2) {  // a thick multipole and sextupole: the splitting, particles of several step counts
        auto m = std::make_shared<Multipole>(0.15, P_over_Q,
                                             std::vector<std::complex<double>>{{0.0, 1e-4}, 0.2, {30.0, -10.0}, 2000.0});
        if (apertures)
          m->set_aperture(0.004, 0.0035, "rectangular");
        line->append_ref(m);
        line->append_ref(std::make_shared<Sextupole>(0.1, P_over_Q, 200.0));  // [m], P/Q, K2 [1/m^3]
      }
    }
    line->append_ref(std::make_shared<Quadrupole>(0.0, -50.0));             // thin
    line->append_ref(std::make_shared<Quadrupole>(0.1, P_over_Q, 1.0), 0.0003, -0.0002, 0.0);  // misaligned [m]
    line->append_ref(std::make_shared<Quadrupole>(0.8, P_over_Q, 2.0));     // |K L^2| = 1.28
    line->append_ref(std::make_shared<Drift>(0.2));
    return line;
  }

  // Electrons with a spread of offsets and momenta, a few short-lived ones (they decay on the
  // way), a few polarised ones (their spin turns in the quadrupoles) and a few protons.
  Bunch6d make_bunch(size_t n, unsigned seed, bool spins = true, bool decays = true)
  {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    Bunch6d b(n);
    int id = 0;
    for (Particle &p : b.get_particles()) {
      p = Particle(0.8 * g(rng), 0.1 * g(rng), 0.8 * g(rng), 0.1 * g(rng), 0.1 * g(rng), 100.0 * (1.0 + 0.01 * g(rng)));
      p.mass = Quolvar::electronmass;
      p.Q = -1.0;
      p.N = 1.0;
      p.set_id(id++);
      if (decays && id % 97 == 0)
        p.lifetime = 40.0 * (1.0 + std::fabs(g(rng)));  // [mm/c] proper time; the line takes ~70
      if (spins && id % 89 == 0) {
        p.anomalous_magnetic_moment = 0.00115965218;
        p.Sz = 1.0;
      }
      if (id % 307 == 0)
        p.Q = 0.0;  // neutral: goes straight through the bends
      if (id % 211 == 0) {
        p.mass = Quolvar::protonmass;
        p.Q = 1.0;
        p.Pc = 2000.0;
      }
    }
    return b;
  }

  bool same_bits(const std::vector<Particle> &a, const std::vector<Particle> &b)
  {
    // empty vectors may hold no storage at all: memcmp must not see their null pointers
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Particle)) == 0);
  }
  bool same_bits(const MatrixNd &a, const MatrixNd &b)
  {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), size_t(a.size()) * sizeof(double)) == 0);
  }

  struct Outcome {
    Beam beam;
    MatrixNd lost;
    std::vector<MatrixNd> table;
  };
  const char *const short_format = "%S %mean_x %mean_y %sigma_x %sigma_py %mean_t %emitt_x %N %rmax90";
  Outcome track(Lattice &line, const Beam &in, bool backward, size_t threads, size_t block,
                const char *format = short_format)
  {
    Quolvar::number_of_threads = threads;
    Quolvar::tracking_block_size = block;
    Outcome o;
    o.beam = backward ? line.btrack(in) : line.track(in);
    o.lost = line.get_lost_particles();
    o.table = line.get_transport_table(format);
    return o;
  }

  // Two runs end with the same particles, lost particles and positions of every bunch and the
  // same table of losses, bit for bit.
  void expect_same_particles(const Outcome &blocked, const Outcome &reference)
  {
    ASSERT_EQ(blocked.beam.size(), reference.beam.size());
    for (size_t b = 0; b < reference.beam.size(); ++b) {
      EXPECT_TRUE(same_bits(blocked.beam[b].get_particles(), reference.beam[b].get_particles())) << "bunch " << b;
      EXPECT_TRUE(same_bits(blocked.beam[b].get_lost_particles(), reference.beam[b].get_lost_particles()));
      EXPECT_EQ(blocked.beam[b].S, reference.beam[b].S);
    }
    EXPECT_TRUE(same_bits(blocked.lost, reference.lost));
  }
}

struct BlockCase {
  size_t threads, block;
  int tt_nsteps;   // lattice samples: sparse ones split the runs, -1 samples after every element
  bool backward;
};
class BlockedTracking : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockedTracking, GivesTheElementByElementResultBitForBit)
{
  const BlockCase c = GetParam();
  Settings restore;
  auto line = fodo_line(12);
  line->set_tt_nsteps(c.tt_nsteps);
  Beam in(make_bunch(2500, 1));
  in.append(make_bunch(700, 2));
  const Outcome reference = track(*line, in, c.backward, 1, 0);  // element by element, one thread
  const Outcome blocked = track(*line, in, c.backward, c.threads, c.block);
  // element by element, the elements followed by a sample take it inside a pass through their
  // column maps: without samples, every element runs its own loop
  line->set_tt_nsteps(0);
  const Outcome unsampled = track(*line, in, c.backward, 1, 0);
  line->set_tt_nsteps(c.tt_nsteps);
  expect_same_particles(reference, unsampled);

  // the fixture must exercise losses in several elements, decays and spins
  ASSERT_GT(reference.lost.rows(), 100);
  ASSERT_GT(reference.beam[0].size(), 20u) << reference.lost.rows() << " lost";  // backward: the strong quadrupole first
  expect_same_particles(blocked, reference);
  ASSERT_EQ(blocked.table.size(), reference.table.size());
  for (size_t b = 0; b < reference.table.size(); ++b)
    EXPECT_TRUE(same_bits(blocked.table[b], reference.table[b])) << "table of bunch " << b;
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockedTracking,
                         ::testing::Values(BlockCase{1, 1024, 0, false}, BlockCase{3, 256, 0, false},
                                           BlockCase{8, 1000, 0, false},  // blocks not a multiple of the vector width
                                           BlockCase{8, 256, 7, false},   // runs split by sparse samples
                                           BlockCase{3, 333, -1, false},  // a sample after every element
                                           BlockCase{8, 1024, 5, true}, BlockCase{1, 97, 0, true}));

// Transport-table samples taken inside the runs, while each block is in cache. Without losses the
// bunch at a sample point holds the same particles in the same order as the element-by-element
// loop's, and the records agree bit for bit; with losses inside a run that loop has reordered the
// survivors (remove_lost swaps the lost ones out), so the sums run in another order and the
// records agree to rounding. Whatever happens, block size and thread count change no bit.
namespace {
  // the id-0 particle (the records' reference): kept, scraped early, two of them (the first
  // scraped, so that the reference moves to the second), or too many to follow (the samples
  // then end the runs, as element by element)
  enum class Id0 { first, lost, twice, many };
}

struct SampleCase {
  size_t threads, block;
  int tt_nsteps;
  bool backward, losses;
  Id0 id0;
  bool fool_pilot = false;  // the pilot's particles near the axis: its brackets miss every rank
};
class SamplesInsideRuns : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SamplesInsideRuns, MatchElementByElementAndIgnoreBlocksAndThreads)
{
  const SampleCase c = GetParam();
  Settings restore;
  auto line = fodo_line(6, c.losses);
  line->set_tt_nsteps(c.tt_nsteps);
  // two bunches of several statistics blocks, no spins (polarised particles keep the samples
  // out of the runs), decays only where losses are wanted
  Bunch6d first = make_bunch(9000, 4, false, c.losses), second = make_bunch(700, 5, false, c.losses);
  if (c.id0 == Id0::lost)
    first.get_particles()[0].x = 4.5;  // [mm] outside the first quadrupole's aperture
  if (c.id0 == Id0::twice) {
    first.get_particles()[0].x = 4.5;  // [mm]
    first.get_particles()[8500].set_id(0);
  }
  if (c.id0 == Id0::many)
    for (size_t i = 0; i < 9000; i += 300)
      first.get_particles()[i].set_id(0);
  if (c.fool_pilot)
    for (size_t j = 0, P = pilot_size(9000); j < P; ++j) {
      Particle &p = first.get_particles()[pilot_index(j, 9000, P)];
      p.x *= 1e-3, p.xp *= 1e-3, p.y *= 1e-3, p.yp *= 1e-3;  // [mm], [mrad]
    }
  Beam in(first);
  in.append(second);

  Outcome reference, blocked, other;
  const std::string warned_reference = captured_errors([&] { reference = track(*line, in, c.backward, 1, 0, every_s_based_key); });
  const std::string warned = captured_errors([&] { blocked = track(*line, in, c.backward, c.threads, c.block, every_s_based_key); });
  other = track(*line, in, c.backward, 1, 1024, every_s_based_key);
  EXPECT_EQ(warned, warned_reference);
  line->set_tt_nsteps(0);  // every element through its own loop (see BlockedTracking)
  expect_same_particles(track(*line, in, c.backward, 1, 0, every_s_based_key), reference);
  line->set_tt_nsteps(c.tt_nsteps);
  if (c.losses)
    ASSERT_GT(reference.lost.rows(), 100);
  else
    ASSERT_EQ(reference.lost.rows(), 0);

  expect_same_particles(blocked, reference);
  ASSERT_EQ(blocked.table.size(), reference.table.size());
  for (size_t b = 0; b < reference.table.size(); ++b) {
    const MatrixNd &B = blocked.table[b], &R = reference.table[b];
    ASSERT_EQ(B.rows(), R.rows());
    ASSERT_GT(B.rows(), 5);
    EXPECT_TRUE(same_bits(B, other.table[b])) << "block size or thread count changed the record of bunch " << b;
    if (!c.losses) {
      EXPECT_TRUE(same_bits(B, R)) << "table of bunch " << b;
      continue;
    }
    // The sums in another order: rounding of a few ulp. The longitudinal emittance (and alpha_z,
    // beta_z) is a difference of nearly equal products, sigma_t^2 sigma_pt^2 - sigma_tpt^2, for
    // this mix of electrons and protons strongly correlated in (t, E), and the 6-d volume hangs
    // on its smallest eigenvalue: reversing the order of the particles of one and the same bunch
    // moves them by ~2e-10 and ~1e-10 of their value here. The percentile radii are order
    // statistics and stay exact. The transverse emittances and Twiss functions after the bends
    // (dispersion couples them to the momentum spread of this mix) move by up to ~2e-11.
    const std::map<Eigen::Index, double> ill_conditioned = {{24, 1e-10}, {25, 1e-10}, {26, 1e-9}, {27, 1e-10},
                                                            {28, 1e-7},  {29, 1e-10}, {30, 1e-10}, {31, 1e-9},
                                                            {32, 1e-10}, {33, 1e-10}, {34, 1e-9}};
    for (Eigen::Index j = 0; j < R.cols(); ++j) {
      const double scale = R.col(j).cwiseAbs().maxCoeff();
      const double tolerance = ill_conditioned.count(j) ? ill_conditioned.at(j) : 1e-12;
      for (Eigen::Index i = 0; i < R.rows(); ++i)
        EXPECT_NEAR(B(i, j), R(i, j), tolerance * scale) << "bunch " << b << " row " << i << " column " << j;
      if (j >= 40)  // rmax ... ymax99
        EXPECT_TRUE(B.col(j) == R.col(j)) << "order statistics of column " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SamplesInsideRuns,
                         ::testing::Values(SampleCase{1, 1024, -1, false, false, Id0::first},
                                           SampleCase{3, 97, -1, false, false, Id0::first},  // blocks cut mid-lane
                                           SampleCase{8, 256, 7, true, false, Id0::first},
                                           SampleCase{8, 333, -1, false, true, Id0::first},
                                           SampleCase{3, 1000, 9, true, true, Id0::first},
                                           SampleCase{8, 256, -1, false, true, Id0::lost},
                                           SampleCase{3, 512, -1, false, true, Id0::twice},
                                           SampleCase{8, 1024, -1, false, false, Id0::twice},
                                           SampleCase{3, 256, -1, true, true, Id0::many},
                                           SampleCase{8, 1024, -1, false, false, Id0::first, true},
                                           SampleCase{3, 333, 7, false, true, Id0::twice, true}));

// Wide angles in strong bends: the particles whose face tangents, frame-angle changes and
// principal solutions lie beyond the short series (slopes of hundreds of mrad, momenta far from the reference, some
// turning back inside the magnet) take the library's functions, in columns as one by one.
TEST(BlockedTracking, StrongBendsAtWideAnglesGiveTheSameParticles)
{
  Settings restore;
  auto line = std::make_shared<Lattice>();
  auto b1 = std::make_shared<SBend>(0.5, 0.6, P_over_Q, 0.3, -0.2);  // [m], [rad], P/Q, E1, E2 [rad]
  b1->set_hgap(0.02);  // [m]
  b1->set_fint(0.6);
  b1->set_nsteps(3);
  auto b2 = std::make_shared<SBend>(0.3, -0.9, P_over_Q, -0.1, 0.4);
  b2->set_aperture(0.08, 0.06, "circular");  // [m]
  line->append_ref(b1);
  line->append_ref(std::make_shared<Drift>(0.1));
  line->append_ref(b2, 0.001, 0.0, 0.0, 0.01, 0.0, 0.0, "center");
  // a strong combined-function bend: |K ds^2| on both sides of 1 across the momenta
  auto b3 = std::make_shared<SBend>(0.5, 0.3, P_over_Q, 0.05, 0.05, 20.0);  // K1 [1/m^2]
  b3->set_nsteps(2);
  line->append_ref(b3);
  line->set_tt_nsteps(0);
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Bunch6d in(3000);
  int id = 0;
  for (Particle &p : in.get_particles()) {
    p = Particle(5.0 * u(rng), 250.0 * u(rng), 5.0 * u(rng), 150.0 * u(rng), 0.0, 100.0 * std::exp(0.6 * u(rng)));
    p.mass = Quolvar::electronmass;
    p.Q = -1.0;
    p.N = 1.0;
    p.set_id(id++);
  }
  for (bool backward : {false, true}) {
    const Outcome reference = track(*line, Beam(in), backward, 1, 0);
    const Outcome blocked = track(*line, Beam(in), backward, 3, 256);
    ASSERT_GT(reference.lost.rows(), 10);
    ASSERT_GT(reference.beam[0].size(), 300u) << reference.lost.rows();
    EXPECT_TRUE(same_bits(blocked.beam[0].get_particles(), reference.beam[0].get_particles())) << backward;
    EXPECT_TRUE(same_bits(blocked.lost, reference.lost)) << backward;
  }
}

// A particle in a column map moves exactly as through the element's own map, one particle at a time.
TEST(BlockedTracking, RunWithoutLossesKeepsOrderAndEveryParticle)
{
  Settings restore;
  Lattice line;
  line.append(std::make_shared<Quadrupole>(0.2, P_over_Q, 1.5));
  line.append(std::make_shared<Drift>(1.0));
  line.append(std::make_shared<SBend>(0.5, 0.05, P_over_Q, 0.01, 0.02));  // [m], [rad], P/Q, E1, E2 [rad]
  line.append(std::make_shared<Quadrupole>(0.2, P_over_Q, -1.5));
  line.set_tt_nsteps(0);
  Bunch6d in = make_bunch(1500, 3);
  Quolvar::tracking_block_size = 128;
  const Bunch6d out = line.track(in);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(line.get_lost_particles().rows(), 0);
  for (size_t i = 0; i < in.size(); ++i) {
    Particle p = in.get_particles()[i];
    for (const auto &entry : line.get_entries())
      if (p.is_valid())
        entry.element->track_particle(p, entry.element->nsteps, false, 0);
    EXPECT_EQ(std::memcmp(&p, &out.get_particles()[i], sizeof(Particle)), 0) << i;
  }
}

namespace {
  // The spread of one coordinate about a given centre, summed in long double (two passes: the
  // reference the one-pass statistics are held to).
  template <class P> double two_pass_sigma(const std::vector<P> &particles, double P::*field, double centre)
  {
    long double ss = 0.0L;
    for (const P &p : particles)
      ss += (p.*field - (long double)centre) * (p.*field - (long double)centre);
    return double(std::sqrt(ss / (particles.size() - 1)));
  }
}

// The one-pass statistics: as exact as a two-pass computation in long double for coordinates
// with a large common offset (no cancellation of the spread against the mean), and the same
// bits at every thread count for a bunch of many blocks.
TEST(BunchStatisticsOnePass, SpreadsSurviveLargeOffsetsAndThreadCounts)
{
  Settings restore;
  const size_t n = 20000;  // several statistics blocks
  Bunch6d b(n);
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0.0, 1.0);
  for (size_t i = 0; i < n; ++i) {
    Particle &p = b.get_particles()[i];
    p = Particle(1e6 + 1e-3 * g(rng), 0.0, 0.0, 0.0, 3e9 + 1e-2 * g(rng), 100.0);  // [mm], [mm/c]
    p.mass = Quolvar::electronmass;
    p.Q = -1.0;
    p.N = 1.0;
    p.set_id(int(i));
  }
  // the spreads about the record's own centroid (the definition of the record), in long double
  Quolvar::number_of_threads = 1;
  const Bunch6d_info one = b.get_info();
  Quolvar::number_of_threads = 8;
  const Bunch6d_info eight = b.get_info();
  const double sx = two_pass_sigma(b.get_particles(), &Particle::x, one.mean_x);
  const double st = two_pass_sigma(b.get_particles(), &Particle::t, one.mean_t);
  EXPECT_NEAR(one.sigma_x, sx, 1e-9 * sx);  // a naive sum of squares would lose all digits here
  EXPECT_NEAR(one.sigma_t, st, 1e-9 * st);
  EXPECT_EQ(std::memcmp(&one, &eight, sizeof one), 0);
}

// The t-based record is taken in one pass too: the same protection against large offsets.
TEST(BunchStatisticsOnePass, TimeBasedSpreadsSurviveLargeOffsets)
{
  Settings restore;
  const size_t n = 20000;
  Bunch6dT b;
  std::mt19937 rng(12);
  std::normal_distribution<double> g(0.0, 1.0);
  for (size_t i = 0; i < n; ++i) {
    ParticleT q(1e6 + 1e-3 * g(rng), 0.0, 0.0, 0.0, 3e9 + 1e-2 * g(rng), 100.0);  // [mm]
    q.mass = Quolvar::electronmass, q.Q = -1.0, q.N = 1.0;
    b.get_particles().push_back(q);
  }
  Quolvar::number_of_threads = 1;
  const Bunch6dT_info one = b.get_info();
  Quolvar::number_of_threads = 8;
  const Bunch6dT_info eight = b.get_info();
  const double sX = two_pass_sigma(b.get_particles(), &ParticleT::X, one.mean_X);
  const double sZ = two_pass_sigma(b.get_particles(), &ParticleT::Z, one.mean_Z);
  EXPECT_NEAR(one.sigma_X, sX, 1e-9 * sX);
  EXPECT_NEAR(one.sigma_Z, sZ, 1e-9 * sZ);
  EXPECT_EQ(std::memcmp(&one, &eight, sizeof one), 0);
}

// Energies known from earlier (a run's start) stand for the square roots only while Pc is the
// same: one particle's Pc changed (as an accelerating map would) must give the sums of the
// energies computed afresh, bit for bit.
TEST(BunchStatisticsOnePass, KnownEnergiesGiveTheSameSumsAndFollowAChangedMomentum)
{
  constexpr size_t n = 37;  // not a multiple of the lane count
  std::mt19937_64 rng(5);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> x(n), xp(n), y(n), yp(n), t(n), Pc(n), mass(n, 0.51099895), N(n, 1.0), S(n, 0.0), live(n, 1.0);
  for (size_t i = 0; i < n; ++i)
    x[i] = g(rng), xp[i] = g(rng), y[i] = g(rng), yp[i] = g(rng), t[i] = g(rng), Pc[i] = 100.0 + g(rng);  // [mm], [mrad], [mm/c], [MeV/c]
  live[3] = 0.0;
  std::vector<double> Pc_known(Pc), E_known(n);
  for (size_t i = 0; i < n; ++i)
    E_known[i] = std::sqrt(mass[i] * mass[i] + Pc[i] * Pc[i]);
  auto sums = [&](bool known) {
    MomentColumns c;
    c.n = n;
    c.x = x.data(), c.xp = xp.data(), c.y = y.data(), c.yp = yp.data(), c.t = t.data(), c.Pc = Pc.data();
    c.mass = mass.data(), c.N = N.data(), c.Sx = c.Sy = c.Sz = S.data(), c.good = c.selected = live.data();
    if (known)
      c.Pc_known = Pc_known.data(), c.E_known = E_known.data();
    std::vector<double> r2(n), ax(n), ay(n);
    Bunch6dMoments m;
    m.add(c, r2.data(), ax.data(), ay.data());
    return m.finish();
  };
  for (bool changed : {false, true}) {
    if (changed)
      Pc[20] *= 1.01;
    const Bunch6dPartial fresh = sums(false), reused = sums(true);
    EXPECT_EQ(std::memcmp(&fresh, &reused, sizeof fresh), 0) << "changed " << changed;
  }
}

// A bunch that comes in holding lost particles (scraped by an earlier line and not yet removed):
// they leave it once, with the same particles and loss records as element by element; the
// table agrees to rounding (element by element, removing them reorders the survivors).
TEST(BlockedTracking, BunchHoldingLostParticlesAtTheStart)
{
  Settings restore;
  for (int tt : {0, -1}) {
    auto line = fodo_line(6);
    line->set_tt_nsteps(tt);
    Bunch6d b = make_bunch(3000, 5, false, false);
    int k = 0;
    for (Particle &p : b.get_particles())
      if (++k % 53 == 0)
        p.lost_at(-1.5);  // [m]
    const Beam in(b);
    const Outcome reference = track(*line, in, false, 1, 0);
    const Outcome blocked = track(*line, in, false, 3, 256);
    ASSERT_GT(reference.lost.rows(), 56);
    EXPECT_TRUE(same_bits(blocked.lost, reference.lost)) << "tt " << tt;
    EXPECT_TRUE(same_bits(blocked.beam[0].get_particles(), reference.beam[0].get_particles())) << "tt " << tt;
    ASSERT_EQ(blocked.table.size(), reference.table.size());
    for (size_t i = 0; i < reference.table.size(); ++i) {
      const MatrixNd &got = blocked.table[i], &expected = reference.table[i];
      ASSERT_EQ(got.rows(), expected.rows());
      for (Eigen::Index r = 0; r < got.rows(); ++r)
        for (Eigen::Index c = 0; c < got.cols(); ++c)
          EXPECT_NEAR(got(r, c), expected(r, c), 1e-12 * std::fabs(expected(r, c))) << "tt " << tt << ", row " << r;
    }
  }
}

// Particles whose coordinates are not numbers (NaN or an infinity, as a user's array may hold
// them) are lost at the exit of the first element, in the blocked runs as element by element,
// for spinning particles (tracked one by one) and behind a misaligned first entry (whose frame
// changes cannot place them); the other particles move exactly as without them.
struct NonFiniteCase {
  size_t threads, block;
  bool backward, misaligned_first;
};
class NonFiniteCoordinates : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteCoordinates, AreLostAtTheFirstExitAndLeaveTheOthersAlone)
{
  const NonFiniteCase c = GetParam();
  Settings restore;
  constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  auto line = std::make_shared<Lattice>();
  const double L_first = 0.25;  // [m] the drifts at both ends, the first ones crossed either way
  auto end_drift = [&] {
    if (c.misaligned_first)  // displaced [m] and rolled, pitched [rad] about its centre
      line->append_ref(std::make_shared<Drift>(L_first), 0.0003, -0.0002, 0.0, 0.01, 0.002, 0.0, "center");
    else
      line->append_ref(std::make_shared<Drift>(L_first));
  };
  end_drift();
  line->insert_ref(fodo_line(3));
  end_drift();
  const Bunch6d clean = make_bunch(1500, 11, true, false);
  Bunch6d dirty = clean;
  std::vector<int> broken_ids;
  size_t k = 5;
  for (double value : {nan, inf, -inf})
    for (int column = 0; column < 6; ++column, k += 17) {
      Particle &p = dirty.get_particles()[k];
      double *field[6] = {&p.x, &p.xp, &p.y, &p.yp, &p.t, &p.Pc};
      *field[column] = value;
      broken_ids.push_back(p.get_id());
    }
  Particle &spinning = dirty.get_particles()[88];  // id 89: polarised (make_bunch)
  ASSERT_FALSE(std::isnan(spinning.anomalous_magnetic_moment));
  spinning.yp = nan;
  broken_ids.push_back(spinning.get_id());

  const Outcome reference = track(*line, Beam(clean), c.backward, c.threads, c.block);
  const Outcome got = track(*line, Beam(dirty), c.backward, c.threads, c.block);
  const Outcome by_element = track(*line, Beam(dirty), c.backward, 1, 0);
  EXPECT_TRUE(same_bits(got.beam[0].get_particles(), by_element.beam[0].get_particles()));
  EXPECT_TRUE(same_bits(got.lost, by_element.lost));

  // every broken particle among the lost ones, at the face the beam leaves the first element by
  // (a misaligned entry may already refuse it on its entrance plane); the bunch starts at S = 0
  // and moves towards negative S when tracked backward
  const double S_first = c.backward ? -L_first : L_first, S_entry = 0.0;  // [m]
  for (int id : broken_ids) {
    Eigen::Index row = -1;
    for (Eigen::Index r = 0; r < got.lost.rows(); ++r)
      if (got.lost(r, 10) == id)
        row = r;
    ASSERT_GE(row, 0) << "particle " << id << " is not among the lost ones";
    const double S_lost = got.lost(row, 6);  // [m]
    if (c.misaligned_first && S_lost != S_first)  // the entrance plane is tilted by 2 mrad: a few um
      EXPECT_NEAR(S_lost, S_entry, 1e-5) << "particle " << id;
    else
      EXPECT_EQ(S_lost, S_first) << "particle " << id;
  }
  // the others: the same particles, bit for bit, as the line makes of the bunch without them
  std::map<int, const Particle *> expected;
  for (const Particle &p : reference.beam[0].get_particles())
    if (std::find(broken_ids.begin(), broken_ids.end(), p.get_id()) == broken_ids.end())
      expected[p.get_id()] = &p;
  ASSERT_GT(expected.size(), 200u);  // the apertures scrape the tails
  ASSERT_EQ(got.beam[0].size(), expected.size());
  for (const Particle &p : got.beam[0].get_particles()) {
    ASSERT_TRUE(expected.count(p.get_id())) << "particle " << p.get_id();
    EXPECT_EQ(std::memcmp(&p, expected[p.get_id()], sizeof p), 0) << "particle " << p.get_id();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NonFiniteCoordinates,
                         ::testing::Values(NonFiniteCase{1, 0, false, false},     // element by element
                                           NonFiniteCase{3, 256, false, false},   // blocked runs
                                           NonFiniteCase{8, 97, true, false},     // backward
                                           NonFiniteCase{1, 0, false, true},      // a misaligned first entry
                                           NonFiniteCase{3, 256, false, true}, NonFiniteCase{3, 333, true, true}));

// What the blocked runs keep for the next tracking (the samples' statistics buffers, loss tags, a
// saved beam) stays with the calling thread up to its bound; beyond it, only while a bunch that the
// track call was given or returned (or a copy of one) lives, and it is given back with the last
// of them. A call gives it back at any time. Keeping or not changes nothing of the results.
TEST(RunStorage, KeptUpToItsBoundAndGivenBackOnRequest)
{
  Settings settings;
  const size_t saved_bound = Lattice::get_kept_run_storage();
  auto line = fodo_line(4, false);
  const Bunch6d bunch = make_bunch(100000, 17, false, false);  // about 3 MB of storage
  // from nothing: buffers that an earlier tracking on this thread kept (within the bound) would
  // add their larger capacities to `held`
  Lattice::release_run_storage();
  Lattice::set_kept_run_storage(size_t(1) << 30);
  const Bunch6d kept = line->track(bunch);
  const auto kept_table = line->get_transport_table("%S %mean_x %sigma_x %emitt_y");
  const size_t held = Lattice::run_storage_bytes(), least = 100000 * 3 * sizeof(double);
  EXPECT_GT(held, least);  // at least the squared radii, |x| and |y|
  Lattice::release_run_storage();
  EXPECT_EQ(Lattice::run_storage_bytes(), 0u);
  // What a run of the same bunch holds is over this bound. (Not `held` itself: the workers cut
  // their kept values from arenas of 2 MiB pieces, and how many pieces a run takes depends on how
  // the sample blocks fell to the workers.)
  Lattice::set_kept_run_storage(least);
  std::vector<Particle> freed;
  {
    const Bunch6d out = line->track(Bunch6d(bunch));
    EXPECT_GT(Lattice::run_storage_bytes(), least);  // kept while `out` lives
    freed = out.get_particles();
  }
  EXPECT_EQ(Lattice::run_storage_bytes(), 0u);
  Lattice::set_kept_run_storage(saved_bound);
  ASSERT_EQ(kept.size(), freed.size());
  EXPECT_EQ(0, std::memcmp(kept.get_particles().data(), freed.data(), kept.size() * sizeof(Particle)));
  const auto freed_table = line->get_transport_table("%S %mean_x %sigma_x %emitt_y");
  ASSERT_EQ(kept_table.size(), freed_table.size());
  for (size_t b = 0; b < kept_table.size(); ++b)
    EXPECT_EQ(kept_table[b], freed_table[b]);
}

// Which bunches keep the storage beyond the bound: those a track call was given or returned and
// their copies, whichever of them outlives the others; tracking turn after turn (each turn's bunch
// replacing the last) keeps it all along. Once the last holder goes, it is given back.
struct HolderCase {
  const char *name;
  // tracks `source` through `line`, returns the bunches still alive (none: nothing holds the storage)
  std::vector<Bunch6d> (*track)(Lattice &line, const Bunch6d &source);
};
class RunStorageHolders : public ::testing::TestWithParam<HolderCase> {};

TEST_P(RunStorageHolders, KeepItBeyondTheBoundUntilTheLastGoes)
{
  Settings settings;
  const size_t saved_bound = Lattice::get_kept_run_storage();
  auto line = fodo_line(2, false);
  const Bunch6d source = make_bunch(50000, 23, false, false);
  Lattice::set_kept_run_storage(0);
  std::vector<Bunch6d> holders = GetParam().track(*line, source);
  const size_t held = Lattice::run_storage_bytes();
  if (holders.empty())
    EXPECT_EQ(held, 0u);
  else
    EXPECT_GT(held, 50000 * 3 * sizeof(double));  // at least the squared radii, |x| and |y|
  holders.clear();
  EXPECT_EQ(Lattice::run_storage_bytes(), 0u);
  Lattice::set_kept_run_storage(saved_bound);
}

INSTANTIATE_TEST_SUITE_P(
  Cases, RunStorageHolders,
  ::testing::Values(
    HolderCase{"none", [](Lattice &line, const Bunch6d &source) {
                 line.track(Bunch6d(source));
                 return std::vector<Bunch6d>();
               }},
    HolderCase{"given", [](Lattice &line, const Bunch6d &source) {
                 std::vector<Bunch6d> alive(1, source);
                 line.track(alive[0]);
                 return alive;
               }},
    HolderCase{"returned", [](Lattice &line, const Bunch6d &source) {
                 std::vector<Bunch6d> alive;
                 alive.push_back(line.track(Bunch6d(source)));
                 return alive;
               }},
    HolderCase{"copy_of_returned", [](Lattice &line, const Bunch6d &source) {
                 const Bunch6d out = line.track(Bunch6d(source));
                 return std::vector<Bunch6d>(1, out);
               }},
    HolderCase{"turn_after_turn", [](Lattice &line, const Bunch6d &source) {
                 Bunch6d b(source);
                 for (int turn = 0; turn < 3; ++turn) {
                   b = line.track(b);
                   EXPECT_GT(Lattice::run_storage_bytes(), 0u) << "turn " << turn;
                 }
                 return std::vector<Bunch6d>(1, b);
               }},
    HolderCase{"backward_beam", [](Lattice &line, const Bunch6d &source) {
                 Beam out = line.btrack(Beam(source));
                 std::vector<Bunch6d> alive;
                 alive.push_back(std::move(out[0]));
                 return alive;
               }}),
  [](const ::testing::TestParamInfo<HolderCase> &info) { return std::string(info.param.name); });

// A holder that goes on another thread frees nothing there (the storage is the tracking thread's):
// it stays until that thread gives it back or tracks again.
TEST(RunStorage, HolderGoingOnAnotherThreadLeavesItKept)
{
  Settings settings;
  const size_t saved_bound = Lattice::get_kept_run_storage();
  auto line = fodo_line(2, false);
  Lattice::set_kept_run_storage(0);
  auto out = std::make_unique<Bunch6d>(line->track(make_bunch(50000, 29, false, false)));
  const size_t held = Lattice::run_storage_bytes();
  EXPECT_GT(held, 0u);
  std::thread([&out] { out.reset(); }).join();
  EXPECT_EQ(Lattice::run_storage_bytes(), held);
  line->track(make_bunch(50000, 29, false, false));  // nothing keeps this one's
  EXPECT_EQ(Lattice::run_storage_bytes(), 0u);
  Lattice::set_kept_run_storage(saved_bound);
}
