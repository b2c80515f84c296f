// The key vocabularies of phase-space tables and transport tables, as the library matches them
// (the key tables of docs/keys.md are checked against these lists).
%{
#include "Bunch6d_info.hh"
#include "PhaseSpaceFormat.hh"
%}

%inline %{
  /// The keys of get_phase_space ('%x', '%xp', ... without the '%'), separated by blanks, in matching order: for s-based bunches (Bunch6d), or for time-based bunches (Bunch6dT) when time_based is true. 'deg@' takes a frequency in MHz, as in '%deg' followed by '@2998.5'.
  std::string phase_space_keys(bool time_based = false)
  {
    std::string names;
    for (const auto &id : time_based ? PhaseSpaceFormat::identifiers_t() : PhaseSpaceFormat::identifiers_s())
      names += (names.empty() ? "" : " ") + std::string(id.name);
    return names;
  }
  /// The keys of transport tables and get_bunch_info, separated by blanks, in matching order: of s-based bunches (Bunch6d_info), or of time-based bunches (Bunch6dT_info) when time_based is true.
  std::string transport_table_keys(bool time_based = false)
  {
    return time_based ? Bunch6dT_info::key_names() : Bunch6d_info::key_names();
  }
%}

// A format without any '%key' item reads nothing: refused rather than answered with an empty table.
// The check reads the format where the generated method has it: the first of *args for a method
// with overloads or default arguments, the parameter `format` for a method with one form.
%define %quolvar_format_needs_a_key(METHOD)
%feature("pythonprepend") METHOD %{
    if args and isinstance(args[0], str) and "%" not in args[0]:
        raise ValueError(f"the format {args[0]!r} names no quantity: every column is a '%key' item, such as '%x %xp' (see phase_space_keys() and transport_table_keys())")
%}
%enddef
%define %quolvar_format_parameter_needs_a_key(METHOD)
%feature("pythonprepend") METHOD %{
    if isinstance(format, str) and "%" not in format:
        raise ValueError(f"the format {format!r} names no quantity: every column is a '%key' item, such as '%x %xp' (see phase_space_keys() and transport_table_keys())")
%}
%enddef
%quolvar_format_needs_a_key(get_phase_space)
%quolvar_format_needs_a_key(get_transport_table)
%quolvar_format_parameter_needs_a_key(get_transport_table_from_screens)
%quolvar_format_needs_a_key(get_bunch_info)
