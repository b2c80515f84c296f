#include "CoolingForce.hh"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <vector>

#include "Profiles.hh"
#include "Quolvar.hh"
#include "RandomMatrices.hh"
#include "CoolingForceKernel.hh"
#include "interrupt.hh"
#include "parallel_for.hh"

namespace {
  constexpr double grid_width_in_spreads = 10.0;  // top speed of a grid: 10 spreads
  constexpr double gauss_cut = 5.0;               // electron sample cut at 5 sigma
  constexpr size_t gauss_points = 1001;
  constexpr double accept_scale = 0.01;           // integrand cut 1/(0.01 m^2), m the smaller spread

  // Mean of u/|u|^3 (u = v - v_e) over electrons whose velocities are Gaussian with spreads a
  // (x, y) and b (z), at v = (v_perp, 0, v_par): Budker's friction integral without its constants.
  // It is minus the gradient of <1/|u|>, the potential of a Gaussian charge cloud, which with
  // 1/|u| = (2/sqrt(pi)) int_0^inf exp(-t^2 u^2) dt and the Gaussian mean of exp(-t^2 u^2) is
  //   F_i = (2/sqrt(pi)) int_0^inf 2 t^2 v_i / q_i  prod_j q_j^(-1/2) exp(-sum_j t^2 v_j^2 / q_j) dt,
  // q_j = 1 + 2 s_j^2 t^2: a smooth integral, odd in each v_i, exact down to v = 0 inside the cloud
  // (where a sample of electrons is ruled by the few closest to the ion). Taken by the trapezoid
  // rule in ln t, spectrally accurate for this analytic integrand (the step 1/8 leaves 1e-20 of
  // it), from t = 1e-3 of the inverse of the largest of the spreads and the speed (the integrand
  // falls as t^3 below) to 1e8 times the inverse of the smallest spread (it falls at least as
  // 1/t beyond, in ln t): 1e-8 of the mean at most.
  StaticVector<2> unmagnetized_mean(double v_perp, double v_par, double a, double b)
  {
    if (std::isnan(a) || std::isnan(b) || std::isnan(v_perp) || std::isnan(v_par)) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      return StaticVector<2>(nan, nan);
    }
    if (a == 0.0 && b == 0.0)  // electrons at rest
      return CoolingForce::asymptotic_coulomb(v_perp, v_par);
    const double top = std::max(std::max(a, b), std::max(std::fabs(v_perp), std::fabs(v_par)));
    const double least = (a > 0.0 && b > 0.0) ? std::min(a, b) : std::max(a, b);
    const double u_lo = std::log(1e-3 / top), u_hi = std::log(1e8 / least);
    constexpr double h = 0.125;
    const int n = int(std::ceil((u_hi - u_lo) / h));
    const double a2 = 2.0 * a * a, b2 = 2.0 * b * b;
    const double vp2 = v_perp * v_perp, vl2 = v_par * v_par;
    double sp = 0.0, sl = 0.0;
    for (int k = 0; k <= n; ++k) {
      const double t = std::exp(u_lo + h * double(k)), t2 = t * t;
      const double qa = 1.0 + a2 * t2, qb = 1.0 + b2 * t2;
      const double g = std::exp(-t2 * (vp2 / qa + vl2 / qb)) / (qa * std::sqrt(qb));
      const double w = (k == 0 || k == n ? 0.5 : 1.0) * 2.0 * t2 * t * g;  // t dt/du = t
      sp += w / qa, sl += w / qb;
    }
    const double c = h * 2.0 / std::sqrt(3.14159265358979323846);
    return StaticVector<2>(c * sp * v_perp, c * sl * v_par);
  }
}

double CoolingForce::unmagnetized_top_speed(double a, double b) { return grid_width_in_spreads * std::max(a, b); }
double CoolingForce::magnetized_top_speed(double b) { return grid_width_in_spreads * b; }

CoolingForce::Range CoolingForce::grid(double V)
{
  Range r;
  r.vperp_min = vperp_node(0, V);
  r.vperp_max = vperp_node(n_vperp - 1, V);
  r.dvperp = vperp_node(1, V) - vperp_node(0, V);
  r.vpar_min = vpar_node(0, V);
  r.vpar_max = vpar_node(n_vpar - 1, V);
  r.dvpar = vpar_node(1, V) - vpar_node(0, V);
  return r;
}

// Half the sample from the quasi-random sequence, the other half its mirror image in the
// longitudinal velocity (vz -> -vz, electron k + n/2 the mirror of electron k): the sample is
// symmetric about the cloud's mean velocity, so that every table is odd in v_par (F_par) and even
// (F_perp) to the rounding of its sums. A quasi-random sample alone is not symmetric: its mean
// longitudinal velocity is off by a part in 1e5, and near v_par = 0, where the integrand weighs the
// few electrons closest to the ion, that would give a slow ion a friction of its own sign.
void CoolingForce::electron_sample(double a, double b, std::vector<double> &vx, std::vector<double> &vy,
                                   std::vector<double> &vz)
{
  constexpr size_t half = n_electrons / 2;
  const MatrixNd U = qrand(half, 3, "halton");
  const MatrixNd G = gauss(1.0, gauss_cut, gauss_points);
  const VectorNd cx = randPDF(G, U, 0, false), cy = randPDF(G, U, 1, false), cz = randPDF(G, U, 2, false);
  vx.resize(n_electrons), vy.resize(n_electrons), vz.resize(n_electrons);
  for (size_t k = 0; k < half; ++k) {
    vx[k] = vx[k + half] = cx(Eigen::Index(k)) * a;
    vy[k] = vy[k + half] = cy(Eigen::Index(k)) * a;
    vz[k] = cz(Eigen::Index(k)) * b;
    vz[k + half] = -vz[k];
  }
}

void CoolingForce::init_cooling_force(double a, double b)
{
  D_ele_r = a, D_ele_l = b;
  const double V_u = unmagnetized_top_speed(a, b), V_m = magnetized_top_speed(b);
  range_unmagnetized = grid(V_u);
  range_magnetized = grid(V_m);
  for (Table *t : {&table_unmagnetized, &table_magnetized_intermediate, &table_magnetized_large})
    *t = Table(n_vperp, n_vpar);

  Quolvar::info() << "pre-computing the cooling force... " << std::flush;

  std::vector<double> vx, vy, vz;
  electron_sample(a, b, vx, vy, vz);
  const double m = std::min(a, b);
  const double T = 1.0 / (accept_scale * m * m);  // acceptance threshold [c^-2]

  std::vector<double> vpar_m(n_vpar);
  for (size_t j = 0; j < n_vpar; ++j)
    vpar_m[j] = vpar_node(j, V_m);

  // Each row (one v_perp) runs over the electrons once; for every electron the 160 nodes of
  // the row are updated side by side (independent sums, so the loop over nodes vectorises).
  // Each node's sums still take the electrons in order: the result is that of one pass per
  // node, whatever the thread count. The electrons go in blocks of a few milliseconds' work,
  // with a look for Ctrl-C between them (the sums go on from block to block unchanged). The
  // unmagnetized row is Budker's integral node by node.
  constexpr size_t electrons_per_poll = 4096;
  parallel_for(Quolvar::effective_threads(), size_t(0), n_vperp, [&](size_t, size_t lo, size_t hi) {
    cooling_kernel::RowSums I(n_vpar), L(n_vpar);
    for (size_t i = lo; i < hi; ++i) {
      I = cooling_kernel::RowSums(n_vpar), L = cooling_kernel::RowSums(n_vpar);
      const cooling_kernel::RowInput in{vperp_node(i, V_m), vpar_m.data(), n_vpar, T};
      for (size_t k = 0; k < n_electrons; k += electrons_per_poll) {
        Quolvar::poll_interrupt();
        const size_t n = std::min(electrons_per_poll, n_electrons - k);
        cooling_kernel::accumulate_row(in, vz.data() + k, n, I, L);
      }
      for (size_t j = 0; j < n_vpar; ++j) {
        table_unmagnetized.elem(i, j) = unmagnetized_mean(vperp_node(i, V_u), vpar_node(j, V_u), a, b);
        table_magnetized_intermediate.elem(i, j) = StaticVector<2>(I.s0[j] / I.count[j], I.s1[j] / I.count[j]);
        table_magnetized_large.elem(i, j) = StaticVector<2>(L.s0[j] / L.count[j], L.s1[j] / L.count[j]);
      }
    }
  });

  Quolvar::info() << "done!\n";
  if (std::getenv("DEBUG")) {
    Quolvar::info() << "saving the cooling force on file 'cooling_force_[un]magnetized.txt'\n";
    write_debug_files();
  }
}

StaticVector<2> CoolingForce::asymptotic_coulomb(double v_perp, double v_par)
{
  if (v_perp == 0.0 && v_par == 0.0)
    return StaticVector<2>(0.0, 0.0);
  const double v = std::hypot(v_perp, v_par);
  const double v3 = v * v * v;
  return StaticVector<2>(v_perp / v3, v_par / v3);
}

StaticVector<2> CoolingForce::asymptotic_large(double v_perp, double v_par)
{
  if (v_perp == 0.0 && v_par == 0.0)
    return StaticVector<2>(0.0, 0.0);
  const double v = std::hypot(v_perp, v_par);
  const double v2 = v * v, v5 = v2 * v2 * v;
  return StaticVector<2>((v_perp * v_perp - v_par * v_par) * v_perp / (2.0 * v5), v_perp * v_perp * v_par / v5);
}

StaticVector<2> CoolingForce::lookup(const Table &table, const Range &range, double v_perp, double v_par,
                                     StaticVector<2> (*asymptote)(double, double))
{
  if (std::isnan(v_perp) || std::isnan(v_par)) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return StaticVector<2>(nan, nan);
  }
  if (std::fabs(v_perp) > range.vperp_max || v_par < range.vpar_min || v_par > range.vpar_max)
    return asymptote(v_perp, v_par);
  if (range.dvperp == 0.0 || range.dvpar == 0.0)
    return StaticVector<2>(0.0, 0.0);  // a grid of zero width: its one point holds zeros
  // Inside the range the coordinate may exceed the last node by a rounding: it reads that node.
  const double x = std::min((v_perp - range.vperp_min) / range.dvperp, double(n_vperp - 1));
  const double y = std::min((v_par - range.vpar_min) / range.dvpar, double(n_vpar - 1));
  return table(x, y);
}

StaticVector<2> CoolingForce::cooling_force_unmagnetized(double v_perp, double v_par) const
{
  return lookup(table_unmagnetized, range_unmagnetized, v_perp, v_par, &asymptotic_coulomb);
}

StaticVector<2> CoolingForce::cooling_force_magnetized_intermediate(double v_perp, double v_par) const
{
  return lookup(table_magnetized_intermediate, range_magnetized, v_perp, v_par, &asymptotic_coulomb);
}

StaticVector<2> CoolingForce::cooling_force_magnetized_large(double v_perp, double v_par) const
{
  return lookup(table_magnetized_large, range_magnetized, v_perp, v_par, &asymptotic_large);
}

void CoolingForce::write_debug_files() const
{
  struct File {
    const char *name;
    StaticVector<2> (CoolingForce::*force)(double, double) const;
    StaticVector<2> (*asymptote)(double, double);
    const Range *range;
    double s;
  };
  const File files[3] = {
    {"cooling_force_unmagnetized.txt", &CoolingForce::cooling_force_unmagnetized, &asymptotic_coulomb,
     &range_unmagnetized, D_ele_r},
    {"cooling_force_magnetized_large.txt", &CoolingForce::cooling_force_magnetized_large, &asymptotic_large,
     &range_magnetized, D_ele_l},
    {"cooling_force_magnetized_intermediate.txt", &CoolingForce::cooling_force_magnetized_intermediate,
     &asymptotic_coulomb, &range_magnetized, D_ele_l},
  };
  std::ofstream out;
  for (const File &f : files) {
    out.clear();
    out.open(f.name);
    if (!out.is_open())
      continue;
    for (size_t i = 0; i < n_vperp; ++i)
      for (size_t j = 0; j < n_vpar; ++j) {
        const double vperp = vperp_node(i, f.range->vperp_max), vpar = vpar_node(j, f.range->vpar_max);
        const StaticVector<2> F = (this->*f.force)(vperp, vpar);
        const StaticVector<2> A = f.asymptote(vperp, vpar);
        out << vperp / f.s << ' ' << vpar / f.s << ' ' << F[0] << ' ' << F[1] << ' ' << A[0] << ' ' << A[1] << ' '
            << (F[0] == 0.0 ? 0.0 : A[0] / F[0]) << ' ' << (F[1] == 0.0 ? 0.0 : A[1] / F[1]) << '\n'
            << std::flush;
      }
    out.close();
  }
}
