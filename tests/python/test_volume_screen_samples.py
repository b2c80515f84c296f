"""A screen placed in a volume changes nothing of its transport-table samples: they fall at the
same times as without it (the chunks end where they end without screens), with the same values
for the fixed-step integrators, whose long chunks carry the screen; an adaptive driver's steps
follow the chunks' ends, its samples to its tolerance."""
import numpy as np
import pytest

import Quolvar

ME = Quolvar.cvar.electronmass


def samples(algorithm, tt_dt, screen):
    rng = np.random.default_rng(7)
    n = 50
    X = np.column_stack([rng.normal(0, 1, n), rng.normal(0, 0.01, n), rng.normal(0, 1, n),
                         rng.normal(0, 0.01, n), rng.normal(0, 1, n), 10.0 + rng.normal(0, 0.01, n)])
    v = Quolvar.Volume()
    field = Quolvar.ConstantField(0.5)
    field.set_static_Bfield(0.0, 0.0, 0.05)
    v.add_ref(field, 0.0, 0.0, 0.0)
    if screen:
        s = Quolvar.Screen()
        s.set_width(0.001)
        s.set_height(0.001)
        v.add_ref(s, 0.0, 0.0, 0.1)
    v.odeint_algorithm = algorithm
    v.dt_mm = 1.0
    v.tt_dt_mm = tt_dt
    v.t_max_mm = 400.0
    v.track(Quolvar.Bunch6dT(ME, 1.0, -1.0, X))
    return np.asarray(v.get_transport_table("%t %mean_X %sigma_X %N"))


# Sample intervals of 10 and 7 steps (neither a multiple of the short chunk of 4 steps a screen
# asks for: the samples were taken at 12, 20, 32, ... for 10).
@pytest.mark.parametrize("algorithm", ["leapfrog", "analytic", "rk4"])
@pytest.mark.parametrize("tt_dt", [10.0, 7.0])
def test_screen_keeps_the_samples(algorithm, tt_dt):
    without, with_screen = samples(algorithm, tt_dt, False), samples(algorithm, tt_dt, True)
    assert without.shape == with_screen.shape
    if algorithm == "rk4":
        assert np.allclose(without, with_screen, rtol=0.0, atol=1e-3)  # odeint_epsabs, 1e-3 mm a step
    else:
        assert np.array_equal(without, with_screen)
    t = without[:, 0]
    on_grid = np.abs(t / tt_dt - np.round(t / tt_dt)) < 1e-12
    assert np.all(on_grid | (t == 400.0))  # every sample on the grid, or at the time limit
