"""Volumes from Python: tracking options as a record and as the volume's own settings, the
overload and conversion texts of the entry points, placement and queries, watch-point files
(plain and gzip) read back, state restored after a Python field raises, a volume inside a
lattice and visitors."""
import gzip
import math

import numpy as np
import pytest

import _Quolvar
import Quolvar as Q

from conftest import interrupted_python, species_bunch

ME = 0.51099895  # [MeV/c^2]


def electrons(*rows):
    """A Bunch6dT of electrons, one row (X, Px, Y, Py, Z, Pz) per particle, N = 1 each."""
    return Q.Bunch6dT(ME, float(len(rows)), -1.0, np.array(rows, dtype=float))


def s_bunch(*rows):
    """A Bunch6d of electrons: rows x, xp, y, yp, t, Pc."""
    return species_bunch(rows, ME, -1.0)


def error_of(f):
    with pytest.raises(Exception) as info:
        f()
    return type(info.value), str(info.value)


# ---- options --------------------------------------------------------------------------------

def test_options_defaults_and_the_volume_as_self():
    o = Q.TrackingOptions()
    values = [o.odeint_algorithm, o.odeint_epsabs, o.odeint_epsrel, o.backtrack_at_entrance, o.verbosity, o.dt_mm,
              o.t_max_mm, o.t_min_mm, o.tt_dt_mm, o.tt_select, o.sc_dt_mm, o.cfx_dt_mm, o.emission_nsteps,
              o.emission_range, o.wp_dt_mm, o.wp_basename, o.wp_gzip]
    assert values == ["rk2", 0.001, 0.0, False, 0, math.inf, math.inf, -math.inf, 0.0, "all", 0.0, 0.0, 10, 10.0,
                      0.0, "watch_beam", False]
    v = Q.Volume()
    v.dt_mm = 2.5
    assert _Quolvar.TrackingOptions_dt_mm_get(v) == 2.5
    assert Q.TrackingOptions().dt_mm == math.inf
    with pytest.raises(ValueError, match="unknown ODE integration algorithm 'no-such-method'"):
        o.odeint_algorithm = "no-such-method"  # refused where it is set
    assert o.odeint_algorithm != "no-such-method"
    o.verbosity = True
    assert o.verbosity == 1


@pytest.mark.parametrize("member, value, kind, text", [
    ("verbosity", 1.0, TypeError, "in method 'TrackingOptions_verbosity_set', argument 2 of type 'int'"),
    ("verbosity", 2147483648, OverflowError, "in method 'TrackingOptions_verbosity_set', argument 2 of type 'int'"),
    ("emission_nsteps", -1, OverflowError, "in method 'TrackingOptions_emission_nsteps_set', argument 2 of type 'size_t'"),
    ("wp_gzip", 1, TypeError, "in method 'TrackingOptions_wp_gzip_set', argument 2 of type 'bool'"),
    ("tt_select", None, TypeError,
     "invalid null reference in method 'TrackingOptions_tt_select_set', argument 2 of type 'std::string const &'"),
])
def test_option_setters_refuse_with_the_conversion_texts(member, value, kind, text):
    assert error_of(lambda: setattr(Q.TrackingOptions(), member, value)) == (kind, text)


def test_entry_point_overload_texts():
    v = Q.Volume()
    kind, text = error_of(lambda: v.btrack(Q.Beam()))
    assert kind is TypeError
    assert text.startswith("in method 'Volume_btrack', argument 2 of type 'Bunch6dT const &'")
    assert text.endswith("    Volume::btrack(Bunch6dT const &)\n    Volume::btrack(Bunch6dT const &,TrackingOptions const &)\n")
    kind, text = error_of(lambda: v.track(1))
    assert "Volume::track(Beam const &)\n    Volume::track(Beam const &,TrackingOptions const &)\n" in text
    assert error_of(lambda: _Quolvar.TrackingOptions_dt_mm_get(3)) == \
        (TypeError, "in method 'TrackingOptions_dt_mm_get', argument 1 of type 'TrackingOptions *'")


# ---- placement, queries, tracking -------------------------------------------------------------

def test_placement_queries_and_planes():
    v = Q.Volume()
    q = Q.Quadrupole(0.2, 1.0)
    q.set_name("Q1")
    v.add_ref(q, 0.0, 0.0, 0.5, "center")
    v.add(Q.Bpm(0.0), 0.0, 0.0, 1.0)
    assert (len(v), v.get_nbpms(), v.size()) == (1, 1, 1)
    assert isinstance(v[0], Q.Quadrupole) and v["Q*"].get_name() == "Q1"
    assert v.get_length() == pytest.approx(1.0)
    assert [type(e).__name__ for e in v.get_quadrupoles()] == ["Quadrupole"]
    v.set_s0(np.array([[0.25]]))
    assert v.get_length() == pytest.approx(0.75)
    v.set_length(2.0)
    assert v.get_length() == 2.0
    v.clear()
    assert (len(v), v.get_nbpms()) == (0, 0)
    assert v.get_length() == 2.0
    with pytest.raises(IndexError, match=r"Volume index 0 out of range \(the volume holds 0 elements\)"):
        v[0]


def test_track_a_train_through_a_volume_and_back_in_time():
    v = Q.Volume()
    v.add_ref(Q.Drift(1.0), 0.0, 0.0, 0.0)
    train = Q.Beam(3, s_bunch([0.0, 1.0, 0.0, 0.0, 0.0, 10.0]), 100.0)
    out = v.track(train)
    assert out.size() == 3
    assert [out[i].get_S() for i in range(3)] == [pytest.approx(1.0)] * 3
    T = Q.BeamT(Q.Beam(s_bunch([0.0, 1.0, 0.0, 0.0, 0.0, 10.0])))
    o = Q.TrackingOptions()
    o.t_max_mm = 300.0
    o.t_min_mm = 0.0
    o.dt_mm = 7.0
    forward = v.track(T, o)
    assert forward[0].t == 300.0
    assert v.dt_mm == math.inf  # the volume's own options stay
    back = v.btrack(forward, o)
    assert back[0].t == pytest.approx(0.0)
    np.testing.assert_allclose(back[0].get_phase_space(), T[0].get_phase_space(), atol=1e-9)


# ---- watch points ---------------------------------------------------------------------------

@pytest.mark.parametrize("compressed", [False, True])
def test_watch_point_files_read_back(tmp_path, compressed):
    v = Q.Volume()
    v.add_ref(Q.Drift(0.2), 0.0, 0.0, 0.0)
    v.wp_basename = str(tmp_path / "wp")
    v.wp_gzip = compressed
    v.wp_dt_mm = 60.0
    v.dt_mm = 30.0
    v.track(electrons([0.1, 0.0, 0.0, 0.0, 0.0, 1.0], [0.0, 0.0, -0.2, 0.0, 0.0, 2.0]))
    name = tmp_path / ("wp.00000000.txt" + (".gz" if compressed else ""))
    text = gzip.open(name, "rt").read() if compressed else name.read_text()
    lines = text.splitlines()
    assert lines[0] == "# t = 0 mm/c"
    assert lines[1].split()[0] == "0.10000000000000001" and lines[2].split()[5] == "2"
    assert len(lines) == 3  # one bunch: no empty line
    later = sorted(tmp_path.iterdir())
    assert len(later) >= 3


# ---- state restored when a Python field raises ------------------------------------------------

class Raising(Q.UserField):
    def get_field(self, x, y, z, t):
        if abs(t) > 50.0:
            raise ValueError("field failure")
        return (np.zeros(3), np.zeros(3))


def test_options_list_and_screens_restored_after_a_python_field_raises():
    v = Q.Volume()
    f = Raising(1.0)
    v.add_ref(f, 0.0, 0.0, 0.0)
    screen = Q.Screen()
    screen.set_t0(0.0)
    v.add_ref(screen, 0.0, 0.0, 0.5)
    v.cfx_dt_mm = 3.0
    o = Q.TrackingOptions()
    o.dt_mm = 10.0
    o.verbosity = 0
    cathode = electrons([0.0, 0.0, 0.0, 0.0, 0.0, 1.0], [0.0, 0.0, 0.0, 0.0, 0.0, 1.0])
    with pytest.raises(ValueError, match="field failure"):
        v.track(cathode, o)
    assert (v.dt_mm, v.cfx_dt_mm, v.t_max_mm) == (math.inf, 3.0, math.inf)
    assert len(v) == 2 and isinstance(v[1], Q.Screen)
    with pytest.raises(ValueError):
        v.btrack(electrons([0.0, 0.0, 0.0, 0.0, 500.0, 1.0]))
    assert v.dt_mm > 0


# ---- lattices and visitors ------------------------------------------------------------------

def test_a_volume_in_a_lattice_and_visitors():
    v = Q.Volume()
    v.add_ref(Q.Drift(1.0), 0.0, 0.0, 0.0)
    v.add_ref(Q.Quadrupole(0.2, 0.0), 0.0, 0.0, 0.4)
    lattice = Q.Lattice()
    lattice.append_ref(Q.Drift(0.5))
    lattice.append_ref(v)
    out = lattice.track(s_bunch([1.0, 2.0, 0.0, 0.0, 0.0, 10.0]))
    assert out.get_S() == pytest.approx(1.5)
    assert out.get_phase_space("%x")[0, 0] == pytest.approx(1.0 + 1.5 * 2.0, abs=1e-9)
    assert [type(x).__name__ for x in lattice.get_volumes()] == ["Volume"]
    assert len(lattice.get_quadrupoles()) == 1  # found inside the volume

    seen = []

    class Names(Q.UserVisitor):
        def visit(self, element):
            seen.append(type(element).__name__)

    v.accept(Names())
    assert seen == ["Volume", "Drift", "Quadrupole"]


# ---- the example ------------------------------------------------------------------------------

def test_example_volume_in_time(tmp_path):
    import pathlib
    import re
    import shutil

    from conftest import run_python

    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "volume_in_time.py"
    shutil.copy(example, tmp_path)
    r = run_python(f"import os; os.chdir({str(tmp_path)!r}); exec(open('volume_in_time.py').read())",
                   {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    m = re.search(r"radius from tracking = ([0-9.]+) mm, from P/\(cB\) = ([0-9.]+) mm", r.stdout)
    assert m, r.stdout
    # the samples every 20 mm/c (3.4 degrees) see the extreme points within R (1 - cos 1.7 deg)
    assert float(m.group(1)) == pytest.approx(float(m.group(2)), rel=5e-4)
    closure = float(re.search(r"centroid is ([0-9.e+-]+) mm from its start", r.stdout).group(1))
    assert closure < 0.05  # one turn closes (the last sample is up to one step short)
    assert "through the lattice: S = 1.500 m, x = 4.000000 mm" in r.stdout
    assert (tmp_path / "volume_orbit.png").stat().st_size > 10000


# ---- bounded time: every call ends with a result or a clear refusal -------------------------

_BOUNDED_PRELUDE = """
import math, numpy as np, Quolvar as Q
ME = 0.51099895
def electrons(*rows):
    return Q.Bunch6dT(ME, float(len(rows)), -1.0, np.array(rows, dtype=float))
def s_bunch(*rows):
    M = np.zeros((len(rows), 8)); M[:, :6] = np.array(rows, dtype=float); M[:, 6] = ME; M[:, 7] = -1.0
    return Q.Bunch6d(M)
v = Q.Volume()
v.add_ref(Q.Drift(1.0), 0.0, 0.0, 0.0)
"""

STALLED = "do not reach the exit plane"

_BOUNDED_CASES = [
    # no time limit: particles that make no progress are stopped and marked lost, one warning a call
    ("at rest", "b = v.track(electrons([0, 0, 0, 0, 100, 0], [1, 0, 0, 0, 100, 5]))\n"
                "print(b.get_ngood(), v.get_lost_particles().shape[0], len(v.get_bunch_at_s1()))", "1 1 1"),
    ("sideways", "b = v.track(electrons([0, 1, 0, 0, 100, 0]))\nprint(b.get_ngood(), v.get_lost_particles().shape[0])",
     "0 1"),
    ("at rest, leapfrog", "v.odeint_algorithm = 'leapfrog'; v.dt_mm = 0.5\n"
                          "print(v.track(electrons([0, 0, 0, 0, 100, 0])).get_ngood())", "0"),
    ("turning in a B field", "v.set_static_Bfield(0, 0, 1.0)\nprint(v.track(electrons([0, 1, 0, 0, 100, 0])).get_ngood())",
     "0"),
    ("strong static E", "v.set_static_Efield(0, 0, 1e15)\nprint(v.track(electrons([0, 0, 0, 0, 100, 0])).get_ngood())",
     None),
    # exit frames that are no frame are refused where they are set; the volume keeps its own
    ("3x3 exit frame", "try:\n    v.set_s1(np.eye(3))\nexcept ValueError:\n    pass\n"
                       "print(v.track(electrons([0, 0, 0, 0, 100, 1])).get_ngood())", None),
    ("singular exit frame", "try:\n    v.set_s1(np.array([[0, 0, 500, 0, 0, 0, 0]], dtype=float))\nexcept ValueError:\n"
                            "    pass\nprint(v.track(electrons([0, 0, 0, 0, 100, 1])).get_ngood())", None),
    ("never starts", "b = electrons([0, 0, 0, 0, 100, 1])\nb.set_t0(math.inf) if hasattr(b, 'set_t0') else None\n"
                     "print(v.track(b).get_ngood())", None),
    ("path length, wide bunch", "print(v.get_path_length(s_bunch([0, 1e3, 0, 0, 0, 10], [0, -999, 0, 0, 0, 10])))", None),
    # a cavity that no phase brings the probe through is named in the error the call raises
    ("autophasing, lost probe", "rf = Q.Pillbox_Cavity(); rf.set_frequency(1.3e9); rf.set_length(0.1)\n"
                                "v.set_aperture(0.001, 0.001, 'circular'); v.add_ref(rf, 0, 0, 0.2)\n"
                                "try:\n    v.autophase(s_bunch([5, 0, 0, 0, 0, 5]))\n"
                                "except RuntimeError as e:\n    assert 'unnamed Pillbox_Cavity' in str(e)", None),
    ("autophasing, wide bunch", "rf = Q.Pillbox_Cavity(); rf.set_frequency(1.3e9); rf.set_length(0.1)\n"
                                "v.add_ref(rf, 0, 0, 0.2)\nprint(v.autophase(s_bunch([0, 0, 0, 0, 0, 5], [0, 0, 0, 0, 1e6, 5])))",
     None),
    ("space charge, at rest", "Q.cvar.SC_engine = Q.SpaceCharge_P2P(); v.sc_dt_mm = 100.0\n"
                              "print(v.track(electrons([0, 0, 0, 0, 100, 0])).get_ngood())", "0"),
]


@pytest.mark.parametrize("name, code, text", _BOUNDED_CASES, ids=[c[0] for c in _BOUNDED_CASES])
def test_tracking_without_a_time_limit_always_ends(fresh_python, name, code, text):
    r = fresh_python(_BOUNDED_PRELUDE + code, timeout=60)
    assert r.returncode == 0, r.stderr
    if text is not None:
        assert r.stdout.strip().splitlines()[-1] == text
        assert r.stderr.count(STALLED) == 1  # one warning for the call


@pytest.mark.parametrize("option, value, text", [
    ("dt_mm", 5e-324, "'dt_mm' = 4.94066e-324 mm/c is shorter than the shortest step, 1e-09 mm/c"),
    ("tt_dt_mm", 5e-324, "'tt_dt_mm' = 4.94066e-324 mm/c is shorter than the shortest interval, 1e-09 mm/c"),
    ("sc_dt_mm", 5e-324, "'sc_dt_mm' = 4.94066e-324 mm/c is shorter than the shortest interval"),
    ("cfx_dt_mm", -5e-324, "'cfx_dt_mm' = -4.94066e-324 mm/c is shorter than the shortest interval"),
    ("tt_dt_mm", math.inf, "'tt_dt_mm' = inf is not an interval (a time, or 0 for none)"),
    # an interval that is not a number is not "none" (only 0 is)
    ("tt_dt_mm", math.nan, "'tt_dt_mm' = nan is not an interval (a time, or 0 for none)"),
    ("sc_dt_mm", math.nan, "'sc_dt_mm' = nan is not an interval (a time, or 0 for none)"),
    ("cfx_dt_mm", math.nan, "'cfx_dt_mm' = nan is not an interval (a time, or 0 for none)"),
    ("wp_dt_mm", math.nan, "'wp_dt_mm' = nan is not an interval (a time, or 0 for none)"),
    # output every interval, forward or backward: a negative one would write a file every |interval|
    ("wp_dt_mm", -1.0, "'wp_dt_mm' = -1 mm/c is not an output interval (a time > 0, or 0 for none)"),
    ("tt_dt_mm", -2.0, "'tt_dt_mm' = -2 mm/c is not an output interval (a time > 0, or 0 for none)"),
    ("odeint_epsabs", math.nan, "'odeint_epsabs' = nan is not a tolerance (a number >= 0)"),
    ("odeint_epsrel", -1.0, "'odeint_epsrel' = -1 is not a tolerance (a number >= 0)"),
    ("odeint_epsabs", 0.0, "'odeint_epsabs' and 'odeint_epsrel' are both 0: the adaptive integrator \"rk2\" has no "
                           "tolerance to meet"),
    ("t_max_mm", math.nan, "'t_max_mm' = nan is not a time limit (a time, or +inf for none)"),
    ("t_min_mm", math.inf, "'t_min_mm' = inf is not a time limit (a time, or -inf for none)"),
    # tolerances no step control can meet in double precision (every step refused and halved)
    ("odeint_epsabs", 5e-324, "'odeint_epsabs' = 4.94066e-324 and 'odeint_epsrel' = 0 are both below the resolution "
                              "of double precision, 2.22045e-16: the adaptive integrator \"rk2\" cannot meet them"),
    ("odeint_epsabs", 1e-300, "'odeint_epsabs' = 1e-300 and 'odeint_epsrel' = 0 are both below the resolution"),
])
def test_meaningless_options_are_refused_by_name(capfd, option, value, text):
    v = Q.Volume()
    v.add_ref(Q.Drift(1.0), 0.0, 0.0, 0.0)
    setattr(v, option, value)
    start = electrons([0.0, 0.0, 0.0, 0.0, 100.0, 1.0])
    capfd.readouterr()
    before = start.get_phase_space("%X %Px %Y %Py %Z %Pz")
    with pytest.raises(ValueError) as e:  # a refused option stops the script
        v.track(start)
    assert f"Volume::track(): {text}" in str(e.value) and "tracking isn't performed" in str(e.value)
    err = capfd.readouterr().err
    assert f"error: Volume::track(): {text}" in err and "tracking isn't performed" in err
    assert "consider reducing" not in err and "cannot allocate" not in err
    assert np.array_equal(start.get_phase_space("%X %Px %Y %Py %Z %Pz"), before)
    assert getattr(v, option) == value or math.isnan(value)  # the options stay as given


@pytest.mark.parametrize("dt, option, value, refusal", [
    (1.0, "t_min_mm", 1e9, "'t_min_mm' = 1e+09 mm/c lies after the beam's time t = 0 mm/c, where forward tracking starts"),
    (1.0, "t_min_mm", 1e-9, "'t_min_mm' = 1e-09 mm/c lies after the beam's time t = 0 mm/c"),
    (-1.0, "t_max_mm", -1e9, "'t_max_mm' = -1e+09 mm/c lies before the beam's time t = 0 mm/c, where backward tracking"),
    (1.0, "t_min_mm", 0.0, None),    # at the beam's time: the window starts with it
    (-1.0, "t_max_mm", 0.0, None),
    # the near limit already passed: as refused, with a line (it did nothing and said nothing)
    (1.0, "t_max_mm", -1e9, "'t_max_mm' = -1e+09 mm/c lies before the beam's time t = 0 mm/c, where forward tracking"),
    (-1.0, "t_min_mm", 1e-9, "'t_min_mm' = 1e-09 mm/c lies after the beam's time t = 0 mm/c, where backward tracking"),
    (1.0, "t_max_mm", 0.0, None),    # at the beam's time: nothing to track, no error
])
def test_far_time_limit_on_the_near_side_of_the_beam_is_refused(capfd, dt, option, value, refusal):
    # a step across the gap to the limit would end in an integration failure
    v = Q.Volume()
    v.add_ref(Q.Drift(1.0), 0.0, 0.0, 0.0)
    v.dt_mm = dt
    setattr(v, option, value)
    start = electrons([0.0, 0.0, 0.0, 0.0, 100.0, 1.0])
    capfd.readouterr()
    if refusal is None:
        v.track(start)
        err = capfd.readouterr().err
        assert "error" not in err, err
        return
    with pytest.raises(ValueError, match="tracking isn't performed"):
        v.track(start)
    err = capfd.readouterr().err
    assert "consider reducing" not in err, err
    assert f"error: Volume::track(): {refusal}" in err and "tracking isn't performed" in err, err
    assert getattr(v, option) == value


@pytest.mark.parametrize("mass, charge, kinetic", [
    (Q.cvar.protonmass, 1.0, 100e-6),  # [MeV] beta = 4.6e-4
    (ME, -1.0, 1e-6),                  # beta = 2.0e-3
    (Q.cvar.protonmass, 1.0, 1e-6),    # beta = 4.6e-5
])
def test_slow_particles_closing_in_on_the_exit_are_never_stopped(capfd, mass, charge, kinetic):
    # no time limit: the rule stops particles that make no headway towards the exit plane, not
    # slow ones (a 117 eV proton used to be stopped for moving slower than 1e-3 c). The default
    # step, the volume's length, crosses the field-free 0.1 m in a few thousand steps at most.
    v = Q.Volume()
    v.add_ref(Q.Drift(0.1), 0.0, 0.0, 0.0)
    P = math.sqrt(kinetic * (kinetic + 2.0 * mass))  # [MeV/c]
    capfd.readouterr()
    out = v.track(Q.Bunch6dT(mass, 1.0, charge, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P]])))
    assert STALLED not in capfd.readouterr().err
    assert out.get_ngood() == 1 and v.get_lost_particles().shape[0] == 0
    beta = P / math.hypot(mass, P)
    assert v.get_bunch_at_s1().get_phase_space("%t")[0, 0] == pytest.approx(100.0 / beta, rel=1e-12)  # straight flight


def test_a_volume_of_vanishing_length_in_a_lattice_ends(fresh_python):
    r = fresh_python(_BOUNDED_PRELUDE + "w = Q.Volume(); w.set_length(5e-324); L = Q.Lattice(); L.append(w)\n"
                     "print(L.track(s_bunch([0, 0, 0, 0, 0, 10])).get_ngood())", timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().splitlines()[-1] == "1"


def test_ctrl_c_interrupts_volume_tracking(tmp_path):
    """A particle at rest with a step of 1e-6 mm/c would be tracked for hours before it counts as
    stalled: SIGINT ends the call with KeyboardInterrupt, the volume's options restored."""
    script = _BOUNDED_PRELUDE + """
import sys, time
v.dt_mm = 1e-6
try:
    print("tracking", flush=True)
    v.track(electrons([0, 0, 0, 0, 100, 0]))
    print("ended")
except KeyboardInterrupt:
    print("interrupted", v.dt_mm, len(v), flush=True)
"""
    out, err = interrupted_python(script, timeout=30.0)
    assert out.strip() == "interrupted 1e-06 1", err
