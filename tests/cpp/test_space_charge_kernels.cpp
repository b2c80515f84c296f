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
#include "SpaceCharge_PIC_kernels.hh"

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

// The field gather on its own: each instruction set's kernel against the potential's known
// gradient and against the baseline kernel, bit for bit.
namespace {
  using pic_detail::GatherKernel;

  std::vector<GatherKernel> gather_kernels_here()
  {
    std::vector<GatherKernel> here;
    for (GatherKernel k : {GatherKernel::baseline, GatherKernel::avx2, GatherKernel::wide})
      if (pic_detail::use_gather_kernel(k))
        here.push_back(k);
    pic_detail::use_gather_kernel(GatherKernel::automatic);
    return here;
  }

  struct GatherMesh {
    size_t nx, ny, nz;
  };
  std::ostream &operator<<(std::ostream &os, const GatherMesh &m) { return os << m.nx << "x" << m.ny << "x" << m.nz; }

  // Records spread over the whole mesh, the faces and the last node included, in buckets of
  // every length up to a few groups of four (the kernels take four records at a time).
  std::vector<StaticVector<4>> gather_records(const GatherMesh &m, size_t n, uint64_t seed)
  {
    Deviates d(seed);
    std::vector<StaticVector<4>> rec(n);
    const double last[3] = {double(m.nx - 1), double(m.ny - 1), double(m.nz - 1)};
    for (size_t k = 0; k < n; ++k) {
      for (int c = 0; c < 3; ++c)
        rec[k][c] = k % 7 == 3 ? last[c] * double(k % 2) : last[c] * d.uniform();  // some at the faces
      rec[k][3] = d.normal();  // Q N: must come back unchanged
    }
    return rec;
  }

  // The field at every record, the records handed over in runs of 1, 2, ..., 11 (the kernel
  // sees every remainder of four).
  std::vector<StaticVector<4>> gather(const std::vector<double> &phi, const GatherMesh &m,
                                      std::vector<StaticVector<4>> rec, const pic_detail::GatherConstants &c)
  {
    std::vector<StaticVector<4> *> ptr(rec.size());
    for (size_t k = 0; k < rec.size(); ++k)
      ptr[k] = &rec[k];
    for (size_t k = 0, run = 1; k < rec.size(); k += run, run = run % 11 + 1)
      pic_detail::field_at_records(phi.data(), c, ptr.data() + k, std::min(run, rec.size() - k));
    return rec;
  }
}

class GatherKernels : public ::testing::TestWithParam<GatherMesh> {};

// The clamped cubic B-spline reproduces linear data, so the gradient of a linear potential is
// its slope at every point, the faces and their one-sided stencils included.
TEST_P(GatherKernels, GiveTheSlopeOfALinearPotential)
{
  const GatherMesh m = GetParam();
  const double slope[3] = {0.75, -1.25, 2.5};  // per node unit
  std::vector<double> phi(m.nx * m.ny * m.nz);
  for (size_t i = 0; i < m.nx; ++i)
    for (size_t j = 0; j < m.ny; ++j)
      for (size_t k = 0; k < m.nz; ++k)
        phi[(i * m.ny + j) * m.nz + k] = 3.0 + slope[0] * double(i) + slope[1] * double(j) + slope[2] * double(k);
  const pic_detail::GatherConstants c{m.nx, m.ny, m.nz, -2.0, -0.5, -4.0};
  const std::vector<StaticVector<4>> rec = gather_records(m, 203, 11);
  for (GatherKernel k : gather_kernels_here()) {
    ASSERT_TRUE(pic_detail::use_gather_kernel(k));
    const std::vector<StaticVector<4>> E = gather(phi, m, rec, c);
    for (size_t n = 0; n < rec.size(); ++n) {
      // a few roundings of samples up to ~(3 + 2.5 N), summed with weights of order 1
      const double tolerance = 1e-13 * double(m.nx + m.ny + m.nz);
      EXPECT_NEAR(E[n][0], -2.0 * slope[0], tolerance) << "kernel " << int(k) << " record " << n;
      EXPECT_NEAR(E[n][1], -0.5 * slope[1], tolerance) << "kernel " << int(k) << " record " << n;
      EXPECT_NEAR(E[n][2], -4.0 * slope[2], tolerance) << "kernel " << int(k) << " record " << n;
      EXPECT_EQ(E[n][3], rec[n][3]);
    }
  }
  pic_detail::use_gather_kernel(GatherKernel::automatic);
}

// Every instruction set's kernel sums the same products in the same order: the fields are the
// baseline's bits, for a rough potential (no cancellation hides a changed order).
TEST_P(GatherKernels, GiveTheBaselineBits)
{
  const GatherMesh m = GetParam();
  Deviates d(5);
  std::vector<double> phi(m.nx * m.ny * m.nz);
  for (double &p : phi)
    p = 1.0 + d.uniform();
  const pic_detail::GatherConstants c{m.nx, m.ny, m.nz, -1.5, -0.7, -3.1};
  const std::vector<StaticVector<4>> rec = gather_records(m, 403, 12);
  const std::vector<GatherKernel> kernels = gather_kernels_here();
  ASSERT_TRUE(pic_detail::use_gather_kernel(GatherKernel::baseline));
  const std::vector<StaticVector<4>> want = gather(phi, m, rec, c);
  for (GatherKernel k : kernels) {
    ASSERT_TRUE(pic_detail::use_gather_kernel(k));
    const std::vector<StaticVector<4>> got = gather(phi, m, rec, c);
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), sizeof(want[0]) * want.size())) << "kernel " << int(k);
  }
  pic_detail::use_gather_kernel(GatherKernel::automatic);
}
INSTANTIATE_TEST_SUITE_P(Meshes, GatherKernels,
                         ::testing::Values(GatherMesh{24, 24, 24}, GatherMesh{9, 6, 13},
                                           GatherMesh{4, 5, 4},     // inner intervals are few
                                           GatherMesh{3, 8, 2}));   // no inner interval on two axes

// The whole force computation with each instruction set's kernels (the gather and the forces onto
// the rows) against the baseline's, bit for bit, over walls, slices and a cathode.
class KernelsOfEveryInstructionSet : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelsOfEveryInstructionSet, GiveTheBaselineForces)
{
  const KernelCase &c = GetParam();
  const std::vector<GatherKernel> kernels = gather_kernels_here();
  ASSERT_TRUE(pic_detail::use_gather_kernel(GatherKernel::baseline));
  const MatrixNd want = forces(c);
  for (GatherKernel k : kernels) {
    ASSERT_TRUE(pic_detail::use_gather_kernel(k));
    const MatrixNd got = forces(c);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), sizeof(double) * size_t(want.size()))) << "kernel " << int(k);
  }
  pic_detail::use_gather_kernel(GatherKernel::automatic);
}
INSTANTIATE_TEST_SUITE_P(Cases, KernelsOfEveryInstructionSet,
                         ::testing::Values(cases[1], cases[7], cases[9]),  // free displaced, two slices in a pipe,
                         [](const auto &info) { return std::string(info.param.name); });  // plates and cathode
