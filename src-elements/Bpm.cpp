#include "Bpm.hh"

#include <cmath>
#include <limits>

#include "Quolvar.hh"
#include "messages.hh"

namespace {
  // An rms noise is a finite number, not negative (0: exact readings).
  bool usable_resolution(double r, const char *what, const char *unit)
  {
    if (std::isfinite(r) && r >= 0.0)
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Bpm: the " << what << " " << r << " " << unit << " must be finite and not negative\n";
    return false;
  }
}

Bpm::Bpm(double L, double const resolution_, double const resolution_t_)
  : ConstantField(L), resolution(0.0), resolution_t(0.0)
{
  set_resolution(resolution_);
  set_resolution_t(resolution_t_);
}

void Bpm::set_resolution(double r)
{
  if (usable_resolution(r, "resolution", "mm"))
    resolution = r;
}

void Bpm::set_resolution_t(double r)
{
  if (usable_resolution(r, "time resolution", "mm/c"))
    resolution_t = r;
}

void Bpm::track0(Particle &p, int a, int b, int N, unsigned long thread) const
{
  const auto zero = [](const StaticVector<3> &v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; };
  if (get_length() == 0.0)
    return;
  if (zero(static_Efield) && zero(static_Bfield))
    track_field_free(p, a, b, N);
  else
    ConstantField::track0(p, a, b, N, thread);
}

TransportTable Bpm::track_beam(Beam &beam, bool backward, const MediumContext &medium)
{
  // The stepping takes sample i of n at L i / n: with at least two samples, the row
  // floor((R - 1) / 2) lies at (or just past) the middle of the monitor.
  const int n = tt_nsteps;
  if (n < 2)
    set_tt_nsteps(2);
  struct RestoreCount {
    Bpm &bpm;
    int n;
    ~RestoreCount() { bpm.set_tt_nsteps(n); }
  } restore{*this, n};

  const bool first_bunch_alive = !beam.empty() && beam[0].get_ngood() > 0;
  TransportTable table = ConstantField::track_beam(beam, backward, medium);

  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const std::vector<MatrixNd> centroids = table.get_transport_table("%mean_x %mean_y %mean_t %N");
  const bool recorded = first_bunch_alive && !centroids.empty() && centroids[0].rows() >= 1;
  if (recorded) {
    const MatrixNd &M = centroids[0];
    const Eigen::Index row = (M.rows() - 1) / 2;
    // An average over no particle reads 0; a monitor that saw no particle reads NaN instead.
    const bool seen = M(row, 3) != 0.0 || beam[0].get_ngood() > 0;
    if (seen)
      reading = StaticVector<3>(M(row, 0), M(row, 1), M(row, 2));
    else
      reading = StaticVector<3>(NaN, NaN, NaN);
    total_charge = beam[0].get_total_charge();
  } else {
    reading = StaticVector<3>(NaN, NaN, NaN);
    total_charge = NaN;
  }
  if (n == 0)
    table.clear();
  return table;
}

StaticVector<3> Bpm::get_reading() const
{
  const double dx = Quolvar::rng_gaussian(resolution);
  const double dy = Quolvar::rng_gaussian(resolution);
  const double dt = Quolvar::rng_gaussian(resolution_t);
  return StaticVector<3>(scaling_factor_x * (reading[0] + dx), scaling_factor_y * (reading[1] + dy), reading[2] + dt);
}

double Bpm::get_reading_t() const { return reading[2] + Quolvar::rng_gaussian(resolution_t); }
