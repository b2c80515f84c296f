#include "SpaceCharge_P2P.hh"

#include <algorithm>
#include <cmath>

#include "GreensFunction.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace {
  // Coulomb force between two elementary charges 1 mm apart [MeV/m]: e/(4 pi eps0) in V m.
  constexpr double K = 1.439964485044516e-9;
  // Blocks of the pair loop: at least this many pairs each (a few hundred microseconds, far above
  // the cost of handing a block to a worker), and at most this many blocks (each holds a sum per
  // particle).
  constexpr size_t pairs_per_block_min = 16384;
  constexpr size_t blocks_max = 16;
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
        if (accepted[k] && accepted[l]) {
          const auto &a = particles[k], &b = particles[l];
          const double q = a.Q * b.Q;
          if (q != 0.0 && !(a.N == 0.0 && b.N == 0.0)) {
            const StaticVector<3> r = rest_positions[k] - rest_positions[l];
            const double d = GreensFunction::hypot3(r[0], r[1], r[2]);
            if (d > 0.0) {  // two particles at one point exert nothing on each other
              const double D = d > Dmin ? d * d * d : dmin3;
              const double s = q * (1.0 - dot(rest_velocities[k], rest_velocities[l])) / D;
              const StaticVector<3> fk = (b.N * s) * r, fl = (-a.N * s) * r;
              sums[k].add(fk[0], fk[1], fk[2]);
              sums[l].add(fl[0], fl[1], fl[2]);
            }
          }
        }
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
