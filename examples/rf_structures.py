"""RF structures: an ultra-relativistic electron through a standing-wave structure of three pi-mode
cells and through a travelling-wave structure described by its Q, R/Q and group velocity, each
phased automatically by the lattice; the energy gains against their closed forms, and the filling
of the travelling-wave structure by a power pulse (rf_structures_filling.png)."""
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

C = 299792458.0        # [m/s]
ME = 0.51099895        # [MeV/c^2]
PC = 1e5               # [MeV/c] ultra-relativistic: beta = 1 - 1.3e-11


def gain_through(element):
    """Energy gain [MeV] of one electron on crest (the lattice phases the element on it)."""
    lattice = Quolvar.Lattice()
    lattice.append_ref(element)
    bunch = Quolvar.Bunch6d(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, PC]]))
    return lattice.track(bunch).get_phase_space()[0, 5] - PC


# Standing wave, pi mode: Ez = a1 sin(pi z / L) cos(omega t) with L = lambda / 2; on crest the
# electron gains a1 N L / 2.
f_sw, a1, cells = 1.3e9, 20e6, 3  # [Hz], [V/m]
L = C / f_sw / 2.0                # [m]
sw = Quolvar.SW_Structure(a1, f_sw, L, cells)
sw.set_odeint_epsabs(1e-8)
print(f"standing wave, {cells} pi-mode cells: gain {gain_through(sw):.4f} MeV, "
      f"a1 N L / 2 = {a1 * cells * L / 2 / 1e6:.4f} MeV")

# Travelling wave from its profiles: constant Q, R/Q and beta_g give the field
# A exp(-alpha z) with A = sqrt(omega P R/Q / v_g), alpha = omega / (2 Q v_g).
f_tw, phase_advance, n_cells = 3e9, 2.0 * math.pi / 3.0, 10
Q, RQ, beta_g, P = 1e4, 5000.0, 0.01, 10e6  # [-], [Ohm/m], [-], [W]
steady = Quolvar.TW_Field(P, np.array([Q]), np.array([RQ]), np.array([beta_g]), f_tw, phase_advance, n_cells)
steady.set_odeint_epsabs(1e-8)
length = steady.get_length()  # [m]
w, vg = 2.0 * math.pi * f_tw, beta_g * C
A, alpha = math.sqrt(w * P * RQ / vg), w / (2.0 * Q * vg)
expected = A * (1.0 - math.exp(-alpha * length)) / alpha / 1e6
print(f"travelling wave, {n_cells} cells: gain {gain_through(steady):.4f} MeV, "
      f"A (1 - exp(-alpha L)) / alpha = {expected:.4f} MeV")

# The same structure filled by a pulse of 200 samples 1000 mm/c apart (0.67 us): the envelope
# front moves at v_g (filling time L / v_g = 33 m/c) and leaves the steady profile behind it.
dt = 1000.0  # [mm/c]
transient = Quolvar.TW_Field(np.full(200, P), dt, 0.0, np.array([Q]), np.array([RQ]), np.array([beta_g]),
                             f_tw, phase_advance, n_cells)
transient.set_t0(0.0)
z = np.linspace(0.0, 0.999 * length * 1e3, 400)  # [mm], inside the structure
fig, ax = plt.subplots(figsize=(7, 4))
for tau in (10000.0, 20000.0, 30000.0, 60000.0):  # [mm/c]
    Ez = [abs(transient.get_field_complex(0.0, 0.0, zz, tau)[0][2]) / 1e6 for zz in z]
    ax.plot(z, Ez, label=f"c t = {tau / 1e3:.0f} m")
ax.plot(z, A * np.exp(-alpha * z / 1e3) / 1e6, "k--", label="steady")
ax.set_xlabel("z [mm]")
ax.set_ylabel("|Ez| [MV/m]")
ax.legend()
fig.tight_layout()
fig.savefig("rf_structures_filling.png", dpi=100)
print("wrote rf_structures_filling.png")
front = beta_g * 20000.0  # [mm]
behind = abs(transient.get_field_complex(0.0, 0.0, front - 50.0, 20000.0)[0][2]) / 1e6
ahead = abs(transient.get_field_complex(0.0, 0.0, front + 50.0, 20000.0)[0][2]) / 1e6
print(f"filling front at c t = 20 m: z = {front:.0f} mm; |Ez| 50 mm behind it {behind:.4f} MV/m "
      f"(steady {A * math.exp(-alpha * (front - 50.0) / 1e3) / 1e6:.4f} MV/m), 50 mm ahead {ahead:.4f} MV/m")
