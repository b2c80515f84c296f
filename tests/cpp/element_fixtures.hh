// Small elements and effects shared by the element tests.
#pragma once

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Beam.hh"
#include "Element.hh"
#include "Quolvar.hh"
#include "test_support.hh"

// An element of length L [m] that moves particles by nothing but records its track0 calls.
class RecordingElement : public Element {
public:
  double L = 1.0;  // [m]
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> last_from{-1}, last_to{-1}, last_n{-1};
  bool throw_in_track0 = false;
  explicit RecordingElement(double L_ = 1.0) : L(L_) {}
  RecordingElement(const RecordingElement &o) : Element(o), L(o.L) {}
  RecordingElement &operator=(const RecordingElement &o)
  {
    Element::operator=(o);
    L = o.L;
    return *this;
  }
  void track0(Particle &, int from, int to, int n, unsigned long) const override
  {
    if (throw_in_track0)
      throw std::runtime_error("boom");
    ++calls;
    last_from = from, last_to = to, last_n = n;
  }
  double get_length() const override { return L; }
  void accept_(Visitor &v) override { v.visit(static_cast<Element *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const Element *>(this)); }
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
};

// An effect that records its calls and pushes every particle with a constant force [MeV/m].
class ConstantForceEffect : public CollectiveEffect {
public:
  double Fx = 0.0;  // [MeV/m]
  struct Call {
    double S_mm, dS_mm;
  };
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  int rows_short = 0;      // returns that many rows too few (a faulty effect)
  bool needs_owner = false;
  size_t create_per_bunch = 0;
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<ConstantForceEffect>(*this); }
  Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &) override
  {
    if (needs_owner)
      get_owner();
    calls->push_back({S_mm, dS_mm});
    force = MatrixNd::Zero(Eigen::Index(bunch.size()) - rows_short, 3);
    force.col(0).setConstant(Fx);
    Bunch6d created;
    for (size_t i = 0; i < create_per_bunch; ++i)
      created.append(std::vector<Particle>{bunch.get_particles().front()});
    return created;
  }
  Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double, const ParticleSelector &) override
  {
    force = MatrixNd::Zero(Eigen::Index(bunch.size()), 3);
    return Bunch6dT();
  }
  using CollectiveEffect::compute_force;
};

// A bunch of n good electrons on axis, 100 MeV/c, at position S [m].
inline Bunch6d electron_bunch(size_t n, double S = 0.0, double x = 0.0)
{
  Bunch6d b(n);
  for (auto &p : b.get_particles()) {
    p.mass = Quolvar::electronmass;
    p.Q = -1.0;
    p.N = 1.0;
    p.Pc = 100.0;
    p.x = x;
  }
  b.S = S;
  return b;
}

// One particle tracked alone through the element.
inline Particle tracked_through(Element &e, const Particle &p)
{
  Bunch6d bunch(1);
  bunch.get_particle(0) = p;
  Beam beam(bunch);
  e.track_beam(beam);
  return beam[0].get_particle(0);
}
