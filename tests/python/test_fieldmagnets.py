"""Field-defined magnets and apertures from Python: constructors, accessors and field queries."""
import math

import numpy as np
import pytest

import Quolvar
from conftest import proton_bunch


def raises_with(exc, fn, *args):
    with pytest.raises(exc) as info:
        fn(*args)
    return str(info.value)


@pytest.mark.parametrize("cls,args,first_line", [
    (Quolvar.Solenoid, (1.0, 2.0, 0.1, 0.2), "    Solenoid::Solenoid()"),
    (Quolvar.Coil, (0.2,), "    Coil::Coil()"),
    (Quolvar.Undulator, (0.05, 1.0), "    Undulator::Undulator(double,double,double,double)"),
    (Quolvar.Aperture_1d, (np.zeros(3),), "    Aperture_1d::Aperture_1d(Mesh1d const &,double,double)"),
])
def test_constructor_counts_without_a_candidate_list_the_prototypes(cls, args, first_line):
    text = raises_with(TypeError, cls, *args)
    assert "Possible C/C++ prototypes are:\n" + first_line + "\n" in text


def test_constructor_argument_errors():
    assert raises_with(TypeError, Quolvar.Solenoid, 1.0, 2.0, 0.1, 0.2, 3.5).startswith(
        "in method 'new_Solenoid', argument 5 of type 'int'")
    assert raises_with(TypeError, Quolvar.Aperture_1d, {}, 0.01).startswith(
        "Expected a one-dimensional NumPy array; in method 'new_Aperture_1d', argument 1")
    assert raises_with(OverflowError, Quolvar.BroadbandDielectricStructure,
                       0, 0, 1e-3, 1e-3, 1e-3, 2e-3, 0.0, 2.0, -1).startswith(
        "in method 'new_BroadbandDielectricStructure', argument 9 of type 'size_t'")
    assert raises_with(TypeError, Quolvar.ToroidalHarmonics, "1", 0.5) == \
        "in method 'new_ToroidalHarmonics', argument 1 of type 'double'"


def test_solenoid_states_and_strengths():
    s = Quolvar.Solenoid()
    assert (s.get_length(), s.get_inner_R(), s.get_outer_R(), s.get_KS(1.0)) == (0.0, 0.0, 0.0, 0.0)
    E, B = s.get_field(0.0, 0.0, 0.0, 0.0)
    assert E.shape == (3,) and not B.any()
    s = Quolvar.Solenoid(0.5, 0.2, 0.01, 0.02, 2)
    assert s.get_inner_R() == pytest.approx(0.01) and s.get_outer_R() == pytest.approx(0.02)
    J = s.get_current_density()
    assert J == pytest.approx(0.2 * 0.5 * 795774.715023846 / (10.0 * 0.5))
    s.set_current_density(J)
    assert s.get_KS(299.792458) == pytest.approx(0.2, rel=1e-15)
    s.set_KS(1.0, 299.792458)
    assert s.get_KS(299.792458) == 1.0
    assert Quolvar.Solenoid(1.0, 1.0).get_max_current() == 795774.715023846
    two = Quolvar.Solenoid(2.0)
    two.set_max_current(1000.0)
    assert two.get_KS(299.792458) == pytest.approx(0.0006283185310619188, rel=1e-15)
    assert "    Solenoid::set_R(double,double)\n    Solenoid::set_R(double)\n" in \
        raises_with(TypeError, two.set_R, 1, 2, 3)


def test_solenoid_field_inside_and_beyond_its_extent():
    s = Quolvar.Solenoid(0.5, 1.3, 0.05)
    centre = s.get_field(0.0, 0.0, 250.0, 0.0)[1][2]
    assert centre == pytest.approx(1.3 * 250.0 / math.hypot(50.0, 250.0), rel=1e-6)
    up, down = s.get_field(20.0, 0.0, 100.0, 0.0)[1], s.get_field(20.0, 0.0, 400.0, 0.0)[1]
    assert up[2] == pytest.approx(down[2]) and up[0] == pytest.approx(-down[0])
    # beyond the map the field is the sheet's tail, whose integral is part of B L
    z = -3000.0 - 250.0  # [mm] from the centre
    tail = 1.3 / 2 * ((z + 250.0) / math.hypot(50.0, z + 250.0) - (z - 250.0) / math.hypot(50.0, z - 250.0))
    B = s.get_field(0.0, 0.0, -3000.0, 0.0)[1]
    assert B[2] == pytest.approx(tail, rel=1e-9) and B[0] == 0.0 and B[1] == 0.0


def test_coil_undulator_and_matching_device_fields():
    c = Quolvar.Coil(0.2, 1.5, 0.05)
    assert c.get_R() == pytest.approx(0.05)
    assert c.get_field(0.0, 0.0, 100.0, 0.0)[1][2] == 1.5
    c.set_R_and_current(0.1, 1000.0)
    assert c.get_B0() == pytest.approx(0.006283185307179586, rel=1e-15)
    np.testing.assert_array_equal(c.get_static_Bfield(), np.zeros((3, 1)))
    u = Quolvar.Undulator(0.05, 1.0, 2.55)
    assert u.get_B() == pytest.approx(2 * math.pi / 0.05 / 586.6792055068462, rel=1e-15)
    u.set_static_Efield(1.0, 2.0, 3.0)
    E, B = u.get_field(0.0, 0.0, 12.5, 0.0)
    np.testing.assert_array_equal(E, [1.0, 2.0, 3.0])
    assert B[1] == pytest.approx(0.0, abs=1e-15)  # cos(k z) = 0 a quarter period in
    a = Quolvar.AdiabaticMatchingDevice(0.5, 6.0)
    assert (a.get_mu(), a.get_entrance_aperture(), a.get_exit_aperture()) == (0.0, -0.001, -0.001)
    a.set_entrance_aperture(0.01)
    a.set_exit_aperture(0.01)
    assert np.isnan(a.get_field(10.5, 0.0, 10.0, 0.0)[1]).all()
    assert a.get_field(9.5, 0.0, 10.0, 0.0)[1][2] == pytest.approx(6.0, rel=1e-4)


@pytest.mark.parametrize("R,r,a", [(1.0, 0.6, 0.8), (1.0, 0.0, 1.0), (-1.0, 0.0, -1.0)])
def test_toroidal_focal_distance(R, r, a):
    assert Quolvar.ToroidalHarmonics(R, r).get_a() == pytest.approx(a, rel=1e-15)


def test_toroidal_matrices_are_copies_and_M00_starts_at_zero(capfd):
    t = Quolvar.ToroidalHarmonics(1.0, 0.5)
    assert t.M00 == 0.0 and t.Mcc.shape == (0, 0)
    t.set_Mss(np.arange(5))
    assert t.Mss.shape == (1, 5) and t.Mss.dtype == np.float64
    t.set_Mcs(2.5)
    np.testing.assert_array_equal(t.Mcs, [[2.5]])
    m = t.Mss
    m[0, 0] = 99.0
    assert t.Mss[0, 0] == 0.0 and t.Msc.shape == (0, 0)
    # the attribute setter takes a MatrixNd handle, not an array
    assert raises_with(TypeError, Quolvar._Quolvar.ToroidalHarmonics_Mss_set, t, np.ones((1, 1))) == \
        "in method 'ToroidalHarmonics_Mss_set', argument 2 of type 'MatrixNd'"
    assert t.Mss.shape == (1, 5)
    t.M00 = 1000.0
    B = t.get_field(300.0, 400.0, 20.0, 0.0)[1]
    assert B[2] == pytest.approx(0.0, abs=1e-15)
    assert math.hypot(B[0], B[1]) == pytest.approx(1000.0 / (795.774715023846 * 500.0), rel=1e-12)
    capfd.readouterr()
    with pytest.raises(ValueError, match="the minor radius must not exceed the major radius"):
        Quolvar.ToroidalHarmonics(0.5, 1.0)
    assert "minor radius" in capfd.readouterr().err


def test_aperture_profile():
    a = Quolvar.Aperture_1d(np.array([0.01, 0.004, 0.01]), 0.1)
    assert (a.get_length(), a.get_nz(), a.get_hz()) == (pytest.approx(0.2), 3, pytest.approx(0.1))
    assert not a.get_field(0.0, 6.9, 50.0, 0.0)[1].any()
    assert np.isnan(a.get_field(0.0, 7.0, 50.0, 0.0)[1]).all()
    a.set_z0(0.05)
    assert a.get_length() == pytest.approx(0.15)
    d = Quolvar.Aperture_1d()
    assert (d.get_nz(), d.get_hz(), d.get_z0(), d.get_z1()) == (4, 0.0, 0.0, 0.0)


def test_broadband_slices_from_numpy_meshes():
    b = Quolvar.BroadbandDielectricStructure(-0.001, -0.001, 0.001, 0.001, 0.001, 0.002, 0.0, 2.0, 3, 1.0, 4.0)
    assert (b.get_t0(), b.get_t1(), b.get_dt(), b.get_P_map(), b.get_P_actual()) == (0.0, 2.0, 1.0, 1.0, 4.0)
    zero = np.zeros((3, 3, 3))
    for n in range(3):
        b.set_field_n(n, np.full((3, 3, 3), 10.0 * n), zero, zero, zero, zero, zero)
    assert b.get_field(0.0, 0.0, 1.0, 1.5)[0][0] == pytest.approx(2.0 * 15.0)  # sqrt(4) x mean of slices 1, 2
    assert np.isnan(b.get_field(0.0, 0.0, 1.0, 2.5)[0]).all()
    assert Quolvar.BroadbandDielectricStructure(0, 0, 1e-3, 1e-3, 1e-3, 2e-3, 0.0, 2.0, 3).get_P_map() == 1.0


@pytest.mark.parametrize("nsteps", [1, 10])
def test_solenoid_quarter_turn_in_a_lattice(nsteps):
    s = Quolvar.Solenoid(1.0)
    s.set_KS(math.pi, 1000.0)  # K L = pi/2 for P/Q = 1000 MeV/c
    s.set_nsteps(nsteps)
    lat = Quolvar.Lattice()
    lat.append(s)
    x, xp, y, yp = lat.track(proton_bunch([[1.0]])).get_phase_space("%x %xp %y %yp")[0]
    assert (x, xp, y) == (pytest.approx(0.0, abs=1e-12),) * 3
    assert yp == pytest.approx(math.pi / 2, abs=1e-12)


def test_field_elements_in_a_lattice_lose_particles_outside_their_apertures():
    lat = Quolvar.Lattice()
    lat.append(Quolvar.Aperture_1d(np.array([0.005, 0.002, 0.005]), 0.1))
    out = lat.track(proton_bunch([[1.0], [3.0]]))
    assert out.get_phase_space("%x").shape == (1, 1)


@pytest.mark.parametrize("element", [
    Quolvar.Solenoid(0.1), Quolvar.Coil(), Quolvar.Undulator(0.05, 1.0, 2.0), Quolvar.ToroidalHarmonics(1.0, 0.5),
    Quolvar.AdiabaticMatchingDevice(), Quolvar.Aperture_1d(), Quolvar.ConstantField(0.5),
    Quolvar.BroadbandDielectricStructure(0, 0, 1e-3, 1e-3, 1e-3, 2e-3, 0.0, 2.0, 3)])
def test_elements_come_back_from_a_lattice_as_their_own_class(element):
    lat = Quolvar.Lattice()
    lat.append(element)
    assert type(lat[0]) is type(element)
    assert lat[0].get_length() == element.get_length()
    assert type(element.clone()) is type(element)
