"""Convergence of field-defined elements in s-based tracking: results against closed forms and
independent integrations, for tables of step counts and mesh sizes; the error must fall at the
integrator's (or the interpolation's) order and already be small at the defaults; and the same for
time-domain tracking in a volume over tables of time steps and integrators."""
import functools
import math

import numpy as np
import pytest

import Quolvar

ME = Quolvar.cvar.electronmass
C_MEV = 299.792458  # [MeV/c per T m]


def track_one(element, mass, Q, Pc, x=0.0, xp=0.0, y=0.0, yp=0.0):
    lat = Quolvar.Lattice()
    lat.append(element)
    X = np.array([[x, xp, y, yp, 0.0, Pc]])
    out = lat.track(Quolvar.Bunch6d(mass, 1.0, Q, X)).get_phase_space("%x %xp %y %yp %t %Pc")
    assert out.shape[0] == 1, "the particle was lost"
    return out[0]


def orders(errors):
    """Observed orders log2(e(n) / e(2n)) of a sequence of errors at doubling step counts."""
    e = np.abs(np.asarray(errors, dtype=float))
    return np.log2(e[:-1] / e[1:])


# ---- undulator -----------------------------------------------------------------------------

# A 50 MeV/c electron on the axis of a planar undulator (lambda 5 cm, K = 2, 10 periods). In the
# plane y = 0 the field is By = B cos(k s) only, so dPx/ds = -Q c By exactly: Px(s) = -Q c B sin(ks)/k
# (K m_e c at the peak), |P| is kept, and x(s) = int Px/Pz, t(s) = int E/Pz follow by quadrature.
# The orbit closes after whole periods; the wiggle amplitude is K/(gamma k) and the path grows by
# L (K/(beta gamma))^2 / 4 (the R56-like delay of the undulator).
UND = dict(lam=0.05, K=2.0, periods=10, Pc=50.0)


def undulator_reference():
    u = Quolvar.Undulator(UND["lam"], UND["K"], UND["periods"])
    L, k, B, Pc = u.get_length(), 2 * math.pi / UND["lam"], u.get_B(), UND["Pc"]
    s = np.linspace(0.0, L, 400001)
    Px = C_MEV * B * np.sin(k * s) / k  # electrons: -Q = +1
    Pz = np.sqrt(Pc * Pc - Px * Px)
    E = math.hypot(ME, Pc)
    t = 1000.0 * np.trapezoid(E / Pz, s)  # trapezoid on 1e5 points per period: error ~1e-12
    return t, 1000.0 * L * E / Pc  # [mm/c]: time of flight through the undulator, and of a drift


def test_undulator_reference_is_the_textbook_path_lengthening():
    t, t_drift = undulator_reference()
    gamma_beta = UND["Pc"] / ME
    L_mm = 1000.0 * UND["lam"] * UND["periods"]
    E_over_P = math.hypot(ME, UND["Pc"]) / UND["Pc"]
    # next order of the expansion in the slope (K / beta gamma)^2 = 4e-4: relative 1e-3 is ample
    assert t - t_drift == pytest.approx(E_over_P * L_mm * (UND["K"] / gamma_beta) ** 2 / 4, rel=1e-3)


# Steps per period: rk4 from 10 on, where its steps meet the default tolerance (1e-3 mrad per step
# for the slopes) and stay those of the grid; below, the step control refines them.
@pytest.mark.parametrize("algorithm, order, steps_per_period", [
    ("analytic", 2, (5, 10, 20, 40)), ("leapfrog", 2, (5, 10, 20, 40)), ("rk4", 4, (10, 20, 40, 80))])
def test_undulator_orbit_closes_and_the_delay_converges_at_the_integrator_order(algorithm, order, steps_per_period):
    t_ref, t_drift = undulator_reference()
    delay = t_ref - t_drift
    amplitude = 1000.0 * UND["K"] / (UND["Pc"] / ME) / (2 * math.pi / UND["lam"])  # [mm], 0.16
    errors = []
    for per_period in steps_per_period:
        u = Quolvar.Undulator(UND["lam"], UND["K"], UND["periods"])
        u.set_odeint_algorithm(algorithm)
        u.set_odeint_epsabs(1e-3)
        u.set_nsteps(per_period * UND["periods"])
        x, xp, y, yp, t, Pc = track_one(u, ME, -1.0, UND["Pc"])
        # the orbit closes: a field sampled half a step behind the particle left x off by
        # K k h L / (2 gamma), 20 amplitudes at 10 steps per period
        assert abs(x) < 1e-4 * amplitude and abs(xp) < 1e-6
        assert Pc == pytest.approx(UND["Pc"], rel=1e-13)  # a magnetic field keeps the energy
        errors.append(t - t_ref)
    # order of the method, with margin for the next term (the rk4 error is still near 1e-6 of the delay)
    assert np.all(orders(errors) > order - 0.3), (errors, orders(errors))
    # at the undulator's default of 10 steps per period already within 5% of the delay
    assert abs(errors[steps_per_period.index(10)]) < 0.05 * delay


def test_undulator_orbit_stays_closed_with_fine_analytic_steps():
    """Each analytic step pushes until the particle is within a tiny fraction of the step's end;
    a loose stop (2^-20 of the step) took a relative error out of every kick that grew with the
    number of steps: 1.3e-6 mm of orbit at 320 steps per period. Closed to rounding now."""
    u = Quolvar.Undulator(UND["lam"], UND["K"], UND["periods"])
    u.set_odeint_algorithm("analytic")
    u.set_nsteps(320 * UND["periods"])
    x, xp, y, yp, t, Pc = track_one(u, ME, -1.0, UND["Pc"])
    assert abs(x) < 1e-10 and abs(xp) < 1e-9  # [mm], [mrad]: 1e-9 of the 0.16 mm wiggle


def test_undulator_defaults_give_the_delay_to_a_thousandth():
    t_ref, t_drift = undulator_reference()
    u = Quolvar.Undulator(UND["lam"], UND["K"], UND["periods"])
    x, xp, y, yp, t, Pc = track_one(u, ME, -1.0, UND["Pc"])
    assert u.get_nsteps() == 10 * UND["periods"] and u.get_odeint_algorithm() == "rk2"
    assert abs(t - t_ref) < 1e-3 * (t_ref - t_drift)  # adaptive rk2 to epsabs 1e-3 per step
    assert abs(x) < 1e-3  # [mm]


# ---- on-axis solenoid maps ---------------------------------------------------------------------

# The on-axis field of a current loop (radius 50 mm, 0.5 T at its centre, in the middle of a 1 m
# map) sampled at N nodes; a 20 MeV/c electron starting parallel at x = 1 mm. Reference: the
# `Coil`, whose field is the exact loop field, integrated to 1e-13 (its paraxial difference from
# the map, of order (r/R)^4, is below 1e-8 mm here). Linear tables converge at h^2 until the
# missing B'' r^2/4 term of their expansion (1e-4) takes over; cubic ones at h^4.
LOOP = dict(R=50.0, B0=0.5, L=1.0, Pc=20.0, x0=1.0)


def loop_axis_field(z):  # [T] at z [mm] from the map's start
    zeta = z - 500.0 * LOOP["L"]
    return LOOP["B0"] * LOOP["R"] ** 3 / (zeta ** 2 + LOOP["R"] ** 2) ** 1.5


def track_tight(element, nsteps):
    element.set_odeint_algorithm("rk8pd")
    element.set_odeint_epsabs(1e-13)
    element.set_nsteps(nsteps)
    return track_one(element, ME, -1.0, LOOP["Pc"], x=LOOP["x0"])[:4]


def loop_map_results(cls, sizes):
    out = []
    for N in sizes:
        z = np.linspace(0.0, 1000.0 * LOOP["L"], N)
        out.append(track_tight(getattr(Quolvar, cls)(loop_axis_field(z), LOOP["L"] / (N - 1)), N - 1))
    return np.array(out)


def test_cubic_on_axis_map_converges_at_fourth_order_to_the_loop():
    ref = track_tight(Quolvar.Coil(LOOP["L"], LOOP["B0"], LOOP["R"] / 1000.0), 400)
    assert math.hypot(ref[0], ref[2]) < 0.9 * LOOP["x0"]  # the lens focuses visibly (0.59 mm)
    res = loop_map_results("Static_Magnetic_FieldMap_1d_CINT", (51, 101, 201))
    errors = np.max(np.abs(res - ref), axis=1)  # x, y [mm] and slopes [mrad]
    # samples taken as control values smoothed the peak by B'' h^2/6: 3.5e-2 at 51 nodes, order 2
    assert errors[0] < 1e-3, errors
    assert np.all(orders(errors) > 3.7), (errors, orders(errors))


def test_linear_on_axis_map_converges_at_second_order():
    res = loop_map_results("Static_Magnetic_FieldMap_1d", (26, 51, 101, 201))
    # successive differences of a sequence converging as h^2 shrink fourfold
    steps = np.max(np.abs(np.diff(res, axis=0)), axis=1)
    assert np.all(orders(steps) > 1.8), (steps, orders(steps))


def on_axis_map_in_a_volume(algorithm, dt=None, epsabs=None):
    """x, xp, y, yp [mm, mrad] of a 10 MeV electron 5 mm off the axis, through a 21-node cubic
    on-axis map of a 0.3 T Gaussian profile in a volume."""
    z = np.linspace(0.0, 200.0, 21)  # [mm]
    v = Quolvar.Volume()
    v.add(Quolvar.Static_Magnetic_FieldMap_1d_CINT(0.3 * np.exp(-(((z - 100.0) / 40.0) ** 2)), 0.010), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    if dt is not None:
        v.dt_mm = dt
    if epsabs is not None:
        v.odeint_epsabs = epsabs
    P = math.sqrt(10.0 * 10.0 + 2.0 * 10.0 * ME)  # [MeV/c]
    out = v.track(Quolvar.Bunch6d(ME, 1.0, -1.0, np.array([[5.0, 0.0, 0.0, 0.0, 0.0, P]])))
    return out.get_phase_space("%x %xp %y %yp")[0]


# The fixed-step schemes of a volume through a smooth on-axis map, against rk8pd at 1e-11: the
# second-order ones at their order as dt_mm halves (2.7e-3 mrad at 2 mm/c for leapfrog); yoshida4,
# whose fourth order the spline's jumping third derivative spoils, drops by 400 over three halvings.
@pytest.mark.parametrize("algorithm", ["leapfrog", "analytic", "implicit_midpoint", "yoshida4"])
def test_fixed_step_schemes_converge_on_a_cubic_on_axis_map(algorithm):
    ref = on_axis_map_in_a_volume("rk8pd", epsabs=1e-11)
    errors = [np.max(np.abs(on_axis_map_in_a_volume(algorithm, dt) - ref)) for dt in (2.0, 1.0, 0.5, 0.25)]
    if algorithm == "yoshida4":
        assert errors[-1] < errors[0] / 100.0 and errors[-1] < 1e-7, errors
    else:
        assert np.all(np.abs(orders(errors) - 2.0) < 0.2), (errors, orders(errors))


def loop_rz_tables(N, hr, nr):
    """Br, Bz [T] of the loop on an (N x nr) grid over the 1 m map, from the loop's exact field."""
    coil = Quolvar.Coil(LOOP["L"], LOOP["B0"], LOOP["R"] / 1000.0)
    z = np.linspace(0.0, 1000.0 * LOOP["L"], N)
    Br, Bz = np.zeros((N, nr)), np.zeros((N, nr))
    for i in range(N):
        for j in range(nr):
            B = coil.get_field(j * hr, 0.0, z[i], 0.0)[1]
            Br[i, j], Bz[i, j] = B[0], B[2]
    return Br, Bz


@pytest.mark.parametrize("cls, order", [("Static_Magnetic_FieldMap_2d", 2), ("Static_Magnetic_FieldMap_2d_CINT", 4)])
def test_rz_map_of_a_loop_converges_at_the_interpolation_order(cls, order):
    ref = track_tight(Quolvar.Coil(LOOP["L"], LOOP["B0"], LOOP["R"] / 1000.0), 400)
    errors = []
    for N, hr in ((51, 2.0), (101, 1.0), (201, 0.5)):  # both spacings halved; 10 mm of radius
        Br, Bz = loop_rz_tables(N, hr, int(round(10.0 / hr)) + 1)
        res = track_tight(getattr(Quolvar, cls)(Br, Bz, hr / 1000.0, LOOP["L"] / (N - 1)), N - 1)
        errors.append(np.max(np.abs(res - ref)))
    # bicubic: samples as control values gave 3.4e-2 at the coarsest mesh and order 2
    assert np.all(orders(errors) > order - 0.3), (errors, orders(errors))
    assert errors[0] < (3e-2 if order == 2 else 5e-4)


@pytest.mark.parametrize("algorithm, order", [("analytic", 2), ("leapfrog", 2), ("rk4", 4)])
def test_loop_lens_converges_at_the_integrator_order(algorithm, order):
    """The same electron through the loop's own field (Br and Bz off the axis, 3-D): fixed-step
    methods converge to the tight integration at their order once the steps resolve the 50 mm
    wide field (12.5 mm and below)."""
    ref = track_tight(Quolvar.Coil(LOOP["L"], LOOP["B0"], LOOP["R"] / 1000.0), 400)
    errors = []
    for n in (80, 160, 320):
        c = Quolvar.Coil(LOOP["L"], LOOP["B0"], LOOP["R"] / 1000.0)
        c.set_odeint_algorithm(algorithm)
        c.set_odeint_epsabs(1e-3)
        c.set_nsteps(n)
        errors.append(np.max(np.abs(track_one(c, ME, -1.0, LOOP["Pc"], x=LOOP["x0"])[:4] - ref)))
    assert np.all(orders(errors) > order - 0.3), (errors, orders(errors))
    assert errors[-1] < (1e-3 if order == 2 else 1e-6)  # 3 mm steps: (h/R)^p of the 0.8 mrad kick


def test_cubic_on_axis_map_field_against_the_exact_loop_field():
    """Field level: on the axis the cubic map converges to the loop's field at h^4 (points between
    nodes); off the axis, on a fine mesh, Bz differs from the exact field by the first term the
    paraxial expansion leaves out, B'''' r^4 / 64, so the difference grows as r^4."""
    coil = Quolvar.Coil(LOOP["L"], LOOP["B0"], LOOP["R"] / 1000.0)
    points = (430.37, 470.3, 515.7)  # [mm] near the loop, not on nodes of any mesh below
    axis_errors = []
    for N in (101, 201, 401):
        z = np.linspace(0.0, 1000.0 * LOOP["L"], N)
        m = Quolvar.Static_Magnetic_FieldMap_1d_CINT(loop_axis_field(z), LOOP["L"] / (N - 1))
        axis_errors.append(max(abs(m.get_field(0.0, 0.0, p, 0.0)[1][2] - coil.get_field(0.0, 0.0, p, 0.0)[1][2])
                               for p in points))
    assert axis_errors[0] < 1e-4 * LOOP["B0"]
    assert np.all(orders(axis_errors) > 3.7), (axis_errors, orders(axis_errors))

    N = 4001
    z = np.linspace(0.0, 1000.0 * LOOP["L"], N)
    m = Quolvar.Static_Magnetic_FieldMap_1d_CINT(loop_axis_field(z), LOOP["L"] / (N - 1))
    dBz = [m.get_field(r, 0.0, 470.3, 0.0)[1][2] - coil.get_field(r, 0.0, 470.3, 0.0)[1][2] for r in (2.0, 4.0, 8.0)]
    # r^4 within the next term's share, (r/R)^2 ~ 3 % at 8 mm
    assert np.all(np.abs(orders(dBz) + 4.0) < 0.15), (dBz, orders(dBz))


# ---- adiabatic matching device ---------------------------------------------------------------

# A 10 MeV/c positron leaves the axis at the entrance of an AMD (6 T falling as 1/(1 + mu z),
# mu = 30/m, 0.5 m) with a slope of 1 mrad. With zero angular momentum its motion in the Larmor
# frame is r'' + k(z)^2 r = 0, k = k0/(1 + mu z), k0 = Q c B0/(2P): an Euler-Cauchy equation in
# u = 1 + mu z, solved by r = r'(0)/(mu nu) sqrt(u) sin(nu ln u), nu = sqrt((k0/mu)^2 - 1/4),
# while the frame turns by -(k0/mu) ln u. Paraxial: exact up to relative (slope)^2 ~ 1e-6.
AMD = dict(L=0.5, B0=6.0, mu=30.0, Pc=10.0, xp0=1.0)


def amd_closed_form():
    L, mu = AMD["L"], AMD["mu"]
    k0 = C_MEV * AMD["B0"] / (2 * AMD["Pc"])  # [1/m]
    kappa = k0 / mu
    nu = math.sqrt(kappa ** 2 - 0.25)
    u = 1 + mu * L
    C = AMD["xp0"] / (mu * nu)  # [mm]
    r = C * math.sqrt(u) * math.sin(nu * math.log(u))
    r_prime = mu * C * (math.sin(nu * math.log(u)) / (2 * math.sqrt(u)) + nu * math.cos(nu * math.log(u)) / math.sqrt(u))
    theta, theta_prime = -kappa * math.log(u), -k0 / u  # [rad], [rad/m]
    turn = complex(math.cos(theta), math.sin(theta))
    pos, slope = r * turn, (r_prime + 1j * theta_prime * r) * turn
    return np.array([pos.real, slope.real, pos.imag, slope.imag])  # x [mm], xp [mrad], y, yp


def track_amd(**settings):
    a = Quolvar.AdiabaticMatchingDevice(AMD["L"], AMD["B0"], AMD["mu"])
    if "algorithm" in settings:
        a.set_odeint_algorithm(settings["algorithm"])
    if "nsteps" in settings:
        a.set_nsteps(settings["nsteps"])
    return track_one(a, ME, 1.0, AMD["Pc"], xp=AMD["xp0"])[:4]


@pytest.mark.parametrize("algorithm, order", [("analytic", 2), ("leapfrog", 2), ("rk4", 4)])
def test_amd_converges_to_the_euler_cauchy_solution(algorithm, order):
    ref = amd_closed_form()
    errors = [np.max(np.abs(track_amd(algorithm=algorithm, nsteps=n) - ref)) for n in (100, 200, 400)]
    assert np.all(orders(errors) > order - 0.3), (errors, orders(errors))
    # 1.25 mm steps against a Larmor wave number k0 = 90/m: (k0 h)^2 / 12 ~ 1e-3 per unit phase
    assert errors[-1] < (5e-3 if order == 2 else 1e-5) * np.max(np.abs(ref))


def test_amd_defaults_follow_the_slopes_of_a_low_momentum_positron():
    """The default adaptive rk2 controls the momenta to epsabs (1e-3) in units of P/1000 below
    1 GeV/c, that is the slopes to 1e-3 mrad per step: with the tolerance taken in MeV/c the
    slopes of a 10 MeV/c positron were kept to 0.1 mrad per step and came out 23 % off."""
    ref = amd_closed_form()
    out = track_amd()  # rk2, nsteps 1
    assert np.max(np.abs(out - ref)) < 1e-2 * np.max(np.abs(ref)), (out, ref)


# ---- time-domain tracking in a volume ------------------------------------------------------

# A 100 MeV/c electron starting 1 mm (x) and 0.3 mm (y) off axis through 1 m of drift, a 0.5 m
# element and 1 m of drift: a solenoid of 1 T and radius 0.02 m (a smooth field, Larmor rotation
# of the offset), or a hard-edged quadrupole (K1 = 2/m^2 at 100 MeV/c). Reference: "rk8pd" at
# odeint_epsabs = 1e-12, which every other tight run agrees with to 1e-9.
@functools.lru_cache(maxsize=None)
def the_magnet(element):
    """The solenoid or the quadrupole, built once (the solenoid's field tables take a few tenths of
    a second) and placed by copy (Volume.add), so every volume holds a fresh one."""
    return Quolvar.Solenoid(0.5, 1.0, 0.02) if element == "solenoid" else Quolvar.Quadrupole(0.5, 100.0, 2.0)


def volume_exit(element, algorithm, dt, epsabs=None):
    v = Quolvar.Volume()
    v.add(the_magnet(element), 0.0, 0.0, 1.0)
    v.set_length(2.5)
    v.odeint_algorithm = algorithm
    if epsabs is not None:
        v.odeint_epsabs = epsabs
    v.dt_mm = dt
    v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[1.0, 0.0, 0.3, 0.0, 0.0, 100.0]])))
    out = v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp")
    assert out.shape[0] == 1, "the particle was lost"
    return out[0]


_VOLUME_REFERENCE = {}


def volume_error(element, algorithm, dt, epsabs=None):
    """Largest difference of (x [mm], xp [mrad], y [mm], yp [mrad]) at the exit from the reference."""
    if element not in _VOLUME_REFERENCE:
        _VOLUME_REFERENCE[element] = volume_exit(element, "rk8pd", 0.5, 1e-12)
    return np.max(np.abs(volume_exit(element, algorithm, dt, epsabs) - _VOLUME_REFERENCE[element]))


# "msadams" included: its level tightens as the cube of dt below 1 m (it restarted at order one
# every chunk and kept to the tolerance whatever dt: 2e-2 mm in the solenoid at every dt)
ADAPTIVE = ["rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams"]


@pytest.mark.parametrize("algorithm", ADAPTIVE)
def test_volume_adaptive_drivers_refine_in_a_solenoid(algorithm):
    # dt_mm bounds every step of the drivers: a finer step is never worse (at dt below 1 mm/c the
    # bound used to be lost, and the step control grew the steps to the tolerance: 3e-3 mrad at
    # 0.7 mm/c with "rk4"). Within 1e-6 at the default tolerance; "rk2" (second order) at the
    # coarsest step of 5 mm/c is left its own truncation error, 1.5e-5.
    steps = [5.0, 0.7, 0.3] if algorithm != "rk2" else [2.0, 0.7, 0.3]
    errors = [volume_error("solenoid", algorithm, dt) for dt in steps]
    assert max(errors) < 1e-6, errors
    assert all(b <= a + 1e-3 for a, b in zip(errors, errors[1:])), errors  # never worse by more than epsabs


@pytest.mark.parametrize("algorithm", ADAPTIVE)
def test_volume_adaptive_drivers_refine_across_hard_edges(algorithm):
    # The drivers end their steps on the quadrupole's faces and hold each step on one side of
    # them: at the default tolerance within 1e-6 of the reference at every step from 5 to 0.05
    # mm/c (a face crossed inside a step left about 1e-4 dt, and 1e-9 was needed to resolve it),
    # and never worse as the step halves, beyond the rounding of the orbit (1e-12 mm)
    steps = [5.0 / 2**k for k in range(7)] + [0.05]
    errors = [volume_error("quadrupole", algorithm, dt) for dt in steps]
    assert max(errors) < 1e-6, errors
    assert all(b <= a + 1e-12 for a, b in zip(errors, errors[1:])), errors


def test_volume_msadams_takes_a_purely_relative_tolerance():
    # the multistep method sizes its orders by a level it needs positive for every coordinate:
    # with odeint_epsabs = 0 the coordinates at 0 (the spin, the lifetime at the start) had none,
    # and the run stopped with an integration error
    for epsrel in (1e-6, 1e-9):
        v = Quolvar.Volume()
        v.add(the_magnet("solenoid"), 0.0, 0.0, 1.0)
        v.set_length(2.5)
        v.odeint_algorithm = "msadams"
        v.odeint_epsabs, v.odeint_epsrel = 0.0, epsrel
        v.dt_mm = 5.0
        v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[1.0, 0.0, 0.3, 0.0, 0.0, 100.0]])))
        out = v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp")
        assert out.shape[0] == 1
        # the level relative to coordinates of order 1 to 1000 (mm) is below the absolute default
        assert np.max(np.abs(out[0] - volume_exit("solenoid", "rk8pd", 0.5, 1e-12))) < 1e-6


def test_volume_analytic_steps_are_of_second_order():
    # the field held over each step is taken at its middle: the exit position error falls as dt^2
    # (it was first order, 8.5e-3 mm at dt = 2 mm/c, with the field at the step's start)
    steps = [2.0, 1.0, 0.5, 0.25]
    ref = volume_exit("solenoid", "rk8pd", 0.5, 1e-12)
    errors = [np.max(np.abs((volume_exit("solenoid", "analytic", dt) - ref)[[0, 2]])) for dt in steps]
    assert errors[0] < 2e-5, errors
    assert np.all(orders(errors) > 1.8), (errors, orders(errors))  # second order, up to rounding of 1e-7


def test_volume_implicit_midpoint_converges_at_second_order_down_to_rounding():
    # Each step's Newton iteration stops when every residual is within 2^-47 of its own
    # component's scale. Measured against the largest component (Z, up to 2500 mm) it left the
    # transverse coordinates and momenta a residual of 2e-11 per step: a floor of 1e-7 (mm,
    # mrad) reached at dt = 0.08 mm/c, and rising below (1.8e-7 at 0.04).
    steps = [0.32, 0.16, 0.08, 0.04]
    errors = [volume_error("solenoid", "implicit_midpoint", dt) for dt in steps]
    # second order all the way: the coefficient of dt^2 moves by some 40 % with where the step
    # grid meets the solenoid's faces, so twice the coarsest step's extrapolation at the finest
    assert errors[-1] < 2.0 * errors[0] * (steps[-1] / steps[0]) ** 2, errors
    assert math.log2(errors[0] / errors[-1]) / 3 > 1.7, errors  # the order over the whole range


FIXED_STEP = [("leapfrog", 2), ("analytic", 2), ("implicit_midpoint", 2), ("yoshida4", 4)]


@pytest.mark.parametrize("algorithm, order", FIXED_STEP)
def test_volume_fixed_steps_converge_at_their_order_across_hard_edges(algorithm, order):
    # A step that crosses a face of the quadrupole's box is taken in sub-steps that end on it: the
    # error falls at the method's order from 5 to 0.05 mm/c. Stepping across the faces left a
    # first-order error of the part of the step on the wrong side: the electron arrives 0.013 mm/c
    # after a grid time at these steps, and every method stood at 1.7e-5 mrad whatever dt
    # (leapfrog, kicking at the step's ends, at 2.7e-3 to 2.8e-5, falling as dt).
    steps = [5.0 / 2**k for k in range(7)] + [0.05]
    errors = [volume_error("quadrupole", algorithm, dt) for dt in steps]
    roundoff = 5e-13  # [mm], [mrad]: a few times the orbit's rounding over some thousand steps
    observed = [math.log(a / b) / math.log(ha / hb)
                for a, b, ha, hb in zip(errors, errors[1:], steps, steps[1:]) if b > roundoff]
    assert len(observed) >= 2, errors
    assert min(observed) > order - 0.3, (errors, observed)  # margin for the next order's term
    # no floor: at the finest step within twice the extrapolation of the coarsest
    assert errors[-1] < 2.0 * errors[0] * (steps[-1] / steps[0]) ** order + roundoff, errors


# A 10 MeV/c electron along z through a box of uniform By = 0.1 T (radius rho = 333.6 mm) of
# length l, from z = 100 mm, to the exit plane at 300 mm: it leaves the box on the arc, with
# sin(theta) = l / rho and x = rho (1 - cos(theta)), and flies straight on. "analytic" pushes
# exactly in a uniform field, so its only error was where the step met the faces: a box shorter
# than a step was seen whole or not at all (1.5 mrad of 1.5 off, or 10 times the kick).
@pytest.mark.parametrize("length", [0.5, 7.0, 100.0])  # [mm]: within one step, a few steps, many
def test_volume_analytic_steps_are_exact_through_uniform_field_boxes(length):
    rho = 1000.0 * 10.0 / (C_MEV * 0.1)  # [mm]
    theta = math.asin(length / rho)
    expected = np.array([rho * (1.0 - math.cos(theta)) + (200.0 - length) * math.tan(theta), 1000.0 * math.tan(theta)])
    for dt in (5.0, 1.3, 0.1):
        v = Quolvar.Volume()
        box = Quolvar.ConstantField(length / 1000.0)
        box.set_static_Bfield(0.0, 0.1, 0.0)
        v.add_ref(box, 0.0, 0.0, 0.1)
        v.set_s1(0.3)
        v.odeint_algorithm = "analytic"
        v.dt_mm = dt
        v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 10.0]])))
        out = v.get_bunch_at_s1().get_phase_space("%x %xp")[0]
        # the sub-steps land within 1e-9 mm of each face; rounding over 3000 steps is far below
        assert np.max(np.abs(out - expected)) < 1e-9, (dt, out - expected)


@pytest.mark.parametrize("algorithm", [a for a, _ in FIXED_STEP])
def test_volume_fixed_steps_across_faces_give_the_same_bits_on_any_thread_count(algorithm):
    # electrons at many arrival phases and offsets through a thin turned box and the quadrupole,
    # in three blocks of columns ("leapfrog", "analytic") or one by one; some hit the aperture
    rng = np.random.default_rng(5)
    n = 300
    X = np.column_stack([rng.normal(0.0, 1.5, n), rng.normal(0.0, 0.02, n), rng.normal(0.0, 1.5, n),
                         rng.normal(0.0, 0.02, n), rng.uniform(-3.0, 0.0, n), 100.0 + rng.normal(0.0, 1.0, n)])
    v = Quolvar.Volume()
    box = Quolvar.ConstantField(0.0007)
    box.set_static_Bfield(0.0, 0.05, 0.01)
    v.add_ref(box, 0.0, 0.0, 0.05, 0.0, 0.01, 0.0)
    quad = Quolvar.Quadrupole(0.2, 100.0, 2.0)
    quad.set_aperture(0.003, 0.003, "circular")
    v.add_ref(quad, 0.0, 0.0, 0.1)
    v.set_s1(0.4)
    v.odeint_algorithm = algorithm
    v.dt_mm = 2.5
    saved = Quolvar.cvar.number_of_threads
    results = []
    try:
        for threads in (1, 3):
            Quolvar.cvar.number_of_threads = threads
            v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, X))
            results.append((v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp %t %Pc"),
                            v.get_lost_particles() if hasattr(v, "get_lost_particles") else None))
    finally:
        Quolvar.cvar.number_of_threads = saved
    (one, lost_one), (three, lost_three) = results
    assert 0 < one.shape[0] < n  # the aperture takes some, the others come through
    assert np.array_equal(one, three)
    if lost_one is not None:
        assert np.array_equal(lost_one, lost_three)


@pytest.mark.parametrize("algorithm", ["leapfrog", "implicit_midpoint", "yoshida4"])
def test_volume_symmetric_fixed_steps_stay_reversible_across_faces(algorithm):
    # Kick-drift-kick and the implicit midpoint (and its triple jump) are symmetric in time: a
    # run forward and back on the same grid returns to the start. A step across a face is cut
    # there both ways, at points that agree to the landing gap (1e-9 mm), through a pitched
    # quadrupole and a box thinner than the coarser step; 1e-9 leaves room for the Newton
    # tolerance of the implicit steps over 1800 steps
    start = Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[1.0, 0.1, 0.3, -0.2, 0.0, 100.0]]))
    for dt in (5.0, 0.7):
        v = Quolvar.Volume()
        v.add_ref(Quolvar.Quadrupole(0.5, 100.0, 2.0), 0.0, 0.0, 0.1, 0.0, 0.02, 0.0)
        box = Quolvar.ConstantField(0.0007)
        box.set_static_Bfield(0.0, 0.05, 0.01)
        v.add_ref(box, 0.0, 0.0, 0.05)
        v.set_s1(1.0)
        v.odeint_algorithm = algorithm
        v.dt_mm = dt
        v.t_max_mm, v.t_min_mm = 900.0, 0.0
        end = v.track(start)
        assert end.get_phase_space("%Z")[0, 0] > 600.0  # through both elements
        back = v.btrack(end).get_phase_space("%X %Px %Y %Py %Z %Pz")
        assert np.max(np.abs(back - start.get_phase_space("%X %Px %Y %Py %Z %Pz"))) < 1e-9, dt
