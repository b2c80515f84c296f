"""The element kinds and the effects of the combination tables (test_combinations_*.py): each kind
built for 2 GeV/c protons between two drifts, tracked in a Lattice and in a Volume holding the same
line, at a chosen kick count or kick interval, with or without spin."""
import functools
import math

import numpy as np

import Quolvar as Q

MP, ME = Q.cvar.protonmass, Q.cvar.electronmass
GP = 1.792854734463  # anomalous moment of the proton
P = 2000.0           # [MeV/c] the protons of the tables
C_LIGHT = 299792458.0  # [m/s]
F_RF = 1.3e9           # [Hz]
QE = 1.602176634e-19   # [C]
D = 0.05               # [m] the drift on either side

# (x, xp, y, yp) [mm, mrad] of the few particles: off the axis in both planes, none on it (the
# toroidal harmonics' field is singular there)
ROWS = np.array([[1.0, 0.0, 0.5, 0.0], [-0.5, 0.3, 0.8, -0.2], [0.2, -0.4, -0.6, 0.5], [2.0, 0.1, -1.0, 0.2]])


def _gaussian_map():
    z = np.linspace(0.0, 200.0, 201)  # [mm]
    return Q.Static_Magnetic_FieldMap_1d(0.5 * np.exp(-((z - 100.0) / 30.0) ** 2), 0.001)


def _rf_map():
    z = np.linspace(0.0, 200.0, 201)  # [mm] one cell of a pi-mode standing wave
    m = Q.RF_FieldMap_1d((5e6 * np.sin(math.pi * z / 200.0)).astype(complex), 0.001, 0.2, F_RF, 1.0)
    m.set_t0(0.0)
    return m


def _toroidal():
    t = Q.ToroidalHarmonics(1.0, 0.1)
    t.set_Mcc(np.array([[50.0]]))  # [A] a field ~ 0.1 T / (rho [mm]) around the axis
    t.set_length(0.2)
    return t


_CAVITIES = []  # cavities kept for the run: a cavity of the same cell shares their field table


def _cavity(kind, P):
    beta = P / math.hypot(MP, P)
    cell = beta * C_LIGHT / F_RF / 2.0  # [m] beta lambda / 2
    if kind == "pillbox":
        cav = Q.Pillbox_Cavity(np.array([[3e6]]), F_RF, cell, 1)
    elif kind == "sw":
        cav = Q.SW_Structure(3e6, F_RF, cell, 1)
    else:
        cav = Q.TW_Structure(3e6, 0, F_RF, 2.0 * math.pi / 3.0, 2)
    cav.set_t0(0.0)
    cav.set_phid(30.0)
    _CAVITIES.append(cav)
    return cav


def _aperture():
    d = Q.Drift(0.3)
    d.set_aperture(0.0012, 0.0012, "circular")  # loses the particles beyond 1.2 mm
    return d


def _absorber():
    a = Q.Absorber(0.01, "water")
    for switch in (a.disable_multiple_coulomb_scattering, a.disable_energy_straggling, a.disable_stopping_power):
        switch()
    return a


# kind -> a function building the element for the rigidity P [MeV/c per e] (fresh each call: an
# element holds its effects)
KINDS = {
    "drift": lambda P: Q.Drift(0.3),
    "quadrupole": lambda P: Q.Quadrupole(0.2, P, 2.0),
    "thin quadrupole": lambda P: Q.Quadrupole(0.0, 0.4 * P),  # K1 L = 0.4 / m, as a strength K1 L P/Q
    "bend 0": lambda P: Q.SBend(0.5, 0.0, P),
    "bend small": lambda P: Q.SBend(0.5, 0.15, P),
    "bend large": lambda P: Q.SBend(2.0, 3.5, P),
    "thin bend": lambda P: Q.SBend(0.0, 0.1, P),
    "corrector": lambda P: Q.Corrector(0.2, P, 1.0, 0.5),
    "thin corrector": lambda P: Q.Corrector(0.0, P, 1.0, 0.5),
    "multipole": lambda P: Q.Multipole(0.2, P, [0.0, 0.4, 10.0, 200.0]),
    "thin multipole": lambda P: Q.Multipole(0.0, P, [0.0, 0.4, 10.0, 200.0]),
    "sextupole": lambda P: Q.Sextupole(0.2, P, 50.0),
    "thin sextupole": lambda P: Q.Sextupole(0.0, 1000.0 * P),  # K2 L = 1000 / m^2
    "solenoid hard": lambda P: Q.Solenoid(0.2, 1.0, 0.0),
    "solenoid soft": lambda P: Q.Solenoid(0.2, 1.0, 0.02),
    "coil": lambda P: Q.Coil(0.2, 0.5, 0.05),
    "undulator": lambda P: Q.Undulator(0.1, 10.0, 3),
    "toroidal harmonics": lambda P: _toroidal(),
    "static field map": lambda P: _gaussian_map(),
    "RF field map": lambda P: _rf_map(),
    "pillbox": lambda P: _cavity("pillbox", P),
    "SW structure": lambda P: _cavity("sw", P),
    "TW structure": lambda P: _cavity("tw", P),
    "absorber": lambda P: _absorber(),
    "aperture": lambda P: _aperture(),
    "screen": lambda P: Q.Screen(),
}

# the kinds of length 0 (a thin map in a lattice)
THIN = {"thin quadrupole", "thin bend", "thin corrector", "thin multipole", "thin sextupole", "screen"}


@functools.lru_cache(maxsize=None)
def _prototype(kind, Pc):
    return KINDS[kind](Pc)


def element(kind, epsabs=1e-11, Pc=P):
    """A fresh element of the kind (a copy of one built once: a soft solenoid's or a cavity's
    field takes a tenth of a second to build)."""
    e = _prototype(kind, Pc).clone()
    if hasattr(e, "set_odeint_algorithm"):  # the field-defined kinds: converged in the lattice too
        e.set_odeint_algorithm("rk8pd")
        e.set_odeint_epsabs(epsabs)
    return e


def line_of(e):
    lat = Q.Lattice()
    lat.append(Q.Drift(D))
    lat.append(e)
    lat.append(Q.Drift(D))
    return lat


def protons(spin=False, population=1.0, rows=ROWS):
    X = np.zeros((len(rows), 6))
    X[:, :4] = rows[:, :4]
    X[:, 5] = P
    b = Q.Bunch6d(MP, population, 1.0, X)
    if spin:
        b.set_polarization(GP, [0.0, 0.0, 1.0])
    return b


def volume_of(lat, interval=None, epsabs=1e-11):
    v = Q.Volume()
    v.add(lat, 0.0, 0.0, 0.0)
    v.odeint_algorithm = "rk8pd"
    v.odeint_epsabs = epsabs
    if interval is not None:
        v.cfx_dt_mm = interval
    return v


def spins(bunch):
    return np.array([[bunch[i].Sx, bunch[i].Sy, bunch[i].Sz] for i in range(bunch.size())])


class Push(Q.UserEffect):
    """A constant force along the axis, 0.1 MeV/m, on every particle it is given."""

    def compute_force(self, bunch, *steps):
        F = np.zeros((len(bunch), 3))
        F[:, 2] = 0.1
        return F


def tabulated_wake():
    """A short table (0.4 m, decaying over 0.1 m) that kicks and decelerates."""
    hz = 0.001  # [m]
    s = np.arange(400) * hz
    return Q.Wakefield_1d(50.0 * np.sin(2.0 * math.pi * s / 0.041) * np.exp(-s / 0.1),
                          200.0 * np.cos(2.0 * math.pi * s / 0.037) * np.exp(-s / 0.1), hz)


# effect -> a function giving the collective effects an element holds (space charge is the
# module's engine, switched on by the step counts)
EFFECTS = {
    "none": lambda: [],
    "short-range wake": lambda: [Q.ShortRangeWakefield(4e-3, 8e-3, 10.5e-3)],
    "resistive wall": lambda: [Q.ResistiveWallWake(4e-3, "copper")],
    "tabulated wake": lambda: [tabulated_wake()],
    "space charge": lambda: [],
    "radiation": lambda: [Q.IncoherentSynchrotronRadiation(False)],
    "user effect": lambda: [Push()],
}


def holding(kind, effect, kicks=None, epsabs=1e-11, Pc=P):
    """The element of a kind holding an effect, kicked `kicks` times a crossing in a lattice."""
    e = element(kind, epsabs, Pc)
    for fx in EFFECTS[effect]():
        e.add_collective_effect(fx)
    if kicks is not None and effect != "none":
        if effect == "space charge":
            e.set_sc_nsteps(kicks)
        else:
            e.set_cfx_nsteps(kicks)
    return e


def bunch_with_ids(n=24, spin=False, population=1e9, seed=1, Pc=P, offset=(0.0, 0.0)):
    """n protons with ids 0..n-1 (the first the reference), 1 mm round and 2 mm/c long, carrying
    `population` protons together, their centroid at `offset` (x, y) [mm]."""
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 10))
    M[:, 0:4] = rng.normal(0.0, 1.0, (n, 4)) * [1.0, 0.3, 1.0, 0.3]
    M[:, 0] += offset[0] - np.mean(M[:, 0])  # [mm] the centroid's offsets
    M[:, 2] += offset[1] - np.mean(M[:, 2])
    M[:, 4] = rng.normal(0.0, 2.0, n)
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = Pc, MP, 1.0, population / n
    M[:, 9] = np.arange(n)
    b = Q.Bunch6d(M)
    if spin:
        b.set_polarization(GP, [0.0, 0.0, 1.0])
    return b
