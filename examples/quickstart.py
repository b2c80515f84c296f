"""First steps with Quolvar: the module's constants, unit factors, threads and random engine.

Run with `make demo`. Writes quickstart.png: the relativistic velocity of electrons, muons
and protons against their kinetic energy, computed from the library's particle masses.
"""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

c = Quolvar.cvar
print(f"Quolvar {c.version}: {c.number_of_threads} of {c.max_number_of_threads} threads")
print(f"1 ns = {c.ns} mm/c, 1 nC = {c.nC:.6e} e, c = {c.clight} m/s")

Quolvar.rng_set("mt19937")
Quolvar.rng_set_seed(12345)
print(f"random engine: {Quolvar.rng_get()}")

K = np.logspace(-3, 4, 400)  # kinetic energy [MeV]
fig, ax = plt.subplots(figsize=(6, 4))
for name, mass in [("electron", c.electronmass), ("muon", c.muonmass), ("proton", c.protonmass)]:
    gamma = 1.0 + K / mass
    beta = np.sqrt(1.0 - 1.0 / gamma**2)
    ax.semilogx(K, beta, label=f"{name} ({mass:.4g} MeV/c$^2$)")
ax.set_xlabel("kinetic energy [MeV]")
ax.set_ylabel(r"$\beta = v/c$")
ax.legend()
ax.grid(True, which="both", alpha=0.3)
fig.tight_layout()
fig.savefig("quickstart.png", dpi=120)
print("wrote quickstart.png")
