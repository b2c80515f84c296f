// The electron plasma of the cooler: its mesh and state (Debye length, averages, setters), its
// dynamics (advection, projection, momentum steps) and its self fields against a charged prism.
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

  // Debye length [m] of electrons of density n [m^-3] at temperature T [eV], at rest.
  double debye_reference(double n, double T) { return std::sqrt(eps0 * T / (n * qe)); }

  // Antiderivative of 1/r: d^3F/dx dy dz = 1/r (the potential of a homogeneous prism).
  double prism_F(double x, double y, double z)
  {
    const double r = std::sqrt(x * x + y * y + z * z);
    auto at = [](double a, double b, double c, double r_) { return a == 0.0 ? 0.0 : a * a / 2.0 * std::atan(b * c / (a * r_)); };
    return x * y * std::log(z + r) + y * z * std::log(x + r) + z * x * std::log(y + r) - at(x, y, z, r) -
           at(y, z, x, r) - at(z, x, y, r);
  }
  // Integral of 1/|p - r'| over the box lo <= r' <= hi [mm^2 when lengths are in mm].
  double prism_integral(const double p[3], const double lo[3], const double hi[3])
  {
    double V = 0.0;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k) {
          const double s = ((i + j + k) % 2) ? -1.0 : 1.0;
          V += s * prism_F(p[0] - (i ? hi[0] : lo[0]), p[1] - (j ? hi[1] : lo[1]), p[2] - (k ? hi[2] : lo[2]));
        }
    return V;
  }

  Plasma::Cell cell_at(const Plasma &p, size_t i, size_t j, size_t k) { return p.get_plasma_mesh().elem(i, j, k); }

}

// ---------------------------------------------------------------------------------------------
// Plasma mesh and state

TEST(PlasmaState, NodeCoordinatesAndBoundaryRules)
{
  Plasma p(0.4, 0.01, 0.02, 1e14, 0.0, 1.0, 1.0);  // 4 x 4 x 4 nodes over 20 x 40 x 400 mm
  p.set_plasma_mesh(5, 3, 9, 2e14, 0.0, 0.0, 0.1);
  const StaticVector<3> u = p.get_mesh_coordinates(10.0, -20.0, 400.0);
  EXPECT_DOUBLE_EQ(u[0], 4.0);
  EXPECT_DOUBLE_EQ(u[1], 0.0);
  EXPECT_DOUBLE_EQ(u[2], 8.0);
  // On the last node of every axis: that node's cell; a little beyond: the zero cell.
  EXPECT_EQ(p.get_state(10.0, 20.0, 400.0).density, 2e14);
  EXPECT_EQ(p.get_state(10.0 + 1e-9, 0.0, 100.0).density, 0.0);
  EXPECT_EQ(p.get_state(0.0, 0.0, 400.0 + 1e-9).density, 0.0);

  const Plasma::Cell saved = Plasma::null_cell;
  Plasma::null_cell.density = 7.0;
  Plasma::null_cell.P = StaticVector<3>(1.0, 2.0, 3.0);
  // Between node N - 1 and N: the mesh value, zero there; at N and beyond: null_cell.
  EXPECT_EQ(p.get_state_bnd(0.0, 0.0, 420.0).density, 0.0);       // w = 8.4
  EXPECT_EQ(p.get_state_bnd(0.0, 0.0, 450.0).density, 7.0);       // w = 9
  EXPECT_EQ(p.get_state_bnd(15.0, 0.0, 100.0).density, 7.0);      // u = 5
  EXPECT_EQ(p.get_state_bnd(12.6, 0.0, 100.0).density, 0.0);      // u = 4.52
  EXPECT_EQ(p.get_state_bnd(-10.1, 0.0, 100.0).density, 7.0);     // u < 0
  EXPECT_EQ(p.get_state(-10.1, 0.0, 100.0).density, 0.0);         // get_state never gives null_cell
  // Upstream of the entrance: the entrance plane at the same (x, y).
  EXPECT_EQ(p.get_state_bnd(1.0, 2.0, -30.0).density, p.get_state(1.0, 2.0, 0.0).density);
  Plasma::null_cell = saved;
}

TEST(PlasmaState, DebyeLengthAgainstTheDefinition)
{
  struct Case { double n, T, Vz; };  // [m^-3], [eV], [c]
  for (const Case c : {Case{1e14, 1.0, 0.0}, Case{3e15, 0.04, 0.0}, Case{1e13, 0.1, 0.6}}) {
    Plasma p(1.0, 0.01, 0.01, c.n, c.Vz, c.T, c.T);
    const double gamma = 1.0 / std::sqrt(1.0 - c.Vz * c.Vz);
    // lambda = sqrt(eps0 gamma kT / (n e^2)); relative 1e-6 for the rounding of the constants
    EXPECT_NEAR(p.get_debye_length(0.0, 0.0, 500.0), debye_reference(c.n, c.T) * std::sqrt(gamma),
                1e-6 * debye_reference(c.n, c.T));
    const double lambda = p.get_debye_length(0.0, 0.0, 500.0);
    EXPECT_NEAR(p.get_plasma_parameter(0.0, 0.0, 500.0), c.n * lambda * lambda * lambda, 1e-12 * c.n * std::pow(lambda, 3));
    EXPECT_NEAR(p.get_temperature(), c.T, 1e-12 * c.T);
  }
  // Zero temperatures: Debye length 0 in occupied cells; an empty cell: infinite.
  Plasma cold(1.0, 0.01, 0.01, 1e14, 0.0, 0.0, 0.0);
  EXPECT_EQ(cold.get_D_ele_r(), 0.0);
  EXPECT_EQ(cold.get_debye_length(0, 0, 10), 0.0);
  EXPECT_TRUE(std::isinf(Plasma(1.0, 0.01, 0.01, 0.0, 0.0, 1.0, 1.0).get_debye_length(0, 0, 10)));
}

// Electrons moving with gamma up to 1e7 (momentum along z): the Debye length grows as
// sqrt(gamma) over that at rest (the rest-frame density is n / gamma).
class PlasmaAtHighGamma : public ::testing::TestWithParam<double> {};
TEST_P(PlasmaAtHighGamma, DebyeLengthGrowsAsTheRootOfGamma)
{
  const double gamma = GetParam(), n = 1e14, T = 1.0;  // [m^-3], [eV]
  Plasma::Cell rest, moving;
  rest.density = moving.density = n;
  moving.P = StaticVector<3>(0.0, 0.0, me_MeV * std::sqrt((gamma - 1.0) * (gamma + 1.0)));
  // the constants cancel in the ratio: a few roundings of E/m and the square roots
  EXPECT_NEAR(moving.get_debye_length(me_MeV, T) / rest.get_debye_length(me_MeV, T), std::sqrt(gamma),
              1e-13 * std::sqrt(gamma));
}
INSTANTIATE_TEST_SUITE_P(Gammas, PlasmaAtHighGamma, ::testing::Values(1e5, 1e6, 1e7));

TEST(PlasmaState, AveragesSkipEmptyCellsAndVanishWithoutElectrons)
{
  Plasma p(1.0, 0.01, 0.01, 0.0, 0.0, 1.0, 1.0);
  EXPECT_EQ(p.get_average_debye_length(), 0.0);
  EXPECT_EQ(p.get_average_plasma_parameter(), 0.0);
  EXPECT_EQ(norm(p.get_average_velocity()), 0.0);
  // Half the cells empty: the averages are those of the occupied half.
  Mesh3d n(2, 2, 2), Vx(2, 2, 2), Vy(2, 2, 2), Vz(2, 2, 2);
  for (size_t a = 0; a < 8; ++a) {
    n.data[a] = a < 4 ? 1e14 : 0.0;
    Vz.data[a] = 0.2;
  }
  p.set_plasma_mesh(n, Vx, Vy, Vz);
  const double gamma = 1.0 / std::sqrt(1.0 - 0.04);
  const double lambda = debye_reference(1e14, 1.0) * std::sqrt(gamma);
  EXPECT_NEAR(p.get_average_debye_length(), lambda, 1e-6 * lambda);
  EXPECT_NEAR(p.get_average_plasma_parameter(), 1e14 * lambda * lambda * lambda, 3e-6 * 1e14 * std::pow(lambda, 3));
  EXPECT_NEAR(p.get_average_velocity()[2], 0.2, 1e-15);
}

TEST(PlasmaState, MeshSettersRefuseUnequalSizesAndSpeedsOfLight)
{
  Plasma p(1.0, 0.01, 0.01, 1e14, 0.1);
  MatrixNd a(3, 4), b(3, 5);
  a.setZero(), b.setZero();
  EXPECT_EQ(error_line_of([&] { p.set_plasma_mesh(7, a, a, b, a); }),
            "error: the input matrices for Plasma::set_plasma_mesh() must have equal size\n");
  EXPECT_EQ(p.get_plasma_mesh().nx, 4u);
  EXPECT_EQ(error_line_of([&] { p.set_plasma_mesh(Mesh3d(2, 2, 2), Mesh3d(2, 2, 2), Mesh3d(2, 3, 2), Mesh3d(2, 2, 2)); }),
            "error: the input 3d meshes for Plasma::set_plasma_mesh() must have equal size\n");
  // Speeds of c or more have no momentum: refused, nothing changes.
  for (double V : {1.0, 1.5}) {
    EXPECT_NE(error_line_of([&] { p.set_plasma_mesh(5, 5, 5, 1e14, 0.0, 0.0, V); }), "");
    EXPECT_EQ(p.get_plasma_mesh().nx, 4u);
  }
  Plasma fast(1.0, 0.01, 0.01, 1e14, 1.0);
  EXPECT_EQ(cell_at(fast, 0, 0, 0).density, 0.0);  // constructor: the zero mesh stays
  // The matrix form repeats the plane along z.
  MatrixNd n(2, 3), v(2, 3);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      n(i, j) = 1e14 * (1 + i + 10 * j), v(i, j) = 0.01 * j;
  p.set_plasma_mesh(4, n, v * 0.0, v * 0.0, v);
  EXPECT_EQ(p.get_plasma_mesh().nz, 4u);
  EXPECT_EQ(cell_at(p, 1, 2, 3).density, n(1, 2));
  EXPECT_NEAR(p.get_velocity(-10.0, 10.0, 1000.0)[2], 0.02, 1e-15);
}

TEST(PlasmaState, SetNstepsKeepsTheEntrancePlane)
{
  Plasma p(1.0, 0.01, 0.01, 1e14, 0.1);
  Mesh3d n(3, 3, 5), V(3, 3, 5), Vz(3, 3, 5);
  for (size_t a = 0; a < n.data.size(); ++a)
    n.data[a] = 1e12 * double(a + 1), Vz.data[a] = 0.001 * double(a % 5);
  p.set_plasma_mesh(n, V, V, Vz);
  p.set_nsteps(7);
  ASSERT_EQ(p.get_plasma_mesh().nz, 7u);
  for (size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(cell_at(p, 2, 1, k).density, n.elem(2, 1, 0));
    EXPECT_NEAR(cell_at(p, 2, 1, k).P[2], 0.0, 1e-18);  // velocity of plane 0 at (2, 1) is 0
  }
  EXPECT_NE(error_line_of([&] { p.set_nsteps(0); }), "");
  EXPECT_NE(error_line_of([&] { p.set_nsteps(-3); }), "");
  EXPECT_EQ(p.get_plasma_mesh().nz, 7u);
}

// ---------------------------------------------------------------------------------------------
// Plasma dynamics

TEST(PlasmaDynamics, AdvectZeroReproducesTheCells)
{
  Plasma p(0.1, 0.01, 0.01, 0.0, 0.0);
  Mesh3d n(5, 5, 6), V(5, 5, 6), Vz(5, 5, 6);
  for (size_t a = 0; a < n.data.size(); ++a)
    n.data[a] = 1e14 * (1.0 + std::sin(double(a))), Vz.data[a] = 0.01;
  p.set_plasma_mesh(n, V, V, Vz);
  p.advect(0.0);
  EXPECT_EQ(cell_at(p, 0, 0, 0).density, n.elem(0, 0, 0));
  EXPECT_EQ(cell_at(p, 4, 4, 5).density, n.elem(4, 4, 5));
  // interior nodes too: the departure points read the spline through the cells (1e-13: the
  // rounding of the spline's fit)
  for (size_t a = 0; a < n.data.size(); ++a)
    ASSERT_NEAR(p.get_plasma_mesh().data[a].density, n.data[a], 1e-13 * 2e14) << a;
}

TEST(PlasmaDynamics, UniformDriftMovesTheCentroidByVdt)
{
  // A density bump along z moving with Vz: advect by dt shifts its centroid by Vz dt.
  const size_t Nz = 101;
  Plasma p(0.1, 0.01, 0.01, 0.0, 0.0);  // 100 mm, 1 mm between planes
  Mesh3d n(4, 4, Nz), V(4, 4, Nz), Vz(4, 4, Nz);
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j)
      for (size_t k = 0; k < Nz; ++k) {
        n.elem(i, j, k) = 1e14 * std::exp(-std::pow((double(k) - 40.0) / 6.0, 2));
        Vz.elem(i, j, k) = 0.05;
      }
  p.set_plasma_mesh(n, V, V, Vz);
  auto centroid = [&] {
    const Mesh3d d = p.get_density_mesh();
    double s = 0, w = 0;
    for (size_t k = 0; k < Nz; ++k)
      s += d.elem(1, 1, k) * double(k), w += d.elem(1, 1, k);
    return s / w;  // [mm]
  };
  const double before = centroid();
  const double dt = 200.0;  // [mm/c]: 10 mm at 0.05 c
  const std::string err = captured_errors([&] { p.advect(dt); });
  EXPECT_NE(err.find("warning: Plasma::advect() didn't reach convergence\n"), std::string::npos);
  EXPECT_NEAR(centroid() - before, 0.05 * dt, 0.01 * 0.05 * dt);  // 1%: B-spline smoothing of the bump
  EXPECT_EQ(cell_at(p, 1, 1, 3).density, 0.0);  // departure point upstream: the zero cell
  EXPECT_NEAR(p.get_velocity(0.0, 0.0, 50.0)[2], 0.05, 1e-12);
}

// A density bump carried by the plasma's own flow over a fixed time arrives as it left, whatever
// the number of steps the time is cut into: each semi-Lagrangian step reads the spline through
// the cells (a spline that only approximates them smooths the bump once per step, so that the
// result would depend on the step count and fade as it grows). Advection and the momentum step
// without field (the same transport along the electrons' displacements) alike.
TEST(PlasmaDynamics, TransportedBumpDoesNotDependOnTheStepCount)
{
  const size_t Nz = 101;
  const double Vz = 0.05, shift = 17.3;  // [c], [mm] = planes: whole and fractional steps
  const double T = shift / Vz;           // [mm/c]
  for (bool momentum_step : {false, true})
    for (int steps : {1, 3, 10, 30, 100}) {
      Plasma p(0.1, 0.01, 0.01, 0.0, 0.0);  // 100 mm, 1 mm between planes
      Mesh3d n(4, 4, Nz), V(4, 4, Nz), Vzm(4, 4, Nz);
      for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j)
          for (size_t k = 0; k < Nz; ++k) {
            n.elem(i, j, k) = 1e14 * std::exp(-std::pow((double(k) - 30.0) / 6.0, 2));
            Vzm.elem(i, j, k) = Vz;
          }
      p.set_plasma_mesh(n, V, V, Vzm);
      Plasma::MomentumMesh none(4, 4, Nz);
      captured_errors([&] {  // the inflow nodes at the entrance warn in advect
        for (int s = 0; s < steps; ++s)
          momentum_step ? p.apply_momentum_through_dt(none, T / steps) : p.advect(T / steps);
      });
      // Against the bump moved by 17.3 mm: within 2e-3 of its height everywhere (the cubic
      // spline's error for a bump of 6 planes, below 1e-3 at any step count: it falls with the
      // fraction of a plane crossed per step; a smoothing read lost 0.4 of the height in 100 steps)
      double worst = 0.0;
      for (size_t k = 0; k < Nz; ++k) {
        const double exact = 1e14 * std::exp(-std::pow((double(k) - 30.0 - shift) / 6.0, 2));
        worst = std::max(worst, std::fabs(cell_at(p, 1, 1, k).density - exact));
      }
      EXPECT_LT(worst, 2e-3 * 1e14) << momentum_step << " " << steps;
    }
}

TEST(PlasmaDynamics, ProjectKeepsDensities)
{
  Plasma p(0.05, 0.01, 0.01, 0.0, 0.0);
  Mesh3d n(6, 6, 6), Vx(6, 6, 6), Vy(6, 6, 6), Vz(6, 6, 6);
  for (size_t a = 0; a < n.data.size(); ++a)
    n.data[a] = 1e13 * double(a % 7 + 1), Vx.data[a] = 0.001 * std::cos(double(a)), Vz.data[a] = 0.05;
  p.set_plasma_mesh(n, Vx, Vy, Vz);
  p.project();
  const Mesh3d d = p.get_density_mesh();
  for (size_t a = 0; a < n.data.size(); ++a)
    ASSERT_EQ(d.data[a], n.data[a]);
}

TEST(PlasmaDynamics, MomentumStepIsADriftWithoutFieldAndARotationInB)
{
  Plasma::MomentumMesh zero(9, 9, 9);
  // No field: the momenta stay; each node takes the state its electrons came from.
  Plasma drift(0.08, 0.01, 0.01, 0.0, 0.0);
  Mesh3d n(9, 9, 9), V(9, 9, 9), Vz(9, 9, 9);
  for (size_t a = 0; a < n.data.size(); ++a)
    n.data[a] = 1e14 * (1.0 + 0.1 * double(a % 9)), Vz.data[a] = 0.02;
  drift.set_plasma_mesh(n, V, V, Vz);
  const Plasma before = drift;
  const double dt = 250.0;  // [mm/c]: 5 mm at 0.02 c, half a plane
  drift.apply_momentum_through_dt(zero, dt);
  for (size_t k : {0u, 4u, 8u}) {
    const double z = 10.0 * double(k);
    // a density linear along z is carried exactly (1e-14: rounding of the spline's fit)
    const double expected = before.get_state_bnd(0.0, 0.0, z - 0.02 * dt).density;
    EXPECT_NEAR(cell_at(drift, 4, 4, k).density, expected, 1e-14 * expected);
    EXPECT_NEAR(cell_at(drift, 4, 4, k).P[2], cell_at(before, 4, 4, k).P[2], 1e-15);
  }
  // Entrance plane: from upstream, the entrance-plane state.
  EXPECT_EQ(cell_at(drift, 4, 4, 0).density, before.get_state(0.0, 0.0, 0.0).density);

  // Uniform B along z: every momentum turns by the Larmor angle e B dt / (gamma m).
  Plasma ring(0.08, 0.01, 0.01, 1e14, 0.0);
  ring.set_plasma_mesh(9, 9, 9, 1e14, 0.01, 0.0, 0.0);
  const double B = 0.02, dtr = 100.0;  // [T], [mm/c]
  ring.set_static_Bfield(0.0, 0.0, B);
  const double P0 = cell_at(ring, 4, 4, 4).P[0];
  const double E_eV = std::hypot(me_MeV, P0) * 1e6;
  const double angle = B * c_light * (dtr * 1e-3) / E_eV;  // [rad] = e B t c^2 / (gamma m c^2)
  ring.apply_momentum_through_dt(zero, dtr);
  const StaticVector<3> P = cell_at(ring, 4, 4, 4).P;
  // Q = -1, v along x, B along z: the force -e v x B points along +y.
  EXPECT_NEAR(P[0], P0 * std::cos(angle), 1e-12 * P0);
  EXPECT_NEAR(P[1], P0 * std::sin(angle), 1e-12 * P0);
  // The dS form does nothing.
  const Plasma same = ring;
  Plasma::MomentumMesh kick(9, 9, 9);
  kick.elem(1, 1, 1) = StaticVector<3>(1.0, 1.0, 1.0);
  ring.apply_momentum_through_dS(kick, 5.0);
  EXPECT_EQ(cell_at(ring, 1, 1, 1).P, cell_at(same, 1, 1, 1).P);
}

TEST(PlasmaDynamics, MomentumStepAppliesTheGivenMomentumChange)
{
  // With the field weight 1, a uniform dP changes every momentum by dP over the step.
  Plasma p(0.08, 0.01, 0.01, 1e14, 0.0);
  p.set_plasma_mesh(5, 5, 5, 1e14, 0.0, 0.0, 0.0);
  Plasma::MomentumMesh dP(5, 5, 5);
  for (auto &v : dP.data)
    v = StaticVector<3>(1e-4, 0.0, 0.0);
  p.apply_momentum_through_dt(dP, 10.0);
  EXPECT_NEAR(cell_at(p, 2, 2, 2).P[0], 1e-4, 1e-13);
  // dt = 0 pushes nothing.
  const Plasma same = p;
  p.apply_momentum_through_dt(dP, 0.0);
  EXPECT_EQ(cell_at(p, 2, 2, 2).P, cell_at(same, 2, 2, 2).P);
}

TEST(PlasmaDynamics, SmallMeshesAreRefused)
{
  Plasma p(0.08, 0.01, 0.01, 1e14, 0.0);
  p.set_plasma_mesh(1, 5, 5, 1e14, 0.0, 0.0, 0.1);
  const Plasma same = p;
  EXPECT_NE(error_line_of([&] { p.advect(1.0); }), "");
  EXPECT_NE(error_line_of([&] { p.project(); }), "");
  EXPECT_NE(error_line_of([&] { p.apply_momentum_through_dt(Plasma::MomentumMesh(1, 5, 5), 1.0); }), "");
  EXPECT_EQ(cell_at(p, 0, 2, 2).P, cell_at(same, 0, 2, 2).P);
  std::pair<Static_Electric_FieldMap, Static_Magnetic_FieldMap> f = p.get_self_fields();
  EXPECT_EQ(norm(f.first.get_field(0.0, 0.0, 40.0, 0.0).first), 0.0);
}

// A momentum change that is not a number interrupts the call with the library's exception (the
// process goes on) after the error line, and leaves the cells unchanged.
TEST(PlasmaDynamics, NanMomentumChangeRaisesAndLeavesTheCells)
{
  Plasma p(0.08, 0.01, 0.01, 1e14, 0.0);
  p.set_plasma_mesh(5, 5, 5, 1e14, 0.0, 0.0, 0.0);
  const Plasma::Cell before = p.get_state(1.0, 1.0, 40.0);
  Plasma::MomentumMesh dP(5, 5, 5);
  dP.elem(3, 1, 2) = StaticVector<3>(0.0, std::nan(""), 0.0);
  std::string what;
  const std::string line = error_line_of([&] {
    try {
      p.apply_momentum_through_dt(dP, 1.0);
    } catch (const std::runtime_error &e) {
      what = e.what();
    }
  });
  EXPECT_EQ(line, "error: Nan in Electron Coooling computation (mesh) @ S = 40 mm\n");
  EXPECT_EQ(what, "electron cooling: NaN in the momentum change of the electrons at S = 40 mm");
  EXPECT_EQ(p.get_state(1.0, 1.0, 40.0).density, before.density);
}

// ---------------------------------------------------------------------------------------------
// Self fields

// Gauss's law at every temperature: the beam's own mean field is not Debye-screened (at 1e15
// m^-3 the plasma parameter passes 1 near 4e-3 eV, and the Debye length falls below the box at
// 0.1 eV); the field is continuous in the temperature.
class PlasmaSelfFieldsAtTemperature : public ::testing::TestWithParam<double> {};

TEST_P(PlasmaSelfFieldsAtTemperature, UniformBoxAgainstTheChargedPrism)
{
  const double n = 1e15, T = GetParam();  // [m^-3], [eV]
  Plasma p(0.02, 0.01, 0.01, n, 0.0, T, T);
  p.set_plasma_mesh(17, 17, 17, n, 0.0, 0.0, 0.0);  // 1.25 mm cells
  const auto fields = p.get_self_fields();
  // Each node carries the charge of its cell: the charged box reaches half a cell beyond the
  // outer nodes.
  const double h = 1.25, lo[3] = {-10.0 - h / 2, -10.0 - h / 2, -h / 2}, hi[3] = {10.0 + h / 2, 10.0 + h / 2, 20.0 + h / 2};
  const double rho = -n * qe;  // [C/m^3]
  auto phi = [&](double x, double y, double z) {  // [V]
    const double pt[3] = {x, y, z};
    return rho / (4.0 * M_PI * eps0) * prism_integral(pt, lo, hi) * 1e-6;  // mm^2 -> m^2
  };
  double Emax = 0.0;
  struct Pt { double x, y, z; };
  const Pt pts[] = {{5.0, 0.3, 10.0}, {-7.0, 4.0, 4.0}, {2.0, -8.0, 15.0}, {0.5, 0.5, 10.0}};
  for (const Pt &q : pts)
    Emax = std::max(Emax, norm(fields.first.get_field(q.x, q.y, q.z, 0.0).first));
  for (const Pt &q : pts) {
    const double d = 1e-3;  // [mm] central differences of the analytic potential
    const StaticVector<3> E_ref(-(phi(q.x + d, q.y, q.z) - phi(q.x - d, q.y, q.z)) / (2 * d) * 1e3,
                                -(phi(q.x, q.y + d, q.z) - phi(q.x, q.y - d, q.z)) / (2 * d) * 1e3,
                                -(phi(q.x, q.y, q.z + d) - phi(q.x, q.y, q.z - d)) / (2 * d) * 1e3);
    const StaticVector<3> E = fields.first.get_field(q.x, q.y, q.z, 0.0).first;
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(E[c], E_ref[c], 0.03 * Emax) << "component " << c;  // 3%: 17-node mesh, one-cell smoothing
  }
  // A plasma at rest has no current: zero vector potential, non-zero potential.
  EXPECT_EQ(norm(fields.second.get_field(5.0, 0.3, 10.0, 0.0).second), 0.0);
  EXPECT_GT(Emax, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Temperatures, PlasmaSelfFieldsAtTemperature,
                         ::testing::Values(0.0, 1e-3, 1e-2, 0.1));  // [eV]

TEST(PlasmaSelfFields, MovingPlasmaHasBEqualVxEOverC2)
{
  const double Vz = 0.3;
  Plasma p(0.04, 0.01, 0.02, 1e15, Vz);
  p.set_plasma_mesh(9, 11, 13, 1e15, 0.0, 0.0, Vz);
  const auto f = p.get_self_fields();
  for (const StaticVector<3> &q : {StaticVector<3>(4.0, -3.0, 20.0), StaticVector<3>(-6.0, 12.0, 7.0)}) {
    const StaticVector<3> E = f.first.get_field(q[0], q[1], q[2], 0.0).first;
    const StaticVector<3> B = f.second.get_field(q[0], q[1], q[2], 0.0).second;
    const double scale = norm(E) * Vz / c_light;
    EXPECT_NEAR(B[0], -Vz * E[1] / c_light, 1e-9 * scale);  // (V x E)/c^2 with V = Vz c z
    EXPECT_NEAR(B[1], Vz * E[0] / c_light, 1e-9 * scale);
    EXPECT_NEAR(B[2], 0.0, 1e-9 * scale);
  }
}

TEST(PlasmaSelfFields, KernelChoiceGeometryAndDebugInfo)
{
  // Without electrons: Coulomb kernel, zero potentials.
  Plasma empty(0.02, 0.01, 0.015, 0.0, 0.0, 1.0, 1.0);
  empty.set_plasma_mesh(5, 7, 9, 0.0, 0.0, 0.0, 0.0);
  setenv("DEBUG", "1", 1);
  testing::internal::CaptureStdout();
  auto f = empty.get_self_fields();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "info: using Coulomb potential\n");
  EXPECT_EQ(norm(f.first.get_field(1.0, 1.0, 10.0, 0.0).first), 0.0);
  // Geometry: the plasma box on the plasma's own nodes, in m.
  EXPECT_DOUBLE_EQ(f.first.get_x0(), -0.01);
  EXPECT_DOUBLE_EQ(f.first.get_y0(), -0.015);
  EXPECT_DOUBLE_EQ(f.first.get_hx(), 0.005);
  EXPECT_DOUBLE_EQ(f.first.get_hy(), 0.005);
  EXPECT_DOUBLE_EQ(f.first.get_hz(), 0.0025);
  EXPECT_DOUBLE_EQ(f.first.get_length(), 0.02);
  EXPECT_DOUBLE_EQ(f.second.get_x1(), 0.01);
  EXPECT_EQ(f.second.get_nz(), 9.0);

  // Many electrons per Debye cube: still the Coulomb kernel (nothing screens the beam's own field).
  Plasma hot(0.02, 0.01, 0.01, 1e14, 0.0, 1.0, 1.0);
  ASSERT_GT(hot.get_average_plasma_parameter(), 1.0);
  testing::internal::CaptureStdout();
  hot.get_self_fields();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "info: using Coulomb potential\n");
  unsetenv("DEBUG");
  testing::internal::CaptureStdout();
  hot.get_self_fields();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A plasma box without extent along an axis (the default plasma has none along any) gives maps
// without field and without an error line: static maps refuse a zero node spacing, so these
// maps take a spacing of their own there.
TEST(PlasmaSelfFields, ABoxWithoutExtentGivesNoField)
{
  struct Box { double length, rx, ry; };  // [m]
  for (const Box b : {Box{0.0, 0.0, 0.0}, Box{0.02, 0.0, 0.01}, Box{0.0, 0.01, 0.01}}) {
    Plasma p(b.length, b.rx, b.ry, 1e14, 0.0, 1.0, 1.0);
    EXPECT_EQ(error_line_of([&] { (void)p.get_self_fields(); }), "");
    const auto f = p.get_self_fields();
    for (double z : {0.0, 5.0})
      for (const auto &F : {f.first.get_field(0.0, 0.0, z, 0.0), f.second.get_field(0.0, 0.0, z, 0.0)})
        for (int c = 0; c < 3; ++c) {
          EXPECT_EQ(F.first[c], 0.0);
          EXPECT_EQ(F.second[c], 0.0);
        }
    EXPECT_DOUBLE_EQ(f.first.get_x0(), -b.rx);
    EXPECT_DOUBLE_EQ(f.second.get_length(), b.length);
  }
}
