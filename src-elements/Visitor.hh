// Visitors walk a beam line without knowing its element types: every element calls back the
// visit overload of its own kind. The specific overloads forward to visit(Element*) (a virtual
// call), except the lattice one, so a visitor that only overrides visit(Element*) sees every
// element but no lattice.
#pragma once

class Element;
class Lattice;
class TimeDependent_Field;
class SBend;
class Sextupole;
class Multipole;
class Quadrupole;
class Screen;
class Volume;

class Visitor {
public:
  virtual ~Visitor() = default;
  virtual void visit(Element *) {}
  virtual void visit(Lattice *) {}
  virtual void visit(Volume *e);
  virtual void visit(SBend *e);
  virtual void visit(Screen *e);
  virtual void visit(Sextupole *e);
  virtual void visit(Multipole *e);
  virtual void visit(Quadrupole *e);
  virtual void visit(TimeDependent_Field *e);
  virtual bool should_stop() const { return false; }
};

class ConstVisitor {
public:
  virtual ~ConstVisitor() = default;
  virtual void visit(const Element *) {}
  virtual void visit(const Lattice *) {}
  virtual void visit(const Volume *e);
  virtual void visit(const SBend *e);
  virtual void visit(const Screen *e);
  virtual void visit(const Sextupole *e);
  virtual void visit(const Multipole *e);
  virtual void visit(const Quadrupole *e);
  virtual void visit(const TimeDependent_Field *e);
  virtual bool should_stop() const { return false; }
};
