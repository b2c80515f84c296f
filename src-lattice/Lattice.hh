// The beam line of the longitudinal model: an ordered list of placed elements, each with an
// optional misalignment, tracked one after the other. A lattice is itself an element, so beam
// lines nest; it samples the beam into its transport table, applies lattice-level space-charge
// and collective-effect kicks at element ends, and collects the particles lost on the way.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ConstantField.hh"
#include "Element.hh"
#include "Multipole.hh"
#include "Quadrupole.hh"
#include "RF_Field.hh"
#include "SBend.hh"
#include "Sextupole.hh"
#include "Offset.hh"
#include "TransportTable.hh"
#include "VolumeLinks.hh"
#include "progressbar.hh"

struct LatticeRangeAccess;
class Bpm;
class Coil;
class Screen;
class Solenoid;
class Volume;

/// Beam line: an ordered list of elements (each possibly misaligned), tracked in s; append copies an element, append_ref shares it.
class Lattice : public Element {
public:
  // A placed entry: the misalignment of the element relative to its nominal place, and the element.
  struct Element_3d {
    Offset offset;
    std::shared_ptr<Element> element;
  };

protected:
  std::vector<Element_3d> elements;  // tracking order
  TransportTable transport_table;    // samples of the last tracking
  std::list<Particle> lost_particles;  // lost during the last tracking, in this lattice's frame
  std::shared_ptr<Element> first_element;  // set by Lattice_view around its calls
  std::shared_ptr<Element> last_element;
  friend struct LatticeRangeAccess;
  friend struct LatticeRun;  // the phases of one blocked run (LatticeBlocks.cpp)
  // Passes of this lattice in progress: while one runs (a Python element or callback of it
  // calling back), the list of entries must not change under it.
  int passes_running = 0;

public:
  /// Progress display: > 0 draws a progress bar while tracking.
  int verbosity = 0;  // > 0: tracking draws a progress bar

  /// An empty lattice.
  Lattice();
  /// A deep copy: every element cloned.
  Lattice(const Lattice &other);  // deep copy: every element cloned
  // Reads a Brantle twiss table: one element per data row, in file order (LatticeReader.cpp).
  /// Lattice read from a TFS twiss table: one element per data row, in file order; the table must have a "PC" line.
  Lattice(const std::string &filename);
  /// Lattice read from a TFS twiss table, with the rigidity P/Q [MeV/c] of the reference particle in place of the table's "PC" line; P/Q carries the sign of the charge, which must agree with the table's "CHARGE"; the RF rows take the speed of that momentum with the table's mass ("MASS", else that of "ENERGY" and "PC").
  Lattice(const std::string &filename, double P_over_Q);
  Lattice &operator=(const Lattice &other);
  ~Lattice() override;
  // True when an element of the lattice (nested lattices included) runs script code.
  bool calls_python() const override;

  // --- placement: displacements dx, dy, dz [m], angles roll, pitch, yaw [rad], pivot word
  // "entrance", "center" or "exit"
  /// Appends the element itself (referenced, not copied: later changes of it act on the lattice).
  void append_ref(std::shared_ptr<Element> element) { append_ref(std::move(element), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0); }
  /// Appends the element itself (referenced), displaced by dx, dy, dz [m] about the pivot reference "entrance", "center" or "exit".
  void append_ref(std::shared_ptr<Element> element, double dx, double dy, double dz,
                  const std::string &reference = "entrance")
  {
    append_ref(std::move(element), dx, dy, dz, 0.0, 0.0, 0.0, reference);
  }
  /// Appends the element itself (referenced), displaced by dx, dy, dz [m] and rotated by roll, pitch, yaw [rad] about the pivot reference.
  void append_ref(std::shared_ptr<Element> element, double dx, double dy, double dz, double roll, double pitch,
                  double yaw, const std::string &reference = "entrance");
  // The same with a clone of the element; the caller's element is not placed.
  /// Appends a copy of the element with every setting of it (its own space-charge engine is shared); later changes of the original do not reach the lattice.
  void append(std::shared_ptr<const Element> element) { append(std::move(element), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0); }
  /// Appends a copy of the element, displaced by dx, dy, dz [m] about the pivot reference "entrance", "center" or "exit".
  void append(std::shared_ptr<const Element> element, double dx, double dy, double dz,
              const std::string &reference = "entrance")
  {
    append(std::move(element), dx, dy, dz, 0.0, 0.0, 0.0, reference);
  }
  /// Appends a copy of the element, displaced by dx, dy, dz [m] and rotated by roll, pitch, yaw [rad] about the pivot reference.
  void append(std::shared_ptr<const Element> element, double dx, double dy, double dz, double roll, double pitch,
              double yaw, const std::string &reference = "entrance");
  bool insert_element(const Element *position, std::shared_ptr<Element> element, double dx = 0.0, double dy = 0.0,
                      double dz = 0.0, double roll = 0.0, double pitch = 0.0, double yaw = 0.0,
                      const std::string &reference = "entrance");
  bool insert_element_after(const Element *position, std::shared_ptr<Element> element, double dx = 0.0,
                            double dy = 0.0, double dz = 0.0, double roll = 0.0, double pitch = 0.0, double yaw = 0.0,
                            const std::string &reference = "entrance");
  /// Appends the entries of another lattice, their elements shared (referenced).
  void insert_ref(std::shared_ptr<Lattice> lattice);  // the other lattice's entries, shared
  /// Appends the entries of another lattice, their elements copied (cloned).
  void insert(std::shared_ptr<const Lattice> lattice);  // the other lattice's entries, cloned
  bool remove_element(const Element *element);
  bool replace_element(const Element *old_element, std::shared_ptr<Element> new_element);

  // --- queries
  std::vector<Element_3d>::iterator find_element(const Element *element);
  std::vector<Element_3d>::const_iterator find_element(const Element *element) const;
  /// Number of entries.
  size_t size() const { return elements.size(); }
  const std::vector<Element_3d> &get_entries() const { return elements; }
  std::shared_ptr<Element> operator[](int index) const;  // throws std::out_of_range
  // Shell wildcard pattern over the names of the whole tree, depth first.
  /// The elements whose name matches the pattern (wildcards * and ?).
  std::vector<const Element *> get_elements_by_name(const char *pattern) const;
  /// The elements whose name matches the pattern (wildcards * and ?), shared.
  std::vector<std::shared_ptr<Element>> get_elements_by_name(const char *pattern);
  // True when `lattice` is this lattice or is reached through its nested lattices.
  bool contains(const Lattice *lattice) const;

  // --- storage of the blocked runs
  // What the runs of a tracking keep from run to run (buffers of the beam's size: the samples'
  // statistics, loss tags, a saved beam) stays with the calling thread for its next tracking,
  // whose runs then start without fresh memory (on virtual machines, faulting fresh memory in
  // costs about as much as a sample): up to the kept bound (32 MiB by default) in any case,
  // beyond it while a bunch that the track or btrack call was given or returned, or a copy of one,
  // still lives (it is freed with the last of them; a tracking that no such call made frees it
  // when it ends). Each worker keeps one block's columns (under 1 MiB).
  /// Bytes of run storage (samples, loss tags, a saved beam) the calling thread keeps from its last tracking.
  static size_t run_storage_bytes();
  /// Frees the run storage the calling thread keeps from its last tracking (during a tracking: when it ends).
  static void release_run_storage();
  /// Sets the bytes of run storage a thread keeps from one tracking to the next in any case (default 32 MiB); beyond them it keeps it only while a bunch that the track call was given or returned lives.
  static void set_kept_run_storage(size_t bytes) { kept_run_storage = bytes; }
  /// The bytes of run storage a thread keeps from one tracking to the next in any case.
  static size_t get_kept_run_storage() { return kept_run_storage; }

  // --- element interface
  using Element::track_beam;
  TransportTable track_beam(Beam &beam, bool backward, const MediumContext &medium) override;
  size_t held_bytes() const override;
  void accept_(Visitor &v) override;
  void accept_(ConstVisitor &v) const override;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  /// Sets the full width [m] of every element.
  void set_width(double width) override;   // [m] forwarded to every element
  /// Sets the full height [m] of every element.
  void set_height(double height) override;  // [m]
  /// Full width of the first element [m] (inf when empty).
  double get_width() const override;   // [m] of the first element; +inf when empty
  /// Full height of the first element [m] (inf when empty).
  double get_height() const override;  // [m]
  /// Length of the lattice along the beam [m].
  double get_length() const override;  // [m]
  /// Sets the number N of transport-table samples of every element.
  void set_tt_nsteps(int N) override;
  /// Sets the number N of space-charge kicks of every element.
  void set_sc_nsteps(int N) override;
  /// Sets the number N of collective-effect kicks of every element.
  void set_cfx_nsteps(int N) override;
  /// Field at a lattice point x, y, z [mm] (z from the entrance), time t [mm/c]: [E [V/m], B [T]].
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;

  // --- tracking
  /// Tracks a copy of the beam through the lattice and returns it (the argument is not changed).
  Beam track(Beam beam);
  /// Tracks a copy of the beam backward (exit to entrance) and returns it.
  Beam btrack(Beam beam);
  /// Tracks a copy of the bunch through the lattice and returns it (the argument is not changed).
  Bunch6d track(const Bunch6d &bunch);
  /// Tracks a copy of the bunch backward (exit to entrance) and returns it.
  Bunch6d btrack(const Bunch6d &bunch);
  // Tracks the bunch, phasing the elements on the way; Pc [MeV/c] of the first particle that
  // came through, NaN with an error line when none did. A bunch without a good particle is
  // refused (error line, NaN) and the lattice is left as it was.
  /// Tracks the bunch while phasing the elements (RF phases, magnet scaling); returns Pc [MeV/c] of the first particle that came through; when none did or the bunch has no good particle, an error line and NaN (RuntimeError in Python).
  double autophase(const Bunch6d &bunch);
  using Element::autophase;

  /// Table of the samples of the last tracking, one row per sample and one column per %-key of the format (each in its field's unit, e.g. %S [m], %mean_x [mm], %emitt_x [mm mrad]). The result is a 2-d array (samples, columns) for a beam of one bunch, a 3-d array (bunches, samples, columns) for several, and an array of no rows, shape (0, columns), when nothing was recorded. One row per place: where an element's own last sample and the lattice's sample after it fall together, the lattice's is kept. An unknown key raises ValueError naming it, even before anything was tracked; transport_table_keys() lists the keys.
  std::vector<MatrixNd> get_transport_table(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const
  {
    return transport_table.get_transport_table(format);
  }
  // One row per lost particle: x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c], Pc [MeV/c],
  // S_lost [m], mass [MeV/c^2], Q [e], N, id.
  /// One row per particle lost in the last tracking: x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c], Pc [MeV/c], S_lost [m], mass [MeV/c^2], Q [e], N, id.
  MatrixNd get_lost_particles() const;

  // --- step counts and reference times
  /// Spreads N space-charge kicks over the elements in proportion to their lengths (N must exceed the number of entries).
  void distribute_sc_nsteps(int N);
  /// Spreads N collective-effect kicks over the elements in proportion to their lengths (N must exceed the number of entries).
  void distribute_cfx_nsteps(int N);
  /// Sets the reference time t0 [mm/c] of every time-dependent field element (RF fields, lasers, screens) of the tree.
  void set_t0(double t0);  // [mm/c]
  /// Clears the reference times of the time-dependent field elements, so they are phased again.
  void unset_t0();

  // --- typed queries over the tree, depth first in placement order
  template <class T> std::vector<std::shared_ptr<T>> recursive_get_elements() const
  {
    std::vector<std::shared_ptr<T>> result;
    for (const auto &entry : elements) {
      if (!entry.element)
        continue;
      if (auto p = std::dynamic_pointer_cast<T>(entry.element))
        result.push_back(p);
      if (auto nested = std::dynamic_pointer_cast<Lattice>(entry.element)) {
        auto sub = nested->recursive_get_elements<T>();
        result.insert(result.end(), sub.begin(), sub.end());
      } else {
        // a placed volume answers from its own lists: monitors from its monitor list
        std::vector<std::shared_ptr<Element>> placed;
        if (volume_links::placed_elements(entry.element.get(), std::is_same_v<T, Bpm>, placed))
          for (auto &e : placed)
            if (auto p = std::dynamic_pointer_cast<T>(e))
              result.push_back(std::move(p));
      }
    }
    return result;
  }
  template <class T> size_t recursive_element_count() const
  {
    size_t n = 0;
    for (const auto &entry : elements) {
      if (!entry.element)
        continue;
      if (dynamic_cast<const T *>(entry.element.get()))
        ++n;
      if (auto nested = dynamic_cast<const Lattice *>(entry.element.get())) {
        n += nested->recursive_element_count<T>();
      } else {
        std::vector<std::shared_ptr<Element>> placed;
        if (volume_links::placed_elements(entry.element.get(), std::is_same_v<T, Bpm>, placed))
          for (const auto &e : placed)
            if (dynamic_cast<const T *>(e.get()))
              ++n;
      }
    }
    return n;
  }
  // The typed getters: the elements of one class in the tree, as the very objects tracked.
  /// The quadrupoles of the lattice tree (shared, not copied).
  std::vector<std::shared_ptr<Quadrupole>> get_quadrupoles() const { return recursive_get_elements<Quadrupole>(); }
  /// The correctors of the lattice tree (shared).
  std::vector<std::shared_ptr<Corrector>> get_correctors() const { return recursive_get_elements<Corrector>(); }
  /// The multipoles of the lattice tree (shared).
  std::vector<std::shared_ptr<Multipole>> get_multipoles() const { return recursive_get_elements<Multipole>(); }
  /// The sextupoles of the lattice tree (shared).
  std::vector<std::shared_ptr<Sextupole>> get_sextupoles() const { return recursive_get_elements<Sextupole>(); }
  /// The nested lattices of the tree (shared).
  std::vector<std::shared_ptr<Lattice>> get_lattices() const { return recursive_get_elements<Lattice>(); }
  /// The sector bends of the lattice tree (shared).
  std::vector<std::shared_ptr<SBend>> get_sbends() const { return recursive_get_elements<SBend>(); }
  /// The drifts of the lattice tree (shared).
  std::vector<std::shared_ptr<Drift>> get_drifts() const { return recursive_get_elements<Drift>(); }
  /// The RF elements of the lattice tree (shared).
  std::vector<std::shared_ptr<RF_Field>> get_rf_elements() { return recursive_get_elements<RF_Field>(); }
  /// The RF elements of the lattice tree (shared).
  std::vector<std::shared_ptr<RF_Field>> get_rf_elements() const { return recursive_get_elements<RF_Field>(); }
  /// The volumes of the lattice tree (shared).
  std::vector<std::shared_ptr<Volume>> get_volumes() const;  // the volumes of the tree
  /// Number of correctors in the lattice tree.
  size_t get_ncorrectors() const { return recursive_element_count<Corrector>(); }
  /// Sets every corrector of the tree to zero strength.
  void reset_correctors();  // every corrector of the tree to zero strength

  std::vector<Element_3d *> recursive_get_elements_3d();
  std::vector<const Element_3d *> recursive_get_elements_3d() const;

  // --- the steps of the tracking loop
  void collect_lost_from_beam(Beam &beam);
  void collect_lost_from_nested_lattice(Beam &beam, Element_3d &entry);
  /// Step of the tracking loop (not for scripts): gathers into the lattice's lost particles those a nested volume's entry lost.
  void collect_lost_from_nested_volume(Beam &beam, Element_3d &entry);

  // The entrance position [m] of `element` along this lattice, nested lattices included: the
  // summed length of what is tracked before its first occurrence (NaN when it holds no such element).
  double survey_S(const Element *element) const;

  // --- diagnostics and steering (LatticeSteering.cpp). Monitors and correctors are numbered in
  // the order of get_bpms() and get_correctors(); readings in mm, strengths (h, v) in T mm.
  /// The beam-position monitors of the tree, volumes included (shared).
  std::vector<std::shared_ptr<Bpm>> get_bpms() const;
  /// The screens of the tree, volumes included (shared).
  std::vector<std::shared_ptr<Screen>> get_screens() const;
  /// The solenoids of the tree (shared).
  std::vector<std::shared_ptr<Solenoid>> get_solenoids() const;
  /// The coils of the tree (shared).
  std::vector<std::shared_ptr<Coil>> get_coils() const;
  /// Number of beam-position monitors in the tree.
  size_t get_nbpms() const;
  /// Strengths of the correctors, one row (horizontal, vertical) per corrector [T mm].
  MatrixNd get_correctors_strengths() const;  // ncorr x 2
  // An ncorr x 2 matrix; another shape is refused with an error line and changes nothing.
  /// Sets the correctors' strengths, one row (horizontal, vertical) per corrector [T mm].
  void set_correctors_strengths(const MatrixNd &strengths);
  /// Adds changes to the correctors' strengths, one row (horizontal, vertical) per corrector [T mm].
  void vary_correctors_strengths(const MatrixNd &changes);
  /// Sets the reading noise of every monitor: rms resolution [mm].
  void set_bpm_resolution(double resolution);  // [mm]
  // Entry i for monitor i; extra entries are ignored, a shorter vector is refused.
  /// Sets the reading noise of each monitor: rms resolutions [mm], one per monitor.
  void set_bpm_resolution(const VectorNd &resolutions);
  /// Rms resolution of each monitor [mm].
  VectorNd get_bpm_resolution() const;
  /// Readings of the monitors, one row (x, y) [mm] per monitor, with fresh noise at every call.
  MatrixNd get_bpm_readings() const;  // nbpm x 2, fresh monitor noise at every call
  // 2 nbpm x 2 ncorr [mm per T mm], central differences of tracked copies of the probe bunch
  // with each corrector stepped by +-excitation [T mm] in each plane.
  /// Orbit response matrix of the monitors to the correctors, by tracking the probe bunch with corrector excitations [T mm]: [mm/(T mm)].
  MatrixNd get_response_matrix(const Bunch6d &probe, double excitation = 0.001);
  // One step of SVD orbit correction towards the target readings (nbpm x 2 [mm]); singular
  // values at most beta times the largest are dropped. Returns the bunch tracked through the
  // corrected lattice. Shapes that do not fit the lattice, and a response matrix with entries
  // that are not finite, are refused with an error line: the bunch comes back untracked.
  /// Steers the orbit of the bunch to the target readings [mm] with the response matrix R [mm/(T mm)] and singular-value cut beta [1] (values below beta times the largest dropped); returns the tracked bunch.
  Bunch6d orbit_correction(const MatrixNd &R, const MatrixNd &target, const Bunch6d &bunch, double beta = 0.001);
  /// Steers the orbit of the bunch to zero readings with the response matrix R [mm/(T mm)] and singular-value cut beta [1] (values below beta times the largest dropped); returns the tracked bunch.
  Bunch6d orbit_correction(const MatrixNd &R, const Bunch6d &bunch, double beta = 0.001);
  // Measures R on a one-particle probe made of the bunch's centroid, with noise-free monitors.
  /// Steers the orbit of the bunch to zero readings, measuring the response matrix first; singular-value cut beta [1]; returns the tracked bunch.
  Bunch6d orbit_correction(const Bunch6d &bunch, double beta = 0.001);

  // --- misalignment (LatticeMisalignment.cpp): standard deviations dx, dy, dz [mm] and roll,
  // pitch, yaw [mrad]; each entry's offset is replaced by a fresh Gaussian draw.
  /// Random misalignment of every element of a type: standard deviations of dx, dy, dz [mm] and roll, pitch, yaw [mrad] about the pivot reference.
  void scatter_elements(const std::string &type, double dx, double dy, double dz, double roll, double pitch, double yaw,
                        const std::string &reference = "entrance");
  /// Random misalignment of every element: standard deviations of dx, dy, dz [mm] and roll, pitch, yaw [mrad] about the pivot reference.
  void scatter_elements(double dx, double dy, double dz, double roll, double pitch, double yaw,
                        const std::string &reference = "entrance");
  /// Removes the misalignment of every element of the given type.
  void align_elements(const std::string &type);
  /// Removes the misalignment of every element.
  void align_elements();
  /// Misalignment of every entry, one row: x0, y0, z0 [mm], quaternion w, x, y, z [1].
  MatrixNd get_elements_offsets() const;  // one row per entry: x0, y0, z0 [mm], w, x, y, z
  /// Sets the misalignment of every entry from rows x0, y0, z0 [mm], quaternion w, x, y, z [1].
  void set_elements_offsets(const MatrixNd &offsets);
#ifndef SWIG
  // The entries whose element is a T, depth first through nested lattices (not into volumes).
  template <class T> std::vector<Element_3d *> recursive_get_elements_3d();
  template <class T>
  size_t scatter_elements(double dx, double dy, double dz, double roll, double pitch, double yaw,
                          const std::string &reference = "entrance");
#endif

  // --- screens (LatticeScreens.cpp): the records of all screens, ordered by S
  /// The bunch recorded at each screen in the last tracking (copies).
  std::vector<Bunch6d> get_bunch_at_screens() const;
  /// The beam recorded at each screen in the last tracking (copies).
  std::vector<Beam> get_beam_at_screens() const;

private:
  // The elements of a twiss table (LatticeReader.cpp); `given`: P_over_Q replaces the table's "PC".
  void read_twiss_table(const std::string &filename, bool given, double P_over_Q);
  struct Pass;
  // The progress of a pass: the share of the run each chosen entry stands for (see progressbar.hh).
  class LatticeProgress {
  public:
    LatticeProgress(bool draws, const Lattice *owner, const std::vector<Element_3d> &elements,
                    const std::vector<size_t> &order);
    ~LatticeProgress();
    LatticeProgress(const LatticeProgress &) = delete;
    LatticeProgress &operator=(const LatticeProgress &) = delete;
    void enter(size_t first, size_t last) const;  // the entries order[first, last) are tracked next
    void after(size_t r) const;                   // order[r] has been tracked
  private:
    bool draws;
    Quolvar::ProgressSpan outer;  // the span of this pass, restored at its end
    std::vector<double> start;    // [share of the run] where each chosen entry starts, then the end
  };
  bool refuse_cycle(const Element *element, const char *operation) const;
  // True, after an error line, while the lattice is being tracked.
  bool refuse_while_tracked(const char *operation) const;
  void place(std::vector<Element_3d>::iterator where, std::shared_ptr<Element> element, double dx, double dy,
             double dz, double roll, double pitch, double yaw, const std::string &reference);
  std::vector<size_t> chosen_entries(bool backward) const;
  std::vector<double> kick_step_lengths(int N, const std::vector<size_t> &order, bool backward) const;
  void sc_kick(Beam &beam, double w, bool &warned);
  void apply_collective_effects(Beam &beam, double w, double S, double L, bool backward);
  // `medium`: the same medium before the entry (same_medium_before), for its effects.
  void track_one_element(Element_3d &entry, Beam &beam, bool backward, Pass &pass, const MediumContext &medium);
  // [m] The same medium directly before order[r] going forward: the adjacent aligned entries
  // before it that it continues (MultipleCoulombScattering::continues). `next` and `depth` carry
  // the stack from one entry to the next (the entry at which `depth` of it lies behind).
  double same_medium_before(const std::vector<size_t> &order, size_t r, bool backward, size_t &next,
                            double &depth) const;
  void start_pass(Pass &pass, Beam &beam, bool backward, const std::vector<size_t> &order, bool entrance);
  size_t track_from(const std::vector<size_t> &order, size_t r, Beam &beam, bool backward, Pass &pass,
                    LatticeProgress &progress);
  void finish_element(Element_3d &entry, Beam &beam, bool backward, Pass &pass,
                      std::vector<std::vector<Bunch6d_info>> *samples = nullptr);
  // Blocked tracking (LatticeBlocks.cpp): entries that may share a run, the end of the run that
  // starts at order[first], and the tracking of order[first, last) block by block.
  static bool can_join_run(const Element_3d &entry);
  // Memory [bytes] that the samples of one run may keep until it ends, for a beam of so many
  // particles.
  static size_t sample_memory_budget(size_t particles);
  // The samples one run may take (with or without pilots for its large bunches).
  static size_t samples_per_run(const Beam &beam, bool pilots);
  // Frees the run storage at the end of a tracking when it holds more than kept_run_storage,
  // unless a track or btrack call keeps it for its beams.
  static void trim_run_storage();
  static size_t kept_run_storage;  // [bytes]
  // A track or btrack call of the beam (a copy of `given`, when set): its run storage, beyond the
  // bound too, is kept while the beam returned, `given` or a copy of them lives.
  Beam track_keeping(Beam beam, bool backward, const Bunch6d *given);
  static bool begin_keeping_run_storage();
  static void end_keeping_run_storage(bool nested, const Beam *beam, const Bunch6d *given);
  static void release_run_storage_beyond_bound();
  // Samples of the transport table may fall inside a run (their run-local elements go to
  // sample_after) when samples_inside is set, at most max_samples of them; else a sample ends it.
  size_t run_end(const std::vector<size_t> &order, size_t first, const Pass &pass, bool samples_inside,
                 size_t max_samples, std::vector<size_t> &sample_after) const;
  // The samples after the run's elements sample_after[k] are taken while each block is in
  // cache, into samples[k] (one record per bunch); with `entrance`, the record of the beam as the
  // run starts comes first, in samples[0] (the others then follow from samples[1] on). id0 holds,
  // per bunch, the indices of its id-0 particles in ascending order (the candidates for a
  // record's reference particle) and follows them through the run's losses. With `pilots`, large bunches find their records' extreme
  // values through a pilot (ExtremeBrackets.hh); when a pilot cannot resolve them, the beam is
  // put back as it was, nothing else changes, and false is returned: the caller then tracks the
  // run again without pilots (with at most samples_per_run(beam, false) samples).
  // S_entry [m]: each bunch's S when the pass began; S_pass [m]: the pass's compensated position
  // after each element of the run (the bunches are placed at S_entry +- S_pass).
  bool track_run(const std::vector<size_t> &order, size_t first, size_t last, Beam &beam, bool backward,
                 const std::vector<size_t> &sample_after, std::vector<std::vector<size_t>> &id0,
                 std::vector<std::vector<Bunch6d_info>> &samples, const std::vector<double> &S_entry,
                 const std::vector<double> &S_pass, bool pilots, bool entrance = false);
  void begin_tracking();
  // track_beam; with `entrance`, the table starts with the record of the beam as it comes in
  // (taken inside the first run when that run takes samples anyway: one pass over the beam less).
  TransportTable track_beam_recorded(Beam &beam, bool backward, bool entrance);
};
