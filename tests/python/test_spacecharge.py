"""Space-charge engines from Python: the default engine, construction, settings with their units,
the cathode mirror forms, assignment, the module variable SC_engine and forces as arrays."""
import math

import numpy as np
import pytest

import Quolvar

PIC_CLASSES = ["SpaceCharge_PIC_FreeSpace", "SpaceCharge_PIC_LongCylinder_T", "SpaceCharge_PIC_HorizontalPlates_T"]
has_bunches = hasattr(Quolvar, "Bunch6dT") and hasattr(Quolvar, "Bunch6d")


def test_default_engine_after_import(fresh_python):
    r = fresh_python("import Quolvar\n"
                     "e = Quolvar.cvar.SC_engine\n"
                     "print(type(e).__name__, isinstance(e, Quolvar.SpaceCharge))\n"
                     "Quolvar.cvar.SC_engine = None\n"
                     "print(Quolvar.cvar.SC_engine)\n", {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["SpaceCharge", "True", "None"]
    assert "error" not in r.stderr


@pytest.mark.parametrize("cls", PIC_CLASSES)
def test_pic_settings_round_trip(cls, capfd):
    e = getattr(Quolvar, cls)(8)
    assert (e.get_smooth(), e.get_mirror_charge_tolerance(), e.get_velocity_slices()) == (0.0, 0.01, 1)
    e.set_velocity_slices(0)
    assert e.get_velocity_slices() == 1
    e.set_velocity_slices(5)
    assert e.get_velocity_slices() == 5
    with pytest.raises(OverflowError, match="argument 2 of type 'size_t'"):
        e.set_velocity_slices(-1)
    with pytest.raises(TypeError, match="argument 2 of type 'size_t'"):
        e.set_velocity_slices(2.0)
    capfd.readouterr()
    for bad in (-1.0, math.inf, math.nan):
        e.set_mirror_charge_tolerance(bad)
        assert e.get_mirror_charge_tolerance() == 0.01
    assert "error: mirror-charge tolerance must be finite and non-negative\n" in capfd.readouterr().err
    e.set_mirror_charge_tolerance(0.0)
    assert e.get_mirror_charge_tolerance() == 0.0
    e.set_smooth(1.5)
    e.set_smooth(math.nan)  # refused, value kept
    assert e.get_smooth() == 1.5


def test_mirror_forms_and_units():
    e = Quolvar.SpaceCharge_PIC_FreeSpace(4, 4, 4)
    m = e.get_mirror()
    assert m.shape == (1, 7) and np.isnan(m[0, :3]).all() and list(m[0, 3:]) == [1, 0, 0, 0]
    e.set_mirror(0.1)  # [m] -> mm
    np.testing.assert_array_equal(e.get_mirror(), [[0, 0, 100, 1, 0, 0, 0]])
    e.set_mirror(0.001, 0.002, 0.003)
    np.testing.assert_allclose(e.get_mirror(), [[1, 2, 3, 1, 0, 0, 0]])
    c, s = math.cos(0.15), math.sin(0.15)
    for angles, q in [((0.3, 0, 0), (c, 0, 0, s)), ((0, 0.3, 0), (c, s, 0, 0)), ((0, 0, 0.3), (c, 0, s, 0))]:
        e.set_mirror(0, 0, 0, *angles)
        np.testing.assert_allclose(e.get_mirror()[0, 3:], q, atol=1e-15)
    saved = e.get_mirror()
    e.set_mirror(0.5)
    e.set_mirror(saved)  # the 7-element form takes get_mirror's array back
    np.testing.assert_array_equal(e.get_mirror(), saved)
    with pytest.raises(TypeError):
        e.set_mirror(1.0, 2.0)


def test_bounded_engines_take_metres():
    pipe = Quolvar.SpaceCharge_PIC_LongCylinder()
    assert pipe.get_aperture() == 1.0
    pipe.set_aperture(0.05)
    assert pipe.get_aperture() == 0.05
    plates = Quolvar.SpaceCharge_PIC_HorizontalPlates(8, 8, 8, 0.004)
    assert plates.get_half_gap() == 0.004
    with pytest.raises(TypeError, match="argument 4 of type 'double'"):
        Quolvar.SpaceCharge_PIC_HorizontalPlates(8, 8, 8, "x")
    p2p = Quolvar.SpaceCharge_P2P()
    assert p2p.get_Dmin() == 1e-9
    p2p.set_Dmin(0.01)
    assert p2p.get_Dmin() == 0.01


def test_assign_and_copy_take_the_settings_not_the_radius():
    src = Quolvar.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    src.set_smooth(2.0)
    src.set_mirror_charge_tolerance(0.5)
    src.set_velocity_slices(4)
    dst = Quolvar.SpaceCharge_PIC_FreeSpace(4)
    same = dst.__assign__(src)
    for e in (dst, same, Quolvar.SpaceCharge_PIC_FreeSpace(src)):
        assert (e.get_smooth(), e.get_mirror_charge_tolerance(), e.get_velocity_slices()) == (2.0, 0.5, 4)
    pipe = Quolvar.SpaceCharge_PIC_LongCylinder(4, 4, 4, 0.03)
    pipe.__assign__(Quolvar.SpaceCharge_PIC_LongCylinder_T(4))
    assert pipe.get_aperture() == 0.03
    with pytest.raises(TypeError, match="invalid null reference"):
        Quolvar.SpaceCharge_PIC_FreeSpace(None)


def test_module_variable_shares_the_engine():
    saved = Quolvar.cvar.SC_engine
    try:
        e = Quolvar.SpaceCharge_P2P()
        Quolvar.cvar.SC_engine = e
        e.set_Dmin(0.25)  # the installed engine is the same object
        assert Quolvar.cvar.SC_engine is not None
        Quolvar.cvar.SC_engine = None
        assert Quolvar.cvar.SC_engine is None
        with pytest.raises(TypeError, match="in variable 'Quolvar::SC_engine'"):
            Quolvar.cvar.SC_engine = 3
    finally:
        Quolvar.cvar.SC_engine = saved


@pytest.mark.skipif(not has_bunches, reason="bunch classes not in this build")
@pytest.mark.parametrize("engine", [lambda: Quolvar.SpaceCharge_P2P(), lambda: Quolvar.SpaceCharge_PIC_FreeSpace(16),
                                    lambda: Quolvar.cvar.SC_engine])
def test_forces_as_arrays(engine):
    # Two protons at rest 1 mm apart along x repel: rows (-K, 0, 0) and (+K, 0, 0) for the pair
    # engine; every engine gives an (N, 3) array with opposite x forces.
    K = 1.439964485044516e-9
    X = np.array([[-0.5, 0, 0, 0, 0, 0], [0.5, 0, 0, 0, 0, 0]], dtype=float)
    b = Quolvar.Bunch6dT(Quolvar.protonmass, 2.0, 1.0, X)
    F = engine().compute_force(b)
    assert F.shape == (2, 3)
    assert F[0, 0] < 0 < F[1, 0]
    if isinstance(engine(), Quolvar.SpaceCharge_P2P):
        np.testing.assert_allclose(F[:, 0], [-K, K], rtol=1e-12)
    assert engine().compute_force(Quolvar.Bunch6dT(Quolvar.protonmass, 0.0, 1.0, np.zeros((0, 6)))).shape[0] == 0
