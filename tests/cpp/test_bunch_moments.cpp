// The sums behind the statistics record (Bunch6dMoments): a sample that copies, from the previous
// sample of the same particles, the sums of the quantities left unchanged gives the very bits
// of a sample that forms every sum afresh; the kernels give the same bits; the momentum
// components are exact to rounding; and the columns that each element's column map declares as kept come out of it untouched.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Bunch6dMoments.hh"
#include "ConstantField.hh"
#include "Multipole.hh"
#include "ParticleColumns.hh"
#include "Quadrupole.hh"
#include "SBend.hh"

namespace {
  constexpr double me = 0.51099895;  // [MeV/c^2]

  // The columns of one statistics block, as Bunch6dMoments reads them.
  struct Block {
    std::vector<double> x, xp, y, yp, t, Pc, mass, N, Sx, Sy, Sz, good, selected, Pc_known, E_known;
    explicit Block(size_t n)
      : x(n), xp(n), y(n), yp(n), t(n), Pc(n), mass(n, me), N(n, 1.0), Sx(n), Sy(n), Sz(n), good(n, 1.0),
        selected(n, 1.0), Pc_known(n), E_known(n)
    {
    }
    size_t size() const { return x.size(); }
    MomentColumns stretch(size_t lo, size_t hi) const
    {
      MomentColumns c;
      c.n = hi - lo;
      c.x = x.data() + lo, c.xp = xp.data() + lo, c.y = y.data() + lo, c.yp = yp.data() + lo, c.t = t.data() + lo;
      c.Pc = Pc.data() + lo, c.mass = mass.data() + lo, c.N = N.data() + lo;
      c.Sx = Sx.data() + lo, c.Sy = Sy.data() + lo, c.Sz = Sz.data() + lo;
      c.good = good.data() + lo, c.selected = selected.data() + lo;
      c.Pc_known = Pc_known.data() + lo, c.E_known = E_known.data() + lo;
      return c;
    }
  };

  // Electrons of P0 [MeV/c] about an offset orbit, the energies known as blocked tracking knows
  // them (computed at the start of a run, for the momenta of then).
  Block make_block(size_t n, unsigned seed, double P0 = 100.0)
  {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    Block b(n);
    for (size_t i = 0; i < n; ++i) {
      b.x[i] = 3.0 + g(rng), b.xp[i] = 0.5 * g(rng), b.y[i] = -1.0 + g(rng), b.yp[i] = 0.3 * g(rng);  // [mm], [mrad]
      b.t[i] = 0.2 * g(rng), b.Pc[i] = P0 * (1.0 + 1e-3 * g(rng));                                    // [mm/c], [MeV/c]
      b.Sz[i] = i % 3 == 0 ? 1.0 : 0.0;
      b.N[i] = 1.0 + 0.25 * (i % 4);
    }
    for (size_t i = 0; i < n; ++i)
      b.Pc_known[i] = b.Pc[i], b.E_known[i] = std::sqrt(b.mass[i] * b.mass[i] + b.Pc[i] * b.Pc[i]);
    return b;
  }

  // Momenta [MeV/c] of electrons far above rest and near it: the energy deviations and the
  // kinetic energy take the plain forms in the first, those without cancellation in the second.
  constexpr double block_momenta[] = {100.0, 0.1};

  constexpr unsigned bit(int q) { return moment_bit(q); }
  constexpr unsigned positions = bit(MQ_X) | bit(MQ_Y) | bit(MQ_T);
  constexpr unsigned slopes = bit(MQ_XP) | bit(MQ_YP);

  // How the later sample's particles differ from the earlier sample's in one stretch, and what
  // the caller declares unchanged there (everything else is declared unchanged).
  struct StretchChange {
    unsigned changed = 0;     // moment_bit of X, XP, Y, YP, T, PC (the columns moved)
    bool deselect = false;    // one more particle of the stretch unselected (as lost)
    unsigned declared = 0;    // bits declared changed (at least `changed`; derived ones may be left out)
  };
  struct ReuseCase {
    const char *name;
    size_t n;                          // particles in the block
    std::vector<size_t> cuts;          // stretch boundaries inside the block (multiples of 4)
    std::vector<StretchChange> later;  // one per stretch
    std::vector<size_t> unselected;    // particles unselected at both samples
  };

  // The later sample's columns: each stretch moved as its change says (a drift-like move of the
  // positions, a kick of the slopes, an energy change).
  Block later_block(const Block &earlier, const ReuseCase &c, const std::vector<size_t> &edges)
  {
    Block b = earlier;
    for (size_t s = 0; s + 1 < edges.size(); ++s) {
      const StretchChange &ch = c.later[s];
      for (size_t i = edges[s]; i < edges[s + 1]; ++i) {
        if (ch.changed & bit(MQ_X))
          b.x[i] += 0.3 * b.xp[i];
        if (ch.changed & bit(MQ_Y))
          b.y[i] += 0.3 * b.yp[i];
        if (ch.changed & bit(MQ_T))
          b.t[i] += 1e-3;
        if (ch.changed & bit(MQ_XP))
          b.xp[i] -= 0.2 * b.x[i];
        if (ch.changed & bit(MQ_YP))
          b.yp[i] += 0.2 * b.y[i];
        if (ch.changed & bit(MQ_PC))
          b.Pc[i] *= 1.001;
      }
      if (ch.deselect)
        for (size_t i = edges[s]; i < edges[s + 1]; ++i)
          if (b.selected[i] != 0.0) {
            b.selected[i] = b.good[i] = 0.0;
            break;
          }
    }
    return b;
  }

  std::vector<size_t> stretch_edges(const ReuseCase &c)
  {
    std::vector<size_t> edges = {0};
    edges.insert(edges.end(), c.cuts.begin(), c.cuts.end());
    edges.push_back(c.n);
    return edges;
  }

  Bunch6dPartial fresh(const Block &b, const std::vector<size_t> &edges)
  {
    Bunch6dMoments m;
    std::vector<double> r2(b.size()), ax(b.size()), ay(b.size());
    for (size_t s = 0; s + 1 < edges.size(); ++s)
      m.add(b.stretch(edges[s], edges[s + 1]), r2.data(), ax.data(), ay.data());
    return m.finish();
  }

  // The later sample through add_after, stretch by stretch after the earlier one, as blocked
  // tracking takes them; `declare` gives the bits declared unchanged for stretch s.
  Bunch6dPartial after(const Block &earlier, const Block &later, const std::vector<size_t> &edges,
                       const std::function<unsigned(size_t)> &declare)
  {
    Bunch6dMoments first, second;
    std::vector<double> r2(later.size()), ax(later.size()), ay(later.size());
    for (size_t s = 0; s + 1 < edges.size(); ++s) {
      first.add(earlier.stretch(edges[s], edges[s + 1]), r2.data(), ax.data(), ay.data());
      second.add_after(later.stretch(edges[s], edges[s + 1]), first, declare(s));
    }
    return second.finish();
  }

  bool same_bits(const Bunch6dPartial &a, const Bunch6dPartial &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

  // The kernels this processor has, the baseline first.
  std::vector<MomentKernel> kernels_here()
  {
    std::vector<MomentKernel> here;
    for (MomentKernel k : {MomentKernel::baseline, MomentKernel::avx2, MomentKernel::wide})
      if (use_moment_kernel(k))
        here.push_back(k);
    use_moment_kernel(MomentKernel::automatic);
    return here;
  }
  struct ChosenKernel {
    explicit ChosenKernel(MomentKernel k) { EXPECT_TRUE(use_moment_kernel(k)); }
    ~ChosenKernel() { use_moment_kernel(MomentKernel::automatic); }
  };
}

class MomentReuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(MomentReuse, AddAfterGivesTheBitsOfAFreshSum)
{
  const ReuseCase &c = GetParam();
  const std::vector<size_t> edges = stretch_edges(c);
  ASSERT_EQ(c.later.size() + 1, edges.size());
  for (double P0 : block_momenta) {
    Block earlier = make_block(c.n, 7, P0);
    for (size_t i : c.unselected)
      earlier.selected[i] = earlier.good[i] = 0.0;
    if (!c.unselected.empty())
      earlier.x[c.unselected[0]] = NAN;  // an unselected particle's data count for nothing
    const Block later = later_block(earlier, c, edges);
    auto declared = [&](size_t s) {
      const StretchChange &ch = c.later[s];
      return all_moment_bits & ~(ch.declared | ch.changed) & ~(ch.deselect ? moment_selection_bit : 0u);
    };
    std::vector<Bunch6dPartial> reference;
    for (MomentKernel k : kernels_here()) {
      ChosenKernel kernel(k);
      reference.push_back(fresh(later, edges));
      const Bunch6dPartial result = after(earlier, later, edges, declared);
      EXPECT_TRUE(same_bits(result, reference.back())) << "kernel " << int(k) << ", P0 " << P0;
      EXPECT_TRUE(same_bits(reference.front(), reference.back()))
        << "kernel " << int(k) << " differs from the baseline, P0 " << P0;
    }
    EXPECT_EQ(reference[0].n_sel, c.n - c.unselected.size() - [&] {
      size_t k = 0;
      for (const StretchChange &ch : c.later)
        k += ch.deselect;
      return k;
    }());
  }
}

// (The derived quantities: E follows Pc, PX, PY, PZ follow the slopes and Pc, whatever the
// caller declares about them.)
INSTANTIATE_TEST_SUITE_P(
  Cases, MomentReuse,
  ::testing::Values(
    ReuseCase{"nothing changed", 1000, {256, 512, 768}, {{}, {}, {}, {}}, {}},
    ReuseCase{"drift", 1000, {512}, {{positions, false, 0}, {positions, false, 0}}, {}},
    ReuseCase{"quadrupole", 1001, {4, 516}, {{positions | slopes, false, 0}, {positions | slopes, false, 0},
                                              {positions | slopes, false, 0}}, {}},
    ReuseCase{"thin kick, momenta declared unchanged", 999, {500}, {{slopes, false, 0}, {slopes, false, 0}}, {}},
    ReuseCase{"momentum change, energy declared unchanged", 1024, {512}, {{bit(MQ_PC), false, 0}, {}}, {}},
    ReuseCase{"a loss in a middle stretch", 1000, {256, 512, 768}, {{}, {0, true, 0}, {}, {}}, {}},
    ReuseCase{"x moved in a middle stretch only", 1000, {256, 512, 768},
              {{}, {bit(MQ_X), false, 0}, {}, {}}, {}},
    ReuseCase{"stretches with nothing selected", 1030, {256, 512, 768, 1024},
              {{positions, false, 0}, {positions, false, 0}, {positions, false, 0}, {positions, true, 0},
               {positions, false, 0}},
              [] {
                std::vector<size_t> none;
                for (size_t i = 0; i < 256; ++i)
                  none.push_back(i);
                for (size_t i = 512; i < 768; ++i)
                  none.push_back(i);
                return none;
              }()},
    ReuseCase{"quantities declared changed that did not change", 1000, {500},
              {{0, false, positions | slopes}, {bit(MQ_X), false, bit(MQ_PC)}}, {3, 9}}),
  [](const ::testing::TestParamInfo<ReuseCase> &info) {
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
      name += std::isalnum((unsigned char)*p) ? *p : '_';
    return name;
  });

// The copies do happen: a false declaration (x declared unchanged while it moved) is believed,
// and the sums of x then stay those of the earlier sample.
TEST(MomentReuse, DeclaredUnchangedSumsAreCopied)
{
  const ReuseCase c{"", 1000, {512}, {{positions, false, bit(MQ_Y) | bit(MQ_T)}, {positions, false, bit(MQ_Y) | bit(MQ_T)}}, {}};
  const std::vector<size_t> edges = stretch_edges(c);
  const Block earlier = make_block(c.n, 7), later = later_block(earlier, c, edges);
  const Bunch6dPartial lie = after(earlier, later, edges, [](size_t) { return all_moment_bits & ~(bit(MQ_Y) | bit(MQ_T)); });
  const Bunch6dPartial before = fresh(earlier, edges), truth = fresh(later, edges);
  EXPECT_EQ(lie.mean[MQ_X], before.mean[MQ_X]);
  EXPECT_EQ(lie.M[MQ_X][MQ_X], before.M[MQ_X][MQ_X]);
  EXPECT_NE(lie.mean[MQ_X], truth.mean[MQ_X]);
  EXPECT_EQ(lie.mean[MQ_Y], truth.mean[MQ_Y]);  // declared changed: formed afresh
}

// Unselected particles may hold anything (a NaN here), the deviations of the selected ones span
// large offsets, some slopes are large, and a stretch ends mid-lane: every kernel gives the
// baseline's bits.
TEST(MomentKernels, KernelsAgree)
{
  for (double P0 : block_momenta) {
    Block b = make_block(4096 + 3, 11, P0);
    std::mt19937 rng(3);
    std::uniform_int_distribution<size_t> pick(0, b.size() - 1);
    for (int k = 0; k < 200; ++k) {
      const size_t i = pick(rng);
      b.selected[i] = 0.0;
      b.x[i] = k % 2 ? NAN : 1e300;
    }
    b.t[17] += 3e9;  // [mm/c] a far outlier
    for (size_t i = 0; i < b.size(); i += 5)
      b.Pc[i] *= 1.01;  // energies computed afresh where Pc moved
    for (size_t i = 3; i < b.size(); i += 37)
      b.xp[i] = 40.0;  // [mrad] beyond the momenta's series
    std::vector<Bunch6dPartial> p;
    for (MomentKernel k : kernels_here()) {
      ChosenKernel kernel(k);
      Bunch6dPartial total = fresh(b, {0, 1024, 2048, 3072, 4096});
      total.join(fresh(b, {4096, b.size()}));
      p.push_back(total);
      EXPECT_TRUE(same_bits(p.front(), p.back())) << "kernel " << int(k) << ", P0 " << P0;
    }
    EXPECT_TRUE(std::isfinite(p[0].M[MQ_X][MQ_X]));
  }
}

// The momentum components P_z = Pc / sqrt(1 + xp^2 + yp^2) and P_x, P_y = (xp, yp) P_z (slopes in
// rad) to within a few roundings, on both sides of the slopes (31.6 mrad) where the factor's
// series gives way to a square root: four like particles, whose deviations from the first
// (the shift) are zero in every kernel.
TEST(MomentKernels, MomentumComponentsExactToRounding)
{
  const struct {
    double xp, yp;  // [mrad]
  } cases[] = {{0.0, 0.0},   {1e-3, -2e-3}, {0.7, -0.2},  {0.99, 0.1},  {1.0, 0.0},     {10.0, -20.0},
               {22.3, 22.3}, {22.4, 22.4},  {-31.6, 0.5}, {100.0, 50.0}, {-300.0, 400.0}};  // both sides of 1 and 31.6 mrad
  for (MomentKernel k : kernels_here()) {
    ChosenKernel kernel(k);
    for (const auto &c : cases) {
      Block b = make_block(4, 5);
      for (size_t i = 0; i < 4; ++i)
        b.xp[i] = c.xp, b.yp[i] = c.yp, b.Pc[i] = 100.0, b.mass[i] = me;  // [MeV/c]
      const Bunch6dPartial s = fresh(b, {0, 4});
      const long double Pz = 100.0L / std::sqrt(1.0L + (1e-6L * c.xp * c.xp + 1e-6L * c.yp * c.yp));
      const long double expected[3] = {Pz * c.xp * 1e-3L, Pz * c.yp * 1e-3L, Pz};
      for (int q : {MQ_PX, MQ_PY, MQ_PZ}) {
        EXPECT_EQ(s.mean[q], 0.0) << "kernel " << int(k) << ", the kernel and the shift differ";
        const long double e = expected[q - MQ_PX];
        EXPECT_LE(std::fabs((long double)s.shift[q] - e), 4e-16L * std::fabs(e) + 1e-300L)
          << "kernel " << int(k) << ", slopes " << c.xp << ", " << c.yp << " mrad, quantity " << q;
      }
      for (int q : {MQ_E, MQ_K})  // formed alike by the kernel and for the shift
        EXPECT_EQ(s.mean[q], 0.0) << "kernel " << int(k) << ", quantity " << q;
    }
  }
}

// Each element with a column map, tracked over a block: the columns it declares kept
// (column_map_keeps) hold the same bits afterwards, losses at its aperture included.
namespace {
  struct KeepsCase {
    const char *name;
    std::function<std::shared_ptr<Element>()> make;
    bool backward;
  };

  struct ColumnBlock {
    size_t n;
    std::vector<double> data;
    std::vector<double> tag;
    ParticleColumns c;
    explicit ColumnBlock(size_t n_) : n(n_), data((16 + ParticleColumns::n_scratch) * n_), tag(n_)
    {
      double *d = data.data();
      auto next = [&]() {
        double *column = d;
        d += n;
        return column;
      };
      c.x = next(), c.xp = next(), c.y = next(), c.yp = next(), c.t = next(), c.Pc = next();
      c.lifetime = next(), c.S_lost = next(), c.mass = next(), c.Q = next();
      c.inv_beta = next(), c.inv_gamma = next(), c.Q_over_P = next(), c.live = next(), c.energy = next();
      c.scratch = d, c.stride = n, c.n = n;
    }
    double *column(unsigned bit)
    {
      switch (bit) {
        case column_x: return c.x;
        case column_xp: return c.xp;
        case column_y: return c.y;
        case column_yp: return c.yp;
        case column_t: return c.t;
        case column_Pc: return c.Pc;
        case column_mass: return c.mass;
        case column_Q: return c.Q;
        default: return c.lifetime;
      }
    }
  };
}

class ColumnMapKeeps : public ::testing::TestWithParam<KeepsCase> {};

TEST_P(ColumnMapKeeps, KeptColumnsComeOutBitForBit)
{
  const KeepsCase &k = GetParam();
  const std::shared_ptr<Element> element = k.make();
  ASSERT_TRUE(element->has_column_map());
  const unsigned keeps = element->column_map_keeps();
  EXPECT_TRUE(keeps & column_Pc) << "every column map here keeps the momentum";
  ColumnBlock b(203);
  std::mt19937 rng(9);
  std::normal_distribution<double> g(0.0, 1.0);
  for (size_t i = 0; i < b.n; ++i) {
    b.c.x[i] = 2.0 * g(rng), b.c.xp[i] = 2.0 * g(rng), b.c.y[i] = 2.0 * g(rng), b.c.yp[i] = 2.0 * g(rng);  // [mm], [mrad]
    b.c.t[i] = g(rng), b.c.Pc[i] = 100.0 * (1.0 + 0.01 * g(rng)), b.c.lifetime[i] = i % 50 == 7 ? 0.5 : INFINITY;
    b.c.S_lost[i] = NAN, b.c.mass[i] = me, b.c.Q[i] = i % 41 == 5 ? 0.0 : -1.0;
  }
  columns_start_run(b.c, b.tag.data());
  const std::vector<double> before = b.data;
  const int N = element->nsteps;
  element->track_columns(b.c, N, k.backward);
  const double L = element->get_length();
  columns_finish_element(b.c, b.tag.data(), element->aperture, k.backward ? 0.0 : L, 0.0, 0.0);
  size_t moved = 0;  // columns not declared kept that the map moved: the fixture exercises the map
  for (unsigned bit = 1; bit <= column_lifetime; bit <<= 1) {
    const double *now = b.column(bit), *was = before.data() + (now - b.data.data());
    const bool same = std::memcmp(now, was, b.n * sizeof(double)) == 0;
    if (keeps & bit)
      EXPECT_TRUE(same) << "column bit " << bit << " declared kept but changed";
    else
      moved += !same;
  }
  EXPECT_GT(moved, 0u);
  size_t lost = 0;
  for (size_t i = 0; i < b.n; ++i)
    lost += b.c.live[i] == 0.0;
  EXPECT_GT(lost, 0u) << "the aperture should cut some";
}

INSTANTIATE_TEST_SUITE_P(
  Elements, ColumnMapKeeps,
  ::testing::Values(
    KeepsCase{"drift", [] {
                auto d = std::make_shared<Drift>(0.4);  // [m]
                d->set_aperture(0.003, 0.003, "circular");
                d->set_nsteps(3);
                return std::shared_ptr<Element>(d);
              }, false},
    KeepsCase{"quadrupole", [] {
                auto q = std::make_shared<Quadrupole>(0.2, -100.0, 3.0);  // [m], [MeV/c per e], [1/m^2]
                q->set_aperture(0.003, 0.0025, "rectangular");
                return std::shared_ptr<Element>(q);
              }, false},
    KeepsCase{"quadrupole in steps, backward", [] {
                auto q = std::make_shared<Quadrupole>(0.2, -100.0, -3.0);
                q->set_aperture(0.003, 0.003, "circular");
                q->set_nsteps(4);
                return std::shared_ptr<Element>(q);
              }, true},
    KeepsCase{"thin quadrupole", [] {
                auto q = std::make_shared<Quadrupole>(0.0, -40.0);  // integrated strength
                q->set_aperture(0.004, 0.004, "circular");
                return std::shared_ptr<Element>(q);
              }, false},
    KeepsCase{"thin multipole", [] {
                auto m = std::make_shared<Multipole>(0.0, std::vector<std::complex<double>>{{1e-5, 2e-5}, {0.0, 0.0}, {60.0, -20.0}});
                m->set_aperture(0.004, 0.004, "rectangular");
                return std::shared_ptr<Element>(m);
              }, false},
    KeepsCase{"corrector", [] {
                auto m = std::make_shared<Corrector>(0.0, 0.02, -0.01);  // [T mm]
                m->set_aperture(0.004, 0.004, "circular");
                return std::shared_ptr<Element>(m);
              }, true},
    KeepsCase{"sector bend with faces", [] {
                auto s = std::make_shared<SBend>(0.3, 0.05, -100.0, 0.02, -0.03);  // [m], [rad], P/Q, E1, E2 [rad]
                s->set_aperture(0.004, 0.003, "rectangular");
                s->set_nsteps(2);
                return std::shared_ptr<Element>(s);
              }, false},
    KeepsCase{"combined-function bend, backward", [] {
                auto s = std::make_shared<SBend>(0.3, 0.05, -100.0, 0.01, 0.01, 1.5);  // K1 [1/m^2]
                s->set_aperture(0.004, 0.004, "circular");
                return std::shared_ptr<Element>(s);
              }, true},
    KeepsCase{"thin bend", [] {
                auto s = std::make_shared<SBend>(0.0, 0.01, -100.0, 0.02, 0.02);
                s->set_aperture(0.004, 0.004, "circular");
                return std::shared_ptr<Element>(s);
              }, false}),
  [](const ::testing::TestParamInfo<KeepsCase> &info) {
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
      name += std::isalnum((unsigned char)*p) ? *p : '_';
    return name;
  });
