#include "TransportTable.hh"

#include <algorithm>
#include <limits>
#include <stdexcept>

void TransportTable::append(const Bunch6d &bunch, const ParticleSelector &selector)
{
  if (bunch.get_ngood(selector) == 0)
    return;
  s_samples.emplace_back(1, transport_record(bunch, selector));
}

void TransportTable::append(const Bunch6dT &bunch, const ParticleSelector &selector)
{
  if (bunch.get_ngood(selector) == 0)
    return;
  t_samples.emplace_back(1, transport_record(bunch, selector));
}

void TransportTable::append(const Beam &beam, const ParticleSelector &selector)
{
  std::vector<Bunch6d_info> sample;
  sample.reserve(beam.size());
  for (size_t i = 0; i < beam.size(); ++i)
    sample.push_back(transport_record(beam[i], selector));
  s_samples.push_back(std::move(sample));
}

void TransportTable::append(const BeamT &beam, const ParticleSelector &selector)
{
  std::vector<Bunch6dT_info> sample;
  sample.reserve(beam.size());
  for (size_t i = 0; i < beam.size(); ++i)
    sample.push_back(transport_record(beam[i], selector));
  t_samples.push_back(std::move(sample));
}

void TransportTable::append(TransportTable table)
{
  s_samples.splice(s_samples.end(), table.s_samples);
  t_samples.splice(t_samples.end(), table.t_samples);
}

namespace {
  template <class SAMPLES>
  std::vector<MatrixNd> tabulate(const SAMPLES &samples, const char *format)
  {
    size_t B = 0;
    for (const auto &sample : samples)
      B = std::max(B, sample.size());
    std::vector<MatrixNd> result(B);
    const size_t R = samples.size();
    size_t r = 0;
    for (const auto &sample : samples) {
      for (size_t i = 0; i < sample.size(); ++i) {
        const std::vector<double> v = sample[i].get_bunch_info(format);
        MatrixNd &M = result[i];
        if (size_t(M.rows()) != R || size_t(M.cols()) != v.size()) {
          // rows of samples without a record of this bunch stay NaN
          M.resize(R, v.size());
          M.setConstant(std::numeric_limits<double>::quiet_NaN());
        }
        for (size_t k = 0; k < v.size(); ++k)
          M(r, k) = v[k];
      }
      ++r;
    }
    return result;
  }
}

std::vector<MatrixNd> TransportTable::get_transport_table(const char *format) const
{
  if (!s_samples.empty())
    return tabulate(s_samples, format);
  if (t_samples.empty()) {
    // Nothing recorded yet: the format is still checked (a misspelt key is refused now, not
    // after the first tracking), against the keys of either kind of record.
    try {
      (void)Bunch6d_info().get_bunch_info(format);
    } catch (const std::invalid_argument &) {
      (void)Bunch6dT_info().get_bunch_info(format);
    }
  }
  return tabulate(t_samples, format);
}
