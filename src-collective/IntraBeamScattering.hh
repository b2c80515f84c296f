// Intra-beam scattering by test-particle Monte Carlo on a grid.
//
// At each call the bunch is laid on two grids over its bounding box: the number of real
// particles around each node and their mean four-velocity p/m. Every particle then undergoes
// single Rutherford collisions, dsigma/dOmega = A / sin^4(theta/2) with A = k^2/(16 T^2), against
// a background at rest in the local mean-motion frame (the "cell frame") with the local density;
// its momentum change over the step, back in the laboratory, is its force row. No pairs are
// formed: the background stands for all the others.
//
// collisions_per_step caps the work: -1 samples every collision out to the cell radius b_cell
// (at most 1000 per particle and step: beyond, as under a cap); 0 switches the effect off; c > 0
// samples only the collisions within the impact parameter b that gives about c per step (c above
// 1000 counts as 1000, the bound of the uncapped sampling, so the work stays bounded), and the
// more distant ones turn the momentum by one Gaussian angle of their mean square,
//   <theta^2> = 16 pi A n L ln(B_cell / B_b)   (B = 1/sin^2(theta/2) at b_cell and at b),
// which keeps |p| in the cell frame and whose mean is their drag 2 pi k^2 n ln(b_cell / b) / T.
// Capped and uncapped runs thus heat alike.
#pragma once

#include <memory>
#include <random>
#include <vector>

#include "ChangeCoordinates.hh"
#include "StepEffect.hh"
#include "TMesh3d.hh"

class IntraBeamScattering : public StepEffect<IntraBeamScattering>, public ChangeCoordinates {
  friend class StepEffect<IntraBeamScattering>;
public:
  // A box grid along the bunch axes: node (i, j, k) at origin + (i, j, k) * cell [mm].
  template <typename T>
  struct Grid3d {
    TMesh3d_LINT<T> mesh;
    StaticVector<3> origin;  // [mm] lower corner of the bounding box
    StaticVector<3> size;    // [mm] extent along each axis
    StaticVector<3> cell;    // [mm] node spacing along each axis
    // Trilinear value at the lab position r [mm]; zero outside the box (or for NaN).
    T operator()(const StaticVector<3> &r) const
    {
      return mesh((r[0] - origin[0]) / cell[0], (r[1] - origin[1]) / cell[1], (r[2] - origin[2]) / cell[2]);
    }
  };

private:
  Grid3d<double> density_grid;            // real particles around each node
  // Mean four-velocity p/m [1] around each node (gamma beta: unlike beta it keeps its digits at
  // any energy); particles without mass give their velocity [c].
  Grid3d<StaticVector<3>> velocity_grid;
  size_t Nx, Ny, Nz;
  int collisions_per_step;  // -1: uncapped, 0: off, c > 0: about c sampled collisions per step

  // Builds both grids from the work vectors; false (nothing built) for a degenerate grid.
  template <class BUNCH>
  bool create_grids(const BUNCH &bunch, const ParticleSelector &selector);

  // step: dS [mm] (s-based) or dt [mm/c] (time-based).
  template <class BUNCH>
  BUNCH compute_force_(MatrixNd &force, const BUNCH &bunch, double step, const ParticleSelector &selector);

public:
  // Node counts of the grids along x, y, z; collisions_per_step below -1 counts as -1.
  IntraBeamScattering(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16, int collisions_per_step = -1);

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<IntraBeamScattering>(*this); }


  // p turned by the polar angle theta and azimuth phi about its own direction, same length.
  static StaticVector<3> collision(const StaticVector<3> &p, double theta, double phi);

  size_t get_Nx() const { return Nx; }
  size_t get_Ny() const { return Ny; }
  size_t get_Nz() const { return Nz; }
  int get_collisions_per_step() const { return collisions_per_step; }
  const Grid3d<double> &get_density_grid() const { return density_grid; }
  const Grid3d<StaticVector<3>> &get_velocity_grid() const { return velocity_grid; }
};
