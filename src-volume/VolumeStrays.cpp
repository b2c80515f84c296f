// Space charge of a bunch with a few particles far from it. A particle-in-cell mesh spans every
// particle it is given: a few strays far from the bunch (behind a cathode, ahead of it, a halo
// particle thrown out) would stretch its cells over the empty space between and leave the bunch
// in a handful of them, so that the answer depends on whether such a particle happens to be
// drawn, that is on the number of macro-particles. The mesh takes the core of the bunch alone;
// the strays and the core act on each other, and the strays on one another, through the exact
// field of each charge in uniform motion, summed pair by pair.
#include "VolumeTracking.hh"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Quolvar.hh"
#include "SpaceCharge_PIC.hh"

using namespace volume_tracking;

namespace {
  // The core: between the quantiles core_share and 1 - core_share of each coordinate, taken
  // from at most core_samples particles spread evenly over the bunch.
  constexpr double core_share = 0.01;
  constexpr size_t core_samples = 4096;
  // A stray lies farther than stray_distance widths of the core (its widest side) beyond it;
  // the split is made only while the strays are at most max_stray_share of the particles (a
  // bunch with more is wide, not strayed from) and their pairs with the bunch at most max_pairs
  // (the pair sums cost no more than the mesh).
  constexpr double stray_distance = 4.0;
  constexpr double max_stray_share = 0.01;
  constexpr double max_pairs = 16777216.0;  // 2^24
  constexpr double K = 1.439964485044516e-9;  // [MeV/m] the Coulomb force of two elementary charges 1 mm apart
  constexpr double min_distance = 1e-9;       // [mm] the pairs' softening, as the pair-sum engine's

  // [MeV/m per e] the field of the charge q [e] moving with velocity b [c], at the separation
  // R [mm] from it, all at one time: E = K q (1 - b^2) R / (|R|^3 (1 - |b x R|^2 / |R|^2)^(3/2)).
  Vector3d moving_charge_field(double q, const Vector3d &b, const Vector3d &R)
  {
    const double d = std::max(Quolvar::scaled_norm(R[0], R[1], R[2]), min_distance);
    const Vector3d bxn = cross(b, R) / d;
    const double s = 1.0 - dot(bxn, bxn);
    return R * (K * q * (1.0 - dot(b, b)) / (d * d * d * s * std::sqrt(s)));
  }
}

// The strays of the bunch among the particles that exist (indices), none when the engine is not
// the free-space mesh without a cathode (walls and images need the whole bunch on the mesh), or
// when the bunch has no core to stray from.
std::vector<size_t> VolumeTracker::strays_of(const Bunch6dT &bunch) const
{
  std::vector<size_t> strays;
  auto *engine = dynamic_cast<SpaceCharge_PIC_FreeSpace *>(Quolvar::SC_engine.get());
  if (!engine || !std::isnan(engine->get_mirror()(0, 0)))
    return strays;
  const auto &particles = bunch.get_particles();
  std::vector<size_t> &present = stray_scratch.present;
  present.clear();
  for (size_t i = 0; i < particles.size(); ++i)
    if (sel_exists(particles[i]) && particles[i].Q * particles[i].N != 0.0)
      present.push_back(i);
  const double n = double(present.size());
  const size_t allowed = size_t(std::min(max_stray_share * n, max_pairs / std::max(n, 1.0)));
  if (allowed == 0)
    return strays;
  const size_t stride = (present.size() + core_samples - 1) / core_samples;
  std::vector<double> &values = stray_scratch.values;
  double lo[3], hi[3], width = 0.0;  // [mm]
  for (int c = 0; c < 3; ++c) {
    values.clear();
    for (size_t k = 0; k < present.size(); k += stride) {
      const ParticleT &p = particles[present[k]];
      values.push_back(c == 0 ? p.X : (c == 1 ? p.Y : p.Z));
    }
    const size_t a = size_t(core_share * double(values.size() - 1)), b = values.size() - 1 - a;
    std::nth_element(values.begin(), values.begin() + ptrdiff_t(a), values.end());
    lo[c] = values[a];
    std::nth_element(values.begin(), values.begin() + ptrdiff_t(b), values.end());
    hi[c] = values[b];
    width = std::max(width, hi[c] - lo[c]);
  }
  if (!(width > 0.0) || !std::isfinite(width))
    return strays;
  const double reach = stray_distance * width;  // [mm]
  for (size_t i : present) {
    const ParticleT &p = particles[i];
    const double r[3] = {p.X, p.Y, p.Z};
    for (int c = 0; c < 3; ++c)
      if (r[c] < lo[c] - reach || r[c] > hi[c] + reach) {
        strays.push_back(i);
        break;
      }
    if (strays.size() > allowed)
      return {};
  }
  return strays;
}

// The space-charge forces F [MeV/m] of bunch b: the engine's over the core (the strays left out),
// and the strays' pair sums with every particle that exists.
void VolumeTracker::sc_forces_of(MatrixNd &F, const Bunch6dT &bunch)
{
  const std::vector<size_t> strays = strays_of(bunch);
  if (strays.empty()) {
    Quolvar::SC_engine->compute_force(F, bunch, sel_exists);
    return;
  }
  // the core: a copy of the bunch in which the strays do not exist
  Bunch6dT &core = stray_scratch.core;
  core = bunch;
  std::vector<char> &is_stray = stray_scratch.is_stray;
  is_stray.assign(bunch.size(), 0);
  for (size_t i : strays) {
    is_stray[i] = 1;
    core.get_particles()[i].t_lost = t;
  }
  Quolvar::SC_engine->compute_force(F, core, sel_exists);
  const auto &particles = bunch.get_particles();
  // the field at particle i of the sources j of `from` (a list of indices), and its force
  auto force = [&](size_t i, const std::vector<size_t> &from) {
    const ParticleT &p = particles[i];
    const Vector3d r(p.X, p.Y, p.Z), v = p.get_Vx_Vy_Vz();
    Vector3d E(0.0, 0.0, 0.0), cB(0.0, 0.0, 0.0);
    for (size_t j : from) {
      if (j == i)
        continue;
      const ParticleT &s = particles[j];
      const Vector3d b = s.get_Vx_Vy_Vz();
      const Vector3d e = moving_charge_field(s.Q * s.N, b, r - Vector3d(s.X, s.Y, s.Z));
      E = E + e;
      cB = cB + cross(b, e);
    }
    const Vector3d f = (E + cross(v, cB)) * p.Q;
    for (int c = 0; c < 3; ++c)
      F(Eigen::Index(i), c) += f[c];
  };
  std::vector<size_t> &sources = stray_scratch.present;  // every particle that exists and carries charge
  sources.clear();
  for (size_t i = 0; i < particles.size(); ++i)
    if (sel_exists(particles[i]) && particles[i].Q * particles[i].N != 0.0)
      sources.push_back(i);
  // each core particle from the strays, each stray from every other source
  run(particles.size(), [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i)
      if (sel_exists(particles[i]))
        force(i, is_stray[i] ? sources : strays);
  });
}
