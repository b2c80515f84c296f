// Potentials of the static magnetic map from sampled field components.
#include <algorithm>
#include <complex>
#include <vector>

#include <fftw3.h>

#include "KahanSum.hh"
#include "StaticMapChecks.hh"
#include "StaticMapFFT.hh"
#include "Static_Magnetic_FieldMap.hh"
#include "parallel_for.hh"

namespace {
  constexpr double pi = 3.14159265358979323846;
  constexpr double two_pi = 2.0 * pi;
  constexpr double four_pi = 4.0 * pi;
  typedef std::complex<double> C;
  typedef std::vector<double, fftwAllocator<double>> RealWork;
  typedef std::vector<C, fftwAllocator<C>> Spectrum;

  double mean(const Mesh3d &m)
  {
    KahanSum s;
    for (double v : m.data)
      s += v;
    return s.value() / double(m.data.size());
  }

  inline C times_i(C z) { return C(-z.imag(), z.real()); }

  // Trapezoid weight of node n of an axis of N nodes in the surface integral of a face: half at
  // the two ends (an edge node is shared by two faces, a corner by three); a single node takes
  // the whole spacing.
  inline double trapezoid(size_t n, size_t N) { return N > 1 && (n == 0 || n + 1 == N) ? 0.5 : 1.0; }
}

void Static_Magnetic_FieldMap::set_Bx_By_Bz(Mesh3d Bx, Mesh3d By, Mesh3d Bz, double cutoff)
{
  const std::string where = "Static_Magnetic_FieldMap::set_Bx_By_Bz()";
  StaticMaps::require_finite_cutoff(cutoff, where);
  StaticMaps::require_same_shape(Bx, By, Bz, where);
  StaticMaps::require_nonempty(Bx, where);
  for (const auto &[m, name] : {std::pair{&Bx, "Bx"}, std::pair{&By, "By"}, std::pair{&Bz, "Bz"}})
    StaticMaps::require_no_infinite_sample(*m, where, name);
  const MeshPlacement &g = grid.placement;
  StaticMaps::require_spacings(g.hx, g.hy, g.hz, where);
  const size_t Nx = Bx.nx, Ny = Bx.ny, Nz = Bx.nz;
  const bool spectral = cutoff > 0.0;
  if (spectral) {  // the doubled mesh
    StaticMaps::require_fftw_size(2 * Nx, where.c_str());
    StaticMaps::require_fftw_size(2 * Ny, where.c_str());
    StaticMaps::require_fftw_size(2 * Nz, where.c_str());
  }

  // Nodes where a component is NaN take part as zero and get NaN potentials; one byte per node,
  // so that the chunks of the scan never share a word.
  std::vector<unsigned char> invalid(Bx.data.size(), 0);
  parallel_for(Quolvar::number_of_threads, size_t(0), Nx, [&](size_t, size_t lo, size_t hi) {
    for (size_t n = lo * Ny * Nz; n < hi * Ny * Nz; ++n)
      if (std::isnan(Bx.data[n]) || std::isnan(By.data[n]) || std::isnan(Bz.data[n])) {
        invalid[n] = 1;
        Bx.data[n] = By.data[n] = Bz.data[n] = 0.0;
      }
  });

  potentials = TMesh3d_CINT<StaticVector<4>>(Nx, Ny, Nz);  // zero until computed
  static_Bfield = StaticVector<3>();
  if (spectral) {
    static_Bfield = StaticVector<3>(mean(Bx), mean(By), mean(Bz));
    if (!spectral_potentials(Bx, By, Bz, cutoff))
      StaticMaps::report_plan_failure();
  } else {
    boundary_integrals(Bx, By, Bz);
  }

  const StaticVector<4> lost(StaticMaps::NaN, StaticMaps::NaN, StaticMaps::NaN, StaticMaps::NaN);
  for (size_t n = 0; n < invalid.size(); ++n)
    if (invalid[n])
      potentials.data[n] = lost;
}

// The samples, mirrored evenly at every face, form one period of a field on a mesh of
// (2Nx, 2Ny, 2Nz) nodes without jumps at the faces. Each Fourier mode S(k) of it splits into a
// longitudinal and a transverse part,
//   S = k (k.S)/k^2 - k x (k x S)/k^2,
// which are -grad(PhiM) and curl(A) with PhiM^ = i (k.S)/k^2 and A^ = i (k x S)/k^2 (FFTW's
// e^{-ikx} forward transform: d/dx <-> i k). Returns false when a transform cannot be planned
// (the potentials stay zero).
bool Static_Magnetic_FieldMap::spectral_potentials(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz, double cutoff)
{
  const MeshPlacement &g = grid.placement;
  const size_t Nx = Bx.nx, Ny = Bx.ny, Nz = Bx.nz;
  const size_t Mx = 2 * Nx, My = 2 * Ny, Mz = 2 * Nz, Mzh = Nz + 1;
  const size_t Nr = Mx * My * Mz, Nc = Mx * My * Mzh;
  RealWork R[4] = {RealWork(Nr), RealWork(Nr), RealWork(Nr), RealWork(Nr)};     // Ax, Ay, Az, PhiM
  Spectrum S[4] = {Spectrum(Nc), Spectrum(Nc), Spectrum(Nc), Spectrum(Nc)};     // likewise

  StaticMaps::PlanSet plans;
  fftw_plan forward[3], backward[4];
  auto cplx = [&](int c) { return reinterpret_cast<fftw_complex *>(S[c].data()); };
  for (int c = 0; c < 3; ++c)
    forward[c] = plans.add([&] {
      return fftw_plan_dft_r2c_3d(int(Mx), int(My), int(Mz), R[c].data(), cplx(c), Quolvar::fftw_fixed_planning);
    });
  for (int c = 0; c < 4; ++c)
    backward[c] = plans.add([&] {
      return fftw_plan_dft_c2r_3d(int(Mx), int(My), int(Mz), cplx(c), R[c].data(), Quolvar::fftw_fixed_planning);
    });
  if (!plans.ok())
    return false;

  const Mesh3d *B[3] = {&Bx, &By, &Bz};
  parallel_for(Quolvar::number_of_threads, size_t(0), Nx, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k) {
          const size_t n = k + Nz * (j + Ny * i);
          for (size_t ii : {i, Mx - 1 - i})
            for (size_t jj : {j, My - 1 - j})
              for (size_t kk : {k, Mz - 1 - k}) {
                const size_t m = kk + Mz * (jj + My * ii);
                for (int c = 0; c < 3; ++c)
                  R[c][m] = B[c]->data[n];
              }
        }
  });
  for (int c = 0; c < 3; ++c)
    fftw_execute(forward[c]);

  // Band limits [rad/mm]: cutoff times the Nyquist wave number pi/h of each axis.
  const double band = cutoff * two_pi * 0.5;
  const double kx_max = band / g.hx, ky_max = band / g.hy, kz_max = band / g.hz;
  const double Lx = double(Mx) * g.hx, Ly = double(My) * g.hy, Lz = double(Mz) * g.hz;  // [mm] periods
  parallel_for(Quolvar::number_of_threads, size_t(0), Mx, [&](size_t, size_t lo, size_t hi) {
    for (size_t a = lo; a < hi; ++a) {
      const double ma = a < Nx ? double(a) : double(a) - double(Mx);
      const double kx = (ma * two_pi) / Lx;
      for (size_t b = 0; b < My; ++b) {
        const double mb = b < Ny ? double(b) : double(b) - double(My);
        const double ky = (mb * two_pi) / Ly;
        for (size_t l = 0; l < Mzh; ++l) {
          const double ml = l < Nz ? double(l) : double(l) - double(Mz);
          const double kz = (ml * two_pi) / Lz;
          const size_t n = l + Mzh * (b + My * a);
          const double k2 = kx * kx + ky * ky + kz * kz;
          if (!(kx_max >= std::fabs(kx) && ky_max >= std::fabs(ky) && kz_max >= std::fabs(kz)) || k2 == 0.0) {
            S[0][n] = S[1][n] = S[2][n] = S[3][n] = 0.0;
            continue;
          }
          const C Sx = S[0][n], Sy = S[1][n], Sz = S[2][n];
          const double q = 1.0 / k2;
          S[3][n] = times_i(kx * Sx + ky * Sy + kz * Sz) * q;
          S[0][n] = times_i(ky * Sz - kz * Sy) * q;
          S[1][n] = times_i(kz * Sx - kx * Sz) * q;
          S[2][n] = times_i(kx * Sy - ky * Sx) * q;
        }
      }
    }
  });
  for (int c = 0; c < 4; ++c)
    fftw_execute(backward[c]);

  // FFTW's backward transform is unnormalised: divide by the 8 Nx Ny Nz points; keep the
  // octant of the input nodes.
  const double norm = double(Nx) * 8.0 * double(Ny) * double(Nz);
  parallel_for(Quolvar::number_of_threads, size_t(0), Nx, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k) {
          const size_t m = k + Mz * (j + My * i);
          potentials.data[k + Nz * (j + Ny * i)] =
            StaticVector<4>(R[3][m] / norm, R[0][m] / norm, R[1][m] / norm, R[2][m] / norm);
        }
  });
  return true;
}

// A field that is free of sources and currents inside the mesh equals, inside, the field of
// the surface charge -n.B and the surface current -n x B on its faces (B taken as zero
// outside). The current gives A = -(n x B') w / (4 pi rho); the charge at r' is written as the
// vector potential of a point source of strength -(n.B') w whose singular line runs from r'
// outwards along n (never through the mesh):
//   A = (n.B') (n x d) w / (4 pi rho (rho - n.d)),    d = r - r', rho = |d|.
// w is the face's trapezoid weight of the node, so that nodes on edges and corners count once
// in total over the faces they belong to.
void Static_Magnetic_FieldMap::boundary_integrals(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz)
{
  const MeshPlacement &g = grid.placement;
  const size_t Nx = Bx.nx, Ny = Bx.ny, Nz = Bx.nz;
  const double hx = g.hx, hy = g.hy, hz = g.hz;
  auto node_field = [&](size_t i, size_t j, size_t k) {
    const size_t n = k + Nz * (j + Ny * i);
    return StaticVector<3>(Bx.data[n], By.data[n], Bz.data[n]);
  };
  parallel_for(Quolvar::number_of_threads, size_t(0), Nx, [&](size_t, size_t lo, size_t hi) {
    for (size_t ti = lo; ti < hi; ++ti)
      for (size_t tj = 0; tj < Ny; ++tj)
        for (size_t tk = 0; tk < Nz; ++tk) {
          KahanSum T1[3], T2[3];
          auto add = [&](const StaticVector<3> &n, size_t i, size_t j, size_t k, double w) {
            const StaticVector<3> d((double(ti) - double(i)) * hx, (double(tj) - double(j)) * hy,
                                    (double(tk) - double(k)) * hz);
            const double rho = Quolvar::scaled_norm(d[0], d[1], d[2]);
            if (rho == 0.0)
              return;
            const StaticVector<3> Bp = node_field(i, j, k);
            const double nd = dot(n, d), rho_nd = rho - nd;
            if (rho_nd != 0.0) {
              const StaticVector<3> t1 = cross(n, d) * (dot(n, Bp) * w / (four_pi * rho * rho_nd));
              for (int c = 0; c < 3; ++c)
                T1[c] += t1[c];
            }
            const StaticVector<3> t2 = cross(n, Bp) * (-w / (four_pi * rho));
            for (int c = 0; c < 3; ++c)
              T2[c] += t2[c];
          };
          const StaticVector<3> ex(1.0, 0.0, 0.0), ey(0.0, 1.0, 0.0), ez(0.0, 0.0, 1.0);
          for (size_t j = 0; j < Ny; ++j)
            for (size_t k = 0; k < Nz; ++k) {
              const double w = hy * hz * trapezoid(j, Ny) * trapezoid(k, Nz);
              add(-ex, 0, j, k, w);
              add(ex, Nx - 1, j, k, w);
            }
          for (size_t i = 0; i < Nx; ++i)
            for (size_t k = 0; k < Nz; ++k) {
              const double w = hx * hz * trapezoid(i, Nx) * trapezoid(k, Nz);
              add(-ey, i, 0, k, w);
              add(ey, i, Ny - 1, k, w);
            }
          for (size_t i = 0; i < Nx; ++i)
            for (size_t j = 0; j < Ny; ++j) {
              const double w = hx * hy * trapezoid(i, Nx) * trapezoid(j, Ny);
              add(-ez, i, j, 0, w);
              add(ez, i, j, Nz - 1, w);
            }
          potentials.data[tk + Nz * (tj + Ny * ti)] = StaticVector<4>(
            0.0, T1[0].value() + T2[0].value(), T1[1].value() + T2[1].value(), T1[2].value() + T2[2].value());
        }
  });
}
