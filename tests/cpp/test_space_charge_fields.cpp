// The particle-in-cell engine against the analytic field of a three-dimensional Gaussian bunch
// and of a uniform ellipsoid, in the rest frame and boosted (gamma up to 500, rest-frame aspect
// ratios from 1:10 to 1000:1), cold and warm; the Green's function of long cells against an
// independent quadrature; thread-count independence and the velocity-slice edges; the
// doubled-mesh convolution against a direct sum over the charges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_integration.h>

#include "GreensFunction.hh"
#include "HockneyConvolution.hh"
#include "Quolvar.hh"
#include "SpaceCharge_PIC.hh"
#include "VelocitySlices.hh"
#include "test_support.hh"

namespace {
  constexpr double K = 1.439964485044516e-9;  // [MeV/m] Coulomb force of two e at 1 mm
  constexpr double mrad = 1e-3;
  const double me = Quolvar::electronmass;

  // Integral over [0, inf) of f by GSL's adaptive rule, to 1e-10 relative.
  template <typename Fn>
  double integrate(Fn f)
  {
    gsl_integration_workspace *w = gsl_integration_workspace_alloc(400);
    gsl_function F;
    F.function = [](double s, void *p) { return (*static_cast<Fn *>(p))(s); };
    F.params = &f;
    double result = 0.0, error = 0.0;
    gsl_integration_qagiu(&F, 0.0, 0.0, 1e-10, 400, w, &result, &error);
    gsl_integration_workspace_free(w);
    return result;
  }

  // Rest-frame field of a Gaussian charge of unit total and rms sizes sig [mm], per the Coulomb
  // constant: E_i = (2/sqrt(pi)) x_i int_0^inf 2 s^2 exp(-sum_j x_j^2 s^2/(1 + 2 s^2 sig_j^2))
  //   / ((1 + 2 s^2 sig_i^2) prod_j sqrt(1 + 2 s^2 sig_j^2)) ds   [1/mm^2]
  // (1/r = (2/sqrt(pi)) int exp(-r^2 s^2) ds, convolved with the Gaussian).
  StaticVector<3> gaussian_field(const StaticVector<3> &r, const double sig[3])
  {
    StaticVector<3> E;
    for (int c = 0; c < 3; ++c) {
      if (r[c] == 0.0)
        continue;
      E[c] = 2.0 / std::sqrt(M_PI) * r[c] * integrate([&](double s) {
               const double s2 = s * s;
               double expo = 0.0, prod = 1.0;
               for (int j = 0; j < 3; ++j) {
                 const double a = 1.0 + 2.0 * s2 * sig[j] * sig[j];
                 expo += r[j] * r[j] * s2 / a;
                 prod *= std::sqrt(a);
               }
               return 2.0 * s2 * std::exp(-expo) / ((1.0 + 2.0 * s2 * sig[c] * sig[c]) * prod);
             });
    }
    return E;
  }

  struct Fit {
    double slope[3];  // least-squares slope of each force component against the reference
    double rms[3];    // rms deviation relative to the reference's rms
    double ratio[3];  // rms of the component over the reference's rms
  };

  Fit fit(const std::vector<StaticVector<3>> &F, const std::vector<StaticVector<3>> &ref)
  {
    Fit f{};
    for (int c = 0; c < 3; ++c) {
      double fr = 0.0, rr = 0.0, dd = 0.0;
      for (size_t i = 0; i < F.size(); ++i) {
        fr += F[i][c] * ref[i][c];
        rr += ref[i][c] * ref[i][c];
        dd += (F[i][c] - ref[i][c]) * (F[i][c] - ref[i][c]);
      }
      f.slope[c] = fr / rr;
      f.rms[c] = std::sqrt(dd / rr);
      double ff = 0.0;
      for (size_t i = 0; i < F.size(); ++i)
        ff += F[i][c] * F[i][c];
      f.ratio[c] = std::sqrt(ff / rr);
    }
    return f;
  }

  // A Gaussian electron bunch at one time, moving along z with gamma, rest-frame rms sizes
  // sig [mm] (lab length sig[2]/gamma), rms angles sigma_angle [rad] (x' and y'), total charge
  // Qtot [e]; n particles. Particles are drawn in the rest frame; a few probes (N = 0, no source)
  // sit outside the bunch at 4.5 rest-frame sigma.
  struct GaussCase {
    double gamma;
    double sig_r, sig_z;  // [mm] rest frame
    double angle;         // [rad] rms of x' and y'
    const char *name;
    bool s_based = false;  // given to the engine as a Bunch6d at one position
  };
  std::ostream &operator<<(std::ostream &os, const GaussCase &c) { return os << c.name; }

  struct Comparison {
    Fit inside, outside;
  };

  Comparison compare_gaussian(const GaussCase &c, size_t n, size_t mesh, size_t samples)
  {
    const double Qtot = -6.241509074460763e9;  // [e] 1 nC of electrons
    const double gamma = c.gamma, beta = std::sqrt(1.0 - 1.0 / (gamma * gamma));
    const double Pz = me * gamma * beta;  // [MeV/c]
    const double sig[3] = {c.sig_r, c.sig_r, c.sig_z};
    const size_t probes = 200;
    std::mt19937 g(1234);
    std::normal_distribution<double> gauss;
    Bunch6dT b(n + probes);
    std::vector<StaticVector<3>> rest(n + probes);
    // z by stratified sampling (one particle per quantile stratum, strata in random order): the
    // line density then carries almost no noise, which the longitudinal field of a long bunch,
    // its derivative, would otherwise amplify; x and y are plain random.
    std::vector<size_t> stratum(n);
    for (size_t i = 0; i < n; ++i)
      stratum[i] = i;
    std::shuffle(stratum.begin(), stratum.end(), g);
    std::uniform_real_distribution<double> flat(0.0, 1.0);
    for (size_t i = 0; i < n + probes; ++i) {
      auto &p = b.get_particles()[i];
      const double zq = i < n ? gsl_cdf_ugaussian_Pinv((double(stratum[i]) + flat(g)) / double(n)) : 0.0;
      StaticVector<3> r(sig[0] * gauss(g), sig[1] * gauss(g), sig[2] * zq);
      if (i >= n) {  // a probe: a random direction at 4.5 sigma (in units of each axis' sigma)
        StaticVector<3> u(gauss(g), gauss(g), gauss(g));
        u /= std::sqrt(dot(u, u));
        r = StaticVector<3>(4.5 * sig[0] * u[0], 4.5 * sig[1] * u[1], 4.5 * sig[2] * u[2]);
      }
      rest[i] = r;
      p.mass = me, p.Q = -1.0, p.N = i < n ? Qtot / -1.0 / double(n) : 0.0;
      p.X = r[0], p.Y = r[1], p.Z = r[2] / gamma;
      p.Pz = Pz, p.Px = Pz * c.angle * gauss(g), p.Py = Pz * c.angle * gauss(g);
    }
    SpaceCharge_PIC_FreeSpace engine(mesh, mesh, mesh);
    MatrixNd F;
    if (c.s_based) {
      // The same particles as a Bunch6d crossing the plane S = 0: arrival time t = -Z/beta_z
      // (ahead = earlier), which the engine undoes by carrying them to the mean arrival time.
      Bunch6d bs(n + probes);
      for (size_t i = 0; i < n + probes; ++i) {
        const auto &p = b.get_particles()[i];
        auto &q = bs.get_particles()[i];
        const double bz = p.get_Vx_Vy_Vz()[2];
        q.mass = p.mass, q.Q = p.Q, q.N = p.N;
        q.x = p.X, q.y = p.Y, q.xp = 1e3 * p.Px / p.Pz, q.yp = 1e3 * p.Py / p.Pz;
        q.Pc = std::sqrt(p.Px * p.Px + p.Py * p.Py + p.Pz * p.Pz), q.t = -p.Z / bz;
      }
      F = engine.compute_force(bs);
    } else {
      F = engine.compute_force(b);
    }

    // Reference: every particle at rest in the frame of the bunch's mean velocity beta_s (thermal
    // motion carries no coherent field), the analytic rest-frame field boosted to the lab,
    // E = (g E'x, g E'y, E'z), B = beta_s z x E, and the Lorentz force Q (E + v x B) with each
    // particle's own velocity. With an angular spread the mean beta_z is below the beta of Pz.
    double sum_bz = 0.0;
    for (size_t i = 0; i < n; ++i)
      sum_bz += b.get_particles()[i].get_Vx_Vy_Vz()[2];
    const double beta_s = sum_bz / double(n), gamma_s = 1.0 / std::sqrt(1.0 - beta_s * beta_s);
    const double sig_rest[3] = {sig[0], sig[1], sig[2] * gamma_s / gamma};
    auto reference = [&](size_t i) {
      const auto &p = b.get_particles()[i];
      const StaticVector<3> r(p.X, p.Y, gamma_s * p.Z);
      const StaticVector<3> Er = gaussian_field(r, sig_rest) * (K * Qtot);
      const StaticVector<3> E(gamma_s * Er[0], gamma_s * Er[1], Er[2]);
      const StaticVector<3> B(-beta_s * E[1], beta_s * E[0], 0.0);
      return p.Q * (E + cross(p.get_Vx_Vy_Vz(), B));
    };
    Comparison out;
    std::vector<StaticVector<3>> Fs, Rs;
    for (size_t i = 0; i < n && Fs.size() < samples; ++i) {
      const StaticVector<3> &r = rest[i];
      const double q = std::sqrt(r[0] * r[0] / (sig[0] * sig[0]) + r[1] * r[1] / (sig[1] * sig[1]) +
                                 r[2] * r[2] / (sig[2] * sig[2]));
      if (q < 0.25 || q > 3.75)
        continue;
      Fs.emplace_back(F(i, 0), F(i, 1), F(i, 2));
      Rs.push_back(reference(i));
    }
    out.inside = fit(Fs, Rs);
    Fs.clear(), Rs.clear();
    for (size_t i = n; i < n + probes; ++i) {
      Fs.emplace_back(F(i, 0), F(i, 1), F(i, 2));
      Rs.push_back(reference(i));
    }
    out.outside = fit(Fs, Rs);
    return out;
  }
}

// 2e5 particles on 64^3 nodes. The particle noise of the mesh field of a round bunch is about
// 2 % rms (its slope 0.99 is the smoothing of the cubic B-spline); every component, of every
// bunch, is allowed 1.5 times that, 3 %, and a slope within 0.98 ... 1.02; the rms of each
// component (the rms energy spread a kick gives, for z) within 3 % of the reference's. Outside
// the bunch the noise is far smaller; the probes there are held to 1.5 %.
class GaussianBunch : public ::testing::TestWithParam<GaussCase> {};

TEST_P(GaussianBunch, ForcesMatchTheAnalyticFieldInsideAndOutside)
{
  const GaussCase c = GetParam();
  const Comparison r = compare_gaussian(c, 200000, 64, 3000);
  if (std::getenv("QUOLVAR_TEST_VERBOSE"))
    for (int k = 0; k < 3; ++k)
      std::printf("%-24s %c inside slope %.4f rms %.4f ratio %.4f  outside slope %.4f rms %.4f\n", c.name, "xyz"[k],
                  r.inside.slope[k], r.inside.rms[k], r.inside.ratio[k], r.outside.slope[k], r.outside.rms[k]);
  const char *axis[3] = {"x", "y", "z"};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(axis[k]);
    EXPECT_NEAR(r.inside.slope[k], 1.0, 0.02);
    EXPECT_LT(r.inside.rms[k], 0.03);
    EXPECT_NEAR(r.inside.ratio[k], 1.0, 0.03);
    EXPECT_NEAR(r.outside.slope[k], 1.0, 0.02);
    EXPECT_LT(r.outside.rms[k], 0.015);
  }
}
// Rest-frame aspect ratios sig_z'/sig_r from 1:10 to 3000:1 (cells up to about 3000 times longer
// than wide, where a line-charge form of the kernel would set E_z by its reference radius); warm
// beams whose rest-frame thermal speeds reach 0.15 c and 0.5 c; and the common cross-code case,
// 250 MeV electrons with sig_r = 0.32 mm, sig_z = 1 mm and 0.316 mrad of angular spread.
INSTANTIATE_TEST_SUITE_P(
  Cases, GaussianBunch,
  ::testing::Values(GaussCase{1.0, 1.0, 1.0, 0.0, "round_at_rest"},
                    GaussCase{1.0, 1.0, 0.1, 0.0, "flat_1_to_10_at_rest"},
                    GaussCase{10.0, 0.5, 10.0, 0.0, "gamma10_aspect20"},
                    GaussCase{10.0, 0.1, 10.0, 0.0, "gamma10_aspect100"},
                    GaussCase{500.0, 1.0, 500.0, 0.0, "gamma500_round_in_lab"},
                    GaussCase{500.0, 0.5, 500.0, 0.0, "gamma500_aspect1000"},
                    GaussCase{500.0, 0.5, 1500.0, 0.0, "gamma500_aspect3000"},
                    GaussCase{500.0, 1.0, 500.0, 0.3 * mrad, "gamma500_warm_0p3mrad"},
                    GaussCase{500.0, 1.0, 500.0, 1.0 * mrad, "gamma500_warm_1mrad"},
                    GaussCase{489.3, 0.316, 489.3, 0.316 * mrad, "cross_code_250MeV"},
                    GaussCase{489.3, 0.316, 489.3, 0.0, "cross_code_250MeV_cold_s_based", true}),
  [](const auto &info) { return std::string(info.param.name); });

// A uniformly charged ellipsoid of rest-frame semi-axes (1, 1.5, 300) mm at gamma = 500: its
// interior field is linear, E_i = (3/2) K Qtot x_i int_0^inf ds / ((a_i^2 + s) sqrt(prod_j (a_j^2 + s))),
// boosted to the lab as above. The slope of each force component against it over the inner
// part of the bunch (where the mesh does not smear the edge) must be within 2 %.
TEST(UniformEllipsoid, InteriorForceIsLinearWithTheAnalyticSlopes)
{
  const double gamma = 500.0, beta = std::sqrt(1.0 - 1.0 / (gamma * gamma)), Pz = me * gamma * beta;
  const double axes[3] = {1.0, 1.5, 300.0};   // [mm] rest frame
  const double Qtot = -6.241509074460763e9;  // [e]
  const size_t n = 200000;
  double I[3];
  for (int c = 0; c < 3; ++c)
    I[c] = integrate([&](double s) {
      return 1.0 / ((axes[c] * axes[c] + s) *
                    std::sqrt((axes[0] * axes[0] + s) * (axes[1] * axes[1] + s) * (axes[2] * axes[2] + s)));
    });
  std::mt19937 g(99);
  Bunch6dT b(n);
  for (auto &p : b.get_particles()) {
    double x, y, z;
    unit_ball_point(g, x, y, z);
    p.mass = me, p.Q = -1.0, p.N = -Qtot / double(n), p.Pz = Pz;
    p.X = axes[0] * x, p.Y = axes[1] * y, p.Z = axes[2] * z / gamma;
  }
  SpaceCharge_PIC_FreeSpace engine(64, 64, 64);
  const MatrixNd F = engine.compute_force(b);
  double num[3] = {0.0, 0.0, 0.0}, den[3] = {0.0, 0.0, 0.0};
  for (size_t i = 0; i < n; ++i) {
    const auto &p = b.get_particles()[i];
    const double r[3] = {p.X, p.Y, gamma * p.Z};
    const double q2 = r[0] * r[0] / (axes[0] * axes[0]) + r[1] * r[1] / (axes[1] * axes[1]) +
                      r[2] * r[2] / (axes[2] * axes[2]);
    if (q2 > 0.6 * 0.6)
      continue;
    double Er[3];
    for (int c = 0; c < 3; ++c)
      Er[c] = 1.5 * K * Qtot * r[c] * I[c];
    // Lab force on a particle moving with the bunch: transverse E'/gamma, longitudinal E'z.
    const double ref[3] = {p.Q * Er[0] / gamma, p.Q * Er[1] / gamma, p.Q * Er[2]};
    for (int c = 0; c < 3; ++c) {
      num[c] += F(i, c) * ref[c];
      den[c] += ref[c] * ref[c];
    }
  }
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(num[c] / den[c], 1.0, 0.02) << "xyz"[c];
}

// Thread count and slice edges.
TEST(VelocitySlicesRule, EdgesAreExactAndEveryVelocityLiesInOneSlice)
{
  const double lo = 0.3, hi = 0.7;
  for (size_t S : {size_t(1), size_t(3), size_t(7)}) {
    const VelocitySlices slices(S, lo, hi, 1000);
    ASSERT_EQ(slices.count(), S);
    EXPECT_EQ(slices.edge(0), lo);
    EXPECT_EQ(slices.edge(S), hi);
    for (double bz : {lo, hi, 0.5, std::nextafter(hi, 0.0), slices.edge(1), std::nextafter(slices.edge(1), 0.0)}) {
      size_t in = 0;
      for (size_t s = 0; s < S; ++s)
        in += slices.contains(s, bz) ? 1 : 0;
      EXPECT_EQ(in, 1u) << S << " " << bz;
    }
    for (size_t s = 0; s < S; ++s)
      EXPECT_FALSE(slices.contains(s, std::nan("")));
  }
  EXPECT_EQ(VelocitySlices(0, lo, hi, 10).count(), 1u);   // 0 means 1
  EXPECT_EQ(VelocitySlices(5, lo, lo, 10).count(), 1u);   // one velocity
  EXPECT_EQ(VelocitySlices(50, lo, hi, 7).count(), 7u);   // no more slices than particles
  EXPECT_TRUE(VelocitySlices(1, lo, lo, 10).contains(0, lo));
}

// The doubled-mesh convolution is the open (non-cyclic) sum phi(a) = sum_b q(b) g(a - b) over
// the charge nodes, for an even kernel g. convolve_into must give it on the dense mesh, leave the
// charge array zero (so that the next deposit starts clean, padding included) and agree with
// convolve() bit for bit.
struct ConvolutionShape {
  size_t nx, ny, nz;
};
class OpenConvolution : public ::testing::TestWithParam<ConvolutionShape> {};
TEST_P(OpenConvolution, IntoTheDenseMeshMatchesTheDirectSumAndLeavesTheChargeClear)
{
  const auto [Nx, Ny, Nz] = GetParam();
  HockneyConvolution conv;
  ASSERT_TRUE(conv.resize(Nx, Ny, Nz, true));
  auto g = [](long i, long j, long k) { return 1.0 / (1.0 + double(i * i + 2 * j * j + 3 * k * k)); };
  std::vector<double> octant(conv.octant_size());
  for (size_t i = 0; i <= Nx; ++i)
    for (size_t j = 0; j <= Ny; ++j)
      for (size_t k = 0; k <= Nz; ++k)
        octant[k + (Nz + 1) * (j + (Ny + 1) * i)] = g(long(i), long(j), long(k));
  conv.set_kernel(octant, {}, 1.0 / double(8 * Nx * Ny * Nz));  // the inverse transform's normalisation
  const size_t px = conv.source_pitch_x(), py = conv.source_pitch_y(), n = Nx * Ny * Nz;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto deposit = [&](std::vector<double> &q) {
    conv.clear_source();
    double *src = conv.source();
    for (size_t i = 0; i < Nx; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k)
          src[i * px + j * py + k] = q[k + Nz * (j + Ny * i)] = u(rng);
  };
  auto direct = [&](const std::vector<double> &q, size_t a) {
    const long ai = long(a / (Ny * Nz)), aj = long(a / Nz % Ny), ak = long(a % Nz);
    double sum = 0.0;
    for (size_t b = 0; b < n; ++b)
      sum += q[b] * g(ai - long(b / (Ny * Nz)), aj - long(b / Nz % Ny), ak - long(b % Nz));
    return sum;
  };
  std::vector<double> q(n), phi(n), again(n);
  for (int round = 0; round < 2; ++round) {  // the second deposit must not see the first charge
    deposit(q);
    conv.convolve_into(phi.data());
    double scale = 0.0;
    for (size_t a = 0; a < n; ++a)
      scale = std::max(scale, std::fabs(direct(q, a)));
    for (size_t a = 0; a < n; ++a)
      EXPECT_NEAR(phi[a], direct(q, a), 1e-12 * scale) << a;  // FFT rounding: eps log n of sum |q g| << 1e-12
    const double *src = conv.source();
    for (size_t i = 0; i < Nx; ++i)
      for (size_t x = 0; x < 2 * Nz * Ny; ++x)
        ASSERT_EQ(src[i * px + x], 0.0) << i << " " << x;
  }
  // convolve(): the same bits on the charge nodes of the charge array
  double *src = conv.source();
  for (size_t i = 0; i < Nx; ++i)
    for (size_t j = 0; j < Ny; ++j)
      for (size_t k = 0; k < Nz; ++k)
        src[i * px + j * py + k] = q[k + Nz * (j + Ny * i)];
  conv.convolve();
  for (size_t i = 0; i < Nx; ++i)
    for (size_t j = 0; j < Ny; ++j)
      for (size_t k = 0; k < Nz; ++k)
        again[k + Nz * (j + Ny * i)] = src[i * px + j * py + k];
  EXPECT_EQ(again, phi);
}
INSTANTIATE_TEST_SUITE_P(Shapes, OpenConvolution,
                         ::testing::Values(ConvolutionShape{5, 4, 6}, ConvolutionShape{8, 8, 8},
                                           ConvolutionShape{3, 7, 2}, ConvolutionShape{1, 4, 5}));  // last: one plane
