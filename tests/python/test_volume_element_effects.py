"""Collective effects held by the elements of a volume act as in a lattice of the same elements:
wakes and beam loading see the whole bunch (its charge per slice and its length, the charge that
crossed the element ahead of a particle included) and count for the time each particle spent
inside; radiation counts for the time each particle spent in the bend's field. Volume against
lattice, at kick intervals from several kicks per crossing to one kick for the run, with the
element filling the volume or standing inside a longer one; a train whose bunches meet the
wakes of the bunches ahead; and trains through a travelling-wave and a standing-wave structure
whose bunches load it for the bunches behind."""
import functools
import math

import numpy as np
import pytest

import Quolvar as Q

ME = Q.electronmass
QE = 1.602176634e-19  # [C]


def gaussian_rows(n, Pc, sigma_t, seed, t0=0.0):
    """[x, xp, y, yp, t, Pc] of n electrons: 0.1 mm round, sigma_t [mm/c] long, offset 0.5 mm in x
    (so that the dipole wakes kick too)."""
    rng = np.random.default_rng(seed)
    X = np.zeros((n, 6))
    X[:, 0] = rng.normal(0.5, 0.1, n)
    X[:, 2] = rng.normal(0.0, 0.1, n)
    X[:, 4] = rng.normal(t0, sigma_t, n)
    X[:, 5] = Pc
    return X


# ---- one bunch through a 1 m drift holding the effect -----------------------------------------

F_RF, PHASE_ADVANCE = 3e9, 2.0 * math.pi / 3.0  # [Hz], [rad]


def structure_profiles():
    """Q, R/Q [Ohm/m], vg [c] of a travelling-wave structure."""
    return np.array([1e4]), np.array([5e3]), np.array([0.02])


class Push(Q.UserEffect):
    """A constant force along the axis, 0.1 MeV/m, on every particle it is given."""

    def compute_force(self, bunch, *steps):
        F = np.zeros((len(bunch), 3))
        F[:, 2] = 0.1
        return F


EFFECTS = {
    "short-range wake": lambda: [Q.ShortRangeWakefield(4e-3, 8e-3, 10.5e-3)],
    "resistive wall": lambda: [Q.ResistiveWallWake(4e-3, "copper")],
    "beam loading": lambda: [Q.BeamLoading(30, F_RF, PHASE_ADVANCE, *structure_profiles())],
    # an effect that acts on the particles inside alone, beside a wake on the same element
    "push and wake": lambda: [Push(), Q.ShortRangeWakefield(4e-3, 8e-3, 10.5e-3)],
}


def wake_bunch():
    """1 nC of 250 MeV/c electrons, sigma_t 0.3 mm/c."""
    return Q.Bunch6d(ME, 1e-9 / QE, -1.0, gaussian_rows(1000, 250.0, 0.3, seed=11))


def losses(before, after):
    """[MeV] the energy each particle lost, and its change of x' [mrad]."""
    E0, xp0 = before.get_phase_space("%E %xp").T
    E1, xp1 = after.get_phase_space("%E %xp").T
    return E0 - E1, xp1 - xp0


def holding(kind):
    d = Q.Drift(1.0)
    for effect in EFFECTS[kind]():
        d.add_collective_effect(effect)
    return d


@functools.lru_cache(maxsize=None)
def lattice_losses(kind):
    d = holding(kind)
    d.set_cfx_nsteps(20)
    line = Q.Lattice()
    line.append(d)
    b = wake_bunch()
    return losses(b, line.track(b))


# The wake of a rigid bunch is the same all along a drift, so the lattice's kicks sum it exactly
# and so must the volume's times inside. Before, the element's wake saw only the particles inside
# it (where a particle that had left stood in the middle of its path inside): 1.0016-1.21 of the
# lattice's loss from 10 to 1000 mm/c, 2.04 (short-range), 1350 (resistive wall) and 4.98 (beam
# loading) at one kick for the run in a 2 m volume. An effect on the same element that acts on
# the particles inside alone (a push, 0.1 MeV/m along the axis) keeps doing so, for each
# particle's own time inside. (entrance, volume length) [m].
@pytest.mark.parametrize("place", [(0.0, 1.0), (0.5, 2.0)])
@pytest.mark.parametrize("interval", [10.0, 200.0, 1e9])
@pytest.mark.parametrize("kind", list(EFFECTS))
def test_an_element_s_wake_in_a_volume_takes_the_lattice_s_loss_and_kick(kind, interval, place):
    v = Q.Volume()
    v.add_ref(holding(kind), 0.0, 0.0, place[0])
    v.set_s0(0.0)
    v.set_s1(place[1])
    v.cfx_dt_mm = interval
    b = wake_bunch()
    dE, dxp = losses(b, v.track(b))
    ref_E, ref_xp = lattice_losses(kind)
    assert len(dE) == len(ref_E)
    # the bunch's slow change over the drift and the times inside: 2e-5 of the loss measured
    assert np.mean(dE) == pytest.approx(np.mean(ref_E), rel=1e-3)
    # particle by particle (the loss's shape along the bunch): the same
    assert np.std(dE - ref_E) < 1e-3 * np.std(ref_E)
    if kind != "beam loading":
        # the dipole wake's kick (one kick for the run gives the lattice's growth of x across the
        # drift to the kick at its end: 0.6 % of the kick measured)
        assert np.mean(dxp) == pytest.approx(np.mean(ref_xp), rel=1e-2)


# ---- radiation in a sector bend ----------------------------------------------------------------

ANGLE = 2.0 * math.pi / 32.0  # [rad]
PC_RAD = 3000.0               # [MeV/c]
X_OFFSETS = np.array([-2.0, -0.5, 0.0, 0.5, 2.0])  # [mm]


def radiating_line(E1, E2, D):
    bend = Q.SBend(1.0, ANGLE, -PC_RAD, E1, E2)
    bend.add_collective_effect(Q.IncoherentSynchrotronRadiation(False))
    bend.set_cfx_nsteps(40)
    line = Q.Lattice()
    line.append(Q.Drift(D))
    line.append(bend)
    line.append(Q.Drift(D))
    return line


def radiation_losses(track):
    X = np.zeros((len(X_OFFSETS), 6))
    X[:, 0] = X_OFFSETS
    X[:, 5] = PC_RAD
    out = track(Q.Bunch6d(ME, 1.0, -1.0, X))
    return math.hypot(ME, PC_RAD) - np.hypot(ME, out.get_phase_space("%Pc")[:, 0])


# The loss in a bend is the power times the time in its field: the volume's kicks count for the
# time each particle spent between the pole faces, not for whole kick intervals wherever the
# particle stands at the kick (U0 was 5e-3 short at 5 mm/c, and the loss's dependence on x, the
# path length (1 + x / rho) L, a staircase of 5e-3 or 0). The power is uniform in the field: the
# volume gives the lattice's loss but for the rounding of the faces' bisection (1e-9 measured);
# at one kick for the run the particle stands where it was last in the field (1.4e-3 measured).
@pytest.mark.parametrize("E1, E2, D", [(0.0, 0.0, 0.1), (ANGLE / 2, 0.1, 0.37)])
@pytest.mark.parametrize("interval, tol", [(0.3, 1e-6), (1.7, 1e-6), (5.0, 1e-6), (1e9, 3e-3)])
def test_radiation_in_a_volume_counts_the_time_in_the_bend_s_field(E1, E2, D, interval, tol):
    ref = radiation_losses(radiating_line(E1, E2, D).track)
    v = Q.Volume()
    v.add(radiating_line(E1, E2, D), 0.0, 0.0, 0.0)
    v.odeint_algorithm = "rk8pd"
    v.cfx_dt_mm = interval
    U = radiation_losses(v.track)
    centre = len(X_OFFSETS) // 2
    assert U[centre] == pytest.approx(ref[centre], rel=tol)
    # the path length's share of the loss (the lattice's +-3.9e-4 at +-2 mm)
    np.testing.assert_allclose(U / U[centre] - 1.0, ref / ref[centre] - 1.0, rtol=0, atol=tol)


# ---- a train through a travelling-wave structure --------------------------------------------

def tw_structure():
    """10 MW, 30 cells, carrying its beam loading."""
    tw = Q.TW_Field(1e7, *structure_profiles(), F_RF, PHASE_ADVANCE, 30)
    tw.add_collective_effect(Q.BeamLoading(30, F_RF, PHASE_ADVANCE, *structure_profiles()))
    return tw


def train(n_bunches):
    """Bunches of 1 nC of 100 MeV/c electrons every 10 RF periods."""
    period = 1e3 * 299792458.0 / F_RF  # [mm/c]
    beam = Q.Beam()
    for k in range(n_bunches):
        rows = gaussian_rows(100, 100.0, 0.3, seed=20 + k, t0=10.0 * k * period)
        beam.append(Q.Bunch6d(ME, 1e-9 / QE, -1.0, rows))
    return beam


def gains(before, after):
    """[MeV] the mean energy gain of each bunch."""
    return np.array([np.mean(after[k].get_phase_space("%E")[:, 0] - before[k].get_phase_space("%E")[:, 0])
                     for k in range(before.size())])


# Each bunch meets the structure loaded by the bunches ahead of it: in a volume as in a lattice,
# whether the kicks come every few cells or once for the run (before, the bunches ahead had left
# the structure and loaded nothing: drops of 0 / 0.0003 MeV for bunches 5 / 20 against the
# lattice's 0.223 / 0.732, and a sign that changed from bunch to bunch at one kick for the run).
@pytest.mark.parametrize("interval", [50.0, 1e9])
def test_a_train_in_a_volume_loads_the_structure_for_the_bunches_behind(interval):
    n = 21
    tw = tw_structure()
    tw.set_cfx_nsteps(20)
    line = Q.Lattice()
    line.append(tw)
    beam = train(n)
    ref = gains(beam, line.track(beam))
    v = Q.Volume()
    v.add(tw_structure(), 0.0, 0.0, 0.0)
    v.cfx_dt_mm = interval
    got = gains(beam, v.track(beam))
    drop = ref[0] - ref
    assert drop[5] == pytest.approx(0.223, abs=2e-3) and drop[20] == pytest.approx(0.732, abs=2e-3)
    # the bunches' own slow change across the structure and the times inside (3e-4 measured)
    np.testing.assert_allclose(got[0] - got, drop, rtol=0, atol=1e-3 * drop[-1])
    assert got[0] == pytest.approx(ref[0], rel=1e-6)


# ---- a train through a tabulated wake ----------------------------------------------------------

def tabulated_wake():
    """A long-range table (4 m, decaying over 3 m) whose bunch-to-bunch wakes kick and decelerate."""
    hz = 0.01  # [m]
    s = np.arange(400) * hz
    Wl = 200.0 * np.cos(2.0 * math.pi * s / 0.37) * np.exp(-s / 3.0)  # [V/(pC m)]
    Wt = 50.0 * np.sin(2.0 * math.pi * s / 0.41) * np.exp(-s / 3.0)   # [V/(pC m mm)]
    return Q.Wakefield_1d(Wt, Wl, hz)


def wake_train():
    """Five bunches of 1 nC of 250 MeV/c electrons, 0.83 m apart."""
    beam = Q.Beam()
    for k in range(5):
        beam.append(Q.Bunch6d(ME, 1e-9 / QE, -1.0, gaussian_rows(300, 250.0, 0.3, seed=5 + k, t0=830.0 * k)))
    return beam


def bunch_losses(before, after):
    """[MeV] each bunch's mean loss and [mrad] its mean change of x'."""
    return np.array([[np.mean(before[k].get_phase_space("%E")[:, 0] - after[k].get_phase_space("%E")[:, 0]),
                      np.mean(after[k].get_phase_space("%xp")[:, 0] - before[k].get_phase_space("%xp")[:, 0])]
                     for k in range(before.size())]).T


# Every bunch feels the bunches ahead as point charges at their centroids, in a volume as in a
# lattice (before, a volume's train had no bunch-to-bunch wake: the effect saw each bunch alone).
# The sources stand across the axis where their paths cross the element's middle; the bunches
# ahead, kicked by the wakes on their way, bend a little inside it: 1e-2 of the kick measured.
@pytest.mark.parametrize("interval", [50.0, 1e9])
def test_a_train_in_a_volume_meets_the_wakes_of_the_bunches_ahead(interval):
    d = Q.Drift(1.0)
    d.add_collective_effect(tabulated_wake())
    d.set_cfx_nsteps(20)
    line = Q.Lattice()
    line.append(d)
    beam = wake_train()
    ref_E, ref_xp = bunch_losses(beam, line.track(beam))
    d = Q.Drift(1.0)
    d.add_collective_effect(tabulated_wake())
    v = Q.Volume()
    v.add_ref(d, 0.0, 0.0, 0.5)
    v.set_s0(0.0)
    v.set_s1(2.0)
    v.cfx_dt_mm = interval
    dE, dxp = bunch_losses(beam, v.track(beam))
    assert abs(ref_xp[-1]) > 100.0 * abs(ref_xp[0])  # the bunches behind feel those ahead
    np.testing.assert_allclose(dE, ref_E, rtol=0, atol=1e-3 * np.max(np.abs(ref_E)))
    np.testing.assert_allclose(dxp, ref_xp, rtol=0, atol=2e-2 * np.max(np.abs(ref_xp)))


# ---- a train through a standing-wave structure -------------------------------------------------

SW_F, SW_CELL, SW_E0 = 2.99792458e9, 50.0, 2e7  # [Hz] (wavelength 100 mm/c), [mm] pi-mode cell, [V/m]
SW_Q, SW_RQ = 100.0, 3000.0                       # R/Q [Ohm/m]
SW_PERIOD = 100.0                                 # [mm/c] one bunch per RF period


def sw_field():
    """Two pi-mode cells, Ez = E0 cos(pi z / L) cos(omega t)."""
    z = np.linspace(0.0, 2.0 * SW_CELL, 201)
    m = Q.RF_FieldMap_1d((SW_E0 * np.cos(math.pi * z / SW_CELL)).astype(complex), 1e-3 * (z[1] - z[0]),
                         2e-3 * SW_CELL, SW_F, 1.0)
    m.set_t0(0.0)
    return m


@functools.cache
def sw_loading():
    """The cells' loading (full at injection). Its transit-time tables take seconds to build; this
    one is never tracked, and an element given it holds a clone of its own, fresh from injection,
    so every case starts from the same tables and the same filled cells."""
    return Q.BeamLoadingSW(sw_field(), SW_Q, SW_RQ, 2.0, ME, -1.0, 30.0)


def sw_structure():
    """The two cells carrying their loading."""
    m = sw_field()
    m.add_collective_effect(sw_loading())
    return m


def sw_train(current, n_bunches):
    """Bunches of 100 GeV/c electrons on crest, each carrying `current` [A] over its RF period."""
    beam = Q.Beam()
    for k in range(n_bunches):
        X = np.zeros((2, 6))
        X[:, 4] = k * SW_PERIOD + 0.5 * SW_PERIOD
        X[:, 5] = 1e5
        beam.append(Q.Bunch6d(ME, current * SW_PERIOD / 299792458e3 / QE, -1.0, X))
    return beam


@functools.lru_cache(maxsize=None)
def cavity_equation_gains(current, n_bunches, steps=200):
    """[MeV] each bunch's gain from the linear cavity equation, dV/dt = (E - V) / tfill - omega (R/Q) T I / 2
    in the cell the bunch crosses (I its charge over the cell's transit, T = pi / 4 at the speed of light
    on crest), V / E the share of the field it meets, integrated along its path."""
    omega, T, E = 2.0 * math.pi / SW_PERIOD, math.pi / 4.0, 2.0 * SW_E0 / math.pi * 1e-6  # [rad/mm], -, [MV/m]
    tfill = 2.0 * SW_Q / omega
    drain = omega * SW_RQ * T * current * SW_PERIOD / SW_CELL / 2.0 * 1e-6  # [MV/m per mm/c] while inside
    V, clock, h = np.full(2, E), 0.0, SW_CELL / steps
    out = np.zeros(n_bunches)
    for k in range(n_bunches):
        t_in = k * SW_PERIOD + 0.5 * SW_PERIOD
        V = E + (V - E) * math.exp(-(t_in - clock) / tfill)
        for n in range(2):
            for j in range(steps):
                z = n * SW_CELL + (j + 0.5) * h
                out[k] += V[n] / E * SW_E0 * 1e-6 * math.cos(math.pi * z / SW_CELL) * math.cos(omega * (t_in + z)) * h
                V_inf = E - np.array([drain if m == n else 0.0 for m in range(2)]) * tfill
                V = V_inf + (V - V_inf) * math.exp(-h / tfill)
        clock = t_in + 2.0 * SW_CELL
    return -1e-3 * out  # an electron gains -Ez dz


# Each bunch meets the cells as the bunches ahead and its own charge left them, whatever the kick
# interval and wherever the structure stands: the volume cuts every particle's time inside at the
# cells' borders and each cell lives through the passages in their order, each draining it at a
# constant rate while it lasts (before, the cells were drained by the current inside at a kick for
# the whole interval: late/first gain at 60 A -0.12 at 1 mm/c, -0.16 at 5, -0.51 at 20 against
# -0.110; a lattice refuses the time-domain effect, the reference is the cavity equation). A
# current beyond full loading decelerates the late bunches (100 A: past 0.8 filling times), and
# the particles of a bunch, crossing together, meet the same field. (interval [mm/c], entrance
# [m], volume length [m] or None: the structure fills it)
@pytest.mark.parametrize("interval, entrance, length", [(5.0, 0.0, None), (100.0, 0.0, None), (1e9, 0.0, None),
                                                        (1e9, 0.5, 2.0)])
@pytest.mark.parametrize("current", [10.0, 60.0, 100.0])
def test_a_train_in_a_volume_loads_a_standing_wave_structure_as_the_cavity_equation(current, interval, entrance,
                                                                                    length):
    n = 40
    ref = cavity_equation_gains(current, n)
    v = Q.Volume()
    v.add_ref(sw_structure(), 0.0, 0.0, entrance)
    if length is not None:
        v.set_s0(0.0)
        v.set_s1(length)
    v.cfx_dt_mm = interval
    beam = sw_train(current, n)
    out = v.track(beam)
    got = gains(beam, out)
    # the transit-time tables (within 1e-3 of pi / 4 here) and the force's midpoint sums
    # along each passage (4e-4 of the loading's): 2e-4 of the first gain measured
    np.testing.assert_allclose(got, ref, rtol=0, atol=2e-3 * ref[0])
    for k in range(n):
        E = out[k].get_phase_space("%E")[:, 0]
        assert np.ptp(E) < 1e-6 * ref[0]
    if current == 100.0:
        assert got[-1] < -0.3 * got[0]
