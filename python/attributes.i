// Copies for copy.copy and copy.deepcopy (below) of the value classes, through their copy
// constructors, and of the collective effects, through their clones.
%define %quolvar_copy_method(TYPE)
%extend TYPE {
  TYPE _copy() const { return TYPE(*$self); }
}
%enddef
%quolvar_copy_method(Particle)
%quolvar_copy_method(ParticleT)
%quolvar_copy_method(Bunch6d)
%quolvar_copy_method(Bunch6dT)
%quolvar_copy_method(Beam)
%quolvar_copy_method(BeamT)
%quolvar_copy_method(Bunch6d_twiss)
%quolvar_copy_method(Bunch6dT_twiss)
%quolvar_copy_method(Bunch6d_info)
%quolvar_copy_method(Bunch6dT_info)
%quolvar_copy_method(Bunch6dT_Generator)
%quolvar_copy_method(Frame)
%quolvar_copy_method(TransportTable)
%quolvar_copy_method(SpaceCharge_P2P)
%quolvar_copy_method(SpaceCharge_PIC_LongCylinder)
%quolvar_copy_method(SpaceCharge_PIC_HorizontalPlates)
%extend CollectiveEffect {
  PyObject *_copy() const { return QuolvarPython::pointer_to_most_specific<CollectiveEffect>($self->clone()); }
}

// No unknown attributes: a misspelt attribute of a library object raises AttributeError instead
// of adding a new, unused attribute to the Python object (tw.betax = 5 would leave beta_x at 0).
// Only the library's own classes refuse; a Python subclass (UserElement, UserField, UserEffect,
// UserVisitor or any other) keeps its instance dictionary for its own attributes.
%pythoncode %{
def _quolvar_attribute_names(cls):
    names = set()
    for c in cls.__mro__:
        names.update(n for n, v in vars(c).items() if hasattr(v, "__set__") and not n.startswith("_"))
    return sorted(names)


def _quolvar_setattr(self, name, value):
    cls = type(self)
    if cls not in _quolvar_proxy_classes or name in ("this", "thisown"):
        object.__setattr__(self, name, value)
        return
    if hasattr(getattr(cls, name, None), "__set__"):
        object.__setattr__(self, name, value)
        return
    import difflib
    names = _quolvar_attribute_names(cls)
    text = f"'{cls.__name__}' object has no attribute '{name}'"
    close = difflib.get_close_matches(name, names, n=3)
    if close:
        text += "; did you mean " + " or ".join(f"'{n}'" for n in close) + "?"
    error = AttributeError(text)
    error.name, error.obj = name, self
    raise error


_quolvar_proxy_classes = frozenset(
    c for c in list(globals().values())
    if isinstance(c, type) and c.__module__ == __name__ and hasattr(c, "thisown"))


# copy.copy and copy.deepcopy make a new library object (an element as clone() makes it, any
# other object through its copy constructor; library copies are deep) or refuse: the proxy's
# handle is never copied, which would make the "copy" the same object. A view of a train's
# element copies that element. A Python subclass refuses unless it defines __copy__ or
# __deepcopy__ itself (its state lives in Python, the library cannot copy it); a UserEffect
# subclass copies as its clone() does.
def _quolvar_copy(self, memo=None):
    cls = type(self)
    proxies = [c for c in cls.__mro__ if c in _quolvar_proxy_classes]
    view = hasattr(self, "_owner") and len(proxies) > 1
    base = proxies[1] if view else proxies[0]
    if cls is not base and not view:
        raise TypeError(f"cannot copy a '{cls.__name__}' object (a Python subclass of '{base.__name__}' "
                        "without a __copy__ method of its own): make a new one")
    copy = None
    if hasattr(base, "clone"):
        copy = self.clone()
    elif hasattr(base, "_copy"):
        copy = self._copy()
    else:
        try:
            copy = base(self)
        except TypeError:
            pass
    if type(copy) is not base:  # none, or a copy of another class (a bare UserField clones as a GenericField)
        raise TypeError(f"cannot copy a '{base.__name__}' object")
    return copy


# A library object cannot be pickled (its state lives in the library, its proxy holds only a
# pointer): pickle refuses it by name instead of failing on the pointer's handle. A bunch is
# kept with its save method, a table with get_phase_space or get_transport_table.
def _quolvar_no_pickle(self, protocol=None):
    raise TypeError(f"cannot pickle a '{type(self).__name__}' object: Quolvar objects live in the library "
                    "(save a bunch with save() and read it with load(), keep arrays from get_phase_space(), "
                    "or build the object again)")


for _c in _quolvar_proxy_classes:
    _c.__setattr__ = _quolvar_setattr
    _c.__copy__ = _quolvar_copy
    _c.__deepcopy__ = _quolvar_copy
    _c.__reduce_ex__ = _quolvar_no_pickle
del _c
%}
