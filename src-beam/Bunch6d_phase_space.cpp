// Phase-space tables by format string: one row per particle, one column per %-item.
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "PhaseSpaceFormat.hh"
#include "ParticleVectorOps.hh"
#include "constants.hh"
#include "messages.hh"
#include "parallel_for.hh"
#include "Quolvar.hh"

namespace F = PhaseSpaceFormat;
using PhaseSpaceFormat::Column;

namespace {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double mm_per_m = 1000.0;
  constexpr double full_turn = 360.0;  // [deg]
  constexpr double rad2_per_mrad2 = 1e-6;

  // The rows of a table: "good" the good particles, "lost" those that are not good (lost or
  // decayed), "all" every particle.
  enum class Selection { Good, Lost, All, Unknown };
  Selection selection_of(const char *selection)
  {
    if (selection == nullptr)
      return Selection::Unknown;
    for (const auto &[name, s] : {std::pair{"good", Selection::Good}, std::pair{"lost", Selection::Lost},
                                  std::pair{"all", Selection::All}})
      if (std::strcmp(selection, name) == 0)
        return s;
    return Selection::Unknown;
  }

  // Refuses a selection that is none of the three names; true when it is one of them.
  bool known_selection(const char *who, const char *selection)
  {
    if (selection_of(selection) != Selection::Unknown)
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument) << who << ": unknown selection '" << (selection ? selection : "")
                                                 << "' (one of \"good\", \"lost\", \"all\")\n";
    return false;
  }

  // One pass over the selected particles, rows filled in parallel; each row evaluates the
  // compiled columns once per particle. In a table of every particle, one that is not good has
  // NaN for each quantity; a table of the lost particles gives their quantities where they were
  // lost.
  template <class P, class Eval>
  MatrixNd build_table(const std::vector<P> &particles, Selection selection, const std::vector<Column> &columns,
                       const Eval &eval)
  {
    const bool all = selection == Selection::All;
    std::vector<size_t> rows;
    rows.reserve(particles.size());
    for (size_t i = 0; i < particles.size(); ++i)
      if (all || particles[i].is_valid() == (selection == Selection::Good))
        rows.push_back(i);
    const size_t ncols = columns.size();
    MatrixNd table(rows.size(), ncols);  // no rows taken: (0, columns), the table keeps its shape
    if (rows.empty() || ncols == 0)
      return table;
    parallel_for(Quolvar::number_of_threads, size_t(0), rows.size(), [&](size_t, size_t lo, size_t hi) {
      for (size_t r = lo; r < hi; ++r) {
        const P &p = particles[rows[r]];
        double *out = table.data() + r * ncols;
        if (!all || p.is_valid())
          eval.row(p, columns, out);
        else
          for (size_t c = 0; c < ncols; ++c) {
            const Column &col = columns[c];
            // Constants keep their value; the loss column carries the real loss marker.
            out[c] = col.code == F::CONSTANT ? col.value : col.code == F::LOST ? eval.lost(p) : NaN;
          }
      }
    });
    return table;
  }

  // Per-particle quantities of an s-based particle against the reference particle.
  struct EvalS {
    double P0, E0, Pz0, t0, S;
    double m0, slopes0;  // [MeV/c^2] reference mass, [mrad^2] reference xp^2 + yp^2
    double lost(const Particle &p) const { return p.S_lost; }
    // E / Pz - E0 / Pz0 [1] as (A - A0) B + A0 (B - B0) with A = E / P = sqrt(1 + (m / P)^2) and
    // B = sqrt(1 + (xp^2 + yp^2) / 1e6), each difference formed from the difference of its squares:
    // the products E Pz0 and E0 Pz agree to 1 / gamma^2 of themselves, so their difference kept no
    // digit at gamma 1e7.
    double inverse_speed_difference(const Particle &p) const
    {
      const double P = std::fabs(p.Pc), Pr = std::fabs(P0);
      const double u = p.mass / P, u0 = m0 / Pr;
      const double du = (p.mass - m0) / P + m0 * ((Pr - P) / (P * Pr));  // u - u0 without cancellation
      const double A = std::sqrt(1.0 + u * u), A0 = std::sqrt(1.0 + u0 * u0);
      const double slopes = p.xp * p.xp + p.yp * p.yp;  // [mrad^2]
      const double B = std::sqrt(1.0 + slopes * rad2_per_mrad2), B0 = std::sqrt(1.0 + slopes0 * rad2_per_mrad2);
      return du * ((u + u0) / (A + A0)) * B + A0 * ((slopes - slopes0) * rad2_per_mrad2 / (B + B0));
    }
    void row(const Particle &p, const std::vector<Column> &columns, double *out) const
    {
      const double L = p.get_direction_norm();
      const double Pz = 1000.0 * p.Pc / L, Px = p.xp * Pz / 1000.0, Py = p.yp * Pz / 1000.0;  // [MeV/c]
      const double E = std::hypot(p.mass, p.Pc), m = p.mass;
      const double dt = p.t - t0;  // [mm/c]
      for (size_t c = 0; c < columns.size(); ++c)
        out[c] = value(p, columns[c], Px, Py, Pz, E, m, dt);
    }
    double value(const Particle &p, const Column &col, double Px, double Py, double Pz, double E, double m, double dt) const
    {
      switch (col.code) {
      case F::CONSTANT: return col.value;
      case F::LOST: return p.S_lost;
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
      case F::KX: return Quolvar::kinetic_energy(m, Px);
      case F::KY: return Quolvar::kinetic_energy(m, Py);
      case F::KZ: return Quolvar::kinetic_energy(m, Pz);
      case F::PC: return p.Pc;
      case F::PT: return 1000.0 * Quolvar::energy_difference(m, p.Pc, P0) / P0;
      case F::TP: return 1000.0 * inverse_speed_difference(p);
      case F::DT: return dt;
      case F::XP: return p.xp;
      case F::YP: return p.yp;
      case F::ZP: return 1000.0;
      case F::ID: return p.get_id();
      case F::E: return E;
      case F::K: return Quolvar::kinetic_energy(m, p.Pc);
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
    void row(const ParticleT &p, const std::vector<Column> &columns, double *out) const
    {
      const double m = p.mass;
      const double Ptot = std::hypot(p.Px, p.Py, p.Pz);
      const double E = Quolvar::scaled_norm(m, p.Px, p.Py, p.Pz);
      const double betaz = p.Pz / E;
      const double dt = -(p.Z - Z0) / betaz;  // [mm/c] until the particle reaches the reference Z
      for (size_t c = 0; c < columns.size(); ++c)
        out[c] = value(p, columns[c], m, Ptot, E, betaz, dt);
    }
    double value(const ParticleT &p, const Column &col, double m, double Ptot, double E, double betaz, double dt) const
    {
      switch (col.code) {
      case F::CONSTANT: return col.value;
      case F::LOST: return p.t_lost;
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
      case F::KX: return Quolvar::kinetic_energy(m, p.Px);
      case F::KY: return Quolvar::kinetic_energy(m, p.Py);
      case F::KZ: return Quolvar::kinetic_energy(m, p.Pz);
      case F::PC: return Ptot;
      case F::PT: return 1000.0 * Quolvar::energy_difference(m, Ptot, P0) / P0;
      case F::DT: return dt;
      case F::XP: return 1000.0 * p.Px / p.Pz;
      case F::YP: return 1000.0 * p.Py / p.Pz;
      case F::ZP: return 1000.0;
      case F::TP: return 1000.0 / betaz;
      case F::T0: return p.t0;
      case F::T1: return p.t1;
      case F::ID: return p.get_id();
      case F::E: return E;
      case F::K: return Quolvar::kinetic_energy(m, Ptot);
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
  // The format is read first: a fault in it is reported for an empty bunch too.
  const std::vector<Column> columns =
    F::compile(format, F::identifiers_s(), "modifier %deg requires to specify a frequency, in MHz, e.g. %deg@2998.5\n");
  if (!known_selection("Bunch6d::get_phase_space()", selection))
    return MatrixNd();
  if (particles.empty())
    return MatrixNd(0, columns.size());
  Particle reference;
  if (!get_reference_particle(reference))
    ParticleVectorOps::warn_centroid_reference(particles, "Bunch6d::get_phase_space()");
  const EvalS eval{reference.Pc, std::hypot(reference.mass, reference.Pc),
                   1000.0 * reference.Pc / reference.get_direction_norm(), reference.t, S,
                   reference.mass, reference.xp * reference.xp + reference.yp * reference.yp};
  return build_table(particles, selection_of(selection), columns, eval);
}

MatrixNd Bunch6dT::get_phase_space(const char *format, const char *selection) const
{
  // The format is read first: a fault in it is reported for an empty bunch too.
  const std::vector<Column> columns =
    F::compile(format, F::identifiers_t(), "modifier %deg requies to specify a frequency, in MHz, e.g. %deg@2998.5\n");
  if (!known_selection("Bunch6dT::get_phase_space()", selection))
    return MatrixNd();
  if (particles.empty())
    return MatrixNd(0, columns.size());
  ParticleT reference;
  if (!get_reference_particle(reference))
    ParticleVectorOps::warn_centroid_reference(particles, "Bunch6dT::get_phase_space()");
  const EvalT eval{std::hypot(reference.Px, reference.Py, reference.Pz), reference.Z, t};
  return build_table(particles, selection_of(selection), columns, eval);
}
