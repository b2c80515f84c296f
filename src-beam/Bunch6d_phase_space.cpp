// Phase-space tables by format string: one row per particle, one column per %-item.
#include <cmath>
#include <cstring>
#include <limits>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "PhaseSpaceFormat.hh"
#include "constants.hh"
#include "messages.hh"

namespace F = PhaseSpaceFormat;
using PhaseSpaceFormat::Column;

namespace {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double mm_per_m = 1000.0;
  constexpr double full_turn = 360.0;  // [deg]

  // "all" takes every particle; any other selection only the good ones.
  bool select_all(const char *selection) { return selection != nullptr && std::strcmp(selection, "all") == 0; }

  template <class P, class Eval>
  MatrixNd build_table(const std::vector<P> &particles, bool all, const std::vector<Column> &columns, Eval eval)
  {
    size_t rows = 0;
    for (const P &p : particles)
      if (all || p.is_valid())
        ++rows;
    if (rows == 0)
      return MatrixNd();
    MatrixNd table(rows, columns.size());
    size_t r = 0;
    for (const P &p : particles) {
      const bool good = p.is_valid();
      if (!all && !good)
        continue;
      for (size_t c = 0; c < columns.size(); ++c) {
        const Column &col = columns[c];
        if (col.code == F::CONSTANT)
          table(r, c) = col.value;
        else if (col.code == F::LOST)
          table(r, c) = eval.lost(p);  // the real loss marker, also for lost particles
        else
          table(r, c) = good ? eval(p, col) : NaN;
      }
      ++r;
    }
    return table;
  }

  // Per-particle quantities of an s-based particle against the reference particle.
  struct EvalS {
    double P0, E0, Pz0, t0, S;
    double lost(const Particle &p) const { return p.S_lost; }
    double operator()(const Particle &p, const Column &col) const
    {
      const double L = p.get_direction_norm();
      const double Pz = 1000.0 * p.Pc / L, Px = p.xp * Pz / 1000.0, Py = p.yp * Pz / 1000.0;  // [MeV/c]
      const double E = std::hypot(p.mass, p.Pc), m = p.mass;
      const double dt = p.t - t0;  // [mm/c]
      switch (col.code) {
      case F::LIFETIME: return p.lifetime;
      case F::DEG: return std::fmod(((col.value * p.t) * 1000.0 * full_turn) / Quolvar::clight, full_turn);
      case F::VX: return Px / E;
      case F::VY: return Py / E;
      case F::VZ: return Pz / E;
      case F::PX: return Px;
      case F::PY: return Py;
      case F::PZ: return Pz;
      case F::px: return 1000.0 * Px / P0;
      case F::py: return 1000.0 * Py / P0;
      case F::pz: return 1000.0 * Pz / P0;
      case F::SX: return p.Sx;
      case F::SY: return p.Sy;
      case F::SZ: return p.Sz;
      case F::KX: return std::hypot(m, Px) - m;
      case F::KY: return std::hypot(m, Py) - m;
      case F::KZ: return std::hypot(m, Pz) - m;
      case F::PC: return p.Pc;
      case F::PT: return 1000.0 * (E - std::hypot(m, P0)) / P0;
      case F::TP: return 1000.0 * (E * Pz0 - E0 * Pz) / (Pz * Pz0);
      case F::DT: return dt;
      case F::XP: return p.xp;
      case F::YP: return p.yp;
      case F::ZP: return 1000.0;
      case F::ID: return p.get_id();
      case F::E: return E;
      case F::K: return E - m;
      case F::N: return p.N;
      case F::P: return p.Pc;
      case F::Q: return p.Q;
      case F::S: return S * mm_per_m;
      case F::V: return Quolvar::scaled_norm(Px / E, Py / E, Pz / E);
      case F::X: return p.x - (Px / E) * dt;
      case F::Y: return p.y - (Py / E) * dt;
      case F::Z: return -(Pz / E) * dt;
      case F::A: return p.anomalous_magnetic_moment;
      case F::D: return 1000.0 * (p.Pc - P0) / P0;
      case F::M: return m;
      case F::T: return p.t;
      case F::x: return p.x;
      case F::y: return p.y;
      case F::z: return 0.0;
      default: return NaN;
      }
    }
  };

  struct EvalT {
    double P0, Z0, t;
    double lost(const ParticleT &p) const { return p.t_lost; }
    double operator()(const ParticleT &p, const Column &col) const
    {
      const double m = p.mass;
      const double Ptot = std::hypot(p.Px, p.Py, p.Pz);
      const double E = Quolvar::scaled_norm(m, p.Px, p.Py, p.Pz);
      const double betaz = p.Pz / E;
      const double dt = -(p.Z - Z0) / betaz;  // [mm/c] until the particle reaches the reference Z
      switch (col.code) {
      case F::LIFETIME: return p.lifetime;
      case F::DEG: return std::fmod((((dt / 1000.0) / Quolvar::clight) * col.value * 1e6) * full_turn, full_turn);
      case F::VX: return p.Px / E;
      case F::VY: return p.Py / E;
      case F::VZ: return p.Pz / E;
      case F::PX: return p.Px;
      case F::PY: return p.Py;
      case F::PZ: return p.Pz;
      case F::px: return 1000.0 * p.Px / P0;
      case F::py: return 1000.0 * p.Py / P0;
      case F::pz: return 1000.0 * p.Pz / P0;
      case F::SX: return p.Sx;
      case F::SY: return p.Sy;
      case F::SZ: return p.Sz;
      case F::KX: return std::hypot(m, p.Px) - m;
      case F::KY: return std::hypot(m, p.Py) - m;
      case F::KZ: return std::hypot(m, p.Pz) - m;
      case F::PC: return Ptot;
      case F::PT: return 1000.0 * (E - std::hypot(m, P0)) / P0;
      case F::DT: return dt;
      case F::XP: return 1000.0 * p.Px / p.Pz;
      case F::YP: return 1000.0 * p.Py / p.Pz;
      case F::ZP: return 1000.0;
      case F::TP: return 1000.0 / betaz;
      case F::T0: return p.t0;
      case F::T1: return p.t1;
      case F::ID: return p.get_id();
      case F::E: return E;
      case F::K: return E - m;
      case F::N: return p.N;
      case F::P: return Ptot;
      case F::Q: return p.Q;
      case F::Z: return p.Z;
      case F::V: return std::hypot(p.Px / E, p.Py / E, p.Pz / E);
      case F::X: return p.X;
      case F::Y: return p.Y;
      case F::A: return p.anomalous_magnetic_moment;
      case F::D: return 1000.0 * (Ptot - P0) / P0;
      case F::M: return m;
      case F::T: return t;
      default: return NaN;
      }
    }
  };
}

MatrixNd Bunch6d::get_phase_space(const char *format, const char *selection) const
{
  if (particles.empty())
    return MatrixNd();
  Particle reference;
  if (!get_reference_particle(reference))
    Quolvar::warning() << "as the beam's first particle was lost, Bunch6d::get_phase_space() will use the beam centroid as reference particle.\n";
  const std::vector<Column> columns =
    F::compile(format, F::identifiers_s(), "modifier %deg requires to specify a frequency, in MHz, e.g. %deg@2998.5\n");
  const EvalS eval{reference.Pc, std::hypot(reference.mass, reference.Pc),
                   1000.0 * reference.Pc / reference.get_direction_norm(), reference.t, S};
  return build_table(particles, select_all(selection), columns, eval);
}

MatrixNd Bunch6dT::get_phase_space(const char *format, const char *selection) const
{
  if (particles.empty())
    return MatrixNd();
  ParticleT reference;
  if (!get_reference_particle(reference))
    Quolvar::warning() << "as the beam's first particle was lost, Bunch6dT::get_phase_space() will use the beam centroid as reference particle.\n";
  const std::vector<Column> columns =
    F::compile(format, F::identifiers_t(), "modifier %deg requies to specify a frequency, in MHz, e.g. %deg@2998.5\n");
  const EvalT eval{std::hypot(reference.Px, reference.Py, reference.Pz), reference.Z, t};
  return build_table(particles, select_all(selection), columns, eval);
}
