"""Depth-dose: a 150 MeV proton beam stopping in a water phantom (the Bragg curve).

The phantom is a row of 1 mm water slabs, one Absorber each (stopping power, straggling and
scattering); the lattice samples the beam after every element, so each slab's exit has a row of
the transport table, taken after the slab's last kick. The energy the beam carries through a
depth is N mean_K (N real particles, their mean kinetic energy); what a slab takes out of it,
per proton and per mass thickness, is the dose per unit fluence of a broad beam [MeV cm^2/g].
Particles that stop in a slab leave its row and leave their last energy there.

The example compares
  - the entrance dose with the mean mass stopping power of the first slab from Bethe's formula
    (water: Z/A 0.55509, I = 79.7 eV; no density effect at these energies), and
  - the depth of the Bragg peak with the CSDA range integrated from the same formula (the peak
    lies a little before the end of the range: straggling spreads the ends of the tracks).
Matter here is electromagnetic only: no nuclear interactions, so the number of protons is kept
up to the peak (a real beam loses about 1 % per cm to nuclear reactions, and their secondaries
deposit dose elsewhere).

Writes depth_dose.png: dose per unit fluence against depth.
"""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

c = Quolvar.cvar
Quolvar.rng_set_seed(3)

mass, K0 = c.protonmass, 150.0             # [MeV]
Pc0 = np.sqrt((K0 + mass) ** 2 - mass**2)  # [MeV/c]
n, population = 2000, 2000.0               # macro-particles, real protons (one each)
slab, depth = 0.001, 0.18                  # [m] slab thickness, phantom depth
rho = 1.0                                  # [g/cm^3] water

X = np.zeros((n, 6))
X[:, 5] = Pc0
beam = Quolvar.Bunch6d(mass, population, 1.0, X)

phantom = Quolvar.Lattice()
for _ in range(round(depth / slab)):
    water = Quolvar.Absorber(slab, "water")
    water.set_cfx_nsteps(1)                # the slab's kicks: at its faces, half of it each
    phantom.append(water)
phantom.track(beam)
T = phantom.get_transport_table("%S %N %mean_K")
S, N, K = T[:, 0], T[:, 1], np.nan_to_num(T[:, 2])  # [m], real protons, [MeV] (NaN once none is left)
energy = N * K                             # [MeV] carried through each depth
dose = -np.diff(energy) / population / (100 * slab * rho)  # [MeV cm^2/g] per proton
z = 100 * (S[:-1] + S[1:]) / 2             # [cm] slab centres

# Bethe's mass stopping power of water and the CSDA range from it.
me, K_bethe, ZA, I = c.electronmass, 0.307075, 0.55509, 79.7e-6  # MeV cm^2/g, mol/g, MeV


def bethe(T):
    """-dE/dx / rho [MeV cm^2/g] of a proton of kinetic energy T [MeV] in water."""
    gamma = 1.0 + T / mass
    b2 = 1.0 - 1.0 / gamma**2
    bg2 = b2 * gamma**2
    Tmax = 2 * me * bg2 / (1 + 2 * gamma * me / mass + (me / mass) ** 2)
    return K_bethe * ZA / b2 * (0.5 * np.log(2 * me * bg2 * Tmax / I**2) - b2)


h = 100 * slab / 100                       # [cm] the first slab in 100 midpoint steps
T1 = K0
for _ in range(100):
    T1 -= h * rho * bethe(T1 - 0.5 * h * rho * bethe(T1))
entrance_bethe = (K0 - T1) / (100 * slab * rho)
# CSDA range: the integral of dT / S from 1 MeV to K0, plus the tabulated CSDA range of 1 MeV
# protons in water, 2.5e-3 cm (Bethe's formula without shell corrections fails below)
Tg = np.geomspace(1.0, K0, 4001)
range_cm = np.trapezoid(1.0 / (rho * bethe(Tg)), Tg) + 2.5e-3

peak = np.argmax(dose)
at_10_cm = np.argmin(np.abs(100 * S - 10.0))
print(f"entrance dose: {dose[0]:.3f} MeV cm^2/g tracked, {entrance_bethe:.3f} MeV cm^2/g from Bethe's formula")
print(f"Bragg peak at {z[peak]:.2f} cm, CSDA range {range_cm:.2f} cm from Bethe's formula; "
      f"peak / entrance {dose[peak] / dose[0]:.2f}")
print(f"protons left at {100 * S[at_10_cm]:.0f} cm: {N[at_10_cm] / population:.4f} of the beam "
      f"(no nuclear interactions)")
print(f"protons left at {100 * depth:.0f} cm: {N[-1] / population:.4f} of the beam")

fig, ax = plt.subplots(figsize=(6, 4))
ax.step(z, dose, where="mid")
ax.axvline(range_cm, color="C1", ls="--", label="CSDA range (Bethe)")
ax.set_xlabel("depth [cm]")
ax.set_ylabel("dose per unit fluence [MeV cm$^2$/g]")
ax.set_title(f"{K0:.0f} MeV protons in water")
ax.legend()
fig.tight_layout()
fig.savefig("depth_dose.png", dpi=100)
print("wrote depth_dose.png")
