"""The spin of the Thomas-BMT equation through every element kind, in a Lattice and in a Volume:
lattice = volume within what their orbits allow; G gamma theta relative to the frame through bends
of 0, a small and a large angle, thick and thin; (1 + G gamma) times the deflection for a kick
across the path in a straight frame (thin kicks, and a thick corrector's uniform field); and the
orbit the same with spin on or off whatever effect the element holds."""
import math

import numpy as np
import pytest

import Quolvar as Q

from combination_cases import (EFFECTS, GP, KINDS, MP, P, ROWS, bunch_with_ids, element, holding, line_of,
                               protons, spins, volume_of)

G_GAMMA = GP * math.hypot(MP, P) / MP


def tracked(kind, where, rows=ROWS, make=None):
    lat = line_of(make() if make else element(kind))
    b = protons(spin=True, rows=rows)
    out = lat.track(b) if where == "lattice" else volume_of(lat).track(b)
    assert out.size() == len(rows)
    return out


# (kind, tolerance on the orbit [mm, mrad, MeV/c], tolerance on the spin [rad], with their reasons).
# The spin follows the orbit: where the trackers' orbits differ by a slope d the spins differ by
# about G gamma d.
CASES = [
    ("drift", 1e-9, 1e-12),              # straight lines
    ("quadrupole", 1e-6, 1e-7),          # linear map: second order in the slopes (1.8e-7, 9e-9 measured)
    ("thin quadrupole", 1e-9, 1e-12),    # one kick in both
    ("bend 0", 1e-9, 1e-12),
    # the lattice's first-order map: second-order terms ~ x^2 / rho at offsets to 2 mm
    ("bend small", 1.2e-3, 1e-6),        # rho 3.3 m (3.6e-5, 1.9e-7 measured)
    ("bend large", 7e-3, 1e-5),          # rho 0.57 m, 3.5 rad (1.1e-3, 4.7e-6 measured)
    # a thin bend turns the frame at a plane: the lattice keeps x, the volume reads x cos(theta),
    # second order x theta^2 / 2 = 1e-2 mm at 2 mm
    ("thin bend", 1.01e-2, 1e-9),
    ("corrector", 1e-9, 1e-9),           # uniform field: exact in both
    ("thin corrector", 1e-9, 1e-12),
    ("multipole", 1e-9, 1e-9),           # both integrate the field (rk8pd, 1e-11)
    ("thin multipole", 1e-9, 1e-12),
    ("sextupole", 1e-9, 1e-9),
    ("thin sextupole", 1e-9, 1e-12),
    ("solenoid hard", 1e-7, 1e-7),       # the thin faces' map against the volume's face kicks (2.4e-9, 7.8e-9)
    ("undulator", 1e-9, 1e-9),           # both integrate get_field
    ("static field map", 1e-8, 1e-9),
    ("RF field map", 1e-8, 1e-9),
    ("pillbox", 1e-8, 1e-9),
    ("SW structure", 1e-8, 1e-9),
    ("TW structure", 1e-8, 1e-9),
    ("absorber", 1e-9, 1e-12),           # matter off: a drift
    ("screen", 1e-9, 1e-12),
]


@pytest.mark.parametrize("kind, tol_orbit, tol_spin", CASES)
def test_lattice_and_volume_agree_on_orbit_and_spin(kind, tol_orbit, tol_spin):
    lat, vol = tracked(kind, "lattice"), tracked(kind, "volume")
    columns = "%x %xp %y %yp %Pc"
    assert np.max(np.abs(lat.get_phase_space(columns) - vol.get_phase_space(columns))) < tol_orbit
    assert np.max(np.abs(spins(lat) - spins(vol))) < tol_spin, (spins(lat), spins(vol))


# The coil's and the toroidal harmonics' fields reach beyond the element: a volume's particles meet
# them in the drifts on either side, which a lattice tracks as drifts. Alone in the line, both
# trackers integrate the same field over the same span (the soft solenoid's tail, which the lattice
# takes in closed form beyond its ends, is compared as the volume's planes recede in
# test_lattice_volume.py).
@pytest.mark.parametrize("kind", ["coil", "toroidal harmonics"])
def test_spin_through_a_field_beyond_its_element_alone_in_the_line(kind):
    out = []
    for where in ("lattice", "volume"):
        lat = Q.Lattice()
        lat.append(element(kind))
        b = protons(spin=True)
        out.append(lat.track(b) if where == "lattice" else volume_of(lat).track(b))
    assert np.max(np.abs(spins(out[0]) - [0.0, 0.0, 1.0])) > 1e-6  # the spin turns
    # both integrate get_field at rk8pd, 1e-11 (1e-15 measured)
    assert np.max(np.abs(spins(out[0]) - spins(out[1]))) < 1e-9
    columns = "%x %xp %y %yp %Pc"
    assert np.max(np.abs(out[0].get_phase_space(columns) - out[1].get_phase_space(columns))) < 1e-9


# Bends: the spin turns by -G gamma theta relative to the frame that follows the orbit (the
# volume reads it in the axes of its exit), whatever the angle: 0, 0.15, 0.1 thin and 3.5 rad
# (past pi: the volume's line bends back on itself).
@pytest.mark.parametrize("where", ["lattice", "volume"])
@pytest.mark.parametrize("kind, angle", [("bend 0", 0.0), ("bend small", 0.15), ("thin bend", 0.1),
                                         ("bend large", 3.5)])
def test_bend_spin_is_G_gamma_theta_relative_to_the_frame(kind, angle, where):
    S = spins(tracked(kind, where, rows=np.zeros((1, 4))))[0]
    expected = -G_GAMMA * angle
    got = math.atan2(S[0], S[2])
    assert abs(S[1]) < 1e-12
    # exact in both (a uniform field on the reference circle); the volume's tolerance 1e-11 over metres
    assert abs(np.angle(np.exp(1j * (got - expected)))) < 1e-7, (got, expected)


# A field across the path in a straight frame turns the spin by (1 + G gamma) times the deflection,
# about the same axis: thin kicks at offsets (no slope) and a thick corrector's uniform field.
@pytest.mark.parametrize("where", ["lattice", "volume"])
@pytest.mark.parametrize("kind", ["thin quadrupole", "thin corrector", "thin multipole", "thin sextupole",
                                  "corrector"])
def test_a_kick_across_the_path_turns_the_spin_by_one_plus_G_gamma_times_the_deflection(kind, where):
    rows = np.array([[2.0, 0.0, 1.0, 0.0], [-1.5, 0.0, 0.7, 0.0]])
    out = tracked(kind, where, rows=rows)
    xp, yp = out.get_phase_space("%xp %yp").T * 1e-3  # [rad]
    p = np.column_stack([xp, yp, np.ones_like(xp)])
    p /= np.linalg.norm(p, axis=1)[:, None]
    theta = np.arccos(p[:, 2])
    assert np.all(theta > 1e-4)  # the kick is there
    u = p[:, :2] / np.sin(theta)[:, None]  # the unit of the deflection across the axis
    phi = (1.0 + G_GAMMA) * theta
    expected = np.column_stack([np.sin(phi) * u[:, 0], np.sin(phi) * u[:, 1], np.cos(phi)])
    # exact for a uniform field across the path; the thin kicks' drift after them turns nothing
    np.testing.assert_allclose(spins(out), expected, rtol=0, atol=1e-9)


# Spin on or off, the orbit is the same whatever effect the element holds: to the last bit in a
# lattice at five kicks; in a volume at kicks every 10 mm/c within its integration's error (the
# spin's components share the adaptive steps' error control at 1e-8 a step: the steps differ and the
# orbit moves by up to 1.5e-6 measured through the field map).
@pytest.fixture
def small_space_charge():
    saved = Q.cvar.SC_engine
    Q.cvar.SC_engine = Q.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    yield
    Q.cvar.SC_engine = saved


@pytest.mark.parametrize("where", ["lattice", "volume"])
@pytest.mark.parametrize("effect", [e for e in EFFECTS if e != "none"])
@pytest.mark.parametrize("kind", ["quadrupole", "bend small", "bend large", "solenoid hard", "static field map",
                                  "TW structure"])
def test_spin_does_not_change_the_orbit(kind, effect, where, small_space_charge):
    def run(spin):
        lat = line_of(holding(kind, effect, 5 if where == "lattice" else None))
        b = bunch_with_ids(n=16, spin=spin)
        if where == "lattice":
            return lat.track(b)
        v = volume_of(lat, 10.0, epsabs=1e-8)
        if effect == "space charge":
            v.sc_dt_mm = 10.0
        return v.track(b)
    on, off = run(True), run(False)
    columns = "%x %xp %y %yp %t %Pc %id"
    if where == "lattice":
        assert np.array_equal(on.get_phase_space(columns), off.get_phase_space(columns))
    else:
        np.testing.assert_allclose(on.get_phase_space(columns), off.get_phase_space(columns), rtol=0, atol=1e-5)
