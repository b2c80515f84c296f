// The record of how a beam's statistics evolve while it is tracked: samples appended by the
// trackers (one record per bunch), returned as one matrix per bunch index with one row per
// sample and one column per item of a %-key format. s-based and t-based samples are kept in two
// independent lists; whole tables are joined by splicing, without copying records.
#pragma once

#include <list>
#include <vector>

#include "Beam.hh"
#include "MatrixNd.hh"
#include "ParticleSelector.hh"
#include "TransportRecords.hh"

class TransportTable {
  std::list<std::vector<Bunch6d_info>> s_samples;
  std::list<std::vector<Bunch6dT_info>> t_samples;

public:
  TransportTable() = default;
  explicit TransportTable(const Beam &beam) { append(beam); }
  explicit TransportTable(const BeamT &beam) { append(beam); }

  // A single bunch without selected particles adds nothing; a beam always adds one sample with
  // one record per bunch.
  void append(const Bunch6d &bunch) { append(bunch, ParticleSelector()); }
  void append(const Bunch6d &bunch, const ParticleSelector &selector);
  void append(const Bunch6dT &bunch) { append(bunch, ParticleSelector()); }
  void append(const Bunch6dT &bunch, const ParticleSelector &selector);
  void append(const Beam &beam) { append(beam, ParticleSelector()); }
  void append(const Beam &beam, const ParticleSelector &selector);
  void append(const BeamT &beam) { append(beam, ParticleSelector()); }
  void append(const BeamT &beam, const ParticleSelector &selector);
  // Moves the samples of `table` to the end of this table's lists (constant time).
  void append(TransportTable table);
  // Appends one s-based sample of records taken elsewhere (one per bunch of a beam).
  void append_sample(std::vector<Bunch6d_info> sample) { s_samples.push_back(std::move(sample)); }
  // Appends one time-based sample of records taken elsewhere (one per bunch of a beam).
  void append_sample(std::vector<Bunch6dT_info> sample) { t_samples.push_back(std::move(sample)); }

  // True when the last s-based sample holds one record per bunch of the beam, each taken at the
  // bunch's present position S [m]: a sample of the beam as it is now would repeat that row.
  bool last_sample_at(const Beam &beam) const;
  // Removes the last s-based sample (none when there is none).
  void drop_last_s_sample()
  {
    if (!s_samples.empty())
      s_samples.pop_back();
  }

  void clear()
  {
    s_samples.clear();
    t_samples.clear();
  }
  size_t size_s() const { return s_samples.size(); }
  size_t size_t_samples() const { return t_samples.size(); }

  // One matrix per bunch index: rows = samples of the s-based list (the t-based one when the
  // former is empty), columns = items of the format. Rows of a sample that has no record for a
  // bunch index are NaN.
  std::vector<MatrixNd> get_transport_table(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;
};
