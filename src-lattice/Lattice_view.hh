// A stretch of a lattice, from a start element to an end element of its top level, tracked
// through the lattice's own elements without copying them. The view shares the lattice and the
// two elements; each call sets the lattice's range for its duration only.
#pragma once

#include <memory>

#include "Lattice.hh"

/// A stretch of a lattice from a start element to an end element (both included), tracked as a lattice of its own.
class Lattice_view {
  std::shared_ptr<Lattice> lattice;
  std::shared_ptr<Element> start_element;
  std::shared_ptr<Element> end_element;

public:
  // Reports (one error line) a view that cannot be tracked as meant, and is built all the same.
  /// View of the lattice (shared, not copied) from start_element to end_element.
  Lattice_view(std::shared_ptr<Lattice> lattice, std::shared_ptr<Element> start_element,
               std::shared_ptr<Element> end_element);
  ~Lattice_view();

  /// Tracks a copy of the beam through the stretch and returns it.
  Beam track(Beam beam);
  // An empty bunch when the view has no lattice.
  /// Tracks a copy of the bunch through the stretch and returns it.
  Bunch6d track(const Bunch6d &bunch);
  /// Phases the elements of the stretch with the bunch; Pc [MeV/c] of the first particle through, NaN without lattice.
  double autophase(const Bunch6d &bunch);  // [MeV/c]; NaN without lattice
  // The lattice's table; empty without lattice.
  /// Transport table of the last tracking of the stretch, one column per %-key of the format (each in its field's unit: %S [m], %mean_x [mm], ...). The result is a 2-d array (samples, columns) for a beam of one bunch, a 3-d array (bunches, samples, columns) for several, and an array of no rows, shape (0, columns), when nothing was recorded.
  std::vector<MatrixNd> get_transport_table(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;

  /// The lattice viewed (shared).
  std::shared_ptr<Lattice> get_lattice() const { return lattice; }
};
