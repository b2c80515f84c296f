#include "TransportRecords.hh"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BunchStatistics.hh"
#include "messages.hh"

std::vector<double> evaluate_key_format(const char *format, const FormatKey *keys, size_t nkeys)
{
  std::vector<double> values;
  if (!format)
    return values;
  bool reported = false;
  const char *cursor = format;
  while (const char *pc = std::strchr(cursor, '%')) {
    // numeric literal between the previous item and this '%'
    const std::string literal(cursor, pc);
    char *end = nullptr;
    const double v = std::strtod(literal.c_str(), &end);
    if (v != 0.0 || std::isnan(v) || end != literal.c_str())
      values.push_back(v);
    const char *text = pc + 1;
    size_t best = nkeys;
    for (size_t k = 0; k < nkeys; ++k)  // the first key that is a prefix wins
      if (std::strncmp(text, keys[k].key, std::strlen(keys[k].key)) == 0) {
        best = k;
        break;
      }
    if (best < nkeys) {
      values.push_back(keys[best].value);
      cursor = text + std::strlen(keys[best].key);
    } else {
      if (!reported) {
        const size_t n = std::strcspn(text, "% \n\t");
        Quolvar::error(Quolvar::ErrorKind::Argument) << "unknown identifier '%" << std::string(text, n) << "'\n";
        reported = true;
      }
      cursor = text;
    }
  }
  return values;
}

// The records are the bunches' own statistics records; a sample of no particle is a NaN row,
// which says so without a warning.
Bunch6d_info transport_record(const Bunch6d &bunch, const ParticleSelector &selector)
{
  const QuietEmptyStatistics quiet;
  return bunch.get_info(selector);
}

Bunch6dT_info transport_record(const Bunch6dT &bunch, const ParticleSelector &selector)
{
  const QuietEmptyStatistics quiet;
  return bunch.get_info(selector);
}
