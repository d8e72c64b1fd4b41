// A guard for C++ recursion driven by Python data.
//
// The interpreter's own recursion check is not reachable from the limited
// API, and a raised recursion limit would let deep data overflow the C stack.
// Each level therefore counts itself against the interpreter's limit and
// makes sure that enough of this thread's stack is left.
#pragma once

#include "pyref.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace native {

// What each thread knows: one thread-local block, one TLS lookup per level.
struct RecursionThreadState {
  int depth;
  std::uintptr_t stack_low;
};

class RecursionGuard {
 public:
  RecursionGuard() : thread_(this_thread) {
    const int depth = ++thread_.depth;
    if (depth > Py_GetRecursionLimit() || stack_left() < kHeadroom) {
      --thread_.depth;
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while evaluating an expression");
      propagate();
    }
  }
  ~RecursionGuard() { --thread_.depth; }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

 private:
  static constexpr std::uintptr_t kHeadroom = 256 * 1024;

  // Bytes between the current frame and the low end of this thread's stack.
  std::uintptr_t stack_left() noexcept {
    char here = 0;
    const auto sp = reinterpret_cast<std::uintptr_t>(&here);
    if (thread_.stack_low == 0) thread_.stack_low = find_stack_low(sp);
    return sp > thread_.stack_low ? sp - thread_.stack_low : 0;
  }

  static std::uintptr_t find_stack_low(std::uintptr_t sp) noexcept {
    pthread_attr_t attr;
    void* addr = nullptr;
    std::size_t size = 0;
    bool known = false;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      known = pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr;
      pthread_attr_destroy(&attr);
    }
    const auto low = reinterpret_cast<std::uintptr_t>(addr);
    // Unknown bounds: assume a small stack (1 MiB) below the first frame seen.
    if (!known || low >= sp) return sp > (1u << 20) ? sp - (1u << 20) : 1;
    return low;
  }

  static inline thread_local RecursionThreadState this_thread{};
  RecursionThreadState& thread_;
};

}  // namespace native
