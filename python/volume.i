// Volumes and time-domain tracking: placement of elements, lattices and volumes in space, the
// entrance and exit planes, tracking of time-domain and s-based trains with per-call options,
// automatic phasing, recorded beams at the planes and screens, transport tables and the table
// of lost particles. The options record doubles as the second base of every volume, so its
// attributes take a volume as self.
%{
#include "TrackingOptions.hh"
#include "Volume.hh"
%}

%shared_ptr(TrackingOptions)
%shared_ptr(Volume)

%naturalvar TrackingOptions::odeint_algorithm;
// A misspelt integrator name fails where it is set, not at the next tracking.
%{
#include "Parallel_ODE_Solver.hh"
%}
%typemap(check) const std::string &odeint_algorithm {
  {
    Parallel_ODE_Solver probe;
    const bool quiet = Quolvar::quiet;
    Quolvar::quiet = true;
    const bool known = probe.set_odeint_algorithm($1->c_str());
    Quolvar::quiet = quiet;
    if (!known) {
      PyErr_Format(PyExc_ValueError, "unknown ODE integration algorithm '%s' (one of \"analytic\", \"leapfrog\", "
                   "\"rk2\", \"rk4\", \"rkf45\", \"rkck\", \"rk8pd\", \"msadams\", \"implicit_midpoint\", \"yoshida4\")",
                   $1->c_str());
      SWIG_fail;
    }
  }
}
// A transport-table selection that is none of the four names fails where it is set.
%typemap(check) const std::string &tt_select {
  {
    const std::string &s = *$1;
    if (s != "all" && s != "active" && s != "all_in_volume" && s != "active_in_volume") {
      PyErr_Format(PyExc_ValueError, "unknown transport-table selection '%s' (one of \"all\", \"active\", "
                   "\"all_in_volume\", \"active_in_volume\")", s.c_str());
      SWIG_fail;
    }
  }
}
// Watch-point files are named from wp_basename (a str, bytes or os.PathLike stem): a NUL would
// cut the name, so that every file overwrites one, and a newline would split it.
%apply const std::string &filename { const std::string &wp_basename };
%naturalvar TrackingOptions::tt_select;
%naturalvar TrackingOptions::wp_basename;
%ignore TrackingOptions::operator=;
%include "TrackingOptions.hh"

// Lists of new owned objects, each holding its own copy.
%define %quolvar_value_list(TYPE)
%typemap(out) std::vector<TYPE> {
  const std::vector<TYPE> &list = $1;
  $result = PyList_New(Py_ssize_t(list.size()));
  if (!$result)
    SWIG_fail;
  for (size_t i = 0; i < list.size(); ++i)
    PyList_SET_ITEM($result, Py_ssize_t(i), SWIG_NewPointerObj(new TYPE(list[i]), $descriptor(TYPE *), SWIG_POINTER_OWN));
}
%enddef
%quolvar_value_list(Beam)
%quolvar_value_list(Bunch6d)
%quolvar_value_list(Frame)

%quolvar_element_list(Bpm)
%quolvar_element_list(Solenoid)
%quolvar_element_list(Screen)
%quolvar_element_list(Coil)

%ignore Volume::Element_3d;
%ignore Volume::SCREEN;
%ignore Volume::CFX_Workspace;
%ignore Volume::bpms;
%ignore Volume::elements;
%ignore Volume::s0;
%ignore Volume::s1;
%ignore Volume::tt_screens;
%ignore Volume::ReferencePath;
%ignore Volume::reference_paths;
%ignore Volume::path_length_s0_s1;
%ignore Volume::length;
%ignore Volume::transport_table;
%ignore Volume::beam_at_s0;
%ignore Volume::beam_at_s1;
%ignore Volume::beam_at_screens;
%ignore Volume::beam_at_tt_screens;
%ignore Volume::cfx_workspace;
%ignore Volume::lost_particles;
%ignore Volume::static_Efield;
%ignore Volume::static_Bfield;
%ignore Volume::warned_without_cfx_dt;
%ignore Volume::warned_without_sc_dt;
%ignore Volume::get_elements;
%ignore Volume::element_count;
%ignore Volume::operator[];
%ignore Volume::contains;
%ignore Volume::get_frame_from_placement;
%ignore Volume::accept_;
%ignore Volume::track_beam;
%ignore Volume::track_beamt;
%ignore Volume::accumulate_forces_from_collective_effects;
%ignore Volume::accumulate_forces_over_paths;
%ignore Volume::radiative_polarization_step;
%ignore Volume::get_frame_from_tracking;
%ignore Volume::put_screen_frames;
%ignore Volume::tracking_options_refused;
%ignore Volume::calls_running;
%ignore Volume::tracking_refused;
%ignore Volume::refuse_while_tracked;
%ignore Volume::get_field(const VectorNd &, const VectorNd &, const VectorNd &, const VectorNd &) const;
%ignore centroid_bunch;
%rename(__assign__) Volume::operator=;
%apply std::vector<std::shared_ptr<Element> > ONE_OR_LIST { std::vector<std::shared_ptr<Element> > Volume::get_elements_by_name };
// A volume's add and add_ref route None to one of their forms: the refusal names all three kinds.
%quolvar_refuse_none(Element, element, "an element, a lattice or a volume")
%quolvar_refuse_none(Lattice, lattice, "an element, a lattice or a volume")
%quolvar_refuse_none(Volume, volume, "an element, a lattice or a volume")
%include "Volume.hh"
%quolvar_refuse_none(Element, element, "an element")
%quolvar_refuse_none(Lattice, lattice, "a lattice")
%quolvar_refuse_none(Volume, volume, "a volume")

// An index outside the element list raises IndexError, as a Python sequence does; the text says
// which index and how many elements there are.
%exception Volume::__getitem__ {
  try {
    $action
  } catch (const std::out_of_range &e) {
    SWIG_exception_fail(SWIG_IndexError, e.what());
  }
}
%extend Volume {
  // the element of an entry, as its most specific class; a negative index counts from the end
  PyObject *__getitem__(int index)
  {
    const int given = index;
    if (index < 0)
      index += int($self->size());
    if (index < 0 || size_t(index) >= $self->size())
      throw std::out_of_range("Volume index " + std::to_string(given) + " out of range (the volume holds " +
                              std::to_string($self->size()) + " elements)");
    return QuolvarPython::element_pointer_to_python((*$self)[index]);
  }
  PyObject *__getitem__(const char *pattern) { return QuolvarPython::one_or_list($self->get_elements_by_name(pattern)); }
  size_t __len__() const { return $self->size(); }
  /// Whether the volume's element list (monitors not included) holds this very element.
  bool _holds(std::shared_ptr<Element> item) const
  {
    for (size_t i = 0; i < $self->size(); ++i)
      if ((*$self)[int(i)].get() == item.get())
        return true;
    return false;
  }
%pythoncode %{
  def __iter__(self):
      """The placed elements, in order (monitors not included)."""
      return iter([self[i] for i in range(self.size())])

  def __getitem__(self, index):
      """The placed element at an index (a negative index counts from the end), a list of them
      for a slice, or the elements whose names match a pattern."""
      return _quolvar_sequence_item(self, index, _Quolvar.Volume___getitem__)

  def __contains__(self, item):
      """Whether the volume's element list holds this very element (placed by reference)."""
      return isinstance(item, Element) and self._holds(item)
%}
}

// The volume forms of the visitor interfaces.
%extend Visitor {
  /// Visits a volume: every element placed in it in turn.
  void visit(Volume *element) { $self->visit(element); }
}
%extend ConstVisitor {
  /// Visits a volume: every element placed in it in turn.
  void visit(const Volume *element) { $self->visit(element); }
}

%quolvar_element_class(39, Volume)
