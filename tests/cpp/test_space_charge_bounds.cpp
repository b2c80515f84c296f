// Space charge of bunches that sit awkwardly on their mesh: degenerate along an axis (a pencil
// beam, a flat sheet, two charges in a line), compact and far from a cathode. Each is compared
// with what physics fixes exactly: a vanishing force by symmetry, the Coulomb pair force, the
// attraction of the mirror charge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include <gsl/gsl_sf_expint.h>

#include "Quolvar.hh"
#include "SpaceCharge_P2P.hh"
#include "SpaceCharge_PIC.hh"

namespace {
  constexpr double K = 1.439964485044516e-9;  // [MeV/m] Coulomb force of two e at 1 mm
  const double mp = Quolvar::protonmass;

  double rms(const Eigen::VectorXd &v) { return std::sqrt(v.squaredNorm() / double(v.size())); }

  // Protons at rest: a Gaussian of widths (sx, sy, sz) [mm] around (0, 0, z0), total charge Qtot [e].
  // Particles come in pairs mirrored through the centre, so that the bunch, and the box around
  // it, is point-symmetric: its own field then sums to zero over the particles to rounding.
  Bunch6dT symmetric_gaussian(size_t pairs, double sx, double sy, double sz, double z0, double Qtot, unsigned seed)
  {
    std::mt19937 g(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    Bunch6dT b(2 * pairs);
    auto &P = b.get_particles();
    for (size_t i = 0; i < pairs; ++i) {
      const double x = sx * n(g), y = sy * n(g), z = sz * n(g);
      for (int s = 0; s < 2; ++s) {
        auto &p = P[2 * i + size_t(s)];
        const double sign = s == 0 ? 1.0 : -1.0;
        p.mass = mp, p.Q = 1.0, p.N = Qtot / double(2 * pairs);
        p.X = sign * x, p.Y = sign * y, p.Z = z0 + sign * z;
      }
    }
    return b;
  }
}

// A bunch without extent along an axis feels no force along it, and the one along the other
// axes stays finite: the box is centred on such an axis and no particle sits on a face.
TEST(DegenerateBunchBox, AxisWithoutExtentGivesNoForceAlongIt)
{
  struct Case {
    const char *name;
    double sx, sy, sz;  // [mm] 0: every particle at the same coordinate
  };
  const Case cases[] = {
    {"pencil on axis", 0.0, 0.0, 1.0},
    {"flat sheet", 1.0, 1.0, 0.0},
    {"ribbon", 1.0, 0.0, 0.0},
    {"sheet across x", 0.0, 0.5, 2.0},
  };
  SpaceCharge_PIC_FreeSpace engine(32, 32, 32);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 g(5);
    std::normal_distribution<double> n(0.0, 1.0);
    Bunch6dT b(4000);
    for (auto &p : b.get_particles()) {
      p.mass = mp, p.Q = 1.0, p.N = 1e9 / 4000.0;
      p.X = c.sx * n(g), p.Y = c.sy * n(g), p.Z = c.sz * n(g);
    }
    const MatrixNd F = engine.compute_force(b);
    ASSERT_TRUE(F.allFinite());
    const double sigma[3] = {c.sx, c.sy, c.sz};
    double scale = 0.0;  // rms force along the axes with extent
    for (int k = 0; k < 3; ++k)
      if (sigma[k] > 0.0)
        scale = std::max(scale, rms(F.col(k)));
    ASSERT_GT(scale, 0.0);
    // Along an axis without extent the potential is even about the particles: zero but for
    // rounding, relative to the force of the bunch.
    for (int k = 0; k < 3; ++k)
      if (sigma[k] == 0.0) {
        EXPECT_LT(std::fabs(F.col(k).mean()), 1e-6 * scale) << "axis " << k;
        EXPECT_LT(F.col(k).cwiseAbs().maxCoeff(), 1e-6 * scale) << "axis " << k;
      }
  }
}

// Two protons at rest: the particle-in-cell force is the pair force of the direct sum, whatever
// the direction of the pair and whether the box has extent across it.
TEST(DegenerateBunchBox, TwoProtonsFeelThePairForce)
{
  struct Case {
    double dx, dy, dz;  // [mm] separation
  };
  const Case cases[] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}, {1.0, 0.1, 0.1}, {0.3, 0.0, 1.0}};
  SpaceCharge_PIC_FreeSpace pic(32, 32, 32);
  SpaceCharge_P2P pair;
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dx << ", " << c.dy << ", " << c.dz);
    Bunch6dT b(2);
    for (size_t i = 0; i < 2; ++i) {
      auto &p = b.get_particles()[i];
      const double s = i == 0 ? 0.5 : -0.5;
      p.mass = mp, p.Q = 1.0, p.N = 1.0;
      p.X = s * c.dx, p.Y = s * c.dy, p.Z = 3.0 + s * c.dz;
    }
    const MatrixNd F = pic.compute_force(b), F0 = pair.compute_force(b);
    // The pair is 20 or more cells apart on 32 nodes: the cell-averaged kernel and the
    // cloud-in-cell deposit differ from a point by (h/r)^2 / 24, and the spline gradient by
    // about the same: 2 % leaves a wide margin.
    for (size_t i = 0; i < 2; ++i)
      EXPECT_LT((F.row(Eigen::Index(i)) - F0.row(Eigen::Index(i))).norm(), 0.02 * F0.row(Eigen::Index(i)).norm());
  }
}

// A few protons at rest, 2 mm apart in a plane, a thickness t across it from none to as much as
// the plane: the particle-in-cell forces converge to the direct sum's at every aspect ratio. The
// particles sit on the extreme nodes or the centre of their box, where the mesh's field of a
// particle's own charge vanishes by symmetry, so the error is the cell's second-order smoothing,
// (h/r)^2 / 24 times a few: below 2 % on 32 nodes, and at least halved from 16 nodes (twice the
// cells). A side more than ten thousand times thinner than the plane is not resolved: its
// particles' offsets, below 1e-4 of a cell, leave a field of their own charge of about 1e-3;
// the long pair (thin across z, as a fast bunch in its rest frame) stays resolved.
struct ThinBunchCase {
  const char *layout;
  double t;  // [mm] thickness across the plane
};
class ThinBunches : public ::testing::TestWithParam<ThinBunchCase> {};

TEST_P(ThinBunches, ForcesConvergeToTheDirectSum)
{
  const auto [layout, t] = GetParam();
  std::vector<StaticVector<3>> at;  // [mm]
  if (std::strcmp(layout, "pair") == 0)  // along x, thin in z
    at = {StaticVector<3>(-1.0, 0.0, 0.0), StaticVector<3>(1.0, 0.0, t)};
  else if (std::strcmp(layout, "row") == 0)  // along x, thin in z
    at = {StaticVector<3>(-1.0, 0.0, 0.0), StaticVector<3>(0.0, 0.0, t), StaticVector<3>(1.0, 0.0, 0.0)};
  else if (std::strcmp(layout, "sheet") == 0)  // in x and y, thin in z
    at = {StaticVector<3>(-1.0, -0.5, 0.0), StaticVector<3>(0.0, 0.5, t), StaticVector<3>(1.0, 0.0, 0.0)};
  else  // "long": along z, thin in x
    at = {StaticVector<3>(0.0, 0.0, -1.0), StaticVector<3>(t, 0.0, 1.0)};
  Bunch6dT b(at.size());
  for (size_t i = 0; i < at.size(); ++i) {
    auto &p = b.get_particles()[i];
    p.mass = mp, p.Q = 1.0, p.N = 1.0;
    p.X = at[i][0], p.Y = at[i][1], p.Z = 3.0 + at[i][2];
  }
  const MatrixNd F0 = SpaceCharge_P2P().compute_force(b);
  double error[2];
  for (int m = 0; m < 2; ++m) {
    const size_t n = m == 0 ? 16 : 32;
    const MatrixNd F = SpaceCharge_PIC_FreeSpace(n, n, n).compute_force(b);
    ASSERT_TRUE(F.allFinite()) << n << " nodes";
    error[m] = (F - F0).cwiseAbs().maxCoeff() / F0.cwiseAbs().maxCoeff();
  }
  EXPECT_LT(error[1], 0.02);
  EXPECT_LT(error[1], std::max(0.5 * error[0], 2e-3));  // halved, or at the 1e-3 of a thin side's offsets
}
INSTANTIATE_TEST_SUITE_P(
  Aspects, ThinBunches,
  ::testing::Values(ThinBunchCase{"pair", 2.0}, ThinBunchCase{"pair", 2e-3}, ThinBunchCase{"pair", 2e-7},
                    ThinBunchCase{"pair", 6e-9}, ThinBunchCase{"pair", 0.0}, ThinBunchCase{"row", 2e-2},
                    ThinBunchCase{"row", 2e-6}, ThinBunchCase{"row", 2e-8}, ThinBunchCase{"sheet", 2.0},
                    ThinBunchCase{"sheet", 2e-3}, ThinBunchCase{"sheet", 2e-8}, ThinBunchCase{"sheet", 0.0},
                    ThinBunchCase{"long", 2e-3}, ThinBunchCase{"long", 2e-7}, ThinBunchCase{"long", 4e-9}));

// A compact bunch at height h above a cathode is drawn to it by its mirror charge: -K N / (2h)^2
// on average, whatever h is compared with the bunch (the mesh resolves the bunch, the images
// come in through the mirrored box).
TEST(CathodeImages, CompactBunchAtAnyHeightFeelsTheMirrorCharge)
{
  const double Qtot = 1e8;  // [e]
  const double sigma = 0.0125;  // [mm] rms: about 0.05 mm across
  const double z_plane = 2.0;   // [mm] the cathode plane
  for (const double h : {0.5, 2.0, 8.0}) {
    SCOPED_TRACE(::testing::Message() << "h = " << h << " mm");
    Bunch6dT b = symmetric_gaussian(2000, sigma, sigma, sigma, z_plane + h, Qtot, 3);
    SpaceCharge_PIC_FreeSpace engine(32, 32, 32);
    engine.set_mirror(z_plane / 1000.0);  // [m]
    engine.set_mirror_charge_tolerance(0.0);
    const MatrixNd F = engine.compute_force(b);
    const double image = -K * Qtot / (4.0 * h * h);
    // The image of a bunch 0.05 mm across at 0.5 mm or more acts as a point charge to (sigma/h)^2
    // ~ 1e-3; the mesh's own field cancels over the symmetric bunch; 5 % covers the image's
    // interpolation at 32 nodes.
    EXPECT_NEAR(F.col(2).mean() / image, 1.0, 0.05);
    EXPECT_LT(std::fabs(F.col(0).mean()), 1e-3 * std::fabs(image));
  }
}

namespace {
  // A coasting round beam of protons at rest, Gaussian of width sigma [mm] about (d, 0) or
  // (0, d), line density Qtot / L; particles in pairs mirrored through the beam's axis, so that
  // its own field cancels in the mean force.
  Bunch6dT displaced_coasting_beam(size_t pairs, double sigma, double dx, double dy, double L, double Qtot)
  {
    std::mt19937 g(11);
    std::normal_distribution<double> n(0.0, 1.0);
    std::uniform_real_distribution<double> z(-0.5 * L, 0.5 * L);
    Bunch6dT b(2 * pairs);
    auto &P = b.get_particles();
    for (size_t i = 0; i < pairs; ++i) {
      const double x = sigma * n(g), y = sigma * n(g), zz = z(g);
      for (int s = 0; s < 2; ++s) {
        auto &p = P[2 * i + size_t(s)];
        const double sign = s == 0 ? 1.0 : -1.0;
        p.mass = mp, p.Q = 1.0, p.N = Qtot / double(2 * pairs);
        p.X = dx + sign * x, p.Y = dy + sign * y, p.Z = s == 0 ? zz : -zz;
      }
    }
    b.set_coasting(L);
    return b;
  }
  // A coasting beam of the same kind, the same in every cross-section: one set of `points`
  // transverse positions (in pairs mirrored through the beam's axis, cut at 3.5 sigma) repeated at
  // `slices` evenly spaced z, so that every mesh plane holds the same line charges. (A beam whose
  // particles each sit at their own z has planes of different cross-sections, whose images
  // differ from those of the average by the plane's sampling noise.)
  Bunch6dT uniform_coasting_beam(size_t points, size_t slices, double sigma, double dx, double dy, double L, double Qtot)
  {
    std::mt19937 g(13);
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<std::pair<double, double>> section;
    while (section.size() < points) {
      const double x = n(g), y = n(g);
      if (x * x + y * y > 3.5 * 3.5)
        continue;
      section.emplace_back(dx + sigma * x, dy + sigma * y);
      section.emplace_back(dx - sigma * x, dy - sigma * y);
    }
    Bunch6dT b(section.size() * slices);
    auto &P = b.get_particles();
    for (size_t k = 0; k < slices; ++k)
      for (size_t i = 0; i < section.size(); ++i) {
        auto &p = P[k * section.size() + i];
        p.mass = mp, p.Q = 1.0, p.N = Qtot / double(P.size());
        p.X = section[i].first, p.Y = section[i].second, p.Z = L * ((double(k) + 0.5) / double(slices) - 0.5);
      }
    b.set_coasting(L);
    return b;
  }
}

// A beam displaced in a grounded pipe is drawn to the wall by its image: 2 K lambda d / (R^2 - d^2)
// for a line charge at distance d from the axis (image at R^2 / d).
TEST(WallImages, DisplacedBeamInAPipeFeelsItsImage)
{
  const double R = 5.0, L = 100.0, Qtot = 1e9, sigma = 0.1;  // [mm], [mm], [e], [mm]
  const double lambda = Qtot / L;                            // [e/mm]
  SpaceCharge_PIC_LongCylinder engine(32, 32, 32, R / 1000.0);
  for (const double ratio : {0.1, 0.2, 0.4}) {
    for (const bool along_y : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "d/R = " << ratio << (along_y ? " along y" : " along x"));
      const double d = ratio * R;
      Bunch6dT b = displaced_coasting_beam(4000, sigma, along_y ? 0.0 : d, along_y ? d : 0.0, L, Qtot);
      const MatrixNd F = engine.compute_force(b);
      const double image = 2.0 * K * lambda * d / (R * R - d * d);
      const int axis = along_y ? 1 : 0;
      // A beam of sigma = R/50 acts as its centroid line to (sigma/R)^2; the image sum is cut at
      // 1e-8: 5 % leaves room for the mesh's share in the self-field's cancellation.
      EXPECT_NEAR(F.col(axis).mean() / image, 1.0, 0.05);
      EXPECT_LT(std::fabs(F.col(1 - axis).mean()), 0.01 * image);
    }
  }
}

// A wide coasting beam far off centre: at every particle, the walls' share of the force (the
// bounded engine less free space, both on the same mesh and charge) is the field of the images
// of all the line charges, summed directly: pipe, -lambda at R^2 / conj(a) for a charge at a;
// plates y = +-h, the images (-1)^m lambda at x + i (2 m h + (-1)^m y), summed in closed form
// E_x - i E_y = 2 K lambda [k coth(k (w - a)) - 1/(w - a) - k tanh(k (w - conj(a)))], k = pi/(4h).
// The beam fills its period, so the kernels' copies and the images of the next periods act near
// either end of the box as in the middle.
TEST(WallImages, WideDisplacedBeamFeelsItsImagesAtEveryParticle)
{
  const double L = 100.0, Qtot = 1e9;  // [mm], [e]
  struct Case {
    bool pipe;
    double wall, sigma, dx, dy;  // [mm]: radius or half gap, beam width, displacement
  };
  for (const Case c : {Case{true, 5.0, 0.75, 1.3, 0.75}, Case{true, 5.0, 0.5, 0.0, -2.5},
                       Case{false, 5.0, 0.5, 0.5, 1.0}, Case{false, 5.0, 0.4, -1.0, -3.0},
                       Case{false, 5.0, 1.0, 0.0, 0.0}}) {
    SCOPED_TRACE(::testing::Message() << (c.pipe ? "pipe" : "plates") << " sigma " << c.sigma << " at (" << c.dx << ", "
                                      << c.dy << ")");
    const size_t points = 200;
    const Bunch6dT b = uniform_coasting_beam(points, 320, c.sigma, c.dx, c.dy, L, Qtot);
    SpaceCharge_PIC_FreeSpace free(32, 32, 32);
    const MatrixNd F0 = free.compute_force(b);
    MatrixNd F;
    if (c.pipe) {
      SpaceCharge_PIC_LongCylinder engine(32, 32, 32, c.wall / 1000.0);
      F = engine.compute_force(b);
    }
    else {
      SpaceCharge_PIC_HorizontalPlates engine(32, 32, 32, c.wall / 1000.0);
      F = engine.compute_force(b);
    }
    const auto &P = b.get_particles();
    const double k = M_PI / (4.0 * c.wall);
    double err2 = 0.0, ref2 = 0.0;
    for (size_t i = 0; i < P.size(); i += 97) {
      const std::complex<double> w(P[i].X, P[i].Y);
      std::complex<double> E = 0.0;  // E_x - i E_y per 2 K (line density of one particle [e/mm])
      for (size_t j = 0; j < points; ++j) {  // one cross-section: the line charges
        const auto &s = P[j];
        const std::complex<double> a(s.X, s.Y);
        const double lambda = s.Q * s.N * double(P.size() / points) / L;  // [e/mm]
        if (c.pipe)
          E -= lambda / (w - c.wall * c.wall / std::conj(a));
        else {
          const std::complex<double> z = w - a;  // (its own images: k coth(k z) - 1/z -> k^2 z / 3)
          const std::complex<double> near = std::abs(k * z) < 1e-4 ? k * k * z / 3.0 : k / std::tanh(k * z) - 1.0 / z;
          E += lambda * (near - k * std::tanh(k * (w - std::conj(a))));
        }
      }
      const double fx = 2.0 * K * E.real(), fy = -2.0 * K * E.imag();
      const double ex = F(Eigen::Index(i), 0) - F0(Eigen::Index(i), 0) - fx, ey = F(Eigen::Index(i), 1) - F0(Eigen::Index(i), 1) - fy;
      err2 += ex * ex + ey * ey;
      ref2 += fx * fx + fy * fy;
    }
    // The images come from the mesh planes' line charges, which carry the deposit's sampling of
    // the slices along z (a few 1e-4 here); the series is cut at 1e-6.
    EXPECT_LT(std::sqrt(err2 / ref2), 3e-3);
  }
}

// A centred long Gaussian bunch in a pipe of radius R = 4 sigma_r: in the long-bunch limit the
// longitudinal force is -K G(r) d lambda / dz, with the wall's geometry factor
// G(r) = ln(R^2 / r^2) - E1(r^2 / 2 sigma^2) + E1(R^2 / 2 sigma^2) (the potential drop from r to
// the wall of a Gaussian line density, per unit of lambda / (4 pi eps0)).
TEST(WallImages, CentredLongBunchHasThePipesLongitudinalField)
{
  const double sr = 1.0, sz = 100.0, R = 4.0 * sr, Qtot = 1e9;  // [mm], [e]
  std::mt19937 g(23);
  std::normal_distribution<double> n(0.0, 1.0);
  Bunch6dT b(40000);
  for (auto &p : b.get_particles()) {
    p.mass = mp, p.Q = 1.0, p.N = Qtot / 40000.0;
    p.X = sr * n(g), p.Y = sr * n(g), p.Z = sz * n(g);
  }
  SpaceCharge_PIC_LongCylinder engine(32, 32, 64, R / 1000.0);
  const MatrixNd F = engine.compute_force(b);
  double num = 0.0, den = 0.0;
  for (size_t i = 0; i < b.size(); ++i) {
    const auto &p = b.get_particles()[i];
    const double r2 = p.X * p.X + p.Y * p.Y;
    if (r2 > R * R || std::fabs(p.Z) > 2.5 * sz)
      continue;
    const double G = std::log(R * R / r2) - gsl_sf_expint_E1(r2 / (2.0 * sr * sr)) + gsl_sf_expint_E1(R * R / (2.0 * sr * sr));
    const double dlambda = -Qtot * p.Z / (std::sqrt(2.0 * M_PI) * sz * sz * sz) * std::exp(-0.5 * p.Z * p.Z / (sz * sz));
    const double expected = -K * G * dlambda;
    num += F(Eigen::Index(i), 2) * expected;
    den += expected * expected;
  }
  // Corrections to the long-bunch limit are of order (R / sz)^2 ~ 2e-3; the mesh's cells of
  // sz/8 along z and the particle noise of the fit stay below 1 %.
  EXPECT_NEAR(num / den, 1.0, 0.05);
}

// Between grounded plates at y = +-h a beam displaced by d toward one plate is drawn to it by its
// image series: F_y = (pi K lambda / (2h)) tan(pi d / (2h)) for a line charge (the images q at
// 4 m h + d and -q at (4 m + 2) h - d summed in closed form); along the plates nothing changes.
TEST(WallImages, DisplacedBeamBetweenPlatesFeelsItsImages)
{
  const double h = 5.0, L = 100.0, Qtot = 1e9, sigma = 0.1;  // [mm], [mm], [e], [mm]
  const double lambda = Qtot / L;                            // [e/mm]
  SpaceCharge_PIC_HorizontalPlates engine(32, 32, 32, h / 1000.0);
  for (const double ratio : {0.1, 0.2, 0.4}) {
    SCOPED_TRACE(::testing::Message() << "d/h = " << ratio);
    const double d = ratio * h;
    const Bunch6dT b = displaced_coasting_beam(4000, sigma, 0.0, d, L, Qtot);
    const MatrixNd F = engine.compute_force(b);
    const double image = M_PI * K * lambda / (2.0 * h) * std::tan(M_PI * d / (2.0 * h));
    // As for the pipe: the beam acts as its centroid line to (sigma/h)^2; the series' tails are
    // below 1e-4.
    EXPECT_NEAR(F.col(1).mean() / image, 1.0, 0.05);
    EXPECT_LT(std::fabs(F.col(0).mean()), 0.01 * image);
    // Displaced along the plates by as much: no image force.
    const Bunch6dT side = displaced_coasting_beam(4000, sigma, d, 0.0, L, Qtot);
    const MatrixNd Fs = engine.compute_force(side);
    EXPECT_LT(std::fabs(Fs.col(0).mean()), 0.01 * image);
    EXPECT_LT(std::fabs(Fs.col(1).mean()), 0.01 * image);
  }
}

// The walls' images (moments summed per fixed group of particle blocks) and the cathode's (a
// second convolution) give the same bits at any thread count.
TEST(WallImages, ForcesDoNotDependOnTheThreadCount)
{
  const size_t saved = Quolvar::number_of_threads;
  Bunch6dT b = displaced_coasting_beam(40000, 0.3, 1.0, 0.5, 50.0, 1e9);  // 80000 particles: 20 blocks
  b.set_coasting(0.0);
  for (auto &p : b.get_particles())
    p.Z += 30.0;  // [mm] above the cathode at z = 0
  SpaceCharge_PIC_LongCylinder pipe(16, 16, 16, 0.004);
  SpaceCharge_PIC_HorizontalPlates plates(16, 16, 16, 0.004);
  SpaceCharge_PIC_FreeSpace cathode(16, 16, 16);
  cathode.set_mirror(0.0);
  cathode.set_mirror_charge_tolerance(0.0);
  for (SpaceCharge *engine : {static_cast<SpaceCharge *>(&pipe), static_cast<SpaceCharge *>(&plates),
                              static_cast<SpaceCharge *>(&cathode)}) {
    Quolvar::number_of_threads = 1;
    const MatrixNd F1 = engine->compute_force(b);
    ASSERT_GT(F1.norm(), 0.0);
    for (size_t threads : {size_t(2), size_t(3), size_t(8)}) {
      Quolvar::number_of_threads = threads;
      const MatrixNd F = engine->compute_force(b);
      EXPECT_EQ(0, std::memcmp(F.data(), F1.data(), sizeof(double) * size_t(F1.size()))) << threads;
    }
  }
  Quolvar::number_of_threads = saved;
}
