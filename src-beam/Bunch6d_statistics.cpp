// Statistics records of the s-based and t-based bunches: moments, emittances, Twiss parameters,
// dispersions, extents and populations, and the bunch temperature.
//
// Every selected macro-particle has weight 1 (unselected 0), so GSL's weighted variance is the
// sample variance with divisor n_sel - 1. Per-particle energies and momenta are computed once per
// call into work arrays that the bunch keeps, so repeated sampling does not allocate.
#include <cmath>
#include <limits>

#include <gsl/gsl_statistics_double.h>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "BunchStatistics.hh"
#include "messages.hh"

namespace {
  constexpr size_t particle_stride = sizeof(Particle) / sizeof(double);
  constexpr size_t particleT_stride = sizeof(ParticleT) / sizeof(double);
  static_assert(sizeof(Particle) % sizeof(double) == 0 && sizeof(ParticleT) % sizeof(double) == 0,
                "particle fields are read as strided arrays of doubles");
  constexpr double permille = 1000.0;  // relative deviations in permille, slopes in mrad
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

  // Radius (from squared values), |x| and |y| order statistics of the buffer.
  template <class Info> void fill_extremes(Info &info, std::vector<double> &buffer, int which)
  {
    const OrderStatistics o = order_statistics(buffer);
    if (which == 0) {
      info.rmax = std::sqrt(o.max), info.rmax90 = std::sqrt(o.p90), info.rmax99 = std::sqrt(o.p99),
      info.rmax99p9 = std::sqrt(o.p999);
    } else if (which == 1) {
      info.xmax = o.max, info.xmax90 = o.p90, info.xmax99 = o.p99;
    } else {
      info.ymax = o.max, info.ymax90 = o.p90, info.ymax99 = o.p99;
    }
  }
  // Off-diagonal second moments of six coordinates in one pass over the particles: the same plain
  // sums, in the same order, as stats_wcovariance_m entry by entry, without re-reading the
  // particle records fifteen times.
  template <class Coordinates>
  void covariances(size_t n, const double *w, const double (&centre)[6], Coordinates coordinates, double (&sigma)[6][6])
  {
    double S[6][6] = {}, W = 0.0, W2 = 0.0;
    for (size_t k = 0; k < n; ++k) {
      const double wk = w[k];
      if (wk == 0.0)
        continue;
      double d[6];
      coordinates(k, d);
      for (int i = 0; i < 6; ++i)
        d[i] -= centre[i];
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < i; ++j)
          S[j][i] += wk * d[j] * d[i];
      W += wk;
      W2 += wk * wk;
    }
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < i; ++j)
        sigma[i][j] = sigma[j][i] = S[j][i] * W / (W * W - W2);
  }
}

Bunch6d_info Bunch6d::get_info(const ParticleSelector &selector) const
{
  Bunch6d_info info;
  info.S = S;
  const size_t n = particles.size();
  if (n == 0)
    return info;
  work_weight.resize(n), work_E.resize(n), work_Px.resize(n), work_Py.resize(n), work_Pz.resize(n);
  work_extremes.clear();
  work_extremes.reserve(n);
  const size_t n_sel = get_ngood(selector);

  Particle reference;
  if (!get_reference_particle(reference))
    Quolvar::warning() << "as the beam's first particle was lost, Bunch6d::get_info() will use the beam centroid as reference particle.\n";
  const double P_ref = reference.Pc;  // [MeV/c]
  // Without any good particle the reference is the centroid of nothing: no normalisation.
  const double betagamma_ref = get_ngood() != 0 ? reference.Pc / reference.mass : 0.0;

  for (size_t i = 0; i < n; ++i) {
    const Particle &p = particles[i];
    if (!selector(p)) {
      work_weight[i] = 0.0;
      continue;
    }
    work_weight[i] = 1.0;
    work_E[i] = std::hypot(p.mass, p.Pc);
    const double L = p.get_direction_norm();
    work_Px[i] = p.xp * p.Pc / L;
    work_Py[i] = p.yp * p.Pc / L;
    work_Pz[i] = 1000.0 * p.Pc / L;
    work_extremes.push_back(p.x * p.x + p.y * p.y);
  }
  fill_extremes(info, work_extremes, 0);
  work_extremes.clear();
  for (const Particle &p : particles)
    if (selector(p))
      work_extremes.push_back(std::fabs(p.x));
  fill_extremes(info, work_extremes, 1);
  work_extremes.clear();
  for (const Particle &p : particles)
    if (selector(p))
      work_extremes.push_back(std::fabs(p.y));
  fill_extremes(info, work_extremes, 2);

  const Particle G = get_average_particle(selector);
  const double *w = work_weight.data();
  const Particle *p0 = particles.data();
  const size_t ps = particle_stride;
  info.mean_x = G.x, info.mean_y = G.y, info.mean_t = G.t, info.mean_xp = G.xp, info.mean_yp = G.yp, info.mean_P = G.Pc;
  info.mean_E = gsl_stats_wmean(w, 1, work_E.data(), 1, n);
  info.mean_Px = gsl_stats_wmean(w, 1, work_Px.data(), 1, n);
  info.mean_Py = gsl_stats_wmean(w, 1, work_Py.data(), 1, n);
  info.mean_Pz = gsl_stats_wmean(w, 1, work_Pz.data(), 1, n);
  info.mean_Sx = gsl_stats_wmean(w, 1, &p0->Sx, ps, n);
  info.mean_Sy = gsl_stats_wmean(w, 1, &p0->Sy, ps, n);
  info.mean_Sz = gsl_stats_wmean(w, 1, &p0->Sz, ps, n);
  info.mean_K = n_sel != 0 ? info.mean_E - G.mass : 0.0;

  if (n_sel > 1) {
    // Second moments of (x, xp, y, yp, t, pt), pt = 1000 (E - <E>) / P_ref [permille].
    const double *field[6] = {&p0->x, &p0->xp, &p0->y, &p0->yp, &p0->t, work_E.data()};
    const size_t stride[6] = {ps, ps, ps, ps, ps, 1};
    const double centre[6] = {G.x, G.xp, G.y, G.yp, G.t, info.mean_E};
    const double scale[6] = {1, 1, 1, 1, 1, permille / P_ref};
    double sigma[6][6];
    const double *E = work_E.data();
    covariances(n, w, centre, [p0, E](size_t k, double (&d)[6]) {
      const Particle &p = p0[k];
      d[0] = p.x, d[1] = p.xp, d[2] = p.y, d[3] = p.yp, d[4] = p.t, d[5] = E[k];
    }, sigma);
    for (int i = 0; i < 6; ++i) {
      sigma[i][i] = gsl_stats_wvariance_m(w, 1, field[i], stride[i], n, centre[i]) * scale[i] * scale[i];
      for (int j = 0; j < i; ++j)
        sigma[j][i] = sigma[i][j] *= scale[i] * scale[j];
    }
    info.emitt_6d = betagamma_ref * std::pow(abs_eigen_product(sigma, 6), 1.0 / 6.0);
    info.emitt_4d = betagamma_ref * std::pow(abs_eigen_product(sigma, 4), 1.0 / 4.0);
    const PlaneOptics o = plane_optics(sigma);
    info.emitt_x = betagamma_ref * o.emitt[0];
    info.emitt_y = betagamma_ref * o.emitt[1];
    info.emitt_z = betagamma_ref * o.emitt[2];
    info.disp_x = o.disp[0], info.disp_y = o.disp[1], info.disp_z = o.disp[2];
    info.disp_px = o.disp[3], info.disp_py = o.disp[4];
    info.alpha_x = -sigma[0][1] / o.emitt_corr[0];
    info.alpha_y = -sigma[2][3] / o.emitt_corr[1];
    info.alpha_z = -sigma[4][5] / o.emitt_corr[2];
    info.beta_x = o.beta_num[0] / o.emitt_corr[0];
    info.beta_y = o.beta_num[1] / o.emitt_corr[1];
    info.beta_z = o.beta_num[2] / o.emitt_corr[2];
    info.sigma_x = std::sqrt(sigma[0][0]);
    info.sigma_y = std::sqrt(sigma[2][2]);
    info.sigma_t = std::sqrt(sigma[4][4]);
    info.sigma_E = gsl_stats_wsd_m(w, 1, work_E.data(), 1, n, info.mean_E);
    info.sigma_P = gsl_stats_wsd_m(w, 1, &p0->Pc, ps, n, G.Pc);
    info.sigma_px = permille * gsl_stats_wsd_m(w, 1, work_Px.data(), 1, n, info.mean_Px) / P_ref;
    info.sigma_py = permille * gsl_stats_wsd_m(w, 1, work_Py.data(), 1, n, info.mean_Py) / P_ref;
    info.sigma_pt = permille * info.sigma_E / P_ref;
  }
  info.transmission = get_population(selector);
  return info;
}

Bunch6dT_info Bunch6dT::get_info(const ParticleSelector &selector) const
{
  Bunch6dT_info info;
  info.t = t;
  const size_t n = particles.size();
  if (n == 0)
    return info;
  work_weight.resize(n), work_E.resize(n);
  work_extremes.clear();
  work_extremes.reserve(n);
  const size_t n_sel = get_ngood(selector);

  for (size_t i = 0; i < n; ++i) {
    const ParticleT &p = particles[i];
    if (!selector(p)) {
      work_weight[i] = 0.0;
      continue;
    }
    work_weight[i] = 1.0;
    work_E[i] = Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
    work_extremes.push_back(p.X * p.X + p.Y * p.Y);
  }
  fill_extremes(info, work_extremes, 0);
  work_extremes.clear();
  for (const ParticleT &p : particles)
    if (selector(p))
      work_extremes.push_back(std::fabs(p.X));
  fill_extremes(info, work_extremes, 1);
  work_extremes.clear();
  for (const ParticleT &p : particles)
    if (selector(p))
      work_extremes.push_back(std::fabs(p.Y));
  fill_extremes(info, work_extremes, 2);

  const ParticleT G = get_average_particle(selector);
  const double *w = work_weight.data();
  const ParticleT *p0 = particles.data();
  const size_t ps = particleT_stride;
  info.mean_X = G.X, info.mean_Y = G.Y, info.mean_Z = G.Z;
  info.mean_Px = G.Px, info.mean_Py = G.Py, info.mean_Pz = G.Pz;
  info.mean_E = gsl_stats_wmean(w, 1, work_E.data(), 1, n);
  info.mean_Sx = gsl_stats_wmean(w, 1, &p0->Sx, ps, n);
  info.mean_Sy = gsl_stats_wmean(w, 1, &p0->Sy, ps, n);
  info.mean_Sz = gsl_stats_wmean(w, 1, &p0->Sz, ps, n);
  info.mean_K = n_sel != 0 ? info.mean_E - G.mass : 0.0;

  ParticleT reference;
  if (!get_reference_particle(reference, selector))
    Quolvar::warning() << "as the beam's first particle was lost, Bunch6dT::get_info() will use the beam centroid as reference particle.\n";
  const double m_ref = reference.mass;
  const double P_ref = Quolvar::scaled_norm(reference.Px, reference.Py, reference.Pz);

  if (n_sel > 0) {
    // Second moments of (X, Px, Y, Py, Z, Pz) about the centroid, in their own units. A single
    // particle has no sample spread: its moments are NaN (0/0), not 0.
    const double *field[6] = {&p0->X, &p0->Px, &p0->Y, &p0->Py, &p0->Z, &p0->Pz};
    const double centre[6] = {G.X, G.Px, G.Y, G.Py, G.Z, G.Pz};
    double sigma[6][6];
    covariances(n, w, centre, [p0](size_t k, double (&d)[6]) {
      const ParticleT &p = p0[k];
      d[0] = p.X, d[1] = p.Px, d[2] = p.Y, d[3] = p.Py, d[4] = p.Z, d[5] = p.Pz;
    }, sigma);
    for (int i = 0; i < 6; ++i)
      sigma[i][i] = n_sel > 1 ? gsl_stats_wvariance_m(w, 1, field[i], ps, n, centre[i]) : NaN;
    const double normalisation = 1000.0 / m_ref;  // momentum-space emittance [mm MeV/c] -> [mm mrad]
    if (n_sel > 1) {
      info.emitt_6d = normalisation * std::pow(abs_eigen_product(sigma, 6), 1.0 / 6.0);
      info.emitt_4d = normalisation * std::pow(abs_eigen_product(sigma, 4), 1.0 / 4.0);
    } else
      info.emitt_6d = info.emitt_4d = NaN;
    const PlaneOptics o = plane_optics(sigma);
    info.emitt_x = normalisation * o.emitt[0];
    info.emitt_y = normalisation * o.emitt[1];
    info.emitt_z = normalisation * o.emitt[2];
    // Dispersions of positions per unit relative momentum deviation: D = Pz_mean cov(u, Pz)/var(Pz).
    info.disp_x = G.Pz * o.disp[0], info.disp_y = G.Pz * o.disp[1], info.disp_z = G.Pz * o.disp[2];
    info.disp_px = o.disp[3], info.disp_py = o.disp[4];
    info.alpha_x = -sigma[0][1] / o.emitt_corr[0];
    info.alpha_y = -sigma[2][3] / o.emitt_corr[1];
    info.alpha_z = -sigma[4][5] / o.emitt_corr[2];
    // beta [m] = sigma_uu [mm^2] / geometric emittance [mm mrad], g = 1000 eps / P_ref.
    const double geometric = 1000.0 / P_ref;
    info.beta_x = o.beta_num[0] / (geometric * o.emitt_corr[0]);
    info.beta_y = o.beta_num[1] / (geometric * o.emitt_corr[1]);
    info.beta_z = o.beta_num[2] / (geometric * o.emitt_corr[2]);
    info.sigma_X = std::sqrt(sigma[0][0]), info.sigma_Px = std::sqrt(sigma[1][1]);
    info.sigma_Y = std::sqrt(sigma[2][2]), info.sigma_Py = std::sqrt(sigma[3][3]);
    info.sigma_Z = std::sqrt(sigma[4][4]), info.sigma_Pz = std::sqrt(sigma[5][5]);
    info.sigma_E = n_sel > 1 ? gsl_stats_wsd_m(w, 1, work_E.data(), 1, n, info.mean_E) : NaN;
  }
  info.transmission = get_population(selector);
  return info;
}

StaticVector<3> Bunch6d::get_bunch_temperature() const
{
  TemperatureGroups groups;
  for (const Particle &p : particles) {
    if (!p.is_valid() || !(p.N > 0.0))
      continue;
    const StaticVector<3> P = p.get_Px_Py_Pz();
    const double v[3] = {P[0] * P[0] / (2.0 * p.mass), P[1] * P[1] / (2.0 * p.mass), P[2] * P[2] / (2.0 * p.mass)};
    groups[ParticleKey{p.mass, p.Q}].add(v, p.N);
  }
  double T[3];
  temperature_from_groups(groups, T);
  return StaticVector<3>(T[0], T[1], T[2]);
}

StaticVector<3> Bunch6dT::get_bunch_temperature() const
{
  TemperatureGroups groups;
  for (const ParticleT &p : particles) {
    if (!p.is_valid() || !(p.N > 0.0))
      continue;
    const double v[3] = {p.Px * p.Px / (2.0 * p.mass), p.Py * p.Py / (2.0 * p.mass), p.Pz * p.Pz / (2.0 * p.mass)};
    groups[ParticleKey{p.mass, p.Q}].add(v, p.N);
  }
  double T[3];
  temperature_from_groups(groups, T);
  return StaticVector<3>(T[0], T[1], T[2]);
}
