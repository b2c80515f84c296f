// The lattice of a Brantle twiss table: every data row becomes an element of the matching
// kind, with the settings converted to the library's elements and units, placed in file order
// with the roll of its TILT column.
#include <cmath>
#include <complex>
#include <vector>

#include "Bpm.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Multipole.hh"
#include "Pillbox_Cavity.hh"
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "SBend.hh"
#include "Solenoid.hh"
#include "TwissTable.hh"

namespace {
  using namespace Brantle;
  using complex = std::complex<double>;

  constexpr double Hz_per_MHz = 1e6;
  constexpr double MeV_per_GeV = 1e3;
  constexpr double V_per_MV = 1e6;
  constexpr double deg_per_turn = 360.0;
  // A lag of zero puts the cavity at the zero crossing of its field: -90 degrees of phase.
  constexpr double phase_of_zero_lag = -90.0;  // [deg]

  // sin(x)/x, with its series near 0 where the quotient loses precision.
  double sinc(double x)
  {
    const double ax = std::fabs(x);
    if (ax >= 0.011048543456039806)  // 2^-6.5
      return std::sin(x) / x;
    if (ax < 0x1p-26)
      return 1.0;
    const double x2 = x * x;
    double s = 1.0 - x2 / 6.0;
    if (ax >= 0x1p-13)
      s += x2 * x2 / 120.0;
    return s;
  }

  bool is_one_of(const std::string &word, std::initializer_list<const char *> words)
  {
    for (const char *w : words)
      if (word == w)
        return true;
    return false;
  }

  std::shared_ptr<Element> drift_with_warning(double L, const std::string &keyword)
  {
    Quolvar::warning() << "element type '" << keyword << "' is not implemented - replacing it with a Drift.\n";
    return std::make_shared<Drift>(L);
  }

  std::shared_ptr<Element> bend(const LatticeRow &r, SBend &&b)
  {
    auto e = std::make_shared<SBend>(std::move(b));
    e->set_hgap(r[HGAP]);
    e->set_fint(r[FINT]);
    e->set_K1L(r[K0L + 1]);
    return e;
  }

  // Coefficient of order n from the table's K<n>L and K<n>SL. A stored coefficient b - i a acts
  // as normal part b and skew part a, where a > 0 deflects upwards (py grows with x for n = 1)
  // as the table's skew terms do.
  complex table_KnL(const LatticeRow &r, size_t n) { return complex(r[K0L + n], -r[K0SL + n]); }

  std::shared_ptr<Element> multipole(double L, double P_over_Q, std::vector<complex> KnL)
  {
    auto e = std::make_shared<Multipole>(L);
    e->set_KnL(P_over_Q, KnL);
    return e;
  }

  // Single-cell pillbox cavity whose energy gain VOLT [MV] includes the transit-time factor.
  std::shared_ptr<Element> cavity(const LatticeRow &r, const LatticeTable &t)
  {
    const double L = r[Brantle::L];  // [m]
    const double beta = t.Pc / t.E;  // reference particle
    // Frequency [Hz]: the FREQ column, else the harmonic of the revolution frequency
    const double f = r[FREQ] != 0.0 ? Hz_per_MHz * r[FREQ] : r[HARMON] * beta * Quolvar::clight / t.length;
    const double x = M_PI * L * f / (beta * Quolvar::clight);  // half the transit phase
    const double E0 = V_per_MV * r[VOLT] / (t.Q * sinc(x) * L);  // [V/m]
    // A cavity of no length, a transit-time factor of 0, or a table without the LENGTH or
    // ENERGY the row needs leaves nothing to build a field from.
    if (!std::isfinite(f) || !std::isfinite(E0) || f <= 0.0) {
      Quolvar::warning() << "RF cavity '" << r.name
                         << "' has no finite frequency or field - replacing it with a Drift.\n";
      return std::make_shared<Drift>(L);
    }
    MatrixNd amplitude(1, 1);
    amplitude(0, 0) = E0;
    auto e = std::make_shared<Pillbox_Cavity>(amplitude, f, L, 1.0);
    e->set_phid(deg_per_turn * r[LAG] + phase_of_zero_lag);
    return e;
  }

  std::shared_ptr<Element> element_of(const LatticeRow &r, const LatticeTable &t)
  {
    const std::string &k = r.keyword;
    const double L = r[Brantle::L], P_over_Q = t.P_over_Q;
    if (is_one_of(k, {"DRIFT", "INSTRUMENT", "COLLIMATOR", "MARKER"}))
      return std::make_shared<Drift>(L);
    if (k == "RFCAVITY")
      return cavity(r, t);
    if (is_one_of(k, {"MONITOR", "HMONITOR", "VMONITOR"}))
      return std::make_shared<Bpm>(L, 0.0, 0.0);
    if (k == "QUADRUPOLE") {
      auto q = std::make_shared<Quadrupole>(L);
      q->set_K1L(P_over_Q, r[K0L + 1]);
      return q;
    }
    if (is_one_of(k, {"KICKER", "HKICKER", "VKICKER"})) {
      // A stored dipole coefficient b + i a deflects by dpx = -b, dpy = -a; the table's kicks
      // deflect towards +x and +y (px and py grow), so both enter with the opposite sign.
      auto c = std::make_shared<Corrector>(L, 0.0, 0.0);
      c->set_KnL(P_over_Q, {complex(-r[HKICK], -r[VKICK])});
      return c;
    }
    if (k == "SBEND")
      return bend(r, SBend(L, r[ANGLE], P_over_Q, r[E1], r[E2], 0.0));
    if (k == "RBEND") {
      // Current releases already write the equivalent sector bend (arc length, face angles with
      // ANGLE/2 included); older tables hold the chord length and the rectangular faces.
      if (t.origin_release >= first_release_with_sector_rbend_rows)
        return bend(r, SBend(L, r[ANGLE], P_over_Q, r[E1], r[E2], 0.0));
      return bend(r, RBend(L, r[ANGLE], P_over_Q, r[E1], r[E2]));
    }
    if (k == "SEXTUPOLE")
      return multipole(L, P_over_Q, {0.0, 0.0, table_KnL(r, 2)});
    if (k == "OCTUPOLE")
      return multipole(L, P_over_Q, {0.0, 0.0, 0.0, table_KnL(r, 3)});
    if (k == "MULTIPOLE") {
      std::vector<complex> KnL(n_multipole_orders);
      for (size_t n = 0; n < n_multipole_orders; ++n)
        KnL[n] = table_KnL(r, n);
      return multipole(L, P_over_Q, KnL);
    }
    if (k == "SOLENOID") {
      if (L == 0.0) {
        Quolvar::warning() << "thin solenoids are not yet implemented, replacing the solenoid with a drift.\n";
        return std::make_shared<Drift>(0.0);
      }
      auto s = std::make_shared<Solenoid>(L, 0.0, 0.0);
      s->set_KS(r[KSI] / L, P_over_Q);
      return s;
    }
    return drift_with_warning(L, k);
  }
}

Lattice::Lattice(const std::string &filename) : Lattice(filename, 0.0) {}

Lattice::Lattice(const std::string &filename, double P_over_Q) : Lattice()
{
  LatticeTable table = read_lattice_table(filename);
  if (!table.opened) {
    Quolvar::error(table.open_error) << "cannot open file '" << filename << "'.\n";
    return;
  }
  // A table names its columns before its rows; text without a column line is no lattice.
  if (table.rows_before_columns) {
    Quolvar::error(Quolvar::ErrorKind::File)
        << "file '" << filename << "' is not a lattice table: a data row comes before any column line ('*'); no "
           "element is read\n";
    return;
  }
  // The strengths of the table are normalised to the reference momentum: without it (the "PC"
  // line or the caller's P/Q) every magnet would get an arbitrary scale.
  if (P_over_Q != 0.0) {
    if (!(std::isfinite(P_over_Q) && P_over_Q > 0.0)) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << "Lattice('" << filename << "', P/Q): P/Q = " << P_over_Q
                       << " MeV/c must be finite and positive; no element is read\n";
      return;
    }
    table.P_over_Q = P_over_Q;
    table.Pc = P_over_Q * table.Q;
  } else if (!table.has_Pc && !table.rows.empty()) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "file '" << filename
                     << "' has no \"@ PC\" line (reference momentum) and no P/Q was given; no element is read\n";
    return;
  } else if (table.has_Pc && !table.rows.empty() && !(std::isfinite(table.P_over_Q) && table.Pc > 0.0)) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "file '" << filename << "': the reference momentum \"@ PC\" = " << table.Pc / MeV_per_GeV
        << " GeV/c (charge " << table.Q << ") must be finite and positive; give P/Q instead; no element is read\n";
    return;
  }
  // Header lines anywhere in the file apply to every row: rows are converted once all is read.
  for (const LatticeRow &row : table.rows) {
    std::shared_ptr<Element> e = element_of(row, table);
    e->set_name(row.name);
    append_ref(e, 0.0, 0.0, 0.0, row[TILT], 0.0, 0.0, "entrance");
  }
}
