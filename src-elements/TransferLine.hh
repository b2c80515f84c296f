// A section of beam line described by its linear optics alone: a table of Twiss functions
// (beta, alpha, phase advance, dispersion and its slope, both planes) at positions S, with the
// section's chromaticities and momentum compaction. Between two positions a particle receives
// the Courant-Snyder map of each plane about the dispersive orbit delta * D(s), its phase advance
// shifted by the chromaticity times its momentum deviation delta, and a momentum-dependent path
// length (momentum compaction).
//
// The table comes from a matrix (columns S [m], BETX [m], ALFX, MUX [2 pi], BETY [m], ALFY,
// MUY [2 pi], then optionally DX [m], DPX, DY [m], DPY) or from a Brantle twiss-table file. A
// single-row table is a matching section: its entrance optics are those measured on the
// incoming beam.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Bunch6d_info.hh"
#include "Element.hh"
#include "MatrixNd.hh"

/// Beam-line section described by its linear optics alone: Twiss functions at positions S, chromaticities and momentum compaction; particles get the Courant-Snyder map of each plane.
class TransferLine : public Element {
public:
  std::vector<double> S;                  // [m] row positions; the first at 0 with two rows or more
  std::vector<double> BETX, ALFX, MUX;    // [m], 1, [2 pi]
  std::vector<double> BETY, ALFY, MUY;    // [m], 1, [2 pi]
  std::vector<double> DX, DPX, DY, DPY;   // [m], 1, [m], 1
  double P_ref = -1.0;                    // [MeV/c] reference of delta = (Pc - P_ref) / P_ref
  double DQ1 = 0.0, DQ2 = 0.0;            // tune change of the section per unit delta
  double ALFA = 0.0;                      // momentum compaction: relative path change per unit delta
  Bunch6d_info entrance_info;             // incoming beam, used by a single-row table

  // Table of n rows and 7 to 11 columns; absent trailing columns are 0. P_ref [MeV/c].
  /// Section from a table of rows S [m], BETX [m], ALFX [1], MUX [2 pi], BETY [m], ALFY [1], MUY [2 pi] [, DX [m], DPX [1], DY [m], DPY [1]], reference momentum P_ref [MeV/c], tune changes per unit momentum deviation DQ1, DQ2 [1] and momentum compaction ALFA [1].
  TransferLine(const MatrixNd &table, double P_ref, double DQ1, double DQ2, double ALFA);
  /// Section from a table of Twiss functions (columns as in the five-argument form) for the reference momentum P_ref [MeV/c]; no chromaticity or momentum compaction.
  TransferLine(const MatrixNd &table, double P_ref);
  // Brantle twiss-table file; P_ref [MeV/c] is the P/Q of the table's particle, with the sign of
  // its charge (a sign that contradicts the file's "CHARGE", 1 without one, is refused); the
  // line keeps the momentum P_ref CHARGE. -1 (one-argument form) takes the momentum of the file's
  // "PC" line. The file's DX, DPX, DY, DPY, DQ1 and DQ2 are per energy deviation PT; they are
  // stored per delta, times beta0 of the "PC" and "MASS" lines. A table that cannot be read as
  // written is refused with the file, line, column and cause (TwissTable.hh); so are a negative L
  // and a beta function that is not positive.
  /// Section from a TFS twiss table file; P_ref [MeV/c] is the P/Q of the table's particle, with the sign of its charge (-1: the momentum of the file's "PC" line).
  TransferLine(const std::string &filename, double P_ref);
  /// Section from a TFS twiss table file, reference momentum from its "PC" line.
  explicit TransferLine(const std::string &filename);
  /// A copy of another section.
  TransferLine(const TransferLine &other);
  /// A section without rows: particles pass unchanged.
  TransferLine();  // no rows: particles pass unchanged
  TransferLine &operator=(const TransferLine &other);
  ~TransferLine() override;

  double get_length() const override;  // [m]
  void init_splines();

  void track0_initialize(Beam &beam, bool backward) override;
  using Element::track0_initialize;
  void track0(Particle &particle, int from, int to, int nsteps, unsigned long thread) const override;

  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  void accept_(Visitor &v) override { v.visit(static_cast<Element *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const Element *>(this)); }

private:
  struct Splines;  // interpolation of the ten optics columns over S, with per-thread lookups
  std::unique_ptr<Splines> splines;

  // Takes rows in order: S measured from the first row (two rows or more), a row of the same S
  // as the one kept before it replaces that one; S must then increase.
  void set_rows(std::vector<std::vector<double>> &&columns);
  void clear_rows();
};
