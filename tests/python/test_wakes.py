"""Wakefields from Python: constructor dispatch and its error texts, the wake functions, the
matrix forms of compute_force and their refusals, forces as arrays through
CollectiveEffect.compute_force, effects read back from elements as their own classes, and a
bunch train tracked through a lattice."""
import math

import numpy as np
import pytest

import Quolvar as Q

ME = Q.electronmass
C = 299792458.0  # [m/s]


def electrons(rows, population=1e9):
    """Electrons at (x, t) [mm], [mm/c] given per row, 100 MeV/c."""
    X = np.zeros((len(rows), 6))
    X[:, 0] = [r[0] for r in rows]
    X[:, 4] = [r[1] for r in rows]
    X[:, 5] = 100.0
    return Q.Bunch6d(ME, population, -1.0, X)


def overloads(function, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n"
            % function + "".join("    %s\n" % p for p in prototypes))


SR_OVERLOADS = overloads("new_ShortRangeWakefield",
                         "ShortRangeWakefield::ShortRangeWakefield(double,double,double)",
                         "ShortRangeWakefield::ShortRangeWakefield(double,double)",
                         "ShortRangeWakefield::ShortRangeWakefield(double)",
                         "ShortRangeWakefield::ShortRangeWakefield()",
                         "ShortRangeWakefield::ShortRangeWakefield(VectorNd const &,VectorNd const &,VectorNd const &,size_t)")
RW_OVERLOADS = overloads("new_ResistiveWallWake",
                         "ResistiveWallWake::ResistiveWallWake(std::string)",
                         "ResistiveWallWake::ResistiveWallWake(double)",
                         "ResistiveWallWake::ResistiveWallWake(double,double)",
                         "ResistiveWallWake::ResistiveWallWake(double,std::string)",
                         "ResistiveWallWake::ResistiveWallWake()")
W1D_OVERLOADS = overloads("new_Wakefield_1d", *(
    "Wakefield_1d< Mesh1d_LINT >::Wakefield_1d(%s)" % a for a in
    ("Mesh1d const &,Mesh1d const &,double,size_t", "Mesh1d const &,Mesh1d const &,double",
     "Mesh1d const &,double,size_t", "Mesh1d const &,double", "size_t", "")))
LR_OVERLOADS = overloads("new_LongRangeWakefield", *(
    "LongRangeWakefield::LongRangeWakefield(%s)" % a for a in
    ("MatrixNd const &,MatrixNd const &,MatrixNd const &,MatrixNd const &,double,double",
     "MatrixNd const &,MatrixNd const &,MatrixNd const &,double,double",
     "MatrixNd const &,MatrixNd const &,MatrixNd const &,MatrixNd const &",
     "MatrixNd const &,MatrixNd const &,MatrixNd const &")))
ADDITIONAL = "\nAdditional information:\n"

S = [0.0, 1e-4, -1e-5, -1e-4, -1e-3, -0.02]  # [m] distances probed


def values(effect):
    return [w for s in S for w in (effect.w_long(s), effect.w_transv(s))]


W = np.array([3.0, 2.0, 1.5, 0.5])
# (effect, the same effect built by its fullest form)
SAME = [
    (lambda: Q.ShortRangeWakefield(), lambda: Q.ShortRangeWakefield(1.0, 1.0, 1.0)),
    (lambda: Q.ShortRangeWakefield(0.004), lambda: Q.ShortRangeWakefield(0.004, 1.0, 1.0)),
    (lambda: Q.ShortRangeWakefield(0.004, 0.008), lambda: Q.ShortRangeWakefield(0.004, 0.008, 1.0)),
    (lambda: Q.ShortRangeWakefield(np.array([0.004, 0.002]), np.array([[0.008, 0.01]]), np.array([[0.01], [0.01]]), 1),
     lambda: Q.ShortRangeWakefield(0.003, 0.009, 0.01)),  # one cell: the mean geometry
    (lambda: Q.ResistiveWallWake(0.01, "GRAPHITE"), lambda: Q.ResistiveWallWake(0.01, 2.5e6)),
    (lambda: Q.ResistiveWallWake(0.01, "Aluminium"), lambda: Q.ResistiveWallWake(0.01, 3.5e7)),
    (lambda: Q.ResistiveWallWake(0.01, "Copper"), lambda: Q.ResistiveWallWake(0.01, 5.8e7)),
    (lambda: Q.Wakefield_1d(W, 0.001), lambda: Q.Wakefield_1d(W, np.zeros(4), 0.001, 63)),
    (lambda: Q.Wakefield_1d_CINT(W, W, 0.001), lambda: Q.Wakefield_1d_CINT(W, W, 0.001, 7)),
]


@pytest.mark.parametrize("short, full", SAME)
def test_shorter_forms_build_the_same_wakes(short, full):
    assert values(short()) == pytest.approx(values(full()), rel=1e-14, abs=0)  # the mean of two ends may round


def test_wake_function_values():
    w = Q.Wakefield_1d(np.zeros(2), np.array([1.0, 2.0, 3.0]), 0.001)
    assert [w.w_long(s) for s in (0.001, 0.0, -0.0005, -0.002, -0.0021)] == [0.0, 1.0, 1.5, 3.0, 0.0]
    w.set_hz(0.002)
    assert w.w_long(-0.002) == 2.0 and w.get_hz() == 0.002
    assert Q.Wakefield_1d_CINT(W, 0.5, 10).get_hz() == 0.5  # exactly as given, in m
    assert Q.Wakefield_1d().get_hz() == 0.001 and Q.Wakefield_1d(5).get_hz() == 0.001
    sr = Q.ShortRangeWakefield(0.004, 0.008, 0.0105)
    assert sr.w_transv(0.0) == 0.0 and sr.w_transv(1e-3) == 0.0 and sr.w_long(1e-3) == 0.0
    assert sr.w_long(0.0) == pytest.approx(1 / (2 * 27.81625138611302 * 0.004 ** 2), rel=1e-14)  # half of Z0 c / (pi a^2)
    assert Q.LongRangeWakefield(np.ones(2), np.ones(2), np.ones(2)).w_transv(0.0) == 0.0
    # resistive wall: Z0 c / (2 pi b^2) at s = 0; no radius of its own (from the aperture): NaN
    assert Q.ResistiveWallWake(0.01, 1e6).w_long(0.0) == pytest.approx(1 / (8 * 6.954062851293041 * 1e-4), rel=1e-8)
    assert math.isnan(Q.ResistiveWallWake(1e6).w_long(-1e-3))
    assert math.isnan(Q.ResistiveWallWake("iron").w_transv(-1e-3))
    # one row of three modes acting in both planes, from three 1-d arrays; a mode from numbers
    lr = Q.LongRangeWakefield(np.array([1.0, 2.0, 0.0]), np.array([10.0, 20.0, 30.0]), np.array([1e3, 1e3, 1e3]))
    s = -0.01
    expect = sum(A * math.exp(math.pi * s / (1e3 * C / f / 1e9)) * math.sin(2 * math.pi * s / (C / f / 1e9))
                 for A, f in ((1.0, 10.0), (2.0, 20.0)))
    assert lr.w_transv(s) == pytest.approx(expect, rel=1e-12)
    assert Q.LongRangeWakefield(1.0, 10.0, 1e3).w_transv(s) == pytest.approx(
        math.exp(math.pi * s / (1e3 * C / 1e10)) * math.sin(2 * math.pi * s / (C / 1e10)), rel=1e-12)


V = np.array([0.004, 0.003])
ERRORS = [
    (lambda: Q.ShortRangeWakefield(np.ones((2, 2)), V, V, 2), ValueError, "expected a vector of shape (n,), (n, 1) or (1, n)"),
    (lambda: Q.ShortRangeWakefield(np.ones(1), V, V, 2), ValueError,
     "ShortRangeWakefield needs a, g and L at both ends of the structure (vectors of two entries)"),
    # a third entry is no value per cell: it would be ignored
    (lambda: Q.ShortRangeWakefield(V, V, np.array([0.01, 0.01, math.nan]), 2), ValueError,
     "ShortRangeWakefield needs a, g and L at both ends of the structure (vectors of two entries), not 3 entries in L"),
    (lambda: Q.ShortRangeWakefield(V, V, V, 0), ValueError, "ShortRangeWakefield needs at least one cell"),
    # sizes with no wake (real powers of negative numbers, or none at all) are refused, not NaN
    *[(lambda a=a, g=g, L=L: Q.ShortRangeWakefield(a, g, L), ValueError,
       "ShortRangeWakefield needs a positive and finite iris radius a, gap g and period L (in m)")
      for a, g, L in ((-0.004, 0.008, 0.01), (0.004, -0.008, 0.01), (0.004, 0.008, -0.01), (0.0, 0.008, 0.01),
                      (0.004, 0.008, math.inf), (math.nan, 0.008, 0.01))],
    # positive sizes so far from the fits' range that a decay length or an amplitude leaves the
    # numbers (a denormal iris has 1 / a^2 = inf, a denormal gap a zero decay length)
    *[(lambda a=a, g=g, L=L: Q.ShortRangeWakefield(a, g, L), ValueError,
       "ShortRangeWakefield: the iris radius a = %g m, gap g = %g m and period L = %g m give no finite wake" % (a, g, L))
      for a, g, L in ((5e-324, 0.008, 0.01), (0.004, 5e-324, 0.01), (0.004, 0.008, 5e-324), (1e-160, 0.008, 0.01),
                      (1e160, 0.008, 0.01), (0.004, 1e300, 0.01), (0.004, 0.008, 1e300))],
    (lambda: Q.ShortRangeWakefield(V, np.array([0.008, 5e-324]), V, 3), ValueError,
     "ShortRangeWakefield: the iris radius a = 0.004 m, gap g = 4.94066e-324 m and period L = 0.004 m give no finite wake"),
    (lambda: Q.ShortRangeWakefield(V, V, V, 2**62), MemoryError, "ShortRangeWakefield: 'ncells' = %d is too large" % 2**62),
    (lambda: Q.ShortRangeWakefield(V, V, np.array([0.01, -0.01]), 3), ValueError,
     "ShortRangeWakefield needs a positive and finite iris radius a, gap g and period L (in m)"),
    (lambda: Q.ShortRangeWakefield("x"), TypeError,
     "in method 'new_ShortRangeWakefield', argument 1 of type 'double'" + ADDITIONAL + SR_OVERLOADS),
    # wall names follow the matter rule (any case; nothing else, not even ''), and a radius or
    # conductivity without a finite wake is refused, naming it
    *[(lambda call=call: call(), ValueError, "unknown material '%s'. Possible options are 'copper', 'aluminium', "
       "'aluminum', 'carbon', 'graphite', 'iron', and 'stainless-steel'" % shown)
      for call, shown in ((lambda: Q.ResistiveWallWake(0.01, "unobtainium"), "unobtainium"),
                          (lambda: Q.ResistiveWallWake(0.01, ""), ""),
                          (lambda: Q.ResistiveWallWake("Unobtainium"), "unobtainium"))],
    *[(lambda b=b, c=c: Q.ResistiveWallWake(b, c), ValueError,
       "ResistiveWallWake: the pipe radius %g m and the conductivity %g S/m give no finite wake" % (b, 5.8e7))
      for b, c in ((5e-324, "copper"), (1e300, "copper"), (1e-160, 5.8e7), (1e160, 5.8e7))],
    (lambda: Q.ResistiveWallWake(0.01, 1e308), ValueError,
     "ResistiveWallWake: the pipe radius 0.01 m and the conductivity 1e+308 S/m give no finite wake"),
    *[(lambda b=b: Q.ResistiveWallWake(b, "copper"), ValueError,
       "ResistiveWallWake: the pipe radius %g m must be finite and positive" % b) for b in (0.0, -0.01, math.inf)],
    *[(lambda c=c: Q.ResistiveWallWake(c), ValueError,
       "ResistiveWallWake: the conductivity %g S/m must be finite and positive" % c) for c in (0.0, -1.0, math.nan)],
    (lambda: Q.ResistiveWallWake(0.01, math.inf), ValueError,
     "ResistiveWallWake: the conductivity inf S/m must be finite and positive"),
    # a wall whose skin depth at the wake's length would exceed the radius (sigma b <= 2 / Z0)
    *[(lambda c=c: Q.ResistiveWallWake(0.005, c), ValueError,
       "ResistiveWallWake: the conductivity %g S/m is too low for the pipe radius 0.005 m: the wall's skin depth "
       "at the wake's length s0 = %g m would exceed the radius (sigma b must exceed 2 / Z0 = 0.00530884 S)"
       % (c, (0.005**2 / (376.730313409876 / 2 * c)) ** (1 / 3))) for c in (1e-300, 1e-60, 1.0)],
    # a bin count beyond the memory: MemoryError before anything is allocated
    (lambda: Q.CollectiveEffect.compute_force((lambda e: (e.set_nbins(2**40), e)[1])(Q.ResistiveWallWake(0.01, "copper")),
                                              electrons([(0, 0), (0, 1)]), 0.0, 0.0), MemoryError,
     "ResistiveWallWake::compute_force: 'nbins' = %d is too large" % 2**40),
    (lambda: Q.ResistiveWallWake("iron", 5.0), TypeError, "in method 'new_ResistiveWallWake', argument 1 of type 'double'"),
    (lambda: Q.ResistiveWallWake(0.01, None), TypeError,
     "in method 'new_ResistiveWallWake', argument 2 of type 'std::string'" + ADDITIONAL + RW_OVERLOADS),
    (lambda: Q.ResistiveWallWake(1, 2, 3), TypeError,
     "new_ResistiveWallWake expected at most 2 arguments, got 3" + ADDITIONAL + RW_OVERLOADS),
    (lambda: Q.Wakefield_1d(W, 0.001, -5), TypeError,
     "Expected a one-dimensional NumPy array; in method 'new_Wakefield_1d', argument 2 (Wl)" + ADDITIONAL
     + W1D_OVERLOADS),
    (lambda: Q.Wakefield_1d({}, 0.001, 5), TypeError, "Expected a one-dimensional NumPy array"),
    (lambda: Q.Wakefield_1d(-5), OverflowError, "in method 'new_Wakefield_1d', argument 1 of type 'size_t'"),
    (lambda: Q.LongRangeWakefield(np.ones(3), np.ones(2), np.ones(3)), ValueError,
     "in LongRangeWakefield(), A, f1, Q, and polarization must be matrices with the same size"),
    (lambda: Q.LongRangeWakefield(np.ones(3), np.ones(3)), TypeError, LR_OVERLOADS),
    (lambda: Q.ResistiveWallWake(0.01, 1e6).set_nbins(-1), OverflowError,
     "in method 'ResistiveWallWake_set_nbins', argument 2 of type 'size_t'"),
    (lambda: Q.ResistiveWallWake(0.01, 1e6).set_nbins(2.5), TypeError,
     "in method 'ResistiveWallWake_set_nbins', argument 2 of type 'size_t'"),
    (lambda: Q.ShortRangeWakefield.w_long(Q.ShortRangeWakefield(), "a"), TypeError,
     "in method 'ShortRangeWakefield_w_long', argument 2 of type 'double'"),
    (lambda: Q.Wakefield_1d_CINT.w_long(Q.ShortRangeWakefield(), 0.0), TypeError,
     "in method 'Wakefield_1d_CINT_w_long', argument 1 of type 'Wakefield_1d< Mesh1d_CINT > const *'"),
    # the matrix forms take library matrices, never arrays
    (lambda: Q.ShortRangeWakefield().compute_force(np.zeros((2, 3)), electrons([(0, 0), (0, 1)]), 0.0, 0.0),
     TypeError, "in method 'ShortRangeWakefield_compute_force', argument 2 of type 'MatrixNd &'" + ADDITIONAL),
    (lambda: Q.ShortRangeWakefield().compute_force(None, electrons([(0, 0)]), 0.0), TypeError,
     "invalid null reference in method 'ShortRangeWakefield_compute_force', argument 2 of type 'MatrixNd &'"),
    (lambda: Q.LongRangeWakefield(1.0, 1.0, 1.0).compute_force(electrons([(0, 0)]), 0.0, 0.0), TypeError,
     "in method 'LongRangeWakefield_compute_force', argument 2 of type 'MatrixNd &'" + ADDITIONAL),
]


@pytest.mark.parametrize("call, error, text", ERRORS)
def test_argument_errors(call, error, text, capfd):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(text)
    if error is TypeError and text.endswith(ADDITIONAL):
        assert "Possible C/C++ prototypes are:" in str(info.value)


def test_short_range_wake_of_small_and_large_structures_is_finite():
    # far outside the fits' range but within the numbers: accepted, with finite wakes
    for a, g, L in ((1e-5, 1e-5, 1e-5), (1e-5, 1.0, 1.0), (10.0, 10.0, 10.0), (0.004, 1e-9, 0.01)):
        sr = Q.ShortRangeWakefield(a, g, L)
        for s in (-1e-9, -1e-3, -1.0):
            assert math.isfinite(sr.w_long(s)) and sr.w_long(s) >= 0.0, (a, g, L, s)
            assert math.isfinite(sr.w_transv(s)) and sr.w_transv(s) <= 0.0, (a, g, L, s)


def test_set_nbins_accepts_counts():
    for e in (Q.ShortRangeWakefield(), Q.ResistiveWallWake(0.01, 1e6), Q.Wakefield_1d(), Q.Wakefield_1d_CINT(),
              Q.LongRangeWakefield(1.0, 1.0, 1.0)):
        assert e.set_nbins(True) is None and e.set_nbins(0) is None


def test_effects_come_back_as_their_own_classes():
    d = Q.Drift(1.0)
    effects = [Q.LongRangeWakefield(1.0, 1.0, 1.0), Q.ResistiveWallWake("iron"), Q.ShortRangeWakefield(),
               Q.Wakefield_1d_CINT(W, 0.001), Q.Wakefield_1d(W, 0.001)]
    for e in effects:
        d.add_collective_effect(e)
    back = d.get_collective_effects()
    assert [type(e).__name__ for e in back] == [type(e).__name__ for e in effects]
    assert back[3].w_transv(-0.001) == effects[3].w_transv(-0.001)


def test_forces_as_arrays():
    bunch = electrons([(0.5, 0.0), (0.0, 1.0), (-0.2, 2.0)])
    W2 = np.linspace(100.0, 0.0, 50)
    for e in (Q.ShortRangeWakefield(0.004, 0.008, 0.0105), Q.ResistiveWallWake(0.002, "copper"),
              Q.Wakefield_1d(W2, W2, 1e-4), Q.Wakefield_1d_CINT(W2, 1e-4),
              Q.LongRangeWakefield(np.array([100.0]), np.array([15.0]), np.array([500.0]), 0.0, 1.0)):
        F, created = Q.CollectiveEffect.compute_force(e, bunch, 0.0, 0.0)
        assert F.shape == (3, 3) and isinstance(created, Q.Bunch6d) and created.size() == 0
        assert F[2, 0] != 0.0  # the offset head kicks the tail
    # a lone particle of a resistive wall feels its halved self-wake
    rw = Q.ResistiveWallWake(0.002, 5.8e7)
    F, _ = Q.CollectiveEffect.compute_force(rw, electrons([(0.0, 0.0)]), 0.0, 0.0)
    q = -1e9 / Q.pC  # [pC]
    assert F[0, 2] == pytest.approx(q * rw.w_long(0.0) * 1e-6, rel=1e-12)
    # without a radius and outside an element: its error line, and an exception
    with pytest.raises(ValueError, match="the pipe radius"):
        Q.CollectiveEffect.compute_force(Q.ResistiveWallWake(1e6), bunch, 0.0, 0.0)
    # the long-range wake refuses time-based bunches
    X = np.zeros((2, 6))
    X[:, 5] = 100.0
    with pytest.raises(RuntimeError, match="Long-range wakefields cannot be used with Bunch6dT"):
        Q.CollectiveEffect.compute_force(Q.LongRangeWakefield(1.0, 1.0, 1.0), Q.Bunch6dT(ME, 1.0, -1.0, X), 1.0)


def test_resistive_wall_takes_the_radius_of_the_aperture():
    d = Q.Drift(1.0)
    d.set_aperture(0.004, 0.001, "circular")  # [m]: b = sqrt(4 mm x 1 mm) = 2 mm
    d.add_collective_effect(Q.ResistiveWallWake("copper"))
    bunch = electrons([(0.5, 0.0), (0.0, 1.0)])
    F, _ = Q.CollectiveEffect.compute_force(d.get_collective_effects()[0], bunch, 0.0, 0.0)
    G, _ = Q.CollectiveEffect.compute_force(Q.ResistiveWallWake(0.002, 5.8e7), bunch, 0.0, 0.0)
    assert np.allclose(F, G, rtol=1e-12, atol=0)


def test_a_train_through_a_lattice():
    """A long-range mode behind an offset leading bunch deflects the trailing bunch; the
    leading bunch, with no bunch ahead of it, is left alone."""
    d = Q.Drift(1.0)
    d.set_cfx_nsteps(2)
    d.add_collective_effect(Q.LongRangeWakefield(np.array([1e4]), np.array([12.0]), np.array([300.0])))
    lat = Q.Lattice()
    lat.append_ref(d)
    lead = electrons([(1.0, 0.0), (1.0, 0.0)])
    quarter = 1000 * C / 12e9 / 4  # [mm/c] a quarter wavelength behind
    beam = Q.Beam(lead)
    beam.append(electrons([(0.0, quarter), (0.0, quarter)]))
    out = lat.track(beam)
    xp_lead = out[0].get_phase_space("%xp")
    xp_trail = out[1].get_phase_space("%xp")
    assert not xp_lead.any()
    assert (xp_trail > 0).all()  # sin(-pi/2) < 0 and two negative charges: pushed towards the source


def test_example_mean_forces_are_the_loss_and_kick_factors(tmp_path):
    import re
    from conftest import run_example_in
    r = run_example_in("wakefields", tmp_path)
    found = re.findall(r"mean (longitudinal|transverse) force (\S+) MeV/m, from the (?:loss|kick) factor (\S+) MeV/m",
                       r.stdout)
    assert len(found) == 4, r.stdout
    for _, binned, factor in found:  # the default bins (1 % for the wall) and 2e5 sampled particles: within 2 %
        assert abs(float(binned) / float(factor) - 1.0) < 0.02
    assert (tmp_path / "wakefields.png").stat().st_size > 10000
