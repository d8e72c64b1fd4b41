// Import statements, as a module body runs them: each bound name lands in the
// module's namespace, where the module's functions read it at each use.
#pragma once

#include "module.hpp"
#include "pyref.hpp"

#include <initializer_list>

namespace native {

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
