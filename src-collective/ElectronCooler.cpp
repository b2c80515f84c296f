#include "ElectronCooler.hh"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Lorentz.hh"
#include "Particle.hh"
#include "Quolvar.hh"
#include "UniformFieldPush.hh"
#include "interrupt.hh"
#include "parallel_for.hh"

std::map<std::pair<double, double>, CoolingForce> ElectronCooler::cooling_force_table;

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double mrad = 1e3;
  constexpr double eV_per_MeV = 1e6;
  constexpr double cB_factor = Quolvar::clight / 1e9;  // B [T] -> c B in MeV/c per mm per e
  // e^2/(4 pi eps0) = 1.4399644850445152e-12 MeV mm: kappa = Q_i q_e / 694461572063.7623 [MeV mm]
  constexpr double coulomb_inverse = 694461572063.7623;
  constexpr double inv_e_c = 20819434167.55394;     // 1/(e c) [A/m^2 per (m^-3 c)]
  constexpr double debye_factor = 7433.942156800665; // Debye length [m] = this * sqrt(gamma T[eV]/n[m^-3])
  constexpr double four_pi = 12.566370614359172;
  const double stop_momentum = std::ldexp(1.0, -52);  // [MeV/c] below this an ion has stopped
  // Steps in a static field are cut into parts over which the ion turns by at most this angle
  // [rad] (the force held over a part then errs by its square), at most parts_max parts.
  constexpr double turn_per_part = 0.5;
  constexpr int parts_max = 10000;

  inline bool is_zero(const StaticVector<3> &v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }

  // Everything the ion step needs that does not depend on the ion, filled once per tracking.
  struct StepContext {
    const Aperture *aperture;
    const Plasma *plasma;
    const CoolingForce *tables;
    double me, qe;            // [MeV/c^2], [e] plasma particles
    double rx, ry;            // [mm]
    StaticVector<3> B;        // [T]
    bool B_zero;
    double L;                 // [m] cooler length
    double r_eff;             // [mm] sqrt of the plasma's cross-section
    StaticVector<3> cB;       // [1/mm per (MeV/c) per e] 0.299792458 B
    double cB2;
    double D_r, D_l, sigma_tot;  // [c]
    double T;                 // [eV] mean temperature
    double dS, dS_m;          // step [mm], [m]
    std::ofstream *debug;     // open debug stream or null
  };

  // s-based push of an ion over dS [mm] by a time-based push (pt, dt) (push_onto_plane: an ion
  // that cannot get there keeps the state it reached); Pc keeps its former sign.
  template <typename Push>
  void push_over_dS(Particle &p, double dS, Push &&push)
  {
    ParticleT pt = to_pushed_particle(p);
    double t_sum = 0.0;  // [mm/c]
    push_onto_plane(pt, dS, push, t_sum);
    const double Pc_sign = p.Pc;
    p.t += t_sum;
    from_pushed_particle(p, pt);
    p.Pc = std::copysign(std::fabs(p.Pc), Pc_sign);
  }

  // The four-force (gamma_v F.v, gamma_v F) of a force F' acting on a body moving with v in a
  // frame that moves with beta_frame, back in the laboratory, divided by gamma_i: the lab force.
  StaticVector<3> force_to_lab(const StaticVector<3> &F, const StaticVector<3> &v, const StaticVector<3> &beta_frame,
                               double gamma_i)
  {
    const double gamma_v = Quolvar::lorentz_gamma(v);
    const FourVector f(gamma_v * dot(F, v), F * gamma_v);
    return Quolvar::lorentz_boost(-beta_frame, f).spatial() / gamma_i;
  }

  // The force of one model in its own frame: K Lambda (F_perp v_perp/|v_perp| + F_par e).
  StaticVector<3> model_force(double K_Lambda, const StaticVector<2> &Fpp, const StaticVector<3> &v_perp,
                              double v_perp_norm, const StaticVector<3> &e)
  {
    StaticVector<3> F = e * Fpp[1];
    if (v_perp_norm != 0.0)
      F += v_perp * (Fpp[0] / v_perp_norm);
    return F * K_Lambda;
  }

  // The three model forces [MeV/m] on an ion in the laboratory, and whether they were computed.
  struct Forces {
    StaticVector<3> F, F_u, F_ml;  // total, unmagnetized, magnetized large
    StaticVector<3> offset;        // [MeV/c] ion momentum minus that of an ion moving with the electrons
  };
  enum class ForceState { outside, computed, nan };

  // Cooling force on the ion (its momentum and slopes) at (x, y) [mm] and z [mm] from the
  // entrance. Outside the plasma's cross-section, or where its density is zero, there is no
  // electron and no force.
  ForceState cooling_force_on(const Particle &ion, double xm, double ym, double z, const StepContext &c, Forces &out)
  {
    // 3. Cross-section of the plasma.
    if (!(c.rx * c.rx * c.ry * c.ry > c.ry * c.ry * xm * xm + c.rx * c.rx * ym * ym))
      return ForceState::outside;
    // 4. Electrons at the point.
    const Plasma::Cell cell = c.plasma->get_state(xm, ym, z);
    if (cell.density == 0.0)
      return ForceState::outside;
    // 5. Electron frame and Debye length.
    const double mi = ion.mass;
    const double Ei = std::hypot(mi, ion.Pc);
    const double beta_i = std::fabs(ion.Pc) / Ei;
    const double dnorm = Quolvar::scaled_norm(ion.xp, ion.yp, mrad);
    const StaticVector<3> v_i = StaticVector<3>(ion.xp, ion.yp, mrad) * (beta_i / dnorm);
    const double beta_iz = beta_i * mrad / dnorm;
    const double gamma_i = Ei / mi;

    const double Ee = std::sqrt(c.me * c.me + dot(cell.P, cell.P));
    const StaticVector<3> beta_e = cell.P / Ee;
    const double beta_e2 = dot(beta_e, beta_e);
    const double g = c.me / Ee;  // 1/gamma_e
    const double n_r = cell.density * g;
    const double lambda_D = cell.get_debye_length(c.me, c.T) * mm_per_m;  // [mm]
    // lambda_D^2/sigma_tot^2 [mm^2] from the definition (T = 1e6 me sigma_tot^2/3), finite also for
    // zero spreads.
    const double lambda2_per_sigma2 =
      debye_factor * debye_factor * mm_per_m * mm_per_m * eV_per_MeV * c.me / (3.0 * cell.density * g);

    // 6. Coupling and reduced mass.
    const double kappa = ion.Q * c.qe / coulomb_inverse;  // [MeV mm]
    const double mu = mi * c.me / (mi + c.me);            // [MeV]

    // 7. Relative velocity in the electrons' rest frame.
    const StaticVector<3> u = Quolvar::relativistic_velocity_addition(-beta_e, v_i);
    const double u2 = dot(u, u);

    // 8. Largest impact parameter: Debye length widened by the relative speed, flight length in
    //    the electrons' frame, size of the plasma. The speed of an encounter is that of the ion
    //    relative to an electron, sqrt(u^2 + sigma_tot^2/3) on average, as in rho_min below: an
    //    ion slow against the electrons' own spread still meets them at their thermal speed, so
    //    the collisions it completes within its flight do not shrink with u (the friction stays
    //    linear in u, with a logarithm that does not depend on it, down to u = 0).
    const double v_eff2 = u2 + c.sigma_tot * c.sigma_tot / 3.0;
    const double rho_debye = std::sqrt(lambda_D * lambda_D + 3.0 * u2 * lambda2_per_sigma2);
    const double rho_flight = std::sqrt(v_eff2) * mm_per_m * c.L * g / beta_iz;
    const double rho_max = std::min(std::min(rho_debye, rho_flight), c.r_eff);

    // 9. Field frame.
    double rho_par = rho_max, rho_perp = rho_max;
    StaticVector<3> b(0.0, 0.0, 0.0), beta_par(0.0, 0.0, 0.0), w(0.0, 0.0, 0.0), w_perp(0.0, 0.0, 0.0);
    double w_par = 0.0;
    if (c.cB2 != 0.0) {
      const double cB_norm = std::sqrt(c.cB2);
      b = c.cB / cB_norm;
      beta_par = b * dot(beta_e, b);
      const double beta_perp = norm(beta_e - beta_par);
      w = Quolvar::relativistic_velocity_addition(-beta_par, v_i);
      w_par = dot(w, b);
      w_perp = w - b * w_par;
      const double omega = std::fabs(c.qe) * cB_norm * g / c.me;  // [1/mm] electron gyration
      rho_par = std::min(rho_max, std::sqrt(w_par * w_par + c.D_l * c.D_l) / omega);
      rho_perp = std::min(rho_max, std::sqrt(beta_perp * beta_perp + c.D_r * c.D_r) / omega);
    }

    // 10. Scale (negative: friction) and smallest impact parameter.
    const double K = -four_pi * n_r * kappa * kappa / (mu * eV_per_MeV);  // [MeV/m]
    const double rho_min = std::fabs(kappa) / (mu * v_eff2);

    // 11. Unmagnetized model in the electrons' rest frame.
    StaticVector<3> F_u(0.0, 0.0, 0.0);
    if (rho_min != 0.0) {
      const double r = rho_par / rho_min;
      const double Lambda = 0.5 * std::log(1.0 + r * r);
      const StaticVector<3> e = beta_e2 == 0.0 ? StaticVector<3>(0.0, 0.0, 0.0) : beta_e / std::sqrt(beta_e2);
      const double u_par = dot(u, e);
      const StaticVector<3> u_perp = u - e * u_par;
      const double u_perp_norm = norm(u_perp);
      const StaticVector<2> Fpp = c.tables->cooling_force_unmagnetized(u_perp_norm, u_par);
      F_u = force_to_lab(model_force(K * Lambda, Fpp, u_perp, u_perp_norm, e), u, beta_e, gamma_i);
    }
    // 12. and 13. Magnetized models in the frame moving with the electrons along the field.
    StaticVector<3> F_mi(0.0, 0.0, 0.0), F_ml(0.0, 0.0, 0.0);
    if (c.cB2 != 0.0) {
      const double w_perp_norm = norm(w_perp);
      if (rho_par != 0.0) {
        const double r = rho_perp / rho_par;
        const double Lambda = 0.5 * std::log(1.0 + r * r);
        const StaticVector<2> Fpp = c.tables->cooling_force_magnetized_intermediate(w_perp_norm, w_par);
        F_mi = force_to_lab(model_force(K * Lambda, Fpp, w_perp, w_perp_norm, b), w, beta_par, gamma_i);
      }
      if (rho_perp != 0.0) {
        const double Lambda = std::log(rho_max / rho_perp);
        const StaticVector<2> Fpp = c.tables->cooling_force_magnetized_large(w_perp_norm, w_par);
        F_ml = force_to_lab(model_force(K * Lambda, Fpp, w_perp, w_perp_norm, b), w, beta_par, gamma_i);
      }
    }
    // 14. Total force in the laboratory [MeV/m].
    out.F = F_u + F_mi + F_ml;
    out.F_u = F_u, out.F_ml = F_ml;
    if (std::isnan(out.F[0]) || std::isnan(out.F[1]) || std::isnan(out.F[2]))
      return ForceState::nan;
    // Offset of the ion's momentum from that of an ion moving with the electrons [MeV/c].
    out.offset = v_i * Ei - beta_e * (mi / g);
    return ForceState::computed;
  }

  // The ion pushed over h [mm] through the static field and the uniform electric field that
  // exerts the force F [MeV/m] on it.
  void push_with_force(Particle &ion, const StaticVector<3> &F, const StepContext &c, double h)
  {
    const StaticVector<3> E = F * (eV_per_MeV / ion.Q);  // [V/m]
    if (is_zero(E))
      move_particle_through_Bfield(ion, c.B, h);
    else if (h != 0.0) {
      if (c.B_zero)
        push_over_dS(ion, h, [&](ParticleT &pt, double dt) { move_particle_through_Efield(pt, E, dt); });
      else
        push_over_dS(ion, h, [&](ParticleT &pt, double dt) { move_particle_through_EBfield(pt, E, c.B, dt); });
    }
  }

  // Momentum vector of an s-based ion [MeV/c].
  StaticVector<3> momentum_of(const Particle &ion)
  {
    return StaticVector<3>(ion.xp, ion.yp, mrad) * (std::fabs(ion.Pc) / Quolvar::scaled_norm(ion.xp, ion.yp, mrad));
  }

  // (1 - exp(-z))/z, 1 at z = 0, 0 at z = infinity.
  double phi1(double z) { return z == 0.0 ? 1.0 : -std::expm1(-z) / z; }
  // Friction rate of one momentum component times the flight time tau [m]: the force over the
  // offset from the electrons' momentum where it opposes the offset, else 0.
  double offset_rate(double F, double offset, double tau) { return F * offset < 0.0 ? -F / offset * tau : 0.0; }
  // The kick of one momentum component over the flight time tau [m], as the force that gives it
  // [MeV/m]: phi(z) (F + z moved/tau), F the force at the middle, moved the momentum change to
  // the middle, z the friction rate times tau (0: the plain mid-point rule). Where that would
  // carry the offset d (at the start, from the electrons') through zero the friction is stiff:
  // the rate z_stiff then brings the offset towards zero without crossing it. Written as
  // phi(z) F + (1 - e^-z) moved/tau, finite for any rate, an infinite one included.
  double friction_kick(double F, double moved, double z, double z_stiff, double d, double tau)
  {
    auto kick = [&](double z_) { return phi1(z_) * F + (-std::expm1(-z_)) * moved / tau; };
    const double K = kick(z);
    if (z_stiff > z && (d + K * tau) * d < 0.0)
      return kick(z_stiff);
    return K;
  }

  // One part of a step, of length dS [mm] from s [mm]: the friction by the rule described at
  // ion_step, with the force at the part's middle.
  enum class Part { done, nan };
  Part friction_part(Particle &ion, const StepContext &c, double s, double dS, bool &written)
  {
    // 3. to 14. The force at the start of the part, and the half push to its middle.
    Forces f0, fm;
    const ForceState at_start = cooling_force_on(ion, ion.x, ion.y, s, c, f0);
    if (at_start == ForceState::nan)
      return Part::nan;
    const double beta_z = std::fabs(ion.Pc) / std::hypot(ion.mass, ion.Pc) * mrad /
                          Quolvar::scaled_norm(ion.xp, ion.yp, mrad);
    const double tau = std::fabs(dS) / mm_per_m / beta_z;  // [m] flight time of the part times c
    StaticVector<3> z_start(0.0, 0.0, 0.0);       // friction rates at the start times tau
    Particle half = ion;
    if (at_start == ForceState::computed && tau != 0.0) {
      StaticVector<3> F_half;
      for (int k = 0; k < 3; ++k) {
        z_start[k] = offset_rate(f0.F[k], f0.offset[k], tau);
        F_half[k] = friction_kick(f0.F[k], 0.0, 0.0, z_start[k] / 2.0, f0.offset[k], tau / 2.0);
      }
      push_with_force(half, F_half, c, dS / 2.0);
    } else
      move_particle_through_Bfield(half, c.B, dS / 2.0);
    // The force at the middle of the part, with the ion's position and velocity there.
    const ForceState at_middle = std::fabs(half.Pc) < stop_momentum
                                   ? ForceState::outside
                                   : cooling_force_on(half, half.x, half.y, s + dS / 2.0, c, fm);
    if (at_middle == ForceState::nan)
      return Part::nan;
    if (at_middle != ForceState::computed) {
      move_particle_through_Bfield(ion, c.B, dS);
      return Part::done;
    }
    // 15. Debug line: total, unmagnetized and magnetized-large forces (once per step).
    if (c.debug && !written)
      *c.debug << ' ' << fm.F[0] << ' ' << fm.F[1] << ' ' << fm.F[2] << ' ' << fm.F_u[0] << ' ' << fm.F_u[1] << ' '
               << fm.F_u[2] << ' ' << fm.F_ml[0] << ' ' << fm.F_ml[1] << ' ' << fm.F_ml[2] << '\n'
               << std::flush;
    written = true;
    // 17. Push over the whole part through the static field and the field of the friction.
    StaticVector<3> F_step = fm.F;
    if (tau != 0.0) {
      const StaticVector<3> moved = momentum_of(half) - momentum_of(ion);  // [MeV/c] over the half step
      for (int k = 0; k < 3; ++k) {
        // The friction's rate from the change of the force between start and middle.
        double z = 0.0;
        if (at_start == ForceState::computed && moved[k] != 0.0)
          z = std::max(0.0, -(fm.F[k] - f0.F[k]) / moved[k] * tau);
        const double z_stiff = std::max(z_start[k], offset_rate(fm.F[k], fm.offset[k], tau));
        F_step[k] = friction_kick(fm.F[k], moved[k], z, z_stiff, fm.offset[k] - moved[k], tau);
      }
    }
    push_with_force(ion, F_step, c, dS);
    return Part::done;
  }

  // One ion over one step starting at s [mm]; returns false when the summed force is NaN.
  //
  // The friction depends on the ion's velocity, which it changes. Over a step the force is taken
  // at the step's middle, position and velocity, reached by a half push with the force at its
  // start (mid-point rule, second order in the step). Each momentum component is kicked by
  //   dp_k = tau phi(z_k) (F_k(middle) + z_k/tau (p_k(middle) - p_k(start))),  phi(z) = (1 - e^-z)/z,
  // over the step's flight time tau, with z_k = lambda_k tau and lambda_k = -dF_k/dp_k the
  // friction's rate from the change of the force between start and middle (0 where the force
  // does not fall as the offset does): the exact solution of linear friction
  // dp/dt = -lambda (p - p_e) for any tau, the mid-point rule to second order where lambda tau is
  // small. Friction that would bring the ion to the electrons' velocity within a step (dense or
  // magnetized electrons, the ion near the electrons' velocity, where the force grows steeply)
  // would carry an explicit rule across it, to oscillate or run away; the kick then takes the
  // rate -F_k/offset_k, which brings the offset from the electrons' momentum towards zero without
  // crossing it. A step much longer than the friction's relaxation length so leaves the ion where
  // the friction balances, and the result does not depend on the number of steps beyond the
  // rule's second order.
  bool ion_step(Particle &ion, const StepContext &c, double s)
  {
    if (!(std::isnan(ion.S_lost) && ion.lifetime > 0.0))
      return true;
    const double dS = c.dS;
    auto field_only = [&] { move_particle_through_Bfield(ion, c.B, dS); };
    // An ion at rest, or whose momentum or coordinates are not finite, cannot move along the
    // cooler: lost at the step's start. Neutral or massless particles (photons among the ions)
    // feel no electrons.
    if (ion.Pc == 0.0 || !(std::isfinite(ion.Pc) && std::isfinite(ion.x) && std::isfinite(ion.y) &&
                           std::isfinite(ion.xp) && std::isfinite(ion.yp) && std::isfinite(ion.mass))) {
      ion.S_lost = s / mm_per_m;
      return true;
    }
    if (ion.Q == 0.0 || ion.mass == 0.0) {
      field_only();
      return true;
    }

    // 1. Mid-point of the step.
    double xm, ym;
    if (!c.B_zero && dS != 0.0) {
      Particle half = ion;
      move_particle_through_Bfield(half, c.B, dS / 2.0);
      xm = half.x, ym = half.y;
    } else {
      xm = ion.x + ion.xp * (dS / 2.0) / mrad;
      ym = ion.y + ion.yp * (dS / 2.0) / mrad;
    }
    // 2. Aperture.
    if (!c.aperture->is_point_inside_aperture(xm, ym)) {
      ion.S_lost = s / mm_per_m + c.dS_m / 2.0;
      return true;
    }

    // 3. to 17. The friction, in parts short against the ion's gyration in the static field: a
    // force held over many turns would average away in the push (a uniform force across the
    // field only drifts the orbit), where the friction, turning with the velocity, damps it.
    int parts = 1;
    if (!c.B_zero) {
      const double Ei = std::hypot(ion.mass, ion.Pc);
      const double beta_z = std::fabs(ion.Pc) / Ei * mrad / Quolvar::scaled_norm(ion.xp, ion.yp, mrad);
      const double turn = std::fabs(ion.Q) * cB_factor * std::sqrt(dot(c.B, c.B)) / Ei * std::fabs(dS) / beta_z;  // [rad]
      if (turn > turn_per_part)
        parts = int(std::min(std::ceil(turn / turn_per_part), double(parts_max)));
    }
    const double h = dS / double(parts);
    bool written = false;
    for (int k = 0; k < parts; ++k) {
      if (friction_part(ion, c, s + double(k) * h, h, written) == Part::nan)
        return false;
      // 18. Stopped ions are lost at the middle of the step.
      if (std::fabs(ion.Pc) < stop_momentum) {
        ion.Pc = 0.0;
        ion.S_lost = s / mm_per_m + c.dS_m / 2.0;
        break;
      }
    }
    return true;
  }

  bool spreads_are_numbers(double a, double b) { return !std::isnan(a) && !std::isnan(b); }
  void report_nan_spreads() { Quolvar::error(Quolvar::ErrorKind::Argument) << "ElectronCooler: the electron velocity spreads are not numbers\n"; }
}

ElectronCooler::ElectronCooler(double length_, double rx_, double ry_, double density, double Vz)
  : Element(), Plasma(length_, rx_, ry_, density, Vz, 0.0, 0.0)
{
  Plasma::set_temperature(0.04, 1.7e-4);
}

void ElectronCooler::set_nsteps(int n)
{
  if (n < 0) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "ElectronCooler::set_nsteps() needs a count of at least 0\n";
    return;
  }
  // A new step count lays the plasma anew, one plane per step from the entrance plane; a
  // profile along the cooler is laid after it (the steps sample the planes at their middles).
  nsteps = n;
  if (n >= 1)
    Plasma::set_nsteps(n);
}

void ElectronCooler::set_electron_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy,
                                       double Vz)
{
  nsteps = int(Nz);
  set_plasma_mesh(Nx, Ny, Nz, density, Vx, Vy, Vz);
}

void ElectronCooler::set_electron_mesh(size_t Nz, const MatrixNd &density, const MatrixNd &Vx, const MatrixNd &Vy,
                                       const MatrixNd &Vz)
{
  nsteps = int(Nz);
  set_plasma_mesh(Nz, density, Vx, Vy, Vz);
}

void ElectronCooler::set_electron_mesh(const Mesh3d &density, const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz)
{
  nsteps = int(density.nz);
  set_plasma_mesh(density, Vx, Vy, Vz);
}

StaticVector<3> ElectronCooler::get_current(double x, double y, double z) const
{
  const double A = rx * ry / 1e6 * 3.141592653589793;  // [m^2]
  const StaticVector<3> beta = get_velocity(x, y, z);
  const double n = get_density(x, y, z);
  return StaticVector<3>(((Q * n) * beta[0] / inv_e_c) * A, ((Q * n) * beta[1] / inv_e_c) * A,
                         ((Q * n) * beta[2] / inv_e_c) * A);
}

void ElectronCooler::compute_cooling_force()
{
  if (!spreads_are_numbers(D_ele_r, D_ele_l)) {
    report_nan_spreads();
    cooling_force = nullptr;
    return;
  }
  const std::pair<double, double> key(D_ele_r, D_ele_l);
  auto it = cooling_force_table.find(key);
  if (it == cooling_force_table.end()) {
    CoolingForce tables;
    tables.init_cooling_force(D_ele_r, D_ele_l);
    it = cooling_force_table.emplace(key, std::move(tables)).first;
  }
  cooling_force = &it->second;
}

TransportTable ElectronCooler::track_beam(Beam &beam, bool backward, const MediumContext & /*medium*/)
{
  if (backward) {
    Quolvar::error(Quolvar::ErrorKind::Runtime) << "backtracking not implemented in ElectronCooler\n";
    return TransportTable();
  }
  if (!spreads_are_numbers(D_ele_r, D_ele_l)) {
    report_nan_spreads();
    return TransportTable();
  }
  compute_cooling_force();

  const bool debug = std::getenv("DEBUG") != nullptr;
  std::ofstream debug_file;
  if (debug) {
    Quolvar::info() << "saving the cooling force on beam on file 'cooling_force_beam.txt'\n";
    debug_file.open("cooling_force_beam.txt");
    if (debug_file.is_open()) {
      debug_file << "# units are MeV/m\n";
      debug_file.precision(15);
    }
  }
  const size_t nthreads = debug ? 1 : Quolvar::effective_threads();

  StepContext c;
  c.aperture = &aperture;
  c.plasma = this;
  c.tables = cooling_force;
  c.me = mass, c.qe = Q;
  c.rx = rx, c.ry = ry;
  c.B = static_Bfield;
  c.B_zero = is_zero(static_Bfield);
  c.r_eff = std::sqrt(M_PI * rx * ry);
  c.cB = static_Bfield * cB_factor;
  c.cB2 = dot(c.cB, c.cB);
  c.D_r = D_ele_r, c.D_l = D_ele_l;
  c.sigma_tot = std::sqrt(2.0 * D_ele_r * D_ele_r + D_ele_l * D_ele_l);
  c.T = get_temperature();
  c.L = get_length();
  c.dS_m = c.L / double(nsteps);
  c.dS = mm_per_m * c.dS_m;
  c.debug = debug_file.is_open() ? &debug_file : nullptr;

  for (Bunch6d &bunch : beam) {
    double s = 0.0;  // [mm] start of the step from the entrance
    for (int step = 0; step < nsteps; ++step) {
      Quolvar::check_interrupt();  // Ctrl-C between the steps (the lattice tracks a copy of the beam)
      std::vector<Particle> &ions = bunch.get_particles();
      const size_t N = ions.size();
      if (N > 0) {
        std::atomic<bool> failed(false);
        parallel_for(nthreads, size_t(0), N, [&](size_t, size_t lo, size_t hi) {
          for (size_t n = lo; n < hi; ++n) {
            Quolvar::poll_interrupt();  // a step of many ions through the force tables takes a while
            if (!ion_step(ions[n], c, s))
              failed.store(true, std::memory_order_relaxed);
          }
        });
        if (failed.load()) {
          // The element's own failure: the lattice reports it and stops tracking.
          Quolvar::error(Quolvar::ErrorKind::Runtime)
              << "Nan in Electron Coooling computation (ions) @ S = " << s << " mm\n"
              << "  in ElectronCooler" << (get_name().empty() ? std::string() : " '" + get_name() + "'")
              << ": the cooling force on an ion is not a number\n";
          throw Quolvar::TRACKING_FAILURE;
        }
      }
      s += c.dS;
    }
    bunch.set_S(bunch.get_S() + c.L);
  }
  TransportTable table;
  table.append(beam);
  if (debug_file.is_open())
    debug_file.close();
  return table;
}
