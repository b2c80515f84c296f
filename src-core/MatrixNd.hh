// Dense, dynamically sized matrices and vectors of doubles. MatrixNd is row-major: element
// (i, j) at i * cols + j, one particle per row in phase-space tables. Both inherit Eigen's
// whole interface.
#pragma once

#include <cstddef>

#include <Eigen/Dense>

class MatrixNd : public Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> {
  using Base = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
public:
  MatrixNd() = default;
  MatrixNd(size_t rows, size_t cols) : Base(Eigen::Index(rows), Eigen::Index(cols)) {}
  template <typename Other> MatrixNd(const Eigen::MatrixBase<Other> &other) : Base(other) {}
  template <typename Other> MatrixNd &operator=(const Eigen::MatrixBase<Other> &other)
  {
    Base::operator=(other);
    return *this;
  }
  // Sample standard deviation of column j (divisor n - 1); 0 for fewer than two rows.
  double get_std_column(size_t j) const;
};

class VectorNd : public Eigen::Matrix<double, Eigen::Dynamic, 1> {
  using Base = Eigen::Matrix<double, Eigen::Dynamic, 1>;
public:
  VectorNd() = default;
  explicit VectorNd(size_t n) : Base(Eigen::Index(n)) {}
  template <typename Other> VectorNd(const Eigen::MatrixBase<Other> &other) : Base(other) {}
  template <typename Other> VectorNd &operator=(const Eigen::MatrixBase<Other> &other)
  {
    Base::operator=(other);
    return *this;
  }
};

// One-element vector that serves as a default argument; its value is never read.
extern VectorNd DefaultVectorNd;
