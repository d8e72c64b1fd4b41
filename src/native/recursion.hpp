// Guards for evaluation driven by Python data.
//
// The expression interpreter keeps its own stack of tree levels, so a deep
// tree costs no C stack: TreeDepth only holds the levels to the
// interpreter's recursion limit, as Python code would be held. C recursion
// remains where Python code calls back into an entry point (an operator or a
// rebound module function that evaluates a subtree itself); StackGuard keeps
// enough of the thread's stack free there, whatever the recursion limit says.
#pragma once

#include "pyref.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace native {

// Tree levels open on this thread. Our own count rather than the
// interpreter's: on 3.7 that one aborts the process when code keeps going
// deeper after catching a RecursionError, and from 3.12 on it counts C levels
// against a fixed limit instead of sys.getrecursionlimit().
class TreeDepth {
 public:
  // This thread's count; one thread-local lookup, then a plain reference.
  static int& of_this_thread() noexcept { return depth_; }

  // One level more; RecursionError past the recursion limit.
  static void enter(int& depth) {
    if (depth >= Py_GetRecursionLimit()) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while evaluating an expression");
      propagate();
    }
    ++depth;
  }

 private:
  static inline thread_local int depth_ = 0;
};

class StackGuard {
 public:
  // RecursionError when the caller's frame is too close to the end of the stack.
  static void check() {
    const auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    Bounds& bounds = bounds_;
    if (bounds.low == 0) bounds = find_bounds(sp);
    if (sp <= bounds.low || sp - bounds.low < bounds.headroom) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while evaluating an expression");
      propagate();
    }
  }

 private:
  static constexpr std::uintptr_t kHeadroom = 256 * 1024;

  struct Bounds {
    std::uintptr_t low;       // low end of this thread's stack
    std::uintptr_t headroom;  // what must stay free above it
  };

  // The headroom is a quarter of the stack, at most kHeadroom: a thread
  // started with a small threading.stack_size() still evaluates trees. (The
  // frame address, not a local's: AddressSanitizer may keep locals elsewhere.)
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

  static inline thread_local Bounds bounds_{0, 0};
};

}  // namespace native
