// Shared parts of the frozen bunch field's build and evaluation (TSpaceCharge_Field.cpp and
// TSpaceCharge_Field_eval.cpp): the unit-source series of the far field, the walls' parameters of
// each kernel and the rest-to-lab field transformation.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "GreensFunction.hh"
#include "HockneyConvolution.hh"
#include "TSpaceCharge_Field.hh"
#include "StaticVector.hh"
#include "TPSA.hh"
#include "parallel_for.hh"

namespace tsc_detail {
  using Clock = std::chrono::steady_clock;
  inline double seconds_since(Clock::time_point &t0)
  {
    const Clock::time_point t1 = Clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    t0 = t1;
    return s;
  }

  using Series3 = TPSA<3, 6>;  // 84 coefficients: the multipoles of degree <= 6 in (x, y, z)
  using Series2 = TPSA<2, 6>;  // 28 coefficients in (x, y)
  constexpr size_t n_moments_3d = Series3::S;
  constexpr size_t n_moments_2d = Series2::S;
  constexpr int max_degree = 6;

  // Node count of one axis: 0 gives the default; fewer than min_nodes leave no room for the
  // three cells of margin on each side of the particles (the box divides by (N - 1) - 6).
  inline size_t node_count(size_t n, const char *axis, size_t default_nodes, size_t min_nodes)
  {
    if (n == 0)
      return default_nodes;
    if (n < min_nodes)
      throw std::invalid_argument(std::string("SpaceCharge_Field: ") + axis + " = " + std::to_string(n) +
                                  " nodes is too few: a mesh axis needs at least " + std::to_string(min_nodes) +
                                  " nodes (0 gives " + std::to_string(default_nodes) + ")");
    return n;
  }

  // z-plane of a node coordinate w: the nearest node, halves away from zero.
  inline long plane_of(double w) { return long(std::round(w)); }

  // Taylor coefficients, in the order of the power-series tables, of the unit-source fields
  // about an offset d: d/|d|^3 in three dimensions (a point charge) and d/|d|^2 in two (a line
  // charge), to the degree of the moments. With h the displacement, |d + h|^2 = r^2 (1 + t),
  // t = (2 d.h + h.h)/r^2 a series without constant term, so
  //   |d + h|^-p = r^-p sum_n binom(-p/2, n) t^n,   n <= degree,
  // summed by Horner's rule; multiplying by t only shifts coefficients by one or two powers of
  // one variable, so each step costs a few operations per coefficient instead of a full series
  // product. Then (d + h)_v |d + h|^-p: the value d_v times the series plus the series shifted
  // by one power of variable v.
  template <typename Series, size_t NV>
  struct UnitFieldSeries {
    static constexpr size_t S = Series::S;
    std::array<std::array<int, NV>, S> down{};  // index of E[k] minus one power of v, or -1

    UnitFieldSeries()
    {
      for (size_t k = 0; k < S; ++k)
        for (size_t v = 0; v < NV; ++v) {
          auto e = Series::E[k];
          if (e[v] == 0) {
            down[k][v] = -1;
            continue;
          }
          --e[v];
          down[k][v] = int(Series::find(e));
        }
    }

    // out[v][k]: coefficient k of component v of (d + h)/|d + h|^p (p = 3: NV = 3; p = 2: NV = 2).
    void evaluate(const double *d, double p, std::array<std::array<double, S>, NV> &out) const
    {
      double r2 = 0.0;
      for (size_t v = 0; v < NV; ++v)
        r2 += d[v] * d[v];
      const double a = 1.0 / r2;
      double lin[NV];  // coefficients of t: 2 d_v / r^2 (linear) and 1/r^2 (squares)
      for (size_t v = 0; v < NV; ++v)
        lin[v] = 2.0 * d[v] * a;
      std::array<double, S> P{}, T{};
      // binom(-p/2, n), n = 0 ... max_degree
      double c[max_degree + 1];
      c[0] = 1.0;
      for (int n = 1; n <= max_degree; ++n)
        c[n] = c[n - 1] * (-0.5 * p - double(n - 1)) / double(n);
      P[0] = c[max_degree];
      for (int n = max_degree - 1; n >= 0; --n) {
        for (size_t k = 0; k < S; ++k) {
          double sum = 0.0;
          for (size_t v = 0; v < NV; ++v) {
            const int k1 = down[k][v];
            if (k1 < 0)
              continue;
            sum += lin[v] * P[size_t(k1)];
            const int k2 = down[size_t(k1)][v];
            if (k2 >= 0)
              sum += a * P[size_t(k2)];
          }
          T[k] = sum;
        }
        T[0] += c[n];
        P = T;
      }
      const double scale = std::pow(r2, -0.5 * p);  // r^-p
      for (size_t v = 0; v < NV; ++v)
        for (size_t k = 0; k < S; ++k) {
          const int k1 = down[k][v];
          out[v][k] = scale * (d[v] * P[k] + (k1 >= 0 ? P[size_t(k1)] : 0.0));
        }
    }
  };

  inline const UnitFieldSeries<Series3, 3> &point_series()
  {
    static const UnitFieldSeries<Series3, 3> table;
    return table;
  }
  inline const UnitFieldSeries<Series2, 2> &line_series()
  {
    static const UnitFieldSeries<Series2, 2> table;
    return table;
  }

  // Convolves the four deposits (the charge and its three current components) with the kernel
  // set on the convolution and stores them as the components of the potential mesh.
  inline void convolve_components(HockneyConvolution &convolution, const std::array<TMesh3d<double>, 4> &rho,
                           TMesh3d_CINT<StaticVector<4>> &potential, size_t nthreads)
  {
    const size_t Nx = potential.nx, Ny = potential.ny, Nz = potential.nz;
    const size_t px = convolution.source_pitch_x(), py = convolution.source_pitch_y();
    for (size_t c = 0; c < 4; ++c) {
      convolution.clear_source();
      double *charge = convolution.source();
      const double *dense = rho[c].data.data();
      parallel_for(nthreads, size_t(0), Nx, [&](size_t, size_t a, size_t e) {
        for (size_t i = a; i < e; ++i)
          for (size_t j = 0; j < Ny; ++j)
            std::copy_n(dense + Nz * (j + Ny * i), Nz, charge + i * px + j * py);
      });
      convolution.convolve();
      parallel_for(nthreads, size_t(0), Nx, [&](size_t, size_t a, size_t e) {
        for (size_t i = a; i < e; ++i)
          for (size_t j = 0; j < Ny; ++j) {
            const double *line = charge + i * px + j * py;
            for (size_t k = 0; k < Nz; ++k)
              potential.elem(i, j, k)[c] = line[k];
          }
      });
    }
  }

  // (E, B) of a rest-frame field (E', B') seen from the lab, the frame moving with -beta:
  // E = g (E' - b x B') - g^2/(1 + g) (b.E') b, B = g (B' + b x E') - g^2/(1 + g) (b.B') b.
  // The grounded conductor around the bunch: a pipe's radius [mm] (0 for other kernels), the
  // plates' half gap [mm] (0 for other kernels).
  template <typename K>
  double pipe_radius(const K &) { return 0.0; }
  inline double pipe_radius(const GreensFunction::IntegratedCoulomb_LongCylinder &k) { return k.radius; }
  template <typename K>
  double plates_half_gap(const K &) { return 0.0; }
  inline double plates_half_gap(const GreensFunction::IntegratedCoulomb_HorizontalPlates &k) { return k.half_gap; }

  inline void boost_to_lab(const StaticVector<3> &b, double g, const StaticVector<3> &Er, const StaticVector<3> &Br,
                           StaticVector<3> &E, StaticVector<3> &B)
  {
    const double g2 = g * g / (1.0 + g);
    E += g * (Er - cross(b, Br)) - (g2 * dot(b, Er)) * b;
    B += g * (Br + cross(b, Er)) - (g2 * dot(b, Br)) * b;
  }}
