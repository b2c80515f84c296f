// Direct pair summation: the exact (softened) Coulomb interaction of every pair of accepted
// particles, in the rest frame of the bunch centroid, with the magnetic part of each pair force
// through the factor (1 - u_k . u_l) of the rest-frame velocities, transformed back to the lab.
// The reference for the particle-in-cell engines; its cost grows as N^2. Free space; a coasting
// beam is folded into one period and every pair also sums the copies of the other periods (the
// field of a periodic line of charges, converged to 1e-7), so it sees the endless beam.
#pragma once

#include <vector>

#include "SpaceCharge.hh"

class SpaceCharge_P2P : public SpaceCharge {
  struct KahanSum3 {
    double sum[3] = {0.0, 0.0, 0.0};
    double comp[3] = {0.0, 0.0, 0.0};
    void add(double x, double y, double z)
    {
      const double t[3] = {x, y, z};
      for (int c = 0; c < 3; ++c) {
        const double yv = t[c] - comp[c];
        const double s = sum[c] + yv;
        comp[c] = (s - sum[c]) - yv;
        sum[c] = s;
      }
    }
  };
  std::vector<std::vector<KahanSum3>> chunk_sums;  // per block of the pair loop, per particle
  std::vector<unsigned char> accepted;             // per particle: taken by the selector
  double Dmin = 1e-9;                              // [mm] softening distance

  template <typename BunchT>
  void compute_force_(MatrixNd &F, const BunchT &bunch, const ParticleSelector &selector);

public:
  SpaceCharge_P2P() = default;
  virtual ~SpaceCharge_P2P() = default;

  // Pairs closer than Dmin [mm] count as Dmin apart in the 1/r^3 factor. NaN and negative values
  // are refused with an error line.
  void set_Dmin(double d);
  double get_Dmin() const { return Dmin; }

  void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector) override;
  void compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector) override;
  using SpaceCharge::compute_force;
  size_t held_bytes() const override;
  void release_scratch() override;
};
