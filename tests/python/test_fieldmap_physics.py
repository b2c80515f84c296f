"""Static 3-d field maps against closed forms: quadrupole maps (from potentials, from samples by
either potential method, electric) act as the thick-lens matrix and track back to the start; a
dipole with fringe fields rebuilt from its samples converges at second order in the node spacing;
a map placed turned and offset in a volume turns its field with it."""
import math

import numpy as np
import pytest

import Quolvar

MP = Quolvar.cvar.protonmass
PC = 100.0                        # [MeV/c] protons
BRHO = PC * 1e6 / Quolvar.cvar.clight  # [T m]
BETA = PC / math.hypot(PC, MP)
G = 2.0                           # [T/m] focusing in x for positive charges
L, H = 0.2, 1e-3                  # [m] map length, transverse node spacing


def grid(h=H):
    """Node coordinates [mm] of a mesh 20 mm across and L long, spaced h [m] across and 2 h along z."""
    n = int(round(0.02 / h))
    xy = (np.arange(n + 1) - n // 2) * h * 1e3
    z = np.arange(int(round(L / (2 * h))) + 1) * 2 * h * 1e3
    return np.meshgrid(xy, xy, z, indexing="ij")


def quadrupole(kind):
    h = 2 * H if kind == "magnetic_boundary" else H  # the boundary sums cost N^(5/3)
    X, Y, _ = grid(h)
    zero = np.zeros_like(X)
    g = G * 1e-3  # [T/mm]
    geometry = (-0.01, -0.01, h, h, 2 * h)
    if kind == "magnetic_potential":  # PhiM = -G x y [T mm] -> B = (G y, G x, 0); given in mT mm
        return Quolvar.Static_Magnetic_FieldMap(zero, zero, zero, -g * X * Y * 1e3, *geometry)
    if kind == "magnetic_spectral":
        return Quolvar.Static_Magnetic_FieldMap(g * Y, g * X, zero, *geometry)
    if kind == "magnetic_boundary":
        return Quolvar.Static_Magnetic_FieldMap(g * Y, g * X, zero, *geometry, -1.0, 0.0)
    # phi = GE (x^2 - y^2) / 2 [V] -> E = (-GE x, GE y): the same k1 = q GE / (p v) for a proton
    GE = G * BETA * Quolvar.cvar.clight * 1e-6  # [V/mm^2]
    return Quolvar.Static_Electric_FieldMap(0.5 * GE * (X * X - Y * Y), *geometry)


def track(element, x, backward_too=False):
    lat = Quolvar.Lattice()
    lat.append(element)
    bunch = lat.track(Quolvar.Bunch6d(MP, 1.0, 1.0, np.array([list(x) + [0.0, PC]])))
    out = bunch.get_phase_space("%x %xp %y %yp")[0]
    if not backward_too:
        return out
    return out, lat.btrack(bunch).get_phase_space("%x %xp %y %yp")[0]


# tolerance [mm, mrad] of the map against the linear matrix: the tricubic field of a quadratic
# potential is exact, so what remains is the kinematic nonlinearity (x'^2 ~ 1e-6) and rk2's
# tolerance; from samples, the spectral potential of the linear (non-periodic) field errs by a
# few 1e-5 near the faces, and the boundary sums on their 2 mm mesh by about 1.5e-2 (a surface
# quadrature whose error near the faces falls only as the spacing).
@pytest.mark.parametrize("kind, tol", [("magnetic_potential", 2e-6), ("magnetic_spectral", 2e-4),
                                       ("magnetic_boundary", 3e-2), ("electric_potential", 2e-6)])
def test_quadrupole_maps_are_the_thick_lens_and_track_back(kind, tol):
    m = quadrupole(kind)
    m.set_nsteps(400)
    x0 = np.array([1.0, 0.5, -1.0, 0.3])  # [mm, mrad]
    k = math.sqrt(G / BRHO)
    c, s, ch, sh = math.cos(k * L), math.sin(k * L), math.cosh(k * L), math.sinh(k * L)
    want = np.array([c * x0[0] + s / k * x0[1], -k * s * x0[0] + c * x0[1],
                     ch * x0[2] + sh / k * x0[3], k * sh * x0[2] + ch * x0[3]])
    out, back = track(m, x0, backward_too=True)
    np.testing.assert_allclose(out, want, rtol=0, atol=tol)
    np.testing.assert_allclose(back, x0, rtol=0, atol=1e-9)  # reversed steps, to rounding


def fringe_dipole(X, Y, Z):
    """A 2-d harmonic dipole with fringes: By + i Bz = B0 (1 - tanh((z - 100 + i y)/d)) / 2 [T],
    lengths in mm; curl- and divergence-free, By -> B0 before the edge and 0 after it."""
    w = (Z - 100.0 + 1j * Y) / 20.0
    g = 0.5 * (1.0 - np.tanh(w))
    return np.zeros_like(X), g.real, g.imag


def test_fringe_dipole_from_samples_converges_at_second_order():
    errors = []
    for h in (4.0, 2.0, 1.0):  # [mm]
        xy = np.arange(-10.0, 10.0 + h / 2, h)
        z = np.arange(0.0, 200.0 + h / 2, h)
        m = Quolvar.Static_Magnetic_FieldMap(*fringe_dipole(*np.meshgrid(xy, xy, z, indexing="ij")),
                                             xy[0] * 1e-3, xy[0] * 1e-3, h * 1e-3, h * 1e-3, h * 1e-3)
        err = 0.0
        for px, py, pz in [(x, y, z) for x in (-5.0, 2.0) for y in (-7.0, 0.0, 3.0) for z in np.linspace(0, 200, 41)]:
            E, B = m.get_field(px, py, pz, 0.0)
            assert not E.any()
            err = max(err, np.max(np.abs(B - np.array(fringe_dipole(px, py, pz)))))
        errors.append(err)
    assert errors[0] < 2e-3 * 1.0  # [T] of B0 = 1 T already on the coarse mesh
    orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert np.all(orders > 1.6), (errors, orders)  # second order of the spline derivative


def rotation(axis, angle):
    c, s = math.cos(angle), math.sin(angle)
    if axis == "y":  # yaw: the map's z axis turns towards +x
        return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])  # pitch: about x


@pytest.mark.parametrize("axis, angle", [("y", 0.3), ("y", math.pi / 2), ("y", -1.0), ("x", 0.4), ("x", -math.pi / 2)])
def test_a_turned_and_offset_map_turns_its_field(axis, angle):
    X, Y, Z = grid()
    zero = np.zeros_like(X)
    # PhiM = -(G x y + 0.7 y + 0.3 z) [T mm]: B = (G y, G x + 0.7, 0.3) [T], position-dependent
    m = Quolvar.Static_Magnetic_FieldMap(zero, zero, zero, -(0.05 * X * Y + 0.7 * Y + 0.3 * Z) * 1e3,
                                         -10 * H, -10 * H, H, H, 2 * H)
    offset = np.array([100.0, -50.0, 200.0])  # [mm]
    v = Quolvar.Volume()
    v.add_ref(m, *(offset * 1e-3), 0.0, *((angle, 0.0) if axis == "x" else (0.0, angle)))
    R = rotation(axis, angle)
    for p in ([1.5, -2.0, 30.0], [-9.0, 7.5, 150.0], [0.0, 0.0, 1e-6], [9.999, 9.999, 199.999]):
        world = offset + R @ np.array(p)
        E, B = v.get_field(*world, 0.0)
        np.testing.assert_allclose(B, R @ m.get_field(*p, 0.0)[1], rtol=0, atol=1e-12)
        assert np.linalg.norm(B) > 0.3
    # beyond the map's transverse faces and its exit: no field
    for p in ([10.5, 0.0, 30.0], [0.0, -10.5, 30.0], [0.0, 0.0, 200.5]):
        assert not v.get_field(*(offset + R @ np.array(p)), 0.0)[1].any()
