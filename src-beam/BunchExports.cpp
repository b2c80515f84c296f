// Exports for other accelerator programs: SDDS (version 1, ASCII data) and DST (binary: positions
// in cm, angles and RF phase in rad, kinetic energy in MeV). Only good particles are written.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "ParticleVectorOps.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "messages.hh"

namespace {
  constexpr double mm_per_m = 1000.0;
  constexpr double mm_per_cm = 10.0;
  constexpr double mrad_per_rad = 1000.0;
  constexpr double pi = 3.141592653589793;
  constexpr double deg_per_half_turn = 180.0;

  // A text inside SDDS double quotes: quotes and backslashes escaped.
  std::string sdds_quoted(const std::string &text)
  {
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

  // Opens the file and writes the header up to and including the prps value.
  FILE *open_sdds(const char *filename, const char *description)
  {
    FILE *f = filename ? std::fopen(filename, "w") : nullptr;
    if (f == nullptr) {
      Quolvar::error(Quolvar::ErrorKind::File) << "couldn't open file\n";
      return nullptr;
    }
    const std::string text = sdds_quoted(description ? description : default_description());
    std::fprintf(f, "SDDS1 \n&description text=\"%s\", &end\n%s\"%s\"\n", text.c_str(), sdds_header_lines, text.c_str());
    return f;
  }

  // Closes the file; a failed write or close is reported, not hidden.
  bool close_checked(FILE *f, const char *filename)
  {
    const bool write_error = std::ferror(f) != 0;
    const bool close_error = std::fclose(f) != 0;
    if (write_error || close_error) {
      Quolvar::error(Quolvar::ErrorKind::File) << "couldn't write file '" << filename << "'\n";
      return false;
    }
    return true;
  }

  bool write_dst(const char *filename, double frequency, const MatrixNd &table, double first_mass)
  {
    FILE *f = std::fopen(filename, "wb");
    if (f == nullptr) {
      Quolvar::error(Quolvar::ErrorKind::File) << "couldn't open file\n";
      return false;
    }
    const size_t n = size_t(table.rows());
    if (n > 0) {
      const unsigned char head[2] = {0xFD, 'P'};
      const int32_t count = int32_t(n);
      const double zero = 0.0;
      const char T = 'T';
      std::fwrite(head, 1, 2, f);
      std::fwrite(&count, sizeof(count), 1, f);
      std::fwrite(&zero, sizeof(zero), 1, f);
      std::fwrite(&frequency, sizeof(frequency), 1, f);  // [MHz]
      std::fwrite(&T, 1, 1, f);
      for (size_t i = 0; i < n; ++i) {
        const double record[6] = {table(i, 0) / mm_per_cm, table(i, 1) / mrad_per_rad, table(i, 2) / mm_per_cm,
                                   table(i, 3) / mrad_per_rad, pi * table(i, 4) / deg_per_half_turn, table(i, 5)};
        std::fwrite(record, sizeof(double), 6, f);
      }
      std::fwrite(&first_mass, sizeof(first_mass), 1, f);
    }
    return close_checked(f, filename);
  }

  // The frequency enters the phase-space format at full (round-trip) precision.
  // Checks a DST request before its table is built: a zero frequency is refused, and the file is
  // opened (and emptied) first, so that an unwritable path fails without further messages.
  bool dst_request_ok(const char *filename, double frequency)
  {
    if (frequency == 0.0) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << "frequency must be != 0.0\n";
      return false;
    }
    if (filename == nullptr)
      return false;
    FILE *probe = std::fopen(filename, "wb");
    if (probe == nullptr) {
      Quolvar::error(Quolvar::ErrorKind::File) << "couldn't open file\n";
      return false;
    }
    std::fclose(probe);
    return true;
  }

  std::string dst_format(const char *prefix, double frequency)
  {
    char number[64];
    std::snprintf(number, sizeof(number), "%.17g", frequency);
    return std::string(prefix) + number + " %K";
  }
}

bool Bunch6d::save_as_sdds_file(const char *filename, const char *description) const
{
  FILE *f = open_sdds(filename, description);
  if (f == nullptr)
    return false;
  const double charge = get_total_charge();  // [e] of the good particles, one row each
  const size_t rows = get_ngood();
  Particle reference;
  if (!get_reference_particle(reference))
    ParticleVectorOps::warn_centroid_reference(particles, "Bunch6d::save_as_sdds_file()");
  std::fprintf(f, "%16.9e\n%16.9e\n%16.9e\n%16.9e\n", reference.t / Quolvar::ns, S, reference.Pc, charge / Quolvar::nC);
  std::fprintf(f, "         %ld\n", long(rows));
  int row = 0;
  for (const Particle &p : particles) {
    if (!p.is_valid())
      continue;
    const double L = p.get_direction_norm();
    std::fprintf(f, "%16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %d\n", p.x, p.xp, p.y,
                 p.yp, S * mm_per_m, std::hypot(p.mass, p.Pc), p.t / Quolvar::s, p.xp * p.Pc / L, p.yp * p.Pc / L,
                 1000.0 * p.Pc / L, p.Pc, row++);
  }
  return close_checked(f, filename);
}

bool Bunch6dT::save_as_sdds_file(const char *filename, const char *description) const
{
  FILE *f = open_sdds(filename, description);
  if (f == nullptr)
    return false;
  const double charge = get_total_charge();  // [e] of the good particles, one row each
  const size_t rows = get_ngood();
  ParticleT reference;
  if (!get_reference_particle(reference))
    ParticleVectorOps::warn_centroid_reference(particles, "Bunch6dT::save_as_sdds_file()");
  std::fprintf(f, "%16.9e\n%16.9e\n%16.9e\n%16.9e\n", t / Quolvar::ns, reference.Z / mm_per_m,
               Quolvar::scaled_norm(reference.Px, reference.Py, reference.Pz), charge / Quolvar::nC);
  std::fprintf(f, "         %ld\n", long(rows));
  int row = 0;
  for (const ParticleT &p : particles) {
    if (!p.is_valid())
      continue;
    std::fprintf(f, "%16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %d\n", p.X,
                 1000.0 * p.Px / p.Pz, p.Y, 1000.0 * p.Py / p.Pz, p.Z, Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz),
                 t / Quolvar::s, p.Px, p.Py, p.Pz, Quolvar::scaled_norm(p.Px, p.Py, p.Pz), row++);
  }
  return close_checked(f, filename);
}

bool Bunch6d::save_as_dst_file(const char *filename, double frequency) const
{
  if (!dst_request_ok(filename, frequency))
    return false;
  const MatrixNd table = get_phase_space(dst_format("%x %xp %y %yp %deg@", frequency).c_str(), "good");
  return write_dst(filename, frequency, table, particles.empty() ? 0.0 : particles.front().mass);
}

bool Bunch6dT::save_as_dst_file(const char *filename, double frequency) const
{
  if (!dst_request_ok(filename, frequency))
    return false;
  const MatrixNd table = get_phase_space(dst_format("%X %xp %Y %yp %deg@", frequency).c_str(), "good");
  return write_dst(filename, frequency, table, particles.empty() ? 0.0 : particles.front().mass);
}
