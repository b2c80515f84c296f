// The Python binding of the library: module _Quolvar and its companion module Quolvar.
// Each area of the library has its own interface file, included below in dependency order.
%module(directors="1") Quolvar

// Every wrapped name carries its signature (argument names and C++ types) in its docstring,
// followed by the doc comment of its declaration (translated from the header).
%feature("autodoc", "1");

%{
#define SWIG_FILE_WITH_INIT
#include <numpy/arrayobject.h>
#include "Quolvar.hh"
%}

%include "frame.i"
%include "arrays.i"
// Before every class: the format methods' checks apply to all of them.
%include "keys.i"
%include "downcast.i"
%include "spacecharge.i"
%include "core.i"
%include "numerics.i"
%include "meshes.i"
%include "beam_stats.i"
%include "beam.i"
%include "generation.i"
%include "element.i"
%include "magnets.i"
%include "diagnostics.i"
%include "fieldmagnets.i"
%include "rf.i"
%include "rf_structures.i"
%include "fieldmaps.i"
%include "lattice.i"
%include "volume.i"
%include "laser.i"
%include "twiss.i"
%include "elements.i"
%include "wakes.i"
%include "transport_table.i"
%include "radiation.i"
%include "matter.i"
%include "beamloading.i"
%include "cooling.i"
%include "frozen_field.i"
// Attribute assignment of the proxy classes: after every class.
%include "attributes.i"
// Internal hooks of the binding tests: keep last.
%include "testing.i"
