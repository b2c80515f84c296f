"""Synchrotron radiation in bends with pole faces: the loss of one particle through one bend against
its field path, and the damping partition of a small ring against its own radiation integrals."""
import math

import numpy as np
import pytest

import Quolvar as Q

ME = Q.cvar.electronmass


def electrons(rows, Pc):
    """Bunch of electrons from rows (x [mm], xp [mrad], y, yp, t [mm/c], Pc [MeV/c])."""
    X = np.zeros((len(rows), 6))
    X[:, 5] = Pc
    for i, r in enumerate(rows):
        X[i, : len(r)] = r
    return Q.Bunch6d(ME, 1.0, -1.0, X)


def radiating(bend, kicks):
    bend.add_collective_effect(Q.IncoherentSynchrotronRadiation(False))
    bend.set_cfx_nsteps(kicks)
    return bend


def energies(bunch):
    return np.hypot(ME, bunch.get_phase_space("%Pc")[:, 0])


# A particle that crosses the entrance plane of a sector bend at x0 (no slope, reference momentum)
# is kicked by the face to x' = h tan(E1) x0 and follows x(s) = x0 cos hs + x' sin(hs)/h. It
# radiates over its field path: int (1 + h x) ds over the body, less the wedges x0 tan E1 and
# x(L) tan E2 that the faces cut off (added where negative). To first order in x:
#   U(x0)/U(0) - 1 = [x0 sin hL + x' (1 - cos hL)/h - x0 tan E1 - x(L) tan E2] / L,
# at any kick count. The kicks sample the smooth h x(s) by the trapezoid rule, whose leading error
# (Euler-Maclaurin) h (L/k)^2/12 (x'(L) - x'(0)) / L is added; what remains is of fourth order in
# L/k and of second order in x ((h x)^2, x'^2, x' tan E x: 1e-7 at 3 mm). Offsets of 1e-6 mm
# either side of the axis show that nothing jumps there.
ANGLE = 2.0 * math.pi / 32.0


@pytest.mark.parametrize("E1, E2", [(0.0, 0.0), (ANGLE / 2, ANGLE / 2), (-ANGLE / 4, -ANGLE / 4), (0.3, -0.1)])
@pytest.mark.parametrize("kicks", [1, 5, 20])
def test_loss_in_a_bend_follows_the_field_path_through_the_faces(E1, E2, kicks):
    L, Pc = 1.0, 3000.0  # [m], [MeV/c]
    h = ANGLE / L
    xs = np.array([-3.0, -0.5, -1e-6, 0.0, 1e-6, 0.5, 3.0])  # [mm]
    line = Q.Lattice()
    line.append(radiating(Q.SBend(L, ANGLE, -Pc, E1, E2), kicks))
    out = line.track(electrons([[x] for x in xs], Pc))
    loss = math.hypot(ME, Pc) - energies(out)
    U0 = loss[3]
    x0 = xs / 1000.0  # [m]
    xp0 = h * math.tan(E1) * x0
    xL = x0 * math.cos(h * L) + xp0 * math.sin(h * L) / h
    expected = (x0 * math.sin(h * L) + xp0 * (1 - math.cos(h * L)) / h - x0 * math.tan(E1) - xL * math.tan(E2)) / L
    ds = L / kicks
    xpL = -x0 * h * math.sin(h * L) + xp0 * math.cos(h * L)
    expected += h * ds**2 / 12.0 * (xpL - xp0) / L
    assert loss / U0 - 1.0 == pytest.approx(expected, abs=2e-7)
    assert U0 > 0.0
