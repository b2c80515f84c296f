#include "TwissBunch.hh"

#include <cmath>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "KahanSum.hh"
#include "Profiles.hh"
#include "RandomMatrices.hh"
#include "rng.hh"

namespace {
  constexpr double permil = 1e-3;       // the longitudinal spreads and chirps are in 1e-3
  constexpr double permil_in_one = 1000.0;
  constexpr double default_qr_cut = 6;  // [sigmas] cut of Bunch6d_QR when none is given
  constexpr size_t profile_points = 1001;

  // One standard-normal deviate; with cut > 0 deviates beyond the cut are drawn again.
  double draw_normal(double cut)
  {
    double g;
    do
      g = Quolvar::rng_gaussian(1.0);
    while (cut > 0.0 && std::fabs(g) > cut);
    return g;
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
    const double e = std::sqrt(c00 * c11 - c01 * c01);
    if (e == 0.0)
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

  // s-based particles: the energy carries the chirped deviation d - K t, the dispersions d.
  MatrixNd assemble_s_based(double mass, double population, double Q, double P_ref, const Bunch6d_twiss &tw,
                            double K, const MatrixNd &X, const MatrixNd &Y, const MatrixNd &L)
  {
    const size_t n = size_t(L.rows());
    const double E_ref = std::hypot(mass, P_ref);  // [MeV] total reference energy
    const double N = population / double(n);
    MatrixNd M(n, 10);
    for (size_t i = 0; i < n; ++i) {
      const double d = L(i, 1);
      const double E = E_ref + P_ref * (d - K * L(i, 0)) * permil;
      M(i, 0) = X(i, 0) + tw.disp_x * d;
      M(i, 1) = X(i, 1) + tw.disp_px * d;
      M(i, 2) = Y(i, 0) + tw.disp_y * d;
      M(i, 3) = Y(i, 1) + tw.disp_py * d;
      M(i, 4) = L(i, 0) + tw.disp_z * d;
      M(i, 5) = std::sqrt((E + mass) * (E - mass));
      M(i, 6) = mass;
      M(i, 7) = Q;
      M(i, 8) = N;
      M(i, 9) = double(i);
    }
    return M;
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
  const TwissPlanes p = draw_twiss_planes(tw, tw.sigma_t, tw.sigma_pt, P_ref / mass, n, cut);
  return assemble_s_based(mass, population, Q, P_ref, tw, p.l.K, p.X, p.Y, p.L);
}

MatrixNd twiss_phase_space(double mass, double population, double Q, double P_ref, Bunch6dT_twiss tw, size_t n,
                           double cut)
{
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
  return M;
}

MatrixNd twiss_phase_space_QR(double mass, double population, double Q, double P_ref, Bunch6d_twiss tw, size_t n,
                              double cut)
{
  if (n == 0)
    return MatrixNd(0, 10);
  const double betagamma = P_ref / mass;
  const Longitudinal l =
    complete_longitudinal(tw.emitt_z, tw.alpha_z, tw.beta_z, tw.sigma_t, tw.sigma_pt, betagamma);
  if (cut <= 0.0)
    cut = default_qr_cut;
  const MatrixNd U = qrand(n, 6, "halton");
  const MatrixNd T = gauss(1.0, cut, profile_points);
  VectorNd R[6];
  for (size_t k = 0; k < 6; ++k)
    R[k] = randPDF(T, U, k, true);  // row 0 lands on the centre of every dimension
  const MatrixNd X = make_twiss_plane_QR(tw.beta_x, tw.alpha_x, tw.emitt_x / betagamma, R[0], R[1]);
  const MatrixNd Y = make_twiss_plane_QR(tw.beta_y, tw.alpha_y, tw.emitt_y / betagamma, R[2], R[3]);
  MatrixNd L(n, 2);
  for (size_t i = 0; i < n; ++i) {
    L(i, 0) = l.s_t >= 0.0 ? l.s_t * R[4][i] : (U(i, 4) - 0.5) * l.s_t;
    L(i, 1) = l.s_p >= 0.0 ? l.s_p * R[5][i] : (U(i, 5) - 0.5) * l.s_p;
  }
  return assemble_s_based(mass, population, Q, P_ref, tw, l.K, X, Y, L);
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
