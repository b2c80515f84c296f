"""Starts of time-domain tracking from rest and on an element's entrance face: the default step of a
particle at rest follows the fields it stands in, every integrator keeps its order from a face, and
a step long against the fields' time scales is split, never refused. References are closed forms:
the cycloid of crossed fields from rest (exact in the relativistic case through the frame that
drifts at E x B / B^2) and the hyperbolic motion in a uniform electric field."""
import math
import re

import numpy as np
import pytest

import Quolvar

ME = Quolvar.cvar.electronmass  # [MeV/c^2]
C_MEV = 0.299792458  # [MeV/c per T mm]: the rotation rate |Q| c B / E is C_MEV |Q| B / E [rad per mm/c]
CLIGHT = 299792458.0  # [m/s]
ADAPTIVE = ["rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams"]
FIXED_STEP = ["analytic", "leapfrog", "implicit_midpoint", "yoshida4"]


def cycloid_from_rest(Ey, Bz, Q, m, T):
    """(X, Y, Px, Py) [mm, MeV/c] at the time T [mm/c] of a particle of charge Q [e] and mass m
    [MeV/c^2] that starts at rest at the origin in a uniform Ey [V/m] and Bz [T] (Ey < c Bz).
    In the frame moving at beta_d = Ey / (c Bz) along x the electric field vanishes and Bz' = Bz /
    gamma_d: the particle, starting with the velocity -beta_d x, turns on a circle at the rate
    -Q c Bz' / (gamma_d m); back in the lab by the Lorentz transformation, the proper time of that
    frame found by Newton's method on the lab time."""
    bd = Ey / (CLIGHT * Bz)
    gd = 1.0 / math.sqrt(1.0 - bd * bd)
    w = -Q * C_MEV * (Bz / gd) / (gd * m)  # [rad per mm/c] in the drifting frame

    def drifting_frame(tau):
        c, s = math.cos(w * tau), math.sin(w * tau)
        return -bd * s / w, -bd * (1.0 - c) / w, -bd * c, -bd * s  # x', y', vx', vy'

    tau = T / gd
    for _ in range(50):
        x, _, vx, _ = drifting_frame(tau)
        tau -= (gd * (tau + bd * x) - T) / (gd * (1.0 + bd * vx))
    x, y, vx, vy = drifting_frame(tau)
    return gd * (x + bd * tau), y, gd * (gd * m * vx + bd * gd * m), gd * m * vy


def steps_and_track(capfd, v, bunch):
    """The bunch tracked by v and the number of steps the tracking reports."""
    capfd.readouterr()
    v.verbosity = 1
    out = v.track(bunch)
    printed = capfd.readouterr().out
    return out, int(re.findall(r"total number of integration steps = (\d+)", printed)[-1])


# An electron from rest in Ey = 1 MV/m, Bz = 0.1 T (drift 0.033 c, cusps 3.6 mm apart, 0.57 mm
# gyration radius) over 50 periods: every integrator at its default step and tolerance. The
# fixed-step schemes resolve the cyclotron turn (5e-3 rad a step for the second-order ones: the
# drift speed to 2e-6 (leapfrog) or 8e-6 (implicit midpoint) of itself over 179 mm, yoshida4 1e-7
# mm at 1e-2 rad); the adaptive drivers hold the tolerance. A start at Pz = 1e-6 MeV/c (along B, a
# drift of 0.01 mm) takes the same default step: the electric field moves it no faster than from
# rest (5e4-6e4 steps), where its momentum alone asked for 1e3 times more.
@pytest.mark.parametrize("Pz", [0.0, 1e-6])
@pytest.mark.parametrize("algorithm", FIXED_STEP + ADAPTIVE)
def test_volume_default_step_from_rest_in_crossed_fields(capfd, algorithm, Pz):
    Ey, Bz, periods = 1e6, 0.1, 50
    bd = Ey / (CLIGHT * Bz)
    gd = 1.0 / math.sqrt(1.0 - bd * bd)
    T = periods * 2.0 * math.pi * gd * gd * ME / (C_MEV * Bz) * gd  # lab time of 50 periods [mm/c]
    v = Quolvar.Volume()
    v.set_static_Efield(0.0, Ey, 0.0)
    v.set_static_Bfield(0.0, 0.0, Bz)
    v.set_s0(-1.0)
    v.set_s1(1.0)
    v.odeint_algorithm = algorithm
    v.t_max_mm = T
    out, steps = steps_and_track(capfd, v, Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, Pz]])))
    X, Y = out.get_phase_space("%X %Y")[0]
    ref = cycloid_from_rest(Ey, Bz, -1.0, ME, T)
    assert math.hypot(X - ref[0], Y - ref[1]) < 1e-3, (X - ref[0], Y - ref[1])
    assert steps < 1e5


def gap_volume(algorithm, z_box):
    """A 50 kV gap: a 10 mm box of uniform Ez = -5 MV/m (accelerating electrons along +z) with its
    entrance at z_box [mm], in a volume from -10 mm to 200 mm."""
    gap = Quolvar.ConstantField(0.01)
    gap.set_static_Efield(0.0, 0.0, -5e6)
    v = Quolvar.Volume()
    v.add_ref(gap, 0.0, 0.0, z_box / 1000.0)
    v.set_s0(-0.01)
    v.set_s1(0.2)
    v.odeint_algorithm = algorithm
    return v


def gap_exit(z_start, T, L=10.0, a=5e-3):
    """(Z [mm], Pz [MeV/c]) at the time T [mm/c] of an electron from rest at z_start in a gap of L
    [mm] and force a [MeV/c per mm/c] up to its end, then drifting: hyperbolic motion, P = a t,
    z = (sqrt(m^2 + P^2) - m) / a."""
    P = math.sqrt((ME + a * (L - z_start)) ** 2 - ME * ME)
    t_exit = P / a
    return L + P / math.hypot(ME, P) * (T - t_exit), P


# From rest on the cathode (the gap's entrance face) and 1 mm inside it, to 100 mm/c, 54 mm/c past
# the gap's end: the fixed-step schemes at their default step (the time the field takes to change
# the velocity by 1e-2 c: 1 mm/c), within 1e-6 mm; the adaptive drivers at their default bound and
# a tolerance of 1e-6 (their error follows the tolerance: 1e-2 mm at the default 1e-3).
@pytest.mark.parametrize("z_start", [0.0, 1.0])
@pytest.mark.parametrize("algorithm", FIXED_STEP + ADAPTIVE)
def test_volume_default_step_from_rest_in_a_gap(algorithm, z_start):
    T = 100.0
    v = gap_volume(algorithm, 0.0)
    if algorithm in ADAPTIVE:
        v.odeint_epsabs = 1e-6
    v.t_max_mm = T
    out = v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, z_start, 0.0]])))
    Z, Pz = out.get_phase_space("%Z %Pz")[0]
    Z_ref, P_ref = gap_exit(z_start, T)
    assert abs(Z - Z_ref) < 1e-3, Z - Z_ref
    kinetic = math.hypot(ME, P_ref) - ME
    assert abs(math.hypot(ME, Pz) - ME - kinetic) < 1e-4 * kinetic


# From rest on the entrance face of a box of crossed fields (Ey = 1 MV/m, Bx = -0.1 T: the drift
# along +z into the box), 300 mm/c: every fixed-step scheme converges at its order from dt 2 to 0.5
# mm/c, no stage of a step taking the field of the face's other side (a trial midpoint, Yoshida's
# backward stage). The ratio of successive errors within 0.3 of 2^order (the leading term
# dominates: the next is (w h)^2 ~ 1e-2 of it).
@pytest.mark.parametrize("algorithm, order", [("yoshida4", 4), ("implicit_midpoint", 2), ("leapfrog", 2)])
def test_volume_start_on_a_face_at_the_order_of_the_scheme(algorithm, order):
    Ey, B, T = 1e6, 0.1, 300.0
    # the cycloid's drift axis x is the box's z, its electric axis y stays y
    z_ref, y_ref, _, _ = cycloid_from_rest(Ey, B, -1.0, ME, T)
    errors = []
    for dt in [2.0, 1.0, 0.5]:
        box = Quolvar.ConstantField(0.05)
        box.set_static_Efield(0.0, Ey, 0.0)
        box.set_static_Bfield(-B, 0.0, 0.0)
        v = Quolvar.Volume()
        v.add_ref(box, 0.0, 0.0, 0.0)
        v.set_s0(-0.1)
        v.set_s1(0.1)
        v.odeint_algorithm = algorithm
        v.dt_mm = dt
        v.t_max_mm = T
        out = v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.zeros((1, 6))))
        Y, Z = out.get_phase_space("%Y %Z")[0]
        errors.append(math.hypot(Z - z_ref, Y - y_ref))
    for coarse, fine in zip(errors, errors[1:]):
        assert abs(math.log2(coarse / fine) - order) < 0.3, errors


# Steps of 1e4 mm/c in 1 T (50 turns of a 1 MeV/c electron a step, the midpoint iteration has no
# solution at that length): the implicit schemes split them until it has, and the momentum's size,
# which every implicit midpoint step keeps in a magnetic field, stays what it was. In the volume's
# own field and in an element's box (the start on its axis, inside).
@pytest.mark.parametrize("where", ["volume", "element"])
@pytest.mark.parametrize("algorithm", ["implicit_midpoint", "yoshida4"])
def test_volume_long_steps_are_split_not_refused(algorithm, where):
    v = Quolvar.Volume()
    if where == "volume":
        v.set_static_Bfield(0.0, 0.0, 1.0)
    else:
        box = Quolvar.ConstantField(2.0)
        box.set_static_Bfield(0.0, 0.0, 1.0)
        v.add_ref(box, 0.0, 0.0, -1.0)
    v.set_s0(-1.0)
    v.set_s1(1.0)
    v.odeint_algorithm = algorithm
    v.dt_mm = 1e4
    v.t_max_mm = 3e4
    out = v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, 1.0, 0.0, 0.0, 0.0, 0.0]])))
    Px, Py = out.get_phase_space("%Px %Py")[0]
    assert abs(math.hypot(Px, Py) - 1.0) < 1e-9
