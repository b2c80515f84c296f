#include "Visitor.hh"

#include "TimeDependent_Field.hh"

void Visitor::visit(TimeDependent_Field *e) { visit(static_cast<Element *>(e)); }
void ConstVisitor::visit(const TimeDependent_Field *e) { visit(static_cast<const Element *>(e)); }
