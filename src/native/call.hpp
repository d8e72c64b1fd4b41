// The cheapest exact primitive of each interpreter for calls, method calls
// and module globals, chosen at compile time. Everything version-specific of
// this package lives here; code above it is written once for 3.7 to 3.13.
#pragma once

#include "pyref.hpp"

#ifdef Py_LIMITED_API
#error "velotra_mod_morvex builds on the full C API, once per interpreter"
#endif

#include <cstddef>
#include <cstdint>

namespace native {

// --- Calls without an argument tuple --------------------------------------------

#if PY_VERSION_HEX >= 0x03080000
// The callee may borrow args[-1] for a moment (to prepend a bound self).
constexpr std::size_t kArgumentsOffset = PY_VECTORCALL_ARGUMENTS_OFFSET;
#else
constexpr std::size_t kArgumentsOffset = 0;  // 3.7's fast call has no such flag
#endif

inline Py_ssize_t argument_count(std::size_t nargsf) noexcept {
  return static_cast<Py_ssize_t>(nargsf & ~kArgumentsOffset);
}

// `callable(*args[:n], **dict(zip(kwnames, args[n:])))`
inline PyObject* raw_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                PyObject* kwnames) noexcept {
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#elif PY_VERSION_HEX >= 0x03080000
  return _PyObject_Vectorcall(callable, args, nargsf, kwnames);  // 3.8: the provisional name
#else
  return _PyObject_FastCallKeywords(callable, args, argument_count(nargsf), kwnames);  // 3.7's fast call
#endif
}

// `callable(*args)`; each argument a Ref or a pointer.
template <class... Args>
Ref call(PyObject* callable, const Args&... args) {
  PyObject* stack[] = {nullptr, ptr(args)...};  // stack[0]: the callee's spare slot
  return Ref::steal(raw_vectorcall(callable, stack + 1, sizeof...(Args) | kArgumentsOffset, nullptr));
}

// `callable(*args, <kwnames[0]>=kwvalue)`: the last argument is passed by the
// one keyword `kwnames` names (a tuple of one str).
template <class... Args>
Ref call_with_keyword(PyObject* callable, PyObject* kwnames, const Args&... args) {
  PyObject* stack[] = {nullptr, ptr(args)...};
  return Ref::steal(raw_vectorcall(callable, stack + 1, (sizeof...(Args) - 1) | kArgumentsOffset, kwnames));
}

// --- Method calls without a bound method ------------------------------------------

// What `obj.name` gives for an immediate call, as the interpreter's method-call
// opcode finds it: a plain function or method descriptor found on the type and
// not shadowed by the instance, with `obj` as its first argument (`self`), and
// no bound method made; anything else is the attribute itself (`self` empty).
struct Method {
  Ref callable;
  Ref self;

  template <class... Args>
  Ref operator()(const Args&... args) const {
    PyObject* stack[] = {nullptr, self.get(), ptr(args)...};
    if (self) return Ref::steal(raw_vectorcall(callable.get(), stack + 1, (sizeof...(Args) + 1) | kArgumentsOffset, nullptr));
    return Ref::steal(raw_vectorcall(callable.get(), stack + 2, sizeof...(Args) | kArgumentsOffset, nullptr));
  }

  // The call with the last argument passed by the keyword `kwnames` names.
  template <class... Args>
  Ref call_with_keyword(PyObject* kwnames, const Args&... args) const {
    PyObject* stack[] = {nullptr, self.get(), ptr(args)...};
    constexpr std::size_t positional = sizeof...(Args) - 1;
    if (self) return Ref::steal(raw_vectorcall(callable.get(), stack + 1, (positional + 1) | kArgumentsOffset, kwnames));
    return Ref::steal(raw_vectorcall(callable.get(), stack + 2, positional | kArgumentsOffset, kwnames));
  }
};

// The type flag that marks "calling me with self first is the same as binding
// me first" (3.8+). This package's method objects set it on 3.7 as well, where
// nothing else uses the bit, so that get_method below knows them.
constexpr unsigned long kMethodDescriptorFlag = 1UL << 17;

#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030D0000
inline Method get_method(PyObject* obj, PyObject* name) {
  PyObject* found = nullptr;
  const int unbound = _PyObject_GetMethod(obj, name, &found);  // Include/cpython/object.h, 3.9-3.12
  Method m{Ref::steal(found), Ref()};
  if (unbound) m.self = Ref::borrow(obj);
  return m;
}
#elif PY_VERSION_HEX < 0x03090000
// 3.7 and 3.8 declare no such lookup in a header (their Python/ceval.c declares
// it for itself): this is the one their LOAD_METHOD makes (Objects/object.c,
// _PyObject_GetMethod), as 3.8 has it. 3.7's knows functions and method
// descriptors by exact type, not by the flag, and probes the instance dict
// with PyDict_GetItem, which swallows a key's __eq__ error; here it propagates.
inline Method get_method(PyObject* obj, PyObject* name) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_Check(name)) return {getattr(obj, name), Ref()};
  if (type->tp_dict == nullptr && PyType_Ready(type) < 0) propagate();

  Ref descr = Ref::borrow_or_null(_PyType_Lookup(type, name));
  bool method_like = false;
  descrgetfunc get = nullptr;
  if (descr) {
    PyTypeObject* descr_type = Py_TYPE(descr.get());
    method_like = PyFunction_Check(descr.get()) || descr_type == &PyMethodDescr_Type ||
                  PyType_HasFeature(descr_type, kMethodDescriptorFlag);
    if (!method_like) {
      get = descr_type->tp_descr_get;
      if (get != nullptr && PyDescr_IsData(descr.get()))
        return {Ref::steal(get(descr.get(), obj, reinterpret_cast<PyObject*>(type))), Ref()};
    }
  }
  if (PyObject** dict_slot = _PyObject_GetDictPtr(obj)) {
    if (PyObject* dict = *dict_slot) {
      Ref held = Ref::borrow(dict);  // the lookup may run __eq__, which may replace the dict
      if (PyObject* attr = PyDict_GetItemWithError(dict, name)) return {Ref::borrow(attr), Ref()};
      if (PyErr_Occurred()) propagate();
    }
  }
  // The probe may have run a key's __eq__ that gave `obj` another class (and
  // let the old one go): from here on the type is read again, as
  // _PyObject_GetMethod reads Py_TYPE(obj) again after its dict probe
  // (Objects/object.c, 3.7.16 and 3.8.20).
  type = Py_TYPE(obj);
  if (method_like) return {std::move(descr), Ref::borrow(obj)};
  if (get != nullptr) return {Ref::steal(get(descr.get(), obj, reinterpret_cast<PyObject*>(type))), Ref()};
  if (descr) return {std::move(descr), Ref()};
  PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", type->tp_name, name);
  propagate();
}
#else
// 3.13 moved the lookup into the interpreter's internals
// (Include/internal/pycore_object.h): take the attribute.
inline Method get_method(PyObject* obj, PyObject* name) { return {getattr(obj, name), Ref()}; }
#endif

// --- What may be remembered across calls -----------------------------------------
//
// One rule for every memory kept from one call to the next (module globals,
// module.hpp; the shapes of expression nodes, shape_memory.hpp; where a
// stored series' s[date] sits, date_index.hpp; nothing else):
// - it remembers only what the interpreter's own caches remember: a dict's
//   version (PEP 509; 3.7-3.11: one 64-bit counter for all dicts, 3.12 and
//   3.13: one per interpreter, whose dicts a module's memories see, so a
//   version names one dict in one state; of the interpreter itself only
//   3.8-3.10's LOAD_GLOBAL reads it, the others keep it up), a key's
//   identity, an object it holds. Never a type's version tag on 3.7-3.10:
//   that counter is an unsigned int that wraps, and sys._clear_type_cache()
//   sets it back to 0; either way the interpreter clears its own method
//   cache, invalidates every tag, tells nobody else and hands the old tags
//   out again (3.7-3.10 Objects/typeobject.c, assign_version_tag and
//   PyType_ClearCache; 3.11+ stop assigning tags when the counter runs out);
// - it is checked on every use without running Python code, and what it
//   vouches for is read live from where it lives now, but for a module
//   global: that is reused, borrowed, while its dict's version is unchanged,
//   as 3.8-3.10's LOAD_GLOBAL opcache keeps a borrowed value under the
//   versions of globals and builtins (Python/ceval.c). 3.11's
//   LOAD_GLOBAL_MODULE keeps no value: an index under the keys' version
//   (dk_version), and reads the slot live;
// - nothing borrowed is kept across a call that can run Python code (__eq__
//   and __hash__ of the keys of any dict probed, __del__ of what a store
//   replaces, weakref and GC callbacks, __class__ properties): what is used
//   after one is held, and a fact learnt over such a call is kept only if
//   what it is keyed on is unchanged after the call;
// - a memory is updated whole before anything it lets go is released (that
//   may run code that reads it again);
// - 3.12 and 3.13 keep dict versions moving (ma_version_tag: deprecated,
//   Py_DEPRECATED(3.12), Include/cpython/dictobject.h; one 64-bit counter per
//   interpreter, moved by every change, DICT_NEXT_VERSION,
//   Include/internal/pycore_dict.h, 3.12.1 and 3.13.0); 3.14 turns the field
//   into watcher bits that no longer move (_ma_watcher_tag). From there on
//   nothing is remembered: every read takes the plain path. On 3.12 and 3.13
//   a stamp of a class or module dict is also kept by a dict watcher
//   (dict_watch.hpp), told of a change before the entry is written.
#if PY_VERSION_HEX < 0x030E0000
constexpr bool kDictVersions = true;
// Every change to a dict's items in Objects/dictobject.c moves its version
// before the old value is released (3.7-3.13: insertdict, delitem_common,
// PyDict_Clear), so a finalizer run by the change sees the new version.
// STORE_ATTR_WITH_HINT (3.11.2 Python/ceval.c; 3.12.1 and 3.13.0
// Python/bytecodes.c) does not: it writes the value, releases the old one,
// and only then moves the version. It writes whatever exact dict an
// instance's managed-dict slot holds, and `obj.__dict__ = vars(module)` puts
// a module's dict there: a finalizer or weakref callback of the old value
// then sees the old version.
inline std::uint64_t dict_version(PyObject* dict) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // 3.12, 3.13: still moved, see above
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}
#else
constexpr bool kDictVersions = false;
inline std::uint64_t dict_version(PyObject*) noexcept { return 0; }
#endif

}  // namespace native
