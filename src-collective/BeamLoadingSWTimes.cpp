// Standing-wave beam loading over each particle's own stretch inside the structure (the volume's
// time form): the cells live through the particles' passages in the order of their times.
#include <algorithm>
#include <cmath>
#include <limits>

#include "BeamLoadingSW.hh"
#include "Quolvar.hh"
#include "RF_Field.hh"
#include "RunScope.hh"
#include "interrupt.hh"
#include "parallel_for.hh"

namespace {
  constexpr double e_per_step_to_A = 20819433.270935602;  // 1 / (e c 1000): e per mm/c -> A
  constexpr double V_to_MV = 1e-6;
  constexpr double mm_per_m = 1e3;
  constexpr double clight = Quolvar::clight;  // [m/s] (B [T] times c gives V/m)
  // Samples per RF period of the loaded field's force along a passage (midpoint rule: the
  // relative error of a sinusoid's integral is (2 pi / 64)^2 / 24 = 4e-4 of the loading's force)
  constexpr double samples_per_period = 64.0;

  // A particle's stretch inside: from s0 to s1 [mm/c since the reference time], at Z [mm] at the
  // kick time t_k, moving along the axis at beta_z.
  struct Stretch {
    double s0 = 0.0, s1 = 0.0, Z = 0.0, t_k = 0.0, beta_z = 0.0;
    double z_at(double s) const { return Z - beta_z * (t_k - s); }
  };

  inline double beta_z_of(const ParticleT &p)
  {
    const double W = Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
    return W > 0.0 ? p.Pz / W : 0.0;
  }

  // The stretch of particle i of bunch b inside the element [0, L] [mm] along its straight path,
  // its latest time inside: up to the kick for one inside, up to where its path left the element
  // for one beyond an end (the volume hands it as far along the axis as its path took it by the
  // kick); false when it spent no time inside (or its time runs backwards).
  inline bool stretch_of(const BeamT &beam, const std::vector<std::vector<double>> &dt_each, size_t b, size_t i,
                         double t0, double L, Stretch &out)
  {
    if (b >= dt_each.size() || i >= dt_each[b].size())
      return false;
    const double tau = dt_each[b][i];
    if (!(tau > 0.0) || !std::isfinite(tau))
      return false;
    const ParticleT &p = beam[b].get_particles()[i];
    out.t_k = beam[b].get_t() - t0;
    out.Z = p.Z;
    out.beta_z = beta_z_of(p);
    double end = out.t_k;
    if (p.Z > L && out.beta_z > 0.0)
      end -= (p.Z - L) / out.beta_z;
    else if (p.Z < 0.0 && out.beta_z < 0.0)
      end -= p.Z / out.beta_z;
    out.s0 = end - tau, out.s1 = end;
    return std::isfinite(out.s0) && std::isfinite(out.s1);
  }
}

void BeamLoadingSW::list_passages(std::vector<Passage> &passages, const BeamT &beam,
                                  const std::vector<std::vector<double>> &dt_each, const ParticleSelector &selector,
                                  double t0, double L) const
{
  passages.clear();
  // the borders of cell n along the axis (cell 0 reaches back before the structure, as cell() has it)
  auto lower = [&](size_t n) {
    return n == 0 ? -std::numeric_limits<double>::infinity() : (double(n) - 1.0 + first_cell_fraction) * Lcell;
  };
  auto upper = [&](size_t n) { return (double(n) + first_cell_fraction) * Lcell; };
  for (size_t b = 0; b < beam.size(); ++b) {
    const auto &particles = beam[b].get_particles();
    for (size_t i = 0; i < particles.size(); ++i) {
      Stretch st;
      if (!selector(particles[i]) || !stretch_of(beam, dt_each, b, i, t0, L, st))
        continue;
      const double z_a = st.z_at(st.s0), z_b = st.z_at(st.s1);
      Passage P;
      P.b = b, P.i = i;
      if (!(std::fabs(z_b - z_a) > 1e-12 * Lcell)) {
        // standing still: the whole stretch in the cell where it stands
        P.n = cell(0.5 * (z_a + z_b));
        P.s_a = st.s0, P.s_b = st.s1;
        if (P.n < ncells)
          passages.push_back(P);
        continue;
      }
      const double z_lo = std::min(z_a, z_b), z_hi = std::max(z_a, z_b);
      const double rate = (st.s1 - st.s0) / (z_b - z_a);  // [mm/c per mm]
      for (size_t n = cell(z_lo); n < ncells && n <= cell(z_hi); ++n) {
        const double zl = std::max(z_lo, lower(n)), zh = std::min(z_hi, upper(n));
        if (!(zh > zl))
          continue;
        const double s_l = st.s0 + (zl - z_a) * rate, s_h = st.s0 + (zh - z_a) * rate;
        P.n = n;
        P.s_a = std::min(s_l, s_h), P.s_b = std::max(s_l, s_h);
        passages.push_back(P);
      }
    }
  }
  // cell by cell in time order; a tie keeps the beam's order, so that the result does not depend
  // on threads
  std::stable_sort(passages.begin(), passages.end(), [](const Passage &x, const Passage &y) {
    return x.n != y.n ? x.n < y.n : x.s_a + x.s_b < y.s_a + y.s_b;
  });
}

void BeamLoadingSW::march_cell(Passage *first, Passage *last, size_t n, const BeamT &beam, double t_end, double t0,
                               std::vector<Edge> &edges, std::vector<Knot> &knots)
{
  // Every passage drains the cell at a constant rate while it lasts (its charge spread over the
  // cell, as the cell equation has it), so the drain is constant between the passages' edges and
  // the amplitude follows the exact exponential from edge to edge; the knots keep it there.
  edges.clear();
  knots.clear();
  for (Passage *it = first; it != last; ++it) {
    edges.push_back(Edge{it->s_a, size_t(it - first), true});
    edges.push_back(Edge{it->s_b, size_t(it - first), false});
  }
  std::stable_sort(edges.begin(), edges.end(), [](const Edge &x, const Edge &y) { return x.t < y.t; });
  const double E = E_cell.data[n];
  double V = V_loaded.data[n], clock = t_cells, D = 0.0;  // [MV/m], [mm/c], [MV/m per mm/c]
  size_t active = 0;
  auto advance = [&](double t) {
    if (t > clock) {
      const double V_inf = E - D * tfill;
      V = V_inf + (V - V_inf) * std::exp(-(t - clock) / tfill);
      clock = t;
    }
  };
  for (const Edge &e : edges) {
    advance(e.t);
    Passage &P = first[e.k];
    if (e.start) {
      const ParticleT &p = beam[P.b].get_particles()[P.i];
      const double beta_z = beta_z_of(p);
      const double t_k = beam[P.b].get_t() - t0;
      const double t_entry = beta_z != 0.0 ? t_k - p.Z / beta_z : t_k;
      const double I_p = std::fabs(p.Q * p.N * beta_z) / Lcell / e_per_step_to_A;  // [A] while in the cell
      P.d = omega * r_Q * transit_factor(n, beta_z, t_entry, V) * I_p * 0.5 * V_to_MV;
      D += P.d;
      ++active;
    } else {
      D = --active == 0 ? 0.0 : D - P.d;  // no rounding left once no passage lasts
    }
    knots.push_back(Knot{clock, V, D});
  }
  advance(t_end);
  V_loaded.data[n] = V;
}

double BeamLoadingSW::amplitude_at(const std::vector<Knot> &knots, size_t n, double s) const
{
  auto after = std::upper_bound(knots.begin(), knots.end(), s, [](double t, const Knot &k) { return t < k.t; });
  if (after == knots.begin())
    return V_loaded.data[n];  // (no knot before: not reached, each passage starts at a knot)
  const Knot &k = *(after - 1);
  const double V_inf = E_cell.data[n] - k.D * tfill;
  return V_inf + (k.V - V_inf) * std::exp(-(s - k.t) / tfill);
}

void BeamLoadingSW::passage_forces(std::valarray<MatrixNd> &F, const Passage *first, const Passage *last, size_t n,
                                   const std::vector<Knot> &knots, const BeamT &beam, double t0,
                                   const RF_Field &field, size_t threads) const
{
  const double E = E_cell.data[n];
  if (E == 0.0)
    return;
  const double h_max = 1.0 / (inv_wavelength * samples_per_period);  // [mm/c]
  // Each particle crosses a cell at most once per call: the rows written here are distinct.
  parallel_for(threads, size_t(0), size_t(last - first), [&](size_t, size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const Passage &P = first[k];
      const ParticleT &p = beam[P.b].get_particles()[P.i];
      const double W = Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
      const double beta_x = W > 0.0 ? p.Px / W : 0.0, beta_y = W > 0.0 ? p.Py / W : 0.0;
      const double beta_z = W > 0.0 ? p.Pz / W : 0.0;
      const double t_k = beam[P.b].get_t() - t0;
      const double span = P.s_b - P.s_a;
      const size_t m = std::max<size_t>(1, size_t(std::ceil(span / h_max)));
      const double ds = span / double(m);
      double sum = 0.0;  // [MeV/m mm/c]
      for (size_t j = 0; j < m; ++j) {
        const double s = P.s_a + (double(j) + 0.5) * ds;
        // the share of the cell's field that is not there as the particle passes
        const double u = std::max(0.0, 1.0 - amplitude_at(knots, n, s) / E);
        if (u == 0.0)
          continue;
        const double z = p.Z - beta_z * (t_k - s);
        const auto EB = field.get_field(p.X, p.Y, z, s + t0);
        const double Ez_eff = EB.first[2] + clight * (beta_x * EB.second[1] - beta_y * EB.second[0]);
        sum += -p.Q * u * Ez_eff * V_to_MV * ds;
      }
      F[P.b](Eigen::Index(P.i), 2) += sum;
    }
  });
}

BeamT BeamLoadingSW::compute_force_over_times(std::valarray<MatrixNd> &F, const BeamT &beam,
                                              const std::vector<std::vector<double>> &dt_each, double dt_mm,
                                              const ParticleSelector &selector,
                                              const std::vector<std::vector<double>> *)
{
  const size_t B = beam.size();
  if (!(dt_mm > 0.0) || dt_each.size() != B)
    return compute_force(F, beam, dt_mm, selector);
  F.resize(B);
  for (size_t b = 0; b < B; ++b)
    F[b].setZero(Eigen::Index(beam[b].size()), 3);
  if (B == 0)
    return BeamT();
  const std::shared_ptr<Element> owner_element = get_owner();
  const RF_Field &field = dynamic_cast<const RF_Field &>(*owner_element);
  const double t0 = field.get_t0();
  const double L = owner_element->get_length() * mm_per_m;  // [mm]
  // the end of the interval (the kick) and the earliest time inside, since the reference time
  double t_end = -std::numeric_limits<double>::infinity(), t_first = std::numeric_limits<double>::infinity();
  for (size_t b = 0; b < B; ++b) {
    t_end = std::max(t_end, beam[b].get_t() - t0);
    const auto &particles = beam[b].get_particles();
    for (size_t i = 0; i < particles.size(); ++i) {
      Stretch st;
      if (selector(particles[i]) && stretch_of(beam, dt_each, b, i, t0, L, st))
        t_first = std::min(t_first, st.s0);
    }
  }
  // A new run (never started, or a beam before the previous call, or the previous call went
  // backwards) starts from injection at its first time inside.
  const double slack = 1e-12 * (std::fabs(t_end) + std::fabs(t_last_call) + tfill);
  if (!started || last_backward || t_end < t_last_call - slack) {
    const double f_inj = std::exp(-tinj / tfill);
    for (size_t n = 0; n < ncells; ++n)
      V_loaded.data[n] = E_cell.data[n] * (1.0 - f_inj);
    t_cells = std::min(t_first, t_end);
    started = true;
  }
  const size_t threads = owner_element->calls_python() ? 1 : Quolvar::number_of_threads;
  Quolvar::RunLease<std::vector<Passage>> passages;
  Quolvar::RunLease<std::vector<Edge>> edges;
  Quolvar::RunLease<std::vector<Knot>> knots;
  list_passages(*passages, beam, dt_each, selector, t0, L);
  Passage *first = passages->data(), *end = first + passages->size();
  for (size_t n = 0; n < ncells; ++n) {
    Quolvar::poll_interrupt();
    Passage *last = first;
    while (last != end && last->n == n)
      ++last;
    march_cell(first, last, n, beam, t_end, t0, *edges, *knots);  // a cell nobody crossed relaxes to t_end
    passage_forces(F, first, last, n, *knots, beam, t0, field, threads);
    first = last;
  }
  // the rows: each particle's mean force over its time inside
  for (size_t b = 0; b < B; ++b)
    for (size_t i = 0; i < beam[b].size(); ++i) {
      const double tau = dt_each[b].size() > i ? dt_each[b][i] : 0.0;
      F[b](Eigen::Index(i), 2) = tau > 0.0 ? F[b](Eigen::Index(i), 2) / tau : 0.0;
    }
  t_cells = std::max(t_cells, t_end);
  t_elapsed = t_last_call = t_end;
  last_backward = false;
  return BeamT();
}
