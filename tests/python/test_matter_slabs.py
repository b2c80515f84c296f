"""Electrons in thick matter: a slab cut into adjacent Absorbers of one medium is one slab in a
lattice (an electron turned back through an inner face goes on in the slab before) and in a volume
at any kick interval, the backscatter of a target beyond the electrons' reach does not depend on
its thickness, a slab's shares do not depend on the kick count down to steps of tens of
nanometres, and the straggling reaches the electrons followed in pieces."""
import functools
import math

import numpy as np
import pytest

import Quolvar as Q

# X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV] (PDG)
MEDIA = {"aluminium": (8.897, 13.0, 26.98, 2.699, 166.0), "copper": (1.436, 29.0, 63.546, 8.96, 322.0),
         "lead": (0.5612, 82.0, 207.2, 11.35, 823.0)}
ME = 0.51099895  # [MeV/c^2]
T = 1.0  # [MeV] kinetic energy of the electrons


def absorber(medium, L, kicks, effects=True):
    a = Q.Absorber(L, *MEDIA[medium])
    if not effects:
        a.disable_multiple_coulomb_scattering()
        a.disable_energy_straggling()
    a.set_cfx_nsteps(kicks)
    return a


def beam(mass, T, n):
    M = np.zeros((n, 7))
    M[:, 5] = math.sqrt(T * (T + 2 * mass))
    M[:, 6] = np.arange(1, n + 1)
    return M


@functools.lru_cache(maxsize=None)
def mean_range(medium):
    """The electrons' range [m] under the stopping power alone (bisection on one electron)."""
    lo, hi = 0.0, 1.0
    for _ in range(40):
        mid = 0.5 * (lo + hi)
        lat = Q.Lattice()
        lat.append(absorber(medium, mid, 1, effects=False))
        lo, hi = (mid, hi) if lat.track(Q.Bunch6d(ME, 1.0, -1.0, beam(ME, T, 1))).size() == 1 else (lo, mid)
    return lo


def shares(lattice, n, seed):
    """Shares of n electrons through the lattice and backscattered (lost on its entrance)."""
    Q.rng_set_seed(seed)
    through = lattice.track(Q.Bunch6d(ME, 1.0, -1.0, beam(ME, T, n))).size() / n
    lost = lattice.get_lost_particles()
    return through, float(np.sum(lost[:, 6] < 1e-9)) / n if len(lost) else 0.0


def slabs(medium, depth, pieces, kicks, n, seed=5):
    """`depth` mean ranges of the medium as `pieces` adjacent Absorbers of `kicks` kicks each."""
    lat = Q.Lattice()
    for _ in range(pieces):
        lat.append(absorber(medium, depth * mean_range(medium) / pieces, kicks))
    return shares(lat, n, seed)


def assert_same_shares(got, ref, n, what):
    """Both shares within 4 standard errors of their difference (two independent runs of n)."""
    for k, name in enumerate(("through", "backscattered")):
        p = min(max(0.5 * (got[k] + ref[k]), 1.0 / n), 1.0 - 1.0 / n)
        assert abs(got[k] - ref[k]) < 4 * math.sqrt(2 * p * (1 - p) / n), (what, name, got, ref)


# (medium, depth [mean ranges], pieces, kicks per piece). Without the spin factor, one electron in
# five of those turned back in lead went on to the entrance of a fifth of the range as 10 slabs
# (2.8 % backscattered for 41 %, 20.5 % through for 39 %), as 2 slabs 31 % for 41 %; half the range
# of aluminium let 31.8 % through as 50 slabs for 38.8 % as one.
CUT_SLABS = [("lead", 0.2, 2, 5), ("lead", 0.2, 10, 1), ("aluminium", 0.5, 50, 1)]


@pytest.mark.parametrize("medium, depth, pieces, kicks", CUT_SLABS)
def test_a_slab_cut_into_adjacent_absorbers_is_one_slab(medium, depth, pieces, kicks):
    """The shares through and backscattered of 1 MeV electrons are those of one slab of the whole
    thickness at 10 kicks (2000 each, 4 standard errors): an electron turned back through an inner
    face goes on in the slab before, and is lost (backscattered) only at the first one's entrance."""
    n = 2000
    assert_same_shares(slabs(medium, depth, pieces, kicks, n), slabs(medium, depth, 1, 10, n), n,
                       (medium, depth, pieces))


def test_protons_through_a_stack_are_bit_for_bit_those_of_separate_slabs():
    """70 MeV protons through about their range of lead as ten adjacent Absorbers, and as the same
    ten with an empty drift after each (which ends the medium): the same bits, the losses included.
    Protons are never turned back, so the medium before a face changes nothing for them."""
    mp = Q.cvar.protonmass
    L = 7.5e-3  # [m] (the range of 70 MeV protons in lead is about 7.6 mm: some stop, some get through)
    runs = []
    for gap in (False, True):
        lat = Q.Lattice()
        for _ in range(10):
            lat.append(absorber("lead", L / 10, 3))
            if gap:
                lat.append(Q.Drift(0.0))
        Q.rng_set_seed(4)
        out = lat.track(Q.Bunch6d(mp, 1.0, 1.0, beam(mp, 70.0, 300)))
        runs.append((out.get_phase_space("%x %xp %y %yp %t %Pc"), lat.get_lost_particles()))
    assert 0 < len(runs[0][0]) < 300
    assert np.array_equal(runs[0][0], runs[1][0]) and np.array_equal(runs[0][1], runs[1][1])


def in_volume(medium, depth, pieces, per_crossing, n, seed=7):
    """`depth` mean ranges of the medium as `pieces` adjacent Absorbers in a volume from z = 10 mm,
    the beam from z = 5 mm, `per_crossing` kick intervals per crossing at the entering speed:
    shares through and backscattered (lost on the volume's entrance plane at z = 0)."""
    L = depth * mean_range(medium)  # [m]
    v = Q.Volume()
    for k in range(pieces):
        v.add_ref(absorber(medium, L / pieces, 1), 0.0, 0.0, 0.01 + k * L / pieces)
    v.set_s1(0.02 + L)
    beta = math.sqrt(T * (T + 2 * ME)) / (T + ME)
    o = Q.TrackingOptions()
    o.odeint_algorithm = "analytic"
    o.cfx_dt_mm = 1e3 * L / beta / per_crossing
    o.t_max_mm = 30e3 * (L + 0.02)  # (the slowest through leave at a few per cent of c)
    M = beam(ME, T, n)
    M[:, 4] = 5.0
    Q.rng_set_seed(seed)
    v.track(Q.Bunch6dT(ME, 1.0, -1.0, M), o)
    lost = v.get_lost_particles()
    return v.get_bunch_at_s1().size() / n, float(np.sum(lost[:, 4] < 1e-9)) / n if len(lost) else 0.0


@functools.lru_cache(maxsize=None)
def one_slab_in_lattice(medium, depth, n):
    return slabs(medium, depth, 1, 10, n)


# (pieces, kick intervals per crossing). At one interval per crossing the pieces that took an
# electron back out of one slab let it go on straight through the slabs before, and each slab drew
# its own turn from the entering energy: without the spin factor 32 / 58 % through / backscattered
# as 2 slabs, 26 / 69 % as 5, for 39 / 42 % as one (with it one slab gives about 31 / 46 %).
# The five slabs at 20 intervals take twenty times the volume's chunks of the others (10 s, 7.5 min
# under the sanitizers): a large sample there, whose pieces the other rows run under them too.
VOLUME_SLABS = [(1, 1.0), (2, 1.0), (5, 1.0), pytest.param(5, 20.0, marks=pytest.mark.large_sample)]


@pytest.mark.parametrize("pieces, per_crossing", VOLUME_SLABS)
def test_adjacent_absorbers_in_a_volume_are_one_slab(pieces, per_crossing):
    """1 MeV electrons through a fifth of their range of lead as adjacent Absorbers in a volume, at
    one kick interval per crossing and at 20: the shares through and backscattered are those of one
    slab in a lattice at 10 kicks (2000 each, 4 standard errors)."""
    n = 2000
    assert_same_shares(in_volume("lead", 0.2, pieces, per_crossing, n), one_slab_in_lattice("lead", 0.2, n), n,
                       (pieces, per_crossing))


# (medium, electrons a run). A scattering cut taken for the whole slab made each thin piece's
# Gaussian stand for collisions far past its own: 1 MeV electrons on lead backscattered 0.438 /
# 0.489 / 0.529 at 1 / 10 / 100 ranges, on aluminium 0.093 -> 0.154 (without the spin factor; an
# independent transport count gave 0.421, 0.105).
THICK_TARGETS = [("lead", 2000), ("aluminium", 3000)]


@pytest.mark.parametrize("medium, n", THICK_TARGETS)
def test_backscatter_beyond_the_electrons_reach_does_not_depend_on_thickness(medium, n):
    """Targets of 10 and 100 ranges at 10 kicks and of 10 ranges at a kick every tenth of a range
    backscatter as one range does (4 standard errors); none gets through them, and next to none
    through the one range (the tail of the straggled ranges: up to a few in 1e4 through aluminium)."""
    lat = Q.Lattice()
    lat.append(absorber(medium, mean_range(medium), 10))
    ref = shares(lat, n, 5)
    assert ref[0] < 2e-3, ref
    for depth, kicks in ((10.0, 10), (100.0, 10), (10.0, 100)):
        lat = Q.Lattice()
        lat.append(absorber(medium, depth * mean_range(medium), kicks))
        got = shares(lat, n, 7)
        assert got[0] == 0.0, (medium, depth, kicks, got)
        assert_same_shares(got, ref, n, (medium, depth, kicks))


@pytest.mark.parametrize("kicks", [300, pytest.param(3000, marks=pytest.mark.large_sample)])
def test_electrons_through_a_slab_at_hundreds_and_thousands_of_kicks_are_those_of_ten(kicks):
    """1 MeV electrons through a fifth of their range of lead at 300 and 3000 kicks (steps of 460 and
    46 nm, a third of the pieces' floor and thinner than the path over which they turn by 0.05 rad)
    against 10 kicks (3000 each, 4 standard errors). One draw of such a step that turned an electron
    past a right angle lost it where the kick acted (34.8 % backscattered for 41.5 %), and a
    scattering cut taken for the whole slab let 40.6 % through for 37.7 % (without the spin factor;
    with it about 31 % through, 46 % backscattered). (A piece that ended a step beyond its end
    counted the collisions of the way back twice: 300 kicks let 0.5 point fewer through, seen only
    over some 2e5 electrons.)"""
    n = 3000
    assert_same_shares(slabs("lead", 0.2, 1, kicks, n), slabs("lead", 0.2, 1, 10, n), n, (kicks, "kicks"))


@pytest.mark.parametrize("kicks", [1, 100])
def test_straggling_reaches_electrons_followed_in_pieces(kicks):
    """1 MeV electrons through a fifth of their range of lead (followed in pieces, every turn
    lengthening the path): without straggling none leaves with more energy than the mean loss
    along the straight path leaves; with it, the loss of each piece fluctuates (its most probable
    value below the mean), and about 3 % of the electrons sent leave above that energy (2.9 % at
    1 and 100 kicks with the spin factor, about 5 % without; 2000 a run: 1 % is 5 standard errors
    below)."""
    n, L = 2000, 0.2 * mean_range("lead")
    lat = Q.Lattice()
    lat.append(absorber("lead", L, 1, effects=False))
    straight = math.hypot(ME, lat.track(Q.Bunch6d(ME, 1.0, -1.0, beam(ME, T, 1))).get_phase_space("%Pc")[0, 0])
    above = []
    for straggling in (False, True):
        a = absorber("lead", L, kicks)
        if not straggling:
            a.disable_energy_straggling()
        lat = Q.Lattice()
        lat.append(a)
        Q.rng_set_seed(9)
        Pc = lat.track(Q.Bunch6d(ME, 1.0, -1.0, beam(ME, T, n))).get_phase_space("%Pc")[:, 0]
        above.append(float(np.sum(np.hypot(ME, Pc) > straight)) / n)
    assert above[0] == 0.0 and above[1] > 0.01, above


# (medium, electrons, low, high): the measured thick-target backscatter of 1 MeV electrons where the
# library lands in it (lead, about 0.45-0.50), else its own figure at 4e4 (aluminium 0.0907,
# copper 0.234, standard error 0.0014 and 0.0021; aluminium's before the pieces' collision floor,
# 0.095 with it) with 4 standard errors of the difference: the measurements give about 0.10 and
# 0.28-0.30 there. Without the spin (Mott) factor lead gave 0.421
# and aluminium 0.105.
MEASURED_BACKSCATTER = [("lead", 16000, 0.45, 0.50), ("aluminium", 8000, 0.0907, 0.0907),
                        ("copper", 8000, 0.234, 0.234)]


@pytest.mark.parametrize("medium, n, low, high", MEASURED_BACKSCATTER)
def test_thick_target_backscatter_of_1_MeV_electrons(medium, n, low, high):
    """A default Absorber of one range at 10 kicks backscatters within [low, high] widened by 4
    standard errors (those of the run and, for an own figure, of its 4e4 electrons)."""
    lat = Q.Lattice()
    lat.append(absorber(medium, mean_range(medium), 10))
    back = shares(lat, n, 3)[1]
    p = 0.5 * (low + high)
    error = math.sqrt(p * (1 - p) / n + (p * (1 - p) / 4e4 if low == high else 0.0))
    assert low - 4 * error < back < high + 4 * error, (medium, back, low, high)


def grazing_shares(medium, kicks, straggling, n, seed):
    """1 MeV electrons at 85 degrees to the axis into a fifth of their range of the medium at
    `kicks` kicks: shares through and backscattered."""
    a = absorber(medium, 0.2 * mean_range(medium), kicks)
    if not straggling:
        a.disable_energy_straggling()
    lat = Q.Lattice()
    lat.append(a)
    M = beam(ME, T, n)
    M[:, 1] = 1e3 * math.tan(math.radians(85.0))  # [mrad]
    Q.rng_set_seed(seed)
    return shares_of(lat, M, n)


def shares_of(lattice, M, n):
    through = lattice.track(Q.Bunch6d(ME, 1.0, -1.0, M)).size() / n
    lost = lattice.get_lost_particles()
    return through, float(np.sum(lost[:, 6] < 1e-9)) / n if len(lost) else 0.0


# (medium, straggling). At one kick (two steps of a tenth of the range) the slanted straight path of
# the first step is longer than the range: without straggling the mean loss stopped every electron
# there (0 % through, 0 % backscattered, for 24 / 71 % in aluminium and 8 / 83 % in lead at 10 kicks);
# the pieces now follow it as they do with straggling.
GRAZING = [("aluminium", False), ("lead", False), ("aluminium", True)]


@pytest.mark.parametrize("medium, straggling", GRAZING)
@pytest.mark.parametrize("kicks", [1, 3])
def test_electrons_at_grazing_incidence_do_not_depend_on_the_kick_count(medium, straggling, kicks):
    """The shares through and backscattered at 1 and 3 kicks are those at 10 (2000 each, 4 standard
    errors): an electron whose step's straight path is longer than its range is followed in pieces,
    not stopped outright by the mean loss."""
    n = 2000
    assert_same_shares(grazing_shares(medium, kicks, straggling, n, 3), grazing_shares(medium, 10, straggling, n, 4),
                       n, (medium, straggling, kicks))
