// The schedule of one beam's passage through an element: a grid of N equal intervals over the
// element length, and at chosen grid points the transport-table samples, space-charge kicks and
// collective-effect kicks. N is a common multiple of the integration grid and of every count, so
// that each kind sits at its own uniform places (k kicks at L i / k) whatever the other counts:
// a sample count changes which rows are written, never where a kick acts. Positions on the grid
// are exact fractions of the length, so that one grid point gets bit-identical positions from
// every run of steps that reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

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

// The actions of one grid point, in the order of their kinds: the marker of an end of the
// element, then at most one sample, one space-charge kick and one collective-effect kick (each
// kind stands on distinct grid points).
struct StepActions {
  StepAction action[4];
  int n = 0;
  const StepAction *begin() const { return action; }
  const StepAction *end() const { return action + n; }
  size_t size() const { return size_t(n); }
};

// The schedule of one passage, computed on the fly: an N-interval grid and, per kind, k actions
// at the grid points floor(N i / k), i = 0 .. k (see schedule_step_actions below for their
// weights). It holds a few numbers whatever the counts, so that a passage of millions of kicks
// costs no memory and nothing to build or to free; it visits the grid points that hold actions
// in increasing order.
class StepSchedule {
  static constexpr int kinds = 3;  // SAMPLE, SC_KICK, CFX_KICK
  int N = 0;
  double L = 0.0;  // [m]
  bool backward = false, markers = false;
  int count[kinds] = {0, 0, 0};  // actions per kind, at most N; 0 for none
  Fraction first_weight[kinds], last_weight[kinds];

  // the next grid point after c that holds an action of kind j, or -1
  int next_of_kind(int j, int c) const;

public:
  StepSchedule() = default;  // no actions
  // N intervals over the length L [m]; k actions of the given kind, without markers (a count
  // k <= 0 schedules nothing; k > N is clamped to N).
  StepSchedule(int N, double L, bool backward, int k, int kind);
  // Adds the actions of one more kind (at most one count per kind).
  void add(int k, int kind);
  // Adds the markers at grid points 0 and N.
  void add_markers() { markers = N >= 0; }

  // The first grid point holding an action, or -1 when there is none.
  int first_point() const { return next_point(-1); }
  // The next grid point after c holding an action, or -1.
  int next_point(int c) const;
  // The actions of grid point c (none where it holds none).
  StepActions actions_at(int c) const;

  // The grid points with their actions in increasing order, as pairs (grid point, actions).
  class iterator {
    const StepSchedule *s = nullptr;
    int c = -1;

  public:
    iterator(const StepSchedule *s_, int c_) : s(s_), c(c_) {}
    std::pair<int, StepActions> operator*() const { return {c, s->actions_at(c)}; }
    iterator &operator++()
    {
      c = s->next_point(c);
      return *this;
    }
    bool operator!=(const iterator &o) const { return c != o.c; }
    bool operator==(const iterator &o) const { return c == o.c; }
  };
  iterator begin() const { return iterator(this, first_point()); }
  iterator end() const { return iterator(this, -1); }
};

// Intervals of the integration grid: the largest of 1, nsteps and the two kick counts.
int integration_grid_size(int nsteps, int cfx_nsteps, int sc_nsteps);

// Largest common grid the stepping accepts (an element steps at least once per grid interval when
// its map is taken piecewise, so this bounds the work of counts with a huge common multiple).
constexpr int64_t max_common_grid = int64_t(1) << 20;

// Intervals of the common grid: the least common multiple of the integration grid and of the
// positive counts among tt_nsteps, sc_nsteps and, when the element has effects, cfx_nsteps; 0 when
// it would exceed both max_common_grid and the integration grid.
int step_grid_size(int nsteps, int cfx_nsteps, int sc_nsteps, int tt_nsteps, bool with_effects);

// The k + 1 actions of one kind for k actions per element of length L [m] on an N-interval grid:
// grid points floor(N i / k); the first kick weighted by floor(N/k)/floor(2N/k) of the first
// interval, the inner ones by their following interval, the last by the rest, so that the kicks
// of one kind add up to exactly L. On a grid of step_grid_size (k divides N) these are the uniform
// places L i / k with weights 1/2, 1, ..., 1, 1/2 of L / k. A count k <= 0 schedules nothing;
// k > N is clamped to N.
inline StepSchedule schedule_step_actions(int N, double L, bool backward, int k, int kind)
{
  return StepSchedule(N, L, backward, k, kind);
}

// The schedule of one passage: markers at 0 and N, then the samples, space-charge kicks and
// collective-effect kicks of the non-zero counts (in this order at every grid point).
StepSchedule make_step_schedule(int N, double L, bool backward, int tt_nsteps, int sc_nsteps, int cfx_nsteps);
