// Green meshes of the FFT convolutions: known values of the cell-averaged Coulomb kernel, the
// boundary conditions of the pipe and the plates, and the mirroring of the doubled mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <gsl/gsl_integration.h>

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

// A needle cell (long side 1 mm along one axis, the others `thin`) seen from a point on its axis,
// `d` mm from its centre on either side: the mean of 1/(4 pi r) over a line segment,
// ln((|d| + 1/2)/(|d| - 1/2))/(4 pi), up to (thin/d)^2 terms. On the negative side r + a cancels
// to nothing in a naive antiderivative (a NaN for every cell thinner than 1e-8 of its length).
struct NeedleCase { int axis; double thin, d; };  // long axis 0..2, [mm], [mm]
class NeedleCells : public ::testing::TestWithParam<NeedleCase> {};

TEST_P(NeedleCells, OnAxisMeanIsTheLineSegments)
{
  const auto [axis, thin, d] = GetParam();
  double h[3] = {thin, thin, thin}, at[3] = {0.3 * thin, -0.2 * thin, 0.1 * thin};
  h[axis] = 1.0;
  at[axis] = d;
  const double v = GreensFunction::coulomb_cell_average(at[0], at[1], at[2], h[0], h[1], h[2]);
  const double segment = std::log((std::fabs(d) + 0.5) / (std::fabs(d) - 0.5)) / four_pi;
  // The eight corner terms cancel down to the result, losing about (1/thin) eps of it to rounding
  // (6e-3 at an aspect of 1e12); the thin sides add (thin/d)^2, nothing in double.
  EXPECT_NEAR(v / segment, 1.0, 3e-14 / thin) << "axis " << axis << ", thin " << thin << ", d " << d;
}
INSTANTIATE_TEST_SUITE_P(Thin, NeedleCells, ::testing::Values(
  NeedleCase{2, 1e-9, -2.0}, NeedleCase{2, 1e-9, 2.0}, NeedleCase{0, 1e-10, -3.0}, NeedleCase{1, 1e-9, -1.5},
  NeedleCase{2, 1e-6, -2.0}, NeedleCase{0, 1e-12, -5.0}));

// Cells far longer in z than across (a fast bunch in its rest frame): the three-dimensional cell
// average at every node, checked against an independent quadrature: the z integral of 1/r in
// closed form, asinh((z + hz/2)/rho) - asinh((z - hz/2)/rho), averaged over the transverse cell
// by GSL's adaptive rule (the quadrant of the origin cell holds the logarithmic singularity at
// its corner). The longitudinal field of a long bunch lives in the k >= 1 nodes.
namespace {
  template <typename Fn>
  double adaptive(Fn f, double a, double b)
  {
    gsl_integration_workspace *w = gsl_integration_workspace_alloc(200);
    gsl_function F;
    F.function = [](double x, void *p) { return (*static_cast<Fn *>(p))(x); };
    F.params = &f;
    double r = 0.0, e = 0.0;
    gsl_integration_qags(&F, a, b, 0.0, 1e-12, 200, w, &r, &e);
    gsl_integration_workspace_free(w);
    return r;
  }

  double long_cell_reference(double x, double y, double z, double hx, double hy, double hz)
  {
    auto zline = [&](double u, double v) {
      const double rho = std::hypot(u, v);
      const double a = z + 0.5 * hz, b = z - 0.5 * hz;
      if (b > 0.0)  // both ends on one side: the log of a ratio, without cancellation
        return std::log((a + std::hypot(rho, a)) / (b + std::hypot(rho, b)));
      return std::asinh(a / rho) - std::asinh(b / rho);
    };
    // Split the transverse cell at the axes so that rho = 0 is only ever a corner.
    auto strip = [&](double x0, double x1, double y0, double y1) {
      return adaptive([&](double u) { return adaptive([&](double v) { return zline(u, v); }, y0, y1); }, x0, x1);
    };
    double sum = 0.0;
    const double xs[3] = {x - 0.5 * hx, std::clamp(0.0, x - 0.5 * hx, x + 0.5 * hx), x + 0.5 * hx};
    const double ys[3] = {y - 0.5 * hy, std::clamp(0.0, y - 0.5 * hy, y + 0.5 * hy), y + 0.5 * hy};
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b)
        if (xs[a + 1] > xs[a] && ys[b + 1] > ys[b])
          sum += strip(xs[a], xs[a + 1], ys[b], ys[b + 1]);
    return sum / (four_pi * hx * hy * hz);
  }
}

struct LongCellCase { double ratio; };  // hz / hx
class LongCells : public ::testing::TestWithParam<LongCellCase> {};

TEST_P(LongCells, EveryNodeIsTheThreeDimensionalCellAverage)
{
  const double hx = 0.01, hy = 0.015, hz = GetParam().ratio * hx;  // [mm]
  const size_t N = 16;
  const Mesh m = fill(GreensFunction::IntegratedCoulomb{}, N, N, N, hx, hy, hz, 0.0);
  expect_mirrored(m);
  for (size_t i : {size_t(0), size_t(3), N})
    for (size_t j : {size_t(0), size_t(5), N})
      for (size_t k : {size_t(0), size_t(1), size_t(2), size_t(7), N}) {
        const double ref = long_cell_reference(double(i) * hx, double(j) * hy, double(k) * hz, hx, hy, hz);
        // 1e-8: the quadrature's own accuracy, far below any effect on a force; the cells of a
        // fast bunch's rest frame (aspect 1000 and more) are held to 1e-11, so that the node
        // value with its second-order cell correction, used there, is checked term by term
        const double tolerance = GetParam().ratio >= 1000.0 ? 1e-11 : 1e-8;
        EXPECT_NEAR(m(i, j, k) / ref, 1.0, tolerance) << i << " " << j << " " << k;
      }
}
INSTANTIATE_TEST_SUITE_P(Ratios, LongCells,
                         ::testing::Values(LongCellCase{10.0}, LongCellCase{1000.0}, LongCellCase{1e4},
                                           LongCellCase{1e5}, LongCellCase{1e6}));

// The mean of 1/r over a cell does not depend on which axis is called z: cells long in x or in y
// (a row of particles across the beam, a hair thick) hold the same values as above, their axes
// swapped. Up to the ratios where the corner sum of the antiderivative still keeps 11 digits; far
// beyond, it loses eps times the aspect ratio of every node value, and the nodes along the thin
// axes (which set the force across the row) differ by only 1/ln(aspect) of a value.
struct AnyAxisCase { int axis; double ratio; };  // the long axis (0: x, 1: y), long side / 0.01 mm
class LongCellsAnyAxis : public ::testing::TestWithParam<AnyAxisCase> {};

TEST_P(LongCellsAnyAxis, NodesAreTheCellAverageWhicheverAxisIsLong)
{
  const auto [axis, ratio] = GetParam();
  const double thin[2] = {0.01, 0.015}, along = ratio * 0.01;  // [mm]
  double h[3];
  h[axis] = along, h[1 - axis] = thin[0], h[2] = thin[1];
  const size_t N = 8;
  const Mesh m = fill(GreensFunction::IntegratedCoulomb{}, N, N, N, h[0], h[1], h[2], 0.0);
  expect_mirrored(m);
  for (size_t i : {size_t(0), size_t(1), size_t(3), N})
    for (size_t j : {size_t(0), size_t(1), size_t(5), N})
      for (size_t k : {size_t(0), size_t(1), size_t(2), N}) {
        const double at[3] = {double(i) * h[0], double(j) * h[1], double(k) * h[2]};
        const double ref = long_cell_reference(at[1 - axis], at[2], at[axis], h[1 - axis], h[2], h[axis]);
        EXPECT_NEAR(m(i, j, k) / ref, 1.0, ratio >= 1000.0 ? 1e-11 : 1e-8) << i << " " << j << " " << k;
      }
}
INSTANTIATE_TEST_SUITE_P(Ratios, LongCellsAnyAxis,
                         ::testing::Values(AnyAxisCase{0, 16.0}, AnyAxisCase{1, 100.0}, AnyAxisCase{0, 1e4},
                                           AnyAxisCase{1, 1e6}, AnyAxisCase{0, 1e8}));

// The long-cell kernel is filled a row of nodes at a time, each cell end shared by two nodes:
// along rows longer than the mesh above (aspects of a fast bunch's rest frame, 128 cells), every
// node equals the node-by-node cell average to rounding (1e-12: the difference of two shared
// logarithms loses at most three digits).
TEST(GreensFunction, LongCellRowsEqualTheNodeByNodeCellAverage)
{
  const size_t Nz = 128;
  std::vector<double> row(Nz + 1);
  for (const double ratio : {20.0, 1500.0, 1e5})
    for (const auto &[i, j] : {std::pair<int, int>{0, 0}, {1, 0}, {7, 3}, {64, 64}}) {
      const double hx = 0.05, hy = 0.04, hz = ratio * hx;  // [mm]
      const double x = i * hx, y = j * hy;
      GreensFunction::elongated_row(x, y, hx, hy, hz, Nz, row.data());
      for (size_t k = 0; k <= Nz; ++k) {
        const double ref = GreensFunction::elongated_cell_average(x, y, double(k) * hz, hx, hy, hz);
        EXPECT_NEAR(row[k] / ref, 1.0, 1e-12) << ratio << " " << i << " " << j << " " << k;
      }
    }
}

TEST(GreensFunction, OctantHoldsTheFirstOctantOfTheDoubledMesh)
{
  struct Octant {
    size_t nx, ny, nz;
    std::vector<double> data;
  };
  const size_t Nx = 5, Ny = 4, Nz = 6;
  auto check = [&](auto kernel, double hz, double L) {
    const Mesh full = fill(kernel, Nx, Ny, Nz, 0.2, 0.3, hz, L);
    Octant o{Nx + 1, Ny + 1, Nz + 1, std::vector<double>((Nx + 1) * (Ny + 1) * (Nz + 1), -7.0)};
    GreensFunction::compute_octant(kernel, o, 0.2, 0.3, hz, L);
    for (size_t i = 0; i <= Nx; ++i)
      for (size_t j = 0; j <= Ny; ++j)
        for (size_t k = 0; k <= Nz; ++k)
          ASSERT_EQ(o.data[k + o.nz * (j + o.ny * i)], full(i, j, k));
  };
  check(GreensFunction::IntegratedCoulomb{}, 0.25, 0.0);
  check(GreensFunction::IntegratedCoulomb{}, 50.0, 0.0);
  check(GreensFunction::IntegratedCoulomb{}, 0.25, 3.0);
  check(GreensFunction::IntegratedCoulomb_LongCylinder{2.0}, 0.25, 0.0);
  check(GreensFunction::IntegratedCoulomb_HorizontalPlates{2.0}, 0.25, 0.0);
  check(GreensFunction::Yukawa{1.0}, 0.25, 0.0);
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

// The mesh fill reads the near copies' cell averages from tables of their corners, shared by
// neighbouring nodes: the same values as each copy's own corner sum (PeriodicCoulomb::value), with
// one near copy, with many on both sides, and with more than the tables take (a period far below
// the near reach, whose farther copies take their corners node by node).
TEST(GreensFunction, PeriodicMeshFromCornerTablesIsTheSumOfTheCopies)
{
  struct Case { double hxy, hz, L; };  // [mm]
  for (const Case c : {Case{1.0, 2.0, 18.0}, Case{1.0, 2.0, 10.0}, Case{1.0, 0.5, 1.0}}) {
    const size_t N = 8;
    const Mesh m = fill(GreensFunction::IntegratedCoulomb{}, N, N, N, c.hxy, c.hxy, c.hz, c.L);
    const GreensFunction::PeriodicCoulomb periodic(c.hxy, c.hxy, c.hz, c.L, double(N) * c.hz);
    for (size_t i = 0; i <= N; ++i)
      for (size_t j = 0; j <= N; ++j)
        for (size_t k = 0; k <= N; ++k)  // the own cell's corner table and the sum's order round apart
          EXPECT_NEAR(m(i, j, k), periodic.value(double(i) * c.hxy, double(j) * c.hxy, double(k) * c.hz),
                      1e-12 * std::fabs(m(0, 0, 0))) << c.L << ": " << i << " " << j << " " << k;
  }
}

// Copies far from every node of the mesh are summed once per node k as series in rho^2, and the
// rest beyond the summed copies to first order in rho^2 where that is exact to rounding: the rows
// hold the same copies as value (less the own cell). Cases: a ring's coasting beam in its rest
// frame (cells 7000 times longer than wide, every copy far and the rest linear; with a shorter
// period also copies within the near reach, cells away along z or across the node's plane), cells 10 times
// longer than wide with a short period (near, point-form and far copies in one row, the rest node
// by node), and cubic cells (every copy summed one by one).
TEST(GreensFunction, PeriodicRowsSumFarCopiesAsSeries)
{
  // tol [1/mm]: the sums' rounding, 1e-13 / hz; with a copy across the node's plane in cells 7000
  // times longer than wide, its corner sum (from the table or direct) cancels to about 1e-11.
  struct Case { double hx, hy, hz, L, tol; };  // [mm]
  for (const Case c : {Case{0.5, 0.52, 3600.0, 98000.0, 1e-13 / 3600.0}, Case{0.5, 0.52, 3600.0, 30000.0, 1e-14},
                       Case{0.01, 0.012, 0.1, 4.0, 1e-13 / 0.1}, Case{1.0, 1.0, 1.0, 4.0, 1e-13}}) {
    const size_t N = 8;
    GreensFunction::PeriodicCoulomb periodic(c.hx, c.hy, c.hz, c.L, double(N) * c.hz);
    periodic.tabulate_near_copies(N, N, N);
    std::vector<double> row(N + 1);
    for (size_t i = 0; i <= N; i += 2)
      for (size_t j = 0; j <= N; j += 4) {
        std::fill(row.begin(), row.end(), 0.0);
        periodic.add_copies_row(i, j, N, row.data());
        const double x = double(i) * c.hx, y = double(j) * c.hy;
        for (size_t k = 0; k <= N; ++k) {
          const double z = double(k) * c.hz;
          const double own = GreensFunction::coulomb_cell_average(x, y, z, c.hx, c.hy, c.hz);
          EXPECT_NEAR(row[k], periodic.value(x, y, z) - own, c.tol) << c.L << ": " << i << " " << j << " " << k;
        }
      }
  }
}

// A copy of a cell 7000 times longer than wide, within the near reach but a few cells away along
// z: the cell mean of 1/(4 pi r) against a 30-digit quadrature (the z integral in closed form, the
// transverse one adaptive). The corner sum of F cancelled to 1e-8 - 1e-7 there.
TEST(GreensFunction, PeriodicCopiesOfLongCellsAreExactCellMeans)
{
  const GreensFunction::PeriodicCoulomb periodic(0.5, 0.51, 3627.0, 1e5, 32 * 3627.0);
  struct Point { double x, c, mean; };  // [mm], [mm], [1/mm]
  for (const Point p : {Point{2.0, 40000.0, 1.9908015580451791e-6}, Point{16.0, 10000.0, 8.0467368528913647e-6}})
    EXPECT_NEAR(periodic.copy(p.x, 0.3, p.c), p.mean, 1e-14 * p.mean) << p.c;  // rounding of a few logarithms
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

// Screened kernel: the point value exp(-r/lambda)/(4 pi r) at every node but the origin, whose
// point value is infinite and which takes the mean over its own cell; the copies of a period
// are point values too.
TEST(YukawaKernel, NodesHoldThePointValueAndTheOriginItsCellMean)
{
  struct Case { double lambda, h; };  // [mm]
  const Case cases[] = {{2.0, 0.5}, {0.3, 1.0}, {50.0, 0.2}, {std::numeric_limits<double>::infinity(), 1.0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "lambda = " << c.lambda << ", h = " << c.h);
    const Mesh m = fill(GreensFunction::Yukawa{c.lambda}, 12, 6, 6, c.h, c.h, c.h, 0.0);
    auto Y = [&](double r) { return std::exp(-r / c.lambda) / (four_pi * r); };
    for (const auto &[i, j, k] : {std::array<size_t, 3>{1, 0, 0}, {2, 0, 0}, {4, 0, 0}, {10, 0, 0}, {1, 2, 2}, {3, 4, 5}}) {
      const double r = c.h * std::sqrt(double(i * i + j * j + k * k));
      EXPECT_NEAR(m(i, j, k), Y(r), 1e-12 * Y(r)) << i << " " << j << " " << k;
    }
    // The origin: the Coulomb cell mean in closed form plus the bounded rest
    // expm1(-r/lambda)/(4 pi r), here by an independent midpoint rule of 64^3 points over the
    // cell (error ~ (1/64)^2 of the rest, which is itself at most h/lambda of the whole).
    const int n = 64;
    double rest = 0.0;
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b)
        for (int q = 0; q < n; ++q) {
          const double x = (a + 0.5) / n - 0.5, y = (b + 0.5) / n - 0.5, z = (q + 0.5) / n - 0.5;
          const double r = c.h * std::sqrt(x * x + y * y + z * z);
          rest += std::expm1(-r / c.lambda) / (four_pi * r);
        }
    rest /= double(n) * n * n;
    const double expected = self_cell / c.h + rest;
    EXPECT_NEAR(m(0, 0, 0), expected, 1e-4 * std::fabs(rest) + 1e-14 * expected);
    expect_mirrored(m);
  }
  // No screening length: no potential.
  const Mesh zero = fill(GreensFunction::Yukawa{0.0}, 3, 3, 3, 1.0, 1.0, 1.0, 0.0);
  EXPECT_EQ(*std::max_element(zero.data.begin(), zero.data.end()), 0.0);
  EXPECT_EQ(*std::min_element(zero.data.begin(), zero.data.end()), 0.0);
}

TEST(YukawaKernel, PeriodicCopiesArePointValuesAtTheNodes)
{
  const double lambda = 3.0, L = 10.0;
  const Mesh m = fill(GreensFunction::Yukawa{lambda}, 2, 2, 3, 1.0, 1.0, 1.0, L);
  auto Y = [&](double a, double b, double c) {
    const double d = std::sqrt(a * a + b * b + c * c);
    return std::exp(-d / lambda) / (four_pi * d);
  };
  double v = Y(0.0, 1.0, 2.0);
  for (int n = 1; n <= 8; ++n)
    v += Y(0.0, 1.0, n * L + 2.0) + Y(0.0, 1.0, n * L - 2.0);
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

TEST(GreensFunction, PipeKernelOfLongCellsSumsToTheDiscsGreensFunction)
{
  // Cells of one to four radii along z: summed over all z nodes (times hz), the kernel is the
  // potential of a line charge in the pipe, ln(R / rho) / (2 pi), whatever the cell length (the
  // image correction is the cell's mean, not the value at the node, which would fix the sum by
  // the cell length instead of the radius).
  const double R = 5.0, h = 0.25;
  for (const double hz : {5.0, 10.0, 20.0}) {
    const Mesh m = fill(GreensFunction::IntegratedCoulomb_LongCylinder{R}, 20, 2, 8, h, h, hz, 0.0);
    for (const size_t i : {size_t(4), size_t(8), size_t(16)}) {
      const double rho = double(i) * h;
      double sum = 0.0;
      for (size_t c = 0; c < m.nz; ++c)
        sum += m(i, 0, c) * hz;
      // The transverse cell mean differs from the point value by about (h / rho)^2 / 24 of the
      // free-space part.
      EXPECT_NEAR(sum, std::log(R / rho) / (2.0 * M_PI), 2e-3 * std::log(R / rho) + 1e-4) << hz << " " << rho;
    }
  }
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

namespace {
  // The images of a unit source at the origin between plates at y = +-g, seen at (x, y, z): the
  // alternating series of pairs at y offsets +-2 n g, summed to 200000 pairs and closed by the
  // mean of the last two partial sums (error ~ 1e-16 of a pair at 1 mm). With a cube cell of side
  // h, the images within 12 cells are its exact cell means, as the free-space term is (farther,
  // a cube's mean of 1/r differs from the point value by (h/r)^4 / 480 and less).
  double plate_images(double x, double y, double z, double g, double h = 0.0)
  {
    long double sum = 0.0L, previous = 0.0L;
    auto point = [h](double a, double b, double c) {
      const double r = std::sqrt(a * a + b * b + c * c);
      return r < 12.0 * h ? GreensFunction::coulomb_cell_average(a, b, c, h, h, h) : 1.0 / (four_pi * r);
    };
    for (int n = 1; n <= 200000; ++n) {
      const double pair = point(x, y + 2.0 * n * g, z) + point(x, 2.0 * n * g - y, z);
      previous = sum;
      sum += (n % 2 ? -pair : pair);
    }
    return double(0.5L * (sum + previous));
  }
}

struct PlatesCase { double half_gap, h; };  // [mm]
class ParallelPlates : public ::testing::TestWithParam<PlatesCase> {};

TEST_P(ParallelPlates, VanishesOnThePlatesAndKeepsTheSelfCell)
{
  const auto c = GetParam();
  const size_t n_plate = size_t(std::lround(c.half_gap / c.h));
  const Mesh m = fill(GreensFunction::IntegratedCoulomb_HorizontalPlates{c.half_gap}, 3, n_plate + 2, 3, c.h, c.h, c.h, 0.0);
  // On the plate the potential is zero: below 1e-4 of the free-space value there, at any
  // distance along the plate.
  for (const auto &[i, k] : {std::pair<size_t, size_t>{0, 0}, {2, 1}, {3, 3}}) {
    const double x = double(i) * c.h, z = double(k) * c.h;
    const double free = 1.0 / (four_pi * std::sqrt(x * x + c.half_gap * c.half_gap + z * z));
    EXPECT_LT(std::fabs(m(i, n_plate, k)), 1e-4 * free) << i << " " << k;
  }
  // The origin node carries the self-cell term like its neighbours, and the images there sum to
  // -ln 2 / (4 pi g), to the rest of the series' closing formula (about 1e-6 of the images) and
  // the images' cell means (their point values to (h / 2g)^4 / 480, ~1e-6 at h = g/5).
  EXPECT_NEAR(m(0, 0, 0), self_cell / c.h - std::log(2.0) / (four_pi * c.half_gap), 2e-6 / (four_pi * c.half_gap));
  expect_mirrored(m);
}
INSTANTIATE_TEST_SUITE_P(Gaps, ParallelPlates, ::testing::Values(PlatesCase{5.0, 1.0}, PlatesCase{10.0, 0.5}));

TEST(GreensFunction, PlatesNodesAreTheCellTermPlusTheWholeImageSeries)
{
  const double g = 5.0;
  const Mesh m = fill(GreensFunction::IntegratedCoulomb_HorizontalPlates{g}, 3, 3, 3, 1.0, 1.0, 1.0, 0.0);
  for (const auto &[i, j, k] : {std::array<size_t, 3>{1, 0, 0}, {0, 1, 0}, {2, 3, 1}}) {
    const double x = double(i), y = double(j), z = double(k);
    const double expected = GreensFunction::coulomb_cell_average(x, y, z, 1.0, 1.0, 1.0) + plate_images(x, y, z, g, 1.0);
    // The closing formula of the series leaves about 1e-6 of the first image pair.
    EXPECT_NEAR(m(i, j, k), expected, 1e-6 / (four_pi * g)) << i << " " << j << " " << k;
  }
  // With a period: copies on either side at z +- m L until the plates have screened them (8 at
  // least), each a cell like the node's own with its own images.
  const double L = 20.0;
  const Mesh p = fill(GreensFunction::IntegratedCoulomb_HorizontalPlates{g}, 3, 3, 3, 1.0, 1.0, 1.0, L);
  double expected = GreensFunction::coulomb_cell_average(1.0, 0.0, 0.0, 1.0, 1.0, 1.0) + plate_images(1.0, 0.0, 0.0, g, 1.0);
  for (int n = 1; n <= 8; ++n)
    for (const double zc : {n * L, -n * L})
      expected += 1.0 / (four_pi * std::hypot(1.0, zc)) + plate_images(1.0, 0.0, zc, g, 1.0);
  EXPECT_NEAR(p(1, 0, 0), expected, 1e-5 / (four_pi * g));
}
