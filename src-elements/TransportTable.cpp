#include "TransportTable.hh"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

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

bool TransportTable::last_sample_at(const Beam &beam) const
{
  if (s_samples.empty() || s_samples.back().size() != beam.size() || beam.empty())
    return false;
  const std::vector<Bunch6d_info> &sample = s_samples.back();
  for (size_t i = 0; i < beam.size(); ++i)
    if (sample[i].S != beam[i].S)
      return false;
  return true;
}

namespace {
  template <class SAMPLES>
  std::vector<MatrixNd> tabulate(const SAMPLES &samples, const char *format)
  {
    size_t B = 0;
    for (const auto &sample : samples)
      B = std::max(B, sample.size());
    if (B == 0) {  // no record in any sample: one table of no rows that keeps the format's columns
      using Record = typename SAMPLES::value_type::value_type;
      return {MatrixNd(0, Record().get_bunch_info(format).size())};
    }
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

namespace {
  // The column count of a format for a table that holds no sample yet: the format is checked
  // against the keys of both kinds of record, since either kind may be recorded later. The error names a key that neither kind
  // knows; a format of keys each known to one kind but not all to the same one is refused as
  // mixing the two.
  size_t columns_of_either_kind(const char *format)
  {
    auto known = [](const auto &record, const char *text) {
      try {
        (void)record.get_bunch_info(text);
        return true;
      } catch (const std::invalid_argument &) {
        return false;
      }
    };
    if (format == nullptr)
      return 0;
    if (known(Bunch6d_info(), format))
      return Bunch6d_info().get_bunch_info(format).size();
    if (known(Bunch6dT_info(), format))
      return Bunch6dT_info().get_bunch_info(format).size();
    // item by item: from one '%' to the next
    const std::string text(format);
    for (size_t at = text.find('%'); at != std::string::npos;) {
      const size_t next = text.find('%', at + 1);
      const std::string item = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (!known(Bunch6d_info(), item.c_str()) && !known(Bunch6dT_info(), item.c_str()))
        (void)Bunch6d_info().get_bunch_info(item.c_str());  // throws, naming this key
      at = next;
    }
    throw std::invalid_argument("the format '" + text +
                                "' mixes keys of s-based and of time-based records (see transport_table_keys())");
  }
}

std::vector<MatrixNd> TransportTable::get_transport_table(const char *format) const
{
  if (!s_samples.empty())
    return tabulate(s_samples, format);
  if (!t_samples.empty())
    return tabulate(t_samples, format);
  // Nothing recorded: one table of no rows that keeps the format's columns (a misspelt key is
  // refused now).
  return {MatrixNd(0, columns_of_either_kind(format))};
}
