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
@pytest.mark.parametrize("angle", [0.1, 1.0, 2.4, 3.0, 3.2, 3.5])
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
