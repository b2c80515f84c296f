// The lattice of a Brantle twiss table: every data row becomes an element of the matching
// kind, with the settings converted to the library's elements and units, placed in file order
// with the roll of its TILT column.
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <sstream>
#include <vector>

#include "Bpm.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Multipole.hh"
#include "Pillbox_Cavity.hh"
#include "RF_Kick.hh"
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "SBend.hh"
#include "Solenoid.hh"
#include "TwissTable.hh"

namespace {
  // [MV] the largest voltage a cavity row may give: 1 PV, beyond any accelerator's whole energy;
  // larger values come from a corrupt or misread table, and would lose every particle.
  constexpr double max_cavity_volt = 1e9;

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

  // [Hz] A pillbox cell's radius is 2.405 c / (2 pi f): below this it would exceed the 1e6 m that
  // an aperture can be.
  constexpr double lowest_pillbox_frequency = 1e3;

  // An RF row that cannot give its particle a voltage at a frequency becomes a drift, saying why.
  std::shared_ptr<Element> cavity_drift(const LatticeRow &r, const std::string &why)
  {
    Quolvar::warning() << "RF cavity '" << r.name << "' " << why << " - replacing it with a Drift.\n";
    return std::make_shared<Drift>(r[Brantle::L]);
  }

  // Why the speed at a caller's P/Q is unknown (the energy is then NaN).
  std::string no_mass_text(const LatticeTable &t)
  {
    std::ostringstream text;
    text << "the table tells no mass of its particle (no \"@ MASS\", nor \"@ ENERGY\" with \"@ PC\"): no speed at "
         << t.Pc / MeV_per_GeV << " GeV/c";
    return text.str();
  }

  // The RF row's frequency [Hz]: the FREQ column, else the harmonic HARMON of the revolution
  // frequency of the machine length at the reference speed. Empty `why` when it is usable.
  double cavity_frequency(const LatticeRow &r, const LatticeTable &t, std::string &why)
  {
    std::ostringstream text;
    if (r[FREQ] != 0.0) {
      if (r[FREQ] < 0.0)
        text << "has FREQ = " << r[FREQ] << " MHz, not a frequency";
      why = text.str();
      return Hz_per_MHz * r[FREQ];
    }
    const double beta = t.Pc / t.E;  // reference particle
    const double f = r[HARMON] * beta * Quolvar::clight / t.length;
    if (r[HARMON] == 0.0)
      text << "has neither FREQ nor HARMON (both 0): no frequency";
    else if (!(t.length > 0.0))
      text << "has FREQ 0 and HARMON " << r[HARMON] << " but the table's \"@ LENGTH\" is " << t.length
           << " m: no revolution frequency";
    else if (std::isnan(t.E))
      text << "has FREQ 0 and HARMON " << r[HARMON] << " but " << no_mass_text(t) << ": no revolution frequency";
    else if (!(t.E > 0.0 && std::isfinite(beta) && beta > 0.0 && beta <= 1.0))
      text << "has FREQ 0 and HARMON " << r[HARMON] << " but the table's \"@ ENERGY\" " << t.E / MeV_per_GeV
           << " GeV and \"@ PC\" " << t.Pc / MeV_per_GeV << " GeV/c give no speed: no revolution frequency";
    else if (!(f > 0.0))
      text << "has HARMON = " << r[HARMON] << ", not a harmonic number";
    why = text.str();
    return f;
  }

  // The table's VOLT [MV] is the energy change [MeV] of its own particle on the crest, whatever
  // the sign of its charge Q: the field divides by Q. LAG [turns] puts the particle at
  // 2 pi LAG - pi/2 from the crest, so that it gains VOLT sin(2 pi LAG): LAG 0.25 is the crest,
  // 0 and 0.5 the zero crossings, and a particle arriving dt late gains VOLT sin(2 pi LAG + omega
  // dt) (above transition LAG 0.5 is the stable one without losses).
  std::shared_ptr<Element> cavity(const LatticeRow &r, const LatticeTable &t)
  {
    const double L = r[Brantle::L];  // [m]
    std::string why;
    const double f = cavity_frequency(r, t, why);
    if (!why.empty())
      return cavity_drift(r, why);
    if (r[VOLT] == 0.0)
      return cavity_drift(r, "has VOLT = 0 MV: no field");
    if (!(t.Q != 0.0 && std::isfinite(t.Q))) {
      std::ostringstream text;
      text << "acts on the table's particle, whose \"@ CHARGE\" is " << t.Q << ": no voltage";
      return cavity_drift(r, text.str());
    }
    const double phid = deg_per_turn * r[LAG] + phase_of_zero_lag;
    // A thin row (what rings are written with) is the energy kick of an RF gap of no length.
    if (L == 0.0) {
      auto e = std::make_shared<RF_Kick>(r[VOLT] / t.Q, f);
      e->set_phid(phid);
      return e;
    }
    // A thick row is a single-cell pillbox whose energy gain VOLT includes the transit-time factor.
    if (!(f >= lowest_pillbox_frequency)) {
      std::ostringstream text;
      text << "of length " << L << " m has the frequency " << f << " Hz at the reference P/Q = " << t.P_over_Q
           << " MeV/c: a pillbox cell below " << lowest_pillbox_frequency << " Hz is wider than any beam pipe";
      return cavity_drift(r, text.str());
    }
    if (std::isnan(t.E))
      return cavity_drift(r, "of length " + std::to_string(L) + " m needs the transit time, but " + no_mass_text(t));
    const double beta = t.Pc / t.E;  // reference particle
    const double x = M_PI * L * f / (beta * Quolvar::clight);  // half the transit phase
    const double E0 = V_per_MV * r[VOLT] / (t.Q * sinc(x) * L);  // [V/m]
    if (!std::isfinite(E0)) {
      std::ostringstream text;
      text << "of length " << L << " m at " << f / Hz_per_MHz << " MHz has the transit-time factor " << sinc(x)
           << " (\"@ ENERGY\" " << t.E / MeV_per_GeV << " GeV, \"@ PC\" " << t.Pc / MeV_per_GeV
           << " GeV/c): no field gives VOLT";
      return cavity_drift(r, text.str());
    }
    MatrixNd amplitude(1, 1);
    amplitude(0, 0) = E0;
    auto e = std::make_shared<Pillbox_Cavity>(amplitude, f, L, 1.0);
    e->set_phid(phid);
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

Lattice::Lattice(const std::string &filename) : Lattice() { read_twiss_table(filename, false, 0.0); }

Lattice::Lattice(const std::string &filename, double P_over_Q) : Lattice() { read_twiss_table(filename, true, P_over_Q); }

namespace {
  // Total energy [MeV] of the table's particle at the momentum table.Pc, from its mass: the
  // "@ MASS" line, else what "@ ENERGY" and "@ PC" (`table_Pc`) give. NaN when the table tells
  // no mass (an RF row that needs the speed then says so).
  double energy_at(const LatticeTable &table, double table_Pc)
  {
    double mass = table.mass;
    if (!(mass >= 0.0) && table.has_Pc && table.E > 0.0 && table.E >= table_Pc)
      mass = std::sqrt((table.E - table_Pc) * (table.E + table_Pc));
    if (!(mass >= 0.0 && std::isfinite(mass)))
      return std::numeric_limits<double>::quiet_NaN();
    return std::hypot(table.Pc, mass);
  }

  // The reference of the table: its rigidity from "@ PC" and "@ CHARGE", or the caller's P/Q,
  // which carries the sign of the charge as everywhere in the library and so must agree with the
  // table's "@ CHARGE" (1 without one). False, with the reason told, when there is none.
  bool take_reference(LatticeTable &table, const std::string &filename, bool given, double P_over_Q)
  {
    if (given) {
      if (!(std::isfinite(P_over_Q) && P_over_Q != 0.0)) {
        Quolvar::error(Quolvar::ErrorKind::Argument) << "Lattice('" << filename << "', P/Q): P/Q = " << P_over_Q
                         << " MeV/c must be finite and not 0 (its sign is the charge's); no element is read\n";
        return false;
      }
      if (!(std::isfinite(table.Q) && table.Q * P_over_Q > 0.0)) {
        auto &out = Quolvar::error(Quolvar::ErrorKind::Argument);
        out << "Lattice('" << filename << "', P/Q): P/Q = " << P_over_Q << " MeV/c carries the sign of the charge, "
            << "but the table's \"@ CHARGE\" is " << table.Q;
        if (table.Q != 0.0)
          out << " (give P/Q = " << -P_over_Q << ")";
        out << "; no element is read\n";
        return false;
      }
      const double table_Pc = table.Pc;
      table.P_over_Q = P_over_Q;
      table.Pc = P_over_Q * table.Q;
      // The RF rows need the speed of the particle at this momentum, not at the table's.
      if (table.Pc != table_Pc)
        table.E = energy_at(table, table_Pc);
      return true;
    }
    if (!table.has_Pc) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << "file '" << filename
                       << "' has no \"@ PC\" line (reference momentum) and no P/Q was given; no element is read\n";
      return false;
    }
    if (!(std::isfinite(table.P_over_Q) && table.Pc > 0.0 && table.P_over_Q != 0.0)) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "file '" << filename << "': the reference momentum \"@ PC\" = " << table.Pc / MeV_per_GeV
          << " GeV/c (charge " << table.Q << ") must be finite and positive with a charge not 0; give P/Q instead; no "
             "element is read\n";
      return false;
    }
    return true;
  }
}

namespace {
  // The columns that a row of a kind needs to act. A table that lacks one reads it as 0, which
  // leaves the magnet without strength or the cavity at the zero crossing: that is said, once per
  // column. (A cavity without VOLT, FREQ or HARMON is replaced by a drift with its own warning.)
  // `any_multipole` stands for a MULTIPOLE row's coefficients, of which it needs one column.
  constexpr size_t any_multipole = n_lattice_columns;

  std::vector<size_t> columns_needed(const LatticeRow &r)
  {
    const std::string &k = r.keyword;
    if (k == "QUADRUPOLE")
      return {K0L + 1};
    if (k == "SBEND" || k == "RBEND")
      return {ANGLE};
    if (k == "SEXTUPOLE")
      return {K0L + 2};
    if (k == "OCTUPOLE")
      return {K0L + 3};
    if (k == "MULTIPOLE")
      return {any_multipole};
    if (k == "HKICKER")
      return {HKICK};
    if (k == "VKICKER")
      return {VKICK};
    if (k == "KICKER")
      return {HKICK, VKICK};
    if (k == "SOLENOID" && r[Brantle::L] != 0.0)
      return {KSI};
    if (k == "RFCAVITY")
      return {LAG};
    return {};
  }

  bool has_column(const LatticeRow &r, size_t column)
  {
    if (column != any_multipole)
      return r.has(column);
    for (size_t n = 0; n < n_multipole_orders; ++n)
      if (r.has(K0L + n) || r.has(K0SL + n))
        return true;
    return false;
  }

  void warn_missing_columns(const LatticeTable &table, const std::string &filename)
  {
    std::array<size_t, n_lattice_columns + 1> rows{};
    std::array<std::vector<std::string>, n_lattice_columns + 1> kinds;
    for (size_t i = table.rows_before_columns; i < table.rows.size(); ++i)
      for (size_t column : columns_needed(table.rows[i]))
        if (!has_column(table.rows[i], column)) {
          ++rows[column];
          auto &k = kinds[column];
          if (std::find(k.begin(), k.end(), table.rows[i].keyword) == k.end())
            k.push_back(table.rows[i].keyword);
        }
    for (size_t column = 0; column <= n_lattice_columns; ++column) {
      if (rows[column] == 0)
        continue;
      auto &out = Quolvar::warning();
      out << "file '" << filename << "' has no column ";
      if (column == any_multipole)
        out << "'K<n>L' or 'K<n>SL'";
      else
        out << "'" << lattice_column_names[column] << "'";
      out << ": " << rows[column] << ' ';
      for (size_t j = 0; j < kinds[column].size(); ++j)
        out << (j ? ", " : "") << kinds[column][j];
      out << " row(s) read " << (column == any_multipole ? "them" : "it") << " as 0"
          << (column == LAG ? "\n" : ", without strength\n");
    }
  }
}

void Lattice::read_twiss_table(const std::string &filename, bool given, double P_over_Q)
{
  LatticeTable table = read_lattice_table(filename);
  if (!table.opened) {
    Quolvar::error(table.open_error) << "cannot open file '" << filename << "'.\n";
    return;
  }
  if (table.refused)  // told by the reader
    return;
  if (table.rows.empty()) {
    Quolvar::error(Quolvar::ErrorKind::File) << "file '" << filename
                                             << "' holds no data row: it describes no beam line; no element is read\n";
    return;
  }
  const size_t named_rows = table.rows.size() - table.rows_before_columns;
  if (named_rows > 0 && !table.has_length) {
    Quolvar::error(Quolvar::ErrorKind::File)
        << "file '" << filename << "', line " << table.column_line
        << ": the column line names no 'L': the elements' lengths are missing; no element is read\n";
    return;
  }
  if (!take_reference(table, filename, given, P_over_Q))
    return;
  if (table.E == 0.0 && table.mass >= 0.0)  // "@ MASS" without "@ ENERGY"
    table.E = std::hypot(table.Pc, table.mass);
  // What the format itself makes of rows without their names, said once per file.
  if (table.rows_before_columns > 0)
    Quolvar::warning() << "file '" << filename << "', line " << table.first_row_line << ": "
                       << table.rows_before_columns
                       << " data row(s) before the column line ('*') name no field: each becomes a Drift of length 0\n";
  if (named_rows > 0 && !table.has_keyword)
    Quolvar::warning() << "file '" << filename << "' has no KEYWORD column: every row becomes a Drift\n";
  // A cavity is a thin kick (L = 0) or a cell of positive length: any other length is no cavity;
  // and no row's voltage goes beyond max_cavity_volt. Refused here, where the file and line can be
  // told, before any element is placed.
  for (const LatticeRow &row : table.rows) {
    if (row.keyword != "RFCAVITY")
      continue;
    const double L = row[Brantle::L], V = row[Brantle::VOLT];  // [m], [MV]
    if (!(L == 0.0 || (L > 0.0 && std::isfinite(L)))) {
      Quolvar::error(Quolvar::ErrorKind::File)
          << "file '" << filename << "', line " << row.line << ": the RFCAVITY '" << row.name << "' has L = "
          << L << " m: a cavity is thin (L = 0) or of positive length; no element is read\n";
      return;
    }
    if (!(std::fabs(V) <= max_cavity_volt)) {
      Quolvar::error(Quolvar::ErrorKind::File)
          << "file '" << filename << "', line " << row.line << ": the RFCAVITY '" << row.name << "' has VOLT = "
          << V << " MV: a cavity's voltage is at most " << max_cavity_volt << " MV; no element is read\n";
      return;
    }
  }
  warn_missing_columns(table, filename);
  // Header lines anywhere in the file apply to every row: rows are converted once all is read.
  for (const LatticeRow &row : table.rows) {
    std::shared_ptr<Element> e = element_of(row, table);
    e->set_name(row.name);
    append_ref(e, 0.0, 0.0, 0.0, row[TILT], 0.0, 0.0, "entrance");
  }
}
