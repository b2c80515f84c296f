// The time each particle spends inside each placed element that carries collective effects,
// gathered between two collective-effect kicks of time-domain tracking, so that a kick applies
// an element's matter or radiation for the path each particle travelled in it: a particle that
// crossed the element within one kick interval gets the whole element, one that grazed an edge
// its share. Over one chunk of steps a particle moves on the chord between its positions at the
// chunk's start and end; the share is the part of that chord inside the element (between its
// entrance and exit faces and within its aperture) times the particle's time of flight.
#pragma once

#include <cstddef>
#include <vector>

#include "Beam.hh"
#include "Quolvar.hh"
#include "parallel_for.hh"
#include "StaticVector.hh"

// Calls body(chunk, lo, hi) over [0, n): through the worker pool, or as one chunk on the calling
// thread while the volume holds code that must stay on the interpreter's thread.
template <class F> void run_over(bool on_caller, size_t n, F &&body)
{
  if (n == 0)
    return;
  if (on_caller)
    body(size_t(0), size_t(0), n);
  else
    parallel_for(Quolvar::number_of_threads, size_t(0), n, body);
}

class Volume;

class VolumePaths {
public:
  struct Share {
    double time = 0.0;  // [mm/c] inside the element since the previous kick, signed like the step
    Vector3d where;     // [mm] element frame: the middle of the latest stretch inside
  };

  // Starts the bookkeeping of one tracking call; active when n_cfx != 0 and an element of the
  // volume's list carries effects.
  void reset(const Volume &volume, const BeamT &beam, bool with_kicks);
  bool is_active() const { return active; }
  // Positions at the start of a chunk.
  void begin_chunk(const BeamT &beam, bool on_caller);
  // Adds the time inside over the chunk from t_start to t_end [mm/c].
  void end_chunk(const Volume &volume, const BeamT &beam, double t_start, double t_end, bool on_caller);
  // After a kick: every share starts again from zero.
  void clear_times();
  // The particles of bunch b after the removal of the lost ones: new index i held old map[i].
  void reindex(size_t b, const std::vector<size_t> &map, size_t old_size);
  // Bunch b grew to n particles (created particles join without a share).
  void extend(size_t b, size_t n);

  // [mm/c] the time particle i of bunch b spent inside the elements with effects since the
  // previous kick, summed over them (signed like the step).
  double time_inside(size_t b, size_t i) const;
  // [mm/c] the part of a flight of `flight` [mm/c] along the chord from a to b [mm, volume frame]
  // spent inside the elements with effects, summed over them.
  double time_inside_along(const Volume &volume, const Vector3d &a, const Vector3d &b, double flight) const;

  // The shares of the element at `entry` of the volume's list in bunch b; null when the entry
  // carries no effects.
  const std::vector<Share> *shares(size_t entry, size_t b) const
  {
    return active && entry < per_entry.size() && !per_entry[entry].empty() ? &per_entry[entry][b] : nullptr;
  }

private:
  bool active = false;
  std::vector<std::vector<std::vector<Share>>> per_entry;  // [entry][bunch][particle]
  std::vector<std::vector<Vector3d>> start;                 // [bunch][particle] volume frame [mm]
};

// The part [0, 1] of the chord from a to b (element frame [mm]) that lies inside an element of
// length length_mm (unbounded along z when boundless) and within the aperture; `middle` is the
// middle of that part.
class Aperture;
double chord_inside(const Vector3d &a, const Vector3d &b, double length_mm, bool boundless, const Aperture &aperture,
                    Vector3d &middle);
