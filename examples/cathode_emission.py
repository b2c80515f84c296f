"""Electrons emitted from a cathode into a uniform accelerating gap, tracked in time in a volume.

A cathode generator (Bunch6dT_Generator with cathode = True) draws 2000 electrons on a disk of
0.5 mm radius, emitted over a flat-top pulse of 10 ps with a thermal spread of a fraction of an eV.
Each electron starts at its own emission time t0 on the cathode plane z = 0 and is pushed through
a 50 mm gap of uniform field E = 20 MV/m (a ConstantField placed in a Volume, integrated with the
"analytic" pusher, exact in uniform fields) to the exit plane, where the volume records it.

Checks against the physics of a uniform field, particle by particle:
- energy: the kinetic energy at the exit is the starting one plus e E d = 1 MeV;
- time: the force on the longitudinal momentum is constant, so the flight time is
  (pz at the exit - pz at emission) / (e E), with pz at the exit from the energy and the
  (unchanged) transverse momentum;
- the bunch leaves as long as it was emitted: the exit times are the emission times shifted by
  the flight time of each electron.

Writes cathode_emission.png: the flight times against the momenta at emission, and the kinetic
energies at the exit.
"""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

E_gap, d = 20.0, 0.05       # [MV/m], [m]: the field and the length of the gap
m = Quolvar.cvar.electronmass  # [MeV/c^2]

g = Quolvar.Bunch6dT_Generator()
g.species = "electron"
g.cathode = True
g.q_total = 1e-6                      # [nC]: a probe charge, no space charge to speak of
g.dist_z = "uniform"                  # the emission times: a flat-top pulse
g.lt = 0.005                          # [ns] half width: 10 ps in all
g.dist_x = "radial-uniform"           # a disk on the cathode
g.lx = 0.5                            # [mm] its radius
g.sig_px = g.sig_py = 1e-3            # [keV/c] thermal transverse momenta
g.ref_ekin = 0.5e-6                   # [MeV] 0.5 eV
g.sig_ekin = 1e-4                     # [keV] 0.1 eV
cathode = Quolvar.Bunch6dT(g, 2000)
start = cathode.get_phase_space("%id %t0 %Px %Py %Pz %K")   # t0 [mm/c], momenta [MeV/c], K [MeV]

gap = Quolvar.ConstantField(d)
gap.set_static_Efield(0.0, 0.0, -E_gap * 1e6)   # [V/m]; -z pushes electrons towards +z
volume = Quolvar.Volume()
volume.add_ref(gap, 0.0, 0.0, 0.0)              # its entrance on the cathode plane [m]
volume.set_s1(d)                                # the exit plane [m]
volume.odeint_algorithm = "analytic"
volume.dt_mm = 1.0                              # [mm/c]
volume.track(cathode)
exit_ = volume.get_bunch_at_s1().get_phase_space("%id %t %Px %Py %Pz %K")

# match the particles by id
order = np.argsort(exit_[:, 0])
exit_ = exit_[order]
start = start[np.argsort(start[:, 0])]
assert np.array_equal(exit_[:, 0], start[:, 0])
t0, px, py, pz0, K0 = start[:, 1:].T
t1, pz1, K1 = exit_[:, 1], exit_[:, 4], exit_[:, 5]

gain = E_gap * d                                 # [MeV] e E d
force = E_gap * 1e-3                             # [MeV/mm]: dpz/d(ct) of an electron
E1 = m + K0 + gain                               # total energy at the exit [MeV]
pz1_expected = np.sqrt(E1**2 - m**2 - px**2 - py**2)
flight = (pz1_expected - pz0) / force            # [mm/c]
energy_error = np.max(np.abs(K1 - (K0 + gain)))
time_error = np.max(np.abs(t1 - (t0 + flight)))

print(f"{len(exit_)} of {len(start)} electrons reached the exit plane")
print(f"kinetic energy at the exit: {K1.mean():.6f} MeV (e E d = {gain:.6f} MeV), "
      f"largest deviation {energy_error:.2e} MeV")
print(f"flight time {flight.mean():.4f} mm/c ({flight.mean() / Quolvar.cvar.ps:.3f} ps), "
      f"largest deviation of the exit times {time_error:.2e} mm/c")
print(f"emitted over {(t0.max() - t0.min()) / Quolvar.cvar.ps:.3f} ps, "
      f"out over {(t1.max() - t1.min()) / Quolvar.cvar.ps:.3f} ps")

fig, (a, b) = plt.subplots(1, 2, figsize=(10, 4))
a.plot(pz0 * 1e3, (t1 - t0) / Quolvar.cvar.ps, ".", ms=3, label="tracked")
a.plot(pz0 * 1e3, flight / Quolvar.cvar.ps, "k+", ms=4, label="uniform-field motion")
a.set_xlabel("longitudinal momentum at emission [keV/c]")
a.set_ylabel("flight time through the gap [ps]")
a.legend(fontsize=8)
b.hist((K1 - gain) * 1e6, bins=40)
b.set_xlabel("kinetic energy at the exit - e E d [eV]")
b.set_ylabel("electrons")
fig.suptitle("electrons from a cathode through a 20 MV/m, 50 mm gap")
fig.tight_layout()
fig.savefig("cathode_emission.png", dpi=120)
print("wrote cathode_emission.png")
