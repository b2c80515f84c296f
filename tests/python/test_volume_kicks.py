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
    """F_x = A + B t on every particle it is given, t the bunch time."""

    def compute_force(self, bunch, *steps):
        F = np.zeros((len(bunch), 3))
        F[:, 0] = A + B * bunch.t
        return F


def impulse(t0, t1):
    """[MeV/c] the integral of F_x from t0 to t1 [mm/c]."""
    return 1e-3 * (A * (t1 - t0) + B * (t1 * t1 - t0 * t0) / 2.0)


def volume(length=1.0):
    v = Q.Volume()
    v.add_ref(Q.Drift(length), 0.0, 0.0, 0.0)
    v.add_collective_effect(Ramp())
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
