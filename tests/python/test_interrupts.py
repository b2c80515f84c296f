"""Runs that cannot be resolved end at once with a reason, and every long run answers Ctrl-C:
absurd strengths through every integrator of a volume and through RF elements of a lattice, and
SIGINT during long volume chunks, RF steps, kicks and blocked runs, on one thread and on several.
Each case runs in a fresh interpreter with a generous bound on its time (never a tight timing)."""
import os

import pytest

from conftest import interrupted_python

INTEGRATORS = ["analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "implicit_midpoint",
               "yoshida4"]

# a 100 MeV/c electron beam through a volume 2.5 m long holding a 0.5 m element at 1 m
VOLUME_CASES = {
    "quadrupole K1 = 1e10": "v.add(Q.Quadrupole(0.5, 100.0, 1e10), 0.0, 0.0, 1.0)",
    "quadrupole of 1e300": "v.add(Q.Quadrupole(0.5, 1e300), 0.0, 0.0, 1.0)",
    "solenoid of 1e300 T": "v.add(Q.Solenoid(0.5, 1e300, 0.02), 0.0, 0.0, 1.0)",
    "corrector of 1e300": "v.add(Q.Corrector(0.5, 1e300, 0.0), 0.0, 0.0, 1.0)",
    "SW structure of -1e300": "v.add(Q.SW_Structure(-1e300, 3e9, 0.05, 10), 0.0, 0.0, 1.0)",
    "static B of 1e300 T": "v.add(Q.Drift(0.5), 0.0, 0.0, 1.0); v.set_static_Bfield(1e300, 0.0, 0.0)",
    "volume 1e300 m long": "v.add(Q.Drift(1.0), 0.0, 0.0, 0.0)",
}

VOLUME_RUN = """
import numpy as np, Quolvar as Q
for algorithm in {integrators!r}:
    v = Q.Volume()
    {setup}
    v.set_length(1e300 if {long!r} else 2.5)
    v.odeint_algorithm = algorithm
    X = np.zeros((20, 6)); X[:, 0] = np.linspace(-1, 1, 20); X[:, 2] = 0.3; X[:, 5] = 100.0
    try:
        out = v.track(Q.Bunch6dT(0.51099895, 1.0, -1.0, X))
        print(algorithm, "ended", out.get_ngood())
    except (RuntimeError, ValueError) as e:
        print(algorithm, type(e).__name__, str(e).replace("\\n", " | "))
"""


@pytest.mark.parametrize("case", list(VOLUME_CASES))
def test_absurd_strengths_end_a_volume_run_at_once(case, fresh_python):
    """Every integrator ends its call (all ten within a minute, each in a fraction of a second on a
    quiet machine): a field no step resolves stops an adaptive driver with the specified line and
    the particle, time and element it reached; a fixed-step scheme without dt_mm is refused with
    the step the field would need. Before, these runs did not end."""
    code = VOLUME_RUN.format(integrators=INTEGRATORS, setup=VOLUME_CASES[case], long=case.startswith("volume"))
    r = fresh_python(code, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = dict(line.split(" ", 1) for line in r.stdout.strip().splitlines())
    assert sorted(lines) == sorted(INTEGRATORS), r.stdout
    for algorithm, outcome in lines.items():
        if "resolving the fields takes steps of" in outcome:
            # refused with the step the field would need; a structure that automatic phasing could
            # not phase through those refused trials is named before it
            assert algorithm in outcome, outcome
            assert outcome.startswith("ValueError") or "could not phase an unnamed SW_Structure" in outcome, outcome
        elif outcome.startswith("RuntimeError Volume::autophase() could not phase"):
            # no trial brought the probe through the field its driver cannot integrate
            assert "an unnamed SW_Structure: the probe never reached the exit plane" in outcome, outcome
        elif outcome.startswith("RuntimeError"):
            assert outcome.startswith("RuntimeError an error occurred integrating the equations of motion, "
                                      "consider reducing the integration step"), outcome
            assert "could not be integrated beyond t = " in outcome, outcome
        else:
            assert outcome.startswith("ended"), outcome


def test_a_driver_that_gives_up_names_the_particle_the_time_and_the_element(fresh_python):
    r = fresh_python("""
import numpy as np, Quolvar as Q
q = Q.Solenoid(0.5, 1e300, 0.02); q.set_name("S1")
v = Q.Volume(); v.add(q, 0.0, 0.0, 1.0); v.set_length(2.5)
X = np.zeros((3, 6)); X[:, 0] = [0.5, 0.2, 0.1]; X[:, 5] = 100.0
try:
    v.track(Q.Bunch6dT(0.51099895, 1.0, -1.0, X))
except RuntimeError as e:
    print(e)
""", timeout=60)
    assert r.returncode == 0, r.stderr
    assert "particle 0 of bunch 0 (id 0) could not be integrated beyond t = " in r.stdout, r.stdout
    assert "in the field of Solenoid 'S1': its steps fell below the shortest the time allows" in r.stdout, r.stdout


@pytest.mark.parametrize("threads", [1, 3])
def test_the_first_particle_that_fails_ends_the_run_at_any_thread_count(threads, fresh_python):
    """One particle that cannot be integrated makes the run an error: the workers stop at it and
    the call raises with the specified line, naming the first particle of the beam that fails
    (the steps that resolve the solenoid sample its field, whose c B overflows, on the axis too:
    the first particle fails, and the others would fail as well and are not integrated),
    whatever the thread count."""
    r = fresh_python(f"""
import numpy as np, Quolvar as Q
Q.cvar.number_of_threads = {threads}
q = Q.Solenoid(0.5, 1e300, 0.02); q.set_name("S1")
v = Q.Volume(); v.add(q, 0.0, 0.0, 1.0); v.set_length(2.5)
X = np.zeros((6, 6)); X[:, 0] = [0.0, 0.0, 0.5, 0.2, 0.1, 0.3]; X[:, 5] = 100.0
try:
    v.track(Q.Bunch6dT(0.51099895, 1.0, -1.0, X))
    print("no error")
except RuntimeError as e:
    print(str(e).replace("\\n", " | "))
""", timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("an error occurred integrating the equations of motion"), r.stdout
    assert "particle 0 of bunch 0 (id 0) could not be integrated beyond t = " in r.stdout, r.stdout


LATTICE_RF = [
    "Q.SW_Structure(1e300, 3e9, 0.05, 10)",
    "Q.SW_Structure(-1e300, 3e9, 0.05, 10)",
    "Q.TW_Structure(1e300, 0, 3e9, 2.0943951, 10)",
    "Q.TW_Structure(-1e300, 0, 3e9, 2.0943951, 10)",
    "Q.Pillbox_Cavity(np.array([[1e300]]), 3e9, 0.05, 10)",
    "Q.SW_Structure(1e10, 3e9, 0.05, 10)",
]


@pytest.mark.parametrize("algorithm", ["rk2", "rk4", "leapfrog"])
def test_absurd_rf_fields_end_a_lattice_run_at_once(algorithm, fresh_python):
    """RF structures of +-1e300 (and 1e10) V/m: every run ends (the particles are lost, or the
    driver gives up with its line), and once no particle is left the element takes no more
    steps. These ran past 300 s before."""
    r = fresh_python(f"""
import numpy as np, Quolvar as Q
for make in {LATTICE_RF!r}:
    e = eval(make); e.set_odeint_algorithm({algorithm!r})
    L = Q.Lattice(); L.append(Q.Drift(0.1)); L.append(e)
    X = np.zeros((100, 6)); X[:, 0] = np.linspace(-1, 1, 100); X[:, 5] = 100.0
    try:
        print(L.track(Q.Bunch6d(Q.cvar.electronmass, 1e9, -1.0, X)).get_ngood())
    except RuntimeError as err:
        print("error", str(err).splitlines()[0])  # (the lines after it name the particles)
""", timeout=120)
    assert r.returncode == 0, r.stderr
    outcomes = r.stdout.strip().splitlines()
    assert len(outcomes) == len(LATTICE_RF), r.stdout
    for outcome in outcomes[:-1]:  # the 1e300 fields lose every particle or give up
        assert outcome == "0" or outcome.startswith("error an error occurred integrating"), outcome
    assert outcomes[-1] == "100"  # 1e10 V/m over 100 MeV/c electrons: tracked through


# Runs of minutes at least; SIGINT a tenth of a CPU second into them must end them within seconds
# (the bound covers a loaded machine; on a quiet one they end within a tenth of a second).
LONG_RUNS = {
    "volume rk2": ("volume", "rk2"),
    "volume msadams": ("volume", "msadams"),
    "volume leapfrog": ("volume", "leapfrog"),
    "volume yoshida4": ("volume", "yoshida4"),
    "SW structure, columns": ("lattice", "e = Q.SW_Structure(1e7, 3e9, 0.05, 100); e.set_t0(0.0); e.set_nsteps(100000)"),
    "SW structure, rk4": ("lattice", "e = Q.SW_Structure(1e7, 3e9, 0.05, 100); e.set_t0(0.0); "
                                     "e.set_odeint_algorithm('rk4'); e.set_nsteps(100000)"),
    "absorber of 10^7 kicks": ("lattice", "e = Q.Absorber(0.2, 'WATER'); e.set_cfx_nsteps(10000000)"),
    # (one kick interval per crossing: a kick followed each electron through the slab in pieces,
    # and 5e4 of them answered after 1.5 to 16 s)
    "electrons into tungsten in a volume": ("volume matter", ""),
    "blocked run of 600 magnets": ("blocked", ""),
    # (the laser's slices never answered within 30 s; a coasting beam's pipe kernel 1.7 to 4.2 s late)
    "laser of 2001 slices": ("laser", ""),
    "coasting beam in a pipe, 128 x 128 x 64": ("pipe", "e = Q.SpaceCharge_PIC_LongCylinder(128, 128, 64, 0.01)"),
    "pair sums of a coasting beam": ("pipe", "e = Q.SpaceCharge_P2P(); b = Q.Bunch6dT(Q.cvar.protonmass, 1e11, 1.0, "
                                             "np.tile(X, (10, 1))); b.set_coasting(1000.0)"),
}

LONG_SCRIPTS = {
    "volume": """
box = Q.ConstantField(1.0); box.set_static_Bfield(0, 0, 1.0)
v = Q.Volume(); v.add_ref(box, 0, 0, 0); v.set_length(1.0)
v.odeint_algorithm = {arg!r}; v.odeint_epsabs = 1e-10; v.t_max_mm = 1e9
if {arg!r} in ("leapfrog", "yoshida4"):
    v.dt_mm = 1e-3
X = np.zeros((2000, 6)); X[:, 0] = np.linspace(-1, 1, 2000); X[:, 1] = 1.0; X[:, 4] = 500.0
run = lambda: v.track(Q.Bunch6dT(0.51099895, 1.0, -1.0, X))
""",
    "lattice": """
{arg}
L = Q.Lattice(); L.append(e)
X = np.zeros((2000, 6)); X[:, 0] = np.linspace(-1, 1, 2000); X[:, 4] = np.linspace(-2, 2, 2000); X[:, 5] = 100.0
run = lambda: L.track(Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X))
""",
    "volume matter": """
a = Q.Absorber(0.002, "tungsten"); a.set_cfx_nsteps(1)
v = Q.Volume(); v.add_ref(a, 0.0, 0.0, 0.01); v.set_s1(0.022)
o = Q.TrackingOptions(); o.odeint_algorithm = "analytic"; o.cfx_dt_mm = 5.0; o.t_max_mm = 1e3
X = np.zeros((200000, 7)); X[:, 4] = 5.0; X[:, 5] = 1.422; X[:, 6] = np.arange(1, 200001)
b = Q.Bunch6dT(0.51099895, 1.0, -1.0, X)
run = lambda: [v.track(b, o) for _ in range(100)]
""",
    "laser": """
laser = Q.LaserBeam(0.0); laser.Rx = laser.Ry = 0.05; laser.pulse_energy = 28000.0; laser.pulse_length = 0.1
laser.set_direction(0, 0, -1); laser.set_nsteps(2001); laser.min_number_of_gammas_per_slice = 100
L = Q.Lattice(); L.append(laser)
X = np.zeros((20000, 6)); X[:, 0] = np.linspace(-0.01, 0.01, 20000); X[:, 5] = 100.0
run = lambda: L.track(Q.Bunch6d(Q.cvar.electronmass, 2e7, -1.0, X))
""",
    "pipe": """
rng = np.random.default_rng(1)
X = np.zeros((2000, 6)); X[:, 0] = rng.standard_normal(2000); X[:, 2] = rng.standard_normal(2000)
X[:, 4] = rng.uniform(-500, 500, 2000); X[:, 5] = 1000.0
b = Q.Bunch6dT(Q.cvar.protonmass, 1e11, 1.0, X); b.set_coasting(1000.0)
{arg}
run = lambda: [e.compute_force(b) for _ in range(100)]
""",
    "blocked": """
L = Q.Lattice()
for i in range(300):
    L.append(Q.Drift(0.1)); L.append(Q.Quadrupole(0.1, 100.0, 1.0 if i % 2 else -1.0))
X = np.zeros((1000000, 6)); X[:, 0] = np.linspace(-1, 1, 1000000); X[:, 5] = 100.0
b = Q.Bunch6d(Q.cvar.electronmass, 1e9, -1.0, X)
run = lambda: [L.track(b) for _ in range(100)]
""",
}


# [s] The whole child, its interrupted call and the check after it, must end within this: a guard
# against a hang, not the answer time of the interrupt; the sanitized build runs 3-5x slower, and
# its Python tests share the CPUs with ctest and each other.
RUN_WITHIN_S = 60.0 if os.environ.get("QUOLVAR_SANITIZED") else 15.0


def interrupted_run(setup, threads, after=""):
    """Runs `run()` as the script `setup` defines it on `threads` threads, sends SIGINT once it has
    spent a tenth of a CPU second in it, then runs the script `after`; the run's stdout and stderr."""
    script = ("import numpy as np, signal, time, Quolvar as Q\n"
              f"Q.cvar.number_of_threads = min({threads}, Q.cvar.max_number_of_threads)\n" + setup + """
interrupted = False
try:
    print("tracking", flush=True)
    start = time.monotonic()
    run()
    print("ended", time.monotonic() - start)
except KeyboardInterrupt:
    interrupted = True
    print("interrupted", flush=True)
signal.signal(signal.SIGINT, signal.SIG_IGN)  # a signal that comes after a call ended early
""" + after)
    return interrupted_python(script, timeout=RUN_WITHIN_S)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", list(LONG_RUNS))
def test_ctrl_c_ends_long_runs_within_seconds(case, threads):
    kind, arg = LONG_RUNS[case]
    out, err = interrupted_run(LONG_SCRIPTS[kind].format(arg=arg), threads)
    assert out.strip() == "interrupted", err


# Calls that build tables or march through strong fields, each with a check afterwards that the
# object it was given is whole: an interrupted table is not kept, an interrupted setter leaves its
# object as it was.
INTERRUPTED_CALLS = {
    "cooling-force table": ("""
c = Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.0)
run = c.compute_cooling_force
""", """
assert (c.get_length(), c.get_rx(), c.get_density(0, 0, 0)) == (1.0, 0.01, 1e14)
"""),
    "solenoid of KS = 2^31 / m": ("""
s = Q.Solenoid(0.5, 0.0, 0.02); s.set_KS(2**31, 100.0)
L = Q.Lattice(); L.append(s)
X = np.zeros((100, 6)); X[:, 0] = np.linspace(-1, 1, 100); X[:, 5] = 100.0
b = Q.Bunch6d(Q.cvar.electronmass, 1e9, -1.0, X)
run = lambda: L.track(b)
""", """
s.set_KS(1.0, 100.0)
L = Q.Lattice(); L.append(s)
assert L.track(b).get_ngood() == 100
"""),
    "pillbox cell of 1e300 m (setter)": ("""
c = Q.Pillbox_Cavity(np.array([[1e6]]), 1.3e9, 0.1, 1)
run = lambda: c.set_cell_length(1e300)
""", """
# whole either way: as it was, or (a signal that came after the setter's last check surfaces as
# the call returns) with the new cell
assert c.get_cell_length() in ((0.1, 1e300) if interrupted else (1e300,)), c.get_cell_length()
assert c.get_length() == c.get_cell_length()
c.set_cell_length(0.1)
c.set_t0(0.0); L = Q.Lattice(); L.append(c)
X = np.zeros((10, 6)); X[:, 0] = np.linspace(-1, 1, 10); X[:, 5] = 1000.0
assert L.track(Q.Bunch6d(Q.protonmass, 1e9, 1.0, X)).get_ngood() == 10
"""),
    # Loops of collective effects and of table and map building, each of seconds to minutes
    # (before, the cooler never answered and the others answered seconds late); the bunch or beam
    # given to track is unchanged.
    "electron cooler of 20000 steps": ("""
c = Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.0); c.set_nsteps(20000)
L = Q.Lattice(); L.append(c)
X = np.zeros((2000, 6)); X[:, 0] = np.linspace(-1, 1, 2000); X[:, 5] = 1000.0
b = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X); before = b.get_phase_space()
run = lambda: L.track(b)
""", """
assert np.array_equal(b.get_phase_space(), before)
"""),
    "train of 400 bunches through long-range wakes": ("""
w = Q.LongRangeWakefield(np.full((1, 1), 1.0), np.full((1, 1), 3.0), np.full((1, 1), 1e4))
L = Q.Lattice()
for i in range(50):
    d = Q.Drift(0.1); d.set_cfx_nsteps(1); d.add_collective_effect(w); L.append(d)
X = np.zeros((200, 6)); X[:, 0] = np.linspace(-1, 1, 200); X[:, 4] = np.linspace(-1, 1, 200); X[:, 5] = 1000.0
beam = Q.Beam(400, Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X), 100.0); before = beam[399].get_phase_space()
run = lambda: L.track(beam)
""", """
assert np.array_equal(beam[399].get_phase_space(), before)
"""),
    "short-range wake of 10^6 bins": ("""
wake = Q.ShortRangeWakefield(0.004, 0.008, 0.0105); wake.set_nbins(10**6)
d = Q.Drift(1.0); d.set_cfx_nsteps(10); d.add_collective_effect(wake)
L = Q.Lattice(); L.append(d)
X = np.zeros((100000, 6)); X[:, 4] = np.linspace(-1.0, 1.0, 100000); X[:, 5] = 1000.0
b = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X); before = b.get_phase_space()
run = lambda: L.track(b)
""", """
assert np.array_equal(b.get_phase_space(), before)
"""),
    # Ten million bins: a convolution of seconds, whose transforms are made of short ones that look
    # for the stop in between (it answered 1.2-3.8 s late).
    "short-range wake of 10^7 bins": ("""
wake = Q.ShortRangeWakefield(0.004, 0.008, 0.0105); wake.set_nbins(10**7)
d = Q.Drift(1.0); d.set_cfx_nsteps(2); d.add_collective_effect(wake)
L = Q.Lattice(); L.append(d)
X = np.zeros((100000, 6)); X[:, 4] = np.linspace(-1.0, 1.0, 100000); X[:, 5] = 1000.0
b = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X); before = b.get_phase_space()
run = lambda: L.track(b)
""", """
assert np.array_equal(b.get_phase_space(), before)
"""),
    # Every collision sampled, up to a thousand per particle: seconds per kick (it answered at the
    # kick's end, up to 1.4 s late).
    "uncapped intra-beam scattering of 2e4 protons": ("""
rng = np.random.default_rng(1)
X = np.zeros((20000, 6)); X[:, :5] = rng.normal(0.0, 1.0, (20000, 5)) * [1.0, 0.1, 1.0, 0.1, 1.0]
X[:, 5] = 1000.0
e = Q.IntraBeamScattering()
d = Q.Drift(100.0); d.set_cfx_nsteps(2); d.add_collective_effect(e)
L = Q.Lattice(); L.append(d)
b = Q.Bunch6d(Q.cvar.protonmass, 1e12, 1.0, X); before = b.get_phase_space()
run = lambda: L.track(b)
""", """
assert np.array_equal(b.get_phase_space(), before)
"""),
    "standing-wave beam-loading tables": ("""
f = 1.2e10; half = 299792458.0 / f / 2
m = Q.RF_FieldMap_1d(np.full(11, 2e8, complex), 2 * half / 10, 2 * half, f, 1.0); m.set_t0(0.0)
run = lambda: Q.BeamLoadingSW(m, 1e4, 3000.0, 40.0, 0.51099895, -1.0, 0.5)
""", """
assert Q.BeamLoadingSW(m, 1e4, 3000.0, 2.0, 0.51099895, -1.0, 0.5) is not None
"""),
    "static electric map from 160^3 samples (setter)": ("""
x = np.linspace(-1, 1, 160); E = np.ones((160, 160, 160)) * x[:, None, None]
small = np.ones((4, 4, 4))
em = Q.Static_Electric_FieldMap(small, small, small, 0.0, 0.0, 0.001, 0.001, 0.001)
run = lambda: em.set_Ex_Ey_Ez(E, E, E, 0.5)
""", """
# as it was (the uniform field of the small map), or with the new potential when the call ended
assert em.get_Phi().shape == ((4, 4, 4) if interrupted else (160, 160, 160)), em.get_Phi().shape
"""),
}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", list(INTERRUPTED_CALLS))
def test_ctrl_c_ends_table_building_and_strong_fields_and_leaves_the_objects_usable(case, threads):
    setup, check = INTERRUPTED_CALLS[case]
    out, err = interrupted_run(setup, threads, check + 'print("usable")\n')
    words = out.split()  # (the cooler's info line, left unfinished, may come first)
    assert words[-1] == "usable", (out, err)
    if "ended" in words:  # a call that ends within a second needs no interruption (a fast machine's setter)
        assert float(words[words.index("ended") + 1]) < 1.0, (out, err)
    else:
        assert words[-2] == "interrupted", (out, err)
