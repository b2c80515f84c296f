"""Time-domain tracking that keeps every field, record and particle: paths that leave a field box
and come back through the same face, tight and purely relative tolerances, particles whose state
cannot be integrated, apertures that a long step's trial stages overshoot, and long empty stretches
of time between arrivals. References are closed forms or integrations written here."""
import functools
import math
import re

import numpy as np
import pytest

import Quolvar

ME = Quolvar.cvar.electronmass
C_MEV = 0.299792458  # [MeV/c per T mm]: P = C_MEV Q B R
ADAPTIVE = ["rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams"]


@functools.lru_cache(maxsize=None)
def solenoid(L, B, R):
    """A solenoid of L [m], B [T] and bore radius R [m], built once (its field tables take a few
    tenths of a second) and placed by copy (Volume.add), so every volume holds a fresh one."""
    return Quolvar.Solenoid(L, B, R)


def arc(state, a, tau):
    """The exact move over tau [mm/c] in a uniform By (rotation rate a = C_MEV Q By / E about y) of
    state (x, z, Px, Pz) with energy E: dPx/dt = -a Pz, dPz/dt = a Px."""
    x, z, px, pz, E = state
    if a == 0.0:
        return (x + px / E * tau, z + pz / E * tau, px, pz, E)
    s, c = math.sin(a * tau), math.cos(a * tau)
    return (x + (px * s + pz * (c - 1.0)) / (a * E), z + (px * (1.0 - c) + pz * s) / (a * E),
            px * c - pz * s, px * s + pz * c, E)


def piecewise_exact(state, t_end, B_out, B_in, L, Q):
    """Integrates state (x, z, Px, Pz, E) to t_end [mm/c] through By = B_in for 0 <= z < L and
    B_out elsewhere: exact arcs between face crossings, each crossing found by sampling and
    bisection to the rounding of the time."""
    t = 0.0
    while t < t_end:
        inside = 0.0 <= state[1] < L
        a = C_MEV * Q * (B_in if inside else B_out) / state[4]

        def beyond(tau):  # on the other side of the region's faces
            z = arc(state, a, tau)[1]
            return not (0.0 <= z < L) if inside else (0.0 <= z < L)

        # a face is met no sooner than 0.01 mm/c after the last (the paths cross at wide angles)
        taus = np.arange(0.01, t_end - t + 0.05, 0.05)
        hit = next((tau for tau in taus if beyond(min(tau, t_end - t))), None)
        if hit is None or hit >= t_end - t:
            return arc(state, a, t_end - t)
        lo, hi = hit - 0.05, hit
        for _ in range(80):
            mid = 0.5 * (lo + hi)
            lo, hi = (lo, mid) if beyond(mid) else (mid, hi)
        state = arc(state, a, hi)
        t += hi
    return state


# A 10 MeV/c electron in By = 0.1 T everywhere and -0.1 T inside a box 0 <= z < 1 m (the box adds
# -0.2 T): the path curves back toward the face on either side (R = 334 mm), a skipping orbit along
# the entrance face: out at 57 mm/c, back in at 353 mm/c, long before it could reach the far face.
# Every step after a landing on the face must see the face it stands on.
# adaptive and analytic: the tolerance's 1e-9 mm per step over some ten steps (rkf45 5e-8);
# leapfrog, implicit_midpoint: second order, (h/R)^2 R / 12 per radian over 1.3 rad at dt 0.5;
# yoshida4: its h^4 term at dt 2
REENTRY = [(a, 10.0, 1e-6) for a in ADAPTIVE] + [("analytic", 10.0, 1e-6), ("leapfrog", 0.5, 2e-4),
                                                  ("implicit_midpoint", 0.5, 2e-4), ("yoshida4", 2.0, 1e-6)]


@pytest.mark.parametrize("algorithm, dt, tol", REENTRY)
def test_volume_path_back_into_the_box_it_left(algorithm, dt, tol):
    B_out, B_box, L, T = 0.1, -0.2, 1.0, 450.0
    Pc, angle = 10.0, -1.3
    start = (0.0, 20.0, Pc * math.sin(angle), -Pc * math.cos(angle), math.hypot(ME, Pc))
    ref = piecewise_exact(start, T, B_out, B_out + B_box, 1000.0 * L, -1.0)
    box = Quolvar.ConstantField(L)
    box.set_static_Bfield(0.0, B_box, 0.0)
    v = Quolvar.Volume()
    v.add_ref(box, 0.0, 0.0, 0.0)
    v.set_static_Bfield(0.0, B_out, 0.0)
    v.set_s0(-2.0)
    v.set_s1(2.0)
    v.odeint_algorithm = algorithm
    v.odeint_epsabs = 1e-9
    v.dt_mm = dt
    v.t_max_mm = T
    out = v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, start[2], 0.0, 0.0, 20.0, start[3]]])))
    X, Z = out.get_phase_space("%X %Z")[0]
    assert max(abs(X - ref[0]), abs(Z - ref[1])) < tol, (X - ref[0], Z - ref[1])


def cyclotron(algorithm, dt_per_turn, epsabs, epsrel=0.0, start=(0.0, 0.0)):
    """Final (X, Y, Px, Py) after one turn of a 10 MeV/c electron in Bz = 0.2 T (R = 167 mm) starting
    at `start` along x, and the exact ones (the start itself)."""
    Pc, B = 10.0, 0.2
    R = Pc / (C_MEV * B)
    T = 2.0 * math.pi * R * math.hypot(ME, Pc) / Pc
    box = Quolvar.ConstantField(10.0)
    box.set_static_Bfield(0.0, 0.0, B)
    v = Quolvar.Volume()
    v.add_ref(box, 0.0, 0.0, -5.0)
    v.set_s0(-5.0)
    v.set_s1(5.0)
    v.odeint_algorithm = algorithm
    v.odeint_epsabs, v.odeint_epsrel = epsabs, epsrel
    v.dt_mm = T / dt_per_turn
    v.t_max_mm = T
    out = v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[start[0], Pc, start[1], 0.0, 0.0, 0.0]])))
    assert out.size() == 1 and v.get_lost_particles().shape[0] == 0
    return out.get_phase_space("%X %Y %Px %Py")[0], np.array([start[0], start[1], Pc, 0.0]), R


# A tolerance far tighter than the default costs steps, never the run: rk2 takes ~1e5 steps a turn
# at 1e-12. One turn at three nominal steps; the error stays at the tolerance's level times the
# steps (1e-12 x 1e5) and the rounding of a 167 mm orbit.
@pytest.mark.parametrize("algorithm", ["rk2", "rk4"])
@pytest.mark.parametrize("dt_per_turn", [3.0, 30.0, 300.0])
def test_volume_tight_tolerance_over_a_turn(algorithm, dt_per_turn):
    end, exact, R = cyclotron(algorithm, dt_per_turn, 1e-12)
    assert np.max(np.abs(end[:2] - exact[:2])) < 1e-6
    assert np.max(np.abs(end[2:] - exact[2:])) < 1e-8


# A purely relative tolerance allows an error where a coordinate passes through 0 (here at the
# start and at the end of the turn): the multistep method starts and closes the orbit.
# 1e-10 relative on a 167 mm orbit over some hundred steps
@pytest.mark.parametrize("start", [(0.0, 0.0), (0.0, 30.0), (30.0, 0.0)])
def test_volume_relative_tolerance_through_zero_coordinates(start):
    end, exact, R = cyclotron("msadams", 20.0, 0.0, 1e-10, start)
    assert np.max(np.abs(end[:2] - exact[:2])) < 1e-5


@pytest.mark.parametrize("algorithm", ["rk4", "rkf45", "msadams", "yoshida4", "leapfrog", "analytic"])
def test_volume_spin_that_is_not_a_number_loses_its_particle_alone(algorithm):
    box = Quolvar.ConstantField(1.0)
    box.set_static_Bfield(0.0, 0.0, 0.1)
    v = Quolvar.Volume()
    v.add_ref(box, 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    v.dt_mm = 10.0
    rows = np.array([[x, 0.0, 0.0, 0.0, 0.0, 10.0] for x in (-1.0, 0.0, 1.0)])
    bunch = Quolvar.Bunch6dT(ME, 1.0, -1.0, rows)
    bunch.set_polarization(Quolvar.cvar.electron_anomalous_magnetic_moment, [0.0, 0.0, 1.0])
    bunch[1].Sx = float("nan")
    v.track(bunch)
    lost = v.get_lost_particles()
    assert lost.shape[0] == 1
    assert v.get_bunch_at_s1().size() == 2


# 100 MeV/c electrons 10 mm off the axis of a 1 m solenoid of 50 mm bore with some MeV/c across.
# Adaptive drivers: 1 T and 5 MeV/c (Larmor radius 17 mm: the helix stays within 10 + 2 x 17 mm of
# the axis), while the straight trial stages of a 2000 mm/c step reach 10 + 1000 x 5 / 100 = 60 mm
# and were taken for losses (both particles lost at dt 2000 by every adaptive driver but rk8pd).
# Fixed-step schemes, whose steps are the path: 0.1 T and 2 MeV/c, a turn of 0.6 rad a step of
# 2000 mm/c, within their stability. Nobody is lost, at any step.
BORE = [(a, 1.0, 5.0) for a in ADAPTIVE] + [(a, 0.1, 2.0) for a in ("analytic", "leapfrog", "implicit_midpoint",
                                                                    "yoshida4")]


@pytest.mark.parametrize("algorithm, B, pt", BORE)
@pytest.mark.parametrize("dt", [40.0, 500.0, 2000.0])
def test_volume_nobody_lost_in_a_solenoid_bore(algorithm, B, pt, dt):
    v = Quolvar.Volume()
    v.add(solenoid(1.0, B, 0.05), 0.0, 0.0, 0.0)
    v.set_s0(-0.5)
    v.set_s1(1.5)
    v.odeint_algorithm = algorithm
    v.dt_mm = dt
    rows = np.array([[10.0, 0.0, 0.0, pt, -500.0, 100.0], [0.0, pt, -10.0, 0.0, -500.0, 100.0]])
    v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, rows))
    assert v.get_lost_particles().shape[0] == 0
    assert v.get_bunch_at_s1().size() == 2


def total_steps(capfd, v, bunch):
    capfd.readouterr()
    v.verbosity = 1
    v.track(bunch)
    out = capfd.readouterr().out
    return int(re.findall(r"total number of integration steps = (\d+)", out)[-1])


# Two electrons that reach the entrance 1e6 mm/c (3.3 us) and 1e12 mm/c apart with kicks
# scheduled: the time in which neither is in the volume passes without steps. Each crossing of the
# 1 m volume takes ~1000 mm/c, some hundred steps of the kicks' 10 mm/c.
@pytest.mark.parametrize("gap", [1e6, 1e12])
@pytest.mark.parametrize("kicks", ["cfx_dt_mm", "sc_dt_mm", "both"])
def test_volume_clock_skips_the_time_between_arrivals(capfd, gap, kicks):
    saved = Quolvar.cvar.SC_engine
    Quolvar.cvar.SC_engine = Quolvar.SpaceCharge_P2P()
    try:
        arrivals(capfd, gap, kicks)
    finally:
        Quolvar.cvar.SC_engine = saved


def arrivals(capfd, gap, kicks):
    def track(names):
        v = Quolvar.Volume()
        v.add_ref(Quolvar.Drift(1.0), 0.0, 0.0, 0.0)
        for name in names:
            setattr(v, name, 10.0)
        M = np.zeros((2, 8))
        M[:, 5] = 100.0
        M[:, 4] = (0.0, gap)
        M[:, 6], M[:, 7] = ME, -1.0
        steps = total_steps(capfd, v, Quolvar.Bunch6d(M))
        return steps, v.get_bunch_at_s1().get_phase_space("%t")[:, 0]

    steps, times = track(["cfx_dt_mm", "sc_dt_mm"] if kicks == "both" else [kicks])
    assert steps < 2000, steps
    # the two never exist at once (no force between them): the crossings of the run without
    # kicks, within the rounding of times near the gap
    plain_steps, plain_times = track([])
    assert times == pytest.approx(plain_times, abs=1e-9 + 1e-15 * gap)


def gap_run(capfd, block, algorithm="leapfrog", t1=math.inf, life=math.inf, dx=None):
    """Electron A crossing a 1 m drift from t = 0 at 100 MeV/c, B starting 1e5 mm/c later (the time
    between is empty) and, when dx [mm] is given, a twin of A at X = dx with space-charge kicks every
    10 mm/c. A ends at t1 or lives for life [mm/c]. block: a field-free box over the flight beyond the
    exit, which keeps the clock stepping. Returns the steps, the final beam [X, Z, Px, lifetime] of
    every particle left and the lost particles' table."""
    v = Quolvar.Volume()
    v.add_ref(Quolvar.Drift(1.0), 0.0, 0.0, 0.0)
    if block:
        v.add(Quolvar.ConstantField(1e3), 0.0, 0.0, 1.0)
        v.set_s1(1.0)
    v.odeint_algorithm = algorithm
    v.dt_mm = 10.0
    rows = [[0.0, 0.0, 0.0, 0.0, 0.0, 100.0]] * 2
    if dx is not None:
        v.sc_dt_mm = 10.0
        rows.append([dx, 0.0, 0.0, 0.0, 0.0, 100.0])
    bunch = Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array(rows))
    bunch[0].t1, bunch[0].lifetime = t1, life
    bunch[1].t0 = 1e5
    capfd.readouterr()
    v.verbosity = 1
    out = v.track(bunch)
    steps = int(re.findall(r"total number of integration steps = (\d+)", capfd.readouterr().out)[-1])
    final = np.array([[p.X, p.Z, p.Px, p.lifetime] for p in (out[i] for i in range(out.size()))])
    return steps, final, v.get_lost_particles()


# While the clock jumps the empty time, A flies straight: it stops at its end time and decays when
# its lifetime runs out, as the steps of the run kept stepping by a field-free box leave it. The
# decay itself is stepped (leapfrog and analytic mark it at the start of the step on the same grid).
GAP_CASES = [  # t1, lifetime [mm/c]: A's state at the end of the call by the closed form
    (5e4, math.inf),    # stops at t1 inside the gap: Z = vz t1
    (math.inf, 100.0),  # proper time 100 runs out at t = gamma 100 = 19570 mm/c: lost
    (3e4, 1e3),         # end time first: stops at t1 with lifetime 1000 - t1 / gamma left
    (math.inf, math.inf),
]


@pytest.mark.parametrize("t1, life", GAP_CASES)
@pytest.mark.parametrize("algorithm", ["leapfrog", "analytic"])
def test_volume_skipped_time_keeps_end_times_and_lifetimes(capfd, algorithm, t1, life):
    steps, final, lost = gap_run(capfd, False, algorithm, t1, life)
    stepped, final_stepped, lost_stepped = gap_run(capfd, True, algorithm, t1, life)
    assert steps < 2000 < stepped, (steps, stepped)  # the gap of 1e4 steps was skipped (only there)
    E = math.hypot(ME, 100.0)
    gamma, vz = E / ME, 100.0 / E
    decay = gamma * life
    if decay < min(t1, 1e5):
        assert final.shape[0] == 1 and lost.shape[0] == 1
        assert lost[0, 6] == lost_stepped[0, 6]  # the same step
        assert abs(lost[0, 6] - decay) <= 10.0   # within one step of dt = 10 mm/c
        assert lost[0, 4] == pytest.approx(lost_stepped[0, 4], rel=1e-12)  # rounding of the sums of steps
        return
    assert lost.shape[0] == 0 and final.shape[0] == 2
    A, A_stepped = final[0], final_stepped[0]
    if t1 < math.inf:  # at rest where its existence ended: closed forms, to rounding of 1e4 steps
        assert A[1] == pytest.approx(vz * t1, rel=1e-12)
        assert A[3] == pytest.approx(life - t1 / gamma, rel=1e-12) if life < math.inf else A[3] == math.inf
        assert A[1] == pytest.approx(A_stepped[1], rel=1e-12)
    else:  # flies on, always 1e5 mm/c ahead of B
        assert A[1] - final[1, 1] == pytest.approx(vz * 1e5, rel=1e-12)
        assert A[1] - final[1, 1] == pytest.approx(A_stepped[1] - final_stepped[1, 1], rel=1e-12)


# Backward, from t = 0 at the exit: A leaves through the entrance going back and flies through the
# empty time until B appears (its end time -1e5 mm/c); A's existence starts at t0 inside that time,
# where it must stay, and its lifetime grows going back (it never runs out).
@pytest.mark.parametrize("t0, life", [(-5e4, math.inf), (-math.inf, 100.0), (-2e4, 100.0)])
def test_volume_skipped_time_backward_keeps_start_times(capfd, t0, life):
    def run(block):
        v = Quolvar.Volume()
        v.add_ref(Quolvar.Drift(1.0), 0.0, 0.0, 0.0)
        if block:  # a field-free box over the flight back before the entrance keeps the clock stepping
            v.add(Quolvar.ConstantField(1e3), 0.0, 0.0, -1e3)
            v.set_s0(0.0)
            v.set_s1(1.0)
        v.odeint_algorithm = "leapfrog"
        v.dt_mm = 10.0
        bunch = Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 1000.0, 100.0]] * 2))
        bunch[0].t0, bunch[0].lifetime = t0, life
        bunch[1].t1 = -1e5
        out = v.btrack(bunch)
        assert v.get_lost_particles().shape[0] == 0
        return [(out[i].Z, out[i].lifetime) for i in range(out.size())]

    (Z, tau), (Z_B, _) = run(False)
    (Z_stepped, tau_stepped), (Z_B_stepped, _) = run(True)
    E = math.hypot(ME, 100.0)
    gamma, vz = E / ME, 100.0 / E
    if t0 > -math.inf:  # stopped where its existence starts
        assert Z == pytest.approx(1000.0 + vz * t0, rel=1e-12)
        assert Z == pytest.approx(Z_stepped, rel=1e-12)
    else:  # flies back on, always as far behind B as it started (both from the exit, 1e5 mm/c apart)
        assert Z - Z_B == pytest.approx(-vz * 1e5, rel=1e-12)
        assert Z - Z_B == pytest.approx(Z_stepped - Z_B_stepped, rel=1e-12)
    if life < math.inf:  # the proper time flown back is added: |t| / gamma, to t0 or the end of the call
        t_end = t0 if t0 > -math.inf else -1e5 - (1000.0 - Z_B) / vz  # where B has got to by then
        assert tau == pytest.approx(life - t_end / gamma, rel=1e-12)


# Space charge acts on the particles that have left the volume too: A and its twin at X = dx fly
# together through the empty time. 1 mm apart they repel (about 1e-9 MeV/c over the 1e5 mm/c of
# the gap), so the clock steps and the kicks are those of the run kept stepping; 1e9 mm apart the
# pair force over the gap is 1e-26 MeV/c, far below the rounding of 100 MeV/c, and the time is skipped.
@pytest.mark.parametrize("dx, skipped", [(1.0, False), (1e9, True)])
def test_volume_skipped_time_keeps_space_charge_between_particles_that_left(capfd, dx, skipped):
    saved = Quolvar.cvar.SC_engine
    Quolvar.cvar.SC_engine = Quolvar.SpaceCharge_P2P()
    try:
        steps, final, _ = gap_run(capfd, False, dx=dx)
        stepped, final_stepped, _ = gap_run(capfd, True, dx=dx)
    finally:
        Quolvar.cvar.SC_engine = saved
    assert (steps < 2000) == skipped, steps
    A, twin = final[0], final[2]
    if skipped:  # what the skip leaves out is below the rounding of 100 MeV/c (1.4e-14)
        assert abs(A[2] - final_stepped[0, 2]) < 1e-14
    else:  # the same kicks, to the rounding of their sums
        assert A[2] == pytest.approx(final_stepped[0, 2], rel=1e-9, abs=0.0)
        assert A[2] == pytest.approx(-twin[2], rel=1e-9, abs=0.0)  # action and reaction
        # repulsion of two charges at rest with respect to each other: the lab force across their
        # motion is k N / (gamma d^2), k = e^2 / (4 pi eps0) = 1.44e-12 MeV mm, N = 1/3 (a population
        # of 1 over three macro-particles), over the ~1.01e5 mm/c of the call (B's crossing ends it
        # about 1100 mm/c after its start: 2 % covers that and the kicks' half weights)
        gamma = math.hypot(ME, 100.0) / ME
        expected = 1.4399645478469019e-12 / 3.0 / (gamma * dx * dx) * 1.01e5
        assert -A[2] == pytest.approx(expected, rel=0.02)


FIXED_STEP = ["analytic", "leapfrog", "implicit_midpoint", "yoshida4"]
CLIGHT = 299792458.0  # [m/s]


def magnet_volume(element):
    """A 100 MeV/c electron at (1, 0.3) mm through 1 m of drift and a 0.5 m magnet to the exit plane
    at its end (the volume's length is 2.5 m): a solenoid of 1 T and radius 20 mm (smooth ends), or
    a hard-edged quadrupole of K1 = 2/m^2 at 100 MeV/c (defocusing the electron in x)."""
    v = Quolvar.Volume()
    v.add(solenoid(0.5, 1.0, 0.02) if element == "solenoid" else Quolvar.Quadrupole(0.5, 100.0, 2.0), 0.0, 0.0, 1.0)
    v.set_length(2.5)
    return v


def exit_by_rk4(v, h=1.0, z_exit=1500.0):
    """(x, y) [mm] at z_exit of the electron, integrated here by the classical Runge-Kutta method
    at h [mm/c] in the volume's field: dr/dt = P / E, dP/dt = Q (E + v x cB) / 1e9."""
    Q, m = -1.0, ME

    def rhs(s):
        r, P = s[:3], s[3:]
        Etot = math.sqrt(m * m + P @ P)
        E, B = v.get_field(r[0], r[1], r[2], 0.0)
        vel = P / Etot
        return np.concatenate([vel, Q * (np.asarray(E) + np.cross(vel, CLIGHT * np.asarray(B))) / 1e9])

    def step(s, h):
        k1 = rhs(s)
        k2 = rhs(s + 0.5 * h * k1)
        k3 = rhs(s + 0.5 * h * k2)
        k4 = rhs(s + h * k3)
        return s + h / 6.0 * (k1 + 2 * k2 + 2 * k3 + k4)

    s = np.array([1.0, 0.3, 0.0, 0.0, 0.0, 100.0])
    while step(s, h)[2] < z_exit:
        s = step(s, h)
    for _ in range(3):  # onto the plane: Newton on the time to it
        s = step(s, (z_exit - s[2]) * math.sqrt(ME * ME + s[3:] @ s[3:]) / s[5])
    return s[:2]


def exit_by_thick_lens():
    """(x, y) [mm] at 1.5 m through drift 1 m and quadrupole 0.5 m (k = -2/m^2 in x for the
    electron, +2 in y): the linear map, exact to the paraxial terms (slopes of 1e-3: 1e-6 of it)."""
    def quad(k, L):
        w = math.sqrt(abs(k))
        if k > 0:
            return np.array([[math.cos(w * L), math.sin(w * L) / w], [-w * math.sin(w * L), math.cos(w * L)]])
        return np.array([[math.cosh(w * L), math.sinh(w * L) / w], [w * math.sinh(w * L), math.cosh(w * L)]])

    def drift(L):
        return np.array([[1.0, L], [0.0, 1.0]])

    Mx = quad(-2.0, 0.5) @ drift(1.0)
    My = quad(2.0, 0.5) @ drift(1.0)
    return np.array([(Mx @ [1.0, 0.0])[0], (My @ [0.3, 0.0])[0]])


_EXIT_REFERENCE = {}


# With no dt_mm asked for, the fixed-step schemes take the step that resolves the magnet's fields
# (a turn of 5e-3 rad a step for the second-order schemes, 1e-2 for yoshida4: 1.7 and 3.3 mm/c in
# the solenoid, 3.5 and 7 mm/c in the quadrupole), not the volume's 2.5 m in one step. Second order
# at 5e-3 rad a step over ~0.5 rad of Larmor or betatron phase: ~3e-6 of the 1 mm offset; the
# bound 1e-3 mm leaves the hard edges their share.
@pytest.mark.parametrize("element", ["solenoid", "quadrupole"])
@pytest.mark.parametrize("algorithm", FIXED_STEP)
def test_volume_default_step_resolves_the_fields(element, algorithm):
    v = magnet_volume(element)
    if element not in _EXIT_REFERENCE:
        _EXIT_REFERENCE[element] = exit_by_rk4(v) if element == "solenoid" else exit_by_thick_lens()
    ref = _EXIT_REFERENCE[element]
    v.odeint_algorithm = algorithm
    v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[1.0, 0.0, 0.3, 0.0, 0.0, 100.0]])))
    out = v.get_bunch_at_s1().get_phase_space("%x %y")
    assert out.shape[0] == 1
    assert np.max(np.abs(out[0] - ref)) < 1e-3, (out[0], ref)


def test_volume_tracks_a_solenoid_of_radius_zero_by_its_hard_edges():
    # radius 0: the uniform body field between the faces and the thin radial field of each face,
    # given at the crossing (the closed form is in test_lattice_volume.py). From 1 mm off the axis
    # with no slope an electron of 100 MeV/c in 1 T over 0.5 m turns by the Larmor phase
    # K L = -0.75 (K = Q B / 2P): y = -sin(KL) cos(KL) x0 = 0.50 mm at the exit face (0.08 m of
    # drift after it turn it back by y' = -0.70 mrad: 0.44 mm).
    bunch = Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[1.0, 0.0, 0.0, 0.0, 0.0, 100.0]]))
    v = Quolvar.Volume()
    v.add_ref(Quolvar.Solenoid(0.5, 1.0), 0.0, 0.0, 0.0)
    v.set_s1(0.0, 0.0, 0.58)
    v.odeint_algorithm = "rk8pd"
    v.odeint_epsabs = 1e-9
    v.track(bunch)
    out = v.get_bunch_at_s1().get_phase_space("%x %y")
    K = -0.5 * 299.792458 * 1.0 / 100.0  # [1/m] Q B / 2P, Q = -1
    S, C = np.sin(K * 0.5), np.cos(K * 0.5)
    y_exit = -S * C + 80.0 * 1e-3 * K * S * S  # [mm]: 80 mm of drift [mm] times y' [1/m]
    # the linear terms; the rest is of order (K x0)^2 ~ 2e-6 of them
    assert out[0, 1] == pytest.approx(y_exit, abs=1e-6)
    field_free = Quolvar.Volume()
    field_free.add_ref(Quolvar.Solenoid(0.5, 0.0), 0.0, 0.0, 0.0)
    field_free.track(bunch)
    assert field_free.get_bunch_at_s1().size() == 1


ALL = ADAPTIVE + FIXED_STEP


def records_before_a_stop(algorithm, dt, stop):
    """Records (x, xp, t) at a screen at 100 mm and at the exit plane at 200 mm of a 10 MeV/c
    electron bending in By = 0.02 T (R = 1668 mm), tracked to t = 400 mm/c; with `stop`, a narrow
    collimator at 210 mm takes the particle inside the chunk that carries it across the exit plane
    (chunks of four steps with a screen placed: 200 to 240 mm/c at dt 10, 160 to 320 at dt 40)."""
    box = Quolvar.ConstantField(0.5)
    box.set_static_Bfield(0.0, 0.02, 0.0)
    v = Quolvar.Volume()
    v.add_ref(box, 0.0, 0.0, 0.0)
    v.add_ref(Quolvar.Screen(), 0.0, 0.0, 0.1)
    if stop:
        collimator = Quolvar.Drift(0.05)
        collimator.set_aperture(1e-4, 1e-4, "rectangular")
        v.add_ref(collimator, 0.0, 0.0, 0.21)
    v.set_s1(0.2)
    v.odeint_algorithm = algorithm
    v.odeint_epsabs = 1e-9
    v.dt_mm = dt
    v.t_max_mm = 400.0
    v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 10.0]])))
    assert v.get_lost_particles().shape[0] == int(stop)
    return [b.get_phase_space("%x %xp %t")[0] for b in (v.get_bunch_at_screens()[0], v.get_bunch_at_s1())]


# A particle lost after crossing a plane within the same chunk is carried onto the plane from its
# state before the crossing, not back from where it was lost (inside the collimator, where no
# field is defined; the record was the loss point's, 5 mm off). The adaptive drivers: the records
# of the run without the collimator and the exact arc's, to the refinement's tolerance (1e-9 mm a
# step). The fixed-step schemes: the exact arc's to their own error at dt (second order, measured
# 4.3e-4 mm at dt 40). ("analytic" at dt 40 samples the field of the step that crosses the plane
# at its middle, inside the collimator: the step is taken again in halves, not lost at its start.)
BEFORE_A_LOSS = [(a, dt) for a in ALL for dt in (10.0, 40.0)]


@pytest.mark.parametrize("algorithm, dt", BEFORE_A_LOSS)
def test_volume_crossings_before_a_loss(algorithm, dt):
    stopped = records_before_a_stop(algorithm, dt, True)
    free = records_before_a_stop(algorithm, dt, False) if algorithm in ADAPTIVE else stopped
    R = 10.0 / (C_MEV * 0.02)
    for z, a, b in zip((100.0, 200.0), free, stopped):
        th = math.asin(z / R)
        exact = np.array([R * (1.0 - math.cos(th)), 1000.0 * math.tan(th), R * th * math.hypot(ME, 10.0) / 10.0])
        if algorithm in ADAPTIVE:
            assert np.max(np.abs(a - b)) < 1e-6, (z, a, b)
            assert np.max(np.abs(b - exact)) < 1e-6, (z, b, exact)
        else:
            assert abs(b[0] - exact[0]) < 1e-3, (z, b, exact)


def bend_exit_exact(mass, Pc, L, angle, s0, beyond):
    """The screen across the path of the reference particle `beyond` [m] past the exit face of a
    hard-edge bend of arc L [m] and angle [rad] that it enters on its axis at z = 0 (volume
    coordinates X, Z [m] and yaw [rad] of the screen), and the time [mm/c] the particle started on
    the plane z = s0 [m] reaches it: the arc of radius L / angle, then the straight line at the
    bend's angle, on which the screen sees it at x = xp = 0."""
    R = L / angle
    X = -R * (1.0 - math.cos(angle)) - beyond * math.sin(angle)
    Z = R * math.sin(angle) + beyond * math.cos(angle)
    return X, Z, -angle, 1000.0 * (L - s0 + beyond) * math.hypot(mass, Pc) / Pc


# Every integrator at its defaults through a hard-edge SBend in a volume that starts on the bend's
# entrance (s0 = 0) or 10 mm before it; a screen 50 mm past the exit face sees the particle on
# the straight line at the bend's angle. Beyond a right angle the pole faces' planes cross the
# paths before and after the magnet, where the faces are not. (particle, L [m], angle [rad])
BENDS = [((ME, -1.0, 10.0), 0.5, 0.15)] + [((Quolvar.cvar.protonmass, 1.0, 1000.0), 2.0, angle)
                                           for angle in (1.0, 1.6, 2.0, 3.0)]
# [mm, mrad] "analytic" is exact in the uniform field, as "implicit_midpoint" and "yoshida4" are on
# its circle; "leapfrog" takes its second-order error at the default step (4e-3 over the 1 rad);
# the adaptive drivers the default tolerance's 1e-3 mm a step over a few steps a radian (their
# direction within 1e-6: measured 1e-9, the error along the arc is in the phase). The time [mm/c] within 2e-2:
# the phase errors of the fixed steps (1e-3 to 7e-3) and msadams's 1.7e-2.
BEND_TOLERANCES = {"analytic": 1e-8, "implicit_midpoint": 1e-8, "yoshida4": 1e-8, "leapfrog": 1e-2}


@pytest.mark.parametrize("s0", [0.0, -0.01])
@pytest.mark.parametrize("particle, L, angle", BENDS)
def test_volume_bend_exit_at_the_defaults(particle, L, angle, s0):
    mass, charge, Pc = particle
    beyond = 0.05
    X, Z, yaw, t = bend_exit_exact(mass, Pc, L, angle, s0, beyond)
    errors = {}
    for algorithm in ADAPTIVE + FIXED_STEP:
        v = Quolvar.Volume()
        v.add(Quolvar.SBend(L, angle, Pc / charge), 0.0, 0.0, 0.0)
        v.add(Quolvar.Screen(), X, 0.0, Z, 0.0, 0.0, yaw)
        v.set_s0(s0)
        v.t_max_mm = t + 10.0
        v.odeint_algorithm = algorithm
        v.track(Quolvar.Bunch6dT(mass, 1.0, charge, np.array([[0.0, 0.0, 0.0, 0.0, 1000.0 * s0, Pc]])))
        dx, dxp, dt = v.get_bunch_at_screens()[0].get_phase_space("%x %xp %t")[0] - (0.0, 0.0, t)
        tolerance = BEND_TOLERANCES.get(algorithm, 1e-2 * max(1.0, angle))
        if not (abs(dx) < tolerance and abs(dxp) < BEND_TOLERANCES.get(algorithm, 1e-6) and abs(dt) < 2e-2):
            errors[algorithm] = (dx, dxp, dt)
    assert not errors


# Bends of half a turn and more, where each pole face must act over its own segment only (its
# plane crosses the magnet's own arc): the field on the reference arc and across its width is
# B0 = P / (Q rho) all along, and is none on the arc's continuation past either face. Every
# integrator at its defaults takes a 1 GeV/c proton entering on the axis to the straight line at
# the bend's angle: its state at the time it should stand 50 mm past the exit (tolerances of
# the table above, the time's 2e-2 mm/c as distance along the line). The magnet is 20 mm wide, so
# that the 6 rad bend's exit end stays clear of the path into it; the volume starts below the
# whole circle, and its exit plane out of the path's reach (a path turned by more than half a
# turn crosses a plane across it twice).
@pytest.mark.parametrize("angle", [3.5, 4.5, 6.0])
def test_volume_bend_beyond_half_a_turn(angle):
    L, Pc, mass = 2.0, 1000.0, Quolvar.cvar.protonmass
    rho = 1000.0 * L / angle  # [mm]
    for E1, E2 in [(0.0, 0.0), (0.2, -0.2), (-1.2, -1.2), (1.2, 1.2)]:
        bend = Quolvar.SBend(L, angle, Pc)
        bend.set_E1(E1)
        bend.set_E2(E2)
        bend.set_width(0.02)
        for phi in np.linspace(0.1, angle - 0.1, 40):  # clear of the faces leaning 1.2 rad
            for r in (rho - 9.0, rho, rho + 9.0):
                B = bend.get_field(-rho + r * math.cos(phi), 0.0, r * math.sin(phi), 0.0)[1]
                assert B[1] == pytest.approx(Pc / (C_MEV * rho), rel=1e-12), (E1, E2, phi, r)
        for phi in (-0.05, angle + 0.05):
            assert bend.get_field(-rho + rho * math.cos(phi), 0.0, rho * math.sin(phi), 0.0)[1][1] == 0.0
    s0 = -(rho / 1000.0 + 0.15)  # [m]
    X, Z, _, t = bend_exit_exact(mass, Pc, L, angle, s0, 0.05)
    along = np.array([-math.sin(angle), math.cos(angle)])
    errors = {}
    for algorithm in ADAPTIVE + FIXED_STEP:
        bend = Quolvar.SBend(L, angle, Pc)
        bend.set_width(0.02)
        v = Quolvar.Volume()
        v.add(bend, 0.0, 0.0, 0.0)
        v.set_s0(s0)
        v.set_s1(10.0)
        v.t_max_mm = t
        v.odeint_algorithm = algorithm
        out = v.track(Quolvar.Bunch6dT(mass, 1.0, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, 1000.0 * s0, Pc]])))
        x, z, px, pz = out.get_phase_space("%X %Z %Px %Pz")[0]
        e = np.array([x - 1000.0 * X, z - 1000.0 * Z])  # [mm]
        dx, ds = e @ np.array([along[1], -along[0]]), e @ along
        dxp = 1000.0 * (math.atan2(px, pz) - math.atan2(along[0], along[1]))  # [mrad]
        tolerance = BEND_TOLERANCES.get(algorithm, 1e-2 * angle)
        if not (abs(dx) < tolerance and abs(dxp) < BEND_TOLERANCES.get(algorithm, 1e-6) and abs(ds) < 2e-2):
            errors[algorithm] = (dx, dxp, ds)
    assert not errors


# "leapfrog" at its default step through the 1 GeV/c proton's 1 rad bend of the table above, the
# volume starting 10 mm before the entrance and ending `past` [mm] beyond the exit: the default
# step is 10 mm of path (5 mrad of turn on the 2 m radius), so with a limit a whole number of
# such steps away the steps end on the pole faces themselves (to the rounding, on either side).
# The kick at a step's end takes the field of the side it came from, the next one's the side
# ahead: a half kick taken on the wrong side would turn the particle by 2.5 mrad at the entrance.
# With a spin the particle takes its steps alone, without one the block's columns do.
@pytest.mark.parametrize("spin", [False, True])
@pytest.mark.parametrize("past", [5.0, 10.0, 20.0, 50.0, 100.0, 300.0])
def test_volume_leapfrog_steps_ending_on_pole_faces(past, spin):
    mass, Pc = Quolvar.cvar.protonmass, 1000.0
    X, Z, yaw, t = bend_exit_exact(mass, Pc, 2.0, 1.0, -0.01, 1e-3 * past)
    v = Quolvar.Volume()
    v.add(Quolvar.SBend(2.0, 1.0, Pc), 0.0, 0.0, 0.0)
    v.set_s0(-0.01)
    v.set_s1(3.0)
    v.odeint_algorithm = "leapfrog"
    v.t_max_mm = t
    bunch = Quolvar.Bunch6dT(mass, 1.0, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, -10.0, Pc]]))
    if spin:
        bunch[0].anomalous_magnetic_moment = Quolvar.cvar.proton_anomalous_magnetic_moment
    x, z, px, pz = v.track(bunch).get_phase_space("%X %Z %Px %Pz")[0]
    tolerance = BEND_TOLERANCES["leapfrog"]  # [mm, mrad]
    assert abs(x - 1000.0 * X) < tolerance and abs(z - 1000.0 * Z) < tolerance, (x, z, 1000.0 * X, 1000.0 * Z)
    assert abs(1000.0 * (math.atan2(-px, pz) + yaw)) < tolerance, (px, pz, yaw)
