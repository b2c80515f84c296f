"""The progress of a lattice run written to a file or a pipe: one plain line at the start and one
each time the run passes the next 5 %, measured in the work of the elements (their steps, kicks
included) whatever their lengths; never more lines than that, inside long elements too."""
import re

import pytest

PROGRESS_RUN = """
import numpy as np, Quolvar as Q
L = Q.Lattice()
for i in range({n}):
    {make}
    L.append(e)
L.verbosity = 1
X = np.zeros(({particles}, 6)); X[:, 0] = np.linspace(-1, 1, {particles}); X[:, 5] = {Pc}
L.track(Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X))
"""

EVERY_5 = [5.0 * k for k in range(21)]


def progress_lines(fresh_python, n, make, particles=100, Pc=1000.0):
    r = fresh_python(PROGRESS_RUN.format(n=n, make=make, particles=particles, Pc=Pc), {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    assert "\x1b" not in r.stdout and "\r" not in r.stdout
    lines = r.stdout.splitlines()
    assert lines[0].startswith("info: tracking in progress...")
    percents = [float(p) for p in re.findall(r"\[[#.]+\] +(\d+\.\d)%$", r.stdout, re.M)]
    assert len(percents) == len(lines), r.stdout  # every line is a bar line (no empty line either)
    return percents


@pytest.mark.parametrize("n, make, expected", [
    # 1 cm absorbers of 10 kicks (the lattice is 0.4 m long: counted in metres it stayed at 0 %)
    (40, "e = Q.Absorber(0.01, 'WATER'); e.set_cfx_nsteps(10)", EVERY_5),
    (2000, "e = Q.Absorber(0.001, 'WATER'); e.set_cfx_nsteps(2)", EVERY_5),
    # drifts of one step: a line per element up to 5 % apart
    (100, "e = Q.Drift(1.0)", EVERY_5),
    (4, "e = Q.Drift(1.0)", [0.0, 25.0, 50.0, 75.0, 100.0]),
    # a short drift and a long one count by their steps, not their lengths
    (2, "e = Q.Drift(0.01 if i == 0 else 100.0); e.set_nsteps(10 if i == 0 else 30)", [0.0, 25.0, 100.0]),
])
def test_progress_lines_of_a_lattice(fresh_python, n, make, expected):
    assert progress_lines(fresh_python, n, make) == expected


def test_progress_moves_inside_one_long_rf_element(fresh_python):
    """One SW structure of 2000 steps: its particles' slabs report the share of the passage done
    (slab sizes follow the machine's speed, so the lines' values do too: at most one line each 5 %)."""
    percents = progress_lines(fresh_python, 1, "e = Q.SW_Structure(5e6, 3e9, 0.05, 40); e.set_t0(0.0); "
                                               "e.set_nsteps(2000)", particles=400, Pc=100.0)
    assert percents[0] == 0.0 and percents[-1] == 100.0, percents
    assert len(percents) >= 3, percents  # the first slab, a twentieth of the particles, shows at 5 %
    # (the closing 100 % line may follow a line just short of it)
    assert all(b - a >= 5.0 for a, b in zip(percents, percents[1:-1])), percents
    assert len(percents) <= 21 and percents[-1] > percents[-2], percents


def test_a_nested_lattice_shares_the_bar_of_the_run(fresh_python):
    """A lattice inside a lattice that draws the bar (both asking for one): one run, one bar."""
    r = fresh_python("""
import numpy as np, Quolvar as Q
inner = Q.Lattice(); inner.verbosity = 1
for i in range(30):
    inner.append(Q.Drift(0.1))
outer = Q.Lattice(); outer.verbosity = 1
for i in range(10):
    outer.append(Q.Drift(0.1))
outer.append(inner)
X = np.zeros((10, 6)); X[:, 5] = 100.0
outer.track(Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X))
""", {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("tracking in progress") == 1, r.stdout
    percents = [float(p) for p in re.findall(r"\] +(\d+\.\d)%$", r.stdout, re.M)]
    assert percents == EVERY_5, percents


TRAIN_RUN = """
import math, numpy as np, Quolvar as Q

class Marker(Q.UserEffect):
    # writes a line to the same output as the bar each time it works on a bunch
    def compute_force(self, bunch, S_mm, dS_mm):
        print("kick", flush=True)
        return np.zeros((len(bunch), 3))

f = 2.99792458e9
tw = Q.TW_Field(1e6, np.array([1e4]), np.array([5e3]), np.array([0.02]), f, 2 * math.pi / 3, 10)
tw.add_collective_effect(Marker())
tw.set_cfx_nsteps(4)
L = Q.Lattice(); L.append(Q.Drift(1.0)); L.append(tw); L.verbosity = 1
X = np.zeros((50, 6)); X[:, 0] = np.linspace(-1, 1, 50); X[:, 5] = 100.0
L.track(Q.Beam(16, Q.Bunch6d(Q.cvar.electronmass, 1e9, -1.0, X), 100.0))
"""


def test_progress_of_a_train_reaches_100_only_at_the_end(fresh_python):
    """16 bunches through a drift and an RF structure that is phased on the first bunch (its
    trials are no part of the run) and whose effect works on every bunch at each of its kicks:
    the bar rises with the work and writes its 100 % line after the last kick, as the call ends."""
    r = fresh_python(TRAIN_RUN, {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    kicks = [i for i, line in enumerate(lines) if line == "kick"]
    bars = [(i, float(p)) for i, line in enumerate(lines) for p in re.findall(r"\] +(\d+\.\d)%$", line)]
    assert len(kicks) >= 5 * 16, r.stdout  # the run's kicks on every bunch (the phasing trials' before them)
    assert bars[-1][1] == 100.0 and bars[-1][0] == len(lines) - 1, r.stdout
    before_last_kick = [p for i, p in bars if i < kicks[-1]]
    assert max(before_last_kick) < 100.0, r.stdout
    # the last kick's work on the train is the last tenth of the run or so: the bar stood above 80 %
    assert max(before_last_kick) >= 80.0, r.stdout
    assert [p for _, p in bars] == sorted(p for _, p in bars), r.stdout
