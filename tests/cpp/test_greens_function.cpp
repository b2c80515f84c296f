// Green meshes of the FFT convolutions: known values of the cell-averaged Coulomb kernel, the
// boundary conditions of the pipe and the plates, and the mirroring of the doubled mesh.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "GreensFunction.hh"

namespace {
  // Doubled mesh of 2N per axis, last index fastest.
  struct Mesh {
    size_t nx, ny, nz;
    std::vector<double> data;
    Mesh(size_t Nx, size_t Ny, size_t Nz) : nx(2 * Nx), ny(2 * Ny), nz(2 * Nz), data(nx * ny * nz, -7.0) {}
    double operator()(size_t i, size_t j, size_t k) const { return data[k + nz * (j + ny * i)]; }
  };
  constexpr double four_pi = 12.566370614359172;
  constexpr double self_cell = 0.18940053870923705;  // mean of 1/(4 pi r) over the unit cube

  template <typename K>
  Mesh fill(K kernel, size_t Nx, size_t Ny, size_t Nz, double hx, double hy, double hz, double L)
  {
    Mesh m(Nx, Ny, Nz);
    GreensFunction::compute_mesh(kernel, m, hx, hy, hz, L);
    return m;
  }

  // Every node written and the mesh even in every coordinate.
  void expect_mirrored(const Mesh &m)
  {
    for (size_t a = 0; a < m.nx; ++a)
      for (size_t b = 0; b < m.ny; ++b)
        for (size_t c = 0; c < m.nz; ++c) {
          const double v = m(a, b, c);
          ASSERT_NE(v, -7.0) << a << " " << b << " " << c;
          if (a > 0) ASSERT_EQ(v, m(m.nx - a, b, c));
          if (b > 0) ASSERT_EQ(v, m(a, m.ny - b, c));
          if (c > 0) ASSERT_EQ(v, m(a, b, m.nz - c));
        }
  }
}

struct CellCase { double h; };  // [mm] side of the cubic cell
class FreeSpaceCubicCells : public ::testing::TestWithParam<CellCase> {};

TEST_P(FreeSpaceCubicCells, SelfCellAndFarNodeMatchCoulomb)
{
  const double h = GetParam().h;
  const Mesh m = fill(GreensFunction::IntegratedCoulomb{}, 12, 4, 4, h, h, h, 0.0);
  EXPECT_NEAR(m(0, 0, 0) * h, self_cell, 1e-13);
  // At ten cells the cell average differs from the point value by h^2/(24 r^2)-type terms: < 2e-6.
  const double point = 1.0 / (four_pi * 10.0 * h);
  EXPECT_NEAR(m(10, 0, 0) / point, 1.0, 2e-6);
  expect_mirrored(m);
}
INSTANTIATE_TEST_SUITE_P(Sides, FreeSpaceCubicCells, ::testing::Values(CellCase{1.0}, CellCase{0.37}, CellCase{25.0}));

TEST(GreensFunction, TwoDimensionalFormSwitchesAtRatioThousand)
{
  const double hx = 0.3, hy = 0.4;  // hypot = 0.5
  const Mesh at = fill(GreensFunction::IntegratedCoulomb{}, 3, 3, 3, hx, hy, 500.0, 0.0);
  const Mesh below = fill(GreensFunction::IntegratedCoulomb{}, 3, 3, 3, hx, hy, std::nextafter(500.0, 0.0), 0.0);
  for (size_t c = 1; c < 6; ++c)
    EXPECT_EQ(at(1, 2, c), 0.0);  // planes act only on themselves
  EXPECT_NE(below(1, 2, 1), 0.0);
  // Plane 0 is the line-charge potential -ln(r^2)/(4 pi hz): compare at a node far from the cell.
  const Mesh wide = fill(GreensFunction::IntegratedCoulomb{}, 3, 3, 1, 0.01, 0.01, 1e3, 0.0);
  const double r2 = 0.03 * 0.03 + 0.02 * 0.02;
  EXPECT_NEAR(wide(3, 2, 0), -std::log(r2) / (four_pi * 1e3), 1e-7);
  expect_mirrored(at);
}

// Coasting beam: the source and all its copies at z + n L, each averaged over the source cell.
// The mesh spans one period in z (as the space-charge engines lay it out); cases with cells of
// equal sides, cells much longer in z than across (a fast beam in its rest frame), and a period
// short compared with the transverse extent (where a truncated sum of copies misses the tail).
struct PeriodicCase { double hxy, hz, L; };  // [mm]
class PeriodicFreeSpace : public ::testing::TestWithParam<PeriodicCase> {};

TEST_P(PeriodicFreeSpace, MeshIsTheSumOfAllCellAveragedCopies)
{
  const auto c = GetParam();
  const size_t N = 4;
  const Mesh m = fill(GreensFunction::IntegratedCoulomb{}, N, N, N, c.hxy, c.hxy, c.hz, c.L);
  expect_mirrored(m);
  // Reference: the copies |n| <= 20000 directly, point values beyond n = 200 (where the cell
  // average differs from them by about 1e-6 relative, nearly equally at every node). The sum
  // itself diverges like ln(n), so only differences between nodes are compared; those converge
  // like 1/n^2.
  auto direct = [&](size_t i, size_t j, size_t k) {
    const double x = double(i) * c.hxy, y = double(j) * c.hxy, z = double(k) * c.hz;
    double v = GreensFunction::coulomb_cell_average(x, y, z, c.hxy, c.hxy, c.hz);
    for (int n = 1; n <= 200; ++n)
      v += GreensFunction::coulomb_cell_average(x, y, n * c.L - z, c.hxy, c.hxy, c.hz) +
           GreensFunction::coulomb_cell_average(x, y, n * c.L + z, c.hxy, c.hxy, c.hz);
    for (int n = 201; n <= 20000; ++n)
      v += GreensFunction::point_potential(x, y, n * c.L - z) + GreensFunction::point_potential(x, y, n * c.L + z);
    return v;
  };
  const double origin = direct(0, 0, 0);
  for (size_t i = 0; i <= N; ++i)
    for (size_t j = 0; j <= i; ++j)
      for (size_t k = 0; k <= N; ++k)
        EXPECT_NEAR(m(i, j, k) - m(0, 0, 0), direct(i, j, k) - origin, 1e-6 * m(0, 0, 0)) << i << " " << j << " " << k;
  // Far from the axis the line of copies is a line charge 1/L per mm (reference radius 1 mm).
  const GreensFunction::PeriodicCoulomb periodic(c.hxy, c.hxy, c.hz, c.L, double(N) * c.hz);
  const double rho = 1000.0 * c.L;
  EXPECT_NEAR(periodic.value(rho, 0.0, 0.5 * c.L), -std::log(rho * rho) / (four_pi * c.L), 1e-8 / c.L);
}
INSTANTIATE_TEST_SUITE_P(Cells, PeriodicFreeSpace,
                         ::testing::Values(PeriodicCase{1.0, 1.0, 4.0}, PeriodicCase{0.1, 1.0, 4.0},
                                           PeriodicCase{1.0, 0.25, 1.0}));

TEST(GreensFunction, PeriodicFormIsPeriodic)
{
  // A node one period away is the same node: its copy is the own cell, finite on the axis.
  const Mesh m = fill(GreensFunction::IntegratedCoulomb{}, 2, 2, 4, 1.0, 1.0, 1.0, 4.0);
  for (size_t i = 0; i <= 2; ++i)
    for (size_t j = 0; j <= 2; ++j) {
      EXPECT_NEAR(m(i, j, 4), m(i, j, 0), 1e-9 * m(0, 0, 0)) << i << " " << j;
      EXPECT_NEAR(m(i, j, 3), m(i, j, 1), 1e-9 * m(0, 0, 0)) << i << " " << j;
    }
  const Mesh nan = fill(GreensFunction::IntegratedCoulomb{}, 2, 2, 2, 1.0, 1.0, 1.0, std::nan(""));
  EXPECT_TRUE(std::isnan(nan(1, 1, 1)));
}

TEST(GreensFunction, ScratchTableHoldsNothingBetweenFills)
{
  const Mesh first = fill(GreensFunction::IntegratedCoulomb{}, 5, 3, 4, 0.5, 0.7, 0.9, 0.0);
  (void)fill(GreensFunction::IntegratedCoulomb{}, 9, 9, 9, 2.0, 2.0, 2.0, 0.0);
  const Mesh again = fill(GreensFunction::IntegratedCoulomb{}, 5, 3, 4, 0.5, 0.7, 0.9, 0.0);
  EXPECT_EQ(first.data, again.data);
  const Mesh tiny = fill(GreensFunction::IntegratedCoulomb{}, 1, 1, 1, 1.0, 1.0, 1.0, 0.0);
  EXPECT_NEAR(tiny(0, 0, 0), self_cell, 1e-13);
  EXPECT_NEAR(tiny(1, 0, 0), 0.0785901064, 1e-9);  // node 1 is its own mirror
}

struct YukawaCase { double lambda, expected_origin; };  // [mm], value at the origin node [1/mm]
class YukawaValues : public ::testing::TestWithParam<YukawaCase> {};

TEST_P(YukawaValues, OriginNodeIsShiftedPointValue)
{
  const auto c = GetParam();
  const Mesh m = fill(GreensFunction::Yukawa{c.lambda}, 3, 3, 3, 1.0, 1.0, 1.0, 0.0);
  EXPECT_NEAR(m(0, 0, 0), c.expected_origin, 1e-15);
  expect_mirrored(m);
}
const double d0 = std::sqrt(3.0) / 2.0;  // half the cell diagonal
INSTANTIATE_TEST_SUITE_P(Lengths, YukawaValues,
                         ::testing::Values(YukawaCase{0.0, 0.0}, YukawaCase{2.0, std::exp(-d0 / 2.0) / (four_pi * d0)},
                                           YukawaCase{std::numeric_limits<double>::infinity(), 1.0 / (four_pi * d0)}));

TEST(GreensFunction, YukawaPeriodicCopiesAreShiftedByHalfAStep)
{
  const double lambda = 3.0, L = 10.0;
  const Mesh m = fill(GreensFunction::Yukawa{lambda}, 2, 2, 3, 1.0, 1.0, 1.0, L);
  auto Y = [&](double a, double b, double c) {
    const double d = std::sqrt(a * a + b * b + c * c);
    return std::exp(-d / lambda) / (four_pi * d);
  };
  double v = Y(0.5, 1.5, 2.5);
  for (int n = 1; n <= 8; ++n)
    v += Y(0.5, 1.5, n * L + 2.5) + Y(0.5, 1.5, n * L - 1.5);
  EXPECT_NEAR(m(0, 1, 2), v, 1e-15);
}

// Grounded pipe: the potential of an axial charge vanishes on the wall, tends to the free-space
// value near the source, and the two representations of the image term meet at the switch.
struct PipeCase { double R, h; };  // [mm] radius, cubic cell side
class RoundPipe : public ::testing::TestWithParam<PipeCase> {};

TEST_P(RoundPipe, VanishesOnTheWallAndIsFreeNearTheSource)
{
  const auto c = GetParam();
  const size_t n_wall = size_t(std::lround(c.R / c.h));
  const Mesh m = fill(GreensFunction::IntegratedCoulomb_LongCylinder{c.R}, n_wall + 2, 4, 4, c.h, c.h, c.h, 0.0);
  const double at_fifth = m(n_wall / 5, 0, 0);
  EXPECT_LT(std::fabs(m(n_wall, 0, 0)), 0.01 * at_fifth);
  // Near the source the wall's image is a small constant shift (~ -0.11/R for an axial charge).
  const double free = GreensFunction::coulomb_cell_average(c.h, 0.0, 0.0, c.h, c.h, c.h);
  EXPECT_NEAR(m(1, 0, 0), free, 0.15 / c.R);
  EXPECT_LT(m(1, 0, 0), free);
  expect_mirrored(m);
}
INSTANTIATE_TEST_SUITE_P(Radii, RoundPipe, ::testing::Values(PipeCase{10.0, 1.0}, PipeCase{20.0, 0.5}, PipeCase{3.0, 0.1}));

TEST(GreensFunction, PipeImageFormsAgreeAtTheSwitch)
{
  const GreensFunction::PipeImage pipe(5.0);
  for (double rho : {0.0, 1.0, 2.5, 4.9}) {
    const double z = pipe.z_switch();
    const double series = pipe.correction(rho, z);                          // series side
    const double integral = pipe.correction(rho, std::nextafter(z, 0.0));  // quadrature side
    EXPECT_NEAR(series, integral, 1e-9) << rho;
  }
  // On the axis at z = 0 the wall charge gives -(1/(2 pi^2 R)) int_0^inf K0(s)/I0(s) ds, the
  // integral being 1.36767686197 (adaptive quadrature, independent of the fixed rule used here).
  EXPECT_NEAR(pipe.correction(0.0, 0.0), -1.36767686197 / (2.0 * M_PI * M_PI * 5.0), 1e-10);
}

TEST(GreensFunction, PipePeriodicCopiesAreScreened)
{
  // A short period in a narrow pipe: the copies add the pipe's exponentially screened potential,
  // so the periodic mesh stays finite and close to the single source far from the copies.
  const double R = 5.0, h = 1.0;
  const Mesh single = fill(GreensFunction::IntegratedCoulomb_LongCylinder{R}, 4, 4, 4, h, h, h, 0.0);
  const Mesh periodic = fill(GreensFunction::IntegratedCoulomb_LongCylinder{R}, 4, 4, 4, h, h, h, 100.0);
  EXPECT_NEAR(periodic(1, 1, 1), single(1, 1, 1), 1e-12);
  const Mesh tight = fill(GreensFunction::IntegratedCoulomb_LongCylinder{R}, 4, 4, 4, h, h, h, 8.0);
  EXPECT_GT(tight(0, 0, 4), single(0, 0, 4));  // the copy at z = 8 lies 4 mm away
  expect_mirrored(tight);
}

struct PlatesCase { double half_gap, h; };  // [mm]
class ParallelPlates : public ::testing::TestWithParam<PlatesCase> {};

TEST_P(ParallelPlates, VanishesOnThePlatesAndKeepsTheSelfCell)
{
  const auto c = GetParam();
  const size_t n_plate = size_t(std::lround(c.half_gap / c.h));
  const Mesh m = fill(GreensFunction::IntegratedCoulomb_HorizontalPlates{c.half_gap}, 3, n_plate + 2, 3, c.h, c.h, c.h, 0.0);
  const double at_fifth = m(0, n_plate / 5, 0);
  // 32 alternating image pairs leave 1/65 of 1/(4 pi h) on the plate: well below 1 %.
  EXPECT_LT(std::fabs(m(0, n_plate, 0)), 0.01 * at_fifth);
  EXPECT_LT(std::fabs(m(2, n_plate, 1)), 0.01 * at_fifth);
  // The origin node carries the self-cell term like its neighbours.
  double images = 0.0;
  for (int n = 1; n <= 32; ++n)
    images += (n % 2 ? -2.0 : 2.0) / (four_pi * 2.0 * n * c.half_gap);
  EXPECT_NEAR(m(0, 0, 0), self_cell / c.h + images, 1e-12 / c.h);
  expect_mirrored(m);
}
INSTANTIATE_TEST_SUITE_P(Gaps, ParallelPlates, ::testing::Values(PlatesCase{5.0, 1.0}, PlatesCase{10.0, 0.5}));

TEST(GreensFunction, PlatesQuotedNodeValuesAwayFromTheOrigin)
{
  const Mesh m = fill(GreensFunction::IntegratedCoulomb_HorizontalPlates{5.0}, 3, 3, 3, 1.0, 1.0, 1.0, 0.0);
  EXPECT_NEAR(m(1, 0, 0), 0.0678742883, 2e-10);
  EXPECT_NEAR(m(0, 1, 0), 0.0676580765, 2e-10);
  const Mesh p = fill(GreensFunction::IntegratedCoulomb_HorizontalPlates{5.0}, 3, 3, 3, 1.0, 1.0, 1.0, 20.0);
  EXPECT_NEAR(p(1, 0, 0), 0.0716799449, 2e-10);
}
