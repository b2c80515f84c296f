#include "Screen.hh"

#include <cmath>

TransportTable Screen::track_beam(Beam &incoming, bool /*backward*/, const MediumContext & /*medium*/)
{
  if (incoming.empty())
    return TransportTable();
  if (t0_is_unset())
    set_t0(incoming[0].get_t_mean());

  if (std::isinf(half_width) && std::isinf(half_height) && std::isinf(half_time_window)) {
    beam = incoming;
    return TransportTable();
  }

  // A particle on a limit is not recorded: every comparison is strict.
  const double t_ref = get_t0();  // [mm/c] along the synchronization chain
  Beam record;
  for (const Bunch6d &bunch : incoming) {
    Bunch6d kept;
    kept.S = bunch.S;
    auto &out = kept.get_particles();
    for (const Particle &p : bunch.get_particles())
      if (p.is_valid() && std::fabs(p.x) < half_width && std::fabs(p.y) < half_height &&
          std::fabs(p.t - t_ref) < half_time_window)
        out.push_back(p);
    record.append(kept);
  }
  beam = std::move(record);
  return TransportTable();
}
