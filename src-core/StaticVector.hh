// Fixed-size vectors and matrices held in place (no heap storage), passed by value in the
// innermost loops: 3-vectors of positions [mm], velocities [c] and fields, four-vectors
// (c*t, x, y, z), and the multi-component samples of field meshes (real or complex).
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>

// Elements sit in a std::array inside the object, so copying a vector copies every element.
template <size_t N, typename T = double>
class StaticVector {
  std::array<T, N> v{};  // zero-filled by default construction
public:
  StaticVector() = default;
  // This constructor accepts exactly N arguments and only when N > 1, converting each one to T, so
  // Vector3d(1, 2, 3) holds 1.0, 2.0, 3.0. A one-element vector uses the explicit constructor
  // instead, so a bare scalar never converts to it implicitly.
  template <typename... Args, typename = std::enable_if_t<sizeof...(Args) == N && (N > 1)>>
  StaticVector(Args... args) : v{T(args)...} {}
  explicit StaticVector(const T &a) requires(N == 1) : v{a} {}

  static constexpr size_t size() { return N; }
  // i must be below N, because std::array's operator[] does not check it.
  T &operator[](size_t i) { return v[i]; }
  const T &operator[](size_t i) const { return v[i]; }
  T &operator()(size_t i) { return v[i]; }
  const T &operator()(size_t i) const { return v[i]; }
  T *data() { return v.data(); }
  const T *data() const { return v.data(); }

  StaticVector &operator+=(const StaticVector &o) { for (size_t i = 0; i < N; ++i) v[i] += o.v[i]; return *this; }
  StaticVector &operator-=(const StaticVector &o) { for (size_t i = 0; i < N; ++i) v[i] -= o.v[i]; return *this; }
  // The factor is a double, so a complex vector is scaled by a real number.
  StaticVector &operator*=(double a) { for (auto &x : v) x *= a; return *this; }
  StaticVector &operator/=(double a) { for (auto &x : v) x /= a; return *this; }
  // The left operand is taken by value, and that copy is changed and returned.
  friend StaticVector operator+(StaticVector a, const StaticVector &b) { return a += b; }
  friend StaticVector operator-(StaticVector a, const StaticVector &b) { return a -= b; }
  friend StaticVector operator-(StaticVector a) { for (auto &x : a.v) x = -x; return a; }
  friend StaticVector operator*(StaticVector a, double s) { return a *= s; }
  friend StaticVector operator*(double s, StaticVector a) { return a *= s; }
  friend StaticVector operator/(StaticVector a, double s) { return a /= s; }
  // Elements are compared exactly, with no tolerance.
  friend bool operator==(const StaticVector &a, const StaticVector &b) { return a.v == b.v; }
};

using Vector3d = StaticVector<3>;

// Only double vectors are accepted, and the products are summed in index order.
template <size_t N> inline double dot(const StaticVector<N> &a, const StaticVector<N> &b)
{
  double s = 0.0;
  for (size_t i = 0; i < N; ++i)
    s += a[i] * b[i];
  return s;
}
template <size_t N> inline double norm_sqr(const StaticVector<N> &a) { return dot(a, a); }
template <size_t N> inline double norm(const StaticVector<N> &a) { return std::sqrt(dot(a, a)); }
inline Vector3d cross(const Vector3d &a, const Vector3d &b)
{
  // For example, (1,0,0) x (0,1,0) gives z = 1*1 - 0*0 = 1, which is (0,0,1).
  return Vector3d(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}

template <size_t ROWS, size_t COLS, typename T = double>
class StaticMatrix {
  std::array<T, ROWS * COLS> m{};  // row after row: (i, j) at i * COLS + j
public:
  StaticMatrix() = default;
  // The values are taken in row order, so StaticMatrix<2,2>(1, 2, 3, 4) stores 3 at (1,0), index
  // 1*2+0 = 2.
  template <typename... Args, typename = std::enable_if_t<sizeof...(Args) == ROWS * COLS>>
  StaticMatrix(Args... args) : m{T(args)...} {}
  static constexpr size_t rows() { return ROWS; }
  static constexpr size_t cols() { return COLS; }
  // i must be below ROWS and j below COLS, and neither is checked.
  T &operator()(size_t i, size_t j) { return m[i * COLS + j]; }
  const T &operator()(size_t i, size_t j) const { return m[i * COLS + j]; }
  T *data() { return m.data(); }
  const T *data() const { return m.data(); }
};
