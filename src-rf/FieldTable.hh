// Class-level tables of computed field meshes, shared by identical elements: a map from the
// parameters that determine a mesh (the key) to a weak reference to the mesh. Elements hold
// their mesh by shared pointer, so a mesh lives as long as some element uses it; an entry whose
// mesh died keeps its key and is refilled in place by the next element with that key.
// Construction and setters use the table on the calling thread only; no lock is taken.
#pragma once

#include <cmath>
#include <map>
#include <memory>

// Strict weak order on doubles that also orders NaN (after every number, equal to itself), so
// that keys holding NaN parameters still find their entry.
inline bool total_less(double a, double b)
{
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb)
    return !na && nb;
  return a < b;
}

template <class KEY, class MESH>
class FieldTable {
  std::map<KEY, std::weak_ptr<MESH>> entries;
public:
  // The mesh of `key`: the shared one when it is alive, else a new one made by make() (which
  // sizes and fills it) and recorded under the key before it is returned.
  template <class MAKE>
  std::shared_ptr<MESH> find_or_make(const KEY &key, MAKE &&make)
  {
    auto it = entries.find(key);
    if (it != entries.end())
      if (auto mesh = it->second.lock())
        return mesh;
    auto mesh = std::make_shared<MESH>();
    if (it != entries.end())
      it->second = mesh;
    else
      entries.emplace(key, mesh);
    make(*mesh);
    return mesh;
  }
  size_t size() const { return entries.size(); }
};
