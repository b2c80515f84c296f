// The particle-in-cell engine's construction, settings and scratch.
#include "SpaceCharge_PIC.hh"

#include <cmath>
#include <limits>

#include "SizeCheck.hh"
#include "messages.hh"

namespace {
  // Converts set_mirror's metre arguments to the frame's millimetres; the 7-element matrix form is
  // taken in mm as given, with no conversion.
  constexpr double mm_per_m = 1e3;
  // Until a set_mirror call, the mirror frame's origin holds this NaN in all three coordinates, so
  // every comparison made on it is false.
  constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
}

// Runs first in every constructor, because init_pic calls set_smooth(smooth) and
// copy_settings_from reads this object's fields, so both need defined values.
template <typename G>
void SpaceCharge_PIC<G>::set_defaults()
{
  velocity_slices = 1;
  smooth = 0.0;
  mirror_charge_tolerance = 0.01;
  mirror = Frame(Vector3d(not_a_number, not_a_number, not_a_number), Rotation());
}

template <typename G>
SpaceCharge_PIC<G>::SpaceCharge_PIC(size_t nx, size_t ny, size_t nz)
{
  set_defaults();
  // A node count of 0 asks for no mesh at all: refused (the engine keeps the default mesh).
  if (nx == 0 || ny == 0 || nz == 0) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "SpaceCharge_PIC(" << nx << ", " << ny << ", " << nz
                                                 << "): the node counts Nx, Ny, Nz must be positive (2 or more "
                                                    "per axis give forces)\n";
    // All three counts fall back to 16, even when only one was zero: (32, 0, 32) gives a 16 x 16 x
    // 16 mesh.
    nx = ny = nz = 16;
  }
  init_pic(nx, ny, nz);
}

// Sizes the meshes but does not plan the transforms or build a smoothing spectrum (smooth is 0
// here). A zero count becomes 16 without a message.
template <typename G>
SpaceCharge_PIC<G>::SpaceCharge_PIC(size_t nx, size_t ny, size_t nz, SpaceCharge_PIC_DeferPlans)
{
  set_defaults();
  resize_meshes(nx, ny, nz, false);
}

// The base part is default-constructed, not copied. Only the settings come over; the meshes are
// rebuilt by init_pic, and the scratch starts empty.
template <typename G>
SpaceCharge_PIC<G>::SpaceCharge_PIC(const SpaceCharge_PIC &other) : SpaceCharge()
{
  set_defaults();
  copy_settings_from(other);
}

template <typename G>
void SpaceCharge_PIC<G>::copy_settings_from(const SpaceCharge_PIC &other)
{
  // Comes first: init_pic rebuilds the spectrum with this object's old smooth, and
  // set_smooth(other.smooth) at the end rebuilds it for the new width on the new mesh.
  init_pic(other.Nx, other.Ny, other.Nz);
  mirror = other.mirror;
  green = other.green;
  mirror_charge_tolerance = other.mirror_charge_tolerance;
  velocity_slices = other.velocity_slices;
  set_smooth(other.smooth);
}

template <typename G>
SpaceCharge_PIC<G> &SpaceCharge_PIC<G>::operator=(const SpaceCharge_PIC &other)
{
  // Assigning an object to itself returns at once, without resizing or replanning.
  if (this == &other)
    return *this;
  copy_settings_from(other);
  return *this;
}

template <typename G>
bool SpaceCharge_PIC<G>::resize_meshes(size_t nx, size_t ny, size_t nz, bool plan_now)
{
  // Refused before anything changes: the doubled mesh's charge, spectrum and kernel, the octant
  // and the potential take about this many bytes per node.
  constexpr size_t bytes_per_node = 2 * 8 + 4 * 16 + 8 + 8 + 8;
  // Checks the counts after the 0 -> 16 substitution, so the check covers what is actually
  // allocated.
  Quolvar::check_size("SpaceCharge_PIC", "Nx", nx ? nx : 16, "Ny", ny ? ny : 16, "Nz", nz ? nz : 16, bytes_per_node);
  Nx = nx ? nx : 16;
  Ny = ny ? ny : 16;
  Nz = nz ? nz : 16;
  // The Green's function octant spans offsets 0 ... N on each axis, hence N + 1 nodes.
  green_octant = OctantMesh(Nx + 1, Ny + 1, Nz + 1);
  // The smoothing spectrum and the kernel key were built for the old mesh, so both are dropped.
  // Only init_pic rebuilds the spectrum, through set_smooth.
  smooth_spectrum.clear();
  kernel_key.valid = false;
  // By this point Nx, Ny and Nz have already changed, whether the resize succeeds or not.
  return convolution.resize(Nx, Ny, Nz, plan_now);
}

template <typename G>
bool SpaceCharge_PIC<G>::init_pic(size_t nx, size_t ny, size_t nz)
{
  // On failure the smoothing spectrum stays empty and false is returned.
  if (!resize_meshes(nx, ny, nz, true))
    return false;
  set_smooth(smooth);
  return true;
}

template <typename G>
void SpaceCharge_PIC<G>::set_smooth(double s)
{
  // A NaN or infinite width is reported, and the old setting and spectrum are kept.
  if (!std::isfinite(s)) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "smoothing width must be finite, not " << s << "\n";
    return;
  }
  smooth = s;
  smooth_spectrum.clear();
  kernel_key.valid = false;
  // A width of 0 means no filter and an empty spectrum. If the plans fail, the spectrum also stays
  // empty while smooth still holds s.
  if (s == 0.0 || !convolution.ensure_plans())
    return;
  // exp(-r^2/s^2) in cell units at every signed offset |i| < Nx, |j| < Ny, |k| < Nz of the doubled
  // mesh; the offsets Nx, Ny, Nz stay 0. The filter is even, so its octant (offsets >= 0) carries
  // it; normalised to unit sum over the whole doubled mesh (an offset i > 0 stands for +-i), so
  // the filter keeps the total charge (its zero-frequency value is 1).
  const size_t nx1 = Nx + 1, ny1 = Ny + 1, nz1 = Nz + 1;
  // The (Nx+1)(Ny+1)(Nz+1) octant has k fastest and i slowest; the entries at offset N keep their
  // 0.
  smooth_spectrum.assign(nx1 * ny1 * nz1, 0.0);
  auto copies = [](size_t i) { return i == 0 ? 1.0 : 2.0; };
  double sum = 0.0;
  for (size_t i = 0; i < Nx; ++i)
    for (size_t j = 0; j < Ny; ++j)
      for (size_t k = 0; k < Nz; ++k) {
        const double u = double(i) / s, v = double(j) / s, w = double(k) / s;
        const double value = std::exp(-(u * u + v * v + w * w));
        smooth_spectrum[k + nz1 * (j + ny1 * i)] = value;
        // Example with s = 1 and N = 2 per axis: sum = 1 + 6(0.368) + 12(0.135) + 8(0.050) = 5.23,
        // so the centre value becomes 1/5.23 = 0.19.
        sum += copies(i) * copies(j) * copies(k) * value;
      }
  for (double &v : smooth_spectrum)
    v /= sum;
  // Hands the normalised octant to the convolution, which applies it.
  convolution.octant_spectrum(smooth_spectrum);
}

template <typename G>
void SpaceCharge_PIC<G>::set_mirror_charge_tolerance(double t)
{
  // NaN, infinity and negative values are refused; zero is accepted.
  if (!std::isfinite(t) || t < 0.0) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "mirror-charge tolerance must be finite and non-negative, not " << t << "\n";
    return;
  }
  mirror_charge_tolerance = t;
}

template <typename G>
void SpaceCharge_PIC<G>::set_mirror(double z)
{
  mirror = Frame(Vector3d(0.0, 0.0, mm_per_m * z), Rotation());
}

template <typename G>
void SpaceCharge_PIC<G>::set_mirror(double x, double y, double z)
{
  mirror = Frame(Vector3d(mm_per_m * x, mm_per_m * y, mm_per_m * z), Rotation());
}

template <typename G>
void SpaceCharge_PIC<G>::set_mirror(double x, double y, double z, double a, double b, double c)
{
  mirror = Frame(Vector3d(mm_per_m * x, mm_per_m * y, mm_per_m * z), Rotation(a, c, b));
}

template <typename G>
void SpaceCharge_PIC<G>::set_mirror(const MatrixNd &M)
{
  // size() counts elements, so a 1 x 7 and a 7 x 1 matrix both pass.
  const Eigen::Index n = M.size();
  if (n == 1) {
    // The single element is z in metres, converted through set_mirror(double).
    set_mirror(M(0, 0));
    return;
  }
  if (n != 7) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "set_mirror() expects a 1-element (z [m]) or a 7-element (x0, y0, z0 [mm], q0, q1, q2, q3) argument\n";
    return;
  }
  const double *p = M.data();  // 1 x 7 or 7 x 1: storage order is the element order
  // Position in mm and the rotation as the quaternion (q0, q1, q2, q3), with no unit conversion.
  mirror = Frame(Vector3d(p[0], p[1], p[2]), Rotation(Quaternion(p[3], p[4], p[5], p[6])));
}

template <typename G>
MatrixNd SpaceCharge_PIC<G>::get_mirror() const
{
  // One row of the frame's seven to_array values.
  MatrixNd M(1, 7);
  const auto a = mirror.to_array();
  for (int i = 0; i < 7; ++i)
    M(0, i) = a[i];
  return M;
}

namespace {
  template <class T>
  size_t bytes_of(const std::vector<T> &v)
  {
    // Counts capacity rather than size, so storage that is reserved but unused is included too.
    return v.capacity() * sizeof(T);
  }
  template <class T>
  void release(std::vector<T> &v)
  {
    // Swapping with an empty temporary frees the storage; clear() would keep the capacity.
    std::vector<T>().swap(v);
  }
}

// The scratch of one particle each (and of each block of particles); the meshes stay.
template <typename G>
size_t SpaceCharge_PIC<G>::held_bytes() const
{
  // The base class's scratch plus each per-particle or per-block vector of the engine.
  return SpaceCharge::held_bytes() + bytes_of(lab_positions) + bytes_of(lab_velocities) + bytes_of(charge_of) +
         bytes_of(accepted) + bytes_of(block_begin) + bytes_of(sources) + bytes_of(record_slot) + bytes_of(staged) +
         bytes_of(staged_plane) + bytes_of(staged_order) + bytes_of(rest_scratch) + bytes_of(block_partials) +
         bytes_of(gather_buckets);
}

template <typename G>
void SpaceCharge_PIC<G>::release_scratch()
{
  // The base class releases its own scratch first; every vector counted in held_bytes is then
  // freed.
  SpaceCharge::release_scratch();
  release(lab_positions);
  release(lab_velocities);
  release(charge_of);
  release(accepted);
  release(block_begin);
  release(sources);
  release(record_slot);
  release(staged);
  release(staged_plane);
  release(staged_order);
  release(rest_scratch);
  release(block_partials);
  release(gather_buckets);
}

// The members defined here, for each kernel (the class itself is instantiated with the force
// computation, SpaceCharge_PIC.cpp).
#define QUOLVAR_PIC_SETTINGS(G)                                                                     \
  template SpaceCharge_PIC<G>::SpaceCharge_PIC(size_t, size_t, size_t);                             \
  template SpaceCharge_PIC<G>::SpaceCharge_PIC(size_t, size_t, size_t, SpaceCharge_PIC_DeferPlans); \
  template SpaceCharge_PIC<G>::SpaceCharge_PIC(const SpaceCharge_PIC<G> &);                         \
  template SpaceCharge_PIC<G> &SpaceCharge_PIC<G>::operator=(const SpaceCharge_PIC<G> &);           \
  template void SpaceCharge_PIC<G>::set_defaults();                                                 \
  template void SpaceCharge_PIC<G>::copy_settings_from(const SpaceCharge_PIC<G> &);                 \
  template bool SpaceCharge_PIC<G>::resize_meshes(size_t, size_t, size_t, bool);                    \
  template bool SpaceCharge_PIC<G>::init_pic(size_t, size_t, size_t);                               \
  template void SpaceCharge_PIC<G>::set_smooth(double);                                             \
  template void SpaceCharge_PIC<G>::set_mirror_charge_tolerance(double);                            \
  template void SpaceCharge_PIC<G>::set_mirror(double);                                             \
  template void SpaceCharge_PIC<G>::set_mirror(double, double, double);                             \
  template void SpaceCharge_PIC<G>::set_mirror(double, double, double, double, double, double);     \
  template void SpaceCharge_PIC<G>::set_mirror(const MatrixNd &);                                   \
  template MatrixNd SpaceCharge_PIC<G>::get_mirror() const;                                         \
  template size_t SpaceCharge_PIC<G>::held_bytes() const;                                           \
  template void SpaceCharge_PIC<G>::release_scratch();
// The members defined in this file exist only for these three Green's functions; any other G needs
// its own line here.
QUOLVAR_PIC_SETTINGS(GreensFunction::IntegratedCoulomb)
QUOLVAR_PIC_SETTINGS(GreensFunction::IntegratedCoulomb_LongCylinder)
QUOLVAR_PIC_SETTINGS(GreensFunction::IntegratedCoulomb_HorizontalPlates)
