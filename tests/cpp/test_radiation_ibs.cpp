// Thin multipole kicks, incoherent synchrotron radiation with photon sampling and spin
// relaxation, and intra-beam scattering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "ConstantField.hh"
#include "IncoherentSynchrotronRadiation.hh"
#include "IntraBeamScattering.hh"
#include "MultipoleKick.hh"
#include "SBend.hh"
#include "Quolvar.hh"
#include "SynchrotronPhoton.hh"
#include "rng.hh"
#include "test_support.hh"

using namespace test_particles;

namespace {
  constexpr double proton_mass = 938.272;  // [MeV/c^2] the mass of the worked rows

  Particle worked_proton(double x = 1.0)
  {
    Particle p(x, 0.0, 0.0, 0.0, 0.0, 1000.0);
    p.mass = proton_mass, p.Q = 1.0, p.N = 1.0;
    return p;
  }
  ParticleT worked_proton_t(double x = 1.0, double Pz = 1000.0)
  {
    ParticleT p;
    p.X = x, p.Pz = Pz, p.mass = proton_mass, p.Q = 1.0, p.N = 1.0;
    return p;
  }
  Bunch6d bunch_of(std::vector<Particle> v)
  {
    Bunch6d b;
    b.append(v);
    return b;
  }
  Bunch6dT bunch_of(std::vector<ParticleT> v)
  {
    Bunch6dT b;
    b.append(v);
    return b;
  }
  // State of the process-wide engine, read without changing it (one draw from a copy).
}

// ---- multipole kick -----------------------------------------------------------------------------

struct KickCase {
  const char *label;
  std::vector<std::complex<double>> Bn;  // [T/m^k]
  double x;                              // [mm]
  double Fx, Fy;                         // [MeV/m] expected row
};

class MultipoleKickRows : public testing::TestWithParam<KickCase> {};

TEST_P(MultipoleKickRows, WorkedRowsForBothBunchKindsAnyStep)
{
  const KickCase &c = GetParam();
  MultipoleKick kick(c.Bn);
  MatrixNd F;
  for (double step : {0.0, 1.0, -250.0}) {
    kick.compute_force(F, bunch_of({worked_proton(c.x)}), 3.0, step, ParticleSelector());
    EXPECT_NEAR(F(0, 0), c.Fx, 1e-12 * std::fabs(c.Fx) + 1e-15);
    EXPECT_NEAR(F(0, 1), c.Fy, 1e-12 * std::fabs(c.Fy) + 1e-15);
    EXPECT_EQ(F(0, 2), 0.0);
    kick.compute_force(F, bunch_of({worked_proton_t(c.x)}), step, ParticleSelector());
    EXPECT_NEAR(F(0, 0), c.Fx, 1e-12 * std::fabs(c.Fx) + 1e-15);
    EXPECT_NEAR(F(0, 1), c.Fy, 1e-12 * std::fabs(c.Fy) + 1e-15);
    // Moving along -z the force turns round.
    kick.compute_force(F, bunch_of({worked_proton_t(c.x, -1000.0)}), step, ParticleSelector());
    EXPECT_NEAR(F(0, 0), -c.Fx, 1e-12 * std::fabs(c.Fx) + 1e-15);
    EXPECT_NEAR(F(0, 1), -c.Fy, 1e-12 * std::fabs(c.Fy) + 1e-15);
  }
}

INSTANTIATE_TEST_SUITE_P(
  Cases, MultipoleKickRows,
  testing::Values(KickCase{"gradient 10 T/m at x = 1 mm", {0.0, 10.0}, 1.0, -2.186255191799493, 0.0},
                  KickCase{"normal dipole 0.5 T", {0.5}, 7.0, -109.31275958997462, 0.0},
                  KickCase{"skew dipole 0.5 T", {std::complex<double>(0.0, 0.5)}, -3.0, 0.0, 109.31275958997462},
                  KickCase{"gradient on the axis feels only B0", {0.5, 10.0, 300.0}, 0.0, -109.31275958997462, 0.0},
                  KickCase{"no coefficients", {}, 1.0, 0.0, 0.0}),
  [](const testing::TestParamInfo<KickCase> &i) { return case_name(i.param.label); });

TEST(MultipoleKick, ZeroRowsForRejectedNeutralAndRestingParticles)
{
  MultipoleKick kick({0.5, 10.0});
  Particle lost = worked_proton(), neutral = worked_proton(), resting = worked_proton(), photon = worked_proton();
  lost.lost_at(0.0);
  neutral.Q = 0.0;
  resting.Pc = 0.0;
  photon.mass = 0.0;  // massless: moves at c
  MatrixNd F;
  kick.compute_force(F, bunch_of({lost, neutral, resting, photon}), 0.0, 0.0, ParticleSelector());
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(F(i, j), 0.0) << "row " << i;
  MultipoleKick gradient({0.0, 10.0});
  gradient.compute_force(F, bunch_of({photon}), 0.0, 0.0, ParticleSelector());
  EXPECT_NEAR(F(0, 0), -2.99792458, 1e-12);
}

TEST(MultipoleKick, CoefficientsRoundTripThroughPerMillimetreStorage)
{
  const std::vector<std::complex<double>> Bn = {{1.5, -2.0}, {3.0, 0.25}, {-7.0, 1.0}, {1e4, 2e3}};
  MultipoleKick kick(Bn);
  const auto back = kick.get_Bn();
  ASSERT_EQ(back.size(), Bn.size());
  for (size_t k = 0; k < Bn.size(); ++k)
    EXPECT_NEAR(std::abs(back[k] - Bn[k]), 0.0, 1e-15 * std::abs(Bn[k]));
  auto copy = std::dynamic_pointer_cast<MultipoleKick>(kick.clone());
  EXPECT_EQ(copy->get_Bn(), back);
}

// ---- photon spectrum --------------------------------------------------------------------------

TEST(SynchrotronSpectrum, ClosedFormValuesAndEnvelope)
{
  EXPECT_NEAR(Quolvar::synchrotron_k53_integral(1.0), 0.6514228153553342, 2e-16);
  // e^-1 times the upper envelope's amplitude meets F at x = 1.
  EXPECT_NEAR(1.770750801624037 * std::exp(-1.0), Quolvar::synchrotron_k53_integral(1.0), 2e-16);
  EXPECT_NEAR(Quolvar::synchrotron_k53_integral(20.0), 5.98e-10, 0.01e-10);
  // Small x: x^(2/3) F(x) -> 2^(2/3) Gamma(2/3) = 2.1495...; large x: sqrt(pi/2x) e^-x.
  EXPECT_NEAR(std::pow(1e-6, 2.0 / 3.0) * Quolvar::synchrotron_k53_integral(1e-6), 2.149528241534391, 1e-3);
  const double x = 300.0;
  EXPECT_NEAR(Quolvar::synchrotron_k53_integral(x) / (std::sqrt(M_PI / (2 * x)) * std::exp(-x)), 1.0, 1e-2);
  // The envelope lies above F everywhere it is used.
  for (double u = 1e-9; u < 1.0; u *= 1.7)
    EXPECT_GE(2.149528241534391 * std::pow(u, -2.0 / 3.0), Quolvar::synchrotron_k53_integral(u));
  for (double v = 1.0; v < 700.0; v *= 1.3)
    EXPECT_GE(1.770750801624037 * std::exp(-v) * (1 + 1e-15), Quolvar::synchrotron_k53_integral(v));
}

namespace {
  // Moments of the photon-number spectrum, from int t^(mu-1) K_nu(t) dt = 2^(mu-2) Gamma((mu-nu)/2) Gamma((mu+nu)/2):
  //   int x^n F(x) dx = 2^n Gamma((n+1/3)/2) Gamma((n+11/3)/2) / (n+1).
  double spectrum_moment(int n)
  {
    return std::pow(2.0, n) * std::tgamma((n + 1.0 / 3.0) / 2.0) * std::tgamma((n + 11.0 / 3.0) / 2.0) / (n + 1);
  }
}

TEST(SynchrotronSpectrum, SamplerReproducesTheMomentsOfTheSpectrum)
{
  auto moment = spectrum_moment;
  const double mean = moment(1) / moment(0), second = moment(2) / moment(0);
  EXPECT_NEAR(mean, Quolvar::synchrotron_mean_photon_energy, 1e-12);
  std::mt19937 engine(12345);
  const int n = 200000;
  double s1 = 0.0, s2 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double x = Quolvar::sample_photon_energy(engine);
    ASSERT_GT(x, 0.0);
    ASSERT_LT(x, 800.0);
    s1 += x, s2 += x * x;
  }
  const double sigma = std::sqrt(second - mean * mean);
  EXPECT_NEAR(s1 / n, mean, 4 * sigma / std::sqrt(n));
  EXPECT_NEAR(s2 / n, second, 0.03 * second);  // the fourth moment is large: a loose bound
}

TEST(SynchrotronSpectrum, SamplerUsesSixOutputsPerTrialAndRepeatsFromTheSameState)
{
  std::mt19937 a(777), b(777);
  const double xa = Quolvar::sample_photon_energy(a), xb = Quolvar::sample_photon_energy(b);
  EXPECT_EQ(xa, xb);
  // The engine moved by a whole number of trials.
  std::mt19937 probe(777);
  bool found = false;
  for (int trials = 1; trials < 50 && !found; ++trials) {
    probe.discard(6);
    found = probe == a;
  }
  EXPECT_TRUE(found);
}

// ---- synchrotron radiation ----------------------------------------------------------------------

namespace {
  // Effect bound to a uniform-field element of length 1 m.
  struct RadiationSetup {
    std::shared_ptr<ConstantField> element = std::make_shared<ConstantField>(1.0);
    std::shared_ptr<CollectiveEffect> effect;
    RadiationSetup(double By, bool stochastic = false, bool photons = false)
    {
      element->set_static_Bfield(0.0, By, 0.0);
      element->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(stochastic, photons));
      effect = element->get_collective_effects().front();
    }
  };
  constexpr double r_e = 2.8179403262e-15;        // [m] classical electron radius
  constexpr double lambda_bar_e = 3.8615926796e-13;  // [m] reduced Compton wavelength of the electron
  constexpr double c_light = 299792458.0;          // [m/s]
}

TEST(SynchrotronRadiation, DragRemovesTheClassicalRadiatedPower)
{
  RadiationSetup s(1.0);  // 1 T across the motion
  const double Pc = 1000.0;
  const Particle e = electron(Pc);
  MatrixNd F;
  // A step of 1 um: the power falls by 1e-12 over it (longer steps: RadiatedEnergyOverLongSteps).
  s.effect->compute_force(F, bunch_of({e}), 500.0, 1e-3, ParticleSelector());
  const double gamma = e.get_gamma(), beta = e.get_beta();
  const double rho = Pc / (c_light * 1e-6 * 1.0);  // [m] p / (e B)
  // Larmor/Lienard: power per unit of c t = (2/3) r_e m c^2 (beta gamma)^4 / rho^2 [MeV/m].
  const double P = 2.0 / 3.0 * r_e * e.mass * std::pow(beta * gamma, 4) / (rho * rho);
  EXPECT_NEAR(-F(0, 2) * beta, P, 1e-9 * P);  // the drag along z takes P per unit c t
  EXPECT_EQ(F(0, 0), 0.0);
  EXPECT_EQ(F(0, 1), 0.0);
  // The same particle in a time-domain bunch.
  Bunch6dT bt(bunch_of({e}));
  s.effect->compute_force(F, bt, 1e-3, ParticleSelector());
  EXPECT_NEAR(-F(0, 2) * beta, P, 1e-9 * P);
}

TEST(SynchrotronRadiation, IneligibleParticlesAndZeroFields)
{
  RadiationSetup s(1.0, false, true);
  Particle e = electron(100.0), lost = electron(100.0), neutral = electron(100.0), photon = electron(100.0),
           resting = electron(0.0);
  lost.lost_at(0.0);
  neutral.Q = 0.0;
  photon.mass = 0.0, photon.Q = 0.0;
  for (Particle *p : {&e, &lost, &neutral, &photon, &resting}) {
    p->anomalous_magnetic_moment = 0.00115965;
    p->Sx = 0.3, p->Sy = 0.2, p->Sz = 0.1;
  }
  Bunch6d b = bunch_of({lost, neutral, photon, resting, e});
  MatrixNd F;
  const Bunch6d photons = s.effect->compute_force(F, b, 500.0, 100.0, ParticleSelector());
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(F(i, j), 0.0) << "row " << i;
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(b.get_particles()[i].Sx, 0.3) << "spin of particle " << i;
  EXPECT_LT(F(4, 2), 0.0);
  // Only the radiating particle yields a photon, of its loss (records of energy 0, for the
  // particle at rest, once filled the list).
  ASSERT_EQ(photons.size(), 1u);
  EXPECT_NEAR(photons.get_particles()[0].Pc, -F(4, 2) * e.get_beta() * 100.0 / 1000.0 / e.get_Vx_Vy_Vz()[2],
              1e-12 * photons.get_particles()[0].Pc);
  // Outside the element's field every row is zero, spins stay, no photon.
  const Bunch6d outside = s.effect->compute_force(F, b, 5000.0, 100.0, ParticleSelector());
  EXPECT_EQ(F.cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(outside.size(), 0u);
}

TEST(SynchrotronRadiation, PhotonsFollowTheirParentsAndConserveEnergyForBothKinds)
{
  RadiationSetup s(2.0, false, true);
  std::vector<Particle> v;
  for (int i = 0; i < 37; ++i) {
    Particle e = electron(100.0 + i, 0.1 * i, 0.5, -0.2 * i, 0.1);
    e.set_id(i + 1);
    v.push_back(e);
  }
  const Bunch6d b = bunch_of(v);
  MatrixNd F;
  const Bunch6d photons = s.effect->compute_force(F, b, 100.0, -50.0, ParticleSelector());  // backward step
  ASSERT_EQ(photons.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const Particle &g = photons.get_particles()[i];
    EXPECT_EQ(g.get_id(), v[i].get_id());
    EXPECT_EQ(g.mass, 0.0);
    EXPECT_EQ(g.Q, 0.0);
    EXPECT_EQ(g.x, v[i].x);
    EXPECT_EQ(g.xp, v[i].xp);
    const StaticVector<3> beta = v[i].get_Vx_Vy_Vz();
    const double P = -(F(i, 0) * beta[0] + F(i, 1) * beta[1] + F(i, 2) * beta[2]);  // [MeV/m]
    EXPECT_GT(g.Pc, 0.0);  // never negative, also backward
    EXPECT_NEAR(g.Pc, P * 50.0 / (1000.0 * beta[2]), 1e-12 * g.Pc);
  }
  // Time-domain photons: momentum P |dt| / 1000 along the velocity.
  const Bunch6dT bt(b);
  const Bunch6dT photons_t = s.effect->compute_force(F, bt, -20.0, ParticleSelector());
  ASSERT_EQ(photons_t.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const ParticleT &g = photons_t.get_particles()[i];
    const StaticVector<3> beta = bt.get_particles()[i].get_Vx_Vy_Vz();
    const double P = -(F(i, 0) * beta[0] + F(i, 1) * beta[1] + F(i, 2) * beta[2]);
    EXPECT_NEAR(g.get_Pc(), P * 20.0 / 1000.0, 1e-12 * g.get_Pc());
    EXPECT_NEAR(g.Px * beta[2], g.Pz * beta[0], 1e-12 * g.get_Pc());
  }
}

TEST(SynchrotronRadiation, StochasticEmissionDrawsOncePerCallAndSparesIdZero)
{
  RadiationSetup mean_setup(1.0), stochastic_setup(1.0, true);
  MatrixNd F_mean, F;
  // An empty bunch draws nothing; one particle takes one 64-bit key (two outputs of mt19937),
  // whatever the thread count.
  const uint64_t before = next_global_draw();
  stochastic_setup.effect->compute_force(F, Bunch6d(), 0.0, 1.0, ParticleSelector());
  EXPECT_EQ(next_global_draw(), before);
  Quolvar::RandomEngine reference = Quolvar::rng;
  Particle e = electron(1000.0);
  e.set_id(1);
  stochastic_setup.effect->compute_force(F, bunch_of({e}), 0.0, 1.0, ParticleSelector());
  std::visit([](auto &g) { g(), g(); }, reference);
  EXPECT_TRUE(reference == Quolvar::rng);
  // id 0 and below: always the mean loss.
  e.set_id(0);
  mean_setup.effect->compute_force(F_mean, bunch_of({e}), 0.0, 1.0, ParticleSelector());
  stochastic_setup.effect->compute_force(F, bunch_of({e}), 0.0, 1.0, ParticleSelector());
  EXPECT_EQ(F(0, 2), F_mean(0, 2));
}

namespace {
  constexpr double hbar_c = 197.3269804e-15;  // [MeV m]
  // Sands: a photon sum of Poisson count has Var = U <u^2>/<u> = (55/(24 sqrt 3)) u_c U.
  constexpr double sands_factor = 1.3232790562911512;  // 55/(24 sqrt 3)

  // Mean loss U [MeV] and critical energy u_c [MeV] of an electron of momentum Pc [MeV/c] over
  // L [m] of a uniform field By [T] across its motion.
  struct BendLoss {
    double U, u_c;
    BendLoss(const Particle &e, double By, double L)
    {
      const double gamma = e.get_gamma(), beta = e.get_beta(), rho = e.Pc / (c_light * 1e-6 * By);  // [m]
      const double P = 2.0 / 3.0 * r_e * e.mass * std::pow(beta * gamma, 4) / (rho * rho);  // [MeV/m] of c t
      U = P * L / beta;
      u_c = 1.5 * hbar_c * std::pow(gamma, 3) / rho;
    }
  };
}

struct ExcitationCase {
  double By;  // [T]
  double L;   // [m] length of field crossed, cut into `kicks` steps
  int kicks;
};

class QuantumExcitation : public testing::TestWithParam<ExcitationCase> {};

// 3 GeV electrons cross L of a uniform field in k steps of L/k. The loss of every step is a
// Poisson number of photons from the synchrotron spectrum, so the loss through the field has the
// mean U and Var = (55/(24 sqrt 3)) u_c U whatever k (one spectrum factor for the whole step gave
// Var ~ 1/k). The steps draw independently (a new key per call), so the variance of the sum is
// the sum of the per-step variances, each measured about the step's mean U/k: its relative noise
// is sqrt((<x^4>/<x^2>^2 / (mu k) + 2) / (N k)) per step summed, i.e. below 1 % with the N chosen.
TEST_P(QuantumExcitation, EnergySpreadIsSandsValueForAnyStepCount)
{
  const ExcitationCase c = GetParam();
  RadiationSetup s(c.By, true);
  Particle e = electron(3000.0);
  const BendLoss ref(e, c.By, c.L);
  const double mu = ref.U / (Quolvar::synchrotron_mean_photon_energy * ref.u_c);  // photons in all
  const double kurtosis = spectrum_moment(4) * spectrum_moment(0) / std::pow(spectrum_moment(2), 2);
  const double rel_noise2 = (kurtosis / mu + 2.0 / c.kicks);                      // times 1/N
  const size_t N = size_t(std::ceil(rel_noise2 / 1e-4));                          // 1 % noise
  std::vector<Particle> v(N, e);
  for (size_t i = 0; i < N; ++i)
    v[i].set_id(int(i) + 1);
  const Bunch6d b = bunch_of(v);
  const double dS = 1000.0 * c.L / c.kicks;  // [mm]
  const StaticVector<3> beta = e.get_Vx_Vy_Vz();
  // Every call starts from 3 GeV; along its step the energy falls as 1/E grows linearly in time
  // (the Larmor power ~ E^2 in a field B, gamma^-2 = 3e-8 aside): U_step = E a / (1 + a),
  // a = U / (k E), 0.4 % below U / k for the 10 m in one step.
  const double E0 = e.get_total_energy(), a = ref.U / (c.kicks * E0);
  const double U_step = E0 * a / (1.0 + a), U_total = c.kicks * U_step;
  std::vector<double> total(N, 0.0);
  double var = 0.0;
  MatrixNd F;
  Quolvar::rng_set_seed(2024);
  for (int k = 0; k < c.kicks; ++k) {
    s.effect->compute_force(F, b, 500.0, dS, ParticleSelector());
    double m2 = 0.0;
    for (size_t i = 0; i < N; ++i) {
      const double loss = -(F(Eigen::Index(i), 2) * beta[2]) * dS / (1000.0 * beta[2]);  // [MeV]
      total[i] += loss;
      m2 += (loss - U_step) * (loss - U_step);
    }
    var += m2 / double(N);
  }
  double mean = 0.0;
  for (double t : total)
    mean += t / double(N);
  const double expected_var = sands_factor * ref.u_c * U_total;
  EXPECT_NEAR(mean, U_total, 4.0 * std::sqrt(expected_var / double(N)));  // 4 sigma of the mean
  EXPECT_NEAR(var / expected_var, 1.0, 0.03);  // 3 sigma of the noise above
}

// 10 T: about 60 photons per metre. Steps of more than 32 photons (1 m in 1 step, 10 m in 1, 2 or
// 10 steps) draw the Gamma law of the photon sum, the other rows count photons one by one.
INSTANTIATE_TEST_SUITE_P(Steps, QuantumExcitation,
                         testing::Values(ExcitationCase{10.0, 1.0, 1}, ExcitationCase{10.0, 1.0, 10},
                                         ExcitationCase{10.0, 1.0, 100}, ExcitationCase{10.0, 1.0, 1000},
                                         ExcitationCase{10.0, 10.0, 1}, ExcitationCase{10.0, 10.0, 2},
                                         ExcitationCase{10.0, 10.0, 10}, ExcitationCase{10.0, 10.0, 100}));

namespace {
  // Energy [MeV] the row F [MeV/m] removes from the particle p over the flight time t [m]:
  // E - E', |P'|^2 = |P + F t|^2, taken as (|P|^2 - |P'|^2) / (E + E') against rounding.
  double energy_removed(const Particle &p, const Eigen::RowVector3d &F, double t)
  {
    const StaticVector<3> P = p.get_Px_Py_Pz();
    const Eigen::RowVector3d dP = F * t, P0(P[0], P[1], P[2]);
    const double E = p.get_total_energy(), P1 = (P0 + dP).norm();
    return -dP.dot(2.0 * P0 + dP) / (E + std::hypot(p.mass, P1));
  }
}

// Spins relax and photons take the energy removed once per call, by the step the call stands for:
// k calls of L/k relax a spin as one call of L does (Sokolov-Ternov is exponential in the path),
// and each particle's photons carry exactly what its drag removed.
TEST(SynchrotronRadiation, SpinRelaxationAndPhotonBalanceDoNotDependOnTheStepCount)
{
  const double P_eq = 8.0 / (5.0 * std::sqrt(3.0));
  const double By = 10.0, L = 0.5;  // [T], [m]
  Particle e = electron(3000.0);
  e.anomalous_magnetic_moment = 0.00115965;
  const double gamma = e.get_gamma(), rho = 3000.0 / (c_light * 1e-6 * By);
  const double rate = 5.0 * std::sqrt(3.0) / 8.0 * r_e * lambda_bar_e * std::pow(gamma, 5) / std::pow(rho, 3);  // [1/m]
  const BendLoss ref(e, By, L);
  const size_t N = 4000;
  for (int kicks : {1, 2, 10, 100}) {
    RadiationSetup s(By, true, true);
    std::vector<Particle> v(N, e);
    for (size_t i = 0; i < N; ++i)
      v[i].set_id(int(i) + 1);
    Bunch6d b = bunch_of(v);
    const double dS = 1000.0 * L / kicks;  // [mm]
    const StaticVector<3> beta = e.get_Vx_Vy_Vz();
    std::vector<double> removed(N, 0.0), carried(N, 0.0);
    MatrixNd F;
    for (int k = 0; k < kicks; ++k) {
      const Bunch6d photons = s.effect->compute_force(F, b, 500.0, dS, ParticleSelector());
      ASSERT_LE(photons.size(), N);  // one record for each particle that emitted in the step
      for (size_t i = 0; i < N; ++i)
        removed[i] += energy_removed(e, F.row(Eigen::Index(i)), dS / (1000.0 * beta[2]));
      for (const Particle &g : photons.get_particles()) {
        EXPECT_GT(g.Pc, 0.0);
        carried[size_t(g.get_id() - 1)] += g.Pc;
      }
    }
    double mean = 0.0;
    for (size_t i = 0; i < N; ++i) {
      ASSERT_NEAR(carried[i], removed[i], 1e-12 * ref.U) << "particle " << i << ", " << kicks << " kicks";
      mean += removed[i] / double(N);
    }
    // 4 sigma of the mean of N photon sums.
    EXPECT_NEAR(mean, ref.U, 4.0 * std::sqrt(sands_factor * ref.u_c * ref.U / double(N))) << kicks << " kicks";
    // The light path L / beta at the Sokolov-Ternov rate.
    const double Delta = rate * L / e.get_beta();
    EXPECT_NEAR(b.get_particles()[7].Sy, -P_eq * (1.0 - std::exp(-Delta)), 1e-12) << kicks << " kicks";
  }
}

// Beyond the classical spectrum: 10 TeV/c electrons in fields that put the critical energy from
// 1/100 to 10 times the electron's energy, and the 1 m bend of 1 rad of the report (33 kT, 224
// times), one kick over 1 m, mean and stochastic emission. The classical loss there runs up to
// 1e7 times the energy: every photon record stays within the parent's kinetic energy, the row
// removes exactly what the photon carries (to 1e-12 of the energy), and a call warns once where
// u_c passes a tenth of the energy. Particles that keep energy stay good through the kick.
TEST(SynchrotronRadiation, EnergyIsConservedBeyondTheClassicalSpectrum)
{
  const double Pc = 1e7;  // [MeV/c]
  const size_t N = 200;
  for (double By : {1.5, 10.0, 20.0, 150.0, 1500.0, 33356.4})  // [T]: u_c / E = 0.0067 By / T
    for (bool stochastic : {false, true}) {
      RadiationSetup s(By, stochastic, true);
      std::vector<Particle> v(N, electron(Pc));
      for (size_t i = 0; i < N; ++i)
        v[i].set_id(int(i) + 1);
      Bunch6d b = bunch_of(v);
      const Particle &e = v[0];
      const double E = e.get_total_energy(), T = e.get_kinetic_energy(), gamma = e.get_gamma();
      const double u_c = 1.5 * 197.3269804e-15 * gamma * gamma * gamma * (c_light * 1e-6 * By / Pc);  // [MeV]
      const double dS = 1000.0;  // [mm]
      MatrixNd F;
      Bunch6d photons;
      const std::string text = captured_errors([&] { photons = s.effect->compute_force(F, b, 0.0, dS, ParticleSelector()); });
      const std::string what = std::to_string(By) + " T, u_c/E " + std::to_string(u_c / E) +
                               (stochastic ? " stochastic" : " mean");
      const bool warned = text.find("beyond the classical spectrum") != std::string::npos;
      EXPECT_EQ(warned, u_c > 0.1 * E) << what;
      if (warned)
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << what;
      ASSERT_TRUE(F.allFinite()) << what;
      size_t k = 0;  // the photons come in particle order, one for each particle that radiated
      for (size_t i = 0; i < N; ++i) {
        const double removed = energy_removed(e, F.row(Eigen::Index(i)), dS / (1000.0 * e.get_Vx_Vy_Vz()[2]));
        if (removed == 0.0)
          continue;
        ASSERT_LT(k, photons.size()) << what;
        const Particle &g = photons.get_particles()[k++];
        EXPECT_EQ(g.get_id(), v[i].get_id()) << what;
        EXPECT_GT(g.Pc, 0.0) << what;
        EXPECT_LE(g.Pc, T) << what;
        EXPECT_NEAR(g.Pc, removed, 1e-12 * E) << what << " particle " << i;
      }
      EXPECT_EQ(k, photons.size()) << what;
      b.kick(F, dS / 1000.0);
      for (size_t i = 0; i < N; ++i) {
        const Particle &q = b.get_particles()[i];
        if (q.is_valid())
          EXPECT_NEAR(E - q.get_total_energy(), energy_removed(e, F.row(Eigen::Index(i)), dS / (1000.0 * e.get_Vx_Vy_Vz()[2])),
                      1e-12 * E) << what;
      }
    }
}

// Over a step, a particle in a uniform magnetic field radiates its Larmor power
// P(E) = (2/3) r gamma^2 (Q c B beta)^2 / m all along it: the energy lost over the flight time t
// of one call is E0 - E(t), integrated here by RK4 in fine steps, from a tiny loss to steps over
// which P(E0) t is ten times the kinetic energy (the particle slows but never stops or turns).
// Electrons from 1 MeV to 1 TeV and protons at 7 TeV; the mean, and the row removes the photon's
// energy over t.
struct LongStepCase {
  double mass, Pc;  // [MeV/c^2], [MeV/c]
  double By;        // [T]
  double ratio;     // P(E0) t / T0 over the step
};
class RadiatedEnergyOverLongSteps : public testing::TestWithParam<LongStepCase> {};
TEST_P(RadiatedEnergyOverLongSteps, IsTheLarmorPowerIntegratedAlongTheStep)
{
  const LongStepCase c = GetParam();
  RadiationSetup s(c.By, false, true);
  Particle p = electron(c.Pc);
  p.mass = c.mass, p.Q = 1.0;
  const double E0 = p.get_total_energy(), T0 = c.Pc * c.Pc / (E0 + c.mass);
  const double r = 1.4399645478469019e-15 / c.mass;  // [m] classical radius
  auto power = [&](double T) {  // [MeV/m] per unit c t, at the kinetic energy T [MeV]
    const double P2 = T * (T + 2.0 * c.mass), F = c_light * 1e-6 * c.By;  // F / beta [MeV/m]
    return 2.0 / 3.0 * r * (P2 / (c.mass * c.mass)) * F * F / c.mass;   // gamma^2 beta^2 = p^2/m^2
  };
  const double t = c.ratio * T0 / power(T0);  // [m]
  // RK4 in the energy lost so far (which keeps its digits however small), 4000 steps.
  double lost = 0.0;
  const int n = 4000;
  const double h = t / n;
  auto rate = [&](double l) { return power(T0 - l); };
  for (int i = 0; i < n; ++i) {
    const double k1 = rate(lost), k2 = rate(lost + 0.5 * h * k1), k3 = rate(lost + 0.5 * h * k2),
                 k4 = rate(lost + h * k3);
    lost += h / 6.0 * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
  }
  const double expected = lost;
  const double dS = 1000.0 * t * p.get_beta();  // [mm] the particle moves along z
  MatrixNd F;
  const Bunch6d photons = s.effect->compute_force(F, bunch_of({p}), 500.0, dS, ParticleSelector());
  ASSERT_EQ(photons.size(), 1u);
  const double loss = photons.get_particles()[0].Pc;
  EXPECT_NEAR(loss, expected, 1e-9 * expected);  // RK4 with h^4 ~ 1e-14 of the ratio
  EXPECT_LT(loss, T0);
  EXPECT_NEAR(energy_removed(p, F.row(0), t), loss, 1e-12 * E0);
}
INSTANTIATE_TEST_SUITE_P(
  Cases, RadiatedEnergyOverLongSteps,
  testing::Values(LongStepCase{0.51099895, 1.0, 1.0, 1e-3}, LongStepCase{0.51099895, 1.0, 1e3, 0.5},
                  LongStepCase{0.51099895, 1.0, 1e3, 10.0}, LongStepCase{0.51099895, 1e3, 1.0, 0.5},
                  LongStepCase{0.51099895, 1e6, 1.0, 0.4}, LongStepCase{0.51099895, 1e6, 10.0, 10.0},
                  LongStepCase{938.27208816, 7e6, 8.33, 1e-6}, LongStepCase{938.27208816, 7e6, 8.33, 0.5}));

// ---- radiation in a sector bend -----------------------------------------------------------------

namespace {
  constexpr double positron_Pc = 3000.0;  // [MeV/c]
  Particle positron(double Pc, double x = 0.0, double xp = 0.0)
  {
    Particle p = electron(Pc, x, xp);
    p.Q = 1.0;
    return p;
  }
}

// In a sector bend the s-based coordinates are curvilinear: a particle at x is on the arc of radius
// rho + x, crossing (1 + x/rho) dS of path per dS of reference orbit, in the field at that point
// (B0 + G x for a gradient G). The loss over a step is P(B(x)) (1 + x/rho) dS / beta_z.
TEST(SynchrotronRadiation, InABendTheLossFollowsTheParticlesPathAndField)
{
  struct Case { double angle, K1; };  // [rad], [1/m^2]
  for (const Case c : {Case{0.4, 0.0}, Case{-0.4, 0.0}, Case{0.4, 0.05}, Case{0.4, -0.08}}) {
    const double L = 4.0;  // [m]
    auto bend = std::make_shared<SBend>(L, c.angle, positron_Pc, 0.0, 0.0, c.K1);
    bend->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>());
    const auto effect = bend->get_collective_effects().front();
    const double rho = L / c.angle;                        // [m] signed
    const double B0 = positron_Pc / (c_light * 1e-6) / rho;  // [T] signed with rho
    const double G = c.K1 * positron_Pc / (c_light * 1e-6);  // [T/m]
    MatrixNd F;
    for (double x : {-30.0, 0.0, 20.0})           // [mm]
      for (double S : {0.0, 1500.0, 4000.0}) {    // [mm] along the arc
        const Particle p = positron(positron_Pc, x);
        effect->compute_force(F, bunch_of({p}), S, 0.01, ParticleSelector());  // P falls by 4e-11 over it
        const double B = B0 + std::copysign(1.0, rho) * G * x / 1000.0;  // [T] at the particle
        const double rho_p = p.Pc / (c_light * 1e-6 * std::fabs(B));
        const double P = 2.0 / 3.0 * r_e * p.mass * std::pow(p.get_beta() * p.get_gamma(), 4) / (rho_p * rho_p);
        const double path = 1.0 + x / (1000.0 * rho);
        EXPECT_NEAR(-F(0, 2) * p.get_beta(), P * path, 1e-9 * P)
          << "angle " << c.angle << ", K1 " << c.K1 << ", x " << x << ", S " << S;
        EXPECT_NEAR(F(0, 0), 0.0, 1e-12 * P);  // the drag is along the motion
        // The same particle in the time domain, at its Cartesian place in the entrance frame and
        // moving along the arc: dt covers its own path, so the power has no path factor.
        const double phi = S / (1000.0 * rho), R = 1000.0 * rho + x;  // [rad], [mm]
        ParticleT q;
        q.mass = p.mass, q.Q = p.Q, q.N = 1.0;
        q.X = R * std::cos(phi) - 1000.0 * rho, q.Z = R * std::sin(phi);
        q.Px = -p.Pc * std::sin(phi), q.Pz = p.Pc * std::cos(phi);
        if (S < 4000.0) {  // the exit face itself lies outside the field in the time domain
          effect->compute_force(F, bunch_of({q}), 0.01, ParticleSelector());
          EXPECT_NEAR(-(F(0, 0) * q.Px + F(0, 2) * q.Pz) / q.get_total_energy(), P, 1e-9 * P)
            << "time domain: angle " << c.angle << ", K1 " << c.K1 << ", x " << x << ", S " << S;
        }
      }
  }
}

struct PartitionCase {
  double K1;  // [1/m^2]
  int kicks;
  double tol;  // trapezoid rule over D_x: L^2 D_x''/(12 k^2) is 0.6 % of 2 + D at k = 1
};
class DampingPartition : public testing::TestWithParam<PartitionCase> {};

// dU/d(delta) / U0 of a sector bend is 2 + D: 2 from P ~ E^2 B^2, D from the path (1 + x/rho) and
// the field B0 + G x of a particle on its dispersion orbit x = D_x(s) delta:
//   D = int D_x (1/rho^3 + 2 K1/rho) ds / int 1/rho^2 ds = (1/rho + 2 K1 rho) int D_x ds / L,
// D_x = D0 cos(w s) + D0' sin(w s)/w + (1 - cos(w s))/(rho w^2), w^2 = 1/rho^2 + K1. Tracked with
// the kicks of the element: the trapezoid rule over D_x converges as 1/k^2.
TEST_P(DampingPartition, LossSlopeIsTwoPlusTheDispersionTerm)
{
  const PartitionCase c = GetParam();
  const double L = 4.0, angle = 0.4, rho = L / angle;  // [m], [rad], [m]
  const double D0 = 0.5, Dp0 = 0.1;                   // [m], [1] dispersion at the entrance
  auto bend = std::make_shared<SBend>(L, angle, positron_Pc, 0.0, 0.0, c.K1);
  bend->set_cfx_nsteps(c.kicks);
  bend->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>());
  const double delta = 1e-4;
  auto loss = [&](double d) {
    const Particle p = positron(positron_Pc * (1.0 + d), 1000.0 * D0 * d, 1000.0 * Dp0 * d);
    Beam beam(bunch_of({p}));
    bend->track_beam(beam);
    const Particle &q = beam[0].get_particles()[0];
    return p.get_total_energy() - q.get_total_energy();  // [MeV]
  };
  const double U0 = loss(0.0);
  const double slope = (loss(delta) - loss(-delta)) / (2.0 * delta * U0);
  const double w = std::sqrt(1.0 / (rho * rho) + c.K1);
  const double int_D = D0 * std::sin(w * L) / w + Dp0 * (1.0 - std::cos(w * L)) / (w * w) +
                       (L - std::sin(w * L) / w) / (rho * w * w);
  const double D = (1.0 / rho + 2.0 * c.K1 * rho) * int_D / L;
  EXPECT_GT(std::fabs(D), 0.05);  // the dispersion term is well above the tolerance
  EXPECT_NEAR(slope / (2.0 + D), 1.0, c.tol);
}

INSTANTIATE_TEST_SUITE_P(Kicks, DampingPartition,
                         testing::Values(PartitionCase{0.0, 1, 0.007}, PartitionCase{0.0, 2, 0.002},
                                         PartitionCase{0.0, 10, 2e-4}, PartitionCase{0.0, 100, 2e-4},
                                         PartitionCase{0.02, 10, 2e-4}, PartitionCase{-0.008, 10, 2e-4}));

TEST(SynchrotronRadiation, SpinsRelaxTowardsTheSokolovTernovPolarisation)
{
  const double P_eq = 8.0 / (5.0 * std::sqrt(3.0));
  for (double Q : {-1.0, 1.0}) {
    RadiationSetup s(1.0);
    Particle e = electron(3000.0);
    e.Q = Q;
    e.anomalous_magnetic_moment = 0.00115965;
    Bunch6d b = bunch_of({e});
    MatrixNd F;
    // Sokolov-Ternov rate 1/tau = (5 sqrt 3/8) r_e lambda_C c gamma^5 / rho^3.
    const double gamma = b.get_particles()[0].get_gamma(), rho = 3000.0 / (c_light * 1e-6);
    const double rate = 5.0 * std::sqrt(3.0) / 8.0 * r_e * lambda_bar_e * c_light * std::pow(gamma, 5) / std::pow(rho, 3);
    const double ell = 0.7 * c_light / rate;  // [m] 0.7 relaxation times of path
    s.effect->compute_force(F, b, 500.0, ell * 1000.0 * e.get_Vx_Vy_Vz()[2], ParticleSelector());
    const Particle &p = b.get_particles()[0];
    EXPECT_NEAR(p.Sy, Q * P_eq * (1.0 - std::exp(-0.7)), 1e-7) << "Q = " << Q;
    EXPECT_EQ(p.Sx, 0.0);
    // -P_eq n is a fixed point.
    Bunch6d fixed = bunch_of({e});
    fixed.get_particles()[0].Sy = Q * P_eq;
    s.effect->compute_force(F, fixed, 500.0, 1e6, ParticleSelector());
    EXPECT_NEAR(fixed.get_particles()[0].Sy, Q * P_eq, 1e-15);
    // A spin that is not tracked stays.
    Bunch6d untracked = bunch_of({electron(3000.0)});
    untracked.get_particles()[0].Sx = 0.5;
    s.effect->compute_force(F, untracked, 500.0, 1e9, ParticleSelector());
    EXPECT_EQ(untracked.get_particles()[0].Sx, 0.5);
    EXPECT_EQ(untracked.get_particles()[0].Sy, 0.0);
  }
}

TEST(SynchrotronRadiation, NeedsItsElementOnlyForEligibleParticles)
{
  IncoherentSynchrotronRadiation unbound;
  MatrixNd F;
  Particle neutral = electron(100.0);
  neutral.Q = 0.0;
  EXPECT_NO_THROW(unbound.compute_force(F, bunch_of({neutral}), 0.0, 1.0, ParticleSelector()));
  try {
    unbound.compute_force(F, bunch_of({neutral, electron(100.0)}), 0.0, 1.0, ParticleSelector());
    FAIL() << "no exception";
  } catch (const std::logic_error &e) {
    EXPECT_STREQ(e.what(), "the element associated with this collective effect no longer exists");
  }
  std::shared_ptr<CollectiveEffect> orphan;
  {
    RadiationSetup s(1.0);
    orphan = s.effect;
  }
  EXPECT_THROW(orphan->compute_force(F, bunch_of({electron(100.0)}), 0.0, 1.0, ParticleSelector()), std::logic_error);
}

// ---- intra-beam scattering ----------------------------------------------------------------------

namespace {
  // Protons at random positions in a box [mm] with velocities +-v along x [c] (two
  // counter-streams: the local mean velocity is zero), weight N each.
  Bunch6dT counter_streams(size_t n, double box, double v, double N, unsigned seed = 1)
  {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0.0, box);
    const double m = Quolvar::protonmass, p = m * v / std::sqrt(1 - v * v);
    std::vector<ParticleT> ps(n);
    for (size_t i = 0; i < n; ++i) {
      ParticleT &q = ps[i];
      q.mass = m, q.Q = 1.0, q.N = N;
      q.X = u(g), q.Y = u(g), q.Z = u(g);
      q.Px = (i % 2 ? p : -p);
    }
    return bunch_of(ps);
  }
}

TEST(IntraBeamScattering, InactiveCallsGiveZeroRowsAndDrawNothing)
{
  const Bunch6dT b = counter_streams(200, 1.0, 0.01, 1e3);
  MatrixNd F;
  struct Case { IntraBeamScattering ibs; const Bunch6dT bunch; double dt; };
  const Case cases[] = {{IntraBeamScattering(), Bunch6dT(), 1.0},
                        {IntraBeamScattering(), counter_streams(1, 1.0, 0.01, 1e3), 1.0},
                        {IntraBeamScattering(), b, 0.0},
                        {IntraBeamScattering(8, 8, 8, 0), b, 1.0}};
  for (Case c : cases) {
    const uint64_t before = next_global_draw();
    c.ibs.compute_force(F, c.bunch, c.dt, ParticleSelector());
    EXPECT_EQ(next_global_draw(), before);
    EXPECT_EQ(size_t(F.rows()), c.bunch.size());
    EXPECT_EQ(F.rows() ? F.cwiseAbs().maxCoeff() : 0.0, 0.0);
    EXPECT_EQ(c.ibs.get_density_grid().mesh.nx, 4u);  // still the grid of a new effect
  }
}

TEST(IntraBeamScattering, DegenerateBunchesAndGridsFinishWithAWarning)
{
  Bunch6dT flat = counter_streams(100, 1.0, 0.01, 1e3);
  for (auto &p : flat.get_particles())
    p.Z = 0.25;  // a sheet
  MatrixNd F;
  const std::pair<IntraBeamScattering, Bunch6dT> cases[] = {
    {IntraBeamScattering(), flat}, {IntraBeamScattering(1, 16, 16), counter_streams(100, 1.0, 0.01, 1e3)}};
  for (const auto &c : cases) {
    IntraBeamScattering ibs = c.first;
    const Bunch6dT &bunch = c.second;
    const std::string text = captured_errors([&] { ibs.compute_force(F, bunch, 1.0, ParticleSelector()); });
    EXPECT_NE(text.find("IntraBeamScattering: degenerate bunch or grid, no scattering"), std::string::npos) << text;
    EXPECT_EQ(F.cwiseAbs().maxCoeff(), 0.0);
  }
  const std::string text = captured_errors([] { IntraBeamScattering(4, 4, 4, -7); });
  EXPECT_NE(text.find("collisions_per_step"), std::string::npos);
  EXPECT_EQ(IntraBeamScattering(4, 4, 4, -7).get_collisions_per_step(), -1);
}

TEST(IntraBeamScattering, CollisionTurnsByThetaKeepingTheLength)
{
  const StaticVector<3> dirs[] = {{1, 0, 0}, {-1, 0, 0}, {0, 0, 2}, {0.3, -0.4, 5}, {-2, 1e-9, 0}};
  for (const auto &p : dirs)
    for (double theta : {0.0, 1e-6, 0.3, 2.0})
      for (double phi : {0.0, 1.0, 4.0}) {
        const StaticVector<3> q = IntraBeamScattering::collision(p, theta, phi);
        EXPECT_NEAR(norm(q), norm(p), 1e-14 * norm(p));
        EXPECT_NEAR(std::acos(std::clamp(dot(p, q) / (norm(p) * norm(q)), -1.0, 1.0)), theta, 2e-8);
      }
  EXPECT_EQ(norm(IntraBeamScattering::collision(StaticVector<3>(), 0.2, 0.1)), 0.0);
}

TEST(IntraBeamScattering, RowsRepeatWithTheSeedAndSkipRejectedAndNeutral)
{
  Bunch6dT b = counter_streams(2000, 1.0, 0.01, 1e4);  // about 30 collisions per particle
  b.get_particles()[3].Q = 0.0;
  b.get_particles()[4].lost_at(0.0);
  b.get_particles()[5].N = 0.0;  // deposits nothing, scatters all the same
  MatrixNd F1, F2;
  IntraBeamScattering ibs(8, 8, 8, 10);
  Quolvar::rng_set_seed(99);
  ibs.compute_force(F1, b, 0.02, ParticleSelector());
  Quolvar::rng_set_seed(99);
  ibs.compute_force(F2, b, 0.02, ParticleSelector());
  EXPECT_TRUE(F1 == F2);
  for (int i : {3, 4})
    EXPECT_EQ(F1.row(i).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_GT(F1.row(5).cwiseAbs().maxCoeff(), 0.0);
  // A cap that does not cut gives exactly the uncapped rows (no drag, same draws).
  IntraBeamScattering uncapped(8, 8, 8, -1), loose(8, 8, 8, 1 << 30);
  Quolvar::rng_set_seed(5);
  uncapped.compute_force(F1, b, 0.02, ParticleSelector());
  Quolvar::rng_set_seed(5);
  loose.compute_force(F2, b, 0.02, ParticleSelector());
  EXPECT_TRUE(F1 == F2);
}

TEST(IntraBeamScattering, MomentumDiffusionFollowsTheCoulombTransportCrossSection)
{
  // Two cold counter-streams in a uniform box: in the (resting) cell frame every particle has the
  // same kinetic energy T, and its direction is turned by a Poisson sequence of collisions: the
  // mean cosine of the total angle is exp(-n L sigma_tr) (first Legendre moments multiply), so
  //   <|dp|^2> = 2 p^2 (1 - exp(-n L sigma_tr)),  sigma_tr = int (1 - cos theta) dsigma = 8 pi A ln(B / B_8)
  // over the sampled angles [theta_min, pi/8] (1/sin^2(theta/2) between B_8 and B). Here
  // n L sigma_tr is about 0.07: the small-angle rate 2 p^2 n L sigma_tr is 3.5 % above.
  // Cold and dense enough that the smallest angle is about 0.02 rad: then every decade of the
  // Coulomb logarithm is sampled many times (the contributions of 1 - cos theta are spread
  // evenly over the decades of 1/sin^2, down to the rare large angles).
  const double box = 2.16e-4, v = 1e-4, weight = 0.2;  // [mm], [c], real particles per macro-particle
  const size_t n_macro = 40000, nodes = 9;
  const Bunch6dT b = counter_streams(n_macro, box, v, weight, 3);
  IntraBeamScattering ibs(nodes, nodes, nodes, -1);
  MatrixNd F;
  const double dt = 1.0;  // [mm/c]
  Quolvar::rng_set_seed(11);
  ibs.compute_force(F, b, dt, ParticleSelector());

  const double m = Quolvar::protonmass, p = m * v / std::sqrt(1 - v * v), E = std::hypot(m, p), T = E - m;
  const double k = 1.4399645478469022e-15;  // [MeV m]
  const double A = k * k / (16 * T * T);
  const StaticVector<3> cell = ibs.get_density_grid().cell;
  const double b_cell = std::sqrt(cell[0] * cell[1] / M_PI) / 1000.0;  // [m]
  const double theta_min = 2 * std::atan2(k, 2 * T * b_cell);
  const double B = 1 / std::pow(std::sin(theta_min / 2), 2), B8 = 1 / std::pow(std::sin(M_PI / 16), 2);
  const double sigma_tr = 8 * M_PI * A * std::log(B / B8);
  const double L = dt * (p / E) / 1000.0;  // [m]
  double sum = 0.0, expected = 0.0;
  size_t count = 0;
  for (size_t i = 0; i < n_macro; ++i) {
    const ParticleT &q = b.get_particles()[i];
    // Interior particles only: there the grid density is the box density on average.
    const double c0 = cell[0];
    if (q.X < c0 || q.X > box - c0 || q.Y < c0 || q.Y > box - c0 || q.Z < c0 || q.Z > box - c0)
      continue;
    const double dp2 = (F.row(Eigen::Index(i)) * (dt / 1000.0)).squaredNorm();
    sum += dp2;
    ++count;
  }
  const double n = n_macro * weight / std::pow(box * 1e-3, 3);  // [1/m^3]
  expected = 2 * p * p * -std::expm1(-n * L * sigma_tr);
  EXPECT_GT(count, 10000u);

  // About 60 collisions per particle: the noise of the rare large angles (0.5 %) and of the grid's
  // density leave about 1 % (measured 0.988).
  EXPECT_NEAR(sum / count / expected, 1.0, 0.03);
}

// The same counter-streams moving along z with gamma up to 1e6 (their box shortened by gamma,
// the step gamma times as long, so that the same rest-frame time passes): in the cell frame the
// same collisions happen, the transverse momenta keep their kicks and the longitudinal kicks grow
// by gamma. The rest-frame speeds (1e-4) are far below the digits a lab speed near 1 keeps
// (1 - beta = 5e-13 at gamma 1e6), so the cell frame must come from the momenta.
class BoostedMomentumDiffusion : public testing::TestWithParam<double> {};
TEST_P(BoostedMomentumDiffusion, IsTheRestFrameDiffusion)
{
  const double gamma = GetParam(), beta_f = std::sqrt((gamma - 1.0) * (gamma + 1.0)) / gamma;
  const double box = 2.16e-4, v = 1e-4, weight = 0.2;  // as in the test above
  const size_t n_macro = 40000, nodes = 9;
  Bunch6dT b = counter_streams(n_macro, box, v, weight, 3);
  const double m = Quolvar::protonmass, p = m * v / std::sqrt(1 - v * v), E = std::hypot(m, p), T = E - m;
  for (auto &q : b.get_particles()) {
    q.Z /= gamma;
    q.Pz = gamma * beta_f * E;  // the rest-frame energy E boosted along z
  }
  IntraBeamScattering ibs(nodes, nodes, nodes, -1);
  MatrixNd F;
  const double dt = gamma;  // [mm/c] 1 mm/c of rest-frame time
  Quolvar::rng_set_seed(11);
  ibs.compute_force(F, b, dt, ParticleSelector());

  const double k = 1.4399645478469022e-15;  // [MeV m]
  const double A = k * k / (16 * T * T);
  const StaticVector<3> cell = ibs.get_density_grid().cell;
  const double b_cell = std::sqrt(cell[0] * cell[1] / M_PI) / 1000.0;  // [m] transverse: as at rest
  const double theta_min = 2 * std::atan2(k, 2 * T * b_cell);
  const double B = 1 / std::pow(std::sin(theta_min / 2), 2), B8 = 1 / std::pow(std::sin(M_PI / 16), 2);
  const double sigma_tr = 8 * M_PI * A * std::log(B / B8);
  const double L = 1.0 * (p / E) / 1000.0;  // [m] rest-frame path
  double sum = 0.0;
  size_t count = 0;
  for (size_t i = 0; i < n_macro; ++i) {
    const ParticleT &q = b.get_particles()[i];
    const double c0 = cell[0], z = q.Z * gamma;
    if (q.X < c0 || q.X > box - c0 || q.Y < c0 || q.Y > box - c0 || z < c0 || z > box - c0)
      continue;
    const double dpx = F(Eigen::Index(i), 0) * dt / 1000.0, dpy = F(Eigen::Index(i), 1) * dt / 1000.0;
    const double dpz = F(Eigen::Index(i), 2) * dt / 1000.0 / gamma;  // the rest-frame kick
    sum += dpx * dpx + dpy * dpy + dpz * dpz;
    ++count;
  }
  const double n = n_macro * weight / std::pow(box * 1e-3, 3);  // [1/m^3] at rest
  const double expected = 2 * p * p * -std::expm1(-n * L * sigma_tr);
  EXPECT_GT(count, 10000u);
  EXPECT_NEAR(sum / count / expected, 1.0, 0.03) << gamma;  // as at rest
}
INSTANTIATE_TEST_SUITE_P(Gammas, BoostedMomentumDiffusion, testing::Values(1.0 + 1e-9, 10.0, 1e3, 1e4, 1e5, 1e6, 1e7));

struct HeatingCase {
  int cap;    // collisions_per_step
  int kicks;  // steps of dt / kicks
};

class IntraBeamHeating : public testing::TestWithParam<HeatingCase> {};

namespace {
  // Two cold counter-streams along x in a uniform box, about 60 collisions per particle over the
  // whole time (the setting of the transport cross-section test), for 1 mm/c in `kicks` steps. Returns the growth of the
  // transverse momentum square <py^2 + pz^2> [MeV^2/c^2] and of <|p|^2>, the particles' momenta
  // updated after each step.
  std::pair<double, double> counter_stream_heating(int cap, int kicks, size_t n_macro)
  {
    Bunch6dT b = counter_streams(n_macro, 2.16e-4, 1e-4, 0.2 * 40000.0 / double(n_macro), 3);
    IntraBeamScattering ibs(9, 9, 9, cap);
    MatrixNd F;
    const double dt = 1.0 / kicks;  // [mm/c]
    double p2_before = 0.0;
    for (const auto &q : b.get_particles())
      p2_before += q.Px * q.Px + q.Py * q.Py + q.Pz * q.Pz;
    Quolvar::rng_set_seed(17);
    for (int k = 0; k < kicks; ++k) {
      ibs.compute_force(F, b, dt, ParticleSelector());
      auto &ps = b.get_particles();
      for (size_t i = 0; i < ps.size(); ++i) {
        ps[i].Px += F(Eigen::Index(i), 0) * dt / 1000.0;
        ps[i].Py += F(Eigen::Index(i), 1) * dt / 1000.0;
        ps[i].Pz += F(Eigen::Index(i), 2) * dt / 1000.0;
      }
    }
    double transverse = 0.0, p2 = 0.0;
    for (const auto &q : b.get_particles()) {
      transverse += q.Py * q.Py + q.Pz * q.Pz;
      p2 += q.Px * q.Px + q.Py * q.Py + q.Pz * q.Pz;
    }
    const double n = double(b.size());
    return {transverse / n, (p2 - p2_before) / n};
  }
}

TEST_P(IntraBeamHeating, CapsAndStepsHeatAsTheUncappedManyStepRun)
{
  const HeatingCase c = GetParam();
  const size_t N = 20000;
  static const std::pair<double, double> reference = counter_stream_heating(-1, 100, N);
  const auto h = counter_stream_heating(c.cap, c.kicks, N);
  // The heating of the steps and caps against the many-step uncapped run: within 10 % (the Gaussian
  // turn that stands for the distant collisions is a small-angle law; measured within 5 %).
  EXPECT_NEAR(h.first / reference.first, 1.0, 0.10);
  // Every collision, sampled or diffused, keeps |p| in the cell frame: no cooling beyond the
  // grid's noise in the local mean velocity (measured 1.5 % of the heating; a drag of 8 pi gave
  // several times the heating).
  EXPECT_LT(std::fabs(h.second), 0.05 * reference.first);
}

INSTANTIATE_TEST_SUITE_P(Caps, IntraBeamHeating,
                         testing::Values(HeatingCase{-1, 1}, HeatingCase{-1, 10}, HeatingCase{1, 1}, HeatingCase{1, 2},
                                         HeatingCase{1, 10}, HeatingCase{10, 1}, HeatingCase{10, 2},
                                         HeatingCase{100, 1}, HeatingCase{100000, 1}));

// A bunch spread over 1e6 mm in x with 1e10 real particles per macro-particle puts about 1e9
// collisions per particle and step inside the huge cells: the uncapped effect samples at most 1000
// and lets the rest diffuse, as an explicit cap of 1000 does (the same draws, the same rows); so
// does a cap above 1000 (1e5 sampled collisions per particle took minutes).
TEST(IntraBeamScattering, UncappedWorkIsBoundedOnAWideDenseBunch)
{
  std::mt19937 g(4);
  std::normal_distribution<double> gauss;
  std::vector<ParticleT> ps(400);
  for (ParticleT &q : ps) {
    q.mass = Quolvar::protonmass, q.Q = 1.0, q.N = 1e10;
    q.X = 1e6 * gauss(g), q.Y = gauss(g), q.Z = gauss(g);
    q.Px = gauss(g), q.Py = gauss(g), q.Pz = 1000.0 + gauss(g);
  }
  const Bunch6dT b = bunch_of(ps);
  IntraBeamScattering uncapped, capped(16, 16, 16, 1000);
  MatrixNd F1, F2;
  Quolvar::rng_set_seed(8);
  uncapped.compute_force(F1, b, 1000.0, ParticleSelector());
  Quolvar::rng_set_seed(8);
  capped.compute_force(F2, b, 1000.0, ParticleSelector());
  EXPECT_TRUE(F1.allFinite());
  EXPECT_GT(F1.cwiseAbs().maxCoeff(), 0.0);
  EXPECT_TRUE(F1 == F2);
  IntraBeamScattering wide_cap(16, 16, 16, 100000);
  MatrixNd F3;
  Quolvar::rng_set_seed(8);
  wide_cap.compute_force(F3, b, 1000.0, ParticleSelector());
  EXPECT_TRUE(F1 == F3);
}

// Grid sizes whose node count cannot be held are refused at construction, naming the argument.
TEST(IntraBeamScattering, ImpossibleGridSizesAreRefusedNamingTheArgument)
{
  const size_t huge = size_t(1) << 62;
  struct Case { size_t Nx, Ny, Nz; const char *name; };
  for (const Case c : {Case{huge, 16, 16, "Nx"}, Case{16, huge, 16, "Ny"}, Case{1 << 20, 1 << 20, 1 << 20, "Ny"},
                       Case{1024, 1024, 1 << 20, "Nz"},
                       Case{16, 16, huge, "Nz"}}) {
    try {
      IntraBeamScattering ibs(c.Nx, c.Ny, c.Nz);
      FAIL() << "built a grid of " << c.Nx << " x " << c.Ny << " x " << c.Nz;
    } catch (const std::bad_alloc &e) {
      EXPECT_NE(std::string(e.what()).find(std::string("IntraBeamScattering: '") + c.name + "' = "), std::string::npos)
        << e.what();
    }
  }
  EXPECT_NO_THROW(IntraBeamScattering(64, 64, 64));
}

// ---- thread independence ------------------------------------------------------------------------

// Seeded draws come from engines keyed by blocks of particles: the rows (and spins and photons)
// are the same bit for bit whatever the number of worker threads.
TEST(RandomEffects, RadiationAndIntraBeamScatteringRowsDoNotDependOnTheThreadCount)
{
  const size_t saved = Quolvar::number_of_threads;
  std::vector<Particle> v;
  std::mt19937 g(6);
  std::normal_distribution<double> gauss;
  for (int i = 0; i < 5000; ++i) {
    Particle e = electron(3000.0 + gauss(g), gauss(g), gauss(g), gauss(g), gauss(g));
    e.set_id(i + 1);
    e.anomalous_magnetic_moment = 0.00115965;
    e.Sx = 0.6;
    v.push_back(e);
  }
  const Bunch6d electrons = bunch_of(v);
  const Bunch6dT protons = counter_streams(5000, 2.16e-4, 1e-4, 1.6, 3);
  struct Result { MatrixNd radiation, ibs, ibs_capped; Bunch6d spins, photons; };
  auto run = [&](size_t threads) {
    Quolvar::number_of_threads = threads;
    Result r;
    RadiationSetup s(10.0, true, true);
    r.spins = electrons;
    Quolvar::rng_set_seed(31);
    r.photons = s.effect->compute_force(r.radiation, r.spins, 500.0, 100.0, ParticleSelector());
    IntraBeamScattering uncapped(9, 9, 9, -1), capped(9, 9, 9, 1);
    uncapped.compute_force(r.ibs, protons, 1.0, ParticleSelector());
    capped.compute_force(r.ibs_capped, protons, 1.0, ParticleSelector());
    return r;
  };
  const Result one = run(1);
  for (size_t threads : {2, 3, 8}) {
    const Result r = run(threads);
    EXPECT_TRUE(r.radiation == one.radiation) << threads << " threads";
    EXPECT_TRUE(r.ibs == one.ibs) << threads << " threads";
    EXPECT_TRUE(r.ibs_capped == one.ibs_capped) << threads << " threads";
    // one photon per electron that lost energy: a few electrons emit none
    ASSERT_EQ(r.photons.size(), one.photons.size());
    for (size_t i = 0; i < one.photons.size(); ++i)
      EXPECT_EQ(r.photons.get_particles()[i].Pc, one.photons.get_particles()[i].Pc);
    for (size_t i = 0; i < v.size(); ++i)
      EXPECT_EQ(r.spins.get_particles()[i].Sx, one.spins.get_particles()[i].Sx);
  }
  Quolvar::number_of_threads = saved;
}
