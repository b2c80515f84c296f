// Frozen bunch fields: construction, velocity slices, box and lab meshes, probes, the field
// against direct Coulomb sums of the same particles (at rest and moving), the element side
// (clone, visitors, length) and tracking through a frozen field placed in a volume.
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "test_support.hh"
#include "ParticleSelector.hh"
#include "Quolvar.hh"
#include "SpaceCharge_Field.hh"
#include "SpaceCharge_P2P.hh"
#include "Volume.hh"
#include "element_fixtures.hh"

namespace {
  constexpr double proton_mass = 938.27208816;      // [MeV/c^2]
  constexpr double e_charge = 1.602176634e-19;       // [C]
  constexpr double eps0 = 8.8541878128e-12;          // [F/m]
  constexpr double c_light = 299792458.0;            // [m/s]
  constexpr double m_per_mm = 1e-3;
  // Field of a charge of 1 e at 1 mm [V/m]: e / (4 pi eps0 (1 mm)^2).
  const double coulomb_1e_1mm = e_charge / (4.0 * M_PI * eps0 * m_per_mm * m_per_mm);

  using V3 = StaticVector<3>;

  ParticleT proton_at(double X, double Y, double Z, double beta_z, double N = 1.0)
  {
    ParticleT p;
    p.mass = proton_mass;
    p.Q = 1.0;
    p.N = N;
    p.X = X, p.Y = Y, p.Z = Z;
    p.Pz = proton_mass * beta_z / std::sqrt(1.0 - beta_z * beta_z);
    return p;
  }

  Bunch6dT bunch_from(const std::vector<ParticleT> &particles)
  {
    Bunch6dT b(0);
    b.append(particles);
    return b;
  }

  // Gaussian bunch of n protons (sigmas in mm) at a common beta_z.
  std::vector<ParticleT> gaussian(size_t n, double sx, double sy, double sz, double beta_z, double N, unsigned seed)
  {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<ParticleT> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back(proton_at(sx * g(rng), sy * g(rng), sz * g(rng), beta_z, N));
    return out;
  }

  // Lab field of charges moving with a common velocity beta_z along z, all at the same lab
  // time (the field of uniform motion): E = q gamma R / (R_perp^2 + gamma^2 R_z^2)^(3/2),
  // B = beta x E / c.
  std::pair<V3, V3> uniform_motion_field(const std::vector<ParticleT> &ps, const V3 &r, double beta_z)
  {
    const double gamma = 1.0 / std::sqrt(1.0 - beta_z * beta_z);
    V3 E;
    for (const ParticleT &p : ps) {
      const V3 R(r[0] - p.X, r[1] - p.Y, r[2] - p.Z);
      const double d2 = R[0] * R[0] + R[1] * R[1] + gamma * gamma * R[2] * R[2];
      if (d2 == 0.0)
        continue;
      E += (p.Q * p.N * gamma * coulomb_1e_1mm / (d2 * std::sqrt(d2))) * R;
    }
    return {E, cross(V3(0.0, 0.0, beta_z), E) / c_light};
  }

  double total_energy(const ParticleT &p) { return std::sqrt(p.mass * p.mass + p.Px * p.Px + p.Py * p.Py + p.Pz * p.Pz); }  // [MeV]

  double rel_diff(const V3 &a, const V3 &b) { return norm(a - b) / norm(b); }

  struct ThreadCount {
    size_t saved = Quolvar::number_of_threads;
    explicit ThreadCount(size_t n) { Quolvar::number_of_threads = n; }
    ~ThreadCount() { Quolvar::number_of_threads = saved; }
  };

  // The bunch's sources in their rest frame (z stretched by gamma) and their charges Q N.
  struct RestSources {
    std::vector<V3> at;
    std::vector<double> q;
  };
  RestSources rest_sources(const std::vector<ParticleT> &ps, double gamma)
  {
    RestSources r;
    for (const ParticleT &p : ps) {
      r.at.push_back(V3(p.X, p.Y, gamma * p.Z));
      r.q.push_back(p.Q * p.N);
    }
    return r;
  }

  // Whether a point lies in the part of a slice's near-zone mesh in use (1.5 cells in from its faces).
  template <typename Slice>
  bool in_near_zone(const Slice &sl, const V3 &r)
  {
    bool in = true;
    for (int a = 0; a < 3; ++a)
      in = in && r[a] >= sl.near_origin[a] + 1.5 * sl.near_step[a] &&
           r[a] <= sl.near_origin[a] + sl.near_extent[a] - 1.5 * sl.near_step[a];
    return in;
  }
}

// --- construction ---------------------------------------------------------------------------

TEST(FrozenField, DefaultConstructedFieldsAreEmptyElementsOfLengthZero)
{
  SpaceCharge_Field f;
  SpaceCharge_Field_LongCylinder pipe;
  SpaceCharge_Field_HorizontalPlates plates;
  for (const V3 &r : {V3(0.0, 0.0, 0.0), V3(1.0, -2.0, 3.0)}) {
    for (const GenericField *e : {static_cast<GenericField *>(&f), static_cast<GenericField *>(&pipe),
                                  static_cast<GenericField *>(&plates)}) {
      const auto [E, B] = e->get_field(r[0], r[1], r[2], 0.0);
      EXPECT_EQ(norm(E), 0.0);
      EXPECT_EQ(norm(B), 0.0);
      EXPECT_EQ(e->get_length(), 0.0);
    }
    EXPECT_EQ(f.get_Q(r[0], r[1], r[2]), 0.0);  // no 0/0 on the zero box, at the origin too
    EXPECT_EQ(norm(f.get_V(r[0], r[1], r[2])), 0.0);
  }
  EXPECT_DOUBLE_EQ(pipe.get_aperture(), 0.001);
  EXPECT_DOUBLE_EQ(plates.get_hgap(), 0.001);
  f.set_length(1.0);
  EXPECT_EQ(f.get_length(), 0.0);
  EXPECT_TRUE(f.get_solver().is_empty());
}

TEST(FrozenField, BunchConstructorsKeepSlicesKernelAndDefaultNodes)
{
  const Bunch6dT b = bunch_from(gaussian(200, 1.0, 1.0, 2.0, 0.5, 1.0, 1));
  const SpaceCharge_Field f4(b, 0, 0, 0);  // 0 nodes give 16
  EXPECT_EQ(f4.get_solver().get_Nx(), 16u);
  EXPECT_EQ(f4.get_solver().get_Nz(), 16u);
  EXPECT_EQ(f4.get_solver().get_slices().size(), 1u);
  const SpaceCharge_Field_LongCylinder p5(b, 8, 8, 8, 1), p6(b, 8, 8, 8, 1, 0.02), p4(b, 8, 8, 8);
  EXPECT_DOUBLE_EQ(p5.get_aperture(), 0.001);
  EXPECT_DOUBLE_EQ(p4.get_aperture(), 0.001);
  EXPECT_DOUBLE_EQ(p6.get_aperture(), 0.02);
  EXPECT_DOUBLE_EQ(p6.get_solver().get_kernel().radius, 20.0);  // [mm]
  const SpaceCharge_Field_HorizontalPlates h6(b, 8, 8, 8, 1, 0.03), h4(b, 8, 8, 8);
  EXPECT_DOUBLE_EQ(h6.get_hgap(), 0.03);
  EXPECT_DOUBLE_EQ(h4.get_hgap(), 0.001);
}

// Fewer than 8 nodes leave no room for the margin cells: refused, naming the axis.
TEST(FrozenField, NodeCountsOneToSevenAreRefused)
{
  const Bunch6dT b = bunch_from(gaussian(50, 1.0, 1.0, 1.0, 0.0, 1.0, 2));
  for (size_t n : {1u, 4u, 7u}) {
    try {
      SpaceCharge_Field f(b, 16, 16, n, 1);
      FAIL() << n;
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find("Nz"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("at least 8"), std::string::npos);
    }
  }
  EXPECT_NO_THROW(SpaceCharge_Field(b, 8, 8, 8, 1));
}

// --- velocity slices --------------------------------------------------------------------------

struct SliceCase {
  const char *name;
  std::vector<double> beta;        // beta_z of the particles
  size_t requested;                // velocity_slices
  std::vector<double> slice_beta;  // expected N-weighted beta of each slice (NaN: empty slice)
  std::vector<double> slice_q;     // expected charge of each slice [e]
};
class FrozenFieldSlices : public ::testing::TestWithParam<SliceCase> {};

// Every particle lies in exactly one slice: the slices' charges add up to the bunch's, and each
// slice moves with the mean velocity of its own particles.
TEST_P(FrozenFieldSlices, EveryParticleLiesInExactlyOneSlice)
{
  const SliceCase &c = GetParam();
  std::vector<ParticleT> ps;
  for (size_t i = 0; i < c.beta.size(); ++i)
    ps.push_back(proton_at(0.3 * double(i), 0.2 * double(i % 3), 0.5 * double(i % 5), c.beta[i]));
  const SpaceCharge_Field f(bunch_from(ps), 16, 16, 16, c.requested);
  const auto &slices = f.get_solver().get_slices();
  ASSERT_EQ(slices.size(), c.slice_beta.size());
  for (size_t s = 0; s < slices.size(); ++s) {
    if (std::isnan(c.slice_beta[s])) {
      EXPECT_TRUE(slices[s].empty) << s;
      continue;
    }
    ASSERT_FALSE(slices[s].empty) << s;
    EXPECT_NEAR(slices[s].beta[2], c.slice_beta[s], 1e-12) << s;
    EXPECT_NEAR(slices[s].moments[0][0], c.slice_q[s], 1e-12) << s;  // monopole: the slice's charge
  }
}
INSTANTIATE_TEST_SUITE_P(
  Cases, FrozenFieldSlices,
  ::testing::Values(
    // edges 0.1, 0.2333, 0.3667, 0.5: the slowest and the fastest particles are kept
    SliceCase{"three_slices_0p1_to_0p5", {0.1, 0.2, 0.3, 0.4, 0.5}, 3, {0.15, 0.3, 0.45}, {2, 1, 2}},
    SliceCase{"two_groups_empty_middle", {0.2, 0.2, 0.2, 0.6, 0.6}, 3, {0.2, NAN, 0.6}, {3, 0, 2}},
    SliceCase{"one_common_velocity", {0.4, 0.4, 0.4}, 4, {0.4}, {3}},
    SliceCase{"zero_slices_mean_one", {0.1, 0.3, 0.5}, 0, {0.3}, {3}},
    SliceCase{"one_slice_takes_all", {0.1, 0.3, 0.5}, 1, {0.3}, {3}}),
  [](const auto &info) { return std::string(info.param.name); });

// A particle exactly on an inner edge belongs to the upper slice only.
TEST(FrozenField, ParticleOnAnInnerEdgeIsCountedOnce)
{
  // beta 0 and 0.5 with two slices: the edge is 0.25 exactly.
  std::vector<ParticleT> ps = {proton_at(0, 0, 0, 0.0), proton_at(1, 0, 0, 0.5), proton_at(0, 1, 0, 0.0)};
  // A momentum whose beta_z is exactly half of the fastest one: the edge of two slices.
  const double target = 0.5 * ps[1].get_Vx_Vy_Vz()[2];
  ParticleT edge = proton_at(0, 0, 1, target);
  for (int i = 0; i < 1000 && edge.get_Vx_Vy_Vz()[2] != target; ++i)
    edge.Pz = std::nextafter(edge.Pz, edge.get_Vx_Vy_Vz()[2] < target ? 1e9 : 0.0);
  ASSERT_EQ(edge.get_Vx_Vy_Vz()[2], target);
  ps.push_back(edge);
  const SpaceCharge_Field f(bunch_from(ps), 16, 16, 16, 2);
  const auto &slices = f.get_solver().get_slices();
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_DOUBLE_EQ(slices[0].moments[0][0] + slices[1].moments[0][0], 4.0);
  EXPECT_DOUBLE_EQ(slices[1].moments[0][0], 2.0);
}

// --- box, lab meshes and probes ---------------------------------------------------------------

TEST(FrozenField, BoxHasThreeMarginCellsAndQIntegratesToTheCharge)
{
  const std::vector<ParticleT> ps = gaussian(4000, 1.0, 2.0, 3.0, 0.3, 2.5, 3);
  const Bunch6dT b = bunch_from(ps);
  const SpaceCharge_Field f(b, 16, 20, 24, 1);
  const auto &s = f.get_solver();
  double lo[3] = {1e9, 1e9, 1e9}, hi[3] = {-1e9, -1e9, -1e9}, q_total = 0.0;
  for (const ParticleT &p : ps) {
    const double r[3] = {p.X, p.Y, p.Z};
    for (int c = 0; c < 3; ++c)
      lo[c] = std::min(lo[c], r[c]), hi[c] = std::max(hi[c], r[c]);
    q_total += p.Q * p.N;
  }
  const size_t N[3] = {16, 20, 24};
  for (size_t c = 0; c < 3; ++c) {
    const double h = (hi[c] - lo[c]) / double(N[c] - 7);  // the particles fill N - 7 cells
    EXPECT_NEAR(s.get_box_step()[c], h, 1e-12 * h);
    EXPECT_NEAR(s.get_box_origin()[c], lo[c] - 3.0 * h, 1e-9);
    EXPECT_NEAR(s.get_box_extent()[c], double(N[c] - 1) * h, 1e-9);
  }
  // The spline of the node charges keeps their sum (the margin nodes are empty), so the
  // density summed over the nodes times the cell volume is the bunch's charge.
  const V3 o = s.get_box_origin(), h = s.get_box_step();
  double integral = 0.0;
  for (size_t i = 0; i < 16; ++i)
    for (size_t j = 0; j < 20; ++j)
      for (size_t k = 0; k < 24; ++k)
        integral += f.get_Q(o[0] + double(i) * h[0], o[1] + double(j) * h[1], o[2] + double(k) * h[2]);
  EXPECT_NEAR(integral * h[0] * h[1] * h[2], q_total, 1e-9 * q_total);
  // Common velocity inside (the core nodes all hold charge), zero outside the box.
  const V3 V = f.get_V(0.0, 0.0, 0.0);
  EXPECT_NEAR(V[2], ps[0].get_Vx_Vy_Vz()[2], 1e-12);
  EXPECT_NEAR(V[0], 0.0, 1e-15);
  const double outside = o[2] + s.get_box_extent()[2] * (1.0 + 1e-9) + 1e-9;
  EXPECT_EQ(f.get_Q(0.0, 0.0, outside), 0.0);
  EXPECT_EQ(norm(f.get_V(0.0, 0.0, outside)), 0.0);
}

TEST(FrozenField, VectorProbesEqualPointProbesAtOneAndFourThreads)
{
  const SpaceCharge_Field f(bunch_from(gaussian(2000, 1.0, 1.0, 1.0, 0.2, 1.0, 4)), 16, 16, 16, 1);
  VectorNd x(50), y(50), z(50);
  for (int i = 0; i < 50; ++i)
    x[i] = -5.0 + 0.2 * i, y[i] = 0.1 * std::sin(i), z[i] = 0.05 * i;
  for (size_t threads : {1u, 4u}) {
    ThreadCount tc(threads);
    const VectorNd Q = f.get_Q(x, y, z);
    const MatrixNd V = f.get_V(x, y, z);
    ASSERT_EQ(Q.size(), 50);
    ASSERT_EQ(V.rows(), 50);
    ASSERT_EQ(V.cols(), 3);
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(Q[i], f.get_Q(x[i], y[i], z[i]));
      const V3 v = f.get_V(x[i], y[i], z[i]);
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(V(i, c), v[size_t(c)]);
    }
  }
  EXPECT_EQ(f.get_Q(VectorNd(), VectorNd(), VectorNd()).size(), 0);
  EXPECT_EQ(f.get_V(VectorNd(), VectorNd(), VectorNd()).cols(), 3);
  const std::string err = captured_errors([&] {
    EXPECT_THROW(f.get_Q(VectorNd(3), VectorNd(3), VectorNd(2)), Quolvar::EXCEPTION);
    EXPECT_THROW(f.get_V(VectorNd(3), VectorNd(2), VectorNd(3)), Quolvar::EXCEPTION);
  });
  EXPECT_NE(err.find("the vectors 'x', 'y', and 'z' must have the same number of elements."), std::string::npos);
}

// A field built on 1, 2 or 3 threads is the same to the bit, near the bunch and far from it
// (where the slices' multipole moments give it): every sum over the particles runs in an order
// that the thread count does not change.
TEST(FrozenField, BuiltOnAnyNumberOfThreadsToTheSameBits)
{
  std::vector<ParticleT> ps = gaussian(30000, 1.0, 1.5, 2.0, 0.2, 1.0, 9);
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> decades(0.0, 6.0);
  for (ParticleT &p : ps)  // charges over six decades: a regrouped sum shows in its last bits
    p.N = std::pow(10.0, decades(rng));
  const Bunch6dT bunch = bunch_from(ps);
  std::vector<std::vector<double>> fields;
  for (size_t threads : {1u, 2u, 3u}) {
    ThreadCount tc(threads);
    const SpaceCharge_Field f(bunch, 16, 16, 16, 1);
    std::vector<double> values;
    for (double r : {0.3, 2.0, 8.0, 40.0, 300.0}) {
      const auto [E, B] = f.get_field(r, 0.5 * r, -0.7 * r, 0.0);
      values.insert(values.end(), {f.get_Q(r, 0.5 * r, -0.7 * r), E[0], E[1], E[2], B[0], B[1], B[2]});
    }
    fields.push_back(values);
  }
  for (size_t k = 1; k < fields.size(); ++k)
    for (size_t i = 0; i < fields[0].size(); ++i)
      EXPECT_EQ(fields[k][i], fields[0][i]) << k + 1 << " threads, value " << i;
}

// --- degenerate bunches -----------------------------------------------------------------------

// One particle: the box is widened to 1 mm per axis; outside it the field is Coulomb's, inside
// it is finite.
TEST(FrozenField, OneParticleGivesItsCoulombFieldOutsideAndAFiniteFieldInside)
{
  const std::vector<ParticleT> ps = {proton_at(1.0, 2.0, 3.0, 0.0, 1e6)};
  const SpaceCharge_Field f(bunch_from(ps), 16, 16, 16, 1);
  EXPECT_NEAR(f.get_solver().get_box_extent()[0], 15.0 / 9.0, 1e-12);
  for (const V3 &r : {V3(11.0, 2.0, 3.0), V3(1.0, -3.0, 8.0), V3(4.0, 5.0, 6.0)}) {
    const auto [E, B] = f.get_field(r[0], r[1], r[2], 0.0);
    EXPECT_LT(rel_diff(E, uniform_motion_field(ps, r, 0.0).first), 1e-10);  // eps0/e to 10 digits
    EXPECT_EQ(norm(B), 0.0);
  }
  const auto [E, B] = f.get_field(1.2, 2.1, 3.05, 0.0);
  EXPECT_TRUE(std::isfinite(E[0]) && std::isfinite(E[1]) && std::isfinite(E[2]));
  EXPECT_GT(norm(E), 0.0);
}

// A flat sheet and a line: the flat axes are widened, so the field is finite and the Coulomb
// field holds outside the box.
TEST(FrozenField, BunchesWithoutExtentOnAnAxisGiveFiniteFields)
{
  std::vector<ParticleT> sheet, line;
  for (int i = 0; i < 20; ++i) {
    sheet.push_back(proton_at(0.1 * i, 0.05 * (i % 7), 0.0, 0.0));
    line.push_back(proton_at(0.0, 0.0, 0.1 * i, 0.0));
  }
  for (const auto &ps : {sheet, line}) {
    const SpaceCharge_Field f(bunch_from(ps), 16, 16, 16, 1);
    const V3 h = f.get_solver().get_box_step();
    EXPECT_GT(h[0] * h[1] * h[2], 0.0);
    const auto [Ein, Bin] = f.get_field(0.5, 0.0, 0.0, 0.0);
    EXPECT_TRUE(std::isfinite(norm(Ein)));
    const V3 r(30.0, -20.0, 10.0);
    EXPECT_LT(rel_diff(f.get_field(r[0], r[1], r[2], 0.0).first, uniform_motion_field(ps, r, 0.0).first), 1e-10);
  }
}

// No good particles: the empty field, no slices. A particle with a NaN position takes part in
// nothing (one warning).
TEST(FrozenField, LostAndNonFiniteParticlesTakeNoPart)
{
  ParticleT lost = proton_at(0, 0, 0, 0.1), dead = proton_at(1, 0, 0, 0.1), nan = proton_at(0, 0, 0, 0.1);
  lost.t_lost = 0.0;
  dead.lifetime = 0.0;
  nan.X = NAN;
  std::string warn;
  {
    std::unique_ptr<SpaceCharge_Field> f;
    warn = captured_errors([&] { f = std::make_unique<SpaceCharge_Field>(bunch_from({lost, dead, nan}), 16, 16, 16, 1); });
    EXPECT_TRUE(f->get_solver().is_empty());
    EXPECT_TRUE(f->get_solver().get_slices().empty());
    EXPECT_EQ(norm(f->get_field(0.0, 0.0, 0.0, 0.0).first), 0.0);
    EXPECT_EQ(f->get_Q(0.0, 0.0, 0.0), 0.0);
  }
  EXPECT_NE(warn.find("non-finite"), std::string::npos);
  // With good particles beside them, the box and the field are those of the good ones.
  const std::vector<ParticleT> good = {proton_at(0, 0, 0, 0.1), proton_at(1, 1, 1, 0.1)};
  const SpaceCharge_Field a(bunch_from({good[0], lost, nan, good[1], dead}), 16, 16, 16, 1);
  const SpaceCharge_Field b(bunch_from(good), 16, 16, 16, 1);
  EXPECT_EQ(a.get_solver().get_box_origin()[0], b.get_solver().get_box_origin()[0]);
  const auto Ea = a.get_field(0.3, 0.4, 0.5, 0.0).first, Eb = b.get_field(0.3, 0.4, 0.5, 0.0).first;
  EXPECT_EQ(Ea[0], Eb[0]);
  EXPECT_EQ(Ea[2], Eb[2]);
}

// --- physics: the field against direct sums ----------------------------------------------------

// Lab field of a Gaussian bunch of charge q [e] that is round (sigma [mm]) in its rest frame,
// moving with beta_z: in the rest frame E'(r') = q/(4 pi eps0 r'^2) [erf(r'/(sqrt2 sigma)) -
// sqrt(2/pi) (r'/sigma) exp(-r'^2/(2 sigma^2))] r'/r', with r' = (x, y, gamma z); in the lab
// E_perp = gamma E'_perp, E_z = E'_z, B = beta x E / c.
std::pair<V3, V3> round_gaussian_field(double q, double sigma, double beta_z, const V3 &r)
{
  const double gamma = 1.0 / std::sqrt(1.0 - beta_z * beta_z);
  const V3 rr(r[0], r[1], gamma * r[2]);
  const double d = norm(rr), x = d / sigma;
  const double enclosed = std::erf(x / std::sqrt(2.0)) - std::sqrt(2.0 / M_PI) * x * std::exp(-0.5 * x * x);
  const V3 Er = (q * coulomb_1e_1mm * enclosed / (d * d * d)) * rr;
  const V3 E(gamma * Er[0], gamma * Er[1], Er[2]);
  return {E, cross(V3(0.0, 0.0, beta_z), E) / c_light};
}

struct FieldCase {
  const char *name;
  double beta_a, beta_b;  // beta_z of the two halves of the bunch
  size_t slices;
};
class FrozenFieldPhysics : public ::testing::TestWithParam<FieldCase> {};

// A Gaussian bunch at rest, moving at gamma 3, and made of two halves at different speeds (one
// slice each). Inside the box the mesh field follows the field of the Gaussian the particles
// were drawn from; outside it the near sums equal the direct sum over the same particles and the
// multipoles agree with it to their truncation; B = beta x E / c for a slice whose particles
// share its speed.
TEST_P(FrozenFieldPhysics, FieldMatchesGaussianAndDirectSumReferences)
{
  const FieldCase &c = GetParam();
  const double sigma = 1.0, q_half = 1e8;  // [mm], [e]
  const size_t n_half = 10000;
  auto half = [&](double beta_z, unsigned seed) {
    const double gamma = 1.0 / std::sqrt(1.0 - beta_z * beta_z);
    return gaussian(n_half, sigma, sigma, sigma / gamma, beta_z, q_half / double(n_half), seed);
  };
  const std::vector<ParticleT> a = half(c.beta_a, 5), b = half(c.beta_b, 15);
  std::vector<ParticleT> ps = a;
  ps.insert(ps.end(), b.begin(), b.end());
  const SpaceCharge_Field f(bunch_from(ps), 32, 32, 32, c.slices);
  ASSERT_EQ(f.get_solver().get_slices().size(), c.slices);
  const bool common = c.beta_a == c.beta_b;
  const V3 beta(0.0, 0.0, c.beta_a);
  // Inside: points at about 2 sigma (in the rest frame), where the field is strong. Tolerance:
  // the sampling noise of 2 x 10^4 particles (about 1 % of the field there) and the smoothing of
  // the mesh, cells of about sigma/4, by the cloud-in-cell deposit and the spline of the
  // potential samples (3 to 4 % low at 32^3, under 1 % at 64^3).
  double worst_E = 0.0, worst_B = 0.0;
  for (const V3 &u : {V3(2.2, 0.0, 0.0), V3(0.0, 2.0, 0.0), V3(0.0, 0.0, 2.2), V3(1.2, 1.2, -1.2), V3(-1.3, 1.5, 1.0)}) {
    const V3 r(u[0], u[1], u[2] * std::sqrt(1.0 - c.beta_a * c.beta_a));  // u: rest-frame offset of half a
    const auto fa = round_gaussian_field(q_half, sigma, c.beta_a, r);
    const auto fb = round_gaussian_field(q_half, sigma, c.beta_b, r);
    const V3 E_ref = fa.first + fb.first, B_ref = fa.second + fb.second;
    const auto [E, B] = f.get_field(r[0], r[1], r[2], 0.0);
    worst_E = std::max(worst_E, rel_diff(E, E_ref));
    const double B_scale = std::max(c.beta_a, c.beta_b) * norm(E_ref) / c_light;  // |beta x E|/c at most
    if (B_scale > 0.0)
      worst_B = std::max(worst_B, norm(B - B_ref) / B_scale);
    else
      EXPECT_EQ(norm(B), 0.0);
    if (common)  // rest-frame currents vanish up to rounding
      EXPECT_LT(norm(B - cross(beta, E) / c_light), 1e-9 * norm(E) / c_light);
  }
  EXPECT_LT(worst_E, 0.06);
  EXPECT_LT(worst_B, 0.06);
  // Outside: near points (the near zone's mesh, whose cells are about twice the bunch mesh's,
  // where the field is smooth: the spline's error there is below 1e-3) and far points
  // (multipoles of degree <= 6, several bunch radii away: truncation below 1e-6).
  auto direct = [&](const V3 &r) {
    const auto fa = uniform_motion_field(a, r, c.beta_a), fb = uniform_motion_field(b, r, c.beta_b);
    return std::make_pair(fa.first + fb.first, fa.second + fb.second);
  };
  const V3 ext = f.get_solver().get_box_extent(), o = f.get_solver().get_box_origin();
  struct Probe {
    V3 r;
    double tol;
  };
  for (const Probe &p : {Probe{V3(o[0] - 0.3, 0.0, 0.0), 1e-3}, Probe{V3(0.0, o[1] + ext[1] + 0.2, 0.0), 1e-3},
                         Probe{V3(40.0, -30.0, 20.0), 1e-6}, Probe{V3(0.0, 0.0, o[2] + ext[2] + 60.0), 1e-6}}) {
    const auto [E, B] = f.get_field(p.r[0], p.r[1], p.r[2], 0.0);
    const auto ref = direct(p.r);
    EXPECT_LT(rel_diff(E, ref.first), p.tol) << p.r[0] << " " << p.r[1] << " " << p.r[2];
    EXPECT_LE(norm(B - ref.second), p.tol * norm(ref.second)) << p.r[0] << " " << p.r[1] << " " << p.r[2];
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, FrozenFieldPhysics,
                         ::testing::Values(FieldCase{"at_rest", 0.0, 0.0, 1},
                                           FieldCase{"gamma_3", std::sqrt(8.0) / 3.0, std::sqrt(8.0) / 3.0, 1},
                                           FieldCase{"two_speeds_two_slices", 0.3, 0.5, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// Across the face of the bunch's box the field passes from the bunch's mesh to the near zone's
// without a jump, for every kernel: both solve the same potential, on cells of different sizes.
TEST(FrozenFieldPhysics, FieldIsContinuousAcrossTheBoxFace)
{
  const std::vector<ParticleT> ps = gaussian(20000, 1.0, 1.0, 3.0, 0.0, 1e4, 7);
  const Bunch6dT bunch = bunch_from(ps);
  const SpaceCharge_Field free(bunch, 32, 32, 32, 1);
  const SpaceCharge_Field_LongCylinder pipe(bunch, 32, 32, 32, 1, 0.008);
  const SpaceCharge_Field_HorizontalPlates plates(bunch, 32, 32, 32, 1, 0.008);
  auto check = [&](const auto &f, const char *name) {
    SCOPED_TRACE(name);
    const V3 o = f.get_solver().get_box_origin(), ext = f.get_solver().get_box_extent(), h = f.get_solver().get_box_step();
    const double eps = 1e-9 * ext[0];
    struct Face { V3 inside, outside; };
    // The box's faces, and the surfaces one and a half cells inside them where the bunch's mesh
    // hands over to the near zone's.
    const double in = 1.5;
    const Face faces[] = {
      {V3(o[0] + eps, 0.3, 0.5), V3(o[0] - eps, 0.3, 0.5)},
      {V3(0.2, o[1] + ext[1] - eps, -1.0), V3(0.2, o[1] + ext[1] + eps, -1.0)},
      {V3(0.4, -0.3, o[2] + eps), V3(0.4, -0.3, o[2] - eps)},
      {V3(o[0] + in * h[0] + eps, 0.3, 0.5), V3(o[0] + in * h[0] - eps, 0.3, 0.5)},
      {V3(0.2, o[1] + ext[1] - in * h[1] - eps, -1.0), V3(0.2, o[1] + ext[1] - in * h[1] + eps, -1.0)},
      {V3(0.4, -0.3, o[2] + in * h[2] + eps), V3(0.4, -0.3, o[2] + in * h[2] - eps)},
    };
    // The scale: the field at the box's side faces, near its strongest outside the bunch.
    const double scale = std::max(norm(f.get_field(faces[0].inside[0], faces[0].inside[1], faces[0].inside[2], 0.0).first),
                                  norm(f.get_field(faces[1].inside[0], faces[1].inside[1], faces[1].inside[2], 0.0).first));
    for (const Face &c : faces) {
      const V3 Ein = f.get_field(c.inside[0], c.inside[1], c.inside[2], 0.0).first;
      const V3 Eout = f.get_field(c.outside[0], c.outside[1], c.outside[2], 0.0).first;
      // The two meshes' cubic splines differ by their discretisation: 2 % of the field's scale.
      EXPECT_LT(norm(Ein - Eout), 0.02 * scale) << c.inside[0] << " " << c.inside[1] << " " << c.inside[2];
    }
  };
  check(free, "free space");
  check(pipe, "pipe");
  check(plates, "plates");
}

// A long bunch displaced from the axis of a pipe, or toward a plate, has the field of its images
// in the frozen field too: at the bunch's centre (its own field cancels there) the pipe or plates
// field less the free one is lambda d / (2 pi eps0 (R^2 - d^2)) for the pipe and
// (lambda / (8 eps0 h)) tan(pi d / (2h)) between plates, lambda the line density, in the lab at
// gamma 2 times gamma (the transverse field of a boosted slice).
TEST(FrozenFieldPhysics, DisplacedLongBunchFeelsTheWallsImages)
{
  const double R = 5.0, length = 400.0, Qtot = 1e9, sigma = 0.1, beta = std::sqrt(3.0) / 2.0;  // gamma 2
  const double lambda = Qtot / length;  // [e/mm] lab
  for (const double ratio : {0.1, 0.2, 0.4}) {
    for (const bool plates : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "d = " << ratio << (plates ? " h between plates" : " R in a pipe"));
      const double d = ratio * R;
      std::mt19937_64 rng(9);
      std::normal_distribution<double> g(0.0, 1.0);
      std::vector<ParticleT> ps;
      for (int i = 0; i < 4000; ++i) {  // pairs mirrored through the beam's axis, evenly along z
        const double x = sigma * g(rng), y = sigma * g(rng), zz = ((i + 0.5) / 4000.0 - 0.5) * length;
        ps.push_back(proton_at(plates ? x : d + x, plates ? d + y : y, zz, beta, Qtot / 8000.0));
        ps.push_back(proton_at(plates ? -x : d - x, plates ? d - y : -y, -zz, beta, Qtot / 8000.0));
      }
      const Bunch6dT b = bunch_from(ps);
      const SpaceCharge_Field free(b, 32, 32, 32, 1);
      const double at_x = plates ? 0.0 : d, at_y = plates ? d : 0.0;
      const V3 E0 = free.get_field(at_x, at_y, 0.0, 0.0).first;
      V3 E;
      double expected;
      const double line = 2.0 * coulomb_1e_1mm * lambda;  // [V/m mm] field of the line at 1 mm: 2 lambda / (4 pi eps0)
      if (plates) {
        const SpaceCharge_Field_HorizontalPlates f(b, 32, 32, 32, 1, R / 1000.0);
        E = f.get_field(at_x, at_y, 0.0, 0.0).first;
        expected = line * M_PI / (4.0 * R) * std::tan(M_PI * d / (2.0 * R));
      } else {
        const SpaceCharge_Field_LongCylinder f(b, 32, 32, 32, 1, R / 1000.0);
        E = f.get_field(at_x, at_y, 0.0, 0.0).first;
        expected = line * d / (R * R - d * d);
      }
      // The rest frame's line density is lambda / gamma, its transverse field gamma times that in
      // the lab: the lab image field is the one of lambda. A bunch 80 radii long is a line to
      // 1e-3 at its centre (its line density is even along z, so no sampling noise there); 5 %
      // leaves room for the mesh.
      const V3 dE = E - E0;
      EXPECT_NEAR(dE[plates ? 1 : 0] / expected, 1.0, 0.05);
      EXPECT_LT(std::fabs(dE[plates ? 0 : 1]), 0.02 * expected);
    }
  }
}

// The Lorentz force of the frozen field on co-moving particles against the pair-sum engine.
TEST(FrozenFieldPhysics, ForceOnCoMovingParticlesMatchesThePairSumEngine)
{
  const double beta_z = std::sqrt(8.0) / 3.0;  // gamma 3
  const std::vector<ParticleT> ps = gaussian(4000, 1.0, 1.0, 1.5, beta_z, 1e5, 6);
  const Bunch6dT b = bunch_from(ps);
  const SpaceCharge_Field f(b, 32, 32, 32, 1);
  SpaceCharge_P2P p2p;
  MatrixNd F;
  p2p.compute_force(F, b, ParticleSelector());
  constexpr double MeV_per_eV = 1e-6;
  double radial = 0.0, radial_ref = 0.0, transverse_sq = 0.0;
  for (size_t i = 0; i < ps.size(); ++i) {
    const ParticleT &p = ps[i];
    const double r = std::hypot(p.X, p.Y, p.Z / 1.5);
    if (r < 1.0 || r > 2.0)
      continue;  // where the field is strong and smooth
    const auto [E, B] = f.get_field(p.X, p.Y, p.Z, 0.0);
    const V3 force = (p.Q * MeV_per_eV) * (E + cross(p.get_Vx_Vy_Vz(), c_light * B));  // [MeV/m]
    const V3 ref(F(Eigen::Index(i), 0), F(Eigen::Index(i), 1), F(Eigen::Index(i), 2));
    // Outward direction in the rest frame of the (round) bunch.
    const V3 n = V3(p.X, p.Y, p.Z / 1.5) / r;
    radial += dot(force, n);
    radial_ref += dot(ref, n);
    transverse_sq += norm_sqr(ref);
  }
  // Summed over the shell, the granular part of the pair forces (the nearest neighbours of each
  // particle) averages out; what remains is the smooth force. The mesh (cells of about sigma/4)
  // smooths the charge twice, by the cloud-in-cell deposit and by the spline of the potential
  // samples, which lowers the field at 1 to 2 sigma by a few %.
  ASSERT_GT(radial_ref, 0.0);
  EXPECT_NEAR(radial / radial_ref, 1.0, 0.05);
}

// At gamma >= 10^4 a slice is a stack of line charges outside the box: the field is that of the
// two-dimensional charges of the nearest plane, and Ez = 0.
TEST(FrozenFieldPhysics, UltraRelativisticSliceGivesTheLineChargeFieldOfItsPlane)
{
  const double gamma = 2e4, beta_z = std::sqrt(1.0 - 1.0 / (gamma * gamma));
  std::vector<ParticleT> ps;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> g(0.0, 1.0);
  for (int i = 0; i < 2000; ++i)
    ps.push_back(proton_at(0.5 * g(rng), 0.5 * g(rng), 2.0 * g(rng), beta_z, 1e3));
  const SpaceCharge_Field f(bunch_from(ps), 16, 16, 16, 1);
  const auto &s = f.get_solver();
  ASSERT_FALSE(s.get_slices()[0].plane_sources.empty());
  const double hz = s.get_box_step()[2], z0 = s.get_box_origin()[2];
  for (const V3 &r : {V3(10.0, 0.0, 0.3), V3(-3.0, 4.0, -1.0), V3(0.0, s.get_box_origin()[1] - 0.1, 0.0)}) {
    const long k = std::lround((r[2] - z0) / hz);
    // Reference: the plane's charges as lines of density q/hz: E = 2 lambda/(4 pi eps0 d).
    V3 E_ref;
    for (const ParticleT &p : ps)
      if (std::lround((p.Z - z0) / hz) == k) {
        const double dx = r[0] - p.X, dy = r[1] - p.Y, d2 = dx * dx + dy * dy;
        E_ref += (2.0 * p.Q * p.N / hz * coulomb_1e_1mm / d2) * V3(dx, dy, 0.0);
      }
    const auto [E, B] = f.get_field(r[0], r[1], r[2], 0.0);
    EXPECT_LT(rel_diff(E, E_ref), 1e-3);  // multipoles of degree <= 6 just beyond 1.25 plane radii
    EXPECT_EQ(E[2], 0.0);
    EXPECT_LT(norm(B - cross(V3(0, 0, beta_z), E) / c_light), 1e-12 * norm(E) / c_light);
  }
}

// The pipe and plate kernels approach free space as their walls move away.
TEST(FrozenFieldPhysics, PipeAndPlatesApproachFreeSpaceAsTheWallsRecede)
{
  const Bunch6dT b = bunch_from(gaussian(4000, 1.0, 1.0, 1.0, 0.0, 1e4, 8));
  const SpaceCharge_Field free(b, 16, 16, 16, 1);
  const V3 r(1.5, 0.7, 0.3);
  const V3 E0 = free.get_field(r[0], r[1], r[2], 0.0).first;
  double last_pipe = 1e9, last_plates = 1e9;
  for (double wall : {0.012, 0.05, 1.0}) {  // [m]
    const SpaceCharge_Field_LongCylinder pipe(b, 16, 16, 16, 1, wall);
    const SpaceCharge_Field_HorizontalPlates plates(b, 16, 16, 16, 1, wall);
    const double dp = rel_diff(pipe.get_field(r[0], r[1], r[2], 0.0).first, E0);
    const double dh = rel_diff(plates.get_field(r[0], r[1], r[2], 0.0).first, E0);
    EXPECT_LT(dp, last_pipe);
    EXPECT_LT(dh, last_plates);
    last_pipe = dp, last_plates = dh;
  }
  EXPECT_LT(last_pipe, 1e-4);  // walls at 1 m, 1000 sigma away
  EXPECT_LT(last_plates, 1e-4);
}

// --- beyond the near zone: screening by the grounded walls ------------------------------------

namespace {
  // Positive zeros of J_m below x_max, by scanning for sign changes and bisecting.
  std::vector<double> bessel_zeros(int m, double x_max)
  {
    std::vector<double> out;
    const double step = 0.05;
    double a = 0.5 * step, fa = std::cyl_bessel_j(double(m), a);
    for (double b = a + step; b < x_max; b += step) {
      const double fb = std::cyl_bessel_j(double(m), b);
      if ((fa < 0.0) != (fb < 0.0)) {
        double lo = b - step, hi = b;
        for (int it = 0; it < 60; ++it) {
          const double mid = 0.5 * (lo + hi);
          ((std::cyl_bessel_j(double(m), mid) < 0.0) == (std::cyl_bessel_j(double(m), lo) < 0.0) ? lo : hi) = mid;
        }
        out.push_back(0.5 * (lo + hi));
      }
      a = b, fa = fb;
    }
    return out;
  }

  // Potential [1/mm per e, as 1/(4 pi r) in free space] of point charges q at rest-frame points
  // inside a grounded pipe of radius R about the z axis, by its Bessel series summed directly over
  // all modes with j_mn < 70 (at |z - z'| >= R/2 the first left out is below e^-35).
  struct PipeSeries {
    double R;
    struct Mode { int m; double k, norm; };
    std::vector<Mode> modes;
    explicit PipeSeries(double R_) : R(R_)
    {
      for (int m = 0; m < 70; ++m)
        for (double j : bessel_zeros(m, 70.0)) {
          const double J1 = std::cyl_bessel_j(double(m + 1), j), k = j / R;
          modes.push_back({m, k, (m == 0 ? 1.0 : 2.0) / (2.0 * M_PI * k * R * R * J1 * J1)});
        }
    }
    double potential(const std::vector<V3> &src, const std::vector<double> &q, const V3 &r) const
    {
      const double rho = std::hypot(r[0], r[1]), phi = std::atan2(r[1], r[0]);
      double sum = 0.0;
      for (size_t i = 0; i < src.size(); ++i) {
        const double rho_i = std::hypot(src[i][0], src[i][1]), phi_i = std::atan2(src[i][1], src[i][0]);
        const double dz = std::fabs(r[2] - src[i][2]);
        for (const Mode &md : modes)
          sum += q[i] * md.norm * std::cyl_bessel_j(double(md.m), md.k * rho) * std::cyl_bessel_j(double(md.m), md.k * rho_i) *
                 std::cos(md.m * (phi - phi_i)) * std::exp(-md.k * dz);
      }
      return sum;
    }
    // Rest-frame E' [V/m] of charges q [e]: minus the central-difference gradient.
    V3 field(const std::vector<V3> &src, const std::vector<double> &q, const V3 &r) const
    {
      const double d = 1e-4 * R;
      V3 E;
      for (size_t c = 0; c < 3; ++c) {
        V3 a = r, b = r;
        a[c] += d, b[c] -= d;
        E[c] = -(potential(src, q, a) - potential(src, q, b)) / (2.0 * d);
      }
      return (4.0 * M_PI * coulomb_1e_1mm) * E;
    }
  };
}

// Beyond the near zone inside a pipe the field is that of the grounded pipe (exponentially
// screened along z), not free-space Coulomb, ahead of and behind compact and long bunches, at
// rest and moving; the reference sums the pipe's Bessel series directly over the particles.
TEST(FrozenFieldPhysics, PipeFieldBeyondTheNearZoneIsTheGroundedPipesSeries)
{
  const double R = 5.0;  // [mm]
  const PipeSeries pipe(R);
  struct Case {
    double sx, sz, xoff, beta;
    std::vector<V3> points;  // lab, beyond the near zone
  };
  const std::vector<Case> cases = {
    {1.0, 1.0, 0.0, 0.0, {{0, 0, 9}, {2, 1, 12}, {0, -3.5, -15}, {1, 1, 25}}},
    {1.0, 1.0, 1.0, 0.0, {{0, 0, -10}, {3, 0, 14}, {-2, 2, 20}}},
    {0.8, 0.8, 0.0, 0.6, {{0, 0, 8}, {1.5, -1, -11}, {0, 3, 16}}},
    {0.8, 8.0, 0.0, 0.0, {{0, 0, 48}, {2, 2, -50}, {0, 3.5, 60}}},
  };
  for (const Case &c : cases) {
    std::vector<ParticleT> ps = gaussian(48, c.sx, c.sx, c.sz, c.beta, 1e5, 21);
    for (ParticleT &p : ps)
      p.X += c.xoff;
    const SpaceCharge_Field_LongCylinder f(bunch_from(ps), 16, 16, 16, 1, R * m_per_mm);
    const double gamma = 1.0 / std::sqrt(1.0 - c.beta * c.beta);
    const auto [src, q] = rest_sources(ps, gamma);
    const auto &sl = f.get_solver().get_slices().front();
    for (const V3 &r : c.points) {
      ASSERT_FALSE(in_near_zone(sl, r)) << "the point must lie beyond the near zone " << r[2] << " " << sl.near_origin[2] << " " << sl.near_extent[2];
      const V3 Er = pipe.field(src, q, V3(r[0], r[1], gamma * r[2]));
      const V3 E_ref(gamma * Er[0], gamma * Er[1], Er[2]);
      const auto [E, B] = f.get_field(r[0], r[1], r[2], 0.0);
      // Modes kept to 1e-7 of the lowest; the reference's difference step adds ~1e-8.
      EXPECT_LT(rel_diff(E, E_ref), 1e-5) << "case sz " << c.sz << " beta " << c.beta << " at z " << r[2];
      EXPECT_LT(norm(B - cross(V3(0, 0, c.beta), E) / c_light), 1e-9 * norm(E) / c_light + 1e-300);
    }
  }
}

// A grounded conductor leaves no field in or behind it beyond the near zone (slow and
// ultra-relativistic slices), and along a pipe the field dies as the lowest mode, exp(-2.405 z'/R).
TEST(FrozenFieldPhysics, GroundedWallsScreenTheFieldBeyondTheNearZone)
{
  const std::vector<ParticleT> ps = gaussian(400, 1.0, 1.0, 1.0, 0.0, 1e5, 22);
  const SpaceCharge_Field_LongCylinder pipe(bunch_from(ps), 16, 16, 16, 1, 5e-3);
  const SpaceCharge_Field_HorizontalPlates plates(bunch_from(ps), 16, 16, 16, 1, 5e-3);
  for (const V3 &r : {V3(5.0, 0.0, 8.0), V3(0.0, -6.0, 0.0), V3(4.0, 4.0, -20.0)})
    EXPECT_EQ(norm(pipe.get_field(r[0], r[1], r[2], 0.0).first), 0.0);
  for (const V3 &r : {V3(0.0, 5.0, 0.0), V3(30.0, -7.0, 1.0), V3(0.0, 6.0, -40.0)})
    EXPECT_EQ(norm(plates.get_field(r[0], r[1], r[2], 0.0).first), 0.0);
  // Ultra-relativistic: beyond the pipe wall, within the bunch's planes.
  const std::vector<ParticleT> fast = gaussian(400, 1.0, 1.0, 1.0, 1.0 - 1e-9, 1e5, 23);
  const SpaceCharge_Field_LongCylinder pipe_fast(bunch_from(fast), 16, 16, 16, 1, 5e-3);
  EXPECT_EQ(norm(pipe_fast.get_field(6.0, 0.0, 0.0, 0.0).first), 0.0);
  EXPECT_GT(norm(pipe_fast.get_field(4.0, 0.0, 0.0, 0.0).first), 0.0);
  // Along the axis, ratio of fields one R apart: exp(-2.405) of the lowest mode (next mode
  // exp(-3.83) relative: below 1e-4 at 3 R).
  const double E1 = norm(pipe.get_field(0.0, 0.0, 15.0, 0.0).first), E2 = norm(pipe.get_field(0.0, 0.0, 20.0, 0.0).first);
  EXPECT_NEAR(E2 / E1, std::exp(-2.404825557695773), 1e-4);
}

// An ultra-relativistic bunch midway between plates: beyond the box each plane's lines feel
// their images (reference: the plates' two-dimensional mode series, sum over n of
// sin(k_n (y + h)) sin(k_n (y' + h)) exp(-k_n |x - x'|)/(2 k_n h), k_n = n pi/(2h), exact and
// fast beside the sources), and beyond the plates there is no field.
TEST(FrozenFieldPhysics, UltraRelativisticLinesBetweenPlatesFeelTheirImages)
{
  const double gamma = 2e4, beta_z = std::sqrt(1.0 - 1.0 / (gamma * gamma)), h = 3.0;  // [mm]
  std::vector<ParticleT> ps;
  std::mt19937_64 rng(8);
  std::normal_distribution<double> g(0.0, 1.0);
  for (int i = 0; i < 1000; ++i)
    ps.push_back(proton_at(0.3 * g(rng), 0.3 * g(rng), 2.0 * g(rng), beta_z, 1e3));
  const SpaceCharge_Field_HorizontalPlates f(bunch_from(ps), 16, 16, 16, 1, h * m_per_mm);
  const auto &s = f.get_solver();
  const double hz = s.get_box_step()[2], z0 = s.get_box_origin()[2];
  for (const V3 &r : {V3(4.0, 0.5, 0.3), V3(6.0, -1.0, -1.0), V3(-9.0, 2.0, 0.5)}) {
    const long k = std::lround((r[2] - z0) / hz);
    V3 E_ref;
    for (const ParticleT &p : ps)
      if (std::lround((p.Z - z0) / hz) == k)
        for (int n = 1; n <= 200; ++n) {
          const double kn = n * M_PI / (2.0 * h), dx = r[0] - p.X;
          const double e = std::exp(-kn * std::fabs(dx)) / (2.0 * kn * h) * std::sin(kn * (p.Y + h));
          // -grad of the series term, times the line density q/hz and e/eps0 = 4 pi coulomb_1e_1mm.
          const double w = 4.0 * M_PI * coulomb_1e_1mm * p.Q * p.N / hz;
          E_ref += w * V3(std::copysign(kn, dx) * e * std::sin(kn * (r[1] + h)), -kn * e * std::cos(kn * (r[1] + h)), 0.0);
        }
    const V3 E = f.get_field(r[0], r[1], r[2], 0.0).first;
    // Only the plane's charge is imaged; its quadrupole, (0.3/3)^2 = 1 % of it, has no images.
    EXPECT_LT(rel_diff(E, E_ref), 0.02) << "x " << r[0] << " E " << E[0] << " " << E[1] << " ref " << E_ref[0] << " " << E_ref[1];
  }
  EXPECT_EQ(norm(f.get_field(0.0, 3.5, 0.0, 0.0).first), 0.0);
  EXPECT_EQ(norm(f.get_field(0.5, -3.0, 1.0, 0.0).first), 0.0);
}

// Between grounded plates, beyond a compact bunch's near zone, the field is that of the plates:
// reference, the plates' mode series summed directly over the particles, sum over n <= 60 of
// sin(k_n (y + h)) sin(k_n (y' + h)) K0(k_n d)/(2 pi h) (rest frame; d the distance in (x, z')),
// differentiated by central differences.
TEST(FrozenFieldPhysics, PlatesFieldBeyondTheNearZoneIsThePlatesSeries)
{
  const double h = 3.0;  // [mm]
  auto potential = [&](const std::vector<V3> &src, const std::vector<double> &q, const V3 &r) {
    double sum = 0.0;
    for (size_t i = 0; i < src.size(); ++i) {
      const double d = std::hypot(r[0] - src[i][0], r[2] - src[i][2]);
      for (int n = 1; n <= 60; ++n) {
        const double k = n * M_PI / (2.0 * h);
        sum += q[i] * std::sin(k * (r[1] + h)) * std::sin(k * (src[i][1] + h)) * std::cyl_bessel_k(0.0, k * d) / (2.0 * M_PI * h);
      }
    }
    return sum;
  };
  struct Case {
    double sigma, yoff, beta;
    std::vector<V3> points;  // lab
  };
  const std::vector<Case> cases = {
    {0.5, 0.0, 0.0, {{4.5, 0.5, 0}, {0, 1, 5}, {-3.5, -1, -3.5}, {8, 0, 3}}},
    {0.5, 0.8, 0.0, {{4.5, 0.0, 1}, {-6, 2, 0}}},
    {0.4, 0.0, 0.6, {{4, 0.5, 0}, {1, -1, 5}}},
  };
  for (const Case &c : cases) {
    std::vector<ParticleT> ps = gaussian(40, c.sigma, c.sigma, c.sigma, c.beta, 1e5, 31);
    for (ParticleT &p : ps)
      p.Y += c.yoff;
    const SpaceCharge_Field_HorizontalPlates f(bunch_from(ps), 16, 16, 16, 1, h * m_per_mm);
    const double gamma = 1.0 / std::sqrt(1.0 - c.beta * c.beta);
    const auto [src, q] = rest_sources(ps, gamma);
    const auto &sl = f.get_solver().get_slices().front();
    for (const V3 &r : c.points) {
      ASSERT_FALSE(in_near_zone(sl, r)) << "the point must lie beyond the near zone";
      const V3 rr(r[0], r[1], gamma * r[2]);
      const double step = 1e-4 * h;
      V3 Er;
      for (size_t a = 0; a < 3; ++a) {
        V3 p1 = rr, p2 = rr;
        p1[a] += step, p2[a] -= step;
        Er[a] = -(potential(src, q, p1) - potential(src, q, p2)) / (2.0 * step) * 4.0 * M_PI * coulomb_1e_1mm;
      }
      const V3 E_ref(gamma * Er[0], gamma * Er[1], Er[2]);
      const V3 E = f.get_field(r[0], r[1], r[2], 0.0).first;
      // Modes and orders kept to 1e-7 of the first; the reference's difference step adds ~1e-8.
      EXPECT_LT(rel_diff(E, E_ref), 1e-5) << "sigma " << c.sigma << " beta " << c.beta << " at " << r[0] << " " << r[1] << " " << r[2];
    }
  }
}

// Across the near zone's face along the pipe the field is continuous (long bunch on the axis,
// whose near zone ends more than R/2 beyond its particles, where the pipe's modes serve), and the
// mode sum is smooth there: its derivative along z matches a finite difference.
TEST(FrozenFieldPhysics, PipeFieldIsContinuousAcrossTheNearZoneFace)
{
  const std::vector<ParticleT> ps = gaussian(4000, 0.8, 0.8, 6.0, 0.0, 1e5, 24);
  const SpaceCharge_Field_LongCylinder f(bunch_from(ps), 16, 16, 32, 1, 5e-3);
  const auto &sl = f.get_solver().get_slices().front();
  const double z_face = sl.near_origin[2] + sl.near_extent[2] - 1.5 * sl.near_step[2], eps = 1e-6;
  for (const double rho : {0.0, 1.5, 3.0}) {
    const V3 in = f.get_field(rho, 0.0, z_face - eps, 0.0).first, out = f.get_field(rho, 0.0, z_face + eps, 0.0).first;
    EXPECT_LT(rel_diff(in, out), 0.02) << "rho " << rho;  // as at the box face
    // One R farther the field has fallen as the lowest mode, by exp(-2.405); the next mode of a
    // centred bunch (j = 5.520) is down by ~e^-4.7, about 1 %, at the face, hence 3 %.
    const V3 far = f.get_field(rho, 0.0, z_face + 5.0, 0.0).first;
    EXPECT_NEAR(norm(far) / norm(out), std::exp(-2.404825557695773), 0.03 * std::exp(-2.404825557695773)) << "rho " << rho;
  }
}

// --- element side -------------------------------------------------------------------------------

TEST(FrozenFieldElement, CloneIsAnIndependentCopyOfTheSameClassOwningItsEffects)
{
  auto src = std::make_shared<SpaceCharge_Field_LongCylinder>(bunch_from(gaussian(500, 1, 1, 1, 0.3, 1e3, 9)), 16, 16,
                                                              16, 2, 0.02);
  src->add_collective_effect(std::make_shared<ConstantForceEffect>());
  std::shared_ptr<Element> cl = src->clone();
  auto typed = std::dynamic_pointer_cast<SpaceCharge_Field_LongCylinder>(cl);
  ASSERT_TRUE(typed);
  EXPECT_NE(dynamic_cast<Boundless *>(cl.get()), nullptr);
  EXPECT_DOUBLE_EQ(typed->get_aperture(), 0.02);
  EXPECT_EQ(cl->get_collective_effects()[0]->owner.lock(), cl);
  EXPECT_NE(cl->get_collective_effects()[0], src->get_collective_effects()[0]);
  for (const V3 &r : {V3(0.2, 0.1, 0.0), V3(20.0, 0.0, 0.0)}) {
    const auto a = src->get_field(r[0], r[1], r[2], 0.0), b = cl->get_field(r[0], r[1], r[2], 0.0);
    EXPECT_EQ(a.first[0], b.first[0]);
    EXPECT_EQ(a.second[1], b.second[1]);
    EXPECT_EQ(src->get_Q(r[0], r[1], r[2]), typed->get_Q(r[0], r[1], r[2]));
  }
  const V3 before = cl->get_field(0.2, 0.1, 0.0, 0.0).first;
  src.reset();  // the clone shares nothing with its source
  EXPECT_EQ(cl->get_field(0.2, 0.1, 0.0, 0.0).first[0], before[0]);
}

TEST(FrozenFieldElement, VisitorsSeeAPlainElement)
{
  struct Count : Visitor {
    int elements = 0, time_dependent = 0;
    void visit(Element *) override { ++elements; }
    void visit(TimeDependent_Field *) override { ++time_dependent; }
  } v;
  SpaceCharge_Field_HorizontalPlates f;
  static_cast<Element &>(f).accept_(v);
  EXPECT_EQ(v.elements, 1);
  EXPECT_EQ(v.time_dependent, 0);
}

// A proton crossing the core of a bunch at rest, the frozen field placed in a volume: the field
// is static and, inside the box, the gradient of the bunch's potential, so kinetic plus
// potential energy is conserved while the proton is slowed by the positive charge.
TEST(FrozenFieldElement, ParticleTrackedThroughTheFieldInAVolumeConservesEnergy)
{
  const std::vector<ParticleT> ps = gaussian(4000, 1.0, 1.0, 1.0, 0.0, 1e6, 10);  // about 4.6 kV at the centre
  auto f = std::make_shared<SpaceCharge_Field>(bunch_from(ps), 16, 16, 16, 1);
  const auto &s = f->get_solver();
  Volume v;
  v.add(f, 0.0, 0.0, 0.0);
  TrackingOptions o;
  o.odeint_algorithm = "rk4";
  o.dt_mm = 2.0;
  o.t_max_mm = 560.0;  // about 3 mm of path: the proton ends near the centre
  ParticleT p = proton_at(0.5, 0.2, -3.0, 0.0);
  p.Pz = 5.0;  // [MeV/c] 13 keV of kinetic energy
  constexpr double V_per_mesh_unit = 1.0 / (TSpaceCharge_Field<GreensFunction::IntegratedCoulomb>::eps0_e_mm * 1e3);
  auto energy = [&](const ParticleT &q) {  // [MeV] total plus potential energy, from the potential mesh
    const V3 u = (V3(q.X, q.Y, q.Z) - s.get_box_origin());
    const V3 h = s.get_box_step();
    const double phi = s.get_slices()[0].potential(u[0] / h[0], u[1] / h[1], u[2] / h[2])[0] * V_per_mesh_unit;
    return total_energy(q) + q.Q * phi * 1e-6;
  };
  const double E_start = energy(p);
  const Bunch6dT end = v.track(bunch_from({p}), o);
  ASSERT_EQ(end.size(), 1u);
  const ParticleT &q = end.get_particles()[0];
  EXPECT_GT(q.Z, -1.0);
  const double kinetic_change = total_energy(q) - total_energy(p);
  EXPECT_LT(kinetic_change, -1e-3);  // [MeV] slowed by more than 1 keV near the centre
  EXPECT_LT(std::fabs(energy(q) - E_start), 1e-3 * std::fabs(kinetic_change));
}
// Between plates the field is continuous where the near zone's mesh hands over to the images of
// the bunch's charge (bunch on the midplane; off it, the mesh's series of the displacement's images
// stops short of its face), and where the images hand over to the plates' modes (on and off the
// midplane).
TEST(FrozenFieldPhysics, PlatesFieldIsContinuousBeyondTheNearZone)
{
  for (const double yoff : {0.0, 0.3}) {
    std::vector<ParticleT> ps = gaussian(4000, 0.5, 0.5, 0.5, 0.0, 1e5, 24);
    for (ParticleT &p : ps)
      p.Y += yoff;
    const SpaceCharge_Field_HorizontalPlates f(bunch_from(ps), 16, 16, 16, 1, 3e-3);
    const auto &sl = f.get_solver().get_slices().front();
    const double x_face = sl.near_origin[0] + sl.near_extent[0] - 1.5 * sl.near_step[0], x_modes = sl.centroid[0] + sl.plate_reach + 1.5, eps = 1e-6;
    ASSERT_LT(x_face, x_modes);  // images of the charge between the two
    for (const double x : yoff == 0.0 ? std::vector<double>{x_face, x_modes} : std::vector<double>{x_modes})
      for (const double y : {yoff, yoff + 1.0}) {
        const V3 a = f.get_field(x - eps, y, sl.centroid[2], 0.0).first, b = f.get_field(x + eps, y, sl.centroid[2], 0.0).first;
        // As at the box face; at the modes only the charge's higher moments go unimaged, (0.5/3)^2.
        EXPECT_LT(rel_diff(a, b), 0.02) << "x " << x << " y " << y;
      }
  }
}
