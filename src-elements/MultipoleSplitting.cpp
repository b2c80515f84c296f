#include "MultipoleSplitting.hh"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Beam.hh"
#include "Element.hh"
#include "GenericFieldState.hh"
#include "ParticleColumns.hh"
#include "Quolvar.hh"
#include "TurningBack.hh"

namespace multipole_splitting {
namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double mrad_per_rad = 1e3;
  constexpr double c_MeV_per_Tm = Quolvar::clight / 1e6;  // Q c B / 1e6: B [T] -> dP/ds [MeV/c per m]

  // A step of a symmetric composition is a sequence of leapfrog substeps of weights c[0..m-1]
  // (drift c/2, kick c, drift c/2), the facing drifts joined: drift c[0]/2, kick c[0], drift
  // (c[0] + c[1])/2, ..., kick c[m-1], drift c[m-1]/2, and two steps join their facing drifts too.
  // The triple jump w1, w0, w1 (2 w1 + w0 = 1, 2 w1^3 + w0^3 = 0: w1 = 1 / (2 - 2^(1/3))) makes the
  // fourth-order step of three leapfrogs; the same jump of fourth-order steps, z1, z0, z1 with
  // z1 = 1 / (2 - 2^(1/5)), makes the sixth-order step of nine.
  constexpr double w1 = 1.3512071919596578;
  constexpr double w0 = 1.0 - 2.0 * w1;
  constexpr double z1 = 1.1746717580893635;
  constexpr double z0 = 1.0 - 2.0 * z1;
  struct Composition {
    static constexpr int most = 9;
    int m;
    double kick[most];       // c[k]
    double drift[most + 1];  // drift[0] = c[0]/2, drift[k] = (c[k-1] + c[k])/2, drift[m] = c[m-1]/2
    double join;             // (c[m-1] + c[0])/2
  };
  constexpr Composition compose(int m, const double (&c)[Composition::most])
  {
    Composition s{m, {}, {}, 0.5 * (c[m - 1] + c[0])};
    for (int k = 0; k < m; ++k)
      s.kick[k] = c[k];
    s.drift[0] = 0.5 * c[0];
    for (int k = 1; k < m; ++k)
      s.drift[k] = 0.5 * (c[k - 1] + c[k]);
    s.drift[m] = 0.5 * c[m - 1];
    return s;
  }
  constexpr Composition fourth = compose(3, {w1, w0, w1});
  constexpr Composition sixth =
      compose(9, {z1 * w1, z1 * w0, z1 * w1, z0 * w1, z0 * w0, z0 * w1, z1 * w1, z1 * w0, z1 * w1});

  // The step count: the error of one fourth-order step over the whole length, e1 [m], from the
  // three ways the composition departs from the flow (each falling as 1/n^4 over n steps):
  //   focusing    A Phi^4 (c + c' Phi + c'' Phi / L)   the phase error of the linear motion,
  //               Phi^2 = L^2 |f1| (1 + a^2)^(3/2), on an orbit of amplitude A / Phi in phase
  //               space, A = R Phi + a L (a particle entering with a slope oscillates with an
  //               amplitude a L / Phi that its reach R over the element does not show); c, c'
  //               for the position [m], c'' for the slope [rad]
  //   curvature   L theta^4   the path through a deflection theta = L |f0| of the orbit
  //   quadrature  L^5 (L a^4 |f4| + 4 a^3 |f3|)   the rule of the kicks for the first-order path,
  //               the integral of (L - s) f0 along a line of slope a (the rule is exact to degree 3)
  // with fj the j-th derivative of the field over the rigidity [m^-(j+1)] bounded within a radius R
  // [m] that holds the particle's path through the element, and a the slope's bound with the
  // deflection. The constants are those the triple jump shows on these model problems, rounded up
  // (the focusing ones, on focusing and defocusing quadrupoles of phase 0.01-4.5 entering on and
  // off axis with and without slope, are 0.028, 0.066 and 0.104: the bound holds them with a
  // half to spare; the quadrature rule's own is 4.2e-4); the target lies well below 1e-7 mm.
  constexpr double focusing_error = 0.04, focusing_error_phase = 0.08, focusing_slope_error = 0.12;
  constexpr double curvature_error = 0.25, quadrature_error = 5e-4;
  constexpr double target_error = 2e-11;  // [m]
  // Where more than max_slices fourth-order steps would be needed, the sixth-order composition
  // takes over: its error falls as 1/n^6, so that n6 = k6 n4^(2/3) of its steps meet the target
  // the fourth order meets in n4 (k6 = 0.5: strong quadrupoles, octupoles and decapoles near the
  // switch meet the target there with a decade or more to spare); its count has the same cap.
  constexpr double sixth_per_fourth = 0.5;

  // 1 / k and 1 / k! for the series' steps
  constexpr double inverses[] = {0.0,        1.0,        1.0 / 2.0,  1.0 / 3.0,  1.0 / 4.0,  1.0 / 5.0,
                                 1.0 / 6.0,  1.0 / 7.0,  1.0 / 8.0,  1.0 / 9.0,  1.0 / 10.0, 1.0 / 11.0,
                                 1.0 / 12.0, 1.0 / 13.0, 1.0 / 14.0, 1.0 / 15.0, 1.0 / 16.0};
  constexpr size_t tabulated = sizeof(inverses) / sizeof(inverses[0]);
  inline double inverse(size_t k) { return k < tabulated ? inverses[k] : 1.0 / double(k); }
  constexpr std::array<double, tabulated> inverse_factorials = [] {
    std::array<double, tabulated> f{};
    f[0] = 1.0;
    for (size_t k = 1; k < tabulated; ++k)
      f[k] = f[k - 1] / double(k);
    return f;
  }();

  // |(a, b)| by the square root of the sum of squares (the library's hypot costs as much as a
  // whole kick), by hypot where the squares overflow.
  inline double length_of(double a, double b)
  {
    const double s = a * a + b * b;
    return std::isfinite(s) ? std::sqrt(s) : std::hypot(a, b);
  }

  // The field's series as the kicks evaluate it, taken once per particle: the coefficients
  // b[n] / n! [T m^-n] to the highest nonzero order (Horner's rule then costs one complex product
  // and sum per order), their magnitudes for the bounds of the step count, and whether a single
  // order is present (then b w^n / n! by squaring, fewer products for a sextupole, octupole or
  // decapole alone).
  class Series {
    static constexpr size_t inline_orders = 24;
    double local[3 * inline_orders];
    std::vector<double> heap;  // beyond inline_orders
  public:
    const double *re = nullptr, *im = nullptr, *magnitude = nullptr;  // [T m^-n]: b[n] / n!, |b[n]|
    size_t order = 0;  // the highest nonzero order + 1
    size_t lowest = 0;  // the lowest nonzero order
    bool single = false;

    explicit Series(const Field &f)
    {
      for (size_t n = f.order; n-- > 0 && order == 0;)
        if (f.b[n] != std::complex<double>(0.0, 0.0))
          order = n + 1;
      double *store = local;
      if (order > inline_orders) {
        heap.resize(3 * order);
        store = heap.data();
      }
      double *r = store, *i = store + order, *m = store + 2 * order;
      double inverse_factorial = 1.0;  // 1 / n!
      for (size_t n = 0; n < order; ++n) {
        inverse_factorial = n < tabulated ? inverse_factorials[n] : inverse_factorial / double(n);
        r[n] = f.b[n].real() * inverse_factorial, i[n] = f.b[n].imag() * inverse_factorial;
        m[n] = length_of(f.b[n].real(), f.b[n].imag());
      }
      while (lowest + 1 < order && m[lowest] == 0.0)
        ++lowest;
      single = order > 0 && lowest + 1 == order;
      re = r, im = i, magnitude = m;
    }
    Series(const Series &) = delete;
    Series &operator=(const Series &) = delete;

    // (By, Bx) [T] / scale at w = (wr, wi) [m]
    void at(double wr, double wi, double &By, double &Bx) const
    {
      double sr, si;
      if (single) {  // b w^n / n!: w^n by squaring
        size_t n = lowest;
        double pr = 1.0, pi = 0.0, qr = wr, qi = wi;  // the product so far; w^(2^k)
        sr = re[n], si = im[n];
        while (n > 0) {
          if (n & 1u) {
            const double tr = pr * qr - pi * qi;
            pi = pr * qi + pi * qr, pr = tr;
          }
          n >>= 1;
          if (n > 0) {
            const double tr = qr * qr - qi * qi;
            qi = 2.0 * qr * qi, qr = tr;
          }
        }
        const double tr = sr * pr - si * pi;
        si = sr * pi + si * pr, sr = tr;
      } else {  // Horner: S = c[n] + S w
        sr = re[order - 1], si = im[order - 1];
        for (size_t n = order - 1; n-- > 0;) {
          const double tr = sr * wr - si * wi + re[n];
          si = sr * wi + si * wr + im[n], sr = tr;
        }
      }
      By = sr, Bx = si;
    }
  };

  // (By, Bx) [T] / scale at (x, y) [mm]: zero beyond the field's box, as the element's get_field.
  inline void field_at(const Field &f, const Series &c, double x, double y, double &By, double &Bx)
  {
    By = 0.0, Bx = 0.0;
    if (std::fabs(x) > f.half_width || std::fabs(y) > f.half_height || c.order == 0)
      return;
    c.at(x / mm_per_m, y / mm_per_m, By, Bx);
  }

  // Bounds of the field's derivatives within the radius R [m]: d[j] = scale sum_{n >= j} |b[n]|
  // R^(n - j) / (n - j)! [T m^-j], j = 0 ... 4.
  constexpr size_t derivatives = 5;
  void derivative_bounds(const Field &f, const Series &c, double R, double d[derivatives])
  {
    const double scale = std::fabs(f.scale);
    for (size_t j = c.order; j < derivatives; ++j)
      d[j] = 0.0;
    for (size_t j = 0; j < derivatives && j < c.order; ++j) {  // Horner in R: d = |b[n]| + d R / (n - j + 1)
      double sum = 0.0;
      for (size_t n = c.order; n-- > j;)
        sum = c.magnitude[n] + sum * R * inverse(n - j + 1);
      d[j] = scale * sum;
    }
  }

  struct State {
    double x, y, t, Px, Py, life;  // [mm], [mm], [mm/c], [MeV/c], [MeV/c], [mm/c]
    double P2, E, mass;            // |P|^2 [(MeV/c)^2], total energy [MeV], mass [MeV/c^2]
    double Q_c;                    // Q c / 1e6 [MeV/c per T m]
  };

  // The exact drift over ds [mm of s] at fixed momenta; false when the particle no longer moves
  // forward.
  inline bool drift(State &s, double ds)
  {
    const double Pz2 = s.P2 - s.Px * s.Px - s.Py * s.Py;
    if (!(Pz2 > 0.0))
      return false;
    const double k = ds / std::sqrt(Pz2);  // [mm per MeV/c]
    s.x += s.Px * k;
    s.y += s.Py * k;
    s.t += s.E * k;
    s.life -= s.mass * k;  // proper time: dtau = m dt / E
    return true;
  }

  // The exact kick of the field at the particle's place, q = Q c ds scale / 1e6 [MeV/c per T].
  inline void kick(State &s, const Field &f, const Series &c, double q)
  {
    double By, Bx;
    field_at(f, c, s.x, s.y, By, Bx);
    s.Px -= q * By;
    s.Py += q * Bx;
  }

  // The particle's entry as the step count reads it.
  struct Entry {
    double L;             // [m]
    double per_rigidity;  // |Q| c / P [1/(T m)]
    double a0;            // [rad] bound of the slope's tangent, |(x', y')|
    double R0;            // [m] bound of the radius at the entry slope over L, r0 + L a0
    double bend;          // [m] the path's displacement by the dipole term over L
  };

  Entry entry_of(const Particle &p, const Series &c, double scale, double L)
  {
    const double P = std::fabs(p.Pc);
    const double per_rigidity = std::fabs(p.Q) * c_MeV_per_Tm / P;  // [1/(T m)]
    // the field's bounds depend on |w| alone: the radius and the slope as Euclidean lengths
    const double a0 = length_of(p.xp, p.yp) / mrad_per_rad;  // [rad] (the tangent's magnitude)
    const double r0 = length_of(p.x, p.y) / mm_per_m;        // [m]
    const double dipole = c.order > 0 ? c.magnitude[0] * std::fabs(scale) : 0.0;  // [T]
    return Entry{L, per_rigidity, a0, r0 + L * a0, 0.5 * L * L * dipole * per_rigidity};
  }

  // e1 [m] with the field's bounds d within the radius R [m].
  double one_step_error(const Entry &e, const double d[derivatives], double R)
  {
    const double L = e.L, theta = L * d[0] * e.per_rigidity, a = e.a0 + theta;
    const double a2 = a * a, L2 = L * L;
    // (1 + a^2)^(3/2), bounded by 1 + 2 a^2 for small slopes
    const double steep = a2 < 0.1 ? 1.0 + 2.0 * a2 : (1.0 + a2) * std::sqrt(1.0 + a2);
    const double phi2 = L2 * d[1] * e.per_rigidity * steep, phi = std::sqrt(phi2);
    const double quadrature = L2 * L2 * L * (L * a2 * a2 * d[4] + 4.0 * a2 * a * d[3]) * e.per_rigidity;
    const double theta2 = theta * theta;
    const double focusing = (R * phi + a * L) * phi2 * phi2 *
                            (focusing_error + focusing_error_phase * phi + focusing_slope_error * phi / L);
    return focusing + curvature_error * L * theta2 * theta2 + quadrature_error * quadrature;
  }

  // The composition and its steps over the whole length for the error e1 [m] of one step; bounds
  // held within `radius` [mm].
  struct Plan {
    Steps steps;
    double radius;  // [mm]
  };

  Steps steps_of(double e1)
  {
    if (e1 <= target_error)
      return Steps{4, 1};
    const double n4 = std::sqrt(std::sqrt(e1 / target_error));
    if (std::ceil(n4) <= double(max_slices))
      return Steps{4, int(std::ceil(n4))};
    const double n6 = std::ceil(sixth_per_fourth * std::cbrt(n4 * n4));
    return Steps{6, n6 < double(max_slices) ? int(n6) : max_slices};  // the cap (and NaN)
  }

  Plan plan_within(const Field &f, const Series &c, const Entry &e, double R)
  {
    double d[derivatives];
    derivative_bounds(f, c, R, d);
    return Plan{steps_of(one_step_error(e, d, R)), mm_per_m * R};
  }

  // The plan at the element's entry: within the radius its entry radius and slope reach over the
  // length and the dipole's deflection, with a quarter to spare (the path may go further: the
  // run checks).
  constexpr double spare = 1.25;
  Plan entry_plan(const Field &f, const Series &c, const Entry &e)
  {
    return plan_within(f, c, e, spare * (e.R0 + e.bend));
  }

  bool more_work(const Steps &a, const Steps &b)
  {
    return a.order > b.order || (a.order == b.order && a.count > b.count);
  }

  State state_of(double x, double xp, double y, double yp, double t, double Pc, double lifetime, double mass,
                 double Q)
  {
    const double n = Quolvar::scaled_norm(xp, yp, mrad_per_rad);
    return State{x, y, t, Pc * xp / n, Pc * yp / n, lifetime, Pc * Pc, length_of(mass, Pc), mass, Q * c_MeV_per_Tm};
  }
  State state_of(const Particle &p)
  {
    return state_of(p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.lifetime, p.mass, p.Q);
  }

  // How a run of steps ended: through, outside the aperture or turned back at `at` [m]; reach
  // [mm]: the largest radius |(x, y)| where the field acted.
  enum class End { through, outside, turned_back };
  struct Run {
    End end = End::through;
    double at = 0.0;     // [m]
    double reach = 0.0;  // [mm]
  };

  // `steps` steps of the composition C from s_from over h [m] each; the aperture is tested where
  // each kick acts and at the end.
  template <const Composition &C>
  Run run(State &s, const Field &f, const Series &c, double s_from, double h, int steps)
  {
    const double q = s.Q_c * h * f.scale;  // [MeV/c per T] of a whole step's kick
    // the drifts' lengths [mm]: drift[j] before kick j, join between steps
    double ds[Composition::most + 1];
    for (int j = 0; j <= C.m; ++j)
      ds[j] = C.drift[j] * h * mm_per_m;
    const double join = C.join * h * mm_per_m;
    Run r;
    double at = s_from, reach2 = 0.0;  // [m], [mm^2]
    const bool open = f.aperture->shape == Aperture::NONE;
    const auto move = [&](double ds_mm) {
      if (!drift(s, ds_mm)) {
        r.end = End::turned_back, r.at = at;
        return false;
      }
      at += ds_mm / mm_per_m;
      if (!open && !f.aperture->is_point_inside_aperture(s.x, s.y)) {
        r.end = End::outside, r.at = at;
        return false;
      }
      reach2 = std::max(reach2, s.x * s.x + s.y * s.y);
      return true;
    };
    const auto done = [&] {
      r.reach = std::sqrt(reach2);
      return r;
    };
    if (!f.aperture->is_point_inside_aperture(s.x, s.y)) {
      r.end = End::outside, r.at = s_from;
      return r;
    }
    if (!move(ds[0]))
      return done();
    for (int k = 0; k < steps; ++k) {
      for (int j = 0; j < C.m; ++j) {
        kick(s, f, c, C.kick[j] * q);
        if (!move(j + 1 < C.m ? ds[j + 1] : k + 1 < steps ? join : ds[C.m]))
          return done();
      }
    }
    return done();
  }

  Run run_steps(State &s, const Field &f, const Series &c, double s_from, double s_to, const Steps &n)
  {
    const int steps = std::max(n.count, 1);
    const double h = (s_to - s_from) / double(steps);  // [m]
    return n.order == 6 ? run<sixth>(s, f, c, s_from, h, steps) : run<fourth>(s, f, c, s_from, h, steps);
  }

  // The particle as the run left it (one turned back keeps the slopes it had), lost where it ended.
  void finish(Particle &p, const State &s, const Run &r)
  {
    const double Pz2 = s.P2 - s.Px * s.Px - s.Py * s.Py;
    p.x = s.x, p.y = s.y, p.t = s.t, p.lifetime = s.life;
    if (Pz2 > 0.0) {
      const double Pz = std::sqrt(Pz2);
      p.xp = mrad_per_rad * s.Px / Pz, p.yp = mrad_per_rad * s.Py / Pz;
    }
    if (r.end == End::outside)
      p.lost_at(r.at);
    else if (r.end == End::turned_back)
      lost_turning_back(p, r.at);
  }

  // The block's particles that take one composition and count, side by side: the same arithmetic
  // as run() particle by particle (so each ends bit for bit where run() puts it), each step over
  // the whole group at once in loops that the compiler vectorises, the branches of run() taken
  // with masks.
  struct Lanes {
    size_t n = 0;
    double *x, *y, *t, *life, *Px, *Py, *P2, *E, *mass, *q;  // q [MeV/c per T] of a whole step's kick
    double *alive;   // 1 while the run carries the particle
    double *end;     // End as a number
    double *at;      // [m] where the run ended for a particle it lost
    double *reach2;  // [mm^2]
    double *wr, *wi, *sr, *si, *pr, *pi, *qr, *qi;  // the series' scratch
    static constexpr size_t columns = 22;
  };

  // The drift of every lane over ds [mm of s] from `at` to `next` [m], as run()'s move.
  QUOLVAR_COLUMN_KERNEL void drift_lanes(size_t n, double ds, double at, double next, const ApertureTest ap,
                                         double *__restrict X, double *__restrict Y, double *__restrict T,
                                         double *__restrict life, const double *__restrict Px,
                                         const double *__restrict Py, const double *__restrict P2,
                                         const double *__restrict E, const double *__restrict mass,
                                         double *__restrict alive, double *__restrict end, double *__restrict AT,
                                         double *__restrict reach2)
  {
    for (size_t i = 0; i < n; ++i) {
      const bool on = alive[i] != 0.0;
      const double Pz2 = P2[i] - Px[i] * Px[i] - Py[i] * Py[i];
      const bool ok = Pz2 > 0.0;
      const double k = ds / std::sqrt(pick(ok, Pz2, 1.0));
      const double x = X[i] + Px[i] * k, y = Y[i] + Py[i] * k;
      const bool go = on & ok, in = go & ap.inside(x, y);
      const bool turned = on & !ok, out = go & !in;
      X[i] = pick(go, x, X[i]), Y[i] = pick(go, y, Y[i]);
      T[i] = pick(go, T[i] + E[i] * k, T[i]);
      life[i] = pick(go, life[i] - mass[i] * k, life[i]);
      end[i] = pick(turned, double(End::turned_back), pick(out, double(End::outside), end[i]));
      AT[i] = pick(turned, at, pick(out, next, AT[i]));
      reach2[i] = pick(in, std::max(reach2[i], x * x + y * y), reach2[i]);
      alive[i] = pick(in, alive[i], 0.0);
    }
  }

  // w [m] of every lane, and the series' Horner start.
  QUOLVAR_COLUMN_KERNEL void series_start(size_t n, const double *__restrict X, const double *__restrict Y,
                                          double *__restrict wr, double *__restrict wi, double *__restrict sr,
                                          double *__restrict si, double r0, double i0)
  {
    for (size_t i = 0; i < n; ++i)
      wr[i] = X[i] / mm_per_m, wi[i] = Y[i] / mm_per_m, sr[i] = r0, si[i] = i0;
  }
  // One Horner step S = c + S w.
  QUOLVAR_COLUMN_KERNEL void horner_step(size_t n, const double *__restrict wr, const double *__restrict wi,
                                         double *__restrict sr, double *__restrict si, double cr, double ci)
  {
    for (size_t i = 0; i < n; ++i) {
      const double tr = sr[i] * wr[i] - si[i] * wi[i] + cr;
      si[i] = sr[i] * wi[i] + si[i] * wr[i] + ci, sr[i] = tr;
    }
  }
  // p *= q (odd bit) and q *= q (more bits) of w^n by squaring.
  QUOLVAR_COLUMN_KERNEL void power_step(size_t n, double *__restrict pr, double *__restrict pi,
                                        double *__restrict qr, double *__restrict qi, bool multiply, bool square)
  {
    for (size_t i = 0; i < n; ++i) {
      if (multiply) {
        const double tr = pr[i] * qr[i] - pi[i] * qi[i];
        pi[i] = pr[i] * qi[i] + pi[i] * qr[i], pr[i] = tr;
      }
      if (square) {
        const double tr = qr[i] * qr[i] - qi[i] * qi[i];
        qi[i] = 2.0 * qr[i] * qi[i], qr[i] = tr;
      }
    }
  }
  // The kick of weight w of every lane carried, from S = (By, Bx) / scale inside the field's box.
  QUOLVAR_COLUMN_KERNEL void kick_lanes(size_t n, double weight, double half_width, double half_height,
                                        const double *__restrict X, const double *__restrict Y,
                                        const double *__restrict sr, const double *__restrict si,
                                        const double *__restrict q, const double *__restrict alive,
                                        double *__restrict Px, double *__restrict Py)
  {
    for (size_t i = 0; i < n; ++i) {
      const bool outside = (std::fabs(X[i]) > half_width) | (std::fabs(Y[i]) > half_height);
      const double By = pick(outside, 0.0, sr[i]), Bx = pick(outside, 0.0, si[i]);
      const double k = weight * q[i];
      const bool on = alive[i] != 0.0;
      Px[i] = pick(on, Px[i] - k * By, Px[i]);
      Py[i] = pick(on, Py[i] + k * Bx, Py[i]);
    }
  }

  // The series at every lane's place into (sr, si), as Series::at.
  void series_lanes(Lanes &l, const Series &c)
  {
    const size_t n = l.n;
    if (c.order == 0) {
      std::fill(l.sr, l.sr + n, 0.0), std::fill(l.si, l.si + n, 0.0);
      return;
    }
    if (!c.single) {
      series_start(n, l.x, l.y, l.wr, l.wi, l.sr, l.si, c.re[c.order - 1], c.im[c.order - 1]);
      for (size_t k = c.order - 1; k-- > 0;)
        horner_step(n, l.wr, l.wi, l.sr, l.si, c.re[k], c.im[k]);
      return;
    }
    series_start(n, l.x, l.y, l.qr, l.qi, l.pr, l.pi, 1.0, 0.0);  // p = 1, q = w
    for (size_t k = c.lowest; k > 0;) {
      const bool multiply = (k & 1u) != 0;
      k >>= 1;
      power_step(n, l.pr, l.pi, l.qr, l.qi, multiply, k > 0);
    }
    const double cr = c.re[c.lowest], ci = c.im[c.lowest];
    for (size_t i = 0; i < n; ++i) {  // S = c p
      l.sr[i] = cr * l.pr[i] - ci * l.pi[i];
      l.si[i] = cr * l.pi[i] + ci * l.pr[i];
    }
  }

  template <const Composition &C>
  void run_lanes(Lanes &l, const Field &f, const Series &c, double s_from, double h, int steps)
  {
    double ds[Composition::most + 1];
    for (int j = 0; j <= C.m; ++j)
      ds[j] = C.drift[j] * h * mm_per_m;
    const double join = C.join * h * mm_per_m;
    const ApertureTest ap(*f.aperture);
    const size_t n = l.n;
    for (size_t i = 0; i < n; ++i) {
      const bool inside = ap.inside(l.x[i], l.y[i]);
      l.alive[i] = pick(inside, 1.0, 0.0);
      l.end[i] = pick(inside, double(End::through), double(End::outside));
      l.at[i] = s_from, l.reach2[i] = 0.0;
    }
    double at = s_from;  // [m]
    const auto move = [&](double ds_mm) {
      const double next = at + ds_mm / mm_per_m;
      drift_lanes(n, ds_mm, at, next, ap, l.x, l.y, l.t, l.life, l.Px, l.Py, l.P2, l.E, l.mass, l.alive, l.end, l.at,
                  l.reach2);
      at = next;
    };
    move(ds[0]);
    for (int k = 0; k < steps; ++k)
      for (int j = 0; j < C.m; ++j) {
        series_lanes(l, c);
        kick_lanes(n, C.kick[j], f.half_width, f.half_height, l.x, l.y, l.sr, l.si, l.q, l.alive, l.Px, l.Py);
        move(j + 1 < C.m ? ds[j + 1] : k + 1 < steps ? join : ds[C.m]);
      }
  }

  // The grid's run a -> b and the steps a plan asks for in it (as track_run takes them).
  struct GridRun {
    double s_a, s_b;  // [m]
    int64_t run, grid;
    bool grid_steps;
    GridRun(double L, int a, int b, int N, bool grid_steps_)
        : s_a(field_steps::grid_position(L, a, N)), s_b(field_steps::grid_position(L, b, N)),
          run(std::abs(int64_t(b) - int64_t(a))), grid(std::max(N, 1)), grid_steps(grid_steps_)
    {
    }
    // the plan's steps over the whole length, in proportion for the run, at least one per interval
    // of the user's grid
    Steps steps_of(const Steps &n) const
    {
      int64_t steps = (int64_t(n.count) * run + grid - 1) / grid;  // n run / N, rounded up
      if (grid_steps)
        steps = std::max(steps, run);
      return Steps{n.order, int(std::max<int64_t>(steps, 1))};
    }
  };
}

bool carries(const Particle &p) { return std::isnan(p.anomalous_magnetic_moment); }

namespace {
  // A particle at rest, moving backward or without a finite momentum does not move along s: lost
  // turning back where it enters.
  bool moves_forward(const Particle &p) { return p.Pc > 0.0 && std::isfinite(p.Pc); }
}

Steps steps_for(const Particle &p, const Field &f, double L)
{
  L = std::fabs(L);
  const Series c(f);
  if (p.Q == 0.0 || c.order == 0 || L == 0.0)
    return Steps{4, 1};
  return entry_plan(f, c, entry_of(p, c, f.scale, L)).steps;
}

void track(Particle &p, const Field &f, double s_from, double s_to, const Steps &steps)
{
  if (s_to == s_from)
    return;
  const Series c(f);
  State s = state_of(p);
  finish(p, s, run_steps(s, f, c, s_from, s_to, steps));
}

bool track_run(Particle &p, const Field &f, double L, int a, int b, int N, bool grid_steps, Steps *used)
{
  if (!carries(p))
    return false;
  const GridRun g(L, a, b, N, grid_steps);
  if (!moves_forward(p)) {
    lost_turning_back(p, g.s_a);
    return true;
  }
  const Series c(f);
  const double length = std::fabs(L);
  const bool field = p.Q != 0.0 && c.order > 0 && length > 0.0;
  const Entry e = field ? entry_of(p, c, f.scale, length) : Entry{};
  Plan plan = field ? entry_plan(f, c, e) : Plan{Steps{4, 1}, 0.0};
  const State start = state_of(p);
  // The bounds must hold along the path the steps take: where it leaves the plan's radius, the plan
  // is made again within the radius it reached (with a quarter to spare) and, when that asks for
  // more steps, the run is taken again from the start.
  constexpr int attempts = 4;
  for (int attempt = 0;; ++attempt) {
    State s = start;
    const Steps steps = g.steps_of(plan.steps);
    const Run r = run_steps(s, f, c, g.s_a, g.s_b, steps);
    bool again = false;
    if (field && r.reach > plan.radius && attempt + 1 < attempts) {
      const Plan wider = plan_within(f, c, e, spare * r.reach / mm_per_m);
      again = more_work(wider.steps, plan.steps);
      plan = Plan{again ? wider.steps : plan.steps, wider.radius};
    }
    if (!again) {
      finish(p, s, r);
      if (used)
        *used = steps;
      return true;
    }
  }
}

void track_columns(ParticleColumns &cols, const Field &f, double L, int a, int b, int N, bool grid_steps)
{
  const GridRun g(L, a, b, N, grid_steps);
  const Series c(f);
  const double length = std::fabs(L);
  // each particle's plan at its entry, as track_run makes it: its steps (order 6 counts from
  // max_slices + 1 on, 0 for a particle the run does not take) and the radius its bounds hold
  const size_t n = cols.n;
  std::vector<int64_t> key(n, 0);
  std::vector<double> radius(n, 0.0);  // [mm]
  std::vector<Steps> planned(n);
  for (size_t k = 0; k < n; ++k) {
    if (cols.live[k] == 0.0)
      continue;
    Particle p = particle_of(cols, k);  // (no spin in the columns)
    if (!moves_forward(p)) {
      lost_turning_back(p, g.s_a);
      cols.S_lost[k] = p.S_lost, cols.Pc[k] = p.Pc, cols.live[k] = 0.0;
      continue;
    }
    const bool field = p.Q != 0.0 && c.order > 0 && length > 0.0;
    const Plan plan = field ? entry_plan(f, c, entry_of(p, c, f.scale, length)) : Plan{Steps{4, 1}, 0.0};
    const Steps steps = g.steps_of(plan.steps);
    planned[k] = plan.steps, radius[k] = plan.radius;
    key[k] = steps.order == 6 ? int64_t(max_slices) + steps.count : steps.count;
  }
  // the particles of one count at a time, side by side
  std::vector<size_t> members;
  std::vector<double> lane_store(Lanes::columns * n);
  for (size_t first = 0; first < n; ++first) {
    if (key[first] == 0)
      continue;
    const int64_t count = key[first];
    members.clear();
    for (size_t k = first; k < n; ++k)
      if (key[k] == count)
        members.push_back(k), key[k] = 0;
    const size_t m = members.size();
    Lanes l;
    l.n = m;
    double **column[Lanes::columns] = {&l.x,  &l.y,     &l.t,   &l.life, &l.Px,     &l.Py, &l.P2, &l.E,
                                       &l.mass, &l.q,  &l.alive, &l.end, &l.at, &l.reach2, &l.wr, &l.wi,
                                       &l.sr, &l.si,   &l.pr,    &l.pi,  &l.qr, &l.qi};
    for (size_t j = 0; j < Lanes::columns; ++j)
      *column[j] = lane_store.data() + j * m;
    const Steps steps = count > max_slices ? Steps{6, int(count - max_slices)} : Steps{4, int(count)};
    const double h = (g.s_b - g.s_a) / double(steps.count);  // [m]
    for (size_t i = 0; i < m; ++i) {
      const size_t k = members[i];
      const State s = state_of(cols.x[k], cols.xp[k], cols.y[k], cols.yp[k], cols.t[k], cols.Pc[k], cols.lifetime[k],
                               cols.mass[k], cols.Q[k]);
      l.x[i] = s.x, l.y[i] = s.y, l.t[i] = s.t, l.life[i] = s.life, l.Px[i] = s.Px, l.Py[i] = s.Py;
      l.P2[i] = s.P2, l.E[i] = s.E, l.mass[i] = s.mass, l.q[i] = s.Q_c * h * f.scale;
    }
    if (steps.order == 6)
      run_lanes<sixth>(l, f, c, g.s_a, h, steps.count);
    else
      run_lanes<fourth>(l, f, c, g.s_a, h, steps.count);
    for (size_t i = 0; i < m; ++i) {
      const size_t k = members[i];
      const double reach = std::sqrt(l.reach2[i]);  // [mm]
      const bool field = cols.Q[k] != 0.0 && c.order > 0 && length > 0.0;
      if (field && reach > radius[k]) {
        Particle p = particle_of(cols, k);
        if (more_work(plan_within(f, c, entry_of(p, c, f.scale, length), spare * reach / mm_per_m).steps,
                      planned[k])) {
          track_run(p, f, L, a, b, N, grid_steps);  // the path went further: as track_run takes it again
          store(cols, k, p);
          cols.Pc[k] = p.Pc;
          cols.live[k] = std::isnan(p.S_lost) ? cols.live[k] : 0.0;
          continue;
        }
      }
      // as finish() leaves the particle
      const double Pz2 = l.P2[i] - l.Px[i] * l.Px[i] - l.Py[i] * l.Py[i];
      cols.x[k] = l.x[i], cols.y[k] = l.y[i], cols.t[k] = l.t[i], cols.lifetime[k] = l.life[i];
      if (Pz2 > 0.0) {
        const double Pz = std::sqrt(Pz2);
        cols.xp[k] = mrad_per_rad * l.Px[i] / Pz, cols.yp[k] = mrad_per_rad * l.Py[i] / Pz;
      }
      const End end = End(int(l.end[i]));
      if (end != End::through) {
        cols.S_lost[k] = l.at[i], cols.live[k] = 0.0;
        if (end == End::turned_back)
          cols.Pc[k] = -std::fabs(cols.Pc[k]);
      }
    }
  }
}

void track_alone(const Element &e, Particle &p, bool backward)
{
  const std::shared_ptr<Element> copy = e.clone();
  Bunch6d one(1);
  one.get_particles()[0] = p;
  Beam beam(one);
  copy->track_beam(beam, backward);
  p = beam[0].get_particles()[0];
}
}
