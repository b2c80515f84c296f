// The working state of one call of Volume::track_beamt, and the local particle selectors of
// time-domain tracking. Internal to the volume layer: above the column steps (VolumeBlocks.hh),
// the particle's motion (VolumeEquations.hh) and the step control, below the volume's calls.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Parallel_ODE_Solver.hh"
#include "ParticleSelector.hh"
#include "Quolvar.hh"
#include "Volume.hh"
#include "VolumeBlocks.hh"
#include "VolumeEquations.hh"
#include "VolumePaths.hh"

class SerialScope;

// Good and existing at the time t: t0 <= t <= t1.
class ParticleSelector_exists : public ParticleSelector {
public:
  double t = 0.0;  // [mm/c] the loop keeps it at the current time
  using ParticleSelector::operator();
  bool operator()(const ParticleT &p) const override;
};

// Good and between the planes: z >= 0 in s0 and z <= 0 in s1, each plane within its reach.
class ParticleSelector_is_inside_volume : public ParticleSelector {
public:
  Frame s0, s1;
  PlaneReach reach0, reach1;
  using ParticleSelector::operator();
  bool operator()(const ParticleT &p) const override;
};

class ParticleSelector_exists_in_volume : public ParticleSelector {
public:
  double t = 0.0;
  Frame s0, s1;
  PlaneReach reach0, reach1;
  using ParticleSelector::operator();
  bool operator()(const ParticleT &p) const override;
};

// The inside mark of the collective-effect work copies: t0 == 1.
class ParticleSelector_is_inside_element : public ParticleSelector {
public:
  using ParticleSelector::operator();
  bool operator()(const ParticleT &p) const override { return p.t0 == 1.0; }
};

// The watch-point files of one call: the number of the next one, and whether one could not be
// written (a full disk, a missing folder), after which the call writes no more.
struct WatchPointSeries {
  uint64_t counter = 0;
  bool failed = false;
};

// Writes one watch-point file of the beam (the particles the selector accepts) and raises the
// counter; a failure is reported once for the call (the files that are not written then) and
// tracking goes on.
void write_watch_point(const Volume &volume, WatchPointSeries &series, const BeamT &beam,
                       const ParticleSelector &selector);

// Whether the volume's own effects include radiation, whose spin polarisation then follows
// every collective-effect kick.
bool volume_effects_radiate(const Volume &volume);

// The tracker's constants and small helpers, shared by its files.
namespace volume_tracking {
  // Warns of each bend whose field reaches past its entrance or exit (a pole face turned by E1 or
  // E2, the soft fringe of a half gap) with that face's frame on the plane s0 or s1, naming the
  // bend and the plane (Volume.cpp).
  void warn_of_bends_cut_by_the_planes(const Volume &V);
  // The class and name of an element, as messages name it: "SW_Structure 'linac'", or "an
  // unnamed SW_Structure".
  std::string element_label(const Element &element);
  // How far each of the volume's planes s0 and s1 counts: whole unless the reference path of a
  // line placed in the volume comes back behind s0 or beyond s1 elsewhere than at its ends (a
  // line bent past a right angle); then across within half the nearest distance from the plane's
  // origin at which it does, and deeper than the path goes there (VolumePlaneReach.cpp).
  void plane_reaches(const Volume &V, PlaneReach &reach0, PlaneReach &reach1);
  // True, after an error line naming the plane, when a plane's reach across is so short that the
  // steps it allows (half of it) would number more than 2^24 across the reference length L_ref [mm].
  bool plane_reaches_refused(const PlaneReach &reach0, const PlaneReach &reach1, double L_ref);
  // True when a line placed in the volume runs from the origin of s0 round to the origin of s1
  // (a line that closes on itself ends where it starts when s1 lies on s0).
  bool line_ends_where_it_starts(const Volume &V);
  // How far the plane of a screen (frame F) counts when its records are weighed against losses:
  // whole unless the reference path after the screen comes back behind its plane, or the path
  // before it lies beyond, elsewhere than at the screen; then within half the nearest distance
  // across at which it does, and deeper than the path goes there. Beyond, a point lies where the
  // line runs on: a loss there, downstream along the path, does not contradict a crossing of the
  // screen. Whole also for a plane on no path (the transport table's planes, the monitors').
  PlaneReach screen_reach(const Volume &V, const Frame &F);
  // Points along the reference paths of the lines placed in the volume that turn (none when no
  // line turns), with the direction across the path in its bending plane [mm], [1], at most
  // about max_samples of them (VolumePlaneReach.cpp).
  struct PathSample {
    Vector3d at, across;
  };
  void turning_path_samples(const Volume &V, size_t max_samples, std::vector<PathSample> &samples);
  constexpr double mm_per_m = 1e3;
  constexpr double eV_per_MeV_per_mm = 1e9;  // Q [e] x field [V/m] / 1e9 = force [MeV/mm]
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double crossing_tolerance = 1e4;   // the last refinement step is at most |dt| / 1e4
  constexpr int crossing_min_iterations = 100;  // plus two per step of the chunk
  constexpr double resolved_steps = 4503599627370496.0;  // 2^52: times t + dt stay distinct up to |t| / dt below it
  // [mm/c] (3.3e-21 s) the shortest step and interval accepted: below it the count of steps
  // across any volume has no bound worth waiting for
  constexpr double min_interval = 1e-9;
  constexpr uint64_t max_chunk_steps = uint64_t(1) << 24;  // particle-steps of one chunk (at least 4096 steps)
  constexpr uint64_t max_chunk_length = 10000;              // steps of one chunk at most
  constexpr uint64_t screen_chunk_steps = 4;                // steps of one chunk while screens are placed
  // the most steps across the volume's length that the step resolving its fields may ask of a
  // fixed-step scheme when no step is given (each particle takes about these)
  constexpr double max_resolving_steps = 16777216.0;  // 2^24
  // Progress of a particle while no time limit ends the call (the sizes in units of the
  // volume's reference length L): at the end of each window of 10 L of time it must be nearer
  // to one of the planes than at the end of the window before (to the plane it leaves by, the
  // exit plane, the entrance plane backward; or, turned back, to the plane it came in by, which
  // it leaves through lost), and its path may not exceed 1000 L. A particle that keeps closing
  // in on either, however slowly, goes on; one at rest, moving sideways, or turning or trapped
  // in a field for ever is stopped and marked lost.
  constexpr double stall_window = 10.0;      // [L]
  constexpr double stall_path_budget = 1e3;  // [L]
  // Whether a chunk may run over several transport-table samples (on unless a test compares the
  // tables with those of a chunk per sample).
  extern bool chunks_span_samples;
  // The chunks that ran over several samples, since the library was loaded (a diagnostic).
  extern std::atomic<uint64_t> spanning_chunks_taken;

  // sign: +1, -1, and 0 for 0 and NaN
  inline double sign_of(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

  inline bool is_zero_or_nan(double x) { return x == 0.0 || std::isnan(x); }

  // A state that can be integrated: finite position and momentum and, for a particle whose spin
  // moves (anomalous moment not NaN), a finite moment and spin.
  inline bool integrable(const ParticleT &p)
  {
    if (!Quolvar::all_finite(p.X, p.Y, p.Z, p.Px, p.Py, p.Pz))
      return false;
    const double G = p.anomalous_magnetic_moment;
    return std::isnan(G) || (std::isfinite(G) && std::isfinite(p.Sx) && std::isfinite(p.Sy) && std::isfinite(p.Sz));
  }
}

class VolumeTracker {
public:
  // A crossing recorded on a watched plane: the particle's index in its bunch when recorded (the
  // records' order), its state there, and the particle's own number in the call (`serial`,
  // copied from the particle), to which a later loss is matched, whatever ids the particles share.
  struct Record {
    size_t first = 0;
    Particle second;
    uint64_t serial = 0;
    int8_t from = 0;  // the side of the plane it crossed from (+1: z > 0; 0: behind it as the beam moves)
    Record() = default;
    Record(size_t i, const ParticleT &p, const Particle &r) : first(i), second(r), serial(p.get_serial()) {}
  };
  // A particle (its number in the call, as Record::serial), place [mm] and time [mm/c] where it
  // was lost or came back inside.
  struct LossPlace {
    uint64_t serial;
    Vector3d r;
    double t;
    LossPlace(const ParticleT &p, const Vector3d &where, double when) : serial(p.get_serial()), r(where), t(when) {}
  };
  // A plane whose crossings are recorded (the exit plane, s0 tracking back; a screen): its frame,
  // how far across it counts (its reach: beyond it a point stands on the side `inner`, where the
  // line runs on there) and the sign of z ahead of it as the beam moves. A loss contradicts a
  // record of the same particle made before it (it had not gone on beyond the plane) when it lies
  // on the side the particle crossed from, within the plane's reach, or, where `stops_on_plane`
  // (the exit), on the plane itself.
  struct WatchedPlane {
    const Frame &frame;
    PlaneReach reach;
    double inner, ahead;
    bool stops_on_plane;
    bool contradicts(const LossPlace &loss, const Record &record) const;
  };
  struct Staging {
    std::vector<Record> entrance, exit, screen;
    std::vector<LossPlace> returned;  // back between the planes after a record at the exit plane
  };

  VolumeTracker(Volume &volume, BeamT &beam, bool final_run);
  ~VolumeTracker();
  VolumeTracker(const VolumeTracker &) = delete;
  VolumeTracker &operator=(const VolumeTracker &) = delete;
  BeamT run_call();
  // Whether the call was refused (after its error line): nothing was tracked.
  bool call_refused() const { return refused; }

private:
  Volume &volume;
  BeamT &beam;
  bool final_run;
  bool refused = false;
  bool backward = false;
  bool on_caller = false;  // script code involved: every loop on the calling thread
  std::unique_ptr<SerialScope> serial;
  Frame s0, s1;
  PlaneReach reach0, reach1;  // how far s0 and s1 count
  double t = 0.0;   // [mm/c] the clock of the first bunch
  double dt = 1.0;  // [mm/c] signed step of the phase
  uint64_t K = 1, n_sc = 0, n_cfx = 0, n_tt = 0, n_wp = 0, counter = 0;
  WatchPointSeries wp_series;
  // The steps of a chunk while a screen or plane may be crossed in it (K between chunks), and of
  // one that no particle can cross any in. A long chunk is taken as a run of the short chunks
  // (cut by part_cuts; part_cuts.steps == 0: the chunk is one part) whose starts and ends are
  // part_t [mm/c]; loss_part [bunch][particle] receives the part each loss fell in.
  uint64_t K_near = 1, K_far = 1;
  double path_chord = std::numeric_limits<double>::infinity();  // [mm/c] longest chunk (field_path_chord)
  PartCuts part_cuts;
  std::vector<double> part_t;
  mutable std::vector<std::vector<uint32_t>> loss_part;
  // A long chunk whose parts may cross screens and planes: the column push finds the crossings
  // at the parts' ends ([worker]), and they are recorded part by part after it.
  bool parts_watched = false;
  mutable std::vector<std::vector<PartCrossing>> part_found;
  // Without a time limit a long chunk is taken on trust that a particle stays between the planes
  // at every part's end but the last ([worker][part] where one was): else it is taken again as
  // a short chunk from the state kept before it.
  bool speculative = false;
  uint64_t short_until = 0;  // [steps] short chunks until the step counter reaches it
  // The chunks of a run without screens end every K_far steps from the phase's start (the step
  // counter at grid_from): the kicks, samples, watch-point files and jumps over empty time take
  // place at those ends alone, so that a screen, whose chunks are shorter, moves none of them.
  uint64_t grid_from = 0;
  uint64_t to_grid_end() const { return K_far - (counter - grid_from) % K_far; }
  bool at_grid_end() const { return (counter - grid_from) % K_far == 0; }
  // Whether an output or kick every n steps (0: none) falls due when the step counter reaches c.
  bool due_at(uint64_t n, uint64_t c) const
  {
    return n != 0 && (c - grid_from) % K_far == 0 && c / n != (c - K_far) / n;
  }
  // The sums of the transport-table sample that follows the present chunk, formed by its push
  // ([bunch]) when sums_in_push is set: the chunk ends on a sample, its particles go through the
  // column steps' loop, and nothing but the removal of its losses (which clears the flag) acts on
  // them between the push and the sample.
  mutable std::vector<PushedSums> pushed_sums;
  bool sums_in_push = false;
  void plan_sample_sums();
  void take_sample();
  // The samples a long chunk spans before its last part ([bunch]), while spanning is set: when
  // samples are all that happens between the chunks of a run, a chunk runs over several of them
  // (its parts end on them) and its push forms their sums; broken when one cannot be formed so.
  mutable std::vector<SpannedSamples> spanned;
  bool spanning = false;
  mutable std::atomic<bool> span_broken{false};
  bool spans_columns(double end);
  void plan_spanned_samples();
  bool spanned_samples_hold() const;
  void take_spanned_samples();
  mutable std::vector<std::vector<char>> inside_at_part;
  BeamT kept_beam;
  std::vector<std::vector<int8_t>> kept_plane_flags;
  std::vector<std::vector<std::vector<int8_t>>> kept_screen_flags;
  bool emission = false, has_radiation = false, warned_no_engine = false;
  mutable std::atomic<bool> error_flag{false};
  bool integration_failed = false;  // a chunk's integration failed: the call ends after its phase
  // The first particle of the beam (bunch, then index) whose integration failed, and where.
  struct IntegrationFailure {
    size_t bunch = SIZE_MAX, index = 0;
    int id = 0, status = 0;
    double t = 0.0, X = 0.0, Y = 0.0, Z = 0.0;  // [mm/c], [mm]
  };
  mutable std::mutex failure_mutex;
  mutable IntegrationFailure first_failure;
  // The first failure's place in the beam, (bunch << 40) | index (UINT64_MAX: none): a failure
  // ends the call, so the workers skip every particle after it in the beam; those before it are
  // integrated still, so that the failure reported is the first of the beam at any thread count.
  static constexpr int failure_bunch_shift = 40;
  mutable std::atomic<uint64_t> failure_at{UINT64_MAX};
  static uint64_t beam_place(size_t b, size_t idx) { return (uint64_t(b) << failure_bunch_shift) | uint64_t(idx); }
  bool after_failure(size_t b, size_t idx) const
  {
    return beam_place(b, idx) > failure_at.load(std::memory_order_relaxed);
  }
  void note_failure(const ParticleT &p, size_t b, size_t idx, double t_reached, int status) const;
  void report_failure() const;
  struct Saved {
    double t_max, t_min, tt, sc, cfx;
  } saved{};
  bool options_changed = false;
  bool list_taken = false;
  std::vector<Volume::Element_3d> saved_elements;
  Parallel_ODE_Solver step_solver, cross_solver;
  std::vector<std::unique_ptr<VolumeODEParams>> params_list, cross_params_list;
  std::vector<Volume::SCREEN> screens;
  size_t n_tt_screens = 0, n_element_screens = 0;
  std::vector<std::unique_ptr<Screen>> temporary_screens;  // one per monitor, owned by the call
  // the sides of the planes and screens, [bunch][particle] and [screen][bunch][particle]; the
  // push of a long chunk updates those of its particles
  mutable std::vector<std::vector<int8_t>> plane_flags;
  // Progress of the particles while no time limit ends the call: the position, the distances to
  // the plane it leaves by and to the plane it came in by, and the time at the start of the
  // current window (NaN time: not started), and the path of the windows before.
  struct Progress {
    double X = 0.0, Y = 0.0, Z = 0.0;  // [mm]
    double ahead = 0.0;                // [mm]
    double behind = 0.0;               // [mm]
    double path = 0.0;                 // [mm]
    double t_start = std::numeric_limits<double>::quiet_NaN();  // [mm/c]
  };
  std::vector<std::vector<Progress>> progress;  // [bunch][particle]
  // [mm/c] the step each particle's adaptive driver reached, kept from chunk to chunk (NaN: none
  // yet); each worker writes the entries of its own particles
  mutable std::vector<std::vector<double>> step_sizes;  // [bunch][particle]
  // The states of each particle from which the crossings of the present chunk are searched: at
  // the chunk's start, and at the start of the step in which it first changed sides of the exit
  // plane (or, before that, of the entrance plane) when the push watched the planes. Each worker
  // writes the entries of its own particles.
  using ChunkStart = CrossingStart;
  mutable std::vector<std::vector<ChunkStart>> chunk_start, step_start;  // [bunch][particle]
  double chunk_t = 0.0;  // [mm/c] the time at the start of the present chunk
  double L_ref = 1.0;     // [mm] the volume's reference length
  uint64_t n_stalled = 0;  // particles stopped for lack of progress in this call
  // Whether each particle has stood between the planes (at the call's start, or at the end of a
  // chunk before it left them), [bunch][particle]: tracking forward, one that then leaves through
  // the entrance plane went back out of the volume and is out of the run; one that never entered
  // (a beam given upstream of the entrance) is only recorded there.
  mutable std::vector<std::vector<int8_t>> entered;
  mutable std::atomic<uint64_t> n_back_out{0};  // particles lost going back out through s0 in this call
  bool goes_back_out(size_t b, size_t i) const;
  void mark_entered(size_t b, size_t from);  // the particles from `from` on of bunch b: between the planes now
  void lose_on_entrance(ParticleT &p, const Particle &r) const;
  mutable std::vector<std::vector<std::vector<int8_t>>> screen_flags;
  std::vector<std::vector<Record>> entrance_records, exit_records;         // [bunch]
  std::vector<std::vector<std::vector<Record>>> screen_records;           // [screen][bunch]
  std::vector<PlaneReach> screen_reaches;                                  // [screen]
  // Each particle's own number in the call (ParticleT's serial): the particles given, in order,
  // then those the effects create, as they join their bunch.
  uint64_t next_serial = 0;
  void number_particles(std::vector<ParticleT> &particles);
  std::vector<Staging> staging;                                            // [worker]
  std::valarray<MatrixNd> cfx_forces;
  // One schedule of kicks (space charge, or the collective effects): kick k stands for the time
  // from the middle of the interval before it to the middle of the interval after it, so that
  // the kicks of a phase add up to the time that elapsed, whatever the chunks, the intervals
  // and the end of the phase. Each kick pays the rest of the interval behind it (what the kick
  // before did not already apply) and half of the interval ahead, up to the next kick as foreseen
  // now; the kick that closes a phase pays only the rest behind.
  struct KickClock {
    double t_last = 0.0;  // [mm/c] time of the previous kick
    double ahead = 0.0;   // [mm/c] signed like dt: the part after it that the previous kick applied
  };
  KickClock sc_clock, cfx_clock;
  // One kick at the present time: it applies the forces from `from` to `to` [mm/c] (the times up
  // to which the kick before and this one stand), `time` = to - from, signed like dt; `last` is
  // the time of the kick before (the present time for the first kick of a phase), `next` the
  // time of the next kick as foreseen (the present time for the kick that closes a phase).
  struct KickWindow {
    double from = 0.0, to = 0.0, time = 0.0, last = 0.0, next = 0.0;
    double share(const ParticleT &p, bool forward) const;
  };
  MatrixNd sc_scaled;  // work table of the space-charge kick
  // The space-charge forces of a bunch: the engine's over its core, and pair sums with the few
  // particles far from it (VolumeStrays.cpp), which the mesh does not span.
  void sc_forces_of(MatrixNd &F, const Bunch6dT &bunch);
  std::vector<size_t> strays_of(const Bunch6dT &bunch) const;
  mutable struct {
    std::vector<size_t> present;
    std::vector<double> values;
    std::vector<char> is_stray;
    Bunch6dT core;
  } stray_scratch;
  // [MeV/m] the forces of the latest kick of each schedule (space charge; the volume's own
  // effects), one N x 3 table per bunch, kept in step with the bunch through loss removals
  std::vector<MatrixNd> sc_forces;
  std::valarray<MatrixNd> cfx_own_forces;
  VolumePaths paths;  // time of each particle inside each element with effects since the last kick
  ParticleSelector sel_all;
  ParticleSelector_exists sel_exists;
  ParticleSelector_is_inside_volume sel_inside;
  ParticleSelector_exists_in_volume sel_exists_inside;

  template <class F> void run(size_t n, F &&body);
  const ParticleSelector &tt_selector() const;
  void set_time(double t);
  void step_body(Bunch6dT &bunch, size_t worker, size_t first, size_t last) const;
  ChunkSteps chunk_steps_of(size_t b, size_t worker, const VolumeFieldView &fields, PartWatch &watch) const;
  void drive_one(ParticleT &p, size_t b, size_t idx, size_t worker, CrossingStart *starts) const;
  // plane: 0 / 1 for the entrance / exit plane, -1 for a screen
  Particle refine_crossing(const ParticleT &p, const Frame &F, int8_t from, size_t b, size_t i, int plane,
                           size_t worker, bool *reached = nullptr) const;
  // The chunk (or the part of a long chunk) a crossing was found at the end of: the particle's
  // state and time at its start (null: none), its end and start times [mm/c], its steps.
  struct CrossingChunk {
    const ChunkStart *start;
    double t_end, t_start;
    uint64_t steps;
    bool from_cathode = false;  // the particle's bunch is emitted from a cathode (emission_time)
  };
  Particle refine_crossing(const ParticleT &p, const Frame &F, int8_t from, const CrossingChunk &c, size_t worker,
                           bool *reached = nullptr) const;
  void screen_record(size_t k, size_t i, const ParticleT &p, const Particle &r, int8_t from,
                     std::vector<Record> &list) const;
  void record_part_crossings(uint32_t part, const std::vector<std::vector<size_t>> *moved);
  bool chunk_loses_none() const;
  Particle crossing_record(const ParticleT &p, const Frame &F, const double y[10], double tau, double lifetime,
                           bool *reached) const;
  bool takes_part(const ParticleT &p) const;
  void record_plane_crossings(size_t b, size_t worker, size_t first, size_t last);
  void record_screen_crossings(size_t k, size_t b, size_t worker, size_t first, size_t last);
  void init_screen_sides();
  void extend_screen_sides(const std::vector<Bunch6dT> &created);
  void sc_kick(const KickWindow &k);
  void cfx_kick(const KickWindow &k);
  double next_kick_time(uint64_t n, uint64_t steps_in_phase, uint64_t total, bool limit_finite) const;
  KickWindow kick_time(KickClock &clock, bool closing, double t_next) const;
  void settle_record(Particle &r, size_t b, size_t i, const Frame &F) const;
  // Records made since the latest collective-effect kick. The elements' effects act at the next
  // kick for each particle's time inside them since the kick before; the record takes the part
  // of that impulse for the time inside before its crossing.
  struct PendingRecord {
    std::vector<Record> *list;
    size_t pos;
    size_t b, i;          // the bunch, and the particle's present index in it
    const Frame *frame;
    double before = 0.0;  // [mm/c] time inside the elements with effects before the crossing
    double total = 0.0;   // [mm/c] the same up to the kick
  };
  std::vector<PendingRecord> pending_records;
  void add_pending(std::vector<Record> &list, size_t from, size_t b, const Frame &frame);
  bool crossing_taken_back(const PendingRecord &q, const std::valarray<MatrixNd> &shifts);
  // The times inside the elements are taken over the chunks of a run without screens (from t_grid
  // [mm/c], the clock where the present one began), as the kicks are: a screen's shorter chunks
  // leave them open (paths_closed false), and the records made in them wait, by list from the
  // first new one, for the chunk's end.
  double t_grid = 0.0;
  bool paths_closed = true;
  std::vector<std::pair<std::vector<Record> *, size_t>> records_waiting;
  void settle_element_effects(double dt_c, double w);
  void move_across_stretches(size_t b);
  // The time [mm/c] by which move_back_to_entrance() drifts the beam back (0: none).
  double time_back_to_entrance() const;
  void move_back_to_entrance();
  bool another_chunk(bool limit_finite, uint64_t steps_in_phase, uint64_t total) const;
  // Whether the good particle p, started and not yet ended, is on its way in: before the entrance
  // moving towards it (beyond the exit moving back, backward), at any distance.
  bool on_its_way_in(const ParticleT &p) const;
  // Removes the lost particles; those of `held` ([bunch][particle], when given) are kept for a
  // later part. `maps` (when given) receives each bunch's new-to-old index map (empty: unchanged).
  void remove_losses(const std::vector<std::vector<char>> *held = nullptr,
                     std::vector<std::vector<size_t>> *maps = nullptr);
  void remove_losses_in_parts();
  void stop_stalled();

  void progress_line(int phase) const;
  double progress_done() const;
  bool own_bar = false;  // the phase draws the volume's own progress bar
  void progress_inside_lattice() const;
  std::vector<Bunch6d> collect_screen_bunches(std::vector<std::vector<Record>> &records, double S) const;
  void restore_elements();
  void restore_options();

  // The phases of run_call (VolumeTracking.cpp). One phase of the call (the emission or
  // absorption phase, or the rest): its far time limit, the steps it spans and has taken, and
  // whether another chunk follows.
  struct PhaseRun {
    double limit = 0.0;  // [mm/c] t_max_mm forward, t_min_mm backward
    bool limit_finite = false;
    double span = 0.0;    // [mm/c] limit - t at the phase's start; 0 without a limit
    bool behind = false;  // the limit lies behind the beam: the phase takes no step
    uint64_t total = 0;   // steps up to the limit
    uint64_t steps = 0;   // steps taken in the phase
    bool more = true;     // another chunk follows
  };
  // The progress display of a phase (verbosity > 0), drawn as the lattice draws it: a bar on a
  // terminal, a plain line every 5 per cent elsewhere. The fraction done is that of the phase's
  // steps when it runs to a time limit, else that of its particles that have finished.
  size_t progress_particles = 0;          // particles still to track when the phase started
  // The share of the phase shown last: the display never goes back (particles a cathode emits
  // later, or that come back between the planes, raise the count still to track).
  mutable double progress_shown = 0.0;
  const PhaseRun *progress_phase = nullptr;  // the phase under way
  size_t particles_running() const;
  void progress_start(int phase);
  size_t n_workers = 1;  // workers of the call: parameter records, drivers, staging lists
  std::vector<gsl_odeiv2_system> systems, cross_systems;          // [worker] the drivers point at them
  double dt_emission = std::numeric_limits<double>::quiet_NaN();  // [mm/c] the emission phase's step
  bool start_call();
  void warn_idle_kicks() const;
  bool start_time_refused() const;
  // True, after an error line, when the beam stands on the plane it starts on (s0; s1 going
  // back) beyond the part of the plane that counts (a line that comes back to that plane: one
  // that closes on itself, or nearly, or winds past a turn): its particles could not be told
  // from those coming back along the line.
  bool closing_line_refused() const;
  void set_up_integrators();
  void set_up_records();
  int start_emission();
  void emission_step_for_intervals();
  PhaseRun phase_limit() const;
  bool run_phase(int phase, PhaseRun &ph);
  void resume_after_closing_kick(PhaseRun &ph);
  void skip_empty_time(PhaseRun &ph);
  bool flies_free(double tau) const;
  bool space_charge_negligible(double tau) const;
  double time_to_first_decay() const;
  void fly_free(double next);
  void close_kicks();
  void open_kicks(const PhaseRun &ph);
  bool schedule_phase(PhaseRun &ph);
  // The step [mm/c] of the reversible fixed-step schemes to a finite limit (see the source).
  double reversible_step(const PhaseRun &ph, double step) const;
  uint64_t chunk_steps(uint64_t total, double L_mm, bool near_screens = true) const;
  double field_resolving_step() const;
  double scales_resolving_step() const;
  double field_path_chord() const;
  static bool meets_box(const FieldBoxes::Box &b, const std::vector<Vector3d> &way);
  // [mm/c] the longest and the shortest period of the elements' oscillating fields (+inf: none)
  std::pair<double, double> field_periods() const;
  bool resolving_steps_refused(double resolving, double L_mm) const;
  void start_kicks(const PhaseRun &ph);
  bool step_chunk(int phase, PhaseRun &ph);
  uint64_t chunk_length(const PhaseRun &ph);
  uint64_t spanning_chunk(const PhaseRun &ph);
  bool takes_columns(const ParticleT &p, double end) const;
  uint64_t near_chunk(const PhaseRun *ph = nullptr) const;
  uint64_t unlimited_chunk(uint64_t n, uint64_t last) const;
  void push_chunk();
  bool chunk_kept_whole() const;
  void plan_parts();
  void record_crossings();
  void kick_and_output(const PhaseRun &ph);
  bool next_phase(int &phase);
  void finish_call();
  void publish_records();
  // Where each particle left the run lost, per bunch: a record at the exit plane or a screen that
  // such a particle made before it was lost behind that plane is taken back, and so is a record at
  // the exit plane of a particle that came back between the planes (returns), so that no particle
  // is both recorded beyond a plane and lost before it, nor recorded twice at the exit.
  std::vector<std::vector<LossPlace>> loss_places, returns;
  void drop_records_of_losses();
};

// The body over [0, n) in chunks of the worker pool, every chunk on the calling thread while
// script code is involved.
template <class F> inline void VolumeTracker::run(size_t n, F &&body)
{
  run_over(on_caller, n, body);
}
