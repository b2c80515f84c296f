// The visitors that walk a lattice for its tools:
//   ScreenCollector  gathers what the screens recorded, ordered by position S;
//   Surveyor         sums element lengths up to a target element (its entrance position S).
// The user visitor, which shows every element to one overridable operation, is UserVisitor.hh.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "Beam.hh"
#include "Visitor.hh"

class Element;
class Lattice;
class Screen;
class Volume;

class ScreenCollector : public ConstVisitor {
  std::vector<Beam> beams;        // beam mode: one record per screen
  std::vector<Bunch6d> bunches;   // bunch mode: the first recorded bunch of each screen
  bool bunch_mode;
  std::vector<double> positions;  // [m] sort key of each record, in gathering order

  template <class T> static void stable_sort_by(std::vector<T> &records, std::vector<double> &keys);

public:
  explicit ScreenCollector(bool bunch_mode) : bunch_mode(bunch_mode) {}

  using ConstVisitor::visit;
  void visit(const Screen *screen) override;
  void visit(const Volume *volume) override;  // the records of the volume's screens

  // The records in ascending S of their first bunch; a screen that has recorded nothing stands
  // at its own position along the lattice. Equal positions keep the beam-line order.
  std::vector<Bunch6d> &get_bunches();
  std::vector<Beam> &get_beams();
};

class Surveyor : public ConstVisitor {
public:
  double S = 0.0;  // [m] summed length of the elements passed
  const Element *target;
  bool found = false;

  explicit Surveyor(const Element *target) : target(target) {}

  void visit(const Element *e) override;
  void visit(const Lattice *l) override;
  bool should_stop() const override { return found; }
};
