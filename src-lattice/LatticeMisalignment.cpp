// Random misalignment, realignment and the offset table of the entries of a lattice.
#include "MisalignmentTypeWords.hh"
#include "Bpm.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Misalignment.hh"
#include "Multipole.hh"
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "RF_Field.hh"
#include "SBend.hh"
#include "Sextupole.hh"
#include "Solenoid.hh"

namespace {
  // Each offset row holds these seven numbers in this order; get_elements_offsets writes them and
  // set_elements_offsets checks the width and reads them back in the same order, so both must
  // change together.
  constexpr int offset_columns = 7;  // x0, y0, z0 [mm], quaternion w, x, y, z

  // Replaces the entry's offset by one random misalignment (widths [mm], [mrad]).
  void scatter_entry(Lattice::Element_3d &entry, double dx, double dy, double dz, double roll, double pitch,
                     double yaw, const std::string &reference)
  {
    const Misalignment m = draw_misalignment(dx, dy, dz, roll, pitch, yaw);
    // The element's length and the reference string go to set_offsets just as place() passes them
    // when an entry is first placed, so a scattered offset is built the same way as a placement
    // offset.
    entry.offset.set_offsets(entry.element->get_length(), m.dx, m.dy, m.dz, m.roll, m.pitch, m.yaw,
                             reference.c_str());
  }

  // This is used both when the type word is unknown and when a known word matches no entry, so
  // both cases give the same message.
  void report_type_not_found(const std::string &type)
  {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "couldn't find elements of type '" << type << "' in the lattice\n";
  }

  // Stands for the class Volume, which this layer does not see: its entries are told by the
  // volume's link.
  struct PlacedVolume;

  // This passes the align flag through unchanged. Callers treat the returned bool as "the word was
  // recognised", and their callback is then run with the matching type.
  template <class F> bool with_type_word(const std::string &type, bool align, F &&f)
  {
    return with_misalignment_type_word<PlacedVolume>(type, align, std::forward<F>(f));
  }
}

// The walk is depth first. An entry is listed before the contents of its nested lattice, so with T
// = Lattice a nested lattice comes first and its own nested lattices follow it. The result points
// into the `elements` vectors, so any insert or erase in those lattices can leave the pointers
// dangling.
template <class T> std::vector<Lattice::Element_3d *> Lattice::recursive_get_elements_3d()
{
  std::vector<Element_3d *> result;
  for (auto &entry : elements) {
    if (!entry.element)
      continue;
    // dynamic_cast also accepts classes derived from T, so a subclass element is counted under its
    // base type.
    if (dynamic_cast<T *>(entry.element.get()))
      result.push_back(&entry);
    if (auto nested = dynamic_cast<Lattice *>(entry.element.get())) {
      auto sub = nested->recursive_get_elements_3d<T>();
      result.insert(result.end(), sub.begin(), sub.end());
    }
  }
  return result;
}

// The entries holding a volume, depth first through nested lattices (volumes as whole entries).
template <> std::vector<Lattice::Element_3d *> Lattice::recursive_get_elements_3d<PlacedVolume>()
{
  std::vector<Element_3d *> result;
  for (auto &entry : elements) {
    if (!entry.element)
      continue;
    // Volumes are recognised through the link test rather than a cast, because this layer has no
    // Volume type to cast to.
    if (volume_links::is_volume(entry.element.get()))
      result.push_back(&entry);
    if (auto nested = dynamic_cast<Lattice *>(entry.element.get())) {
      auto sub = nested->recursive_get_elements_3d<PlacedVolume>();
      result.insert(result.end(), sub.begin(), sub.end());
    }
  }
  return result;
}

template <class T>
size_t Lattice::scatter_elements(double dx, double dy, double dz, double roll, double pitch, double yaw,
                                 const std::string &reference)
{
  // The count is returned so that the string overload can tell a recognised type with no entries
  // apart from a successful scatter.
  const auto entries = recursive_get_elements_3d<T>();
  for (Element_3d *entry : entries)
    scatter_entry(*entry, dx, dy, dz, roll, pitch, yaw, reference);
  return entries.size();
}

// The template bodies are defined only in this file, so each type that other files call with is
// instantiated explicitly here.
#define QUOLVAR_LATTICE_TYPED_ENTRY_WALKS(T)                                                                      \
  template std::vector<Lattice::Element_3d *> Lattice::recursive_get_elements_3d<T>();                           \
  template size_t Lattice::scatter_elements<T>(double, double, double, double, double, double, const std::string &);
QUOLVAR_LATTICE_TYPED_ENTRY_WALKS(Bpm)
QUOLVAR_LATTICE_TYPED_ENTRY_WALKS(SBend)
QUOLVAR_LATTICE_TYPED_ENTRY_WALKS(Drift)
QUOLVAR_LATTICE_TYPED_ENTRY_WALKS(Lattice)
QUOLVAR_LATTICE_TYPED_ENTRY_WALKS(Sextupole)
QUOLVAR_LATTICE_TYPED_ENTRY_WALKS(Multipole)
QUOLVAR_LATTICE_TYPED_ENTRY_WALKS(Corrector)
QUOLVAR_LATTICE_TYPED_ENTRY_WALKS(Quadrupole)
QUOLVAR_LATTICE_TYPED_ENTRY_WALKS(Solenoid)
QUOLVAR_LATTICE_TYPED_ENTRY_WALKS(RF_Field)
#undef QUOLVAR_LATTICE_TYPED_ENTRY_WALKS

void Lattice::scatter_elements(const std::string &type, double dx, double dy, double dz, double roll, double pitch,
                               double yaw, const std::string &reference)
{
  size_t found = 0;
  // `found` stays 0 if the callback never runs. A recognised word whose type has no entry in the
  // lattice is therefore reported just like an unknown word.
  const bool known = with_type_word(type, false, [&]<class T>() {
    found = scatter_elements<T>(dx, dy, dz, roll, pitch, yaw, reference);
  });
  if (!known || found == 0)
    report_type_not_found(type);
}

void Lattice::scatter_elements(double dx, double dy, double dz, double roll, double pitch, double yaw,
                               const std::string &reference)
{
  // The untyped walk includes the entries of nested lattices themselves, so a nested lattice
  // receives its own random offset and so does each of its contents.
  for (Element_3d *entry : recursive_get_elements_3d())
    scatter_entry(*entry, dx, dy, dz, roll, pitch, yaw, reference);
}

void Lattice::align_elements(const std::string &type)
{
  // "drift" is not a word of realignment: a drift has no alignment of its own to restore.
  size_t found = 0;
  const bool known = with_type_word(type, true, [&]<class T>() {
    const auto entries = recursive_get_elements_3d<T>();
    for (Element_3d *entry : entries)
      entry->offset.remove_offsets();
    found = entries.size();
  });
  if (!known || found == 0)
    report_type_not_found(type);
}

void Lattice::align_elements()
{
  for (Element_3d *entry : recursive_get_elements_3d())
    entry->offset.remove_offsets();
}

MatrixNd Lattice::get_elements_offsets() const
{
  // The rows follow the depth-first walk order. For example, [A, L2[B, C], D] gives five rows: A,
  // L2, B, C, D.
  const auto entries = recursive_get_elements_3d();
  MatrixNd M(entries.size(), offset_columns);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Offset &o = entries[i]->offset;
    M.row(Eigen::Index(i)) << o.origin[0], o.origin[1], o.origin[2], o.rotation.w, o.rotation.x, o.rotation.y,
        o.rotation.z;
  }
  return M;
}

void Lattice::set_elements_offsets(const MatrixNd &M)
{
  const auto entries = recursive_get_elements_3d();
  // A table fits only a lattice with the same structure it was read from. On a row or column
  // mismatch no offset is changed.
  if (size_t(M.rows()) != entries.size() || M.cols() != offset_columns) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "expected a 7-column matrix with as many rows as elements in the lattice.\n";
    return;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    Offset &o = entries[i]->offset;
    const Eigen::Index r = Eigen::Index(i);
    o.origin = Vector3d(M(r, 0), M(r, 1), M(r, 2));
    o.rotation.w = M(r, 3), o.rotation.x = M(r, 4), o.rotation.y = M(r, 5), o.rotation.z = M(r, 6);
  }
}
