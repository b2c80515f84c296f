"""Wakefields of a Gaussian electron bunch: the short-range wake of an X-band structure and the
resistive wall of a copper pipe.

The longitudinal force along the bunch is the wake potential; its mean over the bunch is the
energy loss per metre, -Q q k, with k the loss factor of the wake for a Gaussian bunch (the wake
averaged over the separation of two particles). Writes wakefields.png: the wake functions and
the wake potential over the bunch profile.
"""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

c = Quolvar.cvar
rng = np.random.default_rng(1)

# 1 nC of 250 MeV/c electrons, sigma_t = 0.3 mm/c, 0.2 mm off axis in x
n, sigma_t, x0 = 200000, 0.3, 0.2  # [-], [mm/c], [mm]
X = np.zeros((n, 6))
X[:, 0] = x0
X[:, 4] = rng.normal(0.0, sigma_t, n)
X[:, 5] = 250.0
bunch = Quolvar.Bunch6d(c.electronmass, c.nC, -1.0, X)  # mass, number of electrons in 1 nC, charge [e]
q = -1e3  # [pC] the bunch charge

# The default 63 bins: each bin carries the wake averaged over it, so the bins need only resolve
# the bunch, not the wall wake's spike (s0 = 11 um, a tenth of a bin here).
structure = Quolvar.ShortRangeWakefield(0.004, 0.008, 0.0105)  # iris radius, gap, period [m]
pipe = Quolvar.ResistiveWallWake(0.004, "copper")               # radius [m], material

s = -np.linspace(0.0, 12 * sigma_t, 20001) / 1000  # [m] separations behind the source
density = np.exp(-(s / (sigma_t / 1000)) ** 2 / 4) / (2 * sigma_t / 1000 * np.sqrt(np.pi))

fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(11, 4))
for name, effect in [("X-band structure", structure), ("copper pipe, 4 mm", pipe)]:
    F, _ = Quolvar.CollectiveEffect.compute_force(effect, bunch, 0.0, 0.0)  # [MeV/m]
    w = np.array([effect.w_long(x) for x in s])                            # [V/(pC m)]
    w[0] *= 2  # the limit from behind: w(0) itself is the halved self-wake
    wt = np.array([effect.w_transv(x) for x in s])                         # [V/(pC m mm)]
    k = np.trapezoid(w * density, -s)                                      # [V/(pC m)]
    kT = np.trapezoid(wt * density, -s)
    print(f"{name}: mean longitudinal force {F[:, 2].mean():.6f} MeV/m, from the loss factor "
          f"{-(-1.0) * q * k * 1e-6:.6f} MeV/m")
    print(f"{name}: mean transverse force {F[:, 0].mean():.6g} MeV/m, from the kick factor "
          f"{-(-1.0) * q * x0 * kT * 1e-6:.6g} MeV/m")
    ax1.plot(-s * 1000, w, label=f"{name}, longitudinal")
    order = np.argsort(X[:, 4])
    ax2.plot(X[order, 4] / sigma_t, F[order, 2], label=name)
ax1.set_xlabel("distance behind the source [mm]")
ax1.set_ylabel("wake [V/(pC m)]")
ax1.legend()
ax2.set_xlabel(r"$t / \sigma_t$ (head on the left)")
ax2.set_ylabel("longitudinal force [MeV/m]")
ax2.legend()
fig.tight_layout()
fig.savefig("wakefields.png", dpi=120)
print("wrote wakefields.png")
