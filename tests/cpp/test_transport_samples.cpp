// The transport table of a lattice that samples the beam after every element, whether the samples
// are taken inside the tracking pass (blocked runs, or element by element where the element has
// a column map) or from the bunch afterwards: each row holds the statistics of the bunch as it
// leaves that element, the same as Bunch6d::get_info of the bunch tracked that far, and the table
// does not depend on the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "ExtremeBrackets.hh"
#include "Lattice.hh"
#include "ParticleColumns.hh"
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "test_support.hh"

namespace {
  constexpr double P_over_Q = -100.0;  // [MeV/c per e] 100 MeV/c electrons

  struct Settings {  // restored whatever a test does
    size_t threads = Quolvar::number_of_threads, block = Quolvar::tracking_block_size;
    ~Settings()
    {
      Quolvar::number_of_threads = threads;
      Quolvar::tracking_block_size = block;
    }
  };

  // FODO cells whose quadrupoles scrape the tails (circular apertures), so that particles are
  // lost in several elements on the way.
  std::vector<std::shared_ptr<Element>> fodo_elements(int cells)
  {
    std::vector<std::shared_ptr<Element>> elements;
    for (int i = 0; i < cells; ++i) {
      auto qf = std::make_shared<Quadrupole>(0.1, P_over_Q, 2.0);  // [m], [MeV/c per e], [1/m^2]
      qf->set_aperture(0.0025, 0.0025, "circular");               // [m]
      auto qd = std::make_shared<Quadrupole>(0.1, P_over_Q, -2.0);
      qd->set_aperture(0.0028, 0.0028, "circular");
      qd->set_nsteps(2);
      elements.push_back(qf);
      elements.push_back(std::make_shared<Drift>(0.5));
      elements.push_back(qd);
      elements.push_back(std::make_shared<Drift>(0.5));
    }
    return elements;
  }

  Bunch6d make_bunch(size_t n, unsigned seed)
  {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    Bunch6d b(n);
    int id = 0;
    for (Particle &p : b.get_particles()) {
      p = Particle(0.8 * g(rng), 0.1 * g(rng), 0.8 * g(rng), 0.1 * g(rng), 0.1 * g(rng), 100.0 * (1.0 + 1e-3 * g(rng)));
      p.mass = Quolvar::electronmass;
      p.Q = -1.0;
      p.N = 1.0;
      p.set_id(id++);
    }
    return b;
  }

  bool same_bits(const MatrixNd &a, const MatrixNd &b)
  {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), size_t(a.size()) * sizeof(double)) == 0);
  }
}

struct SampledRunCase {
  size_t block;     // 0: element by element
  bool fool_pilot;  // the pilot's particles near the axis: its brackets miss every rank
};
class SampledRun : public ::testing::TestWithParam<SampledRunCase> {};

TEST_P(SampledRun, RowsAreTheStatisticsOfTheBunchesAtEverySampleAtAnyThreadCount)
{
  const SampledRunCase c = GetParam();
  Settings restore;
  const auto elements = fodo_elements(5);
  Lattice line;
  for (const auto &e : elements)
    line.append_ref(e);
  line.set_tt_nsteps(-1);  // a sample after every element
  // a bunch large enough for a pilot and one small enough to keep every value
  const size_t n = 20000, small = 700;
  Bunch6d first = make_bunch(n, 11);
  if (c.fool_pilot)
    for (size_t j = 0, P = pilot_size(n); j < P; ++j) {
      Particle &p = first.get_particles()[pilot_index(j, n, P)];
      p.x *= 1e-3, p.xp *= 1e-3, p.y *= 1e-3, p.yp *= 1e-3;  // [mm], [mrad]
    }
  Beam in(first);
  in.append(make_bunch(small, 12));

  Quolvar::tracking_block_size = c.block;
  std::vector<MatrixNd> tables[2];
  const size_t threads[2] = {1, 3};
  for (int t = 0; t < 2; ++t) {
    Quolvar::number_of_threads = threads[t];
    line.track(in);
    tables[t] = line.get_transport_table(every_s_based_key);
  }
  ASSERT_EQ(tables[0].size(), 2u);
  for (size_t b = 0; b < 2; ++b)
    EXPECT_TRUE(same_bits(tables[0][b], tables[1][b])) << "the thread count changed the table of bunch " << b;

  // The bunches after each element, tracked one element at a time without samples, and their
  // statistics taken afterwards.
  Quolvar::number_of_threads = 1;
  Quolvar::tracking_block_size = 0;
  Beam beam = in;
  std::vector<std::vector<double>> expected[2];
  for (size_t b = 0; b < 2; ++b)
    expected[b].push_back(beam[b].get_info().get_bunch_info(every_s_based_key));
  size_t lost = 0;
  for (const auto &e : elements) {
    Lattice one;
    one.append_ref(e);
    one.set_tt_nsteps(0);
    beam = one.track(beam);
    lost += size_t(one.get_lost_particles().rows());
    for (size_t b = 0; b < 2; ++b)
      expected[b].push_back(beam[b].get_info().get_bunch_info(every_s_based_key));
  }
  ASSERT_GT(lost, 200u);  // the fixture must lose particles in the runs
  ASSERT_LT(lost, n / 4);

  // The same sums over the same particles, in another order where particles were lost inside a
  // run (the run keeps the order it started with): a few roundings of the terms summed, 1e-12 of
  // each column's scale. A centroid's terms are of the size of the bunch's spread (its own value
  // is a fluctuation of spread / sqrt(n) about 0): its scale is the spread's. The order statistics
  // are exact.
  const std::map<Eigen::Index, Eigen::Index> spread_of = {{2, 16}, {3, 17}, {4, 21}, {5, 22}, {6, 18}};
  for (size_t b = 0; b < 2; ++b) {
    const MatrixNd &T = tables[0][b];
    ASSERT_EQ(size_t(T.rows()), elements.size() + 1);
    for (Eigen::Index j = 0; j < T.cols(); ++j) {
      const Eigen::Index s = spread_of.count(j) ? spread_of.at(j) : j;
      double scale = T.col(s).cwiseAbs().maxCoeff();
      if (j == 10 || j == 11)  // mean_Px, mean_Py [MeV/c]: sigma_px, sigma_py [mrad] times mean_P [MeV/c]
        scale = T.col(j + 11).cwiseAbs().maxCoeff() * T.col(7).cwiseAbs().maxCoeff() / 1000.0;
      const double tolerance = j >= 40 ? 0.0 : 1e-12 * scale;
      for (Eigen::Index i = 0; i < T.rows(); ++i) {
        const std::vector<double> &row = expected[b][size_t(i)];
        ASSERT_EQ(size_t(T.cols()), row.size());
        EXPECT_NEAR(T(i, j), row[size_t(j)], tolerance) << "bunch " << b << " row " << i << " column " << j;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SampledRun,
                         ::testing::Values(SampledRunCase{Quolvar::default_tracking_block_size, false},
                                           SampledRunCase{333, false},  // blocks cut mid-lane
                                           SampledRunCase{0, false},    // element by element
                                           SampledRunCase{Quolvar::default_tracking_block_size, true},
                                           SampledRunCase{0, true}));
