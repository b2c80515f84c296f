"""RF structures and axisymmetric RF maps from Python: constructor dispatch and its error texts,
default states, array arguments and results, and a few field checks."""
import math

import numpy as np
import pytest

import _Quolvar
import Quolvar

F_RF = 1.3e9  # [Hz]
E0 = 1e7      # [V/m]

MAP2D_LINT = "RF_FieldMap_2d< TMesh2d_LINT< StaticVector< 2,std::complex< double > > > >"
MAP2D_CINT = "RF_FieldMap_2d< TMesh2d_CINT< StaticVector< 2,std::complex< double > > > >"


def overloads(name, lines):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n"
            "  Possible C/C++ prototypes are:\n" % name + "".join("    %s\n" % l for l in lines))


def map2d_lines(cls):
    mesh, d = "ComplexMesh2d const &", "double"
    forms = ([mesh] * 4 + [d] * 5, [d, d, mesh, mesh] + [d] * 5, [mesh, mesh, d, d] + [d] * 5)
    lines = []
    for form in forms:
        for extra in (2, 1, 0):
            lines.append("%s::RF_FieldMap_2d(%s)" % (cls, ",".join(form + [d] * extra)))
    return lines + ["%s::RF_FieldMap_2d()" % cls]


def map1d_lines(cls):
    head = "%s::RF_FieldMap_1d(ComplexMesh1d const &" % cls
    return [head + ",double" * n + ")" for n in (6, 5, 4)] + ["%s::RF_FieldMap_1d()" % cls]


SW_LINES = ["SW_Structure::SW_Structure(std::vector< double > const &,double,double,double)",
            "SW_Structure::SW_Structure(double,double,double,double)",
            "SW_Structure::SW_Structure()"]
TW_LINES = ["TW_Structure::TW_Structure(std::vector< double > const &,int,double,double,double)",
            "TW_Structure::TW_Structure(double,int,double,double,double)",
            "TW_Structure::TW_Structure()"]
TWF_LINES = ["TW_Field::TW_Field(double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double,double)",
             "TW_Field::TW_Field(double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double)",
             "TW_Field::TW_Field(Mesh1d const &,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,"
             "double,double,double)",
             "TW_Field::TW_Field()"]


def error_text(exc, fn, *args):
    with pytest.raises(exc) as info:
        fn(*args)
    return str(info.value)


def with_overloads(message, name, lines):
    return message + "\nAdditional information:\n" + overloads(name, lines)


# ---------------------------------------------------------------- structures

def test_structure_rows_defaults_and_coefficients():
    one = Quolvar.SW_Structure(0.5, 3e9, 0.05, 1)
    listed = Quolvar.SW_Structure(np.array([0.5]), 3e9, 0.05, 1)
    assert one.get_nsteps() == listed.get_nsteps() == 10
    np.testing.assert_array_equal(listed.get_coefficients(), [[0.5]])
    four = Quolvar.SW_Structure(np.array([[1.0, 2.0], [3.0, 4.0]]), F_RF, 0.05, 0.5)
    c = four.get_coefficients()
    assert c.shape == (4, 1) and c.dtype == np.float64
    np.testing.assert_array_equal(c[:, 0], [1.0, 2.0, 3.0, 4.0])
    scalar = Quolvar.SW_Structure(np.int64(3), F_RF, 0.05, 0.5)  # a NumPy integer takes the list row
    np.testing.assert_array_equal(scalar.get_coefficients(), [[3.0]])
    for cls in (Quolvar.SW_Structure, Quolvar.TW_Structure):
        d = cls()
        assert d.get_frequency() == 0.0 and d.get_nsteps() == 10
        assert d.get_coefficients().shape == (0, 1)
        np.testing.assert_array_equal(d.get_static_Bfield()[:, 0], [0.0, 0.0, 0.0])
        E, B = d.get_field_complex(0.0, 0.0, 0.0, 0.0)
        assert not E.any() and not B.any()
    tw = Quolvar.TW_Structure(E0, 0, 3e9, 2 * math.pi / 3, 2)
    assert tw.get_cell_length() == pytest.approx(299792458.0 / 9e9)
    tw.set_coefficients(np.array([E0, 0.1 * E0]), -1)
    np.testing.assert_array_equal(tw.get_coefficients()[:, 0], [E0, 0.1 * E0])
    four.set_coefficients(1.5)
    np.testing.assert_array_equal(four.get_coefficients(), [[1.5]])
    assert type(four.clone()) is Quolvar.SW_Structure and type(tw.clone()) is Quolvar.TW_Structure


def test_structure_dispatch_errors():
    for bad in ({}, None, "a"):  # neither an array (list) nor a number: the list row refuses it
        assert error_text(TypeError, Quolvar.SW_Structure, bad, 3e9, 0.05, 1) == with_overloads(
            "expected a vector (numbers in an array, list or tuple of shape (n,), (n, 1) or (1, n)) or a real number; in method 'new_SW_Structure', argument 1 "
            "(coefficient_list)", "new_SW_Structure", SW_LINES)
    assert error_text(TypeError, Quolvar.SW_Structure, 0.5, "f", 0.05, 1) == with_overloads(
        "in method 'new_SW_Structure', argument 2 of type 'double'", "new_SW_Structure", SW_LINES)
    assert error_text(TypeError, Quolvar.SW_Structure, 0.5) == overloads("new_SW_Structure", SW_LINES)
    assert error_text(TypeError, Quolvar.TW_Structure, E0, 2.0, 3e9, 1.0, 2) == with_overloads(
        "in method 'new_TW_Structure', argument 2 of type 'int'", "new_TW_Structure", TW_LINES)
    assert error_text(OverflowError, Quolvar.TW_Structure, E0, 2 ** 31, 3e9, 1.0, 2) == \
        "in method 'new_TW_Structure', argument 2 of type 'int'"
    with pytest.raises(ValueError):
        Quolvar.SW_Structure(np.zeros((2, 2, 2)), 3e9, 0.05, 1)
    tw = Quolvar.TW_Structure(E0, 0, 3e9, 1.0, 1)
    assert error_text(TypeError, tw.set_coefficients, np.array([1.0]), 2.0) == \
        "in method 'TW_Structure_set_coefficients', argument 3 of type 'int'"
    assert error_text(OverflowError, tw.set_coefficients, np.array([1.0]), -2 ** 31 - 1) == \
        "in method 'TW_Structure_set_coefficients', argument 3 of type 'int'"
    assert error_text(TypeError, tw.set_coefficients, {}, 0) == ("expected a vector (numbers in an array, list or tuple of shape (n,), (n, 1) or (1, n)) or a real number; "
                                                                 "in method 'TW_Structure_set_coefficients', argument 2 "
                                                                 "(coefficients)")
    np.testing.assert_array_equal(tw.get_coefficients(), [[E0]])  # unchanged by the failures


def test_structure_window_and_cell_length():
    s = Quolvar.SW_Structure(E0, F_RF, 0.1, 9)
    s.set_z0(0.2)
    s.set_z1(0.5)
    s.set_cell_length(0.05)
    assert s.get_z0() == pytest.approx(0.2) and s.get_z1() == pytest.approx(0.45)
    s.set_z0(-1.0)
    assert s.get_z0() == 0.0
    s.set_P_actual(4.0)  # no effect on an analytic structure
    s.set_t0(0.0)
    E, _ = s.get_field_complex(0.0, 0.0, 10.0, 0.0)
    # the table interpolation (B-spline of 101 nodes per cell) is good to a few 1e-4
    assert abs(E[2]) == pytest.approx(E0 * math.sin(math.pi * 10.0 / 50.0), rel=1e-3)


# ---------------------------------------------------------------- (r, z) maps

def test_map2d_forms_and_probe_order():
    M = np.ones((5, 3))  # real: the magnetic samples get -i
    for cls, name in ((Quolvar.RF_FieldMap_2d, MAP2D_LINT), (Quolvar.RF_FieldMap_2d_CINT, MAP2D_CINT)):
        m = cls(M, M, M, M, 0.001, 0.002, -1, F_RF, 1)
        assert (m.get_nz(), m.get_nr()) == (5.0, 3.0)
        assert m.get_P_map() == 1.0 and m.get_P_actual() == 1.0
        assert m.get_hz() == pytest.approx(0.002) and m.get_hr() == pytest.approx(0.001)
        assert m.get_length() == pytest.approx(0.008)
        m10 = cls(M, M, M, M, 0.001, 0.002, -1, F_RF, 1, 4.0)
        assert m10.get_P_map() == 4.0 and m10.get_P_actual() == 1.0
        magnetic = cls(0, True, np.ones((7, 2)), np.ones((7, 2)), 0.001, 0.002, -1, F_RF, -2)
        assert magnetic.get_nz() == 7.0 and magnetic.get_direction() == -1.0
        magnetic.set_t0(0.0)
        E, B = magnetic.get_field_complex(0.0, 0.0, 1.0, 0.0)
        assert E[2] == 0 and B[2] == -1.0  # stored as given; the reversed wave's B changes sign
        electric = cls(M.astype(int), M, 1.5, 2.5, 0.001, 0.002, -1, F_RF, 0.0, 1.0, 4.0)
        electric.set_t0(0.0)
        E, B = electric.get_field_complex(0.0, 0.0, 1.0, 0.0)
        assert E[2] == 2.0 and B[2] == 0.0 and electric.get_direction() == 0.0
        new = "new_" + ("RF_FieldMap_2d_CINT" if name == MAP2D_CINT else "RF_FieldMap_2d")
        lines = map2d_lines(name)
        # None as a placeholder falls through to the four-mesh form
        assert error_text(TypeError, cls, None, None, M, M, 1e-3, 1e-3, -1, F_RF, 1) == with_overloads(
            "Expected a two-dimensional NumPy array; in method '%s', argument 1 (Er)" % new, new, lines)
        assert error_text(TypeError, cls, 0, 0, 0, 0, 1e-3, 1e-3, -1, F_RF, 1) == with_overloads(
            "Expected a two-dimensional NumPy array; in method '%s', argument 1 (Er)" % new, new, lines)
        # a one-dimensional array fails the magnetic probe: the four-mesh form converts argument 1
        assert error_text(TypeError, cls, 0, 0, np.ones(3), M, 1e-3, 1e-3, -1, F_RF, 1) == with_overloads(
            "Expected a two-dimensional NumPy array; in method '%s', argument 1 (Er)" % new, new, lines)
        assert error_text(TypeError, cls, M, M, M, M, "x", 1e-3, -1, F_RF, 1) == with_overloads(
            "in method '%s', argument 5 of type 'double'" % new, new, lines)
        assert error_text(TypeError, cls, 0, 0, M, M, 1e-3, 1e-3, -1, F_RF, 1, 1, "p") == with_overloads(
            "in method '%s', argument 11 of type 'double'" % new, new, lines)
        assert error_text(TypeError, cls, M, M, M, M, 1, 1, 1, 1) == overloads(new, lines)
        with pytest.raises(ValueError):  # meshes of different shapes
            cls(M, M, M, np.ones((5, 4)), 1e-3, 1e-3, -1, F_RF, 1)
        with pytest.raises(ValueError):  # no node
            cls(np.ones((0, 3)), np.ones((0, 3)), 0, 0, 1e-3, 1e-3, -1, F_RF, 1)
        d = cls()
        assert (d.get_nz(), d.get_nr(), d.get_hr(), d.get_hz()) == (1.0, 1.0, 1.0, 1.0)
        assert d.get_P_map() == 1.0 and d.get_direction() == 0.0 and d.get_nsteps() == 0
        assert type(m.clone()) is cls
        assert error_text(TypeError, _Quolvar.RF_FieldMap_2d_get_nz if cls is Quolvar.RF_FieldMap_2d
                          else _Quolvar.RF_FieldMap_2d_CINT_get_nz, Quolvar.Drift(1.0)) == \
            "in method '%s_get_nz', argument 1 of type '%s const *'" % (new[4:], name)


def test_map2d_setters():
    M = np.ones((11, 3), complex)
    m = Quolvar.RF_FieldMap_2d(M, M, M, M, 0.001, 0.001, -1, F_RF, 1)
    m.set_z0(0.002)
    assert m.get_length() == pytest.approx(0.008)
    m.set_z1(0.004)
    assert m.get_length() == pytest.approx(0.002)
    m.set_hz(0.002)
    assert m.get_hz() == pytest.approx(0.002) and m.get_length() == pytest.approx(0.002)
    for v, s in ((0.0, 0.0), (-0.0, 0.0), (-2.5, -1.0), (1e-300, 1.0)):
        m.set_direction(v)
        assert m.get_direction() == s
    with pytest.raises(ValueError, match="d = nan must be a finite number"):
        m.set_direction(float("nan"))  # no direction: refused, the map keeps its own
    assert m.get_direction() == 1.0
    m.set_static_Bfield(0.0, 0.0, 0.25)
    np.testing.assert_array_equal(m.get_static_Bfield()[:, 0], [0.0, 0.0, 0.25])


# ---------------------------------------------------------------- on-axis maps

@pytest.mark.parametrize("cls", [Quolvar.RF_FieldMap_1d, Quolvar.RF_FieldMap_1d_CINT])
@pytest.mark.parametrize("direction", [0.0, -0.0, 2.0, -0.5, float("nan"), float("inf")])
def test_map1d_takes_only_a_direction_of_plus_or_minus_one(cls, direction):
    """Direction 0 froze the phase and made autophasing return NaN: refused where it is given,
    the map unchanged."""
    Ez = np.ones(11, complex) * 1e7
    with pytest.raises(ValueError, match="direction"):
        cls(Ez, 0.001, -1, F_RF, direction)
    m = cls(Ez, 0.001, -1, F_RF, -1)
    with pytest.raises(ValueError, match="direction"):
        m.set_direction(direction)
    assert m.get_direction() == -1.0
    m.set_direction(1)
    assert m.get_direction() == 1.0


def test_map1d_forms_defaults_and_samples():
    Ez = np.linspace(0.0, 1.0, 201) * (1 + 2j)
    for cls, name in ((Quolvar.RF_FieldMap_1d, "RF_FieldMap_1d< ComplexMesh1d_LINT >"),
                      (Quolvar.RF_FieldMap_1d_CINT, "RF_FieldMap_1d< ComplexMesh1d_CINT >")):
        m = cls(Ez, 0.001, -1, F_RF, 1)
        assert m.get_nz() == 201.0 and isinstance(m.get_nz(), float)
        assert m.get_P_map() == 1.0 and m.get_P_actual() == 1.0
        assert m.get_z1() == pytest.approx(0.2) and m.get_length() == pytest.approx(0.2)
        assert cls(Ez, 0.001, -1, F_RF, 1, 3.0).get_P_map() == 3.0
        samples = m.get_Ez()
        assert samples.shape == (201,) and samples.dtype == np.complex128
        np.testing.assert_array_equal(samples, Ez)
        samples[0] = 99.0  # a copy
        assert m.get_Ez()[0] == 0.0
        m.set_smooth(3.0)
        smoothed = m.get_Ez()
        m.set_smooth(3.0)
        np.testing.assert_array_equal(m.get_Ez(), smoothed)
        m.set_smooth(0)
        np.testing.assert_array_equal(m.get_Ez(), Ez)
        m.set_z0(0.1)
        assert m.get_z1() == pytest.approx(0.2) and m.get_length() == pytest.approx(0.1)
        ints = cls(np.arange(4), 0.001, -1, F_RF, 1)
        assert ints.get_Ez().dtype == np.complex128
        new = "new_" + ("RF_FieldMap_1d_CINT" if "CINT" in name else "RF_FieldMap_1d")
        lines = map1d_lines(name)
        assert error_text(TypeError, cls, {}, 0.001, -1, F_RF, 1) == with_overloads(
            "Expected a one-dimensional NumPy array; in method '%s', argument 1 (Ez)" % new, new, lines)
        assert error_text(TypeError, cls, Ez, 0.001, -1, F_RF, "d") == with_overloads(
            "in method '%s', argument 5 of type 'double'" % new, new, lines)
        assert error_text(TypeError, cls, Ez, 0.001) == overloads(new, lines)
        with pytest.raises(ValueError):
            cls(np.ones((2, 2)), 0.001, -1, F_RF, 1)
        with pytest.raises(ValueError):  # no sample
            cls(np.zeros(0), 0.001, -1, F_RF, 1)
        d = cls()
        assert (d.get_nz(), d.get_hz(), d.get_P_map(), d.get_P_actual(), d.get_direction()) == (4.0, 0.0, 0.0, 0.0, 0.0)
        assert d.get_frequency() == 0.0 and d.t0_is_unset() and d.get_nsteps() == 1
        np.testing.assert_array_equal(d.get_Ez(), np.zeros(4))
        assert type(m.clone()) is cls
        assert error_text(TypeError, getattr(_Quolvar, new[4:] + "_get_z0"), Quolvar.Drift(1.0)) == \
            "in method '%s_get_z0', argument 1 of type '%s const *'" % (new[4:], name)


# ---------------------------------------------------------------- travelling-wave field

def test_tw_field_forms_and_errors():
    Q, RQ, bg = np.array([1e4]), np.array([5000.0]), np.array([0.01])
    steady = Quolvar.TW_Field(1e7, Q, RQ, bg, 3e9, 2 * math.pi / 3, 10)
    assert steady.get_nz() == 1000.0 and steady.get_P_map() == 1e7
    ramped = Quolvar.TW_Field(1e7, Q, RQ, bg, 3e9, 2 * math.pi / 3, 10, 1.0)
    assert ramped.get_nz() > 1000.0
    transient = Quolvar.TW_Field(np.full(20, 1e7), 500.0, 0.0, Q, RQ, np.array([0.05]), 3e9, 2 * math.pi / 3, 2)
    assert transient.get_length() == pytest.approx(2 * 299792458.0 / 9e9)
    transient.set_t0(0.0)
    E, B = transient.get_field_complex(0.0, 0.0, 10.0, 800.0)
    assert abs(E[2]) > 0
    d = Quolvar.TW_Field()
    assert d.get_nz() == 4.0 and d.get_nsteps() == 1 and d.get_P_map() == 0.0
    E, B = d.get_field_complex(0.0, 0.0, 0.0, 0.0)
    assert not E.any() and not B.any()
    # the cubic on-axis map's functions serve TW_Field, the linear map's do not
    steady.set_static_Bfield(0.0, 0.1, 0.0)
    np.testing.assert_array_equal(_Quolvar.RF_FieldMap_1d_CINT_get_static_Bfield(steady)[:, 0], [0.0, 0.1, 0.0])
    with pytest.raises(TypeError):
        _Quolvar.RF_FieldMap_1d_get_static_Bfield(steady)
    assert isinstance(steady, Quolvar.RF_FieldMap_1d_CINT)
    assert type(steady.clone()) is Quolvar.TW_Field
    lattice = Quolvar.Lattice()
    lattice.append_ref(steady)
    assert type(lattice.get_rf_elements()[0]) is Quolvar.RF_Field
    assert error_text(TypeError, Quolvar.TW_Field, 1e7, {}, RQ, bg, 3e9, 1.0, 10) == with_overloads(
        "Expected a one-dimensional NumPy array; in method 'new_TW_Field', argument 2 (Q)", "new_TW_Field", TWF_LINES)
    assert error_text(TypeError, Quolvar.TW_Field, 1e7, Q, RQ, bg, 3e9, 1.0, 10, "r") == with_overloads(
        "in method 'new_TW_Field', argument 8 of type 'double'", "new_TW_Field", TWF_LINES)
    assert error_text(TypeError, Quolvar.TW_Field, 1e7, Q) == overloads("new_TW_Field", TWF_LINES)
    with pytest.raises(ValueError):
        Quolvar.TW_Field(np.ones((2, 2)), 500.0, 0.0, Q, RQ, bg, 3e9, 1.0, 2)
    for bad in ((1e7, Q, RQ, bg, 0.0, 1.0, 10), (1e7, Q, RQ, bg, 3e9, 1.0, 0.01),
                (np.ones(3), -1.0, 0.0, Q, RQ, bg, 3e9, 1.0, 2)):
        with pytest.raises(ValueError):
            Quolvar.TW_Field(*bad)


# ---------------------------------------------------------------- example

def test_rf_structures_example(tmp_path):
    import re

    from conftest import run_example_in

    r = run_example_in("rf_structures", tmp_path)
    # autophased gains against a1 N L / 2 (standing wave) and A (1 - exp(-alpha L)) / alpha
    gains = re.findall(r"gain ([0-9.]+) MeV, [^=]+= ([0-9.]+) MeV", r.stdout)
    assert len(gains) == 2, r.stdout
    for got, expected in gains:
        assert float(got) == pytest.approx(float(expected), rel=1e-3)
    m = re.search(r"behind it ([0-9.]+) MV/m \(steady ([0-9.]+) MV/m\), 50 mm ahead ([0-9.]+) MV/m", r.stdout)
    assert m, r.stdout
    assert float(m.group(1)) == pytest.approx(float(m.group(2)), rel=1e-3)
    assert float(m.group(3)) < 1e-3 * float(m.group(2))
    assert (tmp_path / "rf_structures_filling.png").stat().st_size > 10000
