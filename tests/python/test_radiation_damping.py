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
# at any kick count: each kick takes h x(s) along the particle's path over its stretch, so what
# remains is of second order in x ((h x)^2, x'^2, x' tan E x: 1e-7 at 3 mm). Offsets of 1e-6 mm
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
    assert loss / U0 - 1.0 == pytest.approx(expected, abs=2e-7)
    assert U0 > 0.0


# A weak-focusing ring of eight combined-function bends (1 GeV electrons, so that the loss per turn
# is 3.5e-5 of the energy and the damping is linear to 1e-4), sector bends with faces E or
# rectangular ones (faces ANGLE/2, focusing by the gradient). The one-turn map linearised in the
# canonical coordinates (x, px, y, py, t, E) damps each mode by its eigenvalue: a betatron pair
# by |lambda|^2 = exp(-J U0/E), the energy mode by exp(-J_E U0/E), and its determinant gives the
# sum of the three (Robinson: 4). The radiation integrals of the same optics give
#   J_x = 1 - I4/I2, J_y = 1, J_E = 2 + I4/I2,  I2 = sum h^2 L,
#   I4 = sum [ (h^3 + 2 K1 h) int D ds - h^2 (tan E1 D(0) + tan E2 D(L)) ],
# with the periodic dispersion D of the bend (faces included) in closed form.
N_BENDS = 8
RING_ANGLE = 2.0 * math.pi / N_BENDS


def ring_bend(kind, E):
    """(bend, arc length, h, K1, E1, E2) of one cell of the ring."""
    if kind == "rectangular":
        chord = 2.0
        b = Q.RBend(chord, RING_ANGLE, -1000.0)
        L = b.get_length()
        h = RING_ANGLE / L
        b.set_K1(0.5 * h * h)
        return b, L, h, 0.5 * h * h, RING_ANGLE / 2, RING_ANGLE / 2
    L = 2.0
    h = RING_ANGLE / L
    return Q.SBend(L, RING_ANGLE, -1000.0, E, E, -0.3 * h * h), L, h, -0.3 * h * h, E, E


def integrals_partition(L, h, K1, E1, E2):
    w = math.sqrt(h * h + K1)
    C, S = math.cos(w * L), math.sin(w * L) / w
    # the bend's map of (D, D', 1) with its faces: kick D' += h tan E D on each
    face1 = np.array([[1, 0, 0], [h * math.tan(E1), 1, 0], [0, 0, 1]])
    face2 = np.array([[1, 0, 0], [h * math.tan(E2), 1, 0], [0, 0, 1]])
    body = np.array([[C, S, h * (1 - C) / w**2], [-w * w * S, C, h * S], [0, 0, 1]])
    M = face2 @ body @ face1
    D0, Dp0 = np.linalg.solve(np.eye(2) - M[:2, :2], M[:2, 2])
    Dp1 = Dp0 + h * math.tan(E1) * D0  # after the entrance face
    int_D = D0 * S + Dp1 * (1 - C) / w**2 + h * (L - S) / w**2
    DL = D0 * C + Dp1 * S + h * (1 - C) / w**2
    I2 = h * h * L
    I4 = (h**3 + 2 * K1 * h) * int_D - h * h * (math.tan(E1) * D0 + math.tan(E2) * DL)
    return 1 - I4 / I2, 1.0, 2 + I4 / I2


def one_turn_partition(line, Pc):
    """J_x, J_y, J_E from the eigenvalues of the linearised one-turn map, and their sum from its
    determinant."""
    E0 = math.hypot(ME, Pc)
    # canonical offsets (x [mm], px [MeV/c], y, py, t [mm/c], E [MeV]) by central differences
    eps = np.array([1e-3, 1e-3, 1e-3, 1e-3, 1e-3, 1e-3])
    def rows(z):
        x, px, y, py, t, E = z
        P = math.sqrt(E * E - ME * ME)
        pz = math.sqrt(P * P - px * px - py * py)
        return [x, 1000 * px / pz, y, 1000 * py / pz, t, P]
    def canonical(M):
        x, xp, y, yp, t, P = M.T
        n = np.sqrt(1e6 + xp**2 + yp**2)
        return np.column_stack([x, P * xp / n, y, P * yp / n, t, np.hypot(ME, P)])
    base = np.array([0, 0, 0, 0, 0, E0])
    starts = [base] + [base + s * e for k, e in enumerate(np.diag(eps)) for s in (1, -1)]
    out = canonical(line.track(electrons([rows(z) for z in starts], Pc)).get_phase_space("%x %xp %y %yp %t %Pc"))
    U0 = E0 - out[0, 5]
    J = np.column_stack([(out[1 + 2 * k] - out[2 + 2 * k]) / (2 * eps[k]) for k in range(6)])
    lam, vec = np.linalg.eig(J)
    damping = -np.log(np.abs(lam) ** 2) * E0 / U0  # J of a betatron pair, 2 J of a real mode
    horizontal = np.abs(vec[0]) + np.abs(vec[1]) > np.abs(vec[2]) + np.abs(vec[3])
    paired = np.abs(lam.imag) > 0
    Jx = damping[paired & horizontal]
    Jy = damping[paired & ~horizontal]
    real = lam[~paired].real
    # the time mode: nothing depends on t (eigenvalue 1); the other real one is the energy mode
    JE = -math.log(real[np.argmax(np.abs(real - 1))]) * E0 / U0
    total = -math.log(np.linalg.det(J)) * E0 / U0
    assert len(Jx) == 2 and len(Jy) == 2 and len(real) == 2  # both betatron planes stable
    return Jx[0], Jy[0], JE, total


@pytest.mark.parametrize("kind, E", [("sector", 0.0), ("sector", RING_ANGLE / 8), ("sector", -RING_ANGLE / 8),
                                     ("rectangular", None)])
@pytest.mark.parametrize("kicks", [1, 2, 5, 20, 100])
def test_damping_partition_of_a_ring_with_pole_faces(kind, E, kicks):
    line = Q.Lattice()
    for _ in range(N_BENDS):
        b, L, h, K1, E1, E2 = ring_bend(kind, E)
        line.append(radiating(b, kicks))
    Jx_i, Jy_i, JE_i = integrals_partition(L, h, K1, E1, E2)
    Jx, Jy, JE, total = one_turn_partition(line, 1000.0)
    # Robinson and the integrals hold to the first order of U0/E: the second order (1e-4 of the
    # partition, measured within 4e-4 at every kick count) is what remains. Each kick takes the
    # loss along the path over its stretch and moves each part of it to the kick by the bend's
    # map from where it is lost, so that the kick count does not enter (a loss acting whole at
    # the kick's point gave J_x -0.949 for -0.9995 and a sum 0.05 from 4 at one kick a bend).
    assert total == pytest.approx(4.0, abs=1e-3)
    assert [Jx, Jy, JE] == pytest.approx([Jx_i, Jy_i, JE_i], abs=1e-3)


# What the radiation does to the orbit through one bend, at the exit: the momentum lost along the
# body turns and moves the particle by the body's dispersion from where it is lost, so that x and
# x' at the exit (against the same bend without radiation) do not depend on where the kicks fall.
# 3 GeV electrons through 2 m bends of 0.3 rad (loss 5e-2 MeV, moves of 2e-3 mm and 2.5e-3 mrad),
# a sector bend, a rectangular one with a gradient and a sector one with faces and a defocusing
# gradient; 1 and 2 kicks a bend against 400.
def bend_of(kind, Pc):
    if kind == "rectangular":
        b = Q.RBend(2.0, 0.3, -Pc)
        b.set_K1(0.1)
        return b
    if kind == "faces and gradient":
        return Q.SBend(2.0, 0.3, -Pc, 0.1, -0.05, -0.2)
    return Q.SBend(2.0, 0.3, -Pc)


def radiation_moves(kind, kicks, rows, Pc):
    """(x, x') at the exit with radiation less those without, per particle."""
    ends = []
    for radiates in (True, False):
        line = Q.Lattice()
        b = bend_of(kind, Pc)
        if radiates:
            radiating(b, kicks)
        line.append(b)
        ends.append(line.track(electrons(rows, Pc)).get_phase_space("%x %xp"))
    return ends[0] - ends[1]


@pytest.mark.parametrize("kind", ["sector", "rectangular", "faces and gradient"])
@pytest.mark.parametrize("kicks", [1, 2])
def test_the_orbit_change_by_radiation_does_not_depend_on_the_kick_count(kind, kicks):
    Pc = 3000.0
    rows = [[0, 0, 0, 0, 0, Pc], [2, 0.5, 0, 0, 0, Pc * (1 + 1e-3)], [-3, -1, 1, 0.2, 0, Pc * (1 - 2e-3)]]
    converged = radiation_moves(kind, 400, rows, Pc)
    moved = radiation_moves(kind, kicks, rows, Pc)
    assert np.all(np.abs(converged) > 1e-3)
    # on the reference orbit: the interval rule's variation of the power across an interval
    # (measured 4.5e-6 at one kick)
    assert moved[0] == pytest.approx(converged[0], rel=2e-5)
    # off it, the map's dispersion is that of the reference orbit's body: second order in x h
    # (4.5e-4 at 3 mm) and in the faces' share (measured within 1.8e-3 at one kick)
    assert moved[1:] == pytest.approx(converged[1:], rel=3e-3)


def orbit_changes(line, rows, Pc, interval, coordinates):
    """The orbit change radiation gives (`coordinates` of the rows out of line(radiates, kicks)): the
    converged lattice's (400 kicks) and a volume's kicking every `interval` [mm/c]."""
    converged = line(True, 400).track(electrons(rows, Pc)).get_phase_space(coordinates) - \
        line(False).track(electrons(rows, Pc)).get_phase_space(coordinates)
    ends = []
    for radiates in (True, False):
        v = Q.Volume()
        v.add(line(radiates), 0.0, 0.0, 0.0)
        v.odeint_algorithm = "rk8pd"
        v.cfx_dt_mm = interval
        ends.append(v.track(electrons(rows, Pc)).get_phase_space(coordinates))
    return converged, ends[0] - ends[1]


# The same in a volume, where a kick stands for the time each particle spent inside since the
# previous one: the loss of that stretch, each part carried to the kick by the path's own flow
# through the element's field from where it is lost (to where the particle left the field, for
# one that has left, and on in free flight), gives the orbit change of the converged lattice. The
# bends of 2 m with 0.1 m drifts about them, kicks every 1000, 100 and 10 mm/c and one for the run
# (the loss acting whole at the kick gave 0.43, 0.93, 0.993 and none of it).
@pytest.mark.parametrize("kind", ["sector", "rectangular"])
@pytest.mark.parametrize("interval", [1e9, 1000.0, 100.0, 10.0])
def test_the_orbit_change_by_radiation_in_a_volume_is_the_lattice_s(kind, interval):
    Pc = 3000.0
    rows = [[0, 0, 0, 0, 0, Pc], [2, 0.5, 0, 0, 0, Pc * (1 + 1e-3)]]

    def line(radiates, kicks=1):
        out = Q.Lattice()
        out.append(Q.Drift(0.1))
        b = bend_of(kind, Pc)
        if radiates:
            radiating(b, kicks)
        out.append(b)
        out.append(Q.Drift(0.1))
        return out

    converged, change = orbit_changes(line, rows, Pc, interval, "%x %xp")
    # the parts of the loss are carried at the rule's intervals (the element's sixteenth): within
    # 2.5e-3 measured 1.6e-3 at 100 mm/c, 1.4e-3 at one kick for the run (the rectangular bend's
    # faces crossed aslant by the moved particle)
    assert change == pytest.approx(converged, rel=2.5e-3)


# Long sector bends (2 m of 2 and 3.5 rad, and 0.15 rad beside them, 0.1 m drifts about them) with a
# particle above the mid plane: the loss bends it more, and the exit pole face's vertical focusing, which depends on the
# angle it crosses at, changes with it (y x' / rho). The loss carried to a kick past the face takes
# the face's first-order map, so that y and y' follow the lattice's (without it, at one kick for the
# run, y' was 2e-3 and 6e-3 of the lattice's change, y 0.42 and 0.56). At one kick for the run the
# loss is carried to where the particle crosses the face, the field inside turning it until it does.
# Against the converged lattice: x, x' within 1 % at 300 mm/c (measured 0.5 %, the rule's intervals
# at the kicks inside) and 3e-3 at one kick for the run (measured 1.3e-3 in 3.5 rad, 1e-3 in 2 rad,
# the same with 4 and 16 times the rule's intervals); y, y' (a thousandth of x's change) within 1 %
# at 300 mm/c and 2 % at one kick for the run (measured 1.5 % in 3.5 rad and 1 % in 2 rad on the row
# off the reference momentum, 0.4 % on the other, unchanged by the rule's intervals).
@pytest.mark.parametrize("angle, interval", [(0.15, 1e9), (2.0, 1e9), (2.0, 300.0), (3.5, 300.0), (3.5, 10.0),
                                             (3.5, 1e9)])
def test_the_orbit_change_by_radiation_above_the_mid_plane_of_a_long_bend_in_a_volume(angle, interval):
    Pc = 3000.0
    rows = [[0, 0, 0, 0, 0, Pc], [1, 0.2, 1.0, 0.3, 0, Pc], [-2, 0.1, -1.5, -0.2, 0, Pc * (1 + 1e-3)]]
    coordinates = "%x %xp %y %yp"

    def line(radiates, kicks=1):
        out = Q.Lattice()
        out.append(Q.Drift(0.1))
        b = Q.SBend(2.0, angle, -Pc)
        if radiates:
            radiating(b, kicks)
        out.append(b)
        out.append(Q.Drift(0.1))
        return out

    converged, change = orbit_changes(line, rows, Pc, interval, coordinates)
    if angle > 1.0:
        assert np.all(np.abs(converged[1:, 2:]) > 1e-5)  # the vertical change the face gives
    one_kick = interval > 1e6
    assert change[:, :2] == pytest.approx(converged[:, :2], rel=3e-3 if one_kick else 1e-2)
    assert change[:, 2:] == pytest.approx(converged[:, 2:], rel=2e-2 if one_kick else 1e-2)
