// Module namespaces: names are read from the module's dict at each use, so a
// rebound module attribute takes effect at the next call, as in Python code.
#pragma once

#include "pyref.hpp"

#include <initializer_list>

namespace native {

inline Ref intern(const char* text) { return Ref::steal(PyUnicode_InternFromString(text)); }

inline PyObject* module_dict(PyObject* module) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed, never NULL for a module
  if (dict == nullptr) propagate();
  return dict;
}

// `name` as a function body of the module would read it: globals, then the
// interpreter's builtins (not those of the calling frame, which code run by
// exec() may have replaced).
inline Ref lookup_global(PyObject* globals, PyObject* name) {
  if (PyObject* value = PyDict_GetItemWithError(globals, name)) return Ref::borrow(value);
  if (PyErr_Occurred()) propagate();
  Ref builtins = Ref::borrow(PyImport_AddModule("builtins"));  // sys.modules["builtins"]
  if (PyObject* value = PyDict_GetItemWithError(module_dict(builtins.get()), name)) return Ref::borrow(value);
  if (PyErr_Occurred()) propagate();
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  propagate();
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

// One name of a `from <source> import <name>` statement, as the statement
// takes it: the attribute, else a submodule "<source.__name__>.<name>" that is
// already in sys.modules, else ImportError. A source whose __name__ is not a
// str is an unknown module, as for the statement.
inline Ref import_name(PyObject* source, PyObject* name) {
  if (PyObject* value = PyObject_GetAttr(source, name)) return Ref::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) propagate();
  PyErr_Clear();
  PyObject* source_name = PyObject_GetAttr(source, intern("__name__").get());
  Ref held = source_name ? Ref::steal(source_name) : Ref();
  if (source_name != nullptr && PyUnicode_Check(source_name)) {
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", source_name, name));
    if (PyObject* found = PyImport_GetModule(full_name.get())) return Ref::steal(found);
    if (PyErr_Occurred()) propagate();
  } else {
    PyErr_Clear();
    held = Ref::steal(PyUnicode_FromString("<unknown module name>"));
  }
  PyErr_Format(PyExc_ImportError, "cannot import name %R from %R", name, held.get());
  propagate();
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
    Ref bound = import_name(source.get(), key.get());
    check(PyObject_SetAttr(module, key.get(), bound.get()));
  }
}

}  // namespace native
