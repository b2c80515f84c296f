"""Synchrotron radiation held by every magnetic element kind, at one, two and many kicks in a
lattice and at kick intervals from a few mm/c to one kick for the run in a volume: the loss is the
Larmor power integrated along the particle's path, (2/3) r_e m c^2 gamma^4 int ds / rho^2 with
1/rho = B_perp / (B rho), B_perp the field across the path. The reference integrates the Lorentz
force through the element's own get_field here (classical Runge-Kutta, 400 steps) and sums B_perp^2
along it; bends and solenoids by closed forms. One electron a case."""
import functools
import math

import numpy as np
import pytest

import Quolvar as Q

ME = Q.cvar.electronmass
R_E = 2.8179403262e-15  # [m] classical electron radius
C_MEV = 299.792458      # [MeV/c per T m]: Pc = C_MEV B rho
PC = 5000.0             # [MeV/c] the electrons


def larmor_loss(int_b2, Pc=PC):
    """[MeV] the loss over a path with int B_perp^2 ds [T^2 m] (beta = 1 to 1e-8 here)."""
    gamma = math.hypot(Pc, ME) / ME
    return 2.0 / 3.0 * R_E * ME * gamma**4 * int_b2 * (C_MEV / Pc) ** 2


def field_path_integral(e, x0, xp0, y0, yp0, steps=400):
    """int B_perp^2 ds [T^2 m] along the path of an electron through the straight element e, from
    z = 0 to its length: the Lorentz force through e.get_field (in mm, T), classical Runge-Kutta in z,
    and Simpson's rule on B_perp^2 over the steps."""
    L = 1e3 * e.get_length()  # [mm]
    k = -C_MEV / PC * 1e-3     # [1/(T mm)] q / P of the electron

    def b_perp2_and_rates(z, s):
        x, y, xp, yp = s
        B = np.array(e.get_field(x, y, z, 0.0)[1])
        n = np.array([xp, yp, 1.0]) / math.sqrt(1.0 + xp * xp + yp * yp)
        Bp = B - (B @ n) * n
        # dx'/dz = k sqrt(1 + x'^2 + y'^2) (n x B) / n_z (the path's own curvature, with z as the clock)
        f = k * np.cross(n, B) / n[2] ** 2
        return Bp @ Bp / n[2], np.array([xp, yp, f[0], f[1]])

    h = L / steps
    s = np.array([x0, y0, 1e-3 * xp0, 1e-3 * yp0])
    total = 0.0
    for i in range(steps):
        z = i * h
        b0, k1 = b_perp2_and_rates(z, s)
        bm, k2 = b_perp2_and_rates(z + h / 2, s + h / 2 * k1)
        _, k3 = b_perp2_and_rates(z + h / 2, s + h / 2 * k2)
        s1 = s + h * k3
        _, k4 = b_perp2_and_rates(z + h, s1)
        s = s + h / 6.0 * (k1 + 2.0 * (k2 + k3) + k4)
        b1, _ = b_perp2_and_rates(z + h, s)
        total += h / 6.0 * (b0 + 4.0 * bm + b1)
    return 1e-3 * total  # [T^2 m]


def _field_map():
    z = np.linspace(0.0, 400.0, 401)  # [mm]
    return Q.Static_Magnetic_FieldMap_1d(2.0 * np.exp(-((z - 200.0) / 60.0) ** 2), 0.001)


# kind -> (element builder, particle (x, xp, y, yp) [mm, mrad]): electrons of 5 GeV/c off the axis
# where a straight element's field has a share across their path
ELEMENTS = {
    "quadrupole": (lambda: Q.Quadrupole(1.0, -PC, 1.5), (5.0, 0.0, 2.0, 0.0)),
    "sextupole": (lambda: Q.Sextupole(0.5, -PC, 100.0), (8.0, 0.0, 3.0, 0.0)),
    "multipole": (lambda: Q.Multipole(0.5, -PC, [0.0, 0.5, 50.0, 2000.0]), (6.0, 0.0, -4.0, 0.0)),
    "corrector": (lambda: Q.Corrector(0.5, -PC, 2.0, 1.0), (0.0, 0.0, 0.0, 0.0)),
    "undulator": (lambda: Q.Undulator(0.1, 10.0, 5), (0.0, 0.0, 0.0, 0.0)),
    "static field map": (_field_map, (1.0, 0.5, 0.0, 0.0)),
}


@functools.lru_cache(maxsize=None)
def reference_loss(kind):
    make, row = ELEMENTS[kind]
    return larmor_loss(field_path_integral(make(), *row))


def electron(row, Pc=PC):
    X = np.zeros((1, 6))
    X[0, :4] = row
    X[0, 5] = Pc
    return Q.Bunch6d(ME, 1.0, -1.0, X)


def radiating(e, kicks):
    e.add_collective_effect(Q.IncoherentSynchrotronRadiation(False))
    e.set_cfx_nsteps(kicks)
    if hasattr(e, "set_odeint_algorithm"):
        e.set_odeint_algorithm("rk8pd")
        e.set_odeint_epsabs(1e-11)
    return e


def loss_of(out, Pc=PC):
    assert out.size() == 1
    return math.hypot(ME, Pc) - math.hypot(ME, out.get_phase_space("%Pc")[0, 0])


def lattice_loss(e, row, Pc=PC):
    line = Q.Lattice()
    line.append(e)
    return loss_of(line.track(electron(row, Pc)), Pc)


def volume_holding(e, interval):
    """A volume holding the element alone, integrated tightly, kicking every `interval` [mm/c]."""
    line = Q.Lattice()
    line.append(e)
    v = Q.Volume()
    v.add(line, 0.0, 0.0, 0.0)
    v.odeint_algorithm = "rk8pd"
    v.odeint_epsabs = 1e-10
    v.cfx_dt_mm = interval
    return v


def volume_loss(e, row, interval, Pc=PC):
    return loss_of(volume_holding(e, interval).track(electron(row, Pc)), Pc)


# The lattice's kicks take the mean of B_perp^2 along the path over the stretch each stands for
# (midpoint sums on the element's own path): at one kick the rule's h^2/24 on the swing of B_perp^2
# along the element (2e-4 of the quadrupole's loss), far smaller at 2 and 50 kicks: 1e-3.
@pytest.mark.parametrize("kicks", [1, 2, 50])
@pytest.mark.parametrize("kind", list(ELEMENTS))
def test_lattice_radiation_is_the_path_integral_at_any_kick_count(kind, kicks):
    make, row = ELEMENTS[kind]
    assert lattice_loss(radiating(make(), kicks), row) == pytest.approx(reference_loss(kind), rel=1e-3)


# A volume's kicks count the field along the path over the time each particle spent inside since
# the previous kick: one kick for the run leaves a particle at the middle of its last chord inside
# (8e-4 of the loss measured on a quadrupole), kicks every 37 mm/c (across the undulator's
# periods) and every 5 mm/c: 2e-3.
@pytest.mark.parametrize("interval", [1e9, 37.0, 5.0])
@pytest.mark.parametrize("kind", list(ELEMENTS))
def test_volume_radiation_is_the_path_integral_at_any_kick_interval(kind, interval):
    make, row = ELEMENTS[kind]
    assert volume_loss(radiating(make(), 1), row, interval) == pytest.approx(reference_loss(kind), rel=2e-3)


# A hard-edge solenoid: inside, the transverse momentum turns at constant size, the sum of the
# slope given and the entrance face's azimuthal kick B r / (2 B rho); B_perp = B |p_perp| / P
# all along the body (the faces are thin: they kick, they do not radiate). (The lattice's body
# carries the canonical slopes, which its radiation took for the particle's: an electron entering
# 5 mm off the axis without a slope radiated nothing, with 2 mrad 2.7 % short; 4e-5 now.)
SOL_L, SOL_B = 0.5, 2.0  # [m], [T]


def solenoid_loss(x, xp):
    """[MeV] an electron entering at x [mm] with slope xp [mrad]."""
    kick = SOL_B * x * 1e-3 / (2.0 * PC / C_MEV)  # [rad]
    p_perp = math.hypot(xp * 1e-3, kick) / math.sqrt(1.0 + (xp * 1e-3) ** 2)
    return larmor_loss((SOL_B * p_perp) ** 2 * SOL_L * math.sqrt(1.0 + p_perp**2))


def solenoid_case(x, xp, where, kicks):
    return pytest.param(x, xp, where, kicks, id=f"{x}-{xp}-{where}-{kicks:g}")


def volume_photon_energy(e, row, interval, Pc=PC):
    """[MeV] the energy of the photons the volume's kicks emit (the electron's energy change, 1e-12
    of its energy without a slope, is below the rounding of a hundred kicks, 1e-14 of it)."""
    e.add_collective_effect(Q.IncoherentSynchrotronRadiation(False, True))
    e.set_cfx_nsteps(1)
    M = volume_holding(e, interval).track(electron(row, Pc)).get_phase_space("%m %Pc")
    return M[M[:, 0] == 0.0, 1].sum()


# (the closed form neglects the z-speed's change of the path length along the helix, p_perp^2 ~ 1e-7;
# the volume's face crossings and chords: 2e-3)
@pytest.mark.parametrize("x, xp, where, kicks", [
    solenoid_case(x, xp, where, kicks) for x, xp in ((5.0, 2.0), (0.0, 2.0), (5.0, 0.0))
    for where, kicks in (("lattice", 1), ("lattice", 2), ("lattice", 50), ("volume", 1e9), ("volume", 37.0),
                         ("volume", 5.0))])
def test_solenoid_radiation_is_the_helix_s(x, xp, where, kicks):
    row = (x, xp, 0.0, 0.0)
    e = Q.Solenoid(SOL_L, SOL_B, 0.0)
    if where == "lattice":
        got = lattice_loss(radiating(e, kicks), row)
    else:  # (a particle that has left is followed back inside with the azimuthal momentum the exit face took)
        got = volume_photon_energy(e, row, kicks)
    assert got == pytest.approx(solenoid_loss(x, xp), rel=2e-3)


# Sector bends of a small angle, 2 rad and past pi, on a radius of 2 m, 1 GeV/c electrons on the design
# orbit: the loss is the uniform field's over the arc, U0 = P_larmor L, less the share of the power
# the falling energy takes (P ~ E^2: U = U0 / (1 + U0 / E)), whatever the kick count, in a lattice
# and a volume. (The falling momentum also bends the path inward: its length in the sector changes
# by ~ (theta - sin theta) / theta U / 2E, 1.5e-5 at 3.5 rad: 1e-4.) At kicks every 3000 mm/c one kick
# falls inside the bend and one after it; at one kick for the run the kick comes after the bend.
BEND_PC, BEND_RHO = 1000.0, 2.0  # [MeV/c], [m]


def bend_case(angle, where, kicks, fault=None):
    marks = [pytest.mark.xfail(strict=True, reason=fault)] if fault else []
    return pytest.param(angle, where, kicks, marks=marks, id=f"{angle}-{where}-{kicks:g}")


BEND_CASES = [bend_case(angle, "lattice", kicks) for angle in (0.15, 2.0, 3.5) for kicks in (1, 2, 50)] + [
    bend_case(0.15, "volume", 1e9), bend_case(0.15, "volume", 3000.0), bend_case(0.15, "volume", 37.0),
    bend_case(2.0, "volume", 1e9), bend_case(2.0, "volume", 3000.0), bend_case(2.0, "volume", 5.0),
    bend_case(3.5, "volume", 1e9), bend_case(3.5, "volume", 3000.0),
    bend_case(3.5, "volume", 37.0), bend_case(3.5, "volume", 5.0)]


@pytest.mark.parametrize("angle, where, kicks", BEND_CASES)
def test_bend_radiation_is_the_arc_s(angle, where, kicks):
    L = BEND_RHO * angle  # [m]
    B = BEND_PC / C_MEV / BEND_RHO  # [T]
    e = Q.SBend(L, angle, -BEND_PC)
    row = (0.0, 0.0, 0.0, 0.0)
    if where == "lattice":
        got = lattice_loss(radiating(e, kicks), row, BEND_PC)
    else:
        got = volume_loss(radiating(e, 1), row, kicks, BEND_PC)
    U0 = larmor_loss(B * B * L, BEND_PC)
    assert got == pytest.approx(U0 / (1.0 + U0 / math.hypot(ME, BEND_PC)), rel=1e-4)
