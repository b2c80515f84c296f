// Compensated (Kahan) summation: the running error of each addition is carried into the next,
// so sums over millions of particles keep full double precision.
#pragma once

class KahanSum {
  double sum = 0.0;
  double compensation = 0.0;
public:
  KahanSum &operator+=(double value)
  {
    const double y = value - compensation;
    const double t = sum + y;
    compensation = (t - sum) - y;
    sum = t;
    return *this;
  }
  // Appends the sum of a later stretch of the same series (its compensated total is
  // sum - compensation). Used to join partial sums of consecutive blocks in block order.
  KahanSum &merge(const KahanSum &later)
  {
    *this += later.sum;
    *this += -later.compensation;
    return *this;
  }
  double value() const { return sum; }
  // The sum with the correction still carried by the compensation term applied.
  double compensated() const { return sum - compensation; }
};
