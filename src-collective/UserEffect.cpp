/*
 * Runs an overridable force hook on the selected particles of a bunch only and maps its results
 * back onto the whole bunch. Each public compute_force gives gather_call_scatter a setup, which
 * copies the bunch's position or time and its coasting flag into a fresh work bunch, and a hook
 * that calls the value form. The template copies the selected particles, checks the returned
 * table's shape and scatters its rows.
 */
#include "UserEffect.hh"

#include "Quolvar.hh"

namespace {
  const char *shape_error =
    "in UserEffect() the returned force must be a 3-column matrix with as many rows as particles in the bunch\n";

  // Copies the selected particles into the work bunch, calls the hook, scatters the rows. The
  // work bunch lives for the call only: nothing of the beam's size stays on the effect.
  template <class BUNCH, class SETUP, class HOOK>
  BUNCH gather_call_scatter(MatrixNd &force, const BUNCH &bunch, const ParticleSelector &selector, SETUP setup,
                            HOOK hook)
  {
    std::vector<BUNCH> work;
    const auto &particles = bunch.get_particles();
    // Rows start at zero, so unselected particles and a rejected table keep zero force.
    force = MatrixNd::Zero(Eigen::Index(particles.size()), 3);
    size_t n = 0;
    for (const auto &p : particles)
      if (selector(p))
        ++n;
    work.assign(1, BUNCH(1));
    BUNCH &w = work.front();
    setup(w);
    w.resize(n);
    auto &wp = w.get_particles();
    size_t j = 0;
    for (const auto &p : particles)
      if (selector(p))
        wp[j++] = p;
    auto result = hook(static_cast<const BUNCH &>(w));
    const MatrixNd &F = result.first;
    if (size_t(F.rows()) == n && F.cols() == 3) {
      j = 0;
      // A second selector pass sends row j to the j-th selected particle, which needs the same
      // verdicts as the counting pass.
      for (size_t i = 0; i < particles.size(); ++i)
        if (selector(particles[i]))
          force.row(Eigen::Index(i)) = F.row(Eigen::Index(j++));
    } else {
      Quolvar::error(Quolvar::ErrorKind::Argument) << shape_error;
    }
    // The created particles are passed on even when the force table was rejected.
    return result.second;
  }
}

Bunch6d UserEffect::compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                                  const ParticleSelector &selector)
{
  return gather_call_scatter(
    force, bunch, selector,
    [&](Bunch6d &w) {
      w.S = bunch.S;
      w.set_coasting(bunch.coasting());
    },
    [&](const Bunch6d &w) { return compute_force(w, S_mm, dS_mm); });
}

Bunch6dT UserEffect::compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt_mm, const ParticleSelector &selector)
{
  return gather_call_scatter(
    force, bunch, selector,
    [&](Bunch6dT &w) {
      w.t = bunch.get_t();
      w.set_coasting(bunch.coasting());
    },
    [&](const Bunch6dT &w) { return compute_force(w, dt_mm); });
}

std::pair<MatrixNd, Bunch6d> UserEffect::compute_force(const Bunch6d &, double, double)
{
  Quolvar::error(Quolvar::ErrorKind::Runtime)
      << "compute_force(Bunch6d, S_mm, dS_mm ) must be overridden in UserEffect subclass\n";
  // An empty matrix has no columns, so if reporting returns, the shape check rejects it too.
  return {MatrixNd(), Bunch6d()};
}

std::pair<MatrixNd, Bunch6dT> UserEffect::compute_force(const Bunch6dT &, double)
{
  Quolvar::error(Quolvar::ErrorKind::Runtime)
      << "compute_force(Bunch6dT, dt_mm ) must be overridden in UserEffect subclass\n";
  return {MatrixNd(), Bunch6dT()};
}
