// Argument binding for functions that take their parameters by position or
// by keyword, with CPython's own TypeErrors.
#pragma once

#include "pyref.hpp"

#include <array>
#include <cstdarg>

namespace native {

// Binds `args`/`kwargs` to N object parameters; `format` and `keywords` as
// for PyArg_ParseTupleAndKeywords ("OO|O:name", {"a", "b", "c", nullptr}).
// Parameters left at their default keep the value they came in with.
//
// Each bound value gets its own reference, as a Python function's locals do:
// a caller may pass its own dict as `kwargs` (f(**d) on 3.7, or any C
// caller), and code that the body runs may empty that dict while the body
// still uses the values.
template <std::size_t N>
void bind(PyObject* args, PyObject* kwargs, const char* format, const char* const (&keywords)[N + 1],
          std::array<Ref, N>& out) {
  // The exact positional call is the common one: no parsing needed.
  if ((kwargs == nullptr || PyDict_Size(kwargs) == 0) && PyTuple_Size(args) == static_cast<Py_ssize_t>(N)) {
    for (std::size_t i = 0; i < N; ++i) out[i] = Ref::borrow(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));
    return;
  }
  std::array<PyObject*, N> found{};
  for (std::size_t i = 0; i < N; ++i) found[i] = out[i].get();
  auto names = const_cast<char**>(keywords);
  int ok = 0;
  if constexpr (N == 1) ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, names, &found[0]);
  if constexpr (N == 2) ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, names, &found[0], &found[1]);
  if constexpr (N == 3)
    ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, names, &found[0], &found[1], &found[2]);
  if constexpr (N == 4)
    ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, names, &found[0], &found[1], &found[2], &found[3]);
  if constexpr (N == 5)
    ok = PyArg_ParseTupleAndKeywords(args, kwargs, format, names, &found[0], &found[1], &found[2], &found[3],
                                     &found[4]);
  static_assert(N >= 1 && N <= 5, "bind() handles one to five parameters");
  if (!ok) propagate();
  for (std::size_t i = 0; i < N; ++i)
    if (found[i] != out[i].get()) out[i] = Ref::borrow(found[i]);
}

}  // namespace native
