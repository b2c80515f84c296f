#include "ResistiveWallWake.hh"

#include <cctype>
#include <cmath>
#include <limits>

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
  // Beyond x = (|s| / s0)^3 = 1000 (ten decay lengths) the long-range asymptotes hold.
  constexpr double asymptotic_x = 1000.0;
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

  bool valid_pipe(double b, double sigma)
  {
    return std::isfinite(b) && b > 0.0 && std::isfinite(sigma) && sigma > 0.0;
  }
}

double ResistiveWallWake::material_conductivity(const std::string &material)
{
  std::string name(material);
  for (char &c : name)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  if (name == "iron")
    return 9.929e6;
  if (name == "carbon")
    return 1e5;
  if (name == "graphite")
    return 2.5e6;
  if (name == "aluminum" || name == "aluminium")
    return 3.5e7;
  if (name == "stainless-steel")
    return 1e6;
  return 5.8e7;  // copper
}

ResistiveWallWake::ResistiveWallWake(double radius_, const std::string &material)
  : radius(radius_), conductivity(material_conductivity(material))
{
}

ResistiveWallWake::ResistiveWallWake(const std::string &material) : ResistiveWallWake(NaN, material) {}

ResistiveWallWake::ResistiveWallWake(double radius_, double conductivity_) : radius(radius_), conductivity(conductivity_)
{
}

ResistiveWallWake::ResistiveWallWake(double conductivity_) : ResistiveWallWake(NaN, conductivity_) {}

ResistiveWallWake::ResistiveWallWake() : ResistiveWallWake(0.0, 0.0) {}

double ResistiveWallWake::w_long(double s, double b, double sigma)
{
  if (std::isnan(s) || !valid_pipe(b, sigma))
    return NaN;
  if (s > 0.0)
    return 0.0;
  const double s0_cubed = b * b / (half_Z0 * sigma);  // [m^3]
  const double x = -s * s * s / s0_cubed;
  if (x > asymptotic_x)
    return -1.0 / (std::sqrt(x) * b * b * long_tail_norm);
  const double tau = -s / std::cbrt(s0_cubed);
  const double w = (std::exp(-tau) * std::cos(sqrt3 * tau) / 3 - sqrt2 * kernel_integral(tau, true) / pi) / (long_norm * b * b);
  return s == 0.0 ? w / 2 : w;
}

double ResistiveWallWake::w_transv(double s, double b, double sigma)
{
  if (std::isnan(s) || !valid_pipe(b, sigma))
    return NaN;
  if (s >= 0.0)
    return 0.0;
  const double s0_cubed = b * b / (half_Z0 * sigma);  // [m^3]
  const double x = -s * s * s / s0_cubed;
  if (x > asymptotic_x)
    return -1.0 / (b * b * b * std::sqrt(-sigma * s) * transv_tail_norm);
  const double s0 = std::cbrt(s0_cubed);
  const double tau = -s / s0;
  const double e = std::exp(-tau);
  return (e * std::cos(sqrt3 * tau) / 12 - e * std::sin(sqrt3 * tau) / four_sqrt3 -
          sqrt2 * kernel_integral(tau, false) / pi) *
         s0 / (transv_norm * b * b * b * b);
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
  Quolvar::error() << who << ": the pipe radius (" << b << " m) and the conductivity (" << sigma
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
  wakes.w_long = [b, sigma](double s) { return w_long(s, b, sigma); };
  wakes.w_x = [b, sigma](double s) { return w_transv(s, b, sigma); };
  wakes.parallel_sampling = true;  // a quadrature per sample
  const WakeConvolution::Extent ext = conv.extent(bunch, selector);
  conv.compute(F, bunch, ext, nbins, wakes, who);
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

Beam ResistiveWallWake::compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                                      const ParticleSelector &selector)
{
  const size_t nb = beam.size();
  F.resize(nb);
  if (nb == 0)
    return Beam();
  if (nb == 1) {
    compute_force(F[0], beam[0], S_mm, dS_mm, selector);
    return Beam();
  }
  const std::vector<WakeSource> sources = wake_sources(beam, selector);
  const double b = call_radius(), sigma = conductivity;
  for (size_t h = 0; h < nb; ++h) {
    compute_force_(F[h], beam[h], selector, b);  // its own wake (zero rows without a pipe)
    if (beam[h].size() == 0 || !valid_pipe(b, sigma))
      continue;
    add_source_wakes(F[h], beam[h], h, sources, selector, [b, sigma](double s) {
      const double wt = w_transv(s, b, sigma);
      return SourceWake{wt, wt, w_long(s, b, sigma)};
    });
  }
  return Beam();
}
