// Internal hooks for the binding's own tests (tests/python/test_binding.py); not part of the
// user interface. Their names start with an underscore. They exercise the array conversions
// in both directions, the overload order of array parameters and the exception policy,
// without depending on any physics class.
%{
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "MatrixNd.hh"
#include "StaticVector.hh"

namespace QuolvarTesting {
  inline MatrixNd matrix_roundtrip(MatrixNd M) { return M; }
  inline MatrixNd matrix_cref_roundtrip(const MatrixNd &M) { return M; }
  inline VectorNd vector_roundtrip(const VectorNd &v) { return v; }
  inline std::vector<double> double_list_roundtrip(const std::vector<double> &v) { return v; }
  inline std::vector<std::complex<double>> complex_list_roundtrip(const std::vector<std::complex<double>> &v) { return v; }
  inline StaticVector<3> vector3_roundtrip(const StaticVector<3> &v) { return v; }
  inline StaticVector<4> vector4_roundtrip(StaticVector<4> v) { return v; }
  // The 4 x 4 matrix whose element (i, j) is 10*i + j.
  inline StaticMatrix<4, 4> static_matrix44()
  {
    StaticMatrix<4, 4> m;
    for (size_t i = 0; i < 4; ++i)
      for (size_t j = 0; j < 4; ++j)
        m(i, j) = double(10 * i + j);
    return m;
  }
  // A table of `bunches` copies of M, bunch k offset by k (a transport table in miniature).
  inline std::vector<MatrixNd> table(const MatrixNd &M, size_t bunches)
  {
    std::vector<MatrixNd> t;
    for (size_t k = 0; k < bunches; ++k) {
      t.emplace_back(M);
      t.back().array() += double(k);
    }
    return t;
  }

  // Overload order: the name of the candidate that ran.
  inline std::string which(size_t) { return "size_t"; }
  inline std::string which(double) { return "double"; }
  inline std::string which(const std::string &) { return "string"; }
  inline std::string which(const MatrixNd &) { return "MatrixNd"; }

  // Throws the exception named by `kind`, as a library call would.
  inline void raise(const std::string &kind)
  {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "invalid_argument") throw std::invalid_argument("bad argument");
    if (kind == "out_of_range") throw std::out_of_range("error: index out of range");
    if (kind == "runtime_error") throw std::runtime_error("something failed");
    if (kind == "int") throw 42;
  }
}
%}

%rename(_matrix_roundtrip) QuolvarTesting::matrix_roundtrip;
%rename(_matrix_cref_roundtrip) QuolvarTesting::matrix_cref_roundtrip;
%rename(_vector_roundtrip) QuolvarTesting::vector_roundtrip;
%rename(_double_list_roundtrip) QuolvarTesting::double_list_roundtrip;
%rename(_complex_list_roundtrip) QuolvarTesting::complex_list_roundtrip;
%rename(_vector3_roundtrip) QuolvarTesting::vector3_roundtrip;
%rename(_vector4_roundtrip) QuolvarTesting::vector4_roundtrip;
%rename(_static_matrix44) QuolvarTesting::static_matrix44;
%rename(_table) QuolvarTesting::table;
%rename(_which) QuolvarTesting::which;
%rename(_raise) QuolvarTesting::raise;

namespace QuolvarTesting {
  MatrixNd matrix_roundtrip(MatrixNd M);
  MatrixNd matrix_cref_roundtrip(const MatrixNd &M);
  VectorNd vector_roundtrip(const VectorNd &v);
  std::vector<double> double_list_roundtrip(const std::vector<double> &v);
  std::vector<std::complex<double> > complex_list_roundtrip(const std::vector<std::complex<double> > &v);
  StaticVector<3> vector3_roundtrip(const StaticVector<3> &v);
  StaticVector<4> vector4_roundtrip(StaticVector<4> v);
  StaticMatrix<4,4> static_matrix44();
  std::vector<MatrixNd> table(const MatrixNd &M, size_t bunches);
  std::string which(size_t);
  std::string which(double);
  std::string which(const std::string &);
  std::string which(const MatrixNd &);
  void raise(const std::string &kind);
}
