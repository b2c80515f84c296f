/*
 * Defines the type-specific visit overloads of both visitor kinds. Each casts its argument up and
 * calls the plain element overload, so a visitor that overrides only that overload still receives
 * every element of these kinds.
 */
#include "Visitor.hh"

#include "Multipole.hh"
#include "Quadrupole.hh"
#include "SBend.hh"
#include "Screen.hh"
#include "Sextupole.hh"
#include "TimeDependent_Field.hh"

// The cast picks the Element overload when compiling, but the call stays virtual, so a subclass
// override of visit(Element*) is what runs.
void Visitor::visit(TimeDependent_Field *e) { visit(static_cast<Element *>(e)); }
void ConstVisitor::visit(const TimeDependent_Field *e) { visit(static_cast<const Element *>(e)); }
void Visitor::visit(SBend *e) { visit(static_cast<Element *>(e)); }
void ConstVisitor::visit(const SBend *e) { visit(static_cast<const Element *>(e)); }
void Visitor::visit(Sextupole *e) { visit(static_cast<Element *>(e)); }
void ConstVisitor::visit(const Sextupole *e) { visit(static_cast<const Element *>(e)); }
void Visitor::visit(Multipole *e) { visit(static_cast<Element *>(e)); }
void ConstVisitor::visit(const Multipole *e) { visit(static_cast<const Element *>(e)); }
void Visitor::visit(Quadrupole *e) { visit(static_cast<Element *>(e)); }
void ConstVisitor::visit(const Quadrupole *e) { visit(static_cast<const Element *>(e)); }
void Visitor::visit(Screen *e) { visit(static_cast<Element *>(e)); }
void ConstVisitor::visit(const Screen *e) { visit(static_cast<const Element *>(e)); }
