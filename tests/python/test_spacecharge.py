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
    # the default engine reads back as its own class: a script sees which engine serves
    assert r.stdout.split() == ["SpaceCharge_PIC_FreeSpace", "True", "None"]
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
        with pytest.raises(ValueError, match="mirror-charge tolerance must be finite and non-negative"):
            e.set_mirror_charge_tolerance(bad)
        assert e.get_mirror_charge_tolerance() == 0.01
    assert "error: mirror-charge tolerance must be finite and non-negative, not -1\n" in capfd.readouterr().err
    e.set_mirror_charge_tolerance(0.0)
    assert e.get_mirror_charge_tolerance() == 0.0
    e.set_smooth(1.5)
    with pytest.raises(ValueError):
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
def test_pair_force_as_array():
    # Two protons at rest 1 mm apart along x repel with K = e^2/(4 pi eps0) per mm^2 in MeV/m.
    K = 1.439964485044516e-9
    X = np.array([[-0.5, 0, 0, 0, 0, 0], [0.5, 0, 0, 0, 0, 0]], dtype=float)
    F = Quolvar.SpaceCharge_P2P().compute_force(Quolvar.Bunch6dT(Quolvar.protonmass, 2.0, 1.0, X))
    np.testing.assert_allclose(F, [[-K, 0, 0], [K, 0, 0]], rtol=1e-12, atol=1e-25)


@pytest.mark.skipif(not has_bunches, reason="bunch classes not in this build")
@pytest.mark.parametrize("engine", [lambda: Quolvar.cvar.SC_engine, lambda: Quolvar.SpaceCharge_PIC_FreeSpace(16),
                                    lambda: Quolvar.SpaceCharge_P2P()])
def test_forces_as_arrays(engine):
    # A ball of protons at rest pushes itself apart: (N, 3) arrays with outward forces, from the
    # t-based and the s-based bunch alike; an empty bunch gives (0, 3).
    rng = np.random.default_rng(1)
    pos = rng.uniform(-1, 1, (4000, 3))
    pos = pos[(pos ** 2).sum(axis=1) < 1][:1000]
    X = np.zeros((len(pos), 6))
    X[:, 0], X[:, 2], X[:, 4] = pos[:, 0], pos[:, 1], pos[:, 2]
    F = engine().compute_force(Quolvar.Bunch6dT(Quolvar.protonmass, 1e8, 1.0, X))
    assert F.shape == (len(pos), 3)
    assert ((F * pos).sum(axis=1) > 0).mean() > 0.95
    S = np.zeros((len(pos), 6))
    S[:, 0], S[:, 2], S[:, 5] = pos[:, 0], pos[:, 1], 1000.0  # x, y, Pc: a beam along z
    assert engine().compute_force(Quolvar.Bunch6d(Quolvar.protonmass, 1e8, 1.0, S)).shape == (len(pos), 3)
    assert engine().compute_force(Quolvar.Bunch6dT(Quolvar.protonmass, 0.0, 1.0, np.zeros((0, 6)))).shape == (0, 3)


def test_element_engine_kicks_while_the_global_slot_is_empty():
    """An element's own engine serves its space-charge kicks; with neither an own nor a global
    engine the kick cannot be made: its error line, and an exception. Two protons side by side
    repel: the slopes open up."""
    from conftest import proton_bunch

    saved = Quolvar.cvar.SC_engine
    try:
        Quolvar.cvar.SC_engine = None
        spreads = {}
        for own in (False, True):
            drift = Quolvar.Drift(1.0)
            drift.set_sc_nsteps(4)
            lattice = Quolvar.Lattice()
            lattice.append(drift)  # a copy: copies start without an engine of their own
            if own:
                lattice[0].set_sc_engine(Quolvar.SpaceCharge_P2P())
            if not own:
                with pytest.raises(RuntimeError, match="no space-charge engine is installed"):
                    lattice.track(proton_bunch([(-0.5,), (0.5,)], Pc=10.0))
                continue
            out = lattice.track(proton_bunch([(-0.5,), (0.5,)], Pc=10.0))
            xp = out.get_phase_space("%xp")[:, 0]
            spreads[own] = xp.max() - xp.min()
        assert spreads[True] > 0.0
    finally:
        Quolvar.cvar.SC_engine = saved


@pytest.mark.parametrize("make, names", [
    (lambda b: Quolvar.SpaceCharge_PIC_FreeSpace(2**40, 2**40, 2**40), "'Nx' x 'Ny' x 'Nz'"),
    (lambda b: Quolvar.SpaceCharge_PIC_FreeSpace(2**62, 4, 4), "'Nx' x 'Ny' x 'Nz'"),
    (lambda b: Quolvar.SpaceCharge_PIC_LongCylinder_T(4, 2**40, 2**40), "'Nx' x 'Ny' x 'Nz'"),
    (lambda b: Quolvar.SpaceCharge_Field(b, 2**40, 2**40, 2**40), "'Nx' x 'Ny' x 'Nz'"),
    (lambda b: Quolvar.SpaceCharge_Field_LongCylinder(b, 2**40, 16, 16, 1, 0.01), "'Nx' x 'Ny' x 'Nz'"),
    (lambda b: Quolvar.Plasma(1.0, 0.01, 0.01).set_plasma_mesh(2**62, 4, 4, 1e10, 0.0, 0.0, 0.0),
     "'Nx' x 'Ny' x 'Nz'"),
])
def test_mesh_sizes_beyond_memory_are_refused_by_name(make, names):
    # Node counts whose product overflows or exceeds any memory: a MemoryError that names the
    # arguments, raised before anything is allocated (no crash, no empty mesh read out of range).
    b = Quolvar.Bunch6dT(4)
    with pytest.raises(MemoryError) as err:
        make(b)
    assert names in str(err.value) and "is too large" in str(err.value)


@pytest.mark.skipif(not has_bunches, reason="bunch classes not in this build")
def test_walls_far_away_give_free_space():
    # Plates with a half gap, or a pipe with a radius, of 1e300 m: their images (at up to 1e305 mm,
    # beyond where r^2 overflows) vanish, and the forces are those of free space to the engine's
    # round-off; a short drift with space charge keeps every particle. For a slow bunch (t-based)
    # and a fast one (s-based, long cells in its rest frame).
    rng = np.random.default_rng(3)
    n = 500
    X = np.zeros((n, 6))
    X[:, 0], X[:, 2], X[:, 4] = rng.normal(0.0, 1.0, (3, n))
    X[:, 5] = 100.0
    S = X.copy()
    S[:, 5] = 1e5
    for bunch in (Quolvar.Bunch6dT(Quolvar.protonmass, 1e10, 1.0, X), Quolvar.Bunch6d(Quolvar.protonmass, 1e10, 1.0, S)):
        free = Quolvar.SpaceCharge_PIC_FreeSpace(8, 8, 8).compute_force(bunch)
        for far in (Quolvar.SpaceCharge_PIC_HorizontalPlates(8, 8, 8, 1e300), Quolvar.SpaceCharge_PIC_LongCylinder(8, 8, 8, 1e300)):
            F = far.compute_force(bunch)
            assert np.isfinite(F).all(), type(far).__name__
            np.testing.assert_allclose(F, free, rtol=0, atol=1e-10 * np.abs(free).max())  # round-off of the transforms
    saved = Quolvar.cvar.SC_engine
    try:
        Quolvar.cvar.SC_engine = Quolvar.SpaceCharge_PIC_HorizontalPlates(8, 8, 8, 1e300)
        drift = Quolvar.Drift(1.0)
        drift.set_sc_nsteps(5)
        line = Quolvar.Lattice()
        line.append(drift)
        assert line.track(Quolvar.Bunch6d(Quolvar.protonmass, 1e10, 1.0, S)).get_ngood() == n
    finally:
        Quolvar.cvar.SC_engine = saved


K_COULOMB = 1.439964485044516e-9  # [MeV/m] force between two charges e at 1 mm


def _disc_field(r, s):
    """In-plane radial field of a unit charge spread as a round Gaussian sheet of rms s [mm], in
    units of 1/(4 pi eps0): the Hankel transform int k J1(k r) exp(-k^2 s^2/2) dk in closed form,
    sqrt(pi) r/(8 a^1.5) exp(-x) (I0(x) - I1(x)), a = s^2/2, x = r^2/(8 a), with exp(-x)(I0 - I1)
    from its integral over the angle (a periodic integrand: the trapezoid rule is exact to
    rounding). It tends to 1/r^2 far away."""
    a = s * s / 2.0
    x = r * r / (8.0 * a)
    th = np.linspace(0.0, np.pi, 801)
    f = np.exp(np.multiply.outer(x, np.cos(th) - 1.0)) * (1.0 - np.cos(th))
    return math.sqrt(math.pi) * r / (8.0 * a ** 1.5) * np.trapezoid(f, th, axis=-1) / math.pi


@pytest.mark.skipif(not has_bunches, reason="bunch classes not in this build")
@pytest.mark.parametrize("thickness", [0.0, 1e-9, 1e-5])
def test_thin_sheet_of_many_protons_feels_the_field_of_its_disc(thickness):
    # 20000 protons at rest, a round Gaussian of 1 mm rms in x and y, thickness from none to 1e-5
    # of the width: too thin for the mesh, the in-plane force is the disc's. The mesh smooths it
    # by about (h/s)^2 ~ 8 % on 32 nodes (h ~ 0.3 mm), and a thin side's cells as wide as the
    # others by their width too: the deficit of the fitted slope (shot noise averages out) is
    # halved on 64 nodes and below 12 % there. Across the sheet: no force of its own.
    rng = np.random.default_rng(11)
    n, Q = 20000, 1e9
    X = np.zeros((n, 6))
    X[:, 0], X[:, 2], X[:, 4] = rng.normal(0, 1, n), rng.normal(0, 1, n), thickness * rng.normal(0, 1, n)
    r = np.hypot(X[:, 0], X[:, 2])
    sel = (r > 0.2) & (r < 2.5)
    ref = K_COULOMB * Q * _disc_field(r[sel], 1.0)
    deficit = []
    for nodes in (32, 64):
        F = Quolvar.SpaceCharge_PIC_FreeSpace(nodes, nodes, nodes).compute_force(
            Quolvar.Bunch6dT(Quolvar.protonmass, Q, 1.0, X))
        assert np.isfinite(F).all()
        Fr = (F[sel, 0] * X[sel, 0] + F[sel, 1] * X[sel, 2]) / r[sel]
        deficit.append(abs(1.0 - (Fr * ref).sum() / (ref * ref).sum()))
        assert np.abs(F[:, 2]).max() < 1e-3 * np.abs(F[:, :2]).max()
    assert deficit[1] < 0.12 and deficit[1] < 0.55 * deficit[0]


def _turned(axis, angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]]) if axis == "y" else np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


# A time-based bunch moving at an angle to the lab's z (through a bend) is the same bunch turned:
# its forces are the turned forces of the bunch along z. A cold Gaussian (1 mm round, 2 mm long,
# 2 GeV/c protons), turned about y and x: the mesh lies along its mean velocity, the forces agree
# to the rounding of the turn (5e-13 of the largest measured; on the lab's axes a box widened by
# sin(angle) times the rest length gave 2.4 / 8.7 / 5.3 % rms at 0.15 / 1 / 3.5 rad). Within a
# milliradian the lab's axes are kept: the box widens by 5e-4 of the rest length (1.1e-3 of the
# largest force measured at 5e-4 rad).
@pytest.mark.skipif(not has_bunches, reason="bunch classes not in this build")
@pytest.mark.parametrize("axis, angle, tolerance", [("y", 0.15, 1e-9), ("y", 1.0, 1e-9), ("y", 3.5, 1e-9),
                                                    ("x", 0.5, 1e-9), ("y", 2e-3, 1e-9), ("y", 5e-4, 3e-3)])
def test_a_turned_bunch_feels_its_forces_turned(axis, angle, tolerance):
    rng = np.random.default_rng(3)
    n = 2000
    X = np.zeros((n, 6))
    X[:, 0], X[:, 2], X[:, 4] = rng.normal(0, 1, n), rng.normal(0, 1, n), rng.normal(0, 2, n)
    X[:, 5] = 2000.0  # [MeV/c]
    R = _turned(axis, angle)
    T = X.copy()
    T[:, [0, 2, 4]], T[:, [1, 3, 5]] = X[:, [0, 2, 4]] @ R.T, X[:, [1, 3, 5]] @ R.T
    engine = Quolvar.SpaceCharge_PIC_FreeSpace(32, 32, 32)
    along_z = engine.compute_force(Quolvar.Bunch6dT(Quolvar.protonmass, 1e10, 1.0, X))
    turned_back = engine.compute_force(Quolvar.Bunch6dT(Quolvar.protonmass, 1e10, 1.0, T)) @ R
    assert np.abs(turned_back - along_z).max() < tolerance * np.abs(along_z).max()


@pytest.mark.skipif(not has_bunches, reason="bunch classes not in this build")
def test_long_bunch_at_high_gamma_keeps_its_transverse_field():
    # Protons at gamma 1e3, sigma_z 1 mm, sigma_x = sigma_y = 0.1 mm: 1e4 times longer than wide in
    # the rest frame, the mesh must still resolve x and y. Locally a line charge lambda(z) with a
    # round Gaussian profile: F = 2 K lambda (1 - exp(-r^2/(2 s^2))) / (r gamma^2). The longitudinal
    # variation adds (s/sigma_z)^2 ~ 1e-2; the cubic deposit smooths by (h/s)^2 ~ 3 % at 32 nodes.
    rng = np.random.default_rng(7)
    n, Q, gamma, s = 20000, 1e10, 1e3, 0.1
    m = Quolvar.protonmass
    beta = math.sqrt(1.0 - 1.0 / gamma ** 2)
    X = np.zeros((n, 6))
    X[:, 0], X[:, 2] = rng.normal(0, s, n), rng.normal(0, s, n)
    X[:, 4] = rng.normal(0, 1.0, n) / beta  # t [mm/c]
    X[:, 5] = m * math.sqrt(gamma ** 2 - 1.0)  # P [MeV/c]
    F = Quolvar.SpaceCharge_PIC_FreeSpace(32, 32, 32).compute_force(Quolvar.Bunch6d(m, Q, 1.0, X))
    z = X[:, 4] * beta
    lam = Q / math.sqrt(2.0 * math.pi) * np.exp(-z ** 2 / 2.0)  # [1/mm]
    r = np.hypot(X[:, 0], X[:, 2])
    ref = 2.0 * K_COULOMB * lam * (1.0 - np.exp(-r ** 2 / (2.0 * s * s))) / (r * gamma ** 2) * X[:, 0] / r
    sel = r < 3.0 * s
    slope = (F[sel, 0] * ref[sel]).sum() / (ref[sel] ** 2).sum()
    assert abs(slope - 1.0) < 0.06
    assert np.sqrt(np.mean((F[sel, 0] - ref[sel]) ** 2)) < 0.08 * np.sqrt(np.mean(ref[sel] ** 2))


def test_a_particle_standing_on_the_cathode_is_not_behind_it():
    """A bunch just emitted (z from 0 to 1 um, drifting sideways as well as forward), one electron
    on the cathode plane and one 1 um behind it: only the one behind is marked (NaN row). The
    slice's rest frame leans with the sideways drift, so its rest z mixes in x; the side of the
    plane is that of the particle itself (an electron at x = 0.13 mm on the plane was lost)."""
    rng = np.random.default_rng(7)
    n = 300
    X = np.zeros((n, 6))
    X[:, 0] = rng.uniform(-1.0, 1.0, n)
    X[:, 2] = rng.uniform(-1.0, 1.0, n)
    X[:, 1] = 2e-4                          # [MeV/c] a common sideways drift
    X[:, 4] = rng.uniform(0.0, 1e-3, n)     # [mm]
    X[:, 5] = rng.uniform(5e-4, 5e-2, n)    # [MeV/c]
    X[0, [0, 4]] = [0.5, 0.0]               # on the plane
    X[1, [0, 4]] = [0.5, -1e-3]             # behind it
    for x_on in (-0.5, 0.5):
        X[0, 0] = x_on
        e = Quolvar.SpaceCharge_PIC_FreeSpace(16, 16, 16)
        e.set_mirror(0.0)
        F = np.asarray(e.compute_force(Quolvar.Bunch6dT(Quolvar.cvar.electronmass, 1e6, -1.0, X)))
        assert list(np.flatnonzero(np.isnan(F[:, 0]))) == [1]


def _pair_forces_with_images(X, q):
    """Force [MeV/m] on each electron of charge q [C]: the Coulomb fields of the others and of the
    others' images in the cathode z = 0 (never its own image); rows (x, xp, y, yp, z, pz) in mm."""
    eps0, n = 8.8541878128e-12, len(X)
    r = X[:, [0, 2, 4]] * 1e-3  # [m]
    F = np.zeros((n, 3))
    for i in range(n):
        for j in range(n):
            if j == i:
                continue
            for sign, source in ((1.0, r[j]), (-1.0, r[j] * [1.0, 1.0, -1.0])):
                d = r[i] - source
                E = -sign * q / (4 * np.pi * eps0) * d / np.linalg.norm(d) ** 3  # [V/m] of an electron (image +)
                F[i] -= E / 1e6  # electron: F = -e E, in MeV/m
    return F


@pytest.mark.parametrize("separation, z1, z2", [
    (0.003, 1e-3, 1e-3),   # [mm] side by side, 1 um above the cathode
    (0.01, 1e-3, 3e-3),
    (0.1, 1e-3, 2e-3),
])
def test_an_electron_feels_the_images_of_the_others_never_its_own(separation, z1, z2):
    """Two macro-electrons of 1e-13 C microns above the cathode: each is pulled by the other's
    image and pushed by the other, as the pair sums give; its own image (2e8 V/m at 1 um) is no
    force on the electrons it stands for (the mesh gave them -1500 MV/m for -0.1)."""
    q = 1e-13  # [C]
    X = np.zeros((2, 6))
    X[1, 0] = separation
    X[:, 4] = [z1, z2]
    X[:, 5] = 1e-3  # [MeV/c]
    e = Quolvar.SpaceCharge_PIC_FreeSpace(32, 32, 32)
    e.set_mirror(0.0)
    F = np.asarray(e.compute_force(Quolvar.Bunch6dT(Quolvar.cvar.electronmass, 2 * q / 1.602176634e-19, -1.0, X)))
    expected = _pair_forces_with_images(X, q)
    scale = np.abs(expected).max()
    np.testing.assert_allclose(F, expected, rtol=0, atol=0.05 * scale)  # 5 %: cloud-in-cell on 32 cells


def _ring_beam(angle, coasting, n=4000):
    """2 GeV/c protons of a 41.6 m ring, 7.7e11 of them, Gaussian sigma 2 mm, rms angles
    `angle` [mrad]: coasting over the ring's period, or 1 m of the same line density."""
    mp, Pc, C = Quolvar.cvar.protonmass, 2000.0, 41.6e3  # [MeV/c^2], [MeV/c], [mm]
    beta = Pc / math.hypot(mp, Pc)
    rng = np.random.default_rng(5)
    X = np.zeros((n, 6))
    X[:, [0, 2]] = 2.0 * rng.standard_normal((n, 2))
    X[:, [1, 3]] = angle * rng.standard_normal((n, 2))
    length = C if coasting else 1e3  # [mm]
    X[:, 4] = rng.uniform(-0.5, 0.5, n) * length / beta
    X[:, 5] = Pc
    b = Quolvar.Bunch6d(mp, 7.7e11 * length / C, 1.0, X)
    if coasting:
        b.set_coasting(C / beta)
    return b, beta


@pytest.mark.parametrize("angle", [0.0, 0.1, 0.26])  # [mrad] rms
def test_a_coasting_beams_kick_does_not_depend_on_its_angles(angle):
    """The space-charge gradient on the core of a coasting beam against the closed form
    e lambda / (2 pi eps0 gamma^2 sigma_x (sigma_x + sigma_y)) and against the same beam cut to
    1 m: the beam keeps its size at the common instant however its particles lean (carrying them
    straight over half the ring smeared it by millimetres: 0.27 of the closed form at 0.26 mrad)."""
    eps0, e = 8.8541878128e-12, 1.602176634e-19
    slopes = {}
    for coasting in (True, False):
        b, beta = _ring_beam(angle, coasting)
        F = np.asarray(Quolvar.SpaceCharge_PIC_FreeSpace(32, 32, 32).compute_force(b))
        x = b.get_phase_space("%x")[:, 0]
        core = np.abs(x) < 1.0  # [mm] half a sigma
        slopes[coasting] = np.polyfit(x[core], F[core, 0], 1)[0]  # [MeV/m per mm]
    gamma = 1.0 / math.sqrt(1.0 - beta * beta)
    lam = 7.7e11 * e / 41.6  # [C/m]
    closed = lam / (2 * math.pi * eps0 * gamma ** 2 * 2e-3 * 4e-3) * 1e-9  # [MeV/m per mm]
    assert slopes[True] == pytest.approx(slopes[False], rel=0.05)  # two draws of one beam, 4000 particles
    assert 0.7 < slopes[True] / closed < 1.0  # the 32-node mesh's own 0.75 of the core gradient


@pytest.mark.parametrize("angle", [0.0, 0.26])  # [mrad] rms
def test_a_coasting_beams_field_converges_to_the_gaussian_lines_with_the_mesh(angle):
    """The transverse force of a coasting Gaussian beam against the field of a round Gaussian line
    charge, E_x = lambda x (1 - exp(-r^2 / 2 sigma^2)) / (2 pi eps0 r^2) over gamma^2, particle by
    particle within one sigma, on 16, 32 and 64 nodes; and the small-amplitude gradient (a fit over
    r < sigma / 2) against the closed form of the tune shift, e lambda / (2 pi eps0 gamma^2
    sigma_x (sigma_x + sigma_y)). (A fit over |x| < sigma / 2 at every y takes in particles far out
    in y, where the gradient is lower: 0.81 of the closed form for the exact field itself.)"""
    eps0, e = 8.8541878128e-12, 1.602176634e-19
    b, beta = _ring_beam(angle, True, n=20000)
    x, y = b.get_phase_space("%x")[:, 0], b.get_phase_space("%y")[:, 0]
    gamma = 1.0 / math.sqrt(1.0 - beta * beta)
    lam = 7.7e11 * e / 41.6  # [C/m]
    sigma2 = 4.0  # [mm^2]
    closed = lam / (2 * math.pi * eps0 * gamma ** 2 * 2 * sigma2 * 1e-6) * 1e-9  # [MeV/m per mm]
    r2 = x * x + y * y
    exact = closed * 2 * sigma2 * x * (1.0 - np.exp(-r2 / (2 * sigma2))) / r2  # [MeV/m]
    within, inner = r2 < sigma2, r2 < sigma2 / 4
    ratio, slope = {}, {}
    for nodes in (16, 32, 64):
        F = np.asarray(Quolvar.SpaceCharge_PIC_FreeSpace(nodes, nodes, nodes).compute_force(b))
        ratio[nodes] = np.sum(F[within, 0] * exact[within]) / np.sum(exact[within] ** 2)
        slope[nodes] = np.linalg.lstsq(x[inner, None], F[inner, 0], rcond=None)[0][0] / closed
    # Cells of 0.2-0.4 sigma across: cloud-in-cell smooths the field at second order in the cell.
    assert 1.0 - ratio[64] < 0.5 * (1.0 - ratio[32]) < 0.5 * (1.0 - ratio[16])
    assert ratio[64] == pytest.approx(1.0, abs=0.02)
    # The tune shift within 10 % of the closed form from 32 nodes on (1600 particles inside r <
    # sigma / 2: a few per cent of noise in the fitted slope).
    assert slope[32] == pytest.approx(1.0, abs=0.1) and slope[64] == pytest.approx(1.0, abs=0.06)


@pytest.mark.parametrize("period", [1e10, 1e14, 1e18, 1e300])  # [mm/c] or [mm]
@pytest.mark.parametrize("time_based", [False, True], ids=["Bunch6d", "Bunch6dT"])
@pytest.mark.parametrize("engine", [lambda: Quolvar.SpaceCharge_PIC_FreeSpace(16, 16, 16), Quolvar.SpaceCharge_P2P],
                         ids=["mesh", "pairs"])
def test_a_period_far_longer_than_the_bunch_is_a_lone_bunch(engine, time_based, period, capfd):
    """A period of 1e8 bunch lengths and more repeats the bunch too far away to act (the copies'
    force falls as (length / period)^2): the forces are the lone bunch's, without an error line
    (at 1e18 the folding rounded the positions away; 1e300 was refused as a line too dense)."""
    rng = np.random.default_rng(2)
    X = rng.standard_normal((300, 6)) * [1.0, 0.1, 1.0, 0.1, 3.0, 0.0]  # [mm], [mrad], [mm/c]
    X[:, 5] = 5.0  # [MeV/c]
    # moving along z, where a lone bunch's mesh keeps the lab's axes as a coasting beam's must (the
    # mesh of a lone bunch moving at an angle turns along its motion)
    X[:, [1, 3]] -= X[:, [1, 3]].mean(axis=0)
    make = Quolvar.Bunch6dT if time_based else Quolvar.Bunch6d
    lone = np.asarray(engine().compute_force(make(Quolvar.cvar.electronmass, 1e10, -1.0, X)))
    b = make(Quolvar.cvar.electronmass, 1e10, -1.0, X)
    b.set_coasting(period)
    assert np.array_equal(np.asarray(engine().compute_force(b)), lone)
    assert "error" not in capfd.readouterr().err
    b.set_coasting(1e6)  # below the far-period limit: the copies' force, (3 / 1e6)^2 of the own
    np.testing.assert_allclose(np.asarray(engine().compute_force(b)), lone, rtol=0, atol=1e-8 * np.abs(lone).max())
