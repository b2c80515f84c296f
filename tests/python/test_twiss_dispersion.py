"""Twiss functions of a dispersive bunch: alpha, beta and gamma describe one ellipse, that of the
betatron coordinates u - D delta, u' - D' delta, in get_info, the info records and the transport
tables, for both bunch kinds."""
import pytest

import Quolvar as Q

BETA_X, ALPHA_X, D_X, DP_X = 3.0, -1.62, 2.11, 0.513   # [m], [1], [m], [1]
BETA_Y, ALPHA_Y, D_Y, DP_Y = 2.0, 0.7, -0.8, 0.2
N = 100_000


def twiss(cls, dispersive=True):
    t = cls()
    t.emitt_x, t.beta_x, t.alpha_x = 1.0, BETA_X, ALPHA_X   # [mm mrad], [m]
    t.emitt_y, t.beta_y, t.alpha_y = 1.0, BETA_Y, ALPHA_Y
    if dispersive:
        t.disp_x, t.disp_px, t.disp_y, t.disp_py = D_X, DP_X, D_Y, DP_Y
    return t


def s_bunch(dispersive=True):
    t = twiss(Q.Bunch6d_twiss, dispersive)
    t.sigma_t, t.sigma_pt = 1.0, 2.0   # [mm/c], [permille]
    return Q.Bunch6d_QR(Q.protonmass, 1e9, 1.0, 2000.0, t, N)


def t_bunch(dispersive=True):
    Q.rng_set_seed(7)
    t = twiss(Q.Bunch6dT_twiss, dispersive)
    t.sigma_z, t.sigma_pz = 1.0, 2.0   # [mm], [permille]
    return Q.Bunch6dT(Q.protonmass, 1e9, 1.0, 2000.0, t, N, 3.0)


# quasi-random rows: well within 1 %; pseudo-random rows of 1e5: a few 1/sqrt(N) ~ 0.3 %
@pytest.mark.parametrize("make, rel", [(s_bunch, 0.002), (t_bunch, 0.01)], ids=["Bunch6d", "Bunch6dT"])
@pytest.mark.parametrize("dispersive", [True, False], ids=["dispersion", "none"])
def test_a_bunch_drawn_from_twiss_functions_reads_them_back(make, rel, dispersive):
    i = make(dispersive).get_info()
    assert (i.alpha_x, i.beta_x) == (pytest.approx(ALPHA_X, rel=rel), pytest.approx(BETA_X, rel=rel))
    assert (i.alpha_y, i.beta_y) == (pytest.approx(ALPHA_Y, rel=rel), pytest.approx(BETA_Y, rel=rel))


def test_a_drift_carries_the_read_ellipse_as_one_ellipse():
    """Over a drift of length l the betatron ellipse goes to beta - 2 alpha l + gamma l^2 and
    alpha - gamma l with gamma = (1 + alpha^2) / beta; the transport table's first and last rows."""
    length = 1.5   # [m]
    lattice = Q.Lattice()
    lattice.append(Q.Drift(length))
    lattice.track(s_bunch())
    table = lattice.get_transport_table("%S %alpha_x %beta_x %alpha_y %beta_y")
    for row, (a0, b0) in ((1, (ALPHA_X, BETA_X)), (3, (ALPHA_Y, BETA_Y))):
        g0 = (1.0 + a0 * a0) / b0
        assert table[0, row] == pytest.approx(a0, rel=2e-3)   # quasi-random rows, as above
        assert table[-1, row] == pytest.approx(a0 - g0 * length, rel=2e-3)
        assert table[-1, row + 1] == pytest.approx(b0 - 2 * a0 * length + g0 * length ** 2, rel=2e-3)
