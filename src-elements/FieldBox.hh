// The box of an element's field along its axis, shared by the elements with hard ends: the
// field is the element's on 0 <= z <= L [mm], both faces included (the element's own integration
// over [0, L] reads the exit face as the last stage of a step, and its effects count a particle
// on either face as inside), and zero elsewhere. A NaN z is outside, as in every box test of the
// library: the comparisons are written so that NaN fails them.
#pragma once

inline bool in_field_box(double z, double L_mm) { return z >= 0.0 && z <= L_mm; }
