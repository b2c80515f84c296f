#include "Meshes.hh"

// Built at load in pairs (one-, two-, three-dimensional; complex first in each pair).
const ComplexMesh1d DefaultComplexMesh1d;
const Mesh1d DefaultMesh1d;
const ComplexMesh2d DefaultComplexMesh2d;
const Mesh2d DefaultMesh2d;
const ComplexMesh3d DefaultComplexMesh3d;
const Mesh3d DefaultMesh3d;
