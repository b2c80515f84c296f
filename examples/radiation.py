"""Radiation: 5 GeV electrons through ten sector bends of 10 m radius (half a turn).

Each bend carries the incoherent synchrotron radiation effect with stochastic emission. The
electrons lose on average the classical radiated energy

    dE/ds = (2/3) r_e m c^2 gamma^4 / rho^2          (beta = 1),

and the randomness of the photon emission spreads their energies (quantum excitation):

    d<dE^2>/ds = (55 / (24 sqrt 3)) hbar c  r_e m c^2  gamma^7 / rho^3.

The energy lost over the line is a few parts in 10^4, so gamma is taken as constant. The example
compares the mean loss and the rms energy spread after every bend with both.

Writes radiation.png: mean energy loss and energy spread along the line.
"""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

c = Quolvar.cvar
Quolvar.rng_set_seed(11)

me, E0 = c.electronmass, 5000.0           # [MeV]
Pc = np.sqrt(E0**2 - me**2)               # [MeV/c]
rho, bends, n = 10.0, 10, 10000           # [m], -, electrons
angle = np.pi / bends                     # [rad] per bend
r_e, hbar_c = 2.8179403262e-15, 197.3269804e-15  # [m], [MeV m]

line = Quolvar.Lattice()
for _ in range(bends):
    bend = Quolvar.SBend(rho * angle, angle, -Pc)  # length [m], angle [rad], P/Q [MeV/c per e]
    bend.add_collective_effect(Quolvar.IncoherentSynchrotronRadiation(True))  # stochastic emission
    bend.set_cfx_nsteps(20)
    line.append(bend)

X = np.zeros((n, 6))
X[:, 5] = Pc
out = line.track(Quolvar.Bunch6d(me, 1e9, -1.0, X))
table = line.get_transport_table("%S %mean_E %sigma_E")  # one row after each bend
S, mean_E, sigma_E = table[:, 0], table[:, 1], table[:, 2]  # [m], [MeV], [MeV]

gamma = E0 / me
loss_per_m = 2.0 / 3.0 * r_e * me * gamma**4 / rho**2                                  # [MeV/m]
spread2_per_m = 55.0 / (24.0 * np.sqrt(3.0)) * hbar_c * r_e * me * gamma**7 / rho**3  # [MeV^2/m]
s = np.linspace(0.0, S[-1], 200)

print(f"mean energy loss over {S[-1]:.2f} m of bends: {E0 - mean_E[-1]:.4f} MeV tracked, "
      f"{loss_per_m * S[-1]:.4f} MeV radiated classically")
print(f"energy spread (rms): {sigma_E[-1]:.4f} MeV tracked, {np.sqrt(spread2_per_m * S[-1]):.4f} MeV "
      f"from quantum excitation")
print(f"{out.size()} of {n} electrons through")

fig, (a1, a2) = plt.subplots(1, 2, figsize=(10, 4))
a1.plot(s, loss_per_m * s, label="classical radiation")
a1.plot(S, E0 - mean_E, "o", label="tracked")
a1.set_xlabel("s [m]")
a1.set_ylabel("mean energy loss [MeV]")
a1.legend()
a2.plot(s, np.sqrt(spread2_per_m * s), label="quantum excitation")
a2.plot(S, sigma_E, "o", label="tracked")
a2.set_xlabel("s [m]")
a2.set_ylabel("rms energy spread [MeV]")
a2.legend()
fig.suptitle(f"5 GeV electrons, {bends} bends of {rho:.0f} m radius")
fig.tight_layout()
fig.savefig("radiation.png", dpi=120)
print("wrote radiation.png")
