// What the element and lattice layers ask of a Volume, without seeing its class: an element
// placed in a volume reaches its entries through these, and a lattice looks into the volumes it
// holds. Defined with the volume (src-volume/VolumeLinks.cpp).
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Frame.hh"
#include "Particle.hh"

class Element;
class Volume;

namespace volume_links {
  // Whether the element is a Volume.
  bool is_volume(const Element *element);
  // Appends the elements placed in the volume `element` (the monitor list when `monitors`,
  // otherwise every other entry); false, appending nothing, when it is not a volume.
  bool placed_elements(const Element *element, bool monitors, std::vector<std::shared_ptr<Element>> &out);
  // The time-domain particles lost in the volume `element` during its last tracking, handed
  // over and forgotten by the volume; empty when it is not a volume.
  std::list<ParticleT> take_lost_particles(Element *element);

  // The placement operations of an element on its entries in a volume (ordinary elements and,
  // where noted, monitors): false when the volume holds no entry with the element.
  bool set_offsets(Volume &volume, const Element *element, double dx, double dy, double dz, double roll, double pitch,
                   double yaw, const std::string &reference);
  bool set_offsets(Volume &volume, const Element *element, const Frame &offset);
  bool get_offsets(const Volume &volume, const Element *element, Frame &effective);
  bool remove(Volume &volume, const Element *element);
  bool replace(Volume &volume, const Element *element, const std::shared_ptr<Element> &replacement);
  // S [m] of the entrance of the element's entry: the volume's own S plus the z of the
  // entry's nominal origin in the entrance frame; NaN when no entry holds it.
  double get_S(const Volume &volume, const Element *element);
}
