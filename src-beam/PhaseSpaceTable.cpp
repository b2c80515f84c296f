// Phase-space tables of both bunch kinds by format string.
#include <cstring>
#include <limits>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "PhaseSpaceTable.hh"
#include "Quolvar.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace {
  using PhaseSpaceTable::Identifier;

  // Per-particle context of the s-based identifiers.
  struct ContextS {
    // Points at the particle being written. parse_row hands the context to each identifier's value
    // function.
    const Particle *p;
  };
  // Identifiers in matching order.
  const Identifier<ContextS> identifiers_s[] = {
    {"Pc", 0, [](const ContextS &c) { return c.p->Pc; }},
    {"xp", 0, [](const ContextS &c) { return c.p->xp; }},
    {"yp", 0, [](const ContextS &c) { return c.p->yp; }},
    {"t", 0, [](const ContextS &c) { return c.p->t; }},
    {"x", 0, [](const ContextS &c) { return c.p->x; }},
    {"y", 0, [](const ContextS &c) { return c.p->y; }},
  };

  struct ContextT {
    const ParticleT *p;
  };
  // A match_length of 2 equals these names' lengths. After a match, parse_row does not look at the
  // next character: in "%Pxq" the "q" falls into the next gap and yields no column.
  const Identifier<ContextT> identifiers_t[] = {
    {"Px", 2, [](const ContextT &c) { return c.p->Px; }},
    {"Py", 2, [](const ContextT &c) { return c.p->Py; }},
    {"Pz", 2, [](const ContextT &c) { return c.p->Pz; }},
    {"X", 0, [](const ContextT &c) { return c.p->X; }},
    {"Y", 0, [](const ContextT &c) { return c.p->Y; }},
    {"Z", 0, [](const ContextT &c) { return c.p->Z; }},
  };

  // Only a format equal to one of these, character for character, takes the direct copy in
  // six_columns instead of per-row parsing.
  const char *const default_format_s = "%x %xp %y %yp %t %Pc";
  const char *const default_format_t = "%X %Px %Y %Py %Z %Pz";

  // Indices of the particles the table shows, in bunch order: either every particle or only the
  // good ones. The reserve covers the larger case.
  template <typename P> std::vector<size_t> selected_rows(const std::vector<P> &particles, bool all)
  {
    std::vector<size_t> rows;
    rows.reserve(particles.size());
    for (size_t i = 0; i < particles.size(); ++i)
      if (all || particles[i].is_valid())
        rows.push_back(i);
    return rows;
  }

  // The six stored coordinates of the selected particles, copied in parallel.
  template <typename P, typename Fill>
  MatrixNd six_columns(const std::vector<P> &particles, const std::vector<size_t> &rows, Fill fill)
  {
    MatrixNd M(rows.size(), 6);
    // Each worker fills only rows lo to hi-1, so no row is written twice. Row k starts at offset
    // 6*k in M's storage.
    parallel_for(Quolvar::number_of_threads, size_t(0), rows.size(), [&](size_t, size_t lo, size_t hi) {
      for (size_t k = lo; k < hi; ++k) {
        const P &p = particles[rows[k]];
        double *r = M.data() + 6 * k;
        // A particle that is not good is reached only with the selection "all". It gets NaN in all
        // six columns, just as parse_row gives it NaN in every identifier column.
        if (p.is_valid())
          fill(p, r);
        else
          for (size_t j = 0; j < 6; ++j)
            r[j] = std::numeric_limits<double>::quiet_NaN();
      }
    });
    return M;
  }

  template <typename P, typename Context, size_t N>
  MatrixNd parsed_table(const std::vector<P> &particles, const std::vector<size_t> &rows, const char *format,
                        const Identifier<Context> (&identifiers)[N])
  {
    // Rows are parsed one after another. The first row fixes the column count. Every row yields
    // the same count, because gap numbers and matches push a value whether or not the particle is
    // good.
    MatrixNd M;
    std::vector<double> row;
    // Shared by all rows, so an unknown identifier is reported once per table rather than once per
    // particle.
    bool reported = false;
    for (size_t k = 0; k < rows.size(); ++k) {
      const P &p = particles[rows[k]];
      row.clear();
      PhaseSpaceTable::parse_row(format, identifiers, Context{&p}, p.is_valid(), row, reported);
      if (k == 0)
        M.resize(rows.size(), row.size());
      for (size_t j = 0; j < row.size() && j < size_t(M.cols()); ++j)
        M(k, j) = row[j];
    }
    return M;
  }
}

MatrixNd Bunch6d::get_phase_space(const char *format, const char *selection) const
{
  // The reference particle is fetched only to warn about its loss; the table never uses it.
  Particle reference;
  if (!get_reference_particle(reference))
    Quolvar::warning() << "as the beam's first particle was lost, Bunch6d::get_phase_space() will use the beam centroid as reference particle.\n";
  const std::vector<size_t> rows = selected_rows(particles, PhaseSpaceTable::select_all(selection));
  // With no selected particle, the format is never read, so an unknown identifier goes unreported.
  if (rows.empty())
    return MatrixNd();
  // strcmp requires a non-null format.
  if (std::strcmp(format, default_format_s) == 0)
    return six_columns(particles, rows, [](const Particle &p, double *r) {
      r[0] = p.x, r[1] = p.xp, r[2] = p.y, r[3] = p.yp, r[4] = p.t, r[5] = p.Pc;
    });
  return parsed_table(particles, rows, format, identifiers_s);
}

MatrixNd Bunch6dT::get_phase_space(const char *format, const char *selection) const
{
  ParticleT reference;
  if (!get_reference_particle(reference))
    Quolvar::warning() << "as the beam's first particle was lost, Bunch6dT::get_phase_space() will use the beam centroid as reference particle.\n";
  const std::vector<size_t> rows = selected_rows(particles, PhaseSpaceTable::select_all(selection));
  if (rows.empty())
    return MatrixNd();
  // The t-based default gets the same shortcut, copying X, Px, Y, Py, Z, Pz.
  if (std::strcmp(format, default_format_t) == 0)
    return six_columns(particles, rows, [](const ParticleT &p, double *r) {
      r[0] = p.X, r[1] = p.Px, r[2] = p.Y, r[3] = p.Py, r[4] = p.Z, r[5] = p.Pz;
    });
  return parsed_table(particles, rows, format, identifiers_t);
}
