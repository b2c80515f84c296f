// The classes that Python subclasses extend (UserElement, UserField, UserEffect, UserVisitor),
// through SWIG directors, and the visitors. The element base, GenericField and the
// collective-effect interface are in element.i; the element kinds that visitors tell apart come
// before this file.
//
// Python code never runs on a worker thread: every user class reports calls_python(), and the
// library then evaluates it on the calling thread, which holds the interpreter lock (the loops
// run with the serial switch of parallel_for). A Python exception raised inside a callback
// interrupts the library operation and reaches the caller unchanged (frame.i: a pending Python
// error wins over any other report).
//
// The user classes are declared to SWIG by hand: each lists exactly the virtual operations that
// a Python subclass may override. They are declared again in the user class (rather than
// inherited), so that a Python method that falls back to the base reaches the library's
// operation instead of coming back to the override.
%{
#include <memory>
#include <stdexcept>

#include "TimeDependent_Field.hh"
#include "UserEffect.hh"
#include "UserElement.hh"
#include "UserVisitor.hh"
#include "Visitor.hh"
%}

%shared_ptr(UserElement)
%shared_ptr(UserField)
%shared_ptr(UserEffect)

%feature("director") UserElement;
%feature("director") UserField;
%feature("director") UserEffect;
%feature("director") UserVisitor;
// Inherited virtual operations that stay the library's own.
%define %quolvar_not_overridable(CLASS)
%feature("nodirector") CLASS::track0_initialize;
%feature("nodirector") CLASS::track0_finalize;
%feature("nodirector") CLASS::track0;
%feature("nodirector") CLASS::track_beam;
%feature("nodirector") CLASS::particle_selector_for_collective_effects;
%feature("nodirector") CLASS::accept_;
%feature("nodirector") CLASS::calls_python;
%feature("nodirector") CLASS::set_tt_nsteps;
%feature("nodirector") CLASS::set_sc_nsteps;
%feature("nodirector") CLASS::set_cfx_nsteps;
%feature("nodirector") CLASS::set_nsteps;
%feature("nodirector") CLASS::needs_autophase;
%feature("nodirector") CLASS::autophase;
%feature("nodirector") CLASS::get_field(const VectorNd &, const VectorNd &, const VectorNd &, const VectorNd &) const;
%enddef
%quolvar_not_overridable(UserElement)
%ignore UserElement::accept_;
%quolvar_not_overridable(UserField)
%feature("nodirector") UserElement::get_field;

// The library copies an object of a Python subclass (a lattice or volume that takes it by value)
// through _library_clone, a second adapter of the same Python instance; Python's clone() refuses
// such an object, as copy.copy does, since that would be no copy.
%rename(_library_clone) UserElement::clone;
%rename(_library_clone) UserField::clone;
%rename(_library_clone) UserEffect::clone;

// ---- what a Python override returns -------------------------------------------------------------

%{
namespace QuolvarPython {
  // Converts one item of a get_field result into three doubles; false with NumPy's error (or a
  // ValueError for another length) pending.
  static PyArrayObject *field_vector_array(PyObject *item)
  {
    PyArray_Descr *dtype = PyArray_DescrFromType(NPY_DOUBLE);
    return reinterpret_cast<PyArrayObject *>(
      PyArray_FromAny(item, dtype, 1, 1, NPY_ARRAY_CARRAY | NPY_ARRAY_ENSUREARRAY, nullptr));
  }

  // The (E, B) answer of a Python get_field: a tuple or list of two 1-d arrays of 3 numbers.
  // A wrong answer gives the zero field, with a message or with a Python error pending (on which
  // the caller stops).
  static std::pair<StaticVector<3>, StaticVector<3>> field_pair_from_python(PyObject *result)
  {
    std::pair<StaticVector<3>, StaticVector<3>> field;
    if (!(PyTuple_Check(result) || PyList_Check(result)) || PySequence_Size(result) != 2) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << "Return value must be a tuple (Numpy array, Numpy array).\n";
      return field;
    }
    PyObject *e = PySequence_GetItem(result, 0), *b = PySequence_GetItem(result, 1);
    PyArrayObject *E = field_vector_array(e);
    PyObject *pending_type = nullptr, *pending_value = nullptr, *pending_tb = nullptr;
    if (!E)
      PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
    PyArrayObject *B = field_vector_array(b);
    if (pending_type) {  // the first failure is the one reported
      PyErr_Clear();
      PyErr_Restore(pending_type, pending_value, pending_tb);
    }
    Py_XDECREF(e);
    Py_XDECREF(b);
    if (E && B) {
      if (PyArray_SIZE(E) != 3 || PyArray_SIZE(B) != 3) {
        PyErr_SetString(PyExc_ValueError, "Both field vectors must contain exactly 3 elements.");
      } else {
        const double *pe = static_cast<const double *>(PyArray_DATA(E));
        const double *pb = static_cast<const double *>(PyArray_DATA(B));
        field.first = StaticVector<3>(pe[0], pe[1], pe[2]);
        field.second = StaticVector<3>(pb[0], pb[1], pb[2]);
      }
    }
    Py_XDECREF(E);
    Py_XDECREF(B);
    return field;
  }

  // The answer of a Python compute_force: a force array, or a pair (tuple or list of two) of the
  // force and a bunch of created particles of the kind the method was given. The force has
  // three columns [MeV/m]: one row per particle, or one 1-d row of 3. A pair is always read as
  // a pair, even when its items are rows of numbers. false with a Python error pending: the
  // answer was refused (the caller stops, as for a method that raised).
  template <class BUNCH>
  static bool force_from_python(PyObject *result, swig_type_info *bunch_type, const char *bunch_name,
                                const BUNCH &given, std::pair<MatrixNd, BUNCH> &out)
  {
    PyObject *force = nullptr, *created = nullptr;  // new references
    if ((PyTuple_Check(result) || PyList_Check(result)) && PySequence_Size(result) == 2) {
      force = PySequence_GetItem(result, 0);
      created = PySequence_GetItem(result, 1);
      if (!force || !created) {
        Py_XDECREF(force);
        Py_XDECREF(created);
        return false;
      }
    } else if (PyArray_Check(result)) {
      Py_INCREF(result);
      force = result;
    } else {
      PyErr_Format(PyExc_TypeError,
                   "Expected a tuple of (NumPy array, %s): compute_force must return the forces [MeV/m] as a NumPy "
                   "array of shape (particles, 3) or (3,), or a tuple (forces, %s of created particles), not %s",
                   bunch_name, bunch_name, Py_TYPE(result)->tp_name);
      return false;
    }
    PyArrayObject *a = request_array(force, NPY_DOUBLE, 1, 2, false, "a force table of shape (particles, 3) or (3,)");
    Py_DECREF(force);
    bool ok = a != nullptr;
    if (ok) {
      const npy_intp *dims = PyArray_DIMS(a);
      const npy_intp *strides = PyArray_STRIDES(a);
      const bool row = PyArray_NDIM(a) == 1 && dims[0] == 3;
      const bool table = PyArray_NDIM(a) == 2 && dims[1] == 3;
      if (!row && !table) {
        PyErr_SetString(PyExc_ValueError, "The force matrix must have exactly 3 columns.");
        ok = false;
      } else {
        const StridedBuffer src{static_cast<char *>(PyArray_DATA(a)), row ? 0 : strides[0], row ? strides[0] : strides[1]};
        try {
          out.first.resize(row ? 1 : Eigen::Index(dims[0]), 3);
          parallel_copy_from_buffer(out.first, src);
        } catch (...) {
          set_python_error_from_current_exception((row ? 1 : size_t(dims[0])) * 3 * sizeof(double));
          out.first.resize(0, 0);
          ok = false;
        }
      }
      Py_DECREF(a);
    }
    if (ok && created) {
      void *p = nullptr;
      if (created == Py_None || !SWIG_IsOK(SWIG_ConvertPtr(created, &p, bunch_type, 0)) || !p) {
        PyErr_Format(PyExc_TypeError, "Second element of the tuple must be a %s.", bunch_name);
        ok = false;
      } else {
        BUNCH *b = static_cast<BUNCH *>(p);
        if (b == &given)
          out.second = *b;  // the bunch the method was given is only read, never emptied
        else
          out.second = std::move(*b);  // the Python bunch gives its particles up

      }
    }
    Py_XDECREF(created);
    return ok;
  }
}
%}

// An answer refused with a Python error stops the caller at once, as a get_field that raised
// does: the library never calls Python again with the error pending.
%typemap(directorout) std::pair<StaticVector<3,double>,StaticVector<3,double> > {
  $result = QuolvarPython::field_pair_from_python($input);
  if (PyErr_Occurred())
    throw Swig::DirectorMethodException();
}
%typemap(directorout) std::pair<MatrixNd,Bunch6d> {
  if (!QuolvarPython::force_from_python<Bunch6d>($input, $descriptor(Bunch6d *), "Bunch6d", bunch, $result))
    throw Swig::DirectorMethodException();
}
%typemap(directorout) std::pair<MatrixNd,Bunch6dT> {
  if (!QuolvarPython::force_from_python<Bunch6dT>($input, $descriptor(Bunch6dT *), "Bunch6dT", bunch, $result))
    throw Swig::DirectorMethodException();
}
%typemap(directorin) std::shared_ptr<Element> "$input = QuolvarPython::element_pointer_to_python($1);"

// A bunch handed to a Python method is a view of the library's bunch for the duration of the
// call only: afterwards its handle is cleared, so a Python object kept past the call raises
// TypeError instead of reaching a bunch that may no longer exist.
%{
namespace QuolvarPython {
  // Clears the handle when the call ends, also when the Python method raised.
  struct HandleExpiry {
    PyObject *obj;
    explicit HandleExpiry(PyObject *o) : obj(o) {}
    ~HandleExpiry()
    {
      PyObject *type, *value, *traceback;  // keep the error the Python method may have raised
      PyErr_Fetch(&type, &value, &traceback);
      if (SwigPyObject *handle = obj ? SWIG_Python_GetSwigThis(obj) : nullptr)
        handle->ptr = nullptr;
      PyErr_Clear();
      PyErr_Restore(type, value, traceback);
    }
  };
}
%}
%typemap(directorin, noblock=1) Bunch6d &bunch, const Bunch6d &bunch, const Bunch6dT &bunch {
  $input = SWIG_NewPointerObj(SWIG_as_voidptr(&$1), $descriptor, 0);
  QuolvarPython::HandleExpiry expiry_$1_name($input);
}
// ---- classes -----------------------------------------------------------------------------------


// Python subclasses override track/btrack, the widths and the length.
/// Base for elements written in Python: override track(bunch) (and btrack) to move the particles; the length [m] is given at construction.
class UserElement : public Element {
public:
  /// User element of length [m].
  UserElement(double length = 0.0);
  virtual ~UserElement();
  virtual void accept_(Visitor &v);
  virtual void accept_(ConstVisitor &v) const;
  virtual std::shared_ptr<Element> clone() const;
  virtual void set_width(double width);
  virtual void set_height(double height);
  virtual double get_width() const;
  virtual double get_height() const;
  virtual double get_length() const;
  /// Moves the particles of the bunch through the element (override in Python; the bunch is changed in place).
  virtual void track(Bunch6d &bunch);
  /// Moves the particles of the bunch backward through the element (override in Python; in place).
  virtual void btrack(Bunch6d &bunch);
};

// Python subclasses override get_field (x, y, z [mm], t [mm/c] -> (E [V/m], B [T])), the
// widths and the length.
/// Base for field elements written in Python: override get_field(x, y, z, t) returning (E [V/m], B [T]) at x, y, z [mm], t [mm/c].
class UserField : public GenericField {
public:
  /// User field element of length [m].
  UserField(double length = 0.0);
  virtual ~UserField();
  virtual std::shared_ptr<Element> clone() const;
  virtual void set_width(double width);
  virtual void set_height(double height);
  virtual double get_width() const;
  virtual double get_height() const;
  virtual double get_length() const;
  /// Sets the length [m].
  virtual void set_length(double L);
  virtual std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
};

// Python subclasses override compute_force(bunch, S_mm, dS_mm) and compute_force(bunch, dt_mm),
// returning a force array (one row of three components [MeV/m] per particle of the bunch
// given) or a pair (force, bunch of created particles). Omitted steps are 0: five forms, the
// s-based ones first.
/// Base for collective effects written in Python: override compute_force to return the force table [MeV/m] (and created particles).
class UserEffect : public CollectiveEffect {
public:
  /// A user effect (subclass it in Python).
  UserEffect();
  virtual ~UserEffect();
  /// A copy of the effect (a Python subclass is copied with its state).
  virtual std::shared_ptr<CollectiveEffect> clone() const = 0;
  /// Forces on the particles of an s-based bunch at S_mm over a step dS_mm [mm]: returns (N x 3 forces [MeV/m], bunch of created particles) or the force table alone.
  virtual std::pair<MatrixNd,Bunch6d> compute_force(const Bunch6d &bunch, double S_mm = 0.0, double dS_mm = 0.0);
  /// Forces on the particles of a time-domain bunch over a time step dt_mm [mm/c]: returns (N x 3 forces [MeV/m], bunch of created particles) or the force table alone.
  virtual std::pair<MatrixNd,Bunch6dT> compute_force(const Bunch6dT &bunch, double dt_mm = 0.0);
};

// Only the overloads that a Python visitor receives are virtual to SWIG: visit(Element *) of a
// UserVisitor hands the element's shared owner on to visit(element).
// Visitors: Python reaches the overload of each element kind; visit(Element *) and visit(Lattice *)
// of a UserVisitor hand the element's shared owner on to visit(element).
/// Walks the elements of a lattice or volume, calling visit for each (override visit in a subclass).
class Visitor {
public:
  /// A visitor that does nothing.
  Visitor();
  virtual ~Visitor();
  /// Visits an element of no more specific kind.
  void visit(Element *element);
  /// Visits a lattice: every element of it in turn.
  void visit(Lattice *element);
  /// Visits a sector bend.
  virtual void visit(SBend *element);
  /// Visits a screen.
  virtual void visit(Screen *element);
  /// Visits a sextupole.
  virtual void visit(Sextupole *element);
  /// Visits a multipole.
  virtual void visit(Multipole *element);
  /// Visits a quadrupole.
  virtual void visit(Quadrupole *element);
  /// Visits a time-dependent field element.
  virtual void visit(TimeDependent_Field *element);
  /// True when the walk should stop.
  bool should_stop() const;
};

/// Walks the elements of a lattice or volume without changing them, calling visit for each.
class ConstVisitor {
public:
  /// A read-only visitor that does nothing.
  ConstVisitor();
  virtual ~ConstVisitor();
  /// Visits an element of no more specific kind.
  virtual void visit(const Element *element);
  /// Visits a lattice: every element of it in turn.
  virtual void visit(const Lattice *element);
  /// Visits a sector bend.
  virtual void visit(const SBend *element);
  /// Visits a screen.
  virtual void visit(const Screen *element);
  /// Visits a sextupole.
  virtual void visit(const Sextupole *element);
  /// Visits a multipole.
  virtual void visit(const Multipole *element);
  /// Visits a quadrupole.
  virtual void visit(const Quadrupole *element);
  /// Visits a time-dependent field element.
  virtual void visit(const TimeDependent_Field *element);
  /// True when the walk should stop.
  virtual bool should_stop() const;
};

// UserVisitor.visit(element) takes the element's shared owner through visit(Element *) (an
// element given as a shared pointer converts to that form, so the last form is never chosen).
// Called on a Python instance's own object (a base call: the subclass did not define visit, or
// called the base method) it runs the library's base operation, which reports the missing
// override, and never enters the Python method again.
%wrapper %{
namespace QuolvarPython {
  static bool is_base_call(UserVisitor *visitor, PyObject *self)
  {
    auto *director = dynamic_cast<SwigDirector_UserVisitor *>(visitor);
    return director && director->swig_get_self() == self;
  }
}
%}
%define %quolvar_user_visit(TYPE)
%feature("action") UserVisitor::visit(TYPE *) {
  if (!arg2)
    SWIG_exception_fail(SWIG_TypeError, "invalid null reference in method 'UserVisitor_visit', argument 2 of type '" #TYPE " *'");
  if (QuolvarPython::is_base_call(arg1, swig_obj[0]))
    arg1->UserVisitor::visit(std::shared_ptr<Element>());
  else
    arg1->visit(arg2);
}
%enddef
%quolvar_user_visit(Element)
%quolvar_user_visit(Lattice)
%warnfilter(509) UserVisitor::visit;
// Python subclasses override visit(element): every element reaches it, as an object of its most
// specific class (None for classes that Python cannot name). The kind-specific overloads stay the
// virtual ones of Visitor: the adapter hands those elements over as objects of exactly their kind.
/// Visitor written in Python: override visit(element), called with every element as its most specific class.
class UserVisitor : public Visitor {
public:
  /// A user visitor (subclass it in Python).
  UserVisitor();
  virtual ~UserVisitor();
  /// Shows the element to visit(element) of the Python subclass.
  void visit(Element *element);
  /// Walks the lattice, showing each of its elements.
  void visit(Lattice *element);
  /// Called with each element (override in Python).
  virtual void visit(std::shared_ptr<Element> element);
  /// Stops the walk after the given element has been shown.
  void stop_at(const Element *element);
};

%extend Element {
  // Hands this element to the visitor's visit of its own kind.
  /// Lets the visitor visit this element.
  void accept(Visitor &visitor) { $self->accept_(visitor); }
}

// A walk over a lattice: visit(Lattice) with the lattice, then every entry in order (nested
// lattices entered, depth first) until the visitor's should_stop answers true.
%extend Lattice {
  /// Lets the visitor visit every element of the lattice.
  void accept(Visitor &visitor) { $self->accept_(visitor); }
  /// Lets the read-only visitor visit every element of the lattice.
  void accept(ConstVisitor &visitor) const { $self->accept_(visitor); }
}

%quolvar_element_class(41, UserField)
%quolvar_element_class(42, UserElement)
%quolvar_element_class(45, GenericField)
%quolvar_collective_effect_class(12, UserEffect)

// ---- clones of Python subclasses -------------------------------------------------------------
// The clone of an object of a Python subclass is a new adapter of the same Python instance (so
// that a clone placed in a lattice or attached to an element still runs the Python methods); it
// holds one reference to the instance, given back when the clone is destroyed. A plain object
// clones as the library does.
%define %quolvar_adapter_clone(CLASS, BASE, COPY_STATE, ...)
%fragment("quolvar_clone_" #CLASS, "wrapper") %{
static PyObject *_wrap_##CLASS##__clone(PyObject *, PyObject *args)
{
  PyObject *arg = nullptr;
  if (!PyArg_UnpackTuple(args, #CLASS "_clone", 1, 1, &arg))
    return nullptr;
  void *argp = nullptr;
  int newmem = 0;
  const int res = SWIG_ConvertPtrAndOwn(arg, &argp, $descriptor(std::shared_ptr< CLASS > *), 0, &newmem);
  if (!SWIG_IsOK(res) || !argp || !reinterpret_cast<std::shared_ptr< CLASS > *>(argp)->get()) {
    if (newmem & SWIG_CAST_NEW_MEMORY)
      delete reinterpret_cast<std::shared_ptr< CLASS > *>(argp);
    PyErr_SetString(PyExc_TypeError, "in method '" #CLASS "_clone', argument 1 of type '" #CLASS " const *'");
    return nullptr;
  }
  std::shared_ptr< CLASS > self = *reinterpret_cast<std::shared_ptr< CLASS > *>(argp);
  if (newmem & SWIG_CAST_NEW_MEMORY)
    delete reinterpret_cast<std::shared_ptr< CLASS > *>(argp);
  try {
    if (auto *d = dynamic_cast<SwigDirector_##CLASS *>(self.get())) {
      if (!d->swig_get_self()) {
        PyErr_SetString(PyExc_RuntimeError, "'self' uninitialized, maybe you forgot to call " #CLASS ".__init__.");
        return nullptr;
      }
      auto copy = std::make_shared<SwigDirector_##CLASS>(d->swig_get_self() __VA_ARGS__);
      COPY_STATE;
      copy->swig_disown();  // the clone keeps the Python instance alive
      return SWIG_NewPointerObj(new std::shared_ptr< CLASS >(copy), $descriptor(std::shared_ptr< CLASS > *), SWIG_POINTER_OWN);
    }
    return QuolvarPython::pointer_to_most_specific< BASE >(self->clone());
  } catch (...) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_RuntimeError, "clone failed");
    return nullptr;
  }
}
%}
%fragment("quolvar_clone_" #CLASS);
%native(CLASS##__clone) PyObject *_wrap_##CLASS##__clone(PyObject *, PyObject *);
%extend CLASS {
%pythoncode %{
def _library_clone(self):
    return _Quolvar.CLASS##__clone(self)

def clone(self):
    """A copy of this object. An object of a Python subclass is refused, as copy.copy refuses it: its state lives in Python, where the library cannot copy it (a lattice or volume that takes it by value runs the same Python object)."""
    if type(self) not in _quolvar_proxy_classes:
        raise TypeError(f"cannot copy a '{type(self).__name__}' object (a Python subclass of '" #CLASS "'): "
                        "make a new one")
    return self._library_clone()
%}
}
%enddef

// The Python instance of a library object that the library still holds elsewhere (a clone in
// a container, an effect attached to an element) must not go away under it: when the instance
// is finalized while other shares of its object exist, the object takes a reference to the
// instance (which so lives on) and the instance's handle gives up its share (it still points at
// the object); the last share of the library object then releases the instance. Without other
// shares nothing changes.
%define %quolvar_adapter_finalizer(CLASS)
%fragment("quolvar_finalize_" #CLASS, "wrapper") %{
static PyObject *_wrap_##CLASS##__finalize(PyObject *, PyObject *args)
{
  PyObject *arg = nullptr;
  if (!PyArg_UnpackTuple(args, #CLASS "__finalize", 1, 1, &arg))
    return nullptr;
  SwigPyObject *handle = SWIG_Python_GetSwigThis(arg);
  if (handle && handle->ptr && handle->own && handle->ty == $descriptor(std::shared_ptr< CLASS > *)) {
    auto *holder = static_cast<std::shared_ptr< CLASS > *>(handle->ptr);
    auto *director = dynamic_cast<SwigDirector_##CLASS *>(holder->get());
    if (director && director->swig_get_self() == arg && holder->use_count() > 1) {
      director->swig_disown();
      // the instance keeps reaching its object (for calls of the base methods), without a share
      *holder = std::shared_ptr< CLASS >(std::shared_ptr< CLASS >(), holder->get());
    }
  }
  PyErr_Clear();
  Py_RETURN_NONE;
}
%}
%fragment("quolvar_finalize_" #CLASS);
%native(CLASS##__finalize) PyObject *_wrap_##CLASS##__finalize(PyObject *, PyObject *);
%extend CLASS {
%pythoncode %{
def __del__(self):
    try:
        _Quolvar.CLASS##__finalize(self)
    except Exception:
        pass
%}
}
%enddef

%quolvar_adapter_clone(UserElement, Element, static_cast<Element &>(*copy) = *d, , d->get_length())
%quolvar_adapter_clone(UserField, Element, static_cast<GenericField &>(*copy) = *d, , d->UserField::get_length())
%quolvar_adapter_clone(UserEffect, CollectiveEffect, copy->owner = d->owner)
%quolvar_adapter_finalizer(UserElement)
%quolvar_adapter_finalizer(UserField)
%quolvar_adapter_finalizer(UserEffect)
%quolvar_adapter_finalizer(UserVisitor)

// disown_UserElement, disown_UserField, disown_UserEffect and disown_UserVisitor come with the
// directors: the library object then holds one reference to its Python instance.
