/*
 * Builds a passage's step grid and, on demand, locates each kind's actions on it by integer
 * arithmetic on grid indices, so no list of actions is ever stored. step_grid_size picks N as a
 * common multiple of the counts. add records each kind's count and end weights. next_point and
 * actions_at, which the header's iterator calls in turn, find the actions of kind j at the points
 * floor(N i / k).
 */
#include "StepSchedule.hh"

#include <algorithm>
#include <cstdlib>
#include <numeric>


Fraction &Fraction::simplify()
{
  // Moving the sign onto num leaves the remainder loop a positive den; for example 4/-6 becomes
  // -4/6, then -2/3.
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
  // Example: nsteps 10, tt 4, sc 3 gives lcm(10, 4) = 20, then lcm(20, 3) = 60, far below the
  // limit.
  for (const int k : {tt_nsteps, sc_nsteps, with_effects ? cfx_nsteps : 0}) {
    if (k <= 0)
      continue;
    N = std::lcm(N, int64_t(k));
    if (N > limit)
      return 0;
  }
  return int(N);
}

StepSchedule::StepSchedule(int N_, double L_, bool backward_, int k, int kind) : N(N_), L(L_), backward(backward_)
{
  add(k, kind);
}

void StepSchedule::add(int k_, int kind)
{
  if (k_ <= 0 || N <= 0 || kind < 0 || kind >= kinds)
    return;  // a negative count is a marker of the containers, not a schedule
  const uint64_t n = uint64_t(N);
  const uint64_t k = std::min<uint64_t>(uint64_t(k_), n);
  count[kind] = int(k);
  // With N = 10 and k = 4 the first weight is 2/5 and the last 3/5; when k divides N, both reduce
  // to 1/2.
  first_weight[kind] = Fraction(int32_t(n / k), int32_t(2 * n / k)).simplify();
  last_weight[kind] = Fraction(first_weight[kind].den - first_weight[kind].num, first_weight[kind].den).simplify();
}

int StepSchedule::next_of_kind(int j, int c) const
{
  const uint64_t k = uint64_t(count[j]), n = uint64_t(N);
  if (k == 0 || c >= N)
    return -1;
  // the least i with floor(n i / k) > c, i.e. n i >= (c + 1) k
  const uint64_t i = (uint64_t(c + 1) * k + n - 1) / n;
  return i <= k ? int(n * i / k) : -1;
}

int StepSchedule::next_point(int c) const
{
  int next = -1;
  const auto take = [&next](int g) {
    if (g >= 0 && (next < 0 || g < next))
      next = g;
  };
  if (markers)
    take(c < 0 ? 0 : (c < N ? N : -1));
  for (int j = 0; j < kinds; ++j)
    take(next_of_kind(j, c));
  return next;
}

StepActions StepSchedule::actions_at(int c) const
{
  StepActions a;
  if (c < 0 || c > N)
    return a;
  if (markers && (c == 0 || c == N))
    a.action[a.n++] = StepAction();
  const uint64_t n = uint64_t(N), s = uint64_t(c);
  for (int j = 0; j < kinds; ++j) {
    const uint64_t k = uint64_t(count[j]);
    if (k == 0)
      continue;
    const uint64_t i = (s * k + n - 1) / n;  // the least i with n i / k >= c
    // This exact integer test checks that c equals floor(N i / k); otherwise this kind has no
    // action at c.
    if (i > k || n * i / k != s)
      continue;  // no action of this kind here
    // With N = 10 and k = 4, c = 2 (i = 1) spans floor(20/4) - 2 = 3 intervals, and c = 10 spans
    // floor(10/4) = 2.
    const uint64_t g = (i < k) ? n * (i + 1) / k - s : n / k;  // the last one spans as the first
    StepAction &action = a.action[a.n++];
    action.kind = j;
    action.length = Fraction(int32_t(g), N).simplify() * L;
    if (backward)
      action.length = -action.length;
    action.weight = (i == 0) ? first_weight[j] : (i == k) ? last_weight[j] : Fraction(1, 1);
  }
  return a;
}

StepSchedule make_step_schedule(int N, double L, bool backward, int tt_nsteps, int sc_nsteps, int cfx_nsteps)
{
  StepSchedule schedule(N, L, backward, tt_nsteps, StepAction::SAMPLE);
  schedule.add_markers();
  schedule.add(sc_nsteps, StepAction::SC_KICK);
  schedule.add(cfx_nsteps, StepAction::CFX_KICK);
  return schedule;
}
