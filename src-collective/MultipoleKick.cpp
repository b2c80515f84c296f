/*
 * Computes, for each particle of a bunch, the magnetic Lorentz force of a transverse multipole
 * field given by complex coefficients. set_Bn rescales the coefficients from T/m^k to T/mm^k so
 * they act directly on positions in mm, and get_Bn undoes that scaling. compute_force_ serves both
 * bunch types through overloads that read each particle type's own position and velocity fields.
 * It fills one row of the force matrix per particle inside a parallel loop, with each thread
 * writing only its own rows.
 */
#include "MultipoleKick.hh"

#include <cmath>

#include "Quolvar.hh"
#include "constants.hh"
#include "parallel_for.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double eV_per_MeV = 1e6;
  constexpr double c_SI = Quolvar::clight;  // [m/s]

  // Velocity [c] of an s-based particle: |Pc|/E along (xp, yp, 1000).
  StaticVector<3> velocity(const Particle &p)
  {
    const double E = std::hypot(p.mass, p.Pc);
    const double n = Quolvar::scaled_norm(p.xp, p.yp, 1000.0);
    const double b = E > 0.0 ? std::fabs(p.Pc) / E : 0.0;
    return StaticVector<3>(b * p.xp / n, b * p.yp / n, b * 1000.0 / n);
  }
  StaticVector<3> velocity(const ParticleT &p)
  {
    const double E = Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
    return E > 0.0 ? StaticVector<3>(p.Px / E, p.Py / E, p.Pz / E) : StaticVector<3>();
  }
  double transverse_x(const Particle &p) { return p.x; }
  double transverse_y(const Particle &p) { return p.y; }
  double transverse_x(const ParticleT &p) { return p.X; }
  double transverse_y(const ParticleT &p) { return p.Y; }
}

void MultipoleKick::set_Bn(const std::vector<std::complex<double>> &Bn_)
{
  Bn = Bn_;
  double scale = 1.0;  // 1000^k
  for (auto &b : Bn) {
    // Order k is divided by 1000^k, so 5 T/m^2 at index 2 is stored as 5e-6 T/mm^2 and index 0
    // stays as given.
    b = std::complex<double>(b.real() / scale, b.imag() / scale);
    scale *= mm_per_m;
  }
}

std::vector<std::complex<double>> MultipoleKick::get_Bn() const
{
  std::vector<std::complex<double>> out(Bn);
  double scale = 1.0;
  for (auto &b : out) {
    b = std::complex<double>(b.real() * scale, b.imag() * scale);
    scale *= mm_per_m;
  }
  return out;
}

template <class BUNCH>
BUNCH MultipoleKick::compute_force_(MatrixNd &force, const BUNCH &bunch, const ParticleSelector &selector) const
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  // The matrix is sized even for an empty bunch; the returned bunch is always default-constructed,
  // the result being the force rows alone.
  force.resize(N, 3);
  if (N == 0)
    return BUNCH();
  const size_t K = Bn.size();
  parallel_for(Quolvar::effective_threads(), size_t(0), N, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const auto &p = particles[i];
      // Rejected or uncharged particles get an explicit zero row, so every row of the resized
      // matrix is written.
      if (!selector(p) || p.Q == 0.0) {
        force(i, 0) = force(i, 1) = force(i, 2) = 0.0;
        continue;
      }
      // B_y + i B_x = sum Bn[k] z^k / k!, the powers and factorials built up term by term.
      const std::complex<double> z(transverse_x(p), transverse_y(p));
      std::complex<double> w(1.0, 0.0);
      double By = 0.0, Bx = 0.0;  // [T]
      for (size_t k = 0; k < K; ++k) {
        const std::complex<double> term = Bn[k] * w;
        By += term.real();
        Bx += term.imag();
        // After step k, w holds z^(k+1)/(k+1)!, giving the sequence 1, z, z^2/2, z^3/6, without
        // forming powers or factorials separately.
        w = w * z / double(k + 1);
      }
      const StaticVector<3> beta = velocity(p);
      const double q = p.Q * c_SI / eV_per_MeV;  // F = Q c (beta x B) / 1e6 [MeV/m]
      force(i, 0) = -q * beta[2] * By;
      force(i, 1) = q * beta[2] * Bx;
      force(i, 2) = q * (beta[0] * By - beta[1] * Bx);
    }
  });
  return BUNCH();
}

// The template is defined only in this file, so both bunch types used by the header's overrides
// are instantiated here.
template Bunch6d MultipoleKick::compute_force_<Bunch6d>(MatrixNd &, const Bunch6d &, const ParticleSelector &) const;
template Bunch6dT MultipoleKick::compute_force_<Bunch6dT>(MatrixNd &, const Bunch6dT &, const ParticleSelector &) const;
