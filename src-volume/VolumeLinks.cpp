// The volume's side of the links through which elements, lattices and visitors reach volumes
// without knowing their class.
#include "VolumeLinks.hh"

#include <cmath>
#include <limits>

#include "Bpm.hh"
#include "Lattice.hh"
#include "LatticeVisitors.hh"
#include "Screen.hh"
#include "Volume.hh"

namespace {
  // Volume frames are in millimetres, lattice S in metres; this converts between them.
  constexpr double mm_per_m = 1e3;

  // xp, yp [mrad] of a direction, and the spin turned by the same rotation (zero when the
  // anomalous moment is not set).
  void direction_to_slopes(Particle &p, const Vector3d &D)
  {
    // Slopes are ratios to the longitudinal component, so the length of D does not matter: D =
    // (0.002, 0, 1) gives xp = 2 mrad.
    p.xp = 1000.0 * D[0] / D[2];
    p.yp = 1000.0 * D[1] / D[2];
  }
}

// A visitor with no volume-specific handling treats a volume as a plain element.
void Visitor::visit(Volume *e) { visit(static_cast<Element *>(e)); }
void ConstVisitor::visit(const Volume *e) { visit(static_cast<const Element *>(e)); }

// The records of the screens of a volume, in placement order, at the S the volume gave them.
void ScreenCollector::visit(const Volume *volume)
{
  // In bunch mode only the first bunch of each record is kept and empty records are skipped; in
  // beam mode every record is kept, an empty one at S = 0.
  for (const Beam &record : volume->beam_at_screens) {
    if (bunch_mode) {
      if (record.empty())
        continue;
      bunches.push_back(record[0]);
      positions.push_back(record[0].get_S());
    } else {
      beams.push_back(record);
      positions.push_back(record.empty() ? 0.0 : record[0].get_S());
    }
  }
}

// Moves the time-domain particles lost in a volume entry into this lattice's list: positions
// through the entry's offset, S_lost along the lattice, t the time of the loss.
void Lattice::collect_lost_from_nested_volume(Beam &, Element_3d &entry)
{
  // Entries that hold no volume are left alone.
  auto volume = dynamic_cast<Volume *>(entry.element.get());
  if (!volume)
    return;
  const Offset &o = entry.offset;
  for (const ParticleT &q : volume->lost_particles) {
    Particle p;
    // The offset carries the volume-frame position into the lattice frame; its z, in millimetres,
    // becomes S_lost in metres.
    const Vector3d P = o * Vector3d(q.X, q.Y, q.Z);
    p.x = P[0];
    p.y = P[1];
    p.S_lost = P[2] / mm_per_m;
    p.t = q.t_lost;
    p.Pc = Quolvar::scaled_norm(q.Px, q.Py, q.Pz);
    p.mass = q.mass;
    p.Q = q.Q;
    p.N = q.N;
    p.lifetime = q.lifetime;
    p.set_id(q.get_id());
    p.set_pdg_id(q.get_pdg_id());
    p.anomalous_magnetic_moment = q.anomalous_magnetic_moment;
    // Only the rotation acts on the momentum, since a direction takes no translation.
    direction_to_slopes(p, o.rotation * Vector3d(q.Px, q.Py, q.Pz));
    // Spin is carried over only when the anomalous moment is set (not NaN).
    if (!std::isnan(q.anomalous_magnetic_moment)) {
      const Vector3d S = o.rotation * Vector3d(q.Sx, q.Sy, q.Sz);
      p.Sx = S[0], p.Sy = S[1], p.Sz = S[2];
    }
    lost_particles.push_back(p);
  }
  // The list is emptied so that a later call does not copy the same losses again.
  volume->lost_particles.clear();
}

namespace volume_links {
  bool is_volume(const Element *element) { return dynamic_cast<const Volume *>(element) != nullptr; }

  bool placed_elements(const Element *element, bool monitors, std::vector<std::shared_ptr<Element>> &out)
  {
    auto volume = dynamic_cast<const Volume *>(element);
    if (!volume)
      return false;
    // monitors selects the BPM list instead of the element list; empty slots are skipped, and true
    // means only that the element is a volume, even if nothing was added.
    for (const auto &entry : monitors ? volume->bpms : volume->elements)
      if (entry.element)
        out.push_back(entry.element);
    return true;
  }

  std::list<ParticleT> take_lost_particles(Element *element)
  {
    std::list<ParticleT> result;
    // The swap leaves the volume's list empty; a non-volume gives an empty list.
    if (auto volume = dynamic_cast<Volume *>(element))
      result.swap(volume->lost_particles);
    return result;
  }

  bool set_offsets(Volume &volume, const Element *element, double dx, double dy, double dz, double roll, double pitch,
                   double yaw, const std::string &reference)
  {
    bool found = false;
    // Both lists are searched and every entry holding the element is updated; effective is
    // recomputed as nominal times the new offset so the two stay consistent.
    for (auto *list : {&volume.elements, &volume.bpms})
      for (auto &entry : *list)
        if (entry.element.get() == element) {
          entry.offset.set_offsets(element->get_length(), dx, dy, dz, roll, pitch, yaw, reference.c_str());
          entry.effective = entry.nominal * entry.offset;
          found = true;
        }
    return found;
  }

  bool set_offsets(Volume &volume, const Element *element, const Frame &offset)
  {
    bool found = false;
    for (auto *list : {&volume.elements, &volume.bpms})
      for (auto &entry : *list)
        if (entry.element.get() == element) {
          entry.offset = Offset(offset);
          entry.effective = entry.nominal * entry.offset;
          found = true;
        }
    return found;
  }

  bool get_offsets(const Volume &volume, const Element *element, Frame &effective)
  {
    bool found = false;
    for (const auto *list : {&volume.elements, &volume.bpms})
      for (const auto &entry : *list)
        if (entry.element.get() == element) {
          // If the element sits in several entries, the last one found sets the result.
          effective = entry.effective;
          found = true;
        }
    return found;
  }

  bool remove(Volume &volume, const Element *element)
  {
    // A volume being tracked refuses structural changes.
    if (volume.refuse_while_tracked("remove"))
      return false;
    for (auto *list : {&volume.elements, &volume.bpms})
      for (auto it = list->begin(); it != list->end(); ++it)
        if (it->element.get() == element) {
          // Only the first matching entry is removed; returning at once avoids using the iterator
          // that erase invalidated.
          list->erase(it);
          return true;
        }
    return false;
  }

  // The entry keeps its frames; its length and Boundless flag follow the new element.
  bool replace(Volume &volume, const Element *element, const std::shared_ptr<Element> &replacement)
  {
    if (!replacement || volume.refuse_while_tracked("replace"))
      return false;
    for (auto *list : {&volume.elements, &volume.bpms})
      for (auto &entry : *list)
        if (entry.element.get() == element) {
          // The replacement is linked to this volume and takes over the old element's name when it
          // is a different object.
          replacement->parent_volume = &volume;
          if (replacement.get() != element)
            replacement->set_name(element->get_name());
          entry.element = replacement;
          entry.length_mm = mm_per_m * replacement->get_length();
          entry.boundless = boundless_in_volume(*replacement);
          return true;
        }
    return false;
  }

  double get_S(const Volume &volume, const Element *element)
  {
    // Element S is the volume's entrance S plus the z of its nominal origin in the s0 frame,
    // converted to metres; NaN when the element is not placed here.
    const double S_v = volume.get_S("entrance");
    for (const auto *list : {&volume.elements, &volume.bpms})
      for (const auto &entry : *list)
        if (entry.element.get() == element)
          return S_v + (entry.nominal.origin / volume.s0)[2] / mm_per_m;
    return std::numeric_limits<double>::quiet_NaN();
  }
}

// Volumes nested at any depth are included.
std::vector<std::shared_ptr<Volume>> Lattice::get_volumes() const { return recursive_get_elements<Volume>(); }
