#include "rng.hh"

#include <boost/math/special_functions/gamma.hpp>

#include <cmath>
#include <cstring>
#include <type_traits>
#include <limits>

#include "messages.hh"

namespace {
  const char *const engine_names[] = {"mt19937", "ranlux24_base", "ranlux48_base", "ranlux24", "ranlux48", "knuth_b"};

  // Canonical value in [0, 1) from 53 bits of the engine, as std::generate_canonical does;
  // a result of 1 (possible through rounding) becomes the largest double below 1.
  template <typename Engine> double canonical(Engine &e)
  {
    double u = std::generate_canonical<double, std::numeric_limits<double>::digits>(e);
    if (u >= 1.0)
      u = std::nextafter(1.0, 0.0);
    return u;
  }

  template <size_t I = 0> void set_default(Quolvar::RandomEngine &v, size_t index)
  {
    if constexpr (I < std::variant_size_v<Quolvar::RandomEngine>) {
      if (index == I)
        v.template emplace<I>();
      else
        set_default<I + 1>(v, index);
    }
  }
}

namespace Quolvar {
  RandomEngine rng{std::in_place_index<0>, 5489u};

  void rng_set(const char *name)
  {
    const size_t n = std::size(engine_names);
    for (size_t i = 0; i < n; ++i)
      if (name && std::strcmp(name, engine_names[i]) == 0) {
        set_default(rng, i);
        return;
      }
    error(ErrorKind::Argument) << "unknown random number generator '" << (name ? name : "") << "'\n";
  }

  const char *rng_get()
  {
    if (rng.valueless_by_exception())
      return "unknown";
    return engine_names[rng.index()];
  }

  void rng_set_seed(unsigned long seed)
  {
    std::visit([seed](auto &e) { e.seed(typename std::decay_t<decltype(e)>::result_type(seed)); }, rng);
  }

  uint64_t rng_get_value()
  {
    return std::visit([](auto &e) -> uint64_t { return e(); }, rng);
  }

  uint64_t rng_get_key()
  {
    return std::visit(
      [](auto &e) -> uint64_t {
        using Engine = std::decay_t<decltype(e)>;
        // outputs take span values; key = ((x1 span + x2) span + ...) mod 2^64 over enough of them
        const uint64_t span = uint64_t(Engine::max() - Engine::min()) + 1;  // (at most 2^48 here)
        uint64_t key = 0;
        for (double filled = 1.0; filled < 0x1p64; filled *= double(span))
          key = key * span + uint64_t(e() - Engine::min());
        return key;
      },
      rng);
  }

  double rng_uniform(double a, double b)
  {
    if (a == b)
      return a;
    return std::visit([a, b](auto &e) { return a + (b - a) * canonical(e); }, rng);
  }

  double rng_exponential(double mu)
  {
    if (mu == 0.0)
      return 0.0;
    const double lambda = 1.0 / mu;
    return std::visit([lambda](auto &e) { return -std::log(1.0 - canonical(e)) / lambda; }, rng);
  }

  double rng_gaussian(double sigma)
  {
    if (sigma == 0.0)
      return 0.0;
    return std::visit([sigma](auto &e) { return polar_normal([&e] { return canonical(e); }) * sigma + 0.0; }, rng);
  }
}

// The count inverted from the mode m = floor(mu): P(N = m) and the two tails there from the
// regularised incomplete gamma function (P(N <= m) = Q(m + 1, mu), P(N > m) = P(m + 1, mu)), then
// walked down through the lower tail or up through the upper one a term at a time, each tail kept
// as its own sum so that a draw near 0 or near 1 keeps its digits: the same count as the inversion
// from zero, without the underflow of exp(-mu) (which made every count 0 beyond mu ~ 745).
unsigned Quolvar::poisson_by_inversion_from_mode(double u, double mu)
{
  const double m = std::floor(mu);
  double p = boost::math::gamma_p_derivative(m + 1.0, mu);  // P(N = m) = mu^m e^-mu / m!
  double n = m;
  const double lower = boost::math::gamma_q(m + 1.0, mu);  // P(N <= m)
  if (u <= lower) {
    double F = lower;
    while (n > 0.0 && u <= F - p) {  // u also within P(N <= n - 1)
      F -= p;
      p *= n / mu;
      n -= 1.0;
    }
  } else {
    double G = boost::math::gamma_p(m + 1.0, mu);  // P(N > m)
    const double v = 1.0 - u;                      // u > P(N <= n) while v < P(N > n)
    while (v < G && p > 0.0) {
      n += 1.0;
      p *= mu / n;
      G -= p;
    }
  }
  return unsigned(n);
}
