"""Collective effects held by every kind of element, in a Lattice and in a Volume: wakes
(short-range, resistive wall, a table) and a user effect on drifts, bends of 0, a small and a
large angle, quadrupoles, solenoids, field maps and cavities. The effect's share of the centroid's
change (the run with the effect less the run without it) is the same in both trackers, at kicks
many times a crossing and once for the run. 40 protons a bunch."""
import functools

import numpy as np
import pytest

import Quolvar as Q

from combination_cases import bunch_with_ids, holding, line_of, volume_of

N = 40                   # protons a bunch
POPULATION = 2e11        # protons the bunch carries
PC_FAST = 20000.0        # [MeV/c] beta = 0.9989: see the last test for slower protons
COLUMNS = "%xp %yp %Pc"  # [mrad, mrad, MeV/c] the centroid's change the effects give


def run(kind, effect, where, kicks, Pc):
    """The centroid's (x', y', Pc) out of the line (kicks: a crossing's count in a lattice, the
    interval [mm/c] in a volume)."""
    # (the integrations' errors, 1e-6 a step, are the same with and without the effect: the share keeps
    # far less of them than its tolerance)
    e = holding(kind, effect, kicks if where == "lattice" else None, epsabs=1e-6, Pc=Pc)
    lat = line_of(e)
    b = bunch_with_ids(n=N, population=POPULATION, Pc=Pc, offset=(0.5, -0.3))  # the dipole wakes kick
    out = lat.track(b) if where == "lattice" else volume_of(lat, kicks, epsabs=1e-6).track(b)
    assert out.size() == N
    return np.mean(out.get_phase_space(COLUMNS), axis=0)


@functools.lru_cache(maxsize=None)
def share(kind, effect, where, kicks, Pc=PC_FAST):
    return run(kind, effect, where, kicks, Pc) - run(kind, "none", where, kicks, Pc)


KINDS = ["drift", "bend 0", "bend small", "bend large", "quadrupole", "solenoid hard", "static field map",
         "RF field map", "pillbox", "SW structure", "TW structure"]
EFFECTS = ["short-range wake", "resistive wall", "tabulated wake", "user effect"]

# The faults measured (lattice -> volume, the share of x', Pc): the volume's effects held by a bend
# past the first radian and at one kick for the run in any bend, and a user effect's force in a bend
ONE_KICK_BEND = ("a volume's one kick for the run after a bend of 3.5 rad loses most of the wake: loss 15.2 -> 1.57 "
                 "MeV/c (short-range), 9.5e-3 -> 8.4e-4 (resistive wall), 5.68 -> 0.65 (table), and the kick's "
                 "sign")
FAULTS = {
    ("bend small", "short-range wake", 10.0): "the dipole wake's kick in a volume's bend of 0.15 rad: x' share "
                                              "5.71e-3 -> 5.93e-3 mrad (3.9 %) at kicks every 10 mm/c",
    ("bend small", "short-range wake", 1e9): "the dipole wake's kick after a volume's bend of 0.15 rad at one kick "
                                             "for the run: x' share 5.71e-3 -> 1.72e-2 mrad",
    ("bend small", "tabulated wake", 10.0): "the dipole wake's kick in a volume's bend of 0.15 rad: x' share "
                                            "-7.83e-3 -> -7.74e-3 mrad (1.2 %) at kicks every 10 mm/c",
    ("bend small", "tabulated wake", 1e9): "the dipole wake's kick after a volume's bend of 0.15 rad at one kick "
                                           "for the run: x' share -7.83e-3 -> -3.86e-3 mrad",
    ("bend small", "resistive wall", 1e9): "a volume's one kick for the run after a bend of 0.15 rad: x' share "
                                           "1.09e-5 -> 3.0e-6 mrad, loss 2.4 % more",
    ("bend small", "user effect", 10.0): "a user effect's force along the axis in a volume's bend of 0.15 rad at "
                                         "kicks every 10 mm/c: x' share 1.874e-4 -> 1.841e-4 mrad (1.8 %; theta dPc "
                                         "/ 2P = 1.877e-4); first order in the interval (20, 10, 5, 2.5 mm/c: "
                                         "1.802, 1.837, 1.856, 1.865e-4)",
    ("bend large", "resistive wall", 10.0): "the resistive wall's loss in a volume's bend of 3.5 rad at kicks every "
                                            "10 mm/c: 1.666e-2 -> 1.690e-2 MeV/c (1.4 %)",
    ("bend large", "short-range wake", 1e9): ONE_KICK_BEND,
    ("bend large", "resistive wall", 1e9): ONE_KICK_BEND,
    ("bend large", "tabulated wake", 1e9): ONE_KICK_BEND,
    ("bend large", "user effect", 1e9): "a volume's one kick for the run after a bend of 3.5 rad pushes along the "
                                        "arc's middle: Pc share -0.019 against the lattice's 0.200 MeV/c",
}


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


# The lattice's reference at 20 kicks a crossing; the volume's kicks every 10 mm/c and once for
# the run count each particle's own time inside. Within 1 % of each share (the loss, and the
# dipole wake's kick in each plane), and 1e-6 (mrad, MeV/c) beside it for the shares that vanish
# (the integrations' leftovers): the bunch's slow change across the element and the particles' own
# paths inside (2e-3 measured on straight elements).
@pytest.mark.parametrize("kind, effect, interval", list(cases()))
def test_an_effect_held_by_an_element_gives_the_lattice_s_share_in_a_volume(kind, effect, interval):
    ref = share(kind, effect, "lattice", 20)
    got = share(kind, effect, "volume", interval)
    np.testing.assert_allclose(got, ref, rtol=tolerance(kind, interval > 1e3), atol=1e-6)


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
# 10 mm/c and one for the run. Within 1e-3: the path's length to first order in a bend's map (1e-7
# measured on straight elements, 3e-4 after the 0.15 rad bend at one kick).
MATTER_FAULT = ("the stopping in a volume's bend of 3.5 rad at kicks every 10 mm/c: loss 48.52 -> 48.12 MeV/c "
                "(0.83 % short; 1.3e-4 at one kick for the run)")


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


@pytest.mark.parametrize("kind, interval", [
    pytest.param(k, i, marks=[pytest.mark.xfail(strict=True, reason=MATTER_FAULT)] if (k, i) == ("bend large", 10.0)
                 else []) for k in ("drift", "quadrupole", "solenoid hard", "bend small", "bend large")
    for i in (10.0, 1e9)])
def test_matter_held_by_a_magnet_takes_the_lattice_s_loss_in_a_volume(kind, interval):
    ref = matter_loss(kind, "lattice", 20)
    assert ref > 1.0  # [MeV/c] the medium stops
    assert matter_loss(kind, "volume", interval) == pytest.approx(ref, rel=1e-3)
