// The element base seen from Python: name, aperture, width and height, step counts, length,
// field queries and the placement operations through the parent lattice. Elements are held by
// std::shared_ptr; results typed Element come back as their most specific class.
%{
#include "CollectiveEffect.hh"
#include "Element.hh"
#include "GenericField.hh"
#include "TimeDependent_Field.hh"
#include "Frame.hh"
%}

%shared_ptr(Element)
%shared_ptr(GenericField)
%shared_ptr(TimeDependent_Field)
%shared_ptr(CollectiveEffect)
%shared_ptr(Visitor)
%shared_ptr(UserVisitor)

%define %quolvar_force_pair_result(BUNCH)
%typemap(out) std::pair<MatrixNd,BUNCH> {
  PyObject *F = QuolvarPython::matrix_to_numpy($1.first);
  if (!F)
    SWIG_fail;
  PyObject *created = SWIG_NewPointerObj(new BUNCH($1.second), $descriptor(BUNCH *), SWIG_POINTER_OWN);
  $result = PyList_New(2);
  PyList_SET_ITEM($result, 0, F);
  PyList_SET_ITEM($result, 1, created);
}
%enddef
%quolvar_force_pair_result(Bunch6d)
%quolvar_force_pair_result(Bunch6dT)

// The collective-effect interface as Python reaches it: the library's value forms on one bunch
// (force table [MeV/m] and created particles). User effects are in elements.i.
%nodefaultctor CollectiveEffect;
/// Base of the collective effects (wakes, beam loading, scattering, radiation, cooling): attached to an element, it adds forces [MeV/m] at the element's collective-effect steps.
class CollectiveEffect {
public:
  virtual ~CollectiveEffect();
  /// Forces of the effect on the s-based bunch at S_mm over a step dS_mm [mm]: [(N, 3) array [MeV/m], bunch of created particles].
  virtual std::pair<MatrixNd,Bunch6d> compute_force(const Bunch6d &bunch, double S_mm, double dS_mm);
  /// Forces of the effect on the time-domain bunch over a time step dt_mm [mm/c]: [(N, 3) array [MeV/m], bunch of created particles].
  virtual std::pair<MatrixNd,Bunch6dT> compute_force(const Bunch6dT &bunch, double dt_mm);
};
// The per-bunch compute_force of an effect class in matrix form, chosen by the number of
// arguments alone; the selector defaults to the base selector (good particles). The matrix is
// filled in place, which Python cannot hold: forces reach Python through the value forms above.
%define %quolvar_matrix_compute_force
  /// Fills the (N, 3) force table [MeV/m] (a library matrix) of the s-based bunch at S_mm over dS_mm [mm], for the selected particles; returns the created particles.
  Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector);
  %extend {
    /// Fills the (N, 3) force table [MeV/m] (a library matrix) of the s-based bunch at S_mm over dS_mm [mm]; returns the created particles.
    Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm)
    {
      return $self->compute_force(force, bunch, S_mm, dS_mm, ParticleSelector());
    }
    /// Fills the (N, 3) force table [MeV/m] (a library matrix) of the time-domain bunch over dt_mm [mm/c]; returns the created particles.
    Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt_mm)
    {
      return $self->compute_force(force, bunch, dt_mm, ParticleSelector());
    }
  }
%enddef

// Field query at many points: [E, B], two (N, 3) arrays.
%typemap(out) std::pair<MatrixNd,MatrixNd> {
  PyObject *E = QuolvarPython::matrix_to_numpy($1.first);
  PyObject *B = E ? QuolvarPython::matrix_to_numpy($1.second) : nullptr;
  if (!B) {
    Py_XDECREF(E);
    SWIG_fail;
  }
  $result = PyList_New(2);
  PyList_SET_ITEM($result, 0, E);
  PyList_SET_ITEM($result, 1, B);
}
%apply std::vector<std::shared_ptr<CollectiveEffect> > MOST_SPECIFIC
       { std::vector<std::shared_ptr<CollectiveEffect> > get_collective_effects };
// Assignment copies the element part shared by all elements; the receiver's own members stay.
%rename(__assign__) Element::operator=;

%apply std::shared_ptr<Element> MOST_SPECIFIC { std::shared_ptr<Element> clone };
%apply std::pair<StaticVector<3,double>,StaticVector<3,double> > FIELD_PAIR
       { std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field };
%apply std::pair<StaticVector<3,double>,StaticVector<3,double> > FIELD_PAIR
       { std::pair<StaticVector<3>,StaticVector<3> > get_field };

%ignore Element::aperture;
%ignore Element::warned_without_cfx_steps;
%ignore Element::half_width;
%ignore Element::half_height;
%ignore Element::name;
%ignore Element::nsteps;
%ignore Element::cfx_nsteps;
%ignore Element::sc_nsteps;
%ignore Element::tt_nsteps;
%ignore Element::cfx_selector;
%ignore Element::sc_engine;
%ignore Element::parent_lattice;
%ignore Element::parent_volume;
%ignore Element::collective_effects;
%ignore Element::Element;
%ignore Element::track0_initialize;
%ignore Element::track0_finalize;
%ignore Element::track0;
%ignore Element::track_beam;
%ignore Element::MediumScope;
%ignore Element::particle_selector_for_collective_effects;
%ignore Element::accept_;
%ignore Element::calls_python;
%ignore Element::get_sc_engine;
%ignore Element::bind_collective_effects;
%ignore Element::clone_of;
%feature("docstring") Boundless::Boundless "Marker base of the elements whose field reaches beyond their length.";

// None is no element: a placement (append, insert, replace_with, a volume's add) given None
// raises TypeError naming the argument and leaves the lattice or volume as it was, instead of
// handing the library an empty pointer that it would skip without a word.
%define %quolvar_refuse_none(TYPE, NAME, WHAT)
%typemap(check) std::shared_ptr<TYPE> NAME, std::shared_ptr<const TYPE> NAME {
  if (!$1) {
    PyErr_SetString(PyExc_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type"
                                     "': None is not " WHAT);
    SWIG_fail;
  }
}
%enddef
%quolvar_refuse_none(Element, element, "an element")
%quolvar_refuse_none(Lattice, lattice, "a lattice")
%quolvar_refuse_none(Volume, volume, "a volume")
%include "Element.hh"

%ignore GenericField::ODE_Params;
%ignore GenericField::GenericField;
%ignore GenericField::operator=;
%ignore GenericField::track0_initialize;
%ignore GenericField::track0_finalize;
%ignore GenericField::track0;
%ignore GenericField::track_beam;
%ignore GenericField::accept_;
%ignore GenericField::ode_equations_of_motion;
%ignore GenericField::ode_systems;
%ignore GenericField::ode_params;
%ignore GenericField::integration_error;
%ignore GenericField::end_fields;
%ignore GenericField::length;
%ignore GenericField::set_nsteps;  // Element's, whose wrapper and messages it keeps
%ignore GenericField::set_automatic_nsteps;
%ignore GenericField::oscillation_frequency;
%include "GenericField.hh"

// Fields with a reference time t0 [mm/c] (the base of screens, RF elements and laser beams),
// declared here once; later interface files test QUOLVAR_TIME_DEPENDENT_FIELD.
#ifndef QUOLVAR_TIME_DEPENDENT_FIELD
#define QUOLVAR_TIME_DEPENDENT_FIELD
%ignore TimeDependent_Field::mutex;
%ignore TimeDependent_Field::operator=;
%ignore TimeDependent_Field::accept_;
%ignore TimeDependent_Field::T0_State;
%ignore TimeDependent_Field::TimeDependent_Field(const TimeDependent_Field &);
%include "TimeDependent_Field.hh"
%quolvar_element_class(40, TimeDependent_Field)
#endif

// The bases themselves close the lists: an element or effect of a class Python has no proxy
// for comes back as a bare Element or CollectiveEffect, never as None.
%quolvar_element_class(46, Element)
%quolvar_collective_effect_class(15, CollectiveEffect)
