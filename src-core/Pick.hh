// A branch-free select of doubles, for loops over blocks of particles that must vectorise and
// give the same bits as the scalar code.
#pragma once

#include <cstdint>
#include <cstring>

// a where `on`, else b, bit for bit (NaN payloads and signed zeros included), chosen with integer
// masks: a conditional expression on doubles would keep the loop from being vectorised while
// floating-point operations may trap.
inline double pick(bool on, double a, double b)
{
  uint64_t ua, ub;
  std::memcpy(&ua, &a, sizeof a);
  std::memcpy(&ub, &b, sizeof b);
  const uint64_t mask = uint64_t(0) - uint64_t(on);
  const uint64_t r = (ua & mask) | (ub & ~mask);
  double d;
  std::memcpy(&d, &r, sizeof d);
  return d;
}
