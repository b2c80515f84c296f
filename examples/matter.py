"""Matter: a 200 MeV proton beam through 2 cm of water.

The absorber slows the protons (stopping power), spreads their energies (straggling) and
scatters them (multiple Coulomb scattering). The example compares
  - the mean energy lost with the Bethe formula integrated through the slab (water: Z/A 0.55509,
    density 1 g/cm^3, mean excitation energy 79.7 eV, as the library's table gives them), and
  - the projected scattering angle (the Gaussian width of its central 98 %) with Highland's formula
        theta0 = 13.6 MeV / (beta c p) sqrt(x/X0) (1 + 0.038 ln(x/(X0 beta^2))),  X0 = 36.08 cm,
    which holds to about 11 % (its own stated accuracy).

Writes matter.png: the energy spectrum after the slab and the angular distribution with
Highland's Gaussian.
"""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

c = Quolvar.cvar
Quolvar.rng_set_seed(7)

mass, K0 = c.protonmass, 200.0             # [MeV]
Pc0 = np.sqrt((K0 + mass) ** 2 - mass**2)  # [MeV/c]
L, n = 0.02, 20000                         # [m] water, protons

X = np.zeros((n, 6))
X[:, 5] = Pc0
beam = Quolvar.Bunch6d(mass, 1e9, 1.0, X)

water = Quolvar.Absorber(L, "water")
water.set_cfx_nsteps(20)                   # kicks of the three effects through the slab
line = Quolvar.Lattice()
line.append(water)
out = line.track(beam)
P = out.get_phase_space("%K %xp %yp")
K, xp, yp = P[:, 0], P[:, 1], P[:, 2]     # [MeV], [mrad], [mrad]

# Bethe's mean energy loss, integrated through the slab in fine steps (the density effect, which
# the library includes, is zero in water below beta gamma = 10^0.24; these protons have 0.68).
me, K_bethe, ZA, rho, I = c.electronmass, 0.307075, 0.55509, 1.0, 79.7e-6  # MeV cm^2/g, -, g/cm^3, MeV


def bethe(T):
    """-dE/dx [MeV/cm] of a proton of kinetic energy T [MeV] in water."""
    gamma = 1.0 + T / mass
    b2 = 1.0 - 1.0 / gamma**2
    bg2 = b2 * gamma**2
    Tmax = 2 * me * bg2 / (1 + 2 * gamma * me / mass + (me / mass) ** 2)
    return K_bethe * ZA * rho / b2 * (0.5 * np.log(2 * me * bg2 * Tmax / I**2) - b2)


T, steps = K0, 2000
for _ in range(steps):                     # midpoint rule over 2 cm
    h = 100 * L / steps                    # [cm]
    T -= h * bethe(T - 0.5 * h * bethe(T))
loss_bethe = K0 - T

beta_p = Pc0**2 / (K0 + mass)              # beta c p at the entrance [MeV]
t = L / 0.3608                             # thickness in radiation lengths
theta0 = 13.6 / beta_p * np.sqrt(t) * (1 + 0.038 * np.log(t / (Pc0 / (K0 + mass)) ** 2)) * 1e3  # [mrad]
# Highland's theta0 is the width of the Gaussian that fits the central 98 % of the projected
# angles; the rms of all angles is larger by the single-scattering tail. The rms of the central
# 98 % of a Gaussian is 0.9345 of its width.
angles = np.concatenate([xp, yp])
lo, hi = np.quantile(angles, [0.01, 0.99])
width = angles[(angles >= lo) & (angles <= hi)].std() / 0.9345

print(f"mean energy loss in {100 * L:.0f} cm of water: {K0 - K.mean():.3f} MeV tracked, "
      f"{loss_bethe:.3f} MeV from Bethe's formula")
print(f"energy spread (rms) after the slab: {K.std():.3f} MeV")
print(f"scattering angle, Gaussian width of the central 98 %: {width:.3f} mrad tracked, "
      f"{theta0:.3f} mrad from Highland's formula")
print(f"{out.size()} of {n} protons through")

fig, (a1, a2) = plt.subplots(1, 2, figsize=(10, 4))
a1.hist(K, bins=80, histtype="step", lw=1.5)
a1.axvline(K0 - loss_bethe, color="C1", ls="--", label="Bethe: mean energy")
a1.set_xlabel("kinetic energy after the slab [MeV]")
a1.set_ylabel("protons per bin")
a1.legend()
angles = np.concatenate([xp, yp])
a2.hist(angles, bins=100, range=(-5 * theta0, 5 * theta0), density=True, histtype="step", lw=1.5,
        label="tracked (x' and y')")
u = np.linspace(-5 * theta0, 5 * theta0, 400)
a2.plot(u, np.exp(-0.5 * (u / theta0) ** 2) / (np.sqrt(2 * np.pi) * theta0), "--",
        label=f"Highland, $\\theta_0$ = {theta0:.2f} mrad")
a2.set_yscale("log")
a2.set_ylim(1e-4 / theta0, 1.0 / theta0)
a2.set_xlabel("angle [mrad]")
a2.set_ylabel("density [1/mrad]")
a2.legend(fontsize=8, loc="upper right")
fig.suptitle("200 MeV protons through 2 cm of water")
fig.tight_layout()
fig.savefig("matter.png", dpi=120)
print("wrote matter.png")
