"""Media that would give effects doing nothing, or forces that are not finite, are refused with
ValueError and the library's text: a misspelt material name in every constructor that takes one,
and stopping-power media without a finite Bethe loss."""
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


@pytest.mark.parametrize("numbers,text", [
    ((35.28, 4.0, 0.0, 1.848, 63.7), "the atomic mass A must not be 0"),
    ((35.28, 4.0, 9.012, 1.848, 0.0), "the mean excitation energy I must be positive and finite"),
    ((35.28, 4.0, 9.012, 1.848, -5.0), "the mean excitation energy I must be positive and finite"),
    ((35.28, 4.0, 9.012, float("inf"), 63.7), "the density must be finite and not negative"),
])
def test_stopping_power_without_a_finite_loss_is_refused(numbers, text):
    with pytest.raises(ValueError) as e:
        Q.StoppingPower(*numbers)
    assert str(e.value) == "StoppingPower: " + text
    # the absorber builds its effects from the medium: the first of them to refuse it speaks
    with pytest.raises(ValueError) as e:
        Q.Absorber(0.1, *numbers)
    assert str(e.value).endswith(": " + text)


def test_media_that_lose_nothing_or_lose_finitely_still_build():
    # the default medium, a medium known by its radiation length alone, and a full one
    for numbers in [(), (35.28,), (35.28, 4.0, 9.012, 1.848), (35.28, 4.0, 9.012, 1.848, 63.7)]:
        Q.StoppingPower(*numbers)
        Q.Absorber(0.1, *numbers)


@pytest.mark.parametrize("numbers,text", [
    ((35.28, 4.0, 0.0, 1.848), "EnergyStraggling: the atomic mass A must not be 0"),
    ((35.28, 4.0, 9.012, float("inf")), "EnergyStraggling: the density must be finite and not negative"),
])
def test_straggling_without_a_finite_xi_is_refused(numbers, text):
    with pytest.raises(ValueError) as e:
        Q.EnergyStraggling(*numbers)
    assert str(e.value) == text
    Q.EnergyStraggling(35.28)  # known by X0 alone: nothing to fluctuate, but no infinity either
