/*
 * Passes raw element and lattice pointers on as their shared owners to the one overridable visit,
 * raising the stop flag once the stop_at element has been visited.
 */
#include "UserVisitor.hh"

#include "Lattice.hh"
#include "Quolvar.hh"

void UserVisitor::visit(Element *e)
{
  visit(e ? e->weak_from_this().lock() : std::shared_ptr<Element>());
  if (e && e == stop_element)
    stop = true;
}

void UserVisitor::visit(Lattice *l)
{
  // Upcasts the lattice so the owner lookup and stop test match visit(Element*).
  Element *e = l;
  visit(e ? e->weak_from_this().lock() : std::shared_ptr<Element>());
  if (e && e == stop_element)
    stop = true;
}

void UserVisitor::visit(std::shared_ptr<Element>)
{
  Quolvar::error(Quolvar::ErrorKind::Runtime)
      << "UserVisitor::visit(Element ) must be overridden in UserVisitor subclass\n";
}
