// The outputs of time-domain tracking: the progress display of a phase, and the records of the
// planes and screens turned into the volume's beams at the end of a call.
#include "VolumeTracking.hh"

#include <algorithm>
#include <iostream>
#include <unordered_map>
#include <vector>

#include "Bpm.hh"
#include "Volume.hh"
#include "messages.hh"
#include "progressbar.hh"

using namespace volume_motion;
using namespace volume_tracking;

namespace {
  constexpr double on_plane_gap = 1e-9;  // [mm] a loss this near an exit plane stands on it (the face gap)
}

// The particles still in the volume or on their way in (those another_chunk() waits for).
size_t VolumeTracker::particles_running() const
{
  size_t n = 0;
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles())
      if (p.is_valid() && ((p.t0 <= t && t <= p.t1 && (between_planes(Vector3d(p.X, p.Y, p.Z), s0, s1, reach0, reach1) || on_its_way_in(p))) ||
                           (!backward ? t < p.t0 && p.t0 < inf : t > p.t1 && p.t1 > -inf)))
        ++n;
  return n;
}

void VolumeTracker::progress_start(int phase)
{
  progress_particles = particles_running();
  progress_shown = 0.0;
  const char *what = emission && phase == 0 && !backward ? "emission tracking"
                     : emission && phase == 1 && backward ? "absorption tracking"
                     : backward                           ? "backtracking"
                                                          : "tracking";
  Quolvar::info() << what << " in progress..." << std::flush;
  Quolvar::progressbar(0, 0, -1);
}

// The share of the phase done: of its steps to a time limit, else of the particles that have
// left.
double VolumeTracker::progress_done() const
{
  const PhaseRun &ph = *progress_phase;
  double done = 0.0;
  if (ph.limit_finite)
    done = ph.total != 0 ? double(ph.steps) / double(ph.total) : 1.0;
  else if (progress_particles != 0)
    done = 1.0 - double(particles_running()) / double(progress_particles);
  progress_shown = std::max(progress_shown, std::clamp(done, 0.0, 1.0));
  return progress_shown;
}

void VolumeTracker::progress_line(int) const
{
  if (!progress_phase)
    return;
  constexpr double resolution = 1000.0;  // parts of the bar's scale
  Quolvar::progressbar(progress_done() * resolution, resolution, -1);
}

// Inside a lattice that draws a bar: the share of the volume's passage done.
void VolumeTracker::progress_inside_lattice() const
{
  if (progress_phase && Quolvar::progress_span.owner)
    Quolvar::progress_inside(progress_done());
}

std::vector<Bunch6d> VolumeTracker::collect_screen_bunches(std::vector<std::vector<Record>> &records, double S) const
{
  std::vector<Bunch6d> result(beam.size(), Bunch6d(0));
  for (size_t b = 0; b < beam.size() && b < records.size(); ++b) {
    auto &list = records[b];
    std::sort(list.begin(), list.end(), [](const Record &a, const Record &c) { return a.first < c.first; });
    auto &particles = result[b].get_particles();
    particles.reserve(list.size());
    for (const auto &r : list)
      particles.push_back(r.second);
    result[b].set_S(S);
  }
  return result;
}

bool VolumeTracker::WatchedPlane::contradicts(const LossPlace &loss, const Record &record) const
{
  if (!(ahead * (loss.t - record.second.t) >= 0.0))
    return false;  // lost before it crossed
  const double from = record.from != 0 ? record.from : -ahead;  // the side it came from
  const double z = volume_push::z_in_plane(frame, reach, inner, loss.r);  // [mm]
  // on the plane: within the face gap above the rounding of the coordinates
  const double gap = on_plane_gap * (1.0 + std::fabs(loss.r[0]) + std::fabs(loss.r[1]) + std::fabs(loss.r[2]));
  return from * z > 0.0 || (stops_on_plane && std::fabs(z) <= gap);
}

void VolumeTracker::number_particles(std::vector<ParticleT> &particles)
{
  for (ParticleT &p : particles)
    p.set_serial(next_serial++);
}

// A particle recorded at the exit plane (s1; s0 tracking back) or at a screen and lost later where
// the loss contradicts the record (WatchedPlane: turned back by a field or by the space charge of
// the bunch behind it, and stopped on the cathode, stalled or cut by an aperture, or stopped on the
// exit plane itself) did not go on beyond that plane: its record there is taken back, so that it
// is in the lost table alone. A loss downstream along a line that bends back behind a screen's
// plane, beyond the plane's reach, contradicts nothing. A record is matched to the loss of the
// particle itself (whatever ids the particles share), the latest record made before the loss first.
void VolumeTracker::drop_records_of_losses()
{
  const double ahead = backward ? -1.0 : 1.0;  // the sign of z beyond a plane, as the beam moves
  // plane: null, every loss listed (the returns) contradicts the record before it
  auto drop = [&](std::vector<Record> &list, const std::vector<LossPlace> &losses, const WatchedPlane *plane) {
    if (list.empty() || losses.empty())
      return;
    std::unordered_map<uint64_t, std::vector<size_t>> by_serial;  // positions in `list`
    for (size_t k = 0; k < list.size(); ++k)
      by_serial[list[k].serial].push_back(k);
    std::vector<char> dropped(list.size(), 0);
    size_t n = 0;
    for (const LossPlace &loss : losses) {
      auto it = by_serial.find(loss.serial);
      if (it == by_serial.end())
        continue;
      size_t best = list.size();
      for (size_t k : it->second)
        if (!dropped[k] && ahead * (loss.t - list[k].second.t) >= 0.0 &&
            (best == list.size() || ahead * (list[k].second.t - list[best].second.t) > 0.0))
          best = k;
      if (best != list.size() && (!plane || plane->contradicts(loss, list[best])))
        dropped[best] = 1, ++n;
    }
    if (n == 0)
      return;
    size_t kept = 0;
    for (size_t k = 0; k < list.size(); ++k)
      if (!dropped[k])
        list[kept++] = list[k];
    list.resize(kept);
  };
  auto &exit_list = backward ? entrance_records : exit_records;
  const WatchedPlane exit_plane{backward ? s0 : s1, backward ? reach0 : reach1, backward ? +1.0 : -1.0, ahead, true};
  for (size_t b = 0; b < exit_list.size(); ++b) {
    if (b < returns.size())
      drop(exit_list[b], returns[b], nullptr);
    if (b >= loss_places.size())
      continue;
    drop(exit_list[b], loss_places[b], &exit_plane);
    for (size_t k = 0; k < screens.size(); ++k)
      if (b < screen_records[k].size()) {
        const WatchedPlane screen{screens[k].frame, k < screen_reaches.size() ? screen_reaches[k] : PlaneReach(), ahead,
                                  ahead, false};
        drop(screen_records[k][b], loss_places[b], &screen);
      }
  }
  loss_places.clear();
  returns.clear();
}

// The plane and screen records sorted into the beams at s0, s1 and the screens (at their S in
// the lattice), and the monitors' centroids.
void VolumeTracker::publish_records()
{
  Volume &V = volume;
  V.beam_at_screens.assign(n_element_screens, Beam());
  V.beam_at_tt_screens.assign(n_tt_screens, Beam());
  const double S0 = V.parent_lattice ? V.get_S("entrance") : 0.0;
  const double L = V.get_length();
  const size_t n_items = 2 + screens.size();
  std::vector<Bpm *> monitors;
  for (const auto &entry : V.bpms)
    monitors.push_back(dynamic_cast<Bpm *>(entry.element.get()));
  run(n_items, [&](size_t, size_t lo, size_t hi) {
    for (size_t item = lo; item < hi; ++item) {
      auto to_beam = [](std::vector<Bunch6d> &&bunches) {
        Beam out;
        for (auto &b : bunches)
          out.append(b);
        return out;
      };
      if (item == 0) {
        V.beam_at_s0 = to_beam(collect_screen_bunches(entrance_records, S0));
      } else if (item == 1) {
        V.beam_at_s1 = to_beam(collect_screen_bunches(exit_records, S0 + L));
      } else {
        const size_t k = item - 2;
        if (k < n_tt_screens) {
          const double S = S0 + L * double(k + 1) / double(n_tt_screens + 1);
          V.beam_at_tt_screens[k] = to_beam(collect_screen_bunches(screen_records[k], S));
        } else if (k < n_tt_screens + n_element_screens) {
          const double S = S0 + screens[k].frame.origin[2] / mm_per_m;
          V.beam_at_screens[k - n_tt_screens] = to_beam(collect_screen_bunches(screen_records[k], S));
        } else {
          Bpm *bpm = monitors[k - n_tt_screens - n_element_screens];
          auto bunches = collect_screen_bunches(screen_records[k], NaN);
          if (bpm && !bunches.empty()) {
            const Particle c = bunches[0].get_average_particle(ParticleSelector());
            bpm->set_recorded_centroid(StaticVector<3>(c.x, c.y, c.t));
          }
        }
      }
    }
  });
}
