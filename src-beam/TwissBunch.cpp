#include "TwissBunch.hh"

#include <cmath>
#include <limits>

#include <gsl/gsl_cdf.h>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "KahanSum.hh"
#include "Profiles.hh"
#include "RandomMatrices.hh"
#include "SizeCheck.hh"
#include "messages.hh"
#include "rng.hh"

namespace {
  constexpr double permil = 1e-3;       // the longitudinal spreads and chirps are in 1e-3
  constexpr double permil_in_one = 1000.0;
  constexpr double default_qr_cut = 6;  // [sigmas] cut of Bunch6d_QR when none is given
  // [sigmas] Beyond this the normal density exp(-x^2/2) underflows to 0: the profile of a wider cut
  // would spread its points over nothing (no sample, or one bin), and no deviate lies there anyway.
  constexpr double widest_qr_cut = 38;
  constexpr size_t profile_points = 1001;

  // Draws of the rejection loop before the truncated deviate is taken from the inverse CDF. A cut
  // of half a sigma or more accepts 38 % of the draws or more, so the fallback comes once in
  // 1e13 deviates or less: ordinary cuts keep the sequence of plain rejection.
  constexpr int rejection_draws = 64;

  // One standard-normal deviate; with cut > 0 deviates beyond the cut are drawn again, at most
  // rejection_draws times, then drawn from the truncated distribution directly: Phi^-1 of a
  // uniform number in [Phi(-cut), Phi(cut)]. Together this is the exact truncated distribution
  // (the fallback only runs after rejections, which tell nothing about the next deviate), and a
  // tiny cut cannot keep the loop running for ever.
  double draw_normal(double cut)
  {
    double g = Quolvar::rng_gaussian(1.0);
    if (!(cut > 0.0))
      return g;
    for (int i = 1; i < rejection_draws && !(std::fabs(g) <= cut); ++i)
      g = Quolvar::rng_gaussian(1.0);
    if (std::fabs(g) <= cut)
      return g;
    // P(|g| <= cut) = erf(cut / sqrt 2), accurate also for a cut far below one
    const double width = std::erf(cut * M_SQRT1_2);
    const double u = Quolvar::rng_uniform(-0.5, 0.5);
    g = gsl_cdf_ugaussian_Pinv(0.5 + u * width);
    return std::fmin(cut, std::fmax(-cut, g));  // rounding of Phi^-1 near the ends
  }

  // Scales the n x 2 sample so that its rms emittance over all rows (divisor n - 1) is
  // exactly `emittance`; a sample without spread, or a single row, stays as it is.
  void scale_to_emittance(MatrixNd &M, double emittance)
  {
    const size_t n = size_t(M.rows());
    if (n < 2)
      return;
    double m0 = 0.0, m1 = 0.0;
    for (size_t i = 0; i < n; ++i) {
      m0 += M(i, 0);
      m1 += M(i, 1);
    }
    m0 /= double(n);
    m1 /= double(n);
    double c00 = 0.0, c11 = 0.0, c01 = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double d0 = M(i, 0) - m0, d1 = M(i, 1) - m1;
      c00 += d0 * d0;
      c11 += d1 * d1;
      c01 += d0 * d1;
    }
    const double nm1 = double(n - 1);
    c00 /= nm1;
    c11 /= nm1;
    c01 /= nm1;
    // Two rows (or any sample on one line) have no area: the determinant is zero, or slightly
    // negative from rounding. Such a sample is left as it is.
    const double e = std::sqrt(c00 * c11 - c01 * c01);
    if (!(e > 0.0))
      return;
    M *= std::sqrt(emittance / e);
  }

  // Moves rows 1 .. n-1 of the n x 2 sample onto zero mean in both columns; row 0 (the reference
  // particle, at the centre) stays.
  void center_all_but_first_row(MatrixNd &M)
  {
    const size_t n = size_t(M.rows());
    if (n < 2)
      return;
    KahanSum sum0, sum1;
    for (size_t i = 1; i < n; ++i) {
      sum0 += M(i, 0);
      sum1 += M(i, 1);
    }
    const double mean0 = sum0.value() / double(n - 1), mean1 = sum1.value() / double(n - 1);
    for (size_t i = 1; i < n; ++i) {
      M(i, 0) -= mean0;
      M(i, 1) -= mean1;
    }
  }

  // Longitudinal spreads completed from the emittance, and the chirp slope K.
  struct Longitudinal {
    double s_t;  // [mm/c] or [mm]
    double s_p;  // [permil]
    double K;    // [permil per mm/c] or [permil per mm]
  };

  Longitudinal complete_longitudinal(double emitt_z, double alpha_z, double beta_z, double s_t, double s_p,
                                     double betagamma)
  {
    double b = beta_z;
    if (emitt_z != 0.0) {
      const double E_z = emitt_z / betagamma;  // geometric longitudinal emittance
      if (s_t == 0.0 && s_p == 0.0) {
        s_t = std::sqrt(E_z * b);
        if (b != 0.0)
          s_p = std::sqrt(E_z / b);
      } else if (s_t == 0.0) {
        b = E_z / (s_p * s_p);
        s_t = E_z / std::fabs(s_p);
      } else if (s_p == 0.0) {
        s_p = E_z / std::fabs(s_t);
        b = s_t * s_t / E_z;
      }
    }
    return {s_t, s_p, b != 0.0 ? alpha_z / b : 0.0};
  }

  // One longitudinal coordinate: flat of full width |sigma| when sigma < 0, else Gaussian.
  double draw_longitudinal(double sigma, double cut)
  {
    if (sigma < 0.0)
      return Quolvar::rng_uniform(-0.5, 0.5) * sigma;
    return draw_normal(cut) * sigma;
  }

  // n x 2 longitudinal sample (position-like, relative momentum or energy deviation [permil]);
  // row 0 is the reference, the other rows are centred but not rescaled.
  MatrixNd make_longitudinal(const Longitudinal &l, size_t n, double cut)
  {
    MatrixNd L = MatrixNd::Zero(n, 2);
    for (size_t i = 1; i < n; ++i) {
      L(i, 0) = draw_longitudinal(l.s_t, cut);
      L(i, 1) = draw_longitudinal(l.s_p, cut);
    }
    center_all_but_first_row(L);
    return L;
  }

  // The three planes of a Twiss bunch drawn in the order x, y, longitudinal; sigma_long and
  // sigma_plong are the longitudinal spreads of the bunch kind ([mm/c] or [mm], [permil]).
  struct TwissPlanes {
    Longitudinal l;
    MatrixNd X, Y, L;
  };

  template <class Twiss>
  TwissPlanes draw_twiss_planes(const Twiss &tw, double sigma_long, double sigma_plong, double betagamma, size_t n,
                                double cut)
  {
    TwissPlanes planes;
    planes.l = complete_longitudinal(tw.emitt_z, tw.alpha_z, tw.beta_z, sigma_long, sigma_plong, betagamma);
    planes.X = make_twiss_plane(tw.beta_x, tw.alpha_x, tw.emitt_x / betagamma, n, cut);
    planes.Y = make_twiss_plane(tw.beta_y, tw.alpha_y, tw.emitt_y / betagamma, n, cut);
    planes.L = make_longitudinal(planes.l, n, cut);
    return planes;
  }

  // s-based particles: the energy carries the chirped deviation d - K t, the dispersions d. The
  // momentum of the energy E_ref + e P_ref follows from P^2 = P_ref^2 (1 + e (2 E_ref / P_ref + e))
  // without forming E^2 - mass^2, which keeps only 1e-16 (mass / P_ref)^2 of P's digits for slow
  // particles (the reference particle of a 1 keV proton bunch was 1e-11 off P_ref); e = 0 gives
  // P_ref itself. An energy below the rest energy, or a momentum whose square overflows, gives NaN
  // (no real particle).
  MatrixNd assemble_s_based(double mass, double population, double Q, double P_ref, const Bunch6d_twiss &tw,
                            double K, const MatrixNd &X, const MatrixNd &Y, const MatrixNd &L)
  {
    const size_t n = size_t(L.rows());
    const double two_over_beta = 2.0 * (std::hypot(mass, P_ref) / P_ref);  // 2 E_ref / P_ref
    const double N = population / double(n);
    MatrixNd M(n, 10);
    for (size_t i = 0; i < n; ++i) {
      const double d = L(i, 1);
      const double e = (d - K * L(i, 0)) * permil;  // (E - E_ref) / P_ref
      M(i, 0) = X(i, 0) + tw.disp_x * d;
      M(i, 1) = X(i, 1) + tw.disp_px * d;
      M(i, 2) = Y(i, 0) + tw.disp_y * d;
      M(i, 3) = Y(i, 1) + tw.disp_py * d;
      M(i, 4) = L(i, 0) + tw.disp_z * d;
      const double P = P_ref * std::sqrt(1.0 + e * (two_over_beta + e));
      M(i, 5) = std::isfinite(P * P) ? P : std::numeric_limits<double>::quiet_NaN();  // no finite energy
      M(i, 6) = mass;
      M(i, 7) = Q;
      M(i, 8) = N;
      M(i, 9) = double(i);
    }
    return M;
  }
}

namespace {
  // Refuses parameters with which no particle is real: a negative beta function or emittance
  // (square roots of negative numbers), a reference momentum that is not positive, or a value
  // that is not finite. Reports "<who>: the Twiss parameters give no real particle (<name> =
  // <value>)" on the error channel and returns false. beta = 0 stays allowed: the plane is off.
  struct Spreads {
    const char *name_long, *name_plong;  // "sigma_t", "sigma_pt" or "sigma_z", "sigma_pz"
    double sigma_long, sigma_plong;
  };
  template <class Twiss>
  bool real_particles(const char *who, double mass, double population, double Q, double P_ref, const Twiss &tw,
                      const Spreads &sp)
  {
    const struct {
      const char *name;
      double value;
      bool ok;
    } checks[] = {
      {"mass", mass, mass > 0.0},  // emittances are normalised by beta gamma = P_ref / mass
      {"P_ref", P_ref, P_ref > 0.0},
      {"population", population, population >= 0.0},
      {"Q", Q, true},
      {"emitt_x", tw.emitt_x, tw.emitt_x >= 0.0},
      {"emitt_y", tw.emitt_y, tw.emitt_y >= 0.0},
      {"emitt_z", tw.emitt_z, tw.emitt_z >= 0.0},
      {"beta_x", tw.beta_x, tw.beta_x >= 0.0},
      {"beta_y", tw.beta_y, tw.beta_y >= 0.0},
      {"beta_z", tw.beta_z, tw.beta_z >= 0.0},
      {sp.name_long, sp.sigma_long, true},
      {sp.name_plong, sp.sigma_plong, true},
      {"alpha_x", tw.alpha_x, true},
      {"alpha_y", tw.alpha_y, true},
      {"alpha_z", tw.alpha_z, true},
      {"disp_x", tw.disp_x, true},
      {"disp_px", tw.disp_px, true},
      {"disp_y", tw.disp_y, true},
      {"disp_py", tw.disp_py, true},
      {"disp_z", tw.disp_z, true},
    };
    for (const auto &c : checks)
      if (!c.ok || !std::isfinite(c.value)) {
        Quolvar::error(Quolvar::ErrorKind::Argument)
            << who << ": the Twiss parameters give no real particle (" << c.name << " = " << c.value
            << ")\n";
        return false;
      }
    return true;
  }

  // The cut-off is a number of sigmas: a NaN or infinite one is no cut-off and is refused before
  // any draw (the quasi-random form would build a profile table without a finite end).
  bool finite_cut(const char *who, double cut)
  {
    if (std::isfinite(cut))
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << who << ": the cut-off cut = " << cut << " sigmas must be a finite number; no bunch is made\n";
    return false;
  }

  // A phase space with a value that is not finite anywhere (spreads that combine into no real
  // momentum, or finite parameters whose products overflow: an emittance or a reference momentum
  // near the largest double) is refused as a whole rather than counted as good particles.
  bool all_real(const char *who, const MatrixNd &M)
  {
    for (Eigen::Index i = 0; i < M.rows(); ++i)
      for (Eigen::Index j = 0; j < M.cols(); ++j)
        if (!std::isfinite(M(i, j))) {
          Quolvar::error(Quolvar::ErrorKind::Argument) << who << ": the Twiss parameters give no real particle\n";
          return false;
        }
    return true;
  }
}

MatrixNd make_twiss_plane(double beta, double alpha, double emittance, size_t n, double cut)
{
  MatrixNd M = MatrixNd::Zero(n, 2);
  if (beta == 0.0)
    return M;
  const double s1 = std::sqrt(emittance * beta);  // [mm]
  const double s2 = std::sqrt(emittance / beta);  // [mrad]
  for (size_t i = 1; i < n; ++i) {
    const double g1 = draw_normal(cut);
    const double g2 = draw_normal(cut);
    M(i, 0) = s1 * g1;
    M(i, 1) = (g2 - alpha * g1) * s2;
  }
  center_all_but_first_row(M);
  scale_to_emittance(M, emittance);
  return M;
}

MatrixNd make_twiss_plane_QR(double beta, double alpha, double emittance, const VectorNd &a, const VectorNd &b)
{
  const size_t n = size_t(a.size());
  MatrixNd M = MatrixNd::Zero(n, 2);
  if (beta == 0.0)
    return M;
  const double s1 = std::sqrt(emittance * beta), s2 = std::sqrt(emittance / beta);
  for (size_t i = 0; i < n; ++i) {
    M(i, 0) = s1 * a[i];
    M(i, 1) = (b[i] - alpha * a[i]) * s2;
  }
  scale_to_emittance(M, emittance);
  return M;
}

MatrixNd twiss_phase_space(double mass, double population, double Q, double P_ref, Bunch6d_twiss tw, size_t n,
                           double cut)
{
  Quolvar::check_size("Bunch6d", "n", n, sizeof(Particle));
  if (!finite_cut("Bunch6d", cut) ||
      !real_particles("Bunch6d", mass, population, Q, P_ref, tw, {"sigma_t", "sigma_pt", tw.sigma_t, tw.sigma_pt}))
    return MatrixNd(0, 10);
  const TwissPlanes p = draw_twiss_planes(tw, tw.sigma_t, tw.sigma_pt, P_ref / mass, n, cut);
  MatrixNd M = assemble_s_based(mass, population, Q, P_ref, tw, p.l.K, p.X, p.Y, p.L);
  return all_real("Bunch6d", M) ? M : MatrixNd(0, 10);
}

MatrixNd twiss_phase_space(double mass, double population, double Q, double P_ref, Bunch6dT_twiss tw, size_t n,
                           double cut)
{
  Quolvar::check_size("Bunch6dT", "n", n, sizeof(ParticleT));
  if (!finite_cut("Bunch6dT", cut) ||
      !real_particles("Bunch6dT", mass, population, Q, P_ref, tw, {"sigma_z", "sigma_pz", tw.sigma_z, tw.sigma_pz}))
    return MatrixNd(0, 9);
  const TwissPlanes planes = draw_twiss_planes(tw, tw.sigma_z, tw.sigma_pz, P_ref / mass, n, cut);
  const MatrixNd &X = planes.X, &Y = planes.Y, &L = planes.L;
  const Longitudinal &l = planes.l;
  const double N = population / double(n);
  MatrixNd M(n, 9);
  for (size_t i = 0; i < n; ++i) {
    const double d = L(i, 1);
    // The transverse momenta scale the angles with P_ref, not with the particle's own Pz.
    M(i, 0) = X(i, 0) + tw.disp_x * d;
    M(i, 1) = P_ref * (X(i, 1) + tw.disp_px * d) * permil;
    M(i, 2) = Y(i, 0) + tw.disp_y * d;
    M(i, 3) = P_ref * (Y(i, 1) + tw.disp_py * d) * permil;
    M(i, 4) = L(i, 0) + tw.disp_z * d;
    M(i, 5) = P_ref * (d - l.K * L(i, 0) + permil_in_one) * permil;
    M(i, 6) = mass;
    M(i, 7) = Q;
    M(i, 8) = N;
  }
  return all_real("Bunch6dT", M) ? M : MatrixNd(0, 9);
}

MatrixNd twiss_phase_space_QR(double mass, double population, double Q, double P_ref, Bunch6d_twiss tw, size_t n,
                              double cut)
{
  Quolvar::check_size("Bunch6d_QR", "n", n, sizeof(Particle));
  if (!finite_cut("Bunch6d_QR", cut) || n == 0 ||
      !real_particles("Bunch6d_QR", mass, population, Q, P_ref, tw, {"sigma_t", "sigma_pt", tw.sigma_t, tw.sigma_pt}))
    return MatrixNd(0, 10);
  const double betagamma = P_ref / mass;
  const Longitudinal l =
    complete_longitudinal(tw.emitt_z, tw.alpha_z, tw.beta_z, tw.sigma_t, tw.sigma_pt, betagamma);
  if (cut <= 0.0)
    cut = default_qr_cut;
  cut = std::fmin(cut, widest_qr_cut);
  const MatrixNd U = qrand(n, 6, "halton");
  const MatrixNd T = gauss(1.0, cut, profile_points);
  VectorNd R[6];
  for (size_t k = 0; k < 6; ++k) {
    R[k] = randPDF(T, U, k, true);  // row 0 lands on the centre of every dimension
    if (size_t(R[k].size()) != n)  // a profile that cannot be sampled (reported by randPDF)
      return MatrixNd(0, 10);
  }
  const MatrixNd X = make_twiss_plane_QR(tw.beta_x, tw.alpha_x, tw.emitt_x / betagamma, R[0], R[1]);
  const MatrixNd Y = make_twiss_plane_QR(tw.beta_y, tw.alpha_y, tw.emitt_y / betagamma, R[2], R[3]);
  MatrixNd L(n, 2);
  for (size_t i = 0; i < n; ++i) {
    L(i, 0) = l.s_t >= 0.0 ? l.s_t * R[4][i] : (U(i, 4) - 0.5) * l.s_t;
    L(i, 1) = l.s_p >= 0.0 ? l.s_p * R[5][i] : (U(i, 5) - 0.5) * l.s_p;
  }
  MatrixNd M = assemble_s_based(mass, population, Q, P_ref, tw, l.K, X, Y, L);
  return all_real("Bunch6d_QR", M) ? M : MatrixNd(0, 10);
}

Bunch6d::Bunch6d(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n, double cut)
  : Bunch6d(twiss_phase_space(mass, population, Q, P_ref, twiss, n, cut), 0.0)
{
}

Bunch6dT::Bunch6dT(double mass, double population, double Q, double P_ref, Bunch6dT_twiss twiss, size_t n,
                   double cut)
  : Bunch6dT(twiss_phase_space(mass, population, Q, P_ref, twiss, n, cut))
{
}

Bunch6d Bunch6d_QR(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n, double cut)
{
  return Bunch6d(twiss_phase_space_QR(mass, population, Q, P_ref, twiss, n, cut), 0.0);
}
