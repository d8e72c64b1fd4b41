// A guard for C++ recursion driven by Python data.
//
// The interpreter's own recursion check is not reachable from the limited
// API, and a raised recursion limit would let deep data overflow the C stack.
// Each level therefore counts itself against the interpreter's limit and
// makes sure that enough of this thread's stack is left.
#pragma once

#include "pyref.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace native {

class RecursionGuard {
 public:
  RecursionGuard() : thread_(this_thread) {
    const int depth = ++thread_.depth;
    if (depth > Py_GetRecursionLimit() || stack_exhausted()) {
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

  struct Bounds {
    std::uintptr_t low;       // low end of this thread's stack
    std::uintptr_t headroom;  // what must stay free above it
  };

  // What each thread knows, in one thread-local block: one TLS lookup per level.
  struct PerThread {
    int depth;
    Bounds bounds;
  };

  // True when the current frame is too close to the low end of the stack.
  bool stack_exhausted() noexcept {
    char here = 0;
    const auto sp = reinterpret_cast<std::uintptr_t>(&here);
    Bounds& bounds = thread_.bounds;
    if (bounds.low == 0) bounds = find_bounds(sp);
    return sp <= bounds.low || sp - bounds.low < bounds.headroom;
  }

  // The headroom is a quarter of the stack, at most kHeadroom: a thread
  // started with a small threading.stack_size() still evaluates shallow trees.
  static Bounds find_bounds(std::uintptr_t sp) noexcept {
    pthread_attr_t attr;
    void* addr = nullptr;
    std::size_t size = 0;
    bool known = false;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      known = pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr;
      pthread_attr_destroy(&attr);
    }
    auto low = reinterpret_cast<std::uintptr_t>(addr);
    // Unknown bounds: assume a small stack (1 MiB) below the first frame seen.
    if (!known || low >= sp) {
      size = std::size_t{1} << 20;
      low = sp > size ? sp - size : 1;
    }
    return {low, std::min<std::uintptr_t>(kHeadroom, size / 4)};
  }

  static inline thread_local PerThread this_thread{0, {0, 0}};
  PerThread& thread_;
};

}  // namespace native
