// The geometry accessors of a three-dimensional static map, read and set in m while the grid
// keeps mm. The map (Map) names its mesh of samples through node_mesh(), whose nx, ny, nz are
// the node counts.
#pragma once

#include <string>

#include "StaticMapChecks.hh"
#include "StaticMapGrid3d.hh"

template <class Map>
class StaticMapGridAccess {
  const auto &nodes() const { return static_cast<const Map &>(*this).node_mesh(); }

  void set_spacing(double &h, double v, const char *setter)
  {
    if (StaticMaps::spacing_accepted(v, (std::string(Map::map_name) + "::" + setter).c_str()))
      h = StaticMaps::mm_per_m * v;
  }

protected:
  StaticMapGrid3d grid;  // [mm] placement and window

public:
  double get_nx() const { return double(nodes().nx); }
  double get_ny() const { return double(nodes().ny); }
  double get_nz() const { return double(nodes().nz); }
  double get_hx() const { return grid.placement.hx / StaticMaps::mm_per_m; }  // [m]
  double get_hy() const { return grid.placement.hy / StaticMaps::mm_per_m; }
  double get_hz() const { return grid.placement.hz / StaticMaps::mm_per_m; }
  double get_x0() const { return grid.placement.x0 / StaticMaps::mm_per_m; }
  double get_y0() const { return grid.placement.y0 / StaticMaps::mm_per_m; }
  double get_z0() const { return grid.z0 / StaticMaps::mm_per_m; }
  double get_z1() const { return grid.z1 / StaticMaps::mm_per_m; }
  // [m] the last node's x and y
  double get_x1() const
  {
    return (grid.placement.x0 + (double(nodes().nx) - 1.0) * grid.placement.hx) / StaticMaps::mm_per_m;
  }
  double get_y1() const
  {
    return (grid.placement.y0 + (double(nodes().ny) - 1.0) * grid.placement.hy) / StaticMaps::mm_per_m;
  }
  // Store 1000 x the argument [m]; nothing else changes (set_z0 leaves z1, no setter moves nsteps).
  // A spacing that is not positive and finite is refused with an error line.
  void set_hx(double v) { set_spacing(grid.placement.hx, v, "set_hx()"); }
  void set_hy(double v) { set_spacing(grid.placement.hy, v, "set_hy()"); }
  void set_hz(double v) { set_spacing(grid.placement.hz, v, "set_hz()"); }
  void set_x0(double v) { grid.placement.x0 = StaticMaps::mm_per_m * v; }
  void set_y0(double v) { grid.placement.y0 = StaticMaps::mm_per_m * v; }
  void set_z0(double v) { grid.z0 = StaticMaps::mm_per_m * v; }
  void set_z1(double v) { grid.z1 = StaticMaps::mm_per_m * v; }
};
