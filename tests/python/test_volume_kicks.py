"""Collective-effect kicks of a volume driven from Python: a script's effect whose force is
linear in time gives, for any kick interval and any run length, the integral of the force over
the time tracked (the kicks are a trapezoid rule, exact for a linear force); a run split into two
calls gives the answer of one call; particles read at the exit plane carry the impulse up to their
own crossing time."""
import numpy as np
import pytest

import Quolvar as Q

ME = 0.51099895  # [MeV/c^2]
A, B = 2.0, -0.1  # F_x = A + B t [MeV/m], t [mm/c]


class Ramp(Q.UserEffect):
    """F_x = a + b t on every particle it is given, t the bunch time."""

    def __init__(self, a=A, b=B):
        Q.UserEffect.__init__(self)
        self.a, self.b = a, b

    def compute_force(self, bunch, *steps):
        F = np.zeros((len(bunch), 3))
        F[:, 0] = self.a + self.b * bunch.t
        return F


def impulse(t0, t1, a=A, b=B):
    """[MeV/c] the integral of F_x from t0 to t1 [mm/c]."""
    return 1e-3 * (a * (t1 - t0) + b * (t1 * t1 - t0 * t0) / 2.0)


def volume(length=1.0, effect=None):
    v = Q.Volume()
    v.add_ref(Q.Drift(length), 0.0, 0.0, 0.0)
    v.add_collective_effect(effect if effect is not None else Ramp())
    v.odeint_algorithm = "analytic"
    return v


def electron(t=0.0, Z=500.0):
    b = Q.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, Z, 1.0]]))
    b.t = t
    return b


@pytest.mark.parametrize("interval", [4.0, 5.0, 16.0, 40.0])
@pytest.mark.parametrize("t_max", [32.0, 37.0, 3.3])
def test_the_impulse_is_the_integral_whatever_the_run_length(interval, t_max):
    v = volume()
    v.cfx_dt_mm = interval
    v.t_max_mm = t_max
    out = v.track(electron())
    assert out.t == t_max
    # rounding of a few tens of impulses of 1e-2 MeV/c
    assert out.get_phase_space("%Px")[0, 0] == pytest.approx(impulse(0.0, t_max), abs=1e-13)


def test_a_run_split_in_two_calls_matches_one_call():
    v = volume()
    v.cfx_dt_mm = 4.0
    v.t_max_mm = 37.0
    once = v.track(electron()).get_phase_space("%Px")[0, 0]
    v.t_max_mm = 17.0
    first = v.track(electron())
    v.t_max_mm = 37.0
    twice = v.track(first).get_phase_space("%Px")[0, 0]
    assert twice == pytest.approx(once, abs=1e-13)
    assert twice == pytest.approx(impulse(0.0, 37.0), abs=1e-13)


@pytest.mark.parametrize("interval", [4.0, 7.0, 16.0])
def test_particles_read_at_the_exit_carry_the_impulse_up_to_their_crossing(interval):
    v = volume(0.1)
    v.cfx_dt_mm = interval
    v.track(electron(Z=0.0))
    at_exit = v.get_bunch_at_s1()
    t, Px = at_exit.get_phase_space("%t %Px")[0]
    # the record takes the rest of the interval at the force of the kick before: within
    # |B| h^2 / 2 (second order in the interval h)
    assert Px == pytest.approx(impulse(0.0, t), abs=1e-3 * abs(B) * interval**2 / 2.0)


@pytest.mark.parametrize("interval", [4.0, 7.0, 16.0])
def test_an_s_based_bunch_takes_the_force_for_its_own_time_in_the_volume(interval):
    """Electrons arriving at the entrance at different times (each starts when it arrives, as
    from a cathode) and read at the exit: a constant force gives each the force times its own
    time inside, exactly (rounding)."""
    a = 0.2  # [MeV/m]
    v = volume(0.1, Ramp(a, 0.0))
    v.cfx_dt_mm = interval
    arrivals = np.array([0.0, 1.3, 2.9, 5.5, 10.0])  # [mm/c]
    M = np.zeros((len(arrivals), 8))
    M[:, 4] = arrivals
    M[:, 5] = 1.0  # [MeV/c]
    M[:, 6] = ME
    M[:, 7] = -1.0
    out = v.track(Q.Bunch6d(M))
    t, xp, yp, Pc = out.get_phase_space("%t %xp %yp %Pc").T
    Px = Pc * xp / np.sqrt(xp**2 + yp**2 + 1e6)
    assert len(t) == len(arrivals)
    np.testing.assert_allclose(Px, impulse(arrivals, t, a, 0.0), rtol=0, atol=1e-13)


class Wave(Q.UserEffect):
    """F_x = 0.2 cos(t / 20) [MeV/m], t the bunch time [mm/c]."""

    def compute_force(self, bunch, *steps):
        F = np.zeros((len(bunch), 3))
        F[:, 0] = 0.2 * np.cos(bunch.t / 20.0)
        return F


def test_an_s_based_bunch_converges_at_second_order_in_the_kick_interval():
    """Electrons arriving 0, 100 and 300 mm/c apart (their spread makes the whole passage an
    emission phase with a step of 30 mm/c) through 0.3 m: the impulse read at the exit against
    the integral of the force over each one's time inside falls by 4 per halving of cfx_dt_mm
    (3.5 to 4.5: the kick grid meets the arrivals and crossings at other phases each time)."""
    arrivals = np.array([0.0, 100.0, 300.0])  # [mm/c]
    M = np.zeros((len(arrivals), 8))
    M[:, 4] = arrivals
    M[:, 5] = 10.0  # [MeV/c]
    M[:, 6] = ME
    M[:, 7] = -1.0
    errors = []
    for h in (20.0, 10.0, 5.0):
        v = volume(0.3, Wave())
        v.cfx_dt_mm = h
        out = v.track(Q.Bunch6d(M))
        t, xp, yp, Pc = out.get_phase_space("%t %xp %yp %Pc").T
        Px = Pc * xp / np.sqrt(xp**2 + yp**2 + 1e6)
        exact = 1e-3 * 0.2 * 20.0 * (np.sin(t / 20.0) - np.sin(arrivals / 20.0))
        errors.append(np.abs(Px - exact))
    for coarse, fine in zip(errors, errors[1:]):
        assert np.all(coarse / fine > 3.5) and np.all(coarse / fine < 4.5)


class Push(Q.UserEffect):
    """F_x = a on every particle it is given."""

    def __init__(self, a=A):
        Q.UserEffect.__init__(self)
        self.a = a

    def compute_force(self, bunch, *steps):
        F = np.zeros((len(bunch), 3))
        F[:, 0] = self.a
        return F


# A row of n elements with a constant force, each 0.5 / n m long, one every 1 / n m: each
# particle takes A times its own time inside them, whatever the number of elements, however few
# of them it crossed between two kicks and wherever its chords lie (x = 0 and 40 mm, starts
# before, inside and at the end of the row, some elements passed in the middle of a chunk).
# A weak force (1e-4 MeV/m: slopes of 1e-7) keeps the paths straight and the times inside exact
# but for rounding.
@pytest.mark.parametrize("n", [1, 7, 40])
@pytest.mark.parametrize("interval", [30.0, 170.0])
def test_each_element_kicks_the_particles_that_crossed_it(n, interval):
    F = 1e-4  # [MeV/m]
    v = Q.Volume()
    for k in range(n):
        d = Q.Drift(0.5 / n)
        d.add_collective_effect(Push(F))
        v.add_ref(d, 0.0, 0.0, k / n)
    v.set_s0(-0.2)
    v.set_s1(1.2)
    v.odeint_algorithm = "analytic"
    v.cfx_dt_mm = interval
    T = 600.0  # [mm/c]
    v.t_max_mm = T
    starts = [(0.0, -100.0), (40.0, 230.0), (0.0, 610.0), (40.0, 955.0)]  # (x, z) [mm]
    rows = np.array([[x, 0.0, 0.0, 0.0, z, 100.0] for x, z in starts])
    out = v.track(Q.Bunch6dT(ME, 1.0, -1.0, rows))
    beta = 100.0 / np.hypot(100.0, ME)
    for (x, z0), (X, Px) in zip(starts, out.get_phase_space("%X %Px")):
        z1 = z0 + beta * T
        inside = sum(max(0.0, min(z1, 1000.0 * (k + 0.5) / n) - max(z0, 1000.0 * k / n)) for k in range(n)) / beta
        assert Px == pytest.approx(1e-3 * F * inside, rel=1e-9, abs=1e-18), (n, z0)


def space_charge_spread_at_exit(interval):
    """[MeV] the energy spread at the exit of 0.3 m of 500 electrons of 1 MeV, 2 pC (a weak space charge,
    so that a few kicks per crossing come close to the converged spread) in a round Gaussian of 0.3 mm,
    starting from no spread, with space-charge kicks every `interval` [mm/c]."""
    rng = np.random.default_rng(7)
    X = np.zeros((500, 6))
    for c in (0, 2, 4):
        X[:, c] = rng.normal(0.0, 0.3, 500)
    X[:, 5] = np.sqrt((1.0 + ME) ** 2 - ME**2)
    v = Q.Volume()
    v.add(Q.Drift(0.3), 0.0, 0.0, 0.0)
    v.set_s1(0.3)
    v.sc_dt_mm = interval
    v.track(Q.Bunch6dT(ME, 1e-9 / 1.602176634e-19 / 500, -1.0, X))
    E = v.get_bunch_at_s1().get_phase_space("%E")[:, 0]
    assert len(E) == 500
    return np.std(E)


def effect_offset_at_exit(interval):
    """[mm] where an electron of 1 MeV/c pushed sideways by 5 MeV/m (the volume's own effect,
    kicks every `interval` [mm/c]) crosses the exit 0.1 m on; its impulse there is the force
    times its own time, whatever the interval."""
    v = volume(0.1, Ramp(5.0, 0.0))
    v.set_s1(0.1)
    v.cfx_dt_mm = interval
    v.track(electron(Z=0.0))
    x, xp, yp, t, Pc = v.get_bunch_at_s1().get_phase_space("%x %xp %yp %t %Pc")[0]
    assert Pc * xp / np.sqrt(xp**2 + yp**2 + 1e6) == pytest.approx(impulse(0.0, t, 5.0, 0.0), rel=1e-12)
    return x


# An interval longer than the run (no time limit: the run ends when the particles have left)
# gives what one kick for the whole run gives: kicks of half an interval at most ahead of the
# particles, never an impulse for time that does not come (1e9 mm/c gave a spread of 267 MeV and
# lost half of the electrons, and sent the pushed electron 2e6 mm sideways). Against kicks every
# 10 mm/c (within 2e-3 of kicks every 2 mm/c): within the error of two kicks per crossing (5 % and
# 10 % here).
@pytest.mark.parametrize("kind, measure, tolerance", [
    ("space charge", space_charge_spread_at_exit, 0.1),
    ("effect", effect_offset_at_exit, 0.15),
])
def test_an_interval_longer_than_the_run_gives_one_kick_for_the_run(kind, measure, tolerance):
    reference = measure(10.0)
    long_ones = [measure(interval) for interval in (1e3, 1e6, 1e9)]
    assert long_ones[0] == pytest.approx(reference, rel=tolerance), kind
    assert long_ones[1] == long_ones[0] and long_ones[2] == long_ones[0], kind
