// Lattices and lattice views: placement, nesting, tracking of beams and bunches (the caller's
// object is copied, never changed), transport tables and lost particles as NumPy arrays, and
// typed queries over the tree.
%{
#include <stdexcept>

#include "Lattice.hh"
#include "Lattice_view.hh"

namespace QuolvarPython {
  // Name searches give the empty list, the one element itself, or a list of several.
  static PyObject *one_or_list(const std::vector<std::shared_ptr<Element> > &found)
  {
    if (found.size() == 1)
      return element_pointer_to_python(found[0]);
    return pointers_to_most_specific<Element>(found);
  }
}
%}

%shared_ptr(Lattice)
%shared_ptr(Lattice_view)

// A list of most specific proxies, or of proxies of one class.
%typemap(out) std::vector<std::shared_ptr<Element> > {
  $result = QuolvarPython::pointers_to_most_specific<Element>($1);
  if (!$result)
    SWIG_fail;
}
%define %quolvar_element_list(TYPE)
%typemap(out) std::vector<std::shared_ptr<TYPE> > {
  const std::vector<std::shared_ptr<TYPE> > &list = $1;
  $result = PyList_New(Py_ssize_t(list.size()));
  if (!$result)
    SWIG_fail;
  for (size_t i = 0; i < list.size(); ++i)
    PyList_SET_ITEM($result, Py_ssize_t(i),
                    SWIG_NewPointerObj(new std::shared_ptr<TYPE>(list[i]), $descriptor(std::shared_ptr<TYPE> *), SWIG_POINTER_OWN));
}
%enddef
%quolvar_element_list(Quadrupole)
%quolvar_element_list(Corrector)
%quolvar_element_list(Multipole)
%quolvar_element_list(Sextupole)
%quolvar_element_list(Lattice)
%quolvar_element_list(SBend)
%quolvar_element_list(Drift)
%quolvar_element_list(RF_Field)
%quolvar_element_list(Volume)

// A train is told from a bunch by its type (views of trains included); a bunch is the fallback.
%typemap(typecheck, precedence=0) Beam {
  void *vptr = 0;
  $1 = SWIG_IsOK(SWIG_ConvertPtr($input, &vptr, $descriptor(Beam *), SWIG_POINTER_NO_NULL));
}

%ignore Lattice::Element_3d;
%ignore Lattice::operator[];
%ignore Lattice::get_entries;
%ignore Lattice::find_element;
%ignore Lattice::contains;
// The const search of a lattice is listed among the forms; Python reaches the mutable one.
%warnfilter(512) Lattice::get_elements_by_name;
%warnfilter(512) Lattice::get_rf_elements;
%typemap(out) std::vector<std::shared_ptr<Element> > ONE_OR_LIST {
  $result = QuolvarPython::one_or_list($1);
  if (!$result)
    SWIG_fail;
}
%apply std::vector<std::shared_ptr<Element> > ONE_OR_LIST { std::vector<std::shared_ptr<Element> > get_elements_by_name };
%ignore Lattice::recursive_get_elements;
%ignore Lattice::recursive_element_count;
%ignore Lattice::recursive_get_elements_3d;
%ignore Lattice::collect_lost_from_beam;
%ignore Lattice::collect_lost_from_nested_lattice;
%ignore Lattice::survey_S;
%ignore Lattice::track_beam;
%ignore Lattice::accept_;
%ignore Lattice::insert_element;
%ignore Lattice::insert_element_after;
%ignore Lattice::remove_element;
%ignore Lattice::replace_element;
%ignore Lattice::autophase(const Particle &);
%rename(__assign__) Lattice::operator=;
// The bound of the run storage kept between trackings is a byte count: a negative one, or one
// beyond any size, is refused (ValueError naming it) and the bound stays as it was.
%typemap(in) size_t bytes {
  if (!PyLong_Check($input)) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow($input, &overflow);
  bool refused = n < 0 || overflow < 0;
  unsigned long long bound = static_cast<unsigned long long>(n);
  if (!refused && overflow > 0) {
    bound = PyLong_AsUnsignedLongLong($input);
    refused = PyErr_Occurred() != nullptr;
    PyErr_Clear();
  }
  if (refused || bound > SIZE_MAX) {
    PyObject *text = PyObject_Str($input);
    const char *utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    const std::string written = utf8 ? utf8 : "?";
    Py_XDECREF(text);
    PyErr_Clear();
    QuolvarPython::ReportedErrors reported_errors;
    Quolvar::error(Quolvar::ErrorKind::Argument) << "kept_run_storage must be from 0 to " << SIZE_MAX << " bytes, not "
                                                 << written << "; it stays " << Lattice::get_kept_run_storage() << "\n";
    reported_errors.raise();
    SWIG_fail;
  }
  $1 = size_t(bound);
}
%ignore Lattice::get_field(const VectorNd &, const VectorNd &, const VectorNd &, const VectorNd &) const;
%include "Lattice.hh"
%clear size_t bytes;

// An index outside the entries raises IndexError with the library's text, as a Python sequence does.
%exception Lattice::__getitem__ {
  try {
    $action
  } catch (const std::out_of_range &e) {
    SWIG_exception_fail(SWIG_IndexError, e.what());
  }
}
%extend Lattice {
  // the element of an entry, as its most specific class; a negative index counts from the end
  PyObject *__getitem__(int index)
  {
    if (index < 0)
      index += int($self->size());
    return QuolvarPython::element_pointer_to_python((*$self)[index]);
  }
  PyObject *__getitem__(const char *pattern) { return QuolvarPython::one_or_list($self->get_elements_by_name(pattern)); }
  size_t __len__() const { return $self->size(); }
  /// Whether an entry of the lattice (not of a nested one) holds this very element.
  bool _holds(std::shared_ptr<Element> item) const
  {
    for (size_t i = 0; i < $self->size(); ++i)
      if ((*$self)[int(i)].get() == item.get())
        return true;
    return false;
  }
%pythoncode %{
  def __iter__(self):
      """The elements of the entries, in order."""
      return iter([self[i] for i in range(self.size())])

  def __getitem__(self, index):
      """The element of an entry (a negative index counts from the end), a list of them for a
      slice, or the elements whose names match a pattern."""
      return _quolvar_sequence_item(self, index, _Quolvar.Lattice___getitem__)

  def __contains__(self, item):
      """Whether an entry of the lattice holds this very element (placed by reference)."""
      return isinstance(item, Element) and self._holds(item)
%}
}

%pythoncode %{
def _quolvar_sequence_item(container, index, item):
    """container[index] for a lattice or a volume, as a Python sequence answers it: any integer
    (NumPy's too) or a slice, IndexError for an index outside the entries; a text is a name
    pattern."""
    if isinstance(index, slice):
        return [item(container, i) for i in range(*index.indices(len(container)))]
    if isinstance(index, str):
        return item(container, index)
    import operator
    try:
        i = operator.index(index)
    except TypeError:
        raise TypeError(f"{type(container).__name__} indices must be integers, slices or name patterns, "
                        f"not {type(index).__name__}") from None
    if not -2**31 <= i < 2**31:  # beyond the library's index type: out of range all the same
        raise IndexError(f"index {i} out of range (the {type(container).__name__.lower()} holds "
                         f"{len(container)} elements)")
    return item(container, i)
%}

%include "Lattice_view.hh"

%quolvar_element_class(38, Lattice)
