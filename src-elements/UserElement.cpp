/*
 * Tracks each bunch of a beam through an element whose motion is left to a subclass: track_beam
 * hands every bunch to the overridable track or btrack, then shifts its S by the length. The base
 * track and btrack only report a runtime error.
 */
#include "UserElement.hh"

#include "Quolvar.hh"

TransportTable UserElement::track_beam(Beam &beam, bool backward, const MediumContext & /*medium*/)
{
  for (auto &bunch : beam) {
    if (backward) {
      btrack(bunch);
      // S moves after the bunch is tracked, so btrack sees the bunch at its exit position.
      bunch.S -= length;
    } else {
      track(bunch);
      bunch.S += length;
    }
  }
  return TransportTable();
}

std::shared_ptr<Element> UserElement::clone() const
{
  auto copy = std::make_shared<UserElement>(length);
  static_cast<Element &>(*copy) = static_cast<const Element &>(*this);  // binds the effect clones
  return copy;
}

void UserElement::track(Bunch6d &) { Quolvar::error(Quolvar::ErrorKind::Runtime) << "track(Bunch6d) must be overridden in UserElement subclass\n"; }
void UserElement::btrack(Bunch6d &) { Quolvar::error(Quolvar::ErrorKind::Runtime) << "btrack(Bunch6d) must be overridden in UserElement subclass\n"; }

std::pair<StaticVector<3>, StaticVector<3>> UserField::get_field(double, double, double, double) const
{
  return {StaticVector<3>(), StaticVector<3>()};
}
