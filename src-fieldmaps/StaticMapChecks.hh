// Argument checks of the static maps' constructors and potential computations: each throws
// std::invalid_argument (a ValueError in Python) before the map is changed.
#pragma once

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Meshes.hh"
#include "messages.hh"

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

  // Samples of a map: NaN marks a node without field (a particle reading it is lost); an infinite
  // sample has no meaning and would spread over the whole map through its potentials. The first
  // one found is named with its node.
  inline void require_no_infinite_sample(const Mesh3d &m, const std::string &where, const char *name)
  {
    for (size_t n = 0; n < m.data.size(); ++n)
      if (std::isinf(m.data[n]))
        throw std::invalid_argument(where + ": the sample " + std::to_string(m.data[n]) + " of " + name +
                                    " at node " + std::to_string(n) +
                                    " must be finite (NaN marks a node without field)");
  }

  // The band limit of a potential computation, in units of the Nyquist wave number: a number
  // (cutoff <= 0 keeps the means alone); NaN or an infinity is refused with its value.
  inline void require_finite_cutoff(double cutoff, const std::string &where)
  {
    if (!std::isfinite(cutoff))
      throw std::invalid_argument(where + ": the cutoff = " + std::to_string(cutoff) + " must be a finite number");
  }

  // The numbers a refusal names, as "a, b, c".
  template <class... D>
  std::string values(D... d)
  {
    std::ostringstream text;
    const char *sep = "";
    ((text << sep << d, sep = ", "), ...);
    return text.str();
  }

  // Node spacings [mm] that a potential computation divides by.
  inline void require_spacings(double hx, double hy, double hz, const std::string &where)
  {
    auto good = [](double h) { return h > 0.0 && std::isfinite(h); };
    if (!(good(hx) && good(hy) && good(hz)))
      throw std::invalid_argument(where + ": the node spacings must be positive and finite (" + values(hx, hy, hz) +
                                  ")");
  }

  // The geometry arguments of a constructor, in m: spacings positive and finite, the position of
  // the first node finite, and a length that is a finite number (negative: up to the last node).
  inline void require_geometry(double x0, double y0, double hx, double hy, double hz, double length,
                               const std::string &where)
  {
    require_spacings(hx, hy, hz, where);
    if (!(std::isfinite(x0) && std::isfinite(y0)))
      throw std::invalid_argument(where + ": the position of the first node must be finite (" + values(x0, y0) + ")");
    if (!std::isfinite(length))
      throw std::invalid_argument(where + ": the length must be a finite number (" + values(length) + ")");
  }

  // A node spacing given to a setter [m]: false, with an error line, unless positive and finite
  // (the caller then leaves the map as it was).
  inline bool spacing_accepted(double h, const char *where)
  {
    if (h > 0.0 && std::isfinite(h))
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << where << ": the node spacing = " << h << " m must be positive and finite\n";
    return false;
  }
}
