"""RF fields from Python: pillbox cavities and 3-d RF field maps, their unit conversions,
array arguments and results, and the field queries."""
import math

import numpy as np
import pytest

import Quolvar

F_RF = 1.3e9  # [Hz]
E0 = 1e7      # [V/m]


def small_cavity(coefficients=((E0,),), cells=0.05):
    # a few mesh planes only: cheap to tabulate
    return Quolvar.Pillbox_Cavity(np.array(coefficients, float), F_RF, 0.1, cells)


def test_pillbox_properties_and_coefficients():
    c = small_cavity()
    assert c.get_frequency() == pytest.approx(F_RF)
    assert c.get_period() == pytest.approx(230.6095830769231)
    assert c.get_length() == pytest.approx(0.005)
    assert c.get_cell_length() == pytest.approx(0.1)
    c.set_phid(90.0)
    assert c.get_phi() == pytest.approx(math.pi / 2)
    c.set_coefficients(np.array([E0, 0.5 * E0]))
    assert c.get_coefficients().shape == (1, 2)
    c.set_coefficients(3.0)
    np.testing.assert_array_equal(c.get_coefficients(), [[3.0]])
    c.set_static_Bfield(0.1, -0.2, 0.3)
    B = c.get_static_Bfield()
    assert B.shape == (3, 1) and B.dtype == np.float64
    np.testing.assert_array_equal(B[:, 0], [0.1, -0.2, 0.3])
    d = Quolvar.Pillbox_Cavity()
    assert d.get_frequency() == 0.0 and d.get_nsteps() == 10
    copy = c.clone()
    assert type(copy) is Quolvar.Pillbox_Cavity and copy.get_phid() == pytest.approx(90.0)
    assert type(Quolvar.RF_FieldMap_CINT().clone()) is Quolvar.RF_FieldMap_CINT
    assert type(Quolvar.RF_FieldMap().clone()) is Quolvar.RF_FieldMap


def test_field_queries_return_arrays_of_three():
    c = small_cavity()
    c.set_t0(0.0)
    E, B = c.get_field_complex(0.0, 0.0, 1.0, 0.0)
    assert E.shape == (3,) and E.dtype == np.complex128 and B.dtype == np.complex128
    assert E[2].real == pytest.approx(E0, rel=1e-4)
    T = c.get_period()
    Ea, Ba = c.get_field_abs(0.0, 0.0, 1.0, T / 2)  # Ez < 0 half a period later
    assert Ea.dtype == np.float64 and Ea[2] == pytest.approx(abs(E[2].real), rel=1e-3)
    assert (Ea >= 0).all() and (Ba >= 0).all()


def test_fieldmap_construction_rows_and_geometry():
    M = np.ones((3, 4, 5), complex)
    for cls in (Quolvar.RF_FieldMap, Quolvar.RF_FieldMap_CINT):
        m = cls(M, M, M, M, M, M, -0.01, 0.0, 0.001, 0.002, 0.01, -1, F_RF, 5.0)
        assert (m.get_nx(), m.get_ny(), m.get_nz()) == (3.0, 4.0, 5.0)
        assert m.get_P_map() == 1.0 and m.get_P_actual() == 1.0 and m.get_direction() == 1.0
        assert m.get_length() == pytest.approx(0.04)
        assert m.get_x0() == pytest.approx(-0.01) and m.get_frequency() == pytest.approx(F_RF)
    magnetic = Quolvar.RF_FieldMap(True, 0, 2.5, M, M, M, 0, 0, 1e-3, 1e-3, 1e-3, 0.25, F_RF, -0.1, 4.0)
    assert magnetic.get_P_map() == 4.0 and magnetic.get_direction() == -1.0
    assert magnetic.get_length() == pytest.approx(0.25)
    electric = Quolvar.RF_FieldMap_CINT(M, M, M, 0, 0, 0, 0, 0, 1e-3, 1e-3, 1e-3, -1, F_RF, 0.0, 2.0, 8.0)
    electric.set_t0(0.0)
    E, B = electric.get_field_complex(0.5, 0.5, 1.0, 0.0)
    np.testing.assert_allclose(E, 2.0)  # sqrt(8 / 2)
    np.testing.assert_array_equal(B, 0.0)
    with pytest.raises(ValueError):
        Quolvar.RF_FieldMap(M, M, np.ones((3, 4, 6)), M, M, M, 0, 0, 1e-3, 1e-3, 1e-3, -1, F_RF, 1)
    with pytest.raises(TypeError):
        Quolvar.RF_FieldMap(*([1.0] * 14))
    empty = Quolvar.RF_FieldMap_CINT()
    assert empty.get_nx() == 1.0 and empty.get_hx() == 1.0 and not empty.is_cylindrical()


def test_fieldmap_setters():
    M = np.ones((11, 5, 3), complex)
    m = Quolvar.RF_FieldMap(M, M, M, M, M, M, 0.0, 0.0, 0.001, math.pi / 2, 0.001, -1, F_RF, 1)
    with pytest.raises(TypeError):
        m.set_cylindrical(1)
    m.set_cylindrical(True)
    assert m.is_cylindrical()
    assert m.get_x0() == pytest.approx(-0.01) and m.get_y1() == pytest.approx(0.01)
    m.set_direction(-1.0)
    with pytest.raises(ValueError, match="d = nan must be a finite number"):
        m.set_direction(float("nan"))  # no direction: refused, the map keeps its own
    assert m.get_direction() == -1.0
    m.set_z0(0.0005)
    assert m.get_length() == pytest.approx(0.0015)
    m.set_smooth(2.0)  # cylindrical: samples unchanged
    m.set_P_actual(4.0)
    m.set_t0(0.0)
    E, _ = m.get_field_complex(0.0, 0.0, 0.5, 0.0)
    assert E[2] == pytest.approx(2.0)


def test_autophased_cavity_in_a_lattice():
    # a fifth of a lambda/2 TM010 cell: a gap g of uniform Ez on axis; an ultra-relativistic
    # electron on crest gains E0 g sin(omega g / 2) / (omega g / 2)
    lam = 299792458.0 / F_RF  # [m]
    cav = Quolvar.Pillbox_Cavity(np.array([[E0]]), F_RF, lam / 2, 0.2)
    cav.set_odeint_epsabs(1e-8)
    lattice = Quolvar.Lattice()
    lattice.append_ref(cav)
    rf = lattice.get_rf_elements()
    assert len(rf) == 1 and type(rf[0]) is Quolvar.RF_Field
    bunch = Quolvar.Bunch6d(0.51099895, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 1e5]]))
    out = lattice.track(bunch)
    assert cav.t0_is_set()
    g = 0.2 * lam / 2 * 1e3  # [mm]
    x = 2 * math.pi * F_RF / 299792458000.0 * g / 2
    expected = E0 * g / 1e9 * math.sin(x) / x  # [MeV]
    assert out.get_phase_space()[0, 5] - 1e5 == pytest.approx(expected, rel=1e-3)
