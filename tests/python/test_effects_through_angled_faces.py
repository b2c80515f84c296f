"""A user effect's share of the vertical slope through a hard-edge bend whose pole faces stand at
an angle to its path, against an integration written here: the protons of the combination tables
pushed along the path by a constant force, in the uniform field between the faces, with the thin
fringe the field's jump gives on each face (curl B = 0 at the edge: B_n = y dB_y/dn, a kick
Q y J (P x n) / (P . n)). The share is of second order (the effect's change of P with the height):
the faces' vertical focusing depends on the slope at which the path crosses them, which the push
changes through the bend's dispersion (x' 8.8e-3 mrad against a y' share of 3e-6)."""
import functools
import math

import numpy as np
import pytest

import Quolvar as Q

from combination_cases import EFFECTS, MP, bunch_with_ids, line_of, volume_of

N = 40                 # protons a bunch
PC = 20000.0           # [MeV/c]
L, ANGLE = 2.0, 2.0    # [m], [rad] of the bend
PUSH = 0.1             # [MeV/m] combination_cases' user effect, along the path
D = 50.0               # [mm] the drift on either side
K = 299.792458e-3      # [MeV/c per e T mm]
STEP = 100.0           # [mm/c] RK4 step of the integration (0.1 rad of turn: 6e-7 of the share, against 10)


def _rk4(s, dt, f):
    k1 = f(s)
    k2 = f(s + dt / 2 * k1)
    k3 = f(s + dt / 2 * k2)
    k4 = f(s + dt * k3)
    return s + dt / 6 * (k1 + 2 * k2 + 2 * k3 + k4)


def _until(s, gs, f):
    """Steps of STEP until the first of the planes gs (g(r) = 0, crossed upwards) is met; the state
    on it and which one (regula falsi on the step's length)."""
    while True:
        s1 = _rk4(s, STEP, f)
        met = []
        for k, g in enumerate(gs):
            if g(s1[:3]) < 0.0:
                continue
            a, b, ga, gb, side = 0.0, STEP, g(s[:3]), g(s1[:3]), 0
            for _ in range(200):
                c = b - gb * (b - a) / (gb - ga) if gb != ga else 0.5 * (a + b)
                sc = _rk4(s, c, f)
                gc = g(sc[:3])
                if abs(gc) < 1e-12 or b - a < 1e-14:
                    break
                if gc < 0.0:
                    a, ga, gb = c, gc, gb * (0.5 if side == -1 else 1.0)
                    side = -1
                else:
                    b, gb, ga = c, gc, ga * (0.5 if side == 1 else 1.0)
                    side = 1
            met.append((c, k, sc))
        if met:
            _, k, sc = min(met, key=lambda m: m[0])
            return sc, k
        s = s1


def integrated(row, E1, E2, push):
    """(x', y') [mrad] of one proton (x, x', y, y' [mm, mrad]) at the end of the line: the drift D, the
    bend (the push between the sector's square ends, the field between the faces), the drift D."""
    x, xp, y, yp = row
    rho = 1000.0 * L / ANGLE  # [mm]
    B0 = PC / (K * rho)       # [T]
    c, s = math.cos(ANGLE), math.sin(ANGLE)
    O, ex, ez = np.array([-rho * (1 - c), 0, rho * s]), np.array([c, 0, s]), np.array([-s, 0, c])  # the exit frame
    n_in = np.array([-math.sin(E1), 0, math.cos(E1)])
    n_out = math.sin(E2) * ex + math.cos(E2) * ez
    P = np.array([xp * 1e-3, yp * 1e-3, 1.0]) * PC / math.sqrt(1 + (xp * 1e-3) ** 2 + (yp * 1e-3) ** 2)
    state = np.concatenate([[x, y, -D], P])
    on = {"field": False, "push": False}

    def f(st):
        r, p = st[:3], st[3:]
        v = p / math.sqrt(MP * MP + p @ p)
        dp = K * np.cross(v, [0, B0, 0]) if on["field"] else np.zeros(3)
        if on["push"]:
            phi = math.atan2(r[2], r[0] + rho)  # the path's tangent there
            dp = dp + push * 1e-3 * np.array([-math.sin(phi), 0, math.cos(phi)])
        return np.concatenate([v, dp])

    def fringe(st, n, J):
        r, p = st[:3], st[3:]
        return np.concatenate([r, p + K * r[1] * J * np.cross(p, n) / (p @ n)])

    planes = {"start": lambda r: r[2], "end": lambda r: (r - O) @ ez,
              "in": lambda r: r @ n_in, "out": lambda r: (r - O) @ n_out}
    while planes:
        names = list(planes)
        state, k = _until(state, [planes[m] for m in names], f)
        name = names[k]
        del planes[name]
        if name in ("start", "end"):
            on["push"] = name == "start"
        else:
            state = fringe(state, n_in, B0) if name == "in" else fringe(state, n_out, -B0)
            on["field"] = name == "in"
    state, _ = _until(state, [lambda r: (r - O) @ ez - D], f)
    p = np.array([state[3:] @ ex, state[4], state[3:] @ ez])
    return 1e3 * p[:2] / p[2]


def bunch(y0):
    return bunch_with_ids(n=N, population=2e11, Pc=PC, offset=(0.5, y0))


@functools.lru_cache(maxsize=None)
def integrated_share(E1, E2, y0):
    rows = bunch(y0).get_phase_space("%x %xp %y %yp")
    return np.mean([integrated(r, E1, E2, PUSH) - integrated(r, E1, E2, 0.0) for r in rows], axis=0)[1]


def tracked_share(E1, E2, y0, where, kicks):
    ends = []
    for effect in ("user effect", "none"):
        e = Q.SBend(L, ANGLE, PC, E1, E2)
        for fx in EFFECTS[effect]():
            e.add_collective_effect(fx)
        if where == "lattice":
            e.set_cfx_nsteps(kicks)
        lat = line_of(e)
        out = lat.track(bunch(y0)) if where == "lattice" else volume_of(lat, kicks, epsabs=1e-6).track(bunch(y0))
        ends.append(np.mean(out.get_phase_space("%yp")))
    return ends[0] - ends[1]


# (E1, E2 [rad], the centroid's height [mm]): both faces, the entrance alone, the exit alone, both
# turned the other way, and the bunch above the mid plane
FACES = [(0.2, 0.3, -0.3), (0.2, 0.0, -0.3), (0.0, 0.3, -0.3), (-0.2, -0.3, -0.3), (0.2, 0.3, 0.3)]
CASES = [pytest.param(E1, E2, y0, where, kicks, id=f"E{E1:g},{E2:g}-y{y0:g}-{where}-{kicks:g}")
         for E1, E2, y0 in FACES for where, kicks in (("lattice", 20), ("volume", 10.0), ("volume", 1e9))]


# Within 1 % of the integration's share (a volume at 10 mm/c and one kick for the run: 0.1 %
# measured); beside it 1e-8 mrad in a volume (the integration's leftovers at epsabs 1e-6, 3e-9 on
# the turned faces' share of 2.5e-7, the two faces' parts cancelling) and 1e-7 in a lattice, whose
# thin exit face kicks at the height of the sector's square end, not where the path meets the face:
# tan(E2)^2 y' x / rho, x the effect's offset at the exit, 5e-3 mm (6e-8 measured).
@pytest.mark.parametrize("E1, E2, y0, where, kicks", CASES)
def test_a_user_effect_s_vertical_share_through_angled_faces_is_the_integration_s(E1, E2, y0, where, kicks):
    ref = integrated_share(E1, E2, y0)
    got = tracked_share(E1, E2, y0, where, kicks)
    np.testing.assert_allclose(got, ref, rtol=1e-2, atol=1e-7 if where == "lattice" else 1e-8)
