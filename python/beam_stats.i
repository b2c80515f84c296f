// Statistics records of bunches and their %-key selection. The statistics, phase-space tables
// and file operations of the bunches themselves are members of Bunch6d, Bunch6dT, Beam and BeamT
// and are wrapped with those classes (beam.i); this file must come before it, so that the record
// types are known when the bunch methods that return them are wrapped.
%{
#include "Bunch6d_info.hh"
%}

%include <std_string.i>

// A format must be given as a text (None is refused, not read as a missing string).
%typemap(check, noblock=1) const char *format {
  if (!$1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}

%ignore match_token;
// Docstrings of the record fields (several fields share one declaration in the header) and of
// the constructors the compiler provides.
%feature("docstring") Bunch6d_info::Bunch6d_info "An empty record (all fields 0); Bunch6d.get_info fills one.";
%feature("docstring") Bunch6dT_info::Bunch6dT_info "An empty record (all fields 0); Bunch6dT.get_info fills one.";
%feature("docstring") Bunch6d_twiss::Bunch6d_twiss "A record of Twiss parameters, all 0.";
%feature("docstring") Bunch6dT_twiss::Bunch6dT_twiss "A record of Twiss parameters, all 0.";
%feature("docstring") Bunch6dT_Generator::Bunch6dT_Generator "Generator parameters at their defaults (a Gaussian electron bunch).";
%feature("docstring") Particle::Sy "Spin (polarisation) vector component Sy [1].";
%feature("docstring") Particle::Sz "Spin (polarisation) vector component Sz [1].";
%feature("docstring") ParticleT::Sy "Spin (polarisation) vector component Sy [1].";
%feature("docstring") ParticleT::Sz "Spin (polarisation) vector component Sz [1].";
%feature("docstring") Bunch6d_info::S "Position of the bunch [m].";
%feature("docstring") Bunch6d_info::mean_x "Centroid x [mm].";
%feature("docstring") Bunch6d_info::mean_y "Centroid y [mm].";
%feature("docstring") Bunch6d_info::mean_t "Centroid arrival time [mm/c].";
%feature("docstring") Bunch6d_info::mean_xp "Mean horizontal slope [mrad].";
%feature("docstring") Bunch6d_info::mean_yp "Mean vertical slope [mrad].";
%feature("docstring") Bunch6d_info::mean_Px "Mean momentum component Px [MeV/c].";
%feature("docstring") Bunch6d_info::mean_Py "Mean momentum component Py [MeV/c].";
%feature("docstring") Bunch6d_info::mean_Pz "Mean momentum component Pz [MeV/c].";
%feature("docstring") Bunch6d_info::mean_P "Mean of the momenta Pc [MeV/c].";
%feature("docstring") Bunch6d_info::mean_K "Mean_E minus the centroid mass [MeV].";
%feature("docstring") Bunch6d_info::mean_E "Mean total energy [MeV].";
%feature("docstring") Bunch6d_info::mean_Sx "Mean spin component Sx [1].";
%feature("docstring") Bunch6d_info::mean_Sy "Mean spin component Sy [1].";
%feature("docstring") Bunch6d_info::mean_Sz "Mean spin component Sz [1].";
%feature("docstring") Bunch6d_info::sigma_x "Rms horizontal size [mm].";
%feature("docstring") Bunch6d_info::sigma_y "Rms vertical size [mm].";
%feature("docstring") Bunch6d_info::sigma_t "Rms bunch length in time [mm/c].";
%feature("docstring") Bunch6d_info::sigma_px "Rms horizontal momentum 1000 rms(Px)/Pc_ref [mrad].";
%feature("docstring") Bunch6d_info::sigma_py "Rms vertical momentum 1000 rms(Py)/Pc_ref [mrad].";
%feature("docstring") Bunch6d_info::sigma_pt "1000 rms(E) / Pc_ref [permille].";
%feature("docstring") Bunch6d_info::sigma_E "Rms total energy [MeV].";
%feature("docstring") Bunch6d_info::sigma_P "Rms momentum [MeV/c].";
%feature("docstring") Bunch6d_info::emitt_x "Normalised rms horizontal emittance [mm mrad].";
%feature("docstring") Bunch6d_info::emitt_y "Normalised rms vertical emittance [mm mrad].";
%feature("docstring") Bunch6d_info::emitt_z "Normalised (t, pt) emittance [mm/c permille].";
%feature("docstring") Bunch6d_info::emitt_4d "Normalised four-dimensional (x, xp, y, yp) emittance [mm mrad].";
%feature("docstring") Bunch6d_info::emitt_6d "Normalised six-dimensional emittance, the geometric mean over the three planes [mm mrad] (t in mm/c, pt in permille).";
%feature("docstring") Bunch6d_info::alpha_x "Twiss alpha of the x plane [1].";
%feature("docstring") Bunch6d_info::alpha_y "Twiss alpha of the y plane [1].";
%feature("docstring") Bunch6d_info::alpha_z "Twiss alpha of the z plane [1].";
%feature("docstring") Bunch6d_info::beta_x "Twiss beta of the horizontal plane [m].";
%feature("docstring") Bunch6d_info::beta_y "Twiss beta of the vertical plane [m].";
%feature("docstring") Bunch6d_info::beta_z "Twiss beta of the (t, pt) plane [(mm/c)/permille].";
%feature("docstring") Bunch6d_info::disp_x "Horizontal dispersion [m] (mm per permille).";
%feature("docstring") Bunch6d_info::disp_y "Vertical dispersion [m] (mm per permille).";
%feature("docstring") Bunch6d_info::disp_z "Longitudinal dispersion of t [(mm/c)/permille].";
%feature("docstring") Bunch6d_info::disp_px "Dispersion of xp [rad] (mrad per permille).";
%feature("docstring") Bunch6d_info::disp_py "Dispersion of yp [rad] (mrad per permille).";
%feature("docstring") Bunch6d_info::rmax "Largest radius [mm].";
%feature("docstring") Bunch6d_info::rmax90 "Radius holding 90 % of the particles [mm].";
%feature("docstring") Bunch6d_info::rmax99 "Radius holding 99 % of the particles [mm].";
%feature("docstring") Bunch6d_info::rmax99p9 "Radius holding 99.9 % of the particles [mm].";
%feature("docstring") Bunch6d_info::xmax "Largest |x| [mm].";
%feature("docstring") Bunch6d_info::xmax90 "|x| holding 90 % of the particles [mm].";
%feature("docstring") Bunch6d_info::xmax99 "|x| holding 99 % of the particles [mm].";
%feature("docstring") Bunch6d_info::ymax "Largest |y| [mm].";
%feature("docstring") Bunch6d_info::ymax90 "|y| holding 90 % of the particles [mm].";
%feature("docstring") Bunch6d_info::ymax99 "|y| holding 99 % of the particles [mm].";
%feature("docstring") Bunch6d_info::transmission "Sum of N (real particles) over the selected particles [1].";
%feature("docstring") Bunch6dT_info::t "Time of the bunch [mm/c].";
%feature("docstring") Bunch6dT_info::mean_X "Centroid X [mm].";
%feature("docstring") Bunch6dT_info::mean_Y "Centroid Y [mm].";
%feature("docstring") Bunch6dT_info::mean_Z "Centroid Z [mm].";
%feature("docstring") Bunch6dT_info::mean_Px "Mean momentum component Px [MeV/c].";
%feature("docstring") Bunch6dT_info::mean_Py "Mean momentum component Py [MeV/c].";
%feature("docstring") Bunch6dT_info::mean_Pz "Mean momentum component Pz [MeV/c].";
%feature("docstring") Bunch6dT_info::mean_K "Mean_E minus the centroid mass [MeV].";
%feature("docstring") Bunch6dT_info::mean_E "Mean total energy [MeV].";
%feature("docstring") Bunch6dT_info::mean_Sx "Mean spin component Sx [1].";
%feature("docstring") Bunch6dT_info::mean_Sy "Mean spin component Sy [1].";
%feature("docstring") Bunch6dT_info::mean_Sz "Mean spin component Sz [1].";
%feature("docstring") Bunch6dT_info::sigma_X "Rms size in X [mm].";
%feature("docstring") Bunch6dT_info::sigma_Y "Rms size in Y [mm].";
%feature("docstring") Bunch6dT_info::sigma_Z "Rms size in Z [mm].";
%feature("docstring") Bunch6dT_info::sigma_Px "Rms momentum component Px [MeV/c].";
%feature("docstring") Bunch6dT_info::sigma_Py "Rms momentum component Py [MeV/c].";
%feature("docstring") Bunch6dT_info::sigma_Pz "Rms momentum component Pz [MeV/c].";
%feature("docstring") Bunch6dT_info::sigma_E "Rms total energy [MeV].";
%feature("docstring") Bunch6dT_info::emitt_x "Normalised rms horizontal emittance [mm mrad].";
%feature("docstring") Bunch6dT_info::emitt_y "Normalised rms vertical emittance [mm mrad].";
%feature("docstring") Bunch6dT_info::emitt_z "Normalised rms longitudinal emittance [mm mrad].";
%feature("docstring") Bunch6dT_info::emitt_4d "Normalised four-dimensional (x, y) emittance [mm mrad].";
%feature("docstring") Bunch6dT_info::emitt_6d "Normalised six-dimensional emittance, the geometric mean over the three planes [mm mrad].";
%feature("docstring") Bunch6dT_info::alpha_x "Twiss alpha of the x plane [1].";
%feature("docstring") Bunch6dT_info::alpha_y "Twiss alpha of the y plane [1].";
%feature("docstring") Bunch6dT_info::alpha_z "Twiss alpha of the z plane [1].";
%feature("docstring") Bunch6dT_info::beta_x "Twiss beta of the x plane [m].";
%feature("docstring") Bunch6dT_info::beta_y "Twiss beta of the y plane [m].";
%feature("docstring") Bunch6dT_info::beta_z "Twiss beta of the z plane [m].";
%feature("docstring") Bunch6dT_info::disp_x "Dispersion of X [mm] per unit relative momentum deviation.";
%feature("docstring") Bunch6dT_info::disp_y "Dispersion of Y [mm] per unit relative momentum deviation.";
%feature("docstring") Bunch6dT_info::disp_z "Dispersion of Z [mm] per unit relative momentum deviation.";
%feature("docstring") Bunch6dT_info::disp_px "Dispersion dPx/dPz [1] per unit relative momentum deviation.";
%feature("docstring") Bunch6dT_info::disp_py "Dispersion dPy/dPz [1] per unit relative momentum deviation.";
%feature("docstring") Bunch6dT_info::rmax "Largest radius [mm].";
%feature("docstring") Bunch6dT_info::rmax90 "Radius holding 90 % of the particles [mm].";
%feature("docstring") Bunch6dT_info::rmax99 "Radius holding 99 % of the particles [mm].";
%feature("docstring") Bunch6dT_info::rmax99p9 "Radius holding 99.9 % of the particles [mm].";
%feature("docstring") Bunch6dT_info::xmax "Largest |x| [mm].";
%feature("docstring") Bunch6dT_info::xmax90 "|x| holding 90 % of the particles [mm].";
%feature("docstring") Bunch6dT_info::xmax99 "|x| holding 99 % of the particles [mm].";
%feature("docstring") Bunch6dT_info::ymax "Largest |y| [mm].";
%feature("docstring") Bunch6dT_info::ymax90 "|y| holding 90 % of the particles [mm].";
%feature("docstring") Bunch6dT_info::ymax99 "|y| holding 99 % of the particles [mm].";
%feature("docstring") Bunch6dT_info::transmission "Sum of N (real particles) over the selected particles [1].";
%feature("docstring") Bunch6d_twiss::emitt_x "Normalised rms horizontal emittance [mm mrad].";
%feature("docstring") Bunch6d_twiss::emitt_y "Normalised rms vertical emittance [mm mrad].";
%feature("docstring") Bunch6d_twiss::emitt_z "Normalised longitudinal emittance (t, energy deviation) [mm/c permil].";
%feature("docstring") Bunch6d_twiss::alpha_x "Twiss alpha of the x plane [1].";
%feature("docstring") Bunch6d_twiss::alpha_y "Twiss alpha of the y plane [1].";
%feature("docstring") Bunch6d_twiss::alpha_z "Twiss alpha of the longitudinal plane [1]; sets the energy chirp.";
%feature("docstring") Bunch6d_twiss::beta_x "Twiss beta of the x plane [m] = [mm/mrad]; 0 switches the plane off.";
%feature("docstring") Bunch6d_twiss::beta_y "Twiss beta of the y plane [m] = [mm/mrad]; 0 switches the plane off.";
%feature("docstring") Bunch6d_twiss::beta_z "Twiss beta of the longitudinal plane [mm/c per permil].";
%feature("docstring") Bunch6d_twiss::sigma_t "Rms bunch length; negative: flat of full width |sigma_t| [mm/c].";
%feature("docstring") Bunch6d_twiss::sigma_pt "Rms of (E - E_ref)/(P_ref c); negative: flat of full width [permil].";
%feature("docstring") Bunch6d_twiss::disp_x "Dispersion of x [m] = [mm/permil].";
%feature("docstring") Bunch6d_twiss::disp_px "Dispersion of the x slope [mrad/permil].";
%feature("docstring") Bunch6d_twiss::disp_y "Dispersion of y [m] = [mm/permil].";
%feature("docstring") Bunch6d_twiss::disp_py "Dispersion of the y slope [mrad/permil].";
%feature("docstring") Bunch6d_twiss::disp_z "Longitudinal dispersion of t [mm/c per permil].";
%feature("docstring") Bunch6dT_twiss::emitt_x "Normalised rms horizontal emittance [mm mrad].";
%feature("docstring") Bunch6dT_twiss::emitt_y "Normalised rms vertical emittance [mm mrad].";
%feature("docstring") Bunch6dT_twiss::emitt_z "Normalised longitudinal emittance (Z, momentum deviation) [mm permil].";
%feature("docstring") Bunch6dT_twiss::alpha_x "Twiss alpha of the x plane [1].";
%feature("docstring") Bunch6dT_twiss::alpha_y "Twiss alpha of the y plane [1].";
%feature("docstring") Bunch6dT_twiss::alpha_z "Twiss alpha of the longitudinal plane [1].";
%feature("docstring") Bunch6dT_twiss::beta_x "Twiss beta of the x plane [m] = [mm/mrad]; 0 switches the plane off.";
%feature("docstring") Bunch6dT_twiss::beta_y "Twiss beta of the y plane [m] = [mm/mrad]; 0 switches the plane off.";
%feature("docstring") Bunch6dT_twiss::beta_z "Twiss beta of the longitudinal plane [mm per permil].";
%feature("docstring") Bunch6dT_twiss::sigma_z "Rms bunch length; negative: flat of full width |sigma_z| [mm].";
%feature("docstring") Bunch6dT_twiss::sigma_pz "Rms of (P - P_ref)/P_ref; negative: flat of full width [permil].";
%feature("docstring") Bunch6dT_twiss::disp_x "Dispersion of x [m] = [mm/permil].";
%feature("docstring") Bunch6dT_twiss::disp_px "Dispersion of the x slope [mrad/permil].";
%feature("docstring") Bunch6dT_twiss::disp_y "Dispersion of y [m] = [mm/permil].";
%feature("docstring") Bunch6dT_twiss::disp_py "Dispersion of the y slope [mrad/permil].";
%feature("docstring") Bunch6dT_twiss::disp_z "Longitudinal dispersion [mm per permil].";

%include "Bunch6d_info.hh"
