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
    assert float(m.group(1)) / float(m.group(2)) == pytest.approx(0.99, abs=0.01)  # hourglass ~1 %, slicing < 1 %
    m = re.search(r"highest photon energy ([0-9.]+) MeV, Compton edge ([0-9.]+) MeV", r.stdout)
    assert float(m.group(1)) <= float(m.group(2)) and float(m.group(1)) > 0.99 * float(m.group(2))
    assert (tmp_path / "inverse_compton.png").stat().st_size > 10000


# --- the yield of the geometry ------------------------------------------------------------------
#
# Photons per electron against an overlap integral computed here: sigma_T N_gamma times the path
# integral of n_gamma (1 - beta n) dz / beta of a pencil electron moving along z through the pulse
# (Gaussian or flat-top in time, each spot axis Gaussian or flat-top, the spot growing with the
# distance from the focal plane over its Rayleigh length), over the element's length centred on the
# waist when it has a length.

SIGMA_T = 66.52458735142577e-24  # [mm^2] Thomson cross-section of the electron
ME = Q.cvar.electronmass
PC = 100.0                        # [MeV/c]
BETA = PC / math.hypot(ME, PC)


def spot_axes(n):
    """The transverse axes of Rx and Ry: e1 = y x n (x for light along +-y), e2 = n x e1."""
    e1 = np.cross([0.0, 1.0, 0.0], n)
    e1 = e1 / np.linalg.norm(e1) if np.linalg.norm(e1) > 0 else np.array([1.0, 0.0, 0.0])
    return e1, np.cross(n, e1)


def overlap_yield(direction, Rx, Ry, pulse_ps=0.1, energy_mJ=28000.0, L=0.0, z_ip=0.0, t0=0.0, t_p=0.0,
                  points=200001):
    """Photons per electron of a pencil electron (on the axis, at the entrance at t0 [mm/c]) for a
    pulse whose centre passes the waist (0, 0, z_ip) [mm] at t_p [mm/c]; trapezoid rule on a grid
    fine across the pulse and across the focus."""
    n = np.asarray(direction, float) / np.linalg.norm(direction)
    e1, e2 = spot_axes(n)
    N_gamma = energy_mJ / (1239.8419843320025 / 1030.0) * 6241509074460763.0
    sz = abs(pulse_ps) * 0.299792458                       # [mm]
    zRx, zRy = (math.pi * 1e6 * R**2 / 1030.0 for R in (Rx, Ry))
    rate = (BETA * n[2] - 1.0) / BETA                       # d zeta / dz along the path
    zc = (-z_ip * n[2] - (t0 - t_p)) / -rate                # where the pulse centre passes the electron
    half = 8.0 * sz / abs(rate)
    # a laser of a length meets the electron over that length centred on its waist
    lo, hi = (max(zc - half, z_ip - 5e2 * L), min(zc + half, z_ip + 5e2 * L)) if L > 0 else (zc - half, zc + half)
    if not lo < hi:
        return 0.0
    zR = min(zRx, zRy)
    z = np.concatenate([np.linspace(lo, hi, points), zc + half * np.linspace(-1, 1, points // 10),
                        z_ip + zR * np.tan(np.linspace(-1.5707, 1.5707, points // 10))])
    z = np.unique(z[(z >= lo) & (z <= hi)])
    t = t0 + z / BETA
    r = np.outer(z, [0.0, 0.0, 1.0]) - [0.0, 0.0, z_ip] - np.outer(t - t_p, n)
    zeta = r @ n
    xi = zeta + (t - t_p)                                   # distance from the focal plane

    def profile(u, half_width, gaussian):
        if gaussian:
            return np.exp(-0.5 * (u / half_width) ** 2) / (math.sqrt(2 * math.pi) * half_width)
        return np.where(np.abs(u) < half_width, 0.5 / half_width, 0.0)

    density = profile(zeta, sz, pulse_ps > 0)
    for e, R, zR_ in ((e1, Rx, zRx), (e2, Ry, zRy)):
        density = density * profile(r @ e, abs(R) * np.hypot(1.0, xi / zR_), R > 0)
    return SIGMA_T * N_gamma * np.trapezoid(density * (1.0 - BETA * n[2]) / BETA, z)


def pencil(n=4, t=0.0):
    """n electrons of 100 MeV/c on the axis, at the entrance at the times t [mm/c], 1000 each."""
    X = np.zeros((n, 6))
    X[:, 4] = t
    X[:, 5] = PC
    return Q.Bunch6d(ME, 1e3 * n, -1.0, X)


def photons_per_electron(laser, bunch):
    lat = Q.Lattice()
    lat.append(laser)
    X = lat.track(bunch).get_phase_space("%m %N", "all")
    return X[X[:, 0] == 0.0, 1].sum() / X[X[:, 0] > 0.0, 1].sum()


def laser_of(direction=(0, 0, -1), Rx=0.05, Ry=0.05, pulse_ps=0.1, L=0.0, z_ip=0.0, nsteps=21, gammas=1):
    laser = Q.LaserBeam(L)
    laser.pulse_energy = 28000.0  # [mJ] about 0.6 photons per electron head-on
    laser.pulse_length = pulse_ps
    laser.Rx, laser.Ry = Rx, Ry
    laser.set_direction(*direction)
    laser.set_position(z_ip)
    laser.set_nsteps(nsteps)
    laser.min_number_of_gammas_per_slice = gammas
    return laser


DIRECTIONS = {  # name: (direction, element length [m], waist [m] from the entrance)
    "head-on (180 deg)": ((0, 0, -1), 0.0, 0.0),
    "+x": ((1, 0, 0), 0.0, 0.0),
    "-x": ((-1, 0, 0), 0.0, 0.0),
    "+y": ((0, 1, 0), 0.0, 0.0),
    "-y": ((0, -1, 0), 0.0, 0.0),
    "oblique backward": ((1, 0.5, -1), 0.0, 0.0),
    "oblique forward": ((0, 1, 1), 0.0, 0.0),
    "co-moving (0 deg), 1 cm": ((0, 0, 1), 0.01, 0.005),
    "co-moving (0 deg), 1 m": ((0, 0, 1), 1.0, 0.5),
}
SPOTS = {"round": (0.05, 0.05), "Gaussian x, flat-top y": (0.05, -0.1), "flat-top x, Gaussian y": (-0.05, 0.05),
         "flat-top": (-0.05, -0.08)}


@pytest.mark.parametrize("spot", SPOTS)
@pytest.mark.parametrize("way", DIRECTIONS)
def test_yield_of_the_geometry(way, spot):
    """Light along any direction (a spot whose axes exist for each), co-moving light over the
    element only, each spot axis Gaussian or flat-top: the default slices give the overlap."""
    direction, L, z_ip = DIRECTIONS[way]
    Rx, Ry = SPOTS[spot]
    got = photons_per_electron(laser_of(direction, Rx, Ry, L=L, z_ip=z_ip), pencil())
    expected = overlap_yield(direction, Rx, Ry, L=L, z_ip=1e3 * z_ip, t_p=1e3 * z_ip / BETA)
    assert got == pytest.approx(expected, rel=0.01)  # slices resolve the pulse within 1 %


@pytest.mark.parametrize("L", [0.0, 0.1, 1.0])
@pytest.mark.parametrize("place", [0.0, 0.5, 1.0], ids=["default", "middle", "exit"])
def test_a_head_on_pulse_is_met_whole_around_its_waist_anywhere_in_the_element(L, place):
    """Head-on, the overlap is counted around the waist whether it stands on the entrance (the
    default position), in the middle or on the exit, for an element of any length."""
    laser = laser_of(L=L, z_ip=place * L)
    assert place > 0.0 or laser.position[:, 0].tolist() == Q.LaserBeam().position[:, 0].tolist()
    got = photons_per_electron(laser, pencil())
    assert got == pytest.approx(overlap_yield((0, 0, -1), 0.05, 0.05), rel=0.01)  # slices within 1 %


@pytest.mark.parametrize("delay", [-3.0, -0.02, 0.02, 3.0, 12.0, 40.0])
def test_a_pulse_at_any_delay_that_overlaps_the_bunch(delay):
    """A 5 ps pulse against electrons spread over 0.9 mm/c, timed from before the first arrival to
    after the last: each electron scatters what it meets inside the 2 cm element (nothing once the
    meeting point has left it)."""
    t = np.linspace(-0.45, 0.45, 7)
    z_ip = 10.0  # [mm]
    laser = laser_of(pulse_ps=5.0, L=0.02, z_ip=z_ip / 1e3)
    t_p = (t[-1] if delay > 0 else t[0]) + z_ip / BETA + delay
    laser.tLaser_IP = t_p
    got = photons_per_electron(laser, pencil(len(t), t))
    expected = np.mean([overlap_yield((0, 0, -1), 0.05, 0.05, 5.0, L=0.02, z_ip=z_ip, t0=ti, t_p=t_p, points=20001)
                        for ti in t])
    assert got == pytest.approx(expected, rel=0.01, abs=1e-6)  # slices within 1 %


@pytest.mark.parametrize("n", [1, 3, 20000])
@pytest.mark.parametrize("z_ip", [0.0, 0.5])
def test_a_bunch_of_any_size_at_one_time(n, z_ip):
    """The pulse is timed on the mean arrival, which lies in the (empty) spread of the arrivals."""
    got = photons_per_electron(laser_of(z_ip=z_ip), pencil(n, 1.0))
    assert got == pytest.approx(overlap_yield((0, 0, -1), 0.05, 0.05), rel=0.01)  # slices within 1 %


SLICE_CASES = {  # name: laser settings, the bunch's rms spread in time [mm/c]
    "head-on pencil": (dict(), 0.0),
    "the example's crossing (30 mrad, 5 ps, 1 ps bunch)": (dict(direction=(-30, 0, -1000), pulse_ps=5.0, Rx=0.05,
                                                                Ry=0.05), 0.3),
    "side-on, flat-top pulse": (dict(direction=(1, 0, 0), pulse_ps=-0.1), 0.05),
    "co-moving in 10 m": (dict(direction=(0, 0, 1), L=10.0, z_ip=5.0), 0.0),
}


def spread_bunch(n, sigma_t):
    rng = np.random.default_rng(7)
    X = np.zeros((n, 6))
    X[:, 0] = 0.01 * rng.standard_normal(n)
    X[:, 2] = 0.01 * rng.standard_normal(n)
    X[:, 4] = sigma_t * rng.standard_normal(n)
    X[:, 5] = PC
    return Q.Bunch6d(ME, 1e3 * n, -1.0, X)


@pytest.mark.parametrize("case", SLICE_CASES)
def test_the_automatic_and_the_default_slice_counts_converge(case, capfd):
    """nsteps 0 (automatic), the default 21 and a low 3 against 401 slices, in the weighted mode
    within 1 %; a count below the one that resolves the pulse is raised to the count it recommends."""
    settings, sigma_t = SLICE_CASES[case]
    ref = photons_per_electron(laser_of(**settings, nsteps=401), spread_bunch(50, sigma_t))
    assert ref > 1e-3
    for nsteps in (0, 21, 3):
        got = photons_per_electron(laser_of(**settings, nsteps=nsteps), spread_bunch(50, sigma_t))
        assert got == pytest.approx(ref, rel=0.01), nsteps  # converged within 1 %
    m = re.search(r"Recommended nsteps >= (\d+)\.", capfd.readouterr().err)
    if m:  # the recommended count converges as well
        got = photons_per_electron(laser_of(**settings, nsteps=int(m.group(1))), spread_bunch(50, sigma_t))
        assert got == pytest.approx(ref, rel=0.01)


@pytest.mark.parametrize("nsteps", [0, 21])
def test_random_scattering_converges_as_the_weighted(nsteps):
    """The random mode's mean count per slice is the weighted mode's: the default and automatic
    counts give the converged yield up to the Poisson noise of the photons."""
    ref = photons_per_electron(laser_of(nsteps=401), pencil())
    laser = laser_of(nsteps=nsteps, gammas=0)
    got = photons_per_electron(laser, pencil(20000))
    n_photons = ref * 20000
    assert got == pytest.approx(ref, rel=4 / math.sqrt(n_photons))  # 4 sigma of the photon count


def test_a_laser_placed_in_a_volume_says_it_is_empty_space_there(capfd):
    """The scattering lives in the laser's passage of a bunch through its length, which a volume
    does not call: placing it there says so, and it scatters nothing there."""
    laser = laser_of()
    v = Q.Volume()
    capfd.readouterr()
    said = "Volume: a LaserBeam acts only when tracked in a lattice; in a volume it is empty space"
    v.add(laser, 0.0, 0.0, 0.0)
    assert capfd.readouterr().err.count(said) == 1
    inner, outer = Q.Lattice(), Q.Lattice()
    inner.append(laser)
    assert "empty space" not in capfd.readouterr().err  # in a lattice it acts
    outer.append(Q.Drift(0.1))
    outer.append(inner)
    v.add(Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.0), 0.0, 0.0, 0.5)  # its own line in between
    v.add(outer, 0.0, 0.0, 1.0)  # a lattice holding it, one level down
    err = capfd.readouterr().err
    assert err.count(said) == 1 and "an ElectronCooler acts only" in err
    X = np.zeros((10, 6))
    X[:, 5] = PC
    w = Q.Volume()
    w.add(laser, 0.0, 0.0, 0.0)
    w.add(Q.Drift(0.2), 0.0, 0.0, 0.0)
    out = w.track(Q.Bunch6dT(Q.Bunch6d(ME, 1e4, -1.0, X)))
    assert out.size() == 10  # no photons
