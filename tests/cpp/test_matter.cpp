// Media, multiple Coulomb scattering, energy straggling, stopping power and the absorber (slabs
// crossed at several kick counts: the table in test_effect_steps.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "Absorber.hh"
#include "DensityEffect.hh"
#include "EnergyStraggling.hh"
#include "Lattice.hh"
#include "Material.hh"
#include "MultipleCoulombScattering.hh"
#include "Quolvar.hh"
#include "StoppingPower.hh"
#include "bethe_reference.hh"
#include "moliere_reference.hh"
#include "rng.hh"
#include "test_support.hh"

namespace {
  constexpr double proton_mass = 938.272;  // [MeV/c^2] the mass of the worked rows
  const double nan = std::numeric_limits<double>::quiet_NaN();

  Particle proton(double Pc, double xp = 0.0, int id = 1)
  {
    Particle p(0.0, xp, 0.0, 0.0, 0.0, Pc);
    p.mass = proton_mass, p.Q = 1.0, p.N = 1.0;
    p.set_id(id);
    return p;
  }
  Particle electron_of_kinetic(double T, int id = 1)
  {
    const double m = Quolvar::electronmass;
    Particle p(0.0, 0.0, 0.0, 0.0, 0.0, std::sqrt(T * (T + 2 * m)));
    p.mass = m, p.Q = -1.0, p.N = 1.0;
    p.set_id(id);
    return p;
  }
  // n copies of p with ids 1..n.
  Bunch6d copies(const Particle &p, size_t n)
  {
    Bunch6d b;
    std::vector<Particle> v(n, p);
    for (size_t i = 0; i < n; ++i)
      v[i].set_id(int(i) + 1);
    b.append(v);
    return b;
  }
}

// ---- media --------------------------------------------------------------------------------------

TEST(Material, NumbersNamesAndDefaults)
{
  const Material defaults;
  EXPECT_EQ(defaults.kind, Material::OTHER);
  EXPECT_EQ(defaults.X0, 0.0);
  EXPECT_TRUE(std::isnan(defaults.Z_A));
  EXPECT_EQ(defaults.I, 0.0);
  EXPECT_EQ(Material(1.0, 13.0, 27.0, 2.7, -1.0).I, 130.0);
  EXPECT_EQ(Material(1.0, 13.0, 27.0, 2.7, 166.0).I, 166.0);
  // The radiation length of carbon at 2 g/cm^3 by the PDG's fit to Tsai's, 716.4 A / (Z (Z + 1)
  // ln(287 / sqrt(Z))) g/cm^2 (1e-3 cm: the printed digits of the fit's constants).
  EXPECT_NEAR(Material(0.0, 6.0, 12.011, 2.0).X0, 716.4 * 12.011 / (6.0 * 7.0 * std::log(287.0 / std::sqrt(6.0))) / 2.0, 1e-3);
  EXPECT_EQ(Material(0.0, 0.0, 18.0, 1.0).X0, 0.0);  // a compound given by numbers
  for (const char *name : {"tungsten", "Tungsten", "TUNGSTEN"}) {
    const Material w(name);
    EXPECT_EQ(w.X0, 0.3504);
    EXPECT_EQ(w.Z, 74.0);
    EXPECT_EQ(w.Z_A, 74.0 / 183.84);
  }
  EXPECT_EQ(Material("Water").kind, Material::WATER);
  EXPECT_EQ(Material("air").kind, Material::AIR);
  // A name outside the table is refused with the list of known names (no medium that does nothing).
  for (const char *name : {"Lead", "tungsten ", "watr", ""}) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    try {
      const Material m(name);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const std::invalid_argument &e) {
      EXPECT_EQ(std::string(e.what()), "unknown material '" + lower +
                                           "'. Possible options are 'air', 'water', 'beryllium', 'lithium', "
                                           "'liquid_hydrogen', 'titanium', and 'tungsten'");
    }
  }
}

TEST(Material, CompoundsCarryTheirComposition)
{
  // Water is H2O, dry air N, O, Ar by mass: the mass fractions add to 1 and give the table's Z/A.
  struct Case { const char *name; size_t n; double Z_first, fraction_first; };
  for (Case c : {Case{"water", 2, 1.0, 2 * 1.008 / (2 * 1.008 + 15.999)}, Case{"air", 3, 7.0, 0.755}}) {
    const Material m(c.name);
    ASSERT_EQ(m.n_constituents, c.n) << c.name;
    double fractions = 0.0, Z_A = 0.0;
    for (size_t i = 0; i < m.n_constituents; ++i)
      fractions += m.constituents[i].mass_fraction, Z_A += m.constituents[i].mass_fraction * m.constituents[i].Z / m.constituents[i].A;
    EXPECT_NEAR(fractions, 1.0, 1e-12) << c.name;
    EXPECT_NEAR(Z_A / m.Z_A, 1.0, 1e-4) << c.name;
    EXPECT_EQ(m.constituents[0].Z, c.Z_first) << c.name;
    EXPECT_NEAR(m.constituents[0].mass_fraction, c.fraction_first, 1e-12) << c.name;
  }
  // Elements and media given by numbers have no constituents.
  EXPECT_EQ(Material("beryllium").n_constituents, 0u);
  EXPECT_EQ(Material(36.08, 0.0, 18.0, 1.0).n_constituents, 0u);
}

// ---- the shared machinery -----------------------------------------------------------------------

TEST(MatterKinematics, ParticleFrameTurnsOntoTheVelocity)
{
  const StaticVector<3> v(0.3, -0.7, 2.0);
  const StaticVector<3> up = Quolvar::matter::to_lab(StaticVector<3>(0, 0, 0.9), v);
  EXPECT_EQ(up, v);  // along +z: unrotated
  const StaticVector<3> down = Quolvar::matter::to_lab(StaticVector<3>(0, 0, -0.9), v);
  EXPECT_NEAR(norm(down - StaticVector<3>(-0.3, -0.7, -2.0)), 0.0, 1e-15);  // half turn about y
  for (const StaticVector<3> &beta : {StaticVector<3>(0.1, 0.2, 0.5), StaticVector<3>(-0.6, 0.1, -0.2)}) {
    const StaticVector<3> z = Quolvar::matter::to_lab(beta, StaticVector<3>(0, 0, 1));
    EXPECT_NEAR(norm(z - beta / norm(beta)), 0.0, 1e-15);
    EXPECT_NEAR(norm(Quolvar::matter::to_lab(beta, v)), norm(v), 1e-14);
  }
}

// ---- multiple Coulomb scattering ----------------------------------------------------------------

namespace {
  // The laboratory momentum [MeV/c] of an s-based particle after the kick of the row F over dS [mm]
  // (NaN when the kick loses it).
  StaticVector<3> kicked(Particle p, const StaticVector<3> &F, double dS)
  {
    const double f[3] = {F[0], F[1], F[2]};
    if (!p.kick(f, dS / 1000.0))
      return StaticVector<3>(nan, nan, nan);
    const double h = std::sqrt(1.0 + (p.xp * p.xp + p.yp * p.yp) / 1e6);
    return StaticVector<3>(p.Pc * p.xp / 1000.0 / h, p.Pc * p.yp / 1000.0 / h, p.Pc / h);
  }
}

TEST(MultipleCoulombScattering, WorkedRowsOfTheHighlandKernel)
{
  const MultipleCoulombScattering::Medium medium{Material(35.28, 4.0, 9.012, 1.848, 63.7)};
  MultipleCoulombScattering::Model model;
  model.wentzel = model.fruehwirth = false;
  const auto c = Quolvar::matter::crossing(proton(1000.0), 100.0);
  const double g[] = {1.0, 0.0, 1.0, 0.0};
  Quolvar::matter::FixedDeviates draw{g, nullptr};
  // A unit deviate along x gives the transverse momentum P theta0, Highland's angle theta0 =
  // 13.6 MeV / (beta c p) sqrt(x/X0) (times 1 + 0.038 ln(x / (X0 beta^2)) with the log term): the
  // kick of the row turns the momentum in the x-z plane to sin theta = theta0 keeping |P|.
  const double Pc = 1000.0, beta = Pc / std::hypot(Pc, proton_mass), x = 10.0 / 35.28;
  const double theta0 = 13.6 / (beta * Pc) * std::sqrt(x), theta0_log = theta0 * (1 + 0.038 * std::log(x / (beta * beta)));
  StaticVector<3> F = MultipleCoulombScattering::row(medium, model, proton_mass, 1.0, c, draw);
  StaticVector<3> P1 = kicked(proton(Pc), F, 100.0);
  EXPECT_NEAR(P1[0] / (Pc * theta0), 1.0, 1e-12);  // rounding
  EXPECT_EQ(F[1], 0.0);
  EXPECT_NEAR(std::sqrt(dot(P1, P1)) / Pc, 1.0, 1e-14);
  model.log_term = 0.038;
  F = MultipleCoulombScattering::row(medium, model, proton_mass, 1.0, c, draw);
  P1 = kicked(proton(Pc), F, 100.0);
  EXPECT_NEAR(P1[0] / (Pc * theta0_log), 1.0, 1e-12);
  EXPECT_NEAR(std::sqrt(dot(P1, P1)) / Pc, 1.0, 1e-14);
  // A kick s P beyond the momentum (s > 1) turns by pi/2 + (s - 1), at most pi, keeping |P|: a
  // time-based particle goes on turned; an s-based one cannot go on along the axis (NaN row: the
  // kick loses it). Neutral particles and empty paths: nothing.
  ParticleT q;
  q.mass = proton_mass, q.Q = 1.0, q.N = 1.0, q.Pz = Pc;
  const auto c_t = Quolvar::matter::crossing(q, 100.0 / beta);  // the same path in a volume
  for (double deviate : {150.0, 1e6}) {
    const double huge[] = {deviate, 0.0, deviate, 0.0};
    Quolvar::matter::FixedDeviates big{huge, nullptr};
    const StaticVector<3> G = MultipleCoulombScattering::row(medium, model, proton_mass, 1.0, c_t, big);
    const double s = theta0_log * deviate;  // kick over P
    const StaticVector<3> Q1 = c_t.P + G * c_t.t_step;
    EXPECT_NEAR(std::sqrt(dot(Q1, Q1)), 1000.0, 1e-9) << deviate;
    EXPECT_NEAR(std::atan2(Q1[0], Q1[2]), std::min(M_PI / 2 + (s - 1.0), M_PI), 1e-9) << deviate;
    EXPECT_TRUE(std::isnan(MultipleCoulombScattering::row(medium, model, proton_mass, 1.0, c, big)[0])) << deviate;
  }
  Quolvar::matter::FixedDeviates again{g, nullptr};
  EXPECT_EQ(MultipleCoulombScattering::row(medium, model, proton_mass, 0.0, c, again), StaticVector<3>());
  const auto empty = Quolvar::matter::crossing(proton(1000.0), 0.0);
  EXPECT_EQ(MultipleCoulombScattering::row(medium, model, proton_mass, 1.0, empty, again), StaticVector<3>());
}

TEST(MultipleCoulombScattering, GatesSelectionAndDraws)
{
  MatrixNd F;
  Bunch6d b = copies(proton(1000.0), 6);
  b.get_particles()[1].set_id(0);       // ids from 0 are not scattered
  b.get_particles()[2].mass = 0.0;      // massless
  b.get_particles()[3].lost_at(0.0);    // rejected by the selector
  b.get_particles()[4].Q = 0.0;         // neutral
  // X0 = 0 and an empty bunch draw nothing.
  for (auto [effect, bunch] : {std::pair{MultipleCoulombScattering(), b}, std::pair{MultipleCoulombScattering("water"), Bunch6d()}}) {
    const uint64_t before = next_global_draw();
    effect.compute_force(F, bunch, 0.0, 100.0, ParticleSelector());
    EXPECT_EQ(next_global_draw(), before);
    EXPECT_EQ(F.rows() ? F.cwiseAbs().maxCoeff() : 0.0, 0.0);
  }
  // An active call takes one 64-bit key from the global engine (two outputs of mt19937), whatever
  // the thread count.
  MultipleCoulombScattering water("water");
  Quolvar::RandomEngine reference = Quolvar::rng;
  water.compute_force(F, b, 0.0, 100.0, ParticleSelector());
  std::visit([](auto &g) { g(), g(); }, reference);
  EXPECT_TRUE(reference == Quolvar::rng);
  for (int i : {1, 2, 3, 4})
    EXPECT_EQ(F.row(i).cwiseAbs().maxCoeff(), 0.0) << "row " << i;
  EXPECT_GT(F.row(0).cwiseAbs().maxCoeff(), 0.0);
  // Same seed, same thread count: same rows.
  MatrixNd G;
  Quolvar::rng_set_seed(8);
  water.compute_force(F, b, 0.0, 100.0, ParticleSelector());
  Quolvar::rng_set_seed(8);
  water.compute_force(G, b, 0.0, 100.0, ParticleSelector());
  EXPECT_TRUE(F == G);
}

TEST(MultipleCoulombScattering, AMediumWithoutZOverAUsesTheHighlandWidth)
{
  MultipleCoulombScattering by_X0(35.28), highland(35.28, 4.0, 9.012, 1.848);
  highland.disable_wentzel_model();
  highland.disable_fruehwirth_model();
  const Bunch6d b = copies(proton(1000.0), 50);
  MatrixNd F, G;
  Quolvar::rng_set_seed(2);
  const std::string text = captured_errors([&] { by_X0.compute_force(F, b, 0.0, 100.0, ParticleSelector()); });
  EXPECT_EQ(text, "warning: multiple Coulomb scattering: the medium has no Z/A, using the Highland width\n");
  Quolvar::rng_set_seed(2);
  highland.compute_force(G, b, 0.0, 100.0, ParticleSelector());
  EXPECT_TRUE(F.allFinite());
  EXPECT_TRUE(F == G);  // the Highland width needs X0 alone
}

namespace {
  // r.m.s. projected angle [rad] of n protons of Pc through dS of the medium.
  double rms_angle(MultipleCoulombScattering &mcs, double Pc, double dS, size_t n)
  {
    Bunch6d b = copies(proton(Pc), n);
    MatrixNd F;
    mcs.compute_force(F, b, 0.0, dS, ParticleSelector());
    const auto c = Quolvar::matter::crossing(proton(Pc), dS);
    std::vector<double> angles(n);
    for (size_t i = 0; i < n; ++i)
      angles[i] = F(Eigen::Index(i), 0) * c.t_step / Pc;  // dPx / P
    std::sort(angles.begin(), angles.end());
    // Half the central 68.3 % interval: the core width, insensitive to a single-scattering tail.
    return 0.5 * (angles[size_t(0.8415 * n)] - angles[size_t(0.1585 * n)]);
  }
}

TEST(MultipleCoulombScattering, WidthsAgainstHighlandAndEachOther)
{
  // Highland: theta0 = 13.6 MeV / (beta c p) sqrt(x/X0) (1 + 0.038 ln(x/(X0 beta^2))).
  const double Pc = 1000.0, dS = 50.0, X0 = 35.28;  // [MeV/c], [mm] of beryllium, [cm]
  const double beta = Pc / std::hypot(Pc, proton_mass), x = dS / 10.0 / X0;
  const double theta0 = 13.6 / (beta * Pc) * std::sqrt(x) * (1 + 0.038 * std::log(x / (beta * beta)));
  MultipleCoulombScattering highland(X0, 4.0, 9.012, 1.848, 63.7), wentzel = highland, mixture = highland;
  highland.disable_wentzel_model();
  highland.disable_fruehwirth_model();
  highland.enable_log_term();
  wentzel.disable_fruehwirth_model();
  const size_t n = 40000;
  const double h = rms_angle(highland, Pc, dS, n), w = rms_angle(wentzel, Pc, dS, n), m = rms_angle(mixture, Pc, dS, n);
  EXPECT_NEAR(h / theta0, 1.0, 0.03);  // 3 % is several sigma of 4e4 draws
  EXPECT_NEAR(w / theta0, 1.0, 0.15);  // screened Rutherford against the Highland fit
  EXPECT_NEAR(m / w, 1.0, 0.15);       // the mixture's core against the Gaussian of the same width
}

// ---- energy straggling --------------------------------------------------------------------------

TEST(EnergyStraggling, RegimeNumbersAndBranches)
{
  const Material water("water");
  // Landau's xi = K/2 Z/A rho x / beta^2 and the largest transfer to an electron, 2 m_e beta^2
  // gamma^2 / (1 + 2 gamma m_e/M + (m_e/M)^2) for heavy particles (PDG), half the kinetic energy
  // for electrons (Moller: the faster of two alike goes on); kappa = xi / T_max. 1e-6: the
  // rounding of the constants.
  namespace ref = bethe_reference;
  auto closed_form = [](double mass, double Pc, double dS, bool electron) {  // [MeV/c^2], [MeV/c], [mm]
    const double E = std::hypot(mass, Pc), beta2 = Pc * Pc / (E * E), gamma = E / mass, r = ref::me / mass;
    const double xi = ref::K / 2 * ref::water.ZA * ref::water.rho * (dS / 10.0) / beta2;
    const double T_max = electron ? 0.5 * (E - mass) : 2 * ref::me * beta2 * gamma * gamma / (1 + 2 * gamma * r + r * r);
    return EnergyStraggling::Regime{xi, T_max, xi / T_max};
  };
  const auto r = EnergyStraggling::regime(water, proton_mass, 1.0, Quolvar::matter::crossing(proton(1000.0), 100.0));
  const auto r_ref = closed_form(proton_mass, 1000.0, 100.0, false);
  EXPECT_NEAR(r.xi / r_ref.xi, 1.0, 1e-6);
  EXPECT_NEAR(r.T_max / r_ref.T_max, 1.0, 1e-6);
  EXPECT_NEAR(r.kappa / r_ref.kappa, 1.0, 1e-6);
  const Particle e = [] {
    Particle p(0, 0, 0, 0, 0, 100.0);
    p.mass = Quolvar::electronmass, p.Q = -1, p.set_id(1);
    return p;
  }();
  // Moller's largest transfer, half the kinetic energy (the heavy particles' form gave twice that)
  EXPECT_NEAR(EnergyStraggling::regime(water, e.mass, -1.0, Quolvar::matter::crossing(e, 1.0)).kappa /
                closed_form(e.mass, 100.0, 1.0, true).kappa, 1.0, 1e-6);
  EXPECT_NEAR(EnergyStraggling::regime(water, proton_mass, 1.0, Quolvar::matter::crossing(proton(100.0), 100.0)).kappa /
                closed_form(proton_mass, 100.0, 100.0, false).kappa, 1.0, 1e-6);
  // The branch taken: Landau and Vavilov use uniforms, the Gaussian a normal deviate.
  struct Case { double kappa; bool gaussian; };
  for (Case c : {Case{0.0099, false}, Case{0.01, false}, Case{10.0, false}, Case{10.0001, true}}) {
    const double u[] = {0.5, 0.5, 0.5}, g[] = {1.0};
    Quolvar::matter::FixedDeviates draw{g, u};
    EnergyStraggling::Regime r2{1.0, 1.0 / c.kappa, c.kappa};
    EnergyStraggling::fluctuation(r2, 0.5, 1.2, 1.0, water, 0.1, draw);
    EXPECT_EQ(draw.gaussians - g, c.gaussian ? 1 : 0) << "kappa " << c.kappa;
    EXPECT_EQ(draw.uniforms - u, c.gaussian ? 0 : 1) << "kappa " << c.kappa;
  }
}

namespace {
  // Energy changes [MeV] of n protons of Pc over dS of water drawn by the straggling effect.
  std::vector<double> straggled_energies(double Pc, double dS, size_t n)
  {
    EnergyStraggling es("water");
    Bunch6d b = copies(proton(Pc), n);
    MatrixNd F;
    es.compute_force(F, b, 0.0, dS, ParticleSelector());
    const auto c = Quolvar::matter::crossing(proton(Pc), dS);
    std::vector<double> dE(n);
    for (size_t i = 0; i < n; ++i)
      dE[i] = -F(Eigen::Index(i), 2) * c.L;  // the force times the path: energy lost
    return dE;
  }
}

TEST(EnergyStraggling, WidthsAgainstBohrAndVavilov)
{
  const double ZA = 0.55509, rho = 1.0;
  // Gaussian regime (kappa ~ 6500): Bohr's variance 4 pi N_A r_e^2 (m_e c^2)^2 Z/A rho x gamma^2 (1 - beta^2/2).
  {
    const double Pc = 100.0, dS = 100.0;
    const double E = std::hypot(Pc, proton_mass), gamma = E / proton_mass, beta2 = Pc * Pc / (E * E);
    const double bohr = bethe_reference::K * bethe_reference::me * ZA * rho * (dS / 10.0) * gamma * gamma * (1 - beta2 / 2);
    const auto dE = straggled_energies(Pc, dS, 40000);
    EXPECT_NEAR(mean_of(dE), 0.0, 4 * std::sqrt(bohr / 40000));
    EXPECT_NEAR(variance_of(dE) / bohr, 1.0, 0.03);
  }
  // Vavilov regime (kappa = 1.38): variance xi T_max (1 - beta^2/2).
  {
    const double Pc = 1000.0, dS = 100.0;
    const double E = std::hypot(Pc, proton_mass), gamma = E / proton_mass, beta2 = Pc * Pc / (E * E);
    const double xi = bethe_reference::K / 2 * ZA * rho * (dS / 10.0) / beta2;
    const double r = bethe_reference::me / proton_mass;
    const double T_max = 2 * bethe_reference::me * beta2 * gamma * gamma / (1 + 2 * gamma * r + r * r);
    const auto dE = straggled_energies(Pc, dS, 40000);
    EXPECT_NEAR(variance_of(dE) / (xi * T_max * (1 - beta2 / 2)), 1.0, 0.05);
  }
}

TEST(EnergyStraggling, GatesAndDecisions)
{
  MatrixNd F;
  Bunch6d b = copies(proton(1000.0), 4);
  b.get_particles()[1].Q = 0.0;  // neutral: no fluctuation
  b.get_particles()[2].set_id(0);
  Particle slow = proton(10.0);  // stops within the step
  slow.set_id(9);
  b.append(std::vector<Particle>{slow});
  struct Case { EnergyStraggling es; double step; };
  for (Case c : {Case{EnergyStraggling(), 100.0}, Case{EnergyStraggling("water"), 0.0},
                 Case{EnergyStraggling("water"), -5.0}, Case{EnergyStraggling(35.28), 100.0},
                 Case{EnergyStraggling(35.28, 0.0, 9.012, 0.0), 100.0}}) {
    const uint64_t before = next_global_draw();
    c.es.compute_force(F, b, 0.0, c.step, ParticleSelector());
    EXPECT_EQ(next_global_draw(), before);
    EXPECT_EQ(F.cwiseAbs().maxCoeff(), 0.0);
  }
  // The slow proton's fluctuation exceeds its kinetic energy in about half the draws; when it does,
  // the row is NaN (the particle stops). 64 calls make a run without one a 2^-64 event.
  EnergyStraggling water("water");
  bool stopped = false;
  for (int call = 0; call < 64; ++call) {
    water.compute_force(F, b, 0.0, 100.0, ParticleSelector());
    EXPECT_NE(F(0, 2), 0.0);
    EXPECT_EQ(F.row(1).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(F.row(2).cwiseAbs().maxCoeff(), 0.0);
    stopped = stopped || std::isnan(F(4, 2));
  }
  EXPECT_TRUE(stopped);
}

// ---- stopping power -----------------------------------------------------------------------------

TEST(StoppingPower, WorkedNumbersForBothBunchKinds)
{
  StoppingPower water("water");
  MatrixNd F;
  Bunch6d b;
  b.append(std::vector<Particle>{proton(1000.0, 0.0, 0), electron_of_kinetic(10.0)});
  water.compute_force(F, b, 0.0, 10.0, ParticleSelector());
  // The row changes the momentum as the loss integrated along the step does: for the proton,
  // within 1e-4 of Bethe's formula (the reference's; below water's x0 the density effect is nil)
  // at the energy S(E) dS/2 below the entry's, 1.45 MeV and 0.15 % more loss (the midpoint rule's
  // error, (1.45 MeV / 433 MeV)^2, the rounding of the constants, and the shell correction, which
  // the reference leaves out: 7e-5 of the loss); for the electron, which
  // loses a fifth of its energy, its kick leaves the energy that an RK4 integration of the
  // medium's table (checked at its nodes below) along the 10 mm gives, to 1e-6 of the loss (the
  // range table's interpolation).
  namespace ref = bethe_reference;
  const double E = std::hypot(1000.0, proton_mass), dS = 0.01;  // [MeV], [m]
  auto S = [](double E_) { return -ref::heavy(ref::water, proton_mass, 1.0, std::sqrt(E_ * E_ - proton_mass * proton_mass)); };
  const double proton_row = -S(E - 0.5 * dS * S(E));
  EXPECT_NEAR(F(0, 2) / proton_row, 1.0, 1e-4);
  EXPECT_EQ(F(0, 0), 0.0);
  const double me = Quolvar::electronmass;
  auto dT_ds = [&](double T) { return water.dE_dx(me, -1.0, std::sqrt(T * (T + 2 * me)), 0); };  // [MeV/m]
  double T = 10.0;
  const int n_rk = 1000;
  const double h = dS / n_rk;
  for (int k = 0; k < n_rk; ++k) {
    const double k1 = dT_ds(T), k2 = dT_ds(T + 0.5 * h * k1), k3 = dT_ds(T + 0.5 * h * k2), k4 = dT_ds(T + h * k3);
    T += h * (k1 + 2 * k2 + 2 * k3 + k4) / 6;
  }
  Bunch6d kicked = b;
  kicked.kick(F, dS);
  EXPECT_NEAR((10.0 - (kicked.get_particles()[1].get_total_energy() - me)) / (10.0 - T), 1.0, 1e-6);
  // Over a time step of 10 mm/c the proton (beta = 0.73) crosses beta 10 mm, whose midpoint is
  // nearer the entry; the row is the momentum the energy lost over that path removes, taken over
  // the 10 mm/c the kick lasts (the momentum falls by 1/beta of the energy and a little more as
  // the proton slows).
  const double path = dS * 1000.0 / E;                         // [m]
  const double E_out = E - path * S(E - 0.5 * path * S(E));    // [MeV]
  const double proton_row_t = -(1000.0 - std::sqrt(E_out * E_out - proton_mass * proton_mass)) / dS;
  Bunch6dT bt(b);
  water.compute_force(F, bt, 10.0, ParticleSelector());
  EXPECT_NEAR(F(0, 2) / proton_row_t, 1.0, 1e-4);
  // Moving along -z, the loss opposes the motion.
  bt.get_particles()[0].Pz = -bt.get_particles()[0].Pz;
  water.compute_force(F, bt, 10.0, ParticleSelector());
  EXPECT_NEAR(F(0, 2) / -proton_row_t, 1.0, 1e-4);
  EXPECT_NEAR(F(0, 0), 0.0, 1e-12);
}

TEST(StoppingPower, BetheFormulaAndTableBorders)
{
  namespace ref = bethe_reference;
  constexpr double ref_Z_beryllium = 4.0;
  StoppingPower beryllium("beryllium"), water("water");
  // Below the density effect's rise (x0 = 0.0592 in beryllium, where delta0 = 0.14 is left) the
  // published fit and the library's agree, with the same corrections (the shell correction of Z =
  // 4 and Bloch's term), to the rounding of the constants: within 2e-6 (measured 2.4e-7); the
  // corrections are 3.3e-3 of the loss at 21 MeV and 1e-4 at 433 MeV, so that either left out
  // fails.
  for (double Pc : {200.0, 1000.0}) {  // [MeV/c]
    const double ratio = beryllium.dE_dx(proton_mass, 1.0, Pc, 0) /
                         ref::heavy(ref::beryllium, proton_mass, 1.0, Pc, true, ref_Z_beryllium);
    EXPECT_NEAR(ratio, 1.0, 2e-6) << Pc;
  }
  const double me = Quolvar::electronmass;
  struct Case { double Q, T, table_value; };
  for (Case c : {Case{-1.0, 0.01, 22.56}, Case{-1.0, 1000.0, 29.19}, Case{0.0, 10.0, 2.149}})
    EXPECT_NEAR(water.dE_dx(me, c.Q, std::sqrt(c.T * (c.T + 2 * me)), 0), -100 * c.table_value, 1e-9) << c.T;
  // A particle 0.11 % heavier than the electron is a heavy one: Bethe's formula (below water's x0),
  // less the shell correction (5e-4 of the loss at its beta gamma of 0.45).
  const double T = 0.05, m = me * 1.0011, P = std::sqrt(T * (T + 2 * m));
  EXPECT_NEAR(water.dE_dx(m, -1.0, P, 0) / ref::heavy(ref::water, m, -1.0, P), 1.0, 1e-3);
  // A slow proton that stops within the step, and a proton at rest: NaN rows.
  MatrixNd F;
  Bunch6d b;
  b.append(std::vector<Particle>{proton(10.0), proton(0.0)});
  water.compute_force(F, b, 0.0, 10.0, ParticleSelector());
  EXPECT_TRUE(std::isnan(F(0, 2)));
  EXPECT_TRUE(std::isnan(F(1, 2)));
  // Neutral outside the table, and a medium without X0, give zero rows.
  Particle n = proton(1000.0);
  n.Q = 0.0;
  b = Bunch6d();
  b.append(std::vector<Particle>{n});
  water.compute_force(F, b, 0.0, 10.0, ParticleSelector());
  EXPECT_EQ(F.cwiseAbs().maxCoeff(), 0.0);
  StoppingPower().compute_force(F, copies(proton(1000.0), 3), 0.0, 10.0, ParticleSelector());
  EXPECT_EQ(F.cwiseAbs().maxCoeff(), 0.0);
}

TEST(StoppingPower, SplineSetsFollowTheThreadCount)
{
  const size_t saved = Quolvar::number_of_threads;
  Quolvar::number_of_threads = 1;
  StoppingPower water("water");
  Quolvar::number_of_threads = 8;  // more chunks than the sets built at construction
  std::vector<Particle> v;
  for (int i = 0; i < 1000; ++i)
    v.push_back(electron_of_kinetic(0.02 + i * 0.9));
  Bunch6d b;
  b.append(v);
  MatrixNd F;
  water.compute_force(F, b, 0.0, 1e-3, ParticleSelector());  // [mm]: no electron stops
  EXPECT_TRUE(F.allFinite());
  Quolvar::number_of_threads = 1;
  MatrixNd G;
  water.compute_force(G, b, 0.0, 1e-3, ParticleSelector());
  Quolvar::number_of_threads = saved;
  EXPECT_TRUE(F == G);
  StoppingPower copy(water), assigned;
  assigned = water;
  assigned.compute_force(G, b, 0.0, 1e-3, ParticleSelector());
  EXPECT_TRUE(F == G);
}

// ---- the density effect and the electrons' loss -------------------------------------------------

TEST(DensityEffect, PublishedParametersAndHighEnergyLimit)
{
  namespace ref = bethe_reference;
  // The library takes C from I and the plasma energy and a from the continuity at x0; with the
  // published shape (x0, x1, k, delta0) this gives the published C and a (to their printed digits
  // and the rounding of delta0, 2e-3 for titanium) wherever the fit was made for the same I and
  // density (not water's, made for I = 75 eV, nor liquid hydrogen's, for 0.060 g/cm^3).
  for (const ref::Medium *m : {&ref::air, &ref::lithium, &ref::beryllium, &ref::titanium, &ref::tungsten}) {
    const DensityEffect d{Material(m->name)};
    EXPECT_NEAR(d.C, m->C, 5e-4) << m->name;
    EXPECT_NEAR(d.a / m->a, 1.0, 2e-3) << m->name;
    EXPECT_EQ(d.x0, m->x0);
  }
  // Along the rise the power is read from the medium's table: within 2e-5 of it (the linear
  // interpolation's h^2/8 of the second derivative, 1e-5 at most in these media).
  for (const char *name : {"water", "air", "liquid_hydrogen", "lithium", "beryllium", "titanium", "tungsten"}) {
    const DensityEffect d{Material(name)};
    for (double x = d.x0; x < d.x1; x += 0.0137) {
      const double exact = 2 * ref::ln10 * x - d.C + d.a * std::pow(d.x1 - x, d.k);
      EXPECT_NEAR(d(std::pow(10.0, 2 * x)), exact, 2e-5) << name << " x " << x;
    }
  }
  // At high energy delta -> 2 ln(beta gamma) + 2 ln(hbar omega_p / I) - 1 in every medium, with
  // hbar omega_p = 28.816 eV sqrt(rho Z/A), for named media and for media given by numbers (the
  // general rule): exactly above x1 (2 ln10 x1 < 2 ln(1e5)).
  struct Case { Material m; double ZA, rho, I; };
  for (const Case &c : {Case{Material("water"), 0.55509, 1.0, 79.7}, Case{Material("air"), 0.49919, 0.001205, 85.7},
                        Case{Material("tungsten"), 74.0 / 183.84, 19.3, 727.0},
                        Case{Material(0.0, 6.0, 12.011, 2.0, 78.0), 6.0 / 12.011, 2.0, 78.0},
                        Case{Material(0.0, 18.0, 39.948, 0.00166, 188.0), 18.0 / 39.948, 0.00166, 188.0},
                        Case{Material(0.0, 82.0, 207.2, 11.35, 823.0), 82.0 / 207.2, 11.35, 823.0}}) {
    const DensityEffect d(c.m);
    const double hw = 28.816 * std::sqrt(c.rho * c.ZA);  // [eV]
    for (double bg : {1e5, 1e7})
      EXPECT_NEAR(d(bg * bg), 2 * std::log(bg) + 2 * std::log(hw / c.I) - 1, 1e-4) << c.I << " " << bg;
    // continuous at x0 and x1, never negative, and rising
    double last = 0.0;
    for (double x = -1.0; x < 6.0; x += 0.01) {
      const double delta = d(std::pow(10.0, 2 * x));
      EXPECT_GE(delta, last - 1e-12) << c.I << " x " << x;
      EXPECT_LT(delta - last, 0.05) << c.I << " x " << x;  // 2 ln10 dx = 0.046 at most
      last = delta;
    }
  }
  // No electrons, no effect.
  EXPECT_EQ(DensityEffect(Material(35.28))(1e10), 0.0);
}

// Muons and protons in beryllium, water and tungsten from beta gamma 0.3 to 1e4: Bethe's loss
// with Sternheimer's delta within 1 % (water's fit is that of I = 75 eV, whose C-bar differs by
// 0.12 from the library's: 0.4 % of the loss at the highest energies); without the density
// effect the loss would be up to 40 % too high. Below beta gamma 1 the shell correction, which the
// reference leaves out, lowers the loss by up to 4 % (tungsten at 0.3; 0.4 % at 1).
TEST(StoppingPower, HeavyParticlesLoseBetheWithTheDensityEffect)
{
  namespace ref = bethe_reference;
  const double muon = Quolvar::muonmass;
  for (const ref::Medium *m : {&ref::beryllium, &ref::water, &ref::tungsten}) {
    const StoppingPower sp(m->name);
    for (double mass : {muon, proton_mass})
      for (double lg = std::log10(0.3); lg <= 4.0001; lg += 0.25) {
        const double P = mass * std::pow(10.0, lg);
        const double shell = lg < 0.0 ? 0.05 : 0.0;  // the shell correction's share at most
        const double ratio = sp.dE_dx(mass, 1.0, P, 0) / ref::heavy(*m, mass, 1.0, P);
        EXPECT_LT(ratio, 1.01) << m->name << " mass " << mass << " beta gamma " << P / mass;
        EXPECT_GT(ratio, 0.99 - shell) << m->name << " mass " << mass << " beta gamma " << P / mass;
        const double without_shell = StoppingPower::bethe(Material(m->name), mass, 1.0, P) / sp.dE_dx(mass, 1.0, P, 0);
        EXPECT_GE(without_shell, 1.0 - 1e-14);
        EXPECT_LT(without_shell, 1.0 + std::max(shell, 0.005));
      }
  }
  // The density effect's share for muons in beryllium at 1, 10 and 100 GeV/c (about 8, 22 and 35 %
  // of the loss with it): the library's loss lies below the reference's without delta by the
  // reference's own share, to 1 % of the loss (as above).
  StoppingPower be("beryllium");
  for (double Pc : {1e3, 1e4, 1e5}) {
    const double without = ref::heavy(ref::beryllium, muon, 1.0, Pc, false);
    EXPECT_NEAR(without / be.dE_dx(muon, 1.0, Pc, 0) - 1.0, without / ref::heavy(ref::beryllium, muon, 1.0, Pc) - 1.0,
                0.01) << Pc;
  }
  // A medium given by numbers takes Sternheimer and Peierls' general rule: beryllium and tungsten
  // so given lose within 2.5 % of their published fits over the whole range (the rule's delta
  // differs from the fits by up to 0.2 along the rise, 2.2 % of tungsten's loss; and it is that of
  // insulators: the conductors' delta0 = 0.14 left out is 1.3 % of the loss near its minimum), less
  // the shell correction below beta gamma 1, as above.
  struct Element { const ref::Medium *m; double Z; };
  for (const Element &e : {Element{&ref::beryllium, 4.0}, Element{&ref::tungsten, 74.0}}) {
    const StoppingPower numbers(e.m->X0, e.Z, e.Z / e.m->ZA, e.m->rho, e.m->I_eV);
    for (double lg = std::log10(0.3); lg <= 4.0001; lg += 0.25) {
      const double P = proton_mass * std::pow(10.0, lg);
      const double ratio = numbers.dE_dx(proton_mass, 1.0, P, 0) / ref::heavy(*e.m, proton_mass, 1.0, P);
      EXPECT_LT(ratio, 1.025) << e.m->name << " " << P;
      EXPECT_GT(ratio, 0.975 - (lg < 0.0 ? 0.05 : 0.0)) << e.m->name << " " << P;  // (shell correction)
    }
  }
}

// Electrons and positrons: the tables of water and air run on into the formulas (collision by
// Moller or Bhabha with the density effect, bremsstrahlung tending to E / X0) without a step at
// either end; at 10 GeV the loss is the collision loss plus E / X0 within 5 % (the radiative
// loss's approach to E / X0, 1 % there, and water's C-bar) in every medium.
TEST(StoppingPower, ElectronsLoseContinuouslyOverTheWholeRange)
{
  namespace ref = bethe_reference;
  const double me = Quolvar::electronmass;
  auto P_of = [&](double T) { return std::sqrt(T * (T + 2 * me)); };
  for (const char *name : {"water", "air"}) {
    const StoppingPower sp(name);
    for (double Q : {-1.0, 1.0})
      for (double T_end : {1000.0, 0.01}) {
        const double inside = sp.dE_dx(me, Q, P_of(T_end * (1 - 1e-9)), 0);
        const double outside = sp.dE_dx(me, Q, P_of(T_end * (1 + 1e-9)), 0);
        EXPECT_NEAR(outside / inside, 1.0, 1e-6) << name << " " << Q << " " << T_end;
      }
    // across 1 GeV within 1 %: 999 and 1001 MeV (the loss rises 0.2 % between them)
    EXPECT_NEAR(sp.dE_dx(me, -1.0, P_of(1001.0), 0) / sp.dE_dx(me, -1.0, P_of(999.0), 0), 1.0, 0.01) << name;
  }
  for (const ref::Medium *m : {&ref::water, &ref::air, &ref::beryllium, &ref::tungsten}) {
    const StoppingPower sp(m->name);
    for (double Q : {-1.0, 1.0}) {
      const double T = 1e4;
      const double expected = ref::electron_collision(*m, Q, T) + ref::electron_radiative_limit(*m, T);
      EXPECT_NEAR(sp.dE_dx(me, Q, P_of(T), 0) / expected, 1.0, 0.05) << m->name << " " << Q;
    }
    // collision loss alone where the radiative loss is below 1 % of it (and the water and air
    // tables do not reach): 5 keV, where Moller and Bhabha differ by 10 %, within 1.5 % (the
    // water table's I of 75 eV)
    for (double Q : {-1.0, 1.0})
      EXPECT_NEAR(sp.dE_dx(me, Q, P_of(0.005), 0) / ref::electron_collision(*m, Q, 0.005), 1.0, 0.015)
        << m->name << " " << Q;
  }
}

// The s-based and time-based rows of electrons beyond the tables: the same loss over the same
// short path (1 mm of beryllium at 10 GeV, 3e-3 of X0: the rows differ by the momentum the
// time-based row takes over the path, below 1e-5 of the loss at beta = 1).
TEST(StoppingPower, ElectronRowsAreTheSameForBothBunchKinds)
{
  StoppingPower be("beryllium");
  Bunch6d b;
  b.append(std::vector<Particle>{electron_of_kinetic(1e4), electron_of_kinetic(1e4)});
  b.get_particles()[1].Q = 1.0;  // a positron
  MatrixNd F, G;
  be.compute_force(F, b, 0.0, 1.0, ParticleSelector());
  const Bunch6dT bt(b);
  be.compute_force(G, bt, 1.0, ParticleSelector());
  for (int i = 0; i < 2; ++i) {
    EXPECT_LT(F(i, 2), -2e4);  // [MeV/m] bremsstrahlung: E / X0 = 28 GeV/m
    EXPECT_NEAR(G(i, 2) / F(i, 2), 1.0, 1e-5) << i;
  }
}

TEST(EnergyStraggling, ElectronsTakeTheirOwnLargestTransfer)
{
  // Moller: an electron gives at most half its kinetic energy (the faster of two alike goes on);
  // Bhabha: a positron all of it. Heavy particles keep 2 m_e beta^2 gamma^2 / (1 + ...).
  const Material water("water");
  const double me = Quolvar::electronmass, T = 50.0;
  Particle e = electron_of_kinetic(T);
  for (double Q : {-1.0, 1.0}) {
    e.Q = Q;
    const Quolvar::matter::Crossing c = Quolvar::matter::crossing(e, 1.0);
    EXPECT_NEAR(EnergyStraggling::regime(water, me, Q, c).T_max, Q < 0 ? T / 2 : T, 1e-9 * T);
  }
  const Quolvar::matter::Crossing c = Quolvar::matter::crossing(proton(1000.0), 1.0);
  const double E = std::hypot(1000.0, proton_mass), gamma = E / proton_mass, beta2 = 1e6 / (E * E);
  const double m_e = bethe_reference::me, r = m_e / proton_mass;
  EXPECT_NEAR(EnergyStraggling::regime(water, proton_mass, 1.0, c).T_max,
              2 * m_e * beta2 * gamma * gamma / (1 + 2 * gamma * r + r * r), 1e-9);
}

// ---- one check of a medium ------------------------------------------------------------------------

// A medium record changed after it was built is checked again where it enters an effect; the
// numbers themselves are checked by the numeric constructor (the Python tests hold their table).
TEST(Material, EveryEffectChecksTheRecordItTakes)
{
  struct Case { const char *field; double value; const char *text; };
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
  for (const Case &c : {Case{"density", -1.0, "invalid medium: density = -1 g/cm^3 (must be finite and positive)"},
                        Case{"density", INFINITY, "invalid medium: density = inf g/cm^3 (must be finite and positive)"},
                        Case{"X0", not_a_number, "invalid medium: X0 = nan cm (must be finite and not negative)"},
                        Case{"I", 0.0, "invalid medium: I = 0 eV (must be finite and positive)"},
                        Case{"Z_A", -0.5, "invalid medium: Z/A = -0.5 mol/g (must be finite and positive)"}}) {
    Material m("beryllium");
    (c.field == std::string("density") ? m.density : c.field == std::string("X0") ? m.X0
                                                    : c.field == std::string("I") ? m.I : m.Z_A) = c.value;
    auto text_of = [&](auto make) {
      try {
        make();
      } catch (const std::invalid_argument &e) {
        return std::string(e.what());
      }
      return std::string("accepted");
    };
    EXPECT_EQ(text_of([&] { StoppingPower s(m); }), c.text);
    EXPECT_EQ(text_of([&] { EnergyStraggling s(m); }), c.text);
    EXPECT_EQ(text_of([&] { MultipleCoulombScattering s(m); }), c.text);
  }
}

// ---- the absorber -------------------------------------------------------------------------------

namespace {
  std::vector<std::string> kinds(const Element &e)
  {
    std::vector<std::string> k;
    for (const auto &c : e.get_collective_effects()) {
      if (std::dynamic_pointer_cast<MultipleCoulombScattering>(c))
        k.push_back("scattering");
      else if (std::dynamic_pointer_cast<EnergyStraggling>(c))
        k.push_back("straggling");
      else if (std::dynamic_pointer_cast<StoppingPower>(c))
        k.push_back("stopping");
      else
        k.push_back("other");
    }
    return k;
  }
  using Kinds = std::vector<std::string>;
  Bunch6d track_through(const std::shared_ptr<Element> &e, const Bunch6d &b)
  {
    Lattice lattice;
    lattice.append_ref(e);
    return lattice.track(b);
  }
}

TEST(Absorber, SwitchesRebuildTheEffectList)
{
  auto a = std::make_shared<Absorber>(0.1, "water");
  EXPECT_EQ(kinds(*a), (Kinds{"scattering", "straggling", "stopping"}));
  EXPECT_EQ(a->get_cfx_nsteps(), 10);
  a->add_collective_effect(std::make_shared<StoppingPower>());
  EXPECT_EQ(kinds(*a).size(), 4u);
  a->disable_energy_straggling();
  EXPECT_EQ(kinds(*a), (Kinds{"scattering", "stopping"}));
  a->disable_multiple_coulomb_scattering();
  a->disable_stopping_power();
  EXPECT_TRUE(kinds(*a).empty());
  a->enable_stopping_power();
  a->enable_energy_straggling();
  a->enable_multiple_coulomb_scattering();
  EXPECT_EQ(kinds(*a), (Kinds{"scattering", "straggling", "stopping"}));
  for (const auto &c : a->get_collective_effects())
    EXPECT_EQ(c->owner.lock(), a);
  a->disable_wentzel_model();
  a->enable_log_term();
  auto mcs = std::dynamic_pointer_cast<MultipleCoulombScattering>(a->get_collective_effects()[0]);
  EXPECT_EQ(mcs->get_model().log_term, 0.038);
  EXPECT_FALSE(mcs->get_model().wentzel);
}

TEST(Absorber, ShapeLimitsTheMatterNotTheAperture)
{
  auto a = std::make_shared<Absorber>(0.01, "tungsten");
  a->disable_multiple_coulomb_scattering();
  a->disable_energy_straggling();  // deterministic loss only
  const Particle inside = proton(1000.0);
  Particle edge = proton(1000.0), corner = proton(1000.0);
  edge.x = 10.0;                      // on the circle: outside
  corner.x = 8.0, corner.y = 4.9;     // inside the circle and the rectangle
  Bunch6d b;
  b.append(std::vector<Particle>{inside, edge, corner});
  a->set_shape("circular", 0.01);
  EXPECT_STREQ(a->get_shape(), "circular");
  Bunch6d out = track_through(a, b);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_LT(out.get_particles()[0].Pc, 1000.0);
  EXPECT_EQ(out.get_particles()[1].Pc, 1000.0);  // drifts untouched
  EXPECT_EQ(out.get_particles()[1].x, 10.0);
  EXPECT_LT(out.get_particles()[2].Pc, 1000.0);
  a->set_shape("rectangular", 0.01, 0.005);
  b.get_particles()[2].y = 5.0;  // on the edge of the rectangle
  out = track_through(a, b);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_LT(out.get_particles()[0].Pc, 1000.0);
  EXPECT_EQ(out.get_particles()[2].Pc, 1000.0);
  EXPECT_STREQ(a->get_aperture_shape(), "none");  // the element aperture is another thing
  EXPECT_EQ(out.size(), 3u);
}

TEST(Absorber, ClonesTrackAlikeAndIndependently)
{
  auto a = std::make_shared<Absorber>(0.05, "beryllium");
  auto copy = std::dynamic_pointer_cast<Absorber>(a->clone());
  const Bunch6d b = copies(proton(500.0), 200);
  Quolvar::rng_set_seed(17);
  const Bunch6d from_source = track_through(a, b);
  Quolvar::rng_set_seed(17);
  const Bunch6d from_copy = track_through(copy, b);
  for (size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(from_source.get_particles()[i].xp, from_copy.get_particles()[i].xp);
    EXPECT_EQ(from_source.get_particles()[i].Pc, from_copy.get_particles()[i].Pc);
  }
  copy->disable_stopping_power();
  EXPECT_EQ(kinds(*a).size(), 3u);
  for (const auto &c : copy->get_collective_effects())
    EXPECT_EQ(c->owner.lock(), copy);
  // The default absorber does nothing.
  const Bunch6d untouched = track_through(std::make_shared<Absorber>(), b);
  EXPECT_EQ(untouched.get_particles()[3].Pc, 500.0);
  EXPECT_EQ(untouched.get_particles()[3].xp, 0.0);
}

namespace {
  // Highland's r.m.s. projected angle [rad] with its log term, for a particle of mass m [MeV/c^2],
  // charge 1 and momentum Pc [MeV/c] through x [cm] of radiation length X0 [cm].
  double highland_of(double m, double Pc, double x_cm, double X0)
  {
    const double beta = Pc / std::hypot(Pc, m);
    return 13.6 / (beta * Pc) * std::sqrt(x_cm / X0) * (1 + 0.038 * std::log(x_cm / (X0 * beta * beta)));
  }
}

TEST(MultipleCoulombScattering, CompoundsScatterWithTheirOwnNuclei)
{
  // Wentzel's width of 1 GeV/c protons against Highland's (with its log term) through the whole
  // slab: the two models agree to a few per cent for water and air, whose oxygen and nitrogen
  // nuclei now scatter (as hydrogen of the same electron density they gave half the angle), and
  // to 3 % for an element.
  struct Case { const char *name; double L_cm, X0, tol; };
  for (Case c : {Case{"water", 20.0, 36.08, 0.06}, Case{"air", 15000.0, 30390.041493775927, 0.06},
                 Case{"beryllium", 10.0, 35.28, 0.03}}) {
    const MultipleCoulombScattering::Medium medium{Material(c.name)};
    MultipleCoulombScattering::Model wentzel;
    wentzel.fruehwirth = false;  // the Gaussian draw: the row is the width itself for a unit deviate
    const auto crossing = Quolvar::matter::crossing(proton(1000.0), 10.0 * c.L_cm);
    const double g[] = {1.0, 0.0};
    Quolvar::matter::FixedDeviates unit{g, nullptr};
    const double w = MultipleCoulombScattering::row(medium, wentzel, proton_mass, 1.0, crossing, unit)[0] * crossing.L;
    const double beta = 1000.0 / std::hypot(1000.0, proton_mass);
    EXPECT_NEAR(w / (beta * 1000.0) / highland_of(proton_mass, 1000.0, c.L_cm, c.X0), 1.0, c.tol) << c.name;
  }
}

namespace {
  // The first transverse component of the default model's row times the step's time: the
  // transverse momentum of the kick [MeV/c] for the uniforms u.
  double kick_of(const MultipleCoulombScattering::Medium &medium, const Quolvar::matter::Crossing &c, const double *u)
  {
    Quolvar::matter::FixedDeviates draw{nullptr, u};
    return MultipleCoulombScattering::row(medium, MultipleCoulombScattering::Model(), proton_mass, 1.0, c, draw)[0] *
           c.t_step;
  }
}

namespace {
  // Moliere's chi_c^2 and chi_a^2 of 1 GeV/c protons through dS [mm] of a named medium (the
  // reference's own numbers).
  moliere::Angles proton_angles(const char *medium, double dS, double Pc = 1000.0)
  {
    const double beta = Pc / std::hypot(Pc, proton_mass);
    return moliere::angles(moliere::named(medium), dS / 10.0, 1.0, Pc, beta);
  }
}

TEST(MultipleCoulombScattering, TheDrawDependsOnTheMassThicknessAlone)
{
  // The same atoms per unit area scatter alike however thinly they are spread: the medium at a
  // thousandth (a gas) or a thousand times (a solid) of its density over a thousand times or a
  // thousandth of the path gives the same transverse kick for the same deviates, from the
  // Gaussian (the pair 0.9, 0.3 when there is one) and from the single collisions (a count from
  // u = 0.999 and their angles).
  struct Case { const char *name; double dS; };  // [mm]
  for (Case c : {Case{"beryllium", 10.0}, Case{"water", 1e-3}, Case{"air", 1e4}, Case{"tungsten", 1e-4}})
    for (double f : {1e-3, 1e3}) {
      const Material m(c.name);
      Material spread = m;
      spread.density *= f;
      const MultipleCoulombScattering::Medium dense{m}, thin{spread};
      const auto through_dense = Quolvar::matter::crossing(proton(1000.0), c.dS);
      const auto through_thin = Quolvar::matter::crossing(proton(1000.0), c.dS / f);
      // the uniforms of the Gaussian's pair when the slab has one, else of the single collisions
      // (0.37 and 0.2 by turns: each collision's azimuth, from a point in the unit disc, then lies
      // off the diagonals, where its x kick would be none)
      const bool gaussian = proton_angles(c.name, c.dS).chi_c2 / proton_angles(c.name, c.dS).chi_a2 > 200.0;
      std::vector<double> u(200);
      for (size_t i = 0; i < u.size(); ++i)
        u[i] = i % 2 == 0 ? 0.37 : 0.2;
      if (gaussian)
        u[0] = 0.9, u[1] = 0.3;
      u[gaussian ? 2 : 0] = 0.999;
      const double kick = kick_of(dense, through_dense, u.data());
      EXPECT_NE(kick, 0.0) << c.name;
      EXPECT_NEAR(kick_of(thin, through_thin, u.data()) / kick, 1.0, 1e-12) << c.name << " x" << f;
    }
}

TEST(MultipleCoulombScattering, FewCollisionsAreDrawnOneByOne)
{
  // A slab of fewer than 200 collisions draws them all, each from the screened Rutherford law
  // 2 chi_c^2 theta / (theta^2 + chi_a^2)^2: no Gaussian, and no collision leaves the particle
  // undeflected. The share of particles left so is the Poisson exp(-chi_c^2 / chi_a^2), known to
  // sqrt(p (1 - p) / n) (5 sigma); chi_c and chi_a from Moliere's formulas (1 % on chi_a^2 moves
  // the share by Omega %: the bound allows 2 % at the largest Omega).
  const size_t n = 20000;
  for (const char *medium : {"water", "tungsten"})
    for (double Omega : {0.03, 0.9, 3.0, 30.0}) {
      const moliere::Angles a = proton_angles(medium, 1.0);
      const double dS = Omega * a.chi_a2 / a.chi_c2;  // [mm] for this many collisions
      MultipleCoulombScattering effect(medium);
      Bunch6d b = copies(proton(1000.0), n);
      MatrixNd F;
      Quolvar::rng_set_seed(3);
      effect.compute_force(F, b, 0.0, dS, ParticleSelector());
      ASSERT_TRUE(F.allFinite());
      size_t still = 0;
      for (size_t i = 0; i < n; ++i)
        still += F(Eigen::Index(i), 0) == 0.0 && F(Eigen::Index(i), 1) == 0.0;
      const double p0 = std::exp(-Omega), share = double(still) / double(n);
      EXPECT_NEAR(share, p0, 5.0 * std::sqrt(p0 * (1.0 - p0) / double(n)) + 0.02 * Omega * p0) << medium << " " << Omega;
    }
}

namespace {
  struct Species {
    const char *name;
    double mass, Q;  // [MeV/c^2], [e]
  };
  const Species proton_species{"p", 938.27208816, 1.0}, muon{"mu", 105.6583755, -1.0},
      electron{"e", 0.51099895, -1.0};

  // The projected angles [rad] (both planes, from the slopes) of n particles through L [m] of a
  // medium held by an absorber with scattering alone, kicked `kicks` times.
  std::vector<double> slab_angles(const Species &s, double Pc, const char *medium, double L, int kicks, size_t n,
                                  uint64_t seed, bool highland = false)
  {
    auto absorber = std::make_shared<Absorber>(L, medium);
    absorber->disable_energy_straggling();
    absorber->disable_stopping_power();
    if (highland)
      absorber->disable_wentzel_model();
    absorber->set_cfx_nsteps(kicks);
    Particle p(0.0, 0.0, 0.0, 0.0, 0.0, Pc);
    p.mass = s.mass, p.Q = s.Q, p.N = 1.0;
    Lattice line;
    line.append_ref(absorber);
    Quolvar::rng_set_seed(seed);
    const Bunch6d out = line.track(copies(p, n));
    std::vector<double> angles;
    for (const Particle &q : out.get_particles())
      angles.push_back(std::atan(1e-3 * q.xp)), angles.push_back(std::atan(1e-3 * q.yp));
    return angles;
  }

  struct MoliereCase {
    const Species *species;
    double Pc;  // [MeV/c]
    const char *medium;
    double t;   // thickness [X0]
  };
  class MoliereCore : public testing::TestWithParam<MoliereCase> {};
  std::vector<MoliereCase> moliere_cases()
  {
    std::vector<MoliereCase> cases;
    for (const char *m : {"beryllium", "water", "tungsten"}) {
      for (double t : {1e-3, 1e-2, 0.1, 1.0, 10.0})
        cases.push_back({&proton_species, 1000.0, m, t});
      for (double t : {1e-3, 1e-2, 0.1, 1.0})
        cases.push_back({&electron, 200.0, m, t});
    }
    for (const char *m : {"water", "tungsten"})
      for (double t : {1e-3, 0.1, 10.0})
        cases.push_back({&muon, 1000.0, m, t});
    cases.push_back({&electron, 2000.0, "tungsten", 10.0});
    return cases;
  }
}

// The core width of the default model against Moliere's theory in Bethe's form (computed in
// moliere_reference.hh from the theory alone), for protons, muons and electrons through light and
// heavy media from 1e-3 to 10 X0, at 1 and at 10 kicks: within 5 %. The estimate of 2 x 20000
// angles is known to about 1.1 / sqrt(4e4) = 0.55 %; Bethe's three terms hold to about 1 % from
// B = 5 on (the thinnest tungsten, 1e-3 X0, is at B = 5.5), so 5 % leaves the noise 4 sigma. (The
// width once departed by up to 13 % in tungsten, and by 3.6 % between 1 and 10 kicks.)
TEST_P(MoliereCore, WithinFivePercentOfMoliereAtOneAndTenKicks)
{
  const MoliereCase c = GetParam();
  const moliere::Medium m = moliere::named(c.medium);
  const double L = c.t * m.X0 / 100.0, beta = c.Pc / std::hypot(c.Pc, c.species->mass);  // [m]
  const double reference = moliere::core_width(m, 100.0 * L, std::fabs(c.species->Q), c.Pc, beta);
  for (int kicks : {1, 10}) {
    const double core = moliere::core_of(slab_angles(*c.species, c.Pc, c.medium, L, kicks, 20000, 62 + kicks));
    EXPECT_NEAR(core / reference, 1.0, 0.05) << c.species->name << " " << c.Pc << " MeV/c, " << c.medium << " " << c.t
                                             << " X0, " << kicks << " kicks";
  }
}
INSTANTIATE_TEST_SUITE_P(Slabs, MoliereCore, testing::ValuesIn(moliere_cases()));

// Slow particles in thick steps, where the collisions' angles add up to more than a right angle:
// every row of a volume's step is finite and keeps |P| (to rounding): the sum turns the momentum,
// at most back. In a lattice the kick keeps |P| of every particle turned less than a right angle
// and loses the others (a NaN row), and none is kept turned further.
TEST(MultipleCoulombScattering, SlowParticlesInThickStepsKeepTheirMomentum)
{
  for (double Pc : {3.0, 30.0})          // [MeV/c] protons
    for (double dS : {1.0, 100.0}) {     // [mm] of tungsten
      MultipleCoulombScattering tungsten("tungsten");
      std::vector<ParticleT> v(2000);
      for (size_t i = 0; i < v.size(); ++i)
        v[i].mass = proton_mass, v[i].Q = 1.0, v[i].N = 1.0, v[i].Pz = Pc, v[i].set_id(int(i) + 1);
      Bunch6dT bt(0);
      bt.append(v);
      const double beta = Pc / std::hypot(Pc, proton_mass);
      MatrixNd F;
      Quolvar::rng_set_seed(11);
      tungsten.compute_force(F, bt, dS / beta, ParticleSelector());
      ASSERT_TRUE(F.allFinite()) << Pc << " " << dS;
      const auto c = Quolvar::matter::crossing(v[0], dS / beta);
      for (Eigen::Index i = 0; i < F.rows(); ++i) {
        const StaticVector<3> P = c.P + StaticVector<3>(F(i, 0), F(i, 1), F(i, 2)) * c.t_step;
        EXPECT_NEAR(std::sqrt(dot(P, P)) / Pc, 1.0, 1e-12) << Pc << " " << dS;
      }
      Bunch6d b = copies(proton(Pc), 2000);
      Quolvar::rng_set_seed(11);
      tungsten.compute_force(F, b, 0.0, dS, ParticleSelector());
      size_t lost = 0;
      for (Eigen::Index i = 0; i < F.rows(); ++i) {
        const StaticVector<3> P = kicked(proton(Pc), StaticVector<3>(F(i, 0), F(i, 1), F(i, 2)), dS);
        if (std::isnan(P[0])) {
          EXPECT_TRUE(std::isnan(F(i, 0))) << Pc << " " << dS;
          ++lost;
          continue;
        }
        EXPECT_GT(P[2], 0.0);
        EXPECT_NEAR(std::sqrt(dot(P, P)) / Pc, 1.0, 1e-12) << Pc << " " << dS;
      }
      if (Pc == 3.0 && dS == 100.0)
        EXPECT_EQ(lost, b.size());  // hundreds of radians of collisions: every one turned back
    }
}

// A step's draw composes over steps: the same slab in 1 and in 10 kicks gives the same core width
// to 1 % (2 x 2e5 angles each: the difference of two estimates is known to 0.25 %), across the
// regimes: every collision drawn (tungsten 1e-3 X0, 60 collisions), Gaussian and single
// collisions (water 0.01 and 1 X0), and for Highland's core with its tail.
TEST(MultipleCoulombScattering, TheCoreWidthDoesNotDependOnTheKickCount)
{
  QUOLVAR_LARGE_SAMPLE();
  struct Case { const char *medium; double t; bool highland; };  // [X0]
  for (Case c : {Case{"tungsten", 1e-3, false}, Case{"water", 1e-2, false}, Case{"water", 1.0, false},
                 Case{"water", 1.0, true}}) {
    const double L = c.t * moliere::named(c.medium).X0 / 100.0;
    const double one = moliere::core_of(slab_angles(proton_species, 1000.0, c.medium, L, 1, 200000, 5, c.highland));
    const double ten = moliere::core_of(slab_angles(proton_species, 1000.0, c.medium, L, 10, 200000, 6, c.highland));
    EXPECT_NEAR(ten / one, 1.0, 0.01) << c.medium << " " << c.t << " X0" << (c.highland ? ", Highland" : "");
  }
}

TEST(EnergyStraggling, EveryBranchHasZeroMeanAndTheVarianceOfTheLoss)
{
  // The fluctuation drawn for a step, over a grid of kappa through the Landau (< 0.01), Vavilov
  // and Gaussian (> 10) branches: mean 0 and variance xi T_max (1 - beta^2/2), i.e.
  // (1 - beta^2/2) / kappa in units of xi^2. The moments of the uniform-driven branches by a
  // quadrature over u whose upper half is uniform in -ln(1 - u), which resolves the 1/lambda^2
  // tail of the Landau branch (its error is below 1e-3); the Gaussian branch scales one normal
  // deviate. (The Vavilov branch had +0.22 xi of mean from the most probable value's -0.2, and
  // 0.91 of the variance at kappa 0.3; the Landau branch 0.6-0.77 of the variance.)
  const Material water("water");
  const double xi = 1.0;  // [MeV] the moments scale with xi
  for (double beta2 : {0.1, 0.53, 0.95})
    for (double kappa : {1e-5, 1e-3, 0.0099, 0.01, 0.05, 0.3, 0.5, 0.9, 3.0, 10.0, 10.01, 1e3}) {
      const EnergyStraggling::Regime r{xi, xi / kappa, kappa};
      const double h = 1.0 - beta2 / 2, variance = xi * r.T_max * h;
      double mean = 0.0, var = 0.0;
      if (kappa > 10.0) {
        const double g[] = {1.0};
        Quolvar::matter::FixedDeviates draw{g, nullptr};
        var = std::pow(EnergyStraggling::fluctuation(r, beta2, 1.2, 1.0, water, 0.1, draw), 2);
      } else {
        // midpoints in u below 1/2; above, uniform in v = -ln(1 - u) up to 1 - u = 1e-4 min(kappa, 0.01),
        // past the largest transfer
        const int n = 50000;
        const double v0 = std::log(2.0), V = std::log(1e4 / std::min(kappa, 0.01));
        double w_sum = 0.0, s1 = 0.0, s2 = 0.0;
        for (int i = 0; i < 2 * n; ++i) {
          double u, w;
          if (i < n) {
            u = (i + 0.5) / (2.0 * n), w = 1.0 / (2.0 * n);
          } else {
            const double dv = (V - v0) / n, v = v0 + (i - n + 0.5) * dv;
            u = 1.0 - std::exp(-v), w = std::exp(-v) * dv;
          }
          const double uniforms[] = {u};
          Quolvar::matter::FixedDeviates draw{nullptr, uniforms};
          const double dE = EnergyStraggling::fluctuation(r, beta2, 1.2, 1.0, water, 0.1, draw);
          w_sum += w, s1 += w * dE, s2 += w * dE * dE;
        }
        mean = s1 / w_sum, var = s2 / w_sum - mean * mean;
      }
      EXPECT_NEAR(mean, 0.0, 2e-3 * xi) << "kappa " << kappa << " beta^2 " << beta2;
      EXPECT_NEAR(var / variance, 1.0, 3e-3) << "kappa " << kappa << " beta^2 " << beta2;
    }
}

// ---- scattering over the whole range of momenta and steps ---------------------------------------

namespace {
  struct RangeCase {
    bool electron;
    const char *medium;
    double X0;  // [cm]
    double L;   // [m] slab
  };
  class ScatteringRange : public testing::TestWithParam<RangeCase> {};
}

// Protons and electrons of 1 GeV/c to 10 TeV/c in a slab held by an absorber (1 m of water or
// beryllium, 10 cm of tungsten: 28 X0, where 1 GeV/c still scatters by small angles), in steps
// from 1e-9 mm to the whole slab, with each of the four models: no particle is lost (every row
// finite; TeV beams once lost all but the reference particle, whose acos of the electron angle
// rounded above 1, and thin steps most of theirs, from the mixture's negative core), and the
// steps add up to the slab: the Gaussian models' projected r.m.s. of one step times
// sqrt(slab / step) is Highland's angle of the whole slab (log term from the slab), resp. Wentzel's
// width of the whole slab, to 2 % (2 x 20000 Gaussian angles: 0.35 %, 2 % is over 5 sigma).
// Highland's core with its tail over the whole slab in one step: Highland's angle is the core's.
TEST_P(ScatteringRange, EveryStepAndMomentumScattersAndAddsUpToTheSlab)
{
  const RangeCase rc = GetParam();
  const double mass = rc.electron ? Quolvar::electronmass : proton_mass, L = rc.L;  // [m]
  const size_t n = 20000;
  enum Model { HIGHLAND, WENTZEL, HIGHLAND_MIXTURE, DEFAULT };
  for (double Pc : {1e3, 1e5, 1e7})  // [MeV/c]
    for (double step : {1e-9, 1e-5, 1e-2, 1000.0 * L})  // [mm]
      for (Model model : {HIGHLAND, WENTZEL, HIGHLAND_MIXTURE, DEFAULT}) {
        auto absorber = std::make_shared<Absorber>(L, rc.medium);
        absorber->disable_energy_straggling();
        absorber->disable_stopping_power();
        if (model == HIGHLAND || model == HIGHLAND_MIXTURE) {
          absorber->disable_wentzel_model();
          absorber->enable_log_term();
        }
        if (model == HIGHLAND || model == WENTZEL)
          absorber->disable_fruehwirth_model();
        CollectiveEffect &scattering = *absorber->get_collective_effects().at(0);
        Particle p(0.0, 0.0, 0.0, 0.0, 0.0, Pc);
        p.mass = mass, p.Q = rc.electron ? -1.0 : 1.0, p.N = 1.0;
        Bunch6d b = copies(p, n);
        MatrixNd F;
        Quolvar::rng_set_seed(7);
        scattering.compute_force(F, b, 0.0, step, ParticleSelector());
        const std::string what = std::string(rc.medium) + " " + std::to_string(Pc) + " MeV/c, step " +
                                 std::to_string(step) + " mm, model " + std::to_string(int(model));
        ASSERT_TRUE(F.allFinite()) << what;
        b.kick(F, step / 1000.0);
        ASSERT_EQ(b.size(), n) << what;
        double sum2 = 0.0;  // [rad^2] transverse momentum over P: the angles as drawn
        std::vector<double> angles;
        for (const Particle &q : b.get_particles()) {
          ASSERT_TRUE(q.is_valid()) << what;
          const StaticVector<3> P = q.get_Px_Py_Pz();
          sum2 += (P[0] * P[0] + P[1] * P[1]) / (Pc * Pc);
          angles.push_back(P[0] / Pc), angles.push_back(P[1] / Pc);
        }
        const double rms = std::sqrt(sum2 / (2.0 * double(n)) * (1000.0 * L / step));  // of the slab [rad]
        const double highland = highland_of(mass, Pc, 100.0 * L, rc.X0);
        if (model == HIGHLAND) {
          EXPECT_NEAR(rms / highland, 1.0, 0.02) << what;
        } else if (model == HIGHLAND_MIXTURE && step == 1000.0 * L) {
          // Highland's width is the core's (half the 15.9-84.1 % spread, known to 0.55 %), the
          // single collisions beyond four times it on top (they move 1 % of the particles out of
          // the core): 2.5 %
          EXPECT_NEAR(moliere::core_of(angles) / highland, 1.0, 0.025) << what;
          EXPECT_GT(rms / highland, 1.0) << what;
        } else if (model == WENTZEL) {
          // Wentzel's width of the whole slab: the Gaussian row for a unit deviate over the slab.
          const MultipleCoulombScattering::Medium medium{Material(rc.medium)};
          MultipleCoulombScattering::Model wentzel;
          wentzel.fruehwirth = false;
          const auto c = Quolvar::matter::crossing(p, 1000.0 * L);
          const double g[] = {1.0, 0.0};
          Quolvar::matter::FixedDeviates unit{g, nullptr};
          const double w = MultipleCoulombScattering::row(medium, wentzel, mass, p.Q, c, unit)[0] * c.t_path;
          EXPECT_NEAR(rms / (w / Pc), 1.0, 0.02) << what;
          // and the screened-Rutherford width is Highland's to 15 % at every momentum
          EXPECT_NEAR(w / Pc / highland, 1.0, 0.15) << what;
        }
      }
}

INSTANTIATE_TEST_SUITE_P(Media, ScatteringRange,
                         testing::Values(RangeCase{false, "water", 36.08, 1.0}, RangeCase{false, "beryllium", 35.28, 1.0},
                                         RangeCase{false, "tungsten", 0.3504, 0.1}, RangeCase{true, "water", 36.08, 1.0},
                                         RangeCase{true, "beryllium", 35.28, 1.0}, RangeCase{true, "tungsten", 0.3504, 0.1}));
