"""Post-processing of the generated binding (Quolvar_wrap.cxx and Quolvar.py).

1. Renames the registration hooks to the library's own names: <Class>_register,
   <Class>_attach, the class attribute __destroy__, and the module functions instance_method
   and static_method that rebuild flat functions as methods for the companion module.
2. Hardens SWIG's proxy-handle runtime where it can crash or leak (each patch below must match
   exactly as often as stated, otherwise the build fails, so a new SWIG version is noticed):
   a. Finding the handle of an object follows `this` from object to object at most
      MAX_THIS_DEPTH times: an object whose `this` leads back to itself is no handle.
   b. A handle whose pointer was cleared (its object deleted through delete_<Class>) converts
      to nothing: every later use raises the argument's TypeError.
   c. delete_<Class> clears the pointer and the ownership flag of the handle whose object it
      destroys (value classes) or whose share it drops (shared classes), so the handle can
      never reach freed memory and its release does not destroy twice.
   d. Every handle holds one reference to the shared type-table capsule from creation to
      release, whatever its ownership flag does in between (own, acquire, disown and
      conversions with disown change the flag; tying the reference to the flag unbalanced it).
   e. The test whether an object is a handle of another module (by its type's qualified name)
      first checks that the object has a handle's size: every proxy passed as an argument is
      tested, and building its type's name cost more than the rest of a flat call; an object
      of another size could not be read as a handle anyway (the same for packed pointers).
   f. An adapter (the library object of a Python subclass) that holds a reference to its Python
      instance gives it back only where that is safe: not at all once the interpreter is gone
      (a library object released at process exit, after finalisation) or while it is being
      finalised on a thread that does not hold the interpreter lock; on any other thread it
      first takes the lock. The library may release its last share of such an object anywhere.
   g. A constructor whose call wrote an error line raises and destroys the object it made: the
      caller gets no half-made object (every constructor wrapper but the overload dispatchers has
      the marked raise exactly once).
"""
import re
import sys

RENAMES = [
    (re.compile(r"_swigregister\b"), "_register"),
    (re.compile(r"_swiginit\b"), "_attach"),
    (re.compile(r"__swig_destroy__"), "__destroy__"),
    (re.compile(r'"swigregister"'), '"register"'),  # the name in their argument-count errors
    (re.compile(r'"swiginit"'), '"attach"'),
    (re.compile(r'"SWIG_PyInstanceMethod_New"'), '"instance_method"'),
    (re.compile(r'"SWIG_PyStaticMethod_New"'), '"static_method"'),
    (re.compile(r"_Quolvar\.SWIG_PyInstanceMethod_New\b"), "_Quolvar.instance_method"),
    (re.compile(r"_Quolvar\.SWIG_PyStaticMethod_New\b"), "_Quolvar.static_method"),
]

MAX_THIS_DEPTH = 64


def patch(text, old, new, count, what):
    n = text.count(old)
    if n != count:
        sys.exit(f"postprocess: expected {count} occurrence(s) of the {what} pattern, found {n}")
    return text.replace(old, new)


def harden_runtime(text):
    # a. Bounded handle lookup.
    text = patch(text,
                 "SWIGRUNTIME SwigPyObject *\nSWIG_Python_GetSwigThis(PyObject *pyobj) \n{\n",
                 "SWIGRUNTIME SwigPyObject *SWIG_Python_GetSwigThisDepth(PyObject *pyobj, int depth);\n"
                 "SWIGRUNTIME SwigPyObject *\nSWIG_Python_GetSwigThis(PyObject *pyobj)\n{\n"
                 "  return SWIG_Python_GetSwigThisDepth(pyobj, 0);\n}\n\n"
                 "/* Quolvar: `this` is followed a bounded number of times (cycles end as no handle). */\n"
                 "SWIGRUNTIME SwigPyObject *\nSWIG_Python_GetSwigThisDepth(PyObject *pyobj, int depth)\n{\n"
                 "  (void)depth;\n",
                 1, "handle lookup")
    text = patch(text,
                 "    return SWIG_Python_GetSwigThis(obj);\n",
                 f"    return depth < {MAX_THIS_DEPTH} ? SWIG_Python_GetSwigThisDepth(obj, depth + 1) : 0;\n",
                 1, "handle lookup recursion")
    # b. A cleared handle is no longer a valid object.
    text = patch(text,
                 "  sobj = SWIG_Python_GetSwigThis(obj);\n  if (own)\n    *own = 0;\n",
                 "  sobj = SWIG_Python_GetSwigThis(obj);\n"
                 "  /* Quolvar: the object of a cleared handle was deleted by delete_<Class>. */\n"
                 "  if (sobj && !sobj->ptr)\n    return SWIG_ERROR;\n"
                 "  if (own)\n    *own = 0;\n",
                 1, "pointer conversion")
    # d. One capsule reference per handle, independent of the ownership flag.
    text = patch(text,
                 "    if (own == SWIG_POINTER_OWN) {\n      /* Obtain a reference to the Python capsule",
                 "    /* Quolvar: every handle holds one reference, released in SwigPyObject_dealloc. */\n"
                 "    {\n      /* Obtain a reference to the Python capsule",
                 1, "handle creation")
    text = patch(text,
                 "    SWIG_Py_XDECREF(Swig_Capsule_global);\n  }\n  SWIG_Py_XDECREF(next);\n",
                 "  }\n  SWIG_Py_XDECREF(Swig_Capsule_global);\n  SWIG_Py_XDECREF(next);\n",
                 1, "handle release")
    # e. Cheap size test before the qualified-name comparison.
    text = patch(text,
                 "    int cmp;\n    PyObject *tpname = SWIG_PyType_GetFullyQualifiedName(op_type);\n",
                 "    int cmp;\n    PyObject *tpname;\n"
                 "    /* Quolvar: only an object of a handle's size can be a handle. */\n"
                 "    if (op_type->tp_basicsize != target_tp->tp_basicsize)\n      return 0;\n"
                 "    tpname = SWIG_PyType_GetFullyQualifiedName(op_type);\n",
                 2, "handle type test")  # handles and packed pointers
    # f. Safe release of the Python instance held by an adapter.
    text = patch(text,
                 "    void swig_decref() const {\n      if (swig_disown_flag) {\n"
                 "        SWIG_PYTHON_THREAD_BEGIN_BLOCK;\n        SWIG_Py_DECREF(swig_self);\n"
                 "        SWIG_PYTHON_THREAD_END_BLOCK;\n      }\n    }\n",
                 "    void swig_decref() const {\n"
                 "      /* Quolvar: never touch an interpreter that is gone, nor one that is being\n"
                 "         finalised from a thread without its lock (that thread would wait forever);\n"
                 "         the reference is then left to the process's end. */\n"
                 "      if (!swig_disown_flag || !swig_self || !Py_IsInitialized())\n        return;\n"
                 "      if (PyGILState_Check()) {\n        SWIG_Py_DECREF(swig_self);\n        return;\n      }\n"
                 "#if PY_VERSION_HEX >= 0x030D0000\n      if (Py_IsFinalizing())\n        return;\n"
                 "#else\n      if (_Py_IsFinalizing())\n        return;\n#endif\n"
                 "      PyGILState_STATE state = PyGILState_Ensure();\n"
                 "      SWIG_Py_DECREF(swig_self);\n      PyGILState_Release(state);\n    }\n",
                 1, "adapter release")
    # c. delete_<Class> clears the handle it acted through.
    clear_helper = (
        "/* Quolvar: clears the handle (of obj's chain) holding ptr, after delete_<Class> destroyed\n"
        "   its object or dropped its share: pointer null, ownership 0. */\n"
        "SWIGRUNTIME void\nSWIG_Quolvar_ClearHandle(PyObject *obj, void *ptr) {\n"
        "  SwigPyObject *sobj = ptr ? SWIG_Python_GetSwigThis(obj) : 0;\n"
        "  for (; sobj; sobj = (SwigPyObject *)sobj->next)\n"
        "    if (sobj->ptr == ptr) {\n      sobj->ptr = 0;\n      sobj->own = 0;\n      return;\n    }\n}\n\n")
    text = patch(text, "/* Acquire a pointer value */\n", clear_helper + "/* Acquire a pointer value */\n",
                 1, "runtime helper")

    def clear_in_delete(m):
        body = m.group(0)
        n_value = body.count("      delete arg1;\n")
        n_shared = body.count("      (void)arg1; delete smartarg1;\n")
        if n_value + n_shared != 1:
            sys.exit("postprocess: unexpected body of " + m.group(1))
        body = body.replace("      delete arg1;\n",
                            "      SWIG_Quolvar_ClearHandle(swig_obj[0], argp1);\n      delete arg1;\n")
        body = body.replace("      (void)arg1; delete smartarg1;\n",
                            "      (void)arg1; SWIG_Quolvar_ClearHandle(swig_obj[0], smartarg1);\n"
                            "      delete smartarg1;\n")
        return body

    text = re.sub(r"SWIGINTERN PyObject \*_wrap_(delete_\w+)\(PyObject \*self, PyObject \*args\) \{\n.*?\n\}\n",
                  clear_in_delete, text, flags=re.S)

    # g. Constructors that reported an error destroy their object.
    marker = "    /* quolvar: reported error */\n"
    constructors = [0]

    def discard_in_new(m):
        body = m.group(0)
        if body.count(marker) == 0:  # the dispatcher of an overloaded constructor
            return body
        if body.count(marker) != 1 or "result = " not in body:
            sys.exit("postprocess: unexpected body of constructor " + m.group(1))
        constructors[0] += 1
        return body.replace(marker, "    delete result; result = 0;\n")

    text = re.sub(r"SWIGINTERN PyObject \*_wrap_(new_\w+)\(PyObject \*self, (?:PyObject \*args|Py_ssize_t nobjs, PyObject \*\*swig_obj)\) \{\n.*?\n\}\n",
                  discard_in_new, text, flags=re.S)
    if constructors[0] == 0:
        sys.exit("postprocess: no constructor wrapper found")
    return text


def rewrite(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for pattern, repl in RENAMES:
        text = pattern.sub(repl, text)
    if not path.endswith(".py"):
        text = harden_runtime(text)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


for p in sys.argv[1:]:
    rewrite(p)
