#include "TimeDependent_Field.hh"

#include <cmath>

#include "Quolvar.hh"

std::mutex TimeDependent_Field::mutex;

TimeDependent_Field::TimeDependent_Field(const TimeDependent_Field &other)
  : GenericField(other), t0_state(other.t0_state.load()), t0(other.t0), t0_master(other.t0_master)
{
}

TimeDependent_Field &TimeDependent_Field::operator=(const TimeDependent_Field &other)
{
  if (this != &other) {
    GenericField::operator=(other);
    t0 = other.t0;
    t0_state = other.t0_state.load();
    t0_master = other.t0_master;
  }
  return *this;
}

void TimeDependent_Field::autophase(const Particle &reference)
{
  if (t0_is_unset()) {
    t0 = reference.t;
    t0_state = T0_SET;
  }
}

std::pair<StaticVector<3>, StaticVector<3>> TimeDependent_Field::get_field(double x, double y, double z, double t) const
{
  if (t0_is_unset()) {
    std::lock_guard<std::mutex> lock(mutex);
    if (t0_is_unset()) {
      t0 = t;              // written before the state is published
      t0_state = T0_SET;
    }
  }
  return Element::get_field(x, y, z, t);
}

void TimeDependent_Field::unset_t0()
{
  t0_state = T0_UNSET;
  t0 = 0.0;
}

// A reference time that is not a number is none: the field goes back to automatic phasing (or
// to the first query that sets it), as unset_t0 leaves it, rather than giving NaN fields.
void TimeDependent_Field::set_t0(double t)
{
  if (std::isnan(t)) {
    unset_t0();
    return;
  }
  t0 = t;
  t0_state = T0_SET;
}

double TimeDependent_Field::get_t0() const
{
  const TimeDependent_Field *f = this;
  while (f->t0_is_synchronized() && f->t0_master)
    f = f->t0_master.get();
  return f->t0;
}

void TimeDependent_Field::synchronize_with(std::shared_ptr<TimeDependent_Field> master)
{
  if (master.get() == this)
    return;
  if (!master) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "synchronize_with() requires a time-dependent field, not None\n";
    return;
  }
  for (const TimeDependent_Field *f = master.get(); f; f = f->t0_is_synchronized() ? f->t0_master.get() : nullptr)
    if (f == this) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << "synchronize_with() would make a cycle of synchronized fields\n";
      return;
    }
  t0_master = std::move(master);
  t0_state = T0_SYNCHRONIZED;
}
