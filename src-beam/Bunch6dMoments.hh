// The sums behind the s-based statistics record (Bunch6d_info), formed over contiguous columns of
// particle data, and the record made from them. Bunch6d::get_info and the transport-table samples
// that blocked lattice tracking takes while a block of particles is still in cache share this one
// implementation, so the two give the same record bit for bit for the same particles in the same
// order.
//
// The particles are taken in fixed statistics blocks (statistics_block_size particles, by index).
// Inside a block, the particle at offset j goes to lane j % moment_lanes; each lane keeps plain
// sums of the deviations d = u - c of 14 quantities from their values c at the block's first
// selected particle (so that the sums stay small and cancel little) and the sums of the products
// d_i d_j the record needs: the 6 x 6 moments of (x, xp, y, yp, t, E) and the squares of Pc, Px
// and Py. The lanes are added in lane order; the block then gives its mean and its sums of squared
// deviations about that mean, and the blocks are joined in block order with the pairwise update
// of Chan, Golub and LeVeque, M2 = M2_a + M2_b + delta delta^T n_a n_b / n. Nothing depends on how
// a block is cut into stretches (stretches start at offsets that are multiples of the lane count)
// nor on the thread count.
#pragma once

#include <cstddef>

#include "BunchStatistics.hh"
#include "Bunch6d_info.hh"

constexpr size_t moment_lanes = 4;

// Columns of n particles: positions [mm], slopes [mrad], t [mm/c], Pc [MeV/c], mass [MeV/c^2],
// N, spin, and two flags per particle (1 or 0): good (not lost) and selected.
struct MomentColumns {
  size_t n = 0;
  const double *x, *xp, *y, *yp, *t, *Pc, *mass, *N, *Sx, *Sy, *Sz;
  const double *good, *selected;
  // Optional: Pc [MeV/c] and E = sqrt(mass^2 + Pc^2) [MeV] computed earlier for the same
  // particles (same masses); E is taken from them wherever Pc has not changed since.
  const double *Pc_known = nullptr, *E_known = nullptr;
};

// The quantities whose means the record holds: the 6-d coordinates with E instead of Pc, then Pc,
// the momentum components, the spin and the mass.
enum MomentQuantity { MQ_X, MQ_XP, MQ_Y, MQ_YP, MQ_T, MQ_E, MQ_PC, MQ_PX, MQ_PY, MQ_PZ, MQ_SX, MQ_SY, MQ_SZ, MQ_MASS, n_moment_quantities };
constexpr int n_moment_products = 6;  // the 6 x 6 block; PC, PX, PY add their squares only

// The finished statistics of one or more consecutive statistics blocks.
struct Bunch6dPartial {
  size_t n_sel = 0, n_good = 0;
  double population = 0.0;  // sum of N of the selected particles [real particles]
  double shift[n_moment_quantities] = {};
  double mean[n_moment_quantities] = {};  // mean - shift
  double M[n_moment_products][n_moment_products] = {};  // lower triangle: sums of squared deviations about the mean
  double M_extra[3] = {};  // PC, PX, PY
  // Appends the statistics of the next block.
  void join(const Bunch6dPartial &later);
};

// The running sums of one statistics block, lane by lane.
class Bunch6dMoments {
public:
  // Adds the next stretch of the block (its first particle at a block offset that is a multiple
  // of moment_lanes). `work` holds 4 c.n doubles. The squared radius, |x| and |y| of every
  // selected particle are written to r2, ax, ay at the block's running count of selected
  // particles (the buffers have room for the whole block; entries up to the particle's own
  // offset may be written), unless r2 is null.
  void add(const MomentColumns &c, double *work, double *r2, double *ax, double *ay);
  size_t selected() const { return n_selected; }
  Bunch6dPartial finish() const;

private:
  static constexpr int n_products = n_moment_products * (n_moment_products + 1) / 2 + 3;
  bool shifted = false;
  size_t n_selected = 0;
  double shift[n_moment_quantities] = {};
  double sum[n_moment_quantities][moment_lanes] = {};
  double products[n_products][moment_lanes] = {};
  double population[moment_lanes] = {}, count[moment_lanes] = {}, good[moment_lanes] = {};
};

// The record of a bunch at S [m] whose particles' joined statistics are `total`, with reference
// momentum P_ref [MeV/c] and mass m_ref [MeV/c^2] (those of the id-0 particle, or of the centroid
// of the good particles), and the buffers of the n_sel selected particles' squared radii, |x| and
// |y| (reordered).
Bunch6d_info bunch6d_record(double S, const Bunch6dPartial &total, double P_ref, double m_ref, double *r2, double *ax,
                            double *ay);
// The same with the order statistics of r^2, |x| and |y| already found.
Bunch6d_info bunch6d_record(double S, const Bunch6dPartial &total, double P_ref, double m_ref,
                            const OrderStatistics (&extremes)[3]);

// The mean momentum [MeV/c] and mass [MeV/c^2] of the selected particles of `total`: the
// reference when the id-0 particle is missing and the selection is the good particles.
void centroid_momentum_and_mass(const Bunch6dPartial &total, double &P, double &mass);
