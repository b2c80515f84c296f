"""Beam loading of a constant-impedance travelling-wave structure (30 cells, 2 pi / 3 at
2.99792458 GHz, vg = 0.02 c, Q = 10^4, R/Q = 5 kOhm/m).

A train of 1 pC bunches, one per RF period, induces the steady-state gradient
G(z) = -Q (R/Q) I (1 - exp(-alpha z)); the structure's wake, the response of the same gradient
equation to one charge, summed over the train gives its mean, and the transient gradient settles
to it once the structure is full. A bunch much shorter than the grid loses half the wake just
behind a charge, q W0 / 2 per metre with W0 = omega (R/Q) / (2 (1 - vg)) (the fundamental theorem
of beam loading). Writes beam_loading.png.
"""
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

c = Quolvar.cvar
f = 2.99792458e9  # [Hz]
bl = Quolvar.BeamLoading(30, f, 2 * math.pi / 3, np.array([1e4]), np.array([5e3]), np.array([0.02]))

# steady state for I = 1 pC x f, and the transient of a long train
I = 1e-12 * f  # [A]
bl.solve_pde_steady(I, 1.0)
G_steady = bl.get_G_steady()  # [V/m]
bl.solve_pde_transient(c.pC, f, 100000)
G = bl.get_G()  # [V/m] (z node, time node)
w = bl.get_wake_function()  # [V/(m pC)] at delays of dz
period = int(round(100.0 / bl.get_dt()))  # time nodes per RF period (100 mm/c)
wake_sum = 0.5 * w[0] + w[period::period].sum()  # [V/m] per pC, over the train
print(f"mean steady-state gradient {G_steady.mean() / 1e3:.3f} kV/m, wake summed over the train "
      f"{-wake_sum / 1e3:.3f} kV/m, transient once full {G[:, -1].mean() / 1e3:.3f} kV/m")  # 1 pC each

# a short Gaussian bunch of 1 nC: the mean force on its charge is q W0 / 2 per metre
n, sigma_t = 20000, 0.05  # [mm/c], dz = 6.7 mm
rng = np.random.default_rng(2)
X = np.zeros((n, 6))
X[:, 4] = rng.normal(0.0, sigma_t, n)
X[:, 5] = 250.0
bunch = Quolvar.Bunch6d(c.electronmass, c.nC, -1.0, X)
F, _ = Quolvar.CollectiveEffect.compute_force(bl, bunch, 0.0, 0.0)  # [MeV/m]
q = -1e3  # [pC]
W0 = w[0]
V = F[:, 2].mean() * 1e6 / 1.0  # [V/m] wake potential: F = -Q V / 1e6 with Q = -1 e
print(f"short bunch: mean wake potential {V / 1e6:.5f} MV/m, q W0 / 2 = {q * W0 / 2 / 1e6:.5f} MV/m")

z = np.arange(len(G_steady)) * bl.get_dt() / 1e3  # [m]
fig, (a, b, e) = plt.subplots(1, 3, figsize=(14, 4))
a.plot(z, G_steady / 1e3, label="steady state")
a.plot(z, G[:, -1] / 1e3, "--", label="transient, structure full")
a.plot(z, G[:, G.shape[1] // 3] / 1e3, ":", label="transient, a third of tfill")
a.set_xlabel("z [m]")
a.set_ylabel("beam-induced gradient [kV/m]")
a.legend()
# The wake oscillates at the RF frequency (a period of 100 mm/c): its first periods in full, and
# over the whole delay the envelope (the largest |w| of each period).
delay = np.arange(len(w)) * bl.get_dt()  # [mm/c]
first = delay <= 5 * 100.0
b.plot(delay[first], w[first])
b.set_xlabel("delay [mm/c]")
b.set_ylabel("wake [V/(m pC)]")
b.set_title("the first five RF periods")
periods = len(w) // period
envelope = np.abs(w[: periods * period]).reshape(periods, period).max(axis=1)
e.plot(delay[: periods * period : period], envelope)
e.set_xlabel("delay [mm/c]")
e.set_ylabel("wake amplitude [V/(m pC)]")
e.set_title("envelope over the fill")
fig.tight_layout()
fig.savefig("beam_loading.png", dpi=80)
print("wrote beam_loading.png")
