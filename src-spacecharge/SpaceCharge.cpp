#include "SpaceCharge.hh"

#include "Quolvar.hh"
#include "messages.hh"

SpaceCharge *Quolvar::space_charge_engine(const std::shared_ptr<SpaceCharge> &own)
{
  if (own)
    return own.get();
  if (Quolvar::SC_engine)
    return Quolvar::SC_engine.get();
  Quolvar::error() << "no space-charge engine is installed: the space-charge kick is skipped\n";
  return nullptr;
}
