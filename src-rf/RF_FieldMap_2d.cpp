/*
 * Builds and queries a cylindrically symmetric RF map sampled on a (z, r) mesh. Each constructor
 * checks its meshes, then init sets the drive and geometry, fill packs each pair of components
 * into one two-component sample per node, and update_splines refreshes what the cubic instance
 * reads. get_field_complex interpolates the samples, multiplies them by the drive phasor, projects
 * them onto x and y and adds the static magnetic field; get_field keeps the real part.
 */
#include "RF_FieldMap_2d.hh"
#include "FieldBox.hh"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Beam.hh"
#include "cubic_bspline_prefilter.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  typedef std::complex<double> C;

  // Only nx and ny are compared, so meshes of equal shape but different origin or spacing pass.
  bool same_shape(const ComplexMesh2d &a, const ComplexMesh2d &b) { return a.nx == b.nx && a.ny == b.ny; }

  void check_meshes(const ComplexMesh2d &a, const ComplexMesh2d &b)
  {
    if (!same_shape(a, b))
      throw std::invalid_argument("RF_FieldMap_2d(): the field meshes must all have the same shape");
    // Checking one mesh is enough, since the shapes were compared first.
    if (a.nx == 0 || a.ny == 0)
      throw std::invalid_argument("RF_FieldMap_2d(): the field meshes must have at least one node along z and r");
  }

  // True when every sample is real: imaginary part exactly 0 (a NaN counts as not 0).
  bool all_real(const ComplexMesh2d &m)
  {
    for (const C &v : m.data)
      if (!(v.imag() == 0.0))
        return false;
    return true;
  }
}

template <class MESH>
void RF_FieldMap_2d<MESH>::init(const ComplexMesh2d &first, double hr_, double hz_, double length, double frequency,
                                double direction_, double P_map_, double P_actual_)
{
  // mesh steps, frequency and powers that give a finite field: refused before anything is set
  if (!is_mesh_step(hr_) || !is_mesh_step(hz_))
    throw std::invalid_argument("RF_FieldMap_2d(): the mesh steps hr and hz must be positive and finite");
  check_drive("RF_FieldMap_2d()", frequency, P_map_, P_actual_);
  set_drive(frequency, direction_, P_map_, P_actual_);
  // The first mesh index runs along z and the second along r, so nx is the z count.
  nz = first.nx, nr = first.ny;
  z0 = 0.0;
  hr = mm_per_m * hr_, hz = mm_per_m * hz_;
  static_Bfield = StaticVector<3>();
  // One step per node interval: nz = 101 gives 100 steps, and a single z node gives 0.
  set_automatic_nsteps(int(nz) - 1);
  // A negative length ends the element on the last node plane: nz = 101 with hz = 10 mm gives z1 =
  // 1000 mm.
  z1 = length < 0.0 ? (double(nz) - 1.0) * hz : mm_per_m * length + z0;
}

template <class MESH>
void RF_FieldMap_2d<MESH>::fill(MESH &mesh, const ComplexMesh2d &Z, const ComplexMesh2d &R)
{
  // The mesh is reallocated at the shape check_meshes guaranteed, so the flat index n walks Z, R
  // and the mesh alike; component 0 takes Z, component 1 takes R.
  mesh = MESH(nz, nr);
  for (size_t n = 0; n < nz * nr; ++n)
    mesh.data[n] = RF2dSample(Z.data[n], R.data[n]);
}

template <class MESH>
RF_FieldMap_2d<MESH>::RF_FieldMap_2d(const ComplexMesh2d &Er, const ComplexMesh2d &Ez, const ComplexMesh2d &Btheta,
                                     const ComplexMesh2d &Bz, double hr_, double hz_, double length,
                                     double frequency, double direction_, double P_map_, double P_actual_)
{
  check_meshes(Er, Ez);
  check_meshes(Er, Btheta);
  check_meshes(Er, Bz);
  init(Er, hr_, hz_, length, frequency, direction_, P_map_, P_actual_);
  no_Efield = no_Bfield = false;
  fill(Efield, Ez, Er);
  fill(Bfield, Bz, Btheta);
  // Real samples of a standing wave: E and B are a quarter period apart (Faraday's law,
  // -i omega B = curl E), so the magnetic phasor is the real sample times -i.
  if (all_real(Er) && all_real(Ez) && all_real(Btheta) && all_real(Bz))
    for (auto &b : Bfield.data)
      for (size_t c = 0; c < 2; ++c)
        b[c] = C(b[c].imag(), -b[c].real());
  update_splines();
}

template <class MESH>
void RF_FieldMap_2d<MESH>::update_splines()
{
  // The spline copies are remade from the samples on every call; without this the cubic instance
  // would read stale or empty control values. The linear instance reads Efield and Bfield
  // directly.
  if constexpr (cubic) {
    Efield_spline = Efield;
    Bfield_spline = Bfield;
    cubic_bspline_prefilter::make_interpolating(Efield_spline);
    cubic_bspline_prefilter::make_interpolating(Bfield_spline);
  }
}

template <class MESH>
RF_FieldMap_2d<MESH>::RF_FieldMap_2d(double, double, const ComplexMesh2d &Btheta, const ComplexMesh2d &Bz,
                                     double hr_, double hz_, double length, double frequency, double direction_,
                                     double P_map_, double P_actual_)
{
  check_meshes(Btheta, Bz);
  init(Btheta, hr_, hz_, length, frequency, direction_, P_map_, P_actual_);
  no_Efield = true, no_Bfield = false;
  fill(Bfield, Bz, Btheta);
  update_splines();
}

template <class MESH>
RF_FieldMap_2d<MESH>::RF_FieldMap_2d(const ComplexMesh2d &Er, const ComplexMesh2d &Ez, double, double, double hr_,
                                     double hz_, double length, double frequency, double direction_, double P_map_,
                                     double P_actual_)
{
  check_meshes(Er, Ez);
  init(Er, hr_, hz_, length, frequency, direction_, P_map_, P_actual_);
  no_Efield = false, no_Bfield = true;
  fill(Efield, Ez, Er);
  update_splines();
}

template <class MESH>
RF_FieldMap_2d<MESH>::RF_FieldMap_2d()
{
  // Both field flags keep their default true, so this map gives only the static field.
  set_automatic_nsteps(0);
  update_splines();
}

template <class MESH>
void RF_FieldMap_2d<MESH>::set_length(double L)
{
  // The same rule as init; z0 is kept, so only the exit moves.
  z1 = L < 0.0 ? (double(nz) - 1.0) * hz : z0 + mm_per_m * L;
}

template <class MESH>
ComplexField RF_FieldMap_2d<MESH>::get_field_complex(double x, double y, double z, double t) const
{
  warn_if_t0_unset("RF_FieldMap_2d");
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {  // not a position: the particle stops
    const ComplexVector3d lost = ComplexVector3d(C(NaN), C(NaN), C(NaN));
    return {lost, lost};
  }
  // z is measured from the entrance; outside [0, z1] in mesh coordinates the map gives no field,
  // not even the static one.
  if (!in_field_box(z, z1 - z0) || z0 + z < 0.0 || z0 + z > z1)
    return {};
  // direction 0 makes theta 0 at every t, freezing the phasor at t0.
  const double theta = (direction * omega) * (t - get_t0());
  const C W = amplitude * C(std::cos(theta), std::sin(theta));
  // the reversed wave is the time-reversed mode: E(t) -> E(-t), B(t) -> -B(-t) (Faraday)
  const C WB = direction < 0.0 ? -W : W;
  const double u = (z0 + z) / hz;  // a zero spacing gives a coordinate outside the mesh: no field

  ComplexField F;
  // The off-axis branch divides by r, which is positive there because x or y is nonzero.
  if (x == 0.0 && y == 0.0) {
    // on the axis only the longitudinal components survive (no division by r)
    if (!no_Efield)
      F.first[2] = W * E_read()(u, 0.0)[0];
    if (!no_Bfield)
      F.second[2] = WB * B_read()(u, 0.0)[0];
  } else {
    const double r = std::hypot(x, y);
    const double v = r / hr;
    if (!no_Efield) {
      const RF2dSample e = E_read()(u, v);
      const C Er = W * e[1];
      F.first = ComplexVector3d(x * (Er / r), y * (Er / r), W * e[0]);
    }
    if (!no_Bfield) {
      const RF2dSample b = B_read()(u, v);
      const C Bt = WB * b[1];
      F.second = ComplexVector3d(y * (Bt / r), -(Bt / r) * x, WB * b[0]);
    }
  }
  // The static field is added only inside the element's span.
  for (size_t n = 0; n < 3; ++n)
    F.second[n] += static_Bfield[n];
  // a map without an electric part marks its lost regions (NaN samples) through E
  if (no_Efield && std::isnan(F.second[0].real()))
    F.first = ComplexVector3d(C(NaN), C(NaN), C(NaN));
  return F;
}

template <class MESH>
std::pair<StaticVector<3>, StaticVector<3>> RF_FieldMap_2d<MESH>::get_field(double x, double y, double z,
                                                                            double t) const
{
  // The field is the real part of the phasor at time t.
  return real_part(get_field_complex(x, y, z, t));
}

// Both mesh instances are instantiated here because the template is defined in this file.
template class RF_FieldMap_2d<TMesh2d_LINT<RF2dSample>>;
template class RF_FieldMap_2d<TMesh2d_CINT<RF2dSample>>;
