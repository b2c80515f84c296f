"""Faces where a field starts or stops abruptly: backward tracking undoes each face's thin map
(track then btrack comes home), a face whose field would take more momentum than a particle has
reflects it (never gives energy: a volume sends it back with |P| kept, a lattice marks it lost
turning back), and the exact integrator of a volume lists a loss where its own path leaves the
aperture, against the closed-form helix of a hard-edge solenoid."""
import functools

import numpy as np
import pytest

import Quolvar as Q

ME, MP = Q.cvar.electronmass, Q.cvar.protonmass
C_LIGHT = 299792458.0  # [m/s]
KAPPA = 0.299792458    # [MeV/c per (T mm)] for a unit charge

# (mass [MeV/c^2], kinetic energy [MeV], charge [e])
SPECIES = {"e100keV": (ME, 0.1, -1.0), "e10MeV": (ME, 10.0, -1.0), "p1GeV": (MP, 1000.0, 1.0)}


def momentum(mass, T):
    return np.sqrt(T * T + 2.0 * T * mass)  # [MeV/c]


def tight(element):
    element.set_odeint_algorithm("rk8pd")
    element.set_odeint_epsabs(1e-12)
    return element


def face_element(kind, mass, P):
    """An element with face fields, of a strength that turns each species by a fair angle."""
    B = 0.01 if mass == ME and P < 1.0 else (0.1 if mass == ME else 1.0)  # [T]
    if kind == "fieldmap_1d":  # a field rising along the element: unequal faces
        m = Q.Static_Magnetic_FieldMap_1d(B * np.linspace(1.0, 2.0, 201), 0.001)
    elif kind == "fieldmap_2d":
        z = np.linspace(0.0, 200.0, 101)[:, None]  # [mm]
        r = np.linspace(0.0, 20.0, 21)[None, :]
        # Bz = B (1 + z / L), Br = -(r / 2) dBz/dz: free of divergence
        Bz = B * (1.0 + z / 200.0) + 0.0 * r
        Br = -0.5 * r * B / 200.0 + 0.0 * z
        m = Q.Static_Magnetic_FieldMap_2d(Br, Bz, 0.001, 0.002)
    elif kind == "fieldmap_3d":
        xy = np.linspace(-20.0, 20.0, 21)  # [mm]
        X, Y, Z = np.meshgrid(xy, xy, np.linspace(0.0, 200.0, 51), indexing="ij")
        g = 0.2 * B / 20.0  # [T/mm] a quadrupole on a solenoid's field
        m = Q.Static_Magnetic_FieldMap(g * Y, g * X, B + 0.0 * Z, -0.02, -0.02, 0.002, 0.002, 0.004)
    elif kind == "solenoid_hard_edge":
        return Q.Solenoid(0.2, B, 0.0)
    else:
        F = 1.3e9  # [Hz]
        E0 = 2e6 if P < 1.0 else 2e7  # [V/m] gentle for the slow electrons
        beta = P / np.hypot(mass, P)
        if kind == "tw":
            m = Q.TW_Structure(E0, 0, 3.0 * F, 2.0 * np.pi / 3.0, 4)
        elif kind == "pillbox":
            m = Q.Pillbox_Cavity(np.array([[E0]]), F, beta * C_LIGHT / F / 2.0, 2)
        else:
            m = Q.SW_Structure(E0, F, beta * C_LIGHT / F / 2.0, 2)
        m.set_t0(0.0)
        m.set_phid(40.0)
    m.enable_end_fields()
    return tight(m)


def volume_of(*elements):
    """A volume holding a line of the elements from z = 0."""
    lat = Q.Lattice()
    for e in elements:
        lat.append(e)
    v = Q.Volume()
    v.add(lat, 0.0, 0.0, 0.0)
    return v


def options(algorithm, dt=None, **values):
    o = Q.TrackingOptions()
    o.odeint_algorithm = algorithm
    o.odeint_epsabs = 1e-10
    if dt is not None:
        o.dt_mm = dt
    for key, value in values.items():
        setattr(o, key, value)
    return o


FACE_ELEMENTS = ["fieldmap_1d", "fieldmap_2d", "fieldmap_3d", "tw", "pillbox", "sw", "solenoid_hard_edge"]


@pytest.mark.parametrize("species", SPECIES)
@pytest.mark.parametrize("first", ["track", "btrack"])
@pytest.mark.parametrize("kind", FACE_ELEMENTS)
def test_backward_tracking_undoes_every_face(kind, first, species):
    mass, T, Q_ = SPECIES[species]
    P = momentum(mass, T)
    lat = Q.Lattice()
    lat.append(face_element(kind, mass, P))
    X = np.array([[2.0, 1.0, -1.0, 0.5, 0.0, P], [-3.0, -2.0, 4.0, 1.5, 0.0, P]])
    go, back = (lat.track, lat.btrack) if first == "track" else (lat.btrack, lat.track)
    there = go(Q.Bunch6d(mass, 1.0, Q_, X))
    moved = np.max(np.abs(there.get_phase_space("%x %xp %y %yp") - X[:, :4]))
    home = back(there).get_phase_space("%x %xp %y %yp %Pc")
    assert moved > 0.01  # the faces and the body do act
    assert np.max(np.abs(home - X[:, [0, 1, 2, 3, 5]])) < 1e-8, home - X[:, [0, 1, 2, 3, 5]]


# A 1 MeV/c electron 10 mm off the axis of a 1 T hard edge: the face's azimuthal kick Q B r / 2 =
# 1.5 MeV/c exceeds its momentum; the 0.5 mm one goes through.
P_SLOW = 1.0  # [MeV/c]
SLOW = np.array([[10.0, 0.0, 0.0, 0.0, 0.0, P_SLOW], [0.5, 0.0, 0.0, 0.0, 0.0, P_SLOW]])


def magnetic_face_element(kind):
    if kind == "solenoid_hard_edge":
        return Q.Solenoid(0.2, 1.0, 0.0)
    if kind == "fieldmap_1d":
        m = Q.Static_Magnetic_FieldMap_1d(np.full(101, 1.0), 0.002)
    elif kind == "fieldmap_2d":
        m = Q.Static_Magnetic_FieldMap_2d(np.zeros((101, 21)), np.ones((101, 21)), 0.001, 0.002)
    else:
        m = Q.Static_Magnetic_FieldMap(*(np.zeros((31, 31, 11)),) * 2, np.ones((31, 31, 11)),
                                       -0.015, -0.015, 0.001, 0.001, 0.02)
    m.enable_end_fields()
    return m


@pytest.mark.parametrize("direction", ["track", "btrack"])
@pytest.mark.parametrize("kind", ["fieldmap_1d", "fieldmap_2d", "fieldmap_3d", "solenoid_hard_edge"])
def test_a_lattice_face_that_turns_a_particle_back_marks_it(kind, direction):
    lat = Q.Lattice()
    lat.append(Q.Drift(0.1))
    lat.append(magnetic_face_element(kind))
    lat.append(Q.Drift(0.1))
    out = getattr(lat, direction)(Q.Bunch6d(ME, 1.0, -1.0, SLOW))
    lost = lat.get_lost_particles()
    assert lost.shape[0] == 1, lost
    # lost turning back (Pc < 0) at the face it meets first, at its own momentum (backward the
    # line ends where the bunch stands, S = 0: the element's exit at -0.1 m)
    assert lost[0, 0] == 10.0 and lost[0, 5] == -P_SLOW
    assert lost[0, 6] == pytest.approx(0.1 if direction == "track" else -0.1, abs=1e-12)
    through = out.get_phase_space("%x %Pc")
    assert through.shape == (1, 2) and through[0, 1] == pytest.approx(P_SLOW, rel=1e-12)


@pytest.mark.parametrize("algorithm", ["rk8pd", "rk4", "leapfrog", "analytic"])
def test_a_volume_face_reflects_a_particle_it_turns_back(algorithm):
    v = volume_of(Q.Drift(0.1), Q.Solenoid(0.2, 1.0, 0.0), Q.Drift(0.1))
    o = options(algorithm, 1.0, t_min_mm=0.0, t_max_mm=150.0)
    start = SLOW.copy()
    start[:, 4] = 50.0  # [mm] the face at 100 mm reached at t = 56 mm/c
    out = v.track(Q.Bunch6dT(ME, 1.0, -1.0, start), o)
    X = out.get_phase_space("%X %Px %Y %Py %Z %Pz")
    beta = P_SLOW / np.hypot(ME, P_SLOW)
    # the far one left the face backward with |P| kept and its transverse momentum as before
    assert np.abs(np.linalg.norm(X[0, [1, 3, 5]]) - P_SLOW) < 1e-12
    np.testing.assert_allclose(X[0, [0, 1, 2, 3, 5]], [10.0, 0.0, 0.0, 0.0, -P_SLOW], atol=1e-12)
    assert X[0, 4] == pytest.approx(100.0 - (150.0 * beta - 50.0), abs=1e-9)
    assert X[1, 5] > 0.0  # the near one went in
    # and back in time to where it started
    home = v.btrack(out, o).get_phase_space("%X %Px %Y %Py %Z %Pz")
    np.testing.assert_allclose(home[0], start[0], atol=1e-9)


# A 10 MeV electron on a helix about a hard-edge solenoid's axis (started on the axis at its
# entrance, where the face gives no kick) leaves the 5 mm aperture inside: at the turn angle
# theta = 2 asin(R / (2 rho)), z = theta Pz / (Q B).
@pytest.mark.parametrize("dt", [None, 1.0, 10.0])
@pytest.mark.parametrize("algorithm", ["analytic", "rk8pd"])
def test_the_exact_integrator_lists_a_loss_where_its_path_leaves_the_aperture(algorithm, dt):
    T, B, R = 10.0, 0.5, 5.0  # [MeV], [T], [mm]
    P = momentum(ME, T)
    solenoid = Q.Solenoid(0.5, B, 0.0)
    solenoid.set_aperture(R * 1e-3, R * 1e-3, "circular")
    v = volume_of(solenoid, Q.Drift(0.1))
    o = options(algorithm, dt)
    pt = np.array([0.5, 0.42, 0.6])  # [MeV/c] three helices, in every direction
    phi = np.array([0.0, 2.0, 4.0])
    rows = [[0.0, p * np.cos(f), 0.0, p * np.sin(f), 0.0, np.sqrt(P * P - p * p)] for p, f in zip(pt, phi)]
    v.track(Q.Bunch6dT(ME, 1.0, -1.0, np.array(rows)), o)
    lost = v.get_lost_particles()
    assert lost.shape[0] == 3
    order = np.argsort(lost[:, -1])  # by id
    rho = pt / (KAPPA * B)  # [mm]
    z = 2.0 * np.arcsin(R / (2.0 * rho)) * np.sqrt(P * P - pt * pt) / (KAPPA * B)
    L = lost[order]
    assert np.max(np.abs(np.hypot(L[:, 0], L[:, 2]) - R)) < 1e-9
    assert np.max(np.abs(L[:, 4] - z)) < 1e-8  # the loss resolution along a path of slope 21


# ---- an electric map keeps the vacuum field it is built from --------------------------------

def bessel_i(n, x, terms=12):
    """I_n(x) by its series (x <= 0.3 here: 12 terms reach the rounding)."""
    from math import factorial
    return sum((x / 2.0) ** (2 * m + n) / (factorial(m) * factorial(m + n)) for m in range(terms))


K_GAP = np.pi / 200.0  # [1/mm]


def gap_field(X, Y, Z):
    """A gap: E = -grad(phi), phi = -I0(k r) sin(k z) / k: Fz = I0 cos kz, Fr = I1 sin kz."""
    r = np.hypot(X, Y)
    Fr = bessel_i(1, K_GAP * r) * np.sin(K_GAP * Z)
    safe = np.where(r > 0.0, r, 1.0)
    return Fr * X / safe, Fr * Y / safe, bessel_i(0, K_GAP * r) * np.cos(K_GAP * Z)


def gradient_field(X, Y, Z):
    """A quadrupole-like uniform gradient (0.1 per mm), free of divergence and curl."""
    return X / 10.0, -Y / 10.0, 0.0 * Z


def maps_from_samples(field, cutoff=1.0, magnetic=True):
    """The electric map of the samples [MV/m], the magnetic one [T] (None where not asked for) and the
    samples' peak."""
    x = np.arange(-10.0, 10.001, 1.0)  # [mm] the mesh 1 mm x 1 mm x 2 mm
    z = np.arange(0.0, 200.001, 2.0)
    F = field(*np.meshgrid(x, x, z, indexing="ij"))
    geometry = (-0.01, -0.01, 0.001, 0.001, 0.002, -1.0, cutoff)
    electric = Q.Static_Electric_FieldMap(*[1e6 * c for c in F], *geometry)  # [V/m] of MV/m
    B = Q.Static_Magnetic_FieldMap(*F, *geometry) if magnetic else None     # [T]
    return electric, B, max(np.max(np.abs(c)) for c in F)


def interior_points():
    rng = np.random.default_rng(7)
    return np.column_stack([rng.uniform(-7.0, 7.0, 60), rng.uniform(-7.0, 7.0, 60), rng.uniform(10.0, 190.0, 60)])


def sampled(element, points, which, scale):
    return np.array([np.array(element.get_field(*p, 0.0)[which]) for p in points]) / scale


def divergence(element, points, which, scale, d=1e-3):
    """Central differences of the map's own field [per mm]."""
    total = np.zeros(len(points))
    for a in range(3):
        step = np.zeros(3)
        step[a] = d
        total += (sampled(element, points + step, which, scale)[:, a] - sampled(element, points - step, which, scale)[:, a]) / (2 * d)
    return total


# (field, its gradient's scale [per mm]): the magnetic map's error is its B-spline interpolation
# (1.2e-4 of the peak for the gap, 1.6e-4 for the gradient, whose ramp its mirror bends); the
# electric one follows the potential and is exact for the gradient (its edge integrals are).
@pytest.mark.parametrize("field, gradient", [(gap_field, K_GAP), (gradient_field, 0.1)])
def test_electric_and_magnetic_maps_from_the_same_vacuum_samples(field, gradient):
    electric, magnetic, peak = maps_from_samples(field)
    P = interior_points()
    exact = np.array(field(P[:, 0], P[:, 1], P[:, 2])).T
    E_error = np.max(np.abs(sampled(electric, P, 0, 1e6) - exact)) / peak
    B_error = np.max(np.abs(sampled(magnetic, P, 1, 1.0) - exact)) / peak
    assert E_error < 1.3e-4 and B_error < 2e-4, (E_error, B_error)
    assert E_error <= 1.01 * B_error
    # free of divergence to the same order (the old periodic potential: 1.3-1.8 times the gradient)
    assert np.max(np.abs(divergence(electric, P, 0, 1e6))) < 1e-4 * gradient * peak
    assert np.max(np.abs(divergence(magnetic, P, 1, 1.0))) < 2e-2 * gradient * peak


# A cutoff below 1 low-pass filters the samples (their cosine modes beyond cutoff times the
# Nyquist wave number dropped: the C++ test reads them) as the magnetic map filters its own: the
# smooth gap keeps its field as closely in both maps at every cutoff; cutoff 0 leaves the means.
@pytest.mark.parametrize("cutoff", [0.9, 0.5, 0.25])
def test_the_cutoff_filters_both_maps_alike(cutoff):
    P = interior_points()
    gap = np.array(gap_field(P[:, 0], P[:, 1], P[:, 2])).T
    electric, magnetic, _ = maps_from_samples(gap_field, cutoff)
    E_error = np.max(np.abs(sampled(electric, P, 0, 1e6) - gap))
    B_error = np.max(np.abs(sampled(magnetic, P, 1, 1.0) - gap))
    assert E_error <= 1.05 * B_error < 1e-3, (E_error, B_error)


def test_cutoff_zero_leaves_the_means():
    none, _, _ = maps_from_samples(gap_field, 0.0, magnetic=False)
    means = sampled(none, interior_points(), 0, 1e6)
    assert np.ptp(means, axis=0).max() == 0.0


# ---- the reversible schemes reverse through bends and faces --------------------------------

def reversal_line(P, faces):
    """A bend (its field jumps at its faces); with faces, then a hard-edge solenoid and a TW
    structure with end fields (the thin maps of their faces) for a 10 MeV electron."""
    line = [Q.Drift(0.1), Q.SBend(0.5, 0.15, -P), Q.Drift(0.1)]
    if faces:
        tw = Q.TW_Structure(1e7, 0, 3e9, 2.0 * np.pi / 3.0, 3)  # 0.1 m
        tw.set_t0(0.0)
        tw.set_phid(20.0)
        line += [Q.Solenoid(0.2, 0.1, 0.0), Q.Drift(0.05), tw]
    return line + [Q.Drift(0.3)]


# dt_mm dividing the span (1, 0.5) and not (0.3, 0.7; None: the step that resolves the fields): a
# step cut short at the limit put every step of the way back elsewhere (0.02-0.04 mm). (The step
# that resolves the fields follows the beam's energy at the start of a run: through the TW
# structure, which changes it, a run back takes another; with dt_mm set both take the same.)
@pytest.mark.parametrize("line, dt", [("bend", None), ("bend", 0.3), ("faces", 1.0), ("faces", 0.5),
                                      ("faces", 0.3), ("faces", 0.7)])
@pytest.mark.parametrize("algorithm", ["leapfrog", "analytic", "implicit_midpoint", "yoshida4"])
def test_the_reversible_schemes_return_through_bends_and_faces(algorithm, line, dt):
    P = momentum(ME, 10.0)
    v = volume_of(*reversal_line(P, line == "faces"))
    # [mm/c] into the last drift (no multiple of 0.3, 0.7)
    o = options(algorithm, dt, t_min_mm=0.0, t_max_mm=1201.0 if line == "faces" else 751.0)
    X = np.array([[1.0, 0.01, 0.5, -0.02, 0.0, P], [-2.0, 0.02, 0.0, 0.0, 0.0, P], [3.0, -0.03, -4.0, 0.05, 0.0, P]])
    out = v.track(Q.Bunch6dT(ME, 1.0, -1.0, X), o)
    Z = out.get_phase_space("%Z")[:, 0]
    end = 1350.0 if line == "faces" else 1000.0  # [mm]
    assert np.all((Z > end - 290.0) & (Z < end - 10.0))  # through everything
    home = v.btrack(out, o).get_phase_space("%X %Px %Y %Py %Z %Pz")
    assert np.max(np.abs(home[:, [0, 2, 4]] - X[:, [0, 2, 4]])) < 1e-9
    assert np.max(np.abs(home[:, [1, 3, 5]] - X[:, [1, 3, 5]])) < 1e-9 * P


# A run out of the volume (no time limit) and back to its start (t_min_mm): the run back divides
# the span into as many steps as the run out took, though the rounding of the clock left the
# span a hair above that many steps (it took one more, 8e-5 mm off); and a "leapfrog" kick on a
# bend's pole face reads the inside field as the marks hold it, whichever way time runs (the
# rounding of the landing point chose the side: 1.8e-2 mm off at dt_mm 1).
@pytest.mark.parametrize("angle", [0.05, 0.2, 0.5])
@pytest.mark.parametrize("dt", [None, 1.0])
@pytest.mark.parametrize("species", ["e10MeV", "p1GeV"])
@pytest.mark.parametrize("algorithm", ["leapfrog", "analytic"])
def test_a_run_out_of_a_bend_comes_back_to_its_start(algorithm, species, dt, angle):
    mass, T, charge = SPECIES[species]
    P = momentum(mass, T)
    v = volume_of(Q.Drift(0.1), Q.SBend(0.5, angle, charge * P), Q.Drift(0.1))
    X = np.array([[1.0, 0.01, 0.5, -0.02, 0.0, P], [-2.0, 0.02, 0.0, 0.0, 0.0, P], [3.0, -0.03, -4.0, 0.05, 0.0, P]])
    out = v.track(Q.Bunch6dT(mass, 1.0, charge, X), options(algorithm, dt))
    assert np.all(out.get_phase_space("%Z")[:, 0] > 600.0)  # out of the bend
    home = v.btrack(out, options(algorithm, dt, t_min_mm=0.0)).get_phase_space("%X %Px %Y %Py %Z %Pz")
    assert np.max(np.abs(home[:, [0, 2, 4]] - X[:, [0, 2, 4]])) < 1e-9  # [mm] the README's figure
    assert np.max(np.abs(home[:, [1, 3, 5]] - X[:, [1, 3, 5]])) < 1e-9 * P


# ---- a cathode: particles emitted on the entrance face of an accelerating gap ----------------

ALGORITHMS = ["rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "implicit_midpoint", "yoshida4",
              "leapfrog", "analytic"]


def cathode_gap(algorithm, L, V):
    """A volume holding a gap of length L [m] and voltage V [V] with end fields from z = 0."""
    gap = Q.ConstantField(L)
    gap.set_static_Efield(0.0, 0.0, -V / L)  # pushes electrons along +z
    gap.enable_end_fields()
    v = Q.Volume()
    v.add_ref(gap, 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    return v


# Electrons emitted from rest on the entrance face of a 500 kV gap with end fields, at three radii
# and three start times: the face they start on is their cathode and gives no thin map (its kick
# -Q [Ez] r / (2 beta_z) at their first speeds gave 1.5-1575 MeV, or stopped the integration), and
# the exit face keeps the energy (the potential is continuous across it), so that they reach the
# end with qV. To 1e-6 MeV: the default tolerance holds the momentum to about 1e-6 of its size.
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_particles_emitted_on_a_face_take_no_kick_from_it(algorithm):
    L, V = 0.1, 5e5  # [m], [V]
    v = cathode_gap(algorithm, L, V)
    rows = [[r, 0.0, 0.0, 0.0, 0.0, 0.0, ME, -1.0, 1.0, t0]
            for r in (0.0, 0.5, 2.0) for t0 in (0.0, 0.3, 1.0)]  # [mm], [mm/c]
    v.track(Q.Bunch6dT(np.array(rows)))
    out = v.get_bunch_at_s1().get_phase_space("%x %K")
    assert out.shape == (len(rows), 2)
    assert np.max(np.abs(out[:, 1] - V * 1e-6)) < 1e-6, out[:, 1] - V * 1e-6  # [MeV]


# ---- slow particles across electric faces: the energy of the potential difference ------------

def electric_gap(kind, L, Ez):
    """A gap of length L [m] and field Ez [V/m] with end fields: a static field, or the same on-axis
    field as an RF map of frequency 0."""
    if kind == "static":
        g = Q.ConstantField(L)
        g.set_static_Efield(0.0, 0.0, Ez)
    else:
        g = Q.RF_FieldMap_1d(np.full(11, Ez + 0j), L / 10, L, 0.0, 1.0)
    g.enable_end_fields()
    return g


# Electrons of Pz from 1 eV/c to 1 MeV/c, on the axis and 1 and 3 mm off it, starting on the
# entrance face of a 500 kV gap or 1 mm before it: each leaves with K_in + qV, whatever its speed
# and radius (the face map E cosh k, k = Q [Ez] r / (2 Pz), gave 761 MeV at 1 keV/c and 3 mm, and
# stopped the RF map's integration below 30 eV/c). To 1e-6 MeV: the default tolerance holds the
# momentum to about 1e-6 of its size.
@pytest.mark.parametrize("kind", ["static", "rf_map"])
@pytest.mark.parametrize("z0", [0.0, -1.0])  # [mm] on the face, or drifting into it
def test_slow_electrons_cross_an_electric_face_with_the_potential_difference(kind, z0):
    L, V = 0.1, 5e5  # [m], [V]
    v = Q.Volume()
    v.add_ref(electric_gap(kind, L, -V / L), 0.0, 0.0, 0.0)
    cases = [(Pz, r) for Pz in (1e-6, 3e-5, 1e-3, 1e-2, 1.0) for r in (0.0, 1.0, 3.0)]  # [MeV/c], [mm]
    rows = [[r, 0.0, 0.0, 0.0, z0, Pz, ME, -1.0, 1.0, 0.0] for Pz, r in cases]
    v.track(Q.Bunch6dT(np.array(rows)))
    K = v.get_bunch_at_s1().get_phase_space("%K")[:, 0]
    assert K.size == len(cases)
    expected = np.array([np.hypot(ME, Pz) - ME + V * 1e-6 for Pz, _ in cases])  # [MeV]
    assert np.max(np.abs(K - expected)) < 1e-6, K - expected


# The same table through a lattice: on the axis every electron leaves with K_in + qV; off it, an
# electron the face turns so far toward the radial direction that it no longer moves along s
# (Pz <= 3e-5 MeV/c here) is lost there with the reason said once (a step in s cannot follow it),
# and every other leaves with K_in + qV (to 1e-6 MeV: the driver's tolerance).
@pytest.mark.parametrize("kind", ["static", "rf_map"])
def test_slow_electrons_through_a_lattice_gap_leave_with_the_potential_difference_or_are_lost(kind, capfd):
    L, V = 0.1, 5e5  # [m], [V]
    lat = Q.Lattice()
    lat.append(electric_gap(kind, L, -V / L))
    cases = [(Pz, r) for Pz in (1e-6, 3e-5, 1e-3, 1e-2, 1.0) for r in (0.0, 1.0, 3.0)]  # [MeV/c], [mm]
    rows = np.array([[r, 0.0, 0.0, 0.0, 0.0, Pz] for Pz, r in cases])
    out = lat.track(Q.Bunch6d(ME, 1.0, -1.0, rows)).get_phase_space("%x %Pc %K")
    lost = lat.get_lost_particles()
    assert out.shape[0] + lost.shape[0] == len(cases)
    assert np.all(lost[:, 0] > 0.0) and np.all(np.abs(lost[:, 5]) <= 3e-5) and np.all(lost[:, 6] == 0.0), lost
    assert "tracking in s cannot follow a particle that turns back" in capfd.readouterr().err
    K_in = np.hypot(ME, [Pz for Pz, r in cases if not (r > 0.0 and Pz <= 3e-5)]) - ME  # [MeV] of the survivors
    difference = np.sort(out[:, 2]) - np.sort(K_in + V * 1e-6)
    assert np.max(np.abs(difference)) < 1e-6, difference


# A cathode generator's bunch (1 eV, isotropic, 0.3 mm rms, 2 ps) emitted on the same face, given as
# a Bunch6dT and as a Bunch6d standing on its cathode: no entrance map, every electron leaves with
# qV = 0.5 MeV to 1e-4 MeV (its 1 eV aside; the entrance map gave MeV).
@pytest.mark.parametrize("kind", ["Bunch6dT", "Bunch6d"])
@pytest.mark.parametrize("algorithm", ["rk4", "rk8pd", "leapfrog", "analytic"])
def test_a_cathode_generators_bunch_takes_no_map_from_its_cathode(algorithm, kind):
    L, V = 0.1, 5e5  # [m], [V]
    g = Q.Bunch6dT_Generator()
    g.species, g.cathode, g.q_total = "electron", True, 1e-6
    g.dist_z, g.sig_t = "gaussian", 0.002  # [ns]
    g.dist_x, g.sig_x, g.dist_y, g.sig_y = "gaussian", 0.3, "gaussian", 0.3  # [mm]
    g.dist_px = g.dist_py = g.dist_pz = "isotropic"
    g.le = 1e-3  # [keV]
    v = cathode_gap(algorithm, L, V)
    v.track(getattr(Q, kind)(g, 20))
    K = v.get_bunch_at_s1().get_phase_space("%K")[:, 0]
    assert K.size == 20
    assert np.max(np.abs(K - V * 1e-6)) < 1e-4, K - V * 1e-6


# ---- a beam handed over on the entrance face of its first element ----------------------------

# 10 MeV/c electrons, one 2 mm off the axis with 20 mrad in y, one with all four coordinates.
P_ON_FACE = 10.0  # [MeV/c]
ON_FACE = np.array([[2.0, 0.0, 0.0, 20.0, 0.0, P_ON_FACE], [-1.0, 3.0, 0.5, -2.0, 0.0, P_ON_FACE]])
SOLENOID_B, SOLENOID_L = 0.5, 0.2  # [T], [m]


def on_face_element(kind):
    if kind == "solenoid":
        return Q.Solenoid(SOLENOID_L, SOLENOID_B, 0.0)
    if kind == "fieldmap":  # Bz rising from 0.3 to 0.6 T: unequal faces
        m = Q.Static_Magnetic_FieldMap_1d(0.3 * np.linspace(1.0, 2.0, 201), 0.001)
    else:  # two cells of a 20 MV/m pillbox at 40 degrees, Ez on both faces
        m = Q.Pillbox_Cavity(np.array([[2e7]]), 1.3e9, C_LIGHT / 1.3e9 / 2.0, 2)
        m.set_t0(0.0)
        m.set_phid(40.0)
        _CAVITIES.append(m)  # its field table stays shared with the next cavity of this cell
    m.enable_end_fields()
    return m


_CAVITIES = []


def on_face_line(kind):
    lat = Q.Lattice()
    lat.append(on_face_element(kind))
    if kind != "solenoid":
        lat.append(Q.Drift(0.05))
    return lat


@functools.lru_cache(maxsize=None)
def on_face_lattice(kind):
    return on_face_line(kind).track(Q.Bunch6d(ME, 1.0, -1.0, ON_FACE)).get_phase_space("%x %xp %y %yp %Pc")


def on_face_start(kind, X):
    """The beam on the entrance face: a Bunch6d, or the moving Bunch6dT of it (each particle's
    start time its arrival there)."""
    b = Q.Bunch6d(ME, 1.0, -1.0, X)
    return b if kind == "Bunch6d" else Q.Bunch6dT(b)


def helix_on_face(X, L):
    """x [mm], x' [mrad], y [mm], y' [mrad] of the closed-form path through L [mm] of the hard-edge
    solenoid, entered at its face: the face's impulse Q (B / 2) (y, -x), the helix of the uniform
    field with |P| kept, and the exit face's impulse back."""
    Q_ = -1.0
    k = Q_ * KAPPA * SOLENOID_B / 2.0  # [MeV/c per mm]
    out = []
    for x, xp, y, yp, _, P in X:
        n = np.sqrt(1.0 + (xp * 1e-3) ** 2 + (yp * 1e-3) ** 2)
        px, py = P * xp * 1e-3 / n + k * y, P * yp * 1e-3 / n - k * x
        pz = np.sqrt(P * P - px * px - py * py)
        w = 2.0 * k / pz  # [1/mm] dpx/dz = w py, dpy/dz = -w px
        c, s = np.cos(w * L), np.sin(w * L)
        xL, yL = x + (px * s + py * (1.0 - c)) / (pz * w), y + (py * s - px * (1.0 - c)) / (pz * w)
        px, py = px * c + py * s - k * yL, -px * s + py * c + k * xL
        pz = np.sqrt(P * P - px * px - py * py)
        out.append([xL, 1e3 * px / pz, yL, 1e3 * py / pz])
    return np.array(out)


ALL_ALGORITHMS = ["rk2", "rk4", "rkf45", "rk8pd", "msadams", "leapfrog", "analytic", "implicit_midpoint", "yoshida4"]


# A beam handed over on the entrance face of the first element crossed the fringe the face stands
# for: it takes the face's map, as the lattice gives it (it took none: 0.68 mm for the 2.6650 mm of
# the helix below, and 1-2 mm or mrad off the lattice after the field map and the cavity). The
# solenoid against its closed-form helix (2 mm off, 20 mrad in y: r = 2.665044 mm after 200 mm) to
# 1e-3 mm and mrad (the default tolerances leave up to 6e-4 mrad over 200 mm), "analytic", exact
# in a uniform field, to 1e-9 (the rounding over a few steps); the lattice's linear
# map of the hard edges differs from the helix by kinematic terms, (p_perp / P)^2 ~ 1e-3 of the
# Larmor turn and the path (r = 2.66550 mm; y 4e-3 mm off over 200 mm at 20 mrad), so its
# positions to 1e-2 mm there. The maps against
# the lattice at the default steps: the second-order fixed-step schemes' slopes within 2e-4 mrad.
@pytest.mark.parametrize("bunch", ["Bunch6d", "Bunch6dT"])
@pytest.mark.parametrize("algorithm", ALL_ALGORITHMS)
@pytest.mark.parametrize("kind, tol", [("solenoid", 1e-2), ("fieldmap", 2e-4), ("rf", 5e-4)])
def test_a_beam_handed_over_on_a_face_takes_its_map(kind, tol, algorithm, bunch):
    lat = on_face_lattice(kind)
    v = Q.Volume()
    v.add(on_face_line(kind), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    v.track(on_face_start(bunch, ON_FACE))
    vol = v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp %Pc")
    assert vol.shape == lat.shape == (2, 5)
    if kind == "solenoid":
        helix = helix_on_face(ON_FACE, SOLENOID_L * 1e3)
        exact = 1e-9 if algorithm == "analytic" else 1e-3
        assert np.max(np.abs(vol[:, :4] - helix)) < exact, vol[:, :4] - helix
        vol, lat = vol[:, [0, 2]], lat[:, [0, 2]]
    assert np.max(np.abs(vol - lat)) < tol, vol - lat


# An aperture inside the solenoid that the helix of the first particle leaves 0.05 or 0.5 mm before
# the exit (its radius grows to 2.665 mm there) stops it, and one 0.05 mm wider lets it through,
# in the lattice and in the volume alike (without the entrance map every integrator let it through).
@pytest.mark.parametrize("bunch", ["Bunch6d", "Bunch6dT"])
@pytest.mark.parametrize("algorithm", ALL_ALGORITHMS)
def test_an_aperture_inside_a_solenoid_entered_on_its_face(algorithm, bunch):
    r_exit = float(np.hypot(*helix_on_face(ON_FACE[:1], SOLENOID_L * 1e3)[0, [0, 2]]))  # [mm]
    for margin, lost in ((-0.5, True), (-0.05, True), (0.05, False)):
        R = (r_exit + margin) * 1e-3  # [m]
        solenoid = Q.Solenoid(SOLENOID_L, SOLENOID_B, 0.0)
        solenoid.set_aperture(R, R, "circular")
        lat = Q.Lattice()
        lat.append(solenoid)
        out_lat = lat.track(Q.Bunch6d(ME, 1.0, -1.0, ON_FACE[:1]))
        v = Q.Volume()
        v.add(lat, 0.0, 0.0, 0.0)
        v.odeint_algorithm = algorithm
        v.track(on_face_start(bunch, ON_FACE[:1]))
        assert out_lat.size() == v.get_bunch_at_s1().size() == (0 if lost else 1), margin
        assert v.get_lost_particles().shape[0] == (1 if lost else 0), margin


# Going back: the beam at the exit, handed to the volume backward on the solenoid's exit face (each
# particle's end time its arrival there), takes that face's map first and comes home (it took
# none: 15 mrad off). "analytic" exact in the uniform field, the others to their tolerances.
@pytest.mark.parametrize("algorithm, tol", [("analytic", 1e-9), ("yoshida4", 1e-8), ("leapfrog", 1e-6), ("rk4", 1e-3)])
def test_a_beam_handed_back_on_an_exit_face_comes_home(algorithm, tol):
    v = Q.Volume()
    v.add(on_face_line("solenoid"), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    out = v.track(Q.Bunch6d(ME, 1.0, -1.0, ON_FACE))
    v.btrack(Q.Bunch6dT(out, float("nan"), True))
    home = v.get_bunch_at_s0().get_phase_space("%x %xp %y %yp %Pc")
    assert np.max(np.abs(home - ON_FACE[:, [0, 1, 2, 3, 5]])) < tol, home - ON_FACE[:, [0, 1, 2, 3, 5]]


# ---- a lattice's static gap at its defaults follows slow particles ----------------------------

# Electrons of 0.1 to 1000 keV through a 0.1 m gap of 1 MV/m at the element's defaults (one grid
# step, the adaptive rk2, as also rkf45): accelerated, each leaves with K + 0.1 MeV, on the axis and
# 1 mm off it with end fields (the faces keep the energy); decelerated below 0.1 MeV, each is lost
# turning back where its kinetic energy runs out, K / (Q Ez) from the entrance. The embedded
# schemes' stages subtract (rk2's third holds -k1 + 2 k2), and a stage with Pz <= 0 counted the
# 10 keV electron lost turning back at S = 0. To 1e-6 of the energy: the driver's tolerance; the
# turning point to 1e-6 m: the driver halves its step there down to the rounding of s.
@pytest.mark.parametrize("algorithm", [None, "rkf45"])
def test_a_lattice_gap_at_its_defaults_follows_slow_particles(algorithm):
    L, Ez = 0.1, 1e6  # [m], [V/m] (Ez < 0 accelerates electrons)
    K = np.array([1e-4, 1e-3, 1e-2, 1.0])  # [MeV]
    P = np.sqrt(K * (K + 2.0 * ME))  # [MeV/c]
    for sign, end_fields, x in ((-1.0, False, 0.0), (-1.0, True, 1.0), (1.0, False, 0.0)):
        g = Q.ConstantField(L)
        g.set_static_Efield(0.0, 0.0, sign * Ez)
        if end_fields:
            g.enable_end_fields()
        if algorithm:
            g.set_odeint_algorithm(algorithm)
        lat = Q.Lattice()
        lat.append(g)
        out = lat.track(Q.Bunch6d(ME, 1.0, -1.0, np.array([[x, 0, 0, 0, 0, p] for p in P])))
        K_out = out.get_phase_space("%K")[:, 0]
        if sign < 0.0:
            assert np.allclose(K_out, K + Ez * L * 1e-6, rtol=1e-6, atol=0.0), K_out - K - Ez * L * 1e-6
        else:
            lost = lat.get_lost_particles()
            assert K_out.size == 1 and K_out[0] == pytest.approx(1.0 - Ez * L * 1e-6, rel=1e-6)
            assert lost.shape[0] == 3 and np.all(lost[:, 5] < 0.0)  # turned back
            assert np.allclose(np.sort(lost[:, 6]), K[:3] / (Ez * 1e-6), atol=1e-6), lost[:, 6]
