#include "SpaceCharge_PIC.hh"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <typeinfo>

#include "SpaceCharge_PIC_kernels.hh"
#include "SpaceCharge_PIC_phases.hh"
#include "VelocitySlices.hh"
#include "messages.hh"
#include "parallel_for.hh"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

using namespace pic_detail;

namespace {
  constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();


  inline StaticVector<3> position_of(const ParticleT &p) { return StaticVector<3>(p.X, p.Y, p.Z); }

  // Lab velocity [c], the quantity of get_Vx_Vy_Vz with one square root and one division (this
  // runs once per particle and call): a Particle moves along (xp, yp, 1000) [mrad] with
  // beta = |Pc| / E, so v = |Pc| (xp, yp, 1000) / (E h), E = sqrt(m^2 + Pc^2) [MeV],
  // h = |(xp, yp, 1000)|; a ParticleT has v = P / E. The squares stay finite for any momentum
  // below 1e150 MeV/c.
  constexpr double mrad_per_rad = 1e3;
  inline StaticVector<3> lab_velocity(const Particle &p)
  {
    const double E2 = p.mass * p.mass + p.Pc * p.Pc;                              // [MeV^2]
    const double h2 = p.xp * p.xp + p.yp * p.yp + mrad_per_rad * mrad_per_rad;  // [mrad^2]
    const double f = std::fabs(p.Pc) / std::sqrt(E2 * h2);                      // beta / h [1/mrad]
    return StaticVector<3>(f * p.xp, f * p.yp, f * mrad_per_rad);
  }
  inline StaticVector<3> lab_velocity(const ParticleT &p)
  {
    const double inv_E = 1.0 / std::sqrt(p.mass * p.mass + p.Px * p.Px + p.Py * p.Py + p.Pz * p.Pz);  // [1/MeV]
    return StaticVector<3>(p.Px * inv_E, p.Py * inv_E, p.Pz * inv_E);
  }

}

namespace {
  // Four doubles side by side, and four 64-bit masks: element-wise operations only, so each lane
  // rounds as the scalar form of the same expression does.
  typedef double lane4 __attribute__((vector_size(4 * sizeof(double))));
  typedef long long mask4 __attribute__((vector_size(4 * sizeof(long long))));

// The column loops below are compiled for the baseline instruction set and, on x86-64 with GCC,
// also for AVX2, picked at load time. Both give the same bits: only correctly rounded operations
// and comparisons occur, and contraction into fused multiply-adds is off.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define PIC_COLUMN_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define PIC_COLUMN_KERNEL
#endif

  // The cloud-in-cell deposit of the records rec[0] ... rec[count - 1] of x plane p (node
  // coordinates u, v, w and charge q [e]) onto plane p (low, share 1 - (u - p); none: null) and
  // plane p + 1 (high, share u - p; none: null), planes of y lines py apart, z contiguous, Ny x Nz
  // nodes. The bilinear (y, z) weights of four records are formed side by side, each lane with
  // the operations of one record; the adds stay in the records' order, low plane before high,
  // nodes (j + 1, k + 1), (j + 1, k), (j, k + 1), (j, k) in that order: the same bits as one by one.
  PIC_COLUMN_KERNEL void deposit_run(const StaticVector<4> *rec, size_t count, size_t p, double *low, double *high,
                                     size_t py, size_t ny, size_t nz)
  {
    const double plane = double(p);
    auto one = [&](double u, double v, double w, double q) {
      if (q == 0.0)
        return;  // a record without charge feels the field only
      const double fx = u - plane, gx = 1.0 - fx;
      const size_t j = size_t(v), k = size_t(w);
      const double fy = v - double(j), fz = w - double(k), gy = 1.0 - fy, gz = 1.0 - fz;
      const double w00 = gy * gz, w01 = gy * fz, w10 = fy * gz, w11 = fy * fz;
      const bool by = j + 1 < ny, bz = k + 1 < nz;
      for (int side = 0; side < 2; ++side) {
        double *const base = side == 0 ? low : high;
        if (!base)
          continue;
        const double share = q * (side == 0 ? gx : fx);
        double *const c = base + j * py + k;
        if (by && bz) c[py + 1] += share * w11;
        if (by) c[py] += share * w10;
        if (bz) c[1] += share * w01;
        c[0] += share * w00;
      }
    };
    size_t n = 0;
    for (; n + 4 <= count; n += 4) {
      const StaticVector<4> *const r = rec + n;
      const lane4 U = {r[0][0], r[1][0], r[2][0], r[3][0]}, V = {r[0][1], r[1][1], r[2][1], r[3][1]};
      const lane4 W = {r[0][2], r[1][2], r[2][2], r[3][2]}, Q = {r[0][3], r[1][3], r[2][3], r[3][3]};
      typedef int int4 __attribute__((vector_size(4 * sizeof(int))));
      const int4 J = __builtin_convertvector(V, int4), K = __builtin_convertvector(W, int4);
      const lane4 fx = U - plane, fy = V - __builtin_convertvector(J, lane4), fz = W - __builtin_convertvector(K, lane4);
      const lane4 gx = 1.0 - fx, gy = 1.0 - fy, gz = 1.0 - fz;
      const lane4 w[4] = {fy * fz, fy * gz, gy * fz, gy * gz};  // (j + 1, k + 1), (j + 1, k), (j, k + 1), (j, k)
      const lane4 q_low = Q * gx, q_high = Q * fx;
      lane4 a_low[4], a_high[4];
      for (int c = 0; c < 4; ++c)
        a_low[c] = q_low * w[c], a_high[c] = q_high * w[c];
      for (int l = 0; l < 4; ++l) {
        if (Q[l] == 0.0)
          continue;
        const size_t j = size_t(J[l]), k = size_t(K[l]);
        const bool by = j + 1 < ny, bz = k + 1 < nz;
        if (low) {
          double *const c = low + j * py + k;
          if (by && bz) c[py + 1] += a_low[0][l];
          if (by) c[py] += a_low[1][l];
          if (bz) c[1] += a_low[2][l];
          c[0] += a_low[3][l];
        }
        if (high) {
          double *const c = high + j * py + k;
          if (by && bz) c[py + 1] += a_high[0][l];
          if (by) c[py] += a_high[1][l];
          if (bz) c[1] += a_high[2][l];
          c[0] += a_high[3][l];
        }
      }
    }
    for (; n < count; ++n)
      one(rec[n][0], rec[n][1], rec[n][2], rec[n][3]);
  }

  // A record written past the caches on x86-64 (no line read for the write, none displaced), in
  // two aligned halves; a chunk that streams records ends with records_streamed(), which orders
  // the stores before the loop's join.
  inline void stream_record(StaticVector<4> *to, const StaticVector<4> &r)
  {
#if defined(__SSE2__)
    double *const p = &(*to)[0];
    if (reinterpret_cast<uintptr_t>(p) % 16 == 0) {
      _mm_stream_pd(p, _mm_set_pd(r[1], r[0]));
      _mm_stream_pd(p + 2, _mm_set_pd(r[3], r[2]));
      return;
    }
#endif
    *to = r;
  }
  inline void records_streamed()
  {
#if defined(__SSE2__)
    _mm_sfence();
#endif
  }

  // The change into a slice's rest frame of a beam that is not coasting, as rest_position_ forms
  // it: a Bunch6d's particle carried along its line by dt = t_common - t [mm/c] to
  // (x + vx dt, y + vy dt, vz dt), then r' = r + ((gamma - 1) (r.n)) n.
  struct RestFrame {
    bool carry;       // a Bunch6d: (x, y, t) carried to the common time
    double t_common;  // [mm/c]
    double gamma_1;   // gamma - 1
    double n[3];      // unit vector along beta (0 at rest)
  };

  // The rest-frame positions [mm] of particles i ... i + 3 of lab (velocities vel [c]) side by side,
  // and of particle i alone.
  inline __attribute__((always_inline)) void rest4(const RestFrame &f, const StaticVector<4> *lab,
                                                   const StaticVector<3> *vel, size_t i, lane4 &x, lane4 &y, lane4 &z)
  {
    const StaticVector<4> *const l = lab + i;
    x = lane4{l[0][0], l[1][0], l[2][0], l[3][0]}, y = lane4{l[0][1], l[1][1], l[2][1], l[3][1]};
    z = lane4{l[0][2], l[1][2], l[2][2], l[3][2]};
    if (f.carry) {
      const StaticVector<3> *const v = vel + i;
      const lane4 vx = {v[0][0], v[1][0], v[2][0], v[3][0]}, vy = {v[0][1], v[1][1], v[2][1], v[3][1]};
      const lane4 vz = {v[0][2], v[1][2], v[2][2], v[3][2]};
      const lane4 dt = f.t_common - z;
      x = x + vx * dt, y = y + vy * dt, z = vz * dt;
    }
    const double n0 = f.n[0], n1 = f.n[1], n2 = f.n[2];
    const lane4 a = f.gamma_1 * (((0.0 + x * n0) + y * n1) + z * n2);
    x = x + a * n0, y = y + a * n1, z = z + a * n2;
  }
  inline void rest1(const RestFrame &f, const StaticVector<4> *lab, const StaticVector<3> *vel, size_t i, double &x,
                    double &y, double &z)
  {
    x = lab[i][0], y = lab[i][1], z = lab[i][2];
    if (f.carry) {
      const double dt = f.t_common - z;
      x = x + vel[i][0] * dt, y = y + vel[i][1] * dt, z = vel[i][2] * dt;
    }
    const double n0 = f.n[0], n1 = f.n[1], n2 = f.n[2];
    const double a = f.gamma_1 * (((0.0 + x * n0) + y * n1) + z * n2);
    x = x + a * n0, y = y + a * n1, z = z + a * n2;
  }

  // The box [mm] of the rest-frame positions of the accepted particles (acc) among 0 ... count - 1,
  // as lo[0..2], hi[0..2] in box: NaN coordinates leave it unchanged.
  PIC_COLUMN_KERNEL void rest_box(const RestFrame &frame, const StaticVector<4> *lab, const StaticVector<3> *vel,
                                  const unsigned char *acc, size_t count, double *box)
  {
    const RestFrame f = frame;
    lane4 lo[3], hi[3];
    for (int c = 0; c < 3; ++c)
      lo[c] = lane4{inf, inf, inf, inf}, hi[c] = lane4{-inf, -inf, -inf, -inf};
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      lane4 r[3];
      rest4(f, lab, vel, i, r[0], r[1], r[2]);
      const mask4 in = {acc[i] ? -1LL : 0LL, acc[i + 1] ? -1LL : 0LL, acc[i + 2] ? -1LL : 0LL, acc[i + 3] ? -1LL : 0LL};
      for (int c = 0; c < 3; ++c) {
        lo[c] = (in & (r[c] < lo[c])) ? r[c] : lo[c];
        hi[c] = (in & (r[c] > hi[c])) ? r[c] : hi[c];
      }
    }
    double l[3] = {inf, inf, inf}, h[3] = {-inf, -inf, -inf};
    for (int c = 0; c < 3; ++c)
      for (int j = 0; j < 4; ++j) {
        if (lo[c][j] < l[c]) l[c] = lo[c][j];
        if (hi[c][j] > h[c]) h[c] = hi[c][j];
      }
    for (; i < count; ++i)
      if (acc[i]) {
        double r[3];
        rest1(f, lab, vel, i, r[0], r[1], r[2]);
        for (int c = 0; c < 3; ++c) {
          if (r[c] < l[c]) l[c] = r[c];
          if (r[c] > h[c]) h[c] = r[c];
        }
      }
    for (int c = 0; c < 3; ++c)
      box[c] = l[c], box[3 + c] = h[c];
  }

  // Node coordinates of rest-frame positions x, y, z [mm] as PIC_NodeMap gives them:
  // stage[i] = (u, v, w, z) and plane[i] = the x plane below u for a point inside the box, else -1.
  inline __attribute__((always_inline)) void nodes4(const PIC_NodeMap &m, const lane4 &x, const lane4 &y,
                                                    const lane4 &z, StaticVector<4> *stage, int32_t *plane)
  {
    const double u_max = m.u_max, v_max = m.v_max, w_max = m.w_max;
    const lane4 um = {u_max, u_max, u_max, u_max}, vm = {v_max, v_max, v_max, v_max}, wm = {w_max, w_max, w_max, w_max};
    const lane4 a = x - m.lo[0], b = y - m.lo[1], c = z - m.lo[2];
    const mask4 inside = (0.0 <= a) & (a <= m.Lx) & (0.0 <= b) & (b <= m.Ly) & (0.0 <= c) & (c <= m.Lz);
    lane4 u = a * m.sx, v = b * m.sy, w = c * m.sz;
    u = (um < u) ? um : u, v = (vm < v) ? vm : v, w = (wm < w) ? wm : w;  // std::min(u, u_max)
    for (int j = 0; j < 4; ++j) {
      stage[j] = StaticVector<4>(u[j], v[j], w[j], z[j]);
      plane[j] = inside[j] ? int32_t(u[j]) : -1;
    }
  }
  inline void nodes1(const PIC_NodeMap &m, double x, double y, double z, StaticVector<4> &stage, int32_t &plane)
  {
    const StaticVector<3> r(x, y, z);
    const double u = m.u(r[0]);
    stage = StaticVector<4>(u, m.v(r[1]), m.w(r[2]), r[2]);
    plane = m.inside(r) ? int32_t(u) : -1;
  }

  // The node coordinates of the rest-frame positions in the columns rx, ry, rz (see nodes4).
  PIC_COLUMN_KERNEL void node_columns(const PIC_NodeMap &map, size_t count, const double *rx, const double *ry,
                                      const double *rz, StaticVector<4> *__restrict stage, int32_t *__restrict plane)
  {
    const PIC_NodeMap m = map;
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      lane4 x, y, z;
      std::memcpy(&x, rx + i, sizeof(x)), std::memcpy(&y, ry + i, sizeof(y)), std::memcpy(&z, rz + i, sizeof(z));
      nodes4(m, x, y, z, stage + i, plane + i);
    }
    for (; i < count; ++i)
      nodes1(m, rx[i], ry[i], rz[i], stage[i], plane[i]);
  }

  // The same from the lab positions and velocities of particles 0 ... count - 1, through their
  // rest-frame positions (rest4), of a beam that is not coasting.
  PIC_COLUMN_KERNEL void rest_node_columns(const RestFrame &frame, const PIC_NodeMap &map, const StaticVector<4> *lab,
                                           const StaticVector<3> *vel, size_t count, StaticVector<4> *__restrict stage,
                                           int32_t *__restrict plane)
  {
    const RestFrame f = frame;
    const PIC_NodeMap m = map;
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      lane4 x, y, z;
      rest4(f, lab, vel, i, x, y, z);
      nodes4(m, x, y, z, stage + i, plane + i);
    }
    for (; i < count; ++i) {
      double x, y, z;
      rest1(f, lab, vel, i, x, y, z);
      nodes1(m, x, y, z, stage[i], plane[i]);
    }
  }
}

template <typename G>
SpaceCharge_PIC<G>::~SpaceCharge_PIC() = default;

template <typename G>
void SpaceCharge_PIC<G>::change_reference_frame_cathode(const Bunch6dT &bunch, const StaticVector<3> &beta,
                                                        const ParticleSelector &selector)
{
  const Frame m = mirror;
  auto to_lab = [&m](ParticleT p, StaticVector<3> &r, StaticVector<3> &v) {
    r = position_of(p) / m;
    const StaticVector<3> P = StaticVector<3>(p.Px, p.Py, p.Pz) / m.rotation;
    p.Px = P[0], p.Py = P[1], p.Pz = P[2];
    v = lab_velocity(p);
  };
  change_reference_frame_(bunch, repetition(bunch, selector).period, beta, selector, to_lab);
}

template <typename G>
void SpaceCharge_PIC<G>::compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector)
{
  compute_force_(F, bunch, selector);
}

template <typename G>
void SpaceCharge_PIC<G>::compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector)
{
  compute_force_(F, bunch, selector);
}

// Zero rows where no field can be computed, when the gather would have written every row.
template <typename G>
void SpaceCharge_PIC<G>::zero_rows_(PIC_ForceCall &call)
{
  if (!call.direct_rows)
    return;
  MatrixNd &F = *call.F;
  parallel_for(call.nthreads, size_t(0), call.N, [&](size_t, size_t a, size_t e) { std::fill(F.data() + 3 * a, F.data() + 3 * e, 0.0); });
}

// The one pass over the particles themselves; false when fewer than two are accepted (every row
// then zero).
template <typename G>
template <typename BunchT>
bool SpaceCharge_PIC<G>::gather_(PIC_ForceCall &call, const BunchT &bunch, const ParticleSelector &selector)
{
  constexpr bool time_based = std::is_same_v<BunchT, Bunch6dT>;
  const auto &particles = bunch.get_particles();
  const size_t N = call.N, nthreads = call.nthreads, n_blocks = call.n_blocks;
  auto block_range = [N](size_t b) { return std::pair<size_t, size_t>(b * block_size, std::min(N, (b + 1) * block_size)); };
  const bool mirror_in_use = call.mirror_in_use;
  MatrixNd &F = *call.F;

  // Once per call, the only pass over the particles themselves: acceptance, lab position (a
  // Bunch6d's x, y and arrival time t, carried along its line to the mean arrival time when the
  // rest frame is made; with the cathode mirror, in the mirror's frame), lab velocity, Q, N, the
  // beta_z range, the sums of the N-weighted mean velocity (used when there is one slice) and a
  // Bunch6d's N-weighted arrival time over all its good particles (whatever the selector).
  // Sums per block of particles, then over blocks in order. The rows of F are cleared here too
  // (unless the gather writes each of them, see direct_rows).
  lab_positions.resize(N);
  lab_velocities.resize(N);
  charge_of.resize(N);
  accepted.resize(N);
  constexpr size_t n_partials = 10;  // count, beta_z range (2), N beta (3), N, members, N t, N (good)
  block_partials.resize(n_partials * n_blocks);
  const Frame m = mirror;
  // The default selector (good particles) is tested without a virtual call per particle.
  const bool good_only = typeid(selector) == typeid(ParticleSelector);
  // With one slice and no cathode, the gather writes every force row once (zero where no field
  // acts), so the rows are not cleared here; otherwise slices add to cleared rows, and the
  // cathode marks rows lost. zero_rows() stands for the gather where no field can be computed.
  const bool direct_rows = velocity_slices <= 1 && !mirror_in_use;
  auto zero_rows = [&]() {
    if (direct_rows)
      parallel_for(nthreads, size_t(0), N, [&](size_t, size_t a, size_t e) { std::fill(F.data() + 3 * a, F.data() + 3 * e, 0.0); });
  };
  parallel_for(nthreads, size_t(0), n_blocks, [&](size_t, size_t b0, size_t b1) {
    // Raw pointers and copies: they stay in registers across the stores into the arrays.
    const auto *const parts = particles.data();
    const size_t n_all = particles.size();
    unsigned char *const acc = accepted.data();
    StaticVector<4> *const pos = lab_positions.data();
    StaticVector<3> *const vel = lab_velocities.data();
    double *const Qs = charge_of.data();
    const bool good = good_only, clear_rows = !direct_rows, mirrored = mirror_in_use, turned = call.turned;
    const Rotation axes = call.mesh_axes;
    for (size_t b = b0; b < b1; ++b) {
      const auto [lo, hi] = block_range(b);
      if (clear_rows)
        std::fill(F.data() + 3 * lo, F.data() + 3 * hi, 0.0);
      double count = 0.0, bz_min = inf, bz_max = -inf;
      double sum[5] = {0.0, 0.0, 0.0, 0.0, 0.0};  // N beta (3), N, members with N != 0
      double Nt = 0.0, Nsum = 0.0;
      for (size_t i = lo; i < hi; ++i) {
        // the particles some way ahead, asked for before they are needed (the bunch streams
        // through once per call from memory, and a particle spans more than one cache line)
        constexpr size_t ahead = 24;
        const char *next = reinterpret_cast<const char *>(parts + std::min(i + ahead, n_all - 1));
        for (size_t line = 0; line < sizeof(*parts); line += 64)
          __builtin_prefetch(next + line);
        const auto &p = parts[i];
        if constexpr (!time_based)
          if (p.is_valid()) {
            Nt += p.N * p.t;
            Nsum += p.N;
          }
        acc[i] = (good ? p.is_valid() : selector(p)) ? 1 : 0;
        if (!acc[i])
          continue;
        StaticVector<3> v = lab_velocity(p);
        StaticVector<3> r;
        if constexpr (time_based) {
          r = mirrored ? StaticVector<3>(position_of(p) / m) : position_of(p);
          if (turned)
            r = r / axes, v = v / axes;
        } else
          r = StaticVector<3>(p.x, p.y, p.t);
        vel[i] = v;
        Qs[i] = p.Q;
        pos[i] = StaticVector<4>(r[0], r[1], r[2], p.N);
        count += 1.0;
        const double bz = v[2];  // a NaN changes neither end
        if (bz < bz_min) bz_min = bz;
        if (bz > bz_max) bz_max = bz;
        if (p.N != 0.0 && !std::isnan(bz)) {  // a member of the one slice
          for (int c = 0; c < 3; ++c)
            sum[c] += p.N * v[c];
          sum[3] += p.N;
          sum[4] += 1.0;
        }
      }
      double *partial = block_partials.data() + n_partials * b;
      partial[0] = count, partial[1] = bz_min, partial[2] = bz_max;
      std::copy_n(sum, 5, partial + 3);
      partial[8] = Nt, partial[9] = Nsum;
    }
  });
  size_t n_accepted = 0;
  double v_min = inf, v_max = -inf;
  double one_slice_sum[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  double Nt = 0.0, Nsum = 0.0;
  for (size_t b = 0; b < n_blocks; ++b) {
    const double *partial = block_partials.data() + n_partials * b;
    n_accepted += size_t(partial[0]);
    v_min = std::min(v_min, partial[1]);
    v_max = std::max(v_max, partial[2]);
    for (int c = 0; c < 5; ++c)
      one_slice_sum[c] += partial[3 + c];
    Nt += partial[8], Nsum += partial[9];
  }
  // [mm/c] common time of a Bunch6d's particles
  const double t_mean = Nsum != 0.0 ? Nt / Nsum : 0.0;
  if (n_accepted < 2) {
    zero_rows();
    return false;
  }

  call.n_accepted = n_accepted;
  call.v_min = v_min, call.v_max = v_max;
  std::copy_n(one_slice_sum, 5, call.one_slice_sum);
  call.t_mean = t_mean;
  return true;
}

template <typename G>
template <bool time_based>
inline StaticVector<3> SpaceCharge_PIC<G>::rest_position_(const Boost &boost, const StaticVector<4> &lab,
                                                          const StaticVector<3> &v, double t_common, const Repetition &rep)
{
  StaticVector<3> r(lab[0], lab[1], lab[2]);
  if constexpr (!time_based)
    r = coasting_position(r[0], r[1], r[2], v, t_common, rep);
  return boost.position(r);
}

// The rest-frame positions [mm] of the particles first ... end - 1 of a coasting beam (folded into
// its period) into the columns rx, ry, rz, whatever a particle's acceptance.
template <typename G>
template <bool time_based>
void SpaceCharge_PIC<G>::rest_block_(const PIC_ForceCall &call, const Boost &boost, size_t first, size_t end,
                                     double *rx, double *ry, double *rz) const
{
  const StaticVector<4> *const lab = lab_positions.data();
  const StaticVector<3> *const vel = lab_velocities.data();
  const Boost to_rest = boost;
  const double t_common = call.t_mean;
  const Repetition rep{call.coasting, call.stationary};
  for (size_t k = first; k < end; ++k) {
    const StaticVector<3> r = rest_position_<time_based>(to_rest, lab[k], vel[k], t_common, rep);
    rx[k - first] = r[0], ry[k - first] = r[1], rz[k - first] = r[2];
  }
}

// The slice's mean velocity and the box around the rest-frame positions of the accepted
// particles: skip when nothing of the slice can act, stop when every particle sits at one point.
template <typename G>
template <bool time_based>
auto SpaceCharge_PIC<G>::slice_rest_frame_(PIC_ForceCall &call, const VelocitySlices &slices, PIC_SliceMesh &mesh)
  -> SliceFrame
{
  const size_t N = call.N, nthreads = call.nthreads, n_blocks = call.n_blocks;
  auto block_range = [N](size_t b) { return std::pair<size_t, size_t>(b * block_size, std::min(N, (b + 1) * block_size)); };
  const size_t s = mesh.s;
  const double *const one_slice_sum = call.one_slice_sum;
  const double t_mean = call.t_mean, coasting = call.coasting;

  // Mean velocity of the slice (N-weighted), summed per block and then over blocks in order
  // (with one slice, every accepted particle with a beta_z is a member: summed above).
  double sum[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  if (slices.count() == 1)
    std::copy_n(one_slice_sum, 5, sum);
  else {
  block_partials.resize(5 * n_blocks);
  parallel_for(nthreads, size_t(0), n_blocks, [&](size_t, size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b) {
      const auto [lo, hi] = block_range(b);
      double sum[5] = {0.0, 0.0, 0.0, 0.0, 0.0};  // N beta (3), N, members with N != 0
      for (size_t i = lo; i < hi; ++i)
        if (accepted[i] && slices.contains(s, lab_velocities[i][2]) && lab_positions[i][3] != 0.0) {
          const double n = lab_positions[i][3];
          for (int c = 0; c < 3; ++c)
            sum[c] += n * lab_velocities[i][c];
          sum[3] += n;
          sum[4] += 1.0;
        }
      std::copy_n(sum, 5, block_partials.data() + 5 * b);
    }
  });
  for (size_t b = 0; b < n_blocks; ++b)
    for (int c = 0; c < 5; ++c)
      sum[c] += block_partials[5 * b + c];
  }
  if (sum[4] == 0.0) {
    return SliceFrame::skip;  // nothing of this slice can act
  }
  const StaticVector<3> beta_s = sum[3] != 0.0 ? StaticVector<3>(sum[0], sum[1], sum[2]) / sum[3] : StaticVector<3>();
  const double beta2 = dot(beta_s, beta_s);
  if (!(beta2 < 1.0)) {
    return SliceFrame::skip;  // no rest frame
  }
  // beta_s is a mean of rounded speeds: its own rounding (1e-16 of 1 - |beta_s|) bounds gamma_s as
  // closely as this form does, and the boosts below take this gamma_s, so mesh and positions agree.
  const double gamma_s = 1.0 / std::sqrt(1.0 - beta2);
  // Spatial period in the lab [mm]. A Bunch6d's period in arrival time becomes a length with
  // the slice's mean beta_z, the speed with which its particles are carried from their
  // arrival times to a common time (z = beta_z (t_mean - t)).
  const double z_period = time_based ? coasting : std::fabs(beta_s[2]) * coasting;

  // The box around the rest-frame positions of all the accepted particles (every slice
  // receives this slice's field; the slice is electrostatic: no rest-frame velocities are
  // needed). With the cathode mirror, beta_s acts along the mirror's axes. The positions are not
  // kept: the deposit's record pass forms them again, with the same bits, block by block.
  block_partials.resize(6 * n_blocks);
  const Boost boost(beta_s, z_period, gamma_s);
  const size_t chunks = std::min(nthreads, n_blocks);
  rest_scratch.resize(3 * block_size * chunks);
  const RestFrame frame{!time_based, t_mean, boost.gamma - 1.0, {boost.n[0], boost.n[1], boost.n[2]}};
  parallel_for(nthreads, size_t(0), n_blocks, [&](size_t chunk, size_t b0, size_t b1) {
    const unsigned char *const acc = accepted.data();
    const StaticVector<4> *const lab = lab_positions.data();
    const StaticVector<3> *const vel = lab_velocities.data();
    double *const rx = rest_scratch.data() + 3 * block_size * chunk;
    double *const ry = rx + block_size, *const rz = ry + block_size;
    for (size_t b = b0; b < b1; ++b) {
      const auto [first, end] = block_range(b);
      double *const box = block_partials.data() + 6 * b;
      if (call.coasting == 0.0) {
        rest_box(frame, lab + first, vel + first, acc + first, end - first, box);
        continue;
      }
      rest_block_<time_based>(call, boost, first, end, rx, ry, rz);
      std::fill(box, box + 3, inf), std::fill(box + 3, box + 6, -inf);
      for (size_t k = 0; k < end - first; ++k) {
        if (!acc[first + k])
          continue;
        const double r[3] = {rx[k], ry[k], rz[k]};
        for (int c = 0; c < 3; ++c) {
          if (r[c] < box[c]) box[c] = r[c];
          if (r[c] > box[3 + c]) box[3 + c] = r[c];
        }
      }
    }
  });
  StaticVector<3> lo(inf, inf, inf), hi(-inf, -inf, -inf);
  for (size_t b = 0; b < n_blocks; ++b)
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], block_partials[6 * b + c]);
      hi[c] = std::max(hi[c], block_partials[6 * b + 3 + c]);
    }
  if (hi[0] == lo[0] && hi[1] == lo[1] && hi[2] == lo[2]) {
    return SliceFrame::stop;  // all at one point: no field can be resolved
  }
  mesh.beta = beta_s, mesh.gamma = gamma_s, mesh.z_period = z_period;
  mesh.lo = lo, mesh.hi = hi;
  return SliceFrame::go;
}

// The records of the particles in the slice's box and the deposit of the slice's charge on the
// nodes.
template <typename G>
template <bool time_based>
void SpaceCharge_PIC<G>::deposit_(PIC_ForceCall &call, const VelocitySlices &slices, PIC_SliceMesh &mesh)
{
  records_<time_based>(call, slices, mesh);
  group_planes_(call, mesh);
  deposit_charge_(call, mesh);
}

// Records, per block of particles (in parallel). Each accepted particle's rest-frame position is
// formed here, as the box pass formed it; a source behind the cathode is marked lost instead;
// each particle inside the box gets a record: its node coordinates and, for a source of the
// slice, its charge. A stable counting sort by x plane and band of `gather_band_rows` y rows puts
// the block's records in the block's own range of the record array: plane after plane, band after
// band within a plane, index order within a band; each particle keeps the place of its record in
// the block's range. The sort only orders the staged records (order); they are then written to
// the range in a row.
template <typename G>
template <bool time_based>
void SpaceCharge_PIC<G>::records_(PIC_ForceCall &call, const VelocitySlices &slices, PIC_SliceMesh &mesh)
{
  const size_t N = call.N, nthreads = call.nthreads, n_blocks = call.n_blocks;
  auto block_range = [N](size_t b) { return std::pair<size_t, size_t>(b * block_size, std::min(N, (b + 1) * block_size)); };
  const size_t s = mesh.s;
  const bool mirror_in_use = call.mirror_in_use, images = mesh.images;
  MatrixNd &F = *call.F;
  const PIC_NodeMap node_map(mesh, Nx, Ny, Nz);
  const Boost boost(mesh.beta, mesh.z_period, mesh.gamma);
  static_assert(block_size < no_record, "a particle names its record within its block in 16 bits");
  const size_t chunks = std::min(nthreads, n_blocks);
  sources.resize(N);
  record_slot.resize(N);
  staged.resize(chunks * block_size);
  staged_plane.resize(chunks * block_size);
  staged_order.resize(chunks * block_size);
  // block_begin: per block, the first record of each band of each plane (key) and the end,
  // counted from the block's first record (16 bits: 2 bytes per key, so that the gather's walk
  // over the blocks of a key finds them in cache for the next keys).
  const size_t bands = gather_bands(Ny), keys = Nx * bands, row = keys + 1;
  mesh.bands = bands;
  block_begin.resize(n_blocks * row);
  rest_scratch.resize(3 * block_size * chunks);
  const RestFrame frame{!time_based, call.t_mean, boost.gamma - 1.0, {boost.n[0], boost.n[1], boost.n[2]}};
  parallel_for(nthreads, size_t(0), n_blocks, [&](size_t chunk, size_t b0, size_t b1) {
    // Copies and raw pointers: they stay in registers across the stores into the records.
    const VelocitySlices slice_edges = slices;
    const bool one_slice = velocity_slices <= 1, lost_marks = mirror_in_use, with_images = images;
    const size_t n_bands = bands, n_keys = keys, n_rows = row;
    const unsigned char *const acc = accepted.data();
    const StaticVector<4> *const lab = lab_positions.data();
    const StaticVector<3> *const vel = lab_velocities.data();
    const double *const Qs = charge_of.data();
    StaticVector<4> *const stage = staged.data() + chunk * block_size;
    int32_t *const planes = staged_plane.data() + chunk * block_size;
    uint16_t *const order = staged_order.data() + chunk * block_size;
    double *const rx = rest_scratch.data() + 3 * block_size * chunk;
    double *const ry = rx + block_size, *const rz = ry + block_size;
    StaticVector<4> *const rec = sources.data();
    uint16_t *const record_of = record_slot.data();
    uint16_t *const all_begins = block_begin.data();
    double *const table = F.data();
    // A source: a particle of this slice with charge (with a single configured slice every
    // accepted particle is of the slice, a NaN beta_z included).
    auto source = [&](size_t k) {
      return (one_slice || slice_edges.contains(s, vel[k][2])) && Qs[k] != 0.0 && lab[k][3] != 0.0;
    };
    for (size_t b = b0; b < b1; ++b) {
      const auto [first, end] = block_range(b);
      uint16_t *const begin = all_begins + b * n_rows;
      std::fill(begin, begin + n_rows, uint16_t(0));
      // every particle's rest-frame position and node coordinates, (u, v, w, z') in its staged
      // record, and its plane (-1 outside the box)
      if (call.coasting == 0.0)
        rest_node_columns(frame, node_map, lab + first, vel + first, end - first, stage, planes);
      else {
        rest_block_<time_based>(call, boost, first, end, rx, ry, rz);
        node_columns(node_map, end - first, rx, ry, rz, stage, planes);
      }
      for (size_t k = first; k < end; ++k) {  // records, their keys counted in begin[key + 1]
        int32_t &plane_of = planes[k - first];
        if (!acc[k] || (lost_marks && std::isnan(table[3 * k]))) {
          plane_of = -1;
          continue;  // not taking part, or lost behind the cathode
        }
        StaticVector<4> &staged_record = stage[k - first];
        const bool is_source = source(k);
        // behind the cathode: reported, not deposited. Which side of the plane a particle stands on is
        // its place in the laboratory at the common time: the boost of a slice whose velocity leans
        // off the plane's normal mixes x and y into the rest-frame z, and would put a particle that
        // stands on the cathode a rounding behind it.
        if (with_images && is_source && lab[k][2] < 0.0) {
          table[3 * k] = table[3 * k + 1] = table[3 * k + 2] = not_a_number;
          plane_of = -1;
          continue;
        }
        if (plane_of < 0)
          continue;  // outside the box
        staged_record[3] = is_source ? Qs[k] * lab[k][3] : 0.0;
        plane_of = plane_of * int32_t(n_bands) + int32_t(size_t(staged_record[1]) / gather_band_rows);  // its key
        ++begin[plane_of + 1];
      }
      for (size_t key = 0; key < n_keys; ++key)
        begin[key + 1] = uint16_t(begin[key + 1] + begin[key]);
      for (size_t k = first; k < end; ++k) {  // begin[key] runs to the start of key + 1
        const int32_t key = planes[k - first];
        if (key < 0) {
          record_of[k] = no_record;
          continue;
        }
        const uint16_t n = begin[key]++;
        order[n] = uint16_t(k - first);
        record_of[k] = n;
      }
      // The block's records in a row, past the caches (the record array exceeds them; the
      // walks over the planes read it back from memory).
      for (size_t n = 0, n_end = begin[n_keys - 1]; n < n_end; ++n)
        stream_record(rec + first + n, stage[order[n]]);
      std::copy_backward(begin, begin + n_keys, begin + n_keys + 1);  // begin[key]: the start of key + 1
      begin[0] = 0;
    }
    records_streamed();
  });
}

// Records below each plane (all blocks), and groups of whole planes holding about equal numbers of
// records (a bunch is denser in the middle), for the deposit and the gather.
template <typename G>
void SpaceCharge_PIC<G>::group_planes_(const PIC_ForceCall &call, const PIC_SliceMesh &mesh)
{
  const size_t n_blocks = call.n_blocks, bands = mesh.bands, row = Nx * bands + 1;
  plane_begin.assign(Nx + 1, 0);
  for (size_t b = 0; b < n_blocks; ++b) {
    const uint16_t *begin = block_begin.data() + b * row;
    for (size_t p = 0; p < Nx; ++p)
      plane_begin[p + 1] += size_t(begin[(p + 1) * bands] - begin[p * bands]);
  }
  for (size_t p = 0; p < Nx; ++p)
    plane_begin[p + 1] += plane_begin[p];
  const size_t total = plane_begin[Nx];
  const size_t groups = std::min(call.nthreads, Nx);
  group_begin.resize(groups + 1);
  group_begin[0] = 0, group_begin[groups] = Nx;
  for (size_t q = 1; q < groups; ++q) {
    const size_t target = q * total / groups;
    const size_t p = size_t(std::lower_bound(plane_begin.begin(), plane_begin.begin() + ptrdiff_t(Nx), target) -
                            plane_begin.begin());
    group_begin[q] = std::clamp(p, group_begin[q - 1], Nx);
  }
}

// The deposit: each thread owns a group of whole planes and deposits, plane after plane, the
// records of every block of the plane below its group and of its own planes (a source's cloud
// reaches its plane and the one above). Every node thus receives its charges in the same order
// whatever the grouping (those of the plane below, then those of its own plane, each block after
// block, band after band within a block and in index order within a band); each thread reads only
// the records of its planes, and its writes stay on two planes at a time, which stay in cache
// while every block's records of a plane pass. A record without charge (a particle that only
// feels the field) adds nothing.
template <typename G>
void SpaceCharge_PIC<G>::deposit_charge_(const PIC_ForceCall &call, PIC_SliceMesh &mesh)
{
  const size_t nthreads = call.nthreads, n_blocks = call.n_blocks, bands = mesh.bands, row = Nx * bands + 1;
  const size_t py = convolution.source_pitch_y(), px = convolution.source_pitch_x();
  const size_t groups = group_begin.size() - 1;
  convolution.clear_source();
  double *charge = convolution.source();
  parallel_for(nthreads, size_t(0), groups, [&](size_t, size_t g0, size_t g1) {
    // planes a ... e - 1 are this thread's: sources of planes a - 1 ... e - 1 reach them
    const size_t a = group_begin[g0], e = group_begin[g1];
    const StaticVector<4> *const rec = sources.data();
    const uint16_t *const all_begins = block_begin.data();
    double *const mesh = charge;
    const size_t plane_pitch = px, blocks = n_blocks, begins_row = row, n_bands = bands;
    for (size_t p = a > 0 ? a - 1 : a; p < e; ++p) {
      double *const low = p >= a ? mesh + p * plane_pitch : nullptr;  // none: the plane below the group
      double *const high = p + 1 < e ? mesh + (p + 1) * plane_pitch : nullptr;  // none: the group's last
      const size_t key0 = p * n_bands, key1 = key0 + n_bands;  // the plane's records of a block: its bands in a row
      for (size_t b = 0; b < blocks; ++b) {
        const uint16_t *begin = all_begins + b * begins_row;
        const StaticVector<4> *const block_rec = rec + b * block_size;
        if (b + 1 < blocks) {
          const uint16_t *next = begin + begins_row;
          prefetch_records(block_rec + block_size, next[key0], next[key1]);
        }
        deposit_run(block_rec + begin[key0], size_t(begin[key1] - begin[key0]), p, low, high, py, Ny, Nz);
      }
    }
  });
  mesh.charge = charge;
}

// The force of the slice's field on every accepted particle inside its box.
template <typename G>
void SpaceCharge_PIC<G>::interpolate_(PIC_ForceCall &call, const PIC_SliceMesh &mesh)
{
  const size_t N = call.N, nthreads = call.nthreads, n_blocks = call.n_blocks;
  auto block_range = [N](size_t b) { return std::pair<size_t, size_t>(b * block_size, std::min(N, (b + 1) * block_size)); };
  const bool direct_rows = call.direct_rows;
  MatrixNd &F = *call.F;
  const PIC_NodeMap node_map(mesh, Nx, Ny, Nz);
  const size_t bands = mesh.bands;  // block_begin: see deposit_

  // 1. The rest-frame field at every record (field_at_records), plane after plane in the groups
  // of the deposit: the records of a plane read four planes of the potential, which stay in
  // cache while the plane's records of every block pass. Within a plane the records are taken
  // band after band of `gather_band_rows` y rows (the record pass sorted each block's records
  // so), each band's records of every block into the worker's bucket, and a full bucket goes
  // to the kernel, so that the nodes its records read stay in the fastest cache. Each record's
  // field is its own: the order changes no bit.
  const double g = mesh.gamma;
  const GatherConstants constants{Nx, Ny, Nz, -node_map.sx, -node_map.sy, -node_map.sz};
  const BoostConstants frame{mesh.beta[0], mesh.beta[1], mesh.beta[2], g, g * g / (1.0 + g)};
  const double *phi = potential.data();
  // 0. With the cathode's images, the field of each record's own image, before the gather puts
  // the field in the place of the record's node coordinates.
  const bool own_images = mesh.images;
  const pic_detail::OwnImageKernel image_kernel{own_image_kernel.data(), 2 * Nz - 1};
  auto each_record = [&](auto &&act) {
    parallel_for(nthreads, size_t(0), n_blocks, [&](size_t, size_t b0, size_t b1) {
      for (size_t b = b0; b < b1; ++b) {
        const auto [first, end] = block_range(b);
        for (size_t k = first; k < end; ++k)
          if (record_slot[k] != pic_detail::no_record)
            act(b * block_size + record_slot[k]);
      }
    });
  };
  if (own_images) {
    own_image_fields.resize(sources.size());
    each_record([&](size_t r) { own_image_fields[r] = pic_detail::own_image_field(image_kernel, constants, sources[r]); });
  }
  const size_t groups = group_begin.size() - 1, workers = std::max<size_t>(1, std::min(nthreads, groups));
  gather_buckets.resize(workers * gather_bucket);
  parallel_for(nthreads, size_t(0), groups, [&](size_t worker, size_t g0, size_t g1) {
    StaticVector<4> *const rec = sources.data();
    const uint16_t *const all_begins = block_begin.data();
    const GatherConstants c = constants;
    const size_t n_bands = bands, blocks = n_blocks, begins_row = Nx * bands + 1;
    StaticVector<4> **const bucket = gather_buckets.data() + worker * gather_bucket;
    size_t fill = 0;
    constexpr size_t ahead = 2;  // blocks: a band's run is a few records, asked for this far ahead
    for (size_t key = group_begin[g0] * n_bands, key_end = group_begin[g1] * n_bands; key < key_end; ++key) {
      for (size_t b = 0; b < blocks; ++b) {
        const uint16_t *begin = all_begins + b * begins_row + key;
        StaticVector<4> *const block_rec = rec + b * block_size;
        if (b + ahead < blocks) {
          const uint16_t *next = begin + ahead * begins_row;
          prefetch_records(block_rec + ahead * block_size, next[0], next[1]);
        }
        for (size_t n = begin[0], n_end = begin[1]; n < n_end; ++n) {
          bucket[fill++] = block_rec + n;
          if (fill == gather_bucket) {
            field_at_records(phi, c, bucket, gather_bucket);
            fill = 0;
          }
        }
      }
    }
    field_at_records(phi, c, bucket, fill);
  });
  if (own_images)
    each_record([&](size_t r) {
      for (int i = 0; i < 3; ++i)
        sources[r][i] -= own_image_fields[r][i];
    });

  // 2. The forces onto the rows of their particles, block by block (the rows, velocities and
  // charges of a block stay in cache). Where the force rows are written once (direct_rows), each
  // row is stored as 0 + force (the same bits as a sum on a cleared row, -0 becoming +0), and 0
  // where no record is.
  parallel_for(nthreads, size_t(0), n_blocks, [&](size_t, size_t b0, size_t b1) {
    const bool direct = direct_rows;
    const BoostConstants c = frame;
    const StaticVector<4> *const rec = sources.data();
    const uint16_t *const record_of = record_slot.data();
    const StaticVector<3> *const vel = lab_velocities.data();
    const double *const Qs = charge_of.data();
    double *const table = F.data();
    for (size_t b = b0; b < b1; ++b) {
      const auto [first, end] = block_range(b);
      const size_t next_n = b + 1 < n_blocks ? std::min(N, end + block_size) - end : 0;
      forces_onto_rows(c, rec + first, record_of + first, vel + first, Qs + first, table + 3 * first, end - first,
                       rec + end, next_n, direct);
    }
  });
}

template <typename G>
template <typename BunchT>
void SpaceCharge_PIC<G>::compute_force_(MatrixNd &F, const BunchT &bunch, const ParticleSelector &selector)
{
  constexpr bool time_based = std::is_same_v<BunchT, Bunch6dT>;
  timings = SpaceCharge_PIC_Timings();
  PIC_ForceCall call;
  const size_t N = bunch.get_particles().size();
  const size_t nthreads = Quolvar::effective_threads();
  F.resize(Eigen::Index(N), 3);
  if (N == 0)
    return;
  if (Nx < 2 || Ny < 2 || Nz < 2) {
    F.setZero();
    Quolvar::error(Quolvar::ErrorKind::Argument) << "space-charge mesh of " << Nx << " x " << Ny << " x " << Nz
                     << " nodes: at least 2 nodes per axis are needed, forces set to zero\n";
    return;
  }
  if (!convolution.ensure_plans()) {
    F.setZero();
    Quolvar::error(Quolvar::ErrorKind::Runtime) << "space-charge engine without FFT plans: forces set to zero\n";
    return;
  }
  call.F = &F;
  call.N = N, call.nthreads = nthreads, call.n_blocks = blocks_of(N);
  bool mirror_in_use = false;
  if constexpr (time_based)
    mirror_in_use = !std::isnan(mirror.origin[0]);
  call.mirror_in_use = mirror_in_use;
  // Coasting period: a Bunch6dT's in z [mm], a Bunch6d's in arrival time [mm/c].
  const Repetition repeats = repetition(bunch, selector);
  call.coasting = repeats.period, call.stationary = repeats.stationary;
  // With one slice and no cathode, the gather writes every force row once (zero where no field
  // acts), so the rows are not cleared first; otherwise slices add to cleared rows, and the
  // cathode marks rows lost.
  call.direct_rows = velocity_slices <= 1 && !mirror_in_use;
  if constexpr (time_based)
    if (!mirror_in_use && call.coasting == 0.0 && std::is_same_v<G, GreensFunction::IntegratedCoulomb>)
      turn_mesh_axes_(call, bunch, selector);
  if (!gather_(call, bunch, selector))
    return;

  // Each velocity slice: rest frame, mesh, deposit (and the walls' moments), solve (and the
  // walls' potential), interpolation of the field to the particles.
  const VelocitySlices slices(velocity_slices, call.v_min, call.v_max, call.n_accepted);
  for (size_t s = 0; s < slices.count(); ++s) {
    PIC_SliceMesh mesh;
    mesh.s = s;
    const SliceFrame frame = slice_rest_frame_<time_based>(call, slices, mesh);
    if (frame != SliceFrame::go) {
      zero_rows_(call);
      if (frame == SliceFrame::stop)
        return;  // all at one point: no field can be resolved
      continue;  // nothing of this slice can act
    }
    slice_mesh_(call, mesh);
    deposit_<time_based>(call, slices, mesh);
    wall_moments_(call, mesh);
    call.clock.lap(timings.deposit);
    solve_(call, mesh);
    wall_potential_(call, mesh);
    interpolate_(call, mesh);
    call.clock.lap(timings.field);
  }
  if (call.coasting != 0.0 && !mirror_in_use)  // (the cathode marks its lost rows NaN)
    refuse_unbounded_line_(call, bunch);

  if (mirror_in_use || call.turned) {  // forces were computed in the mirror's or the turned mesh's axes
    const Rotation q = call.turned ? call.mesh_axes : mirror.rotation;
    parallel_for(nthreads, size_t(0), N, [&](size_t, size_t a, size_t e) {
      for (size_t k = a; k < e; ++k) {
        if (!accepted[k] || std::isnan(F(Eigen::Index(k), 0)))
          continue;
        const StaticVector<3> f = q * StaticVector<3>(F(Eigen::Index(k), 0), F(Eigen::Index(k), 1), F(Eigen::Index(k), 2));
        for (int c = 0; c < 3; ++c)
          F(Eigen::Index(k), c) = f[c];
      }
    });
  }
}

// A coasting period so short that a period's charge makes a line denser than doubles hold gives
// no finite field: refused with the period named, the forces zero.
template <typename G>
template <typename BunchT>
void SpaceCharge_PIC<G>::refuse_unbounded_line_(PIC_ForceCall &call, const BunchT &bunch)
{
  MatrixNd &F = *call.F;
  for (size_t k = 0; k < call.N; ++k)
    if (accepted[k] && bunch.get_particles()[k].is_valid() &&
        !(std::isfinite(F(Eigen::Index(k), 0)) && std::isfinite(F(Eigen::Index(k), 1)) &&
          std::isfinite(F(Eigen::Index(k), 2)))) {
      F.setZero();
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "space-charge engine: the coasting period " << call.coasting
          << (std::is_same_v<BunchT, Bunch6dT> ? " mm" : " mm/c")
          << " packs a period's charge into a line too dense for finite forces; forces set to zero\n";
      return;
    }
}

template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;
template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder>;
template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates>;
