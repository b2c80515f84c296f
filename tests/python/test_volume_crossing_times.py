"""The records of time-domain tracking carry the time at which the particle is on the plane, taken
from the same state as the position: a charged particle on a uniform-field arc crosses a screen and
the exit plane at the closed-form arc's point and time, to the order of the integrator at the step
used; the entrance and exit records of a long chunk are those of chunks of one step. Tracking here
never depends on the thread count (a few particles, results the same for any count)."""
import math

import numpy as np
import pytest

import Quolvar

ME = Quolvar.cvar.electronmass
C_MEV = 0.299792458  # [MeV/c per T mm]: P = C_MEV Q B R
P, B = 10.0, 0.05    # [MeV/c], [T]: R = 667 mm
R = P / (C_MEV * B)  # [mm]
BETA = P / math.hypot(P, ME)
OMEGA = BETA / R     # [rad per mm/c] the turning rate
PLANES = (50.0, 100.0)  # [mm] the screen, the exit plane

MIDPOINT_RULES = ("leapfrog", "implicit_midpoint")
ADAPTIVE = ("rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams")
ALL = ("analytic",) + MIDPOINT_RULES + ("yoshida4",) + ADAPTIVE


def records(algorithm, dt):
    """The (x [mm], xp [mrad], t [mm/c]) records of a 10 MeV/c electron entering along the axis of
    a 100 mm volume filled with By, at a screen at 50 mm and at the exit plane."""
    v = Quolvar.Volume()
    v.set_static_Bfield(0.0, B, 0.0)
    v.set_s0(0.0)
    v.set_s1(0.1)
    v.add_ref(Quolvar.Screen(), 0.0, 0.0, 0.05)
    v.odeint_algorithm = algorithm
    v.odeint_epsabs = 1e-10
    v.dt_mm = dt
    v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P]])))
    assert v.get_lost_particles().shape[0] == 0
    return [b.get_phase_space("%x %xp %t")[0] for b in (v.get_bunch_at_screens()[0], v.get_bunch_at_s1())]


def exact_arc(z):
    """The closed-form arc at the plane z [mm]: (x [mm], xp [mrad], t [mm/c])."""
    th = math.asin(z / R)
    return np.array([R * (1.0 - math.cos(th)), 1000.0 * math.tan(th), R * th / BETA])


def tolerances(algorithm, dt, t):
    """(position [mm], time [mm/c]) allowed at time t [mm/c] for a step dt [mm/c]."""
    phi = OMEGA * dt  # [rad] the turn of one step
    if algorithm == "analytic":
        return 1e-9, 1e-9  # exact in a uniform field: rounding only
    if algorithm in ADAPTIVE:
        return 1e-8, 1e-8  # held to 1e-10 per step, ten steps at the most
    if algorithm in MIDPOINT_RULES:
        # leading phase error of the midpoint rules on a relativistic gyration: t phi^2 / 24 (the Cayley
        # turn phi^3/12 per step behind, the midpoint momentum's lower energy phi^2/8 ahead); higher
        # orders lower it (0.85 to 1.0 of it measured); the position is second order in phi as well
        # (implicit_midpoint keeps the particle on its circle: its position is exact to rounding)
        tol_x = 1e-9 if algorithm == "implicit_midpoint" else 1e-2 * R * phi**2
        return tol_x, 1.05 * t * phi**2 / 24.0
    # yoshida4: on its circle too; its time fourth order in phi (0.024 t phi^4 measured)
    return 1e-9, 0.05 * t * phi**4


# A table of every integrator at two steps (the second four times the first): the records' points
# and times against the closed-form arc, each to its method's order at the step.
@pytest.mark.parametrize("dt", [10.0, 40.0])
@pytest.mark.parametrize("algorithm", ALL)
def test_volume_crossing_records_on_the_arc(algorithm, dt):
    for z, r in zip(PLANES, records(algorithm, dt)):
        exact = exact_arc(z)
        tol_x, tol_t = tolerances(algorithm, dt, exact[2])
        assert abs(r[0] - exact[0]) < tol_x, (z, r, exact)
        assert abs(r[2] - exact[2]) < tol_t, (z, r, exact)


# The time of a record is that of the state on the plane: the second-order rules' time error grows
# as dt^2 (16 times from dt 10 to 40, within 25 % for the higher orders), that of yoshida4 as dt^4.
@pytest.mark.parametrize("algorithm, order", [("leapfrog", 2), ("implicit_midpoint", 2), ("yoshida4", 4)])
def test_volume_crossing_time_error_follows_the_order(algorithm, order):
    fine, coarse = records(algorithm, 10.0), records(algorithm, 40.0)
    for z, a, b in zip(PLANES, fine, coarse):
        t = exact_arc(z)[2]
        ratio = (b[2] - t) / (a[2] - t)
        assert 0.75 * 4**order < ratio < 1.25 * 4**order, (z, ratio)


def plane_records(algorithm, one_step_chunks):
    """The entrance and exit records (x, xp, y, yp, t, Pc; lifetime) of electrons in the By-filled
    volume tracked to a time limit in one long chunk, or in chunks of one step (an output every
    step): four leave by the exit (one enters first), one turns back through the entrance; two
    carry a spin (the others take the chunk over columns) and two a finite lifetime."""
    v = Quolvar.Volume()
    v.set_static_Bfield(0.0, B, 0.0)
    v.set_s0(0.0)
    v.set_s1(0.1)
    v.odeint_algorithm = algorithm
    v.dt_mm = 7.0  # whole numbers: the step times are exact whatever the chunks
    v.t_max_mm = 420.0
    if one_step_chunks:
        v.tt_dt_mm = v.dt_mm
    rows = [[0.0, 0.0, 0.0, 0.0, 0.0, P], [1.0, 0.5, 0.0, 0.2, 3.0, P], [-2.0, -0.3, 1.0, 0.0, 1.0, 0.5 * P],
            [0.0, 0.0, 0.0, 0.0, 60.0, -P], [0.5, 0.0, 0.0, 0.0, -5.0, P]]
    bunch = Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array(rows))
    for i in (1, 3):
        bunch[i].anomalous_magnetic_moment = 0.00115965218
        bunch[i].Sz = 1.0
    for i in (0, 3):
        bunch[i].lifetime = 500.0  # [mm/c]
    v.track(bunch)
    out = []
    for b in (v.get_bunch_at_s0(), v.get_bunch_at_s1()):
        out.append((b.get_phase_space("%x %xp %y %yp %t %Pc"), np.array([p.lifetime for p in b])))
    return out


# A crossing found at the end of a long chunk is searched from the step the push saw it happen
# in, one found in a chunk of one step from that step's start: the records are the same, the
# points and times to the bit (the same states), the lifetimes to rounding (taken down from the
# lifetime at different chunks' starts), for the fixed-step schemes, for the particles over
# columns and one by one, at the exit and at the entrance.
@pytest.mark.parametrize("algorithm", ["leapfrog", "analytic", "implicit_midpoint", "yoshida4"])
def test_volume_plane_records_do_not_depend_on_the_chunks(algorithm):
    long, short = plane_records(algorithm, False), plane_records(algorithm, True)
    assert [r[0].shape[0] for r in long] == [1, 4]
    for (a, life_a), (b, life_b) in zip(long, short):
        assert np.array_equal(a, b)
        assert life_a == pytest.approx(life_b, rel=1e-14)
    assert np.isinf(long[1][1]).sum() == 3  # the stable ones keep an infinite lifetime
