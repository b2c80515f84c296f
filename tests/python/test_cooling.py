"""Electron plasma and electron cooler from Python: the plasma's properties and point queries,
the mesh setters and their texts, the self fields as two elements, the null cell, and tracking
ions through a cooler. The cooling-force tables are filled once for this module (default
temperatures of a cooler) by the fixture `filled`; no test fills its own."""
import math

import numpy as np
import pytest

import _Quolvar as F
import Quolvar as Q
from conftest import proton_bunch

ME = 0.51099895
INV_EC = 20819434167.55394  # 1/(e c): density [m^-3] times beta -> current density [A/m^2]
MESH_ROWS = ("(size_t,size_t,size_t,double,double,double,double)",
             "(size_t,MatrixNd const &,MatrixNd const &,MatrixNd const &,MatrixNd const &)",
             "(Mesh3d const &,Mesh3d const &,Mesh3d const &,Mesh3d const &)")


def overloads(function, cls, method, rows):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n"
            "  Possible C/C++ prototypes are:\n" % function + "".join("    %s::%s%s\n" % (cls, method, r) for r in rows))


PLASMA_OVERLOADS = overloads("Plasma_set_plasma_mesh", "Plasma", "set_plasma_mesh", MESH_ROWS)
COOLER_OVERLOADS = overloads("ElectronCooler_set_electron_mesh", "ElectronCooler", "set_electron_mesh", MESH_ROWS)


@pytest.fixture(scope="module")
def filled():
    """A cooler with the default temperatures whose tables are in the process-wide cache."""
    cooler = Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.0)
    cooler.compute_cooling_force()
    return cooler


# --- properties and point queries ------------------------------------------------------------

def test_plasma_properties():
    p = Q.Plasma(1.0, 0.01, 0.02, 1e14, 0.0, 0.04, 1.7e-4)
    assert p.get_area() == 6.283185307179586e-4
    assert p.get_temperature() == pytest.approx((2 * 0.04 + 1.7e-4) / 3, rel=1e-13)
    p.set_mass(2 * ME)
    assert p.get_temperature() == pytest.approx(2 * (2 * 0.04 + 1.7e-4) / 3, rel=1e-13)
    assert (p.get_rx(), p.get_ry(), p.get_mass(), p.get_Q()) == (0.01, 0.02, 2 * ME, -1.0)
    p.set_length(2.0)
    assert p.get_length() == 2.0 and p.get_density_mesh().shape == (4, 4, 4)
    with pytest.raises(OverflowError, match=r"^in method 'Plasma_set_nsteps', argument 2 of type 'int'$"):
        F.Plasma_set_nsteps(p, 2 ** 31)
    with pytest.raises(TypeError, match=r"^in method 'Plasma_set_nsteps', argument 2 of type 'int'$"):
        F.Plasma_set_nsteps(p, 3.0)
    with pytest.raises(TypeError, match=r"^in method 'Plasma_set_mass', argument 2 of type 'double'$"):
        F.Plasma_set_mass(p, "heavy")


def test_new_plasma_forms():
    p = Q.Plasma()
    assert (p.get_length(), p.get_rx(), p.get_density(0, 0, 0)) == (0.0, 0.0, 0.0)
    p = Q.Plasma(1.0, 0.01, 0.01)
    assert (p.get_length(), p.get_rx(), p.get_temperature()) == (1.0, 0.01, 0.0)
    with pytest.raises(TypeError, match=r"^in method 'new_Plasma', argument 2 of type 'double'\nAdditional"):
        Q.Plasma(1.0, "wide")


def test_radii_and_the_elliptic_cross_section():
    p = Q.Plasma(1.0, 0.1, 0.1, 1e14)
    p.set_radii(0.01, 0.02)
    assert (p.get_rx(), p.get_ry()) == (0.01, 0.02)
    assert p.is_point_inside_area(9.9, 0.0)
    assert not any(p.is_point_inside_area(x, y) for x, y in ((10.0, 0.0), (0.0, 20.0), (8.0, 13.0)))


def test_point_queries():
    rest = Q.Plasma(1.0, 0.01, 0.01, 1e14, 0.0, 0.1, 0.1)
    for v in (rest.get_velocity(0, 0, 500), rest.get_current_density(0, 0, 500)):
        assert v.shape == (3, 1) and not v.any()
    # Debye length sqrt(eps0 kT / (n e^2)) with T = Tr = Tl (CODATA eps0 and e)
    lam = math.sqrt(8.8541878128e-12 * 0.1 / (1e14 * 1.602176634e-19))
    assert rest.get_debye_length(0, 0, 500) == pytest.approx(lam, rel=1e-6)
    assert rest.get_plasma_parameter(0, 0, 500) == pytest.approx(1e14 * lam ** 3, rel=3e-6)
    # outside the mesh: no electrons
    assert rest.get_density(0, 0, 2000) == 0.0
    assert math.isinf(rest.get_debye_length(0, 0, 2000)) and math.isnan(rest.get_plasma_parameter(0, 0, 2000))
    # a moving cell: J = n Q beta / (1/(e c)), and the cooler's current is J times the area
    c = Q.ElectronCooler(1.0, 0.01, 0.02, 2e14, 0.3)
    J = c.get_current_density(1.0, -2.0, 300.0)
    assert J[0, 0] == 0.0 and J[2, 0] == pytest.approx(-2e14 * 0.3 / INV_EC, rel=1e-12)
    assert np.allclose(c.get_current(1.0, -2.0, 300.0), J * math.pi * 10.0 * 20.0 / 1e6, rtol=1e-14, atol=0)
    c.set_static_Bfield(0.0, 0.0, 0.5)
    assert np.array_equal(F.Plasma_get_static_Bfield(c), [[0.0], [0.0], [0.5]])


def test_null_cell_access():
    cell = F.Plasma_null_cell_get()
    assert F.Plasma_null_cell_set(cell) is None
    with pytest.raises(TypeError, match=r"^in variable 'Plasma::null_cell' of type 'Plasma::Cell'$"):
        F.Plasma_null_cell_set(Q.Plasma())
    with pytest.raises(TypeError, match=r"^invalid null reference in variable 'Plasma::null_cell' of type 'Plasma::Cell'$"):
        F.Plasma_null_cell_set(None)


def test_momentum_meshes_cannot_come_from_python():
    p = Q.Plasma(1.0, 0.01, 0.01, 1e14)
    for name in ("dt", "dS"):
        fn = getattr(F, "Plasma_apply_momentum_through_" + name)
        with pytest.raises(TypeError, match=r"^in method 'Plasma_apply_momentum_through_%s', argument 2 of type "
                                            r"'TMesh3d< StaticVector< 3 > > const &'$" % name):
            fn(p, np.zeros((4, 4, 4)), 1.0)
        with pytest.raises(TypeError, match=r"^invalid null reference in method"):
            fn(p, None, 1.0)


def test_refused_inputs_change_nothing(capfd):
    p = Q.Plasma(1.0, 0.01, 0.01, 1e14, 0.1)
    with pytest.raises(ValueError, match="needs at least one node along z"):
        p.set_nsteps(0)
    with pytest.raises(ValueError, match="electron speeds must be below c"):
        p.set_plasma_mesh(5, 5, 5, 1e14, 0.0, 0.0, 1.0)  # the speed of light
    p.set_temperature(-1.0, 0.1)  # taken; the spreads are refused where they are used
    err = capfd.readouterr().err
    assert err.count("error: ") == 2
    assert p.get_density_mesh().shape == (4, 4, 4)
    assert math.isnan(p.get_D_ele_r())


# --- mesh setters ------------------------------------------------------------------------------

def test_mesh_setter_forms():
    p = Q.Plasma(1.0, 0.01, 0.01, 0.0)
    p.set_plasma_mesh(10, 12, 5, 3e14, 0.0, 0.0, 0.1)
    assert p.get_density_mesh().shape == (10, 12, 5) and (p.get_density_mesh() == 3e14).all()
    assert p.get_velocity(0, 0, 500)[2, 0] == pytest.approx(0.1, rel=1e-14)
    p.set_plasma_mesh(0, 3, 3, 1e14, 0.0, 0.0, 0.0)
    assert p.get_density_mesh().shape == (0, 3, 3)
    p.set_plasma_mesh(20, np.arange(7.0), np.zeros(7), np.zeros(7), np.zeros(7))
    assert p.get_density_mesh().shape == (1, 7, 20)
    p.set_plasma_mesh(20, 1e14, 0.0, 0.0, 0.0)
    assert p.get_density_mesh().shape == (1, 1, 20)


def test_mesh_setters_on_a_cooler_and_their_texts(capfd):
    c = Q.ElectronCooler()
    assert (c.get_length(), c.get_rx(), c.get_ry(), c.get_density(0, 0, 0)) == (0.0, 0.0, 0.0, 0.0)
    arrays = [np.full((6, 6, 9), 1e14)] + [np.zeros((6, 6, 9))] * 3
    c.set_electron_mesh(*arrays)
    assert c.get_nsteps() == 9
    F.Plasma_set_plasma_mesh(c, np.ones((2, 2, 4)), *[np.zeros((2, 2, 4))] * 3)
    assert c.get_nsteps() == 9 and c.get_density_mesh().shape == (2, 2, 4)
    # unequal 3-d arrays: nsteps is still set, the mesh stays
    with pytest.raises(ValueError, match="must have equal size"):
        c.set_electron_mesh(np.ones((3, 3, 7)), np.zeros((3, 3, 7)), np.zeros((3, 4, 7)), np.zeros((3, 3, 7)))
    assert capfd.readouterr().err == "error: the input 3d meshes for Plasma::set_plasma_mesh() must have equal size\n"
    assert c.get_nsteps() == 7 and c.get_density_mesh().shape == (2, 2, 4)
    with pytest.raises(ValueError, match="must have equal size"):
        c.set_plasma_mesh(4, np.ones((3, 4)), np.zeros((3, 5)), np.zeros((3, 4)), np.zeros((3, 4)))
    assert capfd.readouterr().err == "error: the input matrices for Plasma::set_plasma_mesh() must have equal size\n"
    with pytest.raises(TypeError) as e:
        F.Plasma_set_plasma_mesh(c, "n", np.zeros((2, 2, 2)), np.zeros((2, 2, 2)), np.zeros((2, 2, 2)))
    assert str(e.value) == ("Expected a three-dimensional NumPy array; in method 'Plasma_set_plasma_mesh', argument 2 "
                            "(density)\nAdditional information:\n" + PLASMA_OVERLOADS)
    with pytest.raises(ValueError):
        F.Plasma_set_plasma_mesh(c, np.zeros((2, 2)), np.zeros((2, 2, 2)), np.zeros((2, 2, 2)), np.zeros((2, 2, 2)))
    with pytest.raises(TypeError) as e:
        F.Plasma_set_plasma_mesh(c, 1, 2, 3, 4, 5, 6)
    assert str(e.value) == PLASMA_OVERLOADS
    with pytest.raises(TypeError) as e:
        F.ElectronCooler_set_electron_mesh(Q.Plasma(), 2, 2, 2, 1.0, 0.0, 0.0, 0.0)
    assert str(e.value) == ("in method 'ElectronCooler_set_electron_mesh', argument 1 of type 'ElectronCooler *'\n"
                            "Additional information:\n" + COOLER_OVERLOADS)
    with pytest.raises(OverflowError, match=r"^in method 'ElectronCooler_set_electron_mesh', argument 2 of type 'size_t'$"):
        F.ElectronCooler_set_electron_mesh(c, -1, 2, 2, 1.0, 0.0, 0.0, 0.0)
    c2 = Q.ElectronCooler(2.0, 0.01)
    assert (c2.get_length(), c2.get_rx(), c2.get_ry(), c2.get_density(0, 0, 0)) == (2.0, 0.01, 0.0, 0.0)


def test_self_fields_are_two_elements():
    c = Q.ElectronCooler(0.02, 0.01, 0.01, 1e15, 0.2)
    c.set_electron_mesh(9, 9, 9, 1e15, 0.0, 0.0, 0.2)
    fields = F.Plasma_get_self_fields(c)
    assert len(fields) == 2 and all(type(f) is Q.Element for f in fields)
    E, B = fields
    e1 = E.get_field(3.0, 2.0, 10.0, 0.0)[0].copy()
    b1 = B.get_field(3.0, 2.0, 10.0, 0.0)[1].copy()
    # a negative charge: the field points inwards; the current along z turns B about the axis
    assert e1[0] < 0 < np.linalg.norm(b1)
    # B = V x E / c^2 (V = 0.2 c along z)
    assert b1[0] == pytest.approx(-0.2 * e1[1] / 299792458.0, rel=1e-9)
    c.set_electron_mesh(9, 9, 9, 0.0, 0.0, 0.0, 0.0)
    assert np.array_equal(E.get_field(3.0, 2.0, 10.0, 0.0)[0], e1)
    with pytest.raises(TypeError, match=r"^in method 'Plasma_get_self_fields', argument 1 of type 'Plasma const \*'$"):
        F.Plasma_get_self_fields(Q.Drift(1.0))


def test_plasma_dynamics_from_python():
    p = Q.Plasma(0.1, 0.01, 0.01, 0.0)
    n = np.zeros((4, 4, 101))
    n[:, :, :] = 1e14 * np.exp(-((np.arange(101) - 40.0) / 6.0) ** 2)
    p.set_plasma_mesh(n, np.zeros_like(n), np.zeros_like(n), np.full_like(n, 0.05))
    z = np.arange(101.0)
    centroid = lambda: (p.get_density_mesh()[1, 1] * z).sum() / p.get_density_mesh()[1, 1].sum()
    before = centroid()
    p.advect(200.0)  # 10 mm at 0.05 c
    assert centroid() - before == pytest.approx(10.0, rel=0.01)
    dens = p.get_density_mesh().copy()
    p.project()
    assert np.array_equal(p.get_density_mesh(), dens)


# --- the cooler ----------------------------------------------------------------------------------

def test_cooler_defaults_and_shared_tables(filled, capfd):
    assert filled.get_D_ele_r() == pytest.approx(math.sqrt(0.04e-6 / ME), rel=1e-15)
    assert filled.get_D_ele_l() == pytest.approx(math.sqrt(1.7e-10 / ME), rel=1e-15)
    capfd.readouterr()
    other = Q.ElectronCooler(0.5, 0.02, 0.02, 1e13)
    other.compute_cooling_force()  # the same temperatures: found in the cache
    out, err = capfd.readouterr()
    assert "pre-computing" not in out + err


def test_tracking_cools_a_proton_beam(filled):
    c = Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.0)
    c.set_nsteps(5)
    assert c.get_nsteps() == 5 and c.get_density_mesh().shape == (4, 4, 5)
    lat = Q.Lattice()
    lat.append(c)
    assert type(c.clone()) is Q.ElectronCooler  # results typed Element come back as coolers
    out = lat.track(proton_bunch([[1.0], [0.0, 0.0, -2.0], [15.0]], Pc=20.0))
    Pc = out.get_phase_space("%Pc")[:, 0]
    assert Pc[0] < 20.0 and Pc[1] < 20.0  # slowed down by the electrons at rest
    assert Pc[2] == 20.0                  # outside the electrons: only the (zero) field acts
    assert out.get_S() == pytest.approx(1.0)


def test_backward_tracking_is_refused(filled, capfd):
    lat = Q.Lattice()
    lat.append(Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.0))
    b = proton_bunch([[1.0]], Pc=20.0)
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="backtracking not implemented in ElectronCooler"):
        lat.btrack(b)
    assert "error: backtracking not implemented in ElectronCooler\n" in capfd.readouterr().err
    assert b.get_phase_space("%Pc")[0, 0] == 20.0


def test_nan_spreads_never_reach_the_cache(capfd):
    c = Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.0)
    c.set_temperature(-1.0, 1e-4)
    with pytest.raises(ValueError, match="the electron velocity spreads are not numbers"):
        c.compute_cooling_force()
    assert capfd.readouterr().err == "error: ElectronCooler: the electron velocity spreads are not numbers\n"


def test_a_cooling_force_that_is_no_number_stops_tracking_naming_the_cooler(capfd):
    # An electron mass of 1e-300 MeV/c^2 gives no finite force (and needs no table).
    c = Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.5)
    c.set_name("cooler1")
    c.set_mass(1e-300)
    lattice = Q.Lattice()
    lattice.append_ref(c)
    with pytest.raises(RuntimeError) as e:
        lattice.track(proton_bunch([[0.5], [-0.5]]))
    text = str(e.value)
    assert text.startswith("Nan in Electron Coooling computation (ions) @ S = 0 mm\n")
    assert "ElectronCooler 'cooler1'" in text and text.endswith("tracking is interrupted")
    assert "UserElement" not in text and "UserElement" not in capfd.readouterr().err  # no user class is involved


def test_cooled_momentum_does_not_depend_on_the_step_count(filled):
    """Protons of 20 MeV/c and slightly off through a 5 m cooler whose electrons move as fast as
    protons of 20.01 MeV/c, in a 0.1 T solenoid field (magnetized friction). Dense electrons
    (3e16 m^-3) bring every proton to the electrons' velocity within a fraction of the cooler: at
    any step count each ends there, instead of being thrown across it by a step longer than the
    friction's relaxation length. Thinner electrons (1e15 m^-3) cool the furthest proton only in
    part: the result converges at second order in the step and is close at one step."""
    P_match = 20.01                                       # [MeV/c] as fast as the electrons
    beta_e = P_match / math.hypot(P_match, Q.cvar.protonmass)
    P0 = np.array([20.0, 20.0 * (1 + 2e-4), 20.0 * (1 - 3e-3)])

    def track(density, steps):
        c = Q.ElectronCooler(5.0, 0.01, 0.01, density, beta_e)
        c.set_static_Bfield(0.0, 0.0, 0.1)
        c.set_nsteps(steps)
        lat = Q.Lattice()
        lat.append(c)
        X = np.zeros((3, 6))
        X[:, 5] = P0
        return lat.track(Q.Bunch6d(Q.cvar.protonmass, 0.0, 1.0, X)).get_phase_space("%Pc")[:, 0]

    for steps in (1, 2, 5, 10, 50):
        # where the friction balances: within 3e-4 MeV/c of the electrons' momentum, 2 % of their
        # longitudinal velocity spread seen as a proton momentum (0.017 MeV/c), the accuracy of a
        # single 5 m step for the proton that starts 4 spreads away
        assert np.abs(track(3e16, steps) - P_match).max() < 3e-4, steps
    ref = track(1e15, 2000)[2] - P0[2]                    # the furthest proton, cooled in part
    assert 1e-3 < ref < 0.05
    error = {n: abs(track(1e15, n)[2] - P0[2] - ref) for n in (1, 50, 100)}
    # one step: the field turns the proton by 0.75 rad over the cooler, so the step is cut in two
    # parts: within 1e-3 of the cooled momentum
    assert error[1] < 1e-3 * ref
    # 50 -> 100 steps (one part each): second order halves the error twice, first order once
    assert error[100] < error[50] / 3


def test_magnetized_cooling_damps_angles_at_any_step_count(filled):
    """A proton moving with the electrons (20 MeV/c) but at an angle of 0.2 mrad, through a 5 m
    cooler with 1e15 electrons per m^3 in a 0.1 T field: the magnetized friction damps the angle
    within a few centimetres. The friction turns with the proton's velocity as the field turns
    it; a force held over a step that spans a large part of a gyration averages away instead
    (one step left 20 % of the angle, two steps 50 % with the opposite sign). At any step count
    the angle is gone at the exit, to 1e-3 of its start."""
    beta_e = 20.0 / math.hypot(20.0, Q.cvar.protonmass)
    for steps in (1, 2, 5, 10, 50):
        c = Q.ElectronCooler(5.0, 0.01, 0.01, 1e15, beta_e)
        c.set_static_Bfield(0.0, 0.0, 0.1)
        c.set_nsteps(steps)
        lat = Q.Lattice()
        lat.append(c)
        X = np.zeros((2, 6))
        X[:, 5] = 20.0
        X[0, 1] = 0.2                         # [mrad] in x
        X[1, 0], X[1, 3] = 2.0, 0.1           # [mm], [mrad]: off axis, in y
        out = lat.track(Q.Bunch6d(Q.cvar.protonmass, 0.0, 1.0, X)).get_phase_space("%xp %yp")
        assert np.abs(out).max() < 2e-4, steps


def test_a_cooler_placed_in_a_volume_says_it_is_empty_space_there(capfd):
    """The cooler's friction and solenoid act in its lattice stepping only: a volume tracks through
    it as through empty space, and placing it there says so."""
    c = Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.0)
    v = Q.Volume()
    capfd.readouterr()
    v.add(c, 0.0, 0.0, 0.0)
    assert "in a volume it is empty space" in capfd.readouterr().err
    lat = Q.Lattice()
    lat.append(c)
    assert "empty space" not in capfd.readouterr().err  # in a lattice it acts


# --- friction at small relative velocity ------------------------------------------------------

def budker_mean(v, a, b):
    """Mean over electrons with Gaussian velocities (spreads a, a, b) of u/|u|^3, u = v - v_e,
    integrated along rays from the ion: with w = v_e - v = r n the volume element r^2 dr dOmega
    cancels 1/r^2, so the mean is -int dOmega n int_0^inf f(v + r n) dr, whose radial integral of
    the Gaussian is an erfc; the directions by Gauss-Legendre panels in cos(theta) (dense where the
    flat cloud is) and the trapezoid rule in phi."""
    x, wx = np.polynomial.legendre.leggauss(96)
    edges = [-1.0, -0.3, -0.05, 0.05, 0.3, 1.0]  # panels, fine across the flat cloud's plane
    c = np.concatenate([(lo + hi) / 2 + (hi - lo) / 2 * x for lo, hi in zip(edges, edges[1:])])
    wc = np.concatenate([(hi - lo) / 2 * wx for lo, hi in zip(edges, edges[1:])])
    phi = np.linspace(0.0, 2.0 * math.pi, 96, endpoint=False)
    ct, p = np.meshgrid(c, phi, indexing="ij")
    st = np.sqrt(1.0 - ct * ct)
    n = np.stack([st * np.cos(p), st * np.sin(p), ct])
    inv = np.array([1 / a**2, 1 / a**2, 1 / b**2])[:, None, None]
    v = np.asarray(v, float)[:, None, None]
    A = (inv * n * n).sum(0)
    B = (inv * n * v).sum(0)
    c0 = (inv * v * v).sum(0)
    s = B / np.sqrt(2 * A)
    # exp(-(c0 - B^2/A)/2) erfc(s) with erfc(|s|) = t exp(-s^2 + P(t)) (Chebyshev fit, relative
    # error below 1.2e-7) and erfc(s) = 2 - erfc(-s): the factors exp(+-s^2) cancel
    t = 1.0 / (1.0 + 0.5 * np.abs(s))
    P = -1.26551223 + t * (1.00002368 + t * (0.37409196 + t * (0.09678418 + t * (-0.18628806 + t * (
        0.27886807 + t * (-1.13520398 + t * (1.48851587 + t * (-0.82215223 + t * 0.17087277))))))))
    tail = t * np.exp(-c0 / 2 + P)
    radial = np.sqrt(math.pi / (2 * A)) * np.where(s >= 0, tail, 2 * np.exp(-c0 / 2 + s * s) - tail)
    w = wc[:, None] * (2 * math.pi / len(phi))
    norm = 1.0 / ((2 * math.pi) ** 1.5 * a * a * b)
    return -norm * (n * radial * w).sum((1, 2))


def test_friction_is_budkers_linear_and_odd_at_small_relative_velocity(filled):
    """Protons moving with electrons of 1 MeV protons' speed, off by u' in the electrons' frame,
    along the electrons' motion or across it, through 5 cm of a thin plasma (the plasma radius,
    89 um, the largest impact parameter for every u' here). The friction in the electrons' frame is
    -4 pi n' kappa^2/mu Lambda <u/|u|^3>, Lambda = ln(rho_max/rho_min) with
    rho_min = kappa/(mu (u'^2 + sigma^2/3)); its mean over the electrons is read from a table at
    nodes 1.9 longitudinal spreads apart (0.13 transverse ones), so the expected force is the
    Budker mean at the nodes, interpolated between them: linear and odd below the first node, the
    same ratio to the mean in both directions and signs. Tolerance: 1e-3 (the friction changes the
    ion's velocity by 1e-3 over the cooler at the smallest u'; the quadrature of the mean, 1e-8)."""
    mp, me = Q.cvar.protonmass, ME
    a, b = filled.get_D_ele_r(), filled.get_D_ele_l()
    g = 1 + 1.0 / mp
    beta_e = math.sqrt(1 - 1 / g**2)
    L, r, n = 0.05, 5e-5, 1e13  # [m], [m], [m^-3]
    cooler = Q.ElectronCooler(L, r, r, n, beta_e)
    cooler.set_nsteps(1)
    line = Q.Lattice()
    line.append(cooler)
    # the table's grid: v_par nodes -V + 2 V j/159, v_perp nodes V i/79, V = 10 max(a, b)
    V = 10 * max(a, b)
    par_nodes, perp_nodes = -V + 2 * V * np.arange(160) / 159, V * np.arange(80) / 79

    def expected_mean(u_perp, u_par):
        i = min(int(u_perp / perp_nodes[1]), 78)
        j = int((u_par + V) / (par_nodes[1] - par_nodes[0]))
        fx, fy = u_perp / perp_nodes[1] - i, (u_par - par_nodes[j]) / (par_nodes[j + 1] - par_nodes[j])
        corners = [[budker_mean((perp_nodes[i + di], 0, par_nodes[j + dj]), a, b) for dj in (0, 1)] for di in (0, 1)]
        m = ((1 - fx) * ((1 - fy) * corners[0][0] + fy * corners[0][1]) +
             fx * ((1 - fy) * corners[1][0] + fy * corners[1][1]))
        return np.array([m[0], m[2]])  # (across, along)

    kappa = 1 / 694461572063.7623  # [MeV mm] e^2/(4 pi eps0)
    mu = mp * me / (mp + me)
    sigma2 = 2 * a * a + b * b
    gamma_e = 1 / math.sqrt(1 - beta_e**2)
    K = 4 * math.pi * (n / gamma_e) * kappa**2 / (mu * 1e6)  # [MeV/m]
    rho_max = math.sqrt(math.pi * r * r) * 1e3  # [mm]
    cases = [(0.0, f * b) for f in (1.0, 0.3, 0.1, 0.01, -0.01, -0.1, -0.3, -1.0)] + \
            [(f * a, 0.0) for f in (0.05, 0.2, 0.5, 1.0, 2.0)]
    rows = []
    for u_perp, u_par in cases:
        bz = (beta_e + u_par) / (1 + beta_e * u_par)  # the ion's lab velocity
        bx = u_perp * math.sqrt(1 - beta_e * bz) ** 2 / math.sqrt(1 - beta_e**2) if u_par else u_perp / gamma_e
        beta = math.hypot(bx, bz)
        Pc = mp * beta / math.sqrt(1 - beta * beta)
        rows.append([-bx / bz * L / 2 * 1e3, 1000 * bx / bz, 0.0, 0.0, 0.0, Pc])  # on axis mid-way
    X = np.array(rows)
    out = line.track(Q.Bunch6d(mp, 0.0, 1.0, X)).get_phase_space("%xp %Pc")

    def components(xp, Pc):
        s = np.hypot(1000.0, xp)
        return Pc * xp / s, Pc * 1000.0 / s
    Px0, Pz0 = components(X[:, 1], X[:, 5])
    Px1, Pz1 = components(out[:, 0], out[:, 1])
    bz = Pz0 / np.hypot(mp, X[:, 5])
    F = np.column_stack([(Px1 - Px0), (Pz1 - Pz0)]) * bz[:, None] / L * 1e6  # [eV/m] per unit c t
    for (u_perp, u_par), f in zip(cases, F):
        Lambda = 0.5 * math.log(1 + (rho_max * mu * (u_perp**2 + u_par**2 + sigma2 / 3) / kappa) ** 2)
        want = -K * 1e6 * Lambda * expected_mean(u_perp, u_par)
        scale = abs(want).max()
        # Into the laboratory: a force across the frames' motion is the electrons' one over gamma;
        # along it, the force across does work on the ion (F' u'), which the boost turns into a
        # push beta_e F' u' along. Purely transverse relative motion has no other longitudinal force.
        want[1] += beta_e * want[0] * u_perp
        want[0] /= gamma_e
        scale = abs(want).max()
        assert f == pytest.approx(want, abs=1e-3 * scale), (u_perp / a, u_par / b)
        if u_perp == 0:  # along: no sideways force
            assert abs(f[0]) < 1e-9 * scale
        else:
            # (the momenta round to 5e-9 eV/m of force over the cooler)
            assert f[1] == pytest.approx(want[1], rel=0.01, abs=2e-8)
    along = F[:8, 1] / np.array([c[1] for c in cases[:8]])
    # F/u' constant within 10 % from 0.01 to 1 spread (the nodes make it 3 %), and odd: the
    # frames make it uneven by 1e-3 of the force at one spread, 1e-5 at 0.01
    assert along == pytest.approx(along[3], rel=0.1)
    assert F[:4, 1] == pytest.approx(-F[4:8, 1][::-1], rel=1e-3)


def test_a_cooled_beam_settles_at_the_electrons_velocity(filled):
    """1 MeV protons in a 20 m ring with a 2 m cooler whose electrons move as fast as protons of
    the reference momentum: a beam with a momentum spread of 1e-4 about it cools at one rate in
    its mean and spread (linear friction), so after 600 turns (3.3 e-folds, the spread 50 times
    smaller) its mean stays at the electrons' momentum within a hundredth of its spread (the
    sample's mean, 1e-4 of it, decays with it), instead of settling where an uneven force at
    small relative velocity vanishes, and the spread keeps shrinking below the electrons'
    longitudinal spread (5e-6 in momentum) instead of stalling there."""
    mp = Q.cvar.protonmass
    g = 1 + 1.0 / mp
    beta_e = math.sqrt(1 - 1 / g**2)
    Pe = mp * g * beta_e
    cooler = Q.ElectronCooler(2.0, 0.01, 0.01, 1e15, beta_e)
    cooler.set_nsteps(1)
    line = Q.Lattice()
    line.append(Q.Drift(18.0))
    line.append(cooler)
    z = np.random.default_rng(7).standard_normal(100)
    X = np.zeros((100, 6))
    X[:, 5] = Pe * (1 + 1e-4 * (z - z.mean()) / z.std())
    beam = Q.Bunch6d(mp, 1.0, 1.0, X)
    for _ in range(600):
        beam = line.track(beam)
    d = beam.get_phase_space("%Pc")[:, 0] / Pe - 1
    assert d.std() < 1e-4 / 20
    assert abs(d.mean()) < 0.01 * d.std()


@pytest.mark.parametrize("start", [0.3, 3.0])  # [equilibrium spreads] from below and from above
def test_a_cooled_beam_settles_where_cooling_balances_intra_beam_scattering(filled, start):
    """1 MeV protons in a 2 m ring: 1 m of drift with intra-beam scattering, then 1 m of cooler
    whose electrons move with the reference momentum. The beam's transverse motion is a heat
    bath (the same transverse coordinates, dealt out to the particles afresh every turn, as
    betatron motion would mix them), from which the scattering feeds the momentum spread; the
    cooler damps it. The two rates, measured apart: the cooling decrement per turn lambda from the
    mean of a beam put off the electrons' momentum (both signs: the cooler's transverse friction
    shifts the momentum alike for either sign), and the scattering's growth per turn D of the
    variance from the effect's own forces on a beam of the expected spread (60 seeds). Per turn
    the variance goes (1 - lambda)^2 (var + D), so after the cooler it settles at
    (1 - lambda)^2 D / (1 - (1 - lambda)^2). The tracked spread, averaged over 240 turns once
    settled, must agree within 10 %: more than 3 sigma of the noise (3 % in the spread from D over
    60 draws of 400 particles, whose rare large-angle collisions make it heavy-tailed; 1 % from
    the time average over about 30 correlation times)."""
    mp = Q.cvar.protonmass
    g = 1 + 1.0 / mp
    beta_e = math.sqrt(1 - 1 / g**2)
    Pe = mp * g * beta_e
    n, population, length = 400, 1e8, 1.0  # [m] drift and cooler alike
    ibs = Q.IntraBeamScattering(5, 5, 5, 3)
    drift = Q.Drift(length)
    drift.set_cfx_nsteps(1)
    drift.add_collective_effect(ibs)
    cooler = Q.ElectronCooler(length, 0.01, 0.01, 3e16, beta_e)
    cooler.set_nsteps(1)
    ring, cooling = Q.Lattice(), Q.Lattice()
    ring.append(drift)
    ring.append(cooler)
    cooling.append(cooler)
    rng = np.random.default_rng(11)
    bath = np.column_stack([3.0 * rng.standard_normal(n), 0.3 * rng.standard_normal(n),   # [mm], [mrad]
                            3.0 * rng.standard_normal(n), 0.3 * rng.standard_normal(n),
                            3.0 * rng.standard_normal(n) / beta_e])                    # [mm/c]: 3 mm long
    z = rng.standard_normal(n)
    z = (z - z.mean()) / z.std()

    def beam(delta, transverse=bath):
        return Q.Bunch6d(mp, population, 1.0, np.column_stack([transverse, Pe * (1 + delta)]))

    def spread(bunch):
        return bunch.get_phase_space("%Pc")[:, 0] / Pe - 1

    lam = np.mean([1 - spread(cooling.track(beam(np.full(n, d)))).mean() / d for d in (1e-6, -1e-6)])

    def growth(s):  # the variance the effect adds over the drift, its kick applied here
        added = []
        for seed in range(60):
            Q.rng_set_seed(100 + seed)
            b = beam(s * z)
            F, _ = Q.CollectiveEffect.compute_force(ibs, b, 0.0, 1e3 * length)
            X = b.get_phase_space("%xp %yp %Pc")
            d = np.column_stack([X[:, 0], X[:, 1], np.full(n, 1e3)])
            P = X[:, 2:] * d / np.linalg.norm(d, axis=1)[:, None]
            light = 1e3 * length * np.hypot(mp, X[:, 2:]) / P[:, 2:]  # [mm] the step over beta_z
            added.append((np.linalg.norm(P + F * light / 1e3, axis=1) / Pe - 1).var() - (s * z).var())
        return np.mean(added)

    settle = lambda D: math.sqrt((1 - lam) ** 2 * D / (1 - (1 - lam) ** 2))  # noqa: E731
    expected = settle(growth(settle(growth(1e-5))))  # the growth at the spread it predicts
    Q.rng_set_seed(5)
    deal = np.random.default_rng(3)
    b, variances = beam(start * expected * z), []
    for turn in range(300):
        out = ring.track(b)
        variances.append(spread(out).var())
        b = beam(spread(out), bath[deal.permutation(n)])
    tracked = math.sqrt(np.mean(variances[60:]))
    assert 0.03 < lam < 0.2  # settled after a few tens of turns
    assert tracked == pytest.approx(expected, rel=0.1), (tracked, expected, lam)
