// Stand-alone transport tables: samples of beam and bunch statistics appended from Python and
// read back as NumPy arrays, one (samples, columns) array for a single bunch index or one
// (bunches, samples, columns) array for several.
%{
#include "TransportTable.hh"
%}

// Declared for the interface only: the forms of append are tried in this order (a table, then
// beams before bunches, s-based before t-based), and the forms with a particle selector take
// both the test of a bunch and its record with the selector.
class TransportTable {
public:
  TransportTable();
  explicit TransportTable(const Beam &beam);
  explicit TransportTable(const BeamT &beam);
  ~TransportTable();
  // The other table is copied before its samples move, so a table may append itself.
  void append(TransportTable table);
  void append(const Beam &beam);
  void append(const BeamT &beam);
  void append(const Bunch6d &bunch);
  void append(const Bunch6dT &bunch);
  void append(const Beam &beam, const ParticleSelector &selector);
  void append(const BeamT &beam, const ParticleSelector &selector);
  void append(const Bunch6d &bunch, const ParticleSelector &selector);
  void append(const Bunch6dT &bunch, const ParticleSelector &selector);
  void clear();
  std::vector<MatrixNd> get_transport_table(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;
};
