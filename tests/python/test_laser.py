"""The laser beam from Python: its parameters, Rayleigh lengths and checks, and Compton
scattering of a bunch that crosses it in a lattice."""
import math
import re

import numpy as np
import pytest

import Quolvar as Q
from conftest import run_example_in

NAN_MEMBERS = ["tLaser_IP", "R", "Rx", "Ry", "M2x", "M2y", "P", "lambda_e"]


def electrons(n=200, Pc=100.0, N=1e4):
    """A thin bunch of 100 MeV electrons: 1 um, 1 urad, 1 um/c of arrival-time spread."""
    rng = np.random.default_rng(1)
    X = np.zeros((n, 6))
    X[:, :5] = 1e-3 * rng.standard_normal((n, 5))
    X[:, 5] = Pc
    return Q.Bunch6d(Q.cvar.electronmass, n * N, -1.0, X)


def test_defaults_and_constructors():
    laser = Q.LaserBeam()
    for m in NAN_MEMBERS:
        assert math.isnan(getattr(laser, m)), m
    assert (laser.M2, laser.wavelength, laser.pulse_energy, laser.pulse_length) == (1.0, 1030.0, 28.0, 5.0)
    assert (laser.rep_frequency, laser.Nmin, laser.length) == (0.0, 0.0, 0.0)
    assert laser.number_of_pulses == 1 and laser.min_number_of_gammas_per_slice == 1
    assert laser.get_nsteps() == 21
    d = laser.direction
    assert d.shape == (3, 1) and d.dtype == np.float64
    assert d[:, 0].tolist() == [-30.0, 0.0, -1000.0]
    assert laser.get_direction()[:, 0].tolist() == [-30.0, 0.0, -1000.0]
    assert laser.position[:, 0].tolist() == [0.0, 0.0, 0.0]
    assert Q.LaserBeam(2).length == 2.0
    assert Q.LaserBeam(2).get_length() == 2.0
    with pytest.raises(TypeError, match=r"LaserBeam::LaserBeam\(double\)\n    LaserBeam::LaserBeam\(\)"):
        Q.LaserBeam(1.0, 2.0)
    with pytest.raises(TypeError, match=r"in method 'new_LaserBeam', argument 1 of type 'double'"):
        Q.LaserBeam("long")


@pytest.mark.parametrize("value, error, text", [
    (np.array([0.0, 0.0, -1.0]), TypeError, "in method 'LaserBeam_direction_set', argument 2 of type 'StaticVector< 3 >'"),
    ([0.0, 0.0, -1.0], TypeError, "in method 'LaserBeam_direction_set', argument 2 of type 'StaticVector< 3 >'"),
    (None, TypeError, "invalid null reference in method 'LaserBeam_direction_set', argument 2 of type 'StaticVector< 3 >'"),
])
def test_three_vector_members_refuse_other_objects(value, error, text):
    laser = Q.LaserBeam()
    with pytest.raises(error) as e:
        laser.direction = value
    assert str(e.value) == text
    assert laser.direction[:, 0].tolist() == [-30.0, 0.0, -1000.0]
    laser.set_direction(0, 0, 2)
    assert laser.get_direction()[:, 0].tolist() == [0.0, 0.0, 2.0]  # stored unnormalised
    laser.set_position(0.5)
    assert laser.position[:, 0].tolist() == [0.0, 0.0, 0.5] and laser.get_position() == 0.5


def test_count_members_take_non_negative_ints():
    laser = Q.LaserBeam()
    with pytest.raises(OverflowError):
        laser.number_of_pulses = -1
    with pytest.raises(TypeError, match="argument 2 of type 'size_t'"):
        laser.number_of_pulses = 2.0
    laser.min_number_of_gammas_per_slice = 0
    assert laser.min_number_of_gammas_per_slice == 0


def test_rayleigh_lengths(capfd):
    laser = Q.LaserBeam()
    with pytest.raises(ValueError, match="uninitialized laser spot radius"):
        laser.get_zR()
    assert "LaserBeam(), uninitialized laser spot radius. You need to provide either R, or a pair Rx, Ry" in capfd.readouterr().err
    assert laser.check_M2() is True and (laser.M2x, laser.M2y) == (1.0, 1.0)

    laser = Q.LaserBeam()
    laser.R = 0.025
    assert laser.get_zR() == 1.9063062218384668
    assert (laser.Rx, laser.Ry) == (0.025, 0.025)
    laser.set_zR(2.0)
    assert laser.M2 == 0.9531531109192334 and laser.get_M2() == laser.M2
    laser.set_zRx(0.0)
    assert laser.M2x == math.inf and laser.get_M2x() == math.inf
    laser.set_M2y(2.0)
    assert laser.get_zRy() == pytest.approx(1.9063062218384668 / 2.0, rel=1e-15)


def test_only_one_radius_fills_the_other():
    laser = Q.LaserBeam()
    laser.Rx = 0.04
    assert laser.check_R() is True
    assert laser.Ry == 0.04
    assert laser.get_zRy() == laser.get_zRx()


def test_scattering_in_a_lattice(capfd):
    lat = Q.Lattice()
    laser = Q.LaserBeam(0.5)
    laser.R = 0.1
    lat.append(laser)
    held = lat[0]  # the lattice's own laser, as its most specific class
    assert isinstance(held, Q.LaserBeam)
    held.wavelength = 515.0

    b = electrons()
    out = lat.track(b)
    assert b.size() == 200  # the caller's bunch is unchanged
    X = out.get_phase_space("%Pc %m %Q %N", "all")
    photons = X[X[:, 1] == 0.0]
    assert len(photons) > 0 and np.all(photons[:, 2] == 0.0)
    # 100 MeV against 2.4 eV photons: Compton edge 4 gamma^2 E / (1 + 4 gamma E / m)
    E = 1239.8419843320025 / 515.0 * 1e-6
    gamma = math.hypot(Q.cvar.electronmass, 100.0) / Q.cvar.electronmass
    edge = 4 * gamma**2 * E / (1 + 4 * gamma * E / Q.cvar.electronmass)
    assert photons[:, 0].max() <= edge * (1 + 1e-6)
    assert out.get_S() == pytest.approx(0.5)
    assert not math.isnan(held.tLaser_IP)  # timed on the bunch
    held.unset_t0()
    assert math.isnan(held.tLaser_IP)


def test_tracking_refusals(capfd):
    lat = Q.Lattice()
    laser = Q.LaserBeam()
    lat.append(laser)
    with pytest.raises(ValueError, match="uninitialized laser spot radius"):
        lat.track(electrons(10))
    err = capfd.readouterr().err
    assert "LaserBeam(), uninitialized laser spot radius" in err
    assert "tracking is interrupted" in err


def test_inverse_compton_example(tmp_path):
    """The example's yield agrees with the luminosity and its photons end at the Compton edge."""
    r = run_example_in("inverse_compton", tmp_path)
    m = re.search(r"photons per electron: ([0-9.e+-]+) from tracking, ([0-9.e+-]+) from the luminosity", r.stdout)
    assert m, r.stdout
    assert float(m.group(1)) / float(m.group(2)) == pytest.approx(1.0, abs=0.05)  # hourglass and slicing
    m = re.search(r"highest photon energy ([0-9.]+) MeV, Compton edge ([0-9.]+) MeV", r.stdout)
    assert float(m.group(1)) <= float(m.group(2)) and float(m.group(1)) > 0.99 * float(m.group(2))
    assert (tmp_path / "inverse_compton.png").stat().st_size > 10000
