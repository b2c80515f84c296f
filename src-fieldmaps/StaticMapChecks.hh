// Argument checks of the static maps' constructors and potential computations: each throws
// std::invalid_argument (a ValueError in Python) before the map is changed.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>

#include "Meshes.hh"

namespace StaticMaps {
  template <class A, class B>
  bool same_shape(const TMesh3d<A> &a, const TMesh3d<B> &b)
  {
    return a.nx == b.nx && a.ny == b.ny && a.nz == b.nz;
  }

  inline void require(bool ok, const std::string &where, const char *what)
  {
    if (!ok)
      throw std::invalid_argument(where + ": " + what);
  }

  inline void require_same_shape(const Mesh3d &a, const Mesh3d &b, const Mesh3d &c, const std::string &where)
  {
    require(same_shape(a, b) && same_shape(a, c), where, "the meshes must all have the same shape");
  }

  inline void require_nonempty(const Mesh3d &a, const std::string &where)
  {
    require(a.nx > 0 && a.ny > 0 && a.nz > 0, where, "the meshes must not be empty");
  }

  // Node spacings [mm] that a potential computation divides by.
  inline void require_spacings(double hx, double hy, double hz, const std::string &where)
  {
    auto good = [](double h) { return h > 0.0 && std::isfinite(h); };
    require(good(hx) && good(hy) && good(hz), where, "the node spacings must be positive and finite");
  }
}
