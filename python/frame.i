// The binding frame shared by every interface file: standard typemaps, the exception policy
// and the NumPy interface.
%include <stdint.i>
%include <std_string.i>
%include <std_shared_ptr.i>
%include <exception.i>

%{
#include <new>
#include <stdexcept>
#include <system_error>
%}

// A library exception never ends the process: it arrives as a Python exception. A Python
// error left pending by a Python callback during the call wins over any other report.
%exception {
  try {
    $action
  } catch (const std::bad_alloc &e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, e.what());
    SWIG_fail;
  } catch (const std::invalid_argument &e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, e.what());
    SWIG_fail;
  } catch (const std::exception &e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    SWIG_fail;
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Quolvar: tracking interrupted by an exception");
    SWIG_fail;
  }
  if (PyErr_Occurred()) SWIG_fail;
}

// NumPy's interface is imported once at module execution; a failure fails the import with the
// Python error instead of ending the process.
%init %{
  if (_import_array() < 0) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    return -1;
  }
%}

// The object of a method is never None (nor a handle whose object was deleted): the library
// is not called on a missing object; the call raises the argument's TypeError. delete_<Class>
// keeps accepting None (nothing to destroy).
%typemap(check, noblock=1) SWIGTYPE *self {
  if (!$1 && std::char_traits<char>::compare("$symname", "delete_", 7) != 0) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}
