/*
 * Tracks a part of a shared lattice by giving the lattice a first and last element for the length
 * of one call. LatticeRangeAccess, a friend of Lattice, writes the two range members. track and
 * autophase set the range, call the lattice, and clear the range again through a scope guard, on
 * return or on an exception. The constructor only reports a bad lattice or element and keeps the
 * members anyway, so each call checks for a null lattice itself.
 */
#include "Lattice_view.hh"

#include <limits>

#include "messages.hh"

// Sets or clears the lattice's range (a friend of Lattice).
struct LatticeRangeAccess {
  static void set(Lattice &l, std::shared_ptr<Element> first, std::shared_ptr<Element> last)
  {
    // Passing two nulls clears the range, which is how the scope guards end each call.
    l.last_element = std::move(last);
    l.first_element = std::move(first);
  }
};

Lattice_view::Lattice_view(std::shared_ptr<Lattice> l, std::shared_ptr<Element> start, std::shared_ptr<Element> end)
  : lattice(std::move(l)), start_element(std::move(start)), end_element(std::move(end))
{
  // Only the first problem found is reported, and the view is built with the given members all the
  // same.
  if (!lattice) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "invalid lattice" << std::endl;
  } else if (lattice->find_element(start_element.get()) == lattice->get_entries().end()) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "cannot find start element in lattice" << std::endl;
  } else if (lattice->find_element(end_element.get()) == lattice->get_entries().end()) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "cannot find end element in lattice" << std::endl;
  }
}

// The two elements are released before the lattice.
Lattice_view::~Lattice_view()
{
  end_element.reset();
  start_element.reset();
  lattice.reset();
}

// The beam is taken by value, so the caller's beam is left as it was and the tracked copy is
// returned.
Beam Lattice_view::track(Beam beam)
{
  if (!lattice)
    return Beam();
  // The guard is declared before the range is set, so the range is cleared to null after the call,
  // not set back to whatever it was before.
  struct Scope {
    Lattice &l;
    ~Scope() { LatticeRangeAccess::set(l, nullptr, nullptr); }
  } scope{*lattice};
  LatticeRangeAccess::set(*lattice, start_element, end_element);
  return lattice->track(std::move(beam));
}

Bunch6d Lattice_view::track(const Bunch6d &bunch)
{
  Beam out = track(Beam(bunch));
  // Only the first bunch of the tracked beam comes back.
  return out.empty() ? Bunch6d() : out[0];
}

double Lattice_view::autophase(const Bunch6d &bunch)
{
  if (!lattice)
    return std::numeric_limits<double>::quiet_NaN();
  struct Scope {
    Lattice &l;
    ~Scope() { LatticeRangeAccess::set(l, nullptr, nullptr); }
  } scope{*lattice};
  LatticeRangeAccess::set(*lattice, start_element, end_element);
  return lattice->autophase(bunch);
}

// No range is set here: the lattice returns the table of its last tracking, whatever range that
// tracking had.
std::vector<MatrixNd> Lattice_view::get_transport_table(const char *format) const
{
  if (!lattice)
    return {};
  return lattice->get_transport_table(format);
}
