// A field-defined element whose field depends on time relative to a reference time t0 [mm/c],
// the arrival time for which the element is phased. t0 is unset, set to a value, or
// synchronized with another field whose t0 then serves for both. Automatic phasing sets it from
// the reference particle; with the default field query, the first query sets it from its time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "GenericField.hh"

/// Field element whose field depends on time relative to a reference time t0 [mm/c] (unset, set, or synchronised with another field).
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

  /// Field element of the given length [m] without field (a base for time-dependent fields).
  explicit TimeDependent_Field(double length) : GenericField(length) {}
  /// Field element of zero length without field.
  TimeDependent_Field() = default;
  TimeDependent_Field(const TimeDependent_Field &other);
  TimeDependent_Field &operator=(const TimeDependent_Field &other);

  void accept_(Visitor &v) override { v.visit(this); }
  void accept_(ConstVisitor &v) const override { v.visit(this); }
  bool needs_autophase() const override { return t0_is_unset(); }
  void autophase(const Particle &reference) override;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  // Sets t0 to the query's time t on first use, then gives the field-free default.
  /// Field at x, y, z [mm], t [mm/c]: [E [V/m], B [T]]; the base class gives no field and sets an unset t0 to t on first use.
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;

  /// Clears the reference time t0, so the next tracking or phasing sets it.
  virtual void unset_t0();
  /// True when t0 is taken from another field (synchronize_with).
  virtual bool t0_is_synchronized() const { return t0_state.load() == T0_SYNCHRONIZED; }
  /// True when t0 has a value of its own.
  virtual bool t0_is_set() const { return t0_state.load() == T0_SET; }
  /// True when t0 has no value yet.
  virtual bool t0_is_unset() const { return t0_state.load() == T0_UNSET; }

  /// Sets the reference time t0 [mm/c]; NaN unsets it (as unset_t0), handing the field back to automatic phasing.
  void set_t0(double t);  // [mm/c]
  // The effective reference time: followed along the synchronization chain [mm/c].
  /// Effective reference time t0 [mm/c] (followed along the synchronisation chain).
  double get_t0() const;
  // Uses the master's reference time from now on. Refuses (error line, state unchanged) an
  // empty master and one whose chain leads back to this field; the field itself is ignored.
  /// Uses the master's reference time from now on (the master is shared, not copied).
  void synchronize_with(std::shared_ptr<TimeDependent_Field> master);
  /// The field whose reference time this one follows (None when not synchronised).
  std::shared_ptr<TimeDependent_Field> get_t0_master() const { return t0_master; }
};
