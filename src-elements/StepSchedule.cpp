#include "StepSchedule.hh"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "interrupt.hh"

namespace {
  constexpr uint64_t interrupt_stride = (uint64_t(1) << 16) - 1;  // actions between looks for Ctrl-C
}

Fraction &Fraction::simplify()
{
  if (den < 0) {
    num = -num;
    den = -den;
  }
  if (den == 0) {
    num = 1;
    return *this;
  }
  if (num == 0) {
    den = 1;
    return *this;
  }
  // Euclid's algorithm on the magnitudes
  int64_t a = std::llabs(int64_t(num)), b = den;
  while (b != 0) {
    const int64_t r = a % b;
    a = b;
    b = r;
  }
  if (a > 1) {
    num = int32_t(num / a);
    den = int32_t(den / a);
  }
  return *this;
}

int integration_grid_size(int nsteps, int cfx_nsteps, int sc_nsteps)
{
  return std::max({1, nsteps, cfx_nsteps, sc_nsteps});
}

int step_grid_size(int nsteps, int cfx_nsteps, int sc_nsteps, int tt_nsteps, bool with_effects)
{
  int64_t N = integration_grid_size(nsteps, cfx_nsteps, sc_nsteps);
  const int64_t limit = std::max(N, max_common_grid);
  for (const int k : {tt_nsteps, sc_nsteps, with_effects ? cfx_nsteps : 0}) {
    if (k <= 0)
      continue;
    N = std::lcm(N, int64_t(k));
    if (N > limit)
      return 0;
  }
  return int(N);
}

void schedule_step_actions(StepSchedule &schedule, int N, double L, bool backward, int k_, int kind)
{
  if (k_ <= 0 || N <= 0)
    return;  // a negative count is a marker of the containers, not a schedule
  const uint64_t n = uint64_t(N);
  const uint64_t k = std::min<uint64_t>(uint64_t(k_), n);
  const Fraction f0 = Fraction(int32_t(n / k), int32_t(2 * n / k)).simplify();
  const Fraction fk = Fraction(f0.den - f0.num, f0.den).simplify();
  for (uint64_t i = 0; i <= k; ++i) {
    if ((i & interrupt_stride) == interrupt_stride)
      Quolvar::check_interrupt();  // a schedule of millions of kicks takes seconds to lay out
    const uint64_t s = n * i / k;
    const uint64_t g = (i < k) ? n * (i + 1) / k - s : n / k;  // the last one spans as the first
    StepAction action;
    action.kind = kind;
    action.length = Fraction(int32_t(g), N).simplify() * L;
    if (backward)
      action.length = -action.length;
    action.weight = (i == 0) ? f0 : (i == k) ? fk : Fraction(1, 1);
    schedule[int(s)].push_back(action);
  }
}

StepSchedule make_step_schedule(int N, double L, bool backward, int tt_nsteps, int sc_nsteps, int cfx_nsteps)
{
  StepSchedule schedule;
  schedule[0].push_back(StepAction());
  schedule[N].push_back(StepAction());
  schedule_step_actions(schedule, N, L, backward, tt_nsteps, StepAction::SAMPLE);
  schedule_step_actions(schedule, N, L, backward, sc_nsteps, StepAction::SC_KICK);
  schedule_step_actions(schedule, N, L, backward, cfx_nsteps, StepAction::CFX_KICK);
  return schedule;
}
