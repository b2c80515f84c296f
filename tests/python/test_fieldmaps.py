"""Static field maps from Python: the constructor overloads and their argument probe, the
states of new maps, geometry in m, potentials and fields as arrays, and the field-replacing
setters."""
import math
import re

import numpy as np
import pytest

import Quolvar

SM = "Static_Magnetic_FieldMap"
SE = "Static_Electric_FieldMap"


def prototypes(cls, rows):
    return "".join("    %s::%s(%s)\n" % (cls, cls, ",".join(r)) for r in rows)


M3, D = "Mesh3d const &", "double"
MAGNETIC_ROWS = [[M3] * 4 + [D] * n for n in (6, 5, 4, 3, 2, 1, 0)] + [[M3] * n for n in (3, 2, 1, 0)] + \
                [[M3] * 3 + [D] * n for n in (7, 6, 5)]
ELECTRIC_ROWS = [[M3] + [D] * n for n in (6, 5, 4, 3, 2, 1, 0)] + [[]] + [[M3] * 3 + [D] * n for n in (7, 6, 5)]
MAGNETIC_OVERLOADS = ("Wrong number or type of arguments for overloaded function 'new_Static_Magnetic_FieldMap'.\n"
                      "  Possible C/C++ prototypes are:\n" + prototypes(SM, MAGNETIC_ROWS))
ELECTRIC_OVERLOADS = ("Wrong number or type of arguments for overloaded function 'new_Static_Electric_FieldMap'.\n"
                      "  Possible C/C++ prototypes are:\n" + prototypes(SE, ELECTRIC_ROWS))


def message(excinfo):
    return str(excinfo.value)


def test_overload_lists_have_14_and_11_rows():
    assert len(MAGNETIC_ROWS) == 14 and len(ELECTRIC_ROWS) == 11
    with pytest.raises(TypeError) as e:
        Quolvar.Static_Magnetic_FieldMap(*([0.0] * 11))
    assert message(e).endswith(MAGNETIC_OVERLOADS)
    with pytest.raises(TypeError) as e:
        Quolvar.Static_Electric_FieldMap(*([0.0] * 11))
    assert message(e).endswith(ELECTRIC_OVERLOADS)


def test_default_maps_and_potential_rows():
    for cls in (Quolvar.Static_Magnetic_FieldMap, Quolvar.Static_Electric_FieldMap):
        m = cls()
        assert (m.get_nx(), m.get_ny(), m.get_nz()) == (4.0, 4.0, 4.0)
        assert type(m.get_nx()) is float
        assert (m.get_x0(), m.get_y0(), m.get_hx(), m.get_hy(), m.get_hz()) == (0, 0, 1, 1, 1)
        assert m.get_length() == 3.0 and m.get_nsteps() == 3
        E, B = m.get_field(1.0, 1.0, 1.0, 0.0)
        assert not E.any() and not B.any()
    P = np.random.default_rng(1).normal(size=(3, 4, 6))
    m = Quolvar.Static_Magnetic_FieldMap(P, 2 * P, 3 * P, 4 * P)
    assert m.get_length() == 5.0 and m.get_nsteps() == 5
    for got, want in ((m.get_Ax(), P), (m.get_Ay(), 2 * P), (m.get_Az(), 3 * P), (m.get_PhiM(), 4 * P)):
        np.testing.assert_allclose(got, want, rtol=1e-14, atol=1e-15)
    e = Quolvar.Static_Electric_FieldMap(P, 0.01, 0.02, 0.001)
    np.testing.assert_array_equal(e.get_Phi(), P)
    assert (e.get_hx(), e.get_hy(), e.get_hz()) == (0.001, 1.0, 1.0)
    assert Quolvar.Static_Electric_FieldMap(P, 0, 0, 1, 1, 1, -5).get_length() == 5.0
    assert Quolvar.Static_Electric_FieldMap(P, 0, 0, 1, 1, 1, 0).get_length() == 0.0
    # omitted magnetic potentials are zeros of the shape of Ax
    a = Quolvar.Static_Magnetic_FieldMap(P)
    assert a.get_PhiM().shape == P.shape and not a.get_PhiM().any()


def test_fourth_argument_selects_the_form():
    B = np.ones((4, 4, 5))
    field = Quolvar.Static_Magnetic_FieldMap(B, B, B, 0.01, 0.0, 0.001, 0.001, 0.001)
    assert field.get_x0() == 0.01 and field.get_length() == pytest.approx(0.004)
    np.testing.assert_allclose(field.get_field(10.0, 1.0, 2.0, 0.0)[1], [1, 1, 1], atol=1e-12)
    potential = Quolvar.Static_Magnetic_FieldMap(B, B, B, B, 0.0, 0.0, 0.001, 0.001)
    assert potential.get_hz() == 1.0 and potential.get_length() == 4.0
    for probe in (1, True):
        assert Quolvar.Static_Magnetic_FieldMap(B, B, B, probe, 0, 1, 1, 1).get_x0() == float(probe)
    with pytest.raises(TypeError) as e:
        Quolvar.Static_Magnetic_FieldMap(B, B, B, "x", 0, 1, 1, 1)
    assert message(e) == ("Expected a three-dimensional NumPy array; in method 'new_Static_Magnetic_FieldMap', "
                          "argument 4 (PhiM)\nAdditional information:\n" + MAGNETIC_OVERLOADS)
    with pytest.raises(TypeError) as e:
        Quolvar.Static_Electric_FieldMap(B, 0, "y")
    assert message(e) == ("in method 'new_Static_Electric_FieldMap', argument 3 of type 'double'\n"
                          "Additional information:\n" + ELECTRIC_OVERLOADS)
    with pytest.raises(TypeError) as e:
        Quolvar.Static_Electric_FieldMap({})
    assert message(e).startswith("Expected a three-dimensional NumPy array; in method 'new_Static_Electric_FieldMap', "
                                 "argument 1 (Phi)\nAdditional information:")
    # a nested list is a mesh (the map of one node, 1 V, is refused for its size, not its type)
    with pytest.raises(ValueError, match="expected a mesh of 3 dimensions"):
        Quolvar.Static_Electric_FieldMap([[1.0]])
    # meshes of one call that differ in shape are refused
    with pytest.raises(ValueError):
        Quolvar.Static_Magnetic_FieldMap(B, B, np.ones((4, 4, 4)), 0, 0, 1, 1, 1)
    with pytest.raises(ValueError):
        Quolvar.Static_Magnetic_FieldMap(B, np.ones((3, 4, 5)))


def test_geometry_setters_and_arrays_are_copies():
    P = np.zeros((11, 3, 5))
    m = Quolvar.Static_Electric_FieldMap(P, -0.05, 0.0, 0.01, 0.01, 0.25)
    assert m.get_x1() == pytest.approx(0.05)
    m.set_hx(0.02)
    assert m.get_x1() == pytest.approx(0.15)
    assert m.get_z1() == 1.0
    m.set_z0(0.1)
    assert m.get_z1() == 1.0 and m.get_length() == pytest.approx(0.9)
    m.set_hz(0.5)
    assert m.get_z1() == 1.0
    with pytest.raises(TypeError, match="in method 'Static_Electric_FieldMap_set_hx', argument 2 of type 'double'"):
        m.set_hx("a")
    Phi = m.get_Phi()
    Phi[:] = 7.0
    assert not m.get_Phi().any()
    src = np.ones((4, 4, 4))
    b = Quolvar.Static_Magnetic_FieldMap(src)
    src[:] = 9.0
    np.testing.assert_array_equal(b.get_Ax(), np.ones((4, 4, 4)))


def test_field_setters_and_divergence():
    n = 6
    Bx = np.full((n, n, n), 0.2)
    m = Quolvar.Static_Magnetic_FieldMap(Bx, Bx, Bx, 0, 0, 0.001, 0.001, 0.001)
    assert m.get_nsteps() == n - 1
    By = Bx.copy()
    By[1, 2, 3] = np.nan
    m.set_Bx_By_Bz(np.ones((8, 8, 8), dtype=np.int32), np.zeros((8, 8, 8)), np.zeros((8, 8, 8)))
    assert m.get_nx() == 8.0 and m.get_nsteps() == n - 1
    np.testing.assert_allclose(m.get_field(3.0, 3.0, 3.0, 0.0)[1], [1, 0, 0], atol=1e-12)
    m.set_Bx_By_Bz(Bx, By, Bx, 0.0)  # boundary integrals; the NaN node gets NaN potentials
    assert np.isnan(m.get_PhiM()[1, 2, 3]) and np.isnan(m.get_Az()[1, 2, 3])
    assert m.get_PhiM()[0, 0, 0] == 0.0 and np.isnan(By[1, 2, 3])
    assert m.get_divB(2.5, 2.5, -1.0) == 0.0
    with pytest.raises(ValueError, match="the meshes must all have the same shape"):
        m.set_Bx_By_Bz([[[1.0]]], Bx, Bx)  # a nested list is a mesh, of another shape
    with pytest.raises(TypeError) as e:
        m.set_Bx_By_Bz("B", Bx, Bx)
    assert message(e).endswith(
        "Wrong number or type of arguments for overloaded function 'Static_Magnetic_FieldMap_set_Bx_By_Bz'.\n"
        "  Possible C/C++ prototypes are:\n"
        "    Static_Magnetic_FieldMap::set_Bx_By_Bz(Mesh3d,Mesh3d,Mesh3d,double)\n"
        "    Static_Magnetic_FieldMap::set_Bx_By_Bz(Mesh3d,Mesh3d,Mesh3d)\n")
    with pytest.raises(ValueError):
        m.set_Bx_By_Bz(np.zeros((4, 4)), Bx, Bx)
    with pytest.raises(ValueError):
        m.set_Bx_By_Bz(Bx, Bx, np.zeros((5, 5, 5)))

    e = Quolvar.Static_Electric_FieldMap(np.zeros((n, n, n)), 0, 0, 0.001, 0.001, 0.001)
    E = np.full((n, n, n), 3e5)
    e.set_Ex_Ey_Ez(E, -E, 2 * E)
    e2 = Quolvar.Static_Electric_FieldMap(np.zeros((n, n, n)), 0, 0, 0.001, 0.001, 0.001)
    e2.set_Ex_Ey_Ez(E, -E, 2 * E, 1.0)
    np.testing.assert_array_equal(e.get_Phi(), e2.get_Phi())
    np.testing.assert_allclose(e.get_field(2.0, 2.0, 2.0, 0.0)[0], [3e5, -3e5, 6e5], rtol=1e-12)
    with pytest.raises(TypeError) as e_info:
        e.set_Ex_Ey_Ez(E, E, E, 1.0, 2.0)
    assert "Possible C/C++ prototypes are:\n    Static_Electric_FieldMap::set_Ex_Ey_Ez(" \
           "Mesh3d const &,Mesh3d const &,Mesh3d const &,double)\n" in message(e_info)


ONE_D = [("Static_Magnetic_FieldMap_1d", "Mesh1d_LINT"), ("Static_Magnetic_FieldMap_1d_CINT", "Mesh1d_CINT")]
TWO_D = [("Static_Magnetic_FieldMap_2d", "TMesh2d_LINT"), ("Static_Magnetic_FieldMap_2d_CINT", "TMesh2d_CINT")]


@pytest.mark.parametrize("name,mesh", ONE_D)
def test_on_axis_maps(name, mesh):
    cls = getattr(Quolvar, name)
    m = cls(np.linspace(0.0, 1.0, 101), 0.01)
    assert m.get_length() == pytest.approx(1.0) and m.get_nsteps() == 100 and m.get_nz() == 101.0
    assert type(m.get_nz()) is float and m.get_hz() == 0.01 and m.get_z0() == 0.0
    assert m.get_odeint_algorithm() == "rk2" and m.get_odeint_epsabs() == 0.001
    assert cls(np.ones(5), 0.01, -5).get_length() == pytest.approx(0.04)
    assert cls(np.ones(5), 0.01, 0).get_z1() == 0.0
    d = cls()
    assert (d.get_nz(), d.get_length(), d.get_nsteps(), d.get_hz()) == (4.0, 0.0, 1, 0.0)
    np.testing.assert_array_equal(m.get_static_Bfield(), np.zeros((3, 1)))
    m.set_static_Bfield(0.1, 0, 2)
    np.testing.assert_array_equal(m.get_static_Bfield()[:, 0], [0.1, 0, 2])
    E, B = m.get_field(0.0, 0.0, 500.0, 0.0)
    assert B[2] == pytest.approx(2.5) and not E.any()
    m.set_smooth(-2)
    m.set_z1(0.5)
    assert m.get_length() == 0.5
    assert type(m.clone()) is cls
    overloads = ("Wrong number or type of arguments for overloaded function 'new_%s'.\n"
                 "  Possible C/C++ prototypes are:\n"
                 "    Static_Magnetic_FieldMap_1d< %s >::Static_Magnetic_FieldMap_1d(Mesh1d const &,double,double)\n"
                 "    Static_Magnetic_FieldMap_1d< %s >::Static_Magnetic_FieldMap_1d(Mesh1d const &,double)\n"
                 "    Static_Magnetic_FieldMap_1d< %s >::Static_Magnetic_FieldMap_1d()\n" % (name, mesh, mesh, mesh))
    with pytest.raises(TypeError) as e:
        cls(np.ones(5))
    assert message(e) == overloads
    with pytest.raises(TypeError) as e:
        cls({}, 0.01)
    assert message(e) == ("Expected a one-dimensional NumPy array; in method 'new_%s', argument 1 (Bz)\n"
                          "Additional information:\n" % cls.__name__ + overloads)
    assert cls([1.0, 2.0], 0.01).get_length() > 0.0  # a list is a mesh
    with pytest.raises(TypeError, match="in method 'new_%s', argument 3 of type 'double'" % name):
        cls(np.ones(5), 0.01, "L")
    with pytest.raises(TypeError, match=r"argument 1 of type 'Static_Magnetic_FieldMap_1d< %s > const \*'" % mesh):
        getattr(Quolvar._Quolvar, "%s_get_static_Bfield" % name)(Quolvar.Drift(1.0))


@pytest.mark.parametrize("name,mesh", TWO_D)
def test_rz_maps(name, mesh):
    cls = getattr(Quolvar, name)
    Br, Bz = np.zeros((21, 6)), np.ones((21, 6), dtype=np.int64)
    m = cls(Br, Bz, 0.002, 0.01)
    assert (m.get_nz(), m.get_nr(), m.get_nsteps()) == (21.0, 6.0, 20)
    assert m.get_length() == pytest.approx(0.2) and m.get_hr() == 0.002 and m.get_hz() == 0.01
    assert cls(Br, Bz, 0.002, 0.01, 0.1).get_z1() == pytest.approx(0.1)
    d = cls()
    assert (d.get_nz(), d.get_nr(), d.get_length(), d.get_nsteps(), d.get_hr()) == (4.0, 4.0, 0.0, 1, 0.0)
    m.set_hr(0.004)
    m.set_z0(0.05)
    assert m.get_length() == pytest.approx(0.15)
    np.testing.assert_allclose(m.get_field(1.0, 1.0, 10.0, 0.0)[1], [0, 0, 1], atol=1e-14)
    assert type(m.clone()) is cls
    with pytest.raises(ValueError):
        cls(Br, np.ones((21, 5)), 0.002, 0.01)
    with pytest.raises(TypeError) as e:
        cls(Br, Bz, 0.002)
    text = message(e)
    assert text.startswith("Wrong number or type of arguments for overloaded function 'new_%s'." % name)
    assert ("    Static_Magnetic_FieldMap_2d< %s< StaticVector< 2 > > >::Static_Magnetic_FieldMap_2d("
            "Mesh2d const &,Mesh2d const &,double,double)\n" % mesh) in text
    with pytest.raises(TypeError, match="in method 'new_%s', argument 4 of type 'double'" % name):
        cls(Br, Bz, 0.002, "hz")


def test_maps_come_back_as_their_own_classes_from_a_lattice():
    maps = [Quolvar.Static_Electric_FieldMap(), Quolvar.Static_Magnetic_FieldMap(),
            Quolvar.Static_Magnetic_FieldMap_1d(np.ones(3), 0.1), Quolvar.Static_Magnetic_FieldMap_1d_CINT(),
            Quolvar.Static_Magnetic_FieldMap_2d(), Quolvar.Static_Magnetic_FieldMap_2d_CINT()]
    lattice = Quolvar.Lattice()
    for m in maps:
        lattice.append(m)
    for m, back in zip(maps, lattice):
        assert type(back) is type(m)


def test_solenoid_map_turns_a_proton_by_the_larmor_angle():
    # a flat 1 T on-axis map of 0.2 m with end fields is the hard-edge solenoid
    m = Quolvar.Static_Magnetic_FieldMap_1d(np.ones(201), 0.001)
    m.enable_end_fields()
    m.set_odeint_algorithm("rk4")
    m.set_nsteps(400)
    lattice = Quolvar.Lattice()
    lattice.append(m)
    bunch = Quolvar.Bunch6d(Quolvar.cvar.protonmass, 1.0, 1.0, np.array([[2.0, 0, 0, 0, 0, 100.0]]))
    out = lattice.track(bunch).get_phase_space("%x %y")
    K = 1.0 / (2 * 100e6 / 299792458.0)
    assert math.atan2(out[0, 1], out[0, 0]) == pytest.approx(-K * 0.2, rel=1e-5)
    assert out[0, 0] == pytest.approx(2.0 * math.cos(K * 0.2) ** 2, rel=1e-5)


CUBE = np.ones((4, 4, 4))
SPACING_MAPS = [
    ("Static_Electric_FieldMap", lambda h: Quolvar.Static_Electric_FieldMap(CUBE, 0, 0, 1e-3, 1e-3, h), "set_hz"),
    ("Static_Magnetic_FieldMap", lambda h: Quolvar.Static_Magnetic_FieldMap(CUBE, CUBE, CUBE, 0, 0, h, 1e-3, 1e-3),
     "set_hx"),
    ("Static_Magnetic_FieldMap_1d_CINT", lambda h: Quolvar.Static_Magnetic_FieldMap_1d_CINT(np.ones(5), h), "set_hz"),
    ("Static_Magnetic_FieldMap_2d", lambda h: Quolvar.Static_Magnetic_FieldMap_2d(np.ones((4, 3)), np.ones((4, 3)),
                                                                                   h, 1e-3), "set_hr"),
]


@pytest.mark.parametrize("name, build, setter", SPACING_MAPS)
def test_spacings_that_are_not_positive_and_finite_are_refused(name, build, setter):
    for bad in (0.0, -1e-3, math.nan, math.inf):
        with pytest.raises(ValueError, match="must be positive and finite"):
            build(bad)
    m = build(1e-3)
    getter = getattr(m, "get_" + setter[4:])
    with pytest.raises(ValueError, match=r"^%s::%s\(\): the node spacing = -0.002 m must be positive and finite$"
                       % (name.replace("_CINT", ""), setter)):
        getattr(m, setter)(-2e-3)
    assert getter() == 1e-3  # the refused call changed nothing


def with_sample(value, node=(1, 2, 3)):
    m = CUBE.copy()
    m[node] = value
    return m


# An infinite sample has no meaning (it would spread over the whole map through its potentials):
# refused naming the sample and its node; a NaN sample marks a node without field and is kept.
INFINITE_SAMPLES = [
    (lambda m: Quolvar.Static_Electric_FieldMap(m, 0, 0, 1e-3, 1e-3, 1e-3), "Phi"),
    (lambda m: Quolvar.Static_Electric_FieldMap(CUBE, CUBE, m, 0, 0, 1e-3, 1e-3, 1e-3), "Ez"),
    (lambda m: Quolvar.Static_Magnetic_FieldMap(CUBE, m, CUBE, 0, 0, 1e-3, 1e-3, 1e-3), "By"),
]


@pytest.mark.parametrize("build, name", INFINITE_SAMPLES, ids=[c[1] for c in INFINITE_SAMPLES])
@pytest.mark.parametrize("value", [math.inf, -math.inf])
def test_infinite_samples_of_a_3d_map_are_refused(build, name, value):
    with pytest.raises(ValueError, match=r"the sample %s of %s at node 27 must be finite" % (re.escape(f"{value:f}"), name)):
        build(with_sample(value))
    build(with_sample(math.nan))  # a node without field
