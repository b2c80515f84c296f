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
#include "MatrixNd.hh"
#include "ParticleSelector.hh"
#include "StaticVector.hh"
#include "TransportTable.hh"
#include "Visitor.hh"

class SpaceCharge;
class Frame;
struct ParticleColumns;
class Lattice;
class Volume;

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
  std::valarray<MatrixNd> sc_forces;       // [MeV/m] per bunch; also the scratch of each effect
  std::valarray<MatrixNd> cfx_forces;      // [MeV/m] per bunch, summed over the effects
  Lattice *parent_lattice = nullptr;       // not owned
  Volume *parent_volume = nullptr;         // not owned
  std::vector<std::shared_ptr<CollectiveEffect>> collective_effects;  // own clones, bound to this
  bool warned_without_cfx_steps = false;  // effects held but cfx_nsteps <= 0: told once per element

  Element();
  explicit Element(size_t nsteps);
  Element(const Element &other);
  Element &operator=(const Element &other);

  virtual void track0_initialize(Bunch6d &, bool /*backward*/) {}
  virtual void track0_finalize(Bunch6d &, bool /*backward*/) {}
  virtual void track0_initialize(Beam &beam, bool backward);
  virtual void track0_finalize(Beam &beam, bool backward);
  // Advances one good particle from grid point `from` to grid point `to` of a grid of `nsteps`
  // equal intervals over the element; `thread` is the chunk index of the running parallel loop.
  virtual void track0(Particle &, int /*from*/, int /*to*/, int /*nsteps*/, unsigned long /*thread*/) const {}
  virtual TransportTable track_beam(Beam &beam, bool backward = false);
  virtual const ParticleSelector &particle_selector_for_collective_effects() const { return cfx_selector; }
  virtual void accept_(Visitor &) = 0;
  virtual void accept_(ConstVisitor &) const = 0;
  virtual bool needs_autophase() const { return false; }
  virtual void autophase(const Particle &) {}
  virtual ~Element() = default;
  virtual std::shared_ptr<Element> clone() const = 0;
  virtual void set_width(double width);    // [m]
  virtual void set_height(double height);  // [m]
  virtual double get_width() const { return (half_width + half_width) / mm_per_m; }    // [m]
  virtual double get_height() const { return (half_height + half_height) / mm_per_m; }  // [m]
  virtual double get_length() const { return 0.0; }  // [m]
  virtual void set_tt_nsteps(int n) { tt_nsteps = n; }
  virtual void set_sc_nsteps(int n) { sc_nsteps = n; }
  virtual void set_cfx_nsteps(int n) { cfx_nsteps = n; }
  virtual void set_nsteps(int n) { nsteps = n; }
  // Field at one element-local point: x, y, z [mm], t [mm/c] -> (E [V/m], B [T]).
  virtual std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const;
  // Vectorised query: each vector holds either n elements or exactly 1; returns two n x 3 tables.
  virtual std::pair<MatrixNd, MatrixNd> get_field(const VectorNd &x, const VectorNd &y, const VectorNd &z,
                                                  const VectorNd &t) const;
  // True when tracking this element runs code of the scripting language (an element, field or
  // effect implemented in Python): its parallel loops must then stay on the calling thread.
  virtual bool calls_python() const;
#ifndef SWIG
  // Blocked tracking (ParticleColumns.hh): true when track_columns() can carry a block of
  // particles through the whole element with its present settings, exactly as track_beam() would
  // move each of them, apart from the final aperture test, which the caller makes.
  virtual bool has_column_map() const { return false; }
  // Moves the live particles of the block from grid point 0 to N (N to 0 when backward) of a
  // grid of N equal steps, as track0() does.
  virtual void track_columns(ParticleColumns &, int /*N*/, bool /*backward*/) const {}
  // The columns (ColumnBits of ParticleColumns.hh) that track_columns() with the present settings
  // never changes, whatever the particles: the samples inside a run reuse the sums over them.
  virtual unsigned column_map_keeps() const { return 0; }
  // Moves one good particle through the whole element (N steps, backward from N to 0) as
  // track_beam() moves it, the element's entrance and exit effects included, apart from the
  // final aperture test: for the particles that blocked tracking keeps out of the columns.
  virtual void track_particle(Particle &p, int N, bool backward, unsigned long thread) const
  {
    track0(p, backward ? N : 0, backward ? 0 : N, N, thread);
  }
#endif

  void set_name(const std::string &n) { name = n; }
  const std::string &get_name() const { return name; }
  int get_nsteps() const { return nsteps; }
  int get_tt_nsteps() const { return tt_nsteps; }
  int get_sc_nsteps() const { return sc_nsteps; }
  int get_cfx_nsteps() const { return cfx_nsteps; }

  // Half sizes a, b [m]; b = -1 takes a. Kept in mm.
  void set_aperture(double a, double b = -1, const char *shape = "circular") { aperture.set_aperture(a, b, shape); }
  void set_aperture_x(double a) { aperture.a = a * mm_per_m; }  // [m]
  void set_aperture_y(double b) { aperture.b = b * mm_per_m; }  // [m]
  double get_aperture_x() const { return aperture.a / mm_per_m; }  // [m]; unset reads -0.001
  double get_aperture_y() const { return aperture.b / mm_per_m; }  // [m]
  void set_aperture_shape(const char *shape) { aperture.set_aperture_shape(shape); }
  const char *get_aperture_shape() const { return aperture.get_aperture_shape(); }
  double get_aperture_area() const { return aperture.get_aperture_area(); }  // [m^2]
  bool is_point_inside_aperture(double x, double y) const { return aperture.is_point_inside_aperture(x, y); }
  bool is_particle_inside_aperture(const ParticleT &p) const { return aperture.is_point_inside_aperture(p.X, p.Y); }
  bool is_particle_inside_aperture(const Particle &p) const { return aperture.is_point_inside_aperture(p.x, p.y); }

  void set_sc_engine(std::shared_ptr<SpaceCharge> engine) { sc_engine = std::move(engine); }
  std::shared_ptr<SpaceCharge> get_sc_engine() const { return sc_engine; }
  // Attaches a clone of the effect, bound to this element; the caller's object is not attached.
  void add_collective_effect(std::shared_ptr<CollectiveEffect> effect);
  void clear_collective_effects() { collective_effects.clear(); }
  std::vector<std::shared_ptr<CollectiveEffect>> get_collective_effects() const { return collective_effects; }
  // Binds every effect of the list to this element (to nothing when it is not shared-owned).
  void bind_collective_effects();

  // Placement operations through the lattice that placed this element (src-lattice/
  // ElementPlacement.cpp): displacements [m], angles [rad], pivot "entrance", "center" or "exit".
  void set_offsets(double dx, double dy, double dz, double roll = 0.0, double pitch = 0.0, double yaw = 0.0,
                   const std::string &reference = "entrance");
  void set_offsets(const Frame &offset);      // origin [mm], quaternion
  void set_offsets(const MatrixNd &offset);   // the first seven stored values: x, y, z [mm], w, x, y, z
  // Standard deviations [mm] and [mrad]; a new random misalignment replaces the old one.
  void scatter_element(double sigma_dx, double sigma_dy, double sigma_dz, double sigma_roll, double sigma_pitch,
                       double sigma_yaw, const std::string &reference = "entrance");
  Frame get_offsets() const;
  void remove();
  void replace_with(std::shared_ptr<Element> element);
  void insert_ref(std::shared_ptr<Element> element) { insert_ref(std::move(element), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0); }
  void insert_ref(std::shared_ptr<Element> element, double dx, double dy, double dz,
                  const std::string &reference = "entrance")
  {
    insert_ref(std::move(element), dx, dy, dz, 0.0, 0.0, 0.0, reference);
  }
  void insert_ref(std::shared_ptr<Element> element, double dx, double dy, double dz, double roll, double pitch,
                  double yaw, const std::string &reference = "entrance");
  void insert(std::shared_ptr<const Element> element) { insert(std::move(element), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0); }
  void insert(std::shared_ptr<const Element> element, double dx, double dy, double dz,
              const std::string &reference = "entrance")
  {
    insert(std::move(element), dx, dy, dz, 0.0, 0.0, 0.0, reference);
  }
  void insert(std::shared_ptr<const Element> element, double dx, double dy, double dz, double roll, double pitch,
              double yaw, const std::string &reference = "entrance");
  void insert_ref_after(std::shared_ptr<Element> element, double dx, double dy, double dz, double roll, double pitch,
                        double yaw, const std::string &reference = "entrance");
  void insert_after(std::shared_ptr<const Element> element)
  {
    insert_after(std::move(element), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  }
  void insert_after(std::shared_ptr<const Element> element, double dx, double dy, double dz,
                    const std::string &reference = "entrance")
  {
    insert_after(std::move(element), dx, dy, dz, 0.0, 0.0, 0.0, reference);
  }
  void insert_after(std::shared_ptr<const Element> element, double dx, double dy, double dz, double roll,
                    double pitch, double yaw, const std::string &reference = "entrance");
  double get_S(const std::string &where = "exit") const;  // [m] along the outermost lattice; NaN unplaced

protected:
  static constexpr double mm_per_m = 1e3;
  double lattice_S() const;  // [m] entrance along the outermost lattice that holds the element
  // The clone protocol of the concrete elements: copy, then bind the copy's effects to it.
  template <class T>
  static std::shared_ptr<Element> clone_of(const T &e)
  {
    auto copy = std::make_shared<T>(e);
    copy->bind_collective_effects();
    return copy;
  }
};
