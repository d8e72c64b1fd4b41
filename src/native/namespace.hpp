// Module namespaces: names are read from the module's dict at each use, so a
// rebound module attribute takes effect at the next call, as in Python code.
#pragma once

#include "pyref.hpp"

#include <initializer_list>

namespace native {

inline Ref intern(const char* text) { return Ref::steal(PyUnicode_InternFromString(text)); }

// `name` as a function body of the module would read it: globals, then builtins.
inline Ref lookup_global(PyObject* globals, PyObject* name) {
  if (PyObject* value = PyDict_GetItemWithError(globals, name)) return Ref::borrow(value);
  if (PyErr_Occurred()) propagate();
  if (PyObject* builtins = PyEval_GetBuiltins()) {
    if (PyObject* value = PyDict_GetItemWithError(builtins, name)) return Ref::borrow(value);
    if (PyErr_Occurred()) propagate();
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  propagate();
}

inline PyObject* module_dict(PyObject* module) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed, never NULL for a module
  if (dict == nullptr) propagate();
  return dict;
}

// A module-level name of `module`, read at this use.
inline Ref global(PyObject* module, const Ref& name) { return lookup_global(module_dict(module), name.get()); }

// `import name` (level 0) bound in the module under its top-level name.
inline Ref import_module(PyObject* module, const char* name) {
  Ref mod_name = Ref::steal(PyUnicode_FromString(name));
  Ref mod = Ref::steal(PyImport_ImportModuleLevelObject(mod_name.get(), module_dict(module), nullptr, nullptr, 0));
  check(PyObject_SetAttrString(module, name, mod.get()));
  return mod;
}

// `from <from_module> import a, b, ...` with the given level (1 for ".x"),
// binding each name in the module in order.
inline void import_from(PyObject* module, const char* from_module, int level,
                        std::initializer_list<const char*> names) {
  Ref mod_name = Ref::steal(PyUnicode_FromString(from_module));
  Ref fromlist = Ref::steal(PyList_New(0));
  for (const char* name : names) append(fromlist.get(), intern(name).get());
  Ref source = Ref::steal(
      PyImport_ImportModuleLevelObject(mod_name.get(), module_dict(module), nullptr, fromlist.get(), level));
  for (const char* name : names) {
    Ref key = intern(name);
    PyObject* value = PyObject_GetAttr(source.get(), key.get());
    if (value == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) propagate();
      PyErr_Clear();
      Ref source_name = getattr(source.get(), intern("__name__").get());
      PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%U'", key.get(), source_name.get());
      propagate();
    }
    Ref bound = Ref::steal(value);
    check(PyObject_SetAttr(module, key.get(), bound.get()));
  }
}

}  // namespace native
