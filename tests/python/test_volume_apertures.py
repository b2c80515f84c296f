"""Apertures in a volume stop what crosses them, at the face it crosses: collimators with and
without a field, of any length (0: a thin collimator), for every integrator and step; and the
kick intervals a volume needs for the effects and space charge it holds. References are the
closed-form helix in a uniform Bz."""
import math

import numpy as np
import pytest

import Quolvar

ME = Quolvar.cvar.electronmass
C_MEV = 0.299792458  # [MeV/c per T mm]: P = C_MEV Q B R
ALL = ["rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "analytic", "leapfrog", "implicit_midpoint", "yoshida4"]
Z_FACE = 150.0  # [mm] the collimator's entrance face
PZ, PX = 10.0, 0.1  # [MeV/c]


def collimator_run(algorithm, dt, length, Bz):
    """A 10 MeV/c electron 1 mm off axis (Px 0.1 MeV/c: 2.5 mm off at the face without a field, on a
    helix of radius 0.67 mm that keeps it 0.53 mm or more off axis in Bz 0.5 T) and one on axis,
    through a Drift of `length` [mm] with a 0.2 mm circular aperture at z = 150 mm, in a volume
    without a field or with a uniform Bz [T]; returns the lost rows and the bunch at the exit."""
    v = Quolvar.Volume()
    collimator = Quolvar.Drift(length / 1000.0)
    collimator.set_aperture(2e-4, 2e-4, "circular")
    v.add_ref(collimator, 0.0, 0.0, Z_FACE / 1000.0)
    v.set_static_Bfield(0.0, 0.0, Bz)
    v.set_s1(0.3)
    v.odeint_algorithm = algorithm
    v.odeint_epsabs = 1e-9  # the adaptive drivers' path near the helix (|P| kept to 1e-9 a step)
    if dt is not None:
        v.dt_mm = dt
    v.t_max_mm = 1000.0
    v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[1.0, PX, 0.0, 0.0, 0.0, PZ],
                                                       [0.0, 0.0, 0.0, 0.0, 0.0, PZ]])))
    return v.get_lost_particles(), v.get_bunch_at_s1()


# Every integrator at its default step and at 10 and 100 mm/c (up to twice the longest
# collimator's length), collimators of 0 (thin), 1, 10 and 50 mm, field-free and in Bz 0.5 T. The
# loss lies on the face within 1e-6 mm (the faces are met within 1e-9 mm, the aperture tested at
# the landing there). Pz is constant in Bz, so the face is reached at t = 150 E / Pz: exactly on
# every method's straight path (1e-6 mm/c); in Bz to each method's own error (implicit_midpoint
# and yoshida4 turn 0.15 and 1.5 rad a step at 10 and 100 mm/c, which shortens their mean |P| and
# brings the face 2e-3 mm/c early at most; 5e-3).
CASES = [(a, dt, L, B) for a in ALL for dt in (None, 10.0, 100.0) for L in (0.0, 1.0, 10.0, 50.0) for B in (0.0, 0.5)]


@pytest.mark.parametrize("algorithm, dt, length, Bz", CASES)
def test_collimator_stops_off_axis_particle_on_its_face(algorithm, dt, length, Bz):
    lost, out = collimator_run(algorithm, dt, length, Bz)
    assert lost.shape[0] == 1, "the off-axis electron is lost"
    assert out.size() == 1, "the one on axis passes"
    X, Px, Y, Py, Z, Pz, t = lost[0, :7]
    assert Z == pytest.approx(Z_FACE, abs=1e-6)
    E = math.sqrt(ME ** 2 + PX ** 2 + PZ ** 2)
    assert t == pytest.approx(Z_FACE * E / PZ, abs=1e-6 if Bz == 0.0 else 5e-3)
    assert math.hypot(X, Y) > 0.2, "outside the aperture where it was stopped"


def test_idle_kick_intervals_are_told_once(capfd):
    """An absorber (its effects) in a volume with 'cfx_dt_mm' 0, and an element with space-charge
    steps with 'sc_dt_mm' 0: each told once per volume, naming the option; a volume whose interval
    is set says nothing."""
    bunch = Quolvar.Bunch6dT(938.27208816, 1.0, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 1000.0]]))
    slab = Quolvar.Volume()
    slab.add_ref(Quolvar.Absorber(0.01, "water"), 0.0, 0.0, 0.0)
    capfd.readouterr()
    slab.track(bunch)
    slab.track(bunch)
    err = capfd.readouterr().err
    assert err.count("'cfx_dt_mm' is 0") == 1, err
    drift = Quolvar.Drift(0.1)
    drift.set_sc_nsteps(5)
    sc = Quolvar.Volume()
    sc.add_ref(drift, 0.0, 0.0, 0.0)
    sc.track(bunch)
    sc.track(bunch)
    err = capfd.readouterr().err
    assert err.count("'sc_dt_mm' is 0") == 1 and "cfx_dt_mm" not in err, err
    for v, option in ((Quolvar.Volume(), "cfx_dt_mm"), (Quolvar.Volume(), "sc_dt_mm")):
        v.add_ref(Quolvar.Absorber(0.01, "water") if option == "cfx_dt_mm" else drift, 0.0, 0.0, 0.0)
        setattr(v, option, 1.0)
        v.track(bunch)
        assert "is 0" not in capfd.readouterr().err


# The side wall of a thick collimator: a 10 mm one turned by 0.3 rad (pitch) about its entrance
# centre, placed on the path of an electron moving along z: the path leaves the 0.2 mm aperture
# 0.2 / sin(0.3) mm after the entrance, inside the collimator, where every integrator at every
# step loses it (within 1e-6 mm and mm/c: the path is straight, the loss found within 1e-9 mm).
@pytest.mark.parametrize("algorithm, dt", [(a, dt) for a in ALL for dt in (None, 10.0, 100.0)])
def test_tilted_collimator_stops_on_its_side_wall(algorithm, dt):
    pitch = 0.3
    v = Quolvar.Volume()
    collimator = Quolvar.Drift(0.01)
    collimator.set_aperture(2e-4, 2e-4, "circular")
    v.add_ref(collimator, 0.001, 0.0, Z_FACE / 1000.0, 0.0, pitch, 0.0)
    v.set_s1(0.3)
    v.odeint_algorithm = algorithm
    if dt is not None:
        v.dt_mm = dt
    v.t_max_mm = 1000.0
    v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, np.array([[1.0, 0.0, 0.0, 0.0, 0.0, PZ]])))
    lost = v.get_lost_particles()
    assert lost.shape[0] == 1
    z_wall = Z_FACE + 0.2 / math.sin(pitch)
    assert lost[0, 4] == pytest.approx(z_wall, abs=1e-6)
    assert lost[0, 6] == pytest.approx(z_wall * math.hypot(ME, PZ) / PZ, abs=1e-6)


def side_by_side(algorithm, width):
    """1 GeV/c protons through line B (drifts, 0.5 m off to the side) in a volume that also holds
    line A: a 0.2 m pipe of 10 mm radius and `width` [m] (None: unbounded) at the same z.
    Returns the lost rows and the particles at the exit."""
    def line(pipe):
        lat = Quolvar.Lattice()
        lat.append(Quolvar.Drift(0.1))
        lat.append(pipe)
        lat.append(Quolvar.Drift(0.1))
        return lat
    pipe = Quolvar.Drift(0.2)
    pipe.set_aperture(0.01, 0.01, "circular")
    if width is not None:
        pipe.set_width(width)
        pipe.set_height(width)
    v = Quolvar.Volume()
    v.add(line(pipe), 0.0, 0.0, 0.0)
    v.add(line(Quolvar.Drift(0.2)), 0.5, 0.0, 0.0)
    v.set_s1(0.5, 0.0, 0.4)
    v.odeint_algorithm = algorithm
    X = np.array([[500.0 + x, 0.2 * x, y, 0.1 * y, 0.0, 1000.0] for x, y in ((0.0, 0.0), (3.0, -2.0), (-4.0, 1.0))])
    out = v.track(Quolvar.Bunch6d(Quolvar.cvar.protonmass, 1.0, 1.0, X))
    return v.get_lost_particles(), out.get_phase_space("%x %xp %y %yp %t %Pc")


# A pipe of a given width and height is not there beside it: a line placed 0.5 m to its side
# loses nothing to its aperture, and its particles are those of the volume without the pipe's
# line (to rounding). Without a width the pipe fills its slab of the volume (its aperture cuts the
# whole slab, and every proton of line B is lost there).
@pytest.mark.parametrize("algorithm", ["rk8pd", "leapfrog", "analytic"])
def test_an_aperture_is_not_there_beside_an_element_of_a_given_width(algorithm):
    lost, out = side_by_side(algorithm, 0.1)
    assert len(lost) == 0 and out.shape == (3, 6)
    v = Quolvar.Volume()
    lat = Quolvar.Lattice()
    for L in (0.1, 0.2, 0.1):
        lat.append(Quolvar.Drift(L))
    v.add(lat, 0.5, 0.0, 0.0)
    v.set_s1(0.5, 0.0, 0.4)
    v.odeint_algorithm = algorithm
    X = np.array([[500.0 + x, 0.2 * x, y, 0.1 * y, 0.0, 1000.0] for x, y in ((0.0, 0.0), (3.0, -2.0), (-4.0, 1.0))])
    alone = v.track(Quolvar.Bunch6d(Quolvar.cvar.protonmass, 1.0, 1.0, X)).get_phase_space("%x %xp %y %yp %t %Pc")
    np.testing.assert_allclose(out, alone, rtol=1e-14, atol=1e-12)  # the same path, the other line's steps: rounding
    lost, out = side_by_side(algorithm, None)
    assert len(lost) == 3
