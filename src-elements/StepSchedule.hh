// The schedule of one beam's passage through an element: a grid of N equal intervals over the
// element length, and at chosen grid points the transport-table samples, space-charge kicks and
// collective-effect kicks. N is a common multiple of the integration grid and of every count, so
// that each kind sits at its own uniform places (k kicks at L i / k) whatever the other counts:
// a sample count changes which rows are written, never where a kick acts. Positions on the grid
// are exact fractions of the length, so that one grid point gets bit-identical positions from
// every run of steps that reaches it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

// An integer ratio num/den, brought to lowest terms by simplify(); den = 0 stands for an
// infinite ratio and then has num = 1.
struct Fraction {
  int32_t num = 0;
  int32_t den = 1;

  Fraction() = default;
  Fraction(int32_t n, int32_t d) : num(n), den(d) {}

  Fraction &simplify();
  // L * num / den, evaluated as (num * L) / den so that equal fractions give equal bits.
  double operator*(double L) const { return (num * L) / den; }
};

inline double operator*(double L, const Fraction &f) { return f * L; }

struct StepAction {
  enum Kind : int { SAMPLE = 0, SC_KICK = 1, CFX_KICK = 2, MARKER = 3 };
  int kind = MARKER;
  Fraction weight;      // share of `length` that the kick acts over
  double length = 0.0;  // [m] grid span this action stands for; negative when tracking backward

  // Kick step [m]: weight * length, as (num * length) / den.
  double kick_step() const { return (weight.num * length) / weight.den; }
};

// Grid index -> the actions of that grid point, in the order they were added.
using StepSchedule = std::map<int, std::vector<StepAction>>;

// Intervals of the integration grid: the largest of 1, nsteps and the two kick counts.
int integration_grid_size(int nsteps, int cfx_nsteps, int sc_nsteps);

// Largest common grid the stepping accepts (an element steps at least once per grid interval when
// its map is taken piecewise, so this bounds the work of counts with a huge common multiple).
constexpr int64_t max_common_grid = int64_t(1) << 20;

// Intervals of the common grid: the least common multiple of the integration grid and of the
// positive counts among tt_nsteps, sc_nsteps and, when the element has effects, cfx_nsteps; 0 when
// it would exceed both max_common_grid and the integration grid.
int step_grid_size(int nsteps, int cfx_nsteps, int sc_nsteps, int tt_nsteps, bool with_effects);

// Adds the k + 1 actions of one kind for k actions per element of length L [m] on an N-interval
// grid: grid points floor(N i / k); the first kick weighted by floor(N/k)/floor(2N/k) of the
// first interval, the inner ones by their following interval, the last by the rest, so that the
// kicks of one kind add up to exactly L. On a grid of step_grid_size (k divides N) these are the
// uniform places L i / k with weights 1/2, 1, ..., 1, 1/2 of L / k. A count k <= 0 schedules
// nothing; k > N is clamped to N.
void schedule_step_actions(StepSchedule &schedule, int N, double L, bool backward, int k, int kind);

// The schedule of one passage: markers at 0 and N, then the samples, space-charge kicks and
// collective-effect kicks of the non-zero counts (in this order at every grid point).
StepSchedule make_step_schedule(int N, double L, bool backward, int tt_nsteps, int sc_nsteps, int cfx_nsteps);
