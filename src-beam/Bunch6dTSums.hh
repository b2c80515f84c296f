// The sums behind the time-domain statistics record (Bunch6dT_info), per statistics block of
// particles, and the record made from them. Bunch6dT::get_info and the transport-table samples
// that time-domain tracking takes while a block of particles is still in cache share this one
// implementation, so the two give the same record bit for bit for the same particles.
//
// Per block (statistics_block_for(n) particles of a bunch of n, by index): sums of the deviations
// of 12 quantities from their values at the block's first selected particle and of the products
// the record needs (the 6 x 6 moments of X, Px, Y, Py, Z, Pz and the square of E), the selected
// particles' r^2, |X| and |Y| written at the block's start in the extreme-value buffers; blocks
// joined in block order with the pairwise update of Chan, Golub and LeVeque.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "Bunch6dMoments.hh"
#include "Bunch6dT.hh"
#include "Bunch6d_info.hh"
#include "Particle.hh"
#include "ParticleSelector.hh"

struct Bunch6dTSums {
  enum Quantity { X, PX, Y, PY, Z, PZ, E, SX, SY, SZ, MASS, K, n_quantities };
  size_t n_sel = 0;
  double population = 0.0;  // sum of N [real particles]
  double shift[n_quantities] = {}, sum[n_quantities] = {};
  double M[6][6] = {};  // lower triangle: sums of products of deviations, about the mean after finish()
  double M_energy = 0.0;
  double mean[n_quantities] = {};  // mean - shift
  // The blocks that took the energies without cancellation (energy_form_exact of their shift);
  // the others take E - E0, and K's sums as E's less m's.
  size_t exact_blocks = 0;

  // E - E0 [MeV] of the quantities u and u0 (PX, PY, PZ, MASS, E), P^2 - P0^2 as the sum of
  // (P_i - P0_i)(P_i + P0_i).
  static double energy_difference_of(const double *u, const double *u0)
  {
    const double dP2 = (u[PX] - u0[PX]) * (u[PX] + u0[PX]) + (u[PY] - u0[PY]) * (u[PY] + u0[PY]) +
                       (u[PZ] - u0[PZ]) * (u[PZ] + u0[PZ]);
    return energy_difference(dP2, u[MASS], u0[MASS], u[E], u0[E]);
  }

  // Adds a selected particle of the block; its r^2, |X|, |Y| go to entry n_sel of the block's
  // extreme-value buffers (r2, ax, ay at the block's start).
  void add(const ParticleT &p, double *r2, double *ax, double *ay)
  {
    const double energy = Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);  // [MeV]
    double u[n_quantities] = {p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, energy, p.Sx, p.Sy, p.Sz, p.mass, 0.0};
    if (n_sel == 0 || exact_blocks != 0)  // K [MeV], else from the sums of E and m (finish)
      u[K] = kinetic_energy(Quolvar::scaled_norm(p.Px, p.Py, p.Pz), p.mass, energy);
    if (n_sel == 0) {
      exact_blocks = energy_form_exact(u[K], p.mass) ? 1 : 0;
      for (int k = 0; k < n_quantities; ++k)
        shift[k] = u[k];
    }
    const size_t k_out = n_sel++;
    r2[k_out] = p.X * p.X + p.Y * p.Y, ax[k_out] = std::fabs(p.X), ay[k_out] = std::fabs(p.Y);
    population += p.N;
    double d[n_quantities];
    for (int k = 0; k < n_quantities; ++k) {
      d[k] = k == E && exact_blocks != 0 ? energy_difference_of(u, shift) : u[k] - shift[k];
      sum[k] += d[k];
    }
    for (int r = 0; r < 6; ++r)
      for (int q = 0; q <= r; ++q)
        M[r][q] += d[r] * d[q];
    M_energy += d[E] * d[E];
  }

  // Adds the particles [i0, i1) of the bunch's array that the selector takes, all of one block
  // whose extreme-value buffers start at r2, ax, ay.
  void add_range(const ParticleT *p0, size_t i0, size_t i1, const ParticleSelector &selector, double *r2, double *ax,
                 double *ay)
  {
    for (size_t i = i0; i < i1; ++i)
      if (selector(p0[i]))
        add(p0[i], r2, ax, ay);
  }

  // The sums of the particles [lo, hi) of the bunch's array that the selector takes, finished;
  // the extreme-value buffers are those of the whole bunch.
  static Bunch6dTSums of_block(const ParticleT *p0, size_t lo, size_t hi, const ParticleSelector &selector,
                               double *r2, double *ax, double *ay)
  {
    Bunch6dTSums b;
    b.add_range(p0, lo, hi, selector, r2 + lo, ax + lo, ay + lo);
    b.finish();
    return b;
  }

  // The block's means and its sums of squared deviations about them.
  void finish();
  // The block b that follows this one (or these ones).
  void join(const Bunch6dTSums &b);
};

// The record of the bunch at its time from the finished sums of all its statistics blocks, in
// block order, and the extreme-value buffers (n entries each) as the blocks wrote them; the
// buffers are reordered. The selector is the one the sums were taken with (the reference particle
// is looked up with it).
Bunch6dT_info bunch6dT_record(const Bunch6dT &bunch, const ParticleSelector &selector,
                              const std::vector<Bunch6dTSums> &blocks, double *r2, double *ax, double *ay);
