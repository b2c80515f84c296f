// A Volume places elements, whole lattices and other volumes freely in three dimensions and
// tracks particles through the sum of their fields in time. Each placed entry holds its nominal
// frame (the element's entrance, z along its axis), its misalignment and the composed effective
// frame; beam-position monitors sit in a list of their own. Two frames bound the volume: the
// entrance plane s0 and the exit plane s1 (z = 0 of each). The volume is an Element, so it can
// stand in a Lattice, and a TrackingOptions, so that it carries its own tracking settings.
//
// Units: placement positions in m at the interface, stored in mm; angles in rad; times c t in
// mm (mm/c); fields E [V/m] and B [T].
#pragma once

#include <limits>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <valarray>
#include <vector>

#include "Beam.hh"
#include "Element.hh"
#include "Frame.hh"
#include "Lattice.hh"
#include "MatrixNd.hh"
#include "Offset.hh"
#include "StaticVector.hh"
#include "TrackingOptions.hh"
#include "TransportTable.hh"
#include "VolumePlacement.hh"

class Screen;
class VolumePaths;
class Bpm;
class Corrector;
class SBend;
class Drift;
class RF_Field;
class Quadrupole;
class Multipole;
class Sextupole;
class Solenoid;
class Coil;
class TimeDependent_Field;

/// Region of space tracked in time: elements placed at arbitrary positions and angles (add copies, add_ref shares), with entrance plane s0 and exit plane s1.
class Volume : public Element, public TrackingOptions {
public:
  // One element placed in the volume.
  using Element_3d = PlacedElement;
  // One screen plane: z = 0 of the frame; a null screen stands for a transport-table screen.
  struct SCREEN {
    Frame frame;
    Screen *screen = nullptr;  // not owned
  };
  // Reused buffers of the collective-effect accumulation.
  struct CFX_Workspace {
    std::valarray<MatrixNd> effect_forces;   // [MeV/m] the second and later effects of an element
    std::valarray<MatrixNd> element_forces;  // [MeV/m] summed over an element's effects, its axes
    BeamT copies;                            // particles in the element's frame; t0 = 1 inside
    std::vector<std::vector<double>> times;  // [mm/c] per copy, the time it stands for
    std::vector<Bunch6dT> created;           // created particles, volume coordinates
    // For an element whose effects all take compact bunches: copies of the particles inside it
    // alone, in index order, and where each stands in its bunch.
    BeamT compact;                                   // element frame; t0 = 1
    std::vector<std::vector<size_t>> places;         // [bunch] compact copy k is particle places[b][k]
    std::vector<std::vector<double>> compact_times;  // [mm/c] per compact copy, the time it stands for
    std::vector<unsigned char> taken;                // per candidate particle: inside or not
    // With the times inside: [mm/c] per copy (whole, compact) from the mean time it was inside to
    // the kick; the displacements the elements' effects drew across those stretches, one N x 3
    // table per bunch [mm] in the volume's axes (empty: none drew any), and one effect's, taken.
    std::vector<std::vector<double>> lags, compact_lags;
    std::valarray<MatrixNd> shifts;
    MatrixNd effect_shift;
    // On a curved path, per particle, until the element's forces are summed: the turn of the
    // momentum [MeV/c, volume axes] its displacement across the element's stretch gave it, and that
    // displacement's part along its velocity [mm] (one N x 4 table per bunch, zero between
    // elements).
    std::valarray<MatrixNd> path_moves;
  };

  std::vector<Element_3d> bpms;
  std::vector<Element_3d> elements;
  Frame s0, s1;                     // entrance and exit planes [mm]
  // The reference paths of the lattices placed in the volume: entrance and exit frames and the
  // length along the path [m] (the arc through bends). When s0 and s1 are joined by a chain of
  // them, the volume's length is measured along it, as the lattice measures S.
  struct ReferencePath {
    Frame entrance, exit;
    double length;  // [m]
  };
  std::vector<ReferencePath> reference_paths;
  std::vector<SCREEN> tt_screens;   // transport-table screens placed by track_beam
  double length = std::numeric_limits<double>::quiet_NaN();  // [m] NaN: |s1 - s0|
  TransportTable transport_table;   // samples of the last tracking (time-domain records)
  Beam beam_at_s0, beam_at_s1;
  std::vector<Beam> beam_at_screens;     // one per Screen element, in list order
  std::vector<Beam> beam_at_tt_screens;  // one per transport-table screen
  mutable CFX_Workspace cfx_workspace;
  std::list<ParticleT> lost_particles;   // lost during the last tracking, in removal order
  StaticVector<3> static_Efield;         // [V/m] uniform, added everywhere
  StaticVector<3> static_Bfield;         // [T]
  // told once per volume: effects held (an element's or its own) while 'cfx_dt_mm' is 0, and
  // space-charge steps asked for (sc_nsteps of the volume or of an element) while 'sc_dt_mm' is 0
  bool warned_without_cfx_dt = false, warned_without_sc_dt = false;

  /// An empty volume.
  Volume();
  /// A deep copy: every placed element cloned.
  Volume(const Volume &other);
  Volume &operator=(const Volume &other);
  ~Volume() override;

  // --- placement: x, y, z [m] of the reference point, roll, pitch, yaw [rad] about it,
  // reference "entrance", "center" or "exit"
  /// Places the element itself (referenced, not copied) with its reference point ("entrance", "center" or "exit") at x, y, z [m].
  void add_ref(std::shared_ptr<Element> element, double x, double y, double z, const std::string &reference = "entrance")
  {
    add_ref(std::move(element), x, y, z, 0.0, 0.0, 0.0, reference);
  }
  /// Places the nested volume's elements themselves (referenced), its coordinate system at x, y, z [m].
  void add_ref(std::shared_ptr<Volume> volume, double x, double y, double z, const std::string &reference = "entrance")
  {
    add_ref(std::move(volume), x, y, z, 0.0, 0.0, 0.0, reference);
  }
  /// Places the lattice's elements themselves (referenced) along its reference path, starting at x, y, z [m].
  void add_ref(std::shared_ptr<Lattice> lattice, double x, double y, double z, const std::string &reference = "entrance")
  {
    add_ref(std::move(lattice), x, y, z, 0.0, 0.0, 0.0, reference);
  }
  // places the element itself
  /// Places the element itself (referenced) at x, y, z [m], turned by roll, pitch, yaw [rad] about its reference point.
  void add_ref(std::shared_ptr<Element> element, double x, double y, double z, double roll, double pitch, double yaw,
               const std::string &reference = "entrance");
  // places the nested volume's elements themselves (its coordinate system at the placement)
  /// Places the nested volume's elements themselves (referenced) at x, y, z [m], turned by roll, pitch, yaw [rad].
  void add_ref(std::shared_ptr<Volume> volume, double x, double y, double z, double roll, double pitch, double yaw,
               const std::string &reference = "entrance");
  // places the lattice's elements themselves along its reference path
  /// Places the lattice's elements themselves (referenced) at x, y, z [m], turned by roll, pitch, yaw [rad].
  void add_ref(std::shared_ptr<Lattice> lattice, double x, double y, double z, double roll, double pitch, double yaw,
               const std::string &reference = "entrance");
  // The same with clones; the caller's objects are not placed.
  /// Places a copy of the element with its reference point ("entrance", "center" or "exit") at x, y, z [m].
  void add(std::shared_ptr<const Element> element, double x, double y, double z, const std::string &reference = "entrance")
  {
    add(std::move(element), x, y, z, 0.0, 0.0, 0.0, reference);
  }
  /// Places copies of the lattice's elements along its reference path, starting at x, y, z [m].
  void add(std::shared_ptr<const Lattice> lattice, double x, double y, double z, const std::string &reference = "entrance")
  {
    add(std::move(lattice), x, y, z, 0.0, 0.0, 0.0, reference);
  }
  /// Places copies of the nested volume's elements, its coordinate system at x, y, z [m].
  void add(std::shared_ptr<const Volume> volume, double x, double y, double z, const std::string &reference = "entrance")
  {
    add(std::move(volume), x, y, z, 0.0, 0.0, 0.0, reference);
  }
  /// Places a copy of the element at x, y, z [m], turned by roll, pitch, yaw [rad] about its reference point.
  void add(std::shared_ptr<const Element> element, double x, double y, double z, double roll, double pitch, double yaw,
           const std::string &reference = "entrance");
  /// Places copies of the lattice's elements at x, y, z [m], turned by roll, pitch, yaw [rad].
  void add(std::shared_ptr<const Lattice> lattice, double x, double y, double z, double roll, double pitch, double yaw,
           const std::string &reference = "entrance");
  /// Places copies of the nested volume's elements at x, y, z [m], turned by roll, pitch, yaw [rad].
  void add(std::shared_ptr<const Volume> volume, double x, double y, double z, double roll, double pitch, double yaw,
           const std::string &reference = "entrance");

  // The entrance frame of something of length L [m] placed with its reference point at
  // (x, y, z) [m] and turned by qz(roll) qy(yaw) qx(pitch) about that point.
  static Frame get_frame_from_placement(double L, double x, double y, double z, double roll, double pitch, double yaw,
                                        const std::string &reference);

  // --- frames
  /// The entrance plane (a copy of its frame: origin [mm], rotation).
  Frame get_s0() const { return s0; }  // a copy
  /// The exit plane (a copy of its frame: origin [mm], rotation).
  Frame get_s1() const { return s1; }
  // Entrance and exit planes: an array (one value: z [m]; seven: x, y, z [mm] and the
  // quaternion w, x, y, z as given), z [m] on the axis, a position [m] with roll, pitch, yaw
  // [rad] (qz(roll) qy(yaw) qx(pitch)), a position alone, or the frame of a bunch's centroid
  // path after dt [mm/c] of tracking (dt = 0: where the bunch stands). A value that is not a
  // finite number, an array of another size or a quaternion of no length is refused with an
  // error line and the plane stays as it was.
  /// Sets the entrance plane from an array: one value z [m], or seven: x, y, z [mm] and the quaternion w, x, y, z [1].
  void set_s0(const MatrixNd &m);
  /// Sets the entrance plane on the axis at z [m].
  void set_s0(double z) { set_s0(0.0, 0.0, z, 0.0, 0.0, 0.0); }
  /// Sets the entrance plane at x, y, z [m], turned by roll, pitch, yaw [rad].
  void set_s0(double x, double y, double z, double roll, double pitch, double yaw);
  /// Sets the entrance plane at x, y, z [m], normal to the z axis.
  void set_s0(double x, double y, double z) { set_s0(x, y, z, 0.0, 0.0, 0.0); }
  /// Sets the entrance plane normal to the centroid motion of the bunch, where it is after dt [mm/c]; when the centroid cannot be tracked there (no good particle, dt not a number, the probe lost) the plane stays as it was. The outputs of the last tracking are kept.
  void set_s0(const Bunch6dT &bunch, double dt);
  /// Sets the entrance plane normal to the centroid motion of the bunch, at its centroid.
  void set_s0(const Bunch6dT &bunch) { s0 = get_frame_from_tracking(bunch, 0.0); }
  /// Sets the exit plane from an array: one value z [m], or seven: x, y, z [mm] and the quaternion w, x, y, z [1].
  void set_s1(const MatrixNd &m);
  /// Sets the exit plane on the axis at z [m].
  void set_s1(double z) { set_s1(0.0, 0.0, z, 0.0, 0.0, 0.0); }
  /// Sets the exit plane at x, y, z [m], turned by roll, pitch, yaw [rad].
  void set_s1(double x, double y, double z, double roll, double pitch, double yaw);
  /// Sets the exit plane at x, y, z [m], normal to the z axis.
  void set_s1(double x, double y, double z) { set_s1(x, y, z, 0.0, 0.0, 0.0); }
  /// Sets the exit plane normal to the centroid motion of the bunch, where it is after dt [mm/c]; when the centroid cannot be tracked there (no good particle, dt not a number, the probe lost) the plane stays as it was. The outputs of the last tracking are kept.
  void set_s1(const Bunch6dT &bunch, double dt);
  /// Sets the exit plane normal to the centroid motion of the bunch, at its centroid.
  void set_s1(const Bunch6dT &bunch) { s1 = get_frame_from_tracking(bunch, 0.0); }
  /// Sets the entrance plane where the bunch's centroid tracked backward a path length L [m] from the exit plane arrives.
  void set_s0_from_s1(const Bunch6d &bunch, double L) { s0 = get_frame_from_tracking(s1, bunch, -L, &s0); }  // [m]
  /// Sets the exit plane where the bunch's centroid tracked a path length L [m] from the entrance plane arrives.
  void set_s1_from_s0(const Bunch6d &bunch, double L) { s1 = get_frame_from_tracking(s0, bunch, L, &s1); }

  // --- element interface
  /// Length of the volume [m]: the one set, or the distance between s0 and s1.
  double get_length() const override;  // [m]
  /// Sets the length of the volume [m] (NaN: the distance between s0 and s1).
  void set_length(double L) { length = L; }  // [m]; NaN: |s1 - s0|
  // [m] the length along the chain of placed reference paths from s0 to s1; NaN when none joins them
  double path_length_s0_s1() const;
  /// Summed field of the placed elements at x, y, z [mm] (volume coordinates), time t [mm/c]: [E [V/m], B [T]].
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
  /// Uniform electric field filling the volume (Ex, Ey, Ez) [V/m].
  StaticVector<3> get_static_Efield() const { return static_Efield; }
  /// Uniform magnetic field filling the volume (Bx, By, Bz) [T].
  StaticVector<3> get_static_Bfield() const { return static_Bfield; }
  /// Sets the uniform electric field filling the volume: Ex, Ey, Ez [V/m].
  void set_static_Efield(double Ex, double Ey, double Ez) { static_Efield = StaticVector<3>(Ex, Ey, Ez); }  // [V/m]
  /// Sets the uniform magnetic field filling the volume: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }  // [T]
  /// Sets the reference time t0 [mm/c] of every time-dependent field placed.
  void set_t0(double t0);  // [mm/c] every time-dependent field placed
  /// Clears the reference times of the placed fields, so they are phased again.
  void unset_t0();
  /// A deep copy of the volume (every placed element cloned).
  std::shared_ptr<Element> clone() const override;
  void accept_(Visitor &v) override;
  void accept_(ConstVisitor &v) const override;
  /// Lets the visitor visit every placed element.
  void accept(Visitor &v);
  /// Lets the read-only visitor visit every placed element.
  void accept(ConstVisitor &v) const;
  /// True when a placed element must be phased before tracking.
  bool needs_autophase() const override;
  /// Phases the placed elements with a reference particle (x [mm], xp [mrad], t [mm/c], Pc [MeV/c]).
  void autophase(const Particle &particle) override;
  using Element::track_beam;
  TransportTable track_beam(Beam &beam, bool backward, const MediumContext &medium) override;
  bool calls_python() const override;
  size_t held_bytes() const override;

  // --- contents
  /// Removes every placed element.
  void clear();
  /// Number of placed elements.
  size_t size() const { return elements.size(); }
  std::shared_ptr<Element> operator[](int i) const;  // throws std::out_of_range
  /// The placed elements whose name matches the pattern (wildcards * and ?): one element or a list.
  std::vector<std::shared_ptr<Element>> get_elements_by_name(const char *pattern) const;
  // True when `volume` is this volume or is held, at any depth, by it.
  bool contains(const Volume *volume) const;

  template <class T> std::vector<std::shared_ptr<T>> get_elements() const;
  template <class T> unsigned long element_count() const;
  /// The beam-position monitors placed (shared).
  std::vector<std::shared_ptr<Bpm>> get_bpms() const;
  /// The correctors placed (shared).
  std::vector<std::shared_ptr<Corrector>> get_correctors() const;
  /// The sector bends placed (shared).
  std::vector<std::shared_ptr<SBend>> get_sbends() const;
  /// The drifts placed (shared).
  std::vector<std::shared_ptr<Drift>> get_drifts() const;
  /// The RF elements placed (shared).
  std::vector<std::shared_ptr<RF_Field>> get_rf_elements() const;
  /// The quadrupoles placed (shared).
  std::vector<std::shared_ptr<Quadrupole>> get_quadrupoles() const;
  /// The multipoles placed (shared).
  std::vector<std::shared_ptr<Multipole>> get_multipoles() const;
  /// The sextupoles placed (shared).
  std::vector<std::shared_ptr<Sextupole>> get_sextupoles() const;
  /// The solenoids placed (shared).
  std::vector<std::shared_ptr<Solenoid>> get_solenoids() const;
  /// The screens placed (shared).
  std::vector<std::shared_ptr<Screen>> get_screens() const;
  /// The coils placed (shared).
  std::vector<std::shared_ptr<Coil>> get_coils() const;
  /// Number of beam-position monitors placed.
  unsigned long get_nbpms() const;
  /// Number of correctors placed.
  unsigned long get_ncorrectors() const;

  // --- misalignment: sigmas dx, dy, dz [mm], droll, dpitch, dyaw [mrad]
  /// Random misalignment of every placed element of a type: standard deviations dx, dy, dz [mm] and droll, dpitch, dyaw [mrad] about the pivot reference.
  void scatter_elements(const std::string &type, double dx, double dy, double dz, double droll, double dpitch,
                        double dyaw, const std::string &reference = "entrance");
  /// Random misalignment of every placed element: standard deviations dx, dy, dz [mm] and droll, dpitch, dyaw [mrad] about the pivot reference.
  void scatter_elements(double dx, double dy, double dz, double droll, double dpitch, double dyaw,
                        const std::string &reference = "entrance");
  template <class T>
  unsigned long scatter_elements(double dx, double dy, double dz, double droll, double dpitch, double dyaw,
                                 const std::string &reference = "entrance");
  /// Removes the misalignment of every placed element of the given type.
  void align_elements(const std::string &type);
  /// Removes the misalignment of every placed element.
  void align_elements();
  template <class T> unsigned long align_elements();

  // --- tracking
  // Each form tracks a copy; the bunch forms carry a one-bunch train. The s-based forms enter at
  // s0 and return what crossed s1, at S + length.
  /// Tracks a copy of the s-based train: it enters at s0 and what crosses s1 is returned, at S + length [m].
  Beam track(const Beam &beam);
  /// Tracks a copy of the s-based train with the given options for this call (entering at s0, returned at s1).
  Beam track(const Beam &beam, const TrackingOptions &options);
  /// Tracks a copy of the time-domain train with the volume's options and returns it.
  BeamT track(const BeamT &beam);
  /// Tracks a copy of the time-domain train with the given options for this call and returns it.
  BeamT track(const BeamT &beam, const TrackingOptions &options);
  /// Tracks a copy of the time-domain bunch with the volume's options and returns it.
  Bunch6dT track(const Bunch6dT &bunch);
  /// Tracks a copy of the time-domain bunch with the given options for this call and returns it.
  Bunch6dT track(const Bunch6dT &bunch, const TrackingOptions &options);
  /// Tracks a copy of the s-based bunch: it enters at s0 and what crosses s1 is returned, at S + length [m].
  Bunch6d track(const Bunch6d &bunch);
  /// Tracks a copy of the s-based bunch with the given options for this call (entering at s0, returned at s1).
  Bunch6d track(const Bunch6d &bunch, const TrackingOptions &options);
  // Backward in time: dt_mm made negative for the call, positive afterwards.
  /// Tracks a copy of the time-domain train backward in time and returns it.
  BeamT btrack(const BeamT &beam);
  /// Tracks a copy of the time-domain train backward in time with the given options.
  BeamT btrack(const BeamT &beam, const TrackingOptions &options);
  /// Tracks a copy of the time-domain bunch backward in time and returns it.
  Bunch6dT btrack(const Bunch6dT &bunch);
  /// Tracks a copy of the time-domain bunch backward in time with the given options.
  Bunch6dT btrack(const Bunch6dT &bunch, const TrackingOptions &options);
  // The time-domain tracker. `final_run` is set only by the closing run of automatic phasing:
  // screens then record nothing and take unset reference times from the crossing.
  BeamT track_beamt(BeamT beam, bool final_run);

  // --- automatic phasing; results Pc [MeV/c] of the probe at s1, NaN when it does not arrive
  /// Phases the placed elements with the bunch's centroid; Pc [MeV/c] of the probe at s1, NaN when it does not arrive.
  double autophase(const Bunch6d &bunch);
  /// Phases the placed elements with the bunch's centroid and the given options; Pc [MeV/c] at s1, NaN when it does not arrive.
  double autophase(const Bunch6d &bunch, const TrackingOptions &options);
  /// Phases the placed elements with the time-domain bunch's centroid; Pc [MeV/c] at s1, NaN when it does not arrive.
  double autophase(const Bunch6dT &bunch);
  /// Phases the placed elements with the time-domain bunch's centroid and the given options; Pc [MeV/c] at s1, NaN when it does not arrive.
  double autophase(const Bunch6dT &bunch, const TrackingOptions &options);

  // True, after an error line naming the option, when tracking would refuse the present options.
  bool tracking_options_refused() const;
  // Tracking calls under way on this volume: a Python element, field or effect may call back
  // during one, and the placed elements must not change under it (nor may the volume be
  // tracked again from inside).
  int calls_running = 0;
  // Whether the last call of track_beamt was refused (after its error line) before or while it
  // set up the tracking: nothing was tracked, and the entry points account for no particle.
  bool tracking_refused = false;
  // True, after an error line, while the volume is being tracked.
  bool refuse_while_tracked(const char *operation) const;

  // --- path length and frames from tracking
  /// Path length [m] of the bunch's centroid from s0 to s1.
  double get_path_length(const Bunch6d &bunch);  // [m]
  Frame get_frame_from_tracking(const Bunch6dT &bunch, double dt);  // dt [mm/c]
  // distance [m]; a refused search returns *kept (start when null)
  Frame get_frame_from_tracking(const Frame &start, const Bunch6d &bunch, double distance, const Frame *kept = nullptr);
  std::vector<Frame> put_screen_frames(const Bunch6d &bunch, double L, unsigned long n);  // [m]
  /// Transport table of the bunches recorded at the Screen elements of the last tracking, one row per screen in list order and one column per %-key of the format: the keys of s-based bunches, each in its field's unit (%S [m], %mean_x [mm], %mean_t [mm/c], %emitt_x [mm mrad], ...). The result is a 2-d array (samples, columns) for a beam of one bunch, a 3-d array (bunches, samples, columns) for several, and an array of no rows, shape (0, columns), when nothing was recorded.
  std::vector<MatrixNd> get_transport_table_from_screens(const char *format) const;

  // --- results of the last tracking
  /// The train as it crossed s0 in the last tracking (a copy).
  Beam get_beam_at_s0() const { return beam_at_s0; }
  /// The train as it crossed s1 in the last tracking (a copy).
  Beam get_beam_at_s1() const { return beam_at_s1; }
  /// The first bunch as it crossed s0 in the last tracking (a copy; empty when none).
  Bunch6d get_bunch_at_s0() const { return beam_at_s0.empty() ? Bunch6d() : beam_at_s0[0]; }
  /// The first bunch as it crossed s1 in the last tracking (a copy; empty when none).
  Bunch6d get_bunch_at_s1() const { return beam_at_s1.empty() ? Bunch6d() : beam_at_s1[0]; }
  /// The train recorded at each screen in the last tracking (copies).
  std::vector<Beam> get_beam_at_screens() const { return beam_at_screens; }
  /// The train recorded at each transport-table screen in the last tracking (copies).
  std::vector<Beam> get_beam_at_tt_screens() const { return beam_at_tt_screens; }
  /// The first bunch recorded at each screen in the last tracking (copies).
  std::vector<Bunch6d> get_bunch_at_screens() const;
  /// The first bunch recorded at each transport-table screen in the last tracking (copies).
  std::vector<Bunch6d> get_bunch_at_tt_screens() const;
  /// Samples of the last tracking in time, one row per sample and one column per %-key of the format (each in its field's unit: %t [mm/c], %mean_Z [mm], %emitt_x [mm mrad], ...). The result is a 2-d array (samples, columns) for a beam of one bunch, a 3-d array (bunches, samples, columns) for several, and an array of no rows, shape (0, columns), when nothing was recorded.
  std::vector<MatrixNd> get_transport_table(const char *format = "%mean_Z %mean_X %mean_Y %emitt_x %emitt_y") const
  {
    return transport_table.get_transport_table(format);
  }
  // One row per lost particle: X [mm], Px [MeV/c], Y, Py, Z, Pz, t_lost [mm/c], mass [MeV/c^2],
  // Q [e], N, id.
  /// One row per particle lost in the last tracking: X [mm], Px [MeV/c], Y [mm], Py [MeV/c], Z [mm], Pz [MeV/c], t_lost [mm/c], mass [MeV/c^2], Q [e], N, id.
  MatrixNd get_lost_particles() const;

  // Forces of the collective effects of the placed elements and of the volume itself on every
  // bunch [MeV/m], one N x 3 matrix per bunch; per bunch whether any force acted, and the
  // particles the effects created, in volume coordinates.
  std::pair<std::vector<bool>, std::vector<Bunch6dT>>
  accumulate_forces_from_collective_effects(std::valarray<MatrixNd> &forces, const BeamT &beam, double dt,
                                            const ParticleSelector &selector) const;
  // The forces of one collective-effect kick of time-domain tracking, for a kick of dt [mm/c]:
  // each element's effects act on every particle for the time it spent inside the element since
  // the previous kick (`paths`), from where it was inside, and the volume's own effects on the
  // particles inside its aperture for w dt (none when w is 0). The spins the elements' effects
  // change (radiation) are the particles' own. `own_forces`, when given, receives the forces of
  // the volume's own effects alone [MeV/m] (one N x 3 table per bunch; empty when they did not act).
  std::pair<std::vector<bool>, std::vector<Bunch6dT>>
  accumulate_forces_over_paths(std::valarray<MatrixNd> &forces, BeamT &beam, const VolumePaths &paths, double dt,
                               double w, const ParticleSelector &selector,
                               std::valarray<MatrixNd> *own_forces = nullptr) const;
  // Sokolov-Ternov relaxation of the spins of the good particles over dt [mm/c] in the summed
  // field at the time of the first bunch.
  void radiative_polarization_step(BeamT &beam, double dt) const;

private:
  std::pair<std::vector<bool>, std::vector<Bunch6dT>>
  gather_collective_forces(std::valarray<MatrixNd> &forces, const BeamT &beam, BeamT *owner, double dt,
                           const ParticleSelector &selector, const VolumePaths *paths, double w,
                           std::valarray<MatrixNd> *own_forces) const;
  double phase_elements(const Bunch6dT &bunch, std::vector<const Element *> &unreached);
  // The s-based forms (VolumeCalls.cpp): every particle of the tracked beam left good without a
  // record at the plane it leaves by, listed lost (one warning naming why); and a negative step,
  // refused (true, after an error line and with the results emptied).
  void list_particles_short_of_exit(const BeamT &tracked, bool backward);
  bool backward_step_refused();
  // The frame of the bunch's centroid after dt [mm/c] (Volume::get_frame_from_tracking); false,
  // after an error line, when it was refused or the probe lost (frame then as that function gives it).
  bool frame_from_tracking(const Bunch6dT &bunch, double dt, Frame &frame);
  void set_plane_from_tracking(Frame &plane, const Bunch6dT &bunch, double dt, const char *operation);
  void widen_s0_s1(const Frame &entrance, const Frame &exit);
  void widen_along_line(const Frame &entrance, const Frame &exit);
  void place_entry(std::shared_ptr<Element> element, const Frame &nominal, const Offset &offset, bool monitor);
  bool refuse_self(const Element *element, const char *operation) const;
  void copy_entries_from(const Volume &other);
  void release_links();
  template <class T> std::vector<Element_3d *> entries_of();
  void misalign(Element_3d &entry, double dx, double dy, double dz, double droll, double dpitch, double dyaw,
                const std::string &reference);
};

// A one-particle probe of a bunch: its centroid, carrying the bunch's whole charge.
Bunch6dT centroid_bunch(const Bunch6dT &bunch);
