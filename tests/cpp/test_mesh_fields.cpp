// Scalar and vector fields on meshes and their potentials: known gradients, curls and
// jacobians, potentials of uniform fields, curl-free and divergence-free fields rebuilt from
// their components, and independence of the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "Quolvar.hh"
#include "ScalarField.hh"
#include "VectorField.hh"
#include "VectorField_curlFree.hh"
#include "VectorField_divFree.hh"

static const double NaN = std::numeric_limits<double>::quiet_NaN();

// Samples f(X, Y, Z) at the node positions (x0 + i hx, y0 + j hy, k hz).
template <typename F>
static Mesh3d sample(size_t nx, size_t ny, size_t nz, double x0, double y0, double hx, double hy, double hz, F f)
{
  Mesh3d m(nx, ny, nz);
  for (size_t i = 0; i < nx; ++i)
    for (size_t j = 0; j < ny; ++j)
      for (size_t k = 0; k < nz; ++k)
        m.elem(i, j, k) = f(x0 + i * hx, y0 + j * hy, k * hz);
  return m;
}

static void expect_vec(const StaticVector<3> &a, const StaticVector<3> &b, double tol, const char *what = "")
{
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(a[c], b[c], tol) << what << " component " << c;
}

// Sets the thread count for the scope of a test.
struct Threads {
  size_t saved = Quolvar::number_of_threads;
  explicit Threads(size_t n) { Quolvar::number_of_threads = n; }
  ~Threads() { Quolvar::number_of_threads = saved; }
};

TEST(ScalarFieldTest, PlacementRangeAndGradientOfLinearData)
{
  const double a = 0.5, b = -1.25, c = 2.0;
  const auto m = sample(21, 21, 11, -10, -10, 1, 1, 1, [&](double X, double Y, double Z) { return 3 + a * X + b * Y + c * Z; });
  const ScalarField f(m, -10, -10, 1, 1, 1);
  EXPECT_NEAR(f(-10, -10, 0), m.elem(0, 0, 0), 1e-14);
  EXPECT_EQ(f(10, 10, 10), m.elem(20, 20, 10));
  for (auto p : {StaticVector<3>(10.001, 0, 0), StaticVector<3>(0, 0, -0.001), StaticVector<3>(0, 0, 10.001),
                 StaticVector<3>(NaN, 0, 0)}) {
    EXPECT_EQ(f(p[0], p[1], p[2]), 0.0);
    EXPECT_EQ(f.grad(p[0], p[1], p[2]), StaticVector<3>());
  }
  for (auto p : {StaticVector<3>(-10, -10, 0), StaticVector<3>(10, 10, 10), StaticVector<3>(3.3, -7.1, 4.9)})
    expect_vec(f.grad(p[0], p[1], p[2]), StaticVector<3>(a, b, c), 1e-12);

  // Anisotropic spacings; no origin along z even with x0 = y0 = 5.
  const auto m2 = sample(5, 6, 7, 5, 5, 0.5, 0.25, 2, [&](double X, double Y, double Z) { return a * X + b * Y + c * Z; });
  const std::unique_ptr<ScalarField> g(ScalarField(m2, 5, 5, 0.5, 0.25, 2).clone());
  EXPECT_NEAR((*g)(5, 5, 0), 5 * a + 5 * b, 1e-12);
  EXPECT_EQ((*g)(5, 5, -0.001), 0.0);
  expect_vec(g->grad(6.1, 5.3, 11.0), StaticVector<3>(a, b, c), 1e-12);
}

TEST(VectorFieldTest, JacobianAndCurlOfLinearField)
{
  // V = G R with a constant gradient matrix G: the jacobian is G everywhere, the boundary
  // included, and the curl (G32 - G23, G13 - G31, G21 - G12).
  const double G[3][3] = {{0.5, 1.5, -2.0}, {0.25, -1.0, 3.0}, {4.0, 0.75, 0.5}};
  auto comp = [&](int r) {
    return sample(6, 5, 7, -1, 2, 0.5, 0.75, 0.4, [&, r](double X, double Y, double Z) { return G[r][0] * X + G[r][1] * Y + G[r][2] * Z; });
  };
  const VectorField v(comp(0), comp(1), comp(2), -1, 2, 0.5, 0.75, 0.4);
  for (auto p : {StaticVector<3>(-1, 2, 0), StaticVector<3>(1.5, 5, 2.4), StaticVector<3>(0.3, 3.1, 1.3)}) {
    const auto J = v.jacobian(p[0], p[1], p[2]);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(J(r, c), G[r][c], 1e-11);
    expect_vec(v.curl(p[0], p[1], p[2]), StaticVector<3>(G[2][1] - G[1][2], G[0][2] - G[2][0], G[1][0] - G[0][1]), 1e-11);
    expect_vec(v(p[0], p[1], p[2]), StaticVector<3>(dot(StaticVector<3>(G[0][0], G[0][1], G[0][2]), p),
                                                    dot(StaticVector<3>(G[1][0], G[1][1], G[1][2]), p),
                                                    dot(StaticVector<3>(G[2][0], G[2][1], G[2][2]), p)), 1e-11);
  }
  EXPECT_EQ(v(1.5001, 3, 1), StaticVector<3>());
  EXPECT_EQ(v.curl(0, 3, -0.001), StaticVector<3>());
  EXPECT_EQ(v.jacobian(0, 1.999, 1)(0, 0), 0.0);

  // A y component on a mesh shorter along x reads zero beyond its own extent.
  Mesh3d ones(3, 5, 7);
  std::fill(ones.data.begin(), ones.data.end(), 1.0);
  const VectorField s2(comp(0), ones, comp(2), -1, 2, 0.5, 0.75, 0.4);
  EXPECT_NEAR(s2(-0.2, 3, 1)[1], 1.0, 1e-14);
  EXPECT_EQ(s2(0.5, 3, 1)[1], 0.0);
  EXPECT_NE(s2(0.5, 3, 1)[0], 0.0);

  VectorField deflt;  // zero placement, zero samples
  EXPECT_EQ(deflt(0, 0, 0), StaticVector<3>());
}

TEST(VectorFieldTest, PotentialsOfUniformField)
{
  const StaticVector<3> B(0.3, -1.2, 0.8);
  const size_t nx = 6, ny = 5, nz = 7;
  const double x0 = -1, y0 = 0.5, hx = 0.5, hy = 0.25, hz = 0.375;  // node positions exact in binary
  auto constant = [&](double c) { return sample(nx, ny, nz, x0, y0, hx, hy, hz, [c](double, double, double) { return c; }); };
  const VectorField v(constant(B[0]), constant(B[1]), constant(B[2]), x0, y0, hx, hy, hz);

  const VectorField A = v.anti_curl();
  const ScalarField phi = v.anti_grad();
  for (size_t i = 0; i < nx; ++i)
    for (size_t j = 0; j < ny; ++j)
      for (size_t k = 0; k < nz; ++k) {
        const StaticVector<3> R(i * hx, j * hy, k * hz);
        const StaticVector<3> node(x0 + R[0], y0 + R[1], R[2]);
        const StaticVector<3> a = A(node[0], node[1], node[2]);
        expect_vec(a, 0.5 * cross(B, R), 1e-13, "A = B x R / 2");
        EXPECT_NEAR(dot(a, R), 0.0, 1e-13);
        EXPECT_NEAR(phi(node[0], node[1], node[2]), dot(B, R), 1e-13);
      }
  for (auto p : {StaticVector<3>(-1, 0.5, 0), StaticVector<3>(1.5, 1.5, 2.25), StaticVector<3>(0.1, 0.9, 1.3)}) {
    expect_vec(A.curl(p[0], p[1], p[2]), B, 1e-12, "curl A");
    expect_vec(phi.grad(p[0], p[1], p[2]), B, 1e-12, "grad phi");
  }
}

// A smooth curl-free field (gradient of psi) and a smooth divergence-free field, sampled on a
// 17^3 mesh over the unit cube. The potentials are rebuilt from the samples; the fields they
// give agree with the samples to the O(h^2) error of the un-prefiltered spline and of the
// trapezoid rule along the rays (h = 1/16: h^2 ~ 4e-3). Jacobians take second derivatives of
// the ray-integrated potential, whose quadrature error varies from node to node; they converge
// more slowly (about 1e-2 at this step), hence their wider tolerance.
namespace {
  const size_t N = 17;
  const double h = 1.0 / 16.0, ox = -0.5, oy = -0.25;
  const double field_tol = 1e-2, jac_tol = 3e-2;
  StaticVector<3> grad_psi(double X, double Y, double Z)  // psi = X^2 Y + sin(Z) + X Z
  {
    return StaticVector<3>(2 * X * Y + Z, X * X, std::cos(Z) + X);
  }
  StaticVector<3> solenoidal(double X, double Y, double Z)  // each component free of its own coordinate
  {
    return StaticVector<3>(Y * Y + Z, std::sin(Z) - X, X * Y);
  }
  template <typename F>
  Mesh3d component(F f, int c)
  {
    return sample(N, N, N, ox, oy, h, h, h, [&](double X, double Y, double Z) { return f(X, Y, Z)[c]; });
  }
}

TEST(CurlFreeField, RebuildsGradientFieldWithSymmetricJacobian)
{
  const VectorField_curlFree E(component(grad_psi, 0), component(grad_psi, 1), component(grad_psi, 2), ox, oy, h, h, h);
  EXPECT_EQ(static_cast<const ScalarField &>(E)(ox, oy, 0.0), 0.0);  // reference node
  double worst = 0.0;
  for (double X : {-0.3, 0.0, 0.2})
    for (double Y : {-0.1, 0.3})
      for (double Z : {0.2, 0.6}) {
        const auto e = E(X, Y, Z), want = grad_psi(X, Y, Z);
        worst = std::max({worst, std::abs(e[0] - want[0]), std::abs(e[1] - want[1]), std::abs(e[2] - want[2])});
        expect_vec(E.grad(X, Y, Z), -e, 0.0);  // the base gradient is minus the field
        const auto J = E.jacobian(X, Y, Z);
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c)
            EXPECT_EQ(J(r, c), J(c, r));  // curl E = 0 exactly
        // Jacobian against the analytic second derivatives of psi (E = grad psi).
        EXPECT_NEAR(J(0, 1), 2 * X, jac_tol);
        EXPECT_NEAR(J(2, 2), -std::sin(Z), jac_tol);
      }
  EXPECT_LT(worst, field_tol);
  EXPECT_EQ(E(0.5 + 1e-9, 0, 0), StaticVector<3>());
  EXPECT_EQ(E(0, 0, -1e-9)[2], 0.0);
  EXPECT_EQ(E.jacobian(0, 0, 1.0 + 1e-9)(1, 1), 0.0);

  // A clone keeps the field; a rebuild with other sizes changes only the original.
  std::unique_ptr<VectorField_curlFree> copy(E.clone());
  VectorField_curlFree F = E;
  F.set_Vx_Vy_Vz(Mesh3d(5, 4, 3), Mesh3d(5, 4, 3), Mesh3d(5, 4, 3));
  EXPECT_EQ(F.get_mesh().nx, 5u);
  EXPECT_EQ(F.get_mesh().nz, 3u);
  expect_vec((*copy)(0.1, 0.2, 0.3), E(0.1, 0.2, 0.3), 0.0);
  F.set_Vx_Vy_Vz(Mesh3d(0, 4, 3), Mesh3d(), Mesh3d());
  EXPECT_EQ(F(ox, oy, 0), StaticVector<3>());
}

TEST(DivFreeField, RebuildsSolenoidalFieldWithTracelessJacobian)
{
  const VectorField_divFree B(component(solenoidal, 0), component(solenoidal, 1), component(solenoidal, 2), ox, oy, h, h, h);
  // The potential is in the radial gauge about node (0, 0, 0).
  EXPECT_EQ(B.get_Ax().elem(0, 0, 0), 0.0);
  for (size_t i : {3, 16})
    for (size_t k : {0, 9}) {
      const StaticVector<3> R(i * h, 7 * h, k * h);
      const StaticVector<3> A(B.get_Ax().elem(i, 7, k), B.get_Ay().elem(i, 7, k), B.get_Az().elem(i, 7, k));
      EXPECT_NEAR(dot(A, R), 0.0, 1e-14);
    }
  double worst = 0.0;
  for (double X : {-0.3, 0.0, 0.2})
    for (double Y : {-0.1, 0.3})
      for (double Z : {0.2, 0.6}) {
        const auto b = B(X, Y, Z), want = solenoidal(X, Y, Z);
        worst = std::max({worst, std::abs(b[0] - want[0]), std::abs(b[1] - want[1]), std::abs(b[2] - want[2])});
        const auto J = B.jacobian(X, Y, Z);
        EXPECT_NEAR(J(0, 0) + J(1, 1) + J(2, 2), 0.0, 1e-12);  // div B = 0 to rounding
        EXPECT_NEAR(J(0, 1), 2 * Y, jac_tol);
        EXPECT_NEAR(J(2, 0), Y, jac_tol);
      }
  EXPECT_LT(worst, field_tol);
  // The last node of every axis is inside; beyond it, or below z = 0, nothing.
  EXPECT_NE(B(ox + 1.0, oy + 1.0, 1.0), StaticVector<3>());
  EXPECT_EQ(B(ox + 1.0 + 1e-9, 0, 0.5), StaticVector<3>());
  EXPECT_EQ(B.jacobian(0, 0, -1e-9)(0, 1), 0.0);

  std::unique_ptr<VectorField_divFree> copy(B.clone());
  VectorField_divFree C = B;
  C.set_Vx_Vy_Vz(Mesh3d(6, 5, 4), Mesh3d(2, 2, 2), Mesh3d(6, 5, 4));
  EXPECT_EQ(C.get_Ay().nx, 6u);
  EXPECT_EQ(C.get_Az().nz, 4u);
  expect_vec((*copy)(0.1, 0.2, 0.3), B(0.1, 0.2, 0.3), 0.0);
}

TEST(DivFreeField, UniformFieldIsExactInside)
{
  const StaticVector<3> B0(1.0, -2.0, 0.5);
  auto constant = [&](int c) { return sample(5, 4, 6, 0, 0, 0.3, 0.2, 0.1, [&](double, double, double) { return B0[c]; }); };
  const VectorField_divFree B(constant(0), constant(1), constant(2), 0, 0, 0.3, 0.2, 0.1);
  for (auto p : {StaticVector<3>(0, 0, 0), StaticVector<3>(1.2, 0.6, 0.5), StaticVector<3>(0.7, 0.33, 0.21)})
    expect_vec(B(p[0], p[1], p[2]), B0, 1e-12);
}

TEST(MeshPotentials, ResultsDoNotDependOnTheThreadCount)
{
  const Mesh3d vx = component(solenoidal, 0), vy = component(solenoidal, 1), vz = component(solenoidal, 2);
  auto build = [&](size_t threads) {
    Threads scope(threads);
    const VectorField v(vx, vy, vz, ox, oy, h, h, h);
    const VectorField A = v.anti_curl();
    const ScalarField phi = v.anti_grad();
    const VectorField_divFree B(vx, vy, vz, ox, oy, h, h, h);
    std::vector<double> all;
    for (double X = -0.5; X <= 0.5; X += 0.13)
      for (double Z = 0.0; Z <= 1.0; Z += 0.17) {
        const auto a = A(X, 0.1, Z), b = B(X, 0.1, Z);
        all.insert(all.end(), {a[0], a[1], a[2], b[0], b[1], b[2], phi(X, 0.1, Z)});
      }
    return all;
  };
  const auto one = build(1), many = build(5);
  ASSERT_EQ(one.size(), many.size());
  for (size_t n = 0; n < one.size(); ++n)
    EXPECT_EQ(one[n], many[n]) << n;  // bitwise
}
