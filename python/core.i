// Process-wide state, constants, unit factors, thread counts and the random engine.
%{
#include "Quolvar.hh"
#include "Plasma.hh"
#include "interrupt.hh"

// Ctrl-C during a long library loop: the loops ask on the calling thread, which holds the
// interpreter lock; the signal handler's KeyboardInterrupt (or any Python error already pending)
// stays set and is raised when the call returns. A call that waits without the lock takes it
// back to ask; any other thread without the lock has nothing to ask.
static bool quolvar_python_interrupt_pending()
{
  if (PyGILState_Check())
    return PyErr_CheckSignals() != 0 || PyErr_Occurred() != nullptr;
  PyThreadState *&state = QuolvarPython::released_state;
  if (!state)
    return false;
  PyEval_RestoreThread(state);
  const bool pending = PyErr_CheckSignals() != 0 || PyErr_Occurred() != nullptr;
  state = PyEval_SaveThread();
  return pending;
}
// A callback that ended with KeyboardInterrupt was stopped by the user, not by a fault of its own.
static bool quolvar_python_keyboard_interrupt() { return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0; }
%}

// The library's version (one source with cvar.version, __version__ and the package metadata).
%constant const char *QUOLVAR_VERSION = QUOLVAR_VERSION_TEXT;

%init %{
  Quolvar::init_quolvar("python");
  Quolvar::set_interrupt_check(&quolvar_python_interrupt_pending);
  Quolvar::set_interrupt_query(&quolvar_python_keyboard_interrupt);
%}

%{
#include <climits>

#include "ThreadCount.hh"
%}

// number_of_threads takes an int from 1 to the CPUs this process may run on: a larger one is
// lowered to that with a warning, a smaller one refused (ValueError) and the count kept.
%typemap(varin, fragment="quolvar_numpy_number") size_t number_of_threads {
  PyObject *count = PyLong_Check($input) ? $input : QuolvarPython::numpy_scalar_number($input, true);
  if (!count) {
    %variable_fail(SWIG_TypeError, "$type", "$name");
  }
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(count, &overflow);
  std::string written;
  if (overflow != 0) {  // beyond long long: named as written
    n = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    PyObject *text = PyObject_Str(count);
    const char *utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    written = utf8 ? utf8 : "";
    Py_XDECREF(text);
    PyErr_Clear();
  }
  if (count != $input)
    Py_DECREF(count);
  QuolvarPython::ReportedErrors reported_errors;
  Quolvar::set_number_of_threads(n, written.empty() ? nullptr : written.c_str());
  if (reported_errors.raise())
    SWIG_fail;
}

// The module variables of cvar, in this order.
namespace Quolvar {
  %immutable;
  extern std::string version;
  extern size_t max_number_of_threads;
  %mutable;
  extern size_t number_of_threads;
  extern std::shared_ptr<SpaceCharge> SC_engine;
  %immutable;
  extern const double clight;
  extern const double muonmass;
  extern const double protonmass;
  extern const double electronmass;
  extern const double muonlifetime;
  extern const double s;
  extern const double ms;
  extern const double us;
  extern const double ns;
  extern const double ps;
  extern const double fs;
  extern const double C;
  extern const double mC;
  extern const double uC;
  extern const double nC;
  extern const double pC;
  extern const double electron_anomalous_magnetic_moment;
  extern const double proton_anomalous_magnetic_moment;
  extern const double muon_anomalous_magnetic_moment;
  %mutable;
}

// The library's version, by the name Python packages give it.
%pythoncode %{
__version__ = _Quolvar.cvar.version
%}

// The plasma (and its class-level null_cell of cvar) is declared in cooling.i.

// Selection and seeding of the process-wide random engine.
namespace Quolvar {
  /// Chooses the process-wide random engine: "mt19937", "ranlux24_base", "ranlux48_base", "ranlux24", "ranlux48" or "knuth_b"; an unknown name raises ValueError and leaves it unchanged.
  void rng_set(const char *name);
  /// Name of the process-wide random engine.
  const char *rng_get();
  /// Seeds the process-wide random engine (results are then reproducible whatever the thread count). Random effects inside tracking draw one key per call from it and give each particle a stream of its own, keyed by its id (and, among particles sharing an id, its place among them).
  void rng_set_seed(unsigned long seed);
}
