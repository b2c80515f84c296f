// Constants, a test electron, the on-axis map of a TM mode and a check of Maxwell's equations
// shared by the RF tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <string>

#include "Particle.hh"
#include "RF_Field.hh"
#include "RF_FieldMap_1d.hh"
#include "element_fixtures.hh"

namespace rf_test {
  constexpr double pi = 3.141592653589793;
  constexpr double clight = 299792458.0;        // [m/s]
  constexpr double c_mm = 299792458000.0;       // [mm/s]
  constexpr double electron_mass = 0.51099895;  // [MeV/c^2]
  constexpr double f_rf = 1.3e9;                // [Hz]
  constexpr double E0 = 10e6;                   // [V/m]
  inline const double lambda = clight / f_rf;          // [m]
  inline const double omega = 2.0 * pi * f_rf / c_mm;  // [rad/mm]

  // An electron of momentum Pc [MeV/c] at x [mm] and time t [mm/c], otherwise on the axis.
  inline Particle electron_at(double Pc, double x, double t)
  {
    Particle p(x, 0.0, 0.0, 0.0, t, Pc);
    p.mass = electron_mass;
    p.Q = -1.0;
    return p;
  }

  // Momentum gain [MeV/c] of one particle tracked through the element.
  inline double gain_through(Element &e, const Particle &p) { return tracked_through(e, p).Pc - p.Pc; }

  // The on-axis map of N samples of Ez = E0 cos(kz z) [kz in rad/mm] over two periods, t0 = 0:
  // a TM mode below cut-off, E0 I0(kappa r) cos(kz z) off the axis, kappa^2 = kz^2 - omega^2.
  // Its node spacing [mm]:
  inline double tm_mode_step(double kz, size_t N) { return 2.0 * (2.0 * pi / kz) / double(N - 1); }
  inline RF_FieldMap_1d_CINT tm_mode_axis_map(double kz, size_t N)
  {
    const double hz = tm_mode_step(kz, N);
    ComplexMesh1d samples(N);
    for (size_t i = 0; i < N; ++i)
      samples.data[i] = E0 * std::cos(kz * i * hz);
    RF_FieldMap_1d_CINT map(samples, hz / 1e3, -1, f_rf, 1.0);
    map.set_t0(0.0);
    return map;
  }

  // A real field (E [V/m], B [T]) at x, y, z [mm] and t [mm/c].
  typedef std::function<RealField(double, double, double, double)> FieldFn;

  // Maxwell's equations by central differences at point p and time t [mm, mm/c]: div E = 0,
  // div B = 0, curl E = -dB/dt and c^2 curl B = dE/dt, written in mm and mm/c as
  // curl_mm E = -c dB/dt_mm and c curl_mm B = dE/dt_mm. Each balance holds to `tol` relative to
  // the larger of `scale` [V/m per mm] and the size of its own terms (evanescent harmonics grow
  // far above the fundamental's scale), or with own_terms false to `tol` relative to `scale` alone.
  inline void expect_maxwell(const FieldFn &F, StaticVector<3> p, double t, double h, double scale, double tol,
                             const std::string &what, bool own_terms = true)
  {
    auto d = [&](int axis, bool magnetic, int comp) {
      StaticVector<3> q1 = p, q2 = p;
      q1[axis] += h, q2[axis] -= h;
      const auto f1 = F(q1[0], q1[1], q1[2], t), f2 = F(q2[0], q2[1], q2[2], t);
      return ((magnetic ? f1.second : f1.first)[comp] - (magnetic ? f2.second : f2.first)[comp]) / (2.0 * h);
    };
    const auto f1 = F(p[0], p[1], p[2], t + h), f2 = F(p[0], p[1], p[2], t - h);
    const StaticVector<3> dEdt = (f1.first - f2.first) / (2.0 * h), dBdt = (f1.second - f2.second) / (2.0 * h);
    auto bound = [&](double a, double b, double c = 0.0) {
      return tol * (own_terms ? std::max(scale, std::fabs(a) + std::fabs(b) + std::fabs(c)) : scale);
    };
    for (int i = 0; i < 3; ++i) {
      const int j = (i + 1) % 3, k = (i + 2) % 3;
      const double cE1 = d(j, false, k), cE2 = d(k, false, j), cB1 = d(j, true, k), cB2 = d(k, true, j);
      EXPECT_NEAR(cE1 - cE2, -clight * dBdt[i], bound(cE1, cE2, clight * dBdt[i])) << what << " Faraday " << i;
      EXPECT_NEAR(clight * (cB1 - cB2), dEdt[i], bound(clight * cB1, clight * cB2, dEdt[i])) << what << " Ampere " << i;
    }
    const double ex = d(0, false, 0), ey = d(1, false, 1), ez = d(2, false, 2);
    EXPECT_NEAR(ex + ey + ez, 0.0, bound(ex, ey, ez)) << what << " div E";
    const double bx = clight * d(0, true, 0), by = clight * d(1, true, 1), bz = clight * d(2, true, 2);
    EXPECT_NEAR(bx + by + bz, 0.0, bound(bx, by, bz)) << what << " div B";
  }

  // Analytic on-axis field Ez = E0 sin(k z + phi_z) e^{i omega (t - t0)} on [0, L], zero
  // outside; no magnetic field on the axis.
  class AnalyticField : public RF_Field {
    double E0, k, phi_z;

  public:
    AnalyticField(double f, double E0_, double k_, double phi_z_, double L_mm) : E0(E0_), k(k_), phi_z(phi_z_)
    {
      set_frequency(f);
      set_length(L_mm / 1000.0);
    }
    ComplexField get_field_complex(double, double, double z, double t) const override
    {
      ComplexField F;
      if (z < 0.0 || z > length * 1000.0)
        return F;
      const double psi = omega * (t - get_t0());
      F.first[2] = E0 * std::sin(k * z + phi_z) * std::complex<double>(std::cos(psi), std::sin(psi));
      return F;
    }
    std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override
    {
      return real_part(get_field_complex(x, y, z, t));
    }
  };
}
