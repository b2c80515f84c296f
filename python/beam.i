// Particles, bunches and trains of bunches.
//
// Views. Indexing or iterating a bunch gives Python objects that stand for particles inside it,
// and indexing or iterating a train gives objects that stand for bunches inside it: writes
// through them change the container. A view is an object of a private subclass of the element's
// class that holds a reference to its owner (the Python object it was taken from, which stays
// alive as long as the view) and the element's index. Every call that receives a view finds the
// element again through the owner and the index, so a view never reaches freed or moved memory:
// after its container was resized, rebuilt or shortened it refers to whatever now sits at its
// index, or raises RuntimeError when the index no longer exists.
%{
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Beam.hh"
#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "Frame.hh"
#include "Particle.hh"
#include "ParticleSelector.hh"
%}

%{
namespace QuolvarViews {
  // What a view stands for; the order of the classes given to _set_view_classes.
  enum Kind { ParticleInBunch, ParticleTInBunchT, BunchInBeam, BunchTInBeamT, BeamItself, NKinds };
  static PyTypeObject *view_classes[NKinds] = {};

  static int kind_of(PyObject *obj)
  {
    PyTypeObject *type = Py_TYPE(obj);
    for (int k = 0; k < NKinds; ++k)
      if (view_classes[k] && type == view_classes[k])
        return k;
    return -1;
  }

  static void *resolve(PyObject *view, int kind);

  // The library object behind a Python object: the object itself for an owning proxy, the
  // element found again through its owner for a view.
  static void *target_of(PyObject *obj, swig_type_info *type)
  {
    void *ptr = nullptr;
    const int kind = kind_of(obj);
    if (kind >= 0)
      return resolve(obj, kind);
    if (!SWIG_IsOK(SWIG_ConvertPtr(obj, &ptr, type, 0)) || !ptr) {
      PyErr_SetString(PyExc_RuntimeError, "the container this view refers to no longer exists");
      return nullptr;
    }
    return ptr;
  }

  static void *resolve(PyObject *view, int kind)
  {
    PyObject *owner = PyObject_GetAttrString(view, "_owner");
    if (!owner)
      return nullptr;
    PyObject *index_obj = PyObject_GetAttrString(view, "_index");
    if (!index_obj) {
      Py_DECREF(owner);
      return nullptr;
    }
    const Py_ssize_t index = PyLong_AsSsize_t(index_obj);
    Py_DECREF(index_obj);
    void *result = nullptr;
    const char *gone = nullptr;
    switch (kind) {
    case ParticleInBunch:
      if (auto *b = static_cast<Bunch6d *>(target_of(owner, SWIGTYPE_p_Bunch6d)))
        index >= 0 && size_t(index) < b->size() ? (void)(result = &b->get_particles()[index])
                                                : (void)(gone = "this particle is no longer in its bunch (the bunch was shortened)");
      break;
    case ParticleTInBunchT:
      if (auto *b = static_cast<Bunch6dT *>(target_of(owner, SWIGTYPE_p_Bunch6dT)))
        index >= 0 && size_t(index) < b->size() ? (void)(result = &b->get_particles()[index])
                                                : (void)(gone = "this particle is no longer in its bunch (the bunch was shortened)");
      break;
    case BunchInBeam:
      if (auto *b = static_cast<Beam *>(target_of(owner, SWIGTYPE_p_Beam)))
        index >= 0 && size_t(index) < b->size() ? (void)(result = &(*b)[index])
                                                : (void)(gone = "this bunch is no longer in its beam (the beam was shortened)");
      break;
    case BunchTInBeamT:
      if (auto *b = static_cast<BeamT *>(target_of(owner, SWIGTYPE_p_BeamT)))
        index >= 0 && size_t(index) < b->size() ? (void)(result = &(*b)[index])
                                                : (void)(gone = "this bunch is no longer in its beam (the beam was shortened)");
      break;
    case BeamItself:
      result = target_of(owner, SWIGTYPE_p_Beam);
      break;
    }
    Py_DECREF(owner);
    if (gone)
      PyErr_SetString(PyExc_RuntimeError, gone);
    return result;
  }

  // After the standard conversion of `input`: a view is redirected to its element.
  static bool follow(PyObject *input, void *&ptr)
  {
    if (!ptr)
      return true;
    const int kind = kind_of(input);
    if (kind < 0)
      return true;
    ptr = resolve(input, kind);
    return ptr != nullptr;
  }

  // A new view of the element `ptr` (of SWIG type `type`) at `index` of `owner`.
  static PyObject *make_view(void *ptr, swig_type_info *type, int kind, PyObject *owner, Py_ssize_t index)
  {
    PyObject *obj = SWIG_NewPointerObj(ptr, type, 0);
    if (!obj || !view_classes[kind])
      return obj;
    PyObject *index_obj = PyLong_FromSsize_t(index);
    PyObject *class_name = PyUnicode_FromString("__class__");
    PyObject *owner_name = PyUnicode_FromString("_owner");
    PyObject *index_name = PyUnicode_FromString("_index");
    const bool ok = index_obj && class_name && owner_name && index_name &&
                    PyObject_GenericSetAttr(obj, class_name, (PyObject *)view_classes[kind]) == 0 &&
                    PyObject_GenericSetAttr(obj, owner_name, owner) == 0 &&
                    PyObject_GenericSetAttr(obj, index_name, index_obj) == 0;
    Py_XDECREF(index_obj);
    Py_XDECREF(class_name);
    Py_XDECREF(owner_name);
    Py_XDECREF(index_name);
    if (!ok) {
      Py_DECREF(obj);
      return nullptr;
    }
    return obj;
  }

  // An iterator over a new list of n views, one per element.
  template <typename Element>
  static PyObject *iterate_views(Element *first, size_t n, swig_type_info *type, int kind, PyObject *owner)
  {
    PyObject *list = PyList_New(Py_ssize_t(n));
    if (!list)
      return nullptr;
    for (size_t i = 0; i < n; ++i) {
      PyObject *view = make_view(first + i, type, kind, owner, Py_ssize_t(i));
      if (!view) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, Py_ssize_t(i), view);
    }
    PyObject *it = PyObject_GetIter(list);
    Py_DECREF(list);
    return it;
  }
}

// Registration of the view classes, made by the companion module once its classes exist.
static PyObject *quolvar_set_view_classes(PyObject *, PyObject *args)
{
  PyObject *classes[QuolvarViews::NKinds];
  if (!PyArg_UnpackTuple(args, "_set_view_classes", QuolvarViews::NKinds, QuolvarViews::NKinds, &classes[0],
                         &classes[1], &classes[2], &classes[3], &classes[4]))
    return nullptr;
  for (int k = 0; k < QuolvarViews::NKinds; ++k) {
    if (!PyType_Check(classes[k])) {
      PyErr_SetString(PyExc_TypeError, "_set_view_classes expects classes");
      return nullptr;
    }
    Py_INCREF(classes[k]);
    Py_XDECREF((PyObject *)QuolvarViews::view_classes[k]);
    QuolvarViews::view_classes[k] = (PyTypeObject *)classes[k];
  }
  Py_RETURN_NONE;
}
%}

%native(_set_view_classes) quolvar_set_view_classes;

// Conversions of the classes that can be viewed: the standard conversion, then a view is
// redirected to its element. Error texts are those of the standard conversions.
%define %quolvar_viewable(TYPE)
%feature("novaluewrapper") TYPE;
%typemap(in, noblock=1) TYPE * (void *argp = 0, int res = 0), TYPE const * (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, $disown | %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!QuolvarViews::follow($input, argp)) SWIG_fail;
  $1 = %reinterpret_cast(argp, $ltype);
}
%typemap(in, noblock=1) TYPE & (void *argp = 0, int res = 0), TYPE const & (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) {
    %argument_nullref("$type", $symname, $argnum);
  }
  if (!QuolvarViews::follow($input, argp)) SWIG_fail;
  $1 = %reinterpret_cast(argp, $ltype);
}
%typemap(in, noblock=1) TYPE (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $&descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) {
    %argument_nullref("$type", $symname, $argnum);
  }
  if (!QuolvarViews::follow($input, argp)) SWIG_fail;
  $1 = *%reinterpret_cast(argp, $&ltype);
}
%enddef

%quolvar_viewable(Particle)
%quolvar_viewable(ParticleT)
%quolvar_viewable(Bunch6d)
%quolvar_viewable(Bunch6dT)
%quolvar_viewable(Beam)
%quolvar_viewable(BeamT)

// Bunches and beams returned by value (tracked copies, loaded and generated bunches) move into
// their Python objects instead of being copied once more: the wrapper's own result is not used
// again. (A tracked bunch of 10^6 particles is 128 MB.)
%typemap(out) Bunch6d, Bunch6dT, Beam, BeamT {
  $result = SWIG_NewPointerObj(new $1_ltype(std::move($1)), $&1_descriptor, SWIG_POINTER_OWN | 0);
}

// Views handed out by indexing and iteration (the wrapper's self object is the owner).
%typemap(out) Particle &get_particle, Particle const &get_particle, Particle &__getitem__ {
  $result = QuolvarViews::make_view((void *)$1, $descriptor(Particle *), QuolvarViews::ParticleInBunch, swig_obj[0],
                                    Py_ssize_t($1 - arg1->get_particles().data()));
  if (!$result) SWIG_fail;
}
%typemap(out) ParticleT &get_particle, ParticleT const &get_particle, ParticleT &__getitem__ {
  $result = QuolvarViews::make_view((void *)$1, $descriptor(ParticleT *), QuolvarViews::ParticleTInBunchT, swig_obj[0],
                                    Py_ssize_t($1 - arg1->get_particles().data()));
  if (!$result) SWIG_fail;
}
%typemap(out) Bunch6d &__getitem__ {
  $result = QuolvarViews::make_view((void *)$1, $descriptor(Bunch6d *), QuolvarViews::BunchInBeam, swig_obj[0],
                                    Py_ssize_t($1 - &*arg1->begin()));
  if (!$result) SWIG_fail;
}
%typemap(out) Bunch6dT &__getitem__ {
  $result = QuolvarViews::make_view((void *)$1, $descriptor(Bunch6dT *), QuolvarViews::BunchTInBeamT, swig_obj[0],
                                    Py_ssize_t($1 - &*arg1->begin()));
  if (!$result) SWIG_fail;
}
%typemap(out) Beam &__assign__ {
  $result = QuolvarViews::make_view((void *)$1, $descriptor(Beam *), QuolvarViews::BeamItself, swig_obj[0], -1);
  if (!$result) SWIG_fail;
}
%typemap(out) Bunch6d &__iter__ {
  $result = QuolvarViews::iterate_views($1->get_particles().data(), $1->size(), $descriptor(Particle *),
                                        QuolvarViews::ParticleInBunch, swig_obj[0]);
  if (!$result) SWIG_fail;
}
%typemap(out) Bunch6dT &__iter__ {
  $result = QuolvarViews::iterate_views($1->get_particles().data(), $1->size(), $descriptor(ParticleT *),
                                        QuolvarViews::ParticleTInBunchT, swig_obj[0]);
  if (!$result) SWIG_fail;
}
%typemap(out) Beam &__iter__ {
  $result = QuolvarViews::iterate_views($1->size() ? &*$1->begin() : (Bunch6d *)nullptr, $1->size(),
                                        $descriptor(Bunch6d *), QuolvarViews::BunchInBeam, swig_obj[0]);
  if (!$result) SWIG_fail;
}
%typemap(out) BeamT &__iter__ {
  $result = QuolvarViews::iterate_views($1->size() ? &*$1->begin() : (Bunch6dT *)nullptr, $1->size(),
                                        $descriptor(Bunch6dT *), QuolvarViews::BunchTInBeamT, swig_obj[0]);
  if (!$result) SWIG_fail;
}

// Format and selection texts must be given.
%typemap(check, noblock=1) const char *format, const char *selection {
  if (!$1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}

// Placement frames are wrapped with the core types; only the name is needed here.
class Frame;

// ---- particles -----------------------------------------------------------------------------

%ignore Quolvar::scaled_norm;
%ignore Particle::drift;
%ignore Particle::apply_force;
%ignore Particle::kick;
%ignore Particle::get_direction_norm;
%ignore ParticleT::drift;
%ignore ParticleT::apply_force;
%ignore ParticleT::get_serial;
%ignore ParticleT::set_serial;
%include "Particle.hh"

// No selector can be made from Python: the forms that take one use the base selector.
%nodefaultctor ParticleSelector;
%ignore ParticleSelector::operator();
%include "ParticleSelector.hh"

// ---- bunches -------------------------------------------------------------------------------

%ignore Bunch6d::get_particles;
%ignore Bunch6d::get_lost_particles;
%ignore Bunch6d::remove_lost_particles;
%ignore Bunch6d::append(const std::vector<Particle> &);
%ignore Bunch6dT::get_particles;
%ignore Bunch6dT::get_lost_particles;
%ignore Bunch6dT::remove_lost_particles;
%ignore Bunch6dT::append(const std::vector<ParticleT> &);
// A particle's or a bunch's index is a place in a sequence: one beyond what its C type holds
// (2^63 and more, below 0 for an unsigned index) is out of range like any other (IndexError), not
// an overflow of the type.
%typemap(in, fragment="quolvar_asval_size_t") size_t QUOLVAR_INDEX {
  {
    const int res = quolvar_asval_size_t($input, &$1);
    if (res == SWIG_OverflowError) {
      PyErr_Format(PyExc_IndexError, "index %S out of range", $input);
      SWIG_fail;
    }
    if (!SWIG_IsOK(res))
      SWIG_exception_fail(SWIG_ArgError(res), "in method '" "$symname" "', argument " "$argnum" " of type 'size_t'");
  }
}
%typemap(in, fragment="quolvar_asval_int") int QUOLVAR_INDEX {
  {
    const int res = quolvar_asval_int($input, &$1);
    if (res == SWIG_OverflowError) {
      PyErr_Format(PyExc_IndexError, "index %S out of range", $input);
      SWIG_fail;
    }
    if (!SWIG_IsOK(res))
      SWIG_exception_fail(SWIG_ArgError(res), "in method '" "$symname" "', argument " "$argnum" " of type 'int'");
  }
}
%apply size_t QUOLVAR_INDEX { size_t i };
%apply int QUOLVAR_INDEX { int i };
%include "Bunch6d.hh"
%include "Bunch6dT.hh"
%clear size_t i;

%define %quolvar_bunch_access(BUNCH, PARTICLE)
%extend BUNCH {
  // A negative index counts from the end, as in a Python sequence.
  PARTICLE &__getitem__(int i)
  {
    if (i < 0)
      i += int($self->size());
    if (i < 0)
      throw std::out_of_range("error: index out of range");
    return $self->get_particle(size_t(i));
  }
  BUNCH &__iter__() { return *$self; }
  int __len__() { return int($self->size()); }
}
%enddef
%quolvar_bunch_access(Bunch6d, Particle)
%quolvar_bunch_access(Bunch6dT, ParticleT)

// ---- trains --------------------------------------------------------------------------------

%ignore Beam::at;
%ignore Beam::operator[];
%ignore Beam::begin;
%ignore Beam::end;
%ignore Beam::empty;
%ignore Beam::clear;
%ignore BeamT::at;
%ignore BeamT::operator[];
%ignore BeamT::begin;
%ignore BeamT::end;
%ignore BeamT::empty;
%ignore BeamT::clear;
%rename(__assign__) Beam::operator=;
%ignore bunch_spacing_refused;
%include "Beam.hh"

%define %quolvar_beam_access(BEAM, BUNCH)
%extend BEAM {
  BUNCH &__getitem__(int i)
  {
    if (i < 0)
      i += int($self->size());
    if (i < 0)
      throw std::out_of_range("index out of range");
    return $self->at(size_t(i));
  }
  BEAM &__iter__() { return *$self; }
  int __len__() { return int($self->size()); }
}
%enddef
%quolvar_beam_access(Beam, Bunch6d)
%quolvar_beam_access(BeamT, Bunch6dT)
%clear int i;

%pythoncode %{
class _ParticleView(Particle):
    """A particle inside a bunch: reads and writes act on the bunch."""


class _ParticleTView(ParticleT):
    """A particle inside a time-domain bunch: reads and writes act on the bunch."""


class _Bunch6dView(Bunch6d):
    """A bunch inside a beam: reads and writes act on the beam."""


class _Bunch6dTView(Bunch6dT):
    """A bunch inside a time-domain beam: reads and writes act on the beam."""


class _BeamView(Beam):
    """Another handle of a beam (the result of assigning a bunch to it)."""


_Quolvar._set_view_classes(_ParticleView, _ParticleTView, _Bunch6dView, _Bunch6dTView, _BeamView)
%}
