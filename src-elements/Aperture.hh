// Transverse acceptance of an element: a rectangle or an ellipse centred on the element axis,
// given by its two half sizes, or no limit at all. Half sizes are set in m and kept in mm;
// points are tested in element coordinates [mm].
#pragma once

class Aperture {
public:
  enum Shape : int { NONE = 0, RECTANGULAR = 1, CIRCULAR = 2 };

  static constexpr double unset = -1.0;  // a half size of exactly -1 means "no limit"

  double a = unset;     // [mm] half size along x
  double b = unset;     // [mm] half size along y
  Shape shape = NONE;   // CIRCULAR is the ellipse through both half sizes

  virtual ~Aperture() = default;

  // a, b [m]; b = -1 takes the same half size as x. The half sizes are stored even when the
  // shape name is refused.
  void set_aperture(double a, double b = -1, const char *shape = "circular");
  // "circular", "rectangular" or "none" (exact, lower case); any other name is refused with an
  // error line and the shape is kept.
  void set_aperture_shape(const char *shape);
  const char *get_aperture_shape() const;
  double get_aperture_area() const;  // [m^2]; +inf without a shape

  // Strict test: a point on the edge is outside, a NaN coordinate is outside any set limit.
  bool is_point_inside_aperture(double x, double y) const  // x, y [mm]
  {
    if (shape == NONE || a == unset || b == unset)
      return true;
    if (shape == RECTANGULAR)
      return (a > (x < 0 ? -x : x)) && (b > (y < 0 ? -y : y));
    // (x/a)^2 + (y/b)^2 < 1 written without a division, so a zero half size excludes everything
    return (a * a) * (b * b) > x * ((b * b) * x) + y * ((a * a) * y);
  }
};
