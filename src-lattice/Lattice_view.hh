// A stretch of a lattice, from a start element to an end element of its top level, tracked
// through the lattice's own elements without copying them. The view shares the lattice and the
// two elements; each call sets the lattice's range for its duration only.
#pragma once

#include <memory>

#include "Lattice.hh"

class Lattice_view {
  std::shared_ptr<Lattice> lattice;
  std::shared_ptr<Element> start_element;
  std::shared_ptr<Element> end_element;

public:
  // Reports (one error line) a view that cannot be tracked as meant, and is built all the same.
  Lattice_view(std::shared_ptr<Lattice> lattice, std::shared_ptr<Element> start_element,
               std::shared_ptr<Element> end_element);
  ~Lattice_view();

  Beam track(Beam beam);
  // An empty bunch when the view has no lattice.
  Bunch6d track(const Bunch6d &bunch);
  double autophase(const Bunch6d &bunch);  // [MeV/c]; NaN without lattice
  // The lattice's table; empty without lattice.
  std::vector<MatrixNd> get_transport_table(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;

  std::shared_ptr<Lattice> get_lattice() const { return lattice; }
};
