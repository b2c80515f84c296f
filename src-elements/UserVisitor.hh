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
  // Hands the element's shared owner on (empty when nothing owns it).
  void visit(Element *e) override { visit(e ? e->weak_from_this().lock() : std::shared_ptr<Element>()); }
  void visit(Lattice *lattice) override;
  virtual void visit(std::shared_ptr<Element> element);
  bool should_stop() const override { return stop; }
  void stop_at(const Element *e) { stop_element = e; }
};
