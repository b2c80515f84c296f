// The particle-in-cell engine's per-record kernels: the tricubic gradient of the potential at the
// records (field_at_records) and the Lorentz force of a slice's rest-frame field onto the force rows
// (forces_onto_rows), with the constants and helpers they share. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "StaticVector.hh"

namespace pic_detail {
  // e / eps0 [V m]: turns Q [e] times a potential gradient of (charge [e] x kernel [1/mm]) per mm
  // into a force in MeV/m (e = 1.602176565e-19 C, eps0 = 1 / (4 pi 1e-7 c^2)).
  constexpr double e_over_eps0 = 1.8095127390584238e-8;

  // The slice's constants of the field: nodes per axis and -(nodes per mm) of each axis (E'
  // [e/mm^2] per gradient in node units).
  struct GatherConstants {
    size_t nx, ny, nz;
    double ex, ey, ez;
  };

  // The rest-frame field E' = -grad phi [e/mm^2] at the records rec[0] ... rec[count - 1] of a
  // slice, at the node coordinates (u, v, w) of each record, whose place it takes. phi: the
  // dense potential [e/mm].
  void field_at_records(const double *phi, const GatherConstants &c, StaticVector<4> *const *rec, size_t count);

  // The cathode image potential [1/mm] of a unit charge on node (i_a, j_a, k_a) at node
  // (i_b, j_b, k_b), as the mirror convolution forms it: value(i_b - i_a, j_b - j_a, k_a + k_b)
  // for |i_b - i_a|, |j_b - j_a| <= reach (the cells that a record's deposit and its gather share).
  struct OwnImageKernel {
    static constexpr int reach = 3;
    static constexpr size_t side = 2 * reach + 1;
    const double *values = nullptr;  // side x side x sums, the sum k_a + k_b fastest
    size_t sums = 0;                 // 2 Nz - 1
    double value(int di, int dj, size_t sum) const
    {
      return values[(size_t(di + reach) * side + size_t(dj + reach)) * sums + sum];
    }
  };

  // The rest-frame field E' [e/mm^2] that the charge of a record (node coordinates u, v, w and
  // charge [e]), spread on its nodes by the cloud-in-cell deposit, gets back from its own cathode
  // image through the mesh: its image potential on the gather's nodes under the gather's tricubic
  // gradient. A macro-particle stands for many electrons; the image of their own cloud is no
  // force on them (and near the cathode it would grow as 1/(2 z)^2 for a lone record), so this
  // part is taken off the image field the record gathers.
  StaticVector<3> own_image_field(const OwnImageKernel &K, const GatherConstants &c, const StaticVector<4> &r);

  // The instruction set of field_at_records and forces_onto_rows: chosen for the processor
  // (automatic), or one of them, for comparisons (all give the same bits). False, and nothing
  // changed, when this processor or build lacks the one asked for.
  enum class GatherKernel { automatic, baseline, avx2, wide };
  bool use_gather_kernel(GatherKernel k);

  // The slice's frame: beta_s, gamma_s and g^2 / (1 + g).
  struct BoostConstants {
    double bx, by, bz, g, g2;
  };

  // The gather's bucket of records, taken by band of y rows (see interpolate_).
  constexpr size_t gather_bucket = 256;  // records
  constexpr size_t gather_band_rows = 4;
  inline size_t gather_bands(size_t ny) { return (ny + gather_band_rows - 1) / gather_band_rows; }

  // The record index of a particle without a record (block_size stays below it).
  constexpr uint16_t no_record = 0xFFFF;

  // The Lorentz force [MeV/m] of a slice's field on the n particles of one block, added to their
  // rows of table (3 per particle), or with store written once into every row: 0 + force (the
  // bits of a sum on a cleared row, -0 becoming +0), 0 for a particle without a record.
  // record_of gives each particle's record in rec (the block's records, holding the rest-frame
  // field E' [e/mm^2] at the particle; the slice is electrostatic in its frame, B' = 0) or
  // no_record, vel and Qs its lab velocity [c] and charge [e]. E' goes to the lab as E = g E' - g^2/(1 + g) (b.E') b, B = g b x E'; with
  // v x (b x E') = b (v.E') - E' (v.b), the force is
  //   F = Q [g (1 - v.b) E' + (g v.E' - g^2/(1 + g) b.E') b].
  // The particles are taken in their order, four at a time in four lanes (the same operations
  // as for one). next_rec: the next_n records of the next block (only asked for).
  void forces_onto_rows(const BoostConstants &c, const StaticVector<4> *rec, const uint16_t *record_of,
                        const StaticVector<3> *vel, const double *Qs, double *table, size_t n,
                        const StaticVector<4> *next_rec, size_t next_n, bool store);

  // Asks for the lines of a run of records (the next block's records of a plane, up to 64 lines)
  // while the current run is worked on: the runs are short and scattered over the whole record
  // array, too short for the hardware's stream detection.
  inline void prefetch_records(const StaticVector<4> *rec, size_t n0, size_t n1)
  {
    constexpr size_t lines = 64, per_line = 2;  // records of 32 bytes in a line of 64
    for (size_t n = n0, e = n1 < n0 + lines * per_line ? n1 : n0 + lines * per_line; n < e; n += per_line)
      __builtin_prefetch(rec + n);
  }
}
