"""Mistakes of a script stop it with the library's own message instead of giving a result that
looks right: a misspelt column key, a bend built from two numbers, collective effects on an
element that has no steps to apply them."""
import numpy as np
import pytest

import Quolvar as Q

from conftest import proton_bunch, run_python

ROWS = [[1.0, 2.0, -1.0, 0.5, 0.1], [-2.0, 0.0, 3.0, -1.0, -0.2]]


def bunch_t():
    return Q.Bunch6dT(proton_bunch(ROWS))


# An unknown identifier, or one matched only in part, would drop or misname a column and shift
# every later one ("%x %bogus %xp" gave two columns, "%Energy" was read as "%E").
@pytest.mark.parametrize("make, fmt, text", [
    (lambda: proton_bunch(ROWS), "%x %bogus %xp", "unknown identifier '%bogus'"),
    (lambda: proton_bunch(ROWS), "%Energy", "unknown identifier '%Energy'"),
    (lambda: proton_bunch(ROWS), "%x %xpp", "unknown identifier '%xpp'"),
    (lambda: proton_bunch(ROWS), "%t0", "unknown identifier '%t0'"),          # a key of t-based bunches only
    (lambda: proton_bunch(ROWS), "%x %deg", "unknown identifier '%deg'"),     # the phase needs '@' and MHz
    (lambda: proton_bunch(ROWS), "%x %deg@", "modifier %deg requires to specify a frequency, in MHz, e.g. %deg@2998.5"),
    (lambda: proton_bunch([]), "%x %bogus", "unknown identifier '%bogus'"),   # even without particles
    (bunch_t, "%X %x", "unknown identifier '%x'"),
    (bunch_t, "%Pzz", "unknown identifier '%Pzz'"),
])
def test_phase_space_format_faults_raise(make, fmt, text):
    bunch = make()
    with pytest.raises(ValueError) as e:
        bunch.get_phase_space(fmt)
    assert str(e.value) == text


@pytest.mark.parametrize("fmt, expected", [
    ("%x %xp", [[1.0, 2.0], [-2.0, 0.0]]),
    ("%x 7 %y", [[1.0, 7.0, -1.0], [-2.0, 7.0, 3.0]]),    # a number between keys is a column
    ("%x,%y", [[1.0, -1.0], [-2.0, 3.0]]),
    ("%x-1 %y", [[1.0, -1.0, -1.0], [-2.0, -1.0, 3.0]]),  # and so is one right after a key
    ("%x %y [mm]", [[1.0, -1.0], [-2.0, 3.0]]),           # text after the last key is not read
])
def test_phase_space_formats_that_stay_valid(fmt, expected):
    np.testing.assert_array_equal(proton_bunch(ROWS).get_phase_space(fmt), expected)


def tracked_lattice():
    lattice = Q.Lattice()
    lattice.append(Q.Drift(1.0))
    lattice.track(Q.Beam(proton_bunch(ROWS)))
    return lattice


@pytest.mark.parametrize("fmt, text", [
    ("%S %bogus %mean_x", "unknown identifier '%bogus'"),
    ("%S %sigma_xp", "unknown identifier '%sigma_xp'"),   # sigma_x followed by a stray letter
    ("%rmax99.5", "unknown identifier '%rmax99.5'"),      # rmax99 followed by a number
])
def test_transport_table_format_faults_raise(fmt, text):
    lattice = tracked_lattice()
    with pytest.raises(ValueError) as e:
        lattice.get_transport_table(fmt)
    assert str(e.value) == text
    table = lattice.get_transport_table("%S %mean_x")  # the table itself is untouched
    np.testing.assert_allclose(table[-1], [1.0, 0.5], rtol=1e-12)  # x + 1 m * xp: 3 and -2 mm


def test_sector_bend_from_two_numbers_is_refused():
    with pytest.raises(TypeError) as e:
        Q.SBend(1.0, 0.1)
    assert str(e.value).startswith("Wrong number or type of arguments for overloaded function 'new_SBend'.\n")
    assert "    SBend::SBend(double,double,double)\n" in str(e.value)
    # the forms it lists are accepted: three numbers give a bend with zero edge angles
    bend = Q.SBend(1.0, 0.1, 1000.0)
    assert (bend.get_length(), bend.get_angle(), bend.get_E1(), bend.get_E2()) == (1.0, 0.1, 0.0, 0.0)


# An element applies its collective effects only at its collective-effect steps: with none it
# says so once, at its first passage, whichever way the effect and the steps were set.
TRACK_TWICE = """
import numpy as np, Quolvar as Q
X = np.zeros((4, 6)); X[:, 5] = 1000.0
d = Q.Drift(1.0)
d.set_name("D1")
{setup}
lattice = Q.Lattice()
lattice.append_ref(d)
for _ in range(2):
    lattice.track(Q.Beam(Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X)))
"""


@pytest.mark.parametrize("setup, warned", [
    ("d.add_collective_effect(Q.MultipoleKick(np.array([0.0, 0.5])))", True),
    ("d.add_collective_effect(Q.MultipoleKick(np.array([0.0, 0.5]))); d.set_cfx_nsteps(4)", False),
    ("d.set_cfx_nsteps(4); d.add_collective_effect(Q.MultipoleKick(np.array([0.0, 0.5])))", False),
    ("pass", False),  # no effects: nothing to say
])
def test_effects_without_steps_are_reported_once(setup, warned):
    r = run_python(TRACK_TWICE.format(setup=setup))
    assert r.returncode == 0, r.stderr
    line = ("warning: Drift 'D1' has collective effects but no collective-effect steps: "
            "set_cfx_nsteps(n) with n > 0 to apply them\n")
    assert r.stderr.count(line) == (1 if warned else 0), r.stderr
