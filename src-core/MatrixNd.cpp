/*
 * Holds the shared default vector and computes a column's sample standard deviation in two passes:
 * the mean first, then the squared deviations from it.
 */
#include "MatrixNd.hh"

#include <cmath>
#include <vector>

VectorNd DefaultVectorNd(1);

double MatrixNd::get_std_column(size_t j) const
{
  const size_t n = size_t(rows());
  if (n < 2)
    return 0.0;
  std::vector<double> col(n);
  for (size_t i = 0; i < n; ++i)
    col[i] = (*this)(Eigen::Index(i), Eigen::Index(j));
  double sum = 0.0;
  for (double x : col)
    sum += x;
  const double mean = sum / double(n);
  double ss = 0.0;
  for (double x : col)
    ss += (x - mean) * (x - mean);
  // For example, rows 1 and 3 give mean 2 and ss 2, so the result is sqrt(2 / 1).
  return std::sqrt(ss / double(n - 1));
}
