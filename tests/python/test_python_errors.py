"""A script stops at the first thing the library could not do: an error line written during a
call raises (with the line's text), a misspelt attribute raises, lists are arrays, and objects that
refuse their arguments are not built."""
import math
import os
import re

import numpy as np
import pytest

import Quolvar as Q

from conftest import run_python

NAN = float("nan")
HERE = os.path.dirname(os.path.abspath(__file__))


def proton_rows(rows):
    return Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, rows)


def tfs(tmp_path, header, columns="* NAME KEYWORD L K1L\n$ %s %s %le %le\n",
        rows='"Q1" QUADRUPOLE 0.5 0.1\n"D1" DRIFT 1.0 0.0\n'):
    path = tmp_path / "t.tfs"
    path.write_text(header + columns + rows)
    return str(path)


def twiss_tfs(tmp_path, header):
    path = tmp_path / "tl.tfs"
    path.write_text(header + "* NAME L BETX ALFX MUX BETY ALFY MUY\n$ %s %le %le %le %le %le %le %le\n"
                    '"A" 1.0 10 0 0.1 10 0 0.1\n"B" 1.0 10 0 0.2 10 0 0.2\n')
    return str(path)


def beam_loading():
    ones = np.ones(3)
    return Q.BeamLoading(10, 3e9, 2 * math.pi / 3, 1e4 * ones, 5e3 * ones, 0.01 * ones)


def plasma(**kw):
    args = dict(length=1.0, rx=0.01, ry=0.01, density=1e14, Vz=0.1)
    args.update(kw)
    return Q.Plasma(*args.values())


def cooler(**kw):
    args = dict(length=1.0, rx=0.01, ry=0.01, density=1e14, Vz=0.1)
    args.update(kw)
    return Q.ElectronCooler(*args.values())


def set_attribute(obj, name, value):
    setattr(obj, name, value)


# One row per refused input: what the script did, the exception and a fragment of its text.
CASES = [
    # errors that printed and went on
    ("missing TFS file", lambda tmp: Q.Lattice(str(tmp / "missing.tfs")), FileNotFoundError, "cannot open file"),
    ("missing TFS file for a transfer line", lambda tmp: Q.TransferLine(str(tmp / "missing.tfs")),
     FileNotFoundError, "cannot open file"),
    ("missing bunch file", lambda tmp: Q.Bunch6d().load(str(tmp / "missing.dat")), FileNotFoundError, "does not exist"),
    ("unwritable save path", lambda tmp: proton_rows([[0, 0, 0, 0, 0, 1000]]).save(str(tmp / "no" / "b.dat")),
     OSError, "couldn't open file"),
    ("misspelt integrator of a volume", lambda tmp: set_attribute(Q.Volume(), "odeint_algorithm", "rk5"), ValueError,
     "unknown ODE integration algorithm 'rk5'"),
    ("misspelt integrator", lambda tmp: Q.Parallel_ODE_Solver().set_odeint_algorithm("rk5"), ValueError,
     "unknown ODE integration algorithm 'rk5'"),
    ("both tolerances zero", lambda tmp: _both_tolerances_zero(), ValueError, "not both zero"),
    ("volume tracked with both tolerances zero", lambda tmp: _track_without_tolerances(), ValueError,
     "tracking isn't performed"),
    ("misspelt aperture shape", lambda tmp: Q.Drift(1.0).set_aperture(0.01, 0.01, "circle"), ValueError,
     "unknown aperture shape 'circle'"),
    ("TFS table without @ PC", lambda tmp: Q.Lattice(tfs(tmp, "@ CHARGE %le 1\n")), ValueError, 'no "@ PC" line'),
    ("twiss table without @ PC", lambda tmp: Q.TransferLine(twiss_tfs(tmp, "")), ValueError, 'no "@ PC" line'),
    # misspelt attributes
    ("Bunch6d_twiss.betax", lambda tmp: set_attribute(Q.Bunch6d_twiss(), "betax", 5.0), AttributeError,
     "'Bunch6d_twiss' object has no attribute 'betax'; did you mean 'beta_x'"),
    ("Lattice.verbose", lambda tmp: set_attribute(Q.Lattice(), "verbose", 1), AttributeError, "'verbose'"),
    ("Drift.lenght", lambda tmp: set_attribute(Q.Drift(1.0), "lenght", 2.0), AttributeError, "'lenght'"),
    # lists of the wrong shape
    ("ragged list as a phase space", lambda tmp: Q.Bunch6d(938.0, 1e9, 1.0, [[0, 0, 0, 0, 0, 1000], [0, 0]]), ValueError,
     "expected a matrix"),
    ("3-d list as a phase space", lambda tmp: Q.Bunch6d(938.0, 1e9, 1.0, [[[0, 0, 0, 0, 0, 1000]]]), ValueError,
     "expected a matrix"),
    ("vector of 2 where 3 are needed", lambda tmp: Q.Bpm().set_recorded_centroid([1.0, 2.0]), ValueError,
     "expected a vector with 3 elements: shape (3,), (3, 1) or (1, 3), got shape (2,)"),
    ("list of texts", lambda tmp: Q.Bunch6d(938.0, 1e9, 1.0, [["a"] * 6]), ValueError, "expected a matrix"),
    # version: see test_version_has_one_source; formats
    ("format without %", lambda tmp: proton_rows([[0, 0, 0, 0, 0, 1000]]).get_phase_space("x xp"), ValueError,
     "names no quantity"),
    ("transport table of an empty lattice, unknown key", lambda tmp: Q.Lattice().get_transport_table("%bogus"),
     ValueError, "unknown identifier '%bogus'"),
    # objects that refuse their arguments
    ("Plasma with NaN velocity", lambda tmp: plasma(Vz=NAN), ValueError, "electron velocity"),
    ("Plasma with negative density", lambda tmp: plasma(density=-1.0), ValueError, "electron density"),
    ("ElectronCooler with NaN velocity", lambda tmp: cooler(Vz=NAN), ValueError, "electron velocity"),
    ("ElectronCooler with negative density", lambda tmp: cooler(density=-1e14), ValueError, "electron density"),
    ("NaN population", lambda tmp: Q.Bunch6d(Q.cvar.protonmass, NAN, 1.0, np.zeros((2, 6))), ValueError,
     "population"),
    ("infinite population", lambda tmp: Q.Bunch6d(Q.cvar.protonmass, math.inf, 1.0, np.zeros((2, 6))), ValueError,
     "population"),
    ("negative population", lambda tmp: Q.Bunch6dT(Q.cvar.protonmass, -1.0, 1.0, np.zeros((2, 6))), ValueError,
     "population"),
    ("negative mass", lambda tmp: Q.Bunch6d(-1.0, 1e9, 1.0, np.zeros((2, 6))), ValueError, "mass"),
    ("negative mass column", lambda tmp: Q.Bunch6d(np.array([[0, 0, 0, 0, 0, 1000, -1.0, 1.0]])), ValueError,
     "masses and populations"),
    ("zero mass from Twiss parameters", lambda tmp: Q.Bunch6d(0.0, 1e9, 1.0, 1000.0, _twiss(), 10), ValueError,
     "mass = 0"),
    ("NaN population from Twiss parameters", lambda tmp: Q.Bunch6d(Q.cvar.protonmass, NAN, 1.0, 1000.0, _twiss(), 10),
     ValueError, "population = nan"),
    ("beam loading at a NaN current", lambda tmp: beam_loading().solve_pde_steady(NAN, 1.0), ValueError,
     "must be finite"),
]


def _twiss():
    tw = Q.Bunch6d_twiss()
    tw.beta_x = tw.beta_y = 10.0
    tw.emitt_x = tw.emitt_y = 1.0
    return tw


def _track_without_tolerances():
    v = Q.Volume()
    v.add(Q.Drift(0.1), 0.0, 0.0, 0.0)
    v.odeint_epsabs = v.odeint_epsrel = 0.0
    v.track(Q.Bunch6dT(Q.cvar.electronmass, 1.0, -1.0, [[0, 0, 0, 0, 0, 10.0]]))


def _both_tolerances_zero():
    solver = Q.Parallel_ODE_Solver()
    solver.set_odeint_epsrel(0.0)
    solver.set_odeint_epsabs(0.0)


@pytest.mark.parametrize("what, call, error, text", CASES, ids=[c[0] for c in CASES])
def test_refused_inputs_raise(tmp_path, what, call, error, text):
    with pytest.raises(error) as e:
        call(tmp_path)
    assert text in str(e.value)


# The error line is still written where it was (standard error), and a repeated failure raises
# every time although the repeated-line filter prints its line once.
@pytest.mark.parametrize("call, error, named", [
    (lambda: Q.Drift(1.0).get_field(np.zeros((2, 2)), 0.0, 0.0, 0.0), ValueError, "argument 2 (x)"),
    (lambda: Q.Bunch6d(938.272, 1e9, 1.0, "no table"), TypeError, "(X)"),
    (lambda: Q.Static_Electric_FieldMap(np.zeros((2, 2)), np.zeros((2, 2, 2)), np.zeros((2, 2, 2)),
                                        0, 0, 1, 1, 1, 1), ValueError, "argument 1 (Ex)"),
    (lambda: Q.Static_Electric_FieldMap(np.zeros((2, 2, 2)), np.zeros((2, 2, 2)), [[1, 2], [3]],
                                        0, 0, 1, 1, 1, 1), ValueError, "argument 3 (Ez)")])
def test_a_refused_array_names_its_method_position_and_parameter(call, error, named):
    """An array of the wrong shape or kind says which argument it was (methods of six arrays
    said only 'Expected a three-dimensional NumPy array')."""
    with pytest.raises(error) as e:
        call()
    assert "in method '" in str(e.value) and named in str(e.value)


def test_error_line_is_written_and_every_failure_raises():
    code = """
import Quolvar as Q
d = Q.Drift(1.0)
for k in range(2):
    try:
        d.set_aperture(0.01, 0.01, "circle")
        print("no exception")
    except ValueError as e:
        print("raised:", str(e).splitlines()[0])
"""
    r = run_python(code, {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("raised: unknown aperture shape 'circle'") == 2
    assert r.stderr.count("error: unknown aperture shape 'circle'") == 1


# A script with a typo stops at that line (traceback names it); the lines before it ran.
@pytest.mark.parametrize("typo, error", [("tw.betax = 5.0", "AttributeError"),
                                         ("Q.Volume().odeint_algorithm = 'rk5'", "ValueError")])
def test_script_with_a_typo_fails_at_that_line(typo, error):
    code = f"import Quolvar as Q\ntw = Q.Bunch6d_twiss()\nprint('before')\n{typo}\nprint('after')\n"
    r = run_python(code, {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 1
    assert r.stdout == "before\n"
    assert 'line 4' in r.stderr and error in r.stderr


# Warnings stay warnings: the call returns.
def test_warnings_do_not_raise(tmp_path):
    path = tfs(tmp_path, "@ PC %le 1.0\n", rows='"U" UNKNOWNTHING 1.0 0.0\n')
    assert Q.Lattice(path).size() == 1  # replaced by a drift, with a warning


# Python subclasses of the library's user classes keep their own attributes.
def test_python_subclasses_set_their_own_attributes():
    class Kick(Q.UserElement):
        def __init__(self):
            super().__init__()
            self.strength = 1.5

    class Probe(Q.UserField):
        def __init__(self):
            super().__init__()
            self.scale = 2.0

    class Force(Q.UserEffect):
        def __init__(self):
            super().__init__()
            self.kicks = []

    class Count(Q.UserVisitor):
        def __init__(self):
            super().__init__()
            self.count = 0

    for obj, name, value in [(Kick(), "strength", 1.5), (Probe(), "scale", 2.0), (Force(), "kicks", []),
                             (Count(), "count", 0)]:
        assert getattr(obj, name) == value
        setattr(obj, "anything_new", 3)
        assert obj.anything_new == 3
    # the library's own attributes still work on proxies, through their properties
    tw = Q.Bunch6d_twiss()
    tw.beta_x = 5.0
    assert tw.beta_x == 5.0


# Lists and tuples convert as NumPy converts them.
def test_lists_and_tuples_are_arrays():
    rows = [[1.0, 2.0, -1.0, 0.5, 0.1, 1000.0], [-2.0, 0.0, 3.0, -1.0, -0.2, 1001.0]]
    from_list = proton_rows(rows).get_phase_space("%x %xp %y %yp %t %Pc")
    from_tuple = proton_rows(tuple(tuple(r) for r in rows)).get_phase_space("%x %xp %y %yp %t %Pc")
    assert np.array_equal(from_list, np.array(rows)) and np.array_equal(from_tuple, np.array(rows))


# NaN coordinates do not count as good particles: the rows are marked lost when the bunch is built.
def test_nan_coordinates_are_marked_lost():
    b = Q.Bunch6d(np.array([[0, 0, 0, 0, 0, 1000, 938.272, 1.0], [NAN, 0, 0, 0, 0, 1000, 938.272, 1.0]]))
    assert b.get_ngood() == 1
    bt = Q.Bunch6dT(np.array([[0, 0, 0, 0, 0, 1000, 938.272, 1.0], [0, 0, 0, 0, 0, NAN, 938.272, 1.0]]))
    assert bt.get_ngood() == 1
    rows = [[0, 0, 0, 0, 0, 1000], [0, NAN, 0, 0, 0, 1000], [0, 0, 0, 0, 0, 1000]]
    assert Q.Bunch6d(938.272, 1e9, 1.0, rows).get_ngood() == 2
    assert Q.Bunch6dT(938.272, 1e9, 1.0, rows).get_ngood() == 2


# TFS column names and header keys are read whatever their case.
def test_tfs_names_are_read_in_any_case(tmp_path):
    upper = Q.Lattice(tfs(tmp_path, "@ PC %le 1.0\n"))
    lower = Q.Lattice(tfs(tmp_path, "@ pc %le 1.0\n", columns="* name keyword l k1l\n$ %s %s %le %le\n",
                          rows='"Q1" quadrupole 0.5 0.1\n"D1" drift 1.0 0.0\n'))
    assert lower.size() == upper.size() == 2
    assert lower.get_length() == upper.get_length() == 1.5
    # the caller's P/Q replaces a missing PC line: 1 GeV/c at charge 1
    given = Q.Lattice(tfs(tmp_path, ""), 1000.0)
    assert given.get_length() == 1.5


def test_version_has_one_source():
    assert Q.QUOLVAR_VERSION == Q.__version__ == Q.cvar.version
    cmake = open(os.path.join(HERE, "..", "..", "CMakeLists.txt")).read()
    assert re.search(r"project\(Quolvar VERSION ([0-9.]+)", cmake).group(1) == Q.__version__
    pyproject = open(os.path.join(HERE, "..", "..", "pyproject.toml")).read()
    assert 'dynamic = ["version"]' in pyproject and "input = \"CMakeLists.txt\"" in pyproject


def test_banner_goes_to_stderr_only():
    r = run_python("import Quolvar", {})
    assert r.returncode == 0
    assert r.stdout == ""
    assert f"Quolvar, version {Q.__version__}" in r.stderr
    assert re.search(r"Quolvar runs with GSL-[0-9]+\.[0-9]+", r.stderr)
