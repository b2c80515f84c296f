/*
 * Builds a travelling-wave structure's field from its space-harmonic coefficients. The constructor
 * checks the inputs and derives omega [rad/mm], the cell length L = Phi/omega and the table radius
 * R. set_coefficients then precomputes each harmonic's kz, kappa, field factors and J/I choice,
 * and rebuilds the table through init_field, keyed on every parameter the series uses. Queries go
 * to the base class's structure_field helpers, while get_field_analytic sums the series directly.
 */
#include "TW_Structure.hh"
#include "constants.hh"
#include "RFParameterChecks.hh"

#include <cmath>
#include <typeinfo>

FieldTable<TW_Structure::KEY, StructureMesh> TW_Structure::field_table;

namespace {
  constexpr double clight = Quolvar::clight;  // [m/s]: a [V/m] omega [rad/mm] / c -> [T/mm]
  typedef std::complex<double> C;
}

// Lexicographic order in member order, with p0 compared as an int; equal keys give false both
// ways, so they select one table entry.
bool TW_Structure::KEY::operator<(const KEY &o) const
{
  int c;
  if ((c = structure_key_compare(coefficients, o.coefficients)))
    return c < 0;
  if (p0 != o.p0)
    return p0 < o.p0;
  if ((c = structure_key_compare(frequency, o.frequency)) ||
      (c = structure_key_compare(phase_advance, o.phase_advance)) || (c = structure_key_compare(cells, o.cells)) ||
      (c = structure_key_compare(cell_length, o.cell_length)) || (c = structure_key_compare(radius, o.radius)))
    return c < 0;
  return false;
}

TW_Structure::TW_Structure()
{
  set_automatic_nsteps(int(steps_per_cell));
  enable_end_fields();
}

TW_Structure::TW_Structure(const std::vector<double> &coefficients, int p0_, double frequency, double phase_advance_,
                           double cells_)
{
  // an impossible value is refused: the structure is then the empty one (no field)
  const char *who = "TW_Structure()";
  if (!(rf_checks::positive(who, "frequency", frequency, " Hz") &&
        rf_checks::positive(who, "phase advance per cell", phase_advance_, " rad") && rf_checks::cells(who, cells_) &&
        rf_checks::coefficients(who, coefficients.data(), coefficients.size()))) {
    set_automatic_nsteps(int(steps_per_cell));  // the empty element of the default constructor
    enable_end_fields();
    return;
  }
  // Example: 3 GHz gives omega ≈ 0.0629 rad/mm, and with Phi = 2 pi/3 the next lines give L ≈ 33.3
  // mm.
  omega = frequency * two_pi / clight_mm;
  init_geometry(cells_);
  phase_advance = phase_advance_;
  // L and phase_advance must be set before set_coefficients, whose kz divides by L.
  L = phase_advance / omega;
  R = radius_times_frequency / get_frequency();
  set_coefficients(coefficients, p0_);
  set_z1(-1.0);
  set_aperture(R / mm_per_m, -1, "circular");
}

TW_Structure::TW_Structure(double a0, int p0_, double frequency, double phase_advance_, double cells_)
  : TW_Structure(std::vector<double>{a0}, p0_, frequency, phase_advance_, cells_)
{
}

void TW_Structure::set_coefficients(const std::vector<double> &coefficients, int p0_)
{
  if (!rf_checks::coefficients("set_coefficients()", coefficients.data(), coefficients.size()))
    return;
  p0 = p0_;
  a = coefficients;
  const size_t N = a.size();
  kz.assign(N, 0.0);
  kappa.assign(N, 0.0);
  e_factor.assign(N, 0.0);
  b_factor.assign(N, 0.0);
  fast.assign(N, 0);
  for (size_t i = 0; i < N; ++i) {
    const double n = double(p0) + double(i);  // in double: no int overflow for any p0
    // Harmonic 0 gives kz = Phi/L = omega (speed c); with Phi = 2 pi/3, n = -1 gives kz = -2
    // omega, so |omega/kz| = 0.5 and it is slow.
    kz[i] = n * 2.0 * pi / L + phase_advance / L;
    kappa[i] = std::sqrt(std::fabs(omega * omega - kz[i] * kz[i]));
    e_factor[i] = a[i] * kz[i];
    b_factor[i] = a[i] * omega / clight;
    // Fast harmonics (phase velocity at least c) use J, slow ones I, as passed to set_radial_scale
    // and radial_profile.
    fast[i] = std::fabs(omega / kz[i]) >= 1.0;  // kz = 0: infinitely fast
  }
  set_radial_scale(kappa, fast, a);
  init_field();
}

StaticVector<6, C> TW_Structure::get_field_analytic(double r, double z) const { return series(r, z, 0.0); }

StaticVector<6, C> TW_Structure::series(double r, double z, double tg) const
{
  // A negative cell count shifts the origin by half a cell.
  const double zeta = cells < 0.0 ? z + L / 2.0 : z;
  C Ez = 0.0, A = 0.0, P = 0.0;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] == 0.0)  // an absent harmonic adds nothing, even where its I0 would overflow
      continue;
    const double s = std::sin(-kz[i] * zeta), c = std::cos(-kz[i] * zeta);
    const C e(c, s);  // e^{-i kz zeta}
    const double t = kappa[i] * r;
    double Z0, W;  // Z0(t) and Z1(t)/t
    radial_profile(t, fast[i], tg, Z0, W);
    Ez += C(0.0, -a[i] * Z0) * e;
    A += e_factor[i] * W * e;
    P += b_factor[i] * W * e;
  }
  // W is Z1(t)/t, so multiplying by r yields Z1(kappa r)/kappa for Er and Btheta, finite at r = 0.
  return StaticVector<6, C>(r * A, C(0.0), Ez, C(0.0), r * P, C(0.0));
}

void TW_Structure::init_field()
{
  const KEY key{a, p0, get_frequency(), phase_advance, cells, L, R};
  init_table(field_table, key, [this](double r, double z) {
    // The table stores the series taken over I0(kappa_g r), per series' tg argument.
    const auto f = series(r, z, kappa_g * r);
    return StructureSample(f[2], f[0], f[4]);
  });
}

ComplexField TW_Structure::get_field_complex(double x, double y, double z, double t) const
{
  return structure_field(x, y, z, t, "TW_Structure");
}

void TW_Structure::get_field_at_z(double z, size_t n, const double *x, const double *y, const double *t, double *Ex,
                            double *Ey, double *Ez, double *Bx, double *By, double *Bz) const
{
  // Only an exact TW_Structure takes the table path; derived classes are answered point by point.
  if (typeid(*this) == typeid(TW_Structure))
    structure_field_at_z(z, n, x, y, t, Ex, Ey, Ez, Bx, By, Bz, "TW_Structure");
  else  // a class built on the structure answers its own queries
    GenericField::get_field_at_z(z, n, x, y, t, Ex, Ey, Ez, Bx, By, Bz);
}
