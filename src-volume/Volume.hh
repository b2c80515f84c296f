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

class Volume : public Element, public TrackingOptions {
public:
  // One element placed in the volume.
  struct Element_3d {
    Frame nominal;    // entrance frame of the element in volume coordinates [mm]
    Offset offset;    // misalignment relative to the nominal frame
    Frame effective;  // nominal (x) offset: what the field and tracking use
    std::shared_ptr<Element> element;
    bool boundless = false;  // the field counts outside 0 <= z < length
    double length_mm = 0.0;  // [mm]
  };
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
  };

  std::vector<Element_3d> bpms;
  std::vector<Element_3d> elements;
  Frame s0, s1;                     // entrance and exit planes [mm]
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

  Volume();
  Volume(const Volume &other);
  Volume &operator=(const Volume &other);
  ~Volume() override;

  // --- placement: x, y, z [m] of the reference point, roll, pitch, yaw [rad] about it,
  // reference "entrance", "center" or "exit"
  void add_ref(std::shared_ptr<Element> element, double x, double y, double z, const std::string &reference = "entrance")
  {
    add_ref(std::move(element), x, y, z, 0.0, 0.0, 0.0, reference);
  }
  void add_ref(std::shared_ptr<Volume> volume, double x, double y, double z, const std::string &reference = "entrance")
  {
    add_ref(std::move(volume), x, y, z, 0.0, 0.0, 0.0, reference);
  }
  void add_ref(std::shared_ptr<Lattice> lattice, double x, double y, double z, const std::string &reference = "entrance")
  {
    add_ref(std::move(lattice), x, y, z, 0.0, 0.0, 0.0, reference);
  }
  // places the element itself
  void add_ref(std::shared_ptr<Element> element, double x, double y, double z, double roll, double pitch, double yaw,
               const std::string &reference = "entrance");
  // places the nested volume's elements themselves (its coordinate system at the placement)
  void add_ref(std::shared_ptr<Volume> volume, double x, double y, double z, double roll, double pitch, double yaw,
               const std::string &reference = "entrance");
  // places the lattice's elements themselves along its reference path
  void add_ref(std::shared_ptr<Lattice> lattice, double x, double y, double z, double roll, double pitch, double yaw,
               const std::string &reference = "entrance");
  // The same with clones; the caller's objects are not placed.
  void add(std::shared_ptr<const Element> element, double x, double y, double z, const std::string &reference = "entrance")
  {
    add(std::move(element), x, y, z, 0.0, 0.0, 0.0, reference);
  }
  void add(std::shared_ptr<const Lattice> lattice, double x, double y, double z, const std::string &reference = "entrance")
  {
    add(std::move(lattice), x, y, z, 0.0, 0.0, 0.0, reference);
  }
  void add(std::shared_ptr<const Volume> volume, double x, double y, double z, const std::string &reference = "entrance")
  {
    add(std::move(volume), x, y, z, 0.0, 0.0, 0.0, reference);
  }
  void add(std::shared_ptr<const Element> element, double x, double y, double z, double roll, double pitch, double yaw,
           const std::string &reference = "entrance");
  void add(std::shared_ptr<const Lattice> lattice, double x, double y, double z, double roll, double pitch, double yaw,
           const std::string &reference = "entrance");
  void add(std::shared_ptr<const Volume> volume, double x, double y, double z, double roll, double pitch, double yaw,
           const std::string &reference = "entrance");

  // The entrance frame of something of length L [m] placed with its reference point at
  // (x, y, z) [m] and turned by qz(roll) qy(yaw) qx(pitch) about that point.
  static Frame get_frame_from_placement(double L, double x, double y, double z, double roll, double pitch, double yaw,
                                        const std::string &reference);

  // --- frames
  Frame get_s0() const { return s0; }  // a copy
  Frame get_s1() const { return s1; }
  // Entrance and exit planes: an array (one value: z [m]; seven or more: x, y, z [mm] and the
  // quaternion w, x, y, z as given), z [m] on the axis, a position [m] with roll, pitch, yaw
  // [rad] (qz(roll) qy(yaw) qx(pitch)), a position alone, or the frame of a bunch's centroid
  // path after dt [mm/c] of tracking (dt = 0: where the bunch stands).
  void set_s0(const MatrixNd &m);
  void set_s0(double z) { s0 = Frame(Vector3d(0.0, 0.0, mm_per_m * z)); }
  void set_s0(double x, double y, double z, double roll, double pitch, double yaw);
  void set_s0(double x, double y, double z) { s0 = Frame(mm_per_m * Vector3d(x, y, z)); }
  void set_s0(const Bunch6dT &bunch, double dt) { s0 = get_frame_from_tracking(bunch, dt); }
  void set_s0(const Bunch6dT &bunch) { s0 = get_frame_from_tracking(bunch, 0.0); }
  void set_s1(const MatrixNd &m);
  void set_s1(double z) { s1 = Frame(Vector3d(0.0, 0.0, mm_per_m * z)); }
  void set_s1(double x, double y, double z, double roll, double pitch, double yaw);
  void set_s1(double x, double y, double z) { s1 = Frame(mm_per_m * Vector3d(x, y, z)); }
  void set_s1(const Bunch6dT &bunch, double dt) { s1 = get_frame_from_tracking(bunch, dt); }
  void set_s1(const Bunch6dT &bunch) { s1 = get_frame_from_tracking(bunch, 0.0); }
  void set_s0_from_s1(const Bunch6d &bunch, double L) { s0 = get_frame_from_tracking(s1, bunch, -L); }  // [m]
  void set_s1_from_s0(const Bunch6d &bunch, double L) { s1 = get_frame_from_tracking(s0, bunch, L); }

  // --- element interface
  double get_length() const override;  // [m]
  void set_length(double L) { length = L; }  // [m]; NaN: |s1 - s0|
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
  StaticVector<3> get_static_Efield() const { return static_Efield; }
  StaticVector<3> get_static_Bfield() const { return static_Bfield; }
  void set_static_Efield(double Ex, double Ey, double Ez) { static_Efield = StaticVector<3>(Ex, Ey, Ez); }  // [V/m]
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }  // [T]
  void set_t0(double t0);  // [mm/c] every time-dependent field placed
  void unset_t0();
  std::shared_ptr<Element> clone() const override;
  void accept_(Visitor &v) override;
  void accept_(ConstVisitor &v) const override;
  void accept(Visitor &v);
  void accept(ConstVisitor &v) const;
  bool needs_autophase() const override;
  void autophase(const Particle &particle) override;
  TransportTable track_beam(Beam &beam, bool backward = false) override;
  bool calls_python() const override;

  // --- contents
  void clear();
  size_t size() const { return elements.size(); }
  std::shared_ptr<Element> operator[](int i) const;  // throws std::out_of_range
  std::vector<std::shared_ptr<Element>> get_elements_by_name(const char *pattern) const;
  // True when `volume` is this volume or is held, at any depth, by it.
  bool contains(const Volume *volume) const;

  template <class T> std::vector<std::shared_ptr<T>> get_elements() const;
  template <class T> unsigned long element_count() const;
  std::vector<std::shared_ptr<Bpm>> get_bpms() const;
  std::vector<std::shared_ptr<Corrector>> get_correctors() const;
  std::vector<std::shared_ptr<SBend>> get_sbends() const;
  std::vector<std::shared_ptr<Drift>> get_drifts() const;
  std::vector<std::shared_ptr<RF_Field>> get_rf_elements() const;
  std::vector<std::shared_ptr<Quadrupole>> get_quadrupoles() const;
  std::vector<std::shared_ptr<Multipole>> get_multipoles() const;
  std::vector<std::shared_ptr<Sextupole>> get_sextupoles() const;
  std::vector<std::shared_ptr<Solenoid>> get_solenoids() const;
  std::vector<std::shared_ptr<Screen>> get_screens() const;
  std::vector<std::shared_ptr<Coil>> get_coils() const;
  unsigned long get_nbpms() const;
  unsigned long get_ncorrectors() const;

  // --- misalignment: sigmas dx, dy, dz [mm], droll, dpitch, dyaw [mrad]
  void scatter_elements(const std::string &type, double dx, double dy, double dz, double droll, double dpitch,
                        double dyaw, const std::string &reference = "entrance");
  void scatter_elements(double dx, double dy, double dz, double droll, double dpitch, double dyaw,
                        const std::string &reference = "entrance");
  template <class T>
  unsigned long scatter_elements(double dx, double dy, double dz, double droll, double dpitch, double dyaw,
                                 const std::string &reference = "entrance");
  void align_elements(const std::string &type);
  void align_elements();
  template <class T> unsigned long align_elements();

  // --- tracking
  // Each form tracks a copy; the bunch forms carry a one-bunch train. The s-based forms enter at
  // s0 and return what crossed s1, at S + length.
  Beam track(const Beam &beam);
  Beam track(const Beam &beam, const TrackingOptions &options);
  BeamT track(const BeamT &beam);
  BeamT track(const BeamT &beam, const TrackingOptions &options);
  Bunch6dT track(const Bunch6dT &bunch);
  Bunch6dT track(const Bunch6dT &bunch, const TrackingOptions &options);
  Bunch6d track(const Bunch6d &bunch);
  Bunch6d track(const Bunch6d &bunch, const TrackingOptions &options);
  // Backward in time: dt_mm made negative for the call, positive afterwards.
  BeamT btrack(const BeamT &beam);
  BeamT btrack(const BeamT &beam, const TrackingOptions &options);
  Bunch6dT btrack(const Bunch6dT &bunch);
  Bunch6dT btrack(const Bunch6dT &bunch, const TrackingOptions &options);
  // The time-domain tracker. `final_run` is set only by the closing run of automatic phasing:
  // screens then record nothing and take unset reference times from the crossing.
  BeamT track_beamt(BeamT beam, bool final_run);

  // --- automatic phasing; results Pc [MeV/c] of the probe at s1, NaN when it does not arrive
  double autophase(const Bunch6d &bunch);
  double autophase(const Bunch6d &bunch, const TrackingOptions &options);
  double autophase(const Bunch6dT &bunch);
  double autophase(const Bunch6dT &bunch, const TrackingOptions &options);

  // --- path length and frames from tracking
  double get_path_length(const Bunch6d &bunch);  // [m]
  Frame get_frame_from_tracking(const Bunch6dT &bunch, double dt);  // dt [mm/c]
  Frame get_frame_from_tracking(const Frame &start, const Bunch6d &bunch, double distance);  // [m]
  std::vector<Frame> put_screen_frames(const Bunch6d &bunch, double L, unsigned long n);  // [m]
  std::vector<MatrixNd> get_transport_table_from_screens(const char *format) const;

  // --- results of the last tracking
  Beam get_beam_at_s0() const { return beam_at_s0; }
  Beam get_beam_at_s1() const { return beam_at_s1; }
  Bunch6d get_bunch_at_s0() const { return beam_at_s0.empty() ? Bunch6d() : beam_at_s0[0]; }
  Bunch6d get_bunch_at_s1() const { return beam_at_s1.empty() ? Bunch6d() : beam_at_s1[0]; }
  std::vector<Beam> get_beam_at_screens() const { return beam_at_screens; }
  std::vector<Beam> get_beam_at_tt_screens() const { return beam_at_tt_screens; }
  std::vector<Bunch6d> get_bunch_at_screens() const;
  std::vector<Bunch6d> get_bunch_at_tt_screens() const;
  std::vector<MatrixNd> get_transport_table(const char *format = "%mean_Z %mean_X %mean_Y %emitt_x %emitt_y") const
  {
    return transport_table.get_transport_table(format);
  }
  // One row per lost particle: X [mm], Px [MeV/c], Y, Py, Z, Pz, t_lost [mm/c], mass [MeV/c^2],
  // Q [e], N, id.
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
  // change (radiation) are the particles' own.
  std::pair<std::vector<bool>, std::vector<Bunch6dT>>
  accumulate_forces_over_paths(std::valarray<MatrixNd> &forces, BeamT &beam, const VolumePaths &paths, double dt,
                               double w, const ParticleSelector &selector) const;
  // Sokolov-Ternov relaxation of the spins of the good particles over dt [mm/c] in the summed
  // field at the time of the first bunch.
  void radiative_polarization_step(BeamT &beam, double dt) const;

private:
  std::pair<std::vector<bool>, std::vector<Bunch6dT>>
  gather_collective_forces(std::valarray<MatrixNd> &forces, const BeamT &beam, BeamT *owner, double dt,
                           const ParticleSelector &selector, const VolumePaths *paths, double w) const;
  double phase_elements(const Bunch6dT &bunch, int &unreached);
  void widen_s0_s1(const Frame &entrance, const Frame &exit);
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
