// Module state: a C++ struct of owned references living in the module object.
//
// A State type lists its references once, in for_each(f), and gets GC
// traversal, clearing and destruction from that list. The state is
// constructed when the module executes and destroyed with the module.
#pragma once

#include "pyref.hpp"

#include <new>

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

}  // namespace native
