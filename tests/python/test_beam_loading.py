"""Beam loading from Python: constructor dispatch and its error texts, the field solutions and
their tables as arrays, the power waveform conversions, the compute_force dispatch of both
effects, forces as arrays through CollectiveEffect.compute_force, and the standing-wave effect
built on an RF field map; the example's numbers."""
import math
import re

import numpy as np
import pytest

import Quolvar as Q
from conftest import run_example_in

F_RF = 2.99792458e9  # [Hz], wavelength 100 mm
PA = 2 * math.pi / 3
ME = Q.electronmass
ADDITIONAL = "\nAdditional information:\n"


def overloads(function, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n"
            % function + "".join("    %s\n" % p for p in prototypes))


BL_OVERLOADS = overloads("new_BeamLoading", *(
    "BeamLoading::BeamLoading(size_t,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &%s)" % a for a in
    (",size_t", "", ",double,double,double,size_t", ",double,double,double")))
STEADY_OVERLOADS = overloads("BeamLoading_solve_pde_steady",
                             "BeamLoading::solve_pde_steady(double const,double const,double const)",
                             "BeamLoading::solve_pde_steady(double const,double const)")
TRANSIENT_OVERLOADS = overloads("BeamLoading_solve_pde_transient",
                                "BeamLoading::solve_pde_transient(double const,double const,size_t const,double const)",
                                "BeamLoading::solve_pde_transient(double const,double const,size_t const)")


def force_overloads(cls):
    return overloads("%s_compute_force" % cls, *("%s::compute_force(%s)" % (cls, a) for a in (
        "MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &",
        "MatrixNd &,Bunch6d const &,double,double",
        "MatrixNd &,Bunch6dT const &,double",
        "std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &",
        "std::valarray< MatrixNd > &,Beam const &,double,double",
        "std::valarray< MatrixNd > &,BeamT const &,double")))


def profiles(n=1):
    return np.full(n, 1e4), np.full(n, 5e3), np.full(n, 0.02)


def tw(ncells=10, *extra):
    return Q.BeamLoading(ncells, F_RF, PA, *profiles(), *extra)


def electrons(ts, population=1e9):
    X = np.zeros((len(ts), 6))
    X[:, 4] = ts
    X[:, 5] = 100.0
    return Q.Bunch6d(ME, population, -1.0, X)


def cell_field(bl, ncells):
    """A standing-wave structure starting at mid-cell: |Ez| peaks at whole cells (grid nodes)."""
    sw = Q.SW_Structure(1e7, F_RF, bl.get_Lcell(), -float(ncells + 1))
    return sw


# [V/(m pC)] the gradient just behind a charge, omega (R/Q) / (2 (1 - vg)), vg = 0.02
W0 = 0.5 * (2 * math.pi / 100.0) * 1e3 * 299792458.0 * 5e3 * 1e-12 / 0.98


# --- constructors (flat function new_BeamLoading) -------------------------------------------

def test_default_bin_count_and_steady_forms():
    a, b = tw(10), tw(10, 16)
    assert np.array_equal(a.get_wake_function(), b.get_wake_function())
    c, d = tw(10, 1e9, 1.0, 3e9), tw(10, 1e9, 1.0, 3e9, 16)
    assert np.array_equal(c.get_G_steady(), d.get_G_steady())
    I = 1e9 / 6241509074460762607.776 * 3e9  # d1 d2 / C d3 [A]
    a.solve_pde_steady(I, 1.0)
    assert np.allclose(a.get_G_steady(), c.get_G_steady(), rtol=1e-12, atol=0)


CTOR_ERRORS = [
    (lambda: tw(10, 1.0, 2.0), TypeError, BL_OVERLOADS, True),
    (lambda: tw(10, 1.0, 2.0, 3.0, 16, 5), TypeError,
     "new_BeamLoading expected at most 10 arguments, got 11" + ADDITIONAL + BL_OVERLOADS, True),
    (lambda: Q.BeamLoading(-1, F_RF, PA, *profiles()), OverflowError,
     "in method 'new_BeamLoading', argument 1 of type 'size_t'", True),
    (lambda: Q.BeamLoading(2.0, F_RF, PA, *profiles()), TypeError,
     "in method 'new_BeamLoading', argument 1 of type 'size_t'" + ADDITIONAL + BL_OVERLOADS, True),
    (lambda: Q.BeamLoading(3, F_RF, PA, {}, np.ones(1), np.ones(1)), TypeError,
     "Expected a one-dimensional NumPy array; in method 'new_BeamLoading', argument 4 (Q)" + ADDITIONAL
     + BL_OVERLOADS, True),
]


@pytest.mark.parametrize("call, error, text, exact", CTOR_ERRORS)
def test_constructor_dispatch_errors(call, error, text, exact):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("ncells", [2**40, 2**62, 2**63, 2**64 - 1])
def test_cell_counts_beyond_memory_are_refused_before_allocation(ncells):
    # Five z nodes per cell: the node count would overflow or exceed any memory; the refusal
    # names the argument and comes before anything is allocated (no crash, no abort).
    with pytest.raises(MemoryError) as info:
        tw(ncells)
    assert str(info.value).startswith("BeamLoading: 'Ncells' = %d is too large" % ncells)


@pytest.mark.parametrize("n", [2**62, 2**63, 2**64 - 1])
def test_bin_parameters_beyond_memory_are_refused(n):
    # (the power of two above n would overflow; it was an endless loop)
    with pytest.raises(MemoryError) as info:
        tw(10, n)
    assert str(info.value).startswith("BeamLoading: 'n' = %d is too large" % n)


def test_two_dimensional_profile_gives_numpy_error():
    with pytest.raises(ValueError) as info:
        Q.BeamLoading(3, F_RF, PA, np.ones((2, 2)), np.ones(1), np.ones(1))
    assert "Additional information" not in str(info.value)


@pytest.mark.parametrize("args, line", [
    ((0, F_RF, PA) + profiles(), "BeamLoading requires positive Ncells, frequency, and phase advance."),
    ((3, F_RF, PA, np.ones(2), np.ones(1), np.ones(1)),
     "BeamLoading structure meshes must be non-empty and have the same size."),
    ((3, F_RF, PA, np.zeros(0), np.zeros(0), np.zeros(0)),
     "BeamLoading structure meshes must be non-empty and have the same size."),
    ((3, F_RF, PA, np.full(1, 1e4), np.full(1, 5e3), np.full(1, -0.01)),
     "BeamLoading requires non-negative group velocity and positive Q and R/Q."),
    ((3, F_RF, PA, np.full(2, 1e4), np.full(2, 5e3), np.array([0.02, 0.0])),
     "BeamLoading group velocity must be either zero everywhere (SW) or positive everywhere (TW)."),
])
def test_library_refusals_raise_value_error_with_both_lines(args, line, capfd):
    with pytest.raises(ValueError) as info:
        Q.BeamLoading(*args)
    assert str(info.value) == line
    err = capfd.readouterr().err
    assert "error: %s\n" % line in err
    assert "error: something went wrong initializing the beam loading field.\n" in err


# --- methods, tables and conversions ----------------------------------------------------------

def test_accessors_units_and_shapes():
    bl = Q.BeamLoading(10, F_RF, math.pi / 2, *profiles())  # 25 mm cells
    assert bl.get_dt() == pytest.approx(5.0, rel=1e-15)  # [mm] (pi/2) / (2 pi f / c) / 5
    assert bl.get_Lcell() == pytest.approx(0.025, rel=1e-15)
    bl.set_z0(0.5)
    assert bl.get_z0() == 0.5 and bl.get_z1() == pytest.approx(0.75, rel=1e-15)
    assert bl.get_vg().shape == (51, 1) and bl.get_Q().shape == (51, 1)
    assert bl.get_r_Q().shape == (51, 1) and bl.get_dr_Q().shape == (51, 1)
    assert bl.get_G().shape == (4, 4) and bl.get_G_unloaded().shape == (4, 4)
    assert bl.get_G_steady().shape == (4,)
    assert bl.get_wake_function().ndim == 1
    assert bl.get_wake_function()[0] == pytest.approx(W0, rel=1e-12)
    assert math.isclose(bl.get_tfill(), 250.0 / 0.02, rel_tol=1e-9)


def test_solver_defaults_and_overload_texts():
    a, b = tw(), tw()
    a.solve_pde_steady(0.3, 2.0)
    b.solve_pde_steady(0.3, 2.0, 1.0)
    assert np.array_equal(a.get_G_steady(), b.get_G_steady())
    a.solve_pde_transient(1e7, 1e9, 5)
    b.solve_pde_transient(1e7, 1e9, 5, 1.0)
    assert np.array_equal(a.get_G(), b.get_G()) and a.get_G().ndim == 2
    with pytest.raises(TypeError) as info:
        a.solve_pde_steady("x", 1.0)
    assert str(info.value) == "in method 'BeamLoading_solve_pde_steady', argument 2 of type 'double'" + \
        ADDITIONAL + STEADY_OVERLOADS
    with pytest.raises(OverflowError) as info:
        a.solve_pde_transient(1.0, 1.0, -1)
    assert str(info.value) == "in method 'BeamLoading_solve_pde_transient', argument 4 of type 'size_t'"
    with pytest.raises(TypeError) as info:
        a.solve_pde_transient(1.0, 1.0)
    assert str(info.value) == TRANSIENT_OVERLOADS
    with pytest.raises(ValueError, match="Transient beam loading requires positive bunch frequency"):
        a.solve_pde_transient(1.0, 0.0, 3)


def test_power_waveform_as_array_number_or_refused_list():
    field = cell_field(tw(), 10)
    results = []
    for power in (np.full((2, 3), 4e6), np.full(6, 4e6), 4e6):
        bl = tw()
        bl.set_unloaded_gradient(power, 50.0, 0.0, field)
        results.append(bl.get_G_unloaded())
    assert np.array_equal(results[0], results[1])
    # A single sample: the entrance holds sqrt(omega r_Q P / vg) at every time node.
    G0 = math.sqrt(2 * math.pi / 100.0 * 1e3 * 5e3 * 4e6 / 0.02)
    assert results[2][0, :] == pytest.approx(G0, rel=1e-12)
    assert results[2].shape[1] < results[0].shape[1]
    with pytest.raises(TypeError) as info:
        tw().set_unloaded_gradient({}, 50.0, 0.0, field)
    assert str(info.value) == ("expected a vector (numbers in an array, list or tuple of shape (n,), (n, 1) or (1, n)) "
                               "or a real number; in method 'BeamLoading_set_unloaded_gradient', argument 2 (power)")
    bl = tw()
    bl.set_unloaded_gradient([[4e6] * 3] * 2, 50.0, 0.0, field)  # a list is an array
    assert np.array_equal(bl.get_G_unloaded(), results[0])
    with pytest.raises(TypeError) as info:
        tw().set_unloaded_gradient(4e6, 50.0, 0.0, None)
    assert str(info.value) == ("invalid null reference in method 'BeamLoading_set_unloaded_gradient', argument 5 of "
                               "type 'RF_Field const &'")
    with pytest.raises(ValueError, match="input power waveform must be non-empty"):
        tw().set_unloaded_gradient(np.zeros(0), 50.0, 0.0, field)


def test_early_injection_detects_cells():
    bl = tw()
    field = cell_field(bl, 10)
    bl.set_z0(3.0)
    bl.set_early_injection(100.0, field)
    assert bl.get_z0() == pytest.approx(bl.get_Lcell(), rel=1e-9)  # first peak, one cell in
    assert bl.get_G_unloaded().shape[0] == 51
    assert field.get_t0() == 0.0  # the reference time was unset and is unset again
    with pytest.raises(TypeError) as info:
        bl.set_early_injection(1.0)
    assert str(info.value) == "BeamLoading_set_early_injection expected 3 arguments, got 2"
    with pytest.raises(ValueError, match="unable to detect cells in fieldmap."):
        bl.set_early_injection(1.0, Q.SW_Structure())


def test_short_range_switch_and_forces_as_arrays():
    bl = tw()
    bunch = electrons([0.0])
    F, created = Q.CollectiveEffect.compute_force(bl, bunch, 0.0, 0.0)
    assert F.shape == (1, 3) and created.size() == 0
    q = -1.0 * 1e9 / Q.pC  # [pC]
    assert F[0, 2] == pytest.approx(-(-1.0) * q * W0 / 2 * 1e-6, rel=1e-12)
    bl.disable_short_range()
    assert not Q.CollectiveEffect.compute_force(bl, bunch, 0.0, 0.0)[0].any()
    bl.enable_short_range()
    assert Q.CollectiveEffect.compute_force(bl, bunch, 0.0, 0.0)[0][0, 2] == F[0, 2]
    # An element keeps the clone made when the effect was attached, as its own class.
    d = Q.Drift(1.0)
    d.add_collective_effect(bl)
    assert type(d.get_collective_effects()[0]).__name__ == "BeamLoading"


@pytest.mark.parametrize("cls", ["BeamLoading", "BeamLoadingSW"])
def test_compute_force_dispatch_errors(cls, sw_effect):
    effect = tw() if cls == "BeamLoading" else sw_effect
    bunch = electrons([0.0, 1.0])
    with pytest.raises(TypeError) as info:
        effect.compute_force(bunch, 0.0, 0.0)
    assert str(info.value) == ("in method '%s_compute_force', argument 2 of type 'std::valarray< MatrixNd > &'"
                               % cls + ADDITIONAL + force_overloads(cls))
    with pytest.raises(TypeError) as info:
        effect.compute_force(bunch, 0.0)
    assert str(info.value) == force_overloads(cls)
    with pytest.raises(TypeError) as info:
        effect.compute_force(np.zeros((2, 3)), bunch, 0.0, 0.0)
    assert str(info.value).startswith("in method '%s_compute_force', argument 2 of type 'MatrixNd &'" % cls)


# --- standing wave on an RF field map ------------------------------------------------------------

@pytest.fixture(scope="module")
def sw_map():
    f = 1.2e10
    L = 299792458.0 / f / 2  # [m] half wavelength
    m = Q.RF_FieldMap_1d(np.full(11, 2e8, complex), 2 * L / 10, 2 * L, f, 1.0)
    m.set_t0(0.0)
    return m


@pytest.fixture(scope="module")
def sw_effect(sw_map):
    return Q.BeamLoadingSW(sw_map, 1e4, 3000.0, 2.0, ME, -1.0, 0.5)


def test_standing_wave_effect(sw_effect, sw_map, capfd):
    e = sw_effect
    assert e.get_TT1().shape == (21, 21, 21) and e.get_TT2().shape == (21, 21, 21)
    assert e.get_tinj() == pytest.approx(0.5 * e.get_tfill(), rel=1e-15)
    assert e.get_tfill() == pytest.approx(2e4 / (2 * math.pi * 1.2e10 / 2.99792458e11), rel=1e-12)
    assert e.get_Lcell() == pytest.approx(299792458.0 / 1.2e10 / 2, rel=1e-12)
    assert ((e.get_TT1() >= 0) & (e.get_TT1() <= 1)).all()
    # The s-based forms are refused: a line on the error stream, and an exception.
    with pytest.raises(RuntimeError, match="BeamLoadingSW for Bunch6d is not available"):
        Q.CollectiveEffect.compute_force(e, electrons([0.0, 1.0]), 0.0, 0.0)
    assert "error: BeamLoadingSW for Bunch6d is not available.\n" in capfd.readouterr().err
    d = Q.Drift(1.0)
    d.add_collective_effect(e)
    assert type(d.get_collective_effects()[0]).__name__ == "BeamLoadingSW"


def test_standing_wave_forces_through_the_field_element(sw_effect, sw_map):
    # The element binds its clone of the effect; the first full call gives every particle in the
    # structure -q f_inj Ez / 1e6 (f_inj = exp(-0.5)). Two whole cells: cell 0 is a full cell,
    # so the last cell length (L, 2L) still belongs to the structure.
    sw_map.add_collective_effect(sw_effect)
    bound = sw_map.get_collective_effects()[-1]
    L = sw_effect.get_Lcell() * 1e3  # [mm]
    X = np.zeros((3, 6))
    X[:, 4] = [0.4 * L, 1.5 * L, 2.5 * L]
    X[:, 5] = 50.0
    F, _ = Q.CollectiveEffect.compute_force(bound, Q.Bunch6dT(ME, 1e6, -1.0, X), 1.0)
    expected = math.exp(-0.5) * 2e8 * 1e-6  # [MeV/m], q = -1
    assert F[0, 2] == pytest.approx(expected, rel=1e-12)
    assert F[1, 2] == pytest.approx(expected, rel=1e-12)
    assert F[2, 2] == 0.0 and not F[:, :2].any()
    # Without an element the full call has no field to read.
    with pytest.raises(RuntimeError, match="no longer exists"):
        Q.CollectiveEffect.compute_force(sw_effect, Q.Bunch6dT(ME, 1e6, -1.0, X), 1.0)


def test_standing_wave_constructor_errors(sw_map, capfd):
    with pytest.raises(TypeError) as info:
        Q._Quolvar.new_BeamLoadingSW(sw_map, 1.0, 2.0, 3.0, 4.0, 5.0)
    assert str(info.value) == "new_BeamLoadingSW expected 7 arguments, got 6"
    with pytest.raises(TypeError) as info:
        Q.BeamLoadingSW(None, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0)
    assert str(info.value) == "invalid null reference in method 'new_BeamLoadingSW', argument 1 of type 'RF_Field const &'"
    with pytest.raises(TypeError) as info:
        Q.BeamLoadingSW(sw_map, 1.0, "x", 3.0, 4.0, 5.0, 6.0)
    assert str(info.value) == "in method 'new_BeamLoadingSW', argument 3 of type 'double'"
    with pytest.raises(ValueError, match="BeamLoadingSW requires positive frequency"):
        Q.BeamLoadingSW(sw_map, 1e4, 3000.0, 2.0, ME, 0.0, 0.5)
    assert "error: BeamLoadingSW requires positive frequency, Q, R/Q, cell count, mass, and injection fraction, " \
           "and nonzero charge. Failed: the charge is 0 e.\n" in capfd.readouterr().err


# --- the example ---------------------------------------------------------------------------------

def test_example_beam_loading(tmp_path):
    r = run_example_in("beam_loading", tmp_path)
    # the wake summed over an on-crest train gives the mean steady-state gradient (both from the
    # same gradient equation; the sum's half-node start leaves 2e-4), and the transient of the
    # train settles to it
    m = re.search(r"mean steady-state gradient (\S+) kV/m, wake summed over the train (\S+) kV/m, "
                  r"transient once full (\S+) kV/m", r.stdout)
    assert m, r.stdout
    steady, wake, transient = (float(m.group(i)) for i in (1, 2, 3))
    assert abs(wake / steady - 1.0) < 2e-3 and abs(transient / steady - 1.0) < 0.02
    # a short bunch: mean wake potential q W0 / 2 (fundamental theorem of beam loading)
    m = re.search(r"mean wake potential (\S+) MV/m, q W0 / 2 = (\S+) MV/m", r.stdout)
    assert m, r.stdout
    assert abs(float(m.group(1)) / float(m.group(2)) - 1.0) < 0.01
    assert (tmp_path / "beam_loading.png").stat().st_size > 10000
