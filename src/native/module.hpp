// Module state: a C++ struct of owned references living in the module object.
//
// A State type lists its references once, in for_each(f), and gets GC
// traversal, clearing and destruction from that list. The state is
// constructed when the module executes and destroyed with the module.
#pragma once

#include "pyref.hpp"

#include <new>

// Declares a module's PyInit_<name>, visible whatever -fvisibility says:
// before 3.9, PyMODINIT_FUNC carries no visibility of its own.
#define NATIVE_MODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*

namespace native {

template <class State>
struct ModuleState {
  static State& of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

  // Runs `fill(module, state)` on a freshly constructed state.
  template <class Fill>
  static int exec(PyObject* module, Fill fill) {
    return boundary_status([&] {
      void* memory = PyModule_GetState(module);
      if (memory == nullptr) propagate();
      fill(module, *new (memory) State());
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
    if (auto* state = static_cast<State*>(PyModule_GetState(module))) state->for_each([](Ref& ref) { ref.reset(); });
    return 0;
  }

  // Python zero-fills the state before exec, which is a valid empty State.
  static void free(void* module) {
    if (auto* state = static_cast<State*>(PyModule_GetState(static_cast<PyObject*>(module)))) state->~State();
  }
};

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
