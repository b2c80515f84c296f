"""Time-domain tracking in a volume against closed forms over the physical range: cyclotron
orbits of several species from keV/c to TeV/c in fields from nT to 20 T, hyperbolic motion in a
uniform electric field, and exit records that do not depend on how the time is cut into chunks."""
import math

import numpy as np
import pytest

import Quolvar

ME = Quolvar.cvar.electronmass
MP = Quolvar.cvar.protonmass
AMU = 931.49410242  # [MeV]
C_MEV = 299.792458  # [MeV/c per T m]
SPECIES = {"e-": (ME, -1.0), "p": (MP, 1.0), "U28+": (238 * AMU, 28.0)}
# fixed-step methods at 200 steps per radian of orbit, tolerance by the method's order: exact
# (rounding), h^2 / 24 = 1e-6 for the second-order pair, h^4 for the fourth-order triple jump
FIXED = {"analytic": 1e-12, "leapfrog": 1e-5, "implicit_midpoint": 1e-5, "yoshida4": 1e-9}
ADAPTIVE = ["rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams"]


def cyclotron_error(species, Pc, B, algorithm, phi=1.0):
    """Largest of |r - r_exact| / R and |p - p_exact| / P after the particle turned by phi in a
    uniform Bz, starting along x in the middle of a box long enough for the steps."""
    m, Q = SPECIES[species]
    R = 1000.0 * Pc / (C_MEV * abs(Q) * B)  # [mm]
    T = phi * R * math.hypot(m, Pc) / Pc   # [mm/c]
    dt = T / 200.0 if algorithm in FIXED else T / 20.0
    L = max(1.0, 2e-3 * dt)  # [m]: the volume's length never caps the step
    box = Quolvar.ConstantField(L)
    box.set_static_Bfield(0.0, 0.0, B)
    v = Quolvar.Volume()
    v.add_ref(box, 0.0, 0.0, 0.0)
    v.set_length(L)
    v.odeint_algorithm = algorithm
    v.dt_mm = dt
    v.t_max_mm = T
    out = v.track(Quolvar.Bunch6dT(m, 1.0, Q, np.array([[0.0, Pc, 0.0, 0.0, 500.0 * L, 0.0]])))
    ps = out.get_phase_space("%X %Y %Px %Py")
    assert ps.shape[0] == 1 and out.get_t() == T
    s = -math.copysign(1.0, Q * B)  # q v x B turns a positive charge clockwise about +z
    r = np.array([R * math.sin(phi), s * R * (1.0 - math.cos(phi))])
    p = np.array([Pc * math.cos(phi), s * Pc * math.sin(phi)])
    return max(np.max(np.abs(ps[0, :2] - r)) / R, np.max(np.abs(ps[0, 2:] - p)) / Pc)


# radii from 0.17 um (1 keV/c electron in 20 T) to 3e4 km (10 MeV/c electron in 1 nT)
CASES = [("e-", 1e-3, 20.0), ("e-", 10.0, 1e-9), ("p", 1e7, 20.0), ("p", 1e3, 1.0), ("U28+", 1e5, 20.0)]


@pytest.mark.parametrize("species, Pc, B", CASES)
def test_volume_cyclotron_orbit_over_the_range(species, Pc, B):
    for algorithm, tol in FIXED.items():
        assert cyclotron_error(species, Pc, B, algorithm) < tol, algorithm
    for algorithm in ADAPTIVE:
        # 20 steps per radian under the default tolerance scaled to the orbit: rk2 1.6e-7 at most
        assert cyclotron_error(species, Pc, B, algorithm) < 1e-6, algorithm


@pytest.mark.parametrize("species, Pc, Ev", [("e-", 1e-3, 1e3), ("p", 100.0, 1e7), ("U28+", 1e4, 3e7)])
def test_volume_exit_record_of_hyperbolic_motion(species, Pc, Ev):
    """Uniform Ez along the motion over the whole volume: at the exit the energy has grown by
    qEL and the time of flight is (p - p0) / (qE), whatever the integrator."""
    m, Q = SPECIES[species]
    Ev = math.copysign(Ev, Q)  # accelerating
    qE = Q * Ev * 1e-6  # [MeV/m]
    L = 0.5
    W = math.hypot(m, Pc) + qE * L
    P = math.sqrt(W * W - m * m)
    t = 1000.0 * (P - Pc) / qE
    for algorithm in list(FIXED) + ADAPTIVE:
        box = Quolvar.ConstantField(L)
        box.set_static_Efield(0.0, 0.0, Ev)
        v = Quolvar.Volume()
        v.add_ref(box, 0.0, 0.0, 0.0)
        v.set_length(L)
        v.odeint_algorithm = algorithm
        v.dt_mm = t / 100.0
        v.track(Quolvar.Bunch6dT(m, 1.0, Q, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, Pc]])))
        ps = v.get_bunch_at_s1().get_phase_space("%t %Pc")
        assert ps.shape[0] == 1, algorithm
        # second-order methods at 100 steps: 1e-4 and below; the others far below
        assert abs(ps[0, 0] / t - 1.0) < 1e-4 and abs(ps[0, 1] / P - 1.0) < 1e-4, (algorithm, ps[0], t, P)


# "analytic" is exact in the box, but its crossings are refined by "rk2" from the chunk's end to
# odeint_epsabs: the walk back moves the record by up to 1.5e-7 mm at the default 1e-3 (37 steps
# per chunk), 2.5e-11 at 1e-9; it is checked at the tight tolerance, where its own error is rounding
@pytest.mark.parametrize("algorithm, epsabs", [("analytic", 1e-9)] + [(a, 1e-3) for a in FIXED if a != "analytic"]
                         + [("rk2", 1e-3), ("rk4", 1e-3)])
def test_volume_exit_record_does_not_depend_on_the_chunks(algorithm, epsabs):
    """A 10 MeV/c electron bending in By = 0.02 T leaves through an exit plane inside the field
    (sin(theta) = 200 mm / rho): the exit record converges with dt at the method's order, and the
    transport-table interval (which cuts the time into chunks, crossings refined from each chunk's
    end) moves it by much less than the method's own error at that dt."""
    rho = 1000.0 * 10.0 / (C_MEV * 0.02)
    th = math.asin(200.0 / rho)
    ref = np.array([rho * (1.0 - math.cos(th)), 1000.0 * math.tan(th)])

    def exit_record(dt, tt):
        box = Quolvar.ConstantField(0.3)
        box.set_static_Bfield(0.0, 0.02, 0.0)
        v = Quolvar.Volume()
        v.add_ref(box, 0.0, 0.0, 0.0)
        v.set_s1(0.2)
        v.odeint_algorithm = algorithm
        v.dt_mm = dt
        v.tt_dt_mm = tt
        v.odeint_epsabs = epsabs
        v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 10.0]])))
        return v.get_bunch_at_s1().get_phase_space("%x %xp")[0]

    for dt in (7.0, 3.5):
        runs = np.array([exit_record(dt, tt) for tt in (0.0, dt, 3 * dt, 37 * dt)])
        error = np.max(np.abs(runs[0] - ref))
        spread = np.max(np.abs(runs - runs[0]))
        # measured: the chunks move the record by at most the method's error at dt (leapfrog 1/4 of it)
        assert spread <= max(0.5 * error, 1e-10), (dt, error, spread)
        assert error < 2e-4, (dt, error)


def test_volume_refuses_a_time_step_that_is_not_a_number():
    # it tracked nothing and said nothing: the particle came back where it started, without a record
    box = Quolvar.ConstantField(0.1)
    v = Quolvar.Volume()
    v.add_ref(box, 0.0, 0.0, 0.0)
    v.set_length(0.1)
    v.dt_mm = float("nan")
    with pytest.raises(ValueError, match="'dt_mm' = nan is not a time step"):
        v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 10.0]])))


# An electron leaving a box of uniform (0, 0.01, 0.1) T through its entrance face at an angle
# that the field turns: "analytic" (exact in the box, sub-steps landing on the face) is the
# reference. The fixed-step methods agree at their order at dt 5 mm/c (yoshida4 3.7e-7 mm, falling
# 16-fold as dt halves; implicit_midpoint 2.0e-3, fourfold); the adaptive drivers at a tight
# tolerance to it. They took the landing on a face crossed toward smaller z as short of it however
# far it went beyond, and were held inside beyond the face: 7.3e-4 mm at dt 5 and 2.5 mm/c, 4.9e-6
# at 0.5, whatever the tolerance and the method.
# adaptive: 1e-9 per step over some hundred steps (rkf45 1.2e-7, rk8pd 1e-8)
@pytest.mark.parametrize("algorithm, tol", [("yoshida4", 1e-6), ("implicit_midpoint", 4e-3), ("rk4", 1e-6),
                                            ("rk8pd", 1e-6), ("rkf45", 1e-6)])
def test_volume_face_crossed_on_a_turning_path(algorithm, tol):
    def end(alg, dt):
        box = Quolvar.ConstantField(1.0)
        box.set_static_Bfield(0.0, 0.01, 0.1)
        v = Quolvar.Volume()
        v.add_ref(box, 0.0, 0.0, 0.0)
        v.set_length(1.0)
        v.set_s0(-1.0)
        v.odeint_algorithm = alg
        v.odeint_epsabs = 1e-9
        v.dt_mm = dt
        v.t_max_mm, v.t_min_mm = 600.0, 0.0
        out = v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 10.0, 0.0, 0.0, 100.0, -5.0]])))
        return out.get_phase_space("%X %Y %Z")[0]

    ref = end("analytic", 0.5)
    assert ref[2] < -100.0  # left the box through its entrance face
    assert np.max(np.abs(end(algorithm, 5.0) - ref)) < tol


# A 100 MeV/c muon in a tilted 1 mT field (radius 333 m) leaving a 19.4 m box backward through its
# entrance face on a slowly turning path, at 50 steps per radian (dt 7 m/c, a third of the box).
# Its speed toward the face grows on the way, so that a step the control cuts short of the
# chord's time to the face still crosses it (once 1.8 mm off at the end with rk8pd).
# adaptive: the tolerance's 1e-9 mm per step over the path's steps (measured below 5e-7 mm);
# msadams: its level sets the error it keeps (measured 4e-6 mm);
# yoshida4: 1.2e-3 mm, (h/R)^4 R at h = R / 50 with a small constant
@pytest.mark.parametrize(
    "algorithm, tol",
    [("rk2", 1e-5), ("rk4", 1e-5), ("rkf45", 1e-5), ("rkck", 1e-5), ("rk8pd", 1e-5), ("msadams", 2e-5),
     ("yoshida4", 2e-3)],
)
def test_volume_long_steps_out_of_a_box_on_a_slow_helix(algorithm, tol):
    m, Q, Pc, B = Quolvar.cvar.muonmass, -1.0, 100.0, 1e-3
    R = 1000.0 * Pc / (C_MEV * B)
    T = R * math.hypot(m, Pc) / Pc

    def end(alg):
        box = Quolvar.ConstantField(19.41)
        box.set_static_Bfield(0.0, 0.3 * B, B)
        v = Quolvar.Volume()
        v.add_ref(box, 0.0, 0.0, 0.0)
        v.set_length(19.41)
        v.set_s0(-1000.0)  # the volume's entrance 1 km behind the box: the muon leaves the box, not the volume
        v.odeint_algorithm = alg
        v.odeint_epsabs = 1e-9
        v.dt_mm = T / 50
        v.t_max_mm, v.t_min_mm = T, 0.0
        out = v.track(Quolvar.Bunch6dT(m, 1.0, Q, np.array([[0.0, Pc, 0.0, 0.0, 9705.2, 0.1 * Pc]])))
        return out.get_phase_space("%X %Y %Z")[0]

    ref = end("analytic")
    assert ref[2] < -1000.0  # left the box through its entrance face
    assert np.max(np.abs(end(algorithm) - ref)) < tol


def bore_exit(rows, R, z0):
    """[mm] Where each straight line (X, Px, Y, Py, Z, Pz) from z0 leaves the bore of radius R:
    |(x0, y0) + (Px, Py) / Pz (z - z0)| = R."""
    r0, u = rows[:, [0, 2]], rows[:, [1, 3]] / rows[:, [5]]
    a, b, c = np.sum(u * u, axis=1), np.sum(r0 * u, axis=1), np.sum(r0 * r0, axis=1) - R ** 2
    return z0 + (-b + np.sqrt(b * b - a * c)) / a


# Straight flight in a field-free volume of 1 m with a 6 mm bore: x = x0 + (Px / Pz)(z - z0),
# t = (z - z0) E / Pz. Screens at 50 mm and 900 mm (the far one reached after a long stretch in
# which no particle is near any plane), crossed forward and then backward by the bunch that
# came out; particles whose angle takes them to the bore are lost on the way, and a short
# lifetime decays in flight at a proper time of its own. Forward to a time limit, or without one
# (the run ends when the last particle has left).
FLIGHT = [(a, dt, limit) for a in ("leapfrog", "analytic") for dt in (0.7, 5.0) for limit in (True, False)]


@pytest.mark.parametrize("algorithm, dt, limit", FLIGHT)
def test_volume_screens_record_straight_flight_forward_and_backward(algorithm, dt, limit):
    R, z0, Pz = 6.0, 1.0, 20.0  # [mm], [mm], [MeV/c]
    screens_z = (50.0, 900.0)    # [mm]
    rng = np.random.default_rng(7)
    n = 300
    rows = np.zeros((n, 6))
    rows[:, 0], rows[:, 2] = rng.uniform(-2.0, 2.0, n), rng.uniform(-2.0, 2.0, n)
    rows[:, 1], rows[:, 3] = rng.uniform(-0.2, 0.2, n), rng.uniform(-0.2, 0.2, n)
    rows[:, 4], rows[:, 5] = z0, Pz
    rows = rows[np.abs(bore_exit(rows, R, z0) - 970.0) > 50.0]  # none leaves the bore near the exit plane
    n = len(rows)
    bunch = Quolvar.Bunch6dT(ME, float(n), -1.0, rows)
    E = math.sqrt(ME ** 2 + Pz ** 2 + rows[0, 1] ** 2 + rows[0, 3] ** 2)
    gamma = E / ME
    bunch[0].lifetime = 300.0  # [mm/c] proper time: decays at t = gamma 300 (before the far screen)
    v = Quolvar.Volume()
    v.add_ref(Quolvar.Drift(1.0), 0.0, 0.0, 0.0)
    for z in screens_z:
        screen = Quolvar.Screen()
        screen.set_width(0.1)
        screen.set_height(0.1)
        v.add_ref(screen, 0.0, 0.0, z / 1000.0)
    v.set_aperture(R / 1000.0, R / 1000.0, "circular")
    v.odeint_algorithm = algorithm
    v.dt_mm = dt
    v.t_max_mm = 950.0 * E / Pz if limit else math.inf

    E_i = np.sqrt(ME ** 2 + Pz ** 2 + rows[:, 1] ** 2 + rows[:, 3] ** 2)  # [MeV]

    def flight_to(z):  # [mm] x, y, t of every particle at the plane z (or at its own z)
        dz = np.broadcast_to(z - z0, (n,))
        return rows[:, [0, 2]] + rows[:, [1, 3]] / Pz * dz[:, None], dz * E_i / Pz

    def reached(z):  # the particles inside the bore up to z (and not decayed on the way)
        xy_end, t_z = flight_to(z)
        inside = np.hypot(xy_end[:, 0], xy_end[:, 1]) < R  # straight lines from inside: inside at z
        inside[0] &= t_z[0] < gamma * 300.0
        return inside

    out = v.track(bunch)
    # the refinement's last step is at most |dt| / 1e4 (a straight line converges at once)
    tol = 1e-4 * dt
    for k, z in enumerate(screens_z):
        xy, t_z = flight_to(z)
        rec = v.get_beam_at_screens()[k][0].get_phase_space("%x %y %t")
        expected = np.column_stack([xy, t_z])[reached(z)]
        assert rec.shape == expected.shape
        order = np.lexsort(expected.T[::-1])
        assert np.allclose(rec[np.lexsort(rec.T[::-1])], expected[order], rtol=0.0, atol=tol)
    # losses: at the first step boundary at or after the exact time outside the bore (or decay)
    lost = v.get_lost_particles()
    assert lost.shape[0] == n - out.get_ngood()
    for row in lost:
        i = int(np.argmin(np.abs(rows[:, 1] - row[1]) + np.abs(rows[:, 3] - row[3])))  # the momentum stays
        t_exact = (bore_exit(rows, R, z0)[i] - z0) * E_i[i] / Pz
        if i == 0:
            t_exact = min(t_exact, gamma * 300.0)
        assert t_exact - 1e-9 <= row[6] <= t_exact + dt + 1e-9, (i, row[6], t_exact)

    # backward from where the bunch came out: each screen records the crossing at the same place and time
    v.dt_mm = -dt
    v.t_max_mm = math.inf
    v.t_min_mm = 0.0
    v.track(out)
    for k, z in enumerate(screens_z):
        xy, t_z = flight_to(z)
        rec = v.get_beam_at_screens()[k][0].get_phase_space("%x %y %t")
        z_end = np.minimum(z0 + out.t * Pz / E_i, 1000.0)  # where each came out (or left the volume)
        expected = np.column_stack([xy, t_z])[reached(z_end) & (np.arange(n) != 0)]
        assert rec.shape == expected.shape
        order = np.lexsort(expected.T[::-1])
        assert np.allclose(rec[np.lexsort(rec.T[::-1])], expected[order], rtol=0.0, atol=tol)
