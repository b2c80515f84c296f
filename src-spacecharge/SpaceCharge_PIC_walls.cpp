// The images of the walls of the round pipe and of the plates, as the particle-in-cell engine
// adds them to each slice's potential: their moments from the deposited charge, then their
// potential on the nodes (see SpaceCharge_PIC_phases.hh for the model).
#include "SpaceCharge_PIC.hh"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "SpaceCharge_PIC_phases.hh"
#include "messages.hh"
#include "parallel_for.hh"

using namespace pic_detail;

namespace pic_detail {
  // The series of one slice's wall images: where its sources sit and how many terms it takes.
  struct WallSeries {
    bool pipe = false;
    double radius = 0.0;                // [mm] pipe
    double k = 0.0;                     // [1/mm] plates: pi / (4h)
    std::complex<double> centre;        // [mm] the box's centre
    double distance = 1.0;              // plates: the nearer pole of tanh, less the reach served
    size_t P = 0;                       // terms

    // A node's scaled place: pipe, a = conj(x + i y) / R; plates, a = k ((x + i y) - c).
    std::complex<double> scaled(std::complex<double> position) const
    {
      return pipe ? std::conj(position) / radius : k * (position - centre);
    }
    // A source's powers of a (the pipe's from the first, the plates' from the zeroth) while they
    // stay above the precision relative to its own charge; returns their number.
    size_t powers_of(std::complex<double> a, std::complex<double> *powers) const
    {
      const double x = std::abs(a) / distance;
      double size = pipe ? x : 1.0;
      size_t n = 0;
      std::complex<double> power = pipe ? a : std::complex<double>(1.0);
      while (n < P && size >= wall_precision)
        powers[n++] = power, power *= a, size *= x;
      return n;
    }
    // Adds a charge q with its n powers to the moments of a plane (P moments, then the plane's
    // sum of |q|).
    void add_to_plane(std::complex<double> *moments, size_t plane, double q, const std::complex<double> *powers,
                      size_t n) const
    {
      double *to = reinterpret_cast<double *>(moments) + 2 * plane * (P + 1);
      const double *p = reinterpret_cast<const double *>(powers);
      for (size_t t = 0; t < 2 * n; ++t)
        to[t] += q * p[t];
      to[2 * P] += std::fabs(q);
    }
  };
}

// The charged columns of nodes (x, y) and their scaled places (a node on or beyond the pipe's wall
// has no image inside); returns the farthest |a|.
template <typename G>
double SpaceCharge_PIC<G>::wall_columns_(PIC_ForceCall &call, const PIC_SliceMesh &mesh, const WallSeries &series)
{
  const size_t px = convolution.source_pitch_x(), py = convolution.source_pitch_y();
  const double *const charge = mesh.charge;
  column_charged.assign(Nx * Ny, 0);
  parallel_for(call.nthreads, size_t(0), Nx, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      for (size_t j = 0; j < Ny; ++j) {
        const double *column = charge + i * px + j * py;
        unsigned char any = 0;
        for (size_t k = 0; k < Nz; ++k)
          any |= column[k] != 0.0;
        column_charged[i * Ny + j] = any;
      }
  });
  wall_columns.clear();
  double reach = 0.0;  // the farthest charged node: |a|
  for (size_t i = 0; i < Nx; ++i)
    for (size_t j = 0; j < Ny; ++j) {
      if (!column_charged[i * Ny + j])
        continue;
      const std::complex<double> position(mesh.lo[0] + double(i) * mesh.hx, mesh.lo[1] + double(j) * mesh.hy);  // [mm]
      const std::complex<double> a = series.scaled(position);
      if (series.pipe && !(std::norm(a) < 1.0))
        continue;
      reach = std::max(reach, std::abs(a));
      wall_columns.push_back(WallColumn{i * px + j * py, a});
    }
  return reach;
}

// The number of terms the series needs for sources out to `reach` (0: none), and the plates'
// distance of convergence. A node's terms fall as x^n, x = |a| / distance: pipe |a|; plates, for a
// moment of degree j, (|k (a - c)| / (rho - k reach))^j, rho = pi/2 - 2 k |c_y| the distance of
// the nearer pole of tanh from its expansion point and k reach the farthest point served.
static size_t wall_series_terms(const PIC_SliceMesh &mesh, WallSeries &series, double reach)
{
  double ratio = 0.0;  // convergence ratio of the series
  if (series.pipe) {
    ratio = reach * reach;
  }
  else {
    // |k (w - a)| and |k (w - conj(a))| up to 2 k reach, against the nearest poles of tanh:
    // pi/2 about 0, pi/2 - 2 k |c_y| about 2 i k c_y.
    const double t = 2.0 * reach, shift = 2.0 * series.k * std::fabs(series.centre.imag());
    ratio = shift < 0.5 * M_PI ? std::max(t / (0.5 * M_PI), t / (0.5 * M_PI - shift)) : inf;
    series.distance = 0.5 * M_PI - shift - reach;
    if (!(ratio <= max_plates_ratio)) {
      // The nodes may reach farther than the particles: a bunch without transverse extent (a
      // pencil) is given the width of a few cells of its length, which may exceed the gap. Left
      // to the midplane images, a bunch whose particles all lie on the midplane, to the series'
      // own precision, loses nothing and is not told; any other is.
      double off_midplane = 0.0;  // k |y| of the particle farthest from the midplane
      for (double y : {mesh.hi[1] - mesh.ext[1], mesh.hi[1]})
        off_midplane = std::max(off_midplane, series.k * std::fabs(y));
      if (!(off_midplane <= wall_precision))
        Quolvar::warning() << "space charge between plates: the bunch is too wide, or too close to a plate, for the "
                              "images of its displacement; only the images of a source on the midplane act\n";
      ratio = 0.0;
    }
  }
  if (!(ratio > 0.0))
    return 0;
  const double terms = ratio < 1.0 ? std::ceil(std::log(wall_precision) / std::log(ratio)) : double(max_wall_terms);
  return size_t(std::clamp(terms, 1.0, double(max_wall_terms))) + 1;
}

// Per plane, the moments of the charged columns (each plane summed by one thread, in a fixed
// order); a coasting beam's planes near either end of the box also take the line charges one
// period away, as the kernel's copies do for the rest of the field: those sources are deposited
// once more, at their place one period on, on the planes that place reaches (blocks and records
// in order).
template <typename G>
void SpaceCharge_PIC<G>::sum_wall_moments_(PIC_ForceCall &call, const PIC_SliceMesh &mesh, const WallSeries &series)
{
  const size_t nthreads = call.nthreads, n_blocks = call.n_blocks;
  const size_t keys = Nx * mesh.bands;  // block_begin: see deposit_
  const double *const charge = mesh.charge;
  wall_moments.assign(Nz * (series.P + 1), std::complex<double>(0.0));
  parallel_for(nthreads, size_t(0), Nz, [&](size_t, size_t k0, size_t k1) {
    std::complex<double> powers[max_wall_terms + 1];
    for (const WallColumn &c : wall_columns) {
      const double *column = charge + c.offset;
      size_t n = 0;
      bool ready = false;
      for (size_t k = k0; k < k1; ++k) {
        const double q = column[k];
        if (q == 0.0)
          continue;
        if (!ready)  // powers of a, once per column and thread
          n = series.powers_of(c.a, powers), ready = true;
        series.add_to_plane(wall_moments.data(), k, q, powers, n);
      }
    }
  });
  if (!(mesh.period > 0.0))
    return;
  const double shift = mesh.period / mesh.hz;  // [node units]
  parallel_for(nthreads, size_t(0), Nz, [&](size_t, size_t k0, size_t k1) {
    std::complex<double> powers[max_wall_terms + 1];
    for (size_t b = 0; b < n_blocks; ++b)
      for (size_t n = b * block_size + block_begin[b * (keys + 1)], n_end = b * block_size + block_begin[b * (keys + 1) + keys];
           n < n_end; ++n) {
        const StaticVector<4> &source = sources[n];
        if (source[3] == 0.0)
          continue;  // no source: a particle that only feels the field
        for (const double w : {source[2] + shift, source[2] - shift}) {
          if (!(w > double(k0) - 1.0 && w < double(k1)))
            continue;  // none of this thread's planes
          const std::complex<double> position(mesh.lo[0] + source[0] * mesh.hx, mesh.lo[1] + source[1] * mesh.hy);  // [mm]
          const std::complex<double> a = series.scaled(position);
          if (series.pipe && !(std::norm(a) < 1.0))
            continue;
          const size_t terms = series.powers_of(a, powers);
          const double low = std::floor(w), f = w - low;
          for (const auto [plane, share] : {std::pair{low, 1.0 - f}, std::pair{low + 1.0, f}})
            if (plane >= double(k0) && plane < double(k1) && share != 0.0)
              series.add_to_plane(wall_moments.data(), size_t(plane), share * source[3], powers, terms);
        }
      }
  });
}

// The plates' moments turned, plane by plane, into the coefficients of the powers of
// u = k (w - c): D_p = sum_j C(p + j, j) (-1)^j [tau0_(p+j) A_j - tau1_(p+j) conj(A_j)].
template <typename G>
void SpaceCharge_PIC<G>::plates_coefficients_(const WallSeries &series)
{
  const size_t P = series.P, S = P + 1;
  std::vector<std::complex<double>> tau0, tau1, D(P);
  GreensFunction::tanh_series(0.0, P, tau0);
  GreensFunction::tanh_series(std::complex<double>(0.0, 2.0 * series.k * series.centre.imag()), P, tau1);
  for (size_t k = 0; k < Nz; ++k) {
    std::complex<double> *A = wall_moments.data() + k * S;
    for (size_t p = 0; p < P; ++p) {
      std::complex<double> sum = 0.0;
      double binomial = 1.0;  // C(p + j, j)
      for (size_t j = 0; p + j < P; ++j) {
        const std::complex<double> term = tau0[p + j] * A[j] - tau1[p + j] * std::conj(A[j]);
        sum += (j % 2 ? -binomial : binomial) * term;
        binomial = binomial * double(p + j + 1) / double(j + 1);
      }
      D[p] = sum;
    }
    std::copy(D.begin(), D.end(), A);
  }
}

// Moments of the wall images, plane by plane, from the charge just deposited on the nodes: the
// pipe's in powers of conj(a)/R (from the first), the plates' in powers of k (a - c) (from the
// zeroth), c the box's centre. The mesh charge is what the convolution solves for, so the images
// are those of the same charge; a node's powers serve its whole column of planes, and a mesh
// holds far fewer charged nodes than a bunch holds particles. Per plane: the P moments, then the
// plane's sum of |Q N| (the scale of the truncation, in its real part).
template <typename G>
void SpaceCharge_PIC<G>::wall_moments_(PIC_ForceCall &call, PIC_SliceMesh &mesh)
{
  WallSeries series;
  series.centre = std::complex<double>(mesh.lo[0] + 0.5 * mesh.Lx, mesh.lo[1] + 0.5 * mesh.Ly);  // [mm]
  if constexpr (has_pipe_wall<G> || has_plates<G>) {
    series.pipe = has_pipe_wall<G>;
    if constexpr (has_pipe_wall<G>)
      series.radius = green.radius;
    else
      series.k = M_PI / (4.0 * green.half_gap);
    series.P = wall_series_terms(mesh, series, wall_columns_(call, mesh, series));
    if (series.P > 0) {
      sum_wall_moments_(call, mesh, series);
      if (!series.pipe)
        plates_coefficients_(series);
    }
  }
  mesh.wall_terms = series.P, mesh.wall_radius = series.radius, mesh.plates_k = series.k;
  mesh.box_centre = series.centre;
}

// The walls' images as a potential on the nodes.
template <typename G>
void SpaceCharge_PIC<G>::wall_potential_(PIC_ForceCall &call, const PIC_SliceMesh &mesh)
{
  const size_t nthreads = call.nthreads;
  const size_t wall_terms = mesh.wall_terms;
  const double wall_radius = mesh.wall_radius, plates_k = mesh.plates_k;
  const std::complex<double> box_centre = mesh.box_centre;
  [[maybe_unused]] const StaticVector<3> lo = mesh.lo;
  [[maybe_unused]] const double Lx = mesh.Lx, Ly = mesh.Ly, Lz = mesh.Lz;
  [[maybe_unused]] const double hx = mesh.hx, hy = mesh.hy, hz = mesh.hz;  // [mm]

  // The walls' images as a potential on the nodes: their field E_x - i E_y = sum_t M_t u^t (u
  // the scaled transverse position) is -d Phi/dw of Phi = -sum_t M_t u^(t+1) / (t + 1) / kappa
  // (kappa = 1/R or k), whose real part joins the mesh potential; the gather's gradient then
  // takes the images with the rest. The images' field is smooth on the scale of the radius or
  // the gap, which the mesh resolves. The series' own convergence sets the terms a node needs:
  // per plane and per band of |u|^2 (up to u_top^2, the farthest point of the box), the fewest
  // terms whose left-out rest, bounded by sum |M_t| |u|^t at the band's outer edge, stays below
  // `wall_precision` times the plane's sum of |Q N| (what the cut of each node's own terms
  // leaves anyway). A compact bunch needs far fewer terms than its farthest node.
  if (wall_terms > 0) {
    const size_t S = wall_terms + 1;
    double u_top2 = 1.0;  // pipe: |w / R| <= 1
    if constexpr (has_plates<G>)
      u_top2 = plates_k * plates_k * 0.25 * (Lx * Lx + Ly * Ly);
    const double band_of_u2 = double(wall_bands) / u_top2;
    // The potential per unit of the field's moments: E' [e/mm^2] = M / (2 pi hz R) for the
    // pipe, k M / (2 pi hz) for the plates (line density q / hz [e/mm]); over kappa, both
    // 1 / (2 pi hz).
    const double potential_scale = 1.0 / (2.0 * M_PI * hz);  // [1/mm]
    wall_degree.resize(Nz * wall_bands);
    parallel_for(nthreads, size_t(0), Nz, [&](size_t, size_t k0, size_t k1) {
      for (size_t k = k0; k < k1; ++k) {
        std::complex<double> *M = wall_moments.data() + k * S;
        uint32_t *degree_of = wall_degree.data() + k * wall_bands;
        const double scale = wall_precision * M[wall_terms].real();
        if (!(scale > 0.0)) {
          std::fill_n(degree_of, wall_bands, uint32_t(0));
          continue;  // no charge on the plane
        }
        double size[max_wall_terms + 1], power[max_wall_terms + 1];
        for (size_t t = 0; t < wall_terms; ++t)
          size[t] = std::abs(M[t]);
        for (size_t band = 0; band < wall_bands; ++band) {
          const double u = std::sqrt(u_top2 * double(band + 1) / double(wall_bands));
          power[0] = 1.0;
          for (size_t t = 1; t < wall_terms; ++t)
            power[t] = power[t - 1] * u;
          double rest = 0.0;
          size_t degree = wall_terms;
          while (degree > 1) {
            const size_t t = degree - 1;
            rest += size[t] * power[t];
            if (!(rest <= scale))
              break;
            degree = t;
          }
          degree_of[band] = uint32_t(degree);
        }
        for (size_t t = 0; t < wall_terms; ++t)  // the potential's coefficients
          M[t] *= -potential_scale / double(t + 1);
      }
    });
    // The planes of a column are summed together, term by term (independent sums, one per
    // plane, that the compiler vectorises), to the largest number of terms any plane needs in
    // the column's band; the coefficients plane-contiguous per term.
    const size_t T = wall_terms;
    band_degree.assign(wall_bands, 0);
    for (size_t k = 0; k < Nz; ++k)
      for (size_t band = 0; band < wall_bands; ++band)
        band_degree[band] = std::max(band_degree[band], wall_degree[k * wall_bands + band]);
    wall_coefficients.resize(2 * T * Nz);
    for (size_t k = 0; k < Nz; ++k)
      for (size_t t = 0; t < T; ++t) {
        const std::complex<double> c = wall_moments[k * S + t];
        wall_coefficients[t * Nz + k] = c.real();
        wall_coefficients[(T + t) * Nz + k] = c.imag();
      }
    const double kappa = wall_radius > 0.0 ? 1.0 / wall_radius : plates_k;  // [1/mm]
    const std::complex<double> centre = wall_radius > 0.0 ? std::complex<double>(0.0) : box_centre;  // [mm]
    parallel_for(nthreads, size_t(0), Nx, [&](size_t, size_t i0, size_t i1) {
      const double *const real_parts = wall_coefficients.data(), *const imaginary_parts = real_parts + T * Nz;
      const size_t nz = Nz;
      std::vector<double> sums(2 * nz);
      double *const sr = sums.data(), *const si = sr + nz;
      for (size_t i = i0; i < i1; ++i)
        for (size_t j = 0; j < Ny; ++j) {
          std::complex<double> u = kappa * (std::complex<double>(lo[0] + double(i) * hx, lo[1] + double(j) * hy) - centre);
          if (wall_radius > 0.0 && std::norm(u) > 1.0)
            u /= std::abs(u);  // beyond the wall (no particle there): held at its value on the wall
          const size_t band = std::min(size_t(std::norm(u) * band_of_u2), wall_bands - 1);
          const double ur = u.real(), ui = u.imag();
          std::fill_n(sr, 2 * nz, 0.0);
          // (Real arithmetic: the complex product checks for NaNs.)
          for (size_t t = band_degree[band]; t-- > 0;) {
            const double *cr = real_parts + t * nz, *ci = imaginary_parts + t * nz;
            for (size_t k = 0; k < nz; ++k) {
              const double nr = (sr[k] * ur - si[k] * ui) + cr[k], ni = (sr[k] * ui + si[k] * ur) + ci[k];
              sr[k] = nr, si[k] = ni;
            }
          }
          double *column = potential.data() + nz * (j + Ny * i);
          for (size_t k = 0; k < nz; ++k)
            column[k] += sr[k] * ur - si[k] * ui;  // Re(u sum)
        }
    });
  }
}

#define QUOLVAR_PIC_WALLS(G)                                                                       \
  template void SpaceCharge_PIC<G>::wall_moments_(PIC_ForceCall &, PIC_SliceMesh &);               \
  template void SpaceCharge_PIC<G>::wall_potential_(PIC_ForceCall &, const PIC_SliceMesh &);
QUOLVAR_PIC_WALLS(GreensFunction::IntegratedCoulomb)
QUOLVAR_PIC_WALLS(GreensFunction::IntegratedCoulomb_LongCylinder)
QUOLVAR_PIC_WALLS(GreensFunction::IntegratedCoulomb_HorizontalPlates)
