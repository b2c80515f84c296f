// Placement of a three-dimensional mesh in space, shared by the scalar and vector fields:
// node (i, j, k) sits at (x0 + i*hx, y0 + j*hy, k*hz). There is no origin along z.
#pragma once

#include <cstddef>

#include "cubic_bspline.hh"

struct MeshPlacement {
  double x0 = 0.0, y0 = 0.0;           // position of node (0, 0, *) [user length unit]
  double hx = 0.0, hy = 0.0, hz = 0.0;  // node spacings [user length unit]

  // Node coordinates (u, v, w) of the point (x, y, z); false when the point lies outside a
  // mesh of nx x ny x nz nodes (bounds inclusive) or a coordinate is NaN (zero spacing at the
  // origin, NaN input).
  bool to_nodes(double x, double y, double z, size_t nx, size_t ny, size_t nz, double &u, double &v, double &w) const
  {
    u = (x - x0) / hx;
    v = (y - y0) / hy;
    w = z / hz;
    return mesh_axis_inside(u, nx) && mesh_axis_inside(v, ny) && mesh_axis_inside(w, nz);
  }
};
