// Exports for other accelerator programs: SDDS (version 1, ASCII data) and DST (binary: positions
// in cm, angles and RF phase in rad, kinetic energy in MeV). Only good particles are written.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "ParticleVectorOps.hh"
#include "WholeFile.hh"
#include "interrupt.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "messages.hh"

namespace {
  // Converts the bunch's S from m to the SDDS z column in mm, and a reference Z in mm back to the
  // z0 parameter in m.
  constexpr double mm_per_m = 1000.0;
  // DST positions are in cm: a table value of 5 mm is written as 0.5.
  constexpr double mm_per_cm = 10.0;
  constexpr double mrad_per_rad = 1000.0;
  // Together with deg_per_half_turn this turns the table's phase in degrees into rad: 90 deg
  // becomes pi * 90 / 180 ≈ 1.5708.
  constexpr double pi = 3.141592653589793;
  constexpr double deg_per_half_turn = 180.0;

  // A text inside SDDS double quotes: quotes and backslashes escaped.
  std::string sdds_quoted(const std::string &text)
  {
    // Each quote or backslash gets one backslash before it, so a"b is written as a\"b.
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
    return out;
  }

  std::string default_description()
  {
    return "This file was created by Quolvar " + Quolvar::version + " (Quolvar developers)";
  }

  // The parameters are declared in the order prps, t0, z0, p0, Q. The save functions write their
  // values in that order, then the row count, then one row per particle with the columns x to ID
  // in the order shown here.
  const char *const sdds_header_lines =
    "&parameter name=prps, format_string=%s, type=string, &end \n"
    "&parameter name=t0,symbol=t0,units=ns,description=\"reference time\", type=double, &end \n"
    "&parameter name=z0,symbol=z0,units=m,description=\"reference position\", type=double, &end \n"
    "&parameter name=p0,symbol=P0,units=MeV/c,description=\"reference momentum\", type=double, &end \n"
    "&parameter name=Q,symbol=Q,units=nC,description=\"total charge\", type=double, &end \n"
    "&column name=x,symbol=x,units=mm,description=\"horizontal position\", type=double, &end \n"
    "&column name=xp,symbol=x',units=mrad,description=\"horizontal slope\", type=double, &end \n"
    "&column name=y,symbol=y,units=mm,description=\"vertical position\", type=double, &end \n"
    "&column name=yp,symbol=y',units=mrad,description=\"vertical slope\", type=double, &end \n"
    "&column name=z,symbol=z,units=mm,description=\"longitudinal position\", type=double, &end \n"
    "&column name=E,symbol=E,units=MeV,description=\"energy\", type=double, &end \n"
    "&column name=t,symbol=t,units=s,description=\"time\", type=double, &end \n"
    "&column name=px,symbol=Px,units=MeV/c,description=\"horizontal momentum\", type=double, &end \n"
    "&column name=py,symbol=Py,units=MeV/c,description=\"vertical momentum\", type=double, &end \n"
    "&column name=pz,symbol=Pz,units=MeV/c,description=\"longitudinal momentum\", type=double, &end \n"
    "&column name=p,symbol=P,units=MeV/c,description=\"total momentum\", type=double, &end \n"
    "&column name=ID, description=\"particle index\",type=double, &end \n"
    "&data mode=ascii, &end\n"
    "! page number 1\n";

  // Reports a file that cannot be opened ("couldn't open file", then the path and the reason).
  bool report_unopened(const char *filename, const WholeFile_OStream &out)
  {
    // Always returns false, so a caller can return its result directly.
    Quolvar::error(Quolvar::files::error_kind(out.error()))
        << "couldn't open file\n  " << Quolvar::files::reason(filename, out.error()) << "\n";
    return false;
  }

  // Text written in pieces of about `flush_bytes`, the user's interrupt asked between pieces.
  class TextOut {
    WholeFile_OStream &out;
    std::string text;
    // One MiB.
    static constexpr size_t flush_bytes = size_t(1) << 20;
  public:
    explicit TextOut(WholeFile_OStream &o) : out(o) {}
    void printf(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
      // A data row of eleven %16.9e fields and an index fits in this buffer; only the header block
      // is longer.
      char line[512];
      va_list args, again;
      va_start(args, format);
      // The first vsnprintf consumes args, so a copy is kept for the second pass a long text
      // needs.
      va_copy(again, args);
      // n is the length the whole text would have, without the terminating null; n of 512 or more
      // means `line` holds a truncated text.
      const int n = std::vsnprintf(line, sizeof(line), format, args);
      if (n >= int(sizeof(line))) {  // longer than a row: the header
        // One extra byte for the null that vsnprintf writes; only the n characters of text are
        // appended.
        std::string longer(size_t(n) + 1, '\0');
        std::vsnprintf(longer.data(), longer.size(), format, again);
        text.append(longer.data(), size_t(n));
      } else if (n > 0) {
        text.append(line, size_t(n));
      }
      va_end(again);
      va_end(args);
      // Keeps the buffer to about 1 MiB plus one row, however many particles are written.
      if (text.size() >= flush_bytes)
        flush();
    }
    void flush()
    {
      Quolvar::check_interrupt();
      out.write(text.data(), text.size());
      text.clear();
    }
  };

  // The header up to and including the prps value.
  void write_sdds_header(TextOut &f, const char *description)
  {
    // The description is quoted once and used twice: as the description text and as the value of
    // the prps parameter.
    const std::string text = sdds_quoted(description ? description : default_description());
    f.printf("SDDS1 \n&description text=\"%s\", &end\n", text.c_str());
    f.printf("%s", sdds_header_lines);
    f.printf("\"%s\"\n", text.c_str());
  }

  // Puts the written file in place; a failed write, close or rename is reported, not hidden
  // (the file that was there stays as it was).
  bool close_checked(WholeFile_OStream &out, const char *filename)
  {
    if (!out.commit()) {
      Quolvar::error(Quolvar::files::error_kind(out.error()))
          << "couldn't write file '" << filename << "': " << std::strerror(out.error()) << "\n";
      return false;
    }
    return true;
  }

  bool write_dst(WholeFile_OStream &out, const char *filename, double frequency, const MatrixNd &table,
                 double first_mass)
  {
    const size_t n = size_t(table.rows());
    // With no rows, nothing is written and the file is committed empty.
    if (n > 0) {
      const unsigned char head[2] = {0xFD, 'P'};
      const int32_t count = int32_t(n);
      const double zero = 0.0;
      const char T = 'T';
      // Layout: two header bytes, the row count as int32, a 0.0, the frequency and 'T'. Then six
      // doubles per row, and finally one mass.
      out.write(reinterpret_cast<const char *>(head), 2);
      out.write(reinterpret_cast<const char *>(&count), sizeof(count));
      out.write(zero);
      out.write(frequency);  // [MHz]
      out.write(T);
      // 16384 rows of six doubles go to each write call, with the interrupt checked before each
      // piece.
      constexpr size_t rows_per_piece = 16384;
      std::vector<double> piece;
      for (size_t first = 0; first < n; first += rows_per_piece) {
        Quolvar::check_interrupt();
        const size_t last = std::min(n, first + rows_per_piece);
        piece.clear();
        for (size_t i = first; i < last; ++i)
          piece.insert(piece.end(), {table(i, 0) / mm_per_cm, table(i, 1) / mrad_per_rad, table(i, 2) / mm_per_cm,
                                     table(i, 3) / mrad_per_rad, pi * table(i, 4) / deg_per_half_turn, table(i, 5)});
        out.write(piece.data(), piece.size());
      }
      // The mass of the bunch's first stored particle, whether or not it is good; 0.0 for an empty
      // bunch.
      out.write(first_mass);
    }
    return close_checked(out, filename);
  }

  // Checks a DST request before its table is built: a frequency that is not positive and finite
  // is refused ("frequency must be != 0.0" for 0).
  bool dst_frequency_ok(double frequency)
  {
    // -0.0 also compares equal to 0.0 and gets this message.
    if (frequency == 0.0) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << "frequency must be != 0.0\n";
      return false;
    }
    // Written as a negation so that NaN, for which every comparison is false, is refused here too,
    // along with infinities and negative values.
    if (!(frequency > 0.0 && std::isfinite(frequency))) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "save_as_dst_file: the frequency " << frequency << " MHz must be positive and finite\n";
      return false;
    }
    return true;
  }

  // The frequency enters the phase-space format at full (round-trip) precision.
  std::string dst_format(const char *prefix, double frequency)
  {
    char number[64];
    // %.17g keeps every bit of the double: 1300 gives "%x %xp %y %yp %deg@1300 %K".
    std::snprintf(number, sizeof(number), "%.17g", frequency);
    return std::string(prefix) + number + " %K";
  }
}

bool Bunch6d::save_as_sdds_file(const char *filename, const char *description) const
{
  // A null filename fails without a message.
  if (filename == nullptr)
    return false;
  WholeFile_OStream out(filename);
  if (!out)
    return report_unopened(filename, out);
  TextOut f(out);
  write_sdds_header(f, description);
  const double charge = get_total_charge();  // [e] of the good particles, one row each
  const size_t rows = get_ngood();
  Particle reference;
  // Without a reference particle, a warning is given and the file is still written.
  if (!get_reference_particle(reference))
    ParticleVectorOps::warn_centroid_reference(particles, "Bunch6d::save_as_sdds_file()");
  // t0 in ns, z0 as S in m, p0 as the reference Pc, and Q in nC.
  f.printf("%16.9e\n%16.9e\n%16.9e\n%16.9e\n", reference.t / Quolvar::ns, S, reference.Pc, charge / Quolvar::nC);
  f.printf("         %ld\n", long(rows));
  // Counts only the rows written, so the ID column runs 0, 1, 2, ... whatever the particles' own
  // ids are.
  int row = 0;
  for (const Particle &p : particles) {
    if (!p.is_valid())
      continue;
    const double L = p.get_direction_norm();
    // The z column is S in mm for every row. E is hypot(mass, Pc), for example 0.511 and 10 give
    // about 10.013. px, py and pz split Pc along (xp, yp, 1000), divided by L.
    f.printf("%16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %d\n", p.x, p.xp, p.y,
                 p.yp, S * mm_per_m, std::hypot(p.mass, p.Pc), p.t / Quolvar::s, p.xp * p.Pc / L, p.yp * p.Pc / L,
                 1000.0 * p.Pc / L, p.Pc, row++);
  }
  // Writes the rest of the buffer, which can be less than flush_bytes.
  f.flush();
  return close_checked(out, filename);
}

bool Bunch6dT::save_as_sdds_file(const char *filename, const char *description) const
{
  if (filename == nullptr)
    return false;
  WholeFile_OStream out(filename);
  if (!out)
    return report_unopened(filename, out);
  TextOut f(out);
  write_sdds_header(f, description);
  const double charge = get_total_charge();  // [e] of the good particles, one row each
  const size_t rows = get_ngood();
  ParticleT reference;
  if (!get_reference_particle(reference))
    ParticleVectorOps::warn_centroid_reference(particles, "Bunch6dT::save_as_sdds_file()");
  // t0 is the bunch's own time t in ns; z0 is the reference Z converted from mm to m; p0 is the
  // length of the reference momentum.
  f.printf("%16.9e\n%16.9e\n%16.9e\n%16.9e\n", t / Quolvar::ns, reference.Z / mm_per_m,
               Quolvar::scaled_norm(reference.Px, reference.Py, reference.Pz), charge / Quolvar::nC);
  f.printf("         %ld\n", long(rows));
  int row = 0;
  for (const ParticleT &p : particles) {
    if (!p.is_valid())
      continue;
    // The slopes in mrad are 1000·Px/Pz, so Px = 0.01 and Pz = 10 give 1 mrad. Every row gets the
    // bunch time t in s; z is each particle's own Z in mm.
    f.printf("%16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %d\n", p.X,
                 1000.0 * p.Px / p.Pz, p.Y, 1000.0 * p.Py / p.Pz, p.Z, Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz),
                 t / Quolvar::s, p.Px, p.Py, p.Pz, Quolvar::scaled_norm(p.Px, p.Py, p.Pz), row++);
  }
  f.flush();
  return close_checked(out, filename);
}

bool Bunch6d::save_as_dst_file(const char *filename, double frequency) const
{
  // The frequency is checked first, so a bad frequency is reported even when the filename is null.
  if (!dst_frequency_ok(frequency) || filename == nullptr)
    return false;
  WholeFile_OStream out(filename);  // opened first: an unwritable path fails before the table is built
  if (!out)
    return report_unopened(filename, out);
  // A table of the good particles only, with the phase in degrees at the given frequency, in the
  // column order write_dst expects.
  const MatrixNd table = get_phase_space(dst_format("%x %xp %y %yp %deg@", frequency).c_str(), "good");
  return write_dst(out, filename, frequency, table, particles.empty() ? 0.0 : particles.front().mass);
}

bool Bunch6dT::save_as_dst_file(const char *filename, double frequency) const
{
  if (!dst_frequency_ok(frequency) || filename == nullptr)
    return false;
  WholeFile_OStream out(filename);  // opened first: an unwritable path fails before the table is built
  if (!out)
    return report_unopened(filename, out);
  // The same as the s-based export, but with the lab positions X and Y in place of x and y.
  const MatrixNd table = get_phase_space(dst_format("%X %xp %Y %yp %deg@", frequency).c_str(), "good");
  return write_dst(out, filename, frequency, table, particles.empty() ? 0.0 : particles.front().mass);
}
