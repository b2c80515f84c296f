// The motion of one particle through the summed fields of a volume: the field where the
// elements' boxes hold it, the equations of motion of the adaptive drivers, and the fixed-step
// schemes ("leapfrog", "analytic", implicit_midpoint, yoshida4) particle by particle.
//
// Equations of motion, time t as c t [mm]: dr/dt = v = P/E [c], dP/dt = Q (E + v x cB) / 1e9
// [MeV/c per mm/c] with E [V/m], cB = c B [V/m]; d(lifetime)/dt = -m/E; spin by Thomas-BMT.
#include "VolumeEquations.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <tuple>

#include <gsl/gsl_errno.h>

#include "ConstantField.hh"
#include "GenericField.hh"
#include "Quolvar.hh"
#include "SBend.hh"
#include "UniformFieldPush.hh"
#include "Volume.hh"
#include "VolumePush.hh"
#include "constants.hh"
#include "interrupt.hh"

using volume_motion::between_planes;
using volume_motion::boris_kick;
using volume_motion::leapfrog_field;
using volume_motion::step_count;

namespace {
  constexpr double eV_per_MeV_per_mm = 1e9;  // Q [e] x field [V/m] / 1e9 = force [MeV/mm]
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

  // An element whose field is zero everywhere: nothing jumps at its faces. The ConstantField
  // family's field is its uniform E and B.
  bool field_free(const Element &element)
  {
    const auto *c = dynamic_cast<const ConstantField *>(&element);
    if (!c)
      return false;
    const StaticVector<3> E = c->get_static_Efield(), B = c->get_static_Bfield();
    return E[0] == 0.0 && E[1] == 0.0 && E[2] == 0.0 && B[0] == 0.0 && B[1] == 0.0 && B[2] == 0.0;
  }
}

// ---------------------------------------------------------------------------------------------
// the field in the boxes

namespace {
  // The pole faces of the hard-edge bends (PoleFacePlanes), as planes after the other boxes, each
  // with a mark of its own after the element entries' marks. A bend's field is By on the side of
  // its entrance face z cos E1 - x sin E1 >= 0 (its frame) and of its exit face
  // ze cos E2 + xe sin E2 <= 0 (the exit frame): the normals, along the motion, below; each
  // face's line in the bending plane (x cos E1 + z sin E1 and xe cos E2 - ze sin E2 along it)
  // reaches from the centre of curvature out to the magnet's width, and no further.
  void add_pole_faces(const Volume &V, FieldBoxes &fb)
  {
    constexpr double full_turn = 2.0 * std::numbers::pi;  // [rad]
    fb.pole_faces.first.assign(V.elements.size(), PoleFacePlanes::npos);
    for (size_t k = 0; k < V.elements.size(); ++k) {
      const Volume::Element_3d &entry = V.elements[k];
      const auto *bend = dynamic_cast<const SBend *>(entry.element.get());
      if (!bend || !entry.boundless || !(entry.length_mm > 0.0) || bend->get_hgap() != 0.0 ||
          !(std::fabs(bend->get_angle()) < full_turn))
        continue;
      const double E1 = bend->get_E1(), E2 = bend->get_E2();
      const Frame exit = entry.effective * bend->get_s1();
      // [mm] the radius of curvature (infinite for a straight bend), and the side of x away from
      // the centre of curvature, which lies on the x axis of both face frames
      const double radius = entry.length_mm / std::fabs(bend->get_angle());
      const double away = bend->get_angle() < 0.0 ? -1.0 : 1.0;
      const double hw = bend->half_width;
      fb.pole_faces.first[k] = fb.boxes.size();
      const double B0 = bend->get_Bfield();  // [T] along the frames' y inside the magnet
      double jump = B0;                      // into the magnet at the entrance, out of it at the exit
      for (const auto &[F, normal, across] :
           {std::tuple{entry.effective, Vector3d(-std::sin(E1), 0.0, std::cos(E1)), Vector3d(std::cos(E1), 0.0, std::sin(E1))},
            std::tuple{exit, Vector3d(std::sin(E2), 0.0, std::cos(E2)), Vector3d(std::cos(E2), 0.0, -std::sin(E2))}}) {
        FieldBoxes::Box plane{fb.held.size(), F.origin, F.rotation * normal, 0.0, F};
        plane.pole_face = true;
        // the face runs from the centre of curvature (its foot on the face) out to the magnet's
        // width, which the bend measures across its axis
        const double c = std::fabs(across[0]);  // the cosine of the face's angle
        plane.extent.across = F.rotation * (across * away);
        plane.extent.up = F.rotation * Vector3d(0.0, 1.0, 0.0);
        plane.extent.inner = std::max(-radius * c, -hw / c);
        plane.extent.outer = hw / c;
        plane.extent.half_height = bend->half_height;
        plane.field_jump = jump;
        jump = -B0;
        fb.boxes.push_back(plane);
        fb.held.push_back(0);
      }
    }
  }
}

FieldBoxes field_boxes(const Volume &V)
{
  FieldBoxes fb;
  fb.held.assign(V.elements.size(), -1);
  for (size_t k = 0; k < V.elements.size(); ++k) {
    const Volume::Element_3d &entry = V.elements[k];
    if (!entry.element || !(entry.length_mm >= 0.0))
      continue;
    // a boundless element's field goes on past its faces, where its aperture is tested by
    // position at every evaluation of the field: its scales bound the steps everywhere (a thin
    // one with a map, a thin bend, has its plane's box as well)
    const bool thin_map = entry.length_mm == 0.0 && entry.element->has_thin_map();
    if (entry.boundless && !thin_map) {
      fb.everywhere.add(field_scales(*entry.element, entry.length_mm));
      continue;
    }
    const Aperture &a = entry.element->aperture;
    const bool bounds = a.shape != Aperture::NONE && a.a != Aperture::unset && a.b != Aperture::unset;
    const bool jumps = entry.length_mm > 0.0 && !field_free(*entry.element);
    const bool thin = thin_map;
    if (!bounds && !jumps && !thin)
      continue;
    const FieldScales scales = jumps ? field_scales(*entry.element, entry.length_mm) : FieldScales();
    // the thin fields of the faces of a field that starts and stops there (none on a thin box,
    // whose two faces are one)
    const bool faces = entry.length_mm > 0.0 && entry.element->has_face_fields();
    fb.boxes.push_back(FieldBoxes::Box{k, entry.effective.origin, entry.effective.get_nz(), entry.length_mm,
                                       entry.effective, bounds ? &a : nullptr,
                                       faces ? entry.element.get() : nullptr,
                                       thin ? entry.element.get() : nullptr, scales});
    fb.boxes.back().element = entry.element.get();
  }
  add_pole_faces(V, fb);
  return fb;
}

namespace {
  // The point (x, y, z) [mm] in the frame of element k, and whether it counts as inside its box
  // (by position, or as the held marks say; held inside beyond a face: the point on the face).
  bool inside_box(const Volume::Element_3d &entry, const int8_t *held, size_t k, double x, double y, double z,
                  Vector3d &p)
  {
    p = volume_push::to_frame(entry.effective, x, y, z);
    bool inside = p[2] >= 0.0 && p[2] < entry.length_mm;
    if (held && held[k] >= 0 && (held[k] != 0) != inside) {
      inside = held[k] != 0;
      if (inside)
        p[2] = std::clamp(p[2], 0.0, std::nextafter(entry.length_mm, 0.0));
    }
    return inside;
  }

  // Whether p [mm] (element frame) lies within the element's aperture (none: everywhere).
  bool within_element_aperture(const Aperture &a, const Vector3d &p)
  {
    if (a.shape == Aperture::NONE || a.a == Aperture::unset || a.b == Aperture::unset)
      return true;
    if (a.shape == Aperture::RECTANGULAR)
      return std::fabs(p[0]) < a.a && std::fabs(p[1]) < a.b;
    return (a.b * a.b) * p[0] * p[0] + (a.a * a.a) * p[1] * p[1] < (a.a * a.a) * (a.b * a.b);
  }
}

// A field that bounds itself (a bend's width follows its curved orbit) is its own judge.
bool beside_element(const Element &e, const Vector3d &p)
{
  if (!(std::fabs(p[0]) > e.half_width || std::fabs(p[1]) > e.half_height))
    return false;
  return dynamic_cast<const Boundless *>(&e) == nullptr;
}

bool outside_element_aperture(const Element &e, double length, bool inside, const Vector3d &p)
{
  const Aperture &a = e.aperture;
  if (a.shape == Aperture::NONE || a.a == Aperture::unset || a.b == Aperture::unset)
    return false;
  if (!e.has_curved_path())
    return inside && !within_element_aperture(a, p);
  const Vector3d q = p / e.path_frame_at(p);  // [mm] offsets from the path, distance along it
  return q[2] >= 0.0 && q[2] < length && !within_element_aperture(a, q);
}

bool has_aperture(const Aperture &a)
{
  return !(a.shape == Aperture::NONE || a.a == Aperture::unset || a.b == Aperture::unset);
}

bool outside_apertures(const VolumeODEParams &p, double x, double y, double z)
{
  // (the volume's aperture first: without one, the planes' frames need not be worked out)
  if (!p.volume->aperture.is_point_inside_aperture(x, y) && between_planes(Vector3d(x, y, z), p.s0, p.s1, p.reach0, p.reach1))
    return true;
  if (!p.element_apertures)
    return false;
  const Volume &V = *p.volume;
  const int8_t *held = p.boxes.holding ? p.boxes.held.data() : nullptr;
  for (size_t k = 0; k < V.elements.size(); ++k) {
    if (!has_aperture(V.elements[k].element->aperture))
      continue;  // (no aperture: nowhere outside it, in the box or beyond)
    Vector3d r;
    const bool inside = inside_box(V.elements[k], held, k, x, y, z, r);
    if (!(inside && beside_element(*V.elements[k].element, r)) &&
        outside_element_aperture(*V.elements[k].element, V.elements[k].length_mm, inside, r))
      return true;
  }
  return false;
}

std::pair<StaticVector<3>, StaticVector<3>> field_in_boxes(const Volume &V, double x, double y, double z, double t,
                                                           const FieldBoxes *boxes)
{
  const int8_t *held = boxes && boxes->holding ? boxes->held.data() : nullptr;
  StaticVector<3> E = V.static_Efield, B = V.static_Bfield;
  for (size_t k = 0; k < V.elements.size(); ++k) {
    const Volume::Element_3d &entry = V.elements[k];
    Vector3d p;
    const bool inside = inside_box(entry, held, k, x, y, z, p);
    if (inside ? beside_element(*entry.element, p) : !entry.boundless)
      continue;
    if (outside_element_aperture(*entry.element, entry.length_mm, inside, p))
      return {StaticVector<3>(NaN, NaN, NaN), StaticVector<3>(NaN, NaN, NaN)};
    const double r[3] = {x, y, z};
    if (held && outside_pole_faces(*boxes, k, r))
      continue;
    double r_in[3];
    if (held && on_inner_side_of_pole_face(*boxes, k, r, r_in))
      p = volume_push::to_frame(entry.effective, r_in[0], r_in[1], r_in[2]);
    const auto field = entry.element->get_field(p[0], p[1], p[2], t);
    if (std::isnan(field.first[0]))
      return {StaticVector<3>(NaN, NaN, NaN), StaticVector<3>(NaN, NaN, NaN)};
    E += volume_push::turned(entry.effective.rotation, field.first);
    B += volume_push::turned(entry.effective.rotation, field.second);
  }
  return {E, B};
}

// ---------------------------------------------------------------------------------------------
// equations of motion

int volume_equations_of_motion(double t, const double y[], double dydt[], void *params)
{
  const auto &p = *static_cast<const VolumeODEParams *>(params);
  const Vector3d r(y[0], y[1], y[2]);
  if (!p.volume->aperture.is_point_inside_aperture(y[0], y[1]) && between_planes(r, p.s0, p.s1, p.reach0, p.reach1))
    return GSL_EBADFUNC;
  const double E_tot = volume_push::energy<false>(p.mass, y[3], y[4], y[5]);  // [MeV]
  const double inv_E = 1.0 / E_tot;                          // [1/MeV]
  const Vector3d v = Vector3d(y[3], y[4], y[5]) * inv_E;  // [c]
  const auto field = field_in_boxes(*p.volume, y[0], y[1], y[2], t, &p.boxes);
  if (std::isnan(field.first[0]))
    return GSL_EBADFUNC;
  const Vector3d &E = field.first;                  // [V/m]
  const Vector3d cB = Quolvar::clight * field.second;  // [V/m]
  const Vector3d F = E + cross(v, cB);
  const double k = p.Q / eV_per_MeV_per_mm;
  dydt[0] = v[0], dydt[1] = v[1], dydt[2] = v[2];
  dydt[3] = k * F[0], dydt[4] = k * F[1], dydt[5] = k * F[2];
  dydt[6] = -p.mass * inv_E;
  if (std::isnan(p.G)) {
    dydt[7] = dydt[8] = dydt[9] = 0.0;
  } else {
    // Thomas-BMT precession without an electric dipole moment, E and cB in the lab frame
    const double gamma = E_tot / p.mass;
    const Vector3d Omega = (p.G + 1.0 / gamma) * cB - (p.G * gamma / (gamma + 1.0)) * dot(v, cB) * v -
                           (p.G + 1.0 / (gamma + 1.0)) * cross(v, E);
    const Vector3d dS = (p.Q / p.mass / eV_per_MeV_per_mm) * cross(Vector3d(y[7], y[8], y[9]), Omega);
    dydt[7] = dS[0], dydt[8] = dS[1], dydt[9] = dS[2];
  }
  return GSL_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// the fixed-step schemes and the drivers

namespace {

  // One fixed step of the driver from t over h (t advanced). A step refused at a trial stage
  // (outside an aperture, where a field is not defined) is taken again as two halves, and so on
  // down to the loss resolution, so that a particle is lost only where its path leaves; on a
  // refusal t and y hold the start of the refused step.
  int fixed_step_within_apertures(gsl_odeiv2_driver *d, double &t, double h, double y[10])
  {
    const double t_start = t;
    int status = gsl_odeiv2_driver_apply_fixed_step(d, &t, h, 1, y);
    if (status == GSL_SUCCESS)
      return status;
    t = t_start;
    gsl_odeiv2_driver_reset(d);
    double dydt[10];
    if (status != GSL_EBADFUNC || std::fabs(h) <= loss_resolution ||
        d->sys->function(t, y, dydt, d->sys->params) != GSL_SUCCESS)
      return status;
    status = fixed_step_within_apertures(d, t, 0.5 * h, y);
    if (status == GSL_SUCCESS)
      status = fixed_step_within_apertures(d, t, (t_start + h) - t, y);
    return status;
  }

  // implicit_midpoint, yoshida4: one fixed step of the driver per sub-step, refused trial stages
  // taken again in halves (fixed_step_within_apertures).
  class DriverSubStep final : public FixedSubStep {
  public:
    explicit DriverSubStep(gsl_odeiv2_driver *d) : d(d) {}
    int operator()(double t, double t_end, double y[]) override
    {
      double tt = t;
      status = fixed_step_within_apertures(d, tt, t_end - t, y);
      if (status == GSL_SUCCESS)
        return 0;
      if (tt != t)
        t_lost = tt;  // the path leaves inside the sub-step: y holds its state at tt
      return 1;
    }
    int status = GSL_SUCCESS;

  private:
    gsl_odeiv2_driver *d;
  };

  // Turns v about the unit axis n by the angle a (Rodrigues).
  Vector3d rotate(const Vector3d &v, const Vector3d &n, double a)
  {
    const double c = std::cos(a), s = std::sin(a);
    return c * v + s * cross(n, v) + ((1.0 - c) * dot(n, v)) * n;
  }
}

// Integrates y from t to t1 with the driver; h0 is the nominal step (signed).
// The adaptive drivers never step further than the nominal step, so that no element shorter
// than the distance of one step is passed unseen; they start with the step h and leave in it
// the step their control reached.
int volume_motion::drive(gsl_odeiv2_driver *d, bool fixed, double &t, double t1, double h0, double y[10],
                         double &h_reached, SideWatch *sides)
{
  if (!fixed) {
    FieldBoxes &boxes = static_cast<VolumeODEParams *>(d->sys->params)->boxes;
    boxes.mass = static_cast<VolumeODEParams *>(d->sys->params)->mass;
    boxes.Q = static_cast<VolumeODEParams *>(d->sys->params)->Q;
    boxes.G = static_cast<VolumeODEParams *>(d->sys->params)->G;
    // A budget of steps for the call, far beyond what any tolerance asks of a field that its
    // steps resolve: 2^16 steps for each nominal step of the span, and never fewer than 2^24. An
    // integration whose steps no longer advance the time ends with GSL_ENOPROG.
    constexpr double steps_per_nominal_step = 65536.0, least_budget = 16777216.0;
    const double nominal = std::ceil(std::fabs(t1 - t) / std::fabs(h0));
    const double budget = std::max(least_budget, std::min(steps_per_nominal_step * nominal, 1e18));
    return drive_adaptive(d, t, t1, h0, h_reached, y, static_cast<unsigned long>(budget), &boxes);
  }
  gsl_odeiv2_driver_reset_hstart(d, h0);
  auto &params = *static_cast<VolumeODEParams *>(d->sys->params);
  FieldBoxes &boxes = params.boxes;
  boxes.mass = params.mass;
  boxes.Q = params.Q;
  boxes.G = params.G;
  const bool edges = !boxes.boxes.empty();
  const double span = t1 - t;
  const uint64_t n = std::max<uint64_t>(1, step_count(span, h0));
  const double h = span / double(n);
  const double t_start = t;
  double y_start[10];
  for (uint64_t i = 0; i < n; ++i) {
    Quolvar::poll_interrupt();
    double tt = t_start + double(i) * h;
    if (sides)
      sides->before(h, tt, y);
    if (edges) {
      std::copy(y, y + 10, y_start);
      hold_start_marks(boxes, y, h > 0.0 ? 1.0 : -1.0, tt);
    }
    int status = fixed_step_within_apertures(d, tt, h, y);
    boxes.holding = false;
    if (status == GSL_SUCCESS && edges && crosses_face(boxes, y_start, y)) {
      // across a face: again in sub-steps that end on it, to the same time
      const double t_end = tt;
      std::copy(y_start, y_start + 10, y);
      tt = t_start + double(i) * h;
      DriverSubStep step(d);
      const int code = fixed_step_across_faces(boxes, tt, t_end, y, step);
      // stopped on a face outside an aperture: lost there
      status = code != 0 && step.status == GSL_SUCCESS ? GSL_EBADFUNC : step.status;
    }
    if (sides)
      sides->after(y[0], y[1], y[2]);
    t = tt;
    if (status != GSL_SUCCESS)
      return status;
  }
  t = t1;
  if (edges)
    settle_face_kicks(boxes, y);
  return GSL_SUCCESS;
}

// False where the particle is to be lost: outside the aperture between the planes, or where
// the field is not defined. The field by position, or as the boxes' marks hold it.
bool volume_motion::leapfrog_field(const VolumeODEParams &p, const double y[10], double t, LeapfrogField &f)
{
  if (!p.volume->aperture.is_point_inside_aperture(y[0], y[1]) && between_planes(Vector3d(y[0], y[1], y[2]), p.s0, p.s1, p.reach0, p.reach1))
    return false;
  const auto field = field_in_boxes(*p.volume, y[0], y[1], y[2], t, &p.boxes);
  if (std::isnan(field.first[0]))
    return false;
  f.t = t;
  f.E = field.first;
  f.cB = Quolvar::clight * field.second;
  return true;
}

// Boris's kick over the time tau [mm/c] in a frozen field: P- = P + a, the rotation of P-
// about cB by the Cayley transform (exactly norm-preserving and inverted by -tau), then
// P+ = P-' + a, with a = (Q tau / 2) E. The spin turns over the same tau by the Thomas-BMT
// rate taken at the mean of the momenta before and after the kick, an exact rotation that
// the kick of opposite time undoes.
void volume_motion::boris_kick(const VolumeODEParams &p, const LeapfrogField &f, double tau, double y[10])
{
  const double k = p.Q / eV_per_MeV_per_mm;  // [MeV/c per mm/c per V/m]
  const Vector3d P0(y[3], y[4], y[5]);
  volume_push::boris_momentum<false>(0.5 * k * tau, p.mass, f.E[0], f.E[1], f.E[2], f.cB[0], f.cB[1], f.cB[2], y[3],
                                     y[4], y[5]);
  if (std::isnan(p.G))
    return;
  const Vector3d P1(y[3], y[4], y[5]);
  const Vector3d Pmid = 0.5 * (P0 + P1);
  const double E_tot = volume_push::energy<false>(p.mass, Pmid[0], Pmid[1], Pmid[2]);
  const Vector3d v = Pmid / E_tot;
  const double gamma = E_tot / p.mass;
  const Vector3d Omega = (p.G + 1.0 / gamma) * f.cB - (p.G * gamma / (gamma + 1.0)) * dot(v, f.cB) * v -
                         (p.G + 1.0 / (gamma + 1.0)) * cross(v, f.E);
  // dS/dt = w S x Omega = (-w Omega) x S: a turn about -Omega at the rate w |Omega|
  const Vector3d w = (-p.Q / p.mass / eV_per_MeV_per_mm) * Omega;
  const double rate = Quolvar::scaled_norm(w[0], w[1], w[2]);
  if (!(rate > 0.0) || !std::isfinite(rate))
    return;
  const Vector3d S = rotate(Vector3d(y[7], y[8], y[9]), w / rate, rate * tau);
  y[7] = S[0], y[8] = S[1], y[9] = S[2];
}

double volume_motion::leapfrog_loss_on_drift(const VolumeODEParams &p, double y[10], double t1, double h)
{
  const double end[3] = {y[0], y[1], y[2]}, life = y[6];
  double lo = 0.0, hi = 1.0;  // shares of the drift: accepted, refused
  double back[10];
  std::copy(y, y + 10, back);
  auto at = [&](double share) {  // back: the point reached after `share` of the drift
    back[0] = end[0], back[1] = end[1], back[2] = end[2], back[6] = life;
    volume_push::drift<false>(-(1.0 - share) * h, p.mass, y[3], y[4], y[5], back[0], back[1], back[2], back[6]);
  };
  LeapfrogField f;
  while ((hi - lo) * std::fabs(h) > loss_resolution) {
    const double mid = 0.5 * (lo + hi);
    if (mid == lo || mid == hi)
      break;
    at(mid);
    (leapfrog_field(p, back, t1 - (1.0 - mid) * h, f) ? lo : hi) = mid;
  }
  at(lo);
  std::copy(back, back + 10, y);
  return t1 - (1.0 - lo) * h;
}

namespace {
  // The field an "analytic" step of h [mm/c] from t uses: at the middle of a straight half step
  // ahead, as the marks hold it. False (nothing read) for a particle standing outside the volume's
  // aperture between its planes; a NaN field where the point ahead lies outside an element.
  bool analytic_field_ahead(const VolumeODEParams &p, const ParticleT &q, double t, double h,
                            std::pair<StaticVector<3>, StaticVector<3>> &field)
  {
    if (!p.volume->aperture.is_point_inside_aperture(q.X, q.Y) && between_planes(Vector3d(q.X, q.Y, q.Z), p.s0, p.s1, p.reach0, p.reach1))
      return false;
    const double half = volume_push::half_flight(h, q.mass, q.Px, q.Py, q.Pz);  // [mm/c per MeV]
    field = field_in_boxes(*p.volume, q.X + half * q.Px, q.Y + half * q.Py, q.Z + half * q.Pz, t + 0.5 * h, &p.boxes);
    return true;
  }

  // A "leapfrog" sub-step: kick with the field at its start, drift, kick with the field at its
  // end, both as the marks hold them.
  class LeapfrogSubStep final : public FixedSubStep {
  public:
    LeapfrogSubStep(const VolumeODEParams &p, LeapfrogField &f) : p(p), f(f) {}
    int operator()(double t, double t_end, double y[]) override
    {
      const double h = t_end - t;
      LeapfrogField start;
      if (!leapfrog_field(p, y, t, start))
        return 1;
      boris_kick(p, start, 0.5 * h, y);
      volume_push::drift<false>(h, p.mass, y[3], y[4], y[5], y[0], y[1], y[2], y[6]);
      if (!leapfrog_field(p, y, t_end, f)) {
        t_lost = volume_motion::leapfrog_loss_on_drift(p, y, t_end, h);  // where the drift leaves
        return 1;
      }
      boris_kick(p, f, 0.5 * h, y);
      return 0;
    }

  private:
    const VolumeODEParams &p;
    LeapfrogField &f;
  };

  // An "analytic" sub-step of q (state in y: X .. Pz, lifetime, spin): the field as the marks
  // hold it at the sub-step's middle, then the exact push.
  class AnalyticSubStep final : public FixedSubStep {
  public:
    AnalyticSubStep(const VolumeODEParams &p, ParticleT &q) : p(p), q(q) {}
    int operator()(double t, double t_end, double y[]) override
    {
      q.X = y[0], q.Y = y[1], q.Z = y[2], q.Px = y[3], q.Py = y[4], q.Pz = y[5];
      q.lifetime = y[6], q.Sx = y[7], q.Sy = y[8], q.Sz = y[9];
      const int code = step(t, t_end);
      y[0] = q.X, y[1] = q.Y, y[2] = q.Z, y[3] = q.Px, y[4] = q.Py, y[5] = q.Pz;
      y[6] = q.lifetime, y[7] = q.Sx, y[8] = q.Sy, y[9] = q.Sz;
      return code;
    }

  private:
    int step(double t, double t_end)
    {
      const double h = t_end - t;
      std::pair<StaticVector<3>, StaticVector<3>> field;
      if (!analytic_field_ahead(p, q, t, h, field))
        return 1;
      if (!std::isnan(field.first[0])) {
        const ParticleT before = q;
        const int code = volume_push::analytic_step(q, field.first, field.second, h, move_particle_through_EBfield);
        if (code != 0 || !outside_apertures(p, q.X, q.Y, q.Z))
          return code;
        q = before;  // the path left an aperture within the sub-step: found in halves, as below
      }
      // the sample ahead (or the end) left an aperture: the sub-step again in halves, lost only
      // where the path leaves
      double tt = t;
      const int code = analytic_within_apertures(p, q, tt, t_end);
      if (code == 0 || (code == 2 && tt == t_end))
        return code;
      if (tt != t)
        t_lost = tt;
      return 1;
    }
    const VolumeODEParams &p;
    ParticleT &q;
  };
}


int leapfrog_across_faces(VolumeODEParams &p, double y[10], double &t, double t1, LeapfrogField &f)
{
  p.boxes.mass = p.mass;
  p.boxes.Q = p.Q;
  p.boxes.G = p.G;
  LeapfrogSubStep step(p, f);
  return fixed_step_across_faces(p.boxes, t, t1, y, step);
}

int analytic_across_faces(VolumeODEParams &p, ParticleT &q, double &t, double t1)
{
  p.boxes.mass = q.mass;
  p.boxes.Q = q.Q;
  p.boxes.G = q.anomalous_magnetic_moment;
  double y[10] = {q.X, q.Y, q.Z, q.Px, q.Py, q.Pz, q.lifetime, q.Sx, q.Sy, q.Sz};
  AnalyticSubStep step(p, q);
  const int code = fixed_step_across_faces(p.boxes, t, t1, y, step);
  q.X = y[0], q.Y = y[1], q.Z = y[2], q.Px = y[3], q.Py = y[4], q.Pz = y[5];
  q.lifetime = y[6], q.Sx = y[7], q.Sy = y[8], q.Sz = y[9];
  return code;
}

int analytic_within_apertures(const VolumeODEParams &p, ParticleT &q, double &t, double t1)
{
  const double h = t1 - t;
  std::pair<StaticVector<3>, StaticVector<3>> field;
  if (!analytic_field_ahead(p, q, t, h, field))
    return 1;
  if (std::isnan(field.first[0])) {
    if (std::fabs(h) <= loss_resolution)
      return 1;
    const int code = analytic_within_apertures(p, q, t, t + 0.5 * h);
    return code != 0 ? code : analytic_within_apertures(p, q, t, t1);
  }
  const ParticleT before = q;
  const int decay = volume_push::analytic_step(q, field.first, field.second, h, move_particle_through_EBfield);
  // a piece whose middle kept to the apertures may still end outside one: again in halves, and a
  // piece within the loss resolution that does leaves the particle lost at its start, inside
  if (decay == 0 &&
      (outside_apertures(p, q.X, q.Y, q.Z) || std::isnan(field_in_boxes(*p.volume, q.X, q.Y, q.Z, t1, &p.boxes).first[0]))) {
    q = before;
    if (std::fabs(h) <= loss_resolution)
      return 1;
    const int code = analytic_within_apertures(p, q, t, t + 0.5 * h);
    return code != 0 ? code : analytic_within_apertures(p, q, t, t1);
  }
  if (decay != 1)
    t = t1;
  return decay;
}
