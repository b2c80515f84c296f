#include "BeamLoadingSW.hh"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Quolvar.hh"
#include "RF_Field.hh"
#include "SizeCheck.hh"
#include "constants.hh"
#include "cubic_bspline_prefilter.hh"
#include "interrupt.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace {
  constexpr double pi = 3.141592653589793;
  constexpr double two_pi = 6.283185307179586;
  constexpr double clight_mm = 2.99792458e11;              // [mm/s]
  constexpr double e_per_step_to_A = 20819433.270935602;  // 1 / (e c 1000): e per mm/c -> A
  constexpr double V_to_MV = 1e-6;
  constexpr double mm_per_m = 1e3;
  constexpr double max_steps = 100000;                     // per test track
  constexpr double beta_below_one = 0.9999999999999999;    // largest double below 1
  constexpr double loading_max = 0.8;                      // largest loading fraction of the tables
  constexpr double clight = Quolvar::clight;               // [m/s] (B [T] times c gives V/m)
  // Nodes by which the phase axis of the lookups is continued periodically beyond each end of the
  // RF period, so that the natural end conditions of the spline lie outside the period.
  constexpr size_t phase_pad = 12;

  // A node coordinate clamped to [0, n - 1]; NaN reads node 0.
  inline double node(double x, size_t n)
  {
    if (n == 0 || !(x > 0.0))
      return 0.0;
    return std::min(x, double(n - 1));
  }

  struct Track {
    double S = 0.0;    // transit-time factor of the cell, negative where the field takes energy from the beam
    double amp = 0.0;  // [V/m] mean |Ez| along the path
  };

  // One test particle on the axis through [z, z_end] [mm], starting at the field time
  // t0 + t_off + z [mm/c] (t_off: its time of entry into the structure, z = 0, after the field's
  // reference time t0, had it come at the speed of light) with beta0; the loading fraction r only
  // weakens its acceleration.
  Track track_cell(const RF_Field &field, double z, double z_end, double t0, double t_off, double beta0, double r,
                   double m0, double q0)
  {
    double t = t0 + t_off + z, beta = beta0;
    double P = m0 * beta0 / std::sqrt((1.0 - beta0) * (1.0 + beta0));  // [MeV/c] 1 - beta0 exact
    double h = Quolvar::ps / 5.0;                            // [mm/c]
    double S_re = 0.0, S_abs = 0.0, L = 0.0;
    bool reached = false;
    for (int step = 0; step < max_steps; ++step) {
      Quolvar::poll_interrupt();  // the tables take thousands of such tracks of up to max_steps steps
      const std::complex<double> Ez = field.get_field_complex(0.0, 0.0, z, t).first[2];
      double dz = beta * h;
      bool last = false;
      if (beta > 0.0 && z + dz > z_end) {
        dz = z_end - z;
        h = dz / beta;
        last = true;
      }
      // |Ez| and the energy as plain roots of sums of squares: fields [V/m] and momenta [MeV/c]
      // stay far below 1e154, where squares would overflow (a square that underflows belongs to a
      // term far below the other or to a field that adds nothing), so std::hypot's scaling is not
      // needed.
      const double Ez_abs = std::sqrt(Ez.real() * Ez.real() + Ez.imag() * Ez.imag());  // [V/m]
      S_re += q0 * Ez.real() * dz;
      S_abs += Ez_abs * dz;
      L += dz;
      if (beta < 1.0) {
        P += q0 * Ez.real() * V_to_MV * (1.0 - r) * h / mm_per_m;
        beta = std::clamp(P / std::sqrt(P * P + m0 * m0), 0.0, beta_below_one);
      }
      z += dz;
      t += h;
      if (last) {
        reached = true;
        break;
      }
    }
    Track out;
    out.S = reached && S_abs > 0.0 ? S_re / S_abs : 0.0;
    out.amp = L > 0.0 ? S_abs / L : 0.0;
    return out;
  }

  inline double beta_z_of(const ParticleT &p, double &W)
  {
    W = Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
    return W > 0.0 ? p.Pz / W : 0.0;
  }
}

BeamLoadingSW::BeamLoadingSW(const RF_Field &field, double Q_, double r_Q_, double cells, double m0, double q0,
                             double x_inj)
    : TT1(4, 4, 4), TT2(4, 4, 4), V_loaded(4), E_cell(4)
{
  const double f = clight_mm * field.get_omega() / two_pi;  // [Hz]
  auto positive = [](double v) { return v > 0.0 && std::isfinite(v); };
  // the conditions in the order of the message, each with the value that breaks it
  std::ostringstream failed;
  auto require = [&](bool holds, const char *what, double value, const char *unit) {
    if (!holds)
      failed << (failed.tellp() > 0 ? ", " : "") << "the " << what << " is " << value << unit;
  };
  require(positive(f), "frequency", f, " Hz");
  require(positive(Q_), "Q", Q_, "");
  require(positive(r_Q_), "R/Q", r_Q_, " ohm/m");
  require(positive(cells), "cell count", cells, "");
  require(positive(m0), "mass", m0, " MeV/c^2");
  require(positive(x_inj), "injection fraction", x_inj, "");
  require(q0 != 0.0 && std::isfinite(q0), "charge", q0, " e");
  if (failed.tellp() > 0) {
    const std::string text = "BeamLoadingSW requires positive frequency, Q, R/Q, cell count, mass, and injection "
                             "fraction, and nonzero charge. Failed: " + failed.str() + ".";
    Quolvar::error(Quolvar::ErrorKind::Argument) << text << "\n";
    throw std::invalid_argument(text);
  }
  // five numbers per cell (unloaded and loaded amplitudes, three current sums), checked against
  // the memory before the tables take their time
  constexpr size_t cell_bytes = 5 * sizeof(double);
  constexpr double largest_count = 1e18;  // beyond any memory, and within size_t
  Quolvar::check_size("BeamLoadingSW", "cells", cells < largest_count ? size_t(std::ceil(cells)) : SIZE_MAX,
                      cell_bytes);
  Q = Q_;
  r_Q = r_Q_;
  inv_wavelength = f / clight_mm;
  omega = two_pi * inv_wavelength;
  Lcell = pi / omega;
  phase_unit = 1.0 / (6.0 * inv_wavelength);  // the phase axis spans one RF period
  ncells = size_t(std::ceil(cells));
  first_cell_fraction = cells - std::floor(cells);
  if (first_cell_fraction == 0.0)
    first_cell_fraction = 1.0;  // a whole count starts with a full cell
  const size_t simulated = ncells >= 2 ? 2 : 1;

  // the factors before their clip at 0
  Mesh3d raw1(n_beta, n_phase, n_loading), raw2(n_beta, n_phase, n_loading);
  const size_t nodes = n_beta * n_phase * n_loading;
  std::vector<double> amp(simulated, 0.0);
  const size_t i_amp = n_beta - 1, j_amp = (n_phase - 1) / 2;
  // Every track is independent and only reads the field: the pool runs them, unless the field
  // is evaluated by the scripting language (which must stay on the calling thread).
  const size_t threads = field.calls_python() ? 1 : Quolvar::number_of_threads;
  // A field whose reference time is unset writes its warning at every query, millions of times
  // here: the tracks read a copy whose t0 is set to the value an unset field evaluates with, after
  // one query of the field itself has written the line once.
  std::shared_ptr<Element> fixed_t0;
  if (field.t0_is_unset() && !field.calls_python()) {
    field.get_field_complex(0.0, 0.0, 0.0, 0.0);
    fixed_t0 = field.clone();
    std::static_pointer_cast<RF_Field>(fixed_t0)->set_t0(field.get_t0());
  }
  const RF_Field &tracked = fixed_t0 ? static_cast<const RF_Field &>(*fixed_t0) : field;
  // The force calls count entry times from the field's reference time: so do the tables.
  const double t0 = tracked.get_t0();
  // Slow tracks (particles starting at rest) crowd the low-beta nodes: the slots visit the
  // nodes in a scattered order, so that every chunk gets its share of them.
  size_t stride = 7919;  // a prime; any stride coprime to the node count permutes the nodes
  while (std::gcd(stride, nodes) != 1)
    ++stride;
  // A test particle at the speed of light keeps it whatever the field does: its track is the same
  // at every loading, taken once (loading node 0) and copied to the others.
  const size_t i_light = n_beta - 1;
  parallel_for(threads, size_t(0), nodes, [&](size_t, size_t lo, size_t hi) {
    for (size_t slot = lo; slot < hi; ++slot) {
      const size_t idx = (slot * stride) % nodes;
      const size_t k = idx % n_loading, j = (idx / n_loading) % n_phase, i = idx / (n_loading * n_phase);
      if (i == i_light && k > 0)
        continue;
      const double beta0 = double(i) / double(n_beta - 1);
      const double t_off = phase_unit * (6.0 * double(j) / double(n_phase - 1) - 3.0);
      const double r = loading_max * double(k) / double(n_loading - 1);
      for (size_t c = 0; c < simulated; ++c) {
        const double z_start = double(c) * first_cell_fraction * Lcell;
        const double z_end = (double(c) + first_cell_fraction) * Lcell;
        const Track tr = track_cell(tracked, z_start, z_end, t0, t_off, beta0, r, m0, q0);
        (c == 0 ? raw1 : raw2).data[idx] = tr.S;
        if (i == i_amp && j == j_amp && k == 0)
          amp[c] = tr.amp;
      }
    }
  });
  for (size_t j = 0; j < n_phase; ++j)
    for (size_t k = 1; k < n_loading; ++k) {
      raw1.elem(i_light, j, k) = raw1.elem(i_light, j, 0);
      raw2.elem(i_light, j, k) = raw2.elem(i_light, j, 0);
    }

  TT1.resize(n_beta, n_phase, n_loading);
  TT2.resize(n_beta, n_phase, n_loading);
  for (size_t n = 0; n < TT1.data.size(); ++n) {
    TT1.data[n] = std::max(0.0, raw1.data[n]);
    TT2.data[n] = std::max(0.0, raw2.data[n]);
  }
  split_phase_tables(raw1, TT1_cos, TT1_sin, TT1_spline);
  split_phase_tables(raw2, TT2_cos, TT2_sin, TT2_spline);

  E_cell.resize(ncells);
  V_loaded.resize(ncells);
  for (size_t n = 0; n < ncells; ++n)
    E_cell.data[n] = (n == 0 ? amp[0] : amp[simulated - 1]) * V_to_MV;
  I_cell = VectorNd(ncells), It_cell = VectorNd(ncells), Ibeta_cell = VectorNd(ncells);
  I_cell.setZero(), It_cell.setZero(), Ibeta_cell.setZero();
  particle_state.resize(0, 2);
  tfill = 2.0 * Q / omega;
  tinj = x_inj * tfill;
}

void BeamLoadingSW::split_phase_tables(const Mesh3d &raw, Mesh2d_CINT &C, Mesh2d_CINT &S, Mesh3d_CINT &rest) const
{
  // Over the period the factor is a_j = 2 pi (j / M - 1/2), j < M = n_phase - 1 (node M is node
  // 0 again): its first harmonic C cos a + S sin a from the discrete Fourier sums (exact for a
  // sinusoid, which it is for a beam at the speed of light), the rest around it.
  const size_t M = n_phase - 1;
  C = Mesh2d_CINT(n_beta, n_loading);
  S = Mesh2d_CINT(n_beta, n_loading);
  rest = Mesh3d_CINT(n_beta, n_phase + 2 * phase_pad, n_loading);
  std::vector<double> cos_a(M), sin_a(M);
  for (size_t j = 0; j < M; ++j) {
    const double a = two_pi * (double(j) / double(M) - 0.5);
    cos_a[j] = std::cos(a), sin_a[j] = std::sin(a);
  }
  for (size_t i = 0; i < n_beta; ++i)
    for (size_t k = 0; k < n_loading; ++k) {
      double c = 0.0, s = 0.0;
      for (size_t j = 0; j < M; ++j) {
        c += raw.elem(i, j, k) * cos_a[j];
        s += raw.elem(i, j, k) * sin_a[j];
      }
      c *= 2.0 / double(M), s *= 2.0 / double(M);
      C.elem(i, k) = c, S.elem(i, k) = s;
      for (size_t j = 0; j < n_phase + 2 * phase_pad; ++j) {
        const size_t jp = (j + M * phase_pad - phase_pad) % M;  // the same phase within the period
        rest.elem(i, j, k) = raw.elem(i, jp, k) - (c * cos_a[jp] + s * sin_a[jp]);
      }
    }
  cubic_bspline_prefilter::make_interpolating(C);
  cubic_bspline_prefilter::make_interpolating(S);
  cubic_bspline_prefilter::make_interpolating(rest);
}

size_t BeamLoadingSW::cell(double Z) const
{
  const double c = std::floor(Z / Lcell - first_cell_fraction + 1.0);
  if (!(c > 0.0))
    return 0;  // before the structure (and NaN) in cell 0
  return c >= double(ncells) ? ncells : size_t(c);
}

void BeamLoadingSW::relax(double dt)
{
  // dV/dt = (E - V) / tfill solved exactly: any interval, however long, leaves V between its
  // start and E.
  const double keep = std::exp(-dt / tfill);
  for (size_t n = 0; n < ncells; ++n)
    V_loaded.data[n] = E_cell.data[n] + (V_loaded.data[n] - E_cell.data[n]) * keep;
}

double BeamLoadingSW::transit_factor(size_t n, double beta, double t_entry, double V) const
{
  const double lambda = 1.0 / inv_wavelength;
  const double E = E_cell.data[n];
  const double phi = std::remainder(t_entry, lambda);
  const double x_b = node(beta * double(n_beta - 1), n_beta);
  const double x_p = node(double(phase_pad) + (3.0 * phase_unit + phi) / (6.0 * phase_unit) * double(n_phase - 1),
                          n_phase + 2 * phase_pad);
  const double a = omega * phi;  // [rad] the phase of the tables' axis
  const double w = E != 0.0 ? std::max(0.0, 1.0 - V / E) : 0.0;
  const double x_l = node(double(n_loading - 1) * std::min(loading_max, w) / loading_max, n_loading);
  return std::max(0.0, n == 0 ? TT1_cos(x_b, x_l) * std::cos(a) + TT1_sin(x_b, x_l) * std::sin(a) +
                                    TT1_spline(x_b, x_p, x_l)
                              : TT2_cos(x_b, x_l) * std::cos(a) + TT2_sin(x_b, x_l) * std::sin(a) +
                                    TT2_spline(x_b, x_p, x_l));
}

void BeamLoadingSW::update_cells(double dt)
{
  // Over the call the cell obeys dV/dt = (E - V) / tfill - D with the beam's constant drain
  // D = omega (R/Q) T |I| / 2: V tends to V_inf = E - D tfill (the steady loaded field, E minus
  // Q (R/Q) T |I|) and gets there by the exact exponential, so a step of any length neither
  // overshoots nor undershoots the continuous solution.
  const double gain = -std::expm1(-dt / tfill);  // share of the way to V_inf covered in dt
  for (size_t n = 0; n < ncells; ++n) {
    const Eigen::Index e = Eigen::Index(n);
    double &V = V_loaded.data[n];
    const double E = E_cell.data[n], I = I_cell[e];
    double drain = 0.0;  // [MV/m per mm/c]
    if (I != 0.0) {
      // current-weighted beta_z and entry time [mm/c]
      const double T = transit_factor(n, Ibeta_cell[e] / I, It_cell[e] / I, V);
      drain = omega * r_Q * T * std::fabs(I) * 0.5 * V_to_MV;
    }
    const double V_inf = E - drain * tfill;
    V += (V_inf - V) * gain;
  }
}

void BeamLoadingSW::continue_or_reset(size_t rows, double t_bunch, double t0, double f_inj)
{
  I_cell.setZero(), It_cell.setZero(), Ibeta_cell.setZero();
  const double t_now = t_bunch - t0;
  // The cells' clock is the bunch's time: a bunch at or after the time of the previous call (in
  // the direction that call's interval went) continues the loaded state, relaxed over the gap
  // from where the cells were left; a bunch before it is a new run that starts from injection.
  // The rounding of a time the caller carries forward is not a step back.
  const double slack = 1e-12 * (std::fabs(t_now) + std::fabs(t_last_call) + tfill);
  const bool back = last_backward ? t_now > t_last_call + slack : t_now < t_last_call - slack;
  if (started && !back) {
    if (t_now > t_cells) {
      relax(t_now - t_cells);
      t_cells = t_now;
    }
    t_elapsed = t_last_call = t_now;
    // Lost particles leave the bunch and shift the rows: every particle records its cell entry
    // afresh, the cells keep their fields.
    if (rows != size_t(particle_state.rows()))
      particle_state.setZero(Eigen::Index(rows), 2);
    return;
  }
  for (size_t n = 0; n < ncells; ++n)
    V_loaded.data[n] = E_cell.data[n] * (1.0 - f_inj);
  particle_state.setZero(Eigen::Index(rows), 2);
  t_elapsed = t_last_call = t_cells = t_now;
  started = true;
}

void BeamLoadingSW::advance_cells(double t_end, double dt)
{
  // Only the part of the interval the cells have not lived through yet (a call inside the
  // previous call's interval counts its overlap once); backwards nothing evolves.
  if (t_end > t_cells) {
    update_cells(t_end - t_cells);
    t_cells = t_end;
  }
  last_backward = dt < 0.0;
  t_elapsed = t_end;
}

double BeamLoadingSW::cell_force(const ParticleT &p, size_t n, Eigen::Index r, double dt, double t,
                                 const RF_Field &field)
{
  double W;
  const double beta_z = beta_z_of(p, W);
  if (dt > particle_state(r, 0) || cell(p.Z - dt * beta_z) != n) {
    particle_state(r, 0) = beta_z != 0.0 ? t_elapsed - p.Z / beta_z : t_elapsed;
    particle_state(r, 1) = beta_z;
  }
  // The share of the cell's field that is not there: 1 - V_n / E_n. At injection that is the
  // part not yet built up, f_inj, which then relaxes with the filling time as the amplitude
  // does; a drop by the beam counts once, relative to the full field. Beyond full loading the
  // beam-induced field exceeds the drive (V_n < 0, a share above 1): the beam is decelerated.
  const double E = E_cell.data[n];
  const double u = E == 0.0 ? 0.0 : std::max(0.0, 1.0 - V_loaded.data[n] / E);
  const auto EB = field.get_field(p.X, p.Y, p.Z, t);
  const double beta_x = W > 0.0 ? p.Px / W : 0.0, beta_y = W > 0.0 ? p.Py / W : 0.0;
  const double Ez_eff = EB.first[2] + clight * (beta_x * EB.second[1] - beta_y * EB.second[0]);
  return -p.Q * u * Ez_eff * V_to_MV;
}

Bunch6dT BeamLoadingSW::compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt,
                                      const ParticleSelector &selector)
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  F.setZero(Eigen::Index(N), 3);
  if (N == 0)
    return Bunch6dT(size_t(0));  // nothing loads the cells; the next call relaxes them over the gap
  const std::shared_ptr<Element> owner_element = get_owner();
  const RF_Field &field = dynamic_cast<const RF_Field &>(*owner_element);
  const double t0 = field.get_t0();
  const double f_inj = std::exp(-tinj / tfill);
  continue_or_reset(N, bunch.get_t(), t0, f_inj);

  const double t = bunch.get_t();
  const size_t threads = owner_element->calls_python() ? 1 : Quolvar::number_of_threads;
  parallel_for(threads, size_t(0), N, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const ParticleT &p = particles[i];
      if (!selector(p))
        continue;
      const size_t n = cell(p.Z);
      if (n == ncells)
        continue;
      const Eigen::Index r = Eigen::Index(i);
      F(r, 2) = cell_force(p, n, r, dt, t, field);
    }
  });

  // Cell currents, on the calling thread: each macro-particle spread over one cell length.
  for (size_t i = 0; i < N; ++i) {
    const ParticleT &p = particles[i];
    if (!selector(p))
      continue;
    const size_t n = cell(p.Z);
    if (n >= ncells)
      continue;
    double W;
    const double beta_z = beta_z_of(p, W);
    const double I_p = p.Q * p.N * beta_z / Lcell / e_per_step_to_A;
    const Eigen::Index e = Eigen::Index(n), r = Eigen::Index(i);
    I_cell[e] += I_p;
    It_cell[e] += I_p * particle_state(r, 0);
    Ibeta_cell[e] += I_p * particle_state(r, 1);
  }
  advance_cells(t - t0 + dt, dt);
  return Bunch6dT(size_t(0));
}

BeamT BeamLoadingSW::compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt,
                                   const ParticleSelector &selector)
{
  const size_t B = beam.size();
  F.resize(B);
  if (B == 0)
    return BeamT();
  if (B == 1) {
    compute_force(F[0], beam[0], dt, selector);
    return BeamT();
  }
  // Every bunch acts as one macro-particle, its centroid.
  std::vector<ParticleT> centroid(B);
  std::vector<char> active(B, 0);
  for (size_t k = 0; k < B; ++k) {
    centroid[k] = beam[k].get_average_particle(selector);
    // A bunch without accepted particle has a centroid without value: no force, no current.
    active[k] = beam[k].get_population(selector) > 0.0 && selector(centroid[k]);
  }
  const std::shared_ptr<Element> owner_element = get_owner();
  const RF_Field &field = dynamic_cast<const RF_Field &>(*owner_element);
  const double t0 = field.get_t0();
  const double f_inj = std::exp(-tinj / tfill);
  continue_or_reset(B, beam[0].get_t(), t0, f_inj);

  MatrixNd scratch;
  scratch.setZero(Eigen::Index(B), 3);
  const size_t threads = owner_element->calls_python() ? 1 : Quolvar::number_of_threads;
  parallel_for(threads, size_t(0), B, [&](size_t, size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const ParticleT &p = centroid[k];
      if (!active[k] || p.Q == 0.0)
        continue;
      const size_t n = cell(p.Z);
      if (n == ncells)
        continue;
      scratch(Eigen::Index(k), 2) = cell_force(p, n, Eigen::Index(k), dt, beam[k].get_t(), field);
    }
  });
  for (size_t k = 0; k < B; ++k) {
    const auto &particles = beam[k].get_particles();
    const size_t Nk = particles.size();
    F[k].setZero(Eigen::Index(Nk), 3);
    if (!active[k] || Nk == 0)
      continue;
    const double Fz = scratch(Eigen::Index(k), 2);
    parallel_for(Quolvar::number_of_threads, size_t(0), Nk, [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        if (selector(particles[i]))
          F[k](Eigen::Index(i), 2) = Fz;
    });
  }
  for (size_t k = 0; k < B; ++k) {
    if (!active[k])
      continue;
    const ParticleT &p = centroid[k];
    const size_t n = cell(p.Z);
    if (n >= ncells)
      continue;
    double W;
    const double beta_z = beta_z_of(p, W);
    const double I_k = beta_z * beam[k].get_total_charge(selector) / Lcell / e_per_step_to_A;
    const Eigen::Index e = Eigen::Index(n), r = Eigen::Index(k);
    I_cell[e] += I_k;
    It_cell[e] += I_k * particle_state(r, 0);
    Ibeta_cell[e] += I_k * particle_state(r, 1);
  }
  advance_cells(beam[0].get_t() - t0 + dt, dt);
  return BeamT();
}

Bunch6d BeamLoadingSW::compute_force(MatrixNd &F, const Bunch6d &bunch, double, double, const ParticleSelector &)
{
  Quolvar::error(Quolvar::ErrorKind::Runtime) << "BeamLoadingSW for Bunch6d is not available.\n";
  F.setZero(Eigen::Index(bunch.size()), 3);  // the element then applies no kick
  return Bunch6d(size_t(0));
}

Beam BeamLoadingSW::compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double, double,
                                  const ParticleSelector &)
{
  Quolvar::error(Quolvar::ErrorKind::Runtime) << "BeamLoadingSW for Beam is not available. \n";
  F.resize(beam.size());
  for (size_t k = 0; k < beam.size(); ++k)
    F[k].setZero(Eigen::Index(beam[k].size()), 3);
  return Beam();
}

size_t BeamLoadingSW::held_bytes() const
{
  size_t bytes = size_t(particle_state.size()) * sizeof(double);
  for (const auto *data : {&TT1.data, &TT2.data, &V_loaded.data, &E_cell.data})
    bytes += data->capacity() * sizeof(double);
  return bytes;
}
