// Elements and fields that code outside the library defines. UserElement leaves the tracking of
// each bunch entirely to its subclass (track forward, btrack backward) and only moves the bunch
// position S by its length. UserField is a field-defined element whose field the subclass gives
// point by point; the library integrates particles through it like through any other field.
#pragma once

#include "GenericField.hh"

class UserElement : public Element {
protected:
  double length = 0.0;  // [m]

public:
  explicit UserElement(double length = 0.0) : length(length) {}

  // track or btrack on every bunch, then S += length (forward) or -= length (backward); no steps,
  // kicks, samples or aperture test. Returns an empty table.
  using Element::track_beam;
  TransportTable track_beam(Beam &beam, bool backward, const MediumContext &medium) override;
  void accept_(Visitor &v) override { v.visit(static_cast<Element *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const Element *>(this)); }
  // A plain UserElement with the same Element part and length (the subclass is not copied).
  std::shared_ptr<Element> clone() const override;
  double get_length() const override { return length; }  // [m]

  virtual void track(Bunch6d &bunch);
  virtual void btrack(Bunch6d &bunch);
  // Meant to be implemented by a script: tracking keeps its loops on the calling thread.
  bool calls_python() const override { return true; }
};

class UserField : public GenericField {
public:
  explicit UserField(double length = 0.0) : GenericField(length) {}

  void accept_(Visitor &v) override { v.visit(static_cast<Element *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const Element *>(this)); }
  double get_length() const override { return length; }  // [m]
  // Zero field everywhere: x, y, z [mm], t [mm/c] -> (E [V/m], B [T]).
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
  // The clone is a plain GenericField with the same length and integrator settings.
  std::shared_ptr<Element> clone() const override { return clone_of(static_cast<const GenericField &>(*this)); }
  // Meant to be implemented by a script, whose field must be evaluated on the calling thread; a
  // compiled subclass whose get_field is safe under concurrent calls returns false.
  bool calls_python() const override { return true; }
};
