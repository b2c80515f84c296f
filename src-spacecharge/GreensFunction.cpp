#include "GreensFunction.hh"

#include <algorithm>
#include <cmath>

#include <gsl/gsl_sf_bessel.h>

#include "GaussLegendre.hh"

namespace GreensFunction {

  double hypot3(double a, double b, double c)
  {
    const double m = std::max({std::fabs(a), std::fabs(b), std::fabs(c)});
    if (m == 0.0)
      return 0.0;
    if (std::isinf(m))
      return m;
    const double x = a / m, y = b / m, z = c / m;
    return m * std::sqrt(x * x + y * y + z * z);
  }

  double point_potential(double a, double b, double c)
  {
    const double d = hypot3(a, b, c);
    return d == 0.0 ? 0.0 : 1.0 / (four_pi * d);
  }

  double coulomb_antiderivative(double x, double y, double z)
  {
    if (x == 0.0) {
      if (y == 0.0 || z == 0.0)
        return 0.0;
      return 0.5 * y * z * std::log(y * y + z * z);
    }
    if (y == 0.0 && z == 0.0)
      return 0.0;
    if (y == 0.0)
      return 0.5 * x * z * std::log(x * x + z * z);
    if (z == 0.0)
      return 0.5 * x * y * std::log(x * x + y * y);
    const double r = hypot3(x, y, z);
    // ln(r + a) for a coordinate a. Where a < 0 and the corner lies more than a million times
    // farther along a than off it (a cell far longer than wide), r + a cancels to nothing (a log
    // of 0, a NaN sum): there as ln((r^2 - a^2)/(r - a)), the same value without the cancellation.
    constexpr double needle = 1e-12;  // (distance off the axis / distance along it)^2
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    const double ln_rz = std::log(z < 0.0 && x2 + y2 < needle * z2 ? (x2 + y2) / (r - z) : r + z);
    const double ln_rx = std::log(x < 0.0 && y2 + z2 < needle * x2 ? (y2 + z2) / (r - x) : r + x);
    const double ln_ry = std::log(y < 0.0 && z2 + x2 < needle * y2 ? (z2 + x2) / (r - y) : r + y);
    return x * y * ln_rz + y * z * ln_rx + z * x * ln_ry -
           0.5 * (x2 * std::atan(y * z / (x * r)) + y2 * std::atan(z * x / (y * r)) + z2 * std::atan(x * y / (z * r)));
  }

  double coulomb_cell_average(double x, double y, double z, double hx, double hy, double hz)
  {
    const double xm = x - 0.5 * hx, xp = x + 0.5 * hx;
    const double ym = y - 0.5 * hy, yp = y + 0.5 * hy;
    const double zm = z - 0.5 * hz, zp = z + 0.5 * hz;
    // A corner counts + when an even number of its coordinates is the lower one.
    const double sum = coulomb_antiderivative(xp, yp, zp) + coulomb_antiderivative(xm, ym, zp) +
                       coulomb_antiderivative(xm, yp, zm) + coulomb_antiderivative(xp, ym, zm) -
                       coulomb_antiderivative(xm, yp, zp) - coulomb_antiderivative(xp, ym, zp) -
                       coulomb_antiderivative(xp, yp, zm) - coulomb_antiderivative(xm, ym, zm);
    return sum / (four_pi * hx * hy * hz);
  }

  void tanh_series(std::complex<double> z0, size_t n, std::vector<std::complex<double>> &tau)
  {
    // tanh' = 1 - tanh^2: (m + 1) tau_(m+1) = [m = 0] - sum_i tau_i tau_(m-i).
    tau.assign(n, 0.0);
    tau[0] = std::tanh(z0);
    for (size_t m = 0; m + 1 < n; ++m) {
      std::complex<double> sum = m == 0 ? 1.0 : 0.0;
      for (size_t i = 0; i <= m; ++i)
        sum -= tau[i] * tau[m - i];
      tau[m + 1] = sum / double(m + 1);
    }
  }

  double yukawa_cell_average(double hx, double hy, double hz, double lambda)
  {
    // exp(-r/lambda)/(4 pi r) = 1/(4 pi r) + expm1(-r/lambda)/(4 pi r): the Coulomb part in closed
    // form, the bounded rest (-1/(4 pi lambda) at r = 0) by a product rule of 4-point
    // Gauss-Legendre on 4 panels per axis over one octant of the cell (the cell is symmetric).
    const double *node = Quolvar::GaussLegendre::Rule<4>::node, *weight = Quolvar::GaussLegendre::Rule<4>::weight;
    constexpr int panels = 4;
    double t[panels * 4], w[panels * 4];  // abscissae in [0, 1/2] of a unit axis, weights adding to 1
    for (int q = 0; q < panels; ++q)
      for (int g = 0; g < 4; ++g) {
        t[4 * q + g] = (double(q) + 0.5 * (node[g] + 1.0)) / (2.0 * panels);
        w[4 * q + g] = weight[g] / (2.0 * panels);
      }
    double rest = 0.0;
    for (int a = 0; a < 4 * panels; ++a)
      for (int b = 0; b < 4 * panels; ++b)
        for (int c = 0; c < 4 * panels; ++c) {
          const double r = hypot3(t[a] * hx, t[b] * hy, t[c] * hz);
          rest += (w[a] * w[b] * w[c]) * (std::expm1(-r / lambda) / r);
        }
    return coulomb_cell_average(0.0, 0.0, 0.0, hx, hy, hz) + rest / four_pi;
  }

  namespace {
    // Gauss-Legendre rules of 1 to 4 points on [-1, 1] (nodes, then weights, which add up to 2).
    namespace GL = Quolvar::GaussLegendre;
    constexpr const double *gl_node[4] = {GL::Rule<1>::node, GL::Rule<2>::node, GL::Rule<3>::node, GL::Rule<4>::node};
    constexpr const double *gl_weight[4] = {GL::Rule<1>::weight, GL::Rule<2>::weight, GL::Rule<3>::weight,
                                            GL::Rule<4>::weight};

    // Mean of f(rho^2) over the transverse cell hx x hy centred at (x, y), for an f analytic
    // within a distance d of the cell: the n-point rule errs by about (h/(4 d))^(2n), h the larger
    // side, and n is the fewest points (at most 4) that bring this below 1e-13.
    template <typename Fn>
    double transverse_mean(double x, double y, double hx, double hy, double d, Fn f)
    {
      const double t = std::max(std::fabs(hx), std::fabs(hy)) / (4.0 * d), t2 = t * t;
      int n = 4;
      for (int m = 1; m < 4; ++m)
        if (std::pow(t2, m) < 1e-13) {
          n = m;
          break;
        }
      const double *node = gl_node[n - 1], *weight = gl_weight[n - 1];
      double sum = 0.0;
      for (int p = 0; p < n; ++p) {
        const double u = x + 0.5 * hx * node[p];
        double row = 0.0;
        for (int q = 0; q < n; ++q) {
          const double v = y + 0.5 * hy * node[q];
          row += weight[q] * f(u * u + v * v);
        }
        sum += weight[p] * row;
      }
      return 0.25 * sum;
    }
  }

  double elongated_cell_average(double x, double y, double z, double hx, double hy, double hz)
  {
    const double a = std::fabs(z), half = 0.5 * std::fabs(hz);
    if (a >= std::fabs(hz)) {
      const double Zp = a + half, Zm = a - half;
      // g(s) = ln((Z+ + r+)/(Z- + r-)), s = rho^2, is analytic for |rho| < Z-. Where the cell is
      // narrow against Z- (t = max(hx, hy)/(4 Z-)), its mean over the cell is the value at the
      // node with the second-order cell correction: the mean of f(x + u) over |u| <= h/2 is
      // f + h^2 f''/24 + h^4 f''''/1920 + ..., and with d^2 g(x^2 + y^2)/dx^2 = 2 g' + 4 x^2 g'',
      //   mean = g + (hx^2 + hy^2) g'/12 + (hx^2 x^2 + hy^2 y^2) g''/6,
      // the dropped fourth-order terms staying below 4 t^4 < 1e-13 of g (the standard of the
      // Gauss-Legendre rules below). One logarithm per node instead of four: this covers every
      // node off the source plane of the cells of a fast bunch in its rest frame.
      const double t = std::max(std::fabs(hx), std::fabs(hy)) / (4.0 * Zm), t2 = t * t;
      constexpr double taylor_t2 = 1.5e-7;  // 4 t^4 < 1e-13
      if (t2 < taylor_t2) {
        const double s = x * x + y * y;
        const double Rp = std::sqrt(s + Zp * Zp), Rm = std::sqrt(s + Zm * Zm);
        const double Sp = Zp + Rp, Sm = Zm + Rm;
        const double g = std::log(Sp / Sm);
        // d/ds ln(Z + R) = 1/(2 R (Z + R)), d^2/ds^2 ln(Z + R) = -(Z + 2 R)/(4 R^3 (Z + R)^2)
        const double g1 = 1.0 / (2.0 * Rp * Sp) - 1.0 / (2.0 * Rm * Sm);
        const double g2 = (Zm + 2.0 * Rm) / (4.0 * Rm * Rm * Rm * Sm * Sm) - (Zp + 2.0 * Rp) / (4.0 * Rp * Rp * Rp * Sp * Sp);
        const double mean = g + (hx * hx + hy * hy) * g1 / 12.0 + (hx * hx * x * x + hy * hy * y * y) * g2 / 6.0;
        return mean / (four_pi * std::fabs(hz));
      }
      return transverse_mean(x, y, hx, hy, Zm, [&](double rho2) {
               return std::log((Zp + std::sqrt(rho2 + Zp * Zp)) / (Zm + std::sqrt(rho2 + Zm * Zm)));
             }) /
             (four_pi * std::fabs(hz));
    }
    // The source plane: int_{-h/2}^{h/2} dz/r = 2 ln(h/2 + sqrt(h^2/4 + rho^2)) - ln(rho^2); the
    // first term is smooth across the cell, the second is the line-charge potential, averaged
    // over the cell in closed form.
    const double smooth = transverse_mean(x, y, hx, hy, half, [&](double rho2) {
      return 2.0 * std::log(half + std::sqrt(rho2 + half * half));
    });
    return smooth / (four_pi * std::fabs(hz)) + line_cell_average(x, y, hx, hy, hz);
  }

  void elongated_row(double x, double y, double hx, double hy, double hz, size_t Nz, double *out)
  {
    const double h = std::fabs(hz), width = std::max(std::fabs(hx), std::fabs(hy));
    constexpr double taylor_t2 = 1.5e-7;  // as in elongated_cell_average
    size_t k = 0;
    for (; k <= Nz; ++k) {  // the source plane and the nodes too near it for the cell correction
      if (k >= 1) {
        const double t = width / (4.0 * (double(k) - 0.5) * h);
        if (t * t < taylor_t2)
          break;  // and so for every farther node
      }
      out[k] = elongated_cell_average(x, y, double(k) * hz, hx, hy, hz);
    }
    if (k > Nz)
      return;
    // The cell-corrected node value of elongated_cell_average, g + (hx^2 + hy^2) g'/12 +
    // (hx^2 x^2 + hy^2 y^2) g''/6, with g = ln(Z + R) taken between the cell's ends Z+- = (k +- 1/2) h:
    // each end is shared with the next node, so every node costs one logarithm and one root.
    // (The difference of the two logarithms loses about log10(|ln(Z + R)| / g) digits, at most
    // 3 for 64 cells.)
    const double s = x * x + y * y;
    const double c1 = (hx * hx + hy * hy) / 12.0, c2 = (hx * hx * x * x + hy * hy * y * y) / 6.0;
    const double norm = 1.0 / (four_pi * h);
    struct End {
      double L, D1, D2;  // ln(Z + R), its first and second derivatives in s = rho^2
    };
    auto end_at = [s](double Z) {
      const double R = std::sqrt(s + Z * Z), S = Z + R, RS = R * S;
      return End{std::log(S), 0.5 / RS, -(Z + 2.0 * R) / (4.0 * RS * RS * R)};
    };
    End lower = end_at((double(k) - 0.5) * h);
    for (; k <= Nz; ++k) {
      const End upper = end_at((double(k) + 0.5) * h);
      out[k] = ((upper.L - lower.L) + c1 * (upper.D1 - lower.D1) + c2 * (upper.D2 - lower.D2)) * norm;
      lower = upper;
    }
  }

  namespace {
    // d^2 H / dx dy = -ln(x^2 + y^2).
    double line_antiderivative(double x, double y)
    {
      if (x == 0.0 || y == 0.0)
        return 0.0;
      return x * y * (3.0 - std::log(x * x + y * y)) - x * x * std::atan(y / x) - y * y * std::atan(x / y);
    }
  }

  double line_cell_average(double x, double y, double hx, double hy, double hz)
  {
    const double xp = x + 0.5 * hx, xm = x - 0.5 * hx, yp = y + 0.5 * hy, ym = y - 0.5 * hy;
    double sum = line_antiderivative(xp, yp);
    sum += line_antiderivative(xm, ym);
    sum -= line_antiderivative(xp, ym);
    sum -= line_antiderivative(xm, yp);
    return sum / (four_pi * hx * hy * hz);
  }

  std::vector<double> &corner_table()
  {
    static std::vector<double> table;
    return table;
  }

  // ---- coasting beam in free space ------------------------------------------------------

  PeriodicCoulomb::PeriodicCoulomb(double hx_, double hy_, double hz_, double L_, double z_max)
    : hx(std::fabs(hx_)), hy(std::fabs(hy_)), hz(std::fabs(hz_)), L(std::fabs(L_))
  {
    const double h_max = std::max({hx, hy, hz});
    long_cells = hz >= long_cell_ratio * std::max(hx, hy);
    near2 = (near_cells * h_max) * (near_cells * h_max);
    const double need = std::max(std::ceil(z_max / L) + 8.0, std::ceil((z_max + near_cells * h_max) / L));
    // Copies closer together than a quarter of the transverse cell, more of them than are
    // summed: the beam is a line charge 1/L per mm to exp(-8 pi) at the nearest node.
    line = !(need <= double(max_copies)) && L < 0.25 * std::min(hx, hy);
    // Periods of a quarter cell and more: as many copies as it takes (a few per node along z).
    const double cap = line ? double(max_copies) : double(max_copies_resolved);
    if (std::isfinite(need))
      M = size_t(std::min(std::max(need, 8.0), cap));
    constexpr double euler_gamma = 0.5772156649015329;
    double harmonic = 0.0;
    for (size_t n = M; n >= 1; --n)
      harmonic += 1.0 / double(n);
    tail_constant = 2.0 * (std::log(double(M) + 0.5) + euler_gamma - harmonic);
  }

  double distant_cell_average(double x, double y, double z, double hx, double hy, double hz, bool elongated)
  {
    const double h_max = std::max({std::fabs(hx), std::fabs(hy), std::fabs(hz)});
    const double near = near_cell_count * h_max;  // [mm]
    const double x2 = x * x, y2 = y * y, z2 = z * z, r2 = x2 + y2 + z2;
    if (r2 < near * near)
      return elongated ? elongated_cell_average(x, y, z, hx, hy, hz) : coulomb_cell_average(x, y, z, hx, hy, hz);
    // 1/(4 pi r) (1 + sum_i h_i^2 (3 x_i^2 - r^2) / (24 r^4))
    if (!std::isfinite(r2)) {  // an image of far plates (or a copy) beyond 1e154 mm: the same, scaled
      const double r = hypot3(x, y, z), ux = x / r, uy = y / r, uz = z / r;
      const double curvature =
        (hx * hx * (3.0 * ux * ux - 1.0) + hy * hy * (3.0 * uy * uy - 1.0) + hz * hz * (3.0 * uz * uz - 1.0)) /
        (24.0 * r * r);
      return (1.0 + curvature) / (four_pi * r);
    }
    const double r = std::sqrt(r2);
    const double curvature =
      (hx * hx * (3.0 * x2 - r2) + hy * hy * (3.0 * y2 - r2) + hz * hz * (3.0 * z2 - r2)) / (24.0 * r2 * r2);
    return (1.0 + curvature) / (four_pi * r);
  }

  double PeriodicCoulomb::tail(double x, double y, double z) const
  {
    // f(t) = [h(t L + z) + h(t L - z) - 2/(t L)] / (4 pi), h(w) = 1/sqrt(rho^2 + w^2), summed over
    // t = M + 1, M + 2, ... as int_{t0}^inf f dt + f'(t0)/24 - 7 f'''(t0)/5760, t0 = M + 1/2.
    // The subtracted 2/(t L) is the regularisation; tail_constant restores the line-potential
    // reference.
    const double t0 = double(M) + 0.5;
    const double rho2 = x * x + y * y;
    double log_sum = 0.0, d1 = 0.0, d3 = 0.0, cell = 0.0;
    for (int side = 0; side < 2; ++side) {
      const double w = t0 * L + (side ? -z : z), s2 = rho2 + w * w, s = std::sqrt(s2);
      const double ws = w >= 0.0 ? w + s : rho2 / (s - w);  // w + s without cancellation
      log_sum += std::log(ws);
      const double s3 = s2 * s;
      d1 += -w / s3;                                                 // h'(w)
      d3 += 3.0 * w * (3.0 * rho2 - 2.0 * w * w) / (s3 * s2 * s2);  // h'''(w)
      // Cell correction (h_i^2/24) d^2/dx_i^2 of u = ln(w + s), the integral over the half-line
      // of copies (which enters as -u/(4 pi L)).
      const double a = 1.0 / (s * ws), b = (w + 2.0 * s) / (s3 * ws * ws);
      cell += hx * hx * (a - x * x * b) + hy * hy * (a - y * y * b) - hz * hz * w / s3;
    }
    const double integral = (tail_constant - log_sum - cell / 24.0) / L;
    const double t2 = t0 * t0;
    const double f1 = L * d1 + 2.0 / (t2 * L);
    const double f3 = L * L * L * d3 + 12.0 / (t2 * t2 * L);
    return (integral + f1 / 24.0 - 7.0 * f3 / 5760.0) / four_pi;
  }

  double PeriodicCoulomb::value(double x, double y, double z) const
  {
    if (line)
      return line_cell_average(x, y, hx, hy, L);  // the same at every z
    double v = coulomb_cell_average(x, y, z, hx, hy, hz);
    for (size_t n = 1; n <= M; ++n) {
      const double nL = double(n) * L;
      v += copy(x, y, nL - z) + copy(x, y, nL + z);  // the pair first
    }
    return v + tail(x, y, z);
  }

  void PeriodicCoulomb::tabulate_near_copies(size_t Nx, size_t Ny, size_t Nz)
  {
    plan_far_copies(Nx, Ny, Nz);
    near_copies.clear();
    near_index.assign(2 * M, -1);
    nt = Nx + 2, nu = Ny + 2;
    const double near = near_cell_count * std::max({hx, hy, hz});
    const size_t budget = 2 * nt * nu * (Nz + 2);  // table entries, as twice the own corner table
    size_t entries = 0;
    for (size_t n = 1; n <= M; ++n)
      for (int side : {-1, 1}) {
        // The nodes k whose copy n L + side k hz lies within the near reach along z (the
        // transverse offset only takes nodes out of it); with long cells, only those within a cell
        // of the node's plane (the others are elongated copies).
        size_t k_lo = Nz + 1, k_hi = 0;
        for (size_t k = 0; k <= Nz; ++k) {
          const double c = double(n) * L + double(side) * (double(k) * hz);
          if (std::fabs(c) < near && !(long_cells && std::fabs(c) >= hz))
            k_lo = std::min(k_lo, k), k_hi = k;
        }
        if (k_lo > Nz)
          continue;
        NearCopy copy_table;
        copy_table.n = n, copy_table.side = side, copy_table.v0 = k_lo, copy_table.nv = k_hi - k_lo + 2;
        if (entries + nt * nu * copy_table.nv > budget)
          continue;
        entries += nt * nu * copy_table.nv;
        near_index[2 * (n - 1) + (side > 0)] = int(near_copies.size());
        near_copies.push_back(std::move(copy_table));
      }
    const double norm = 1.0 / (four_pi * hx * hy * hz);
    for (NearCopy &c : near_copies) {
      c.F.resize(nt * nu * c.nv);
      const double shift = double(c.n) * L;
      parallel_for(Quolvar::effective_threads(), size_t(0), nt, [&](size_t, size_t lo, size_t hi) {
        for (size_t t = lo; t < hi; ++t)
          for (size_t u = 0; u < nu; ++u)
            for (size_t w = 0; w < c.nv; ++w) {
              const double z = shift + double(c.side) * ((double(c.v0 + w) - 0.5) * hz);
              c.F[w + c.nv * (u + nu * t)] =
                coulomb_antiderivative((double(t) - 0.5) * hx, (double(u) - 0.5) * hy, z) * norm;
            }
      });
    }
  }

  bool PeriodicCoulomb::add_elongated_series(double a, double rho2_max, NodePlan &plan) const
  {
    // elongated_cell_average's form for the nodes off the source plane, (1/(4 pi hz)) [g + (hx^2 +
    // hy^2) g'/12 + X g''/6] with g(s) = ln(Z + sqrt(s + Z^2)) taken between the ends Z+- = a +- hz/2
    // (s = rho^2), expanded in s: ln(Z + sqrt(s + Z^2)) = ln(2 Z) + s/(4 Z^2) - 3 s^2/(32 Z^4) +
    // 5 s^3/(96 Z^6) - ..., its first dropped term below 1e-16 of the first where s <= far_ratio Z-^2;
    // only where that form holds (the cell narrow against Z-: t^2 = (h/(4 Z-))^2 < 1.5e-7).
    const double Zp = a + 0.5 * hz, Zm = a - 0.5 * hz;
    const double t = std::max(hx, hy) / (4.0 * Zm);
    constexpr double taylor_t2 = 1.5e-7;  // as in elongated_cell_average
    if (!(t * t < taylor_t2 && rho2_max <= far_ratio * Zm * Zm))
      return false;
    const double ip2 = 1.0 / (Zp * Zp), im2 = 1.0 / (Zm * Zm);
    const double d2 = ip2 - im2, d4 = ip2 * ip2 - im2 * im2, d6 = ip2 * ip2 * ip2 - im2 * im2 * im2;
    // Differences between the ends of g, g' and g'' by powers of s.
    const double g[series_terms] = {std::log1p(hz / Zm), 0.25 * d2, -3.0 / 32.0 * d4, 5.0 / 96.0 * d6};
    const double g1[series_terms] = {0.25 * d2, -3.0 / 16.0 * d4, 5.0 / 32.0 * d6, 0.0};
    const double g2[series_terms] = {-3.0 / 16.0 * d4, 5.0 / 16.0 * d6, 0.0, 0.0};
    const double c1 = (hx * hx + hy * hy) / 12.0, norm = four_pi * hz;
    for (size_t m = 0; m < series_terms; ++m) {
      plan.A[m] += (g[m] + c1 * g1[m]) / norm;
      plan.B[m] += g2[m] / (6.0 * norm);
    }
    return true;
  }

  void PeriodicCoulomb::plan_far_copies(size_t Nx, size_t Ny, size_t Nz)
  {
    const double x_max = double(Nx) * hx, y_max = double(Ny) * hy, rho2_max = x_max * x_max + y_max * y_max;  // [mm^2]
    const double ax = hx * hx, ay = hy * hy, az = hz * hz, h2 = ax + ay + az;  // [mm^2]
    // A copy at c: (1/(4 pi)) [1/r + (K c^2 - h2 rho^2 + 3 X)/(24 r^5)], r^2 = rho^2 + c^2, K = 3 hz^2 - h2
    // (the point value with its cell correction), and r^-p = |c|^-p sum_m binom(-p/2, m) (rho^2/c^2)^m.
    const double K = 3.0 * az - h2;
    constexpr double binom_1[series_terms] = {1.0, -0.5, 0.375, -0.3125};   // binom(-1/2, m)
    constexpr double binom_5[series_terms] = {1.0, -2.5, 4.375, -6.5625};  // binom(-5/2, m)
    plans.assign(Nz + 1, NodePlan{});
    near_list.clear();
    for (size_t k = 0; k <= Nz; ++k) {
      const double z = double(k) * hz;
      NodePlan &plan = plans[k];
      plan.first = near_list.size();
      for (size_t n = 1; n <= M; ++n)
        for (unsigned side = 0; side < 2; ++side) {
          const double nL = double(n) * L, c = side ? nL + z : nL - z, c2 = c * c;
          if (std::isfinite(c2) && long_cells && std::fabs(c) >= hz && c2 + rho2_max < near2 &&
              add_elongated_series(std::fabs(c), rho2_max, plan))
            continue;
          if (!(std::isfinite(c2) && c2 >= near2 && rho2_max <= far_ratio * c2)) {
            near_list.push_back(unsigned(2 * (n - 1) + side));
            continue;
          }
          const double inv_c2 = 1.0 / c2;
          double power = 1.0 / std::fabs(c);  // |c|^(-1 - 2m)
          for (size_t m = 0; m < series_terms; ++m) {
            const double cell = K * binom_5[m] - (m > 0 ? h2 * binom_5[m - 1] : 0.0);
            plan.A[m] += (binom_1[m] * power + cell / 24.0 * (power * inv_c2)) / four_pi;
            plan.B[m] += 0.125 * binom_5[m] * (power * inv_c2 * inv_c2) / four_pi;
            power *= inv_c2;
          }
        }
      plan.count = near_list.size() - plan.first;
    }
    // The tail to first order in rho^2 about the axis: ln(w + s) = ln(2 w) + rho^2/(4 w^2), and the
    // first derivatives in rho^2 (and X) of tail's other terms, s^2 = rho^2 + w^2, at each side's
    // first copy w = t0 L -+ z.
    const double t0 = double(M) + 0.5, w_min = t0 * L - double(Nz) * hz;
    tail_linear = w_min > 0.0 && rho2_max <= tail_ratio * w_min * w_min;
    if (!tail_linear)
      return;
    for (size_t k = 0; k <= Nz; ++k) {
      const double z = double(k) * hz;
      double d_log = 0.0, d_cell = 0.0, d_cell_X = 0.0, d_f1 = 0.0, d_f3 = 0.0;
      for (int side = 0; side < 2; ++side) {
        const double w = t0 * L + (side ? -z : z), w2 = w * w, w4 = w2 * w2;
        d_log += 0.25 / w2;
        d_cell += (1.5 * az - 0.375 * (ax + ay)) / w4;
        d_cell_X += -0.75 / w4;
        d_f1 += 1.5 / w4;
        d_f3 += 30.0 / (w4 * w2);
      }
      NodePlan &plan = plans[k];
      plan.tail0 = tail(0.0, 0.0, z);
      const double d_integral = -(d_log + d_cell / 24.0) / L;
      plan.tail_rho2 = (d_integral + L * d_f1 / 24.0 - 7.0 * L * L * L * d_f3 / 5760.0) / four_pi;
      plan.tail_X = -d_cell_X / (24.0 * L) / four_pi;
    }
  }

  void PeriodicCoulomb::add_copies_row(size_t i, size_t j, size_t Nz, double *out) const
  {
    // The copies near some node of the mesh one by one, each near copy's corner sum read from its
    // table: the corners (x -+ hx/2, y -+ hy/2, c -+ hz/2) of the copy c = n L + side k hz are the
    // table's v = k and k + 1 (the upper end c + hz/2 is v = k + 1 on the side +, v = k on the
    // side -). Their point forms are formed first, in a loop without branches, then the few near
    // ones are replaced; the far copies and the tail come from each node's series.
    const double x = double(i) * hx, y = double(j) * hy;
    const double x2 = x * x, y2 = y * y, rho2 = x2 + y2;
    const double ax = hx * hx, ay = hy * hy, az = hz * hz;
    const double X = ax * x2 + ay * y2;
    // h_i^2 (3 x_i^2 - r^2) summed over the axes, for a copy at z2: across + az (3 z2 - r2).
    const double across = 3.0 * X, h2 = ax + ay + az;
    constexpr double norm = 24.0 * four_pi;
    auto near_copy = [&](double c, size_t n, int side, size_t k) {
      const int index = near_index.empty() ? -1 : near_index[2 * (n - 1) + (side > 0)];
      const double r2 = rho2 + c * c;
      if (index < 0 || !(r2 < near2) || elongated_copy(r2, c))
        return copy(x, y, c);
      const NearCopy &t = near_copies[size_t(index)];
      if (k < t.v0 || k + 1 >= t.v0 + t.nv)  // at the reach's edge, rounded the other way
        return copy(x, y, c);
      const size_t w = k - t.v0, nv = t.nv;
      const size_t up = side > 0 ? w + 1 : w, down = side > 0 ? w : w + 1;
      auto at = [&](size_t a, size_t b, size_t v) { return t.F[v + nv * (b + nu * a)]; };
      return at(i + 1, j + 1, up) + at(i, j, up) + at(i, j + 1, down) + at(i + 1, j, down) - at(i, j + 1, up) -
             at(i + 1, j, up) - at(i + 1, j + 1, down) - at(i, j, down);
    };
    size_t widest = 0;
    for (size_t k = 0; k <= Nz; ++k)
      widest = std::max(widest, plans[k].count);
    std::vector<double> c(widest), term(widest);
    for (size_t k = 0; k <= Nz; ++k) {
      const NodePlan &plan = plans[k];
      const unsigned *copies = near_list.data() + plan.first;
      const double z = double(k) * hz;
      for (size_t q = 0; q < plan.count; ++q) {
        const double nL = double(copies[q] / 2 + 1) * L;
        c[q] = copies[q] % 2 ? nL + z : nL - z;
      }
      // (1/(4 pi r)) (1 + sum_i h_i^2 (3 x_i^2 - r^2) / (24 r^4)) with one division
      for (size_t q = 0; q < plan.count; ++q) {
        const double z2 = c[q] * c[q], r2 = rho2 + z2, r4 = r2 * r2;
        term[q] = (24.0 * r4 + (across + az * (3.0 * z2) - h2 * r2)) / (norm * r4 * std::sqrt(r2));
      }
      double v = 0.0;
      for (size_t q = 0; q < plan.count; ++q) {
        const double r2 = rho2 + c[q] * c[q];
        if (r2 < near2 || !std::isfinite(r2))
          term[q] = near_copy(c[q], copies[q] / 2 + 1, copies[q] % 2 ? 1 : -1, k);
        v += term[q];
      }
      const double *A = plan.A, *B = plan.B;
      static_assert(series_terms == 4);
      v += (A[0] + rho2 * (A[1] + rho2 * (A[2] + rho2 * A[3]))) + X * (B[0] + rho2 * (B[1] + rho2 * (B[2] + rho2 * B[3])));
      const double rest = tail_linear ? plan.tail0 + plan.tail_rho2 * rho2 + plan.tail_X * X : tail(x, y, z);
      out[k] += v + rest;
    }
  }

  // ---- grounded round pipe ---------------------------------------------------------------

  namespace {
    constexpr double pi = 3.141592653589793;
    // Trapezoid rule in ln(s) for int_0^inf f(s) ds = int f(e^t) e^t dt: the integrand is analytic
    // and decays at both ends (like s ln s below, like e^{-s} above for rho <= R), so the rule
    // converges exponentially in 1/step.
    constexpr double ln_s_lo = -23.0;  // s = 1e-10: the piece below contributes < 3e-9 relative
    constexpr double ln_s_hi = 3.7;    // s = 40:    the integrand is below e^{-40} beyond
    constexpr double ln_s_step = 0.1;
  }

  PipeImage::PipeImage(double R_) : R(R_)
  {
    kn.resize(n_series);
    an.resize(n_series);
    for (size_t n = 0; n < n_series; ++n) {
      const double jn = gsl_sf_bessel_zero_J0(unsigned(n + 1));
      const double J1 = gsl_sf_bessel_J1(jn);
      kn[n] = jn / R;
      an[n] = 1.0 / (2.0 * pi * R * jn * J1 * J1);
    }
    const size_t nq = size_t(std::lround((ln_s_hi - ln_s_lo) / ln_s_step)) + 1;
    s.resize(nq);
    weight.resize(nq);
    for (size_t m = 0; m < nq; ++m) {
      const double sm = std::exp(ln_s_lo + double(m) * ln_s_step);
      const double end = (m == 0 || m + 1 == nq) ? 0.5 : 1.0;
      s[m] = sm;
      // K0(s)/I0(s) = K0s(s)/I0s(s) e^{-2s}; the e^{-2s} is combined with I0(s rho/R) later.
      weight[m] = end * ln_s_step * sm * gsl_sf_bessel_K0_scaled(sm) / gsl_sf_bessel_I0_scaled(sm);
    }
  }

  void PipeImage::z_factors(double z, std::vector<double> &out) const
  {
    const double az = std::fabs(z);
    if (az >= z_switch()) {
      out.resize(n_series);
      for (size_t n = 0; n < n_series; ++n)
        out[n] = an[n] * std::exp(-kn[n] * az);
    } else {
      out.resize(s.size());
      const double f = -1.0 / (2.0 * pi * pi * R);
      for (size_t m = 0; m < s.size(); ++m)
        out[m] = f * weight[m] * std::cos(s[m] * az / R);
    }
  }

  void PipeImage::rho_factors(double rho, std::vector<double> &series, std::vector<double> &quad) const
  {
    const double rr = std::min(rho, R);
    series.resize(n_series);
    for (size_t n = 0; n < n_series; ++n)
      series[n] = gsl_sf_bessel_J0(kn[n] * rr);
    quad.resize(s.size());
    for (size_t m = 0; m < s.size(); ++m) {
      const double a = s[m] * rr / R;
      // I0(a) e^{-2 s} = I0s(a) e^{a - 2 s}
      quad[m] = gsl_sf_bessel_I0_scaled(a) * std::exp(a - 2.0 * s[m]);
    }
  }

  double PipeImage::correction(double rho, double z, const std::vector<double> &zf, const std::vector<double> &series,
                               const std::vector<double> &quad) const
  {
    const double rr = std::min(rho, R);
    double sum = 0.0;
    if (zf.size() == n_series && std::fabs(z) >= z_switch()) {
      for (size_t n = 0; n < n_series; ++n)
        sum += zf[n] * series[n];
      return sum - point_potential(rr, 0.0, z);
    }
    for (size_t m = 0; m < quad.size(); ++m)
      sum += zf[m] * quad[m];
    return sum;
  }

  double PipeImage::cell_mean_correction(double rho, double z, double hz, const std::vector<double> &series) const
  {
    const double rr = std::min(rho, R);
    const double az = std::fabs(z), half = 0.5 * std::fabs(hz);
    double pipe = 0.0, free = 0.0;  // integrals over the cell along z
    if (az < half) {  // a cell across the source plane: the whole line, less the two tails beyond the cell
      // The cell spans -z1 ... z2. int G_pipe dz over all z = ln(R / rho) / (2 pi) (the
      // two-dimensional Green's function of the disc), int 1/(4 pi r) dz over the cell =
      // [ln((z1 + sqrt(z1^2 + rho^2)) / rho) + ln((z2 + sqrt(z2^2 + rho^2)) / rho)] / (4 pi):
      // their difference is finite on the axis.
      const double z1 = half - az, z2 = half + az;
      free = 0.0;
      pipe = (std::log(R) - 0.5 * (std::log(z1 + std::hypot(z1, rr)) + std::log(z2 + std::hypot(z2, rr)))) / (2.0 * pi);
      for (size_t n = 0; n < n_series; ++n)
        pipe -= an[n] * series[n] * (std::exp(-kn[n] * z1) + std::exp(-kn[n] * z2)) / kn[n];
    } else {
      const double z1 = az - half, z2 = az + half;
      for (size_t n = 0; n < n_series; ++n)
        pipe += an[n] * series[n] * (std::exp(-kn[n] * z1) - std::exp(-kn[n] * z2)) / kn[n];
      free = std::log((z2 + std::hypot(z2, rr)) / (z1 + std::hypot(z1, rr))) / (4.0 * pi);
    }
    return (pipe - free) / (2.0 * half);
  }

  double PipeImage::correction(double rho, double z) const
  {
    std::vector<double> zf, series, quad;
    z_factors(z, zf);
    rho_factors(rho, series, quad);
    return correction(rho, z, zf, series, quad);
  }
}
