// Stand-alone transport tables: samples of beam and bunch statistics appended from Python and
// read back as NumPy arrays, one (samples, columns) array for a single bunch index or one
// (bunches, samples, columns) array for several.
%{
#include "TransportTable.hh"
%}

// Declared for the interface only: the forms of append are tried in this order (a table, then
// beams before bunches, s-based before t-based), and the forms with a particle selector take
// both the test of a bunch and its record with the selector.
/// Samples of beam statistics appended from Python and read back as tables: one (samples, columns) array per bunch.
class TransportTable {
public:
  /// An empty table.
  TransportTable();
  /// A table holding one sample of each bunch of the s-based train.
  explicit TransportTable(const Beam &beam);
  /// A table holding one sample of each bunch of the time-domain train.
  explicit TransportTable(const BeamT &beam);
  ~TransportTable();
  // The other table is copied before its samples move, so a table may append itself.
  /// Appends the samples of another table (copied).
  void append(TransportTable table);
  /// Appends a sample of the statistics of each bunch of the s-based train.
  void append(const Beam &beam);
  /// Appends a sample of the statistics of each bunch of the time-domain train.
  void append(const BeamT &beam);
  /// Appends a sample of the statistics of the s-based bunch.
  void append(const Bunch6d &bunch);
  /// Appends a sample of the statistics of the time-domain bunch.
  void append(const Bunch6dT &bunch);
  /// Appends a sample of each bunch of the s-based train, of the particles the selector accepts.
  void append(const Beam &beam, const ParticleSelector &selector);
  /// Appends a sample of each bunch of the time-domain train, of the particles the selector accepts.
  void append(const BeamT &beam, const ParticleSelector &selector);
  /// Appends a sample of the s-based bunch, of the particles the selector accepts.
  void append(const Bunch6d &bunch, const ParticleSelector &selector);
  /// Appends a sample of the time-domain bunch, of the particles the selector accepts.
  void append(const Bunch6dT &bunch, const ParticleSelector &selector);
  /// Removes every sample.
  void clear();
  /// Table of the samples, one row per sample and one column per %-key of the format, each in its field's unit (%S [m], %mean_x [mm], %emitt_x [mm mrad], %t [mm/c], ...). The result is a 2-d array (samples, columns) for a beam of one bunch, a 3-d array (bunches, samples, columns) for several, and an array of no rows, shape (0, columns), when nothing was recorded.
  std::vector<MatrixNd> get_transport_table(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;
};
