// Truncated power series in N variables to order M: the library's local derivative engine.
//
// A series holds the S = binomial(N+M, N) plain polynomial coefficients of the monomials
// x0^e0 x1^e1 (x2^e2) of total degree <= M, in the order of the exponent table E (blocks of
// ascending degree; within a degree by e0 + (M+1) e1 + (M+1)^2 e2 ascending). Position 0 is the
// value, positions 1..N the first derivatives; a coefficient of x0^2 is half the second
// derivative (no factorial weights). A series is a plain array on the stack; products walk the
// product table R, built once at load and read-only afterwards (safe on any thread).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "StaticVector.hh"

template <size_t N, size_t M, typename T = double>
class TPSA {
public:
  using Exponents = std::array<char, N>;  // exponent of each variable
  struct Product {
    uint64_t k, i, j;  // coefficient k receives a[i] * b[j]
  };

  static constexpr size_t compute_M()
  {
    // exponent arrays of N digits 0..M whose sum is at most M
    size_t count = 0, total = 1;
    for (size_t n = 0; n < N; ++n)
      total *= M + 1;
    for (size_t i = 0; i < total; ++i) {
      size_t sum = 0, v = i;
      for (size_t n = 0; n < N; ++n, v /= M + 1)
        sum += v % (M + 1);
      if (sum <= M)
        ++count;
    }
    return count;
  }
  static constexpr size_t S = compute_M();

  static std::vector<Exponents> E;  // S entries: the monomial at each position
  static std::vector<Product> R;    // every (i, j) whose exponent sum is held, i then j ascending
  static const T null;               // read through a lookup of a monomial beyond the order
  static int initialized;            // initialised from init_TPSA() at load: builds the tables

  static int init_E()
  {
    std::map<size_t, std::vector<Exponents>> by_degree;
    size_t total = 1;
    for (size_t n = 0; n < N; ++n)
      total *= M + 1;
    for (size_t i = 0; i < total; ++i) {
      Exponents e{};
      size_t sum = 0, v = i;
      for (size_t n = 0; n < N; ++n, v /= M + 1) {
        e[n] = char(v % (M + 1));
        sum += size_t(e[n]);
      }
      if (sum <= M)
        by_degree[sum].push_back(e);
    }
    for (auto &[degree, list] : by_degree)
      E.insert(E.end(), list.begin(), list.end());
    return 0;
  }
  static int init_R()
  {
    for (size_t i = 0; i < E.size(); ++i)
      for (size_t j = 0; j < E.size(); ++j) {
        Exponents sum;
        for (size_t n = 0; n < N; ++n)
          sum[n] = char(E[i][n] + E[j][n]);
        const size_t k = find(sum);
        if (k < S)
          R.push_back(Product{k, i, j});
      }
    return 0;
  }
  static int init_TPSA()
  {
    init_E();
    init_R();
    return 0;
  }
  // Position of the monomial e, or S when the instance does not hold it (linear search).
  static size_t find(const Exponents &e)
  {
    for (size_t k = 0; k < E.size(); ++k)
      if (E[k] == e)
        return k;
    return S;
  }

private:
  std::array<T, S> c;

public:
  TPSA() : c{} {}
  TPSA(const T &x) : c{} { c[0] = x; }
  // Variable v at the point x: value x, unit first-order term of v.
  TPSA(const T &x, unsigned long v) : c{}
  {
    c[0] = x;
    if (v + 1 < S)
      c[v + 1] = T(1);
  }
  // Value x plus the unit monomial e (none for the zero exponent or one beyond the order).
  TPSA(const T &x, const Exponents &e) : c{}
  {
    c[0] = x;
    const size_t k = find(e);
    if (k > 0 && k < S)
      c[k] = T(1);
  }
  TPSA &da(unsigned long v)
  {
    c.fill(T(0));
    if (v + 1 < S)
      c[v + 1] = T(1);
    return *this;
  }
  TPSA &da(const Exponents &e)
  {
    c.fill(T(0));
    const size_t k = find(e);
    if (k > 0 && k < S)
      c[k] = T(1);
    return *this;
  }
  TPSA &operator=(const T &x)
  {
    c.fill(T(0));
    c[0] = x;
    return *this;
  }

  const T &get0() const { return c[0]; }
  StaticVector<N, T> get1() const
  {
    StaticVector<N, T> g;
    for (size_t n = 0; n < N; ++n)
      g[n] = c[n + 1];
    return g;
  }
  // N*N consecutive coefficients from position N+1, row by row (zeros for first order).
  StaticMatrix<N, N, T> get2() const
  {
    StaticMatrix<N, N, T> h;
    if constexpr (M >= 2)
      for (size_t i = 0; i < N * N; ++i)
        h.data()[i] = c[N + 1 + i];
    return h;
  }
  T &operator[](int k) { return c[size_t(k)]; }
  const T &operator[](int k) const { return c[size_t(k)]; }
  const T &operator[](const Exponents &e) const
  {
    const size_t k = find(e);
    return k < S ? c[k] : null;
  }
  T &operator[](const Exponents &e)
  {
    const size_t k = find(e);
    if (k < S)
      return c[k];
    T &d = dummy();
    d = T(0);
    return d;
  }
  // Scratch value written through a lookup of a monomial beyond the order: part of no series,
  // one per thread so that concurrent users never share it.
  static T &dummy()
  {
    thread_local T scratch = T(0);
    return scratch;
  }
  T *data() { return c.data(); }
  const T *data() const { return c.data(); }

  bool operator==(const TPSA &b) const
  {
    for (size_t k = 0; k < S; ++k)
      if (!(c[k] == b.c[k]))
        return false;
    return true;
  }
  bool operator!=(const TPSA &b) const { return !(*this == b); }

  TPSA &operator+=(const T &s) { c[0] += s; return *this; }
  TPSA &operator-=(const T &s) { c[0] -= s; return *this; }
  TPSA &operator*=(const T &s) { for (auto &x : c) x *= s; return *this; }
  TPSA &operator/=(const T &s) { for (auto &x : c) x /= s; return *this; }
  TPSA &operator+=(const TPSA &b) { for (size_t k = 0; k < S; ++k) c[k] += b.c[k]; return *this; }
  TPSA &operator-=(const TPSA &b) { for (size_t k = 0; k < S; ++k) c[k] -= b.c[k]; return *this; }

  // Truncated product; the result is built apart, so b may be this series.
  static TPSA product(const TPSA &a, const TPSA &b)
  {
    TPSA t;
    for (const Product &p : R) {
      const T ab = a.c[p.i] * b.c[p.j];
      t.c[p.k] += ab;
    }
    return t;
  }
  TPSA &operator*=(const TPSA &b)
  {
    *this = product(*this, b);
    return *this;
  }
  // this / b: 1/b by the geometric series of 1/(b0 (1 + u)), u = (b - b0) / b0, then a product.
  TPSA &operator/=(const TPSA &b)
  {
    const T b0 = b.c[0];
    TPSA u;
    for (size_t k = 1; k < S; ++k)
      u.c[k] = b.c[k] / b0;
    const T inv = T(1) / b0;
    TPSA r(M % 2 == 0 ? inv : -inv);
    for (size_t n = M; n-- > 0;) {
      r = product(r, u);
      r.c[0] += n % 2 == 0 ? inv : -inv;
    }
    *this = product(*this, r);
    return *this;
  }

  std::string print() const
  {
    std::ostringstream os;
    os << std::fixed << std::setprecision(17);
    for (size_t k = 0; k < S; ++k) {
      if (k > 0 && c[k] == T(0))
        continue;
      os << ' ' << std::setw(20) << c[k];
      for (size_t n = 0; n < N; ++n)
        os << ' ' << int(E[k][n]);
      os << "\n";
    }
    return os.str();
  }
  std::string print_R() const
  {
    std::ostringstream os;
    const auto digits = [&os](const Exponents &e) {
      for (size_t n = 0; n < N; ++n)
        os << int(e[n]);
    };
    for (const Product &p : R) {
      digits(E[p.k]);
      os << " <- ";
      digits(E[p.i]);
      os << ' ';
      digits(E[p.j]);
      os << "\n";
    }
    return os.str();
  }
};

template <size_t N, size_t M, typename T> std::vector<typename TPSA<N, M, T>::Exponents> TPSA<N, M, T>::E;
template <size_t N, size_t M, typename T> std::vector<typename TPSA<N, M, T>::Product> TPSA<N, M, T>::R;
template <size_t N, size_t M, typename T> const T TPSA<N, M, T>::null = T(0);
template <size_t N, size_t M, typename T> int TPSA<N, M, T>::initialized = TPSA<N, M, T>::init_TPSA();

template <size_t N, size_t M, typename T>
inline TPSA<N, M, T> operator+(TPSA<N, M, T> a, const TPSA<N, M, T> &b) { return a += b; }
template <size_t N, size_t M, typename T>
inline TPSA<N, M, T> operator-(TPSA<N, M, T> a, const TPSA<N, M, T> &b) { return a -= b; }
template <size_t N, size_t M, typename T>
inline TPSA<N, M, T> operator*(const TPSA<N, M, T> &a, const TPSA<N, M, T> &b) { return TPSA<N, M, T>::product(a, b); }
template <size_t N, size_t M, typename T>
inline TPSA<N, M, T> operator/(TPSA<N, M, T> a, const TPSA<N, M, T> &b) { return a /= b; }

// Square root by the binomial series of s sqrt(1 + u), s = sqrt(x0), u = (x - x0) / x0.
template <size_t N, size_t M, typename T>
inline TPSA<N, M, T> sqrt(const TPSA<N, M, T> &x)
{
  const T x0 = x[0];
  TPSA<N, M, T> u;
  for (size_t k = 1; k < TPSA<N, M, T>::S; ++k)
    u[int(k)] = x[int(k)] / x0;
  const T s = std::sqrt(x0);
  std::array<T, M + 1> a;
  a[0] = s;
  if constexpr (M >= 1)
    a[1] = s * 0.5;
  for (size_t n = 2; n <= M; ++n)
    a[n] = ((-a[n - 1]) * double(2 * n - 3)) * 0.5 / double(n);
  TPSA<N, M, T> r(a[M]);
  for (size_t n = M; n-- > 0;) {
    r = TPSA<N, M, T>::product(r, u);
    r[0] += a[n];
  }
  return r;
}

namespace tpsa_detail {
  // f(x0) + f'(x0) (x - x0) for a first-order series.
  template <size_t N, typename T>
  inline TPSA<N, 1, T> first_order(const TPSA<N, 1, T> &x, T value, T derivative)
  {
    TPSA<N, 1, T> u = x;
    u[0] = T(0);
    TPSA<N, 1, T> r(derivative);
    r = TPSA<N, 1, T>::product(r, u);
    r[0] += value;
    return r;
  }
}

template <size_t N, typename T> inline TPSA<N, 1, T> cos(const TPSA<N, 1, T> &x)
{
  const T s = std::sin(x[0]), c = std::cos(x[0]);
  return tpsa_detail::first_order(x, c, -s);
}
template <size_t N, typename T> inline TPSA<N, 1, T> sin(const TPSA<N, 1, T> &x)
{
  const T s = std::sin(x[0]), c = std::cos(x[0]);
  return tpsa_detail::first_order(x, s, c);
}
template <size_t N, typename T> inline TPSA<N, 1, T> sinh(const TPSA<N, 1, T> &x)
{
  return tpsa_detail::first_order(x, std::sinh(x[0]), std::cosh(x[0]));
}
template <size_t N, typename T> inline TPSA<N, 1, T> cosh(const TPSA<N, 1, T> &x)
{
  return tpsa_detail::first_order(x, std::cosh(x[0]), std::sinh(x[0]));
}

// The instances of the library; their tables are built at load, in this order.
extern template class TPSA<3, 6>;
extern template class TPSA<3, 5>;
extern template class TPSA<3, 4>;
extern template class TPSA<3, 3>;
extern template class TPSA<2, 6>;
extern template class TPSA<2, 5>;
extern template class TPSA<2, 4>;
extern template class TPSA<2, 3>;
extern template class TPSA<3, 1>;
