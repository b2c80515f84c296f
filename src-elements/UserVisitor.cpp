#include "UserVisitor.hh"

#include "Lattice.hh"
#include "Quolvar.hh"

void UserVisitor::visit(Lattice *lattice) { visit(static_cast<Element *>(lattice)); }

void UserVisitor::visit(std::shared_ptr<Element>)
{
  Quolvar::error() << "UserVisitor::visit(Element ) must be overridden in UserVisitor subclass\n";
}
