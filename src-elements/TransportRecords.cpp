#include "TransportRecords.hh"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "messages.hh"

std::vector<double> evaluate_key_format(const char *format, const FormatKey *keys, size_t nkeys)
{
  std::vector<double> values;
  if (!format)
    return values;
  bool reported = false;
  const char *cursor = format;
  while (const char *pc = std::strchr(cursor, '%')) {
    // numeric literal between the previous item and this '%'
    const std::string literal(cursor, pc);
    char *end = nullptr;
    const double v = std::strtod(literal.c_str(), &end);
    if (v != 0.0 || std::isnan(v) || end != literal.c_str())
      values.push_back(v);
    const char *text = pc + 1;
    size_t best = nkeys;
    for (size_t k = 0; k < nkeys; ++k)  // the first key that is a prefix wins
      if (std::strncmp(text, keys[k].key, std::strlen(keys[k].key)) == 0) {
        best = k;
        break;
      }
    if (best < nkeys) {
      values.push_back(keys[best].value);
      cursor = text + std::strlen(keys[best].key);
    } else {
      if (!reported) {
        const size_t n = std::strcspn(text, "% \n\t");
        Quolvar::error() << "unknown identifier '%" << std::string(text, n) << "'\n";
        reported = true;
      }
      cursor = text;
    }
  }
  return values;
}

std::vector<double> Bunch6d_info::get_bunch_info(const char *format) const
{
  // longer keys before the keys that are their prefixes
  const FormatKey keys[] = {
    {"sigma_x", sigma_x}, {"sigma_y", sigma_y}, {"sigma_t", sigma_t}, {"emitt_x", emitt_x},
    {"emitt_y", emitt_y}, {"mean_xp", mean_xp}, {"mean_yp", mean_yp}, {"mean_Pc", mean_P},
    {"mean_x", mean_x},   {"mean_y", mean_y},   {"mean_t", mean_t},   {"mean_P", mean_P},
    {"N", transmission},  {"S", S}};
  return evaluate_key_format(format, keys, sizeof(keys) / sizeof(keys[0]));
}

std::vector<double> Bunch6dT_info::get_bunch_info(const char *format) const
{
  const double mean_P = std::sqrt(mean_Px * mean_Px + mean_Py * mean_Py + mean_Pz * mean_Pz);
  const FormatKey keys[] = {
    {"sigma_X", sigma_X}, {"sigma_Y", sigma_Y}, {"sigma_Z", sigma_Z}, {"emitt_x", emitt_x},
    {"emitt_y", emitt_y}, {"mean_Px", mean_Px}, {"mean_Py", mean_Py}, {"mean_Pz", mean_Pz},
    {"mean_Pc", mean_P},  {"mean_P", mean_P},   {"mean_X", mean_X},   {"mean_Y", mean_Y},
    {"mean_S", mean_Z},   {"mean_Z", mean_Z},   {"N", transmission},  {"t", t}};
  return evaluate_key_format(format, keys, sizeof(keys) / sizeof(keys[0]));
}

namespace {
  // Running first and second moments of a pair of coordinates.
  struct Moments2 {
    double n = 0, u = 0, v = 0, uu = 0, vv = 0, uv = 0;
    void add(double a, double b) { n += 1; u += a; v += b; uu += a * a; vv += b * b; uv += a * b; }
    double mean_u() const { return n > 0 ? u / n : 0.0; }
    double mean_v() const { return n > 0 ? v / n : 0.0; }
    double var_u() const { return n > 0 ? std::max(0.0, uu / n - mean_u() * mean_u()) : 0.0; }
    double var_v() const { return n > 0 ? std::max(0.0, vv / n - mean_v() * mean_v()) : 0.0; }
    double cov() const { return n > 0 ? uv / n - mean_u() * mean_v() : 0.0; }
    double emittance() const { return std::sqrt(std::max(0.0, var_u() * var_v() - cov() * cov())); }
  };
}

Bunch6d_info transport_record(const Bunch6d &bunch, const ParticleSelector &selector)
{
  Bunch6d_info r;
  r.S = bunch.S;
  Moments2 mx, my, mt;
  double P = 0.0;
  for (const Particle &p : bunch.get_particles()) {
    if (!selector(p))
      continue;
    mx.add(p.x, p.xp);
    my.add(p.y, p.yp);
    mt.add(p.t, 0.0);
    P += p.Pc;
  }
  r.transmission = mx.n;
  r.mean_x = mx.mean_u(), r.mean_xp = mx.mean_v();
  r.mean_y = my.mean_u(), r.mean_yp = my.mean_v();
  r.mean_t = mt.mean_u();
  r.mean_P = mx.n > 0 ? P / mx.n : 0.0;
  r.sigma_x = std::sqrt(mx.var_u()), r.sigma_y = std::sqrt(my.var_u()), r.sigma_t = std::sqrt(mt.var_u());
  r.emitt_x = mx.emittance(), r.emitt_y = my.emittance();
  return r;
}

Bunch6dT_info transport_record(const Bunch6dT &bunch, const ParticleSelector &selector)
{
  constexpr double mrad_per_rad = 1e3;
  Bunch6dT_info r;
  r.t = bunch.get_t();
  Moments2 mx, my, mz, mp;
  for (const ParticleT &p : bunch.get_particles()) {
    if (!selector(p))
      continue;
    mx.add(p.X, mrad_per_rad * p.Px / p.Pz);
    my.add(p.Y, mrad_per_rad * p.Py / p.Pz);
    mz.add(p.Z, p.Pz);
    mp.add(p.Px, p.Py);
  }
  r.transmission = mx.n;
  r.mean_X = mx.mean_u(), r.mean_Y = my.mean_u(), r.mean_Z = mz.mean_u();
  r.mean_Px = mp.mean_u(), r.mean_Py = mp.mean_v(), r.mean_Pz = mz.mean_v();
  r.sigma_X = std::sqrt(mx.var_u()), r.sigma_Y = std::sqrt(my.var_u()), r.sigma_Z = std::sqrt(mz.var_u());
  r.emitt_x = mx.emittance(), r.emitt_y = my.emittance();
  return r;
}
