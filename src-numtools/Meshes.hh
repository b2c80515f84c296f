// The mesh types by their interface names, and the process-wide default meshes (the default
// arguments of mesh parameters).
#pragma once

#include <complex>

#include "TMesh1d.hh"
#include "TMesh2d.hh"
#include "TMesh3d.hh"
#include "fftwAllocator.hh"

typedef TMesh1d<double> Mesh1d;
typedef TMesh2d<double> Mesh2d;
typedef TMesh3d<double> Mesh3d;
typedef TMesh1d<std::complex<double>> ComplexMesh1d;
typedef TMesh2d<std::complex<double>> ComplexMesh2d;
typedef TMesh3d<std::complex<double>> ComplexMesh3d;

typedef TMesh1d_LINT<double> Mesh1d_LINT;
typedef TMesh1d_CINT<double> Mesh1d_CINT;
typedef TMesh1d_LINT<std::complex<double>> ComplexMesh1d_LINT;
typedef TMesh1d_CINT<std::complex<double>> ComplexMesh1d_CINT;
typedef TMesh2d_LINT<double> Mesh2d_LINT;
typedef TMesh2d_CINT<double> Mesh2d_CINT;
typedef TMesh3d_LINT<double> Mesh3d_LINT;
typedef TMesh3d_CINT<double> Mesh3d_CINT;

// 4, 4 x 4 and 4 x 4 x 4 zero samples; never changed after load.
extern const Mesh1d DefaultMesh1d;
extern const ComplexMesh1d DefaultComplexMesh1d;
extern const Mesh2d DefaultMesh2d;
extern const ComplexMesh2d DefaultComplexMesh2d;
extern const Mesh3d DefaultMesh3d;
extern const ComplexMesh3d DefaultComplexMesh3d;
