// The named-distribution generator: validation messages, names, species, population, momentum
// and emittance conversions, bounds and rms of the joint distributions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "Bunch6dT_Generator.hh"
#include "Quolvar.hh"
#include "test_support.hh"

namespace {
  constexpr double sqrt_3 = 1.7320508075688772;
  constexpr double sqrt_5 = 2.23606797749979;

  std::string last_error() { return Quolvar::clog_filter().get_last_line(); }

  // A complete record for electrons in flight: 1 mm sizes, 1 keV/c and 1 keV spreads at 1 MeV.
  Bunch6dT_Generator valid()
  {
    Bunch6dT_Generator g;
    g.q_total = 1.0;
    g.ref_ekin = 1.0;
    g.sig_x = g.sig_y = g.sig_z = 1.0;
    g.sig_px = g.sig_py = 1.0;
    g.sig_ekin = 1.0;
    return g;
  }

  double rms(const MatrixNd &M, int c) { return M.get_std_column(size_t(c)); }
}

TEST(BunchGenerator, DefaultRecordAndEmptyRequestsAreRefused)
{
  const Bunch6dT_Generator g;
  EXPECT_EQ(make_bunch(g, 10).size(), 0);
  EXPECT_EQ(last_error(), "error: q_total = 0 nC: the bunch charge must be positive (its magnitude; the sign is the "
                         "species')\n");  // after "please define a valid bunch charge q_total (nC)"
  EXPECT_EQ(Bunch6dT(g, 10).size(), 0u);
  EXPECT_EQ(make_bunch(valid(), 0).size(), 0);
  EXPECT_EQ(last_error(), "error: the number of macro-particles is 0: give at least 1\n");
}

struct NameCase {
  const char *input, *full;
};
class DistributionName : public ::testing::TestWithParam<NameCase> {};
TEST_P(DistributionName, Normalises)
{
  EXPECT_EQ(normalize_distribution_name(GetParam().input), GetParam().full);
}
INSTANTIATE_TEST_SUITE_P(
  Names, DistributionName,
  ::testing::Values(NameCase{"g", "gaussian"}, NameCase{"ga", "gaussian"}, NameCase{"u", "uniform"},
                    NameCase{"un", "uniform"}, NameCase{"p", "parabola"}, NameCase{"pa", "parabola"},
                    NameCase{"pl", "plateau"}, NameCase{"r", "radial-uniform"}, NameCase{"run", "radial-uniform"},
                    NameCase{"rga", "radial-gaussian"}, NameCase{"2d", "radial-gaussian"},
                    NameCase{"2d-gaussian", "radial-gaussian"}, NameCase{"rpa", "radial-parabola"},
                    NameCase{"rpl", "radial-plateau"}, NameCase{"ue", "uniform-ellipsoid"},
                    NameCase{"i", "isotropic"}, NameCase{"is", "isotropic"}, NameCase{"fd", "fd_300"},
                    NameCase{"fd_300", "fd_300"}, NameCase{"RGA", "RGA"},  // lookup is case-sensitive
                    // an empty name is the default; an unknown one stays as given, to be refused
                    NameCase{"", "gaussian"}, NameCase{"lorentzian", "lorentzian"}));

// Each case breaks one thing of a valid record; generation writes exactly this line and returns no
// bunch. Where the line alone does not say it (the value given, the accepted values, a cause it
// misstates or garbles), a second line names the field, its value and unit, what is wrong and
// what is accepted (given whole, or its end for the particle-wise ones).
struct RefusalCase {
  const char *what;
  std::function<void(Bunch6dT_Generator &)> change;
  const char *message, *detail;
};
class GeneratorRefusal : public ::testing::TestWithParam<RefusalCase> {};
TEST_P(GeneratorRefusal, WritesTheMessageAndReturnsNothing)
{
  const auto &c = GetParam();
  Bunch6dT_Generator g = valid();
  c.change(g);
  (void)Quolvar::take_error_report();
  EXPECT_EQ(make_bunch(g, 100).size(), 0) << c.what;
  const Quolvar::ErrorReport report = Quolvar::take_error_report();
  std::string message = c.message;
  message.pop_back();  // the report keeps lines without their newline
  if (!c.detail) {
    EXPECT_EQ(report.text, message) << c.what;
    return;
  }
  EXPECT_EQ(report.lines, 2u) << c.what;
  EXPECT_EQ(report.text.substr(0, message.size() + 1), message + "\n") << c.what;
  const std::string detail = c.detail;
  ASSERT_GE(report.text.size(), detail.size()) << c.what;
  EXPECT_EQ(report.text.substr(report.text.size() - detail.size()), detail) << c.what;
  EXPECT_EQ(last_error().substr(0, 7), "error: ") << c.what;
}
INSTANTIATE_TEST_SUITE_P(
  Messages, GeneratorRefusal,
  ::testing::Values(
    RefusalCase{"species", [](auto &g) { g.species = "Kaon"; }, "particle 'kaon' is not known\n", "species = 'kaon' is not a species: the known ones are electron, positron, proton (hydrogen) and muon (with their plurals and the abbreviations el, po, pr, hy, mu), in any case"},
    RefusalCase{"x isotropic", [](auto &g) { g.dist_x = "IS"; }, "given distribution isotropic is not known for horizontal space please check!\n", "dist_x = 'isotropic' is not accepted there: gaussian, uniform, plateau, parabola, uniform-ellipsoid, radial-uniform, radial-gaussian, radial-parabola, radial-plateau"},
    RefusalCase{"y fd", [](auto &g) { g.dist_y = "fd"; }, "given distribution fd_300 is not known for horizontal space please check!\n", "dist_y = 'fd_300' is not accepted there: gaussian, uniform, plateau, parabola, uniform-ellipsoid, radial-uniform, radial-gaussian, radial-parabola, radial-plateau"},
    RefusalCase{"z radial", [](auto &g) { g.dist_z = "radial-uniform"; }, "given distribution radial-uniform is not known for longitudinal space/time please check!\n", "dist_z = 'radial-uniform' is not accepted there: gaussian, uniform, plateau, parabola, uniform-ellipsoid"},
    RefusalCase{"pz radial", [](auto &g) { g.dist_pz = "2D"; }, "given distribution 'radial-gaussian' is not known for longitudinal momentum.\n", "dist_pz = 'radial-gaussian' is not accepted there: gaussian, uniform, plateau, parabola, isotropic, fd_300"},
    RefusalCase{"px ellipsoid", [](auto &g) { g.dist_px = "ue"; }, "given distribution uniform-ellipsoid is not known for horizontal momentum.\n", "dist_px = 'uniform-ellipsoid' is not accepted there: gaussian, uniform, plateau, parabola, radial-uniform, radial-gaussian, radial-parabola, radial-plateau, isotropic, fd_300"},
    RefusalCase{"x gaussian", [](auto &g) { g.sig_x = 0.0; }, "please define rms horizontal length sig_x (mm) o for horizontal gaussian x\n", "a gaussian x needs its rms size sig_x > 0 mm; sig_x = 0 mm"},
    RefusalCase{"y plateau", [](auto &g) { g.dist_y = "pl"; g.ly = 2.0; }, "please define flat to length Ly (mm) or rise length ry (mm) for vertical plateau y\n", "a plateau y needs both its flat-top length ly > 0 mm and its rise length ry > 0 mm; ly = 2 mm, ry = 0 mm"},
    RefusalCase{"z gaussian", [](auto &g) { g.sig_z = 0.0; }, "please define rms length sig_z (mm) for longitudinal gaussian z\n", nullptr},
    RefusalCase{"cathode t", [](auto &g) { g.cathode = true; }, "please define rms temporal length sig_t (ns) for longitudinal gaussian t\n", nullptr},
    RefusalCase{"cathode plateau t", [](auto &g) { g.cathode = true; g.dist_z = "pl"; g.lt = 0.01; }, "please define flat to length Lt (ns) or rise length rt (ns) for longitudinal plateau t\n", "a plateau t needs both its flat-top length lt > 0 ns and its rise length rt > 0 ns; lt = 0.01 ns, rt = 0 ns"},
    RefusalCase{"ellipsoid", [](auto &g) { g.dist_z = "ue"; g.sig_y = 0.0; }, "please define vertical sig_y (mm) or ly (mm) for uniform-ellipsoid distribution.\n", nullptr},
    RefusalCase{"isotropic", [](auto &g) { g.dist_py = "isotropic"; g.sig_ekin = 0.0; }, "please define the momentum width sig_ekin (keV) or le (keV) for isotropic distribution\n", "an isotropic momentum needs its kinetic energy le > 0 keV or sig_ekin = le / sqrt(5) > 0 keV; le = 0 keV, sig_ekin = 0 keV"},
    RefusalCase{"fd equal", [](auto &g) { g.dist_pz = "fd"; g.e_photon = g.phi_eff = 4.8; }, "e_photon - phi_eff < 0 please check photon energy and work function\n", "fd_300 emits only when the photon energy exceeds the work function: e_photon = 4.8 eV is not above phi_eff = 4.8 eV"},
    RefusalCase{"fd phi", [](auto &g) { g.dist_pz = "fd"; g.e_photon = 4.8; }, "please define photon energy e_photon (eV) and/or work function phi_eff (eV) for Fermi Dirac distribution\n", "fd_300 needs both the photon energy e_photon > 0 eV and the work function phi_eff > 0 eV; e_photon = 4.8 eV, phi_eff = 0 eV"},
    RefusalCase{"pz plateau", [](auto &g) { g.dist_pz = "pl"; g.le = 10.0; }, "please define the total energy spread width le (keV) or rise length re (keV) for longitudinal plateau pz\n", "a plateau kinetic energy needs both its flat-top width le and its rise length re (not 0 keV); le = 10 keV, re = 0 keV"},
    RefusalCase{"px gaussian", [](auto &g) { g.sig_px = 0.0; }, "please define total rms length sig_px (keV/c) or nemit_x (mm mrad) for horizontal gaussian px\n", nullptr},
    RefusalCase{"py uniform", [](auto &g) { g.dist_py = "u"; g.sig_py = 0.0; }, "please define total length lpy (keV/c) or rms length sig_py (keV/c) or nemit_x (mm mrad) for vertical uniform (py)\n", nullptr},
    RefusalCase{"x uniform", [](auto &g) { g.dist_x = "u"; g.sig_x = 0.0; }, "please define total length Lx (mm) or rms length sig_x (mm) for horizontal uniform (x)\n", nullptr},
    RefusalCase{"q_total", [](auto &g) { g.q_total = -2.0; }, "please define a valid bunch charge q_total (nC)\n", "q_total = -2 nC: the bunch charge must be positive (its magnitude; the sign is the species')"},
    // A row without a real kinetic energy fails the whole bunch (no row is left at p_ref).
    RefusalCase{"energy spread", [](auto &g) { g.sig_ekin = 500.0; }, "the kinetic energy is not enough to create given energy spread\n", "MeV < 0 (ref_ekin = 1 MeV, sig_ekin = 500 keV, le = 0 keV): the energy spread must stay well below the kinetic energy"},
    RefusalCase{"transverse momentum", [](auto &g) { g.sig_px = 2000.0; }, "the kinetic energy is too small or the transverse momentum is too large\n", "(ref_ekin = 1 MeV, sig_px = 2000 keV/c, sig_py = 1 keV/c): the transverse spread must stay well below the momentum"},
    RefusalCase{"chirp at a cathode", [](auto &g) { g.cathode = true; g.sig_t = 1e-3; g.cor_ekin = 1.0; }, "it is not possible to introduce longitudinal correlation for zero bunch length\n", nullptr}),
  [](const auto &info) { return case_name(info.param.what); });

TEST(BunchGenerator, SpeciesPopulationAndReferenceMomentum)
{
  Bunch6dT_Generator g = valid();
  g.species = "PROTON";
  const Bunch6dT b(g, 1000);
  ASSERT_EQ(b.size(), 1000u);
  EXPECT_EQ(b.get_particle(3).mass, Quolvar::protonmass);
  EXPECT_EQ(b.get_particle(3).Q, 1.0);
  EXPECT_DOUBLE_EQ(b.get_particle(999).N, 6241509.074460763);  // 1 nC in 1000 macro-particles
  EXPECT_EQ(g.species, "PROTON");  // the caller's record is untouched
  EXPECT_EQ(g.mass, 0.0);
  EXPECT_EQ(g.nmacro, 0.0);

  // Electrons of 1 MeV kinetic energy with a 1 keV spread: mean momentum sqrt(1 + 2 m).
  const MatrixNd M = make_bunch(valid(), 4000);
  double p = 0.0;
  for (int i = 0; i < 4000; ++i)
    p += std::sqrt(M(i, 1) * M(i, 1) + M(i, 3) * M(i, 3) + M(i, 5) * M(i, 5));
  EXPECT_NEAR(p / 4000.0, std::sqrt(1.0 + 2.0 * Quolvar::electronmass), 1e-5);  // 1 keV/c spread / sqrt(N)
  EXPECT_EQ(M(0, 6), Quolvar::electronmass);
  EXPECT_EQ(M(0, 7), -1.0);
}

TEST(BunchGenerator, QuasiRandomBunchesRepeatPseudoRandomOnesDoNot)
{
  Bunch6dT_Generator g = valid();
  EXPECT_EQ(make_bunch(g, 200), make_bunch(g, 200));
  g.noise_reduc = false;
  Quolvar::rng_set_seed(3);
  const MatrixNd a = make_bunch(g, 200);
  Quolvar::rng_set_seed(3);
  EXPECT_EQ(make_bunch(g, 200), a);
  EXPECT_NE(make_bunch(g, 200), a);
}

TEST(BunchGenerator, IsotropicCathodeEmission)
{
  Bunch6dT_Generator g = valid();
  g.cathode = true;
  g.sig_t = 0.01;
  g.ref_ekin = 0.0;
  g.dist_px = "isotropic";
  g.le = 1.0;  // [keV]
  g.ref_zpos = 2.5;
  const size_t n = 4000;
  const MatrixNd M = make_bunch(g, n);
  ASSERT_EQ(size_t(M.rows()), n);
  const double P = std::sqrt(1.0 + 2.0 * 510.99895) / 1000.0;  // [MeV/c] of 1 keV electrons
  double mean_cos = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double p = std::sqrt(M(i, 1) * M(i, 1) + M(i, 3) * M(i, 3) + M(i, 5) * M(i, 5));
    EXPECT_NEAR(p, P, 1e-12 * P);
    EXPECT_GE(M(i, 5), 0.0);
    EXPECT_EQ(M(i, 4), 2.5);
    mean_cos += M(i, 5) / P;
  }
  EXPECT_NEAR(mean_cos / double(n), 0.5, 3.0 / std::sqrt(12.0 * double(n)));  // uniform polar cosine

  // The s-based bunch takes the emission times and sits at S = ref_zpos (in m).
  g.ref_clock = 1.0;  // [ns]
  const Bunch6d b(g, n);
  ASSERT_EQ(b.size(), n);
  EXPECT_EQ(b.S, 2.5);
  EXPECT_NEAR(b.get_particle(5).t, M(5, 9) + Quolvar::ns, 1e-9);
  EXPECT_NEAR(b.get_particle(5).Pc, P, 1e-12);
  g.cathode = false;
  EXPECT_EQ(Bunch6d(g, n).size(), 0u);
  EXPECT_EQ(last_error(), "error: Bunch6d() can only generate cathode-like beams\n");
}

TEST(BunchGenerator, FermiDiracPhotoEmission)
{
  // Excess energy 0.5 eV: kinetic energies sqrt(u) * 0.5 eV (mean 1/3 eV), all forward.
  Bunch6dT_Generator g = valid();
  g.cathode = true;
  g.sig_t = 0.01;
  g.ref_ekin = 0.0;
  g.dist_pz = "FD";
  g.e_photon = 4.8, g.phi_eff = 4.3;  // [eV]
  const size_t n = 4000;
  const MatrixNd M = make_bunch(g, n);
  ASSERT_EQ(size_t(M.rows()), n);
  const double m = Quolvar::electronmass;
  double mean_E = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double p = std::sqrt(M(i, 1) * M(i, 1) + M(i, 3) * M(i, 3) + M(i, 5) * M(i, 5));
    const double E = 1e6 * (std::hypot(p, m) - m);  // [eV]
    EXPECT_LE(E, 0.5 * (1.0 + 1e-6));
    EXPECT_GE(M(i, 5), 0.0);
    mean_E += E;
  }
  EXPECT_NEAR(mean_E / double(n), 1.0 / 3.0, 0.5 * 3.0 / std::sqrt(double(n)));
}

// Joint distributions stay inside their bounds with the rms they are given.
TEST(BunchGenerator, UniformEllipsoidAndRadialUniform)
{
  const size_t n = 10000;
  const double tol = 3.0 / std::sqrt(double(n));  // relative spread of an rms
  Bunch6dT_Generator g = valid();
  g.dist_z = "ue";  // makes x and y ellipsoidal too
  MatrixNd M = make_bunch(g, n);
  ASSERT_EQ(size_t(M.rows()), n);
  for (size_t i = 0; i < n; ++i)
    EXPECT_LE(M(i, 0) * M(i, 0) + M(i, 2) * M(i, 2) + M(i, 4) * M(i, 4), 5.0 * (1.0 + 1e-12));
  for (int c : {0, 2, 4})
    EXPECT_NEAR(rms(M, c), 1.0, tol);

  // Radial uniform: a disk has one radius; sizes that tell different radii are refused (a sig_y
  // left over from another distribution must not change the disk), one size alone defines it.
  g = valid();
  g.dist_x = "r";
  g.sig_x = 0.5;
  EXPECT_EQ(make_bunch(g, n).rows(), 0);
  EXPECT_NE(last_error().find("give different radii"), std::string::npos);
  g.sig_x = 1.0, g.lx = 3.0;  // an rms that contradicts the radius
  EXPECT_EQ(make_bunch(g, n).rows(), 0);
  g.sig_x = 0.0, g.lx = 0.0;  // sig_y = 1 mm alone: a disc of radius 2 mm
  M = make_bunch(g, n);
  ASSERT_EQ(size_t(M.rows()), n);
  for (size_t i = 0; i < n; ++i)
    EXPECT_LE(M(i, 0) * M(i, 0) + M(i, 2) * M(i, 2), 4.0 * (1.0 + 1e-12));
  EXPECT_NEAR(rms(M, 0), 1.0, tol);
  EXPECT_NEAR(rms(M, 2), 1.0, tol);

  // Radial Gaussian: x and y are normal with rms sig_x (68.3 % within one sigma).
  g = valid();
  g.dist_y = "rga";
  M = make_bunch(g, n);
  EXPECT_NEAR(rms(M, 0), 1.0, tol);
  EXPECT_NEAR(rms(M, 2), 1.0, tol);
  EXPECT_NEAR((M.col(0).array().abs() < 1.0).cast<double>().mean(), 0.6827, tol);

  // Separate uniform distributions: x within +-sqrt(3) sig_x, z within +-sqrt(3) sig_z.
  g = valid();
  g.dist_x = g.dist_z = "uniform";
  M = make_bunch(g, n);
  EXPECT_LE(M.col(0).cwiseAbs().maxCoeff(), sqrt_3 * (1.0 + 1e-9));
  EXPECT_LE(M.col(4).cwiseAbs().maxCoeff(), sqrt_3 * (1.0 + 1e-9));
  EXPECT_NEAR(rms(M, 4), 1.0, tol);
  EXPECT_EQ(M.col(9).cwiseAbs().maxCoeff(), 0.0);  // in flight: no times
  EXPECT_NEAR(sqrt_5, std::sqrt(5.0), 1e-15);
}

TEST(BunchGenerator, NormalisedEmittanceIsReproduced)
{
  // nemit 1 mm mrad with the measured sizes: sig_px = nemit mass / sig_x, so the normalised
  // rms emittance 1000 sqrt(<x^2><px^2> - <x px>^2)/mass comes back.
  const size_t n = 10000;
  for (const char *dist : {"gaussian", "uniform", "parabola", "radial-gaussian", "radial-parabola", "radial-uniform"}) {
    Bunch6dT_Generator g = valid();
    g.dist_x = g.dist_px = dist;
    g.nemit_x = g.nemit_y = 1.0;
    g.sig_px = 123.0;  // the emittance wins over a spread given directly
    const MatrixNd M = make_bunch(g, n);
    ASSERT_EQ(size_t(M.rows()), n) << dist;
    const double mx = M.col(0).mean(), mp = M.col(1).mean();
    double xx = 0, pp = 0, xp = 0;
    for (size_t i = 0; i < n; ++i) {
      const double a = M(i, 0) - mx, b = M(i, 1) - mp;
      xx += a * a, pp += b * b, xp += a * b;
    }
    xx /= double(n - 1), pp /= double(n - 1), xp /= double(n - 1);
    const double en = 1000.0 * std::sqrt(xx * pp - xp * xp) / Quolvar::electronmass;
    EXPECT_NEAR(en, 1.0, 0.02) << dist;
  }
}
