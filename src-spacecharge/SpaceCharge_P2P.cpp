#include "SpaceCharge_P2P.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <type_traits>

#include "GreensFunction.hh"
#include "interrupt.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace {
  // Coulomb force between two elementary charges 1 mm apart [MeV/m]: e/(4 pi eps0) in V m.
  constexpr double K = 1.439964485044516e-9;
  // Blocks of the pair loop: at least this many pairs each (a few hundred microseconds, far above
  // the cost of handing a block to a worker), and at most this many blocks (each holds a sum per
  // particle).
  constexpr size_t pairs_per_block_min = 16384;
  constexpr size_t pairs_per_poll = 1024;  // pairs between two looks for the user's interrupt
  constexpr size_t blocks_max = 16;

  // The field of a charge and of all its copies one period L [mm] apart along the unit vector e
  // (a coasting beam in its rest frame), per unit charge and without K: the sum over every
  // integer n of (r - n L e) / |r - n L e|^3, the copy nearest to r softened as a lone pair is.
  // With r = rho + a e (a folded into one period about the nearest copy) the sum is
  //   rho sum_n p(a - n L) + e sum_n (a - n L) p(a - n L),  p(w) = (rho^2 + w^2)^(-3/2),
  // whose terms fall as 1/n^3 (the axial ones in +-n pairs): the copies |n| <= M are summed one
  // by one (each pair first), the rest by the Euler-Maclaurin formula in its midpoint form,
  //   sum_{n > M} f(n) = int_{M + 1/2}^inf f dt + f'(M + 1/2) / 24 - 7 f'''(M + 1/2) / 5760 + ...,
  // with the integrals of p and w p in closed form. With M = 4 what is left out stays below 1e-7
  // of the sum at any distance from the axis (far from it the copies are a line charge, whose
  // field falls as 2 / (rho L)).
  struct PeriodicImages {
    static constexpr int M = 4;
    StaticVector<3> e;  // unit vector along the period
    double L = 0.0;     // [mm] rest-frame period

    // The copies n > M on one side, the first of them w0 = (M + 1/2) L -+ a away along e: their
    // transverse factor (sum of p) and axial one (sum of w p, its side's sign applied by the caller).
    void tail(double rho2, double w0, double &transverse, double &axial) const
    {
      const double u = rho2 + w0 * w0;
      if (!(u < std::numeric_limits<double>::infinity())) {
        transverse = axial = 0.0;  // copies beyond the range of doubles add nothing
        return;
      }
      const double s = std::sqrt(u), inv_u = 1.0 / u, inv_s = 1.0 / s;
      const double u32 = inv_u * inv_s, u52 = u32 * inv_u, u72 = u52 * inv_u, u92 = u72 * inv_u;  // u^(-k/2)
      const double w2 = w0 * w0;
      const double p1 = -3.0 * w0 * u52;                          // p'
      const double p2 = -3.0 * u52 + 15.0 * w2 * u72;             // p''
      const double p3 = 45.0 * w0 * u72 - 105.0 * w2 * w0 * u92;  // p'''
      const double h1 = u32 - 3.0 * w2 * u52;                     // (w p)'
      const double h3 = 3.0 * p2 + w0 * p3;                       // (w p)'''
      // int_{w0}^inf p dw = 1 / (s (s + w0)), int_{w0}^inf w p dw = 1 / s; d/dn = L d/dw
      transverse = 1.0 / (s * (s + w0)) / L + L * p1 / 24.0 - 7.0 * L * (L * (L * p3)) / 5760.0;
      axial = inv_s / L + L * h1 / 24.0 - 7.0 * L * (L * (L * h3)) / 5760.0;
    }

    StaticVector<3> field(const StaticVector<3> &r, double Dmin, double dmin3) const
    {
      const double along = dot(r, e);
      const StaticVector<3> rho_v = r - along * e;
      const double a = along - L * std::nearbyint(along / L);  // about the nearest copy
      const double rho = Quolvar::scaled_norm(rho_v[0], rho_v[1], rho_v[2]), rho2 = rho * rho;
      const double d = std::hypot(rho, a);
      // the nearest copy: nothing from one at the same point, softened within Dmin
      double transverse = d > Dmin ? 1.0 / (d * d * d) : (d > 0.0 ? 1.0 / dmin3 : 0.0);
      double axial = a * transverse;
      for (int n = 1; n <= M; ++n) {
        const double wp = double(n) * L - a, wm = double(n) * L + a;  // to the copies at +n L and -n L
        const double up = rho2 + wp * wp, um = rho2 + wm * wm;
        const double pp = 1.0 / (up * std::sqrt(up)), pm = 1.0 / (um * std::sqrt(um));
        transverse += pp + pm;
        axial += wm * pm - wp * pp;
      }
      const double t0 = double(M) + 0.5;
      double tp, ap, tm, am;
      tail(rho2, t0 * L - a, tp, ap);
      tail(rho2, t0 * L + a, tm, am);
      transverse += tp + tm;
      axial += am - ap;
      return transverse * rho_v + axial * e;
    }
  };
}

namespace {
  // The rest-frame force of a pair (a at k, b at l; r = r_k - r_l, w = 1 - u_k . u_l the magnetic
  // factor) added to both sums: b and, for a coasting beam, its copies on a, and a's on b with
  // the sign turned. Pairs closer than Dmin count as Dmin apart; two at one point exert nothing.
  template <class Sum, class P>
  void add_pair(Sum &sum_k, Sum &sum_l, const P &a, const P &b, const StaticVector<3> &r, double w,
                const PeriodicImages *images, double Dmin, double dmin3)
  {
    const double q = a.Q * b.Q;
    if (q == 0.0 || (a.N == 0.0 && b.N == 0.0))
      return;
    StaticVector<3> g = r;
    double s = q * w;
    if (images) {
      g = images->field(r, Dmin, dmin3);
    } else {
      const double d = GreensFunction::hypot3(r[0], r[1], r[2]);
      if (!(d > 0.0))
        return;
      s /= d > Dmin ? d * d * d : dmin3;
    }
    const StaticVector<3> fk = (b.N * s) * g, fl = (-a.N * s) * g;
    sum_k.add(fk[0], fk[1], fk[2]);
    sum_l.add(fl[0], fl[1], fl[2]);
  }
}

void SpaceCharge_P2P::set_Dmin(double d)
{
  if (std::isnan(d) || d < 0.0) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Dmin must be a non-negative distance\n";
    return;
  }
  Dmin = d;
}

size_t SpaceCharge_P2P::held_bytes() const
{
  size_t bytes = SpaceCharge::held_bytes() + accepted.capacity();
  for (const auto &sums : chunk_sums)
    bytes += sums.capacity() * sizeof(KahanSum3);
  return bytes;
}

void SpaceCharge_P2P::release_scratch()
{
  SpaceCharge::release_scratch();
  std::vector<std::vector<KahanSum3>>().swap(chunk_sums);
  std::vector<unsigned char>().swap(accepted);
}

void SpaceCharge_P2P::compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector)
{
  compute_force_(F, bunch, selector);
}

void SpaceCharge_P2P::compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector)
{
  compute_force_(F, bunch, selector);
}

template <typename BunchT>
void SpaceCharge_P2P::compute_force_(MatrixNd &F, const BunchT &bunch, const ParticleSelector &selector)
{
  const size_t T = Quolvar::effective_threads();
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  F.resize(Eigen::Index(N), 3);
  F.setZero();
  if (N <= 1)
    return;
  // Rest frame of the centroid of the good particles; its gamma from the mean momentum.
  const auto centroid = bunch.get_average_particle(ParticleSelector());
  const StaticVector<3> beta = centroid.get_Vx_Vy_Vz();
  const double gamma = centroid.get_gamma();
  change_reference_frame(bunch, beta, selector, gamma);
  StaticVector<3> n;
  if (gamma > 1.0)
    n = beta / Quolvar::scaled_norm(beta[0], beta[1], beta[2]);
  // A coasting beam repeats along z with its period in the lab (a Bunch6dT's in z; a Bunch6d's
  // in arrival time, a length beta_z T): the copies of the rest frame stand the boosted period
  // apart, Lz z + (gamma - 1) Lz n_z n.
  PeriodicImages images;
  const double period = repetition(bunch, selector).period;  // 0: a lone bunch
  const bool coasting = period != 0.0;
  if (coasting) {
    constexpr bool time_based = std::is_same_v<BunchT, Bunch6dT>;
    const double Lz = time_based ? period : std::fabs(beta[2]) * period;  // [mm]
    const StaticVector<3> D = StaticVector<3>(0.0, 0.0, Lz) + ((gamma - 1.0) * Lz * n[2]) * n;
    images.L = Quolvar::scaled_norm(D[0], D[1], D[2]);
    if (!(images.L > 0.0 && images.L < std::numeric_limits<double>::infinity())) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "SpaceCharge_P2P: the coasting period " << bunch.coasting() << (time_based ? " mm" : " mm/c")
          << " repeats the beam every " << images.L << " mm in its rest frame: no finite forces; forces set to zero\n";
      return;
    }
    images.e = D / images.L;
  }

  accepted.resize(N);
  for (size_t i = 0; i < N; ++i)
    accepted[i] = selector(particles[i]) ? 1 : 0;

  // The pairs are cut into blocks by their number alone, and the blocks' sums are added in block
  // order: the same bits for any thread count, and a small bunch is one block summed on the
  // calling thread without waking the pool.
  const size_t P = N * (N - 1) / 2;
  const size_t blocks = std::clamp<size_t>(P / pairs_per_block_min, 1, blocks_max);
  chunk_sums.resize(blocks);
  const double dmin3 = Dmin * Dmin * Dmin;
  parallel_for(std::min(T, blocks), size_t(0), blocks, [&](size_t, size_t j_lo, size_t j_hi) {
    for (size_t j = j_lo; j < j_hi; ++j) {
      const size_t p_lo = j * P / blocks, p_hi = (j + 1) * P / blocks;
      auto &sums = chunk_sums[j];
      sums.resize(N);
      for (size_t i = 0; i < N; ++i)
        if (accepted[i])
          sums[i] = KahanSum3();
      // First pair of the block: row k holds the N - 1 - k pairs (k, k+1 ... N-1).
      size_t k = 0, row_start = 0;
      while (row_start + (N - 1 - k) <= p_lo) {
        row_start += N - 1 - k;
        ++k;
      }
      size_t l = k + 1 + (p_lo - row_start);
      for (size_t p = p_lo; p < p_hi; ++p) {
        if (p % pairs_per_poll == 0)  // (a pair with a coasting beam's copies sums hundreds of them)
          Quolvar::poll_interrupt();
        if (accepted[k] && accepted[l])
          add_pair(sums[k], sums[l], particles[k], particles[l], rest_positions[k] - rest_positions[l],
                   1.0 - dot(rest_velocities[k], rest_velocities[l]), coasting ? &images : nullptr, Dmin, dmin3);
        if (++l == N) {
          ++k;
          l = k + 1;
        }
      }
    }
  });
  auto &total = chunk_sums[0];
  for (size_t c = 1; c < blocks; ++c)
    for (size_t i = 0; i < N; ++i)
      if (accepted[i])
        total[i].add(chunk_sums[c][i].sum[0], chunk_sums[c][i].sum[1], chunk_sums[c][i].sum[2]);

  // A period so short that one period's charge makes a line denser than doubles hold: refused.
  if (coasting)
    for (size_t i = 0; i < N; ++i)
      if (accepted[i] && !(std::isfinite(total[i].sum[0]) && std::isfinite(total[i].sum[1]) &&
                           std::isfinite(total[i].sum[2])) && particles[i].is_valid()) {
        Quolvar::error(Quolvar::ErrorKind::Argument)
            << "SpaceCharge_P2P: the coasting period " << bunch.coasting()
            << (std::is_same_v<BunchT, Bunch6dT> ? " mm" : " mm/c")
            << " packs a period's charge into a line too dense for finite forces; forces set to zero\n";
        return;
      }

  // Force from the centroid's rest frame to the lab for a particle moving with u there.
  for (size_t i = 0; i < N; ++i) {
    if (!accepted[i])
      continue;
    const StaticVector<3> S(total[i].sum[0], total[i].sum[1], total[i].sum[2]);
    const StaticVector<3> &u = rest_velocities[i];
    const StaticVector<3> f = (S + ((gamma - 1.0) * dot(n, S)) * n + (gamma * dot(u, S)) * beta) *
                              (K / (gamma * (1.0 + dot(beta, u))));
    for (int c = 0; c < 3; ++c)
      F(Eigen::Index(i), c) = f[c];
  }
}
