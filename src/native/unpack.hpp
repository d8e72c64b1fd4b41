// `first, second = obj`, with the messages this package's modules give.
//
// The "need more than ..." wording is this package's documented message for a
// short node, not the interpreter's ("not enough values to unpack"): keep it.
#pragma once

#include "pyref.hpp"

#include <utility>

namespace native {

[[noreturn]] inline void raise_need_more_values(Py_ssize_t count) {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
  propagate();
}

[[noreturn]] inline void raise_too_many_values() {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
  propagate();
}

struct Pair {
  Ref first, second;
};

// A plain tuple unpacks by its size; anything else by iterating it (a tuple
// subclass may define its own __iter__), taking one item more to detect extras.
// (The rare cases stay out of line: a node is unpacked at every step.)
__attribute__((noinline)) inline Pair unpack_pair_by_iterating(PyObject* obj) {
  if (PyTuple_CheckExact(obj)) {
    const Py_ssize_t size = PyTuple_GET_SIZE(obj);
    if (size > 2) raise_too_many_values();
    raise_need_more_values(size);
  }
  Ref it = Ref::steal(PyObject_GetIter(obj));
  Ref items[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(it.get());
    if (item == nullptr) {
      if (PyErr_Occurred()) propagate();
      raise_need_more_values(i);
    }
    items[i] = Ref::steal(item);
  }
  if (PyObject* extra = PyIter_Next(it.get())) {
    Ref drop = Ref::steal(extra);
    raise_too_many_values();
  }
  if (PyErr_Occurred()) propagate();
  return {std::move(items[0]), std::move(items[1])};
}

inline Pair unpack_pair(PyObject* obj) {
  if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2)
    return {Ref::borrow(PyTuple_GET_ITEM(obj, 0)), Ref::borrow(PyTuple_GET_ITEM(obj, 1))};
  return unpack_pair_by_iterating(obj);
}

}  // namespace native
