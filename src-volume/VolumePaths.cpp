#include "VolumePaths.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "Aperture.hh"
#include "Absorber.hh"
#include "EnergyStraggling.hh"
#include "MultipleCoulombScattering.hh"
#include "StoppingPower.hh"
#include "Quolvar.hh"
#include "Volume.hh"
#include "VolumeStepControl.hh"
#include "parallel_for.hh"

namespace {
  constexpr int edge_bisections = 48;  // halvings of the stretch that holds an aperture edge
  // [mm] and relative: a chord farther than this from an element's bounding box meets no point of
  // its region (the rounding of the frames' transforms is some 1e-16 of the coordinates)
  constexpr double bounds_margin = 1e-6, bounds_margin_relative = 1e-9;
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Two elements' axes agree within this (the rounding of their frames' rotations), and one's
  // entrance lies on the other's exit within this [mm] and this share of their coordinates.
  constexpr double axes_agree = 1e-12, faces_meet = 1e-9, faces_meet_relative = 1e-12;

  // The share b of a chunk's chord in an element after the share a in the element before, the two
  // stretches one after the other along the chord: one stretch, its middle theirs weighted by time.
  void join_shares(VolumePaths::Share &a, const VolumePaths::Share &b)
  {
    const double time = a.time + b.time;
    const double wa = time != 0.0 ? a.time / time : 0.5, wb = 1.0 - wa;
    const Vector3d end = b.where + b.to_end;
    a.where = a.where * wa + b.where * wb;
    a.to_end = end - a.where;
    a.when = a.when * wa + b.when * wb;
    a.time = time;
    a.moment += b.moment;
  }

  // |r| * h summed over the local axes, with an axis the direction does not lean on adding
  // nothing even when its half size is infinite.
  double extent(double r0, double h0, double r1, double h1, double r2, double h2)
  {
    double sum = 0.0;
    for (const auto [r, h] : {std::pair{r0, h0}, std::pair{r1, h1}, std::pair{r2, h2}})
      if (r != 0.0)
        sum += std::fabs(r) * h;
    return sum;
  }

  // Whether the box [lo, hi] comes within the margin of the element's box.
  template <class B> bool overlaps(const B &e, const Vector3d &lo, const Vector3d &hi)
  {
    for (int j = 0; j < 3; ++j) {
      // an axis along which a box with a finite centre has no bound is always met (lo, hi are
      // never NaN): most elements bound only their length, so one axis of three is tested
      if (std::isinf(e.half[j]) && std::isfinite(e.centre[j]))
        continue;
      const double scale = std::fabs(e.centre[j]) + std::fabs(lo[j]) + std::fabs(hi[j]);  // [mm]
      const double m = bounds_margin + bounds_margin_relative * scale;
      if (!(lo[j] <= e.centre[j] + e.half[j] + m && hi[j] >= e.centre[j] - e.half[j] - m))
        return false;
    }
    return true;
  }
}

VolumePaths::Bounds VolumePaths::bounds_of(const Volume &volume, uint32_t e)
{
  const auto &entry = volume.elements[e];
  const Aperture &a = entry.element->aperture;
  // a curved element's aperture follows its path, which leaves its entrance frame's strip
  const bool bounded = a.shape != Aperture::NONE && a.a != Aperture::unset && a.b != Aperture::unset &&
                       !entry.element->has_curved_path();
  const double hx = bounded ? std::fabs(a.a) : inf, hy = bounded ? std::fabs(a.b) : inf;  // [mm]
  const double hz = entry.boundless ? inf : 0.5 * std::fabs(entry.length_mm);               // [mm]
  const Frame &F = entry.effective;
  const Vector3d ex = F.rotation * Vector3d(1.0, 0.0, 0.0), ey = F.rotation * Vector3d(0.0, 1.0, 0.0),
                 ez = F.rotation * Vector3d(0.0, 0.0, 1.0);
  Bounds out;
  out.centre = F * Vector3d(0.0, 0.0, entry.boundless ? 0.0 : 0.5 * entry.length_mm);
  for (int j = 0; j < 3; ++j)
    out.half[j] = extent(ex[j], hx, ey[j], hy, ez[j], hz);
  if (!(std::isfinite(out.centre[0]) && std::isfinite(out.centre[1]) && std::isfinite(out.centre[2])))
    out.half = Vector3d(inf, inf, inf);
  return out;
}

double path_turn_rate(const Element &element, double length_mm)
{
  constexpr double sampled_share = 1.0 / 64.0;
  if (!element.has_curved_path() || !(length_mm > 0.0))
    return 0.0;
  const double s = sampled_share * length_mm;  // [mm]
  const Rotation R = element.path_frame_at(element.path_point_at(s)).rotation;
  return 2.0 * std::atan2(std::sqrt(R.x * R.x + R.y * R.y + R.z * R.z), std::fabs(R.w)) / s;
}

namespace {
  // Gauss-Legendre's rule of three points a panel over [a, b] in panels of at most panel_turn of
  // the path's turn (turn_rate [rad/mm]; the turn counted over the element's length at most):
  // calls add(s, weight) with weights summing to 1 (the mean over the stretch).
  // The path's turn starts and stops at the element's ends (s = 0 and its length), where the
  // integrands have a kink: the rule runs over the pieces between them.
  template <class F> void panel_means(double a, double b, double turn_rate, double length_mm, F &&add)
  {
    constexpr double panel_turn = 0.25;  // [rad]
    constexpr int most_panels = 64;
    constexpr double node = 0.7745966692414834, w_end = 5.0 / 9.0, w_mid = 8.0 / 9.0;
    const double lo = std::min(a, b), hi = std::max(a, b), whole = hi - lo;  // [mm]
    if (!(whole > 0.0))
      return;
    double cuts[4] = {lo, hi, hi, hi};
    int n = 1;
    for (const double end : {0.0, length_mm})
      if (end > lo && end < hi)
        cuts[n++] = end;
    cuts[n] = hi;
    std::sort(cuts, cuts + n + 1);
    for (int piece = 0; piece < n; ++piece) {
      const double from = cuts[piece], span = cuts[piece + 1] - from;  // [mm]
      if (!(span > 0.0))
        continue;
      const double turn = turn_rate * std::min(span, length_mm);  // [rad]
      const int panels = int(std::min(double(most_panels), std::max(1.0, std::ceil(turn / panel_turn))));
      const double h = span / panels, w = span / whole / panels;  // [mm], [1]
      for (int k = 0; k < panels; ++k) {
        const double mid = from + (k + 0.5) * h;
        add(mid - 0.5 * h * node, 0.5 * w_end * w);
        add(mid, 0.5 * w_mid * w);
        add(mid + 0.5 * h * node, 0.5 * w_end * w);
      }
    }
  }
}

Frame path_frame_after(const Element &element, double length_mm, const Vector3d &r, double s_end)
{
  constexpr double at_face = 1e-9;  // of the length: a stretch that ended on the exit face
  const Frame found = element.path_frame_at(r);
  if (!element.has_curved_path() || !(length_mm > 0.0) || !(s_end >= length_mm * (1.0 - at_face)))
    return found;
  const Frame exit = element.path_frame_at(element.path_point_at(length_mm));
  const Vector3d face = element.path_point_at(length_mm);                      // [mm]
  const Vector3d ahead = exit.rotation * Vector3d(0.0, 0.0, 1.0);
  if (!(dot(r - face, ahead) >= 0.0) || (r / found)[2] >= length_mm * (1.0 - at_face))
    return found;  // not past the exit face, or the frame found already the exit's
  return Frame(face - ahead * length_mm, exit.rotation);
}

PathCarry carry_along_path(const Element &element, double length_mm, const Rotation &placed, const Vector3d &now,
                           double s_end, double length, const Frame *at_now_given)
{
  const Frame at_now = at_now_given ? *at_now_given : element.path_frame_at(now);
  const Rotation back = at_now.rotation.inverse();
  const double s_now = (now / at_now)[2];  // [mm] along the path
  const double rate = path_turn_rate(element, length_mm);  // [rad/mm]
  // The path runs straight before the entrance and past the exit: the arc's own points continued
  // beyond its ends come round the circle, and past half a turn beyond the exit (a long way after
  // a bend of most of a turn) would be taken for points on the arc. Just beyond the ends they give
  // the entrance's and the exit's frames.
  constexpr double beyond_end = 1e-6;  // of the length
  auto frame_at = [&](double s) {
    const double kept = std::clamp(s, -beyond_end * length_mm, (1.0 + beyond_end) * length_mm);  // [mm]
    return element.path_frame_at(element.path_point_at(kept)).rotation;
  };
  const Vector3d e[3] = {Vector3d(1.0, 0.0, 0.0), Vector3d(0.0, 1.0, 0.0), Vector3d(0.0, 0.0, 1.0)};
  Vector3d mean[3];  // the turn from the path's frame at each point to the one now, averaged
  Vector3d off[3];   // [mm] the offsets across the path now that a slope gained there grew into
  auto add = [&](double s, double w) {
    const Rotation R = frame_at(s);
    const Rotation turn = back * R;
    for (int j = 0; j < 3; ++j)
      mean[j] += w * (turn * e[j]);
    // the slope across the path at each later point s', the momentum given at s turned with the
    // path to there, summed over the way to the particle's place now
    if (!(s_now != s))
      return;
    const double way = s_now - s;  // [mm]
    panel_means(s, s_now, rate, length_mm, [&](double s1, double w1) {
      const Rotation ahead = frame_at(s1).inverse() * R;
      for (int j = 0; j < 3; ++j) {
        Vector3d slope = ahead * e[j];
        slope[2] = 0.0;
        off[j] += (w * w1 * way) * slope;
      }
    });
  };
  // (tracked back in time, the stretch lies ahead of where it ended along the path)
  const double span = std::fabs(length);  // [mm]
  if (!(span > 0.0) || !std::isfinite(span))
    add(s_end, 1.0);
  else
    panel_means(s_end - length, s_end, rate, length_mm, add);
  const Rotation to_volume = placed * at_now.rotation;
  PathCarry c;
  for (int j = 0; j < 3; ++j) {
    Vector3d m = mean[j];
    m[2] = j == 2 ? 1.0 : 0.0;  // along the velocity: the work alone
    c.col[j] = to_volume * m;
    c.shift[j] = to_volume * off[j];
  }
  return c;
}

Vector3d turn_with_path(const Element &element, const Frame &F, const ParticleT &p, const Vector3d &d)
{
  const Vector3d P(p.Px, p.Py, p.Pz);  // [MeV/c]
  const double P0 = std::sqrt(dot(P, P));
  if (!(P0 > 0.0))
    return Vector3d();
  const double way = dot(d, P) / P0;  // [mm]
  const Vector3d r = Vector3d(p.X, p.Y, p.Z) / F;
  const Frame at = element.path_frame_at(r);
  const double s = (r / at)[2];  // [mm] along the path
  const Rotation ahead = element.path_frame_at(element.path_point_at(s + way)).rotation;
  const Vector3d inside = P / F.rotation;
  return F.rotation * (ahead * (at.rotation.inverse() * inside) - inside);
}

Vector3d PathCarry::offset_of(const ParticleT &p, const Vector3d &f, double time, double ahead) const
{
  constexpr double MeV_per_MeV_per_m_mm = 1e-3;  // force [MeV/m] x time [mm/c] -> momentum [MeV/c]
  const double P = Quolvar::scaled_norm(p.Px, p.Py, p.Pz);  // [MeV/c]
  if (!(P > 0.0))
    return Vector3d();
  const double k = time * MeV_per_MeV_per_m_mm / P;  // [1 / (MeV/m)]
  if (ahead == 0.0 || !std::isfinite(ahead))
    return offset(f) * k;
  const Vector3d n = Vector3d(p.Px, p.Py, p.Pz) / P, slope = (*this)(f) * k;
  return offset(f) * k + (slope - n * dot(slope, n)) * ahead;
}

double work_of(const ParticleT &c, const Vector3d &f)
{
  const Vector3d P(c.Px, c.Py, c.Pz);
  const double P0 = std::sqrt(dot(P, P));  // [MeV/c]
  return P0 > 0.0 ? dot(f, P) / P0 : 0.0;
}

Vector3d length_kept(const ParticleT &p, const Vector3d &g, double time, double step, double work,
                     const Vector3d &turned)
{
  constexpr double MeV_per_MeV_per_m_mm = 1e-3;  // force [MeV/m] x time [mm/c] -> momentum [MeV/c]
  const Vector3d P(p.Px, p.Py, p.Pz);
  const double P0 = std::sqrt(dot(P, P));         // [MeV/c]
  const double k = time * MeV_per_MeV_per_m_mm;  // [MeV/c per MeV/m]
  if (!(P0 > 0.0) || !(k != 0.0) || !std::isfinite(k) || !(step != 0.0))
    return Vector3d();
  const Vector3d n = P / P0, dP = g * k + turned;
  const double along = dot(dP, n), P1 = P0 + along;  // [MeV/c]
  const Vector3d across = dP - n * along;
  const double a2 = dot(across, across);
  const double Pw = P0 + work * k;  // [MeV/c] |P| after the work
  if (!(Pw > 0.0) || !std::isfinite(Pw))
    return Vector3d();
  // A carried impulse is the loss turned with the path: it turns P by less than a right angle. One
  // that would turn it farther was carried from where the particle never flew (a force that does
  // work cannot also add that much across): the kick then changes |P| by the work alone, along P,
  // which never lengthens it past P0 + work.
  if (!(P1 > 0.0) || !(a2 < Pw * Pw) || !(a2 < P1 * P1))
    return (n * (Pw - P0) - dP) / (step * MeV_per_MeV_per_m_mm);
  const double back = std::sqrt(Pw * Pw - a2) - P1;  // [MeV/c]
  return n * (back / (step * MeV_per_MeV_per_m_mm));
}

bool field_acts_at(const Element &element, const Vector3d &r, double t)
{
  const auto [E, B] = element.get_field(r[0], r[1], r[2], t);
  bool any = false;
  for (int j = 0; j < 3; ++j) {
    if (std::isnan(E[j]) || std::isnan(B[j]))
      return false;
    any = any || E[j] != 0.0 || B[j] != 0.0;
  }
  return any;
}

double chord_inside(const Vector3d &a, const Vector3d &b, double length_mm, bool boundless, const Aperture &aperture,
                    Vector3d &middle, double *u_middle, const Element *field, double t,
                    const std::function<bool(const Vector3d &)> *excluded)
{
  const Vector3d d = b - a;
  double u0 = 0.0, u1 = 1.0;
  if (!boundless) {  // between the faces, 0 <= z <= length
    if (d[2] == 0.0) {
      if (!(a[2] >= 0.0 && a[2] <= length_mm))
        return 0.0;
    } else {
      double ua = -a[2] / d[2], ub = (length_mm - a[2]) / d[2];
      if (ua > ub)
        std::swap(ua, ub);
      u0 = std::max(u0, ua);
      u1 = std::min(u1, ub);
      if (!(u1 >= u0))
        return 0.0;
    }
  }
  auto at = [&](double u) { return a + d * u; };
  // a curved element's aperture is tested across its path (outside_element_aperture)
  const bool curved = field && field->has_curved_path();
  auto in = [&](double u) {
    const Vector3d r = at(u);
    const bool within = curved ? !outside_element_aperture(*field, length_mm, true, r)
                               : aperture.is_point_inside_aperture(r[0], r[1]);
    return within && !(boundless && field && !field_acts_at(*field, r, t)) &&
           !(excluded && (*excluded)(r));
  };
  // The apertures are convex: the inside of the chord is one stretch, whose ends are found by
  // halving from a point inside towards one outside.
  auto edge = [&](double out, double inside) {
    for (int k = 0; k < edge_bisections; ++k) {
      const double m = 0.5 * (out + inside);
      (in(m) ? inside : out) = m;
    }
    return inside;
  };
  const bool in0 = in(u0), in1 = in(u1);
  if (!in0 || !in1) {
    const double um = 0.5 * (u0 + u1);
    if (!in0 && !in1) {
      if (!in(um))
        return 0.0;  // both ends and the middle outside: a graze too short to count
      u0 = edge(u0, um);
      u1 = edge(u1, um);
    } else if (!in0) {
      u0 = edge(u0, u1);
    } else {
      u1 = edge(u1, u0);
    }
  }
  middle = at(0.5 * (u0 + u1));
  if (u_middle)
    *u_middle = 0.5 * (u0 + u1);
  return u1 - u0;
}

void VolumePaths::reset(const Volume &volume, const BeamT &beam, bool with_kicks)
{
  with_effects.clear();
  per_bunch.clear();
  start.clear();
  lists.clear();
  active = false;
  with_progress = false;
  progress.clear();
  passed_lo.clear();
  if (!with_kicks)
    return;
  for (size_t e = 0; e < volume.elements.size(); ++e) {
    const auto &entry = volume.elements[e];
    if (entry.element && !entry.element->collective_effects.empty())
      with_effects.push_back(uint32_t(e));
  }
  active = !with_effects.empty();
  if (!active)
    return;
  // runs of adjacent elements of one medium, each one slab headed by its first element
  head.resize(volume.elements.size());
  span.assign(volume.elements.size(), 0.0);
  for (size_t e = 0; e < head.size(); ++e)
    head[e] = uint32_t(e);
  for (size_t k = 0; k < with_effects.size(); ++k) {
    const uint32_t e = with_effects[k];
    if (k > 0 && with_effects[k - 1] + 1 == e && joins(volume, e - 1, e)) {
      head[e] = head[e - 1];
      span[head[e]] += volume.elements[e].length_mm;
    } else {
      span[e] = volume.elements[e].length_mm;
    }
  }
  bounds.clear();
  for (const uint32_t e : with_effects)
    bounds.push_back(bounds_of(volume, e));
  find_rivals(volume);
  per_bunch.resize(beam.size());
  for (size_t b = 0; b < beam.size(); ++b)
    per_bunch[b].slots.assign(beam[b].size(), Slot());
  with_progress = std::any_of(rivals.begin(), rivals.end(), [](const auto &r) { return !r.empty(); });
  progress.assign(with_progress ? beam.size() : 0, {});
  passed_lo.assign(progress.size(), {});
  if (with_progress) {
    find_chains(volume);
    for (size_t b = 0; b < beam.size(); ++b) {
      progress[b].assign(beam[b].size(), not_placed);
      passed_lo[b].assign(beam[b].size(), not_placed);
    }
  }
  start.resize(beam.size());
}

void VolumePaths::begin_chunk(const BeamT &beam, bool on_caller)
{
  if (!active)
    return;
  for (size_t b = 0; b < beam.size() && b < start.size(); ++b) {
    const auto &particles = beam[b].get_particles();
    start[b].resize(particles.size());
    run_over(on_caller, particles.size(), [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        start[b][i] = Vector3d(particles[i].X, particles[i].Y, particles[i].Z);
    });
  }
}

size_t VolumePaths::needed(const Slot *row, size_t width, const std::vector<Slot> &add)
{
  size_t used = 0;
  while (used < width && row[used].entry != no_entry)
    ++used;
  size_t n = used;
  for (const Slot &a : add) {
    bool present = false;
    for (size_t k = 0; k < used && !present; ++k)
      present = row[k].entry == a.entry;
    n += present ? 0 : 1;
  }
  return n;
}

bool VolumePaths::merge(Slot *row, size_t width, const std::vector<Slot> &add)
{
  if (needed(row, width, add) > width)
    return false;
  for (const Slot &a : add) {
    size_t k = 0;
    while (row[k].entry < a.entry)  // an empty slot sorts last, and one is free
      ++k;
    if (row[k].entry == a.entry) {
      row[k].share.time += a.share.time;
      row[k].share.moment += a.share.moment;
      row[k].share.where = a.share.where;
      row[k].share.when = a.share.when;
      row[k].share.to_end = a.share.to_end;
      continue;
    }
    for (size_t j = width - 1; j > k; --j)
      row[j] = row[j - 1];
    row[k] = a;
  }
  return true;
}

void VolumePaths::widen(Rows &rows, size_t width)
{
  if (width <= rows.width)
    return;
  const size_t n = rows.size();
  std::vector<Slot> wider(n * width);
  for (size_t i = 0; i < n; ++i)
    std::copy(rows.row(i), rows.row(i) + rows.width, wider.data() + i * width);
  rows.slots.swap(wider);
  rows.width = width;
}

void VolumePaths::chord_shares(const Volume &volume, const Vector3d &r0, const Vector3d &r1, double from, double to,
                               double t_mid, bool backward, std::vector<Slot> &add, size_t b, size_t i) const
{
  const double flight = backward ? from - to : to - from;  // [mm/c] signed like the step
  Vector3d c_lo, c_hi;  // the chord's box
  for (int j = 0; j < 3; ++j) {
    c_lo[j] = std::isnan(r0[j]) || std::isnan(r1[j]) ? -inf : std::min(r0[j], r1[j]);
    c_hi[j] = std::isnan(r0[j]) || std::isnan(r1[j]) ? inf : std::max(r0[j], r1[j]);
  }
  add.clear();
  for (const uint32_t k : near) {
    if (!overlaps(bounds[k], c_lo, c_hi))
      continue;
    const uint32_t e = with_effects[k];
    const auto &entry = volume.elements[e];
    const Frame &F = entry.effective;
    Slot s;
    double u_middle = 0.5;
    std::function<bool(const Vector3d &)> excluded;
    if (!rivals[e].empty()) {
      const int holds = progress_holds(e, b, i, true);
      if (holds == 0)
        continue;
      if (holds < 0)
        excluded = [&](const Vector3d &r) { return held_by_another(volume, e, F * r); };
    }
    const double part = chord_inside(r0 / F, r1 / F, entry.length_mm, entry.boundless, entry.element->aperture,
                                     s.share.where, &u_middle, entry.element.get(), t_mid,
                                     excluded ? &excluded : nullptr);
    if (!(part > 0.0))
      continue;
    s.entry = e;
    s.share.time = part == 1.0 ? flight : part * flight;
    // weighted by the time of the stretch's middle along the chunk's chord: along the particle's
    // own flight in the chunk (one emitted in it, or ending in it, covers the chord over that part
    // of the chunk alone)
    s.share.when = backward ? to + u_middle * (from - to) : from + u_middle * (to - from);
    s.share.moment = s.share.time * s.share.when;
    // the stretch ends where the chord leaves the element (or the chunk ends inside it)
    s.share.to_end = 0.5 * part * (r1 / F - r0 / F);
    if (head[e] != e) {  // (a later element of a slab: the first one's share, in its frame)
      const Frame &H = volume.elements[head[e]].effective;
      const Vector3d end = (F * (s.share.where + s.share.to_end)) / H;
      s.share.where = (F * s.share.where) / H;
      s.share.to_end = end - s.share.where;
      s.entry = head[e];
    }
    if (!add.empty() && add.back().entry == s.entry)
      join_shares(add.back().share, s.share);
    else
      add.push_back(s);
  }
}

void VolumePaths::end_chunk(const Volume &volume, const BeamT &beam, double t_start, double t_end, bool on_caller)
{
  if (!active)
    return;
  const bool backward = t_end < t_start;
  const size_t chunks = std::max<size_t>(1, Quolvar::number_of_threads);
  found.resize(chunks);
  spills.resize(chunks);
  for (size_t b = 0; b < beam.size() && b < start.size(); ++b) {
    const auto &particles = beam[b].get_particles();
    Rows &rows = per_bunch[b];
    const size_t n = std::min({particles.size(), start[b].size(), rows.size()});
    // the elements the bunch's chords may meet: those whose boxes the box of all chords reaches
    Vector3d lo(inf, inf, inf), hi(-inf, -inf, -inf);
    for (size_t i = 0; i < n; ++i) {
      const ParticleT &p = particles[i];
      if (!p.is_valid())
        continue;
      for (const Vector3d &r : {start[b][i], Vector3d(p.X, p.Y, p.Z)})
        for (int j = 0; j < 3; ++j) {
          lo[j] = std::isnan(r[j]) ? -inf : std::min(lo[j], r[j]);
          hi[j] = std::isnan(r[j]) ? inf : std::max(hi[j], r[j]);
        }
    }
    if (with_progress && b < progress.size() && progress[b].size() >= n)
      run_over(on_caller, n, [&](size_t, size_t lo_i, size_t hi_i) {
        for (size_t i = lo_i; i < hi_i; ++i)
          if (particles[i].is_valid())
            follow_line(volume, b, i, start[b][i], Vector3d(particles[i].X, particles[i].Y, particles[i].Z));
      });
    near.clear();
    for (size_t k = 0; k < with_effects.size(); ++k)
      if (overlaps(bounds[k], lo, hi))
        near.push_back(uint32_t(k));
    if (near.empty())
      continue;
    run_over(on_caller, n, [&](size_t chunk, size_t lo_i, size_t hi_i) {
      std::vector<Slot> &add = found[chunk];
      for (size_t i = lo_i; i < hi_i; ++i) {
        const ParticleT &p = particles[i];
        if (!p.is_valid())
          continue;
        // the particle's own time of flight in the chunk: its existence window clipped to it
        const double from = std::max(p.t0, backward ? t_end : t_start);
        const double to = std::min(p.t1, backward ? t_start : t_end);
        if (!(to > from))
          continue;
        const double t_mid = 0.5 * (t_start + t_end);  // [mm/c] where a boundless element's field is asked
        chord_shares(volume, start[b][i], Vector3d(p.X, p.Y, p.Z), from, to, t_mid, backward, add, b, i);
        if (!add.empty() && !merge(rows.row(i), rows.width, add))
          for (const Slot &s : add)
            spills[chunk].push_back({i, s});
      }
    });
    // rows too narrow for some particle: widen them all to the widest need, then merge the rest
    size_t width = rows.width;
    std::vector<Slot> add;
    for (const auto &list : spills)
      for (size_t k = 0; k < list.size();) {
        add.clear();
        const size_t i = list[k].i;
        for (; k < list.size() && list[k].i == i; ++k)
          add.push_back(list[k].slot);
        width = std::max(width, needed(rows.row(i), rows.width, add));
      }
    widen(rows, width);
    for (auto &list : spills) {
      for (size_t k = 0; k < list.size();) {
        add.clear();
        const size_t i = list[k].i;
        for (; k < list.size() && list[k].i == i; ++k)
          add.push_back(list[k].slot);
        merge(rows.row(i), rows.width, add);
      }
      list.clear();
    }
  }
}

double VolumePaths::time_inside(size_t b, size_t i) const
{
  double sum = 0.0;
  if (!active || b >= per_bunch.size() || i >= per_bunch[b].size())
    return sum;
  const Rows &rows = per_bunch[b];
  const Slot *row = rows.row(i);
  for (size_t k = 0; k < rows.width && row[k].entry != no_entry; ++k)
    sum += row[k].share.time;
  return sum;
}

const VolumePaths::Share *VolumePaths::share(size_t entry, size_t b, size_t i) const
{
  if (!active || b >= per_bunch.size() || i >= per_bunch[b].size())
    return nullptr;
  const Rows &rows = per_bunch[b];
  const Slot *row = rows.row(i);
  for (size_t k = 0; k < rows.width && row[k].entry <= entry; ++k)
    if (row[k].entry == entry)
      return &row[k].share;
  return nullptr;
}

double VolumePaths::time_inside_along(const Volume &volume, const Vector3d &a, const Vector3d &b, double flight,
                                      double t) const
{
  double sum = 0.0;
  if (!active)
    return sum;
  for (const uint32_t e : with_effects) {
    if (e >= volume.elements.size())
      continue;
    const auto &entry = volume.elements[e];
    const Frame &F = entry.effective;
    Vector3d middle;
    std::function<bool(const Vector3d &)> excluded;
    if (!rivals[e].empty())
      excluded = [&](const Vector3d &r) { return held_by_another(volume, e, F * r); };
    const double part = chord_inside(a / F, b / F, entry.length_mm, entry.boundless, entry.element->aperture, middle,
                                     nullptr, entry.element.get(), t, excluded ? &excluded : nullptr);
    if (part > 0.0)
      sum += part * flight;
  }
  return sum;
}

namespace {
  // Where r [mm, volume axes] stands from the path of a placed element: its distance along the
  // path [mm] and its distance from it [mm].
  std::pair<double, double> place_on_path(const PlacedElement &entry, const Vector3d &r)
  {
    Vector3d q = r / entry.effective;
    if (entry.element->has_curved_path())
      q = q / entry.element->path_frame_at(q);
    return {q[2], std::hypot(q[0], q[1])};
  }

  constexpr int arc_samples = 64;  // stretches of a curved path looked at for a crossing
}

void VolumePaths::find_rivals(const Volume &volume)
{
  rivals.assign(volume.elements.size(), {});
  auto measured = [](const PlacedElement &entry) {
    return entry.element && entry.length_mm > 0.0 && std::isfinite(entry.length_mm);
  };
  for (const uint32_t e : with_effects) {
    const PlacedElement &E = volume.elements[e];
    const Aperture &a = E.element->aperture;
    const bool bounded = a.shape != Aperture::NONE && a.a != Aperture::unset && a.b != Aperture::unset;
    if (E.boundless || bounded || !measured(E))
      continue;
    const double margin = faces_meet + faces_meet_relative * E.length_mm;  // [mm]
    for (size_t k = 0; k < volume.elements.size(); ++k) {
      const PlacedElement &K = volume.elements[k];
      if (k == e || !measured(K))
        continue;
      // the stretches of K's path in E's frame: one inside E's faces makes K a rival, whichever
      // way it runs (a line bent most of a turn crosses a later slab's region forward on its way
      // in); the element's own neighbours meet it only on its faces
      const int n = K.element->has_curved_path() ? arc_samples : 1;
      auto at = [&](int j) {
        return (K.effective * K.element->path_point_at(K.length_mm * double(j) / double(n))) / E.effective;
      };
      Vector3d p0 = at(0);
      for (int j = 1; j <= n; ++j) {
        const Vector3d p1 = at(j);
        const double lo = std::min(p0[2], p1[2]), hi = std::max(p0[2], p1[2]);
        if (hi > margin && lo < E.length_mm - margin) {
          rivals[e].push_back(uint32_t(k));
          break;
        }
        p0 = p1;
      }
    }
  }
}

bool VolumePaths::held_by_another(const Volume &volume, size_t e, const Vector3d &r) const
{
  if (e >= rivals.size() || rivals[e].empty())
    return false;
  const double own = place_on_path(volume.elements[e], r).second;  // [mm] from the element's axis
  for (const uint32_t k : rivals[e]) {
    const PlacedElement &K = volume.elements[k];
    const auto [along, across] = place_on_path(K, r);
    if (along >= 0.0 && along <= K.length_mm && across < own)
      return true;
  }
  return false;
}

bool VolumePaths::joins(const Volume &volume, size_t a, size_t b)
{
  const auto &A = volume.elements[a], &B = volume.elements[b];
  auto bounded = [](const auto &entry) {
    return entry.element && !entry.boundless && entry.length_mm > 0.0 && std::isfinite(entry.length_mm);
  };
  if (!bounded(A) || !bounded(B))
    return false;
  const Element &ea = *A.element, &eb = *B.element;
  if (ea.aperture.shape != eb.aperture.shape || ea.aperture.a != eb.aperture.a || ea.aperture.b != eb.aperture.b ||
      ea.half_width != eb.half_width || ea.half_height != eb.half_height)
    return false;
  // the same axes, B's entrance on A's exit
  const Vector3d exit = A.effective * Vector3d(0.0, 0.0, A.length_mm), entrance = B.effective.get_origin();  // [mm]
  for (const Vector3d &axis : {Vector3d(1.0, 0.0, 0.0), Vector3d(0.0, 0.0, 1.0)}) {
    const Vector3d d = A.effective.get_rotation() * axis - B.effective.get_rotation() * axis;
    for (int j = 0; j < 3; ++j)
      if (!(std::fabs(d[j]) <= axes_agree))
        return false;
  }
  for (int j = 0; j < 3; ++j) {
    const double scale = std::fabs(exit[j]) + std::fabs(entrance[j]);
    if (!(std::fabs(exit[j] - entrance[j]) <= faces_meet + faces_meet_relative * scale))
      return false;
  }
  return MultipleCoulombScattering::continues(ea, eb);
}

double VolumePaths::span_mm(size_t entry, double alone) const
{
  return active && entry < span.size() && span[entry] > 0.0 ? span[entry] : alone;
}

bool VolumePaths::continues_span(size_t entry) const
{
  return active && entry < head.size() && head[entry] != entry;
}

const VolumePaths::Crossed &VolumePaths::crossed(size_t b) const
{
  return b < lists.size() ? lists[b] : no_list;
}

void VolumePaths::list_crossed()
{
  // the place of each element with effects among them, by its place in the volume's list
  auto place = [&](uint32_t entry) {
    return size_t(std::lower_bound(with_effects.begin(), with_effects.end(), entry) - with_effects.begin());
  };
  lists.resize(per_bunch.size());
  for (size_t b = 0; b < per_bunch.size(); ++b) {
    Crossed &out = lists[b];
    const Rows &rows = per_bunch[b];
    const size_t n = rows.size();
    out.entries = with_effects;
    out.start.assign(with_effects.size() + 1, 0);
    for (size_t i = 0; i < n; ++i) {
      const Slot *row = rows.row(i);
      for (size_t k = 0; k < rows.width && row[k].entry != no_entry; ++k)
        ++out.start[place(row[k].entry) + 1];
    }
    for (size_t k = 0; k < with_effects.size(); ++k)
      out.start[k + 1] += out.start[k];
    out.index.resize(out.start.back());
    next.assign(out.start.begin(), out.start.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      const Slot *row = rows.row(i);
      for (size_t k = 0; k < rows.width && row[k].entry != no_entry; ++k)
        out.index[next[place(row[k].entry)]++] = i;
    }
  }
}

void VolumePaths::clear_times()
{
  // A row's shares are packed at its front (an empty slot sorts last): clearing up to its first
  // empty slot leaves the whole row empty, and most rows hold one share or none.
  for (Rows &rows : per_bunch) {
    const size_t n = rows.size();
    for (size_t i = 0; i < n; ++i) {
      Slot *row = rows.row(i);
      for (size_t k = 0; k < rows.width && row[k].entry != no_entry; ++k)
        row[k] = Slot();
    }
  }
  for (Crossed &list : lists) {  // listed again before the next kick
    list.entries.clear();
    list.start.clear();
    list.index.clear();
  }
}

void VolumePaths::reindex(size_t b, const std::vector<size_t> &map, size_t old_size)
{
  if (!active || b >= per_bunch.size())
    return;
  Rows &rows = per_bunch[b];
  const size_t n = std::min(old_size, rows.size());
  std::vector<Slot> fresh(map.size() * rows.width);
  for (size_t i = 0; i < map.size(); ++i)
    if (map[i] < n)
      std::copy(rows.row(map[i]), rows.row(map[i]) + rows.width, fresh.data() + i * rows.width);
  rows.slots.swap(fresh);
  if (b < progress.size()) {
    for (auto *list : {&progress[b], &passed_lo[b]}) {
      std::vector<int32_t> kept(map.size(), not_placed);
      for (size_t i = 0; i < map.size(); ++i)
        if (map[i] < list->size())
          kept[i] = (*list)[map[i]];
      list->swap(kept);
    }
  }
}

void VolumePaths::extend(size_t b, size_t n)
{
  if (!active || b >= per_bunch.size())
    return;
  per_bunch[b].slots.resize(n * per_bunch[b].width);
  if (b < progress.size()) {
    progress[b].resize(n, not_placed);
    passed_lo[b].resize(n, not_placed);
  }
}

size_t VolumePaths::bytes() const
{
  size_t sum = 0;
  for (const Rows &rows : per_bunch)
    sum += rows.slots.capacity() * sizeof(Slot);
  for (const auto &s : start)
    sum += s.capacity() * sizeof(Vector3d);
  for (const Crossed &list : lists)
    sum += list.entries.capacity() * sizeof(uint32_t) + (list.start.capacity() + list.index.capacity()) * sizeof(size_t);
  for (size_t b = 0; b < progress.size(); ++b)
    sum += (progress[b].capacity() + passed_lo[b].capacity()) * sizeof(int32_t);
  return sum;
}

namespace {
  // Whether the element holds matter: an absorber, or an effect of a medium's passage.
  bool holds_matter(const Element &e)
  {
    if (dynamic_cast<const Absorber *>(&e))
      return true;
    for (const auto &effect : e.collective_effects)
      if (dynamic_cast<const MultipleCoulombScattering *>(effect.get()) ||
          dynamic_cast<const StoppingPower *>(effect.get()) || dynamic_cast<const EnergyStraggling *>(effect.get()))
        return true;
    return false;
  }

  // [mm] A bound of the distance from the axis that the element's region reaches: its aperture's
  // half diagonal (its larger half size for the ellipse), infinite without an aperture.
  double transverse_reach(const Aperture &a)
  {
    if (a.shape == Aperture::NONE || a.a == Aperture::unset || a.b == Aperture::unset)
      return inf;
    return a.shape == Aperture::RECTANGULAR ? std::hypot(a.a, a.b) : std::max(std::fabs(a.a), std::fabs(a.b));
  }

  // Whether the regions of two elements with matter, placed on parallel axes, share a volume:
  // their stretches along the axis overlap by more than the rounding of where faces meet, and
  // their axes lie closer than the sum of their transverse reaches. Elements turned against each
  // other are not compared (their regions are no slabs along one axis).
  bool share_matter(const PlacedElement &A, const PlacedElement &B)
  {
    const Vector3d a = A.effective.get_nz(), b = B.effective.get_nz();
    const double c = dot(a, b);
    if (!(std::fabs(std::fabs(c) - 1.0) <= axes_agree))
      return false;
    const Vector3d d = B.effective.get_origin() - A.effective.get_origin();  // [mm]
    const double z0 = dot(d, a), z1 = z0 + c * B.length_mm;                   // [mm] B's faces along A's axis
    const double lo = std::max(0.0, std::min(z0, z1)), hi = std::min(A.length_mm, std::max(z0, z1));
    const double scale = std::fabs(z0) + std::fabs(z1) + A.length_mm;
    if (!(hi - lo > faces_meet + faces_meet_relative * scale))
      return false;
    const double off_axis = norm(d - z0 * a);  // [mm]
    return off_axis < transverse_reach(A.element->aperture) + transverse_reach(B.element->aperture);
  }
}

std::string overlapping_matter(const Volume &volume)
{
  std::vector<size_t> matter;
  for (size_t e = 0; e < volume.elements.size(); ++e) {
    const auto &entry = volume.elements[e];
    if (entry.element && !entry.boundless && entry.length_mm > 0.0 && std::isfinite(entry.length_mm) &&
        holds_matter(*entry.element))
      matter.push_back(e);
  }
  for (size_t i = 0; i < matter.size(); ++i)
    for (size_t j = i + 1; j < matter.size(); ++j)
      if (share_matter(volume.elements[matter[i]], volume.elements[matter[j]])) {
        const auto name = [&](size_t e) {
          const std::string &n = volume.elements[e].element->get_name();
          return "element " + std::to_string(e) + (n.empty() ? std::string() : " ('" + n + "')");
        };
        return name(matter[i]) + " and " + name(matter[j]);
      }
  return {};
}
