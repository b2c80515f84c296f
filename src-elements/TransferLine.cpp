#include "TransferLine.hh"

#include <algorithm>
#include <array>
#include <cmath>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_spline.h>
#include <sstream>

#include "Exception.hh"
#include "Quolvar.hh"
#include "TwissMap.hh"
#include "TwissTable.hh"

namespace {
  constexpr size_t n_optics = 10;  // BETX ALFX MUX BETY ALFY MUY DX DPX DY DPY
  constexpr double mm_per_m = 1e3;
  constexpr double mrad_per_rad = 1e3;
  constexpr double two_pi = 2.0 * M_PI;
  constexpr double MeV_per_GeV = 1e3;
  enum Optics { BX, AX, MX, BY, AY, MY, DX_, DPX_, DY_, DPY_ };
}

// Ten splines over S, read-only once built and shared by all threads, and one lookup
// accelerator per worker-thread index (an accelerator changes while it is used).
struct TransferLine::Splines {
  std::array<gsl_spline *, n_optics> spline{};
  std::vector<gsl_interp_accel *> accelerators;
  double S_first = 0.0, S_last = 0.0;  // [m] table range: positions are clamped into it

  Splines(const std::vector<double> &S, const std::array<const std::vector<double> *, n_optics> &columns)
    : S_first(S.front()), S_last(S.back())
  {
    const gsl_interp_type *type = S.size() == 2 ? gsl_interp_linear : gsl_interp_cspline;
    for (size_t k = 0; k < n_optics; ++k) {
      spline[k] = gsl_spline_alloc(type, S.size());
      gsl_spline_init(spline[k], S.data(), columns[k]->data(), S.size());
    }
    accelerators.resize(std::max<size_t>(1, Quolvar::max_number_of_threads));
    for (auto &a : accelerators)
      a = gsl_interp_accel_alloc();
  }
  ~Splines()
  {
    for (auto *s : spline)
      gsl_spline_free(s);
    for (auto *a : accelerators)
      gsl_interp_accel_free(a);
  }
  Splines(const Splines &) = delete;
  Splines &operator=(const Splines &) = delete;

  // The ten optics at position s [m] with the accelerator of one worker index (none beyond them).
  void eval(double s, unsigned long thread, std::array<double, n_optics> &out) const
  {
    s = std::clamp(s, S_first, S_last);
    gsl_interp_accel *acc = thread < accelerators.size() ? accelerators[thread] : nullptr;
    for (size_t k = 0; k < n_optics; ++k)
      out[k] = gsl_spline_eval(spline[k], s, acc);
  }
};

namespace {
  // The reference momentum divides every momentum deviation: it must be a finite positive number.
  bool usable_reference(double P)
  {
    if (std::isfinite(P) && P > 0.0)
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument) << "TransferLine(): the reference momentum P_ref = " << P
                                                 << " MeV/c must be finite and positive; no row is read\n";
    return false;
  }
}

TransferLine::TransferLine() = default;

TransferLine::~TransferLine() = default;

TransferLine::TransferLine(const MatrixNd &table, double P_ref_, double DQ1_, double DQ2_, double ALFA_)
  : P_ref(P_ref_), DQ1(DQ1_), DQ2(DQ2_), ALFA(ALFA_)
{
  const auto n_cols = table.cols();
  if (!usable_reference(P_ref_))
    return;
  if (n_cols < 7 || n_cols > 11) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "TransferLine() requires a 7-to-11-column matrix as an input\n";
    return;
  }
  std::vector<std::vector<double>> columns(1 + n_optics, std::vector<double>(size_t(table.rows()), 0.0));
  for (Eigen::Index i = 0; i < table.rows(); ++i)
    for (Eigen::Index j = 0; j < n_cols; ++j)
      columns[size_t(j)][size_t(i)] = table(i, j);
  set_rows(std::move(columns));
  init_splines();
}

TransferLine::TransferLine(const MatrixNd &table, double P_ref_) : TransferLine(table, P_ref_, 0.0, 0.0, 0.0) {}

TransferLine::TransferLine(const std::string &filename) : TransferLine(filename, -1.0) {}

namespace {
  // Columns of a twiss file that the line reads, in the order of set_rows: L (summed into S),
  // then the ten optics; the first seven are required, the dispersion is 0 when absent.
  const char *const file_columns[1 + n_optics] = {"L", "BETX", "ALFX", "MUX", "BETY", "ALFY",
                                                  "MUY", "DX", "DPX", "DY", "DPY"};
  constexpr size_t n_required = 7;

  // A data row's values into the columns; false (the table refused by the reader) for a field
  // that is not a finite number, a negative length or a beta function that is not positive.
  bool read_row(Brantle::TwissTableReader &reader, const std::array<long, 1 + n_optics> &position, double &S_sum,
                std::vector<std::vector<double>> &columns)
  {
    std::array<double, 1 + n_optics> v;
    for (size_t k = 0; k < position.size(); ++k)
      if (!reader.finite_number(position[k], file_columns[k], v[k]))
        return false;
    std::ostringstream text;
    if (v[0] < 0.0) {
      text << "L = " << v[0] << " m is negative: the positions S would go back";
      reader.refuse(text.str(), "L");
      return false;
    }
    for (size_t k : {1 + BX, 1 + BY})
      if (!(v[k] > 0.0)) {
        text << file_columns[k] << " = " << v[k] << " m is not a beta function (it must be positive)";
        reader.refuse(text.str(), file_columns[k]);
        return false;
      }
    S_sum += v[0];  // [m] a row holds the optics at the exit of its element
    columns[0].push_back(S_sum);
    for (size_t k = 1; k < v.size(); ++k)
      columns[k].push_back(v[k]);
    return true;
  }
}

TransferLine::TransferLine(const std::string &filename, double P_ref_) : P_ref(P_ref_)
{
  // P_ref, when given, is the P/Q of the table's particle: it carries the sign of its charge.
  // -1 takes the momentum of the file's "@ PC" line.
  const bool given = P_ref_ != -1.0;
  if (given && !(std::isfinite(P_ref_) && P_ref_ != 0.0)) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "TransferLine('" << filename << "', P_ref): P_ref = " << P_ref_
                     << " MeV/c must be finite and not 0 (its sign is the charge's); no row is read\n";
    return;
  }
  Brantle::TwissTableReader reader(filename);
  if (!reader.is_open()) {
    Quolvar::error(reader.open_error_kind()) << "cannot open file '" << filename << "'.\n";
    return;
  }
  // a table that cannot be read as written: this line, then the file, line, column and cause
  reader.set_refusal_preface("something went wrong while parsing the Brantle file\n");
  std::array<long, 1 + n_optics> position;
  position.fill(-1);
  std::vector<std::vector<double>> columns(1 + n_optics);
  double S_sum = 0.0;  // [m]
  // Reference particle of the header, for the per-energy columns (below)
  double header_Pc = 0.0, header_mass = 0.0, header_Q = 1.0;  // [GeV/c], [GeV/c^2], [e]
  bool have_Pc = false, have_mass = false;
  while (reader.next()) {
    switch (reader.kind()) {
    case Brantle::LineKind::Header: {
      const std::string_view key = reader.header_key();
      double value = 0.0;
      const bool used = key == "PC" || key == "MASS" || key == "CHARGE" || key == "ALFA" || key == "DQ1" || key == "DQ2";
      if (!used || !(reader.header_number(value) && reader.header_in_range(value, key == "PC" || key == "MASS")))
        break;
      if (key == "PC") {
        if (!have_Pc)  // the first line counts
          header_Pc = value;
        have_Pc = true;
      } else if (key == "MASS")
        header_mass = value, have_mass = true;
      else if (key == "CHARGE")
        header_Q = value;
      else if (key == "ALFA")
        ALFA = value;
      else if (key == "DQ1")
        DQ1 = value;
      else if (key == "DQ2")
        DQ2 = value;
      break;
    }
    case Brantle::LineKind::Columns:
      for (size_t k = 0; k < position.size(); ++k)
        position[k] = reader.column(file_columns[k]);
      for (size_t k = 0; k < n_required; ++k)
        if (position[k] < 0) {
          reader.refuse(std::string("the column line names no '") + file_columns[k] +
                        "' (a transfer line needs L, BETX, ALFX, MUX, BETY, ALFY and MUY)");
          break;
        }
      break;
    case Brantle::LineKind::Format:
      break;
    case Brantle::LineKind::Data:
      if (reader.column_lines() == 0)
        reader.refuse("a data row before the column line ('*'): its optics have no names");
      else
        read_row(reader, position, S_sum, columns);
      break;
    }
  }
  if (reader.not_a_table())  // reported by the reader
    return;
  if (columns[0].empty()) {
    Quolvar::error(Quolvar::ErrorKind::File) << "file '" << filename
                                             << "' holds no data row: it describes no beam line; no row is read\n";
    return;
  }
  if (given) {
    if (!(std::isfinite(header_Q) && header_Q * P_ref_ > 0.0)) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "TransferLine('" << filename << "', P_ref): P_ref = " << P_ref_
          << " MeV/c carries the sign of the charge, but the table's \"@ CHARGE\" is " << header_Q
          << "; no row is read\n";
      return;
    }
    P_ref = P_ref_ * header_Q;  // [MeV/c] the momentum of the table's particle
  } else if (!have_Pc) {
    // Without a reference momentum the momentum deviation of every particle would be measured
    // from -1 MeV/c.
    Quolvar::error(Quolvar::ErrorKind::Argument) << "file '" << filename
                     << "' has no \"@ PC\" line (reference momentum) and no P_ref was given; no row is read\n";
    return;
  } else {
    P_ref = header_Pc * MeV_per_GeV;
    if (!usable_reference(P_ref))  // an "@ PC" line of 0 or a negative value
      return;
  }
  // The program writes dispersion and chromaticity per PT = dE / (P0 c); this line works per
  // delta = dp / p0, and dE = beta0 c dp, so d/d(delta) = beta0 d/d(PT). Without the reference
  // particle in the header the columns are taken as they stand (beta0 = 1).
  double beta0 = 1.0;
  if (have_Pc && have_mass) {
    const double b = header_Pc / std::hypot(header_Pc, header_mass);
    if (std::isfinite(b) && b > 0.0)
      beta0 = b;
  }
  if (beta0 != 1.0) {
    for (size_t k : {1 + DX_, 1 + DPX_, 1 + DY_, 1 + DPY_})
      for (double &v : columns[k])
        v *= beta0;
    DQ1 *= beta0;
    DQ2 *= beta0;
  }
  set_rows(std::move(columns));
  init_splines();
}

TransferLine::TransferLine(const TransferLine &other)
  : Element(other),
    S(other.S),
    BETX(other.BETX),
    ALFX(other.ALFX),
    MUX(other.MUX),
    BETY(other.BETY),
    ALFY(other.ALFY),
    MUY(other.MUY),
    DX(other.DX),
    DPX(other.DPX),
    DY(other.DY),
    DPY(other.DPY),
    P_ref(other.P_ref),
    DQ1(other.DQ1),
    DQ2(other.DQ2),
    ALFA(other.ALFA),
    entrance_info(other.entrance_info)
{
  init_splines();
}

TransferLine &TransferLine::operator=(const TransferLine &other)
{
  if (this == &other)
    return *this;
  Element::operator=(other);
  S = other.S;
  BETX = other.BETX, ALFX = other.ALFX, MUX = other.MUX;
  BETY = other.BETY, ALFY = other.ALFY, MUY = other.MUY;
  DX = other.DX, DPX = other.DPX, DY = other.DY, DPY = other.DPY;
  P_ref = other.P_ref;
  DQ1 = other.DQ1, DQ2 = other.DQ2, ALFA = other.ALFA;
  entrance_info = other.entrance_info;
  splines.reset();
  init_splines();
  return *this;
}

void TransferLine::clear_rows()
{
  for (auto *v : {&S, &BETX, &ALFX, &MUX, &BETY, &ALFY, &MUY, &DX, &DPX, &DY, &DPY})
    v->clear();
}

void TransferLine::set_rows(std::vector<std::vector<double>> &&columns)
{
  clear_rows();
  std::vector<double> &S_in = columns[0];
  const size_t n = S_in.size();
  // A position that is not a number places its row nowhere (an infinite one would make the
  // section infinitely long, or every other row's S relative to it NaN).
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(S_in[i])) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "TransferLine(): row " << i << " has S = " << S_in[i]
          << ": the positions must be finite numbers; no row is kept\n";
      return;
    }
  const double S0 = n >= 2 ? S_in[0] : 0.0;
  std::array<std::vector<double> *, 1 + n_optics> out = {&S, &BETX, &ALFX, &MUX, &BETY, &ALFY,
                                                         &MUY, &DX, &DPX, &DY, &DPY};
  for (size_t i = 0; i < n; ++i) {
    const double s = n >= 2 ? S_in[i] - S0 : S_in[i];
    const bool same_as_previous = !S.empty() && S.back() == s;
    for (size_t k = 0; k < out.size(); ++k) {
      const double v = k == 0 ? s : columns[k][i];
      if (same_as_previous)
        out[k]->back() = v;
      else
        out[k]->push_back(v);
    }
  }
  // Optics that are not numbers describe no beam line (every particle would be lost, or turned to
  // NaN, by the map between two rows).
  static const char *const names[n_optics] = {"BETX", "ALFX", "MUX", "BETY", "ALFY", "MUY", "DX", "DPX", "DY", "DPY"};
  for (size_t k = 1; k < out.size(); ++k)
    for (size_t i = 0; i < out[k]->size(); ++i) {
      const double v = (*out[k])[i];
      if (std::isfinite(v))
        continue;
      Quolvar::error(Quolvar::ErrorKind::Argument) << "TransferLine(): row " << i << " has " << names[k - 1] << " = "
                                                   << v << ": the optics must be finite numbers; no row is kept\n";
      clear_rows();
      return;
    }
  // The interpolation runs over increasing S only: a table that goes back (or holds a NaN
  // position) has no meaning as a beam line.
  for (size_t i = 1; i < S.size(); ++i)
    if (!(S[i] > S[i - 1])) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << "TransferLine() requires increasing S (row " << i << ": S = "
                                                   << S[i] << " m after " << S[i - 1] << " m)\n";
      clear_rows();
      return;
    }
}

void TransferLine::init_splines()
{
  splines.reset();
  if (S.size() < 2)
    return;
  splines = std::make_unique<Splines>(S, std::array<const std::vector<double> *, n_optics>{
                                             &BETX, &ALFX, &MUX, &BETY, &ALFY, &MUY, &DX, &DPX, &DY, &DPY});
}

double TransferLine::get_length() const
{
  if (S.empty())
    return 0.0;
  return S.size() == 1 ? S.front() : S.back() - S.front();
}

void TransferLine::track0_initialize(Beam &beam, bool /*backward*/)
{
  // A single row is a matching section from the optics of the incoming beam. A beam without
  // emittance in a plane (one particle, or particles on one line of phase space) has no beta
  // function there: the section cannot be matched to it, and 0/0 would turn every particle
  // into NaN. Tracking stops with a line instead, the beam and the recorded optics unchanged.
  if (S.size() != 1 || beam.size() == 0)
    return;
  const Bunch6d_info measured = beam[0].get_info();
  const Bunch6d_info &m = measured;
  const bool defined = m.beta_x > 0.0 && m.beta_y > 0.0 &&
                       Quolvar::all_finite(m.beta_x, m.alpha_x, m.beta_y, m.alpha_y, m.disp_x, m.disp_px) &&
                       std::isfinite(m.disp_y) && std::isfinite(m.disp_py);
  if (!defined) {
    size_t good = 0;
    for (const Bunch6d &bunch : beam)
      good += bunch.get_ngood();
    if (good == 0)
      return;  // nothing to carry
    Quolvar::error(Quolvar::ErrorKind::Runtime)
        << "TransferLine(): a single-row line takes its entrance optics from the beam, whose beta functions are "
           "not defined (the first bunch needs an emittance in both planes)\n";
    throw Quolvar::EXCEPTION(0);
  }
  entrance_info = measured;
}

void TransferLine::track0(Particle &p, int from, int to, int nsteps, unsigned long thread) const
{
  if (S.empty())
    return;
  const double L = get_length();  // [m]
  const double s0 = from * L / nsteps, s1 = to * L / nsteps;  // [m]

  std::array<double, n_optics> o0, o1;  // optics at s0 and s1
  if (splines) {
    splines->eval(s0, thread, o0);
    splines->eval(s1, thread, o1);
  } else {
    // Linear from the measured entrance optics (phase 0) to the single row.
    const Bunch6d_info &e = entrance_info;
    const std::array<double, n_optics> entrance = {e.beta_x, e.alpha_x, 0.0, e.beta_y, e.alpha_y, 0.0,
                                                   e.disp_x, e.disp_px, e.disp_y, e.disp_py};
    const std::array<double, n_optics> row = {BETX[0], ALFX[0], MUX[0], BETY[0], ALFY[0],
                                              MUY[0],  DX[0],   DPX[0], DY[0],   DPY[0]};
    const double f0 = double(from) / nsteps, f1 = double(to) / nsteps;
    for (size_t k = 0; k < n_optics; ++k) {
      o0[k] = (1.0 - f0) * entrance[k] + f0 * row[k];
      o1[k] = (1.0 - f1) * entrance[k] + f1 * row[k];
    }
  }

  const double delta = (p.Pc - P_ref) / P_ref;
  const double ds = s1 - s0;  // [m]
  // Chromatic phase shift, spread uniformly over the length (none on a zero-length line)
  const double step_fraction = L != 0.0 ? ds / L : 0.0;
  const double phi_x = two_pi * DQ1 * delta * step_fraction;
  const double phi_y = two_pi * DQ2 * delta * step_fraction;

  const TwissPlaneMap mx = twiss_plane_map(o0[BX], o0[AX], o1[BX], o1[AX], two_pi * (o1[MX] - o0[MX]), phi_x);
  const TwissPlaneMap my = twiss_plane_map(o0[BY], o0[AY], o1[BY], o1[AY], two_pi * (o1[MY] - o0[MY]), phi_y);
  // The betatron part (offset from the dispersive orbit delta D) follows the Twiss map; the
  // dispersive orbit is the table's at each end. Steps compose: a particle on the dispersive
  // orbit stays on it, whatever the number of steps.
  const double x = p.x - mm_per_m * delta * o0[DX_], xp = p.xp - mrad_per_rad * delta * o0[DPX_];  // [mm], [mrad]
  const double y = p.y - mm_per_m * delta * o0[DY_], yp = p.yp - mrad_per_rad * delta * o0[DPY_];
  p.x = mx.m11 * x + mx.m12 * xp + mm_per_m * delta * o1[DX_];
  p.xp = mx.m21 * x + mx.m22 * xp + mrad_per_rad * delta * o1[DPX_];
  p.y = my.m11 * y + my.m12 * yp + mm_per_m * delta * o1[DY_];
  p.yp = my.m21 * y + my.m22 * yp + mrad_per_rad * delta * o1[DPY_];

  // Path length with the momentum compaction and the slopes; time at the particle's speed
  const double E = std::hypot(p.mass, p.Pc);  // [MeV]
  const double xp_rad = p.xp / mrad_per_rad, yp_rad = p.yp / mrad_per_rad;
  const double dt = mm_per_m * (1.0 + ALFA * delta) * ds * std::sqrt(1.0 + xp_rad * xp_rad + yp_rad * yp_rad) * E /
                    std::fabs(p.Pc);  // [mm/c]
  p.t += dt;
  p.lifetime -= dt * p.mass / E;  // proper time
}
