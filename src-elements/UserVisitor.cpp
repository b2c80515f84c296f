#include "UserVisitor.hh"

#include "Quolvar.hh"

void UserVisitor::visit(std::shared_ptr<Element>)
{
  Quolvar::error() << "UserVisitor::visit(Element ) must be overridden in UserVisitor subclass\n";
}
