#include "ComptonScattering.hh"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <utility>

#include <gsl/gsl_errno.h>

#include "SizeCheck.hh"

#include "StaticVector.hh"

ComptonSampler::ComptonSampler(uint64_t seed) : stream(seed), solver(gsl_root_fsolver_alloc(gsl_root_fsolver_brent))
{
  if (!solver)
    Quolvar::throw_out_of_memory("the Compton root solver", sizeof(gsl_root_fsolver));
}

ComptonSampler::~ComptonSampler()
{
  if (solver)
    gsl_root_fsolver_free(solver);
}

ComptonSampler::ComptonSampler(ComptonSampler &&other) noexcept
  : stream(other.stream), solver(std::exchange(other.solver, nullptr))
{
}

ComptonSampler &ComptonSampler::operator=(ComptonSampler &&other) noexcept
{
  if (this != &other) {
    if (solver)
      gsl_root_fsolver_free(solver);
    stream = other.stream;
    solver = std::exchange(other.solver, nullptr);
  }
  return *this;
}

namespace {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  // Largest value of sin(theta) (1 + cos^2 theta) / 2, the bound of the unpolarised Thomson
  // rejection sampling.
  constexpr double thomson_pattern_max = 0.5443310539518174;
  constexpr double root_relative_tolerance = 1e-6;

  // The rest frame of a massive particle of four-momentum p: gamma = E/m and u = P/m (the
  // spatial four-velocity). Written with u rather than beta = P/E, the transformation keeps
  // full precision at any energy:
  //   to the rest frame:  k0' = gamma k0 - u.k,  k' = k + u ((u.k)/(gamma + 1) - k0)
  //   back to the lab:    k0  = gamma k0' + u.k', k = k' + u ((u.k')/(gamma + 1) + k0')
  struct RestFrame {
    double gamma = 1.0;
    Vector3d u{0.0, 0.0, 0.0};

    explicit RestFrame(const FourMomentum &p)
    {
      if (p.m2 > 0.0) {
        const double m = std::sqrt(p.m2);
        gamma = p.E / m;
        u = Vector3d(p.Px / m, p.Py / m, p.Pz / m);
      }
    }
    StaticVector<4> to_rest(const StaticVector<4> &k) const
    {
      const Vector3d kv(k[1], k[2], k[3]);
      const double uk = dot(u, kv);
      const double f = uk / (gamma + 1.0) - k[0];
      return StaticVector<4>(gamma * k[0] - uk, kv[0] + u[0] * f, kv[1] + u[1] * f, kv[2] + u[2] * f);
    }
    StaticVector<4> to_lab(const StaticVector<4> &k) const
    {
      const Vector3d kv(k[1], k[2], k[3]);
      const double uk = dot(u, kv);
      const double f = uk / (gamma + 1.0) + k[0];
      return StaticVector<4>(gamma * k[0] + uk, kv[0] + u[0] * f, kv[1] + u[1] * f, kv[2] + u[2] * f);
    }
  };

  // Klein-Nishina spectrum in v = 2 w_s / m0 (w_s the scattered rest-frame energy), which runs
  // from t = x / (1 + x) (backscattering) to x = 2 w' / m (forward). F is its cumulative
  // integral: F(x) - F(t) is the total cross-section.
  struct KleinNishina {
    double x, t;
    double b;      // [1e-24 mm^2] 8 pi (alpha hbar c)^2 Q^4 / m^2
    double b_pol;  // [1e-24 mm^2] b P lambda_e / 2 of the helicity term; 0 without it

    double F(double v) const
    {
      const double ix = 1.0 / x;
      double f = (b * ix * ix) * ((x / 4.0 - 2.0 * ix - 1.0) * std::log(v) + v * v / (8.0 * x) + (ix + ix * ix) * v - 1.0 / v);
      if (b_pol != 0.0) {
        const double w = 2.0 * v - 1.0;
        f += (b_pol * ix * ix) * (((2.0 + x) / 2.0) * std::log(1.0 / w) + 1.0 / w + ((2.0 + x) * v - x) * v);
      }
      return f;
    }
    double total() const { return F(x) - F(t); }
  };

  // The Klein-Nishina spectrum of p and k: the helicity term only when asked for and when it
  // leaves a finite, positive total (it is not defined for x <= 1, where 2t - 1 <= 0).
  KleinNishina klein_nishina(double Q, const Compton::Polarisation &pol, const FourMomentum &p, const FourMomentum &k,
                             bool &polarised_dropped)
  {
    const double pk = p.E * k.E - p.Px * k.Px - p.Py * k.Py - p.Pz * k.Pz;
    const double Q2 = Q * Q;
    KleinNishina kn;
    kn.x = 2.0 * pk / p.m2;  // s/m^2 - 1 with s = (p + k)^2 = m^2 + 2 p.k
    kn.t = kn.x / (1.0 + kn.x);
    kn.b = Compton::klein_nishina_factor * (Q2 * Q2) / p.m2;
    kn.b_pol = 0.0;
    if (!std::isnan(pol.P) && !std::isnan(pol.lambda_e)) {
      const double unpolarised = kn.total();
      kn.b_pol = kn.b * pol.P * pol.lambda_e / 2.0;
      const double polarised = kn.total();
      if (!(std::isfinite(polarised) && polarised > 0.0) && std::isfinite(unpolarised)) {
        kn.b_pol = 0.0;
        polarised_dropped = true;
      }
    }
    return kn;
  }

  struct RootTarget {
    const KleinNishina *kn;
    double F_t;     // F(t)
    double target;  // u (F(x) - F(t))
  };

  double root_function(double v, void *params)
  {
    const auto *r = static_cast<const RootTarget *>(params);
    return r->kn->F(v) - r->F_t - r->target;
  }

  // Rotates v by the unit quaternion (w, q).
  Vector3d rotate(double w, const Vector3d &q, const Vector3d &v)
  {
    const Vector3d c = cross(q, v);
    return v + (2.0 * w) * c + 2.0 * cross(q, c);
  }
}

namespace Compton {

  double rest_frame_energy(const FourMomentum &p, const FourMomentum &k)
  {
    if (!(p.m2 > 0.0))
      return k.E;
    return (p.E * k.E - p.Px * k.Px - p.Py * k.Py - p.Pz * k.Pz) / std::sqrt(p.m2);
  }

  double cross_section(double m0, double Q, const Polarisation &pol, const FourMomentum &p, const FourMomentum &k,
                       double w_r, bool &polarised_dropped)
  {
    const double Q2 = Q * Q;
    if (thomson_threshold * m0 > w_r)
      return (4.0 / 3.0) * thomson_factor * (Q2 * Q2) / p.m2;
    return klein_nishina(Q, pol, p, k, polarised_dropped).total();
  }

  void compton_scatter(double m0, double Q, const Polarisation &pol, ComptonSampler &sampler, const FourMomentum &p,
                       const FourMomentum &k, FourMomentum &p_out, FourMomentum &k_out, bool &polarised_dropped)
  {
    const RestFrame frame(p);
    const StaticVector<4> k_r = frame.to_rest(StaticVector<4>(k.E, k.Px, k.Py, k.Pz));
    const double w_r = k_r[0];
    const Vector3d kv(k_r[1], k_r[2], k_r[3]);
    const double kn = norm(kv);
    const Vector3d k_hat = kn > 0.0 ? kv / kn : Vector3d(1.0, 0.0, 0.0);

    // Rotation R that turns x onto k_hat; then R y and R z span the plane of the azimuth.
    Vector3d Ry(0.0, 1.0, 0.0), Rz(0.0, 0.0, 1.0);
    const Vector3d axis(0.0, -k_hat[2], k_hat[1]);  // x cross k_hat
    const double axis_norm = norm(axis);
    if (axis_norm > 0.0) {
      const double cos_a = k_hat[0];
      const double w = std::sqrt((1.0 + cos_a) / 2.0);
      const Vector3d q = axis * (std::sqrt((1.0 - cos_a) / 2.0) / axis_norm);
      Ry = rotate(w, q, Ry);
      Rz = rotate(w, q, Rz);
    } else if (k_hat[0] < 0.0) {  // k_hat = -x: half a turn about z
      Ry = Vector3d(0.0, -1.0, 0.0);
    }

    double cos_theta, sin_theta, phi, w_s;
    if (thomson_threshold * m0 > w_r) {
      const bool linear = !std::isnan(pol.P) && std::fabs(pol.P) <= 1.0;
      if (!linear) {
        // dipole pattern of unpolarised light, (1 + cos^2 theta) dOmega
        phi = two_pi * sampler.uniform();
        double theta;
        do {
          theta = std::numbers::pi * sampler.uniform();
        } while (!(std::sin(theta) * (1.0 + std::cos(theta) * std::cos(theta)) / 2.0 > thomson_pattern_max * sampler.uniform()));
        cos_theta = std::cos(theta);
        sin_theta = std::sin(theta);
      } else {
        // dipole pattern of light polarised along sqrt(1 - P^2) R z - P R y:
        // Z = 1 - sin^2 theta (sqrt(1 - P^2) sin phi - P cos phi)^2
        const double P = pol.P, P2 = P * P, root = std::sqrt(1.0 - P2);
        double theta;
        for (;;) {
          theta = std::numbers::pi * sampler.uniform();
          phi = two_pi * sampler.uniform();
          const double s = std::sin(theta), sp = std::sin(phi), cp = std::cos(phi);
          const double Z = 1.0 + s * s * ((2.0 * P2 - 1.0) * sp * sp - P2 + 2.0 * P * root * sp * cp);
          if (Z * s > sampler.uniform())
            break;
        }
        cos_theta = std::cos(theta);
        sin_theta = std::sin(theta);
      }
      // Compton relation: the recoil keeps the particle on its mass shell
      w_s = w_r / (1.0 + (w_r / m0) * (1.0 - cos_theta));
    } else {
      const KleinNishina spectrum = klein_nishina(Q, pol, p, k, polarised_dropped);
      const double F_t = spectrum.F(spectrum.t);
      const double u = sampler.uniform();
      RootTarget target{&spectrum, F_t, u * (spectrum.F(spectrum.x) - F_t)};
      gsl_function f{&root_function, &target};
      gsl_root_fsolver *solver = sampler.get_solver();
      double v = spectrum.x;
      if (gsl_root_fsolver_set(solver, &f, spectrum.t, spectrum.x) == GSL_SUCCESS) {
        int status = GSL_CONTINUE;
        for (int iter = 0; status == GSL_CONTINUE && iter < ComptonSampler::max_iterations; ++iter) {
          if (gsl_root_fsolver_iterate(solver) != GSL_SUCCESS)
            break;
          status = gsl_root_test_interval(gsl_root_fsolver_x_lower(solver), gsl_root_fsolver_x_upper(solver), 0.0,
                                          root_relative_tolerance);
        }
        v = gsl_root_fsolver_root(solver);
      }
      w_s = v * m0 / 2.0;
      cos_theta = std::clamp(1.0 + m0 * (w_s - w_r) / (w_r * w_s), -1.0, 1.0);
      sin_theta = std::sqrt(1.0 - cos_theta * cos_theta);
      phi = two_pi * sampler.uniform();
    }

    const Vector3d d = cos_theta * k_hat + (sin_theta * std::cos(phi)) * Ry + (sin_theta * std::sin(phi)) * Rz;
    const Vector3d ks = w_s * d;
    const StaticVector<4> k_lab = frame.to_lab(StaticVector<4>(norm(ks), ks[0], ks[1], ks[2]));
    k_out = FourMomentum(k_lab[0], k_lab[1], k_lab[2], k_lab[3], 0.0);
    k_out.m2 = k_out.invariant();
    p_out = FourMomentum(p.E + k.E - k_out.E, p.Px + k.Px - k_out.Px, p.Py + k.Py - k_out.Py, p.Pz + k.Pz - k_out.Pz, 0.0);
    p_out.m2 = p_out.invariant();
  }
}
