"""Bad input from Python never aborts the interpreter, never hangs it and never yields NaN
particles counted as good: each input class runs in a fresh interpreter under a time limit and
must end cleanly, with an exception that says what is wrong (and its line on the error channel)."""
import os
import textwrap

import pytest

# Generous: a case that finishes at all does so in well under a second (several under the
# sanitizers), but the cooler's, which builds its force tables first (about 5 CPU seconds, all on one
# CPU in the pass that holds each test process to a CPU, and longer on a machine shared with other
# work: 30 s was once not enough there); one that hangs runs for ever.
TIME_LIMIT = 300 if os.environ.get("QUOLVAR_SANITIZED") else 120

RUNNER = """
import math, sys
import numpy as np
import Quolvar as Q
inf, nan = math.inf, math.nan

def protons(n=4, Pc=1000.0):
    X = np.zeros((n, 6)); X[:, 5] = Pc; X[:, 0] = np.linspace(-1.0, 1.0, n)
    return Q.Bunch6d(Q.protonmass, 1e9, 1.0, X)

def twiss():
    t = Q.Bunch6d_twiss()
    t.emitt_x, t.beta_x, t.emitt_y, t.beta_y = 1.0, 1.0, 1.0, 1.0
    t.sigma_t, t.sigma_pt = 1.0, 1.0
    return t

def tracked(element, bunch=None):
    lattice = Q.Lattice()
    lattice.append(element)
    return lattice.track(protons() if bunch is None else bunch)

def close(a, b, rel=1e-9):
    return np.allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), rtol=rel, atol=0.0)

# The exception of a call that must refuse (its error line is written as well).
def refused(call, error=Exception):
    try:
        call()
    except error as e:
        assert str(e), "an exception without a text"
        return e
    raise AssertionError("no error")

def no_nan_among_good(bunch):
    assert not np.isnan(bunch.get_phase_space()).any(), "NaN particles counted as good"

outcome = "returned"
try:
{body}
except Exception as e:
    import traceback
    traceback.print_exc()
    outcome = "raised %s: %s" % (type(e).__name__, e)
print("OUTCOME", outcome)
"""

# (input class, code, expected outcome): "raised <Type>: <text>" must start the outcome line,
# "stderr: <text>" must appear on the error channel. The code asserts what it can check itself.
CASES = [
    ("solenoid geometry", """
        for L, R in [(nan, 0.1), (inf, 0.1), (1e308, 0.1), (1e-300, 0.1), (0.5, nan), (0.5, -inf),
                     (0.5, 1e308), (0.5, 1e-300)]:
            refused(lambda: Q.Solenoid(L, 1.0, R), ValueError)
        s = Q.Solenoid(0.5, 1.0, 0.1)
        for setter in (lambda: s.set_R(nan), lambda: s.set_R(0.1, inf), lambda: s.set_length(nan)):
            refused(setter, ValueError)
        assert s.get_length() == 0.5 and s.get_inner_R() == 0.1
        for x in (inf, -inf, nan):
            assert np.isfinite(s.get_field(x, 0.0, 100.0, 0.0)[1]).all()
        no_nan_among_good(tracked(s))
     """, "stderr: Solenoid"),
    ("random matrices of impossible size", """
        for call in (lambda: Q.randu(2**63), lambda: Q.qrand(2**63, 2), lambda: Q.qrandn(3, 2**63),
                     lambda: Q.randu(2**62, 4)):
            try:
                call()
                raise AssertionError("no error")
            except MemoryError as e:
                assert "'rows' x '" in str(e), str(e)
        Q.randu(2**63)
     """, "raised MemoryError: randu: 'rows' x 'cols' = 9223372036854775808 x 1 is too large"),
    ("bunch and beam of impossible size", """
        b = protons()
        for call in (lambda: b.resize(2**63), lambda: Q.Beam(2**63, b, 1.0), lambda: Q.Beam(2**40, b, 1.0),
                     lambda: Q.Bunch6d(Q.protonmass, 1.0, 1.0, 1000.0, twiss(), 2**62)):
            try:
                call()
                raise AssertionError("no error")
            except MemoryError as e:
                assert "'n' = " in str(e), str(e)
        assert b.size() == 4
        b.resize(2**63)
     """, "raised MemoryError: Bunch6d.resize: 'n' = 9223372036854775808 is too large"),
    ("twiss bunch with a tiny cut-off", """
        for cut in (5e-324, 1e-5, 0.3):
            b = Q.Bunch6d(Q.protonmass, 1e9, 1.0, 1000.0, twiss(), 1000, cut)
            assert b.size() == 1000
        t = Q.Bunch6dT_twiss()
        t.emitt_x, t.beta_x = 1.0, 1.0
        assert Q.Bunch6dT(Q.protonmass, 1e9, 1.0, 1000.0, t, 100, 1e-300).size() == 100
     """, "returned"),
    ("twiss bunch without real particles", """
        for field, value in [("beta_x", -1.0), ("emitt_y", -1.0), ("alpha_x", nan), ("sigma_t", inf),
                             ("emitt_z", -1.0), ("beta_z", -2.0)]:
            t = twiss()
            setattr(t, field, value)
            if field == "beta_z":
                t.emitt_z = 1.0
            refused(lambda: Q.Bunch6d(Q.protonmass, 1e9, 1.0, 1000.0, t, 50), ValueError)
            refused(lambda: Q.Bunch6d_QR(Q.protonmass, 1e9, 1.0, 1000.0, t, 50), ValueError)
        for P_ref in (0.0, -1.0, nan):
            refused(lambda: Q.Bunch6d(Q.protonmass, 1e9, 1.0, P_ref, twiss(), 50), ValueError)
        for n in (1, 2, 3, 4):
            b = Q.Bunch6d_QR(Q.protonmass, 1e9, 1.0, 1000.0, twiss(), n)
            assert b.get_ngood() == n
            no_nan_among_good(b)
     """, "stderr: the Twiss parameters give no real particle (beta_x = -1)"),
    ("twiss bunch with a cut-off that is not a number", """
        # the quasi-random form built a profile table without a finite end and aborted the interpreter
        for cut in (nan, inf, -inf):
            for make in (Q.Bunch6d_QR, Q.Bunch6d):
                e = refused(lambda: make(Q.protonmass, 1e9, 1.0, 1000.0, twiss(), 100, cut), ValueError)
                assert "cut = %s" % cut in str(e), e
        assert Q.Bunch6d_QR(Q.protonmass, 1e9, 1.0, 1000.0, twiss(), 100, 3.0).get_ngood() == 100
     """, "stderr: Bunch6d_QR: the cut-off cut = nan sigmas must be a finite number"),
    ("samples, coefficients and deviations that are not numbers", """
        # (maker of an object from one array, array that works): each non-finite number inside the
        # array is refused naming its index and value, where before it was taken (an inf sample of
        # an RF map lost every particle that read it, a NaN aperture radius every particle)
        import re
        o3, cz = np.ones((3, 3, 4)), np.ones(8, dtype=complex)
        bd = Q.BroadbandDielectricStructure(0.0, 0.0, 0.01, 0.01, 0.01, 0.03, 0.0, 1.0, 2)
        sw = Q.ShortRangeWakefield(0.004, 0.008, 0.0105)
        v = Q.Volume(); v.add(Q.Drift(0.5), 0, 0, 0)
        kick = Q.MultipoleKick()
        makers = [
            (lambda a: Q.RF_FieldMap_1d(a, 0.01, 0.07, 1e9, 1.0), cz, "Ez[4]"),
            (lambda a: Q.RF_FieldMap_1d_CINT(a, 0.01, 0.07, 1e9, 1.0), cz, "Ez[4]"),
            (lambda a: Q.RF_FieldMap_2d(a, a, a, a, 0.01, 0.01, 0.04, 1e9, 1.0), np.ones((4, 5), dtype=complex), "Er[2, 0]"),
            (lambda a: Q.RF_FieldMap(a, a, a, a, a, a, 0.0, 0.0, 0.01, 0.01, 0.01, 0.03, 1e9, 1.0), o3.astype(complex),
             "Ex[1, 1, 2]"),
            (lambda a: Q.Static_Magnetic_FieldMap_1d(a, 0.01), np.ones(8), "Bz[4]"),
            (lambda a: Q.Static_Magnetic_FieldMap_2d_CINT(a, a, 0.01, 0.01), np.ones((4, 5)), "Br[2, 0]"),
            (lambda a: Q.Wakefield_1d(a, a, 0.01), np.ones(8), "Wt[4]"),
            (lambda a: bd.set_field_n(0, a, a, a, a, a, a), o3, "Ex[1, 1, 2]"),
            (lambda a: Q.BeamLoading(10, 3e9, math.pi / 2, np.full(3, 1e4), np.full(3, 5e3), a), np.full(3, 0.02), "vg[1]"),
            (lambda a: Q.TW_Field(1e6, np.full(3, 1e4), np.full(3, 5e3), a, 3e9, 2 * math.pi / 3, 10), np.full(3, 0.01),
             "beta_g[1]"),
            (lambda a: Q.TW_Field(np.full(4, 1e6), 100.0, 0.0, np.full(3, 1e4), np.full(3, 5e3), a, 3e9, 2 * math.pi / 3, 3),
             np.full(3, 0.01), "beta_g[1]"),
            (lambda a: Q.MultipoleKick(a), np.ones(2, dtype=complex), "Bn[1]"),
            (lambda a: kick.set_Bn(a), np.ones(2, dtype=complex), "Bn[1]"),
            (lambda a: Q.Particle(*a), np.ones(6), "Pc_"),
            (lambda a: Q.ParticleT(*a), np.ones(6), "Pc"),
            (lambda a: sw.scatter_cells(*a[:2]), np.ones(6), "dy"),
            (lambda a: v.scatter_elements(*a), np.ones(6), "dy"),
            (lambda a: Q.Static_Electric_FieldMap(o3, o3, o3, 0.0, 0.0, 0.01, 0.01, 0.01, -1.0, a[0]), np.ones(1), "cutoff"),
            (lambda a: Q.Static_Magnetic_FieldMap(o3, o3, o3, 0.0, 0.0, 0.01, 0.01, 0.01, -1.0, a[0]), np.ones(1), "cutoff"),
        ]
        for make, good, name in makers:
            make(good)
            for value in (nan, inf, -inf):
                bad = good.copy()
                bad.flat[{"Pc_": 5, "Pc": 5, "dy": 1, "cutoff": 0}.get(name, bad.size // 2)] = value
                e = refused(lambda: make(bad), ValueError)
                assert name.rstrip("_") in str(e) and str(value) in re.split(r"[\\s()]", str(e)), (name, e)
        for value in (nan, inf, -inf):  # an interpolated radius: an infinite one lost every particle
            refused(lambda: Q.Aperture_1d(np.array([5.0, value, 5.0]), 0.1), ValueError)
        assert tracked(Q.Aperture_1d(np.array([5.0, 5.0, 5.0]), 0.1)).get_ngood() == 4
     """, "stderr: in method 'new_RF_FieldMap_1d', argument 1: Ez[4] = nan must be a finite number"),
    ("field elements of absurd size", """
        makers = [lambda: Q.Corrector(1e20, 0.0, 0.0), lambda: Q.Corrector(1e300, 0.01, 0.0), lambda: Q.Sextupole(-1e20),
                  lambda: Q.ConstantField(1e308), lambda: Q.ConstantField(-1e308),
                  lambda: Q.AdiabaticMatchingDevice(-1e308), lambda: Q.Undulator(-1e308, 1.0, 1.0),
                  lambda: Q.Undulator(1e-300, 1.0, 10.0), lambda: Q.Drift(-inf), lambda: Q.Drift(nan)]
        for make in makers:
            try:  # refused when made or when tracked, or tracked without NaN particles counted as good
                no_nan_among_good(tracked(make()))
            except (RuntimeError, ValueError) as err:
                assert str(err), "an exception without a text"
     """, "returned"),
    ("integration tolerances", """
        m = Q.RF_FieldMap()
        for epsabs in (0.0, -1.0, nan, inf):
            refused(lambda: m.set_odeint_epsabs(epsabs), ValueError)
            assert m.get_odeint_epsabs() == 0.001
        for epsrel in (-1.0, nan):
            refused(lambda: m.set_odeint_epsrel(epsrel), ValueError)
            assert m.get_odeint_epsrel() == 0.0
        m.set_odeint_epsrel(1e-6)
        m.set_odeint_epsabs(0.0)  # with a relative tolerance, no absolute one is fine
        assert m.get_odeint_epsabs() == 0.0
     """, "stderr: set_odeint_epsabs(0): the tolerances must be finite, not negative and not both zero"),
    ("space charge with more velocity slices than particles", """
        e = Q.SpaceCharge_PIC_FreeSpace(8, 8, 8)
        e.set_velocity_slices(2**40)
        b = protons(20)
        X = b.get_phase_space("%x %xp %y %yp %t %Pc")
        X[:, 5] = np.linspace(100.0, 1000.0, 20)
        F = e.compute_force(Q.Bunch6d(Q.protonmass, 1e9, 1.0, X))
        assert F.shape == (20, 3) and np.isfinite(F).all()
     """, "returned"),
    ("twiss file from a device", """
        for device in ("/dev/zero", "/dev/urandom"):
            refused(lambda: Q.Lattice(device), OSError)
            refused(lambda: Q.TransferLine(device), OSError)
        Q.Lattice("/dev/zero")
     """, "raised OSError: file '/dev/zero' is a device, not a table file"),
    ("twiss file that is no text", """
        import tempfile, os
        with tempfile.NamedTemporaryFile(suffix=".tfs", delete=False) as f:
            f.write(b"@ PC %le 1.0\\n* NAME KEYWORD L\\n" + bytes(range(256)) * 4)
        try:
            e = refused(lambda: Q.Lattice(f.name), OSError)
            assert "holds a NUL byte in line 3: it is not a text table" in str(e), e
            refused(lambda: Q.TransferLine(f.name), OSError)
        finally:
            os.unlink(f.name)
     """, "returned"),
    ("bunch files from devices, of the other kind and with NUL in the name", """
        import tempfile, os
        for device in ("/dev/zero", "/dev/urandom"):
            for kind in (Q.Bunch6d, Q.Bunch6dT, Q.Beam, Q.BeamT):
                e = refused(lambda: kind().load(device), OSError)
                assert "is a device, not a %s file" % kind.__name__ in str(e), e
        path = tempfile.mktemp(suffix=".dat")
        protons().save(path)
        e = refused(lambda: Q.Bunch6dT().load(path), OSError)
        assert "marked '2.7.0 Bunch6d', not a Bunch6dT" in str(e), e
        os.unlink(path)
        refused(lambda: protons().save(path + "\\x00tail"), ValueError)
        assert not os.path.exists(path)
        for read in (lambda p: Q.Bunch6d(p), lambda p: Q.BeamT().load(p), Q.Lattice, Q.TransferLine):
            e = refused(lambda: read(path + "\\x00tail"), ValueError)
            assert "holds a NUL character" in str(e), e
        Q.Bunch6d().load("/dev/urandom")
     """, "raised OSError: file '/dev/urandom' is a device, not a Bunch6d file"),
    ("electron cooler with photons and ions at rest or of infinite momentum", """
        X = np.zeros((4, 10)); X[:, 5] = [1000.0, inf, 0.0, 1000.0]
        X[:, 6], X[:, 7], X[:, 8] = Q.protonmass, 1.0, 1e9
        X[3, 6] = X[3, 7] = 0.0  # a photon
        out = tracked(Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.0), Q.Bunch6d(X))
        assert out.get_ngood() == 2, out.get_ngood()  # the proton and the photon pass
        no_nan_among_good(out)
     """, "returned"),
    ("electron cooler at an absurd temperature", """
        c = Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.0)
        c.set_temperature(1e300, 1e300)
        tracked(c)
     """, "raised RuntimeError: Nan in Electron Coooling computation (ions) @ S = 0 mm"),
    ("electron cooler and plasma with electrons at or beyond c", """
        for Vz in (1.0, -1.0, inf):
            refused(lambda: Q.Plasma(1.0, 0.01, 0.01, 1e14, Vz), ValueError)
            refused(lambda: Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, Vz), ValueError)
     """, "stderr: Plasma(): the electron velocity Vz = inf c must be below c in magnitude"),
    ("electron cooler and plasma with electron speeds or densities that are not numbers or negative", """
        for density, Vz in [(1e14, nan), (-1e14, 0.5), (nan, 0.5), (inf, 0.5)]:
            for make in (Q.Plasma, Q.ElectronCooler):
                refused(lambda: make(1.0, 0.01, 0.01, density, Vz), ValueError)  # no object with no electrons
        p, c = Q.Plasma(1.0, 0.01, 0.01, 1e14, 0.5), Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.5)
        before = p.get_density_mesh()
        ones = np.ones((2, 2))
        for density, V in [(1e14, nan), (-1.0, 0.1), (nan, 0.1), (inf, 0.1)]:
            for setter in (p.set_plasma_mesh, c.set_electron_mesh):
                refused(lambda: setter(3, 3, 3, density, 0.0, 0.0, V), ValueError)
                refused(lambda: setter(3, density * ones, 0 * ones, 0 * ones, V * ones), ValueError)
        for mesh in (p.get_density_mesh(), c.get_density_mesh()):
            assert mesh.shape == before.shape and (mesh == before).all()
     """, "stderr: Plasma::set_plasma_mesh(): electron densities must be finite and not negative"),
    ("twiss bunch whose momenta overflow", """
        Q.Bunch6d(Q.protonmass, 1e9, 1.0, 1e308, twiss(), 10)
     """, "raised ValueError: Bunch6d: the Twiss parameters give no real particle"),
    ("pipe radius and plates' half gap that give no finite field", """
        X = np.zeros((10, 6)); X[:, 0] = np.linspace(-1.0, 1.0, 10); X[:, 5] = 1000.0
        b = Q.Bunch6dT(Q.protonmass, 1e9, 1.0, X)
        makers = (lambda d: Q.SpaceCharge_PIC_LongCylinder(8, 8, 8, d),
                  lambda d: Q.SpaceCharge_PIC_HorizontalPlates(8, 8, 8, d),
                  lambda d: Q.SpaceCharge_Field_LongCylinder(b, 8, 8, 8, 1, d),
                  lambda d: Q.SpaceCharge_Field_HorizontalPlates(b, 8, 8, 8, 1, d))
        for make in makers:
            for d in (0.0, -0.01, nan, inf, 5e-324):
                try:
                    make(d)
                    raise AssertionError("no error for %r" % d)
                except ValueError as e:
                    assert "must be positive and finite" in str(e), str(e)
        pipe, plates = Q.SpaceCharge_PIC_LongCylinder(8, 8, 8, 0.01), Q.SpaceCharge_PIC_HorizontalPlates(8, 8, 8, 0.01)
        for d in (0.0, -0.01, nan):
            refused(lambda: pipe.set_aperture(d), ValueError)
            refused(lambda: plates.set_half_gap(d), ValueError)
        assert pipe.get_aperture() == 0.01 and plates.get_half_gap() == 0.01
        for engine in (pipe, plates):
            assert np.isfinite(engine.compute_force(protons(20))).all()
     """, "stderr: SpaceCharge_PIC_HorizontalPlates::set_half_gap: the half gap h = nan m must be positive and finite"),
    ("volume time limit beyond one integrator call or beyond reach", """
        for algorithm in ("rk2", "rkf45"):
            v = Q.Volume()
            v.add(Q.Drift(0.1), 0, 0, 0)
            v.t_max_mm, v.odeint_algorithm = 1.1e7, algorithm  # 1.1e5 steps of the 100 mm volume
            X = np.zeros((1, 6)); X[0, 5] = 10.0
            out = v.track(Q.Bunch6dT(Q.electronmass, 1.0, -1.0, X)).get_phase_space()
            beta = 10.0 / math.hypot(10.0, Q.electronmass)
            assert abs(out[0, 4] - beta * 1.1e7) < 1e-6 * 1.1e7, (algorithm, out[0, 4])  # a free drift to t_max
        for t_max in (1e20, 1e308):  # never reached: t + dt == t long before
            v.t_max_mm = t_max
            refused(lambda: v.track(Q.Bunch6dT(Q.electronmass, 1.0, -1.0, X)), ValueError)
            assert v.t_max_mm == t_max
     """, "stderr: Volume::track(): 't_max_mm' = 1e+20 mm/c lies more than 2^52 steps of 100 mm/c away"),
    ("travelling-wave structure whose profiles give no finite field", """
        ones = np.ones(3)
        Qf, RQ, bg = 1e4 * ones, 5e3 * ones, 0.01 * ones
        for P_in, q, r in [(1e6, nan * ones, RQ), (1e6, 0.0 * ones, RQ), (1e6, -ones, RQ), (1e6, 5e-324 * ones, RQ),
                           (1e6, Qf, inf * ones), (1e6, Qf, -ones), (1e308, Qf, RQ)]:
            try:
                Q.TW_Field(P_in, q, r, bg, 3e9, 2 * math.pi / 3, 10)
                raise AssertionError("no error for %r %r %r" % (P_in, q[0], r[0]))
            except ValueError as e:
                assert "TW_Field(): " in str(e) and ("Q" in str(e) or "power" in str(e)), str(e)
        f = Q.TW_Field(1e6, Qf, 0.0 * ones, bg, 3e9, 2 * math.pi / 3, 10)  # no shunt impedance: no field
        f.set_t0(0.0)
        assert tracked(f).get_ngood() == 4
     """, "returned"),
    ("RF field maps whose steps, frequency or powers give no finite field", """
        Z2, E2 = np.zeros((4, 5), dtype=complex), 1e6 * np.ones((4, 5), dtype=complex)
        Z3, E3 = np.zeros((3, 3, 5), dtype=complex), 1e6 * np.ones((3, 3, 5), dtype=complex)
        good2, good3 = (0.01, 0.01, 0.04, 1e9, 1.0, 1.0, 1.0), (0.0, 0.0, 0.01, 0.01, 0.01, 0.04, 1e9, 1.0, 1.0, 1.0)
        # (argument of the 2-d map, of the 3-d map): hr/hx, hz, frequency, P_map, P_actual
        for slot2, slot3, bad in [(0, 2, nan), (0, 2, 0.0), (1, 4, -0.01), (1, 4, 5e-324), (3, 6, nan), (3, 6, inf),
                                  (5, 8, 0.0), (6, 9, -1.0), (5, 8, nan)]:
            args2 = list(good2); args2[slot2] = bad
            args3 = list(good3); args3[slot3] = bad
            for make in (lambda: Q.RF_FieldMap_2d(Z2, E2, Z2, Z2, *args2), lambda: Q.RF_FieldMap(Z3, Z3, E3, Z3, Z3, Z3, *args3)):
                try:
                    make()
                    raise AssertionError("no error for slot %d = %r" % (slot2, bad))
                except ValueError as e:
                    assert "RF_FieldMap" in str(e) and " must " in str(e), str(e)
        m = Q.RF_FieldMap_2d(Z2, E2, Z2, Z2, *good2)
        m.set_t0(0.0)
        out = tracked(m)
        assert out.get_ngood() == 4
        no_nan_among_good(out)
     """, "returned"),
    ("RF field map of an absurd frequency or length", """
        # more oscillations during the transit than any step count can follow, even at the speed of
        # light: refused when tracking starts, naming the frequency and the length (these ran for
        # hours before: 2^24 steps per particle); a step count given with set_nsteps is honoured
        Z2, E2 = np.zeros((4, 5), dtype=complex), 1e6 * np.ones((4, 5), dtype=complex)
        for hz, length, frequency in [(0.01, 0.04, 1e300), (0.01, 0.04, -1e300), (0.01, 1e300, 1e9),
                                      (1e300, -1.0, 1e9)]:
            m = Q.RF_FieldMap_2d(Z2, E2, Z2, Z2, 0.01, hz, length, frequency, 1.0)
            m.set_t0(0.0)
            e = refused(lambda: tracked(m), ValueError)
            assert " oscillates " in str(e) and "more than the 16777216 an element allows" in str(e), str(e)
        m = Q.RF_FieldMap_2d(Z2, E2, Z2, Z2, 0.01, 0.01, 0.04, 1e300, 1.0)
        m.set_t0(0.0); m.set_nsteps(10)
        assert tracked(m).get_ngood() == 4
     """, "returned"),
    ("bunch whose coordinates are not numbers", """
        X = np.zeros((7, 6)); X[:, 5] = 1000.0; X[:, 0] = np.linspace(-1.0, 1.0, 7)
        for row, (column, value) in enumerate([(0, nan), (1, inf), (2, -inf), (3, nan), (4, -inf), (5, nan)], 1):
            X[row, column] = value
        # a drift (blocked runs), a field element (its own stepping), a misaligned entry (frame changes)
        for element, offsets in [(Q.Drift(0.5), ()), (Q.Solenoid(0.5, 0.1, 0.1), ()),
                                 (Q.Drift(0.5), (1e-4, 0.0, 0.0, 0.01, 0.0, 0.0))]:
            lattice = Q.Lattice()
            lattice.append(element, *offsets)
            out = lattice.track(Q.Bunch6d(Q.protonmass, 1e9, 1.0, X))
            assert out.get_ngood() == 1 and out.size() == 1, (element, out.get_ngood())
            lost = lattice.get_lost_particles()
            assert lost.shape[0] == 6 and ((lost[:, 6] >= 0.0) & (lost[:, 6] <= 0.5)).all(), lost[:, 6]
        for bunch in (Q.Bunch6dT(Q.protonmass, 1e9, 1.0, X), Q.Bunch6d(Q.protonmass, 1e9, 1.0, X)):
            v = Q.Volume()
            v.add(Q.Drift(0.5), 0, 0, 0)
            out = v.track(bunch)
            assert out.get_ngood() == 1, (type(bunch), out.get_ngood())
            no_nan_among_good(out)
     """, "returned"),
    ("autophase of a bunch without a good particle", """
        lattice = Q.Lattice()
        lattice.append(Q.Drift(1.0))
        X = np.zeros((3, 10)); X[:, 5] = 1000.0; X[:, 6], X[:, 7], X[:, 8] = Q.protonmass, 1.0, 1.0
        X[:, 9] = 0.0  # S_lost: every particle lost at S = 0
        lost = protons(3)
        lost.set_phase_space(X)
        assert lost.size() == 3 and lost.get_ngood() == 0
        for bunch in (Q.Bunch6d(), lost):
            refused(lambda: lattice.autophase(bunch), RuntimeError)
        assert lattice.autophase(protons()) == 1000.0
        volume = Q.Volume()
        volume.add(Q.Drift(1.0), 0.0, 0.0, 0.0)
        refused(lambda: volume.autophase(lost), RuntimeError)
        assert volume.autophase(protons()) > 0.0
     """, "stderr: Volume::autophase(): the bunch has no good particle to phase the volume with"),
    ("volume runs of a bunch whose arrival times spread over 1e12 mm/c", """
        # the clock passes the time in which no particle is in the volume without a step (it took
        # 1e9 empty chunks); each particle crosses at its own time
        for t in (1e12, -1e12):
            X = np.zeros((2, 6)); X[:, 5] = 1000.0; X[0, 4] = t
            b = Q.Bunch6d(Q.protonmass, 1e9, 1.0, X)
            v = Q.Volume(); v.add(Q.Drift(0.5), 0, 0, 0)
            assert v.track(b).get_ngood() == 2
            beta = 1000.0 / math.hypot(1000.0, Q.protonmass)
            assert close(sorted(v.get_bunch_at_s1().get_phase_space("%t")[:, 0]), sorted([500.0 / beta, t + 500.0 / beta]))
            assert close(v.get_path_length(b), 0.5)
            v.add(Q.Screen(), 0, 0, 0.25)
            assert v.track(b).get_ngood() == 2 and v.get_beam_at_screens()[0][0].size() == 2
            rf = Q.Pillbox_Cavity(); rf.set_frequency(1.3e9); rf.set_length(0.1); v.add_ref(rf, 0, 0, 0.2)
            assert v.autophase(b) > 0.0
            XT = np.zeros((2, 6)); XT[:, 5] = 1000.0; XT[0, 4] = t; XT[1, 4] = 250.0
            v.dt_mm = -10.0
            assert v.btrack(Q.Bunch6dT(Q.protonmass, 1.0, 1.0, XT)).get_ngood() == 2
     """, "returned"),
    ("volume frame from tracking over an absurd distance", """
        v = Q.Volume(); v.add(Q.Drift(0.5), 0, 0, 0)
        for L in (1e300, -1e300):
            refused(lambda: v.set_s1_from_s0(protons(), L))  # one line each, not one per trial of the search
            assert v.get_length() == 0.5
     """, "stderr: Volume::get_frame_from_tracking(): a distance of 1e+300 m lies more than 2^52 steps"),
    ("volume time limit already passed in the direction of travel", """
        v = Q.Volume(); v.add(Q.Drift(0.5), 0, 0, 0)
        X = np.zeros((1, 6)); X[0, 5] = 1000.0
        b = Q.Bunch6dT(Q.protonmass, 1.0, 1.0, X)
        v.dt_mm, v.t_min_mm = -1.0, 1.0
        refused(lambda: v.btrack(b))
        v.dt_mm, v.t_min_mm, v.t_max_mm = 1.0, -inf, -1.0
        refused(lambda: v.track(b))
        assert np.array_equal(b.get_phase_space(), X)
     """, "stderr: Volume::track(): 't_max_mm' = -1 mm/c lies before the beam's time t = 0 mm/c, where forward"),
    ("autophase of a volume with an empty bunch", """
        v = Q.Volume(); v.add(Q.Drift(0.5), 0, 0, 0)
        refused(lambda: v.autophase(Q.Bunch6d()), RuntimeError)
     """, "stderr: Volume::autophase(): the bunch has no good particle to phase the volume with"),
    ("pencil bunch between plates", """
        # a bunch without transverse extent gets a mesh a few cells of its length wide, beyond the
        # 1 mm half gap; on the midplane the midplane images are exact, and it is not told
        import os, tempfile
        X = np.zeros((50, 6)); X[:, 5] = 100.0; X[:, 4] = np.linspace(-100.0, 100.0, 50)
        with tempfile.TemporaryFile() as f:
            saved = os.dup(2)
            os.dup2(f.fileno(), 2)
            try:
                F = Q.SpaceCharge_PIC_HorizontalPlates(8, 8, 8, 0.001).compute_force(Q.Bunch6d(Q.protonmass, 1e9, 1.0, X))
            finally:
                os.dup2(saved, 2)
            f.seek(0)
            err = f.read().decode()
        assert "too wide" not in err, err
        assert np.isfinite(F).all()
        X[:, 2] = 0.9  # the same pencil 0.1 mm from a plate loses the images of its displacement: told
        Q.SpaceCharge_PIC_HorizontalPlates(8, 8, 8, 0.001).compute_force(Q.Bunch6d(Q.protonmass, 1e9, 1.0, X))
     """, "stderr: space charge between plates: the bunch is too wide, or too close to a plate"),
    ("autophase of a lattice with a bunch without a good particle", """
        lattice = Q.Lattice()
        lattice.append(Q.Drift(1.0))
        lattice.autophase(Q.Bunch6d())
     """, "raised RuntimeError: Lattice::autophase(): the bunch has no good particle to phase the lattice with"),
    ("save into a missing directory or onto a directory", """
        import tempfile
        for path in ("/nonexistent/bunch.bin", tempfile.gettempdir()):  # a missing directory, a directory
            refused(lambda: protons().save(path), OSError)
     """, "stderr: couldn't open file '/nonexistent/bunch.bin' for writing"),
]

if not os.environ.get("QUOLVAR_SANITIZED"):  # the sanitizers reserve more address space than any limit
    CASES.append(("mesh argument beyond the address space", """
        import resource
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize")) * 1024
        Br = np.zeros((2, 2**26))  # 1 GiB, never touched
        resource.setrlimit(resource.RLIMIT_AS, (vm + 1536 * 2**20, resource.RLIM_INFINITY))
        Q.Static_Magnetic_FieldMap_2d(Br, Br, 1.0, 1.0)
     """, "raised MemoryError: 2-d mesh: 'nx' x 'ny' = 2 x 67108864 is too large (1073741824 bytes, more than this "
         "process may allocate)"))
    CASES.append(("wake bins beyond the address space", """
        import resource
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize")) * 1024
        wake = Q.ShortRangeWakefield(0.004, 0.008, 0.0105)
        wake.set_nbins(10**7)  # 2 GB of work arrays
        drift = Q.Drift(1.0); drift.set_cfx_nsteps(1); drift.add_collective_effect(wake)
        lattice = Q.Lattice(); lattice.append(drift)
        resource.setrlimit(resource.RLIMIT_AS, (vm + 400 * 2**20, resource.RLIM_INFINITY))
        X = np.zeros((4, 6)); X[:, 4] = np.linspace(-1.0, 1.0, 4); X[:, 5] = 1000.0  # spread in time
        lattice.track(Q.Bunch6d(Q.protonmass, 1e9, 1.0, X))
     """, "raised MemoryError: ShortRangeWakefield::compute_force: 'nbins' = 10000000 is too large (2240000000 "
         "bytes, more than this"))


@pytest.mark.parametrize("name, code, expected", CASES, ids=[c[0] for c in CASES])
def test_bad_input_ends_cleanly(fresh_python, name, code, expected):
    script = RUNNER.replace("{body}", textwrap.indent(textwrap.dedent(code).strip("\n"), "    "))
    r = fresh_python(script, {"QUOLVAR_NOSPLASH": "1"}, timeout=TIME_LIMIT)
    assert r.returncode == 0, f"{name}: the interpreter ended with status {r.returncode}\n{r.stderr[-3000:]}"
    outcome = r.stdout.rsplit("OUTCOME ", 1)[-1].strip()
    if expected.startswith("stderr: "):
        assert outcome == "returned", (outcome, r.stderr[-3000:])
        assert expected[len("stderr: "):] in r.stderr, r.stderr[-3000:]
    else:
        assert outcome.startswith(expected), (outcome, r.stderr[-3000:])
