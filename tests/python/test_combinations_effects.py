"""Collective effects held by every kind of element, in a Lattice and in a Volume: wakes
(short-range, resistive wall, a table) and a user effect on drifts, bends of 0, a small and a
large angle, quadrupoles, solenoids, field maps and cavities. The effect's share of the centroid's
change (the run with the effect less the run without it) is the same in both trackers, at kicks
many times a crossing and once for the run. 40 protons a bunch. Space charge through a line of
such elements: a cold Gaussian bunch's against its closed form as the mesh is refined, and the
volume's share against the lattice's."""
import functools
import math

import mpmath as mp
import numpy as np
import pytest

import Quolvar as Q

from combination_cases import EFFECTS as MAKERS
from combination_cases import MP, P, bunch_with_ids, holding, line_of, volume_of

N = 40                   # protons a bunch
POPULATION = 2e11        # protons the bunch carries
PC_FAST = 20000.0        # [MeV/c] beta = 0.9989: see the last test for slower protons
COLUMNS = "%xp %yp %Pc"  # [mrad, mrad, MeV/c] the centroid's change the effects give
P_SC = 2000.0            # [MeV/c] the protons of the space-charge table (beta = 0.905)


def run(kind, effect, where, kicks, Pc, population=POPULATION):
    """The centroid's (x', y', Pc) out of the line (kicks: a crossing's count in a lattice, the
    interval [mm/c] in a volume)."""
    # (the integrations' errors, 1e-6 a step, are the same with and without the effect: the share keeps
    # far less of them than its tolerance)
    e = holding(kind, effect, kicks if where == "lattice" else None, epsabs=1e-6, Pc=Pc)
    lat = line_of(e)
    b = bunch_with_ids(n=N, population=population, Pc=Pc, offset=(0.5, -0.3))  # the dipole wakes kick
    out = lat.track(b) if where == "lattice" else volume_of(lat, kicks, epsabs=1e-6).track(b)
    assert out.size() == N
    return np.mean(out.get_phase_space(COLUMNS), axis=0)


@functools.lru_cache(maxsize=None)
def share(kind, effect, where, kicks, Pc=PC_FAST, population=POPULATION):
    return run(kind, effect, where, kicks, Pc, population) - run(kind, "none", where, kicks, Pc, population)


KINDS = ["drift", "bend 0", "bend small", "bend large", "quadrupole", "solenoid hard", "static field map",
         "RF field map", "pillbox", "SW structure", "TW structure"]
EFFECTS = ["short-range wake", "resistive wall", "tabulated wake", "user effect"]

# The cases the volume is known to miss (kind, effect, interval) -> the fault measured: none.
FAULTS = {}


def cases():
    for kind in KINDS:
        for effect in EFFECTS:
            for interval in (10.0, 1e9):
                fault = FAULTS.get((kind, effect, interval))
                marks = [pytest.mark.xfail(strict=True, reason=fault)] if fault else []
                yield pytest.param(kind, effect, interval, marks=marks, id=f"{kind}-{effect}-{interval:g}")


def tolerance(kind, one_kick):
    """The share's relative tolerance: 1 %; a kick for the whole quadrupole (at its middle, against
    kicks spread along it) is turned differently by the focusing at second order, K L^2 / 2 = 0.04
    (1.3-2 % measured on the transverse shares)."""
    return 4e-2 if one_kick and kind == "quadrupole" else 1e-2


# The lattice's kicks a crossing for the reference: 20, and 80 in the 3.5 rad bend, where the
# bunch's order along the path changes by its offsets over the radius (a millimetre in a bunch 2 mm
# long) and a resistive wall's loss, steep at short lags, changes quickly as particles pass each
# other (1.4 % from the converged loss at 20 kicks, 0.01 % at 80).
REF_KICKS = {"bend large": 80}


# The lattice's reference at 20 kicks a crossing; the volume's kicks every 10 mm/c and once for
# the run count each particle's own time inside. Within 1 % of each share (the loss, and the
# dipole wake's kick in each plane), and 1e-6 (mrad, MeV/c) beside it for the shares that vanish
# (the integrations' leftovers): the bunch's slow change across the element and the particles' own
# paths inside (2e-3 measured on straight elements).
@pytest.mark.parametrize("kind, effect, interval", list(cases()))
def test_an_effect_held_by_an_element_gives_the_lattice_s_share_in_a_volume(kind, effect, interval):
    ref = share(kind, effect, "lattice", REF_KICKS.get(kind, 20))
    got = share(kind, effect, "volume", interval)
    np.testing.assert_allclose(got, ref, rtol=tolerance(kind, interval > 1e3), atol=1e-6)


# A bend with pole faces at an angle to its path (E1 0.2, E2 0.3 rad; 2 rad): the impulse carried
# past the exit face at one kick for the run takes the face's first-order map there, the horizontal
# edge focusing of the offset it grew into (tan(E2) x / rho: a face at an angle meets the moved
# particle earlier or later along its path) with the vertical one; x' and the loss within 1 %
# as above (x' was 14.9 % short without the face; 0.09 % measured at 10 mm/c and one kick).
@functools.lru_cache(maxsize=None)
def faced_bend_share(where, kicks, effect="user effect"):
    """The effect's share of the centroid's (x', y', Pc) through the bend with angled faces."""
    ends = []
    for fxs in (effect, "none"):
        e = Q.SBend(2.0, 2.0, PC_FAST, 0.2, 0.3)
        for fx in MAKERS[fxs]():
            e.add_collective_effect(fx)
        if where == "lattice":
            e.set_cfx_nsteps(kicks)
        lat = line_of(e)
        b = bunch_with_ids(n=N, population=POPULATION, Pc=PC_FAST, offset=(0.5, -0.3))
        out = lat.track(b) if where == "lattice" else volume_of(lat, kicks, epsabs=1e-6).track(b)
        ends.append(np.mean(out.get_phase_space(COLUMNS), axis=0))
    return ends[0] - ends[1]


@pytest.mark.parametrize("interval", [10.0, 1e9])
def test_an_effect_carried_past_an_angled_exit_face_gives_the_lattice_s_share(interval):
    ref = faced_bend_share("lattice", 20)
    got = faced_bend_share("volume", interval)
    np.testing.assert_allclose(got[[0, 2]], ref[[0, 2]], rtol=1e-2, atol=1e-6)


# A wake in a bend takes the lattice's converged share (160 kicks a crossing): seen once for the
# run, the bunch is taken back along the bend at points of the stretch, each particle by its own
# path, and moved by what the wake's forces at the points before did to it (its loss's dispersion:
# 0.9 % of the kicks after 3.5 rad, 2 % after 2 rad without it); a particle past an angled exit face
# goes back through the face's edge map (without it: 22 % of y' after faces of 0.2 and 0.3 rad).
# Within 3e-3 (1.8e-3 measured after 3.5 rad, 2.2e-3 with the faces; 2-20 % with the sources where
# the kick finds them), and at kicks every 10 mm/c as well (1.5e-3 measured with the faces).
@pytest.mark.parametrize("interval", [10.0, 1e9])
@pytest.mark.parametrize("effect", ["short-range wake", "resistive wall", "tabulated wake"])
@pytest.mark.parametrize("bend", ["3.5 rad", "2 rad with angled faces"])
def test_a_wake_in_a_bend_takes_the_lattice_s_converged_share(bend, effect, interval):
    if bend == "3.5 rad":
        ref, got = share("bend large", effect, "lattice", 160), share("bend large", effect, "volume", interval)
    else:
        ref, got = faced_bend_share("lattice", 160, effect), faced_bend_share("volume", interval, effect)
    np.testing.assert_allclose(got, ref, rtol=3e-3, atol=1e-7)


# The vertical share, of second order (the faces' focusing of the slope the effect gives through
# the dispersion): both follow the slope at which the path crosses the exit face, the lattice's
# after the wedge of field before it (0.2 % apart; against an integration of its own in
# test_effects_through_angled_faces.py).
def test_an_effect_in_a_bend_with_angled_faces_gives_the_lattice_s_vertical_share():
    ref = faced_bend_share("lattice", 20)
    got = faced_bend_share("volume", 10.0)
    np.testing.assert_allclose(got[1], ref[1], rtol=1e-2)


# On a straight element the effect's share does not depend on the lattice's kick count (a rigid
# bunch meets the same wake all along): 1 and 5 kicks against 20 (5e-4 measured at 1 kick, but
# for the quadrupole's focusing of a single kick).
@pytest.mark.parametrize("kicks", [1, 5])
@pytest.mark.parametrize("effect", EFFECTS)
@pytest.mark.parametrize("kind", ["drift", "bend 0", "quadrupole", "solenoid hard", "pillbox", "TW structure"])
def test_a_lattice_s_share_does_not_depend_on_the_kick_count(kind, effect, kicks):
    ref = share(kind, effect, "lattice", 20)
    rtol = tolerance(kind, True) if kicks == 1 else 2e-3
    np.testing.assert_allclose(share(kind, effect, "lattice", kicks), ref, rtol=rtol, atol=1e-6)


# Slower protons (2 GeV/c, beta = 0.905): the wakes of a drift in a volume against the lattice's.
# Both take the distance behind a source as the lag c dt with which it passes (a volume's bunch,
# spaced at one instant by beta c dt, converted with its mean speed along its path); a power of beta
# apart otherwise (the resistive wall, falling as s^-3/2, by beta^-3/2).
@pytest.mark.parametrize("effect", ["short-range wake", "resistive wall", "tabulated wake"])
def test_wakes_of_slower_particles_in_a_volume_take_the_lattice_s_share(effect):
    ref = share("drift", effect, "lattice", 20, Pc=2000.0)
    got = share("drift", effect, "volume", 10.0, Pc=2000.0)
    np.testing.assert_allclose(got, ref, rtol=1e-2, atol=1e-6)


# Matter held by a magnet (a medium filling it, the mean stopping power alone: deterministic):
# the loss along each particle's path, in a volume as in a lattice of 20 kicks, at kicks every
# 10 and 300 mm/c and one for the run. Within 1e-3 (1e-7 measured on straight elements, 1.8e-5 in the
# 0.15 rad bend, 3.2e-5 in the 3.5 rad bend). In a bend both follow each particle's own path, which
# the loss shortens: momentum falling evenly to P (1 + d) along a sector bend of angle theta gives a
# path shorter by -d (1/2 - (1 - cos theta) / theta^2) of its length (the dispersion's own orbit,
# x / rho summed), 0.83 % in the 3.5 rad bend: the lattice's slab counts its path as (1 + x / rho) ds
# along the arc, a volume's kick the path to the exit face of one that left as the tracking flew
# it, shortened so (it was 0.64 % short of it, the stretch's own loss uncounted), and the kick changes
# |P| by the loss alone, whatever the turn it is carried through (at 300 mm/c the loss was 2.2e-3
# low, a particle's slope to the path turned with the rest of the loss giving part of it back).
BEND_ANGLE = {"bend small": 0.15, "bend large": 3.5}  # [rad] of combination_cases' bends
PC_MATTER = P  # [MeV/c] combination_cases' protons


def path_shortening(kind, loss):
    """The share of its length by which a steady loss of `loss` [MeV/c] shortens the path through
    the element (0 on straight ones)."""
    theta = BEND_ANGLE.get(kind, 0.0)
    if theta == 0.0:
        return 0.0
    d = -loss / PC_MATTER
    return d * (0.5 - (1.0 - np.cos(theta)) / theta ** 2)


def matter_loss(kind, where, kicks):
    e = holding(kind, "none", epsabs=1e-8)
    e.add_collective_effect(Q.StoppingPower(36.08, 7.42, 13.0, 0.1))  # water at a tenth of its density
    if where == "lattice":
        e.set_cfx_nsteps(kicks)
    lat = line_of(e)
    b = bunch_with_ids()
    out = lat.track(b) if where == "lattice" else volume_of(lat, kicks, epsabs=1e-8).track(b)
    assert out.size() == b.size()
    return np.mean(b.get_phase_space("%Pc")) - np.mean(out.get_phase_space("%Pc"))


@pytest.mark.parametrize("kind", ["drift", "quadrupole", "solenoid hard", "bend small", "bend large"])
@pytest.mark.parametrize("interval", [10.0, 300.0, 1e9])
def test_matter_held_by_a_magnet_takes_the_lattice_s_loss_in_a_volume(kind, interval):
    ref = matter_loss(kind, "lattice", 20)
    assert ref > 1.0  # [MeV/c] the medium stops
    assert matter_loss(kind, "volume", interval) == pytest.approx(ref, rel=1e-3)


def through_bend_of_matter(length, angle, where, kicks, medium=True):
    """The bunch and what comes out of a sector bend of `length` [m] and `angle` [rad], filled with
    water at a tenth of its density or not, tracked as a lattice of `kicks` kicks or in a volume at
    kicks every `kicks` mm/c."""
    e = Q.SBend(length, angle, P)
    if medium:
        e.add_collective_effect(Q.StoppingPower(36.08, 7.42, 13.0, 0.1))
    if where == "lattice":
        e.set_cfx_nsteps(kicks)
    b = bunch_with_ids()
    out = line_of(e).track(b) if where == "lattice" else volume_of(line_of(e), kicks, epsabs=1e-8).track(b)
    return b, out


@functools.lru_cache(maxsize=None)
def bend_matter_loss(angle, where, kicks):
    """The mean loss [MeV/c] through a 2 m sector bend of `angle` [rad] filled with the medium."""
    b, out = through_bend_of_matter(2.0, angle, where, kicks)
    assert out.size() == b.size()
    Pc = out.get_phase_space("%Pc")
    assert np.all(Pc < np.max(b.get_phase_space("%Pc")))  # a stopping medium only slows
    return np.mean(b.get_phase_space("%Pc")) - np.mean(Pc)


# A bend of more than three quarters of a turn filled with the medium: the plane of its exit face
# runs back across the arc's first stretch, where a particle still inside flies nearly along it
# and must not be taken for one past the face (its carry across the face grew without bound there
# and threw particles out through the entrance plane with |P| of 1e7 MeV/c). Every particle leaves,
# none gains momentum in the medium, and the loss is the lattice's within 1e-3 (3e-5 measured at
# 300 mm/c and one kick for the run, 1e-5 at 10 mm/c).
@pytest.mark.parametrize("angle", [4.5, 5.0])  # [rad] a 2 m bend, radius 0.44 m and 0.4 m
@pytest.mark.parametrize("interval", [10.0, 300.0, 1e9])
def test_matter_in_a_bend_of_most_of_a_turn_takes_the_lattice_s_loss_in_a_volume(angle, interval):
    assert bend_matter_loss(angle, "volume", interval) == pytest.approx(bend_matter_loss(angle, "lattice", 20),
                                                                         rel=1e-3)


# A long stretch that ends inside the bend: the loss bent the particle onto the tighter orbit of
# its falling momentum, which covers more of the arc than its path, -d g L (the shortening of
# path_shortening over the stretch's own turn); the kick places it there, ahead of the place the
# tracking flew it to on the wider orbit, or its next stretch flies that way again in the medium
# (0.47 % and 0.79 % more loss at one kick for the run after 4.5 and 5 rad, whose first stretch
# ends 1.5 m into the bend; 3 rad at 2000 mm/c 6.3e-3). 3 rad at kicks every 1000 and 2000 mm/c
# (stretches of 0.9 and 1.7 m end inside), and at one kick for the run (the first ends 80 mm in); 1 rad at
# one kick. Within 1e-3 as above (the second order of the shortening, d^2 g with d = 2.4 %: 3e-4;
# 3e-5 measured).
@pytest.mark.parametrize("angle, interval", [(3.0, 1000.0), (3.0, 2000.0), (3.0, 1e9), (1.0, 1e9)])
def test_matter_in_a_bend_at_long_kick_intervals_takes_the_lattice_s_loss_in_a_volume(angle, interval):
    assert bend_matter_loss(angle, "volume", interval) == pytest.approx(bend_matter_loss(angle, "lattice", 20),
                                                                         rel=1e-3)


@functools.lru_cache(maxsize=None)
def matter_orbit(length, angle, where, kicks, medium=True):
    """The centroid's (x, x') [mm, mrad] out of a bend of `length` [m] and `angle` [rad], filled
    with the medium or not (2 m of 3.5 rad: combination_cases' large bend)."""
    _, out = through_bend_of_matter(length, angle, where, kicks, medium)
    return np.mean(out.get_phase_space("%x %xp"), axis=0)


# The orbit the loss leaves in a long bend (x -15.8 mm, x' -13.6 mrad after 3.5 rad against the
# same bend without the medium): each kick carries its stretch's loss to the particle by the bend's
# dispersion, and a slowing particle, which the tracking flew at the speed the kick before left and
# the kick places back along its path where the mean loss brings it in its time, turns back with the
# path there (moved back along the straight tangent, the rest of its orbit was shifted sideways: x'
# 3.7 % off at one kick for the run, x 1.9 % at 300 mm/c). One that left the bend within its stretch
# takes the loss along its velocity against the path where it is, which the field turned since
# (against the path at its stretch's middle the loss leaned across it: x 5.5 % off after 1 rad at one
# kick, 27 % for a single stretch of 0.25 rad), and far past the exit of a bend of most of a turn, on
# the exit's straight line, not before the entrance, which that line crosses (x' 180 % off after
# 5 rad). Against a lattice of 80 kicks (20 differ by 2.4e-3 in x'), each on the scale of the larger
# of the two (x' after 5 rad, -3.5 mrad, is what is left of parts of the size of x's): first order
# in the interval, within 5e-4 at 10 mm/c (measured 1.9e-4 after 3.5 rad), 5e-3 at 300 mm/c (3.3e-3
# after 1 rad). At one kick for the run the first-order map of each stretch leaves the second order
# of the loss, d^2 with d = 2.4 % of the momentum lost: its share of the change falls as d (halved
# with the density), 0.5 d after 1 and 5 rad, 0.2 d after 3.5 rad (measured 1.2e-2, 1.1e-2,
# 4.1e-3): within 1.25 d, and 1e-2 after 3.5 rad. A bend of 0.5 m and 0.25 rad lies within the
# run's first stretch, which ends past its exit (d = 0.6 %: within 1e-2, 2.2e-3 measured).
@pytest.mark.parametrize("length, angle, interval, rtol", [
    (2.0, 3.5, 10.0, 5e-4), (2.0, 3.5, 300.0, 5e-3), (2.0, 3.5, 1e9, 1e-2),
    (2.0, 1.0, 10.0, 5e-4), (2.0, 1.0, 300.0, 5e-3), (2.0, 1.0, 1e9, 3e-2),
    (2.0, 5.0, 10.0, 5e-4), (2.0, 5.0, 300.0, 5e-3), (2.0, 5.0, 1e9, 3e-2),
    (0.5, 0.25, 1e9, 1e-2)])
def test_matter_in_a_long_bend_leaves_the_lattice_s_orbit_in_a_volume(length, angle, interval, rtol):
    def change(where, kicks):
        return matter_orbit(length, angle, where, kicks) - matter_orbit(length, angle, where, kicks, medium=False)

    ref = change("lattice", 80)
    assert change("volume", interval) == pytest.approx(ref, rel=0.0, abs=rtol * np.max(np.abs(ref)))


@functools.lru_cache(maxsize=None)
def matter_delay(angle, where, kicks):
    """The delay [mm/c] the medium gives the centroid through a 2 m bend of `angle` [rad]."""
    t = []
    for medium in (True, False):
        _, out = through_bend_of_matter(2.0, angle, where, kicks, medium)
        t.append(np.mean(out.get_phase_space("%t")))
    return t[0] - t[1]


# The time the medium costs the particles through a long bend (the slowing, less the shorter path
# of the tighter orbit): one that a kick finds slowed in the bend, or past it, stands where its
# orbit took it along the arc, which is farther than its path (the delay was 43 % short at one kick
# for the run after 3.5 rad, 2.4 times too long after 2 rad). Against a lattice of 80 kicks, within
# 3e-2 (first order in the interval: the loss's own orbit over a stretch of the arc; 2.1e-2 measured
# after 2 rad at one kick, 5.6e-3 at 300 mm/c, 2.2e-3 after 3.5 rad).
@pytest.mark.parametrize("interval", [300.0, 1e9])
@pytest.mark.parametrize("angle", [2.0, 3.5])
def test_matter_in_a_long_bend_delays_the_particles_as_in_the_lattice(angle, interval):
    assert matter_delay(angle, "volume", interval) == pytest.approx(matter_delay(angle, "lattice", 80), rel=3e-2)


# The lattice's slab in a bend against the closed form of the shortening: the loss over the arc
# with the path (1 + x / rho) ds against a straight slab of the arc's length, the same medium
# (within 1e-3 of the shortening's 0.83 %; a step of 20 kicks holds the loss's own curve to ~1e-5)
def test_matter_in_a_lattice_s_bend_follows_the_path_the_loss_shortens(monkeypatch):
    import combination_cases
    monkeypatch.setitem(combination_cases.KINDS, "straight 2 m", lambda P: Q.Drift(2.0))  # the bend's length
    straight, bent = matter_loss("straight 2 m", "lattice", 20), matter_loss("bend large", "lattice", 20)
    assert bent / straight - 1.0 == pytest.approx(path_shortening("bend large", straight), abs=1e-3 * 0.0083)


# Space charge. A volume's space charge acts on every particle of the run wherever it is, a
# lattice's inside the elements that take space-charge kicks: every element of the line takes them
# here. The shares are those of the second moments <x x'>, <y y'> [mm mrad] (the centroid's
# vanishes).
QE = 1.602176634e-19      # [C]
EPS0 = 8.8541878128e-12   # [F/m]


def sc_engine(mesh):
    """The free-space particle-in-cell engine on mesh^3 nodes; mesh 0: the pair sums."""
    return Q.SpaceCharge_P2P() if mesh == 0 else Q.SpaceCharge_PIC_FreeSpace(mesh, mesh, mesh)


@pytest.fixture
def restore_sc_engine():
    saved = Q.cvar.SC_engine
    yield
    Q.cvar.SC_engine = saved


def second_moments(out):
    X = out.get_phase_space("%x %xp %y %yp")
    X = X - X.mean(axis=0)
    return np.array([np.mean(X[:, 0] * X[:, 1]), np.mean(X[:, 2] * X[:, 3])])


def sc_share(line_parts, bunch, where, mesh, interval=10.0, kicks_per_m=50, algorithm="rk8pd"):
    """The share of space charge in (<x x'>, <y y'>) out of the line: with kicks (a lattice's,
    kicks_per_m a metre in each element; a volume's every `interval` mm/c) less without."""
    Q.cvar.SC_engine = sc_engine(mesh)
    moments = []
    for on in (True, False):
        lat = Q.Lattice()
        for part in line_parts():
            if on and where == "lattice":
                part.set_sc_nsteps(max(1, round(kicks_per_m * part.get_length())))
            lat.append(part)
        if where == "lattice":
            out = lat.track(bunch)
        else:
            v = volume_of(lat, epsabs=1e-6)
            v.odeint_algorithm = algorithm
            if on:
                v.sc_dt_mm = interval
            out = v.track(bunch)
        assert out.size() == bunch.size()
        moments.append(second_moments(out))
    return moments[0] - moments[1]


def gaussian_x_Ex(charge, sx, sy, sz):
    """<x E_x> [V] of a Gaussian bunch of `charge` [C], rms sizes [m] (its rest frame), over its
    own particles: from the Gaussian-smeared Coulomb kernel 1/r = (2/sqrt(pi)) int exp(-u^2 r^2) du,
    (Q / 4 pi eps0) (2/sqrt(pi)) int 2 u^2 sx^2 (1 + 4u^2 sx^2)^-3/2 (1 + 4u^2 sy^2)^-1/2
    (1 + 4u^2 sz^2)^-1/2 du (a line charge lambda: lambda / 8 pi eps0, Gauss's law)."""
    f = lambda u: (2 * u * u * sx * sx * (1 + 4 * u * u * sx * sx) ** -1.5 * (1 + 4 * u * u * sy * sy) ** -0.5
                   * (1 + 4 * u * u * sz * sz) ** -0.5)
    return charge / (4 * math.pi * EPS0) * 2 / math.sqrt(math.pi) * float(mp.quad(f, [0, 1 / sx, mp.inf]))


def cold_bunch(n, Pc, population, seed=1):
    """n protons, 1 mm round and 2 mm/c long (Gaussian, centred), no angle: the space charge's
    share of <x x'> is its own."""
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 10))
    M[:, [0, 2, 4]] = rng.normal(0.0, 1.0, (n, 3)) * [1.0, 1.0, 2.0]
    M[:, [0, 2, 4]] -= M[:, [0, 2, 4]].mean(axis=0)
    M[:, 5], M[:, 6], M[:, 7], M[:, 8], M[:, 9] = Pc, MP, 1.0, population / n, np.arange(n)
    return Q.Bunch6d(M)


# A cold Gaussian bunch through 0.4 m of drift: <x x'> grows by <x x''> L, x'' = e E'_x / (gamma p v)
# with E'_x its rest-frame field (gamma sigma_z long; the magnetic force takes 1 - beta^2 of the
# lab's electric one), plus <x''^2> L^3 / 3 from the angles it gains (1e-3 of it at 2e9 protons).
# Kicks every 40 mm (a lattice's) or 20 mm/c (a volume's): the drift's kicks are exact at any count.
# The pair sums over the 2000 particles meet the closed form within 3 standard errors of a sample
# of 2000 (0.67 %, measured over seeds; 0.996 measured); the mesh's error against the pair sums of
# the same particles falls as the square of its cell (15.3 / 5.7 / 2.9 % at 16 / 24 / 32 nodes,
# measured: the ratio of 16 to 32, 4 at second order, within 3-6), in a lattice and in a volume
# alike (the volume's bunch crossing the entrance and exit planes: 5e-4 below).
@pytest.mark.parametrize("where", ["lattice", "volume"])
def test_space_charge_of_a_cold_gaussian_bunch_in_a_drift_converges_to_its_field(where, restore_sc_engine):
    Pc, population, L = 2000.0, 2e9, 0.4
    beta, gamma = Pc / math.hypot(MP, Pc), math.hypot(MP, Pc) / MP
    b = cold_bunch(2000, Pc, population)
    line = lambda: [Q.Drift(L)]
    expected = gaussian_x_Ex(population * QE, 1e-3, 1e-3, gamma * beta * 2e-3) / (gamma * beta * Pc * 1e6) * L * 1e6
    share = functools.partial(sc_share, line, b, interval=20.0, kicks_per_m=25, algorithm="analytic")
    pairs = np.mean(share("lattice", 0))  # (a volume's pair sums take 10 times longer: their kicks while the bunch enters)
    assert pairs == pytest.approx(expected, rel=3 * 0.0067 + 1e-3)
    err16, err32 = (np.mean(share(where, m)) / pairs - 1.0 for m in (16, 32))
    assert abs(err32) < 0.04
    assert 3.0 < err16 / err32 < 6.0


# The lattice's share at 50 kicks a metre against the volume's at kicks every 10 mm/c (both
# converged in their kick counts: 4e-5 from 10 to 40 kicks and from 10 to 2.5 mm/c on a drift), on
# 32^3 nodes: within 2e-3. The volume's bunch meets its entrance and exit planes over its length,
# and the particles not yet in or already out carry no charge there (sigma_t beta c / L = 4e-3 of
# the line; 4-7e-4 measured on the straight elements). In a bend the volume's mesh lies along the
# bunch's mean velocity as the lattice's lies along the arc: 3e-4 and 2e-4 measured after the 0.15
# and 3.5 rad bends (on the lab's axes a box widened by the turned bunch's length: 7.8e-3 and 4.9 %).
@pytest.mark.parametrize("kind", ["drift", "quadrupole", "solenoid hard", "static field map", "pillbox",
                                  "TW structure", "bend small", "bend large"])
def test_space_charge_through_an_element_gives_the_lattice_s_share_in_a_volume(kind, restore_sc_engine):
    b = bunch_with_ids(n=400, population=2e10, Pc=P_SC)
    line = lambda: [Q.Drift(0.05), holding(kind, "none", epsabs=1e-6, Pc=P_SC), Q.Drift(0.05)]
    ref = sc_share(line, b, "lattice", 32)
    got = sc_share(line, b, "volume", 32)
    assert np.all(np.abs(ref) > 1e-3)  # [mm mrad] the space charge acts
    np.testing.assert_allclose(got, ref, rtol=2e-3, atol=1e-6)
