// The tabulated cooling force and the electron cooler (the electron plasma itself:
// test_plasma.cpp). The cooling-force tables cost seconds to fill: only the tests
// CoolingTablesShared and CoolingForceFill fill them (once each, for the default temperatures of a
// cooler); the other cooler tests put a table entry without a fill (zero-width grids, so every
// lookup is the asymptotic form) into the cache for spreads of their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "CoolingForce.hh"
#include "ElectronCooler.hh"
#include "Plasma.hh"
#include "Quolvar.hh"
#include "Static_Electric_FieldMap.hh"
#include "Static_Magnetic_FieldMap.hh"
#include "UniformFieldPush.hh"
#include "test_support.hh"

namespace {
  // SI constants (CODATA 2018) for references computed outside the library.
  constexpr double eps0 = 8.8541878128e-12;   // [F/m]
  constexpr double qe = 1.602176634e-19;      // [C]
  constexpr double c_light = 299792458.0;     // [m/s]
  constexpr double me_MeV = 0.51099895;

  struct ScratchDir {
    std::string path, previous;
    ScratchDir()
    {
      std::string tmpl = (std::filesystem::temp_directory_path() / "quolvar_cooling_XXXXXX").string();
      path = mkdtemp(tmpl.data());
      char buf[4096];
      previous = getcwd(buf, sizeof buf);
      EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~ScratchDir()
    {
      (void)chdir(previous.c_str());
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };

  size_t count_lines(const std::string &file, size_t &numbers_per_line_min, size_t &numbers_per_line_max)
  {
    std::ifstream in(file);
    std::string line;
    size_t n = 0;
    numbers_per_line_min = size_t(-1), numbers_per_line_max = 0;
    while (std::getline(in, line)) {
      ++n;
      std::istringstream ls(line);
      double v;
      size_t k = 0;
      while (ls >> v)
        ++k;
      numbers_per_line_min = std::min(numbers_per_line_min, k);
      numbers_per_line_max = std::max(numbers_per_line_max, k);
    }
    return n;
  }

  // Puts a table entry without a fill (zero-width grids: every lookup but the origin is the
  // asymptotic form) for the cooler's spreads.
  void stub_tables(const ElectronCooler &c)
  {
    ElectronCooler::cooling_force_table.emplace(std::make_pair(c.get_D_ele_r(), c.get_D_ele_l()), CoolingForce());
  }
  ElectronCooler stub_cooler(double L, double r, double density, double Vz)
  {
    ElectronCooler c(L, r, r, density, Vz);
    c.set_temperature(0.5, 0.02);  // spreads of their own, apart from the shared fill
    stub_tables(c);
    return c;
  }
}


// ---------------------------------------------------------------------------------------------
// Cooling force without a fill

TEST(CoolingForceLookup, AsymptoticFormsAndGridEdges)
{
  // The asymptotic forms are odd in v_par: F(v_perp, -v_par) = (F_perp, -F_par)(v_perp, v_par).
  for (const auto &v : {std::make_pair(0.3, 0.2), std::make_pair(1e-3, -4e-3), std::make_pair(2.0, 0.0)})
    for (auto form : {&CoolingForce::asymptotic_coulomb, &CoolingForce::asymptotic_large}) {
      const StaticVector<2> a = form(v.first, v.second), b = form(v.first, -v.second);
      EXPECT_EQ(a[0], b[0]);
      EXPECT_EQ(a[1], -b[1]);
    }
  // One electron at rest: v/|v|^3.
  const StaticVector<2> c = CoolingForce::asymptotic_coulomb(3.0, 4.0);
  EXPECT_DOUBLE_EQ(c[0], 3.0 / 125.0);
  EXPECT_DOUBLE_EQ(c[1], 4.0 / 125.0);
  EXPECT_EQ(CoolingForce::asymptotic_large(0.0, 0.0), StaticVector<2>(0.0, 0.0));

  // Zero-width grids (a default object): the origin reads zeros, everything else the asymptote,
  // NaN arguments give NaN.
  const CoolingForce none;
  EXPECT_EQ(none.cooling_force_unmagnetized(0.0, 0.0), StaticVector<2>(0.0, 0.0));
  EXPECT_EQ(none.cooling_force_magnetized_large(1e-3, 0.0), CoolingForce::asymptotic_large(1e-3, 0.0));
  EXPECT_TRUE(std::isnan(none.cooling_force_unmagnetized(std::nan(""), 0.0)[0]));
  EXPECT_TRUE(std::isnan(none.cooling_force_magnetized_intermediate(0.0, std::nan(""))[1]));
}

TEST(CoolingForceLookup, GridRangesFollowTheSpreads)
{
  struct Case { double a, b; };  // [c]
  for (const Case k : {Case{1e-4, 3e-4}, Case{3e-4, 3e-4}, Case{2.8e-4, 1.8e-5}}) {
    const double Vu = 10.0 * std::max(k.a, k.b), Vm = 10.0 * k.b;
    EXPECT_EQ(CoolingForce::vperp_node(0, Vu), 0.0);
    EXPECT_EQ(CoolingForce::vperp_node(79, Vu), Vu);
    EXPECT_EQ(CoolingForce::vpar_node(0, Vm), -Vm);
    EXPECT_EQ(CoolingForce::vpar_node(159, Vm), Vm);
    EXPECT_NEAR(CoolingForce::vpar_node(80, Vm), Vm / 159.0, 1e-15 * Vm);  // no node at 0
    const CoolingForce::Range ru = CoolingForce::grid(CoolingForce::unmagnetized_top_speed(k.a, k.b));
    const CoolingForce::Range rm = CoolingForce::grid(CoolingForce::magnetized_top_speed(k.b));
    EXPECT_EQ(ru.vperp_max, Vu);
    EXPECT_EQ(rm.vperp_max, Vm);
    EXPECT_EQ(ru.vpar_min == rm.vpar_min, k.a <= k.b);  // equal grids when D_ele_r <= D_ele_l
    EXPECT_EQ(ru.dvpar, CoolingForce::vpar_node(1, Vu) - CoolingForce::vpar_node(0, Vu));
  }
}

// The filled tables for the default spreads of a cooler, hashed bit by bit (FNV-1a over the
// doubles of the three tables in node order): the fill's arithmetic is pinned, whatever the
// thread count or the instruction set; a change of the sums shows here first.
TEST(CoolingForceFill, TablesHashToTheirPinnedValue)
{
  const double a = std::sqrt(0.04e-6 / me_MeV), b = std::sqrt(1.7e-4 * 1e-6 / me_MeV);  // [c]
  CoolingForce cf;
  testing::internal::CaptureStdout();
  cf.init_cooling_force(a, b);
  testing::internal::GetCapturedStdout();
  uint64_t h = 1469598103934665603ull;
  for (const CoolingForce::Table *t : {&cf.table_unmagnetized, &cf.table_magnetized_intermediate,
                                       &cf.table_magnetized_large})
    for (size_t i = 0; i < CoolingForce::n_vperp; ++i)
      for (size_t j = 0; j < CoolingForce::n_vpar; ++j)
        for (int q = 0; q < 2; ++q) {
          const double v = t->elem(i, j)[q];
          uint64_t bits;
          std::memcpy(&bits, &v, sizeof bits);
          for (int k = 0; k < 8; ++k)
            h = (h ^ ((bits >> (8 * k)) & 0xffu)) * 1099511628211ull;
        }
  EXPECT_EQ(h, 16107741223435142568ull);
}

// ---------------------------------------------------------------------------------------------
// Electron cooler with a table entry without a fill

TEST(ElectronCoolerTracking, BackwardTrackingIsRefused)
{
  ElectronCooler c = stub_cooler(1.0, 0.01, 1e14, 0.0);
  Beam beam(bunch_of<Bunch6d>({test_particles::proton(100.0)}));
  TransportTable t;
  const std::string err = captured_errors([&] { t = c.track_beam(beam, true); });
  EXPECT_EQ(err, "error: backtracking not implemented in ElectronCooler\n");
  EXPECT_EQ(t.size_s(), 0u);
  EXPECT_EQ(beam[0].get_S(), 0.0);
}

TEST(ElectronCoolerTracking, StepsCountsAndBunches)
{
  ElectronCooler c = stub_cooler(2.0, 0.01, 1e14, 0.0);
  EXPECT_DOUBLE_EQ(c.get_length(), 2.0);
  // nsteps: n >= 1 resamples the plasma, 0 keeps the mesh, n < 0 is refused.
  c.set_nsteps(5);
  EXPECT_EQ(c.get_nsteps(), 5);
  EXPECT_EQ(c.get_plasma_mesh().nz, 5u);
  c.set_nsteps(0);
  EXPECT_EQ(c.get_nsteps(), 0);
  EXPECT_EQ(c.get_plasma_mesh().nz, 5u);
  EXPECT_NE(error_line_of([&] { c.set_nsteps(-1); }), "");
  EXPECT_EQ(c.get_nsteps(), 0);
  // With no steps: every bunch still moves by the length, particles stay.
  Particle ion = test_particles::proton(100.0, 1.0, 2.0);
  Beam beam;
  beam.append(bunch_of<Bunch6d>({ion}));
  beam.append(Bunch6d(size_t(0)));
  TransportTable t = c.track_beam(beam);
  EXPECT_EQ(t.size_s(), 1u);
  EXPECT_DOUBLE_EQ(beam[0].get_S(), 2.0);
  EXPECT_DOUBLE_EQ(beam[1].get_S(), 2.0);
  EXPECT_EQ(beam[0].get_particle(0).x, 1.0);
  // Every bunch is stepped from the entrance and sees the same plasma.
  c.set_nsteps(4);
  Beam two;
  two.append(bunch_of<Bunch6d>({ion}));
  two.append(bunch_of<Bunch6d>({ion}));
  c.track_beam(two);
  EXPECT_EQ(two[0].get_particle(0).Pc, two[1].get_particle(0).Pc);
  EXPECT_EQ(two[0].get_particle(0).x, two[1].get_particle(0).x);
  EXPECT_LT(two[0].get_particle(0).Pc, 100.0);  // cooled: the electrons are at rest
  EXPECT_DOUBLE_EQ(two[1].get_S(), 2.0);
  // set_electron_mesh makes nsteps the planes along z, also when the mesh is refused.
  MatrixNd a(2, 2), b(2, 3);
  a.setZero(), b.setZero();
  c.set_electron_mesh(9, a, a, b, a);
  EXPECT_EQ(c.get_nsteps(), 9);
  EXPECT_EQ(c.get_plasma_mesh().nz, 4u);
}

TEST(ElectronCoolerTracking, OnlyTheFieldActsOutsideThePlasmaOrWithoutElectrons)
{
  const double B = 0.1;  // [T]
  ElectronCooler c = stub_cooler(1.0, 0.01, 1e14, 0.0);
  c.set_static_Bfield(0.0, 0.0, B);
  c.set_nsteps(3);
  // Outside the elliptic cross-section (12 mm > 10 mm), inside the aperture: the field push alone.
  Particle out = test_particles::proton(100.0, 12.0, 1.0, 0.0, 0.5);
  Particle ref = out;
  for (int k = 0; k < 3; ++k)
    move_particle_through_Bfield(ref, StaticVector<3>(0.0, 0.0, B), 1000.0 / 3.0);
  Beam beam(bunch_of<Bunch6d>({out}));
  c.track_beam(beam);
  const Particle &o = beam[0].get_particle(0);
  EXPECT_EQ(o.x, ref.x);
  EXPECT_EQ(o.yp, ref.yp);
  EXPECT_EQ(o.Pc, ref.Pc);
  // Zero density: the same.
  ElectronCooler empty = stub_cooler(1.0, 0.01, 0.0, 0.0);
  empty.set_static_Bfield(0.0, 0.0, B);
  empty.set_nsteps(3);
  Particle in = test_particles::proton(100.0, 1.0, 1.0, 0.0, 0.5), ref_in = in;
  for (int k = 0; k < 3; ++k)
    move_particle_through_Bfield(ref_in, StaticVector<3>(0.0, 0.0, B), 1000.0 / 3.0);
  Beam beam_in(bunch_of<Bunch6d>({in}));
  empty.track_beam(beam_in);
  EXPECT_EQ(beam_in[0].get_particle(0).x, ref_in.x);
  EXPECT_EQ(beam_in[0].get_particle(0).Pc, ref_in.Pc);
  // A neutral ion drifts straight.
  Particle n = test_particles::proton(100.0, 1.0, 2.0, -1.0, 3.0);
  n.Q = 0.0;
  Beam beam_n(bunch_of<Bunch6d>({n}));
  c.track_beam(beam_n);
  EXPECT_NEAR(beam_n[0].get_particle(0).x, 1.0 + 2.0, 1e-12);
  EXPECT_NEAR(beam_n[0].get_particle(0).y, -1.0 + 3.0, 1e-12);
  EXPECT_EQ(beam_n[0].get_particle(0).Pc, 100.0);
}

TEST(ElectronCoolerTracking, AnIonOutsideTheApertureIsLostAtTheMidPoint)
{
  ElectronCooler c = stub_cooler(1.0, 0.01, 1e14, 0.0);
  c.set_aperture(0.005, 0.005, "circular");
  c.set_nsteps(4);
  // Enters at 4 mm moving out at 8 mrad: the mid-point of the first step (125 mm) lies on the
  // 5 mm edge, which is outside.
  Particle ion = test_particles::proton(100.0, 4.0, 8.0);
  Beam beam(bunch_of<Bunch6d>({ion}));
  c.track_beam(beam);
  const Particle &p = beam[0].get_particle(0);
  EXPECT_DOUBLE_EQ(p.S_lost, 0.125);  // [m] the mid-point of the step
  EXPECT_EQ(p.x, 4.0);                 // not moved
}

TEST(ElectronCoolerTracking, AnIonMovingWithTheElectronsFeelsNoForce)
{
  // Proton at the electrons' velocity: u = 0, no friction, the momentum stays exactly.
  const double beta = 0.1;
  const double Pc = Quolvar::protonmass * beta / std::sqrt(1.0 - beta * beta);
  ElectronCooler c = stub_cooler(1.0, 0.01, 1e14, beta);
  c.set_nsteps(2);
  Beam beam(bunch_of<Bunch6d>({test_particles::proton(Pc)}));
  c.track_beam(beam);
  EXPECT_NEAR(beam[0].get_particle(0).Pc, Pc, 1e-13 * Pc);
}

// The same cooler seen from frames in which its electrons move with gamma from 1.5 to 100: a
// proton with the rest-frame velocity u' crosses electrons of rest-frame density n'. In the
// laboratory the density is gamma n', the cooler gamma beta c tau long, and the proton's
// four-velocity is u' boosted along z; it spends tau' = tau beta / (beta + u'_z) of the
// electrons' time among them. Its momentum change boosted back into the electrons' frame, over
// tau', is the rest-frame force: the same at every gamma. An ion at rest among the electrons
// (u' = 0) feels nothing at any gamma.
struct CovariantCase {
  double u_x, u_z;  // [c] rest-frame velocity of the proton
};
class CoolingAcrossFrames : public ::testing::TestWithParam<CovariantCase> {};
TEST_P(CoolingAcrossFrames, TheRestFrameForceIsTheSameAtEveryGamma)
{
  const CovariantCase c = GetParam();
  const double n_rest = 1e20, tau = 1.0;  // [1/m^3], [m/c]: kicks of 1e-4 of the offset
  const double mp = Quolvar::protonmass;
  const double gamma_u = 1.0 / std::sqrt(1.0 - c.u_x * c.u_x - c.u_z * c.u_z);
  StaticVector<3> reference;
  for (double gamma : {1.5, 3.0, 10.0, 100.0}) {
    const double bg = std::sqrt((gamma - 1.0) * (gamma + 1.0)), beta = bg / gamma;
    const bool at_rest = c.u_x == 0.0 && c.u_z == 0.0;
    ElectronCooler cooler = stub_cooler(bg * tau, 0.01, gamma * n_rest, beta);
    if (at_rest) {  // cold electrons: the forms without spreads hold down to u' = 0
      cooler.set_temperature(0.0, 0.0);
      stub_tables(cooler);
    }
    cooler.set_nsteps(4);
    // rest-frame four-velocity gamma_u (1, u_x, 0, u_z) boosted along z by gamma
    const double Ux = gamma_u * c.u_x, Uz = gamma * gamma_u * c.u_z + bg * gamma_u;
    const double Pc = mp * std::hypot(Ux, Uz), E = std::hypot(Pc, mp);
    Beam beam(bunch_of<Bunch6d>({test_particles::proton(Pc, 0.0, 1000.0 * Ux / Uz)}));
    cooler.track_beam(beam);
    const Particle &q = beam[0].get_particle(0);
    const StaticVector<3> P = q.get_Px_Py_Pz();
    const double dE = (q.Pc - Pc) * (q.Pc + Pc) / (q.get_total_energy() + E);
    const double tau_p = tau * beta / (beta + c.u_z);
    // [MeV/c per m/c] across; along, boosted back: gamma (dPz - beta dE)
    const StaticVector<3> force((P[0] - mp * Ux) / tau_p, 0.0, gamma * ((P[2] - mp * Uz) - beta * dE) / tau_p);
    ASSERT_TRUE(std::isfinite(force[0]) && std::isfinite(force[2])) << gamma;
    if (at_rest) {
      // at rest among the electrons: no force (to the rounding of the momenta, 1e-16 gamma mp)
      EXPECT_NEAR(force[0], 0.0, 1e-14 * mp) << gamma;
      EXPECT_NEAR(force[2], 0.0, 1e-14 * mp) << gamma;
      continue;
    }
    if (gamma == 1.5) {
      reference = force;
      EXPECT_LT(force[0] * c.u_x + force[2] * c.u_z, 0.0);  // a friction
      continue;
    }
    // The force changes by 1e-4 along the cooler, and tau' by 1e-4 u'_z / beta with the slowing
    // proton: the frames agree to 1e-6 of the force. The kick along is read from lab momenta
    // gamma mp large, each rounded to 1e-16 of itself.
    const double scale = norm(reference), rounding = 1e-15 * gamma * Pc / tau_p;
    EXPECT_NEAR(force[0], reference[0], 1e-6 * scale) << gamma;
    EXPECT_NEAR(force[2], reference[2], 1e-6 * scale + rounding) << gamma;
  }
}
INSTANTIATE_TEST_SUITE_P(Offsets, CoolingAcrossFrames,
                         ::testing::Values(CovariantCase{1e-2, 0.0}, CovariantCase{0.0, 1e-2},
                                           CovariantCase{3e-3, -2e-3}, CovariantCase{0.0, 0.0}));

TEST(ElectronCoolerTracking, ZeroTemperaturesGiveAFiniteForce)
{
  // Zero spreads: the Debye term of the largest impact parameter stays finite (lambda_D^2 /
  // sigma_tot^2 from its definition), so the ion is cooled instead of ending the process. The
  // tables of zero spreads hold zeros on grids of zero width, as the entry without a fill does.
  ElectronCooler c(1.0, 0.01, 0.01, 1e14, 0.0);
  c.set_temperature(0.0, 0.0);
  stub_tables(c);
  c.set_nsteps(2);
  Beam beam(bunch_of<Bunch6d>({test_particles::proton(20.0)}));
  c.track_beam(beam);
  const double Pc = beam[0].get_particle(0).Pc;
  EXPECT_TRUE(std::isfinite(Pc));
  EXPECT_LT(Pc, 20.0);
}

namespace {
  // Coulomb drag of cold electrons at rest on a slow proton, integrated along the cooler
  // independently of the library: dp/dt = -4 pi n(s) k^2 Lambda / (mu v^2) in SI
  // (k = e^2/(4 pi eps0)), Lambda = ln sqrt(1 + (rho_max/rho_min)^2), rho_min = k/(mu v^2) and
  // rho_max = v/omega_p, the dynamic screening length (the smallest cut of these cases), by RK4 in
  // fine steps. Returns the momentum change [MeV/c] of a proton of momentum Pc [MeV/c] over L [m]
  // in a density rising linearly from n0 to n1 [m^-3].
  double drag_reference(double Pc, double L, double n0, double n1)
  {
    const double me_kg = 9.1093837015e-31, mp_kg = 1.67262192369e-27, mu = me_kg * mp_kg / (me_kg + mp_kg);
    const double k = qe * qe / (4 * M_PI * eps0);
    const double mp_MeV = Quolvar::protonmass;
    auto dpds = [&](double s, double P) {  // [MeV/c per m]
      const double beta = P / std::hypot(P, mp_MeV), v = beta * c_light;
      const double n = n0 + (n1 - n0) * s / L;
      const double omega_p = std::sqrt(n * qe * qe / (eps0 * me_kg));
      const double rho_min = k / (mu * v * v), rho_max = v / omega_p;
      const double Lambda = 0.5 * std::log(1.0 + (rho_max / rho_min) * (rho_max / rho_min));
      const double F = 4 * M_PI * n * k * k * Lambda / (mu * v * v);  // [N]
      return -F / qe / 1e6 / beta;
    };
    const int N = 4000;
    const double h = L / N;
    double P = Pc;
    for (int i = 0; i < N; ++i) {
      const double s = i * h;
      const double k1 = dpds(s, P), k2 = dpds(s + h / 2, P + h / 2 * k1), k3 = dpds(s + h / 2, P + h / 2 * k2),
                   k4 = dpds(s + h, P + h * k3);
      P += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
    }
    return P - Pc;
  }

  // A cooler of cold electrons at rest whose density rises linearly from n0 at the entrance to n1
  // at the exit, on `planes` planes along the cooler (one per step: laying the mesh sets the step
  // count; the spline keeps a linear profile linear).
  void cold_linear_plasma(ElectronCooler &c, double n0, double n1, size_t planes)
  {
    c.set_temperature(0.0, 0.0);
    stub_tables(c);  // zero spreads: zero-width grids, the forms of one electron at rest are exact
    Mesh3d n(4, 4, planes), zero(4, 4, planes);
    for (size_t i = 0; i < 4; ++i)
      for (size_t j = 0; j < 4; ++j)
        for (size_t m = 0; m < planes; ++m)
          n.elem(i, j, m) = planes > 1 ? n0 + (n1 - n0) * double(m) / double(planes - 1) : n0, zero.elem(i, j, m) = 0.0;
    c.set_electron_mesh(n, zero, zero, zero);
  }
}
// The momentum a proton loses in a cooler is the drag integrated along its path, for any number
// of steps: second order in the step (the force at the middle of each step, in position and
// velocity), close already at the fewest steps, and the same for a cooler split in two halves.
// The steps are the planes of the electrons' mesh, so a density profile along the cooler takes
// at least two.
TEST(ElectronCoolerTracking, IntegratedDragConvergesAtSecondOrder)
{
  struct Case {
    double n0, n1;       // [m^-3] density at the entrance and at the exit
    double first_steps;  // the fewest steps
    double bound;        // on the relative error at the fewest steps
  };
  const double beta = 1e-3, L = 2.0, r = 1e-3;  // [c], [m], [m]
  const double Pc = Quolvar::protonmass * beta / std::sqrt(1.0 - beta * beta);
  // One step: the mid-point rule's error is of order (dP/P)^2 = 2e-3 times the growth of the
  // force along the path: the drag's 1/v^2 alone (0.5 %), and a density rising ninefold (5 % for
  // one step, a quarter of it for two).
  for (const Case k : {Case{5e16, 5e16, 1.0, 5e-3}, Case{1e16, 9e16, 2.0, 1.5e-2}}) {
    const double ref = drag_reference(Pc, L, k.n0, k.n1);
    ASSERT_LT(ref, -0.03 * Pc);  // a strong drag: the proton loses over 3 %
    std::vector<double> steps, error;
    for (const double factor : {1.0, 2.0, 5.0, 10.0, 50.0}) {
      ElectronCooler c(L, r, r, 1.0, 0.0);
      const size_t n = size_t(factor * k.first_steps);
      cold_linear_plasma(c, k.n0, k.n1, n);
      ASSERT_EQ(c.get_nsteps(), int(n));
      Beam beam(bunch_of<Bunch6d>({test_particles::proton(Pc)}));
      c.track_beam(beam);
      steps.push_back(double(n));
      error.push_back((beam[0].get_particle(0).Pc - Pc) / ref - 1.0);
    }
    // Each finer step count within its second-order share of the first error.
    EXPECT_LT(std::fabs(error[0]), k.bound) << k.n1;
    for (size_t m = 1; m < error.size(); ++m) {
      const double share = steps[0] / steps[m];
      EXPECT_LT(std::fabs(error[m]), 2.0 * std::fabs(error[0]) * share * share + 1e-9) << k.n1 << " " << steps[m];
    }
    // Five times the steps: the error falls by 25 at second order (5 at first): at least 12.
    EXPECT_GT(std::fabs(error[3] / error[4]), 12.0) << k.n1;

    // Two coolers of half the length, each with its half of the profile and half the steps: the
    // same loss (the flight cut of the impact parameters, the one place the cooler's length
    // enters, is not the smallest here).
    ElectronCooler first(L / 2, r, r, 1.0, 0.0), second(L / 2, r, r, 1.0, 0.0);
    const size_t half = size_t(steps[4]) / 2;
    cold_linear_plasma(first, k.n0, (k.n0 + k.n1) / 2.0, half);
    cold_linear_plasma(second, (k.n0 + k.n1) / 2.0, k.n1, half);
    Beam beam(bunch_of<Bunch6d>({test_particles::proton(Pc)}));
    first.track_beam(beam);
    second.track_beam(beam);
    // within a tenth of the error of the whole cooler with as many steps
    EXPECT_NEAR((beam[0].get_particle(0).Pc - Pc) / ref - 1.0, error[4], 0.1 * std::fabs(error[4]) + 1e-12) << k.n1;
  }
}

// A cooling force that is not a number interrupts tracking with the library's exception (the
// process goes on); photons, ions at rest and ions of infinite momentum never produce one.
TEST(ElectronCoolerTracking, NanForceRaisesAndOddParticlesDoNot)
{
  // (electrons so hot that the force overflows into NaN: a density that is not a number no
  // longer gets that far, it is refused when the cooler is made)
  const std::string refused = error_line_of([] { ElectronCooler(1.0, 0.01, 0.01, std::nan(""), 0.0); });
  EXPECT_EQ(refused, "error: Plasma(): the electron density = nan m^-3 must be finite and not negative\n");
  ElectronCooler c = stub_cooler(1.0, 0.01, 1e14, 0.0);
  c.set_temperature(1e300, 1e300);  // [eV]
  stub_tables(c);
  c.set_nsteps(2);
  Beam beam(bunch_of<Bunch6d>({test_particles::proton(100.0), test_particles::proton(50.0)}));
  bool interrupted = false;
  c.set_name("cooler1");
  Quolvar::take_error_report();
  try {
    c.track_beam(beam);
  } catch (Quolvar::EXCEPTION) {  // the element's own failure, which the lattice reports
    interrupted = true;
  }
  EXPECT_EQ(Quolvar::take_error_report().text, "Nan in Electron Coooling computation (ions) @ S = 0 mm\n"
                                               "  in ElectronCooler 'cooler1': the cooling force on an ion is not a number");
  EXPECT_TRUE(interrupted);

  // (the odd particles are sorted out before any force is looked up: the tables need no fill)
  ElectronCooler cooler = stub_cooler(1.0, 0.01, 1e14, 0.0);
  Particle photon = test_particles::proton(100.0), at_rest = test_particles::proton(0.0),
           infinite = test_particles::proton(std::numeric_limits<double>::infinity());
  photon.mass = 0.0, photon.Q = 0.0;
  Beam odd(bunch_of<Bunch6d>({photon, at_rest, infinite, test_particles::proton(100.0)}));
  EXPECT_NO_THROW(cooler.track_beam(odd));
  const auto &out = odd[0].get_particles();
  EXPECT_TRUE(std::isnan(out[0].S_lost));   // the photon passes
  EXPECT_FALSE(std::isnan(out[1].S_lost));  // at rest: lost
  EXPECT_FALSE(std::isnan(out[2].S_lost));  // infinite momentum: lost
  EXPECT_TRUE(std::isnan(out[3].S_lost));
}

TEST(ElectronCoolerTracking, NanSpreadsNeverEnterTheCache)
{
  ElectronCooler c(1.0, 0.01, 0.01, 1e14, 0.0);
  c.set_temperature(-1.0, 0.1);
  const size_t entries = ElectronCooler::cooling_force_table.size();
  const std::string line = "error: ElectronCooler: the electron velocity spreads are not numbers\n";
  EXPECT_EQ(error_line_of([&] { c.compute_cooling_force(); }), line);
  EXPECT_EQ(c.get_cooling_force(), nullptr);
  Beam beam(bunch_of<Bunch6d>({test_particles::proton(100.0)}));
  TransportTable t;
  EXPECT_EQ(error_line_of([&] { t = c.track_beam(beam); }), line);
  EXPECT_EQ(t.size_s(), 0u);
  EXPECT_EQ(beam[0].get_S(), 0.0);
  EXPECT_EQ(ElectronCooler::cooling_force_table.size(), entries);
}

// ---------------------------------------------------------------------------------------------
// The one shared fill: default temperatures of a cooler, DEBUG set, in a scratch directory. The
// table is process-wide and never cleared, and another test of the process (or an earlier
// repetition of this one) may have filled the entry of the defaults already; the fill is then
// made for the defaults raised by parts in 1e12 (which nothing here resolves), the first such
// temperatures the table does not hold, so that this fill is always the first of its entry.

namespace {
  // Mean over a Gaussian electron cloud (spreads a, a, b) of u/|u|^3, u = v - v_e, by the
  // one-dimensional integral of the gradient of <1/|u|>:
  //   <1/|u|> = 2/sqrt(pi) int_0^inf prod_i (1 + 2 t^2 s_i^2)^-1/2 exp(-t^2 v_i^2 / (1 + 2 t^2 s_i^2)) dt.
  StaticVector<3> unmagnetized_reference(const StaticVector<3> &v, double a, double b)
  {
    const double s2[3] = {a * a, a * a, b * b};
    const size_t N = 200000;
    StaticVector<3> F(0.0, 0.0, 0.0);
    const double scale = 1.0 / std::max(a, b);  // t in units of 1/spread
    for (size_t m = 1; m < N; ++m) {  // t = scale x/(1 - x), midpoint-free Simpson weights
      const double x = double(m) / double(N);
      const double t = scale * x / (1.0 - x), dt = scale / ((1.0 - x) * (1.0 - x)) / double(N);
      const double w = (m % 2 ? 4.0 : 2.0) / 3.0;
      double g = 1.0, e = 0.0;
      for (int i = 0; i < 3; ++i) {
        const double q = 1.0 + 2.0 * t * t * s2[i];
        g /= std::sqrt(q);
        e += t * t * v[i] * v[i] / q;
      }
      for (int i = 0; i < 3; ++i)
        F[i] += w * dt * g * std::exp(-e) * 2.0 * t * t * v[i] / (1.0 + 2.0 * t * t * s2[i]);
    }
    return F * (2.0 / std::sqrt(M_PI));
  }
  // Mean over the longitudinal electron velocity (spread b, cut at 5 b) of the magnetized
  // integrands at (v_perp, v_par).
  StaticVector<2> magnetized_reference(double vp, double vl, double b, bool large)
  {
    const size_t N = 200001;
    StaticVector<2> sum(0.0, 0.0);
    double wsum = 0.0;
    for (size_t m = 0; m < N; ++m) {
      const double vz = -5.0 * b + 10.0 * b * double(m) / double(N - 1);
      const double w = (m == 0 || m == N - 1 ? 0.5 : 1.0) * std::exp(-0.5 * vz * vz / (b * b));
      const double ww = vl - vz, r = std::hypot(vp, ww);
      const StaticVector<2> f = large ? StaticVector<2>((vp * vp - ww * ww) * vp / (2 * std::pow(r, 5)), vp * vp * ww / std::pow(r, 5))
                                      : StaticVector<2>(vp / std::pow(r, 3), ww / std::pow(r, 3));
      sum += f * w;
      wsum += w;
    }
    return sum / wsum;
  }
}

namespace {
  // The magnetized tables are means over the electron sample, half of it the mirror image of the
  // other in vz: a few nodes recomputed serially, one electron after the other, equal the fill bit
  // for bit, and mirrored nodes hold opposite longitudinal values.
  void sample_nodes_equal_the_fill(const CoolingForce &cf)
  {
    const double a = cf.D_ele_r, b = cf.D_ele_l;
    {
      std::vector<double> vx, vy, vz;
      CoolingForce::electron_sample(a, b, vx, vy, vz);
      const size_t half = vx.size() / 2;
      for (size_t k = 0; k < half; k += 997) {
        EXPECT_EQ(vz[k + half], -vz[k]);
        EXPECT_EQ(vx[k + half], vx[k]);
      }
      const double m = std::min(a, b), T = 1.0 / (0.01 * m * m);
      const double Vm = 10.0 * b;
      for (const auto &node : {std::make_pair(0, 0), std::make_pair(37, 80), std::make_pair(79, 159)}) {
        const double vp = CoolingForce::vperp_node(size_t(node.first), Vm), vl = CoolingForce::vpar_node(size_t(node.second), Vm);
        double s[2] = {0, 0}, cc[2] = {0, 0}, count = 0;
        for (size_t k = 0; k < vx.size(); ++k) {
          const double w = vl - vz[k];
          const double r2 = vp * vp + w * w;  // the fill's order
          const double r = std::sqrt(r2);
          const double inv_r3 = 1.0 / (r2 * r);
          const double f[2] = {vp * inv_r3, w * inv_r3};
          const bool zero = r2 == 0.0;
          const bool summed = !zero && std::fabs(f[0]) < T && std::fabs(f[1]) < T;
          // every electron makes one compensated step; those not summed step with 0
          const double val[2] = {summed ? f[0] : 0.0, summed ? f[1] : 0.0};
          for (int q = 0; q < 2; ++q) {
            const double y = val[q] - cc[q], t = s[q] + y;
            cc[q] = (t - s[q]) - y;
            s[q] = t;
          }
          count += (zero || summed) ? 1.0 : 0.0;
        }
        const StaticVector<2> node_value = cf.table_magnetized_intermediate.elem(size_t(node.first), size_t(node.second));
        EXPECT_EQ(node_value[0], s[0] / count);
        EXPECT_EQ(node_value[1], s[1] / count);
        const StaticVector<2> mirror = cf.table_magnetized_intermediate.elem(size_t(node.first), size_t(159 - node.second));
        EXPECT_NEAR(mirror[1], -node_value[1], 1e-12 * std::fabs(node_value[1]));
      }
    }
  }

  // Tracking with the shared tables (temperatures Tr, Tl [eV]; DEBUG set on entry).
  void trackings_with_the_shared_tables(double Tr, double Tl)
  {
    // The cooling force on a fast ion (beyond the grids) is the Coulomb drag
    // dp/dt = -4 pi n Z^2 e^4 ln(rho_max/rho_min) / ((4 pi eps0)^2 m_e v^2) with the plasma radius as
    // rho_max (the smallest of the three cuts here) and rho_min = Z e^2/(4 pi eps0 mu v^2).
    {
      const double n = 1e16, beta = 0.01, L = 0.2;  // [m^-3], [c], [m]
      ElectronCooler drag(L, 1e-4, 1e-4, n, 0.0);  // r_eff = 0.18 mm, below the widened Debye length
      drag.set_temperature(Tr, Tl);
      drag.set_nsteps(1);
      unsetenv("DEBUG");
      const double mp = Quolvar::protonmass;
      const double Pc = mp * beta / std::sqrt(1.0 - beta * beta);
      Beam beam(bunch_of<Bunch6d>({test_particles::proton(Pc)}));
      drag.track_beam(beam);
      const double dP = beam[0].get_particle(0).Pc - Pc;  // [MeV/c]
      // SI reference
      const double me_kg = 9.1093837015e-31, mp_kg = 1.67262192369e-27;
      const double mu = me_kg * mp_kg / (me_kg + mp_kg);
      const double v = beta * c_light;
      const double k = qe * qe / (4 * M_PI * eps0);
      const double rho_min = k / (mu * v * v);
      const double rho_max = std::sqrt(M_PI * 1e-4 * 1e-4);
      const double F = 4 * M_PI * n * k * k * std::log(rho_max / rho_min) / (mu * v * v);  // [N] the model's reduced mass
      const double F_MeV_per_m = F / qe / 1e6;
      const double gamma = 1.0 / std::sqrt(1.0 - beta * beta);
      // dP = F dt c, the flight time L / v; the lab force of the model is F' / gamma_i
      EXPECT_NEAR(-dP, F_MeV_per_m / gamma * L / beta, 2e-3 * F_MeV_per_m * L / beta);  // 2e-3: constants
      setenv("DEBUG", "1", 1);
    }

    // Tracking with DEBUG: a header and one line per cooled ion and step.
    {
      ElectronCooler c2(1.0, 0.01, 0.01, 1e14, 0.0);
      c2.set_temperature(Tr, Tl);
      c2.set_nsteps(3);
      Beam beam(bunch_of<Bunch6d>({test_particles::proton(10.0), test_particles::proton(10.0, 20.0),
                                              test_particles::proton(20.0)}));
      testing::internal::CaptureStdout();
      TransportTable t = c2.track_beam(beam);
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                "info: saving the cooling force on beam on file 'cooling_force_beam.txt'\n");
      EXPECT_EQ(t.size_s(), 1u);
      size_t kmin, kmax;
      // 2 ions inside the plasma x 3 steps; the one at x = 20 mm lies outside and writes nothing.
      EXPECT_EQ(count_lines("cooling_force_beam.txt", kmin, kmax), 1u + 6u);
      std::ifstream in("cooling_force_beam.txt");
      std::string first, second_line;
      std::getline(in, first);
      std::getline(in, second_line);
      EXPECT_EQ(first, "# units are MeV/m");
      EXPECT_EQ(second_line[0], ' ');
      EXPECT_EQ(kmax, 9u);
      // The same beam through a clone of the cooler: identical.
      auto twin = std::dynamic_pointer_cast<ElectronCooler>(c2.clone());
      Beam beam2(bunch_of<Bunch6d>({test_particles::proton(10.0), test_particles::proton(10.0, 20.0),
                                               test_particles::proton(20.0)}));
      testing::internal::CaptureStdout();
      twin->track_beam(beam2);
      testing::internal::GetCapturedStdout();
      for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(beam2[0].get_particle(i).Pc, beam[0].get_particle(i).Pc);
    }

    // In a solenoid field all three models act (the magnetized ones in the frame of the electrons'
    // motion along the field, here at rest): the ion is slowed down and the force stays finite.
    {
      ElectronCooler sol(1.0, 0.01, 0.01, 1e14, 0.0);
      sol.set_temperature(Tr, Tl);
      sol.set_static_Bfield(0.0, 0.0, 0.1);
      sol.set_nsteps(2);
      unsetenv("DEBUG");
      const double Pc = Quolvar::protonmass * 1e-3;
      Beam beam(bunch_of<Bunch6d>({test_particles::proton(Pc, 0.0, 0.5)}));
      sol.track_beam(beam);
      EXPECT_LT(beam[0].get_particle(0).Pc, Pc);
    }
  }
}

TEST(CoolingTablesShared, OneFillServesEveryCheck)
{
  ScratchDir scratch;
  setenv("DEBUG", "1", 1);
  ElectronCooler cooler(1.0, 0.01, 0.01, 1e14, 0.0);
  // Default spreads of a new cooler.
  EXPECT_NEAR(cooler.get_D_ele_r(), std::sqrt(0.04e-6 / me_MeV), 1e-18);
  EXPECT_NEAR(cooler.get_D_ele_l(), std::sqrt(1.7e-4 * 1e-6 / me_MeV), 1e-18);
  double Tr = 0.04, Tl = 1.7e-4;  // [eV] the temperatures of every cooler of this test
  for (cooler.set_temperature(Tr, Tl);
       ElectronCooler::cooling_force_table.count({cooler.get_D_ele_r(), cooler.get_D_ele_l()}) != 0;
       cooler.set_temperature(Tr, Tl))
    Tr *= 1.0 + 1e-12, Tl *= 1.0 + 1e-12;
  testing::internal::CaptureStdout();
  cooler.compute_cooling_force();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "info: pre-computing the cooling force... info: done!\n"
                 "info: saving the cooling force on file 'cooling_force_[un]magnetized.txt'\n");
  const CoolingForce &cf = *cooler.get_cooling_force();
  const double a = cf.D_ele_r, b = cf.D_ele_l;

  // DEBUG files: 3 x 12800 lines of eight numbers.
  for (const char *f : {"cooling_force_unmagnetized.txt", "cooling_force_magnetized_large.txt",
                        "cooling_force_magnetized_intermediate.txt"}) {
    size_t kmin, kmax;
    EXPECT_EQ(count_lines(f, kmin, kmax), 12800u) << f;
    EXPECT_EQ(kmin, 8u);
    EXPECT_EQ(kmax, 8u);
  }

  sample_nodes_equal_the_fill(cf);
  // The unmagnetized table is Budker's integral itself, inside the cloud too (an ion slower than
  // the electrons' spreads, where a sample is ruled by the few electrons closest to it): 1e-7
  // (the reference's Simpson rule).
  for (const auto &node : {std::make_pair(0, 80), std::make_pair(1, 79), std::make_pair(3, 81), std::make_pair(37, 80),
                           std::make_pair(79, 159)}) {
    const double Vu = 10.0 * std::max(a, b);
    const double vp = CoolingForce::vperp_node(size_t(node.first), Vu), vl = CoolingForce::vpar_node(size_t(node.second), Vu);
    const StaticVector<3> ref = unmagnetized_reference(StaticVector<3>(vp, 0.0, vl), a, b);
    const StaticVector<2> tab = cf.table_unmagnetized.elem(size_t(node.first), size_t(node.second));
    const double scale = std::hypot(ref[0], ref[2]);
    EXPECT_NEAR(tab[0], ref[0], 1e-7 * scale) << node.first << " " << node.second;
    EXPECT_NEAR(tab[1], ref[2], 1e-7 * scale) << node.first << " " << node.second;
  }

  // Lookups: at a node the node's value; at vperp_max the last node; beyond, the asymptote;
  // at (0, 0) the blend of the two middle v_par nodes.
  const CoolingForce::Range &ru = cf.range_unmagnetized, &rm = cf.range_magnetized;
  {
    const StaticVector<2> at = cf.cooling_force_unmagnetized(CoolingForce::vperp_node(12, ru.vperp_max),
                                                             CoolingForce::vpar_node(100, ru.vpar_max));
    const StaticVector<2> node = cf.table_unmagnetized.elem(12, 100);
    EXPECT_NEAR(at[0], node[0], 1e-9 * std::fabs(node[0]));
    EXPECT_NEAR(at[1], node[1], 1e-9 * std::fabs(node[1]));
    // the ends of the ranges lie on node coordinates 79 and 159 up to a rounding, which may blend
    // in the node before with a weight of the order of 1e-16
    const StaticVector<2> edge = cf.cooling_force_magnetized_large(rm.vperp_max, rm.vpar_max);
    const StaticVector<2> last = cf.table_magnetized_large.elem(79, 159);
    EXPECT_NEAR(edge[0], last[0], 1e-9 * std::fabs(last[0]));
    EXPECT_NEAR(edge[1], last[1], 1e-9 * std::fabs(last[1]));
    const double beyond = rm.vperp_max * (1.0 + 1e-12);
    EXPECT_EQ(cf.cooling_force_magnetized_large(beyond, 0.0), CoolingForce::asymptotic_large(beyond, 0.0));
    EXPECT_EQ(cf.cooling_force_magnetized_intermediate(0.0, rm.vpar_max * 1.01),
              CoolingForce::asymptotic_coulomb(0.0, rm.vpar_max * 1.01));
    const StaticVector<2> mid = cf.cooling_force_unmagnetized(0.0, 0.0);
    const StaticVector<2> blend = (cf.table_unmagnetized.elem(0, 79) + cf.table_unmagnetized.elem(0, 80)) * 0.5;
    // weights 1/2 up to rounding (the two middle nodes cancel, the table being odd in v_par)
    EXPECT_NEAR(mid[1], blend[1], 1e-9 * std::fabs(cf.table_unmagnetized.elem(0, 79)[1]));
    // Negative v_perp: zero inside the range, the signed asymptote beyond it.
    EXPECT_EQ(cf.cooling_force_unmagnetized(-ru.dvperp, 0.0), StaticVector<2>(0.0, 0.0));
    EXPECT_EQ(cf.cooling_force_unmagnetized(-2.0 * ru.vperp_max, 0.0), CoolingForce::asymptotic_coulomb(-2.0 * ru.vperp_max, 0.0));
  }

  // Physics inside the tables against direct integration over the electron distribution.
  // Unmagnetized, where the ion is not buried in the electron cloud (the integrand of the table's
  // 1e5-point sample is then smooth): 1% (sampling error of the table).
  for (const auto &node : {std::make_pair(20, 130), std::make_pair(40, 60), std::make_pair(70, 150)}) {
    const double vp = CoolingForce::vperp_node(size_t(node.first), ru.vperp_max);
    const double vl = CoolingForce::vpar_node(size_t(node.second), ru.vpar_max);
    const StaticVector<3> ref = unmagnetized_reference(StaticVector<3>(vp, 0.0, vl), a, b);
    const StaticVector<2> tab = cf.table_unmagnetized.elem(size_t(node.first), size_t(node.second));
    const double scale = std::hypot(ref[0], ref[2]);
    EXPECT_NEAR(tab[0], ref[0], 0.01 * scale) << node.first << " " << node.second;
    EXPECT_NEAR(tab[1], ref[2], 0.01 * scale) << node.first << " " << node.second;
  }
  // Magnetized (a one-dimensional mean over the longitudinal velocities): 1%.
  for (const auto &node : {std::make_pair(10, 70), std::make_pair(30, 100), std::make_pair(60, 5)})
    for (bool large : {false, true}) {
      const double vp = CoolingForce::vperp_node(size_t(node.first), rm.vperp_max);
      const double vl = CoolingForce::vpar_node(size_t(node.second), rm.vpar_max);
      const StaticVector<2> ref = magnetized_reference(vp, vl, b, large);
      const StaticVector<2> tab = (large ? cf.table_magnetized_large : cf.table_magnetized_intermediate)
                                    .elem(size_t(node.first), size_t(node.second));
      const double scale = std::hypot(ref[0], ref[1]);
      EXPECT_NEAR(tab[0], ref[0], 0.01 * scale) << node.first << " " << node.second << " " << large;
      EXPECT_NEAR(tab[1], ref[1], 0.01 * scale) << node.first << " " << node.second << " " << large;
    }

  // A second cooler with the same temperatures and a clone share the entry without printing.
  ElectronCooler second(0.5, 0.02, 0.02, 1e13, 0.0);
  second.set_temperature(Tr, Tl);
  testing::internal::CaptureStdout();
  second.compute_cooling_force();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(second.get_cooling_force(), &cf);
  auto clone = std::dynamic_pointer_cast<ElectronCooler>(cooler.clone());
  EXPECT_EQ(clone->get_cooling_force(), &cf);

  trackings_with_the_shared_tables(Tr, Tl);
  unsetenv("DEBUG");
}
