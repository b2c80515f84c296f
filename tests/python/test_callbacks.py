"""Python code that the library calls while it works: an element or callback that changes what is
being tracked is refused with a clear error instead of crashing, and a wrong answer of a Python
get_field stops the call at once with its own exception type."""
import numpy as np
import pytest

import Quolvar as Q

ME = 0.51099895  # [MeV/c^2]


def electrons(n):
    X = np.zeros((n, 6))
    X[:, 0] = np.arange(n)  # [mm]
    X[:, 5] = 100.0         # [MeV/c]
    return Q.Bunch6d(ME, float(n), -1.0, X)


# (what the Python element does to the lattice it is tracked through, the refused operation)
CHANGES = [
    ("removes the next element", lambda L, me: L[2].remove(), "Lattice::remove()"),
    ("removes itself", lambda L, me: me.remove(), "Lattice::remove()"),
    ("replaces the next element", lambda L, me: L[2].replace_with(Q.Drift(3.0)), "Lattice::replace()"),
    ("inserts before itself", lambda L, me: me.insert(Q.Drift(1.0)), "Lattice::insert()"),
    ("appends", lambda L, me: L.append(Q.Drift(1.0)), "Lattice::append()"),
    ("appends a reference", lambda L, me: L.append_ref(Q.Drift(1.0)), "Lattice::append_ref()"),
    ("tracks the lattice again", lambda L, me: L.track(electrons(1)), "Lattice::track()"),
    ("assigns another lattice", lambda L, me: L.__assign__(Q.Lattice()), "Lattice::operator=()"),
]


@pytest.mark.parametrize("what, change, refused", CHANGES, ids=[c[0] for c in CHANGES])
@pytest.mark.parametrize("nested", [False, True], ids=["lattice", "nested lattice"])
def test_a_python_element_that_changes_its_lattice_is_refused(capfd, what, change, refused, nested):
    calls = []

    class Meddler(Q.UserElement):
        def track(self, bunch):
            calls.append(1)
            change(L, self)

    L = Q.Lattice()
    L.append(Q.Drift(1.0))
    L.append_ref(Meddler(0.5))
    L.append(Q.Drift(2.0))
    L.append(Q.Drift(1.0))
    top = L
    if nested:
        top = Q.Lattice()
        top.append_ref(L)
    with pytest.raises(RuntimeError, match="is refused while the lattice is being tracked"):
        top.track(electrons(3))
    assert calls == [1]
    assert refused in capfd.readouterr().err
    # the lattice is as it was and tracks again
    assert [e.get_length() for e in L] == [1.0, 0.5, 2.0, 1.0]


class _Field(Q.UserField):
    """Answers get_field with answer(); counts its calls."""

    def __init__(self, answer):
        Q.UserField.__init__(self, 1.0)
        self.answer, self.calls = answer, 0

    def get_field(self, x, y, z, t):
        self.calls += 1
        return self.answer()


# (the answer, the exception raised); the first vector is right, the second is not
ANSWERS = [
    (lambda: (np.zeros(3), np.zeros(4)), ValueError),
    (lambda: (np.zeros(3), np.zeros((3, 1))), ValueError),
    (lambda: (np.zeros(3), "B"), ValueError),
    (lambda: (np.zeros(3), np.zeros(3, complex)), TypeError),
]


@pytest.mark.parametrize("answer, error", ANSWERS)
def test_a_wrong_second_vector_stops_the_call_once_with_its_own_type(answer, error):
    f = _Field(answer)
    with pytest.raises(error):
        Q.Element.get_field(f, np.zeros(50), 0.0, 0.0, 0.0)  # 50 points, one call of Python
    assert f.calls == 1


def test_a_wrong_answer_stops_tracking_through_the_field(capfd):
    f = _Field(lambda: (np.zeros(3), np.zeros(4)))
    L = Q.Lattice()
    L.append_ref(f)
    with pytest.raises(ValueError, match="Both field vectors must contain exactly 3 elements."):
        L.track(electrons(20))
    assert f.calls == 1
    assert "SystemError" not in capfd.readouterr().err


# (what a Python effect in a volume does to the volume being tracked, the refused operation)
VOLUME_CHANGES = [
    ("removes an element", lambda v, other: other.remove(), "Volume::remove()"),
    ("replaces an element", lambda v, other: other.replace_with(Q.Drift(0.2)), "Volume::replace()"),
    ("adds an element", lambda v, other: v.add(Q.Drift(0.1), 0.0, 0.0, 0.5), "Volume::add()"),
    ("adds a reference", lambda v, other: v.add_ref(Q.Drift(0.1), 0.0, 0.0, 0.5), "Volume::add_ref()"),
    ("tracks the volume again", lambda v, other: v.track(Q.Bunch6dT(ME, 1.0, -1.0, np.zeros((1, 6)) + [0, 0, 0, 0, 0, 10.0])),
     "Volume::track()"),
    ("clears the volume", lambda v, other: v.clear(), "Volume::clear()"),
]


@pytest.mark.parametrize("what, change, refused", VOLUME_CHANGES, ids=[c[0] for c in VOLUME_CHANGES])
def test_a_python_effect_that_changes_its_volume_is_refused(capfd, what, change, refused):
    v = Q.Volume()
    d1, d2 = Q.Drift(0.3), Q.Drift(0.3)

    class Meddler(Q.UserEffect):
        def compute_force(self, bunch, *steps):
            change(v, d2)
            return np.zeros((len(bunch), 3))

    d1.add_collective_effect(Meddler())
    v.add_ref(d1, 0.0, 0.0, 0.0)
    v.add_ref(d2, 0.0, 0.0, 0.3)
    v.set_s1(0.6)
    v.cfx_dt_mm = 10.0
    with pytest.raises(RuntimeError, match="is refused while the volume is being tracked"):
        v.track(Q.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 10.0]])))
    assert refused in capfd.readouterr().err
    assert len(v) == 2 and v[1].get_length() == 0.3  # the volume as it was
