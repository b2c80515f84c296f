// Sampling of a bunch from a checked generator record: positions, momenta, population,
// correlations, dispersion and offsets.
#include "Bunch6dT_Generator.hh"

#include <cmath>
#include <vector>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "Particle.hh"
#include "Profiles.hh"
#include "RandomMatrices.hh"
#include "constants.hh"
#include "messages.hh"

namespace {
  constexpr double sqrt_3 = 1.7320508075688772;
  constexpr double sqrt_5 = 2.23606797749979;
  constexpr double sqrt_2 = 1.4142135623730951;
  constexpr double two_pi = 6.283185307179586;
  // Radius scale of the radial parabola that gives rms sigma in x and in y.
  constexpr double radial_parabola_scale = 1.5448;
  constexpr double third = 0.3333333333333333;
  constexpr double fd_transverse_power = 0.2;  // exponent of the transverse scale of fd_300
  constexpr double keV_per_MeV = 1000.0;
  constexpr double eV_per_MeV = 1e6;
  constexpr double mm_per_m = 1000.0;
  constexpr double mrad_per_rad = 1000.0;
  constexpr size_t profile_points = 1001;

  // Column indices of the uniform numbers.
  enum { U_x = 0, U_y = 1, U_z = 2, U_px = 3, U_py = 4, U_ekin = 5, U_fd = 6 };
  // Columns of the phase space.
  enum { M_x = 0, M_px = 1, M_y = 2, M_py = 3, M_z = 4, M_pz = 5, M_mass = 6, M_Q = 7, M_N = 8, M_t = 9 };

  // Samples column c of U through profile P; false (after randPDF's error line) when the
  // profile cannot be inverted.
  bool sample(const MatrixNd &P, const MatrixNd &U, size_t c, VectorNd &out)
  {
    out = randPDF(P, U, c, false);
    return size_t(out.size()) == size_t(U.rows());
  }

  // Density in s = (rho/sigma)^2 of a circularly symmetric generalised Gaussian
  // exp(-(rho/(sqrt(2) sigma))^power) cut at rho = cut sigma: exp(-(s/2)^(power/2)) on [0, cut^2].
  // For power 2, s is exponential with mean 2 and x, y are normal with rms sigma.
  MatrixNd radial_gauss_profile(double cut, double power)
  {
    return generalized_hgauss(sqrt_2, cut * cut / sqrt_2, power / 2.0, profile_points);
  }

  bool radial(const MatrixNd &P, double R, const MatrixNd &U, size_t c_radius, size_t c_azimuth,
              std::vector<double> &a, std::vector<double> &b)
  {
    VectorNd s;
    if (!sample(P, U, c_radius, s))
      return false;
    // The profile is the density in s = (rho/R)^2.
    for (size_t i = 0; i < a.size(); ++i) {
      const double rho = R * std::sqrt(s[i]);
      const double phi = two_pi * U(i, c_azimuth);
      a[i] = rho * std::cos(phi);
      b[i] = rho * std::sin(phi);
    }
    return true;
  }

  bool separate_position(const std::string &dist, double sig, double cut, double shape, double l, double r,
                         const MatrixNd &U, size_t c, std::vector<double> &out)
  {
    VectorNd s;
    double scale = 1.0;
    if (dist == "uniform") {
      if (!sample(uniform(1.0, profile_points), U, c, s))
        return false;
      scale = sqrt_3 * sig;
    } else if (dist == "gaussian") {
      if (!sample(generalized_gauss(sig, cut, shape, profile_points), U, c, s))
        return false;
    } else if (dist == "plateau") {
      if (!sample(plateau(l, r, profile_points), U, c, s))
        return false;
    } else if (dist == "parabola") {
      if (!sample(parabola(sig, profile_points), U, c, s))
        return false;
    } else
      return true;
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = scale * s[i];
    return true;
  }
}

bool make_bunch_positions(Bunch6dT_Generator &g, MatrixNd &M, const MatrixNd &U)
{
  const size_t n = size_t(M.rows());
  std::vector<double> x(n, 0.0), y(n, 0.0), z(n, 0.0), t(n, 0.0);
  if (g.cathode)
    g.sig_z = g.lz = g.rz = 0.0;
  else
    g.sig_t = g.lt = 0.0;

  if (g.dist_z == "uniform-ellipsoid") {
    // Semi-axes: sqrt(3) times the rms sizes for a cathode, sqrt(5) in flight.
    const double k = g.cathode ? sqrt_3 : sqrt_5;
    const double a = k * g.sig_x, b = k * g.sig_y, c = k * (g.cathode ? g.sig_t : g.sig_z);
    const MatrixNd P = huniform(1.0, profile_points);
    VectorNd u0, u1, u2;
    if (!sample(P, U, U_x, u0) || !sample(P, U, U_y, u1) || !sample(P, U, U_z, u2))
      return false;
    for (size_t i = 0; i < n; ++i) {
      const double r = std::pow(u0[i], third);  // uniform in volume
      const double phi = two_pi * u1[i];
      const double theta = std::acos(2.0 * u2[i] - 1.0);
      x[i] = a * r * std::sin(theta) * std::cos(phi);
      y[i] = b * r * std::sin(theta) * std::sin(phi);
      if (g.cathode)
        t[i] = c * r * std::cos(theta) * Quolvar::ns;
      else
        z[i] = c * r * std::cos(theta);
    }
  } else {
    std::vector<double> &l = g.cathode ? t : z;
    const double unit = g.cathode ? Quolvar::ns : 1.0;  // times in ns become mm/c
    const double sig = g.cathode ? g.sig_t : g.sig_z;
    const double len = g.cathode ? g.lt : g.lz, rise = g.cathode ? g.rt : g.rz;
    const double cut = g.cathode ? g.c_sig_t : g.c_sig_z, shape = g.cathode ? g.shape_t : g.shape_z;
    if (!separate_position(g.dist_z, sig, cut, shape, len, rise, U, U_z, l))
      return false;
    for (double &v : l)
      v *= unit;

    if (g.dist_x == "radial-uniform") {
      if (!radial(huniform(1.0, profile_points), 2.0 * g.sig_x, U, U_x, U_y, x, y))
        return false;
    } else if (g.dist_x == "radial-gaussian") {
      if (!radial(radial_gauss_profile(g.c_sig_x, g.shape_x), g.sig_x, U, U_x, U_y, x, y))
        return false;
    } else if (g.dist_x == "radial-parabola") {
      if (!radial(hparabola(1.0, profile_points), radial_parabola_scale * g.sig_x, U, U_x, U_y, x, y))
        return false;
    } else if (g.dist_x == "radial-plateau") {
      if (!radial(hplateau(1.0, g.rx / g.lx, profile_points), g.lx, U, U_x, U_y, x, y))
        return false;
    } else {
      if (!separate_position(g.dist_x, g.sig_x, g.c_sig_x, g.shape_x, g.lx, g.rx, U, U_x, x) ||
          !separate_position(g.dist_y, g.sig_y, g.c_sig_y, g.shape_y, g.ly, g.ry, U, U_y, y))
        return false;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    M(i, M_x) = x[i];
    M(i, M_y) = y[i];
    M(i, M_z) = z[i];
    M(i, M_t) = t[i];
  }
  return true;
}

// An isotropic momentum: one magnitude (kinetic energy le), uniform polar cosine over the forward
// half-sphere.
static bool sample_isotropic(const Bunch6dT_Generator &g, const MatrixNd &U, std::vector<double> &px,
                             std::vector<double> &py, std::vector<double> &dpz)
{
  const size_t n = px.size();
  const double mass = g.mass;  // [MeV/c^2]
  const double P = std::sqrt(g.le * g.le + 2.0 * g.le * mass * keV_per_MeV) / keV_per_MeV;
  VectorNd c;
  if (!sample(huniform(1.0, profile_points), U, U_px, c))
    return false;
  for (size_t i = 0; i < n; ++i) {
    const double pz = P * c[i];
    const double p_perp = std::sqrt(std::fmax(P * P - pz * pz, 0.0));
    const double phi = two_pi * U(i, U_py);
    px[i] = p_perp * std::cos(phi);
    py[i] = p_perp * std::sin(phi);
    dpz[i] = std::hypot(g.p_ref, pz) - g.p_ref;
  }
  return true;
}

// Photo-electrons of a Fermi-Dirac distribution at 300 K with the excess energy e_photon - phi_eff.
static bool sample_fermi_dirac(const Bunch6dT_Generator &g, const MatrixNd &U, std::vector<double> &px,
                               std::vector<double> &py, std::vector<double> &dpz)
{
  const size_t n = px.size();
  const double mass = g.mass;                // [MeV/c^2]
  const double dE = g.e_photon - g.phi_eff;  // [eV] excess energy of the photo-electrons
  if (dE <= 0.0) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "e_photon-phi_eff <0 it is not possible to extract electron\n";
    return false;
  }
  const MatrixNd Ph = huniform(1.0, profile_points);
  VectorNd a3, a4, a5, a6;
  if (!sample(Ph, U, U_px, a3) || !sample(Ph, U, U_py, a4) || !sample(Ph, U, U_ekin, a5) || !sample(Ph, U, U_fd, a6))
    return false;
  for (size_t i = 0; i < n; ++i) {
    const double E = std::sqrt(a3[i]) * dE / eV_per_MeV;  // [MeV]
    const double P = std::sqrt(E * E + 2.0 * E * mass);
    const double phi = two_pi * a4[i];
    const double theta = std::acos(a5[i]);
    const double w = std::pow(a6[i], fd_transverse_power);
    const double p_perp = w * P * std::sin(theta);
    px[i] = p_perp * std::cos(phi);
    py[i] = p_perp * std::sin(phi);
    const double pz = std::sqrt(std::fmax(P * P - px[i] * px[i] - py[i] * py[i], 0.0));
    dpz[i] = std::hypot(g.p_ref, pz) - g.p_ref;
  }
  return true;
}

// The transverse momenta px, py [MeV/c]: joint radial forms or one form per plane.
static bool sample_transverse_momenta(const Bunch6dT_Generator &g, const MatrixNd &U, std::vector<double> &px,
                                      std::vector<double> &py)
{
  const size_t n = px.size();
  if (g.dist_px == "radial-uniform")
    return radial(huniform(1.0, profile_points), 2.0 * g.sig_px / keV_per_MeV, U, U_px, U_py, px, py);
  if (g.dist_px == "radial-gaussian")
    return radial(radial_gauss_profile(g.c_sig_px, 2.0), g.sig_px / keV_per_MeV, U, U_px, U_py, px, py);
  if (g.dist_px == "radial-parabola")
    return radial(hparabola(1.0, profile_points), radial_parabola_scale * g.sig_px / keV_per_MeV, U, U_px, U_py, px,
                  py);
  if (g.dist_px == "radial-plateau")
    return radial(hplateau(1.0, g.rpx / g.lpx, profile_points), g.lpx / keV_per_MeV, U, U_px, U_py, px, py);
  auto separate = [&](const std::string &dist, double sig, double cut, double l, double r, size_t c,
                      std::vector<double> &out) {
    VectorNd s;
    bool sampled = true;
    if (dist == "uniform")
      sampled = sample(uniform(sqrt_3 * sig / keV_per_MeV, profile_points), U, c, s);
    else if (dist == "gaussian")
      sampled = sample(gauss(sig / keV_per_MeV, cut, profile_points), U, c, s);
    else if (dist == "plateau")
      sampled = sample(plateau(l / keV_per_MeV, r / keV_per_MeV, profile_points), U, c, s);
    else if (dist == "parabola")
      sampled = sample(parabola(sig / keV_per_MeV, profile_points), U, c, s);
    else
      return true;
    if (sampled)
      for (size_t i = 0; i < n; ++i)
        out[i] = s[i];
    return sampled;
  };
  return separate(g.dist_px, g.sig_px, g.c_sig_px, g.lpx, g.rpx, U_px, px) &&
         separate(g.dist_py, g.sig_py, g.c_sig_py, g.lpy, g.rpy, U_py, py);
}

// Kinetic energy: it fixes the total momentum; pz - p_ref [MeV/c] takes what the transverse
// momenta leave.
static bool sample_longitudinal_momenta(const Bunch6dT_Generator &g, const MatrixNd &U, const std::vector<double> &px,
                                        const std::vector<double> &py, std::vector<double> &dpz)
{
  const size_t n = px.size();
  const double mass = g.mass;  // [MeV/c^2]
  MatrixNd P;
  if (g.dist_pz == "uniform")
    P = uniform(sqrt_3 * g.sig_ekin / keV_per_MeV, profile_points);
  else if (g.dist_pz == "plateau")
    P = plateau(g.le / keV_per_MeV, g.re / keV_per_MeV, profile_points);
  else if (g.dist_pz == "parabola")
    P = parabola(g.sig_ekin / keV_per_MeV, profile_points);
  else if (g.dist_pz == "gaussian")
    P = gauss(g.sig_ekin / keV_per_MeV, g.c_sig_ekin, profile_points);
  if (P.rows() == 0)
    return true;
  VectorNd delta;  // [MeV]
  if (!sample(P, U, U_ekin, delta))
    return false;
  for (size_t i = 0; i < n; ++i) {
    const double E = g.ref_ekin + delta[i];
    // A row without a real momentum fails the whole bunch: no particle is left at a momentum it
    // was not drawn with.
    if (E < 0.0) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << "the kinetic energy is not enough to create given energy spread\n";
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "particle " << i << " would have the kinetic energy ref_ekin + " << delta[i] * keV_per_MeV << " keV = "
          << E << " MeV < 0 (ref_ekin = " << g.ref_ekin << " MeV, sig_ekin = " << g.sig_ekin << " keV, le = " << g.le
          << " keV): the energy spread must stay well below the kinetic energy\n";
      return false;
    }
    const double P2 = E * E + 2.0 * E * mass;
    const double pz2 = P2 - px[i] * px[i] - py[i] * py[i];
    if (pz2 < 0.0) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "the kinetic energy is too small or the transverse momentum is too large\n";
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "particle " << i << ": the transverse momentum " << std::hypot(px[i], py[i]) * keV_per_MeV
          << " keV/c exceeds the momentum " << std::sqrt(P2) * keV_per_MeV << " keV/c of its kinetic energy " << E
          << " MeV (ref_ekin = " << g.ref_ekin << " MeV, sig_px = " << g.sig_px << " keV/c, sig_py = " << g.sig_py
          << " keV/c): the transverse spread must stay well below the momentum\n";
      return false;
    }
    dpz[i] = std::sqrt(pz2) - g.p_ref;
  }
  return true;
}

// The momenta of the particles from the uniform numbers U: px, py [MeV/c] and pz - p_ref [MeV/c]
// (dpz), by the kinetic-energy distribution (isotropic, Fermi-Dirac, or the transverse forms with
// an energy spread). false after an error line.
static bool sample_momenta(const Bunch6dT_Generator &g, const MatrixNd &U, std::vector<double> &px,
                           std::vector<double> &py, std::vector<double> &dpz)
{
  if (g.dist_pz == "isotropic")
    return sample_isotropic(g, U, px, py, dpz);
  if (g.dist_pz == "fd_300")
    return sample_fermi_dirac(g, U, px, py, dpz);
  return sample_transverse_momenta(g, U, px, py) && sample_longitudinal_momenta(g, U, px, py, dpz);
}

MatrixNd make_bunch(Bunch6dT_Generator g, size_t n)
{
  // Every missing field at once: the momentum fields are checked before sampling too (with the
  // sizes as given; the sampled ones replace them below), whatever the positions' check found.
  const bool positions_ok = check_generator_parameters(g, n);
  if (n == 0 || g.mass == 0.0 || g.q_total <= 0.0)  // nothing further to check against
    return MatrixNd();
  Bunch6dT_Generator probe = g;
  probe.verbosity = 0;
  if (!check_momentum_parameters(probe) || !positions_ok)
    return MatrixNd();
  MatrixNd M = MatrixNd::Zero(n, 10);
  const MatrixNd U = g.noise_reduc ? qrand(n, 7, g.rand_generator) : randu(n, 7);
  if (size_t(U.rows()) != n)
    return MatrixNd();
  if (!make_bunch_positions(g, M, U))
    return MatrixNd();

  // Emittances become momentum spreads with the sizes actually sampled.
  g.sig_x = M.get_std_column(M_x);
  g.sig_y = M.get_std_column(M_y);
  g.sig_z = M.get_std_column(M_z);
  g.sig_t = M.get_std_column(M_t) / Quolvar::ns;
  if (!check_momentum_parameters(g))
    return MatrixNd();

  std::vector<double> px(n, 0.0), py(n, 0.0), dpz(n, 0.0);  // [MeV/c]
  if (!sample_momenta(g, U, px, py, dpz))
    return MatrixNd();
  const double mass = g.mass;  // [MeV/c^2]
  for (size_t i = 0; i < n; ++i) {
    M(i, M_px) = px[i];
    M(i, M_py) = py[i];
    M(i, M_pz) = g.p_ref + dpz[i];
  }

  g.nmacro = g.q_total * Quolvar::nC / double(n);
  for (size_t i = 0; i < n; ++i) {
    M(i, M_mass) = mass;
    M(i, M_Q) = g.charge;
    M(i, M_N) = g.nmacro;
  }

  if (g.cor_px != 0.0 || g.cor_py != 0.0 || g.cor_ekin != 0.0) {
    if (g.cor_ekin != 0.0 && g.cathode) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "it is not possible to introduce longitudinal correlation for zero bunch length\n";
      return MatrixNd();
    }
    const double x_mean = M.col(M_x).mean(), y_mean = M.col(M_y).mean(), z_mean = M.col(M_z).mean();
    // Offset in units of the rms size; a plane without extent has no offsets to correlate with.
    auto normalised = [](double offset, double rms) { return rms != 0.0 ? offset / rms : 0.0; };
    const double m = keV_per_MeV * mass;  // [keV]
    for (size_t i = 0; i < n; ++i) {
      double &pxi = M(i, M_px), &pyi = M(i, M_py), &pzi = M(i, M_pz);
      const double p = Quolvar::scaled_norm(pxi, pyi, pzi);  // [MeV/c] before the changes of this row
      if (g.cor_px != 0.0)
        pxi += g.cor_px * p * normalised(M(i, M_x) - x_mean, g.sig_x) / mrad_per_rad;
      if (g.cor_py != 0.0)
        pyi += g.cor_py * p * normalised(M(i, M_y) - y_mean, g.sig_y) / mrad_per_rad;
      if (g.cor_ekin != 0.0) {
        const double E_kin = (std::hypot(keV_per_MeV * p, m) - m) + g.cor_ekin * normalised(M(i, M_z) - z_mean, g.sig_z);  // [keV]
        const double Q2 = E_kin * E_kin + 2.0 * E_kin * m;  // [keV^2/c^2]
        const double pz2 = Q2 / (keV_per_MeV * keV_per_MeV) - pxi * pxi - pyi * pyi;
        if (Q2 < 0.0 || pz2 < 0.0) {
          Quolvar::error(Quolvar::ErrorKind::Argument)
              << "the energy is too low or energy spread to high to create chirp\n";
          return MatrixNd();
        }
        pzi = std::sqrt(pz2);
      }
    }
  }

  if (g.disp_x != 0.0 || g.disp_y != 0.0) {
    const double p_mean = Quolvar::scaled_norm(M.col(M_px).mean(), M.col(M_py).mean(), M.col(M_pz).mean());
    if (p_mean == 0.0) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << "dispersion needs a bunch with a non-zero mean momentum\n";
      return MatrixNd();
    }
    for (size_t i = 0; i < n; ++i) {
      const double d = (Quolvar::scaled_norm(M(i, M_px), M(i, M_py), M(i, M_pz)) - p_mean) / p_mean;
      if (g.disp_x != 0.0)
        M(i, M_x) += mm_per_m * g.disp_x * d;
      if (g.disp_y != 0.0)
        M(i, M_y) += mm_per_m * g.disp_y * d;
    }
  }

  for (size_t i = 0; i < n; ++i) {
    if (g.x_off != 0.0)
      M(i, M_x) += g.x_off;
    if (g.y_off != 0.0)
      M(i, M_y) += g.y_off;
    if (g.ref_zpos != 0.0)
      M(i, M_z) += g.ref_zpos;
    if (g.ref_clock != 0.0)
      M(i, M_t) += g.ref_clock * Quolvar::ns;
  }
  return M;
}

Bunch6dT::Bunch6dT(const Bunch6dT_Generator &generator, size_t n) : Bunch6dT(make_bunch(generator, n))
{
  cathode = generator.cathode;
}

Bunch6d::Bunch6d(const Bunch6dT_Generator &generator, size_t n)
{
  if (!generator.cathode) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Bunch6d() can only generate cathode-like beams\n";
    return;
  }
  const MatrixNd M = make_bunch(generator, n);
  const size_t rows = size_t(M.rows());
  if (rows == 0)
    return;
  // Slopes and total momentum from the momentum vector; the emission time is the arrival time.
  MatrixNd X(rows, 9);
  for (size_t i = 0; i < rows; ++i) {
    const double px = M(i, M_px), py = M(i, M_py), pz = M(i, M_pz);
    X(i, 0) = M(i, M_x);
    X(i, 1) = mrad_per_rad * px / pz;
    X(i, 2) = M(i, M_y);
    X(i, 3) = mrad_per_rad * py / pz;
    X(i, 4) = M(i, M_t);
    X(i, 5) = Quolvar::scaled_norm(px, py, pz);
    X(i, 6) = M(i, M_mass);
    X(i, 7) = M(i, M_Q);
    X(i, 8) = M(i, M_N);
  }
  set_phase_space(X);
  S = generator.ref_zpos;  // taken unscaled as S [m]
  cathode_S = S;
}
