"""A particle that goes back out of a volume through its entrance plane (tracking forward) leaves
the run there, as at a wall: it is lost on the plane at the time it crosses it, listed in the lost
table with its state there (its momentum pointing upstream), recorded at s0, and no longer in the
output or in the space charge of the others. A particle given upstream of the entrance that never
stood between the planes is only recorded there."""
import math

import numpy as np
import pytest

import Quolvar as Q

ME = Q.cvar.electronmass
P1 = math.sqrt((1.0 + ME) ** 2 - ME**2)  # [MeV/c] an electron of 1 MeV


# The entrance plane at the origin, and moved and turned (yaw about y); the volume is a drift, so
# each path is straight and crosses the plane at its closed-form point and time.
@pytest.mark.parametrize("algorithm", ["analytic", "rk2"])
@pytest.mark.parametrize("x0, z0, yaw", [(0.0, 0.0, 0.0), (3.0, 40.0, 0.2)])
def test_a_particle_going_back_out_is_lost_on_the_entrance_plane(x0, z0, yaw, algorithm, capfd):
    v = Q.Volume()
    v.add(Q.Drift(0.5), 0.0, 0.0, 0.0)
    v.set_s0(1e-3 * x0, 0.0, 1e-3 * z0, 0.0, 0.0, yaw)
    v.set_s1(0.5)
    v.odeint_algorithm = algorithm
    origin = np.array([x0, 0.0, z0])
    n = np.array([math.sin(yaw), 0.0, math.cos(yaw)])   # the plane's normal, downstream
    u = np.array([math.cos(yaw), 0.0, -math.sin(yaw)])  # across it
    # (depth along n [mm], momentum along n and u [MeV/c]): going back at two slopes, going on,
    # and one upstream of the plane going farther upstream (never between the planes)
    cases = [(10.0, -P1, 0.2), (25.0, -0.3, -0.05), (10.0, P1, 0.0), (-10.0, -P1, 0.0)]
    rows = []
    for depth, along, across in cases:
        r, p = origin + depth * n, along * n + across * u
        rows.append([r[0], p[0], r[1], p[1], r[2], p[2]])
    out = v.track(Q.Bunch6dT(ME, 1.0, -1.0, np.array(rows)))
    assert "2 particle(s) went back out through the entrance plane s0: lost on it" in capfd.readouterr().err

    lost = v.get_lost_particles()
    assert lost.shape == (2, 11)
    for row, (depth, along, across) in zip(lost[np.argsort(lost[:, 10])], cases[:2]):
        X, Px, Y, Py, Z, Pz, t_lost = row[:7]
        p = along * n + across * u
        E = math.hypot(ME, math.hypot(along, across))
        t_cross = depth / (-along / E)  # [mm/c] the straight path's time to the plane
        assert t_lost == pytest.approx(t_cross, rel=1e-9)
        # on the plane, at the path's point there, with the momentum it had (pointing upstream)
        on_plane = origin + depth * n + t_cross * p / E
        assert abs(np.dot(on_plane - origin, n)) < 1e-12
        np.testing.assert_allclose([X, Y, Z], on_plane, atol=1e-6)
        np.testing.assert_allclose([Px, Py, Pz], p, atol=1e-12)
    np.testing.assert_array_equal(np.sort(lost[:, 10]), [0.0, 1.0])  # ids

    # not in the output; the one going on is read at the exit, the one that never entered is kept
    assert out.size() == 2 and out.get_ngood() == 2
    assert v.get_bunch_at_s1().size() == 1
    assert v.get_bunch_at_s0().size() == 3  # the plane's records: both lost ones, and the upstream one


def track_with_strays(n, strays, z_core, z_strays, P_strays):
    """The volume after n electrons of 1 MeV, 1 nC / n (a weak space charge), around z_core [mm] and
    `strays` electrons at z_strays with momentum P_strays [MeV/c] went through 0.5 m of drift with
    space-charge kicks every 5 mm/c of the default engine."""
    rng = np.random.default_rng(3)
    X = np.zeros((n + strays, 6))
    for c in (0, 2):
        X[:, c] = rng.normal(0.0, 0.5, n + strays)
    X[:, 4] = z_core + rng.normal(0.0, 1.0, n + strays)
    X[:, 5] = P1
    X[n:, 4] = z_strays
    X[n:, 5] = P_strays
    v = Q.Volume()
    v.add(Q.Drift(0.5), 0.0, 0.0, 0.0)
    v.set_s1(0.5)
    v.sc_dt_mm = 5.0
    return v, v.track(Q.Bunch6dT(ME, 1e-9 / 1.602176634e-19 / n, -1.0, X))


def electrons_and_strays(strays, n=1000):
    """[MeV/c] the momentum spread at the exit of n electrons 5 mm inside the entrance, with `strays`
    electrons of 1 MeV starting 1 mm inside going back."""
    v, out = track_with_strays(n, strays, 5.0, 1.0, -P1)
    assert out.size() == n and v.get_bunch_at_s1().size() == n
    lost = v.get_lost_particles()
    np.testing.assert_array_equal(np.sort(lost[:, 10]), np.arange(n, n + strays))
    np.testing.assert_allclose(lost[:, 4], 0.0, atol=1e-9)  # on the plane z = 0
    return np.std(v.get_bunch_at_s1().get_phase_space("%Pc")[:, 0])


def test_particles_gone_back_out_no_longer_take_part_in_space_charge():
    """Five electrons that leave through the entrance within the first kick interval change the
    others' momentum spread at the exit by their charge at the first kick only (0.6 %); behind the
    plane for the whole run they stretched the mesh to 1 m and cut the spread 17-fold."""
    assert electrons_and_strays(5) == pytest.approx(electrons_and_strays(0), rel=0.03)


def core_spread_with_strays_ahead(strays, n=1000):
    """[MeV/c] the momentum spread at the exit of n electrons 20 mm inside the entrance, with `strays`
    electrons of the same energy 280 mm ahead of them."""
    v, _ = track_with_strays(n, strays, 20.0, 300.0, P1)
    Pc, ids = v.get_bunch_at_s1().get_phase_space("%Pc %id").T
    assert len(Pc) == n + strays
    return np.std(Pc[ids < n])


def test_a_few_particles_far_ahead_do_not_stretch_the_mesh():
    """Five electrons 280 mm ahead of a bunch of 1 mm: the mesh spans the bunch alone, and they
    act on it through their own fields (a change of 0.6 % in its spread at the exit). A mesh
    stretched over the 280 mm left the bunch in a few cells: a spread 100 times smaller."""
    assert core_spread_with_strays_ahead(5) == pytest.approx(core_spread_with_strays_ahead(0), rel=0.03)
