// Meshes: storage, linear and cubic B-spline interpolation, derivatives, deposit and 1-D FFTs.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "Meshes.hh"
#include "fftw_planner.hh"
#include "Plasma.hh"
#include "SizeCheck.hh"
#include "StaticVector.hh"
#include "parallel_for.hh"

using cplx = std::complex<double>;
// A NaN coordinate stands for a position that lies on no axis; every lookup and deposit below is
// expected to treat it as outside and give zero.
static const double NaN = std::numeric_limits<double>::quiet_NaN();

// Builds a 1-D mesh whose node count is the list's length, so an empty list gives a mesh with no
// nodes.
static Mesh1d make1d(std::initializer_list<double> v)
{
  Mesh1d m(v.size());
  std::copy(v.begin(), v.end(), m.data.begin());
  return m;
}

// ---------------------------------------------------------------------------------------------
// Storage

TEST(MeshStorage, DefaultMeshesAreFourPerAxisOfZeros)
{
  // Each default mesh has four nodes per axis, all zero: 4 in 1-D, 4 x 4 = 16 in 2-D and 4^3 = 64
  // in 3-D, for plasma cells as well.
  EXPECT_EQ(DefaultMesh1d.n, 4u);
  EXPECT_EQ(DefaultComplexMesh1d.data, std::vector<cplx>(4));
  EXPECT_EQ(DefaultMesh2d.nx * DefaultMesh2d.ny, 16u);
  EXPECT_EQ(DefaultComplexMesh2d.data.size(), 16u);
  EXPECT_EQ(DefaultMesh3d.data, std::vector<double>(64, 0.0));
  EXPECT_EQ(DefaultComplexMesh3d.nz, 4u);
  TMesh3d<Plasma::Cell> cells;
  EXPECT_EQ(cells.data.size(), 64u);
}

// Any index past the end of any axis reads and writes one shared sink element, not the data.
// Writing 5 at (2, 0, 0) when nx = 2 is read back at (0, 3, 0) and at k = size_t(-1).
TEST(MeshStorage, OutOfRangeAccessSharesOneSink)
{
  Mesh3d m(2, 3, 4);
  EXPECT_EQ(m.elem(2, 0, 0), 0.0);
  m.elem(2, 0, 0) = 5.0;
  EXPECT_EQ(m.elem(0, 3, 0), 5.0);
  EXPECT_EQ(m.elem(0, 0, size_t(-1)), 5.0);
  // All 24 stored nodes are still zero, so the sink lies outside the data vector.
  EXPECT_EQ(m.data, std::vector<double>(24, 0.0));
  // Layout: last index fastest.
  m.elem(1, 2, 3) = 7.0;
  // (1, 2, 3) in a 2 x 3 x 4 mesh sits at k + nz (j + ny i) = 3 + 4 (2 + 3) = 23, the last
  // element.
  EXPECT_EQ(m.data[3 + 4 * (2 + 3 * 1)], 7.0);
  Mesh2d m2(2, 3);
  m2.elem(1, 2) = 1.0;
  // In 2-D the flat index is j + ny i = 2 + 3 * 1 = 5.
  EXPECT_EQ(m2.data[2 + 3 * 1], 1.0);
  // A zero-size axis holds nothing; everything reaches the sink.
  Mesh3d empty(3, 0, 2);
  EXPECT_TRUE(empty.data.empty());
  // With a zero-length axis every index is out of range, so the write and the later read at
  // another index both reach the sink.
  empty.elem(0, 0, 0) = 2.0;
  EXPECT_EQ(empty.elem(1, 0, 1), 2.0);
}

TEST(MeshStorage, ResizeKeepsLinearPositionsAndZeroesTheRest)
{
  // Going from 1 x 1 x 2 to 1 x 2 x 2 keeps {1, 2} at flat positions 0 and 1 and appends zeros.
  // The 1-D resize below keeps none of the old samples.
  Mesh3d m(1, 1, 2);
  m.data = {1.0, 2.0};
  m.resize(1, 2, 2);
  EXPECT_EQ(m.data, (std::vector<double>{1.0, 2.0, 0.0, 0.0}));
  Mesh1d w = make1d({1, 2, 3});
  w.resize(5);
  EXPECT_EQ(w.data, std::vector<double>(5, 0.0));
}

TEST(MeshStorage, FftwAllocatorStartsWithZeros)
{
  TMesh3d<double, fftwAllocator<double>> m(5, 6, 7);
  // 5 * 6 * 7 = 210 zeros. An alignment result of 0 means the buffer is aligned the way FFTW's own
  // allocator aligns its buffers.
  EXPECT_EQ(std::count(m.data.begin(), m.data.end(), 0.0), 210);
  EXPECT_EQ(fftw_alignment_of(m.data.data()), 0);
}

// ---------------------------------------------------------------------------------------------
// Linear interpolation and deposit

struct Lint1dCase { std::vector<double> p; double x, value, slope; };
// gtest uses this overload to name a parameter in failure messages instead of dumping its bytes.
static void PrintTo(const Lint1dCase &c, std::ostream *os) { *os << c.p.size() << " samples at x = " << c.x; }
class Lint1d : public ::testing::TestWithParam<Lint1dCase> {};
// Samples sit at x = 0, 1, 2, ... The value and slope come from the segment that holds x, and the
// second and third derivatives are always zero.
TEST_P(Lint1d, ValueAndSlope)
{
  const auto &c = GetParam();
  Mesh1d base(c.p.size());
  base.data = c.p;
  const Mesh1d_LINT m(base);
  EXPECT_DOUBLE_EQ(m(c.x), c.value);
  EXPECT_DOUBLE_EQ(m.deriv(c.x), c.slope);
  EXPECT_EQ(m.deriv2(c.x), 0.0);
  EXPECT_EQ(m.deriv3(c.x), 0.0);
}
// Worked example: {1, 3} at 0.25 gives 1 + 0.25 * 2 = 1.5. At the interior node 1.0 of {1, 3, 7}
// the slope is 4, the slope of the segment to its right. Points past either end and NaN give 0 for
// both value and slope. A single node returns its sample with slope 0, and an empty mesh returns
// 0.
INSTANTIATE_TEST_SUITE_P(Cases, Lint1d, ::testing::Values(
    Lint1dCase{{1, 3}, 0.25, 1.5, 2}, Lint1dCase{{1, 3}, 1.0, 3, 2},
    Lint1dCase{{1, 3}, 1.0000001, 0, 0}, Lint1dCase{{1, 3}, -0.0000001, 0, 0},
    Lint1dCase{{1, 3, 7}, 0.5, 2, 2}, Lint1dCase{{1, 3, 7}, 1.0, 3, 4},
    Lint1dCase{{1, 3, 7}, 1.5, 5, 4}, Lint1dCase{{1, 3, 7}, 2.0, 7, 4},
    Lint1dCase{{1, 3, 7}, 2.0000001, 0, 0}, Lint1dCase{{5}, 0.0, 5, 0},
    Lint1dCase{{1, 3, 7}, NaN, 0, 0}, Lint1dCase{{}, 0.0, 0, 0}));

TEST(MeshLinear, TrilinearIsExactOnLinearDataAndUsesOnlyInsideSamples)
{
  // Linear data on a 3 x 4 x 1 mesh: the single z node accepts only z = 0.
  const double a = 0.5, b = -2.0, c = 3.0, d = 1.25;
  Mesh3d m(3, 4, 5);
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 4; ++j)
      for (size_t k = 0; k < 5; ++k)
        m.elem(i, j, k) = a + b * i + c * j + d * k;
  // If any evaluation on the upper faces read the sink, this huge value would spoil the exact
  // linear results checked below.
  m.sink = 1e300;  // would show through if the sink were read
  const Mesh3d_LINT l(m);
  for (double x : {0.0, 0.3, 1.0, 1.7, 2.0})
    for (double y : {0.0, 2.5, 3.0})
      for (double z : {0.0, 0.9, 4.0})
        EXPECT_NEAR(l(x, y, z), a + b * x + c * y + d * z, 1e-12) << x << ' ' << y << ' ' << z;
  // The far corner returns its stored sample exactly.
  EXPECT_EQ(l(2, 3, 4), m.elem(2, 3, 4));
  EXPECT_EQ(l(2.0000001, 0, 0), 0.0);
  EXPECT_EQ(l(0, 0, NaN), 0.0);

  // With a single z node only z = 0 is inside. There the bilinear value of {1, 2, 3, 4} at (0.5,
  // 0.5) is their mean, 2.5, while z = 0.1 is already outside.
  Mesh3d flat(2, 2, 1);
  flat.data = {1, 2, 3, 4};
  const Mesh3d_LINT fl(flat);
  EXPECT_DOUBLE_EQ(fl(0.5, 0.5, 0.0), 2.5);
  EXPECT_EQ(fl(0.5, 0.5, 0.1), 0.0);

  // Vector samples equal to their own (i, j) indices come back as the query point itself. At y =
  // 2.5, past the last j node (2), the result is the zero vector.
  TMesh2d<StaticVector<2>> m2(2, 3);
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 3; ++j)
      m2.elem(i, j) = StaticVector<2>(double(i), double(j));
  const TMesh2d_LINT<StaticVector<2>> l2(m2);
  EXPECT_EQ(l2(0.25, 1.5), StaticVector<2>(0.25, 1.5));
  EXPECT_EQ(l2(1.0, 2.0), StaticVector<2>(1.0, 2.0));
  EXPECT_EQ(l2(1.0, 2.5), StaticVector<2>());
}

struct Deposit1dCase { double x; std::vector<double> expect; };
static void PrintTo(const Deposit1dCase &c, std::ostream *os) { *os << "x = " << c.x; }
class Deposit1d : public ::testing::TestWithParam<Deposit1dCase> {};
// The weight is split linearly between the two nodes around x. For x = 0.25 and weight 2, node 0
// gets 2 * 0.75 = 1.5 and node 1 gets 0.5. At the last node x = 2 that node takes all of it.
// Points past either end and NaN leave the data at zero.
TEST_P(Deposit1d, SpreadsOverTwoNodes)
{
  Mesh1d m(3);
  m.add_value(GetParam().x, 2.0);
  EXPECT_EQ(m.data, GetParam().expect);
}
INSTANTIATE_TEST_SUITE_P(Cases, Deposit1d, ::testing::Values(
    Deposit1dCase{0.25, {1.5, 0.5, 0}}, Deposit1dCase{2.0, {0, 0, 2}}, Deposit1dCase{0.0, {2, 0, 0}},
    Deposit1dCase{2.5, {0, 0, 0}}, Deposit1dCase{-1e-9, {0, 0, 0}}, Deposit1dCase{NaN, {0, 0, 0}}));

TEST(MeshDeposit, CloudInCellConservesChargeAndSkipsOutsidePoints)
{
  Mesh3d m(4, 5, 6);
  // In 3-D the weight goes to the eight corners of the cell, each scaled by the product of three
  // linear weights. At the cell centre every corner gets 0.5^3 = 0.125.
  m.add_value(0.5, 0.5, 0.5, 1.0);
  for (size_t c : {0, 1})
    for (size_t d : {0, 1})
      for (size_t e : {0, 1})
        EXPECT_EQ(m.elem(c, d, e), 0.125);
  Mesh3d corner(4, 5, 6);
  // A point exactly on the last x node puts the whole 2.0 on that node, and the total shows none
  // of it goes anywhere else.
  corner.add_value(3, 0, 0, 2.0);
  EXPECT_EQ(corner.elem(3, 0, 0), 2.0);
  EXPECT_EQ(std::accumulate(corner.data.begin(), corner.data.end(), 0.0), 2.0);

  // Many charges at pseudo-random points, some outside: the total is the sum of those inside.
  Mesh3d q(4, 5, 6);
  double inside = 0.0;
  for (int n = 0; n < 2000; ++n) {
    // The points cover x in [-0.2, 3.2), y in [0, 4) and z in [0, 5.2). The mesh spans 0..3, 0..4
    // and 0..5, so only x and z can fall outside, which is what the inside test counts.
    const double x = std::fmod(n * 0.6180339887, 1.0) * 3.4 - 0.2;
    const double y = std::fmod(n * 0.7548776662, 1.0) * 4.0;
    const double z = std::fmod(n * 0.5698402910, 1.0) * 5.2;
    const double w = 1.0 + 0.001 * n;
    q.add_value(x, y, z, w);
    if (x >= 0 && x <= 3 && z <= 5)
      inside += w;
  }
  // The deposited total equals the sum of the inside weights, so deposit neither loses nor adds
  // charge.
  EXPECT_NEAR(std::accumulate(q.data.begin(), q.data.end(), 0.0), inside, 1e-9 * inside);
  Mesh3d untouched(4, 5, 6);
  for (auto p : {StaticVector<3>(-1e-12, 1, 1), StaticVector<3>(1, 4.0000001, 1), StaticVector<3>(1, 1, NaN)})
    untouched.add_value(p[0], p[1], p[2], 1.0);
  EXPECT_EQ(untouched.data, std::vector<double>(120, 0.0));

  TMesh3d<StaticVector<3>> v(2, 2, 2);
  // The point lies on the last x and y nodes and halfway along z, so (2, 4, 6) is shared equally
  // between k = 0 and k = 1.
  v.add_value(1, 1, 0.5, StaticVector<3>(2, 4, 6));
  EXPECT_EQ(v.elem(1, 1, 0), StaticVector<3>(1, 2, 3));
  EXPECT_EQ(v.elem(1, 1, 1), StaticVector<3>(1, 2, 3));
}

// ---------------------------------------------------------------------------------------------
// One-dimensional cubic B-spline

struct Cint1dCase { std::vector<double> p; double x, value, d1, d2, d3; };
static void PrintTo(const Cint1dCase &c, std::ostream *os) { *os << c.p.size() << " samples at x = " << c.x; }
class Cint1d : public ::testing::TestWithParam<Cint1dCase> {};
// Cubic B-spline evaluation without a prefilter; the 1e-13 tolerance allows only for rounding in
// the weight polynomials.
TEST_P(Cint1d, ValueAndDerivatives)
{
  const auto &c = GetParam();
  Mesh1d base(c.p.size());
  base.data = c.p;
  const Mesh1d_CINT m(base);
  const double tol = 1e-13;  // rounding of the weight polynomials
  EXPECT_NEAR(m(c.x), c.value, tol);
  EXPECT_NEAR(m.deriv(c.x), c.d1, tol);
  EXPECT_NEAR(m.deriv2(c.x), c.d2, tol);
  EXPECT_NEAR(m.deriv3(c.x), c.d3, tol);
}
// At x = 1.5 the squares give 2.25 + 1/3, the true square plus h^2 f''/6 = 2/6. The third
// derivative is +2 on the first interval, -2 on the last and 0 inside. Linear data are reproduced
// exactly, for example 3 + 2 * 0.3 = 3.6. With three nodes the parabola through them is used, here
// 1 + i^2. With two nodes it is the straight line.
static const std::vector<double> squares = {0, 1, 4, 9, 16};
INSTANTIATE_TEST_SUITE_P(Cases, Cint1d, ::testing::Values(
    // Interior nodes are smoothed: (4*4 + 1 + 9)/6 = 13/3; ends reproduced; second derivative
    // vanishes at both ends (phantom samples) and is the second difference inside.
    Cint1dCase{squares, 2.0, 13.0 / 3.0, 4, 2, 0}, Cint1dCase{squares, 0.0, 0, 1, 0, 2},
    Cint1dCase{squares, 0.5, 3.25 / 6.0, 1.25, 1, 2},
    Cint1dCase{squares, 4.0, 16, 7, 0, -2}, Cint1dCase{squares, 3.5, 75.25 / 6.0, 6.75, 1, -2},
    Cint1dCase{squares, 4.0000001, 0, 0, 0, 0}, Cint1dCase{squares, -0.0000001, 0, 0, 0, 0},
    Cint1dCase{squares, NaN, 0, 0, 0, 0}, Cint1dCase{squares, 1.5, 2.25 + 1.0 / 3.0, 3, 2, 0},
    Cint1dCase{{3, 5, 7, 9, 11}, 0.3, 3.6, 2, 0, 0}, Cint1dCase{{3, 5, 7, 9, 11}, 3.7, 10.4, 2, 0, 0},
    Cint1dCase{{3, 5, 7, 9, 11}, 4.0, 11, 2, 0, 0},
    Cint1dCase{{1, 2, 5}, 0.5, 1.25, 1, 2, 0}, Cint1dCase{{1, 2, 5}, 1.5, 3.25, 3, 2, 0},
    Cint1dCase{{1, 3}, 0.25, 1.5, 2, 0, 0}, Cint1dCase{{7}, 0.0, 7, 0, 0, 0}, Cint1dCase{{}, 0.0, 0, 0, 0, 0}));

TEST(MeshCubic1d, ReproducesSmoothFunctionsToSecondOrder)
{
  // The B-spline without prefilter has an O(h^2) error h^2 f''/6 in the interior: halving the
  // step divides the error by about 4.
  auto max_error = [](size_t n) {
    const double L = 1.0, h = L / double(n - 1);
    Mesh1d base(n);
    for (size_t i = 0; i < n; ++i)
      base.data[i] = std::sin(2.0 * i * h);
    const Mesh1d_CINT m(base);
    double err = 0.0;
    for (double x = 0.2; x < 0.8; x += 0.01)
      err = std::max(err, std::abs(m(x / h) - std::sin(2.0 * x)));
    return err;
  };
  const double e1 = max_error(21), e2 = max_error(41);
  // Going from 21 to 41 nodes halves h, from 1/20 to 1/40. A second-order error should then shrink
  // by about 4, so the ratio must fall between 0.2 and 0.3.
  EXPECT_LT(e2, 0.3 * e1);
  EXPECT_GT(e2, 0.2 * e1);
}

TEST(MeshCubic1d, ComplexSamplesFollowTheSameRules)
{
  ComplexMesh1d base(2);
  base.data = {cplx(1, 1), cplx(3, -1)};
  const ComplexMesh1d_CINT m(base);
  // The two complex nodes give a straight line: the midpoint is (2, 0) and the slope is (3 - 1, -1
  // - 1) = (2, -2).
  EXPECT_EQ(m(0.5), cplx(2, 0));
  EXPECT_EQ(m.deriv(0.2), cplx(2, -2));
  ComplexMesh1d sq(5);
  for (size_t i = 0; i < 5; ++i)
    sq.data[i] = cplx(double(i * i), -double(i));
  const ComplexMesh1d_CINT c(sq);
  // The real parts are squares, so the interior node is smoothed to 13/3. The imaginary parts are
  // linear, so they stay exactly -2.
  EXPECT_NEAR(std::abs(c(2.0) - cplx(13.0 / 3.0, -2.0)), 0.0, 1e-14);
  const ComplexMesh1d_LINT l(sq);
  // The linear interpolant's slope on the segment [1, 2] is (4 - 1, -2 + 1) = (3, -1).
  EXPECT_EQ(l.deriv(1.5), cplx(3, -1));
}

// ---------------------------------------------------------------------------------------------
// Fourier transforms

static void expect_spectrum(const std::vector<cplx> &got, const std::vector<cplx> &want)
{
  // The sizes must match first; then each bin must lie within 1e-14 of its target in absolute
  // distance.
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k)
    EXPECT_NEAR(std::abs(got[k] - want[k]), 0.0, 1e-14) << "k = " << k;
}

TEST(MeshFft, KnownSpectra)
{
  // fft(n) is the forward transform, with exponent sign -1, of the samples zero-padded to n. For
  // example {1, 1} padded to 4 gives 1 + e^{-i pi k / 2}, which is 1 - i at k = 1. fft(0) uses the
  // mesh's own length, and an empty mesh gives an empty result.
  expect_spectrum(make1d({1, 0, 0, 0}).fft(4), {1, 1, 1, 1});
  expect_spectrum(make1d({1, 1}).fft(4), {2, cplx(1, -1), 0, cplx(1, 1)});
  const Mesh1d three = make1d({1, 2, 3});
  const std::vector<cplx> f0 = three.fft(0);
  expect_spectrum(f0, three.fft(3));
  EXPECT_TRUE(Mesh1d(0).fft(0).empty());
  // A pure tone e^{2 pi i 3 j / 16} puts all of its energy into bin 3.
  ComplexMesh1d tone(16);
  for (size_t j = 0; j < 16; ++j)
    tone.data[j] = std::polar(1.0, 2.0 * M_PI * 3.0 * j / 16.0);
  std::vector<cplx> want(16);
  want[3] = 16.0;
  expect_spectrum(tone.fft(), want);
}

TEST(MeshFft, BackwardTransformScalesAndStartsFromTheSamples)
{
  ComplexMesh1d m(4);
  m.data = {2, cplx(1, -1), 0, cplx(1, 1)};
  // {2, 1 - i, 0, 1 + i} is the forward spectrum of {1, 1, 0, 0}, so ifft divides by the length n
  // = 4.
  expect_spectrum(m.ifft(), {1, 1, 0, 0});
  m.fft(8);
  expect_spectrum(m.ifft(), {1, 1, 0, 0});  // not a round trip: ifft reads the samples
  // Forward then backward on the spectrum returns the padded signal.
  const Mesh1d sig = make1d({0.5, -1.5, 2.0});
  ComplexMesh1d spec(7);
  spec.data = sig.fft(7);
  expect_spectrum(spec.ifft(), {0.5, -1.5, 2.0, 0, 0, 0, 0});
}

TEST(MeshFft, ShorterLengthWrapsSamplesAndResultIsReplaced)
{
  const Mesh1d m = make1d({1, 2, 3, 4, 5});
  // Modulo 3: {1 + 4, 2 + 5, 3} = {5, 7, 3}.
  const std::vector<cplx> wrapped = m.fft(3);
  // Each call overwrites the stored result, so fft(4) after fft(8) returns 4 bins.
  expect_spectrum(wrapped, make1d({5, 7, 3}).fft(3));
  m.fft(8);
  EXPECT_EQ(m.fft(4).size(), 4u);
  const Mesh1d copy = m;  // the copy carries the last result
  EXPECT_EQ(copy.fft_out, m.fft_out);
}

// The real-to-complex transform gives the first n / 2 + 1 entries of the complex one, and its
// inverse returns n times the samples, for even and odd lengths with factors 2, 3, 5 and 7.
TEST(MeshFft, RealTransformsMatchTheComplexOne)
{
  for (size_t n : {1u, 2u, 7u, 12u, 35u, 64u, 90u}) {
    std::vector<double> x(n);
    for (size_t j = 0; j < n; ++j)
      x[j] = std::sin(1.3 * double(j * j) + 0.2);
    std::vector<cplx> xc(x.begin(), x.end()), full(n), half(n / 2 + 1);
    // Sign -1 selects the forward transform, the same convention as fft_r2c_1d, which makes the
    // bins directly comparable.
    Quolvar::fft_1d(xc.data(), full.data(), n, -1);
    Quolvar::fft_r2c_1d(x.data(), half.data(), n);
    for (size_t k = 0; k <= n / 2; ++k)  // round-off of sums of n terms of size 1
      EXPECT_NEAR(std::abs(half[k] - full[k]), 0.0, 1e-15 * double(n)) << "n " << n << " k " << k;
    std::vector<double> back(n);
    // The complex-to-real transform does not normalise, so the samples come back multiplied by n;
    // the check divides by n.
    Quolvar::fft_c2r_1d(half.data(), back.data(), n);
    for (size_t j = 0; j < n; ++j)
      EXPECT_NEAR(back[j] / double(n), x[j], 1e-14) << "n " << n << " j " << j;
  }
}

// The least length of a zero-padded transform with no prime factor above 5, against a search.
TEST(MeshFft, FastLengthIsTheLeastProductOfTwoThreeAndFive)
{
  // Removes every factor of 2, 3 and 5; a remainder of 1 means m has no larger prime factor.
  auto smooth = [](size_t m) {
    for (size_t p : {2u, 3u, 5u})
      while (m % p == 0)
        m /= p;
    return m == 1;
  };
  for (size_t n = 0; n <= 3000; ++n) {
    // The search starts at 1 even for n = 0, so a request for length 0 must return 1.
    size_t m = std::max<size_t>(n, 1);
    while (!smooth(m))
      ++m;
    EXPECT_EQ(Quolvar::fft_fast_length(n), m) << n;
  }
  EXPECT_EQ(Quolvar::fft_fast_length(20000002), 20155392u);  // 2^10 3^9, where 2 x 10000001 = 2 x 11 x 909091
}

// ---------------------------------------------------------------------------------------------
// Two- and three-dimensional cubic B-splines and their derivatives

template <typename F>
static Mesh3d_CINT fill3d(size_t nx, size_t ny, size_t nz, F f)
{
  // Samples f at the integer node indices, so node coordinates equal indices with unit spacing,
  // and returns the cubic interpolant of those samples.
  Mesh3d m(nx, ny, nz);
  for (size_t i = 0; i < nx; ++i)
    for (size_t j = 0; j < ny; ++j)
      for (size_t k = 0; k < nz; ++k)
        m.elem(i, j, k) = f(double(i), double(j), double(k));
  return Mesh3d_CINT(m);
}

// 1-D cubic evaluation of samples g(0..n-1) at u, the reference for separable products.
template <typename F>
static double cubic1d(size_t n, F g, double u, int order = 0)
{
  // order 0 gives the value and 1 the first derivative; any other order gives the second
  // derivative.
  Mesh1d m(n);
  for (size_t i = 0; i < n; ++i)
    m.data[i] = g(double(i));
  const Mesh1d_CINT c(m);
  return order == 0 ? c(u) : order == 1 ? c.deriv(u) : c.deriv2(u);
}

// Axis sizes, including the short axes (1, 2, 3 nodes) that use the polynomial through their
// nodes.
struct Sizes { size_t nx, ny, nz; };
static void PrintTo(const Sizes &s, std::ostream *os) { *os << s.nx << 'x' << s.ny << 'x' << s.nz; }
class Tricubic : public ::testing::TestWithParam<Sizes> {};

TEST_P(Tricubic, ReproducesLinearDataWithExactGradientAndZeroCurvature)
{
  // On an axis with a single node every fraction maps to coordinate 0, the only point inside. The
  // derivative along that axis is expected to be 0 rather than the data's slope.
  const auto [nx, ny, nz] = GetParam();
  const double a = 1.5, b = -0.75, c = 2.25, d = 0.5;
  const auto m = fill3d(nx, ny, nz, [&](double i, double j, double k) { return a + b * i + c * j + d * k; });
  const double tol = 1e-12;
  for (double fx : {0.0, 0.13, 0.5, 0.99, 1.0})
    for (double fy : {0.0, 0.37, 1.0})
      for (double fz : {0.0, 0.71, 1.0}) {
        const double x = fx * (nx - 1.0), y = fy * (ny - 1.0), z = fz * (nz - 1.0);
        EXPECT_NEAR(m(x, y, z), a + b * x + c * y + d * z, tol);
        EXPECT_NEAR(m.deriv_x(x, y, z), nx > 1 ? b : 0.0, tol);
        EXPECT_NEAR(m.deriv_y(x, y, z), ny > 1 ? c : 0.0, tol);
        EXPECT_NEAR(m.deriv_z(x, y, z), nz > 1 ? d : 0.0, tol);
        for (double v : {m.deriv2_x2(x, y, z), m.deriv2_y2(x, y, z), m.deriv2_z2(x, y, z),
                         m.deriv2_xy(x, y, z), m.deriv2_xz(x, y, z), m.deriv2_yz(x, y, z)})
          EXPECT_NEAR(v, 0.0, tol);
      }
  // Just outside any axis, or NaN: zero for every operation.
  for (auto p : {StaticVector<3>(-1e-12, 0, 0), StaticVector<3>(nx - 1 + 1e-12, 0, 0),
                 StaticVector<3>(0, ny - 1 + 1e-9, 0), StaticVector<3>(0, 0, -1e-12), StaticVector<3>(0, NaN, 0)}) {
    EXPECT_EQ(m(p[0], p[1], p[2]), 0.0);
    EXPECT_EQ(m.deriv_x(p[0], p[1], p[2]), 0.0);
    EXPECT_EQ(m.deriv2_yz(p[0], p[1], p[2]), 0.0);
  }
}

TEST_P(Tricubic, SeparableProductIsProductOfOneDimensionalSplines)
{
  // The tensor-product weights factor axis by axis, so a product of 1-D functions must interpolate
  // as the product of their 1-D splines, and derivatives act on one factor only.
  const auto [nx, ny, nz] = GetParam();
  auto f = [](double i) { return 1.0 + i * i; };
  auto g = [](double j) { return std::cos(0.7 * j); };
  auto h = [](double k) { return 2.0 - 0.3 * k * k * k; };
  const auto m = fill3d(nx, ny, nz, [&](double i, double j, double k) { return f(i) * g(j) * h(k); });
  for (double x : {0.0, 0.4, 1.0, 1.9, nx - 1.0})
    for (double y : {0.0, 0.5, ny - 1.0})
      for (double z : {0.25, nz - 1.0}) {
        // Fixed points such as x = 1.9 lie past the last node of the short axes (for example nx =
        // 2), so they are skipped.
        if (x > nx - 1.0 || y > ny - 1.0 || z > nz - 1.0)
          continue;
        const double fx = cubic1d(nx, f, x), gy = cubic1d(ny, g, y), hz = cubic1d(nz, h, z);
        const double scale = 1e-13 * std::max(1.0, std::abs(fx * gy * hz)) * 10;
        EXPECT_NEAR(m(x, y, z), fx * gy * hz, scale);
        EXPECT_NEAR(m.deriv_x(x, y, z), cubic1d(nx, f, x, 1) * gy * hz, scale * 10);
        EXPECT_NEAR(m.deriv_z(x, y, z), fx * gy * cubic1d(nz, h, z, 1), scale * 10);
        EXPECT_NEAR(m.deriv2_y2(x, y, z), fx * cubic1d(ny, g, y, 2) * hz, scale * 10);
        EXPECT_NEAR(m.deriv2_xz(x, y, z), cubic1d(nx, f, x, 1) * gy * cubic1d(nz, h, z, 1), scale * 10);
      }
}
// The sizes include axes of 3, 2 and 1 nodes, which take the low-order polynomial forms.
INSTANTIATE_TEST_SUITE_P(Cases, Tricubic, ::testing::Values(
    Sizes{6, 5, 4}, Sizes{4, 7, 5}, Sizes{3, 5, 4}, Sizes{5, 2, 4}, Sizes{4, 4, 1}, Sizes{1, 3, 2}));

TEST(Tricubic3d, CornersInteriorNodesAndSecondDifferences)
{
  const size_t N = 6;
  const auto sq = fill3d(N, 4, 4, [](double i, double, double) { return i * i; });
  // Along the derivative axis: forward difference at node 0, central inside, backward at the end.
  for (size_t h = 0; h < N; ++h) {
    const double x = double(h);
    // For i^2 the expected slopes are: forward difference 1 - 0 = 1 at node 0, central difference
    // ((h+1)^2 - (h-1)^2) / 2 = 2h inside, and backward difference 25 - 16 = 9 = 2N - 3 at the
    // last node.
    const double d1 = h == 0 ? 1.0 : h == N - 1 ? 2.0 * N - 3.0 : 2.0 * h;
    // The second derivative is zero at both ends and 2 at interior nodes, and it varies linearly
    // in between.
    const double d2 = (h == 0 || h == N - 1) ? 0.0 : 2.0;
    EXPECT_NEAR(sq.deriv_x(x, 1.5, 2.0), d1, 1e-12) << h;
    EXPECT_NEAR(sq.deriv2_x2(x, 3.0, 0.0), d2, 1e-12) << h;
  }
  EXPECT_NEAR(sq.deriv2_x2(0.25, 1, 1), 0.5, 1e-12);  // 2t on the first interval
  EXPECT_NEAR(sq.deriv2_x2(4.75, 1, 1), 0.5, 1e-12);  // 2(1 - t) on the last
  // At node 3: (4 + 4 * 9 + 16) / 6 = 56 / 6, which is 9 + 1/3.
  EXPECT_NEAR(sq(3.0, 0.0, 3.0), 9.0 + 1.0 / 3.0, 1e-12);  // interior node smoothed
  // Approaching node 1 from the first interval meets the interior rule there.
  EXPECT_NEAR(sq.deriv_x(1.0 - 1e-9, 2, 2), sq.deriv_x(1.0, 2, 2), 1e-8);
  EXPECT_NEAR(sq.deriv_x(N - 1 - 1e-9, 2, 2), sq.deriv_x(N - 1.0, 2, 2), 1e-8);

  // For i * j the mixed xy derivative is 1 everywhere, corners included, and there is no curvature
  // in x or coupling with z.
  const auto ij = fill3d(5, 6, 4, [](double i, double j, double) { return i * j; });
  for (auto p : {StaticVector<3>(0, 0, 0), StaticVector<3>(4, 5, 3), StaticVector<3>(2.3, 0.6, 1.1)}) {
    EXPECT_NEAR(ij.deriv2_xy(p[0], p[1], p[2]), 1.0, 1e-12);
    EXPECT_NEAR(ij.deriv2_xz(p[0], p[1], p[2]), 0.0, 1e-12);
    EXPECT_NEAR(ij.deriv2_x2(p[0], p[1], p[2]), 0.0, 1e-12);
  }
  // Corner samples: the far corner exactly, the first up to the division by 6.
  const auto r = fill3d(4, 5, 6, [](double i, double j, double k) { return 1.0 + std::sin(i + 2 * j + 3 * k); });
  EXPECT_EQ(r(3, 4, 5), r.elem(3, 4, 5));
  EXPECT_NEAR(r(0, 0, 0), r.elem(0, 0, 0), 1e-15);
}

TEST(Tricubic3d, ValueIsC2AcrossIntervalBorders)
{
  const auto m = fill3d(7, 4, 4, [](double i, double j, double k) { return std::exp(0.3 * i) * (1 + j) + k * k * i; });
  // The value and its first two derivatives must agree within 1e-5 on both sides of each interior
  // node 1..5, 1e-7 away.
  const double e = 1e-7;
  for (double x : {1.0, 2.0, 3.0, 4.0, 5.0}) {
    EXPECT_NEAR(m(x - e, 1.2, 2.3), m(x + e, 1.2, 2.3), 1e-5);
    EXPECT_NEAR(m.deriv_x(x - e, 1.2, 2.3), m.deriv_x(x + e, 1.2, 2.3), 1e-5);
    EXPECT_NEAR(m.deriv2_x2(x - e, 1.2, 2.3), m.deriv2_x2(x + e, 1.2, 2.3), 1e-5);
  }
  // Derivative is the exact derivative of the value (central difference, step 1e-5).
  for (double x : {0.3, 2.5, 5.8}) {
    // Central differences of the value, and of the z derivative, confirm that the derivative
    // functions are exact derivatives of the same spline.
    const double fd = (m(x + 1e-5, 2.2, 1.7) - m(x - 1e-5, 2.2, 1.7)) / 2e-5;
    EXPECT_NEAR(m.deriv_x(x, 2.2, 1.7), fd, 1e-6);
    const double fd2 = (m.deriv_z(x, 2.2, 1.7 + 1e-5) - m.deriv_z(x, 2.2, 1.7 - 1e-5)) / 2e-5;
    EXPECT_NEAR(m.deriv2_z2(x, 2.2, 1.7), fd2, 1e-6);
  }
}

TEST(Tricubic3d, VectorAndCellSamplesAreComponentWise)
{
  TMesh3d<StaticVector<4>> v(5, 4, 6);
  TMesh3d<Plasma::Cell> cells(5, 4, 6);
  Mesh3d comp[4];
  for (auto &c : comp)
    c = Mesh3d(5, 4, 6);
  for (size_t i = 0; i < 5; ++i)
    for (size_t j = 0; j < 4; ++j)
      for (size_t k = 0; k < 6; ++k) {
        // Each sample's four components are also written into the cell's density and P and into
        // four separate scalar meshes. Component-wise agreement can then be checked against scalar
        // splines.
        const StaticVector<4> s(std::sin(i + j), double(i * k), std::cos(0.5 * k), 1.0 * j * j);
        v.elem(i, j, k) = s;
        cells.elem(i, j, k).density = s[0];
        cells.elem(i, j, k).P = StaticVector<3>(s[1], s[2], s[3]);
        for (int c = 0; c < 4; ++c)
          comp[c].elem(i, j, k) = s[c];
      }
  const TMesh3d_CINT<StaticVector<4>> vc(v);
  const TMesh3d_CINT<Plasma::Cell> cc(cells);
  const double x = 2.3, y = 1.6, z = 4.4;
  const auto val = vc(x, y, z), dy = vc.deriv_y(x, y, z), dzz = vc.deriv2_z2(x, y, z);
  const auto cell = cc(x, y, z);
  for (int c = 0; c < 4; ++c) {
    const Mesh3d_CINT s(comp[c]);
    EXPECT_NEAR(val[c], s(x, y, z), 1e-14);
    EXPECT_NEAR(dy[c], s.deriv_y(x, y, z), 1e-14);
    EXPECT_NEAR(dzz[c], s.deriv2_z2(x, y, z), 1e-14);
    EXPECT_NEAR(c == 0 ? cell.density : cell.P[c - 1], s(x, y, z), 1e-14);
  }
  // x = 5 lies past the last of 5 nodes (index 4), and z = 6 past the last of 6, so both give
  // zero.
  EXPECT_EQ(cc(5, 0, 0).density, 0.0);
  EXPECT_EQ(vc.deriv_x(0, 0, 6), StaticVector<4>());

  TMesh2d<StaticVector<2, cplx>> m2(4, 5);
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 5; ++j)
      m2.elem(i, j) = StaticVector<2, cplx>(cplx(i, j), cplx(2.0 * j, -1.0));
  const TMesh2d_CINT<StaticVector<2, cplx>> c2(m2);
  // Linear complex data are reproduced: the first component is x + i y and the second is 2y - i.
  const auto q = c2(1.7, 3.2);  // linear data reproduced
  EXPECT_NEAR(std::abs(q[0] - cplx(1.7, 3.2)), 0.0, 1e-13);
  EXPECT_NEAR(std::abs(q[1] - cplx(6.4, -1.0)), 0.0, 1e-13);
  // x just past 3, the last of 4 nodes, gives zero.
  EXPECT_EQ(c2(3.0000001, 0)[0], cplx(0.0));
}

// Any length, primes and lengths past the plan cache included, against the direct sum.
TEST(MeshFft, MatchesDirectDftForEveryLength)
{
  for (size_t n = 1; n <= 80; ++n) {
    ComplexMesh1d m(n);
    for (size_t j = 0; j < n; ++j)
      m.data[j] = cplx(std::sin(1.0 + 0.7 * j), std::cos(0.3 * j * j));
    const std::vector<cplx> got = m.fft();
    for (size_t k = 0; k < n; ++k) {
      cplx want = 0.0;
      for (size_t j = 0; j < n; ++j)
        want += m.data[j] * std::polar(1.0, -2.0 * M_PI * double(j * k % n) / double(n));
      ASSERT_NEAR(std::abs(got[k] - want), 0.0, 1e-12 * n) << "n = " << n << ", k = " << k;
    }
  }
}

// Different meshes transformed from several threads at once (plans made concurrently).
TEST(MeshFft, ConcurrentTransformsOfDifferentMeshes)
{
  const size_t nthreads = 6;
  std::vector<Mesh1d> meshes;
  for (size_t c = 0; c < 48; ++c) {
    // Lengths 97 + 13c make 48 distinct sizes, and padding to 2n + 1 gives 48 distinct transform
    // lengths for the plans.
    Mesh1d m(97 + 13 * c);
    for (size_t j = 0; j < m.n; ++j)
      m.data[j] = std::cos(0.1 * j * (c + 1));
    meshes.push_back(m);
  }
  std::vector<std::vector<cplx>> serial, parallel(meshes.size());
  for (const auto &m : meshes)
    serial.push_back(m.fft(2 * m.n + 1));
  // Each index range [lo, hi) goes to one thread, so each mesh and its output slot are touched by
  // one thread only. The results must equal the serial ones exactly.
  parallel_for(nthreads, size_t(0), meshes.size(), [&](size_t, size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c)
      parallel[c] = meshes[c].fft(2 * meshes[c].n + 1);
  });
  for (size_t c = 0; c < meshes.size(); ++c)
    EXPECT_EQ(parallel[c], serial[c]) << c;
}

// Sizes whose node count overflows or exceeds any memory are refused with an exception that
// names them, before anything is allocated; a refused resize leaves the mesh as it was.
TEST(MeshSizes, BeyondMemoryIsRefusedByName)
{
  // 2^40 cubed, 2^62 * 4 * 4 and 4 * 2^62 * 2^62 all overflow size_t, so the node count cannot
  // even be formed.
  const size_t huge = size_t(1) << 40, overflow = size_t(1) << 62;
  struct Case { size_t nx, ny, nz; };
  for (const Case &c : {Case{huge, huge, huge}, Case{overflow, 4, 4}, Case{4, overflow, overflow}}) {
    try {
      TMesh3d<double> m(c.nx, c.ny, c.nz);
      ADD_FAILURE() << "no exception for " << c.nx << " x " << c.ny << " x " << c.nz;
    } catch (const Quolvar::size_error &e) {
      // The message must quote the axis names followed by nx's value.
      EXPECT_NE(std::string(e.what()).find("'nx' x 'ny' x 'nz' = " + std::to_string(c.nx)), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW((TMesh2d<double>(overflow, 8)), Quolvar::size_error);
  TMesh3d<double> m(3, 4, 5);
  m.elem(2, 3, 4) = 7.0;
  // The refused resize must leave the sizes, the 60 stored nodes and their values as they were.
  EXPECT_THROW(m.resize(overflow, 4, 4), Quolvar::size_error);
  EXPECT_EQ(m.nx, 3u);
  EXPECT_EQ(m.data.size(), 60u);
  EXPECT_EQ(m.elem(2, 3, 4), 7.0);
}
