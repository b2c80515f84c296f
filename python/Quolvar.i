// The Python binding of the library: module _Quolvar and its companion module Quolvar.
// Each area of the library has its own interface file, included below in dependency order.
%module(directors="1") Quolvar

%{
#define SWIG_FILE_WITH_INIT
#include <numpy/arrayobject.h>
#include "Quolvar.hh"
%}

%include "frame.i"
%include "arrays.i"
%include "specific.i"
%include "core.i"
%include "meshes.i"
%include "beam.i"
%include "elements.i"
// Internal hooks of the binding tests: keep last.
%include "testing.i"
