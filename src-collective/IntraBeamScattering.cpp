#include "IntraBeamScattering.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Lorentz.hh"
#include "Quolvar.hh"
#include "SizeCheck.hh"
#include "chunk_random.hh"
#include "interrupt.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace {
  constexpr double e2_over_4pi_eps0 = 1.4399645478469022e-15;  // [MeV m]
  constexpr double theta_max = 0.39269908169872414;             // pi/8: largest sampled angle
  constexpr double four_pi = 12.566370614359172;
  constexpr double sixteen_pi = 4.0 * four_pi;
  constexpr double two_pi = 0.5 * four_pi;
  // Sampling (uncapped, or under a larger cap) makes at most this many collisions per particle and
  // step on average; beyond, the more distant collisions act through their diffusion as under an
  // explicit cap (a bunch spread wide puts all its particles into one huge cell, where the count
  // would be endless).
  constexpr double max_sampled_collisions = 1000.0;
  constexpr double mm3_per_m3 = 1e9;
  constexpr double mm_per_m = 1e3;
  const double pi = std::acos(-1.0);

  StaticVector<3> lab_momentum(const Particle &p) { return p.get_Px_Py_Pz(); }
  StaticVector<3> lab_momentum(const ParticleT &p) { return StaticVector<3>(p.Px, p.Py, p.Pz); }
  // Distance light travels in the lab during the step [mm]: dS / beta_z, or dt.
  double light_distance(const Particle &p, double dS) { return dS / p.get_Vx_Vy_Vz()[2]; }
  double light_distance(const ParticleT &, double dt) { return dt; }

  // Four-velocity p/m [1] of a particle, deposited on the velocity grid; its velocity [c] without
  // a mass.
  template <class P>
  StaticVector<3> four_velocity(const P &p, const StaticVector<3> &velocity)
  {
    return p.mass > 0.0 ? lab_momentum(p) / p.mass : velocity;
  }

  // The frame moving with the four-velocity U = gamma_c beta_c (b = |U|, gamma_c = sqrt(1 + b^2)),
  // and momenta boosted into it and back along its direction n without cancellation: the
  // component along n of gamma_c P - b E n, for P_par > 0, as
  //   ((P_par - b m)(P_par + b m) - b^2 P_perp^2) / (gamma_c P_par + b E)
  // (gamma_c^2 = 1 + b^2, E^2 = m^2 + P^2), and back likewise. (The boost by a mean velocity near 1
  // kept only 1e-16 gamma_c^2 of a cell-frame momentum, of the order of m at gamma_c 1e8.)
  struct CellFrame {
    double b, gamma;
    StaticVector<3> n;  // along U; 0 at rest
    explicit CellFrame(const StaticVector<3> &U) : b(Quolvar::scaled_norm(U[0], U[1], U[2])), gamma(std::sqrt(1.0 + b * b))
    {
      if (b > 0.0)
        n = U / b;
    }
    // Momentum [MeV/c] in the cell frame of a particle of lab momentum P, energy E and mass m.
    StaticVector<3> to_cell(const StaticVector<3> &P, double E, double m) const
    {
      if (!(b > 0.0))
        return P;
      const double P_par = dot(P, n);
      const StaticVector<3> P_perp = P - P_par * n;
      const double par = Quolvar::boosted_parallel(P_par, dot(P_perp, P_perp), E, m, b, gamma);
      return P_perp + par * n;
    }
    // Lab momentum [MeV/c] of a cell-frame momentum p of energy E and mass m.
    StaticVector<3> to_lab(const StaticVector<3> &p, double E, double m) const
    {
      if (!(b > 0.0))
        return p;
      const double p_par = dot(p, n);
      const StaticVector<3> p_perp = p - p_par * n;
      const double m_t2 = m * m + dot(p_perp, p_perp);
      const double par = p_par < 0.0 ? (b * b * m_t2 - p_par * p_par) / (b * E - gamma * p_par) : gamma * p_par + b * E;
      return p_perp + par * n;
    }
  };
}

IntraBeamScattering::IntraBeamScattering(size_t Nx_, size_t Ny_, size_t Nz_, int collisions)
  : Nx(Nx_), Ny(Ny_), Nz(Nz_), collisions_per_step(collisions)
{
  // A grid without cells has no density to scatter in.
  if (Nx == 0 || Ny == 0 || Nz == 0) {
    const std::string text = "IntraBeamScattering: a grid of " + std::to_string(Nx) + " x " + std::to_string(Ny) +
                             " x " + std::to_string(Nz) + " cells has no cell; Nx, Ny and Nz must be at least 1";
    Quolvar::error(Quolvar::ErrorKind::Argument) << text << "\n";
    throw std::invalid_argument(text);
  }
  // Both grids hold Nx Ny Nz nodes: refused here, naming the node count that makes them too large,
  // rather than overflowing the product when they are first built.
  constexpr size_t node_bytes = sizeof(double) + sizeof(StaticVector<3>);
  Quolvar::check_size("IntraBeamScattering", "Nx", Nx, node_bytes);
  Quolvar::check_size("IntraBeamScattering", "Ny", Ny, Nx * node_bytes);
  Quolvar::check_size("IntraBeamScattering", "Nz", Nz, Nx * Ny * node_bytes);
  if (collisions_per_step < -1) {
    Quolvar::warning() << "IntraBeamScattering: collisions_per_step below -1 counts as -1 (no cap)\n";
    collisions_per_step = -1;
  }
}

StaticVector<3> IntraBeamScattering::collision(const StaticVector<3> &p, double theta, double phi)
{
  const double P = Quolvar::scaled_norm(p[0], p[1], p[2]);
  if (P == 0.0)
    return StaticVector<3>();
  const StaticVector<3> n = p / P;
  const StaticVector<3> v(std::cos(theta), std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi));
  // Smallest rotation carrying x onto n: axis x cross n = (0, -n_z, n_y), angle acos(n_x).
  const double s = std::hypot(n[1], n[2]);
  StaticVector<3> out;
  if (s == 0.0) {
    if (n[0] > 0.0)
      out = v;
    else {  // n = -x: the half-turn about (0, -1, 1)/sqrt 2
      const StaticVector<3> k(0.0, -M_SQRT1_2, M_SQRT1_2);
      out = 2.0 * dot(k, v) * k - v;
    }
  } else {
    const StaticVector<3> k(0.0, -n[2] / s, n[1] / s);
    const double c = n[0];  // cos of the angle, s its sine
    out = v * c + cross(k, v) * s + k * (dot(k, v) * (1.0 - c));
  }
  return P * out;
}

template <class BUNCH>
bool IntraBeamScattering::create_grids(const BUNCH &bunch, const ParticleSelector &selector)
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  if (Nx < 2 || Ny < 2 || Nz < 2)
    return false;
  StaticVector<3> lo(std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::infinity());
  StaticVector<3> hi = -lo;
  for (size_t i = 0; i < N; ++i) {
    if (!selector(particles[i]))
      continue;
    const StaticVector<3> &r = rest_positions[i];
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], r[a]);
      hi[a] = std::max(hi[a], r[a]);
    }
  }
  const StaticVector<3> size = hi - lo;
  for (int a = 0; a < 3; ++a)
    if (!(size[a] > 0.0) || !std::isfinite(size[a]))  // one plane, one line, one point, or none
      return false;
  const StaticVector<3> cell(size[0] / double(Nx - 1), size[1] / double(Ny - 1), size[2] / double(Nz - 1));
  // Built aside and moved in at the end: a degenerate bunch leaves the last grids as they were.
  Grid3d<double> dg;
  Grid3d<StaticVector<3>> vg;
  dg.origin = vg.origin = lo;
  dg.size = vg.size = size;
  dg.cell = vg.cell = cell;
  dg.mesh = TMesh3d_LINT<double>(Nx, Ny, Nz);
  vg.mesh = TMesh3d_LINT<StaticVector<3>>(Nx, Ny, Nz);
  for (size_t i = 0; i < N; ++i) {
    const auto &p = particles[i];
    if (!selector(p) || p.Q == 0.0 || p.N == 0.0)
      continue;
    const StaticVector<3> &r = rest_positions[i];
    const double x = (r[0] - lo[0]) / cell[0], y = (r[1] - lo[1]) / cell[1], z = (r[2] - lo[2]) / cell[2];
    dg.mesh.add_value(x, y, z, p.N);
    vg.mesh.add_value(x, y, z, p.N * four_velocity(p, rest_velocities[i]));
  }
  for (size_t n = 0; n < dg.mesh.data.size(); ++n)
    if (dg.mesh.data[n] != 0.0)
      vg.mesh.data[n] /= dg.mesh.data[n];
  density_grid = std::move(dg);
  velocity_grid = std::move(vg);
  return true;
}

template <class BUNCH>
BUNCH IntraBeamScattering::compute_force_(MatrixNd &force, const BUNCH &bunch, double step,
                                          const ParticleSelector &selector)
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  force.setZero(Eigen::Index(N), 3);
  if (N <= 1 || step == 0.0 || collisions_per_step == 0)
    return BUNCH();
  change_reference_frame(bunch, StaticVector<3>(), selector);
  if (!create_grids(bunch, selector)) {
    Quolvar::warning() << "IntraBeamScattering: degenerate bunch or grid, no scattering\n";
    return BUNCH();
  }
  const Quolvar::RandomCall draws;
  const Quolvar::ParticleKeys keys(particles);

  const StaticVector<3> &cell = density_grid.cell;
  const double V = cell[0] * cell[1] * cell[2];                // [mm^3]
  const double b_cell = std::sqrt(cell[0] * cell[1] / pi) / mm_per_m;  // [m]
  const double B_max_angle = 1.0 / std::pow(std::sin(0.5 * theta_max), 2);  // 1/sin^2(pi/16)
  const int c = collisions_per_step;

  Quolvar::for_each_block(N, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      Quolvar::poll_interrupt();  // up to a thousand collisions per particle: seconds per call
      const auto &p = particles[i];
      if (!selector(p) || p.Q == 0.0)
        continue;
      Quolvar::ParticleStream engine = draws.stream(keys(i, p.get_id()));
      const StaticVector<3> &r = rest_positions[i];
      const double rho = density_grid(r);
      if (p.N > rho)  // nobody around to scatter from
        continue;
      const double k = p.Q * p.Q * e2_over_4pi_eps0;  // [MeV m]
      const StaticVector<3> P = lab_momentum(p);
      const double E = Quolvar::scaled_norm(p.mass, P[0], P[1], P[2]);
      const CellFrame frame(velocity_grid(r));
      const double gamma_c = frame.gamma;
      const StaticVector<3> p1 = frame.to_cell(P, E, p.mass);
      const double p1_sqr = dot(p1, p1);
      // kinetic energy [MeV] and speed [c] in the cell frame, from the mass shell
      const double E1 = Quolvar::scaled_norm(p.mass, p1[0], p1[1], p1[2]);
      const double T = p1_sqr / (E1 + p.mass);
      if (!(T > 0.0))
        continue;
      const double beta1 = std::sqrt(p1_sqr) / E1;
      const double A = k * k / (16.0 * T * T);  // [m^2]
      const double D = light_distance(p, step);  // [mm]
      const double L = (D / gamma_c) * beta1 / mm_per_m;  // [m] path in the cell frame
      const double n = rho * mm3_per_m3 / (V * gamma_c);  // [1/m^3]
      // Collisions out to b_cell turn the particle by at least theta_cell; none beyond pi/8 means
      // nothing to sample and nothing to diffuse.
      const double theta_cell = 2.0 * std::atan2(k, 2.0 * T * b_cell);
      if (!(theta_cell < theta_max) || !(L > 0.0) || !std::isfinite(L) || !(n > 0.0))
        continue;
      // Impact parameter b within which collisions are sampled one by one: about c per step.
      double b = b_cell;
      const double count = pi * b_cell * b_cell * n * L;  // collisions out to b_cell over the step
      // A cap above max_sampled_collisions is held to it, as the uncapped sampling is: the work
      // per particle and step stays bounded (a cap of 1e5 took minutes on a small bunch) and the
      // collisions beyond act through their diffusion.
      if (c != -1 && double(c) <= max_sampled_collisions)
        b = std::min(b_cell, std::sqrt(c / (pi * n * L)));
      else if (count > max_sampled_collisions)
        b = b_cell * std::sqrt(max_sampled_collisions / count);
      const double theta_min = 2.0 * std::atan2(k, 2.0 * T * b);
      const double theta_split = std::min(theta_min, theta_max);  // sampled above, diffused below
      const double B = 1.0 / std::pow(std::sin(0.5 * theta_split), 2);
      StaticVector<3> pc = p1;
      if (theta_min < theta_max) {
        // [m] mean free path between the collisions of [theta_min, pi/8], the angles sampled (the rate
        // over [theta_min, pi] gave the sampled angles the collisions beyond pi/8 on top: (B - 1)/(B - B_8)
        // too many, 16 % at a cap of one collision)
        const double lambda = 1.0 / (four_pi * A * (B - B_max_angle) * n);
        if (!(lambda > 0.0) || !std::isfinite(lambda))
          continue;  // no background: the collision loop would not end

        // Collisions along the path at exponential intervals of mean lambda (a Poisson number
        // over the step, each a whole collision, so that the steps add up to the path whatever
        // their length); 1/sin^2(theta/2) is uniform for the Rutherford law, here restricted to
        // [theta_min, pi/8].
        double s = 0.0;
        for (;;) {
          s -= lambda * std::log1p(-Quolvar::canonical_uniform(engine));
          if (!(s <= L))
            break;
          const double phi = two_pi * Quolvar::canonical_uniform(engine);
          const double u3 = Quolvar::canonical_uniform(engine);
          const double inv_sin2 = B - u3 * (B - B_max_angle);
          const double theta = 2.0 * std::asin(std::sqrt(1.0 / inv_sin2));
          pc = collision(pc, theta, phi);
        }
      }
      // The collisions between theta_cell and theta_split (impact parameters b to b_cell) each turn
      // the momentum a little: together a random turn with
      //   <theta^2> = n L int sin^2(theta) dsigma = 16 pi A n L ln(B_cell / B)   (small angles),
      // drawn as a two-dimensional Gaussian angle. It keeps |p| in the cell frame, and its mean,
      // p <1 - cos theta> = p <theta^2>/2, is the drag those collisions give,
      // 2 pi k^2 n ln(b_cell / b) / T per unit c t.
      if (theta_split > theta_cell) {
        const double B_cell = 1.0 / std::pow(std::sin(0.5 * theta_cell), 2);
        const double theta2 = sixteen_pi * A * n * L * std::log(B_cell / B);
        const double u = Quolvar::canonical_uniform(engine);
        const double phi = two_pi * Quolvar::canonical_uniform(engine);
        pc = collision(pc, std::sqrt(-theta2 * std::log1p(-u)), phi);  // Rayleigh law of mean square theta2
      }
      const double E2 = Quolvar::scaled_norm(p.mass, pc[0], pc[1], pc[2]);
      const StaticVector<3> row = (frame.to_lab(pc, E2, p.mass) - P) * (mm_per_m / D);
      force(i, 0) = row[0], force(i, 1) = row[1], force(i, 2) = row[2];
    }
  });
  return BUNCH();
}

template Bunch6d IntraBeamScattering::compute_force_<Bunch6d>(MatrixNd &, const Bunch6d &, double,
                                                              const ParticleSelector &);
template Bunch6dT IntraBeamScattering::compute_force_<Bunch6dT>(MatrixNd &, const Bunch6dT &, double,
                                                                const ParticleSelector &);
