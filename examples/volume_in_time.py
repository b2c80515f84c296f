"""Tracking in time through a Volume.

An electron bunch of 10 MeV/c circles in a uniform magnetic field Bz = 0.1 T that fills a
volume; its centroid path, sampled into the volume's transport table, is a circle whose radius is
P / (c B). Then the same volume, with a 1 m drift placed in it, becomes one element of a lattice.
Writes volume_orbit.png and prints the numbers that the example check compares."""
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar as Q

ME = 0.51099895       # electron mass [MeV/c^2]
P0 = 10.0             # [MeV/c]
BZ = 0.1              # [T]
C_OVER_1E9 = 0.299792458

# a small bunch moving along +x in the plane z = 0 (X, Px, Y, Py, Z, Pz per row)
rng = np.random.default_rng(1)
rows = np.zeros((200, 6))
rows[:, 0] = rng.normal(0.0, 0.1, 200)
rows[:, 2] = rng.normal(0.0, 0.1, 200)
rows[:, 1] = P0 * (1.0 + rng.normal(0.0, 1e-4, 200))
bunch = Q.Bunch6dT(ME, 1e9, -1.0, rows)

volume = Q.Volume()
volume.set_static_Bfield(0.0, 0.0, BZ)

options = Q.TrackingOptions()
options.odeint_algorithm = "analytic"  # exact in a uniform field
options.dt_mm = 5.0                    # [mm/c]
period = 2.0 * math.pi * math.hypot(ME, P0) / (C_OVER_1E9 * BZ)  # [mm/c] one turn
options.t_max_mm = period
options.tt_dt_mm = 20.0                # a transport-table sample every 20 mm/c
volume.set_tt_nsteps(1)                # ... and one at the start
out = volume.track(bunch, options)

table = volume.get_transport_table("%mean_X %mean_Y")
x, y = table[:, 0], table[:, 1]
radius_tracking = 0.5 * (x.max() - x.min())
radius_theory = P0 / (C_OVER_1E9 * BZ)
print(f"radius from tracking = {radius_tracking:.3f} mm, from P/(cB) = {radius_theory:.3f} mm")
print(f"after one turn the centroid is {math.hypot(x[-1] - x[0], y[-1] - y[0]):.2e} mm from its start")

fig, ax = plt.subplots(figsize=(5, 5))
ax.plot(x, y, ".-")
ax.set_xlabel("X [mm]")
ax.set_ylabel("Y [mm]")
ax.set_aspect("equal")
ax.set_title("centroid in Bz = 0.1 T, one turn")
fig.savefig("volume_orbit.png", dpi=100)
print("wrote volume_orbit.png")

# a volume holding a 1 m drift is one element of a lattice
drift_volume = Q.Volume()
drift_volume.add_ref(Q.Drift(1.0), 0.0, 0.0, 0.0)
lattice = Q.Lattice()
lattice.append_ref(Q.Drift(0.5))
lattice.append_ref(drift_volume)
M = np.array([[1.0, 2.0, 0.0, 0.0, 0.0, 10.0, ME, -1.0]])
through = lattice.track(Q.Bunch6d(M))
print(f"through the lattice: S = {through.get_S():.3f} m, x = {through.get_phase_space('%x')[0, 0]:.6f} mm")
