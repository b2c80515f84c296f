// A pulsed laser crossing the beam. The element has no field of its own: tracking carries each
// bunch through the element's length and, while a bunch overlaps a laser pulse, lets every
// charged particle scatter laser photons (Thomson or Klein-Nishina scattering). The particle
// recoils, and each forward scattered photon becomes a photon macro-particle (mass 0, charge 0)
// appended to the bunch at the element's exit.
//
// The pulse: Gaussian (pulse_length > 0, rms duration) or flat-top (pulse_length < 0, half
// duration) in time; across, each axis on its own Gaussian (Rx or Ry > 0, rms radius at the
// waist) or flat-top (negative radius, half width). The waist lies at `position`; away from it the
// spot grows over the Rayleigh lengths zR = pi R^2 / (M2 wavelength) with the distance from the
// focal plane. A train of pulses repeats at rep_frequency.
//
// A particle of velocity beta meets the pulse's photons (density n_gamma, local direction k) at
// the rate sigma n_gamma c (1 - beta.k): the number of scatterings is the integral of that rate
// along its path, within the element when it has a length (a laser of length 0 stands for the
// whole overlap of the pulse with the bunch around its interaction point). The stretch of path
// where some particle meets the pulse is cut into slices (at least nsteps, made odd, and as many
// as resolve the pulse as the particles see it); in each slice a particle either scatters at
// random (mean free path shorter than the slice, or weighted mode off) or emits
// min_number_of_gammas_per_slice weighted photons that share its mean number of scatterings in
// the slice (weighted mode). A flat-top edge within a slice counts with the share of the slice
// inside it.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "StaticVector.hh"
#include "TimeDependent_Field.hh"

#ifndef SWIG
#include "ComptonScattering.hh"
#endif

/// Pulsed laser crossing the beam: charged particles scatter its photons (Thomson or Klein-Nishina), recoil, and the scattered photons become photon macro-particles appended to the bunch. It acts in a lattice only (in a volume it is empty space); a laser of length 0 takes the whole overlap of the pulse with the bunch, one with a length only what lies inside it. nsteps is the least number of slices: a smaller one is raised to the count that resolves the pulse. Each particle draws from a random stream of its own, keyed by the call and the particle (its id; among particles sharing an id, its place among them), so that losing, removing or reordering other particles leaves its draws as they were.
class LaserBeam : public TimeDependent_Field {
public:
  /// Time [mm/c] when the first pulse's centre passes the interaction point; NaN: timed on the next bunch.
  double tLaser_IP = std::numeric_limits<double>::quiet_NaN();  // [mm/c] the first pulse's centre passes `position`; NaN: timed on the next bunch
  /// Element length [m].
  double length = 0.0;        // [m] element length
  /// Energy of one pulse [mJ].
  double pulse_energy = 28.0; // [mJ] energy of one pulse
  /// Pulse duration [ps]: > 0 rms (Gaussian), < 0 half duration (flat-top), 0 no interaction.
  double pulse_length = 5.0;  // [ps] > 0: rms duration (Gaussian); < 0: half duration (flat-top); 0: no interaction
  /// Laser wavelength [nm].
  double wavelength = 1030.0; // [nm]
  /// Interaction point from the entrance [m] (set it with set_position).
  StaticVector<3> position = StaticVector<3>(0.0, 0.0, 0.0);        // [m] interaction point from the entrance
  /// Propagation direction of the light, any length [1] (set it with set_direction).
  StaticVector<3> direction = StaticVector<3>(-30.0, 0.0, -1000.0); // propagation direction, any length
  /// Rms spot radius at the waist along e1 [mm] (< 0: flat-top half width; 0: off). e1 = y x n normalised (x for light along +-y), e2 = n x e1: for light along -z, e1 = -x and e2 = y.
  mutable double Rx = std::numeric_limits<double>::quiet_NaN();  // [mm] rms spot radius along e1 (< 0: flat-top half width; 0: off)
  /// Rms spot radius at the waist along e2 [mm] (< 0: flat-top half width; 0: off).
  mutable double Ry = std::numeric_limits<double>::quiet_NaN();  // [mm] the same along e2
  /// Spot radius of a round beam [mm] (used when Rx and Ry are not set).
  double R = std::numeric_limits<double>::quiet_NaN();           // [mm] spot radius of a round beam
  /// Beam-quality factor along e1 [1].
  mutable double M2x = std::numeric_limits<double>::quiet_NaN(); // beam-quality factor along e1
  /// Beam-quality factor along e2 [1].
  mutable double M2y = std::numeric_limits<double>::quiet_NaN(); // beam-quality factor along e2
  /// Beam-quality factor of a round beam [1].
  double M2 = 1.0;                                               // beam-quality factor of a round beam
  /// Linear polarisation of the light, in [-1, 1] [1]; NaN: unpolarised.
  double P = std::numeric_limits<double>::quiet_NaN();         // linear polarisation of the light, in [-1, 1]; NaN: unpolarised
  /// Helicity of the particles [1]; NaN: unpolarised.
  double lambda_e = std::numeric_limits<double>::quiet_NaN();  // helicity of the particles; NaN: unpolarised
  /// Repetition frequency of the pulse train [Hz]; 0: one pulse.
  double rep_frequency = 0.0;  // [Hz] repetition frequency of the pulse train; 0: one pulse
  /// Number of pulses of the train (when rep_frequency is not 0).
  size_t number_of_pulses = 1; // pulses of the train (when rep_frequency is not 0)
  /// Weighted photon samples per particle and slice; 0: always scatter at random.
  size_t min_number_of_gammas_per_slice = 1;  // weighted samples per particle and slice; 0: always at random
  /// Photon macro-particles standing for fewer real photons than Nmin [1] are not created.
  double Nmin = 0.0;  // photon macro-particles standing for fewer real photons are not created

  /// Laser interaction region of length [m].
  explicit LaserBeam(double length);  // [m]
  /// Laser interaction region of zero length.
  LaserBeam();

  // Fill the missing one of (Rx, Ry) from the other, both from R when neither is set; false,
  // with a message, when there is no radius at all. check_M2 does the same for M2x, M2y, M2.
  /// Fills the missing one of Rx, Ry from the other (both from R when neither is set); False, with a message, when no radius is set.
  bool check_R() const;
  /// Fills the missing one of M2x, M2y from the other (both from M2 when neither is set); False when none is set.
  bool check_M2() const;

  /// Beam-quality factor of a round beam [1].
  double get_M2() const { return M2; }
  /// Beam-quality factor along e1 [1].
  double get_M2x() const { return M2x; }
  /// Beam-quality factor along e2 [1].
  double get_M2y() const { return M2y; }
  /// Sets the beam-quality factor of a round beam [1].
  void set_M2(double m2) { M2 = m2; }
  /// Sets the beam-quality factor along e1 [1].
  void set_M2x(double m2) { M2x = m2; }
  /// Sets the beam-quality factor along e2 [1].
  void set_M2y(double m2) { M2y = m2; }

  // Rayleigh lengths [mm] from the radii, quality factors and the wavelength; the setters [mm]
  // set the quality factor that gives the requested length.
  /// Rayleigh length of a round beam [mm].
  double get_zR() const;
  /// Rayleigh length along e1 [mm].
  double get_zRx() const;
  /// Rayleigh length along e2 [mm].
  double get_zRy() const;
  /// Sets the Rayleigh length of a round beam [mm] (through the quality factor M2).
  void set_zR(double zR);
  /// Sets the Rayleigh length along e1 [mm] (through M2x).
  void set_zRx(double zRx);
  /// Sets the Rayleigh length along e2 [mm] (through M2y).
  void set_zRy(double zRy);

  /// z of the interaction point from the entrance [m].
  double get_position() const { return position[2]; }  // [m] z of the interaction point
  /// Puts the interaction point on the axis at z [m] from the entrance.
  void set_position(double z) { position = StaticVector<3>(0.0, 0.0, z); }  // [m]
  /// Propagation direction of the light [1].
  StaticVector<3> get_direction() const { return direction; }
  /// Sets the propagation direction of the light (x, y, z), any length [1]; a direction that is not
  /// finite or of zero length is refused with an error line (ValueError in Python), the direction kept.
  void set_direction(double x, double y, double z);

  // Backward tracking is refused (message, empty table, beam unchanged).
  using TimeDependent_Field::track_beam;
  TransportTable track_beam(Beam &beam, bool backward, const MediumContext &medium) override;
  void accept_(Visitor &v) override { v.visit(static_cast<TimeDependent_Field *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const TimeDependent_Field *>(this)); }
  ~LaserBeam() override = default;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return length; }  // [m]
  /// Sets the element length [m].
  void set_length(double L) override { length = L; }       // [m]
  // Also forgets the pulse timing: the next bunch times the pulse again.
  /// Clears the reference time and the pulse timing: the next bunch times the pulse again.
  void unset_t0() override;

#ifndef SWIG
  // Quantities of one tracking call, derived from the members.
  struct Pulse_Setup {
    Vector3d n;             // unit propagation direction
    Vector3d e1, e2;        // transverse unit axes of Rx and Ry: e1 = y x n (x when n is along y), e2 = n x e1
    Vector3d position_mm;   // [mm] the waist, where the pulse centre is at tLaser_IP
    double sigma_z;         // [mm] c |pulse_length|
    double zRx, zRy;        // [mm] Rayleigh lengths
    double E_gamma;         // [eV] photon energy
    double N_gamma;         // photons per pulse
    double length;          // [m] element length
  };

  // The stretch [z_a, z_b] [mm from the entrance] over which some particle of a bunch meets one
  // pulse (inside the element when it has a length), and the longest slice [mm] that resolves the
  // pulse as the fastest-changing particle sees it.
  struct Window {
    double z_a, z_b;  // [mm]
    double h_max;     // [mm]
  };
  // False when no charged particle of the bunch meets the pulse of time t_p [mm/c] (inside the
  // element when it has a length).
  bool interaction_window(const Bunch6d &bunch, const Pulse_Setup &setup, double t_p, Window &w) const;
  Pulse_Setup get_pulse_setup() const;

  // Per block of particles, for one slice of the passage of one pulse through one bunch.
  struct Thread_State {
    std::vector<Particle> photons;  // created by this state's particles, in order
    ComptonSampler sampler;
    bool polarised_dropped = false;
    Thread_State() : sampler(0) {}  // each particle then draws from its own stream
  };

  // One slice of the interaction window for the particles lo ... hi-1 of the bunch, each drawing
  // from its stream of the slice's call (its key among `keys`): pulse time t_p [mm/c], slice
  // start S [m] from the entrance, slice length dz [mm]. Every good particle ends the slice
  // drifted over it.
  void track_slice(Thread_State &state, Bunch6d &bunch, size_t lo, size_t hi, const Quolvar::RandomCall &draws,
                   const Quolvar::ParticleKeys &keys, const Pulse_Setup &setup, double t_p, double S,
                   double dz) const;

  // Slices of one pulse passage over a window of `width` [mm] that slices no longer than h_max
  // [mm] resolve: the recommended count ceil(width / h_max) made odd (an info line names it) for
  // nsteps <= 0; otherwise nsteps made odd, raised to the recommended count (with a warning) when
  // it is smaller.
  size_t number_of_slices(double width, double h_max) const;

private:
  // One pulse through the bunch, whose particles stand at z_now [mm] from the entrance: drifts
  // it to the window's start, runs the slices and leaves it at the window's end (returned, in
  // mm from the entrance). The threads' photon lists are moved onto `photons` slice by slice in
  // the order of the particle blocks.
  double pulse_passage(Bunch6d &bunch, const Pulse_Setup &setup, double t_p, const Window &window, double z_now,
                       std::vector<std::vector<Particle>> &photons, bool &polarised_dropped) const;
#endif
};
