// A visitor that code outside the library subclasses: every element it is handed (as a plain
// element, or through its shared owner) reaches the one overridable visit(shared_ptr<Element>).
#pragma once

#include <memory>

#include "Element.hh"
#include "Visitor.hh"

class UserVisitor : public Visitor {
protected:
  const Element *stop_element = nullptr;  // not owned; recorded by stop_at
  bool stop = false;

public:
  UserVisitor() = default;
  using Visitor::visit;
  // Both hand the element's shared owner on (empty when nothing owns it); a walk stops once the
  // element named by stop_at has been shown.
  void visit(Element *e) override;
  void visit(Lattice *l) override;
  virtual void visit(std::shared_ptr<Element> element);
  bool should_stop() const override { return stop; }
  void stop_at(const Element *e) { stop_element = e; }
};
