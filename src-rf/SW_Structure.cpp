/*
 * Builds the standing-wave structure on RF_Structure's table. A constructor checks its parameters,
 * sets omega, L and R, then set_coefficients runs update_variables and init_field.
 * update_variables derives each harmonic's radial wave number, field factors and kind, and sets
 * the radial scale. init_field then fills or shares the table from the series. A refused parameter
 * leaves the structure with no field. Queries go through structure_field, or its column form when
 * the object is exactly an SW_Structure.
 */
#include "SW_Structure.hh"
#include "constants.hh"
#include "RFParameterChecks.hh"

#include <cmath>
#include <typeinfo>

// One cache per class: structures with equal KEY read the same mesh.
FieldTable<SW_Structure::KEY, StructureMesh> SW_Structure::field_table;

namespace {
  constexpr double clight = Quolvar::clight;  // [m/s]: a [V/m] omega [rad/mm] / c -> [T/mm]
  typedef std::complex<double> C;
}

bool SW_Structure::KEY::operator<(const KEY &o) const
{
  int c;
  // The first field that differs decides the order, coefficients first; equal keys give false both
  // ways, so they find the same table.
  if ((c = structure_key_compare(coefficients, o.coefficients)) || (c = structure_key_compare(frequency, o.frequency)) ||
      (c = structure_key_compare(cells, o.cells)) || (c = structure_key_compare(cell_length, o.cell_length)) ||
      (c = structure_key_compare(radius, o.radius)))
    return c < 0;
  return false;
}

SW_Structure::SW_Structure()
{
  set_automatic_nsteps(int(steps_per_cell));
  enable_end_fields();
}

SW_Structure::SW_Structure(const std::vector<double> &coefficients, double frequency, double cell_length,
                           double cells_)
{
  // an impossible value is refused: the structure is then the empty one (no field)
  const char *who = "SW_Structure()";
  if (!(rf_checks::positive(who, "frequency", frequency, " Hz") &&
        rf_checks::positive(who, "cell length", cell_length, " m") && rf_checks::cells(who, cells_) &&
        rf_checks::coefficients(who, coefficients.data(), coefficients.size()))) {
    set_automatic_nsteps(int(steps_per_cell));  // the empty element of the default constructor
    enable_end_fields();
    return;
  }
  // omega is a wave number in rad/mm, as are k_n and kappa_n.
  omega = frequency * two_pi / clight_mm;
  init_geometry(cells_);
  L = mm_per_m * cell_length;
  // The radius goes as 1 / frequency: 3 GHz gives about 38.2 mm.
  R = radius_times_frequency / get_frequency();
  // Needs omega, L and R already set: the factors, kappa_g and the table depend on them.
  set_coefficients(coefficients);
  set_z1(-1.0);
  set_aperture(R / mm_per_m, -1, "circular");
}

SW_Structure::SW_Structure(double a0, double frequency, double cell_length, double cells_)
  : SW_Structure(std::vector<double>{a0}, frequency, cell_length, cells_)
{
}

void SW_Structure::set_coefficients(const std::vector<double> &coefficients)
{
  if (!rf_checks::coefficients("set_coefficients()", coefficients.data(), coefficients.size()))
    return;
  a = coefficients;
  update_variables();
  init_field();
}

void SW_Structure::set_cell_length(double L_)
{
  if (!rf_checks::positive("set_cell_length()", "cell length", L_, " m"))
    return;
  L = mm_per_m * L_;
  update_variables();
  init_field();
  set_z1(-1.0);
  if (!(z0 >= 0.0 && z0 <= z1))  // an entrance beyond the new full length falls back to 0
    z0 = 0.0;
}

void SW_Structure::update_variables()
{
  const size_t N = a.size();
  kappa.assign(N, 0.0);
  e_factor.assign(N, 0.0);
  b_factor.assign(N, 0.0);
  propagating.assign(N, 0);
  for (size_t i = 0; i < N; ++i) {
    const double n = double(i + 1);
    // For example, L = 100 mm at 3 GHz gives omega ~ 0.0629: k_1 ~ 0.0314 is propagating with
    // kappa ~ 0.0545, and k_3 ~ 0.0942 is evanescent with kappa ~ 0.0702.
    const double k = n * pi / L;
    kappa[i] = std::sqrt(std::fabs(omega * omega - k * k));
    e_factor[i] = n * a[i] * pi / L;
    b_factor[i] = a[i] * omega / clight;
    propagating[i] = omega >= k;
  }
  // Must precede init_field: the table's samples are divided by I0(kappa_g r).
  set_radial_scale(kappa, propagating, a);
}

StaticVector<6, C> SW_Structure::get_field_analytic(double r, double z) const { return series(r, z, 0.0); }

StaticVector<6, C> SW_Structure::series(double r, double z, double tg) const
{
  // A negative cell count shifts the phase by half a cell.
  const double zeta = cells < 0.0 ? z + L / 2.0 : z;
  double Ez = 0.0, A = 0.0, P = 0.0;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] == 0.0)  // an absent harmonic adds nothing, even where its I0 would overflow
      continue;
    const double k = double(i + 1) * pi / L;
    const double s = std::sin(k * zeta), c = std::cos(k * zeta);
    const double t = kappa[i] * r;
    double Z0, W;  // Z0(t) and Z1(t)/t
    radial_profile(t, propagating[i], tg, Z0, W);
    Ez += a[i] * s * Z0;
    // W is Z1(t)/t, so r W k_n = (k_n / kappa_n) Z1 once multiplied by r below; this stays finite
    // on the axis.
    A -= c * e_factor[i] * W;
    P += s * b_factor[i] * W;
  }
  // Btheta is imaginary: B lags E by a quarter period.
  return StaticVector<6, C>(C(r * A), C(0.0), C(Ez), C(0.0), C(0.0, r * P), C(0.0));
}

void SW_Structure::init_field()
{
  const KEY key{a, get_frequency(), cells, L, R};
  init_table(field_table, key, [this](double r, double z) {
    // The table takes (Ez, Er, Btheta) in this order, divided by I0(kappa_g r).
    const auto f = series(r, z, kappa_g * r);
    return StructureSample(f[2], f[0], f[4]);
  });
}

ComplexField SW_Structure::get_field_complex(double x, double y, double z, double t) const
{
  return structure_field(x, y, z, t, "SW_Structure");
}

void SW_Structure::get_field_at_z(double z, size_t n, const double *x, const double *y, const double *t, double *Ex,
                            double *Ey, double *Ez, double *Bx, double *By, double *Bz) const
{
  if (typeid(*this) == typeid(SW_Structure))
    structure_field_at_z(z, n, x, y, t, Ex, Ey, Ez, Bx, By, Bz, "SW_Structure");
  else  // a class built on the structure answers its own queries
    GenericField::get_field_at_z(z, n, x, y, t, Ex, Ey, Ez, Bx, By, Bz);
}
