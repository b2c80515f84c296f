// The plasma's own fields: the potential of the electrons' charge and the vector potential of
// their current on the plasma's nodes, by a zero-padded FFT convolution with the Green's function
// of one cell (Hockney's method on the doubled mesh). The kernel is the unscreened Coulomb
// kernel at every temperature: the beam's own mean field follows Gauss's and Ampere's laws.
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fftw3.h>

#include "GreensFunction.hh"
#include "Plasma.hh"
#include "Quolvar.hh"
#include "Static_Electric_FieldMap.hh"
#include "Static_Magnetic_FieldMap.hh"
#include "fftwAllocator.hh"
#include "fftw_planner.hh"

namespace {
  constexpr double mm3_to_m3 = 1e-9;
  constexpr double m_per_mm = 1e-3;
  // The convolution of charges [e] with the Green's function 1/(4 pi r) [1/mm] is in e/mm; the
  // potential is e/eps0 times it, and e/(eps0 mm) = 1/55263.4959906581 V.
  constexpr double e_per_mm_per_volt = 55263.4959906581;
  // A = phi beta / c: value / (55263.4959906581 [1/V] * 299792458 [m/s]) is in T m per 1e-6,
  // that is mT mm: A [mT mm] = value / 16567579.3007125.
  constexpr double e_per_mm_per_mT_mm = 16567579.3007125;

  // sin(u)/u, with its series near 0.
  double sinc(double u)
  {
    const double a = std::fabs(u);
    if (a >= 0.011048543456039806)
      return std::sin(u) / u;
    if (a < std::ldexp(1.0, -26))
      return 1.0;
    double s = 1.0 - u * u / 6.0;
    if (a >= std::ldexp(1.0, -13))
      s += u * u * u * u / 120.0;
    return s;
  }

  [[noreturn]] void plan_failure()
  {
    Quolvar::error(Quolvar::ErrorKind::Runtime) << "failed to compute Plasma's self fields\n";
    throw std::runtime_error("failed to compute Plasma's self fields");
  }

  // Makes one plan under the planner lock; a plan that cannot be made interrupts the call with the library's exception.
  template <typename F>
  fftw_plan make_plan(F &&make)
  {
    std::lock_guard<std::mutex> lock(Quolvar::fftw_planner_mutex());
    Quolvar::fftw_set_planner_threads(Quolvar::effective_threads());
    fftw_plan p = make();
    if (!p)
      plan_failure();
    return p;
  }

  void destroy_plan(fftw_plan p)
  {
    std::lock_guard<std::mutex> lock(Quolvar::fftw_planner_mutex());
    fftw_destroy_plan(p);
  }
}

std::pair<Static_Electric_FieldMap, Static_Magnetic_FieldMap> Plasma::get_self_fields() const
{
  if (!mesh_has_spacings("get_self_fields") || !(rx > 0.0 && ry > 0.0 && length > 0.0)) {
    // Zero fields over the plasma box; a box without extent along an axis has no node spacing
    // there, and its maps take 1 m (they hold no field anyway).
    const Mesh3d zero(2, 2, 2);
    const double x0 = -rx * m_per_mm, y0 = -ry * m_per_mm, L = length * m_per_mm;
    auto spacing = [](double h) { return h > 0.0 ? h : 1.0; };  // [m]
    const double hx = spacing(2.0 * rx * m_per_mm), hy = spacing(2.0 * ry * m_per_mm), hz = spacing(L);
    return {Static_Electric_FieldMap(zero, x0, y0, hx, hy, hz, L),
            Static_Magnetic_FieldMap(zero, zero, zero, zero, x0, y0, hx, hy, hz, L)};
  }
  const size_t Nx = plasma_mesh.nx, Ny = plasma_mesh.ny, Nz = plasma_mesh.nz;
  const double dx = hx(), dy = hy(), dz = hz();
  const size_t Mx = 2 * Nx, My = 2 * Ny, Mz = 2 * Nz, Mzc = Nz + 1;
  const size_t n_real = Mx * My * Mz, n_cplx = Mx * My * Mzc;

  TMesh3d<double, fftwAllocator<double>> green(Mx, My, Mz);
  std::vector<double, fftwAllocator<double>> source(n_real, 0.0);
  std::vector<std::complex<double>, fftwAllocator<std::complex<double>>> G(n_cplx), S(n_cplx);
  auto *Gc = reinterpret_cast<fftw_complex *>(G.data());
  auto *Sc = reinterpret_cast<fftw_complex *>(S.data());

  // Green's function of the doubled mesh and its spectrum.
  {
    // The free-space Coulomb kernel at every temperature: Debye screening is the response of a
    // neutralising plasma to a test charge; nothing screens a non-neutral beam's own mean field,
    // which obeys Gauss's and Ampere's laws for the charges and currents of the cells. (The
    // Debye length stays where it belongs, in the friction's Coulomb logarithm.) Filled before
    // the plan is made (the estimating planner leaves the array as it is), so that an interrupt
    // in the fill leaves no plan behind.
    if (std::getenv("DEBUG") != nullptr)
      Quolvar::info() << "using Coulomb potential\n";
    GreensFunction::compute_mesh(GreensFunction::IntegratedCoulomb{}, green, dx, dy, dz, 0.0);
    const fftw_plan p = make_plan(
      [&] {
        return fftw_plan_dft_r2c_3d(int(Mx), int(My), int(Mz), green.data.data(), Gc, Quolvar::fftw_fixed_planning);
      });
    fftw_execute(p);
    destroy_plan(p);
  }

  const fftw_plan forward =
    make_plan([&] {
      return fftw_plan_dft_r2c_3d(int(Mx), int(My), int(Mz), source.data(), Sc, Quolvar::fftw_fixed_planning);
    });
  const fftw_plan backward =
    make_plan([&] {
      return fftw_plan_dft_c2r_3d(int(Mx), int(My), int(Mz), Sc, source.data(), Quolvar::fftw_fixed_planning);
    });

  // Charges [e] and velocities [c] of the nodes.
  const double cell_volume = dx * dy * dz * mm3_to_m3;  // [m^3]
  std::vector<double> q(Nx * Ny * Nz);
  std::vector<StaticVector<3>> V(Nx * Ny * Nz);
  for (size_t a = 0; a < q.size(); ++a) {
    const Cell &c = plasma_mesh.data[a];
    q[a] = c.density * cell_volume * Q;
    V[a] = c.P / std::sqrt(mass * mass + dot(c.P, c.P));
  }
  // The one-cell smoothing of the spectrum, per axis.
  auto axis_sinc = [](size_t N) {
    std::vector<double> s(2 * N);
    for (size_t a = 0; a < 2 * N; ++a) {
      const double ap = a <= N ? double(a) : double(a) - double(2 * N);
      s[a] = sinc(M_PI * ap / double(2 * N));
    }
    return s;
  };
  const std::vector<double> sx = axis_sinc(Nx), sy = axis_sinc(Ny), sz = axis_sinc(Nz);

  Mesh3d out[4] = {Mesh3d(Nx, Ny, Nz), Mesh3d(Nx, Ny, Nz), Mesh3d(Nx, Ny, Nz), Mesh3d(Nx, Ny, Nz)};
  const double norm = 1.0 / double(n_real);
  for (int f = 0; f < 4; ++f) {
    std::fill(source.begin(), source.end(), 0.0);
    for (size_t i = 0; i < Nx; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k) {
          const size_t a = k + Nz * (j + Ny * i);
          source[k + Mz * (j + My * i)] = f == 0 ? q[a] : q[a] * V[a][f - 1];
        }
    fftw_execute(forward);
    for (size_t a = 0; a < Mx; ++a)
      for (size_t b = 0; b < My; ++b)
        for (size_t c = 0; c < Mzc; ++c) {
          const size_t at = c + Mzc * (b + My * a);
          S[at] = S[at] * G[at] * (sx[a] * sy[b] * sz[c]);
        }
    fftw_execute(backward);
    for (size_t i = 0; i < Nx; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k)
          out[f].elem(i, j, k) = source[k + Mz * (j + My * i)] * norm;
  }
  destroy_plan(backward);
  destroy_plan(forward);

  for (double &v : out[0].data)
    v /= e_per_mm_per_volt;
  for (int f = 1; f < 4; ++f)
    for (double &v : out[f].data)
      v /= e_per_mm_per_mT_mm;
  const Mesh3d zero(Nx, Ny, Nz);
  const double x0 = -rx * m_per_mm, y0 = -ry * m_per_mm;
  const double hxm = dx * m_per_mm, hym = dy * m_per_mm, hzm = dz * m_per_mm, L = length * m_per_mm;
  return {Static_Electric_FieldMap(out[0], x0, y0, hxm, hym, hzm, L),
          Static_Magnetic_FieldMap(out[1], out[2], out[3], zero, x0, y0, hxm, hym, hzm, L)};
}
