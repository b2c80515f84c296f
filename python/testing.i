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
  // Returns its argument itself: the matrix made from the array goes straight back out.
  inline const MatrixNd &matrix_cref_roundtrip(const MatrixNd &M) { return M; }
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

  // A field pair: E = (1, 2, 3), B = (4, 5, 6).
  inline std::pair<StaticVector<3>, StaticVector<3>> field_pair()
  {
    return {StaticVector<3>(1.0, 2.0, 3.0), StaticVector<3>(4.0, 5.0, 6.0)};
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

  // A library operation that calls back into Python and does not look at the outcome (then
  // optionally fails itself): the callback's error must reach the caller.
  inline void call_back(PyObject *f, bool then_throw)
  {
    PyObject *r = PyObject_CallNoArgs(f);
    Py_XDECREF(r);
    if (then_throw)
      throw std::runtime_error("failed after the callback");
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
  inline double read_probe_pointer(const Probe *required) { return required->value; }
  inline double read_shared(std::shared_ptr<SharedProbe> p) { return p ? p->get() : -1.0; }
  inline long use_count(std::shared_ptr<SharedProbe> p) { return p ? p.use_count() - 1 : 0; }  // without this argument's own share
  inline std::shared_ptr<SharedProbe> same_shared(std::shared_ptr<SharedProbe> p) { return p; }
  inline Probe copy_probe(const Probe &p) { return p; }
  inline const char *echo_text(const char *s) { return s; }
  inline const char *echo_nullable_text(const char *maybe) { return maybe; }
  inline std::string invalid_utf8() { return "ab\xff"; }
  inline bool negate(bool b) { return !b; }

  // Most specific results: 0 an empty pointer, 1 a SharedProbe, 2 a DerivedProbe.
  inline std::shared_ptr<SharedProbe> make_probe(int kind)
  {
    if (kind == 1) return std::make_shared<SharedProbe>(1.0);
    if (kind == 2) return std::make_shared<DerivedProbe>(2.0);
    return nullptr;
  }
  inline std::vector<std::shared_ptr<SharedProbe>> make_probes()
  {
    return {make_probe(2), make_probe(1), make_probe(0), make_probe(2)};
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
%rename(_field_pair) QuolvarTesting::field_pair;
%apply std::pair<StaticVector<3,double>,StaticVector<3,double> > FIELD_PAIR { std::pair<StaticVector<3,double>,StaticVector<3,double> > field_pair };
%rename(_raise) QuolvarTesting::raise;
%rename(_call_back) QuolvarTesting::call_back;
%rename(_live_probes) QuolvarTesting::live_probes;
%rename(_Probe) QuolvarTesting::Probe;
%rename(_SharedProbe) QuolvarTesting::SharedProbe;
%rename(_DerivedProbe) QuolvarTesting::DerivedProbe;
%rename(_read_probe) QuolvarTesting::read_probe;
%rename(_read_probe_pointer) QuolvarTesting::read_probe_pointer;
%apply SWIGTYPE *NONNULL { const QuolvarTesting::Probe *required };
%rename(_read_shared) QuolvarTesting::read_shared;
%rename(_use_count) QuolvarTesting::use_count;
%rename(_same_shared) QuolvarTesting::same_shared;
%rename(_copy_probe) QuolvarTesting::copy_probe;
%rename(_echo_text) QuolvarTesting::echo_text;
%rename(_echo_nullable_text) QuolvarTesting::echo_nullable_text;
%rename(_invalid_utf8) QuolvarTesting::invalid_utf8;
%rename(_negate) QuolvarTesting::negate;
%apply const char *NULLABLE { const char *maybe };
%rename(_make_probe) QuolvarTesting::make_probe;
%rename(_make_probes) QuolvarTesting::make_probes;
%shared_ptr(QuolvarTesting::SharedProbe)
%shared_ptr(QuolvarTesting::DerivedProbe)

namespace QuolvarTesting {
  MatrixNd matrix_roundtrip(MatrixNd M);
  const MatrixNd &matrix_cref_roundtrip(const MatrixNd &M);
  VectorNd vector_roundtrip(const VectorNd &v);
  std::vector<double> double_list_roundtrip(const std::vector<double> &v);
  std::vector<std::complex<double> > complex_list_roundtrip(const std::vector<std::complex<double> > &v);
  StaticVector<3> vector3_roundtrip(const StaticVector<3> &v);
  StaticVector<4> vector4_roundtrip(StaticVector<4> v);
  StaticMatrix<4,4> static_matrix44();
  std::vector<MatrixNd> table(const MatrixNd &M, size_t bunches);
  std::pair<StaticVector<3,double>,StaticVector<3,double> > field_pair();
  std::string which(size_t);
  std::string which(double);
  std::string which(const std::string &);
  std::string which(const MatrixNd &);
  void raise(const std::string &kind);
  void call_back(PyObject *f, bool then_throw);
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
  double read_probe_pointer(const Probe *required);
  double read_shared(std::shared_ptr<SharedProbe> p);
  long use_count(std::shared_ptr<SharedProbe> p);
  std::shared_ptr<SharedProbe> same_shared(std::shared_ptr<SharedProbe> p);
  Probe copy_probe(const Probe &p);
  const char *echo_text(const char *s);
  const char *echo_nullable_text(const char *maybe);
  std::string invalid_utf8();
  bool negate(bool b);
}

// A most-specific list of one class, for the test of the mechanism (DerivedProbe listed, its
// base not: a plain SharedProbe gives None, as a plain Element does).
%quolvar_most_specific_results(QuolvarTesting::SharedProbe)
%quolvar_specific_class(TestProbe, QuolvarTesting::SharedProbe, 1, QuolvarTesting::DerivedProbe)
%apply std::shared_ptr<QuolvarTesting::SharedProbe> MOST_SPECIFIC { std::shared_ptr<QuolvarTesting::SharedProbe> make_probe };
%apply std::vector<std::shared_ptr<QuolvarTesting::SharedProbe> > MOST_SPECIFIC { std::vector<std::shared_ptr<QuolvarTesting::SharedProbe> > make_probes };
namespace QuolvarTesting {
  std::shared_ptr<SharedProbe> make_probe(int kind);
  std::vector<std::shared_ptr<SharedProbe> > make_probes();
}

// Release paths of a library object whose adapter holds its Python instance (tests of the
// adapters in tests/python/test_adapters.py): the library may let go of its last share after
// the interpreter has been finalised, or on a thread that does not hold the interpreter lock.
%{
#include <thread>

namespace QuolvarTesting {
  // Shares kept by the process itself; what is still held at exit is released by static
  // destruction after the interpreter's finalisation (as a process-wide library object would be).
  inline std::vector<std::shared_ptr<Element>> &process_shares()
  {
    static std::vector<std::shared_ptr<Element>> shares;
    return shares;
  }
  inline void hold(std::shared_ptr<Element> e) { process_shares().push_back(std::move(e)); }

  // Drops the held shares on a new thread, while this thread waits without the interpreter lock.
  inline void release_held_on_thread()
  {
    std::vector<std::shared_ptr<Element>> held;
    held.swap(process_shares());
    std::thread worker([&held]() { held.clear(); });
    Py_BEGIN_ALLOW_THREADS
    worker.join();
    Py_END_ALLOW_THREADS
  }

  // The next line on the warning and error channels prints even if it repeats the last one or
  // was said once already.
  inline void forget_last_line() { Quolvar::warning(0); }
}
%}
%rename(_hold) QuolvarTesting::hold;
%rename(_forget_last_line) QuolvarTesting::forget_last_line;
%rename(_release_held_on_thread) QuolvarTesting::release_held_on_thread;
namespace QuolvarTesting {
  void hold(std::shared_ptr<Element> e);
  void release_held_on_thread();
  void forget_last_line();
}
