"""The clock of time-domain tracking: a step longer than the volume is integrated in sub-steps while
the outputs stay on the grid of the step asked for, the time between far-apart starts passes
without steps under a time limit too, and the particles that left go on in the fields that reach
them whatever kicks are scheduled. References are closed forms."""
import math
import re

import numpy as np
import pytest

import Quolvar

ME = Quolvar.cvar.electronmass
C_MEV = 0.299792458  # [MeV/c per T mm]: P = C_MEV Q B R
ALL = ["analytic", "leapfrog", "implicit_midpoint", "yoshida4", "rk2", "rk4", "rkf45", "rk8pd", "msadams"]


def arc_volume(algorithm, dt):
    """A 10 MeV/c electron along the axis of a 100 mm volume filled with By = 0.05 T (R = 667 mm):
    its exit (X [mm], Px [MeV/c], t [mm/c]) at the exit plane."""
    v = Quolvar.Volume()
    v.set_static_Bfield(0.0, 0.05, 0.0)
    v.set_s0(0.0)
    v.set_s1(0.1)
    v.odeint_algorithm = algorithm
    v.odeint_epsabs = 1e-10
    v.dt_mm = dt
    v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 10.0]])))
    out = v.get_bunch_at_s1().get_phase_space("%X %Px %t")
    assert out.shape[0] == 1 and v.get_lost_particles().shape[0] == 0
    return out[0]


def exact_arc_exit(P=10.0, B=0.05, L=100.0):
    R = P / (C_MEV * B)
    angle = math.asin(L / R)
    beta = P / math.hypot(P, ME)
    return np.array([R * (1.0 - math.cos(angle)), P * math.sin(angle), R * angle / beta])


# A step of 2.5 times the volume's length is taken as three sub-steps of 83.3 mm/c: the exit is
# that of the run asked for at 83.3 mm/c (the same sub-steps; 1e-9 for the rounding of their
# times), whatever the integrator, and never that of one step across the volume.
@pytest.mark.parametrize("algorithm", ALL)
def test_volume_step_longer_than_the_volume_is_split(algorithm):
    long_step = arc_volume(algorithm, 250.0)
    sub_steps = arc_volume(algorithm, 250.0 / 3.0)
    assert np.max(np.abs(long_step - sub_steps)) < 1e-9, long_step - sub_steps


# The methods exact in a uniform field (analytic) or held to 1e-10 per step (the adaptive drivers)
# give the closed-form arc (exit point, momentum and time) at a step of 3 volume lengths; rk4 at 100 mm/c over 0.15 rad of turn:
# (0.15)^5 / 120 R ~ 4e-4 mm at the most, far less in fact (the field is uniform, the arc smooth).
@pytest.mark.parametrize("algorithm, tol", [("analytic", 1e-9), ("rk4", 1e-6), ("rkf45", 1e-6), ("rk8pd", 1e-6)])
def test_volume_long_step_exit_on_the_exact_arc(algorithm, tol):
    out = arc_volume(algorithm, 300.0)
    assert np.max(np.abs(out - exact_arc_exit())) < tol, (out, exact_arc_exit())


def circling(dt, tt_dt):
    """An electron turning in Bz = 0.2 T inside a 100 mm volume up to t_max_mm = 1050 mm/c with
    transport-table samples every tt_dt: the sample times and the end state (X, Y, Px, Py)."""
    v = Quolvar.Volume()
    v.set_static_Bfield(0.0, 0.0, 0.2)
    v.set_s0(-0.05)
    v.set_s1(0.05)
    v.odeint_algorithm = "analytic"
    v.dt_mm = dt
    v.t_max_mm = 1050.0
    v.tt_dt_mm = tt_dt
    out = v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 10.0, 0.0, 0.0, 0.0, 0.0]])))
    return np.asarray(v.get_transport_table("%t"))[:, 0], out.get_phase_space("%X %Y %Px %Py")[0]


# The samples follow the step asked for: every ceil(400 / 300) = 2 steps of 300 mm/c, not every
# 4 of the volume's 100 mm/c; the end state is that of whole 100 mm/c steps (analytic: exact in a
# uniform field, to rounding), and of the uniform circle.
def test_volume_samples_on_the_grid_of_the_step_asked_for():
    times, end = circling(300.0, 400.0)
    assert times[:-1] == pytest.approx([600.0])
    assert times[-1] == pytest.approx(1050.0)
    times_short, end_short = circling(100.0, 400.0)
    assert times_short[:-1] == pytest.approx([400.0, 800.0])
    assert np.max(np.abs(end - end_short)) < 1e-9
    R = 10.0 / (C_MEV * 0.2)
    T = 2.0 * math.pi * R * math.hypot(ME, 10.0) / 10.0
    a = 2.0 * math.pi * 1050.0 / T  # [rad] turned, anticlockwise seen from +z for the electron
    exact = [R * math.sin(a), R * (1.0 - math.cos(a)), 10.0 * math.cos(a), 10.0 * math.sin(a)]
    assert np.max(np.abs(end - exact)) < 1e-6, (end, exact)


def total_steps(capfd, v, bunch):
    capfd.readouterr()
    v.verbosity = 1
    out = v.track(bunch)
    text = capfd.readouterr().out
    return int(re.findall(r"total number of integration steps = (\d+)", text)[-1]), out


# Two electrons emitted gap [mm/c] apart into 1 m of drift with kicks every 10 mm/c, or none, and
# a time limit t_max_mm of the caller's before the end of emission (10 emission times): the time in
# which neither is in the volume passes without steps, in whole steps up to the limit (stepped,
# gap 1e6 takes 1e5 steps of the kicks, 1e12 some 1e9 of the volume's length). The end state is
# the straight flight of each from its start (field-free: exact but for the rounding of positions
# and times near the gap over up to 1e3 steps, 1e-16 of them a step), and each crossing of the volume takes
# ~100 steps of 10 mm/c (without kicks, chunks of 1e4 steps of 1000 mm/c).
@pytest.mark.parametrize("gap", [1e6, 1e12])
@pytest.mark.parametrize("after", [1500.0, -0.5])  # t_max_mm: gap + after (negative: a part of the gap)
@pytest.mark.parametrize("kicks", [[], ["cfx_dt_mm"], ["sc_dt_mm"], ["cfx_dt_mm", "sc_dt_mm"]])
def test_volume_time_limit_with_far_apart_emission(capfd, gap, after, kicks):
    saved = Quolvar.cvar.SC_engine
    Quolvar.cvar.SC_engine = Quolvar.SpaceCharge_P2P()
    try:
        v = Quolvar.Volume()
        v.add_ref(Quolvar.Drift(1.0), 0.0, 0.0, 0.0)
        for name in kicks:
            setattr(v, name, 10.0)
        t_max = gap + after if after > 0.0 else -after * gap
        v.t_max_mm = t_max
        bunch = Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 100.0]] * 2))
        bunch[1].t0 = gap
        steps, out = total_steps(capfd, v, bunch)
    finally:
        Quolvar.cvar.SC_engine = saved
    assert steps < 30000, steps
    beta = 100.0 / math.hypot(100.0, ME)
    tol = 1e-9 + 1e-13 * gap
    started = [0.0, gap] if gap < t_max else [0.0]
    Z = np.sort(out.get_phase_space("%Z")[:, 0])
    expected = np.sort([beta * (t_max - t0) for t0 in started] + [0.0] * (2 - len(started)))  # unstarted: at 0
    assert Z == pytest.approx(expected, abs=tol)
    exits = v.get_bunch_at_s1().get_phase_space("%t")[:, 0]
    assert np.sort(exits) == pytest.approx([t0 + 1000.0 / beta for t0 in started], abs=tol)


def exact_in_uniform_field(field, strength, P, t):
    """(X, Z [mm], Px, Pz [MeV/c]) at t [mm/c] of an electron that starts at the origin along +z with
    momentum P [MeV/c] in a uniform By = strength [T] (a circle of radius P / (c B), turning toward
    +x) or Ex = strength [V/m] (the exact relativistic solution: Px = Q E t, Pz constant, energy
    W(t) = hypot(W0, Q E t), X = (W - W0) / (Q E), Z = P asinh(Q E t / W0) / (Q E))."""
    W0 = math.hypot(P, ME)
    if field == "B":
        R = P / (C_MEV * strength)
        a = (P / W0) * t / R
        return np.array([R * (1.0 - math.cos(a)), R * math.sin(a), P * math.sin(a), P * math.cos(a)])
    F = -strength / 1e9  # [MeV/c per mm/c] the electron's Q E
    W = math.hypot(W0, F * t)
    return np.array([(W - W0) / F, P * math.asinh(F * t / W0) / F, F * t, P])


KICKS = [(None, 0.0)] + [(k, i) for k in ("cfx_dt_mm", "sc_dt_mm") for i in (1.0, 5.0, 20.0)]  # [mm/c]


def track_electron_with_kicks(v, t_max, kick, interval):
    """(X, Z [mm], Px, Pz [MeV/c]) at t_max [mm/c] of a 10 MeV/c electron started at the origin along
    +z through the volume v ("analytic") with the kick (space charge: a lone particle feels none)."""
    saved = Quolvar.cvar.SC_engine
    Quolvar.cvar.SC_engine = Quolvar.SpaceCharge_P2P()
    try:
        v.odeint_algorithm = "analytic"
        v.t_max_mm = t_max
        if kick:
            setattr(v, kick, interval)
        out = v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 10.0]])))
    finally:
        Quolvar.cvar.SC_engine = saved
    return out.get_phase_space("%X %Z %Px %Pz")[0]


# The volume's own uniform field fills all space, past its planes too: an electron that leaves a
# 10 mm volume after ~10 mm/c goes on along the same arc up to t_max_mm = 50 mm/c as one that stays
# inside a 100 mm volume (a 0.5 T circle of R = 67 mm turns it by 0.75 rad; 100 MV/m gives it 5
# MeV/c across its 10 MeV/c), whatever kicks are scheduled and however often. "analytic" is exact
# in a uniform field: 1e-9 for the rounding of 50 steps.
@pytest.mark.parametrize("field, strength", [("B", 0.5), ("E", 1e8)])
@pytest.mark.parametrize("length, leaves", [(0.01, True), (0.1, False)])  # [m]
@pytest.mark.parametrize("kick, interval", KICKS)
def test_volume_own_field_acts_past_the_exit_whatever_the_kicks(field, strength, length, leaves, kick, interval):
    v = Quolvar.Volume()
    if field == "B":
        v.set_static_Bfield(0.0, strength, 0.0)
    else:
        v.set_static_Efield(strength, 0.0, 0.0)
    v.set_s0(0.0)
    v.set_s1(length)
    end = track_electron_with_kicks(v, 50.0, kick, interval)
    assert v.get_bunch_at_s1().get_phase_space("%X").shape[0] == (1 if leaves else 0)
    exact = exact_in_uniform_field(field, strength, 10.0, 50.0)
    assert np.max(np.abs(end - exact)) < 1e-9, (end, exact)


# A magnet placed beyond the exit plane (a 20 mm long By = 0.5 T at 20 mm, the exit plane moved
# back to 10 mm) bends the electron that left, kicks or not: a straight line to 20 mm, an arc of
# R = 67 mm over its 20 mm, a straight line to t_max_mm = 80 mm/c. "analytic" takes the steps
# that cross the magnet's faces in sub-steps ending on them: 1e-9 for rounding.
@pytest.mark.parametrize("kick, interval", KICKS)
def test_volume_magnet_beyond_the_exit_acts_whatever_the_kicks(kick, interval):
    magnet = Quolvar.ConstantField(0.02)
    magnet.set_static_Bfield(0.0, 0.5, 0.0)
    v = Quolvar.Volume()
    v.add_ref(magnet, 0.0, 0.0, 0.02)
    v.set_s0(0.0)
    v.set_s1(0.01)
    end = track_electron_with_kicks(v, 80.0, kick, interval)
    P = 10.0
    beta, R = P / math.hypot(P, ME), P / (C_MEV * 0.5)
    a = math.asin(20.0 / R)
    rest = 80.0 - 20.0 / beta - R * a / beta  # [mm/c] after the magnet
    exact = [R * (1.0 - math.cos(a)) + beta * math.sin(a) * rest, 40.0 + beta * math.cos(a) * rest,
             P * math.sin(a), P * math.cos(a)]
    assert np.max(np.abs(end - exact)) < 1e-9, (end, exact)
