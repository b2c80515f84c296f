// Volumes: placement frames and the planes, the summed field, queries and misalignment, copies,
// and time-domain tracking against closed-form motion in uniform fields, crossings, screens,
// losses, kick schedules, watch points, phasing and a volume inside a lattice.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include <gsl/gsl_errno.h>

#include "IncoherentSynchrotronRadiation.hh"
#include "test_support.hh"

#include "Bpm.hh"
#include "CollectiveEffect.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Meshes.hh"
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "RF_FieldMap.hh"
#include "Screen.hh"
#include "Solenoid.hh"
#include "SpaceCharge.hh"
#include "Static_Electric_FieldMap.hh"
#include "Static_Magnetic_FieldMap.hh"
#include "SpaceCharge_P2P.hh"
#include "Volume.hh"
#include "VolumeStepControl.hh"
#include "VolumeTracking.hh"
#include "rng.hh"

namespace {
  constexpr double pi = 3.141592653589793;
  constexpr double electron_mass = 0.51099895;  // [MeV/c^2]
  constexpr double c_per_1e9 = 0.299792458;     // c / 1e9: Q B c / 1e9 in MeV/c per mm for B [T]

  ParticleT electron_at(double X, double Y, double Z, double Px, double Py, double Pz)
  {
    ParticleT p;
    p.mass = electron_mass;
    p.Q = -1.0;
    p.N = 1.0;
    p.X = X, p.Y = Y, p.Z = Z;
    p.Px = Px, p.Py = Py, p.Pz = Pz;
    return p;
  }

  Bunch6dT bunch_of(std::initializer_list<ParticleT> particles, double t = 0.0)
  {
    Bunch6dT b(0);
    b.append(std::vector<ParticleT>(particles));
    b.t = t;
    return b;
  }

  std::shared_ptr<Drift> drift(double L)
  {
    return std::make_shared<Drift>(L);
  }

  void expect_frame_near(const Frame &a, const Frame &b, double tol)
  {
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(a.origin[k], b.origin[k], tol);
    // the same rotation up to the sign of the quaternion
    const double s = a.rotation.w * b.rotation.w + a.rotation.x * b.rotation.x + a.rotation.y * b.rotation.y +
                     a.rotation.z * b.rotation.z;
    EXPECT_NEAR(std::fabs(s), 1.0, tol);
  }

  // Restores the thread count of the process.
  struct Threads {
    size_t saved = Quolvar::number_of_threads;
    explicit Threads(size_t n) { Quolvar::number_of_threads = n; }
    ~Threads() { Quolvar::number_of_threads = saved; }
  };
}

// ---------------------------------------------------------------------------------------------
// placement and frames

struct PlacementCase {
  const char *reference;
  double z;  // [m] of the reference point
};
class PlacementReference : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementReference, EveryReferencePointGivesTheSameEntranceFrame)
{
  Volume v;
  v.add_ref(drift(1.0), 0.0, 0.0, GetParam().z, GetParam().reference);
  ASSERT_EQ(v.size(), 1u);
  expect_frame_near(v.elements[0].nominal, Frame(), 1e-12);
  expect_frame_near(v.get_s1(), Frame(Vector3d(0.0, 0.0, 1000.0)), 1e-12);
  EXPECT_DOUBLE_EQ(v.get_length(), 1.0);
}
INSTANTIATE_TEST_SUITE_P(Cases, PlacementReference,
                         ::testing::Values(PlacementCase{"entrance", 0.0}, PlacementCase{"center", 0.5},
                                           PlacementCase{"exit", 1.0}));

TEST(VolumePlacement, YawTurnsTheAxisAndThePlanesWidenOnlyAlongTheirOwnAxes)
{
  Volume v;
  v.add_ref(drift(1.0), 0.0, 0.0, 0.0, 0.0, 0.0, pi / 2);  // yaw: axis along +x
  const Frame exit = v.elements[0].nominal * Frame(Vector3d(0.0, 0.0, 1000.0));
  EXPECT_NEAR(exit.origin[0], 1000.0, 1e-9);
  EXPECT_NEAR(exit.origin[2], 0.0, 1e-9);
  expect_frame_near(v.get_s1(), Frame(), 1e-12);  // the exit's z in s1 is 0: no widening
  v.add_ref(drift(0.5), 0.0, 0.0, -2.0);  // upstream: s0 moves, s1 does not
  expect_frame_near(v.get_s0(), Frame(Vector3d(0.0, 0.0, -2000.0)), 1e-12);
  expect_frame_near(v.get_s1(), Frame(), 1e-12);
  // a wrong reference word is reported and places as "entrance"
  const std::string err = captured_errors([&] { v.add_ref(drift(1.0), 0.0, 0.0, 1.0, "middle"); });
  EXPECT_NE(err.find("argument 'reference' must be either 'entrance', 'center', or 'exit'"), std::string::npos);
  expect_frame_near(v.elements.back().nominal, Frame(Vector3d(0.0, 0.0, 1000.0)), 1e-12);
}

TEST(VolumePlacement, FrameSettersFromNumbersAndMatrices)
{
  Volume v;
  MatrixNd one(1, 1);
  one(0, 0) = 2.0;
  v.set_s0(one);
  expect_frame_near(v.get_s0(), Frame(Vector3d(0.0, 0.0, 2000.0)), 0.0);
  MatrixNd seven(7, 1);
  const double values[7] = {1.0, 2.0, 3.0, 0.5, 0.5, 0.5, 0.5};
  for (int i = 0; i < 7; ++i)
    seven(i, 0) = values[i];
  v.set_s1(seven);
  const auto a = v.get_s1().to_array();
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(a[size_t(i)], values[i]);
  for (auto [rows, cols] : {std::pair{1, 0}, {1, 2}, {1, 6}, {3, 3}, {4, 4}, {2, 4}}) {  // a 4 x 4 is no frame here
    const Frame before = v.get_s0();
    const std::string err = captured_errors([&] { v.set_s0(MatrixNd(rows, cols)); });
    EXPECT_NE(err.find("Volume::set_s0()"), std::string::npos) << rows << " x " << cols;
    expect_frame_near(v.get_s0(), before, 0.0);
  }
  v.set_s0(0.1, 0.2, 0.3, 0.0, 0.0, pi / 2);
  EXPECT_NEAR(v.get_s0().origin[1], 200.0, 1e-12);
  EXPECT_NEAR((v.get_s0().rotation * Vector3d(0.0, 0.0, 1.0))[0], 1.0, 1e-12);
}

TEST(VolumePlacement, LatticesFollowTheirReferencePathAndVolumesTheirNominalFrames)
{
  auto lattice = std::make_shared<Lattice>();
  lattice->append_ref(drift(1.0));
  lattice->append_ref(drift(0.5));
  lattice->get_entries();
  Volume v;
  v.add(std::static_pointer_cast<const Lattice>(lattice), 0.0, 0.0, 0.0);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NEAR(v.elements[1].nominal.origin[2], 1000.0, 1e-12);
  EXPECT_EQ(v[0]->parent_lattice, nullptr);  // clones belong to the volume only
  EXPECT_EQ(v[0]->parent_volume, &v);
  EXPECT_EQ((*lattice)[0]->parent_volume, nullptr);
  EXPECT_DOUBLE_EQ(v.get_length(), 1.5);

  auto inner = std::make_shared<Volume>();
  inner->add_ref(drift(1.0), 0.0, 0.0, 0.0);
  inner->scatter_elements(1.0, 1.0, 1.0, 0.0, 0.0, 0.0);  // the nominal frame is what is placed
  Volume outer;
  outer.add_ref(inner, 0.0, 0.0, 2.0);
  EXPECT_NEAR(outer.elements[0].effective.origin[2], 2000.0, 1e-12);
  EXPECT_EQ((*inner)[0]->parent_volume, &outer);
}

TEST(VolumePlacement, AVolumeIsNeverPlacedInsideItself)
{
  auto v = std::make_shared<Volume>();
  v->add_ref(drift(1.0), 0.0, 0.0, 0.0);
  auto lattice = std::make_shared<Lattice>();
  lattice->append_ref(v);
  auto outer = std::make_shared<Volume>();
  outer->add_ref(std::static_pointer_cast<Element>(v), 0.0, 0.0, 0.0);  // the volume as one element
  for (auto attempt : std::vector<std::function<void()>>{
           [&] { v->add_ref(v, 0.0, 0.0, 0.0); },
           [&] { v->add_ref(std::static_pointer_cast<Element>(v), 0.0, 0.0, 0.0); },
           [&] { v->add_ref(lattice, 0.0, 0.0, 0.0); },
           [&] { v->add_ref(std::static_pointer_cast<Element>(outer), 0.0, 0.0, 0.0); }}) {
    const std::string err = captured_errors(attempt);
    EXPECT_NE(err.find("cannot place a volume inside itself"), std::string::npos);
    EXPECT_EQ(v->size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// field

TEST(VolumeField, SumsRotatedFieldsWithApertureAndBoundlessRules)
{
  Volume v;
  v.set_static_Bfield(0.0, 0.0, 0.5);
  auto dipole = std::make_shared<ConstantField>(1.0);
  dipole->set_static_Bfield(0.0, 0.2, 0.0);
  dipole->set_aperture(0.01, 0.01, "circular");  // 10 mm
  v.add_ref(dipole, 0.0, 0.0, 0.0, pi / 2, 0.0, 0.0);  // roll: By turns into -Bx
  auto [E, B] = v.get_field(0.0, 0.0, 500.0, 0.0);
  EXPECT_NEAR(B[0], -0.2, 1e-12);
  EXPECT_NEAR(B[1], 0.0, 1e-12);
  EXPECT_NEAR(B[2], 0.5, 1e-12);
  // inside the length, outside the aperture: the whole result is NaN
  auto outside = v.get_field(20.0, 0.0, 500.0, 0.0);
  for (int k = 0; k < 3; ++k)
    EXPECT_TRUE(std::isnan(outside.first[k]) && std::isnan(outside.second[k]));
  // beyond the length only the static field counts, and the fields of Boundless elements
  EXPECT_NEAR(v.get_field(20.0, 0.0, 1500.0, 0.0).second[2], 0.5, 1e-12);
  auto solenoid = std::make_shared<Solenoid>(0.2, 1.0, 0.05);
  v.add_ref(solenoid, 0.0, 0.0, 2.0);
  EXPECT_TRUE(v.elements.back().boundless);
  const double fringe = v.get_field(0.0, 0.0, 1990.0, 0.0).second[2];  // 10 mm before its entrance
  EXPECT_GT(fringe, 0.5 + 0.1);
}

// ---------------------------------------------------------------------------------------------
// queries, misalignment, copies

TEST(VolumeQueries, TypedQueriesCountsNamesAndMisalignment)
{
  Volume v;
  auto q = std::make_shared<Quadrupole>(0.2, 1.0);
  q->set_name("Q1");
  auto c = std::make_shared<Corrector>();
  c->set_name("C/1");
  auto m = std::make_shared<Bpm>(0.0);
  m->set_name("QM");
  v.add_ref(q, 0.0, 0.0, 0.0);
  v.add_ref(c, 0.0, 0.0, 0.5);
  v.add_ref(m, 0.0, 0.0, 1.0);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.get_nbpms(), 1u);
  EXPECT_EQ(v.get_ncorrectors(), 1u);
  EXPECT_EQ(v.get_multipoles().size(), 1u);  // a corrector is a multipole
  const auto named = v.get_elements_by_name("Q*");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0], q);  // elements before monitors
  EXPECT_EQ(v.get_elements_by_name("C*").size(), 1u);  // '/' is an ordinary character
  EXPECT_THROW(v[2], std::out_of_range);
  EXPECT_THROW(v[-1], std::out_of_range);

  Quolvar::rng_set_seed(7);
  v.scatter_elements("bpm", 1.0, 1.0, 1.0, 1.0, 1.0, 1.0);
  EXPECT_FALSE(v.bpms[0].offset.is_identity());
  v.align_elements();  // both lists, monitors included
  EXPECT_TRUE(v.bpms[0].offset.is_identity());
  Quolvar::rng_set_seed(7);
  v.scatter_elements(1.0, 1.0, 1.0, 1.0, 1.0, 1.0);
  const Frame first = v.elements[0].effective;
  Quolvar::rng_set_seed(7);
  v.scatter_elements(1.0, 1.0, 1.0, 1.0, 1.0, 1.0);  // replaces, does not add
  expect_frame_near(v.elements[0].effective, first, 1e-12);
  const std::string warn = captured_errors([&] { v.align_elements("drift"); });
  EXPECT_NE(warn.find("couldn't find elements of type 'drift' in the lattice"), std::string::npos);
  v.align_elements("multipole");
  EXPECT_TRUE(v.elements[1].offset.is_identity());
  EXPECT_FALSE(v.elements[0].offset.is_identity());

  // the element's own placement operations reach its entry (monitors too)
  m->set_offsets(0.001, 0.0, 0.0);
  EXPECT_NEAR(v.bpms[0].effective.origin[0], 1.0, 1e-12);
  EXPECT_TRUE(std::isnan(c->get_S("entrance")));  // the volume itself is not placed
  auto big = std::make_shared<Quadrupole>(0.7, 1.0);
  q->replace_with(big);
  EXPECT_DOUBLE_EQ(v.elements[0].length_mm, 700.0);
  EXPECT_EQ(big->get_name(), "Q1");
  big->remove();
  EXPECT_EQ(v.size(), 1u);
}

TEST(VolumeCopies, CopiesOwnTheirElementsAndLinksNeverDangle)
{
  auto q = std::make_shared<Quadrupole>(0.2, 1.0);
  Volume source;
  source.add_ref(q, 0.0, 0.0, 0.0);
  source.scatter_elements(1.0, 1.0, 1.0, 0.0, 0.0, 0.0);
  Volume copy(source);
  EXPECT_NE(copy[0], source[0]);
  EXPECT_EQ(copy[0]->parent_volume, &copy);
  EXPECT_EQ(q->parent_volume, &source);
  expect_frame_near(copy.elements[0].effective, source.elements[0].effective, 0.0);
  copy.align_elements();
  EXPECT_FALSE(source.elements[0].offset.is_identity());
  auto cloned = std::static_pointer_cast<Volume>(source.clone());
  EXPECT_EQ((*cloned)[0]->parent_volume, cloned.get());
  copy = copy;
  EXPECT_EQ(copy.size(), 1u);
  copy = source;  // the new list is built before the old one goes
  EXPECT_EQ(copy[0]->parent_volume, &copy);
  source.clear();
  EXPECT_EQ(q->parent_volume, nullptr);
  {
    Volume scoped;
    scoped.add_ref(q, 0.0, 0.0, 0.0);
  }
  EXPECT_EQ(q->parent_volume, nullptr);
}

// ---------------------------------------------------------------------------------------------
// tracking against closed-form motion

struct AlgorithmCase {
  const char *name;
  double tol;     // [mm] position error after about a fifth of a turn
  double dP_rel;  // relative momentum error (implicit schemes: the Newton tolerance; analytic and leapfrog rotate P)
};
class UniformFieldMotion : public ::testing::TestWithParam<AlgorithmCase> {};

// An electron of 10 MeV/c in Bz = 0.1 T (radius 333.6 mm) and, separately, accelerated by an
// Ez along its motion; tracked for 400 mm/c, then backward to its start.
TEST_P(UniformFieldMotion, MatchesTheClosedFormAndReturnsBackward)
{
  const double P0 = 10.0, Bz = 0.1, T = 400.0;
  TrackingOptions o;
  o.odeint_algorithm = GetParam().name;
  o.odeint_epsabs = 1e-9;
  o.dt_mm = 1.0;
  o.t_max_mm = T;
  o.t_min_mm = 0.0;
  {
    Volume v;
    v.set_static_Bfield(0.0, 0.0, Bz);
    const Bunch6dT start = bunch_of({electron_at(0.0, 0.0, 0.0, P0, 0.0, 0.0)});
    const Bunch6dT end = v.track(start, o);
    ASSERT_EQ(end.size(), 1u);
    const ParticleT &p = end.get_particles()[0];
    const double E = std::hypot(electron_mass, P0);
    const double Omega = -1.0 * c_per_1e9 * Bz / E;  // [rad per mm/c], Q = -1
    const double R = P0 / (E * Omega);
    EXPECT_NEAR(p.X, R * std::sin(Omega * T), GetParam().tol);
    EXPECT_NEAR(p.Y, R * (std::cos(Omega * T) - 1.0), GetParam().tol);
    EXPECT_NEAR(p.get_Pc(), P0, GetParam().dP_rel * P0);
    EXPECT_DOUBLE_EQ(end.t, T);
    const Bunch6dT back = v.btrack(end, o);
    EXPECT_NEAR(back.get_particles()[0].X, 0.0, 2.0 * GetParam().tol);
    EXPECT_NEAR(back.get_particles()[0].Y, 0.0, 2.0 * GetParam().tol);
    EXPECT_DOUBLE_EQ(back.t, 0.0);
    EXPECT_GT(v.dt_mm, 0.0);
  }
  {
    const double Ez = -5e6;  // [V/m] accelerates the electron along +z
    Volume v;
    v.set_static_Efield(0.0, 0.0, Ez);
    v.set_s1(10.0);
    const Bunch6dT end = v.track(bunch_of({electron_at(0.0, 0.0, 0.0, 0.0, 0.0, P0)}), o);
    const ParticleT &p = end.get_particles()[0];
    const double k = -1.0 * Ez / 1e9;  // dPz/dt [MeV/c per mm/c]
    const double Pz = P0 + k * T;
    EXPECT_NEAR(p.Pz, Pz, 1e-9 * Pz + 1e-3 * GetParam().tol);
    EXPECT_NEAR(p.Z, (std::hypot(electron_mass, Pz) - std::hypot(electron_mass, P0)) / k, GetParam().tol);
    const Bunch6dT back = v.btrack(end, o);
    EXPECT_NEAR(back.get_particles()[0].Z, 0.0, 2.0 * GetParam().tol);
    EXPECT_NEAR(back.get_particles()[0].Pz, P0, 1e-6);
  }
}
INSTANTIATE_TEST_SUITE_P(Algorithms, UniformFieldMotion,
                         ::testing::Values(AlgorithmCase{"analytic", 1e-6, 1e-12}, AlgorithmCase{"leapfrog", 0.2, 2.5e-3},
                                           AlgorithmCase{"rk2", 1e-3, 1e-6}, AlgorithmCase{"rk4", 1e-4, 1e-6},
                                           AlgorithmCase{"rkf45", 1e-4, 1e-6}, AlgorithmCase{"rkck", 1e-4, 1e-6},
                                           AlgorithmCase{"rk8pd", 1e-4, 1e-6}, AlgorithmCase{"msadams", 1e-3, 1e-6},
                                           AlgorithmCase{"implicit_midpoint", 2e-2, 1e-6},
                                           AlgorithmCase{"yoshida4", 0.2, 2.5e-3}),
                         [](const auto &info) { return std::string(info.param.name); });

// "leapfrog" kicks with Boris's rotation: in a pure magnetic field |P| is kept to rounding, the
// position error of a helix is second order in the step, and tracking forward then backward in
// E and B returns to the start (the scheme is time-reversible), spin included.
TEST(VolumeTracking, LeapfrogKeepsPInBConvergesAtSecondOrderAndIsReversible)
{
  const double P0 = 5.0, Pz = 0.3, Bz = 0.5;  // [MeV/c], [T]: radius 33.4 mm
  const double E = std::hypot(electron_mass, std::hypot(P0, Pz));
  const double Omega = -1.0 * c_per_1e9 * Bz / E;  // [rad per mm/c], Q = -1
  const double R = P0 / (E * Omega);
  auto run = [&](double dt, double T) {
    Volume v;
    v.set_static_Bfield(0.0, 0.0, Bz);
    TrackingOptions o;
    o.odeint_algorithm = "leapfrog";
    o.dt_mm = dt;
    o.t_max_mm = T;
    ParticleT e = electron_at(0.0, 0.0, 0.0, P0, 0.0, Pz);
    e.anomalous_magnetic_moment = 0.00115965218;
    e.Sx = 0.6, e.Sz = 0.8;
    return v.track(bunch_of({e}), o).get_particles().at(0);
  };
  // |P| and |S| after 10^4 steps: a rotation only, rounding grows as a random walk (1e-14)
  const ParticleT long_run = run(0.1, 1000.0);
  EXPECT_NEAR(long_run.get_Pc(), std::hypot(P0, Pz), 1e-12 * P0);
  EXPECT_NEAR(std::hypot(long_run.Sx, long_run.Sy, long_run.Sz), 1.0, 1e-12);
  // error of the transverse position after 377 mm/c (1.8 turns) against the closed form
  const double T = 377.0;
  auto error = [&](double dt) {
    const ParticleT p = run(dt, T);
    return std::hypot(p.X - R * std::sin(Omega * T), p.Y - R * (std::cos(Omega * T) - 1.0));
  };
  double previous = NAN;
  for (double dt : {2.0, 1.0, 0.5, 0.25}) {
    const double err = error(dt);
    if (!std::isnan(previous))
      EXPECT_NEAR(previous / err, 4.0, 0.2) << dt;  // second order: the next term is O(h^2) relative
    previous = err;
  }
  // forward then backward through crossed E and B on the same grid of steps
  Volume v;
  v.set_static_Bfield(0.02, -0.1, Bz);
  v.set_static_Efield(3e6, 0.0, -2e7);  // [V/m]
  TrackingOptions o;
  o.odeint_algorithm = "leapfrog";
  o.dt_mm = 5.0;
  o.t_max_mm = 375.0;
  o.t_min_mm = 0.0;
  ParticleT e = electron_at(1.0, -2.0, 0.0, P0, 0.5, 1.0);
  e.anomalous_magnetic_moment = 0.00115965218;
  e.Sy = 1.0;
  const Bunch6dT end = v.track(bunch_of({e}), o);
  ASSERT_EQ(end.get_ngood(), 1u);
  EXPECT_GT(std::fabs(end.get_particles()[0].get_Pc() - e.get_Pc()), 1.0);  // the E field did work
  const ParticleT b = v.btrack(end, o).get_particles().at(0);
  EXPECT_NEAR(b.X, e.X, 1e-9);
  EXPECT_NEAR(b.Y, e.Y, 1e-9);
  EXPECT_NEAR(b.Z, e.Z, 1e-9);
  EXPECT_NEAR(b.Px, e.Px, 1e-12);
  EXPECT_NEAR(b.Pz, e.Pz, 1e-12);
  EXPECT_NEAR(b.Sy, 1.0, 1e-12);
}

// "leapfrog" and "analytic" move the particles that share a chunk's steps over columns of a
// block, the others (a spin, a later start) one by one: a particle with a spin and its copy
// without one end on the same bits, lost or not, among the elements of uniform fields (E and B
// crossed, B alone outside them), turned elements of other fields and apertures, with chunks
// short enough for the blocks to skip the elements out of their reach; and so does the whole
// beam on one thread and on three (other blocks). Two small 3-D maps give their field over columns.
class ColumnsOfVolumeTracking : public ::testing::TestWithParam<const char *> {};

TEST_P(ColumnsOfVolumeTracking, GiveTheBitsOfTheParticleByParticleStep)
{
  Volume v;
  auto uniform = std::make_shared<ConstantField>(0.4);
  uniform->set_static_Bfield(0.001, -0.002, 0.3);
  uniform->set_static_Efield(2e4, 0.0, 1e6);
  v.add_ref(uniform, 0.0, 0.0, 0.0);
  auto quad = std::make_shared<Quadrupole>(0.2, 5.0, 2.0);
  quad->aperture.shape = Aperture::CIRCULAR, quad->aperture.a = quad->aperture.b = 3.0;  // [mm] some are lost
  v.add_ref(quad, 0.0, 0.0, 0.1, 0.1, 0.002, -0.003);  // turned
  v.add_ref(std::make_shared<Solenoid>(0.3, 0.2, 0.05), 0.001, 0.0, 0.05);
  {  // 3-D maps of random potentials a few mm across, which the blocks ask over columns
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    auto random_mesh = [&](double scale) {
      Mesh3d m(7, 5, 9);
      for (double &x : m.data)
        x = scale * value(rng);
      return m;
    };
    const Mesh3d A[4] = {random_mesh(20.0), random_mesh(20.0), random_mesh(20.0), random_mesh(20.0)};  // [mT mm]
    v.add_ref(std::make_shared<Static_Magnetic_FieldMap>(A[0], A[1], A[2], A[3], -0.002, -0.001, 0.001, 0.0005, 0.002),
              0.0, 0.0, 0.02);
    v.add_ref(std::make_shared<Static_Electric_FieldMap>(random_mesh(2e3), -0.003, 0.0, 0.001, 0.0005, 0.002), 0.0,
              0.0, 0.03);  // [V]
  }
  TrackingOptions o;
  o.odeint_algorithm = GetParam();
  o.dt_mm = 3.0;
  o.t_max_mm = 450.0;
  o.tt_dt_mm = 15.0;      // chunks of 5 steps: a block skips the elements out of its reach
  constexpr int n = 150;  // more than one block
  Bunch6dT bunch(0);
  for (int i = 0; i < n; ++i)
    for (bool spin : {false, true}) {
      ParticleT p = electron_at(0.3 * (i % 17) - 2.4, 0.1 * (i % 13), 0.1 * (i % 7), 0.01 * (i % 5), -0.008 * (i % 11),
                                2.0 + 0.02 * i);
      if (spin)
        p.anomalous_magnetic_moment = 0.00115965218, p.Sz = 1.0;
      p.set_id(i);
      bunch.append(std::vector<ParticleT>{p});
    }
  auto track = [&](size_t threads) {
    Threads t(threads);
    std::vector<ParticleT> all = v.track(bunch, o).get_particles();
    all.insert(all.end(), v.lost_particles.begin(), v.lost_particles.end());
    std::stable_sort(all.begin(), all.end(), [](const ParticleT &a, const ParticleT &b) {
      return a.get_id() != b.get_id() ? a.get_id() < b.get_id() : std::isnan(a.anomalous_magnetic_moment);
    });
    return all;
  };
  const std::vector<ParticleT> one = track(1), three = track(3);
  ASSERT_EQ(one.size(), size_t(2 * n));
  ASSERT_EQ(three.size(), size_t(2 * n));
  size_t lost = 0;
  for (size_t k = 0; k < one.size(); k += 2) {
    const ParticleT &a = one[k], &b = one[k + 1];  // without and with spin
    ASSERT_TRUE(std::isnan(a.anomalous_magnetic_moment) && !std::isnan(b.anomalous_magnetic_moment));
    for (auto [x, y] : {std::pair{a.X, b.X}, std::pair{a.Y, b.Y}, std::pair{a.Z, b.Z}, std::pair{a.Px, b.Px},
                        std::pair{a.Py, b.Py}, std::pair{a.Pz, b.Pz}, std::pair{a.lifetime, b.lifetime}})
      EXPECT_EQ(x, y) << a.get_id();
    EXPECT_EQ(std::isnan(a.t_lost), std::isnan(b.t_lost)) << a.get_id();
    if (!std::isnan(a.t_lost))
      EXPECT_EQ(a.t_lost, b.t_lost) << a.get_id();
    lost += !std::isnan(a.t_lost);
    for (size_t c : {k, k + 1}) {
      EXPECT_EQ(one[c].X, three[c].X);
      EXPECT_EQ(one[c].Pz, three[c].Pz);
      EXPECT_EQ(one[c].Sx, three[c].Sx);
    }
  }
  EXPECT_GT(lost, 0u);        // the aperture takes some
  EXPECT_LT(lost, size_t(n));  // and leaves others
}

INSTANTIATE_TEST_SUITE_P(VolumeTracking, ColumnsOfVolumeTracking, ::testing::Values("leapfrog", "analytic"));

// Thomas-BMT: in a uniform B the spin turns G gamma Omega t relative to the momentum.
TEST(VolumeTracking, SpinPrecessesRelativeToTheMomentumByGGammaOmegaT)
{
  const double P0 = 100.0, Bz = 1.0, T = 300.0, G = 0.00115965218;
  Volume v;
  v.set_static_Bfield(0.0, 0.0, Bz);
  TrackingOptions o;
  o.odeint_algorithm = "rk8pd";
  o.odeint_epsabs = 1e-10;
  o.dt_mm = 5.0;
  o.t_max_mm = T;
  ParticleT e = electron_at(0.0, 0.0, 0.0, P0, 0.0, 0.0);
  e.anomalous_magnetic_moment = G;
  e.Sx = 1.0;
  const ParticleT p = v.track(bunch_of({e}), o).get_particles()[0];
  const double gamma = std::hypot(electron_mass, P0) / electron_mass;
  const double Omega = c_per_1e9 * Bz / std::hypot(electron_mass, P0);
  const double angle_P = std::atan2(p.Py, p.Px), angle_S = std::atan2(p.Sy, p.Sx);
  EXPECT_NEAR(std::remainder(angle_S - angle_P, 2 * pi), G * gamma * Omega * T, 1e-6);  // the electron turns counterclockwise
  EXPECT_NEAR(std::hypot(p.Sx, p.Sy, p.Sz), 1.0, 1e-8);
}

// The adaptive drivers' step control refuses a step whose error estimate is not a number (a
// right-hand side that turns NaN beyond some point, as a field read outside its table would): the
// driver shrinks the step and, unable to pass the point, reports the failure with the state of
// the last good step. A NaN coordinate that the step leaves as it is (error 0) refuses nothing.
namespace {
  // x' = 1, u' = sqrt(1 - x): NaN beyond x = 1; the other eight components stand.
  int nan_beyond_one(double, const double y[], double dydt[], void *)
  {
    std::fill(dydt, dydt + 10, 0.0);
    dydt[0] = 1.0;
    dydt[1] = std::sqrt(1.0 - y[0]);
    return GSL_SUCCESS;
  }
}

TEST(VolumeStepControl, AnErrorEstimateThatIsNotANumberRefusesTheStep)
{
  gsl_odeiv2_system sys{nan_beyond_one, nullptr, 10, nullptr};
  for (const gsl_odeiv2_step_type *T : {gsl_odeiv2_step_rk4, gsl_odeiv2_step_rkf45, gsl_odeiv2_step_rk8pd}) {
    gsl_odeiv2_driver *d = gsl_odeiv2_driver_alloc_y_new(&sys, T, 0.1, 1e-6, 0.0);
    install_scaled_step_control(d, 1e-6, 0.0);
    set_step_scale(d, 1.0, 1.0);
    double y[10] = {}, t = 0.0, h = 0.3;
    const int status = drive_adaptive(d, t, 2.0, 0.3, h, y, 100000);
    EXPECT_NE(status, GSL_SUCCESS) << T->name;
    EXPECT_TRUE(std::all_of(y, y + 10, [](double v) { return std::isfinite(v); })) << T->name;
    EXPECT_LE(y[0], 1.0) << T->name;
    EXPECT_NEAR(y[1], 2.0 / 3.0 * (1.0 - std::pow(1.0 - y[0], 1.5)), 1e-5) << T->name;  // the good steps
    // a NaN coordinate with no error (a spin given as NaN, left so) refuses nothing
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double y2[10] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, nan, 0.0, 0.0}, err[10] = {}, dydt[10] = {}, h2 = 0.1;
    EXPECT_EQ(gsl_odeiv2_control_hadjust(d->c, d->s, y2, err, dydt, &h2), GSL_ODEIV_HADJ_INC) << T->name;
    err[4] = nan;
    h2 = 0.1;
    EXPECT_EQ(gsl_odeiv2_control_hadjust(d->c, d->s, y2, err, dydt, &h2), GSL_ODEIV_HADJ_DEC) << T->name;
    EXPECT_LT(h2, 0.1) << T->name;
    gsl_odeiv2_driver_free(d);
  }
}

// A muon's decay clock and spin are integrated with its orbit, whatever the integrator. In a
// uniform Bz its momentum turns at Omega = c B / E and, by Thomas-BMT, its spin at
// (1 + a gamma) Omega, and with |P| kept its remaining lifetime falls by T / gamma. Accelerated
// along its motion by a uniform Ez (Pz = P0 + k t), its proper time over T is
// (m / k) (asinh(Pz(T) / m) - asinh(P0 / m)). The fixed-step schemes reach all three at their
// order (the midpoint rule takes the clock's rate at the chord's middle, inside the arc: its
// error in B is of the scheme's order too; leapfrog's drift keeps |P| and is exact there).
struct ClockCase {
  const char *algorithm;
  double order;
  double coarse;  // relative error allowed at the coarsest step (0.13 rad of turn per step)
};
class MuonClockAndSpin : public ::testing::TestWithParam<ClockCase> {};

TEST_P(MuonClockAndSpin, FollowTheClosedFormsAtTheIntegratorsOrder)
{
  const double m = 105.6583755, G = 0.00116592, ctau = 658638.4;  // [MeV/c^2], [1], [mm/c]
  auto muon = [&](double Px, double Pz) {
    ParticleT p = electron_at(0.0, 0.0, 0.0, Px, 0.0, Pz);
    p.mass = m;
    p.lifetime = ctau;
    p.anomalous_magnetic_moment = G;
    p.Sx = 1.0;
    return p;
  };
  const double T = 3000.0;  // [mm/c]
  auto options = [&](double dt) {
    TrackingOptions o;
    o.odeint_algorithm = GetParam().algorithm;
    o.dt_mm = dt;
    o.t_max_mm = T;
    return o;
  };
  // in Bz = 1 T: 200 MeV/c, 0.6 turn over T
  const double P_B = 200.0, Bz = 1.0;
  const double E_B = std::hypot(m, P_B), gamma = E_B / m, Omega = c_per_1e9 * Bz / E_B;
  const double spin_turn = (1.0 + G * gamma) * Omega * T;  // [rad]
  // in Ez = -2e7 V/m: from 20 to 80 MeV/c over T
  const double P_E = 20.0, Ez = -2e7, k = -1.0 * Ez / 1e9;  // [MeV/c], [V/m], [MeV/c per mm/c]
  const double tau_E = (m / k) * (std::asinh((P_E + k * T) / m) - std::asinh(P_E / m));
  // relative errors of the spin's turn, the clock in B and the clock in E
  std::vector<std::array<double, 3>> errors;
  for (double dt : {100.0, 50.0, 25.0}) {
    Volume vB;
    vB.set_static_Bfield(0.0, 0.0, Bz);
    const ParticleT b = vB.track(bunch_of({muon(P_B, 0.0)}), options(dt)).get_particles().at(0);
    EXPECT_NEAR(std::hypot(b.Sx, b.Sy, b.Sz), 1.0, 1e-12) << dt;  // a rotation, to the Newton tolerance
    Volume vE;
    vE.set_static_Efield(0.0, 0.0, Ez);
    vE.set_s1(10.0);
    const ParticleT e = vE.track(bunch_of({muon(0.0, P_E)}), options(dt)).get_particles().at(0);
    errors.push_back({std::fabs(std::remainder(std::atan2(b.Sy, b.Sx) - spin_turn, 2 * pi)) / spin_turn,
                      std::fabs(ctau - b.lifetime - T / gamma) / (T / gamma), std::fabs(ctau - e.lifetime - tau_E) / tau_E});
  }
  const double rounding = 1e-12;  // relative: rounding over 120 steps is far below
  for (size_t q = 0; q < 3; ++q) {
    EXPECT_LT(errors[0][q], GetParam().coarse) << q;
    for (size_t i = 0; i + 1 < errors.size(); ++i)
      if (errors[i + 1][q] > rounding)  // margin 0.3 for the next order's term
        EXPECT_GT(std::log2(errors[i][q] / errors[i + 1][q]), GetParam().order - 0.3)
          << q << ": " << errors[0][q] << " " << errors[1][q] << " " << errors[2][q];
  }
}
INSTANTIATE_TEST_SUITE_P(Algorithms, MuonClockAndSpin,
                         ::testing::Values(ClockCase{"yoshida4", 4.0, 1e-4}, ClockCase{"implicit_midpoint", 2.0, 1e-2},
                                           ClockCase{"leapfrog", 2.0, 1e-2}),
                         [](const auto &info) { return std::string(info.param.algorithm); });

// The Larmor angle through a solenoid: a particle entering parallel to the axis keeps a plane
// through the axis in the Larmor frame, so the plane of its track turns by (Q / 2P) c times
// the integral of Bz, which the lattice's hard-edge map gives as K L. The volume integrates
// the solenoid's own field from 40 m before to 40 m after it, where the field has died out:
// the tails beyond hold R^2 / (2 D (L + D)) ~ 1e-7 of the integral, and the particle starts
// with a canonical angular momentum of Q r^2 Bz / 2 in a field of 1e-7 B (drifts of 3 m, where
// that field is 1e-4 B, turn the angle by 3e-4). The non-paraxial corrections are
// (K x0)^2 ~ 1e-6. Tolerance 1e-5.
TEST(VolumeTracking, TheLarmorAngleThroughASolenoidIsTheLatticeMapsOne)
{
  const double L = 1.0, B = 0.2, R = 0.02, P0 = 100.0, D = 40.0;  // [m], [T], [m], [MeV/c], [m]
  Lattice lattice;
  lattice.append(std::make_shared<Solenoid>(L, B, R));
  for (double x0 : {1.0, 5.0}) {  // [mm] within half the aperture
    Bunch6d start(1);
    Particle &q = start.get_particles()[0];
    q = Particle(x0, 0.0, 0.0, 0.0, 0.0, P0);
    q.mass = electron_mass, q.Q = -1.0, q.N = 1.0;
    const Particle out = lattice.track(start).get_particles().at(0);
    const double theta_lattice = std::atan2(out.y, out.x);
    Volume v;
    v.add_ref(std::make_shared<Solenoid>(L, B, R), 0.0, 0.0, D);
    v.set_s1(2.0 * D + L);
    TrackingOptions o;
    o.odeint_algorithm = "rk8pd";
    o.odeint_epsabs = 1e-12;
    o.dt_mm = 20.0;
    v.track(bunch_of({electron_at(x0, 0.0, 0.0, 0.0, 0.0, P0)}), o);
    const Particle p = v.get_bunch_at_s1().get_particles().at(0);
    // the plane of the track, whichever side of the axis the focusing has brought the particle
    const double theta = theta_lattice + std::remainder(std::atan2(p.y, p.x) - theta_lattice, pi);
    EXPECT_NEAR(theta / theta_lattice, 1.0, 1e-5) << x0;
  }
}

TEST(VolumeTracking, ARotatedFieldElementBendsInTheRotatedPlane)
{
  // By bends an electron along z in the x-z plane; rolled by 90 degrees it bends in y-z
  for (double roll : {0.0, pi / 2}) {
    Volume v;
    auto dipole = std::make_shared<ConstantField>(1.0);
    dipole->set_static_Bfield(0.0, 0.01, 0.0);
    v.add_ref(dipole, 0.0, 0.0, 0.0, roll, 0.0, 0.0);
    v.set_s1(1.0);  // the exit plane in the volume's axes (the dipole's exit frame is rolled)
    TrackingOptions o;
    o.odeint_algorithm = "rk4";
    o.dt_mm = 10.0;
    v.track(BeamT(bunch_of({electron_at(0.0, 0.0, 0.0, 0.0, 0.0, 50.0)})), o);
    const Particle p = v.get_bunch_at_s1().get_particles().at(0);
    const double major = roll == 0.0 ? p.xp : p.yp, minor = roll == 0.0 ? p.yp : p.xp;
    EXPECT_GT(std::fabs(major), 1.0) << roll;   // [mrad]
    EXPECT_LT(std::fabs(minor), 1e-9) << roll;
  }
}

// ---------------------------------------------------------------------------------------------
// crossings, screens, monitors, losses

TEST(VolumeCrossings, ExitAndEntranceRecordsAreRefinedToTheirPlanes)
{
  Volume v;
  v.add_ref(drift(1.0), 0.0, 0.0, 0.0);
  const double Pz = 1.0;  // [MeV/c] beta = 0.89
  ParticleT fast = electron_at(1.0, 0.0, 0.0, 0.1, 0.0, Pz);
  ParticleT back = electron_at(0.0, 0.0, 100.0, 0.0, 0.0, -Pz);
  TrackingOptions o;
  o.dt_mm = 37.0;
  v.track(BeamT(bunch_of({fast, back})), o);
  ASSERT_EQ(v.get_bunch_at_s1().size(), 1u);
  ASSERT_EQ(v.get_bunch_at_s0().size(), 1u);
  const Particle p = v.get_bunch_at_s1().get_particles()[0];
  const double E = std::hypot(electron_mass, std::hypot(0.1, Pz));
  EXPECT_NEAR(p.t, 1000.0 * E / Pz, 37.0 / 1e4);
  EXPECT_NEAR(p.x, 1.0 + 100.0, 1e-6);  // 1 + 1000 * 0.1 / 1
  EXPECT_NEAR(p.xp, 100.0, 1e-9);
  EXPECT_NEAR(p.Pc, std::hypot(0.1, Pz), 1e-12);
  const Particle q = v.get_bunch_at_s0().get_particles()[0];
  EXPECT_NEAR(q.t, 100.0 * std::hypot(electron_mass, Pz) / Pz, 37.0 / 1e4);
  EXPECT_DOUBLE_EQ(v.get_bunch_at_s1().get_S(), 1.0);
}

TEST(VolumeCrossings, ScreensTestSizeAndTimeWindowMonitorsReadTheCentroid)
{
  Volume v;
  v.add_ref(drift(1.0), 0.0, 0.0, 0.0);
  auto screen = std::make_shared<Screen>();
  screen->set_width(0.002);  // half width 1 mm
  v.add_ref(screen, 0.0, 0.0, 0.5);
  auto windowed = std::make_shared<Screen>();
  windowed->set_t0(600.0);
  windowed->set_time_window(2.0);  // |t - 600| <= 1
  v.add_ref(windowed, 0.0, 0.0, 0.5);
  auto bpm = std::make_shared<Bpm>(0.0);
  v.add_ref(bpm, 0.0, 0.0, 0.8);
  const double Pz = 1000.0;  // ultra-relativistic: t at the screen about 500 mm/c
  Bunch6dT b0 = bunch_of({electron_at(0.9, 0.0, 0.0, 0.0, 0.0, Pz), electron_at(1.5, 0.0, 0.0, 0.0, 0.0, Pz)});
  Bunch6dT b1 = bunch_of({electron_at(0.5, 0.25, 0.0, 0.0, 0.0, Pz)});
  BeamT beam;
  beam.append(b0);
  beam.append(b1);
  TrackingOptions o;
  o.dt_mm = 50.0;
  v.track(beam, o);
  ASSERT_EQ(v.get_beam_at_screens().size(), 2u);
  const Beam at_screen = v.get_beam_at_screens()[0];
  ASSERT_EQ(at_screen.size(), 2u);
  EXPECT_EQ(at_screen[0].size(), 1u);  // x = 1.5 mm is outside
  EXPECT_NEAR(at_screen[0].get_particles()[0].x, 0.9, 1e-9);
  EXPECT_EQ(at_screen[1].size(), 1u);
  EXPECT_DOUBLE_EQ(at_screen[0].get_S(), 0.5);
  EXPECT_EQ(v.get_beam_at_screens()[1][0].size(), 0u);  // crossed at t ~ 500, outside the window
  EXPECT_EQ(screen->get_beam().size(), 2u);  // the screen keeps its record
  EXPECT_EQ(v.size(), 3u);                    // and stays in the list
  ASSERT_EQ(v.get_beam_at_s1().size(), 2u);
  const auto reading = bpm->get_reading();
  EXPECT_NEAR(reading[0], 1.2, 1e-9);  // centroid of the first bunch
}

// A beam converging to a focus 400 mm behind a 1 mm x 1 mm screen: the screen records exactly
// the particles whose straight lines pass through it, each at the plane (x, y and t of the
// straight line), however coarse the step; a particle that passed outside is never taken up.
TEST(VolumeCrossings, ASmallScreenRecordsExactlyTheParticlesThatHitIt)
{
  const double z_screen = 500.0, z_focus = 900.0, Pz = 2.0;  // [mm], [mm], [MeV/c]
  const int n = 20;
  Bunch6dT bunch(0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double x = -2.0 + 4.0 * (i + 0.37) / n, y = -2.0 + 4.0 * (j + 0.61) / n;  // [mm] no line grazes an edge
      ParticleT p = electron_at(x, y, 0.0, -Pz * x / z_focus, -Pz * y / z_focus, Pz);
      p.set_id(i * n + j);
      bunch.append(std::vector<ParticleT>{p});
    }
  for (double dt : {3.0, 40.0, 400.0}) {  // [mm/c] the refinement carries every crossing onto the plane
    Volume v;
    v.add_ref(drift(1.0), 0.0, 0.0, 0.0);
    auto screen = std::make_shared<Screen>();
    screen->set_width(0.001);
    screen->set_height(0.001);
    v.add_ref(screen, 0.0, 0.0, z_screen / 1e3);
    TrackingOptions o;
    o.dt_mm = dt;
    v.track(BeamT(bunch), o);
    const auto recorded = v.get_beam_at_screens().at(0).at(0).get_particles();
    size_t expected = 0;
    for (const ParticleT &p : bunch.get_particles()) {
      const double f = 1.0 - z_screen / z_focus;
      const double xs = p.X * f, ys = p.Y * f;  // the straight line at the screen's plane
      const bool hit = std::fabs(xs) <= 0.5 && std::fabs(ys) <= 0.5;
      const auto it = std::find_if(recorded.begin(), recorded.end(), [&](const Particle &r) { return r.get_id() == p.get_id(); });
      ASSERT_EQ(it != recorded.end(), hit) << "dt " << dt << " id " << p.get_id();
      if (!hit)
        continue;
      ++expected;
      const double path = std::hypot(p.X - xs, p.Y - ys, z_screen);
      const double beta = p.get_beta();
      EXPECT_NEAR(it->x, xs, 1e-9);                 // straight lines are integrated exactly
      EXPECT_NEAR(it->y, ys, 1e-9);
      EXPECT_NEAR(it->t, path / beta, dt / 1e4);  // the refinement ends within dt / 1e4 of the plane
    }
    EXPECT_EQ(recorded.size(), expected);
    EXPECT_GT(expected, 50u);
    EXPECT_LT(expected, bunch.size() / 2);
  }
}

TEST(VolumeLosses, ApertureLossesGoToTheLostTable)
{
  Volume v;
  auto d = drift(1.0);
  v.add_ref(d, 0.0, 0.0, 0.0);
  v.set_aperture(0.001, 0.001, "circular");  // the volume's own aperture: 1 mm
  ParticleT lost = electron_at(0.0, 0.0, 0.0, 0.01, 0.0, 1.0);  // reaches x = 1 mm at z = 100 mm
  lost.set_id(7);
  TrackingOptions o;
  o.dt_mm = 5.0;
  o.odeint_algorithm = "rk4";
  v.track(BeamT(bunch_of({lost, electron_at(0.0, 0.0, 0.0, 0.0, 0.0, 1.0)})), o);
  const MatrixNd L = v.get_lost_particles();
  ASSERT_EQ(L.rows(), 1);
  ASSERT_EQ(L.cols(), 11);
  EXPECT_EQ(L(0, 10), 7.0);
  const double beta_z = 1.0 / std::hypot(electron_mass, std::hypot(0.01, 1.0));
  EXPECT_NEAR(L(0, 6), 100.0 / beta_z, 10.0);  // within two steps of the crossing of the edge
  EXPECT_EQ(v.get_bunch_at_s1().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// the loop: step, limits, kick schedule, options restored

namespace {
  // Records the bunch time of every space-charge call; no force.
  class RecordingEngine : public SpaceCharge {
  public:
    std::vector<double> times;
    void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &) override
    {
      F = MatrixNd::Zero(Eigen::Index(bunch.size()), 3);
    }
    void compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &) override
    {
      times.push_back(bunch.t);
      F = MatrixNd::Zero(Eigen::Index(bunch.size()), 3);
    }
  };
  struct EngineSwap {
    std::shared_ptr<SpaceCharge> saved = Quolvar::SC_engine;
    explicit EngineSwap(std::shared_ptr<SpaceCharge> e) { Quolvar::SC_engine = std::move(e); }
    ~EngineSwap() { Quolvar::SC_engine = saved; }
  };
}

TEST(VolumeLoop, KicksFollowTheirIntervalAndTheLimitIsHitExactly)
{
  auto engine = std::make_shared<RecordingEngine>();
  EngineSwap swap(engine);
  Volume v;
  v.add_ref(drift(10.0), 0.0, 0.0, 0.0);
  TrackingOptions o;
  o.dt_mm = 3.0;
  o.sc_dt_mm = 10.0;  // n_sc = 4, K = 4: kicks 12 mm/c apart
  o.t_max_mm = 100.0;
  const Bunch6dT end = v.track(bunch_of({electron_at(0.0, 0.0, 0.0, 0.0, 0.0, 1.0)}), o);
  EXPECT_DOUBLE_EQ(end.t, 100.0);
  ASSERT_GE(engine->times.size(), 3u);
  EXPECT_DOUBLE_EQ(engine->times[0], 0.0);
  EXPECT_DOUBLE_EQ(engine->times[1], 12.0);
  EXPECT_DOUBLE_EQ(engine->times[2], 24.0);
  EXPECT_DOUBLE_EQ(engine->times.back(), 100.0);
  EXPECT_DOUBLE_EQ(v.sc_dt_mm, 0.0);  // the volume's own options are untouched

  // a volume of length 0 does not bound the step: dt_mm = 3 still gives kicks 12 apart
  {
    engine->times.clear();
    Volume empty;
    TrackingOptions short_run = o;
    short_run.t_max_mm = 30.0;
    empty.track(bunch_of({electron_at(0.0, 0.0, 0.0, 0.0, 0.0, 1.0)}), short_run);
    ASSERT_GE(engine->times.size(), 2u);
    EXPECT_DOUBLE_EQ(engine->times[1], 12.0);
  }

  // backward: the same schedule down to t_min_mm, and dt_mm positive afterwards
  engine->times.clear();
  o.t_min_mm = -100.0;
  const Bunch6dT back = v.btrack(bunch_of({electron_at(0.0, 0.0, 500.0, 0.0, 0.0, 1.0)}), o);
  EXPECT_DOUBLE_EQ(back.t, -100.0);
  ASSERT_GE(engine->times.size(), 3u);
  EXPECT_DOUBLE_EQ(engine->times[1], -12.0);
  EXPECT_DOUBLE_EQ(engine->times.back(), -100.0);
  EXPECT_GT(v.dt_mm, 0.0);
}

TEST(VolumeLoop, NothingToTrackAndRefusedSteps)
{
  Volume v;
  v.add_ref(drift(1.0), 0.0, 0.0, 0.0);
  v.verbosity = 1;
  const BeamT beam(bunch_of({electron_at(0.0, 0.0, 0.0, 0.0, 0.0, 1.0)}, 50.0));
  v.dt_mm = 0.0;
  std::string err0 = captured_errors([&] { v.track(beam); });
  EXPECT_NE(err0.find("dt_mm should be != 0. Tracking isn't performed."), std::string::npos);
  EXPECT_TRUE(v.get_beam_at_s1().empty());
  // a step that is not a number is refused by name at every verbosity (it passed in silence at 0)
  v.dt_mm = std::numeric_limits<double>::quiet_NaN();
  for (int verbosity : {1, 0}) {
    v.verbosity = verbosity;
    err0 = captured_errors([&] { v.track(beam); });
    EXPECT_NE(err0.find("Volume::track(): 'dt_mm' = nan is not a time step"), std::string::npos) << err0;
    EXPECT_TRUE(v.get_beam_at_s1().empty());
  }
  v.verbosity = 1;
  v.dt_mm = -2.0;
  v.t_min_mm = 60.0;  // above the bunch time: the limit is already passed backward, refused by name
  BeamT same;
  const std::string err = captured_errors([&] { same = v.track(beam); });
  EXPECT_NE(err.find("Volume::track(): 't_min_mm' = 60 mm/c lies after the beam's time t = 50 mm/c, where backward "
                     "tracking starts; tracking isn't performed"),
            std::string::npos)
    << err;
  EXPECT_EQ(same[0].get_particles()[0].Z, 0.0);
  // an empty beam tracks nothing and returns an empty beam
  v.dt_mm = 1.0;
  v.t_min_mm = -std::numeric_limits<double>::infinity();
  v.verbosity = 0;
  EXPECT_TRUE(v.track(BeamT()).empty());
  EXPECT_TRUE(v.track(Beam()).empty());
}

TEST(VolumeLoop, CathodeEmissionRunsAFinePhaseThenRestoresTheIntervals)
{
  auto engine = std::make_shared<RecordingEngine>();
  EngineSwap swap(engine);
  Volume v;
  v.add_ref(drift(0.2), 0.0, 0.0, 0.0);
  v.sc_dt_mm = 5.0;
  v.emission_nsteps = 10;
  v.emission_range = 10.0;
  Bunch6dT cathode(0);
  for (int i = 0; i <= 10; ++i) {
    ParticleT p = electron_at(0.0, 0.0, 0.0, 0.0, 0.0, 0.5);
    p.t0 = double(i);  // start times spread over 10 mm/c
    cathode.append(std::vector<ParticleT>{p});
  }
  v.track(cathode);
  EXPECT_DOUBLE_EQ(v.sc_dt_mm, 5.0);
  ASSERT_GT(engine->times.size(), 110u);
  EXPECT_DOUBLE_EQ(engine->times[1] - engine->times[0], 1.0);  // emission step T_e / 10
  const auto after = std::find_if(engine->times.begin(), engine->times.end(), [](double t) { return t > 100.0; });
  ASSERT_NE(after, engine->times.end());
  ASSERT_NE(after + 1, engine->times.end());
  EXPECT_DOUBLE_EQ(*(after + 1) - *after, 5.0);
  EXPECT_EQ(v.get_bunch_at_s1().size(), 11u);
}

TEST(VolumeLoop, OneAndFourThreadsGiveTheSameResult)
{
  Volume v;
  auto dipole = std::make_shared<ConstantField>(0.5);
  dipole->set_static_Bfield(0.01, 0.02, 0.1);
  v.add_ref(dipole, 0.0, 0.0, 0.0);
  Bunch6dT bunch(0);
  for (int i = 0; i < 200; ++i)
    bunch.append(std::vector<ParticleT>{electron_at(0.01 * i, -0.02 * i, 0.0, 0.001 * i, 0.0, 5.0 + 0.01 * i)});
  TrackingOptions o;
  o.odeint_algorithm = "rkf45";
  o.dt_mm = 20.0;
  Beam one, four;
  {
    Threads t(1);
    v.track(BeamT(bunch), o);
    one = v.get_beam_at_s1();
  }
  {
    Threads t(4);
    v.track(BeamT(bunch), o);
    four = v.get_beam_at_s1();
  }
  ASSERT_EQ(one[0].size(), 200u);
  ASSERT_EQ(four[0].size(), 200u);
  for (size_t i = 0; i < 200; ++i) {
    EXPECT_EQ(one[0].get_particles()[i].x, four[0].get_particles()[i].x);
    EXPECT_EQ(one[0].get_particles()[i].t, four[0].get_particles()[i].t);
  }
}

// ---------------------------------------------------------------------------------------------
// watch points

TEST(VolumeWatchPoints, OneFilePerIntervalWithTheTextOfTheFormat)
{
  Volume v;
  v.add_ref(drift(0.2), 0.0, 0.0, 0.0);
  const std::string base = ::testing::TempDir() + "volume_wp";
  v.wp_basename = base;
  v.wp_dt_mm = 100.0;
  v.dt_mm = 50.0;
  ParticleT p = electron_at(0.1, 0.0, 0.0, 0.0, 0.0, 1.0);
  p.set_id(3);
  BeamT beam;
  beam.append(bunch_of({p}));
  beam.append(bunch_of({p}));
  v.track(beam);
  std::ifstream f(base + ".00000000.txt");
  ASSERT_TRUE(f.good());
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), "# t = 0 mm/c\n0.10000000000000001 0 0 0 0 1 0.51099894999999995 -1 1 3\n\n"
                        "0.10000000000000001 0 0 0 0 1 0.51099894999999995 -1 1 3\n\n");
  EXPECT_TRUE(std::ifstream(base + ".00000001.txt").good());
  v.wp_basename = "/nonexistent-dir/wp";
  const std::string err = captured_errors([&] { v.track(beam); });
  EXPECT_NE(err.find("cannot open output file '/nonexistent-dir/wp.00000000.txt'"), std::string::npos);
  // said once for the call, not once per file (a run of 132 watch points on a full disk wrote 132 lines)
  EXPECT_EQ(err.find("cannot open output file", err.find("cannot open output file") + 1), std::string::npos);
  EXPECT_EQ(v.get_bunch_at_s1().size(), 1u);  // tracking went on
}

// ---------------------------------------------------------------------------------------------
// a volume in a lattice; phasing

TEST(VolumeInLattice, ForwardAndBackwardAsOneElement)
{
  auto v = std::make_shared<Volume>();
  v->add_ref(drift(1.0), 0.0, 0.0, 0.0);
  v->dt_mm = 100.0;
  v->set_tt_nsteps(4);
  Lattice lattice;
  lattice.append_ref(drift(0.5));
  lattice.append_ref(v);
  Lattice reference;
  reference.append_ref(drift(1.5));
  Bunch6d bunch(1);
  bunch.get_particles()[0] = Particle(1.0, 2.0, -1.0, 0.5, 0.0, 10.0);
  bunch.get_particles()[0].mass = electron_mass;
  bunch.get_particles()[0].Q = -1.0;
  const Bunch6d out = lattice.track(bunch);
  const Bunch6d expected = reference.track(bunch);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out.get_particles()[0].x, expected.get_particles()[0].x, 1e-9);
  EXPECT_NEAR(out.get_particles()[0].t, expected.get_particles()[0].t, 1e-6);
  EXPECT_NEAR(out.get_S(), 1.5, 1e-12);
  const auto tt = v->get_beam_at_tt_screens();
  ASSERT_EQ(tt.size(), 3u);
  EXPECT_NEAR(tt[0][0].get_S(), 0.5 + 0.25, 1e-12);
  EXPECT_NEAR(tt[2][0].get_S(), 0.5 + 0.75, 1e-12);
  const Bunch6d back = lattice.btrack(out);
  EXPECT_NEAR(back.get_particles()[0].x, 1.0, 1e-9);
  EXPECT_NEAR(back.get_particles()[0].t, 0.0, 1e-6);
  EXPECT_EQ(lattice.get_volumes().size(), 1u);
  EXPECT_EQ(lattice.get_bpms().size(), 0u);
  EXPECT_EQ(lattice.recursive_get_elements<Drift>().size(), 2u);  // one inside the volume
}

TEST(VolumePhasing, AnRFGapPhasedInAVolumeGainsWhatItGainsInALattice)
{
  constexpr double f_rf = 1.3e9, E0 = 10e6, g = 50.0;  // [Hz], [V/m], [mm]
  ComplexMesh3d Ez(3, 3, 11), Z(3, 3, 11);
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j)
      for (size_t k = 0; k < 11; ++k) {
        Ez.elem(i, j, k) = E0;
        Z.elem(i, j, k) = 0.0;
      }
  auto map = std::make_shared<RF_FieldMap_CINT>(Z, Z, Ez, 0, 0, 0, -0.01, -0.01, 0.01, 0.01, g / 10.0 / 1e3, -1,
                                                f_rf, 1.0);
  auto in_lattice = std::static_pointer_cast<RF_FieldMap_CINT>(map->clone());
  in_lattice->set_nsteps(50);
  in_lattice->set_odeint_epsabs(1e-9);
  Particle e(0.0, 0.0, 0.0, 0.0, 0.0, 1.0);
  e.mass = electron_mass;
  e.Q = -1.0;
  e.N = 1.0;
  in_lattice->autophase(e);
  Bunch6d bunch(1);
  bunch.get_particles()[0] = e;
  Beam beam(bunch);
  in_lattice->track_beam(beam);
  const double lattice_gain = beam[0].get_particles()[0].Pc - e.Pc;

  Volume v;
  v.add_ref(map, 0.0, 0.0, 0.0);
  v.set_s1(0.06);  // the exit of the gap lies strictly inside
  v.odeint_algorithm = "rk4";
  v.dt_mm = 0.5;
  v.odeint_epsabs = 1e-8;
  EXPECT_TRUE(v.needs_autophase());
  const double P = v.autophase(bunch);
  EXPECT_FALSE(Quolvar::quiet);
  EXPECT_FALSE(v.needs_autophase());
  EXPECT_GT(P - e.Pc, 0.0);
  EXPECT_NEAR(P - e.Pc, lattice_gain, 2e-3 * std::fabs(lattice_gain));
  const double again = v.autophase(bunch);  // nothing left to phase
  EXPECT_NEAR(again, P, 1e-9);

  // a probe that never reaches s1: t0 stays at 36/37 of the period, and an error after phasing
  // names the element
  Volume late;
  auto unreached = std::static_pointer_cast<RF_FieldMap_CINT>(map->clone());
  unreached->unset_t0();
  late.add_ref(unreached, 0.0, 0.0, 0.0);
  late.set_s1(0.06);
  late.t_max_mm = 20.0;  // every trial ends before the exit
  double lost = 0.0;
  const std::string err = captured_errors([&] { lost = late.autophase(bunch); });
  EXPECT_TRUE(std::isnan(lost));
  EXPECT_NE(err.find("could not phase an unnamed RF_FieldMap"), std::string::npos) << err;
  EXPECT_NEAR(unreached->get_t0(), 36.0 / 37.0 * unreached->get_period(), 1e-9);
  EXPECT_FALSE(Quolvar::quiet);
}

// ---------------------------------------------------------------------------------------------
// the radiative polarisation step

TEST(VolumeRadiation, SpinsRelaxTowardsMinusPAlongTheField)
{
  Volume v;
  v.set_static_Bfield(0.0, 1.0, 0.0);
  ParticleT e = electron_at(0.0, 0.0, 0.0, 0.0, 0.0, 3000.0);  // 3 GeV/c across By
  e.anomalous_magnetic_moment = 0.00115965218;
  e.Sx = 0.6, e.Sy = 0.0, e.Sz = 0.0;
  ParticleT unpolarisable = e;
  unpolarisable.anomalous_magnetic_moment = std::numeric_limits<double>::quiet_NaN();
  BeamT beam(bunch_of({e, unpolarisable}));
  v.radiative_polarization_step(beam, 0.0);
  EXPECT_EQ(beam[0].get_particles()[0].Sx, 0.6);
  // tau = 8 / (5 sqrt 3) * m^2 rho^3 / (r_e lambda_e gamma^5) in mm/c: take many of them
  for (int i = 0; i < 200; ++i)
    v.radiative_polarization_step(beam, 1e16);
  const ParticleT &p = beam[0].get_particles()[0];
  EXPECT_NEAR(p.Sy, -0.9237604307034013, 1e-6);  // n along B for Q < 0
  EXPECT_NEAR(p.Sx, 0.0, 1e-6);
  EXPECT_EQ(beam[0].get_particles()[1].Sx, 0.6);
}

// A volume whose own effect list holds the radiation effect relaxes the spins after every
// collective-effect kick (besides the drag): the spin part along n = -y (an electron moving along
// +z in By) grows towards -8/(5 sqrt 3) only then; BMT precession about y leaves Sy alone.
TEST(VolumeRadiation, OwnRadiationEffectRelaxesSpinsDuringTracking)
{
  auto run = [](bool own_effect) {
    auto volume = std::make_shared<Volume>();  // the effect's owner
    Volume &v = *volume;
    v.set_static_Bfield(0.0, 1.0, 0.0);
    if (own_effect)
      v.add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>());
    EXPECT_EQ(volume_effects_radiate(v), own_effect);
    TrackingOptions o;
    o.odeint_algorithm = "rk4";
    o.dt_mm = 10.0;
    o.t_max_mm = 100.0;
    o.cfx_dt_mm = 10.0;
    ParticleT e = electron_at(0.0, 0.0, 0.0, 0.0, 0.0, 1e5);  // 100 GeV/c: a fast relaxation
    e.anomalous_magnetic_moment = 0.00115965218;
    return v.track(bunch_of({e}), o).get_particles()[0];
  };
  const ParticleT plain = run(false), radiating = run(true);
  EXPECT_EQ(plain.Sy, 0.0);
  EXPECT_LT(radiating.Sy, 0.0);
  EXPECT_LT(radiating.get_Pc(), plain.get_Pc());  // and the drag takes energy away
}

// An electron circling in a uniform field By radiates P = (2/3) r_e (c B)^2 p^2 / m^3 per unit of
// c t at every moment (its velocity stays across the field), so dE/dt = -k (E^2 - m^2) and
// (E - m)/(E + m) falls as exp(-2 m k t): at 1 TeV in 100 T the energy more than halves within
// 100 mm/c. Tracked through a 1 m dipole placed in a volume, the radiation effect held by the
// volume or by the dipole, with one to a hundred collective-effect kicks, the energy at the end
// is that solution, whatever the kick count.
struct VolumeLossCase {
  double cfx_dt;    // [mm/c]
  bool on_element;  // the effect held by the dipole (else by the volume)
};
class VolumeRadiationLoss : public ::testing::TestWithParam<VolumeLossCase> {};
TEST_P(VolumeRadiationLoss, FollowsTheLarmorLawForAnyKickCount)
{
  const VolumeLossCase c = GetParam();
  const double By = 100.0, Pc = 1e6, T_end = 100.0;  // [T], [MeV/c], [mm/c]
  auto volume = std::make_shared<Volume>();
  Volume &v = *volume;
  auto dipole = std::make_shared<ConstantField>(1.0);
  dipole->set_static_Bfield(0.0, By, 0.0);
  if (c.on_element)
    dipole->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>());
  v.add_ref(dipole, 0.0, 0.0, 0.0);
  if (!c.on_element)
    v.add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>());
  TrackingOptions o;
  o.odeint_algorithm = "rk4";
  o.dt_mm = 1.0;
  o.t_max_mm = T_end;
  o.cfx_dt_mm = c.cfx_dt;
  const ParticleT e = electron_at(0.0, 0.0, 100.0, 0.0, 0.0, Pc);  // 100 mm inside the dipole
  const ParticleT out = v.track(bunch_of({e}), o).get_particles()[0];
  ASSERT_TRUE(out.is_valid());
  const double m = electron_mass, r_e = 2.8179403262e-15, cB = 299.792458 * By;  // [MeV], [m], [MeV/m]
  const double k = 2.0 / 3.0 * r_e * cB * cB / (m * m * m);                        // [1/(MeV m)]
  const double E0 = std::hypot(Pc, m), q0 = (E0 - m) / (E0 + m) * std::exp(-2.0 * m * k * T_end / 1000.0);
  const double E = m * (1.0 + q0) / (1.0 - q0);
  EXPECT_LT(E, 0.5 * E0);
  // The kicks remove each interval's exact loss; the motion between them keeps the energy to the
  // rk4 steps' 1e-10.
  EXPECT_NEAR(out.get_total_energy() / E, 1.0, 1e-9) << "kicks every " << c.cfx_dt << " mm/c";
}
INSTANTIATE_TEST_SUITE_P(KickSpacing, VolumeRadiationLoss,
                         ::testing::Values(VolumeLossCase{100.0, false}, VolumeLossCase{50.0, false},
                                           VolumeLossCase{10.0, false}, VolumeLossCase{1.0, false},
                                           VolumeLossCase{100.0, true}, VolumeLossCase{10.0, true},
                                           VolumeLossCase{1.0, true}));

// ---------------------------------------------------------------------------------------------
// space charge

// In free space with "analytic" steps (exact drifts) and a kick every step, the volume is the
// kick-drift-kick loop 0.5, 1, ..., 1, 0.5 with the same engine.
TEST(VolumeSpaceCharge, KicksMatchAKickDriftLoopWithTheSameEngine)
{
  auto engine = std::make_shared<SpaceCharge_P2P>();
  EngineSwap swap(engine);
  Quolvar::rng_set_seed(11);
  Bunch6dT bunch(0);
  for (int i = 0; i < 200; ++i)
    bunch.append(std::vector<ParticleT>{electron_at(Quolvar::rng_gaussian(1.0), Quolvar::rng_gaussian(1.0),
                                                    100.0 + Quolvar::rng_gaussian(1.0), 0.01 * Quolvar::rng_gaussian(1.0),
                                                    0.01 * Quolvar::rng_gaussian(1.0), 5.0)});
  for (auto &p : bunch.get_particles())
    p.N = 1e8;  // strong enough to see
  const double dt = 10.0;  // [mm/c]
  const int n = 6;
  Volume v;
  v.add_ref(drift(1.0), 0.0, 0.0, 0.0);
  TrackingOptions o;
  o.odeint_algorithm = "analytic";
  o.dt_mm = dt;
  o.sc_dt_mm = dt;
  o.t_max_mm = n * dt;
  const Bunch6dT tracked = v.track(bunch, o);

  Bunch6dT manual = bunch;
  MatrixNd F;
  auto kick = [&](double w) {
    engine->compute_force(F, manual, ParticleSelector());
    manual.kick(F, w * dt);
  };
  kick(0.5);
  for (int i = 0; i < n; ++i) {
    manual.drift(dt);
    kick(i + 1 < n ? 1.0 : 0.5);
  }
  ASSERT_EQ(tracked.size(), manual.size());
  double moved = 0.0;
  for (size_t i = 0; i < manual.size(); ++i) {
    const ParticleT &a = tracked.get_particles()[i], &b = manual.get_particles()[i];
    // the two exact drifts differ in rounding, which the mesh deposit turns into force
    // differences of a few 1e-6 of a kick (kicks up to 0.02 MeV/c)
    EXPECT_NEAR(a.Px, b.Px, 1e-12);
    EXPECT_NEAR(a.Pz, b.Pz, 1e-6);
    EXPECT_NEAR(a.X, b.X, 1e-7);
    EXPECT_NEAR(a.Z, b.Z, 1e-7);
    moved = std::max(moved, std::fabs(a.Px - bunch.get_particles()[i].Px));
  }
  EXPECT_GT(moved, 1e-6);  // the kicks did act
}

// ---------------------------------------------------------------------------------------------
// frames from tracking

TEST(VolumeFrames, PathLengthFramesAndScreensAlongAStraightPath)
{
  Volume v;
  v.add_ref(drift(1.0), 0.0, 0.0, 0.0);
  v.dt_mm = 20.0;
  v.set_tt_nsteps(1);
  Bunch6d bunch(1);
  Particle &p = bunch.get_particles()[0];
  p = Particle(0.0, 0.0, 0.0, 0.0, 0.0, 10.0);
  p.mass = electron_mass, p.Q = -1.0, p.N = 1.0;
  EXPECT_NEAR(v.get_path_length(bunch), 1.0, 1e-9);  // [m] the path is cut at the exit plane
  EXPECT_DOUBLE_EQ(v.dt_mm, 20.0);                     // options as before
  const Frame f = v.get_frame_from_tracking(v.get_s0(), bunch, 0.3);
  EXPECT_NEAR(f.origin[2], 300.0, 1e-3);
  expect_frame_near(v.get_frame_from_tracking(v.get_s0(), bunch, 0.0), v.get_s0(), 0.0);
  const auto frames = v.put_screen_frames(bunch, 1.0, 4);
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(frames[i].origin[2], 250.0 * double(i + 1), 1e-3);
  EXPECT_TRUE(v.put_screen_frames(bunch, 1.0, 1).empty());
  EXPECT_TRUE(v.put_screen_frames(bunch, 0.0, 4).empty());
  // the frame of a bunch where it stands: origin at the centroid, z along the momentum
  const Frame here = v.get_frame_from_tracking(bunch_of({electron_at(1.0, 2.0, 3.0, 1.0, 0.0, 0.0)}), 0.0);
  EXPECT_NEAR(here.origin[1], 2.0, 1e-12);
  EXPECT_NEAR((here.rotation * Vector3d(0.0, 0.0, 1.0))[0], 1.0, 1e-12);
  // a probe at rest cannot travel a distance: refused, the frame unchanged
  p.Pc = 0.0;
  Frame start(Vector3d(0.0, 0.0, 100.0));
  const std::string err = captured_errors([&] { expect_frame_near(v.get_frame_from_tracking(start, bunch, 0.3), start, 0.0); });
  EXPECT_NE(err.find("needs a moving probe"), std::string::npos);
  double length = -1.0;
  const std::string at_rest = captured_errors([&] { length = v.get_path_length(bunch); });
  EXPECT_EQ(length, 0.0);
  EXPECT_NE(at_rest.find("Volume::get_path_length() needs a moving probe"), std::string::npos);
}

// Through a uniform By an electron turns on a circle of radius R = P / (c B Q): the path to an
// exit plane at z = R sin(theta) is the arc R theta, and the frame after a distance D along the
// path lies on the circle at the angle D / R with z along the momentum. The step, the tolerance
// and the default rk2 integrator are those of the volume.
TEST(VolumeFrames, PathLengthAndFramesFollowTheArcInABend)
{
  const double P0 = 10.0, By = 0.05;  // [MeV/c], [T]
  const double R = P0 / (c_per_1e9 * By);  // [mm] 667 mm
  Bunch6d bunch(1);
  Particle &p = bunch.get_particles()[0];
  p = Particle(0.0, 0.0, 0.0, 0.0, 0.0, P0);
  p.mass = electron_mass, p.Q = -1.0, p.N = 1.0;
  for (double theta : {0.3, 0.75}) {
    Volume v;
    v.set_static_Bfield(0.0, By, 0.0);
    v.set_s1(R * std::sin(theta) / 1e3);
    v.odeint_epsabs = 1e-7;  // [mm] integration error well below the 1e-5 asked of the arc
    EXPECT_NEAR(v.get_path_length(bunch) * 1e3, R * theta, 1e-5 * R * theta) << theta;
    // an electron (Q = -1) moving along +z in +By turns towards +x: x = R (1 - cos phi), z = R sin phi
    const double D = 0.5 * R * theta;  // [mm]
    const Frame f = v.get_frame_from_tracking(v.get_s0(), bunch, D / 1e3);
    const double phi = D / R;
    EXPECT_NEAR(f.origin[0], R * (1.0 - std::cos(phi)), 1e-5 * D) << theta;
    EXPECT_NEAR(f.origin[2], R * std::sin(phi), 1e-5 * D) << theta;
    const Vector3d axis = f.rotation * Vector3d(0.0, 0.0, 1.0);
    EXPECT_NEAR(axis[0], std::sin(phi), 1e-6) << theta;
  }
}

// ---------------------------------------------------------------------------------------------
// collective effects in a volume

namespace {
  // A force of 1 MeV/m along the z of its element on every selected particle; creates one
  // particle at (0, 0, 5) of the element frame per call.
  class PushAlongZ : public CollectiveEffect {
  public:
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<PushAlongZ>(*this); }
    Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double, double, const ParticleSelector &) override
    {
      force = MatrixNd::Zero(Eigen::Index(bunch.size()), 3);
      return Bunch6d();
    }
    Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double, const ParticleSelector &selector) override
    {
      force = MatrixNd::Zero(Eigen::Index(bunch.size()), 3);
      for (size_t i = 0; i < bunch.size(); ++i)
        if (selector(bunch.get_particles()[i]))
          force(Eigen::Index(i), 2) = 1.0;
      return bunch_of({electron_at(0.0, 0.0, 5.0, 0.0, 0.0, 1.0)});
    }
  };
}

TEST(VolumeCollectiveEffects, ForcesActInsideTheirElementInItsAxesAndTheVolumeEverywhere)
{
  Volume v;
  auto d = drift(0.1);
  d->add_collective_effect(std::make_shared<PushAlongZ>());
  v.add_ref(d, 0.0, 0.0, 0.0, 0.0, 0.0, pi / 2);  // axis along +x, from x = 0 to 100 mm
  BeamT beam(bunch_of({electron_at(50.0, 0.0, 0.0, 0.0, 0.0, 1.0),     // inside
                       electron_at(150.0, 0.0, 0.0, 0.0, 0.0, 1.0),    // beyond its length
                       electron_at(100.0, 0.0, 0.0, 0.0, 0.0, 1.0)}));  // on its exit face: inside
  std::valarray<MatrixNd> F;
  auto [has_force, created] = v.accumulate_forces_from_collective_effects(F, beam, 1.0, ParticleSelector());
  ASSERT_EQ(F.size(), 1u);
  EXPECT_TRUE(has_force[0]);
  EXPECT_NEAR(F[0](0, 0), 1.0, 1e-12);  // the element's z is the volume's +x
  EXPECT_NEAR(F[0](0, 2), 0.0, 1e-12);
  EXPECT_EQ(F[0](1, 0), 0.0);
  EXPECT_NEAR(F[0](2, 0), 1.0, 1e-12);
  ASSERT_EQ(created[0].size(), 1u);
  EXPECT_NEAR(created[0].get_particles()[0].X, 5.0, 1e-12);  // moved into volume coordinates
  EXPECT_NEAR(created[0].get_particles()[0].Pz, 0.0, 1e-12);
  // an effect on the volume itself acts on every particle inside the volume's aperture
  v.add_collective_effect(std::make_shared<PushAlongZ>());
  auto both = v.accumulate_forces_from_collective_effects(F, beam, 1.0, ParticleSelector());
  EXPECT_NEAR(F[0](1, 2), 1.0, 1e-12);
  EXPECT_NEAR(F[0](0, 0), 1.0, 1e-12);
  EXPECT_EQ(both.second[0].size(), 2u);
  // in tracking the kicks change the momenta and the created particles join the bunch
  v.clear_collective_effects();
  v.dt_mm = 1.0;
  v.cfx_dt_mm = 1.0;
  v.t_max_mm = 3.0;
  const BeamT out = v.track(beam);
  EXPECT_GT(out[0].size(), 3u);
  EXPECT_GT(out[0].get_particles()[0].Px, 0.0);
}
