// The placement operations of an element, carried out on the entries of the lattice that holds
// it, or on the entries of the volume that holds it (through the volume's links).
#include <cmath>
#include <limits>

#include "Element.hh"
#include "Frame.hh"
#include "Lattice.hh"
#include "Misalignment.hh"
#include "VolumeLinks.hh"
#include "messages.hh"

namespace {
  // True for an element in a lattice; otherwise the refusal line, an argument error.
  bool in_lattice(const Lattice *lattice, const char *refusal)
  {
    if (lattice)
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument) << refusal;
    return false;
  }

  // Applies f to each entry of the lattice that holds the element (it may stand there more
  // than once).
  template <class F>
  void for_each_entry_of(Lattice &lattice, const Element *element, F f)
  {
    for (auto it = lattice.find_element(element); it != lattice.get_entries().end();) {
      f(*it);
      for (++it; it != lattice.get_entries().end() && it->element.get() != element; ++it)
        ;
    }
  }
}

void Element::set_offsets(double dx, double dy, double dz, double roll, double pitch, double yaw,
                          const std::string &reference)
{
  if (!parent_lattice && parent_volume) {
    volume_links::set_offsets(*parent_volume, this, dx, dy, dz, roll, pitch, yaw, reference);
    return;
  }
  if (!in_lattice(parent_lattice,
                  "Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n"))
    return;
  for_each_entry_of(*parent_lattice, this, [&](Lattice::Element_3d &entry) {
    entry.offset.set_offsets(get_length(), dx, dy, dz, roll, pitch, yaw, reference.c_str());
  });
}

void Element::set_offsets(const Frame &offset)
{
  if (!parent_lattice && parent_volume) {
    volume_links::set_offsets(*parent_volume, this, offset);
    return;
  }
  if (!in_lattice(parent_lattice,
                  "Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n"))
    return;
  for_each_entry_of(*parent_lattice, this, [&](Lattice::Element_3d &entry) { entry.offset = Offset(offset); });
}

// Seven values in a row or a column (x, y, z [mm], then the quaternion w, x, y, z): a table of
// several rows and columns (a 4 x 4 transform, an n x 7 table of offsets) holds no such row and
// is refused, as are values that are not finite numbers or a quaternion of no length (every
// particle through the element would be lost).
void Element::set_offsets(const MatrixNd &offset)
{
  constexpr int frame_values = 7;
  if (offset.size() < frame_values || (offset.rows() > 1 && offset.cols() > 1)) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Element::set_offsets() requires seven values: x, y, z [mm] and the quaternion w, x, y, z (not a "
        << offset.rows() << " x " << offset.cols() << " array)\n";
    return;
  }
  const double *v = offset.data();
  bool finite = true;
  for (int i = 0; i < frame_values; ++i)
    finite = finite && std::isfinite(v[i]);
  if (!finite || v[3] * v[3] + v[4] * v[4] + v[5] * v[5] + v[6] * v[6] == 0.0) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Element::set_offsets(): the offset (" << v[0] << ", " << v[1] << ", " << v[2] << " mm; " << v[3] << ", "
        << v[4] << ", " << v[5] << ", " << v[6] << ") needs finite numbers and a quaternion of nonzero length\n";
    return;
  }
  set_offsets(Frame::from_array(v));
}

void Element::scatter_element(double sdx, double sdy, double sdz, double sroll, double spitch, double syaw,
                              const std::string &reference)
{
  const Misalignment m = draw_misalignment(sdx, sdy, sdz, sroll, spitch, syaw);
  set_offsets(m.dx, m.dy, m.dz, m.roll, m.pitch, m.yaw, reference);
}

Frame Element::get_offsets() const
{
  Frame result;
  if (!parent_lattice && parent_volume) {
    volume_links::get_offsets(*parent_volume, this, result);
    return result;
  }
  if (!in_lattice(parent_lattice,
                  "Element::get_offsets() can be used only for elements placed in a Lattice or in a Volume.\n"))
    return result;
  for (const auto &entry : parent_lattice->get_entries())
    if (entry.element.get() == this)
      result = entry.offset;
  return result;
}

void Element::remove()
{
  if (!parent_lattice && parent_volume) {
    volume_links::remove(*parent_volume, this);
    return;
  }
  if (!in_lattice(parent_lattice,
                  "Element::remove() can be called only for elements placed in a Lattice or in a Volume.\n"))
    return;
  parent_lattice->remove_element(this);
}

void Element::replace_with(std::shared_ptr<Element> element)
{
  if (!parent_lattice && parent_volume) {
    volume_links::replace(*parent_volume, this, element);
    return;
  }
  if (!in_lattice(parent_lattice, "Element::replace_with() can be called only for elements placed in a Lattice.\n"))
    return;
  parent_lattice->replace_element(this, std::move(element));
}

void Element::insert_ref(std::shared_ptr<Element> element, double dx, double dy, double dz, double roll, double pitch,
                         double yaw, const std::string &reference)
{
  if (!in_lattice(parent_lattice, "Element::insert() can be called only for elements placed in a Lattice.\n"))
    return;
  parent_lattice->insert_element(this, std::move(element), dx, dy, dz, roll, pitch, yaw, reference);
}

void Element::insert_ref_after(std::shared_ptr<Element> element, double dx, double dy, double dz, double roll,
                               double pitch, double yaw, const std::string &reference)
{
  if (!in_lattice(parent_lattice, "Element::insert_after() can be called only for elements placed in a Lattice.\n"))
    return;
  parent_lattice->insert_element_after(this, std::move(element), dx, dy, dz, roll, pitch, yaw, reference);
}

void Element::insert(std::shared_ptr<const Element> element, double dx, double dy, double dz, double roll,
                     double pitch, double yaw, const std::string &reference)
{
  if (!in_lattice(parent_lattice, "Element::insert() can be called only for elements placed in a Lattice.\n"))
    return;
  if (element)
    insert_ref(element->clone(), dx, dy, dz, roll, pitch, yaw, reference);
}

void Element::insert_after(std::shared_ptr<const Element> element, double dx, double dy, double dz, double roll,
                           double pitch, double yaw, const std::string &reference)
{
  if (!in_lattice(parent_lattice, "Element::insert_after() can be called only for elements placed in a Lattice.\n"))
    return;
  if (element)
    insert_ref_after(element->clone(), dx, dy, dz, roll, pitch, yaw, reference);
}

double Element::get_S(const std::string &where) const
{
  double S;
  if (parent_volume) {
    S = volume_links::get_S(*parent_volume, this);
  } else if (!parent_lattice) {
    return std::numeric_limits<double>::quiet_NaN();
  } else {
    S = lattice_S();
  }
  if (where == "center")
    S += 0.5 * get_length();
  else if (where == "exit")
    S += get_length();
  return S;
}

double Element::lattice_S() const
{
  const Lattice *outer = parent_lattice;
  // climb to the outermost lattice; a parent chain that loops back stops where it closes
  for (size_t depth = 0; outer->parent_lattice && outer->parent_lattice != outer && depth < 1024; ++depth)
    outer = outer->parent_lattice;
  return outer->survey_S(this);
}
