// Static field maps at the ends of their range: geometry that cannot describe a mesh (spacings
// that are zero, negative or not finite, a position or length that is not a number) is refused,
// by the constructors before a map exists and by the spacing setters with an error line.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "Static_Electric_FieldMap.hh"
#include "Static_Magnetic_FieldMap.hh"
#include "Static_Magnetic_FieldMap_1d.hh"
#include "Static_Magnetic_FieldMap_2d.hh"
#include "test_support.hh"

namespace {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  // One constructor call per map kind, from the spacing h [m], the first node x0 [m] and the
  // length L [m] (the transverse ones ignore x0 where they have none).
  struct Builder {
    const char *name;
    std::function<void(double h, double x0, double L)> build;
  };
  const Mesh3d cube(4, 4, 4);
  const Builder builders[] = {
    {"ElectricPotential", [](double h, double x0, double L) { Static_Electric_FieldMap(cube, x0, 0, h, h, h, L); }},
    {"ElectricSamples", [](double h, double x0, double L) { Static_Electric_FieldMap(cube, cube, cube, x0, 0, h, h, h, L); }},
    {"MagneticPotential",
     [](double h, double x0, double L) { Static_Magnetic_FieldMap(cube, cube, cube, cube, x0, 0, h, h, h, L); }},
    {"MagneticSamples",
     [](double h, double x0, double L) { Static_Magnetic_FieldMap(cube, cube, cube, x0, 0, h, h, h, L); }},
    {"OnAxis", [](double h, double, double L) { Static_Magnetic_FieldMap_1d_LINT(Mesh1d(5), h, L); }},
    {"OnAxisCubic", [](double h, double, double L) { Static_Magnetic_FieldMap_1d_CINT(Mesh1d(5), h, L); }},
    {"RZ", [](double h, double, double L) { Static_Magnetic_FieldMap_2d_LINT(Mesh2d(4, 4), Mesh2d(4, 4), h, h, L); }},
    {"RZCubic", [](double h, double, double L) { Static_Magnetic_FieldMap_2d_CINT(Mesh2d(4, 4), Mesh2d(4, 4), h, h, L); }},
  };
}

class StaticMapGeometryRefusal : public ::testing::TestWithParam<Builder> {};

// Before, a zero or negative spacing built a map that gave no field anywhere (or a negative
// length), and a NaN length a window that took every z in.
TEST_P(StaticMapGeometryRefusal, BadSpacingsPositionsAndLengthsAreRefused)
{
  const Builder &b = GetParam();
  EXPECT_NO_THROW(b.build(1e-6, 0.0, -1.0));  // 1 um cells
  EXPECT_NO_THROW(b.build(10.0, -5.0, 2.0));  // 10 m cells
  for (double h : {0.0, -1e-3, NaN, inf})
    EXPECT_THROW(b.build(h, 0.0, -1.0), std::invalid_argument) << "h = " << h;
  for (double L : {NaN, inf, -inf})
    EXPECT_THROW(b.build(1e-3, 0.0, L), std::invalid_argument) << "L = " << L;
  if (std::string(b.name).rfind("OnAxis", 0) != 0 && std::string(b.name).rfind("RZ", 0) != 0)
    for (double x0 : {NaN, inf})
      EXPECT_THROW(b.build(1e-3, x0, -1.0), std::invalid_argument) << "x0 = " << x0;
}

INSTANTIATE_TEST_SUITE_P(Maps, StaticMapGeometryRefusal, ::testing::ValuesIn(builders),
                         [](const auto &info) { return std::string(info.param.name); });

// A spacing setter given a value that is not positive and finite writes one error line and
// leaves the map as it was; a good value is stored.
struct SetterCase {
  const char *name;
  std::function<double(double)> set_then_get;  // [m] the spacing after set(v), from a 1 mm map
};

class StaticMapSpacingSetter : public ::testing::TestWithParam<SetterCase> {};

TEST_P(StaticMapSpacingSetter, RefusesWhatIsNotAPositiveFiniteSpacing)
{
  const SetterCase &c = GetParam();
  for (double v : {0.0, -2e-3, NaN, inf}) {
    double got = 0.0;
    const std::string line = error_line_of([&] { got = c.set_then_get(v); });
    EXPECT_NE(line.find("must be positive and finite"), std::string::npos) << "v = " << v << ": " << line;
    EXPECT_EQ(got, 1e-3) << "v = " << v;
  }
  double got = 0.0;
  EXPECT_EQ(error_line_of([&] { got = c.set_then_get(2e-3); }), "");
  EXPECT_EQ(got, 2e-3);
}

namespace {
  template <class MAP, class SET, class GET>
  SetterCase setter(const char *name, MAP make, SET set, GET get)
  {
    return {name, [=](double v) {
              auto m = make();
              (m.*set)(v);
              return (m.*get)();
            }};
  }
  auto electric = [] { return Static_Electric_FieldMap(cube, 0, 0, 1e-3, 1e-3, 1e-3); };
  auto magnetic = [] { return Static_Magnetic_FieldMap(cube, cube, cube, cube, 0, 0, 1e-3, 1e-3, 1e-3); };
  auto on_axis = [] { return Static_Magnetic_FieldMap_1d_CINT(Mesh1d(5), 1e-3); };
  auto rz = [] { return Static_Magnetic_FieldMap_2d_LINT(Mesh2d(4, 4), Mesh2d(4, 4), 1e-3, 1e-3); };
  typedef Static_Electric_FieldMap E3;
  typedef Static_Magnetic_FieldMap M3;
  typedef Static_Magnetic_FieldMap_1d_CINT M1;
  typedef Static_Magnetic_FieldMap_2d_LINT M2;
}

INSTANTIATE_TEST_SUITE_P(Setters, StaticMapSpacingSetter,
                         ::testing::Values(setter("ElectricHx", electric, &E3::set_hx, &E3::get_hx),
                                           setter("ElectricHy", electric, &E3::set_hy, &E3::get_hy),
                                           setter("ElectricHz", electric, &E3::set_hz, &E3::get_hz),
                                           setter("MagneticHx", magnetic, &M3::set_hx, &M3::get_hx),
                                           setter("MagneticHy", magnetic, &M3::set_hy, &M3::get_hy),
                                           setter("MagneticHz", magnetic, &M3::set_hz, &M3::get_hz),
                                           setter("OnAxisHz", on_axis, &M1::set_hz, &M1::get_hz),
                                           setter("RZHr", rz, &M2::set_hr, &M2::get_hr),
                                           setter("RZHz", rz, &M2::set_hz, &M2::get_hz)),
                         [](const auto &info) { return std::string(info.param.name); });

// With the entrance moved into the map (set_z0) and the exit on the last node plane, the exit
// face z = z1 - z0 lies inside the map; z0 + (z1 - z0) may round past z1 and past the last node.
// Fields constant along z (a linear potential, constant samples) must read the same there as
// anywhere inside. Before, about 1 placement in 120 lost the map's field on the exit face.
struct PlacedMap {
  std::shared_ptr<GenericField> map;
  std::function<void(double)> set_z0;  // [m]
};
template <class MAP, class... A> PlacedMap placed(A &&...a)
{
  auto m = std::make_shared<MAP>(std::forward<A>(a)...);
  return {m, [m](double z0) { m->set_z0(z0); }};
}
struct ExitFaceCase {
  const char *name;
  std::function<PlacedMap(double hz, size_t nz)> make;  // hz [m]
  int component;                                                          // 0..2 E, 3..5 B
  double x, y;                                                            // [mm] query point
  double expected;                                                        // [V/m] or [T]
};

class StaticMapExitFace : public ::testing::TestWithParam<ExitFaceCase> {};

TEST_P(StaticMapExitFace, ReadsTheLastNodePlaneWhereverTheEntranceIs)
{
  const ExitFaceCase &c = GetParam();
  for (double hz : {0.7e-3, 1.1e-3, 3e-3})
    for (size_t nz : {5, 37}) {
      const PlacedMap placed_map = c.make(hz, nz);
      GenericField *map = placed_map.map.get();
      const double span = double(nz - 1) * hz;  // [m]
      for (int n = 0; n < 300; ++n) {
        const double z0 = 0.9 * span * (n + 0.5) / 300.0;
        placed_map.set_z0(z0);
        map->set_length(-1.0);
        const double z = map->get_length() * 1e3;  // [mm] the exit face
        const auto F = map->get_field(c.x, c.y, z, 0.0);
        const double got = c.component < 3 ? F.first[c.component] : F.second[c.component - 3];
        ASSERT_NEAR(got, c.expected, 1e-9 * std::fabs(c.expected)) << "hz = " << hz << ", nz = " << nz
                                                                   << ", z0 = " << z0;
      }
    }
}

namespace {
  // phi = s z [V or mT mm] with z [mm] on a 4 x 4 x nz mesh
  Mesh3d ramp_along_z(double hz_mm, size_t nz, double s)
  {
    Mesh3d m(4, 4, nz);
    for (size_t i = 0; i < 4; ++i)
      for (size_t j = 0; j < 4; ++j)
        for (size_t k = 0; k < nz; ++k)
          m.elem(i, j, k) = s * double(k) * hz_mm;
    return m;
  }
  Mesh2d filled2(size_t nz, size_t nr, double v)
  {
    Mesh2d m(nz, nr);
    for (double &s : m.data)
      s = v;
    return m;
  }
  Mesh1d filled1(size_t n, double v)
  {
    Mesh1d m(n);
    for (double &s : m.data)
      s = v;
    return m;
  }
  const ExitFaceCase exit_face_cases[] = {
    // phi = 2 z [V, mm]: Ez = -2000 V/m
    {"Electric",
     [](double hz, size_t nz) {
       return placed<Static_Electric_FieldMap>(ramp_along_z(hz * 1e3, nz, 2.0), 0, 0, 1e-3, 1e-3, hz);
     },
     2, 1.5, 1.5, -2000.0},
    // PhiM = 3 z [mT mm, mm]: Bz = -3 mT
    {"Magnetic",
     [](double hz, size_t nz) {
       const Mesh3d zero(4, 4, nz);
       return placed<Static_Magnetic_FieldMap>(zero, zero, zero, ramp_along_z(hz * 1e3, nz, 3.0), 0, 0,
                                                         1e-3, 1e-3, hz);
     },
     5, 1.5, 1.5, -3e-3},
    {"RZOnAxis",
     [](double hz, size_t nz) {
       return placed<Static_Magnetic_FieldMap_2d_CINT>(filled2(nz, 4, 0.0), filled2(nz, 4, 0.4), 1e-3, hz);
     },
     5, 0.0, 0.0, 0.4},
    {"RZOffAxis",
     [](double hz, size_t nz) {
       return placed<Static_Magnetic_FieldMap_2d_LINT>(filled2(nz, 4, 0.0), filled2(nz, 4, 0.4), 1e-3, hz);
     },
     5, 1.0, 0.5, 0.4},
    {"OnAxis",
     [](double hz, size_t nz) { return placed<Static_Magnetic_FieldMap_1d_CINT>(filled1(nz, 0.4), hz); },
     5, 0.0, 0.0, 0.4},
  };
}

INSTANTIATE_TEST_SUITE_P(Maps, StaticMapExitFace, ::testing::ValuesIn(exit_face_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A NaN sample in any component of the electric map's samples marks its node alone: the node
// gets a NaN potential and stops the particles whose interpolation reads it, the rest of the map
// keeps the field. Before, the transforms spread the NaN over every potential sample (208 of
// 216 on a 6^3 mesh) and the uniform part, so that every particle in the map was lost.
class ElectricNaNSample : public ::testing::TestWithParam<int> {};

TEST_P(ElectricNaNSample, MarksItsNodeAlone)
{
  const int component = GetParam();
  constexpr size_t N = 8;
  const double E0[3] = {1e3, -2e3, 5e2};  // [V/m] uniform samples
  Mesh3d E[3] = {Mesh3d(N, N, N), Mesh3d(N, N, N), Mesh3d(N, N, N)};
  for (int c = 0; c < 3; ++c)
    for (double &v : E[c].data)
      v = E0[c];
  E[component].elem(1, 2, 1) = NaN;
  const Static_Electric_FieldMap map(E[0], E[1], E[2], 0, 0, 1e-3, 1e-3, 1e-3);
  const Mesh3d Phi = map.get_Phi();
  for (size_t n = 0; n < Phi.data.size(); ++n)
    ASSERT_EQ(std::isnan(Phi.data[n]), n == (1 * N + 2) * N + 1) << n;
  EXPECT_TRUE(std::isnan(map.get_field(1.0, 2.0, 1.0, 0.0).first[0]));  // [mm] on the node
  // Away from the node (beyond the spline's reach) the uniform field: the zeroed node lowers the
  // mean by 1/512 and its periodic potential adds a few V/m there (3.5 V/m at most).
  for (double p : {4.5, 6.0, 7.0}) {
    const auto F = map.get_field(p, p, p, 0.0);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(F.first[c], E0[c], 10.0) << "at " << p << ", component " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Components, ElectricNaNSample, ::testing::Values(0, 1, 2));
