// Owning references and the one way Python errors travel through C++ code.
//
// Business code never counts references: a C API result goes straight into a
// Ref (steal for new references, borrow for borrowed ones), and a NULL or -1
// result throws PyErrorSet, which leaves the Python exception exactly as the
// failing call set it. Each entry point converts back at one boundary().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace native {

// Thrown when a Python exception is set and the C++ caller must unwind.
struct PyErrorSet {};

[[noreturn]] inline void propagate() { throw PyErrorSet{}; }

// Move-only owner of one strong reference (or of nothing).
class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = ptr_;
      ptr_ = other.ptr_;
      other.ptr_ = nullptr;
      Py_XDECREF(old);  // last: a destructor it runs may look at this handle
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(ptr_); }

  // Takes over a new reference; NULL means the call that made it failed.
  static Ref steal(PyObject* p) {
    if (p == nullptr) propagate();
    return Ref(p);
  }
  // Adds a reference to a borrowed pointer; NULL means the call failed.
  static Ref borrow(PyObject* p) {
    if (p == nullptr) propagate();
    Py_INCREF(p);
    return Ref(p);
  }
  // A new reference that may be NULL without meaning an error.
  static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
  // A borrowed pointer that may be NULL without meaning an error.
  static Ref borrow_or_null(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return ptr_; }
  PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  Ref copy() const { return borrow(ptr_); }
  void reset() noexcept { Ref().swap(*this); }
  void swap(Ref& other) noexcept { std::swap(ptr_, other.ptr_); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : ptr_(p) {}
  PyObject* ptr_ = nullptr;
};

inline PyObject* ptr(const Ref& ref) noexcept { return ref.get(); }
inline PyObject* ptr(PyObject* obj) noexcept { return obj; }

// A C API status (-1 on failure) or truth value (-1, 0, 1).
inline int check(int status) {
  if (status < 0) propagate();
  return status;
}

inline Py_ssize_t check_size(Py_ssize_t size) {
  if (size < 0) propagate();
  return size;
}

// --- Small, exact equivalents of Python expressions -------------------------

inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// `raise KeyError(key)`, a tuple key too, as dict's subscript raises it
// (Python/errors.c, _PyErr_SetKeyError).
[[noreturn]] inline void raise_key_error(PyObject* key) {
  Ref args = Ref::steal(PyTuple_Pack(1, key));
  PyErr_SetObject(PyExc_KeyError, args.get());
  propagate();
}

// `obj[key]`; an exact dict is probed directly, once, as its subscript
// probes it (a second probe would ask the keys' __eq__ again).
inline Ref getitem(PyObject* obj, PyObject* key) {
  if (PyDict_CheckExact(obj)) {
    if (PyObject* value = PyDict_GetItemWithError(obj, key)) return Ref::borrow(value);
    if (PyErr_Occurred()) propagate();
    raise_key_error(key);
  }
  return Ref::steal(PyObject_GetItem(obj, key));
}

inline bool truth(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

// `bool(a <op> b)`: the comparison's own result decides, with no identity
// shortcut (PyObject_RichCompareBool would answer `x == x` without asking x).
inline bool compare(PyObject* a, PyObject* b, int op) { return truth(Ref::steal(PyObject_RichCompare(a, b, op)).get()); }

inline bool isinstance(PyObject* obj, PyObject* cls) { return check(PyObject_IsInstance(obj, cls)) != 0; }

inline bool contains(PyObject* container, PyObject* item) {
  return check(PySequence_Contains(container, item)) != 0;
}

inline Ref new_dict() { return Ref::steal(PyDict_New()); }

inline Ref new_list() { return Ref::steal(PyList_New(0)); }

inline void append(PyObject* list, PyObject* item) { check(PyList_Append(list, item)); }

inline void setitem(PyObject* dict, PyObject* key, PyObject* value) { check(PyDict_SetItem(dict, key, value)); }

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) { check(PyObject_SetAttr(obj, name, value)); }

inline Ref intern(const char* text) { return Ref::steal(PyUnicode_InternFromString(text)); }

// A tuple of the given objects (Refs or pointers; each gets its own reference).
template <class... Items>
Ref tuple_of(const Items&... items) {
  return Ref::steal(PyTuple_Pack(sizeof...(Items), ptr(items)...));
}

// --- The boundary -------------------------------------------------------------

// In a catch block: turns the C++ exception being handled into a Python one
// (a PyErrorSet already has its Python exception set).
inline void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

// Runs an entry point's body: its result as a new reference, or NULL with the
// Python exception set. The only place where C++ exceptions become Python's.
template <class Body>
PyObject* boundary(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// The same for slots that report failure as -1.
template <class Body>
int boundary_status(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

}  // namespace native
