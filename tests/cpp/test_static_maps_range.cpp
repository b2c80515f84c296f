// Static field maps at the ends of their range: geometry that cannot describe a mesh (spacings
// that are zero, negative or not finite, a position or length that is not a number) is refused,
// by the constructors before a map exists and by the spacing setters with an error line.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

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
