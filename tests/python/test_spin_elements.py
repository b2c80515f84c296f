"""The spin of the Thomas-BMT equation out of every kind of element, thick and thin, and out of
every face, in a Lattice (read in the frame that follows the reference orbit) and in a Volume (the
same line placed in it, read in the axes of its exit): against closed forms (G gamma theta in a
bend's own frame, (1 + G gamma) times the deflection of a thin magnetic kick) and against an
integration of the Lorentz force and the Thomas-BMT equation written here, through the element's
field with its hard edges replaced by short ramps (the radial field -(r/2) dF/dz that keeps them
free of divergence). Single particles: each case takes milliseconds to a second."""
import functools

import numpy as np
import pytest

import Quolvar as Q

MP, ME = Q.cvar.protonmass, Q.cvar.electronmass
GP, GE = 1.792854734463, 0.00115965218062  # anomalous moments of the proton and the electron
C = 299792458.0  # [m/s]
P3 = 3000.0      # [MeV/c] the protons of most cases
PE5 = np.sqrt(5.0**2 + 2.0 * 5.0 * ME)  # [MeV/c] 5 MeV electrons


# ---------------------------------------------------------------------------------------------
# the reference: Lorentz force and Thomas-BMT in the lab, classical Runge-Kutta in time

def bmt_rates(state, field, mass, q, G):
    """d/dt of (r [mm], P [MeV/c], S) at t [mm/c]; field(r) -> (E [V/m], B [T])."""
    r, P, S = state[0:3], state[3:6], state[6:9]
    E_tot = np.sqrt(mass * mass + P @ P)
    beta, gamma = P / E_tot, E_tot / mass
    E, B = field(r)
    cB = C * B  # [V/m]
    dP = q * 1e-9 * (E + np.cross(beta, cB))
    omega = -(q / mass) * ((G + 1.0 / gamma) * cB - (G * gamma / (gamma + 1.0)) * (beta @ cB) * beta
                           - (G + 1.0 / (gamma + 1.0)) * np.cross(beta, E)) / 1e9  # [rad per mm/c]
    return np.concatenate([beta, dP, np.cross(omega, S)])


def bmt_track(field, r0, P0, mass, q, G, done, h_at, S0=(0.0, 0.0, 1.0)):
    """Integrates until done(r) (a signed distance to the last plane) turns positive, and returns
    the state interpolated onto it; h_at(r) [mm/c] the step there."""
    y = np.concatenate([np.asarray(r0, float), np.asarray(P0, float), np.asarray(S0, float)])
    d = done(y[0:3])
    while True:
        h = h_at(y[0:3])
        k1 = bmt_rates(y, field, mass, q, G)
        k2 = bmt_rates(y + 0.5 * h * k1, field, mass, q, G)
        k3 = bmt_rates(y + 0.5 * h * k2, field, mass, q, G)
        k4 = bmt_rates(y + h * k3, field, mass, q, G)
        y1 = y + (h / 6.0) * (k1 + 2.0 * (k2 + k3) + k4)
        d1 = done(y1[0:3])
        if d1 >= 0.0:
            return y + (y1 - y) * (-d / (d1 - d))
        y, d = y1, d1


def ramp(z, z_edge, width):
    """A smooth rise of a field across z_edge over about `width` [mm]: value and derivative
    [1/mm] of (1 + tanh((z - z_edge) / width)) / 2."""
    u = (z - z_edge) / width
    if abs(u) > 40.0:
        return (1.0 if u > 0.0 else 0.0), 0.0
    th = np.tanh(u)
    return 0.5 * (1.0 + th), 0.5 * (1.0 - th * th) / width


def axial_ramps(r, L_mm, width):
    """The profile of a field along z from 0 to L_mm with ramps at both ends, and the factor of
    the radial field -(r/2) dF/dz."""
    up, dup = ramp(r[2], 0.0, width)
    down, ddown = ramp(r[2], L_mm, width)
    return up - down, -0.5 * (dup - ddown)


def straight_reference(field, L_mm, mass, q, P, x, G, edges=()):
    """Through a straight element of length L_mm from z = 0 (field-free before it) to the plane
    after it; fine steps within 1.5 mm of the edges (a step of 1 mm never reaches one)."""
    E_tot = np.hypot(mass, P)

    def h_at(r):
        near = any(abs(r[2] - e) < 1.5 for e in edges)
        return (0.004 if near else 1.0) * E_tot / P  # 0.004 mm: 25 steps over a ramp's 0.1 mm

    y = bmt_track(field, (x, 0.0, -2.0), (0.0, 0.0, P), mass, q, G, lambda r: r[2] - (L_mm + 2.0), h_at)
    return y[6:9]


def bend_reference(L, angle, P_over_Q, K1, mass, q, P, x, G, E1=0.0, E2=0.0):
    """Through a hard-edge sector bend (centre of curvature at x = -rho, turning toward -x) with a
    gradient, faces turned by E1, E2; the spin read in the exit frame."""
    rho = 1e3 * L / angle  # [mm]
    B0 = P_over_Q * angle / L / 299.792458  # [T]
    g = P_over_Q * K1 / 299792.458  # [T/mm]
    c, s = np.cos(angle), np.sin(angle)
    origin = np.array([-rho * (1.0 - c), 0.0, rho * s])
    ex, ez = np.array([c, 0.0, s]), np.array([-s, 0.0, c])

    def field(r):
        xe, ze = (r - origin) @ ex, (r - origin) @ ez
        inside = r[2] >= r[0] * np.tan(E1) and ze <= -np.tan(E2) * xe
        R = np.hypot(r[0] + rho, r[2])
        if not inside or not abs(R - rho) < 100.0:
            return np.zeros(3), np.zeros(3)
        return np.zeros(3), np.array([g * r[1] * (r[0] + rho) / R, B0 + g * (R - rho), g * r[1] * r[2] / R])

    E_tot = np.hypot(mass, P)

    def h_at(r):  # [mm/c] fine steps across the faces, where the field stops
        xe, ze = (r - origin) @ ex, (r - origin) @ ez
        near = abs(r[2] - r[0] * np.tan(E1)) < 1.5 or abs(ze + np.tan(E2) * xe) < 1.5
        return (0.01 if near else 1.0) * E_tot / P

    y = bmt_track(field, (x, 0.0, -2.0), (0.0, 0.0, P), mass, q, G, lambda r: (r - origin) @ ez - 2.0, h_at)
    S = y[6:9]
    return np.array([S @ ex, S[1], S @ ez])


# ---------------------------------------------------------------------------------------------
# the library

def one_particle(mass, q, P, x, G, S=(0.0, 0.0, 1.0)):
    b = Q.Bunch6d(mass, 1.0, q, np.array([[x, 0.0, 0.0, 0.0, 0.0, P]]))
    b.set_polarization(G, list(S))
    return b


def spin_of(bunch):
    p = bunch[0]
    return np.array([p.Sx, p.Sy, p.Sz])


def line_of(element, D=0.05):
    lat = Q.Lattice()
    lat.append(Q.Drift(D))
    lat.append(element)
    lat.append(Q.Drift(D))
    return lat


def track(element, where, mass, q, P, x, G):
    lat = line_of(element)
    if where == "lattice":
        out = lat.track(one_particle(mass, q, P, x, G))
    else:
        v = Q.Volume()
        v.add(lat, 0.0, 0.0, 0.0)
        v.odeint_algorithm = "rk8pd"
        v.odeint_epsabs = 1e-10
        out = v.track(one_particle(mass, q, P, x, G))
    return spin_of(out), out.get_phase_space("%xp")[0, 0]


def turned_about_y(angle):
    """The spin (0, 0, 1) turned by `angle` about y."""
    return np.array([np.sin(angle), 0.0, np.cos(angle)])


def G_gamma(mass, P, G):
    return G * np.hypot(mass, P) / mass


# ---------------------------------------------------------------------------------------------
# the cases: element, particle (mass, charge, P, x, G), reference spin

def solenoid_field(L_mm, B, width):
    def field(r):
        f, radial = axial_ramps(r, L_mm, width)
        return np.zeros(3), np.array([radial * B * r[0], radial * B * r[1], B * f])
    return field


def gap_field(L_mm, Ez, width):
    def field(r):
        f, radial = axial_ramps(r, L_mm, width)
        return np.array([radial * Ez * r[0], radial * Ez * r[1], Ez * f]), np.zeros(3)
    return field


def soft_solenoid_field(element):
    def field(r):
        E, B = element.get_field(r[0], r[1], r[2], 0.0)
        return np.zeros(3), np.array(B)
    return field


def case(kind):
    """(element, (mass, q, P, x, G), a function giving the reference spin, or None for a thin
    kick: (1 + G gamma) times the deflection the lattice gives)."""
    proton = (MP, 1.0, P3, 5.0, GP)
    if kind == "thick_bend":
        return Q.SBend(2.0, 0.1, P3), (MP, 1.0, P3, 0.0, GP), lambda: turned_about_y(-G_gamma(MP, P3, GP) * 0.1)
    if kind == "thin_bend":
        return Q.SBend(0.0, 0.1, P3), (MP, 1.0, P3, 0.0, GP), lambda: turned_about_y(-G_gamma(MP, P3, GP) * 0.1)
    if kind == "combined_bend":
        return Q.SBend(2.0, 0.1, P3, 0.0, 0.0, 0.5), proton, lambda: bend_reference(2.0, 0.1, P3, 0.5, *proton)
    if kind == "pole_faces":
        return Q.SBend(2.0, 0.1, P3, 0.2, 0.2), proton, lambda: bend_reference(2.0, 0.1, P3, 0.0, *proton,
                                                                                E1=0.2, E2=0.2)
    if kind == "quadrupole":
        g = P3 * 1.0 / 299.792458 * 1e-3  # [T/mm]
        def field(r):
            inside = 0.0 <= r[2] <= 500.0
            return np.zeros(3), (np.array([g * r[1], g * r[0], 0.0]) if inside else np.zeros(3))
        ref = lambda: straight_reference(field, 500.0, *proton, edges=(0.0, 500.0))
        return Q.Quadrupole(0.5, P3, 1.0), proton, ref
    if kind == "thin_quadrupole":
        return Q.Quadrupole(0.0, 0.5 * P3), proton, None
    if kind == "corrector":
        return Q.Corrector(0.0, P3, 1.0, 0.0), proton, None
    if kind == "thin_multipole":
        return Q.Multipole(0.0, P3, [0.0, 0.5, 20.0]), proton, None
    if kind == "solenoid_hard_edge":
        field = solenoid_field(500.0, 2.0, 0.1)
        return Q.Solenoid(0.5, 2.0, 0.0), proton, lambda: straight_reference(field, 500.0, *proton, edges=(0.0, 500.0))
    if kind == "solenoid_soft_edge":
        s = Q.Solenoid(0.5, 2.0, 0.01)  # a sheet of radius 10 mm: 1e-4 of its field 0.7 m beyond the ends
        return s, proton, lambda: soft_reference(s, proton)
    if kind == "electric_gap_end_fields":
        gap = Q.ConstantField(0.1)
        gap.set_static_Efield(0.0, 0.0, 10e6)
        gap.enable_end_fields()
        electron = (ME, -1.0, PE5, 5.0, GE)
        field = gap_field(100.0, 10e6, 0.1)
        return gap, electron, lambda: straight_reference(field, 100.0, *electron, edges=(0.0, 100.0))
    raise ValueError(kind)


# The soft solenoid's spin starts across the axis: the body turns it by (1 + G) / gamma times the
# field integral (0.28 rad here), where a spin along the axis keeps all but 1e-5 of itself.
SOFT_SPIN = (1.0, 0.0, 0.0)


def soft_reference(element, particle):
    """Through the soft field of a 0.5 m solenoid, from 800 mm before it to 800 mm after it, as the
    trackers' line of drifts of 0.8 m (its field reaches beyond drifts of 0.05 m)."""
    mass, q, P, x, G = particle
    E_tot = np.hypot(mass, P)
    y = bmt_track(soft_solenoid_field(element), (x, 0.0, -800.0), (0.0, 0.0, P), mass, q, G,
                  lambda r: r[2] - 1300.0, lambda r: 0.5 * E_tot / P, S0=SOFT_SPIN)
    return y[6:9]


@functools.lru_cache(maxsize=None)
def reference(kind):
    """The reference spin of a case (None for the thin kicks)."""
    ref = case(kind)[2]
    return ref() if ref is not None else None


# (kind, tolerance [rad] with its reason)
CASES = [
    ("thick_bend", 1e-9),               # closed form, exact in both (a uniform field on a circle)
    ("thin_bend", 1e-9),                # closed form
    ("combined_bend", 2e-5),            # the gradient's share is 0.025 rad; first-order map ~1e-5
    ("pole_faces", 2e-5),               # faces' kicks ~1e-4; the lattice's second-order terms
    ("quadrupole", 2e-5),               # the reference's ramps and steps: ~1e-6
    ("thin_quadrupole", 1e-7),          # closed form of the kick the map gives
    ("corrector", 1e-9),
    ("thin_multipole", 1e-7),
    ("solenoid_hard_edge", 2e-5),       # the reference's ramps of 0.1 mm; paraxial map ~1e-6
    ("solenoid_soft_edge", 5e-5),       # the lattice takes the tails beyond 1e-4 of the field in closed form: 1e-5
    ("electric_gap_end_fields", 2e-5),  # ramps of 0.1 mm, the 1 MeV gain over the gap
]


@pytest.mark.parametrize("where", ["lattice", "volume"])
@pytest.mark.parametrize("kind,tol", CASES)
def test_spin_out_of_each_element_kind(kind, tol, where):
    element, particle, _ = case(kind)
    mass, q, P, x, G = particle
    if kind == "solenoid_soft_edge" and where == "lattice":
        S = spin_of(line_of(element, 0.8).track(one_particle(mass, q, P, x, G, SOFT_SPIN)))
    elif kind == "solenoid_soft_edge":
        v = Q.Volume()
        v.add(line_of(element, 0.8), 0.0, 0.0, 0.0)
        v.odeint_algorithm = "rk8pd"
        v.odeint_epsabs = 1e-10
        S = spin_of(v.track(one_particle(mass, q, P, x, G, SOFT_SPIN)))
    else:
        S, xp = track(element, where, mass, q, P, x, G)
    ref = reference(kind)
    if ref is None:  # a thin kick in a straight frame: (1 + G gamma) times the deflection
        _, xp = track(element, "lattice", mass, q, P, x, G)
        ref = turned_about_y((1.0 + G_gamma(mass, P, G)) * np.arctan(xp / 1e3))
        assert abs(xp) > 0.5  # the kick is there (mrad)
    assert np.max(np.abs(S - ref)) < tol, (S, ref)


def test_thin_kicks_have_the_closed_form_deflections():
    """The thin cases of the table: the kicks of the issue's figures (a check on the table)."""
    for kind, defl in (("thin_quadrupole", -2.5), ("corrector", 1.0)):
        element, (mass, q, P, x, G), _ = case(kind)
        S, xp = track(element, "lattice", mass, q, P, x, G)
        assert xp == pytest.approx(defl, rel=1e-5)  # a kick of 1 mrad laid as the momentum's turn
        expected = (1.0 + G_gamma(mass, P, G)) * np.arctan(xp * 1e-3)
        assert np.arctan2(S[0], S[2]) == pytest.approx(expected, rel=1e-9)  # exact for a field across the path


# A whole ring closes on itself: its exit plane is its entrance's, which a volume cannot tell
# apart; the volume takes half a ring.
@pytest.mark.parametrize("turn,where", [(np.pi, "lattice"), (np.pi, "volume"), (2.0 * np.pi, "lattice")])
def test_half_and_full_ring_of_bends(turn, where):
    """3 GeV electrons round half a ring and a whole one of 8 sector bends: the spin turns by
    -G gamma times the turn relative to the frame (half a ring: -2.539 rad, modulo 2 pi)."""
    P = 3000.0
    n = 8
    lat = Q.Lattice()
    for _ in range(n):
        lat.append(Q.SBend(1.0, turn / n, -P))
    bunch = one_particle(ME, -1.0, P, 0.0, GE)
    if where == "lattice":
        S = spin_of(lat.track(bunch))
    else:
        v = Q.Volume()
        v.add(lat, 0.0, 0.0, 0.0)
        v.odeint_algorithm = "rk8pd"
        v.odeint_epsabs = 1e-10
        S = spin_of(v.track(bunch))
    expected = -G_gamma(ME, P, GE) * turn
    got = np.arctan2(S[0], S[2])
    assert abs(np.angle(np.exp(1j * (got - expected)))) < 1e-6  # exact in both; 1e-6 for the volume's tolerance


@pytest.mark.parametrize("nsteps", [1, 2, 10])
def test_thick_quadrupole_spin_at_any_step_count(nsteps):
    """The spin out of a thick quadrupole is the same at 1, 2 and 10 steps and matches the
    reference within 2e-5 rad of its 0.0168 (first order in the step, 1 step gave 0.915 of it)."""
    element, particle, _ = case("quadrupole")
    element.set_nsteps(nsteps)
    S, _ = track(element, "lattice", *particle)
    ref = reference("quadrupole")
    assert np.max(np.abs(S - ref)) < 2e-5  # Simpson panels: ~1e-7 of the angle; the reference's steps


def test_spin_without_anomalous_moment_stays_as_given():
    """A particle whose anomalous moment is NaN keeps its spin through every kind."""
    for kind, _ in CASES:
        if kind == "solenoid_soft_edge":
            continue
        element, (mass, q, P, x, G), _ = case(kind)
        b = Q.Bunch6d(mass, 1.0, q, np.array([[x, 0.0, 0.0, 0.0, 0.0, P]]))
        b[0].Sx, b[0].Sy, b[0].Sz = 0.6, 0.0, 0.8
        out = line_of(element).track(b)
        assert np.array_equal(spin_of(out), [0.6, 0.0, 0.8]), kind
