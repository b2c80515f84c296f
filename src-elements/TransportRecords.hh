// Per-bunch statistics records stored by transport tables: the bunches' own statistics records
// (Bunch6d_info, Bunch6dT_info), taken through transport_record().
#pragma once

#include <vector>

#include "Bunch6d.hh"
#include "Bunch6d_info.hh"
#include "Bunch6dT.hh"
#include "Bunch6d_info.hh"
#include "ParticleSelector.hh"

// Values one per item of a %-key format, in format order: a numeric literal between items
// gives its number, a key the value of the key; an unknown key prints one error line per call.
struct FormatKey {
  const char *key;
  double value;
};
std::vector<double> evaluate_key_format(const char *format, const FormatKey *keys, size_t nkeys);

Bunch6d_info transport_record(const Bunch6d &bunch, const ParticleSelector &selector);
Bunch6dT_info transport_record(const Bunch6dT &bunch, const ParticleSelector &selector);
