// Meshes cross the interface as NumPy arrays: float64 for real meshes, complex128 for complex
// ones, with the array's shape as node counts and the last index fastest (array element
// [i, j, k] is node (i, j, k)). Conversions copy on the calling thread.
%{
#include <complex>
#include "Meshes.hh"
#include "SizeCheck.hh"

namespace mesh_numpy {
  template <typename T> constexpr int npy_type();
  template <> constexpr int npy_type<double>() { return NPY_DOUBLE; }
  template <> constexpr int npy_type<std::complex<double>>() { return NPY_CDOUBLE; }

  inline const char *not_an_array_message(int rank)
  {
    return rank == 1 ? "Expected a one-dimensional NumPy array"
         : rank == 2 ? "Expected a two-dimensional NumPy array"
                     : "Expected a three-dimensional NumPy array";
  }

  // Lists, tuples and other sequences convert as NumPy converts them (texts do not).
  inline bool is_array_like(PyObject *obj)
  {
    return obj && (PyArray_Check(obj) || (PySequence_Check(obj) && !PyUnicode_Check(obj) && !PyBytes_Check(obj) &&
                                          !PyByteArray_Check(obj)));
  }

  // A row-major contiguous array of exactly `rank` dimensions and the element type of T, or
  // nullptr with the Python error set (TypeError for a non-array; a ValueError naming the
  // dimensions expected when NumPy refuses the conversion).
  template <typename T>
  PyArrayObject *request(PyObject *obj, int rank)
  {
    if (!is_array_like(obj)) {
      PyErr_SetString(PyExc_TypeError, not_an_array_message(rank));
      return nullptr;
    }
    PyArray_Descr *descr = PyArray_DescrFromType(npy_type<T>());  // reference stolen below
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(
        PyArray_FromAny(obj, descr, rank, rank, NPY_ARRAY_CARRAY | NPY_ARRAY_ENSUREARRAY, nullptr));
    if (!a && (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError))) {
      PyObject *etype, *value, *trace;
      PyErr_Fetch(&etype, &value, &trace);
      PyObject *reason = value ? PyObject_Str(value) : nullptr;
      const char *why = reason ? PyUnicode_AsUTF8(reason) : nullptr;
      if (!why)
        PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "expected a mesh of %d dimension%s (numbers); %s", rank, rank == 1 ? "" : "s",
                   why ? why : "the argument does not convert");
      Py_XDECREF(reason);
      Py_XDECREF(etype);
      Py_XDECREF(value);
      Py_XDECREF(trace);
    }
    return a;
  }

  // The mesh's own allocation may fail (a huge array): a Python error, never an exception
  // escaping the argument conversion, which runs outside the call's exception handler.
  inline void set_error_from_current_exception()
  {
    try {
      throw;
    } catch (const Quolvar::size_error &e) {  // names the mesh's sizes
      PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc &) {
      PyErr_SetString(PyExc_MemoryError, "not enough memory for the mesh argument");
    } catch (const std::exception &e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "mesh argument conversion interrupted by an exception");
    }
  }

  template <typename T>
  bool from_numpy(PyObject *obj, TMesh1d<T> &mesh)
  {
    PyArrayObject *a = request<T>(obj, 1);
    if (!a)
      return false;
    try {
      mesh = TMesh1d<T>(size_t(PyArray_DIM(a, 0)));
      const T *p = static_cast<const T *>(PyArray_DATA(a));
      std::copy(p, p + mesh.data.size(), mesh.data.begin());
    } catch (...) {
      Py_DECREF(a);
      set_error_from_current_exception();
      return false;
    }
    Py_DECREF(a);
    return true;
  }
  template <typename T>
  bool from_numpy(PyObject *obj, TMesh2d<T> &mesh)
  {
    PyArrayObject *a = request<T>(obj, 2);
    if (!a)
      return false;
    try {
      mesh = TMesh2d<T>(size_t(PyArray_DIM(a, 0)), size_t(PyArray_DIM(a, 1)));
      const T *p = static_cast<const T *>(PyArray_DATA(a));
      std::copy(p, p + mesh.data.size(), mesh.data.begin());
    } catch (...) {
      Py_DECREF(a);
      set_error_from_current_exception();
      return false;
    }
    Py_DECREF(a);
    return true;
  }
  template <typename T>
  bool from_numpy(PyObject *obj, TMesh3d<T> &mesh)
  {
    PyArrayObject *a = request<T>(obj, 3);
    if (!a)
      return false;
    try {
      mesh = TMesh3d<T>(size_t(PyArray_DIM(a, 0)), size_t(PyArray_DIM(a, 1)), size_t(PyArray_DIM(a, 2)));
      const T *p = static_cast<const T *>(PyArray_DATA(a));
      std::copy(p, p + mesh.data.size(), mesh.data.begin());
    } catch (...) {
      Py_DECREF(a);
      set_error_from_current_exception();
      return false;
    }
    Py_DECREF(a);
    return true;
  }

  // The sample index of position i of a mesh, as the array argument spells it.
  template <typename T, typename A> std::string sample_index(const TMesh1d<T, A> &, size_t i) { return "[" + std::to_string(i) + "]"; }
  template <typename T, typename A> std::string sample_index(const TMesh2d<T, A> &m, size_t i)
  {
    return "[" + std::to_string(i / m.ny) + ", " + std::to_string(i % m.ny) + "]";
  }
  template <typename T, typename A> std::string sample_index(const TMesh3d<T, A> &m, size_t i)
  {
    return "[" + std::to_string(i / (m.ny * m.nz)) + ", " + std::to_string(i / m.nz % m.ny) + ", " +
           std::to_string(i % m.nz) + "]";
  }
  inline bool finite_sample(double v) { return std::isfinite(v); }
  inline bool finite_sample(const std::complex<double> &v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }
  inline double first_nonfinite_part(double v) { return v; }
  inline double first_nonfinite_part(const std::complex<double> &v)
  {
    return std::isfinite(v.real()) ? v.imag() : v.real();
  }

  // Every sample of a mesh given to a constructor or setter is checked as a number of an array
  // argument is (the finite check of frame.i); the first refused sample is named with its index
  // and value. False with a ValueError set when one is refused.
  template <typename Mesh>
  bool finite_samples(const char *function, const char *parameter, int argnum, const Mesh &mesh)
  {
    const size_t n = mesh.data.size();
    for (size_t i = 0; i < n; ++i) {
      if (finite_sample(mesh.data[i]))
        continue;
      const double v = first_nonfinite_part(mesh.data[i]);
      if (!QuolvarPython::nonfinite_sample_refused(function, v))
        continue;
      QuolvarPython::ReportedErrors reported_errors;
      Quolvar::error(Quolvar::ErrorKind::Argument) << "in method '" << function << "', argument " << argnum << ": "
                                                   << parameter << sample_index(mesh, i) << " = " << v
                                                   << " must be a finite number; nothing is changed\n";
      reported_errors.raise();
      return false;
    }
    return true;
  }

  // A new contiguous array of the given shape holding the samples, or nullptr with the error set.
  template <typename T, typename Alloc>
  PyObject *to_numpy(const std::vector<T, Alloc> &data, int rank, const npy_intp *shape)
  {
    PyObject *a = PyArray_SimpleNew(rank, const_cast<npy_intp *>(shape), npy_type<T>());
    if (!a)
      return nullptr;
    std::copy(data.begin(), data.end(), static_cast<T *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(a))));
    return PyArray_Return(reinterpret_cast<PyArrayObject *>(a));
  }
  template <typename T, typename Alloc>
  PyObject *to_numpy(const TMesh1d<T, Alloc> &m)
  {
    const npy_intp shape[1] = {npy_intp(m.n)};
    return to_numpy(m.data, 1, shape);
  }
  template <typename T, typename Alloc>
  PyObject *to_numpy(const TMesh2d<T, Alloc> &m)
  {
    const npy_intp shape[2] = {npy_intp(m.nx), npy_intp(m.ny)};
    return to_numpy(m.data, 2, shape);
  }
  template <typename T, typename Alloc>
  PyObject *to_numpy(const TMesh3d<T, Alloc> &m)
  {
    const npy_intp shape[3] = {npy_intp(m.nx), npy_intp(m.ny), npy_intp(m.nz)};
    return to_numpy(m.data, 3, shape);
  }
}
%}

// Typemaps for the six mesh types, by value and by const reference, in and out.
%define QUOLVAR_MESH_TYPEMAPS(MESH)
%typemap(in) const MESH & (MESH temp) {
  if (!mesh_numpy::from_numpy($input, temp)) {
    QuolvarPython::name_failed_argument("$symname", $argnum, "$1_name");
    SWIG_fail;
  }
  $1 = &temp;
}
%typemap(in) MESH {
  if (!mesh_numpy::from_numpy($input, $1)) {
    QuolvarPython::name_failed_argument("$symname", $argnum, "$1_name");
    SWIG_fail;
  }
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER) const MESH &, MESH {
  $1 = mesh_numpy::is_array_like($input) ? 1 : 0;
}
%typemap(check, fragment="quolvar_finite_arguments") const MESH & {
  if (!mesh_numpy::finite_samples("$symname", "$1_name", $argnum, *$1)) SWIG_fail;
}
%typemap(check, fragment="quolvar_finite_arguments") MESH {
  if (!mesh_numpy::finite_samples("$symname", "$1_name", $argnum, $1)) SWIG_fail;
}
%typemap(out) MESH {
  $result = mesh_numpy::to_numpy($1);
  if (!$result) SWIG_fail;
}
%typemap(out) const MESH & {
  $result = mesh_numpy::to_numpy(*$1);
  if (!$result) SWIG_fail;
}
%enddef

QUOLVAR_MESH_TYPEMAPS(Mesh1d)
QUOLVAR_MESH_TYPEMAPS(Mesh2d)
QUOLVAR_MESH_TYPEMAPS(Mesh3d)
QUOLVAR_MESH_TYPEMAPS(ComplexMesh1d)
QUOLVAR_MESH_TYPEMAPS(ComplexMesh2d)
QUOLVAR_MESH_TYPEMAPS(ComplexMesh3d)
QUOLVAR_MESH_TYPEMAPS(TMesh1d<double>)
QUOLVAR_MESH_TYPEMAPS(TMesh2d<double>)
QUOLVAR_MESH_TYPEMAPS(TMesh3d<double>)
QUOLVAR_MESH_TYPEMAPS(TMesh1d<std::complex<double> >)
QUOLVAR_MESH_TYPEMAPS(TMesh2d<std::complex<double> >)
QUOLVAR_MESH_TYPEMAPS(TMesh3d<std::complex<double> >)

// Internal hook for the binding's own tests: a mesh in, the same mesh out. Not part of the
// module's interface.
%{
static Mesh1d _mesh1d_roundtrip(const Mesh1d &m) { return m; }
static Mesh2d _mesh2d_roundtrip(const Mesh2d &m) { return m; }
static Mesh3d _mesh3d_roundtrip(const Mesh3d &m) { return m; }
static ComplexMesh1d _complex_mesh1d_roundtrip(const ComplexMesh1d &m) { return m; }
static ComplexMesh2d _complex_mesh2d_roundtrip(const ComplexMesh2d &m) { return m; }
static ComplexMesh3d _complex_mesh3d_roundtrip(const ComplexMesh3d &m) { return m; }
%}
Mesh1d _mesh1d_roundtrip(const Mesh1d &m);
Mesh2d _mesh2d_roundtrip(const Mesh2d &m);
Mesh3d _mesh3d_roundtrip(const Mesh3d &m);
ComplexMesh1d _complex_mesh1d_roundtrip(const ComplexMesh1d &m);
ComplexMesh2d _complex_mesh2d_roundtrip(const ComplexMesh2d &m);
ComplexMesh3d _complex_mesh3d_roundtrip(const ComplexMesh3d &m);
