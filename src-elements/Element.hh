// Abstract base of every beam-line element: magnets, field maps, RF structures, monitors and the
// containers Lattice and Volume. It carries what all elements share: a name, an aperture, a
// transverse width and height, the four step counts that drive the stepping of a beam through
// the element, an optional space-charge engine of its own, the attached collective effects, and
// non-owning links to the container that holds it. The defaults make a zero-length, field-free
// element that does not move particles.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <valarray>
#include <vector>

#include "Aperture.hh"
#include "Beam.hh"
#include "CollectiveEffect.hh"
#include "Frame.hh"
#include "MatrixNd.hh"
#include "ParticleSelector.hh"
#include "StaticVector.hh"
#include "TransportTable.hh"
#include "Visitor.hh"

class SpaceCharge;
struct StepActions;
class Frame;
struct ParticleColumns;
class Lattice;
class Volume;

/// Base of every beam-line element (magnets, field maps, RF structures, monitors, Lattice, Volume): name, aperture, width and height, step counts, collective effects and placement.
class Element : public std::enable_shared_from_this<Element> {
public:
  Aperture aperture;
  double half_width;   // [mm]
  double half_height;  // [mm]
  std::string name;
  int nsteps = 1;      // grid intervals of the stepping
  int cfx_nsteps = 0;  // collective-effect kicks
  int sc_nsteps = 0;   // space-charge kicks
  int tt_nsteps = 0;   // transport-table samples
  ParticleSelector cfx_selector;
  std::shared_ptr<SpaceCharge> sc_engine;  // empty: Quolvar::SC_engine serves
  Lattice *parent_lattice = nullptr;       // not owned
  Volume *parent_volume = nullptr;         // not owned
  std::vector<std::shared_ptr<CollectiveEffect>> collective_effects;  // own clones, bound to this
  bool warned_without_cfx_steps = false;  // effects held but cfx_nsteps <= 0: told once per element

  Element();
  explicit Element(size_t nsteps);
  // The one copy of the settings every element shares, used by every clone (append, insert, the
  // copy of a lattice or volume): name, aperture, sizes, the four step counts, the collective-effect
  // selector, the element's own space-charge engine (shared, as set_sc_engine shares it) and
  // clones of the collective effects. Assignment copies the same settings. The links to the
  // lattice or volume that holds an element are never copied: a copy is placed nowhere, and an
  // element assigned to stays where it is.
  Element(const Element &other);
  Element &operator=(const Element &other);

  virtual void track0_initialize(Bunch6d &, bool /*backward*/) {}
  virtual void track0_finalize(Bunch6d &, bool /*backward*/) {}
  virtual void track0_initialize(Beam &beam, bool backward);
  virtual void track0_finalize(Beam &beam, bool backward);
  // Advances one good particle from grid point `from` to grid point `to` of a grid of `nsteps`
  // equal intervals over the element; `thread` is the chunk index of the running parallel loop.
  virtual void track0(Particle &, int /*from*/, int /*to*/, int /*nsteps*/, unsigned long /*thread*/) const {}
  // The passage of a beam through the element. `medium` is what the line tracking the element
  // knows of the medium it belongs to (the depth of the same medium before its entrance), handed
  // to its effects in their calls for this passage alone; MediumContext() for an element on its
  // own. An element with a passage of its own overrides this form, keeps the short one visible
  // (using Element::track_beam) and hands `medium` on to any passage it calls.
  virtual TransportTable track_beam(Beam &beam, bool backward, const MediumContext &medium);
  // The passage of the element on its own, outside any line: no medium before it.
  TransportTable track_beam(Beam &beam, bool backward = false) { return track_beam(beam, backward, MediumContext()); }
  virtual const ParticleSelector &particle_selector_for_collective_effects() const { return cfx_selector; }
  virtual void accept_(Visitor &) = 0;
  virtual void accept_(ConstVisitor &) const = 0;
  /// True when the element must be phased (scaled to the reference particle) before tracking.
  virtual bool needs_autophase() const { return false; }
  /// Phases (scales) the element to the reference particle entering it (x [mm], xp [mrad], t [mm/c], Pc [MeV/c]).
  virtual void autophase(const Particle &) {}
  virtual ~Element() = default;
  /// A new element copying this one with every setting (its own space-charge engine shared, its collective effects cloned and bound to the copy).
  virtual std::shared_ptr<Element> clone() const = 0;
  /// Sets the full transverse width [m] of the element (its extent in a volume); positive, or inf (no bound).
  virtual void set_width(double width);    // [m]
  /// Sets the full transverse height [m] of the element (its extent in a volume); positive, or inf (no bound).
  virtual void set_height(double height);  // [m]
  /// Full transverse width [m].
  virtual double get_width() const { return (half_width + half_width) / mm_per_m; }    // [m]
  /// Full transverse height [m].
  virtual double get_height() const { return (half_height + half_height) / mm_per_m; }  // [m]
  /// Length of the element along the beam [m].
  virtual double get_length() const { return 0.0; }  // [m]
  /// Sets the number n of transport-table samples taken while crossing the element (0: none).
  virtual void set_tt_nsteps(int n) { tt_nsteps = n; }
  /// Sets the number n of space-charge kicks applied while crossing the element (0: none); a negative n raises ValueError.
  virtual void set_sc_nsteps(int n);
  /// Sets the number n of collective-effect kicks applied while crossing the element (0: effects are not applied); a negative n raises ValueError.
  virtual void set_cfx_nsteps(int n);
  /// Sets the number n of integration steps over the element; a negative n raises ValueError.
  virtual void set_nsteps(int n);
  // Field at one element-local point: x, y, z [mm], t [mm/c] -> (E [V/m], B [T]).
  /// Field at an element-local point x, y, z [mm], time t [mm/c]: returns [E, B] with E [V/m] and B [T] (3 components each).
  virtual std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const;
  // Vectorised query: each vector holds either n elements or exactly 1; returns two n x 3 tables.
  /// Field at many points: arrays x, y, z [mm], t [mm/c] (each of length n or 1); returns [E, B], two (n, 3) arrays in [V/m] and [T].
  virtual std::pair<MatrixNd, MatrixNd> get_field(const VectorNd &x, const VectorNd &y, const VectorNd &z,
                                                  const VectorNd &t) const;
  // True when tracking this element runs code of the scripting language (an element, field or
  // effect implemented in Python): its parallel loops must then stay on the calling thread.
  virtual bool calls_python() const;
  // The force tables of the kicks and the scratch of the engines and effects belong to the run
  // (RunScope.hh), which frees them when it ends: what stays is state the physics carries from
  // one call to the next.
  /// Bytes of per-particle buffers that the element, its own space-charge engine and its collective effects (and, for a container, the elements inside) keep between tracking calls.
  virtual size_t held_bytes() const;
#ifndef SWIG
  // An element whose longitudinal field starts or stops abruptly at its faces (z = 0 and z = L)
  // and whose model carries the thin radial fields of that step (FaceKick.hh): end fields of a
  // field element, the ends of a hard-edge solenoid. has_face_fields tells whether it has them
  // with its present settings; face_fields gives the fields just inside a face (the exit's when
  // `exit_face`) on the axis at the time t [mm/c]: Ez [V/m], Bz [T]. Both trackers apply the
  // thin map there: the s-based one at the element's ends, the time-based one where a particle
  // crosses a face.
  virtual bool has_face_fields() const { return false; }
  // The frame that follows the element's own reference path near the point r [mm] of its
  // entrance frame: its z runs along the path there, its origin set back so that a point's z is
  // the distance along the path [mm] and its x, y the offsets from the path. Collective effects
  // act in it, as the s-based tracker's curvilinear frame. A straight element's is its entrance
  // frame (has_curved_path false); a bend's turns with the arc and, past its faces, follows the
  // straight lines out of them.
  virtual bool has_curved_path() const { return false; }
  // [1/m] the curvature h of the s-based tracker's frame in the element's body (1 / rho of its
  // reference arc; 0 for a straight element): a path there runs (1 + h x) ds along the axis.
  virtual double path_curvature() const { return 0.0; }
  virtual Frame path_frame_at(const Vector3d & /*r*/) const { return Frame(); }
  // The point [mm, entrance frame] of the element's own path at the distance s [mm] along it.
  virtual Vector3d path_point_at(double s) const { return Vector3d(0.0, 0.0, s); }
  virtual void face_fields(bool /*exit_face*/, double /*t*/, double &Ez, double &Bz) const { Ez = Bz = 0.0; }
  // A thin element (of length 0) whose lattice map turns the momentum of a particle at its plane
  // and leaves its position and time: a thin multipole, corrector, quadrupole or sextupole, a thin
  // RF cavity. has_thin_map tells whether it is one with its present settings; thin_map applies
  // that map to a particle crossing the plane at the time p.t [mm/c] (its inverse when
  // `backward`), as the s-based tracker applies it, so that the time-based one gives the kick
  // where a particle crosses the plane. A particle the map loses is marked lost.
  virtual bool has_thin_map() const { return false; }
  virtual void thin_map(Particle &p, bool backward) const
  {
    const int N = nsteps > 0 ? nsteps : 1;
    track_particle(p, N, backward, 0);
  }
  // Blocked tracking (ParticleColumns.hh): true when track_columns() can carry a block of
  // particles through the whole element with its present settings, exactly as track_beam() would
  // move each of them, apart from the final aperture test, which the caller makes.
  virtual bool has_column_map() const { return false; }
  // Moves the live particles of the block from grid point 0 to N (N to 0 when backward) of a
  // grid of N equal steps, as track0() does.
  virtual void track_columns(ParticleColumns &, int /*N*/, bool /*backward*/) const {}
  // The columns (ColumnBits of ParticleColumns.hh) that track_columns() with the present settings
  // never changes for a particle that stays good, whatever the particles: the samples inside a run
  // reuse the sums over them (a particle the map loses leaves the sums, whatever its marks).
  virtual unsigned column_map_keeps() const { return 0; }
  // Moves one good particle through the whole element (N steps, backward from N to 0) as
  // track_beam() moves it, the element's entrance and exit effects included, apart from the
  // final aperture test: for the particles that blocked tracking keeps out of the columns.
  virtual void track_particle(Particle &p, int N, bool backward, unsigned long thread) const
  {
    track0(p, backward ? N : 0, backward ? 0 : N, N, thread);
  }
  // Advances the good particles lo <= k < hi of one bunch from grid point `from` to grid point `to`
  // of a grid of `nsteps` equal intervals, as track0() moves each of them (an element that moves
  // several particles at a time overrides it); `thread` is the chunk index of the running loop.
  virtual void track_particles(std::vector<Particle> &particles, size_t lo, size_t hi, int from, int to, int nsteps,
                               unsigned long thread) const;
  // The field at the points j < n of the columns x, y, z [mm] (element frame) where on[j] != 0,
  // at time t [mm/c]: E [V/m] and B [T] into the columns, bit for bit what get_field() gives
  // point by point; the other entries are left as they are. A block of points in one call, so
  // that a field map sets up once and loops over the points without a virtual call each.
  virtual void get_field_columns(size_t n, const double *on, const double *x, const double *y, const double *z,
                                 double t, double *Ex, double *Ey, double *Ez, double *Bx, double *By,
                                 double *Bz) const;
#endif

  /// Sets the element's name.
  void set_name(const std::string &n) { name = n; }
  /// The element's name.
  const std::string &get_name() const { return name; }
#ifndef SWIG
  // The element for messages: its class (a template without its arguments) and its name if it
  // has one, as in "Solenoid 'S1'".
  std::string describe() const;
#endif
  /// Number of integration steps over the element.
  int get_nsteps() const { return nsteps; }
  /// Number of transport-table samples over the element.
  int get_tt_nsteps() const { return tt_nsteps; }
  /// Number of space-charge kicks over the element.
  int get_sc_nsteps() const { return sc_nsteps; }
  /// Number of collective-effect kicks over the element.
  int get_cfx_nsteps() const { return cfx_nsteps; }

  // Half sizes a, b [m]; b = -1 takes a. Kept in mm.
  /// Sets the aperture: half sizes a, b [m] (b = -1 takes a) and shape "circular" (the ellipse through both half sizes), "rectangular" or "none".
  void set_aperture(double a, double b = -1, const char *shape = "circular") { aperture.set_aperture(a, b, shape); }
  /// Sets the horizontal aperture half size a [m].
  void set_aperture_x(double a) { aperture.a = a * mm_per_m; }  // [m]
  /// Sets the vertical aperture half size b [m].
  void set_aperture_y(double b) { aperture.b = b * mm_per_m; }  // [m]
  /// Horizontal aperture half size [m] (-0.001 when unset).
  double get_aperture_x() const { return aperture.a / mm_per_m; }  // [m]; unset reads -0.001
  /// Vertical aperture half size [m].
  double get_aperture_y() const { return aperture.b / mm_per_m; }  // [m]
  /// Sets the aperture shape: "circular" (the ellipse through both half sizes), "rectangular" or "none".
  void set_aperture_shape(const char *shape) { aperture.set_aperture_shape(shape); }
  /// The aperture shape.
  const char *get_aperture_shape() const { return aperture.get_aperture_shape(); }
  /// Area enclosed by the aperture [m^2].
  double get_aperture_area() const { return aperture.get_aperture_area(); }  // [m^2]
  /// True when the transverse point x, y [mm] lies inside the aperture.
  bool is_point_inside_aperture(double x, double y) const { return aperture.is_point_inside_aperture(x, y); }
  /// True when the particle's transverse position lies inside the aperture.
  bool is_particle_inside_aperture(const ParticleT &p) const { return aperture.is_point_inside_aperture(p.X, p.Y); }
  /// True when the particle's transverse position lies inside the aperture.
  bool is_particle_inside_aperture(const Particle &p) const { return aperture.is_point_inside_aperture(p.x, p.y); }

  /// Gives the element its own space-charge engine (shared, not copied); an empty one falls back to the global engine.
  void set_sc_engine(std::shared_ptr<SpaceCharge> engine) { sc_engine = std::move(engine); }
  std::shared_ptr<SpaceCharge> get_sc_engine() const { return sc_engine; }
  // Attaches a clone of the effect, bound to this element; the caller's object is not attached.
  /// Attaches a copy (clone) of the effect, bound to this element; later changes of the caller's object do not reach it.
  void add_collective_effect(std::shared_ptr<CollectiveEffect> effect);
  /// Removes every collective effect attached to the element.
  void clear_collective_effects() { collective_effects.clear(); }
  /// The attached collective effects (the element's own copies, shared).
  std::vector<std::shared_ptr<CollectiveEffect>> get_collective_effects() const { return collective_effects; }
  // Binds every effect of the list to this element (to nothing when it is not shared-owned).
  void bind_collective_effects();

  // Placement operations through the lattice that placed this element (src-lattice/
  // ElementPlacement.cpp): displacements [m], angles [rad], pivot "entrance", "center" or "exit".
  /// Misaligns the element in its lattice: displacements dx, dy, dz [m], angles roll, pitch, yaw [rad] about the pivot reference "entrance", "center" or "exit".
  void set_offsets(double dx, double dy, double dz, double roll = 0.0, double pitch = 0.0, double yaw = 0.0,
                   const std::string &reference = "entrance");
  /// Misaligns the element by a frame (origin [mm], rotation quaternion).
  void set_offsets(const Frame &offset);      // origin [mm], quaternion
  /// Misaligns the element by seven numbers: origin x, y, z [mm] and a rotation quaternion w, x, y, z [1].
  void set_offsets(const MatrixNd &offset);   // the first seven stored values: x, y, z [mm], w, x, y, z
  // Standard deviations [mm] and [mrad]; a new random misalignment replaces the old one.
  /// Random misalignment replacing the previous one: standard deviations of dx, dy, dz [mm] and roll, pitch, yaw [mrad] about the pivot reference.
  void scatter_element(double sigma_dx, double sigma_dy, double sigma_dz, double sigma_roll, double sigma_pitch,
                       double sigma_yaw, const std::string &reference = "entrance");
  /// The element's misalignment frame (origin [mm], rotation).
  Frame get_offsets() const;
  /// Removes the element from the lattice that holds it.
  void remove();
  /// Replaces the element in its lattice by the given one (referenced, not copied).
  void replace_with(std::shared_ptr<Element> element);
  /// Inserts the given element (referenced, not copied) before this one in its lattice.
  void insert_ref(std::shared_ptr<Element> element) { insert_ref(std::move(element), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0); }
  /// Inserts the given element (referenced) before this one, displaced by dx, dy, dz [m] about the pivot reference.
  void insert_ref(std::shared_ptr<Element> element, double dx, double dy, double dz,
                  const std::string &reference = "entrance")
  {
    insert_ref(std::move(element), dx, dy, dz, 0.0, 0.0, 0.0, reference);
  }
  /// Inserts the given element (referenced) before this one, displaced by dx, dy, dz [m] and rotated by roll, pitch, yaw [rad].
  void insert_ref(std::shared_ptr<Element> element, double dx, double dy, double dz, double roll, double pitch,
                  double yaw, const std::string &reference = "entrance");
  /// Inserts a copy of the given element before this one in its lattice.
  void insert(std::shared_ptr<const Element> element) { insert(std::move(element), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0); }
  /// Inserts a copy of the given element before this one, displaced by dx, dy, dz [m] about the pivot reference.
  void insert(std::shared_ptr<const Element> element, double dx, double dy, double dz,
              const std::string &reference = "entrance")
  {
    insert(std::move(element), dx, dy, dz, 0.0, 0.0, 0.0, reference);
  }
  /// Inserts a copy of the given element before this one, displaced by dx, dy, dz [m] and rotated by roll, pitch, yaw [rad].
  void insert(std::shared_ptr<const Element> element, double dx, double dy, double dz, double roll, double pitch,
              double yaw, const std::string &reference = "entrance");
  /// Inserts the given element (referenced, not copied) after this one, displaced by dx, dy, dz [m] and rotated by roll, pitch, yaw [rad].
  void insert_ref_after(std::shared_ptr<Element> element, double dx, double dy, double dz, double roll, double pitch,
                        double yaw, const std::string &reference = "entrance");
  /// Inserts a copy of the given element after this one in its lattice.
  void insert_after(std::shared_ptr<const Element> element)
  {
    insert_after(std::move(element), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  }
  /// Inserts a copy of the given element after this one, displaced by dx, dy, dz [m] about the pivot reference.
  void insert_after(std::shared_ptr<const Element> element, double dx, double dy, double dz,
                    const std::string &reference = "entrance")
  {
    insert_after(std::move(element), dx, dy, dz, 0.0, 0.0, 0.0, reference);
  }
  /// Inserts a copy of the given element after this one, displaced by dx, dy, dz [m] and rotated by roll, pitch, yaw [rad].
  void insert_after(std::shared_ptr<const Element> element, double dx, double dy, double dz, double roll,
                    double pitch, double yaw, const std::string &reference = "entrance");
  /// Position [m] of the element's "entrance", "center" or "exit" along the outermost lattice (NaN when not placed).
  double get_S(const std::string &where = "exit") const;  // [m] along the outermost lattice; NaN unplaced

protected:
  // A step or kick count below 0 describes no schedule: refused on the error channel naming
  // `who` and the value (true: refused, nothing is to change).
  static bool refuse_negative_count(const char *who, int n);
  // True (with one line on the error channel) when a full width or height [m] is not positive: an
  // extent of 0 or less, or NaN, would take the element out of a volume's paths. +inf is no bound.
  static bool refuse_extent(const char *who, double size);
  static constexpr double mm_per_m = 1e3;
#ifndef SWIG
  // True on a thread while a phasing trial tracks the reference particle through an element:
  // its passages take no transport-table samples (their records belong to no run, and a trial
  // that loses the particle would report statistics of nothing).
  static thread_local bool phasing_trial;
#endif
  double lattice_S() const;  // [m] entrance along the outermost lattice that holds the element
  // The clone protocol of the concrete elements: copy, then bind the copy's effects to it.
  template <class T>
  static std::shared_ptr<Element> clone_of(const T &e)
  {
    auto copy = std::make_shared<T>(e);
    copy->bind_collective_effects();
    return copy;
  }

private:
  // The phases of track_beam: the common grid of the passage, the samples and kicks at a grid
  // point, the push of every bunch over one step, the losses at the exit face.
  int prepare_passage(bool with_effects);
  void run_step_actions(Beam &beam, TransportTable &table, int c, int N, double L, bool backward,
                        const StepActions &actions, const MediumContext &medium, bool &warned_no_engine);
  void push_step(Beam &beam, const std::vector<double> &S0, int p, int c, int N, double L, bool backward,
                 double push_share, bool on_caller);
  void lose_at_exit_face(Beam &beam, double L, bool backward) const;
};
