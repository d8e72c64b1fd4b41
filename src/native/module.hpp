// Module state: a C++ struct of owned references living in the module object,
// and module globals read the way a function body of the module reads them.
//
// A module's state lists its fields once, in a table macro of the module
// (`GLOBAL(name)` for a module-level name read at each use, `STRING(field,
// "text")` for an interned string, named `str_<text>` or `msg_<meaning>`);
// the macros below turn that table into the fields, the interning and the GC
// traversal. Other references are listed by the state's own for_each.
#pragma once

#include "call.hpp"
#include "pyref.hpp"

#include <cstdint>
#include <new>

namespace native {

inline PyObject* module_dict(PyObject* module) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed, never NULL for a module
  if (dict == nullptr) propagate();
  return dict;
}

// `name` as a function body of the module would read it: globals, then the
// builtins module's namespace as sys.modules holds it (not the calling
// frame's builtins, which code run by exec() may have replaced).
inline Ref lookup_global(PyObject* globals, PyObject* name) {
  if (PyObject* value = PyDict_GetItemWithError(globals, name)) return Ref::borrow(value);
  if (PyErr_Occurred()) propagate();
  Ref builtins = Ref::borrow(PyImport_AddModule("builtins"));  // sys.modules["builtins"]
  if (PyObject* value = PyDict_GetItemWithError(module_dict(builtins.get()), name)) return Ref::borrow(value);
  if (PyErr_Occurred()) propagate();
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  propagate();
}

// One module-level name, read at each use: rebinding it takes effect at the
// next read. Where dicts carry versions, what was found in the module's dict
// is remembered under the dict's version, as the interpreter's own global
// reads remember it (Python/ceval.c):
// - 3.7-3.10: the value, borrowed, as 3.8-3.10's LOAD_GLOBAL opcache keeps
//   it. Every write of a dict's entries there moves the version before it
//   releases the old value (Objects/dictobject.c: insertdict, delitem_common,
//   PyDict_Clear), so while the version is unchanged the dict holds the value;
// - 3.11-3.13: the position of the name's entry, the value read live from it
//   after checking that the entry's key is still the name itself, as
//   LOAD_GLOBAL_MODULE keeps an index under the keys' version (3.12 and 3.13:
//   Python/bytecodes.c). No value: STORE_ATTR_WITH_HINT writes any dict an
//   instance's __dict__ slot holds (a module's too) and releases the old value
//   before it moves the version (call.hpp); the live read then already sees
//   the new one. No watcher is needed for that: a module dict is read live;
// - 3.14+: looked up each time (no versions).
// Only while every key of the dict is an exact str, as 3.11's specializer asks
// of a unicode-keys dict before it makes LOAD_GLOBAL_MODULE
// (Python/specialize.c): a probe of such a dict runs no code, so skipping it
// skips no key's __eq__, and the version proves that no other key came since.
class Global {
 public:
  void init(const char* text) { name_ = intern(text); }

  Ref get(PyObject* globals) {
    if (PyObject* value = cached(globals)) return Ref::borrow(value);  // inline: the usual case
    return get_afresh(globals);
  }

  __attribute__((noinline)) Ref get_afresh(PyObject* globals) {
    if (PyObject* value = find(globals)) return Ref::borrow(value);
    if (PyErr_Occurred()) propagate();
    return lookup_global(globals, name_.get());  // builtins, else NameError
  }

  // The name's value in `dict` (borrowed: take it before any code runs), or
  // NULL when it has none there (or a lookup error is set).
  PyObject* find(PyObject* dict) {
    if (PyObject* value = cached(dict)) return value;
    position_ = -1;
    PyObject* value = PyDict_GetItemWithError(dict, name_.get());
    if (kDictVersions && value != nullptr) learn(dict, value);  // no code ran since the probe
    return value;
  }

  // The name's value as remembered, while `dict` still has the version it
  // had then; NULL otherwise. Never looks anything up, so no code runs.
  PyObject* cached(PyObject* dict) const noexcept {
    if (!kDictVersions || position_ < 0 || dict_version(dict) != version_) return nullptr;
#if PY_VERSION_HEX < 0x030B0000
    return value_;
#else
    Py_ssize_t position = position_;
    PyObject *key, *value;
    // PyDict_Next from a position gives the first live entry at or after it
    // (3.11 Objects/dictobject.c, _PyDict_Next): a deleted entry is skipped,
    // and then the key is another.
    if (!PyDict_Next(dict, &position, &key, &value) || key != name_.get()) return nullptr;
    return value;
#endif
  }

  // Whether the name is bound in `dict` to `held`, an object the caller holds,
  // as remembered while `dict` still has the version it had then. No live
  // read is needed even on 3.11: a store that replaces `held` cannot free it,
  // so no code runs before the store moves the version. Runs no code.
  bool bound_to(PyObject* dict, PyObject* held) const noexcept {
    return kDictVersions && position_ >= 0 && value_ == held && dict_version(dict) == version_;
  }

  const Ref& name() const noexcept { return name_; }
  Ref& name_ref() noexcept { return name_; }

 private:
  // Remembers where the name's entry sits, when every key of `dict` is an
  // exact str and the entry's key is the name itself (module dicts hold
  // interned names, as `name_` is).
  void learn(PyObject* dict, PyObject* value_found) noexcept {
    Py_ssize_t position = 0, found = -1;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return;
      if (key == name_.get()) found = position - 1;  // PyDict_Next leaves the position past the entry
    }
    if (found < 0) return;
    position_ = found;
    value_ = value_found;
    version_ = dict_version(dict);
  }

  Ref name_;
  Py_ssize_t position_ = -1;  // of the name's entry in the dict of version version_; -1: nothing known
  PyObject* value_ = nullptr;  // that entry's value, borrowed: returned on 3.7-3.10, compared on all
  std::uint64_t version_ = 0;
};

#define NATIVE_GLOBAL_FIELD(name) ::native::Global name;
#define NATIVE_STRING_FIELD(field, text) ::native::Ref field;
#define NATIVE_GLOBAL_INIT(name) name.init(#name);
#define NATIVE_STRING_INIT(field, text) field = ::native::intern(text);
#define NATIVE_GLOBAL_VISIT(name) f(name.name_ref());
#define NATIVE_STRING_VISIT(field, text) f(field);

// A state type has `static constexpr const char* module_name`, a
// `for_each(f)` over its references and `bool ready` (true once filled).
template <class State>
struct ModuleState {
  // The state of a module whose entry points run; a module that was cleared
  // (at shutdown, or by the garbage collector while something still reached
  // one of its functions) refuses instead of running on empty names.
  static State& of(PyObject* module) {
    auto* state = static_cast<State*>(module ? PyModule_GetState(module) : nullptr);
    if (state == nullptr || !state->ready) {
      PyErr_Format(PyExc_RuntimeError, "%s is no longer usable: its module was cleared", State::module_name);
      propagate();
    }
    return *state;
  }

  // Runs `fill(module, state)` on a freshly constructed state.
  template <class Fill>
  static int exec(PyObject* module, Fill fill) {
    return boundary_status([&] {
      void* memory = PyModule_GetState(module);
      if (memory == nullptr) propagate();
      State& state = *new (memory) State();
      fill(module, state);
      state.ready = true;
    });
  }

  static int traverse(PyObject* module, visitproc visit, void* arg) {
    auto* state = static_cast<State*>(PyModule_GetState(module));
    if (state == nullptr) return 0;
    int status = 0;
    state->for_each([&](Ref& ref) {
      if (status == 0 && ref) status = visit(ref.get(), arg);
    });
    return status;
  }

  static int clear(PyObject* module) {
    if (auto* state = static_cast<State*>(PyModule_GetState(module))) {
      state->ready = false;
      state->for_each([](Ref& ref) { ref.reset(); });
    }
    return 0;
  }

  // Python zero-fills the state before exec, which is a valid empty State.
  static void free(void* module) {
    if (auto* state = static_cast<State*>(PyModule_GetState(static_cast<PyObject*>(module)))) {
      state->ready = false;
      state->~State();
    }
  }
};

// Module init functions are the one symbol each extension exports, whatever
// -fvisibility says (3.7's and 3.8's PyMODINIT_FUNC carry no visibility of
// their own, Include/pyport.h; 3.9's adds Py_EXPORTED_SYMBOL).
#define NATIVE_MODULE_INIT(name) extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name(void)

// The module object's definition: state `State`, filled by `fill` when the
// module executes (multi-phase init). For PyInit_<name>.
template <class State, void (*fill)(PyObject*, State&)>
PyObject* define_module(const char* qualified_name) {
  using S = ModuleState<State>;
  static PyModuleDef_Slot slots[] = {
      {Py_mod_exec, reinterpret_cast<void*>(+[](PyObject* module) { return S::exec(module, fill); })},
      {0, nullptr},
  };
  static PyModuleDef def = {
      PyModuleDef_HEAD_INIT, qualified_name, nullptr, sizeof(State), nullptr, slots, S::traverse, S::clear, S::free,
  };
  return PyModuleDef_Init(&def);
}

}  // namespace native
