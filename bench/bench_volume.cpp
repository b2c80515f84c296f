// Time-domain tracking through a 1 m volume of three overlapping elements (a solenoid, a
// quadrupole and a uniform-field element): particle-steps per second for four integrators on
// one thread and on all threads; the cost of one space-charge kick on a 32^3 mesh and of one
// kick of matter in a slab; watch-point files written per second, plain and gzip; a run whose
// particles all cross the exit plane in one long chunk; tracking with a 1 mm x 1 mm screen
// against none (to a time limit and without one). First, the bound of the push: the library's
// integrators in a uniform Bz and in a 3-D static field map, timed against a bare relativistic
// Boris push over columns (all columns one step after the other, and in blocks that stay in
// cache), a bare trilinear lookup of the map's B samples plus the push, and a bare tricubic
// lookup of the map's own four potentials (the same interpolant and field as the library's)
// plus the push, in the same run.
//   bench_volume [particles]         (default 100000)
//   bench_volume bound [particles]   the bound of the push only
//   bench_volume samples [particles] the cost of transport-table samples only
//   bench_volume screens             the cost of a screen with and without samples only
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "ConstantField.hh"
#include "EnergyStraggling.hh"
#include "MultipleCoulombScattering.hh"
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "Screen.hh"
#include "Solenoid.hh"
#include "Static_Magnetic_FieldMap.hh"
#include "SpaceCharge_PIC.hh"
#include "StoppingPower.hh"
#include "Volume.hh"
#include "rng.hh"
#include "bench_usage.hh"

namespace {
  using clock_type = std::chrono::steady_clock;

  double seconds_since(clock_type::time_point t0)
  {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
  }

  // n electrons about the origin, 1 mm wide, of Pz [MeV/c] with 10 keV/c transverse spreads.
  Bunch6dT electrons(size_t n, double Pz = 10.0)
  {
    Bunch6dT b(n);
    for (size_t i = 0; i < n; ++i) {
      ParticleT &p = b.get_particles()[i];
      p.mass = Quolvar::electronmass, p.Q = -1.0, p.N = 1e3;
      p.X = Quolvar::rng_gaussian(1.0), p.Y = Quolvar::rng_gaussian(1.0), p.Z = Quolvar::rng_gaussian(1.0);
      p.Px = Quolvar::rng_gaussian(0.01), p.Py = Quolvar::rng_gaussian(0.01), p.Pz = Pz;
    }
    return b;
  }

  // --- the bound of the push -------------------------------------------------------------------
  // 10 MeV/c electrons near the axis, a 0.5 m volume, Bz = 0.05 T, dt = 1 mm/c, one thread.
  constexpr double bound_Bz = 0.05;                            // [T]
  constexpr double bound_length = 0.5;                         // [m]
  constexpr double bound_dt = 1.0;                             // [mm/c]
  constexpr double bound_steps = 100.0;                        // steps per run
  constexpr int bound_repeats = 5;                             // best of (the machine may be shared)
  constexpr double map_h = 1.0, map_hz = 10.0, map_half = 10.0;  // [mm] map spacings, half width
  constexpr size_t map_nxy = 21, map_nz = 51;                  // nodes
  constexpr double electron_k = -1.0 / 1e9;  // Q / 1e9: Q [e] x field [V/m] / 1e9 = force [MeV/c per mm/c]

  // Bz(z) [T] of the map: 0.05 T with a 10 % ripple of period 250 mm (Bx = By = 0).
  double map_Bz(double z) { return bound_Bz * (1.0 + 0.1 * std::cos(2.0 * M_PI * z / 250.0)); }

  Bunch6dT bound_electrons(size_t n)
  {
    Bunch6dT b(n);
    for (size_t i = 0; i < n; ++i) {
      ParticleT &p = b.get_particles()[i];
      p.mass = Quolvar::electronmass, p.Q = -1.0, p.N = 1e3;
      p.X = Quolvar::rng_gaussian(1.0), p.Y = Quolvar::rng_gaussian(1.0), p.Z = 20.0 + Quolvar::rng_gaussian(1.0);
      p.Px = Quolvar::rng_gaussian(0.01), p.Py = Quolvar::rng_gaussian(0.01), p.Pz = 10.0;
    }
    return b;
  }

  struct Columns {
    std::vector<double> x, y, z, px, py, pz;
    explicit Columns(const Bunch6dT &b)
    {
      for (const ParticleT &p : b.get_particles())
        x.push_back(p.X), y.push_back(p.Y), z.push_back(p.Z), px.push_back(p.Px), py.push_back(p.Py),
          pz.push_back(p.Pz);
    }
  };

  // One relativistic Boris step of dt [mm/c]: half the electric impulse, the magnetic rotation,
  // the other half, then the drift at the new velocity. E, cB [V/m]; k = Q / 1e9.
  inline void boris_step(double &x, double &y, double &z, double &px, double &py, double &pz, double Ex, double Ey,
                         double Ez, double cBx, double cBy, double cBz, double m2, double k, double dt)
  {
    const double hk = 0.5 * k * dt;
    px += hk * Ex, py += hk * Ey, pz += hk * Ez;
    const double g = hk / std::sqrt(m2 + px * px + py * py + pz * pz);
    const double tx = g * cBx, ty = g * cBy, tz = g * cBz;
    const double s = 2.0 / (1.0 + tx * tx + ty * ty + tz * tz);
    const double qx = px + (py * tz - pz * ty), qy = py + (pz * tx - px * tz), qz = pz + (px * ty - py * tx);
    px += s * (qy * tz - qz * ty), py += s * (qz * tx - qx * tz), pz += s * (qx * ty - qy * tx);
    px += hk * Ex, py += hk * Ey, pz += hk * Ez;
    const double v = dt / std::sqrt(m2 + px * px + py * py + pz * pz);
    x += v * px, y += v * py, z += v * pz;
  }

  // The steps of the bare push over columns in the uniform field.
  void bare_uniform_steps(size_t n, size_t steps, double *__restrict x, double *__restrict y, double *__restrict z,
                          double *__restrict px, double *__restrict py, double *__restrict pz)
  {
    const double m2 = Quolvar::electronmass * Quolvar::electronmass, k = electron_k;
    const double cBz = Quolvar::clight * bound_Bz;
    for (size_t s = 0; s < steps; ++s)
      for (size_t i = 0; i < n; ++i)
        boris_step(x[i], y[i], z[i], px[i], py[i], pz[i], 0.0, 0.0, 0.0, 0.0, 0.0, cBz, m2, k, bound_dt);
  }
  // The same push in blocks of 128 particles taken through all the steps while they stay in the
  // first-level cache, compiled for AVX2 as well, as the library's "leapfrog" blocks are.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
  __attribute__((target_clones("avx2", "default")))
#endif
  void bare_uniform_steps_blocked(size_t n, size_t steps, double *__restrict x, double *__restrict y,
                                  double *__restrict z, double *__restrict px, double *__restrict py,
                                  double *__restrict pz)
  {
    constexpr size_t block = 128;
    const double m2 = Quolvar::electronmass * Quolvar::electronmass, k = electron_k;
    const double cBz = Quolvar::clight * bound_Bz;
    for (size_t first = 0; first < n; first += block) {
      const size_t last = std::min(n, first + block);
      for (size_t s = 0; s < steps; ++s)
        for (size_t i = first; i < last; ++i)
          boris_step(x[i], y[i], z[i], px[i], py[i], pz[i], 0.0, 0.0, 0.0, 0.0, 0.0, cBz, m2, k, bound_dt);
    }
  }

  // The bare push over columns in the uniform field: particle-steps per second.
  template <bool Blocked> double bare_uniform(const Bunch6dT &b, size_t steps)
  {
    Columns c(b);
    const size_t n = c.x.size();
    double *x = c.x.data(), *y = c.y.data(), *z = c.z.data(), *px = c.px.data(), *py = c.py.data(), *pz = c.pz.data();
    const auto t0 = clock_type::now();
    if (Blocked)
      bare_uniform_steps_blocked(n, steps, x, y, z, px, py, pz);
    else
      bare_uniform_steps(n, steps, x, y, z, px, py, pz);
    const double rate = double(n) * double(steps) / seconds_since(t0);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
      sum += z[i];
    if (!(sum == sum))
      std::printf("(bare push lost its particles)\n");
    return rate;
  }

  // The bare trilinear lookup of sampled (Bx, By, Bz) at the map's nodes, and the push.
  double bare_map(const Bunch6dT &b, size_t steps)
  {
    Columns c(b);
    const size_t n = c.x.size();
    std::vector<double> samples(3 * map_nxy * map_nxy * map_nz, 0.0);  // [node][component]
    for (size_t i = 0; i < map_nxy; ++i)
      for (size_t j = 0; j < map_nxy; ++j)
        for (size_t l = 0; l < map_nz; ++l)
          samples[3 * ((i * map_nxy + j) * map_nz + l) + 2] = map_Bz(double(l) * map_hz);
    const double *__restrict S = samples.data();
    double *__restrict x = c.x.data(), *__restrict y = c.y.data(), *__restrict z = c.z.data();
    double *__restrict px = c.px.data(), *__restrict py = c.py.data(), *__restrict pz = c.pz.data();
    const double m2 = Quolvar::electronmass * Quolvar::electronmass, k = electron_k;
    const auto t0 = clock_type::now();
    for (size_t s = 0; s < steps; ++s)
      for (size_t i = 0; i < n; ++i) {
        const double fx = (x[i] + map_half) / map_h, fy = (y[i] + map_half) / map_h, fz = z[i] / map_hz;
        const double ix = std::min(std::max(std::floor(fx), 0.0), double(map_nxy - 2));
        const double iy = std::min(std::max(std::floor(fy), 0.0), double(map_nxy - 2));
        const double iz = std::min(std::max(std::floor(fz), 0.0), double(map_nz - 2));
        const double ux = fx - ix, uy = fy - iy, uz = fz - iz;
        const size_t base = (size_t(ix) * map_nxy + size_t(iy)) * map_nz + size_t(iz);
        double B[3] = {0.0, 0.0, 0.0};
        for (int corner = 0; corner < 8; ++corner) {
          const int a = corner >> 2, bb = (corner >> 1) & 1, cc = corner & 1;
          const double w = (a ? ux : 1.0 - ux) * (bb ? uy : 1.0 - uy) * (cc ? uz : 1.0 - uz);
          const double *node = S + 3 * (base + (size_t(a) * map_nxy + size_t(bb)) * map_nz + size_t(cc));
          B[0] += w * node[0], B[1] += w * node[1], B[2] += w * node[2];
        }
        const double cl = Quolvar::clight;
        boris_step(x[i], y[i], z[i], px[i], py[i], pz[i], 0.0, 0.0, 0.0, cl * B[0], cl * B[1], cl * B[2], m2, k,
                   bound_dt);
      }
    const double rate = double(n) * double(steps) / seconds_since(t0);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
      sum += z[i];
    if (!(sum == sum))
      std::printf("(bare map push lost its particles)\n");
    return rate;
  }

  // The map's own field, bare: the tricubic clamped B-spline of the four potentials (PhiM, Ax, Ay,
  // Az) [T mm] the map holds, on the same nodes in the same order (four values per node), and
  // B = B0 - grad(PhiM) + curl(A) from the exact derivatives of the interpolant; then the push.
  // Each axis gives four nodes and their value and derivative weights (a piece that reads three
  // nodes takes a fourth with zero weights, inside the mesh), so every lookup is the same fixed
  // 4 x 4 x 4 loop over four-value nodes, last index innermost, the four potentials of a node in
  // one vector of lanes.
  struct BareTricubic {
    size_t nx, ny, nz;
    double x0, y0, hx, hy, hz;  // [mm]
    double B0[3];               // [T]
    std::vector<double> nodes;  // [T mm] (PhiM, Ax, Ay, Az) of node (i, j, k) at 4 (k + nz (j + ny i))

    explicit BareTricubic(const Static_Magnetic_FieldMap &map)
      : nx(size_t(map.get_nx())), ny(size_t(map.get_ny())), nz(size_t(map.get_nz())), x0(1e3 * map.get_x0()),
        y0(1e3 * map.get_y0()), hx(1e3 * map.get_hx()), hy(1e3 * map.get_hy()), hz(1e3 * map.get_hz()),
        B0{map.get_static_Bfield()[0], map.get_static_Bfield()[1], map.get_static_Bfield()[2]},
        nodes(4 * nx * ny * nz)
    {
      const Mesh3d P[4] = {map.get_PhiM(), map.get_Ax(), map.get_Ay(), map.get_Az()};  // [mT mm]
      for (size_t n = 0; n < nx * ny * nz; ++n)
        for (size_t c = 0; c < 4; ++c)
          nodes[4 * n + c] = P[c].data[n] / 1e3;
    }
  };

  // The four potentials of a node side by side, one vector register (or two of two doubles).
  typedef double lanes __attribute__((vector_size(4 * sizeof(double))));

  // First node and the value (v) and derivative (d) weights per node unit of the axis of N >= 4
  // nodes at node coordinate u in [0, N - 1]; each set of four divided as one vector.
  [[gnu::always_inline]] inline size_t bare_axis(double u, size_t N, double *v, double *d)
  {
    size_t h = size_t(u);
    if (h + 1 >= N)  // u = N - 1: the last piece at t = 1
      h = N - 2;
    const double t = u - double(h), s = 1.0 - t, t2 = t * t, t3 = t2 * t;
    lanes lv, ld;
    size_t first;
    if (h == 0) {
      lv = lanes{t3 - 6.0 * t + 6.0, 6.0 * t - 2.0 * t3, t3, 0.0};
      ld = lanes{t2 - 2.0, 2.0 - 2.0 * t2, t2, 0.0};
      first = 0;
    } else if (h + 2 < N) {
      lv = lanes{s * s * s, 3.0 * t3 - 6.0 * t2 + 4.0, -3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0, t3};
      ld = lanes{-s * s, 3.0 * t2 - 4.0 * t, -3.0 * t2 + 2.0 * t + 1.0, t2};
      first = h - 1;
    } else {
      lv = lanes{0.0, s * s * s, 2.0 * t3 - 6.0 * t2 + 4.0, -t3 + 3.0 * t2 + 3.0 * t + 1.0};
      ld = lanes{0.0, -s * s, 2.0 * t2 - 4.0 * t, -t2 + 2.0 * t + 1.0};
      first = h - 2;
    }
    lv /= 6.0, ld /= 2.0;
    std::memcpy(v, &lv, sizeof lv), std::memcpy(d, &ld, sizeof ld);
    return first;
  }

  // B [T] of the bare map at (x, y, z) [mm]: zero outside the mesh.
  [[gnu::always_inline]] inline void bare_tricubic_field(const BareTricubic &m, const double *__restrict S, double x, double y, double z,
                                  double *B)
  {
    const lanes q = lanes{x - m.x0, y - m.y0, z, 1.0} / lanes{m.hx, m.hy, m.hz, 1.0};
    const double u = q[0], v = q[1], w = q[2];
    if (!(u >= 0.0 && u <= double(m.nx - 1) && v >= 0.0 && v <= double(m.ny - 1) && w >= 0.0 &&
          w <= double(m.nz - 1))) {
      B[0] = B[1] = B[2] = 0.0;
      return;
    }
    double xv[4], xd[4], yv[4], yd[4], zv[4], zd[4];
    const size_t i = bare_axis(u, m.nx, xv, xd), j = bare_axis(v, m.ny, yv, yd), k = bare_axis(w, m.nz, zv, zd);
    lanes gx = {}, gy = {}, gz = {};  // d/du, d/dv, d/dw of (PhiM, Ax, Ay, Az)
    for (size_t a = 0; a < 4; ++a) {
      lanes vv = {}, dv = {}, vd = {};
      for (size_t b = 0; b < 4; ++b) {
        const double *row = S + 4 * (k + m.nz * (j + b + m.ny * (i + a)));
        lanes r0, r1, r2, r3;
        std::memcpy(&r0, row, sizeof r0), std::memcpy(&r1, row + 4, sizeof r1);
        std::memcpy(&r2, row + 8, sizeof r2), std::memcpy(&r3, row + 12, sizeof r3);
        const lanes rv = ((r0 * zv[0] + r1 * zv[1]) + r2 * zv[2]) + r3 * zv[3];
        const lanes rd = ((r0 * zd[0] + r1 * zd[1]) + r2 * zd[2]) + r3 * zd[3];
        vv += rv * yv[b], dv += rv * yd[b], vd += rd * yv[b];
      }
      gx += vv * xd[a], gy += dv * xv[a], gz += vd * xv[a];
    }
    gx /= m.hx, gy /= m.hy, gz /= m.hz;
    B[0] = (gy[3] - gz[2]) + (m.B0[0] - gx[0]);
    B[1] = (gz[1] - gx[3]) + (m.B0[1] - gy[0]);
    B[2] = (gx[2] - gy[1]) + (m.B0[2] - gz[0]);
  }

  // The steps of the bare tricubic lookup and push over columns, compiled for AVX2 as well.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
  __attribute__((target_clones("avx2", "default")))
#endif
  void bare_tricubic_steps(const BareTricubic &m, size_t n, size_t steps, double *__restrict x, double *__restrict y,
                           double *__restrict z, double *__restrict px, double *__restrict py, double *__restrict pz)
  {
    const double m2 = Quolvar::electronmass * Quolvar::electronmass, k = electron_k, cl = Quolvar::clight;
    const double *__restrict S = m.nodes.data();
    for (size_t s = 0; s < steps; ++s)
      for (size_t i = 0; i < n; ++i) {
        double B[3];
        bare_tricubic_field(m, S, x[i], y[i], z[i], B);
        boris_step(x[i], y[i], z[i], px[i], py[i], pz[i], 0.0, 0.0, 0.0, cl * B[0], cl * B[1], cl * B[2], m2, k,
                   bound_dt);
      }
  }

  const BareTricubic *bare_map_potentials = nullptr;  // the map bare_tricubic reads

  double bare_tricubic(const Bunch6dT &b, size_t steps)
  {
    Columns c(b);
    const size_t n = c.x.size();
    const auto t0 = clock_type::now();
    bare_tricubic_steps(*bare_map_potentials, n, steps, c.x.data(), c.y.data(), c.z.data(), c.px.data(), c.py.data(),
                        c.pz.data());
    const double rate = double(n) * double(steps) / seconds_since(t0);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
      sum += c.z[i];
    if (!(sum == sum))
      std::printf("(bare tricubic push lost its particles)\n");
    return rate;
  }

  std::shared_ptr<Volume> uniform_volume()
  {
    auto v = std::make_shared<Volume>();
    auto field = std::make_shared<ConstantField>(bound_length);
    field->set_static_Bfield(0.0, 0.0, bound_Bz);
    v->add_ref(field, 0.0, 0.0, 0.0);
    return v;
  }

  std::shared_ptr<Static_Magnetic_FieldMap> bound_map()
  {
    Mesh3d Bx(map_nxy, map_nxy, map_nz), By(map_nxy, map_nxy, map_nz), Bz(map_nxy, map_nxy, map_nz);
    for (size_t i = 0; i < map_nxy; ++i)
      for (size_t j = 0; j < map_nxy; ++j)
        for (size_t l = 0; l < map_nz; ++l)
          Bz.elem(i, j, l) = map_Bz(double(l) * map_hz);
    constexpr double m_per_mm = 1e-3;
    auto map = std::make_shared<Static_Magnetic_FieldMap>(Bx, By, Bz, -map_half * m_per_mm, -map_half * m_per_mm,
                                                          map_h * m_per_mm, map_h * m_per_mm, map_hz * m_per_mm);
    return map;
  }

  std::shared_ptr<Volume> map_volume(const std::shared_ptr<Static_Magnetic_FieldMap> &map)
  {
    auto v = std::make_shared<Volume>();
    v->add_ref(map, 0.0, 0.0, 0.0);
    return v;
  }

  // Particle-steps per second of the library's integrator `alg` on one thread, best of the repeats.
  double library_rate(Volume &v, const Bunch6dT &b, const char *alg)
  {
    v.dt_mm = bound_dt;
    v.t_max_mm = b.t + bound_steps * bound_dt;
    v.odeint_algorithm = alg;
    double best = 0.0;
    for (int r = 0; r < bound_repeats; ++r) {
      const auto t0 = clock_type::now();
      v.track(b);
      best = std::max(best, double(b.size()) * bound_steps / seconds_since(t0));
    }
    return best;
  }

  double bare_rate(double (*bare)(const Bunch6dT &, size_t), const Bunch6dT &b)
  {
    double best = 0.0;
    for (int r = 0; r < bound_repeats; ++r)
      best = std::max(best, bare(b, size_t(bound_steps)));
    return best;
  }

  void push_bound(size_t n)
  {
    const size_t saved = Quolvar::number_of_threads;
    Quolvar::number_of_threads = 1;
    const Bunch6dT bunch = bound_electrons(n);
    std::printf("the bound of the push: %zu electrons of 10 MeV/c, %g steps of %g mm/c, one thread, best of %d\n", n,
                bound_steps, bound_dt, bound_repeats);
    const double bare = bare_rate(bare_uniform<false>, bunch), blocked = bare_rate(bare_uniform<true>, bunch);
    std::printf("%-28s %16.3e particle-steps/s   (all columns, one step after the other)\n", "bare Boris push, Bz",
                bare);
    std::printf("%-28s %16.3e particle-steps/s   (blocks of 128 through all steps, AVX2)\n",
                "bare Boris push, blocked", blocked);
    auto uniform = uniform_volume();
    for (const char *alg : {"leapfrog", "analytic", "rk4"}) {
      const double rate = library_rate(*uniform, bunch, alg);
      std::printf("%-28s %16.3e particle-steps/s   bare / library = %.2f, blocked bare / library = %.2f\n",
                  (std::string(alg) + ", Bz").c_str(), rate, bare / rate, blocked / rate);
    }
    const auto map = bound_map();
    const BareTricubic potentials(*map);
    bare_map_potentials = &potentials;
    const double bare_lookup = bare_rate(bare_map, bunch), bare_cubic = bare_rate(bare_tricubic, bunch);
    std::printf("%-28s %16.3e particle-steps/s   (sampled B, 8 nodes x 3 values)\n", "bare trilinear lookup + push",
                bare_lookup);
    std::printf("%-28s %16.3e particle-steps/s   (the map's own field: 64 nodes x 4 potentials, AVX2)\n",
                "bare tricubic lookup + push", bare_cubic);
    auto volume = map_volume(map);
    for (const char *alg : {"leapfrog", "analytic"}) {
      const double rate = library_rate(*volume, bunch, alg);
      std::printf("%-28s %16.3e particle-steps/s   bare tricubic / library = %.2f, bare trilinear / library = %.2f\n",
                  (std::string(alg) + ", 3-D map").c_str(), rate, bare_cubic / rate, bare_lookup / rate);
    }
    bare_map_potentials = nullptr;
    Quolvar::number_of_threads = saved;
  }

  // --- the cost of transport-table samples ---------------------------------------------------
  // 10 MeV/c electrons through 0.5 m of a drift or of a uniform Bz = 0.05 T, dt = 1 mm/c, 200
  // steps, with "analytic" and "leapfrog": a sample after every step and after every tenth against
  // none, at one thread and at four, best of three runs each (the machine may be shared).
  void sample_costs(size_t n)
  {
    const size_t saved = Quolvar::number_of_threads;
    constexpr int repeats = 3;
    constexpr double steps = 200.0;
    const Bunch6dT bunch = bound_electrons(n);
    std::printf("transport-table samples: %zu electrons of 10 MeV/c, %g steps of %g mm/c, best of %d\n", n, steps,
                bound_dt, repeats);
    std::printf("%-10s %-9s %7s %16s %16s %16s %8s %8s\n", "field", "algorithm", "threads", "none [steps/s]",
                "every 10 [1/s]", "every step [1/s]", "x (10)", "x (1)");
    for (double Bz : {0.0, bound_Bz})
      for (const char *alg : {"analytic", "leapfrog"})
        for (size_t threads : {size_t(1), size_t(4)}) {
          Quolvar::number_of_threads = threads;
          auto v = std::make_shared<Volume>();
          auto field = std::make_shared<ConstantField>(bound_length);
          field->set_static_Bfield(0.0, 0.0, Bz);
          v->add_ref(field, 0.0, 0.0, 0.0);
          v->odeint_algorithm = alg;
          v->dt_mm = bound_dt;
          v->t_max_mm = bunch.t + steps * bound_dt;
          double rate[3];
          const double every[3] = {0.0, 10.0 * bound_dt, bound_dt};
          for (int k = 0; k < 3; ++k) {
            v->tt_dt_mm = every[k];
            double best = 0.0;
            for (int r = 0; r < repeats; ++r) {
              const auto t0 = clock_type::now();
              v->track(bunch);
              best = std::max(best, double(n) * steps / seconds_since(t0));
            }
            rate[k] = best;
          }
          std::printf("%-10s %-9s %7zu %16.3e %16.3e %16.3e %8.2f %8.2f\n", Bz == 0.0 ? "drift" : "Bz", alg, threads,
                      rate[0], rate[1], rate[2], rate[0] / rate[1], rate[0] / rate[2]);
        }
    Quolvar::number_of_threads = saved;
  }

  std::shared_ptr<Volume> three_elements()
  {
    auto v = std::make_shared<Volume>();
    v->add_ref(std::make_shared<Solenoid>(1.0, 0.1, 0.05), 0.0, 0.0, 0.0);
    v->add_ref(std::make_shared<Quadrupole>(0.4, 10.0, 1.0), 0.0, 0.0, 0.3);
    auto uniform = std::make_shared<ConstantField>(1.0);
    uniform->set_static_Bfield(0.001, 0.0, 0.0);
    v->add_ref(uniform, 0.0, 0.0, 0.0);
    return v;
  }

  // --- the cost of a screen, with and without transport-table samples ------------------------
  // A small screen the beam passes early: 10^4 electrons of 5 MeV/c through 2 m in Bz 0.05 T, dt
  // 1 mm/c, with samples every 10 mm/c and without, a 1 mm x 1 mm screen at 0.1 m; runs with and
  // without the screen interleaved (the machine may be shared), best of five each, at one thread
  // and at four (the screen costs as much at either: the chunks beside it, 4 steps long, and those
  // between samples, 10 steps long, are parts of the same long chunks).
  void screen_costs()
  {
    const size_t all = Quolvar::number_of_threads;
    constexpr size_t sampled_n = 10000;
    constexpr int repeats = 5;
    const Bunch6dT sampled = electrons(sampled_n, 5.0);
    for (size_t threads : {size_t(1), size_t(4)})
      for (double samples : {10.0, 0.0})
        for (const char *alg : {"leapfrog", "analytic"}) {
          Quolvar::number_of_threads = threads;
          auto volume = [&](bool with_screen) {
            auto w = std::make_shared<Volume>();
            auto field = std::make_shared<ConstantField>(2.0);
            field->set_static_Bfield(0.0, 0.0, 0.05);
            w->add_ref(field, 0.0, 0.0, 0.0);
            w->odeint_algorithm = alg;
            w->dt_mm = 1.0;
            w->tt_dt_mm = samples;
            w->t_max_mm = 2000.0;
            if (with_screen) {
              auto screen = std::make_shared<Screen>();
              screen->set_width(0.001);
              screen->set_height(0.001);
              w->add_ref(screen, 0.0, 0.0, 0.1);
            }
            return w;
          };
          auto bare = volume(false), screened = volume(true);
          double none = std::numeric_limits<double>::infinity(), with_screen = none;
          for (int r = 0; r < repeats; ++r) {
            auto t0 = clock_type::now();
            bare->track(sampled);
            none = std::min(none, seconds_since(t0));
            t0 = clock_type::now();
            screened->track(sampled);
            with_screen = std::min(with_screen, seconds_since(t0));
          }
          std::printf("1 mm screen%s, %s, 2 m, %zu particles, %zu thread(s): %.3f s against %.3f s without (x %.2f)\n",
                      samples != 0.0 ? " + samples every 10 mm/c" : "", alg, sampled_n, threads, with_screen, none,
                      with_screen / none);
          std::fflush(stdout);
        }
    Quolvar::number_of_threads = all;
  }

  // --- the exit plane ------------------------------------------------------------------------
  // To a time limit twice the volume's length, every particle crosses it within one long chunk,
  // each crossing refined onto the plane (all: the thread count to restore).
  void exit_plane_costs(const Bunch6dT &bunch, double dt, double span, size_t all)
  {
    const double steps = span / dt;
    for (const char *alg : {"leapfrog", "analytic"}) {
      auto w = three_elements();
      w->dt_mm = dt;
      w->t_max_mm = 2.0 * span;
      w->odeint_algorithm = alg;
      Quolvar::number_of_threads = 1;
      const auto t_exit = clock_type::now();
      w->track(bunch);
      const double seconds = seconds_since(t_exit);
      Quolvar::number_of_threads = all;
      std::printf("exit plane, %s, 1 thread, %g steps: %.3f s, %zu recorded\n", alg, 2.0 * steps, seconds,
                  w->get_bunch_at_s1().size());
    }
  }

  // --- a small screen in the three elements ------------------------------------------------
  // Each crossing is refined and tested once, hit or miss; to the time limit, and without one
  // (until the last particle has left).
  void small_screen_costs(const Bunch6dT &bunch, double dt, double span)
  {
    for (const char *alg : {"rk4", "leapfrog", "analytic", "leapfrog*", "analytic*"}) {
      const bool unlimited = alg[std::strlen(alg) - 1] == '*';
      auto w = three_elements();
      w->dt_mm = dt;
      w->t_max_mm = unlimited ? std::numeric_limits<double>::infinity() : span;
      w->odeint_algorithm = std::string(alg, std::strlen(alg) - (unlimited ? 1 : 0));
      const auto t_none = clock_type::now();
      w->track(bunch);
      const double none = seconds_since(t_none);
      auto screen = std::make_shared<Screen>();
      screen->set_width(0.001);
      screen->set_height(0.001);
      w->add_ref(screen, 0.0, 0.0, 0.5);
      const auto t_screen = clock_type::now();
      w->track(bunch);
      const double with_screen = seconds_since(t_screen);
      std::printf("1 mm screen, %s%s: %.3f s against %.3f s without (x %.2f), %zu recorded\n",
                  w->odeint_algorithm.c_str(), unlimited ? " (no time limit)" : "", with_screen, none,
                  with_screen / none, screen->get_beam().empty() ? size_t(0) : screen->get_beam()[0].size());
  }
  }

  // --- particles that cannot be integrated ---------------------------------------------------
  // 1 GeV/c protons 1 um off axis into a quadrupole of K1 = 1e10 / m^2 that "rk2" spends its step
  // budget in: the first failure ends the run, so 16 of them take about the time of one, at one
  // thread (all: the thread count to restore).
  void failing_protons(size_t all)
  {
    Quolvar::number_of_threads = 1;
    double one = 0.0;
    for (size_t count : {size_t(1), size_t(16)}) {
      auto w = std::make_shared<Volume>();
      w->add_ref(std::make_shared<Quadrupole>(0.2, 1000.0, 1e10), 0.0, 0.0, 0.1);
      w->set_s1(0.5);
      MatrixNd X = MatrixNd::Zero(Eigen::Index(count), 6);
      for (size_t k = 0; k < count; ++k) {
        const Eigen::Index i = Eigen::Index(k);
        X(i, 0) = X(i, 2) = 1e-3 * (1.0 + double(k) / double(count));  // [mm]
        X(i, 5) = 1000.0;                                                // [MeV/c]
      }
      const Bunch6dT protons(Quolvar::protonmass, 1.0, 1.0, X);
      const auto t0 = clock_type::now();
      bool failed = false;
      try {
        w->track(protons);
        failed = Quolvar::take_error_report().count != 0;
      } catch (const std::exception &) {
        failed = true;
      }
      const double seconds = seconds_since(t0);
      if (count == 1)
        one = seconds;
      std::printf("%zu protons that cannot be integrated, 1 thread: %.3f s (x %.2f of one), %s\n", count, seconds,
                  seconds / one, failed ? "failed" : "no failure");
    }
    Quolvar::number_of_threads = all;
  }
}

int main(int argc, char **argv)
{
  const bool bound_only = argc > 1 && std::strcmp(argv[1], "bound") == 0;
  const bool samples_only = argc > 1 && std::strcmp(argv[1], "samples") == 0;
  const bool screens_only = argc > 1 && std::strcmp(argv[1], "screens") == 0;
  if (screens_only) {
    screen_costs();
    return 0;
  }
  if (bound_only || samples_only)
    --argc, ++argv;
  bench::usage_unless(bench::optional_count(argc, argv), argc, argv,
                      "bench_volume [bound|samples|screens] [particles]\n"
                      "  tracking in a volume (default 100000 particles); 'bound': the bound of the push only;\n"
                      "  'samples': the cost of transport-table samples only; 'screens': the cost of a screen\n"
                      "  with and without samples only (10^4 particles)");
  const size_t all = Quolvar::number_of_threads;
  const size_t n = argc > 1 ? size_t(std::atol(argv[1])) : 100000;
  if (samples_only) {
    sample_costs(n);
    return 0;
  }
  push_bound(n);
  sample_costs(n);
  if (bound_only)
    return 0;
  const double dt = 10.0, span = 1000.0;  // [mm/c]
  const double steps = span / dt;
  const Bunch6dT bunch = electrons(n);
  auto v = three_elements();
  v->dt_mm = dt;
  v->t_max_mm = span;

  std::printf("%u particles, %g steps of %g mm/c\n", unsigned(n), steps, dt);
  std::printf("%10s %8s %16s\n", "algorithm", "threads", "particle-steps/s");
  for (const char *alg : {"analytic", "leapfrog", "rk4", "rkf45", "msadams"}) {
    for (size_t threads : {size_t(1), all}) {
      Quolvar::number_of_threads = threads;
      v->odeint_algorithm = alg;
      const auto t0 = clock_type::now();
      v->track(bunch);
      std::printf("%10s %8zu %16.3e\n", alg, threads, double(n) * steps / seconds_since(t0));
    }
  }
  Quolvar::number_of_threads = all;

  // space charge: one kick per step on a 32^3 mesh, the cost of the kicks alone
  v->odeint_algorithm = "analytic";
  const auto t_plain = clock_type::now();
  v->track(bunch);
  const double plain = seconds_since(t_plain);
  Quolvar::SC_engine = std::make_shared<SpaceCharge_PIC_FreeSpace>(32, 32, 32);
  v->sc_dt_mm = dt;
  const auto t_sc = clock_type::now();
  v->track(bunch);
  const double with_sc = seconds_since(t_sc);
  v->sc_dt_mm = 0.0;
  std::printf("space charge 32^3, %zu threads: %.3f ms per kick\n", all, 1e3 * (with_sc - plain) / (steps + 1.0));

  // matter: a 2 mm beryllium slab among the elements, scattering, straggling and stopping power
  // at a kick every step (the time each particle spends in the slab gathered between kicks)
  {
    auto w = three_elements();
    auto slab = std::make_shared<Drift>(0.002);
    slab->add_collective_effect(std::make_shared<MultipleCoulombScattering>("beryllium"));
    slab->add_collective_effect(std::make_shared<EnergyStraggling>("beryllium"));
    slab->add_collective_effect(std::make_shared<StoppingPower>("beryllium"));
    w->add_ref(slab, 0.0, 0.0, 0.3);
    w->dt_mm = dt;
    w->t_max_mm = span;
    w->odeint_algorithm = "analytic";
    const auto t_matter = clock_type::now();
    w->track(bunch);
    const double without = seconds_since(t_matter);
    w->cfx_dt_mm = dt;
    const auto t_kicks = clock_type::now();
    w->track(bunch);
    const double with_matter = seconds_since(t_kicks);
    std::printf("matter in a slab, %zu threads: %.3f ms per kick\n", all, 1e3 * (with_matter - without) / (steps + 1.0));
  }

  // watch points: one file per step
  // (one folder per process: two runs at once must not remove each other's files)
  const std::filesystem::path dir =
    std::filesystem::temp_directory_path() / ("bench_volume_wp_" + std::to_string(::getpid()));
  for (bool gzip : {false, true}) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    v->wp_basename = (dir / "wp").string();
    v->wp_gzip = gzip;
    v->wp_dt_mm = 10.0 * dt;
    const auto t0 = clock_type::now();
    v->track(bunch);
    const double seconds = seconds_since(t0) - plain;
    double bytes = 0.0, files = 0.0;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
      bytes += double(entry.file_size()), files += 1.0;
    const double text_bytes = gzip ? files * double(n) * 190.0 : bytes;  // about 190 characters a line
    std::printf("watch points %-5s: %.0f files, %.1f MB of text/s (%.1f MB on disk)\n", gzip ? "gzip" : "plain",
                files, text_bytes / 1e6 / seconds, bytes / 1e6);
  }
  std::filesystem::remove_all(dir);
  v->wp_dt_mm = 0.0;

  exit_plane_costs(bunch, dt, span, all);
  small_screen_costs(bunch, dt, span);

  screen_costs();
  Quolvar::number_of_threads = all;

  failing_protons(all);
}
