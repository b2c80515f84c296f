"""The records of a volume's screens and exit plane stand unless the particle's own loss contradicts
them: a loss downstream along a line that bends back behind a screen's plane leaves the screen's
record (the lattice's screen holds every particle that passed it), a particle stopped on the exit
plane by a collimator there did not leave through it, and particles sharing an id are told apart."""
import numpy as np
import pytest

import Quolvar as Q

ME, MP = Q.cvar.electronmass, Q.cvar.protonmass
P_PROTON = 1000.0  # [MeV/c]
# five 1 GeV/c protons: two on the axis' neighbourhood that pass the 2 mm collimator, the others
# (3 mm off in x, 2.5 mm in y) stopped by it
START = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P_PROTON], [1.0, 0.0, 0.0, 0.0, 0.0, P_PROTON],
                  [0.0, 0.0, 1.5, 0.0, 0.0, P_PROTON], [3.0, 0.0, 0.0, 0.0, 0.0, P_PROTON],
                  [0.0, 0.0, -2.5, 0.0, 0.0, P_PROTON]])


def bent_line(angle):
    """Drift, screen, drift, a 1 m sector bend of `angle` [rad], and a collimator: a 2 mm
    aperture in a 20 mm x 20 mm wall (on the exit plane)."""
    lat = Q.Lattice()
    lat.append(Q.Drift(0.1))
    lat.append(Q.Screen())
    lat.append(Q.Drift(0.1))
    lat.append(Q.SBend(1.0, angle, P_PROTON))
    collimator = Q.Drift(0.0)
    collimator.set_aperture(0.002, 0.002, "circular")
    collimator.set_width(0.02)
    collimator.set_height(0.02)
    lat.append(collimator)
    return lat


# Past half a turn (3.5 rad on) the collimator lies behind the screen's plane: its losses were
# taken for particles turned back through the screen, whose record went (ids [0, 1, 2, 4] at
# 3.5-4.5 rad), and a particle stopped on the collimator kept its record at the exit plane as
# well (six particles out of five at 1 rad). The volume's screen, exit and losses are the
# lattice's, each particle in one place, with distinct ids and with one id shared by all.
@pytest.mark.parametrize("ids", ["distinct", "shared"])
@pytest.mark.parametrize("algorithm", ["rk4", "analytic"])
@pytest.mark.parametrize("angle", [1.0, 2.0, 3.0, 3.5, 4.0, 4.5])
def test_a_screen_before_a_bend_keeps_what_passed_it(angle, algorithm, ids):
    lat = bent_line(angle)
    out_lat = lat.track(Q.Bunch6d(MP, 1.0, 1.0, START))
    screen_lat = lat.get_bunch_at_screens()[0]
    assert screen_lat.size() == 5
    v = Q.Volume()
    v.add(bent_line(angle), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    label = np.full((5, 1), 7.0) if ids == "shared" else np.arange(5.0)[:, None]
    v.track(Q.Bunch6d(MP, 1.0, 1.0, np.hstack([START, label])))
    at_s1, screen, lost = v.get_bunch_at_s1(), v.get_bunch_at_screens()[0], v.get_lost_particles()
    assert screen.size() == 5
    assert at_s1.size() == out_lat.size() and lost.shape[0] == 5 - out_lat.size()
    if ids == "distinct":
        assert sorted(at_s1.get_phase_space("%id")[:, 0]) == sorted(out_lat.get_phase_space("%id")[:, 0])
        assert set(lost[:, 10]).isdisjoint(at_s1.get_phase_space("%id")[:, 0])


# Two electrons of id 7 (and one of id 3): one leaves through the exit plane, the other goes back
# out through the entrance and is lost there. The exit record is the first's (it was taken back
# for the other's loss), and the screen between keeps every crossing of it, both ways.
@pytest.mark.parametrize("algorithm", ["rk4", "analytic", "leapfrog"])
def test_particles_sharing_an_id_keep_their_own_records(algorithm):
    lat = Q.Lattice()
    lat.append(Q.Drift(0.1))
    lat.append(Q.Screen())
    lat.append(Q.Drift(0.1))
    v = Q.Volume()
    v.add(lat, 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    # X, Px, Y, Py, Z, Pz, mass, Q, N, t0, id [mm, MeV/c, mm/c]
    rows = np.array([[0.0, 0.0, 0.0, 0.0, 50.0, 10.0, ME, -1.0, 1.0, 0.0, 7],
                     [1.0, 0.0, 0.0, 0.0, 150.0, -10.0, ME, -1.0, 1.0, 0.0, 7],
                     [2.0, 0.0, 0.0, 0.0, 150.0, -10.0, ME, -1.0, 1.0, 0.0, 3]])
    out = v.track(Q.Bunch6dT(rows))
    assert out.size() == 1
    np.testing.assert_array_equal(v.get_bunch_at_s1().get_phase_space("%x %id"), [[0.0, 7.0]])
    np.testing.assert_array_equal(v.get_lost_particles()[:, [0, 10]], [[1.0, 7.0], [2.0, 3.0]])
    screen = v.get_bunch_at_screens()[0].get_phase_space("%x %id")
    np.testing.assert_array_equal(screen, [[0.0, 7.0], [1.0, 7.0], [2.0, 3.0]])


class CreateOnce(Q.UserEffect):
    """No force; at its first kick, two protons of 1 GeV/c on the axis' neighbourhood, id 7, made
    afresh (the particles an effect creates carry nothing of the call's bookkeeping)."""

    def __init__(self):
        Q.UserEffect.__init__(self)
        self.done = False

    def compute_force(self, bunch, *steps):
        F = np.zeros((len(bunch), 3))
        if self.done:
            return F
        self.done = True
        rows = np.array([[x, 0.0, 0.0, 0.0, 20.0, P_PROTON, MP, 1.0, 1.0, -np.inf, 7] for x in (0.5, -0.5)])
        return F, Q.Bunch6dT(rows)


# Protons sharing id 7 through a 0.3 m drift that ends on the 2 mm collimator (on the exit
# plane): three stopped there one after the other (1, 0.3 and 0.15 GeV/c: three compactions of the
# bunch, at about 410, 1000 and 1900 mm/c), one through, and two created at the first kick that
# leave before the last loss. Every particle is in one place, the created ones at the exit
# whatever the losses behind them and the removals between (a created particle taken for the
# first one given lost its record to that one's loss).
@pytest.mark.parametrize("algorithm", ["rk4", "analytic"])
def test_created_particles_keep_their_records_through_later_losses(algorithm):
    lat = Q.Lattice()
    drift = Q.Drift(0.3)
    drift.add_collective_effect(CreateOnce())
    lat.append(drift)
    collimator = Q.Drift(0.0)
    collimator.set_aperture(0.002, 0.002, "circular")
    collimator.set_width(0.02)
    collimator.set_height(0.02)
    lat.append(collimator)
    v = Q.Volume()
    v.add(lat, 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    v.cfx_dt_mm = 10.0
    # X, Px, Y, Py, Z, Pz, mass, Q, N, t0, id [mm, MeV/c, mm/c]
    given = [(3.0, 0.0, 150.0), (0.0, 0.0, P_PROTON), (0.0, -2.5, 300.0), (3.0, 0.0, P_PROTON)]
    rows = np.array([[x, 0.0, y, 0.0, 1.0, P, MP, 1.0, 1.0, -np.inf, 7] for x, y, P in given])
    v.track(Q.Bunch6dT(rows))
    out = v.get_bunch_at_s1().get_phase_space("%x %id")
    np.testing.assert_array_equal(sorted(out[:, 0]), [-0.5, 0.0, 0.5])
    assert np.all(out[:, 1] == 7.0)
    lost = v.get_lost_particles()
    assert sorted(lost[:, 0]) == [0.0, 3.0, 3.0] and np.all(lost[:, 10] == 7.0)
    assert len(set(np.round(lost[:, 6], 6))) == 3  # three times of loss: three removals
