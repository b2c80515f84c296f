// Blocked tracking: a block of particles of one bunch, copied out of their records into
// contiguous columns, so that the maps of consecutive elements run over the block while it stays
// in the processor's cache, in loops that the compiler vectorises. An element that can move such
// a block says so through Element::has_column_map() and moves it in Element::track_columns().
//
// Each column map performs, particle by particle, exactly the arithmetic of the element's own
// track0() (both call the same inline functions, and no vector library or fused multiply-add is
// involved), so a particle ends bit for bit where the element-by-element tracking puts it,
// whatever the block size, the vector width or the thread count.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Aperture.hh"
#include "Offset.hh"
#include "Pick.hh"
#include "Particle.hh"

namespace Quolvar {
  // Particles per block of the blocked lattice tracking; 0 switches blocked tracking off (every
  // element then runs its own loop over the whole beam, but for an element with a column map
  // after which the lattice samples the beam: it alone is carried block by block, in blocks of
  // default_tracking_block_size, so that the sample is taken in the same pass).
  extern size_t tracking_block_size;
  constexpr size_t default_tracking_block_size = 1024;
}

// Per-particle quantities that depend on the species and the momentum only, cached in the block
// while the maps keep Pc, mass and Q unchanged. The element-by-element track0() forms them with
// the same function, so both forms agree bit for bit.
struct MomentumFactors {
  double inv_beta;   // 1/beta = E / |Pc|
  double inv_gamma;  // 1/gamma = mass / E
  double Q_over_P;   // [e per MeV/c] Q / Pc
};
inline MomentumFactors momentum_factors(double mass, double Q, double Pc)
{
  const double E = std::sqrt(mass * mass + Pc * Pc);  // [MeV]
  return {E / std::fabs(Pc), mass / E, Q / Pc};
}

// The columns of one block. A particle is live while it is good (S_lost NaN, lifetime > 0); the
// maps move live particles only and leave the others as they are.
struct ParticleColumns {
  size_t n = 0;  // particles in the block
  double *x, *xp, *y, *yp, *t, *Pc, *lifetime, *S_lost;  // as in Particle
  double *mass, *Q;  // read only for the maps
  double *inv_beta, *inv_gamma, *Q_over_P;  // MomentumFactors, column by column
  double *live;  // 1 while the particle is good at the current element, else 0 (double: one lane width)
  double *energy;  // [MeV] hypot(mass, Pc), filled by columns_energy for the frame changes of a run
  // Scratch columns for the maps' per-particle coefficients: column j starts at scratch + j * stride.
  static constexpr size_t n_scratch = 14;
  double *scratch;
  size_t stride;
};

// Bits naming the columns of a block, for Element::column_map_keeps(): the columns an element's
// column map (with its aperture, whose losses change only live and S_lost) never changes for a
// particle that stays good; one it loses takes the marks of its loss (live, S_lost, and the sign
// of Pc for one that turned back).
enum ColumnBits : unsigned {
  column_x = 1u << 0, column_xp = 1u << 1, column_y = 1u << 2, column_yp = 1u << 3, column_t = 1u << 4,
  column_Pc = 1u << 5, column_mass = 1u << 6, column_Q = 1u << 7, column_lifetime = 1u << 8
};
// The columns a misaligned entry's frame changes keep (they move x, xp, y, yp, t and lifetime).
constexpr unsigned frame_change_keeps = column_Pc | column_mass | column_Q;

// Loops over columns are compiled for the baseline instruction set and, on x86-64 with GCC, also
// for AVX2, picked at load time. Both give the same bits: only correctly rounded operations
// (+, -, *, /, sqrt, comparisons) occur, and contraction into fused multiply-adds is off. The
// loops take their columns as separate restrict-qualified pointers, which is what lets the
// compiler vectorise them.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define QUOLVAR_COLUMN_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define QUOLVAR_COLUMN_KERNEL
#endif

// Aperture::is_point_inside_aperture written so that a loop over particles vectorises: the same
// comparisons (strict; the ellipse without a division), the shape chosen with masks.
struct ApertureTest {
  bool open, rectangular;
  double a, b, a2, b2, a2b2;  // [mm], [mm^2], [mm^4]
  explicit ApertureTest(const Aperture &ap)
    : open(ap.shape == Aperture::NONE || ap.a == Aperture::unset || ap.b == Aperture::unset),
      rectangular(ap.shape == Aperture::RECTANGULAR), a(ap.a), b(ap.b), a2(a * a), b2(b * b), a2b2(a2 * b2)
  {
  }
  bool inside(double x, double y) const
  {
    const bool in_rectangle = (a > std::fabs(x)) & (b > std::fabs(y));
    const bool in_ellipse = a2b2 > x * (b2 * x) + y * (a2 * y);
    return open | (rectangular & in_rectangle) | (!rectangular & in_ellipse);
  }
};

// Particle k of the block in a Particle of its own (no spin: polarised particles stay out of
// the columns), for the steps that move particles one by one, and back.
inline Particle particle_of(const ParticleColumns &c, size_t k)
{
  Particle p;
  p.x = c.x[k], p.xp = c.xp[k], p.y = c.y[k], p.yp = c.yp[k], p.t = c.t[k], p.Pc = c.Pc[k];
  p.lifetime = c.lifetime[k], p.S_lost = c.S_lost[k], p.mass = c.mass[k], p.Q = c.Q[k];
  return p;
}
inline void store(ParticleColumns &c, size_t k, const Particle &p)
{
  c.x[k] = p.x, c.xp[k] = p.xp, c.y[k] = p.y, c.yp[k] = p.yp, c.t[k] = p.t;
  c.lifetime[k] = p.lifetime, c.S_lost[k] = p.S_lost;
}

// Starts a run on columns of good particles: the momentum factors from mass, Q and Pc, every
// particle live, every tag -1 (not lost).
void columns_start_run(ParticleColumns &c, double *tag);

// Marks the live particles that are outside the aperture as lost at S [m] (the element-local
// position the element's own stepping would record); the test is Aperture's, written so that
// the loop vectorises.
void columns_aperture_cut(ParticleColumns &c, const Aperture &aperture, double S);

// The end of one element for the block: the particles still good are tested against the
// element's aperture at its exit face S_exit [m] (element-local), and a particle whose
// coordinates are not all finite is lost there as well; those that stopped being good
// in this element get tag `element` (they had tag -1) and, when a loss position was recorded,
// the position S_shift + S_lost along the lattice; live is set to the particles still good,
// whose number is returned. `known_finite` (ColumnBits) names the columns that need no test: those
// the element kept, when every particle that entered it had finite coordinates.
size_t columns_finish_element(ParticleColumns &c, double *tag, const Aperture &aperture, double S_exit, double element,
                              double S_shift, unsigned known_finite = 0);

// The energy column of a run with misaligned entries: hypot(mass, Pc) per particle, as the
// per-particle frame change forms it (the maps of a run keep Pc and mass).
void columns_energy(ParticleColumns &c);

// A misaligned element in a run: before it, the live particles of the block (all of them on the
// plane: a run starts on a beam without lost particles) move from the nominal frame into the
// element's frame, onto its plane at S_in [m] (element-local); live is then set to the
// particles still good.
void columns_to_element_frame(ParticleColumns &c, const Offset &offset, double S_in);
// The end of a misaligned element: the exit aperture at S_exit [m] (element-local) for the good
// particles, then every particle that was still in the beam at this element (tag -1) back into
// the nominal frame on the plane at S_exit, the bunch at S_after [m]; the frame change places
// the loss positions along the lattice, and a particle whose coordinates are not all finite is
// lost at S_after. Those no longer good get tag `element`; live and the
// number returned as above.
size_t columns_finish_misaligned_element(ParticleColumns &c, double *tag, const Aperture &aperture, double S_exit,
                                         double element, const Offset &offset, double S_after);
