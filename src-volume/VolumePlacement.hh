// An element placed in a volume, and the view of a volume's fields that the column steps read.
// Plain records below the Volume, which keeps its list of placed elements in them, so that the
// steps below the tracker read a volume's fields without the Volume's interface.
#pragma once

#include <memory>
#include <vector>

#include "Aperture.hh"
#include "Element.hh"
#include "Frame.hh"
#include "Offset.hh"
#include "StaticVector.hh"

// One element placed in a volume.
struct PlacedElement {
  Frame nominal;    // entrance frame of the element in volume coordinates [mm]
  Offset offset;    // misalignment relative to the nominal frame
  Frame effective;  // nominal (x) offset: what the field and tracking use
  std::shared_ptr<Element> element;
  bool boundless = false;  // the field counts outside 0 <= z < length
  double length_mm = 0.0;  // [mm]
};

// Whether the element's field counts outside 0 <= z < length of its entrance frame: a Boundless
// element's, unless its field stops at its faces (face fields) or it is a bend that does not
// bend, with hard square edges, whose body is the straight box between its faces.
bool boundless_in_volume(const Element &element);

// What decides a volume's field and its steps' ends: the placed elements, the volume's own
// aperture and uniform fields, and its time limits. Refers to the volume's own members, which
// outlive it.
struct VolumeFieldView {
  const std::vector<PlacedElement> &elements;
  const Aperture &aperture;
  const StaticVector<3> &static_Efield;  // [V/m] uniform, added everywhere
  const StaticVector<3> &static_Bfield;  // [T]
  double t_min_mm, t_max_mm;             // [mm/c]
};
