"""Calls that take a time step, an excitation, a strength, a pulse energy, a wavelength, a direction
or a count refuse a value without a meaning there (not finite; not positive where that means
nothing; beyond the machine's memory) with a text naming the call, the argument and the value, and
leave the object as it was; an index beyond what its C type holds is out of range (IndexError)."""
import math

import numpy as np
import pytest

import Quolvar as Q

nan, inf = math.nan, math.inf


def protons(n=3, Pc=1000.0):
    X = np.zeros((n, 6))
    X[:, 0] = np.linspace(-1.0, 1.0, n)
    X[:, 5] = Pc
    return Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X)


def force(n=3):
    return np.full((n, 3), 1.0)  # [MeV/m]


def steering_line():
    lat = Q.Lattice()
    lat.append(Q.Corrector())
    lat.append(Q.Drift(1.0))
    lat.append(Q.Bpm())
    return lat


def corrector():
    c = Q.Corrector()
    c.set_strength(0.1, 0.2)
    return c


# (call, the object it acts on, how its state is read, the error, a text the message holds)
CASES = [
    ("Bunch6d.kick", protons, lambda b, v: b.kick(force(), v), lambda b: b.get_phase_space("%x %xp %Pc"),
     ValueError, "Bunch6d::kick(): dS = {v} m"),
    ("Bunch6d.apply_force", protons, lambda b, v: b.apply_force(force(), v),
     lambda b: (b.get_phase_space("%x %xp %Pc"), b.S), ValueError, "Bunch6d::apply_force(): dS_mm = {v} mm"),
    ("Bunch6dT.kick", lambda: Q.Bunch6dT(protons()), lambda b, v: b.kick(force(), v),
     lambda b: (b.get_phase_space("%X %Px %Pz"), b.get_ngood()), ValueError, "Bunch6dT::kick(): dt = {v} mm/c"),
    ("Bunch6dT.apply_force", lambda: Q.Bunch6dT(protons()), lambda b, v: b.apply_force(force(), v),
     lambda b: (b.get_phase_space("%X %Px %Pz"), b.t), ValueError, "Bunch6dT::apply_force(): dt = {v} mm/c"),
    ("Lattice.get_response_matrix", steering_line, lambda l, v: l.get_response_matrix(protons(1), v),
     lambda l: l.get_correctors_strengths(), ValueError, "Lattice::get_response_matrix(): the excitation e = {v}"),
    ("Corrector.vary_strength", corrector, lambda c, v: c.vary_strength(v, 0.0), lambda c: c.get_strength(),
     ValueError, "Corrector::vary_strength(): the horizontal change dh must be finite, not {v}"),
    ("Corrector.set_strength", corrector, lambda c, v: c.set_strength(0.0, v), lambda c: c.get_strength(),
     ValueError, "Corrector::set_strength(): the vertical strength must be finite, not {v}"),
]


def same(a, b):
    if isinstance(a, tuple):
        return all(same(x, y) for x, y in zip(a, b))
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


def value_text(v):
    return "nan" if math.isnan(v) else ("inf" if v > 0 else "-inf")


@pytest.mark.parametrize("value", [nan, inf, -inf])
@pytest.mark.parametrize("name, make, call, state, error, text", CASES, ids=[c[0] for c in CASES])
def test_a_value_without_a_meaning_is_refused_and_changes_nothing(name, make, call, state, error, text, value):
    obj = make()
    before = state(obj)
    with pytest.raises(error) as e:
        call(obj, value)
    assert text.format(v=value_text(value)) in str(e.value), str(e.value)
    assert same(state(obj), before), name
    call(obj, 1e-3)  # a finite value beside it is taken
    if name != "Lattice.get_response_matrix":  # (which gives every corrector its strength back)
        assert not same(state(obj), before), name


# The laser's settings: a pulse energy below 0, a wavelength not above 0, a direction of no length
# or not a number; each neighbour that means something is taken.
@pytest.mark.parametrize("attribute, bad, good, text", [
    ("pulse_energy", [-1.0, nan, inf], [0.0, 5.0], "LaserBeam.pulse_energy = {v} mJ must be a finite number"),
    ("wavelength", [0.0, -1030.0, nan, inf], [800.0], "LaserBeam.wavelength = {v} nm must be a finite number above 0"),
])
def test_the_lasers_settings_refuse_values_without_a_meaning(attribute, bad, good, text):
    laser = Q.LaserBeam(0.1)
    kept = getattr(laser, attribute)
    for v in bad:
        with pytest.raises(ValueError) as e:
            setattr(laser, attribute, v)
        assert text.format(v=("%g" % v)) in str(e.value), str(e.value)
        assert getattr(laser, attribute) == kept
    for v in good:
        setattr(laser, attribute, v)
        assert getattr(laser, attribute) == v


def test_the_lasers_direction_has_a_length():
    laser = Q.LaserBeam(0.1)
    kept = list(laser.get_direction())
    for d in [(0.0, 0.0, 0.0), (nan, 0.0, 1.0), (0.0, inf, 1.0)]:
        with pytest.raises(ValueError, match=r"set_direction.*(the direction .* must be finite and not zero|"
                                             r"= (nan|inf) must be a finite number)"):
            laser.set_direction(*d)
        assert list(laser.get_direction()) == kept
    laser.set_direction(0.0, 1e-3, -2.0)  # any length but zero
    assert list(laser.get_direction()) == [0.0, 1e-3, -2.0]


# A cell count beyond the machine's memory fails before the structure's tables take their time.
def test_a_standing_wave_loading_of_more_cells_than_memory_is_refused():
    field = Q.RF_FieldMap_1d(np.full(11, 1e7 + 0j), 0.01, 0.1, 1.3e9, 1.0)
    with pytest.raises(MemoryError, match=r"BeamLoadingSW: 'cells' = 1000000000000000 is too large"):
        Q.BeamLoadingSW(field, 1e4, 1e3, 1e15, Q.cvar.electronmass, -1.0, 0.5)


# Indices of particles and bunches: beyond their C types (2^31 for a signed int, 2^64 or below 0 for
# an unsigned one) out of range like any other, with NumPy integers alike; beside them, in range.
@pytest.mark.parametrize("index", [3, 2**31, 2**63, 2**64, 2**70, -2**63 - 1, np.int64(2**62)])
def test_indices_beyond_their_c_type_are_out_of_range(index):
    b = protons()
    beam = Q.Beam(2, protons(), 10.0)
    calls = [lambda i: b[i], lambda i: b.get_particle(i), lambda i: beam[i], lambda i: Q.Bunch6dT(b)[i]]
    for call in calls:
        with pytest.raises(IndexError):
            call(index)
    assert b[-1].x == 1.0 and b.get_particle(np.uint64(2)).x == 1.0 and beam[1].size() == 3
    with pytest.raises(IndexError):
        b.get_particle(-1)  # the unsigned index has no place below 0


# The response matrix is a difference quotient over +-e: e = 0 measures nothing either.
def test_a_response_matrix_of_no_excitation_is_refused():
    lat = steering_line()
    with pytest.raises(ValueError, match=r"get_response_matrix\(\): the excitation e = 0 T mm must be a finite number "
                                         r"other than 0"):
        lat.get_response_matrix(protons(1), 0.0)
    assert lat.get_response_matrix(protons(1), 1e-3).shape == (2, 2)
