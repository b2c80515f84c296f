"""A volume at its edges: lines that bend far round, thin elements, particles given far upstream;
each against the lattice of the same elements or a closed form, every particle accounted for."""
import numpy as np
import pytest

import Quolvar as Q

ME, MP = Q.cvar.electronmass, Q.cvar.protonmass


def three_pieces(element, D):
    """A drift of D [m], the element, a drift of D."""
    lat = Q.Lattice()
    lat.append(Q.Drift(D))
    lat.append(element)
    lat.append(Q.Drift(D))
    return lat


def lattice_and_volume(lat, mass, charge, X, algorithm):
    """The lattice's particles and S, the volume's (the line placed at the origin), and the
    number of particles the volume lost."""
    out_l = lat.track(Q.Bunch6d(mass, 1.0, charge, X))
    v = Q.Volume()
    v.add(lat, 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    out_v = v.track(Q.Bunch6d(mass, 1.0, charge, X))
    fmt = "%x %xp %y %yp %Pc %t"
    return (out_l.get_phase_space(fmt), out_l.get_S(), out_v.get_phase_space(fmt), out_v.get_S(),
            len(v.get_lost_particles()))


# ---- lines that bend far round ------------------------------------------------------------------

# 1 GeV/c protons in the bending plane through 0.1 m, a 1 m hard-edge sector bend, 0.1 m: the
# lattice's bend is the exact circle, "analytic" is exact in its uniform field (rounding), rk8pd
# holds its 1e-3 tolerance per step (a few 1e-4 mm over the arc). The exit plane stands at the
# end of the line and S is the line's length whatever the angle, also past half a turn, where the
# line's later elements lie behind its entrance.
@pytest.mark.parametrize("algorithm, tol", [("analytic", 1e-9), ("rk8pd", 2e-3)])
@pytest.mark.parametrize("angle", [0.1, 1.0, 2.4, 3.0, 3.2, 3.5, 4.0, 5.0])
def test_a_line_bending_far_round_leaves_at_its_end(angle, algorithm, tol):
    P = 1000.0  # [MeV/c]
    X = np.array([[1.0, 0.0, 0.0, 0.0, 0.0, P], [-2.0, 0.5, 0.0, 0.0, 0.0, P]])
    a, S_l, b, S_v, lost = lattice_and_volume(three_pieces(Q.SBend(1.0, angle, P), 0.1), MP, 1.0, X, algorithm)
    assert lost == 0 and b.shape == a.shape
    assert S_v == pytest.approx(S_l, rel=1e-14) and S_l == pytest.approx(1.2, rel=1e-14)
    assert np.max(np.abs(b - a)) < tol, b - a


def test_the_exit_plane_follows_the_line_past_half_a_turn():
    """The exit frame is the line's own end: turned by the bend's angle, at its place on the circle."""
    angle, R = 3.5, 1.0 / 3.5  # [rad], [m]
    v = Q.Volume()
    v.add(three_pieces(Q.SBend(1.0, angle, 1000.0), 0.1), 0.0, 0.0, 0.0)
    s1 = v.get_s1()
    x = -R * (1.0 - np.cos(angle)) - 0.1 * np.sin(angle)  # [m] (the bend turns towards -x)
    z = 0.1 + R * np.sin(angle) + 0.1 * np.cos(angle)
    assert np.ravel(s1.get_origin()) == pytest.approx([1000.0 * x, 0.0, 1000.0 * z], abs=1e-9)  # [mm]
    assert np.ravel(s1.get_nz()) == pytest.approx([-np.sin(angle), 0.0, np.cos(angle)], abs=1e-12)
    assert v.get_length() == pytest.approx(1.2, rel=1e-14)


# Every integrator at its defaults, bends up to nearly a full turn, where the line runs behind its
# own entrance and beyond its exit plane elsewhere (a bend alone at 6 rad: 0.1 m drifts on either
# side would take the exit drift back through the magnet's entrance): the particle given on the
# axis leaves on it at the closed-form time (2 D + 1 m) / beta, and the off-axis ones as the
# lattice's exact circle, within each scheme's error at its defaults (adaptive drivers: their 1e-3
# tolerance per step over a few hundred steps; the second-order fixed-step schemes: the phase
# error t (omega dt)^2 / 24 of their step; "yoshida4" fourth order; "analytic" rounding).
@pytest.mark.parametrize("algorithm, tol", [("rk2", 5e-3), ("rk8pd", 5e-3), ("msadams", 5e-2), ("leapfrog", 5e-3),
                                            ("analytic", 1e-9), ("implicit_midpoint", 5e-3), ("yoshida4", 1e-6)])
@pytest.mark.parametrize("angle, D", [(0.1, 0.1), (2.4, 0.1), (3.2, 0.1), (4.0, 0.1), (5.5, 0.1), (6.0, 0.0)])
def test_every_integrator_follows_a_bend_to_nearly_a_full_turn(angle, D, algorithm, tol):
    P = 1000.0  # [MeV/c]
    X = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P], [1.0, 0.0, 0.0, 0.0, 0.0, P], [-2.0, 0.5, 0.0, 0.0, 0.0, P]])
    bend = Q.SBend(1.0, angle, P)
    line = three_pieces(bend, D) if D > 0.0 else Q.Lattice()
    if D == 0.0:
        line.append(bend)
    a, S_l, b, S_v, lost = lattice_and_volume(line, MP, 1.0, X, algorithm)
    assert lost == 0 and b.shape == a.shape
    assert S_v == pytest.approx(1.0 + 2.0 * D, rel=1e-14)
    beta = P / np.hypot(MP, P)
    ref = b[0]  # x, x', y, y', Pc, t of the particle given on the axis
    assert np.abs(ref[:4]).max() < tol and ref[5] == pytest.approx(1000.0 * (1.0 + 2.0 * D) / beta, abs=tol)
    assert np.max(np.abs(b - a)) < tol, b - a


# Tracking back retraces a line bent far round: track to a time past the exit, then btrack to the
# start, returns to the start (the schemes' retrace at their defaults, README: 1e-9 mm through bends).
@pytest.mark.parametrize("algorithm", ["rk8pd", "leapfrog", "analytic"])
def test_a_line_bent_far_round_is_retraced_tracking_back(algorithm):
    P = 1000.0  # [MeV/c]
    v = Q.Volume()
    v.add(three_pieces(Q.SBend(1.0, 5.0, P), 0.1), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    start = Q.Bunch6dT(MP, 1.0, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P], [1.0, 0.0, 0.0, 0.0, 0.0, P]]))
    v.t_max_mm = 1700.0  # [mm/c] past the exit plane (the line's 1.2 m take 1646 mm/c)
    out = v.track(start)
    v.t_min_mm = 0.0
    back = v.btrack(out)
    fmt = "%X %Px %Y %Py %Z %Pz"
    assert len(v.get_lost_particles()) == 0
    assert np.max(np.abs(back.get_phase_space(fmt) - start.get_phase_space(fmt))) < 1e-8


# ---- thin elements ------------------------------------------------------------------------------

THIN_RF = """@ PC %le {P}
@ CHARGE %le 1
* NAME KEYWORD L ANGLE K1L VOLT LAG FREQ HARMON
$ %s %s %le %le %le %le %le %le %le
"D1" DRIFT 0.1 0 0 0 0 0 0
"RF" RFCAVITY 0 0 0 1 {lag} 500 0
"D2" DRIFT 0.1 0 0 0 0 0 0
"""


def thin(kind, P, tmp_path):
    """A line holding one thin element (0.1 m drifts on either side), for 1 GeV/c protons."""
    if kind.startswith("rf"):  # a thin cavity of a table: 1 MV at 500 MHz, LAG 0.25 on the crest
        path = tmp_path / (kind + ".tfs")
        path.write_text(THIN_RF.format(P=P / 1000.0, lag=float(kind.split("_")[1])))
        return Q.Lattice(str(path))
    if kind == "multipole":
        e = Q.Multipole(0.0)
        e.set_KnL(P, [0.0, 0.5])  # K1L 0.5 /m
    elif kind == "quadrupole":
        e = Q.Quadrupole(0.0, 0.5 * P)  # K1L 0.5 /m
    elif kind == "sextupole":
        e = Q.Sextupole(0.0, 2000.0 * P)  # K2L 2000 /m^2
    elif kind == "corrector":
        e = Q.Corrector(0.0, P / 299.792458 * 1.0, -P / 299.792458 * 0.5)  # [T mm]: 1 and 0.5 mrad
    return three_pieces(e, 0.1)


# The kick comes at the plane, at the time the particle crosses it, by the element's own map, so
# the volume agrees with the lattice to the integrators' path in the drifts: straight lines, the
# rounding of the coordinates (a few 1e-13 of a 1 GeV/c momentum and 0.2 m of flight).
@pytest.mark.parametrize("algorithm", ["rk2", "rk8pd", "msadams", "leapfrog", "analytic", "implicit_midpoint",
                                       "yoshida4"])
@pytest.mark.parametrize("kind", ["multipole", "quadrupole", "sextupole", "corrector", "rf_0.25", "rf_0.2"])
def test_thin_elements_act_in_a_volume_as_in_a_lattice(kind, algorithm, tmp_path):
    tol = 1e-10
    P = 1000.0  # [MeV/c]
    X = np.array([[1.0, 0.0, 0.5, 0.0, 0.0, P], [-2.0, 0.3, -1.0, 0.2, 0.0, P]])
    a, S_l, b, S_v, lost = lattice_and_volume(thin(kind, P, tmp_path), MP, 1.0, X, algorithm)
    assert lost == 0 and b.shape == a.shape
    kick = np.abs(a - X[:, [0, 1, 2, 3, 5, 4]])
    assert np.max(kick[:, [1, 3, 4]]) > 0.3, kick  # each element kicks (mrad, MeV/c)
    assert np.max(np.abs(b - a)) < tol * (1.0 + np.max(np.abs(a))), b - a


# Going back in time a thin element gives the inverse of its map where the particle crosses its
# plane: track to a time past the exit, then btrack to the start time, returns to the start
# (rounding) with an adaptive and two fixed-step integrators.
@pytest.mark.parametrize("algorithm", ["rk8pd", "leapfrog", "analytic"])
@pytest.mark.parametrize("kind", ["multipole", "corrector", "rf_0.2"])
def test_a_thin_element_is_undone_tracking_back(kind, algorithm, tmp_path):
    v = Q.Volume()
    v.add(thin(kind, 1000.0, tmp_path), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    X = np.array([[1.0, 0.0, 0.5, 0.0, 0.0, 1000.0], [-2.0, 0.3, -1.0, 0.2, 0.0, 1000.0]])
    start = Q.Bunch6dT(MP, 2.0, 1.0, X)
    v.t_max_mm = 400.0  # [mm/c] past the exit plane
    out = v.track(start)
    v.t_min_mm = 0.0
    back = v.btrack(out)
    fmt = "%X %Px %Y %Py %Z %Pz"
    assert np.max(np.abs(back.get_phase_space(fmt) - start.get_phase_space(fmt))) < 1e-10

# A particle crossing a thin magnetic element against its axis takes the element's integrated
# field along its own path: the impulse q (dl x B) of a path of the opposite direction, the
# forward crossing's transverse kick reversed, |P| kept. 1 GeV/c protons started 50 mm beyond the
# element going back, lost on s0 (rounding: straight drifts, the map's own arithmetic).
@pytest.mark.parametrize("algorithm", ["rk8pd", "leapfrog", "analytic"])
@pytest.mark.parametrize("kind", ["multipole", "quadrupole", "sextupole", "corrector"])
def test_a_thin_element_crossed_against_its_axis_kicks_the_other_way(kind, algorithm, tmp_path):
    P = 1000.0  # [MeV/c]
    line = thin(kind, P, tmp_path)
    at = [(1.0, 0.5), (-2.0, -1.0)]  # [mm] where the particles cross the element
    ahead = line.track(Q.Bunch6d(MP, 1.0, 1.0, np.array([[x, 0.0, y, 0.0, 0.0, P] for x, y in at])))
    xp, yp, Pc = ahead.get_phase_space("%xp %yp %Pc").T
    n = np.sqrt(1e6 + xp * xp + yp * yp)
    kick = np.stack([Pc * xp / n, Pc * yp / n], axis=1)  # [MeV/c] the forward crossing's
    assert np.max(np.abs(kick)) > 0.1
    v = Q.Volume()
    v.add(line, 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    back = Q.Bunch6dT(MP, 1.0, 1.0, np.array([[x, 0.0, y, 0.0, 150.0, -P] for x, y in at]))
    out = v.track(back)
    lost = np.asarray(v.get_lost_particles())
    assert out.size() == 0 and sorted(lost[:, 10]) == [0, 1]
    lost = lost[np.argsort(lost[:, 10])]
    np.testing.assert_allclose(lost[:, [1, 3]], -kick, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(np.sqrt(np.sum(lost[:, [1, 3, 5]] ** 2, axis=1)), P, rtol=1e-13)
    assert (lost[:, 5] < 0.0).all() and np.max(np.abs(lost[:, 4])) < 1e-9


def test_a_thin_element_that_a_volume_cannot_apply_is_refused_by_name():
    """A thin map of optics functions moves the particles, which a kick at a plane cannot give."""
    section = Q.TransferLine(np.array([[0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0]]), 1000.0)
    section.set_name("MATCH")
    v = Q.Volume()
    v.add(three_pieces(section, 0.1), 0.0, 0.0, 0.0)
    with pytest.raises(ValueError, match=r"TransferLine 'MATCH' of length 0 acts in a lattice by a map of its own"):
        v.track(Q.Bunch6d(MP, 1.0, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 1000.0]])))


# ---- particles given upstream of the entrance -----------------------------------------------------

# 2 keV electrons (beta 0.088) given 1 mm to 1 km upstream of s0 in free space, a 50 mm drift: each
# flies in and is recorded at the exit plane where the straight line reaches it, at the time
# (d + 50 mm) / beta (the refinement onto the plane: rounding), none kept back or lost.
@pytest.mark.parametrize("algorithm", ["rk4", "leapfrog", "analytic"])
def test_particles_given_upstream_enter_from_any_distance(algorithm):
    T = 0.002  # [MeV]
    P = np.sqrt(T * T + 2.0 * T * ME)  # [MeV/c]
    beta = P / np.hypot(ME, P)
    d = np.array([1.0, 10.0, 20.0, 55.0, 100.0, 1e6])  # [mm] upstream of s0 (the last flies in free)
    slope = 1e-3  # [rad] a small slope in x
    X = np.zeros((len(d), 6))
    X[:, 0] = 0.1 * np.arange(len(d))  # [mm]
    X[:, 1], X[:, 5] = P * slope, P * np.sqrt(1.0 - slope * slope)  # Px, Pz [MeV/c]
    X[:, 4] = -d
    v = Q.Volume()
    v.add(Q.Drift(0.05), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    v.track(Q.Bunch6dT(ME, float(len(d)), -1.0, X))
    assert len(v.get_lost_particles()) == 0
    at_s1 = v.get_bunch_at_s1().get_phase_space("%x %t")
    assert at_s1.shape == (len(d), 2)
    order = np.argsort(at_s1[:, 0])
    path = (d + 50.0) / np.sqrt(1.0 - slope * slope)  # [mm]
    assert at_s1[order, 0] == pytest.approx(X[:, 0] + slope * path, abs=1e-9)
    assert at_s1[order, 1] == pytest.approx(path / beta, rel=1e-12)


# ---- every particle accounted for ---------------------------------------------------------------

# 10 MeV electrons through a line bent far round, with adaptive and fixed-step integrators: each
# particle given comes out at the exit plane or is listed lost (its id in exactly one of the two),
# and none recorded at the exit plane is listed lost as well; a line of any angle below a full turn
# loses none (its planes count where the line crosses them, not where it passes them elsewhere).
@pytest.mark.parametrize("algorithm", ["rk2", "rk8pd", "analytic", "leapfrog"])
@pytest.mark.parametrize("angle", [0.5, 3.0, 3.5, 4.0, 5.0, 5.5])
def test_every_particle_comes_out_or_is_listed_lost(angle, algorithm):
    T = 10.0  # [MeV]
    P = np.sqrt(T * T + 2.0 * T * ME)  # [MeV/c]
    X = np.array([[x, 0.0, 0.0, 0.0, 0.0, P] for x in (-1.0, 0.0, 1.0)])
    bunch = Q.Bunch6d(ME, 3.0, -1.0, X)
    v = Q.Volume()
    v.add(three_pieces(Q.SBend(1.0, angle, -P), 0.1), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    out = v.track(bunch)
    ids_out = set(out.get_phase_space("%id")[:, 0].astype(int)) if out.get_phase_space("%x").size else set()
    ids_lost = [int(i) for i in np.asarray(v.get_lost_particles())[:, 10]] if len(v.get_lost_particles()) else []
    assert len(ids_out) + len(ids_lost) == 3
    assert ids_out.isdisjoint(ids_lost) and ids_out | set(ids_lost) == {0, 1, 2}
    assert ids_out == {0, 1, 2}


# An electron of 15 keV at 9 mm in a decelerating gap of 5 MV/m (z from 5 to 30 mm; s0 at 0, s1
# at 10 mm) crosses s1, stops at 12 mm, comes back and leaves through s0 with 35 keV: it did not
# leave through s1. It is lost on s0 (the back wall) at the time of uniform-field motion, recorded
# there, and neither recorded at s1 nor in the output. A second one (2 keV from 0.5 mm, turned at
# the gap's face) keeps the run going while the first is beyond s1. Exact for "analytic" in a
# uniform field; the other integrators within their order at their default step.
@pytest.mark.parametrize("algorithm, rel", [("analytic", 1e-12), ("rk4", 1e-6), ("leapfrog", 1e-6), ("rk8pd", 1e-6)])
def test_a_particle_back_from_beyond_the_exit_plane_is_lost_on_the_entrance_only(algorithm, rel):
    F = 5e-3  # [MeV/mm] the force e E
    E = lambda K: ME + K  # noqa: E731 [MeV]
    P = lambda K: np.sqrt(E(K) ** 2 - ME * ME)  # noqa: E731 [MeV/c]
    gap = Q.ConstantField(0.025)
    gap.set_static_Efield(0.0, 0.0, F * 1e9)  # [V/m], decelerating electrons
    v = Q.Volume()
    v.add_ref(gap, 0.0, 0.0, 0.005)
    v.set_s0(0.0)
    v.set_s1(0.01)
    v.odeint_algorithm = algorithm
    K0, K5 = 0.015, 0.015 + F * 4.0  # [MeV] at the start (z = 9 mm) and back at the face
    X = np.array([[0.0, 0.0, 0.0, 0.0, 9.0, P(K0)], [0.0, 0.0, 0.0, 0.0, 0.5, P(0.002)]])
    out = v.track(Q.Bunch6dT(ME, 1.0, -1.0, X))
    assert out.size() == 0 and v.get_bunch_at_s1().size() == 0
    lost = np.asarray(v.get_lost_particles())
    assert sorted(lost[:, 10]) == [0, 1] and sorted(v.get_bunch_at_s0().get_phase_space("%id")[:, 0]) == [0, 1]
    row = lost[lost[:, 10] == 0][0]
    t = (P(K0) + P(K5)) / F + 5.0 * E(K5) / P(K5)  # [mm/c]: E(z) = E0 - F (z - z0), then a drift
    assert row[4] == pytest.approx(0.0, abs=1e-9) and row[5] == pytest.approx(-P(K5), rel=rel)
    assert row[6] == pytest.approx(t, rel=rel)


# An S-band RF gun (a standing pi-mode on axis, 100 MV/m peak, 87 MV/m on the cathode as the
# emission starts) emits 0.5 nC from a 1.5 mm disk over 4 ps, with the cathode's image charges:
# the bunch's own field at the cathode stays below 10 MV/m, so the RF pulls every electron off and
# none may return. 500 macro-particles carry ten times the charge of 5000 each, so the image of a
# macro-particle's own charge, which is no force on the electrons it stands for, would be ten times
# as strong as at 5000 (at most one in 5000 may come back: none here). With one velocity slice and
# with several (the slowest holds the electrons just emitted, on the smallest mesh).
@pytest.mark.parametrize("slices", [1, 3])
def test_an_rf_gun_at_half_a_nanocoulomb_with_images_turns_no_electron_back(slices):
    E0, f = 100e6, 2.998e9  # [V/m], [Hz]
    wavelength = 299792458.0 / f  # [m]
    L, hz = 0.6 * wavelength, wavelength / 200  # [m]: half a cell and one cell
    z = np.arange(0.0, L + hz / 2, hz)
    gun = Q.RF_FieldMap_1d_CINT((-E0 * np.cos(2 * np.pi * z / wavelength)).astype(complex), hz, L, f, 1.0)
    gun.set_phid(29.5)
    gun.set_t0(0.0)
    assert gun.get_field(0.0, 0.0, 0.0, 0.0)[0][2] == pytest.approx(-87e6, rel=0.01)
    g = Q.Bunch6dT_Generator()
    g.species = "electron"
    g.cathode = True
    g.q_total = 0.5  # [nC]
    g.dist_z, g.lt = "uniform", 0.002  # [ns] half width
    g.dist_x, g.lx = "radial-uniform", 1.5  # [mm]
    g.sig_px = g.sig_py = 1e-3
    g.ref_ekin, g.sig_ekin = 0.5e-6, 1e-4
    Q.rng_set_seed(3)
    n = 500
    v = Q.Volume()
    v.add_ref(gun, 0.0, 0.0, 0.0)
    v.set_s1(0.001)  # [m]: the electrons leave the cathode's near field within the first 100 um
    v.sc_dt_mm = 0.1
    saved = Q.cvar.SC_engine
    engine = Q.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    engine.set_mirror(0.0)
    engine.set_velocity_slices(slices)
    Q.cvar.SC_engine = engine
    try:
        v.track(Q.Bunch6dT(g, n))
    finally:
        Q.cvar.SC_engine = saved
    assert len(v.get_lost_particles()) == 0
    assert v.get_bunch_at_s1().size() == n


# A cathode beyond its space-charge limit (1.2 eps0 E A over 1 ps, image charges of the cathode
# on): the electrons emitted last are turned back onto it. Each electron is at the exit plane or
# in the lost table, never both; those lost are lost on the cathode, going back (an electron that
# stood on the cathode at a kick was once taken for one behind it and lost there in silence).
def test_a_cathode_beyond_its_space_charge_limit_accounts_for_every_electron():
    E, R = 5.0, 1.0  # [MV/m], [mm]
    g = Q.Bunch6dT_Generator()
    g.species = "electron"
    g.cathode = True
    g.q_total = 1.2 * 8.8541878128e-12 * E * 1e6 * np.pi * (R * 1e-3) ** 2 * 1e9  # [nC]
    g.dist_z, g.lt = "uniform", 0.0005  # [ns]
    g.dist_x, g.lx = "radial-uniform", R
    g.sig_px = g.sig_py = 1e-3
    g.ref_ekin, g.sig_ekin = 0.5e-6, 1e-4
    Q.rng_set_seed(4)
    gap = Q.ConstantField(0.01)
    gap.set_static_Efield(0.0, 0.0, -E * 1e6)
    v = Q.Volume()
    v.add_ref(gap, 0.0, 0.0, 0.0)
    v.set_s1(0.01)
    v.odeint_algorithm = "analytic"
    v.sc_dt_mm = 0.2
    n = 300
    saved = Q.cvar.SC_engine
    engine = Q.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    engine.set_mirror(0.0)
    Q.cvar.SC_engine = engine
    try:
        out = v.track(Q.Bunch6dT(g, n))
    finally:
        Q.cvar.SC_engine = saved
    at_s1 = set(v.get_bunch_at_s1().get_phase_space("%id")[:, 0].astype(int))
    lost = np.asarray(v.get_lost_particles())
    assert set(out.get_phase_space("%id")[:, 0].astype(int)) == at_s1
    assert at_s1.isdisjoint(lost[:, 10].astype(int)) and len(at_s1) + len(lost) == n
    assert 0 < len(lost) < 0.2 * n
    np.testing.assert_allclose(lost[:, 4], 0.0, atol=1e-9)
    assert (lost[:, 5] < 0.0).all()
