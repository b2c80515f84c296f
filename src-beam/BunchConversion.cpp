// Conversions from s-based to t-based bunches. No particle moves: each stays on the plane where
// the s-based bunch was recorded, and its arrival time becomes the edge of its active time
// window (t0 forward, t1 backward), so that time-domain tracking starts (or stops) it exactly
// when it crosses the plane.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Beam.hh"
#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "Frame.hh"

namespace {
  constexpr double mm_per_m = 1e3;

  // A particle whose coordinates are not all finite numbers cannot cross the plane at a time.
  bool arrives(const Particle &p)
  {
    return p.is_valid() && Quolvar::all_finite(p.x, p.xp, p.y, p.yp, p.t, p.Pc);
  }

  // First (forward) or last (backward) arrival [mm/c] of the particles that arrive.
  double arrival_edge(const std::vector<Particle> &particles, bool backward)
  {
    double t = backward ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    for (const auto &p : particles)
      if (arrives(p))
        t = backward ? std::max(t, p.t) : std::min(t, p.t);
    return t;
  }

  // Everything but the position and the momentum vector; t_edge [mm/c] is the bunch's arrival
  // edge, the loss time of a particle without a time of its own.
  ParticleT time_domain_particle(const Particle &p, bool backward, double t_edge)
  {
    ParticleT q;
    q.mass = p.mass, q.Q = p.Q, q.N = p.N;
    q.lifetime = p.lifetime;
    q.set_id(p.get_id());
    q.set_pdg_id(p.get_pdg_id());
    q.Sx = p.Sx, q.Sy = p.Sy, q.Sz = p.Sz;
    q.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
    if (backward)
      q.t1 = p.t;
    else
      q.t0 = p.t;
    // A particle that was not good, or whose coordinates are not all finite, arrives lost, at
    // its own time when it has one.
    q.t_lost = arrives(p) ? std::numeric_limits<double>::quiet_NaN() : std::isnan(p.t) ? t_edge : p.t;
    return q;
  }
}

Bunch6dT::Bunch6dT(const Bunch6d &bunch) : Bunch6dT(bunch, std::numeric_limits<double>::quiet_NaN(), false) {}

Bunch6dT::Bunch6dT(const Bunch6d &bunch, double S, bool backward)
{
  if (std::isnan(S))
    S = bunch.S;
  const double Z = mm_per_m * S;
  const auto &source = bunch.get_particles();
  // recorded on the cathode's own plane, the arrival times are the emission times
  cathode = !backward && bunch.on_cathode() && S == bunch.S;
  // First (forward) or last (backward) arrival of the good particles.
  t = arrival_edge(source, backward);
  particles.reserve(source.size());
  for (const auto &p : source) {
    ParticleT q = time_domain_particle(p, backward, t);
    const double h = p.get_direction_norm();
    q.X = p.x, q.Y = p.y, q.Z = Z;
    q.Px = p.Pc * p.xp / h, q.Py = p.Pc * p.yp / h, q.Pz = p.Pc * 1000.0 / h;
    particles.push_back(q);
  }
}

// The crossing plane is the frame's x-y plane: positions, momenta and spins are carried from the
// frame's axes into the lab.
Bunch6dT::Bunch6dT(const Bunch6d &bunch, const Frame &frame, bool backward)
{
  const Rotation &R = frame.rotation;
  const auto &source = bunch.get_particles();
  cathode = !backward && bunch.on_cathode();  // the arrival times are the emission times
  t = arrival_edge(source, backward);
  particles.reserve(source.size());
  for (const auto &p : source) {
    ParticleT q = time_domain_particle(p, backward, t);
    const Vector3d r = R * Vector3d(p.x, p.y, 0.0) + frame.origin;
    const double h = p.get_direction_norm();
    const Vector3d P = R * (Vector3d(p.xp, p.yp, 1000.0) * (p.Pc / h));
    const Vector3d spin = R * Vector3d(p.Sx, p.Sy, p.Sz);
    q.X = r[0], q.Y = r[1], q.Z = r[2];
    q.Px = P[0], q.Py = P[1], q.Pz = P[2];
    q.Sx = spin[0], q.Sy = spin[1], q.Sz = spin[2];
    particles.push_back(q);
  }
}

BeamT::BeamT(const Beam &beam, const Frame &frame, bool backward)
{
  for (const auto &bunch : beam)
    append(Bunch6dT(bunch, frame, backward), 0.0);
}
