"""Convergence of field-defined elements in s-based tracking: results against closed forms and
independent integrations, for tables of step counts and mesh sizes; the error must fall at the
integrator's (or the interpolation's) order and already be small at the defaults."""
import math

import numpy as np
import pytest

import Quolvar

ME = Quolvar.cvar.electronmass
C_MEV = 299.792458  # [MeV/c per T m]


def track_one(element, mass, Q, Pc, x=0.0, xp=0.0, y=0.0, yp=0.0):
    lat = Quolvar.Lattice()
    lat.append(element)
    X = np.array([[x, xp, y, yp, 0.0, Pc]])
    out = lat.track(Quolvar.Bunch6d(mass, 1.0, Q, X)).get_phase_space("%x %xp %y %yp %t %Pc")
    assert out.shape[0] == 1, "the particle was lost"
    return out[0]


def orders(errors):
    """Observed orders log2(e(n) / e(2n)) of a sequence of errors at doubling step counts."""
    e = np.abs(np.asarray(errors, dtype=float))
    return np.log2(e[:-1] / e[1:])


# ---- undulator -----------------------------------------------------------------------------

# A 50 MeV/c electron on the axis of a planar undulator (lambda 5 cm, K = 2, 10 periods). In the
# plane y = 0 the field is By = B cos(k s) only, so dPx/ds = -Q c By exactly: Px(s) = -Q c B sin(ks)/k
# (K m_e c at the peak), |P| is kept, and x(s) = int Px/Pz, t(s) = int E/Pz follow by quadrature.
# The orbit closes after whole periods; the wiggle amplitude is K/(gamma k) and the path grows by
# L (K/(beta gamma))^2 / 4 (the R56-like delay of the undulator).
UND = dict(lam=0.05, K=2.0, periods=10, Pc=50.0)


def undulator_reference():
    u = Quolvar.Undulator(UND["lam"], UND["K"], UND["periods"])
    L, k, B, Pc = u.get_length(), 2 * math.pi / UND["lam"], u.get_B(), UND["Pc"]
    s = np.linspace(0.0, L, 400001)
    Px = C_MEV * B * np.sin(k * s) / k  # electrons: -Q = +1
    Pz = np.sqrt(Pc * Pc - Px * Px)
    E = math.hypot(ME, Pc)
    t = 1000.0 * np.trapezoid(E / Pz, s)  # trapezoid on 1e5 points per period: error ~1e-12
    return t, 1000.0 * L * E / Pc  # [mm/c]: time of flight through the undulator, and of a drift


def test_undulator_reference_is_the_textbook_path_lengthening():
    t, t_drift = undulator_reference()
    gamma_beta = UND["Pc"] / ME
    L_mm = 1000.0 * UND["lam"] * UND["periods"]
    E_over_P = math.hypot(ME, UND["Pc"]) / UND["Pc"]
    # next order of the expansion in the slope (K / beta gamma)^2 = 4e-4: relative 1e-3 is ample
    assert t - t_drift == pytest.approx(E_over_P * L_mm * (UND["K"] / gamma_beta) ** 2 / 4, rel=1e-3)


@pytest.mark.parametrize("algorithm, order", [("analytic", 2), ("leapfrog", 2), ("rk4", 4)])
def test_undulator_orbit_closes_and_the_delay_converges_at_the_integrator_order(algorithm, order):
    t_ref, t_drift = undulator_reference()
    delay = t_ref - t_drift
    amplitude = 1000.0 * UND["K"] / (UND["Pc"] / ME) / (2 * math.pi / UND["lam"])  # [mm], 0.16
    errors = []
    for per_period in (5, 10, 20, 40):
        u = Quolvar.Undulator(UND["lam"], UND["K"], UND["periods"])
        u.set_odeint_algorithm(algorithm)
        u.set_odeint_epsabs(1e-3)
        u.set_nsteps(per_period * UND["periods"])
        x, xp, y, yp, t, Pc = track_one(u, ME, -1.0, UND["Pc"])
        # the orbit closes: a field sampled half a step behind the particle left x off by
        # K k h L / (2 gamma), 20 amplitudes at 10 steps per period
        assert abs(x) < 1e-4 * amplitude and abs(xp) < 1e-6
        assert Pc == pytest.approx(UND["Pc"], rel=1e-13)  # a magnetic field keeps the energy
        errors.append(t - t_ref)
    # order of the method, with margin for the next term (the rk4 error is still near 1e-6 of the delay)
    assert np.all(orders(errors) > order - 0.3), (errors, orders(errors))
    # at the undulator's default of 10 steps per period already within 5% of the delay
    assert abs(errors[1]) < 0.05 * delay


def test_undulator_defaults_give_the_delay_to_a_thousandth():
    t_ref, t_drift = undulator_reference()
    u = Quolvar.Undulator(UND["lam"], UND["K"], UND["periods"])
    x, xp, y, yp, t, Pc = track_one(u, ME, -1.0, UND["Pc"])
    assert u.get_nsteps() == 10 * UND["periods"] and u.get_odeint_algorithm() == "rk2"
    assert abs(t - t_ref) < 1e-3 * (t_ref - t_drift)  # adaptive rk2 to epsabs 1e-3 per step
    assert abs(x) < 1e-3  # [mm]
