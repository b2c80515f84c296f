// The sums behind the s-based statistics record (Bunch6d_info), formed over contiguous columns of
// particle data, and the record made from them. Bunch6d::get_info and the transport-table samples
// that blocked lattice tracking takes while a block of particles is still in cache share this one
// implementation, so the two give the same record bit for bit for the same particles in the same
// order.
//
// The particles are taken in fixed statistics blocks (statistics_block_for(n) particles of a
// bunch of n, by index). Inside a block, the particle at offset j goes to lane j % moment_lanes;
// each lane keeps plain sums of the deviations d = u - c of 15 quantities from their values c at
// the block's first selected particle (so that the sums stay small and cancel little; near rest,
// energy_form_exact of that particle, E's as energy_difference forms it and K's as P^2 / (E + m),
// since E - c and E - m keep no digit there; elsewhere E - c, and K's sums are E's less m's) and the
// sums of the products d_i d_j the record needs: the 6 x 6 moments of (x, xp, y, yp, t, E) and
// the squares of Pc, Px and Py. The lanes are added in lane order; the block then gives its mean
// and its sums of squared deviations about that mean, and the blocks are joined in block order
// with the pairwise update of Chan, Golub and LeVeque, M2 = M2_a + M2_b + delta delta^T n_a n_b
// / n. Nothing depends on how a block is cut into stretches (stretches start at offsets that are
// multiples of the lane count) nor on the thread count.
//
// The products are fused multiply-adds (one rounding each, the IEEE operation: the vector kernels
// and the baseline one give the same bits). The momentum components P_z = Pc / sqrt(1 + xp^2 +
// yp^2) and P_x, P_y = (xp, yp) P_z (slopes in rad) come from a series in the slopes up to 31.6
// mrad, exact to a couple of roundings. The samples that blocked lattice tracking takes after
// the elements of a run see the same particles again and again, often with several quantities
// unchanged (a drift keeps the slopes and the momentum): add_after copies from the previous
// sample the sums that adding the stretch again would reproduce bit for bit.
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
  // Optional, where the caller knows: Pc equals Pc_known for every particle (no comparison
  // needed), every particle is selected (no masks needed).
  bool Pc_as_known = false, every_selected = false;
};

// The quantities whose means the record holds: the 6-d coordinates with E instead of Pc, then Pc,
// the momentum components, the spin, the mass and the kinetic energy P^2 / (E + m).
enum MomentQuantity { MQ_X, MQ_XP, MQ_Y, MQ_YP, MQ_T, MQ_E, MQ_PC, MQ_PX, MQ_PY, MQ_PZ, MQ_SX, MQ_SY, MQ_SZ, MQ_MASS, MQ_K, n_moment_quantities };
constexpr int n_moment_products = 6;  // the 6 x 6 block; PC, PX, PY add their squares only

// Bit sets over the quantities, for Bunch6dMoments::add_after: bit q stands for MomentQuantity q;
// moment_selection_bit for the selected and good flags and N together.
constexpr unsigned moment_bit(int q) { return 1u << q; }
constexpr unsigned moment_selection_bit = 1u << n_moment_quantities;
constexpr unsigned all_moment_bits = (moment_selection_bit << 1) - 1;

// E_b - E_a [MeV] of two particles with momenta P_b, P_a [MeV/c], masses m_b, m_a [MeV/c^2] and
// energies E_b, E_a [MeV], where the squares of the momenta differ by dP2 = P_b^2 - P_a^2 formed
// without cancellation: (dP2 + (m_b - m_a)(m_b + m_a)) / (E_b + E_a), which keeps its digits when
// the energies are close (E_b - E_a keeps 1e-16 E / (E_b - E_a) of them).
inline double energy_difference(double dP2, double m_b, double m_a, double E_b, double E_a)
{
  return (dP2 + (m_b - m_a) * (m_b + m_a)) / (E_b + E_a);
}
// The kinetic energy P^2 / (E + m) [MeV] of momentum P [MeV/c], mass m [MeV/c^2] and energy E [MeV].
inline double kinetic_energy(double P, double m, double E) { return P == 0.0 ? 0.0 : P * P / (E + m); }
// True when the energies about a reference particle of kinetic energy K0 [MeV] and mass m0
// [MeV/c^2] call for the forms without cancellation (energy_difference, kinetic_energy): K0 < m0,
// gamma0 < 2. From gamma0 = 2 up, E - E0 loses 1e-16 E0, at most 1 / beta0^2 <= 4/3 of the
// 1e-16 beta0^2 E0 that the rounding of the momenta puts into it anyway, and E0 - m0 loses
// 1e-16 E0, at most gamma0 / (gamma0 - 1) <= 2 times its own rounding: the cheaper E - E0 and
// E - m cost under a bit there.
inline bool energy_form_exact(double K0, double m0) { return !(K0 >= m0); }

// The finished statistics of one or more consecutive statistics blocks.
struct Bunch6dPartial {
  size_t n_sel = 0, n_good = 0;
  double population = 0.0;  // sum of N of the selected particles [real particles]
  double shift[n_moment_quantities] = {};
  double mean[n_moment_quantities] = {};  // mean - shift
  double M[n_moment_products][n_moment_products] = {};  // lower triangle: sums of squared deviations about the mean
  double M_extra[3] = {};  // PC, PX, PY
  // The blocks joined that took the energies without cancellation (energy_form_exact of their
  // shift); with none, every block took E - E0 and K = E - m, and <K> is <E> - <m>.
  size_t exact_blocks = 0;
  // Appends the statistics of the next block.
  void join(const Bunch6dPartial &later);
};

// The running sums of one statistics block, lane by lane.
class Bunch6dMoments {
public:
  // Adds the next stretch of the block (its first particle at a block offset that is a multiple
  // of moment_lanes), with its extreme values (add_extremes).
  void add(const MomentColumns &c, double *r2, double *ax, double *ay);
  // Adds the next stretch to the sums, as add does, where `earlier` holds the sums of the same
  // statistics block that already took this stretch, and the columns of the quantities in
  // `unchanged` (moment_bit, moment_selection_bit) hold for every particle of the stretch the values
  // they had when `earlier` took it. The sums that this and `earlier` have formed alike so far,
  // over quantities unchanged in every stretch so far, are copied instead of formed. E counts as
  // unchanged only with PC and MASS, K exactly with both (its own bit is not read), PX, PY and PZ
  // only with XP, YP and PC, and nothing without the selection. The extreme values are left to add_extremes.
  void add_after(const MomentColumns &c, const Bunch6dMoments &earlier, unsigned unchanged);
  // The squared radius, |x| and |y| of every selected particle of the stretch, written to r2,
  // ax, ay at the block's running count of selected particles (the buffers have room for the
  // whole block; entries up to the particle's own offset may be written); nothing when r2 is null.
  void add_extremes(const MomentColumns &c, double *r2, double *ax, double *ay);
  size_t selected() const { return n_selected; }
  Bunch6dPartial finish() const;

private:
  static constexpr int n_products = n_moment_products * (n_moment_products + 1) / 2 + 3;
  // Forms the sums over the stretch, all but those the quantities in `kept` (moment_bit) leave as
  // they are (they are taken from elsewhere afterwards).
  void add_sums(const MomentColumns &c, unsigned kept);
  bool shifted = false;
  bool exact_energy = false;  // energy_form_exact of the shift
  unsigned in_step = all_moment_bits;  // the sums formed alike with the earlier sample's so far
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

// The kernels of the sums (each gives the same bits; the vector ones are picked by the processor
// at first use). Tests only: forces one; false when this processor or build lacks it (nothing
// changes then).
enum class MomentKernel { automatic, baseline, avx2, wide };
bool use_moment_kernel(MomentKernel kernel);

// The mean momentum [MeV/c] and mass [MeV/c^2] of the selected particles of `total`: the
// reference when the id-0 particle is missing and the selection is the good particles.
void centroid_momentum_and_mass(const Bunch6dPartial &total, double &P, double &mass);
