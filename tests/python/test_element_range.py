"""Lattice elements over the whole physical range: momenta from 1 keV/c to 10 TeV/c, light and heavy
species, lengths from nm to km, offsets from 1e-12 mm to 1 m, against closed forms and limits."""
import math
import re

import numpy as np
import pytest

import Quolvar as Q
from conftest import species_bunch

MP, ME = Q.cvar.protonmass, Q.cvar.electronmass
U238 = 238 * 931.49410242  # [MeV/c^2] a uranium ion, charge state 28 below


def through(element, rows, mass, q, backward=False):
    lat = Q.Lattice()
    lat.append_ref(element)
    b = species_bunch(rows, mass, q)
    out = lat.btrack(b) if backward else lat.track(b)
    ps = out.get_phase_space("%x %xp %y %yp %t")
    assert ps.shape[0] == len(rows), "no particle may be lost here"
    return ps


# A bend of radius 1e12 m is a drift up to the terms its curvature h adds: to first order the path
# grows by h times the mean offset, and the offsets and slopes move by h X^2 and h X (X the largest
# offset on the way). The exact dipole body must keep that limit at every offset and momentum and
# go back to the start under btrack. The cross product that measured the turn of a nearly
# straight step carried roundings of the slopes' size, a relative error 1e-16 / angle in the time
# of flight: 2e-6 for a particle 1 m off axis at 50 mrad, 5e-8 at 1 mm.
@pytest.mark.parametrize("mass, q, Pc, L, nsteps", [
    (MP, 1.0, 1e-3, 1.0, 1),        # beta ~ 1e-6
    (MP, 1.0, 1e3, 1.0, 7),
    (ME, -1.0, 1e7, 1e4, 3),        # 10 TeV/c over 10 km
    (U238, 28.0, 1e5, 1e-9, 1),     # a heavy ion over 1 nm
])
def test_nearly_straight_bend_is_a_drift(mass, q, Pc, L, nsteps):
    h = 1e-12  # [1/m]
    rows = [[1000.0, 50.0, 0.0, 20.0, 0.0, Pc], [1.0, 0.1, -2.0, 0.3, 0.0, Pc], [1e-12, 1e-12, 0.0, 0.0, 0.0, Pc]]
    bend = Q.SBend(L, h * L, Pc / q, 0.0, 0.0, 0.0)
    bend.set_nsteps(nsteps)
    got = through(bend, rows, mass, q)
    want = through(Q.Drift(L), rows, mass, q)
    r = np.array(rows)
    X = (np.abs(r[:, 0]) + np.abs(r[:, 1]) * L + np.abs(r[:, 2]) + np.abs(r[:, 3]) * L) / 1e3  # [m]
    for col in range(4):
        lever = X if col % 2 == 0 else 1.0
        bound = 3.0 * h * X * lever * 1e3  # [mm], [mrad]
        roundoff = 1e-15 * np.abs(want[:, col]) + 1e-13 * h * L * (L if col % 2 == 0 else 1.0) * 1e3  # sagitta scale
        assert np.all(np.abs(got[:, col] - want[:, col]) <= bound + roundoff), col
    first_order = 1.0 + h * (r[:, 0] + 0.5 * r[:, 1] * L) / 1e3
    # second-order terms (h X)^2 and roundoff
    assert np.allclose(got[:, 4], want[:, 4] * first_order, rtol=1e-12, atol=0.0)
    back = through(bend, np.column_stack([got, r[:, 5]]), mass, q, backward=True)
    # roundoff of a few steps, on the scale each coordinate had on the way
    assert np.allclose(back[:, 4], 0.0, atol=1e-14 * np.max(np.abs(got[:, 4])))
    way = np.abs(got[:, 0]) + np.abs(got[:, 1]) * L + np.abs(got[:, 2]) + np.abs(got[:, 3]) * L + h * L * L * 1e3  # [mm]
    for col in range(4):
        assert np.all(np.abs(back[:, col] - r[:, col]) <= 1e-14 * way / (1.0 if col % 2 == 0 else L)), col


def dispersion_of_step(K, L):
    """(1 - C) / K [m^2] and S [m] of u'' = -K u over L [m], without cancellation at small K L^2."""
    if K == 0.0:
        return 0.5 * L * L, L
    k = math.sqrt(abs(K))
    half = 0.5 * k * L
    if K > 0.0:
        return 0.5 * L * L * (math.sin(half) / half) ** 2, math.sin(k * L) / k
    return 0.5 * L * L * (math.sinh(half) / half) ** 2, math.sinh(k * L) / k


# An off-momentum particle on the axis of a combined-function bend follows its dispersion
# x = (h - w) (1 - C) / Kx, Kx = (h^2 + K1) / d1. The difference 1 - C keeps 1e-16 / (Kx L^2) of
# its digits: where the gradient nearly cancels the weak focusing (K1 = -h^2 + 1e-13 / L^2) or
# both are weak, x was off by 3e-4 and 2e-6 of itself.
@pytest.mark.parametrize("mass, q, Pc, L, angle, K1L2, nsteps", [
    (MP, 1.0, 1e3, 1.0, 0.5, -0.25 + 1e-13, 1),
    (MP, 1.0, 1e3, 1.0, 0.5, -0.25 + 1e-13, 7),
    (ME, -1.0, 1e7, 1e4, 0.5, -0.25 - 1e-13, 3),  # defocusing remainder
    (MP, 1.0, 1e-3, 1.0, 1e-6, 1e-12, 1),
    (U238, 28.0, 1e5, 1e-9, 1e-3, 1e-9, 2),
    (MP, 1.0, 1e3, 1.0, 0.5, 0.3, 4),             # ordinary strong focusing
])
def test_combined_function_bend_dispersion(mass, q, Pc, L, angle, K1L2, nsteps):
    d1 = 1.01  # rigidity ratio of the particle to the magnet's
    h, K1 = angle / L, K1L2 / L**2
    bend = Q.SBend(L, angle, Pc / q / d1, 0.0, 0.0, K1)
    bend.set_nsteps(nsteps)
    got = through(bend, [[0.0, 0.0, 0.0, 0.0, 0.0, Pc]], mass, q)[0]
    Kx = (h * h + K1) / d1  # w h + K1 / d1
    D, S = dispersion_of_step(Kx, L)
    hw = h * (1.0 - 1.0 / d1)  # [1/m]
    # roundoff of a few steps of a linear map
    assert got[0] == pytest.approx(1e3 * hw * D, rel=1e-12)
    assert got[1] == pytest.approx(1e3 * hw * S, rel=1e-12)
    assert got[2] == 0.0 and got[3] == 0.0


# Values without physical meaning are refused with a line (raised here), never turned into NaN
# particles; a NaN strength keeps its meaning "to be phased" and is refused only when phasing has
# nothing to scale. Negative lengths stay allowed: they track backwards (t decreases).
inf, nan = math.inf, math.nan


@pytest.mark.parametrize("make, text", [
    (lambda: Q.Quadrupole(nan, 1.0), "Quadrupole: the length must be finite, not nan m"),
    (lambda: Q.Quadrupole(1.0, inf), "Quadrupole: the strength must be finite, not inf MeV/c/m"),
    (lambda: Q.Quadrupole(1.0, 1000.0, inf), "Quadrupole: the K1 must be finite, not inf 1/m^2"),
    (lambda: Q.SBend(inf, 0.1, 1000.0), "SBend: the length must be finite, not inf m"),
    (lambda: Q.SBend(1.0, nan, 1000.0), "SBend: the bending angle must be finite, not nan rad"),
    (lambda: Q.SBend(1.0, 0.1, -inf), "SBend: the reference rigidity P/Q must be finite, not -inf MeV/c"),
    (lambda: Q.SBend(1.0, 0.1, 1000.0, 0.0, 0.0, nan), "SBend: the gradient K1 must be finite, not nan 1/m^2"),
    (lambda: Q.Solenoid(1.0, nan, 0.0), "Solenoid: the field B must be finite, not nan T"),
    (lambda: Q.Bunch6d(np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 100.0, 0.0, 1.0]])),
     "row 0 has mass 0 and charge 1 e: a charged particle must have a mass"),
])
def test_values_without_physical_meaning_are_refused(make, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        make()


def test_refusing_setters_keep_the_value_and_nan_still_asks_for_phasing():
    quad, bend = Q.Quadrupole(1.0, 2.0), Q.SBend(1.0, 0.1, 1000.0)
    for call in (lambda: quad.set_length(inf), lambda: quad.set_strength(-inf), lambda: bend.set_angle(nan),
                 lambda: bend.set_length(nan), lambda: bend.set_K1(inf), lambda: bend.set_P_over_Q(inf)):
        with pytest.raises(ValueError, match="must be finite"):
            call()
    assert (quad.get_length(), quad.get_strength()) == (1.0, 2.0)
    assert (bend.get_angle(), bend.get_length(), bend.get_K1(), bend.get_P_over_Q()) == (0.1, 1.0, 0.0, 1000.0)
    # a photon (mass 0, charge 0) is a particle of its own and crosses a drift at the speed of light
    out = through(Q.Drift(1.0), [[0.0, 0.0, 0.0, 0.0, 0.0, 1.0]], 0.0, 0.0)
    assert out[0, 4] == pytest.approx(1000.0, rel=1e-15)


# NaN strengths are phased on the reference particle from their normalised strength; with nothing
# to scale, phasing refuses with a line (raised while tracking) instead of losing every particle.
@pytest.mark.parametrize("phased, unphased, strength", [
    (lambda: Q.Quadrupole(1.0, nan, 0.5), lambda: Q.Quadrupole(1.0, nan), lambda e: e.get_strength()),
    (lambda: Q.Sextupole(1.0, nan, 0.5), lambda: Q.Sextupole(1.0, nan), lambda e: e.get_strength()),
    (lambda: Q.Multipole(0.0, nan, [0.0, 0.5]), lambda: Q.Multipole(0.0, 1000.0, [complex(nan, 0.0)]),
     lambda e: e.get_KnL(1000.0)[1].real * 1000.0),
])
def test_phasing_scales_a_nan_strength_or_says_why_not(phased, unphased, strength):
    row = [[0.0, 0.0, 0.0, 0.0, 0.0, 1000.0]]
    e = phased()
    assert e.needs_autophase()
    through(e, row, MP, 1.0)
    assert not e.needs_autophase() and strength(e) == pytest.approx(500.0, rel=1e-12)  # 0.5 * P/Q
    with pytest.raises(RuntimeError, match="automatic phasing"):
        through(unphased(), row, MP, 1.0)


# A neutral particle (a photon from a laser interaction, or any charge 0) crosses a bend on a
# straight line: seen from the centre of the reference arc, a line at distance d = (rho + x0)
# cos(a0) meets the exit face, turned by the angle, at radius d / cos(a0 + angle) (roundoff of a
# few steps), with the slope
# tan(a0 + angle). The first-order map it used to take was off by the third order of the angle
# (51.0 instead of 51.2 mm after 0.1 rad).
@pytest.mark.parametrize("mass, L, angle, nsteps", [
    (0.0, 1.0, 0.1, 1),   # photon
    (MP, 1.0, 0.1, 3),    # a neutral hadron
    (0.0, 1e4, 1e-6, 2),  # 10 km, nearly straight
    (0.0, 2.0, -1.5, 5),  # strong bend to the other side
])
def test_neutral_particle_crosses_a_bend_on_a_straight_line(mass, L, angle, nsteps):
    bend = Q.SBend(L, angle, 1000.0)
    bend.set_nsteps(nsteps)
    rows = [[0.0, 1.0, 0.0, 0.0, 0.0, 1000.0], [5.0, -3.0, 1.0, 2.0, 0.0, 1000.0]]
    got = through(bend, rows, mass, 0.0)
    half = 0.5 * angle
    for r, o in zip(rows, got):
        a0 = math.atan(r[1] / 1e3)
        # d / cos(a0 + angle) - rho, with rho (cos a0 - cos(a0 + angle)) = L sinc(angle/2) sin(a0 + angle/2)
        x1 = (r[0] / 1e3 * math.cos(a0) + L * math.sin(half) / half * math.sin(a0 + half)) / math.cos(a0 + angle)  # [m]
        assert o[0] == pytest.approx(1e3 * x1, rel=1e-12, abs=1e-12)
        assert o[1] == pytest.approx(1e3 * math.tan(a0 + angle), rel=1e-12, abs=1e-12)
    back = through(bend, np.column_stack([got, np.array(rows)[:, 5]]), mass, 0.0, backward=True)
    assert np.allclose(back[:, :4], np.array(rows)[:, :4], rtol=1e-12, atol=1e-10)
    assert np.allclose(back[:, 4], 0.0, atol=1e-13 * np.max(got[:, 4]))


def test_particle_at_rest_is_lost_where_the_bunch_starts_with_a_line(capfd):
    # an s-based particle with Pc = 0 never advances along s: lost at the bunch's S, said once
    b = species_bunch([[0.0, 0.0, 0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0, 0.0, 1000.0]], MP, 1.0)
    assert "1 row(s) with Pc = 0 cannot move along s and are marked lost" in capfd.readouterr().err
    assert b.get_ngood() == 1
    lat = Q.Lattice()
    lat.append(Q.Drift(1.0))
    out = lat.track(b)
    assert out.get_phase_space("%t").tolist() == [[pytest.approx(1000.0 / (1000.0 / math.hypot(MP, 1000.0)))]]


# A row of negative momentum moves against s: marked lost where the bunch starts, said once (as
# Pc = 0), and neither a line, a volume nor matter takes it as moving forward (an absorber gave
# a proton of -500 MeV/c through 2 cm of water +771.8 MeV/c). Beside it, the forward rows go on.
@pytest.mark.parametrize("where", ["lattice", "volume", "absorber"])
def test_rows_of_negative_momentum_are_lost_where_the_bunch_starts(capfd, where):
    rows = [[0.0, 0.0, 0.0, 0.0, 0.0, P] for P in (-500.0, -1e-3, 500.0, -500.0)]  # [MeV/c]
    capfd.readouterr()
    b = species_bunch(rows, MP, 1.0)
    err = capfd.readouterr().err
    assert err.count("3 row(s) with Pc < 0 move backward, not along s, and are marked lost") == 1, err
    assert b.get_ngood() == 1
    lat = Q.Lattice()
    lat.append(Q.Absorber(0.02, "water") if where == "absorber" else Q.Drift(0.02))
    if where == "volume":
        v = Q.Volume()
        v.add_ref(lat, 0.0, 0.0, 0.0)
        v.track(b)
        out = v.get_bunch_at_s1().get_phase_space("%Pc")
    else:
        out = lat.track(b).get_phase_space("%Pc")
    assert out.shape == (1, 1) and 0.0 < out[0, 0] <= 500.0  # the forward proton alone
