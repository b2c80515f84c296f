// The collective effects of an element (or of the volume itself) run on the work copies of one
// gathering of collective forces; their forces, created particles and changed spins are taken
// back to the beam's particles in the volume's axes.
#include <algorithm>
#include <cmath>

#include "Quolvar.hh"
#include "VolumeForceGathering.hh"
#include "VolumePaths.hh"
#include "VolumeTracking.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace volume_gathering {
namespace {
  // An effect's force tables: one per bunch, each with one row per particle and three columns.
  // Any other shape is the effect's fault, which would drop or misplace forces: an error line
  // and the library's exception, as in a lattice's kicks.
  void check_forces(const std::valarray<MatrixNd> &forces, const BeamT &beam)
  {
    if (forces.size() != beam.size()) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "a collective effect returned " << forces.size() << " force tables for a beam of "
          << beam.size() << " bunches\n";
      throw Quolvar::EXCEPTION(1);
    }
    for (size_t b = 0; b < beam.size(); ++b)
      if (size_t(forces[b].rows()) != beam[b].size() || forces[b].cols() != 3) {
        Quolvar::error(Quolvar::ErrorKind::Argument)
            << "a collective effect returned a force table of " << forces[b].rows() << " x "
            << forces[b].cols() << " for a bunch of " << beam[b].size() << " particles\n";
        throw Quolvar::EXCEPTION(1);
      }
  }

  // The rotation from the frame of copy i of bunch b to the volume's axes.
  const Rotation &copy_turn(const ForceGathering &G, const Frame &F, size_t b, size_t i)
  {
    return G.on_path ? G.turns[b][i] : F.rotation;
  }

  // The impulse in the volume's axes of the force f of copy i of bunch b in its frame (F's when
  // the pass does not follow a path), per unit of the time it stands for.
  Vector3d carried(const ForceGathering &G, const Frame &F, size_t b, size_t i, const Vector3d &f)
  {
    return G.on_path ? G.carries[b][i](f) : F.rotation * f;
  }

  // Adds the momentum change dP [MeV/c, volume axes] to the row of particle i of bunch b, which
  // the kick applies over `step` [mm/c], and keeps it for the sum of the element's forces, which
  // keeps |P| with it (take_move).
  void add_turn(ForceGathering &G, size_t b, size_t i, const Vector3d &dP, double step)
  {
    constexpr double m_per_mm = 1e-3;
    if (step == 0.0)
      return;
    for (int c = 0; c < 3; ++c)
      G.forces[b](Eigen::Index(i), c) += dP[c] / (step * m_per_mm);
    MatrixNd &kept = G.ws.path_moves[b];
    for (int c = 0; c < 3; ++c)
      kept(Eigen::Index(i), c) += dP[c];
  }

  // What the element's displacements did to particle i of bunch b on a curved path (add_turn,
  // take_shifts), handed over once to the sum of its forces.
  struct PathMove {
    Vector3d turn;       // [MeV/c] volume axes
    double along = 0.0;  // [mm] the displacement along the velocity
  };
  PathMove take_move(ForceGathering &G, size_t b, size_t i)
  {
    PathMove m;
    if (b >= G.ws.path_moves.size() || Eigen::Index(i) >= G.ws.path_moves[b].rows())
      return m;
    MatrixNd &kept = G.ws.path_moves[b];
    const Eigen::Index k = Eigen::Index(i);
    m.turn = Vector3d(kept(k, 0), kept(k, 1), kept(k, 2));
    m.along = kept(k, 3);
    kept.row(k).setZero();
    return m;
  }

  constexpr double lag_rounding = 1e-9;  // of the time inside: a stretch that ends at the kick

  // The displacements the effect drew on the copies across the stretches their times stand for,
  // turned into the volume's axes by F and added to ws.shifts; a fourth column (the delays of
  // stops [mm/c]) is added as it stands. On a curved path, one still inside turns with it
  // (turn_with_path, over the kick's `step`).
  void take_shifts(ForceGathering &G, CollectiveEffect &effect, const Element &element, const Frame &F, bool compact,
                   double step)
  {
    Volume::CFX_Workspace &ws = G.ws;
    const BeamT &copies = compact ? ws.compact : ws.copies;
    for (size_t b = 0; b < G.nb; ++b) {
      MatrixNd &d = ws.effect_shift;
      if (!effect.take_displacements(d, copies[b]) || size_t(d.rows()) != copies[b].size() ||
          (d.cols() != 3 && d.cols() != 4))
        continue;
      MatrixNd &out = ws.shifts[b];
      if (out.rows() == 0)
        out = MatrixNd::Zero(Eigen::Index(G.beam[b].size()), 4);
      const bool delays = d.cols() == 4;
      const std::vector<double> &times = compact ? ws.compact_times[b] : ws.times[b];
      const std::vector<double> &lags = compact ? ws.compact_lags[b] : ws.lags[b];
      if (G.on_path) {
        ws.path_moves.resize(G.nb);
        if (size_t(ws.path_moves[b].rows()) != G.beam[b].size())
          ws.path_moves[b] = MatrixNd::Zero(Eigen::Index(G.beam[b].size()), 4);
      }
      auto add = [&](size_t k, size_t i) {
        const Rotation &R = copy_turn(G, F, b, k);
        const Vector3d s = R * Vector3d(d(Eigen::Index(k), 0), d(Eigen::Index(k), 1), d(Eigen::Index(k), 2));
        for (int c = 0; c < 3; ++c)
          out(Eigen::Index(i), c) += s[c];
        if (G.on_path)
          ws.path_moves[b](Eigen::Index(i), 3) += work_of(G.beam[b].get_particles()[i], s);
        // (inside at the kick: the stretch ends there, its mean time half its time before)
        if (G.on_path && k < times.size() && k < lags.size() &&
            std::fabs(lags[k]) <= 0.5 * std::fabs(times[k]) * (1.0 + lag_rounding))
          add_turn(G, b, i, turn_with_path(element, F, G.beam[b].get_particles()[i], s), step);
        if (delays)
          out(Eigen::Index(i), 3) += d(Eigen::Index(k), 3);
      };
      if (compact) {
        const std::vector<size_t> &places = ws.places[b];
        run_over(G.on_caller, places.size(), [&](size_t, size_t lo, size_t hi) {
          for (size_t k = lo; k < hi; ++k)
            add(k, places[k]);
        });
        continue;
      }
      const auto &cp = copies[b].get_particles();
      over_touched(G, b, cp.size(), [&](size_t i) {
        if (cp[i].t0 == 1.0)
          add(i, i);
      });
    }
  }

  // On a curved path, the offset the impulse of copy k of bunch b gives particle i by now, added
  // to the displacements the kick moves the particles by (PathCarry::offset_of), `along` [mm]
  // farther along its velocity than the tracking took it.
  void add_path_offset(ForceGathering &G, size_t b, size_t k, const ParticleT &p, size_t i, const Vector3d &f,
                       double time, double along)
  {
    const Vector3d d = G.carries[b][k].offset_of(p, f, time, along);
    for (int c = 0; c < 3; ++c)
      G.ws.shifts[b](Eigen::Index(i), c) += d[c];
  }

  // The displacements of bunch b, ready for the offsets a curved path gives.
  void start_shifts(ForceGathering &G, size_t b)
  {
    MatrixNd &out = G.ws.shifts[b];
    if (out.rows() == 0)
      out = MatrixNd::Zero(Eigen::Index(G.beam[b].size()), 4);
  }

  // Adds the summed table of the copies marked inside to the results: turned into the volume's
  // axes by F when `turn`, scaled by the time each copy stands for over `step` when `per_copy`,
  // else by `scale`.
  void scatter_forces(ForceGathering &G, const Frame &F, bool turn, bool per_copy, double step, double scale)
  {
    const Volume::CFX_Workspace &ws = G.ws;
    const bool offsets = G.on_path && turn && per_copy;
    for (size_t b = 0; b < G.nb; ++b) {
      if (b >= ws.element_forces.size() || size_t(ws.element_forces[b].rows()) != G.beam[b].size() ||
          ws.element_forces[b].cols() != 3)
        continue;
      const MatrixNd &ef = ws.element_forces[b];
      MatrixNd &out = G.forces[b];
      const auto &cp = ws.copies[b].get_particles();
      const auto &real = G.beam[b].get_particles();
      const std::vector<double> &times = ws.times[b];
      if (offsets)
        start_shifts(G, b);
      over_touched(G, b, cp.size(), [&](size_t i) {
        if (cp[i].t0 != 1.0)
          return;
        const Vector3d f(ef(Eigen::Index(i), 0), ef(Eigen::Index(i), 1), ef(Eigen::Index(i), 2));
        const Vector3d g = turn ? carried(G, F, b, i, f) : f;
        const double k = per_copy ? times[i] / step : scale;
        const PathMove moved = offsets ? take_move(G, b, i) : PathMove();
        const Vector3d kept =
          offsets && i < real.size() ? length_kept(real[i], g, times[i], step, work_of(cp[i], f), moved.turn)
                                     : Vector3d();
        for (int c = 0; c < 3; ++c)
          out(Eigen::Index(i), c) += g[c] * k + kept[c];
        if (offsets && i < real.size())
          add_path_offset(G, b, i, real[i], i, f, times[i], moved.along);
      });
    }
  }

  // The spin of the copy c, where the effects changed it (radiation relaxes spins), becomes the
  // particle p's own, turned back from the element's frame F into the volume's axes; a particle
  // without spin, or whose spin the effects left alone, keeps its bits.
  void take_spin(const ParticleT &c, ParticleT &p, const Frame &F)
  {
    if (std::isnan(p.anomalous_magnetic_moment))
      return;
    const Vector3d before = Vector3d(p.Sx, p.Sy, p.Sz) / F.rotation;
    if (before[0] == c.Sx && before[1] == c.Sy && before[2] == c.Sz)
      return;
    const Vector3d S = F.rotation * Vector3d(c.Sx, c.Sy, c.Sz);
    p.Sx = S[0], p.Sy = S[1], p.Sz = S[2];
  }
}

  // Calls the effects of `element` on the work copies (over each copy's own time when
  // `per_copy`, else over `step`), checks each table's shape and sums them into
  // ws.element_forces; returns what each effect created (none when no effect ran).
  // With `compact`, on the compact copies instead, through the form that knows their places.
  // Over each copy's own time, the displacements the effects draw across the copies' stretches
  // are gathered too, turned by F.
  std::vector<BeamT> run_effects(ForceGathering &G, const Element &element, bool per_copy, double step, const Frame &F,
                                 bool compact)
  {
    Volume::CFX_Workspace &ws = G.ws;
    const BeamT &copies = compact ? ws.compact : ws.copies;
    static const std::vector<std::vector<double>> common;  // every copy over `step`
    std::vector<BeamT> created;
    created.reserve(element.collective_effects.size());
    for (const auto &effect : element.collective_effects) {
      if (!effect || !in_group(G, *effect))
        continue;
      const bool first = created.empty();
      std::valarray<MatrixNd> &target = first ? ws.element_forces : ws.effect_forces;
      if (compact)
        created.push_back(effect->compute_force_in_medium(target, copies, per_copy ? ws.compact_times : common, step,
                                                          G.inside, &G.places, per_copy ? &ws.compact_lags : nullptr,
                                                          G.medium));
      else if (per_copy)
        created.push_back(
          effect->compute_force_in_medium(target, copies, ws.times, step, G.inside, nullptr, &ws.lags, G.medium));
      else
        created.push_back(effect->compute_force(target, copies, step, G.inside));
      check_forces(target, copies);
      if (per_copy)
        take_shifts(G, *effect, element, F, compact, step);
      if (!first)
        for (size_t b = 0; b < G.nb; ++b)
          ws.element_forces[b] += ws.effect_forces[b];
    }
    return created;
  }

  // Appends the particles the effects created to the results, moved into the volume's axes by F
  // when `turn`.
  void collect_created(ForceGathering &G, const std::vector<BeamT> &created, const Frame &F, bool turn)
  {
    for (const BeamT &extra : created) {
      if (extra.size() != G.nb)
        continue;
      for (size_t b = 0; b < G.nb; ++b) {
        std::vector<ParticleT> moved = extra[b].get_particles();
        if (turn)
          for (ParticleT &p : moved) {
            const Vector3d r = F * Vector3d(p.X, p.Y, p.Z);
            const Vector3d P = F.rotation * Vector3d(p.Px, p.Py, p.Pz);
            p.X = r[0], p.Y = r[1], p.Z = r[2];
            p.Px = P[0], p.Py = P[1], p.Pz = P[2];
            if (!std::isnan(p.anomalous_magnetic_moment)) {
              const Vector3d S = F.rotation * Vector3d(p.Sx, p.Sy, p.Sz);
              p.Sx = S[0], p.Sy = S[1], p.Sz = S[2];
            }
          }
        G.ws.created[b].append(moved);
      }
    }
  }

  // Runs the effects of `element` on the work copies and adds their forces and created particles
  // to the results (see scatter_forces for F, turn, per_copy, step and scale).
  void apply_effects(ForceGathering &G, const Element &element, const Frame &F, bool turn, bool per_copy, double step,
                     double scale)
  {
    const std::vector<BeamT> created = run_effects(G, element, per_copy, step, F);
    if (created.empty())
      return;
    scatter_forces(G, F, turn, per_copy, step, scale);
    collect_created(G, created, F, turn);
  }

  // The spins an element's effects changed on the copies (radiation relaxes them) become the
  // particles' own in `owner`, turned back into the volume's axes.
  void take_spins(ForceGathering &G, BeamT &owner, const Frame &F)
  {
    for (size_t b = 0; b < G.nb; ++b) {
      const auto &cp = G.ws.copies[b].get_particles();
      auto &real = owner[b].get_particles();
      over_touched(G, b, std::min(cp.size(), real.size()), [&](size_t i) {
        if (cp[i].t0 == 1.0)
          take_spin(cp[i], real[i], G.on_path ? Frame(G.turns[b][i]) : F);
      });
    }
  }

  // The summed table of the compact copies added to the rows of their particles, turned into the
  // volume's axes by F and scaled by the time each copy stands for over `step` when `per_copy`.
  void scatter_compact(ForceGathering &G, const Frame &F, bool per_copy, double step)
  {
    const Volume::CFX_Workspace &ws = G.ws;
    for (size_t b = 0; b < G.nb; ++b) {
      const std::vector<size_t> &places = ws.places[b];
      if (b >= ws.element_forces.size() || size_t(ws.element_forces[b].rows()) != places.size() ||
          ws.element_forces[b].cols() != 3)
        continue;
      const MatrixNd &ef = ws.element_forces[b];
      MatrixNd &out = G.forces[b];
      const std::vector<double> &times = ws.compact_times[b];
      const auto &real = G.beam[b].get_particles();
      const auto &cp = ws.compact[b].get_particles();
      const bool offsets = G.on_path && per_copy;
      if (offsets)
        start_shifts(G, b);
      run_over(G.on_caller, places.size(), [&](size_t, size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) {
          const Vector3d f(ef(Eigen::Index(k), 0), ef(Eigen::Index(k), 1), ef(Eigen::Index(k), 2));
          const Vector3d g = carried(G, F, b, k, f);
          const double w = per_copy ? times[k] / step : 1.0;
          const Eigen::Index i = Eigen::Index(places[k]);
          const PathMove moved = offsets ? take_move(G, b, places[k]) : PathMove();
          const Vector3d kept =
            offsets && places[k] < real.size() && k < cp.size()
              ? length_kept(real[places[k]], g, times[k], step, work_of(cp[k], f), moved.turn)
              : Vector3d();
          for (int c = 0; c < 3; ++c)
            out(i, c) += g[c] * w + kept[c];
          if (offsets && places[k] < real.size())
            add_path_offset(G, b, k, real[places[k]], places[k], f, times[k], moved.along);
        }
      });
    }
  }

  // The spins an element's effects changed on the compact copies become the particles' own in
  // `owner`, turned back into the volume's axes (as take_spins).
  void take_compact_spins(ForceGathering &G, BeamT &owner, const Frame &F)
  {
    for (size_t b = 0; b < G.nb; ++b) {
      const auto &cp = G.ws.compact[b].get_particles();
      const std::vector<size_t> &places = G.ws.places[b];
      auto &real = owner[b].get_particles();
      run_over(G.on_caller, cp.size(), [&](size_t, size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) {
          const ParticleT &c = cp[k];
          if (places[k] >= real.size())
            continue;
          take_spin(c, real[places[k]], G.on_path ? Frame(G.turns[b][k]) : F);
        }
      });
    }
  }

  // The volume's own effects' forces alone, per bunch: the rows of the copies marked inside, when
  // they acted (`acted`); empty tables otherwise.
  void keep_own_forces(const ForceGathering &G, std::valarray<MatrixNd> &own_forces, bool acted)
  {
    const Volume::CFX_Workspace &ws = G.ws;
    own_forces.resize(G.nb);
    for (size_t b = 0; b < G.nb; ++b) {
      MatrixNd &own = own_forces[b];
      if (!acted) {
        own = MatrixNd();
        continue;
      }
      const auto &cp = ws.copies[b].get_particles();
      const bool fits = b < ws.element_forces.size() && size_t(ws.element_forces[b].rows()) == cp.size() &&
                        ws.element_forces[b].cols() == 3;
      own = MatrixNd::Zero(fits ? Eigen::Index(cp.size()) : 0, 3);
      for (size_t i = 0; fits && i < cp.size(); ++i)
        if (cp[i].t0 == 1.0)
          own.row(Eigen::Index(i)) = ws.element_forces[b].row(Eigen::Index(i));
    }
  }
}
