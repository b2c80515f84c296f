// Beam lines from Brantle twiss tables: the transfer line, which carries particles by the Twiss
// functions of a table (a NumPy matrix or a twiss file), with reference momentum P_ref [MeV/c],
// chromaticities DQ1, DQ2 and momentum compaction ALFA passed unconverted. The lattice read from
// a twiss file is the file form of the Lattice constructor (lattice.i).
%{
#include "TransferLine.hh"
%}

%shared_ptr(TransferLine)

%ignore TransferLine::S;
%ignore TransferLine::BETX;
%ignore TransferLine::ALFX;
%ignore TransferLine::MUX;
%ignore TransferLine::BETY;
%ignore TransferLine::ALFY;
%ignore TransferLine::MUY;
%ignore TransferLine::DX;
%ignore TransferLine::DPX;
%ignore TransferLine::DY;
%ignore TransferLine::DPY;
%ignore TransferLine::P_ref;
%ignore TransferLine::DQ1;
%ignore TransferLine::DQ2;
%ignore TransferLine::ALFA;
%ignore TransferLine::entrance_info;
%ignore TransferLine::init_splines;
%ignore TransferLine::track0_initialize;
%ignore TransferLine::track0;
%ignore TransferLine::accept_;
%ignore TransferLine::operator=;

// Self becomes a copy of the other line; returns None.
%extend TransferLine {
  void __assign__(const TransferLine &other) { *$self = other; }
}

%include "TransferLine.hh"

%quolvar_element_class(36, TransferLine)
