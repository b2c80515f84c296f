// A lattice's placement of its elements: appending, inserting, removing and finding them, and
// where they sit along the line.
#include "Lattice.hh"

#include <fnmatch.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "KahanSum.hh"
#include "ParameterChecks.hh"
#include "messages.hh"

bool Lattice::contains(const Lattice *lattice) const
{
  // A lattice counts as containing itself. The search then goes through every nesting depth, and
  // refuse_cycle relies on this.
  if (lattice == this)
    return true;
  for (const auto &entry : elements)
    if (auto nested = dynamic_cast<const Lattice *>(entry.element.get()))
      if (nested->contains(lattice))
        return true;
  return false;
}

bool Lattice::refuse_while_tracked(const char *operation) const
{
  // passes_running is above 0 while a pass is in progress. Every method that edits `elements`
  // checks this first, and a true return (after the error) lets the caller stop in one expression.
  if (passes_running == 0)
    return false;
  Quolvar::error(Quolvar::ErrorKind::Runtime)
    << "Lattice::" << operation
    << "() is refused while the lattice is being tracked (called from an element or a callback of that tracking)\n";
  return true;
}

// A lattice placed inside itself, directly or through its nested lattices, would make the beam
// line infinite: refused with an error line.
bool Lattice::refuse_cycle(const Element *element, const char *operation) const
{
  auto lattice = dynamic_cast<const Lattice *>(element);
  // This checks whether the candidate already holds this lattice. For example, B.append_ref(B) is
  // refused, and so is B.append_ref(A) when A already contains B.
  if (lattice && lattice->contains(this)) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Lattice::" << operation << "() cannot place a lattice inside itself\n";
    return true;
  }
  return false;
}

void Lattice::place(std::vector<Element_3d>::iterator where, std::shared_ptr<Element> element, double dx, double dy,
                    double dz, double roll, double pitch, double yaw, const std::string &reference)
{
  // an offset that is not made of finite numbers would give NaN coordinates: nothing is placed
  if (!ParameterChecks::finite_placement("Lattice: ", "placement", "d", dx, dy, dz, roll, pitch, yaw,
                                         "nothing is placed"))
    return;
  element->parent_lattice = this;
  Offset offset;
  // get_length is read here, before the element is moved into the entry on the next line; after
  // the move the pointer would be empty.
  offset.set_offsets(element->get_length(), dx, dy, dz, roll, pitch, yaw, reference.c_str());
  // Inserting into the vector can invalidate pointers returned by recursive_get_elements_3d.
  elements.insert(where, Element_3d{offset, std::move(element)});
}

void Lattice::append_ref(std::shared_ptr<Element> element, double dx, double dy, double dz, double roll, double pitch,
                         double yaw, const std::string &reference)
{
  if (!element || refuse_while_tracked("append_ref") || refuse_cycle(element.get(), "append_ref"))
    return;
  // The element is shared, not copied. If the same object is placed in several lattices,
  // parent_lattice names the one it was placed into last.
  place(elements.end(), std::move(element), dx, dy, dz, roll, pitch, yaw, reference);
}

void Lattice::append(std::shared_ptr<const Element> element, double dx, double dy, double dz, double roll,
                     double pitch, double yaw, const std::string &reference)
{
  if (!element || refuse_while_tracked("append"))
    return;
  // A clone is placed, so later changes to the caller's element do not reach the lattice. The
  // cycle check is run on the clone inside append_ref.
  append_ref(element->clone(), dx, dy, dz, roll, pitch, yaw, reference);
}

bool Lattice::insert_element(const Element *position, std::shared_ptr<Element> element, double dx, double dy,
                             double dz, double roll, double pitch, double yaw, const std::string &reference)
{
  if (refuse_while_tracked("insert"))
    return false;
  // find_element searches only this lattice's own entries, so a position inside a nested lattice
  // is not found and the call returns false.
  auto it = find_element(position);
  if (it == elements.end() || !element || refuse_cycle(element.get(), "insert_element"))
    return false;
  place(it, std::move(element), dx, dy, dz, roll, pitch, yaw, reference);
  return true;
}

bool Lattice::insert_element_after(const Element *position, std::shared_ptr<Element> element, double dx, double dy,
                                   double dz, double roll, double pitch, double yaw, const std::string &reference)
{
  if (refuse_while_tracked("insert_after"))
    return false;
  auto it = find_element(position);
  if (it == elements.end() || !element || refuse_cycle(element.get(), "insert_element_after"))
    return false;
  // it + 1 equals end() when the position is the last entry, and the element is then appended.
  place(it + 1, std::move(element), dx, dy, dz, roll, pitch, yaw, reference);
  return true;
}

void Lattice::insert_ref(std::shared_ptr<Lattice> lattice)
{
  if (!lattice || refuse_while_tracked("insert_ref"))
    return;
  // The copy lets insert_ref(self) work without reading the vector while it grows. Every entry is
  // checked before any is added, so a refused cycle leaves this lattice unchanged.
  const std::vector<Element_3d> snapshot = lattice->elements;  // the other lattice may be this one
  for (const auto &entry : snapshot)
    if (refuse_cycle(entry.element.get(), "insert_ref"))
      return;
  for (const auto &entry : snapshot) {
    entry.element->parent_lattice = this;
    // Entries share their elements with the other lattice, whose elements now report this lattice
    // as their parent.
    elements.push_back(entry);
  }
}

void Lattice::insert(std::shared_ptr<const Lattice> lattice)
{
  if (!lattice || refuse_while_tracked("insert"))
    return;
  // The snapshot also covers inserting a lattice into itself. Offsets are copied as they are, and
  // each element is cloned.
  const std::vector<Element_3d> snapshot = lattice->elements;
  for (const auto &entry : snapshot) {
    auto copy = entry.element->clone();
    copy->parent_lattice = this;
    elements.push_back({entry.offset, std::move(copy)});
  }
}

bool Lattice::remove_element(const Element *element)
{
  if (refuse_while_tracked("remove"))
    return false;
  auto it = find_element(element);
  if (it == elements.end())
    return false;
  elements.erase(it);
  return true;
}

bool Lattice::replace_element(const Element *old_element, std::shared_ptr<Element> new_element)
{
  if (refuse_while_tracked("replace"))
    return false;
  auto it = find_element(old_element);
  if (it == elements.end() || !new_element || refuse_cycle(new_element.get(), "replace_element"))
    return false;
  new_element->parent_lattice = this;
  // The new element takes over the old one's name, and the entry keeps its offset because only the
  // element pointer changes.
  if (new_element.get() != old_element)
    new_element->name = old_element->name;
  it->element = std::move(new_element);
  return true;
}

std::vector<Lattice::Element_3d>::iterator Lattice::find_element(const Element *element)
{
  // This is a linear search over top-level entries only. An element placed twice is found at its
  // first position.
  for (auto it = elements.begin(); it != elements.end(); ++it)
    if (it->element.get() == element)
      return it;
  return elements.end();
}

std::vector<Lattice::Element_3d>::const_iterator Lattice::find_element(const Element *element) const
{
  for (auto it = elements.begin(); it != elements.end(); ++it)
    if (it->element.get() == element)
      return it;
  return elements.end();
}

std::shared_ptr<Element> Lattice::operator[](int index) const
{
  // Only top-level entries are counted; a nested lattice occupies one index.
  if (index < 0 || size_t(index) >= elements.size())
    throw std::out_of_range("error: index out of range");
  return elements[size_t(index)].element;
}

std::vector<std::shared_ptr<Element>> Lattice::get_elements_by_name(const char *pattern)
{
  std::vector<std::shared_ptr<Element>> result;
  for (const auto &entry : elements) {
    // The pattern follows fnmatch shell wildcards with no flags. A nested lattice can match
    // itself, and its contents are then searched too.
    if (fnmatch(pattern, entry.element->name.c_str(), 0) == 0)
      result.push_back(entry.element);
    if (auto nested = std::dynamic_pointer_cast<Lattice>(entry.element)) {
      auto sub = nested->get_elements_by_name(pattern);
      result.insert(result.end(), sub.begin(), sub.end());
    }
  }
  return result;
}

std::vector<const Element *> Lattice::get_elements_by_name(const char *pattern) const
{
  std::vector<const Element *> result;
  for (const auto &entry : elements) {
    if (fnmatch(pattern, entry.element->name.c_str(), 0) == 0)
      result.push_back(entry.element.get());
    if (auto nested = dynamic_cast<const Lattice *>(entry.element.get())) {
      auto sub = nested->get_elements_by_name(pattern);
      result.insert(result.end(), sub.begin(), sub.end());
    }
  }
  return result;
}

std::vector<Lattice::Element_3d *> Lattice::recursive_get_elements_3d()
{
  std::vector<Element_3d *> result;
  for (auto &entry : elements) {
    // Nested lattice entries are listed before their contents, which gives the same order as the
    // templated walk.
    result.push_back(&entry);
    if (auto nested = dynamic_cast<Lattice *>(entry.element.get())) {
      auto sub = nested->recursive_get_elements_3d();
      result.insert(result.end(), sub.begin(), sub.end());
    }
  }
  return result;
}

std::vector<const Lattice::Element_3d *> Lattice::recursive_get_elements_3d() const
{
  std::vector<const Element_3d *> result;
  for (const auto &entry : elements) {
    result.push_back(&entry);
    if (auto nested = dynamic_cast<const Lattice *>(entry.element.get())) {
      auto sub = static_cast<const Lattice *>(nested)->recursive_get_elements_3d();
      result.insert(result.end(), sub.begin(), sub.end());
    }
  }
  return result;
}

// The result is the summed length of every non-lattice element visited before the target, that is
// the target's entrance, with offsets ignored. For example, in [D1 1 m, L2[Q 0.5 m, D2 2 m], M],
// D2 is at 1.5 and M at 3.5.
double Lattice::survey_S(const Element *element) const
{
  // depth first in visiting order; a nested lattice's length is the sum of its contents
  struct Walk {
    const Element *target;
    // Compensated summation keeps the rounding error from growing with the number of lengths
    // added.
    KahanSum S;
    bool found = false;
    void operator()(const Lattice &lattice)
    {
      for (const auto &entry : lattice.elements) {
        // This stops the outer loops once a nested call has found the target, so nothing after it
        // is added.
        if (found)
          return;
        // A nested lattice that is itself the target is matched here, before its contents are
        // summed.
        if (entry.element.get() == target) {
          found = true;
          return;
        }
        if (auto nested = dynamic_cast<const Lattice *>(entry.element.get()))
          (*this)(*nested);
        else
          S += entry.element->get_length();
      }
    }
  } walk{element};
  walk(*this);
  // an element this lattice does not hold has no place along it
  return walk.found ? walk.S.compensated() : std::numeric_limits<double>::quiet_NaN();
}

