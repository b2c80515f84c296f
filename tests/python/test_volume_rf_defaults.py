"""A volume is right at its defaults: its steps resolve every field it holds. RF structures tracked
in a Volume with every option at its default give the energy gain of the same structure in a
Lattice (integrated with rk8pd at 1e-11) for every integrator, species and phase; every integrator
sees a field placed alone, in a lattice and between drifts at every tolerance; automatic phasing
reaches the lattice's crest wherever the exit plane lies."""
import functools

import numpy as np
import pytest

import Quolvar as Q

ME, MP = Q.cvar.electronmass, Q.cvar.protonmass
F_RF = 1.3e9           # [Hz]
C_LIGHT = 299792458.0  # [m/s]
E0 = 3e6               # [V/m] the structures' field

# (mass [MeV/c^2], kinetic energy [MeV], charge [e])
SPECIES = {"e100keV": (ME, 0.1, -1.0), "e10MeV": (ME, 10.0, -1.0), "p1GeV": (MP, 1000.0, 1.0)}
ADAPTIVE = ["rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams"]
FIXED = ["leapfrog", "analytic", "implicit_midpoint", "yoshida4"]
PHASES = [0.0, 45.0, 90.0, 135.0, 180.0, 225.0, 270.0, 315.0]  # [deg]


def momentum(species):
    mass, T, _ = SPECIES[species]
    return np.sqrt(T * T + 2.0 * T * mass)  # [MeV/c]


def one(species, x=0.0, xp=0.0, y=0.0, yp=0.0):
    mass, _, charge = SPECIES[species]
    return Q.Bunch6d(mass, 1.0, charge, np.array([[x, xp, y, yp, 0.0, momentum(species)]]))


def structure(kind, species):
    """An SW structure of two cells, a TW structure of three 2 pi / 3 cells or a one-cell pillbox,
    its cells beta lambda / 2 long (the TW's lambda / 3)."""
    mass, _, _ = SPECIES[species]
    P = momentum(species)
    cell = P / np.hypot(mass, P) * C_LIGHT / F_RF / 2.0  # [m]
    if kind == "sw":
        return Q.SW_Structure(E0, F_RF, cell, 2)
    if kind == "tw":
        return Q.TW_Structure(E0, 0, F_RF, 2.0 * np.pi / 3.0, 3)
    return Q.Pillbox_Cavity(np.array([[E0]]), F_RF, cell, 1)


@functools.lru_cache(maxsize=None)
def shared_structure(kind, species):
    """One structure per case, its phase set before each run (a pillbox's table takes a second to
    build); its own integrator, that of the lattice, integrates to 1e-11."""
    cav = structure(kind, species)
    cav.set_t0(0.0)
    cav.set_odeint_algorithm("rk8pd")
    cav.set_odeint_epsabs(1e-11)
    return cav


def gain(tracked, species):
    return tracked.get_phase_space("%Pc")[0, 0] - momentum(species)  # [MeV/c]


@functools.lru_cache(maxsize=None)
def lattice_gains(kind, species):
    cav = shared_structure(kind, species)
    lat = Q.Lattice()
    lat.append_ref(cav)  # the same structure, whose phase each run sets
    out = []
    for phid in PHASES:
        cav.set_phid(phid)
        out.append(gain(lat.track(one(species)), species))
    return np.array(out)


@pytest.mark.parametrize("algorithm", ADAPTIVE + FIXED)
@pytest.mark.parametrize("species", ["e10MeV", "p1GeV"])
@pytest.mark.parametrize("kind", ["sw", "tw", "pillbox"])
def test_every_integrator_gives_the_lattice_gain_at_its_defaults(kind, species, algorithm):
    reference = lattice_gains(kind, species)
    cav = shared_structure(kind, species)
    v = Q.Volume()
    v.add_ref(cav, 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm  # every other option at its default
    gains = []
    for phid in PHASES:
        cav.set_phid(phid)
        gains.append(gain(v.track(one(species)), species))
    crest = np.max(np.abs(reference))
    # within 1e-3 of the crest gain at every phase (the zero crossings included)
    assert np.max(np.abs(np.array(gains) - reference)) < 1e-3 * crest, (gains, reference)


# ---- every integrator sees every field, at every tolerance ------------------------------------

def placed(element, placement):
    """A volume holding the element alone, in a lattice, or in a lattice between two 0.1 m drifts."""
    v = Q.Volume()
    if placement == "alone":
        v.add_ref(element, 0.0, 0.0, 0.0)
        return v
    lat = Q.Lattice()
    if placement == "between":
        lat.append(Q.Drift(0.1))
    lat.append(element)
    if placement == "between":
        lat.append(Q.Drift(0.1))
    v.add(lat, 0.0, 0.0, 0.0)
    return v


def field_case(kind, species):
    """The element, and the scale of what its field does: the SW structure's bound of the energy
    change E0 L [MeV], the bend's angle [mrad]."""
    if kind == "sw":
        cav = structure("sw", species)
        cav.set_t0(0.0)
        cav.set_phid(30.0)
        return cav, E0 * 1e-6 * cav.get_length()
    _, _, charge = SPECIES[species]
    return Q.SBend(0.5, 0.15, momentum(species) / charge), 150.0


def exit_error(kind, species, placement, algorithm, epsabs, reference):
    """The exit state's departure from the reference in units of the field's scale: the momentum
    through the structure, the slopes through the bend."""
    element, scale = field_case(kind, species)
    v = placed(element, placement)
    v.odeint_algorithm = algorithm
    if epsabs is not None:
        v.odeint_epsabs = epsabs
    out = v.track(one(species, 0.5, 0.2, -0.3, 0.1)).get_phase_space("%x %xp %y %yp %Pc")[0]
    if reference is None:
        return out
    d = np.abs(out - reference)
    return (d[4] if kind == "sw" else max(d[1], d[3])) / scale


# a field missed at any tolerance leaves an error of 1; the bounds follow the tolerance
TOLERANCES = {1e-3: 1e-2, 1e-6: 1e-4, 1e-10: 1e-8}
FIXED_BOUND = 5e-3  # the fixed-step schemes at their default steps (second order: 2e-3 through the bend)


@pytest.mark.parametrize("placement", ["alone", "nested", "between"])
@pytest.mark.parametrize("kind, species", [("sw", "e100keV"), ("sw", "p1GeV"), ("sbend", "e10MeV"),
                                           ("sbend", "p1GeV")])
def test_every_integrator_sees_every_field_at_every_tolerance(kind, species, placement):
    reference = exit_error(kind, species, placement, "rk8pd", 1e-11, None)
    errors = {}
    for algorithm in ADAPTIVE:
        for epsabs, bound in TOLERANCES.items():
            e = exit_error(kind, species, placement, algorithm, epsabs, reference)
            if not e < bound:
                errors[(algorithm, epsabs)] = e
    for algorithm in FIXED:
        e = exit_error(kind, species, placement, algorithm, None, reference)
        if not e < FIXED_BOUND:
            errors[algorithm] = e
    assert not errors


# ---- automatic phasing ------------------------------------------------------------------------

def lattice_crest_gain(species, gap):
    """The lattice's gain through one structure, or two with a gap [m] between them, each phased by
    the lattice on its crest."""
    lat = Q.Lattice()
    for k in range(1 if gap is None else 2):
        if k:
            lat.append(Q.Drift(gap))
        cav = structure("sw", species)
        cav.set_odeint_algorithm("rk8pd")
        cav.set_odeint_epsabs(1e-11)
        lat.append(cav)
    return gain(lat.track(one(species)), species)


@pytest.mark.parametrize("species", ["e10MeV", "p1GeV"])
@pytest.mark.parametrize("exit_plane", ["on the exit", "1 mm beyond", "two structures"])
def test_autophase_reaches_the_lattice_crest(species, exit_plane):
    gap = 0.05 if exit_plane == "two structures" else None  # [m]
    first = structure("sw", species)
    L = first.get_length()  # [m]
    v = Q.Volume()
    v.add_ref(first, 0.0, 0.0, 0.0)
    cavities = [first]
    if gap is not None:
        second = structure("sw", species)
        v.add_ref(second, 0.0, 0.0, L + gap)
        cavities.append(second)
        v.set_s1(2.0 * L + gap)  # the second one's exit
    else:
        v.set_s1(L if exit_plane == "on the exit" else L + 1e-3)
    v.autophase(one(species))  # every option at its default
    assert all(c.get_t0() != 0.0 for c in cavities)
    expected = lattice_crest_gain(species, gap)
    assert gain(v.track(one(species)), species) == pytest.approx(expected, rel=1e-4)


# NaN as a reference time hands the structures back to automatic phasing in both trackers, set on
# the structure or on the line or volume that holds it: phasing again finds the crest it found the
# first time (before, a NaN t0 stayed set: the volume's phasing returned NaN, the lattice's lost
# its probe).
@pytest.mark.parametrize("tracker", ["volume", "lattice"])
@pytest.mark.parametrize("where", ["structure", "container"])
def test_a_nan_reference_time_phases_again(tracker, where):
    cav = structure("sw", "e10MeV")
    if tracker == "volume":
        line = Q.Volume()
        line.add_ref(cav, 0.0, 0.0, 0.0)
    else:
        line = Q.Lattice()
        line.append_ref(cav)
    first = line.autophase(one("e10MeV"))
    t0 = cav.get_t0()
    (cav if where == "structure" else line).set_t0(float("nan"))
    assert cav.t0_is_unset()
    assert line.autophase(one("e10MeV")) == pytest.approx(first, rel=1e-12)
    assert cav.t0_is_set() and cav.get_t0() == pytest.approx(t0, rel=1e-12)


def test_autophase_names_a_structure_it_cannot_phase():
    cav = structure("sw", "e10MeV")
    cav.set_name("buncher")
    v = Q.Volume()
    v.add_ref(cav, 0.0, 0.0, 0.0)
    v.t_max_mm = 10.0  # every trial ends before the probe arrives
    with pytest.raises(RuntimeError, match="could not phase SW_Structure 'buncher'"):
        v.autophase(one("e10MeV"))


# ---- step control from the fields a particle meets ---------------------------------------------

def add_structure_aside(v, E0, P):
    """An SW structure of field E0 [V/m] (None: none) tuned to protons of momentum P [MeV/c],
    2 m along z and 5 m to the side of the volume's line."""
    if E0 is not None:
        cell = P / np.hypot(MP, P) * C_LIGHT / F_RF / 2.0  # [m]
        sw = Q.SW_Structure(E0, F_RF, cell, 2)
        sw.set_t0(0.0)
        v.add(sw, 5.0, 0.0, 2.0)


def tracked_protons(v, P, n, seed):
    """n protons about momentum P [MeV/c] through the volume: the exit phase space and the lost table."""
    rng = np.random.default_rng(seed)
    X = np.c_[rng.normal(0.0, 1.0, n), rng.normal(0.0, 0.1, n), rng.normal(0.0, 1.0, n),
              rng.normal(0.0, 0.1, n), np.zeros(n), P * (1.0 + 1e-3 * rng.normal(0.0, 1.0, n))]
    out = v.track(Q.Bunch6d(MP, 1.0, 1.0, X)).get_phase_space("%x %xp %y %yp %t %Pc")
    return out, v.get_lost_particles()


def bend_run(E0):
    """Protons of 1 GeV through a 1 rad bend, with an SW structure of field E0 [V/m] (None: none)
    off their path (2 m along z and 5 m to the side: none reaches it); the exit phase space and
    the lost table."""
    P = 1000.0  # [MeV/c]
    lat = Q.Lattice()
    lat.append(Q.Drift(0.1))
    lat.append(Q.SBend(1.0, 1.0, P))
    lat.append(Q.Drift(0.1))
    v = Q.Volume()
    v.add(lat, 0.0, 0.0, 0.0)
    add_structure_aside(v, E0, P)
    return tracked_protons(v, P, 20, 5)


# The momentum tolerance followed the energy change of every RF element of the volume, wherever
# the particle was: a weak structure that no proton meets took 1.1 s (1 kV/m), 11.5 s (1 V/m) and
# 76 s (1e-3 V/m) where the bend alone takes 0.01 s, or failed. Only the fields a particle stands
# in now measure its steps: the same steps, so the same particles to the bit.
@pytest.mark.parametrize("E0", [1e3, 1.0, 1e-3])
def test_a_structure_no_particle_meets_does_not_change_its_steps(E0):
    alone, lost_alone = bend_run(None)
    beside, lost_beside = bend_run(E0)
    assert alone.shape == (20, 6) and lost_alone.shape[0] == 0 and lost_beside.shape[0] == 0
    np.testing.assert_array_equal(beside, alone)


def drift_run(algorithm, E0):
    """2000 protons of 1 GeV through 1.2 m of drifts (exit plane at their end) with an SW
    structure of field E0 [V/m] (None: none) 5 m to the side and 2 m along z, beyond the exit
    plane; the exit phase space and the lost table."""
    P = 1000.0  # [MeV/c]
    lat = Q.Lattice()
    for L in (0.1, 1.0, 0.1):
        lat.append(Q.Drift(L))
    v = Q.Volume()
    v.add(lat, 0.0, 0.0, 0.0)
    add_structure_aside(v, E0, P)
    v.set_s1(0.0, 0.0, 1.2)
    v.odeint_algorithm = algorithm
    return tracked_protons(v, P, 2000, 6)


# The fixed-step schemes' default step resolved the period of every RF element of the volume:
# a structure that no proton meets took the drift's steps from 1.2 m down to 2 mm/c (7 to 30
# times the time, the particles changed by the rounding of 600 steps, 5e-11). The step now
# follows the elements on the particles' way: the same steps, the same particles to the bit.
@pytest.mark.parametrize("algorithm", FIXED)
def test_a_structure_off_the_way_does_not_shorten_the_fixed_step(algorithm):
    alone, lost_alone = drift_run(algorithm, None)
    beside, lost_beside = drift_run(algorithm, 1e3)
    assert alone.shape == (2000, 6) and lost_alone.shape[0] == 0 and lost_beside.shape[0] == 0
    np.testing.assert_array_equal(beside, alone)
