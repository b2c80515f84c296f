// A lattice's step counts, reference times and lost particles.
#include "Lattice.hh"

#include <cmath>

#include "MultipleCoulombScattering.hh"
#include "messages.hh"

void Lattice::set_sc_nsteps(int N)
{
  if (refuse_negative_count("Lattice::set_sc_nsteps", N))
    return;
  if (int(elements.size()) < N) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Lattice::set_sc_nsteps(N) requires N <= Lattice::size(). If you need N > size(), consider "
           "using Lattice::distribute_sc_nsteps(N) instead.\n";
    return;
  }
  sc_nsteps = N;
  for (auto &entry : elements)
    entry.element->set_sc_nsteps(0);
}

void Lattice::set_cfx_nsteps(int N)
{
  if (refuse_negative_count("Lattice::set_cfx_nsteps", N))
    return;
  if (int(elements.size()) < N) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Lattice::set_cfx_nsteps(N) requires N <= Lattice::size(). If you need N > size(), consider "
           "using Lattice::distribute_cfx_nsteps(N) instead.\n";
    return;
  }
  cfx_nsteps = N;
  for (auto &entry : elements)
    entry.element->set_cfx_nsteps(0);
}

void Lattice::set_tt_nsteps(int N)
{
  const int n = int(elements.size());
  tt_nsteps = std::min(N, n);
  if (N <= n) {
    for (auto &entry : elements)
      entry.element->set_tt_nsteps(0);
    return;
  }
  const double L = get_length(), excess = double(N - n);
  for (auto &entry : elements)
    entry.element->set_tt_nsteps(L > 0.0 ? int(std::trunc(entry.element->get_length() * excess / L)) : 0);
}

namespace {
  // Spreads N kicks of one kind over the elements of a lattice of length L [m] in proportion to
  // their lengths: element i gets trunc(N L_i / L) (none when L is 0). N must exceed the element
  // count; otherwise the error line naming `who`, nothing changes, and false.
  template <class Entries>
  bool distribute_by_length(Entries &elements, double L, int N, void (Element::*set_nsteps)(int), const char *who)
  {
    if (int(elements.size()) >= N) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << who << " requires N > Lattice::size().\n";
      return false;
    }
    for (auto &entry : elements)
      ((*entry.element).*set_nsteps)(L > 0.0 ? int(std::trunc(entry.element->get_length() * N / L)) : 0);
    return true;
  }
}

void Lattice::distribute_sc_nsteps(int N)
{
  if (distribute_by_length(elements, get_length(), N, &Element::set_sc_nsteps, "Lattice::distribute_sc_nsteps(N)"))
    sc_nsteps = 0;
}

void Lattice::distribute_cfx_nsteps(int N)
{
  if (distribute_by_length(elements, get_length(), N, &Element::set_cfx_nsteps, "Lattice::distribute_cfx_nsteps(N)"))
    cfx_nsteps = 0;
}

void Lattice::reset_correctors()
{
  for (auto &corrector : get_correctors())
    corrector->set_strength(0.0, 0.0);
}

void Lattice::set_t0(double t0)
{
  for (auto &field : recursive_get_elements<TimeDependent_Field>())
    field->set_t0(t0);
  for (auto &lattice : recursive_get_elements<Lattice>())
    lattice->set_t0(t0);
}

void Lattice::unset_t0()
{
  for (auto &field : recursive_get_elements<TimeDependent_Field>())
    field->unset_t0();
  for (auto &lattice : recursive_get_elements<Lattice>())
    lattice->unset_t0();
}

void Lattice::collect_lost_from_beam(Beam &beam)
{
  for (auto &bunch : beam) {
    const auto &lost = bunch.remove_lost_particles();
    lost_particles.insert(lost_particles.end(), lost.begin(), lost.end());
  }
}

MatrixNd Lattice::get_lost_particles() const
{
  MatrixNd M(Eigen::Index(lost_particles.size()), 11);
  Eigen::Index i = 0;
  for (const Particle &p : lost_particles) {
    const double row[11] = {p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.S_lost, p.mass, p.Q, p.N, double(p.get_id())};
    for (int j = 0; j < 11; ++j)
      M(i, j) = row[j];
    ++i;
  }
  return M;
}


double Lattice::same_medium_before(const std::vector<size_t> &order, size_t r, bool backward, size_t &next,
                                   double &depth) const
{
  // Forward through aligned entries that follow each other in the lattice, one medium going on
  // from one to the next; the depth before an entry is that before the one ahead of it and its
  // length (carried, so that a long stack costs one look per entry).
  const Element_3d &here = elements[order[r]];
  double before = 0.0;
  if (!backward && r > 0 && here.element && here.offset.is_identity() && !here.element->collective_effects.empty()) {
    const Element_3d &last = elements[order[r - 1]];
    if (order[r - 1] + 1 == order[r] && last.element && last.offset.is_identity() &&
        MultipleCoulombScattering::continues(*last.element, *here.element))
      before = (next == r ? depth : 0.0) + last.element->get_length();
  }
  next = r + 1, depth = before;
  return before;
}
