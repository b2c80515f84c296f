"""A face crossed in a volume takes its map whatever the particle's motion at the step's start:
at rest, slow, turned back by the face, moving normally, one step before the plane; the exit and
the entrance face of a gap holding parallel E and B with end fields (Busch's theorem for the
magnetic layer, K_in + qV for the electric one), every integrator, and a lattice against a volume."""
import math

import numpy as np
import pytest

import Quolvar as Q

ME = Q.electronmass
ALGORITHMS = ["analytic", "leapfrog", "yoshida4", "rk2", "rk4", "rkf45", "rk8pd"]
B_GAP, L_GAP = 0.5, 0.1  # [T], [m]
R0 = 2.0  # [mm]
ENTRANCE, EXIT = 50.0, 150.0  # [mm] the gap's faces along z (50 mm drifts before and after)
# [MeV/c mm] Q B r0^2 / 2: r p_theta after the gap of a particle that had none inside it
BUSCH = 1e-6 * Q.clight * B_GAP * 1e-3 * R0**2 / 2.0


def gap_line(E):
    """A drift, 0.1 m of parallel Ez (accelerating electrons by E [V/m]) and Bz with end fields, a drift."""
    gap = Q.ConstantField(L_GAP)
    gap.set_static_Efield(0.0, 0.0, -E)
    gap.set_static_Bfield(0.0, 0.0, B_GAP)
    gap.enable_end_fields()
    line = Q.Lattice()
    line.append(Q.Drift(0.05))
    line.append(gap)
    line.append(Q.Drift(0.05))
    return line


def volume_run(algorithm, Z0, Pz, E, t_max=None):
    """The volume after tracking one electron from (R0, 0, Z0) [mm] with momentum (0, 0, Pz) [MeV/c]."""
    v = Q.Volume()
    v.add(gap_line(E), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    if t_max is not None:
        v.t_max_mm = t_max
    bunch = Q.Bunch6dT(np.array([[R0, 0.0, 0.0, 0.0, Z0, Pz, ME, -1.0, 1.0, 0.0]]))
    out = v.track(bunch)
    return v, out


def kinetic(P):
    return math.hypot(P, ME) - ME  # [MeV]


def r_p_theta(x, px, y, py):
    return x * py - y * px  # [MeV/c mm]


# The exit face crossed after a start at rest 1 mm inside it, slowly moving, moving normally, and
# 1e-6 mm before it: out at s1 (50 mm on) with the face's magnetic map (r p_theta = Q B r0^2 / 2,
# none inside) and its electric map (K = K_in + q E dz: the potential is continuous across the
# face). 50 MV/m gives 50 keV over the last mm, enough momentum (0.23 MeV/c) for the face's
# p_theta (0.15 MeV/c at r0). Tolerances: the adaptive drivers' 1e-3 mm of position and 1e-3 of
# the momentum over 0.15 m of run (their energy within 5e-6 MeV); the maps themselves are exact.
@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("Z0, Pz", [(EXIT - 1.0, 0.0), (EXIT - 1.0, 1e-3), (EXIT - 1.0, 1.0), (EXIT - 1e-6, 1.0),
                                    (ENTRANCE + 1.0, 0.0)])
def test_the_exit_face_gives_its_map_to_particles_at_rest_slow_and_moving(Z0, Pz, algorithm):
    E = 50e6
    v, _ = volume_run(algorithm, Z0, Pz, E)
    out = v.get_bunch_at_s1().get_phase_space("%X %Px %Y %Py %K")
    assert out.shape == (1, 5), np.asarray(v.get_lost_particles())
    x, px, y, py, K = out[0]
    K_expected = kinetic(Pz) + E * 1e-6 * (EXIT - Z0) * 1e-3  # [MeV]
    assert abs(K - K_expected) < 5e-6 * max(1.0, K_expected / 0.05), (K, K_expected)
    assert abs(abs(r_p_theta(x, px, y, py)) - BUSCH) < 1e-6 * BUSCH * 10, (r_p_theta(x, px, y, py), BUSCH)


# The entrance face crossed backward: an electron 1 mm inside it moving back at 1 MeV/c loses
# q E x 1 mm in the gap, takes the entrance map (the same Busch figure) and leaves through s0,
# lost on it with that state. Tolerances as above.
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_the_entrance_face_gives_its_map_to_a_particle_going_back(algorithm):
    E = 50e6
    v, _ = volume_run(algorithm, ENTRANCE + 1.0, -1.0, E)
    assert v.get_bunch_at_s1().size() == 0
    lost = np.asarray(v.get_lost_particles())
    assert lost.shape[0] == 1
    x, px, y, py, Z, Pz = lost[0, :6]
    assert abs(Z) < 1e-6 and Pz < 0.0  # on s0, going upstream
    K = kinetic(math.sqrt(px * px + py * py + Pz * Pz))
    assert abs(K - (kinetic(1.0) - E * 1e-6 * 1e-3)) < 5e-6, K
    assert abs(abs(r_p_theta(x, px, y, py)) - BUSCH) < 1e-5 * BUSCH, (r_p_theta(x, px, y, py), BUSCH)


# A particle at rest on the exit face or 1 mm beyond it stands where the gap's field has ended
# (its box holds 0 <= z < L), as one 1 mm before the entrance face does: it never moves and is
# lost for making no progress, where it started.
@pytest.mark.parametrize("algorithm", ["analytic", "rk4"])
@pytest.mark.parametrize("Z0", [ENTRANCE - 1.0, EXIT, EXIT + 1.0])
def test_a_particle_at_rest_outside_the_field_stays(Z0, algorithm):
    v, _ = volume_run(algorithm, Z0, 0.0, 50e6)
    lost = np.asarray(v.get_lost_particles())
    assert v.get_bunch_at_s1().size() == 0 and lost.shape[0] == 1
    assert np.allclose(lost[0, :6], [R0, 0.0, 0.0, 0.0, Z0, 0.0], atol=1e-12), lost


# A particle that reaches the exit face with less momentum than the face's p_theta change (5 MV/m
# over its last mm: 0.072 MeV/c for 0.15) cannot leave: the face turns it back into the gap, whose
# field brings it to the face again. It stays in the gap, its energy that of the potential it stands
# in (K = q E (Z - Z0)); its path must never cross the face with the gap's field held (it did,
# gaining 9 keV, and left at s1 without the face's map). Energy to 1e-5 MeV (the drivers' tolerance
# over some ten bounces).
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_a_particle_turned_back_by_the_exit_face_stays_in_the_gap(algorithm):
    E = 5e6
    _, out = volume_run(algorithm, EXIT - 1.0, 0.0, E, t_max=300.0)
    ps = out.get_phase_space("%Z %Px %Py %Pz")
    assert ps.shape == (1, 4)
    Z, px, py, pz = ps[0]
    assert EXIT - 1.0 - 1e-9 <= Z <= EXIT + 1e-9, Z
    K = kinetic(math.sqrt(px * px + py * py + pz * pz))
    assert abs(K - E * 1e-6 * (Z - (EXIT - 1.0)) * 1e-3) < 1e-5, (K, Z)


# A lattice and a volume take the same face maps: a 1 MeV/c electron 2 mm off through the drift,
# the gap and the drift, to 3e-3 mm and mrad: the drivers' default tolerance of 1e-3 mm and mrad
# (and leapfrog's default step) over the run; a face map missed or doubled is 150 mrad at 2 mm. The
# lattice's steps through the gap converge to the volume's answer (7e-4 mrad off at its default
# 10 steps, 5e-5 at 1000).
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_lattice_and_volume_take_the_same_face_maps(algorithm):
    rows = np.array([[R0, 0.0, 0.0, 3.0, 0.0, 1.0, ME, -1.0, 1.0, 0.0]])
    lat = gap_line(5e6)
    lat[1].set_nsteps(1000)
    ref = lat.track(Q.Bunch6d(rows)).get_phase_space("%x %xp %y %yp %Pc")
    v = Q.Volume()
    v.add(gap_line(5e6), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    out = v.track(Q.Bunch6d(rows)).get_phase_space("%x %xp %y %yp %Pc")
    assert out.shape == ref.shape == (1, 5)
    assert np.allclose(out, ref, atol=3e-3, rtol=0), (out, ref)


# A particle emitted at rest on a face stands on its cathode, where the field begins without a
# fringe: it takes no map from that face even when the field pulls it back across it. A positron
# at rest on the entrance face of the gap (1 mm after s0) leaves it backward, slowly, with no
# transverse momentum: the electric face's map would turn it radially (at B = 0; without the rule
# for particles emitted at rest every integrator fails there), and the magnetic one would give it
# 0.15 MeV/c of p_theta, more than its momentum, and turn it back into the gap. Exact (no field
# acts on it once it has left).
@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("B", [0.0, B_GAP])
def test_a_particle_emitted_at_rest_on_a_face_and_pulled_back_across_it_takes_no_map(B, algorithm):
    gap = Q.ConstantField(L_GAP)
    gap.set_static_Efield(0.0, 0.0, -5e6)
    gap.set_static_Bfield(0.0, 0.0, B)
    gap.enable_end_fields()
    line = Q.Lattice()
    line.append(Q.Drift(0.001))
    line.append(gap)
    v = Q.Volume()
    v.add(line, 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    v.t_max_mm = 200.0
    out = v.track(Q.Bunch6dT(np.array([[R0, 0.0, 0.0, 0.0, 1.0, 0.0, ME, 1.0, 1.0, 0.0]])))
    x, px, y, py, Z, Pz = out.get_phase_space("%X %Px %Y %Py %Z %Pz")[0]
    assert Pz < 0.0 and Z < 1.0, (Z, Pz)
    assert px == 0.0 and py == 0.0 and x == R0 and y == 0.0, (x, px, y, py)


# A hard-edge bend's pole face focuses y by the angle at which a particle crosses it, -H tan(a) y
# (a the angle to the face's normal: the face's own angle E, and the particle's slope x' relative
# to the face, y' share y x' / rho), as the lattice's face map does; the volume's hard edge gave
# none (E = 0.3: y' 0 for the lattice's -0.285 mrad; E = 0 with x' = +-3 mrad: 1.9e-4 mrad off).
# 1 GeV/c protons 1 mm high through a 1 m bend and a drift. Tolerance: 2e-3 of the lattice's y'
# (the orders beyond the first in the slopes, which the lattice's map and the exact field treat
# differently: 6.6e-4 of it at E = 0.3) and 1e-5 mrad (the lattice's face shifts x by H y^2 / 2:
# 7.5e-6 mrad of y' after 3.5 rad for a particle without slope; leapfrog's steps of 2 mm/c).
@pytest.mark.parametrize("algorithm", ["rk4", "analytic", "leapfrog"])
@pytest.mark.parametrize("angle, E", [(0.5, 0.0), (0.5, 0.3), (-0.5, 0.3), (0.5, -0.2), (3.5, 0.0)])
def test_a_bend_s_pole_faces_focus_y_by_the_angle_of_crossing_as_the_lattice(angle, E, algorithm):
    P = 1000.0  # [MeV/c]
    rows = np.zeros((3, 10))
    rows[:, 1] = [0.0, 3.0, -3.0]  # [mrad]
    rows[:, 2] = 1.0  # [mm]
    rows[:, 5], rows[:, 6], rows[:, 7], rows[:, 8], rows[:, 9] = P, Q.protonmass, 1.0, 1.0, np.arange(3)

    def line():
        lat = Q.Lattice()
        lat.append(Q.SBend(1.0, angle, P, E, E))
        lat.append(Q.Drift(0.05))
        return lat

    ref = line().track(Q.Bunch6d(rows)).get_phase_space("%yp")[:, 0]
    v = Q.Volume()
    v.add(line(), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    v.odeint_epsabs = 1e-8
    v.dt_mm = 2.0
    out = v.track(Q.Bunch6d(rows)).get_phase_space("%yp")[:, 0]
    assert out.shape == ref.shape == (3,)
    assert np.all(np.abs(out - ref) <= 2e-3 * np.abs(ref) + 1e-5), (out, ref)


# A volume holding a single bend of any angle below a full turn, with or without a drift after it
# (its exit face then on the exit plane s1): every proton out at s1, none lost, where the lattice
# puts it, to 1e-6 mm and mrad in the bending plane (measured 2e-8 with the driver at 1e-7).
@pytest.mark.parametrize("after", [0.0, 0.05])
@pytest.mark.parametrize("angle", [0.5, 2.0, 3.0, 3.2, 3.5, 4.0])
def test_a_volume_holding_one_bend_gives_every_particle_where_the_lattice_does(angle, after):
    P = 444.58  # [MeV/c] 100 MeV protons
    rows = np.zeros((5, 10))
    rows[:, 0] = np.linspace(-1.0, 1.0, 5)  # [mm]
    rows[:, 1] = 0.3  # [mrad]
    rows[:, 5], rows[:, 6], rows[:, 7], rows[:, 8], rows[:, 9] = P, Q.protonmass, 1.0, 1.0, np.arange(5)

    def line():
        lat = Q.Lattice()
        lat.append(Q.SBend(1.0, angle, P))
        if after:
            lat.append(Q.Drift(after))
        return lat

    ref = line().track(Q.Bunch6d(rows)).get_phase_space("%x %xp %y %yp")
    v = Q.Volume()
    v.add(line(), 0.0, 0.0, 0.0)
    v.odeint_epsabs = 1e-7
    out = v.track(Q.Bunch6d(rows)).get_phase_space("%x %xp %y %yp")
    assert np.asarray(v.get_lost_particles()).size == 0
    assert out.shape == ref.shape == (5, 4)
    assert np.allclose(out, ref, atol=1e-6, rtol=0), (out - ref)
