// Placement, frames, the summed field, queries, misalignment, visitors and copies of a Volume.
#include "MisalignmentTypeWords.hh"
#include "Volume.hh"

#include <algorithm>
#include <cmath>
#include <fnmatch.h>
#include <stdexcept>

#include "Bpm.hh"
#include "Coil.hh"
#include "ConstantField.hh"
#include "ElectronCooler.hh"
#include "LaserBeam.hh"
#include "GenericField.hh"
#include "Lattice.hh"
#include "Misalignment.hh"
#include "Multipole.hh"
#include "ParameterChecks.hh"
#include "Quadrupole.hh"
#include "RF_Field.hh"
#include "SBend.hh"
#include "Screen.hh"
#include "Sextupole.hh"
#include "Solenoid.hh"
#include "TimeDependent_Field.hh"
#include "VolumeEquations.hh"
#include "VolumeTracking.hh"
#include "messages.hh"

namespace {
  constexpr double mm_per_m = 1e3;  // also mrad per rad
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

  bool is_valid_reference(const std::string &reference)
  {
    return reference == "entrance" || reference == "center" || reference == "exit";
  }

  // The exit frame of a placed element relative to its entrance: a bend's own exit face, a
  // straight element's entrance moved by its length along z.
  Frame local_exit_frame(const Element &element)
  {
    if (auto bend = dynamic_cast<const SBend *>(&element))
      return bend->get_s1();
    return Frame(Vector3d(0.0, 0.0, mm_per_m * element.get_length()));
  }
}

Volume::Volume() = default;

Volume::~Volume() { release_links(); }

// Elements that outlive this volume (placed by reference, or released by clear or assignment)
// must not keep a link to it.
void Volume::release_links()
{
  for (auto *list : {&elements, &bpms})
    for (auto &entry : *list)
      if (entry.element && entry.element->parent_volume == this)
        entry.element->parent_volume = nullptr;
}

Volume::Volume(const Volume &other) : Element(other), TrackingOptions(other)
{
  copy_entries_from(other);
}

void Volume::copy_entries_from(const Volume &other)
{
  // new lists first: the old entries go only once every clone exists
  std::vector<Element_3d> new_bpms, new_elements;
  new_bpms.reserve(other.bpms.size());
  new_elements.reserve(other.elements.size());
  for (auto [source, target] : {std::pair{&other.bpms, &new_bpms}, std::pair{&other.elements, &new_elements}})
    for (const auto &entry : *source) {
      Element_3d copy = entry;
      if (entry.element) {
        copy.element = entry.element->clone();
        copy.element->parent_volume = this;
      }
      target->push_back(std::move(copy));
    }
  release_links();
  bpms = std::move(new_bpms);
  elements = std::move(new_elements);
  s0 = other.s0;
  s1 = other.s1;
  reference_paths = other.reference_paths;
  tt_screens = other.tt_screens;
  length = other.length;
  transport_table = other.transport_table;
  beam_at_s0 = other.beam_at_s0;
  beam_at_s1 = other.beam_at_s1;
  beam_at_screens = other.beam_at_screens;
  beam_at_tt_screens = other.beam_at_tt_screens;
  cfx_workspace = other.cfx_workspace;
  lost_particles = other.lost_particles;
  static_Efield = other.static_Efield;
  static_Bfield = other.static_Bfield;
}

Volume &Volume::operator=(const Volume &other)
{
  if (this == &other || refuse_while_tracked("operator="))
    return *this;
  Element::operator=(other);
  TrackingOptions::operator=(other);
  copy_entries_from(other);
  return *this;
}

std::shared_ptr<Element> Volume::clone() const { return clone_of(*this); }

size_t Volume::held_bytes() const
{
  size_t bytes = Element::held_bytes();
  const CFX_Workspace &ws = cfx_workspace;
  for (const auto *tables : {&ws.effect_forces, &ws.element_forces})
    for (const MatrixNd &m : *tables)
      bytes += size_t(m.size()) * sizeof(double);
  for (const auto &bunch : ws.copies)
    bytes += bunch.get_particles().capacity() * sizeof(ParticleT);
  for (const auto &times : ws.times)
    bytes += times.capacity() * sizeof(double);
  for (const auto &bunch : ws.compact)
    bytes += bunch.get_particles().capacity() * sizeof(ParticleT);
  for (const auto &places : ws.places)
    bytes += places.capacity() * sizeof(size_t);
  for (const auto &times : ws.compact_times)
    bytes += times.capacity() * sizeof(double);
  bytes += ws.taken.capacity();
  for (const auto &bunch : ws.created)
    bytes += bunch.get_particles().capacity() * sizeof(ParticleT);
  for (const auto *list : {&elements, &bpms})
    for (const auto &entry : *list)
      if (entry.element)
        bytes += entry.element->held_bytes();
  return bytes;
}

bool Volume::calls_python() const
{
  if (Element::calls_python())
    return true;
  for (const auto *list : {&elements, &bpms})
    for (const auto &entry : *list)
      if (entry.element && entry.element->calls_python())
        return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// placement

Frame Volume::get_frame_from_placement(double L, double x, double y, double z, double roll, double pitch, double yaw,
                                       const std::string &reference)
{
  Frame frame(mm_per_m * Vector3d(x, y, z), Rotation(roll, yaw, pitch));
  if (reference == "center")
    frame *= Frame(Vector3d(0.0, 0.0, -0.5 * mm_per_m * L));
  else if (reference == "exit")
    frame *= Frame(Vector3d(0.0, 0.0, -mm_per_m * L));
  else if (reference != "entrance")
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "argument 'reference' must be either 'entrance', 'center', or 'exit'\n";
  return frame;
}

namespace {
  // Two frames that are the same placement up to the rounding of their composition.
  bool same_frame(const Frame &a, const Frame &b)
  {
    constexpr double origin_tol = 1e-9;     // [mm] per mm of distance from the origin, and absolute
    constexpr double rotation_tol = 1e-12;  // quaternion components
    const Vector3d d = a.origin - b.origin;
    const double scale = 1.0 + Quolvar::scaled_norm(a.origin[0], a.origin[1], a.origin[2]);
    const Rotation &p = a.rotation, &q = b.rotation;
    const bool same_rotation = (std::fabs(p.w - q.w) <= rotation_tol && std::fabs(p.x - q.x) <= rotation_tol &&
                                std::fabs(p.y - q.y) <= rotation_tol && std::fabs(p.z - q.z) <= rotation_tol) ||
                               (std::fabs(p.w + q.w) <= rotation_tol && std::fabs(p.x + q.x) <= rotation_tol &&
                                std::fabs(p.y + q.y) <= rotation_tol && std::fabs(p.z + q.z) <= rotation_tol);
    return same_rotation && Quolvar::scaled_norm(d[0], d[1], d[2]) <= origin_tol * scale;
  }

  // Two frames whose planes z = 0 are one plane crossed the same way at one origin, whatever
  // their turn about their z axes: a line placed with a roll starts on the volume's s0.
  bool same_plane(const Frame &a, const Frame &b)
  {
    constexpr double origin_tol = 1e-9;  // [mm] per mm of distance from the origin, and absolute
    constexpr double axis_tol = 1e-12;   // components of the unit normals
    const Vector3d d = a.origin - b.origin;
    const double scale = 1.0 + Quolvar::scaled_norm(a.origin[0], a.origin[1], a.origin[2]);
    const Vector3d na = a.rotation * Vector3d(0.0, 0.0, 1.0), nb = b.rotation * Vector3d(0.0, 0.0, 1.0);
    for (int j = 0; j < 3; ++j)
      if (!(std::fabs(na[j] - nb[j]) <= axis_tol))
        return false;
    return Quolvar::scaled_norm(d[0], d[1], d[2]) <= origin_tol * scale;
  }
}

void Volume::widen_s0_s1(const Frame &entrance, const Frame &exit)
{
  // Strict comparisons (a NaN coordinate changes nothing), beyond the rounding of a rotation:
  // an element turned by a right angle has its exit on the plane, not a few 1e-14 mm past it.
  constexpr double on_plane = 1e-9;  // [mm]
  if ((entrance.origin / s0)[2] < -on_plane)
    s0 = entrance;
  if ((exit.origin / s1)[2] > on_plane)
    s1 = exit;
}

// The entries of a placed line follow one another along its reference path: where s1 stands on
// the entrance of the next one (the line's own exit so far), it moves on to that entry's exit
// whichever way the line has turned, and s0 stays, so that a line bending past a right angle (past
// half a turn its later entrances lie behind s0 and its exits behind s1) keeps its planes at its
// own ends. Elsewhere the planes widen as for any placement.
void Volume::widen_along_line(const Frame &entrance, const Frame &exit)
{
  if (same_frame(s1, entrance))
    s1 = exit;
  else
    widen_s0_s1(entrance, exit);
}

namespace {
  // Whether the element is a T or a lattice holding one at any depth.
  template <class T> bool holds(const Element *element)
  {
    if (dynamic_cast<const T *>(element))
      return true;
    const auto *line = dynamic_cast<const Lattice *>(element);
    return line && !line->recursive_get_elements<T>().empty();
  }
}

bool boundless_in_volume(const Element &element)
{
  if (dynamic_cast<const Boundless *>(&element) == nullptr || element.has_face_fields())
    return false;
  const auto *bend = dynamic_cast<const SBend *>(&element);
  return !(bend && bend->get_angle() == 0.0 && bend->get_hgap() == 0.0 && bend->get_E1() == 0.0 &&
           bend->get_E2() == 0.0);
}

void Volume::place_entry(std::shared_ptr<Element> element, const Frame &nominal, const Offset &offset, bool monitor)
{
  Element_3d entry;
  entry.nominal = nominal;
  entry.offset = offset;
  entry.effective = nominal * offset;
  // a field with face fields stops at its faces
  entry.boundless = boundless_in_volume(*element);
  entry.length_mm = mm_per_m * element->get_length();
  // The cooler's physics (friction of its electrons, its solenoid) lives in its s-based stepping,
  // and the laser's scattering in its passage of a bunch through its length, neither of which a
  // volume calls: placed here, alone or within a placed lattice, they are empty space, which
  // should not go unsaid.
  if (holds<ElectronCooler>(element.get()))
    Quolvar::warning() << "Volume: an ElectronCooler acts only when tracked in a lattice; in a volume it is empty space\n";
  if (holds<LaserBeam>(element.get()))
    Quolvar::warning() << "Volume: a LaserBeam acts only when tracked in a lattice; in a volume it is empty space\n";
  entry.element = std::move(element);
  (monitor ? bpms : elements).push_back(std::move(entry));
}

// The volume integrates between its planes only: a bend whose field reaches past a face lying on
// s0 or s1 loses that part. Warned rather than mended by moving the plane out, which would start
// the bunch, or record it, on another plane than the one it is given at.
void volume_tracking::warn_of_bends_cut_by_the_planes(const Volume &V)
{
  constexpr double on_plane = 1e-9;  // [mm]
  for (const auto &entry : V.elements) {
    const auto *bend = dynamic_cast<const SBend *>(entry.element.get());
    if (!bend || !(bend->get_length() > 0.0))
      continue;
    const bool fringe = bend->get_hgap() > 0.0;
    const Frame exit = entry.effective * bend->get_s1();
    const bool cut0 = (bend->get_E1() != 0.0 || fringe) && std::fabs((entry.effective.origin / V.s0)[2]) <= on_plane;
    const bool cut1 = (bend->get_E2() != 0.0 || fringe) && std::fabs((exit.origin / V.s1)[2]) <= on_plane;
    for (const bool cut_at_s0 : {true, false})
      if (cut_at_s0 ? cut0 : cut1)
        Quolvar::warning() << "Volume::track(): the plane " << (cut_at_s0 ? "s0" : "s1")
                           << " lies on the " << (cut_at_s0 ? "entrance" : "exit") << " of the SBend '"
                           << bend->name << "', whose field reaches past it (a turned pole face or a fringe)"
                           << " and is cut there; place a drift " << (cut_at_s0 ? "before" : "after")
                           << " it\n";
  }
}

bool Volume::contains(const Volume *volume) const
{
  if (volume == this)
    return true;
  for (const auto *list : {&elements, &bpms})
    for (const auto &entry : *list) {
      if (auto v = dynamic_cast<const Volume *>(entry.element.get())) {
        if (v->contains(volume))
          return true;
      } else if (auto l = dynamic_cast<const Lattice *>(entry.element.get())) {
        for (const auto &nested : l->recursive_get_elements<Volume>())
          if (nested->contains(volume))
            return true;
      }
    }
  return false;
}

// Placing anything while the volume is being tracked is refused (the tracker holds its list),
// and so is placing this volume inside itself, at any depth, which would make its list walk its
// own growth and its field sum call itself.
bool Volume::refuse_self(const Element *element, const char *operation) const
{
  if (refuse_while_tracked(operation))
    return true;
  bool cycle = false;
  if (auto v = dynamic_cast<const Volume *>(element))
    cycle = v->contains(this);
  else if (auto l = dynamic_cast<const Lattice *>(element))
    for (const auto &nested : l->recursive_get_elements<Volume>())
      cycle = cycle || nested->contains(this);
  if (cycle)
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Volume::" << operation << "() cannot place a volume inside itself\n";
  return cycle;
}

namespace {
  // A placement at a coordinate or angle that is not a finite number places nothing.
  bool refuse_nonfinite(const char *operation, double x, double y, double z, double roll, double pitch, double yaw)
  {
    return !ParameterChecks::finite_placement(std::string("Volume::") + operation + "(): ", "placement", "", x, y, z,
                                              roll, pitch, yaw, "nothing is placed");
  }
}

void Volume::add_ref(std::shared_ptr<Element> element, double x, double y, double z, double roll, double pitch,
                     double yaw, const std::string &reference)
{
  if (!element || refuse_self(element.get(), "add_ref") || refuse_nonfinite("add_ref", x, y, z, roll, pitch, yaw))
    return;
  element->parent_volume = this;
  const double L = element->get_length();  // [m]
  const Frame N = get_frame_from_placement(L, x, y, z, roll, pitch, yaw, reference);
  widen_s0_s1(N, N * Frame(Vector3d(0.0, 0.0, mm_per_m * L)));
  const bool monitor = dynamic_cast<const Bpm *>(element.get()) != nullptr;
  place_entry(std::move(element), N, Offset(), monitor);
}

void Volume::add(std::shared_ptr<const Element> element, double x, double y, double z, double roll, double pitch,
                 double yaw, const std::string &reference)
{
  if (!element || refuse_self(element.get(), "add") || refuse_nonfinite("add", x, y, z, roll, pitch, yaw))
    return;
  add_ref(element->clone(), x, y, z, roll, pitch, yaw, reference);
}

void Volume::add_ref(std::shared_ptr<Lattice> lattice, double x, double y, double z, double roll, double pitch,
                     double yaw, const std::string &reference)
{
  if (!lattice || refuse_self(lattice.get(), "add_ref") || refuse_nonfinite("add_ref", x, y, z, roll, pitch, yaw))
    return;
  Frame P = get_frame_from_placement(lattice->get_length(), x, y, z, roll, pitch, yaw, reference);
  const Frame entrance = P;
  for (const auto &entry : lattice->get_entries()) {
    if (!entry.element)
      continue;
    entry.element->parent_volume = this;
    const Frame X = P * local_exit_frame(*entry.element);
    widen_along_line(P, X);
    const bool monitor = dynamic_cast<const Bpm *>(entry.element.get()) != nullptr;
    place_entry(entry.element, P, entry.offset, monitor);
    P = X;
  }
  reference_paths.push_back({entrance, P, lattice->get_length()});
}

void Volume::add(std::shared_ptr<const Lattice> lattice, double x, double y, double z, double roll, double pitch,
                 double yaw, const std::string &reference)
{
  if (!lattice || refuse_self(lattice.get(), "add") || refuse_nonfinite("add", x, y, z, roll, pitch, yaw))
    return;
  Frame P = get_frame_from_placement(lattice->get_length(), x, y, z, roll, pitch, yaw, reference);
  const Frame entrance = P;
  for (const auto &entry : lattice->get_entries()) {
    if (!entry.element)
      continue;
    std::shared_ptr<Element> copy = entry.element->clone();
    copy->parent_volume = this;
    copy->parent_lattice = nullptr;
    const Frame X = P * local_exit_frame(*entry.element);  // the bend test on the lattice's own element
    widen_along_line(P, X);
    const bool monitor = dynamic_cast<const Bpm *>(copy.get()) != nullptr;
    place_entry(std::move(copy), P, entry.offset, monitor);
    P = X;
  }
  reference_paths.push_back({entrance, P, lattice->get_length()});
}

void Volume::add_ref(std::shared_ptr<Volume> volume, double x, double y, double z, double roll, double pitch,
                     double yaw, const std::string &reference)
{
  if (!volume || refuse_self(volume.get(), "add_ref") || refuse_nonfinite("add_ref", x, y, z, roll, pitch, yaw))
    return;
  const Frame F = get_frame_from_placement(volume->get_length(), x, y, z, roll, pitch, yaw, reference);
  for (bool monitors : {false, true})
    for (const auto &entry : monitors ? volume->bpms : volume->elements) {
      if (!entry.element)
        continue;
      entry.element->parent_volume = this;
      const Frame N = F * entry.nominal;
      widen_s0_s1(N, N * Frame(Vector3d(0.0, 0.0, entry.length_mm)));
      place_entry(entry.element, N, Offset(), monitors);
    }
  for (const auto &path : volume->reference_paths)
    reference_paths.push_back({F * path.entrance, F * path.exit, path.length});
}

void Volume::add(std::shared_ptr<const Volume> volume, double x, double y, double z, double roll, double pitch,
                 double yaw, const std::string &reference)
{
  if (!volume || refuse_self(volume.get(), "add") || refuse_nonfinite("add", x, y, z, roll, pitch, yaw))
    return;
  const Frame F = get_frame_from_placement(volume->get_length(), x, y, z, roll, pitch, yaw, reference);
  for (bool monitors : {false, true})
    for (const auto &entry : monitors ? volume->bpms : volume->elements) {
      if (!entry.element)
        continue;
      std::shared_ptr<Element> copy = entry.element->clone();
      copy->parent_volume = this;
      const Frame N = F * entry.nominal;
      widen_s0_s1(N, N * Frame(Vector3d(0.0, 0.0, entry.length_mm)));
      place_entry(std::move(copy), N, Offset(), monitors);
    }
  for (const auto &path : volume->reference_paths)
    reference_paths.push_back({F * path.entrance, F * path.exit, path.length});
}

// ---------------------------------------------------------------------------------------------
// frames

namespace {
  // A plane at a coordinate or an angle that is not a finite number would stop every particle
  // (no crossing is ever found): refused, the plane stays as it was.
  bool plane_refused(const char *operation, double x, double y, double z, double roll, double pitch, double yaw)
  {
    return !ParameterChecks::finite_placement(std::string("Volume::") + operation + "(): ", "plane", "", x, y, z, roll,
                                              pitch, yaw, "the plane stays as it was");
  }
}

void Volume::set_s0(double x, double y, double z, double roll, double pitch, double yaw)
{
  if (!plane_refused("set_s0", x, y, z, roll, pitch, yaw))
    s0 = Frame(mm_per_m * Vector3d(x, y, z), Rotation(roll, yaw, pitch));
}

void Volume::set_s1(double x, double y, double z, double roll, double pitch, double yaw)
{
  if (!plane_refused("set_s1", x, y, z, roll, pitch, yaw))
    s1 = Frame(mm_per_m * Vector3d(x, y, z), Rotation(roll, yaw, pitch));
}

namespace {
  // One value (z [m]) or exactly seven (x, y, z [mm], then the quaternion w, x, y, z, kept as
  // given): a 3 x 3 or 4 x 4 array is no frame of this form and is refused, not read in part.
  bool frame_from_matrix(const MatrixNd &m, Frame &frame, const char *operation)
  {
    constexpr int frame_values = 7;
    const double *v = m.data();
    if (m.size() == 1) {
      if (plane_refused(operation, 0.0, 0.0, v[0], 0.0, 0.0, 0.0))
        return false;
      frame = Frame(Vector3d(0.0, 0.0, mm_per_m * v[0]));
      return true;
    }
    if (m.size() != frame_values) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "Volume::" << operation << "() needs one value (z [m]) or seven values (x, y, z [mm] and the quaternion "
          << "w, x, y, z), not a " << m.rows() << " x " << m.cols() << " array\n";
      return false;
    }
    const bool finite = std::all_of(v, v + frame_values, [](double a) { return std::isfinite(a); });
    if (!finite || v[3] * v[3] + v[4] * v[4] + v[5] * v[5] + v[6] * v[6] == 0.0) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "Volume::" << operation << "(): the frame (" << v[0] << ", " << v[1] << ", " << v[2] << " mm; " << v[3]
          << ", " << v[4] << ", " << v[5] << ", " << v[6]
          << ") needs finite numbers and a quaternion of nonzero length; the plane stays as it was\n";
      return false;
    }
    frame = Frame::from_array(v);
    return true;
  }
}

void Volume::set_s0(const MatrixNd &m)
{
  Frame f;
  if (frame_from_matrix(m, f, "set_s0"))
    s0 = f;
}

void Volume::set_s1(const MatrixNd &m)
{
  Frame f;
  if (frame_from_matrix(m, f, "set_s1"))
    s1 = f;
}


double Volume::path_length_s0_s1() const
{
  // follow the placed reference paths from s0; each link used once
  double sum = 0.0;
  Frame at = s0;
  for (size_t links = 0; links < reference_paths.size(); ++links) {
    const auto next = std::find_if(reference_paths.begin(), reference_paths.end(),
                                   [&](const ReferencePath &r) { return same_plane(r.entrance, at); });
    if (next == reference_paths.end())
      break;
    sum += next->length;
    at = next->exit;
    if (same_plane(at, s1))
      return sum;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

double Volume::get_length() const
{
  if (!std::isnan(length))
    return length;
  // along the reference path of the lattices placed from s0 to s1 (the lattice's S), else straight
  const double along = path_length_s0_s1();
  if (!std::isnan(along))
    return along;
  const Vector3d d = s1.origin - s0.origin;
  return Quolvar::scaled_norm(d[0], d[1], d[2]) / mm_per_m;
}

// ---------------------------------------------------------------------------------------------
// field

std::pair<StaticVector<3>, StaticVector<3>> Volume::get_field(double x, double y, double z, double t) const
{
  return field_in_boxes(*this, x, y, z, t, nullptr);
}

void Volume::set_t0(double t0)
{
  for (const auto &entry : elements)
    if (auto field = dynamic_cast<TimeDependent_Field *>(entry.element.get()))
      field->set_t0(t0);
}

void Volume::unset_t0()
{
  for (const auto &entry : elements)
    if (auto field = dynamic_cast<TimeDependent_Field *>(entry.element.get()))
      field->unset_t0();
}

// ---------------------------------------------------------------------------------------------
// contents and queries

void Volume::clear()
{
  if (refuse_while_tracked("clear"))
    return;
  release_links();
  bpms.clear();
  elements.clear();
  transport_table.clear();
  beam_at_s0.clear();
  beam_at_s1.clear();
  tt_screens.clear();
  beam_at_screens.clear();
  beam_at_tt_screens.clear();
  lost_particles.clear();
  s0 = Frame();
  s1 = Frame();
  reference_paths.clear();
}

std::shared_ptr<Element> Volume::operator[](int i) const
{
  if (i < 0 || size_t(i) >= elements.size())
    throw std::out_of_range("error: index out of range");
  return elements[size_t(i)].element;
}

std::vector<std::shared_ptr<Element>> Volume::get_elements_by_name(const char *pattern) const
{
  std::vector<std::shared_ptr<Element>> result;
  if (!pattern)
    return result;
  for (const auto *list : {&elements, &bpms})
    for (const auto &entry : *list)
      if (entry.element && fnmatch(pattern, entry.element->get_name().c_str(), 0) == 0)
        result.push_back(entry.element);
  return result;
}

template <class T> std::vector<std::shared_ptr<T>> Volume::get_elements() const
{
  std::vector<std::shared_ptr<T>> result;
  for (const auto &entry : std::is_same_v<T, Bpm> ? bpms : elements)
    if (auto p = std::dynamic_pointer_cast<T>(entry.element))
      result.push_back(std::move(p));
  return result;
}

template <class T> unsigned long Volume::element_count() const
{
  unsigned long n = 0;
  for (const auto &entry : std::is_same_v<T, Bpm> ? bpms : elements)
    if (dynamic_cast<const T *>(entry.element.get()))
      ++n;
  return n;
}

#define QUOLVAR_VOLUME_QUERY(T)                                                                                 \
  template std::vector<std::shared_ptr<T>> Volume::get_elements<T>() const;                                     \
  template unsigned long Volume::element_count<T>() const;
QUOLVAR_VOLUME_QUERY(Element)
QUOLVAR_VOLUME_QUERY(Bpm)
QUOLVAR_VOLUME_QUERY(Corrector)
QUOLVAR_VOLUME_QUERY(SBend)
QUOLVAR_VOLUME_QUERY(Drift)
QUOLVAR_VOLUME_QUERY(RF_Field)
QUOLVAR_VOLUME_QUERY(Quadrupole)
QUOLVAR_VOLUME_QUERY(Multipole)
QUOLVAR_VOLUME_QUERY(Sextupole)
QUOLVAR_VOLUME_QUERY(Solenoid)
QUOLVAR_VOLUME_QUERY(Screen)
QUOLVAR_VOLUME_QUERY(Coil)
QUOLVAR_VOLUME_QUERY(TimeDependent_Field)
QUOLVAR_VOLUME_QUERY(Lattice)
QUOLVAR_VOLUME_QUERY(Volume)
#undef QUOLVAR_VOLUME_QUERY

std::vector<std::shared_ptr<Bpm>> Volume::get_bpms() const { return get_elements<Bpm>(); }
std::vector<std::shared_ptr<Corrector>> Volume::get_correctors() const { return get_elements<Corrector>(); }
std::vector<std::shared_ptr<SBend>> Volume::get_sbends() const { return get_elements<SBend>(); }
std::vector<std::shared_ptr<Drift>> Volume::get_drifts() const { return get_elements<Drift>(); }
std::vector<std::shared_ptr<RF_Field>> Volume::get_rf_elements() const { return get_elements<RF_Field>(); }
std::vector<std::shared_ptr<Quadrupole>> Volume::get_quadrupoles() const { return get_elements<Quadrupole>(); }
std::vector<std::shared_ptr<Multipole>> Volume::get_multipoles() const { return get_elements<Multipole>(); }
std::vector<std::shared_ptr<Sextupole>> Volume::get_sextupoles() const { return get_elements<Sextupole>(); }
std::vector<std::shared_ptr<Solenoid>> Volume::get_solenoids() const { return get_elements<Solenoid>(); }
std::vector<std::shared_ptr<Screen>> Volume::get_screens() const { return get_elements<Screen>(); }
std::vector<std::shared_ptr<Coil>> Volume::get_coils() const { return get_elements<Coil>(); }
unsigned long Volume::get_nbpms() const { return element_count<Bpm>(); }
unsigned long Volume::get_ncorrectors() const { return element_count<Corrector>(); }

std::vector<Bunch6d> Volume::get_bunch_at_screens() const
{
  std::vector<Bunch6d> result;
  for (const Beam &beam : beam_at_screens)
    if (!beam.empty())
      result.push_back(beam[0]);
  return result;
}

std::vector<Bunch6d> Volume::get_bunch_at_tt_screens() const
{
  std::vector<Bunch6d> result;
  for (const Beam &beam : beam_at_tt_screens)
    if (!beam.empty())
      result.push_back(beam[0]);
  return result;
}

MatrixNd Volume::get_lost_particles() const
{
  constexpr int columns = 11;
  MatrixNd M(Eigen::Index(lost_particles.size()), columns);
  Eigen::Index i = 0;
  for (const ParticleT &p : lost_particles) {
    const double row[columns] = {p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, p.t_lost, p.mass, p.Q, p.N, double(p.get_id())};
    for (int j = 0; j < columns; ++j)
      M(i, j) = row[j];
    ++i;
  }
  return M;
}

// ---------------------------------------------------------------------------------------------
// misalignment

void Volume::misalign(Element_3d &entry, double dx, double dy, double dz, double droll, double dpitch, double dyaw,
                      const std::string &reference)
{
  const Misalignment m = draw_misalignment(dx, dy, dz, droll, dpitch, dyaw);
  entry.offset.set_offsets(entry.element->get_length(), m.dx, m.dy, m.dz, m.roll, m.pitch, m.yaw, reference.c_str());
  entry.effective = entry.nominal * entry.offset;
}

template <class T> std::vector<Volume::Element_3d *> Volume::entries_of()
{
  std::vector<Element_3d *> result;
  for (auto *list : {&elements, &bpms})
    for (auto &entry : *list)
      if (dynamic_cast<const T *>(entry.element.get()))
        result.push_back(&entry);
  return result;
}

void Volume::scatter_elements(double dx, double dy, double dz, double droll, double dpitch, double dyaw,
                              const std::string &reference)
{
  for (auto *list : {&elements, &bpms})
    for (auto &entry : *list)
      misalign(entry, dx, dy, dz, droll, dpitch, dyaw, reference);
}

template <class T>
unsigned long Volume::scatter_elements(double dx, double dy, double dz, double droll, double dpitch, double dyaw,
                                       const std::string &reference)
{
  const auto entries = entries_of<T>();
  for (Element_3d *entry : entries)
    misalign(*entry, dx, dy, dz, droll, dpitch, dyaw, reference);
  return entries.size();
}

template <class T> unsigned long Volume::align_elements()
{
  const auto entries = entries_of<T>();
  for (Element_3d *entry : entries) {
    entry->offset.remove_offsets();
    entry->effective = entry->nominal;
  }
  return entries.size();
}

// Undoes scatter_elements(): both lists, monitors included.
void Volume::align_elements()
{
  for (auto *list : {&elements, &bpms})
    for (auto &entry : *list) {
      entry.offset.remove_offsets();
      entry.effective = entry.nominal;
    }
}

namespace {
  template <class F> bool with_volume_type_word(const std::string &type, bool align, F &&f)
  {
    return with_misalignment_type_word<Volume>(type, align, std::forward<F>(f));
  }

  void report_volume_type_not_found(const std::string &type)
  {
    Quolvar::warning() << "couldn't find elements of type '" << type << "' in the lattice\n";
  }
}

void Volume::scatter_elements(const std::string &type, double dx, double dy, double dz, double droll, double dpitch,
                              double dyaw, const std::string &reference)
{
  unsigned long found = 0;
  const bool known = with_volume_type_word(type, false, [&]<class T>() {
    found = scatter_elements<T>(dx, dy, dz, droll, dpitch, dyaw, reference);
  });
  if (!known || found == 0)
    report_volume_type_not_found(type);
}

void Volume::align_elements(const std::string &type)
{
  unsigned long found = 0;
  const bool known = with_volume_type_word(type, true, [&]<class T>() { found = align_elements<T>(); });
  if (!known || found == 0)
    report_volume_type_not_found(type);
}

// ---------------------------------------------------------------------------------------------
// visitors

void Volume::accept_(Visitor &v) { v.visit(this); }
void Volume::accept_(ConstVisitor &v) const { v.visit(this); }

void Volume::accept(Visitor &v)
{
  v.visit(this);
  for (auto &entry : elements) {
    if (v.should_stop())
      return;
    entry.element->accept_(v);
  }
}

void Volume::accept(ConstVisitor &v) const
{
  v.visit(this);
  for (const auto &entry : elements) {
    if (v.should_stop())
      return;
    static_cast<const Element &>(*entry.element).accept_(v);
  }
}

bool Volume::needs_autophase() const
{
  for (const auto &entry : elements)
    if (entry.element && entry.element->needs_autophase())
      return true;
  return false;
}
