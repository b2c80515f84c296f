// Geometry of a three-dimensional static map: the placement of its node grid in the element
// frame (node (i, j, k) at x = x0 + i hx, y = y0 + j hy and map coordinate k hz) and the window
// [z0, z1] along the mesh. Lengths in mm; the maps' accessors convert to and from m.
#pragma once

#include <algorithm>
#include <cstddef>

#include "MeshPlacement.hh"
#include "StaticMapWindow.hh"

struct StaticMapGrid3d {
  MeshPlacement placement;    // x0, y0, hx, hy, hz [mm]
  double z0 = 0.0, z1 = 0.0;  // [mm] entrance and exit in map coordinates

  // From the constructor arguments in m.
  void set(double x0, double y0, double hx, double hy, double hz)
  {
    using StaticMaps::mm_per_m;
    placement.x0 = mm_per_m * x0, placement.y0 = mm_per_m * y0;
    placement.hx = mm_per_m * hx, placement.hy = mm_per_m * hy, placement.hz = mm_per_m * hz;
    z0 = 0.0;
  }
  // L [m]; negative: the exit on the last node plane, whatever z0 is.
  void set_length(double L, size_t nz)
  {
    z1 = L < 0.0 ? (double(nz) - 1.0) * placement.hz : z0 + StaticMaps::mm_per_m * L;
  }
  double length() const { return (z1 - z0) / StaticMaps::mm_per_m; }  // [m]

  // Node coordinates (u, v, w) of an element-frame point (x, y, z [mm]) inside the window and
  // the transverse extent of an nx x ny x nz mesh (bounds inclusive); false outside. A zero
  // spacing gives a NaN or infinite coordinate, which counts as outside. w is not range-tested:
  // past the last node plane only the uniform part of a map remains. The exit face reads the
  // map at z1 (z0 + z may round beyond it), and a face a few ulps beyond the last node plane
  // reads that plane.
  bool to_nodes(double x, double y, double z, size_t nx, size_t ny, size_t nz, double &u, double &v,
                double &w) const
  {
    if (!StaticMaps::inside_window(z, z0, z1))
      return false;
    u = (x - placement.x0) / placement.hx;
    v = (y - placement.y0) / placement.hy;
    w = node_coordinate(map_z(z), placement.hz, nz);
    return mesh_axis_inside(u, nx) && mesh_axis_inside(v, ny);
  }
  // Map coordinate [mm] of the element coordinate z [mm] inside the window.
  double map_z(double z) const { return std::min(z0 + z, z1); }
};
