/*
 * Computes the aperiodic convolution of a charge grid with an even kernel by zero-padding each
 * axis to twice its length and transforming with FFTW. resize sizes the padded arrays, and
 * ensure_plans fetches plans shared by shape from a cache; both must succeed before any transform
 * runs. set_kernel turns the kernel's first octant into its real spectrum with DCT-I transforms.
 * Callers then deposit into charge and run convolve or convolve_into, which go forward along z and
 * y per x plane, then along x per y column (kernel product, backward x), then backward along y and
 * z per plane.
 */
#include "HockneyConvolution.hh"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include <fftw3.h>

#include "Quolvar.hh"
#include "fftw_planner.hh"
#include "parallel_for.hh"

// Plans for one grid shape, shared by every instance of that shape through the cache and never
// destroyed while cached; an instance only borrows the pointer.
struct HockneyPlans {
  fftw_plan z_r2c = nullptr, z_c2r = nullptr;  // charge lines <-> spectrum lines, per x plane
  fftw_plan y_fwd = nullptr, y_bwd = nullptr;  // along y, per x plane
  fftw_plan x_fwd = nullptr, x_bwd = nullptr;  // along x, per y column
  fftw_plan dct_z = nullptr, dct_y = nullptr, dct_x = nullptr;  // kernel octant
};

namespace {
  constexpr size_t align_doubles = 8;  // 64 bytes: the widest SIMD alignment FFTW may want
  // Four complex doubles, the same 64 bytes.
  constexpr size_t align_complex = 4;

  // Smallest multiple of m not below n, e.g. round_up(30, 8) = 32.
  size_t round_up(size_t n, size_t m) { return (n + m - 1) / m * m; }

  using Shape = std::tuple<size_t, size_t, size_t>;

  // Keyed by shape alone; the pitches follow from the shape, so equal keys mean equal layouts.
  std::map<Shape, HockneyPlans *> &plan_cache()
  {
    static auto *cache = new std::map<Shape, HockneyPlans *>;  // lives until exit
    return *cache;
  }

  void destroy(HockneyPlans &p)
  {
    for (fftw_plan q : {p.z_r2c, p.z_c2r, p.y_fwd, p.y_bwd, p.x_fwd, p.x_bwd, p.dct_z, p.dct_y, p.dct_x})
      if (q)
        fftw_destroy_plan(q);
  }

  // Makes the plans of one shape on scratch arrays laid out as the convolution's own.
  // Called with the planner lock held; nullptr when FFTW refuses a plan.
  HockneyPlans *make_plans(size_t Nx, size_t Ny, size_t Nz, size_t pitch_rx, size_t pitch_cz, size_t pitch_gz)
  {
    Quolvar::fftw_set_planner_threads(1);  // every line runs on one thread of our loops
    const unsigned flags = Quolvar::fftw_fixed_planning;
    // Scratch arrays with the instance's sizes and pitches: the plans later run on the instance's
    // arrays through the new-array interface, which needs the same strides, and planning other
    // than FFTW_ESTIMATE may overwrite its arrays.
    HockneyConvolution::RealArray R(Nx * pitch_rx), G((Nx + 1) * (Ny + 1) * pitch_gz);
    HockneyConvolution::ComplexArray C(2 * Nx * 2 * Ny * pitch_cz);
    auto *c = reinterpret_cast<fftw_complex *>(C.data());
    const int n2x = int(2 * Nx), n2y = int(2 * Ny), n2z = int(2 * Nz);
    const int nx1 = int(Nx + 1), ny1 = int(Ny + 1), nz1 = int(Nz + 1);
    const int cz = int(pitch_cz), gz = int(pitch_gz);
    const fftw_r2r_kind dct1 = FFTW_REDFT00;
    auto *p = new HockneyPlans;
    // Ny real lines of 2Nz per x plane, each to Nz+1 complex bins at distance cz; e.g. Nz=5 gives
    // 6 bins in a pitch of 8.
    p->z_r2c = fftw_plan_many_dft_r2c(1, &n2z, int(Ny), R.data(), nullptr, 1, n2z, c, nullptr, 1, cz, flags);
    p->z_c2r = fftw_plan_many_dft_c2r(1, &n2z, int(Ny), c, nullptr, 1, cz, R.data(), nullptr, 1, n2z, flags);
    // Nz+1 interleaved transforms of length 2Ny, one per z bin, cz apart between y entries.
    p->y_fwd = fftw_plan_many_dft(1, &n2y, nz1, c, nullptr, cz, 1, c, nullptr, cz, 1, FFTW_FORWARD, flags);
    p->y_bwd = fftw_plan_many_dft(1, &n2y, nz1, c, nullptr, cz, 1, c, nullptr, cz, 1, FFTW_BACKWARD, flags);
    const int sx = n2y * cz;
    // Same along x with a whole spectrum plane as stride, run on one y column at a time.
    p->x_fwd = fftw_plan_many_dft(1, &n2x, nz1, c, nullptr, sx, 1, c, nullptr, sx, 1, FFTW_FORWARD, flags);
    p->x_bwd = fftw_plan_many_dft(1, &n2x, nz1, c, nullptr, sx, 1, c, nullptr, sx, 1, FFTW_BACKWARD, flags);
    // A DCT-I of length N+1 equals the DFT of the even 2N-periodic extension, so the octant's
    // transform is the real spectrum of the whole padded kernel.
    p->dct_z = fftw_plan_many_r2r(1, &nz1, ny1, G.data(), nullptr, 1, gz, G.data(), nullptr, 1, gz, &dct1, flags);
    p->dct_y = fftw_plan_many_r2r(1, &ny1, nz1, G.data(), nullptr, gz, 1, G.data(), nullptr, gz, 1, &dct1, flags);
    const int gx = ny1 * gz;
    p->dct_x = fftw_plan_many_r2r(1, &nx1, nz1, G.data(), nullptr, gx, 1, G.data(), nullptr, gx, 1, &dct1, flags);
    // Any failed plan discards the whole set, so the cache holds only complete ones.
    if (!(p->z_r2c && p->z_c2r && p->y_fwd && p->y_bwd && p->x_fwd && p->x_bwd && p->dct_z && p->dct_y && p->dct_x)) {
      destroy(*p);
      delete p;
      return nullptr;
    }
    return p;
  }
}

bool HockneyConvolution::resize(size_t nx, size_t ny, size_t nz, bool plan_now)
{
  // E.g. Ny=3, Nz=5 gives pitch_rx=32, pitch_cz=8, pitch_gz=8.
  Nx = std::max<size_t>(nx, 1), Ny = std::max<size_t>(ny, 1), Nz = std::max<size_t>(nz, 1);
  pitch_rx = round_up(Ny * 2 * Nz, align_doubles);
  pitch_cz = round_up(Nz + 1, align_complex);
  pitch_gz = round_up(Nz + 1, align_doubles);
  // Dropped so that ensure_plans looks up the new shape.
  plans = nullptr;
  charge = RealArray(Nx * pitch_rx);
  spectrum = ComplexArray(2 * Nx * 2 * Ny * pitch_cz);
  kernel = RealArray((Nx + 1) * (Ny + 1) * pitch_gz);
  source_zero = true;
  line_scratch.clear();
  return plan_now ? ensure_plans() : true;
}

bool HockneyConvolution::ensure_plans()
{
  if (plans)
    return true;
  // resize clamps Nx to at least 1, so zero means the arrays were never sized.
  if (Nx == 0)
    return false;
  // Serializes FFTW planning, which is not thread-safe, together with the cache map.
  std::lock_guard<std::mutex> lock(Quolvar::fftw_planner_mutex());
  auto &cache = plan_cache();
  const Shape shape{Nx, Ny, Nz};
  auto it = cache.find(shape);
  if (it == cache.end()) {
    HockneyPlans *p = make_plans(Nx, Ny, Nz, pitch_rx, pitch_cz, pitch_gz);
    if (!p)
      return false;
    it = cache.emplace(shape, p).first;
  }
  plans = it->second;
  return true;
}

void HockneyConvolution::clear_source()
{
  // Skips the pass when charge is already zero, as after convolve_into cleared it in its forward
  // step.
  if (source_zero)
    return;
  source_zero = true;
  parallel_for(Quolvar::effective_threads(), size_t(0), Nx, [&](size_t, size_t lo, size_t hi) {
    // Clears whole pitched planes, including the upper half of each line that convolve's result
    // fills.
    std::fill(charge.begin() + ptrdiff_t(lo * pitch_rx), charge.begin() + ptrdiff_t(hi * pitch_rx), 0.0);
  });
}

// Replaces the caller's compact octant, (Nx+1)(Ny+1)(Nz+1) values with z fastest, by its DCT-I
// spectrum, using kernel as padded workspace; a kernel set earlier is overwritten, so set_kernel
// must run again before convolving.
void HockneyConvolution::octant_spectrum(std::vector<double> &octant)
{
  const size_t nthreads = Quolvar::effective_threads();
  const size_t gy = (Ny + 1) * pitch_gz;  // [doubles] between x planes of the padded octant
  for (size_t i = 0; i <= Nx; ++i)
    for (size_t j = 0; j <= Ny; ++j)
      std::copy_n(octant.data() + (Nz + 1) * (j + (Ny + 1) * i), Nz + 1, kernel.data() + i * gy + j * pitch_gz);
  // z and y per x plane first, then x per column: the x transform strides across whole planes, so
  // it waits until every plane is done.
  parallel_for(nthreads, size_t(0), Nx + 1, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      double *plane = kernel.data() + i * gy;
      fftw_execute_r2r(plans->dct_z, plane, plane);
      fftw_execute_r2r(plans->dct_y, plane, plane);
    }
  });
  parallel_for(nthreads, size_t(0), Ny + 1, [&](size_t, size_t lo, size_t hi) {
    for (size_t j = lo; j < hi; ++j) {
      double *column = kernel.data() + j * pitch_gz;
      fftw_execute_r2r(plans->dct_x, column, column);
    }
  });
  for (size_t i = 0; i <= Nx; ++i)
    for (size_t j = 0; j <= Ny; ++j)
      std::copy_n(kernel.data() + i * gy + j * pitch_gz, Nz + 1, octant.data() + (Nz + 1) * (j + (Ny + 1) * i));
}

// Like octant_spectrum but keeps the spectrum in kernel, times the matching filter entry when
// filter is nonempty, times scale. FFTW transforms are unnormalized, so the padded round trip
// multiplies by 8·Nx·Ny·Nz and scale is where any normalization enters.
void HockneyConvolution::set_kernel(const std::vector<double> &octant, const std::vector<double> &filter, double scale)
{
  const size_t nthreads = Quolvar::effective_threads();
  const size_t gy = (Ny + 1) * pitch_gz;
  parallel_for(nthreads, size_t(0), Nx + 1, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      double *plane = kernel.data() + i * gy;
      for (size_t j = 0; j <= Ny; ++j)
        std::copy_n(octant.data() + (Nz + 1) * (j + (Ny + 1) * i), Nz + 1, plane + j * pitch_gz);
      fftw_execute_r2r(plans->dct_z, plane, plane);
      fftw_execute_r2r(plans->dct_y, plane, plane);
    }
  });
  parallel_for(nthreads, size_t(0), Ny + 1, [&](size_t, size_t lo, size_t hi) {
    for (size_t j = lo; j < hi; ++j) {
      double *column = kernel.data() + j * pitch_gz;
      fftw_execute_r2r(plans->dct_x, column, column);
      for (size_t i = 0; i <= Nx; ++i) {
        double *g = column + i * gy;
        const double *f = filter.empty() ? nullptr : filter.data() + (Nz + 1) * (j + (Ny + 1) * i);
        for (size_t k = 0; k <= Nz; ++k)
          g[k] = f ? g[k] * f[k] * scale : g[k] * scale;
      }
    }
  });
}

void HockneyConvolution::forward_planes(bool clear_charge)
{
  const size_t cx = 2 * Ny * pitch_cz;  // [complex] between x planes of the spectrum
  const size_t pz = 2 * Nz;
  auto *C = reinterpret_cast<fftw_complex *>(spectrum.data());
  // Forward along z and y on the planes that hold charge; the rest of each plane is zero. The
  // out-of-place real transform keeps its input, so only the charged half of each line (nodes
  // k < Nz) needs clearing.
  parallel_for(Quolvar::effective_threads(), size_t(0), Nx, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      fftw_complex *plane = C + i * cx;
      double *const lines = charge.data() + i * pitch_rx;
      // The real transform reads all 2Nz nodes of each line, so the upper Nz must already be zero
      // for the padding to hold.
      fftw_execute_dft_r2c(plans->z_r2c, lines, plane);
      if (clear_charge)
        for (size_t j = 0; j < Ny; ++j)
          std::fill_n(lines + j * pz, Nz, 0.0);
      // Lines Ny..2Ny-1 are the y padding; the spectrum array is reused, so earlier backward
      // transforms leave values there.
      std::fill(spectrum.begin() + ptrdiff_t(i * cx + Ny * pitch_cz), spectrum.begin() + ptrdiff_t((i + 1) * cx),
                std::complex<double>(0.0, 0.0));
      fftw_execute_dft(plans->y_fwd, plane, plane);
    }
  });
}

void HockneyConvolution::kernel_columns()
{
  const size_t ny2 = 2 * Ny, nx2 = 2 * Nx;
  const size_t cx = ny2 * pitch_cz;
  const size_t gy = (Ny + 1) * pitch_gz;
  auto *C = reinterpret_cast<fftw_complex *>(spectrum.data());
  // Along x per y column: forward, times the kernel's real spectrum, backward.
  parallel_for(Quolvar::effective_threads(), size_t(0), ny2, [&](size_t, size_t lo, size_t hi) {
    for (size_t j = lo; j < hi; ++j) {
      fftw_complex *column = C + j * pitch_cz;
      // Planes i >= Nx are x padding and never get a y transform, which is exact because zero
      // transforms to zero; only this column's Nz+1 bins are zeroed, so workers never overlap.
      for (size_t i = Nx; i < nx2; ++i)
        std::fill_n(spectrum.begin() + ptrdiff_t(i * cx + j * pitch_cz), Nz + 1, std::complex<double>(0.0, 0.0));
      fftw_execute_dft(plans->x_fwd, column, column);
      // The kernel is even, so bin k of the 2N-periodic spectrum is the octant's bin min(k, 2N-k);
      // e.g. Ny=4, j=5 reads row 3. Along z the half spectrum's Nz+1 bins match the octant's range
      // directly.
      const size_t ky = std::min(j, ny2 - j);
      for (size_t kx = 0; kx < nx2; ++kx) {
        const double *g = kernel.data() + std::min(kx, nx2 - kx) * gy + ky * pitch_gz;
        std::complex<double> *c = spectrum.data() + kx * cx + j * pitch_cz;
        for (size_t k = 0; k <= Nz; ++k)
          c[k] *= g[k];
      }
      fftw_execute_dft(plans->x_bwd, column, column);
    }
  });
}

void HockneyConvolution::convolve()
{
  const size_t cx = 2 * Ny * pitch_cz;
  auto *C = reinterpret_cast<fftw_complex *>(spectrum.data());
  // The result lands in charge, so it no longer counts as zero.
  source_zero = false;
  forward_planes(false);
  kernel_columns();
  // Backward along y and z, only where the result is wanted.
  parallel_for(Quolvar::effective_threads(), size_t(0), Nx, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      fftw_complex *plane = C + i * cx;
      fftw_execute_dft(plans->y_bwd, plane, plane);
      // The inverse writes all 2Nz nodes per line; only nodes k < Nz fall on the grid.
      fftw_execute_dft_c2r(plans->z_c2r, plane, charge.data() + i * pitch_rx);
    }
  });
}

void HockneyConvolution::convolve_into(double *dense)
{
  const size_t nthreads = Quolvar::effective_threads();
  const size_t cx = 2 * Ny * pitch_cz, pz = 2 * Nz;
  auto *C = reinterpret_cast<fftw_complex *>(spectrum.data());
  forward_planes(true);
  // forward_planes(true) has already cleared the charged nodes, so the next deposit starts from
  // zero.
  source_zero = true;
  kernel_columns();
  // Backward along y and z, only where the result is wanted, each plane into the worker's lines
  // (the alignment of the charge planes the plan was made for) and its nodes k < Nz on to dense.
  const size_t workers = std::max<size_t>(1, std::min(nthreads, Nx));
  if (line_scratch.size() < workers)
    line_scratch.resize(workers);
  for (RealArray &lines : line_scratch)
    lines.resize(Ny * pz);
  parallel_for(nthreads, size_t(0), Nx, [&](size_t worker, size_t lo, size_t hi) {
    double *const lines = line_scratch[worker].data();
    for (size_t i = lo; i < hi; ++i) {
      fftw_complex *plane = C + i * cx;
      fftw_execute_dft(plans->y_bwd, plane, plane);
      fftw_execute_dft_c2r(plans->z_c2r, plane, lines);
      for (size_t j = 0; j < Ny; ++j)
        std::copy_n(lines + j * pz, Nz, dense + Nz * (j + Ny * i));
    }
  });
}
