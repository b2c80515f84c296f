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

  // Live objects of the probe classes below, to check that proxies destroy what they own.
  inline int &live_probe_count() { static int n = 0; return n; }

  inline int live_probes() { return live_probe_count(); }

  // A value class: owned outright by its proxy.
  class Probe {
  public:
    double value = 0.0;
    Probe() { ++live_probe_count(); }
    explicit Probe(double v) : value(v) { ++live_probe_count(); }
    Probe(const Probe &o) : value(o.value) { ++live_probe_count(); }
    ~Probe() { --live_probe_count(); }
    double get() const { return value; }
    void set(double v) { value = v; }
  };

  // A class held through std::shared_ptr, with a derived class.
  class SharedProbe {
  public:
    double value = 0.0;
    SharedProbe() { ++live_probe_count(); }
    explicit SharedProbe(double v) : value(v) { ++live_probe_count(); }
    virtual ~SharedProbe() { --live_probe_count(); }
    double get() const { return value; }
  };
  class DerivedProbe : public SharedProbe {
  public:
    explicit DerivedProbe(double v) : SharedProbe(v) {}
  };

  inline double read_probe(const Probe &p) { return p.value; }
  inline double read_shared(std::shared_ptr<SharedProbe> p) { return p ? p->get() : -1.0; }
  inline long use_count(std::shared_ptr<SharedProbe> p) { return p ? p.use_count() - 1 : 0; }  // without this argument's own share
  inline std::shared_ptr<SharedProbe> same_shared(std::shared_ptr<SharedProbe> p) { return p; }
  inline Probe copy_probe(const Probe &p) { return p; }
  inline const char *echo_text(const char *s) { return s; }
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
%rename(_live_probes) QuolvarTesting::live_probes;
%rename(_Probe) QuolvarTesting::Probe;
%rename(_SharedProbe) QuolvarTesting::SharedProbe;
%rename(_DerivedProbe) QuolvarTesting::DerivedProbe;
%rename(_read_probe) QuolvarTesting::read_probe;
%rename(_read_shared) QuolvarTesting::read_shared;
%rename(_use_count) QuolvarTesting::use_count;
%rename(_same_shared) QuolvarTesting::same_shared;
%rename(_copy_probe) QuolvarTesting::copy_probe;
%rename(_echo_text) QuolvarTesting::echo_text;
%shared_ptr(QuolvarTesting::SharedProbe)
%shared_ptr(QuolvarTesting::DerivedProbe)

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
  int live_probes();

  class Probe {
  public:
    Probe();
    Probe(double v);
    double get() const;
    void set(double v);
  };
  class SharedProbe {
  public:
    SharedProbe(double v);
    virtual ~SharedProbe();
    double get() const;
  };
  class DerivedProbe : public SharedProbe {
  public:
    DerivedProbe(double v);
  };
  double read_probe(const Probe &p);
  double read_shared(std::shared_ptr<SharedProbe> p);
  long use_count(std::shared_ptr<SharedProbe> p);
  std::shared_ptr<SharedProbe> same_shared(std::shared_ptr<SharedProbe> p);
  Probe copy_probe(const Probe &p);
  const char *echo_text(const char *s);
}
