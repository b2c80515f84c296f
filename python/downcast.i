// Most specific result classes: an element or a collective effect handed out as a shared
// pointer of its base class comes back to Python as a proxy of its own exposed class (a
// Quadrupole, not a bare Element), tested against a fixed, ordered list of classes.
//
// How an interface file uses it:
//  1. After %shared_ptr(Quadrupole) and its declaration, add the class to its base's list at
//     its place in the test order:
//         %quolvar_element_class(2, Quadrupole)
//         %quolvar_collective_effect_class(5, IntraBeamScattering)
//     Template instances are given as the full type (with %arg when it holds commas):
//         %quolvar_element_class(13, %arg(RF_FieldMap< TMesh3d_CINT< StaticVector< 3,std::complex< double > > > >))
//  2. Mark the results that return the most specific class (by function name):
//         %apply std::shared_ptr<Element> MOST_SPECIFIC { std::shared_ptr<Element> clone };
//         %apply std::vector<std::shared_ptr<CollectiveEffect> > MOST_SPECIFIC
//                { std::vector<std::shared_ptr<CollectiveEffect> > get_collective_effects };
//     Hand-written wrapper code calls QuolvarPython::element_pointer_to_python(p) or
//     QuolvarPython::collective_effect_pointer_to_python(p) directly.
//
// Test order (the rank to pass), derived classes before their bases:
//  Element: 1 Absorber, 2 Quadrupole, 3 AdiabaticMatchingDevice, 4 Bpm, 5 Screen, 6 Undulator,
//   7 Coil, 8 Drift, 9 Corrector, 10 ElectronCooler, 11 LaserBeam, 12 Multipole,
//   13 RF_FieldMap_CINT, 14 RF_FieldMap, 15 TW_Field, 16 RF_FieldMap_1d_CINT, 17 RF_FieldMap_1d,
//   18 RF_FieldMap_2d_CINT, 19 RF_FieldMap_2d, 20 SBend, 21 Sextupole, 22 Solenoid,
//   23 SpaceCharge_Field, 24 SpaceCharge_Field_LongCylinder, 25 SpaceCharge_Field_HorizontalPlates,
//   26 Aperture_1d, 27 Static_Electric_FieldMap, 28 Static_Magnetic_FieldMap,
//   29 Static_Magnetic_FieldMap_1d_CINT, 30 Static_Magnetic_FieldMap_1d,
//   31 Static_Magnetic_FieldMap_2d_CINT, 32 Static_Magnetic_FieldMap_2d, 33 SW_Structure,
//   34 Pillbox_Cavity, 35 TW_Structure, 36 TransferLine, 37 ToroidalHarmonics, 38 Lattice,
//   39 Volume, 40 TimeDependent_Field, 41 UserField, 42 UserElement, 43 ConstantField,
//   44 BroadbandDielectricStructure, 45 GenericField, 46 Element.
//  CollectiveEffect: 1 BeamLoadingSW, 2 BeamLoading, 3 EnergyStraggling,
//   4 IncoherentSynchrotronRadiation, 5 IntraBeamScattering, 6 LongRangeWakefield,
//   7 MultipleCoulombScattering, 8 MultipoleKick, 9 ResistiveWallWake, 10 ShortRangeWakefield,
//   11 StoppingPower, 12 UserEffect, 13 Wakefield_1d_CINT, 14 Wakefield_1d, 15 CollectiveEffect.
// Each list ends with its base class, so an object of a class without a proxy of its own comes
// back as its base rather than being lost; only an empty pointer gives None. (A list without
// its base, as in the binding's own tests, gives None for an unlisted class.)

%{
#include <algorithm>
#include <memory>
#include <vector>

namespace QuolvarPython {

  // One class of a most-specific list: its place in the test order, the dynamic cast of a base
  // pointer to it (a new heap shared pointer sharing ownership, or null when the object is not
  // of that class) and the type entry of its shared pointer.
  template <typename Base>
  struct SpecificClass {
    int rank;
    void *(*cast)(const std::shared_ptr<Base> &);
    swig_type_info *(*type)();
  };

  template <typename Base>
  std::vector<SpecificClass<Base>> &specific_classes()
  {
    static std::vector<SpecificClass<Base>> classes;
    return classes;
  }

  template <typename Base, typename K>
  void *cast_to_specific(const std::shared_ptr<Base> &p)
  {
    std::shared_ptr<K> q = std::dynamic_pointer_cast<K>(p);
    return q ? new std::shared_ptr<K>(std::move(q)) : nullptr;
  }

  // Adds a class to its base's list, kept sorted by rank (load-time registration).
  template <typename Base>
  int add_specific_class(int rank, void *(*cast)(const std::shared_ptr<Base> &), swig_type_info *(*type)())
  {
    auto &classes = specific_classes<Base>();
    const auto at = std::upper_bound(classes.begin(), classes.end(), rank,
                                     [](int r, const SpecificClass<Base> &c) { return r < c.rank; });
    classes.insert(at, SpecificClass<Base>{rank, cast, type});
    return rank;
  }

  // A new reference: an owning proxy (one more share of the object) of the first listed class
  // the object belongs to, or None for an empty pointer or an unlisted class.
  template <typename Base>
  PyObject *pointer_to_most_specific(const std::shared_ptr<Base> &p)
  {
    if (p)
      for (const auto &c : specific_classes<Base>())
        if (void *q = c.cast(p))
          return SWIG_NewPointerObj(q, c.type(), SWIG_POINTER_OWN);
    return SWIG_Py_Void();
  }

  // A new list with the most specific proxy (or None) of each pointer, in order.
  template <typename Base>
  PyObject *pointers_to_most_specific(const std::vector<std::shared_ptr<Base>> &list)
  {
    PyObject *result = PyList_New(Py_ssize_t(list.size()));
    if (!result)
      return nullptr;
    for (size_t i = 0; i < list.size(); ++i) {
      PyObject *item = pointer_to_most_specific(list[i]);
      if (!item) {
        Py_DECREF(result);
        return nullptr;
      }
      PyList_SET_ITEM(result, Py_ssize_t(i), item);
    }
    return result;
  }

  // The two conversions of the element and collective-effect results (templates, so that
  // this file compiles before those classes exist).
  template <typename Element>
  PyObject *element_pointer_to_python(const std::shared_ptr<Element> &p) { return pointer_to_most_specific(p); }
  template <typename CollectiveEffect>
  PyObject *collective_effect_pointer_to_python(const std::shared_ptr<CollectiveEffect> &p)
  {
    return pointer_to_most_specific(p);
  }
}
%}

// Adds TYPE, held through std::shared_ptr and derived from BASE, to BASE's list at RANK; TAG
// is an identifier naming the list (BASE itself for a plain class name).
%define %quolvar_specific_class(TAG, BASE, RANK, TYPE...)
%fragment("quolvar_specific_" #TAG "_" #RANK, "header") %{
static swig_type_info *quolvar_specific_type_##TAG##_##RANK() { return $descriptor(std::shared_ptr< TYPE > *); }
static const int quolvar_specific_rank_##TAG##_##RANK =
  QuolvarPython::add_specific_class< BASE >(RANK, &QuolvarPython::cast_to_specific< BASE, TYPE >,
                                            &quolvar_specific_type_##TAG##_##RANK);
%}
%fragment("quolvar_specific_" #TAG "_" #RANK);
%enddef
%define %quolvar_element_class(RANK, TYPE...) %quolvar_specific_class(Element, Element, RANK, TYPE) %enddef
%define %quolvar_collective_effect_class(RANK, TYPE...) %quolvar_specific_class(CollectiveEffect, CollectiveEffect, RANK, TYPE) %enddef

// The result typemaps named MOST_SPECIFIC for a base class; %apply them to the functions whose
// results should come back as their most specific class.
%define %quolvar_most_specific_results(BASE)
%typemap(out) std::shared_ptr<BASE> MOST_SPECIFIC {
  $result = QuolvarPython::pointer_to_most_specific<BASE>($1);
  if (!$result)
    SWIG_fail;
}
%typemap(out) const std::shared_ptr<BASE> & MOST_SPECIFIC {
  $result = QuolvarPython::pointer_to_most_specific<BASE>(*$1);
  if (!$result)
    SWIG_fail;
}
%typemap(out) std::vector<std::shared_ptr<BASE> > MOST_SPECIFIC {
  $result = QuolvarPython::pointers_to_most_specific<BASE>($1);
  if (!$result)
    SWIG_fail;
}
%typemap(out) const std::vector<std::shared_ptr<BASE> > & MOST_SPECIFIC {
  $result = QuolvarPython::pointers_to_most_specific<BASE>(*$1);
  if (!$result)
    SWIG_fail;
}
%enddef

%quolvar_most_specific_results(Element)
%quolvar_most_specific_results(CollectiveEffect)
