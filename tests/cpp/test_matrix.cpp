/*
 * Checks the dense matrix and the fixed-size vector and matrix types: column sample standard
 * deviation, row-major storage with independent copies, vector algebra with real and complex
 * elements, and row-order construction.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "MatrixNd.hh"
#include "StaticVector.hh"

TEST(MatrixNd, SampleStandardDeviationOfAColumn)
{
  // An empty matrix, like a single row, gives 0 rather than dividing by n - 1 = 0.
  EXPECT_EQ(MatrixNd(0, 3).get_std_column(1), 0.0);
  MatrixNd one(1, 2);
  one << 4.0, 5.0;
  EXPECT_EQ(one.get_std_column(0), 0.0);
  MatrixNd two(2, 2);
  two << 1.0, 3.0,
         4.0, 3.0;
  // Values 1 and 4: mean 2.5, squared deviations sum to 4.5, over n - 1 = 1 gives sqrt(4.5) = 3 /
  // sqrt(2).
  EXPECT_DOUBLE_EQ(two.get_std_column(0), 3.0 / std::sqrt(2.0));  // divisor n - 1
  EXPECT_EQ(two.get_std_column(1), 0.0);
  MatrixNd column(5, 1);
  column << 1, 2, 3, 4, 5;
  // Mean 3, squared deviations sum to 10, over 4 gives 2.5.
  EXPECT_DOUBLE_EQ(column.get_std_column(0), std::sqrt(2.5));
}

TEST(MatrixNd, RowMajorValueSemantics)
{
  MatrixNd a(2, 3);
  a << 1, 2, 3, 4, 5, 6;
  EXPECT_EQ(a.data()[1 * 3 + 2], 6.0);  // (i, j) at i * cols + j
  MatrixNd b = a;
  b(0, 0) = -1.0;
  EXPECT_EQ(a(0, 0), 1.0);
}

TEST(StaticVector, ArithmeticAndGeometry)
{
  const Vector3d zero;
  EXPECT_EQ(zero, Vector3d(0, 0, 0));  // default construction zero-fills
  const Vector3d x(1, 0, 0), y(0, 1, 0);
  EXPECT_EQ(cross(x, y), Vector3d(0, 0, 1));
  EXPECT_EQ(dot(Vector3d(1, 2, 3), Vector3d(4, -5, 6)), 12.0);
  EXPECT_EQ(norm(Vector3d(3, 4, 12)), 13.0);
  EXPECT_EQ(0.5 * (x + y) - y / 2.0, Vector3d(0.5, 0, 0));
  // complex samples weighted by real interpolation weights
  using C2 = StaticVector<2, std::complex<double>>;
  const C2 a(std::complex<double>(1, 2), std::complex<double>(0, -1));
  // Weights summing to 1 must return a itself.
  const C2 s = a * 0.25 + a * 0.75;
  EXPECT_EQ(s[0], std::complex<double>(1, 2));
  EXPECT_EQ(s[1], std::complex<double>(0, -1));
}

TEST(StaticMatrix, RowOrderConstruction)
{
  const StaticMatrix<3, 3> m(1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_EQ(m(0, 2), 3.0);
  EXPECT_EQ(m(2, 0), 7.0);
  // Flat index 5 is row 1, column 2 in row-major order.
  EXPECT_EQ(m.data()[5], 6.0);
}
