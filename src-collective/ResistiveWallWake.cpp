#include "ResistiveWallWake.hh"

#include <cctype>
#include <cmath>
#include <complex>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <boost/math/quadrature/exp_sinh.hpp>

#include "Element.hh"
#include "messages.hh"

namespace {
  // Constants in V/(pC m) and V/(pC m mm) from Z0 = 376.730313409876 Ohm, c = 299792458 m/s.
  constexpr double half_Z0 = 188.365156704938;            // [Ohm] Z0 / 2
  constexpr double long_norm = 6.954062851293041;         // pi 1e12 / (4 Z0 c)
  constexpr double transv_norm = 3477.0314256465203;      // 500 long_norm
  constexpr double long_tail_norm = 278.90000906579525;   // 4 pi sqrt(2 pi) 1e12 / (Z0 c)
  constexpr double transv_tail_norm = 956949.0655045467;  // pi 1e15 / (c sqrt(Z0 / pi))
  constexpr double four_sqrt3 = 6.928203230275509;
  constexpr double sqrt3 = 1.7320508075688772;
  constexpr double sqrt2 = 1.4142135623730951;
  constexpr double pi = 3.141592653589793;
  // The long-range asymptotes take over beyond x = (|s| / s0)^3 = 15625 (25 decay lengths), with
  // the next two terms of the expansion of 1 / (t^6 + 8) in the kernels, the factors
  // 1 - 105 / (64 x) + 32.99 / x^2 (longitudinal) and 1 - 15 / (64 x) + 2.54 / x^2 (transverse):
  // what they leave out (2.5e3 / x^3, 67 / x^3, and exp(-|s|/s0) ~ 1e-11) is below 1e-8 there, so
  // the wakes are continuous across the switch. (The leading terms alone were 2e-3 off at ten
  // decay lengths.)
  constexpr double asymptotic_x = 15625.0;
  constexpr double long_tail_c1 = 1.640625, long_tail_c2 = 32.991943359375;      // Gamma(3/2 + 3k) / Gamma(3/2) / 8^k
  constexpr double transv_tail_c1 = 0.234375, transv_tail_c2 = 2.537841796875;  // Gamma(1/2 + 3k) / Gamma(1/2) / 8^k
  constexpr double mm_per_m = 1e3;
  const double NaN = std::numeric_limits<double>::quiet_NaN();

  // One exp-sinh integrator for the process, built once. Its integrate() only reads the
  // abscissas and guards their extension with a lock, so the wake samples may be taken on the
  // worker pool (Boost declares it non-const, hence the non-const object).
  boost::math::quadrature::exp_sinh<double> &integrator()
  {
    static boost::math::quadrature::exp_sinh<double> q;
    return q;
  }

  // int_0^inf t^k exp(-tau t^2) / (t^6 + 8) dt for k = 2 (longitudinal) and k = 0 (transverse).
  // The quadrature also probes huge t, where the integrand is taken as its limit 0.
  double kernel_integral(double tau, bool with_t2)
  {
    auto f = [tau, with_t2](double t) {
      const double t2 = t * t;
      if (!std::isfinite(t2))
        return 0.0;
      const double v = std::exp(-tau * t2) / (t2 * t2 * t2 + 8.0);
      return with_t2 ? t2 * v : v;
    };
    return integrator().integrate(f);  // over (0, inf), default tolerance
  }

  // Integrals of the kernels for the bin wakes. With tau = |s| / s0:
  //   int_0^tau I_L = I_T(0) - I_T(tau),   J(tau) = int_0^tau I_T = int_0^inf (1 - exp(-tau t^2)) / (t^2 (t^6 + 8)) dt,
  //   L(tau) = int_0^tau J = int_0^inf (exp(-tau t^2) - 1 + tau t^2) / (t^4 (t^6 + 8)) dt,
  // with I_T(0) = sqrt2 pi / 24. Beyond tau = 1 the identities from
  // 1 / (t^6 + 8) = 1/8 - t^6 / (8 (t^6 + 8)),
  //   J(tau) = sqrt(pi tau) / 8 - sqrt2 pi / 48 + (1/8) int_0^inf t^4 exp(-tau t^2) / (t^6 + 8) dt,
  //   L(tau) = sqrt(pi) tau^(3/2) / 12 - sqrt2 pi tau / 48 + sqrt2 pi / 192 - I_L(tau) / 8,
  // leave a quadrature of a small, rapidly decaying integrand.
  constexpr double fine_tolerance = 1e-13;  // the bin wakes are second differences of these
  constexpr double sqrt_pi = 1.7724538509055159;

  double quadrature(double (*f)(double, double), double tau)
  {
    return integrator().integrate([f, tau](double t) {
      // every integrand is below 1e-100 beyond t^2 = 1e50, where its powers would overflow
      return t * t < 1e50 ? f(t, tau) : 0.0;
    }, fine_tolerance);
  }

  // I_L (with_t2) or I_T at the fine tolerance.
  double fine_kernel_integral(double tau, bool with_t2)
  {
    if (with_t2)
      return quadrature([](double t, double tau) {
        const double t2 = t * t;
        return t2 * std::exp(-tau * t2) / (t2 * t2 * t2 + 8.0);
      }, tau);
    return quadrature([](double t, double tau) {
      const double t2 = t * t;
      return std::exp(-tau * t2) / (t2 * t2 * t2 + 8.0);
    }, tau);
  }

  // The kernel integrals I_L (with_t2) and I_T for tau <= 25 from Chebyshev series in
  // r = sqrt(tau) on ten pieces of r in [0, 5]: both are entire functions of r (partial fractions
  // of 1 / (t^6 + 8) turn them into sums of exp(a^2 tau) erfc(a r)), so 18 terms a piece meet
  // the quadrature's own accuracy (3e-15 relative). Built once from the quadrature at the fine
  // tolerance: the binned wakes read the point wakes at every node, a quadrature each before.
  class KernelSeries {
    static constexpr int pieces = 10, terms = 18;
    static constexpr double r_max = 5.0;  // tau^3 = asymptotic_x
    double coef[2][pieces][terms];

  public:
    KernelSeries()
    {
      for (int k = 0; k < 2; ++k)
        for (int p = 0; p < pieces; ++p) {
          const double a = r_max * p / pieces, b = r_max * (p + 1) / pieces;
          double f[terms];
          for (int j = 0; j < terms; ++j) {
            const double r = 0.5 * (a + b) + 0.5 * (b - a) * std::cos(pi * (j + 0.5) / terms);
            f[j] = fine_kernel_integral(r * r, k == 1);
          }
          for (int m = 0; m < terms; ++m) {
            double sum = 0.0;
            for (int j = 0; j < terms; ++j)
              sum += f[j] * std::cos(pi * m * (j + 0.5) / terms);
            coef[k][p][m] = (m == 0 ? 1.0 : 2.0) * sum / terms;
          }
        }
    }
    // tau in [0, 25]
    double operator()(double tau, bool with_t2) const
    {
      const double r = std::sqrt(tau);
      const int p = std::min(pieces - 1, int(r * (pieces / r_max)));
      const double a = r_max * p / pieces, b = r_max * (p + 1) / pieces, x = (2.0 * r - a - b) / (b - a);
      const double *c = coef[with_t2 ? 1 : 0][p];
      double b1 = 0.0, b2 = 0.0;  // Clenshaw
      for (int m = terms - 1; m >= 1; --m) {
        const double t = 2.0 * x * b1 - b2 + c[m];
        b2 = b1;
        b1 = t;
      }
      return x * b1 - b2 + c[0];
    }
  };

  const KernelSeries &kernel_series()
  {
    static const KernelSeries series;
    return series;
  }

  // exp(-y) - 1 + y without cancellation for small y.
  double exp_remainder2(double y)
  {
    if (y > 0.5)
      return std::expm1(-y) + y;
    double term = y * y / 2, sum = 0.0;
    for (int n = 3; n < 30 && term != 0.0; ++n) {
      sum += term;
      term *= -y / n;
    }
    return sum;
  }

  // Beyond the switch of the point wakes (tau^3 = asymptotic_x) the remaining integrals follow
  // from the expansion of 1 / (t^6 + 8) as well, two terms of it, leaving relative errors of
  // 165 / tau^6 and 33 / tau^6 (1e-6 at tau = 25) in these remainders, which are themselves
  // 1e-6 of J and L there: no quadrature.
  //   int_0^inf t^4 exp(-tau t^2) / (t^6 + 8) dt = (3 sqrt(pi) / 64) tau^(-5/2) (1 - 315 / (64 tau^3)),
  //   I_L(tau) = (sqrt(pi) / 32) tau^(-3/2) (1 - 105 / (64 tau^3)).
  bool far_tail(double tau) { return tau * tau * tau > asymptotic_x; }

  double J_integral(double tau)
  {
    if (far_tail(tau)) {
      const double t3 = tau * tau * tau;
      const double rest = 3 * sqrt_pi / 64 / (tau * tau * std::sqrt(tau)) * (1 - 315.0 / (64 * t3));
      return sqrt_pi * std::sqrt(tau) / 8 - sqrt2 * pi / 48 + rest / 8;
    }
    if (tau <= 1.0)
      return quadrature([](double t, double tau) {
        const double t2 = t * t;
        return t2 > 1e-100 ? -std::expm1(-tau * t2) / (t2 * (t2 * t2 * t2 + 8.0)) : tau / 8.0;
      }, tau);
    const double rest = quadrature([](double t, double tau) {
      const double t2 = t * t;
      return t2 * t2 * std::exp(-tau * t2) / (t2 * t2 * t2 + 8.0);
    }, tau);
    return sqrt_pi * std::sqrt(tau) / 8 - sqrt2 * pi / 48 + rest / 8;
  }

  double L_integral(double tau)
  {
    if (far_tail(tau)) {
      const double IL = sqrt_pi / 32 / (tau * std::sqrt(tau)) * (1 - 105.0 / (64 * tau * tau * tau));
      return sqrt_pi * tau * std::sqrt(tau) / 12 - sqrt2 * pi * tau / 48 + sqrt2 * pi / 192 - IL / 8;
    }
    if (tau <= 1.0)
      return quadrature([](double t, double tau) {
        const double t2 = t * t;
        return t2 > 1e-100 ? exp_remainder2(tau * t2) / (t2 * t2 * (t2 * t2 * t2 + 8.0)) : tau * tau / 16.0;
      }, tau);
    const double IL = quadrature([](double t, double tau) {
      const double t2 = t * t;
      return t2 * std::exp(-tau * t2) / (t2 * t2 * t2 + 8.0);
    }, tau);
    return sqrt_pi * tau * std::sqrt(tau) / 12 - sqrt2 * pi * tau / 48 + sqrt2 * pi / 192 - IL / 8;
  }

  // exp(z) minus its Taylor polynomial of degree m - 1 (m = 1 or 2), without cancellation.
  std::complex<double> exp_remainder(std::complex<double> z, int m)
  {
    if (std::abs(z) > 0.5)
      return m == 1 ? std::exp(z) - 1.0 : std::exp(z) - 1.0 - z;
    std::complex<double> term = m == 1 ? z : z * z / 2.0, sum = 0.0;
    for (int n = m + 1; n < m + 30; ++n) {
      sum += term;
      term *= z / double(n);
    }
    return sum;
  }

  // The oscillating part of the wakes is Re(c exp(a tau)) with a = -1 + i sqrt3.
  const std::complex<double> a_osc(-1.0, sqrt3);

  // Twice-integrated wakes of distance d >= 0 [m] behind the source (the unit of the wake times m^2).
  double W2_long(double d, double b, double sigma)
  {
    if (!(d > 0.0))
      return 0.0;
    const double s0 = std::cbrt(b * b / (half_Z0 * sigma)), tau = d / s0;
    const double osc = (exp_remainder(a_osc * tau, 1) / (a_osc * a_osc)).real() / 3;
    return (osc + sqrt2 * J_integral(tau) / pi) * s0 * s0 / (long_norm * b * b);
  }

  // Thrice-integrated longitudinal wake, W3(d) = int_0^d W2: the oscillation's integral once more
  // and L = int_0^tau J.
  double W3_long(double d, double b, double sigma)
  {
    if (!(d > 0.0))
      return 0.0;
    const double s0 = std::cbrt(b * b / (half_Z0 * sigma)), tau = d / s0;
    const double osc = (exp_remainder(a_osc * tau, 2) / (a_osc * a_osc * a_osc)).real() / 3;
    return (osc + sqrt2 * L_integral(tau) / pi) * s0 * s0 * s0 / (long_norm * b * b);
  }

  double W2_transv(double d, double b, double sigma)
  {
    if (!(d > 0.0))
      return 0.0;
    const double s0 = std::cbrt(b * b / (half_Z0 * sigma)), tau = d / s0;
    const std::complex<double> beta(1.0 / 12, 1.0 / four_sqrt3);
    const double osc = (beta * exp_remainder(a_osc * tau, 2) / (a_osc * a_osc)).real();
    return (osc - sqrt2 * L_integral(tau) / pi) * s0 * s0 * s0 / (transv_norm * b * b * b * b);
  }

  // A pipe has a wake when b and sigma are finite and positive, the wall is a conductor on the
  // wake's own scale and every scale the wakes and their integrals are built of (b^2, b^4, s0^3,
  // s0 and the amplitudes) is a normal number: radii such as 5e-324 m or 1e300 m, or
  // conductivities near the ends of the doubles, would otherwise give wakes of 0 x inf.
  // The wakes take the wall through its surface impedance, which holds while the skin depth at
  // the wake's own wave number 1/s0, delta = sqrt(2 s0 / (Z0 sigma)) = s0^2 / b, is below the
  // radius: s0 < b, i.e. sigma b > 2 / Z0. A poorer wall (1e-60 S/m gave s0 ~ 1e17 m) has no
  // resistive-wall wake of this form, and its twice-integrated wakes over bins of any practical
  // width lose every digit to cancellation.
  bool conducting_wall(double b, double sigma) { return b * b / (half_Z0 * sigma) < b * b * b; }

  bool valid_pipe(double b, double sigma)
  {
    if (!(std::isfinite(b) && b > 0.0 && std::isfinite(sigma) && sigma > 0.0))
      return false;
    if (!conducting_wall(b, sigma))
      return false;
    const double b2 = b * b, b4 = b2 * b2, s0_cubed = b2 / (half_Z0 * sigma), s0 = std::cbrt(s0_cubed);
    const double scales[] = {b2, b4, s0_cubed, s0, 1.0 / (long_norm * b2), s0 / (transv_norm * b4),
                             s0 * s0 / (long_norm * b2), s0_cubed / (transv_norm * b4),
                             std::sqrt(s0_cubed) * b2 * long_tail_norm, b * b2 * std::sqrt(sigma) * transv_tail_norm};
    for (double v : scales)
      if (!std::isnormal(v))
        return false;
    return true;
  }

  // The known wall materials (lower case) and their conductivities [S/m].
  struct WallMaterial {
    const char *name;
    double sigma;
  };
  constexpr WallMaterial wall_materials[] = {{"copper", 5.8e7},   {"aluminium", 3.5e7}, {"aluminum", 3.5e7},
                                             {"carbon", 1e5},     {"graphite", 2.5e6},  {"iron", 9.929e6},
                                             {"stainless-steel", 1e6}};

  // An explicitly given radius or conductivity that defines no wake is refused at construction.
  void require_pipe(double b, double sigma, bool radius_given)
  {
    std::ostringstream text;
    text << "ResistiveWallWake: ";
    if (!(std::isfinite(sigma) && sigma > 0.0))
      text << "the conductivity " << sigma << " S/m must be finite and positive";
    else if (radius_given && !(std::isfinite(b) && b > 0.0))
      text << "the pipe radius " << b << " m must be finite and positive";
    else if (radius_given && std::isnormal(b * b * b) && !conducting_wall(b, sigma))
      text << "the conductivity " << sigma << " S/m is too low for the pipe radius " << b
           << " m: the wall's skin depth at the wake's length s0 = " << std::cbrt(b * b / (half_Z0 * sigma))
           << " m would exceed the radius (sigma b must exceed 2 / Z0 = " << 1.0 / half_Z0 << " S)";
    else if (radius_given && !valid_pipe(b, sigma))
      text << "the pipe radius " << b << " m and the conductivity " << sigma << " S/m give no finite wake";
    else
      return;
    throw std::invalid_argument(text.str());
  }
}

double ResistiveWallWake::material_conductivity(const std::string &material)
{
  std::string name(material);
  for (char &c : name)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const WallMaterial &m : wall_materials)
    if (name == m.name)
      return m.sigma;
  // A misspelt wall would otherwise be copper without a word: refuse it.
  throw std::invalid_argument("unknown material '" + name +
                              "'. Possible options are 'copper', 'aluminium', 'aluminum', 'carbon', 'graphite', "
                              "'iron', and 'stainless-steel'");
}

ResistiveWallWake::ResistiveWallWake(double radius_, const std::string &material)
  : radius(radius_), conductivity(material_conductivity(material))
{
  require_pipe(radius, conductivity, true);
}

ResistiveWallWake::ResistiveWallWake(const std::string &material)
  : radius(NaN), conductivity(material_conductivity(material))
{
}

ResistiveWallWake::ResistiveWallWake(double radius_, double conductivity_) : radius(radius_), conductivity(conductivity_)
{
  require_pipe(radius, conductivity, true);
}

ResistiveWallWake::ResistiveWallWake(double conductivity_) : radius(NaN), conductivity(conductivity_)
{
  require_pipe(radius, conductivity, false);
}

ResistiveWallWake::ResistiveWallWake() : radius(0.0), conductivity(0.0) {}

namespace {
  // The scales of a valid pipe, computed once for many wake evaluations.
  struct PipeScales {
    double b, sigma;
    double s0_cubed, s0;  // [m^3], [m]
    explicit PipeScales(double b_, double sigma_)
      : b(b_), sigma(sigma_), s0_cubed(b * b / (half_Z0 * sigma)), s0(std::cbrt(s0_cubed))
    {
    }
  };

  // The wakes of a valid pipe at s [m], with the kernel integrals I(tau, with_t2) from `I`.
  template <class KERNEL>
  double long_wake(double s, const PipeScales &p, KERNEL &&I)
  {
    if (s > 0.0)
      return 0.0;
    const double b = p.b, x = -s * s * s / p.s0_cubed;
    if (x > asymptotic_x)
      return -(1.0 - long_tail_c1 / x + long_tail_c2 / (x * x)) / (std::sqrt(x) * b * b * long_tail_norm);
    const double tau = -s / p.s0;
    const double w = (std::exp(-tau) * std::cos(sqrt3 * tau) / 3 - sqrt2 * I(tau, true) / pi) / (long_norm * b * b);
    return s == 0.0 ? w / 2 : w;
  }

  template <class KERNEL>
  double transv_wake(double s, const PipeScales &p, KERNEL &&I)
  {
    if (s >= 0.0)
      return 0.0;
    const double b = p.b, x = -s * s * s / p.s0_cubed;
    if (x > asymptotic_x)
      return -(1.0 - transv_tail_c1 / x + transv_tail_c2 / (x * x)) / (b * b * b * std::sqrt(-p.sigma * s) * transv_tail_norm);
    const double tau = -s / p.s0;
    const double e = std::exp(-tau);
    return (e * std::cos(sqrt3 * tau) / 12 - e * std::sin(sqrt3 * tau) / four_sqrt3 - sqrt2 * I(tau, false) / pi) * p.s0 /
           (transv_norm * b * b * b * b);
  }
}

double ResistiveWallWake::w_long(double s, double b, double sigma)
{
  if (std::isnan(s) || !valid_pipe(b, sigma))
    return NaN;
  return long_wake(s, PipeScales(b, sigma), kernel_integral);
}

double ResistiveWallWake::w_transv(double s, double b, double sigma)
{
  if (std::isnan(s) || !valid_pipe(b, sigma))
    return NaN;
  return transv_wake(s, PipeScales(b, sigma), kernel_integral);
}

double ResistiveWallWake::call_radius() const
{
  if (!std::isnan(radius))
    return radius;
  const std::shared_ptr<Element> element = owner.lock();
  if (!element)
    return NaN;
  const double a = element->aperture.a, b = element->aperture.b;  // [mm] half sizes; -1 unset
  if (!(a > 0.0 && b > 0.0))
    return NaN;
  return std::sqrt((a / mm_per_m) * (b / mm_per_m));
}

bool ResistiveWallWake::check_pipe(double b, double sigma, const char *who)
{
  if (valid_pipe(b, sigma))
    return true;
  if (std::isfinite(sigma) && sigma > 0.0 && std::isfinite(b) && b > 0.0 && std::isnormal(b * b * b) &&
      !conducting_wall(b, sigma)) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << who << ": the conductivity " << sigma << " S/m is too low for the pipe radius " << b
        << " m (sigma b must exceed 2 / Z0 = " << 1.0 / half_Z0 << " S); no wake\n";
    return false;
  }
  Quolvar::error(Quolvar::ErrorKind::Argument)
      << who << ": the pipe radius (" << b << " m) and the conductivity (" << sigma
      << " S/m) must be finite and positive; an effect without a radius of its own takes it from "
         "the aperture of its element\n";
  return false;
}

template <class BUNCH>
void ResistiveWallWake::compute_force_(MatrixNd &F, const BUNCH &bunch, const ParticleSelector &selector, double b)
{
  static const char *const who = "ResistiveWallWake::compute_force";
  F.resize(Eigen::Index(bunch.size()), 3);
  if (bunch.size() == 0)
    return;
  if (!check_pipe(b, conductivity, who)) {
    F.setZero();
    return;
  }
  const double sigma = conductivity;
  WakeFunctions wakes;
  // the point wakes with the kernels from their series (the same values to 3e-15)
  const KernelSeries &I = kernel_series();
  const PipeScales pipe(b, sigma);
  wakes.w_long = [pipe, &I](double s) { return long_wake(s, pipe, I); };
  wakes.w_x = [pipe, &I](double s) { return transv_wake(s, pipe, I); };
  wakes.W2_long = [b, sigma](double d) { return W2_long(d, b, sigma); };
  wakes.W2_x = [b, sigma](double d) { return W2_transv(d, b, sigma); };
  wakes.W3_long = [b, sigma](double d) { return W3_long(d, b, sigma); };
  wakes.jump_long = 1.0 / (4.0 * long_norm * b * b);  // Z0 c / (pi b^2)
  wakes.jump_length = pipe.s0;                         // it falls as exp(-|s| / s0) cos(sqrt3 |s| / s0)
  wakes.parallel_sampling = true;  // a quadrature per node of the first 64
  wakes.analytic_behind = true;
  ConvolutionLease conv;  // the run's work meshes
  const WakeConvolution::Extent ext = conv->extent(bunch, selector);
  conv->compute(F, bunch, ext, nbins, wakes, who);
}

Bunch6d ResistiveWallWake::compute_force(MatrixNd &F, const Bunch6d &bunch, double, double,
                                         const ParticleSelector &selector)
{
  compute_force_(F, bunch, selector, bunch.size() > 0 ? call_radius() : NaN);
  return Bunch6d(size_t(0));
}

Bunch6dT ResistiveWallWake::compute_force(MatrixNd &F, const Bunch6dT &bunch, double, const ParticleSelector &selector)
{
  compute_force_(F, bunch, selector, bunch.size() > 0 ? call_radius() : NaN);
  return Bunch6dT(size_t(0));
}

template <class BEAM>
void ResistiveWallWake::compute_train_(std::valarray<MatrixNd> &F, const BEAM &beam, const ParticleSelector &selector)
{
  const size_t nb = beam.size();
  F.resize(nb);
  if (nb == 1)  // as the bunch form: no pipe asked of an empty bunch
    compute_force_(F[0], beam[0], selector, beam[0].size() > 0 ? call_radius() : NaN);
  if (nb <= 1)
    return;
  const std::vector<WakeSource> sources = wake_sources(beam, selector);
  const double b = call_radius(), sigma = conductivity;
  for (size_t h = 0; h < nb; ++h) {
    compute_force_(F[h], beam[h], selector, b);  // its own wake (zero rows without a pipe)
    if (beam[h].size() == 0 || !valid_pipe(b, sigma))
      continue;
    // the point wakes with the kernels from their series (a quadrature per particle and source before)
    const KernelSeries &I = kernel_series();
    const PipeScales pipe(b, sigma);
    add_source_wakes(F[h], beam[h], h, sources, selector, [pipe, &I](double s) {
      const double wt = transv_wake(s, pipe, I);
      return SourceWake{wt, wt, long_wake(s, pipe, I)};
    });
  }
}

Beam ResistiveWallWake::compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double, double,
                                      const ParticleSelector &selector)
{
  compute_train_(F, beam, selector);
  return Beam();
}

BeamT ResistiveWallWake::compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double,
                                       const ParticleSelector &selector)
{
  compute_train_(F, beam, selector);
  return BeamT();
}
