// Field extent of a magnet whose field reaches beyond its ends: the distance from a reference
// plane at which the relative on-axis field P(x) falls to a threshold. Shared by the solenoid
// and the current loop.
#pragma once

#include <functional>

// P is evaluated at x <= 0 (outward from the reference plane, P(0) above the threshold).
// Walks outward by `step` [mm] until P(x) <= threshold, then refines the crossing in [x, 0] with
// Brent's bracketing method (relative tolerance 1e-6, at most 1000 iterations). Returns the
// distance, a positive number [mm].
double field_extent(const std::function<double(double)> &P, double threshold, double step);
