// The volume's tracking calls: the options that leave tracking without a meaning refused, and
// one call of the time-domain tracker, with the state it marks and frees on every way out.
#include "VolumeTracking.hh"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "GslErrorsOff.hh"
#include "Screen.hh"
#include "TransferLine.hh"
#include "UserElement.hh"
#include "RunScope.hh"
#include "Volume.hh"
#include "messages.hh"

using namespace volume_motion;
using namespace volume_tracking;

namespace {
  // The options that leave tracking without a meaning, each refused with a line naming it; true
  // when tracking is not to be performed.
  bool options_refused(const Volume &V)
  {
    auto refuse = [](const std::string &what) {
      Quolvar::error(Quolvar::ErrorKind::Argument) << "Volume::track(): " << what << "; tracking isn't performed\n";
      return true;
    };
    auto text = [](double x) {
      std::ostringstream o;
      o << x;
      return o.str();
    };
    for (auto [name, value] : {std::pair<const char *, double>{"odeint_epsabs", V.odeint_epsabs},
                               std::pair<const char *, double>{"odeint_epsrel", V.odeint_epsrel}})
      if (!(value >= 0.0 && std::isfinite(value)))  // as the solvers' own setters: +inf bounds no error
        return refuse(std::string("'") + name + "' = " + text(value) + " is not a tolerance (a number >= 0)");
    // the emission phase lasts emission_range times the spread of the start times
    if (!std::isfinite(V.emission_range))
      return refuse("'emission_range' = " + text(V.emission_range) +
                    " is not a length of the emission phase (a number of emission times)");
    const std::string &alg = V.odeint_algorithm;
    const bool adaptive = alg != "analytic" && alg != "leapfrog" && alg != "implicit_midpoint" && alg != "yoshida4";
    if (adaptive && V.odeint_epsabs == 0.0 && V.odeint_epsrel == 0.0)
      return refuse("'odeint_epsabs' and 'odeint_epsrel' are both 0: the adaptive integrator \"" + alg +
                    "\" has no tolerance to meet");
    // The step control compares its error estimate, which is never below the rounding of the
    // state, with epsabs + epsrel |y|: with both below the resolution of double precision (a
    // position of 1 mm or a momentum of 1 MeV/c is rounded by that much) every step is refused
    // and halved until the driver gives up.
    constexpr double resolution = std::numeric_limits<double>::epsilon();
    if (adaptive && V.odeint_epsabs < resolution && V.odeint_epsrel < resolution)
      return refuse("'odeint_epsabs' = " + text(V.odeint_epsabs) + " and 'odeint_epsrel' = " + text(V.odeint_epsrel) +
                    " are both below the resolution of double precision, " + text(resolution) +
                    ": the adaptive integrator \"" + alg + "\" cannot meet them");
    // A thin element that moves particles in a lattice by a map of its own, not by a field or a
    // kick of the momentum at its plane, has nothing a time-based integration could apply.
    for (const auto &entry : V.elements)
      if (entry.element && entry.length_mm == 0.0 && !entry.element->has_thin_map() &&
          (dynamic_cast<const TransferLine *>(entry.element.get()) || dynamic_cast<const UserElement *>(entry.element.get())))
        return refuse("the " + entry.element->describe() +
                      " of length 0 acts in a lattice by a map of its own, which a volume cannot apply at its plane");
    if (std::isnan(V.t_max_mm) || V.t_max_mm == -inf)
      return refuse("'t_max_mm' = " + text(V.t_max_mm) + " is not a time limit (a time, or +inf for none)");
    if (std::isnan(V.t_min_mm) || V.t_min_mm == inf)
      return refuse("'t_min_mm' = " + text(V.t_min_mm) + " is not a time limit (a time, or -inf for none)");
    // a step that is not a number has no size and no direction
    if (std::isnan(V.dt_mm))
      return refuse("'dt_mm' = " + text(V.dt_mm) + " is not a time step (a time != 0, or +-inf to leave it to the volume)");
    if (std::fabs(V.dt_mm) < min_interval)
      return refuse("'dt_mm' = " + text(V.dt_mm) + " mm/c is shorter than the shortest step, " + text(min_interval) +
                    " mm/c");
    for (auto [name, value] : {std::pair<const char *, double>{"tt_dt_mm", V.tt_dt_mm},
                               std::pair<const char *, double>{"sc_dt_mm", V.sc_dt_mm},
                               std::pair<const char *, double>{"cfx_dt_mm", V.cfx_dt_mm},
                               std::pair<const char *, double>{"wp_dt_mm", V.wp_dt_mm}}) {
      if (value == 0.0)
        continue;  // none
      if (!std::isfinite(value))  // NaN included: only 0 means none
        return refuse(std::string("'") + name + "' = " + text(value) + " is not an interval (a time, or 0 for none)");
      // Output comes every interval forward and backward alike: a negative one has no meaning
      // (-1 would write a file every 1 mm/c).
      const bool output = name == std::string_view("tt_dt_mm") || name == std::string_view("wp_dt_mm");
      if (output && value < 0.0)
        return refuse(std::string("'") + name + "' = " + text(value) +
                      " mm/c is not an output interval (a time > 0, or 0 for none)");
      if (std::fabs(value) < min_interval)
        return refuse(std::string("'") + name + "' = " + text(value) + " mm/c is shorter than the shortest interval, " +
                      text(min_interval) + " mm/c");
    }
    // kicks asked for and nothing to compute them: the run would not be the one asked for
    if (V.sc_dt_mm != 0.0 && !Quolvar::SC_engine) {
      Quolvar::error(Quolvar::ErrorKind::Runtime)
          << "Volume::track(): 'sc_dt_mm' = " << text(V.sc_dt_mm)
          << " asks for space-charge kicks but no space-charge engine is installed (Quolvar.cvar.SC_engine); "
             "tracking isn't performed\n";
      return true;
    }
    return false;
  }
}

bool Volume::refuse_while_tracked(const char *operation) const
{
  if (calls_running == 0)
    return false;
  Quolvar::error(Quolvar::ErrorKind::Runtime)
    << "Volume::" << operation
    << "() is refused while the volume is being tracked (called from an element or a callback of that tracking)\n";
  return true;
}

bool Volume::tracking_options_refused() const
{
  if (dt_mm == 0.0) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "dt_mm should be != 0. Tracking isn't performed.\n";
    return true;
  }
  return options_refused(*this);
}

BeamT Volume::track_beamt(BeamT beam, bool final_run)
{
  GslErrorsOff gsl_errors_off;  // driver failures come back as status codes
  const Quolvar::RunScope run;  // the engines' scratch is freed when the outermost run ends
  // the effects' work copies and force tables are the call's: freed on every way out
  struct FreeWorkspace {
    CFX_Workspace &ws;
    ~FreeWorkspace() { ws = CFX_Workspace(); }
  } free_workspace{cfx_workspace};
  if (refuse_while_tracked("track")) {
    tracking_refused = true;
    return beam;
  }
  struct CallMark {
    int &n;
    explicit CallMark(int &count) : n(count) { ++n; }
    ~CallMark() { --n; }
  } mark(calls_running);
  // Effects an element appended in its constructor (an Absorber's) learn their element here, as
  // on a lattice when tracking starts: some read its length (a slab's thickness, not a step's).
  for (auto &placed : elements)
    if (placed.element)
      for (auto &effect : placed.element->collective_effects)
        if (effect && effect->owner.expired())
          effect->owner = placed.element;
  VolumeTracker tracker(*this, beam, final_run);
  tracking_refused = false;
  BeamT tracked = tracker.run_call();
  tracking_refused = tracker.call_refused();
  return tracked;
}

// The end of the call: the options and the element list put back, the stalled particles
// reported, and the records made the volume's results.
void VolumeTracker::finish_call()
{
  Volume &V = volume;
  restore_options();
  if (n_back_out != 0)
    Quolvar::warning() << "Volume::track(): " << n_back_out.load()
                       << " particle(s) went back out through the entrance plane s0: lost on it\n";
  if (n_stalled != 0)
    Quolvar::warning() << "Volume::track(): " << n_stalled
                       << " particle(s) do not reach the exit plane (no progress towards either plane, or a path beyond "
                       << stall_path_budget
                       << " times the volume's length, with no time limit): stopped and marked lost\n";
  drop_records_of_losses();
  publish_records();
  restore_elements();
  for (size_t m = 0; m < n_element_screens; ++m)
    screens[n_tt_screens + m].screen->get_beam() = V.beam_at_screens[m];
  if (V.verbosity > 0)
    Quolvar::info() << "total number of integration steps = " << counter << "\n";
}

void VolumeTracker::restore_elements()
{
  if (list_taken) {
    volume.elements = std::move(saved_elements);
    list_taken = false;
  }
}

void VolumeTracker::restore_options()
{
  if (options_changed) {
    volume.t_max_mm = saved.t_max, volume.t_min_mm = saved.t_min;
    volume.tt_dt_mm = saved.tt, volume.sc_dt_mm = saved.sc, volume.cfx_dt_mm = saved.cfx;
    options_changed = false;
  }
}

// Every state the call changed is put back on every way out, exceptions included.
VolumeTracker::~VolumeTracker()
{
  restore_elements();
  restore_options();
  step_solver.free_gsl_drivers();
  cross_solver.free_gsl_drivers();
}

// An s-based beam comes out at the exit plane (at the entrance plane when a lattice tracks the
// volume backward). A particle that a run leaves good but without a record there did not reach
// it: the time limit ended the run first, or (without one) its path passed beside the planes,
// as past a right angle of bending it may. It is listed lost at its last state, so that each
// particle is in the output or in the lost table; one warning counts such particles, naming
// the reason.
void Volume::list_particles_short_of_exit(const BeamT &tracked, bool backward)
{
  const Beam &out = backward ? beam_at_s0 : beam_at_s1;
  size_t n = 0;
  double t_end = std::numeric_limits<double>::quiet_NaN();  // [mm/c] the clock when the run ended
  for (size_t b = 0; b < tracked.size(); ++b) {
    std::unordered_map<int64_t, size_t> arrived;  // records at the exit per particle id
    if (b < out.size())
      for (const Particle &r : out[b].get_particles())
        if (r.is_valid())
          ++arrived[r.get_id()];
    for (const ParticleT &p : tracked[b].get_particles()) {
      if (!p.is_valid())
        continue;
      auto it = arrived.find(p.get_id());
      if (it != arrived.end() && it->second > 0) {
        --it->second;
        continue;
      }
      ParticleT q = p;
      q.t_lost = tracked[b].t;
      lost_particles.push_back(q);
      t_end = tracked[b].t;
      ++n;
    }
  }
  if (n == 0)
    return;
  const char *plane = backward ? "the entrance plane s0" : "the exit plane s1";
  const double limit = backward ? t_min_mm : t_max_mm;  // [mm/c]
  if (std::isfinite(limit) && (backward ? t_end <= limit : t_end >= limit))
    Quolvar::warning() << "Volume::track(): " << n << " particle(s) had not reached " << plane << " when the time limit '"
                       << (backward ? "t_min_mm" : "t_max_mm") << "' = " << limit
                       << " mm/c ended the run: marked lost where they were then\n";
  else
    Quolvar::warning() << "Volume::track(): " << n << " particle(s) left good without reaching " << plane
                       << ": marked lost where the run ended\n";
}

// The s-based forms track forward from s0 to s1 (a lattice's btrack tracks a volume backward):
// a negative 'dt_mm' would run the beam back out of its entrance. True, after an error line,
// when it does; the results of the last call are emptied, as by every call.
bool Volume::backward_step_refused()
{
  if (!(dt_mm < 0.0))
    return false;
  transport_table.clear();
  beam_at_s0.clear();
  beam_at_s1.clear();
  beam_at_screens.clear();
  beam_at_tt_screens.clear();
  lost_particles.clear();
  Quolvar::error(Quolvar::ErrorKind::Argument)
      << "Volume::track(): 'dt_mm' = " << dt_mm
      << " mm/c tracks backward in time, but an s-based beam enters at s0 and is tracked forward to s1 (a "
         "negative step tracks a Bunch6dT; Lattice.btrack tracks a volume backward); tracking isn't performed\n";
  return true;
}
