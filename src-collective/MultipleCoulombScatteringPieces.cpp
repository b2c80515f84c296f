// An electron's scattering followed along the pieces of its radiating slowing (ScatteringPieces),
// the row and displacement of the particles so followed, and the medium before an element's
// entrance that a lattice's particle turned back through it goes on in.
#include <algorithm>
#include <cmath>
#include <limits>
#include <typeinfo>

#include "Element.hh"
#include "MultipleCoulombScattering.hh"
#include "MultipleCoulombScatteringParts.hh"
#include "RangeTable.hh"
#include "StoppingPower.hh"
#include "interrupt.hh"

namespace {
  using namespace Quolvar::scattering;
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
  constexpr double highland_MeV = 13.6;  // [MeV] Rossi's scattering constant
  constexpr double m_per_cm = 0.01;
  // A piece of the slowing loses at most this share of the residual range (the midpoint energy
  // then gives its angle's weight 1 / (p beta)^2 to about 1e-3).
  constexpr double range_share = 0.1;
  // and, for a particle heavier than an electron, at least this share of it: near the end of its
  // range, where its angles grow without bound (a slow ion's pieces would be a thousandth of the
  // range), a turn moves it by less than the range it has left, which ends it anyway. (An
  // electron's pieces are far shorter than its range all along: its angles grow with the depth.)
  constexpr double least_range_share = 0.01;
  // At most this many pieces a step (the shortest a 1e-4 of it: a particle near the end of its
  // range, whose angles grow without bound, stops within a few of them).
  constexpr double most_pieces = 1e4;
  // A piece at most this fraction longer than the others ends the step (no sliver of rounding).
  constexpr double last_piece_slack = 1e-9;
  constexpr double mm_per_metre = 1e3;
  // The pieces' path within this share of the particle's time has used it up.
  constexpr double time_used_up = 1e-9;
  // A particle within this share of the goal has reached it.
  constexpr double goal_reached = 1e-9;

  // The vector v of the frame whose z is the unit vector n, in the frame n is given in: the turn
  // by the angle between z and n about z x n (Rodrigues), without trigonometry.
  StaticVector<3> turned_to(const StaticVector<3> &n, const StaticVector<3> &v)
  {
    const double s = std::sqrt(n[0] * n[0] + n[1] * n[1]), c = n[2];  // (a unit vector: no overflow)
    if (!(s > 0.0))
      return c >= 0.0 ? v : StaticVector<3>(-v[0], v[1], -v[2]);  // (a turn by pi about y)
    const double kx = -n[1] / s, ky = n[0] / s;  // the axis
    const double kv = kx * v[0] + ky * v[1];
    const StaticVector<3> kxv(ky * v[2], -kx * v[2], kx * v[1] - ky * v[0]);
    return v * c + kxv * s + StaticVector<3>(kx, ky, 0.0) * (kv * (1.0 - c));
  }

  // The element's axis turned to the way of a particle of the crossing c (along z or against
  // it), in the particle's frame.
  StaticVector<3> axis_to_way(const Quolvar::matter::Crossing &c)
  {
    const double b = Quolvar::scaled_norm(c.beta[0], c.beta[1], c.beta[2]) * (c.beta[2] < 0.0 ? -1.0 : 1.0);
    return StaticVector<3>(-c.beta[0] / b, -c.beta[1] / b, c.beta[2] / b);
  }

  // [mm] along that axis from a stretch that began at `start` [mm] on the element's axis to the
  // face behind it, of an element of length `length` [mm] (at most 0).
  double face_behind_of(double start, double length, bool forward) { return forward ? -start : start - length; }

  // The unit vector of the turn by the angle a (its length the polar angle, at most pi).
  StaticVector<3> unit_of_turn(const StaticVector<2> &a)
  {
    const double theta = std::sqrt(a[0] * a[0] + a[1] * a[1]);  // (at most a few radians)
    if (!(theta > 0.0))
      return StaticVector<3>(0.0, 0.0, 1.0);
    const double t = std::min(theta, M_PI), k = std::sin(t) / theta;
    return StaticVector<3>(a[0] * k, a[1] * k, std::cos(t));
  }
}

bool ScatteringPieces::piece(double T_start, double T_end, double L)
{
  Quolvar::poll_interrupt();  // (a step may take millions of pieces)
  followed = true;
  // the piece's crossing along z, at its start energy, and its slowing to the energy it leaves
  Quolvar::matter::Crossing c;
  const double P = std::sqrt(T_start * (T_start + 2.0 * mass)), E = T_start + mass;
  c.E = E, c.Pc = P, c.beta = StaticVector<3>(0.0, 0.0, P / E);
  c.L = L, c.t_path = c.t_step = L * E / P, c.L_medium = L_medium;
  MultipleCoulombScattering::Slowing slow;
  const double T_mid = 0.5 * (T_start + std::min(T_end, T_start));
  slow.active = slow.composes = true;
  slow.P1 = slow.P_end = P;
  slow.J = p_beta2(mass, T_start) / p_beta2(mass, T_mid);
  slow.ln_chi_a2 = ln_screening2(medium, mass, Q, T_mid);
  MultipleCoulombScattering::Spread spread;
  spread.h = mm_per_m * L;  // turned at its middle, spread along it
  const Angle a = draw_angle(medium, model, mass, Q, c, draw, slow, &spread);
  const StaticVector<3> before = direction;
  if (a.kind == Drawn::turned)
    direction = turned_to(before, unit_of_turn(a.d));
  place += (before + direction) * (0.5 * spread.h) + turned_to(before, StaticVector<3>(spread.d[0], spread.d[1], 0.0));
  path += L;
  was_turned_back = was_turned_back || (losing && turned_back());
  astray = astray || (losing ? turned_back() : direction[2] <= 0.0);
  lost = losing && (std::isfinite(entrance) ? dot(place, axis) < entrance : turned_back());
  return !lost;
}

bool ScatteringPieces::short_of_goal(double &last)
{
  const double rate = heading();
  if (!(goal > 0.0) || !(rate > 0.0))
    return false;
  const double over = dot(place, axis) - goal;  // [mm]
  // [mm] back along its way after the turn to the goal (on to it when negative), at most the half
  // of the piece after the turn either way, nor beyond the particle's time
  const double back = over / rate, half = 0.5 * mm_per_m * last;
  if (over > 0.0 || (-back <= half && path - back / mm_per_m <= longest)) {
    place -= direction * std::min(back, half);
    path -= std::min(back, half) / mm_per_m;
    last -= std::min(back, half) / mm_per_m;
    return false;
  }
  return -over > goal_reached * goal && path < longest * (1.0 - time_used_up);
}

void ScatteringPieces::aim(const Quolvar::matter::Crossing &c, const MultipleCoulombScattering::Spread &spread,
                           double step, bool shifting, bool lagged)
{
  // [mm] of path per metre: 1e3, less when the stretch is shorter than the kick's step (clipped)
  mm_per_m = shifting && step != 0.0 ? mm_per_metre * spread.h / std::fabs(step) : mm_per_metre;
  const bool left = lagged && spread.ends_before_kick();
  if (c.s_based || left) {
    axis = axis_to_way(c);
    losing = c.s_based;
  }
  goal = mm_per_m * c.L * axis[2];
  longest = left ? (0.5 * spread.h + spread.offset) / mm_per_m : c.s_based ? std::numeric_limits<double>::infinity() : c.L;
}

void ScatteringPieces::aim_behind(const Quolvar::matter::Crossing &c, const MultipleCoulombScattering::Spread &spread,
                                  double z_mid, double length)
{
  const double speed = Quolvar::scaled_norm(c.beta[0], c.beta[1], c.beta[2]);
  if (!(speed > 0.0) || !(length > 0.0) || !std::isfinite(length) || !(axis[2] > 0.0))
    return;
  const double start = std::clamp(z_mid - 0.5 * spread.h * c.beta[2] / speed, 0.0, length);  // [mm]
  face_behind = face_behind_of(start, length, c.beta[2] >= 0.0);
}

void ScatteringPieces::aim_within(const Quolvar::matter::Crossing &c, const MultipleCoulombScattering::Spread &spread,
                                  double z_kick, double length, bool at_middle)
{
  const double speed = Quolvar::scaled_norm(c.beta[0], c.beta[1], c.beta[2]);
  if (!(speed > 0.0) || !(length > 0.0) || !std::isfinite(length) || !std::isfinite(z_kick))
    return;
  axis = axis_to_way(c);
  // where the stretch began, on the element's axis [mm]: the particle drifted from there to the
  // kick at the speed of the kick before, for as long as the stretch's share of its time before
  // the kick (the stopping power places it along the slowing's shorter path, spread.h, from the
  // same start). (Taken the slowing's path back from the kick, the pieces began inside the slab
  // instead of at its entrance for one that entered during the interval: 1 MeV electrons into
  // 1.2 ranges of aluminium at one interval per crossing, 0.23 mm deep where the kick came 0.9
  // of the interval after the entry, 8.3 % backscattered for 10.6 %, 0.35 MeV for 0.48.)
  // One that the drift took out of the element before the kick, while its slowing keeps it inside,
  // is given at the middle of its stretch inside, half its drift's way from where it began.
  const double share = at_middle ? 0.5 : spread.h > 0.0 ? 0.5 + spread.offset / spread.h : 0.0;
  const double before = spread.h > 0.0 || at_middle ? share * mm_per_metre * c.t_step * c.beta[2]
                                                   : (0.5 * spread.h + spread.offset) * c.beta[2] / speed;  // [mm]
  const double start = std::clamp(z_kick - before, 0.0, length);
  face_behind = face_behind_of(start, length, c.beta[2] >= 0.0);
  goal = c.beta[2] >= 0.0 ? length - start : start;  // (the face ahead)
}

double ScatteringPieces::piece_path(double T) const
{
  const double angle_per_path = 2.0 * (highland_MeV * Q) * (highland_MeV * Q) / (medium.X0 * m_per_cm);  // [MeV^2/m]
  return piece_angle * piece_angle * p_beta2(mass, T) / angle_per_path;
}

static_assert(ScatteringPieces::least_collisions > all_collisions, "a piece of the floor must hold a sum to draw");

double ScatteringPieces::resolved_piece(double T) const
{
  if (!model.wentzel || !model.fruehwirth)
    return 0.0;
  const double many = least_collisions / collisions_per_path(medium, mass, Q, T);  // [m]
  const double coarse = (coarsest_angle / piece_angle) * (coarsest_angle / piece_angle) * piece_path(T);  // [m]
  return model.piece_floor * std::min(many, coarse);
}

void ScatteringPieces::straight(double L)
{
  place += direction * (mm_per_m * L);
  path += L;
}

double ScatteringPieces::follow_slowing(const StoppingPower &sp, const RangeTable *table, double T0, double L,
                                        const EnergyStraggling::OwnSlowing *own)
{
  double T = T0;
  const double shortest = L / most_pieces;
  const bool heavy = !StoppingPower::electron_like(mass);
  const double R0 = table && T0 <= table->top() ? table->range(T0) : 0.0;  // [m]
  for (double k = 0.0, cap = most_pieces; ; ++k) {
    if (!(k < cap) && !(k < (cap = most_pieces_of(most_pieces, L, R0))))
      break;
    const double ahead = path_ahead();  // [m]
    if (!(ahead > 0.0))
      break;  // (the last piece's turn carried it there)
    const bool tabled = table && T <= table->top();
    // (T's place in the table gives the residual range here and starts the piece's slowing)
    const bool placed = tabled && T > table->first();
    const RangeTable::Position at = placed ? table->at(T) : RangeTable::Position{};
    const double R = placed ? at.R : tabled ? table->range(T) : 0.0;  // [m] the residual range here
    if (!heavy && tabled && cannot_leave(R)) {
      ran_out = true;  // stops within its range of here
      end_path = path, end_place = place;
      return 0.0;
    }
    double h = std::max(shortest, piece_path(T));
    if (!heavy)
      h = std::max(h, resolved_piece(T));
    if (tabled) {
      h = std::min(h, range_share * R);
      h = std::max(h, heavy ? least_range_share * R : least_piece(R));
      h = std::max(h, shortest);
    }
    const double Lp = ahead > h * (1.0 + last_piece_slack) ? h : ahead;
    const double heading_before = heading();
    const double T_end = own      ? own->kinetic_at(path + Lp)
                         : placed ? sp.step_kinetic(*table, at, mass, Q, T, Lp, StoppingPower::any_thread)
                                  : sp.step_kinetic(table, mass, Q, T, Lp, StoppingPower::any_thread);
    if (!(T_end > 0.0)) {
      // the mean range ends in this piece: turned over what is left of it, then straight on
      const double rest = tabled ? std::min(Lp, R) : Lp;
      if (rest > 0.0 && !piece(T, 0.0, rest))
        return 0.0;
      ran_out = true;
      end_path = path, end_place = place;
      const double beyond = path_ahead();
      if (beyond > 0.0 && std::isfinite(beyond))  // (none for an s-based particle turned back)
        straight(beyond);
      return 0.0;
    }
    if (!piece(T, T_end, Lp))
      return T_end;  // lost where the piece ends
    // The last piece ends the step at the goal, unless it turned the particle back from that face
    // or left it short of the goal.
    if (Lp == ahead && !turned_from(heading_before)) {
      double kept = Lp;
      const bool on = short_of_goal(kept);
      T = kept == Lp ? T_end
          : own      ? own->kinetic_at(path)
                     : sp.step_kinetic(table, mass, Q, T, kept, StoppingPower::any_thread);
      if (!on)
        break;
    } else {
      T = T_end;
    }
  }
  return T;
}

StaticVector<3> ScatteringPieces::detour_to_stop(const StoppingPower &sp, const RangeTable &table, double T0,
                                                 double L, const EnergyStraggling::OwnSlowing *own) const
{
  ScatteringPieces way{medium, model, draw, mass, Q, L_medium};
  way.mm_per_m = mm_per_metre;
  way.longest = L;
  way.follow_slowing(sp, &table, T0, L, own);
  const double followed = way.ran_out ? way.end_path : way.path;  // [m]
  return (way.ran_out ? way.end_place : way.place) - StaticVector<3>(0.0, 0.0, mm_per_metre * followed);
}

namespace {
  // The row of a particle followed in pieces that goes on: the turn to the direction the pieces
  // left (any angle), to |P| = P_end, less the stopping power's row of the loss to P_loss.
  StaticVector<3> pieces_row(const Quolvar::matter::Crossing &c, double P_end, double P_loss,
                             const StaticVector<3> &direction)
  {
    const double s = std::hypot(direction[0], direction[1]);
    const double theta = std::atan2(s, direction[2]);
    if (!(s > 0.0))
      return turn_row(c, P_end, P_loss, theta, 1.0, 0.0);
    return turn_row(c, P_end, P_loss, theta, direction[0] / s, direction[1] / s);
  }

  // The displacement [mm] (the particle's frame at the step's start) of a particle followed in
  // pieces across the stretch h [mm] the kick stands for (`offset` from its middle to the kick):
  // where the pieces took it less where the kick takes it, straight to the kick and on in the
  // direction the pieces left.
  // [mm] along the first velocity from the stretch's start to where the kick, and the stopping
  // power for one that left its element before the kick, put the particle: the face's depth h and
  // its own way beyond, or the kick's place.
  double placed_at(const ScatteringPieces &pieces, double h, double offset)
  {
    return std::isfinite(pieces.beyond) ? h + pieces.beyond : 0.5 * h + offset;
  }

  StaticVector<3> pieces_displacement(const ScatteringPieces &pieces, double h, double offset)
  {
    // One that left its element before the kick: the stopping power places it along its velocity
    // at the face's depth h and its own way beyond; it is where the pieces left it at the face,
    // and on from there over that way in the direction they left. (The drift's way beyond the face,
    // at the speed of the kick before, would carry a particle leaving at a wide angle back inside.)
    // One whose pieces used up its time inside never reached the face (turned back on the way): it
    // is where they ended; one they took back out through the other face goes on from there for
    // the rest of its time.
    const StaticVector<3> at = pieces.place - StaticVector<3>(0.0, 0.0, placed_at(pieces, h, offset));
    if (std::isfinite(pieces.beyond)) {
      if (!(pieces.path < pieces.longest * (1.0 - time_used_up)))
        return at;
      const double rest = pieces.left_behind() ? pieces.mm_per_m * (pieces.longest - pieces.path) : pieces.beyond;
      return at + pieces.direction * rest;
    }
    // (the time a particle's pieces leave goes on in the direction they left)
    const double after = 0.5 * h + offset - pieces.mm_per_m * pieces.path;  // [mm]
    return at + pieces.direction * after;
  }
  // The displacement [mm] of a particle followed in pieces that stopped on the way without a place
  // on its path (its straggling took what its energy had left): where the pieces ended. It was put
  // at the stretch's end along its first velocity: one that left the slab during the interval was
  // listed at the exit face and beyond (or before the entrance), outside the medium.
  StaticVector<3> stop_displacement(const ScatteringPieces &pieces, double h, double offset)
  {
    return (pieces.ran_out ? pieces.end_place : pieces.place) - StaticVector<3>(0.0, 0.0, placed_at(pieces, h, offset));
  }

  // The same in an s-based element, in the laboratory's axes (x, y [mm]; z unused): the pieces
  // end where they have advanced across the stretch along the axis, and the kick takes the
  // particle along its slopes, straight to the kick and on at the slopes the pieces left.
  StaticVector<3> pieces_shift(const Quolvar::matter::Crossing &c, const ScatteringPieces &pieces, double h,
                               double offset)
  {
    const double b = Quolvar::scaled_norm(c.beta[0], c.beta[1], c.beta[2]);
    const StaticVector<3> first = c.beta / b, last = Quolvar::matter::to_lab(c.beta, pieces.direction);
    return Quolvar::matter::to_lab(c.beta, pieces.place) - first * ((0.5 * h + offset) / first[2]) -
           last * ((0.5 * h - offset) / last[2]);
  }
}

StaticVector<3> MultipleCoulombScattering::followed_row(Pass &pass, size_t i, const Quolvar::matter::Crossing &c,
                                                        const Spread &stretch, const Slowing &slow,
                                                        const EnergyStraggling::Change &change,
                                                        const ScatteringPieces &pieces)
{
  const StaticVector<3> stopped(not_a_number, not_a_number, not_a_number);
  if (pieces.lost) {  // turned past a right angle where the last piece ended: lost there
    if (pass.shifting)
      pass.shift(Eigen::Index(i), 2) = dot(pieces.place, pieces.axis) - (0.5 * stretch.h + stretch.offset);
    return stopped;
  }
  if (change.drawn ? !std::isfinite(change.whole) : pieces.ran_out) {
    // stopped on the way, by the loss or its fluctuation: where along the pieces' path [m], when
    // known (the end of the particle's own range, or of the mean range)
    const double at = change.drawn ? change.stop_at : pieces.end_path;
    // (the advance per path up to where the mean range ended, when it did: the pieces then went on
    // straight to the goal, in a direction its last turns chose)
    const bool ended = pieces.ran_out && pieces.end_path > 0.0;
    const double advance = ended ? dot(pieces.end_place, pieces.axis) / pieces.end_path
                                 : dot(pieces.place, pieces.axis) / pieces.path;  // [mm/m]
    if (pass.shifting && std::isfinite(at) && pieces.path > 0.0)
      pass.shift(Eigen::Index(i), 2) = at * advance - (0.5 * stretch.h + stretch.offset);
    else if (pass.shifting && pieces.path > 0.0)  // (no place on the path: where the pieces ended, at the stop)
      pass.shift(Eigen::Index(i), 2) = dot(pieces.place, pieces.axis) - (0.5 * stretch.h + stretch.offset);
    // in a volume, back to that place along the stretch, or where the pieces left it
    if (pass.lagged && stretch.h != 0.0) {
      StaticVector<3> d(0.0, 0.0, 0.0);
      // (the advance per path up to where the mean range ended, when it did: the pieces then go
      // on straight, for one that left its element as far as its time takes it)
      const double advance = pieces.ran_out && pieces.end_path > 0.0 ? pieces.advance_at_end() : c.L / pieces.path;
      const bool mean_stops = std::isfinite(slow.T1) && !(slow.T1 > 0.0);  // (a heavy one the stopping power places)
      // (an electron: where its pieces were when its mean range ended, aside too)
      const bool electron = StoppingPower::electron_like(pieces.mass);
      if (std::isfinite(at) && pieces.path > 0.0 && !electron)
        d = Quolvar::matter::along_velocity(
          c.beta, -std::max(0.0, stretch.offset + 0.5 * stretch.h - mm_per_metre * at * advance));
      else if (pieces.path > 0.0 && (!mean_stops || electron))
        d = Quolvar::matter::to_lab(c.beta, stop_displacement(pieces, stretch.h, stretch.offset));
      else if (!mean_stops)
        d = Quolvar::matter::back_to_stretch_end(c, stretch.h, stretch.offset);
      for (int k = 0; k < 3; ++k)
        pass.shift(Eigen::Index(i), k) = d[k];
    }
    return stopped;
  }
  if (pass.shifting) {
    const StaticVector<3> d = pieces_shift(c, pieces, stretch.h, stretch.offset);
    pass.shift(Eigen::Index(i), 0) = d[0], pass.shift(Eigen::Index(i), 1) = d[1];
  }
  if (pass.lagged) {
    const StaticVector<3> d = Quolvar::matter::to_lab(c.beta, pieces_displacement(pieces, stretch.h, stretch.offset));
    for (int k = 0; k < 3; ++k)
      pass.shift(Eigen::Index(i), k) = d[k];
  }
  return pieces_row(c, slow.P_end, slow.P1, pieces.direction);
}

void MultipleCoulombScattering::place_stop(Pass &pass, size_t i, const Quolvar::matter::Crossing &c,
                                           const RangeTable *mean_stop, ScatteringPieces &pieces)
{
  const double speed = Quolvar::scaled_norm(c.beta[0], c.beta[1], c.beta[2]);
  if (mean_stop) {
    const double T0 = c.E - pieces.mass, R = mean_stop->range(T0);  // [MeV], [m]
    pieces.stop_detour = pieces.detour_to_stop(*pass.sp, *mean_stop, T0, R, nullptr);
    // in a lattice, listed there: from the stretch's start, its range along the axis and the turns' change
    if (pass.shifting)
      pass.shift(Eigen::Index(i), 2) = mm_per_metre * R * c.beta[2] / speed +
                                       Quolvar::matter::to_lab(c.beta, pieces.stop_detour)[2] -
                                       (0.5 * pass.stretch.h + pass.stretch.offset);
  }
  // the stop its range gives along its velocity, moved by the turns on its way there, at the time
  // its range gives (the drift back to the nearer place is made up by as much more delay)
  if (pass.lagged && std::isfinite(pieces.stop_detour[0])) {
    const StaticVector<3> d = Quolvar::matter::to_lab(c.beta, pieces.stop_detour);
    const Eigen::Index k = Eigen::Index(i);
    for (int j = 0; j < 3; ++j)
      pass.shift(k, j) += d[j];
    pass.shift(k, 3) -= pieces.stop_detour[2] / speed;
  }
}

namespace {
  bool same_medium(const Material &a, const Material &b)
  {
    if (a.kind != b.kind || a.X0 != b.X0 || a.Z != b.Z || a.Z_A != b.Z_A || a.density != b.density || a.I != b.I ||
        a.n_constituents != b.n_constituents)
      return false;
    for (size_t i = 0; i < a.n_constituents; ++i)
      if (a.constituents[i].Z != b.constituents[i].Z || a.constituents[i].A != b.constituents[i].A ||
          a.constituents[i].mass_fraction != b.constituents[i].mass_fraction)
        return false;
    return true;
  }
}

bool MultipleCoulombScattering::continues(const Element &before, const Element &after)
{
  const auto &a = before.collective_effects, &b = after.collective_effects;
  const double L = before.get_length();  // [m]
  if (a.size() != b.size() || !(L > 0.0) || !std::isfinite(L) || before.get_cfx_nsteps() <= 0)
    return false;
  const MultipleCoulombScattering *first = nullptr, *second = nullptr;
  for (size_t k = 0; k < a.size(); ++k) {
    if (!a[k] || !b[k] || typeid(*a[k]) != typeid(*b[k]))
      return false;
    if (!first) {
      first = dynamic_cast<const MultipleCoulombScattering *>(a[k].get());
      second = dynamic_cast<const MultipleCoulombScattering *>(b[k].get());
    }
  }
  return first && second && same_medium(first->material, second->material) &&
         first->model.log_term == second->model.log_term && first->model.fruehwirth == second->model.fruehwirth &&
         first->model.wentzel == second->model.wentzel && first->model.piece_floor == second->model.piece_floor;
}
