// The arguments of one call and their binding to parameters that are taken by
// position or by keyword, with CPython's own TypeErrors.
#pragma once

#include "pyref.hpp"

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>

namespace native {

// One call's arguments as the caller passed them: a vector (fast calls: the
// positional values, then the keyword values named by `kwnames`) or a tuple
// and a dict (`tuple`, `kwargs`; `items` then points into the tuple).
struct Args {
  PyObject* const* items = nullptr;
  Py_ssize_t nargs = 0;
  PyObject* kwnames = nullptr;
  PyObject* tuple = nullptr;
  PyObject* kwargs = nullptr;

  static Args of_tuple(PyObject* tuple, PyObject* kwargs) {
    return {&PyTuple_GET_ITEM(tuple, 0), PyTuple_GET_SIZE(tuple), nullptr, tuple, kwargs};
  }
  static Args of_vector(PyObject* const* items, Py_ssize_t nargs, PyObject* kwnames) {
    return {items, nargs, kwnames, nullptr, nullptr};
  }

  bool has_keywords() const {
    if (kwnames != nullptr) return PyTuple_GET_SIZE(kwnames) > 0;
    return kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0;
  }

  Ref positional_tuple() const {
    if (tuple != nullptr) return Ref::borrow(tuple);
    Ref t = Ref::steal(PyTuple_New(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) {
      Py_INCREF(items[i]);
      PyTuple_SET_ITEM(t.get(), i, items[i]);  // the tuple is new: nobody sees it half-filled
    }
    return t;
  }

  Ref keyword_dict() const {
    if (kwnames == nullptr) return kwargs ? Ref::borrow(kwargs) : Ref();
    Ref d = new_dict();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
      setitem(d.get(), PyTuple_GET_ITEM(kwnames, i), items[nargs + i]);
    return d;
  }
};

// How many parameters of a PyArg format ("OO|O:name") are required.
inline Py_ssize_t required_parameters(const char* format) {
  Py_ssize_t count = 0;
  while (*format != '\0' && *format != '|' && *format != ':') ++format, ++count;
  return count;
}

// Binds `args` to N object parameters; `format` and `keywords` as for
// PyArg_ParseTupleAndKeywords ("OO|O:name", {"a", "b", "c", nullptr}).
// Parameters left at their default keep the value they came in with.
//
// Each bound value gets its own reference, as a Python function's locals do:
// a caller may pass its own dict as `kwargs` (f(**d) on 3.7, or any C
// caller), and code that the body runs may empty that dict while the body
// still uses the values.
template <std::size_t N>
void bind(const Args& args, const char* format, const char* const (&keywords)[N + 1], std::array<Ref, N>& out) {
  // the common call, all by position: nothing to parse
  if (!args.has_keywords() && (args.nargs == static_cast<Py_ssize_t>(N) ||
                               (args.nargs < static_cast<Py_ssize_t>(N) && args.nargs >= required_parameters(format)))) {
    for (Py_ssize_t i = 0; i < args.nargs; ++i) out[i] = Ref::borrow(args.items[i]);
    return;
  }
  Ref tuple = args.positional_tuple();
  Ref kwargs = args.keyword_dict();
  std::array<PyObject*, N> found{};
  for (std::size_t i = 0; i < N; ++i) found[i] = out[i].get();
  auto names = const_cast<char**>(keywords);
  const int ok = std::apply(
      [&](auto&... slot) { return PyArg_ParseTupleAndKeywords(tuple.get(), kwargs.get(), format, names, &slot...); },
      found);
  if (!ok) propagate();
  for (std::size_t i = 0; i < N; ++i)
    if (found[i] != out[i].get()) out[i] = Ref::borrow(found[i]);
}

// The values of N parameters, for structured bindings:
// `auto [self, name] = bind_all<2>(args, "OO:f", keywords);` gives two
// PyObject*. Borrowed from the call's own arguments when all came by position
// (the caller holds those for the whole call, as a tuple or a vector), else
// held here: a caller's dict of keyword arguments may be emptied by code the
// body runs.
template <std::size_t N>
class Bound {
 public:
  template <std::size_t I>
  PyObject* get() const noexcept {
    return items_[I];
  }

 private:
  template <std::size_t M>
  friend Bound<M> bind_all(const Args& args, const char* format, const char* const (&keywords)[M + 1]);

  std::array<PyObject*, N> items_{};
  std::array<Ref, N> held_{};
};

template <std::size_t N>
Bound<N> bind_all(const Args& args, const char* format, const char* const (&keywords)[N + 1]) {
  Bound<N> bound;
  if (!args.has_keywords() && args.nargs == static_cast<Py_ssize_t>(N)) {
    for (std::size_t i = 0; i < N; ++i) bound.items_[i] = args.items[i];
    return bound;
  }
  bind<N>(args, format, keywords, bound.held_);
  for (std::size_t i = 0; i < N; ++i) bound.items_[i] = bound.held_[i].get();
  return bound;
}

}  // namespace native

template <std::size_t N>
struct std::tuple_size<native::Bound<N>> : std::integral_constant<std::size_t, N> {};

template <std::size_t I, std::size_t N>
struct std::tuple_element<I, native::Bound<N>> {
  using type = PyObject*;
};
