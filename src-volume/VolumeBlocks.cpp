// The "leapfrog" and "analytic" steps of a chunk over columns of particles: the particles of a
// block that share the chunk's steps (no spin, existing over the whole chunk) are copied into
// columns; each "leapfrog" step (kick, drift, field, kick) runs as loops over the block that the
// compiler vectorises, each "analytic" step takes the block's field at the middle of the step
// and then the exact uniform-field push particle by particle (UniformFieldPush.hh). The
// field of the volume is summed per block: the planes and apertures, then each element in turn,
// an element of uniform static fields by adding its (rotated) fields where a particle is inside
// it, any other element through its own get_field. The arithmetic is that of the
// particle-by-particle step (VolumePush.hh, UniformFieldPush.hh, Volume::get_field), so both
// forms give the same bits.
#include "VolumeBlocks.hh"
#include "VolumeColumnPush.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <typeinfo>

#include "BunchStatistics.hh"
#include "ConstantField.hh"
#include "ParticleColumns.hh"
#include "UniformFieldPush.hh"
#include "VolumePlacement.hh"
#include "VolumePush.hh"
#include "constants.hh"
#include "interrupt.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double eV_per_MeV_per_mm = 1e9;  // Q [e] x field [V/m] / 1e9 = force [MeV/mm]
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

  // The z coordinate of the point (x, y, z) in the frame F, as (r / F)[2] forms it.
  inline double z_in(const Frame &F, double x, double y, double z) { return volume_push::to_frame(F, x, y, z)[2]; }
}

using namespace volume_columns;

namespace {
  using Block = PushBlock;

  QUOLVAR_COLUMN_KERNEL void lose_columns(size_t n, const double *__restrict bad, double t, double *__restrict live,
                                          double *__restrict t_lost)
  {
    for (size_t j = 0; j < n; ++j) {
      const bool now = (live[j] != 0.0) & (bad[j] != 0.0);
      live[j] = pick(now, 0.0, live[j]), t_lost[j] = pick(now, t, t_lost[j]);
    }
  }

  // Marks the live particles with `bad` set as lost at time t.
  void lose(Block &b, const double *bad, double t) { lose_columns(b.n, bad, t, b.live, b.t_lost); }

  // The number of live particles whose momentum, mass or impulse kht E lies outside the tame bounds.
  QUOLVAR_COLUMN_KERNEL uint64_t untamed(size_t n, double tau, const double *__restrict live,
                                       const double *__restrict k, const double *__restrict mass,
                                       const double *__restrict Px, const double *__restrict Py,
                                       const double *__restrict Pz, const double *__restrict Ex,
                                       const double *__restrict Ey, const double *__restrict Ez)
  {
    auto larger = [](double u, double v) { return u > v ? u : v; };
    uint64_t count = 0;
    for (size_t j = 0; j < n; ++j) {
      const double kht = 0.5 * k[j] * tau;
      const double a = larger(larger(std::fabs(Px[j]), std::fabs(Py[j])), larger(std::fabs(Pz[j]), mass[j]));
      const double e = larger(larger(std::fabs(kht * Ex[j]), std::fabs(kht * Ey[j])), std::fabs(kht * Ez[j]));
      // a NaN anywhere makes the comparisons false: the block is then not tame
      const bool ok = (a < volume_push::tame_max) & (e < volume_push::tame_max) & (mass[j] > volume_push::tame_min);
      count += uint64_t((live[j] != 0.0) & !ok);
    }
    return count;
  }

  // True when every live particle's momentum, mass and impulse kht E lie within the tame bounds.
  bool tame(const Block &b, double tau)
  {
    return untamed(b.n, tau, b.live, b.k, b.mass, b.Px, b.Py, b.Pz, b.Ex, b.Ey, b.Ez) == 0;
  }

  template <bool Tame>
  QUOLVAR_COLUMN_KERNEL void kick_columns(size_t n, double tau, const double *__restrict live,
                                          const double *__restrict k, const double *__restrict mass,
                                          const double *__restrict Ex, const double *__restrict Ey,
                                          const double *__restrict Ez, const double *__restrict cBx,
                                          const double *__restrict cBy, const double *__restrict cBz,
                                          double *__restrict Px, double *__restrict Py, double *__restrict Pz)
  {
    for (size_t j = 0; j < n; ++j) {
      double px = Px[j], py = Py[j], pz = Pz[j];
      volume_push::boris_momentum<Tame>(0.5 * k[j] * tau, mass[j], Ex[j], Ey[j], Ez[j], cBx[j], cBy[j], cBz[j], px, py,
                                        pz);
      const bool on = live[j] != 0.0;
      Px[j] = pick(on, px, Px[j]), Py[j] = pick(on, py, Py[j]), Pz[j] = pick(on, pz, Pz[j]);
    }
  }

  template <bool Tame>
  QUOLVAR_COLUMN_KERNEL void drift_columns(size_t n, double h, const double *__restrict live,
                                           const double *__restrict mass, const double *__restrict Px,
                                           const double *__restrict Py, const double *__restrict Pz,
                                           double *__restrict X, double *__restrict Y, double *__restrict Z,
                                           double *__restrict life)
  {
    for (size_t j = 0; j < n; ++j) {
      double x = X[j], y = Y[j], z = Z[j], l = life[j];
      volume_push::drift<Tame>(h, mass[j], Px[j], Py[j], Pz[j], x, y, z, l);
      const bool on = live[j] != 0.0;
      X[j] = pick(on, x, X[j]), Y[j] = pick(on, y, Y[j]), Z[j] = pick(on, z, Z[j]), life[j] = pick(on, l, life[j]);
    }
  }

  void kick(Block &b, double tau)
  {
    if (tame(b, tau))
      kick_columns<true>(b.n, tau, b.live, b.k, b.mass, b.Ex, b.Ey, b.Ez, b.Bx, b.By, b.Bz, b.Px, b.Py, b.Pz);
    else
      kick_columns<false>(b.n, tau, b.live, b.k, b.mass, b.Ex, b.Ey, b.Ez, b.Bx, b.By, b.Bz, b.Px, b.Py, b.Pz);
  }

  void drift(Block &b, double h)
  {
    if (tame(b, 0.0))
      drift_columns<true>(b.n, h, b.live, b.mass, b.Px, b.Py, b.Pz, b.X, b.Y, b.Z, b.life);
    else
      drift_columns<false>(b.n, h, b.live, b.mass, b.Px, b.Py, b.Pz, b.X, b.Y, b.Z, b.life);
  }

  // An element whose field is its uniform static fields wherever the volume asks for it (inside
  // 0 <= z < length, never boundless): a ConstantField or a Drift as such.
  bool uniform_static(const PlacedElement &entry)
  {
    const Element &e = *entry.element;
    if (entry.boundless || (typeid(e) != typeid(ConstantField) && typeid(e) != typeid(Drift)))
      return false;
    return entry.length_mm <= mm_per_m * e.get_length();
  }

  // Local coordinates of the block in the entry's frame; use = 1 where the volume takes the
  // element's field (inside its length, or everywhere for a boundless one); bad = 1 where a
  // particle inside is outside the element's aperture.
  // The same for an unturned frame (origin o), over columns.
  QUOLVAR_COLUMN_KERNEL void unturned_local_columns(size_t n, double ox, double oy, double oz, double L, bool cut,
                                                    bool rect, double ha, double hb, bool boundless,
                                                    const double *__restrict X, const double *__restrict Y,
                                                    const double *__restrict Z, double *__restrict lx,
                                                    double *__restrict ly, double *__restrict lz,
                                                    double *__restrict bad, double *__restrict use)
  {
    for (size_t j = 0; j < n; ++j) {
      const double px = X[j] - ox, py = Y[j] - oy, pz = Z[j] - oz;
      lx[j] = px, ly[j] = py, lz[j] = pz;
      const bool inside = (pz >= 0.0) & (pz < L);
      const bool in_rect = (std::fabs(px) < ha) & (std::fabs(py) < hb);
      const bool in_ellipse = (hb * hb) * px * px + (ha * ha) * py * py < (ha * ha) * (hb * hb);
      const bool within = !cut | (rect & in_rect) | (!rect & in_ellipse);
      bad[j] = pick(inside & !within, 1.0, 0.0);
      use[j] = pick(inside | boundless, 1.0, 0.0);
    }
  }

  void local_columns(Block &b, const double *X, const double *Y, const double *Z, const PlacedElement &entry,
                     double *bad)
  {
    const Frame &F = entry.effective;
    const Aperture &a = entry.element->aperture;
    const bool cut = a.shape != Aperture::NONE && a.a != Aperture::unset && a.b != Aperture::unset;
    const bool rect = a.shape == Aperture::RECTANGULAR, boundless = entry.boundless;
    const double L = entry.length_mm, ha = a.a, hb = a.b;
    const Frame frame = F;  // local copies: the stores below cannot change them
    const size_t n = b.n;
    const Element &element = *entry.element;
    // an element bounded sideways: beside it neither its aperture nor its field is there
    const bool bounded = std::isfinite(element.half_width) || std::isfinite(element.half_height);
    // a curved element's aperture follows its path (outside_element_aperture)
    const bool curved = cut && element.has_curved_path();
    if (!bounded && !curved && volume_push::unturned(frame.rotation)) {
      unturned_local_columns(n, frame.origin[0], frame.origin[1], frame.origin[2], L, cut, rect, ha, hb, boundless, X, Y,
                             Z, b.lx, b.ly, b.lz, bad, b.use);
      return;
    }
    for (size_t j = 0; j < n; ++j) {
      const Vector3d p = volume_push::to_frame(frame, X[j], Y[j], Z[j]);
      b.lx[j] = p[0], b.ly[j] = p[1], b.lz[j] = p[2];
      const bool inside = p[2] >= 0.0 && p[2] < L && !(bounded && beside_element(element, p));
      if (curved) {
        bad[j] = pick(outside_element_aperture(element, L, inside, p), 1.0, 0.0);
        b.use[j] = pick(inside || boundless, 1.0, 0.0);
        continue;
      }
      bool within = true;
      if (cut)
        within = rect ? (std::fabs(p[0]) < ha && std::fabs(p[1]) < hb)
                      : ((hb * hb) * p[0] * p[0] + (ha * ha) * p[1] * p[1] < (ha * ha) * (hb * hb));
      bad[j] = pick(inside && !within, 1.0, 0.0);
      b.use[j] = pick(inside || boundless, 1.0, 0.0);
    }
  }
}

namespace {
  // bad = 1 between unturned planes z = z0 and z = z1 outside the volume's aperture (as
  // Aperture::is_point_inside_aperture tests it); E and B start at the volume's static fields.
  QUOLVAR_COLUMN_KERNEL void unturned_plane_columns(size_t n, const double *o0, const double *o1, bool cut, bool rect,
                                                    double ha, double hb, const double *E0, const double *B0,
                                                    const double *__restrict X, const double *__restrict Y,
                                                    const double *__restrict Z, double *__restrict bad,
                                                    double *__restrict Ex, double *__restrict Ey,
                                                    double *__restrict Ez, double *__restrict Bx,
                                                    double *__restrict By, double *__restrict Bz)
  {
    const double z0 = o0[2], z1 = o1[2];
    const double e0 = E0[0], e1 = E0[1], e2 = E0[2], b0 = B0[0], b1 = B0[1], b2 = B0[2];
    for (size_t j = 0; j < n; ++j) {
      const double x = X[j], y = Y[j];
      const bool between = (Z[j] - z0 >= 0.0) & (Z[j] - z1 <= 0.0);
      const bool in_rect = (ha > (x < 0 ? -x : x)) & (hb > (y < 0 ? -y : y));
      const bool in_ellipse = (ha * ha) * (hb * hb) > x * ((hb * hb) * x) + y * ((ha * ha) * y);
      const bool inside = !cut | (rect & in_rect) | (!rect & in_ellipse);
      bad[j] = pick(between & !inside, 1.0, 0.0);
      Ex[j] = e0, Ey[j] = e1, Ez[j] = e2, Bx[j] = b0, By[j] = b1, Bz[j] = b2;
    }
  }

  // Adds the (turned) uniform fields E and B where use is set.
  QUOLVAR_COLUMN_KERNEL void add_uniform_columns(size_t n, const double *E, const double *B,
                                                 const double *__restrict use, double *__restrict Ex,
                                                 double *__restrict Ey, double *__restrict Ez,
                                                 double *__restrict Bx, double *__restrict By,
                                                 double *__restrict Bz)
  {
    const double e0 = E[0], e1 = E[1], e2 = E[2], b0 = B[0], b1 = B[1], b2 = B[2];
    for (size_t j = 0; j < n; ++j) {
      const bool on = use[j] != 0.0;
      Ex[j] = pick(on, Ex[j] + e0, Ex[j]), Ey[j] = pick(on, Ey[j] + e1, Ey[j]), Ez[j] = pick(on, Ez[j] + e2, Ez[j]);
      Bx[j] = pick(on, Bx[j] + b0, Bx[j]), By[j] = pick(on, By[j] + b1, By[j]), Bz[j] = pick(on, Bz[j] + b2, Bz[j]);
    }
  }

  // bad = 1 where E is not a number; B becomes c B.
  QUOLVAR_COLUMN_KERNEL void finish_field_columns(size_t n, const double *__restrict Ex, double *__restrict bad,
                                                  double *__restrict Bx, double *__restrict By,
                                                  double *__restrict Bz)
  {
    for (size_t j = 0; j < n; ++j) {
      bad[j] = pick(Ex[j] != Ex[j], 1.0, 0.0);
      Bx[j] *= Quolvar::clight, By[j] *= Quolvar::clight, Bz[j] *= Quolvar::clight;
    }
  }

  // bad = 1 where E is not a number.
  QUOLVAR_COLUMN_KERNEL void nan_columns(size_t n, const double *__restrict Ex, double *__restrict bad)
  {
    for (size_t j = 0; j < n; ++j)
      bad[j] = pick(Ex[j] != Ex[j], 1.0, 0.0);
  }
}

// The field of the volume at the block's live particles at time tf: E in Ex, Ey, Ez [V/m], c B
// in Bx, By, Bz [V/m]. A particle outside the volume's aperture between the planes, outside an
// element's aperture inside it, or where the field is not defined, is lost at t_loss. at_middle
// ("analytic"): the field is taken at mx, my, mz (the planes still at X, Y, Z), B left in T.
void ColumnPush::field_columns(PushBlock &b, double tf, double t_loss, bool at_middle) const
{
  double bad[PushBlock::capacity];
  const size_t n = b.n;
  {
    // local copies: the stores below cannot change them
    const Frame F0 = s0, F1 = s1;
    const Aperture aperture = volume.aperture;
    const Vector3d E0 = volume.static_Efield, B0 = volume.static_Bfield;
    const Aperture &a = aperture;  // unturned planes: over columns
    const bool cut = a.shape != Aperture::NONE && a.a != Aperture::unset && a.b != Aperture::unset;
    if (volume_push::unturned(F0.rotation) && volume_push::unturned(F1.rotation))
      unturned_plane_columns(n, &F0.origin[0], &F1.origin[0], cut, a.shape == Aperture::RECTANGULAR, a.a, a.b, &E0[0],
                             &B0[0], b.X, b.Y, b.Z, bad, b.Ex, b.Ey, b.Ez, b.Bx, b.By, b.Bz);
    else
      for (size_t j = 0; j < n; ++j) {
        const double x = b.X[j], y = b.Y[j], z = b.Z[j];
        const bool between = z_in(F0, x, y, z) >= 0.0 && z_in(F1, x, y, z) <= 0.0;
        bad[j] = pick(between && !aperture.is_point_inside_aperture(x, y), 1.0, 0.0);
        b.Ex[j] = E0[0], b.Ey[j] = E0[1], b.Ez[j] = E0[2];
        b.Bx[j] = B0[0], b.By[j] = B0[1], b.Bz[j] = B0[2];
      }
  }
  lose(b, bad, t_loss);
  const double *X = at_middle ? b.mx : b.X, *Y = at_middle ? b.my : b.Y, *Z = at_middle ? b.mz : b.Z;
  const size_t n_entries = b.every_entry ? volume.elements.size() : b.n_entries;
  for (size_t e = 0; e < n_entries; ++e) {
    const auto &entry = volume.elements[b.every_entry ? e : b.entries[e]];
    local_columns(b, X, Y, Z, entry, bad);
    lose(b, bad, t_loss);
    const Rotation &R = entry.effective.rotation;
    if (uniform_static(entry)) {
      const auto field = entry.element->get_field(0.0, 0.0, 0.0, tf);  // the same everywhere inside
      const Vector3d E = volume_push::turned(R, field.first), B = volume_push::turned(R, field.second);
      add_uniform_columns(n, &E[0], &B[0], b.use, b.Ex, b.Ey, b.Ez, b.Bx, b.By, b.Bz);
      continue;
    }
    // the element's field at the live particles inside it, the block in one call
    double on[PushBlock::capacity], fE[3][PushBlock::capacity], fB[3][PushBlock::capacity];
    for (size_t j = 0; j < n; ++j)
      on[j] = pick(b.live[j] != 0.0 && b.use[j] != 0.0, 1.0, 0.0);
    entry.element->get_field_columns(n, on, b.lx, b.ly, b.lz, tf, fE[0], fE[1], fE[2], fB[0], fB[1], fB[2]);
    for (size_t j = 0; j < n; ++j) {
      bad[j] = 0.0;
      if (on[j] == 0.0)
        continue;
      if (std::isnan(fE[0][j])) {
        bad[j] = 1.0;
        continue;
      }
      const Vector3d E = volume_push::turned(R, Vector3d(fE[0][j], fE[1][j], fE[2][j]));
      const Vector3d B = volume_push::turned(R, Vector3d(fB[0][j], fB[1][j], fB[2][j]));
      b.Ex[j] += E[0], b.Ey[j] += E[1], b.Ez[j] += E[2];
      b.Bx[j] += B[0], b.By[j] += B[1], b.Bz[j] += B[2];
    }
    lose(b, bad, t_loss);
  }
  if (at_middle)
    nan_columns(n, b.Ex, bad);
  else
    finish_field_columns(n, b.Ex, bad, b.Bx, b.By, b.Bz);
  lose(b, bad, t_loss);
}

// A particle that takes the chunk's steps as they are: alive with finite coordinates, without
// spin, and existing over every step of the chunk (reach: the far end of its last step).
bool ColumnPush::shares_chunk(const ParticleT &p, double reach) const
{
  if (!p.is_valid() || !Quolvar::all_finite(p.X, p.Y, p.Z, p.Px, p.Py, p.Pz) || !std::isnan(p.anomalous_magnetic_moment))
    return false;
  // a particle that begins to exist at the chunk's start goes one by one: where it is emitted on
  // a face, that face gives it no thin map (FieldBoxes::emerges_at)
  return backward ? (p.t1 > t && p.t0 <= reach) : (p.t0 < t && p.t1 >= reach);
}

// The far end of the chunk's steps (the latest end forward, the earliest backward).
double ColumnPush::chunk_reach() const
{
  const double t_min = volume.t_min_mm, t_max = volume.t_max_mm;
  double reach = t;
  for (uint64_t i = 0; i < K; ++i) {
    const double ti = steps.step_start(i), ti1 = std::min(t_max, std::max(t_min, ti + dt));
    if (backward ? !(ti1 < ti) : !(ti1 > ti))
      break;
    reach = backward ? std::min(reach, ti1) : std::max(reach, ti1);
  }
  return reach;
}

// The elements a block can reach in the chunk: no particle moves faster than light, so over the
// chunk each stays within `travel` [mm] of where it starts, and an element whose slab
// 0 <= z < length lies beyond that box (by a margin far above the rounding of the frame change)
// adds nothing to any particle of the block, as Volume::get_field would skip it.
void ColumnPush::reachable_entries(PushBlock &b, double travel) const
{
  const auto &entries = volume.elements;
  b.every_entry = entries.size() > PushBlock::max_entries || !std::isfinite(travel);
  b.n_entries = 0;
  if (b.every_entry)
    return;
  double lo[3] = {b.X[0], b.Y[0], b.Z[0]}, hi[3] = {b.X[0], b.Y[0], b.Z[0]};
  for (size_t j = 1; j < b.n; ++j) {
    const double r[3] = {b.X[j], b.Y[j], b.Z[j]};
    for (int c = 0; c < 3; ++c)
      lo[c] = std::min(lo[c], r[c]), hi[c] = std::max(hi[c], r[c]);
  }
  for (size_t e = 0; e < entries.size(); ++e) {
    const PlacedElement &entry = entries[e];
    const Frame &F = entry.effective;
    // z in the entry's frame is linear in the point: z(r) = g . (r - origin)
    const Vector3d g((Vector3d(1.0, 0.0, 0.0) / F.rotation)[2], (Vector3d(0.0, 1.0, 0.0) / F.rotation)[2],
                     (Vector3d(0.0, 0.0, 1.0) / F.rotation)[2]);
    double centre = 0.0, spread = 0.0, size = 0.0;
    for (int c = 0; c < 3; ++c) {
      const double half = 0.5 * (hi[c] - lo[c]) + travel, mid = 0.5 * (lo[c] + hi[c]) - F.origin[c];
      centre += g[c] * mid, spread += std::fabs(g[c]) * half;
      size += std::fabs(g[c]) * (std::fabs(mid) + half);
    }
    const double margin = 1e-9 * size + 1e-6;  // [mm]
    const bool beyond = centre + spread + margin < 0.0 || centre - spread - margin >= entry.length_mm;
    if (entry.boundless || !beyond)  // NaN: reachable
      b.entries[b.n_entries++] = e;
  }
}

namespace {
  // [mm] How far the block's particles may travel from where they stand before one of them can
  // reach a face of an element's box (0: one may be on a face now; inf: no box). The block lies
  // in the bounds of its coordinates, whose extent along a box's axis is known to within a
  // margin far above the rounding of the frame change; a travel t widens it by t |axis|_1.
  double face_clearance(const Block &b, const FieldBoxes &fb)
  {
    if (fb.boxes.empty() || b.n == 0)
      return std::numeric_limits<double>::infinity();
    double lo[3] = {b.X[0], b.Y[0], b.Z[0]}, hi[3] = {b.X[0], b.Y[0], b.Z[0]};
    for (size_t j = 1; j < b.n; ++j) {
      const double r[3] = {b.X[j], b.Y[j], b.Z[j]};
      for (int c = 0; c < 3; ++c)
        lo[c] = std::min(lo[c], r[c]), hi[c] = std::max(hi[c], r[c]);
    }
    double clearance = std::numeric_limits<double>::infinity();
    for (const FieldBoxes::Box &box : fb.boxes) {
      double centre = 0.0, spread = 0.0, size = 0.0, widening = 0.0;
      for (int c = 0; c < 3; ++c) {
        const double half = 0.5 * (hi[c] - lo[c]), mid = 0.5 * (lo[c] + hi[c]) - box.origin[c];
        centre += box.axis[c] * mid, spread += std::fabs(box.axis[c]) * half;
        size += std::fabs(box.axis[c]) * (std::fabs(mid) + half);
        widening += std::fabs(box.axis[c]);
      }
      const double margin = 1e-9 * size + 1e-6;  // [mm]
      const double below = centre - spread - margin, above = centre + spread + margin;
      double distance = 0.0;  // [mm] from the block's extent to the nearest face
      if (above < 0.0)
        distance = -above;
      else if (below >= box.length)
        distance = below - box.length;
      else if (below > 0.0 && above < box.length)
        distance = std::min(below, box.length - above);
      clearance = std::min(clearance, distance / widening);
      if (!(clearance > 0.0))
        return 0.0;  // NaN too
    }
    return clearance;
  }

  // Watches a block for faces over the steps of a chunk: the clearance is measured again once
  // the steps since the last measurement could have used it up.
  struct FaceWatch {
    double clearance = -1.0;  // [mm]
    double travelled = 0.0;   // [mm] the steps' reach since it was measured
  };

  // Whether the step of h [mm/c] may take a particle of the block across a face.
  bool watch_faces(const Block &b, const FieldBoxes &fb, double h, FaceWatch &w)
  {
    const double reach = std::fabs(h);
    if (!(w.travelled + reach < w.clearance)) {
      w.clearance = face_clearance(b, fb);
      w.travelled = 0.0;
    }
    w.travelled += reach;
    return !(w.travelled < w.clearance);
  }

  // Copies the block's state to the start columns.
  void save_start(Block &b)
  {
    std::copy(b.X, b.X + b.n, b.X0), std::copy(b.Y, b.Y + b.n, b.Y0), std::copy(b.Z, b.Z + b.n, b.Z0);
    std::copy(b.Px, b.Px + b.n, b.Px0), std::copy(b.Py, b.Py + b.n, b.Py0), std::copy(b.Pz, b.Pz + b.n, b.Pz0);
    std::copy(b.life, b.life + b.n, b.life0), std::copy(b.lifetime, b.lifetime + b.n, b.lifetime0);
    std::copy(b.live, b.live + b.n, b.live0), std::copy(b.t_lost, b.t_lost + b.n, b.t_lost0);
  }

  // The particles of the block, live at the step's start, whose step went across a face of a
  // box, or started on a face with face fields; returns their number. With ends_on_faces
  // ("leapfrog", whose kicks take the field at the ends of the steps) also those whose step
  // started or ended on any face, where the field by position, or kept from the end of the step
  // before, may be the other side's.
  size_t crossing_particles(const Block &b, const FieldBoxes &fb, size_t *crossing, bool ends_on_faces)
  {
    size_t n = 0;
    for (size_t j = 0; j < b.n; ++j) {
      const double a[3] = {b.X0[j], b.Y0[j], b.Z0[j]}, e[3] = {b.X[j], b.Y[j], b.Z[j]};
      if (b.live0[j] != 0.0 && steps_across_faces(fb, a, e, ends_on_faces))
        crossing[n++] = j;
    }
    return n;
  }
}

// The particles of the block that the field at the end of the step [end - h, end] refused (left
// at the end of their drift, neither decayed nor taken across a face) are moved back along the
// drift to where it leaves, their loss time with them.
void ColumnPush::place_end_losses(PushBlock &b, VolumeODEParams &params, double end, double h,
                                  const size_t *crossing, size_t n_crossing) const
{
  for (size_t j = 0; j < b.n; ++j) {
    if (b.live[j] != 0.0 || b.t_lost[j] != end || b.lifetime[j] + b.life[j] <= 0.0 ||
        std::find(crossing, crossing + n_crossing, j) != crossing + n_crossing)
      continue;
    double y[10] = {b.X[j], b.Y[j], b.Z[j], b.Px[j], b.Py[j], b.Pz[j], b.life[j], 0.0, 0.0, 0.0};
    params.mass = b.mass[j], params.Q = b.Q[j], params.G = NaN;
    params.boxes.start_particle(NaN);
    LeapfrogField f;
    if (!volume_motion::leapfrog_field(params, y, end, f))
      b.t_lost[j] = volume_motion::leapfrog_loss_on_drift(params, y, end, h);
    b.X[j] = y[0], b.Y[j] = y[1], b.Z[j] = y[2], b.life[j] = y[6];
  }
}

// Kick-drift-kick over the chunk's steps for the block, as the particle-by-particle "leapfrog"
// takes them (the field at the end of a step serves the kick at the start of the next). A
// particle whose step went across a face of an element's box takes it again in sub-steps that
// end on the face, as the particle-by-particle step does.
void ColumnPush::leapfrog_block(PushBlock &b, VolumeODEParams &params) const
{
  const double t_min = volume.t_min_mm, t_max = volume.t_max_mm;
  bool have_field = false;
  double field_t = NaN;
  FaceWatch watch;
  size_t crossing[PushBlock::capacity];
  uint64_t done = 0, ended = uint64_t(-1);  // steps taken; the last step that ended a part
  double alive_before = 0.0;
  for (size_t j = 0; j < b.n; ++j)
    alive_before += b.live[j];
  for (uint64_t i = 0; i < K; ++i) {
    Quolvar::poll_interrupt();
    const double start = steps.step_start(i), end = std::min(t_max, std::max(t_min, start + dt));
    if (backward ? !(end < start) : !(end > start))
      break;
    const double h = end - start;
    start_part(b, i);
    if (h == 0.0)
      continue;
    if (!have_field || field_t != start) {
      field_columns(b, start, start, false);
      alive_before = 0.0;
      for (size_t j = 0; j < b.n; ++j)
        alive_before += b.live[j];
    }
    const bool planes = steps.step_starts && watch_planes(b, h, false);
    const bool watched = watch_faces(b, params.boxes, h, watch);
    if (watched)
      save_start(b);
    kick(b, 0.5 * h);
    drift(b, h);
    const size_t n_crossing = watched ? crossing_particles(b, params.boxes, crossing, true) : 0;
    for (size_t c = 0; c < n_crossing; ++c)
      b.live[crossing[c]] = 0.0;  // taken below
    field_columns(b, end, end, false);
    have_field = true, field_t = end;
    kick(b, 0.5 * h);
    for (size_t c = 0; c < n_crossing; ++c) {
      const size_t j = crossing[c];
      double y[10] = {b.X0[j], b.Y0[j], b.Z0[j], b.Px0[j], b.Py0[j], b.Pz0[j], b.life0[j], 0.0, 0.0, 0.0};
      params.mass = b.mass[j], params.Q = b.Q[j], params.G = NaN;
      params.boxes.start_particle(NaN);
      LeapfrogField f;
      double tf = start;
      const int code = leapfrog_across_faces(params, y, tf, end, f);
      b.X[j] = y[0], b.Y[j] = y[1], b.Z[j] = y[2], b.Px[j] = y[3], b.Py[j] = y[4], b.Pz[j] = y[5], b.life[j] = y[6];
      b.Ex[j] = f.E[0], b.Ey[j] = f.E[1], b.Ez[j] = f.E[2], b.Bx[j] = f.cB[0], b.By[j] = f.cB[1], b.Bz[j] = f.cB[2];
      if (code == 0)
        b.live[j] = 1.0;
      else
        b.t_lost[j] = tf;
    }
    double alive = 0.0;
    const size_t n = b.n;
    for (size_t j = 0; j < n; ++j) {
      const bool decayed = (b.live[j] != 0.0) & (b.lifetime[j] + b.life[j] <= 0.0);
      b.live[j] = pick(decayed, 0.0, b.live[j]), b.t_lost[j] = pick(decayed, end, b.t_lost[j]);
      alive += b.live[j];
    }
    if (alive < alive_before)
      place_end_losses(b, params, end, h, crossing, n_crossing);
    alive_before = alive;
    if (planes)
      find_side_changes(b, start, false);
    done = i + 1;
    if (steps.ends_part(i))
      end_part(b, steps.part_of(i), true), ended = i;
    if (alive == 0.0)
      break;
  }
  if (steps.in_parts() && done != 0 && ended + 1 != done)
    end_part(b, steps.part_of(done - 1), true);
}

namespace {
  // A particle of a block as the pushes of UniformFieldPush.hh take it.
  struct PushedState {
    double X, Y, Z, Px, Py, Pz, lifetime, mass, Q;
  };

  // The straight half steps ahead over h: the middles mx, my, mz of the step.
  QUOLVAR_COLUMN_KERNEL void middle_columns(size_t n, double h, const double *__restrict mass,
                                            const double *__restrict Px, const double *__restrict Py,
                                            const double *__restrict Pz, const double *__restrict X,
                                            const double *__restrict Y, const double *__restrict Z,
                                            double *__restrict mx, double *__restrict my, double *__restrict mz)
  {
    for (size_t j = 0; j < n; ++j) {
      const double half = volume_push::half_flight(h, mass[j], Px[j], Py[j], Pz[j]);
      mx[j] = X[j] + half * Px[j], my[j] = Y[j] + half * Py[j], mz[j] = Z[j] + half * Pz[j];
    }
  }

  // The columns of the magnetic pushes of a block, stage by stage (UniformFieldPush.hh).
  struct MagneticColumns {
    static constexpr size_t N = Block::capacity;
    alignas(64) double on[N], lifetime[N], d_tau1[N], Etot[N], inv_E[N], wx[N], wy[N], wz[N], wn[N], hs[N], hc[N];
  };

  // The first half's proper time and the turn's frequency of every particle; on = 1 for the live
  // ones that the first half leaves alive and whose push is a turn in B alone.
  QUOLVAR_COLUMN_KERNEL void magnetic_frequencies(const Block &b, double h, MagneticColumns &c)
  {
    for (size_t j = 0; j < b.n; ++j) {
      c.d_tau1[j] = volume_push::half_proper_time(h, b.mass[j], b.Px[j], b.Py[j], b.Pz[j]);
      c.lifetime[j] = b.lifetime[j] - c.d_tau1[j];
      const PushedState s{b.X[j], b.Y[j], b.Z[j], b.Px[j], b.Py[j], b.Pz[j], b.lifetime[j], b.mass[j], b.Q[j]};
      const Vector3d B(b.Bx[j], b.By[j], b.Bz[j]);
      double Etot, inv_E;
      const Vector3d w = uniform_field_push::magnetic_frequency(s, B, Etot, inv_E);
      c.Etot[j] = Etot, c.inv_E[j] = inv_E, c.wx[j] = w[0], c.wy[j] = w[1], c.wz[j] = w[2];
      c.wn[j] = uniform_field_push::norm3(w);
      const bool no_E = (b.Ex[j] == 0.0) & (b.Ey[j] == 0.0) & (b.Ez[j] == 0.0);
      const bool turns = (b.Q[j] != 0.0) & !uniform_field_push::is_zero(B) & !uniform_field_push::is_zero(w);
      c.on[j] = pick((b.live[j] != 0.0) & (c.lifetime[j] > 0.0) & no_E & turns, 1.0, 0.0);
    }
  }

  // The sine and cosine of half the turn of the particles with on set.
  void half_turns(size_t n, double h, MagneticColumns &c)
  {
    for (size_t j = 0; j < n; ++j) {
      c.hs[j] = 0.0, c.hc[j] = 1.0;
      if (c.on[j] != 0.0) {
        const double phi = c.wn[j] * h;
        c.hs[j] = std::sin(phi / 2.0), c.hc[j] = std::cos(phi / 2.0);
      }
    }
  }

  // The turns of the particles with on set, and the second half's proper time (the energy stays).
  QUOLVAR_COLUMN_KERNEL void magnetic_turns(Block &b, double h, const MagneticColumns &c)
  {
    for (size_t j = 0; j < b.n; ++j) {
      PushedState s{b.X[j], b.Y[j], b.Z[j], b.Px[j], b.Py[j], b.Pz[j], b.lifetime[j], b.mass[j], b.Q[j]};
      const Vector3d w(c.wx[j], c.wy[j], c.wz[j]);
      uniform_field_push::magnetic_turn(s, w, c.wn[j], c.Etot[j], c.inv_E[j], c.hs[j], c.hc[j], h);
      const bool on = c.on[j] != 0.0;
      b.X[j] = pick(on, s.X, b.X[j]), b.Y[j] = pick(on, s.Y, b.Y[j]), b.Z[j] = pick(on, s.Z, b.Z[j]);
      b.Px[j] = pick(on, s.Px, b.Px[j]), b.Py[j] = pick(on, s.Py, b.Py[j]), b.Pz[j] = pick(on, s.Pz, b.Pz[j]);
      // as volume_push::analytic_step takes it without E
      b.lifetime[j] = pick(on, c.lifetime[j] - c.d_tau1[j], b.lifetime[j]);
    }
  }

  // The exact pushes of the block's live particles over the step [start, end] of h in the
  // fields of the columns (B in T), each as the particle-by-particle step takes it: those in B
  // alone in stages over the block, the others one by one; returns the number still live.
  size_t analytic_push_columns(Block &b, double start, double end, double h)
  {
    MagneticColumns c;
    // A block in no magnetic field (matter, drifts, pure electric maps) has no turn to stage:
    // every particle takes the step below, as it would with its turn switched off.
    bool any_B = false;
    for (size_t j = 0; j < b.n; ++j)
      any_B |= !((b.Bx[j] == 0.0) & (b.By[j] == 0.0) & (b.Bz[j] == 0.0));
    if (any_B) {
      magnetic_frequencies(b, h, c);
      half_turns(b.n, h, c);
      magnetic_turns(b, h, c);
    } else {
      std::fill(c.on, c.on + b.n, 0.0);
    }
    size_t alive = 0;
    for (size_t j = 0; j < b.n; ++j) {
      if (b.live[j] == 0.0)
        continue;
      int decay = 0;
      if (c.on[j] != 0.0) {
        decay = b.lifetime[j] <= 0.0 ? 2 : 0;
      } else {
        PushedState s{b.X[j], b.Y[j], b.Z[j], b.Px[j], b.Py[j], b.Pz[j], b.lifetime[j], b.mass[j], b.Q[j]};
        const Vector3d E(b.Ex[j], b.Ey[j], b.Ez[j]), B(b.Bx[j], b.By[j], b.Bz[j]);
        decay = volume_push::analytic_step(s, E, B, h, [](PushedState &q, const Vector3d &e, const Vector3d &m,
                                                          double dt) { uniform_field_push::push(q, e, m, dt); });
        b.X[j] = s.X, b.Y[j] = s.Y, b.Z[j] = s.Z, b.Px[j] = s.Px, b.Py[j] = s.Py, b.Pz[j] = s.Pz;
        b.lifetime[j] = s.lifetime;
      }
      if (decay != 0)
        b.live[j] = 0.0, b.t_lost[j] = decay == 1 ? start : end;
      alive += decay == 0;
    }
    return alive;
  }
}

// The chunk's steps for the block as the particle-by-particle "analytic" takes them: the field
// at the middle of each step (a straight half step ahead), then the exact push in it. A
// particle whose step went across a face of an element's box takes it again in sub-steps that
// end on the face, as the particle-by-particle step does.
void ColumnPush::analytic_block(PushBlock &b, VolumeODEParams &params) const
{
  const double t_min = volume.t_min_mm, t_max = volume.t_max_mm;
  FaceWatch watch;
  size_t crossing[PushBlock::capacity];
  uint64_t done = 0, ended = uint64_t(-1);  // steps taken; the last step that ended a part
  for (uint64_t i = 0; i < K; ++i) {
    Quolvar::poll_interrupt();
    const double start = steps.step_start(i), end = std::min(t_max, std::max(t_min, start + dt));
    if (backward ? !(end < start) : !(end > start))
      break;
    const double h = end - start;
    start_part(b, i);
    const bool planes = steps.step_starts && watch_planes(b, h, true);
    const bool watched = watch_faces(b, params.boxes, h, watch);
    save_start(b);  // also the start of a step whose path leaves an aperture
    middle_columns(b.n, h, b.mass, b.Px, b.Py, b.Pz, b.X, b.Y, b.Z, b.mx, b.my, b.mz);
    double live_before[PushBlock::capacity], t_lost_before[PushBlock::capacity];
    std::copy(b.live, b.live + b.n, live_before), std::copy(b.t_lost, b.t_lost + b.n, t_lost_before);
    field_columns(b, start + 0.5 * h, start, true);
    size_t alive = analytic_push_columns(b, start, end, h);
    // A particle taken off at its sample ahead (left unpushed, at the step's start) may keep to
    // the aperture along its path, and one whose step ends outside an aperture left it on the
    // way: the step again in halves, lost only where the path leaves.
    for (size_t j = 0; j < b.n; ++j) {
      if (live_before[j] == 0.0)
        continue;
      const bool sample_outside = b.live[j] == 0.0 && b.t_lost[j] == start;
      if (!sample_outside && !(b.live[j] != 0.0 && outside_apertures(params, b.X[j], b.Y[j], b.Z[j])))
        continue;
      if (!sample_outside) {
        b.X[j] = b.X0[j], b.Y[j] = b.Y0[j], b.Z[j] = b.Z0[j];
        b.Px[j] = b.Px0[j], b.Py[j] = b.Py0[j], b.Pz[j] = b.Pz0[j], b.lifetime[j] = b.lifetime0[j];
        --alive;
      }
      ParticleT q;
      q.X = b.X[j], q.Y = b.Y[j], q.Z = b.Z[j], q.Px = b.Px[j], q.Py = b.Py[j], q.Pz = b.Pz[j];
      q.lifetime = b.lifetime[j], q.mass = b.mass[j], q.Q = b.Q[j];
      double tf = start;
      const int code = analytic_within_apertures(params, q, tf, end);
      b.X[j] = q.X, b.Y[j] = q.Y, b.Z[j] = q.Z, b.Px[j] = q.Px, b.Py[j] = q.Py, b.Pz[j] = q.Pz;
      b.lifetime[j] = q.lifetime;
      b.live[j] = code == 0 ? 1.0 : 0.0, b.t_lost[j] = code == 0 ? t_lost_before[j] : tf;
      alive += code == 0;
    }
    const size_t n_crossing = watched ? crossing_particles(b, params.boxes, crossing, false) : 0;
    for (size_t c = 0; c < n_crossing; ++c) {
      const size_t j = crossing[c];
      ParticleT q;
      q.X = b.X0[j], q.Y = b.Y0[j], q.Z = b.Z0[j], q.Px = b.Px0[j], q.Py = b.Py0[j], q.Pz = b.Pz0[j];
      q.lifetime = b.lifetime0[j], q.mass = b.mass[j], q.Q = b.Q[j];
      double tf = start;
      const int code = analytic_across_faces(params, q, tf, end);
      b.X[j] = q.X, b.Y[j] = q.Y, b.Z[j] = q.Z, b.Px[j] = q.Px, b.Py[j] = q.Py, b.Pz[j] = q.Pz;
      b.lifetime[j] = q.lifetime;
      alive -= b.live[j] != 0.0;
      b.live[j] = code == 0 ? 1.0 : 0.0, b.t_lost[j] = code == 0 ? b.t_lost0[j] : tf;
      alive += code == 0;
    }
    if (planes)
      find_side_changes(b, start, true);
    done = i + 1;
    if (steps.ends_part(i))
      end_part(b, steps.part_of(i), false), ended = i;
    if (alive == 0)
      break;
  }
  if (steps.in_parts() && done != 0 && ended + 1 != done)
    end_part(b, steps.part_of(done - 1), false);
}

// The "leapfrog" or "analytic" steps of the particles [first, last) that share the chunk, in blocks.
void ColumnPush::push_columns(Bunch6dT &bunch, size_t first, size_t last, double reach, bool analytic,
                              VolumeODEParams &params) const
{
  auto &particles = bunch.get_particles();
  this->particles = &particles;
  PushBlock b;
  SumsInPush sums(steps.sums, first);
  SpannedSamples *spanned = steps.spanned;
  SlotSums slots[SpannedSamples::max_slots];
  const uint32_t n_slots = spanned ? uint32_t(spanned->slots.size()) : 0;
  for (uint32_t k = 0; k < n_slots; ++k)
    slots[k].start(spanned->slots[k], spanned->centroid ? &spanned->centroids[k] : nullptr, first);
  slot_sums = n_slots != 0 ? slots : nullptr;
  size_t i = first;
  while (i < last) {
    sums.up_to(particles, i);  // the particles the push has left
    b.n = 0;
    for (; i < last && b.n < PushBlock::capacity; ++i) {
      const ParticleT &p = particles[i];
      if (!shares_chunk(p, reach))
        continue;
      const size_t j = b.n++;
      b.index[j] = i;
      b.X[j] = p.X, b.Y[j] = p.Y, b.Z[j] = p.Z, b.Px[j] = p.Px, b.Py[j] = p.Py, b.Pz[j] = p.Pz;
      b.life[j] = 0.0, b.lifetime[j] = p.lifetime;
      b.mass[j] = p.mass, b.Q[j] = p.Q, b.k[j] = p.Q / eV_per_MeV_per_mm, b.live[j] = 1.0, b.t_lost[j] = NaN;
      b.part_lost[j] = NaN;
    }
    if (b.n == 0)
      continue;
    reachable_entries(b, std::fabs(reach - t));
    b.clearance = -1.0, b.travelled = 0.0, b.near = false, b.fed = 0;
    if (steps.step_starts)
      start_plane_watch(b);
    if (analytic)
      analytic_block(b, params);
    else
      leapfrog_block(b, params);
    if (b.fed != n_slots)  // its particles were all lost before a sample
      spanned->broken->store(true, std::memory_order_relaxed);
    for (size_t j = 0; j < b.n; ++j) {
      ParticleT &p = particles[b.index[j]];
      p.X = b.X[j], p.Y = b.Y[j], p.Z = b.Z[j], p.Px = b.Px[j], p.Py = b.Py[j], p.Pz = b.Pz[j];
      p.lifetime = analytic ? b.lifetime[j] : b.lifetime[j] + b.life[j];
      if (b.live[j] == 0.0) {
        p.t_lost = b.t_lost[j];
        if (steps.loss_part && !std::isnan(b.part_lost[j]))
          steps.loss_part[b.index[j]] = uint32_t(b.part_lost[j]);
      }
    }
  }
  sums.up_to(particles, last);
  for (uint32_t k = 0; k < n_slots; ++k)
    if (slots[k].next != last)  // the range ends in particles the columns did not take
      spanned->broken->store(true, std::memory_order_relaxed);
  slot_sums = nullptr;
}

bool shares_chunk(const ChunkSteps &c, const ParticleT &p, double reach)
{
  return ColumnPush(c).shares_chunk(p, reach);
}

double chunk_reach(const ChunkSteps &c)
{
  return ColumnPush(c).chunk_reach();
}

void push_columns(const ChunkSteps &c, Bunch6dT &bunch, size_t first, size_t last, double reach, bool analytic,
                  VolumeODEParams &params)
{
  ColumnPush(c).push_columns(bunch, first, last, reach, analytic, params);
}
