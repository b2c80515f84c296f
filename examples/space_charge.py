"""Space charge: a long proton bunch expanding in a drift, against the rms envelope equation.

A bunch of 10 MeV protons, 0.2 m long with a flat line density and a round Gaussian cross
section (sigma 1 mm, parallel, rms emittance 1 mm mrad), drifts 2 m. In the middle of a bunch
much longer than wide, every slice sees the field of a long beam of the same line density
lambda, and its rms size follows the envelope equation

    sigma'' = K / (4 sigma) + eps^2 / sigma^3,   K = 2 lambda r_p / (beta^2 gamma^3),

with r_p the classical proton radius and K the generalized perveance. The example tracks the
bunch with space-charge kicks from the default particle-in-cell engine, measures the rms size
of the middle half of the bunch along the drift, and compares it with the envelope equation
integrated from the same start, and with the growth from the emittance alone.

Writes space_charge.png: the rms size along the drift, tracked and from the envelope equation.
"""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

c = Quolvar.cvar
rng = np.random.default_rng(2)

K_kin, mass = 10.0, c.protonmass                     # [MeV]
Pc = np.sqrt((K_kin + mass) ** 2 - mass**2)         # [MeV/c]
gamma = (K_kin + mass) / mass
beta = Pc / (K_kin + mass)
n, length, N = 40000, 0.2, 3e9                      # macro particles, bunch length [m], protons
sigma0, eps = 1.0, 1.0                              # [mm], rms emittance [mm mrad]
L_drift, kicks = 2.0, 40                            # [m], space-charge kicks in the drift

X = np.zeros((n, 6))
X[:, 0], X[:, 2] = rng.normal(0.0, sigma0, n), rng.normal(0.0, sigma0, n)
X[:, 1], X[:, 3] = rng.normal(0.0, eps / sigma0, n), rng.normal(0.0, eps / sigma0, n)
X[:, 4] = rng.uniform(-0.5, 0.5, n) * length * 1e3 / beta  # arrival time [mm/c] of a 0.2 m bunch
X[:, 5] = Pc
bunch = Quolvar.Bunch6d(mass, N, 1.0, X)

samples = 10  # the middle slice is measured after each of 10 drifts of 0.2 m


def middle_sigma(b, t_half):
    """rms size [mm] and its slope <x x'>/sigma [mrad] of the particles of the middle half."""
    P = b.get_phase_space("%x %xp %y %yp %t")
    mid = np.abs(P[:, 4] - np.mean(P[:, 4])) < t_half  # arrival times about the bunch centre
    x, xp, y, yp = (P[mid, k] for k in range(4))
    s2 = 0.5 * (np.var(x) + np.var(y))
    sxp = 0.5 * (np.mean((x - x.mean()) * (xp - xp.mean())) + np.mean((y - y.mean()) * (yp - yp.mean())))
    return np.sqrt(s2), sxp / np.sqrt(s2)


t_half = 0.25 * length * 1e3 / beta  # [mm/c] the middle half
start = middle_sigma(bunch, t_half)
S, tracked = [0.0], [start[0]]
b = bunch
for i in range(samples):
    part = Quolvar.Lattice()
    drift = Quolvar.Drift(L_drift / samples)
    drift.set_sc_nsteps(kicks // samples)  # kicks of the default engine, Quolvar.cvar.SC_engine
    part.append(drift)
    b = part.track(b)
    S.append((i + 1) * L_drift / samples)
    tracked.append(middle_sigma(b, t_half)[0])

# The envelope equation from the measured start, by a fine RK4 in metres.
r_p = 1.53469857e-18                                  # classical proton radius [m]
lam = N / length                                      # protons per metre
K = 2.0 * lam * r_p / (beta**2 * gamma**3)            # generalized perveance
eps_m = eps * 1e-6                                    # [m rad]


def envelope(K, sigma, slope, L, steps=2000):
    h, y = L / steps, np.array([sigma, slope])
    f = lambda y: np.array([y[1], K / (4.0 * y[0]) + eps_m**2 / y[0] ** 3])
    out = [y[0]]
    for _ in range(steps):
        k1 = f(y)
        k2 = f(y + 0.5 * h * k1)
        k3 = f(y + 0.5 * h * k2)
        k4 = f(y + h * k3)
        y = y + h / 6.0 * (k1 + 2 * k2 + 2 * k3 + k4)
        out.append(y[0])
    return np.linspace(0.0, L, steps + 1), np.array(out) * 1e3


s_env, with_sc = envelope(K, start[0] * 1e-3, start[1] * 1e-3, L_drift)
_, without_sc = envelope(0.0, start[0] * 1e-3, start[1] * 1e-3, L_drift)
print(f"generalized perveance K = {K:.4e}")
print(f"rms size of the middle half after {L_drift:.1f} m: {tracked[-1]:.4f} mm tracked, "
      f"{with_sc[-1]:.4f} mm from the envelope equation, {without_sc[-1]:.4f} mm without space charge")
growth = (tracked[-1] - without_sc[-1]) / (with_sc[-1] - without_sc[-1])
print(f"space-charge growth: {100 * growth:.1f} % of the envelope equation's")

fig, ax = plt.subplots(figsize=(6, 4))
ax.plot(s_env, with_sc, label="envelope equation")
ax.plot(s_env, without_sc, "--", label="emittance alone")
ax.plot(S, tracked, "o", label="tracked (middle half of the bunch)")
ax.set_xlabel("s [m]")
ax.set_ylabel(r"rms size $\sigma$ [mm]")
ax.set_title("10 MeV protons, 3e9 in 0.2 m")
ax.legend()
fig.tight_layout()
fig.savefig("space_charge.png", dpi=120)
print("wrote space_charge.png")
