// Electron plasma of a cooler. Only its cell type and the cell reported outside every
// plasma mesh live here for now.
#pragma once

#include "StaticVector.hh"

class Plasma {
public:
  struct Cell {
    double density = 0.0;  // electron density [m^-3]
    StaticVector<3> P;     // mean electron momentum (Px, Py, Pz) [MeV/c]
    Cell &operator+=(const Cell &o) { density += o.density; P += o.P; return *this; }
    Cell &operator*=(double a) { density *= a; P *= a; return *this; }
    Cell &operator/=(double a) { density /= a; P /= a; return *this; }
    friend Cell operator+(Cell a, const Cell &b) { return a += b; }
    friend Cell operator*(Cell a, double s) { return a *= s; }
    friend Cell operator*(double s, Cell a) { return a *= s; }
    friend Cell operator/(Cell a, double s) { return a /= s; }
  };
  // What a plasma reports outside its mesh; all zero at load, writable by the user.
  static Cell null_cell;
};
