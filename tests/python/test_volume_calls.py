"""Calls of a volume that refuse say so at every verbosity and change nothing; the calls that
track a probe for a measurement keep the outputs of the last tracking; the progress display
written to a file is plain lines."""
import math
import re

import numpy as np
import pytest

import Quolvar as Q

ME = 0.51099895  # [MeV/c^2]
PHASE_T = "%X %Px %Y %Py %Z %Pz"


def electrons(*rows):
    """A Bunch6dT of electrons, one row (X, Px, Y, Py, Z, Pz) per particle, N = 1 each."""
    return Q.Bunch6dT(ME, float(len(rows)), -1.0, np.array(rows, dtype=float))


def volume_with_screen():
    v = Q.Volume()
    v.add_ref(Q.Drift(1.0), 0.0, 0.0, 0.0)
    v.add(Q.Screen(), 0.0, 0.0, 0.5)  # [m]
    v.set_s1(1.0)
    return v


def frame_numbers(f):
    return np.concatenate([np.ravel(f.get_origin()), np.ravel(f.get_nx()), np.ravel(f.get_ny()), np.ravel(f.get_nz())])


@pytest.mark.parametrize("verbosity", [0, 1])
def test_a_time_step_of_zero_is_refused_at_every_verbosity(capfd, verbosity):
    v = volume_with_screen()
    v.dt_mm = 0.0
    v.verbosity = verbosity
    start = electrons([0.0, 0.0, 0.0, 0.0, 100.0, 1.0])
    with pytest.raises(ValueError, match=re.escape("dt_mm should be != 0. Tracking isn't performed.")):
        v.track(start)
    assert "error: dt_mm should be != 0" in capfd.readouterr().err


def test_autophase_reports_a_refused_option_as_tracking_does():
    v = volume_with_screen()
    v.t_max_mm = math.nan
    with pytest.raises(ValueError, match=re.escape("'t_max_mm' = nan is not a time limit")):
        v.autophase(electrons([0.0, 0.0, 0.0, 0.0, 0.0, 100.0]))


# Space-charge kicks asked for without an engine: the call refuses before it tracks (it tracked
# the whole way without them, then raised saying the kicks were skipped, and returned nothing).
def test_space_charge_kicks_without_an_engine_are_refused_before_tracking(capfd):
    saved = Q.cvar.SC_engine
    try:
        Q.cvar.SC_engine = None
        v = volume_with_screen()
        v.sc_dt_mm = 10.0
        with pytest.raises(RuntimeError, match="no space-charge engine is installed .*tracking isn't performed"):
            v.track(electrons([0.0, 0.0, 0.0, 0.0, 0.0, 10.0]))
        assert "skipped" not in capfd.readouterr().err
        assert v.get_bunch_at_s1().size() == 0  # nothing tracked
    finally:
        Q.cvar.SC_engine = saved


def outputs(v):
    return (v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp %t %Pc"),
            v.get_beam_at_screens()[0][0].get_phase_space("%x %xp %y %yp %t %Pc"),
            v.get_transport_table("%t %mean_Z"))


# (what, the bunch and dt given to set_s0 / set_s1)
REFUSED = [
    ("time not a number", lambda: (electrons([0.0, 0.0, 0.0, 0.0, 100.0, 10.0]), math.nan)),
    ("no good particle", lambda: (Q.Bunch6dT(), 100.0)),
]


@pytest.mark.parametrize("which", ["s0", "s1"])
@pytest.mark.parametrize("what, given", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_refused_plane_from_tracking_changes_nothing(which, what, given):
    v = volume_with_screen()
    v.tt_dt_mm = 100.0
    v.track(electrons([1.0, 0.0, 0.0, 0.0, 0.0, 10.0], [0.0, 0.0, -1.0, 0.0, 0.0, 10.0]))
    before = outputs(v)
    plane = frame_numbers(getattr(v, "get_" + which)())
    with pytest.raises(ValueError):
        getattr(v, "set_" + which)(*given())
    assert np.array_equal(frame_numbers(getattr(v, "get_" + which)()), plane)
    for a, b in zip(outputs(v), before):
        assert np.array_equal(a, b)


@pytest.mark.parametrize("which", ["s0", "s1"])
def test_a_plane_from_tracking_keeps_the_last_outputs(which):
    v = volume_with_screen()
    v.tt_dt_mm = 100.0
    v.track(electrons([1.0, 0.0, 0.0, 0.0, 0.0, 10.0], [0.0, 0.0, -1.0, 0.0, 0.0, 10.0]))
    before = outputs(v)
    # a probe moving along z at 100 MeV/c: after 300 mm/c it stands at z = 300 mm (beta ~ 1)
    probe = electrons([0.0, 0.0, 0.0, 0.0, 0.0, 100.0])
    getattr(v, "set_" + which)(probe, 300.0)
    z = np.ravel(getattr(v, "get_" + which)().get_origin())[2]
    beta = 100.0 / math.hypot(100.0, ME)
    assert z == pytest.approx(300.0 * beta, rel=1e-6)  # [mm]; the integrator's tolerance
    for a, b in zip(outputs(v), before):
        assert np.array_equal(a, b)


def test_progress_written_to_a_file_is_plain_lines(fresh_python):
    code = """
import numpy as np, Quolvar as Q
v = Q.Volume()
v.add_ref(Q.Drift(1.0), 0.0, 0.0, 0.0)
v.dt_mm = 1.0
v.t_max_mm = 2000.0
v.tt_dt_mm = 10.0  # a sample every 10 steps: chunks of at most 10 steps
v.verbosity = 1
v.track(Q.Bunch6dT(0.51099895, 1.0, -1.0, np.array([[0, 0, 0, 0, 0, 10.0]])))
"""
    r = fresh_python(code, {"QUOLVAR_NOSPLASH": "1"})  # standard output is a pipe, not a terminal
    assert r.returncode == 0, r.stderr
    assert "\x1b" not in r.stdout and "\r" not in r.stdout
    percents = [float(p) for p in re.findall(r"\[[#.]+\] +(\d+\.\d)%$", r.stdout, re.M)]
    # 2000 steps of 1 mm/c to the time limit, but a line only every 5 per cent (and at the start and
    # the end): 21 lines, in order
    assert len(percents) == 21 and percents[0] == 0.0 and percents[-1] == 100.0, r.stdout
    assert all(b - a >= 5.0 for a, b in zip(percents, percents[1:])), percents
