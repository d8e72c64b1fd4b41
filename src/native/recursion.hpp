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
// interpreter's: on 3.7-3.9 that one aborts the process ("Cannot recover from
// stack overflow") when code that caught a RecursionError goes 50 levels
// past the limit before it has unwound (Python/ceval.c,
// _Py_CheckRecursiveCall: the `overflowed` flag; 3.10 and 3.11 abort only
// while the error is being made), and from 3.12 on Py_EnterRecursiveCall
// counts C levels against a fixed limit instead of sys.getrecursionlimit().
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

  // What one operator may need below an entry, however small the thread:
  // the library's kernels are numpy ufuncs called from pandas methods.
  // numpy 2 (3.9 on; the only numpy for 3.13) keeps its operand tables,
  // NPY_MAXARGS x NPY_MAXDIMS now 64 x 64, in the frame of
  // ufunc_generic_fastcall: 21 KiB of it, ~28 KiB for a rolling mean below
  // our entry (AddressSanitizer build included). numpy 1, the only one for
  // 3.7 and 3.8, needs ~15 KiB there. CPython checks no stack bounds itself
  // on 3.7-3.13 (USE_STACKCHECK is for 32-bit MSVC only, Include/pythonrun.h),
  // and the C-level count of 3.12 (C_RECURSION_LIMIT 1500 in 3.12.1, 10000 by
  // 3.12.5) and 3.13 (Py_C_RECURSION_LIMIT 10000; Include/cpython/pystate.h,
  // Linux release builds: less under Py_DEBUG or AddressSanitizer) counts
  // calls, not bytes: a small thread overflows long before either raises
  // RecursionError.
#if PY_VERSION_HEX >= 0x03090000
  static constexpr std::uintptr_t kOperator = 32 * 1024;
#else
  static constexpr std::uintptr_t kOperator = 20 * 1024;
#endif

  struct Bounds {
    std::uintptr_t low;       // low end of this thread's stack
    std::uintptr_t headroom;  // what must stay free above it
  };

  // The headroom is a quarter of the stack, at most kHeadroom (so that a
  // thread started with a small threading.stack_size() still evaluates
  // trees), and never less than one operator needs: a thread too small for
  // that gets RecursionError, not a crash. (The frame address, not a
  // local's: AddressSanitizer may keep locals elsewhere.)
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
    return {low, std::max<std::uintptr_t>(kOperator, std::min<std::uintptr_t>(kHeadroom, size / 4))};
  }

  static inline thread_local Bounds bounds_{0, 0};
};

}  // namespace native
