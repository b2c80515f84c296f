/*
 * Gathers screen records and measures entrance positions by walking a lattice with const visitors.
 * ScreenCollector fills one record list and one position per screen during the walk. It reorders
 * both lists together only when they are asked for. Surveyor adds element lengths until it meets
 * its target, and its should_stop ends the walk there. get_bunch_at_screens and
 * get_beam_at_screens run a fresh collector through accept_ and return a copy of its sorted list.
 */
#include "LatticeVisitors.hh"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Lattice.hh"
#include "Quolvar.hh"
#include "Screen.hh"

void ScreenCollector::visit(const Screen *screen)
{
  // The record's first bunch gives the position S of the screen in the lattice.
  const Beam &record = screen->get_beam();
  // A screen without a record has no bunch to tell its place: its own position serves.
  positions.push_back(record.empty() ? screen->get_S("entrance") : record[0].S);
  // A position is pushed in both modes, so positions has one entry for each record of whichever
  // list this collector fills.
  if (bunch_mode)
    bunches.push_back(screen->get_bunch());
  else
    beams.push_back(record);
}

// An index permutation is sorted, not the records, so each record and its key move together.
// Tracing keys {2, NaN, 1} gives the order {2, 0, 1}, that is 1, 2, NaN; two NaNs compare equal
// and keep their gathering order.
template <class T> void ScreenCollector::stable_sort_by(std::vector<T> &records, std::vector<double> &keys)
{
  // NaN positions (a screen outside any lattice) go last, so the order stays a strict weak one.
  std::vector<size_t> order(records.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const double ka = keys[a], kb = keys[b];
    if (std::isnan(ka) || std::isnan(kb))
      return !std::isnan(ka) && std::isnan(kb);
    return ka < kb;
  });
  std::vector<T> sorted;
  std::vector<double> sorted_keys;
  sorted.reserve(records.size());
  sorted_keys.reserve(records.size());
  for (size_t i : order) {
    // The records are moved out, and the emptied vector is replaced whole at the end.
    sorted.push_back(std::move(records[i]));
    sorted_keys.push_back(keys[i]);
  }
  records = std::move(sorted);
  keys = std::move(sorted_keys);
}

// Sorting happens on each call; a second call finds the list already ordered and changes nothing.
std::vector<Bunch6d> &ScreenCollector::get_bunches()
{
  stable_sort_by(bunches, positions);
  return bunches;
}

std::vector<Beam> &ScreenCollector::get_beams()
{
  stable_sort_by(beams, positions);
  return beams;
}

// found is set before the sum, so the target's own length is left out and S ends at its entrance;
// once found, no later length is added either.
void Surveyor::visit(const Element *e)
{
  if (e == target)
    found = true;
  if (!found)
    S += e->get_length();
}

// A lattice as target adds no length of its own; S holds what came before it.
void Surveyor::visit(const Lattice *l)
{
  if (l == target)
    found = true;
}

std::vector<Bunch6d> Lattice::get_bunch_at_screens() const
{
  ScreenCollector collector(true);
  accept_(collector);
  return collector.get_bunches();
}

std::vector<Beam> Lattice::get_beam_at_screens() const
{
  ScreenCollector collector(false);
  accept_(collector);
  return collector.get_beams();
}
