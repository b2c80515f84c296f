// The binding frame shared by every interface file: standard typemaps, the exception policy
// and the NumPy interface.
%include <stdint.i>
%include <std_string.i>
%include <std_shared_ptr.i>
%include <exception.i>

%{
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "SizeCheck.hh"
#include "messages.hh"

namespace QuolvarPython {
  // Sets a Python exception of `type` with `text`, whose bytes need not be UTF-8 (a file name or
  // a file's content quoted in a message): bytes that do not decode are kept as surrogate escapes,
  // so the exception keeps its type and its whole text.
  inline void set_error(PyObject *type, const char *text)
  {
    PyObject *message = PyUnicode_DecodeUTF8(text, Py_ssize_t(std::strlen(text)), "surrogateescape");
    if (!message)
      return;  // the decoder's MemoryError stands
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  }

  // The error lines of one wrapped call. The report of an enclosing call (a Python override may
  // call the library from inside a call of the library) is set aside for the call and put back
  // after it; the lines of this call become its exception.
  class ReportedErrors {
    Quolvar::ErrorReport outer;
  public:
    ReportedErrors() : outer(Quolvar::take_error_report()) {}
    ~ReportedErrors() { Quolvar::restore_error_report(std::move(outer)); }
    ReportedErrors(const ReportedErrors &) = delete;
    ReportedErrors &operator=(const ReportedErrors &) = delete;
    // Sets the Python exception of the error lines written during the call: FileNotFoundError,
    // PermissionError or OSError for files, ValueError for refused arguments, IndexError for indices, MemoryError
    // for memory, RuntimeError otherwise, with the
    // text of the lines (without their "error: " prefix). False when none was written.
    bool raise()
    {
      const Quolvar::ErrorReport report = Quolvar::take_error_report();
      if (report.empty())
        return false;
      PyObject *type = PyExc_RuntimeError;
      switch (report.kind) {
      case Quolvar::ErrorKind::MissingFile: type = PyExc_FileNotFoundError; break;
      case Quolvar::ErrorKind::File: type = PyExc_OSError; break;
      case Quolvar::ErrorKind::Permission: type = PyExc_PermissionError; break;
      case Quolvar::ErrorKind::Argument: type = PyExc_ValueError; break;
      case Quolvar::ErrorKind::Index: type = PyExc_IndexError; break;
      case Quolvar::ErrorKind::Memory: type = PyExc_MemoryError; break;
      case Quolvar::ErrorKind::Runtime: type = PyExc_RuntimeError; break;
      }
      std::string text = report.text;
      if (report.count > report.lines)
        text += "\n(" + std::to_string(report.count) + " error lines in all)";
      set_error(type, text.c_str());
      return true;
    }
  };

  // The thread state this thread set aside while it waits in the library without the
  // interpreter lock; null while it holds the lock.
  inline thread_local PyThreadState *released_state = nullptr;
  // Lets other Python threads run for the life of the scope (a wait on a pipe, a FIFO or a
  // device); the library's interrupt check takes the lock back for a moment to ask for Ctrl-C.
  class UnlockedInterpreter {
    PyThreadState *outer;
  public:
    UnlockedInterpreter() : outer(released_state) { released_state = PyEval_SaveThread(); }
    ~UnlockedInterpreter()
    {
      PyEval_RestoreThread(released_state);
      released_state = outer;
    }
    UnlockedInterpreter(const UnlockedInterpreter &) = delete;
    UnlockedInterpreter &operator=(const UnlockedInterpreter &) = delete;
  };
}
%}

// A library exception never ends the process: it arrives as a Python exception. A Python
// error left pending by a Python callback during the call wins over any other report. An error
// line written during the call ends it with an exception of the line's kind carrying the line's
// text (the line is written as well); a constructor that wrote one gives no object (its object is
// destroyed). An exception without a text of its own (the one that interrupts tracking) raises
// the error lines written before it.
%define %quolvar_exception(BEFORE)
{
  {
  QuolvarPython::ReportedErrors reported_errors;
  try {
    BEFORE
    $action
  } catch (const Quolvar::size_error &e) {
    if (!PyErr_Occurred()) QuolvarPython::set_error(PyExc_MemoryError, e.what());
    SWIG_fail;
  } catch (const std::bad_alloc &) {
    if (!PyErr_Occurred()) QuolvarPython::set_error(PyExc_MemoryError, Quolvar::out_of_memory_text("$symname").c_str());
    SWIG_fail;
  } catch (const std::invalid_argument &e) {
    if (!PyErr_Occurred()) QuolvarPython::set_error(PyExc_ValueError, e.what());
    SWIG_fail;
  } catch (const std::out_of_range &e) {
    if (!PyErr_Occurred()) QuolvarPython::set_error(PyExc_IndexError, e.what());
    SWIG_fail;
  } catch (const std::system_error &e) {
    if (!PyErr_Occurred()) QuolvarPython::set_error(PyExc_OSError, e.what());
    SWIG_fail;
  } catch (const std::exception &e) {
    if (!PyErr_Occurred()) QuolvarPython::set_error(PyExc_RuntimeError, e.what());
    SWIG_fail;
  } catch (...) {
    if (!PyErr_Occurred() && !reported_errors.raise())
      PyErr_SetString(PyExc_RuntimeError, "Quolvar: tracking interrupted by an exception");
    SWIG_fail;
  }
  if (PyErr_Occurred()) SWIG_fail;
  if (reported_errors.raise()) {
    /* quolvar: reported error */
    SWIG_fail;
  }
  }
}
%enddef
%exception %quolvar_exception()

// Reads and writes of files, which may wait on a FIFO, a pipe or a device, run without the
// interpreter lock.
%define %quolvar_unlocked(NAME)
%feature("except") NAME %quolvar_exception(QuolvarPython::UnlockedInterpreter unlocked;)
%enddef
%quolvar_unlocked(Bunch6d::save)
%quolvar_unlocked(Bunch6d::load)
%quolvar_unlocked(Bunch6d::save_as_sdds_file)
%quolvar_unlocked(Bunch6d::save_as_dst_file)
%quolvar_unlocked(Bunch6dT::save)
%quolvar_unlocked(Bunch6dT::load)
%quolvar_unlocked(Bunch6dT::save_as_sdds_file)
%quolvar_unlocked(Bunch6dT::save_as_dst_file)
%quolvar_unlocked(Beam::save)
%quolvar_unlocked(Beam::load)
%quolvar_unlocked(BeamT::save)
%quolvar_unlocked(BeamT::load)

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
// keeps accepting None (nothing to destroy), and so does disown_<Class> of the classes that
// Python subclasses (nothing to hold).
%typemap(check, noblock=1) SWIGTYPE *self {
  if (!$1 && std::char_traits<char>::compare("$symname", "delete_", 7) != 0 &&
      std::char_traits<char>::compare("$symname", "disown_", 7) != 0) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}

// Texts: the library reads the text it is given, so None is refused for a `char const *`
// parameter with the argument's TypeError (and fails the overload test of a text). A parameter
// that does accept a null text keeps the plain conversion:
//   %apply const char *NULLABLE { const char *format };
%typemap(in) const char *NULLABLE = const char *;
%typemap(freearg) const char *NULLABLE = const char *;
%typemap(typecheck) const char *NULLABLE = const char *;

// A text holding a NUL character would be cut there without a word (a file name "a\0b" naming
// the file "a"): refused with ValueError.
%typemap(in, noblock=1, fragment="SWIG_AsCharPtrAndSize")
  const char * (int res, char *buf = 0, size_t size = 0, int alloc = 0) {
  if ($input == Py_None) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
  res = SWIG_AsCharPtrAndSize($input, &buf, &size, &alloc);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (buf && size > 0 && std::char_traits<char>::length(buf) + 1 < size) {
    SWIG_exception_fail(SWIG_ValueError, "in method '" "$symname" "', argument " "$argnum" " holds a NUL character");
  }
  $1 = %reinterpret_cast(buf, $1_ltype);
}
// File names are taken as Python's own file functions take them: a str, bytes or any
// os.PathLike (a pathlib.Path), in the interpreter's file-system encoding. A NUL would cut the
// name and a newline would split the lines that name the file: both refused with ValueError.
%fragment("quolvar_file_name", "header") %{
namespace QuolvarPython {
  // True when obj is a str, bytes or os.PathLike object.
  static bool is_file_name(PyObject *obj)
  {
    return PyUnicode_Check(obj) || PyBytes_Check(obj) || PyObject_HasAttrString(obj, "__fspath__");
  }
  // A new bytes object holding the file name given as argument `argnum` (of C type `type`) of
  // `function`; null with the argument's TypeError (not a path; "invalid null reference" for None)
  // or a ValueError (a NUL or a newline in the name) naming the call.
  static PyObject *file_name_bytes(PyObject *obj, const char *function, int argnum, const char *type)
  {
    // A path object whose __fspath__ fails (or returns no str or bytes) raises its own error.
    PyObject *path = PyOS_FSPath(obj);
    if (!path) {
      if (!PyUnicode_Check(obj) && !PyBytes_Check(obj) && PyObject_HasAttrString(obj, "__fspath__"))
        return nullptr;
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%sin method '%s', argument %d of type '%s'",
                   obj == Py_None ? "invalid null reference " : "", function, argnum, type);
      return nullptr;
    }
    PyObject *bytes = nullptr;
    const int converted = PyUnicode_FSConverter(path, &bytes);
    Py_DECREF(path);
    if (!converted) {
      if (PyErr_ExceptionMatches(PyExc_UnicodeError))  // a str the file-system encoding cannot take, as open() says
        return nullptr;
      const bool refused_text = PyErr_ExceptionMatches(PyExc_ValueError);
      PyErr_Clear();
      if (refused_text)
        PyErr_Format(PyExc_ValueError, "in method '%s', argument %d holds a NUL character", function, argnum);
      else
        PyErr_Format(PyExc_TypeError, "%sin method '%s', argument %d of type '%s'",
                     obj == Py_None ? "invalid null reference " : "", function, argnum, type);
      return nullptr;
    }
    if (std::memchr(PyBytes_AS_STRING(bytes), '\n', size_t(PyBytes_GET_SIZE(bytes)))) {
      PyErr_Format(PyExc_ValueError, "in method '%s', argument %d holds a newline", function, argnum);
      Py_DECREF(bytes);
      return nullptr;
    }
    return bytes;
  }
}
%}
%typemap(in, fragment="quolvar_file_name") const char *filename (PyObject *bytes = nullptr) {
  bytes = QuolvarPython::file_name_bytes($input, "$symname", $argnum, "$type");
  if (!bytes)
    SWIG_fail;
  $1 = PyBytes_AS_STRING(bytes);
}
%typemap(freearg) const char *filename "Py_XDECREF(bytes$argnum);"
%typemap(typecheck, precedence=SWIG_TYPECHECK_STRING, fragment="quolvar_file_name") const char *filename
  "$1 = QuolvarPython::is_file_name($input) ? 1 : 0;"
%typemap(in, fragment="quolvar_file_name") const std::string &filename (std::string temp),
                                           const std::string &file_name (std::string temp) {
  {
    PyObject *bytes = QuolvarPython::file_name_bytes($input, "$symname", $argnum, "$type");
    if (!bytes)
      SWIG_fail;
    temp.assign(PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    $1 = &temp;
  }
}
%typemap(freearg) const std::string &filename, const std::string &file_name ""
%typemap(typecheck, precedence=SWIG_TYPECHECK_STRING, fragment="quolvar_file_name")
  const std::string &filename, const std::string &file_name "$1 = QuolvarPython::is_file_name($input) ? 1 : 0;"
// A description goes into one line of a file's header: a newline would end it there.
%typemap(check, noblock=1) const char *description {
  if ($1 && std::strchr($1, '\n')) {
    SWIG_exception_fail(SWIG_ValueError, "in method '" "$symname" "', argument " "$argnum" " holds a newline");
  }
}
%typemap(freearg, noblock=1, match="in") const char * {
  if (alloc$argnum == SWIG_NEWOBJ) %delete_array(buf$argnum);
}
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_STRING, fragment="SWIG_AsCharPtrAndSize") const char * {
  $1 = $input != Py_None && SWIG_IsOK(SWIG_AsCharPtrAndSize($input, 0, NULL, 0)) ? 1 : 0;
}

// NumPy scalars are numbers: an element read from an array (np.float32, np.int64, an index
// from np.argmax) is taken where a Python float or int is, through the same conversion and its
// range checks (OverflowError for an integer out of range). A floating scalar never passes for
// an integer parameter, and NumPy's bool is not taken for a number. Module variables and the
// results of Python overrides take them alike.
%fragment("quolvar_numpy_number", "header") {
namespace QuolvarPython {
  // A new reference to the Python int (integer scalar) or float (floating scalar) that a NumPy
  // scalar holds; null, with no error set, for any other object.
  static PyObject *numpy_scalar_number(PyObject *o, bool integer_only)
  {
    PyObject *n = nullptr;
    if (PyArray_IsScalar(o, Integer))
      n = PyNumber_Index(o);
    else if (!integer_only && PyArray_IsScalar(o, Floating))
      n = PyNumber_Float(o);
    if (!n)
      PyErr_Clear();
    return n;
  }
}
}
%define %quolvar_numpy_scalar(NAME, INTEGER_ONLY, CHECK, TYPE...)
%fragment("quolvar_asval_" #NAME, "header", fragment=SWIG_AsVal_frag(TYPE), fragment="quolvar_numpy_number") {
SWIGINTERN int quolvar_asval_##NAME(PyObject *obj, TYPE *val)
{
  int res = SWIG_AsVal(TYPE)(obj, val);
  if (SWIG_IsOK(res))
    return res;
  PyObject *number = QuolvarPython::numpy_scalar_number(obj, INTEGER_ONLY);
  if (!number)
    return res;
  res = SWIG_AsVal(TYPE)(number, val);
  Py_DECREF(number);
  return res;
}
}
%value_in_typemap(quolvar_asval_##NAME, "quolvar_asval_" #NAME, TYPE);
%value_typecheck_typemap(CHECK, quolvar_asval_##NAME, "quolvar_asval_" #NAME, TYPE);
%value_varin_typemap(quolvar_asval_##NAME, "quolvar_asval_" #NAME, TYPE);
%value_directorout_typemap(quolvar_asval_##NAME, "quolvar_asval_" #NAME, TYPE);
%enddef
%quolvar_numpy_scalar(double, false, SWIG_TYPECHECK_DOUBLE, double)
%quolvar_numpy_scalar(int, true, SWIG_TYPECHECK_INT32, int)
%quolvar_numpy_scalar(unsigned_int, true, SWIG_TYPECHECK_UINT32, unsigned int)
%quolvar_numpy_scalar(long, true, SWIG_TYPECHECK_INT64, long)
%quolvar_numpy_scalar(unsigned_long, true, SWIG_TYPECHECK_UINT64, unsigned long)
%quolvar_numpy_scalar(long_long, true, SWIG_TYPECHECK_INT128, long long)
%quolvar_numpy_scalar(unsigned_long_long, true, SWIG_TYPECHECK_UINT128, unsigned long long)
%quolvar_numpy_scalar(size_t, true, SWIG_TYPECHECK_SIZE, size_t)

// The uniform static fields that many elements, volumes and plasmas add to their own: a
// component that is not a finite number (Ex, Ey, Ez [V/m], Bx, By, Bz [T]) would lose every
// particle or stop the field integration with a misleading error at the next tracking. Refused
// where it is set (ValueError naming it), the vector left as it was.
%typemap(check) double Ex, double Ey, double Ez, double Bx, double By, double Bz {
  if (!std::isfinite($1)) {
    QuolvarPython::ReportedErrors reported_errors;
    Quolvar::error(Quolvar::ErrorKind::Argument) << "in method '$symname', argument $argnum: $1_name = " << $1
                                                 << " must be a finite number; the static field stays as it was\n";
    reported_errors.raise();
    SWIG_fail;
  }
}

// Every floating-point argument of a constructor (new_<Class>), a setter (<Class>_set_<name>) or
// a random scatter (<Class>_scatter_<what>: its standard deviations) is refused when it is not a finite number (ValueError naming the call, the argument and its
// value; nothing is built or changed), except where such a value has a meaning of its own:
// NaN marks a magnet's rigidity or strength that automatic phasing sets, an RF phase reference
// t0 left to automatic phasing, a smoothing switched off, a volume length taken from its planes,
// an anomalous moment that is not known and the recording plane of an s-based bunch at its own S;
// +inf is an open aperture or a stable particle. The members of a few classes are checked the
// same way by their attribute setters (checked_attribute).
// Particle records take any number in their fields (NaN marks a lost particle); a particle built
// from coordinates is given finite ones.
%fragment("quolvar_finite_arguments", "header") %{
#include <cstring>
#include <set>
#include <string>
#include <string_view>
namespace QuolvarPython {
  inline bool starts_with(const char *s, const char *prefix)
  {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
  }
  inline bool ends_with(const char *s, const char *suffix)
  {
    const size_t n = std::strlen(s), k = std::strlen(suffix);
    return n >= k && std::strcmp(s + n - k, suffix) == 0;
  }
  inline bool one_of(const char *s, std::initializer_list<const char *> names)
  {
    for (const char *name : names)
      if (std::strcmp(s, name) == 0)
        return true;
    return false;
  }

  // The magnets whose NaN rigidity or strength (a multipole's coefficients included) automatic
  // phasing scales to the reference particle.
  inline bool phased_magnet_argument(const char *function, const char *parameter)
  {
    for (const char *magnet : {"Quadrupole", "Sextupole", "SBend", "Multipole", "Corrector"}) {
      const size_t n = std::strlen(magnet);
      const bool own = (starts_with(function, "new_") && std::strcmp(function + 4, magnet) == 0) ||
                       (starts_with(function, magnet) && starts_with(function + n, "_set_"));
      if (own)
        return one_of(parameter, {"P_over_Q", "strength", "hstrength", "vstrength", "KnL", "Bn"}) ||
               one_of(function + n, {"_set_strength", "_set_P_over_Q"});
    }
    return false;
  }

  // The constructors and setters that check every number they are given themselves, each with a
  // refusal of its own (units, the quantity's name): left to them.
  inline bool checks_its_own_numbers(const char *function)
  {
    static const std::set<std::string_view> own = {
      "Absorber_set_shape", "Corrector_set_kick", "Corrector_set_strength", "Element_set_aperture",
      "Element_set_offsets", "Parallel_ODE_Solver_set_odeint_epsabs", "Parallel_ODE_Solver_set_odeint_epsrel",
      "Pillbox_Cavity_set_cell_length", "Quadrupole_set_length", "Quadrupole_set_strength", "SBend_set_K1",
      "SBend_set_P_over_Q", "SBend_set_angle", "SBend_set_angled", "SBend_set_length",
      "SW_Structure_set_cell_length", "Sextupole_set_K2", "Sextupole_set_K2L", "Sextupole_set_gradient",
      "Sextupole_set_strength", "Solenoid_set_R", "Solenoid_set_length",
      "SpaceCharge_PIC_FreeSpace_set_mirror_charge_tolerance", "SpaceCharge_PIC_FreeSpace_set_smooth",
      "SpaceCharge_PIC_HorizontalPlates_T_set_mirror_charge_tolerance",
      "SpaceCharge_PIC_HorizontalPlates_T_set_smooth", "SpaceCharge_PIC_HorizontalPlates_set_half_gap",
      "SpaceCharge_PIC_HorizontalPlates_set_mirror_charge_tolerance", "SpaceCharge_PIC_HorizontalPlates_set_smooth",
      "SpaceCharge_PIC_LongCylinder_T_set_mirror_charge_tolerance", "SpaceCharge_PIC_LongCylinder_T_set_smooth",
      "SpaceCharge_PIC_LongCylinder_set_aperture", "SpaceCharge_PIC_LongCylinder_set_mirror_charge_tolerance",
      "SpaceCharge_PIC_LongCylinder_set_smooth", "Static_Electric_FieldMap_set_hx",
      "Static_Electric_FieldMap_set_hy", "Static_Electric_FieldMap_set_hz",
      "Static_Magnetic_FieldMap_1d_CINT_set_hz", "Static_Magnetic_FieldMap_1d_set_hz",
      "Static_Magnetic_FieldMap_2d_CINT_set_hr", "Static_Magnetic_FieldMap_2d_CINT_set_hz",
      "Static_Magnetic_FieldMap_2d_set_hr", "Static_Magnetic_FieldMap_2d_set_hz", "Static_Magnetic_FieldMap_set_hx",
      "Static_Magnetic_FieldMap_set_hy", "Static_Magnetic_FieldMap_set_hz", "UserField_set_length", "Volume_set_s0",
      "Volume_set_s1", "new_Absorber", "new_Beam", "new_BeamT", "new_Bunch6d", "new_Bunch6dT", "new_ConstantField",
      "new_Corrector", "new_Drift", "new_EnergyStraggling", "new_LaserBeam", "new_MultipleCoulombScattering",
      "new_Quadrupole", "new_ResistiveWallWake", "new_SBend", "new_SW_Structure", "new_Sextupole",
      "new_ShortRangeWakefield", "new_Solenoid", "new_SpaceCharge_Field_HorizontalPlates",
      "new_SpaceCharge_Field_LongCylinder", "new_SpaceCharge_PIC_HorizontalPlates",
      "new_SpaceCharge_PIC_LongCylinder", "new_Static_Electric_FieldMap", "new_Static_Magnetic_FieldMap",
      "new_Static_Magnetic_FieldMap_1d", "new_Static_Magnetic_FieldMap_1d_CINT", "new_Static_Magnetic_FieldMap_2d",
      "new_Static_Magnetic_FieldMap_2d_CINT", "new_StoppingPower", "new_TW_Structure", "new_TimeDependent_Field",
      "new_UserField"
    };
    return own.count(function) != 0;
  }
  // The same for single arguments ("function:parameter") whose function leaves the others unchecked.
  inline bool checks_its_own_number(const char *function, const char *parameter)
  {
    static const std::set<std::string> own = {"new_ElectronCooler:Vz", "new_ElectronCooler:density",
                                              "new_Plasma:Vz", "new_Plasma:density"};
    return own.count(std::string(function) + ":" + parameter) != 0;
  }
  // The arguments ("function:parameter") of an overload that its function, checking the numbers
  // of its other overloads itself, leaves unchecked: the plane on which an s-based bunch is
  // recorded in time [m] and the time after which a bunch's centroid sets a volume plane [mm/c].
  inline bool checked_here(const char *function, const char *parameter)
  {
    static const std::set<std::string> here = {"new_Bunch6dT:S", "Volume_set_s0:dt", "Volume_set_s1:dt"};
    return here.count(std::string(function) + ":" + parameter) != 0;
  }

  // Attribute setters (<Class>_<member>_set) checked where the member is set: a bunch's position
  // S [m] or time t [mm/c], the azimuthal coefficient of a toroidal expansion, and every number of
  // a laser. The members of the other records are checked where they are used (Twiss records and
  // generators when a bunch is drawn, tracking options when a volume tracks) or hold results
  // (statistics, particle fields).
  inline bool checked_attribute(const char *function)
  {
    return one_of(function, {"Bunch6d_S_set", "Bunch6dT_t_set", "ToroidalHarmonics_M00_set"}) ||
           (starts_with(function, "LaserBeam_") && ends_with(function, "_set"));
  }
  // A laser's members whose NaN means "not set" (as they are at first): a spot radius or a
  // quality factor that the other plane or the round beam's value completes, no polarisation of
  // the light or of the particles, the first pulse timed on the next bunch.
  inline bool laser_member_unset(const char *function, const char *parameter)
  {
    return starts_with(function, "LaserBeam_") && ends_with(function, "_set") &&
           one_of(parameter, {"tLaser_IP", "R", "Rx", "Ry", "M2x", "M2y", "P", "lambda_e"});
  }
  // Its quality factors at +inf: what a Rayleigh length of 0 (set_zR and the like) leaves there.
  inline bool laser_quality_factor(const char *function, const char *parameter)
  {
    return starts_with(function, "LaserBeam_") && ends_with(function, "_set") &&
           one_of(parameter, {"M2", "M2x", "M2y"});
  }

  // True when v, given as `parameter` to `function`, is refused.
  inline bool nonfinite_refused(const char *function, const char *parameter, double v)
  {
    if (!(starts_with(function, "new_") || std::strstr(function, "_set_") || std::strstr(function, "_scatter_") ||
          checked_attribute(function)))
      return false;
    if (!checked_here(function, parameter) &&
        (checks_its_own_numbers(function) || checks_its_own_number(function, parameter)))
      return false;
    if (std::isnan(v))
      return !(phased_magnet_argument(function, parameter) || ends_with(function, "_set_t0") ||
               (ends_with(function, "_set_smooth") && !starts_with(function, "SpaceCharge")) ||
               std::strcmp(function, "Volume_set_length") == 0 ||
               std::strcmp(parameter, "anomalous_magnetic_moment") == 0 ||
               (std::strcmp(function, "new_Bunch6dT") == 0 && std::strcmp(parameter, "S") == 0) ||
               laser_member_unset(function, parameter));
    if (v > 0.0)
      return !(ends_with(function, "_set_width") || ends_with(function, "_set_height") ||
               std::strstr(function, "_set_aperture") || ends_with(function, "_set_lifetime") ||
               laser_quality_factor(function, parameter));
    return true;
  }

  // The same for every number of an array argument. Phase-space tables and spins are particle
  // records, where NaN marks a lost particle; a transfer line checks its table row by row.
  inline bool nonfinite_entry_refused(const char *function, const char *parameter, double v)
  {
    return !one_of(function, {"Bunch6d_set_phase_space", "Bunch6dT_set_phase_space", "Bunch6d_set_polarization",
                              "Bunch6dT_set_polarization", "new_TransferLine"}) &&
           nonfinite_refused(function, parameter, v);
  }

  // The same for every sample of a mesh argument (field maps, wake functions, profiles): one inf
  // sample of an RF map would lose every particle that reads it, and an aperture profile is
  // interpolated between its radii (an infinite radius loses the particles near it). A NaN sample
  // of a static 3-d map marks its node as a region without field (the maps check their samples
  // themselves).
  inline bool nonfinite_sample_refused(const char *function, double v)
  {
    if (!(starts_with(function, "new_") || std::strstr(function, "_set_")))
      return false;
    if (one_of(function, {"new_Static_Electric_FieldMap", "new_Static_Magnetic_FieldMap",
                          "Static_Electric_FieldMap_set_Ex_Ey_Ez", "Static_Magnetic_FieldMap_set_Bx_By_Bz"}))
      return false;  // NaN marks a node without field; the maps refuse infinite samples themselves
    if (std::strcmp(function, "new_TW_Field") == 0)
      return false;  // its profiles are checked by the field, each with its quantity's range
    return true;
  }

  // The first entry of n numbers (a matrix of `cols` columns in row order; 0 for a vector) that
  // is refused: its index as "[r, c]" or "[i]" and its value; false when there is none.
  inline bool refused_entry(const char *function, const char *parameter, const double *data, size_t n, size_t cols,
                            std::string &where, double &value)
  {
    for (size_t i = 0; i < n; ++i)
      if (!std::isfinite(data[i]) && nonfinite_entry_refused(function, parameter, data[i])) {
        where = cols > 0 ? "[" + std::to_string(i / cols) + ", " + std::to_string(i % cols) + "]"
                         : "[" + std::to_string(i) + "]";
        value = data[i];
        return true;
      }
    return false;
  }
}
%}
%define %quolvar_finite_scalar(TYPE, VALUE)
%typemap(check, fragment="quolvar_finite_arguments") TYPE {
  if (!std::isfinite(VALUE) && QuolvarPython::nonfinite_refused("$symname", "$1_name", VALUE)) {
    QuolvarPython::ReportedErrors reported_errors;
    Quolvar::error(Quolvar::ErrorKind::Argument) << "in method '$symname', argument $argnum: $1_name = " << VALUE
                                                 << " must be a finite number; nothing is changed\n";
    reported_errors.raise();
    SWIG_fail;
  }
}
%enddef
%quolvar_finite_scalar(double, $1)
%quolvar_finite_scalar(const double &, *$1)  // a number passed by reference is the same number

// A pointer parameter that the library dereferences without a test refuses None (and a
// deleted object) with the argument's TypeError:
//   %apply SWIGTYPE *NONNULL { Bunch6d *bunch };
%typemap(check, noblock=1) SWIGTYPE *NONNULL {
  if (!$1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}
