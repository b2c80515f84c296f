// Interface of the space-charge engines, which turn a bunch into per-particle forces.
#pragma once

class SpaceCharge {
public:
  virtual ~SpaceCharge() = default;
};
