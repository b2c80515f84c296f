#include "BeamLoading.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gsl/gsl_integration.h>

#include "GslErrorsOff.hh"
#include "Quolvar.hh"
#include "RF_Field.hh"
#include "SizeCheck.hh"
#include "constants.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace {
  constexpr double two_pi = 6.283185307179586;
  constexpr double clight_mm = 2.99792458e11;        // [mm/s]
  constexpr double e_per_step_to_A = 20819433.270935602;  // 1 / (e c 1000): e per mm/c -> A
  constexpr double V_to_MV = 1e-6;
  constexpr double mm_per_m = 1e3;
  constexpr double W_to_mW = 1e3;                    // omega [rad/mm] -> per m in G^2 = omega r_Q P / vg
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  const char *const msg_ctor = "something went wrong initializing the beam loading field.\n";
  const char *const msg_fail1 = "BeamLoading requires positive Ncells, frequency, and phase advance.\n";
  const char *const msg_fail2 = "BeamLoading structure meshes must be non-empty and have the same size.\n";
  const char *const msg_fail3 = "BeamLoading requires non-negative group velocity and positive Q and R/Q.\n";
  const char *const msg_fail4 =
      "BeamLoading group velocity must be either zero everywhere (SW) or positive everywhere (TW).\n";
  const char *const msg_fail5 =
      "Transient beam loading requires positive bunch frequency and at least one bunch.\n";
  const char *const msg_fail6 =
      "BeamLoading input power waveform must be non-empty and have a positive time step.\n";
  const char *const msg_fail7 = "unable to detect cells in fieldmap.\n";

  // Prints a failure on the error channel and abandons the operation.
  [[noreturn]] void fail(const std::string &message)
  {
    Quolvar::error(Quolvar::ErrorKind::Argument) << message;
    std::string text(message);
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    throw std::invalid_argument(text);
  }

  // A node coordinate clamped to [0, n - 1]; NaN (and anything below 0) reads node 0.
  inline double node(double x, size_t n)
  {
    if (n == 0 || !(x > 0.0))
      return 0.0;
    return std::min(x, double(n - 1));
  }

  // Marks an unset reference time of an RF field as set (t0 = 0) for the life of the scope, so
  // that field queries do not fix it, and unsets it again on every exit.
  struct ReferenceTimeScope {
    RF_Field &field;
    bool was_unset;
    explicit ReferenceTimeScope(const RF_Field &f) : field(const_cast<RF_Field &>(f)), was_unset(f.t0_is_unset())
    {
      if (was_unset)
        field.set_t0(0.0);
    }
    ~ReferenceTimeScope()
    {
      if (was_unset)
        field.unset_t0();
    }
  };

  struct QagWorkspace {
    gsl_integration_workspace *w;
    explicit QagWorkspace(size_t n) : w(gsl_integration_workspace_alloc(n)) {}
    ~QagWorkspace()
    {
      if (w)
        gsl_integration_workspace_free(w);
    }
  };

  // Number of time nodes floor(steps) + 1 of a span of `steps` time steps, refused (as a size
  // of rows x nodes doubles, naming both) when it exceeds the memory or is not finite; 1 for a
  // span that is not a number or negative.
  size_t time_nodes(double steps, size_t rows, const char *function, const char *rows_name, const char *what)
  {
    const double x = std::floor(steps);
    constexpr double beyond = 1e18;  // no table of doubles has this many entries
    if (!(x >= 0.0))
      return 1;
    const size_t nodes = x < beyond ? size_t(x) + 1 : size_t(beyond);
    Quolvar::check_size(function, rows_name, rows, what, nodes, sizeof(double));
    return nodes;
  }

  // Longitudinal coordinates of the two bunch kinds.
  inline double bunch_time(const Bunch6d &b) { return b.get_particles().front().t; }
  inline double bunch_time(const Bunch6dT &b) { return b.get_t(); }
}

// ---------------------------------------------------------------------------------------------
// Construction and the structure mesh

BeamLoading::BeamLoading(size_t Ncells, double frequency, double phase_advance_, const Mesh1d &Q_,
                         const Mesh1d &r_Q_, const Mesh1d &vg_, size_t n)
    : vg(1), dvg(1), r_Q(1), dr_Q(1), Q(1), t_ref(NaN)
{
  vg.setZero(), dvg.setZero(), r_Q.setZero(), dr_Q.setZero(), Q.setZero();
  try {
    prepare_mesh(Ncells, frequency, phase_advance_, Mesh1d_CINT(Q_), Mesh1d_CINT(r_Q_), Mesh1d_CINT(vg_), n);
  } catch (...) {
    Quolvar::error(Quolvar::ErrorKind::Runtime) << msg_ctor;
    throw;
  }
}

BeamLoading::BeamLoading(size_t Ncells, double frequency, double phase_advance_, const Mesh1d &Q_,
                         const Mesh1d &r_Q_, const Mesh1d &vg_, double d1, double d2, double d3, size_t n)
    : vg(1), dvg(1), r_Q(1), dr_Q(1), Q(1), t_ref(NaN)
{
  vg.setZero(), dvg.setZero(), r_Q.setZero(), dr_Q.setZero(), Q.setZero();
  try {
    prepare_mesh(Ncells, frequency, phase_advance_, Mesh1d_CINT(Q_), Mesh1d_CINT(r_Q_), Mesh1d_CINT(vg_), n);
    solve_pde_steady(d1 * d2 / Quolvar::C, d3, 1.0);
  } catch (...) {
    Quolvar::error(Quolvar::ErrorKind::Runtime) << msg_ctor;
    throw;
  }
}

double BeamLoading::A(size_t i) const
{
  const double h = dz();
  return 1.0 / h - vg[i] / h + vg[i] * dr_Q[i] / (2.0 * r_Q[i]) - dvg[i] / 2.0 - omega / (2.0 * Q[i]);
}

void BeamLoading::prepare_mesh(size_t Ncells, double frequency, double phase_advance_, const Mesh1d_CINT &Q_,
                               const Mesh1d_CINT &r_Q_, const Mesh1d_CINT &vg_, size_t n)
{
  // All the work on a copy, taken over only when complete: a refusal or a failed allocation
  // leaves the object as it was.
  BeamLoading work(*this);
  work.prepare_mesh_(Ncells, frequency, phase_advance_, Q_, r_Q_, vg_, n);
  *this = work;
}

void BeamLoading::prepare_mesh_(size_t Ncells, double frequency, double phase_advance_, const Mesh1d_CINT &Q_,
                                const Mesh1d_CINT &r_Q_, const Mesh1d_CINT &vg_, size_t n)
{
  if (Ncells == 0 || !(frequency > 0.0) || !(phase_advance_ > 0.0))
    fail(msg_fail1);
  const size_t N = vg_.n;
  if (N == 0 || Q_.n != N || r_Q_.n != N)
    fail(msg_fail2);
  // Six doubles per z node (five profiles and a work vector), five nodes per cell; the count
  // of nodes then cannot overflow.
  Quolvar::check_size("BeamLoading", "Ncells", Ncells, nodes_per_cell * 6 * sizeof(double));

  phase_advance = phase_advance_;
  inv_wavelength = frequency / clight_mm;
  omega = two_pi * inv_wavelength;
  Lcell = phase_advance / omega;
  const size_t K = Ncells * nodes_per_cell, P = K + 1;
  length = double(Ncells) * Lcell;
  const double h = dz();

  // New vectors, never a resize: a resize that fails would leave the old buffer freed twice.
  vg = VectorNd::Zero(Eigen::Index(P)), dvg = VectorNd::Zero(Eigen::Index(P));
  r_Q = VectorNd::Zero(Eigen::Index(P)), dr_Q = VectorNd::Zero(Eigen::Index(P)), Q = VectorNd::Zero(Eigen::Index(P));
  vg_max = -inf;
  std::vector<double> inv(P, 0.0);
  double Q_min = inf, sum_RQ = 0.0;
  bool some_zero = false, some_positive = false;
  const double per_mm = double(N - 1) / length;  // profile node units per mm
  for (size_t l = 0; l <= K; ++l) {
    const double x = std::min(double(N - 1), double(l * (N - 1)) / double(K));
    const Eigen::Index i = Eigen::Index(l);
    vg[i] = vg_(x);
    dvg[i] = vg_.deriv(x) * per_mm;
    r_Q[i] = r_Q_(x);
    dr_Q[i] = r_Q_.deriv(x) * per_mm;
    Q[i] = Q_(x);
    if (!(vg[i] >= 0.0) || !(Q[i] > 0.0) || !(r_Q[i] > 0.0))
      fail(msg_fail3);
    some_zero = some_zero || vg[i] == 0.0;
    some_positive = some_positive || vg[i] > 0.0;
    inv[l] = vg[i] == 0.0 ? inf : 1.0 / vg[i];
    sum_RQ += r_Q[i];
    Q_min = std::min(Q_min, Q[i]);
    vg_max = std::max(vg_max, vg[i]);
  }
  if (some_zero && some_positive)
    fail(msg_fail4);

  // Filling time, integral of dz / vg by the composite Simpson rule (odd node count), with the
  // three-point end correction for the last interval when the node count is even.
  if (vg_max == 0.0) {
    tfill = inf;
  } else {
    const size_t m = P % 2 == 1 ? P : P - 1;  // odd number of nodes for the plain rule
    double sum = inv[0] + inv[m - 1];
    for (size_t i = 1; i + 1 < m; ++i)
      sum += (i % 2 == 1 ? 4.0 : 2.0) * inv[i];
    sum /= 3.0;
    if (m != P)
      sum += (8.0 * inv[P - 2] + 5.0 * inv[P - 1] - inv[P - 3]) / 12.0;
    tfill = sum * h;
  }
  const double tau = 2.0 * Q_min / omega;
  decay_window = 5.0 * tau;
  mean_RQ_ = sum_RQ / double(P);

  make_wake();

  // Bins of the force convolution: the smallest power of two above n, minus one.
  // (about ten arrays of 2 (last_bin + 1) < 4 n doubles per call; the doubling cannot overflow)
  Quolvar::check_size("BeamLoading", "n", n, 40 * sizeof(double));
  if (n == 0) {
    last_bin = 0;
  } else {
    size_t p2 = 1;
    while (p2 <= n)
      p2 *= 2;
    last_bin = p2 - 1;
  }
}

void BeamLoading::make_wake()
{
  const double h = dz();
  const size_t P = size_t(vg.size());
  // Wake just behind a charge (see the header): omega_SI (R/Q) / 2 in V/(pC m).
  const double W0 = 0.5 * omega * mm_per_m * Quolvar::clight * mean_RQ_ * 1e-12;
  const double tau = decay_window / 5.0;

  if (vg_max == 0.0) {
    // Standing wave: one damped mode, W0 exp(-s/tau) cos(omega s) at the delay s = k dz.
    const size_t nodes = time_nodes(decay_window / h, 1, "BeamLoading", "wake", "decay window steps");
    wake_function = Mesh1d_LINT(nodes);
    wake_envelope = Mesh1d_LINT(nodes);
    for (size_t k = 0; k < nodes; ++k) {
      const double s = double(k) * h;
      wake_envelope.data[k] = W0 * std::exp(-s / tau);
      wake_function.data[k] = wake_envelope.data[k] * std::cos(omega * s);
    }
    return;
  }

  // Travelling wave: the response of the structure's own gradient equation to one charge
  // crossing it at the speed of light, the equation that also gives the steady state. Where the
  // charge passes z' it leaves the jump -q omega r_Q(z') / (2 (1 - vg(z'))) (the source acts for
  // as long as the charge and the energy moving with vg overlap), which then travels with vg
  // and decays as exp(int a / vg dz), a = -dvg/2 + vg dr_Q / (2 r_Q) - omega / (2 Q). A charge
  // trailing by tau reaches z at time z + tau; the jump it meets there was left at z' with
  // Phi(z) - Phi(z') = tau, Phi(z) = int_0^z (1/vg - 1) dz, so that
  //   W(tau) = E(tau) cos(omega tau),
  //   E(tau) = (1/L) int_{Phi(z) >= tau} K(z') exp(Lambda(z) - Lambda(z')) dz,
  // K = omega r_Q / (2 (1 - vg)) per pC, Lambda = int a / vg dz: the envelope is smooth and is
  // tabulated (trapezoidal rule over the z nodes, the profiles linear between them), the
  // oscillation is kept exact between the nodes. E(0) = mean K = W0 / (1 - vg) for a uniform
  // structure; the charge itself sees half of it (fundamental theorem of beam loading).
  std::vector<double> Phi(P, 0.0), Lambda(P, 0.0), K(P, 0.0);
  const double per_pC = 0.5 * omega * mm_per_m * Quolvar::clight * 1e-12;  // [V/(m pC)] per ohm/m
  for (size_t i = 0; i < P; ++i) {
    const Eigen::Index e = Eigen::Index(i);
    K[i] = per_pC * r_Q[e] / (1.0 - vg[e]);
    if (i == 0)
      continue;
    const Eigen::Index d = e - 1;
    auto slope = [&](Eigen::Index j) {
      return (-dvg[j] / 2.0 + vg[j] * dr_Q[j] / (2.0 * r_Q[j]) - omega / (2.0 * Q[j])) / vg[j];
    };
    Phi[i] = Phi[i - 1] + 0.5 * h * (1.0 / vg[e] - 1.0 + 1.0 / vg[d] - 1.0);
    Lambda[i] = Lambda[i - 1] + 0.5 * h * (slope(e) + slope(d));
  }
  // Delays up to min(tfill, decay window) less the structure's own transit.
  const size_t Nw = time_nodes(std::min(tfill, decay_window) / h, 1, "BeamLoading", "wake", "decay window steps") - 1;
  const size_t nodes = Nw + 1 > P ? Nw - (P - 1) : 1;
  wake_function = Mesh1d_LINT(nodes);
  wake_envelope = Mesh1d_LINT(nodes);
  const double inv_length = 1.0 / (h * double(P - 1));
  parallel_for(Quolvar::number_of_threads, size_t(0), nodes, [&](size_t, size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const double delay = double(k) * h;
      // The integrand at z node i: the jump left at z' (Phi(z') = Phi(z_i) - delay), found by
      // a pointer that only moves forward as i grows; none where Phi(z_i) < delay.
      size_t m = 0;
      auto integrand = [&](size_t i) {
        const double target = Phi[i] - delay;
        while (m + 1 < P && Phi[m + 1] <= target)
          ++m;
        if (m + 1 >= P)
          return K[m] * std::exp(Lambda[i] - Lambda[m]);
        const double f = Phi[m + 1] > Phi[m] ? (target - Phi[m]) / (Phi[m + 1] - Phi[m]) : 0.0;
        const double Kp = K[m] + f * (K[m + 1] - K[m]), Lp = Lambda[m] + f * (Lambda[m + 1] - Lambda[m]);
        return Kp * std::exp(Lambda[i] - Lp);
      };
      // First node reached: the integral starts where Phi(z) = delay, between nodes i0 - 1 and i0.
      size_t i0 = 0;
      while (i0 < P && Phi[i0] < delay)
        ++i0;
      double sum = 0.0;
      if (i0 < P) {
        double prev = integrand(i0);
        if (i0 > 0) {  // the piece from the start point z_s (z' = 0 there) to node i0
          const double f = (delay - Phi[i0 - 1]) / (Phi[i0] - Phi[i0 - 1]);
          const double Ls = Lambda[i0 - 1] + f * (Lambda[i0] - Lambda[i0 - 1]);
          sum += 0.5 * (1.0 - f) * h * (K[0] * std::exp(Ls - Lambda[0]) + prev);
        }
        for (size_t i = i0 + 1; i < P; ++i) {
          const double here = integrand(i);
          sum += 0.5 * h * (prev + here);
          prev = here;
        }
      }
      wake_envelope.data[k] = sum * inv_length;
      wake_function.data[k] = wake_envelope.data[k] * std::cos(omega * delay);
    }
  });
}

double BeamLoading::wake_at(double delay) const
{
  const size_t n = wake_envelope.n;
  if (n == 0 || !(delay >= 0.0))
    return 0.0;
  return wake_envelope(node(delay / dz(), n)) * std::cos(omega * delay);
}

// ---------------------------------------------------------------------------------------------
// Field solutions

void BeamLoading::solve_pde_steady(double a, double b, double c)
{
  if (!(vg_max > 0.0)) {
    Quolvar::warning() << "BeamLoading::solve_pde_steady: no steady state without group velocity (SW); G_steady unchanged\n";
    return;
  }
  const double I = a * b * c;  // [A]
  if (!std::isfinite(I)) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "BeamLoading::solve_pde_steady: the beam current I = a b c = " << I
                     << " A must be finite; G_steady unchanged\n";
    return;
  }
  // dG/dz = a(z) G + b(z): a = -dvg/(2 vg) + dr_Q/(2 r_Q) - omega/(2 vg Q) [1/mm], b = -omega r_Q I/(2 vg)
  // [V/m/mm]. Each step takes the exact solution with a and b held at their means over the step,
  //   G(z + h) = exp(a h) G(z) + b h (exp(a h) - 1)/(a h),
  // exact for a uniform structure and stable however short the decay length vg Q / omega is
  // against the step (an explicit step diverges once h omega / (2 Q vg) > 2).
  const size_t P = size_t(vg.size());
  const double h = dz();
  auto a_at = [&](Eigen::Index k) {
    return -dvg[k] / (2.0 * vg[k]) + dr_Q[k] / (2.0 * r_Q[k]) - omega / (2.0 * vg[k] * Q[k]);
  };
  auto b_at = [&](Eigen::Index k) { return -omega * r_Q[k] * I / (2.0 * vg[k]); };
  Mesh1d steady(P);
  steady.data[0] = 0.0;
  for (size_t i = 0; i + 1 < P; ++i) {
    const Eigen::Index k = Eigen::Index(i);
    const double ah = 0.5 * h * (a_at(k) + a_at(k + 1)), bh = 0.5 * h * (b_at(k) + b_at(k + 1));
    const double growth = std::exp(ah);
    const double source = ah == 0.0 ? bh : bh * (std::expm1(ah) / ah);  // b h (e^{ah} - 1)/(a h)
    steady.data[i + 1] = growth * steady.data[i] + source;
  }
  G_steady = steady;
}

void BeamLoading::solve_pde_transient(double q, double f_b, size_t n_b, double s)
{
  if (!(f_b > 0.0) || n_b == 0)
    fail(msg_fail5);
  // Bunch b starts at b / f_b, computed in doubles: a count beyond 2^53 has bunches whose number
  // no double holds, so no train of that many bunches can be laid out.
  constexpr size_t most_bunches = size_t(1) << 53;
  if (n_b > most_bunches) {
    std::ostringstream text;
    text << "BeamLoading::solve_pde_transient: n_b = " << n_b << " bunches cannot be counted in the train's time axis;"
         << " n_b must be from 1 to " << most_bunches << "\n";
    fail(text.str());
  }
  const size_t P = size_t(vg.size());
  const double h = dz();
  const double phi = f_b / clight_mm;  // [1/mm] bunches per mm/c
  const double T = std::min(double(n_b - 1) / phi + double(P) * h, tfill);
  const size_t Nc = time_nodes(T / h, 2 * P, "BeamLoading::solve_pde_transient", "n_b", "time steps"), Nt = Nc - 1;
  // Each bunch is a current of q s charges spread evenly over one RF period (D time nodes),
  // moving with c; bunches Delta time nodes apart.
  const double D = double(nodes_per_cell) * std::round(two_pi / phase_advance);
  const double Delta = std::round(1.0 / (phi * h));
  std::vector<double> S(P * Nc, 0.0);  // [A]
  const double I_node = q * s / (h * D * e_per_step_to_A);
  for (size_t d = 0; double(d) < D; ++d)
    for (size_t b = 0; b < n_b; ++b) {
      const double kd = std::trunc(double(b) * Delta + double(d));
      if (!(kd <= double(Nt)))
        break;  // later bunches start later still
      const size_t k = size_t(kd);
      for (size_t i = 0; i < P && k + i <= Nt; ++i)
        S[i * Nc + k + i] += I_node;
    }
  G = Mesh2d_LINT(P, Nc);
  for (size_t j = 1; j < Nc; ++j)
    for (size_t l = 1; l < P; ++l) {
      const Eigen::Index k = Eigen::Index(l);
      G.data[l * Nc + j] = vg[k] * G.data[(l - 1) * Nc + j - 1] + h * A(l) * G.data[l * Nc + j - 1] -
                           h * 0.5 * omega * r_Q[k] * S[l * Nc + j - 1];
    }
}

void BeamLoading::detect_cells(const RF_Field &field)
{
  ReferenceTimeScope scope(field);
  const double h = dz();
  auto e = [&field](double z) { return field.get_field_abs(0.0, 0.0, z, 0.0).first[2]; };
  std::vector<double> peaks;
  double prev = e(0.0), z = h, cur = e(h);
  while (z < mm_per_m * field.get_length() - h) {
    const double next = e(z + h);
    if (cur > prev && cur > next)
      peaks.push_back(z);
    prev = cur, cur = next, z += h;
  }
  if (peaks.empty())
    fail(msg_fail7);
  z0 = peaks.front();

  const size_t P = size_t(vg.size());
  E_cell = Mesh1d_LINT(P);
  GslErrorsOff quiet_gsl;
  QagWorkspace work(1000);
  if (!work.w)
    return;
  gsl_function F;
  F.function = [](double zz, void *p) -> double {
    const RF_Field &f = *static_cast<const RF_Field *>(p);
    return f.get_field_abs(0.0, 0.0, zz, 0.0).first[2];
  };
  F.params = const_cast<RF_Field *>(&field);
  for (size_t i = 0; i < P; ++i) {
    const size_t c = std::min(i / nodes_per_cell, peaks.size() - 1);
    double result = 0.0, abserr = 0.0;
    gsl_integration_qag(&F, peaks[c], peaks[c] + Lcell, 0.0, 1e-7, 1000, GSL_INTEG_GAUSS61, work.w, &result, &abserr);
    E_cell.data[i] = result / Lcell;
  }
}

void BeamLoading::set_unloaded_gradient(const std::vector<double> &power, double dt, double t_inj_,
                                        const RF_Field &field)
{
  if (power.empty() || !(dt > 0.0) || !std::isfinite(dt))
    fail(msg_fail6);
  for (double p : power)
    if (!(p >= 0.0) || !std::isfinite(p))
      fail(msg_fail6);
  if (!(vg_max > 0.0)) {
    Quolvar::warning() << "Compensation technique not available for SW structures. Try set_early_injection.\n";
    return;
  }
  compensation = true;
  t_inj = t_inj_;
  detect_cells(field);

  const size_t P = size_t(vg.size()), Nw = power.size();
  const double h = dz();
  Mesh1d_CINT W(Nw);
  W.data.assign(power.begin(), power.end());
  const size_t Kt = time_nodes(double(Nw - 1) * dt / h + tfill / h, P, "BeamLoading::set_unloaded_gradient", "power",
                               "time steps");
  G_unloaded = Mesh2d_LINT(P, Kt);
  // Power flow at the entrance: G^2 = omega r_Q P / vg (omega per m); the gradient then moves
  // down the structure with the group velocity and decays as in the beam-free equation.
  const double g0 = omega * W_to_mW * r_Q[0] / vg[0];
  G_unloaded.data[0] = std::sqrt(g0 * power[0]);
  for (size_t i = 1; i < Kt; ++i) {
    G_unloaded.data[i] = std::sqrt(g0 * W(std::min(double(i) * h / dt, double(Nw - 1))));
    for (size_t j = 1; j < P; ++j)
      G_unloaded.data[j * Kt + i] =
          vg[Eigen::Index(j)] * G_unloaded.data[(j - 1) * Kt + i - 1] + h * A(j) * G_unloaded.data[j * Kt + i - 1];
  }
}

void BeamLoading::set_early_injection(const double &t_inj_, const RF_Field &field)
{
  // The beam arrives after the filling has started: before it the structure holds no field, and
  // a gradient 1 - exp(-t / tau) of negative t has no meaning.
  if (!(t_inj_ >= 0.0 && std::isfinite(t_inj_))) {
    std::ostringstream text;
    text << "BeamLoading::set_early_injection: the injection time t_inj = " << t_inj_
         << " mm/c must be finite and not negative (the time after the filling starts)\n";
    fail(text.str());
  }
  compensation = true;
  t_inj = t_inj_;
  detect_cells(field);
  const size_t P = size_t(vg.size());
  const double h = dz(), tau = decay_window / 5.0;
  const size_t Kt = time_nodes(std::max(1.0, (decay_window - t_inj) / h), P, "BeamLoading::set_early_injection", "Ncells",
                               "time steps") - 1;
  G_unloaded = Mesh2d_LINT(P, Kt);
  for (size_t j = 0; j < P; ++j)
    for (size_t i = 0; i < Kt; ++i)
      G_unloaded.data[j * Kt + i] = (1.0 - std::exp(-(double(i) * h + t_inj) / tau)) * E_cell.data[j];
}

// ---------------------------------------------------------------------------------------------
// Forces

bool BeamLoading::fix_reference_time(double candidate, bool accepted)
{
  if (accepted && std::isnan(t_ref))
    t_ref = candidate;
  return !std::isnan(t_ref);
}

WakeFunctions BeamLoading::wakes() const
{
  WakeFunctions w;
  if (!short_range)
    return w;
  // Sample l of the convolution lies l D / H behind the head; s [m] < 0. Sample 0 is the
  // charge's own bin: half the wake just behind a charge.
  w.w_long = [this](double s) {
    if (s == 0.0)
      return 0.5 * wake_function.data[0];
    return wake_at(-s * mm_per_m);
  };
  // Bin wakes: the envelope is linear between its nodes dz apart (the cosine varies little over
  // one) and ends with its last node.
  w.piece = dz() / mm_per_m;
  w.reach = w.piece * (double(wake_function.n) - 1.0);
  return w;
}

template <class BUNCH>
void BeamLoading::intra_bunch(WakeConvolution &conv, MatrixNd &F, const BUNCH &bunch,
                              const ParticleSelector &selector, WakeConvolution::Extent &ext)
{
  ext = conv.extent(bunch, selector);
  if (!short_range)
    return;
  WakeConvolution::Extent e = ext;
  if (last_bin == 0 && std::isfinite(e.D))
    e.D = 0.0;  // one bin: every particle in bin 0
  conv.compute(F, bunch, e, last_bin, wakes(), "BeamLoading");
}

template <class BUNCH>
void BeamLoading::compute_force_(MatrixNd &F, const BUNCH &bunch, double S_mm, const ParticleSelector &selector)
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  F.setZero(Eigen::Index(N), 3);
  if (N == 0)
    return;
  const auto centroid = bunch.get_average_particle(selector);
  const bool accepted = bunch.get_population(selector) > 0.0 && selector(centroid);
  if (!fix_reference_time(bunch_time(bunch), accepted))
    return;

  ConvolutionLease conv;  // the run's work meshes
  WakeConvolution::Extent ext;
  intra_bunch(*conv, F, bunch, selector, ext);

  const size_t P = size_t(vg.size()), Nt_u = G_unloaded.ny;
  if (!compensation || Nt_u == 0 || G_unloaded.nx == 0)
    return;
  const double h = dz(), t_last = double(Nt_u - 1);
  constexpr bool s_based = std::is_same_v<BUNCH, Bunch6d>;
  // Per-bunch constants: the z node (s-based) or the time node and mean position (t-based).
  double zi_bunch = 0.0, t_mean = 0.0, ti_bunch = 0.0, t_bunch = 0.0, S_mean_mm = 0.0;
  if constexpr (s_based) {
    zi_bunch = node((S_mm - z0) / h, P);
    t_mean = bunch.get_t_mean();
  } else {
    t_bunch = bunch.get_t();
    ti_bunch = node((t_bunch - t_ref) / h, Nt_u);
    S_mean_mm = mm_per_m * bunch.get_S_mean(0.0);
  }
  parallel_for(Quolvar::number_of_threads, size_t(0), N, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const auto &p = particles[i];
      if (!selector(p))
        continue;
      double c, phase;
      if constexpr (s_based) {
        const double ti = node((p.t - t_ref) / h, Nt_u);
        c = G_unloaded(zi_bunch, ti) - G_unloaded(zi_bunch, t_last);
        phase = std::cos(omega * (p.t - t_mean));
      } else {
        const double zi = node((p.Z - z0) / h, P);
        c = G_unloaded(zi, ti_bunch) - G_unloaded(zi, t_last);
        const double W = Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
        const double beta_z = W > 0.0 ? p.Pz / W : 0.0;
        phase = std::cos(omega * (t_bunch - S_mean_mm / beta_z));
      }
      if (std::isfinite(phase))  // a particle at rest has no RF phase and gets no compensation
        F(Eigen::Index(i), 2) += -p.Q * c * phase * V_to_MV;
    }
  });
}

template <class BEAM>
void BeamLoading::compute_train_(std::valarray<MatrixNd> &F, const BEAM &beam, double S_mm,
                                 const ParticleSelector &selector)
{
  constexpr bool s_based = std::is_same_v<BEAM, Beam>;
  const size_t n = beam.size();
  F.resize(n);
  for (auto &m : F)
    m.resize(0, 3);
  if (n == 0)
    return;
  if (n == 1) {  // the per-bunch form (virtual, as for any single bunch)
    if constexpr (s_based)
      compute_force(F[0], beam[0], S_mm, 0.0, selector);
    else
      compute_force(F[0], beam[0], 0.0, selector);
    return;
  }
  auto zero_rows = [&] {
    for (size_t a = 0; a < n; ++a)
      F[a].setZero(Eigen::Index(beam[a].size()), 3);
  };
  {
    const bool nonempty = beam[0].size() > 0;
    const auto c0 = beam[0].get_average_particle(selector);
    const bool accepted = nonempty && beam[0].get_population(selector) > 0.0 && selector(c0);
    double candidate;
    if constexpr (s_based)
      candidate = c0.t;
    else
      candidate = beam[0].get_t();
    if (!fix_reference_time(candidate, accepted)) {
      zero_rows();
      return;
    }
  }

  const size_t Nwake = wake_function.n;
  const double T_w = dz() * double(Nwake - 1);
  ConvolutionLease conv;  // the run's work meshes
  const std::vector<TrainBunch> info = train_bunches_(beam, S_mm, selector, *conv);

  // Per bunch, the intra-bunch loading, then the compensation offset and the wakes of the
  // bunches ahead, with the RF phase of each bin relative to the bunch centre.
  std::vector<double> phase(last_bin + 2, 0.0);
  for (size_t a = 0; a < n; ++a) {
    const TrainBunch &I = info[a];
    F[a].setZero(Eigen::Index(beam[a].size()), 3);
    if (!I.active)
      continue;
    double amplitude = I.dG;  // [V/m]
    for (size_t b = 0; b < n; ++b) {
      const TrainBunch &src = info[b];
      if (b == a || !src.active)
        continue;
      const double d = s_based ? I.tail - src.tail : src.tail - I.tail;
      if (d > 0.0 && d < T_w)
        amplitude += wake_at(d) * src.q;
    }
    train_bunch_force_(F[a], beam[a], I, amplitude, phase, selector, *conv);
  }
}

// The extent, tail, compensation offset and source charge of every bunch of a train.
template <class BEAM>
std::vector<BeamLoading::TrainBunch> BeamLoading::train_bunches_(const BEAM &beam, double S_mm,
                                                                 const ParticleSelector &selector,
                                                                 WakeConvolution &conv) const
{
  constexpr bool s_based = std::is_same_v<BEAM, Beam>;
  const size_t n = beam.size();
  const size_t P = size_t(vg.size()), Nt_u = G_unloaded.ny;
  const double h = dz();
  const bool compensate = compensation && Nt_u > 0 && G_unloaded.nx > 0;
  std::vector<TrainBunch> info(n);
  for (size_t a = 0; a < n; ++a) {
    const auto &bunch = beam[a];
    TrainBunch &I = info[a];
    if (bunch.size() == 0)
      continue;
    const auto ext = conv.extent(bunch, selector);
    const auto c = bunch.get_average_particle(selector);
    if (ext.accepted == 0 || !selector(c) || !std::isfinite(ext.D))
      continue;
    I.active = true;
    I.head = ext.head;
    I.range = ext.D;
    if constexpr (s_based) {
      I.tail = ext.head + ext.D;  // t_max
      I.q = bunch.get_total_charge(ParticleSelector()) / Quolvar::pC;
    } else {
      I.tail = -(ext.head + ext.D);  // Z_min
      I.q = bunch.get_total_charge(selector) / Quolvar::pC;
    }
    if (compensate) {
      double zi, ti;
      if constexpr (s_based) {
        zi = node((S_mm - z0) / h, P);
        ti = node((c.t - t_ref + t_inj) / h, Nt_u);
      } else {
        zi = node((c.Z - z0) / h, P);
        ti = node((bunch.get_t() - c.t0 - t_ref + t_inj) / h, Nt_u);
      }
      I.dG = G_unloaded(zi, ti) - E_cell(zi);
    }
  }
  return info;
}

// The force on one bunch I of a train (F sized and zero): its own loading, then the field of
// the given amplitude [V/m] with the RF phase of each bin relative to the bunch centre (phase:
// work space of last_bin + 2 entries).
template <class BUNCH>
void BeamLoading::train_bunch_force_(MatrixNd &F, const BUNCH &bunch, const TrainBunch &I, double amplitude,
                                     std::vector<double> &phase, const ParticleSelector &selector,
                                     WakeConvolution &conv)
{
  const size_t H = last_bin;
  const auto &particles = bunch.get_particles();
  const size_t Na = particles.size();
  WakeConvolution::Extent ext;
  intra_bunch(conv, F, bunch, selector, ext);
  if (amplitude == 0.0)
    return;
  const double range = I.range;
  for (size_t m = 0; m <= H; ++m) {
    const double offset = H > 0 ? double(m) * range / double(H) : 0.0;
    phase[m] = amplitude * std::cos(omega * (offset - range / 2.0));
  }
  phase[H + 1] = phase[H];
  const double scale_h = range > 0.0 && std::isfinite(range) ? double(H) / range : 0.0;
  const double head = I.head;
  parallel_for(Quolvar::number_of_threads, size_t(0), Na, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const auto &p = particles[i];
      if (!selector(p))
        continue;
      const double u = std::clamp((wake_detail::coordinate(p) - head) * scale_h, 0.0, double(H));
      const size_t m = size_t(u);
      const double f = u - double(m);
      const double V = phase[m] * (1.0 - f) + phase[m + 1] * f;
      F(Eigen::Index(i), 2) += -p.Q * V * V_to_MV;
    }
  });
}

Bunch6d BeamLoading::compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double,
                                   const ParticleSelector &selector)
{
  compute_force_(F, bunch, S_mm, selector);
  return Bunch6d(size_t(0));
}

Bunch6dT BeamLoading::compute_force(MatrixNd &F, const Bunch6dT &bunch, double, const ParticleSelector &selector)
{
  compute_force_(F, bunch, 0.0, selector);
  return Bunch6dT(size_t(0));
}

Beam BeamLoading::compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double,
                                const ParticleSelector &selector)
{
  compute_train_(F, beam, S_mm, selector);
  return Beam();
}

BeamT BeamLoading::compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double,
                                 const ParticleSelector &selector)
{
  compute_train_(F, beam, 0.0, selector);
  return BeamT();
}

size_t BeamLoading::held_bytes() const
{
  size_t bytes = 0;
  for (const auto *data : {&G.data, &G_unloaded.data, &G_steady.data, &E_cell.data, &wake_function.data,
                           &wake_envelope.data})
    bytes += data->capacity() * sizeof(double);
  for (const VectorNd *v : {&vg, &dvg, &r_Q, &dr_Q, &Q})
    bytes += size_t(v->size()) * sizeof(double);
  return bytes;
}
