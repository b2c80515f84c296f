"""What a script builds from Python: placements that are refused leave the container as it was
and say why, indexing behaves as in a Python sequence, and copies and pickles either work or
refuse clearly."""
import numpy as np
import pytest

import Quolvar as Q


def two_drift_line():
    line = Q.Lattice()
    first = Q.Drift(1.0)
    line.append_ref(first)
    line.append(Q.Drift(2.0))
    return line, first


def lengths(container):
    return [e.get_length() for e in container]


# None for the placed object: every placement refuses it by type and places nothing.
NONE_PLACEMENTS = [
    ("Lattice.append", lambda line, first, volume: line.append(None), "an element"),
    ("Lattice.append_ref", lambda line, first, volume: line.append_ref(None), "an element"),
    ("Lattice.append with offsets", lambda line, first, volume: line.append(None, 0.0, 0.0, 0.0), "an element"),
    ("Lattice.insert", lambda line, first, volume: line.insert(None), "a lattice"),
    ("Lattice.insert_ref", lambda line, first, volume: line.insert_ref(None), "a lattice"),
    ("Element.insert", lambda line, first, volume: first.insert(None), "an element"),
    ("Element.insert_ref", lambda line, first, volume: first.insert_ref(None), "an element"),
    ("Element.insert_after", lambda line, first, volume: first.insert_after(None), "an element"),
    ("Element.replace_with", lambda line, first, volume: first.replace_with(None), "an element"),
    ("Volume.add", lambda line, first, volume: volume.add(None, 0.0, 0.0, 0.0), "an element, a lattice or a volume"),
    ("Volume.add_ref", lambda line, first, volume: volume.add_ref(None, 0.0, 0.0, 0.0, "center"),
     "an element, a lattice or a volume"),
    ("Volume.add_ref with angles", lambda line, first, volume: volume.add_ref(None, 0, 0, 0, 0, 0, 0),
     "an element, a lattice or a volume"),
]


@pytest.mark.parametrize("what, place, named", NONE_PLACEMENTS, ids=[c[0] for c in NONE_PLACEMENTS])
def test_none_is_refused_and_nothing_is_placed(what, place, named):
    line, first = two_drift_line()
    volume = Q.Volume()
    volume.add(Q.Drift(0.5), 0.0, 0.0, 0.0)
    with pytest.raises(TypeError, match="None is not " + named):
        place(line, first, volume)
    assert lengths(line) == [1.0, 2.0]
    assert lengths(volume) == [0.5]
    # the line still tracks: a 1 m and a 2 m drift move a particle of slope 1 mrad by 3 mm
    X = np.array([[0.0, 1.0, 0.0, 0.0, 0.0, 1000.0]])
    out = line.track(Q.Bunch6d(Q.cvar.protonmass, 1.0, 1.0, X)).get_phase_space("%x")
    assert out[0, 0] == pytest.approx(3.0, rel=1e-12)  # drift map x + L xp, exact to rounding


def three_drifts(kind):
    """A lattice or a volume holding drifts of 1, 2 and 3 m, in order."""
    if kind == "lattice":
        line = Q.Lattice()
        for L in (1.0, 2.0, 3.0):
            line.append(Q.Drift(L))
        return line
    volume = Q.Volume()
    for z, L in ((0.0, 1.0), (1.0, 2.0), (3.0, 3.0)):
        volume.add(Q.Drift(L), 0.0, 0.0, z)
    return volume


# (index, lengths of what it gives: a list for a slice, one number for an element)
INDICES = [
    (0, 1.0), (-1, 3.0), (-3, 1.0), (np.int64(1), 2.0), (np.uint8(2), 3.0), (np.int32(-2), 2.0),
    (slice(1, None), [2.0, 3.0]), (slice(None, None, -1), [3.0, 2.0, 1.0]), (slice(5, 9), []),
    (np.s_[::2], [1.0, 3.0]),
]


@pytest.mark.parametrize("kind", ["lattice", "volume"])
@pytest.mark.parametrize("index, expected", INDICES)
def test_indexing_as_a_python_sequence(kind, index, expected):
    got = three_drifts(kind)[index]
    assert (lengths(got) if isinstance(got, list) else got.get_length()) == expected


@pytest.mark.parametrize("kind", ["lattice", "volume"])
@pytest.mark.parametrize("index, error", [
    (3, IndexError), (-4, IndexError), (2**31, IndexError), (-2**40, IndexError), (10**30, IndexError),
    (1.0, TypeError), (None, TypeError), (np.float64(0.0), TypeError)])
def test_indices_outside_or_of_the_wrong_kind(kind, index, error):
    with pytest.raises(error, match=r"out of range|indices must be"):
        three_drifts(kind)[index]


def test_membership_is_identity_of_the_placed_element():
    shared, copied, elsewhere = Q.Drift(1.0), Q.Drift(1.0), Q.Drift(1.0)
    line, volume = Q.Lattice(), Q.Volume()
    line.append_ref(shared)
    line.append(copied)              # a copy is placed: the original is not in the line
    volume.add_ref(shared, 0.0, 0.0, 0.0)
    assert shared in line and shared in volume
    assert copied not in line and elsewhere not in line and elsewhere not in volume
    assert line[1] in line           # the placed copy itself is
    assert None not in line and 1.0 not in volume
    shared.remove()                  # a parent lattice comes before a parent volume
    assert shared not in line and shared in volume


# Values read from NumPy arrays where a number is taken: each must act as the Python number it holds.
SCALARS = [np.float32(2.5), np.float16(2.5), np.int64(2), np.uint16(2), np.int8(-2), np.longdouble(2.5)]


@pytest.mark.parametrize("value", SCALARS, ids=lambda v: type(v).__name__)
def test_numpy_scalars_are_numbers(value):
    plain = float(value)
    drift = Q.Drift(value)
    assert drift.get_length() == plain
    options = Q.TrackingOptions()
    options.dt_mm = value
    assert options.dt_mm == plain
    if float(value).is_integer() and value > 0:
        # an integer scalar is a count: a bunch of that many particles, a step count
        assert len(Q.Bunch6d(value)) == int(value)
        drift.set_nsteps(value)
        assert drift.get_nsteps() == int(value)
    # tracked like a drift made from the Python number: x = x0 + L xp
    X = np.array([[0.0, 1.0, 0.0, 0.0, 0.0, 1000.0]])
    line = Q.Lattice()
    line.append(Q.Drift(abs(value)))
    assert line.track(Q.Bunch6d(Q.cvar.protonmass, 1.0, 1.0, X)).get_phase_space("%x")[0, 0] == \
        pytest.approx(abs(plain), rel=1e-12)


@pytest.mark.parametrize("call, error", [
    (lambda d: d.set_nsteps(np.float64(3.0)), TypeError),     # a float is no count, NumPy's neither
    (lambda d: d.set_nsteps(np.int64(2**40)), OverflowError),  # the int range holds for NumPy's too
    (lambda d: d.set_length(np.bool_(True)), TypeError),
    (lambda d: d.set_length(np.complex128(1.0)), TypeError),
], ids=["float count", "count out of range", "bool", "complex"])
def test_numpy_scalars_keep_the_conversion_rules(call, error):
    drift = Q.Drift(1.0)
    with pytest.raises(error, match="argument 2 of type"):
        call(drift)
    assert drift.get_length() == 1.0


# (object, class of its copies): a view of a particle inside a bunch copies as a particle
PICKLED = [
    (lambda: Q.Drift(1.0), "Drift"), (lambda: two_drift_line()[0], "Lattice"), (lambda: Q.Volume(), "Volume"),
    (lambda: Q.Bunch6d(3), "Bunch6d"), (lambda: Q.Bunch6dT(2), "Bunch6dT"), (lambda: Q.Beam(), "Beam"),
    (lambda: Q.Frame(), "Frame"), (lambda: Q.Bunch6d_twiss(), "Bunch6d_twiss"),
    (lambda: Q.TrackingOptions(), "TrackingOptions"), (lambda: Q.Bunch6d(3)[0], "Particle"),
]


@pytest.mark.parametrize("make, copied_as", PICKLED, ids=[c[1] for c in PICKLED])
def test_pickling_refuses_by_name_and_copying_works(make, copied_as):
    import copy
    import pickle
    obj = make()
    with pytest.raises(TypeError, match=f"cannot pickle a '{type(obj).__name__}' object"):
        pickle.dumps(obj)
    for duplicate in (copy.copy, copy.deepcopy):
        other = duplicate(obj)
        assert type(other).__name__ == copied_as
        assert other.this != obj.this  # a new library object, not a second handle of this one


@pytest.mark.parametrize("n", [3, 4, 8])
def test_a_line_of_protons_keeps_through_a_quadrupole_with_space_charge(n):
    # A row of particles along x (the usual probe of a focusing element) is flat in y and, after
    # the first steps, a billion times thinner in z than wide in x: the mesh's cells become
    # needles, whose Green's function once summed to NaN and lost every particle.
    X = np.zeros((n, 6))
    X[:, 0], X[:, 5] = np.linspace(-1.0, 1.0, n), 1000.0  # [mm], [MeV/c]
    quad = Q.Quadrupole(0.5, 1000.0, 2.0)                   # L [m], P/Q [MeV/c], K1 [1/m^2]
    quad.set_sc_nsteps(20)
    line = Q.Lattice()
    line.append(quad)
    out = line.track(Q.Bunch6d(Q.cvar.protonmass, 1.0, 1.0, X))  # one elementary charge in all
    assert out.get_ngood() == n
    # thick focusing map x = x0 cos(sqrt(K) L); the space charge of 1 e is nothing beside it, and
    # 1e-5 bounds the mesh's own noise on needle cells
    x = out.get_phase_space("%x")[:, 0]
    np.testing.assert_allclose(x, X[:, 0] * np.cos(np.sqrt(2.0) * 0.5), rtol=1e-5, atol=1e-12)


# Entrance and exit planes that are no frame: refused with ValueError, the plane left as it was.
nan, inf = float("nan"), float("inf")
BAD_PLANES = [
    ("z nan", (nan,)), ("z inf", (-inf,)), ("position nan", (0.0, nan, 1.0)),
    ("angle nan", (0.0, 0.0, 1.0, 0.0, nan, 0.0)), ("4 x 4 array", (np.eye(4),)), ("3 x 3 array", (np.eye(3),)),
    ("seven with nan", (np.array([0, 0, 1000.0, 1, 0, 0, nan]),)), ("quaternion of no length", (np.zeros(7),)),
]


@pytest.mark.parametrize("setter", ["set_s0", "set_s1"])
@pytest.mark.parametrize("what, args", BAD_PLANES, ids=[c[0] for c in BAD_PLANES])
def test_planes_that_are_no_frame_are_refused(setter, what, args):
    volume = Q.Volume()
    volume.add(Q.Drift(1.0), 0.0, 0.0, 0.0)
    volume.set_s0(0.0)
    volume.set_s1(np.array([0.0, 0.0, 1000.0, 1.0, 0.0, 0.0, 0.0]))  # seven values: kept as given
    before = (volume.get_s0().get_origin().copy(), volume.get_s1().get_origin().copy())
    with pytest.raises(ValueError, match=f"Volume::{setter}()"):
        getattr(volume, setter)(*args)
    np.testing.assert_array_equal(volume.get_s0().get_origin(), before[0])
    np.testing.assert_array_equal(volume.get_s1().get_origin(), before[1])
    # and the volume still tracks: a 1 mrad slope over the 1 m drift gives 1 mm
    options = Q.TrackingOptions()
    options.dt_mm = 10.0
    X = np.array([[0.0, 1.0, 0.0, 0.0, 0.0, 1000.0]])
    out = volume.track(Q.Bunch6d(Q.cvar.protonmass, 1.0, 1.0, X), options)
    assert out.get_ngood() == 1
    assert out.get_phase_space("%x")[0, 0] == pytest.approx(1.0, rel=1e-6)  # straight line, any step


@pytest.mark.parametrize("values", [np.array([1.0, 2.0, 3.0, 1.0, 0.0, 0.0, 0.0]),
                                    np.array([[1.0], [2.0], [3.0], [1.0], [0.0], [0.0], [0.0]])],
                         ids=["row", "column"])
def test_offsets_from_seven_values(values):
    line, first = two_drift_line()
    first.set_offsets(values)
    np.testing.assert_array_equal(first.get_offsets().get_origin().ravel(), [1.0, 2.0, 3.0])  # [mm]


@pytest.mark.parametrize("values", [
    np.eye(4), np.zeros((3, 7)) + [0, 0, 0, 1, 0, 0, 0], np.zeros(6), np.array([0, 0, 0, 1, 0, 0, nan]),
    np.array([inf, 0, 0, 1, 0, 0, 0]), np.zeros(7)],
    ids=["4 x 4 transform", "table of offsets", "six values", "nan", "inf", "quaternion of no length"])
def test_offsets_that_are_no_frame_are_refused(values):
    line, first = two_drift_line()
    first.set_offsets(np.array([1.0, 2.0, 3.0, 1.0, 0.0, 0.0, 0.0]))
    with pytest.raises(ValueError, match=r"Element::set_offsets\(\)"):
        first.set_offsets(values)
    np.testing.assert_array_equal(first.get_offsets().get_origin().ravel(), [1.0, 2.0, 3.0])
    assert line.track(Q.Bunch6d(Q.cvar.protonmass, 1.0, 1.0, np.array([[0, 0, 0, 0, 0, 1000.0]]))).get_ngood() == 1


# Placements and offsets in a lattice with a displacement or an angle that is no finite number:
# refused (nothing placed, the offset kept), never NaN particles counted as good.
NONFINITE_OFFSETS = [
    ("append dx nan", lambda line, first: line.append(Q.Drift(1.0), nan, 0.0, 0.0), 2),
    ("append_ref roll inf", lambda line, first: line.append_ref(Q.Drift(1.0), 0, 0, 0, inf, 0, 0), 2),
    ("insert dz nan", lambda line, first: first.insert(Q.Drift(1.0), 0.0, 0.0, nan), 2),
    ("insert_ref_after yaw nan", lambda line, first: first.insert_ref_after(Q.Drift(1.0), 0, 0, 0, 0, 0, nan), 2),
    ("set_offsets dy -inf", lambda line, first: first.set_offsets(0.0, -inf, 0.0), 2),
    ("set_offsets pitch nan", lambda line, first: first.set_offsets(0, 0, 0, 0, nan, 0), 2),
]


@pytest.mark.parametrize("what, call, entries", NONFINITE_OFFSETS, ids=[c[0] for c in NONFINITE_OFFSETS])
def test_nonfinite_offsets_are_refused(what, call, entries):
    line, first = two_drift_line()
    with pytest.raises(ValueError, match="must be finite numbers"):
        call(line, first)
    assert len(line) == entries
    np.testing.assert_array_equal(line.get_elements_offsets(), [[0, 0, 0, 1, 0, 0, 0]] * entries)
    X = np.array([[0.0, 1.0, 0.0, 0.0, 0.0, 1000.0]])
    out = line.track(Q.Bunch6d(Q.cvar.protonmass, 1.0, 1.0, X))
    assert out.get_ngood() == 1 and out.get_phase_space("%x")[0, 0] == pytest.approx(3.0, rel=1e-12)  # x0 + 3 m xp


@pytest.mark.parametrize("make, setter", [
    (lambda: Q.Volume(), "set_static_Bfield"), (lambda: Q.Volume(), "set_static_Efield"),
    (lambda: Q.Drift(1.0), "set_static_Bfield"), (lambda: Q.Drift(1.0), "set_static_Efield"),
    (lambda: Q.Corrector(0.1), "set_static_Efield"), (lambda: Q.Sextupole(0.2, 1000.0, 1.0), "set_static_Bfield"),
    (lambda: Q.Coil(1.0, 0.0, 0.1), "set_static_Efield"), (lambda: Q.Undulator(0.1, 0.0, 10.0), "set_static_Bfield"),
], ids=["volume B", "volume E", "drift B", "drift E", "corrector E", "sextupole B", "coil E", "undulator B"])
@pytest.mark.parametrize("bad", [nan, inf, -inf])
def test_static_fields_that_are_not_finite_are_refused(make, setter, bad):
    holder = make()
    getattr(holder, setter)(0.0, 0.25, 0.0)
    with pytest.raises(ValueError, match="must be a finite number"):
        getattr(holder, setter)(1.0, 2.0, bad)
    # the vector as it was: the field at the element's middle (z [mm]) on its axis
    if not isinstance(holder, Q.Volume):
        E, B = holder.get_field(0.0, 0.0, 500.0 * holder.get_length(), 0.0)
        np.testing.assert_array_equal(B if setter.endswith("Bfield") else E, [0.0, 0.25, 0.0])
