// The particle-in-cell engines' per-particle kernels (rest frame, deposit, field gather and
// force) against forces stored from an earlier form of the same kernels, over a table of
// boundaries, bunch placements and bunch kinds, and the same bits at one and three threads.
//
// The stored file holds, per case, every 23rd force row and the column sums of all rows. It is
// written anew by running this test with QUOLVAR_WRITE_FORCE_REFERENCE=file set; that is only
// for a deliberate change of the physics, whose message then says why the forces moved.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Quolvar.hh"
#include "SpaceCharge_PIC.hh"

namespace {
  enum class Walls { free, pipe, plates };
  struct KernelCase {
    const char *name;
    Walls walls;
    bool time_based;     // Bunch6dT (with a cathode plane below the bunch) or Bunch6d
    double dx, dy;       // [mm] displacement of the bunch
    size_t slices;       // velocity slices
    double spread;       // relative momentum spread
  };
  std::ostream &operator<<(std::ostream &os, const KernelCase &c) { return os << c.name; }

  const KernelCase cases[] = {
    {"free_centred", Walls::free, false, 0.0, 0.0, 1, 1e-4},
    {"free_displaced", Walls::free, false, 0.3, -0.2, 1, 1e-4},
    {"pipe_centred", Walls::pipe, false, 0.0, 0.0, 1, 1e-4},
    {"pipe_displaced", Walls::pipe, false, 0.3, 0.3, 1, 1e-4},
    {"plates_centred", Walls::plates, false, 0.0, 0.0, 1, 1e-4},
    {"plates_displaced", Walls::plates, false, -0.2, 0.3, 1, 1e-4},
    {"free_three_slices", Walls::free, false, 0.0, 0.0, 3, 0.05},
    {"pipe_two_slices_displaced", Walls::pipe, false, 0.2, 0.1, 2, 0.05},
    {"free_cathode", Walls::free, true, 0.0, 0.0, 1, 1e-4},
    {"plates_cathode_displaced", Walls::plates, true, 0.1, 0.2, 1, 1e-4},
  };

  constexpr size_t n_particles = 3000;
  constexpr size_t row_step = 23;  // stored rows: 0, 23, 46, ...
  constexpr size_t mesh_nodes = 24;

  // Unit-variance deviates from the raw engine output alone (the sum of four uniforms), so the
  // bunch is the same on every standard library.
  struct Deviates {
    std::mt19937_64 g;
    explicit Deviates(uint64_t seed) : g(seed) {}
    double uniform() { return double(g() >> 11) * 0x1p-53; }
    double normal()
    {
      constexpr double sqrt3 = 1.7320508075688772;
      return sqrt3 * (((uniform() + uniform()) + (uniform() + uniform())) - 2.0);
    }
  };

  // Protons of 100 MeV/c (or electrons of 250 MeV/c without slices): sigma_x = sigma_y = 0.3 mm,
  // sigma_z or sigma_t = 1 mm, slopes of 0.3 mrad. A few particles are lost, one has no charge
  // and one stands for no real particle (it is no source but feels the others).
  Bunch6d s_bunch(const KernelCase &c)
  {
    Deviates d(1234);
    const bool protons = c.slices > 1;
    const double mass = protons ? Quolvar::protonmass : Quolvar::electronmass, Pc0 = protons ? 100.0 : 250.0;
    Bunch6d b(n_particles);
    for (auto &p : b.get_particles()) {
      p.mass = mass, p.Q = protons ? 1.0 : -1.0, p.N = 1e9 / double(n_particles);
      p.x = c.dx + 0.3 * d.normal(), p.xp = 0.3 * d.normal();
      p.y = c.dy + 0.3 * d.normal(), p.yp = 0.3 * d.normal();
      p.t = d.normal(), p.Pc = Pc0 * (1.0 + c.spread * d.normal());
    }
    auto &P = b.get_particles();
    P[5].lost_at(1.0), P[700].lost_at(2.0);
    P[17].Q = 0.0;
    P[23].N = 0.0;
    return b;
  }

  // Electrons of 2 MeV/c just above a cathode plane at Z = 0 (some of them behind it).
  Bunch6dT t_bunch(const KernelCase &c)
  {
    Deviates d(4321);
    Bunch6dT b(n_particles);
    for (auto &p : b.get_particles()) {
      p.mass = Quolvar::electronmass, p.Q = -1.0, p.N = 1e8 / double(n_particles);
      p.X = c.dx + 0.3 * d.normal(), p.Y = c.dy + 0.3 * d.normal(), p.Z = 0.6 + 0.3 * d.normal();
      p.Px = 0.01 * d.normal(), p.Py = 0.01 * d.normal(), p.Pz = 2.0 * (1.0 + c.spread * d.normal());
    }
    b.get_particles()[9].Q = 0.0;
    return b;
  }

  MatrixNd forces(const KernelCase &c)
  {
    std::shared_ptr<SpaceCharge_PIC_FreeSpace> free;
    std::shared_ptr<SpaceCharge_PIC_LongCylinder> pipe;
    std::shared_ptr<SpaceCharge_PIC_HorizontalPlates> plates;
    const size_t n = mesh_nodes;
    MatrixNd F;
    auto run = [&](auto &engine) {
      engine.set_velocity_slices(c.slices);
      if (c.time_based) {
        engine.set_mirror(0.0);
        engine.set_mirror_charge_tolerance(0.0);  // images in every slice
        engine.compute_force(F, t_bunch(c), ParticleSelector());
      }
      else
        engine.compute_force(F, s_bunch(c), ParticleSelector());
    };
    if (c.walls == Walls::pipe) {
      SpaceCharge_PIC_LongCylinder engine(n, n, n, 0.002);  // R = 2 mm
      run(engine);
    }
    else if (c.walls == Walls::plates) {
      SpaceCharge_PIC_HorizontalPlates engine(n, n, n, 0.0015);  // h = 1.5 mm
      run(engine);
    }
    else {
      SpaceCharge_PIC_FreeSpace engine(n, n, n);
      run(engine);
    }
    return F;
  }

  struct Stored {
    std::vector<size_t> rows;
    std::vector<double> values;  // 3 per row
    double sums[3] = {0.0, 0.0, 0.0};
  };

  // Column sums over the rows that hold a force (NaN rows are counted by the row check).
  void column_sums(const MatrixNd &F, double *sums)
  {
    for (int c = 0; c < 3; ++c) {
      double s = 0.0;
      for (Eigen::Index i = 0; i < F.rows(); ++i)
        if (!std::isnan(F(i, 0)))
          s += F(i, c);
      sums[c] = s;
    }
  }

  std::map<std::string, Stored> read_stored(const std::string &file)
  {
    std::map<std::string, Stored> all;
    std::ifstream in(file);
    std::string line, name;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key;
      words >> key;
      if (key == "case")
        words >> name;
      else if (key == "sums") {
        for (double &s : all[name].sums) {
          std::string w;
          words >> w;
          s = std::strtod(w.c_str(), nullptr);
        }
      }
      else if (key == "row") {
        size_t i;
        words >> i;
        all[name].rows.push_back(i);
        for (int c = 0; c < 3; ++c) {
          std::string w;
          words >> w;
          all[name].values.push_back(std::strtod(w.c_str(), nullptr));  // reads "nan" too
        }
      }
    }
    return all;
  }

  const std::string stored_file = std::string(QUOLVAR_TEST_DATA) + "/space_charge/kernel_forces.txt";
}

class StoredKernelForces : public ::testing::TestWithParam<KernelCase> {};

TEST_P(StoredKernelForces, MatchToRoundingAndKeepTheirBitsAtAnyThreadCount)
{
  const KernelCase &c = GetParam();
  const size_t saved = Quolvar::number_of_threads;
  Quolvar::number_of_threads = 1;
  const MatrixNd F = forces(c);
  Quolvar::number_of_threads = 3;
  const MatrixNd F3 = forces(c);
  Quolvar::number_of_threads = saved;
  ASSERT_EQ(F.rows(), Eigen::Index(n_particles));
  ASSERT_EQ(F3.rows(), F.rows());
  EXPECT_EQ(0, std::memcmp(F.data(), F3.data(), sizeof(double) * size_t(F.size())));

  if (const char *out = std::getenv("QUOLVAR_WRITE_FORCE_REFERENCE")) {
    FILE *f = std::fopen(out, "a");
    ASSERT_NE(f, nullptr);
    double sums[3];
    column_sums(F, sums);
    std::fprintf(f, "case %s\nsums %.17g %.17g %.17g\n", c.name, sums[0], sums[1], sums[2]);
    for (size_t i = 0; i < n_particles; i += row_step)
      std::fprintf(f, "row %zu %.17g %.17g %.17g\n", i, F(Eigen::Index(i), 0), F(Eigen::Index(i), 1), F(Eigen::Index(i), 2));
    std::fclose(f);
    GTEST_SKIP() << "forces written to " << out;
  }

  static const std::map<std::string, Stored> stored = read_stored(stored_file);
  const auto found = stored.find(c.name);
  ASSERT_NE(found, stored.end()) << "no stored forces in " << stored_file;
  const Stored &ref = found->second;
  ASSERT_EQ(ref.rows.size(), (n_particles + row_step - 1) / row_step);
  double scale = 0.0;  // [MeV/m] the largest stored force component
  size_t nan_rows = 0;
  for (double v : ref.values)
    if (!std::isnan(v))
      scale = std::max(scale, std::fabs(v));
  ASSERT_GT(scale, 0.0);
  // The transforms' plans (picked per machine and run) round differently, by about 1e-15 of the
  // largest force; a changed weight, cell or image term moves forces by far more than 1e-11.
  const double tolerance = 1e-11 * scale;
  for (size_t r = 0; r < ref.rows.size(); ++r) {
    const Eigen::Index i = Eigen::Index(ref.rows[r]);
    for (int col = 0; col < 3; ++col) {
      const double want = ref.values[3 * r + size_t(col)], got = F(i, col);
      if (std::isnan(want)) {
        ++nan_rows;
        EXPECT_TRUE(std::isnan(got)) << "row " << i;
      }
      else
        EXPECT_NEAR(got, want, tolerance) << "row " << i << " column " << col;
    }
  }
  if (c.time_based)
    EXPECT_GT(nan_rows, 0u);  // sources behind the cathode are reported
  double sums[3];
  column_sums(F, sums);
  for (int col = 0; col < 3; ++col)  // every row, through the sums (3000 rows of rounding)
    EXPECT_NEAR(sums[col], ref.sums[col], 1e-9 * scale) << "column " << col;
}
INSTANTIATE_TEST_SUITE_P(Cases, StoredKernelForces, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });
