"""Frozen bunch fields from Python: constructors and their texts, probes at points and arrays,
the most specific class, cloning, and the field placed in a volume."""
import math

import numpy as np
import pytest

import _Quolvar
import Quolvar as Q

MP = 938.27208816  # [MeV/c^2]


def protons(n=400, beta_z=0.3, seed=1, sigma=(1.0, 1.0, 2.0), N=1e6):
    """A Bunch6dT of protons: Gaussian positions [mm], common beta_z."""
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 6))
    for c, s in enumerate(sigma):
        M[:, 2 * c] = s * rng.standard_normal(n)
    M[:, 5] = MP * beta_z / math.sqrt(1.0 - beta_z ** 2)
    return Q.Bunch6dT(MP, N * n, 1.0, M)


def error_of(f):
    with pytest.raises(Exception) as info:
        f()
    return type(info.value), str(info.value)


@pytest.fixture(scope="module")
def bunch():
    return protons()


CLASSES = [Q.SpaceCharge_Field, Q.SpaceCharge_Field_LongCylinder, Q.SpaceCharge_Field_HorizontalPlates]


@pytest.mark.parametrize("cls", CLASSES)
def test_constructors_probes_and_shapes(cls, bunch):
    empty = cls()
    assert empty.get_length() == 0.0
    assert empty.get_Q(0.0, 0.0, 0.0) == 0.0
    f = cls(bunch, 16, 16, 16)
    g = cls(bunch, 16, 16, 16, 4)
    assert type(f) is cls and type(g) is cls
    q = f.get_Q(0, 0, 0)  # integers take the point form
    assert isinstance(q, float) and q > 0.0
    V = f.get_V(0.0, 0.0, 0.0)
    assert V.shape == (3, 1)
    assert V[2, 0] == pytest.approx(0.3, rel=1e-9)
    x = np.linspace(-2.0, 2.0, 7)
    Qa, Va = f.get_Q(x, 0 * x, 0 * x), f.get_V(x, 0 * x, 0 * x)
    assert Qa.shape == (7, 1) and Va.shape == (7, 3)
    for i in range(7):
        assert Qa[i, 0] == f.get_Q(float(x[i]), 0.0, 0.0)
        assert np.array_equal(Va[i], f.get_V(float(x[i]), 0.0, 0.0)[:, 0])
    assert f.get_Q(np.float32(0.0), 0.0, 0.0) == q  # NumPy scalars are numbers: the point form
    assert f.get_V(np.int64(0), 0.0, 0.0).shape == (3, 1)
    assert f.get_Q(np.array([0.0], dtype=np.float32), 0.0, 0.0).shape == (1, 1)  # an array: the array form
    assert f.get_Q(np.float64(1e6), 0.0, 0.0) == 0.0  # float64 is a float; outside the box
    assert np.array_equal(f.get_V(1e6, 0.0, 0.0), np.zeros((3, 1)))
    E, B = f.get_field(0.5, 0.5, 0.5, 0.0)
    assert np.linalg.norm(E) > 0.0
    f.set_length(1.0)
    assert f.get_length() == 0.0


def test_boundary_sizes(bunch):
    assert Q.SpaceCharge_Field_LongCylinder(bunch, 16, 16, 16, 1, 0.02).get_aperture() == pytest.approx(0.02)
    assert Q.SpaceCharge_Field_LongCylinder(bunch, 16, 16, 16).get_aperture() == pytest.approx(0.001)
    assert Q.SpaceCharge_Field_LongCylinder(bunch, 16, 16, 16, 1).get_aperture() == pytest.approx(0.001)
    assert Q.SpaceCharge_Field_HorizontalPlates(bunch, 16, 16, 16, 1, 0.03).get_hgap() == pytest.approx(0.03)
    assert Q.SpaceCharge_Field_HorizontalPlates().get_hgap() == pytest.approx(0.001)


def test_overload_and_conversion_texts(bunch):
    kind, text = error_of(lambda: _Quolvar.new_SpaceCharge_Field(bunch, 16, 16, 16, 1, 0.02))
    assert kind is TypeError
    assert "Additional information:" in text
    assert "SpaceCharge_Field::SpaceCharge_Field()" in text
    lines = [l.strip() for l in text.splitlines() if "::SpaceCharge_Field(" in l]
    assert lines == ["SpaceCharge_Field::SpaceCharge_Field()",
                     "SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const &,size_t,size_t,size_t,size_t)",
                     "SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const &,size_t,size_t,size_t)"]
    kind, text = error_of(lambda: _Quolvar.new_SpaceCharge_Field_LongCylinder(bunch, 16, 16, 16, 1, 0.02, 3))
    assert kind is TypeError
    assert ("SpaceCharge_Field_LongCylinder::SpaceCharge_Field_LongCylinder"
            "(Bunch6dT const &,size_t,size_t,size_t,size_t,double)") in text
    kind, text = error_of(lambda: _Quolvar.new_SpaceCharge_Field(bunch, 32.0, 16, 16))
    assert kind is TypeError
    assert "in method 'new_SpaceCharge_Field', argument 2 of type 'size_t'" in text
    assert "Additional information:" in text
    assert error_of(lambda: _Quolvar.new_SpaceCharge_Field(bunch, -1, 16, 16)) == (
        OverflowError, "in method 'new_SpaceCharge_Field', argument 2 of type 'size_t'")
    kind, text = error_of(lambda: _Quolvar.new_SpaceCharge_Field(None, 16, 16, 16))
    assert kind is TypeError
    assert "invalid null reference in method 'new_SpaceCharge_Field', argument 1 of type 'Bunch6dT const &'" in text
    kind, text = error_of(lambda: _Quolvar.new_SpaceCharge_Field_HorizontalPlates(bunch, 16, 16, 16, 1, "x"))
    assert "in method 'new_SpaceCharge_Field_HorizontalPlates', argument 6 of type 'double'" in text
    # Too few nodes for the margin cells: a ValueError naming the axis.
    kind, text = error_of(lambda: Q.SpaceCharge_Field(bunch, 16, 5, 16))
    assert kind is ValueError and "Ny" in text and "at least 8" in text


def test_query_texts(bunch):
    f = Q.SpaceCharge_Field(bunch, 16, 16, 16)
    pipe = Q.SpaceCharge_Field_LongCylinder(bunch, 16, 16, 16)
    assert error_of(lambda: _Quolvar.SpaceCharge_Field_get_Q(pipe, 0.0, 0.0, 0.0)) == (
        TypeError, "in method 'SpaceCharge_Field_get_Q', argument 1 of type 'SpaceCharge_Field const *'")
    kind, text = error_of(lambda: _Quolvar.SpaceCharge_Field_get_Q(None, 0.0, 0.0, 0.0))
    assert kind is TypeError and "argument 1" in text
    kind, text = error_of(lambda: _Quolvar.SpaceCharge_Field_LongCylinder_get_V(f, np.zeros(2), np.zeros(2), np.zeros(2)))
    assert kind is TypeError
    assert "in method 'SpaceCharge_Field_LongCylinder_get_V', argument 1 of type 'SpaceCharge_Field_LongCylinder const *'" in text
    assert "Additional information:" in text
    with pytest.raises(Exception):
        f.get_Q(np.zeros(3), np.zeros(3), np.zeros(2))
    assert f.get_Q(np.zeros(0), np.zeros(0), np.zeros(0)).shape[0] == 0
    kind, text = error_of(lambda: _Quolvar.SpaceCharge_Field_get_V(f, 0.0, 0.0))
    assert kind is TypeError and "SpaceCharge_Field::get_V(VectorNd const &,VectorNd const &,VectorNd const &) const" in text


def test_most_specific_class_clone_and_volume(bunch):
    f = Q.SpaceCharge_Field_HorizontalPlates(bunch, 16, 16, 16, 2, 0.05)
    c = f.clone()
    assert type(c) is Q.SpaceCharge_Field_HorizontalPlates
    assert c.get_hgap() == pytest.approx(0.05)
    for p in [(0.3, 0.2, 0.1), (30.0, 0.0, 0.0)]:
        assert np.array_equal(np.asarray(c.get_field(*p, 0.0)[0]), np.asarray(f.get_field(*p, 0.0)[0]))
    f.set_name("frozen")
    v = Q.Volume()
    v.add_ref(f, 0.0, 0.0, 0.0)
    assert type(v["frozen"]) is Q.SpaceCharge_Field_HorizontalPlates
    # The volume's field at a point far from the volume's own extent still holds the frozen
    # field (Boundless).
    Ev = np.asarray(v.get_field(30.0, 0.0, 0.0, 0.0)[0]).ravel()
    Ef = np.asarray(f.get_field(30.0, 0.0, 0.0, 0.0)[0]).ravel()
    assert np.allclose(Ev, Ef, rtol=1e-12, atol=0.0)
    assert np.linalg.norm(Ef) > 0.0


def test_pipe_screens_the_field_far_from_the_bunch(bunch):
    """In a grounded pipe the field of the bunch, placed in a volume, dies along the pipe as its
    lowest mode, exp(-2.405 gamma dz / R), and is zero outside the pipe."""
    R = 0.01  # [m]
    f = Q.SpaceCharge_Field_LongCylinder(bunch, 16, 16, 16, 1, R)
    free = Q.SpaceCharge_Field(bunch, 16, 16, 16, 1)
    v = Q.Volume()
    v.add_ref(f, 0.0, 0.0, 0.0)
    gamma = 1.0 / math.sqrt(1.0 - 0.3 ** 2)
    Ez = [np.asarray(v.get_field(0.0, 0.0, z, 0.0)[0]).ravel()[2] for z in (40.0, 50.0)]  # [mm]
    # The next mode (j = 5.520) is below 1e-4 of the lowest 3 R from the bunch.
    assert Ez[1] / Ez[0] == pytest.approx(math.exp(-2.404825557695773 * gamma * 10.0 / (1000 * R)), rel=1e-3)
    # 4 R behind the bunch free space would give a Coulomb tail over 100 times stronger.
    Ez_free = np.asarray(free.get_field(0.0, 0.0, 40.0, 0.0)[0]).ravel()[2]
    assert abs(Ez[0]) < 1e-2 * abs(Ez_free)
    for p in [(12.0, 0.0, 0.0), (0.0, -11.0, 30.0), (8.0, 8.0, -40.0)]:
        assert np.linalg.norm(np.asarray(v.get_field(*p, 0.0)[0])) == 0.0
