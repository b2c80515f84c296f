// Diagnostics and steering: beam-position monitors and screens, and the lattice's monitor,
// corrector, misalignment, response-matrix, orbit-correction and screen-collection tools.
// Included before lattice.i: the typemaps and checks below serve the members that Lattice.hh
// declares. Readings in mm (x, y) and mm/c (t), strengths in T mm, widths in mm and mrad.
%{
#include "Bpm.hh"
#include "Screen.hh"
#include "Lattice.hh"
%}

%shared_ptr(Bpm)
%shared_ptr(Screen)

// --- monitor: the reading as a flat (3,) array
%typemap(out) StaticVector<3> Bpm::get_reading {
  $result = QuolvarPython::flat_to_numpy($1.data(), 3);
  if (!$result)
    SWIG_fail;
}
%ignore Bpm::track_beam;
%ignore Bpm::track0;
%ignore Bpm::accept_;
%include "Bpm.hh"

// --- screen: get_beam refers to the record inside the screen (no copy) and keeps the screen
// alive for as long as the returned object lives.
%typemap(out) const Beam &Screen::get_beam {
  $result = SWIG_NewPointerObj(SWIG_as_voidptr($1), $descriptor(Beam *), 0);
  if (!$result)
    SWIG_fail;
  if (PyObject_GenericSetAttr($result, PyUnicode_InternFromString("_screen"), swig_obj[0]) < 0) {
    Py_DECREF($result);
    SWIG_fail;
  }
}
%ignore Screen::get_beam();
%ignore Screen::track_beam;
%ignore Screen::accept_;
%include "Screen.hh"

%quolvar_element_class(4, Bpm)
%quolvar_element_class(5, Screen)

// --- lattice members (declared in Lattice.hh, wrapped by lattice.i)
// A list of new owning objects, one per item (copies of values, shares of shared pointers).
%define %quolvar_list_result(ITEM)
%typemap(out) std::vector<ITEM > {
  const std::vector<ITEM > &list = $1;
  $result = PyList_New(Py_ssize_t(list.size()));
  if (!$result)
    SWIG_fail;
  for (size_t i = 0; i < list.size(); ++i)
    PyList_SET_ITEM($result, Py_ssize_t(i), SWIG_NewPointerObj(new ITEM(list[i]), $descriptor(ITEM *), SWIG_POINTER_OWN));
}
%enddef
%quolvar_list_result(std::shared_ptr<Bpm>)
%quolvar_list_result(std::shared_ptr<Screen>)
%quolvar_list_result(std::shared_ptr<Solenoid>)
%quolvar_list_result(std::shared_ptr<Coil>)
%quolvar_list_result(Bunch6d)
%quolvar_list_result(Beam)
