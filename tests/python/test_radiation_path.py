"""Synchrotron radiation takes the field along each particle's path over the stretch a kick stands
for: the loss of a wiggler or an off-axis quadrupole does not depend on where the kicks fall, in a
lattice or a volume, and the energy spread follows the mean of |B|^3 along the path (Sands)."""
import math

import numpy as np
import pytest

import Quolvar as Q

ME = Q.cvar.electronmass
R_E = 2.8179403262e-15  # [m] classical electron radius
HBAR_C = 197.3269804e-15  # [MeV m]
C_MEV = 299.792458  # [MeV/c per T m]: Pc = C_MEV B rho


def electrons(x, Pc, n=1, ids=False):
    M = np.zeros((n, 10))
    M[:, 0], M[:, 5], M[:, 6], M[:, 7], M[:, 8] = x, Pc, ME, -1.0, 1.0
    M[:, 9] = np.arange(1, n + 1) if ids else 0
    return Q.Bunch6d(M)


def larmor_loss(Pc, int_inv_rho2):
    """[MeV] the loss of an electron of momentum Pc [MeV/c] over a path with int ds / rho^2 [1/m]
    (beta = 1 to 1e-8 at these energies)."""
    gamma = math.hypot(Pc, ME) / ME
    return 2.0 / 3.0 * R_E * ME * gamma**4 * int_inv_rho2


# The undulator of the issue: 3 GeV electrons, period 0.1 m, K = 10, 20 periods (B0 1.071 T). On
# the axis B_y = B0 cos(k z): the path's mean of B^2 is B0^2 / 2 (the wiggler formula 0.633 keV
# E^2 B0^2 L, 13.06 keV). Kicks at 40 a element fall every half period, on the peaks.
UND_PC = math.sqrt(3000.0**2 - ME**2)


def undulator(kicks=1, stochastic=False):
    u = Q.Undulator(0.1, 10.0, 20)
    u.add_collective_effect(Q.IncoherentSynchrotronRadiation(stochastic))
    u.set_cfx_nsteps(kicks)
    return u


def undulator_loss():
    u = undulator()
    B0, L = u.get_B(), u.get_length()
    return larmor_loss(UND_PC, (C_MEV * B0 / UND_PC) ** 2 * L / 2.0)


# A quadrupole of K1 = 1.5 m^-2, 1 m, 5 GeV electrons 5 mm off axis: x = x0 cos(w s) and
# 1/rho = K1 x, so int ds / rho^2 = K1^2 x0^2 (L/2 + sin(2 w L) / (4 w)) (the slope's share of the
# path, x'^2 / 2 < 2e-5, left out).
QUAD_PC, QUAD_K1, QUAD_X = 5000.0, 1.5, 5.0


def quadrupole(kicks=1):
    q = Q.Quadrupole(1.0, -QUAD_PC, QUAD_K1)
    q.add_collective_effect(Q.IncoherentSynchrotronRadiation(False))
    q.set_cfx_nsteps(kicks)
    return q


def quadrupole_loss():
    w, x0 = math.sqrt(QUAD_K1), QUAD_X / 1000.0
    return larmor_loss(QUAD_PC, QUAD_K1**2 * x0**2 * (0.5 + math.sin(2.0 * w) / (4.0 * w)))


CASES = {
    "undulator": (undulator, UND_PC, 0.0, undulator_loss),
    "quadrupole": (quadrupole, QUAD_PC, QUAD_X, quadrupole_loss),
}


def loss_of(out, Pc):
    return math.hypot(ME, Pc) - math.hypot(ME, out.get_phase_space("%Pc")[0, 0])


# The means along the path are taken by the midpoint rule on a fourth-order Runge-Kutta path, 2e-4
# of the quadrupole's loss at one kick (the rule's h^2/24 on the swing of x^2): 1e-3 holds them.
@pytest.mark.parametrize("kind", sorted(CASES))
@pytest.mark.parametrize("kicks", [1, 2, 40, 200])
def test_lattice_loss_is_the_path_s_whatever_the_kick_count(kind, kicks):
    make, Pc, x, closed = CASES[kind]
    line = Q.Lattice()
    line.append(make(kicks))
    assert loss_of(line.track(electrons(x, Pc)), Pc) == pytest.approx(closed(), rel=1e-3)


# In a volume each kick takes the field along the path over the time the particle spent inside
# since the previous kick: one kick for the run (1e9 mm/c), kicks every period, every half period
# (landing on the peaks of the undulator) and every 10 mm/c. At one kick for the run a particle
# that has left stands at the middle of its latest chord inside with its exit momentum (8e-4 of the
# quadrupole's loss measured): 2e-3.
@pytest.mark.parametrize("kind", sorted(CASES))
@pytest.mark.parametrize("interval", [1e9, 100.0, 50.0, 10.0])
def test_volume_loss_is_the_path_s_whatever_the_kick_interval(kind, interval):
    make, Pc, x, closed = CASES[kind]
    line = Q.Lattice()
    line.append(make())
    v = Q.Volume()
    v.add(line, 0.0, 0.0, 0.0)
    v.odeint_algorithm = "rk8pd"
    v.cfx_dt_mm = interval
    assert loss_of(v.track(electrons(x, Pc)), Pc) == pytest.approx(closed(), rel=2e-3)


# Quantum excitation in the undulator: the variance of the loss is (55/(24 sqrt 3)) int u_c dU,
# which takes the mean of |B|^3 along the path, B0^3 4/(3 pi), not the cube of the field at the
# kicks (at the peaks, a variance 3 pi / 4 too large). About 6.5 photons a particle: the variance
# estimate's relative noise sqrt((<x^4>/<x^2>^2/6.5 + 2)/n) is near 5 % for n = 1000; 20 %.
@pytest.mark.parametrize("kicks", [1, 40])
def test_undulator_energy_spread_is_sands_value(kicks):
    n = 1000
    line = Q.Lattice()
    line.append(undulator(kicks, stochastic=True))
    Q.rng_set_seed(11)
    out = line.track(electrons(0.0, UND_PC, n, ids=True))
    loss = math.hypot(ME, UND_PC) - np.hypot(ME, out.get_phase_space("%Pc")[:, 0])
    u = undulator()
    B0, L = u.get_B(), u.get_length()
    gamma = math.hypot(UND_PC, ME) / ME
    inv_rho3 = (C_MEV * B0 / UND_PC) ** 3 * L * 4.0 / (3.0 * math.pi)  # int ds / |rho|^3 [1/m^2]
    var = 55.0 / (24.0 * math.sqrt(3.0)) * 1.5 * HBAR_C * gamma**3 * 2.0 / 3.0 * R_E * ME * gamma**4 * inv_rho3
    U = undulator_loss()
    assert loss.mean() == pytest.approx(U, abs=4.0 * math.sqrt(var / n))
    assert loss.var() == pytest.approx(var, rel=0.2)


# A bend's map bends a particle whatever its width says (the width bounds no part of the map), and
# the radiation takes the field where the map does: a particle 5.1 mm out in a bend 10 mm wide
# radiates as one at 4.9 mm, but for the path's (1 + x / rho) (4e-5 here), at one kick or many.
@pytest.mark.parametrize("kicks", [1, 20])
def test_radiation_agrees_with_the_map_beyond_a_bend_s_width(kicks):
    Pc, angle = 3000.0, 0.1
    losses = []
    for x in (4.9, 5.1):
        bend = Q.SBend(1.0, angle, -Pc)
        bend.set_width(0.01)
        bend.add_collective_effect(Q.IncoherentSynchrotronRadiation(False))
        bend.set_cfx_nsteps(kicks)
        line = Q.Lattice()
        line.append(bend)
        out = line.track(electrons(x, Pc))
        assert out.get_phase_space("%x")[0, 0] != pytest.approx(x, abs=1e-3)  # the map bent it
        losses.append(loss_of(out, Pc))
    assert losses[1] == pytest.approx(losses[0], rel=1e-3)
    assert losses[0] == pytest.approx(larmor_loss(Pc, angle**2), rel=1e-3)


# In a volume at one kick for the run each element's kick takes its own field along the path the
# particle's time inside stands for, wherever the element stands in the line: a radiating bend
# after a bend of 0.5, 2 or 3 rad (0.000 and 1.419 of its loss, when the field was taken at one
# point). The time inside is measured on chords a small part of the element long, and a particle
# that has left is followed back from its latest chord inside, whose line of flight ends the time
# at the exit face (4e-6 measured after 3 rad; the slab between the entrance face and the exit
# plane counts a fraction 4e-4 of drift for a 0.05 rad wedge): 1e-3. A soft-edged bend (gap 20 mm,
# FINT 0.5) at one kick gives the loss of its own converged run, B0^2 (L - 2 hgap / pi) (4e-5
# measured: the path is sampled at intervals of the edges' logistic scale): 1e-3.
def bend_after_bend_line(angle, soft=False):
    Pc = 3000.0
    rad = Q.SBend(1.0, 0.05, -Pc)
    if soft:
        rad.set_hgap(0.02)
        rad.set_fint(0.5)
    rad.add_collective_effect(Q.IncoherentSynchrotronRadiation(False))
    rad.set_cfx_nsteps(20)
    lattice = Q.Lattice()
    if angle:
        lattice.append(Q.SBend(1.0, angle, -Pc))
    lattice.append(Q.Drift(0.3))
    lattice.append(rad)
    lattice.append(Q.Drift(0.3))
    return lattice


def volume_loss(lattice, interval, Pc=3000.0):
    v = Q.Volume()
    v.add(lattice, 0.0, 0.0, 0.0)
    v.odeint_algorithm = "rk8pd"
    v.cfx_dt_mm = interval
    return loss_of(v.track(electrons(0.0, Pc)), Pc)


@pytest.mark.parametrize("angle", [0.5, 2.0, 3.0])
def test_volume_bend_after_bends_at_one_kick_radiates_its_own_field(angle):
    Pc = 3000.0
    lattice_loss = loss_of(bend_after_bend_line(angle).track(electrons(0.0, Pc)), Pc)
    assert volume_loss(bend_after_bend_line(angle), 1e9) == pytest.approx(lattice_loss, rel=1e-3)


@pytest.mark.parametrize("angle", [0.0, 2.0])
def test_volume_soft_edged_bend_at_one_kick_gives_its_converged_loss(angle):
    converged = volume_loss(bend_after_bend_line(angle, soft=True), 10.0)
    assert converged > 0.0
    assert volume_loss(bend_after_bend_line(angle, soft=True), 1e9) == pytest.approx(converged, rel=1e-3)


# The other kinds follow the same path: a sextupole and a solenoid (its edge kicks turn the
# particle, and then the field across its velocity is the axial one) crossed off axis with a
# slope give at one or two kicks the loss of 400 (the solenoid's 1.2e-3 at one kick measured:
# the midpoint rule's h^2 on its helix; 2e-3).
@pytest.mark.parametrize("make", [lambda: Q.Sextupole(1.0, -5000.0, 50.0), lambda: Q.Solenoid(1.0, 3.0)],
                         ids=["sextupole", "solenoid"])
@pytest.mark.parametrize("kicks", [1, 2])
def test_other_kinds_at_few_kicks_give_the_converged_loss(make, kicks):
    Pc = 5000.0

    def loss(k):
        element = make()
        element.add_collective_effect(Q.IncoherentSynchrotronRadiation(False))
        element.set_cfx_nsteps(k)
        line = Q.Lattice()
        line.append(element)
        M = np.zeros((1, 10))
        M[0, 0], M[0, 1], M[0, 5], M[0, 6], M[0, 7], M[0, 8] = 5.0, 2.0, Pc, ME, -1.0, 1.0
        return loss_of(line.track(Q.Bunch6d(M)), Pc)

    converged = loss(400)
    assert converged > 0.0
    assert loss(kicks) == pytest.approx(converged, rel=2e-3)
