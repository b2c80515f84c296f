#include "TW_Field.hh"
#include "FieldBox.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "Quolvar.hh"
#include "parallel_for.hh"

FieldTable<TW_Field::KEY, TW_Field::EnvelopeMesh> TW_Field::field_table;

namespace {
  constexpr double clight = Quolvar::clight;  // [m/s]
  constexpr double mm_per_m = 1e3;
  constexpr double two_pi = 6.283185307179586;
  constexpr double pi = 3.141592653589793;
  constexpr double nodes_per_cell = 100.0;  // z nodes per cell of both forms
  constexpr double substeps_per_node = 100.0;  // time sub-steps per table column (at least)
  constexpr double max_nodes = 1e8;          // largest node count along one axis
  constexpr double max_table = 4294967296.0;  // largest transient table (2^32 samples, 32 GiB)
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  typedef std::complex<double> C;

  // Lexicographic order of the samples; a proper prefix is the smaller.
  int compare(const Mesh1d &a, const Mesh1d &b)
  {
    const size_t n = std::min(a.n, b.n);
    for (size_t i = 0; i < n; ++i) {
      if (total_less(a.data[i], b.data[i]))
        return -1;
      if (total_less(b.data[i], a.data[i]))
        return 1;
    }
    return a.n < b.n ? -1 : (a.n > b.n ? 1 : 0);
  }
  int compare(double a, double b) { return total_less(a, b) ? -1 : (total_less(b, a) ? 1 : 0); }

  // " (name[i] = value)": the sample a refusal names.
  std::string sample_text(const char *name, size_t i, double value)
  {
    std::ostringstream text;
    text << " (" << name << "[" << i << "] = " << value << ")";
    return text.str();
  }

  void check_parameters(double frequency, double phase_advance, double nodes, const Mesh1d &Q,
                        const Mesh1d &R_over_Q, const Mesh1d &beta_g)
  {
    if (!(std::isfinite(frequency) && frequency > 0.0))
      throw std::invalid_argument("TW_Field(): the frequency must be positive and finite");
    if (!(std::isfinite(phase_advance) && phase_advance > 0.0))
      throw std::invalid_argument("TW_Field(): the phase advance per cell must be positive and finite");
    if (!(nodes >= 2.0 && nodes <= max_nodes))
      throw std::invalid_argument("TW_Field(): the number of cells must give from 2 to 1e8 nodes (100 per cell)");
    if (Q.n == 0 || R_over_Q.n == 0 || beta_g.n == 0)
      throw std::invalid_argument("TW_Field(): the profiles of Q, R/Q and beta_g must not be empty");
    // the attenuation goes as 1 / Q and the amplitude as sqrt(R/Q): a lossy structure of some
    // shunt impedance
    for (size_t i = 0; i < Q.n; ++i)
      if (!(std::isfinite(Q.data[i]) && Q.data[i] > 0.0))
        throw std::invalid_argument("TW_Field(): the quality factor Q must be positive and finite at every sample" +
                                    sample_text("Q", i, Q.data[i]));
    for (size_t i = 0; i < R_over_Q.n; ++i)
      if (!(std::isfinite(R_over_Q.data[i]) && R_over_Q.data[i] >= 0.0))
        throw std::invalid_argument("TW_Field(): R/Q must be >= 0 and finite at every sample" +
                                    sample_text("R_over_Q", i, R_over_Q.data[i]));
    // a group velocity that is not a number has no meaning in either form (one that is not
    // positive: see check_group_velocity)
    for (size_t i = 0; i < beta_g.n; ++i)
      if (!std::isfinite(beta_g.data[i]))
        throw std::invalid_argument("TW_Field(): the group velocity beta_g must be finite at every sample" +
                                    sample_text("beta_g", i, beta_g.data[i]));
  }

  // The steady wave's amplitude goes as 1 / sqrt(v_g) and its attenuation as 1 / v_g: no finite
  // field without a group velocity. (The transient form tabulates no time node then: no field.)
  void check_group_velocity(const Mesh1d &beta_g)
  {
    for (size_t i = 0; i < beta_g.n; ++i)
      if (!(std::isfinite(beta_g.data[i]) && beta_g.data[i] > 0.0))
        throw std::invalid_argument(
            "TW_Field(): the group velocity beta_g must be positive and finite at every sample" +
            sample_text("beta_g", i, beta_g.data[i]));
  }

  // An input power gives the field sqrt(P): it must be a power.
  void check_power(const Mesh1d &P)
  {
    for (size_t i = 0; i < P.n; ++i)
      if (!(std::isfinite(P.data[i]) && P.data[i] >= 0.0))
        throw std::invalid_argument("TW_Field(): the input power must be >= 0 and finite at every sample" +
                                    sample_text("P_profile", i, P.data[i]));
  }

  // Profile read at the relative position u in [0, 1] of the structure: its own fractional node
  // u (n - 1), cubic; a single sample is a constant.
  struct Profile {
    Mesh1d_CINT mesh;
    double scale;  // (n - 1): node units per unit of u
    explicit Profile(const Mesh1d &m) : mesh(m), scale(double(m.n) - 1.0) {}
    double operator()(double u) const { return mesh(u * scale); }
    double deriv(double u) const { return mesh.deriv(u * scale) * scale; }  // per unit of u
  };
}

bool TW_Field::KEY::operator<(const KEY &o) const
{
  int c;
  if ((c = compare(P_profile, o.P_profile)) || (c = compare(dt, o.dt)) || (c = compare(Q, o.Q)) ||
      (c = compare(R_over_Q, o.R_over_Q)) || (c = compare(beta_g, o.beta_g)) || (c = compare(frequency, o.frequency)) ||
      (c = compare(phase_advance, o.phase_advance)) || (c = compare(ncells, o.ncells)))
    return c < 0;
  return false;
}

RF_FieldMap_1d<ComplexMesh1d_CINT> TW_Field::init(double P_in, const Mesh1d &Q, const Mesh1d &R_over_Q,
                                                  const Mesh1d &beta_g, double frequency, double phase_advance,
                                                  double ncells, double ramp_cells)
{
  // SI units throughout: m, s.
  check_parameters(frequency, phase_advance, ncells * nodes_per_cell, Q, R_over_Q, beta_g);
  check_group_velocity(beta_g);
  if (!(std::isfinite(P_in) && P_in >= 0.0))
    throw std::invalid_argument("TW_Field(): the input power P_in must be >= 0 and finite");
  if (!std::isfinite(ramp_cells))
    throw std::invalid_argument("TW_Field(): the ramp length must be finite");
  const double Lc = (clight / frequency) * phase_advance / two_pi;  // [m] cell length
  const double k = phase_advance / Lc;                              // [rad/m] = omega / c
  const size_t N = size_t(ncells * nodes_per_cell);
  const double h = ncells * Lc / double(N - 1);  // [m] node spacing
  const double wd = std::floor(ramp_cells * Lc / h) - 1.0;
  if (!(wd <= max_nodes))
    throw std::invalid_argument("TW_Field(): the ramp is too long");
  const size_t w = wd > 0.0 ? size_t(wd) : 0;

  const Profile q(Q), roq(R_over_Q), bg(beta_g);
  std::vector<double> a(N), A(N);
  for (size_t i = 0; i < N; ++i) {
    const double u = double(i) / double(N - 1);
    const double vg = clight * bg(u);  // [m/s]
    a[i] = 1.0 / (q(u) * vg);  // [s/m]: attenuation alpha = pi f a
    A[i] = std::sqrt(two_pi * frequency * P_in * roq(u) / vg);  // [V/m]
    // extreme samples (a Q or beta_g near the smallest double, a cubic overshoot below 0)
    if (!(std::isfinite(a[i]) && a[i] >= 0.0 && std::isfinite(A[i])))
      throw std::invalid_argument("TW_Field(): the input power and the profiles of Q, R/Q and beta_g give no finite field");
  }
  // S_i = int_0^{z_i} a dz by Simpson's rule, cumulative: odd nodes take the quadratic over
  // their neighbours, even nodes whole Simpson panels; an even count ends with the quadratic
  // through the last three nodes; two nodes with the trapezoid.
  std::vector<double> S(N, 0.0);
  if (N == 2) {
    S[1] = (a[0] + a[1]) / 2.0;
  } else {
    for (size_t i = 1; i < N; ++i) {
      if (i % 2 == 1 && i < N - 1)
        S[i] = S[i - 1] + (5.0 * a[i - 1] + 8.0 * a[i] - a[i + 1]) / 12.0;
      else if (i >= 2)
        S[i] = S[i - 2] + (a[i - 2] + 4.0 * a[i - 1] + a[i]) / 3.0;
    }
    if (N % 2 == 0)
      S[N - 1] = S[N - 2] + (5.0 * a[N - 1] + 8.0 * a[N - 2] - a[N - 3]) / 12.0;
  }
  for (double &s : S)
    s *= h;

  const size_t n = N + 2 * w;
  ComplexMesh1d profile(n);
  for (size_t i = 0; i < N; ++i) {
    const double z = double(i) * h;
    profile.data[w + i] = A[i] * std::exp(-pi * frequency * S[i]) * C(std::cos(-k * z), std::sin(-k * z));
  }
  // linear ramps from zero to the structure's end values
  for (size_t j = 0; j < w; ++j) {
    profile.data[j] = profile.data[w] * double(j) / double(w);
    profile.data[n - 1 - j] = profile.data[n - 1 - w] * double(j) / double(w);
  }
  return RF_FieldMap_1d<ComplexMesh1d_CINT>(profile, h, -1.0, frequency, 1.0, P_in, P_in);
}

TW_Field::TW_Field(double P_in, const Mesh1d &Q, const Mesh1d &R_over_Q, const Mesh1d &beta_g, double frequency,
                   double phase_advance, double ncells, double ramp_cells)
  : RF_FieldMap_1d<ComplexMesh1d_CINT>(init(P_in, Q, R_over_Q, beta_g, frequency, phase_advance, ncells, ramp_cells)),
    steady(true)
{
}

TW_Field::TW_Field() = default;

TW_Field::TW_Field(const Mesh1d &P_profile, double dt_, double t_offset_, const Mesh1d &Q, const Mesh1d &R_over_Q,
                   const Mesh1d &beta_g, double frequency, double phase_advance, double ncells)
{
  check_parameters(frequency, phase_advance, ncells * nodes_per_cell + 1.0, Q, R_over_Q, beta_g);
  if (!(std::isfinite(dt_) && dt_ > 0.0))
    throw std::invalid_argument("TW_Field(): the time step dt must be positive and finite");
  if (P_profile.n == 0)
    throw std::invalid_argument("TW_Field(): the power profile must not be empty");
  check_power(P_profile);
  omega = two_pi * frequency / clight_mm;
  steady = false;
  const double Lc = mm_per_m * clight / frequency * phase_advance / two_pi;  // [mm]
  structure_length = Lc * ncells;
  dz = Lc / nodes_per_cell;
  t_offset = t_offset_;
  dt = dt_;
  const KEY key{P_profile, dt, Q, R_over_Q, beta_g, frequency, phase_advance, ncells};
  envelope = field_table.find_or_make(key, [this, &key](EnvelopeMesh &table) { fill_envelope(table, key); });
}

void TW_Field::fill_envelope(EnvelopeMesh &table, const KEY &key) const
{
  // mm and mm/c throughout
  const size_t Nz = size_t(key.ncells * nodes_per_cell + 1.0);
  const double L = structure_length;
  const Profile q(key.Q), roq(key.R_over_Q), bg(key.beta_g);
  std::vector<double> g(Nz), R(Nz), kappa(Nz);
  parallel_for(Quolvar::number_of_threads, size_t(0), Nz, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const double u = double(i) / double(Nz - 1);
      const double Qi = q(u);
      g[i] = bg(u);
      R[i] = roq(u);
      const double dg = bg.deriv(u) / L, dR = roq.deriv(u) / L;  // [1/mm]
      kappa[i] = 0.5 * g[i] * dR / R[i] - 0.5 * dg - 0.5 * omega / Qi;
    }
  });

  // Filling time: the time a signal at the group velocity takes through the structure,
  // int dz/g by Simpson's rule (the last interval of an even count by its quadratic).
  double T_fill;
  if (Nz == 2) {
    T_fill = dz * (1.0 / g[0] + 1.0 / g[1]) / 2.0;
  } else {
    const size_t M = Nz % 2 == 1 ? Nz : Nz - 1;  // odd number of nodes of the Simpson panels
    double sum = 1.0 / g[0] + 1.0 / g[M - 1];
    for (size_t i = 1; i + 1 < M; ++i)
      sum += (i % 2 == 1 ? 4.0 : 2.0) / g[i];
    T_fill = dz * sum / 3.0;
    if (Nz % 2 == 0)
      T_fill += dz * (8.0 / g[Nz - 2] + 5.0 / g[Nz - 1] - 1.0 / g[Nz - 3]) / 12.0;
  }
  const size_t nP = key.P_profile.n;
  const double T_pulse = dt * (double(nP) - 1.0);
  const double T = T_fill + T_pulse;
  // a non-finite or non-positive duration (a zero group velocity somewhere): no time node
  const double Ntd = std::isfinite(T) && T > 0.0 ? std::ceil(T / dt) : 0.0;
  if (!(Ntd * double(Nz) <= max_table))
    throw std::invalid_argument("TW_Field(): the transient table would exceed 2^32 samples; increase dt");
  const size_t Nt = size_t(Ntd);
  table = EnvelopeMesh(Nz, Nt);
  if (Nt == 0)
    return;
  const double g_sample_max = *std::max_element(key.beta_g.data.begin(), key.beta_g.data.end());
  if (!(g_sample_max > 0.0))
    return;

  // Explicit upwind sub-steps: stable while the Courant number g dtau / dz stays at most 1;
  // with 100 sub-steps per column it is g dt / Lc, otherwise take as many as bring it to 1.
  double g_max = 0.0;
  for (double gi : g)
    if (gi > g_max)
      g_max = gi;
  const double courant = g_max * (dt / substeps_per_node) / dz;
  double nsub_d = substeps_per_node;
  if (courant > 1.0)
    nsub_d = std::ceil(substeps_per_node * courant);
  if (!(nsub_d * Ntd * double(Nz) <= 1e13))
    throw std::invalid_argument("TW_Field(): the transient integration would take too many steps; decrease dt");
  const size_t nsub = size_t(nsub_d);
  const double dtau = dt / nsub_d;

  const Mesh1d_LINT power(key.P_profile);
  const double input_factor = mm_per_m * omega * R[0] / g[0];  // E(0)^2 / P [V^2/m^2/W]
  std::vector<double> old_state(Nz, 0.0), new_state(Nz, 0.0);
  for (size_t j = 0; j < Nt; ++j) {
    for (size_t l = 0; l < nsub; ++l) {
      if (l == 0)
        for (size_t m = 0; m < Nz; ++m)
          table.data[m * Nt + j] = old_state[m];
      const double s = double(j) + double(l) / nsub_d;  // [time nodes]
      const double p = power(std::min(double(nP) - 1.0, s));
      new_state[0] = std::sqrt(input_factor * p);
      for (size_t m = 1; m < Nz; ++m) {
        const double E = old_state[m];
        new_state[m] = E + dtau * (kappa[m] * E - g[m] * (E - old_state[m - 1]) / dz);
      }
      old_state.swap(new_state);
    }
  }
}

double TW_Field::get_length() const
{
  return steady ? (z1 - z0) / mm_per_m : structure_length / mm_per_m;
}

ComplexField TW_Field::get_field_complex(double x, double y, double z, double t) const
{
  if (steady)
    return map_field_complex(x, y, z, t, "TW_Field");
  return transient_field_complex(x, y, z, t);
}

std::pair<StaticVector<3>, StaticVector<3>> TW_Field::get_field(double x, double y, double z, double t) const
{
  return real_part(get_field_complex(x, y, z, t));
}

void TW_Field::get_field_at_z(double z, size_t n, const double *x, const double *y, const double *t, double *Ex,
                              double *Ey, double *Ez, double *Bx, double *By, double *Bz) const
{
  if (steady && typeid(*this) == typeid(TW_Field))
    map_field_at_z(z, n, x, y, t, Ex, Ey, Ez, Bx, By, Bz, "TW_Field");
  else
    GenericField::get_field_at_z(z, n, x, y, t, Ex, Ey, Ez, Bx, By, Bz);
}

ComplexField TW_Field::transient_field_complex(double x, double y, double z, double t) const
{
  if (!envelope)  // a default field: no table, no field
    return {};
  if (!in_field_box(z, structure_length))
    return {};
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {  // the particle stops
    const ComplexVector3d lost = ComplexVector3d(C(NaN), C(NaN), C(NaN));
    return {lost, lost};
  }
  const EnvelopeMesh &table = *envelope;
  const size_t Nz = table.nx, Nt = table.ny;
  const double k = omega;  // synchronous with v = c
  const C e(std::cos(k * z), -std::sin(k * z));  // e^{-i k z}
  const double tau = t - get_t0();
  double s = (t_offset + tau) / dt;
  s = std::min(std::max(s, 0.0), double(Nt) - 1.0);
  const bool has_time = Nt > 0 && std::isfinite(s);
  const double psi = omega * tau + phi;
  const C Phi(std::cos(psi), std::sin(psi));
  const double zn = z / dz;  // [z nodes]
  const double E = has_time ? table(zn, s) : 0.0;

  ComplexField F;
  F.second = ComplexVector3d(C(static_Bfield[0]), C(static_Bfield[1]), C(static_Bfield[2]));
  if (x == 0.0 && y == 0.0) {
    F.first[2] = E * e * Phi;
    return F;
  }
  const C A = E * e;
  C dA = 0.0;  // dA/dz [V/m/mm]
  if (has_time && zn <= double(Nz) - 1.0) {
    // the envelope of row i linearly in time at s
    const size_t j = size_t(s);
    const double f = s - double(j);
    auto row_at = [&](size_t i) {
      const double *row = table.data.data() + i * Nt;
      return j + 1 < Nt ? row[j] * (1.0 - f) + row[j + 1] * f : row[Nt - 1];
    };
    const size_t i = size_t(zn);
    const double dE = i + 1 < Nz ? (row_at(i + 1) - row_at(i)) / dz : (row_at(i) - row_at(i - 1)) / dz;
    dA = dE * e + E * C(0.0, -k) * e;
  }
  const double r2 = x * x + y * y;
  const double k2r2 = omega * omega * r2;
  F.first[2] = (1.0 - k2r2 / 4.0) * A * Phi;
  const C a = (k2r2 / 16.0 - 0.5) * dA * Phi;
  F.first[0] = x * a;
  F.first[1] = y * a;
  const C W = C(0.0, omega) * Phi * (0.5 - k2r2 / 16.0) * A / clight;  // [T/mm]
  F.second[0] += -y * W;
  F.second[1] += x * W;
  return F;
}
