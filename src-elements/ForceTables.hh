// The force tables of a kick, lent by the run (RunScope.hh) instead of kept by the element: one
// table per bunch for a single engine's or effect's forces, and one for their sum. A lease takes
// a set from the thread's pool (or a new one) and gives it back when it ends; the pool is freed
// when the outermost run on the thread ends, and a set given back outside any run is freed at
// once. Nested kicks (an effect that tracks a beam of its own) take sets of their own.
#pragma once

#include <memory>
#include <valarray>

#include "MatrixNd.hh"
#include "RunScope.hh"

struct ForceTables {
  std::valarray<MatrixNd> forces;  // [MeV/m] per bunch: one engine's or effect's forces
  std::valarray<MatrixNd> sums;    // [MeV/m] per bunch: summed over the effects of a kick
};

class ForceLease : Quolvar::RunLease<ForceTables> {
public:
  std::valarray<MatrixNd> &forces() { return (*this)->forces; }
  std::valarray<MatrixNd> &sums() { return (*this)->sums; }
};
