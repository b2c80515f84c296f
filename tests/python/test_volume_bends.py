"""A volume holding a line that bends: the effects held by a bend act along its arc and those of
the elements after bends of up to nearly a full turn as in the lattice (each particle's by the
stretch of the line it is on), a bend of angle 0 holds its effects, every particle is in the output or the lost table, a line that closes on itself
is tracked or refused before tracking, a screen at the line's start records, and a beam handed
over on a face takes the face's map with every integrator and both bunch kinds (particles at rest
on it, emitted there, none)."""
import functools
import math

import numpy as np
import pytest

import Quolvar as Q

ME, MP = Q.electronmass, Q.protonmass
QE = 1.602176634e-19  # [C]

# ---- a wake held by elements of every kind ------------------------------------------------------


def wake_rows(n=200):
    """[x, xp, y, yp, t, Pc] of 250 MeV/c electrons 0.5 mm off in x and in y, sigma_t 0.3 mm/c."""
    rng = np.random.default_rng(11)
    X = np.zeros((n, 6))
    X[:, 0] = rng.normal(0.5, 0.1, n)
    X[:, 2] = rng.normal(0.5, 0.1, n)
    X[:, 4] = rng.normal(0.0, 0.3, n)
    X[:, 5] = 250.0
    return X


def holder(kind, wake):
    if kind == "drift":
        e = Q.Drift(1.0)
    elif kind == "quadrupole":
        e = Q.Quadrupole(1.0, -250.0, 0.05)
    else:
        e = Q.SBend(1.0, kind, -250.0)
    if wake:
        e.add_collective_effect(Q.ShortRangeWakefield(4e-3, 8e-3, 10.5e-3))
        e.set_cfx_nsteps(20)
    return e


def wake_line(kind, wake):
    line = Q.Lattice()
    line.append(holder(kind, wake))
    return line


def energy_and_slopes(kind, wake, interval=None):
    """%E, %xp, %yp after the line: the lattice's (interval None) or a volume's."""
    bunch = Q.Bunch6d(ME, 1e-9 / QE, -1.0, wake_rows())
    if interval is None:
        return wake_line(kind, wake).track(bunch).get_phase_space("%E %xp %yp")
    v = Q.Volume()
    v.add(wake_line(kind, wake), 0.0, 0.0, 0.0)
    v.cfx_dt_mm = interval
    v.track(bunch)
    return v.get_bunch_at_s1().get_phase_space("%E %xp %yp")


@functools.lru_cache(maxsize=None)
def wake_effect(kind, interval):
    """The wake's mean loss [MeV] and kicks [mrad] (against the same line without it)."""
    with_wake, without = energy_and_slopes(kind, True, interval), energy_and_slopes(kind, False, interval)
    d = np.mean(without - with_wake, axis=0)
    return d[0], -d[1], -d[2]


# A wake held by a bend was taken along its entrance axis: at 0.3 rad 0.41 of the lattice's loss
# and 16.5x its kick at 10 mm/c, an energy gain at one kick for the run; a bend of angle 0 gave
# nothing. Along the arc, in the frame of the path at each particle, each kick's impulse carried
# along the path from where it acted to where the kick finds the particle (the loss bent with the
# field it still crosses): the loss within 1 % (the kicks' timing; 2.9e-3 measured at 1 rad, one
# kick for the run) and the horizontal kick, which holds the bending of the energy lost along the
# bend, within 1 % too at every interval (5e-3 measured at 1 rad, 200 mm/c and one kick for the
# run; at 200 mm/c it was 19 % short, at one kick for the run nothing was bent). The quadrupole's
# one kick for the run within K L^2 / 2 = 2.5 %: its focusing turns a kick after it otherwise than
# kicks along it (1.1 % measured).
@pytest.mark.parametrize("interval", [10.0, 200.0, 1e9])
@pytest.mark.parametrize("kind", ["drift", "quadrupole", 0.0, 0.01, 0.3, 1.0])
def test_a_wake_held_by_any_element_takes_the_lattice_s_loss_and_kick(kind, interval):
    loss, kick_x, kick_y = wake_effect(kind, interval)
    ref_loss, ref_x, ref_y = wake_effect(kind, None)
    assert loss == pytest.approx(ref_loss, rel=1e-2)
    assert kick_x == pytest.approx(ref_x, rel=2.5e-2 if (kind, interval) == ("quadrupole", 1e9) else 1e-2)


# The vertical kick, which no dispersion mixes with the loss: within 1 % at kicks along the bend
# (1.3e-4 at 1 rad and 10 mm/c, 1.5e-3 at 200 mm/c, with the pole faces' vertical focusing; 1.3 %
# without it). One kick for the run after a bend sees the wake's sources at points along the bend,
# each taken back along its own path, as the lattice's kicks along the bend see their order change
# (the particles' paths differ by x theta): within 1 % too (6.2e-3 measured at 1 rad; 1.7 % with
# the sources where the kick finds them). The quadrupole's one kick for the run within K L^2 / 2 =
# 2.5 %, as above.
@pytest.mark.parametrize("interval", [10.0, 200.0, 1e9])
@pytest.mark.parametrize("kind", ["drift", "quadrupole", 0.0, 0.01, 0.3, 1.0])
def test_a_wake_held_by_any_element_takes_the_lattice_s_vertical_kick(kind, interval):
    kick_y = wake_effect(kind, interval)[2]
    rel = 2.5e-2 if (kind, interval) == ("quadrupole", 1e9) else 1e-2
    assert kick_y == pytest.approx(wake_effect(kind, None)[2], rel=rel)


# A bend's own aperture, tested across its arc, holds every particle of the beam inside it: a wake
# on a bend cut at 5 mm (nobody lost) acts as on the open bend (the same particles inside at every
# kick: the same figures). Tested in the entrance frame it took the particles along the arc for
# outside (a 3.5 rad bend kept 0.04 of the loss).
@pytest.mark.parametrize("angle", [0.3, 3.5])
def test_a_wake_on_a_bend_cut_by_a_wide_aperture_acts_as_on_the_open_bend(angle):
    def loss_and_kicks(aperture):
        bend = holder(angle, True)
        if aperture:
            bend.set_aperture(0.005, 0.005, "circular")
        line = Q.Lattice()
        for e in (Q.Drift(0.1), bend, Q.Drift(0.1)):
            line.append(e)
        v = Q.Volume()
        v.add(line, 0.0, 0.0, 0.0)
        v.cfx_dt_mm = 10.0
        bunch = Q.Bunch6d(ME, 1e-9 / QE, -1.0, wake_rows(50))
        v.track(bunch)
        out = v.get_bunch_at_s1()
        assert out.size() == bunch.size()
        return np.mean(out.get_phase_space("%E %xp %yp"), axis=0)

    np.testing.assert_allclose(loss_and_kicks(True), loss_and_kicks(False), rtol=1e-12, atol=0.0)


SPECIES = {  # mass [MeV/c^2], charge [e], momentum [MeV/c], bunch charge [C]
    "protons of 100 MeV": (MP, 1.0, math.sqrt(100.0 * (100.0 + 2.0 * MP)), 1e-9),
    # 10 pC: a wake of 0.3 keV, so that the electrons' speed stays that of 100 keV along the drift
    "electrons of 100 keV": (ME, -1.0, math.sqrt(0.1 * (0.1 + 2.0 * ME)), 1e-11),
    "electrons of 250 MeV/c": (ME, -1.0, 250.0, 1e-9),
}


def wake_on_a_drift(before, bunch, interval):
    """The mean loss [MeV] and kicks [mrad] of a wake on 0.05 m of drift after the elements that
    before() gives, on the bunch that bunch() gives: lattice (interval None) or volume."""

    def track(wake):
        line = Q.Lattice()
        for element in before():
            line.append(element)
        drift = Q.Drift(0.05)
        if wake:
            drift.add_collective_effect(Q.ShortRangeWakefield(4e-3, 8e-3, 10.5e-3))
            drift.set_cfx_nsteps(20)
        line.append(drift)
        if interval is None:
            return line.track(bunch()).get_phase_space("%E %xp %yp")
        v = Q.Volume()
        v.add(line, 0.0, 0.0, 0.0)
        v.cfx_dt_mm = interval
        v.track(bunch())
        return v.get_bunch_at_s1().get_phase_space("%E %xp %yp")

    d = np.mean(track(False) - track(True), axis=0)
    return d[0], -d[1], -d[2]


@functools.lru_cache(maxsize=None)
def short_wake_effect(species, interval):
    """The wake's mean loss [MeV] and kicks [mrad] on 0.05 m of drift: lattice (interval None) or volume."""
    mass, charge, P, bunch_charge = SPECIES[species]
    rows = wake_rows() * [1, 1, 1, 1, 1, P / 250.0]
    return wake_on_a_drift(lambda: [], lambda: Q.Bunch6d(mass, bunch_charge / QE, charge, rows), interval)


# A volume's bunch is spaced at one instant, the lattice's by the lag c dt with which it passes a
# plane: for particles slower than light the volume saw its bunch shorter by beta (protons of
# 100 MeV, beta 0.43: 1.26 times the lattice's loss). The wakes take the lag: loss and kicks within
# 1 % (4e-5 measured for the protons, 2e-3 for the electrons of 100 keV at one kick for the run,
# whose 0.05 m take them 90 mm/c), light-fast electrons as before.
@pytest.mark.parametrize("interval", [10.0, 200.0, 1e9])
@pytest.mark.parametrize("species", list(SPECIES))
def test_a_wake_on_slow_particles_in_a_volume_takes_the_lattice_s_loss_and_kick(species, interval):
    loss, kick_x, kick_y = short_wake_effect(species, interval)
    ref_loss, ref_x, ref_y = short_wake_effect(species, None)
    assert loss == pytest.approx(ref_loss, rel=1e-2)
    assert kick_x == pytest.approx(ref_x, rel=1e-2)
    assert kick_y == pytest.approx(ref_y, rel=1e-2)


class Push(Q.UserEffect):
    """A constant force along the path, 0.1 MeV/m, on every particle it is given."""

    def compute_force(self, bunch, *steps):
        F = np.zeros((len(bunch), 3))
        F[:, 2] = 0.1
        return F


# A user effect on a bend of angle 0 gave nothing in a volume (the lattice: -0.1 MeV over 1 m); on
# a bend it pushes along the arc: -0.1 MeV at every angle, to 1e-4 MeV (a particle 0.5 mm off the
# path of a 3.3 m radius flies 1.5e-4 more of it, which the volume's time inside counts).
@pytest.mark.parametrize("angle", [0.0, 0.3])
def test_a_user_effect_on_a_bend_pushes_along_its_path(angle):
    bend = Q.SBend(1.0, angle, -250.0)
    bend.add_collective_effect(Push())
    v = Q.Volume()
    v.add_ref(bend, 0.0, 0.0, 0.0)
    v.cfx_dt_mm = 10.0
    b = Q.Bunch6d(ME, 1.0, -1.0, wake_rows(5))
    v.track(b)
    gain = v.get_bunch_at_s1().get_phase_space("%E")[:, 0] - b.get_phase_space("%E")[:, 0]
    assert np.max(np.abs(gain - 0.1)) < 1e-4, gain


# A user effect's force along the path (0.1 MeV/m) in a bend: a proton on the path of 20 GeV/c
# leaves with the slope x' = F rho (1 - cos theta) / (beta P) (the momentum lost at each point bent
# by the field still ahead), at every kick interval. The kick carries each impulse along the path
# from where it acted, the offsets it grew into with it: the error does not grow with the interval
# (1e-5 measured at 2.5 mm/c to one kick for the run, where kicks at the interval's end gave
# 1.8 % at 10 mm/c, falling as the interval, and 69 % at one kick for the run in the 0.15 rad bend,
# the opposite sign after 3.5 rad). Within 2e-4: the time inside at the bend's faces (1.1e-4 at
# 640 mm/c).
@pytest.mark.parametrize("interval", [2.5, 10.0, 40.0, 160.0, 640.0, 1e9])
@pytest.mark.parametrize("length, angle", [(0.5, 0.15), (2.0, 3.5)])
def test_a_user_effect_s_loss_bends_with_the_field_ahead_at_every_kick_interval(length, angle, interval):
    P = 20000.0  # [MeV/c]

    def slope(push):
        bend = Q.SBend(length, angle, P)
        if push:
            bend.add_collective_effect(Push())
        line = Q.Lattice()
        line.append(Q.Drift(0.05))
        line.append(bend)
        line.append(Q.Drift(0.05))
        v = Q.Volume()
        v.add(line, 0.0, 0.0, 0.0)
        v.odeint_algorithm = "rk8pd"
        v.odeint_epsabs = 1e-8
        v.cfx_dt_mm = interval
        X = np.zeros((1, 6))
        X[0, 5] = P
        return v.track(Q.Bunch6d(MP, 1.0, 1.0, X)).get_phase_space("%xp")[0, 0]

    beta = P / math.hypot(P, MP)
    rho = length / angle  # [m]
    closed = 0.1 * rho * (1.0 - math.cos(angle)) / (beta * P) * 1e3  # [mrad]
    assert slope(True) - slope(False) == pytest.approx(closed, rel=2e-4)


# ---- matter after a bend that turns the line back --------------------------------------------

T_P = 100.0  # [MeV]
P_P = math.sqrt(T_P * (T_P + 2.0 * MP))  # [MeV/c]


def degrader_line(angle):
    """0.1 m of drift, a 1 m bend, 0.05 m of drift and 0.05 m of water (stopping alone), exit
    plane at the water's end."""
    line = Q.Lattice()
    line.append(Q.Drift(0.1))
    line.append(Q.SBend(1.0, angle, P_P))
    line.append(Q.Drift(0.05))
    water = Q.Drift(0.05)
    water.add_collective_effect(Q.StoppingPower("water"))
    water.set_cfx_nsteps(20)
    line.append(water)
    return line


def protons(n=10):
    X = np.zeros((n, 6))
    X[:, 0] = np.linspace(-1.0, 1.0, n)
    X[:, 5] = P_P
    return Q.Bunch6d(MP, 1.0, 1.0, X)


# Past about 3 rad the water lies across the line's entrance stretch, whose protons it slowed too
# (54.05 MeV at 3.0 rad), or stopped (every one lost without a word from 3.2 rad; at 300 mm/c
# they vanished from output and lost table alike). The water's region belongs to the stretch of
# the line its protons are on: the lattice's 56.310 MeV to 0.05 MeV (2e-4 measured at 3.5 rad, the
# chords of the kicks' stretches). From 3.5 to 4.5 rad the path runs behind the entrance
# plane 170-520 mm across it from its origin, far outside the 1 mm beam: the plane counts within
# half that distance and the line is tracked, not refused.
@pytest.mark.parametrize("angle", [2.0, 3.0, 3.3, 3.5, 4.0, 4.25, 4.5])
def test_water_after_a_bend_that_turns_the_line_back_slows_as_in_the_lattice(angle):
    ref = degrader_line(angle).track(protons()).get_phase_space("%K")[:, 0]
    v = Q.Volume()
    v.add(degrader_line(angle), 0.0, 0.0, 0.0)
    v.cfx_dt_mm = 10.0
    v.track(protons())
    out = v.get_bunch_at_s1().get_phase_space("%K")[:, 0]
    assert out.size == ref.size == 10 and v.get_lost_particles().shape[0] == 0
    assert abs(np.mean(out) - np.mean(ref)) < 0.05


# After 3.5 rad, and after 5.4 rad where the line's end crosses its entrance stretch, at kicks longer
# than the water: the time inside measured on chords that keep to the arc (the chunks' chords cut
# across the bend into the water, 54.40 MeV at 300 mm/c for the lattice's 56.31), each proton's
# stretch followed across faces its chord crosses several at a time: within 0.05 MeV (2e-4 and
# 5e-5 measured at 10, 100 and 300 mm/c).
@pytest.mark.parametrize("angle", [3.5, 5.4])
@pytest.mark.parametrize("interval", [10.0, 100.0, 300.0])
def test_water_after_a_bend_turning_the_line_back_slows_as_in_the_lattice_at_every_interval(interval, angle):
    ref = degrader_line(angle).track(protons()).get_phase_space("%K")[:, 0]
    v = Q.Volume()
    v.add(degrader_line(angle), 0.0, 0.0, 0.0)
    v.cfx_dt_mm = interval
    v.track(protons())
    out = v.get_bunch_at_s1().get_phase_space("%K")[:, 0]
    assert out.size == ref.size == 10
    assert abs(np.mean(out) - np.mean(ref)) < 0.05


# Each particle in the output or the lost table, at a kick interval longer than the water (the
# protons the last kick stopped vanished: none out, none lost).
@pytest.mark.parametrize("angle", [3.3, 3.5])
def test_every_proton_after_a_bend_is_accounted_for(angle):
    v = Q.Volume()
    v.add(degrader_line(angle), 0.0, 0.0, 0.0)
    v.cfx_dt_mm = 300.0
    v.track(protons())
    assert v.get_bunch_at_s1().size() + v.get_lost_particles().shape[0] == 10


# Past 5.3 rad the line's last 0.1 m comes back to its start. At 5.3 rad it ends 1.6 mm behind the
# entrance plane and 0.9 mm across it from its origin, inside the 1 mm beam given there: refused
# before tracking, naming the plane and what to change.
def test_a_line_that_ends_on_its_entrance_plane_within_the_beam_is_refused():
    v = Q.Volume()
    v.add(degrader_line(5.3), 0.0, 0.0, 0.0)
    v.cfx_dt_mm = 10.0
    with pytest.raises(Exception, match="entrance plane s0.*set_s0.*tracking isn't performed"):
        v.track(protons())
    assert v.get_bunch_at_s1().size() == 0 and v.get_lost_particles().shape[0] == 0


# From 5.35 rad the drift and the water cross the entrance plane 8-30 mm from its origin: the
# water's slab (no aperture) lies across the entrance stretch, and up to 5.7 rad the line's end
# crosses that stretch. Each proton's water is that of the stretch it is on (it enters an element
# only across that element's entrance face, from the one before): the lattice's loss within
# 0.05 MeV (0.0004 measured up to 5.7 rad, the chords of the 10 mm/c kicks), every proton out.
# From 5.8 rad the bend's sector (unbounded across) takes in the line's first 10-50 mm: refused
# before tracking, naming the bend and its width; a width that keeps the field off the entrance
# stretch (within the 1 mm beam) tracks it as the lattice, and one that cannot (past 6.0 rad the
# entrance stretch runs within 3 mm of the arc's end) is refused as well.
@pytest.mark.parametrize("angle, width", [(5.35, None), (5.4, None), (5.5, None), (5.6, None), (5.7, None),
                                          (5.8, None), (5.8, 0.02), (5.9, 0.02), (6.0, 0.02), (6.0, 0.01),
                                          (6.1, 0.004), (6.2, None)])
def test_water_on_a_line_that_crosses_its_entrance_stretch_slows_as_in_the_lattice_or_is_refused(angle, width):
    ref = degrader_line(angle).track(protons()).get_phase_space("%K")[:, 0]
    line = degrader_line(angle)
    if width is not None:
        line[1].set_width(width)
    v = Q.Volume()
    v.add(line, 0.0, 0.0, 0.0)
    v.cfx_dt_mm = 10.0
    field_clear = angle < 5.75 or (width is not None and width * 1e3 / 2.0 + 1.0 < crossing_offset(angle))
    if not field_clear:
        with pytest.raises(Exception, match=r"field of element 1.*bend of .* rad, acts on the path of element 0.*"
                                            r"set_width.*tracking isn't performed"):
            v.track(protons())
        assert v.get_bunch_at_s1().size() == 0 and v.get_lost_particles().shape[0] == 0
        return
    v.track(protons())
    out = v.get_bunch_at_s1().get_phase_space("%K")[:, 0]
    assert out.size == ref.size == 10 and v.get_lost_particles().shape[0] == 0
    assert abs(np.mean(out) - np.mean(ref)) < 0.05


# A bend with fringes (half gap 10 mm): each face's profile acts on its own segment's side alone,
# as the hard edges do. The field on the arc is the body's B0 more than 8 half gaps from either
# face (the logistic's e^-8pi there), B0 / 2 on each face, and none on the straight continuation
# past either face beyond 12 half gaps (the profile's end); past half a turn the entrance face's
# plane runs behind the exit (its profile gave a full reversed field there, -B0).
@pytest.mark.parametrize("angle", [2.0, 3.5, 4.5, 5.7])
def test_a_fringed_bend_s_field_ends_at_its_own_faces(angle):
    bend = Q.SBend(1.0, angle, P_P)
    bend.set_hgap(0.01)
    bend.set_width(0.02)  # (a sector unbounded across takes in the entrance's continuation past 5.4 rad)
    g, rho = 10.0, 1e3 / angle  # [mm]

    def By(r):
        return bend.get_field(r[0], 0.0, r[1], 0.0)[1][1]  # [T]

    def arc(phi):
        return (-rho + rho * math.cos(phi), rho * math.sin(phi))  # (x, z) [mm]

    B0 = P_P / (Q.clight * 1e-6 * rho * 1e-3)  # [T] P / (e rho)
    clear = 8.0 * g / rho                    # [rad] of arc from a face
    for phi in np.linspace(clear, angle - clear, 9):
        assert By(arc(phi)) == pytest.approx(B0, rel=1e-9)
    assert By(arc(0.0)) == pytest.approx(0.5 * B0, rel=1e-9)
    assert By(arc(angle)) == pytest.approx(0.5 * B0, rel=1e-9)
    x, z = arc(angle)
    for d in (12.0 * g, 50.0 * g):
        assert By((0.0, -d)) == 0.0
        assert By((x - d * math.sin(angle), z + d * math.cos(angle))) == 0.0


# The water line through such a bend: the lattice's loss within 0.05 MeV, every proton out, where
# the reversed field past the exit turned them away from the water (100 MeV out from 4 rad, all
# lost at 3.5 rad; 4e-4 MeV measured now).
@pytest.mark.parametrize("angle", [3.0, 3.5, 4.5, 5.5])
def test_water_after_a_fringed_bend_slows_as_in_the_lattice(angle):
    line = degrader_line(angle)
    line[1].set_hgap(0.01)
    ref = line.track(protons()).get_phase_space("%K")[:, 0]
    v = Q.Volume()
    v.add(line, 0.0, 0.0, 0.0)
    v.cfx_dt_mm = 10.0
    v.track(protons())
    out = v.get_bunch_at_s1().get_phase_space("%K")[:, 0]
    assert out.size == ref.size == 10 and v.get_lost_particles().shape[0] == 0
    assert abs(np.mean(out) - np.mean(ref)) < 0.05


# The same line through a fringed bend (half gap 10 mm), whose field reaches past its faces: it
# acts where it is 1e-4 of the body's or more, 2.9 half gaps past a face. Its neighbours' paths run
# through the fringe of the face they share with it; a stretch of the line that runs through the
# fringe of the other face (the exit's, past 5.6 rad without a width) is refused before tracking as
# for a hard edge, naming the bend and its width: at 5.8 rad a 20 mm width takes the entrance
# stretch into the exit's fringe, 10 mm does not; at 6.0 rad even 4 mm does (the hard edge is
# tracked with 10 mm). Tracked, the lattice's loss within 0.05 MeV (4e-4 MeV measured).
@pytest.mark.parametrize("angle, width, refused", [(5.6, None, False), (5.7, None, True), (5.7, 0.02, False),
                                                   (5.8, 0.01, False), (5.8, 0.02, True), (6.0, 0.004, True)])
def test_water_on_a_line_through_a_fringed_bend_s_fringe_is_refused(angle, width, refused):
    line = degrader_line(angle)
    line[1].set_hgap(0.01)
    if width is not None:
        line[1].set_width(width)
    v = Q.Volume()
    v.add(line, 0.0, 0.0, 0.0)
    v.cfx_dt_mm = 10.0
    if refused:
        with pytest.raises(Exception, match=r"field of element 1.*bend of .* rad, acts on the path of element 0.*"
                                            r"set_width.*tracking isn't performed"):
            v.track(protons())
        assert v.get_bunch_at_s1().size() == 0 and v.get_lost_particles().shape[0] == 0
        return
    ref = line.track(protons()).get_phase_space("%K")[:, 0]
    v.track(protons())
    out = v.get_bunch_at_s1().get_phase_space("%K")[:, 0]
    assert out.size == ref.size == 10 and v.get_lost_particles().shape[0] == 0
    assert abs(np.mean(out) - np.mean(ref)) < 0.05


# The same line placed with a roll (a vertical bend at a right angle): the volume's length is the
# line's 1.2 m along its path (the roll turned the line's entrance about the axis of s0, which no
# longer matched: the straight 80 mm between the planes made every proton stall in the bend, lost
# without reaching s1), and the water is the lattice's within 0.05 MeV as unrolled.
@pytest.mark.parametrize("roll", [0.3, math.pi / 2.0])
@pytest.mark.parametrize("angle", [5.0, 5.4, 5.7])
def test_a_rolled_line_that_crosses_its_entrance_stretch_slows_as_in_the_lattice(angle, roll):
    ref = degrader_line(angle).track(protons()).get_phase_space("%K")[:, 0]
    v = Q.Volume()
    v.add(degrader_line(angle), 0.0, 0.0, 0.0, roll, 0.0, 0.0)
    v.cfx_dt_mm = 10.0
    assert v.get_length() == pytest.approx(1.2, rel=1e-12)
    v.track(protons())
    out = v.get_bunch_at_s1().get_phase_space("%K")[:, 0]
    assert out.size == 10 and v.get_lost_particles().shape[0] == 0
    assert abs(np.mean(out) - np.mean(ref)) < 0.05


def crossing_offset(angle, length=1.0, before=0.1):
    """[mm] how far out from the bend's arc the entrance stretch enters its sector: the point of the
    drift before it at the polar angle of the bend's exit face, seen from the arc's centre."""
    rho = length / angle * 1e3
    d = rho * math.tan(2.0 * math.pi - angle)  # [mm] before the bend's entrance
    return math.hypot(rho, d) - rho if d <= before * 1e3 else math.inf


@functools.lru_cache(maxsize=None)
def wake_after_bend(angle, y_offset, interval):
    """The mean loss [MeV] and kicks [mrad] of a wake on 0.05 m of drift after 0.1 m of drift, a
    1 m bend and 0.05 m of drift, on 250 MeV/c electrons 0.5 mm off in x and y_offset in y."""
    X = wake_rows()
    X[:, 2] += y_offset - 0.5
    return wake_on_a_drift(lambda: [Q.Drift(0.1), Q.SBend(1.0, angle, -250.0), Q.Drift(0.05)],
                           lambda: Q.Bunch6d(ME, 1e-9 / QE, -1.0, X), interval)


# A wake on a drift after bends that turn the line back. The loss and the vertical kick within 1 %
# (2e-4 measured); the horizontal kick, which holds the bending of the energy the kicks take,
# within 2 % of the vertical one (1 % measured at 4.5 rad, where it passes through 0). A bunch
# offset in x alone (y centred, its sample's mean y 0.005 mm) keeps a vertical kick of 1e-5 mrad in
# both, the wake of its sample's y: the bend reorders the particles in time by their x (a
# horizontal bend moves no y), so that kick changes with the angle, in the lattice as in the
# volume (to 1e-7 mrad).
@pytest.mark.parametrize("y_offset", [0.5, 0.0])
@pytest.mark.parametrize("angle", [2.0, 3.0, 3.5, 4.0, 4.5])
def test_a_wake_after_a_bend_that_turns_the_line_back_acts_as_in_the_lattice(angle, y_offset):
    loss, kick_x, kick_y = wake_after_bend(angle, y_offset, 10.0)
    ref_loss, ref_x, ref_y = wake_after_bend(angle, y_offset, None)
    assert loss == pytest.approx(ref_loss, rel=1e-2)
    if y_offset:
        assert kick_y == pytest.approx(ref_y, rel=1e-2)
        assert abs(kick_x - ref_x) < 2e-2 * abs(ref_y)
    else:
        assert abs(ref_y) < 1e-4 and abs(kick_y - ref_y) < 1e-6


# ---- rings --------------------------------------------------------------------------------------

P_RING = 1000.0  # [MeV/c]
RING_START = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P_RING], [1.0, 0.0, 0.0, 0.0, 0.0, P_RING]])


def ring(turns, bends=4):
    line = Q.Lattice()
    for _ in range(bends):
        line.append(Q.SBend(1.0, 2.0 * math.pi * turns / bends, P_RING))
    return line


# Four 1 m bends of 0.9-0.95 of a turn: the lattice's x and t to 1e-5 mm (the integrators'
# tolerance over 4 m: 2e-6 mm/c measured with rk4). From 0.99 of a turn, where the line comes back within 0.6 mm of its
# entrance plane's origin (less than the beam's 1 mm), at a full turn of 4 or 8 bends, and for
# 1.5 turns, the volume cannot tell a particle starting on s0 from one coming round: refused
# before tracking (they were lost "back out through s0", recorded 30 m off at s1, or recorded
# untracked at t = 0).
@pytest.mark.parametrize("algorithm", ["analytic", "rk4"])
@pytest.mark.parametrize("turns, bends, tracked", [(0.9, 4, True), (0.95, 4, True), (0.99, 4, False),
                                                   (0.999, 4, False), (1.0, 4, False), (1.0, 8, False),
                                                   (1.5, 4, False)])
def test_a_ring_is_tracked_to_the_lattice_or_refused(turns, bends, tracked, algorithm):
    v = Q.Volume()
    v.add(ring(turns, bends), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    if not tracked:
        with pytest.raises(Exception, match="entrance plane s0.*tracking isn't performed"):
            v.track(Q.Bunch6d(MP, 1.0, 1.0, RING_START))
        return
    ref = ring(turns, bends).track(Q.Bunch6d(MP, 1.0, 1.0, RING_START)).get_phase_space("%x %t")
    v.track(Q.Bunch6d(MP, 1.0, 1.0, RING_START))
    out = v.get_bunch_at_s1().get_phase_space("%x %t")
    assert out.shape == ref.shape == (2, 2) and v.get_lost_particles().shape[0] == 0
    assert np.max(np.abs(out - ref)) < 1e-5, out - ref


def ring_with_water(turns, bends=4):
    """Four 1 m bends of `turns` between them, each after 0.2 m of drift, and 0.05 m of water
    (stopping alone) at the end: a spiral past a full turn."""
    line = Q.Lattice()
    for _ in range(bends):
        line.append(Q.Drift(0.2))
        line.append(Q.SBend(1.0, 2.0 * math.pi * turns / bends, P_RING))
    water = Q.Drift(0.05)
    water.add_collective_effect(Q.StoppingPower("water"))
    water.set_cfx_nsteps(20)
    line.append(water)
    return line


# The same with drifts before the bends and water at the end: up to 0.95 of a turn the lattice's
# x, t and kinetic energy to 1e-4 (the chords of the 10 mm/c kicks across 5 m of arc); from 0.99
# of a turn the line's end lies on or beyond a plane where the beam stands (within 1e-13 mm of
# s1's origin at 0.99 and 1.0, s0 passed again at 0.999 and 1.5 turns): refused before
# tracking, naming the plane.
@pytest.mark.parametrize("turns, tracked", [(0.9, True), (0.95, True), (0.99, False), (0.999, False), (1.0, False),
                                            (1.5, False)])
def test_a_ring_with_drifts_and_water_is_tracked_to_the_lattice_or_refused(turns, tracked):
    v = Q.Volume()
    v.add(ring_with_water(turns), 0.0, 0.0, 0.0)
    v.odeint_algorithm = "analytic"
    v.cfx_dt_mm = 10.0
    if not tracked:
        with pytest.raises(Exception, match=r"(entrance plane s0|exit plane s1).*tracking isn't performed"):
            v.track(Q.Bunch6d(MP, 1.0, 1.0, RING_START))
        assert v.get_bunch_at_s1().size() == 0 and v.get_lost_particles().shape[0] == 0
        return
    ref = ring_with_water(turns).track(Q.Bunch6d(MP, 1.0, 1.0, RING_START)).get_phase_space("%x %t %K")
    v.track(Q.Bunch6d(MP, 1.0, 1.0, RING_START))
    out = v.get_bunch_at_s1().get_phase_space("%x %t %K")
    assert out.shape == ref.shape == (2, 3) and v.get_lost_particles().shape[0] == 0
    assert np.max(np.abs(out - ref)) < 1e-4, out - ref


# ---- a screen at the line's start -----------------------------------------------------------------


def screened_line():
    line = Q.Lattice()
    line.append(Q.Screen())
    line.append(Q.Drift(0.5))
    line.append(Q.Screen())
    return line


# The first screen stood on the plane the beam starts on and recorded none of it (0 of 100; the
# lattice: 100); now both record every particle, the first the lattice's record to the bit.
@pytest.mark.parametrize("bunch", ["Bunch6d", "Bunch6dT"])
def test_a_screen_first_in_a_line_records_in_a_volume(bunch):
    X = np.zeros((100, 6))
    X[:, 0] = np.linspace(-1.0, 1.0, 100)
    X[:, 5] = 100.0
    line = screened_line()
    line.track(Q.Bunch6d(ME, 1.0, -1.0, X))
    ref = line.get_bunch_at_screens()[0].get_phase_space("%x %xp %t %Pc")
    v = Q.Volume()
    v.add(screened_line(), 0.0, 0.0, 0.0)
    b = Q.Bunch6d(ME, 1.0, -1.0, X)
    v.track(b if bunch == "Bunch6d" else Q.Bunch6dT(b))
    screens = v.get_bunch_at_screens()
    assert [s.size() for s in screens] == [100, 100]
    assert np.array_equal(screens[0].get_phase_space("%x %xp %t %Pc"), ref)


# ---- faces --------------------------------------------------------------------------------------

ALGORITHMS = ["rk2", "rk4", "rkf45", "rk8pd", "msadams", "leapfrog", "analytic", "implicit_midpoint", "yoshida4"]
P_FACE = 10.0  # [MeV/c]


def face_start(kind):
    """10 MeV/c electrons 2 mm off the axis with 20 mrad in y: a Bunch6d, or a Bunch6dT built from
    its matrix (X, Px, Y, Py, Z, Pz, mass, Q, N, t0) on the entrance face."""
    if kind == "Bunch6d":
        return Q.Bunch6d(ME, 1.0, -1.0, np.array([[2.0, 0.0, 0.0, 20.0, 0.0, P_FACE]]))
    n = math.hypot(1.0, 0.02)
    return Q.Bunch6dT(np.array([[2.0, 0.0, 0.0, P_FACE * 0.02 / n, 0.0, P_FACE / n, ME, -1.0, 1.0, 0.0]]))


def solenoid_line():
    line = Q.Lattice()
    line.append(Q.Solenoid(0.2, 0.5, 0.0))
    return line


# A time-based bunch built from a matrix on a solenoid's entrance face took a part of the face's
# map with the adaptive integrators (2.017 mm for 2.6655). Every integrator, both bunch kinds: the
# lattice's radius after 200 mm to 1e-3 mm (the default tolerances; the lattice's linear map of
# the hard edges differs from the helix by 5e-6 mm here).
@pytest.mark.parametrize("kind", ["Bunch6d", "Bunch6dT"])
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_a_beam_on_a_face_takes_its_map_with_every_integrator(algorithm, kind):
    ref = solenoid_line().track(face_start("Bunch6d")).get_phase_space("%x %y")
    v = Q.Volume()
    v.add(solenoid_line(), 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    v.track(face_start(kind))
    out = v.get_bunch_at_s1().get_phase_space("%x %y")
    assert out.shape == (1, 2)
    assert abs(np.hypot(*out[0]) - np.hypot(*ref[0])) < 1e-3, (out, ref)


B_GAP, E_GAP, L_GAP = 0.5, 5e6, 0.1  # [T], [V/m], [m]
R0 = 2.0  # [mm]


def gap_with_solenoid(algorithm):
    """0.1 m of parallel Ez (accelerating electrons) and Bz with end fields, from z = 0."""
    gap = Q.ConstantField(L_GAP)
    gap.set_static_Efield(0.0, 0.0, -E_GAP)
    gap.set_static_Bfield(0.0, 0.0, B_GAP)
    gap.enable_end_fields()
    v = Q.Volume()
    v.add_ref(gap, 0.0, 0.0, 0.0)
    v.odeint_algorithm = algorithm
    return v


# Busch's theorem: r p_theta + Q B r^2 / 2 holds through the fields and faces of an axially
# symmetric magnet. An electron at rest on the entrance face of a gap in a solenoid is emitted
# there: it takes no face map (the face is its cathode), so no force turns it across the axis
# (E and B along it) and it leaves at 2 mm with r p_theta = Q B r0^2 / 2 from the exit face alone.
# The same electron moving (1 MeV/c) comes through the entrance face, takes its map, and leaves
# with p_theta = 0. Both to 1e-6 MeV/c and mm (the tolerances over 0.1 m); with the entrance map
# the one at rest would circle towards the axis (p_theta 0 after the exit, r < 2 mm).
@pytest.mark.parametrize("algorithm", ["rk4", "rk8pd", "leapfrog", "analytic"])
@pytest.mark.parametrize("moving", [False, True])
def test_a_particle_at_rest_on_a_face_takes_no_map_and_a_moving_one_does(moving, algorithm):
    v = gap_with_solenoid(algorithm)
    Pz = 1.0 if moving else 0.0  # [MeV/c]
    v.track(Q.Bunch6dT(np.array([[R0, 0.0, 0.0, 0.0, 0.0, Pz, ME, -1.0, 1.0, 0.0]])))
    x, px, y, py = v.get_bunch_at_s1().get_phase_space("%X %Px %Y %Py")[0]
    r = math.hypot(x, y)
    p_theta = (x * py - y * px) / r  # [MeV/c]
    if moving:
        assert abs(p_theta) < 1e-6, p_theta
    else:
        k = 1e-6 * Q.clight * B_GAP * 1e-3 * R0 / 2.0  # [MeV/c] |Q| B r0 / 2
        assert abs(r - R0) < 1e-6, r
        assert abs(abs(p_theta) - k) < 1e-6, (p_theta, k)


# ---- a bend's own aperture -----------------------------------------------------------------------


def apertured_bend_run(where, angle, shape, algorithm):
    """The ids of the 2 GeV/c protons lost in a 1 m bend cut by its own aperture (1.2 mm round or
    1.2 x 0.8 mm square) between two drifts: particles on a grid of offsets and slopes, some
    crossing the edge within the bend and some passing."""
    bend = Q.SBend(1.0, angle, 2000.0)
    if shape == "circular":
        bend.set_aperture(0.0012, 0.0012, "circular")
    else:
        bend.set_aperture(0.0012, 0.0008, "rectangular")
    lat = Q.Lattice()
    lat.append(Q.Drift(0.3))
    lat.append(bend)
    lat.append(Q.Drift(0.3))
    g = np.array([(x, xp, y, yp) for x in (-1.1, -0.5, 0.3, 0.9) for xp in (-1.3, 0.2, 1.1)
                  for y, yp in ((0.1, 0.0), (-0.3, 0.9))])  # [mm, mrad]
    M = np.zeros((len(g), 10))
    M[:, 0:4] = g
    M[:, 5], M[:, 6], M[:, 7], M[:, 8], M[:, 9] = 2000.0, MP, 1.0, 1.0, np.arange(len(g))
    holder = lat
    if where == "volume":
        holder = Q.Volume()
        holder.add(lat, 0.0, 0.0, 0.0)
        holder.odeint_algorithm = algorithm
        holder.odeint_epsabs = 1e-9
    out = holder.track(Q.Bunch6d(M))
    lost = np.asarray(holder.get_lost_particles())
    return out.size(), sorted(lost[:, -1].astype(int).tolist()) if lost.size else []


# The volume tests a bend's aperture across its arc, as the lattice does: the same particles lost
# (those nearest the edge pass it by 0.05 mm and more, far beyond the trackers' orbit differences);
# a bend of angle 0 cuts as a straight element.
@pytest.mark.parametrize("algorithm", ["rk4", "rk8pd", "leapfrog", "analytic"])
@pytest.mark.parametrize("shape", ["circular", "rectangular"])
@pytest.mark.parametrize("angle", [0.0, 0.15, 3.5])
def test_a_bend_s_own_aperture_cuts_across_its_arc(angle, shape, algorithm):
    n_lattice, lost_lattice = apertured_bend_run("lattice", angle, shape, algorithm)
    n_volume, lost_volume = apertured_bend_run("volume", angle, shape, algorithm)
    assert 0 < len(lost_lattice) < 24
    assert lost_volume == lost_lattice
    assert n_volume == n_lattice
