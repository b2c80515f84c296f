// The parts of a long chunk over columns: a block watches the planes and screens its particles
// are watched by only while one of them may reach such a plane within a part, keeps its state at
// that part's start and has its crossings found at the part's end, as the tracker would find
// them between two short chunks. In a chunk of one part a block watches the entrance and exit
// planes step by step while one of its particles may reach one within the step, and keeps each
// particle's state at the start of the step in which it first changed sides of one.
#include <algorithm>
#include <cmath>
#include <limits>

#include "VolumeColumnPush.hh"
#include "VolumePush.hh"

namespace {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
}

using namespace volume_columns;

// [mm] The distance from the block's live particles to the nearest plane one of them is
// watched by (+inf: none).
double ColumnPush::watched_clearance(const PushBlock &b) const
{
  const PartWatch &w = *steps.watch;
  double clearance = std::numeric_limits<double>::infinity();
  for (size_t j = 0; j < b.n; ++j) {
    if (b.live[j] == 0.0)
      continue;
    const size_t i = b.index[j];
    const Vector3d r(b.X[j], b.Y[j], b.Z[j]);
    if (w.plane_flags[i] == 0)
      clearance = std::min({clearance, std::fabs((r / *w.s0)[2]), std::fabs((r / *w.s1)[2])});
    for (size_t k = 0; k < w.screens.size(); ++k)
      if (w.screen_flags[k][i] != 0)
        clearance = std::min(clearance, std::fabs((r / *w.screens[k])[2]));
    if (!(clearance > 0.0))
      return 0.0;  // NaN too
  }
  return clearance;
}

// Before step i: at a part's start, whether a particle of the block may reach a plane it is
// watched by within the part (no particle moves more than one mm per mm/c; the clearance is
// measured again once the parts since the last measurement could have used it up, and the
// margin lies far above the rounding of the frame change); a block that may keeps its state.
void ColumnPush::start_part(PushBlock &b, uint64_t i) const
{
  if (!steps.watch || !steps.starts_part(i))
    return;
  const double reach = double(steps.part_cuts.steps) * std::fabs(dt) * (1.0 + 1e-9) + 1e-6;  // [mm] (a part's most)
  if (!(b.travelled + reach < b.clearance)) {
    b.clearance = watched_clearance(b);
    b.travelled = 0.0;
  }
  b.travelled += reach;
  b.near = !(b.travelled < b.clearance);
  if (!b.near)
    return;
  std::copy(b.X, b.X + b.n, b.sX), std::copy(b.Y, b.Y + b.n, b.sY), std::copy(b.Z, b.Z + b.n, b.sZ);
  std::copy(b.Px, b.Px + b.n, b.sPx), std::copy(b.Py, b.Py + b.n, b.sPy), std::copy(b.Pz, b.Pz + b.n, b.sPz);
  for (size_t j = 0; j < b.n; ++j)
    b.slifetime[j] = b.lifetime[j] + b.life[j];
}

// The end of part `part` of a long chunk: what the tracker does between two short chunks. The
// proper time taken ("leapfrog") joins the lifetime and every particle lost in the part is told
// its part; a block near a watched plane has its crossings found; then a live particle whose
// coordinates are no longer finite is lost at the part's end.
void ColumnPush::end_part(PushBlock &b, uint32_t part, bool leapfrog) const
{
  for (size_t j = 0; j < b.n; ++j) {
    if (leapfrog)
      b.lifetime[j] += b.life[j], b.life[j] = 0.0;
    if (b.live[j] == 0.0 && std::isnan(b.part_lost[j]))
      b.part_lost[j] = double(part);
  }
  if (b.near)
    find_crossings(b, part);
  const double t_end = steps.part_t[part + 1];
  for (size_t j = 0; j < b.n; ++j)
    if (b.live[j] != 0.0 && !Quolvar::all_finite(b.X[j], b.Y[j], b.Z[j], b.Px[j], b.Py[j], b.Pz[j]))
      b.live[j] = 0.0, b.t_lost[j] = t_end, b.part_lost[j] = double(part);
  if (steps.inside && steps.inside[part] == 0)
    for (size_t j = 0; j < b.n; ++j)
      if (b.live[j] != 0.0 && volume_motion::between_planes(Vector3d(b.X[j], b.Y[j], b.Z[j]), s0, s1, steps.reach0, steps.reach1)) {
        steps.inside[part] = 1;
        break;
      }
  sample_part(b, part, leapfrog);
}

// The crossings of the watched planes at the end of part `part`, tested as the tracker tests
// them between chunks, for the particles alive at the part's start.
void ColumnPush::find_crossings(const PushBlock &b, uint32_t part) const
{
  PartWatch &w = *steps.watch;
  const double t_start = steps.part_t[part];
  for (size_t j = 0; j < b.n; ++j) {
    const bool alive = b.live[j] != 0.0;
    if (!alive && b.part_lost[j] != double(part))
      continue;  // lost in an earlier part
    const size_t i = b.index[j];
    const Vector3d r(b.X[j], b.Y[j], b.Z[j]);
    auto add = [&](uint32_t plane, int8_t from) {
      const ParticleT &q = (*particles)[i];
      PartCrossing c;
      c.part = part, c.plane = plane, c.from = from, c.bunch = w.bunch, c.i = i;
      c.p = q;
      c.p.X = b.X[j], c.p.Y = b.Y[j], c.p.Z = b.Z[j], c.p.Px = b.Px[j], c.p.Py = b.Py[j], c.p.Pz = b.Pz[j];
      c.p.lifetime = b.lifetime[j] + b.life[j];
      c.p.t_lost = alive ? NaN : b.t_lost[j];
      const double y[10] = {b.sX[j], b.sY[j], b.sZ[j], b.sPx[j], b.sPy[j], b.sPz[j], b.slifetime[j], q.Sx, q.Sy, q.Sz};
      std::copy(y, y + 10, c.y);
      c.t = backward ? std::min(t_start, q.t1) : std::max(t_start, q.t0);
      w.found->push_back(c);
    };
    if (w.plane_flags[i] == 0) {
      if (volume_push::plane_z(r / *w.s1, steps.reach1, -1.0) > 0.0) {
        w.plane_flags[i] = +1;
        add(1, -1);
      } else if (volume_push::plane_z(r / *w.s0, steps.reach0, +1.0) < 0.0) {
        w.plane_flags[i] = -1;
        add(0, +1);
      }
    }
    for (size_t k = 0; k < w.screens.size(); ++k) {
      int8_t &flag = w.screen_flags[k][i];
      if (flag == 0)
        continue;
      const int8_t side = (r / *w.screens[k])[2] >= 0.0 ? +1 : -1;
      if (side == flag)
        continue;
      flag = 0;
      add(2 + uint32_t(k), side == +1 ? -1 : +1);
    }
  }
}

// At the chunk's start: the sides of the entrance and exit planes each particle of the block
// stands on. A crossing of a plane is searched for only from its inner side (z < 0 of the exit
// plane, z >= 0 of the entrance plane): a particle on the outer side of both needs no watch.
void ColumnPush::start_plane_watch(PushBlock &b) const
{
  b.plane_clearance = -1.0, b.plane_travelled = 0.0;
  for (size_t j = 0; j < b.n; ++j) {
    const Vector3d r(b.X[j], b.Y[j], b.Z[j]);
    b.side0[j] = volume_push::z_in_plane(s0, steps.reach0, +1.0, r) >= 0.0 ? +1 : -1;
    b.side1[j] = volume_push::z_in_plane(s1, steps.reach1, -1.0, r) >= 0.0 ? +1 : -1;
    b.side_changed[j] = b.side0[j] == +1 || b.side1[j] == -1 ? -1 : 1;
  }
}

// Before a step of h [mm/c]: whether a live particle of the block may reach within the step the
// exit plane from its inner side, or the entrance plane from its inner side while it has changed
// sides of neither (no particle moves more than one mm per mm/c; the clearance is measured again
// once the steps since could have used it up, with a margin far above the rounding of the frame
// change). A block that may keeps its state.
bool ColumnPush::watch_planes(PushBlock &b, double h, bool analytic) const
{
  const double reach = std::fabs(h) * (1.0 + 1e-9) + 1e-6;  // [mm]
  if (!(b.plane_travelled + reach < b.plane_clearance)) {
    double clearance = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < b.n && clearance > 0.0; ++j) {
      if (b.live[j] == 0.0 || b.side_changed[j] == 1)
        continue;
      const Vector3d r(b.X[j], b.Y[j], b.Z[j]);
      if (b.side1[j] == -1)
        clearance = std::min(clearance, std::fabs(volume_push::z_in_plane(s1, steps.reach1, -1.0, r)));
      if (b.side0[j] == +1 && b.side_changed[j] == -1)
        clearance = std::min(clearance, std::fabs(volume_push::z_in_plane(s0, steps.reach0, +1.0, r)));
    }
    b.plane_clearance = clearance > 0.0 ? clearance : 0.0;  // NaN too
    b.plane_travelled = 0.0;
  }
  b.plane_travelled += reach;
  if (b.plane_travelled < b.plane_clearance)
    return false;
  const size_t n = b.n;
  std::copy(b.X, b.X + n, b.cX), std::copy(b.Y, b.Y + n, b.cY), std::copy(b.Z, b.Z + n, b.cZ);
  std::copy(b.Px, b.Px + n, b.cPx), std::copy(b.Py, b.Py + n, b.cPy), std::copy(b.Pz, b.Pz + n, b.cPz);
  std::copy(analytic ? b.lifetime : b.life, (analytic ? b.lifetime : b.life) + n, b.clife);
  std::copy(b.live, b.live + n, b.clive);
  return true;
}

// After the step that started at `start` [mm/c] on the state watch_planes() kept: a particle live
// at its start that now stands on the outer side of the exit plane for the first time (or of the
// entrance plane, while it has crossed neither) has the crossings of that plane searched from the
// step's start.
void ColumnPush::find_side_changes(PushBlock &b, double start, bool analytic) const
{
  for (size_t j = 0; j < b.n; ++j) {
    if (b.clive[j] == 0.0 || b.side_changed[j] == 1)
      continue;
    const Vector3d r(b.X[j], b.Y[j], b.Z[j]);
    int8_t plane = -1;
    if (b.side1[j] == -1 && volume_push::z_in_plane(s1, steps.reach1, -1.0, r) >= 0.0)
      plane = 1;
    else if (b.side0[j] == +1 && b.side_changed[j] == -1 && !(volume_push::z_in_plane(s0, steps.reach0, +1.0, r) >= 0.0))
      plane = 0;
    else
      continue;
    b.side_changed[j] = plane == 1 || b.side1[j] == +1 ? 1 : 0;
    CrossingStart &c = steps.step_starts[b.index[j]];
    c.y[0] = b.cX[j], c.y[1] = b.cY[j], c.y[2] = b.cZ[j], c.y[3] = b.cPx[j], c.y[4] = b.cPy[j], c.y[5] = b.cPz[j];
    // the lifetime c.y[6] stays that at the chunk's start, which "leapfrog" takes its proper time
    // from; "analytic" runs the lifetime down itself
    c.life = !analytic ? b.clife[j] : (std::isfinite(c.y[6]) ? b.clife[j] - c.y[6] : 0.0);
    c.t = start;
    c.plane = plane;
  }
}
