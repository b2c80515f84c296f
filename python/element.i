// The element base seen from Python: name, aperture, width and height, step counts, length,
// field queries and the placement operations through the parent lattice. Elements are held by
// std::shared_ptr; results typed Element come back as their most specific class.
%{
#include "Element.hh"
#include "GenericField.hh"
#include "TimeDependent_Field.hh"
#include "Frame.hh"
%}

%shared_ptr(Element)
%shared_ptr(GenericField)

%apply std::shared_ptr<Element> MOST_SPECIFIC { std::shared_ptr<Element> clone };
%apply std::pair<StaticVector<3,double>,StaticVector<3,double> > FIELD_PAIR
       { std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field };
%apply std::pair<StaticVector<3,double>,StaticVector<3,double> > FIELD_PAIR
       { std::pair<StaticVector<3>,StaticVector<3> > get_field };

%ignore Element::aperture;
%ignore Element::half_width;
%ignore Element::half_height;
%ignore Element::name;
%ignore Element::nsteps;
%ignore Element::cfx_nsteps;
%ignore Element::sc_nsteps;
%ignore Element::tt_nsteps;
%ignore Element::cfx_selector;
%ignore Element::sc_engine;
%ignore Element::sc_forces;
%ignore Element::cfx_forces;
%ignore Element::parent_lattice;
%ignore Element::parent_volume;
%ignore Element::collective_effects;
%ignore Element::Element;
%ignore Element::operator=;
%ignore Element::track0_initialize;
%ignore Element::track0_finalize;
%ignore Element::track0;
%ignore Element::track_beam;
%ignore Element::particle_selector_for_collective_effects;
%ignore Element::accept_;
%ignore Element::calls_python;
%ignore Element::get_field(const VectorNd &, const VectorNd &, const VectorNd &, const VectorNd &) const;
%ignore Element::is_particle_inside_aperture;
%ignore Element::set_sc_engine;
%ignore Element::get_sc_engine;
%ignore Element::add_collective_effect;
%ignore Element::clear_collective_effects;
%ignore Element::get_collective_effects;
%ignore Element::bind_collective_effects;
%ignore Element::clone_of;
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
%include "GenericField.hh"

// Fields with a reference time t0 [mm/c] (the base of screens, RF elements and laser beams);
// the first interface file that declares it defines QUOLVAR_TIME_DEPENDENT_FIELD.
#ifndef QUOLVAR_TIME_DEPENDENT_FIELD
#define QUOLVAR_TIME_DEPENDENT_FIELD
%shared_ptr(TimeDependent_Field)
%ignore TimeDependent_Field::mutex;
%ignore TimeDependent_Field::operator=;
%ignore TimeDependent_Field::accept_;
%ignore TimeDependent_Field::T0_State;
%include "TimeDependent_Field.hh"
%quolvar_element_class(40, TimeDependent_Field)
#endif
