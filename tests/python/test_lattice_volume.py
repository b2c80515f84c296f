"""One element, one field, two trackers: each element between drifts tracked in a Lattice and in a
Volume (the Lorentz force integrated in time through the element's get_field, and the thin fields
of faces where a field starts or stops abruptly) gives the same particles out, for 100 keV
electrons and 1 GeV protons; the lattice's pole faces against a closed-form construction of the
orbit through a hard-edge dipole, and the hard-edge solenoid against its closed-form map."""
import functools

import numpy as np
import pytest

import Quolvar as Q

ME, MP = Q.cvar.electronmass, Q.cvar.protonmass
F_RF = 1.3e9        # [Hz]
C_LIGHT = 299792458.0  # [m/s]

# (mass [MeV/c^2], kinetic energy [MeV], charge [e])
SPECIES = {"e100keV": (ME, 0.1, -1.0), "p1GeV": (MP, 1000.0, 1.0)}


def momentum(mass, T):
    return np.sqrt(T * T + 2.0 * T * mass)  # [MeV/c]


def particles(P, plane=False):
    """A few particles with offsets and slopes (x, xp, y, yp [mm, mrad]); plane: y = yp = 0."""
    rows = [[1.0, 0.0, 0.0, 0.0], [-0.5, 0.3, 0.8, -0.2], [0.2, -0.4, -0.6, 0.5]]
    if plane:
        rows = [[r[0], r[1], 0.0, 0.0] for r in rows]
    return np.array([r + [0.0, P] for r in rows])


_FIELD_TABLES = []  # cavities kept for the run: identical cells share one field table


def build(kind, mass, Q_, P):
    """The element of a case, and the drift [m] on either side."""
    E = np.hypot(mass, P)
    beta = P / E
    if kind == "drift_aperture":
        d = Q.Drift(0.3)
        d.set_aperture(0.005, 0.005, "circular")
        return d, 0.05
    if kind == "quadrupole":
        return Q.Quadrupole(0.2, P / Q_, 2.0), 0.05
    if kind == "sextupole":
        sx = Q.Sextupole(0.2, P / Q_, 50.0)
        sx.set_odeint_algorithm("rk8pd")
        sx.set_odeint_epsabs(1e-11)
        return sx, 0.05
    if kind == "absorber":
        a = Q.Absorber(0.01, "water")
        for switch in (a.disable_multiple_coulomb_scattering, a.disable_energy_straggling, a.disable_stopping_power):
            switch()
        return a, 0.05
    if kind == "sbend":
        return Q.SBend(0.5, 0.15, P / Q_), 0.05
    if kind == "sbend_edges":
        return Q.SBend(0.5, 0.15, P / Q_, 0.1, -0.1), 0.05
    if kind == "fieldmap_1d":
        z = np.linspace(0.0, 400.0, 401)  # [mm]
        B = (0.005 if mass == ME else 0.5) * np.exp(-((z - 200.0) / 60.0) ** 2)  # [T]
        m = Q.Static_Magnetic_FieldMap_1d(B, 0.001)
        m.set_odeint_algorithm("rk8pd")
        m.set_odeint_epsabs(1e-11)
        return m, 0.05
    if kind == "solenoid_hard_edge":
        return Q.Solenoid(0.2, hard_edge_field(mass), 0.0), 0.05
    if kind.startswith("pillbox") or kind.startswith("sw") or kind.startswith("tw"):
        phase = float(kind.split("_")[-1])
        cell = beta * C_LIGHT / F_RF / 2.0  # [m] beta lambda / 2
        if kind.startswith("tw"):  # two cells of 2 pi / 3, end fields on (its default)
            cav = Q.TW_Structure(0.3e6, 0, F_RF, 2.0 * np.pi / 3.0, 2)
        elif kind.startswith("pillbox"):
            cav = Q.Pillbox_Cavity(np.array([[0.3e6]]), F_RF, cell, 1)
        else:
            cav = Q.SW_Structure(0.3e6, F_RF, cell, 1)
        if "_ends_" in kind:
            cav.enable_end_fields()
        cav.set_t0(0.0)
        cav.set_phid(phase)
        _FIELD_TABLES.append(cav)  # its field table stays shared with the next cavity of this cell
        cav.set_odeint_algorithm("rk8pd")
        cav.set_odeint_epsabs(1e-11)
        return cav, 0.05
    raise ValueError(kind)


def hard_edge_field(mass):
    """[T] a Larmor phase of 0.9 over 0.2 m for the electrons, 0.02 for the protons."""
    return 0.01 if mass == ME else 1.0


def line(element, D):
    lat = Q.Lattice()
    lat.append(Q.Drift(D))
    lat.append(element)
    lat.append(Q.Drift(D))
    return lat


def lattice_exit(kind, species, plane):
    mass, Q_, P = SPECIES[species][0], SPECIES[species][2], momentum(*SPECIES[species][:2])
    element, D = build(kind, mass, Q_, P)
    out = line(element, D).track(Q.Bunch6d(mass, 1.0, Q_, particles(P, plane)))
    return out.get_phase_space("%x %xp %y %yp %Pc"), out.get_S()


@functools.lru_cache(maxsize=None)
def volume_exit(kind, species, plane, epsabs):
    mass, Q_, P = SPECIES[species][0], SPECIES[species][2], momentum(*SPECIES[species][:2])
    element, D = build(kind, mass, Q_, P)
    v = Q.Volume()
    v.add(line(element, D), 0.0, 0.0, 0.0)
    v.odeint_algorithm = "rk8pd"
    v.odeint_epsabs = epsabs
    out = v.track(Q.Bunch6d(mass, 1.0, Q_, particles(P, plane)))
    return out.get_phase_space("%x %xp %y %yp %Pc"), out.get_S()


# (element, particles in the plane y = 0 only, tolerance [mm, mrad, MeV/c] with its reason). The
# bends are compared in their plane: the lattice's pole faces focus vertically as the fringe field
# of a real edge does (also at the crossing angle x' of a square face), which a hard-edge field
# (By alone, not free of curl across the face) does not give a volume.
CASES = [
    ("drift_aperture", False, 1e-9),   # straight lines: the integrator's rounding
    ("quadrupole", False, 5e-6),       # linear map: its kinematic terms are x'^2 ~ 1e-6 of the slopes
    ("sextupole", False, 1e-9),        # both integrate get_field (lattice rk8pd at 1e-11)
    ("absorber", False, 1e-9),         # effects off: a drift
    ("sbend", True, 1e-8),             # exact helix in both (plane: see the note on faces)
    ("sbend_edges", True, 2e-6),       # linear face kicks: second order in x tan(E) / rho ~ 1e-6
    ("fieldmap_1d", False, 1e-7),      # both integrate get_field (lattice rk8pd at 1e-11)
    ("pillbox_0", False, 1e-7),
    ("pillbox_60", False, 1e-7),
    ("pillbox_120", False, 1e-7),
    ("sw_0", False, 1e-7),
    ("sw_60", False, 1e-7),
    ("sw_120", False, 1e-7),
    # the thin fields of the faces, at the instant of the crossing in the volume
    ("solenoid_hard_edge", False, 1e-4),  # linear map: kinematic terms ~ (K r)^2 ~ 2e-5 of 4 mrad slopes
    ("pillbox_ends_0", False, 1e-7),
    ("pillbox_ends_60", False, 1e-7),
    ("pillbox_ends_120", False, 1e-7),
    ("sw_ends_60", False, 1e-7),          # its field vanishes at its ends: no kick
    ("tw_0", False, 1e-7),
    ("tw_60", False, 1e-7),
    ("tw_120", False, 1e-7),
]


@pytest.mark.parametrize("species", SPECIES)
@pytest.mark.parametrize("kind, plane, tol", CASES)
def test_lattice_and_volume_give_the_same_particles(kind, plane, tol, species):
    lat, S_lat = lattice_exit(kind, species, plane)
    vol, S_vol = volume_exit(kind, species, plane, 1e-11)
    assert lat.shape == vol.shape == (3, 5)
    assert np.max(np.abs(lat - vol)) < tol, np.abs(lat - vol)
    # S is the length along the reference path in both (the arc through a bend)
    assert S_vol == pytest.approx(S_lat, rel=1e-14)


# A solenoid with a winding radius: the lattice follows its field with the fringe, its tail beyond
# 100 radii in closed form, as in free space; a volume's planes at D before and after it cut the field,
# which changes the slopes of particles starting parallel to the axis by ~ (R / 2D)^2 of the
# focusing. So the volume approaches the lattice as 1/D^2 (the hard-edge map, 17 % too strong for
# the electrons, was off by 0.26 mrad whatever D).
@pytest.mark.parametrize("species", SPECIES)
def test_a_volume_approaches_the_lattice_through_a_solenoid_as_its_planes_recede(species):
    mass, T, Q_ = SPECIES[species]
    P = momentum(mass, T)
    B = 0.01 if mass == ME else 1.0  # [T]: a Larmor phase of 0.9 (electrons), 0.02 (protons)
    X = np.array([[1.0, 0.0, 0.0, 0.0, 0.0, P], [-0.5, 0.0, 0.7, 0.0, 0.0, P]])
    errors = []
    for D in (5.0, 10.0, 20.0):  # [m]
        solenoid = Q.Solenoid(0.2, B, 0.05)
        solenoid.set_nsteps(4)  # the lattice converged beyond what the cut leaves (1e-7 of the kick)
        lat = line(solenoid, D).track(Q.Bunch6d(mass, 1.0, Q_, X)).get_phase_space("%xp %yp")
        v = Q.Volume()
        v.add(line(solenoid, D), 0.0, 0.0, 0.0)
        v.odeint_algorithm = "rk8pd"
        v.odeint_epsabs = 1e-11
        vol = v.track(Q.Bunch6d(mass, 1.0, Q_, X)).get_phase_space("%xp %yp")
        errors.append(np.max(np.abs(lat - vol)))
    kick = 2.0 if mass == ME else 1.6e-3  # [mrad] about the focusing slope of the 1 mm particle
    assert errors[-1] < 1e-5 * kick, errors
    if mass == ME:
        # the cut falls as 1/D^2: a factor 4 a doubling (3 to 5.5: the tail's next order in R / D).
        # (For the protons, with a Larmor phase of 0.02, it stays below the integrators'
        # agreement, 1e-6 of the kick, at every D.)
        assert all(3.0 < errors[i] / errors[i + 1] < 5.5 for i in range(2)), errors


# The lattice integrates the solenoid's field with fourth-order steps whose count nsteps scales:
# the error against a run of 64 times the steps falls at order 4 (3.4 to 4.6: the ratios of the
# first doublings), and is below 1e-5 mm, mrad at the default.
@pytest.mark.parametrize("species", SPECIES)
def test_a_solenoid_with_a_winding_radius_converges_at_fourth_order_in_its_steps(species):
    mass, T, Q_ = SPECIES[species]
    P = momentum(mass, T)
    X = np.array([[1.0, 0.0, 0.0, 0.0, 0.0, P], [-0.5, 0.3, 0.8, -0.2, 0.0, P]])
    B = 0.01 if mass == ME else 1.0  # [T]

    def exit_at(n):
        s = Q.Solenoid(0.2, B, 0.02)
        s.set_nsteps(n)
        lat = Q.Lattice()
        lat.append(s)
        return lat.track(Q.Bunch6d(mass, 1.0, Q_, X)).get_phase_space("%x %xp %y %yp")

    ref = exit_at(64)
    errors = np.array([np.max(np.abs(exit_at(n) - ref)) for n in (1, 2, 4)])
    assert errors[0] < 1e-5
    assert np.all((np.log2(errors[:-1] / errors[1:]) > 3.4) & (np.log2(errors[:-1] / errors[1:]) < 4.6)), errors


# ---- the hard-edge solenoid --------------------------------------------------------------------

K_MM = C_LIGHT * 1e-9  # [MeV/c per (e T mm)]


def hard_edge_solenoid_exit(X, Q_, B, L, D):
    """Closed-form exit of drift D [m], hard-edge solenoid (L [m], B [T]), drift D: at each face
    the thin radial field keeps P + Q A (A = B/2 (-y, x)) and |P|; in the body Pz is kept and the
    transverse momentum turns on a helix at the rate Q B / Pz along z. Rows x, xp, y, yp [mm, mrad],
    t, P [MeV/c] -> x, xp, y, yp, P."""
    out = []
    for x, xp, y, yp, _, P in X:
        Pz = P / np.sqrt(1.0 + (1e-3 * xp) ** 2 + (1e-3 * yp) ** 2)
        px, py = 1e-3 * xp * Pz, 1e-3 * yp * Pz
        x, y = x + 1e3 * D * px / Pz, y + 1e3 * D * py / Pz
        a = 0.5 * Q_ * B * K_MM  # [MeV/c per mm]
        px, py = px + a * y, py - a * x
        Pz = np.sqrt(P * P - px * px - py * py)
        w = 2.0 * a / Pz  # [1/mm]
        c, s = np.cos(w * 1e3 * L), np.sin(w * 1e3 * L)
        x, y = x + (px * s + py * (1.0 - c)) / (Pz * w), y + (py * s - px * (1.0 - c)) / (Pz * w)
        px, py = px * c + py * s, -px * s + py * c
        px, py = px - a * y, py + a * x
        Pz = np.sqrt(P * P - px * px - py * py)
        x, y = x + 1e3 * D * px / Pz, y + 1e3 * D * py / Pz
        out.append([x, 1e3 * px / Pz, y, 1e3 * py / Pz, P])
    return np.array(out)


# Every volume integrator against the closed form, with the kicks of the faces at the crossing
# (a kick missed, doubled or of the wrong sign leaves the 1 mm particle 4 mrad off for the
# electrons). (algorithm, odeint_epsabs or None, tolerance [mm, mrad] with its reason)
SOLENOID_INTEGRATORS = [
    ("rk8pd", 1e-11, 1e-10),              # the driver's tolerance
    ("rkf45", 1e-9, 1e-8),                # a few times the tolerance over the line
    ("rkck", 1e-9, 1e-8),
    ("rk4", 1e-9, 5e-8),                  # its error estimate (step doubling) is looser
    ("rk2", 1e-9, 1e-8),
    ("msadams", 1e-9, 1e-8),
    ("analytic", None, 1e-10),            # exact steps in a uniform field
    ("yoshida4", None, 1e-8),             # fourth order at its default step
    ("leapfrog", None, 2e-5),             # second order at its default step: ~(5e-3 rad)^2 of the slopes
    ("implicit_midpoint", None, 2e-5),
]


@pytest.mark.parametrize("species", SPECIES)
@pytest.mark.parametrize("algorithm, epsabs, tol", SOLENOID_INTEGRATORS)
def test_a_hard_edge_solenoid_in_a_volume_follows_its_closed_form(algorithm, epsabs, tol, species):
    mass, T, Q_ = SPECIES[species]
    P = momentum(mass, T)
    X = particles(P)
    B = hard_edge_field(mass)
    v = Q.Volume()
    v.add(line(Q.Solenoid(0.2, B, 0.0), 0.05), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    if epsabs is not None:
        v.odeint_epsabs = epsabs
    out = v.track(Q.Bunch6d(mass, 1.0, Q_, X)).get_phase_space("%x %xp %y %yp %Pc")
    want = hard_edge_solenoid_exit(X, Q_, B, 0.2, 0.05)
    assert np.max(np.abs(out - want)) < tol, np.abs(out - want)


# The lattice's hard-edge solenoid map is linear: against the closed form of the same field (whose
# face kicks and helix the volume follows) it leaves only the kinematic terms, so the relative
# difference of the slopes falls as the square of the amplitude (ratio 4 a halving, within 5 %;
# a constant off, a kick missing or of the wrong size, would leave the same relative difference at
# every amplitude), 2e-4 at 1 mm for the electrons (slopes of 6 mrad from the faces' kicks).
@pytest.mark.parametrize("species", SPECIES)
def test_the_hard_edge_solenoid_map_differs_from_its_field_only_by_kinematic_terms(species):
    mass, T, Q_ = SPECIES[species]
    P = momentum(mass, T)
    B = hard_edge_field(mass)
    rel = []
    for amp in (1.0, 0.5, 0.25):  # [mm]
        X = np.array([[amp, 0.0, amp, 0.0, 0.0, P]])
        out = line(Q.Solenoid(0.2, B, 0.0), 0.05).track(Q.Bunch6d(mass, 1.0, Q_, X))
        slopes = out.get_phase_space("%xp %yp")
        want = hard_edge_solenoid_exit(X, Q_, B, 0.2, 0.05)[:, [1, 3]]
        rel.append(np.max(np.abs(slopes - want) / np.abs(want)))
    rel = np.array(rel)
    assert rel[0] < 3e-4
    assert np.all(np.abs(rel[:-1] / rel[1:] / 4.0 - 1.0) < 0.05), rel


# An element alone in a volume, placed turned: its faces lie on the planes s0 and s1, where the
# particles are given and recorded. A particle given on the entrance face takes the entrance kick
# (whichever way its first step is taken: one by one or in the blocks of the fixed-step schemes),
# and one recorded on the exit face has taken the exit kick, however the integration converges
# onto the plane (a face kick missed or doubled there leaves the electrons' slopes 2 mrad off).
# (element, algorithm, tolerance [mm, mrad, MeV/c] against the closed form or the lattice)
FACES_ON_PLANES = [
    ("solenoid_hard_edge", "rk8pd", 1e-10),
    ("solenoid_hard_edge", "leapfrog", 2e-5),   # second order at its default step
    ("solenoid_hard_edge", "analytic", 1e-10),
    ("tw_60", "rk8pd", 1e-7),
    ("pillbox_ends_120", "rk8pd", 1e-7),
]


@pytest.mark.parametrize("species", SPECIES)
@pytest.mark.parametrize("yaw", [0.0, 0.3])
@pytest.mark.parametrize("kind, algorithm, tol", FACES_ON_PLANES)
def test_faces_on_the_planes_of_a_turned_volume_kick_once(kind, algorithm, tol, yaw, species):
    mass, T, Q_ = SPECIES[species]
    P = momentum(mass, T)
    X = particles(P)
    if kind == "solenoid_hard_edge":
        want = hard_edge_solenoid_exit(X, Q_, hard_edge_field(mass), 0.2, 0.0)
    else:
        lat = Q.Lattice()
        lat.append(build(kind, mass, Q_, P)[0])
        want = lat.track(Q.Bunch6d(mass, 1.0, Q_, X)).get_phase_space("%x %xp %y %yp %Pc")
    v = Q.Volume()
    v.add(build(kind, mass, Q_, P)[0], 0.0, 0.0, 0.0, 0.0, 0.0, yaw)
    v.odeint_algorithm = algorithm
    v.odeint_epsabs = 1e-11
    # the particles on the entrance face, in volume coordinates (the placement turns x into z)
    c, s = np.cos(yaw), np.sin(yaw)
    rows = []
    for x, xp, y, yp, _, Pc in X:
        Pz = Pc / np.sqrt(1.0 + (1e-3 * xp) ** 2 + (1e-3 * yp) ** 2)
        px, py = 1e-3 * xp * Pz, 1e-3 * yp * Pz
        rows.append([c * x, c * px + s * Pz, y, py, -s * x, c * Pz - s * px])
    v.track(Q.Bunch6dT(mass, 1.0, Q_, np.array(rows)))
    out = v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp %Pc")
    assert out.shape == want.shape
    assert np.max(np.abs(out - want)) < tol, np.abs(out - want)


# A face crossed just before the end of a chunk (samples every step end the particles' integrations
# there): the particle still stands on the face when its integration ends and the next one starts,
# after the other particles' integrations on the same worker. It takes the kick once, with one
# worker as with several, bit for bit (a second kick leaves the slopes 2.6 mrad off).
@pytest.mark.parametrize("algorithm, tol", [("rk8pd", 1e-10), ("analytic", 1e-10), ("leapfrog", 1e-3)])
def test_a_face_crossed_at_the_end_of_a_chunk_kicks_once_whatever_the_threads(threads, algorithm, tol):
    mass, T, Q_ = SPECIES["e100keV"]
    P = momentum(mass, T)
    B = hard_edge_field(mass)
    beta = P / np.hypot(mass, P)
    X = np.array([[x, 0.0, y, 0.0, 0.0, P] for x, y in ((1.0, 0.0), (-0.5, 0.8), (0.2, -0.6), (0.7, 0.7))])
    # from rest transversely on the first drift, onto the entrance face 5e-10 mm/c before t = 50 mm/c
    Z0 = 50.0 - beta * (50.0 - 5e-10)  # [mm]
    outs = []
    for n in (1, 3):
        Q.cvar.number_of_threads = n
        v = Q.Volume()
        v.add(line(Q.Solenoid(0.2, B, 0.0), 0.05), 0.0, 0.0, 0.0)
        v.odeint_algorithm = algorithm
        v.odeint_epsabs = 1e-11
        v.dt_mm = 5.0
        v.tt_dt_mm = 5.0
        v.track(Q.Bunch6dT(mass, 1.0, Q_, np.array([[x, 0.0, y, 0.0, Z0, P] for x, _, y, _, _, _ in X])))
        outs.append(v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp %Pc"))
    assert np.array_equal(outs[0], outs[1])
    want = hard_edge_solenoid_exit(X, Q_, B, 0.2, 0.05)
    assert np.max(np.abs(outs[0] - want)) < tol, np.abs(outs[0] - want)  # leapfrog: its default step


# Two faces that meet (the exit of one hard-edge solenoid, the entrance of the next, 2.5 times as
# strong) crossed at, or 5e-10 mm/c before or after, the end of a chunk: both kicks once, with one
# worker as with several. The particles start inside the first, at rest transversely (no force
# there), so that they reach the junction at a time known to the rounding.
@pytest.mark.parametrize("early", [5e-10, 0.0, -5e-10])
@pytest.mark.parametrize("algorithm, tol", [("rk8pd", 1e-10), ("analytic", 1e-10)])
def test_faces_that_meet_kick_once_each_at_the_end_of_a_chunk(threads, algorithm, tol, early):
    mass, T, Q_ = SPECIES["e100keV"]
    P = momentum(mass, T)
    B = hard_edge_field(mass)
    beta = P / np.hypot(mass, P)
    XY = [(1.0, 0.0), (-0.5, 0.8), (0.2, -0.6), (0.7, 0.7)]
    # the closed form: the exit kick of the first (P + Q A kept), through the second, 50 mm of drift
    a = 0.5 * Q_ * B * K_MM
    rows = []
    for x, y in XY:
        px, py = -a * y, a * x
        Pz = np.sqrt(P * P - px * px - py * py)
        rows.append([x, 1e3 * px / Pz, y, 1e3 * py / Pz, 0.0, P])
    want = hard_edge_solenoid_exit(np.array(rows), Q_, 2.5 * B, 0.1, 0.0)
    want[:, [0, 2]] += 50.0 * 1e-3 * want[:, [1, 3]]
    Z0 = 250.0 - beta * (50.0 - early)  # [mm] the junction at t = 50 mm/c - early
    outs = []
    for n in (1, 3):
        Q.cvar.number_of_threads = n
        lat = Q.Lattice()
        for element in (Q.Drift(0.05), Q.Solenoid(0.2, B, 0.0), Q.Solenoid(0.1, 2.5 * B, 0.0), Q.Drift(0.05)):
            lat.append(element)
        v = Q.Volume()
        v.add(lat, 0.0, 0.0, 0.0)
        v.odeint_algorithm = algorithm
        v.odeint_epsabs = 1e-11
        v.dt_mm = 5.0
        v.tt_dt_mm = 5.0
        v.track(Q.Bunch6dT(mass, 1.0, Q_, np.array([[x, 0.0, y, 0.0, Z0, P] for x, y in XY])))
        outs.append(v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp %Pc"))
    assert np.array_equal(outs[0], outs[1])
    assert np.max(np.abs(outs[0] - want)) < tol, np.abs(outs[0] - want)


# Backward in time the faces give the inverse of their kicks: a bunch tracked through the line to
# a time beyond it and back to its start returns to its start states, to the integrator's
# tolerance (a face kicked the same way both ways would leave ~1 mrad of slope).
@pytest.mark.parametrize("species", SPECIES)
@pytest.mark.parametrize("kind", ["solenoid_hard_edge", "tw_60"])
def test_faces_kick_back_when_the_volume_tracks_backward(kind, species):
    mass, T, Q_ = SPECIES[species]
    P = momentum(mass, T)
    rows = [[x, 1e-3 * xp * Pc, y, 1e-3 * yp * Pc, 0.0, Pc] for x, xp, y, yp, _, Pc in particles(P)]
    start = Q.Bunch6dT(mass, 1.0, Q_, np.array(rows))

    def volume(dt):
        v = Q.Volume()
        v.add(line(build(kind, mass, Q_, P)[0], 0.05), 0.0, 0.0, 0.0)
        v.odeint_algorithm = "rk8pd"
        v.odeint_epsabs = 1e-11
        v.dt_mm = dt
        return v

    coords = "%X %Px %Y %Py %Z %Pz"
    given = start.get_phase_space(coords)
    forward = volume(5.0)
    forward.t_max_mm = 600.0  # [mm/c] beyond the line's 0.3 m for both species
    beyond = forward.track(start)
    assert np.all(beyond.get_phase_space("%Z") > 300.0)
    backward = volume(-5.0)
    backward.t_min_mm = 0.0
    back = backward.track(beyond)
    assert np.max(np.abs(back.get_phase_space(coords) - given)) < 1e-9


# ---- pole faces -------------------------------------------------------------------------------

def hard_edge_dipole_exit(L, angle, E1, E2, x0, xp0):
    """Closed-form orbit in the plane of a hard-edge sector dipole: a straight line to the entrance
    face z = x tan(E1) (entrance frame, centre of curvature at x = -rho), an arc of radius rho to
    the exit face (turned by E2 from the radial line of the exit), a straight line to the exit
    frame's plane. L [m], angle, E1, E2 [rad], x0 [mm], xp0 [mrad] -> x [mm], xp [mrad] at the exit."""
    rho = L / angle
    p = np.array([x0 * 1e-3, 0.0])
    d = np.array([xp0 * 1e-3, 1.0])
    d /= np.hypot(*d)
    n1 = np.array([-np.tan(E1), 1.0])
    p = p - (n1 @ p) / (n1 @ d) * d
    c = p + rho * np.array([-d[1], d[0]])  # the particle turns towards -x
    O = rho * np.array([np.cos(angle) - 1.0, np.sin(angle)])
    ex, ez = np.array([np.cos(angle), np.sin(angle)]), np.array([-np.sin(angle), np.cos(angle)])
    n2 = np.tan(E2) * ex + ez
    u0 = p - c
    sense = np.sign(u0[0] * d[1] - u0[1] * d[0])
    # n2 . (c + R(sense phi) u0 - O) = 0: A cos(phi) + B sin(phi) + C = 0, first root ahead
    A, B, C = n2 @ u0, sense * (n2 @ np.array([-u0[1], u0[0]])), n2 @ (c - O)
    r, phi0 = np.hypot(A, B), np.arctan2(B, A)
    phi = min((phi0 + s * np.arccos(-C / r)) % (2 * np.pi) for s in (1.0, -1.0))
    rot = np.array([[np.cos(sense * phi), -np.sin(sense * phi)], [np.sin(sense * phi), np.cos(sense * phi)]])
    q, dd = c + rot @ u0, rot @ d
    xe, ze, sx, sz = (q - O) @ ex, (q - O) @ ez, dd @ ex, dd @ ez
    return 1e3 * (xe - ze * sx / sz), 1e3 * sx / sz


# The lattice's faces against the closed form in the plane: their kicks are linear, so they agree
# to second order in the offsets: below 5e-5 mm, mrad at 1 mm and 0.5 mrad with tan(E) <= 0.3 (a
# face missing or turned the wrong way leaves 3e-2), and a quarter of it at half the offsets
# (ratio 3 to 5).
@pytest.mark.parametrize("E1, E2", [(0.1, -0.1), (0.3, 0.2), (-0.2, 0.25)])
def test_pole_faces_follow_the_closed_form_orbit_of_a_hard_edge_dipole(E1, E2):
    mass, T, Q_ = SPECIES["e100keV"]
    P = momentum(mass, T)
    errors = []
    for scale in (1.0, 0.5):
        rows = [(scale * x, scale * xp) for x in (-1.0, 1.0) for xp in (-0.5, 0.5)]
        lat = Q.Lattice()
        lat.append(Q.SBend(1.0, 0.3, P / Q_, E1, E2))
        out = lat.track(Q.Bunch6d(mass, 1.0, Q_, np.array([[x, xp, 0.0, 0.0, 0.0, P] for x, xp in rows])))
        want = np.array([hard_edge_dipole_exit(1.0, 0.3, E1, E2, x, xp) for x, xp in rows])
        errors.append(np.max(np.abs(out.get_phase_space("%x %xp") - want)))
    assert errors[0] < 5e-5
    assert 3.0 < errors[0] / errors[1] < 5.0, errors


# Vertically a pole face focuses through its fringe field (Bx ~ y dBy/dx across a turned face),
# which the hard-edge field of a volume (By alone, not free of curl on the face) lacks; the soft
# edges of a gap carry it. With the gap g in both and the fringe integral of the volume's logistic
# profile, 1/(2 pi), the lattice's faces agree with the volume vertically to 3e-5 mm, mrad (the
# correction is of first order in g / rho; the volume steps across edges 1.6 mm wide at g = 5 mm); and
# the volume's soft edges approach the lattice's hard-edge faces as the gap closes: in the plane as
# g^2, vertically as g (the fringe correction), ratios 4 and 2 a halving (within 25 %).
def test_soft_edges_of_a_volume_approach_the_lattice_faces_as_the_gap_closes():
    mass, T, Q_ = SPECIES["p1GeV"]
    P = momentum(mass, T)
    X = np.array([[1.0, 0.0, 0.0, 0.0, 0.0, P], [0.0, 0.0, 1.0, 0.0, 0.0, P], [-0.5, 0.3, 0.8, -0.2, 0.0, P]])

    def bend(g, fint):
        sb = Q.SBend(0.5, 0.15, P / Q_, 0.1, -0.1)
        sb.set_hgap(g)
        sb.set_fint(fint)
        return sb

    plane, vertical = [], []
    for g in (0.02, 0.01, 0.005):  # [m]
        vol, _ = volume_of(line(bend(g, 1.0 / (2.0 * np.pi)), 0.1), mass, Q_, X)
        lat_fringe = line(bend(g, 1.0 / (2.0 * np.pi)), 0.1).track(Q.Bunch6d(mass, 1.0, Q_, X))
        lat_hard = line(bend(0.0, 0.0), 0.1).track(Q.Bunch6d(mass, 1.0, Q_, X))
        fringe = lat_fringe.get_phase_space("%x %xp %y %yp %Pc")
        hard = lat_hard.get_phase_space("%x %xp %y %yp %Pc")
        assert np.max(np.abs(fringe[:, 2:4] - vol[:, 2:4])) < 3e-5
        plane.append(np.max(np.abs(hard[:, :2] - vol[:, :2])))
        vertical.append(np.max(np.abs(hard[:, 2:4] - vol[:, 2:4])))
    plane, vertical = np.array(plane), np.array(vertical)
    assert np.all(np.abs(plane[:-1] / plane[1:] / 4.0 - 1.0) < 0.25), plane
    assert np.all(np.abs(vertical[:-1] / vertical[1:] / 2.0 - 1.0) < 0.25), vertical


def volume_of(lat, mass, Q_, X):
    v = Q.Volume()
    v.add(lat, 0.0, 0.0, 0.0)
    v.odeint_algorithm = "rk8pd"
    v.odeint_epsabs = 1e-11
    out = v.track(Q.Bunch6d(mass, 1.0, Q_, X))
    return out.get_phase_space("%x %xp %y %yp %Pc"), out.get_S()


# The quadrupole's lattice map is linear: against the volume's integration of its field it leaves
# only the kinematic terms, third order in the amplitudes, so the relative difference of the
# slopes falls as the square of the amplitude (ratio 4 a halving, within 10 %) and is 1e-6 at
# 1 mm (no constant is off: that would leave the same relative difference at every amplitude).
def test_the_quadrupole_map_differs_from_its_field_only_by_kinematic_terms():
    mass, T, Q_ = SPECIES["p1GeV"]
    P = momentum(mass, T)
    rel = []
    for amp in (1.0, 0.5, 0.25):  # [mm]
        X = np.array([[amp, 0.0, amp, 0.0, 0.0, P]])
        lat = line(Q.Quadrupole(0.2, P / Q_, 5.0), 0.05)
        out = lat.track(Q.Bunch6d(mass, 1.0, Q_, X)).get_phase_space("%xp %yp")
        vol, _ = volume_of(line(Q.Quadrupole(0.2, P / Q_, 5.0), 0.05), mass, Q_, X)
        rel.append(np.max(np.abs(out - vol[:, [1, 3]]) / np.abs(vol[:, [1, 3]])))
    rel = np.array(rel)
    assert rel[0] < 2e-6
    assert np.all(np.abs(rel[:-1] / rel[1:] / 4.0 - 1.0) < 0.1), rel


# A field map in a lattice is integrated by its own adaptive driver ("rk2" at odeint_epsabs 1e-3 by
# default), whose step count nsteps does not set the accuracy: the lattice's difference from the
# volume is the driver's tolerance, and falls with it (at least 30 times a factor 100 of tolerance,
# proportional to it for this driver) down to 1e-6 mm, mrad at 1e-9.
def test_a_field_map_in_a_lattice_approaches_the_volume_as_its_tolerance_tightens():
    mass, T, Q_ = SPECIES["e100keV"]
    P = momentum(mass, T)
    X = particles(P)
    vol, _ = volume_exit("fieldmap_1d", "e100keV", False, 1e-11)
    errors = []
    for eps in (1e-5, 1e-7, 1e-9):
        m, D = build("fieldmap_1d", mass, Q_, P)
        m.set_odeint_algorithm("rk2")
        m.set_odeint_epsabs(eps)
        out = line(m, D).track(Q.Bunch6d(mass, 1.0, Q_, X)).get_phase_space("%x %xp %y %yp %Pc")
        errors.append(np.max(np.abs(out - vol)))
    assert errors[-1] < 1e-6
    assert errors[0] > 30 * errors[1] > 900 * errors[2], errors


# A bend alone in a volume: the planes s0 and s1 lie on its faces, and a turned face or the fringe
# of a half gap reaches past them, where the volume does not integrate (the 1 mm particle of the
# electrons' case misses ~0.1 mrad of the bend's kick): tracking warns, naming the plane and the
# bend; square hard edges, or a drift between plane and face, give no warning.
@pytest.mark.parametrize("E1, E2, hgap, drift, planes", [
    (0.1, -0.1, 0.0, 0.0, ["s0", "s1"]),
    (0.1, 0.0, 0.0, 0.0, ["s0"]),
    (0.0, -0.2, 0.0, 0.0, ["s1"]),
    (0.0, 0.0, 0.01, 0.0, ["s0", "s1"]),
    (0.0, 0.0, 0.0, 0.0, []),
    (0.1, -0.1, 0.01, 0.05, []),
])
def test_a_volume_warns_of_a_bend_its_planes_cut(capfd, E1, E2, hgap, drift, planes):
    mass, T, Q_ = SPECIES["e100keV"]
    P = momentum(mass, T)
    bend = Q.SBend(0.5, 0.15, P / Q_, E1, E2)
    bend.set_hgap(hgap)
    bend.set_name("B1")
    lat = Q.Lattice()
    if drift:
        lat.append(Q.Drift(drift))
    lat.append(bend)
    if drift:
        lat.append(Q.Drift(drift))
    v = Q.Volume()
    v.add(lat, 0.0, 0.0, 0.0)
    capfd.readouterr()
    out = v.track(Q.Bunch6d(mass, 1.0, Q_, particles(P, plane=True)))
    assert out.size() == 3
    err = capfd.readouterr().err
    for plane, face in (("s0", "entrance"), ("s1", "exit")):
        said = "the plane %s lies on the %s of the SBend 'B1'" % (plane, face)
        assert (said in err) == (plane in planes), err
