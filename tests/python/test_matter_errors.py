"""Media that would give effects doing nothing, or forces that are not finite, are refused with
ValueError and the library's text: a misspelt material name in every constructor that takes one,
and numbers that describe no medium (one check of a medium, wherever one enters)."""
import numpy as np
import pytest

import Quolvar as Q

KNOWN = ("Possible options are 'air', 'water', 'beryllium', 'lithium', 'liquid_hydrogen', "
         "'titanium', and 'tungsten'")

NAMED = [
    ("Absorber", lambda name: Q.Absorber(0.1, name)),
    ("MultipleCoulombScattering", lambda name: Q.MultipleCoulombScattering(name)),
    ("EnergyStraggling", lambda name: Q.EnergyStraggling(name)),
    ("StoppingPower", lambda name: Q.StoppingPower(name)),
]


@pytest.mark.parametrize("label,make", NAMED, ids=[n for n, _ in NAMED])
def test_unknown_material_names_raise_with_the_known_names(label, make):
    for name, shown in [("watr", "watr"), ("Lead", "lead"), ("", "")]:
        with pytest.raises(ValueError) as e:
            make(name)
        assert str(e.value) == f"unknown material '{shown}'. {KNOWN}"
    make("Water")  # the known names in any case still build


# Every number of a medium that describes no medium, refused by each constructor that takes the
# numbers, with the number named: not finite, negative, or (for a medium with atoms, Z > 0) an
# atomic mass, density or excitation energy of zero.
NUMERIC = [
    ("StoppingPower", lambda *n: Q.StoppingPower(*n)),
    ("EnergyStraggling", lambda *n: Q.EnergyStraggling(*n)),
    ("MultipleCoulombScattering", lambda *n: Q.MultipleCoulombScattering(*n)),
    ("Absorber", lambda *n: Q.Absorber(0.1, *n)),
]
inf, nan = float("inf"), float("nan")
REFUSED = [
    ((-1.0, 4.0, 9.012, 1.848, 63.7), "X0 = -1 cm (must be finite and not negative)"),
    ((inf, 4.0, 9.012, 1.848, 63.7), "X0 = inf cm (must be finite and not negative)"),
    ((nan, 4.0, 9.012, 1.848, 63.7), "X0 = nan cm (must be finite and not negative)"),
    ((35.28, -4.0, 9.012, 1.848, 63.7), "Z = -4 (must be finite and not negative)"),
    ((35.28, nan, 9.012, 1.848, 63.7), "Z = nan (must be finite and not negative)"),
    ((35.28, 4.0, 0.0, 1.848, 63.7), "A = 0 g/mol (must be finite and positive)"),
    ((35.28, 4.0, -9.012, 1.848, 63.7), "A = -9.012 g/mol (must be finite and positive)"),
    ((35.28, 4.0, inf, 1.848, 63.7), "A = inf g/mol (must be finite and positive)"),
    ((35.28, 4.0, 9.012, -1.0, 63.7), "density = -1 g/cm^3 (must be finite and positive)"),
    ((35.28, 4.0, 9.012, inf, 63.7), "density = inf g/cm^3 (must be finite and positive)"),
    ((35.28, 4.0, 9.012, 0.0, 63.7), "density = 0 g/cm^3 (must be finite and positive)"),
    ((35.28, 4.0, 9.012), "density = 0 g/cm^3 (must be finite and positive)"),
    ((35.28, 4.0, 9.012, 1.848, 0.0), "I = 0 eV (must be finite and positive)"),
    ((35.28, 4.0, 9.012, 1.848, -5.0), "I = -5 eV (must be finite and positive)"),
    ((35.28, 4.0, 9.012, 1.848, nan), "I = nan eV (must be finite and positive)"),
    ((35.28, 0.0, 18.0, -1.0), "density = -1 g/cm^3 (must be finite and not negative)"),
    ((35.28, 0.0, -18.0, 1.0), "A = -18 g/mol (must be finite and not negative)"),
]


@pytest.mark.parametrize("label,make", NUMERIC, ids=[n for n, _ in NUMERIC])
@pytest.mark.parametrize("numbers,text", REFUSED, ids=[t.split(" (")[0] for _, t in REFUSED])
def test_numbers_that_describe_no_medium_are_refused(label, make, numbers, text):
    with pytest.raises(ValueError) as e:
        make(*numbers)
    assert str(e.value) == "invalid medium: " + text


@pytest.mark.parametrize("L", [-0.1, float("inf"), float("nan")])
def test_an_absorber_is_not_shorter_than_nothing(L):
    for args in [(L, "water"), (L, 35.28, 4.0, 9.012, 1.848, 63.7)]:
        with pytest.raises(ValueError) as e:
            Q.Absorber(*args)
        assert str(e.value) == f"invalid absorber: L = {L:g} m (must be finite and not negative)"
    a = Q.Absorber(0.1, "water")
    with pytest.raises(ValueError) as e:
        a.set_length(L)
    assert f"L = {L:g}" in str(e.value)  # the absorber's line, or (not finite) the refusal of every setter
    assert a.get_length() == 0.1


def test_media_that_lose_nothing_or_lose_finitely_still_build():
    # the default medium, a medium known by its radiation length alone, a compound given by
    # numbers (no atoms to lose on), one with I from Z, a full one, and a slab of length 0
    for numbers in [(), (35.28,), (36.08, 0.0, 18.0, 1.0), (35.28, 4.0, 9.012, 1.848), (35.28, 4.0, 9.012, 1.848, 63.7)]:
        for _, make in NUMERIC:
            make(*numbers)
    Q.Absorber(0.0, "water")


# Two slabs of matter in one region of a volume would both act on a particle there (1 MeV
# electrons through two 0.2 mm slabs at one place: 81 % backscattered, beyond a thick target's
# ~50 %): refused before tracking, naming both. Beside it, what stays allowed: slabs one after the
# other (touching), half overlapping (refused), side by side off the axis within apertures that
# do not meet, and the same slabs with a StoppingPower on a plain element.
@pytest.mark.parametrize("places, aperture, refused", [
    ([(0.0, 0.0), (0.0, 0.0)], None, True),            # (z, x) [m]: one place
    ([(0.0, 0.0), (1e-4, 0.0)], None, True),           # half overlapping
    ([(0.0, 0.0), (2e-4, 0.0)], None, False),          # one after the other
    ([(0.0, 0.0), (0.0, 0.01)], 0.004, False),         # side by side, 10 mm apart, 4 mm radii
    ([(0.0, 0.0), (0.0, 0.006)], 0.004, True),         # side by side, 6 mm apart: they meet
])
@pytest.mark.parametrize("kind", ["Absorber", "StoppingPower"])
def test_matter_placed_twice_in_one_region_of_a_volume_is_refused(places, aperture, refused, kind):
    v = Q.Volume()
    for z, x in places:
        if kind == "Absorber":
            e = Q.Absorber(2e-4, "tungsten")
        else:
            e = Q.Drift(2e-4)
            e.add_collective_effect(Q.StoppingPower("tungsten"))
        if aperture:
            e.set_aperture(aperture, aperture, "circular")
        v.add_ref(e, x, 0.0, z)
    b = Q.Bunch6d(Q.cvar.electronmass, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 1.4]]))
    if refused:
        with pytest.raises(ValueError, match=r"Volume::track\(\): element 0 and element 1 hold matter in one region"):
            v.track(b)
    else:
        v.track(b)  # tracked: no refusal
