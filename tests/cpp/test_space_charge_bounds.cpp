// Space charge of bunches that sit awkwardly on their mesh: degenerate along an axis (a pencil
// beam, a flat sheet, two charges in a line), compact and far from a cathode. Each is compared
// with what physics fixes exactly: a vanishing force by symmetry, the Coulomb pair force, the
// attraction of the mirror charge.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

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
