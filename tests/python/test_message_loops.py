"""What a loop of 20 ordinary calls prints, read at the file descriptors: a state that every call
meets again (a bunch without its reference particle) is said once, samples of no particle say
nothing (their NaN rows do), phasing trials lose no particle of the user's, and nothing that the
caller did not ask for reaches standard output."""
import math

import numpy as np
import pytest

import Quolvar as Q

CALLS = 20


def printed(capfd, loop):
    """(stdout, stderr lines) of loop(), with what earlier tests said once forgotten."""
    Q._forget_last_line()
    capfd.readouterr()
    loop()
    out, err = capfd.readouterr()
    return out, err.splitlines()


def lattice_with_volume():
    volume = Q.Volume()
    volume.add_ref(Q.Drift(0.5), 0.0, 0.0, 0.0)
    volume.tt_dt_mm = 100.0
    lattice = Q.Lattice()
    lattice.append(Q.Drift(1.0))
    lattice.append(Q.Quadrupole(0.2, 0.5))
    lattice.append(volume)
    lattice.set_tt_nsteps(10)
    return lattice


def loop_without_id0():
    """Protons of ids 1 to 50 (no reference particle) through a lattice and a volume, with the
    statistics, the phase space and the transport table read after every call."""
    X = np.zeros((50, 7))
    X[:, 0], X[:, 5], X[:, 6] = np.linspace(-1.0, 1.0, 50), 100.0, np.arange(1, 51)
    bunch, lattice = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X), lattice_with_volume()
    for _ in range(CALLS):
        out = lattice.track(bunch)
        out.get_info()
        out.get_phase_space("%x %pt")
        lattice.get_transport_table("%S %mean_x")


def stopped_beam():
    """A bunch all of whose particles were lost (stopped) before the lattice: every sample of the
    lattice and of its volume holds no particle."""
    X = np.zeros((20, 6))
    X[:, 5] = 100.0
    bunch = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X)
    bunch.set_phase_space(np.full((20, 6), np.nan))
    return bunch


def loop_of_a_stopped_beam(bunch):
    lattice = lattice_with_volume()
    for _ in range(CALLS):
        lattice.track(bunch)
        table = lattice.get_transport_table("%S %mean_x %N")
        assert np.isnan(table[:, 1]).any() and not table[:, 2].any()  # the rows say it


def loop_of_a_cathode():
    """Electrons emitted over 10 ps into a 50 mm gap, sampled every 0.2 mm/c from before the
    first emission on."""
    g = Q.Bunch6dT_Generator()
    g.species, g.cathode, g.q_total = "electron", True, 1e-6
    g.dist_z, g.lt, g.dist_x, g.lx = "uniform", 0.005, "radial-uniform", 0.5
    g.sig_px = g.sig_py = 1e-3
    g.ref_ekin, g.sig_ekin = 0.5e-6, 1e-4
    cathode = Q.Bunch6dT(g, 200)
    gap = Q.ConstantField(0.05)
    gap.set_static_Efield(0.0, 0.0, -20e6)
    volume = Q.Volume()
    volume.add_ref(gap, 0.0, 0.0, 0.0)
    volume.set_s1(0.05)
    volume.odeint_algorithm, volume.dt_mm, volume.tt_dt_mm = "analytic", 1.0, 0.2
    for _ in range(CALLS):
        volume.track(cathode)
        table = volume.get_transport_table("%t %N")
        assert table.shape[0] > 10 and table[-1, 1] > 0.0


RING = """@ PC %le 5
@ CHARGE %le 1
@ ENERGY %le 5.087275
@ LENGTH %le 100
* NAME KEYWORD L K1L VOLT LAG HARMON
""" + "".join("QF QUADRUPOLE 0.5 0.11 0 0 0\nDA DRIFT 12 0 0 0 0\nQD QUADRUPOLE 0.5 -0.11 0 0 0\n"
              "DB DRIFT 12 0 0 0 0\n" for _ in range(4)) + "RF RFCAVITY 0 0 5 0 8\n"


def loop_of_turns(path):
    """20 turns of a proton ring whose cavity is phased on the reference particle at every call
    (trials that lose their copy of it)."""
    ring = Q.Lattice(path)
    X = np.zeros((3, 6))
    X[:, 5] = 5000.0
    X[1:, 0] = [1.0, -1.0]
    bunch = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X)
    for _ in range(CALLS):
        bunch = ring.track(bunch)
        bunch.get_info()
    assert bunch.get_ngood() == 3


def test_a_bunch_without_its_reference_particle_is_said_once(capfd):
    out, err = printed(capfd, loop_without_id0)
    assert out == ""
    assert err == ["warning: the bunch holds no particle of id 0 (the reference particle): Bunch6d::get_info() "
                   "will use the beam centroid as reference particle."], err


@pytest.mark.parametrize("loop", ["stopped beam", "cathode", "ring turns"])
def test_ordinary_loops_print_nothing(capfd, tmp_path, loop):
    if loop == "stopped beam":
        bunch = stopped_beam()  # its own warning: the rows it was given are lost
        out, err = printed(capfd, lambda: loop_of_a_stopped_beam(bunch))
    elif loop == "cathode":
        out, err = printed(capfd, loop_of_a_cathode)
    else:
        path = str(tmp_path / "ring.tfs")
        with open(path, "w") as f:
            f.write(RING)
        out, err = printed(capfd, lambda: loop_of_turns(path))
    assert (out, err) == ("", [])


def test_statistics_asked_of_no_particle_still_warn(capfd):
    """The user's own get_info() of a bunch without a particle says why its record is NaN."""
    bunch = stopped_beam()
    out, err = printed(capfd, lambda: [bunch.get_info() for _ in range(3)])
    assert len(err) == 1 and "statistics are NaN" in err[0] and math.isnan(bunch.get_info().mean_x)
