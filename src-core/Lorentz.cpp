#include "Lorentz.hh"

#include <cmath>

namespace {
  // beta.beta summed in x, y, z order (the evaluation order fixes the last bit)
  inline double beta_squared(StaticVector<3> const &b) { return b[0] * b[0] + b[1] * b[1] + b[2] * b[2]; }

  // 1 - beta.beta = 1 / gamma^2 to a rounding for every beta: the squares split exactly into
  // rounded part and error (fma) and summed in two doubles (Knuth's two-sum). 1 - beta_squared(b)
  // keeps only 1e-16 gamma^2 of its digits (none past gamma 1e8).
  inline double one_minus_beta_squared(StaticVector<3> const &b)
  {
    double hi = 1.0, lo = 0.0;
    for (size_t i = 0; i < 3; ++i) {
      const double p = b[i] * b[i], p_error = std::fma(b[i], b[i], -p);
      const double s = hi - p, s_part = s - hi;
      lo += ((hi - (s - s_part)) - (p + s_part)) - p_error;
      hi = s;
    }
    return hi + lo;
  }

  template <typename V> V boost(StaticVector<3> const &beta, V const &X)
  {
    const double b2 = beta_squared(beta);
    if (b2 == 0.0)
      return X;
    const double gamma = 1.0 / std::sqrt(one_minus_beta_squared(beta));
    const double t = X[0];
    const double h = beta[0] * X[1] + beta[1] * X[2] + beta[2] * X[3];  // beta.r
    const double m = h * (gamma - 1.0);
    V Y;
    Y[0] = (t - h) * gamma;
    for (size_t i = 0; i < 3; ++i)
      Y[i + 1] = m * beta[i] / b2 + X[i + 1] - t * (beta[i] * gamma);
    return Y;
  }
}

namespace Quolvar {

  StaticVector<3> relativistic_velocity_addition(StaticVector<3> const &u, StaticVector<3> const &w)
  {
    const double b2 = beta_squared(u);
    if (b2 == 0.0)
      return w;
    const double g = std::sqrt(one_minus_beta_squared(u));  // 1/gamma
    const double d = u[0] * w[0] + u[1] * w[1] + u[2] * w[2];
    // h / b2 = 1 + gamma/(1+gamma) (u.w): the factor of u, kept over b2 to avoid 0/0 for tiny u;
    // 1 - g = b2 / (1 + g) without cancellation
    const double h = (b2 / (1.0 + g)) * d + b2;
    const double den = b2 * d + b2;
    StaticVector<3> r;
    for (size_t i = 0; i < 3; ++i)
      r[i] = (h * u[i] + b2 * g * w[i]) / den;
    return r;
  }

  FourVector lorentz_boost(StaticVector<3> const &beta, FourVector const &X) { return boost(beta, X); }

  StaticVector<4> lorentz_boost(StaticVector<3> const &beta, StaticVector<4> const &X) { return boost(beta, X); }

  double lorentz_gamma(StaticVector<3> const &beta) { return 1.0 / std::sqrt(one_minus_beta_squared(beta)); }

  LorentzMatrix lorentz_boost_matrix(StaticVector<3> const &beta)
  {
    const double b2 = beta_squared(beta);
    const double gamma = 1.0 / std::sqrt(one_minus_beta_squared(beta));
    LorentzMatrix M;
    M(0, 0) = gamma;
    for (size_t i = 0; i < 3; ++i) {
      M(0, i + 1) = -gamma * beta[i];
      M(i + 1, 0) = -gamma * beta[i];
    }
    const double e = gamma - 1.0;
    for (size_t i = 0; i < 3; ++i)
      for (size_t j = 0; j < 3; ++j)
        M(i + 1, j + 1) = (b2 > 0.0 ? (beta[i] * (beta[j] * e)) / b2 : 0.0) + (i == j ? 1.0 : 0.0);
    return M;
  }
}
