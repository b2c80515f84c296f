// A field-defined element whose field depends on time relative to a reference time t0 [mm/c],
// the arrival time for which the element is phased. t0 is unset, set to a value, or
// synchronized with another field whose t0 then serves for both. Automatic phasing sets it from
// the reference particle; with the default field query, the first query sets it from its time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "GenericField.hh"

class TimeDependent_Field : public GenericField {
public:
  enum T0_State : int { T0_UNSET = 0, T0_SET = 1, T0_SYNCHRONIZED = 2 };

protected:
  mutable std::atomic<int> t0_state{T0_UNSET};
  mutable double t0 = 0.0;  // [mm/c] valid while T0_SET
  std::shared_ptr<TimeDependent_Field> t0_master;

public:
  // Guards the first-use setting of t0 by a field query, for every field of the process.
  static std::mutex mutex;

  explicit TimeDependent_Field(double length) : GenericField(length) {}
  TimeDependent_Field() = default;
  TimeDependent_Field(const TimeDependent_Field &other);
  TimeDependent_Field &operator=(const TimeDependent_Field &other);

  void accept_(Visitor &v) override { v.visit(this); }
  void accept_(ConstVisitor &v) const override { v.visit(this); }
  bool needs_autophase() const override { return t0_is_unset(); }
  void autophase(const Particle &reference) override;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  // Sets t0 to the query's time t on first use, then gives the field-free default.
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;

  virtual void unset_t0();
  virtual bool t0_is_synchronized() const { return t0_state.load() == T0_SYNCHRONIZED; }
  virtual bool t0_is_set() const { return t0_state.load() == T0_SET; }
  virtual bool t0_is_unset() const { return t0_state.load() == T0_UNSET; }

  void set_t0(double t);  // [mm/c]
  // The effective reference time: followed along the synchronization chain [mm/c].
  double get_t0() const;
  // Uses the master's reference time from now on. Refuses (error line, state unchanged) an
  // empty master and one whose chain leads back to this field; the field itself is ignored.
  void synchronize_with(std::shared_ptr<TimeDependent_Field> master);
  std::shared_ptr<TimeDependent_Field> get_t0_master() const { return t0_master; }
};
