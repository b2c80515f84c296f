// The time each particle spends inside each placed element that carries collective effects,
// gathered between two collective-effect kicks of time-domain tracking, so that a kick applies
// an element's matter or radiation for the path each particle travelled in it: a particle that
// crossed the element within one kick interval gets the whole element, one that grazed an edge
// its share. Over one chunk of steps a particle moves on the chord between its positions at the
// chunk's start and end; the share is the part of that chord inside the element (between its
// entrance and exit faces and within its aperture) times the particle's time of flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Beam.hh"
#include "Frame.hh"
#include "Quolvar.hh"
#include "parallel_for.hh"
#include "Rotation.hh"
#include "StaticVector.hh"

// Calls body(chunk, lo, hi) over [0, n): through the worker pool, or as one chunk on the calling
// thread while the volume holds code that must stay on the interpreter's thread.
template <class F> void run_over(bool on_caller, size_t n, F &&body)
{
  if (n == 0)
    return;
  if (on_caller)
    body(size_t(0), size_t(0), n);
  else
    parallel_for(Quolvar::number_of_threads, size_t(0), n, body);
}

class Volume;

// Only the (particle, element) pairs with time inside since the previous kick are kept: each
// particle has a row of a few slots, sorted by the element's place in the volume's list, and the
// rows of a bunch all widen together when one particle meets more elements in one interval than
// the row holds. Memory then follows the bunch and the elements a particle crosses between two
// kicks, not the number of elements that carry effects.
class VolumePaths {
public:
  struct Share {
    double time = 0.0;    // [mm/c] inside the element since the previous kick, signed like the step
    double moment = 0.0;  // [(mm/c)^2] the times inside weighted by their own time: over `time`,
                          // the mean time at which the particle was inside
    Vector3d where;       // [mm] element frame: the middle of the latest stretch inside
    double when = 0.0;    // [mm/c] the time the particle was there
    Vector3d to_end;      // [mm] element axes: from `where` to the end of the latest stretch inside
    // [mm/c] from the mean time inside to t (signed like the step when t follows it).
    double lag(double t) const { return time != 0.0 ? t - moment / time : 0.0; }
  };

  // Starts the bookkeeping of one tracking call; active when n_cfx != 0 and an element of the
  // volume's list carries effects.
  void reset(const Volume &volume, const BeamT &beam, bool with_kicks);
  bool is_active() const { return active; }
  // Positions at the start of a chunk.
  void begin_chunk(const BeamT &beam, bool on_caller);
  // Adds the time inside over the chunk from t_start to t_end [mm/c].
  void end_chunk(const Volume &volume, const BeamT &beam, double t_start, double t_end, bool on_caller);
  // After a kick: every share starts again from zero.
  void clear_times();
  // The particles of bunch b after the removal of the lost ones: new index i held old map[i].
  void reindex(size_t b, const std::vector<size_t> &map, size_t old_size);
  // Bunch b grew to n particles (created particles join without a share).
  void extend(size_t b, size_t n);

  // [mm/c] the time particle i of bunch b spent inside the elements with effects since the
  // previous kick, summed over them (signed like the step).
  double time_inside(size_t b, size_t i) const;
  // [mm/c] the part of a flight of `flight` [mm/c] along the chord from a to b [mm, volume frame]
  // spent inside the elements with effects, summed over them; t [mm/c] about when it was flown.
  double time_inside_along(const Volume &volume, const Vector3d &a, const Vector3d &b, double flight,
                           double t) const;

  // The share of particle i of bunch b in the element at `entry` of the volume's list; null when
  // it spent no time there since the previous kick.
  const Share *share(size_t entry, size_t b, size_t i) const;

  // The particles of a bunch with a share in each element with effects, in index order: those of
  // the k-th element with effects (in list order) are index[start[k] .. start[k + 1]), its place
  // in the volume's list entries[k].
  struct Crossed {
    std::vector<uint32_t> entries;
    std::vector<size_t> start;
    std::vector<size_t> index;
  };
  // Lists the particles of every bunch from the present shares (before a kick).
  void list_crossed();
  // The lists of bunch b as list_crossed() left them (empty without shares).
  const Crossed &crossed(size_t b) const;

  // Adjacent elements of one medium act as one slab (MediumContext::span): the shares of
  // the particles in a run of them are the first one's, in its frame. The length [mm] of the span
  // the element at `entry` heads (its own length for an element alone, `alone` if unknown), and
  // whether the element heads no span but belongs to the one before.
  double span_mm(size_t entry, double alone) const;
  bool continues_span(size_t entry) const;

  // Whether the point r [mm, volume axes], in the region of the element at `entry` (one with
  // effects and no aperture, whose region has no bound across its axis), belongs instead to a
  // part of the line that comes back across that region: an element whose path runs between the
  // element's faces and passes nearer to r. A line that bends back crosses such regions of its
  // later elements on its way in, where the lattice gives their effects to no particle.
  bool held_by_another(const Volume &volume, size_t entry, const Vector3d &r) const;
  // The same for particle i of bunch b at r: by the stretch of the line it is on (its progress
  // along the line, below) when that is known, else by nearness.
  bool held_by_another(const Volume &volume, size_t entry, size_t b, size_t i, const Vector3d &r) const;

  // Bytes held for the shares and the chunk's start positions.
  size_t bytes() const;

private:
  static constexpr uint32_t no_entry = UINT32_MAX;  // an empty slot (sorts after every entry)
  struct Slot {
    uint32_t entry = no_entry;  // place in the volume's list
    Share share;
  };
  struct Rows {
    size_t width = 1;         // slots per particle
    std::vector<Slot> slots;  // particle i: [i * width, (i + 1) * width)
    Slot *row(size_t i) { return slots.data() + i * width; }
    const Slot *row(size_t i) const { return slots.data() + i * width; }
    size_t size() const { return slots.size() / width; }
  };
  // A share found in a chunk for a particle whose row was full: merged after the row widens.
  struct Spill {
    size_t i;
    Slot slot;
  };

  // The shares `add` (sorted by entry; a slab's elements in one) of a particle whose chord in the
  // chunk runs from r0 to r1 [mm, volume axes], flown from `from` to `to` [mm/c] (t_mid [mm/c]:
  // when a boundless element's field is asked).
  // b, i: the particle (its progress along the line decides the regions stretches share).
  void chord_shares(const Volume &volume, const Vector3d &r0, const Vector3d &r1, double from, double to,
                    double t_mid, bool backward, std::vector<Slot> &add, size_t b, size_t i) const;
  // Adds the chunk's shares `add` (sorted by entry) into a row of `width` slots; false, leaving
  // the row as it was, when they do not fit.
  static bool merge(Slot *row, size_t width, const std::vector<Slot> &add);
  // The slots a row needs to take `add` as well.
  static size_t needed(const Slot *row, size_t width, const std::vector<Slot> &add);
  static void widen(Rows &rows, size_t width);

  // The box that holds an element's region (between its faces, within its aperture) in the
  // volume's axes [mm]: centre and half sizes (+inf where the region is unbounded).
  struct Bounds {
    Vector3d centre, half;
  };
  static Bounds bounds_of(const Volume &volume, uint32_t entry);

  bool active = false;
  std::vector<uint32_t> with_effects;     // places in the volume's list of the elements with effects
  std::vector<uint32_t> head;             // [volume's entry] the first element of its span
  std::vector<double> span;               // [volume's entry] [mm] of the span it heads
  // Whether the entry b continues the medium of the entry a = b - 1 (see span_mm).
  static bool joins(const Volume &volume, size_t a, size_t b);
  std::vector<Bounds> bounds;             // [element with effects]
  // [volume's entry] the elements whose paths come back across its region (held_by_another)
  std::vector<std::vector<uint32_t>> rivals;
  void find_rivals(const Volume &volume);

  // Where each particle is along the line, for the regions that stretches of it share (rivals):
  // the place in the volume's list of the element of a chain of placed elements (each one's
  // entrance on the end of the one before's path) that it entered last and has not left
  // backwards. It is found by nearness where a particle first moves and then changes only when
  // its chord in a chunk crosses the entrance face of the next element forward (or its own
  // backward) within that face's reach: a particle on one stretch is never taken for one on
  // another that passes across it.
  static constexpr int32_t not_placed = -2, off_line = -1;
  bool with_progress = false;                    // some region has rivals
  std::vector<int32_t> successor, predecessor;   // [volume's entry] along its chain; -1 at an end
  std::vector<int32_t> line_head;                // [volume's entry] the first element of its chain
  // [volume's entry] [mm] how far across its entrance face counts for a particle coming from the
  // element before, and for one in it going back
  std::vector<double> face_reach, back_reach;
  std::vector<std::vector<int32_t>> progress;    // [bunch][particle]
  std::vector<std::vector<int32_t>> passed_lo;   // [bunch][particle] the first element of the last chunk
  void find_chains(const Volume &volume);
  int32_t place_by_nearness(const Volume &volume, const Vector3d &r) const;
  // Where a particle that went past the end of the line of the element k comes to at r [mm,
  // volume axes]: the element of another line (or a lone element) whose stretch holds it no
  // farther across than k's end, or k while none does.
  int32_t place_past_line(const Volume &volume, int32_t k, const Vector3d &r) const;
  // Moves particle i of bunch b on along the chain over its chord from r0 to r1 [mm, volume axes].
  void follow_line(const Volume &volume, size_t b, size_t i, const Vector3d &r0, const Vector3d &r1);
  // Whether the share of particle i of bunch b in the element at `entry` (with rivals) is decided
  // by its progress: 1 counted, 0 not, -1 unknown (nearness decides).
  int progress_holds(size_t entry, size_t b, size_t i, bool over_chunk) const;
  std::vector<uint32_t> near;             // the elements with effects a bunch's chords may meet
  std::vector<Crossed> lists;             // [bunch] by list_crossed()
  std::vector<size_t> next;               // list_crossed()'s places being filled
  Crossed no_list;
  std::vector<Rows> per_bunch;            // [bunch]
  std::vector<std::vector<Vector3d>> start;  // [bunch][particle] volume frame [mm]
  std::vector<std::vector<Slot>> found;   // [chunk] one particle's shares in the chunk
  std::vector<std::vector<Spill>> spills; // [chunk]
};

// The part [0, 1] of the chord from a to b (element frame [mm]) that lies inside an element of
// length length_mm (unbounded along z when boundless) and within the aperture; `middle` is the
// middle of that part.
class Aperture;
class Element;
// `u_middle`, when given, receives the place of that middle along the chord (0 at a, 1 at b).
// `field`, when given (a boundless element), narrows the inside to where that element's own
// field acts at the time t [mm/c]: a hard-edge bend's field ends on its pole faces, which no
// slab along z follows, and an effect that stands for time in the field (radiation) counts the
// time there alone.
// `excluded`, when given, takes out of the inside the points (element frame [mm]) it is true for.
double chord_inside(const Vector3d &a, const Vector3d &b, double length_mm, bool boundless, const Aperture &aperture,
                    Vector3d &middle, double *u_middle = nullptr, const Element *field = nullptr, double t = 0.0,
                    const std::function<bool(const Vector3d &)> *excluded = nullptr);

// [rad/mm] How fast the element's own path turns, read from the turn of its frame over a short
// piece of it (a 64th of the element of length length_mm, well within half a turn); 0 for a
// straight element.
double path_turn_rate(const Element &element, double length_mm);

// The impulse of a force that acted on a particle along a stretch of an element's curved path,
// carried to where the particle is at the kick that applies it: the columns give the impulse in
// the volume's axes per unit of each component of the force in the path's frame. Across the
// path, the force at each point turned with the path from there (a bend turns the momentum it
// gave with the rest, and a particle that lost momentum along its velocity bends more in the field
// it still crosses: x' grows by the loss over P times the sine of the turn still ahead); along the
// velocity, the force's work, whose sum a magnetic field keeps.
// The offsets grow likewise: a slope gained at a point turns with the path and the way from there
// adds its offset across the path (the bend's rho sin and rho (1 - cos) of a kick and of a loss),
// which the field ahead of the kick turns into slope in its turn.
struct PathCarry {
  Vector3d col[3];
  Vector3d shift[3];  // [mm] in the volume's axes per unit of impulse over momentum
  Vector3d operator()(const Vector3d &f) const { return col[0] * f[0] + col[1] * f[1] + col[2] * f[2]; }
  Vector3d offset(const Vector3d &f) const { return shift[0] * f[0] + shift[1] * f[1] + shift[2] * f[2]; }
  // [mm] The offset that the force f [MeV/m] standing for `time` [mm/c] gives the particle p,
  // which stands `ahead` [mm] farther along its velocity than the place the carry was taken for:
  // over that way the impulse's slope across the velocity adds its offset.
  Vector3d offset_of(const ParticleT &p, const Vector3d &f, double time, double ahead = 0.0) const;
};
// For the element placed with the rotation `placed` (its entrance axes to the volume's), a
// particle now at `now` [mm, entrance frame] whose stretch inside ran `length` [mm] along the path
// up to the distance s_end [mm] along it (signed like the time: ahead of s_end when tracked back).
// The means over the stretch, and the offsets over the way from each point of it to the particle,
// by Gauss-Legendre's rule on panels of at most a quarter radian of turn, split at the element's
// ends (within 1e-9 of a bend's closed forms).
// `at_now`, when given, is the path's frame for the particle's place (path_frame_after).
PathCarry carry_along_path(const Element &element, double length_mm, const Rotation &placed, const Vector3d &now,
                           double s_end, double length, const Frame *at_now = nullptr);

// The frame of the element's path (length_mm [mm]) for a particle at r [mm, entrance frame] whose
// latest stretch inside ended s_end [mm] along it: past the exit face after a stretch that
// reached it, the exit frame set back by the path's length, however far it flew on. The frame
// the element finds from the place alone takes a point far along the exit's straight line of a
// bend of more than half a turn for one before its entrance (there the two lines cross, and the
// angle about the centre of curvature tells them apart no longer).
Frame path_frame_after(const Element &element, double length_mm, const Vector3d &r, double s_end);

// [MeV/c] The momentum change (volume axes) of particle p, inside a curved element placed by F,
// that a kick moves by d [mm, volume axes] along its path: its momentum turns with the path over
// the way. A place moved back along a bend (a slowing particle's, which the tracking flew at the
// speed the kick before left) is one the field had turned it less at; moved along the straight
// tangent alone, the rest of its orbit would shift sideways by the way times the sine of the turn
// ahead.
Vector3d turn_with_path(const Element &element, const Frame &F, const ParticleT &p, const Vector3d &d);

// For a hard-edge bend, whose exit pole face gives a particle crossing it the thin fringe's
// vertical focusing (volume_faces' pole-face kick), and a particle p that has left it across that
// face since its stretch inside (placed: the bend's entrance frame in the volume's axes; s_end and
// length as for carry_along_path): the face's first-order map of what the carried impulse made of
// the particle where it crossed (its height and its crossing angle: the focusing of the slope the
// effect gave), added to the carry. Nothing for other elements, for a particle still inside, for
// one that crossed the plane beside the face, or tracked back in time.
void carry_across_exit_face(PathCarry &carry, const Element &element, double length_mm, const Frame &placed,
                            const ParticleT &p, double s_end, double length);

// The row [MeV/m over `step` mm/c] along the momentum of particle p that makes the kick by the
// carried row g (standing for `time` mm/c) change |P| by the force's work alone, `work` [MeV/m]
// its part along the velocity where it acted (whose sum a magnetic field keeps): across the
// velocity the carried impulse turned the momentum (the loss bent with the field) and adds no
// length, which the kick's sum P + g would at second order (a loss of 2.4 % bent by half a radian:
// 0.4 % of the loss), nor does the turned part of a force along a velocity with a slope to the
// path (its slope times the sine of the turn: 3e-3 of a loss after 3.5 rad). A carried impulse
// that would turn P by a right angle or more is none a path could give: the row then cancels it
// and leaves the work alone, along P. `turned` [MeV/c], added by the kick besides, turns P with
// the path where a displacement moved the particle (turn_with_path): it adds no length either.
Vector3d length_kept(const ParticleT &p, const Vector3d &g, double time, double step, double work,
                     const Vector3d &turned = Vector3d());

// [MeV/m] The part of the force f along the velocity of the copy c (in its frame).
double work_of(const ParticleT &c, const Vector3d &f);

// Whether the field of `element` acts at r (its frame [mm]) at the time t [mm/c]: not zero and a
// number (a field outside its own aperture is NaN or zero).
bool field_acts_at(const Element &element, const Vector3d &r, double t);

// Two elements with matter whose regions share a volume ("element i ('name') and element j"),
// empty when none do: matter placed twice at one place would act twice on the particles there,
// with neither's density the medium's; a volume refuses to track such a list.
std::string overlapping_matter(const Volume &volume);

// A hard-edge bend whose field region (its sector between the pole faces, unbounded across
// unless a width is set) takes in another stretch of its own line, on its path or within a
// margin of it ("the field of element i ('name'), a bend of a rad, acts on the path of element
// j ..."), empty when none does: a line turned nearly a full turn runs its entrance stretch
// through the bend's sector, where the volume would bend the particles that the lattice lets
// drift; a volume refuses to track such a list.
std::string bend_field_across_line(const Volume &volume, const BeamT &beam, const Frame &start);
