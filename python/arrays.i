// NumPy arrays in and out of the library's dense types.
//
// Argument conversions (typemaps "in"):
//   MatrixNd (by value, const &, const *)        matrix_from_numpy
//   VectorNd (by value, const &, const *)        vector_from_numpy
//   std::vector<double> (by value, const &)      double_list_from_numpy
//   std::vector<std::complex<double>> (value, const &)   complex_list_from_numpy
//   StaticVector<3> a.k.a. Vector3d (value, const &, const *)   vector3_from_numpy
//   StaticVector<4> (value, const &, const *)    vector4_from_numpy
// (The spelled-out StaticVector<3,double> / StaticVector<4,double> take the same typemaps.)
// Result conversions (typemaps "out", by value and by const reference):
//   MatrixNd -> float64 (rows, cols); VectorNd, std::vector<double> -> float64 (n, 1);
//   std::vector<std::complex<double>> -> complex128 (n, 1); StaticVector<3> -> (3, 1);
//   StaticVector<4> -> (4, 1); StaticMatrix<4,4> -> (4, 4);
//   std::vector<MatrixNd> (one matrix per bunch) -> table_to_numpy: (0, 0, 0), (r, c) or (m, r, c).
//
// Named result typemap: std::pair<StaticVector<3,double>,StaticVector<3,double> > FIELD_PAIR
//   -> [E, B], two float64 arrays of shape (3) (see its %apply example below).
// C++ helpers for hand-written code: matrix_from_numpy, matrix_to_numpy, table_to_numpy,
//   vector_from_numpy, double_list_from_numpy, complex_list_from_numpy, vector3_from_numpy,
//   vector4_from_numpy, vector_to_numpy, double_list_to_numpy, complex_list_to_numpy,
//   vector3_to_numpy, vector4_to_numpy, static_matrix_to_numpy, flat_to_numpy (1-d, no scalar
//   return), field_pair_to_numpy, append_result.
//
// Overload order: objects are tested first (precedence 0), then integers, floating-point
// numbers and texts; array-valued parameters come last (SWIG_TYPECHECK_DOUBLE_ARRAY and
// above) and are not tested, so the candidate taking an array is the fallback of its count.
// Lists, tuples and other sequences of numbers convert as NumPy converts them; a value of the
// wrong shape (or that does not convert to numbers) is refused with a ValueError naming the
// expected shape, which an overloaded call passes on as it stands.
//
// Matrices are copied row by row on the worker pool (numpy_copy.hh); everything else is
// copied on the calling thread. The C++ helpers in namespace QuolvarPython can be called from
// hand-written wrapper code (%extend, adapters) of any other interface file.

%{
#include <complex>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "MatrixNd.hh"
#include "SizeCheck.hh"
#include "StaticVector.hh"
#include "numpy_copy.hh"

namespace QuolvarPython {

  static bool is_sequence(PyObject *obj);

  // The first item of a nested sequence (at most `depth` levels) that is not a number, as a new
  // reference; null when there is none.
  static PyObject *first_non_number(PyObject *obj, int depth)
  {
    if (depth > 0 && is_sequence(obj)) {
      const Py_ssize_t n = PySequence_Size(obj);
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PySequence_GetItem(obj, i);
        if (!item)
          return nullptr;
        PyObject *culprit = first_non_number(item, depth - 1);
        Py_DECREF(item);
        if (culprit)
          return culprit;
      }
      return nullptr;
    }
    if (PyNumber_Check(obj) && !PyUnicode_Check(obj) && !PyBytes_Check(obj))
      return nullptr;
    Py_INCREF(obj);
    return obj;
  }

  // A sequence given for numbers holds numbers only: NumPy would read None as NaN and the text
  // '2' as 2.0. False with a ValueError naming the first item that is not a number; true (and
  // nothing set) otherwise, or when NumPy cannot read the sequence (the request below says why).
  static bool refuse_non_numbers(PyObject *obj, int mindim, int maxdim, const char *expected)
  {
    PyArrayObject *probe = (PyArrayObject *)PyArray_FromAny(obj, nullptr, mindim, maxdim, 0, nullptr);
    if (!probe) {
      PyErr_Clear();
      return true;
    }
    const char kind = PyArray_DESCR(probe)->kind;
    Py_DECREF(probe);
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c')
      return true;
    PyObject *culprit = first_non_number(obj, maxdim);
    PyErr_Clear();
    if (!culprit)
      return true;  // items of a kind NumPy reads as objects, all numbers: the request decides
    PyErr_Format(PyExc_ValueError, "expected %s; %R is not a number", expected, culprit);
    Py_DECREF(culprit);
    return false;
  }

  // The array request of every argument conversion: NumPy's general conversion with a wanted
  // element type and 1..maxdim dimensions, safe casting only (no forced cast), a base-class
  // ndarray as result. Matrices are read through the strides, so they only need aligned,
  // native-order data; vectors and lists ask for row-major contiguous data as well.
  // A refused conversion says what was expected: the ValueError "expected <expected>; <NumPy's
  // reason>" (a ValueError, so that an overloaded call shows it instead of its list of signatures).
  static PyArrayObject *request_array(PyObject *obj, int type, int mindim, int maxdim, bool contiguous,
                                      const char *expected)
  {
    int flags = NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED | NPY_ARRAY_ENSUREARRAY;
    if (contiguous)
      flags |= NPY_ARRAY_C_CONTIGUOUS;
    if (!PyArray_Check(obj) && !refuse_non_numbers(obj, mindim, maxdim, expected))
      return nullptr;
    PyArrayObject *a = (PyArrayObject *)PyArray_FromAny(obj, PyArray_DescrFromType(type), mindim, maxdim, flags, nullptr);
    if (!a && PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyObject *etype, *value, *trace;
      PyErr_Fetch(&etype, &value, &trace);
      PyObject *reason = value ? PyObject_Str(value) : nullptr;
      const char *why = reason ? PyUnicode_AsUTF8(reason) : nullptr;
      if (!why)
        PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "expected %s; %s", expected, why ? why : "the argument does not convert");
      Py_XDECREF(reason);
      Py_XDECREF(etype);
      Py_XDECREF(value);
      Py_XDECREF(trace);
    }
    return a;
  }

  // Lists, tuples and other sequences of numbers convert as NumPy converts them (texts do not).
  static bool is_sequence(PyObject *obj)
  {
    return PySequence_Check(obj) && !PyUnicode_Check(obj) && !PyBytes_Check(obj) && !PyByteArray_Check(obj);
  }

  // "(r, c)" of a converted array, for messages.
  static std::string shape_text(PyArrayObject *a)
  {
    std::string text = "(";
    for (int k = 0; k < PyArray_NDIM(a); ++k)
      text += (k ? ", " : "") + std::to_string(PyArray_DIMS(a)[k]);
    return text + (PyArray_NDIM(a) == 1 ? ",)" : ")");
  }

  // After an argument conversion failed: its TypeError or ValueError is followed by the method,
  // the argument's position and its parameter name ("Expected a three-dimensional NumPy array; in
  // method 'new_Static_Electric_FieldMap', argument 3 (Ez)"). Other errors pass as they stand.
  static void name_failed_argument(const char *method, int position, const char *parameter)
  {
    if (!(PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)))
      return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject *text = value ? PyObject_Str(value) : nullptr;
    if (!text || !PyUnicode_Check(text)) {
      Py_XDECREF(text);
      PyErr_Restore(type, value, traceback);
      return;
    }
    // A parameter without a name in the declaration has SWIG's "arg<n>": the position alone says it.
    const bool unnamed = std::strncmp(parameter, "arg", 3) == 0 && parameter[3] >= '0' && parameter[3] <= '9';
    if (unnamed)
      PyErr_Format(type, "%U; in method '%s', argument %d", text, method, position);
    else
      PyErr_Format(type, "%U; in method '%s', argument %d (%s)", text, method, position, parameter);
    Py_DECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }

  // A C++ exception of a copy (allocation, worker pool) as a Python exception; a MemoryError
  // names the `bytes` asked for (or the allocator's own text when it gives the size).
  static void set_python_error_from_current_exception(size_t bytes)
  {
    try {
      throw;
    } catch (const Quolvar::size_error &e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc &) {
      PyErr_Format(PyExc_MemoryError, "cannot allocate %zu bytes for an argument or result array", bytes);
    } catch (const std::exception &e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "array copy interrupted by an exception");
    }
  }

  // ---- matrices -------------------------------------------------------------------------

  // A 2-d array (r, c) gives an r x c matrix, a 1-d array of n elements one row of n, any other
  // object its float value as a 1 x 1 matrix (the interpreter's TypeError otherwise).
  static bool matrix_from_numpy(PyObject *obj, MatrixNd &M)
  {
    if (!PyArray_Check(obj) && !is_sequence(obj)) {
      const double value = PyFloat_AsDouble(obj);
      if (value == -1.0 && PyErr_Occurred())
        return false;
      try {
        M.resize(1, 1);
      } catch (...) {
        set_python_error_from_current_exception(sizeof(double));
        return false;
      }
      M(0, 0) = value;
      return true;
    }
    PyArrayObject *a = request_array(obj, NPY_DOUBLE, 1, 2, false, "a matrix: numbers in an array or nested list of shape (rows, columns) or (columns,)");
    if (!a)
      return false;
    const npy_intp *dims = PyArray_DIMS(a);
    const npy_intp *strides = PyArray_STRIDES(a);
    size_t rows, cols;
    StridedBuffer src{static_cast<char *>(PyArray_DATA(a)), 0, 0};
    if (PyArray_NDIM(a) == 1) {
      rows = 1;
      cols = size_t(dims[0]);
      src.col_stride = strides[0];
    } else {
      rows = size_t(dims[0]);
      cols = size_t(dims[1]);
      src.row_stride = strides[0];
      src.col_stride = strides[1];
    }
    bool ok = true;
    try {
      M.resize(Eigen::Index(rows), Eigen::Index(cols));
      parallel_copy_from_buffer(M, src);
    } catch (...) {
      set_python_error_from_current_exception(rows * cols * sizeof(double));
      ok = false;
    }
    Py_DECREF(a);
    return ok;
  }

  // A new float64 array (rows, cols), C order, filled in parallel.
  static PyObject *matrix_to_numpy(const MatrixNd &M)
  {
    npy_intp dims[2] = {npy_intp(M.rows()), npy_intp(M.cols())};
    PyObject *arr = PyArray_SimpleNew(2, dims, NPY_DOUBLE);
    if (!arr)
      return nullptr;
    PyArrayObject *a = (PyArrayObject *)arr;
    const StridedBuffer dst{static_cast<char *>(PyArray_DATA(a)), PyArray_STRIDES(a)[0], PyArray_STRIDES(a)[1]};
    try {
      parallel_copy_to_buffer(M, dst);
    } catch (...) {
      Py_DECREF(arr);
      set_python_error_from_current_exception(size_t(M.size()) * sizeof(double));
      return nullptr;
    }
    return PyArray_Return(a);
  }

  // A list of per-bunch matrices of one shape: none -> (0, 0, 0); one -> its 2-d array;
  // m of r x c -> (m, r, c), bunch index first, whole matrices copied per chunk.
  // Works for any indexable container of MatrixNd (std::vector, std::valarray).
  template <typename Table>
  static PyObject *table_to_numpy(const Table &table)
  {
    const size_t m = table.size();
    if (m == 0) {
      npy_intp dims[3] = {0, 0, 0};
      return PyArray_Return((PyArrayObject *)PyArray_SimpleNew(3, dims, NPY_DOUBLE));
    }
    if (m == 1)
      return matrix_to_numpy(table[0]);
    const size_t r = size_t(table[0].rows()), c = size_t(table[0].cols());
    for (size_t k = 1; k < m; ++k)
      if (size_t(table[k].rows()) != r || size_t(table[k].cols()) != c) {
        // A ragged table cannot be one array; copying it as one would read past the matrices.
        PyErr_SetString(PyExc_ValueError, "transport table: the bunches have tables of different shapes");
        return nullptr;
      }
    npy_intp dims[3] = {npy_intp(m), npy_intp(r), npy_intp(c)};
    PyObject *arr = PyArray_SimpleNew(3, dims, NPY_DOUBLE);
    if (!arr)
      return nullptr;
    try {
      parallel_copy_table(table, m, static_cast<double *>(PyArray_DATA((PyArrayObject *)arr)), r, c);
    } catch (...) {
      Py_DECREF(arr);
      set_python_error_from_current_exception(m * r * c * sizeof(double));
      return nullptr;
    }
    return PyArray_Return((PyArrayObject *)arr);
  }

  // ---- vectors and lists ----------------------------------------------------------------

  static const char *const not_a_vector = "expected a vector (numbers in an array, list or tuple of shape (n,), (n, 1) or (1, n)) or a real number";

  // Copies the elements of a converted 1-d or 2-d contiguous array in row order.
  template <typename T>
  static void copy_elements(PyArrayObject *a, T *out)
  {
    const npy_intp n = PyArray_SIZE(a);
    const T *in = static_cast<const T *>(PyArray_DATA(a));
    for (npy_intp i = 0; i < n; ++i)
      out[i] = in[i];
  }

  // VectorNd: an array of shape (n), (1, n) or (n, 1), or a number (one element).
  static bool vector_from_numpy(PyObject *obj, VectorNd &v)
  {
    if (!PyArray_Check(obj) && !is_sequence(obj)) {
      if (!PyNumber_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, not_a_vector);
        return false;
      }
      const double value = PyFloat_AsDouble(obj);
      if (value == -1.0 && PyErr_Occurred())
        return false;
      v.resize(1);
      v[0] = value;
      return true;
    }
    PyArrayObject *a = request_array(obj, NPY_DOUBLE, 1, 2, true, "a vector of shape (n,), (n, 1) or (1, n)");
    if (!a)
      return false;
    if (PyArray_NDIM(a) == 2 && PyArray_DIMS(a)[0] != 1 && PyArray_DIMS(a)[1] != 1) {
      PyErr_Format(PyExc_ValueError, "expected a vector of shape (n,), (n, 1) or (1, n), got shape %s", shape_text(a).c_str());
      Py_DECREF(a);
      return false;
    }
    bool ok = true;
    try {
      v.resize(Eigen::Index(PyArray_SIZE(a)));
      copy_elements(a, v.data());
    } catch (...) {
      set_python_error_from_current_exception(size_t(PyArray_SIZE(a)) * sizeof(double));
      ok = false;
    }
    Py_DECREF(a);
    return ok;
  }

  // std::vector<double> / std::vector<std::complex<double>>: an array of 1 or 2 dimensions
  // (all elements in row order, whatever the shape) or a number (one element). Anything else
  // is refused with the vector conversion's TypeError, never without an error set.
  template <typename T>
  static bool list_from_numpy(PyObject *obj, std::vector<T> &list)
  {
    constexpr bool is_complex = !std::is_same_v<T, double>;
    if (!PyArray_Check(obj) && !is_sequence(obj)) {
      if (!PyNumber_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, not_a_vector);
        return false;
      }
      T value;
      if constexpr (is_complex) {
        const Py_complex z = PyComplex_AsCComplex(obj);
        if (z.real == -1.0 && PyErr_Occurred())
          return false;
        value = T(z.real, z.imag);
      } else {
        value = PyFloat_AsDouble(obj);
        if (value == -1.0 && PyErr_Occurred())
          return false;
      }
      list.assign(1, value);
      return true;
    }
    PyArrayObject *a = request_array(obj, is_complex ? NPY_CDOUBLE : NPY_DOUBLE, 1, 2, true,
                                     "a list of numbers: an array, list or tuple of 1 or 2 dimensions");
    if (!a)
      return false;
    bool ok = true;
    try {
      list.resize(size_t(PyArray_SIZE(a)));
      copy_elements(a, list.data());
    } catch (...) {
      set_python_error_from_current_exception(size_t(PyArray_SIZE(a)) * sizeof(T));
      ok = false;
    }
    Py_DECREF(a);
    return ok;
  }

  static bool double_list_from_numpy(PyObject *obj, std::vector<double> &list) { return list_from_numpy(obj, list); }
  static bool complex_list_from_numpy(PyObject *obj, std::vector<std::complex<double>> &list)
  {
    return list_from_numpy(obj, list);
  }

  // Fixed N-vectors: an array of shape (N), (N, 1) or (1, N), read along the non-unit
  // dimension, or a number s giving (s, ..., s).
  template <size_t N>
  static bool static_vector_from_numpy(PyObject *obj, StaticVector<N> &v)
  {
    if (!PyArray_Check(obj) && !is_sequence(obj)) {
      if (!PyNumber_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, not_a_vector);
        return false;
      }
      const double value = PyFloat_AsDouble(obj);
      if (value == -1.0 && PyErr_Occurred())
        return false;
      for (size_t i = 0; i < N; ++i)
        v[i] = value;
      return true;
    }
    const std::string expected = "a vector with " + std::to_string(N) + " elements: shape (" + std::to_string(N) +
                                 ",), (" + std::to_string(N) + ", 1) or (1, " + std::to_string(N) + ")";
    PyArrayObject *a = request_array(obj, NPY_DOUBLE, 1, 2, false, expected.c_str());
    if (!a)
      return false;
    const npy_intp *dims = PyArray_DIMS(a);
    const npy_intp *strides = PyArray_STRIDES(a);
    npy_intp stride = -1;
    if (PyArray_NDIM(a) == 1 && dims[0] == npy_intp(N))
      stride = strides[0];
    else if (PyArray_NDIM(a) == 2 && dims[0] == npy_intp(N) && dims[1] == 1)
      stride = strides[0];
    else if (PyArray_NDIM(a) == 2 && dims[0] == 1 && dims[1] == npy_intp(N))
      stride = strides[1];
    if (stride == -1) {
      PyErr_Format(PyExc_ValueError, "expected %s, got shape %s", expected.c_str(), shape_text(a).c_str());
      Py_DECREF(a);
      return false;
    }
    const char *data = static_cast<const char *>(PyArray_DATA(a));
    for (size_t i = 0; i < N; ++i)
      std::memcpy(&v[i], data + npy_intp(i) * stride, sizeof(double));
    Py_DECREF(a);
    return true;
  }

  static bool vector3_from_numpy(PyObject *obj, StaticVector<3> &v) { return static_vector_from_numpy<3>(obj, v); }
  static bool vector4_from_numpy(PyObject *obj, StaticVector<4> &v) { return static_vector_from_numpy<4>(obj, v); }

  // A new C-order array (rows, cols) of the given element type holding `data` in row order.
  template <typename T>
  static PyObject *column_to_numpy(const T *data, npy_intp rows, npy_intp cols, int type)
  {
    npy_intp dims[2] = {rows, cols};
    PyObject *arr = PyArray_SimpleNew(2, dims, type);
    if (!arr)
      return nullptr;
    T *out = static_cast<T *>(PyArray_DATA((PyArrayObject *)arr));
    for (npy_intp i = 0; i < rows * cols; ++i)
      out[i] = data[i];
    return PyArray_Return((PyArrayObject *)arr);
  }

  static PyObject *vector_to_numpy(const VectorNd &v) { return column_to_numpy(v.data(), npy_intp(v.size()), 1, NPY_DOUBLE); }
  static PyObject *double_list_to_numpy(const std::vector<double> &v)
  {
    return column_to_numpy(v.data(), npy_intp(v.size()), 1, NPY_DOUBLE);
  }
  static PyObject *complex_list_to_numpy(const std::vector<std::complex<double>> &v)
  {
    return column_to_numpy(v.data(), npy_intp(v.size()), 1, NPY_CDOUBLE);
  }
  template <size_t N>
  static PyObject *static_vector_to_numpy(const StaticVector<N> &v) { return column_to_numpy(v.data(), npy_intp(N), 1, NPY_DOUBLE); }
  static PyObject *vector3_to_numpy(const StaticVector<3> &v) { return static_vector_to_numpy<3>(v); }
  static PyObject *vector4_to_numpy(const StaticVector<4> &v) { return static_vector_to_numpy<4>(v); }
  template <size_t R, size_t C>
  static PyObject *static_matrix_to_numpy(const StaticMatrix<R, C> &m)
  {
    return column_to_numpy(m.data(), npy_intp(R), npy_intp(C), NPY_DOUBLE);
  }

  // A new 1-d array of n elements (float64 or complex128), not passed through the scalar
  // return: readings such as a monitor's (x, y, ...) and the fields at one point.
  template <typename T>
  static PyObject *flat_to_numpy(const T *data, size_t n)
  {
    constexpr int type = std::is_same_v<T, double> ? NPY_DOUBLE : NPY_CDOUBLE;
    npy_intp dims[1] = {npy_intp(n)};
    PyObject *arr = PyArray_SimpleNew(1, dims, type);
    if (!arr)
      return nullptr;
    T *out = static_cast<T *>(PyArray_DATA((PyArrayObject *)arr));
    for (size_t i = 0; i < n; ++i)
      out[i] = data[i];
    return arr;
  }

  // Adds `second` to a result: a list result gets it appended, any other result becomes the
  // list [result, second]. Takes over both references; null (with the error set) on failure.
  static PyObject *append_result(PyObject *result, PyObject *second)
  {
    if (!result || !second) {
      Py_XDECREF(result);
      Py_XDECREF(second);
      return nullptr;
    }
    if (!PyList_Check(result)) {
      PyObject *list = PyList_New(1);
      if (!list) {
        Py_DECREF(result);
        Py_DECREF(second);
        return nullptr;
      }
      PyList_SET_ITEM(list, 0, result);
      result = list;
    }
    const int rc = PyList_Append(result, second);
    Py_DECREF(second);
    if (rc < 0) {
      Py_DECREF(result);
      return nullptr;
    }
    return result;
  }

  // A field pair (E, B) at one point as the list [E, B] of two 1-d arrays of 3 elements
  // (float64 for real fields, complex128 for complex ones).
  template <typename T>
  static PyObject *field_pair_to_numpy(const StaticVector<3, T> &E, const StaticVector<3, T> &B)
  {
    return append_result(flat_to_numpy(E.data(), 3), flat_to_numpy(B.data(), 3));
  }
}
%}

// Types SWIG does not parse: named here so that typemaps and typedefs resolve.
typedef StaticVector<3> Vector3d;

// By-value arguments and results are plain locals (no SWIG value wrapper), and members of these
// types are read and written through const references, so their getters and setters convert
// arrays as well.
%feature("novaluewrapper") MatrixNd;
%feature("novaluewrapper") VectorNd;
%feature("novaluewrapper") StaticVector<3>;
%feature("novaluewrapper") StaticVector<4>;
%feature("novaluewrapper") StaticMatrix<4,4>;
%naturalvar MatrixNd;
%naturalvar VectorNd;
%naturalvar StaticVector<3>;
%naturalvar StaticVector<4>;

// One argument conversion for a value type: by value, by const reference and by const
// pointer (None is refused through the conversion's own error: a null matrix or vector is
// never handed to the library). PRECEDENCE orders the overloads; the test always passes.
%define %quolvar_array_argument(TYPE, CONVERT, PRECEDENCE)
%typemap(in) TYPE {
  if (!QuolvarPython::CONVERT($input, $1)) {
    QuolvarPython::name_failed_argument("$symname", $argnum, "$1_name");
    SWIG_fail;
  }
}
%typemap(in) const TYPE & (TYPE temp), const TYPE * (TYPE temp) {
  if (!QuolvarPython::CONVERT($input, temp)) {
    QuolvarPython::name_failed_argument("$symname", $argnum, "$1_name");
    SWIG_fail;
  }
  $1 = &temp;
}
%typecheck(PRECEDENCE) TYPE, const TYPE &, const TYPE * "$1 = 1;"
%enddef

// One result conversion for a value type: by value and by const reference.
%define %quolvar_array_result(TYPE, CONVERT)
%typemap(out) TYPE {
  $result = QuolvarPython::CONVERT($1);
  if (!$result)
    SWIG_fail;
}
%typemap(out) const TYPE & {
  $result = QuolvarPython::CONVERT(*$1);
  if (!$result)
    SWIG_fail;
}
%enddef

%quolvar_array_argument(MatrixNd, matrix_from_numpy, SWIG_TYPECHECK_DOUBLE_ARRAY)
%quolvar_array_argument(VectorNd, vector_from_numpy, SWIG_TYPECHECK_DOUBLE_ARRAY)
%quolvar_array_argument(std::vector<double>, double_list_from_numpy, SWIG_TYPECHECK_DOUBLE_ARRAY)
%quolvar_array_argument(std::vector<std::complex<double> >, complex_list_from_numpy, SWIG_TYPECHECK_DOUBLE_ARRAY)
%quolvar_array_argument(StaticVector<3>, vector3_from_numpy, SWIG_TYPECHECK_DOUBLE_ARRAY)
%quolvar_array_argument(StaticVector<4>, vector4_from_numpy, SWIG_TYPECHECK_DOUBLE_ARRAY)

// Every number of an array given to a constructor or setter is checked as a single number would
// be (the finite check of frame.i): the first refused entry is named with its index and value.
%define %quolvar_finite_entries(TYPE...)
%typemap(check, fragment="quolvar_finite_arguments") TYPE {
  std::string where;
  double value;
  if (QuolvarPython::refused_entry("$symname", "$1_name", QuolvarPython::entries_of($1), QuolvarPython::count_of($1), QuolvarPython::cols_of($1), where, value)) {
    QuolvarPython::ReportedErrors reported_errors;
    Quolvar::error(Quolvar::ErrorKind::Argument) << "in method '$symname', argument $argnum: $1_name" << where
                                                 << " = " << value << " must be a finite number; nothing is changed\n";
    reported_errors.raise();
    SWIG_fail;
  }
}
%typemap(check, fragment="quolvar_finite_arguments") const TYPE &, const TYPE * {
  std::string where;
  double value;
  if (QuolvarPython::refused_entry("$symname", "$1_name", QuolvarPython::entries_of(*$1), QuolvarPython::count_of(*$1), QuolvarPython::cols_of(*$1), where, value)) {
    QuolvarPython::ReportedErrors reported_errors;
    Quolvar::error(Quolvar::ErrorKind::Argument) << "in method '$symname', argument $argnum: $1_name" << where
                                                 << " = " << value << " must be a finite number; nothing is changed\n";
    reported_errors.raise();
    SWIG_fail;
  }
}
%enddef
%{
namespace QuolvarPython {
  // Row-major views of the array arguments for the finite check.
  template <class A> const double *entries_of(const A &a) { return a.data(); }
  template <class A> size_t count_of(const A &a) { return size_t(a.size()); }
  inline size_t cols_of(const MatrixNd &a) { return size_t(a.cols()); }
  template <class A> size_t cols_of(const A &) { return 0; }  // vectors
}
%}
// Coefficient lists of complex numbers: each real and imaginary part is checked.
%typemap(check, fragment="quolvar_finite_arguments") const std::vector<std::complex<double> > & {
  for (size_t i = 0; i < $1->size(); ++i) {
    const std::complex<double> c = (*$1)[i];
    const double part = std::isfinite(c.real()) ? c.imag() : c.real();
    if (std::isfinite(part) || !QuolvarPython::nonfinite_entry_refused("$symname", "$1_name", part))
      continue;
    QuolvarPython::ReportedErrors reported_errors;
    Quolvar::error(Quolvar::ErrorKind::Argument) << "in method '$symname', argument $argnum: $1_name[" << i << "] = "
                                                 << part << " must be a finite number; nothing is changed\n";
    reported_errors.raise();
    SWIG_fail;
  }
}
%quolvar_finite_entries(MatrixNd)
%quolvar_finite_entries(VectorNd)
%quolvar_finite_entries(std::vector<double>)
%quolvar_finite_entries(StaticVector<3>)
%quolvar_finite_entries(StaticVector<4>)

%quolvar_array_result(MatrixNd, matrix_to_numpy)
%quolvar_array_result(VectorNd, vector_to_numpy)
%quolvar_array_result(std::vector<double>, double_list_to_numpy)
%quolvar_array_result(std::vector<std::complex<double> >, complex_list_to_numpy)
%quolvar_array_result(StaticVector<3>, vector3_to_numpy)
%quolvar_array_result(StaticVector<4>, vector4_to_numpy)
%quolvar_array_result(%arg(StaticMatrix<4,4>), static_matrix_to_numpy)
%quolvar_array_result(std::vector<MatrixNd>, table_to_numpy)

// The same conversions for the fixed vectors spelled with their element type.
%apply StaticVector<3> { StaticVector<3,double> };
%apply const StaticVector<3> & { const StaticVector<3,double> & };
%apply const StaticVector<3> * { const StaticVector<3,double> * };
%apply StaticVector<4> { StaticVector<4,double> };
%apply const StaticVector<4> & { const StaticVector<4,double> & };
%apply const StaticVector<4> * { const StaticVector<4,double> * };

// A real field pair at one point, (E, B) -> [E, B], two arrays of shape (3). Named, so that a
// function returning such a pair as one value opts in:
//   %apply std::pair<StaticVector<3,double>,StaticVector<3,double> > FIELD_PAIR
//          { std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field };
%typemap(out) std::pair<StaticVector<3,double>,StaticVector<3,double> > FIELD_PAIR {
  $result = QuolvarPython::field_pair_to_numpy($1.first, $1.second);
  if (!$result)
    SWIG_fail;
}
